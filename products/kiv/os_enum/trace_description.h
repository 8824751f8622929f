#pragma once

// How the trace names model objects.

#include <string>

#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// "Computer - local", "- emulated" or "- archive".
std::string GetComputerTraceDescription(const computer_info* computer);
// "Disk", with " BIOS num - N" on a BIOS computer, " GUID - G" when it has
// one, then " NtSignature - S".
std::string GetDiskTraceDescription(const disk_info* disk);
// "Partition num - N" (number order 0).
std::string GetPartitionTraceDescription(const partition_info* partition);

// The partition as its user reads the computer, for messages: "disk D,
// partition N (fs)": D the place of its disk in the computer's walk from
// 0, N its number (its place on the disk from 1 where the table gives it
// none, as on GPT), fs the file system the engine found ("no file system"
// when none).
std::string GetPartitionPlace(const partition_info* partition);
// "disk D" as above.
std::string GetDiskPlace(const disk_info* disk);
// The file system of an engine file-system code: "ext4", "FAT32", "swap".
std::string FileSystemName(int fsType);

}  // namespace kiv
