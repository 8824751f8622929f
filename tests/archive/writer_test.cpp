// Chunks written by the synchronous writer into local files, checked by the
// independent decoder: every id of each stream type, contents from empty to
// a whole program, every kind of compression level; then the bytes of empty
// chunks and of the tail, and the writer's failures.

#include "archive/writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "archive/layout.h"
#include "archive/shift_map.h"
#include "archive/temp_file.h"
#include "archive_test_util.h"
#include "common/sync.h"
#include "file/file_error.h"
#include "testing/hex_text.h"
#include "testing/memory_file.h"

namespace writer_test {

using ArchiveTest::Decode;
using ArchiveTest::Decoded;

// One block holding `size` bytes, from the chunk writer's own factory.
void Put(Archive::FileWriter& chunk, const void* data, std::size_t size) {
  auto block = chunk.CreateRawData(size);
  ASSERT_TRUE(block);
  std::memcpy(block->Data(), data, size);
  chunk.Write(std::move(block));
}

std::string ReadWhole(const std::string& path) { return Testing::Capture("cat " + ArchiveTest::Quote(path)); }

struct Input {
  const char* name;
  std::string bytes;
};

// The contents every id is written with, made once.
const std::vector<Input>& Inputs() {
  static const std::vector<Input> inputs = [] {
    std::vector<Input> v;
    v.push_back({"empty", ""});
    v.push_back({"one byte", "x"});
    // The longest stream deflate's fixed code takes at the default level,
    // the shortest past it, and bytes the fixed code makes longer.
    const std::string head = ReadWhole("/usr/bin/bash");
    v.push_back({"160 bytes", head.substr(0, Archive::kFixedCodeBytes)});
    v.push_back({"161 bytes", head.substr(0, Archive::kFixedCodeBytes + 1)});
    v.push_back({"160 bytes of /dev/urandom", Testing::Capture("head -c 160 /dev/urandom")});
    v.push_back({"1 MiB of /dev/urandom", Testing::Capture("head -c 1048576 /dev/urandom")});
    v.push_back({"1 MiB of zeros", {}});
    v.back().bytes.assign(1048576, '\0');
    v.push_back({"/usr/bin/bash", ReadWhole("/usr/bin/bash")});
    return v;
  }();
  return inputs;
}

class CountingReceiver : public Archive::OffsetReceiver {
 public:
  void IncreaseOffset(long long delta) override { offset += delta; }
  long long offset = 0;
};

// Writes `content` in blocks of a few sizes, one with a non-zero offset, so
// that only the valid bytes of each block may count.
void WriteContent(Archive::FileWriter& chunk, const std::string& content) {
  static const std::size_t kSizes[] = {1, 16384, 65536, 7, 100000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < content.size(); ++i) {
    const std::size_t n = std::min(kSizes[i % 5], content.size() - at);
    const std::size_t pad = i % 3 == 1 ? 5 : 0;
    auto block = chunk.CreateRawData(n + pad);
    ASSERT_TRUE(block);
    std::memset(block->Data(), 0xEE, n + pad);
    block->offset = pad;
    block->length = n;
    std::memcpy(block->Data(), content.data() + at, n);
    chunk.Write(std::move(block));
    ASSERT_FALSE(chunk.IsErrorPending());
    // A block of length 0 changes neither the stream nor the checksum.
    auto none = chunk.CreateRawData(8);
    none->length = 0;
    chunk.Write(std::move(none));
    at += n;
  }
}

TEST(ChunkWriter, EveryIdLevelAndContentDecodesToItsInput) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq", "head", "cat"}), "");
  Testing::TempDir temp;
  const char ids[] = {0, 4, 'e', 'h', 'l', 'm', 'n'};
  const CompressionLevel levels[] = {0, 1, 2, 4, 10, 11, 12};
  for (CompressionLevel level : levels) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string path = temp.Join("level" + std::to_string(level));
    std::unique_ptr<rio_file> file;
    ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
    Archive::RawFileWriter raw(file.get());
    Archive::WriterImpl writer(&raw, level);
    Archive::ShiftMap shifts;

