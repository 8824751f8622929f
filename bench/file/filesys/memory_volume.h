#pragma once

// The volume the driver benchmarks run over: bytes in memory, read and
// written by copying, with no check of the range or count and nothing
// counted, so that the figures are the driver's own.

#include <cstring>
#include <utility>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"

namespace BenchFilesys {

class MemoryVolume : public Fdisk::SimpleDisk {
 public:
  static constexpr unsigned int kSector = 512;

  // `bytes`: whole 512-byte sectors.
  explicit MemoryVolume(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {
    m_sectorSize = kSector;
    m_maxAbsSector = m_bytes.size() / kSector - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    unsigned char* at = m_bytes.data() + start * kSector;
    if (op == Fdisk::DiskOpRead)
      std::memcpy(buffer, at, count * kSector);
    else
      std::memcpy(at, buffer, count * kSector);
    return Common::Error();
  }
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace BenchFilesys
