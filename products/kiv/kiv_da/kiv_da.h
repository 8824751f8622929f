#pragma once

// The boot-manager model: computers, disks and partitions as every piece of
// boot code sees them (OS detection, the boot restore around a commit, the
// GRUB and Linux fix-ups), whether they come from the disk-administration
// engine, from a snapshot taken before a commit or from a wrapper. Callers
// never know which implementation they hold.
//
// Ownership: every operation that returns a model object (GetOwner, Clone,
// GetObject, GetIterator, the lookups, identifiers, simple disks, volume
// locations, root folders) returns a new object with one owner, the caller;
// it never aliases the object asked. Absence is a null result, not an error.
//
// Iteration is always: take the iterator; while IsValid(): GetObject(), use
// the object, Next().
//
// The identifiers of computers, points in time and partitions are declared
// with the commit's boot-restore seam (da_api/boot_restore.h), so that what
// the commit collects reaches the model unchanged.

#include <list>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/guid.h"
#include "da_api/boot_restore.h"
#include "fdisk/ver2c/fs_type.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/simple_disk.h"

class i_dir;
class rio_dir;
namespace Fdisk {
namespace PS {
// Partition-scheme kind (fdisk/ver2c/ps_driver.h): 2 MBR, 8 GPT.
enum Type : unsigned int;
}  // namespace PS
}  // namespace Fdisk
// Selectors of the classic model's letter assignments and partition
// numberings (fdisk/holder.h).
enum letter_order : unsigned int;
enum number_order : unsigned int;

