#pragma once

// The UTF-8 bytes of one code point, below 0x200000. Nothing is checked: a
// surrogate's value gets its three-byte form and a point past U+10FFFF its
// four-byte one, since the callers pass an unpaired unit through or refuse
// it themselves, each as its own text asks; a point is never checked twice.

#include <string>

namespace Common {

// Writes the point's 1 to 4 bytes to `bytes` and returns how many.
inline unsigned int EncodeUtf8(unsigned int point, unsigned char* bytes) {
  if (point < 0x80) {
    bytes[0] = static_cast<unsigned char>(point);
    return 1;
  }
  if (point < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (point >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (point & 0x3F));
    return 2;
  }
  if (point < 0x10000) {
    bytes[0] = static_cast<unsigned char>(0xE0 | (point >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (point & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<unsigned char>(0xF0 | (point >> 18));
  bytes[1] = static_cast<unsigned char>(0x80 | ((point >> 12) & 0x3F));
  bytes[2] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
  bytes[3] = static_cast<unsigned char>(0x80 | (point & 0x3F));
  return 4;
}

inline void AppendUtf8(std::string& out, unsigned int point) {
  unsigned char bytes[4];
  out.append(reinterpret_cast<const char*>(bytes), EncodeUtf8(point, bytes));
}

}  // namespace Common
