// Disks, partitions and their iterators of the model over the engine.

#include <cstring>
#include <vector>

#include "common/text_table.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/fs_types.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/vol_location.h"
#include "fdisk/vol_lock.h"
#include "file/file.h"
#include "file/filesys/mount_function.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/da1_engine.h"
#include "products/kiv/kiv_da/kiv_errors.h"

namespace kiv {

using namespace da1_engine;

namespace {

constexpr unsigned long long kNoPit = 0xFFFFFFFF;

GUID GuidAt(unsigned long long pointer) {
  return pointer ? GUID::FromBytes(reinterpret_cast<const void*>(pointer)) : GUID();
}

// A text the engine allocated for the caller (array delete).
wstring TakeText(unsigned long long pointer) {
  std::unique_ptr<unsigned short[]> text(reinterpret_cast<unsigned short*>(pointer));
  return text ? wstring(text.get()) : wstring();
}

wstring BorrowedText(unsigned long long pointer) {
  const auto* text = reinterpret_cast<const unsigned short*>(pointer);
  return text ? wstring(text) : wstring();
}

// The volume-location records of the current partition.
struct Records {
  unsigned int count = 0;
  const vol_location* first = nullptr;
};
Records CurrentRecords() {
  Records r;
  r.count = static_cast<unsigned int>(Get(prop_vol_location_cnt));
  r.first = reinterpret_cast<const vol_location*>(Get(prop_vol_locations));
  if (!r.first) r.count = 0;
  return r;
}

bool Contains(const vol_location& record, unsigned long long sector) {
  return record.first <= sector && sector - record.first < record.count;
}

// The sectors of another device from an offset on; requests past the
// window's end are refused.
class WindowDisk : public Fdisk::SimpleDisk {
 public:
  WindowDisk(Fdisk::SimpleDisk& inner, unsigned long long offset, unsigned long long count, unsigned int sectorSize,
             const Fdisk::Locus& locus)
      : m_inner(inner), m_offset(offset), m_count(count) {
    m_sectorSize = sectorSize;
    m_maxAbsSector = count - 1;
    m_maxLocus = locus;
  }
  // Over a device the window owns.
  WindowDisk(std::unique_ptr<Fdisk::SimpleDisk> owned, unsigned long long count)
      : WindowDisk(*owned, 0, count, owned->GetSectorSize(), owned->GetMaxLocus()) {
    m_owned = std::move(owned);
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (count > m_count || sector > m_count - count)
      return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kInvalidParameter, TEXT_FDISK_ERROR_COMMON_INVALID_PARAMETER);
    return m_inner.IoOp(op, sector + m_offset, buffer, count);
  }

 private:
  std::unique_ptr<Fdisk::SimpleDisk> m_owned;
  Fdisk::SimpleDisk& m_inner;
  unsigned long long m_offset;
  unsigned long long m_count;
};

// ---- iterators ----

class da1_disk_iterator : public disk_iterator {
 public:
  da1_disk_iterator(da1_object_creator_impl& creator, unsigned long long computer)
      : m_creator(creator), m_computer(computer) {
    Advance();
  }
  bool IsValid() const override { return m_disk != 0; }
  void Next() override {
    if (m_disk) Advance();
  }
  std::unique_ptr<disk_info> GetObject() const override { return m_disk ? m_creator.CreateDisk(m_disk) : nullptr; }

 private:
  void Advance() {
    Set(prop_computer, m_computer);
    const bool archive = Get(prop_computer_archive) != 0;
    for (;;) {
      if (archive && m_disk == 0) {
        Set(prop_archive_pit_cur, m_pit);
        Set(prop_archive_pit_next, 0);
        m_pit = Get(prop_archive_pit_cur) & 0xFFFFFFFF;
        if (m_pit == kNoPit) return;
      }
      if (archive) Set(prop_archive_pit_cur, m_pit);
      Set(prop_cur_disk, m_disk);
      Set(prop_disk_next, 0);
      m_disk = Get(prop_cur_disk);
      if (m_disk != 0 || !archive) return;
    }
  }

