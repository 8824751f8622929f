// The deduplicating stream over hand-made maps: reads by key with zeros
// where nothing or less is stored, the restore pipeline onto targets of
// both sector sizes, and the refusals of what it cannot serve or what a
// damaged map says.

#include "resizer/backup/hybrid_image_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/pipeline/job_queue.h"
#include "resizer/errors.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "tests/resizer/backup/map_fixture.h"
#include "tests/resizer/error_text.h"

namespace hybrid_stream_test {

using ReaderTest::MapItem;
using ResizerTest::CodeOf;
using resizer::HybridImageStream;

// A stream of `sectors` sectors cut into chunks of `chunkSectors`; chunk k
// holds random bytes followed by `zeros[k]` zero bytes (its tail is not
// stored). Chunks listed in `absent` are not in the map; `order` gives the
// archive order of the others.
struct HandMade {
  unsigned int sectorSize = 512;
  unsigned int chunkSectors = 16;
  unsigned long long sectors = 200;
  compression_algorithm algorithm = compression_zlib0;
  std::vector<unsigned long long> absent;
  bool reverse = false;

  std::string archive;
  resizer::PositionAndSize where;
  std::vector<unsigned char> expected;  // what the stream reads as

  void Build(const std::vector<unsigned long long>& keysOverride = {}) {
    const unsigned long long C = chunkSectors;
    const unsigned long long chunks = (sectors + C - 1) / C;
    expected.assign(sectors * sectorSize, 0);
    std::mt19937 random(5);
    std::vector<unsigned long long> keys = keysOverride;
    if (keys.empty())
      for (unsigned long long k = 0; k < chunks; ++k)
        if (std::find(absent.begin(), absent.end(), k) == absent.end()) keys.push_back(k * C);
    std::vector<std::string> stored(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Chunk i keeps (i * 1000 + 100) mod chunk bytes bytes; the rest is zero.
      const unsigned long long bytes = C * sectorSize;
      const unsigned long long kept = keys.size() == 1 ? bytes : (i * 1000 + 100) % bytes;
      std::vector<unsigned char> data(kept);
      for (unsigned char& b : data) b = static_cast<unsigned char>(random() | 1);
      const unsigned long long at = keys[i] * sectorSize;
      for (unsigned long long b = 0; b < kept && at + b < expected.size(); ++b) expected[at + b] = data[b];
      stored[i] = ReaderTest::Compress(data, algorithm);
    }
    archive = std::string(4096, 'P');
    std::vector<MapItem> items(keys.size());
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = reverse ? order.size() - 1 - i : i;
    for (std::size_t i : order) {
      items[i] = {archive.size(), static_cast<unsigned int>(stored[i].size()), keys[i]};
      archive += stored[i];
    }
    const std::string map = ReaderTest::HybridMap(sectorSize, chunkSectors, items, false, algorithm);
    where = {archive.size(), map.size()};
    archive += map;
  }
};

std::vector<unsigned char> ReadAll(Fdisk::SimpleDisk& disk, unsigned long long sectors, unsigned int seed) {
  const unsigned int ss = disk.GetSectorSize();
  std::vector<unsigned char> out(sectors * ss, 0xEE);
  std::mt19937 random(seed);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + random() % 41);
    EXPECT_TRUE(disk.IoOp(Fdisk::DiskOpRead, s, out.data() + s * ss, n).IsSuccess()) << s;
    s += n;
  }
  return out;
}

class HybridStream : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
};

TEST_F(HybridStream, ReadsServeStoredChunksAndZerosWhereNothingOrLessIsStored) {
  for (compression_algorithm algorithm : {compression_none, compression_zlib0}) {
    HandMade h;
    h.algorithm = algorithm;
    h.absent = {2, 5};  // sectors 32..47 and 80..95 read as zeros
    h.reverse = true;
    h.Build();
    Testing::MemoryFile file(h.archive);
    HybridImageStream stream(&file, h.where, h.sectors);
    EXPECT_EQ(stream.GetChunkCount(), 11u);
    EXPECT_EQ(stream.GetChunkBlocks(), 16u);
    EXPECT_EQ(stream.GetBlockSize(), 1u);
    EXPECT_EQ(stream.ChunkSize(), 16u * 512);
    EXPECT_EQ(ReadAll(stream, h.sectors, 3), h.expected);
    // Chunk-level reads: the key's bytes, zero past the stored length.
    std::vector<unsigned char> part(300, 0xEE);
    stream.Read(16, 1000, 300, part.data());  // across its stored end (1100)
    EXPECT_TRUE(std::equal(part.begin(), part.end(), h.expected.begin() + 16 * 512 + 1000));
    stream.Read(32, 0, 300, part.data());
    EXPECT_EQ(part, std::vector<unsigned char>(300, 0));
    EXPECT_INTERNAL(stream.Read(16, 8100, 200, part.data()), "Internal error: read outside of the chunk");
    // The stored bytes of an item as they lie in the archive.
    std::vector<unsigned char> raw(stream.GetChunkSize(3));
    EXPECT_EQ(stream.ReadChunk(3, raw.data()), raw.size());
    EXPECT_EQ(0, std::memcmp(raw.data(), h.archive.data() + stream.GetChunkOffset(3), raw.size()));
  }
}

