#include "da_api/da_backup.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/progress.h"
#include "fdisk/boot_entry.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/ps_driver.h"
#include "fdisk/ver2c/shared_codes.h"
#include "fdisk/ver2c/stand_in_drivers.h"
#include "fdisk/vol_handler.h"
#include "fdisk/vol_location.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/boot_entries.h"

namespace da_backup_cpp { namespace {

constexpr unsigned int kNoBuilder = 4;
constexpr unsigned int kCommitFailed = 21;

using da_backup::BuilderOwner;

// A builder handed over with the owner the hand-over named: dropping it
// destroys the builder only when the engine was made its owner.
class HeldBuilder {
 public:
  HeldBuilder() = default;
  HeldBuilder(BackupImageBuilder* builder, BuilderOwner owner) : m_builder(builder), m_owner(owner) {}
  HeldBuilder(HeldBuilder&& other) noexcept : m_builder(other.m_builder), m_owner(other.m_owner) {
    other.m_builder = nullptr;
  }
  HeldBuilder& operator=(HeldBuilder&& other) noexcept {
    if (this != &other) {
      reset();
      m_builder = other.m_builder;
      m_owner = other.m_owner;
      other.m_builder = nullptr;
    }
    return *this;
  }
  HeldBuilder(const HeldBuilder&) = delete;
  HeldBuilder& operator=(const HeldBuilder&) = delete;
  ~HeldBuilder() { reset(); }

  BackupImageBuilder* get() const { return m_builder; }
  BackupImageBuilder* operator->() const { return m_builder; }
  explicit operator bool() const { return m_builder != nullptr; }
  void reset() {
    if (m_owner == BuilderOwner::kEngine) delete m_builder;
    m_builder = nullptr;
  }

 private:
  BackupImageBuilder* m_builder = nullptr;
  BuilderOwner m_owner = BuilderOwner::kEngine;
};

HeldBuilder g_kept;
std::unique_ptr<BackupImageBuilderBase::Parameters> g_params;
const Fdisk::VssParams* g_vss = nullptr;
bool g_opMode = false;
unsigned int g_committedDisk = 0;
unsigned int g_committedPartition = 0;

// The single volume location of a holder, or null.
const vol_location* SingleLocation(const holder* h) {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h->GetVolLocations(count, locations);
  return count == 1 ? locations : nullptr;
}

bool OnlyOnGptDisk(const holder* h) {
  const vol_location* at = SingleLocation(h);
  const stddisk* disk = at ? GetDiskById(at->diskId) : nullptr;
  return disk && disk->GetUnsupPartStruc() == kUnsupGpt;
}

bool HasLocationOn(const holder* h, const stddisk* disk) {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h->GetVolLocations(count, locations);
  for (unsigned int i = 0; locations && i < count; ++i)
    if (locations[i].diskId == disk->GetDiskId()) return true;
  return false;
}

stddisk* EasyVolDiskOf(const stddisk* disk) {
  const da_computer* computer = disk ? disk->GetComputer() : nullptr;
  return computer ? computer->GetEasyVolDisk() : nullptr;
}

// The walks over the selection, as one class with the steps the three
// loops take.
class BackupLoop {
 public:
  virtual ~BackupLoop() = default;
  virtual bool ProcessDisk(stddisk*) { return false; }
  virtual bool ProcessHolder(holder* h) = 0;
  virtual bool IsTargetServicePartition(const holder*) const { return false; }

  unsigned int Level(const holder* h) const {
    return IsTargetServicePartition(h) ? BackupLevel::kStructuresOnly : GetEffectiveBackupLevel(h);
  }

