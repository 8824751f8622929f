#include "common/crc32.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>

namespace Common {

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
  // ISA-L's gzip CRC is zlib's, value for value and with the same running
  // convention, in about a tenth of its time (the file archive checks one
  // over every byte it writes and reads).
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t piece = std::min(size, kPiece);
    crc = crc32_gzip_refl(crc, p, piece);
    p += piece;
    size -= piece;
  }
  return crc;
}

std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
  return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

std::uint32_t Crc32cRaw(std::uint32_t crc, const void* data, std::size_t size) {
  // ISA-L's iSCSI CRC is the raw CRC-32C, with the processor's instruction
  // where it has one; its length is an int.
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    const std::size_t piece = std::min(size, kPiece);
    crc = crc32_iscsi(p, static_cast<int>(piece), crc);
    p += piece;
    size -= piece;
  }
  return crc;
}

}  // namespace Common