TEST_F(HybridStream, RefusesWhatItCannotServe) {
  HandMade h;
  h.Build();
  Testing::MemoryFile file(h.archive);
  HybridImageStream stream(&file, h.where, h.sectors);
  std::vector<unsigned char> buffer(512 * 4);
  EXPECT_INTERNAL((void)stream.IoOp(Fdisk::DiskOpWrite, 0, buffer.data(), 1),
                  "Internal error: attempt to write to HybridImageStream");
  EXPECT_INTERNAL((void)stream.IoOp(Fdisk::DiskOpRead, 200, buffer.data(), 1),
                  "Internal error: start sector is outside input stream");
  EXPECT_INTERNAL((void)stream.IoOp(Fdisk::DiskOpRead, 198, buffer.data(), 3),
                  "Internal error: end sector is outside input stream");
  EXPECT_TRUE(stream.IoOp(Fdisk::DiskOpRead, 500, buffer.data(), 0).IsSuccess());
  EXPECT_INTERNAL(stream.ReadRawChunk(0), "Internal error: ReadRawChunk is not supported");
  Testing::MemoryDisk target(400);
  EXPECT_INTERNAL(stream.CopyTo(&target, 0, 200, nullptr, nullptr, nullptr, &stream),
                  "Internal error: unsupported partial copy for hybrid image");

  // Keys that are the processor's own addresses are no sectors.
  const std::string custom = ReaderTest::HybridMap(512, 16, {{4096, 10, 7}}, true);
  Testing::MemoryFile customFile(h.archive.substr(0, h.where.position) + custom);
  HybridImageStream addressed(&customFile, {h.where.position, custom.size()}, 200);
  EXPECT_TRUE(addressed.CustomAddressing());
  EXPECT_INTERNAL((void)addressed.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1),
                  "Internal error: IoOp is not supported for this FS");
  EXPECT_INTERNAL(addressed.CopyTo(&target, 0, 200, nullptr, nullptr, nullptr, nullptr),
                  "Internal error: restore w/o resize is not supported for this FS");
}

// What the map says is checked before it addresses anything: a chunk size
// of 0, a sector size that no disk has, keys that repeat or fall back.
TEST_F(HybridStream, ADamagedMapIsTheCorruptImage) {
  struct Case {
    const char* name;
    unsigned int sectorSize;
    unsigned int chunkSectors;
    std::vector<MapItem> items;
  };
  const std::vector<Case> cases = {
      {"chunk of 0 sectors", 512, 0, {{4096, 10, 0}}},
      {"sector size 0", 0, 16, {{4096, 10, 0}}},
      {"sector size 1000", 1000, 16, {{4096, 10, 0}}},
      {"sector size 256", 256, 16, {{4096, 10, 0}}},
      {"a key repeats", 512, 16, {{4096, 10, 0}, {4106, 10, 16}, {4116, 10, 16}}},
      {"a key falls back", 512, 16, {{4096, 10, 32}, {4106, 10, 16}}},
  };
  for (const Case& c : cases) {
    const std::string map = ReaderTest::HybridMap(c.sectorSize, c.chunkSectors, c.items);
    Testing::MemoryFile file(std::string(4200, 'P') + map);
    EXPECT_EQ(CodeOf([&] { HybridImageStream s(&file, {4200, map.size()}, 200); }), 0x70020u) << c.name;
  }
  // A stored size beyond what the archive holds.
  const std::string map = ReaderTest::HybridMap(512, 16, {{4096, 5000, 0}});
  Testing::MemoryFile file(std::string(4200, 'P') + map);
  EXPECT_EQ(CodeOf([&] { HybridImageStream s(&file, {4200, map.size()}, 200); }), 0x70020u);
  // Reaching the stream through the opener: the same answer.
  EXPECT_EQ(CodeOf([&] { delete resizer::ImageStream::OpenStream(&file, nullptr, {4200, map.size()}, 200, true, nullptr); }),
            0x70020u);
}

