#include "linex/dsk_supp/device_maps.h"

#include "common/at_unload.h"
#include "common/env.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/hidden_devices.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/partition_list.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "linex/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace dsk_supp {

namespace device_maps_cpp { namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

FilePtr OpenRead(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "re"), &std::fclose); }

struct MapsState {
  std::recursive_mutex mutex;
  bool started = false;
  bool shutdown = false;
  bool exitRegistered = false;
  UnixVolIDMap volumes;
  UnixVolIDMap disks;
  // Read without the init mutex: the notifications' stop and reader ask
  // for it while registration may hold their own lock under this mutex.
  std::atomic<int> controlFd{-1};
  bool module = false;
  KernelCallbackHooks hooks;
  bool callbackRegistered = false;
};

// Made on first use and kept while the library runs: it outlives every
// static user at exit. At the library's unloading (or the process's exit)
// it goes if the maps were never started or were shut down, with no
// kernel callback left registered; a later user makes it anew.
std::atomic<MapsState*> g_state{nullptr};

MapsState& State() {
  MapsState* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  MapsState* made = new MapsState;
  if (g_state.compare_exchange_strong(state, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *state;
}

struct StateRelease {
  ~StateRelease() {
    MapsState* state = g_state.load(std::memory_order_acquire);
    if (state == nullptr) return;
    {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      if ((state->started && !state->shutdown) || state->callbackRegistered) return;
      g_state.store(nullptr, std::memory_order_release);
    }
    delete state;
  }
} g_stateRelease;

UnixVolIDMap& MapOf(mtypes t) { return t == kDiskMap ? State().disks : State().volumes; }

std::mutex& CallbacksMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<void (*)(unsigned int)>& Callbacks() {
  static std::set<void (*)(unsigned int)> set;
  return set;
}

unsigned int NextKey(const UnixVolIDMap& map) { return map.empty() ? 1 : map.rbegin()->first + 1; }

// The start sector of a partition from sysfs, 0 when it is not there.
unsigned long long SysfsStart(unsigned int major, unsigned int minor) {
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/start", major, minor);
  FilePtr file = OpenRead(SystemPath(path));
  if (!file) return 0;
  unsigned long long start = 0;
  if (std::fscanf(file.get(), "%llu", &start) != 1) return 0;
  return start;
}

// Makes `node` of the wanted kind. Only the other kind of node is replaced:
// whatever else holds the name belongs to someone else.
bool PrepareControlNode(const std::string& node, bool module) {
  const mode_t wanted = module ? S_IFCHR : S_IFIFO;
  struct stat st;
  if (lstat(node.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
  } else {
    const mode_t kind = st.st_mode & S_IFMT;
    if (kind == wanted) return true;
    if (kind != S_IFCHR && kind != S_IFIFO) return false;
    if (unlink(node.c_str()) != 0) return false;
  }
  if (mknod(node.c_str(), wanted | 0660, makedev(127, 0)) != 0) return false;
  // The process's umask must not narrow the mode the module's users need.
  chmod(node.c_str(), 0660);
  return true;
}

void EnsureDirectory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;  // a directory, or not ours to touch
  if (errno == ENOENT) mkdir(path.c_str(), 0775);
}

void AtExitShutdown() { UnInitInternals(); }

// The kernel's 64-bit device number.
// Ordered by major, then minor: the kernel's packed form is not (a minor of
// 256 or more packs above a larger major), so a disk such as loop300 would
// compare above the partitions of the extended major 259.
unsigned long long DevNumber(unsigned int major, unsigned int minor) {
  return (static_cast<unsigned long long>(major) << 32) | minor;
}

} }  // namespace device_maps_cpp

bool IsPartitionPath(const std::string& prefix, const std::string& path) {
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t i = prefix.size();
  if (i == path.size()) return true;
  if (path[i] == 'p') ++i;
  if (i == path.size()) return false;
  for (; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  return true;
}

void LockMaps() { device_maps_cpp::State().mutex.lock(); }
void UnlockMaps() { device_maps_cpp::State().mutex.unlock(); }

// --- start and shutdown ------------------------------------------------------

bool IsStarted() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  return device_maps_cpp::State().started;
}

