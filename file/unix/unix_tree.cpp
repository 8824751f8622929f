#include "file/unix/unix_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/mounted_dir.h"
#include "linex/lockfile.h"
#include "linex/process.h"

namespace unix_tree_cpp { namespace {

const unsigned short kDot[] = {'.', 0};
const unsigned short kDotDot[] = {'.', '.', 0};
const unsigned short kRootName[] = {'/', 0};

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

// Asked for every entry a backup's walk hands on: compared in place.
bool IsName(const unsigned short* name, const unsigned short* expected) {
  if (!name) return false;
  while (*name != 0 && *name == *expected) {
    ++name;
    ++expected;
  }
  return *name == *expected;
}

unsigned long long MakeDeviceNumber(unsigned int major, unsigned int minor) {
  const unsigned long long ma = major, mi = minor;
  return (mi & 0xFF) | ((ma & 0xFFF) << 8) | ((mi & ~0xFFull) << 12) | ((ma & ~0xFFFull) << 32);
}

} }  // namespace unix_tree_cpp

// ---------------------------------------------------------------------------
// Helpers

bool IsSafenook(const UnixDevices::VolumeRecord& volume) { return volume.safenook; }

bool IsDeviceRemovable(const UnixDevices::VolumeRecord& volume) {
  using UnixDevices::Interface;
  if (volume.removable || volume.iface == Interface::Usb) return true;
  auto maps = UnixDevices::InstalledDeviceMaps();
  unsigned int disk = 0;
  if (!maps->DiskIndexbyPart(volume, disk)) return false;
  UnixDevices::VolumeRecord record;
  if (!maps->VolIDbyIndex(disk, UnixDevices::Map::Disks, record)) return false;
  return record.removable || record.iface == Interface::Usb;
}

Common::WString GetMountedPath(const unsigned short* path, const Common::WString& mountPoint,
                               const Common::WString& treePrefix) {
  Common::WString text(path ? path : unix_tree_cpp::kDot + 1);
  // "sdb1:/" and one character at least: "sdb1:/a" is the file "a" at the
  // top of the mount, never a relative name.
  Common::WString withSlash = treePrefix;
  withSlash.push_back('/');
  if (!treePrefix.empty() && text.size() > withSlash.size() && text.compare(0, withSlash.size(), withSlash) == 0)
    return mountPoint + text.substr(treePrefix.size());
  return text;
}

// ---------------------------------------------------------------------------
// The tree

namespace unix_tree_cpp { namespace {

// Made on first use and kept while the library is loaded (its users take
// it for one call each, and a static user at exit still finds it); freed
// at the library's unloading or the process's exit, and made anew by a
// later user.
std::atomic<UnixTree*> g_tree{nullptr};

struct TreeRelease {
  ~TreeRelease() { delete g_tree.exchange(nullptr, std::memory_order_acq_rel); }
} g_treeRelease;

} }  // namespace unix_tree_cpp

rio_dir* GUIFiles() {
  UnixTree* tree = unix_tree_cpp::g_tree.load(std::memory_order_acquire);
  if (tree != nullptr) return tree;
  auto* made = new UnixTree();
  if (unix_tree_cpp::g_tree.compare_exchange_strong(tree, made, std::memory_order_acq_rel)) return made;
  delete made;
  return tree;
}

UnixTree::UnixTree() : ContainerDir(&UnixMountManager::Instance()) {}
UnixTree::~UnixTree() = default;

rio_dir* UnixTree::OpenDir(const unsigned short* name) {
  if (unix_tree_cpp::IsName(name, unix_tree_cpp::kDot)) {
    // Every thread opens its own tree on the shared one, which another may
    // be listing at the time: the shared one's error slot is left alone.
    if (this != GUIFiles()) ClearError();
    return new UnixTree();
  }
  return ContainerDir::OpenDir(name);
}

rio_dir* UnixTree::OpenSpecialDir(file_type kind) {
  Common::Error error;
  rio_dir* dir = UnixMountManager::Instance().OpenSpecialDir(kind, error);
  SetError(error);
  return dir;
}