  // Whether the disk is registered as a whole; ProcessDisk's answer then.
  bool CallProcessDiskItself(stddisk* disk) {
    bool yes = false;
    if (disk->IsEasyVol()) {
      for (holder* h = disk->GetHolderList().GetFirst(); h && !yes; h = h->GetNext())
        if (h->IsPartition() && Level(h) && !OnlyOnGptDisk(h)) yes = true;
    } else if (disk->GetBackupMark() == 0) {
      if (disk->GetUnsupPartStruc() != 0) {
        if (stddisk* easy = EasyVolDiskOf(disk))
          for (holder* h = easy->GetHolderList().GetFirst(); h && !yes; h = h->GetNext())
            if (h->IsPartition() && Level(h) && HasLocationOn(h, disk)) yes = true;
      } else {
        for (holder* h = disk->GetHolderList().GetFirst(); h && !yes; h = h->GetNext())
          if ((h->IsPartition() || h->IsMbr()) && Level(h)) yes = true;
      }
    } else {
      yes = true;
    }
    return yes ? ProcessDisk(disk) : false;
  }

  // Registers the disk's selected partitions; stops at the first holder
  // whose processing answers true.
  bool CallProcessDiskPartitions(stddisk* disk) {
    if (disk->IsEasyVol()) {
      for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
        if (h->IsPartition() && !h->GetGptPartitionType() && !OnlyOnGptDisk(h) && Level(h) && ProcessHolder(h))
          return true;
      return false;
    }
    const unsigned int unsup = disk->GetUnsupPartStruc();
    if (unsup == 0) {
      for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
        if (h->IsPartition() && Level(h) && !h->IsPartOfComposite() && ProcessHolder(h)) return true;
      return false;
    }
    if (unsup != kUnsupGpt && unsup != kUnsupLdm) return false;
    stddisk* easy = EasyVolDiskOf(disk);
    for (holder* h = easy ? easy->GetHolderList().GetFirst() : nullptr; h; h = h->GetNext()) {
      const vol_location* at = SingleLocation(h);
      if (h->IsPartition() && h->GetGptPartitionType() && at && at->diskId == disk->GetDiskId() && Level(h) &&
          ProcessHolder(h))
        return true;
    }
    return false;
  }
};

} }  // namespace da_backup_cpp

unsigned long long DaBackupWholeDiskTail(stddisk* disk) {
  if (!disk || disk->GetMbr(kPSCurrent)) return 0;
  const unsigned long long last = disk->GetMaxAbsSector();
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsPartition() || h->GetStart() != 0) continue;
    const std::shared_ptr<virt_fs> view = GetVirtFs(h);
    const real_fs* object = view ? view->GetRealFs() : nullptr;
    if (object && object->FSSize != 0 && object->FSSize <= last) return last + 1 - object->FSSize;
  }
  return 0;
}

namespace da_backup_cpp { namespace {

// Whether a partition of `disk` is registered with the builder.
class AnyPartitionLoop : public BackupLoop {
 public:
  bool Run(stddisk* disk) {
    CallProcessDiskPartitions(disk);
    return m_found;
  }
  bool ProcessHolder(holder*) override {
    m_found = true;
    return true;
  }

 private:
  bool m_found = false;
};

// The sector ranges the builder stores of a selected disk, as pairs (first,
// count). A disk none of whose partitions is registered (no table the
// engine reads, a table listing nothing, a protective MBR without a GPT
// behind it) keeps every sector: its data lies outside any partition the
// backup could store, and a disk reduced to its first sectors would be a
// backup that lost it.
// A dynamic disk's private header and database, as the couple computer's
// dynamic-disk driver lists them: the classic model sees only the table.
class LdmSectorsOf : public Fdisk::PSDriverVisitor {
 public:
  explicit LdmSectorsOf(unsigned int diskId) : m_diskId(diskId) {}
  void ProcessLdm(Fdisk::PSLdmDriverBase* driver) override {
    sectors = driver->GetDiskSectors(m_diskId);
    unread = driver->GetUnreadVolumeExtents(m_diskId);
  }
  std::list<unsigned long long> sectors;
  std::vector<std::pair<unsigned long long, unsigned long long>> unread;

