#include "linex/dsk_supp/bios_data.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "linex/system.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace dsk_supp {

namespace removable_drives_cpp { namespace {

unsigned int NextKey(const UnixVolIDMap& map) { return map.empty() ? 1 : map.rbegin()->first + 1; }

bool Resolve(const std::string& path, std::string& resolved) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return false;
  resolved = buffer;
  return true;
}

} }  // namespace removable_drives_cpp

bool ScanCD(UnixVolID& vol, unsigned int number) {
  vol.flags |= UnixVolID::kCdrom | UnixVolID::kRemovable;
  vol.flags &= static_cast<unsigned char>(~UnixVolID::kWritableDrive);
  vol.detect_parameters();
  {
    auto device = vol.GetResources()->GetDevice();
    if (!device) {
      EraseUnixVolIDResources(vol.major, vol.minor);
      return false;
    }
    const int capability = device->IOCtl(kCdromGetCapability);
    constexpr int kWriters = 0x2000 | 0x4000 | 0x10000 | 0x20000;
    if (capability != -1 && (capability & kWriters)) {
      vol.flags |= UnixVolID::kWritableDrive;
      vol.hname = "CDRW" + std::to_string(number);
    } else {
      vol.hname = "CD" + std::to_string(number);
    }
  }
  EraseUnixVolIDResources(vol.major, vol.minor);
  return true;
}

void AppendCDs(UnixVolIDMap& map) {
  std::vector<std::string> candidates;
  char name[32];
  for (int i = 0; i < 32; ++i) {
    if (i <= 7) {
      std::snprintf(name, sizeof(name), "/dev/hd%c", 'a' + i);
      candidates.push_back(SystemPath(name));
    }
    std::snprintf(name, sizeof(name), "/dev/sr%d", i);
    candidates.push_back(SystemPath(name));
    std::snprintf(name, sizeof(name), "/dev/scd%d", i);
    candidates.push_back(SystemPath(name));
  }
  std::sort(candidates.begin(), candidates.end());
  std::set<dev_t> handled;
  unsigned int number = 1;
  for (const std::string& path : candidates) {
    struct stat st;
    std::string resolved;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || handled.count(st.st_rdev) ||
        !removable_drives_cpp::Resolve(path, resolved))
      continue;
    handled.insert(st.st_rdev);
    const int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const int status = GetDeviceRequests().Ioctl(fd, kCdromDriveStatus, 0x7FFFFFFFul);
    close(fd);
    if (status == -1) continue;
    UnixVolID vol(::major(st.st_rdev), ::minor(st.st_rdev));
    vol.dev_path = resolved;
    if (!ScanCD(vol, number)) continue;
    map.emplace(removable_drives_cpp::NextKey(map), vol);
    ++number;
  }
}

bool ScanFloppy(const std::string& path, UnixVolID& vol, unsigned int number) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    vol.major = ::major(st.st_rdev);
    vol.minor = ::minor(st.st_rdev);
  }
  vol.dev_path = path;
  vol.flags2 |= UnixVolID::kFloppy;
  vol.flags &= static_cast<unsigned char>(~UnixVolID::kCdrom);
  vol.flags |= UnixVolID::kRemovable | UnixVolID::kWritableDrive;
  vol.detect_parameters();
  vol.hname = std::string("Floppy") + static_cast<char>('0' + number);
  return true;
}

void AppendFloppy(UnixVolIDMap& map) {
  unsigned int number = 1;
  for (int i = 0; i < 8; ++i) {
    std::string resolved;
    if (!removable_drives_cpp::Resolve(SystemPath("/dev/fd" + std::to_string(i)), resolved)) continue;
    const int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    char type[16] = {};
    const bool known = GetDeviceRequests().Ioctl(fd, kFdGetDrvTyp, type) != -1 &&
                       std::strncmp(type, "(null)", sizeof(type)) != 0;
    close(fd);
    if (!known) continue;
    UnixVolID vol;
    ScanFloppy(resolved, vol, number);
    map.emplace(removable_drives_cpp::NextKey(map), vol);
    ++number;
  }
}

