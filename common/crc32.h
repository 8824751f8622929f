#pragma once

// CRC-32 (the zlib / ISO-HDLC polynomial, as GPT, ZIP and the key blobs use
// it) over ranges of any length: zlib takes at most 4 GiB less one byte per
// call, so longer ranges are fed in pieces.

#include <cstddef>
#include <cstdint>

namespace Common {

// CRC-32 of [data, data + size), continuing from `crc` (0 starts a new one),
// so that Crc32(b, Crc32(a)) is the CRC of a followed by b.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace Common
