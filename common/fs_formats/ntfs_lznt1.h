#pragma once

// LZNT1, the compression of NTFS compression units: one decoder for the
// imaging processor (which decompresses units as it moves them) and for the
// driver (which reads compressed files), and the encoder the driver writes
// compressed units with.

#include <cstddef>

namespace resizer {

// The bytes one LZNT1 chunk expands to.
constexpr std::size_t kLznt1ChunkBytes = 4096;

// Expands the chunks in `in` (`inSize` bytes, the unit's stored clusters)
// into exactly `outSize` bytes at `out`; whatever the chunks do not produce
// reads as zeros (after a 0 chunk header, behind a chunk whose data end
// early). Answers -1 when the stream is sound, else the index of the first
// damaged chunk: a stored chunk of another length than 4,096 bytes, or a
// back reference that is cut off, stands at the chunk's first byte or
// reaches before the chunk. `out` must not overlap `in`.
long Lznt1Decompress(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize);

// Encodes `inSize` bytes into chunks at `out`, each chunk compressed where
// that is shorter and stored whole otherwise; a last chunk shorter than
// 4,096 bytes is compressed or, when that does not pay, stored padded with
// zeros to its full length. Answers the bytes written, or 0 when they would
// not fit into `outCapacity` (the caller then keeps the data as it is).
std::size_t Lznt1Compress(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outCapacity);

}  // namespace resizer
