#include "fdisk/ver2c/old/hooked_vol_handler.h"

#include <cstring>
#include <memory>

#include "common/sync.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/old/composite_disk.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/vol_handler.h"

namespace hooked_vol_handler_cpp { namespace {

class HookedVolHandler : public vol_handler {
 public:
  HookedVolHandler() : vol_handler(2) { m_maxLocus.head = 254; }

  ~HookedVolHandler() override {
    m_mutex.Lock();
    m_target = nullptr;
    m_mutex.Unlock();
    m_composite.reset();
  }

  long long GetHandle() const override {
    Common::ScopedLock<Mutex> lock(m_mutex);
    return m_target ? reinterpret_cast<long long>(this) : 0;
  }

  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    Common::ScopedLock<Mutex> lock(m_mutex);
    // A handler without target (never created, or deleted while a caller
    // still held it) is off-line rather than a crash.
    if (!m_target) return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kSimpleDiskOffline);
    if (start >= m_sectors || count > m_sectors - start)
      return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kIoOpOverrun);
    if (op == Fdisk::DiskOpWrite) ++m_writes;
    return m_target->OpInt(op, start + m_begin, buffer, count);
  }

  bool HandlerIsHook() const override { return true; }

  Common::Error VolCreateComposite(da_computer* computer, unsigned char*, void* context) override {
    auto* c = static_cast<CompositeVolumeFactory::VolumeCreationContext*>(context);
    // The plexes and entries must lie inside the size the context states
    // before the device mapper walks them.
    std::size_t structural = 0;
    if (!c || !CompositeVolumeFactory::CheckLayout(c, CompositeVolumeFactory::GetTotalSize(c), structural))
      return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kInvalidParameter);
    std::unique_ptr<stddisk> disk = CompositeVolumeFactory::CreateStdDisk(
        CompositeVolumeFactory::CreateDeviceMapper(c, computer), CompositeVolumeFactory::GetVolumeSize(c), 512);
    {
      Common::ScopedLock<Mutex> lock(m_mutex);
      // The old composite disk may still be the target: it goes only after
      // the new one has taken its place.
      if (disk.get() != m_composite.get()) {
        if (m_target == m_composite.get()) m_target = nullptr;
        m_composite = std::move(disk);
      }
    }
    const Fdisk::Guid guid = CompositeVolumeFactory::GetVolumeGuid(c);
    Common::Error error = OverrideGuid(reinterpret_cast<const unsigned char*>(&guid));
    if (error.Failed()) return error;
    return VolCreate(m_composite.get(), 0, CompositeVolumeFactory::GetVolumeSize(c), 0);
  }

  Common::Error VolDelete() override {
    Common::ScopedLock<Mutex> lock(m_mutex);
    m_target = nullptr;
    return Common::Error();
  }

  Common::Error VolGetFlags(unsigned int& flags) const override {
    flags = 4;
    return Common::Error();
  }

  Common::Error OverrideGuid(const unsigned char* guid) override {
    m_hasGuid = guid != nullptr;
    if (guid) std::memcpy(&m_guid, guid, sizeof m_guid);
    return Common::Error();
  }

  Common::Error VolGetGuid(const FdiskGuid*& guid) const override {
    guid = m_hasGuid ? &m_guid : nullptr;
    return Common::Error();
  }

  Common::Error VolGetLetter(char& letter) const override {
    letter = 0;
    return Common::Error();
  }
  Common::Error VolGetPath(const unsigned short*& path) override {
    path = nullptr;
    return Common::Error();
  }
  Common::Error VolGetWriteCounter(unsigned long long& counter) const override {
    Common::ScopedLock<Mutex> lock(m_mutex);
    counter = m_writes;
    return Common::Error();
  }
  Common::Error VolLockFast() override { return Common::Error(); }
  Common::Error VolLockFull() override { return Common::Error(); }
  Common::Error VolSetLetter(char, bool& changed) override {
    changed = false;
    return Common::Error();
  }
  Common::Error VolUmount() override { return Common::Error(); }
  Common::Error VolUnlock() override { return Common::Error(); }

  Common::Error VolCreateInt(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                             char) override {
    Common::ScopedLock<Mutex> lock(m_mutex);
    (void)VolDelete();
    // The target's place is kept with the target, under the same lock: the
    // handler's own geometry is set after this returns, while other threads
    // may already read through the new target.
    m_target = disk;
    m_begin = begin;
    m_sectors = size;
    return Common::Error();
  }

 private:
  smart_op_disk* m_target = nullptr;
  unsigned long long m_begin = 0;
  unsigned long long m_sectors = 0;
  unsigned long long m_writes = 0;
  FdiskGuid m_guid{};
  bool m_hasGuid = false;
  mutable Mutex m_mutex;
  std::unique_ptr<stddisk> m_composite;
};

} }  // namespace hooked_vol_handler_cpp

vol_handler* CreateHookedVolHandler() { return new hooked_vol_handler_cpp::HookedVolHandler; }
