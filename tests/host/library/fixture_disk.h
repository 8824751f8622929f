#pragma once

// The disk behind the committed archives of tests/host/archives/: 128 KiB of
// what disks hold (zeros, text, sparse binary tables, a little noise), made
// the same way on every machine so that an archive written once reads back
// against it forever.

#include <cstdint>
#include <vector>

namespace HostTest {

inline std::vector<unsigned char> FixtureDisk() {
  constexpr std::size_t kBytes = 128 << 10;
  std::vector<unsigned char> disk(kBytes, 0);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {  // xorshift64*: fixed by its definition, not by a library
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  };
  static const char* const kWords[] = {"sector ", "archive ", "volume ", "the ", "partition ",
                                       "backup\n", "restore ", "of ", "block ", "disk "};
  for (std::size_t block = 0; block < kBytes / 4096; ++block) {
    unsigned char* p = disk.data() + block * 4096;
    const std::uint64_t kind = next() % 16;
    switch (kind < 4 ? 0 : kind < 9 ? 1 : kind < 15 ? 2 : 3) {
      case 0:
        break;  // zeros
      case 1:
        for (std::size_t i = 0; i < 4096;) {
          for (const char* w = kWords[next() % 10]; *w != 0 && i < 4096; ++w) p[i++] = static_cast<unsigned char>(*w);
        }
        break;
      case 2:
        for (std::size_t i = 0; i < 4096; i += 8) {
          const std::uint64_t v = next() & 0x0000000F000000FFull;
          for (int k = 0; k < 8; ++k) p[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
        break;
      default:
        for (std::size_t i = 0; i < 4096; i += 8) {
          const std::uint64_t v = next();
          for (int k = 0; k < 8; ++k) p[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
    }
  }
  return disk;
}

}  // namespace HostTest
