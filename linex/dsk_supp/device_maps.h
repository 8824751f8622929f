#pragma once

// The process-wide registry of the local machine's block devices: a disk
// map (whole disks, CD and floppy drives) and a volume map (partitions and
// software volumes), each from a small index (1 upward, 0 = not found) to a
// UnixVolID. Started once from the kernel's partition list; a reload keeps
// the index of every device still there and gives new devices indexes above
// every one used before. One recursive init mutex guards both maps; readers
// get copies taken under it.

#include "linex/dsk_supp/unix_vol_id.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dsk_supp {

enum mtypes : int { kVolumeMap = 0, kDiskMap = 1 };
// Why a start failed.
enum ecodes : int { kInitFailed = 0, kInitNoAccess = 1, kInitNoModule = 2 };
enum optypes : int { kReleaseResources = 0, kRestoreResources = 1 };

using UnixVolIDMap = std::map<unsigned int, UnixVolID>;

// --- start, shutdown and loads --------------------------------------------

// Starts the registry: loads the snapshot module, prepares the control node
// "/dev/snapctl" and the lock directories, loads both maps. True when
// started now or before; on failure `code` says why.
bool InitInternals(ecodes& code);
bool IsStarted();
// Sets the shutdown flag: later starts fail. Always true.
bool UnInitInternals();
// Builds map `t` anew from the partition list and merges it into the
// current one. The caller holds the init mutex (LockMaps).
bool LoadMaps(mtypes t);
// Reloads both maps under the init mutex (disks first).
bool ReloadMaps();

// The init mutex, for callers that load or merge.
void LockMaps();
void UnlockMaps();

// Copies of the maps taken under the init mutex.
UnixVolIDMap getDisks();
UnixVolIDMap getVolumes();

unsigned int MaxMapIndex(mtypes t);
bool VolIDbyIndex(unsigned int index, mtypes t, UnixVolID& out);
// Stores a copy under the largest key plus 1 (1 in an empty map).
void AddToMap(const UnixVolID& vol, mtypes t, unsigned int& index);
void RemoveFromMap(unsigned int index, mtypes t);
bool UpdateMapItem(const UnixVolID& vol, mtypes t, unsigned int index);
void dump_map(mtypes t);
void dump_vi(const UnixVolID& vol);

// The control descriptor of the snapshot module, -1 when not open.
int GetGlobQltFD();
// Whether the descriptor is the module's own node (not the FIFO that stands
// in for it when the module is absent, on which every request fails).
bool ModuleAnswers();
// Writes one notification record (type, major, minor, `first` at byte 12,
// `second` at byte 20) without waiting, then gives the module up to three
// times 100 ms to drain its queue. False when the record did not go out
// whole (no descriptor, or a full node that nobody reads).
bool SendQuilletAPIMessage(unsigned int type, unsigned int major, unsigned int minor,
                           unsigned long long first, unsigned long long second);
bool send_SBE_AWAKE_ALL();
// Each byte widened to one 16-bit unit, with a terminating 0.
std::unique_ptr<unsigned short[]> ConvertToWideChar(const char* text, std::size_t length);

// Disks that carry a file system of their own join the new volume map.
void PostProcessVolumes(const UnixVolIDMap& disks, UnixVolIDMap& volumes);

// Whether the shutdown flag is set: the kernel-event handler then ignores
// every record.
bool IsShutDown();

// Outside the virtual partition mode the start registers the kernel-event
// handler with the notification dispatcher (which starts its reader), and
// the shutdown removes it. Tests may put hooks of their own in its place.
struct KernelCallbackHooks {
  void (*registerCallback)() = nullptr;
  void (*unregisterCallback)() = nullptr;
};
void SetKernelCallbackHooks(const KernelCallbackHooks& hooks);
bool KernelCallbackRegistered();

// --- refresh and lookups ---------------------------------------------------

