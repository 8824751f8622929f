#include "file/unix/unix_native_mnt/native_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "common/sync.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/fs_names.h"
#include "linex/lockfile.h"
#include "linex/process.h"
#include "resizer/errors.h"

namespace UnixNativeMountDetail {

// The registry of device mounts: one handler per device path and mode.
// The lock is recursive: a release while Mount holds it completes on the
// same thread.
Common::StaticMutex& NativeMountLock() {
  static Common::StaticMutex lock;
  return lock;
}
std::map<std::pair<std::string, bool>, UnixNativeMount::MountHandler*>& NativeMounts() {
  static auto* mounts = new std::map<std::pair<std::string, bool>, UnixNativeMount::MountHandler*>;
  return *mounts;
}

namespace native_mount_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text, int posix = 0) {
  Common::Error error(location, code, text);
  if (posix != 0) error.AddPosixError(posix);
  return error;
}

constexpr char kTemplate[] = "/tmp/.temp_mount_XXXXXX";
constexpr unsigned long kMountFlags = MS_NOATIME | MS_NODIRATIME | MS_NOEXEC | MS_NODEV;

} }  // namespace native_mount_cpp

std::size_t RegisteredMounts() {
  Common::ScopedLock<Common::StaticMutex> hold(NativeMountLock());
  return NativeMounts().size();
}

// ---------------------------------------------------------------------------
// The device

BlkdevMountable::~BlkdevMountable() = default;

void BlkdevMountable::SetDevice(const std::string& device) {
  if (!m_device.empty()) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  m_device = device;
}

void BlkdevMountable::DetectParams() const {
  if (m_detected) return;
  if (m_device.empty()) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  DiskFromUnixBlkdev disk(m_device, true);
  m_params = PartitionParameters();
  m_params.Disk = &disk;
  m_params.SectorSize = disk.GetSectorSize();
  m_params.FirstSector = 0;
  m_params.Size = disk.GetMaxAbsSector() + 1;
  m_params.CandidateTypes = 0xFFFFFFFFu;
  const Common::Error error = m_params.DetectFileSystem();
  m_params.Disk = nullptr;
  // How the imaging core takes a volume is not whether the kernel mounts it:
  // a file system whose type is known but whose features the imaging
  // processor does not know (a newer ext4) goes to the kernel, which mounts
  // it or says why not.
  const bool knownType = static_cast<int>(m_params.FSType) != 0 && LinuxEx::GetLinuxFsName(static_cast<int>(m_params.FSType)) != nullptr;
  if (error.GetCode() != 0 && !(knownType && error.Contains(resizer::UnsupportedFSVersion::kCode))) throw error;
  m_params.VolumeLabel[255] = 0;
  m_detected = true;
}

fs_type BlkdevMountable::GetFSType() const {
  DetectParams();
  return m_params.FSType;
}

const unsigned short* BlkdevMountable::GetVolumeLabel() const {
  DetectParams();
  return m_params.VolumeLabel;
}

void BlkdevMountable::Mount(const std::string& mountPoint) {
  if (m_mounted) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kDeviceBusy, TEXT_FILE_DEVICE_BUSY);
  DetectParams();
  const char* name = LinuxEx::GetLinuxFsName(static_cast<int>(m_params.FSType));
  const std::string options = LinuxEx::GetDefaultMountOpts(static_cast<int>(m_params.FSType));
  if (name != nullptr) {
    // Browsing must not change the volume: read-only unless asked to write.
    const unsigned long flags = native_mount_cpp::kMountFlags | (m_write ? 0 : MS_RDONLY);
    if (::mount(m_device.c_str(), mountPoint.c_str(), name, flags, options.empty() ? nullptr : options.c_str()) != 0)
      throw native_mount_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED, errno);
  } else {
    std::string opts = std::string(m_write ? "" : "ro,") + "noatime,nodiratime,noexec,nodev";
    if (!options.empty()) opts += "," + options;
    LinuxEx::Process mount;
    mount.SetArgs({"/bin/mount", "-o", opts, m_device, mountPoint});
    mount.SetWithoutLibraryPath(true);
    if (mount.Create() != 0) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  }
  m_mountPoint = mountPoint;
  m_mounted = true;
}

void BlkdevMountable::UnMount() {
  if (!m_mounted) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kUmountError, TEXT_FILE_UMOUNT_ERROR);
  if (LinuxEx::GetLinuxFsName(static_cast<int>(m_params.FSType)) != nullptr) {
    if (::umount(m_mountPoint.c_str()) != 0)
      throw native_mount_cpp::FileError(COMMON_LOCATION, File::kUmountError, TEXT_FILE_UMOUNT_ERROR, errno);
  } else {
    LinuxEx::Process umount;
    umount.SetArgs({"/bin/umount", m_mountPoint});
    umount.SetWithoutLibraryPath(true);
    if (umount.Create() != 0) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kUmountError, TEXT_FILE_UMOUNT_ERROR);
  }
  m_mounted = false;
  m_detected = false;
  m_mountPoint.clear();
}

DiskFromUnixBlkdev::DiskFromUnixBlkdev(const std::string& path, bool readOnly) : m_readOnly(readOnly) {
  m_fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (m_fd < 0) throw native_mount_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, errno);
  auto fail = [this](int posix) {
    ::close(m_fd);
    m_fd = -1;
    throw native_mount_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, posix);
  };
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) fail(errno);
  if (!S_ISBLK(st.st_mode)) fail(0);
  int sectorSize = 0;
  if (::ioctl(m_fd, BLKSSZGET, &sectorSize) != 0) fail(errno);
  if (sectorSize <= 0) fail(0);
  unsigned long units = 0;
  if (::ioctl(m_fd, BLKGETSIZE, &units) != 0) fail(errno);
  const unsigned long long sectors = static_cast<unsigned long long>(units) * 512 / static_cast<unsigned>(sectorSize);
  // An empty device has no last sector: the count would wrap.
  if (sectors == 0) fail(0);
  m_sectorSize = static_cast<unsigned int>(sectorSize);
  m_maxAbsSector = sectors - 1;
  m_maxLocus.sector = 63;
  m_maxLocus.head = 15;
  m_maxLocus.cylinder = m_maxAbsSector / 16 / 63;
}

