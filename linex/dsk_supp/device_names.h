#pragma once

// Sorting local block devices into disks and volumes by their majors and
// partition-list names, the majors the kernel lists in /proc/devices, the
// devfs decision and the device directory, and the paths and human names
// the devices get. The majors, the devfs state and the human-name counters
// live for the whole process: a reload of the maps keeps them, so a device
// keeps its human name from one reload to the next.

#include <map>
#include <string>

class UnixVolID;

namespace dsk_supp {

void Detect_MDP_LVM_Majors();
bool is_MDP(unsigned int major);
unsigned int GetMDPMajor();
bool is_LVM(unsigned int major);
bool is_LinuxVolume(unsigned int major);
bool is_MD(unsigned int major);
bool is_VirtBlk(unsigned int major);
bool IsVirtBlkPresent();
// The major of the engine's user-space block device, 0 when it is not
// registered; cached unless `force`.
unsigned int GetImgbdBlkDevMajor(bool force);
// The PowerPath major (0 when none) and the device-mapper major (-1 when none).
unsigned int GetPowerPathMajor();
int GetDeviceMapperMajor();

bool is_disk(unsigned int major, const std::string& name);
bool is_swap(unsigned int major, unsigned int minor);
bool IsRoot(unsigned int major, unsigned int minor);

void DetectDevFS();
bool IsDevFSPresents();
// The device directory, with its trailing '/'.
const char* GetDevDirName();

// True when the device is a CD drive whose node is readable; `name` then
// becomes the node's path.
bool is_CDrom(unsigned int major, std::string& name);

// Sets the device path (and, for device-mapper devices, the human name) of
// `vol` from its partition-list name. False when the name is refused or no
// node of the device could be found or made for it; `dev_path` is then the
// plain device-directory path.
bool set_dev_name(UnixVolID& vol, const std::string& name);
// The name of the first block node in `directory` with the device number
// `device` (not recursive); "" when there is none.
std::string find_device(const std::string& directory, unsigned long long device);
void AssignHNames(std::map<unsigned int, UnixVolID>& map);
std::string StripDevFSTail(const UnixVolID& vol);
std::string PartDiskNameTurnOver(const UnixVolID& vol);
bool IsDeviceVolume(unsigned int major, unsigned int minor);

// Tests only: forgets the majors, the root device, the devfs decision and
// the human-name counters, as at process start.
void ResetDeviceNamesForTesting();

}  // namespace dsk_supp
