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
// Header-only: it uses the libraries it stands in front of.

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
  explicit TaggedDiskId(unsigned int i) : id(i) {}
  std::unique_ptr<kiv::disk_identifier> Clone() const override { return std::make_unique<TaggedDiskId>(id); }
  bool IsEqu(const kiv::disk_identifier* other) const override {
    const auto* tagged = dynamic_cast<const TaggedDiskId*>(other);
    return tagged && tagged->id == id;
  }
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
  BootModelDisk& Disk(unsigned int c, unsigned int d) { return computers.at(c).disks.at(d); }
  BootModelPartition& Partition(unsigned int c, unsigned int d, unsigned int p) {
    return Disk(c, d).partitions.at(p);
  }
  FileDisk* Image(unsigned int c, unsigned int d) {
    unsigned int flat = 0;
    for (unsigned int i = 0; i < c; ++i) flat += static_cast<unsigned int>(computers.at(i).disks.size());
    flat += d;
    if (images.size() <= flat) images.resize(flat + 1);
    if (!images[flat]) {
      const BootModelDisk& row = Disk(c, d);
      if (row.image.empty()) return nullptr;
      images[flat] = FileDisk::Open(row.image, row.sectorSize);
    }
    return images[flat].get();
  }
};

namespace boot_model_detail {

using StatePtr = std::shared_ptr<BootModelState>;

// Counts itself in the state for its lifetime.
class Counted {
 public:
  explicit Counted(StatePtr state) : m_state(std::move(state)) {
    ++m_state->live;
    ++m_state->made;
  }
  Counted(const Counted& other) : Counted(other.m_state) {}
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --m_state->live; }
  const StatePtr& State() const { return m_state; }

 private:
  StatePtr m_state;
};

inline Common::Error OutOfRange() {
  return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kInvalidParameter, TEXT_FDISK_ERROR_COMMON_INVALID_PARAMETER);
}

// A window of `size` sectors from `first` of an image (the whole image for
// a disk); the image stays with the state.
class WindowDisk : public Fdisk::SimpleDisk {
 public:
  WindowDisk(StatePtr state, FileDisk* image, unsigned long long first, unsigned long long size)
      : m_state(std::move(state)), m_image(image), m_first(first), m_size(size) {
    m_sectorSize = image->GetSectorSize();
    FdiskSetShape(m_maxLocus, m_maxAbsSector, size, FdiskGeometry{});
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (start > m_size || count > m_size - start) return OutOfRange();
    return m_image->IoOp(op, m_first + start, buffer, count);
  }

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
  CountingRoot(rio_dir* wrapped, StatePtr shared) : StateHolder{std::move(shared)}, rio_dir_delegate(wrapped) {
    ++state->mounts;
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlDriverDismount) ++state->dismounts;
    rio_dir_delegate::IOCTL(request);
  }
};

class Computer;
class Disk;
class Partition;

class Location : public kiv::volume_location_base, private Counted {
 public:
  Location(StatePtr state, unsigned int c, BootModelExtent extent)
      : Counted(std::move(state)), m_c(c), m_extent(extent) {}
  std::unique_ptr<kiv::volume_location> Clone() const override { return std::make_unique<Location>(*this); }
  std::unique_ptr<kiv::disk_info> GetDisk() const override;
  unsigned long long GetBegin() const override { return m_extent.begin; }
  unsigned long long GetSize() const override { return m_extent.size; }

 private:
  unsigned int m_c;
  BootModelExtent m_extent;
};

class Partition : public kiv::partition_info_base, private Counted {
 public:
  Partition(StatePtr state, unsigned int c, unsigned int d, unsigned int p)
      : Counted(std::move(state)), m_c(c), m_d(d), m_p(p) {}

  const BootModelPartition& Row() const { return State()->Partition(m_c, m_d, m_p); }