  da1_object_creator_impl& m_creator;
  unsigned long long m_computer;
  unsigned long long m_pit = kNoPit;
  unsigned long long m_disk = 0;
};

// The partitions of one disk's list, tables and free space passed over.
class da1_partition_iterator : public partition_iterator {
 public:
  da1_partition_iterator(da1_object_creator_impl& creator, unsigned long long disk)
      : m_creator(creator), m_disk(disk) {
    Advance();
  }
  bool IsValid() const override { return m_current != 0; }
  void Next() override {
    if (m_current) Advance();
  }
  std::unique_ptr<partition_info> GetObject() const override {
    if (!m_current) return nullptr;
    Set(prop_holder, m_current);
    const unsigned long long id = Get(prop_id);
    return id ? m_creator.CreatePartition(id) : nullptr;
  }

 protected:
  // Whether the partition now current is one this iterator lists.
  virtual bool Accept() const { return true; }

  void Advance() {
    if (!m_current) Set(prop_cur_disk, m_disk);
    Set(prop_holder, m_current);
    for (;;) {
      Set(prop_next_disk, 0);
      m_current = Get(prop_holder);
      if (!m_current) return;
      if (Get(prop_id) != 0 && Accept()) return;
    }
  }

  da1_object_creator_impl& m_creator;
  unsigned long long m_disk;
  unsigned long long m_current = 0;
};

// The volumes of the easy-volume disk; with a filter, those whose first
// extent lies on that disk.
class da1_dynamic_partition_iterator : public da1_partition_iterator {
 public:
  da1_dynamic_partition_iterator(da1_object_creator_impl& creator, unsigned long long easyDisk,
                                 unsigned long long filter)
      : da1_partition_iterator(creator, easyDisk), m_filter(filter) {
    m_current = 0;
    Advance();
  }

 protected:
  bool Accept() const override {
    const Records r = CurrentRecords();
    if (m_filter) return r.count != 0 && r.first[0].diskId == m_filter;
    if (r.count == 0) return true;
    if (r.first[0].first == 0 && r.first[0].count == 0) return true;
    return r.first[0].diskId == 0;
  }

 private:
  unsigned long long m_filter;
};

class da1_composite_partition_iterator : public partition_iterator {
 public:
  explicit da1_composite_partition_iterator(std::vector<std::shared_ptr<partition_iterator>> parts)
      : m_parts(std::move(parts)) {
    (void)IsValid();
  }
  // Moves past the exhausted iterators.
  bool IsValid() const override {
    while (m_position < m_parts.size() && !(m_parts[m_position] && m_parts[m_position]->IsValid())) ++m_position;
    return m_position < m_parts.size();
  }
  void Next() override {
    if (!IsValid()) return;
    m_parts[m_position]->Next();
    (void)IsValid();
  }
  std::unique_ptr<partition_info> GetObject() const override {
    return IsValid() ? m_parts[m_position]->GetObject() : nullptr;
  }

 private:
  std::vector<std::shared_ptr<partition_iterator>> m_parts;
  mutable std::size_t m_position = 0;
};

}  // namespace

// ---- the creator's disk and partition slots ----

std::unique_ptr<disk_iterator> da1_object_creator_impl::CreateDiskIterator(unsigned long long computer) {
  return std::make_unique<da1_disk_iterator>(*this, computer);
}

std::unique_ptr<partition_info> da1_object_creator_impl::CreatePartition(unsigned long long partition) {
  Set(prop_id, partition);
  if (Get(prop_easy_vol_disk) != 0) return std::make_unique<da1_dynamic_partition_info>(*this, partition);
  return std::make_unique<da1_partition_info>(*this, partition);
}

std::unique_ptr<partition_iterator> da1_object_creator_impl::CreatePartitionIterator(unsigned long long disk) {
  Set(prop_cur_disk, disk);
  (void)Get(prop_disk_object);
  if (Get(prop_easy_vol_disk) != 0) return std::make_unique<da1_dynamic_partition_iterator>(*this, disk, 0);
  unsigned long long easy = 0;
  if (Get(prop_computer_archive) != 0) {
    const unsigned long long saved = Get(prop_archive_pit_cur);
    Set(prop_archive_pit_cur, Get(prop_disk_archive_pit));
    Set(prop_easy_vol_disk, 0);
    easy = Get(prop_cur_disk);
    Set(prop_archive_pit_cur, saved);
  } else {
    Set(prop_easy_vol_disk, 0);
    easy = Get(prop_cur_disk);
  }
  // Selecting the easy-volume disk of a computer without one leaves the
  // disk current.
  if (easy == 0 || easy == disk) return std::make_unique<da1_partition_iterator>(*this, disk);
  std::vector<std::shared_ptr<partition_iterator>> parts;
  parts.push_back(std::make_shared<da1_partition_iterator>(*this, disk));
  parts.push_back(std::make_shared<da1_dynamic_partition_iterator>(*this, easy, disk));
  return std::make_unique<da1_composite_partition_iterator>(std::move(parts));
}

