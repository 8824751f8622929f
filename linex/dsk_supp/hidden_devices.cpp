#include "linex/dsk_supp/hidden_devices.h"

#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/fs_probe.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/fd_io.h"
#include "linex/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace dsk_supp {

struct HiddenState {
  std::vector<std::string> esxDisks;
  bool esxLooked = false;
  std::string esxTool;
  std::vector<std::string> nativeNames;
  int scsiIdForm = 2;  // 2 not known yet, 0 sysfs block path, 1 device path
};

static HiddenState& H() {
  static HiddenState state;
  return state;
}

void ResetHiddenDevicesForTests() { H() = HiddenState(); }

// Host adapters whose SCSI ids are of no use, ended by 0.
static const unsigned int controllers_to_skip[] = {0x1103, 0x13C1, 0};

static std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void GetESXDisks(std::vector<std::string>& out) {
  out.clear();
  HiddenState& h = H();
  if (!h.esxLooked) {
    h.esxTool = LinuxEx::FindUtil("esxcfg-vmhbadevs");
    h.esxLooked = true;
  }
  if (h.esxTool.empty()) return;
  FILE* f = LinuxEx::POpen(std::vector<std::string>{h.esxTool});
  if (!f) return;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    unsigned int a = 0, b = 0, c = 0;
    char path[1024];
    if (std::sscanf(line, "vmhba%u:%u:%u %1023s", &a, &b, &c, path) == 4) out.push_back(path);
    while (!whole && std::fgets(line, sizeof(line), f) && !std::strchr(line, '\n')) {
    }
  }
  LinuxEx::PClose(f);
}

bool IsESXVolume(const UnixVolID& vol) {
  HiddenState& h = H();
  if (h.esxDisks.empty()) GetESXDisks(h.esxDisks);
  for (const std::string& disk : h.esxDisks) {
    if (!disk.empty() && vol.dev_path.compare(0, disk.size(), disk) == 0) return true;
  }
  return false;
}

void excludeEMCMultiPath(mtypes t, UnixVolIDMap& map, unsigned int major) {
  HiddenState& h = H();
  if (t == kDiskMap) {
    h.nativeNames.clear();
    const std::string tool = LinuxEx::FindUtil("powermt");
    for (const auto& [index, vol] : map) {
      if (vol.major != major) continue;
      FILE* f = tool.empty() ? nullptr
                             : LinuxEx::POpen(std::vector<std::string>{tool, "display", "dev=" + BaseName(vol.dev_path)});
      if (!f) return;
      char line[512];
      while (std::fgets(line, sizeof(line), f)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
        const char* sd = std::strstr(p, "sd");
        if (!sd) continue;
        const std::size_t length = std::strcspn(sd, " \t\r\n");
        h.nativeNames.emplace_back(sd, length);
      }
      LinuxEx::PClose(f);
    }
  }
  if (t != kDiskMap && t != kVolumeMap) return;
  for (auto it = map.begin(); it != map.end();) {
    std::string name = BaseName(it->second.dev_path);
    if (t == kVolumeMap) {
      const std::size_t digit = name.find_first_of("0123456789");
      if (digit != std::string::npos) name.resize(digit);
    }
    if (std::find(h.nativeNames.begin(), h.nativeNames.end(), name) != h.nativeNames.end())
      it = map.erase(it);
    else
      ++it;
  }
}

static bool CarriesFileSystem(const std::string& path) {
  const char* name = guess_fstype_from_superblock(path.c_str());
  return name && *name;
}

void removeRawEMCPowers(mtypes t, UnixVolIDMap& map, unsigned int major) {
  for (auto it = map.begin(); it != map.end();) {
    bool remove = false;
    if (it->second.major == major) {
      if (t == kVolumeMap) {
        remove = !CarriesFileSystem(it->second.dev_path);
      } else if (t == kDiskMap) {
        // A file system over the whole pseudo-device counts too: without its
        // disk entry it would reach neither map.
        remove = !CarriesFileSystem(it->second.dev_path);
        for (int i = 1; i <= 16 && remove; ++i) remove = !CarriesFileSystem(it->second.dev_path + std::to_string(i));
      }
    }
    if (remove)
      it = map.erase(it);
    else
      ++it;
  }
}

std::string callSCSI_ID(const std::vector<std::string>& args) {
  FILE* f = LinuxEx::POpen(args);
  if (!f) return {};
  char line[256];
  std::string answer;
  if (std::fgets(line, sizeof(line), f)) answer = line;
  LinuxEx::PClose(f);
  return answer;
}

