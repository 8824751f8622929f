#pragma once

// The load of the dynamic-disk model from the engine's disks: each disk of
// 512-byte sectors wrapped and classified, the dynamic ones sorted into
// groups by their private headers, and each group's database read from its
// primary disk into linked records, placeholder disks and volume objects.

#include <map>

#include "common/error.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

// The disk's state, classifying it first when it is still unknown.
unsigned int LdmGetDiskType(LdmDisk* disk);
// Loads every group of the disks into `computer` (the portion map is the
// caller's; the computer's own map serves the classification). Never fails:
// unreadable disks and databases are traced and skipped.
[[nodiscard]] Common::Error LdmInit(const std::map<unsigned int, Disk*>& disks,
                                    const std::map<unsigned int, PSPortion>& portions, LdmComputer* computer);
// Reads a group's database from its primary disk: records (a later record
// of a RID already read replaces the earlier one's first fragment), links,
// placeholders for the members not present and one volume object per
// volume.
[[nodiscard]] Common::Error LdmDgUpdate(LdmComputer* computer, LdmDgAccess* group);

}  // namespace Fdisk
