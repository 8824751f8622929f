#pragma once

// Little- and big-endian loads and stores over raw bytes, for the on-disk
// formats. The caller has checked that the bytes lie inside its buffer.

#include <cstdint>

namespace Common {

constexpr std::uint16_t LoadLE16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t LoadLE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
constexpr std::uint64_t LoadLE64(const unsigned char* p) {
  return static_cast<std::uint64_t>(LoadLE32(p)) | static_cast<std::uint64_t>(LoadLE32(p + 4)) << 32;
}
constexpr void StoreLE16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
constexpr void StoreLE32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
constexpr void StoreLE64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A little-endian field of 1 to 8 bytes whose width the format gives at run
// time (registry values, packed records); wider widths read 8 bytes.
constexpr std::uint64_t LoadLE(const unsigned char* p, unsigned int width) {
  std::uint64_t v = 0;
  for (unsigned int i = width > 8 ? 8 : width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

constexpr void StoreLE(unsigned char* p, unsigned int width, std::uint64_t v) {
  for (unsigned int i = 0; i < (width > 8 ? 8 : width); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::uint16_t LoadBE16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
constexpr std::uint32_t LoadBE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
constexpr std::uint64_t LoadBE64(const unsigned char* p) {
  return static_cast<std::uint64_t>(LoadBE32(p)) << 32 | LoadBE32(p + 4);
}
constexpr void StoreBE16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
constexpr void StoreBE32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}
constexpr void StoreBE64(unsigned char* p, std::uint64_t v) {
  StoreBE32(p, static_cast<std::uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<std::uint32_t>(v));
}

// A big-endian field of 1 to 8 bytes whose width the format gives at run
// time (the dynamic-disk database's packed numbers); wider widths read 8.
constexpr std::uint64_t LoadBE(const unsigned char* p, unsigned int width) {
  std::uint64_t v = 0;
  for (unsigned int i = 0; i < (width > 8 ? 8 : width); ++i) v = v << 8 | p[i];
  return v;
}

constexpr void StoreBE(unsigned char* p, unsigned int width, std::uint64_t v) {
  for (unsigned int i = width > 8 ? 8 : width; i-- > 0; v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// A number of 2, 4 or 8 bytes stored in one byte order, for the layouts of
// on-disk structures: alignment 1, so a structure may lie at any offset of a
// buffer.
template <class T, bool kBigEndian>
struct StoredNumber {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  unsigned char b[sizeof(T)];

  constexpr T Get() const {
    if constexpr (kBigEndian) {
      if constexpr (sizeof(T) == 2) return LoadBE16(b);
      else if constexpr (sizeof(T) == 4) return LoadBE32(b);
      else return LoadBE64(b);
    } else {
      if constexpr (sizeof(T) == 2) return LoadLE16(b);
      else if constexpr (sizeof(T) == 4) return LoadLE32(b);
      else return LoadLE64(b);
    }
  }
  constexpr void Set(T v) {
    if constexpr (kBigEndian) {
      if constexpr (sizeof(T) == 2) StoreBE16(b, v);
      else if constexpr (sizeof(T) == 4) StoreBE32(b, v);
      else StoreBE64(b, v);
    } else {
      if constexpr (sizeof(T) == 2) StoreLE16(b, v);
      else if constexpr (sizeof(T) == 4) StoreLE32(b, v);
      else StoreLE64(b, v);
    }
  }
};
template <class T>
using LittleEndianNumber = StoredNumber<T, false>;
template <class T>
using BigEndianNumber = StoredNumber<T, true>;

}  // namespace Common