std::string getSCSI_ID(const std::string& path) {
  const std::string dev = GetDevDirName();
  if (path.size() <= dev.size() || path.compare(0, dev.size(), dev) != 0) return {};
  const std::string tool = LinuxEx::FindUtil("scsi_id");
  if (tool.empty()) return {};
  HiddenState& h = H();
  std::string answer;
  if (h.scsiIdForm == 2 || h.scsiIdForm == 0) {
    answer = callSCSI_ID({tool, "-gus", "/block/" + path.substr(dev.size())});
    if (!answer.empty()) h.scsiIdForm = 0;
  }
  if (h.scsiIdForm == 2 || h.scsiIdForm == 1) {
    answer = callSCSI_ID({tool, "-gu", path});
    if (!answer.empty()) h.scsiIdForm = 1;
  }
  if (answer.find(' ') != std::string::npos) return {};
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

std::string GetSysfsPath(const std::string& name) {
  const std::string base = SystemPath("/sys/block/") + name;
  char link[4097];
  const ssize_t n = readlink((base + "/device").c_str(), link, sizeof(link) - 1);
  if (n <= 0) return {};
  link[n] = '\0';
  char resolved[PATH_MAX];
  if (!realpath((base + "/" + link).c_str(), resolved)) return {};
  return resolved;
}

unsigned int GetDeviceVendor(const std::string& sysfsPath) {
  std::string path = sysfsPath;
  for (;;) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;
    path.resize(slash);
    const std::string dir = path + "/";
    if (access((dir + "vendor").c_str(), R_OK) == 0 && access((dir + "device").c_str(), R_OK) == 0 &&
        access((dir + "class").c_str(), R_OK) == 0) {
      FILE* f = std::fopen((dir + "vendor").c_str(), "re");
      if (!f) return 0;
      unsigned int vendor = 0;
      if (std::fscanf(f, "%x", &vendor) != 1) vendor = 0;
      std::fclose(f);
      return vendor;
    }
  }
}

bool SkipScsiId(const std::string& path) {
  const std::string sysfs = GetSysfsPath(BaseName(path));
  if (sysfs.empty()) return false;
  const unsigned int vendor = GetDeviceVendor(sysfs);
  if (vendor == 0) return false;
  for (const unsigned int* v = controllers_to_skip; *v; ++v) {
    if (*v == vendor) return true;
  }
  return false;
}

void SetInRAID(UnixVolIDMap& map, unsigned int major, unsigned int minor) {
  for (auto& [index, vol] : map) {
    if (vol.major == major && vol.minor == minor) vol.flags |= UnixVolID::kHiddenMember;
  }
}

// Kernel records of the device-mapper and md requests.
constexpr unsigned long kAtaRaidDevices = 0x80108800;
constexpr unsigned long kMdGetArrayInfo = 0x80480911;
constexpr unsigned long kMdGetDiskInfo = 0x80140912;
constexpr unsigned long kDmTableDeps = 0xC138FD0B;
constexpr std::size_t kMdArrayInfoSize = 72;
constexpr std::size_t kMdArrayDisksAt = 24;
constexpr std::size_t kMdDiskInfoSize = 20;
constexpr unsigned int kMdDiskInSync = 4;
constexpr int kMaxMdMembers = 4096;
constexpr std::size_t kDmBufferSize = 16384;
constexpr std::size_t kDmHeaderSize = 312;
constexpr std::size_t kDmDataSizeAt = 12;
constexpr std::size_t kDmDataStartAt = 16;
constexpr std::size_t kDmFlagsAt = 28;
constexpr std::size_t kDmDevAt = 40;
constexpr std::uint32_t kDmPersistentDevice = 8;
constexpr int kMaxDmDepth = 16;

static std::uint32_t Get32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

static void Put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

void MarkLinuxRaidDevices(unsigned int major, unsigned int minor, UnixVolIDMap& map, int fd, int depth) {
  if (depth >= kMaxDmDepth) return;
  std::vector<unsigned char> buffer(kDmBufferSize, 0);
  Put32(&buffer[0], 4);
  Put32(&buffer[4], 5);
  Put32(&buffer[8], 0);
  Put32(&buffer[kDmDataSizeAt], static_cast<std::uint32_t>(kDmBufferSize - kDmHeaderSize));
  Put32(&buffer[kDmDataStartAt], static_cast<std::uint32_t>(kDmHeaderSize));
  Put32(&buffer[kDmFlagsAt], kDmPersistentDevice);
  const std::uint64_t dev = makedev(major, minor);
  std::memcpy(&buffer[kDmDevAt], &dev, 8);
  if (GetDeviceRequests().Ioctl(fd, kDmTableDeps, buffer.data()) < 0) return;
  const std::size_t start = Get32(&buffer[kDmDataStartAt]);
  if (start < kDmHeaderSize || start > kDmBufferSize - 8) return;
  const std::size_t room = (kDmBufferSize - start - 8) / 8;
  const std::size_t count = std::min<std::size_t>(Get32(&buffer[start]), room);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t d = 0;
    std::memcpy(&d, &buffer[start + 8 + i * 8], 8);
    const unsigned int ma = ::major(d), mi = ::minor(d);
    if (ma == 0) continue;
    if (is_LinuxVolume(ma))
      MarkLinuxRaidDevices(ma, mi, map, fd, depth + 1);
    else
      SetInRAID(map, ma, mi);
  }
}