    struct Expected {
      char id;
      const Input* input;
      long long offset;  // as the setter delivered it
    };
    std::vector<Expected> expected;
    std::vector<std::unique_ptr<long long>> targets;
    std::vector<std::shared_ptr<CountingReceiver>> items;
    ::Event delivered(true, false);
    for (char id : ids) {
      for (const Input& input : Inputs()) {
        const std::size_t n = expected.size();
        Archive::OffsetSetter setter;
        targets.push_back(std::make_unique<long long>(0));
        items.push_back(std::make_shared<CountingReceiver>());
        switch (n % 3) {
          case 0: setter = Archive::OffsetSetter(targets.back().get(), &delivered); break;
          case 1: setter = Archive::OffsetSetter(items.back(), nullptr); break;
          default: setter = Archive::OffsetSetter(targets.back().get(), &shifts, static_cast<long long>(n), nullptr);
        }
        std::unique_ptr<Archive::FileWriter> chunk;
        ASSERT_TRUE(writer.CreateChunk(chunk, id, setter).IsSuccess());
        WriteContent(*chunk, input.bytes);
        ASSERT_TRUE(chunk->Close().IsSuccess());
        chunk.reset();
        const long long offset = n % 3 == 1 ? items.back()->offset : *targets.back();
        expected.push_back({id, &input, offset});
      }
    }
    ASSERT_TRUE(writer.Flush(true).IsSuccess());
    EXPECT_TRUE(delivered.Wait(0));
    EXPECT_EQ(raw.GetWriteCount(), file->Size());
    file.reset();

    const Decoded decoded = Decode(path, "--no-tail");
    ASSERT_TRUE(decoded.ran) << decoded.raw;
    EXPECT_TRUE(decoded.complete) << decoded.raw.substr(0, 2000);
    ASSERT_EQ(decoded.chunks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Expected& e = expected[i];
      const ArchiveTest::DecodedChunk& c = decoded.chunks[i];
      SCOPED_TRACE(std::string("id ") + std::to_string(static_cast<int>(e.id)) + ", " + e.input->name);
      EXPECT_TRUE(c.valid);
      EXPECT_EQ(c.id, static_cast<unsigned char>(e.id));
      EXPECT_EQ(c.offset, e.offset);
      EXPECT_EQ(c.contentLength, static_cast<long long>(e.input->bytes.size()));
      EXPECT_EQ(c.sha256, ArchiveTest::Sha256(e.input->bytes.data(), e.input->bytes.size()));
      // Only the fast compressor's empty block is its id byte alone.
      EXPECT_EQ(c.emptyFast, e.id == 'm' && (level == 2 || level == 12) && e.input->bytes.empty());
      if (i % 3 == 2) {
        long long recorded = -1;
        EXPECT_TRUE(shifts.Find(static_cast<long long>(i), recorded));
        EXPECT_EQ(recorded, e.offset);
      }
    }
  }
}

// The bytes a writer at `level` makes for one chunk of `id` with `content`.
std::string ChunkBytes(CompressionLevel level, char id, const std::string& content) {
  Testing::MemoryFile file;
  Archive::RawFileWriter raw(&file);
  Archive::WriterImpl writer(&raw, level);
  std::unique_ptr<Archive::FileWriter> chunk;
  EXPECT_TRUE(writer.CreateChunk(chunk, id, Archive::OffsetSetter()).IsSuccess());
  if (!content.empty()) Put(*chunk, content.data(), content.size());
  chunk.reset();  // destroying an unclosed chunk writer ends the chunk
  return file.Data();
}

std::string Hex(const std::string& bytes) { return Testing::HexText(bytes.data(), bytes.size()); }

