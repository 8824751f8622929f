#include "fdisk/local_device_events.h"

#include "fdisk/computer.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "linex/dsk_supp/device_maps.h"

#include <cstring>
#include <mutex>

namespace Fdisk {

namespace local_device_events_cpp { namespace {

LocalDiskLookup& Lookup() {
  static LocalDiskLookup lookup = nullptr;
  return lookup;
}

LocalDiskDestroy& Destroyer() {
  static LocalDiskDestroy destroy = nullptr;
  return destroy;
}

constexpr unsigned int kHiddenMemberStructure = 253;

// The cleanup mark and its mutex: the handler checks the mark before it
// takes the refresh lock, which the cleanup keeps while it stops the
// handler's thread.
std::mutex& CleanupMutex() {
  static std::mutex mutex;
  return mutex;
}
bool g_cleanup = false;

// The map index of the message's device, 0 when the map does not hold it.
unsigned int MessageIndex(const unsigned char* message, dsk_supp::mtypes t) {
  unsigned int major = 0, minor = 0;
  std::memcpy(&major, message + 4, 4);
  std::memcpy(&minor, message + 8, 4);
  unsigned int index = 0;
  dsk_supp::IndexbyDev(UnixVolID(major, minor), t, index);
  return index;
}

} }  // namespace local_device_events_cpp

void BeginLocalCleanup() {
  std::lock_guard<std::mutex> lock(local_device_events_cpp::CleanupMutex());
  local_device_events_cpp::g_cleanup = true;
  RefreshNotifyMutexOp(refresh_notify_mutex_lock);
}

void ResetLocalCleanup() {
  std::lock_guard<std::mutex> lock(local_device_events_cpp::CleanupMutex());
  local_device_events_cpp::g_cleanup = false;
}

void SetLocalDiskLookup(LocalDiskLookup lookup, LocalDiskDestroy destroy) {
  local_device_events_cpp::Lookup() = lookup;
  local_device_events_cpp::Destroyer() = destroy;
}

void DiskCleanup() {
  const bool started = dsk_supp::IsStarted();
  dsk_supp::UnInitInternals();
  const LocalDiskLookup lookup = local_device_events_cpp::Lookup();
  const LocalDiskDestroy destroy = local_device_events_cpp::Destroyer();
  if (!started || !lookup || !destroy) return;
  // A destroyed disk may take others with it: each pass starts over.
  for (bool destroyed = true; destroyed;) {
    destroyed = false;
    for (const auto& [index, disk] : dsk_supp::getDisks()) {
      if (!(disk.flags & UnixVolID::kComposite) || !lookup(disk.major, disk.minor)) continue;
      destroy(disk.major, disk.minor);
      destroyed = true;
      break;
    }
  }
}

void RefreshDisksInformation() {
  const LocalDiskLookup lookup = local_device_events_cpp::Lookup();
  if (!lookup) return;
  for (const auto& [index, disk] : dsk_supp::getDisks()) {
    if (!(disk.flags & UnixVolID::kHiddenMember)) continue;
    stddisk* classic = lookup(disk.major, disk.minor);
    if (classic && classic->GetUnsupPartStruc() != local_device_events_cpp::kHiddenMemberStructure)
      classic->SetUnsupPartStruc(local_device_events_cpp::kHiddenMemberStructure);
  }
}

void HandleQuilletNotify(const void* messages, void*) {
  if (!messages) return;
  const auto* message = static_cast<const unsigned char*>(messages);
  {
    std::lock_guard<std::mutex> lock(local_device_events_cpp::CleanupMutex());
    if (local_device_events_cpp::g_cleanup) return;
    RefreshNotifyMutexOp(refresh_notify_mutex_lock);
  }
  da_computer* computer = GetLocalComputer();
  if (!dynamic_cast<local_computer*>(computer)) {
    RefreshNotifyMutexOp(refresh_notify_mutex_unlock);
    return;
  }
  unsigned int type = 0;
  std::memcpy(&type, message, 4);
  switch (type) {
    case 1:
      RefreshDisksInformation();
      computer->LocalNotifyDisks();
      break;
    case 2:
      RefreshDisksInformation();
      computer->LocalNotifyVolumes();
      break;
    case 3:
      if (unsigned int index = local_device_events_cpp::MessageIndex(message, dsk_supp::kDiskMap)) computer->LocalNotifyDisk(index);
      break;
    case 4:
      if (unsigned int index = local_device_events_cpp::MessageIndex(message, dsk_supp::kDiskMap)) {
        unsigned long long start = 0, count = 0;
        std::memcpy(&start, message + 12, 8);
        std::memcpy(&count, message + 20, 8);
        computer->LocalNotifyDisk(index, start, count);
      }
      break;
    case 5:
      if (unsigned int index = local_device_events_cpp::MessageIndex(message, dsk_supp::kVolumeMap)) computer->LocalNotifyVolume(index);
      break;
    default:
      break;
  }
  RefreshNotifyMutexOp(refresh_notify_mutex_unlock);
  RefreshNotifyProcess();
}

}  // namespace Fdisk
