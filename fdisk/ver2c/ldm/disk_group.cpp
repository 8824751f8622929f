#include "fdisk/ver2c/ldm/disk_group.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace disk_group_cpp { namespace {

// Unlinks `item` from a singly linked chain; false when it is not there.
template <typename T>
bool UnlinkFromChain(T*& head, T* item, T* T::*link) {
  for (T** at = &head; *at != nullptr; at = &((*at)->*link)) {
    if (*at == item) {
      *at = item->*link;
      return true;
    }
  }
  return false;
}

unsigned long long DiskGroupCommitValue(const LdmRecord& r) {
  switch (r.kind) {
    case LdmRecordVolume:
    case LdmRecordPlex:
    case LdmRecordSubdisk:
      return r.commitId;
    case LdmRecordDisk:
    case LdmRecordDiskGroup:
      return r.logId;
    default:
      return 0;
  }
}

} }  // namespace disk_group_cpp

const char* LdmVolTypeWord(unsigned int type) {
  switch (type) {
    case LdmVolTypeSimple: return "SIMPLE";
    case LdmVolTypeSpanned: return "SPANNED";
    case LdmVolTypeStriped: return "STRIPED";
    case LdmVolTypeMirror: return "MIRRORED";
    case LdmVolTypeParity: return "RAID 5";
    case LdmVolTypeParityFlagged: return "STRIPE SET W/PARITY (NT4)";
    case LdmVolTypeMirrorOfStripes: return "RAID 0+1";
    default: return "!!! INVALID !!!";
  }
}

unsigned long long LdmGetPerDiskSize(LdmVolType type, unsigned int n, unsigned long long size,
                                     unsigned char roundUp) {
  const bool striped = type == LdmVolTypeStriped || type == LdmVolTypeMirrorOfStripes;
  const unsigned long long divisor = striped ? n : (n >= 1 ? n - 1ULL : 0);
  // No share exists over no disks (or one parity disk alone).
  if (divisor == 0) return 0;
  unsigned long long quotient = size / divisor;
  if (roundUp != 0 && size % divisor != 0) ++quotient;
  return quotient;
}

LdmVolume::LdmVolume(LdmRecord* volumeRecord, LdmDgAccess* owner) : group(owner), record(volumeRecord) {
  computer = owner != nullptr ? owner->GetLocalLdmComputer() : nullptr;
  if (owner != nullptr) {
    nextInGroup = owner->volumes;
    owner->volumes = this;
  }
  if (volumeRecord != nullptr) {
    rid = volumeRecord->rid;
    std::memcpy(name, volumeRecord->name, sizeof(name));
  }
  Update();
  if (computer != nullptr) computer->AddVolume(this);
}

void LdmVolume::Update() {
  if (group == nullptr || record == nullptr) return;
  type = group->GetVolumeType(record);
  size = group->GetVolumeSize(record);
  state = group->GetVolumeState(record);
}

void LdmVolume::InternalInit() {
  nextInComputer = nextInGroup = nullptr;
  group = nullptr;
  record = nullptr;
  number = 0;
  rid = 0;
  std::memset(name, 0, sizeof(name));
  type = LdmVolTypeUnknown;
  size = 0;
  state = 0;
}

// The computer lists the copy itself, with AddVolumeNoNum.
LdmVolume* LdmVolume::InternalClone(LdmComputer* owner) const {
  auto* copy = new LdmVolume(owner);
  copy->group = group != nullptr ? group->cloneLink : nullptr;
  copy->record = copy->group != nullptr && record != nullptr ? copy->group->FindByRid(record->rid) : nullptr;
  copy->number = number;
  copy->rid = rid;
  std::memcpy(copy->name, name, sizeof(name));
  copy->type = type;
  copy->size = size;
  copy->state = state;
  if (copy->group != nullptr) {
    copy->nextInGroup = copy->group->volumes;
    copy->group->volumes = copy;
  }
  return copy;
}

LdmDgAccess::LdmDgAccess() = default;

