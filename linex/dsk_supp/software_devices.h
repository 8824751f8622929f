#pragma once

// The software block devices of the local machine: md arrays, LVM volumes,
// device-mapper targets, dmraid sets, EVMS volumes, DRBD backing disks and
// EMC PowerPath paths. One detection pass fills process-wide caches from
// /proc, /dev and the system's volume tools; the predicates answer by the
// device number of an identity. Every tool is run with an argument vector:
// names read from tool output never reach a shell.

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class UnixVolID;

namespace LinuxSoftwareDevices {

struct DevMapperDeviceInfo {
  unsigned long long offset = 0;  // first sector on the underlying device
  unsigned long long length = 0;  // sectors of the segment
  dev_t device = 0;               // the underlying device
};

struct DevMapperVolumeInfo {
  unsigned long long size = 0;   // sectors
  unsigned long long start = 0;  // first sector inside the device below
};

// The caches; read them only between detection passes. Reading them runs
// the tools a pass on demand has put off.
struct Caches {
  std::map<std::string, unsigned int> procDevices;
  std::map<std::string, dev_t> procPartitions;
  std::map<dev_t, std::string> devMapperNodes;
  std::map<dev_t, std::string> devMapperNames;
  std::multimap<dev_t, DevMapperDeviceInfo> devMapperTargets;
  std::map<dev_t, dev_t> snapshotOrigins;
  std::set<dev_t> snapshotAuxDevices;
  std::set<dev_t> cryptVolumes;
  std::map<dev_t, std::string> mpathDisks;
  std::map<dev_t, std::string> evmsVolumes;
  unsigned int drbdMajor = 0;
  std::set<dev_t> drbdMembers;
  std::set<dev_t> lvmVolumes;
  std::map<dev_t, std::string> volGroupMembers;
  std::multimap<dev_t, std::string> mdMembers;
  std::multimap<dev_t, std::string> mdpMembers;
  std::map<dev_t, std::string> mdPaths;
  std::map<dev_t, std::string> mdpPaths;
  std::map<dev_t, unsigned int> mdLevels;
  std::map<dev_t, std::string> mdLevelNames;
  std::map<dev_t, std::string> dmraidDisks;
  std::map<dev_t, DevMapperVolumeInfo> dmraidVolumes;
  std::set<dev_t> dmraidAuxDevices;
  std::set<dev_t> badDMRaidMetainfo;
  std::map<dev_t, DevMapperVolumeInfo> mpathVolumes;
  std::set<dev_t> emcPowerMembers;
};
const Caches& GetCaches();
// The caches as they stand, no put-off tool run: whole for what a pass on
// demand fills at once (procDevices, procPartitions, devMapperNodes,
// evmsVolumes, drbdMajor and the md ones), maybe not yet for the rest.
const Caches& GetCachesAsTheyStand();
// False only when the put-off tools cannot name the device by its number:
// no device-mapper device while they are pending (their tables are keyed by
// device-mapper devices); true otherwise, the tools having run.
bool DevMapperMayName(dev_t device);

// Rebuilds every cache in one pass.
void DetectSoftwareDevices();
// The same pass, its steps that run volume tools (dmsetup, lvm, dmraid,
// drbdadm, powermt) put off until a question about a device they could
// name, or a look at the caches: a machine whose listed devices are plain
// disks runs none. The answers are those of the full pass.
void DetectSoftwareDevicesOnDemand();
// Tests only: empties every cache and forgets the remembered tool paths.
void ResetForTests();

// The single steps of the pass, in its order.
void CacheProcDevices();
void CacheProcPartitions();
void CacheDeviceMapper();
void CacheEVMSStructure();
void CacheDRBDStructure();
void CacheLVMStructure();
void CacheMDStructure();
void CacheDMStructure();
void CacheMPathStructure();
void CacheEMCPowerStructure();

// KESTROM_PROC_PARTITIONS_LOCATION is set: the maps change only when asked.
bool IsVirtualProcPartitionsMode();
// The partition-list name of a device ("" when the list does not hold it).
std::string ProcDevName(unsigned int major, unsigned int minor);
// Records the identity's path as the name of its device number.
dev_t CacheDevName(const UnixVolID& vol);

// The volumes stacked on a device-mapper disk (LVM volumes passed over).
bool EnumVolumesOfDevMapperDisk(dev_t device, std::vector<std::pair<dev_t, DevMapperVolumeInfo>>& out);
bool EnumVolumesOfDevMapperDisk(const std::string& path,
                                std::vector<std::pair<dev_t, DevMapperVolumeInfo>>& out);

bool IsUsedByDevMapper(dev_t device);
bool HasBadDMRaidMetainfo(const UnixVolID& vol);
// Erases stale dmraid metadata of the device, one format per run.
bool EraseBadDMRaidMetainfo(const UnixVolID& vol);

bool IsMPathVolume(const UnixVolID& vol);
bool IsDMRaidVolume(const UnixVolID& vol);
bool IsEVMSVolume(const UnixVolID& vol);
bool IsMDPDisk(const UnixVolID& vol);
bool IsMDVolume(const UnixVolID& vol);
bool IsPartOfVolGroup(const UnixVolID& vol);
bool IsMPathDisk(const UnixVolID& vol);
bool IsDMRaidDisk(const UnixVolID& vol);
bool IsCryptVolume(const UnixVolID& vol);
bool IsPartOfDRBD(const UnixVolID& vol);
bool IsLVMAuxDevice(const UnixVolID& vol);
bool IsDMRaidAuxDevice(const UnixVolID& vol);
bool IsPartOfEMCPowerMultipath(const UnixVolID& vol);
bool IsLVMVolume(const UnixVolID& vol);

bool IsDRBDVolume(const UnixVolID& vol);
bool IsDevMapperVolume(const UnixVolID& vol);
inline bool IsDMVolume(const UnixVolID& vol) { return IsDevMapperVolume(vol); }
bool IsAuxDevice(const UnixVolID& vol);
bool IsPartOfRaid(const UnixVolID& vol);
bool IsMDPVolume(const UnixVolID& vol);

bool DetectMPathVolumeParams(UnixVolID& vol);
bool DetectDMRaidVolumeParams(UnixVolID& vol);
bool DetectDevMapperVolumeParams(UnixVolID& vol);
void DetectMDRaidParams(UnixVolID& vol);
void DetectDMRaidParams(UnixVolID& vol);
// Only for an identity of which IsEVMSVolume holds.
void SetEVMSName(UnixVolID& vol);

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
// Erases stale dmraid metadata before the first write; the disk map's
// entries of the device are then clean.
bool CleanBadDMRaidMetainfo(UnixVolID& vol);
// The full unlock of the snapshot module before a run of writes to a
// composite device.
void FullUnlockForWrites(UnixVolID& vol);
// Some entry of the volume map is an md or LVM device.
bool LvmAndMdPresent();

// The snapshot module's control descriptor, -1 while there is none.
int GetControlDescriptor();

}  // namespace dsk_supp
