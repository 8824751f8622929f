#include "da_api/archive_computer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/text_table.h"
#include "da_api/archive_disk.h"
#include "da_api/archive_image.h"
#include "da_api/da_errors.h"
#include "fdisk/commit.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_id.h"
#include "fdisk/ver2c/shared_codes.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_reader.h"

namespace archive_computer_cpp { namespace {

// The computer is built: its disks and holders stand for the archive.
constexpr unsigned int kStartupArchiveBuilt = 0x20;


Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, DaError::kNoObject, TEXT_FDISK_ERROR_ABSENCE_NO_OBJECT);
}

bool IsZero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

} }  // namespace archive_computer_cpp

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
  SetStartupFlags(GetStartupFlags() | archive_computer_cpp::kStartupArchiveBuilt);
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
  if (!a) return archive_computer_cpp::NotFound(COMMON_LOCATION);
  entries = const_cast<archive_partition_holder*>(a)->BootEntries();
  return Common::Error();
}

Common::Error archive_computer::SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) {
  auto* a = const_cast<archive_partition_holder*>(AsArchivePartition(&h));
  if (!a) return archive_computer_cpp::NotFound(COMMON_LOCATION);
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
  const unsigned int unsup =
      m_extra.PSType == kPSTypeGpt ? kUnsupGpt : m_extra.PSType == kPSTypeDynamic ? kUnsupLdm : 0;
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
  if (m_extra.PSType != kPSTypeDynamic) return false;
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
  return archive_computer_cpp::IsZero(m_extra.PartitionGuid, sizeof(m_extra.PartitionGuid)) ? nullptr : &m_volGuid;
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
