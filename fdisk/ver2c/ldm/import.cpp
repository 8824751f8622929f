// The import of foreign disks into the root group (disk records, volumes
// copied under new RIDs and names, headers rewritten to name the root
// group) and the checks a volume operation runs on the disks it is asked
// to use.

#include <cstring>
#include <memory>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/private_area.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace import_cpp { namespace {

constexpr unsigned int kImported = 1;
constexpr unsigned int kPartlyImported = 2;

Common::Error Fail(unsigned int code, const unsigned short* text) { return Common::Error(COMMON_LOCATION, code, text); }

bool HoldsAll(unsigned int flags, unsigned int bits) { return (flags & bits) == bits; }

template <typename Visit>
void ForEachSubdisk(const LdmRecord* volume, Visit visit) {
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      if (!visit(sd)) return;
}

} }  // namespace import_cpp

bool LdmDgAccess::IsVolumeWinLdmBinded(const LdmRecord* volume) const {
  bool bound = true;
  import_cpp::ForEachSubdisk(volume, [this, &bound](const LdmRecord* sd) {
    const LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
    if (d != nullptr && d->windowsMark != 0) bound = false;
    return bound;
  });
  return bound;
}

bool LdmDgAccess::IsRequestSpaceArrayWinLdmBinded(const LdmRequestSpace* entries, unsigned int count) const {
  for (unsigned int i = 0; i < count; ++i) {
    const LdmDisk* d = FindLdmDiskByRid(entries[i].diskRid);
    if (d != nullptr && d->windowsMark != 0) return false;
  }
  return true;
}

Common::Error LdmDgAccess::PartialImportForeignDisk(LdmDisk* disk) {
  if (LdmRecord* present = FindDiskByGuid(disk->diskGuid)) {
    LdmLogFast("PartialImportForeignDisk: disk already present in root dg");
    if (import_cpp::HoldsAll(present->diskFlags, kLdmDiskFlagsSyncHealthy)) present->importMark = import_cpp::kImported;
    return Common::Error();
  }
  auto record = std::make_unique<LdmRecord>();
  record->rid = GenerateRid();
  record->kind = LdmRecordDisk;
  record->version = 3;
  GenerateDiskName(record.get());
  std::memcpy(record->diskGuid, disk->diskGuid, sizeof(record->diskGuid));
  record->logId = GenerateLogCommitId();
  record->importMark = import_cpp::kImported;
  AdoptRecord(std::move(record));
  return Common::Error();
}

void LdmDgAccess::CopyDiskVblk(LdmRecord* to, const LdmRecord* from) const {
  to->version = from->version;
  to->flags = from->flags;
  std::memcpy(to->diskGuid, from->diskGuid, sizeof(to->diskGuid));
  std::memcpy(to->diskGuidBinary, from->diskGuidBinary, sizeof(to->diskGuidBinary));
  std::memcpy(to->diskGuidSecond, from->diskGuidSecond, sizeof(to->diskGuidSecond));
  to->diskFlags = from->diskFlags;
}

Common::Error LdmDgAccess::PartialImportForeignDisk(const LdmRecord* foreignDiskRecord) {
  auto record = std::make_unique<LdmRecord>();
  record->rid = GenerateRid();
  CopyDiskVblk(record.get(), foreignDiskRecord);
  record->kind = LdmRecordDisk;
  GenerateDiskName(record.get());
  record->diskFlags = kLdmDiskFlagsSyncHealthy;
  record->logId = GenerateLogCommitId();
  record->importMark = import_cpp::kPartlyImported;
  AdoptRecord(std::move(record));
  return Common::Error();
}

bool LdmDgAccess::IsDiskPartialImported(const LdmDisk* disk) const {
  const LdmRecord* r = FindDiskByGuid(disk->diskGuid);
  return r != nullptr && import_cpp::HoldsAll(r->diskFlags, kLdmDiskFlagsSyncHealthy);
}

