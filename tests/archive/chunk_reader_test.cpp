// The chunk reader over chunks that python's zlib made from the format's
// description (make_chunks.py) and over chunks of the archive's own writer
// checked by the independent decoder: contents, trailers, where the reader
// stands after a chunk, seeks inside a chunk, cut and hostile streams, and
// two readers that share one cache.

#include "archive/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "archive/errors.h"
#include "archive/read_cache.h"
#include "archive/temp_file.h"
#include "archive/writer.h"
#include "common/crc32.h"
#include "read_test_util.h"

namespace chunk_reader_test {

using ArchiveTest::CacheOver;
using ArchiveTest::ChunkFile;
using ArchiveTest::ReadRest;
using ArchiveTest::ReadSome;

Archive::ChunkReader* AsChunk(ri_file* stream) { return dynamic_cast<Archive::ChunkReader*>(stream); }

class ChunkReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
    ASSERT_FALSE(ArchiveTest::ChunkFiles().empty()) << "make_chunks.py failed";
  }
};

TEST_F(ChunkReader, AbcReadsBackWithItsTrailerAndAnyOtherTrailerIsCorruption) {
  const std::string good = ChunkFile("abc.bin");
  ASSERT_EQ(good.substr(good.size() - 4), std::string("\xC2\x41\x24\x35", 4));
  {
    CacheOver over(good);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(id, 'g');
    EXPECT_EQ(ReadRest(*stream), "abc");
    EXPECT_FALSE(stream->IsErrorPending());
    EXPECT_EQ(stream->Size(), 3);
    // At the end of the file there is no further chunk.
    EXPECT_EQ(reader->NextChunk(id), nullptr);
    EXPECT_EQ(reader->GetError().GetCode(), File::kEof);
  }
  const char* trailers[] = {"\x00\x00\x00\x00", "\xC2\x41\x24\x34", "\x35\x24\x41\xC2", "\xFF\xFF\xFF\xFF",
                            "\xC3\x41\x24\x35"};
  for (const char* trailer : trailers) {
    SCOPED_TRACE(testing::PrintToString(std::string(trailer, 4)));
    std::string bad = good;
    bad.replace(bad.size() - 4, 4, trailer, 4);
    CacheOver over(bad);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    // The first read reaches the end of the stream, and with it the trailer.
    char buffer[16];
    unsigned long got = 99;
    stream->Read(buffer, 2, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->PeekError().GetCode(), File::kCorrupted);
    // The reader learns it when the chunk is closed.
    EXPECT_EQ(reader->NextChunk(id), nullptr);
    const Common::Error error = reader->GetError();
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kCorrupted);
  }
}

