#include "common/fs_formats/ntfs_lznt1.h"

#include <algorithm>
#include <cstring>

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

}  // namespace resizer
