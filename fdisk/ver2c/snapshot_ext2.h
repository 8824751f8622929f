#pragma once

// What the ext processors ask of a snapshot volume: the block bitmaps of the
// moment it was taken.

#include "fdisk/ver2c/snapshot_volume.h"

namespace Fdisk {

// The request of SnapshotVolume::CollectExt2Bitmap: `bitmap` (block count
// bits, zeroed by the caller) receives bit i set for block i in use.
struct SnapshotVolume::Ext2Parameters {
  struct Group {
    unsigned long long blockBitmap = 0;
    unsigned char blockUninit = 0;  // no bitmap on disk: the group is free
    unsigned char reserved[7] = {};
  };
  unsigned int blockSize = 0;
  unsigned long long blockCount = 0;
  unsigned int firstDataBlock = 0;
  unsigned int blocksPerGroup = 0;
  unsigned int groupCount = 0;
  const Group* groups = nullptr;
  unsigned char* bitmap = nullptr;
};
static_assert(sizeof(SnapshotVolume::Ext2Parameters::Group) == 16);

}  // namespace Fdisk