TEST_F(ChunkReader, TheTrailerCoversTheIdInChunksWrittenNowAndAChangedIdIsDamageNamingTheChunk) {
  // "abc" under 'g' with the CRC of the content alone (as older archives
  // store it, abc.bin) and with the CRC of the id byte and the content (as
  // the writer stores it now).
  const std::string older = ChunkFile("abc.bin");
  std::string now = older;
  {
    const unsigned char bytes[] = {'g', 'a', 'b', 'c'};
    const std::uint32_t crc = Common::Crc32(bytes, sizeof bytes, 0);
    for (int i = 0; i < 4; ++i) now[now.size() - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
  for (const std::string* good : {&older, static_cast<const std::string*>(&now)}) {
    CacheOver over(*good);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadRest(*stream), "abc");
    EXPECT_FALSE(stream->IsErrorPending());
  }
  // The id changed in each: the older chunk cannot tell ('e' reads as
  // well); the one written now is damage at its start, both CRCs named.
  for (const std::string* good : {&older, static_cast<const std::string*>(&now)}) {
    std::string bad = *good;
    bad[0] = 'e';
    CacheOver over(bad);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    const std::string content = ReadRest(*stream);
    if (good == &older) {
      EXPECT_EQ(content, "abc");
      continue;
    }
    EXPECT_EQ(stream->PeekError().GetCode(), File::kCorrupted);
    const std::string text = Common::WStringToUtf8(stream->PeekError().GetText());
    EXPECT_NE(text.find("the chunk at archive byte 0: stored CRC-32 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(", computed 0x"), std::string::npos) << text;
  }
}

TEST_F(ChunkReader, AWrappedChunkHasNoTrailerAndCloseStandsRightBehindItsStream) {
  const std::string bytes = ChunkFile("l_then_abc.bin");
  const long long lLength = std::stoll(ChunkFile("l_then_abc.len"));
  const std::string content = ChunkFile("l_then_abc.0");
  for (const std::size_t before : {std::size_t{0}, std::size_t{100}, content.size()}) {
    SCOPED_TRACE(before);
    CacheOver over(bytes);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(id, 'l');
    EXPECT_EQ(ReadSome(*stream, before), content.substr(0, before));
    AsChunk(stream.get())->Close();
    EXPECT_FALSE(stream->IsErrorPending());
    EXPECT_EQ(reader->GetPos(), Archive::ComplexOffset(lLength, 0));
    std::unique_ptr<ri_file> next(reader->NextChunk(id));
    ASSERT_TRUE(next);
    EXPECT_EQ(id, 'g');
    EXPECT_EQ(ReadRest(*next), "abc");
    // A closed chunk refuses to go on.
    char byte;
    unsigned long got = 0;
    stream->Read(&byte, 1, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->GetError().GetCode(), File::kInvalidUsage);
  }
}

TEST_F(ChunkReader, CloseOfAnUnreadChunkGoesToTheNextChunkCheckingTheCrcOnTheWay) {
  const std::string bytes = ChunkFile("big.bin");
  const long long bigLength = static_cast<long long>(bytes.size()) - 10;  // the 'g' chunk is 10 bytes
  {
    CacheOver over(bytes);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    AsChunk(stream.get())->Close();
    EXPECT_FALSE(stream->IsErrorPending());
    EXPECT_EQ(reader->GetPos().first, bigLength);
    EXPECT_EQ(stream->Size(), 300000);  // learnt on the way
    std::unique_ptr<ri_file> next(reader->NextChunk(id));
    ASSERT_TRUE(next);
    EXPECT_EQ(ReadRest(*next), "abc");
  }
  // The same chunk with one bit of its trailer flipped: the skip finds it,
  // and so does the chunk that the next NextChunk closes.
  std::string bad = bytes;
  bad[static_cast<std::size_t>(bigLength) - 1] ^= 0x10;
  for (const bool explicitClose : {true, false}) {
    SCOPED_TRACE(explicitClose);
    CacheOver over(bad);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    if (explicitClose) {
      AsChunk(stream.get())->Close();
      EXPECT_EQ(stream->PeekError().GetCode(), File::kCorrupted);
    }
    EXPECT_EQ(reader->NextChunk(id), nullptr);
    const Common::Error error = reader->GetError();
    if (explicitClose) {
      // The caller saw the stream's error; the reader still stopped.
      EXPECT_EQ(error.GetCode(), File::kReadError);
    } else {
      EXPECT_EQ(error.GetCode(), File::kReadError);
      EXPECT_EQ(error.GetSuberror().GetCode(), File::kCorrupted);
    }
  }
}

TEST_F(ChunkReader, ACutStreamDeliversWhatInflatedThenNothingAndTheReaderStops) {
  const std::string bytes = ChunkFile("cut.bin");
  const std::string inflated = ChunkFile("cut.0");
  ASSERT_GT(inflated.size(), 65536u);
  for (const bool readPastTheEnd : {true, false}) {
    SCOPED_TRACE(readPastTheEnd);
    CacheOver over(bytes);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    std::string got = ReadSome(*stream, inflated.size() + 5000);
    EXPECT_EQ(got.size(), inflated.size());
    EXPECT_TRUE(got == inflated);
    EXPECT_FALSE(stream->IsErrorPending());
    if (readPastTheEnd) {
      EXPECT_EQ(ReadSome(*stream, 100), "");
      EXPECT_EQ(stream->PeekError().GetCode(), File::kEof);
    }
    EXPECT_EQ(reader->NextChunk(id), nullptr);
    const Common::Error error = reader->GetError();
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kEof);
  }
}

TEST_F(ChunkReader, SeeksInsideAChunk) {
  const std::string big = ChunkFile("big.bin");
  const std::string content = ChunkFile("big.0");
  ASSERT_EQ(content.size(), 300000u);
  struct Case {
    const char* name;
    const char* file;
    std::function<void(Archive::ChunkReader&)> check;
  };
  const Case cases[] = {
      {"Seek(4) after 10 bytes moves back inside the buffer", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(ReadSome(s, 10), content.substr(0, 10));
         const auto calls = s.InflateCalls();
         EXPECT_EQ(s.Seek(4), 4);
         EXPECT_EQ(s.InflateCalls(), calls);
         EXPECT_EQ(ReadSome(s, 6), content.substr(4, 6));
       }},
      {"Seek(0) after 70,000 bytes rewinds and inflates again", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_TRUE(ReadSome(s, 70000) == content.substr(0, 70000));
         const auto calls = s.InflateCalls();
         EXPECT_EQ(s.Seek(0), 0);
         EXPECT_EQ(ReadSome(s, 100), content.substr(0, 100));
         EXPECT_GT(s.InflateCalls(), calls);
       }},
      {"Seek forward skips", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(s.Seek(200000), 200000);
         EXPECT_EQ(ReadSome(s, 50), content.substr(200000, 50));
       }},
      {"Size() in the middle keeps the position", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(ReadSome(s, 1000), content.substr(0, 1000));
         EXPECT_EQ(s.Size(), 300000);
         EXPECT_EQ(ReadSome(s, 10), content.substr(1000, 10));
         EXPECT_TRUE(ReadRest(s) == content.substr(1010));
       }},
      {"SeekRel past the end stops at the end without an error", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(s.SeekRel(1ll << 40), 300000);
         EXPECT_FALSE(s.IsErrorPending());
         EXPECT_EQ(ReadSome(s, 10), "");
         EXPECT_FALSE(s.IsErrorPending());
       }},
      {"a negative SeekRel goes back, and before the start fails", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(ReadSome(s, 1000).size(), 1000u);
         EXPECT_EQ(s.SeekRel(-600), 400);
         EXPECT_EQ(ReadSome(s, 10), content.substr(400, 10));
         EXPECT_EQ(s.SeekRel(-411), -1);
         EXPECT_EQ(s.GetError().GetCode(), File::kSeekError);
       }},
      {"SeekEnd(-10) reads the last ten bytes", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(s.SeekEnd(-10), 299990);
         EXPECT_EQ(ReadRest(s), content.substr(299990));
       }},
      {"Rewind after the end reads it all again", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_TRUE(ReadRest(s) == content);
         EXPECT_EQ(s.Rewind(), 0);
         EXPECT_TRUE(ReadRest(s) == content);
       }},
      {"a negative target fails", "big.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(s.Seek(-1), -1);
         EXPECT_EQ(s.GetError().GetCode(), File::kSeekError);
       }},
      {"SeekEnd(-1) on an empty chunk is the end of the file", "empty.bin",
       [&](Archive::ChunkReader& s) {
         EXPECT_EQ(s.SeekEnd(-1), -1);
         EXPECT_EQ(s.GetError().GetCode(), File::kEof);
         EXPECT_EQ(s.Size(), 0);
         EXPECT_EQ(s.SeekEnd(0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheOver over(ChunkFile(c.file));
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(AsChunk(stream.get()));
    c.check(*AsChunk(stream.get()));
    // Whatever the seeks did, closing stands the reader on the next chunk.
    AsChunk(stream.get())->Close();
    EXPECT_FALSE(stream->IsErrorPending());
    std::unique_ptr<ri_file> next(reader->NextChunk(id));
    ASSERT_TRUE(next);
    EXPECT_EQ(ReadRest(*next), "abc");
  }
}

TEST_F(ChunkReader, CraftedChunksFailAtOnce) {
  struct Case {
    const char* file;
    bool readsSome;       // the stream delivers bytes before the failure
    unsigned int code;    // the stream's error
    unsigned int within;  // a code in its chain
  };
  const Case cases[] = {
      {"dict_l.bin", false, File::kCorrupted, Archive::kZlibFailed},
      {"dict_n.bin", false, File::kCorrupted, Archive::kZlibFailed},
      {"endless.bin", true, File::kEof, File::kEof},
      {"garbage.bin", false, File::kCorrupted, Archive::kZlibFailed},
      {"short_trailer.bin", false, File::kReadError, File::kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CacheOver over(ChunkFile(c.file));
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    std::string buffer(65536, '\0');
    unsigned long got = 0;
    stream->Read(buffer.data(), 65536, got);
    EXPECT_EQ(got != 0, c.readsSome);
    if (c.readsSome) {
      EXPECT_FALSE(stream->IsErrorPending());
      EXPECT_EQ(stream->Size(), 0);
    }
    const Common::Error error = stream->GetError();
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_TRUE(error.Contains(c.within));
    // Nothing was delivered from the failing step, and the file was read
    // no further than it is long.
    for (const auto& call : over.source.reads) EXPECT_LE(call.position, static_cast<long long>(over.file.Data().size()));
  }
  // The reader stops at a chunk whose stream failed, holding the reason:
  // whether the chunk was left unread, or read and its error taken (the
  // chunk's end is not known either way).
  for (const bool readFirst : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.file) + (readFirst ? " read first" : ""));
      CacheOver over(ChunkFile(c.file));
      auto reader = Archive::CreateReader(over.cache.get(), 0);
      char id = 0;
      std::unique_ptr<ri_file> stream(reader->NextChunk(id));
      ASSERT_TRUE(stream);
      if (readFirst) {
        ReadRest(*stream);
        EXPECT_TRUE(stream->GetError().Contains(c.within));
        EXPECT_EQ(ReadSome(*stream, 10), "");
        EXPECT_TRUE(stream->PeekError().Contains(c.within));
      }
      EXPECT_EQ(reader->NextChunk(id), nullptr);
      const Common::Error error = reader->GetError();
      EXPECT_EQ(error.GetCode(), File::kReadError);
      EXPECT_TRUE(error.Contains(c.within));
    }
  }
}