namespace kiv {

using GUID = Common::GuidTemplate<Common::LittleEndian>;
using wstring = Common::WString;  // UTF-16

class computers_workspace;
class computer_info;
class disk_info;
class partition_info;
class volume_location;
class disk_identifier;

class da1_disk_identifier;
class da2_disk_identifier;
class bvk_disk_identifier;
class bin_disk_identifier;

// How a computer boots.
enum BootType : int {
  BootTypeBios = 0,  // legacy
  BootTypeUefi = 1,
};

// Partition-scheme kinds as GetPSType answers them (the engine's values).
constexpr unsigned int kPsTypeMbr = 2;
constexpr unsigned int kPsTypeGpt = 8;
constexpr unsigned int kPsTypeOther = 0x8000;

// MBR partition type of an EFI system partition.
constexpr unsigned char kEfiSystemPartitionType = 0xEF;

template <class T>
class basic_iterator {
 public:
  virtual ~basic_iterator() = default;
  // True while the iterator stands on an object.
  virtual bool IsValid() const = 0;
  // Called only while the iterator is valid.
  virtual void Next() = 0;
  // A new object for the current one; null when not valid.
  virtual std::unique_ptr<T> GetObject() const = 0;
};

class computer_iterator : public basic_iterator<computer_info> {};
class disk_iterator : public basic_iterator<disk_info> {};
class partition_iterator : public basic_iterator<partition_info> {};

class disk_identifier {
 public:
  virtual ~disk_identifier() = default;
  virtual std::unique_ptr<disk_identifier> Clone() const = 0;
  virtual bool IsEqu(const disk_identifier* other) const = 0;
  virtual bool IsEquDa1(const da1_disk_identifier*) const { return false; }
  virtual bool IsEquDa2(const da2_disk_identifier*) const { return false; }
  virtual bool IsEquBvk(const bvk_disk_identifier*) const { return false; }
  virtual bool IsEquBin(const bin_disk_identifier*) const { return false; }
};

// One physical extent of a volume: a disk, a first sector and a length.
class volume_location {
 public:
  virtual ~volume_location() = default;
  virtual std::unique_ptr<volume_location> Clone() const = 0;
  virtual std::unique_ptr<disk_info> GetDisk() const = 0;
  virtual unsigned long long GetBegin() const = 0;
  virtual unsigned long long GetSize() const = 0;
};

using volume_location_list = std::list<std::shared_ptr<volume_location>>;

class computers_workspace : public computers {
 public:
  virtual std::unique_ptr<computer_info> GetLocalComputer() const = 0;
  virtual std::unique_ptr<computers_workspace> Clone() const = 0;
  virtual std::unique_ptr<computer_iterator> GetIterator() const = 0;
  virtual bool IsExistPendingOperations() const = 0;
  // Save and restore the engine's selection around model calls.
  virtual void PushState() = 0;
  virtual void PopState() = 0;
  // Settings made from now on stay out of the engine's history.
  virtual void SetTmpMode() = 0;
  virtual void RetainPartition(partition_info* partition, int mode) = 0;
  virtual void RefreshNotifyPrevent(bool hold) = 0;
  virtual bool IsUseBareMetal() const = 0;
};

class computer_info {
 public:
  virtual ~computer_info() = default;
  virtual std::unique_ptr<disk_iterator> GetIterator() const = 0;
  virtual std::unique_ptr<computer_info> Clone() const = 0;
  virtual bool IsLocal() const = 0;
  virtual bool IsArchive() const = 0;
  virtual bool IsEmulated() const = 0;
  virtual bool IsOffline() const = 0;
  virtual BootType GetBootType() const = 0;
  virtual std::unique_ptr<partition_info> GetPartitionByDir(const i_dir* dir) const = 0;
  virtual std::unique_ptr<partition_info> GetPartitionByLetter(char letter, letter_order order) const = 0;
  // `pit` null: every disk; else only the disks of that point in time.
  virtual std::unique_ptr<partition_info> GetPartitionByGuid(const GUID& guid, const pit_identifier* pit) const = 0;
  virtual std::unique_ptr<partition_info> GetPartitionByAssignedLetter(char letter) const = 0;
  virtual std::unique_ptr<disk_info> GetDiskByGuid(const GUID& guid, const pit_identifier* pit) const = 0;
  virtual std::unique_ptr<disk_info> GetDiskByBiosNumber(unsigned int number, const pit_identifier* pit) const = 0;
  virtual std::unique_ptr<disk_info> GetDiskByNtSerial(unsigned int serial, const pit_identifier* pit) const = 0;
  virtual GUID GetPrimaryGroupId() const { return GUID(); }
  virtual std::string GetPrimaryGroupName() const { return std::string(); }
  // Fills whichever of the two the string names; on failure both are left
  // as they were.
  virtual Common::Error ResolveStrid(const wstring& strid, std::unique_ptr<partition_info>& partition,
                                     std::unique_ptr<disk_info>& disk) const = 0;
  virtual std::unique_ptr<volume_location> GetActivatableVolumeLocation(i_dir* dir) const = 0;
  virtual std::unique_ptr<computer_identifier> GetIdentifier() const = 0;
};

class disk_info {
 public:
  virtual ~disk_info() = default;
  virtual unsigned long long GetSize() const = 0;  // sectors
  // 0x80 is the first hard disk; 0 when the disk has none.
  virtual unsigned int GetBiosNumber() const = 0;
  virtual GUID GetGuid() const = 0;              // GPT disk GUID, zero when none
  virtual unsigned int GetNtSerial() const = 0;  // MBR disk signature
  virtual std::unique_ptr<computer_info> GetOwner() const = 0;
  virtual std::unique_ptr<partition_iterator> GetIterator() const = 0;
  virtual std::unique_ptr<disk_info> Clone() const = 0;
  [[nodiscard]] virtual Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                           unsigned long long count) = 0;
  virtual unsigned int GetSectorSize() const = 0;
  virtual void GetMaxLocus(Fdisk::Locus& locus) const = 0;
  virtual Common::Error ActivateSector(const disk_info* disk, unsigned long long sector, void* sectorImage) const = 0;
  virtual std::unique_ptr<partition_info> GetPartitionByBegin(unsigned long long sector) const = 0;
  virtual std::unique_ptr<partition_info> GetPartitionBySector(unsigned long long sector) const = 0;
  virtual std::unique_ptr<volume_location> GetLocationBySector(unsigned long long sector) const = 0;
  virtual std::unique_ptr<partition_info> GetPartitionByNumber(number_order order, unsigned int number) const = 0;
  virtual std::unique_ptr<disk_identifier> GetIdentifier() const = 0;
  // The disk this one was restored from; null if none.
  virtual std::unique_ptr<disk_identifier> GetRestoredIdentifier() const = 0;
  // The point in time the disk belongs to; null if none.
  virtual std::unique_ptr<pit_identifier> GetPitIdentifier() const = 0;
  virtual std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const = 0;
  // 0 for a scheme the engine handles, else the engine's code for it.
  virtual unsigned char GetPartitionSchemeType() const = 0;
  virtual Fdisk::PS::Type GetPSType() const = 0;
  virtual wstring GetStrid() const = 0;
  virtual unsigned int GetInterface() const = 0;
  virtual unsigned int GetHost() const = 0;
  virtual unsigned int GetBus() const = 0;
  virtual unsigned int GetTarget() const = 0;
};

