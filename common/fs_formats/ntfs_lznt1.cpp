#include "common/fs_formats/ntfs_lznt1.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/endian.h"

namespace resizer {

long Lznt1Decompress(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) {
  std::memset(out, 0, outSize);
  std::size_t at = 0;
  std::size_t produced = 0;
  while (inSize - at > 2 && produced < outSize) {
    const long chunkIndex = static_cast<long>(produced / kLznt1ChunkBytes);
    const unsigned int header = Common::LoadLE16(in + at);
    at += 2;
    if (header == 0) break;
    unsigned char* chunk = out + produced;
    const std::size_t room = std::min(kLznt1ChunkBytes, outSize - produced);
    if ((header & 0x8000) == 0) {
      if ((header & 0xFFF) != 0xFFF) return chunkIndex;
      const std::size_t n = std::min({kLznt1ChunkBytes, inSize - at, room});
      std::memcpy(chunk, in + at, n);
      at += n;
      produced += room;
      if (n < kLznt1ChunkBytes) break;
      continue;
    }
    const std::size_t end = at + std::min<std::size_t>((header & 0xFFF) + 1, inSize - at);
    std::size_t pos = 0;
    while (at < end && pos < room) {
      const unsigned char flags = in[at++];
      for (unsigned int bit = 0; bit < 8 && at < end && pos < room; ++bit) {
        if ((flags >> bit & 1) == 0) {
          chunk[pos++] = in[at++];
          continue;
        }
        if (end - at < 2 || pos == 0) return chunkIndex;
        const unsigned int token = Common::LoadLE16(in + at);
        at += 2;
        unsigned int displacementBits = 4;
        while ((std::size_t{1} << displacementBits) < pos) ++displacementBits;
        const unsigned int lengthBits = 16 - displacementBits;
        const std::size_t back = (token >> lengthBits) + 1;
        if (back > pos) return chunkIndex;
        const std::size_t length = std::min<std::size_t>((token & ((1u << lengthBits) - 1)) + 3, room - pos);
        // Forward, byte by byte: the copy may overlap itself.
        for (std::size_t i = 0; i < length; ++i, ++pos) chunk[pos] = chunk[pos - back];
      }
    }
    at = end;
    produced += room;
  }
  return -1;
}

namespace ntfs_lznt1_cpp { namespace {

constexpr std::size_t kMinMatch = 3;
constexpr unsigned int kHashBits = 12;
// Candidates tried per position: enough for text, bounded for speed.
constexpr unsigned int kChainDepth = 24;

unsigned int Hash3(const unsigned char* p) {
  const unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

// One chunk of at most 4,096 bytes as a compressed chunk body at `out`
// (room for `capacity` bytes); the body's length, or 0 when it does not fit.
std::size_t CompressChunk(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t capacity) {
  std::vector<int> head(std::size_t{1} << kHashBits, -1);
  std::vector<int> previous(size, -1);
  std::size_t at = 0;
  std::size_t pos = 0;
  while (pos < size) {
    if (at >= capacity) return 0;
    const std::size_t flagsAt = at++;
    unsigned char flags = 0;
    for (unsigned int bit = 0; bit < 8 && pos < size; ++bit) {
      unsigned int displacementBits = 4;
      while ((std::size_t{1} << displacementBits) < pos) ++displacementBits;
      const unsigned int lengthBits = 16 - displacementBits;
      const std::size_t maxLength = std::min<std::size_t>(((std::size_t{1} << lengthBits) - 1) + kMinMatch, size - pos);
      std::size_t bestLength = 0;
      std::size_t bestBack = 0;
      if (size - pos >= kMinMatch) {
        unsigned int depth = 0;
        for (int candidate = head[Hash3(in + pos)]; candidate >= 0 && depth < kChainDepth;
             candidate = previous[static_cast<std::size_t>(candidate)], ++depth) {
          const auto from = static_cast<std::size_t>(candidate);
          std::size_t n = 0;
          while (n < maxLength && in[from + n] == in[pos + n]) ++n;
          if (n > bestLength) {
            bestLength = n;
            bestBack = pos - from;
            if (n == maxLength) break;
          }
        }
      }
      const std::size_t step = bestLength >= kMinMatch ? bestLength : 1;
      if (bestLength >= kMinMatch) {
        if (capacity - at < 2) return 0;
        const auto token =
            static_cast<std::uint16_t>(((bestBack - 1) << lengthBits) | (bestLength - kMinMatch));
        Common::StoreLE16(out + at, token);
        at += 2;
        flags = static_cast<unsigned char>(flags | (1u << bit));
      } else {
        if (capacity - at < 1) return 0;
        out[at++] = in[pos];
      }
      for (std::size_t i = 0; i < step; ++i, ++pos) {
        if (size - pos < kMinMatch) continue;
        const unsigned int h = Hash3(in + pos);
        previous[pos] = head[h];
        head[h] = static_cast<int>(pos);
      }
    }
    out[flagsAt] = flags;
  }
  return at;
}

} }  // namespace ntfs_lznt1_cpp

std::size_t Lznt1Compress(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outCapacity) {
  std::size_t at = 0;
  std::vector<unsigned char> body(kLznt1ChunkBytes + 2);
  for (std::size_t from = 0; from < inSize; from += kLznt1ChunkBytes) {
    const std::size_t n = std::min(kLznt1ChunkBytes, inSize - from);
    // A compressed body longer than the plain chunk does not pay.
    const std::size_t packed = ntfs_lznt1_cpp::CompressChunk(in + from, n, body.data(), kLznt1ChunkBytes);
    if (outCapacity - at < 2) return 0;
    if (packed != 0) {
      if (outCapacity - at - 2 < packed) return 0;
      Common::StoreLE16(out + at, static_cast<std::uint16_t>(0xB000 | (packed - 1)));
      std::memcpy(out + at + 2, body.data(), packed);
      at += 2 + packed;
    } else {
      if (outCapacity - at - 2 < kLznt1ChunkBytes) return 0;
      Common::StoreLE16(out + at, 0x3FFF);
      std::memcpy(out + at + 2, in + from, n);
      std::memset(out + at + 2 + n, 0, kLznt1ChunkBytes - n);
      at += 2 + kLznt1ChunkBytes;
    }
  }
  return at;
}

}  // namespace resizer