// Item data as zstd runs that zstd's own library made: sound ones read back
// whole, across cache blocks, with the chunk after them; damaged ones
// deliver no more than their sound frames hold (nothing of the step that
// failed: a frame's bytes and the damage after it may come in one), then
// fail, and the reader stops.
// A frame that asks for a window wider than the reader allows is refused
// however the input arrives (no call ever hands zstd a whole frame with
// its magic), before anything of its window is held.
TEST_F(ChunkReader, CraftedChunksOfZstdRunsReadBackOrFailAtTheirDamage) {
  for (const char* name : {"zstd_one", "zstd_three"}) {
    SCOPED_TRACE(name);
    CacheOver over(ChunkFile(std::string(name) + ".bin"));
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(id, 4);
    EXPECT_TRUE(ReadRest(*stream) == ChunkFile(std::string(name) + ".0"));
    EXPECT_FALSE(stream->IsErrorPending()) << stream->GetError().GetCode();
    std::unique_ptr<ri_file> next(reader->NextChunk(id));
    ASSERT_TRUE(next) << reader->GetError().GetCode();
    EXPECT_EQ(id, 'g');
    EXPECT_EQ(ReadRest(*next), "abc");
  }
  struct Case {
    const char* name;
    bool readsAll;  // of what its sound frames hold
    unsigned int code;
    unsigned int within;
  };
  const Case cases[] = {
      {"zstd_cut", true, File::kEof, File::kEof},
      {"zstd_garbage", false, File::kCorrupted, Archive::kZlibFailed},
      {"zstd_skippable", false, File::kCorrupted, Archive::kZlibFailed},
      {"zstd_end_length", false, File::kCorrupted, Archive::kZlibFailed},
      {"zstd_window", false, File::kCorrupted, Archive::kZlibFailed},
      {"zstd_checksum", false, File::kCorrupted, Archive::kZlibFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheOver over(ChunkFile(std::string(c.name) + ".bin"));
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    const std::string got = ReadRest(*stream);
    // The window's and the checksum's only frame is the damaged one.
    const bool soundFrames = std::strcmp(c.name, "zstd_window") != 0 && std::strcmp(c.name, "zstd_checksum") != 0;
    const std::string sound = soundFrames ? ChunkFile(std::string(c.name) + ".0") : std::string();
    EXPECT_TRUE(sound.compare(0, got.size(), got) == 0 && got.size() <= sound.size());
    if (c.readsAll) {
      EXPECT_EQ(got.size(), sound.size());
    }
    const Common::Error error = stream->GetError();
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_TRUE(error.Contains(c.within));
    EXPECT_EQ(reader->NextChunk(id), nullptr);
    EXPECT_TRUE(reader->GetError().Contains(c.within));
  }
}

TEST_F(ChunkReader, AReaderGoesOnAfterAFailedChunkOnceItsErrorIsTaken) {
  const std::string abc = ChunkFile("abc.bin");
  for (const char* bad : {"garbage.bin", "dict_l.bin", "endless.bin"}) {
    SCOPED_TRACE(bad);
    CacheOver over(abc + ChunkFile(bad));
    auto reader = Archive::CreateReader(over.cache.get(), static_cast<long long>(abc.size()));
    char id = 0;
    {
      std::unique_ptr<ri_file> stream(reader->NextChunk(id));
      ASSERT_TRUE(stream);
      ReadRest(*stream);
    }
    EXPECT_EQ(reader->NextChunk(id), nullptr);
    EXPECT_TRUE(reader->GetError().Failed());
    // The inflate stream of the failed chunk serves the next chunk.
    reader->Seek(Archive::ComplexOffset(0, 0));
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadRest(*stream), "abc");
    EXPECT_FALSE(stream->IsErrorPending());
  }
}