void UnixTree::IOCTL(ioctl_argument& request) {
  if (request.code == IoctlCode("SPWD")) {
    const UnixDevices::NetworkHook hook = UnixDevices::InstalledNetworkHook();
    if (hook.passwordRequest) {
      SetError(hook.passwordRequest(request));
      return;
    }
  }
  SetError(unix_tree_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

// ---------------------------------------------------------------------------
// The manager

namespace unix_tree_cpp { namespace {
std::atomic<bool> g_managerMade{false};
// The manager once made, for the network hook's listener.
std::atomic<UnixMountManager*> g_manager{nullptr};
} }  // namespace unix_tree_cpp

bool UnixMountManager::Exists() { return unix_tree_cpp::g_managerMade.load(); }

UnixMountManager& UnixMountManager::Instance() {
  // Made once; a thread asking meanwhile waits for the same object. It goes
  // with the process, taking its entries (and their mounts) along.
  static UnixMountManager manager;
  return manager;
}

UnixMountManager::UnixMountManager() : ContainerDirManager(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr) {
  unix_tree_cpp::g_managerMade = true;
  m_networkManager = new ContainerDirManager(kFileTypeNetworkContainer, TEXT_FILE_NET_ROOT, this);
  FollowNetworkHook();
  m_localManager = this;
  new LocalRoot(m_localManager);
  Load();
  const Common::WString network = Common::Utf8ToWString("Network");
  new ContainerDirEntryPoint(this, m_networkManager, network.c_str());
  UnixDevices::InstalledDeviceMaps()->RegisterQuilletCallBack(&UnixMountManager::RefreshCallback, nullptr);
  // A hook installed from now on reaches this tree; one installed since the
  // first look above is taken up at once.
  unix_tree_cpp::g_manager = this;
  UnixDevices::SetNetworkHookListener(&UnixMountManager::NetworkHookInstalled);
  FollowNetworkHook();
}

void UnixMountManager::NetworkHookInstalled() {
  if (UnixMountManager* manager = unix_tree_cpp::g_manager.load()) manager->FollowNetworkHook();
}

void UnixMountManager::FollowNetworkHook() {
  std::lock_guard<std::mutex> serial(m_networkLock);
  const UnixDevices::NetworkHook hook = UnixDevices::InstalledNetworkHook();
  if (hook.makeEntries == m_networkMaker) return;
  // Under the list's guard, so that no caller sees the container between
  // the old entries and the new ones.
  m_networkManager->WithEntryList([&](std::vector<std::unique_ptr<EntryPoint>>& entries) {
    std::vector<std::unique_ptr<EntryPoint>> old;
    old.swap(entries);
    for (std::unique_ptr<EntryPoint>& entry : old) m_networkRetired.push_back(std::move(entry));
    if (hook.makeEntries) hook.makeEntries(m_networkManager);
  });
  m_networkMaker = hook.makeEntries;
}

UnixMountManager::~UnixMountManager() {
  UnixDevices::SetNetworkHookListener(nullptr);
  unix_tree_cpp::g_manager = nullptr;
  // Network entries a later hook replaced go before their container.
  m_networkRetired.clear();
  // The entries go with the list (the "Network" entry takes the network
  // container with it); the retired ones after.
  TakeEntries().clear();
  std::vector<std::unique_ptr<RemovableDevice>> retired;
  {
    std::lock_guard<std::mutex> guard(m_retiredLock);
    retired.swap(m_retired);
  }
  retired.clear();
}

void UnixMountManager::Load() {
  auto maps = UnixDevices::InstalledDeviceMaps();
  if (!maps->Initialised()) maps->InitInternals();
  if (!maps->Initialised()) return;
  Refresh();
  maps->AddMPointsCallBack(&UnixMountManager::ReleaseResourcesCallback);
}

void UnixMountManager::GetDisks(std::vector<UnixDevices::VolumeRecord>& list) {
  const UnixDevices::VolumeMap disks = UnixDevices::InstalledDeviceMaps()->GetDisks();
  for (auto it = disks.rbegin(); it != disks.rend(); ++it)
    if (it->second.removable) list.push_back(it->second);
}

void UnixMountManager::GetVolumes(std::vector<UnixDevices::VolumeRecord>& list) {
  const UnixDevices::VolumeMap volumes = UnixDevices::InstalledDeviceMaps()->GetVolumes();
  for (const bool ata : {true, false})
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it) {
      const UnixDevices::VolumeRecord& v = it->second;
      if (v.raidMember || v.removable) continue;
      if ((v.iface == UnixDevices::Interface::Ata) == ata) list.push_back(v);
    }
}

void UnixMountManager::Refresh() {
  std::lock_guard<std::mutex> serial(m_refreshLock);
  std::vector<UnixDevices::VolumeRecord> candidates;
  GetDisks(candidates);
  GetVolumes(candidates);
  auto hasPath = [&candidates](const std::string& path) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&path](const UnixDevices::VolumeRecord& c) { return c.devicePath == path; });
  };

  // Entries kept in their order; a dropped device entry leaves the list but
  // lives on while anything opened in it does.
  std::vector<std::unique_ptr<RemovableDevice>> dropped;
  std::set<std::string> present;
  WithEntryList([&](std::vector<std::unique_ptr<EntryPoint>>& entries) {
    std::vector<std::unique_ptr<EntryPoint>> kept;
    for (auto& entry : entries) {
      auto* device = dynamic_cast<RemovableDevice*>(entry.get());
      if (device && !hasPath(device->GetVolID().devicePath)) {
        entry.release();
        dropped.emplace_back(device);
        continue;
      }
      if (device) present.insert(device->GetVolID().devicePath);
      kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
  });
  {
    // An object leaving meanwhile either finished (the count reads 0 and
    // the entry goes here) or finds the entry retired and takes it along.
    std::lock_guard<std::mutex> settled(Mountable::ZeroObjectLock());
    std::lock_guard<std::mutex> guard(m_retiredLock);
    for (auto& device : dropped)
      if (device->ObjectCount() != 0) m_retired.push_back(std::move(device));
  }
  dropped.clear();  // the unused ones go now: nothing can reach them

  auto maps = UnixDevices::InstalledDeviceMaps();
  std::vector<UnixDevices::VolumeRecord> added;
  for (UnixDevices::VolumeRecord& candidate : candidates) {
    if (present.count(candidate.devicePath) != 0) continue;
    if (!candidate.removable && !maps->DetectFS(candidate)) continue;
    if (!IsDeviceRemovable(candidate)) continue;
    present.insert(candidate.devicePath);
    added.push_back(candidate);
  }
  // An entry joins the list from its first base's constructor on: readers
  // wait until it is whole.
  m_localManager->WithEntryList([&](std::vector<std::unique_ptr<EntryPoint>>&) {
    for (const UnixDevices::VolumeRecord& volume : added) new RemovableDevice(m_localManager, volume);
  });
}

