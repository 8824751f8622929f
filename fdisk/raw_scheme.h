#pragma once

// The platform's say on raw disks and FAT16 type codes, and the
// classification of the foreign structure in sector 0 of a disk whose
// structure is not supported.

#include "common/error.h"

namespace Fdisk {
class SimpleDisk;
}
class stddisk;
struct DiskPS;

// Registered by the local machine: non-zero when the disk is a raw,
// table-less disk; and the hook that destroys a raw scheme on the platform.
using IsRawPSCallBackFn = int (*)(Fdisk::SimpleDisk* disk);
using DestroyRawPSCallBackFn = Common::Error (*)(Fdisk::SimpleDisk* disk);

void SetIsRawPSCallBack(IsRawPSCallBackFn f);
void SetDestroyRawPSCallBack(DestroyRawPSCallBackFn f);
// False when no callback is registered.
bool CallIsRawPSCallBack(Fdisk::SimpleDisk* disk);
// Success when no callback is registered.
Common::Error CallDestroyRawPSCallBack(Fdisk::SimpleDisk* disk);

class holder;

// Registered by the local machine: the CHS type code of a FAT16 partition.
using GetFat16TypeCallBackFn = unsigned char (*)(holder* h);
void SetGetFat16TypeCallBack(GetFat16TypeCallBackFn f);
// 0x06 when no callback is registered.
unsigned char CallGetFat16TypeCallBack(holder* h);

// Reads sector 0 and sets the unsupported-structure code of ps (a failed
// read, an AIX boot record, an Apple partition map, a Sun disk label).
void ClassifyUnsupported(stddisk& disk, DiskPS& ps);

// True when the 512 bytes at `sector` are the boot sector of a FAT, NTFS or
// exFAT volume: such a sector ends in the MBR's signature, but the bytes
// where an MBR keeps its entries are the volume's boot code.
bool IsVolumeBootSector(const unsigned char* sector);
// True when sector 0 of `disk` holds a partition table the classic model
// reads (an MBR, with or without a protective entry): signature, boot flags
// of 0x00 or 0x80, and no volume boot sector. A readable table is taken
// before any file system found on the whole disk, as blkid and partx do; a
// stale superblock left under a table never hides the table's partitions.
bool HoldsPartitionTable(stddisk& disk);
