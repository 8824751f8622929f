// Volume-level queries and deletions of a disk group: health and
// synchronisation state, the GUID, the layout a volume device is built
// from, and the removal of volumes, plexes and parity columns.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace volume_state_cpp { namespace {

constexpr unsigned int kPlexFlagNeedsSync = 0x8;
constexpr unsigned int kDeleteReactivate = 0x4;

Common::Error Fail(unsigned int code, const unsigned short* text) { return Common::Error(COMMON_LOCATION, code, text); }

bool StartsWith(const void* field, const char* word) { return std::memcmp(field, word, std::strlen(word)) == 0; }
// The word and its terminating zero.
bool IsActive(const void* field) { return std::memcmp(field, "ACTIVE", 7) == 0; }

bool Usable(unsigned int state) { return state == LdmDiskDynamic || state == LdmDiskStalled; }

std::vector<LdmRecord*> Children(const LdmRecord* parent) {
  std::vector<LdmRecord*> all;
  for (LdmRecord* c = parent->firstChild; c != nullptr; c = c->nextSibling) all.push_back(c);
  return all;
}

} }  // namespace volume_state_cpp

unsigned int LdmDgAccess::GetVolumeState(const LdmRecord* volume) {
  const LdmVolType type = GetVolumeType(volume);
  const LdmRecord* first = volume->firstChild;
  switch (type) {
    case LdmVolTypeMirror:
    case LdmVolTypeMirrorOfStripes: {
      if (first == nullptr) return LdmVolStateFailed;
      unsigned int good = 0, broken = 0;
      for (const LdmRecord* plex = first; plex != nullptr; plex = plex->nextSibling) {
        bool ok = true;
        for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
          const LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
          if (d == nullptr) return LdmVolStateUnknown;
          if (d->state != LdmDiskDynamic) {
            ok = false;
            break;
          }
        }
        ++(ok ? good : broken);
      }
      if (good == 0) return LdmVolStateFailed;
      return broken != 0 ? LdmVolStateDegraded : LdmVolStateHealthy;
    }
    case LdmVolTypeSimple:
    case LdmVolTypeSpanned:
    case LdmVolTypeStriped:
      if (first == nullptr) {
        LdmLogFast("GetVolumeState: Plex not found");
        return LdmVolStateUnknown;
      }
      for (const LdmRecord* sd = first->firstChild; sd != nullptr; sd = sd->nextSibling) {
        const LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
        if (d == nullptr) {
          LdmLogFast("GetVolumeState: Disk not found");
          return LdmVolStateUnknown;
        }
        if (!volume_state_cpp::Usable(d->state)) return LdmVolStateFailed;
      }
      return LdmVolStateHealthy;
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged: {
      if (first == nullptr) return LdmVolStateUnknown;
      ClearUsage();
      unsigned int lost = 0;
      // Parity stands in for one column: two columns lost are a failed
      // volume even when one missing disk held both.
      std::vector<unsigned int> lostColumns;
      for (const LdmRecord* sd = first->firstChild; sd != nullptr; sd = sd->nextSibling) {
        LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
        if (d == nullptr) return LdmVolStateUnknown;
        if (d->state != LdmDiskDynamic &&
            std::find(lostColumns.begin(), lostColumns.end(), sd->column) == lostColumns.end())
          lostColumns.push_back(sd->column);
        if (!d->used && d->state != LdmDiskDynamic) {
          d->used = true;
          ++lost;
        }
      }
      ClearUsage();
      if (lost >= 2 || lostColumns.size() >= 2) return LdmVolStateFailed;
      return lost == 1 ? LdmVolStateDegraded : LdmVolStateHealthy;
    }
    default:
      return LdmVolStateUnknown;
  }
}

unsigned int LdmDgAccess::GetVolumeStateEx(const LdmRecord* volume) const {
  if (volume_state_cpp::StartsWith(volume->volumeState, "SYNC")) return 1;
  if (volume_state_cpp::StartsWith(volume->volumeState, "ACTIVE")) return 0;
  return 2;
}

bool LdmDgAccess::IsVolumeSynchronized(const LdmRecord* volume) const {
  if (!volume_state_cpp::IsActive(volume->volumeState)) return false;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    if ((plex->plexFlags & (kLdmPlexFlagStalled | volume_state_cpp::kPlexFlagNeedsSync)) != 0 || !volume_state_cpp::IsActive(plex->plexState)) return false;
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      if ((sd->subdiskFlags & kLdmSubdiskFlagColumnStalled) != 0) return false;
  }
  return true;
}

