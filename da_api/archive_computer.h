#pragma once

// Archive computers: the contents of a sector-image archive shown as a
// computer of the classic model. Every point in time of the archive's image
// list becomes a group of disks, every stored hard disk or volume group an
// archive_disk, and every stored partition an archive_partition_holder that
// answers the model's questions (type, letters, flags, GUIDs, extent,
// file-system parameters) from the image list. Opening an archive hands
// its reader to LoadArchiveComputer; a restore uses the archive partitions
// as copy sources through their reader and image index.

#include <memory>
#include <vector>

#include "common/error.h"
#include "da_api/archive_pit.h"
#include "fdisk/boot_entry.h"
#include "fdisk/computer.h"
#include "fdisk/part_holder.h"
#include "resizer/parameters.h"

namespace resizer {
class BackupImageReader;
}
class real_fs;

class archive_computer : public da_computer, public ArchivePitComputer {
 public:
  // Takes the reader (may be null: an empty computer).
  explicit archive_computer(resizer::BackupImageReader* reader);
  ~archive_computer() override;

  // Builds the disks and holders of every point in time; the computer is
  // then marked built (startup flag 0x20).
  void Construct(bool volatile* cancel);
  // The disks' image devices go first, then the reader, then the computer.
  void Destroy() override;
  bool IsPlain() const override { return false; }
  // Only an archive partition has boot entries here: its stored ones.
  Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) override;
  Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) override;
  Common::Error DetectHookedVolHandlersLetters(unsigned int& changes) override;

  int GetLastPitIndex() const override { return m_lastPit; }
  bool GetImageUniqueID(int pit, unsigned char id[16]) const override;

  resizer::BackupImageReader* GetReader() const { return m_reader.get(); }
  // What the stored disks and groups say of the computer: its OS value.
  unsigned int GetOsValue() const { return m_osValue; }
  void SetOsValue(unsigned int value) { m_osValue = value; }

 private:
  void InsertDisk(stddisk* disk, unsigned int pit);
  void ReleaseDiskImages();

  std::unique_ptr<resizer::BackupImageReader> m_reader;
  int m_lastPit = -1;
  unsigned int m_osValue = 0;
};

// A partition stored in the archive.
class archive_partition_holder : public BasePartitionHolder {
 public:
  archive_partition_holder(stddisk* disk, resizer::BackupImageReader* reader, unsigned int index,
                           bool volatile* cancel);
  ~archive_partition_holder() override;

  bool Fill(ExtraPartitionParameters& params) const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetArchiveRawFS() const override;
  unsigned long long GetGptAttributes() const override;
  const FdiskGuid* GetGptPartitionType() const override;
  Fdisk::SimpleDisk* GetIoDisk() const override { return nullptr; }
  char GetLetter(letter_order order) const override;
  char GetMountLetter() const override { return m_mountLetter; }
  void SetMountLetter(char letter) override { m_mountLetter = letter; }
  unsigned char GetPartitionType() const override { return m_extra.MbrType; }
  const FdiskGuid* GetPartVolGuid() const override;
  const unsigned short* GetVolSysName() const override;
  bool IsActive() const override { return m_extra.Active; }
  hidden_mode IsHidden() const override { return static_cast<hidden_mode>(m_extra.HideMode); }
  bool IsPrimary() const override { return m_extra.Primary; }
  bool IsTypePresent() const { return m_extra.MbrType != 0; }

  unsigned int GetImageIndex() const { return m_index; }
  const ExtraPartitionParameters& GetExtra() const { return m_extra; }
  // Why the stored parameters could not be read; success when they were.
  const Common::Error& GetLoadError() const { return m_loadError; }
  std::vector<BootEntryInformation>& BootEntries() { return m_bootEntries; }
  // The image as a sector device (sector 0 is the partition's first), or
  // null with the reason.
  std::unique_ptr<Fdisk::SimpleDisk> OpenImage(Common::Error& error) const;

 private:
  void TakeVolumeLocations(resizer::BackupImageReader* reader);

  unsigned int m_index;
  ExtraPartitionParameters m_extra;
  std::vector<BootEntryInformation> m_bootEntries;
  char m_mountLetter = 0;
  std::unique_ptr<real_fs> m_real;
  FdiskGuid m_volGuid;
  FdiskGuid m_gptType;
  Common::Error m_loadError;
};

// Creates the computer over the reader (taking it) and builds it. The
// archive services of the classic model (fdisk/da_services.h) are installed
// on the way.
archive_computer* LoadArchiveComputer(resizer::BackupImageReader* reader, bool volatile* cancel);
// Installs the archive entries of the classic model's services, leaving the
// others as they are.
void InstallArchiveServices();

bool IsArchiveComputer(const da_computer* computer);
archive_computer* AsArchiveComputer(da_computer* computer);
resizer::BackupImageReader* GetBackupImageReader(const da_computer* computer);
const archive_partition_holder* AsArchivePartition(const holder* h);
// The reader of the computer of the archive partition's disk, or null.
resizer::BackupImageReader* GetArchivePartitionReader(const holder* h);
bool IsArchive(const holder* h);
// The archive partition's image index; 0 for anything else.
unsigned int GetArchivePartitionIndex(const holder* h);
// True for an archive partition not imaged sector by sector.
bool GetBackupNoSbs(const holder* h);
