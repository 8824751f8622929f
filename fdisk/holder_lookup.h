#pragma once

// Finding holders among the loaded computers, disks and structures, range
// overlap tests, and small facts about one holder.

#include <vector>

#include "common/error.h"
#include "fdisk/holder.h"

class da_computer;
class stddisk;
class file_object;
struct BootEntryInformation;

// Closed ranges of count sectors from start; a range of no sectors
// overlaps nothing.
bool AreCrossed(unsigned long long start1, unsigned long long count1, unsigned long long start2,
                unsigned long long count2);
bool AreCrossed(const holder* h, unsigned int diskId, unsigned long long start, unsigned long long count);
bool AreCrossed(const holder* h, const stddisk* disk, unsigned long long start, unsigned long long count);

// The first holder of the disk's current list that overlaps the range.
holder* GetHolderCrossed(const stddisk* disk, unsigned long long start, unsigned long long count);
holder* GetHolderCrossed(unsigned int diskId, unsigned long long start, unsigned long long count);
holder* GetHolderCrossed(const holder* h);

// The disk after the given one (the first for null): of the computer when
// one is given, else of all loaded computers in turn.
stddisk* GetNextDisk(stddisk* disk, const da_computer* computer);
stddisk* GetDiskById(unsigned int id);

// The holder after h in its disk's current list, going on with the next
// disk whose list is not empty; the first holder for null.
holder* GetNextHolder(holder* h, const da_computer* computer);
holder* GetHolderById(unsigned int id);
// The same search in the original structures.
holder* GetOrigHolderById(unsigned int id);
holder* GetHolderByHolder(holder* h);
holder* FindFirstHolderByType(unsigned char type);
holder* GetHolderByNumber(stddisk* disk, unsigned int number, number_order order);
holder* GetHolderByLetter(da_computer* computer, char letter, letter_order order);
// Walking the structures of the computer's disks: the first holder whose
// volume handler has the platform volume index; null for index 0.
holder* GetHolderByVolIndex(const da_computer* computer, unsigned int index);
holder* GetSysVolHolder(const da_computer* computer);
// The holder of the volume that holds the directory: by the partition id the
// directory reports, else by the volume index its computer gives for the
// directory's device. Null when the directory cannot tell.
holder* GetHolderByDir(file_object* dir);
// The table that should describe a new logical partition at start, with
// the slot to use (4: neither an extended link nor a free entry).
holder* FindNearestTableBefore(const stddisk* disk, unsigned long long start, unsigned char& slot);

unsigned int GetComputerId(const holder* h);
unsigned int GetDiskId(const holder* h);
unsigned int GetHolderId(const holder* h);
const unsigned short* GetPath(const holder* h);
bool HasBiosNum(const holder* h);
// Whether the partition is aligned the way newer systems align (to a grid
// rather than to cylinders and tracks).
bool IsPartitionAlignedVista(const holder* h);
// With startup flag 0x2: gives back (or takes) the holder's volume letter
// in the computer's current free letters.
void FlipValidLetterInt(const holder* h);

void ClearAllUserFlags();
// Clears the boot pointer of the computer's BIOS boot disk and rewrites
// its MBR; false when that MBR carries no own record.
bool RemoveAdvBoot(da_computer* computer);
// Locks (the lock result) or unlocks (true) the computer's system volume;
// true when it has none.
bool LockSysVol(da_computer* computer, bool lock, unsigned int flags);

// The UEFI boot entries of the holder, through its computer: 0x101C06 without
// a disk, 0x101C05 without a computer.
Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries);
Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries);
