#include "resizer/backup/image_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/pipeline/job_queue.h"
#include "common/sync.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"
#include "resizer/library/store.h"
#include "testing/cat.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "tests/resizer/backup/large_allocations.h"
#include "tests/resizer/backup/stream_fixture.h"
#include "tests/resizer/error_text.h"

namespace image_stream_test {

using ReaderTest::BuildStream;
using ReaderTest::BuiltStream;
using ReaderTest::StreamSpec;
using ResizerTest::CodeOf;
using resizer::ImageStream;
using resizer::SequentialImageStream;

struct Opened {
  BuiltStream built;
  std::unique_ptr<Testing::ScriptedArchiveFile> file;
  std::unique_ptr<ImageStream> stream;
};

Opened Open(const StreamSpec& spec, Deduplication::DiskRestoreDedupCallback* dedup = nullptr) {
  Opened o;
  o.built = BuildStream(spec);
  o.file = std::make_unique<Testing::ScriptedArchiveFile>(o.built.archive);
  o.stream.reset(ImageStream::OpenStream(o.file.get(), nullptr, o.built.where, spec.sectors, false, dedup));
  return o;
}

// Every sector, read in requests of random sizes.
std::vector<unsigned char> ReadAll(Fdisk::SimpleDisk& disk, unsigned long long sectors, unsigned int seed) {
  const unsigned int ss = disk.GetSectorSize();
  std::vector<unsigned char> out(sectors * ss, 0xEE);
  std::mt19937 random(seed);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + random() % 97);
    Common::Error e = disk.IoOp(Fdisk::DiskOpRead, s, out.data() + s * ss, n);
    EXPECT_TRUE(e.IsSuccess()) << s;
    s += n;
  }
  return out;
}

TEST(SequentialImageStream, ReadsOfRandomSizesReturnTheStoredSectors) {
  struct Case {
    unsigned int sectorSize, blockSize, blocksPerChunk, alignment;
    compression_algorithm algorithm;
    bool shuffle;
  };
  const Case cases[] = {
      {512, 8, 16, 0, compression_zlib0, false},  {512, 1, 64, 24, compression_none, true},
      {4096, 2, 8, 3, compression_zlib0, true},   {512, 8, 3, 5, static_cast<compression_algorithm>(8), false},
      {512, 4, 9, 0, compression_fast, true},
  };
  for (const Case& c : cases) {
    StreamSpec spec;
    spec.sectors = 1500;
    spec.header = {c.sectorSize, c.blockSize, c.blocksPerChunk, c.alignment};
    spec.algorithm = c.algorithm;
    spec.shuffle = c.shuffle;
    // Runs of used and unused blocks, whole empty chunks, none at the end.
    spec.used = [&](unsigned long long j) { return (j % 7 < 3 || j % 50 == 20) && (j / c.blocksPerChunk) % 5 != 2 && j * c.blockSize < 1300; };
    Opened o = Open(spec);
    EXPECT_EQ(o.stream->GetSectorSize(), c.sectorSize);
    EXPECT_EQ(o.stream->GetMaxAbsSector(), 1499u);
    EXPECT_EQ(o.stream->GetMaxLocus().cylinder, 1499u / 16 / 63);
    EXPECT_EQ(o.stream->GetChunkBlocks(), c.blocksPerChunk);
    EXPECT_EQ(o.stream->GetBlocksBitmapSize(), (c.blocksPerChunk + 7) / 8);
    EXPECT_FALSE(o.stream->CustomAddressing());
    for (unsigned int seed : {1u, 2u}) EXPECT_EQ(ReadAll(*o.stream, 1500, seed), o.built.expected) << c.blockSize;
    // One sector at a time agrees too, at the end of the stream.
    std::vector<unsigned char> one(c.sectorSize);
    EXPECT_TRUE(o.stream->IoOp(Fdisk::DiskOpRead, 1499, one.data(), 1).IsSuccess());
    EXPECT_EQ(0, std::memcmp(one.data(), o.built.expected.data() + 1499ull * c.sectorSize, c.sectorSize));
  }
}

