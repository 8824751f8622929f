#include "testing/fdisk_disks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/int_math.h"
#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"

namespace Testing {
namespace {

Common::Error FdiskOverrun() {
  return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kIoOpOverrun, TEXT_FDISK_ERROR_DISK_IO_OP_OVERRUN);
}

}  // namespace

void FdiskSetShape(Fdisk::Locus& locus, unsigned long long& maxAbsSector, unsigned long long sectors,
                   const FdiskGeometry& geometry) {
  maxAbsSector = sectors ? sectors - 1 : 0;
  locus.sector = geometry.sectorsPerTrack;
  locus.head = geometry.highestHead;
  const unsigned long long perCylinder = (geometry.highestHead + 1ull) * geometry.sectorsPerTrack;
  locus.cylinder = perCylinder ? maxAbsSector / perCylinder : 0;
}

Common::Error FdiskInjectedError() {
  return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kTest, TEXT_FDISK_ERROR_TEST);
}

MemoryDisk::MemoryDisk(unsigned long long sectors, unsigned int sectorSize, FdiskGeometry geometry)
    : m_data(static_cast<std::size_t>(sectors * sectorSize)) {
  m_sectorSize = sectorSize;
  FdiskSetShape(m_maxLocus, m_maxAbsSector, sectors, geometry);
}

Common::Error MemoryDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                               unsigned long long count) {
  const unsigned long long sectors = m_sectorSize ? m_data.size() / m_sectorSize : 0;
  if (!Common::RangeInside(start, count, sectors)) return FdiskOverrun();
  const std::size_t offset = static_cast<std::size_t>(start * m_sectorSize);
  const std::size_t bytes = static_cast<std::size_t>(count * m_sectorSize);
  if (op == Fdisk::DiskOpWrite) {
    ++m_writes;
    if (bytes) std::memcpy(m_data.data() + offset, buffer, bytes);
  } else {
    ++m_reads;
    if (bytes) std::memcpy(buffer, m_data.data() + offset, bytes);
  }
  return Common::Error();
}

FileDisk::FileDisk(const std::string& path, unsigned long long sectors, unsigned int sectorSize,
                   FdiskGeometry geometry)
    : m_path(path) {
  m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(sectors * sectorSize)) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_sectorSize = sectorSize;
  FdiskSetShape(m_maxLocus, m_maxAbsSector, m_fd >= 0 ? sectors : 0, geometry);
}

std::unique_ptr<FileDisk> FileDisk::Open(const std::string& path, unsigned int sectorSize,
                                         FdiskGeometry geometry) {
  std::unique_ptr<FileDisk> disk(new FileDisk());
  disk->m_path = path;
  disk->m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  unsigned long long sectors = 0;
  struct stat st {};
  if (disk->m_fd >= 0 && ::fstat(disk->m_fd, &st) == 0)
    sectors = static_cast<unsigned long long>(st.st_size) / sectorSize;
  disk->m_sectorSize = sectorSize;
  FdiskSetShape(disk->m_maxLocus, disk->m_maxAbsSector, sectors, geometry);
  return disk;
}

FileDisk::~FileDisk() {
  if (m_fd >= 0) ::close(m_fd);
}

Common::Error FileDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                             unsigned long long count) {
  if (m_fd < 0) return FdiskInjectedError().AddPosixError(EBADF);
  if (!Common::RangeInside(start, count, m_maxAbsSector + 1)) return FdiskOverrun();
  unsigned char* p = static_cast<unsigned char*>(buffer);
  unsigned long long left = count * m_sectorSize;
  off_t offset = static_cast<off_t>(start * m_sectorSize);
  while (left > 0) {
    const ssize_t n = op == Fdisk::DiskOpWrite ? ::pwrite(m_fd, p, left, offset) : ::pread(m_fd, p, left, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FdiskInjectedError().AddPosixError(n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<unsigned long long>(n);
    offset += n;
  }
  return Common::Error();
}

FaultyDisk::FaultyDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
  m_sectorSize = inner->GetSectorSize();
  m_maxAbsSector = inner->GetMaxAbsSector();
  m_maxLocus = inner->GetMaxLocus();
}

void FaultyDisk::FailSector(unsigned long long sector, int op) { m_badSectors.push_back({sector, op}); }

void FaultyDisk::FailCall(unsigned int n) { m_failCall = n; }

Common::Error FaultyDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                               unsigned long long count) {
  const unsigned int call = ++m_calls;
  if (m_failAll || call == m_failCall) return FdiskInjectedError();
  for (const BadSector& bad : m_badSectors) {
    if ((bad.op == 0 || bad.op == op) && bad.sector >= start && bad.sector - start < count)
      return FdiskInjectedError();
  }
  return m_inner->IoOp(op, start, buffer, count);
}

}  // namespace Testing
