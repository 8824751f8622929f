#include "linex/computer/linux_computer.h"

#include "common/text_table.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/local_device_events.h"
#include "fdisk/local_fs_probe.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "linex/computer/disk_u.h"
#include "linex/computer/unix_errors.h"
#include "linex/computer/unix_vol_handler.h"
#include "linex/computer/vi_map.h"
#include "linex/dsk_supp/bios_data.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/unix_tree_table.h"
#include "linex/dsk_supp/vol_id_resources.h"

namespace linux_computer_cpp { namespace {

constexpr unsigned int kStartupFlagsSet[] = {0x40, 0x100, 0x08, 0x8000, 0x80000};

Common::Error DiskNotFound(unsigned int index) {
  return UnixError::Formatted(COMMON_LOCATION, UnixError::kDiskNotFound, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOT_FOUND_BY_IDX,
                              static_cast<unsigned long long>(index));
}

Common::Error OpenFail(const std::string& path) {
  return UnixError::Formatted(COMMON_LOCATION, UnixError::kOpenFail, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_OPEN_FAIL, path);
}

Common::Error Send(unsigned int type, unsigned int major, unsigned int minor, unsigned long long start,
                   unsigned long long count) {
  // Records written to the control node come back only through a reader;
  // without one (always with the virtual partition list) they are handed
  // to the dispatcher here, on the caller's thread.
  if (!LinuxEx::NotificationReaderRunning()) {
    snap_message record;
    record.type = type;
    record.major = major;
    record.minor = minor;
    record.start = start;
    record.count = count;
    LinuxEx::SendQuilletAPINotification(record);
    return Common::Error();
  }
  if (!dsk_supp::SendQuilletAPIMessage(type, major, minor, start, count))
    return Common::Error(COMMON_LOCATION, UnixError::kInternal, TEXT_FDISK_ERROR_COMMON_INTERNAL_ERROR);
  return Common::Error();
}

// The classic model's hooks of the device maps' event handler.
stddisk* LookupDisk(unsigned int major, unsigned int minor) { return VIMap<disk_u*>::GetMap().Get(major, minor); }

void DestroyDisk(unsigned int major, unsigned int minor) {
  disk_u* disk = VIMap<disk_u*>::GetMap().Get(major, minor);
  if (!disk) return;
  if (da_computer* computer = disk->GetComputer(); computer && computer->GetDisks().Contains(disk))
    computer->RemoveDisk(disk);
  delete disk;
}

int Stage(const local_computer* c) { return static_cast<int>(c->GetPlatformState()); }

} }  // namespace linux_computer_cpp

template <>
local_computer* LocalComputerCreate<LiveLinuxComputer>() {
  Fdisk::InstallLocalFileSystemProbe();
  // The Unix tree names this machine's devices from the maps the computer starts.
  dsk_supp::InstallUnixTreeDeviceTable();
  Fdisk::SetLocalDiskLookup(&linux_computer_cpp::LookupDisk, &linux_computer_cpp::DestroyDisk);
  Fdisk::ResetLocalCleanup();
  return new (std::nothrow) LinuxLocalComputer();
}

local_computer* LinuxComputerMaker() { return LocalComputerCreate<LiveLinuxComputer>(); }

namespace linux_computer_cpp { namespace {
// Loading the library makes the Linux computer the local one.
const bool g_registered = [] {
  SetLocalComputerMaker(&LinuxComputerMaker);
  return true;
}();
} }  // namespace linux_computer_cpp

