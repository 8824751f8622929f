#include "file/unix/device_maps.h"

#include <sys/mount.h>

#include <mutex>

#include "common/text_table.h"
#include "file/file_error.h"

namespace UnixDevices {

DeviceMaps::~DeviceMaps() = default;
bool DeviceMaps::Initialised() { return false; }
void DeviceMaps::InitInternals() {}
VolumeMap DeviceMaps::GetVolumes() { return {}; }
VolumeMap DeviceMaps::GetDisks() { return {}; }

bool DeviceMaps::VolIDbyIndex(unsigned int index, Map which, VolumeRecord& out) {
  const VolumeMap map = which == Map::Disks ? GetDisks() : GetVolumes();
  const auto found = map.find(index);
  if (found == map.end()) return false;
  out = found->second;
  return true;
}

void DeviceMaps::PartIndexesbyDisk(unsigned int, std::vector<unsigned int>&) {}
bool DeviceMaps::DiskIndexbyPart(const VolumeRecord&, unsigned int&) { return false; }
bool DeviceMaps::DetectFS(VolumeRecord& volume) { return !volume.fsType.empty(); }

bool DeviceMaps::Mount(const VolumeRecord& volume, const std::string& mountPoint, bool readOnly,
                       const char* type) {
  const char* device = volume.devicePath.c_str();
  if (volume.cdrom) {
    for (const char* optical : {"udf", "iso9660"})
      if (mount(device, mountPoint.c_str(), optical, MS_RDONLY | MS_SILENT, nullptr) == 0) return true;
    return false;
  }
  const std::string kind = type ? type : volume.fsType;
  if (kind.empty()) return false;
  const unsigned long flags = MS_SILENT | (readOnly ? MS_RDONLY : 0);
  const char* options = kind == "ntfs" ? "utf8" : nullptr;
  return mount(device, mountPoint.c_str(), kind.c_str(), flags, options) == 0;
}

void DeviceMaps::AddMPointsCallBack(void (*)(unsigned int)) {}
bool DeviceMaps::RegisterQuilletCallBack(void (*)(const void*, void*), void*) { return false; }
std::string DeviceMaps::GetDevDirName() { return "/dev/"; }

namespace device_maps_cpp { namespace {

std::mutex g_tablesLock;

std::shared_ptr<DeviceMaps>& DeviceTable() {
  static std::shared_ptr<DeviceMaps> table = std::make_shared<DeviceMaps>();
  return table;
}

NetworkHook& NetworkTable() {
  static NetworkHook hook;
  return hook;
}

void (*g_networkListener)() = nullptr;

} }  // namespace device_maps_cpp

void InstallDeviceMaps(std::shared_ptr<DeviceMaps> maps) {
  std::lock_guard<std::mutex> guard(device_maps_cpp::g_tablesLock);
  device_maps_cpp::DeviceTable() = maps ? std::move(maps) : std::make_shared<DeviceMaps>();
}

std::shared_ptr<DeviceMaps> InstalledDeviceMaps() {
  std::lock_guard<std::mutex> guard(device_maps_cpp::g_tablesLock);
  return device_maps_cpp::DeviceTable();
}

void InstallNetworkHook(const NetworkHook& hook) {
  void (*listener)() = nullptr;
  {
    std::lock_guard<std::mutex> guard(device_maps_cpp::g_tablesLock);
    device_maps_cpp::NetworkTable() = hook;
    listener = device_maps_cpp::g_networkListener;
  }
  // Outside the lock: the listener reads the hook back and makes entries.
  if (listener != nullptr) listener();
}

NetworkHook InstalledNetworkHook() {
  std::lock_guard<std::mutex> guard(device_maps_cpp::g_tablesLock);
  return device_maps_cpp::NetworkTable();
}

void SetNetworkHookListener(void (*listener)()) {
  std::lock_guard<std::mutex> guard(device_maps_cpp::g_tablesLock);
  device_maps_cpp::g_networkListener = listener;
}

}  // namespace UnixDevices