// ---- disks ----

void da1_disk_info::Select() const { Set(prop_cur_disk, m_handle); }

stddisk* da1_disk_info::DiskObject() const { return reinterpret_cast<stddisk*>(Get(prop_disk_object)); }

unsigned long long da1_disk_info::GetSize() const {
  Select();
  return Get(prop_disk_size1) + 1;
}
unsigned int da1_disk_info::GetBiosNumber() const {
  Select();
  return Get(prop_disk_has_bios_num) ? static_cast<unsigned int>(Get(prop_disk_bios_num)) : 0;
}
GUID da1_disk_info::GetGuid() const {
  Select();
  return GuidAt(Get(prop_disk_gpt_guid));
}
unsigned int da1_disk_info::GetNtSerial() const {
  Select();
  (void)Get(prop_disk_object);
  return static_cast<unsigned int>(Get(prop_disk_nt_serial));
}
std::unique_ptr<computer_info> da1_disk_info::GetOwner() const {
  Select();
  return m_creator.CreateComputer(Get(prop_computer));
}
std::unique_ptr<partition_iterator> da1_disk_info::GetIterator() const {
  return m_creator.CreatePartitionIterator(m_handle);
}
std::unique_ptr<disk_info> da1_disk_info::Clone() const { return m_creator.CreateDisk(m_handle); }

Common::Error da1_disk_info::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                  unsigned long long count) {
  Select();
  stddisk* disk = DiskObject();
  if (!disk) return GetDiskNotContainDiskObjectError(COMMON_LOCATION, static_cast<unsigned int>(Get(prop_disk_num)));
  if (op != Fdisk::DiskOpWrite) return disk->IoOp(op, sector, buffer, count);
  Common::Error result;
  if (SmartDiskLock(disk, 1))
    result = disk->IoOp(op, sector, buffer, count);
  else
    result = GetSmartLockError(COMMON_LOCATION, disk->GetNumber());
  SmartDisksUnlock(disk);
  return result;
}

unsigned int da1_disk_info::GetSectorSize() const {
  Select();
  return static_cast<unsigned int>(Get(prop_sector_size));
}
void da1_disk_info::GetMaxLocus(Fdisk::Locus& locus) const {
  Select();
  locus.sector = static_cast<unsigned char>(Get(prop_max_sect));
  locus.head = static_cast<unsigned char>(Get(prop_max_head));
  locus.cylinder = Get(prop_max_cyl);
}

Common::Error da1_disk_info::ActivateSector(const disk_info* bootDisk, unsigned long long sector,
                                            void* sectorImage) const {
  adv_boot_ext record;
  record.Clear();
  record.sector = static_cast<unsigned int>(sector);
  record.drive = static_cast<unsigned char>(bootDisk ? bootDisk->GetBiosNumber() : 0);
  record.byte1 = 0;
  record.byte2 = 0;
  if (record.drive == 0) return GetDiskHaveNotBiosNumberError(COMMON_LOCATION);
  Select();
  stddisk* disk = DiskObject();
  if (!disk) return GetDiskNotContainDiskObjectError(COMMON_LOCATION, static_cast<unsigned int>(Get(prop_disk_num)));
  record.kind = 1;
  record.disk = disk;
  if (sectorImage) {
    AdvBootSet(record, false, sectorImage);
    return Common::Error();
  }
  Common::Error result;
  if (SmartDiskLock(disk, 1))
    AdvBootSet(record, false, nullptr);
  else
    result = GetSmartLockError(COMMON_LOCATION, disk->GetNumber());
  SmartDisksUnlock(disk);
  return result;
}