Common::Error LocalComputerWithUnixDisks::RefreshStartupFlags(unsigned int) {
  if (linux_computer_cpp::Stage(this) == LinuxComputer::kStageNotStarted) {
    // The maps start once per process and an earlier computer's cleanup
    // shut them down (their kernel events are ignored since): a computer
    // opened after it would see the devices, or the host's partition
    // list, of that first start.
    const bool left = dsk_supp::IsStarted() && dsk_supp::IsShutDown();
    dsk_supp::ecodes code = dsk_supp::kInitFailed;
    if (!dsk_supp::InitInternals(code)) {
      switch (code) {
        case dsk_supp::kInitNoAccess:
          SetCommonError(Common::Error(COMMON_LOCATION, UnixError::kNoAccess, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOACCESS));
          break;
        case dsk_supp::kInitNoModule:
          SetCommonError(Common::Error(COMMON_LOCATION, UnixError::kNoModule, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOMODULE));
          break;
        case dsk_supp::kInitFailed:
          SetCommonError(Common::Error(COMMON_LOCATION, UnixError::kInitFailed, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOERR));
          break;
        default:
          break;
      }
      return GetCommonError();
    }
    if (left) dsk_supp::ReloadMaps();
    dsk_supp::LoadBiosData();
    SetPlatformState(LinuxComputer::kStageMapsLoaded);
  }
  if (linux_computer_cpp::Stage(this) <= LinuxComputer::kStageMapsLoaded && disk_u::InitNotifications() == 0)
    SetPlatformState(LinuxComputer::kStageNotifying);
  SetOsKind(LinuxComputer::kOsLinux);
  unsigned int flags = GetStartupFlags();
  for (unsigned int bit : linux_computer_cpp::kStartupFlagsSet) flags |= bit;
  SetStartupFlags(flags);
  return Common::Error();
}

Common::Error LocalComputerWithUnixDisks::SbGetDiskCnt(unsigned int& count) {
  if (linux_computer_cpp::Stage(this) <= 2)
    return Common::Error(COMMON_LOCATION, UnixError::kDisksNotInitialized,
                         TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOT_INITIALIZED);
  count = dsk_supp::MaxMapIndex(dsk_supp::kDiskMap);
  return Common::Error();
}

Common::Error LocalComputerWithUnixDisks::SbOpenDisk(unsigned int index, stddisk*& disk) {
  disk = nullptr;
  UnixVolID v;
  if (!dsk_supp::VolIDbyIndex(index, dsk_supp::kDiskMap, v))
    return UnixError::Formatted(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                                static_cast<unsigned long long>(index));
  if ((v.flags & (0x04 | UnixVolID::kRemovable | UnixVolID::kCdrom | UnixVolID::kHiddenMember)) ||
      (v.flags2 & UnixVolID::kFloppy))
    return UnixError::Formatted(COMMON_LOCATION, UnixError::kNotSupportedMedia,
                                TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOT_SUPPORTED_MEDIA, v.dev_path);
  auto& registry = VIMap<disk_u*>::GetMap();
  if (disk_u* known = registry.Get(v.major, v.minor)) {
    if (v.flags & UnixVolID::kComposite) return linux_computer_cpp::OpenFail(v.dev_path);
    disk = known;
    return Common::Error();
  }
  disk_u* made = disk_u::Load(v.dev_path, v.size);
  if (!made) {
    v.ReleaseResources();
    return linux_computer_cpp::OpenFail(v.dev_path);
  }
  if (v.flags & UnixVolID::kRemovable) {
    delete made;
    v.ReleaseResources();
    return linux_computer_cpp::OpenFail(v.dev_path);
  }
  made->SetParameters(index, v);
  registry.Set(v.major, v.minor, made);
  dsk_supp::UpdateMapItem(v, dsk_supp::kDiskMap, index);
  if (v.flags & UnixVolID::kRemovable) {
    delete made;
    made = nullptr;
    registry.Set(v.major, v.minor, nullptr);
    dsk_supp::UpdateMapItem(v, dsk_supp::kDiskMap, index);
  }
  if (v.flags & UnixVolID::kComposite) {
    v.ReleaseResources();
    return linux_computer_cpp::OpenFail(v.dev_path);
  }
  if (!made) return linux_computer_cpp::OpenFail(v.dev_path);
  if (v.flags & UnixVolID::kHiddenMember) made->SetUnsupPartStruc(0xFD);
  // The refresh reads only disks it was told changed: a disk opened here
  // comes with its partition table read, or its partitions and the
  // volumes on them would never be shown.
  made->SetComputer(this);
  LoadDiskPs(made);
  disk = made;
  return Common::Error();
}

Common::Error LocalComputerWithUnixDisks::SbNotifyDisks() {
  if (linux_computer_cpp::Stage(this) <= LinuxComputer::kStageMapsLoaded) return da_computer::SbNotifyDisks();
  return linux_computer_cpp::Send(1, 0, 0, 0, 0);
}

Common::Error LocalComputerWithUnixDisks::SbNotifyVolumes() {
  if (linux_computer_cpp::Stage(this) <= LinuxComputer::kStageMapsLoaded) return da_computer::SbNotifyVolumes();
  return linux_computer_cpp::Send(2, 0, 0, 0, 0);
}