 private:
  unsigned int m_diskId;
};

void AddLdmDatabase(stddisk* disk, std::vector<unsigned long long>& ranges) {
  if (disk->GetUnsupPartStruc() != kUnsupLdm || disk->GetComputer() == nullptr) return;
  Fdisk::Computer* couple = nullptr;
  try {
    couple = disk->GetComputer()->GetCoupleComputer();
  } catch (const Common::Error&) {
    return;
  }
  if (couple == nullptr) return;
  LdmSectorsOf visitor(disk->GetDiskId());
  for (const auto& [id, driver] : couple->GetPSDriverFactory().GetDriversPool()) driver->Accept(&visitor);
  std::vector<unsigned long long> sorted(visitor.sectors.begin(), visitor.sectors.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
    if (sorted[i] <= disk->GetMaxAbsSector()) {
      ranges.push_back(sorted[i]);
      ranges.push_back(std::min<unsigned long long>(sorted[j - 1], disk->GetMaxAbsSector()) - sorted[i] + 1);
    }
    i = j;
  }
  // A volume that cannot be read (a spanned or striped volume with a member
  // on a disk the backup does not have) is not stored as a volume: the
  // disk keeps its sectors of it.
  for (const auto& [first, count] : visitor.unread) {
    if (count == 0 || first > disk->GetMaxAbsSector()) continue;
    ranges.push_back(first);
    ranges.push_back(std::min<unsigned long long>(count, disk->GetMaxAbsSector() - first + 1));
  }
  // In order, each sector once: sector 6 lies in the table's track.
  std::vector<std::pair<unsigned long long, unsigned long long>> runs;
  for (std::size_t k = 0; k + 1 < ranges.size(); k += 2) runs.emplace_back(ranges[k], ranges[k] + ranges[k + 1]);
  std::sort(runs.begin(), runs.end());
  ranges.clear();
  for (const auto& [first, end] : runs) {
    if (!ranges.empty() && first <= ranges[ranges.size() - 2] + ranges.back()) {
      const unsigned long long start = ranges[ranges.size() - 2];
      ranges.back() = std::max(ranges.back(), end - start);
      continue;
    }
    ranges.push_back(first);
    ranges.push_back(end - first);
  }
}

std::vector<unsigned long long> DiskRanges(stddisk* disk, unsigned int level) {
  std::vector<unsigned long long> ranges;
  if (level != BackupLevel::kStructuresOnly && !AnyPartitionLoop().Run(disk)) return {0, disk->GetMaxAbsSector() + 1};
  unsigned int count = 0;
  std::unique_ptr<unsigned long long[]> pairs;
  if (disk->GetMbr(kPSCurrent)) {
    bool composite = false;
    const bool skip =
        level < BackupLevel::kSectorBySector && disk->IsPartOfComposite(composite).IsSuccess() && composite;
    if (!skip)
      pairs.reset(GetPartStrucArray(disk, count, level >= BackupLevel::kSectorBySector,
                                    level == BackupLevel::kStructuresOnly));
  }
  // Sector by sector, a disk without a partition structure is every one of
  // its sectors: leaving it without ranges would store nothing of it.
  if (level >= BackupLevel::kSectorBySector && (!pairs || count == 0)) return {0, disk->GetMaxAbsSector() + 1};
  if (pairs) ranges.assign(pairs.get(), pairs.get() + count);
  // Its volumes go as volumes; the disk keeps what describes them.
  AddLdmDatabase(disk, ranges);
  // A file system on the whole disk that ends before the disk does: the
  // sectors after it (a backup boot sector, a tail left by a smaller
  // volume) belong to no partition image. The disk keeps every sector, so
  // that a restore, which rebuilds such a disk from its own sectors, has
  // them all.
  if (level == BackupLevel::kUsedBlocks && DaBackupWholeDiskTail(disk) != 0) return {0, disk->GetMaxAbsSector() + 1};
  return ranges;
}

} }  // namespace da_backup_cpp

