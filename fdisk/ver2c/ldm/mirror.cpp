// Mirrors of a dynamic volume: a plex added on other disks (its data
// copied from the volume before it counts as a copy), a plex removed with
// its sub-disks, and a plex broken off into a volume of its own.

#include <cstring>
#include <memory>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace mirror_cpp { namespace {

constexpr unsigned int kMirrorReactivate = 0x4;

Common::Error MirrorFail(const char* line, unsigned int code, const unsigned short* text) {
  LdmLogFast("%s", line);
  return Common::Error(COMMON_LOCATION, code, text);
}

void StoreText(char* field, std::size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
}

// By RID: a rollback puts copies of the volume's records in place of the
// ones the operation was given.
void RefreshMirrorObject(LdmDgAccess* group, unsigned long long rid) {
  LdmRecord* volume = group->FindByRid(rid);
  if (LdmComputer* c = group->GetLocalLdmComputer(); c != nullptr && volume != nullptr)
    if (LdmVolume* v = c->FindVolumeByInternalInfo(volume, group)) v->Update();
}

// A plex that holds the volume's data now: healthy and not waiting for a
// copy.
bool IsCurrent(const LdmDgAccess& group, const LdmRecord* plex) {
  return (plex->plexFlags & (kLdmPlexFlagStalled | kLdmPlexFlagNeedsSync)) == 0 && group.IsPlexHealthy(plex);
}

// The checks RemoveMirror and BreakMirror share.
Common::Error CheckMirrorPlex(const LdmDgAccess& group, const LdmRecord* volume, const LdmRecord* plex,
                              const char* typeLine, const char* parentLine) {
  const LdmVolType type = group.GetVolumeType(volume);
  if (type != LdmVolTypeMirror && type != LdmVolTypeMirrorOfStripes)
    return MirrorFail(typeLine, ErrorCode::kLdmInvalidVolumeType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE9);
  if (plex == nullptr || plex->kind != LdmRecordPlex || plex->parent != volume)
    return MirrorFail(parentLine, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER7);
  return Common::Error();
}

} }  // namespace mirror_cpp

Common::Error LdmDgAccess::AddMirror(LdmRecord* volume, LdmRequestSpace* request, unsigned int count,
                                     unsigned int options) {
  const unsigned long long rid = volume->rid;
  const LdmVolType type = GetVolumeType(volume);
  const bool striped = type == LdmVolTypeStriped || type == LdmVolTypeMirrorOfStripes;
  if (type != LdmVolTypeSimple && type != LdmVolTypeSpanned && type != LdmVolTypeMirror && !striped)
    return mirror_cpp::MirrorFail("AddMirror: Invalid volume type for add mirror", ErrorCode::kLdmInvalidVolumeType,
                      TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE10);
  if ((options & mirror_cpp::kMirrorReactivate) != 0) {
    if (Common::Error e = ReactivateDisksByVolume(volume); e.Failed()) {
      LdmLogFast("AddMirror: Failed to reactivate stalled disks by volume");
      return e;
    }
    if (Common::Error e = ReactivateRequestSpaceArray(request, count); e.Failed()) {
      LdmLogFast("AddMirror: Failed to reactivate stalled disks by space request");
      return e;
    }
  }
  if (Common::Error e = ValidateRequestSpaceArray(request, count); e.Failed()) return e;

  PrepareVolumeForRollback(volume);
  Common::Error failed = AddMirrorPlex(volume, request, count);
  if (failed.Failed()) {
    Rollback();
    mirror_cpp::RefreshMirrorObject(this, rid);
    return failed;
  }
  CancelRollback();
  mirror_cpp::RefreshMirrorObject(this, rid);
  return Common::Error();
}