LdmDgAccess::LdmDgAccess(const char* name, LdmComputer* owner) : computer(owner) {
  if (owner != nullptr) std::memcpy(hostGuid, owner->hostGuid, sizeof(hostGuid));
  std::strncpy(groupName, name, sizeof(groupName) - 1);
  unsigned char bytes[16];
  LdmGenerateBinGuid(bytes);
  LdmGuidToText(groupGuid, bytes);
  nextRid = kFirstRid;
  commitCounter = kFirstRid;
  auto record = std::make_unique<LdmRecord>();
  record->kind = LdmRecordDiskGroup;
  record->version = 3;
  record->flags = 0x08;
  record->rid = GenerateRid();
  std::memcpy(record->name, groupName, sizeof(record->name));
  std::memcpy(record->groupGuid, groupGuid, sizeof(record->groupGuid));
  record->logId = GenerateLogCommitId();
  record->copies1 = record->copies2 = 0xFFFFFFFF;
  AdoptRecord(std::move(record));
}

LdmDgAccess::LdmDgAccess(LdmDgAccess* source, LdmComputer* owner) : computer(owner) {
  std::memcpy(hostGuid, source->hostGuid, sizeof(hostGuid));
  std::memcpy(groupGuid, source->groupGuid, sizeof(groupGuid));
  std::memcpy(groupName, source->groupName, sizeof(groupName));
  groupIndex = source->groupIndex;
  databaseStamp = source->databaseStamp;
  std::memcpy(databaseHeader, source->databaseHeader, sizeof(databaseHeader));
  lastUsedBlock = source->lastUsedBlock;
  commitCounter = source->commitCounter;
  nextRid = source->nextRid;
  rootLike = source->rootLike;

  // The disk list of the copy is built from the owner's disks of this group,
  // walked oldest first so that the copy keeps the owner's newest-first order.
  if (owner != nullptr) {
    std::vector<LdmDisk*> members;
    for (LdmDisk* d = owner->disks; d != nullptr; d = d->nextInComputer)
      if (std::memcmp(d->hostGuid, hostGuid, sizeof(hostGuid)) == 0 &&
          std::memcmp(d->groupGuid, groupGuid, sizeof(groupGuid)) == 0 &&
          std::memcmp(d->groupName, groupName, sizeof(groupName)) == 0)
        members.push_back(d);
    for (auto it = members.rbegin(); it != members.rend(); ++it) AddDisk(*it);
  }

  // Records: copied oldest first so the list keeps its order, then every
  // link pointed at the copy of its target.
  std::vector<const LdmRecord*> order;
  for (const LdmRecord* r = source->records; r != nullptr; r = r->next) order.push_back(r);
  std::unordered_map<const LdmRecord*, LdmRecord*> copies;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto copy = std::make_unique<LdmRecord>(**it);
    copies[*it] = copy.get();
    AdoptRecord(std::move(copy));
  }
  auto mapped = [&copies](LdmRecord* r) -> LdmRecord* {
    if (r == nullptr) return nullptr;
    auto found = copies.find(r);
    return found != copies.end() ? found->second : nullptr;
  };
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    r->parent = mapped(r->parent);
    r->diskParent = mapped(r->diskParent);
    r->firstChild = mapped(r->firstChild);
    r->nextSibling = mapped(r->nextSibling);
    r->nextDiskSibling = mapped(r->nextDiskSibling);
  }
  if (source->primaryDisk != nullptr) primaryDisk = FindLdmDiskByRid(source->primaryDisk->rid);
  source->cloneLink = this;
}

LdmDgAccess::~LdmDgAccess() = default;

Common::GuidTemplate<Common::LittleEndian> LdmDgAccess::GetGroupGuid() const {
  Common::GuidTemplate<Common::LittleEndian> guid;
  if (!Common::Text2Guid(guid, groupGuid)) guid = {};
  return guid;
}

LdmRecord* LdmDgAccess::AdoptRecord(std::unique_ptr<LdmRecord> record) {
  LdmRecord* r = record.get();
  m_ownedRecords.push_back(std::move(record));
  AddRecord(r);
  return r;
}

