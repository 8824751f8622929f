#include "resizer/backup/sparse_memory_disk.h"

#include <algorithm>
#include <cstring>

#include "common/all_zero.h"
#include "resizer/errors.h"

namespace resizer {

Common::Error CheckSectorRange(Fdisk::DiskOp op, unsigned long long start, unsigned long long count,
                               unsigned long long sectors) {
  if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite)
    return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: unsupported disk operation");
  if (start > sectors || count > sectors - start) {
    if (op == Fdisk::DiskOpRead) return ReadError(COMMON_LOCATION);
    return WriteError(COMMON_LOCATION);
  }
  return Common::Error();
}

SparseMemoryDisk::SparseMemoryDisk(unsigned long long sectors, unsigned int sectorSize) : m_sectors(sectors) {
  m_sectorSize = sectorSize;
  m_maxAbsSector = sectors != 0 ? sectors - 1 : 0;
  m_maxLocus.sector = 63;
  m_maxLocus.head = 254;
  m_maxLocus.cylinder = m_maxAbsSector / (255ull * 63);
}

Common::Error SparseMemoryDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                     unsigned long long count) {
  Common::Error error = CheckSectorRange(op, start, count, m_sectors);
  if (error.Failed() || count == 0) return error;
  auto* bytes = static_cast<unsigned char*>(buffer);
  unsigned long long at = start * m_sectorSize;
  const unsigned long long end = (start + count) * m_sectorSize;
  std::lock_guard<std::mutex> lock(m_mutex);
  while (at < end) {
    const unsigned long long page = at / kPage, offset = at % kPage;
    const std::size_t n = static_cast<std::size_t>(std::min(end - at, kPage - offset));
    auto it = m_pages.find(page);
    if (op == Fdisk::DiskOpRead) {
      if (it != m_pages.end())
        std::memcpy(bytes, it->second.get() + offset, n);
      else
        std::memset(bytes, 0, n);
    } else {
      if (it == m_pages.end() && !Common::AllZero(bytes, n)) {
        auto fresh = std::make_unique<unsigned char[]>(kPage);
        std::memset(fresh.get(), 0, kPage);
        it = m_pages.emplace(page, std::move(fresh)).first;
      }
      if (it != m_pages.end()) std::memcpy(it->second.get() + offset, bytes, n);
    }
    bytes += n;
    at += n;
  }
  return Common::Error();
}

unsigned long long SparseMemoryDisk::HeldBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pages.size() * kPage;
}

}  // namespace resizer
