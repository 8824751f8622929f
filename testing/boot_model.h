#pragma once

// A boot-manager model described by tables, for the tests of the boot code:
// computers (local, emulated or archive; BIOS or UEFI), points in time,
// disks and partitions are rows. Sector I/O goes to image files made at run
// time (as Testing::FileDisk does); partition I/O is partition-relative and
// refused outside the partition. MountRootFolder mounts through the
// process-wide mount function: by the row's partition id (the mount
// stand-in of testing/mount_standin.h answers it with a local directory), or
// over the image's sectors when the row asks for the program's own drivers.
// Every root handed out counts the "DMNT" requests it receives.
//
// Identifiers are tagged numbers (testing/boot_restore_double.h; disks get a
// tagged identifier of their own here): a family of their own, equal only to
// a tagged identifier with the same number. 0 in a row means "no
// identifier".
//
// Every model object counts itself in the state, so a test can check that
// each object it was handed was deleted exactly once (Live() == 0).
// Defined in the testing library (boot_model.cpp), not inline: dozens of
// test objects use the model, and each compiled its own copy of it.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/ps_driver.h"
#include "file/delegate.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/mount_function.h"
#include "products/kiv/kiv_da/base.h"
#include "common/fs_formats/fat_format.h"
#include "testing/boot_restore_double.h"
#include "testing/fdisk_disks.h"

namespace Testing {

struct TaggedDiskId : kiv::disk_identifier {
  explicit TaggedDiskId(unsigned int i);
  std::unique_ptr<kiv::disk_identifier> Clone() const override;
  bool IsEqu(const kiv::disk_identifier* other) const override;
  unsigned int id;
};

// One extent of a volume.
struct BootModelExtent {
  unsigned int disk = 0;  // the disk's index in its computer
  unsigned long long begin = 0;
  unsigned long long size = 0;
};

struct BootModelPartition {
  unsigned long long begin = 0;  // disk-relative sector
  unsigned long long size = 0;   // sectors
  unsigned int id = 0;           // tagged identifier; 0: none
  unsigned int restoredId = 0;   // 0: not restored
  kiv::GUID guid;
  kiv::GUID type;
  unsigned char partitionType = 0;  // MBR type byte
  int fs = 0;                       // fs_type
  bool primary = true;
  bool active = false;
  unsigned int index = 0;
  // Letter by letter order 0..8 (index 8: the default order); 0 for none.
  char letters[9] = {};
  char assignedLetter = 0;
  unsigned int numbers[4] = {};  // by number order
  std::string serial;            // raw bytes
  kiv::wstring label;
  kiv::wstring deviceName;
  // The human-readable device name, when it differs from deviceName.
  std::optional<kiv::wstring> humanReadableName;
  kiv::wstring strid;
  // FAT geometry.
  unsigned int clusterSize = 0;
  unsigned int fatSize = 0;
  unsigned int fatCount = 0;
  unsigned int rootEntries = 0;
  unsigned int bootSectors = 0;
  // Mounting: by this partition id through the mount function (0: cannot be
  // mounted), or, with ownDriver, over the partition's sectors of the image.
  unsigned int mountId = 0;
  bool ownDriver = false;
  std::vector<BootModelExtent> extents;
};

struct BootModelDisk {
  unsigned int id = 0;          // tagged identifier; 0: none
  unsigned int restoredId = 0;  // 0: not restored
  int pit = -1;                 // point in time of the computer; -1: none
  std::string image;            // image file; empty: the disk has no sectors
  unsigned long long sectors = 0;
  unsigned int sectorSize = 512;
  unsigned int biosNumber = 0;
  kiv::GUID guid;
  unsigned int ntSerial = 0;
  unsigned int psType = Fdisk::PS::Mbr;
  unsigned char schemeType = 0;  // the partition-scheme code the disk reports
  kiv::wstring strid;
  // Interface kind and SCSI-style address.
  unsigned int interfaceType = 0;
  unsigned int host = 0;
  unsigned int bus = 0;
  unsigned int target = 0;
  std::vector<BootModelPartition> partitions;
  // Faults: the disk gives no partition iterator; the iterator yields a null
  // object at this position (-1: never).
  bool noIterator = false;
  int nullAt = -1;
};

struct BootModelComputer {
  enum class Kind { kLocal, kEmulated, kArchive };
  Kind kind = Kind::kEmulated;
  bool uefi = false;
  bool offline = false;
  unsigned int id = 0;  // tagged identifier; 0: none
  std::vector<BootModelDisk> disks;
  bool noIterator = false;
  int nullAt = -1;
};

// What the objects share: the tables and the counters.
struct BootModelState {
  std::vector<BootModelComputer> computers;
  bool noIterator = false;  // of the workspace
  int live = 0;             // model objects not yet deleted
  int made = 0;
  int mounts = 0;           // roots handed out
  int dismounts = 0;        // "DMNT" requests they received
  std::vector<std::shared_ptr<FileDisk>> images;  // opened on first use, by flat disk index

