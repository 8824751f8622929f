#pragma once

// How a detected Windows boots: whether it can boot through UEFI and
// whether it does, and what the running machine booted by.

#include <memory>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/os_info.h"

namespace kiv {

constexpr unsigned int kKivNotWinnt = 0x39000F;

Common::Error CheckBiosBootability(const os_info& os, bool& bootable);
// Boot\EFI below the system root; 0x39000F for a system not of the NT
// family.
Common::Error CheckUefiBootability(const os_info& os, bool& bootable);
// UEFI-bootable with a FAT32 boot partition.
Common::Error CheckBootType(const os_info& os, bool& uefi);
// The firmware's answer (the running Windows is never described); never
// fails.
Common::Error CheckCurrentOsBootType(const computer_info& computer, bool& uefi);
// A running Windows as a record: none in this system.
std::unique_ptr<os_info> DetectLiveWindows(const computers_workspace* workspace);
std::unique_ptr<os_info> DetectLiveWindows(const computer_info* computer);

}  // namespace kiv
