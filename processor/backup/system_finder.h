#pragma once

// The seam through which a backup learns which operating system it backs
// up. The detection belongs to the boot-manager layer above this one; it
// installs its finder here when the program is loaded. Without it no system
// is ever found and a backup records no machine.
//
// Header only, so the layer that installs the finder needs no link to this
// one.

#include <functional>
#include <set>
#include <utility>

namespace DaProcessor {

// One installed system, its partitions by disk-administration id.
struct DetectedSystem {
  unsigned long long bootPartition = 0;
  unsigned long long systemPartition = 0;
  int osType = 0;
  // The platform code of the detection: 0 none recognised, 1 x86, 2 IA-64,
  // 3 x64.
  int architecture = 0;
  // The Windows version, when the type has one.
  bool versionKnown = false;
  int versionMajor = 0;
  int versionMinor = 0;
  bool serverPlatform = false;
};

// Fills `found` with the first system (the engine's computers in order,
// the systems of each in the order of the detection) whose boot and system
// partitions are both in `partitions`; false when there is none. Never
// throws.
using SystemFinder = std::function<bool(const std::set<unsigned long long>& partitions, DetectedSystem& found)>;

inline SystemFinder& InstalledSystemFinder() {
  static SystemFinder finder;
  return finder;
}

inline void SetSystemFinder(SystemFinder finder) { InstalledSystemFinder() = std::move(finder); }

}  // namespace DaProcessor
