#include "file/unix/unix_native_mnt/imgbd_mountable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "linex/system.h"

namespace UnixNativeMountDetail {

namespace imgbd_mountable_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text, int posix = 0) {
  Common::Error error(location, code, text);
  if (posix != 0) error.AddPosixError(posix);
  return error;
}

constexpr char kControlName[] = "imgbdctl";
constexpr std::size_t kDevicesLine = 1024;
constexpr unsigned int kUnitBytes = 512;

} }  // namespace imgbd_mountable_cpp

// ---------------------------------------------------------------------------
// The overlay

MemBufferedDisk::MemBufferedDisk(Fdisk::SimpleDisk& disk) : m_disk(disk) {}

MemBufferedDisk::~MemBufferedDisk() {
  for (auto& entry : m_sectors) delete[] entry.second.data;
}

const MemBufferedDisk::DiskSector* MemBufferedDisk::GetSector(unsigned long long sector) {
  Common::ScopedLock<Mutex> hold(m_mutex);
  const auto found = m_sectors.find(sector);
  return found == m_sectors.end() ? nullptr : &found->second;
}

void MemBufferedDisk::PutSector(const DiskSector& s) {
  const unsigned int size = m_disk.GetSectorSize();
  Common::ScopedLock<Mutex> hold(m_mutex);
  auto found = m_sectors.find(s.sector);
  if (found == m_sectors.end()) {
    DiskSector copy;
    copy.sector = s.sector;
    copy.data = new unsigned char[size];
    found = m_sectors.emplace(s.sector, copy).first;
  }
  std::memcpy(found->second.data, s.data, size);
}

std::size_t MemBufferedDisk::BufferedSectors() {
  Common::ScopedLock<Mutex> hold(m_mutex);
  return m_sectors.size();
}

Common::Error MemBufferedDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                    unsigned long long count) {
  const int code = static_cast<int>(op);
  if (code != Fdisk::DiskOpRead && code != Fdisk::DiskOpWrite) return m_disk.IoOp(op, start, buffer, count);
  const unsigned int size = m_disk.GetSectorSize();
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (code == Fdisk::DiskOpRead) {
    Common::Error error = m_disk.IoOp(op, start, buffer, count);
    Common::ScopedLock<Mutex> hold(m_mutex);
    for (auto it = m_sectors.lower_bound(start); it != m_sectors.end() && it->first - start < count; ++it)
      std::memcpy(bytes + (it->first - start) * size, it->second.data, size);
    return error;
  }
  // Kept sectors outside the disk would only grow memory: nothing could
  // ever read them back through the disk's own range.
  const unsigned long long last = m_disk.GetMaxAbsSector();
  if (count == 0) return Common::Error();
  if (start > last || count - 1 > last - start)
    return imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  for (unsigned long long i = 0; i < count; ++i) {
    DiskSector s;
    s.sector = start + i;
    s.data = bytes + i * size;
    PutSector(s);
  }
  return Common::Error();
}

// ---------------------------------------------------------------------------
// The device