void UnixMountManager::ReleaseRetired(RemovableDevice* device) {
  std::unique_ptr<RemovableDevice> gone;
  {
    std::lock_guard<std::mutex> guard(m_retiredLock);
    auto it = std::find_if(m_retired.begin(), m_retired.end(),
                           [device](const std::unique_ptr<RemovableDevice>& d) { return d.get() == device; });
    if (it == m_retired.end()) return;
    gone = std::move(*it);
    m_retired.erase(it);
  }
}

std::size_t UnixMountManager::RetiredCount() {
  std::lock_guard<std::mutex> guard(m_retiredLock);
  return m_retired.size();
}

void UnixMountManager::ReleaseResources(unsigned int diskIndex) {
  auto maps = UnixDevices::InstalledDeviceMaps();
  std::set<unsigned long long> numbers;
  if (diskIndex != 0) {
    UnixDevices::VolumeRecord disk;
    if (maps->VolIDbyIndex(diskIndex, UnixDevices::Map::Disks, disk)) {
      std::vector<unsigned int> parts;
      maps->PartIndexesbyDisk(diskIndex, parts);
      for (unsigned int index : parts) {
        UnixDevices::VolumeRecord part;
        if (maps->VolIDbyIndex(index, UnixDevices::Map::Volumes, part))
          numbers.insert(unix_tree_cpp::MakeDeviceNumber(part.major, part.minor));
      }
    }
  }
  // Only the entries on the disk's own partitions: a device elsewhere keeps
  // its mount and the files open in it.
  WithEntryList([&](std::vector<std::unique_ptr<EntryPoint>>& entries) {
    for (auto& entry : entries) {
      auto* device = dynamic_cast<RemovableDevice*>(entry.get());
      if (!device) continue;
      const UnixDevices::VolumeRecord& v = device->GetVolID();
      if (diskIndex != 0 && numbers.count(unix_tree_cpp::MakeDeviceNumber(v.major, v.minor)) == 0) continue;
      ioctl_argument request{kIoctlMountDismount};
      device->Mountable::IOCTL(request);
      device->ClearError();
    }
  });
}

