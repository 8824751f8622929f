#pragma once

// Hand-made partition streams for the reader's tests: chunks cut on the
// grid of a sequential stream (block bitmap, then the compressed present
// blocks) from a patterned partition, and the map after them. The
// sectors a reader must return are known from the pattern and the used
// blocks.

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/resizer/backup/map_fixture.h"

namespace ReaderTest {

inline unsigned char PatternByte(unsigned long long sector, unsigned int i) {
  return static_cast<unsigned char>(((sector * 131 + i * 7) % 255) + 1);
}

struct StreamSpec {
  unsigned long long sectors = 1000;  // partition sectors
  SequentialHeader header;
  compression_algorithm algorithm = compression_zlib0;
  // Block j of the chunk grid (stream sector = partition sector + A) is stored.
  std::function<bool(unsigned long long)> used = [](unsigned long long) { return true; };
  bool shuffle = false;        // chunks lie in the archive out of chunk order
  std::size_t prefix = 4096;   // archive bytes before the first chunk
};

struct BuiltStream {
  std::string archive;
  resizer::PositionAndSize where;
  std::vector<unsigned char> expected;  // the partition as a reader must see it
  std::vector<MapItem> items;
};

inline BuiltStream BuildStream(const StreamSpec& spec) {
  const SequentialHeader& h = spec.header;
  const unsigned long long ss = h.sectorSize;
  const unsigned long long B = h.blockSize;
  const unsigned long long C = B * h.blocksPerChunk;
  const unsigned long long chunks = (spec.sectors + h.alignment + C - 1) / C;
  BuiltStream out;
  out.expected.assign(spec.sectors * ss, 0);
  std::vector<std::string> stored(chunks);
  for (unsigned long long k = 0; k < chunks; ++k) {
    std::vector<unsigned char> bitmap((h.blocksPerChunk + 7) / 8, 0);
    std::vector<unsigned char> data;
    for (unsigned long long b = 0; b < h.blocksPerChunk; ++b) {
      const unsigned long long j = k * h.blocksPerChunk + b;
      if (!spec.used(j)) continue;
      bitmap[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
      for (unsigned long long p = j * B; p < (j + 1) * B; ++p) {
        const long long s = static_cast<long long>(p) - static_cast<long long>(h.alignment);
        for (unsigned int i = 0; i < ss; ++i) {
          const bool inside = s >= 0 && static_cast<unsigned long long>(s) < spec.sectors;
          const unsigned char byte = inside ? PatternByte(static_cast<unsigned long long>(s), i) : 0;
          data.push_back(byte);
          if (inside) out.expected[static_cast<std::size_t>(s) * ss + i] = byte;
        }
      }
    }
    if (data.empty()) continue;
    stored[k] = std::string(bitmap.begin(), bitmap.end()) + Compress(data, spec.algorithm);
  }
  std::vector<unsigned long long> order;
  for (unsigned long long k = 0; k < chunks; ++k)
    if (!stored[k].empty()) order.push_back(k);
  if (spec.shuffle) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  out.archive = std::string(spec.prefix, 'P');
  std::vector<unsigned long long> offsets(chunks, 0);
  for (unsigned long long k : order) {
    offsets[k] = out.archive.size();
    out.archive += stored[k];
  }
  unsigned long long n = 0;
  for (unsigned long long k = 0; k < chunks; ++k)
    if (!stored[k].empty()) n = k + 1;
  for (unsigned long long k = 0; k < n; ++k)
    out.items.push_back({offsets[k], static_cast<unsigned int>(stored[k].size())});
  const std::string map = SequentialMap(h, out.items, spec.algorithm);
  out.where = {out.archive.size(), map.size()};
  out.archive += map;
  return out;
}

}  // namespace ReaderTest
