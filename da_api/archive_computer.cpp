#include "da_api/archive_computer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "da_api/archive_disk.h"
#include "da_api/archive_image.h"
#include "da_api/da_errors.h"
#include "fdisk/commit.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_id.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/file_error.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_reader.h"

namespace {

// The computer is built: its disks and holders stand for the archive.
constexpr unsigned int kStartupArchiveBuilt = 0x20;

constexpr unsigned int kUnsupGpt = 238;
constexpr unsigned int kUnsupLdm = 66;
constexpr unsigned int kPSTypeLdm = 16;

Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, DaError::kNoObject, TEXT_FDISK_ERROR_ABSENCE_NO_OBJECT);
}

bool IsZero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

// One extent a stored partition table describes, in sectors.
struct StoredExtent {
  unsigned long long start;
  unsigned long long size;
};

// The partitions the disk image's own table describes: the MBR's primary
// entries (and its extended ones apart), or the GPT's entries. False when
// the image holds no table to compare with (sector 0 not stored, no MBR
// signature, a dynamic disk, a GPT that does not read): nothing is checked.
bool ReadStoredTable(Fdisk::SimpleDisk& image, std::vector<StoredExtent>& partitions,
                     std::vector<StoredExtent>& extended, unsigned long long& gptLast) {
  const unsigned int sector = image.GetSectorSize();
  if (sector < 512 || sector > 4096) return false;
  std::vector<unsigned char> bytes(sector);
  if (image.IoOp(Fdisk::DiskOpRead, 0, bytes.data(), 1).Failed()) return false;
  if (bytes[510] != 0x55 || bytes[511] != 0xAA) return false;
  bool gpt = false;
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned char* entry = bytes.data() + 446 + 16 * i;
    const unsigned char type = entry[4];
    const unsigned long long start = Common::LoadLE32(entry + 8), size = Common::LoadLE32(entry + 12);
    if (type == 0 || size == 0) continue;
    if (type == 0xEE) gpt = true;
    if (type == 0x42) return false;  // a dynamic disk keeps its volumes elsewhere
    if (type == 0x05 || type == 0x0F || type == 0x85)
      extended.push_back({start, size});
    else
      partitions.push_back({start, size});
  }
  if (!gpt) return true;
  partitions.clear();
  extended.clear();
  if (image.IoOp(Fdisk::DiskOpRead, 1, bytes.data(), 1).Failed() || std::memcmp(bytes.data(), "EFI PART", 8) != 0)
    return false;
  gptLast = Common::LoadLE64(bytes.data() + 32);
  const unsigned long long first = Common::LoadLE64(bytes.data() + 72);
  const unsigned int count = Common::LoadLE32(bytes.data() + 80), size = Common::LoadLE32(bytes.data() + 84);
  // Bounded before it sizes anything: at most the 128 entries of 128 bytes
  // every writer uses, or a few more.
  if (size < 128 || size > sector || sector % size != 0 || count == 0 || count > 1024) return false;
  std::vector<unsigned char> entries(static_cast<std::size_t>(count) * size);
  const unsigned long long sectors = (entries.size() + sector - 1) / sector;
  std::vector<unsigned char> raw(static_cast<std::size_t>(sectors * sector));
  if (image.IoOp(Fdisk::DiskOpRead, first, raw.data(), sectors).Failed()) return false;
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned char* entry = raw.data() + static_cast<std::size_t>(i) * size;
    if (IsZero(entry, 16)) continue;
    const unsigned long long low = Common::LoadLE64(entry + 32), high = Common::LoadLE64(entry + 40);
    if (high < low) return false;
    partitions.push_back({low, high - low + 1});
  }
  return true;
}

