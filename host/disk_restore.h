#pragma once

// The restore of a backup onto the disk of a virtual machine: the host's
// snapshot of the target opened as an emulated computer, the archive (the
// reader that Backup_GetDiskInfoEx made) as an archive computer, a point in
// time chosen, one copy queued per stored disk, and one commit.

#include "common/export.h"
#include "host/backup_info.h"
#include "host/isnapshot.h"

extern "C" {

// Result code of the host interface; never throws. 0 restored; 15
// cancelled; 63 the backup holds dynamic volumes and the target has no
// easy-volume disk; 65 the record's point in time is 0 or beyond the last;
// 64 a stored disk that would not be restored whole. The engine takes the
// record's imageReader over (the record's pointer is cleared), on every
// path.
KESTROM_EXPORT unsigned int Backup_RestoreEmulated(CBackupInfo* info, Vantorell::Backup::ISnapshot* snapshot);
// The same onto the disks of one machine: `count` snapshots (1 to 32, none
// null). With one, as above. With several, the point's disks other than its
// dynamic volumes' holder go in their order onto the targets in theirs
// (their counts must be equal): a basic disk is copied onto its target, and
// the members of a dynamic group become the members of a new group on
// theirs, which take the group's volumes with their kinds.
KESTROM_EXPORT unsigned int Backup_RestoreEmulatedDisks(CBackupInfo* info, Vantorell::Backup::ISnapshot* const* snapshots,
                                                        unsigned int count);

}  // extern "C"