void UnixMountManager::RefreshCallback(const void*, void*) {
  UnixMountManager& manager = Instance();
  manager.Refresh();
  manager.m_localManager->DeliverNotification();
}

void UnixMountManager::ReleaseResourcesCallback(unsigned int diskIndex) { Instance().ReleaseResources(diskIndex); }

bool UnixMountManager::IsFullPath(const unsigned short* path) {
  if (!path || *path == 0) return false;
  return Instance().IsYour(path);
}

rio_dir* UnixMountManager::FullPathDir(const unsigned short* path, Common::Error& error) {
  return Instance().ContainerDirManager::GetDir(path, error);
}

rio_dir* UnixMountManager::OpenSpecialDir(file_type kind, Common::Error& error) {
  error = Common::Error();
  switch (static_cast<unsigned int>(kind)) {
    case FILE_TYPE_DRIVES_ROOT:
      return new ContainerDir(m_localManager);
    case kFileTypeNetworkContainer:
      return new ContainerDir(m_networkManager);
    case FILE_TYPE_COMMON_APPDATA:
      return new posix_dir("/var/lib");
    case FILE_TYPE_USER_APPDATA:
    case FILE_TYPE_USER_LOCAL_APPDATA: {
      const char* home = std::getenv("HOME");
      if (home && home[0] == '/') return new posix_dir(home);
      error = unix_tree_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
      return nullptr;
    }
    case FILE_TYPE_TEMP:
      return new posix_dir("/tmp");
    default:
      error = unix_tree_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
      return nullptr;
  }
}

rio_dir* UnixMountManager::OpenSpecialDir(file_type kind) {
  Common::Error error;
  rio_dir* dir = OpenSpecialDir(kind, error);
  SetError(error);
  return dir;
}

// ---------------------------------------------------------------------------
// Local directories

LocalRoot::~LocalRoot() = default;

rio_dir* LocalRoot::GetDir(const unsigned short* path) {
  std::string native;
  if (!path || !ConvertFileNameToAscii(path, native)) return nullptr;
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return new RootDir(native);
}

rio_dir* LocalRoot::GetDir() { return new RootDir("/"); }
const unsigned short* LocalRoot::GetName() const { return unix_tree_cpp::kRootName; }
file_type LocalRoot::GetType() const { return FILE_TYPE_DIRECTORY; }

RootDir::~RootDir() = default;

rio_dir* RootDir::Joined(const std::string& path) {
  if (IsErrorPending()) return nullptr;
  return new RootDir(path);
}

rio_dir* RootDir::OpenDir(const unsigned short* name) {
  // A copy of the folder itself, which the selection of a backup makes for
  // every entry it hands on: no full path of the tree is ".", so the mount
  // manager (and the lock every caller on every thread shares) is not asked.
  if (unix_tree_cpp::IsName(name, unix_tree_cpp::kDot)) {
    ClearError();
    auto* copy = new RootDir(Path());
    // The copies look their entries up through one descriptor of the folder.
    ShareFolderWith(*copy);
    return copy;
  }
  if (Path() == "/" && unix_tree_cpp::IsName(name, unix_tree_cpp::kDotDot)) {
    ClearError();
    return new ContainerDir(UnixMountManager::Instance().LocalManager());
  }
  if (UnixMountManager::IsFullPath(name)) {
    Common::Error error;
    rio_dir* dir = UnixMountManager::FullPathDir(name, error);
    SetError(error);
    return dir;
  }
  std::string path;
  GetPath(path, name);
  return Joined(path);
}

rio_dir* RootDir::OpenDir(i_dir::iterator* entry) {
  std::string path;
  GetPath(path, entry);
  return Joined(path);
}

rio_dir* RootDir::OpenDir(const file_identifier* id) {
  std::string path;
  GetPath(path, id);
  return Joined(path);
}

