#include "linex/dsk_supp/device_names.h"

#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/system.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>

namespace dsk_supp {

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

FilePtr OpenRead(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "re"), &std::fclose); }

using Address = std::tuple<unsigned int, unsigned int, unsigned int, unsigned int>;

struct NameCounter {
  std::map<Address, unsigned int> numbers;
  unsigned int last = 0;

  unsigned int NumberOf(const Address& address) {
    auto it = numbers.find(address);
    if (it != numbers.end()) return it->second;
    numbers[address] = ++last;
    return last;
  }
};

struct DeviceNamesState {
  unsigned int mdpMajor = 0;
  int dmMajor = 0;
  unsigned int powerMajor = 0;
  unsigned int virtblkMajor = 0;
  bool virtblkPresent = false;
  bool devfs = true;
  std::string devDir;  // empty: "/dev/" under the system root
  bool rootKnown = false;
  unsigned int rootMajor = 0;
  unsigned int rootMinor = 0;
  std::map<std::string, NameCounter> counters;
};

DeviceNamesState& Names() {
  static DeviceNamesState state;
  return state;
}

std::mutex& ImgbdMutex() {
  static std::mutex mutex;
  return mutex;
}
unsigned int& ImgbdMajor() {
  static unsigned int major = 0;
  return major;
}

bool IsCdromMajor(unsigned int major) {
  return major == 11 || major == 15 || major == 16 || major == 17 || major == 18 || major == 20 ||
         (major >= 23 && major <= 29) || major == 32;
}

bool IsIdeMajor(unsigned int major) {
  return major == 3 || major == 22 || major == 33 || major == 34 || major == 56 || major == 57 ||
         (major >= 88 && major <= 91);
}

bool IsScsiDiskMajor(unsigned int major) {
  return major == 8 || (major >= 65 && major <= 71) || (major >= 128 && major <= 135);
}

bool IsArrayMajor(unsigned int major) {
  return (major >= 48 && major <= 55) || (major >= 72 && major <= 79) || (major >= 104 && major <= 111);
}

bool EndsInDigit(const std::string& name) {
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name.back()));
}

