// Repairs of redundant volumes and the clean-up of a disk that leaves the
// dynamic layout: a RAID-5 column moved to another disk and rebuilt there,
// a volume whose copies or columns fell behind brought back in step, and
// every volume taken off one disk.

#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace raid5_column_cpp { namespace {

constexpr unsigned int kColumnReactivate = 0x4;
constexpr unsigned int kStaleMarks = kLdmPlexFlagStalled | kLdmPlexFlagNeedsSync;

Common::Error ColumnFail(const char* line, unsigned int code, const unsigned short* text) {
  LdmLogFast("%s", line);
  return Common::Error(COMMON_LOCATION, code, text);
}

// By RID: a rollback puts copies of the volume's records in place of the
// ones the operation was given.
void RefreshColumnObject(LdmDgAccess* group, unsigned long long rid) {
  LdmRecord* volume = group->FindByRid(rid);
  if (LdmComputer* c = group->GetLocalLdmComputer(); c != nullptr && volume != nullptr)
    if (LdmVolume* v = c->FindVolumeByInternalInfo(volume, group)) v->Update();
}

bool ColumnMarked(const LdmRecord* plex, unsigned int column) {
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->column == column && (sd->subdiskFlags & kLdmSubdiskFlagColumnStalled) != 0) return true;
  return false;
}

} }  // namespace raid5_column_cpp

Common::Error LdmDgAccess::ReplaceRAID5Column(LdmRecord* volume, unsigned int column, unsigned long long diskRid,
                                              unsigned int options) {
  const unsigned long long rid = volume->rid;
  LdmLogFast("ReplaceRAID5Column LDM");
  // Only a parity volume can rebuild a column; on any other the column's
  // data would simply be gone.
  const LdmVolType type = GetVolumeType(volume);
  if (type != LdmVolTypeParity && type != LdmVolTypeParityFlagged)
    return raid5_column_cpp::ColumnFail("ReplaceRAID5Column: not a RAID-5 volume", ErrorCode::kLdmInvalidVolumeType,
                      TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE);
  if (GetVolumeState(volume) == LdmVolStateFailed)
    return raid5_column_cpp::ColumnFail("ReplaceRAID5Column - can't replace column on failed volume", ErrorCode::kLdmVolumeFailed,
                      TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED2);
  LdmRecord* plex = volume->firstChild;
  if (plex == nullptr || column >= plex->columnCount)
    return raid5_column_cpp::ColumnFail("ReplaceRAID5Column: no such column", ErrorCode::kLdmInvalidParameter,
                      TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  const unsigned long long columnSize = GetPlexPerDiskSize(plex);
  LdmDisk* disk = FindLdmDiskByRid(diskRid);
  if (disk == nullptr) {
    LdmLogFast("ReplaceRAID5Column: No Disk access object for disk with rid=%llx", diskRid);
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSuchDiskInDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SUCH_DISK_IN_DB);
  }
  if (disk->state == LdmDiskMissing)
    return raid5_column_cpp::ColumnFail("ReplaceRAID5Column: Can't replace column to missing disk", ErrorCode::kLdmMissingDisk,
                      TEXT_FDISK_ERROR_DRIVER_LDM_MISSING_DISK2);
  // Two columns on one disk would both go with that disk.
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->diskRid == diskRid && sd->column != column)
      return raid5_column_cpp::ColumnFail("ReplaceRAID5Column: the disk already holds another column", ErrorCode::kLdmInvalidParameter,
                        TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  if ((options & raid5_column_cpp::kColumnReactivate) != 0) {
    if (Common::Error e = ReactivateDisksByVolume(volume); e.Failed()) return e;
    if (Common::Error e = ConvertStalledToDynamic(disk); e.Failed()) return e;
  }
  if (disk->state == LdmDiskStalled)
    return raid5_column_cpp::ColumnFail("ReplaceRAID5Column: Can't replace column to stalled disk", ErrorCode::kLdmStalledDisk,
                      TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK8);
  disk->GetLdmFreeSpaces();
  if (disk->GetTotalFreeSpace() < columnSize) {
    LdmLogFast("ReplaceRAID5Column: No enough free space on disk with rid=%llx", diskRid);
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE1);
  }

  PrepareVolumeForRollback(volume);
  (void)DeleteRAID5ColumnInternal(plex, column);  // always succeeds
  const LdmRequestSpace anywhere = {diskRid, 0, 0, 0, 0};
  Common::Error failed = AllocateSubdisks(plex, anywhere, columnSize, 0, column, false);
  if (failed.IsSuccess()) {
    // The new pieces hold nothing yet: read around until rebuilt.
    for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      if (sd->column == column) sd->subdiskFlags |= kLdmSubdiskFlagColumnStalled;
    plex->commitId = GenerateLogCommitId();
    volume->commitId = GenerateLogCommitId();
    failed = TaskSyncRAID5Column(volume, column);
    if (failed.Failed()) LdmLogFast("ReplaceRAID5Column: the new column could not be rebuilt");
  }
  if (failed.Failed()) {
    Rollback();
    raid5_column_cpp::RefreshColumnObject(this, rid);
    return failed;
  }
  CancelRollback();
  raid5_column_cpp::RefreshColumnObject(this, rid);
  return Common::Error();
}