dir_compare RootDir::CompareDir(i_dir* other) {
  if (!dynamic_cast<RootDir*>(other)) return DIR_COMPARE_UNRELATED;
  return posix_dir::CompareDir(other);
}

// ---------------------------------------------------------------------------
// Removable devices

RemovableDevice::RemovableDevice(ContainerDirManager* owner, const UnixDevices::VolumeRecord& volume)
    : EntryPoint(owner, (volume.shortName + ":/").c_str()), Mountable(true), m_volume(volume),
      m_deviceName(ConvertFileNameFromAscii(volume.shortName.c_str())) {}

RemovableDevice::~RemovableDevice() {
  // The unmount thread calls our overrides: it stops before they go.
  Cleanup();
}

rio_dir* RemovableDevice::GetDir(const unsigned short* path) {
  std::string native;
  if (!path || !ConvertFileNameToAscii(path, native)) return nullptr;
  std::string prefix;
  if (!ConvertFileNameToAscii(m_entryPrefix.c_str(), prefix)) return nullptr;
  native.replace(0, std::min(prefix.size(), native.size()), GetMountPoint() + "/");
  while (!native.empty() && native.back() == '/') native.pop_back();
  return new MountedDir(native, this, GetType(), m_volume.shortName + ":");
}

rio_dir* RemovableDevice::GetDir() { return new MountedDir(GetMountPoint(), this, GetType(), m_volume.shortName + ":"); }
long long RemovableDevice::GetSize() { return 0; }
const unsigned short* RemovableDevice::GetName() const { return m_deviceName.c_str(); }

file_type RemovableDevice::GetType() const {
  if (!m_volume.removable) return FILE_TYPE_LOCAL_DRIVE;
  if (m_volume.cdrom) return kFileTypeCdromDrive;
  if (m_volume.floppy) return kFileTypeFloppyDrive;
  return kFileTypeRemovableDrive;
}

bool RemovableDevice::IsVisible() { return !IsSafenook(m_volume); }

bool RemovableDevice::MediaChanged() {
  if (!m_volume.removable) return false;
  const int fd = open(m_volume.devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool changed = false;
  if (m_volume.floppy) {
    struct floppy_drive_struct state {};
    changed = ioctl(fd, FDPOLLDRVSTAT, &state) == 0 && (state.flags & FD_DISK_CHANGED) != 0;
  } else {
    changed = ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) > 0;
  }
  close(fd);
  return changed;
}

bool RemovableDevice::Mount() {
  // The device is mounted by root on a fixed name under the shared /tmp:
  // only a directory that is still ours and private is used, never a link
  // or anything someone else made there.
  struct stat info {};
  if (lstat(m_mountPoint.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      SetError(unix_tree_cpp::FileError(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
      return false;
    }
    std::string fresh;
    if (!LinuxEx::MakeTempFolder("/tmp/mnt_XXXXXX", fresh)) {
      SetError(unix_tree_cpp::FileError(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
      return false;
    }
    m_mountPoint = fresh;
  } else if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 07777) != 0700) {
    SetError(unix_tree_cpp::FileError(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
    return false;
  }
  if (!UnixDevices::InstalledDeviceMaps()->Mount(m_volume, m_mountPoint, false, nullptr)) {
    SetError(unix_tree_cpp::FileError(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
    return false;
  }
  return true;
}

bool RemovableDevice::UnMountOS() {
  // The path goes to umount as one argument, never through a shell; a
  // device path is absolute, so it is never taken for an option ("-a").
  const std::string& path = m_volume.altDevicePath.empty() ? m_volume.devicePath : m_volume.altDevicePath;
  if (path.empty() || path[0] != '/') return true;
  LinuxEx::Process umount;
  umount.SetArgs({"umount", path});
  umount.Create();
  return true;
}

rio_dir* RemovableDevice::GetParentDir() { return new ContainerDir(m_ownerManager); }
i_dir::iterator* RemovableDevice::GetSelfIterator() { return m_ownerManager->GetSelfIterator(this); }

void RemovableDevice::OnZeroObj() {
  // A device entry that a refresh dropped goes with the last object opened
  // in it; nothing touches it after this call.
  if (auto* manager = dynamic_cast<UnixMountManager*>(m_ownerManager)) manager->ReleaseRetired(this);
}