bool DaBackupFindsNoPartition(stddisk* disk) {
  if (!disk || disk->IsEasyVol()) return false;
  const unsigned int unsup = disk->GetUnsupPartStruc();
  if (unsup == kUnsupLdm) return false;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && !h->IsFree()) return false;
  if (unsup != kUnsupGpt) return true;
  stddisk* easy = da_backup_cpp::EasyVolDiskOf(disk);
  for (holder* h = easy ? easy->GetHolderList().GetFirst() : nullptr; h; h = h->GetNext()) {
    const vol_location* at = da_backup_cpp::SingleLocation(h);
    if (h->IsPartition() && h->GetGptPartitionType() && at && at->diskId == disk->GetDiskId()) return false;
  }
  return true;
}

namespace da_backup_cpp { namespace {

class PrepareLoop : public BackupLoop {
 public:
  explicit PrepareLoop(BackupImageBuilder* builder) : m_builder(builder) {
    if (m_builder->TargetIsServicePartition()) m_target = GetHolderByDir(m_builder->TargetDirectory());
  }

  void RunPlain() {
    for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk; disk = GetNextDisk(disk, nullptr)) {
      CallProcessDiskItself(disk);
      CallProcessDiskPartitions(disk);
    }
  }

  bool IsTargetServicePartition(const holder* h) const override { return m_target && h == m_target; }

  bool ProcessDisk(stddisk* disk) override {
    if (disk->IsEasyVol()) {
      GroupParameters group;
      const da_computer* computer = disk->GetComputer();
      group.OSType = computer ? computer->GetOsKind() : 0;
      std::set<unsigned int> numbers;
      for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        if (!h->IsPartition() || !Level(h) || OnlyOnGptDisk(h)) continue;
        unsigned int count = 0;
        const vol_location* locations = nullptr;
        h->GetVolLocations(count, locations);
        for (unsigned int i = 0; locations && i < count; ++i)
          if (const stddisk* member = GetDiskById(locations[i].diskId)) numbers.insert(member->GetNumber());
      }
      std::vector<unsigned int> members(numbers.begin(), numbers.end());
      group.MemberCount = static_cast<unsigned int>(members.size());
      group.Members = members.data();
      m_builder->BackupVolumeGroup(group);
      // The members stay this loop's; the builder copied them.
      group.Members = nullptr;
      return false;
    }
    const unsigned int level = disk->GetBackupMark();
    const HardDiskParameters parameters = DaBackupDiskParameters(disk, level);
    const std::vector<unsigned long long> ranges = DiskRanges(disk, level);
    const bool target = m_target && HasLocationOn(m_target, disk);
    m_builder->BackupHardDisk(disk->GetDiskId(), disk, parameters, ranges.empty() ? nullptr : ranges.data(),
                              static_cast<unsigned int>(ranges.size() / 2), target);
    return false;
  }

  bool ProcessHolder(holder* h) override {
    const std::shared_ptr<virt_fs> view = GetVirtFs(h);
    real_fs* object = view ? view->GetRealFs() : nullptr;
    if (!object) {
      // A selected partition the builder cannot be given: the backup would
      // lack it without a word.
      Common::Error missing(0, 0x101C01, "The partition has no file-system object to back up");
      GetContext().error = ContextError::kNoPartition;
      DaCallErrorCallBack(0, h->GetId(), prop_backup_prelock, missing, false);
      return false;
    }
    const unsigned int level = Level(h);
    PartitionParameters parameters = static_cast<const PartitionParameters&>(*object);
    if (const vol_location* at = SingleLocation(h)) {
      stddisk* disk = GetDiskById(at->diskId);
      if (disk && disk->GetUnsupPartStruc() == kUnsupGpt) SetArea(&parameters, disk, at->first, at->count);
    }
    ExtraPartitionParameters extra = DaBackupPartitionExtra(h, &parameters, level);
    const bool target = m_target && m_target->GetId() == h->GetId();
    vol_handler* volume = h->GetVolHandler();
    if (volume && volume->CanCreateSnapshot()) {
      Fdisk::SnapshotVolume* snapshot = volume->CreateSnapshot();
      if (snapshot && g_vss) (void)snapshot->SetVssParams(*g_vss);  // a volume without the setting still backs up
      if (snapshot)
        m_builder->BackupPartition(h->GetId(), snapshot, parameters, extra, target);
      else
        m_builder->BackupPartition(h->GetId(), parameters, extra, target);
    } else {
      h->VolLock(1, false);
      object->NeedCheck(0x18);
      parameters.Flags = object->Flags;
      m_builder->BackupPartition(h->GetId(), parameters, extra, target);
    }
    FreeExtraPartitionParameters(extra);
    std::vector<BootEntryInformation> entries;
    if (GetUefiBootVariables(*h, entries).IsSuccess() && !entries.empty()) {
      std::vector<resizer::BootEntryInformation> stored;
      for (BootEntryInformation& e : entries)
        stored.push_back({std::move(e.description), std::move(e.path), std::move(e.additionalInfo)});
      // The builder refuses only entries too long to store; the partition
      // itself is registered all the same.
      (void)m_builder->SetPartitionBootEntries(h->GetId(), stored);
    }
    return false;
  }

