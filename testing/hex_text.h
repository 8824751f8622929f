#pragma once

// Bytes as two lower-case hex digits each, nothing between them: the form
// od, xxd -p, hashlib's hexdigest and the tools' key options write, which
// tests compare with.

#include <cstddef>
#include <string>

namespace Testing {

inline std::string HexText(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned char* const bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace Testing
