#pragma once

// Hand-made map areas for the reader's tests: a record block and items
// coded as the writers code them (offset steps, key steps, byte planes,
// compression), so that each field can be set to what a test needs,
// damaged values included.

#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/pipeline/compressor.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"

namespace ReaderTest {

struct MapItem {
  unsigned long long offset;
  unsigned int size;
  unsigned long long key = 0;
  long long code = -1;  // the stored offset code itself, when not -1
};

// Items coded with offset steps (and key steps when `keySteps`), in
// `itemSize` bytes each (12, 16 or 20), as byte planes.
inline std::vector<unsigned char> CodeItems(const std::vector<MapItem>& items, unsigned int itemSize, bool keySteps) {
  std::vector<unsigned char> bytes(items.size() * itemSize, 0);
  unsigned long long end = 0;
  unsigned long long key = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    unsigned char* p = bytes.data() + i * itemSize;
    const MapItem& item = items[i];
    if (item.size != 0 || itemSize != 12) {
      const long long d = static_cast<long long>(item.offset - end);
      unsigned long long code = d >= 0 ? 2ull * static_cast<unsigned long long>(d)
                                       : 2ull * static_cast<unsigned long long>(-d) + 1;
      unsigned long long offset = item.offset;
      if (item.code >= 0) {
        // The offset the reader will find for this code.
        code = static_cast<unsigned long long>(item.code);
        offset = (code & 1) != 0 ? end - code / 2 : end + code / 2;
      }
      Common::StoreLE64(p, code);
      Common::StoreLE32(p + 8, item.size);
      end = offset + item.size;
    }
    if (itemSize == 20) Common::StoreLE64(p + 12, keySteps ? item.key - key : item.key);
    if (itemSize == 16) Common::StoreLE32(p + 12, static_cast<std::uint32_t>(item.key));
    key = item.key;
  }
  resizer::Transpond(bytes.data(), itemSize, items.size());
  return bytes;
}

inline std::string Compress(const std::vector<unsigned char>& bytes, compression_algorithm algorithm) {
  std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(algorithm));
  std::string out(c->MaxOutputSize(bytes.size()), '\0');
  unsigned char spare = 0;
  out.resize(c->Process(bytes.empty() ? &spare : bytes.data(), bytes.size(), out.data(), out.size()));
  return out;
}

// Length byte, record block, compressed items.
inline std::string MapArea(resizer::StoreBuilder& header, const std::vector<unsigned char>& itemBytes,
                           compression_algorithm algorithm) {
  resizer::Encode(algorithm, header);
  std::string out(1 + header.GetSize(), '\0');
  out[0] = static_cast<char>(header.GetSize());
  header.Get(out.data() + 1);
  return out + Compress(itemBytes, algorithm);
}

struct SequentialHeader {
  unsigned int sectorSize = 512;
  unsigned int blockSize = 8;
  unsigned int blocksPerChunk = 16;
  unsigned int alignment = 0;
  bool dedup = false;
};

inline std::string SequentialMap(const SequentialHeader& h, const std::vector<MapItem>& items,
                                 compression_algorithm algorithm = compression_zlib0) {
  resizer::StoreBuilder b;
  b.AddU32(2, h.sectorSize);
  b.AddU32(3, h.blockSize);
  b.AddU32(4, h.blocksPerChunk);
  b.AddU32(5, h.alignment);
  b.AddU64(6, items.size());
  if (h.dedup) b.AddFlag(212);
  return MapArea(b, CodeItems(items, 12, false), algorithm);
}

inline std::string HybridMap(unsigned int sectorSize, unsigned int sectorsPerChunk, const std::vector<MapItem>& items,
                             bool custom = false, compression_algorithm algorithm = compression_zlib0) {
  resizer::StoreBuilder b;
  b.AddU32(2, sectorSize);
  b.AddU32(4, sectorsPerChunk);
  b.AddU64(6, items.size());
  if (custom) b.AddFlag(223);
  return MapArea(b, CodeItems(items, 20, true), algorithm);
}

// The disk map; `wide` false gives the old form with 16-byte items.
inline std::string DiskMap(unsigned int sectorSize, unsigned int sectorsPerChunk, const std::vector<MapItem>& items,
                           bool wide = true, compression_algorithm algorithm = compression_zlib0) {
  resizer::StoreBuilder b;
  if (wide) b.AddFlag(199);
  b.AddU32(2, sectorSize);
  b.AddU32(4, sectorsPerChunk);
  b.AddU64(6, items.size());
  return MapArea(b, CodeItems(items, wide ? 20 : 16, false), algorithm);
}

}  // namespace ReaderTest