TEST(SequentialImageStream, EdgesOfTheStreamAndItsChunks) {
  StreamSpec spec;
  spec.sectors = 600;
  spec.used = [](unsigned long long j) { return j < 40; };  // 320 of 600 sectors; later chunks are not listed
  Opened o = Open(spec);
  ASSERT_EQ(o.stream->GetChunkCount(), 3u);
  std::vector<unsigned char> buffer(600 * 512, 0xEE);
  // Beyond the map's last chunk: zeros, and success.
  EXPECT_TRUE(o.stream->IoOp(Fdisk::DiskOpRead, 300, buffer.data(), 300).IsSuccess());
  EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 300 * 512),
            std::vector<unsigned char>(o.built.expected.begin() + 300 * 512, o.built.expected.end()));
  const auto requests = o.file->Requests().size();
  EXPECT_TRUE(o.stream->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 0).IsSuccess());
  EXPECT_TRUE(o.stream->IoOp(Fdisk::DiskOpRead, 599, buffer.data(), 1).IsSuccess());
  EXPECT_EQ(o.file->Requests().size(), requests);
  EXPECT_INTERNAL((void)o.stream->IoOp(Fdisk::DiskOpRead, 599, buffer.data(), 2),
                  "Internal error: end sector is outside input stream");
  EXPECT_INTERNAL((void)o.stream->IoOp(Fdisk::DiskOpRead, 600, buffer.data(), 1),
                  "Internal error: start sector is outside input stream");
  EXPECT_INTERNAL((void)o.stream->IoOp(Fdisk::DiskOpWrite, 0, buffer.data(), 1),
                  "Internal error: attempt to write to SequentialImageStream");
  EXPECT_INTERNAL(o.stream->ReadRawChunk(3), "Internal error: chunk number is outside of the input stream");
  EXPECT_INTERNAL(o.stream->ChunkSize(), "Internal error: SequentialImageStream::ChunkSize is dummy");
  EXPECT_INTERNAL(o.stream->Read(0, 0, 1, buffer.data()), "Internal error: SequentialImageStream::Read is dummy");
  // A raw chunk: bitmap, then the blocks.
  const unsigned char* raw = o.stream->ReadRawChunk(1);
  EXPECT_EQ(raw[0], 0xFF);
  EXPECT_EQ(raw[1], 0xFF);
  EXPECT_EQ(0, std::memcmp(raw + 2, o.built.expected.data() + 128 * 512, 128 * 512));
  // The stored bytes of a chunk, as they lie in the archive.
  std::vector<unsigned char> stored(o.stream->GetChunkSize(2));
  EXPECT_EQ(o.stream->ReadChunk(2, stored.data()), stored.size());
  EXPECT_EQ(std::string(stored.begin(), stored.end()),
            o.built.archive.substr(o.stream->GetChunkOffset(2), stored.size()));
}

// A chunk whose stored form says something else than its bitmap.
std::string WithChunk(const BuiltStream& built, unsigned long long chunk, const std::string& replacement,
                      std::size_t& where) {
  std::vector<ReaderTest::MapItem> items = built.items;
  items[chunk] = {built.archive.size(), static_cast<unsigned int>(replacement.size())};
  const std::string map = ReaderTest::SequentialMap({}, items);
  where = built.archive.size() + replacement.size();
  return built.archive + replacement + map;
}

TEST(SequentialImageStream, DamagedChunks) {
  StreamSpec spec;
  spec.sectors = 256;
  const BuiltStream built = BuildStream(spec);
  std::vector<unsigned char> buffer(256 * 512);
  const std::vector<unsigned char> blocks(8 * 512, 1);
  struct Case {
    const char* name;
    std::string chunk;
    unsigned int code;
  };
  const Case cases[] = {
      // One block marked, two stored.
      {"more data than the bitmap",
       Testing::Cat(std::string_view("\x01\x00", 2),
                    ReaderTest::Compress(std::vector<unsigned char>(16 * 512, 1), compression_zlib0)),
       0x70020},
      {"less data than the bitmap", Testing::Cat(std::string_view("\x03\x00", 2), ReaderTest::Compress(blocks, compression_zlib0)),
       0x70020},
      {"not a zlib stream", std::string("\x01\x00", 2).append(100, 'z'), 0x70020},
      // An empty bitmap holds no data: it reads as zeros.
      {"empty bitmap", Testing::Cat(std::string_view("\x00\x00", 2), ReaderTest::Compress({}, compression_zlib0)), 0},
  };
  for (const Case& c : cases) {
    std::size_t mapAt = 0;
    const std::string archive = WithChunk(built, 0, c.chunk, mapAt);
    Testing::MemoryFile file(archive);
    std::unique_ptr<ImageStream> stream(
        ImageStream::OpenStream(&file, nullptr, {mapAt, archive.size() - mapAt}, 256, false, nullptr));
    Common::Error e = Common::Error();
    const unsigned int code = CodeOf([&] { e = stream->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 256); });
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 128 * 512),
                std::vector<unsigned char>(128 * 512, 0));
    }
  }
}

