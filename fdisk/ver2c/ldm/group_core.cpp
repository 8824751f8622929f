// The group's construction from a disk, its look-ups by name and GUID, the
// names it gives new records, the rollback of a failed volume operation and
// the rebuilding of the record tree from the RIDs.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/named_vars.h"

namespace Fdisk {
namespace group_core_cpp { namespace {

constexpr std::size_t kNameMax = 31;

void StoreName(LdmRecord* record, const char* name) {
  static_assert(sizeof(record->name) > kNameMax);
  // Names are cut to what a record holds; the cut is meant, so the copy is
  // bounded by hand rather than by a truncating string copy.
  std::memset(record->name, 0, sizeof(record->name));
  std::memcpy(record->name, name, strnlen(name, kNameMax));
}

} }  // namespace group_core_cpp

LdmDgAccess::LdmDgAccess(LdmDisk* disk) : computer(disk->GetLocalLdmComputer()) {
  std::memcpy(hostGuid, disk->hostGuid, sizeof(hostGuid));
  std::memcpy(groupGuid, disk->groupGuid, sizeof(groupGuid));
  std::memcpy(groupName, disk->groupName, sizeof(groupName));
  groupName[sizeof(groupName) - 1] = 0;
  LdmLogFast("-------------------------------------");
  LdmLogFast("Detect Disk Group = '%s'", groupName);
}

Common::Error LdmDgAccess::ReselectPrimaryDisk() {
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup) {
    if (d != primaryDisk && d->state == LdmDiskDynamic) {
      primaryDisk = d;
      return Common::Error();
    }
  }
  primaryDisk = nullptr;
  return MakeError(COMMON_LOCATION, ErrorCode::kNoDisk);
}

LdmRecord* LdmDgAccess::FindByName(const char* name) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (std::strncmp(r->name, name, sizeof(r->name)) == 0) return r;
  return nullptr;
}

LdmRecord* LdmDgAccess::FindVolumeByBinGuid(const unsigned char* guid) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->kind == LdmRecordVolume && std::memcmp(r->volumeGuid, guid, sizeof(r->volumeGuid)) == 0) return r;
  return nullptr;
}

LdmRecord* LdmDgAccess::FindVolumeByGuidEx(const Guid& guid) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->kind != LdmRecordVolume) continue;
    Guid own;
    GetVolumeGuid(own, r);
    if (own == guid) return r;
  }
  return nullptr;
}

LdmRecord* LdmDgAccess::FindDiskByGuid(const char* guidText) const {
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->kind == LdmRecordDisk && std::strncmp(r->diskGuid, guidText, 64) == 0) return r;
  return nullptr;
}

LdmDisk* LdmDgAccess::FindDiskByDiskRec(const LdmRecord* diskRecord) const {
  if (diskRecord == nullptr || diskRecord->version != 3) return nullptr;
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup)
    if (std::strncmp(d->diskGuid, diskRecord->diskGuid, 64) == 0) return d;
  return nullptr;
}

namespace group_core_cpp { namespace {

// "<prefix><n>" or "<parent>-<nn>", the parent cut so the suffix fits.
void Candidate(char* out, std::size_t size, const char* stem, bool suffixed, unsigned int n) {
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), suffixed ? "-%02u" : "%u", n);
  const std::size_t room = kNameMax - std::strlen(suffix);
  std::snprintf(out, size, "%.*s%s", static_cast<int>(room), stem, suffix);
}

void Generate(LdmDgAccess* group, LdmRecord* record, const char* stem, bool suffixed) {
  char name[64];
  for (unsigned int n = 1;; ++n) {
    Candidate(name, sizeof(name), stem, suffixed, n);
    if (group->FindByName(name) == nullptr) break;
  }
  StoreName(record, name);
}

} }  // namespace group_core_cpp

void LdmDgAccess::GenerateDiskName(LdmRecord* disk) { group_core_cpp::Generate(this, disk, "Disk", false); }

void LdmDgAccess::GenerateVolName(LdmRecord* volume, LdmVolType type) {
  const char* prefix = nullptr;
  switch (type) {
    case LdmVolTypeSimpleInOneRegion:
    case LdmVolTypeSimple:
    case LdmVolTypeSpanned:
    case LdmVolTypeMirror: prefix = "Volume"; break;
    case LdmVolTypeStriped:
    case LdmVolTypeMirrorOfStripes: prefix = "Stripe"; break;
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged: prefix = "Raid"; break;
    default: return;
  }
  group_core_cpp::Generate(this, volume, prefix, false);
}

void LdmDgAccess::GenerateVolPlex(LdmRecord* plex) {
  if (plex->parent == nullptr) return;
  char parent[33] = {};
  std::memcpy(parent, plex->parent->name, sizeof(plex->parent->name));
  group_core_cpp::Generate(this, plex, parent, true);
}

void LdmDgAccess::GenerateSdName(LdmRecord* subdisk) {
  if (subdisk->diskParent == nullptr) return;
  char parent[33] = {};
  std::memcpy(parent, subdisk->diskParent->name, sizeof(subdisk->diskParent->name));
  group_core_cpp::Generate(this, subdisk, parent, true);
}

