#pragma once

// The firmware vendor of the running computer, from its SMBIOS tables, and
// the rule that tells whether the firmware's boot variables may be written.
// The tables come from the kernel's copy (/sys/firmware/dmi/tables: the
// entry point, "_SM_" or "_SM3_", and the table "DMI"), which UEFI machines
// offer, and else from a scan of physical memory (/dev/mem, 0xF0000 to
// 0xFFFFF) for a "_SM_" entry point, which older machines need. Both places
// are settable so that tests point them at fixtures. The tables are outside
// input: every read is bounded and a damaged table gives an empty vendor.

#include <string>

#include "common/text.h"

namespace Uefi {

inline constexpr const char* kDefaultDmiTablesDirectory = "/sys/firmware/dmi/tables";
inline constexpr const char* kDefaultPhysicalMemory = "/dev/mem";
// The largest structure table read.
constexpr std::size_t kMaxSmbiosTable = 1024 * 1024;

// Where the tables are read from by the calls after this one (an empty text
// restores the default).
void SetFirmwareTablePaths(const std::string& dmiTablesDirectory, const std::string& physicalMemory);

// The BIOS vendor string (structure type 0); empty when it cannot be read.
Common::WString GetFirmwareVendor();

// Boot variables may be used unless the vendor is exactly "Hewlett-Packard"
// (whole text, case as written); any other vendor, and an unknown one,
// allows them.
bool IsUsingBootVariablesAllowed();

}  // namespace Uefi
