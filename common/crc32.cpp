#include "common/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace Common {

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
  // zlib's length is a uInt; one gigabyte at a time stays well inside it.
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  const Bytef* p = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (size > 0) {
    const std::size_t piece = std::min(size, kPiece);
    value = crc32(value, p, static_cast<uInt>(piece));
    p += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace Common
