// Creation of a dynamic volume in a group's in-memory database: the request
// is checked, the volume size and each disk's share worked out, the space
// taken from the disks' free spaces and the volume, plex and sub-disk
// records added under one rollback scope. The records reach the disks with
// the group's commit.

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/partition_requests.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {

namespace volume_create_cpp { namespace {

Common::Error Fail(const char* line, unsigned int code, const unsigned short* text) {
  LdmLogFast("%s", line);
  return Common::Error(COMMON_LOCATION, code, text);
}

void SetText(char* field, std::size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
}

} }  // namespace volume_create_cpp

namespace volume_create_cpp { namespace {

// The request on its own: the kind against the number of disks, and what a
// retained or striped volume needs besides.
Common::Error CheckVolumeRequest(LdmVolType type, unsigned long long n, unsigned long long size,
                                 unsigned long long columns, unsigned int stripeSize, bool striped, bool retained,
                                 const PSDriverFactory* factory) {
  const unsigned int code = ErrorCode::kLdmInvalidVolumeType;
  if (type > LdmVolTypeMirrorOfStripes || type == LdmVolTypeUnknown || type == LdmVolTypeSimpleInOneRegion)
    return Fail("CreateVolume: wrong parameter - Unknown volume type", code, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE8);
  if (type == LdmVolTypeSimple && n != 1)
    return Fail("CreateVolume: wrong parameter -  too many disks for SIMPLE volume", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE1);
  if (type == LdmVolTypeSpanned && n < 2)
    return Fail("CreateVolume: wrong parameter - spanned volume required at least 2 disks", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE2);
  if (type == LdmVolTypeStriped && n < 2)
    return Fail("CreateVolume: wrong parameter - stripped volume require at least 2 disks", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE3);
  if (type == LdmVolTypeMirror && n < 2)
    return Fail("CreateVolume: wrong parameter - mirrored volume require at least 2 disks", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE4);
  if ((type == LdmVolTypeParity || type == LdmVolTypeParityFlagged) && n < 3)
    return Fail("CreateVolume: wrong parameter - RAID-5 volume require at least 3 disks", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE5);
  if (type == LdmVolTypeMirrorOfStripes && n < 4)
    return Fail("CreateVolume: wrong parameter - RAID0+1 volume require at least 4 disks", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE6);
  if (type == LdmVolTypeMirrorOfStripes && n % 2 != 0)
    return Fail("CreateVolume: wrong parameter - RAID0+1 volume required even number of disks", code,
                TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE7);
  // A volume that is also an MBR partition rearranges the disks' tables
  // through their driver.
  if (retained && factory == nullptr)
    return Fail("CreateVolume: wrong parameter - a retained volume needs the partition drivers",
                ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  // Each division below needs a stripe unit and at least one column, and a
  // volume smaller than one stripe row would be made empty.
  if (striped && (stripeSize == 0 || columns == 0 || size < columns * stripeSize))
    return Fail("CreateVolume: wrong parameter - the volume does not fill one stripe row",
                ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  return Common::Error();
}

} }  // namespace volume_create_cpp

LdmRecord* LdmDgAccess::NewVolumeRecord(LdmRecord* parent, unsigned int kind) {
  auto owned = std::make_unique<LdmRecord>();
  owned->kind = kind;
  owned->rid = GenerateRid();
  owned->version = kind == LdmRecordVolume ? 5 : 3;
  LdmRecord* record = AdoptRecord(std::move(owned));
  MarkRecordForRollback(record);
  if (parent != nullptr) parent->AddChildIncNum(record);
  return record;
}

Common::Error LdmDgAccess::AllocateSubdisks(LdmRecord* plex, const LdmRequestSpace& entry, unsigned long long amount,
                                            unsigned long long offset, unsigned int column, bool simple) {
  LdmDisk* disk = FindLdmDiskByRid(entry.diskRid);
  while (amount != 0) {
    LdmRecord* diskRecord = FindByRid(entry.diskRid);
    if (disk == nullptr || diskRecord == nullptr || diskRecord->kind != LdmRecordDisk) {
      LdmLogFast(simple ? "CreateVolume - internal - Can't find Disk Record for Rid = %llx"
                        : "CreateVolume - internal - Can't find disk record for Rid = %llx",
                 entry.diskRid);
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSuchDiskInDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SUCH_DISK_IN_DB);
    }
    LdmFreeSpace* space = disk->FindBestFreeSpace(amount, entry.windowStart, entry.windowLength);
    if (space == nullptr || space->size == 0) {
      LdmLogFast(simple ? "CreateVolume - internal - free space not found on disk"
                        : "CreateVolume - internal - Free space not found");
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalSpaceError,
                           TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_SPACE_ERROR);
    }
    const unsigned long long taken = space->size < amount ? space->size : amount;
    LdmRecord* subdisk = NewVolumeRecord(plex, LdmRecordSubdisk);
    subdisk->diskRid = diskRecord->rid;
    diskRecord->AddChildDiskIncNum(subdisk);
    GenerateSdName(subdisk);
    subdisk->commitId = GenerateLogCommitId();
    subdisk->start = space->start - disk->publicStart;
    subdisk->volumeOffset = offset;
    subdisk->size = taken;
    subdisk->plexRid = plex->rid;
    subdisk->column = column;
    offset += taken;
    amount -= taken;
    // The next search must see the space as taken.
    disk->GetLdmFreeSpaces();
  }
  return Common::Error();
}

// Each requested disk against its share: it is in the group, holds the
// free space its share needs and, for the redundant kinds, is not stalled.
// A retained simple volume shrinks `volumeSize` to the stretch it gets.
Common::Error LdmDgAccess::CheckDisksHoldVolume(LdmVolType type, unsigned long long size, unsigned long long column,
                                                const LdmRequestSpace* request, unsigned int count, bool retained,
                                                unsigned long long& volumeSize) {
  unsigned long long entrySum = 0;
  for (unsigned int i = 0; i < count; ++i) entrySum += request[i].size;
  if (type == LdmVolTypeSpanned && entrySum < size)
    return volume_create_cpp::Fail("CreateVolume: wrong parameters - total selected space on selected disks is less that volume size",
                ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE6);
  for (unsigned int i = 0; i < count; ++i) {
    LdmDisk* disk = FindLdmDiskByRid(request[i].diskRid);
    if (disk == nullptr)
      return volume_create_cpp::Fail("CreateVolume: wrong parameter - can't find disk with specified RID in group",
                  ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID);
    disk->GetLdmFreeSpaces();
    unsigned long long free = disk->GetTotalFreeSpace();
    const bool stalled = disk->state == LdmDiskStalled;
    // A retained simple volume or mirror plex takes one stretch: the best
    // one for the size, the volume shrunk to it when it is smaller.
    if (retained && (type == LdmVolTypeSimple || type == LdmVolTypeMirror)) {
      const LdmFreeSpace* best = disk->FindBestFreeSpace(size, 0, 0);
      if (best == nullptr || best->size == 0)
        return volume_create_cpp::Fail("CreateVolume: space allocation - disk have no free space totally", ErrorCode::kLdmNoSpace,
                    TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE3);
      free = best->size;
      if (type == LdmVolTypeSimple) {
        if (best->size < size) {
          LdmLogFast("CreateVolume: space allocation - shrink volume");
          volumeSize = best->size;
        }
        free = size;  // passes the simple check below
      }
    }
    switch (type) {
      case LdmVolTypeSimple:
        if (free < size)
          return volume_create_cpp::Fail("CreateVolume: space allocation - not enough free space on disk", ErrorCode::kLdmNoSpace,
                      TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE5);
        break;
      case LdmVolTypeSpanned:
        if (free < request[i].size)
          return volume_create_cpp::Fail("CreateVolume: space allocation - free space on one of selected disks is less that selected",
                      ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE7);
        break;
      case LdmVolTypeStriped:
        if (free < column)
          return volume_create_cpp::Fail("CreateVolume: space allocation - disk have less free space, that need for striped volume "
                      "with selected size",
                      ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE8);
        break;
      case LdmVolTypeMirror:
        if (stalled)
          return volume_create_cpp::Fail("CreateVolume: group state - can't create mirrored volume on stalled disk, reactivate disk "
                      "first",
                      ErrorCode::kLdmStalledDisk, TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK2);
        if (free < size)
          return volume_create_cpp::Fail("CreateVolume: space allocation - not enough free space on disk", ErrorCode::kLdmNoSpace,
                      TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE8);
        break;
      case LdmVolTypeMirrorOfStripes:
        if (stalled)
          return volume_create_cpp::Fail("CreateVolume: group state - can't create RAID0+1 volume on stalled disk, reactivate disk "
                      "first",
                      ErrorCode::kLdmStalledDisk, TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK4);
        if (free < column)
          return volume_create_cpp::Fail("CreateVolume: space allocation - not enough free space on one of disks for RAID0+1 stripe "
                      "for selected volume size",
                      ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE8);
        break;
      default:  // RAID-5
        if (stalled)
          return volume_create_cpp::Fail("CreateVolume: group state - can't create RAID-5 volume on stalled disk, reactivate disk "
                      "first",
                      ErrorCode::kLdmStalledDisk, TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK3);
        if (free < column)
          return volume_create_cpp::Fail("CreateVolume: space allocation - not enough free space on one of disks for RAID-5 stripe "
                      "for selected volume size",
                      ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE8);
        break;
    }
  }
  return Common::Error();
}

// The volume record itself, under the rollback scope already opened.
LdmRecord* LdmDgAccess::AddVolumeRecord(LdmVolType type, unsigned long long volumeSize, unsigned int partitionType,
                                        bool retained) {
  const bool parity = type == LdmVolTypeParity || type == LdmVolTypeParityFlagged;
  LdmRecord* volume = NewVolumeRecord(nullptr, LdmRecordVolume);
  GenerateVolName(volume, type);
  volume_create_cpp::SetText(volume->volumeTypeText, sizeof(volume->volumeTypeText), parity ? "raid5" : "gen");
  std::memset(volume->volumeState, 0, sizeof(volume->volumeState));
  std::memcpy(volume->volumeState, "ACTIVE", 6);
  volume->volumeType = parity ? kLdmVolumeTypeRaid5 : 3;
  volume->volumeNumber = GenerateVolNumber();
  volume->volumeFlags = parity ? 0 : retained ? 0x00E00011 : 0x00000011;
  volume->commitId = GenerateLogCommitId();
  volume->secondId = GenerateLogCommitId();
  volume->volumeSize = volumeSize;
  if (type == LdmVolTypeMirrorOfStripes) volume->checkpoint = volumeSize;
  volume->partitionType = partitionType;
  LdmGenerateBinGuid(volume->volumeGuid);
  return volume;
}

// A plex of the volume, striped over `plexColumns` columns when not 0.
LdmRecord* LdmDgAccess::NewVolumePlex(LdmRecord* volume, LdmVolType type, unsigned int stripeSize,
                                      unsigned long long plexColumns) {
  LdmRecord* plex = NewVolumeRecord(volume, LdmRecordPlex);
  GenerateVolPlex(plex);
  volume_create_cpp::SetText(plex->plexState, sizeof(plex->plexState), "ACTIVE");
  plex->layout = type == LdmVolTypeStriped || type == LdmVolTypeMirrorOfStripes ? kLdmLayoutStripe
                 : type == LdmVolTypeParity || type == LdmVolTypeParityFlagged  ? kLdmLayoutRaid
                                                                                : kLdmLayoutConcat;
  plex->parentRid = volume->rid;
  plex->commitId = GenerateLogCommitId();
  if (plexColumns != 0) {
    plex->stripeSize = stripeSize;
    plex->columnCount = static_cast<unsigned int>(plexColumns);
  }
  return plex;
}

// The plexes of each kind and their sub-disks on the requested disks.
Common::Error LdmDgAccess::AllocateVolumePlexes(LdmRecord* volume, LdmVolType type, const LdmRequestSpace* request,
                                                unsigned int count, unsigned long long volumeSize,
                                                unsigned long long column, unsigned int stripeSize) {
  Common::Error failed;
  switch (type) {
    case LdmVolTypeSimple: {
      LdmRecord* plex = NewVolumePlex(volume, type, stripeSize, 0);
      failed = AllocateSubdisks(plex, request[0], volumeSize, 0, 0, true);
      plex->commitId = GenerateLogCommitId();
      break;
    }
    case LdmVolTypeSpanned: {
      LdmRecord* plex = NewVolumePlex(volume, type, stripeSize, 0);
      unsigned long long offset = 0;
      for (unsigned int i = 0; i < count && failed.IsSuccess(); ++i) {
        failed = AllocateSubdisks(plex, request[i], request[i].size, offset, 0, false);
        offset += request[i].size;
      }
      plex->commitId = GenerateLogCommitId();
      break;
    }
    case LdmVolTypeMirror:
      for (unsigned int i = 0; i < count && failed.IsSuccess(); ++i) {
        LdmRecord* plex = NewVolumePlex(volume, type, stripeSize, 0);
        failed = AllocateSubdisks(plex, request[i], volumeSize, 0, 0, false);
        plex->commitId = GenerateLogCommitId();
      }
      break;
    case LdmVolTypeMirrorOfStripes: {
      const unsigned int half = count / 2;
      for (unsigned int p = 0; p < 2 && failed.IsSuccess(); ++p) {
        LdmRecord* plex = NewVolumePlex(volume, type, stripeSize, half);
        for (unsigned int k = p * half; k < p * half + half && failed.IsSuccess(); ++k)
          failed = AllocateSubdisks(plex, request[k], column, 0, k % half, false);
      }
      break;
    }
    default: {  // striped, RAID-5
      LdmRecord* plex = NewVolumePlex(volume, type, stripeSize, count);
      for (unsigned int i = 0; i < count && failed.IsSuccess(); ++i)
        failed = AllocateSubdisks(plex, request[i], column, 0, i, false);
      plex->commitId = GenerateLogCommitId();
      break;
    }
  }
  return failed;
}

// The phases: the request checked on its own, stalled disks reactivated
// (option 0x4) and the disks validated, the sizes worked out, each disk
// checked for its share, the volume record added, its plexes and
// sub-disks allocated, and the volume finished (mirrors and RAID-5 synced,
// a retained volume given its partitions), all under one rollback scope.
Common::Error LdmDgAccess::CreateVolume(LdmVolType type, unsigned long long size, unsigned int mirrors,
                                        unsigned int stripeSize, LdmRequestSpace* request, unsigned int count,
                                        unsigned int partitionType, unsigned int* luid, unsigned int options,
                                        PSDriverFactory* factory, bool primary, bool active, bool retained) {
  LdmLogFast("CreateVolume LDM");
  if (luid != nullptr) *luid = 0;
  const unsigned long long n = count;
  const bool striped = type == LdmVolTypeStriped || type == LdmVolTypeParity || type == LdmVolTypeParityFlagged ||
                       type == LdmVolTypeMirrorOfStripes;
  const unsigned long long columns = type == LdmVolTypeStriped                                   ? n
                                     : type == LdmVolTypeMirrorOfStripes                        ? n / (mirrors + 1ull)
                                     : type == LdmVolTypeParity || type == LdmVolTypeParityFlagged ? n - 1
                                                                                                  : 1;
  if (Common::Error e = volume_create_cpp::CheckVolumeRequest(type, n, size, columns, stripeSize, striped, retained,
                                                             factory);
      e.Failed())
    return e;

  if ((options & 0x4) != 0) {
    if (Common::Error e = ReactivateRequestSpaceArray(request, count); e.Failed()) {
      LdmLogFast("CreateVolume: auto reactivation of stalled disks failed");
      return e;
    }
  }
  if (Common::Error e = ValidateRequestSpaceArray(request, count); e.Failed()) {
    LdmLogFast("CreateVolume: bad one or more disk types: basis, missing, corrupted DB, unsupported DB version");
    return e;
  }

  // Sizes: V the volume, P each column of a striped kind.
  unsigned long long volumeSize = size;
  unsigned long long column = 0;
  if (striped) {
    const unsigned long long row = columns * stripeSize;
    const unsigned long long whole = row * (size / row);
    column = whole / columns;
    volumeSize = type == LdmVolTypeMirrorOfStripes ? columns * column : whole;
  }
  if (Common::Error e = CheckDisksHoldVolume(type, size, column, request, count, retained, volumeSize); e.Failed())
    return e;

  PrepareVolumeForRollback(nullptr);
  const bool parity = type == LdmVolTypeParity || type == LdmVolTypeParityFlagged;
  LdmRecord* volume = AddVolumeRecord(type, volumeSize, partitionType, retained);
  if (luid != nullptr) *luid = volume->luid;
  Common::Error failed = AllocateVolumePlexes(volume, type, request, count, volumeSize, column, stripeSize);
  if (failed.Failed()) {
    if (luid != nullptr) *luid = 0;
    Rollback();
    return failed;
  }
  volume->secondId = GenerateLogCommitId();
  volume->commitId = GenerateLogCommitId();
  if (GetLocalLdmComputer() != nullptr) new LdmVolume(volume, this);
  if (type == LdmVolTypeMirror || type == LdmVolTypeMirrorOfStripes) (void)TaskSyncMirror(volume, 0);
  if (retained) {
    if (Common::Error e = RetainVolume(volume, *factory, primary, active); e.Failed()) {
      if (luid != nullptr) *luid = 0;
      RemoveVolumeObject(volume);
      Rollback();
      return e;
    }
  }
  if (parity) (void)TaskSyncRAID5(volume, 0);
  LdmLogFast("CreateVolume: success");
  CancelRollback();
  return Common::Error();
}

// Each plex's disk gets a 0x42 partition exactly over the plex's one
// sub-disk: the covering 0x42 partitions of no other volume give way, the
// space around is covered again, and the records follow the place the
// table gave. The tables are committed only once every plex has its
// partition; a refusal puts every table touched back as it was (written
// again where a commit had already written it), and the caller rolls the
// records back.
Common::Error LdmDgAccess::RetainVolume(LdmRecord* volume, PSDriverFactory& factory, bool primary, bool active) {
  const LdmVolType type = GetVolumeType(volume);
  bool retainable = type == LdmVolTypeSimple || type == LdmVolTypeMirror;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (plex->firstChild == nullptr || plex->firstChild->nextSibling != nullptr) retainable = false;
  if (!retainable || computer == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalSpaceError,
                         TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_SPACE_ERROR);
  struct Touched {
    PSDriver* driver;
    const LdmDisk* disk;
    std::vector<MbrPortionInfo> former;
    bool written;
  };
  std::vector<Touched> touched;
  auto undo = [&](Common::Error cause) {
    for (Touched& t : touched) cause = LdmRestoreMbrTable(t.driver, factory, t.disk, t.former, t.written, cause);
    for (Touched& t : touched) LdmTakeDriverLayer(computer, t.driver);
    return cause;
  };
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    LdmRecord* subdisk = plex->firstChild;
    LdmDisk* disk = FindLdmDiskByRid(subdisk->diskRid);
    if (disk == nullptr) continue;
    const unsigned int luid = disk->GetLuid();
    PSDriver* driver = nullptr;
    for (const auto& [id, portion] : computer->portions) {
      LdmLowerLayerVisitor kind(portion);
      if (kind.isMbr && kind.mbr->GetDiskId() == luid) {
        driver = &factory.GetDriver(portion.GetDriverId());
        break;
      }
    }
    if (driver == nullptr) continue;
    Touched t{driver, disk, {}, false};
    for (const auto& [id, portion] : driver->GetLayer()) {
      LdmLowerLayerVisitor kind(portion);
      if (!portion.IsEmpty() && kind.isMbr && kind.mbr->GetDiskId() == luid)
        t.former.push_back(LdmDescribeMbrPortion(kind.mbr));
    }
    touched.push_back(std::move(t));
    for (auto it = computer->portions.begin(); it != computer->portions.end();) {
      LdmLowerLayerVisitor kind(it->second);
      if (!kind.isMbr || kind.mbr->GetDiskId() != luid) {
        ++it;
        continue;
      }
      const LdmRecord* owner = FindVolumeByMbrPortion(it->second);
      if (owner != nullptr && owner != volume) {
        // Another retained volume's partition; only one boot mark.
        if (kind.mbr->GetBootStatus()) active = false;
        ++it;
        continue;
      }
      if (!it->second.IsEmpty() && kind.mbr->GetType() == 0x42) {
        if (Common::Error e = LdmDeletePortion(&factory, it->second); e.Failed()) return undo(e);
        it = computer->portions.erase(it);
        continue;
      }
      ++it;
    }
    unsigned int made = 0;
    if (Common::Error e = LdmCreateMbrPortion(driver, disk->publicStart + subdisk->start, volume->volumeSize, primary,
                                              active, 0x42, disk, made);
        e.Failed())
      return undo(e);
    const PortionMap layer = driver->GetLayer();
    for (const auto& [id, portion] : layer) {
      LdmLowerLayerVisitor kind(portion);
      if (!kind.isMbr || kind.mbr->GetDiskId() != luid) continue;
      if (id == made) {
        volume->volumeSize = kind.mbr->GetSize();
        subdisk->start = kind.mbr->GetStart() - disk->publicStart;
        subdisk->size = kind.mbr->GetSize();
      } else if (portion.IsEmpty()) {
        unsigned int ignored = 0;
        if (Common::Error e = LdmCreateMbrPortion(driver, kind.mbr->GetStart(), kind.mbr->GetSize(), true, false,
                                                  0x42, disk, ignored);
            e.Failed())
          return undo(e);
      }
    }
  }
  // One commit per driver, once every plex has its partition.
  for (Touched& t : touched) {
    bool done = false;
    for (const Touched& other : touched)
      if (&other != &t && other.driver == t.driver && other.written) done = true;
    if (done) continue;
    for (Touched& other : touched)
      if (other.driver == t.driver) other.written = true;
    if (Common::Error e = t.driver->Commit(); e.Failed()) return undo(e);
  }
  for (Touched& t : touched) LdmTakeDriverLayer(computer, t.driver);
  for (LdmVolume* v = volumes; v != nullptr; v = v->nextInGroup)
    if (v->record == volume) v->Update();
  return Common::Error();
}

