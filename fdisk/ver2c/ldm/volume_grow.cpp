// Growth and shrinking of a dynamic volume in the group's in-memory
// database. Growth extends the last sub-disk of a plex or column in place
// when free space follows it, and takes new sub-disks where it does not;
// it runs under the volume's rollback scope. Shrinking cuts sub-disks back
// to the new end. The file system inside is not touched.

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace volume_grow_cpp { namespace {

constexpr unsigned int kNoInPlace = 0x1;
constexpr unsigned int kReactivate = 0x4;

Common::Error GrowFail(const char* line, unsigned int code, const unsigned short* text) {
  LdmLogFast("%s", line);
  return Common::Error(COMMON_LOCATION, code, text);
}

Common::Error NoDisk(unsigned long long rid, const char* line) {
  LdmLogFast(line, rid);
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID);
}

bool Striped(LdmVolType t) { return t == LdmVolTypeStriped || t == LdmVolTypeMirrorOfStripes; }
bool Parity(LdmVolType t) { return t == LdmVolTypeParity || t == LdmVolTypeParityFlagged; }

// The column count a per-column size divides by.
unsigned int Divisor(LdmVolType type, const LdmRecord* plex) {
  if (Striped(type)) return plex->columnCount;
  return plex->columnCount >= 1 ? plex->columnCount - 1 : 0;
}

bool Names(const LdmRequestSpace* entries, unsigned int count, unsigned long long rid) {
  for (unsigned int i = 0; i < count; ++i)
    if (entries[i].diskRid == rid) return true;
  return false;
}

// By RID: a rollback puts copies of the volume's records in place of the
// ones the operation was given.
void RefreshObject(LdmDgAccess* group, unsigned long long rid) {
  LdmRecord* volume = group->FindByRid(rid);
  if (LdmComputer* c = group->GetLocalLdmComputer(); c != nullptr && volume != nullptr)
    if (LdmVolume* v = c->FindVolumeByInternalInfo(volume, group)) v->Update();
}

} }  // namespace volume_grow_cpp