TEST(ChunkWriter, EmptyChunksAreTheirIdAStreamAndAChecksumWhereOneBelongs) {
  struct Case {
    CompressionLevel level;
    char id;
    const char* hex;
  } cases[] = {
      // id, the empty raw deflate stream, the CRC-32 of the id byte
      {4, 'h', "680300" "e7066b91"},
      {4, 'i', "690300" "71366ce6"},
      {4, 4, "040300" "942b6fd5"},
      {0, 'h', "68010000ffff" "e7066b91"},  // stored: an empty stored block
      // id and the empty zlib stream (header, empty block, Adler-32 1), no checksum
      {4, 'n', "6e785e0300" "00000001"},
      {4, 'l', "6c785e0300" "00000001"},
      {4, 'm', "6d785e0300" "00000001"},
      // the fast compressor writes nothing for empty content
      {2, 'm', "6d"},
      {12, 'm', "6d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("id ") + c.id + " level " + std::to_string(c.level));
    EXPECT_EQ(Hex(ChunkBytes(c.level, c.id, "")), c.hex);
  }
}

TEST(ChunkWriter, ZlibChunksEndWithTheirStreamAndRawOnesWithTheCrcOfIdAndContent) {
  const std::string content = "The quick brown fox jumps over the lazy dog";
  // CRC-32 of the id byte 04 and the sentence, little-endian at the end.
  EXPECT_EQ(Hex(ChunkBytes(4, 4, content)).substr(Hex(ChunkBytes(4, 4, content)).size() - 8), "9c8f4292");
  for (char id : {'l', 'm', 'n'}) {
    const std::string bytes = ChunkBytes(4, id, content);
    // Adler-32 of the sentence, big-endian, is the last thing.
    EXPECT_EQ(Hex(bytes).substr(Hex(bytes).size() - 8), "5bdc0fda") << id;
  }
}

TEST(ChunkWriter, ASavedTailIsTheFilesLast12Bytes) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  Testing::MemoryFile file;
  Archive::RawFileWriter raw(&file);
  Archive::WriterImpl writer(&raw, 4);
  long long header = 0;
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer.CreateChunk(chunk, 4, Archive::OffsetSetter(&header, nullptr)).IsSuccess());
  Put(*chunk, "data", 4);
  // A second CreateChunk on the same handle ends the first chunk.
  header = 0;
  ASSERT_TRUE(writer.CreateChunk(chunk, 'e', Archive::OffsetSetter(&header, nullptr)).IsSuccess());
  chunk.reset();
  ASSERT_TRUE(writer.CreateChunk(chunk, 'h', Archive::OffsetSetter()).IsSuccess());
  chunk.reset();
  Archive::WriteTail(writer.GetRawTarget(), static_cast<std::uint64_t>(header));
  ASSERT_FALSE(raw.IsErrorPending());
  const std::string& bytes = file.Data();
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(Hex(bytes.substr(bytes.size() - 4)), "2c8ae194");
  EXPECT_EQ(static_cast<unsigned char>(bytes[static_cast<std::size_t>(header)]), 'e');
  unsigned char tail[12];
  std::memcpy(tail, bytes.data() + bytes.size() - 12, 12);
  EXPECT_EQ(Archive::Tail::DecodeFrom(tail).headerOffset, static_cast<std::uint64_t>(header));

  // The decoder finds the same from the end, and the chunks before it.
  Testing::TempDir temp;
  const std::string path = temp.Join("pit");
  std::unique_ptr<rio_file> out;
  ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, out).IsSuccess());
  unsigned long done = 0;
  out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  out.reset();
  const Decoded decoded = Decode(path);
  ASSERT_TRUE(decoded.ran) << decoded.raw;
  EXPECT_TRUE(decoded.tailValid);
  EXPECT_TRUE(decoded.complete);
  EXPECT_EQ(decoded.headerOffset, header);
  EXPECT_EQ(decoded.headerChunkId, 'e');
  ASSERT_EQ(decoded.chunks.size(), 3u);
  EXPECT_EQ(decoded.chunks[2].id, 'h');

  // Signature of the file: its last four bytes, the position kept.
  Testing::MemoryFile reread(bytes);
  reread.Seek(5);
  EXPECT_TRUE(Archive::Signature(static_cast<ri_file*>(&reread)).IsValid());
  EXPECT_EQ(reread.Position(), 5);
}

