#pragma once

// The disk-level backup through properties: disks and partitions are
// marked with a backup level (`backup_disk`, `backup_part`), an image
// builder is handed to `backup_prelock`, which registers every selected
// disk, volume group and partition with it, and then to `backup_commit`,
// which lets it write the image.
//
// Levels: 0 not selected, 1 used blocks, 2 every sector.

#include "da_api/da_property.h"
#include "resizer/backup/builder_base.h"
#include "resizer/parameters.h"

class holder;
class stddisk;
namespace Fdisk {
struct VssParams;
}

// 0 for a level above 2, else the larger of the holder's and its disk's.
unsigned int GetEffectiveBackupLevel(const holder* h);

// What the builder is told of a disk and of a partition.
HardDiskParameters DaBackupDiskParameters(stddisk* disk, unsigned int level);
ExtraPartitionParameters DaBackupPartitionExtra(const holder* h, const PartitionParameters* params,
                                                unsigned int level);

// True when the engine reads no partition on `disk` (not a dynamic disk,
// whose volumes are backed up): no table, a table it does not read, a table
// listing nothing, or a protective MBR whose GPT lists nothing or cannot be
// read. The selection does not matter.
bool DaBackupFindsNoPartition(stddisk* disk);
// The sectors after the end of a file system on the whole of `disk` (one
// without a partition table); 0 when there is none or it reaches the end.
unsigned long long DaBackupWholeDiskTail(stddisk* disk);

namespace da_backup {
// Who destroys a builder handed to Prelock or Commit: the engine (the
// property interface's writes hand it over) or the caller, who keeps it
// past the commit (the host closes the archive's files itself before it
// renames them).
enum class BuilderOwner { kEngine, kCaller };
// Holds the builder (dropping one held before) and registers the
// selection with it; error 4 without a builder. A selected partition that
// cannot be registered (no file-system object) is error 7: a backup that
// silently lacks a partition is never a success.
void Prelock(BackupImageBuilder* builder, BuilderOwner owner = BuilderOwner::kEngine);
// Writes the image and drops the builder in every case (destroying it when
// the engine owns it); error 4 without one or with another than the
// prelocked one, error 21 when the builder failed (its error in
// `resizer_error`). A cancelled commit ends with error 0, `cancel_flag`
// still set and 0x70022 as the last resizer result.
void Commit(BackupImageBuilder* builder, BuilderOwner owner = BuilderOwner::kEngine);
// Drops the parameter block, the kept builder and every mark.
void Discard();
void SetOpModeFlag(bool flag);
bool GetOpModeFlag();
// Some partition (not a bare disk) is selected.
bool Is();
// Takes the parameter block (a new object; null drops it) the builder is
// given at prelock.
void SetParams(BackupImageBuilderBase::Parameters* block);
BackupImageBuilderBase::Parameters* GetParams();
// The snapshot parameters handed to every volume snapshot; the caller's.
void SetVssParams(const Fdisk::VssParams* params);
}  // namespace da_backup

// The write of `backup_prelock` or `backup_commit` (any other property is
// error 6, not writable) with a builder that stays the caller's: the same as
// DaSetProperty with the builder as value, except that the engine never
// destroys it.
void DaLendBuilder(da_property property, BackupImageBuilder* builder);