  int Live() const { return live; }
  BootModelDisk& Disk(unsigned int c, unsigned int d);
  BootModelPartition& Partition(unsigned int c, unsigned int d, unsigned int p);
  FileDisk* Image(unsigned int c, unsigned int d);
};

namespace boot_model_detail {

using StatePtr = std::shared_ptr<BootModelState>;

// Counts itself in the state for its lifetime.
class Counted {
 public:
  explicit Counted(StatePtr state);
  Counted(const Counted& other);
  Counted& operator=(const Counted&) = delete;
  ~Counted();
  const StatePtr& State() const { return m_state; }

 private:
  StatePtr m_state;
};

Common::Error OutOfRange();

// A window of `size` sectors from `first` of an image (the whole image for
// a disk); the image stays with the state.
class WindowDisk : public Fdisk::SimpleDisk {
 public:
  WindowDisk(StatePtr state, FileDisk* image, unsigned long long first, unsigned long long size);
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override;

 private:
  StatePtr m_state;
  FileDisk* m_image;
  unsigned long long m_first;
  unsigned long long m_size;
};

// Declared first among the bases of CountingRoot, so the state (and the
// image a driver reads through) outlives the directory.
struct StateHolder {
  StatePtr state;
};

// A mounted root: counts the dismount requests it receives.
class CountingRoot : private StateHolder, public rio_dir_delegate {
 public:
  CountingRoot(rio_dir* wrapped, StatePtr shared);
  void IOCTL(ioctl_argument& request) override;
};

class Computer;
class Disk;
class Partition;

class Location : public kiv::volume_location_base, private Counted {
 public:
  Location(StatePtr state, unsigned int c, BootModelExtent extent);
  std::unique_ptr<kiv::volume_location> Clone() const override;
  std::unique_ptr<kiv::disk_info> GetDisk() const override;
  unsigned long long GetBegin() const override { return m_extent.begin; }
  unsigned long long GetSize() const override { return m_extent.size; }

 private:
  unsigned int m_c;
  BootModelExtent m_extent;
};

class Partition : public kiv::partition_info_base, private Counted {
 public:
  Partition(StatePtr state, unsigned int c, unsigned int d, unsigned int p);

  const BootModelPartition& Row() const { return State()->Partition(m_c, m_d, m_p); }