// The device mapper's control node: its number comes from sysfs, since
// current kernels give it a dynamic minor; a node of another number at the
// control path is not ours to replace.
static int OpenDmControl() {
  unsigned int ma = 0, mi = 0;
  if (!ReadSysfsDeviceNumber(SystemPath("/sys/class/misc/device-mapper/dev"), ma, mi)) return -1;
  const std::string node = SystemPath("/dev/mapper/control");
  struct stat st;
  if (lstat(node.c_str(), &st) != 0) {
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(ma, mi)) != 0) return -1;
  } else if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(ma, mi)) {
    return -1;
  }
  return open(node.c_str(), O_RDWR | O_CLOEXEC);
}

void MarkRAIDDrives(UnixVolIDMap& disks, UnixVolIDMap& volumes) {
  std::vector<UnixVolID> copies;
  for (const auto& [index, r] : disks) copies.push_back(r);
  for (const UnixVolID& r : copies) {
    const int fd = open(r.dev_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    DeviceRequests& requests = GetDeviceRequests();
    if (r.major == 114) {
      unsigned char buffer[16] = {};
      const int n = requests.Ioctl(fd, kAtaRaidDevices, buffer);
      for (int i = 0; i < n && i < 8; ++i) {
        std::uint16_t d;
        std::memcpy(&d, buffer + 2 * i, 2);
        SetInRAID(disks, d >> 8, d & 0xFF);
      }
    }
    if (is_MDP(r.major) || is_MD(r.major)) {
      unsigned char array[kMdArrayInfoSize] = {};
      if (requests.Ioctl(fd, kMdGetArrayInfo, array) == 0) {
        const int count = std::min(static_cast<int>(Get32(array + kMdArrayDisksAt)), kMaxMdMembers);
        for (int i = 0; i < count; ++i) {
          unsigned char disk[kMdDiskInfoSize] = {};
          Put32(disk, static_cast<std::uint32_t>(i));
          if (requests.Ioctl(fd, kMdGetDiskInfo, disk) != 0) continue;
          if (!(Get32(disk + 16) & kMdDiskInSync)) continue;
          SetInRAID(disks, Get32(disk + 4), Get32(disk + 8));
          SetInRAID(volumes, Get32(disk + 4), Get32(disk + 8));
        }
      }
    }
    if (is_LinuxVolume(r.major)) {
      const int control = OpenDmControl();
      if (control >= 0) {
        MarkLinuxRaidDevices(r.major, r.minor, disks, control);
        close(control);
      }
    }
    close(fd);
  }
}

static bool IsScsiDiskMajor(unsigned int major) {
  return major == 8 || (major >= 65 && major <= 71) || (major >= 128 && major <= 135);
}

static bool FirstSector(const std::string& path, std::array<unsigned char, 512>& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = LinuxEx::ReadAll(fd, out.data(), out.size()) == out.size();
  close(fd);
  return whole;
}

void MarkSAN(UnixVolIDMap& disks) {
  std::multimap<std::string, unsigned int> byId;
  std::multimap<unsigned long long, unsigned int> bySize;
  for (const auto& [index, vol] : disks) {
    std::string id;
    if (IsScsiDiskMajor(vol.major) && !SkipScsiId(vol.dev_path)) id = getSCSI_ID(vol.dev_path);
    if (!id.empty())
      byId.emplace(id, index);
    else
      bySize.emplace(vol.size, index);
  }
  for (auto group = byId.begin(); group != byId.end();) {
    const auto end = byId.upper_bound(group->first);
    if (std::next(group) == end) {
      group = end;
      continue;
    }
    for (auto it = std::next(group); it != end; ++it) disks.at(it->second).flags |= UnixVolID::kHiddenMember;
    UnixVolID& first = disks.at(group->second);
    std::array<unsigned char, 512> mine{};
    const auto [from, to] = bySize.equal_range(first.size);
    // Only a multipath device stands for the LUN: a blank disk or a clone
    // of the same size is a disk of its own and must stay in the backups.
    if (from != to && FirstSector(first.dev_path, mine) &&
        std::any_of(mine.begin(), mine.end(), [](unsigned char b) { return b != 0; })) {
      for (auto it = from; it != to; ++it) {
        const UnixVolID& other = disks.at(it->second);
        if (!LinuxSoftwareDevices::IsMPathDisk(other)) continue;
        std::array<unsigned char, 512> theirs{};
        if (FirstSector(other.dev_path, theirs) && theirs == mine) {
          first.flags |= UnixVolID::kHiddenMember;
          break;
        }
      }
    }
    group = end;
  }
}

}  // namespace dsk_supp
