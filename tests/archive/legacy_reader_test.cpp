// The older generation's reader against the builder's runs: chunks framed by
// markers and descriptors, blocks of every length width, a chunk across a
// run boundary, ends by a last block, a length of 0 and a following marker.

#include <gtest/gtest.h>

#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/legacy_reader.h"
#include "file/file_error.h"
#include "pit_test_util.h"

namespace legacy_reader_test {

using Archive::ComplexOffset;
using ArchiveTest::Built;
using ArchiveTest::Fact;

struct Legacy {
  Legacy() : file(Built("legacy-runs")), cache(&file, nullptr) {}
  Testing::MemoryFile file;
  Archive::QM91CachedFile cache;
};

struct Expected {
  long long at;
  char id;
  std::string content;
};

std::vector<Expected> ExpectedChunks() {
  std::vector<Expected> out;
  for (const Fact& f : ArchiveTest::Facts("legacy"))
    out.push_back({static_cast<long long>(f.number("at")), static_cast<char>(f.number("id")), Built(f.name)});
  return out;
}

TEST(LegacyReader, ChunksReadAsTheBuilderFramedThemAcrossRuns) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const Fact runs = ArchiveTest::TheFact("runs", "legacy-runs");
  const std::vector<Expected> expected = ExpectedChunks();
  ASSERT_EQ(expected.size(), runs.number("count"));
  // The fourth chunk begins in the first run and ends in the second.
  ASSERT_LT(expected[3].at, static_cast<long long>(runs.number("split")));
  ASSERT_GT(expected[4].at, static_cast<long long>(runs.number("split")));
  for (std::size_t piece : {1u, 3u, 5u, 4096u, 100000u}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    Legacy legacy;
    std::unique_ptr<Archive::Reader> reader =
        legacy.cache.OpenStream(ComplexOffset(static_cast<long long>(runs.number("start")), 0));
    for (const Expected& e : expected) {
      char id = 0;
      std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
      ASSERT_TRUE(chunk);
      EXPECT_EQ(id, e.id);
      const std::string content = ArchiveTest::ReadRest(*chunk, piece);
      EXPECT_TRUE(chunk->PeekError().IsSuccess());
      EXPECT_EQ(content.size(), e.content.size());
      EXPECT_TRUE(content == e.content);
    }
    // The id 'i' ends the chunks although more bytes follow it.
    char id = 0;
    std::unique_ptr<ri_file> end(reader->NextChunk(id));
    EXPECT_FALSE(end);
    EXPECT_EQ(id, 'i');
    EXPECT_EQ(reader->GetPos(),
              ComplexOffset(static_cast<long long>(runs.number("start")),
                            static_cast<long long>(runs.number("end")) + 2));
  }
}

TEST(LegacyReader, AnyChunkIsFoundFromItsUnpackedOffsetAndHalfReadChunksAreSkipped) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const Fact runs = ArchiveTest::TheFact("runs", "legacy-runs");
  const long long start = static_cast<long long>(runs.number("start"));
  const std::vector<Expected> expected = ExpectedChunks();
  Legacy legacy;
  // Backwards and forwards through one reader: the unpacker restarts or goes on.
  std::unique_ptr<Archive::Reader> reader = Archive::CreateQM91Reader(&legacy.cache, ComplexOffset(start, 0));
  for (std::size_t k : {4u, 0u, 5u, 3u, 1u}) {
    SCOPED_TRACE("chunk " + std::to_string(k));
    reader->Seek(ComplexOffset(start, expected[k].at));
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(id, expected[k].id);
    EXPECT_TRUE(ArchiveTest::ReadRest(*chunk) == expected[k].content);
  }
  // A chunk read only in part is skipped to its end by the next NextChunk.
  reader->Seek(ComplexOffset(start, expected[3].at));
  char id = 0;
  std::unique_ptr<ri_file> big(reader->NextChunk(id));
  ASSERT_TRUE(big);
  EXPECT_EQ(ArchiveTest::ReadSome(*big, 100), expected[3].content.substr(0, 100));
  EXPECT_EQ(big->SeekEnd(0), -1);
  EXPECT_EQ(big->GetError().GetCode(), File::kUnsupported);
  // Seeks count data bytes.
  EXPECT_EQ(big->Seek(50000), 50000);
  EXPECT_EQ(ArchiveTest::ReadSome(*big, 10), expected[3].content.substr(50000, 10));
  EXPECT_EQ(big->Seek(7), 7);
  EXPECT_EQ(ArchiveTest::ReadSome(*big, 10), expected[3].content.substr(7, 10));
  std::unique_ptr<ri_file> next(reader->NextChunk(id));
  ASSERT_TRUE(next);
  EXPECT_EQ(id, expected[4].id);
  EXPECT_EQ(ArchiveTest::ReadRest(*next), expected[4].content);
  // The chunk handed out before reads nothing once its reader moved on.
  unsigned long got = 1;
  char byte = 0;
  big->Read(&byte, 1, got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(big->GetError().GetCode(), File::kInvalidUsage);
}