 private:
  BackupImageBuilder* m_builder;
  holder* m_target = nullptr;
};

void StoreBackupDiskOp(stddisk* disk) {
  holder* mbr = disk ? disk->GetMbr(kPSCurrent) : nullptr;
  if (!mbr) return;
  const unsigned int level = disk->GetBackupMark();
  unsigned long long sectors = 0;
  const std::vector<unsigned long long> ranges = DiskRanges(disk, level);
  for (std::size_t i = 1; i < ranges.size(); i += 2) sectors += ranges[i];
  progress* record = progress::Store(prop_backup_disk, new progress_partition(mbr, nullptr, 0),
                                     new progress_partition(mbr, nullptr, 0), nullptr, sectors,
                                     level == BackupLevel::kStructuresOnly);
  record->value1 = record->value2 = level;
}

void StoreBackupPartOp(holder* h) {
  if (!h || !GetVirtFs(h)) return;
  const unsigned int level = GetEffectiveBackupLevel(h);
  progress* record = progress::Store(prop_backup_part, new progress_partition(h, nullptr, 0),
                                     new progress_partition(h, nullptr, 0), nullptr,
                                     level == BackupLevel::kSectorBySector ? h->GetSize() : 0,
                                     0);
  record->value1 = record->value2 = level;
}

class OpLoop : public BackupLoop {
 public:
  void RunPlain() {
    for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk; disk = GetNextDisk(disk, nullptr))
      CallProcessDiskPartitions(disk);
    for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk; disk = GetNextDisk(disk, nullptr))
      CallProcessDiskItself(disk);
  }
  bool ProcessDisk(stddisk* disk) override {
    StoreBackupDiskOp(disk);
    return false;
  }
  bool ProcessHolder(holder* h) override {
    StoreBackupPartOp(h);
    return false;
  }
};

class IsLoop : public BackupLoop {
 public:
  bool Run() {
    for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk && !m_found; disk = GetNextDisk(disk, nullptr))
      CallProcessDiskPartitions(disk);
    return m_found;
  }
  bool ProcessHolder(holder*) override {
    m_found = true;
    return true;
  }

 private:
  bool m_found = false;
};

void PrelockInt(BackupImageBuilder* builder) {
  if (g_params) builder->SetParameters(*g_params);
  PrepareLoop(builder).RunPlain();
}

void CommitBuilderCallback(BackupImageBuilder::Operation kind, unsigned int id) {
  if (kind == BackupImageBuilder::kOperationDisk) {
    g_committedDisk = id;
    g_committedPartition = 0;
    DaCallCommitCallBack(prop_backup_disk);
  } else {
    g_committedPartition = id;
    g_committedDisk = 0;
    DaCallCommitCallBack(prop_backup_part);
  }
}