// The partition records of `disk` against the table its own image stores:
// the records place each partition's data on the target, the table is what
// the restore writes before it, so a record that another value reached
// (a changed byte) would put a file system where the table has none. A
// record the table does not confirm makes the disk unusable.
void CheckPartitionRecords(archive_disk* disk, resizer::BackupImageReader* reader, unsigned int index,
                           const HardDiskParameters& params) {
  std::unique_ptr<Fdisk::SimpleDisk> image = OpenArchiveDisk(reader, index);
  if (!image) return;
  std::vector<StoredExtent> partitions, extended;
  unsigned long long gptLast = 0;
  if (!ReadStoredTable(*image, partitions, extended, gptLast)) return;
  const char* wrong = nullptr;
  unsigned long long at = 0;
  // A GPT's backup may sit before the end of a disk that grew; never past it.
  if (gptLast > params.LastSector) {
    wrong = "the disk's size";
    at = params.LastSector + 1;
  }
  for (holder* h = disk->GetHolderList().GetFirst(); h != nullptr && wrong == nullptr; h = h->GetNext()) {
    if (AsArchivePartition(h) == nullptr) continue;
    const unsigned long long start = h->GetStart(), size = h->GetSize();
    // An entry that runs past the disk's end was cut to it when the disk
    // was read: only its start can be compared.
    const bool listed = std::any_of(partitions.begin(), partitions.end(), [&](const StoredExtent& e) {
      return e.start == start && (e.size == size || e.start + e.size > params.LastSector + 1);
    });
    const bool logical = std::any_of(extended.begin(), extended.end(), [&](const StoredExtent& e) {
      return start > e.start && size <= e.size && start - e.start <= e.size - size;
    });
    if (!listed && !logical) {
      wrong = "a partition's place";
      at = start;
    } else if (start + size > params.LastSector + 1) {
      wrong = "the disk's size";
      at = params.LastSector + 1;
    }
  }
  if (wrong == nullptr) return;
  Common::ErrorFieldValue fields[2];
  fields[0].name = "record";
  fields[0].type = Common::ErrorFieldType::Narrow;
  fields[0].narrow = wrong;
  fields[1].name = "sector";
  fields[1].number = at;
  disk->MarkUnusable(Common::MakeFieldError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_PARTITION_RECORD_DAMAGED,
                                            "record,sector,$module", fields, 2));
}

}  // namespace

// ---- archive_computer ----

archive_computer::archive_computer(resizer::BackupImageReader* reader) : m_reader(reader) {}

archive_computer::~archive_computer() {
  // The disks hold devices over the reader's streams: they go first.
  ReleaseDiskImages();
  m_reader.reset();
}

void archive_computer::ReleaseDiskImages() {
  while (stddisk* d = GetDisks().GetLast()) delete d;
}

void archive_computer::Destroy() { da_computer::Destroy(); }

void archive_computer::InsertDisk(stddisk* disk, unsigned int pit) {
  stddisk* after = GetDisks().GetLast();
  while (after && GetArchivePitIndex(after) == pit && after->GetNumber() > disk->GetNumber()) after = after->GetPrev();
  GetDisks().AddAfter(after, disk);
  disk->SetComputer(this);
}

