// The scheme iterators without a partition table of their own (raw and
// unsupported), and the GPT stage of the walk.

#include "fdisk/computer.h"
#include "fdisk/gpt_iterator.h"
#include "fdisk/part_id.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_holder.h"
#include "fdisk/raw_scheme.h"

namespace scheme_iterators_cpp { namespace {

constexpr unsigned char kCodeMeta = 5;
constexpr unsigned char kCodePartition = 6;
constexpr unsigned char kCodeEnd = 0xBB;

class RawHolderIterator : public BaseHolderIterator {
 public:
  explicit RawHolderIterator(AllPSHolderIterator& owner) : BaseHolderIterator(owner) {
    m_code = (GetDisk() && GetDiskPS() && !GetDiskPS()->mbr) ? kCodeMeta : kCodeEnd;
  }

  bool Do() override {
    DiskPS* ps = GetDiskPS();
    if (m_code == kCodeMeta) {
      m_current = ps->main;
      if (m_current && !dynamic_cast<RawMetaHolder*>(m_current)) {
        m_current = nullptr;
        return true;
      }
      if (!m_current) {
        if ((GetFlags() & kIterNoRawQuery) || HoldsPartitionTable(*GetDisk()) || !CallIsRawPSCallBack(GetDisk()))
          return true;
        auto* meta = new RawMetaHolder(GetDisk());
        const unsigned int id = (GetFlags() & kIterZeroIds) ? 0 : GeneratePartitionIdOld();
        meta->SetRawPartition(new RawPartitionHolder(GetDisk(), id, meta));
        ps->type = kPSTypeRaw;
        ps->unsupCode = 0;
        ps->main = meta;
        m_current = meta;
      }
      m_current->UpdateDiskHolderList(GetFlags());
      return false;
    }
    if (m_code == kCodePartition) {
      auto* meta = dynamic_cast<RawMetaHolder*>(ps->main);
      if (meta && meta->GetRawPartition()) {
        m_current = meta->GetRawPartition();
        m_current->UpdateDiskHolderList(GetFlags());
        return false;
      }
      m_current = nullptr;
      m_code = 0;
      return false;
    }
    m_current = nullptr;
    return true;
  }

  bool IsEqu(const BaseHolderIterator* other) const override {
    return dynamic_cast<const RawHolderIterator*>(other) != nullptr;
  }
  holder* GetHolderPtr() const override { return m_current; }
  unsigned char GetType() const override { return m_code; }

  bool While(void (*)(void*), void*) override {
    m_current = nullptr;
    if (m_code == kCodeMeta) {
      m_code = kCodePartition;
      return true;
    }
    m_code = kCodeEnd;
    return false;
  }

 private:
  holder* m_current = nullptr;
  unsigned char m_code = kCodeEnd;
};

class UnsupHolderIterator : public BaseHolderIterator {
 public:
  explicit UnsupHolderIterator(AllPSHolderIterator& owner) : BaseHolderIterator(owner) {
    m_code = (GetDisk() && GetDiskPS() && !GetDiskPS()->mbr) ? kCodeMeta : 0;
  }

  bool Do() override {
    if (m_code == 0) return true;
    DiskPS* ps = GetDiskPS();
    if (ps->main && !dynamic_cast<UnsupHolder*>(ps->main)) return true;
    if (!ps->main) {
      ps->main = new UnsupHolder(GetDisk());
      if (GetFlags() & kIterLoad) ClassifyUnsupported(*GetDisk(), *ps);
    }
    ps->main->UpdateDiskHolderList(GetFlags());
    return false;
  }

  bool IsEqu(const BaseHolderIterator* other) const override {
    return dynamic_cast<const UnsupHolderIterator*>(other) != nullptr;
  }
  holder* GetHolderPtr() const override { return m_code ? GetDiskPS()->main : nullptr; }
  unsigned char GetType() const override { return m_code; }

  bool While(void (*)(void*), void*) override {
    m_code = 0;
    return false;
  }

 private:
  unsigned char m_code = 0;
};

} }  // namespace scheme_iterators_cpp

BaseHolderIterator* CreateRawHolderIterator(AllPSHolderIterator& owner) { return new scheme_iterators_cpp::RawHolderIterator(owner); }
BaseHolderIterator* CreateUnsupHolderIterator(AllPSHolderIterator& owner) {
  return new scheme_iterators_cpp::UnsupHolderIterator(owner);
}
BaseHolderIterator* CreateGptHolderIterator(AllPSHolderIterator& owner) { return CreateGptTableIterator(owner); }