bool RefreshDisksMap(UnixVolIDMap& current, UnixVolIDMap& fresh);
bool RefreshVolsMap(UnixVolIDMap& current, UnixVolIDMap& fresh);
void FixupCreated(UnixVolIDMap& current, const UnixVolIDMap& fresh);
// A volume the engine made at `start` of disk `disk`, before the kernel
// shows it: an existing volume at that place, or a placeholder.
bool HandleVolCreateInt(unsigned int disk, unsigned long long start, unsigned long long count,
                        unsigned int& index);
bool VolIndexbyDiskPlace(unsigned int disk, unsigned long long start, unsigned long long count,
                         unsigned int& index);
bool IndexbyDev(const UnixVolID& vol, mtypes t, unsigned int& index);
bool IndexbyDevName(const UnixVolID& vol, mtypes t, unsigned int& index);
bool IndexbyHuman(const UnixVolID& vol, mtypes t, unsigned int& index);
bool FindDiskByPartitionDev(const UnixVolID& vol, unsigned int& index);
bool PartIndexesbyDisk(const UnixVolID& disk, std::vector<unsigned int>& indexes);
bool DiskIndexbyPart(const UnixVolID& vol, unsigned int& index);
void ReleaseAllResources();

// Whether `path` names the device `prefix` itself or one of its partitions:
// `prefix`, then an optional "p" and digits only ("/dev/sda" holds
// "/dev/sda1", never "/dev/sdaa1").
bool IsPartitionPath(const std::string& prefix, const std::string& path);

void AddMPointsCallBack(void (*callback)(unsigned int));
void RemoveMPointsCallBack(void (*callback)(unsigned int));

bool LookForDevice(unsigned int major, unsigned int minor);
bool WaitForDevice(unsigned int major, unsigned int minor, unsigned int tries);
bool WaitForNoDevice(unsigned int major, unsigned int minor, unsigned int tries);

// --- file systems ----------------------------------------------------------

// The kernel's name of the file system on the device, null when none is
// known (swap included); the text is static.
const char* GuessFSFromSuperBlock(const char* path);
void GuessFS(const char* path, std::string& out);
// Fills `fs_type` and `fs_dev_path`: a disk takes the file system of its
// first partition that has one. True when a type is known.
bool DetectFS(UnixVolID& vol);
// Mounts the volume on `target` (CDs read-only as UDF, else ISO 9660).
bool Mount(UnixVolID& vol, const std::string& target, bool readOnly, const char* type);
// "umount -f" of the device; true when it is no longer mounted.
bool TryToUnmountVolume(const UnixVolID& vol);

// --- removable drives ------------------------------------------------------

void AppendCDs(UnixVolIDMap& map);
bool ScanCD(UnixVolID& vol, unsigned int number);
void AppendFloppy(UnixVolIDMap& map);
bool ScanFloppy(const std::string& path, UnixVolID& vol, unsigned int number);
void parse_proc_scsi(std::vector<UnixVolID>& list);
void PostProcessDisks(UnixVolIDMap& map);

// Request numbers of the removable drives.
constexpr unsigned long kCdromDriveStatus = 0x5326;
constexpr unsigned long kCdromGetCapability = 0x5331;
constexpr unsigned long kCdromClearOptions = 0x5321;
constexpr unsigned long kCdromLastWritten = 0x5395;
constexpr unsigned long kFdGetDrvTyp = 0x8010020F;

// Tests only: forgets the maps, the start, the shutdown and the control
// descriptor (closed), as at process start.
void ResetDeviceMapsForTesting();

}  // namespace dsk_supp

// The error callback of the process: asked with a device index, the
// operation, the sector and the count.
using unix_error_callback_reply = int;
using UnixErrorCallBack = unix_error_callback_reply (*)(unsigned int, Fdisk::DiskOp, unsigned long long,
                                                        unsigned long long);
void SetUnixErrorCallBack(UnixErrorCallBack callback);
UnixErrorCallBack GetUnixErrorCallBack();
unix_error_callback_reply CallUnixErrorCallBack(unsigned int index, Fdisk::DiskOp op,
                                                unsigned long long sector, unsigned long long count);
