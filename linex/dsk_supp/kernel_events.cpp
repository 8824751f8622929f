// The device maps' handler of the kernel's raw device records.

#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/software_devices.h"

#include <atomic>
#include <vector>

namespace dsk_supp {

namespace kernel_events_cpp { namespace {

// Set for good by the first raw change record: from then on the kernel
// reports a partition's disk itself, and no drive record is added.
std::atomic<bool> g_nativeChange{false};

bool SameMessage(const snap_message& a, const snap_message& b) {
  return a.type == b.type && a.major == b.major && a.minor == b.minor;
}

bool Opposite(const snap_message& a, const snap_message& b) {
  if (a.major != b.major || a.minor != b.minor) return false;
  auto pair = [&](std::uint32_t x, std::uint32_t y) {
    return (a.type == x && b.type == y) || (a.type == y && b.type == x);
  };
  return pair(SnapMessage::kDiskArrived, SnapMessage::kDiskRemoved) ||
         pair(SnapMessage::kVolumeArrived, SnapMessage::kVolumeRemoved);
}

enum class Kind { Arrival, Removal, Change };

} }  // namespace kernel_events_cpp

void ResetKernelEventsForTesting() { kernel_events_cpp::g_nativeChange = false; }

void LinexHandleQuilletNotify(const snap_message* records, void*) {
  if (!records) return;
  std::vector<snap_message> list;
  for (const snap_message* r = records; r->type != SnapMessage::kEnd; ++r) list.push_back(*r);

  LockMaps();
  // A partition that came and went within one array leaves no trace.
  for (std::size_t i = 0; i < list.size();) {
    const snap_message m = list[i];
    const bool takesPart = m.type == SnapMessage::kVolumeArrived || m.type == SnapMessage::kVolumeRemoved ||
                           m.type == SnapMessage::kVolumeChangedRaw || IsDeviceVolume(m.major, m.minor);
    bool cancelled = false;
    if (takesPart) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (!kernel_events_cpp::Opposite(m, list[j])) continue;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        cancelled = true;
        break;
      }
    }
    if (!cancelled) ++i;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = list.size(); j-- > i + 1;) {
      if (kernel_events_cpp::SameMessage(list[i], list[j])) list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  UnlockMaps();

  for (const snap_message& r : list) LinexHandleQuilletMessageNotify(r);
}

void LinexHandleQuilletMessageNotify(const snap_message& r) {
  if (IsShutDown()) return;
  if (r.major != 0 && r.major == GetImgbdBlkDevMajor(false)) return;
  if (r.type < SnapMessage::kDiskArrived || r.type > SnapMessage::kVolumeChangedRaw) {
    LinuxEx::SendQuilletAPINotification(r);
    return;
  }
  snap_message m = r;
  bool volume = r.type >= SnapMessage::kVolumeArrived;
  const unsigned int offset = (r.type - SnapMessage::kDiskArrived) % 3;
  const kernel_events_cpp::Kind kind = offset == 0 ? kernel_events_cpp::Kind::Arrival : offset == 1 ? kernel_events_cpp::Kind::Removal : kernel_events_cpp::Kind::Change;

  // The kernel lists the device a little after it reports it; the record
  // is handled whether or not the wait saw it.
  if (kind == kernel_events_cpp::Kind::Arrival) WaitForDevice(r.major, r.minor, 10);
  if (kind == kernel_events_cpp::Kind::Removal) WaitForNoDevice(r.major, r.minor, 10);
  if (kind == kernel_events_cpp::Kind::Change) kernel_events_cpp::g_nativeChange = true;

  LockMaps();
  if (IsShutDown()) {
    UnlockMaps();
    return;
  }
  if (kind != kernel_events_cpp::Kind::Removal) LinuxSoftwareDevices::DetectSoftwareDevices();
  const UnixVolID identity(r.major, r.minor);
  const bool software = LinuxSoftwareDevices::IsMDVolume(identity) || LinuxSoftwareDevices::IsLVMVolume(identity);
  if (!volume && (IsDeviceVolume(r.major, r.minor) || software)) volume = true;
  if (kind == kernel_events_cpp::Kind::Removal) LinuxSoftwareDevices::DetectSoftwareDevices();

  if (kind == kernel_events_cpp::Kind::Change)
    m.type = volume ? SnapMessage::kVolumeChanged : SnapMessage::kDiskChanged;
  else
    m.type = volume ? SnapMessage::kVolumesChanged : SnapMessage::kDisksChanged;

  const bool wantDrive = !kernel_events_cpp::g_nativeChange && volume && !software && kind != kernel_events_cpp::Kind::Change;
  snap_message drive;
  bool haveDrive = false;
  // A removed volume is still in the map before the reload, an arrived
  // one only after it.
  if (wantDrive && kind == kernel_events_cpp::Kind::Removal) haveDrive = ConstructSbeDriveMessage(identity, drive);
  if (software) {
    LoadMaps(kDiskMap);
    LoadMaps(kVolumeMap);
  } else {
    LoadMaps(volume ? kVolumeMap : kDiskMap);
  }
  if (wantDrive && kind == kernel_events_cpp::Kind::Arrival) haveDrive = ConstructSbeDriveMessage(identity, drive);
  UnlockMaps();

  if (haveDrive) LinuxEx::SendQuilletAPINotification(drive);
  LinuxEx::SendQuilletAPINotification(m);
}

}  // namespace dsk_supp

bool ConstructSbeDriveMessage(const UnixVolID& identity, snap_message& record) {
  record = snap_message{};
  unsigned int volumeIndex = 0;
  if (!dsk_supp::IndexbyDev(identity, dsk_supp::kVolumeMap, volumeIndex)) return false;
  UnixVolID volume;
  if (!dsk_supp::VolIDbyIndex(volumeIndex, dsk_supp::kVolumeMap, volume)) return false;
  unsigned int diskIndex = 0;
  if (!dsk_supp::DiskIndexbyPart(volume, diskIndex)) return false;
  UnixVolID disk;
  if (!dsk_supp::VolIDbyIndex(diskIndex, dsk_supp::kDiskMap, disk)) return false;
  record.type = SnapMessage::kDiskChanged;
  record.major = disk.major;
  record.minor = disk.minor;
  return true;
}