Common::Error LdmDgAccess::IsVolumeMustBeImported(LdmDgAccess* foreign, const LdmRecord* volume) const {
  Common::Error answer = MakeError(COMMON_LOCATION, ErrorCode::kLdmInvalidVolumeType);
  import_cpp::ForEachSubdisk(volume, [&](const LdmRecord* sd) {
    const LdmRecord* diskRecord = foreign->FindByRid(sd->diskRid);
    if (diskRecord == nullptr || diskRecord->kind != LdmRecordDisk) {
      answer = MakeError(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted);
      return false;
    }
    const LdmRecord* root = FindDiskByGuid(diskRecord->diskGuid);
    if (root != nullptr && root->importMark == import_cpp::kImported) {
      answer = Common::Error();
      return false;
    }
    return true;
  });
  return answer;
}

Common::Error LdmDgAccess::ImportForeignVolume(LdmDgAccess* foreign, const LdmRecord* volume) {
  if (FindVolumeByBinGuid(volume->volumeGuid) != nullptr) return MakeError(COMMON_LOCATION, ErrorCode::kLdmAlreadyProcessed);
  // Every sub-disk must name a disk record before anything is made, so a
  // damaged foreign database leaves this group as it was.
  bool named = true;
  import_cpp::ForEachSubdisk(volume, [&](const LdmRecord* sd) {
    const LdmRecord* d = foreign->FindByRid(sd->diskRid);
    named = d != nullptr && d->kind == LdmRecordDisk;
    return named;
  });
  if (!named) {
    LdmLogFast("ImportForeignVolume: Can't import foreign disk");
    return MakeError(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted);
  }

  const LdmVolType type = foreign->GetVolumeType(volume);
  auto fresh = [](const LdmRecord* source) {
    auto copy = std::make_unique<LdmRecord>(source);
    copy->luid = GenerateLuid();
    copy->importMark = 0;
    return copy;
  };
  auto newVolume = fresh(volume);
  newVolume->rid = GenerateRid();
  GenerateVolName(newVolume.get(), type);
  newVolume->kind = LdmRecordVolume;
  newVolume->volumeNumber = GenerateVolNumber();
  newVolume->plexCount = 0;
  newVolume->commitId = GenerateLogCommitId();
  newVolume->secondId = GenerateLogCommitId();
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    auto newPlex = fresh(plex);
    newPlex->rid = GenerateRid();
    newPlex->kind = LdmRecordPlex;
    newVolume->AddChildIncNum(newPlex.get());
    GenerateVolPlex(newPlex.get());
    newPlex->subdiskCount = 0;
    newPlex->parentRid = newVolume->rid;
    newPlex->commitId = GenerateLogCommitId();
    LdmRecord* plexInGroup = AdoptRecord(std::move(newPlex));
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
      const LdmRecord* foreignDisk = foreign->FindByRid(sd->diskRid);
      LdmRecord* rootDisk = FindDiskByGuid(foreignDisk->diskGuid);
      if (rootDisk == nullptr) {
        (void)PartialImportForeignDisk(foreignDisk);
        rootDisk = FindDiskByGuid(foreignDisk->diskGuid);
      }
      auto newSd = fresh(sd);
      newSd->rid = GenerateRid();
      newSd->kind = LdmRecordSubdisk;
      rootDisk->AddChildDiskIncNum(newSd.get());
      GenerateSdName(newSd.get());
      newSd->plexRid = plexInGroup->rid;
      newSd->diskRid = rootDisk->rid;
      newSd->commitId = GenerateLogCommitId();
      plexInGroup->AddChildIncNum(newSd.get());
      AdoptRecord(std::move(newSd));
    }
    plexInGroup->UpdateNumberOfChilds();
  }
  newVolume->UpdateNumberOfChilds();
  AdoptRecord(std::move(newVolume));
  return Common::Error();
}