// Completes deduplicated chunks: the stream stores each block's first byte
// only; the callback repeats it over the block.
class RepeatingDedup : public Deduplication::DiskRestoreDedupCallback {
 public:
  void operator()(void* data, unsigned long long length, unsigned int flags) override {
    calls.push_back({length, flags});
    auto* bytes = static_cast<unsigned char*>(data);
    for (unsigned long long at = 0; at < length; at += 4096) std::memset(bytes + at, bytes[at], 4096);
  }
  std::vector<std::pair<unsigned long long, unsigned int>> calls;
};

TEST(SequentialImageStream, DeduplicatedChunksNeedTheCallback) {
  ReaderTest::SequentialHeader h;
  h.dedup = true;
  h.blocksPerChunk = 4;
  // One chunk, blocks 0 and 2: two blocks of 4 KiB whose first bytes are 5 and 9.
  std::vector<unsigned char> data(2 * 4096, 0);
  data[0] = 5;
  data[4096] = 9;
  const std::string chunk = std::string("\x05", 1) + ReaderTest::Compress(data, compression_zlib0);
  const std::string map = ReaderTest::SequentialMap(h, {{16, static_cast<unsigned int>(chunk.size())}});
  const std::string archive = std::string(16, 'P') + chunk + map;
  Testing::MemoryFile file(archive);
  const resizer::PositionAndSize where{16 + chunk.size(), map.size()};
  std::vector<unsigned char> buffer(32 * 512);
  {
    std::unique_ptr<ImageStream> stream(ImageStream::OpenStream(&file, nullptr, where, 32, false, nullptr));
    EXPECT_EQ(CodeOf([&] { (void)stream->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 32); }), 0x70029u);
  }
  RepeatingDedup dedup;
  std::unique_ptr<ImageStream> stream(ImageStream::OpenStream(&file, nullptr, where, 32, false, &dedup));
  ASSERT_TRUE(stream->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 32).IsSuccess());
  ASSERT_EQ(dedup.calls.size(), 1u);
  EXPECT_EQ(dedup.calls[0], std::make_pair(8192ull, 0u));
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(buffer[4095], 5);
  EXPECT_EQ(buffer[4096], 0);
  EXPECT_EQ(buffer[8192 + 4095], 9);
  EXPECT_EQ(buffer[12288], 0);
}

TEST(ImageStream, OpenStreamPicksTheReaderAndRefusesTheUnwired) {
  StreamSpec spec;
  spec.sectors = 100;
  const BuiltStream built = BuildStream(spec);
  Testing::MemoryFile file(built.archive);
  EXPECT_EQ(CodeOf([&] { delete ImageStream::OpenStream(&file, nullptr, built.where, 100, true, nullptr); }), 0x7001Fu);
  // An editable stream's header (record 155).
  resizer::StoreBuilder b;
  b.AddFlag(155);
  std::string header(1 + b.GetSize(), '\0');
  header[0] = static_cast<char>(b.GetSize());
  b.Get(header.data() + 1);
  Testing::MemoryFile editable(header);
  // Without the archive's block storage no block of it can be read.
  EXPECT_EQ(CodeOf([&] { delete ImageStream::OpenStream(&editable, nullptr, {0, header.size()}, 100, false, nullptr); }),
            0x70020u);
  // Header length 0, or past the area.
  for (char length : {'\0', '\x7F'}) {
    std::string damaged = header;
    damaged[0] = length;
    Testing::MemoryFile f(damaged);
    EXPECT_EQ(CodeOf([&] { ImageStream::OpenStoreReader(&f, {0, damaged.size()}); }), 0x70020u);
  }
  Testing::MemoryFile cut(built.archive.substr(0, built.archive.size() - 3));
  EXPECT_EQ(CodeOf([&] { delete ImageStream::OpenStream(&cut, nullptr, built.where, 100, false, nullptr); }), 0x70020u);
}

