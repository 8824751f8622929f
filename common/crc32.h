#pragma once

// CRC-32 (the zlib / ISO-HDLC polynomial, as GPT, ZIP and the key blobs use
// it) over ranges of any length.

#include <cstddef>
#include <cstdint>

namespace Common {

// CRC-32 of [data, data + size), continuing from `crc` (0 starts a new one),
// so that Crc32(b, Crc32(a)) is the CRC of a followed by b.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);
// The CRC-32 of a followed by b from the CRC-32 of each and b's length:
// what Crc32(b, first) gives, without b's bytes at hand.
std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

// CRC-32C (Castagnoli, reflected 0x82F63B78) as the Linux kernel's
// crc32c_le computes it for ext4 and XFS: `crc` is the raw running value,
// with no inversion on entry or exit (the file systems start from ~0 and
// store the result as it is, or inverted, themselves).
std::uint32_t Crc32cRaw(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace Common
