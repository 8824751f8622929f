#pragma once

// Commit and discard of the classic model's partition trees, the volumes of
// a disk locked as a group, where a disk's partition structures lie, the
// original free-space lists, and the model-wide disk look-ups.

#include <functional>

#include "fdisk/holder.h"

class da_computer;
class stddisk;
struct DiskPS;
namespace Fdisk {
class SimpleDisk;
}

// Calls fn once for every holder of the disk's tree (the current one when
// ps is null), in walk order.
void ForEachTreeHolder(stddisk* disk, DiskPS* ps, const std::function<void(holder*)>& fn);

// The current state of every present disk of every loaded computer becomes
// the original state.
void CommitDisks();
// The original state becomes current again everywhere.
void DiscardDisks();
// Restores a simple-volume current list from its original list: holders the
// user added go, deleted ones come back at their id's place.
void DiscardHoldersList(holder_list* current, const holder_list* original);
// Clears `to` and appends a clone of every holder of `from`.
void CopyHoldersList(holder_list* to, const holder_list* from);
// Clones the current tree into an empty original record.
void CloneToMbrOrig(stddisk* disk);
bool CompleteInit(stddisk* disk);
void CreateOrigFreeList(stddisk* disk);
void CreateOrigFreeLists();
// Removes the first original free-space holder crossing the range; it is
// handed out through taken, or destroyed when taken is null.
void InvalidateOrigFreeList(stddisk* disk, unsigned long long start, unsigned long long count, holder** taken);
// Both trees hold the same partitions in the same places.
bool AreDiskPssGeomEqu(stddisk* disk);
// Flushes every disk of every loaded computer; the first failed flush.
Common::Error SyncDisks();
void CloseVolumesAndDisks(da_computer* computer);
void StopDiskParamOverriding(bool refresh);

unsigned int CountUnlockedVolumes(stddisk* disk);
// Locks the volumes of the disk's current tree (all but the one with
// exceptId). False, with every lock of this call undone, when a required
// lock (flags 0x1) fails or cancel is raised.
bool LockVolumes(stddisk* disk, unsigned int flags, bool volatile* cancel, bool nested, unsigned int exceptId);
// Unlocks the current tree's volumes; with a stop holder only those before
// it, passing over exceptId.
void UnlockVolumes(stddisk* disk, unsigned int flags, unsigned int exceptId, const holder* stop);
void UnlockVolumes(unsigned int flags);
void SetVolumesSystemRestore(da_computer* computer, unsigned int mode);
// The partition-structure holder of the disk (the main scheme holder).
bool LockPartStruc(stddisk* disk, unsigned int flags);
void UnlockPartStruc(stddisk* disk, unsigned int flags);

// Pairs (first sector, sector count), count = number of values; the caller
// frees the array (array delete). Null when the disk has no original record.
unsigned long long* GetPartStrucArray(stddisk* disk, unsigned int& count, bool gaps, bool tableOnly);
unsigned long long GetPartStrucSize(stddisk* disk, bool gaps, bool tableOnly);
unsigned long long GetMaxNtAbsSector(const Fdisk::SimpleDisk* disk);

class FdiskDiskFilter {
 public:
  virtual ~FdiskDiskFilter() = default;
  virtual bool Accept(const stddisk* disk) const = 0;
};

unsigned int GetDiskId(const stddisk* disk);
stddisk* GetDiskByNum(da_computer* computer, unsigned int number, const FdiskDiskFilter* filter);
stddisk* GetDiskByNtSignature(da_computer* computer, unsigned int signature, const FdiskDiskFilter* filter,
                              bool& duplicate);
stddisk* GetDiskByQuilletNum(da_computer* computer, unsigned int index);
stddisk* GetDiskByHandle(da_computer* computer, long long handle);
holder* GetIterHolderById(unsigned int id);

// A partition made by the partition engine (through the bridge) in place of
// the classic scheme code; null on failure, and always null while the bridge
// is not loaded.
holder* CreateFDiskVer2Partition(bool primary, const holder* where, create_part_params& params,
                                 unsigned long long size, stddisk* disk, bool mark);
holder* GetIterHolderByHolder(const holder* h);