  unsigned long long GetBegin() const override { return Row().begin; }
  unsigned long long GetSize() const override { return Row().size; }
  unsigned int GetNumber(number_order order) const override;
  char GetLetter(letter_order order) const override;
  char GetAssignedLetter() const override;
  std::unique_ptr<kiv::disk_info> GetOwner() const override;
  std::unique_ptr<kiv::partition_info> Clone() const override;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  unsigned int GetClusterSize() const override;
  unsigned int GetFatSize() const override;
  unsigned int GetFatCnt() const override;
  unsigned int GetRootSize() const override;
  unsigned int GetBootSize() const override;
  fs_type GetFsType() const override;
  unsigned char GetPartitionType() const override;
  std::unique_ptr<rio_dir> MountRootFolder() const override;
  std::unique_ptr<kiv::partition_identifier> GetIdentifier() const override;
  std::unique_ptr<kiv::partition_identifier> GetRestoredIdentifier() const override;
  kiv::GUID GetGuid() const override;
  kiv::GUID GetType() const override;
  std::string GetSerialNumber() const override;
  kiv::wstring GetLabel() const override;
  kiv::wstring GetDeviceName() const override;
  kiv::wstring GetHumanReadableDeviceName() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  kiv::wstring GetStrid() const override;
  bool IsPrimary() const override;
  bool IsActive() const override;
  unsigned int GetIndex() const override;
  kiv::volume_location_list GetLocations() const override;
  unsigned int GetSectorSize() const override;
  // The engine's part: the row keeps the label, and a volume on the image
  // gets it where blkid and e2label read it (an ext2/3/4 superblock
  // without metadata checksums, or a swap header). Longer than 16 bytes, or
  // another volume on an image: refused, nothing written.
  Common::Error SetLabel(const kiv::wstring& label) override;

 private:
  unsigned int m_c, m_d, m_p;
};

// Walks rows 0..count-1; at `nullAt` it yields null.
template <class Interface, class Object>
class Rows : public Interface, private Counted {
 public:
  using Make = std::unique_ptr<Object> (*)(const StatePtr&, const std::vector<unsigned int>&, unsigned int);
  Rows(StatePtr state, std::vector<unsigned int> where, unsigned int count, int nullAt, Make make)
      : Counted(std::move(state)), m_where(std::move(where)), m_count(count), m_nullAt(nullAt), m_make(make) {}
  bool IsValid() const override { return m_at < m_count; }
  void Next() override {
    if (m_at < m_count) ++m_at;
  }
  std::unique_ptr<Object> GetObject() const override {
    if (m_at >= m_count || static_cast<int>(m_at) == m_nullAt) return nullptr;
    return m_make(State(), m_where, m_at);
  }

 private:
  std::vector<unsigned int> m_where;
  unsigned int m_count;
  int m_nullAt;
  Make m_make;
  unsigned int m_at = 0;
};

class Disk : public kiv::disk_info_base, private Counted {
 public:
  Disk(StatePtr state, unsigned int c, unsigned int d);

  const BootModelDisk& Row() const { return State()->Disk(m_c, m_d); }

  unsigned long long GetSize() const override { return Row().sectors; }
  unsigned int GetBiosNumber() const override;
  kiv::GUID GetGuid() const override;
  unsigned int GetNtSerial() const override;
  std::unique_ptr<kiv::computer_info> GetOwner() const override;
  std::unique_ptr<kiv::partition_iterator> GetIterator() const override;
  std::unique_ptr<kiv::disk_info> Clone() const override;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  unsigned int GetSectorSize() const override;
  void GetMaxLocus(Fdisk::Locus& locus) const override;
  Common::Error ActivateSector(const kiv::disk_info*, unsigned long long, void*) const override;
  std::unique_ptr<kiv::volume_location> GetLocationBySector(unsigned long long sector) const override;
  std::unique_ptr<kiv::disk_identifier> GetIdentifier() const override;
  std::unique_ptr<kiv::disk_identifier> GetRestoredIdentifier() const override;
  std::unique_ptr<kiv::pit_identifier> GetPitIdentifier() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  Fdisk::PS::Type GetPSType() const override;
  unsigned char GetPartitionSchemeType() const override;
  kiv::wstring GetStrid() const override;
  unsigned int GetInterface() const override;
  unsigned int GetHost() const override;
  unsigned int GetBus() const override;
  unsigned int GetTarget() const override;

