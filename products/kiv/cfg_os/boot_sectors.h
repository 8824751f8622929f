#pragma once

// The volume boot sectors of restored Windows partitions: the hidden
// sectors and geometry a moved FAT or NTFS volume must carry for the BIOS
// boot code (boot_restore_impl::FixRetainedBootSector, winboot.h), and the
// system's own NTFS boot program that loads BOOTMGR, written over a
// volume's boot code while its parameter block stays.

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// A boot sector could not be read, written or given the boot program; the
// I/O error, where there is one, is the cause.
constexpr unsigned int kKivBootSector = 0x390011;

// The boot program (ntfs_bootmgr.asm): 4037 bytes, "EB 52 90", "NTFS    ",
// 55 AA at 510. Bytes 3..83 are the volume's own when it is written.
constexpr unsigned int kNtfsBootProgramSize = 4037;
constexpr unsigned int kNtfsParameterBlockBegin = 3;
constexpr unsigned int kNtfsParameterBlockEnd = 84;  // one past the last byte
const unsigned char* NtfsBootProgram();

// Writes the boot program at sector 0 of an NTFS partition: as many whole
// sectors as hold it (8 of 512 bytes, 1 of 4096), bytes 3..83 taken from
// the volume's own boot sector. Nothing is written on any other file
// system, when the read fails or when the reserved boot area is smaller.
[[nodiscard]] Common::Error SetBootManagerBootSector(partition_info& partition);

}  // namespace kiv