namespace device_maps_cpp { namespace {

// The start under the init mutex; `registerHandler` tells whether the
// kernel-event handler is to be registered once the mutex is left (the
// dispatcher takes the maps' mutex while it stops its reader).
bool StartLocked(ecodes& code, bool& registerHandler) {
  MapsState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.started) return true;
  if (s.shutdown) return false;
  s.volumes.clear();
  s.disks.clear();
  code = kInitFailed;
  ModuleChannel& channel = GetModuleChannel();
  // The module is loaded by the first snapshot that asks for it: a start
  // only takes what the machine already has.
  const bool module = channel.ModuleLoaded();
  s.module = module;
  const std::string node = SystemPath("/dev/snapctl");
  // The FIFO that stands in for an absent module is made only on a test's
  // machine; the real /dev belongs to the host and its udev.
  const bool testMachine = GetSystemRoot() != "/";
  if (testMachine && !PrepareControlNode(node, module)) return false;
  if (s.controlFd == -1) {
    s.controlFd = channel.Open(node);
    if (s.controlFd >= 0) {
      fcntl(s.controlFd, F_SETFD, FD_CLOEXEC);
    } else if (!module && !(errno == ENOENT && !testMachine)) {
      code = geteuid() != 0 ? kInitNoAccess : kInitNoModule;
      s.controlFd = -1;
      return false;
    } else {
      s.controlFd = -1;
    }
  } else {
    fcntl(s.controlFd, F_SETFD, FD_CLOEXEC);
  }
  s.started = true;
  DetectDevFS();
  // Also from a named partition list: a reduced one still names the
  // machine's LVM, md and device-mapper volumes, which the loads classify.
  // The volume tools take a quarter of a second: they run only once a
  // listed device is one they could name.
  LinuxSoftwareDevices::DetectSoftwareDevicesOnDemand();
  EnsureDirectory(SystemPath("/var"));
  EnsureDirectory(SystemPath("/var/lock"));
  EnsureDirectory(SystemPath("/var/lock/subsys"));
  LoadMaps(kDiskMap);
  registerHandler = !LinuxSoftwareDevices::IsVirtualProcPartitionsMode();
  LoadMaps(kVolumeMap);
  if (!s.exitRegistered) {
    s.exitRegistered = true;
    Common::AtUnload(&AtExitShutdown);
  }
  return true;
}

} }  // namespace device_maps_cpp

bool InitInternals(ecodes& code) {
  bool registerHandler = false;
  if (!device_maps_cpp::StartLocked(code, registerHandler)) return false;
  if (!registerHandler) return true;
  device_maps_cpp::MapsState& s = device_maps_cpp::State();
  KernelCallbackHooks hooks;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    hooks = s.hooks;
  }
  bool registered = true;
  if (hooks.registerCallback)
    hooks.registerCallback();
  else
    registered = LinuxEx::RegisterKernQuilletCallBack(&LinexHandleQuilletNotify, nullptr);
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.callbackRegistered = registered;
  return true;
}

bool UnInitInternals() {
  device_maps_cpp::MapsState& s = device_maps_cpp::State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.shutdown) return true;
  }
  if (s.callbackRegistered) {
    if (s.hooks.registerCallback) {
      if (s.hooks.unregisterCallback) s.hooks.unregisterCallback();
    } else {
      LinuxEx::UnregisterKernQuilletCallBack(&LinexHandleQuilletNotify);
    }
    s.callbackRegistered = false;
  }
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.shutdown = true;
  return true;
}

void SetKernelCallbackHooks(const KernelCallbackHooks& hooks) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  device_maps_cpp::State().hooks = hooks;
}

bool IsShutDown() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  return device_maps_cpp::State().shutdown;
}

bool KernelCallbackRegistered() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  return device_maps_cpp::State().callbackRegistered;
}