 private:
  unsigned int m_c, m_d;
};

class Computer : public kiv::computer_info_base, private Counted {
 public:
  Computer(StatePtr state, unsigned int c);

  const BootModelComputer& Row() const { return State()->computers.at(m_c); }

  std::unique_ptr<kiv::disk_iterator> GetIterator() const override;
  std::unique_ptr<kiv::computer_info> Clone() const override;
  bool IsLocal() const override;
  bool IsArchive() const override;
  bool IsEmulated() const override;
  bool IsOffline() const override;
  kiv::BootType GetBootType() const override;
  std::unique_ptr<kiv::partition_info> GetPartitionByDir(const i_dir*) const override;
  // A strid names a disk or a partition of the tables; anything else is
  // refused with "Invalid parameter."
  Common::Error ResolveStrid(const kiv::wstring& strid, std::unique_ptr<kiv::partition_info>& partition,
                             std::unique_ptr<kiv::disk_info>& disk) const override;
  std::unique_ptr<kiv::volume_location> GetActivatableVolumeLocation(i_dir*) const override;
  std::unique_ptr<kiv::computer_identifier> GetIdentifier() const override;

 private:
  unsigned int m_c;
};

class Workspace : public kiv::computers_workspace_base, private Counted {
 public:
  explicit Workspace(StatePtr state);
  std::unique_ptr<kiv::computers_workspace> Clone() const override;
  std::unique_ptr<kiv::computer_iterator> GetIterator() const override;
  bool IsExistPendingOperations() const override;
  void RetainPartition(kiv::partition_info*, int) override;
  void RefreshNotifyPrevent(bool) override;
};

}  // namespace boot_model_detail

// The model over a set of tables. Rows may be changed between calls; the
// objects read them afresh on every operation.
class BootModel {
 public:
  BootModel();
  explicit BootModel(std::vector<BootModelComputer> computers);

  BootModelState& State() { return *m_state; }
  std::vector<BootModelComputer>& Computers() { return m_state->computers; }

  std::unique_ptr<kiv::computers_workspace> Workspace() const;
  std::unique_ptr<kiv::computer_info> Computer(unsigned int c) const;
  std::unique_ptr<kiv::disk_info> Disk(unsigned int c, unsigned int d) const;
  std::unique_ptr<kiv::partition_info> Partition(unsigned int c, unsigned int d, unsigned int p) const;
  // Model objects alive (made and not yet deleted).
  int Live() const { return m_state->live; }

 private:
  std::shared_ptr<BootModelState> m_state;
};

// A disk row read from an image file through the engine's table codecs: the
// MBR signature and primary partitions, or, behind a protective MBR, the
// GPT disk GUID and its partitions with their GUIDs and types (an EFI
// system partition gets the MBR type 0xEF). Numbers and indexes follow the
// table slots. Identifiers are left for the test to give. A table the
// codecs refuse leaves the row without partitions.
BootModelDisk DiskRowFromImage(const std::string& path, unsigned int sectorSize = 512);

// Fills the FAT geometry and type of a partition row from its boot sector
// (through the FAT processor's decoder); false when the sector is no FAT
// boot sector or cannot be read.
bool ReadFatGeometry(const std::string& image, BootModelPartition& row, unsigned int sectorSize = 512);

// Fills a partition row's file-system type, raw serial bytes and label from
// the stored fields of its file system in the image, as the engine hands
// them to the model: ext2/3/4 (s_uuid, s_volume_name; ext4 when the volume
// has extents), FAT16/FAT32 (the volume id and label of the extended boot
// record), NTFS (the 8-byte serial; no label, which lives in $Volume) and
// Linux swap (its UUID and label). False when none of them is found.
bool ReadFileSystemIdentity(const std::string& image, BootModelPartition& row, unsigned int sectorSize = 512);

}  // namespace Testing
