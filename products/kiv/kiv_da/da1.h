#pragma once

// The model over the disk-administration engine. The engine keeps one
// current computer, disk and partition; a da1_ object holds only the
// engine's numeric ids (handles) and selects its own object through the
// property interface before every query, so every query moves the engine's
// selection. Callers that depend on the selection over several calls
// bracket them with the workspace's PushState and PopState. One thread at a
// time: the thread that drives the engine.
//
// Dynamic volumes live on one pseudo-disk per computer (the easy-volume
// disk); they are listed under the basic disk that holds their first
// extent, after that disk's own partitions. The disks of an archive
// computer come point in time by point in time.
//
// Every object is made by the one static creator (da1_object_creator_impl),
// which is also what the commit's boot-restore seam hands identifiers out
// with; it is installed there when the program is loaded.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "products/kiv/kiv_da/base.h"

class stddisk;

namespace kiv {

class da1_object_creator_impl;

// ---- identifiers ----

class da1_computer_identifier : public computer_identifier_base {
 public:
  da1_computer_identifier(da1_object_creator_impl& creator, unsigned long long handle)
      : m_creator(creator), m_handle(handle) {}
  std::unique_ptr<computer_identifier> Clone() const override;
  bool IsEqu(const computer_identifier* other) const override { return other && other->IsEquDa1(this); }
  bool IsEquDa1(const da1_computer_identifier* other) const override { return other && other->m_handle == m_handle; }
  unsigned long long Handle() const { return m_handle; }

 private:
  da1_object_creator_impl& m_creator;
  unsigned long long m_handle;
};

class da1_disk_identifier : public disk_identifier_base {
 public:
  da1_disk_identifier(da1_object_creator_impl& creator, unsigned long long handle)
      : m_creator(creator), m_handle(handle) {}
  std::unique_ptr<disk_identifier> Clone() const override;
  bool IsEqu(const disk_identifier* other) const override { return other && other->IsEquDa1(this); }
  bool IsEquDa1(const da1_disk_identifier* other) const override { return other && other->m_handle == m_handle; }
  unsigned long long Handle() const { return m_handle; }

 private:
  da1_object_creator_impl& m_creator;
  unsigned long long m_handle;
};

class da1_partition_identifier : public partition_identifier_base {
 public:
  da1_partition_identifier(da1_object_creator_impl& creator, unsigned long long handle)
      : m_creator(creator), m_handle(handle) {}
  std::unique_ptr<partition_identifier> Clone() const override;
  bool IsEqu(const partition_identifier* other) const override { return other && other->IsEquDa1(this); }
  bool IsEquDa1(const da1_partition_identifier* other) const override {
    return other && other->m_handle == m_handle;
  }
  unsigned long long Handle() const { return m_handle; }

 private:
  da1_object_creator_impl& m_creator;
  unsigned long long m_handle;
};

// A point in time of an archive computer: the computer and the number.
class da1_pit_identifier : public pit_identifier_base {
 public:
  da1_pit_identifier(da1_object_creator_impl& creator, unsigned long long computer, unsigned long long pit)
      : m_creator(creator), m_computer(computer), m_pit(pit) {}
  std::unique_ptr<pit_identifier> Clone() const override;
  bool IsEqu(const pit_identifier* other) const override { return other && other->IsEquDa1(this); }
  bool IsEquDa1(const da1_pit_identifier* other) const override {
    return other && other->m_computer == m_computer && other->m_pit == m_pit;
  }
  unsigned long long Computer() const { return m_computer; }
  unsigned long long Pit() const { return m_pit; }

 private:
  da1_object_creator_impl& m_creator;
  unsigned long long m_computer;
  unsigned long long m_pit;
};

// ---- the creator ----

// Builds every da1_ object. The three functions of the seam take the
// commit's 32-bit ids and answer the same identifiers as the 64-bit ones.
class da1_object_creator_impl : public da1_object_creator {
 public:
  std::unique_ptr<partition_identifier> CreatePartitionIdentifier(unsigned long long partition);
  std::unique_ptr<disk_identifier> CreateDiskIdentifier(unsigned long long disk);
  std::unique_ptr<computer_identifier> CreateComputerIdentifier(unsigned long long computer);
  std::unique_ptr<pit_identifier> CreatePitIdentifier(unsigned long long computer, unsigned long long pit);
  std::unique_ptr<volume_location> CreateVolumeLocation(unsigned long long disk, unsigned long long begin,
                                                        unsigned long long size);
  // A dynamic-volume partition when the id lies on the easy-volume disk.
  std::unique_ptr<partition_info> CreatePartition(unsigned long long partition);
  // The disk's partitions, then the dynamic volumes whose first extent lies
  // on it.
  std::unique_ptr<partition_iterator> CreatePartitionIterator(unsigned long long disk);
  std::unique_ptr<disk_info> CreateDisk(unsigned long long disk);
  std::unique_ptr<disk_iterator> CreateDiskIterator(unsigned long long computer);
  std::unique_ptr<computer_info> CreateComputer(unsigned long long computer);
  std::unique_ptr<computer_iterator> CreateComputerIterator();
  std::unique_ptr<computers_workspace> CreateComputersWorkspace();