void ResetDeviceMapsForTesting() {
  device_maps_cpp::MapsState& s = device_maps_cpp::State();
  if (s.callbackRegistered && !s.hooks.registerCallback) LinuxEx::UnregisterKernQuilletCallBack(&LinexHandleQuilletNotify);
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.started = false;
  s.shutdown = false;
  s.volumes.clear();
  s.disks.clear();
  if (s.controlFd >= 0) GetModuleChannel().Close(s.controlFd);
  s.controlFd = -1;
  s.module = false;
  s.hooks = {};
  s.callbackRegistered = false;
  // A device's record keeps the node it was opened by: the next test's
  // device of the same numbers, under another root, would read through a
  // node that is gone.
  EraseAllUnixVolIDResourcesForTesting();
}

// --- one load ----------------------------------------------------------------

bool LoadMaps(mtypes t) {
  device_maps_cpp::MapsState& s = device_maps_cpp::State();
  UnixVolIDMap& current = device_maps_cpp::MapOf(t);
  // A module that is there but does not answer leaves only the drives; no
  // module at all (no node, nothing stands in for it on the host's own
  // /dev) reads the partition list as its stand-in would.
  if (s.controlFd == -1 && s.module) {
    if (t == kDiskMap) {
      AppendCDs(current);
      AppendFloppy(current);
    }
    return true;
  }
  if (GetPowerPathMajor() == 0) Detect_MDP_LVM_Majors();
  std::vector<PartitionListEntry> devices;
  if (!ForEachPartitionListDevice(PartitionListPath(), [&devices](const PartitionListEntry& device) {
        devices.push_back(device);
        return true;
      }))
    return false;
  std::vector<UnixVolID> list;
  for (const PartitionListEntry& device : devices) {
    const std::string& name = device.name;
    if (name.find("imgbd") != std::string::npos || name.find("frzbd") != std::string::npos) continue;

    UnixVolID v(device.major, device.minor);
    v.size = device.blocks * 2;
    v.dev_path = std::string(GetDevDirName()) + name;
    namespace SD = LinuxSoftwareDevices;
    if (SD::IsAuxDevice(v)) v.flags |= UnixVolID::kAuxiliarySoftware;
    if (SD::IsMDVolume(v) || SD::IsLVMVolume(v) || SD::IsEVMSVolume(v) || SD::IsDRBDVolume(v) ||
        SD::IsCryptVolume(v))
      v.flags |= UnixVolID::kComposite;
    if (SD::IsLVMVolume(v)) v.flags |= UnixVolID::kLvmVolume;
    if (SD::IsPartOfRaid(v)) v.flags |= UnixVolID::kHiddenMember;
    const bool diskOnly = SD::IsDMRaidDisk(v) || SD::IsMDPDisk(v) || SD::IsMPathDisk(v);
    const bool volumeOnly = !diskOnly && (SD::IsDevMapperVolume(v) || SD::IsMDPVolume(v) ||
                                          SD::IsEVMSVolume(v) || SD::IsLVMVolume(v));
    bool belongs = false;
    if (diskOnly) {
      belongs = t == kDiskMap;
    } else if (volumeOnly) {
      belongs = t == kVolumeMap;
    } else if (v.flags & UnixVolID::kComposite) {
      belongs = true;
    } else {
      v.dmraid_clean = SD::HasBadDMRaidMetainfo(v);
      belongs = is_disk(v.major, name) == (t == kDiskMap);
    }
    if (!belongs) continue;

    if (t == kDiskMap) {
      v.start = 0;
    } else if (!SD::DetectDevMapperVolumeParams(v)) {
      unsigned char reply[kDeviceInfoReplyLength] = {};
      SnapDeviceInfo request{v.major, v.minor, reply, sizeof(reply), 0};
      if (GetModuleChannel().Ioctl(s.controlFd, SnapRequest::kDeviceInfo, &request) != -1) {
        std::memcpy(&v.size, reply + kDeviceInfoSizeAt, 8);
        std::memcpy(&v.start, reply + kDeviceInfoStartAt, 8);
      } else {
        // Without the module the kernel's own record of the partition
        // tells where it lies; 0 would misplace every lookup by place.
        v.start = device_maps_cpp::SysfsStart(v.major, v.minor);
      }
    }
    if (IsDevFSPresents() && name.size() == 3 && name.compare(0, 2, "hd") == 0) {
      unsigned int host = 0, bus = 0, target = 0;
      HBTI_ide_nodevfs(name.c_str(), host, bus, target);
      std::string media;
      get_ide_media(bus, name[2], media);
      v.dev_path = std::string(GetDevDirName()) + "ide/host" + std::to_string(host % 10) + "/bus" +
                   std::to_string(bus % 10) + "/target" + std::to_string(target % 10) + "/lun0/" +
                   (media == "cdrom\n" ? "cd" : media == "disk\n" ? "disc" : "");
    } else if (SD::IsEVMSVolume(v)) {
      SD::SetEVMSName(v);
    } else {
      set_dev_name(v, name);
    }
    if (IsESXVolume(v)) continue;
    v.detect_parameters();
    if (SD::IsMDVolume(v) || SD::IsMDPDisk(v)) SD::DetectMDRaidParams(v);
    if (SD::IsDMRaidDisk(v)) SD::DetectDMRaidParams(v);
    if (t == kDiskMap && (v.flags & 0xAA) == 0) DetectFS(v);
    if (v.GetIsCdrom()) continue;
    if (!v.GetIsDevicePresent()) continue;
    list.push_back(v);
  }
  if (!list.empty()) {
    parse_proc_scsi(list);
    if (current.empty()) std::stable_sort(list.begin(), list.end(), UnixVolIDMap_less());
  }
  UnixVolIDMap fresh;
  unsigned int key = 1;
  for (UnixVolID& v : list) fresh.emplace(key++, v);
  // The removable-drive pass adds every /dev/sd* disk the list lacks, so the
  // PowerPath native paths are dropped only after it, or they come back.
  if (t == kDiskMap) {
    PostProcessDisks(fresh);
    MarkRAIDDrives(fresh, s.volumes);
    MarkSAN(fresh);
  } else {
    PostProcessVolumes(s.disks, fresh);
    MarkRAIDDrives(s.disks, fresh);
  }
  if (const unsigned int powerPath = GetPowerPathMajor()) {
    excludeEMCMultiPath(t, fresh, powerPath);
    removeRawEMCPowers(t, fresh, powerPath);
  }
  AssignHNames(fresh);
  for (auto& [index, v] : fresh) {
    if (auto* resources = GetUnixVolIDResources(v.major, v.minor)) resources->Close();
  }
  if (!current.empty() && !fresh.empty()) {
    return t == kDiskMap ? RefreshDisksMap(current, fresh) : RefreshVolsMap(current, fresh);
  }
  current = fresh;
  return true;
}

