#pragma once

// Where a volume of the local machine lies on its whole disks: one extent
// for a plain partition, and for md arrays, device-mapper devices and
// partitions of partitionable arrays the extents found by following the
// software-device caches down to the disks of the device maps.

#include <sys/types.h>

#include <string>
#include <vector>

class UnixVolID;

namespace dsk_supp {

// One extent: `diskIndex` is the disk's key in the disk map.
struct DiskLocation {
  unsigned int reserved = 0;
  unsigned int diskIndex = 0;
  unsigned long long first = 0;
  unsigned long long count = 0;
};
static_assert(sizeof(DiskLocation) == 24);

// Stacks of devices deeper than this, or stacks that come back to a device
// already on the way, have no locations.
constexpr int kMaxLocationDepth = 16;

bool GetLocations(dev_t device, unsigned long long offset, unsigned long long count,
                  std::vector<DiskLocation>& out, int depth = 0);
bool GetLocations(const std::string& path, unsigned long long offset, unsigned long long count,
                  std::vector<DiskLocation>& out, int depth = 0);
bool GetDevMapperLocations(dev_t device, unsigned long long offset, unsigned long long count,
                           std::vector<DiskLocation>& out, int depth = 0);

// The whole identity's extents as a new array (array delete) with its
// count, and the structure type: 0, 32 for a composite device, 64 for an
// LVM volume. False, with count 0 and no array, when none is found.
bool GetVolumeLocations(const UnixVolID& vol, DiskLocation*& locations, unsigned int& count, unsigned int& type);

}  // namespace dsk_supp