void LdmDgAccess::AddDisk(LdmDisk* disk) {
  disk->group = this;
  disk->nextInGroup = disks;
  disks = disk;
}

void LdmDgAccess::RemoveDisk(LdmDisk* disk) {
  if (disk_group_cpp::UnlinkFromChain(disks, disk, &LdmDisk::nextInGroup)) disk->nextInGroup = nullptr;
}

void LdmDgAccess::AddRecord(LdmRecord* record) {
  record->next = records;
  records = record;
}

void LdmDgAccess::RemoveRecord(LdmRecord* record) { disk_group_cpp::UnlinkFromChain(records, record, &LdmRecord::next); }

void LdmDgAccess::RemoveParent(LdmRecord* record) {
  LdmRecord* parent = record->parent;
  if (parent == nullptr) return;
  if (parent->childCount > 0) --parent->childCount;
  disk_group_cpp::UnlinkFromChain(parent->firstChild, record, &LdmRecord::nextSibling);
}

void LdmDgAccess::RemoveDiskParent(LdmRecord* record) {
  LdmRecord* parent = record->diskParent;
  if (parent == nullptr) return;
  if (parent->childCount > 0) --parent->childCount;
  disk_group_cpp::UnlinkFromChain(parent->firstChild, record, &LdmRecord::nextDiskSibling);
}

void LdmDgAccess::RemoveRecordSuper(LdmRecord* record) {
  if (record->kind == LdmRecordPlex) {
    RemoveParent(record);
  } else if (record->kind == LdmRecordSubdisk) {
    RemoveParent(record);
    RemoveDiskParent(record);
  }
  RemoveRecord(record);
}

LdmRecord* LdmDgAccess::FindByRid(unsigned long long rid) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->rid == rid) return r;
  return nullptr;
}

LdmRecord* LdmDgAccess::FindByVolNum(unsigned int number) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->kind == LdmRecordVolume && r->volumeNumber == number) return r;
  return nullptr;
}

LdmRecord* LdmDgAccess::FindVolumeByLuid(unsigned int luid) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->kind == LdmRecordVolume && r->luid == luid) return r;
  return nullptr;
}

LdmDisk* LdmDgAccess::FindLdmDiskByRid(unsigned long long rid) const {
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup)
    if (d->rid == rid) return d;
  return nullptr;
}

LdmVolume* LdmDgAccess::FindLdmVolumeByRid(unsigned long long rid) const {
  for (LdmVolume* v = volumes; v != nullptr; v = v->nextInGroup)
    if (v->rid == rid) return v;
  return nullptr;
}

LdmRecord* LdmDgAccess::GetVolumeRecordBySubdisk(const LdmRecord* subdisk) {
  if (subdisk == nullptr || subdisk->parent == nullptr) return nullptr;
  return subdisk->parent->parent;
}

bool LdmDgAccess::IsGroupContainGptDisk() const {
  for (const LdmDisk* d = disks; d != nullptr; d = d->nextInGroup)
    if (d->gpt) return true;
  return false;
}

unsigned long long LdmDgAccess::FindMaxRid() const {
  unsigned long long max = 0;
  for (const LdmRecord* r = records; r != nullptr; r = r->next) max = std::max(max, r->rid);
  return max;
}

unsigned long long LdmDgAccess::FindMaxLogCommitId() const {
  unsigned long long max = 0;
  for (const LdmRecord* r = records; r != nullptr; r = r->next) max = std::max(max, disk_group_cpp::DiskGroupCommitValue(*r));
  return max;
}

unsigned long long LdmDgAccess::GenerateRid() { return nextRid++; }

unsigned long long LdmDgAccess::GenerateLogCommitId() {
  commitCounter += 2;
  return commitCounter;
}

unsigned int LdmDgAccess::GenerateVolNumber() const {
  // Sorted once, so a group of many volumes costs one pass, not one walk per
  // candidate number.
  std::vector<unsigned int> used;
  for (const LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->kind == LdmRecordVolume && r->volumeNumber >= 5) used.push_back(r->volumeNumber);
  std::sort(used.begin(), used.end());
  unsigned int candidate = 5;
  for (unsigned int n : used) {
    if (n > candidate) break;
    if (n == candidate) {
      if (candidate == 0xFFFFFFFEU) return 0;
      ++candidate;
    }
  }
  return candidate;
}

