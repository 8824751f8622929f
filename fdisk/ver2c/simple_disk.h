#pragma once

// The sector interface of every disk, partition, volume and image: a device
// of equal-sized sectors numbered from 0. Kept header-only so that test
// doubles and other layers can implement it without linking the engine.

#include "common/error.h"
#include "fdisk/ver2c/locus.h"

namespace Common {
class AsyncOperation;
}

namespace Fdisk {

enum DiskOp : int {
  DiskOpRead = 2,
  DiskOpWrite = 3,
};

class SimpleDisk {
 public:
  virtual ~SimpleDisk() = default;

  virtual unsigned int GetSectorSize() const { return m_sectorSize; }
  virtual unsigned long long GetMaxAbsSector() const { return m_maxAbsSector; }
  virtual const Locus& GetMaxLocus() const { return m_maxLocus; }
  // Transfers `count` sectors from sector `start` between the device and
  // `buffer` (count × sector size bytes). Failures are returned, not thrown.
  [[nodiscard]] virtual Common::Error IoOp(DiskOp op, unsigned long long start, void* buffer,
                                           unsigned long long count) = 0;
  // The pending transfer, or null when the device works only synchronously
  // (the caller then uses IoOp).
  virtual Common::AsyncOperation* AsyncIoOp(DiskOp /*op*/, unsigned long long /*start*/,
                                            void* /*buffer*/, unsigned long long /*count*/) {
    return nullptr;
  }

 protected:
  SimpleDisk() = default;
  SimpleDisk(const SimpleDisk&) = default;
  SimpleDisk& operator=(const SimpleDisk&) = default;

  unsigned int m_sectorSize = 0;
  unsigned long long m_maxAbsSector = 0;
  Locus m_maxLocus;
};

}  // namespace Fdisk