Common::Error LdmDgAccess::ReactivateVolume(LdmRecord* volume) {
  const unsigned long long rid = volume->rid;
  LdmLogFast("ReactivateVolume: LDM");
  if (IsVolumeSynchronized(volume)) return Common::Error();
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
      const LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
      if (d == nullptr) {
        LdmLogFast("ReactivateVolume: Disk not found - can't reactivate");
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmMissingDisk, "No LDM disk found for reactivate volume");
      }
      if (d->state != LdmDiskDynamic && d->state != LdmDiskNoName && d->state != LdmDiskStalled) {
        LdmLogFast("ReactivateVolume: Disk not found - can't reactivate");
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmMissingDisk,
                             "Can't reactivate volume, disks it used missing or corrupted");
      }
    }
  }

  PrepareVolumeForRollback(volume);
  const LdmVolType type = GetVolumeType(volume);
  if (type == LdmVolTypeMirror || type == LdmVolTypeMirrorOfStripes) {
    bool current = false;
    std::vector<LdmRecord*> behind;
    for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
      if (IsPlexStalled(plex) || (plex->plexFlags & raid5_column_cpp::kStaleMarks) != 0)
        behind.push_back(plex);
      else if (IsPlexHealthy(plex))
        current = true;
    }
    if (!current) {
      CancelRollback();
      return raid5_column_cpp::ColumnFail("ReactivateVolume: no healthy plex", ErrorCode::kLdmVolumeFailed,
                        TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED3);
    }
    for (LdmRecord* plex : behind) {
      if (Common::Error e = TaskSyncMirrorPlexWait(volume, plex); e.Failed()) {
        Rollback();
        raid5_column_cpp::RefreshColumnObject(this, rid);
        LdmLogFast("ReactivateVolume: failed to reactivate mirror");
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED4)
            .AddSuberror(e);
      }
    }
    ClearVolumeSynchronize(volume);
  } else if (type == LdmVolTypeParity || type == LdmVolTypeParityFlagged) {
    LdmRecord* plex = volume->firstChild;
    const unsigned int columns = plex != nullptr ? plex->columnCount : 0;
    unsigned int healthy = 0;
    std::vector<unsigned int> behind;
    for (unsigned int k = 0; k < columns; ++k) {
      const bool marked = raid5_column_cpp::ColumnMarked(plex, k);
      if (IsColumnHealthy(volume, k) && !marked) ++healthy;
      if (IsColumnStalled(volume, k) || marked) behind.push_back(k);
    }
    if (columns == 0 || healthy + 1 < columns) {
      CancelRollback();
      return raid5_column_cpp::ColumnFail("ReactivateVolume: more than one column failed", ErrorCode::kLdmVolumeFailed,
                        TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED5);
    }
    for (unsigned int k : behind) {
      if (Common::Error e = TaskSyncRAID5ColumnWait(volume, k); e.Failed()) {
        Rollback();
        raid5_column_cpp::RefreshColumnObject(this, rid);
        LdmLogFast("ReactivateVolume: failed to reactivate RAID-5 column");
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED6)
            .AddSuberror(e);
      }
    }
    ClearVolumeSynchronize(volume);
  }
  CancelRollback();
  raid5_column_cpp::RefreshColumnObject(this, rid);
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveAllVolumesFromDisk(LdmDisk* disk) {
  // Each pass takes at least one sub-disk off the disk (a whole volume, the
  // plexes on it or the column of its first piece), so the walk ends.
  for (;;) {
    LdmRecord* found = nullptr;
    for (LdmRecord* r = records; r != nullptr && found == nullptr; r = r->next)
      if (r->kind == LdmRecordVolume && IsVolumeBasedOnDisk(r, disk->rid)) found = r;
    if (found == nullptr) return Common::Error();
    (void)RemoveVolumeFromDisk(found, disk->rid);  // always succeeds
  }
}

}  // namespace Fdisk
