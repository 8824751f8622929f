#pragma once

// The disk-level backup through properties: disks and partitions are
// marked with a backup level (`backup_disk`, `backup_part`), an image
// builder is handed to `backup_prelock`, which registers every selected
// disk, volume group and partition with it, and then to `backup_commit`,
// which lets it write the image.
//
// Levels: 0 not selected, 1 used blocks, 2 every sector.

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
// Holds the builder (destroying one held before) and registers the
// selection with it; error 4 without a builder. A selected partition that
// cannot be registered (no file-system object) is error 7: a backup that
// silently lacks a partition is never a success.
void Prelock(BackupImageBuilder* builder);
// Writes the image and destroys the builder in every case; error 4 without
// one or with another than the prelocked one, error 21 when the builder
// failed (its error in `resizer_error`). A cancelled commit ends with error
// 0, `cancel_flag` still set and 0x70022 as the last resizer result.
void Commit(BackupImageBuilder* builder);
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
// With `keep` the builders handed in stay the caller's: the backup state
// never destroys them (a caller that renames the archive's files after the
// commit closes them itself).
void SetCallerKeepsBuilders(bool keep);
// The snapshot parameters handed to every volume snapshot; the caller's.
void SetVssParams(const Fdisk::VssParams* params);
}  // namespace da_backup
