#pragma once

// The disks of an archive computer. Every hard disk stored in a sector
// image becomes an archive_disk: a classic disk whose description comes
// from the stored disk parameters and whose sectors come, on first use,
// from the image's virtual disk, wrapped as a plain disk (arc_pln_disk)
// that reads the image. A stored volume group becomes an archive disk as
// well (an easy-volume disk), and partitions stored without a disk of their
// own are collected on an empty one.
//
// A disk whose stored description cannot be used (its parameters could not
// be read, or its sector size is one the classic model refuses) stays in
// the computer so that its partitions can be listed, but every sector
// operation on it fails with the reason: it is never read at a size or
// extent the archive does not vouch for.

#include <memory>
#include <vector>

#include "common/error.h"
#include "da_api/archive_pit.h"
#include "fdisk/plain_disk.h"
#include "fdisk/stddisk.h"

struct HardDiskParameters;
class archive_computer;

// The plain disk of an archive disk: the image's virtual disk (owned) as a
// classic plain disk.
class arc_pln_disk : public plain_disk {
 public:
  explicit arc_pln_disk(Fdisk::SimpleDisk* source);
  ~arc_pln_disk() override;

  // The source's transfer; its failure comes back wrapped (0x1000E9) with
  // the source's error as the cause, and without a source 0x1000E8.
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;

  Fdisk::SimpleDisk* GetSource() const { return m_source.get(); }

 private:
  std::unique_ptr<Fdisk::SimpleDisk> m_source;
};

class archive_disk : public stddisk, public ArchivePitDisk {
 public:
  // An empty disk of a point in time (the collecting disk).
  archive_disk(archive_computer* computer, unsigned int pitIndex);
  // The easy-volume disk of the volume group stored at imageIndex.
  archive_disk(archive_computer* computer, unsigned int imageIndex, unsigned int pitIndex, unsigned int number);
  // A stored hard disk.
  archive_disk(archive_computer* computer, unsigned int imageIndex, unsigned int pitIndex,
               const HardDiskParameters& params);
  ~archive_disk() override;

  unsigned int GetNumber() const override { return m_number; }
  void SetNumber(unsigned int number) { m_number = number; }
  bool IsCopied() const override { return m_copied != 0; }
  bool IsEasyVol() const override { return m_easyVol != 0; }
  // The stored serial; without one the plain disk's, but only when it was
  // made already (asking never makes it).
  unsigned int GetNtSerial() const override;
  unsigned int GetPSType(unsigned int selector) const override;
  unsigned int GetUnsupPartStruc() const override;
  // Both are set once: a later call does not change a value already set.
  void SetUnsupPartStruct(unsigned int code);
  void SetPartitionPSType(unsigned int type);
  void SetUnsupPartStruc(unsigned int code) override { SetUnsupPartStruct(code); }
  const FdiskGuid* GetGptGuid(unsigned int selector) const override;
  // Through the plain disk; without one, success for a sync and 0x1000E7
  // for anything else; on an unusable disk its error.
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;

  unsigned int GetPitIndex() const override { return m_pitIndex; }
  bool HasImage() const { return m_hasImage != 0; }
  unsigned int GetImageIndex() const { return m_imageIndex; }
  // The plain disk, made on first use; null without an image, without a
  // reader, or when the image gave none (asked once).
  arc_pln_disk* GetArcPlnDisk();
  bool IsPlainFailed() const { return m_plainFailed != 0; }
  // Why the image gave no plain disk (its damage, an unfit sector size);
  // success when it gave one or was not asked.
  const Common::Error& GetPlainError() const { return m_plainError; }
  // Why the disk cannot be read; success for a usable disk.
  const Common::Error& GetUnusableError() const { return m_unusable; }
  // Keeps the disk from every sector operation; the error also becomes the
  // computer's common error.
  void MarkUnusable(const Common::Error& error);

 private:
  archive_computer* ArchiveComputer() const;

  std::unique_ptr<arc_pln_disk> m_plainDisk;
  unsigned char m_copied = 0;
  unsigned char m_easyVol = 0;
  unsigned char m_plainFailed = 0;
  std::unique_ptr<FdiskGuid> m_gptGuid;
  unsigned char m_hasImage = 0;
  unsigned int m_imageIndex = 0;
  unsigned int m_number = 0;
  unsigned int m_ntSerial = 0;
  unsigned int m_pitIndex = 0;
  unsigned int m_psType = 0;
  unsigned int m_psTypeOverride = 0;
  unsigned int m_unsupPartStruc = 0;
  Common::Error m_unusable;
  Common::Error m_plainError;
};

// Each answers 0, false or null for a null disk and for one of another kind.
archive_disk* AsArchiveDisk(stddisk* disk);
const archive_disk* AsArchiveDisk(const stddisk* disk);
bool IsArchive(const stddisk* disk);
bool HasBackupImageIndex(const stddisk* disk);
unsigned int GetBackupImageIndex(const stddisk* disk);
void FixArchiveDiskPSType(stddisk* disk, unsigned int type);
void FixArchiveDiskUnsupPartStruct(stddisk* disk, unsigned int code);
arc_pln_disk* GetArcPlnDisk(stddisk* disk);

// A partition as the records of a disk place it, in sectors.
struct ArcPartitionPlace {
  unsigned long long start = 0;
  unsigned long long size = 0;
};
// Where a record and the table part: which record ("a partition's place",
// "the disk's size") and the sector it names.
struct ArcTableDisagreement {
  const char* record = nullptr;
  unsigned long long sector = 0;
};
// Whether the partition table `table` holds (its MBR with its extended
// partitions, or its GPT) confirms every place in `places` on a disk whose
// last sector is `lastSector`. A restore lays the target out from the
// table and puts each partition's data where its record says, so the two
// must agree; true as well where `table` holds no table to compare with
// (no MBR signature, a volume boot sector, a dynamic disk, a GPT whose
// primary does not read). Read by the archive's disks before they are
// used and by a backup before it names its point complete.
bool ArcDiskPlacesAgreeWithTable(const std::vector<ArcPartitionPlace>& places, unsigned long long lastSector,
                                 Fdisk::SimpleDisk& table, ArcTableDisagreement& wrong);
// The partitions the table `disk` holds lists as the check above reads
// them: the MBR's primary entries (its extended ones apart) or the GPT's
// used entries, in the table's order, and the last sector a GPT lets
// partitions use; `found` false where it holds no table to compare with.
// The logical partitions of an MBR's one extended partition, in the
// chain's order, to the first record that does not read, leaves the
// extended partition or comes again (at most 128).
struct ArcDiskTable {
  bool found = false;
  std::vector<ArcPartitionPlace> partitions, extended, logical;
  unsigned long long gptLastUsable = 0;
};
ArcDiskTable ArcDiskReadTable(Fdisk::SimpleDisk& disk);

// What the GPT stored with an archive disk says of one entry.
struct ArcStoredGptEntry {
  unsigned int index = 0;  // in the entry array, from 0
  FdiskGuid unique;
  std::basic_string<unsigned short> name;
  unsigned long long attributes = 0;
};
// The stored GPT's entry of the partition of `size` sectors that starts at
// `start` on archive disk `disk`; false on another disk, a disk without a
// GPT or a table that does not read or lists no partition there.
bool ArcDiskStoredGptEntry(stddisk* disk, unsigned long long start, unsigned long long size, ArcStoredGptEntry& out);
