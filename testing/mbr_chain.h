#pragma once

// Writes long EBR chains straight into an image file, for tests and
// benchmarks of chain walks: sfdisk makes at most 60 partitions on a file.
// Header-only, so that a benchmark can use it without the testing library.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Testing {

inline void PutMbrChainEntry(unsigned char* sector, unsigned int slot, unsigned char type, unsigned long long first,
                             unsigned long long count) {
  unsigned char* e = sector + 446 + 16 * slot;
  e[4] = type;
  for (unsigned int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<unsigned char>(first >> (8 * i));
    e[12 + i] = static_cast<unsigned char>(count >> (8 * i));
  }
}

// An MBR (sector 0) with one extended partition (type 0x05) at extStart that
// holds `count` logical partitions of type 0x83: EBR i at extStart + i *
// stride, its logical partition `gap` sectors after it and stride - gap
// sectors long. The file must be large enough; false when a write failed.
inline bool WriteMbrChain(const std::string& path, unsigned long long extStart, unsigned int count,
                          unsigned int stride = 128, unsigned int gap = 64) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  std::vector<unsigned char> sector(512, 0);
  PutMbrChainEntry(sector.data(), 0, 0x05, extStart, static_cast<unsigned long long>(count) * stride);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  ok = ok && ::pwrite(fd, sector.data(), 512, 0) == 512;
  for (unsigned int i = 0; i < count && ok; ++i) {
    std::fill(sector.begin(), sector.end(), 0);
    PutMbrChainEntry(sector.data(), 0, 0x83, gap, stride - gap);
    if (i + 1 < count) PutMbrChainEntry(sector.data(), 1, 0x05, static_cast<unsigned long long>(i + 1) * stride, stride);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    const unsigned long long at = (extStart + static_cast<unsigned long long>(i) * stride) * 512;
    ok = ::pwrite(fd, sector.data(), 512, static_cast<off_t>(at)) == 512;
  }
  ::close(fd);
  return ok;
}

}  // namespace Testing