const LdmRecord* LdmDgAccess::FirstPlex(const LdmRecord* volume) const {
  return volume != nullptr ? volume->firstChild : nullptr;
}

const LdmDisk* LdmDgAccess::DiskOf(const LdmRecord* subdisk) const { return FindLdmDiskByRid(subdisk->diskRid); }

const LdmRecord* LdmDgAccess::DiskRecordOf(const LdmRecord* subdisk) const {
  if (subdisk->diskParent != nullptr) return subdisk->diskParent;
  return FindByRid(subdisk->diskRid);
}

LdmVolType LdmDgAccess::GetLdmInternalVolumeType(const LdmRecord* volume) const {
  const LdmRecord* plex = FirstPlex(volume);
  if (plex == nullptr) return LdmVolTypeUnknown;
  if (volume->childCount != 1) {
    if (plex->layout == kLdmLayoutStripe) return LdmVolTypeMirrorOfStripes;
    if (plex->layout == kLdmLayoutConcat) return LdmVolTypeMirror;
    return LdmVolTypeUnknown;
  }
  switch (plex->layout) {
    case kLdmLayoutRaid:
      return (volume->volumeFlags & kLdmVolumeFlagNt4Parity) != 0 ? LdmVolTypeParityFlagged : LdmVolTypeParity;
    case kLdmLayoutStripe:
      return LdmVolTypeStriped;
    case kLdmLayoutConcat: {
      const LdmRecord* first = plex->firstChild;
      if (first == nullptr) return LdmVolTypeUnknown;
      for (const LdmRecord* sd = first; sd != nullptr; sd = sd->nextSibling)
        if (sd->diskRid != first->diskRid) return LdmVolTypeSpanned;
      return LdmVolTypeSimple;
    }
    default:
      return LdmVolTypeUnknown;
  }
}

unsigned long long LdmDgAccess::GetStripeSize(const LdmRecord* volume) const {
  const LdmRecord* plex = FirstPlex(volume);
  return plex != nullptr ? plex->stripeSize : 0;
}

unsigned int LdmDgAccess::GetNumberOfRAIDDisks(const LdmRecord* volume) const {
  const LdmRecord* plex = FirstPlex(volume);
  return plex != nullptr ? GetNumberOfPlexDisks(plex) : 1;
}

unsigned int LdmDgAccess::GetNumberOfPlexDisks(const LdmRecord* plex) const {
  unsigned int max = 0;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) max = std::max(max, sd->column);
  return max + 1;
}

unsigned long long LdmDgAccess::GetPlexPerDiskSize(const LdmRecord* plex) const {
  unsigned long long max = 0;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    max = std::max(max, sd->volumeOffset + sd->size);
  return max;
}

LdmRecord* LdmDgAccess::FindLastSpanSd(const LdmRecord* plex) const {
  LdmRecord* last = nullptr;
  for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (last == nullptr || sd->volumeOffset > last->volumeOffset) last = sd;
  return last;
}

LdmRecord* LdmDgAccess::FindLastStripeSd(const LdmRecord* plex, unsigned int column) const {
  LdmRecord* last = nullptr;
  for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->column == column && (last == nullptr || sd->volumeOffset > last->volumeOffset)) last = sd;
  return last;
}

LdmRecord* LdmDgAccess::FindSpanSdEx(const LdmRecord* plex, unsigned long long offset) const {
  for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (offset >= sd->volumeOffset && offset - sd->volumeOffset < sd->size) return sd;
  return nullptr;
}

LdmRecord* LdmDgAccess::FindStripeSdEx(const LdmRecord* plex, unsigned long long offset,
                                       unsigned int column) const {
  for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->column == column && offset >= sd->volumeOffset && offset - sd->volumeOffset < sd->size) return sd;
  return nullptr;
}

