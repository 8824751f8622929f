#pragma once

// A partition or volume that the engine knows, found again by its holder
// id. It reads everything a partition list shows when it is made (kind,
// type byte, file system, letters in three letter orders and before and
// after the queued operations, label, free and used space, signatures,
// mount path) and answers what may be done with the partition. The cached
// values are never refreshed: make a new object to see a change.

#include "fdisk/ver2c/fs_type.h"
#include "processor/diskadm/disk_space.h"

namespace DaProcessor {

class Partition : public virtual DiskSpace {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Partition", 0x99684864, DiskSpace);

  virtual fs_type GetFs() const = 0;
  virtual int GetFsError() const = 0;
  // Sectors.
  virtual unsigned long long GetFree() const = 0;
  // Bytes.
  virtual double GetFreeCapacity() const = 0;
  virtual int GetId() const = 0;
  virtual const Processor::String& GetLabel() const = 0;
  virtual const Processor::String& GetMountPath() const = 0;
  // 'A' to 'Z', or 0.
  virtual char GetLetter() const = 0;
  virtual unsigned short GetLetter95() const = 0;
  virtual unsigned short GetLetter9x() const = 0;
  virtual int GetNumber() const = 0;
  virtual int GetOrder() const = 0;
  virtual unsigned char GetPartitionType() const = 0;
  virtual bool CanMount() const = 0;
  virtual bool CanSetLetter() const = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsFormatted() const = 0;
  virtual bool IsFreeKnown() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsPrimary() const = 0;
  virtual bool IsResizable() const = 0;
  virtual bool IsServicePartition() const = 0;
  virtual bool IsVolume() const = 0;
  virtual bool IsVolumeLDM() const = 0;
  virtual bool IsVolumeGPT() const = 0;
  virtual bool IsUnusableFs() const = 0;
  // May write engine properties: a locked volume is released for reading.
  virtual bool IsBrowsableFs() = 0;
  virtual bool Lock() = 0;

 protected:
  ~Partition() override = default;
};

class PartitionImpl : public DiskSpaceImpl, public virtual Partition {
 public:
  // Reads the partition at once, inside a section that restores the
  // engine's selection.
  explicit PartitionImpl(int partitionId);
  // A clone: not read until its first initialising query.
  PartitionImpl(int computerId, int diskId, unsigned long long begin, int partitionId);

  // False when the engine no longer has the id.
  bool MakeCurrent() const override;
  bool IsCurrent() const override;
  // 1 for a partition object whose 24 cached answers equal this one's.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  ItemTypes::type_t GetItemType() const override;

  unsigned long long GetFree() const override { return m_free; }
  double GetFreeCapacity() const override {
    return static_cast<double>(m_free) * static_cast<double>(GetSectorSize());
  }
  fs_type GetFs() const override { return m_fs; }
  int GetFsError() const override { return m_fsError; }
  int GetId() const override { return m_id; }
  const Processor::String& GetLabel() const override { return m_label; }
  const Processor::String& GetMountPath() const override { return m_mountPath; }
  char GetLetter() const override { return m_letter; }
  unsigned short GetLetter95() const override { return m_letter95; }
  unsigned short GetLetter9x() const override { return m_letter9x; }
  int GetNumber() const override { return m_number; }
  int GetOrder() const override { return m_order; }
  unsigned char GetPartitionType() const override { return m_type; }
  bool CanMount() const override { return m_canMount; }
  bool CanSetLetter() const override { return m_canSetLetter; }
  bool IsActive() const override { return m_active; }
  bool IsFormatted() const override { return m_formatted; }
  bool IsFreeKnown() const override { return m_freeKnown; }
  bool IsHidden() const override { return m_hidden; }
  bool IsPrimary() const override { return m_kind == 0; }
  bool IsResizable() const override;
  bool IsServicePartition() const override { return m_type == 0xBC; }
  bool IsVolume() const override { return m_kind == 2; }
  bool IsVolumeLDM() const override { return m_volumeLdm; }
  bool IsVolumeGPT() const override { return m_volumeGpt; }
  bool IsUnusableFs() const override { return m_unusableFs; }
  bool IsBrowsableFs() override;
  bool Lock() override;

  const Processor::String& GetSystemName() const { return m_systemName; }
  unsigned long long GetUsedSize() const { return (static_cast<unsigned long long>(m_usedHigh) << 32) | m_usedLow; }

  bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const override;
  int _GetIconId(int variant) const override;
  int _GetOverlayCount() const override { return m_fsError != 0 ? 1 : 0; }
  int _GetColorId() const override;

  Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id) override;

 protected:
  void _Init() override;
  Processor::InterfaceResult _QueryPlain(unsigned long id) const override;

 private:
  void Name(Processor::String& text, unsigned int flags) const;

  int m_id;
  int m_kind = 0;
  unsigned char m_type = 0;
  Processor::String m_label;
  int m_number = 0;
  int m_order = 0;
  fs_type m_fs = FsType::kNone;
  char m_letter = 0;
  unsigned long long m_free = 0;
  bool m_canMount = false;
  bool m_active = false;
  bool m_hidden = false;
  bool m_freeKnown = false;
  bool m_unusableFs = false;
  bool m_volumeLdm = false;
  bool m_volumeGpt = false;
  int m_fsError = 0;
  Processor::String m_mountPath;
  Processor::String m_systemName;
  Processor::String m_biosSignature;
  Processor::String m_originalBiosSignature;
  Processor::String m_deviceSignature;
  Processor::String m_originalDeviceSignature;
  unsigned short m_letter95 = 0;
  unsigned short m_originalLetter95 = 0;
  unsigned short m_letter9x = 0;
  unsigned short m_originalLetter9x = 0;
  unsigned int m_usedHigh = 0;
  unsigned int m_usedLow = 0;
  bool m_formatted = false;
  bool m_canSetLetter = false;
};

// The text of a change: "E -> F", "- -> F"; the letter when it did not
// change; false, text emptied, when neither is set.
bool LetterChangeText(Processor::String& text, unsigned short original, unsigned short current);
// "d(0)p(2) -> d(0)p(3)"; the current one when they are equal or nothing
// was there before.
void SignatureChangeText(Processor::String& text, const Processor::String& original, const Processor::String& current);
// "<1" for a share below one per cent (or of nothing), else the whole per
// cent.
void PercentText(Processor::String& text, double part, double whole);
// "0BCh", "83h", "7h".
void TypeByteText(Processor::String& text, unsigned char type);

}  // namespace DaProcessor