TEST(LegacyReader, TheUnpackerServesBytesOfLaterRunsAndNothingWhenAskedForNothing) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const Fact runs = ArchiveTest::TheFact("runs", "legacy-runs");
  const long long start = static_cast<long long>(runs.number("start"));
  const long long split = static_cast<long long>(runs.number("split"));
  Legacy legacy;
  Archive::Legacy::UnpackedDataReader data(&legacy.cache);
  const unsigned char* bytes = nullptr;
  unsigned long available = 9;
  data.GetUnpacker().UnpackDataFromPos(ComplexOffset(start, 0), bytes, 0, available);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(data.GetUnpacker().WindowCount(), 0u);
  // The bytes just after the boundary, addressed from the first run, are
  // the second run's first ones.
  data.Seek(ComplexOffset(start, split - 2));
  unsigned char across[4];
  data.Read(across, 4);
  ASSERT_TRUE(data.PeekError().IsSuccess());
  Archive::Legacy::UnpackedDataReader second(&legacy.cache);
  second.Seek(ComplexOffset(static_cast<long long>(runs.number("second")), 0));
  unsigned char head[2];
  second.Read(head, 2);
  ASSERT_TRUE(second.PeekError().IsSuccess());
  EXPECT_EQ(across[2], head[0]);
  EXPECT_EQ(across[3], head[1]);
  // Past the end of the last run: a short read, and the exact one keeps 0x40002.
  data.Seek(ComplexOffset(start, 1 << 20));
  unsigned long got = 7;
  data.Read(across, 4, got);
  EXPECT_EQ(got, 0u);
  data.Read(across, 4);
  EXPECT_EQ(data.GetError().GetCode(), File::kEof);
}

TEST(LegacyReader, DamagedRunsAndCutBlocksAreErrorsAndMarkersWithoutBit3EndTheChunks) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const Fact runs = ArchiveTest::TheFact("runs", "legacy-runs");
  const std::size_t start = runs.number("start");
  std::string bytes = Built("legacy-runs");
  // A run that does not inflate: the chunk's reader holds 0x4000D.
  std::string damaged = bytes;
  const std::size_t second = runs.number("second");
  damaged[second + 40] = static_cast<char>(damaged[second + 40] ^ 0xFF);
  damaged[second + 41] = static_cast<char>(damaged[second + 41] ^ 0x55);
  Testing::MemoryFile file(damaged);
  Archive::QM91CachedFile cache(&file, nullptr);
  std::unique_ptr<Archive::Reader> reader = cache.OpenStream(ComplexOffset(static_cast<long long>(start), 0));
  Common::Error seen;
  for (int i = 0; i < 10 && seen.IsSuccess(); ++i) {
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
    if (!chunk) {
      seen = reader->GetError();
      break;
    }
    ArchiveTest::ReadRest(*chunk);
    seen = chunk->GetError();
  }
  EXPECT_EQ(seen.GetCode(), File::kCorrupted);
  // Once the damage (in the second run) is taken the reader goes on
  // elsewhere: the first chunk lies before it and reads again.
  (void)reader->GetError();
  reader->Seek(ComplexOffset(static_cast<long long>(start), 0));
  char first = 0;
  std::unique_ptr<ri_file> again(reader->NextChunk(first));
  ASSERT_TRUE(again);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(ArchiveTest::ReadRest(*again), "helloabc");

  // Unpacked data cut inside a block, and a first byte without bit 3.
  const auto runOf = [](const std::string& unpacked) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(unpacked.size() + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(unpacked.data()));
    z.avail_in = static_cast<uInt>(unpacked.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  Testing::MemoryFile cut(runOf(std::string("\x08\x04\x09" "abc", 6)));
  Archive::QM91CachedFile cutCache(&cut, nullptr);
  std::unique_ptr<Archive::Reader> cutReader = cutCache.OpenStream(ComplexOffset(0, 0));
  char id = 0;
  std::unique_ptr<ri_file> chunk(cutReader->NextChunk(id));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(ArchiveTest::ReadRest(*chunk), "abc");
  EXPECT_EQ(chunk->GetError().GetCode(), File::kCorrupted);

  Testing::MemoryFile plain(runOf(std::string("\x04\x04\x01z", 4)));
  Archive::QM91CachedFile plainCache(&plain, nullptr);
  std::unique_ptr<Archive::Reader> plainReader = plainCache.OpenStream(ComplexOffset(0, 0));
  EXPECT_FALSE(std::unique_ptr<ri_file>(plainReader->NextChunk(id)));
}

TEST(LegacyReader, OnlyVersions30And35AreTheOlderGeneration) {
  for (unsigned int minor = 0; minor < 8; ++minor)
    EXPECT_EQ(Archive::IsQM91FileArchive(Archive::MakeVersion(3, minor)), minor == 0 || minor == 5) << minor;
  EXPECT_FALSE(Archive::IsQM91FileArchive(Archive::MakeVersion(5, 0)));
}

}  // namespace