  unsigned long long GetBegin() const override { return Row().begin; }
  unsigned long long GetSize() const override { return Row().size; }
  unsigned int GetNumber(number_order order) const override {
    return order < 4 ? Row().numbers[order] : 0;
  }
  char GetLetter(letter_order order) const override { return order < 9 ? Row().letters[order] : 0; }
  char GetAssignedLetter() const override { return Row().assignedLetter; }
  std::unique_ptr<kiv::disk_info> GetOwner() const override;
  std::unique_ptr<kiv::partition_info> Clone() const override { return std::make_unique<Partition>(*this); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    const BootModelPartition& row = Row();
    if (sector > row.size || count > row.size - sector) return OutOfRange();
    FileDisk* image = State()->Image(m_c, m_d);
    if (!image) return OutOfRange();
    return image->IoOp(op, row.begin + sector, buffer, count);
  }
  unsigned int GetClusterSize() const override { return Row().clusterSize; }
  unsigned int GetFatSize() const override { return Row().fatSize; }
  unsigned int GetFatCnt() const override { return Row().fatCount; }
  unsigned int GetRootSize() const override { return Row().rootEntries; }
  unsigned int GetBootSize() const override { return Row().bootSectors; }
  fs_type GetFsType() const override { return static_cast<fs_type>(Row().fs); }
  unsigned char GetPartitionType() const override { return Row().partitionType; }
  std::unique_ptr<rio_dir> MountRootFolder() const override {
    const BootModelPartition& row = Row();
    if (row.ownDriver) {
      FileDisk* image = State()->Image(m_c, m_d);
      if (!image) return nullptr;
      rio_dir* root = MountFileSystemFunction::Default().Mount(image, row.begin, row.size);
      if (!root) return nullptr;
      return std::make_unique<CountingRoot>(root, State());
    }
    if (!row.mountId) return nullptr;
    rio_dir* root = MountFileSystemFunction::Default().Mount(row.mountId, MountFileSystemFunction::MountMode::Default);
    if (!root) return nullptr;
    return std::make_unique<CountingRoot>(root, State());
  }
  std::unique_ptr<kiv::partition_identifier> GetIdentifier() const override {
    return Row().id ? std::make_unique<TaggedPartitionId>(Row().id) : nullptr;
  }
  std::unique_ptr<kiv::partition_identifier> GetRestoredIdentifier() const override {
    return Row().restoredId ? std::make_unique<TaggedPartitionId>(Row().restoredId) : nullptr;
  }
  kiv::GUID GetGuid() const override { return Row().guid; }
  kiv::GUID GetType() const override { return Row().type; }
  std::string GetSerialNumber() const override { return Row().serial; }
  kiv::wstring GetLabel() const override { return Row().label; }
  kiv::wstring GetDeviceName() const override { return Row().deviceName; }
  kiv::wstring GetHumanReadableDeviceName() const override {
    return Row().humanReadableName ? *Row().humanReadableName : Row().deviceName;
  }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override {
    FileDisk* image = State()->Image(m_c, m_d);
    if (!image) return nullptr;
    return std::make_unique<WindowDisk>(State(), image, Row().begin, Row().size);
  }
  kiv::wstring GetStrid() const override { return Row().strid; }
  bool IsPrimary() const override { return Row().primary; }
  bool IsActive() const override { return Row().active; }
  unsigned int GetIndex() const override { return Row().index; }
  kiv::volume_location_list GetLocations() const override {
    kiv::volume_location_list out;
    for (const BootModelExtent& extent : Row().extents) out.push_back(std::make_shared<Location>(State(), m_c, extent));
    return out;
  }
  unsigned int GetSectorSize() const override { return State()->Disk(m_c, m_d).sectorSize; }
  // The engine's part: the row keeps the label, and a volume on the image
  // gets it where blkid and e2label read it (an ext2/3/4 superblock
  // without metadata checksums, or a swap header). Longer than 16 bytes, or
  // another volume on an image: refused, nothing written.
  Common::Error SetLabel(const kiv::wstring& label) override {
    BootModelPartition& row = State()->Partition(m_c, m_d, m_p);
    if (FileDisk* image = State()->Image(m_c, m_d)) {
      const std::string bytes = Common::WStringToUtf8(label);
      if (bytes.size() > 16) return OutOfRange();
      std::vector<unsigned char> head(8192);
      if (row.size < head.size() / 512) return OutOfRange();
      Common::Error error = image->IoOp(Fdisk::DiskOpRead, row.begin, head.data(), head.size() / 512);
      if (error.Failed()) return error;
      std::size_t field = 0;
      if (Common::LoadLE16(head.data() + 1024 + 0x38) == 0xEF53 &&
          (Common::LoadLE32(head.data() + 1024 + 0x64) & 0x400) == 0)
        field = 1024 + 0x78;
      else if (std::memcmp(head.data() + 4096 - 10, "SWAPSPACE2", 10) == 0)
        field = 0x41C;
      if (field == 0) return OutOfRange();
      std::memset(head.data() + field, 0, 16);
      std::memcpy(head.data() + field, bytes.data(), bytes.size());
      error = image->IoOp(Fdisk::DiskOpWrite, row.begin, head.data(), head.size() / 512);
      if (error.Failed()) return error;
    }
    row.label = label;
    return Common::Error();
  }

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
  Disk(StatePtr state, unsigned int c, unsigned int d) : Counted(std::move(state)), m_c(c), m_d(d) {}

