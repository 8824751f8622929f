// A dynamic disk leaving its group: reverted to a basic MBR or GPT disk
// (its dynamic partitions taken out of the partition layers, an MBR disk's
// private headers zeroed), or only detached; and the disks of a foreign
// group moved into this one with their volumes.

#include <cstring>
#include <map>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/partition_requests.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace convert_basic_cpp { namespace {

constexpr unsigned int kMbrDynamicType = 0x42;

// The delete request; a portion whose driver is not registered is refused
// like one its driver refuses.
Common::Error DeleteDynamicPortion(PSDriverFactory& factory, const PSPortion& portion) {
  try {
    return LdmDeletePortion(&factory, portion);
  } catch (const Common::Error& error) {
    return error;
  }
}

bool Listed(const LdmDgAccess* group, const LdmDisk* disk) {
  for (const LdmDisk* d = group->disks; d != nullptr; d = d->nextInGroup)
    if (d == disk) return true;
  return false;
}

void MakeBasic(LdmDisk* disk) {
  disk->nextInGroup = nullptr;
  disk->group = nullptr;
  disk->rid = 0;
  disk->state = LdmDiskBasic;
}

} }  // namespace convert_basic_cpp

Common::Error LdmDgAccess::ConvertDiskToBasic(LdmDisk* disk, bool, PSDriverFactory& factory) {
  if (disk == nullptr || !convert_basic_cpp::Listed(this, disk)) {
    LdmLogFast("ConvertDiskToBasic: disk is not a member of the group");
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID);
  }
  for (const LdmRecord* r = records; r != nullptr; r = r->next) {
    if (r->kind == LdmRecordSubdisk && r->diskRid == disk->rid) {
      LdmLogFast("ConvertDiskToBasic: Disk is not empty");
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDiskNotEmpty, TEXT_FDISK_ERROR_DRIVER_LDM_DISK_NOT_EMPTY);
    }
  }
  // The partitions go first: when that fails the disk is still the
  // group's, with its record, and the caller hears of it.
  Common::Error reverted = disk->IsGptDisk() ? RevertDiskToGptInternal(disk, factory) : RevertDiskToMbrInternal(disk, factory);
  if (reverted.Failed()) {
    LdmLogFast("ConvertDiskToBasic: the partition table could not be reverted");
    return reverted;
  }
  if (LdmRecord* record = FindByRid(disk->rid); record != nullptr && record->kind == LdmRecordDisk) FreeRecord(record);
  // The last dynamic disk leaves the group without a primary disk.
  if (primaryDisk == disk) (void)ReselectPrimaryDisk();
  RemoveDisk(disk);
  convert_basic_cpp::MakeBasic(disk);
  return Common::Error();
}

Common::Error LdmDgAccess::RevertDiskToMbrInternal(LdmDisk* disk, PSDriverFactory& factory) {
  if (computer == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_ERROR);
  const std::map<unsigned int, PSPortion> portions = computer->portions;
  // Only the dynamic partitions: an OEM partition the conversion kept
  // stays the basic disk's.
  for (const auto& [id, portion] : portions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isMbr || kind.mbr->GetDiskId() != disk->GetLuid() || kind.mbr->GetType() != convert_basic_cpp::kMbrDynamicType) continue;
    if (Common::Error e = convert_basic_cpp::DeleteDynamicPortion(factory, portion); e.Failed()) {
      LdmLogFast("RevertDiskToMbrInternal: can't delete partition %u", id);
      return e;
    }
    computer->portions.erase(id);
  }
  unsigned char* sector = disk->GetDiskSectorBuffer();
  std::memset(sector, 0, 512);
  // Every copy is zeroed even when one write fails, so that as few as
  // possible are left to name the group.
  Common::Error first;
  const unsigned long long places[3] = {disk->GetLocMBRPrivHead(0), disk->GetLocMBRPrivHead(1),
                                        disk->GetLocMBRPrivHead(2)};
  for (unsigned long long at : places) {
    if (at == 0) continue;
    if (Common::Error e = disk->Write(at, sector, 1); e.Failed()) {
      LdmLogFast("RevertDiskToMbrInternal: can't clear the private header at %llu", at);
      if (first.IsSuccess()) first = e;
    }
  }
  return first;
}

Common::Error LdmDgAccess::RevertDiskToGptInternal(LdmDisk* disk, PSDriverFactory& factory) {
  if (computer == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_ERROR);
  const std::map<unsigned int, PSPortion> portions = computer->portions;
  for (const auto& [id, portion] : portions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isGpt || kind.gptLocation->GetDiskId() != disk->GetLuid()) continue;
    const Guid type = kind.gptLocation->GetPartitionType();
    if (!(type == LdmGptDataType()) && !(type == LdmGptMetadataType())) continue;
    if (Common::Error e = convert_basic_cpp::DeleteDynamicPortion(factory, portion); e.Failed()) {
      LdmLogFast("RevertDiskToGptInternal: can't delete partition %u", id);
      return e;
    }
    computer->portions.erase(id);
  }
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveFromDiskToBasic(LdmDisk* disk) {
  if (primaryDisk == disk) (void)ReselectPrimaryDisk();  // none left is fine
  RemoveDisk(disk);
  convert_basic_cpp::MakeBasic(disk);
  return Common::Error();
}

Common::Error LdmDgAccess::ImportForeignDisks(LdmDgAccess* foreign, LdmDisk** moved, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    if (foreign == nullptr || foreign == this || moved[i] == nullptr || !convert_basic_cpp::Listed(foreign, moved[i])) {
      LdmLogFast("ImportForeignDisks: LdmDisk is not member of foreign dg");
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID);
    }
  }
  for (unsigned int i = 0; i < count; ++i) {
    if (Common::Error e = PartialImportForeignDisk(moved[i]); e.Failed()) {
      LdmLogFast("ImportForeignDisks: partial import of a disk failed");
      return e;
    }
  }
  if (Common::Error e = ImportForeignDatabase(foreign); e.Failed()) {
    LdmLogFast("ImportForeignDisks: import of the foreign volumes failed");
    return e;
  }
  for (unsigned int i = 0; i < count; ++i) {
    LdmDisk* disk = moved[i];
    // The foreign group may be left with no disk, hence no primary one.
    if (foreign->primaryDisk == disk) (void)foreign->ReselectPrimaryDisk();
    if (Common::Error e = FinalImportForeignDisk(disk); e.Failed()) {
      LdmLogFast("ImportForeignDisks: the headers of a disk could not be rewritten");
      return e;
    }
    foreign->RemoveDisk(disk);
    disk->group = this;
    std::memcpy(disk->hostGuid, hostGuid, sizeof(disk->hostGuid));
    std::memcpy(disk->groupGuid, groupGuid, sizeof(disk->groupGuid));
    std::memcpy(disk->groupName, groupName, sizeof(disk->groupName));
    if (LdmRecord* record = FindDiskByGuid(disk->diskGuid)) {
      disk->rid = record->rid;
      record->diskFlags = 0;
    }
    AddDisk(disk);
    if (disk->state == LdmDiskDynamic || disk->state == LdmDiskStalled) disk->GetLdmFreeSpaces();
  }
  return Common::Error();
}

}  // namespace Fdisk
