#pragma once

// What the detection of operating systems tells a backup's source rules:
// the Windows system and boot partitions of the current computer, and the
// names an emulated computer's own systems give its disks and volumes. The
// detection (products/kiv/os_detect/) sits above this folder and installs
// its answers when it is loaded; without it nothing is found.

#include <map>
#include <set>

#include "processor/string.h"

namespace DaProcessor::BackupRules {

using NameMap = std::multimap<unsigned long long, Processor::String>;

struct OsNames {
  // Adds the Windows system (bit 1) and boot (bit 2) partitions of the
  // current computer to `volumes`.
  void (*volumeRule)(unsigned int rule, std::set<unsigned long long>& volumes) = nullptr;
  // Windows mount points by partition id, Linux device names by disk handle
  // and by partition id.
  void (*names)(unsigned long long computer, NameMap& mountPoints, NameMap& diskNames, NameMap& volumeNames) = nullptr;
};

// The one installed set (empty until the detection is loaded).
inline OsNames& InstalledOsNames() {
  static OsNames names;
  return names;
}

}  // namespace DaProcessor::BackupRules