unsigned int LdmDgAccess::GetStripeIndexForDisk(const LdmRecord* plex, unsigned long long diskRid) const {
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->diskRid == diskRid) return sd->column;
  return kLdmNoColumn;
}

unsigned long long LdmDgAccess::GetDiskRidByStripeIndex(const LdmRecord* plex, unsigned int column) const {
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->column == column) return sd->diskRid;
  return 0;
}

bool LdmDgAccess::IsPlexBasedOnDisk(const LdmRecord* plex, unsigned long long diskRid) const {
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->diskRid == diskRid) return true;
  return false;
}

bool LdmDgAccess::IsVolumeBasedOnDisk(const LdmRecord* volume, unsigned long long diskRid) const {
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (IsPlexBasedOnDisk(plex, diskRid)) return true;
  return false;
}

void LdmDgAccess::SetSyncPosition(LdmRecord* volume, unsigned long long position) const {
  const LdmVolType type = GetLdmInternalVolumeType(volume);
  if (type == LdmVolTypeMirror || type == LdmVolTypeMirrorOfStripes) {
    volume->syncPosition = std::min(position, volume->volumeSize);
  } else if (type == LdmVolTypeParity || type == LdmVolTypeParityFlagged) {
    const unsigned long long c = GetNumberOfRAIDDisks(volume);
    // A parity plex of one column has no data share to scale by.
    if (c < 2) return;
    volume->syncPosition = ((position * c) / (c - 1)) / c;
  }
}

bool LdmDgAccess::IsColumnFailed(const LdmRecord* volume, unsigned int column) const {
  const LdmRecord* plex = FirstPlex(volume);
  if (plex == nullptr) return false;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    if (sd->column != column) continue;
    const LdmDisk* disk = DiskOf(sd);
    if (disk == nullptr || disk->state == LdmDiskMissing) return true;
  }
  return false;
}

bool LdmDgAccess::IsColumnStalled(const LdmRecord* volume, unsigned int column) const {
  const LdmRecord* plex = FirstPlex(volume);
  if (plex == nullptr) return false;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    if (sd->column != column) continue;
    const LdmDisk* disk = DiskOf(sd);
    if (disk == nullptr) return false;
    if (disk->state == LdmDiskStalled) return true;
    const LdmRecord* diskRecord = DiskRecordOf(sd);
    if (diskRecord != nullptr && (diskRecord->diskFlags & kLdmDiskFlagSynchronizing) != 0 &&
        (diskRecord->diskFlags & kLdmDiskFlagsSyncHealthy) != kLdmDiskFlagsSyncHealthy)
      return true;
  }
  return false;
}

bool LdmDgAccess::IsColumnHealthy(const LdmRecord* volume, unsigned int column) const {
  return !IsColumnFailed(volume, column) && !IsColumnStalled(volume, column);
}

unsigned int LdmDgAccess::GetFailedRAID5ColumnIdx(const LdmRecord* volume) const {
  if (FirstPlex(volume) == nullptr) return kLdmNoColumn;
  const unsigned int columns = GetNumberOfRAIDDisks(volume);
  for (unsigned int c = 0; c < columns; ++c)
    if (IsColumnFailed(volume, c)) return c;
  return kLdmNoColumn;
}

bool LdmDgAccess::IsPlexFailed(const LdmRecord* plex) const {
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    const LdmDisk* disk = DiskOf(sd);
    if (disk == nullptr || disk->state == LdmDiskMissing || disk->state == LdmDiskCorrupted) return true;
  }
  return false;
}

bool LdmDgAccess::IsPlexStalled(const LdmRecord* plex) const {
  if (IsPlexFailed(plex)) return false;
  if ((plex->plexFlags & kLdmPlexFlagStalled) != 0) return true;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    const LdmDisk* disk = DiskOf(sd);
    if (disk == nullptr) return false;
    if (disk->state == LdmDiskStalled) return true;
  }
  return false;
}