  // The seam's slots.
  std::unique_ptr<computer_identifier> CreateComputerIdentifier(unsigned int computerId) override;
  std::unique_ptr<pit_identifier> CreatePitIdentifier(unsigned int computerId, int pitIndex) override;
  std::unique_ptr<partition_identifier> CreatePartitionIdentifier(unsigned int holderId) override;

  // The one static creator.
  static da1_object_creator_impl& Instance();
};

// A new workspace over the engine; the caller owns it. (The seam's
// kiv::GetDa1Computers answers this same workspace once installed, typed as
// the commit sees it.)
std::unique_ptr<computers_workspace> GetDa1ComputersWorkspace();
// What the commit's seam makes as its boot restore (the boot-restore code
// installs it when it is loaded); empty: the seam's default. Answers the
// maker it replaces, for a caller that puts it back.
std::function<std::unique_ptr<boot_restore>()> SetBootRestoreMaker(
    std::function<std::unique_ptr<boot_restore>()> maker);

// ---- errors of the model (module 0x60) ----

Common::Error GetUnsupportedError(unsigned long long location);
Common::Error GetInvalidBootsectorError(unsigned long long location);
Common::Error GetDiskHaveNotBiosNumberError(unsigned long long location);
Common::Error GetPartitionIoOpError(unsigned long long location, Fdisk::DiskOp op, unsigned int diskNumber,
                                    bool isLocal, unsigned int partitionNumber, unsigned long long sector);
Common::Error GetSmartLockError(unsigned long long location, unsigned int diskNumber);
Common::Error GetDiskNotContainDiskObjectError(unsigned long long location, unsigned int diskNumber);
Common::Error GetResolveStridError(unsigned long long location, const wstring& strid);

// ---- the workspace and the computers ----

class da1_computers_workspace : public computers_workspace_base {
 public:
  explicit da1_computers_workspace(da1_object_creator_impl& creator) : m_creator(creator) {}
  std::unique_ptr<computer_info> GetLocalComputer() const override;
  std::unique_ptr<computers_workspace> Clone() const override;
  std::unique_ptr<computer_iterator> GetIterator() const override;
  bool IsExistPendingOperations() const override;
  void PushState() override;
  void PopState() override;
  void SetTmpMode() override;
  void RetainPartition(partition_info*, int) override {}
  void RefreshNotifyPrevent(bool hold) override;
  bool IsUseBareMetal() const override;

 private:
  struct Saved {
    unsigned long long computer;
    unsigned long long disk;
    bool partition;
  };

  da1_object_creator_impl& m_creator;
  std::vector<Saved> m_saved;
};

class da1_computer_info : public computer_info_base {
 public:
  da1_computer_info(da1_object_creator_impl& creator, unsigned long long handle);
  // The local computer's object releases the local machine's engine
  // resources when it goes (clones too).
  ~da1_computer_info() override;
  da1_computer_info(const da1_computer_info&) = delete;
  da1_computer_info& operator=(const da1_computer_info&) = delete;

  std::unique_ptr<disk_iterator> GetIterator() const override;
  std::unique_ptr<computer_info> Clone() const override;
  bool IsLocal() const override;
  bool IsArchive() const override;
  bool IsEmulated() const override;
  // Selects this computer first: the answer never depends on what the
  // engine had current.
  BootType GetBootType() const override;
  std::unique_ptr<partition_info> GetPartitionByDir(const i_dir* dir) const override;
  std::unique_ptr<partition_info> GetPartitionByLetter(char letter, letter_order order) const override;
  GUID GetPrimaryGroupId() const override;
  std::string GetPrimaryGroupName() const override;
  Common::Error ResolveStrid(const wstring& strid, std::unique_ptr<partition_info>& partition,
                            std::unique_ptr<disk_info>& disk) const override;
  std::unique_ptr<volume_location> GetActivatableVolumeLocation(i_dir* dir) const override;
  std::unique_ptr<computer_identifier> GetIdentifier() const override;

  unsigned long long Handle() const { return m_handle; }

 private:
  void Select() const;

  da1_object_creator_impl& m_creator;
  unsigned long long m_handle;
  bool m_local = false;
};

class da1_volume_location : public volume_location_base {
 public:
  da1_volume_location(da1_object_creator_impl& creator, unsigned long long disk, unsigned long long begin,
                      unsigned long long size)
      : m_creator(creator), m_disk(disk), m_begin(begin), m_size(size) {}
  std::unique_ptr<volume_location> Clone() const override;
  std::unique_ptr<disk_info> GetDisk() const override;
  unsigned long long GetBegin() const override { return m_begin; }
  unsigned long long GetSize() const override { return m_size; }