TEST_F(ChunkReader, CraftedChunksThatInflateAThousandfoldNeedOnlyTheirBuffer) {
  CacheOver over(ChunkFile("bomb.bin"));
  ASSERT_LT(over.file.Data().size(), 100000u);
  auto reader = Archive::CreateReader(over.cache.get(), 0);
  char id = 0;
  std::unique_ptr<ri_file> stream(reader->NextChunk(id));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Size(), 16ll << 20);
  EXPECT_EQ(stream->SeekEnd(-3), (16ll << 20) - 3);
  EXPECT_EQ(ReadRest(*stream), std::string(3, '\0'));
  EXPECT_FALSE(stream->IsErrorPending());
  std::unique_ptr<ri_file> next(reader->NextChunk(id));
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadRest(*next), "abc");
}

TEST_F(ChunkReader, AnEmptyBlockDataChunkOfTheFastCompressorIsItsIdAlone) {
  const std::string abc = ChunkFile("abc.bin");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"before a chunk", "m" + abc},
      {"twice", "mm" + abc},
      {"at the end of the file", abc + "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheOver over(c.bytes);
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    Common::Error end;
    const auto chunks = ArchiveTest::ReadChunks(*reader, end);
    EXPECT_EQ(end.GetCode(), File::kEof);
    std::string ids;
    std::string contents;
    for (const auto& chunk : chunks) {
      ids.push_back(chunk.id);
      contents += chunk.content + "|";
    }
    std::string expectedIds;
    for (char ch : c.bytes)
      if (ch == 'm' || ch == 'g') expectedIds.push_back(ch);
    EXPECT_EQ(ids, expectedIds);
    std::string expected;
    for (char ch : expectedIds) expected += ch == 'g' ? "abc|" : "|";
    EXPECT_EQ(contents, expected);
  }
}