std::unique_ptr<partition_info> da1_disk_info::GetPartitionBySector(unsigned long long sector) const {
  Select();
  if (Get(prop_disk_unsup) == 0) {
    Set(prop_find_interior, sector);
    const unsigned long long id = Get(prop_id);
    return id ? m_creator.CreatePartition(id) : nullptr;
  }
  Set(prop_easy_vol_disk, 0);
  Set(prop_holder, 0);
  for (;;) {
    Set(prop_next_disk, 0);
    const unsigned long long h = Get(prop_holder);
    if (!h) return nullptr;
    const unsigned long long id = Get(prop_id);
    if (!id) continue;
    const Records r = CurrentRecords();
    for (unsigned int i = 0; i < r.count; ++i)
      if (r.first[i].diskId == m_handle && Contains(r.first[i], sector)) return m_creator.CreatePartition(id);
  }
}

std::unique_ptr<volume_location> da1_disk_info::GetLocationBySector(unsigned long long sector) const {
  Select();
  if (Get(prop_disk_unsup) != 0) Set(prop_easy_vol_disk, 0);
  Set(prop_holder, 0);
  for (;;) {
    Set(prop_next_disk, 0);
    if (!Get(prop_holder)) return nullptr;
    const Records r = CurrentRecords();
    for (unsigned int i = 0; i < r.count; ++i)
      if (r.first[i].diskId == m_handle && Contains(r.first[i], sector))
        return m_creator.CreateVolumeLocation(r.first[i].diskId, r.first[i].first, r.first[i].count);
  }
}

std::unique_ptr<disk_identifier> da1_disk_info::GetIdentifier() const { return m_creator.CreateDiskIdentifier(m_handle); }
std::unique_ptr<disk_identifier> da1_disk_info::GetRestoredIdentifier() const {
  Select();
  const unsigned long long restored = Get(prop_disk_restored);
  return restored ? m_creator.CreateDiskIdentifier(restored) : nullptr;
}
std::unique_ptr<pit_identifier> da1_disk_info::GetPitIdentifier() const {
  Select();
  if (Get(prop_computer_archive) == 0) return nullptr;
  const unsigned long long pit = Get(prop_disk_archive_pit) & 0xFFFFFFFF;
  if (pit == kNoPit) return nullptr;
  return m_creator.CreatePitIdentifier(Get(prop_computer), pit);
}

std::unique_ptr<Fdisk::SimpleDisk> da1_disk_info::GetSimpleDisk() const {
  Select();
  stddisk* disk = DiskObject();
  if (!disk) return nullptr;
  return std::make_unique<WindowDisk>(*disk, 0, disk->GetMaxAbsSector() + 1, disk->GetSectorSize(),
                                      disk->GetMaxLocus());
}

unsigned char da1_disk_info::GetPartitionSchemeType() const {
  Select();
  return static_cast<unsigned char>(Get(prop_disk_unsup));
}
Fdisk::PS::Type da1_disk_info::GetPSType() const {
  Select();
  return static_cast<Fdisk::PS::Type>(Get(prop_disk_ps_type));
}
wstring da1_disk_info::GetStrid() const {
  Select();
  return TakeText(Get(prop_strid_disk));
}
unsigned int da1_disk_info::GetInterface() const {
  Select();
  return static_cast<unsigned int>(Get(prop_disk_iface_type));
}
unsigned int da1_disk_info::GetHost() const {
  Select();
  return static_cast<unsigned int>(Get(prop_disk_iface_host));
}
unsigned int da1_disk_info::GetBus() const {
  Select();
  return static_cast<unsigned int>(Get(prop_disk_iface_bus));
}
unsigned int da1_disk_info::GetTarget() const {
  Select();
  return static_cast<unsigned int>(Get(prop_disk_iface_target));
}

// ---- partitions ----

void da1_partition_info::Select() const { Set(prop_id, m_handle); }

