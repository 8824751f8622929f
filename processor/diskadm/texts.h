#pragma once

// Texts for the user about what the engine knows of the current disk or
// partition: file-system and partition-type names, a partition's label,
// letter, identifier and signature, and the display names of disks,
// partitions and the dynamic-volume group.
//
// They read the engine through the operation layer's table
// (processor/diskadm/engine.h). A function that takes a partition id other
// than 0 selects that partition inside a CurrentSection, so the caller's
// selection is as it was when it returns; with id 0 it works on the
// engine's current partition. None reports an error: what the engine cannot
// answer reads as no value and the texts fall back.

#include "fdisk/ver2c/fs_type.h"
#include "processor/string.h"

namespace DaProcessor {

// The kinds of signature (the name is the interface's own).
enum parition_signature : int {
  ps_platform = 0,  // the platform's usual form
  ps_bios = 1,      // d(0)p(1)
  ps_system = 2,    // the device name, hda1
};

// The message table's name of a file-system type (subtype 12 names FAT12).
const unsigned short* GetFsText(fs_type fs, unsigned int subtype);
// "0x83 (Linux native)"; a byte without a name gets "Unknown".
int GetTypeText(Processor::String& out, unsigned char type);
// The type column of a partition: the file system's name when the type byte
// is its automatic one, the type text when neither names a file system,
// else both.
int GetTypeTextEx(Processor::String& out, unsigned char type, fs_type fs);
void GetPartitionLabel(Processor::String& out);
unsigned long long SetPartitionLabel(const Processor::String& label);
// 'A' to 'Z', or 0.
unsigned short GetPartitionLetter(unsigned int id);
// "C:", or "<disk>-<number>" without a letter, or the device name on a
// computer whose partitions carry system names.
bool GetPartitionString(Processor::String& out, unsigned int id);
bool GetPartitionSignature(Processor::String& out, parition_signature kind, unsigned int id);
int GetLDMDisplayName(Processor::String& out);
int GetDiskDisplayName(Processor::String& out, unsigned int diskNumber);
int GetPartitionDisplayName(Processor::String& out, const Processor::String& label,
                            const Processor::String& partitionText, const Processor::String& fsText);

// Whether the current computer names its disks and partitions by system
// names (a Linux computer).
bool IsSystemNameComputer();

}  // namespace DaProcessor