TEST_F(ChunkReader, ReadersInterleavingOnOneCacheReadTheirOwnBytes) {
  const std::string bytes = ChunkFile("two.bin");
  const std::string first = ChunkFile("two.0");
  const std::string second = ChunkFile("two.1");
  CacheOver over(bytes);
  long long secondAt = 0;
  {
    auto scout = Archive::CreateReader(over.cache.get(), 0);
    char id = 0;
    std::unique_ptr<ri_file> stream(scout->NextChunk(id));
    ASSERT_TRUE(stream);
    AsChunk(stream.get())->Close();
    secondAt = scout->GetPos().first;
  }
  auto a = Archive::CreateReader(over.cache.get(), 0);
  auto b = over.cache->OpenStream(Archive::ComplexOffset(secondAt, 0));
  char idA = 0;
  char idB = 0;
  std::unique_ptr<ri_file> streamA(a->NextChunk(idA));
  std::unique_ptr<ri_file> streamB(b->NextChunk(idB));
  ASSERT_TRUE(streamA && streamB);
  EXPECT_EQ(idA, 'e');
  EXPECT_EQ(idB, 'n');
  std::string gotA;
  std::string gotB;
  // Pieces smaller than a cache block, so that each stream stops in the
  // middle of its input while the other refills.
  for (int turn = 0; gotA.size() < first.size() || gotB.size() < second.size(); ++turn) {
    ASSERT_LT(turn, 1000);
    gotA += ReadSome(*streamA, 7000);
    gotB += ReadSome(*streamB, 9000);
    ASSERT_FALSE(streamA->IsErrorPending()) << streamA->PeekError().GetCode();
    ASSERT_FALSE(streamB->IsErrorPending()) << streamB->PeekError().GetCode();
  }
  EXPECT_TRUE(gotA == first);
  EXPECT_TRUE(gotB == second);
  AsChunk(streamA.get())->Close();
  AsChunk(streamB.get())->Close();
  EXPECT_FALSE(streamA->IsErrorPending());
  EXPECT_FALSE(streamB->IsErrorPending());
  EXPECT_EQ(a->GetPos().first, secondAt);
  EXPECT_EQ(b->GetPos().first, static_cast<long long>(bytes.size()));

  // Five streams at once hold more blocks than the cache has: the refills
  // that find every block pinned get blocks of their own.
  struct Open {
    std::unique_ptr<Archive::Reader> reader;
    std::unique_ptr<ri_file> stream;
    const std::string* expected;
    std::string got;
  };
  std::vector<Open> open;
  for (int i = 0; i < 5; ++i) {
    const bool odd = i % 2 == 1;
    Open o{over.cache->OpenStream(Archive::ComplexOffset(odd ? secondAt : 0, 0)), nullptr,
           odd ? &second : &first, std::string()};
    char id = 0;
    o.stream.reset(o.reader->NextChunk(id));
    ASSERT_TRUE(o.stream);
    open.push_back(std::move(o));
  }
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < open.size(); ++i) {
      Open& o = open[i];
      if (o.got.size() >= o.expected->size()) continue;
      o.got += ReadSome(*o.stream, 5000 + 1000 * i);
      ASSERT_FALSE(o.stream->IsErrorPending()) << i;
      more = true;
    }
  }
  for (const Open& o : open) EXPECT_TRUE(o.got == *o.expected);
}

