#pragma once

// Linux software RAID (md) queries.

#include "common/error.h"

#include <string>

namespace LinuxEx {

// Module of the Linux device layer's errors.
constexpr unsigned int kLinuxDeviceModule = 0x59;
// Code of a failed md query (the path cannot be examined).
constexpr unsigned int kMdQueryFailedCode = (kLinuxDeviceModule << 16) | 1;

// Sets `mirror` when `path` (a block device, or a file on one) lies on an md
// device of level "raid1", directly or as a partition of one. The sysfs root
// ("/sys") can be replaced for tests. An error when `path` cannot be
// examined; an md device that cannot be read is simply no mirror.
[[nodiscard]] Common::Error IsMDMirror(const char* path, bool& mirror,
                                       const std::string& sysfsRoot = "/sys");
// The same for a device number.
bool IsMDMirrorDevice(unsigned int major, unsigned int minor, const std::string& sysfsRoot);

}  // namespace LinuxEx
