// The device a read-back rebuilds a custom-addressed volume onto: sectors
// written as a chunk read gave them are kept as the chunk's place, all
// others as bytes, and whatever mix of the two a rebuild writes, over each
// other in any order, reads back as a plain disk given the same writes.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "resizer/backup/chunk_backed_disk.h"

namespace chunk_backed_disk_test {

using resizer::ChunkBackedDisk;

constexpr unsigned int kSector = 512;
constexpr unsigned long long kChunkBytes = 8 * kSector;
constexpr unsigned long long kSectors = 256;

// Chunks whose bytes follow from their key and place; it counts nothing,
// it only answers.
class Chunks : public resizer::ChunkAccessor {
 public:
  Chunks() {
    m_sectorSize = kSector;
    m_maxAbsSector = 1000;
  }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override {
    return Common::Error(COMMON_LOCATION, 1, "no sectors here");
  }
  unsigned long long ChunkSize() override { return kChunkBytes; }
  void Read(unsigned long long chunk, unsigned long long offset, unsigned long long count, void* buffer) override {
    ASSERT_LE(offset + count, kChunkBytes);
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long i = 0; i < count; ++i) out[i] = Byte(chunk, offset + i);
  }
  static unsigned char Byte(unsigned long long chunk, unsigned long long at) {
    return static_cast<unsigned char>((chunk * 131 + at * 7 + at / 97) % 251 + 1);
  }
};

TEST(ChunkBackedDisk, AnyMixOfCopiedAndMadeWritesReadsAsAPlainDisk) {
  Chunks chunks;
  for (unsigned int seed : {1u, 2u, 3u, 4u, 5u}) {
    ChunkBackedDisk disk(kSectors, kSector, chunks);
    std::vector<unsigned char> model(kSectors * kSector, 0);
    std::mt19937 rng(seed);
    // One buffer the rebuild reads chunks into and writes from, as the
    // imaging core's batches do, and one it makes sectors in.
    std::vector<unsigned char> batch(4 * kChunkBytes);
    for (int step = 0; step < 400; ++step) {
      const unsigned int kind = rng() % 4;
      const unsigned long long start = rng() % kSectors;
      const unsigned long long count = 1 + rng() % std::min<unsigned long long>(kSectors - start, 24);
      if (kind == 0) {
        // Chunk pieces read into the batch, one after the other.
        unsigned long long at = 0;
        while (at < batch.size()) {
          const unsigned long long chunk = rng() % 6;
          const unsigned long long offset = (rng() % 8) * kSector;
          const unsigned long long n = std::min<unsigned long long>(kChunkBytes - offset, batch.size() - at);
          disk.Source().Read(chunk, offset, n, batch.data() + at);
          at += n;
        }
        continue;
      }
      std::vector<unsigned char> made;
      const unsigned char* from = nullptr;
      const unsigned long long n = std::min<unsigned long long>(count, batch.size() / kSector);
      if (kind == 1) {
        // Copied sectors, some changed after their read.
        const unsigned long long within = rng() % (batch.size() / kSector - n + 1);
        if (rng() % 3 == 0) batch[(within + rng() % n) * kSector + rng() % kSector] ^= 0x40;
        from = batch.data() + within * kSector;
      } else {
        made.resize(n * kSector);
        const bool zeros = kind == 3;
        for (auto& b : made) b = zeros ? 0 : static_cast<unsigned char>(rng());
        from = made.data();
      }
      ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpWrite, start, const_cast<unsigned char*>(from), n).IsSuccess());
      std::memcpy(model.data() + start * kSector, from, n * kSector);

      std::vector<unsigned char> got(kSectors * kSector);
      const unsigned long long a = rng() % kSectors, m = 1 + rng() % (kSectors - a);
      ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, a, got.data(), m).IsSuccess());
      ASSERT_EQ(std::memcmp(got.data(), model.data() + a * kSector, m * kSector), 0) << seed << " " << step;
    }
    std::vector<unsigned char> all(kSectors * kSector);
    ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 0, all.data(), kSectors).IsSuccess());
    EXPECT_EQ(all, model) << seed;
    EXPECT_GT(disk.ChunkSectors(), 0u) << seed;
    // The rebuild's reads are forgotten; what was kept reads the same.
    disk.EndRebuild();
    ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 0, all.data(), kSectors).IsSuccess());
    EXPECT_EQ(all, model) << seed;
  }
}

TEST(ChunkBackedDisk, CopiedSectorsAreKeptAsPlacesAndOutsideTheDiskIsRefused) {
  Chunks chunks;
  ChunkBackedDisk disk(64, kSector, chunks);
  std::vector<unsigned char> batch(2 * kChunkBytes);
  disk.Source().Read(3, 0, kChunkBytes, batch.data());
  disk.Source().Read(4, 0, kChunkBytes, batch.data() + kChunkBytes);
  ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpWrite, 10, batch.data(), 16).IsSuccess());
  EXPECT_EQ(disk.ChunkSectors(), 16u);
  // No bytes of the copy are held: the pages hold nothing.
  disk.EndRebuild();
  EXPECT_LT(disk.HeldBytes(), 1024u);
  std::vector<unsigned char> one(kSector);
  ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 18, one.data(), 1).IsSuccess());
  EXPECT_EQ(one[5], Chunks::Byte(4, 5));
  EXPECT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 63, one.data(), 2).Failed());
  EXPECT_TRUE(disk.IoOp(Fdisk::DiskOpWrite, 64, one.data(), 1).Failed());
  // A sector written once the reads are forgotten is held as bytes.
  ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpWrite, 12, batch.data(), 1).IsSuccess());
  EXPECT_EQ(disk.ChunkSectors(), 15u);
}

}  // namespace