  const BootModelDisk& Row() const { return State()->Disk(m_c, m_d); }

  unsigned long long GetSize() const override { return Row().sectors; }
  unsigned int GetBiosNumber() const override { return Row().biosNumber; }
  kiv::GUID GetGuid() const override { return Row().guid; }
  unsigned int GetNtSerial() const override { return Row().ntSerial; }
  std::unique_ptr<kiv::computer_info> GetOwner() const override;
  std::unique_ptr<kiv::partition_iterator> GetIterator() const override {
    if (Row().noIterator) return nullptr;
    using It = Rows<kiv::partition_iterator, kiv::partition_info>;
    return std::make_unique<It>(
        State(), std::vector<unsigned int>{m_c, m_d}, static_cast<unsigned int>(Row().partitions.size()), Row().nullAt,
        [](const StatePtr& s, const std::vector<unsigned int>& w,
           unsigned int i) -> std::unique_ptr<kiv::partition_info> {
          return std::make_unique<Partition>(s, w[0], w[1], i);
        });
  }
  std::unique_ptr<kiv::disk_info> Clone() const override { return std::make_unique<Disk>(*this); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    FileDisk* image = State()->Image(m_c, m_d);
    if (!image) return OutOfRange();
    return image->IoOp(op, sector, buffer, count);
  }
  unsigned int GetSectorSize() const override { return Row().sectorSize; }
  void GetMaxLocus(Fdisk::Locus& locus) const override {
    unsigned long long max = 0;
    FdiskSetShape(locus, max, Row().sectors, FdiskGeometry{});
  }
  Common::Error ActivateSector(const kiv::disk_info*, unsigned long long, void*) const override {
    return Common::Error();
  }
  std::unique_ptr<kiv::volume_location> GetLocationBySector(unsigned long long sector) const override {
    const BootModelDisk& row = Row();
    for (const BootModelPartition& p : row.partitions)
      if (sector >= p.begin && sector - p.begin < p.size)
        return std::make_unique<Location>(State(), m_c, BootModelExtent{m_d, p.begin, p.size});
    return nullptr;
  }
  std::unique_ptr<kiv::disk_identifier> GetIdentifier() const override {
    return Row().id ? std::make_unique<TaggedDiskId>(Row().id) : nullptr;
  }
  std::unique_ptr<kiv::disk_identifier> GetRestoredIdentifier() const override {
    return Row().restoredId ? std::make_unique<TaggedDiskId>(Row().restoredId) : nullptr;
  }
  std::unique_ptr<kiv::pit_identifier> GetPitIdentifier() const override {
    if (Row().pit < 0) return nullptr;
    return std::make_unique<TaggedPitId>(State()->computers.at(m_c).id, Row().pit);
  }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override {
    FileDisk* image = State()->Image(m_c, m_d);
    if (!image) return nullptr;
    return std::make_unique<WindowDisk>(State(), image, 0, image->GetMaxAbsSector() + 1);
  }
  Fdisk::PS::Type GetPSType() const override { return static_cast<Fdisk::PS::Type>(Row().psType); }
  unsigned char GetPartitionSchemeType() const override { return Row().schemeType; }
  kiv::wstring GetStrid() const override { return Row().strid; }
  unsigned int GetInterface() const override { return Row().interfaceType; }
  unsigned int GetHost() const override { return Row().host; }
  unsigned int GetBus() const override { return Row().bus; }
  unsigned int GetTarget() const override { return Row().target; }

 private:
  unsigned int m_c, m_d;
};

class Computer : public kiv::computer_info_base, private Counted {
 public:
  Computer(StatePtr state, unsigned int c) : Counted(std::move(state)), m_c(c) {}

