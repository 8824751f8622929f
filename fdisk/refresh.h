#pragma once

// Catching up with changes made to disks outside the model: disks whose
// structure was reported changed are read again, holder ids survive for
// partitions that kept their place, and the volumes of the others are
// recorded as invalidated.

class da_computer;
class stddisk;

constexpr unsigned int kRefreshChangedTrees = 0x1;
constexpr unsigned int kRefreshChangedVolumes = 0x2;

// Disk refresh flags read here.
constexpr unsigned int kDiskRefreshRemoved = 0x2;
constexpr unsigned int kDiskRefreshKeepOrigFree = 0x4;
constexpr unsigned int kDiskRefreshReread = 0x8;

// Change bits (kRefreshChanged*); 0 for a null computer or one with a
// common error.
unsigned int GeneralRefresh(da_computer* computer, unsigned int flags);
// Destroys both holder trees of the disk and empties both records.
void DestroyHolderLists(stddisk* disk);
