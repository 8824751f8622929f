#pragma once

// The pieces a backup resolves its source rules with. They read and move
// the engine's current computer, disk and holder; those that must give the
// selection back say so.

#include <map>
#include <set>

#include "processor/backup/backup.h"
#include "processor/backup/os_detection.h"
#include "processor/string.h"

namespace DaProcessor {

// The number in the "number" query parameter of a disk id read as a URI
// ("disk://x?number=3" is 3); -1 when there is none or it is no decimal
// number that fits.
int GetNumberByDiskID(const Processor::String& diskId);

namespace BackupRules {

using NameMap = OsNameMap;

// The class of the current disk by its interface type: 1 internal, 2
// external (IEEE 1394, USB), 0 unidentified or unknown.
unsigned int GetCurrentDiskType();
// The class all disks of the current easy volume share; 0 when they differ
// or the volume has no location. Gives the selection back.
unsigned int GetCurrentVolumeType();
// Adds the Windows system (bit 1) and boot (bit 2) partitions of the
// current computer to `volumes`.
void ProcessVolumeRule(unsigned int rule, std::set<unsigned long long>& volumes);
// On the local computer: every device entry that is a block device, or a
// folder that is a mount point, becomes the system name of the disk or
// volume on that device; anything else stays.
void ResolveLinuxRules(Backup::SourceRules& rules);
// The names an emulated computer's own systems give its disks and volumes:
// Windows mount points by partition id, Linux device names by disk handle
// and by partition id.
void DetectOSMountPointsAndDeviceNames(unsigned long long computer, NameMap& mountPoints, NameMap& diskNames,
                                       NameMap& volumeNames);
// Drops disks and volumes the engine filters out of backups (a warning
// each), then the volumes of every disk still selected.
void OptimizeSources(std::set<unsigned long long>& disks, std::set<unsigned long long>& volumes);

}  // namespace BackupRules

}  // namespace DaProcessor