Common::Error LdmDgAccess::AddMirrorPlex(LdmRecord* volume, LdmRequestSpace* request, unsigned int count) {
  const LdmVolType type = GetVolumeType(volume);
  const bool striped = type == LdmVolTypeStriped || type == LdmVolTypeMirrorOfStripes;
  for (unsigned int i = 0; i < count; ++i) {
    if (IsVolumeBasedOnDisk(volume, request[i].diskRid)) {
      LdmLogFast("AddMirror: Can't make mirror on disk (rid=%llx), which is already in volume", request[i].diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID);
    }
  }
  const LdmRecord* first = volume->firstChild;
  if (first == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED2);
  const unsigned long long plexSize = GetPlexPerDiskSize(first);
  const unsigned int columns = striped ? first->columnCount : 1;
  if (striped && count < columns)
    return mirror_cpp::MirrorFail("AddMirror: Too few disks to create mirror", ErrorCode::kLdmInvalidParameter,
                      TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER8);
  const unsigned int used = striped ? columns : count;
  unsigned long long offered = 0;
  for (unsigned int i = 0; i < used; ++i) {
    LdmDisk* disk = FindLdmDiskByRid(request[i].diskRid);
    if (disk == nullptr) {
      LdmLogFast("AddMirror: No Disk access object for disk with rid=%llx", request[i].diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSuchDiskInDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SUCH_DISK_IN_DB);
    }
    if (disk->state == LdmDiskStalled)
      return mirror_cpp::MirrorFail(striped ? "AddMirror: Can't add mirror to stalled disk" : "AddMirror: Can't add mirror on stalled disk",
                        ErrorCode::kLdmStalledDisk, TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK1);
    disk->GetLdmFreeSpaces();
    if (disk->GetTotalFreeSpace() < (striped ? plexSize : request[i].size)) {
      LdmLogFast("AddMirror: No enough free space on disk with rid=%llx", request[i].diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE1);
    }
    offered += request[i].size;
  }
  if (!striped && offered < plexSize)
    return mirror_cpp::MirrorFail("AddMirror: No enough total space on disks", ErrorCode::kLdmNoSpace,
                      TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE2);

  LdmRecord* plex = NewVolumeRecord(volume, LdmRecordPlex);
  GenerateVolPlex(plex);
  mirror_cpp::StoreText(plex->plexState, sizeof(plex->plexState), "ACTIVE");
  // Not a copy of the volume until its data is: the volume device reads
  // around it meanwhile.
  plex->plexFlags = kLdmPlexFlagNeedsSync;
  plex->parentRid = volume->rid;
  plex->commitId = GenerateLogCommitId();
  if (striped) {
    plex->layout = kLdmLayoutStripe;
    plex->stripeSize = first->stripeSize;
    plex->columnCount = first->columnCount;
  } else {
    plex->layout = kLdmLayoutConcat;
  }
  volume->commitId = GenerateLogCommitId();

  if (striped) {
    for (unsigned int k = 0; k < columns; ++k) {
      const LdmRequestSpace anywhere = {request[k].diskRid, 0, 0, 0, 0};
      if (Common::Error e = AllocateSubdisks(plex, anywhere, plexSize, 0, k, false); e.Failed()) {
        LdmLogFast("AddMirror: free space not found");
        return e;
      }
    }
  } else {
    unsigned long long remaining = plexSize, offset = 0;
    for (unsigned int i = 0; i < count && remaining != 0; ++i) {
      const unsigned long long share = request[i].size < remaining ? request[i].size : remaining;
      if (share == 0) continue;
      const LdmRequestSpace anywhere = {request[i].diskRid, 0, 0, 0, 0};
      if (Common::Error e = AllocateSubdisks(plex, anywhere, share, offset, 0, false); e.Failed()) {
        LdmLogFast("AddMirror: free space not found");
        return e;
      }
      offset += share;
      remaining -= share;
    }
  }
  if (Common::Error e = TaskSyncMirrorPlex(volume, plex); e.Failed()) {
    LdmLogFast("AddMirror: the new plex could not be synchronised");
    return e;
  }
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveMirror(LdmRecord* volume, LdmRecord* plex, unsigned int options) {
  const unsigned long long rid = volume->rid;
  if (Common::Error e = mirror_cpp::CheckMirrorPlex(*this, volume, plex, "RemoveMirror: Try to remove mirror on non-mirror volume",
                                        "RemoveMirror: Plex is not child of volume");
      e.Failed())
    return e;
  // The volume must keep a copy of its data.
  if (mirror_cpp::IsCurrent(*this, plex)) {
    bool another = false;
    for (const LdmRecord* p = volume->firstChild; p != nullptr && !another; p = p->nextSibling)
      another = p != plex && mirror_cpp::IsCurrent(*this, p);
    if (!another)
      return mirror_cpp::MirrorFail("RemoveMirror: the plex is the volume's last healthy one", ErrorCode::kLdmVolumeFailed,
                        TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED3);
  }
  if ((options & mirror_cpp::kMirrorReactivate) != 0)
    if (Common::Error e = ReactivateDisksByVolume(volume); e.Failed()) return e;
  (void)DeletePlex(volume, plex);  // always succeeds
  volume->commitId = GenerateLogCommitId();
  mirror_cpp::RefreshMirrorObject(this, rid);
  return Common::Error();
}

Common::Error LdmDgAccess::BreakMirror(LdmRecord* volume, LdmRecord* plex, unsigned int* luid, unsigned int options) {
  const unsigned long long rid = volume->rid;
  if (luid != nullptr) *luid = 0;
  if (Common::Error e = mirror_cpp::CheckMirrorPlex(*this, volume, plex, "BreakMirror: Try to break mirror on non-mirror volume",
                                        "BreakMirror: Plex is not child of volume");
      e.Failed())
    return e;
  // A plex still waiting for its copy would become a volume of stale data.
  if (!mirror_cpp::IsCurrent(*this, plex))
    return mirror_cpp::MirrorFail("BreakMirror: plex to become new volume is not healthy", ErrorCode::kLdmVolumeFailed,
                      TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED1);
  if ((options & mirror_cpp::kMirrorReactivate) != 0)
    if (Common::Error e = ReactivateDisksByVolume(volume); e.Failed()) return e;
  const LdmVolType type = GetVolumeType(volume);
  RemoveParent(plex);
  volume->commitId = GenerateLogCommitId();

  auto owned = std::make_unique<LdmRecord>();
  owned->kind = LdmRecordVolume;
  owned->version = 5;
  owned->rid = GenerateRid();
  LdmRecord* made = AdoptRecord(std::move(owned));
  GenerateVolName(made, type == LdmVolTypeMirrorOfStripes ? LdmVolTypeStriped : LdmVolTypeSpanned);
  mirror_cpp::StoreText(made->volumeTypeText, sizeof(made->volumeTypeText), "gen");
  std::memset(made->volumeState, 0, sizeof(made->volumeState));
  std::memcpy(made->volumeState, "ACTIVE", 6);
  made->volumeType = 3;
  made->volumeFlags = 0x00000011;
  made->volumeNumber = GenerateVolNumber();
  made->commitId = GenerateLogCommitId();
  made->secondId = GenerateLogCommitId();
  made->volumeSize = volume->volumeSize;
  made->checkpoint = type == LdmVolTypeMirrorOfStripes ? volume->volumeSize : 0;
  made->partitionType = volume->partitionType;
  LdmGenerateBinGuid(made->volumeGuid);
  if (luid != nullptr) *luid = made->luid;

  plex->parentRid = made->rid;
  plex->commitId = GenerateLogCommitId();
  made->AddChildIncNum(plex);
  if (GetLocalLdmComputer() != nullptr) new LdmVolume(made, this);
  mirror_cpp::RefreshMirrorObject(this, rid);
  return Common::Error();
}

}  // namespace Fdisk