bool ReloadMaps() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  const bool disks = LoadMaps(kDiskMap);
  const bool volumes = LoadMaps(kVolumeMap);
  return disks && volumes;
}

void PostProcessVolumes(const UnixVolIDMap& disks, UnixVolIDMap& volumes) {
  for (const auto& [index, disk] : disks) {
    if (disk.fs_type.empty() || disk.fs_dev_path != disk.dev_path) continue;
    volumes.emplace(device_maps_cpp::NextKey(volumes), disk);
  }
}

// --- the maps ----------------------------------------------------------------

UnixVolIDMap getDisks() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  return device_maps_cpp::State().disks;
}

UnixVolIDMap getVolumes() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  return device_maps_cpp::State().volumes;
}

unsigned int MaxMapIndex(mtypes t) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  const UnixVolIDMap& map = device_maps_cpp::MapOf(t);
  return map.empty() ? 0 : map.rbegin()->first;
}

bool VolIDbyIndex(unsigned int index, mtypes t, UnixVolID& out) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  const UnixVolIDMap& map = device_maps_cpp::MapOf(t);
  auto it = map.find(index);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

void AddToMap(const UnixVolID& vol, mtypes t, unsigned int& index) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  UnixVolIDMap& map = device_maps_cpp::MapOf(t);
  index = device_maps_cpp::NextKey(map);
  map.emplace(index, vol);
}