void OpBuilderCallback(BackupImageBuilder::Operation kind, unsigned int id) {
  if (kind == BackupImageBuilder::kOperationDisk)
    StoreBackupDiskOp(GetDiskById(id));
  else
    StoreBackupPartOp(GetHolderById(id));
}

} }  // namespace da_backup_cpp

unsigned int GetEffectiveBackupLevel(const holder* h) {
  if (!h) return BackupLevel::kStructuresOnly;
  const unsigned int own = h->GetBackupLevel();
  if (own > BackupLevel::kSectorBySector) return BackupLevel::kStructuresOnly;
  const unsigned int disk = h->GetDisk() ? h->GetDisk()->GetBackupMark() : BackupLevel::kStructuresOnly;
  return own > disk ? own : disk;
}

HardDiskParameters DaBackupDiskParameters(stddisk* disk, unsigned int level) {
  HardDiskParameters p;
  p.Number = disk->GetNumber();
  p.LastSector = disk->GetMaxAbsSector();
  p.Cylinders = disk->GetMaxLocus().cylinder;
  p.Heads = disk->GetMaxLocus().head;
  p.SectorsPerTrack = disk->GetMaxLocus().sector;
  p.SectorSize = disk->GetSectorSize();
  p.HasBiosNumber = disk->HasBiosNumber();
  p.BiosNumber = disk->GetBiosNumber();
  p.InterfaceType = disk->GetIfaceType();
  p.Host = disk->GetIfaceHost();
  p.Bus = disk->GetIfaceBus();
  p.Target = disk->GetIfaceTarget();
  if (const char* model = disk->GetModel()) std::strncpy(p.Model, model, sizeof(p.Model) - 1);
  const da_computer* computer = disk->GetComputer();
  if (computer) p.OSType = computer->GetOsKind();
  const unsigned short* name = nullptr;
  if (disk->GetSysName(name).IsSuccess() && name)
    for (unsigned int i = 0; i < 255 && name[i]; ++i) p.SystemName[i] = name[i];
  p.NtSerial = disk->GetNtSerial();
  if (const FdiskGuid* guid = disk->GetGptGuid(0)) std::memcpy(p.GptGuid, guid->Bytes(), 16);
  if (computer) p.Uefi = (computer->GetStartupFlags() & kStartupUefi) != 0;
  p.StructuresOnly = level == BackupLevel::kStructuresOnly;
  return p;
}

ExtraPartitionParameters DaBackupPartitionExtra(const holder* h, const PartitionParameters* params,
                                                unsigned int level) {
  ExtraPartitionParameters e;
  e.PSType = h->GetDisk() ? h->GetDisk()->GetPSType(0) : 0;
  (void)h->Fill(e);  // a holder with nothing further to describe keeps the defaults
  if (e.PSType == kPSTypeGpt) {
    if (const FdiskGuid* type = h->GetGptPartitionType()) std::memcpy(e.Scheme.gpt.Guid, type->Bytes(), 16);
    e.Scheme.gpt.Attributes = h->GetGptAttributes();
  }
  e.HighBackupLevel = level == 2;
  e.Primary = h->IsPrimary();
  e.Active = h->IsActive();
  e.HideMode = h->IsHidden();
  e.MbrType = GetEffectiveMbrType(h, params);
  for (unsigned int order = 0; order < 9; ++order)
    e.Letters[order] = static_cast<unsigned char>(h->GetLetter(static_cast<letter_order>(order)));
  if (e.Letters[8] < 'C' || e.Letters[8] > 'Z') e.Letters[8] = 0;
  for (unsigned int order = 0; order < 3; ++order) e.Numbers[order] = h->GetNumber(static_cast<number_order>(order));
  if (const FdiskGuid* guid = h->GetPartVolGuid()) std::memcpy(e.PartitionGuid, guid->Bytes(), 16);
  if (const unsigned short* name = h->GetVolSysName())
    for (unsigned int i = 0; i < 255 && name[i]; ++i) e.PartitionName[i] = name[i];
  return e;
}