  const BootModelComputer& Row() const { return State()->computers.at(m_c); }

  std::unique_ptr<kiv::disk_iterator> GetIterator() const override {
    if (Row().noIterator) return nullptr;
    using It = Rows<kiv::disk_iterator, kiv::disk_info>;
    return std::make_unique<It>(
        State(), std::vector<unsigned int>{m_c}, static_cast<unsigned int>(Row().disks.size()), Row().nullAt,
        [](const StatePtr& s, const std::vector<unsigned int>& w, unsigned int i) -> std::unique_ptr<kiv::disk_info> {
          return std::make_unique<Disk>(s, w[0], i);
        });
  }
  std::unique_ptr<kiv::computer_info> Clone() const override { return std::make_unique<Computer>(*this); }
  bool IsLocal() const override { return Row().kind == BootModelComputer::Kind::kLocal; }
  bool IsArchive() const override { return Row().kind == BootModelComputer::Kind::kArchive; }
  bool IsEmulated() const override { return Row().kind == BootModelComputer::Kind::kEmulated; }
  bool IsOffline() const override { return Row().offline; }
  kiv::BootType GetBootType() const override { return Row().uefi ? kiv::BootTypeUefi : kiv::BootTypeBios; }
  std::unique_ptr<kiv::partition_info> GetPartitionByDir(const i_dir*) const override { return nullptr; }
  // A strid names a disk or a partition of the tables; anything else is
  // refused with "Invalid parameter."
  Common::Error ResolveStrid(const kiv::wstring& strid, std::unique_ptr<kiv::partition_info>& partition,
                             std::unique_ptr<kiv::disk_info>& disk) const override {
    const BootModelComputer& row = Row();
    for (unsigned int d = 0; d < row.disks.size(); ++d) {
      if (!row.disks[d].strid.empty() && row.disks[d].strid == strid) {
        partition.reset();
        disk = std::make_unique<Disk>(State(), m_c, d);
        return Common::Error();
      }
      for (unsigned int p = 0; p < row.disks[d].partitions.size(); ++p) {
        if (!row.disks[d].partitions[p].strid.empty() && row.disks[d].partitions[p].strid == strid) {
          partition = std::make_unique<Partition>(State(), m_c, d, p);
          disk = std::make_unique<Disk>(State(), m_c, d);
          return Common::Error();
        }
      }
    }
    return OutOfRange();
  }
  std::unique_ptr<kiv::volume_location> GetActivatableVolumeLocation(i_dir*) const override { return nullptr; }
  std::unique_ptr<kiv::computer_identifier> GetIdentifier() const override {
    return Row().id ? std::make_unique<TaggedComputerId>(Row().id) : nullptr;
  }

 private:
  unsigned int m_c;
};

class Workspace : public kiv::computers_workspace_base, private Counted {
 public:
  explicit Workspace(StatePtr state) : Counted(std::move(state)) {}
  std::unique_ptr<kiv::computers_workspace> Clone() const override { return std::make_unique<Workspace>(*this); }
  std::unique_ptr<kiv::computer_iterator> GetIterator() const override {
    if (State()->noIterator) return nullptr;
    using It = Rows<kiv::computer_iterator, kiv::computer_info>;
    return std::make_unique<It>(
        State(), std::vector<unsigned int>{}, static_cast<unsigned int>(State()->computers.size()), -1,
        [](const StatePtr& s, const std::vector<unsigned int>&, unsigned int i) -> std::unique_ptr<kiv::computer_info> {
          return std::make_unique<Computer>(s, i);
        });
  }
  bool IsExistPendingOperations() const override { return false; }
  void RetainPartition(kiv::partition_info*, int) override {}
  void RefreshNotifyPrevent(bool) override {}
};

inline std::unique_ptr<kiv::disk_info> Location::GetDisk() const {
  return std::make_unique<Disk>(State(), m_c, m_extent.disk);
}
inline std::unique_ptr<kiv::disk_info> Partition::GetOwner() const {
  return std::make_unique<Disk>(State(), m_c, m_d);
}
inline std::unique_ptr<kiv::computer_info> Disk::GetOwner() const {
  return std::make_unique<Computer>(State(), m_c);
}

}  // namespace boot_model_detail