void archive_computer::Construct(bool volatile* cancel) {
  da_computer::Construct();
  if (!m_reader) return;
  resizer::BackupImageReader& reader = *m_reader;
  const unsigned int n = reader.GetImagesCount();
  unsigned int d = 0;
  unsigned int p = 0;
  archive_disk* last = nullptr;
  archive_disk* collecting = nullptr;
  struct StoredDisk {
    archive_disk* disk;
    unsigned int index;
    HardDiskParameters params;
  };
  std::vector<StoredDisk> stored;
  for (unsigned int i = 0; i <= n; ++i) {
    const unsigned int type = i < n ? reader.GetImageType(i) : resizer::kItemPointInTime;
    if (type == resizer::kItemPointInTime) {
      if (collecting) {
        collecting->SetNumber(++d);
        AddDisk(collecting);
      }
      if (i == n) break;
      collecting = nullptr;
      d = 0;
      last = nullptr;
      p = i;
    } else if (type == resizer::kItemHardDisk) {
      HardDiskParameters params;
      const Common::Error read = reader.GetDiskImageParameters(i, params);
      // A disk whose description cannot be read is listed with none, and
      // kept unusable: nothing is read at a guessed geometry.
      if (read.Failed()) params = HardDiskParameters();
      params.SystemName[std::size(params.SystemName) - 1] = 0;
      auto* disk = new archive_disk(this, i, p, params);
      if (read.Failed())
        disk->MarkUnusable(DaError::Wrapped(COMMON_LOCATION, DaError::kArcDiskNoParams,
                                            TEXT_FDISK_ERROR_LEGACY_DISK_ARC_NO_PARAMS, read));
      last = disk;
      d = std::max(d, disk->GetNumber());
      InsertDisk(disk, p);
      if (params.Value != 0) disk->GetHolderList().AddFirst(new MbrTableHolder(disk, 0, 0, nullptr));
      if (read.IsSuccess()) stored.push_back({disk, i, params});
    } else if (type == resizer::kItemVolumeGroup) {
      last = new archive_disk(this, i, p, ++d);
      AddDisk(last);
    } else if (type == resizer::kItemPartition) {
      if (!last) {
        collecting = new archive_disk(this, p);
        last = collecting;
      }
      auto* h = new archive_partition_holder(last, m_reader.get(), i, cancel);
      holder* after = last->GetHolderList().GetLast();
      while (after && h->GetStart() < after->GetStart()) after = after->GetPrev();
      last->GetHolderList().AddAfter(after, h);
    }
  }
  for (const StoredDisk& s : stored) CheckPartitionRecords(s.disk, m_reader.get(), s.index, s.params);
  SetStartupFlags(GetStartupFlags() | kStartupArchiveBuilt);
  m_lastPit = static_cast<int>(p);
}

bool archive_computer::GetImageUniqueID(int pit, unsigned char id[16]) const {
  if (!m_reader || pit < 0) return false;
  const unsigned char* stored = m_reader->GetImageUniqueID(static_cast<unsigned int>(pit));
  if (!stored) return false;
  std::memcpy(id, stored, 16);
  return true;
}

Common::Error archive_computer::GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) {
  const archive_partition_holder* a = AsArchivePartition(&h);
  if (!a) return NotFound(COMMON_LOCATION);
  entries = const_cast<archive_partition_holder*>(a)->BootEntries();
  return Common::Error();
}

Common::Error archive_computer::SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) {
  auto* a = const_cast<archive_partition_holder*>(AsArchivePartition(&h));
  if (!a) return NotFound(COMMON_LOCATION);
  a->BootEntries() = entries;
  return Common::Error();
}

Common::Error archive_computer::DetectHookedVolHandlersLetters(unsigned int& changes) {
  changes = 0;
  return Common::Error();
}

// ---- archive_partition_holder ----