class partition_info {
 public:
  virtual ~partition_info() = default;
  virtual unsigned long long GetBegin() const = 0;  // disk-relative first sector
  virtual unsigned long long GetSize() const = 0;   // sectors
  virtual unsigned int GetNumber(number_order order) const = 0;
  // 0 or a blank when none.
  virtual char GetLetter(letter_order order) const = 0;
  virtual char GetAssignedLetter() const = 0;
  virtual std::unique_ptr<disk_info> GetOwner() const = 0;
  virtual std::unique_ptr<partition_info> Clone() const = 0;
  // Sectors are partition-relative.
  [[nodiscard]] virtual Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                           unsigned long long count) = 0;
  // FAT geometry (0 on other file systems).
  virtual unsigned int GetClusterSize() const = 0;
  virtual unsigned int GetFatSize() const = 0;
  virtual unsigned int GetFatCnt() const = 0;
  virtual unsigned int GetRootSize() const = 0;  // root-directory entries
  virtual unsigned int GetBootSize() const = 0;  // reserved sectors
  // First sector of a FAT file system's data area, from the partition's
  // start; 0 on other file systems.
  virtual unsigned long long GetFsStartSector() const = 0;
  virtual fs_type GetFsType() const = 0;
  virtual unsigned char GetPartitionType() const = 0;  // the MBR type byte
  // The mounted file system's root, null when it cannot be mounted. Send it
  // "DMNT" before deleting it (ReleaseRootFolder, iteration.h).
  virtual std::unique_ptr<rio_dir> MountRootFolder() const = 0;
  virtual std::unique_ptr<partition_identifier> GetIdentifier() const = 0;
  // The partition this one was restored from; null if none.
  virtual std::unique_ptr<partition_identifier> GetRestoredIdentifier() const = 0;
  // GPT partition GUID or the volume GUID of a dynamic volume; zero when none.
  virtual GUID GetGuid() const = 0;
  virtual GUID GetType() const = 0;  // GPT type GUID, zero when none
  // The file system's raw serial-number bytes.
  virtual std::string GetSerialNumber() const = 0;
  virtual wstring GetLabel() const = 0;
  virtual wstring GetDeviceName() const = 0;
  virtual wstring GetHumanReadableDeviceName() const = 0;
  virtual std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const = 0;
  virtual wstring GetStrid() const = 0;
  virtual bool IsPrimary() const = 0;
  virtual bool IsActive() const = 0;
  virtual unsigned int GetIndex() const = 0;  // slot in its table
  // Every extent of the volume.
  virtual volume_location_list GetLocations() const = 0;
  virtual Common::Error SetLabel(const wstring& label) = 0;
  virtual unsigned int GetSectorSize() const = 0;
};

// Driven by the Iterate functions (iteration.h): Do is called for each
// partition; answering Stop ends the whole walk. What the visitor met stays
// in it and is read with GetError afterwards.
class PartitionVisitor {
 public:
  enum Action : int {
    Continue = 0,
    Stop = 1,
  };

  virtual ~PartitionVisitor() = default;
  virtual Action Do(partition_info& partition) = 0;
  virtual Common::Error GetError() const { return m_error; }

 protected:
  PartitionVisitor() = default;
  PartitionVisitor(const PartitionVisitor&) = default;
  PartitionVisitor& operator=(const PartitionVisitor&) = default;

  Common::Error m_error;
};

}  // namespace kiv
