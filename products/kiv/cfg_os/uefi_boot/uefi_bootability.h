#pragma once

// UEFI bootability of restored Windows. A Windows system that starts through
// UEFI needs, on the EFI system partition (ESP) of its disk, the boot
// manager EFI\Microsoft\Boot\bootmgfw.efi with its BCD store, a copy of it
// as the removable-media loader EFI\Boot\bootx64.efi, and a firmware entry
// "Windows Boot Manager" naming the ESP and that loader, first in BootOrder.
//
// The firmware entry lives in the machine the library runs on. It is made
// only for an ESP of the local computer (neither emulated nor an archive),
// when the firmware vendor rule allows it and the firmware has boot
// variables; otherwise the entry step is skipped with a trace line. A
// restore of a virtual machine's disk therefore never touches the host's
// entries.

#include <memory>

#include "common/error.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_da/kiv_da.h"

class rio_dir;

namespace kiv {

// Module 0x39 codes of these repairs (0x39000A, 0x39000E, 0x390013 and
// 0x390015 are shared with the BIOS repairs).
constexpr unsigned int kKivUefiBootEntry = 0x390012;     // the firmware entry could not be made
constexpr unsigned int kKivUefiEspNotFixed = 0x39001D;   // a restored ESP could not be repaired

// A partition from an MBR disk restored onto a GPT disk: the first ESP of
// its disk (else of its computer) is equipped from the source installation.
// The repair's own error is returned; 0x39000A when there is no ESP. A
// partition restored from no Windows installation needs nothing.
Common::Error BiosToUefiMigraton(boot_restore_impl& restore, partition_info& target);

// True when the source of the restored partition holds a Windows
// installation (the OS detection's answer over the source computer): only
// such a partition gets a Windows boot repair.
bool SourceHoldsWindows(const boot_restore_impl& restore, const partition_info& target);

// GPT to GPT: a restored ESP gets its entry and fallback loader (one that
// cannot be mounted is an error); a partition restored from a Windows
// installation has the first ESP of its disk repaired (none: nothing to
// do); any other partition needs nothing.
Common::Error UefiToUefiBootabilityRestore(boot_restore_impl& restore, partition_info& target);

// Loader files, BCD store and entry on one ESP for one restored partition.
Common::Error RestoreUefiBootability(boot_restore_impl& restore, partition_info& esp, const partition_info& target);

// Boot\EFI of the source installation into EFI\Microsoft\Boot (unless the
// ESP's boot manager is as new), the fallback loader when it is missing,
// and, on an ESP that had no comparable boot manager, the source's BCD and
// the firmware entry. BCD and bootx64.efi are written whole under a
// temporary name before they take the place of the old file.
Common::Error TryCopyEfiLoader(boot_restore_impl& restore, partition_info& esp, rio_dir* efi,
                               const partition_info& target);

// A restored ESP: its firmware entry, and bootx64.efi as a copy of
// bootmgfw.efi when only the latter is there.
Common::Error FixESPPartiton(partition_info& esp);

// The "Windows Boot Manager" entry of the ESP, made or found, first in
// BootOrder. Success without any change when the firmware gate is shut.
Common::Error CreateWBMBootEntry(const partition_info& esp);

}  // namespace kiv