Common::Error LdmDgAccess::GrowVolume(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                      unsigned int count, unsigned char typeChange, unsigned int options) {
  const unsigned long long rid = volume->rid;
  const unsigned long long oldSize = volume->volumeSize;
  const LdmVolType type = GetVolumeType(volume);
  if (type == LdmVolTypeUnknown)
    return volume_grow_cpp::GrowFail("GrowVolume: Invalid volume type", ErrorCode::kLdmInvalidVolumeType,
                    TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE);
  // Smaller is a shrink, never a growth by a wrapped difference.
  if (size < oldSize)
    return volume_grow_cpp::GrowFail("GrowVolume: new size below the volume's size", ErrorCode::kLdmInvalidParameter,
                    TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  if (request == nullptr || count == 0) return ValidateRequestSpaceArray(request, count);
  // The per-column sizes divide by the stripe unit and the data columns.
  if (volume_grow_cpp::Striped(type) || volume_grow_cpp::Parity(type)) {
    for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
      if (plex->stripeSize == 0 || volume_grow_cpp::Divisor(type, plex) == 0)
        return volume_grow_cpp::GrowFail("GrowVolume: plex without a stripe unit or data columns", ErrorCode::kLdmInvalidParameter,
                        TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  }
  const LdmRecord* first = FindByRid(request[0].diskRid);
  if (first == nullptr || first->kind != LdmRecordDisk) {
    LdmLogFast("GrowVolume: Can't find Disk record for Rid = %llx", request[0].diskRid);
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID);
  }
  if ((options & volume_grow_cpp::kReactivate) != 0) {
    if (Common::Error e = ReactivateDisksByVolume(volume); e.Failed()) {
      LdmLogFast("GrowVolume: Failed to reactivate stalled disks by volume");
      return e;
    }
    if (Common::Error e = ReactivateRequestSpaceArray(request, count); e.Failed()) {
      LdmLogFast("GrowVolume: Failed to reactivate stalled disks by space request");
      return e;
    }
  }
  if (Common::Error e = ValidateRequestSpaceArray(request, count); e.Failed()) {
    LdmLogFast("GrowVolume: space request array contain any of basic, missing, unsupported DB version or corrupted "
               "disks");
    return e;
  }

  PrepareVolumeForRollback(volume);
  Common::Error failed;
  switch (type) {
    case LdmVolTypeSimple:
    case LdmVolTypeSpanned:
      failed = GrowConcatenated(volume, size, request, typeChange, options);
      break;
    case LdmVolTypeStriped:
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged:
      failed = GrowStriped(volume, size, request, count, options);
      break;
    case LdmVolTypeMirror:
      failed = GrowMirror(volume, size, request, count);
      break;
    case LdmVolTypeMirrorOfStripes:
      failed = GrowMirrorOfStripes(volume, size, request, count, options);
      break;
    default:
      failed = volume_grow_cpp::GrowFail("GrowVolume - invalid volume type", ErrorCode::kLdmNotImplemented,
                        TEXT_FDISK_ERROR_DRIVER_LDM_NOT_IMPLEMENTED);
      break;
  }
  if (failed.IsSuccess()) {
    volume_grow_cpp::RefreshObject(this, rid);
    // The new stretches of the other copies, or the parity of the new rows,
    // follow the volume's data before the growth counts as done.
    if (type == LdmVolTypeMirror || type == LdmVolTypeMirrorOfStripes) {
      failed = TaskSyncMirror(volume, oldSize);
    } else if (volume_grow_cpp::Parity(type)) {
      failed = TaskSyncRAID5(volume, oldSize / volume_grow_cpp::Divisor(type, volume->firstChild));
    }
    if (failed.Failed()) LdmLogFast("GrowVolume: synchronisation of the new space failed");
  }
  if (failed.Failed()) {
    Rollback();
    volume_grow_cpp::RefreshObject(this, rid);
    return failed;
  }
  CancelRollback();
  return Common::Error();
}

Common::Error LdmDgAccess::GrowConcatenated(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                            unsigned char typeChange, unsigned int options) {
  const LdmVolType type = GetVolumeType(volume);
  unsigned long long delta = size - volume->volumeSize;
  LdmDisk* disk = FindLdmDiskByRid(request[0].diskRid);
  if (disk == nullptr)
    return volume_grow_cpp::NoDisk(request[0].diskRid, "GrowVolume: invalid parameter - Can't find Disk Access object for Rid = %llx");
  disk->GetLdmFreeSpaces();
  if (disk->GetTotalFreeSpace() < delta)
    return volume_grow_cpp::GrowFail("GrowVolume: space allocation - not enough free disk space", ErrorCode::kLdmNoSpace,
                    TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE9);
  LdmRecord* plex = volume->firstChild;
  LdmRecord* last = plex != nullptr ? FindLastSpanSd(plex) : nullptr;
  if (last == nullptr) {
    LdmLogFast("GrowVolume: can't find subdisk for plex with rid=%llx", plex != nullptr ? plex->rid : 0ull);
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED2);
  }
  unsigned long long offset = volume->volumeSize;
  if (last->diskRid == request[0].diskRid) {
    if ((options & volume_grow_cpp::kNoInPlace) == 0) {
      if (LdmFreeSpace* after = disk->FindFreeSpaceAtLocation(disk->publicStart + last->start + last->size)) {
        const unsigned long long taken = after->size < delta ? after->size : delta;
        last->size += taken;
        last->rid = GenerateRid();
        last->commitId = GenerateLogCommitId();
        plex->commitId = GenerateLogCommitId();
        delta -= taken;
        offset += taken;
        disk->GetLdmFreeSpaces();
      }
    } else if (type == LdmVolTypeSimple && typeChange == 0) {
      return volume_grow_cpp::GrowFail("Grow Volume: not allow to grow restricted simple volume on other disk", ErrorCode::kLdmNoSpace,
                      TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE9);
    }
  }
  if (delta != 0) {
    const LdmRequestSpace anywhere = {request[0].diskRid, 0, 0, 0, 0};
    if (Common::Error e = AllocateSubdisks(plex, anywhere, delta, offset, 0, true); e.Failed()) {
      LdmLogFast("GrowVolume: no free space found");
      return e;
    }
  }
  plex->commitId = GenerateLogCommitId();
  volume->volumeSize = size;
  volume->commitId = GenerateLogCommitId();
  return Common::Error();
}