void RemoveFromMap(unsigned int index, mtypes t) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  device_maps_cpp::MapOf(t).erase(index);
}

bool UpdateMapItem(const UnixVolID& vol, mtypes t, unsigned int index) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  UnixVolIDMap& map = device_maps_cpp::MapOf(t);
  auto it = map.find(index);
  if (it == map.end()) return false;
  it->second = vol;
  return true;
}

void dump_map(mtypes) {
  if (!IsStarted()) std::printf("cannot dump volumes map\n");
}

void dump_vi(const UnixVolID&) {}

bool ModuleAnswers() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  return device_maps_cpp::State().module && device_maps_cpp::State().controlFd >= 0;
}

int GetGlobQltFD() { return device_maps_cpp::State().controlFd.load(); }

bool SendQuilletAPIMessage(unsigned int type, unsigned int major, unsigned int minor,
                           unsigned long long first, unsigned long long second) {
  unsigned char record[kSnapMessageLength] = {};
  std::memcpy(record, &type, 4);
  std::memcpy(record + 4, &major, 4);
  std::memcpy(record + 8, &minor, 4);
  std::memcpy(record + 12, &first, 8);
  std::memcpy(record + 20, &second, 8);
  const int fd = GetGlobQltFD();
  if (fd < 0) return false;
  ModuleChannel& channel = GetModuleChannel();
  const ssize_t written = channel.Write(fd, record, sizeof(record));
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned int pending = 0;
    unsigned int* counter = &pending;
    if (channel.Ioctl(fd, SnapRequest::kMsgPending, &counter) == -1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (pending == 0) break;
  }
  return written == static_cast<ssize_t>(sizeof(record));
}

bool send_SBE_AWAKE_ALL() { return SendQuilletAPIMessage(0x82, 0, 0, 0, 0); }

std::unique_ptr<unsigned short[]> ConvertToWideChar(const char* text, std::size_t length) {
  auto wide = std::make_unique<unsigned short[]>(length + 1);
  for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  wide[length] = 0;
  return wide;
}

// --- refresh -----------------------------------------------------------------

namespace device_maps_cpp { namespace {

// Step 3 of both merges: what is left of `fresh` goes above `largest`; when
// nothing is left the vanished devices let go of their descriptors.
void FinishMerge(UnixVolIDMap& current, UnixVolIDMap& fresh, UnixVolIDMap& result, unsigned int largest) {
  if (!fresh.empty()) {
    for (auto& [key, v] : fresh) result.emplace(++largest, v);
  } else {
    for (auto& [key, v] : current) {
      v.ReleaseResources();
      EraseUnixVolIDResources(v.major, v.minor);
    }
  }
  current = std::move(result);
}

} }  // namespace device_maps_cpp

bool RefreshDisksMap(UnixVolIDMap& current, UnixVolIDMap& fresh) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  const unsigned int largest = current.empty() ? 0 : current.rbegin()->first;
  UnixVolIDMap result;
  while (!current.empty() && !fresh.empty()) {
    bool matched = false;
    for (auto n = fresh.begin(); n != fresh.end() && !matched; ++n) {
      for (auto c = current.begin(); c != current.end(); ++c) {
        if (c->second.major == n->second.major && c->second.minor == n->second.minor &&
            c->second.size == n->second.size) {
          result.emplace(c->first, n->second);
          current.erase(c);
          fresh.erase(n);
          matched = true;
          break;
        }
      }
    }
    if (!matched) break;
  }
  device_maps_cpp::FinishMerge(current, fresh, result, largest);
  return true;
}

