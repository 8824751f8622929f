#pragma once

// A disk of one computer, or of one point in time of an archive computer,
// as a browsable object: besides the disks the engine partitions, the
// pseudo-disk that collects the dynamic and GPT volumes and the disks the
// engine cannot partition. It gives the disk's texts, item type and icon,
// takes the engine's locks on the disk and positions the engine's current
// holder by sector. A disk object whose computer, point in time or disk the
// engine no longer has answers false to MakeCurrent, and then takes no lock
// and moves nothing, so it never acts on whatever disk happens to be
// current.

#include "processor/diskadm/holder.h"
#include "processor/size_format.h"

namespace DaProcessor {

class Disk : public virtual Holder {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Disk", 0x93159864, Holder);

  // Bytes.
  virtual double GetCapacity() const = 0;
  virtual unsigned int GetId() const = 0;
  virtual unsigned int GetNumber() const = 0;
  // Sectors.
  virtual unsigned long long GetSize() const = 0;
  virtual unsigned int GetSectorSize() const = 0;
  // The unit a size format picks for the capacity.
  virtual Processor::SizeUnit GetSizeUnit() const = 0;
  virtual unsigned int GetComputer() const = 0;
  virtual bool IsArchive() const = 0;
  virtual bool IsDynamicDisk() const = 0;
  virtual bool IsDynamicVolumes() const = 0;
  // A dynamic disk counts as unsupported.
  virtual bool IsUnsupported() const = 0;
  virtual bool IsGPTDisk() const = 0;
  // The engine's lock on the disk; true when taken.
  virtual bool Lock() const = 0;
  virtual bool LockPartitionStruct() const = 0;
  // Makes the holder of this disk that contains `sector` current, and
  // leaves it current; true when the engine found one.
  virtual bool SetPositionBySector(unsigned long long sector) const = 0;
  virtual bool UnlockPartitionStruct() const = 0;

 protected:
  ~Disk() override = default;
};

class DiskImpl : public HolderImpl, public virtual Disk {
 public:
  enum Kind : int {
    kMbrScheme = 0,
    kUnsupported = 1,
    kDynamic = 2,
    kGpt = 3,
    kVolumes = 4,
  };

  // `pit` is -1 for a computer that is not an archive.
  DiskImpl(int computerId, int diskId, int pit) : m_computerId(computerId), m_diskId(diskId), m_pit(pit) {}
  // The engine's current computer, disk and point in time.
  DiskImpl();

  // False when the computer, the point in time or the disk does not read
  // back after selecting it.
  bool MakeCurrent() const override;
  bool IsCurrent() const override;
  // 1 for a disk object of the same disk id, 2 for an area on this disk.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  bool IsFolder() const override { return true; }
  ItemTypes::type_t GetItemType() const override;

  double GetCapacity() const override {
    return static_cast<double>(m_sectorSize) * static_cast<double>(m_size);
  }
  unsigned int GetId() const override { return static_cast<unsigned int>(m_diskId); }
  unsigned int GetNumber() const override { return static_cast<unsigned int>(m_number); }
  unsigned long long GetSize() const override { return m_size; }
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  Processor::SizeUnit GetSizeUnit() const override;
  unsigned int GetComputer() const override { return static_cast<unsigned int>(m_computerId); }
  bool IsArchive() const override { return m_archive; }
  bool IsDynamicDisk() const override { return m_kind == kDynamic; }
  bool IsDynamicVolumes() const override { return m_kind == kVolumes; }
  bool IsGPTDisk() const override { return m_kind == kGpt; }
  bool IsUnsupported() const override { return m_kind == kUnsupported || m_kind == kDynamic; }
  bool Lock() const override;
  bool LockPartitionStruct() const override;
  bool SetPositionBySector(unsigned long long sector) const override;
  bool UnlockPartitionStruct() const override;
  int GetKind() const { return m_kind; }
  int GetPit() const { return m_pit; }

  bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const override;
  int _GetIconId(int) const override { return m_kind == kVolumes ? 2 : 1; }
  int _GetOverlayCount() const override { return 0; }
  int _GetColorId() const override { return 3; }

  Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id) override;

 protected:
  void _Init() override;
  Processor::InterfaceResult _QueryPlain(unsigned long id) const override;

 private:
  void DisplayName(Processor::String& text, unsigned int flags) const;
  void IdePosition(Processor::String& text) const;

  int m_kind = kMbrScheme;
  int m_computerId;
  int m_diskId;
  int m_pit;
  int m_number = 0;
  unsigned int m_sectorSize = 0;
  unsigned long long m_size = 0;
  unsigned int m_ifaceType = 0;
  unsigned long long m_ifaceHost = 0;
  unsigned long long m_ifaceBus = 0;
  unsigned long long m_ifaceTarget = 0;
  bool m_archive = false;
  Processor::String m_sysname;
  Processor::String m_model;
};

}  // namespace DaProcessor