Common::Error LdmDgAccess::ImportForeignDatabase(LdmDgAccess* foreign) {
  std::vector<const LdmRecord*> volumesToImport;
  for (const LdmRecord* r = foreign->records; r != nullptr; r = r->next)
    if (r->kind == LdmRecordVolume && IsVolumeMustBeImported(foreign, r).IsSuccess()) volumesToImport.push_back(r);
  for (const LdmRecord* r : volumesToImport) {
    Common::Error e = ImportForeignVolume(foreign, r);
    if (e.Failed()) {
      LdmLogFast("ImportForeignDatabase: Import Foreign Volume Failed");
      return e;
    }
  }
  return Common::Error();
}

Common::Error LdmDgAccess::FinalImportForeignDisk(LdmDisk* disk) {
  (void)disk->LockDisk();
  Common::Error first;
  const unsigned char copies = disk->IsGptDisk() ? 2 : 3;
  for (unsigned char i = 0; i < copies; ++i) {
    const unsigned long long at = disk->GetLocMBRPrivHead(i);
    LdmPrivhead head;
    Common::Error e = at == 0 ? MakeError(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted) : disk->Read(at, head.Bytes(), 1);
    if (e.Failed()) {
      LdmLogFast("FinalImportForeignDisk: error read PRIVHEAD");
      if (first.IsSuccess()) first = MakeError(COMMON_LOCATION, ErrorCode::kLdmDiskIo).AddSuberror(e);
      continue;
    }
    head.SetHostGuid(hostGuid);
    head.SetGroupGuid(groupGuid);
    head.SetGroupName(groupName);
    head.StoreChecksum();
    e = disk->Write(at, head.Bytes(), 1);
    if (e.Failed()) {
      LdmLogFast("FinalImportForeignDisk: error write PRIVHEAD");
      if (first.IsSuccess()) first = MakeError(COMMON_LOCATION, ErrorCode::kLdmDiskIo).AddSuberror(e);
    }
  }
  (void)disk->UnlockDisk();
  if (disk->header) {
    disk->header->SetHostGuid(hostGuid);
    disk->header->SetGroupGuid(groupGuid);
    disk->header->SetGroupName(groupName);
  }
  return first;
}

Common::Error LdmDgAccess::ReactivateDisksByVolume(const LdmRecord* volume) {
  Common::Error result;
  import_cpp::ForEachSubdisk(volume, [&](const LdmRecord* sd) {
    LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
    if (d != nullptr && d->state == LdmDiskStalled) result = ConvertStalledToDynamic(d);
    return result.IsSuccess();
  });
  return result;
}

Common::Error LdmDgAccess::ReactivateRequestSpaceArray(const LdmRequestSpace* entries, unsigned int count) {
  if (count == 0) return import_cpp::Fail(ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER1);
  for (unsigned int i = 0; i < count; ++i) {
    LdmDisk* d = FindLdmDiskByRid(entries[i].diskRid);
    if (d == nullptr) return MakeError(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid);
    if (d->state == LdmDiskStalled) {
      Common::Error e = ConvertStalledToDynamic(d);
      if (e.Failed()) return e;
    }
  }
  return Common::Error();
}

Common::Error LdmDgAccess::ValidateRequestSpaceArray(const LdmRequestSpace* entries, unsigned int count) const {
  if (count == 0) return import_cpp::Fail(ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER1);
  for (unsigned int i = 0; i < count; ++i) {
    const LdmDisk* d = FindLdmDiskByRid(entries[i].diskRid);
    if (d == nullptr) return MakeError(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid);
    if (d->state < LdmDiskDynamic || d->state > LdmDiskCorrupted)
      return import_cpp::Fail(ErrorCode::kLdmInvalidDiskType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_DISK_TYPE2);
    if (d->state == LdmDiskMissing) return import_cpp::Fail(ErrorCode::kLdmMissingDisk, TEXT_FDISK_ERROR_DRIVER_LDM_MISSING_DISK1);
    if (d->state == LdmDiskUnsupportedVersion)
      return import_cpp::Fail(ErrorCode::kLdmUnsupportedDbVersion, TEXT_FDISK_ERROR_DRIVER_LDM_UNSUPPORTED_DB_VERSION2);
    if (d->state == LdmDiskCorrupted) return import_cpp::Fail(ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED1);
  }
  return Common::Error();
}

}  // namespace Fdisk
