#pragma once

// What the detection of operating systems (products/kiv/os_detect/) tells
// the backup and restore operations: the systems of an engine computer, the
// first system a backup takes, the Windows system and boot partitions for
// the source rules, and the names an emulated computer's own systems give
// its disks and volumes. The detection sits above this folder and installs
// its answers here when the program is loaded; until then (or without it)
// nothing is found.
//
// Header only, so the layer that installs the answers needs no link to
// this one.

#include <map>
#include <set>
#include <vector>

#include "common/text.h"
#include "processor/string.h"

namespace DaProcessor {

// One installed system, its partitions by disk-administration id (0 when
// it has none of that role).
struct DetectedSystem {
  unsigned long long bootPartition = 0;
  unsigned long long systemPartition = 0;
  Common::WString systemRoot;
  // The detection's OS type number (kiv_api::os_type).
  int osType = 0;
  bool windowsNt = false;
  // The platform code of the detection: 0 none recognised, 1 x86, 2 IA-64,
  // 3 x64. Filled by `findSystem` only, as the version and the edition.
  int architecture = 0;
  // The Windows version, when the type has one.
  bool versionKnown = false;
  int versionMajor = 0;
  int versionMinor = 0;
  bool serverPlatform = false;
};

using OsNameMap = std::multimap<unsigned long long, Processor::String>;

struct OsDetection {
  // Appends the systems of `computer` at point `pit`.
  void (*listSystems)(unsigned long long computer, unsigned long long pit, std::vector<DetectedSystem>& out) = nullptr;
  // Fills `found` with the first system (the engine's computers in order,
  // the systems of each in the order of the detection) whose boot and
  // system partitions are both in `partitions`; false when there is none.
  // Never throws.
  bool (*findSystem)(const std::set<unsigned long long>& partitions, DetectedSystem& found) = nullptr;
  // Adds the Windows system (bit 1 of `rule`) and boot (bit 2) partitions
  // of the current computer to `volumes`.
  void (*volumeRule)(unsigned int rule, std::set<unsigned long long>& volumes) = nullptr;
  // Windows mount points by partition id, Linux device names by disk
  // handle and by partition id.
  void (*names)(unsigned long long computer, OsNameMap& mountPoints, OsNameMap& diskNames,
                OsNameMap& volumeNames) = nullptr;
};

// The one installed set; the detection fills it while the program loads,
// before anything reads it.
inline OsDetection& InstalledOsDetection() {
  static OsDetection detection;
  return detection;
}

}  // namespace DaProcessor
