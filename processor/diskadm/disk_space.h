#pragma once

// An area of one disk as the engine lays the disk out: a partition, free
// space, the MBR and track 0, a partition table, an area of unknown kind,
// or the free space of a disk whose partition structure the engine does
// not handle. The object finds its area again by disk and first sector
// among the disk's holders that are not partitions (a partition finds
// itself by its id); an area the engine no longer has makes MakeCurrent
// false. The engine's current computer must be the one that owns the disk.

#include "processor/diskadm/holder.h"

namespace DaProcessor {

class DiskSpace : public virtual Holder {
 public:
  PROCESSOR_INTERFACE("DaProcessor::DiskSpace", 0xA3289864, Holder);

  virtual unsigned long long GetBegin() const = 0;
  // Bytes.
  virtual double GetCapacity() const = 0;
  virtual int GetDisk() const = 0;
  // Sectors.
  virtual unsigned long long GetSize() const = 0;
  virtual unsigned int GetSectorSize() const = 0;
  // The partition type that keeps the engine from handling the disk's
  // partition structure (disk_unsup), 0 when it handles it.
  virtual unsigned int GetUnsupStruc() const = 0;
  virtual bool IsReadWrite() const = 0;

 protected:
  ~DiskSpace() override = default;
};

class DiskSpaceImpl : public HolderImpl, public virtual DiskSpace {
 public:
  DiskSpaceImpl(int computerId, int diskId, unsigned long long begin)
      : m_computerId(computerId), m_diskId(diskId), m_begin(begin) {}

  bool MakeCurrent() const override;
  bool IsCurrent() const override;
  // 1 for any disk-space object of the same disk, begin and size.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  bool IsFolder() const override { return false; }
  ItemTypes::type_t GetItemType() const override { return ItemTypes::kDiskSpace; }

  unsigned long long GetBegin() const override { return m_begin; }
  double GetCapacity() const override {
    return static_cast<double>(m_sectorSize) * static_cast<double>(m_size);
  }
  int GetDisk() const override { return m_diskId; }
  unsigned long long GetSize() const override { return m_size; }
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  unsigned int GetUnsupStruc() const override { return m_unsupported; }
  bool IsReadWrite() const override { return m_readWrite; }
  int GetComputer() const { return m_computerId; }

  // 0, 5, 6, 7 the name of the unsupported structure (false, text
  // unchanged, when it has none); 8 the capacity; 18 nothing, text
  // unchanged; any other kind empties the text and answers false.
  bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const override;
  int _GetIconId(int) const override { return 12; }
  int _GetOverlayCount() const override { return 0; }
  int _GetColorId() const override { return m_specialDisk ? 4 : 3; }

  Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id) override;

 protected:
  void _Init() override;
  Processor::InterfaceResult _QueryPlain(unsigned long id) const override;
  // The comparison of areas, without the narrowing of derived classes.
  int CompareArea(Processor::Interface* other) const;
  bool HasHolder() const { return m_hasHolder; }
  bool IsSpecialDisk() const { return m_specialDisk; }
  // The size is read afresh by a partition.
  void SetSectorSize(unsigned int bytes) { m_sectorSize = bytes; }
  // A partition learns where it lies only once it is current.
  void SetIdentity(int computerId, int diskId, unsigned long long begin) {
    m_computerId = computerId;
    m_diskId = diskId;
    m_begin = begin;
  }
  // A partition that an open operation edits lies where the edit puts it.
  void SetArea(unsigned long long begin, unsigned long long size) {
    m_begin = begin;
    m_size = size;
  }

 private:
  int m_computerId;
  int m_diskId;
  unsigned long long m_begin;
  unsigned long long m_size = 0;
  unsigned int m_sectorSize = 0;
  unsigned int m_unsupported = 0;
  bool m_hasHolder = false;
  bool m_readWrite = false;
  bool m_specialDisk = false;
};

// The name of a partition structure the engine does not handle; null for a
// code without one.
const unsigned short* UnsupportedStructureName(unsigned int code);

// `bytes` in the unit that fits it ("1.5 GB"); empty when no size format
// can be made. Replaces `text`.
void FormatCapacity(Processor::String& text, double bytes);

}  // namespace DaProcessor
