#include "fdisk/md_superblock.h"

#include "common/endian.h"

namespace Fdisk {
namespace Md {

unsigned long long Superblock090Byte(unsigned long long bytes) {
  constexpr unsigned long long kReserved = 64ull << 10;
  const unsigned long long aligned = bytes & ~(kReserved - 1);
  return aligned >= 2 * kReserved ? aligned - kReserved : 0;
}

unsigned long long Superblock10Byte(unsigned long long bytes) {
  constexpr unsigned long long kBefore = 8ull << 10;
  constexpr unsigned long long kAlign = 4ull << 10;
  if (bytes < 2 * kBefore) return 0;
  return (bytes - kBefore) & ~(kAlign - 1);
}

std::optional<Superblock> Decode(std::span<const unsigned char> at, unsigned long long byte) {
  if (at.size() < kHeadBytes || Common::LoadLE32(at.data()) != kMagic) return std::nullopt;
  Superblock found{Common::LoadLE32(at.data() + 4), Common::LoadLE32(at.data() + 8)};
  if (found.major == 0) return found.minor == 90 ? std::optional<Superblock>(found) : std::nullopt;
  if (found.major != 1 || at.size() < kSuperOffsetEnd) return std::nullopt;
  // Version 1 keeps its feature map where 0.90 keeps its minor, and no
  // minor at all: its place says it (1.0 at the end).
  if (Common::LoadLE64(at.data() + kSuperOffsetField) != byte / 512 || byte % 512 != 0) return std::nullopt;
  found.minor = 0;
  return found;
}

}  // namespace Md
}  // namespace Fdisk