Common::Error LdmDgAccess::CreateVolumeStrictlyAtPartition(LdmDisk* disk, unsigned long long start,
                                                            unsigned long long size, unsigned int partitionType,
                                                            unsigned int* luid, bool inScope, bool boot) {
  if (luid != nullptr) *luid = 0;
  if (!inScope) PrepareVolumeForRollback(nullptr);
  LdmRecord* volume = NewVolumeRecord(nullptr, LdmRecordVolume);
  GenerateVolName(volume, LdmVolTypeSimpleInOneRegion);
  volume_create_cpp::SetText(volume->volumeTypeText, sizeof(volume->volumeTypeText), "gen");
  std::memset(volume->volumeState, 0, sizeof(volume->volumeState));
  std::memcpy(volume->volumeState, "ACTIVE", 6);
  volume->volumeType = 3;
  volume->volumeNumber = GenerateVolNumber();
  volume->volumeFlags = boot ? 0x00E00011 : 0x00800011;
  volume->commitId = GenerateLogCommitId();
  volume->secondId = GenerateLogCommitId();
  volume->volumeSize = size;
  volume->partitionType = partitionType;
  LdmGenerateBinGuid(volume->volumeGuid);

  LdmRecord* plex = NewVolumeRecord(volume, LdmRecordPlex);
  GenerateVolPlex(plex);
  volume_create_cpp::SetText(plex->plexState, sizeof(plex->plexState), "ACTIVE");
  plex->layout = kLdmLayoutConcat;
  plex->parentRid = volume->rid;
  plex->commitId = GenerateLogCommitId();

  LdmRecord* diskRecord = disk != nullptr ? FindByRid(disk->rid) : nullptr;
  if (diskRecord == nullptr || diskRecord->kind != LdmRecordDisk) {
    LdmLogFast("CreateVolumeStrictlyByPartitition - internal - Can't find Disk Record for Rid = %llx",
               disk != nullptr ? disk->rid : 0ull);
    Rollback();
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSuchDiskInDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SUCH_DISK_IN_DB);
  }
  LdmRecord* subdisk = NewVolumeRecord(plex, LdmRecordSubdisk);
  subdisk->diskRid = diskRecord->rid;
  diskRecord->AddChildDiskIncNum(subdisk);
  GenerateSdName(subdisk);
  subdisk->commitId = GenerateLogCommitId();
  subdisk->start = start - disk->publicStart;
  subdisk->size = size;
  subdisk->plexRid = plex->rid;

  plex->commitId = GenerateLogCommitId();
  disk->GetLdmFreeSpaces();
  volume->secondId = GenerateLogCommitId();
  volume->commitId = GenerateLogCommitId();
  if (luid != nullptr) *luid = volume->luid;
  if (GetLocalLdmComputer() != nullptr) new LdmVolume(volume, this);
  LdmLogFast("CreateVolumeStrictlyByPartition: success");
  CancelRollback();
  return Common::Error();
}