TEST_F(HybridStream, CopyToWritesEveryChunkOnTargetsOfBothSectorSizesWithOneAndEightWorkers) {
  for (unsigned int workers : {1u, 8u}) {
    Common::SetProcessorCountForTesting(workers);
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::to_string(workers) + (async ? " async" : " sync"));
      HandMade h;
      h.sectors = 203;  // the last chunk is cut to the stream's end
      h.absent = {4};
      h.reverse = true;
      h.Build();
      Testing::ScriptedArchiveFile file(h.archive);
      if (async) file.AnswerAsyncReads();
      HybridImageStream stream(&file, h.where, h.sectors);
      // 512-byte target at sector 100; the sectors around stay untouched.
      Testing::MemoryDisk target(400);
      std::memset(target.Data().data(), 0xAB, target.Data().size());
      unsigned long long progress = 0;
      stream.CopyTo(&target, 100, h.sectors, nullptr, nullptr, &progress, nullptr);
      // The chunk that is not listed is not written.
      std::vector<unsigned char> written = h.expected;
      std::memset(written.data() + 64 * 512, 0xAB, 16 * 512);
      EXPECT_TRUE(std::equal(written.begin(), written.end(), target.Data().begin() + 100 * 512));
      EXPECT_EQ(target.Data()[100 * 512 - 1], 0xAB);
      EXPECT_EQ(target.Data()[303 * 512], 0xAB);
      EXPECT_EQ(progress, stream.GetChunkCount() * 16 * 512);
      if (async) {
        EXPECT_GT(file.AsyncReads(), 0u);
      }
      // A 4096-byte target: keys and chunk size are multiples of 8 sectors.
      Testing::MemoryDisk large(100, 4096);
      stream.CopyTo(&large, 10, h.sectors, nullptr, nullptr, nullptr, nullptr);
      EXPECT_TRUE(std::equal(h.expected.begin(), h.expected.end(), large.Data().begin() + 10 * 4096));
      // The rest of the last target sector is zero.
      EXPECT_EQ(large.Data()[10 * 4096 + h.expected.size()], 0);
    }
  }
}

TEST_F(HybridStream, CopyToRefusesGridsTheTargetCannotHoldAndDoesNothingWithoutItems) {
  // Keys on a 4-sector grid cannot start a 4096-byte sector.
  HandMade h;
  h.chunkSectors = 8;
  h.sectors = 64;
  h.Build({4, 20});
  Testing::MemoryFile file(h.archive);
  HybridImageStream stream(&file, h.where, h.sectors);
  Testing::MemoryDisk large(100, 4096);
  EXPECT_EQ(CodeOf([&] { stream.CopyTo(&large, 0, h.sectors, nullptr, nullptr, nullptr, nullptr); }), 0x70008u);
  // A chunk of 4 sectors is no whole number of 4096-byte sectors.
  HandMade small;
  small.chunkSectors = 4;
  small.sectors = 64;
  small.Build();
  Testing::MemoryFile smallFile(small.archive);
  HybridImageStream smallStream(&smallFile, small.where, small.sectors);
  EXPECT_EQ(CodeOf([&] { smallStream.CopyTo(&large, 0, small.sectors, nullptr, nullptr, nullptr, nullptr); }),
            0x7002Du);
  // No items: nothing is written, and that is a success.
  const std::string empty = ReaderTest::HybridMap(512, 16, {});
  Testing::MemoryFile emptyFile(std::string(4096, 'P') + empty);
  HybridImageStream none(&emptyFile, {4096, empty.size()}, 200);
  Testing::MemoryDisk target(400);
  none.CopyTo(&target, 0, 200, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(target.Writes(), 0u);
  std::vector<unsigned char> zeros(200 * 512, 0xEE);
  EXPECT_TRUE(none.IoOp(Fdisk::DiskOpRead, 0, zeros.data(), 200).IsSuccess());
  EXPECT_EQ(zeros, std::vector<unsigned char>(200 * 512, 0));
}

TEST_F(HybridStream, ACancelEndsTheCopyAndAFailedTargetWriteIsTheWriteError) {
  HandMade h;
  h.Build();
  Testing::MemoryFile file(h.archive);
  HybridImageStream stream(&file, h.where, h.sectors);
  bool volatile cancel = true;
  Testing::MemoryDisk target(400);
  EXPECT_EQ(CodeOf([&] { stream.CopyTo(&target, 0, h.sectors, &cancel, nullptr, nullptr, nullptr); }), 0x70022u);
  // Sector 350 on is past the end of this target.
  Testing::MemoryDisk tooSmall(350);
  try {
    stream.CopyTo(&tooSmall, 200, h.sectors, nullptr, nullptr, nullptr, nullptr);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70004u);
    EXPECT_TRUE(e.GetSuberror().Failed());
  }
}

}  // namespace