void LdmDgAccess::ClearVolumeSynchronize(LdmRecord* volume) {
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
      if ((sd->subdiskFlags & kLdmSubdiskFlagColumnStalled) == 0) continue;
      sd->subdiskFlags &= ~kLdmSubdiskFlagColumnStalled;
      sd->commitId = GenerateLogCommitId();
    }
    if ((plex->plexFlags & (kLdmPlexFlagStalled | volume_state_cpp::kPlexFlagNeedsSync)) != 0) {
      plex->plexFlags &= ~(kLdmPlexFlagStalled | volume_state_cpp::kPlexFlagNeedsSync);
      plex->commitId = GenerateLogCommitId();
    }
    if (!volume_state_cpp::IsActive(plex->plexState)) {
      std::memset(plex->plexState, 0, sizeof(plex->plexState));
      std::memcpy(plex->plexState, "ACTIVE", 7);
      plex->commitId = GenerateLogCommitId();
    }
  }
  if (!volume_state_cpp::IsActive(volume->volumeState)) {
    std::memset(volume->volumeState, 0, sizeof(volume->volumeState));
    std::memcpy(volume->volumeState, "ACTIVE", 7);
    volume->commitId = GenerateLogCommitId();
  }
  if (computer != nullptr)
    if (LdmVolume* v = computer->FindVolumeByInternalInfo(volume, this)) v->Update();
}

void LdmDgAccess::GetVolumeGuid(Common::GuidTemplate<Common::LittleEndian>& out, const LdmRecord* volume) const {
  const unsigned char* g = volume->volumeGuid;
  const unsigned char bytes[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                                   g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
  out = Common::GuidTemplate<Common::LittleEndian>::FromBytes(bytes);
}

Common::Error LdmDgAccess::GetVolumeLayout(const LdmRecord* volume, LdmVolLayout* entries, unsigned int& count) const {
  unsigned int needed = 0;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) ++needed;
  const unsigned int given = count;
  count = needed;
  if (given == 0) return Common::Error();
  if (given < needed) return volume_state_cpp::Fail(ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE11);
  // A plex still to be synchronised, or a parity column marked stalled,
  // holds stale data: it is handed over offline when another plex, or the
  // parity, can give the data in its place.
  unsigned int currentPlexes = 0;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if ((plex->plexFlags & (kLdmPlexFlagStalled | volume_state_cpp::kPlexFlagNeedsSync)) == 0) ++currentPlexes;
  unsigned int i = 0;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    const bool plexStale = (plex->plexFlags & kLdmPlexFlagStalled) != 0 ||
                           ((plex->plexFlags & volume_state_cpp::kPlexFlagNeedsSync) != 0 && currentPlexes != 0);
    std::vector<unsigned int> staleColumns;
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      if ((sd->subdiskFlags & kLdmSubdiskFlagColumnStalled) != 0 &&
          std::find(staleColumns.begin(), staleColumns.end(), sd->column) == staleColumns.end())
        staleColumns.push_back(sd->column);
    const bool parity = plex->layout == kLdmLayoutRaid && staleColumns.size() == 1;
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling, ++i) {
      LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
      if (d == nullptr) {
        LdmLogFast("GetVolumeLayout: Can't get disk access object for rid = %d", static_cast<int>(sd->diskRid));
        return volume_state_cpp::Fail(ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED);
      }
      LdmVolLayout& e = entries[i];
      e.disk = d;
      e.present = volume_state_cpp::Usable(d->state);
      e.start = e.present ? d->publicStart + sd->start : sd->start;
      e.size = sd->size;
      e.volumeOffset = sd->volumeOffset;
      e.plexIndex = plex->GetPlexVolIndex();
      e.columnIndex = sd->column;
      e.plexStalled = plexStale || (parity && sd->column == staleColumns.front()) ? 1 : 0;
      e.diskState = e.present ? d->state : static_cast<unsigned int>(LdmDiskMissing);
    }
  }
  return Common::Error();
}

LdmRecord* LdmDgAccess::GetPlexByPlexIdx(const LdmRecord* volume, unsigned int index) const {
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (plex->GetPlexVolIndex() == index) return plex;
  return nullptr;
}

