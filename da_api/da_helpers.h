#pragma once

// Small helpers shared by the operation context and the property reads:
// parameter copies, the effective MBR type of a partition, read-write and
// letter tests, the full extent of a logical partition, the physical-sector
// hint for formatting, restore of one partition, and wiping of a disk area.
// The area helpers proper (SetArea, SaveArea, LoadArea, DoCopyParams) are
// the classic model's (fdisk/da_services.h).

#include "common/error.h"
#include "fdisk/da_services.h"
#include "fdisk/holder.h"

struct PartitionParameters;
struct FormatParameters;
class stddisk;
class holder;
class da_computer;

// The interface's cancel request (property cancel_flag): written from any
// thread, polled by long operations.
bool volatile* DaGetCancelFlag();

// The two letter switches (FAT32 partitions, and partitions of MBR type
// 0x07, take drive letters); both are off until the interface starts.
void DaSetLetterSwitches(bool fat32, bool type07);
bool DaGetFat32LetterSwitch();
bool DaGetType07LetterSwitch();

// The area of `params` copied into `saved`.
void SaveAreaInt(SavedArea& saved, const PartitionParameters* params);
// Every field but the area and the recorded sectors after it, which keep
// their values in `to`; the error record is shared.
void CopyParams(PartitionParameters* to, const PartitionParameters* from);

// A non-zero type that is not an extended one stays; otherwise, without a
// GPT type or with an empty or general one, the type that suits the file
// system of `params` (none: 0 values); otherwise the GPT type's MBR type.
unsigned char GetEffectiveMbrType(const FdiskGuid* gptType, unsigned char mbrType, const PartitionParameters* params,
                                  unsigned long long size);
// 0 without a holder; the holder's type unless it is a partition.
unsigned char GetEffectiveMbrType(const holder* h, const PartitionParameters* params);

// Every volume location of the holder with a disk id lies on an existing
// disk that is read-write; false without a holder.
bool IsReadWriteContents(const holder* h);
// FAT16 types always; FAT32 types and type 0x07 by their switches.
bool IsTypeLetter(unsigned char type);
// The holder's extent, widened down to the start of its partition table
// for a logical partition whose table lies before it; 0 and 0 without one.
void GetFullBeginSize(const holder* h, unsigned long long& begin, unsigned long long& size);
// A letter C to Z goes back into the computer's free letters when the
// computer keeps them (flag bit 1, kStartupHookedLetters); both are then
// cleared.
void DeleteLetter(char& letter, da_computer*& computer);
// The physical-sector hint of a format at `begin`: the number of logical
// sectors per physical sector when the area starts on a physical sector,
// else 0 (the overridden figures while disk parameters are overridden).
unsigned int GetPhysicalSectorHint(const stddisk* disk, unsigned long long begin);

// Restores the archive partition's image onto `params`: through the
// restore-partition callback when one is registered, else through the
// image reader.
Common::Error RestorePartition(resizer::BackupImageReader* reader, const holder* h, PartitionParameters& params,
                               FormatParameters& format);

// Overwrites `count` sectors from `begin` `passes` times in 32 MiB blocks,
// alternating 0xFF and 0x00 so that the last pass writes zeros, with
// progress through the resizer callback in units of two sectors. False
// without a disk and whenever a write fails; a cancel between blocks stops
// it with true.
bool WipeArea(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long count, unsigned int passes);
