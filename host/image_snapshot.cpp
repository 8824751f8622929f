#include "host/image_snapshot.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/all_zero.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "fdisk/stddisk.h"
#include "linex/fd_io.h"

namespace Vantorell::Backup {

namespace image_snapshot_cpp { namespace {

// A whole transfer at `offset`, resumed after short counts and signals.
bool Transfer(int fd, bool write, unsigned char* data, unsigned long long bytes, unsigned long long offset) {
  const std::size_t length = static_cast<std::size_t>(bytes);
  const std::size_t done = write ? LinuxEx::PwriteAll(fd, data, length, static_cast<off_t>(offset))
                                 : LinuxEx::PreadAll(fd, data, length, static_cast<off_t>(offset));
  if (done == length) return true;
  // A transfer that moved nothing leaves no reason of its own.
  if (errno == 0) errno = EIO;
  return false;
}

// A file system's block: the piece a page of zeros is left out by.
constexpr unsigned long long kHolePage = 4096;
// Writes from this size on allocate their blocks first (see
// WriteSkippingHoles); smaller ones are the tables and boot sectors.
constexpr unsigned long long kAllocateAhead = 64 * 1024;

// Runs from this size on are started on their way to the disk as soon as
// they are written: the final sync of a restored disk then waits for the
// last of them only. Smaller runs are tables and boot sectors. Writes past
// the page cache (O_DIRECT, up to four parts at once) were dropped for
// this: a restore of 1.9 GB of used blocks from an ext4 took 2.39 s so
// against 4.03 s past the cache and 3.0 s through it without the early
// start (medians of four interleaved rounds, synced, on a shared virtual
// disk that took 0.45-0.7 GB/s of direct writes and about 1 GB/s of
// buffered ones; an earlier day's disk, which took 2-3 GB/s of direct
// writes, had favoured them).
constexpr unsigned long long kWriteBehindRun = 64 * 1024;

using WrittenRanges = std::map<unsigned long long, unsigned long long>;

// Whether any byte of [first, end) lies in `written`.
bool Overlaps(const WrittenRanges& written, unsigned long long first, unsigned long long end) {
  auto it = written.upper_bound(first);
  if (it != written.begin() && std::prev(it)->second > first) return true;
  return it != written.end() && it->first < end;
}

// Adds [first, end) to `written`, merged with the ranges it meets.
void Mark(WrittenRanges& written, unsigned long long first, unsigned long long end) {
  auto it = written.upper_bound(first);
  if (it != written.begin() && std::prev(it)->second >= first) --it;
  while (it != written.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    it = written.erase(it);
  }
  written.emplace(first, end);
}

// An image that cannot be used, named by its path: the message shows the
// path (argument 0), then the sector size (argument 1), and the system's
// reason (argument 2) when there is one.
Common::Error ImageError(unsigned long long location, unsigned int code, const unsigned short* text,
                         const std::string& path, int error, unsigned int sectorSize) {
  const Common::WString widePath = ConvertFileNameFromAscii(path.c_str());
  const Common::WString reason = error != 0 ? Common::Utf8ToWString(std::strerror(error)) : Common::WString();
  Common::ErrorFieldValue fields[3];
  fields[0].name = "path";
  fields[0].type = Common::ErrorFieldType::Wide;
  fields[0].wide = widePath;
  fields[1].name = "sectorSize";
  fields[1].number = sectorSize;
  fields[2].name = "reason";
  fields[2].type = Common::ErrorFieldType::Wide;
  fields[2].wide = reason;
  return Common::MakeFieldError(location, code, std::basic_string_view<unsigned short>(text),
                                "path,sectorSize,reason,$module", fields, 3);
}

} }  // namespace image_snapshot_cpp

ImageSnapshot* ImageSnapshot::OpenImage(const char* path, bool writable, unsigned int sectorSize,
                                        Common::Error& error) {
  std::unique_ptr<ImageSnapshot> snapshot(new ImageSnapshot());
  error = snapshot->OpenFile(path, writable, sectorSize);
  if (error.Failed()) snapshot.reset();
  return snapshot.release();
}

Common::Error ImageSnapshot::OpenFile(const char* pathText, bool writable, unsigned int sectorSize) {
  if (m_fd >= 0 || pathText == nullptr || (sectorSize != 512 && sectorSize != 4096))
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, File::ErrorText(File::kInvalidUsage));
  const std::string path = pathText;
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const unsigned int code = error == ENOENT ? File::kNotFound : error == EACCES ? File::kAccessDenied : File::kOpenError;
    const bool refusedWrite = writable && (error == EACCES || error == EROFS || error == EPERM);
    return image_snapshot_cpp::ImageError(COMMON_LOCATION, code, refusedWrite ? TEXT_HOST_IMAGE_NOT_WRITABLE : TEXT_HOST_IMAGE_OPEN_ERROR,
                      path, error, 0);
  }
  struct stat st {};
  // A block device (a loop device over an image, a disk) has no size in
  // its status: the kernel gives it.
  unsigned long long bytes = 0;
  const bool known = ::fstat(fd, &st) == 0;
  if (known && S_ISBLK(st.st_mode)) {
    // A read-only device (a loop device set up with -r, a write-protected
    // disk) opens for writing all the same and fails only its first write:
    // refused here as a read-only file is at its open.
    int readOnly = 0;
    if (writable && ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
      ::close(fd);
      return image_snapshot_cpp::ImageError(COMMON_LOCATION, File::kOpenError, TEXT_HOST_IMAGE_NOT_WRITABLE, path, EROFS,
                                            0);
    }
    std::uint64_t device = 0;
    if (::ioctl(fd, BLKGETSIZE64, &device) == 0) bytes = device;
  } else if (known && st.st_size > 0) {
    bytes = static_cast<unsigned long long>(st.st_size);
  }
  if (bytes == 0 || bytes % sectorSize != 0) {
    ::close(fd);
    return image_snapshot_cpp::ImageError(COMMON_LOCATION, File::kCorrupted, TEXT_HOST_IMAGE_BAD_SIZE, path, 0, sectorSize);
  }
  m_fd = fd;
  m_openSize = static_cast<long long>(st.st_size);
  m_openTime = st.st_mtim;
  m_sectorSize = sectorSize;
  m_sectors = bytes / sectorSize;
  m_name = path;
  // The usual geometry of virtual disks: 255 heads of 63 sectors.
  m_locus.sector = 63;
  m_locus.head = 254;
  m_locus.cylinder = (m_sectors - 1) / (255ull * 63);
  return Common::Error();
}