Common::Error LdmDgAccess::CreateVolumeStrictlyAtPartition(LdmDisk* disk, unsigned long long,
                                                            const std::map<unsigned int, PSPortion>& portions, bool,
                                                            unsigned long long) {
  for (const auto& [id, portion] : portions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isMbr || kind.mbr->GetDiskId() != disk->GetLuid()) continue;
    const unsigned long long start = kind.mbr->GetStart(), size = kind.mbr->GetSize();
    // A partition that reaches into the private area or lies before the
    // public one is no volume's; OEM partitions stay what they are.
    if (start < disk->publicStart || start + size < start || start + size > disk->privateStart ||
        IsOEMPortion(kind.mbr->GetType()))
      continue;
    unsigned int luid = 0;
    if (Common::Error e = CreateVolumeStrictlyAtPartition(disk, start, size, kind.mbr->GetType(), &luid, true,
                                                          kind.mbr->GetBootStatus());
        e.Failed())
      return e;
  }
  return Common::Error();
}

LdmRecord* LdmDgAccess::FindVolumeByMbrPortion(const PSPortion& portion) const {
  LdmLowerLayerVisitor kind(portion);
  if (!kind.isMbr || kind.mbr->GetType() != 0x42) return nullptr;
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->kind != LdmRecordVolume) continue;
    const PSPortion* under = FindMbrPortionUnderLdm(r);
    if (under != nullptr && under->GetID() == portion.GetID()) return r;
  }
  return nullptr;
}

}  // namespace Fdisk