// The text after the first '/', or the whole name.
std::string AfterFirstSlash(const std::string& name) {
  std::size_t slash = name.find('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A name that, put after a directory, stays one entry of it.
bool IsPlainEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void Detect_MDP_LVM_Majors() {
  DeviceNamesState& s = Names();
  FilePtr file = OpenRead(SystemPath("/proc/devices"));
  if (!file) return;
  char line[256];
  // The character devices come first, up to the first empty line.
  while (std::fgets(line, sizeof(line), file.get())) {
    if (line[0] == '\n') break;
  }
  while (std::fgets(line, sizeof(line), file.get())) {
    if (std::strlen(line) < 5) continue;
    const char* driver = line + 4;
    int number = 0;
    if (std::sscanf(line, "%i", &number) != 1 || number < 0) continue;
    if (std::strcmp(driver, "mdp\n") == 0) {
      s.mdpMajor = static_cast<unsigned int>(number);
    } else if (std::strcmp(driver, "device-mapper\n") == 0) {
      s.dmMajor = number;
    } else if (std::strncmp(driver, "power", 5) == 0) {
      s.powerMajor = static_cast<unsigned int>(number);
    } else if (std::strcmp(driver, "virtblk\n") == 0) {
      s.virtblkMajor = static_cast<unsigned int>(number);
      s.virtblkPresent = true;
    }
  }
  if (s.mdpMajor == 0) s.mdpMajor = 60;
  if (s.dmMajor == 0) s.dmMajor = -1;
}

bool is_MDP(unsigned int major) {
  if (major == 60) return true;
  if (Names().mdpMajor == 0) Detect_MDP_LVM_Majors();
  return major == Names().mdpMajor;
}

unsigned int GetMDPMajor() {
  Detect_MDP_LVM_Majors();
  return Names().mdpMajor;
}

bool is_LVM(unsigned int major) {
  if (Names().dmMajor == 0) Detect_MDP_LVM_Majors();
  return Names().dmMajor > 0 && major == static_cast<unsigned int>(Names().dmMajor);
}

bool is_LinuxVolume(unsigned int major) { return major == 9 || is_LVM(major); }

bool is_MD(unsigned int major) { return major == 9; }

bool is_VirtBlk(unsigned int major) {
  if (Names().virtblkMajor == 0) Detect_MDP_LVM_Majors();
  return Names().virtblkPresent && major == Names().virtblkMajor;
}

bool IsVirtBlkPresent() { return Names().virtblkPresent; }

unsigned int GetPowerPathMajor() { return Names().powerMajor; }

int GetDeviceMapperMajor() { return Names().dmMajor; }

unsigned int GetImgbdBlkDevMajor(bool force) {
  std::lock_guard<std::mutex> lock(ImgbdMutex());
  if (!force && ImgbdMajor() != 0) return ImgbdMajor();
  FilePtr file = OpenRead(SystemPath("/proc/devices"));
  if (!file) return 0;
  char line[1024];
  while (std::fgets(line, sizeof(line), file.get())) {
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
    const char* space = std::strrchr(line, ' ');
    if (!space || std::strcmp(space + 1, "imgbd") != 0) continue;
    const char* p = line;
    while (*p == ' ') ++p;
    unsigned int major = 0;
    if (std::sscanf(p, "%u", &major) != 1) continue;
    ImgbdMajor() = major;
    return major;
  }
  return 0;
}

bool is_disk(unsigned int major, const std::string& name) {
  if (IsCdromMajor(major)) return true;
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    std::string last = name.substr(slash + 1);
    if (last == "disc") return true;
    if (StartsWith(last, "part")) return false;
  }
  if (name.size() < 3) return false;
  if (IsIdeMajor(major)) return !EndsInDigit(name);
  if (is_LinuxVolume(major)) return false;
  if (IsScsiDiskMajor(major)) return !EndsInDigit(name);
  if (IsArrayMajor(major)) {
    int c = 0, d = 0, p = 0;
    return std::sscanf(AfterFirstSlash(name).c_str(), "c%dd%dp%d", &c, &d, &p) != 3;
  }
  if (major == 114) {
    int d = 0, p = 0;
    return std::sscanf(AfterFirstSlash(name).c_str(), "d%dp%d", &d, &p) != 2;
  }
  if (name.find("ndas") != std::string::npos) {
    std::size_t dash = name.rfind('-');
    if (dash != std::string::npos && name.find('p', dash) == std::string::npos) return true;
  }
  return !EndsInDigit(name);
}

bool is_swap(unsigned int major, unsigned int minor) {
  FilePtr file = OpenRead(SystemPath("/proc/swaps"));
  if (!file) return false;
  char line[1024];
  while (std::fgets(line, sizeof(line), file.get())) {
    std::string path(line, std::strcspn(line, " \t\n"));
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (::major(st.st_rdev) == major && ::minor(st.st_rdev) == minor) return true;
  }
  return false;
}

bool IsRoot(unsigned int major, unsigned int minor) {
  DeviceNamesState& s = Names();
  if (!s.rootKnown) {
    struct stat st;
    if (stat(GetSystemRoot().c_str(), &st) != 0) return false;
    s.rootKnown = true;
    s.rootMajor = ::major(st.st_dev);
    s.rootMinor = ::minor(st.st_dev);
  }
  return s.rootMajor == major && s.rootMinor == minor;
}

void DetectDevFS() {
  DeviceNamesState& s = Names();
  if (access(SystemPath("/devfs/.devfsd").c_str(), F_OK) == 0) {
    s.devfs = true;
    s.devDir = SystemPath("/devfs/");
    return;
  }
  if (access(SystemPath("/dev/.devfsd").c_str(), F_OK) != 0) {
    s.devfs = false;
    return;
  }
  s.devDir = SystemPath("/dev/");
  s.devfs = !(access(SystemPath("/etc/mandrake-release").c_str(), F_OK) == 0 && LinuxEx::GetKernelVer());
}

bool IsDevFSPresents() { return Names().devfs; }

const char* GetDevDirName() {
  DeviceNamesState& s = Names();
  if (s.devDir.empty()) s.devDir = SystemPath("/dev/");
  return s.devDir.c_str();
}

bool is_CDrom(unsigned int major, std::string& name) {
  const std::string a = std::string(GetDevDirName()) + name;
  const std::string b = std::string(GetDevDirName()) + "cdroms/" + name;
  if (IsCdromMajor(major)) {
    if (access(a.c_str(), R_OK) == 0) {
      name = a;
      return true;
    }
    if (access(b.c_str(), R_OK) == 0) {
      name = b;
      return true;
    }
    return false;
  }
  if (IsIdeMajor(major) && access(b.c_str(), R_OK) == 0) {
    name = b;
    return true;
  }
  return false;
}

std::string find_device(const std::string& directory, unsigned long long device) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
  if (!dir) return {};
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
    if (S_ISBLK(st.st_mode) && st.st_rdev == device) return entry->d_name;
  }
  return {};
}