TEST(ImageStream, PreloadAnnouncesTheMergedChunkArea) {
  StreamSpec spec;
  spec.sectors = 1000;
  spec.used = [](unsigned long long j) { return j / 16 != 3; };
  Opened o = Open(spec);
  o.file->AnswerRequest(backupmedia::kIoctlOpenVolumes);
  o.stream->PreloadRegion();
  // Chunks 0 to 2 and 4 to 7 lie back to back: one range.
  ASSERT_EQ(o.file->Ranges().size(), 1u);
  EXPECT_EQ(o.file->Ranges()[0].start, spec.prefix);
  EXPECT_EQ(o.file->Ranges()[0].length, o.built.where.position - spec.prefix);
  EXPECT_EQ(o.file->Ranges()[0].type, 0u);
}

TEST(SafeImageStream, ReturnsErrorsAndLocatesSectors) {
  StreamSpec spec;
  spec.sectors = 1000;
  spec.header.alignment = 16;
  spec.used = [](unsigned long long j) { return j / 16 != 1; };
  Opened o = Open(spec);
  const unsigned long long offset0 = o.stream->GetChunkOffset(0);
  const unsigned long long offset2 = o.stream->GetChunkOffset(2);
  const unsigned int size2 = o.stream->GetChunkSize(2);
  Mutex mutex;
  resizer::Bitmap bitmap;
  bitmap.Init(77, 0);
  std::unique_ptr<resizer::SafeImageStream> safe(resizer::SafeImageStream::Create(std::move(o.stream), mutex, bitmap));
  EXPECT_EQ(bitmap.Count(), 0u);
  EXPECT_EQ(safe->BitmapSize(), 77u);
  EXPECT_EQ(safe->GetMaxAbsSector(), 999u);
  std::vector<unsigned char> buffer(1000 * 512);
  EXPECT_EQ(ReadAll(*safe, 1000, 3), o.built.expected);
  Common::Error e = safe->IoOp(Fdisk::DiskOpRead, 999, buffer.data(), 2);
  EXPECT_EQ(e.GetCode(), 0x70001u);
  EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: end sector is outside input stream");
  // Sector 0 lies in block 2 of chunk 0 (alignment 16, blocks of 8).
  EXPECT_EQ(safe->GetPhysicalLocation(0), offset0 + 2);
  EXPECT_EQ(safe->GetPhysicalLocation(120), 0u);  // chunk 1 is not stored
  EXPECT_EQ(safe->GetPhysicalLocation(2 * 128 - 16 + 8 * 15), offset2 + std::min(size2 - 1u, 15u));
  EXPECT_EQ(safe->GetPhysicalLocation(~0ull - 100), 0u);
}

// --- Restore ---

struct CopyCase {
  unsigned int workers;
  unsigned int targetSectorSize;
  bool async;
};

TEST(ImageStream, CopyToWritesTheStoredBlocksAndNothingElse) {
  StreamSpec spec;
  spec.sectors = 3000;
  spec.header = {512, 8, 16, 8};
  spec.shuffle = true;
  spec.used = [](unsigned long long j) { return j % 5 != 1 && j / 16 != 4; };
  const CopyCase cases[] = {{1, 512, false}, {8, 512, false}, {8, 512, true}, {1, 4096, false}, {8, 4096, true}};
  for (const CopyCase& c : cases) {
    Common::SetProcessorCountForTesting(c.workers);
    Opened o = Open(spec);
    if (c.async) o.file->AnswerAsyncReads();
    const unsigned int ratio = c.targetSectorSize / 512;
    const unsigned long long first = 40 / ratio + 3;
    Testing::MemoryDisk target(1000 + 3000 / ratio, c.targetSectorSize);
    for (std::size_t i = 0; i < target.Data().size(); ++i) target.Data()[i] = static_cast<unsigned char>(i * 31 + 7);
    std::vector<unsigned char> expected = target.Data();
    // Stored blocks land on the target; blocks not stored keep what was there.
    for (unsigned long long s = 0; s < 3000; ++s) {
      if (!spec.used((s + 8) / 8)) continue;
      std::memcpy(expected.data() + first * c.targetSectorSize + s * 512, o.built.expected.data() + s * 512, 512);
    }
    unsigned long long progress = 0;
    o.stream->CopyTo(&target, first, 3000, nullptr, nullptr, &progress, nullptr);
    EXPECT_TRUE(target.Data() == expected) << c.workers << " " << c.targetSectorSize << " " << c.async;
    EXPECT_FALSE(o.file->IsErrorPending());
    if (c.async) {
      EXPECT_GT(o.file->AsyncReads(), 0u);
    }
  }
  Common::SetProcessorCountForTesting(0);
}