// One column of `plex` grows by `need` sectors on `disk`: in place after
// its last sub-disk when allowed, then in new sub-disks.
Common::Error LdmDgAccess::GrowColumn(LdmRecord* plex, unsigned int column, LdmDisk* disk, unsigned long long need,
                                      unsigned int options) {
  LdmRecord* last = FindLastStripeSd(plex, column);
  if (last == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED3);
  unsigned long long offset = last->volumeOffset + last->size;
  if ((options & volume_grow_cpp::kNoInPlace) == 0 && need != 0) {
    if (LdmFreeSpace* after = disk->FindFreeSpaceAtLocation(disk->publicStart + last->start + last->size)) {
      const unsigned long long taken = after->size < need ? after->size : need;
      last->size += taken;
      last->commitId = GenerateLogCommitId();
      need -= taken;
      offset += taken;
      disk->GetLdmFreeSpaces();
    }
  }
  if (need == 0) return Common::Error();
  const LdmRequestSpace anywhere = {disk->rid, 0, 0, 0, 0};
  if (Common::Error e = AllocateSubdisks(plex, anywhere, need, offset, column, false); e.Failed()) {
    LdmLogFast("GrowVolume: No Free space found");
    return e;
  }
  return Common::Error();
}

Common::Error LdmDgAccess::GrowStriped(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                       unsigned int count, unsigned int options) {
  const LdmVolType type = GetVolumeType(volume);
  LdmRecord* plex = volume->firstChild;
  for (unsigned int i = 0; i < plex->columnCount; ++i) {
    const unsigned long long rid = GetDiskRidByStripeIndex(plex, i);
    if (rid == 0) {
      LdmLogFast("GrowVolume: Error get disk RID for plex index=%x", i);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED3);
    }
    if (!volume_grow_cpp::Names(request, count, rid)) {
      LdmLogFast("GrowVolume: Required disk with RID=%llx not found in params", rid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER3);
    }
  }
  for (unsigned int i = 0; i < count; ++i) {
    if (GetStripeIndexForDisk(plex, request[i].diskRid) == kLdmNoColumn) {
      LdmLogFast("GrowVolume: Additional disk  with RID=%llx found in params", request[i].diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER4);
    }
  }
  const unsigned long long grown = LdmGetPerDiskSize(type, plex->columnCount, size, 1);
  const unsigned long long now = LdmGetPerDiskSize(type, plex->columnCount, volume->volumeSize, 0);
  for (unsigned int i = 0; i < count; ++i) {
    LdmDisk* disk = FindLdmDiskByRid(request[i].diskRid);
    if (disk == nullptr) return volume_grow_cpp::NoDisk(request[i].diskRid, "GrowVolume: Can't find Disk Access object for Rid = %llx");
    if (volume_grow_cpp::Parity(type) && disk->state == LdmDiskStalled)
      return volume_grow_cpp::GrowFail("GrowVolume: can't grow volume on stalled disk", ErrorCode::kLdmStalledDisk,
                      TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK5);
    disk->GetLdmFreeSpaces();
    if (disk->GetTotalFreeSpace() < grown - now) {
      LdmLogFast("GrowVolume: No space on disk with RID = %llx", request[i].diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE1);
    }
  }
  for (unsigned int i = 0; i < count; ++i) {
    LdmDisk* disk = FindLdmDiskByRid(request[i].diskRid);
    const unsigned int column = GetStripeIndexForDisk(plex, request[i].diskRid);
    if (Common::Error e = GrowColumn(plex, column, disk, grown - now, options); e.Failed()) return e;
  }
  plex->commitId = GenerateLogCommitId();
  volume->commitId = GenerateLogCommitId();
  volume->volumeSize = size;
  volume->checkpoint = grown;
  return Common::Error();
}