// The model over a set of tables. Rows may be changed between calls; the
// objects read them afresh on every operation.
class BootModel {
 public:
  BootModel() : m_state(std::make_shared<BootModelState>()) {}
  explicit BootModel(std::vector<BootModelComputer> computers) : BootModel() {
    m_state->computers = std::move(computers);
  }

  BootModelState& State() { return *m_state; }
  std::vector<BootModelComputer>& Computers() { return m_state->computers; }

  std::unique_ptr<kiv::computers_workspace> Workspace() const {
    return std::make_unique<boot_model_detail::Workspace>(m_state);
  }
  std::unique_ptr<kiv::computer_info> Computer(unsigned int c) const {
    return std::make_unique<boot_model_detail::Computer>(m_state, c);
  }
  std::unique_ptr<kiv::disk_info> Disk(unsigned int c, unsigned int d) const {
    return std::make_unique<boot_model_detail::Disk>(m_state, c, d);
  }
  std::unique_ptr<kiv::partition_info> Partition(unsigned int c, unsigned int d, unsigned int p) const {
    return std::make_unique<boot_model_detail::Partition>(m_state, c, d, p);
  }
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
inline BootModelDisk DiskRowFromImage(const std::string& path, unsigned int sectorSize = 512) {
  BootModelDisk row;
  row.image = path;
  row.sectorSize = sectorSize;
  std::unique_ptr<FileDisk> image = FileDisk::Open(path, sectorSize);
  if (!image) return row;
  row.sectors = image->GetMaxAbsSector() + 1;
  std::vector<unsigned char> sector(sectorSize);
  if (!image->IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).IsSuccess()) return row;
  Fdisk::Mbr::PartitionTableData mbr;
  if (!mbr.DecodeFrom(sector) || !mbr.HasSignature()) return row;
  row.ntSerial = Common::LoadLE32(sector.data() + 440);
  bool protective = false;
  for (unsigned int slot = 0; slot < 4; ++slot) {
    const Fdisk::Mbr::PartitionTableEntry entry = mbr.GetEntry(slot);
    if (entry.IsFree()) continue;
    if (entry.GetStoredType() == 0xEE) protective = true;
    if (entry.GetStoredType() == 0x05 || entry.GetStoredType() == 0x0F || entry.GetStoredType() == 0xEE) continue;
    BootModelPartition p;
    p.begin = entry.GetStart();
    p.size = entry.GetCount();
    p.partitionType = static_cast<unsigned char>(entry.GetStoredType());
    p.active = entry.GetStatus() == 0x80;
    p.index = slot;
    p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = slot + 1;
    row.partitions.push_back(p);
  }
  if (!protective) return row;
  row.psType = Fdisk::PS::Gpt;
  row.partitions.clear();
  if (!image->IoOp(Fdisk::DiskOpRead, 1, sector.data(), 1).IsSuccess()) return row;
  Fdisk::Gpt::PartitionTableHeader header;
  if (!header.DecodeFrom(sector) || !header.HasSignature()) return row;
  row.guid = header.GetDiskGUID();
  const unsigned long long count = header.GetNumberOfPartitionEntries();
  const unsigned long long entrySize = header.GetSizeOfPartitionEntry();
  if (entrySize < Fdisk::Gpt::kEntrySize || count * entrySize > Fdisk::Gpt::kMaxArrayBytes) return row;
  const unsigned long long arraySectors = (count * entrySize + sectorSize - 1) / sectorSize;
  std::vector<unsigned char> array(arraySectors * sectorSize);
  if (!image->IoOp(Fdisk::DiskOpRead, header.GetPartitionEntryLBA(), array.data(), arraySectors).IsSuccess())
    return row;
  for (unsigned int i = 0; i < count; ++i) {
    Fdisk::Gpt::SmartPartitionEntry entry;
    if (!entry.DecodeFrom(std::span<const unsigned char>(array).subspan(i * entrySize)) || entry.IsFree()) continue;
    BootModelPartition p;
    p.begin = entry.GetStartingLBA();
    p.size = entry.GetEndingLBA() + 1 - entry.GetStartingLBA();
    p.guid = entry.GetUniquePartitionGUID();
    p.type = entry.GetPartitionTypeGUID();
    p.partitionType = p.type == Fdisk::Gpt::GuidEfiSystem() ? kiv::kEfiSystemPartitionType : 0;
    p.index = i;
    p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = i + 1;
    row.partitions.push_back(p);
  }
  return row;
}