void parse_proc_scsi(std::vector<UnixVolID>& list) {
  const std::string base = SystemPath("/proc/scsi");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(base.c_str()), &closedir);
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    const bool usb = name.rfind("usb-storage", 0) == 0;
    const bool firewire = name.rfind("sbp2", 0) == 0;
    const bool raid = name.rfind("aacraid", 0) == 0;
    if (!usb && !firewire && !raid) continue;
    for (UnixVolID& vol : list) {
      if (vol.iface != 1) continue;
      const std::string path = base + "/" + name + "/" + std::to_string(vol.host);
      if (access(path.c_str(), R_OK) != 0) continue;
      if (raid) {
        vol.flags &= static_cast<unsigned char>(~UnixVolID::kRemovableCandidate);
      } else {
        vol.iface = usb ? 7 : 4;
      }
    }
  }
  dir.reset();
  if (!LinuxEx::GetKernelVer()) return;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen((base + "/scsi").c_str(), "re"), &std::fclose);
  if (!file) return;
  char line[1024], vendor[1024], type[1024];
  while (std::fgets(line, sizeof(line), file.get())) {
    unsigned int host = 0, channel = 0, id = 0, lun = 0;
    if (std::sscanf(line, "Host: scsi%u Channel: %02u Id: %02u Lun: %02u", &host, &channel, &id, &lun) != 4)
      continue;
    if (!std::fgets(vendor, sizeof(vendor), file.get()) || !std::fgets(type, sizeof(type), file.get())) break;
    for (UnixVolID& vol : list) {
      if (vol.iface != 1 || vol.host != host || vol.target != id || vol.lun != lun) continue;
      if (std::strstr(type, "Direct-Access") || std::strstr(type, "RAID")) {
        vol.flags &= static_cast<unsigned char>(~UnixVolID::kRemovableCandidate);
      } else if (std::strstr(type, "CD-ROM")) {
        vol.flags |= UnixVolID::kCdrom | UnixVolID::kRemovable;
      }
    }
  }
}

void PostProcessDisks(UnixVolIDMap& map) {
  AppendCDs(map);
  AppendFloppy(map);
  if (LinuxEx::GetKernelVer()) {
    const std::string directory = GetDevDirName();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
    std::vector<std::string> names;
    while (dir && true) {
      dirent* entry = readdir(dir.get());
      if (!entry) break;
      if (entry->d_name[0] != '.' && std::strncmp(entry->d_name, "sd", 2) == 0) names.push_back(entry->d_name);
    }
    dir.reset();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = directory + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || !is_disk(::major(st.st_rdev), path)) continue;
      const unsigned int ma = ::major(st.st_rdev), mi = ::minor(st.st_rdev);
      if (std::any_of(map.begin(), map.end(),
                      [&](const auto& e) { return e.second.major == ma && e.second.minor == mi; }))
        continue;
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      close(fd);
      UnixVolID vol(ma, mi);
      vol.dev_path = path;
      vol.DetectIface();
      CreateUnixVolIDResources(vol, O_NONBLOCK);
      vol.detect_parameters();
      map.emplace(removable_drives_cpp::NextKey(map), vol);
    }
  }
  for (auto it = map.begin(); it != map.end();) {
    UnixVolIDResources* resources = GetUnixVolIDResources(it->second.major, it->second.minor);
    const LinuxEx::scsi_request* inquiry = resources ? resources->GetInquiry() : nullptr;
    if (inquiry) {
      if (std::memcmp(inquiry->Vendor(), "DGC     ", 8) == 0 &&
          std::memcmp(inquiry->Product(), "LUNZ            ", 16) == 0) {
        it = map.erase(it);
        continue;
      }
      if ((it->second.flags & UnixVolID::kRemovableCandidate) && (inquiry->Answer()[1] & 0x80))
        it->second.flags |= UnixVolID::kRemovable;
    }
    ++it;
  }
  AssignBiosNumbers(map);
}

}  // namespace dsk_supp