Common::Error LdmDgAccess::GrowMirror(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                      unsigned int count) {
  const unsigned long long delta = size - volume->volumeSize;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    const unsigned int index = plex->GetPlexVolIndex();
    if (index == 0) {
      LdmLogFast("GrowVolume: Error retrive plex index for plex with rid=%llx", plex->rid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER5);
    }
    unsigned long long offered = 0;
    for (unsigned int i = 0; i < count; ++i) {
      if (request[i].plexIndex != index) continue;
      const unsigned int holder = GetDiskVolPlexIndex(volume, request[i].diskRid);
      if (holder != 0 && holder != index) {
        LdmLogFast("GrowVolume: Try to grow plex on other mirror plex disk, plexidx=%x", index);
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER6);
      }
      LdmDisk* disk = FindLdmDiskByRid(request[i].diskRid);
      if (disk == nullptr) return volume_grow_cpp::NoDisk(request[i].diskRid, "GrowVolume: Can't find disk access object for disk with rid=%llx");
      disk->GetLdmFreeSpaces();
      if (disk->GetTotalFreeSpace() < request[i].size) {
        LdmLogFast("GrowVolume: No space on disk with rid=%llx", request[i].diskRid);
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE1);
      }
      offered += disk->GetTotalFreeSpace();
    }
    if (offered < delta)
      return volume_grow_cpp::GrowFail("GrowVolume: No space for grow mirror (on all selected disks)", ErrorCode::kLdmNoSpace,
                      TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE10);
  }
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    const unsigned int index = plex->GetPlexVolIndex();
    unsigned long long remaining = delta, offset = volume->volumeSize;
    for (unsigned int i = 0; i < count && remaining != 0; ++i) {
      if (request[i].plexIndex != index) continue;
      LdmDisk* disk = FindLdmDiskByRid(request[i].diskRid);
      if (disk == nullptr) return volume_grow_cpp::NoDisk(request[i].diskRid, "GrowVolume: No such disk with RID =%llx");
      if (disk->state == LdmDiskStalled)
        return volume_grow_cpp::GrowFail("GrowVolume: Can't grow mirror on stalled disk", ErrorCode::kLdmStalledDisk,
                        TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK7);
      const unsigned long long want = request[i].size < remaining ? request[i].size : remaining;
      const LdmRequestSpace anywhere = {request[i].diskRid, 0, 0, 0, 0};
      if (Common::Error e = AllocateSubdisks(plex, anywhere, want, offset, 0, false); e.Failed()) {
        LdmLogFast("GrowVolume: internal error - Free space not found");
        return e;
      }
      remaining -= want;
      offset += want;
    }
    // A plex that got less than the rest would leave the end of the
    // volume without a copy on it.
    if (remaining != 0) {
      LdmLogFast("GrowVolume: the request gives plex %u %llu sectors too few", index, remaining);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE10);
    }
    plex->commitId = GenerateLogCommitId();
  }
  volume->volumeSize = size;
  volume->commitId = GenerateLogCommitId();
  return Common::Error();
}

Common::Error LdmDgAccess::GrowMirrorOfStripes(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                               unsigned int count, unsigned int options) {
  LdmLogFast("GrowVolume: RAID0+1");
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    LdmLogFast("GrowVolume: Scan Plex rid=%d", static_cast<int>(plex->rid));
    for (unsigned int i = 0; i < plex->columnCount; ++i) {
      const unsigned long long rid = GetDiskRidByStripeIndex(plex, i);
      if (rid == 0) {
        LdmLogFast("GrowVolume: Error get disk RID for plex index=%x", i);
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED4);
      }
      if (!volume_grow_cpp::Names(request, count, rid)) {
        LdmLogFast("GrowVolume: Required disk with RID=%llx not found in params", rid);
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSuchDiskInDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SUCH_DISK_IN_DB);
      }
    }
  }
  LdmLogFast("GrowVolume: check existing of columns");
  for (unsigned int i = 0; i < count; ++i) {
    bool held = false;
    for (const LdmRecord* plex = volume->firstChild; plex != nullptr && !held; plex = plex->nextSibling)
      held = GetStripeIndexForDisk(plex, request[i].diskRid) != kLdmNoColumn;
    if (!held) {
      LdmLogFast("GrowVolume: Additional disk with RID = %llx", request[i].diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER4);
    }
  }
  LdmLogFast("GrowVolume: check free spaces");
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    const unsigned long long grown = LdmGetPerDiskSize(LdmVolTypeStriped, plex->columnCount, size, 1);
    const unsigned long long now = LdmGetPerDiskSize(LdmVolTypeStriped, plex->columnCount, volume->volumeSize, 0);
    for (unsigned int i = 0; i < plex->columnCount; ++i) {
      const unsigned long long rid = GetDiskRidByStripeIndex(plex, i);
      LdmLogFast("DiskRid = %llx", rid);
      LdmDisk* disk = FindLdmDiskByRid(rid);
      if (disk == nullptr) return volume_grow_cpp::NoDisk(rid, "GrowVolume: Can't find disk access object for Rid = %llx");
      if (disk->state == LdmDiskStalled)
        return volume_grow_cpp::GrowFail("GrowVolume: Can't grow RAID0+1 volume to stalled disk", ErrorCode::kLdmStalledDisk,
                        TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK6);
      disk->GetLdmFreeSpaces();
      if (disk->GetTotalFreeSpace() < grown - now) {
        LdmLogFast("GrowVolume: No space on disk with RID=%llx", rid);
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE1);
      }
    }
  }
  LdmLogFast("GrowVolume: free space check ok");
  LdmLogFast("GrowVolume: Create partitions");
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    const unsigned long long grown = LdmGetPerDiskSize(LdmVolTypeStriped, plex->columnCount, size, 1);
    const unsigned long long now = LdmGetPerDiskSize(LdmVolTypeStriped, plex->columnCount, volume->volumeSize, 0);
    for (unsigned int k = 0; k < plex->columnCount; ++k) {
      const unsigned long long rid = GetDiskRidByStripeIndex(plex, k);
      LdmLogFast("Disk Rid for Stripe Column %d = %d", static_cast<int>(k), static_cast<int>(rid));
      LdmDisk* disk = FindLdmDiskByRid(rid);
      if (disk == nullptr) return volume_grow_cpp::NoDisk(rid, "GrowVolume: Can't find disk rid = %llx");
      if (Common::Error e = GrowColumn(plex, k, disk, grown - now, options); e.Failed()) {
        LdmLogFast("GrowVolume: internal - free space not found");
        return e;
      }
    }
    plex->commitId = GenerateLogCommitId();
  }
  volume->commitId = GenerateLogCommitId();
  volume->volumeSize = size;
  return Common::Error();
}