TEST_F(ChunkReader, AStreamOutlivingItsReaderFailsInsteadOfReadingFreedMemory) {
  CacheOver over(ChunkFile("big.bin"));
  auto reader = Archive::CreateReader(over.cache.get(), 0);
  char id = 0;
  std::unique_ptr<ri_file> stream(reader->NextChunk(id));
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadSome(*stream, 10).size(), 10u);
  reader.reset();
  EXPECT_EQ(ReadSome(*stream, 10), "");
  EXPECT_EQ(stream->GetError().GetCode(), File::kInvalidUsage);
}

// Chunks of the archive's own writer, every id of each stream type at every
// kind of compression level: the reader gives back what was written, and the
// independent decoder finds the same chunks at the same places.
TEST_F(ChunkReader, WriterChunksAtEveryLevelReadBackAndTheDecoderAgrees) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  Testing::TempDir temp;
  const std::string random = ChunkFile("random.0").substr(0, 100000);
  const std::vector<std::string> contents = {"", "x", random, std::string(200000, '\0'),
                                             ChunkFile("big.0")};
  const char ids[] = {0, 4, 'e', 'g', 'l', 'm', 'n'};
  for (const CompressionLevel level : {0, 1, 2, 4, 10, 11, 12}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string path = temp.Join("level" + std::to_string(level));
    std::vector<std::pair<char, const std::string*>> written;
    {
      std::unique_ptr<rio_file> file;
      ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
      Archive::RawFileWriter raw(file.get());
      Archive::WriterImpl writer(&raw, level);
      for (const char id : ids) {
        for (const std::string& content : contents) {
          std::unique_ptr<Archive::FileWriter> chunk;
          ASSERT_TRUE(writer.CreateChunk(chunk, id, Archive::OffsetSetter()).IsSuccess());
          for (std::size_t at = 0; at < content.size(); at += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, content.size() - at);
            auto block = chunk->CreateRawData(n);
            ASSERT_TRUE(block);
            std::memcpy(block->Data(), content.data() + at, n);
            chunk->Write(std::move(block));
          }
          ASSERT_TRUE(chunk->Close().IsSuccess());
          written.emplace_back(id, &content);
        }
      }
    }
    CacheOver over(ArchiveTest::Slurp(path));
    auto reader = Archive::CreateReader(over.cache.get(), 0);
    Common::Error end;
    const auto chunks = ArchiveTest::ReadChunks(*reader, end);
    EXPECT_EQ(end.GetCode(), File::kEof);
    ASSERT_EQ(chunks.size(), written.size());
    const ArchiveTest::Decoded decoded = ArchiveTest::Decode(path, "--no-tail");
    ASSERT_TRUE(decoded.ran) << decoded.raw;
    EXPECT_TRUE(decoded.complete);
    ASSERT_EQ(decoded.chunks.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chunks[i].id, written[i].first);
      EXPECT_TRUE(chunks[i].content == *written[i].second);
      EXPECT_EQ(decoded.chunks[i].offset, chunks[i].offset);
      EXPECT_EQ(decoded.chunks[i].id, static_cast<unsigned char>(chunks[i].id));
      EXPECT_EQ(decoded.chunks[i].sha256, ArchiveTest::Sha256(chunks[i].content.data(), chunks[i].content.size()));
    }
  }
}

}  // namespace

