#include "linex/dsk_supp/fs_probe.h"

#include "fdisk/ver2c/simple_disk.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "linex/fs_names.h"
#include "linex/process.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace dsk_supp {

namespace fs_probe_cpp { namespace {

FileSystemDetector& Detector() {
  static FileSystemDetector detector = nullptr;
  return detector;
}

// A read-only disk over an open descriptor, for one probe.
class ProbeDisk : public Fdisk::SimpleDisk {
 public:
  ProbeDisk(int fd, unsigned int sectorSize, unsigned long long count) : m_fd(fd) {
    m_sectorSize = sectorSize;
    m_maxAbsSector = count - 1;
    m_maxLocus.sector = 63;
    m_maxLocus.head = 15;
    m_maxLocus.cylinder = count / (16 * 63);
  }

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                     unsigned long long count) override {
    const unsigned long long length = count * m_sectorSize;
    if (op != Fdisk::DiskOpRead || count > m_maxAbsSector + 1 || start > m_maxAbsSector + 1 - count)
      return Common::Error(COMMON_LOCATION, 0x590001, "the probe reads only inside the device");
    unsigned long long done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < length) {
      const ssize_t got = pread(m_fd, bytes + done, length - done,
                                static_cast<off_t>(start * m_sectorSize + done));
      if (got <= 0) return Common::Error(COMMON_LOCATION, 0x590001, "short read of the device");
      done += static_cast<unsigned long long>(got);
    }
    return {};
  }

 private:
  int m_fd;
};

} }  // namespace fs_probe_cpp

const char* GuessFSFromSuperBlock(const char* path) {
  if (!path) return nullptr;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DeviceRequests& requests = GetDeviceRequests();
  unsigned long long bytes = 0;
  unsigned long units = 0;
  bool sized = requests.Ioctl(fd, kBlkGetSize64, &bytes) == 0;
  const bool fromUnits = !sized && requests.Ioctl(fd, kBlkGetSize, &units) == 0;
  if (!sized && !fromUnits) {
    close(fd);
    return nullptr;
  }
  int sectorSize = 512;
  if (requests.Ioctl(fd, kBlkSszGet, &sectorSize) != 0 || sectorSize <= 0) sectorSize = 512;
  const auto size = static_cast<unsigned long long>(sectorSize);
  const unsigned long long count = sized ? bytes / size : static_cast<unsigned long long>(units) * 512 / size;
  if (count == 0) {
    close(fd);
    return nullptr;
  }
  fs_probe_cpp::ProbeDisk disk(fd, static_cast<unsigned int>(sectorSize), count);
  const FileSystemDetector detector = fs_probe_cpp::Detector();
  const int type = detector ? detector(disk) : -1;
  close(fd);
  return LinuxEx::GetLinuxFsName(type);
}

void SetFileSystemDetector(FileSystemDetector detector) { fs_probe_cpp::Detector() = detector; }

void GuessFS(const char* path, std::string& out) {
  const char* name = GuessFSFromSuperBlock(path);
  out = name ? name : "";
}

namespace fs_probe_cpp { namespace {
std::string ProbeName(const std::string& path) {
  const char* name = GuessFSFromSuperBlock(path.c_str());
  std::string text = name ? name : "";
  return text.substr(0, text.find(','));
}
} }  // namespace fs_probe_cpp

bool DetectFS(UnixVolID& vol) {
  for (const auto& [key, v] : getVolumes()) {
    if (!IsPartitionPath(vol.dev_path, v.dev_path)) continue;
    const std::string name = fs_probe_cpp::ProbeName(v.dev_path);
    if (name.empty()) continue;
    vol.fs_type = name;
    vol.fs_dev_path = v.dev_path;
    break;
  }
  if (vol.fs_type.empty()) {
    vol.fs_type = fs_probe_cpp::ProbeName(vol.dev_path);
    if (!vol.fs_type.empty()) vol.fs_dev_path = vol.dev_path;
  }
  return !vol.fs_type.empty();
}

bool Mount(UnixVolID& vol, const std::string& target, bool readOnly, const char* type) {
  std::string fsType;
  if (vol.GetIsCdrom()) {
    vol.fs_dev_path = vol.dev_path;
  } else if (!type) {
    if (!DetectFS(vol)) return false;
    fsType = vol.fs_type;
  } else {
    fsType = type;
  }
  const std::string& source = vol.fs_dev_path;
  bool mounted = false;
  if (vol.GetIsCdrom()) {
    std::string options = "utf8,session=0";
    const int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      DeviceRequests& requests = GetDeviceRequests();
      requests.Ioctl(fd, kCdromClearOptions, 9ul);
      long last = 0;
      if (requests.Ioctl(fd, kCdromLastWritten, &last) == 0 && last > 1)
        options = "utf8,session=0,lastblock=" + std::to_string(last - 1);
      close(fd);
    }
    mounted = mount(source.c_str(), target.c_str(), "udf", MS_RDONLY | MS_SILENT, options.c_str()) == 0 ||
              mount(source.c_str(), target.c_str(), "iso9660", MS_RDONLY | MS_SILENT, "utf8") == 0;
  } else {
    const unsigned long flags = MS_SILENT | (readOnly ? MS_RDONLY : 0);
    const char* options = fsType.find("ntfs") != std::string::npos ? "utf8" : nullptr;
    mounted = mount(source.c_str(), target.c_str(), fsType.c_str(), flags, options) == 0;
  }
  if (mounted) vol.flags2 |= UnixVolID::kMountedByMaps;
  return mounted;
}

bool TryToUnmountVolume(const UnixVolID& vol) {
  // The path goes to umount as one argument, never through a shell.
  LinuxEx::Process umount;
  umount.SetArgs({"umount", "-f", vol.dev_path});
  if (umount.Create() == -1) return false;
  sync();
  UnixVolID copy(vol);
  if (ModuleAnswers()) return !copy.get_is_mounted();
  // Without the module no full lock can be had, so the lock question would
  // call every device mounted; the mount table tells.
  std::string point;
  return copy.GetMountPoint(point) == 0 && point.empty();
}

}  // namespace dsk_supp

const char* guess_fstype_from_superblock(const char* path) { return dsk_supp::GuessFSFromSuperBlock(path); }
