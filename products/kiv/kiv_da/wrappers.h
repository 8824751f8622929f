#pragma once

// Decorators over the model. A wrapper owns one model object of its kind
// and forwards every operation to it; every model object an operation
// returns passes through the WrapperObjectCreator that made the wrapper,
// which decides how that object is wrapped in turn. A subclass of the
// creator can put its own class in place of any kind of object reached
// through a wrapped one (one disk's partitions, a partition's owner disk);
// a subclass of a wrapper changes single operations and inherits the
// forwarding of the others (the GRUB code's partitioned-I/O disk derives
// from DiskInfoWrapper and overrides only IoOp and Clone).
//
// Identifiers, root folders and simple disks are handed back unwrapped.
// The creator must outlive every wrapper that records it.

#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// Each Create takes the object over and answers what stands for it: by
// default null for null (never an empty wrapper), else a new wrapper of the
// matching class that records this creator.
class WrapperObjectCreator {
 public:
  WrapperObjectCreator() = default;
  WrapperObjectCreator(const WrapperObjectCreator&) = delete;
  WrapperObjectCreator& operator=(const WrapperObjectCreator&) = delete;
  virtual ~WrapperObjectCreator() = default;

  virtual std::unique_ptr<volume_location> CreateVolumeLocation(std::unique_ptr<volume_location> object);
  virtual std::unique_ptr<partition_info> CreatePartitionInfo(std::unique_ptr<partition_info> object);
  virtual std::unique_ptr<partition_iterator> CreatePartitionIterator(std::unique_ptr<partition_iterator> object);
  virtual std::unique_ptr<disk_info> CreateDiskInfo(std::unique_ptr<disk_info> object);
  virtual std::unique_ptr<disk_iterator> CreateDiskIterator(std::unique_ptr<disk_iterator> object);
  virtual std::unique_ptr<computer_info> CreateComputerInfo(std::unique_ptr<computer_info> object);
  virtual std::unique_ptr<computer_iterator> CreateComputerIterator(std::unique_ptr<computer_iterator> object);
  virtual std::unique_ptr<computers_workspace> CreateComputersWorkspace(
      std::unique_ptr<computers_workspace> object);
};

class ComputersWorkspaceWrapper : public computers_workspace {
 public:
  ComputersWorkspaceWrapper(WrapperObjectCreator* creator, std::unique_ptr<computers_workspace> wrapped);

  std::unique_ptr<computer_info> GetLocalComputer() const override;
  std::unique_ptr<computers_workspace> Clone() const override;
  std::unique_ptr<computer_iterator> GetIterator() const override;
  bool IsExistPendingOperations() const override;
  void PushState() override;
  void PopState() override;
  void SetTmpMode() override;
  void RetainPartition(partition_info* partition, int mode) override;
  void RefreshNotifyPrevent(bool hold) override;
  bool IsUseBareMetal() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  computers_workspace& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<computers_workspace> m_wrapped;
};

class ComputerIteratorWrapper : public computer_iterator {
 public:
  ComputerIteratorWrapper(WrapperObjectCreator* creator, std::unique_ptr<computer_iterator> wrapped);

  bool IsValid() const override;
  void Next() override;
  std::unique_ptr<computer_info> GetObject() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  computer_iterator& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<computer_iterator> m_wrapped;
};

class ComputerInfoWrapper : public computer_info {
 public:
  ComputerInfoWrapper(WrapperObjectCreator* creator, std::unique_ptr<computer_info> wrapped);

  std::unique_ptr<disk_iterator> GetIterator() const override;
  std::unique_ptr<computer_info> Clone() const override;
  bool IsLocal() const override;
  bool IsArchive() const override;
  bool IsEmulated() const override;
  bool IsOffline() const override;
  BootType GetBootType() const override;
  std::unique_ptr<partition_info> GetPartitionByDir(const i_dir* dir) const override;
  std::unique_ptr<partition_info> GetPartitionByLetter(char letter, letter_order order) const override;
  std::unique_ptr<partition_info> GetPartitionByGuid(const GUID& guid, const pit_identifier* pit) const override;
  std::unique_ptr<partition_info> GetPartitionByAssignedLetter(char letter) const override;
  std::unique_ptr<disk_info> GetDiskByGuid(const GUID& guid, const pit_identifier* pit) const override;
  std::unique_ptr<disk_info> GetDiskByBiosNumber(unsigned int number, const pit_identifier* pit) const override;
  std::unique_ptr<disk_info> GetDiskByNtSerial(unsigned int serial, const pit_identifier* pit) const override;
  GUID GetPrimaryGroupId() const override;
  std::string GetPrimaryGroupName() const override;
  // On failure the caller's two pointers stay as they were.
  Common::Error ResolveStrid(const wstring& strid, std::unique_ptr<partition_info>& partition,
                             std::unique_ptr<disk_info>& disk) const override;
  std::unique_ptr<volume_location> GetActivatableVolumeLocation(i_dir* dir) const override;
  std::unique_ptr<computer_identifier> GetIdentifier() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  computer_info& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<computer_info> m_wrapped;
};

