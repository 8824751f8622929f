#pragma once

// A sector device in memory that keeps only what was written to it, in
// pages allocated on the first write of bytes other than zeros; every other
// sector reads as zeros. The image reader rebuilds onto one a partition
// whose stored chunks are no sectors (a deduplicating image of a file
// system whose processor addresses its chunks), so that it can be read
// sector by sector as a restore writes it. Safe for writers on several
// threads.

#include <map>
#include <memory>
#include <mutex>

#include "fdisk/ver2c/simple_disk.h"

namespace resizer {

// Whether `count` sectors from `start` may be read or written on a device
// of `sectors` sectors: an operation other than a read or a write is an
// internal error, a range past the end a read or write error.
[[nodiscard]] Common::Error CheckSectorRange(Fdisk::DiskOp op, unsigned long long start, unsigned long long count,
                                             unsigned long long sectors);

class SparseMemoryDisk : public Fdisk::SimpleDisk {
 public:
  // `sectors` sectors of `sectorSize` bytes, with the shape of a disk of
  // 255 heads and 63 sectors per track.
  SparseMemoryDisk(unsigned long long sectors, unsigned int sectorSize);

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

  // Bytes held in pages.
  unsigned long long HeldBytes() const;

 private:
  static constexpr unsigned long long kPage = 65536;

  mutable std::mutex m_mutex;
  unsigned long long m_sectors;
  std::map<unsigned long long, std::unique_ptr<unsigned char[]>> m_pages;
};

}  // namespace resizer
