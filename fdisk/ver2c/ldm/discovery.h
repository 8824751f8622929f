#pragma once

// The first steps of loading a disk group's database: which member's copy
// is read, and which members are stalled because their copy is older.

#include <functional>

#include "fdisk/ver2c/ldm/disk_group.h"

namespace Fdisk {

// Walks the group's disks in list order, checking each database with
// `validate` (which leaves the disk's database-invalid flag and time stamp;
// may be empty when they are set already), and makes the first disk with
// the newest time stamp the group's primary disk. The group's time stamp
// becomes that newest stamp, and every dynamic member whose stamp is older
// is stalled, on a group loaded for the first time too: its copy lacks the
// latest changes and must not be read. Returns the primary disk, or null
// when no member has a valid database.
LdmDisk* LdmChoosePrimaryDisk(LdmDgAccess& group, const std::function<void(LdmDisk&)>& validate = {});

}  // namespace Fdisk
