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

}  // namespace kiv