namespace da_backup {

void Prelock(BackupImageBuilder* builder, BuilderOwner owner) {
  context& c = GetContext();
  if (!builder) {
    c.error = da_backup_cpp::kNoBuilder;
    return;
  }
  // The held builder has the selection already: registering it again
  // would store every disk and partition twice.
  if (da_backup_cpp::g_kept.get() == builder) return;
  da_backup_cpp::g_kept = da_backup_cpp::HeldBuilder(builder, owner);
  da_backup_cpp::PrelockInt(builder);
}

void Commit(BackupImageBuilder* handed, BuilderOwner owner) {
  context& c = GetContext();
  c.resizer_error = Common::Error();
  da_backup_cpp::g_committedDisk = da_backup_cpp::g_committedPartition = 0;
  if (!handed) {
    c.error = da_backup_cpp::kNoBuilder;
    return;
  }
  if (da_backup_cpp::g_kept && da_backup_cpp::g_kept.get() != handed) {
    // Another builder was prelocked: this one writes nothing.
    da_backup_cpp::HeldBuilder(handed, owner).reset();
    c.error = da_backup_cpp::kNoBuilder;
    return;
  }
  const bool prelocked = static_cast<bool>(da_backup_cpp::g_kept);
  da_backup_cpp::HeldBuilder builder = prelocked ? std::move(da_backup_cpp::g_kept) : da_backup_cpp::HeldBuilder(handed, owner);
  if (!prelocked) {
    da_backup_cpp::PrelockInt(builder.get());
    if (c.error) {
      // A selection that could not be registered whole is not written.
      builder.reset();
      Discard();
      return;
    }
  }
  const Common::Error result =
      builder->CommitBackup(&c.cancel_flag, &da_backup_cpp::CommitBuilderCallback, DaGetResizerCallBackInstance());
  builder.reset();
  Discard();
  c.resizer_error = result;
  if (!result.Failed()) return;
  if (result.GetCode() == kDaCancelledCode) {
    // A cancel is no failure to report, but it is never success either:
    // error 0, cancel_flag still set and the cancel as the last result.
    return;
  }
  DaCallErrorCallBack(da_backup_cpp::g_committedDisk, da_backup_cpp::g_committedPartition, prop_backup_commit, result, false);
  c.error = da_backup_cpp::kCommitFailed;
}

void Discard() {
  da_backup_cpp::g_params.reset();
  da_backup_cpp::g_kept.reset();
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr)) {
    h->VolUnlock(1);
    h->SetBackupLevel(0);
    if (stddisk* disk = h->GetDisk()) disk->SetBackupMark(0);
  }
  for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk; disk = GetNextDisk(disk, nullptr)) disk->SetBackupMark(0);
}

void SetOpModeFlag(bool flag) {
  DaClearProgress();
  if (flag) {
    if (da_backup_cpp::g_kept)
      da_backup_cpp::g_kept->GetOperationList(&da_backup_cpp::OpBuilderCallback);
    else
      da_backup_cpp::OpLoop().RunPlain();
  }
  da_backup_cpp::g_opMode = flag;
  DaBackupOpModeFlag() = flag;
}

bool GetOpModeFlag() { return da_backup_cpp::g_opMode; }

bool Is() { return da_backup_cpp::IsLoop().Run(); }

void SetParams(BackupImageBuilderBase::Parameters* block) { da_backup_cpp::g_params.reset(block); }
BackupImageBuilderBase::Parameters* GetParams() { return da_backup_cpp::g_params.get(); }
void SetVssParams(const Fdisk::VssParams* params) { da_backup_cpp::g_vss = params; }

}  // namespace da_backup

void DaLendBuilder(da_property property, BackupImageBuilder* builder) {
  context& c = GetContext();
  c.error = 0;
  if (property == prop_backup_prelock)
    da_backup::Prelock(builder, da_backup_cpp::BuilderOwner::kCaller);
  else if (property == prop_backup_commit)
    da_backup::Commit(builder, da_backup_cpp::BuilderOwner::kCaller);
  else
    c.error = DaPropertyError::kNotWritable;
}