TEST(ChunkWriter, ATargetThatFailsIsReportedOnceAndEndsTheChunksWork) {
  // A target that holds an error refuses the chunk and writes nothing.
  {
    Testing::MemoryFile file;
    Archive::RawFileWriter raw(&file);
    Archive::WriterImpl writer(&raw, 4);
    raw.SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    long long offset = 0;
    std::unique_ptr<Archive::FileWriter> chunk;
    const Common::Error error = writer.CreateChunk(chunk, 4, Archive::OffsetSetter(&offset, nullptr));
    EXPECT_EQ(error.GetCode(), File::kWriteError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kWriteError);
    EXPECT_EQ(error.GetSuberror().GetSuberror().GetCode(), File::kReadError);
    EXPECT_FALSE(chunk);
    EXPECT_TRUE(file.Data().empty());
    EXPECT_FALSE(raw.IsErrorPending());  // taken, so reported once
  }
  // A target that stops short: the chunk keeps the disk-full error, drops
  // what follows and Close answers it; Flush finds nothing left to report.
  {
    Testing::MemoryFile file;
    file.SetCapacity(100);
    Archive::RawFileWriter raw(&file);
    Archive::WriterImpl writer(&raw, 0);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer.CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
    // Stored blocks come out once deflate's window is full.
    const std::string content(300000, 'a');
    Put(*chunk, content.data(), content.size());
    EXPECT_TRUE(chunk->IsErrorPending());
    Put(*chunk, content.data(), content.size());
    const Common::Error closed = chunk->Close();
    EXPECT_TRUE(closed.Contains(File::kDiskFull));
    EXPECT_EQ(chunk->Close().GetCode(), closed.GetCode());  // a second Close answers the first
    EXPECT_LE(file.Data().size(), 100u);
    EXPECT_TRUE(writer.Flush(false).IsSuccess());
    // A failure the target holds at Flush is taken and reported once.
    raw.SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    const Common::Error flushed = writer.Flush(true);
    EXPECT_EQ(flushed.GetCode(), File::kWriteError);
    EXPECT_EQ(flushed.GetSuberror().GetCode(), File::kDiskFull);
    EXPECT_TRUE(writer.Flush(true).IsSuccess());
  }
  // A producer that took the error still gets it from Close.
  {
    Testing::FailingWriteFile file(3);
    Archive::RawFileWriter raw(&file);
    Archive::WriterImpl writer(&raw, 4);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer.CreateChunk(chunk, 'e', Archive::OffsetSetter()).IsSuccess());
    // Bytes that do not compress, so deflate hands out several pieces.
    std::string content(300000, '\0');
    std::uint32_t state = 12345;
    for (char& c : content) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    Put(*chunk, content.data(), content.size());
    Put(*chunk, content.data(), content.size());
    ASSERT_TRUE(chunk->IsErrorPending());
    EXPECT_TRUE(chunk->GetError().Contains(File::kWriteError));
    EXPECT_TRUE(chunk->Close().Contains(File::kWriteError));
  }
}


// A chunk whose stream cannot be ended when it goes (the producer of a
// per-file stream never closes it) leaves its target failed: the writer's
// Flush says so, and a cut stream is never taken for a whole chunk.
TEST(ChunkWriter, AChunkThatCannotBeEndedWhenItGoesFailsItsTarget) {
  Testing::MemoryFile file;
  file.SetCapacity(16);
  Archive::RawFileWriter raw(&file);
  Archive::WriterImpl writer(&raw, 4);
  {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer.CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
    // Held whole until its end, which is more than the target takes.
    const std::string content(300000, 'a');
    Put(*chunk, content.data(), content.size());
    ASSERT_FALSE(chunk->IsErrorPending());
  }
  const Common::Error flushed = writer.Flush(true);
  EXPECT_TRUE(flushed.Contains(File::kDiskFull)) << flushed.GetCode();
  EXPECT_LE(file.Data().size(), 16u);
}

// A budget that hands out plain blocks and counts who asked.
class CountingUsurer : public Archive::BufferUsurer {
 public:
  std::unique_ptr<raw_data> Credit(void* owner, unsigned long size) override {
    owners.push_back(owner);
    auto block = std::make_unique<raw_data>();
    block->buffer.reset(new unsigned char[size]);
    block->capacity = size;
    block->length = size;
    ++outstanding;
    return block;
  }
  void Debit(std::unique_ptr<raw_data>& data) override {
    if (data) --outstanding;
    data.reset();
  }
  void SetHightPriorityChunk(void*) override {}
  void FreeMemory(raw_data*) override {}
  std::vector<void*> owners;
  int outstanding = 0;
};

TEST(ChunkWriter, AChunkWithABudgetTakesItsBlocksFromItAndGivesThemBack) {
  Testing::MemoryFile file;
  Archive::RawFileWriter raw(&file);
  Archive::WriterImpl writer(&raw, 4);
  CountingUsurer usurer;
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer._CreateChunk(&raw, chunk, 4, Archive::OffsetSetter(), &usurer).IsSuccess());
  Put(*chunk, "budgeted", 8);
  Put(*chunk, "content", 7);
  EXPECT_EQ(usurer.owners, (std::vector<void*>{chunk.get(), chunk.get()}));
  EXPECT_EQ(usurer.outstanding, 0);
  ASSERT_TRUE(chunk->Close().IsSuccess());
  chunk.reset();
  // The same bytes as a chunk without a budget.
  Testing::MemoryFile plain;
  Archive::RawFileWriter plainRaw(&plain);
  Archive::WriterImpl plainWriter(&plainRaw, 4);
  ASSERT_TRUE(plainWriter.CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
  Put(*chunk, "budgetedcontent", 15);
  chunk.reset();
  EXPECT_EQ(file.Data(), plain.Data());
}

}  // namespace