bool ImageSnapshot::ChangedSinceOpen() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return false;
  return static_cast<long long>(st.st_size) != m_openSize || st.st_mtim.tv_sec != m_openTime.tv_sec ||
         st.st_mtim.tv_nsec != m_openTime.tv_nsec;
}

ImageSnapshot::ImageSnapshot() = default;

ImageSnapshot::~ImageSnapshot() {
  if (m_fd >= 0) ::close(m_fd);
}

int ImageSnapshot::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  // A restore ends by asking for its writes to be on the disk: an image is
  // a file in the page cache until then, and a restore reported done must
  // outlive a crash of the host.
  if (op == kDiskOpSync) {
    if (m_fd < 0) return 0;
    if (::fdatasync(m_fd) == 0) return 0;
    return Fail(errno == ENOSPC || errno == EDQUOT ? static_cast<int>(File::kDiskFull)
                                                   : static_cast<int>(File::kWriteError));
  }
  if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) return 0;
  const bool write = op == Fdisk::DiskOpWrite;
  const int failure = static_cast<int>(write ? File::kWriteError : File::kReadError);
  if (count == 0) return 0;
  if (m_fd < 0 || buffer == nullptr || sector >= m_sectors || count > m_sectors - sector ||
      count > std::numeric_limits<unsigned long long>::max() / m_sectorSize)
    return Fail(failure);
  unsigned char* data = static_cast<unsigned char*>(buffer);
  const bool done = write && m_holes ? WriteSkippingHoles(data, count * m_sectorSize, sector * m_sectorSize)
                                     : image_snapshot_cpp::Transfer(m_fd, write, data, count * m_sectorSize, sector * m_sectorSize);
  if (!done)
    // A sparse image whose file system filled up: the caller's answer is
    // the full disk's, not a device that fails.
    return Fail(write && (errno == ENOSPC || errno == EDQUOT) ? static_cast<int>(File::kDiskFull) : failure);
  return 0;
}

void ImageSnapshot::WriteZerosAsHoles() {
  m_holes = true;
  // On ext4 a page written into a hole costs a block reservation of its
  // own, a third of a restore's writing: blocks allocated first take that
  // away. XFS writes as fast either way, and on tmpfs the pages would be
  // cleared once more before they are written.
  struct statfs fs {};
  const bool known = m_fd >= 0 && ::fstatfs(m_fd, &fs) == 0;
  m_allocateAhead = known && fs.f_type == EXT4_SUPER_MAGIC;
}

bool ImageSnapshot::WriteRun(const unsigned char* data, unsigned long long bytes, unsigned long long offset) {
  if (!image_snapshot_cpp::Transfer(m_fd, true, const_cast<unsigned char*>(data), bytes, offset)) return false;
  // Only a start: a failure shows in the sync that ends the restore.
  if (bytes >= image_snapshot_cpp::kWriteBehindRun)
    (void)::sync_file_range(m_fd, static_cast<off_t>(offset), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
  return true;
}

bool ImageSnapshot::WriteSkippingHoles(unsigned char* data, unsigned long long bytes, unsigned long long offset) {
  using image_snapshot_cpp::kHolePage;
  // One write at a time: what is a hole is decided and made in one step.
  std::lock_guard<std::mutex> lock(m_writtenLock);
  const unsigned long long end = offset + bytes;
  // A whole page of zeros that lies where nothing was written is left out;
  // everything between such pages goes in one transfer.
  unsigned long long pending = offset;
  const auto writeTo = [&](unsigned long long to) {
    if (to <= pending) return true;
    // The blocks are allocated before they are written (see
    // WriteZerosAsHoles). One that is full says so through the write.
    if (m_allocateAhead && to - pending >= image_snapshot_cpp::kAllocateAhead)
      (void)::fallocate(m_fd, 0, static_cast<off_t>(pending), static_cast<off_t>(to - pending));
    if (!WriteRun(data + (pending - offset), to - pending, pending)) return false;
    image_snapshot_cpp::Mark(m_written, pending, to);
    return true;
  };
  const auto isHole = [&](unsigned long long page) {
    return Common::AllZero(data + (page - offset), static_cast<std::size_t>(kHolePage)) &&
           !image_snapshot_cpp::Overlaps(m_written, page, page + kHolePage);
  };
  unsigned long long page = (offset + kHolePage - 1) / kHolePage * kHolePage;
  while (page + kHolePage <= end) {
    if (!isHole(page)) {
      page += kHolePage;
      continue;
    }
    if (!writeTo(page)) return false;
    while (page + kHolePage <= end && isHole(page)) page += kHolePage;
    pending = page;
  }
  return writeTo(end);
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