// Fills the FAT geometry and type of a partition row from its boot sector
// (through the FAT processor's decoder); false when the sector is no FAT
// boot sector or cannot be read.
inline bool ReadFatGeometry(const std::string& image, BootModelPartition& row, unsigned int sectorSize = 512) {
  std::unique_ptr<FileDisk> disk = FileDisk::Open(image, sectorSize);
  if (!disk) return false;
  std::vector<unsigned char> sector(sectorSize);
  if (!disk->IoOp(Fdisk::DiskOpRead, row.begin, sector.data(), 1).IsSuccess()) return false;
  unsigned char boot[resizer::kBootSectorBytes];
  std::memcpy(boot, sector.data(), sizeof boot);
  const auto fields = resizer::BootSectorFields::DecodeFrom(boot);
  if (fields.bytesPerSector == 0 || fields.sectorsPerCluster == 0 || fields.fatCount <= 0) return false;
  const bool fat32 = fields.fatSectors16 == 0;
  row.fs = fat32 ? 13 : 12;
  row.clusterSize = fields.sectorsPerCluster;
  row.fatSize = fat32 ? fields.fatSectors32 : fields.fatSectors16;
  row.fatCount = static_cast<unsigned int>(fields.fatCount);
  row.rootEntries = fields.rootEntries;
  row.bootSectors = fields.reservedSectors;
  return true;
}

// Fills a partition row's file-system type, raw serial bytes and label from
// the stored fields of its file system in the image, as the engine hands
// them to the model: ext2/3/4 (s_uuid, s_volume_name; ext4 when the volume
// has extents), FAT16/FAT32 (the volume id and label of the extended boot
// record), NTFS (the 8-byte serial; no label, which lives in $Volume) and
// Linux swap (its UUID and label). False when none of them is found.
inline bool ReadFileSystemIdentity(const std::string& image, BootModelPartition& row, unsigned int sectorSize = 512) {
  std::unique_ptr<FileDisk> disk = FileDisk::Open(image, sectorSize);
  if (!disk) return false;
  const unsigned int sectors = 8192 / sectorSize;
  std::vector<unsigned char> head(sectors * sectorSize);
  if (!disk->IoOp(Fdisk::DiskOpRead, row.begin, head.data(), sectors).IsSuccess()) return false;
  auto text = [&](unsigned int at, unsigned int length) {
    kiv::wstring out;
    for (unsigned int i = 0; i < length && head[at + i]; ++i) out.push_back(head[at + i]);
    return out;
  };
  if (Common::LoadLE16(head.data() + 1024 + 0x38) == 0xEF53) {
    const unsigned int incompat = Common::LoadLE32(head.data() + 1024 + 0x60);
    const unsigned int compat = Common::LoadLE32(head.data() + 1024 + 0x5C);
    row.fs = (incompat & 0x40) ? 4 : (compat & 0x4) ? 5 : 6;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 1024 + 0x68), 16);
    row.label = text(1024 + 0x78, 16);
    return true;
  }
  for (unsigned int page = 4096; page <= 8192 - 10; page *= 2) {
    if (std::memcmp(head.data() + page - 10, "SWAPSPACE2", 10) != 0) continue;
    row.fs = 15;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x40C), 16);
    row.label = text(0x41C, 16);
    return true;
  }
  if (std::memcmp(head.data() + 3, "NTFS    ", 8) == 0) {
    row.fs = 10;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x48), 8);
    row.label.clear();
    return true;
  }
  auto trimmed = [&](unsigned int at) {
    kiv::wstring label = text(at, 11);
    while (!label.empty() && label.back() == u' ') label.pop_back();
    return label == Common::Utf8ToWString("NO NAME") ? kiv::wstring() : label;
  };
  if (std::memcmp(head.data() + 0x52, "FAT32", 5) == 0) {
    row.fs = 13;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x43), 4);
    row.label = trimmed(0x47);
    return true;
  }
  if (std::memcmp(head.data() + 0x36, "FAT1", 4) == 0) {
    row.fs = 12;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x27), 4);
    row.label = trimmed(0x2B);
    return true;
  }
  return false;
}

}  // namespace Testing
