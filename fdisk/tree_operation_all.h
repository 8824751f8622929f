#pragma once

// Computer-wide holder operations that end in a holder tree operation, and
// the failure a tree operation left behind.

#include "common/error.h"

class da_computer;
class stddisk;

// Clears every skip mark of the computer's holders; refreshes the trees
// when one changed.
void ClearSkipAll(da_computer* computer);
// Switches the FAT and extended types of the computer's (or one disk's)
// partitions to their CHS forms, and with lba to the LBA forms where a
// lettered partition or an extended chain reaches beyond the MS-DOS limit.
// The result of the final tree operation.
bool SetLbaAll(da_computer* computer, bool lba, stddisk* disk, bool mark);
// The first table write that failed on the disk (on any disk of the
// computer when disk is null) since its change errors were cleared: a
// tree operation that wrote tables is only done when this is empty.
Common::Error GetTreeWriteError(const da_computer* computer, const stddisk* disk);