ImgbdMountable::ImgbdMountable(Fdisk::SimpleDisk& disk, unsigned long long firstSector,
                               unsigned long long sectorCount)
    : m_channel(GetImgbdChannel()),
      m_overlay(disk),
      m_firstSector(firstSector),
      m_sectorCount(sectorCount),
      m_sharedArea(MAP_FAILED) {
  try {
    int major = GetCtlMajor();
    if (major == -1) {
      TryLoadModules();
      major = GetCtlMajor();
      if (major == -1) throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    }
    const std::string deviceDir = m_channel.DeviceDir();
    m_controlFd = OpenCtlDev(major, deviceDir + imgbd_mountable_cpp::kControlName);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
      throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR, errno);
    m_wakeRead = pipeFds[0];
    m_wakeWrite = pipeFds[1];

    ImgbdSize size{};
    size.units = static_cast<unsigned long long>(disk.GetSectorSize() / imgbd_mountable_cpp::kUnitBytes) * (disk.GetMaxAbsSector() + 1);
    if (m_channel.Ioctl(m_controlFd, ImgbdRequest::kSetSize, &size) == -1)
      throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, errno);

    unsigned char description[kImgbdDescriptionLength] = {};
    ImgbdDescribe describe{};
    describe.buffer = reinterpret_cast<std::uintptr_t>(description);
    describe.length = kImgbdDescriptionLength;
    if (m_channel.Ioctl(m_controlFd, ImgbdRequest::kDescribe, &describe) == -1)
      throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, errno);
    const unsigned int blockMajor = Common::LoadLE32(description + kImgbdDescriptionMajorAt);
    const unsigned int unit = Common::LoadLE32(description + kImgbdDescriptionUnitAt);
    const int area = static_cast<int>(Common::LoadLE32(description + kImgbdDescriptionAreaAt));
    // Units count from 1; an area of no bytes could serve nothing.
    if (unit == 0 || area <= 0) throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);

    char path[4096];
    std::snprintf(path, sizeof path, "%simgbd%ud", deviceDir.c_str(), unit);
    MakeBlkDev(blockMajor, unit, path);
    m_blockDevice = path;
    SetDevice(m_blockDevice);

    // Each unit has its own stretch of the control device; computed in 64
    // bits so that high units do not wrap.
    const unsigned long long offset = static_cast<unsigned long long>(area) * (unit - 1ull);
    m_sharedArea = m_channel.Map(m_controlFd, static_cast<std::size_t>(area), offset);
    if (m_sharedArea == MAP_FAILED) throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, errno);
    m_sharedLength = static_cast<unsigned long long>(area);
    std::memset(m_sharedArea, 0x55, static_cast<std::size_t>(m_sharedLength));

    m_serving = true;
    m_serviceThread = std::make_unique<Common::Thread>(&ImgbdMountable::IoThreadEntry, this);
    if (m_serviceThread->GetId() == 0) {
      m_serving = false;
      m_serviceThread.reset();
      throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    }
    m_serviceThread->SetPriority(Common::ThreadAccessor::PriorityHighest);
  } catch (...) {
    Cleanup();
    throw;
  }
}

ImgbdMountable::~ImgbdMountable() { Cleanup(); }

unsigned int ImgbdMountable::Stop() {
  Cleanup();
  return m_serviceThread ? m_serviceThread->GetExitCode() : 1;
}

int ImgbdMountable::GetCtlMajor() {
  FILE* devices = m_channel.OpenDevices();
  if (devices == nullptr) throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, errno);
  int major = -1;
  char line[imgbd_mountable_cpp::kDevicesLine];
  while (std::fgets(line, sizeof line, devices) != nullptr) {
    if (std::strstr(line, imgbd_mountable_cpp::kControlName) == nullptr) continue;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    // A line without a usable number names no device.
    if (end != p && errno == 0 && value >= 0 && value <= 0xFFF) major = static_cast<int>(value);
    break;
  }
  std::fclose(devices);
  return major;
}

void ImgbdMountable::TryLoadModules() {
  // The result does not matter: the devices list is asked again.
  (void)m_channel.LoadModule(LinuxEx::GetKernelVer() == 1 ? "imgbd26" : "imgbd");
}

namespace imgbd_mountable_cpp { namespace {

// Leaves a node of the right kind and number as it is; replaces anything
// else. The mode is set after mknod rather than through the umask, which
// belongs to the whole process and its other threads.
void MakeNode(const std::string& path, mode_t kind, dev_t number) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_rdev == number) return;
  (void)::unlink(path.c_str());
  if (::mknod(path.c_str(), kind | 0600, number) != 0 || ::chmod(path.c_str(), 0600) != 0)
    throw FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR, errno);
}

} }  // namespace imgbd_mountable_cpp

int ImgbdMountable::OpenCtlDev(int major, const std::string& path) {
  imgbd_mountable_cpp::MakeNode(path, S_IFCHR, makedev(static_cast<unsigned int>(major), 0));
  const int fd = m_channel.OpenControl(path);
  if (fd < 0) throw imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, errno);
  // Children the host starts must not keep the device.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return fd;
}

void ImgbdMountable::MakeBlkDev(unsigned int major, unsigned int minor, const std::string& path) {
  imgbd_mountable_cpp::MakeNode(path, S_IFBLK, makedev(major, minor));
}

unsigned int ImgbdMountable::IoThreadEntry(void* self) { return static_cast<ImgbdMountable*>(self)->IoThreadFunc(); }

