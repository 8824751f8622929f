#pragma once

// BIOS bootability of restored Windows: the boot.ini and BCD entries of
// every computer that received data (RestoreWindowsLoader), and, for a
// partition that came from a GPT (UEFI) disk onto an MBR (BIOS) disk, the
// boot manager, its boot program and a BCD store on the active partition
// (UefiToBiosMigration). The boot restore (winboot.h) calls them through
// its repair hooks, which this library fills when it is loaded: the boot
// databases and the OS detection are built over the boot restore's own
// library, so it cannot call them itself.

#include <memory>

#include "common/error.h"
#include "products/kiv/cfg_os/nt_boot.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/os_info.h"

class i_dir;
class i_file;
class rio_dir;

namespace kiv {

// Module 0x39 codes of these repairs.
constexpr unsigned int kKivBiosNoPartition = 0x39000A;     // no source, no mount, no active partition
constexpr unsigned int kKivBiosNoBootFiles = 0x39000E;     // no Boot\PCAT or Boot folder
constexpr unsigned int kKivBiosNoWindows = 0x390008;       // the source holds no Windows installation
constexpr unsigned int kKivBiosNoBootStore = 0x390013;     // no boot manager or BCD store to open
constexpr unsigned int kKivBiosNoParser = 0x390014;        // no boot database was handed over
constexpr unsigned int kKivBiosCopyFailed = 0x390015;      // a boot file could not be copied

// The boot.ini and BCD entries of every FAT and NTFS partition of the
// computer, fixed for the restored partitions; results are traced only.
Common::Error RestoreWindowsLoader(boot_restore_impl& restore, computer_info* computer);

// A store copied from the other firmware's disk names, as the boot
// manager's own device, a partition of that disk's style (the ESP of a GPT
// disk, the active partition of an MBR one), which the fix-up of its
// entries would find nowhere; the boot manager then starts from the device
// it was read from ("boot"). `dir` holds the store (BCD in it, or in
// Boot\ below it as `type` says); a device of any other form stays.
Common::Error StartBootManagerFromItsOwnDevice(rio_dir* dir, BootType type);

// The active FAT or NTFS partition of the target's disk (else of the first
// BIOS disk of its computer) equipped to start the target's Windows. The
// repair's own error is returned; 0x39000A when no such partition exists.
// A partition restored from no Windows installation needs nothing.

Common::Error UefiToBiosMigration(boot_restore_impl& restore, partition_info& target);

Common::Error RestoreBiosBootability(boot_restore_impl& restore, partition_info& active,
                                     const partition_info& target);

// bootmgr (unless the active partition has one as new), Boot\BCD of the
// source's EFI system partition and the source's Boot\PCAT folder, onto the
// active partition's root. bootmgr and BCD are written whole under a
// temporary name and only then put in place of the old file.
Common::Error TryCopyBiosLoader(boot_restore_impl& restore, rio_dir* activeRoot, const partition_info& target);

// Boot\PCAT (BIOS) or Boot\EFI (UEFI) of the Windows folder of the
// installation the target was restored from.
bool OpenBootDirectoryOnSystemPartition(const boot_restore_impl& restore, const partition_info& target,
                                        BootType type, std::unique_ptr<rio_dir>& out);

// The first Windows NT installation of the partition's computer whose
// system partition is the partition and whose partitions were not restored
// by this commit: the installation as it was before the restore.
bool GetFirstWindowsOsOnPartitionBeforeRestore(const partition_info& partition, std::shared_ptr<os_info>& out);

// Adds or repairs the boot entry of the target in the store of the boot
// partition; the parser passes to the fixer.
Common::Error FixNtBootDatabase(boot_restore_impl& restore, std::unique_ptr<nt_boot_parser>& parser,
                                const partition_info& target, const partition_info& boot);

// Writes `name` in `dir` from `source` whole under a temporary name, then
// removes the old file and renames the new one into its place; on a failed
// copy the old file stays and the temporary one is removed.
Common::Error ReplaceFileSafely(i_file* source, rio_dir* dir, const wstring& name);

}  // namespace kiv