unsigned long long da1_partition_info::GetBegin() const {
  Select();
  return Get(prop_begin);
}
unsigned long long da1_partition_info::GetSize() const {
  Select();
  return Get(prop_size);
}
unsigned int da1_partition_info::GetNumber(number_order order) const {
  Select();
  Set(prop_sort_numbers, static_cast<unsigned long long>(order));
  return static_cast<unsigned int>(Get(prop_number));
}
char da1_partition_info::GetLetter(letter_order order) const {
  Select();
  Set(prop_sort_letters, static_cast<unsigned long long>(order));
  return static_cast<char>(Get(prop_letter) & 0xFF);
}
char da1_partition_info::GetAssignedLetter() const {
  Select();
  const auto* h = reinterpret_cast<const holder*>(Get(prop_holder));
  return h ? h->GetVolLetter() : 0;
}
std::unique_ptr<disk_info> da1_partition_info::GetOwner() const {
  Select();
  return m_creator.CreateDisk(Get(prop_cur_disk));
}
std::unique_ptr<partition_info> da1_partition_info::Clone() const { return m_creator.CreatePartition(m_handle); }

Common::Error da1_partition_info::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                       unsigned long long count) {
  if (std::unique_ptr<Fdisk::SimpleDisk> window = GetSimpleDisk()) return window->IoOp(op, sector, buffer, count);
  return GetPartitionIoOpError(COMMON_LOCATION, op, static_cast<unsigned int>(Get(prop_disk_num)),
                               Get(prop_computer_local) != 0, static_cast<unsigned int>(Get(prop_number)), sector);
}

unsigned int da1_partition_info::GetClusterSize() const {
  Select();
  return static_cast<unsigned int>(Get(prop_block));
}
unsigned int da1_partition_info::GetFatSize() const {
  Select();
  return static_cast<unsigned int>(Get(prop_fat));
}
unsigned int da1_partition_info::GetFatCnt() const {
  Select();
  return static_cast<unsigned int>(Get(prop_fats));
}
unsigned int da1_partition_info::GetRootSize() const {
  Select();
  return static_cast<unsigned int>(Get(prop_root_entries));
}
unsigned int da1_partition_info::GetBootSize() const {
  Select();
  unsigned long long boot = Get(prop_boot);
  if ((boot & 0xFFFFFFFF) == 0) {
    if (Get(prop_check) == 0) Set(prop_check, 0);
    boot = Get(prop_boot);
  }
  return static_cast<unsigned int>(boot);
}
fs_type da1_partition_info::GetFsType() const {
  Select();
  return static_cast<fs_type>(Get(prop_fs));
}
unsigned char da1_partition_info::GetPartitionType() const {
  Select();
  return static_cast<unsigned char>(Get(prop_type));
}

std::unique_ptr<rio_dir> da1_partition_info::MountRootFolder() const {
  return std::unique_ptr<rio_dir>(MountFileSystemFunction::Default().Mount(
      static_cast<unsigned int>(m_handle), MountFileSystemFunction::MountMode::Default));
}

std::unique_ptr<partition_identifier> da1_partition_info::GetIdentifier() const {
  return m_creator.CreatePartitionIdentifier(m_handle);
}
std::unique_ptr<partition_identifier> da1_partition_info::GetRestoredIdentifier() const {
  Select();
  const unsigned long long restored = Get(prop_restored);
  return restored ? m_creator.CreatePartitionIdentifier(restored) : nullptr;
}
GUID da1_partition_info::GetGuid() const {
  Select();
  return GuidAt(Get(prop_part_vol_guid));
}
GUID da1_partition_info::GetType() const {
  Select();
  return GuidAt(Get(prop_gpt_type));
}

std::string da1_partition_info::GetSerialNumber() const {
  const unsigned int width = GetFsSernumSize(GetFsType());
  const auto* bytes = reinterpret_cast<const char*>(Get(prop_sernum));
  return width && bytes ? std::string(bytes, width) : std::string();
}

wstring da1_partition_info::GetLabel() const {
  const fs_type fs = GetFsType();
  const auto* field = reinterpret_cast<const unsigned short*>(Get(prop_label));
  if (!field || field[0] == 0) return wstring();
  wstring label(field, GetFsLabelSize(fs));
  // The engine hands over the whole field; the label is what precedes its
  // padding.
  const std::size_t nul = label.find(static_cast<unsigned short>(0));
  if (nul != wstring::npos) label.resize(nul);
  if (fs == FsType::kFat16 || fs == FsType::kFat32)
    while (!label.empty() && label.back() == u' ') label.pop_back();
  return label;
}

