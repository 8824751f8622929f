#pragma once

// The operating systems installed on an engine computer (at one archive
// point in time), for the layers above the property interface that ask for
// them: the OS detection (products/kiv/os_detect/) sits above those
// layers and fills this seam at load. Without a lister installed the
// answer is no system.

#include <vector>

#include "common/text.h"

struct DaDetectedSystem {
  // Engine ids of the partitions; 0 when the system has none of that role.
  unsigned long long bootPartition = 0;
  unsigned long long systemPartition = 0;
  Common::WString systemRoot;
  // The detection's OS type number (kiv_api::os_type).
  unsigned int osType = 0;
  bool windowsNt = false;
};

// Appends the systems of `computer` at point `pit`.
using DaSystemsLister = void (*)(unsigned long long computer, unsigned long long pit,
                                 std::vector<DaDetectedSystem>& out);

// Installs `lister` (null: none) and answers the one in force before.
DaSystemsLister DaSetSystemsLister(DaSystemsLister lister);
// Appends through the installed lister; nothing without one.
void DaListSystems(unsigned long long computer, unsigned long long pit, std::vector<DaDetectedSystem>& out);
