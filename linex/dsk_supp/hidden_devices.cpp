#include "linex/dsk_supp/hidden_devices.h"

#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/fs_probe.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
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
        remove = true;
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

static bool IsScsiDiskMajor(unsigned int major) {
  return major == 8 || (major >= 65 && major <= 71) || (major >= 128 && major <= 135);
}

static bool FirstSector(const std::string& path, std::array<unsigned char, 512>& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, out.data(), out.size());
  close(fd);
  return n == static_cast<ssize_t>(out.size());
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