DiskFromUnixBlkdev::~DiskFromUnixBlkdev() {
  if (m_fd >= 0) ::close(m_fd);
}

Common::Error DiskFromUnixBlkdev::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                       unsigned long long count) {
  const int code = static_cast<int>(op);
  if (code == 4) {
    return m_readOnly ? native_mount_cpp::FileError(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY) : Common::Error();
  }
  if (code != Fdisk::DiskOpRead && code != Fdisk::DiskOpWrite)
    return native_mount_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  const bool write = code == Fdisk::DiskOpWrite;
  if (write && m_readOnly) return native_mount_cpp::FileError(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
  if (count > (static_cast<unsigned long long>(SSIZE_MAX) / m_sectorSize) ||
      sector > static_cast<unsigned long long>(INT64_MAX) / m_sectorSize)
    return write ? native_mount_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR)
                 : native_mount_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  const std::size_t bytes = static_cast<std::size_t>(count * m_sectorSize);
  const off_t offset = static_cast<off_t>(sector * m_sectorSize);
  const ssize_t done = write ? ::pwrite(m_fd, buffer, bytes, offset) : ::pread(m_fd, buffer, bytes, offset);
  if (done == static_cast<ssize_t>(bytes)) return Common::Error();
  const int posix = done < 0 ? errno : 0;
  return write ? native_mount_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, posix)
               : native_mount_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, posix);
}

// ---------------------------------------------------------------------------
// The handler

MountHandlerImpl::TempDir::TempDir() {
  if (!LinuxEx::MakeTempFolder(native_mount_cpp::kTemplate, m_path))
    throw native_mount_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR, errno);
}

MountHandlerImpl::TempDir::~TempDir() {
  if (::rmdir(m_path.c_str()) != 0)
    Common::Event(Common::kEventError, native_mount_cpp::FileError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR, errno));
}

MountHandlerImpl::MountHandlerImpl(std::unique_ptr<BlkdevMountable> mountable, Fdisk::SimpleDisk* disk)
    : m_disk(disk), m_mountable(std::move(mountable)) {
  // A failure destroys the mountable, then the directory (members in
  // reverse order).
  m_mountable->Mount(m_tempDir.Path());
}

MountHandlerImpl::~MountHandlerImpl() {
  try {
    m_mountable->UnMount();
  } catch (const Common::Error& error) {
    Common::Event(Common::kEventError, error);
  }
  m_mountable.reset();
  if (m_disk != nullptr && (MountFlags() & kMountOwnsDisk)) delete m_disk;
  m_disk = nullptr;
}

rio_dir* MountHandlerImpl::GetRootDir() {
  AddRef();
  auto* dir = new (std::nothrow) UnixNativeMount::MountedDir(m_tempDir.Path(),
                                                             CountedLink<UnixNativeMount::MountHandler>::Adopt(this));
  return dir;
}

rio_dir* MountHandlerImpl::OpenDir(const unsigned short* path) {
  std::unique_ptr<rio_dir> root(GetRootDir());
  return root ? root->OpenDir(path) : nullptr;
}

void MountHandlerImpl::Release() {
  if (PartitionId() != 0) return FileSystemMountHandler::Release();
  Common::ScopedLock<Common::StaticMutex> hold(NativeMountLock());
  if (DecRef() != 0) return;
  auto& mounts = NativeMounts();
  for (auto it = mounts.begin(); it != mounts.end(); ++it) {
    if (it->second == this) {
      mounts.erase(it);
      delete this;
      return;
    }
  }
}

}  // namespace UnixNativeMountDetail

// ---------------------------------------------------------------------------
// The seam

namespace native_mount_cpp { namespace {

using UnixNativeMountDetail::BlkdevMountable;
using UnixNativeMountDetail::MountHandlerImpl;

class NativeMount final : public UnixNativeMount {
 public:
  bool IsTemporaryMountPointImpl(const unsigned short* path) const override {
    static constexpr char prefix[] = "/tmp/.temp_mount_";
    for (std::size_t i = 0; i + 1 < sizeof prefix; ++i) {
      if (path == nullptr || path[i] != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
  }

  rio_dir* MountImpl(const std::string& device, bool write) override {
    // The engine's own block devices are never mounted by path.
    const std::string own = std::string(dsk_supp::GetDevDirName()) + "imgbd";
    if (device.compare(0, own.size(), own) == 0) return nullptr;
    try {
      Common::ScopedLock<Common::StaticMutex> hold(UnixNativeMountDetail::NativeMountLock());
      auto& mounts = UnixNativeMountDetail::NativeMounts();
      const auto key = std::make_pair(device, write);
      const auto found = mounts.find(key);
      if (found != mounts.end()) return found->second->GetRootDir();
      auto* handler = new MountHandlerImpl(std::make_unique<BlkdevMountable>(device, write), nullptr);
      handler->AddRef();
      mounts[key] = handler;
      rio_dir* root = handler->GetRootDir();
      handler->Release();
      return root;
    } catch (const Common::Error& error) {
      Common::Event(Common::kEventWarning, error);
    } catch (...) {
    }
    return nullptr;
  }
};

NativeMount g_native;
UnixNativeMount* const g_installed = UnixNativeMount::Install(&g_native);

} }  // namespace native_mount_cpp
