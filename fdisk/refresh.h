#pragma once

// Catching up with changes made to disks outside the model: disks whose
// structure was reported changed are read again, holder ids survive for
// partitions that kept their place, and the volumes of the others are
// recorded as invalidated.

#include "common/error.h"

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
// After a refresh of a computer with hooked volumes: the letters its
// platform gives the volumes; when they changed the trees (0x1 in changes),
// the original trees are taken again so that the letters found are not seen
// as the user's changes.
Common::Error DetectHookedVolHandlersLettersAfterGeneralRefresh(da_computer* computer, unsigned int& changes);
// Hands the present disks to the partition engine's computer that shadows
// this one and takes its volumes again; always succeeds.
Common::Error RefreshCoupleComputer(da_computer* computer);
// Takes the disk out of the partition engine's view of the computer.
void DeleteFDiskVer2Disk(da_computer* computer, stddisk* disk);