// With one or two workers the reader soon has every buffer out and waits
// for one to come back; a target that refuses a write then must still end
// the copy with the write error, not leave a worker waiting for ever.
TEST(ImageStream, CopyToEndsWithTheWriteErrorWhileTheReaderWaitsForABuffer) {
  StreamSpec spec;
  spec.sectors = 3000;
  spec.header = {512, 8, 16, 8};
  for (const unsigned int workers : {1u, 2u}) {
    for (const unsigned long long failed : {40ull, 2900ull}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, sector " << failed);
      Common::SetProcessorCountForTesting(workers);
      Opened o = Open(spec);
      Testing::MemoryDisk disk(3000);
      Testing::FaultyDisk target(&disk);
      target.FailSector(failed, Fdisk::DiskOpWrite);
      EXPECT_EQ(CodeOf([&] { o.stream->CopyTo(&target, 0, 3000, nullptr, nullptr, nullptr, nullptr); }), 0x70004u);
    }
  }
  Common::SetProcessorCountForTesting(0);
}

// The compressed and the restored chunks travel in buffers that come round
// again: a copy of thousands of chunks makes no more chunk-sized blocks than
// its pipeline holds at once.
TEST(ImageStream, CopyToMakesItsChunkBuffersOnceNotForEachChunk) {
  if (!LargeAllocations::Install()) GTEST_SKIP() << "the thread-sanitized build has no way to count allocations";
  StreamSpec spec;
  spec.sectors = 16384;
  spec.header = {512, 1, 8, 0};  // chunks of 4 KiB
  constexpr unsigned long long kChunks = 16384 / 8;
  for (const compression_algorithm algorithm : {compression_fast, compression_none}) {
    for (const unsigned int workers : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, algorithm " << algorithm);
      Common::SetProcessorCountForTesting(workers);
      spec.algorithm = algorithm;
      Opened o = Open(spec);
      Testing::MemoryDisk target(16384);
      unsigned long long made = 0;
      {
        LargeAllocations::Counter counter(4096);
        o.stream->CopyTo(&target, 0, 16384, nullptr, nullptr, nullptr, nullptr);
        made = counter.Count();
      }
      EXPECT_TRUE(target.Data() == o.built.expected);
      EXPECT_LT(made, kChunks / 16) << made << " chunk-sized blocks";
    }
  }
  Common::SetProcessorCountForTesting(0);
}

TEST(ImageStream, CopyToFallsBackAndRefuses) {
  StreamSpec spec;
  spec.sectors = 500;
  spec.header = {512, 1, 64, 0};
  Opened o = Open(spec);
  Testing::MemoryDisk target(500);
  // A refused "ASYR": one request, then synchronous reads, no error left.
  o.file->FailRequest(kIoctlAsyncRead, 0x40001);
  o.stream->CopyTo(&target, 0, 500, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(o.file->CountRequests(kIoctlAsyncRead), 1u);
  EXPECT_FALSE(o.file->IsErrorPending());
  EXPECT_TRUE(target.Data() == o.built.expected);
  // Blocks of one 512-byte sector cannot make 4096-byte sectors.
  Testing::MemoryDisk big(100, 4096);
  EXPECT_EQ(CodeOf([&] { o.stream->CopyTo(&big, 0, 500, nullptr, nullptr, nullptr, nullptr); }), 0x70008u);
  bool volatile cancel = true;
  EXPECT_EQ(CodeOf([&] { o.stream->CopyTo(&target, 0, 500, &cancel, nullptr, nullptr, nullptr); }), 0x70022u);
  // A previous point storing the same chunks at the same places: nothing to copy.
  Opened again = Open(spec);
  Testing::MemoryDisk blank(500);
  o.stream->CopyTo(&blank, 0, 500, nullptr, nullptr, nullptr, again.stream.get());
  EXPECT_TRUE(blank.Data() == std::vector<unsigned char>(500 * 512, 0));
  // With another block size the previous stream is ignored.
  StreamSpec other = spec;
  other.header.blockSize = 2;
  other.header.blocksPerChunk = 32;
  Opened different = Open(other);
  o.stream->CopyTo(&blank, 0, 500, nullptr, nullptr, nullptr, different.stream.get());
  EXPECT_TRUE(blank.Data() == o.built.expected);
}

}  // namespace