class DiskIteratorWrapper : public disk_iterator {
 public:
  DiskIteratorWrapper(WrapperObjectCreator* creator, std::unique_ptr<disk_iterator> wrapped);

  bool IsValid() const override;
  void Next() override;
  std::unique_ptr<disk_info> GetObject() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  disk_iterator& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<disk_iterator> m_wrapped;
};

// The base of disks that change single operations of another disk (the
// GRUB layout's partitioned I/O).
class DiskInfoWrapper : public disk_info {
 public:
  DiskInfoWrapper(WrapperObjectCreator* creator, std::unique_ptr<disk_info> wrapped);

  unsigned long long GetSize() const override;
  unsigned int GetBiosNumber() const override;
  GUID GetGuid() const override;
  unsigned int GetNtSerial() const override;
  std::unique_ptr<computer_info> GetOwner() const override;
  std::unique_ptr<partition_iterator> GetIterator() const override;
  std::unique_ptr<disk_info> Clone() const override;
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  unsigned int GetSectorSize() const override;
  void GetMaxLocus(Fdisk::Locus& locus) const override;
  Common::Error ActivateSector(const disk_info* disk, unsigned long long sector, void* sectorImage) const override;
  std::unique_ptr<partition_info> GetPartitionByBegin(unsigned long long sector) const override;
  std::unique_ptr<partition_info> GetPartitionBySector(unsigned long long sector) const override;
  std::unique_ptr<volume_location> GetLocationBySector(unsigned long long sector) const override;
  std::unique_ptr<partition_info> GetPartitionByNumber(number_order order, unsigned int number) const override;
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

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  disk_info& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<disk_info> m_wrapped;
};

class PartitionIteratorWrapper : public partition_iterator {
 public:
  PartitionIteratorWrapper(WrapperObjectCreator* creator, std::unique_ptr<partition_iterator> wrapped);

  bool IsValid() const override;
  void Next() override;
  std::unique_ptr<partition_info> GetObject() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  partition_iterator& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<partition_iterator> m_wrapped;
};

class PartitionInfoWrapper : public partition_info {
 public:
  PartitionInfoWrapper(WrapperObjectCreator* creator, std::unique_ptr<partition_info> wrapped);

  unsigned long long GetBegin() const override;
  unsigned long long GetSize() const override;
  unsigned int GetNumber(number_order order) const override;
  char GetLetter(letter_order order) const override;
  char GetAssignedLetter() const override;
  std::unique_ptr<disk_info> GetOwner() const override;
  std::unique_ptr<partition_info> Clone() const override;
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  unsigned int GetClusterSize() const override;
  unsigned int GetFatSize() const override;
  unsigned int GetFatCnt() const override;
  unsigned int GetRootSize() const override;
  unsigned int GetBootSize() const override;
  unsigned long long GetFsStartSector() const override;
  fs_type GetFsType() const override;
  unsigned char GetPartitionType() const override;
  std::unique_ptr<rio_dir> MountRootFolder() const override;
  std::unique_ptr<partition_identifier> GetIdentifier() const override;
  std::unique_ptr<partition_identifier> GetRestoredIdentifier() const override;
  GUID GetGuid() const override;
  GUID GetType() const override;
  std::string GetSerialNumber() const override;
  wstring GetLabel() const override;
  wstring GetDeviceName() const override;
  wstring GetHumanReadableDeviceName() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  wstring GetStrid() const override;
  bool IsPrimary() const override;
  bool IsActive() const override;
  unsigned int GetIndex() const override;
  // Each location a new wrapper (through the creator) over a clone of the
  // wrapped partition's own.
  volume_location_list GetLocations() const override;
  Common::Error SetLabel(const wstring& label) override;
  unsigned int GetSectorSize() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  partition_info& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<partition_info> m_wrapped;
};

class VolumeLocationWrapper : public volume_location {
 public:
  VolumeLocationWrapper(WrapperObjectCreator* creator, std::unique_ptr<volume_location> wrapped);

  std::unique_ptr<volume_location> Clone() const override;
  std::unique_ptr<disk_info> GetDisk() const override;
  unsigned long long GetBegin() const override;
  unsigned long long GetSize() const override;

 protected:
  WrapperObjectCreator* Creator() const { return m_creator; }
  volume_location& Wrapped() const { return *m_wrapped; }

 private:
  WrapperObjectCreator* m_creator;
  std::unique_ptr<volume_location> m_wrapped;
};

}  // namespace kiv