namespace chunk_reader_test {

TEST_F(ChunkReader, ASourceThatFailsInsideAChunkStopsTheStreamWithTheSourcesReason) {
  const std::string content = ChunkFile("big.0");
  CacheOver over(ChunkFile("big.bin"));
  over.source.refuseFrom = 100000;
  auto reader = Archive::CreateReader(over.cache.get(), 0);
  char id = 0;
  std::unique_ptr<ri_file> stream(reader->NextChunk(id));
  ASSERT_TRUE(stream);
  const std::string got = ReadRest(*stream);
  EXPECT_TRUE(content.compare(0, got.size(), got) == 0);
  EXPECT_LT(got.size(), content.size());
  const Common::Error error = stream->GetError();
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kReadError);  // the source's own
  EXPECT_EQ(error.GetText(), Common::WString(File::ErrorText(File::kReadError)));
  EXPECT_EQ(reader->NextChunk(id), nullptr);
  EXPECT_EQ(reader->GetError().GetCode(), File::kReadError);

  // Reads that deliver their bytes and fail after them: the bytes are the
  // file's, each is inflated once, and the content comes back whole.
  CacheOver partial(ChunkFile("big.bin"));
  partial.source.failReadsFrom = 100000;
  auto again = Archive::CreateReader(partial.cache.get(), 0);
  std::unique_ptr<ri_file> whole(again->NextChunk(id));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(ReadRest(*whole) == content);
  EXPECT_FALSE(whole->IsErrorPending()) << whole->PeekError().GetCode();
}

TEST_F(ChunkReader, OffsetsOrderBuffersComeBackAndRequestsAreUnsupported) {
  using Archive::ComplexOffset;
  const ComplexOffset a(1, 5), b(2, 0), c(2, 3);
  EXPECT_TRUE(a < b && b < c && a < c);
  EXPECT_TRUE(c > b && b <= b && b >= b && a <= c && !(c <= a) && !(a >= b));
  EXPECT_TRUE(a == ComplexOffset(1, 5) && a != ComplexOffset(1, 6));

  // The output buffer of a closed chunk serves the next one.
  CacheOver over(ChunkFile("l_then_abc.bin"));
  auto reader = Archive::CreateReader(over.cache.get(), 0);
  auto& impl = static_cast<Archive::ReaderImpl&>(*reader);
  char id = 0;
  {
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(impl.Buffers().IdleCount(), 0u);
  }
  EXPECT_EQ(impl.Buffers().IdleCount(), 1u);
  {
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    ASSERT_TRUE(stream);
    EXPECT_EQ(impl.Buffers().IdleCount(), 0u);
    EXPECT_EQ(ReadRest(*stream), "abc");
  }
  EXPECT_EQ(impl.Buffers().IdleCount(), 1u);

  ioctl_argument request{IoctlCode("GVBN")};
  reader->IOCTL(request);
  EXPECT_EQ(reader->GetError().GetCode(), File::kUnsupported);
}

}  // namespace