unsigned int LdmDgAccess::GetDiskVolPlexIndex(const LdmRecord* volume, unsigned long long diskRid) const {
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (IsPlexBasedOnDisk(plex, diskRid)) return plex->GetPlexVolIndex();
  return 0;
}

Common::Error LdmDgAccess::DeleteRAID5ColumnInternal(LdmRecord* plex, unsigned int column) {
  for (LdmRecord* sd : volume_state_cpp::Children(plex)) {
    if (sd->column != column) continue;
    const unsigned long long diskRid = sd->diskRid;
    FreeRecord(sd);
    LdmDisk* d = FindLdmDiskByRid(diskRid);
    if (d != nullptr && volume_state_cpp::Usable(d->state)) d->GetLdmFreeSpaces();
  }
  return Common::Error();
}

Common::Error LdmDgAccess::DeletePlex(LdmRecord*, LdmRecord* plex) {
  for (LdmRecord* sd : volume_state_cpp::Children(plex)) {
    const unsigned long long diskRid = sd->diskRid;
    FreeRecord(sd);
    LdmDisk* d = FindLdmDiskByRid(diskRid);
    if (d != nullptr && volume_state_cpp::Usable(d->state)) d->GetLdmFreeSpaces();
  }
  FreeRecord(plex);
  return Common::Error();
}

void LdmDgAccess::RemoveVolumeObject(const LdmRecord* volume) {
  if (computer == nullptr) return;
  LdmVolume* found = computer->FindVolumeByInternalInfo(volume, this);
  if (found == nullptr) return;
  for (LdmVolume** at = &volumes; *at != nullptr; at = &(*at)->nextInGroup) {
    if (*at != found) continue;
    *at = found->nextInGroup;
    found->nextInGroup = nullptr;
    return;
  }
}

void LdmDgAccess::DeleteVolume(LdmRecord* volume, unsigned int options) {
  if ((options & volume_state_cpp::kDeleteReactivate) != 0 && ReactivateDisksByVolume(volume).Failed()) {
    LdmLogFast("DeleteVolume: auto reactivation of stalled disks failed");
    return;
  }
  for (LdmRecord* plex : volume_state_cpp::Children(volume)) (void)DeletePlex(volume, plex);
  LdmVolume* object = computer != nullptr ? computer->FindVolumeByInternalInfo(volume, this) : nullptr;
  RemoveVolumeObject(volume);
  if (computer != nullptr) computer->RemoveVolumeObject(volume, this);
  // Off both lists, the object has no other owner.
  delete object;
  FreeRecord(volume);
}

Common::Error LdmDgAccess::RemoveOrdinaryVolumeFromDisk(LdmRecord* volume, unsigned long long) {
  DeleteVolume(volume, 0);
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveRAID5VolumeFromDisk(LdmRecord* volume, unsigned long long diskRid) {
  LdmRecord* plex = volume->firstChild;
  if (plex == nullptr) {
    DeleteVolume(volume, 0);
    return Common::Error();
  }
  const unsigned int column = GetStripeIndexForDisk(plex, diskRid);
  if (column != kLdmNoColumn) (void)DeleteRAID5ColumnInternal(plex, column);
  unsigned int remaining = 0;
  for (unsigned int c = 0; c < plex->columnCount; ++c) {
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
      if (sd->column != c) continue;
      ++remaining;
      break;
    }
  }
  if (remaining + 1 < plex->columnCount) DeleteVolume(volume, 0);
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveMirroredVolumeFromDisk(LdmRecord* volume, unsigned long long diskRid) {
  for (;;) {
    LdmRecord* on = nullptr;
    for (LdmRecord* plex = volume->firstChild; plex != nullptr && on == nullptr; plex = plex->nextSibling)
      if (IsPlexBasedOnDisk(plex, diskRid)) on = plex;
    if (on == nullptr) break;
    (void)DeletePlex(volume, on);
  }
  if (volume->firstChild == nullptr) DeleteVolume(volume, 0);
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveVolumeFromDisk(LdmRecord* volume, unsigned long long diskRid) {
  switch (GetVolumeType(volume)) {
    case LdmVolTypeMirror:
    case LdmVolTypeMirrorOfStripes:
      return RemoveMirroredVolumeFromDisk(volume, diskRid);
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged:
      return RemoveRAID5VolumeFromDisk(volume, diskRid);
    default:
      return RemoveOrdinaryVolumeFromDisk(volume, diskRid);
  }
}

}  // namespace Fdisk