 private:
  da1_object_creator_impl& m_creator;
  unsigned long long m_disk;
  unsigned long long m_begin;
  unsigned long long m_size;
};

// ---- disks and partitions ----

class da1_disk_info : public disk_info_base {
 public:
  da1_disk_info(da1_object_creator_impl& creator, unsigned long long handle) : m_creator(creator), m_handle(handle) {}

  unsigned long long GetSize() const override;
  unsigned int GetBiosNumber() const override;
  GUID GetGuid() const override;
  unsigned int GetNtSerial() const override;
  std::unique_ptr<computer_info> GetOwner() const override;
  std::unique_ptr<partition_iterator> GetIterator() const override;
  std::unique_ptr<disk_info> Clone() const override;
  // Writes hold the engine's disk lock.
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  unsigned int GetSectorSize() const override;
  void GetMaxLocus(Fdisk::Locus& locus) const override;
  Common::Error ActivateSector(const disk_info* disk, unsigned long long sector, void* sectorImage) const override;
  std::unique_ptr<partition_info> GetPartitionBySector(unsigned long long sector) const override;
  std::unique_ptr<volume_location> GetLocationBySector(unsigned long long sector) const override;
  std::unique_ptr<disk_identifier> GetIdentifier() const override;
  std::unique_ptr<disk_identifier> GetRestoredIdentifier() const override;
  std::unique_ptr<pit_identifier> GetPitIdentifier() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  unsigned char GetPartitionSchemeType() const override;
  Fdisk::PS::Type GetPSType() const override;
  wstring GetStrid() const override;
  unsigned int GetInterface() const override;
  unsigned int GetHost() const override;
  unsigned int GetBus() const override;
  unsigned int GetTarget() const override;

  unsigned long long Handle() const { return m_handle; }

 private:
  void Select() const;
  // The engine's disk object of the selected disk, null when none.
  stddisk* DiskObject() const;

  da1_object_creator_impl& m_creator;
  unsigned long long m_handle;
};

class da1_partition_info : public partition_info_base {
 public:
  da1_partition_info(da1_object_creator_impl& creator, unsigned long long handle)
      : m_creator(creator), m_handle(handle) {}

  unsigned long long GetBegin() const override;
  unsigned long long GetSize() const override;
  unsigned int GetNumber(number_order order) const override;
  char GetLetter(letter_order order) const override;
  char GetAssignedLetter() const override;
  std::unique_ptr<disk_info> GetOwner() const override;
  std::unique_ptr<partition_info> Clone() const override;
  // Partition-relative sectors, bounded by the partition.
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  unsigned int GetClusterSize() const override;
  unsigned int GetFatSize() const override;
  unsigned int GetFatCnt() const override;
  unsigned int GetRootSize() const override;
  // Runs the engine's check once when the first read gives 0.
  unsigned int GetBootSize() const override;
  fs_type GetFsType() const override;
  unsigned char GetPartitionType() const override;
  // Through the process-wide mount function; emulated and archive computers
  // are always mounted by the program's own drivers.
  std::unique_ptr<rio_dir> MountRootFolder() const override;
  std::unique_ptr<partition_identifier> GetIdentifier() const override;
  std::unique_ptr<partition_identifier> GetRestoredIdentifier() const override;
  GUID GetGuid() const override;
  GUID GetType() const override;
  std::string GetSerialNumber() const override;
  // Without the field's padding: trailing zero units, and on FAT trailing
  // blanks, are dropped.
  wstring GetLabel() const override;
  wstring GetDeviceName() const override;
  wstring GetHumanReadableDeviceName() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  wstring GetStrid() const override;
  bool IsPrimary() const override;
  bool IsActive() const override;
  unsigned int GetIndex() const override;
  volume_location_list GetLocations() const override;
  // Written onto the file system at once; the engine's error is the cause
  // of a failure (0x600068).
  Common::Error SetLabel(const wstring& label) override;
  unsigned int GetSectorSize() const override;

  // Writes the label through the engine now.
  virtual Common::Error DoSetLabel(const wstring& label);

  unsigned long long Handle() const { return m_handle; }

 protected:
  void Select() const;

  da1_object_creator_impl& m_creator;
  unsigned long long m_handle;
};

// A volume of the easy-volume disk: placed, owned and named by its first
// extent and its volume GUID.
class da1_dynamic_partition_info : public da1_partition_info {
 public:
  using da1_partition_info::da1_partition_info;
  unsigned long long GetBegin() const override;
  std::unique_ptr<disk_info> GetOwner() const override;
  GUID GetGuid() const override;
};

}  // namespace kiv