bool LdmDgAccess::IsPlexHealthy(const LdmRecord* plex) const {
  if (IsPlexFailed(plex) || IsPlexStalled(plex)) return false;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    const LdmRecord* diskRecord = DiskRecordOf(sd);
    if (diskRecord != nullptr && (diskRecord->diskFlags & kLdmDiskFlagSynchronizing) != 0 &&
        diskRecord->diskFlags != kLdmDiskFlagsSyncHealthy)
      return false;
    const LdmDisk* disk = DiskOf(sd);
    if (disk == nullptr) return false;
    if (disk->state != LdmDiskDynamic && disk->state != LdmDiskNoName) return false;
  }
  return true;
}

LdmRecord* LdmDgAccess::FindStalledActivablePlex(const LdmRecord* volume, const LdmRecord* after) const {
  LdmRecord* plex = after != nullptr ? after->nextSibling : volume->firstChild;
  for (; plex != nullptr; plex = plex->nextSibling)
    if (IsPlexStalled(plex)) return plex;
  return nullptr;
}

LdmRecord* LdmDgAccess::FindFirstHealthyPlex(const LdmRecord* volume) const {
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (IsPlexHealthy(plex)) return plex;
  return nullptr;
}

bool LdmDgAccess::CheckIfPlexIsValidForIo(const LdmRecord* plex) const {
  if ((plex->plexFlags & kLdmPlexFlagStalled) != 0) return false;
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    const LdmDisk* disk = DiskOf(sd);
    if (disk == nullptr || disk->state != LdmDiskDynamic) return false;
  }
  return true;
}

bool LdmDgAccess::IsVolumeRedundant(const LdmRecord* volume) const {
  return volume->plexCount != 1 || volume->volumeType == kLdmVolumeTypeRaid5;
}

bool LdmDgAccess::IsDiskNonRedundant(const LdmDisk* disk) const {
  for (const LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->kind != LdmRecordSubdisk || r->diskRid != disk->rid) continue;
    const LdmRecord* volume = GetVolumeRecordBySubdisk(r);
    if (volume != nullptr && IsVolumeRedundant(volume)) return false;
  }
  return true;
}

bool LdmDgAccess::IsVolumeStallable(const LdmRecord* volume) const {
  switch (GetLdmInternalVolumeType(volume)) {
    case LdmVolTypeMirror:
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged:
    case LdmVolTypeMirrorOfStripes:
      return true;
    default:
      return false;
  }
}

bool LdmDgAccess::IsRetainableVolume(const LdmVolume* volume) const {
  if (volume == nullptr || volume->record == nullptr) return true;
  if (volume->type != LdmVolTypeSimple && volume->type != LdmVolTypeMirror) return false;
  for (const LdmRecord* plex = volume->record->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (plex->firstChild != nullptr && plex->firstChild->nextSibling != nullptr) return false;
  return true;
}

void LdmDgAccess::ClearUsage() {
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup) d->used = false;
}

void LdmDgAccess::ClearRecordBinding() {
  for (LdmRecord* r = records; r != nullptr; r = r->next) r->binding = 0;
}

void LdmDgAccess::ClearRollbackMarks() {
  for (LdmRecord* r = records; r != nullptr; r = r->next) r->rollback = false;
}

void LdmDgAccess::ClearDiskSynchronize(LdmRecord* diskRecord) {
  if ((diskRecord->diskFlags & kLdmDiskFlagSynchronizing) == 0) return;
  diskRecord->diskFlags &= ~kLdmDiskFlagSynchronizing;
  diskRecord->logId = GenerateLogCommitId();
}

Common::Error LdmDgAccess::ConvertStalledToDynamic(LdmDisk* disk) {
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->kind != LdmRecordSubdisk || r->diskRid != disk->rid) continue;
    LdmRecord* volume = GetVolumeRecordBySubdisk(r);
    if (volume == nullptr || !IsVolumeStallable(volume)) continue;
    const LdmVolType type = GetLdmInternalVolumeType(volume);
    if (type == LdmVolTypeMirror || type == LdmVolTypeMirrorOfStripes)
      MarkPlexAsStalled(r->parent);
    else
      MarkColumnAsStalled(r);
  }
  disk->state = LdmDiskDynamic;
  return Common::Error();
}

}  // namespace Fdisk