wstring da1_partition_info::GetDeviceName() const {
  Select();
  return BorrowedText(Get(prop_vol_devname));
}
wstring da1_partition_info::GetHumanReadableDeviceName() const {
  Select();
  return BorrowedText(Get(prop_vol_sysname));
}

std::unique_ptr<Fdisk::SimpleDisk> da1_partition_info::GetSimpleDisk() const {
  Select();
  const auto* h = reinterpret_cast<const holder*>(Get(prop_holder));
  if (!h) return nullptr;
  if (h->GetSize() == 0) return nullptr;
  // The archive's own device is bounded by the same window, so that every
  // partition refuses a request past its end alike.
  if (std::unique_ptr<Fdisk::SimpleDisk> archived = h->GetArchiveRawFS())
    return std::make_unique<WindowDisk>(std::move(archived), h->GetSize());
  Fdisk::SimpleDisk* io = h->GetIoDisk();
  if (!io) return nullptr;
  return std::make_unique<WindowDisk>(*io, h->GetStart(), h->GetSize(), io->GetSectorSize(), io->GetMaxLocus());
}

wstring da1_partition_info::GetStrid() const {
  Select();
  return TakeText(Get(prop_strid_partition));
}
bool da1_partition_info::IsPrimary() const {
  Select();
  return Get(prop_primary) != 0;
}
bool da1_partition_info::IsActive() const {
  Select();
  return Get(prop_active) != 0;
}
unsigned int da1_partition_info::GetIndex() const {
  Select();
  return static_cast<unsigned int>(Get(prop_index));
}

volume_location_list da1_partition_info::GetLocations() const {
  Select();
  volume_location_list list;
  if (Get(prop_easy_vol_disk) != 0) {
    const Records r = CurrentRecords();
    for (unsigned int i = 0; i < r.count; ++i)
      list.push_back(m_creator.CreateVolumeLocation(r.first[i].diskId, r.first[i].first, r.first[i].count));
    return list;
  }
  const unsigned long long disk = Get(prop_cur_disk);
  const unsigned long long begin = Get(prop_begin);
  const unsigned long long size = Get(prop_size);
  list.push_back(m_creator.CreateVolumeLocation(disk, begin, size));
  return list;
}

Common::Error da1_partition_info::SetLabel(const wstring& label) { return DoSetLabel(label); }

Common::Error da1_partition_info::DoSetLabel(const wstring& label) {
  Select();
  wstring text = label;
  Set(prop_label_now, reinterpret_cast<unsigned long long>(text.data()));
  const auto code = static_cast<unsigned int>(Get(prop_error));
  const Common::Error resizer = DaGetError(prop_resizer_error);
  if (code == 0 && resizer.IsSuccess()) return Common::Error();
  // The file system's own failure is the better cause; the engine's code
  // stands in when the engine refused before reaching the file system.
  const Common::Error cause =
      resizer.Failed() ? resizer
                       : Common::Error(COMMON_LOCATION, code,
                                       ("The disk-administration engine refused the label (error " +
                                        std::to_string(code) + ")")
                                           .c_str());
  Common::Error error(COMMON_LOCATION, kKivSetLabel, "The label could not be written");
  error.AddSuberror(cause);
  return error;
}

unsigned int da1_partition_info::GetSectorSize() const {
  Select();
  return static_cast<unsigned int>(Get(prop_vol_sector_size));
}

unsigned long long da1_dynamic_partition_info::GetBegin() const {
  Select();
  const Records r = CurrentRecords();
  return r.count ? r.first[0].first : Get(prop_begin);
}
std::unique_ptr<disk_info> da1_dynamic_partition_info::GetOwner() const {
  Select();
  if (Get(prop_easy_vol_disk) != 0) {
    const Records r = CurrentRecords();
    if (r.count == 0) return nullptr;
    Set(prop_cur_disk, r.first[0].diskId);
  }
  return m_creator.CreateDisk(Get(prop_cur_disk));
}
GUID da1_dynamic_partition_info::GetGuid() const {
  Select();
  return GuidAt(Get(prop_ldm_vol_guid));
}

}  // namespace kiv