bool RefreshVolsMap(UnixVolIDMap& current, UnixVolIDMap& fresh) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  const unsigned int largest = current.empty() ? 0 : current.rbegin()->first;
  FixupCreated(current, fresh);
  UnixVolIDMap result;
  while (!current.empty() && !fresh.empty()) {
    bool matched = false;
    for (auto n = fresh.begin(); n != fresh.end() && !matched; ++n) {
      unsigned int freshDisk = 0;
      const bool freshHasDisk = DiskIndexbyPart(n->second, freshDisk);
      for (auto c = current.begin(); c != current.end(); ++c) {
        const UnixVolID& cv = c->second;
        if (cv.flags2 & (UnixVolID::kDeleted | UnixVolID::kPlaceholder)) continue;
        if (cv.start != n->second.start || cv.size != n->second.size) continue;
        bool same = cv.major == n->second.major && cv.minor == n->second.minor;
        if (!same && freshHasDisk) {
          unsigned int currentDisk = 0;
          same = DiskIndexbyPart(cv, currentDisk) && currentDisk == freshDisk;
        }
        if (!same) continue;
        result.emplace(c->first, n->second);
        current.erase(c);
        fresh.erase(n);
        matched = true;
        break;
      }
    }
    if (!matched) break;
  }
  device_maps_cpp::FinishMerge(current, fresh, result, largest);
  for (auto& [key, v] : current) {
    unsigned int disk = 0;
    if (!DiskIndexbyPart(v, disk)) continue;
    auto d = device_maps_cpp::State().disks.find(disk);
    if (d == device_maps_cpp::State().disks.end()) continue;
    const unsigned char both = UnixVolID::kRemovableCandidate | UnixVolID::kRemovable;
    if ((d->second.flags & both) == both) v.flags |= both;
  }
  return true;
}

void FixupCreated(UnixVolIDMap& current, const UnixVolIDMap& fresh) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  if (current.empty() || fresh.empty()) return;
  for (auto& [key, c] : current) {
    if (!(c.flags2 & UnixVolID::kPlaceholder)) continue;
    unsigned int diskIndex = 0;
    UnixVolID disk;
    if (!IndexbyDev(c, kDiskMap, diskIndex) || !VolIDbyIndex(diskIndex, kDiskMap, disk)) continue;
    const std::string prefix = StripDevFSTail(disk);
    if (prefix.empty()) continue;
    for (const auto& [freshKey, n] : fresh) {
      if (IsPartitionPath(prefix, n.dev_path) && n.start == c.start && n.size == c.size) {
        c = n;
        break;
      }
    }
  }
}

bool HandleVolCreateInt(unsigned int disk, unsigned long long start, unsigned long long count,
                        unsigned int& index) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  if (VolIndexbyDiskPlace(disk, start, count, index)) {
    UnixVolID vol;
    if (!VolIDbyIndex(index, kVolumeMap, vol)) return false;
    vol.flags2 &= static_cast<unsigned char>(~UnixVolID::kDeleted);
    return UpdateMapItem(vol, kVolumeMap, index);
  }
  UnixVolID placeholder;
  if (!VolIDbyIndex(disk, kDiskMap, placeholder)) return false;
  placeholder.ReleaseResources();
  placeholder.flags2 |= UnixVolID::kPlaceholder;
  placeholder.start = start;
  placeholder.size = count;
  AddToMap(placeholder, kVolumeMap, index);
  return true;
}

bool VolIndexbyDiskPlace(unsigned int disk, unsigned long long start, unsigned long long count,
                         unsigned int& index) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  index = 0;
  UnixVolID d;
  if (!VolIDbyIndex(disk, kDiskMap, d) || device_maps_cpp::State().volumes.empty()) return false;
  const std::string prefix = StripDevFSTail(d);
  if (prefix.empty()) return false;
  for (const auto& [key, v] : device_maps_cpp::State().volumes) {
    if (IsPartitionPath(prefix, v.dev_path) && v.start == start && v.size == count) {
      index = key;
      return true;
    }
  }
  return false;
}

