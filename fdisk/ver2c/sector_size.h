#pragma once

// Sector sizes that the engine accepts from a device before it sizes any
// buffer by them.

#include "common/error.h"

namespace Fdisk {

class SimpleDisk;

namespace Utility {
// n when n is a non-zero power of two, else 0.
constexpr unsigned int VerifyDiskSectorSize(unsigned int n) {
  return n != 0 && (n & (n - 1)) == 0 ? n : 0;
}
}  // namespace Utility

// The smallest sector size a device may report.
constexpr unsigned int kMinSectorSize = 512;

// Success when the device's sector size is a power of two of at least 512
// bytes; otherwise 0x102002.
[[nodiscard]] Common::Error CheckSectorSize(const SimpleDisk& disk);

}  // namespace Fdisk