bool ImgbdMountable::Serve(const ImgbdRecord& request, unsigned int sectorSize) {
  if (request.command > kImgbdWrite || sectorSize == 0) return false;
  // The module counts in 512-byte units whatever the engine's sectors are:
  // the request is placed by its byte offset and must cover whole engine
  // sectors.
  if (request.sector > std::numeric_limits<unsigned long long>::max() / imgbd_mountable_cpp::kUnitBytes) return false;
  const unsigned long long offset = request.sector * imgbd_mountable_cpp::kUnitBytes;
  if (offset % sectorSize != 0 || request.length % sectorSize != 0) return false;
  if (request.length > m_sharedLength) return false;
  const unsigned long long sector = offset / sectorSize;
  const unsigned long long count = request.length / sectorSize;
  if (sector > m_sectorCount || count > m_sectorCount - sector) return false;
  if (m_firstSector > std::numeric_limits<unsigned long long>::max() - sector) return false;
  const Fdisk::DiskOp op = request.command == kImgbdRead ? Fdisk::DiskOpRead : Fdisk::DiskOpWrite;
  return m_overlay.IoOp(op, m_firstSector + sector, m_sharedArea, count).GetCode() == 0;
}

unsigned int ImgbdMountable::IoThreadFunc() {
  const unsigned int sectorSize = m_overlay.GetSectorSize();
  unsigned int exitCode = 1;
  unsigned char wire[kImgbdRecordLength] = {};
  for (;;) {
    // poll, not select: a restore deep in a tree may hold thousands of
    // folders open, and a descriptor past FD_SETSIZE would overrun an fd_set.
    pollfd watched[2] = {{m_controlFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Only a stop, or a channel that no longer carries records, ends the
    // service; a request that cannot be served is answered as failed and
    // the next one is taken, since the kernel's I/O (and the unmount) wait
    // on every answer.
    bool leave = false;
    if (ready < 0) {
      std::perror("poll");
      leave = true;
    } else if (watched[1].revents != 0) {
      exitCode = 0;
      leave = true;
    } else {
      const ssize_t got = m_channel.ReadRecord(m_controlFd, wire, sizeof wire);
      if (got < 0) std::perror("read(&imgbd_req)");
      if (got != static_cast<ssize_t>(sizeof wire)) {
        leave = true;
      } else {
        ImgbdRecord request;
        ImgbdDecode(wire, request);
        if (!Serve(request, sectorSize)) {
          request.command |= kImgbdFailed;
          ImgbdEncode(request, wire);
        }
      }
    }
    if (leave) Common::StoreLE32(wire, kImgbdFailed);
    if (m_channel.WriteRecord(m_controlFd, wire, sizeof wire) != static_cast<ssize_t>(sizeof wire)) leave = true;
    if (leave) break;
  }
  m_serving = false;
  return exitCode;
}

void ImgbdMountable::Cleanup() {
  if (m_serviceThread) {
    if (m_serving) {
      const unsigned char wake = 1;
      ++m_wakeWrites;
      if (::write(m_wakeWrite, &wake, 1) != 1)
        Common::Event(Common::kEventError, imgbd_mountable_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, errno));
    }
    m_serviceThread->Wait();
  }
  if (m_sharedArea != MAP_FAILED) {
    (void)m_channel.Unmap(m_sharedArea, static_cast<std::size_t>(m_sharedLength));
    m_sharedArea = MAP_FAILED;
  }
  m_sharedLength = 0;
  if (m_controlFd >= 0) (void)m_channel.Close(m_controlFd);
  if (m_wakeRead >= 0) ::close(m_wakeRead);
  if (m_wakeWrite >= 0) ::close(m_wakeWrite);
  m_controlFd = m_wakeRead = m_wakeWrite = -1;
}

}  // namespace UnixNativeMountDetail

// ---------------------------------------------------------------------------
// The entry points

UnixNativeMount::MountHandler* UnixNativeMount::MountHandler::Create(Fdisk::SimpleDisk* disk,
                                                                     unsigned long long firstSector,
                                                                     unsigned long long sectorCount) {
  if (disk == nullptr) throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  auto mountable = std::make_unique<UnixNativeMountDetail::ImgbdMountable>(*disk, firstSector, sectorCount);
  return new UnixNativeMountDetail::MountHandlerImpl(std::move(mountable), disk);
}

FileSystemMountHandler* MountNativeFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                            unsigned long long sectorCount, unsigned int /*cacheId*/,
                                                            const void* /*firstSectorData*/, const void* /*extra*/,
                                                            unsigned long option) {
  if (option != 0) return nullptr;
  try {
    return UnixNativeMount::MountHandler::Create(disk, firstSector, sectorCount);
  } catch (const Common::Error& error) {
    Common::Event(Common::kEventWarning, error);
  } catch (...) {
  }
  return nullptr;
}

MountFileSystemFunction MountNativeFileSystem(&MountNativeFileSystemImplementation, 0xFFFFFFFFu);
