#pragma once

// The areas of a disk that are not partitions, each with an interface of
// its own so that a caller can ask an object what it is: free space, the
// MBR with the rest of track 0, a partition table and an area of unknown
// kind. They add no data to the disk-space object; they give their item
// type, icon, colour and texts, and free space compares equal only to free
// space.

#include "processor/diskadm/disk_space.h"

namespace DaProcessor {

class FreeSpace : public virtual DiskSpace {
 public:
  PROCESSOR_INTERFACE("DaProcessor::FreeSpace", 0xA3289064, DiskSpace);

 protected:
  ~FreeSpace() override = default;
};

class UnknownDiskSpace : public virtual DiskSpace {
 public:
  PROCESSOR_INTERFACE("DaProcessor::UnknownDiskSpace", 0xA2665C64, DiskSpace);

 protected:
  ~UnknownDiskSpace() override = default;
};

class MBR : public virtual DiskSpace {
 public:
  PROCESSOR_INTERFACE("DaProcessor::MBR", 0xA1003C64, DiskSpace);

 protected:
  ~MBR() override = default;
};

class Table : public virtual DiskSpace {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Table", 0x9C01D864, DiskSpace);

 protected:
  ~Table() override = default;
};

// The class of an area of kind I: its own interface first (initialising),
// then the disk-space object's.
template <class Derived, class I>
class AreaImpl : public DiskSpaceImpl, public virtual I {
 public:
  AreaImpl(int computerId, int diskId, unsigned long long begin) : DiskSpaceImpl(computerId, diskId, begin) {}

  Processor::AutoRef<Processor::BrowserItem> Clone() const override {
    return Processor::MakeRef<Derived>(GetComputer(), GetDisk(), GetBegin());
  }
  Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id) override {
    if (id == I::InterfaceId) {
      Init();
      return ViewOf<I>(static_cast<const Derived*>(this));
    }
    return DiskSpaceImpl::_QueryInterfaceUnconst(id);
  }

 protected:
  Processor::InterfaceResult _QueryPlain(unsigned long id) const override {
    return Processor::QueryInterfaces<I>(static_cast<const I*>(this), id);
  }
};

class FreeSpaceImpl : public AreaImpl<FreeSpaceImpl, FreeSpace> {
 public:
  using AreaImpl::AreaImpl;

  ItemTypes::type_t GetItemType() const override { return ItemTypes::kFreeSpace; }
  int _GetIconId(int) const override { return 8; }
  int _GetColorId() const override { return 2; }
  // 0, 5, 6, 7 "Unallocated"; the others as any area.
  bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const override;
  // Only free space of the same disk, begin and size is the same.
  int Compare(Processor::Interface* other) const override;
};

class UnknownDiskSpaceImpl : public AreaImpl<UnknownDiskSpaceImpl, UnknownDiskSpace> {
 public:
  using AreaImpl::AreaImpl;

  ItemTypes::type_t GetItemType() const override { return ItemTypes::kUnknownSpace; }
};

class MBRImpl : public AreaImpl<MBRImpl, MBR> {
 public:
  using AreaImpl::AreaImpl;

  ItemTypes::type_t GetItemType() const override { return ItemTypes::kMbr; }
  // 0, 5, 6, 7 "MBR and Track 0"; 8 empty; the others as any area.
  bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const override;
};

class TableImpl : public AreaImpl<TableImpl, Table> {
 public:
  using AreaImpl::AreaImpl;

  ItemTypes::type_t GetItemType() const override { return ItemTypes::kTable; }
  int _GetIconId(int) const override { return 9; }
};

}  // namespace DaProcessor