archive_partition_holder::archive_partition_holder(stddisk* disk, resizer::BackupImageReader* reader,
                                                   unsigned int index, bool volatile* cancel)
    : holder(disk, 0, 0, 4, nullptr), BasePartitionHolder(GeneratePartitionIdOld()), m_index(index) {
  if (!reader) return;
  auto view = std::make_shared<virt_fs>();
  m_real = std::make_unique<real_fs>();
  m_real->SetLinkHolder(this);
  view->SetRealFs(m_real.get());

  const Common::Error read = reader->GetImageParameters(index, *m_real, m_extra);
  m_extra.PartitionName[std::size(m_extra.PartitionName) - 1] = 0;
  if (read.Failed()) {
    // The partition keeps no extent; the failure is what every read or
    // restore through it answers.
    m_loadError =
        DaError::Wrapped(COMMON_LOCATION, DaError::kArcPartNoParams, TEXT_FDISK_ERROR_LEGACY_PART_ARC_NO_PARAMS, read);
    m_real->Error = m_loadError;
  }

  if (disk && disk->IsEasyVol())
    TakeVolumeLocations(reader);
  else if (m_extra.PSType != 0)
    FixArchiveDiskPSType(disk, m_extra.PSType);

  m_real->CheckPerformedToCheckLevel();
  m_real->CancelFlag = cancel;

  if (read.IsSuccess()) {
    SetStart(m_real->FirstSector);
    SetSize(m_real->Size);
    for (unsigned int order = 0; order < 8; ++order)
      SetLetterInt(static_cast<letter_order>(order), static_cast<char>(m_extra.Letters[order]), 0);
    const char volume = static_cast<char>(m_extra.Letters[8]);
    SetVolLetter(volume == kNoLetter ? static_cast<char>(m_extra.Letters[7]) : volume);
    for (unsigned int order = 0; order < 3; ++order)
      SetNumber(static_cast<number_order>(order), m_extra.Numbers[order]);
    if (!disk || !disk->IsEasyVol()) {
      unsigned int count = 0;
      const vol_location* locations = nullptr;
      GetVolLocations(count, locations);
      if (count == 1 && locations) {
        auto* own = new vol_location[1];
        own[0] = locations[0];
        own[0].first = GetStart();
        own[0].count = GetSize();
        SetVolLocations(1, own);
      }
    }
  }
  if (m_extra.PSType == kPSTypeGpt) {
    m_gptType = FdiskGuid::FromBytes(m_extra.Scheme.gpt.Guid);
  }
  m_volGuid = FdiskGuid::FromBytes(m_extra.PartitionGuid);

  m_real->SetOrigInfo();
  view->LoadFromReal();
  SetVirtFs(this, view);
  view->InitDesiredTypes(this);

  std::vector<resizer::BootEntryInformation> stored;
  if (reader->GetPartitionBootEntries(index, stored).IsSuccess())
    for (resizer::BootEntryInformation& e : stored)
      m_bootEntries.push_back(BootEntryInformation{std::move(e.first), std::move(e.second), std::move(e.data)});
}

archive_partition_holder::~archive_partition_holder() {
  if (auto* list = holder_list::OwnerOf(this)) list->Remove(this);
  if (std::shared_ptr<virt_fs> view = GetVirtFs(this); view && view->GetRealFs() == m_real.get())
    view->SetRealFs(nullptr);
  FreeExtraPartitionParameters(m_extra);
}

void archive_partition_holder::TakeVolumeLocations(resizer::BackupImageReader*) {
  stddisk* disk = GetDisk();
  da_computer* computer = disk ? disk->GetComputer() : nullptr;
  const RaidParameters& raid = m_extra.Raid;
  // Each member is read with its own extent count: members may differ.
  unsigned long long total = 0;
  for (unsigned int m = 0; raid.Members && m < raid.MemberCount; ++m) total += raid.Members[m].ExtentCount;
  if (!computer || total == 0 || total > 0xFFFFFFFFull) {
    SetVolLocations(0, nullptr);
    return;
  }
  std::unique_ptr<vol_location[]> locations(new vol_location[total]);
  const ArchPitIndexDiskFilter filter(static_cast<int>(GetArchivePitIndex(disk)));
  const unsigned int unsup = m_extra.PSType == kPSTypeGpt ? kUnsupGpt : m_extra.PSType == kPSTypeLdm ? kUnsupLdm : 0;
  unsigned long long k = 0;
  for (unsigned int m = 0; m < raid.MemberCount; ++m) {
    const RaidMember& member = raid.Members[m];
    for (unsigned int e = 0; e < member.ExtentCount; ++e, ++k) {
      const RaidExtent& extent = member.Extents[e];
      stddisk* on = GetDiskByNum(computer, extent.DiskNumber, &filter);
      if (!on) {
        SetVolLocations(0, nullptr);
        return;
      }
      FixArchiveDiskUnsupPartStruct(on, unsup);
      locations[k] = vol_location{on->GetDiskId(), extent.DiskNumber, extent.Start, extent.Size};
    }
  }
  SetVolLocations(static_cast<unsigned int>(total), locations.release());
}

