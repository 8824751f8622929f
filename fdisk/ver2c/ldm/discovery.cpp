#include "fdisk/ver2c/ldm/discovery.h"

#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace discovery_cpp { namespace {

void LdmStallDisk(LdmDisk& disk) {
  disk.state = LdmDiskStalled;
  LdmLogFast("Disk is stalled");
}

} }  // namespace discovery_cpp

LdmDisk* LdmChoosePrimaryDisk(LdmDgAccess& group, const std::function<void(LdmDisk&)>& validate) {
  unsigned long long newest = group.databaseStamp;
  for (LdmDisk* disk = group.disks; disk != nullptr; disk = disk->nextInGroup) {
    LdmLogFast("Scan Disk = '%.64s'", disk->diskGuid);
    if (validate) validate(*disk);
    if (disk->databaseState != LdmDatabaseValid) {
      LdmLogFast("Database is invalid");
      continue;
    }
    const unsigned long long stamp = disk->databaseStamp;
    LdmLogFast("Disk VMDB timestamp = %x%x", static_cast<unsigned int>(stamp >> 32),
               static_cast<unsigned int>(stamp));
    if (stamp > newest) {
      LdmLogFast("Disk Timestamp is late that DB");
      if (group.primaryDisk != nullptr) {
        LdmLogFast("Replace primary disk");
        discovery_cpp::LdmStallDisk(*group.primaryDisk);
      } else {
        LdmLogFast("Select as temp Primary disk");
      }
      group.primaryDisk = disk;
      newest = stamp;
    } else if (stamp < newest) {
      LdmLogFast("Disk Timestamp is early that DB");
      discovery_cpp::LdmStallDisk(*disk);
    } else {
      if (group.primaryDisk == nullptr) {
        LdmLogFast("Select as temp Primary disk");
        group.primaryDisk = disk;
      }
      LdmLogFast("Disk Timestamp is equal to DB");
    }
  }
  // A member that was passed over before the newest copy turned up is older
  // than the group's database as well.
  for (LdmDisk* disk = group.disks; disk != nullptr; disk = disk->nextInGroup)
    if (disk->state == LdmDiskDynamic && disk->databaseStamp < newest) disk->state = LdmDiskStalled;
  group.databaseStamp = newest;
  return group.primaryDisk;
}

}  // namespace Fdisk
