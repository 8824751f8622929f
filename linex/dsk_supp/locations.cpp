#include "linex/dsk_supp/locations.h"

#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/unix_vol_id.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace dsk_supp {

namespace SD = LinuxSoftwareDevices;

static bool RaidGetLocations(const std::multimap<dev_t, std::string>& members, dev_t device,
                             unsigned long long offset, unsigned long long count, std::vector<DiskLocation>& out,
                             int depth) {
  if (count == 0) return true;
  const auto [from, to] = members.equal_range(device);
  for (auto it = from; it != to; ++it) GetLocations(it->second, offset, count, out, depth + 1);
  return true;
}

// The devices on the way down from the volume asked for. A fixed array, not
// a container: a thread_local with a destructor has the C library register
// that destructor on the thread's first use, and a registration that finds
// no memory ends the process. The depth bound keeps the way down within it.
struct VisitingDevices {
  dev_t devices[kMaxLocationDepth + 1];
  std::size_t count;
};
static VisitingDevices& Visiting() {
  static thread_local VisitingDevices visiting{};
  return visiting;
}

struct Visit {
  explicit Visit(dev_t device) {
    VisitingDevices& v = Visiting();
    dev_t* const end = v.devices + v.count;
    ok = v.count < std::size(v.devices) && std::find(v.devices, end, device) == end;
    if (ok) v.devices[v.count++] = device;
  }
  ~Visit() {
    if (ok) --Visiting().count;
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  bool ok;
};

bool GetLocations(dev_t device, unsigned long long offset, unsigned long long count, std::vector<DiskLocation>& out,
                  int depth) {
  if (depth > kMaxLocationDepth) return false;
  const Visit visit(device);
  if (!visit.ok) return false;
  const SD::Caches& c = SD::GetCachesAsTheyStand();
  if (c.mdMembers.count(device)) return RaidGetLocations(c.mdMembers, device, offset, count, out, depth);
  const unsigned int major = ::major(device), minor = ::minor(device);
  unsigned int index = 0;
  if (IndexbyDev(UnixVolID(major, minor), kDiskMap, index)) {
    UnixVolID disk;
    if (!VolIDbyIndex(index, kDiskMap, disk)) return false;
    out.push_back({0, index, offset + disk.start, count});
    return true;
  }
  if (GetDevMapperLocations(device, offset, count, out, depth)) return true;
  unsigned int volumeIndex = 0, diskIndex = 0;
  UnixVolID volume, disk;
  if (IndexbyDev(UnixVolID(major, minor), kVolumeMap, volumeIndex) && VolIDbyIndex(volumeIndex, kVolumeMap, volume) &&
      DiskIndexbyPart(major, minor, diskIndex) && VolIDbyIndex(diskIndex, kDiskMap, disk)) {
    // A volume that is its own disk's entry would come back here.
    if (disk.major == major && disk.minor == minor) return false;
    return GetLocations(makedev(disk.major, disk.minor), offset + volume.start + disk.start, count, out, depth + 1);
  }
  return false;
}

bool GetLocations(const std::string& path, unsigned long long offset, unsigned long long count,
                  std::vector<DiskLocation>& out, int depth) {
  struct stat st;
  dev_t device = 0;
  if (::stat(path.c_str(), &st) == 0) {
    device = st.st_rdev;
  } else {
    const auto& names = SD::GetCachesAsTheyStand().procPartitions;
    const auto it = names.find(path);
    if (it == names.end()) return false;
    device = it->second;
  }
  return GetLocations(device, offset, count, out, depth);
}

bool GetDevMapperLocations(dev_t device, unsigned long long offset, unsigned long long count,
                           std::vector<DiskLocation>& out, int depth) {
  if (depth > kMaxLocationDepth) return false;
  if (!SD::DevMapperMayName(device)) return false;
  const SD::Caches& c = SD::GetCaches();
  const auto origin = c.snapshotOrigins.find(device);
  if (origin != c.snapshotOrigins.end()) {
    if (origin->second == device) return false;
    return GetDevMapperLocations(origin->second, offset, count, out, depth + 1);
  }
  const auto [from, to] = c.devMapperTargets.equal_range(device);
  if (from == to) return false;
  for (auto it = from; it != to && count != 0; ++it) {
    const unsigned long long length = it->second.length;
    if (offset < length) {
      const unsigned long long take = std::min(length - offset, count);
      if (it->second.device != device &&
          GetLocations(it->second.device, offset + it->second.offset, take, out, depth + 1)) {
        offset = 0;
        count -= take;
      }
    } else {
      offset -= length;
    }
  }
  return true;
}

bool GetVolumeLocations(const UnixVolID& vol, DiskLocation*& locations, unsigned int& count, unsigned int& type) {
  // A caller that reads the count after a failure must find nothing to free.
  count = 0;
  locations = nullptr;
  std::vector<DiskLocation> list;
  if (!GetLocations(makedev(vol.major, vol.minor), 0, vol.size, list)) return false;
  type = 0;
  if (vol.flags & UnixVolID::kComposite) type = 32;
  if (vol.flags & UnixVolID::kLvmVolume) type = 64;
  count = static_cast<unsigned int>(list.size());
  if (count == 0) return false;
  locations = new DiskLocation[count];
  std::copy(list.begin(), list.end(), locations);
  return true;
}

}  // namespace dsk_supp
