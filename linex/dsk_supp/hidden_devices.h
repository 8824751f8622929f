#pragma once

// Devices that show one physical disk a second time: ESX service-console
// storage, the native paths behind PowerPath pseudo-devices, several SCSI
// paths to one SAN LUN. The map loads drop the first two and mark the
// others hidden members (`UnixVolID::kHiddenMember`): they stay in the map
// but are not offered as disks of their own.

#include "linex/dsk_supp/device_maps.h"

#include <string>
#include <vector>

namespace dsk_supp {

// The disk paths the ESX service console owns (esxcfg-vmhbadevs).
void GetESXDisks(std::vector<std::string>& out);
bool IsESXVolume(const UnixVolID& vol);

// Removes the native paths behind the PowerPath pseudo-devices of `major`
// (the names are found in the disk load and kept for the volume load).
void excludeEMCMultiPath(mtypes t, UnixVolIDMap& map, unsigned int major);
// Removes PowerPath pseudo-devices that carry no file system.
void removeRawEMCPowers(mtypes t, UnixVolIDMap& map, unsigned int major);

// Hides duplicate paths to one SAN LUN in the disk map.
void MarkSAN(UnixVolIDMap& disks);
// The device's SCSI id, empty when unknown; the calling form that worked
// is remembered.
std::string getSCSI_ID(const std::string& path);
// The first output line of the program, empty when none.
std::string callSCSI_ID(const std::vector<std::string>& args);
// The device hangs on a host adapter that reports no usable SCSI id.
bool SkipScsiId(const std::string& path);
std::string GetSysfsPath(const std::string& name);
unsigned int GetDeviceVendor(const std::string& sysfsPath);

// Marks the members of ATA RAID sets, md arrays (in-sync members only) and
// device-mapper devices found in the disk map.
void MarkRAIDDrives(UnixVolIDMap& disks, UnixVolIDMap& volumes);
// Marks the devices a device-mapper device stands on, following stacked
// devices down to a bound; a device already on the way is not followed.
void MarkLinuxRaidDevices(unsigned int major, unsigned int minor, UnixVolIDMap& map, int fd, int depth = 0);
// Sets kHiddenMember on every entry with these numbers.
void SetInRAID(UnixVolIDMap& map, unsigned int major, unsigned int minor);

// Tests only: forgets the ESX list, the native names and the scsi_id form.
void ResetHiddenDevicesForTests();

}  // namespace dsk_supp