bool set_dev_name(UnixVolID& vol, const std::string& name) {
  vol.dev_path = std::string(GetDevDirName()) + name;
  std::string cd = name;
  if (is_CDrom(vol.major, cd)) vol.dev_path = cd;
  if (!is_LVM(vol.major)) return true;

  const std::string mapper = std::string(GetDevDirName()) + "mapper";
  const dev_t device = makedev(vol.major, vol.minor);
  std::string node = find_device(mapper, device);
  if (node.empty()) {
    // The name comes from the partition list; it must stay one entry of
    // the mapper directory, and whatever else stands there is not ours.
    if (!IsPlainEntryName(name)) return false;
    const std::string path = mapper + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISBLK(st.st_mode) || st.st_rdev != device) return false;
    } else if (mknod(path.c_str(), S_IFBLK | 0660, device) == 0) {
      // mknod honours the umask; the node is meant for the disk group.
      chmod(path.c_str(), 0660);
    }
    node = name;
  }
  vol.dev_path = mapper + "/" + node;
  vol.hname = node;
  return true;
}

void AssignHNames(std::map<unsigned int, UnixVolID>& map) {
  DeviceNamesState& s = Names();
  const std::size_t dirLength = std::strlen(GetDevDirName());
  for (auto& entry : map) {
    UnixVolID& v = entry.second;
    if (!s.devfs) {
      if (is_LVM(v.major)) continue;
      v.hname = v.dev_path.size() >= dirLength ? v.dev_path.substr(dirLength) : std::string();
      continue;
    }
    std::string suffix;
    std::size_t part = v.dev_path.rfind("/part");
    if (part != std::string::npos) suffix = v.dev_path.substr(part + 5);
    const char* word = nullptr;
    switch (v.iface) {
      case 3: {
        char letter = static_cast<char>('a' + get_ide_no(v.major, v.minor));
        v.hname = std::string("hd") + letter + suffix;
        continue;
      }
      case 1: word = "scsi"; break;
      case 4: word = "firewire"; break;
      case 7: word = "usb"; break;
      case 8: word = "raid"; break;
      case 11: word = "sata"; break;
      default:
        if (is_LVM(v.major)) continue;
        if (v.major == 9) {
          v.hname = "md" + std::to_string(v.minor);
          continue;
        }
        word = "unknown";
        break;
    }
    unsigned int number = s.counters[word].NumberOf(Address(v.host, v.bus, v.target, v.lun));
    v.hname = word + std::to_string(number) + (suffix.empty() ? std::string() : "p" + suffix);
  }
}

std::string StripDevFSTail(const UnixVolID& vol) {
  if (!Names().devfs || (vol.flags & UnixVolID::kComposite)) return vol.dev_path;
  std::size_t tail = vol.dev_path.rfind(vol.IsDisk() ? "/disc" : "/part");
  return tail == std::string::npos ? std::string() : vol.dev_path.substr(0, tail);
}

std::string PartDiskNameTurnOver(const UnixVolID& vol) {
  if (!Names().devfs) return vol.dev_path;
  std::string base = StripDevFSTail(vol);
  if (base == vol.dev_path || vol.dev_path.empty()) return base;
  return base + (vol.IsDisk() ? "/part" : "/disc");
}

bool IsDeviceVolume(unsigned int major, unsigned int minor) {
  const std::string name = LinuxSoftwareDevices::ProcDevName(major, minor);
  UnixVolID vol(major, minor);
  if (LinuxSoftwareDevices::IsDMRaidDisk(vol) || LinuxSoftwareDevices::IsMPathDisk(vol) ||
      LinuxSoftwareDevices::IsMDPDisk(vol))
    return false;
  if (LinuxSoftwareDevices::IsDMVolume(vol) || LinuxSoftwareDevices::IsMDPVolume(vol) ||
      LinuxSoftwareDevices::IsEVMSVolume(vol))
    return true;
  return !is_disk(major, name);
}

void ResetDeviceNamesForTesting() {
  Names() = DeviceNamesState();
  std::lock_guard<std::mutex> lock(ImgbdMutex());
  ImgbdMajor() = 0;
}

}  // namespace dsk_supp
