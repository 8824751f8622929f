#pragma once

// Whether every byte of a buffer is zero, at memcmp's width: the first byte
// is zero and every byte equals the one before it. Holes of sparse images
// and files are found through it a page at a time, so a byte-by-byte loop
// would cost the whole restore its speed.

#include <cstddef>
#include <cstring>

namespace Common {

inline bool AllZero(const void* data, std::size_t size) noexcept {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace Common
