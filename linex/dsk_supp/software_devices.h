#pragma once

// What the device code asks of the device maps (device_maps.cpp answers by
// device number) and of the software-device detection. Until the detection
// is built its caches are empty: no device is a dmraid, multipath or
// partitionable-md member, so nothing is hidden.

#include <string>
#include <vector>

class UnixVolID;

namespace LinuxSoftwareDevices {

// The partition-list name of a device ("" when the list does not hold it).
std::string ProcDevName(unsigned int major, unsigned int minor);

bool IsDMRaidDisk(const UnixVolID& vol);
bool IsMPathDisk(const UnixVolID& vol);
bool IsMDPDisk(const UnixVolID& vol);
bool IsDMVolume(const UnixVolID& vol);
bool IsMDPVolume(const UnixVolID& vol);
bool IsEVMSVolume(const UnixVolID& vol);
// KESTROM_PROC_PARTITIONS_LOCATION is set: the maps change only when asked.
bool IsVirtualProcPartitionsMode();

}  // namespace LinuxSoftwareDevices

namespace dsk_supp {

// Device-map lookups by device number: out index 0 and false when nothing
// matches. DiskIndexbyPart answers a disk's own index for a disk.
bool IndexbyDev(unsigned int major, unsigned int minor, unsigned int& index);
bool DiskIndexbyPart(unsigned int major, unsigned int minor, unsigned int& index);
std::vector<unsigned int> PartIndexesbyDisk(unsigned int major, unsigned int minor);
bool VolIDbyIndex(unsigned int index, UnixVolID& vol);
bool HandleDiskVolumesResources(unsigned int index, unsigned int owner, int op);
// Lets the maps unmount a disk's file systems before a re-read is retried.
void CallMPointsCallBack(unsigned int index);
// Erases stale dmraid metadata before the first write.
void CleanBadDMRaidMetainfo(UnixVolID& vol);
// The full unlock of the snapshot module before a run of writes to a
// composite device.
void FullUnlockForWrites(UnixVolID& vol);

// The snapshot module's control descriptor, -1 while there is none.
int GetControlDescriptor();

}  // namespace dsk_supp