namespace device_maps_cpp { namespace {
template <typename Match>
bool FirstIndex(mtypes t, unsigned int& index, Match match) {
  std::lock_guard<std::recursive_mutex> lock(State().mutex);
  index = 0;
  for (const auto& [key, v] : MapOf(t)) {
    if (match(v)) {
      index = key;
      return true;
    }
  }
  return false;
}
} }  // namespace device_maps_cpp

bool IndexbyDev(const UnixVolID& vol, mtypes t, unsigned int& index) {
  return device_maps_cpp::FirstIndex(t, index, [&](const UnixVolID& v) { return v.major == vol.major && v.minor == vol.minor; });
}

bool IndexbyDevName(const UnixVolID& vol, mtypes t, unsigned int& index) {
  return device_maps_cpp::FirstIndex(t, index, [&](const UnixVolID& v) { return v.dev_path == vol.dev_path; });
}

bool IndexbyHuman(const UnixVolID& vol, mtypes t, unsigned int& index) {
  return device_maps_cpp::FirstIndex(t, index, [&](const UnixVolID& v) { return v.hname == vol.hname; });
}

bool FindDiskByPartitionDev(const UnixVolID& vol, unsigned int& index) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  index = 0;
  // The kernel's own word first: partitions on the extended major 259
  // (NVMe, loop partitions past the disk's own minors) are numbered in the
  // order they appeared, not next to their disk.
  unsigned int diskMajor = 0, diskMinor = 0;
  if (SysfsParentDisk(vol.major, vol.minor, diskMajor, diskMinor)) {
    for (const auto& [key, d] : device_maps_cpp::State().disks) {
      if (d.major == diskMajor && d.minor == diskMinor) {
        index = key;
        return true;
      }
    }
    return false;
  }
  const unsigned long long own = device_maps_cpp::DevNumber(vol.major, vol.minor);
  unsigned long long best = ~0ull;
  for (const auto& [key, d] : device_maps_cpp::State().disks) {
    const unsigned long long number = device_maps_cpp::DevNumber(d.major, d.minor);
    if (number > own || own - number >= best) continue;
    best = own - number;
    index = key;
  }
  return index != 0;
}

bool PartIndexesbyDisk(const UnixVolID& disk, std::vector<unsigned int>& indexes) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  indexes.clear();
  if (device_maps_cpp::State().volumes.empty() || disk.dev_path.empty()) return false;
  const std::string prefix = PartDiskNameTurnOver(disk);
  if (prefix.empty()) return false;
  for (const auto& [key, v] : device_maps_cpp::State().volumes) {
    if (!(v.flags2 & UnixVolID::kPlaceholder) && IsPartitionPath(prefix, v.dev_path)) indexes.push_back(key);
  }
  return !indexes.empty();
}

bool DiskIndexbyPart(const UnixVolID& vol, unsigned int& index) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  index = 0;
  if ((vol.flags & UnixVolID::kLvmVolume) || device_maps_cpp::State().disks.empty() || vol.dev_path.empty()) return false;
  const std::string path = PartDiskNameTurnOver(vol);
  if (path.empty()) return false;
  for (const auto& [key, d] : device_maps_cpp::State().disks) {
    if (d.dev_path == path) {
      index = key;
      return true;
    }
  }
  if (IsDevFSPresents()) return false;
  std::size_t longest = 0;
  for (const auto& [key, d] : device_maps_cpp::State().disks) {
    if (d.dev_path.size() > longest && IsPartitionPath(d.dev_path, path)) {
      longest = d.dev_path.size();
      index = key;
    }
  }
  return index != 0;
}

void ReleaseAllResources() {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  for (auto& [key, v] : device_maps_cpp::State().volumes) v.ReleaseResources();
  for (auto& [key, v] : device_maps_cpp::State().disks) v.ReleaseResources();
}

void AddMPointsCallBack(void (*callback)(unsigned int)) {
  std::lock_guard<std::mutex> lock(device_maps_cpp::CallbacksMutex());
  device_maps_cpp::Callbacks().insert(callback);
}