char archive_partition_holder::GetLetter(letter_order order) const {
  return m_mountLetter != 0 ? m_mountLetter : BasePartitionHolder::GetLetter(order);
}

bool archive_partition_holder::Fill(ExtraPartitionParameters& params) const {
  if (m_extra.PSType != kPSTypeLdm) return false;
  CopyExtraPartitionParameters(params, m_extra);
  return true;
}

unsigned long long archive_partition_holder::GetGptAttributes() const {
  return m_extra.PSType == kPSTypeGpt ? m_extra.Scheme.gpt.Attributes : 0;
}

const FdiskGuid* archive_partition_holder::GetGptPartitionType() const {
  return m_extra.PSType == kPSTypeGpt ? &m_gptType : nullptr;
}

const FdiskGuid* archive_partition_holder::GetPartVolGuid() const {
  return IsZero(m_extra.PartitionGuid, sizeof(m_extra.PartitionGuid)) ? nullptr : &m_volGuid;
}

const unsigned short* archive_partition_holder::GetVolSysName() const {
  return m_extra.PartitionName[0] != 0 ? m_extra.PartitionName : nullptr;
}

std::unique_ptr<Fdisk::SimpleDisk> archive_partition_holder::OpenImage(Common::Error& error) const {
  error = Common::Error();
  if (m_loadError.Failed()) {
    error = m_loadError;
    return nullptr;
  }
  return OpenArchivePartition(GetArchivePartitionReader(this), m_index, error);
}

std::unique_ptr<Fdisk::SimpleDisk> archive_partition_holder::GetArchiveRawFS() const {
  Common::Error error;
  return OpenImage(error);
}

// ---- loading and the free functions ----

void InstallArchiveServices() {
  DaServices services = GetDaServices();
  services.IsComputerArchive = &IsArchiveComputer;
  services.GetBackupImageReader = &GetArchivePartitionReader;
  services.GetBackupImageIndex = &GetArchivePartitionIndex;
  services.CheckImagePartition = &CheckArchivePartition;
  SetDaServices(services);
}

archive_computer* LoadArchiveComputer(resizer::BackupImageReader* reader, bool volatile* cancel) {
  InstallArchiveServices();
  auto* computer = new archive_computer(reader);
  computer->Construct(cancel);
  return computer;
}

bool IsArchiveComputer(const da_computer* computer) {
  return dynamic_cast<const archive_computer*>(computer) != nullptr;
}

archive_computer* AsArchiveComputer(da_computer* computer) { return dynamic_cast<archive_computer*>(computer); }

resizer::BackupImageReader* GetBackupImageReader(const da_computer* computer) {
  const auto* archive = dynamic_cast<const archive_computer*>(computer);
  return archive ? archive->GetReader() : nullptr;
}

const archive_partition_holder* AsArchivePartition(const holder* h) {
  return dynamic_cast<const archive_partition_holder*>(h);
}

resizer::BackupImageReader* GetArchivePartitionReader(const holder* h) {
  const archive_partition_holder* a = AsArchivePartition(h);
  const stddisk* disk = a ? a->GetDisk() : nullptr;
  return disk ? GetBackupImageReader(disk->GetComputer()) : nullptr;
}

bool IsArchive(const holder* h) { return AsArchivePartition(h) != nullptr; }

unsigned int GetArchivePartitionIndex(const holder* h) {
  const archive_partition_holder* a = AsArchivePartition(h);
  return a ? a->GetImageIndex() : 0;
}

bool GetBackupNoSbs(const holder* h) {
  const archive_partition_holder* a = AsArchivePartition(h);
  return a && !a->GetExtra().HighBackupLevel;
}
