#pragma once

// What the system knows of each numbered file-system type: one row per type
// holds every yes/no answer and the label and serial sizes, and the MBR type
// byte translations in both directions. The classic model and the
// disk-administration layer both ask here.

#include "fdisk/ver2c/fs_type.h"

// File-system processing: until it is switched on the type lookups answer
// none and fast checks only detect. The layer's own enabling registers the
// processors and then switches this on.
void SetResizerEnabled(bool enabled);
bool IsResizerEnabled();

// Each answers false for type 14 and for values outside 0 to 15.
bool IsFsFormattable(fs_type fs);
bool IsFsFreeKnown(fs_type fs);
bool IsFsCluSizeChanged(fs_type fs);
bool IsFsCluSizeFormat(fs_type fs);
bool IsFsNoFit(fs_type fs);
bool IsFsLinux(fs_type fs);
bool IsFsMicrosoft(fs_type fs);
bool IsFsExt2Based(fs_type fs);
bool IsFsFat(fs_type fs);
bool IsFsJournal(fs_type fs);
bool IsFsInode(fs_type fs);
bool IsFsHardlink(fs_type fs);
bool IsFsDirectlyAccessed(fs_type fs);
bool IsFsDetectEnoughForFree(fs_type fs);
bool IsFsDetectEnoughForLabel(fs_type fs);
// The longest label in characters and the serial number's size in bytes; 0
// for none and unknown types.
unsigned int GetFsLabelSize(fs_type fs);
unsigned int GetFsSernumSize(fs_type fs);

// Whether a partition holding fs can be resized into one holding target.
bool IsFsResizable(fs_type fs, fs_type target);
// Two FAT partitions merged into a third FAT partition.
bool IsFsMergeable(fs_type a, fs_type b, fs_type c);

// The file-system type of an MBR partition type byte (none while processing
// is off).
fs_type GetFsByType(unsigned char type);
// The MBR partition type byte that suits a file system of size sectors;
// fatFlags bit 0 asks for FAT12. 0 for an unknown type.
unsigned char GetTypeByFs(fs_type fs, bool lba, unsigned long long size, unsigned int fatFlags);
// Whether a partition of fs may carry the type byte as it is (false while
// processing is off).
bool IsFsAutoType(fs_type fs, unsigned char type);