void RemoveMPointsCallBack(void (*callback)(unsigned int)) {
  std::lock_guard<std::mutex> lock(device_maps_cpp::CallbacksMutex());
  device_maps_cpp::Callbacks().erase(callback);
}

void CallMPointsCallBack(unsigned int index) {
  std::lock_guard<std::mutex> lock(device_maps_cpp::CallbacksMutex());
  for (auto callback : device_maps_cpp::Callbacks()) callback(index);
}

bool LookForDevice(unsigned int major, unsigned int minor) {
  bool found = false;
  // A list that cannot be opened holds no device.
  (void)ForEachPartitionListDevice(PartitionListPath(), [&](const PartitionListEntry& device) {
    found = device.major == major && device.minor == minor;
    return !found;
  });
  return found;
}

bool WaitForNoDevice(unsigned int major, unsigned int minor, unsigned int tries) {
  for (unsigned int slept = 0; LookForDevice(major, minor); ++slept) {
    if (slept == tries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool WaitForDevice(unsigned int major, unsigned int minor, unsigned int tries) {
  if (major == 0 && minor == 0) return true;
  for (unsigned int slept = 0; !LookForDevice(major, minor); ++slept) {
    if (slept == tries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// --- what the device code asks of the maps ------------------------------------

bool IndexbyDev(unsigned int major, unsigned int minor, unsigned int& index) {
  return IndexbyDev(UnixVolID(major, minor), kDiskMap, index);
}

bool DiskIndexbyPart(unsigned int major, unsigned int minor, unsigned int& index) {
  index = 0;
  UnixVolID vol;
  unsigned int own = 0;
  if (IndexbyDev(UnixVolID(major, minor), kVolumeMap, own) && VolIDbyIndex(own, kVolumeMap, vol))
    return DiskIndexbyPart(vol, index);
  return IndexbyDev(UnixVolID(major, minor), kDiskMap, index);
}

std::vector<unsigned int> PartIndexesbyDisk(unsigned int major, unsigned int minor) {
  std::vector<unsigned int> indexes;
  unsigned int index = 0;
  UnixVolID disk;
  if (IndexbyDev(UnixVolID(major, minor), kDiskMap, index) && VolIDbyIndex(index, kDiskMap, disk))
    PartIndexesbyDisk(disk, indexes);
  return indexes;
}

bool VolIDbyIndex(unsigned int index, UnixVolID& vol) { return VolIDbyIndex(index, kVolumeMap, vol); }

bool HandleDiskVolumesResources(unsigned int index, unsigned int owner, int op) {
  std::lock_guard<std::recursive_mutex> lock(device_maps_cpp::State().mutex);
  if (!device_maps_cpp::State().started || owner == static_cast<unsigned int>(getpid())) return false;
  auto d = device_maps_cpp::State().disks.find(index);
  if (d == device_maps_cpp::State().disks.end()) return false;
  if (op == kReleaseResources) d->second.ReleaseResources();
  const std::string prefix = PartDiskNameTurnOver(d->second);
  if (prefix.empty()) return true;
  for (auto& [key, v] : device_maps_cpp::State().volumes) {
    if (IsPartitionPath(prefix, v.dev_path) && op == kReleaseResources) v.ReleaseResources();
  }
  return true;
}

int GetControlDescriptor() { return GetGlobQltFD(); }

}  // namespace dsk_supp

namespace device_maps_cpp { namespace {
UnixErrorCallBack& ErrorCallback() {
  static UnixErrorCallBack callback = nullptr;
  return callback;
}
} }  // namespace device_maps_cpp

void SetUnixErrorCallBack(UnixErrorCallBack callback) { device_maps_cpp::ErrorCallback() = callback; }
UnixErrorCallBack GetUnixErrorCallBack() { return device_maps_cpp::ErrorCallback(); }
unix_error_callback_reply CallUnixErrorCallBack(unsigned int index, Fdisk::DiskOp op, unsigned long long sector,
                                                unsigned long long count) {
  UnixErrorCallBack callback = device_maps_cpp::ErrorCallback();
  return callback ? callback(index, op, sector, count) : 1;
}
