#include "host/image_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "file/file_error.h"

namespace Vantorell::Backup {

namespace {

// A whole transfer at `offset`, resumed after short counts and signals.
bool Transfer(int fd, bool write, unsigned char* data, unsigned long long bytes, unsigned long long offset) {
  while (bytes > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<unsigned long long>(bytes, 1u << 30));
    const ssize_t done = write ? ::pwrite(fd, data, chunk, static_cast<off_t>(offset))
                               : ::pread(fd, data, chunk, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    offset += static_cast<unsigned long long>(done);
    bytes -= static_cast<unsigned long long>(done);
  }
  return true;
}

}  // namespace

std::unique_ptr<ImageSnapshot> ImageSnapshot::Open(const std::string& path, bool writable, unsigned int sectorSize,
                                                   Common::Error& error) {
  std::unique_ptr<ImageSnapshot> snapshot(new ImageSnapshot());
  error = snapshot->OpenFile(path, writable, sectorSize);
  if (error.Failed()) snapshot.reset();
  return snapshot;
}

Common::Error ImageSnapshot::OpenFile(const std::string& path, bool writable, unsigned int sectorSize) {
  if (m_fd >= 0 || (sectorSize != 512 && sectorSize != 4096))
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, File::ErrorText(File::kInvalidUsage));
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    const unsigned int code = errno == ENOENT ? File::kNotFound : errno == EACCES ? File::kAccessDenied : File::kOpenError;
    return Common::Error(COMMON_LOCATION, code, File::ErrorText(code));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<unsigned long long>(st.st_size) % sectorSize != 0) {
    ::close(fd);
    return Common::Error(COMMON_LOCATION, File::kCorrupted, File::ErrorText(File::kCorrupted));
  }
  m_fd = fd;
  m_sectorSize = sectorSize;
  m_sectors = static_cast<unsigned long long>(st.st_size) / sectorSize;
  m_name = path;
  // The usual geometry of virtual disks: 255 heads of 63 sectors.
  m_locus.sector = 63;
  m_locus.head = 254;
  m_locus.cylinder = (m_sectors - 1) / (255ull * 63);
  return Common::Error();
}

ImageSnapshot::~ImageSnapshot() {
  if (m_fd >= 0) ::close(m_fd);
}

int ImageSnapshot::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) return 0;
  const bool write = op == Fdisk::DiskOpWrite;
  const int failure = static_cast<int>(write ? File::kWriteError : File::kReadError);
  if (count == 0) return 0;
  if (m_fd < 0 || buffer == nullptr || sector >= m_sectors || count > m_sectors - sector ||
      count > std::numeric_limits<unsigned long long>::max() / m_sectorSize)
    return Fail(failure);
  if (!Transfer(m_fd, write, static_cast<unsigned char*>(buffer), count * m_sectorSize, sector * m_sectorSize))
    return Fail(failure);
  return 0;
}

int ImageSnapshot::Control(unsigned int) { return 0; }

int ImageSnapshot::SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) { return 0; }

int ImageSnapshot::GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) {
  volume = nullptr;
  sector = 0;
  return 0;
}

int ImageSnapshot::GetWriteCounter(unsigned long long& counter) const {
  counter = 0;
  return 0;
}

int ImageSnapshot::AllocateSharedMemory(void*& memory, unsigned long) {
  memory = nullptr;
  return static_cast<int>(File::kUnsupported);
}

int ImageSnapshot::GetOpenFiles(unsigned long long*& ids, unsigned int& count) {
  ids = nullptr;
  count = 0;
  return 0;
}

int ImageSnapshot::GetOpenFileNames(unsigned short*& names) {
  names = nullptr;
  return 0;
}

}  // namespace Vantorell::Backup
