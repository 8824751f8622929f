#pragma once

// The answers the classic model's raw partition scheme needs of the imaging
// layer, registered while the interface runs: whether a whole disk carries a
// file system without a partition table, how such a file system is
// destroyed, and which FAT16 type byte a partition gets. The checks of live
// volumes (LocalFsCheckFull, LocalFsCheckFast) are fdisk/da_services.h.

#include "common/error.h"

class holder;
namespace Fdisk {
class SimpleDisk;
}

// Registers the three callbacks below with the raw-scheme seam; the reset
// removes them.
void SetFSCallBacks();
void ResetFSCallBacks();

// 0x04 for a partition of at most 65,535 sectors, 0x06 above and for
// anything that is not a partition, 0x01 when the partition's file system
// asks for FAT12.
unsigned char GetFat16TypeCallBack(holder* h);
// Whether detection over the whole disk finds a file system without error.
bool IsRawPSCallBack(Fdisk::SimpleDisk* disk);
// Formats the whole disk with no file system: the raw processor clears the
// places where file systems and partition tables keep their signatures.
Common::Error DestroyRawPSCallBack(Fdisk::SimpleDisk* disk);