Common::Error LdmDgAccess::ShrinkVolume(LdmRecord* volume, unsigned long long size, unsigned int options) {
  const unsigned long long rid = volume->rid;
  LdmLogFast("ShrinkVolume LDM");
  const LdmVolType type = GetVolumeType(volume);
  if (type == LdmVolTypeUnknown)
    return volume_grow_cpp::GrowFail("ShrinkVolume: Invalid volume type", ErrorCode::kLdmInvalidVolumeType,
                    TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE);
  if (size >= volume->volumeSize)
    return volume_grow_cpp::GrowFail("ShrinkVolume: New Volume size greater or equal to current volume size",
                    ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER2);
  const bool concatenated = type == LdmVolTypeSimple || type == LdmVolTypeSpanned || type == LdmVolTypeMirror;
  if (!concatenated && !volume_grow_cpp::Striped(type) && !volume_grow_cpp::Parity(type))
    return volume_grow_cpp::GrowFail("ShrinkVolume: invalid volume type", ErrorCode::kLdmNotImplemented,
                    TEXT_FDISK_ERROR_DRIVER_LDM_NOT_IMPLEMENTED);
  if (!concatenated) {
    for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
      if (plex->stripeSize == 0 || volume_grow_cpp::Divisor(type, plex) == 0)
        return volume_grow_cpp::GrowFail("ShrinkVolume: plex without a stripe unit or data columns", ErrorCode::kLdmInvalidParameter,
                        TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  }
  if ((options & volume_grow_cpp::kReactivate) != 0) {
    if (Common::Error e = ReactivateDisksByVolume(volume); e.Failed()) {
      LdmLogFast("ShrinkVolume: auto reactivation of stalled disks failed");
      return e;
    }
  }
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    // The end in the plex's own offsets: the volume's for a concatenation,
    // whole stripe rows' worth of each column otherwise.
    unsigned long long end = size;
    if (!concatenated) {
      const unsigned long long f = volume_grow_cpp::Divisor(type, plex);
      const unsigned long long row = f * plex->stripeSize;
      end = row * ((size + row - 1) / row) / f;
    }
    std::vector<LdmRecord*> subdisks;
    for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) subdisks.push_back(sd);
    for (LdmRecord* sd : subdisks) {
      const unsigned long long diskRid = sd->diskRid;
      if (sd->volumeOffset >= end) {
        FreeRecord(sd);
      } else if (sd->volumeOffset + sd->size > end) {
        sd->size = end - sd->volumeOffset;
        sd->commitId = GenerateLogCommitId();
      } else {
        continue;
      }
      if (LdmDisk* d = FindLdmDiskByRid(diskRid); d != nullptr && (d->state == LdmDiskDynamic || d->state == LdmDiskStalled))
        d->GetLdmFreeSpaces();
    }
    if (!concatenated) plex->commitId = GenerateLogCommitId();
  }
  volume->volumeSize = size;
  volume->commitId = GenerateLogCommitId();
  volume_grow_cpp::RefreshObject(this, rid);
  return Common::Error();
}

}  // namespace Fdisk