Common::Error LocalComputerWithUnixDisks::SbNotifyDisk(unsigned int index) {
  if (linux_computer_cpp::Stage(this) <= LinuxComputer::kStageMapsLoaded) return da_computer::SbNotifyDisk(index);
  UnixVolID v;
  if (!dsk_supp::VolIDbyIndex(index, dsk_supp::kDiskMap, v)) return linux_computer_cpp::DiskNotFound(index);
  return linux_computer_cpp::Send(3, v.major, v.minor, 0, 0);
}

Common::Error LocalComputerWithUnixDisks::SbNotifyDisk(unsigned int index, unsigned long long start,
                                                       unsigned long long count) {
  if (linux_computer_cpp::Stage(this) <= LinuxComputer::kStageMapsLoaded) return da_computer::SbNotifyDisk(index, start, count);
  UnixVolID v;
  if (!dsk_supp::VolIDbyIndex(index, dsk_supp::kDiskMap, v)) return linux_computer_cpp::DiskNotFound(index);
  return linux_computer_cpp::Send(4, v.major, v.minor, start, count);
}

Common::Error LocalComputerWithUnixDisks::SbNotifyVolume(unsigned int index) {
  if (linux_computer_cpp::Stage(this) <= LinuxComputer::kStageMapsLoaded) return da_computer::SbNotifyVolume(index);
  UnixVolID v;
  if (!dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, v))
    return UnixError::Formatted(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                                static_cast<unsigned long long>(index));
  return linux_computer_cpp::Send(5, v.major, v.minor, 0, 0);
}

void LocalComputerWithUnixDisks::ReleaseDiskResources() {
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) d->ReleaseResources();
}

Common::Error LocalComputerWithUnixVolumes::SbGetVolIndexByDir(unsigned int major, unsigned int minor,
                                                               const unsigned short*, unsigned int& index) {
  index = 0;
  if (dsk_supp::IndexbyDev(UnixVolID(major, minor), dsk_supp::kVolumeMap, index)) return Common::Error();
  return ErrorImplMajorMinor(COMMON_LOCATION, UnixError::kNotFoundByMajorMinor,
                             TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_MAJORMINOR, major, minor);
}

Common::Error LocalComputerWithUnixVolumes::SbGetVolumeCnt(unsigned int& count) {
  if (linux_computer_cpp::Stage(this) <= 2)
    return Common::Error(COMMON_LOCATION, UnixError::kVolsNotInitialized,
                         TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_INITIALIZED);
  count = dsk_supp::MaxMapIndex(dsk_supp::kVolumeMap);
  return Common::Error();
}

Common::Error LocalComputerWithUnixVolumes::SbOpenVolume(unsigned int index, vol_handler*& handler) {
  handler = nullptr;
  UnixVolID v;
  if (!dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, v))
    return ErrorImplOpNumber(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                             index);
  if (unix_vol_handler* known = VIMap<unix_vol_handler*>::GetMap().Get(v.major, v.minor)) {
    known->AddRef();
    handler = known;
    return Common::Error();
  }
  auto* made = new (std::nothrow) unix_vol_handler(index);
  if (!made)
    return ErrorImplOpNumber(COMMON_LOCATION, UnixError::kHandleCreate,
                             TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_VIHANDLE_CREATE_ERROR, index);
  handler = made;
  return Common::Error();
}

void LocalComputerWithUnixVolumes::StopNotifications() { disk_u::StopNotifications(); }

Common::Error LocalComputerWithUnixVolumes::PlatformCleanup() {
  // The notification handler sees the mark before it would wait for the
  // refresh lock, so stopping its thread below cannot wait on it.
  Fdisk::BeginLocalCleanup();
  Fdisk::DiskCleanup();
  RefreshNotifyMutexOp(refresh_notify_mutex_unlock);
  return Common::Error();
}

Common::Error LocalComputerWithUnixVolumes::SbGetFreeLetters(unsigned long& bitmap) {
  bitmap = ~0ul;
  return Common::Error();
}

vol_handler* LocalComputerWithUnixVolumes::CreateVolHandler() { return new unix_vol_handler(); }

void LocalComputerWithUnixVolumes::ReleaseVolumeResources() {
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) {
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (vol_handler* vh = h->GetVolHandler()) vh->ReleaseResources();
  }
}
