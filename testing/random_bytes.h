#pragma once

// Random bytes for test images, four to a draw of a 32-bit engine. Byte by
// byte, the test programs' unoptimised code spent more on the draws and the
// vector's accessors than many tests on their own work (a 2 MiB volume is
// half a million draws this way, two million the other).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace Testing {

inline void FillRandom(std::mt19937& engine, void* data, std::size_t size) {
  unsigned char* const bytes = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = static_cast<std::uint32_t>(engine());
    std::memcpy(bytes + i, &word, size - i < 4 ? size - i : 4);
  }
}

inline void FillRandom(std::mt19937& engine, std::vector<unsigned char>& bytes) {
  FillRandom(engine, bytes.data(), bytes.size());
}

}  // namespace Testing