void LdmDgAccess::SetDriveHint(LdmRecord* volume, const char* text) {
  std::memset(volume->driveHint, 0, sizeof(volume->driveHint));
  if (text != nullptr) {
    std::strncpy(volume->driveHint, text, sizeof(volume->driveHint) - 1);
  } else {
    volume->driveHint[0] = ' ';
  }
}

Common::Error LdmDgAccess::RemoveFromDiskDisk(unsigned long long rid) {
  if (LdmRecord* r = FindByRid(rid)) FreeRecord(r);
  return Common::Error();
}

unsigned long long LdmDgAccess::ComputePrivAreaLocation(const LdmDisk* disk) const {
  if (disk->disk == nullptr) throw NamedVars::Error::Make(COMMON_LOCATION, ErrorCode::kNamedVarsNotFound);
  const AdvancedLocus locus = NamedVars::Get(disk->disk->GetProperties(), NamedVars::Key::AdvancedLocus);
  // A disk too small for the area has no place for it, rather than one
  // wrapped past the end.
  if (locus.GetMaxNtSector() < 2047) throw Error::Make(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb);
  return locus.GetMaxNtSector() - 2047;
}

void LdmDgAccess::FreeRecord(LdmRecord* record) {
  RemoveRecordSuper(record);
  // No child keeps a link to the record that goes.
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->parent == record) r->parent = nullptr;
    if (r->diskParent == record) r->diskParent = nullptr;
  }
  for (LdmVolume* v = volumes; v != nullptr; v = v->nextInGroup)
    if (v->record == record) v->record = nullptr;
  auto it = std::find_if(m_ownedRecords.begin(), m_ownedRecords.end(),
                         [record](const std::unique_ptr<LdmRecord>& r) { return r.get() == record; });
  if (it != m_ownedRecords.end()) m_ownedRecords.erase(it);
}

void LdmDgAccess::PrepareRecordForRollback(const LdmRecord* record) {
  m_rollbackCache.insert(m_rollbackCache.begin(), std::make_unique<LdmRecord>(record));
}

void LdmDgAccess::MarkVolumeForRollback(LdmRecord* volume) {
  MarkRecordForRollback(volume);
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    MarkRecordForRollback(plex);
    for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) MarkRecordForRollback(sd);
  }
}

void LdmDgAccess::PrepareVolumeForRollback(LdmRecord* volume) {
  ClearRollbackMarks();
  DeleteRollbackCache();
  if (volume == nullptr) return;
  PrepareRecordForRollback(volume);
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    PrepareRecordForRollback(plex);
    for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) PrepareRecordForRollback(sd);
  }
  MarkVolumeForRollback(volume);
}

void LdmDgAccess::RollbackRemoveMarkedRecords() {
  std::vector<LdmRecord*> marked;
  for (LdmRecord* r = records; r != nullptr; r = r->next)
    if (r->rollback) marked.push_back(r);
  for (LdmRecord* r : marked) FreeRecord(r);
}

void LdmDgAccess::DeleteRollbackCache() { m_rollbackCache.clear(); }

void LdmDgAccess::CancelRollback() {
  ClearRollbackMarks();
  DeleteRollbackCache();
}

void LdmDgAccess::Rollback() {
  RemoveCrossLinks();
  RollbackRemoveMarkedRecords();
  for (std::unique_ptr<LdmRecord>& copy : m_rollbackCache) AdoptRecord(std::move(copy));
  m_rollbackCache.clear();
  RebornCrossLinks();
  // The volume objects follow their records to the copies put back.
  for (LdmVolume* v = volumes; v != nullptr; v = v->nextInGroup)
    if (v->record == nullptr) v->record = FindByRid(v->rid);
  UpdateGroupFreeSpaces();
}

void LdmDgAccess::UpdateGroupFreeSpaces() {
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup)
    if (d->state == LdmDiskDynamic || d->state == LdmDiskStalled) d->GetLdmFreeSpaces();
}

void LdmDgAccess::RemoveCrossLinks() {
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    r->parent = r->diskParent = r->firstChild = nullptr;
    r->nextSibling = r->nextDiskSibling = nullptr;
    r->childCount = 0;
  }
}

unsigned int LdmDgAccess::RebornCrossLinks() {
  unsigned int unlinked = 0;
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->kind == LdmRecordPlex) {
      LdmRecord* volume = FindByRid(r->parentRid);
      if (volume != nullptr && volume->kind == LdmRecordVolume) {
        volume->AddChildIncNum(r);
      } else {
        ++unlinked;
      }
    } else if (r->kind == LdmRecordSubdisk) {
      LdmRecord* plex = FindByRid(r->plexRid);
      LdmRecord* disk = FindByRid(r->diskRid);
      if (plex != nullptr && plex->kind == LdmRecordPlex) {
        plex->AddChildIncNum(r);
      } else {
        ++unlinked;
      }
      if (disk != nullptr && disk->kind == LdmRecordDisk) {
        disk->AddChildDiskIncNum(r);
      } else {
        ++unlinked;
      }
    }
  }
  if (unlinked != 0) LdmLogFast("RebornCrossLinks: %u links without a parent of their kind", unlinked);
  return unlinked;
}

}  // namespace Fdisk
