#include "common/endian.h"
#include "backup/crypt/hashing_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "file/file_error.h"
#include "test_util.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace hashing_writer_test {

using Bytes = std::vector<unsigned char>;
using CryptTest::Hex;
using Deduplication::HashingWriter;
using RawData = file_backup_raw_data_factory::raw_data;

// --- references: the whole-file functions over the plain content ------------

std::string RawContentHash(const Bytes& content) {
  Testing::MemoryFile f(std::string(content.begin(), content.end()));
  auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  EXPECT_TRUE(ChunkedHashRawStream(&f, *md5).IsSuccess());
  Crypto::Hash h;
  md5->Finish(h);
  return Hex(h.digest);
}

std::string StreamContentHash(const Bytes& stream) {
  Testing::MemoryFile f(std::string(stream.begin(), stream.end()));
  auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  EXPECT_TRUE(ChunkedHashNTBackupStream(&f, *md5).IsSuccess());
  Crypto::Hash h;
  md5->Finish(h);
  return Hex(h.digest);
}

std::string FileQuickHash(const Bytes& content) {
  Testing::MemoryFile f(std::string(content.begin(), content.end()));
  Crypto::Hash h;
  EXPECT_TRUE(Deduplication::CalculateQuickHash(&f, &h).IsSuccess());
  return Hex(h.digest);
}

// --- Win32 backup stream records -----------------------------------------------

void AppendRecord(Bytes& out, std::uint32_t id, std::uint32_t attributes, const Bytes& name, const Bytes& data) {
  FileBackup::Win32StreamHeader h;
  h.id = id;
  h.attributes = attributes;
  h.size = data.size();
  h.nameSize = static_cast<std::uint32_t>(name.size());
  unsigned char header[FileBackup::kWin32StreamHeaderSize];
  h.EncodeTo(header);
  out.insert(out.end(), header, header + sizeof(header));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
}

void AppendSparse(Bytes& out, std::uint64_t offset, const Bytes& data) {
  Bytes content(FileBackup::kWin32SparseOffsetSize);
  Common::StoreLE64(content.data(), offset);
  content.insert(content.end(), data.begin(), data.end());
  AppendRecord(out, FileBackup::kWin32StreamSparseBlock, FileBackup::kWin32StreamAttributeSparse, {}, content);
}

const Bytes kStreamName = {':', 0, 'x', 0};  // an alternate data stream's UTF-16 name

// --- writing through the writer ------------------------------------------------

// Writes `bytes` as one chunk in blocks of `piece` payload bytes placed
// `lead` bytes into each block; the first error of the stream, if any.
Common::Error WriteChunk(HashingWriter& writer, char kind, const Bytes& bytes, std::size_t piece,
                         std::size_t lead = 0) {
  std::unique_ptr<file_backup_stream> stream = writer.CreateChunk(kind);
  if (!stream) return writer.GetError();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    const bool useDefault = lead == 0 && piece == file_backup_raw_data_factory::kDefaultBlockSize;
    std::unique_ptr<RawData> block =
        stream->CreateRawData(useDefault ? file_backup_raw_data_factory::kDefaultSize : lead + piece);
    if (!block) return stream->GetError();
    std::memcpy(block->buffer.get() + lead, bytes.data() + at, n);
    block->offset = lead;
    block->length = n;
    stream->Write(std::move(block));
    if (stream->IsErrorPending()) return stream->GetError();
  }
  return Common::Error();
}

struct Results {
  std::string hash, quick;
};

Results TakeResults(HashingWriter& writer) {
  Crypto::Hash quick, hash;
  writer.GetResultQuickHash(quick);
  writer.GetResultHash(hash);
  EXPECT_TRUE(writer.GetError().IsSuccess());
  EXPECT_EQ(hash.algorithm, Crypto::kHashMD5);
  EXPECT_EQ(quick.algorithm, Crypto::kHashMD5);
  return {Hex(hash.digest), Hex(quick.digest)};
}

// Content with short and long zero runs and zeros at the end.
Bytes MixedContent(std::size_t n, unsigned seed) {
  Bytes c = CryptTest::Pattern(n, seed);
  auto zero = [&](std::size_t from, std::size_t len) {
    for (std::size_t i = from; i < std::min(n, from + len); ++i) c[i] = 0;
  };
  zero(1000, 100);
  zero(3000, 700);
  zero(n > 500 ? n - 500 : 0, 500);
  return c;
}

// Counts the blocks that pass through a factory.
struct BlockCounts {
  int created = 0, tidied = 0, calls = 0;
  int failAt = -1;  // the CreateRawData call (from 0) that fails
};

class CountingFactory final : public file_backup_raw_data_factory {
 public:
  explicit CountingFactory(BlockCounts& counts) : m_counts(counts) {}
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override {
    if (m_counts.calls++ == m_counts.failAt) {
      SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return nullptr;
    }
    ++m_counts.created;
    return file_backup_raw_data_factory::CreateRawData(size);
  }
  void TidyRawData(std::unique_ptr<raw_data> data) override {
    ++m_counts.tidied;
    file_backup_raw_data_factory::TidyRawData(std::move(data));
  }

 private:
  BlockCounts& m_counts;
};

// --- hashes --------------------------------------------------------------------

TEST(HashingWriter, DataChunkGivesTheWholeFileHashes) {
  struct Cut {
    std::size_t piece, lead;
  };
  const Cut cuts[] = {{1000, 0}, {file_backup_raw_data_factory::kDefaultBlockSize, 0}, {4096, 3}, {7, 5}};
  for (std::size_t n : {0, 100, 4095, 4096, 6000, 8192, 70000}) {
    const Bytes content = MixedContent(n, static_cast<unsigned>(n) + 1);
    for (const Cut& cut : cuts) {
      if (cut.piece == 7 && n > 8192) continue;
      BlockCounts counts;
      {
        HashingWriter writer(std::make_unique<CountingFactory>(counts), true);
        ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, content, cut.piece, cut.lead).IsSuccess());
        const Results r = TakeResults(writer);
        EXPECT_EQ(r.hash, RawContentHash(content)) << n << " / " << cut.piece;
        EXPECT_EQ(r.quick, FileQuickHash(content)) << n << " / " << cut.piece;
        EXPECT_EQ(writer.GetReadSize(), n);
      }
      // Every block went back to the factory.
      EXPECT_EQ(counts.tidied, counts.created);
    }
  }
}

// The quick hash by its definition, computed by md5sum over head, tail and
// size cut from the file by head and tail.
TEST(HashingWriter, QuickHashEqualsMd5sumOfHeadTailAndSize) {
  ASSERT_EQ(Testing::MissingPrograms({"md5sum"}), "");
  Testing::TempDir dir;
  for (std::size_t n : {100, 4096, 6000}) {
    const Bytes content = CryptTest::Pattern(n, 7);
    const std::string path = dir.Join(std::to_string(n) + ".bin");
    CryptTest::WriteFile(path, content);
    unsigned char sizeBytes[8];
    Common::StoreLE64(sizeBytes, n);
    std::string size;
    for (unsigned char byte : sizeBytes) {
      char oct[8];
      std::snprintf(oct, sizeof(oct), "\\%03o", static_cast<unsigned>(byte));
      size += oct;
    }
    std::string recipe = "{ head -c 4096 '";
    recipe += path;
    recipe += "'; ";
    if (n >= 4096) {
      recipe += "tail -c 4096 '";
      recipe += path;
      recipe += "'; ";
    }
    recipe += "printf '";
    recipe += size;
    recipe += "'; } | md5sum";
    const std::string expected = Testing::Capture(recipe).substr(0, 32);

    HashingWriter writer(nullptr, true);
    ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, content, 1000).IsSuccess());
    EXPECT_EQ(TakeResults(writer).quick, expected) << n;
  }
}

// A sparse file as a Win32 backup stream: holes inside the first and last
// 4096 bytes and at the very end, with a security stream and an alternate data
// stream that neither hash may see.
struct SparseFixture {
  static constexpr std::size_t kSize = 60000;
  Bytes a = CryptTest::Pattern(1000, 1), b = CryptTest::Pattern(4000, 2), c = CryptTest::Pattern(1000, 3);
  Bytes plain, stream;
  std::uint64_t readSize = 0;

  SparseFixture() {
    plain.assign(kSize, 0);
    std::copy(a.begin(), a.end(), plain.begin() + 2000);
    std::copy(b.begin(), b.end(), plain.begin() + 20000);
    std::copy(c.begin(), c.end(), plain.begin() + 57000);
    AppendRecord(stream, 8, 0, {}, CryptTest::Pattern(64, 9));  // security
    AppendSparse(stream, 2000, a);
    AppendRecord(stream, 4, 0, kStreamName, CryptTest::Pattern(300, 10));  // alternate data
    AppendSparse(stream, 20000, b);
    AppendSparse(stream, 57000, c);
    AppendSparse(stream, kSize, {});  // the file's length
    readSize = 4 * 28 + a.size() + b.size() + c.size();
  }
};

TEST(HashingWriter, SparseWin32StreamHashesLikeThePlainFile) {
  const SparseFixture f;
  ASSERT_EQ(StreamContentHash(f.stream), RawContentHash(f.plain));
  for (std::size_t piece : {std::size_t(7), std::size_t(4096), f.stream.size()}) {
    HashingWriter writer(nullptr, true);
    ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkWin32Stream, f.stream, piece, 1).IsSuccess());
    const Results r = TakeResults(writer);
    EXPECT_EQ(r.hash, RawContentHash(f.plain)) << piece;
    EXPECT_EQ(r.quick, FileQuickHash(f.plain)) << piece;
    EXPECT_EQ(writer.GetReadSize(), f.readSize) << piece;
  }
}

// The same sparse file made on disk with a hole by truncate and dd.
TEST(HashingWriter, SparseWin32StreamMatchesAFileWithHolesOnDisk) {
  ASSERT_EQ(Testing::MissingPrograms({"dd", "truncate"}), "");
  const SparseFixture f;
  Testing::TempDir dir;
  const std::string path = dir.Join("sparse");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(SparseFixture::kSize) + " '" + path + "'"), 0);
  struct Piece {
    const Bytes& data;
    std::size_t at;
  };
  for (const Piece& p : {Piece{f.a, 2000}, Piece{f.b, 20000}, Piece{f.c, 57000}}) {
    const std::string part = dir.Join("part");
    CryptTest::WriteFile(part, p.data);
    ASSERT_EQ(Testing::RunShell("dd status=none conv=notrunc bs=1 seek=" + std::to_string(p.at) + " if='" + part +
                                "' of='" + path + "'"),
              0);
  }
  const Bytes onDisk = CryptTest::ReadFile(path);
  ASSERT_EQ(onDisk, f.plain);

  HashingWriter writer(nullptr, true);
  ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkWin32Stream, f.stream, 4096).IsSuccess());
  const Results r = TakeResults(writer);
  EXPECT_EQ(r.quick, FileQuickHash(onDisk));
  EXPECT_EQ(r.hash, RawContentHash(onDisk));
}

TEST(HashingWriter, PlainWin32DataStreamWithOtherStreams) {
  const Bytes content = MixedContent(9000, 4);
  Bytes stream;
  AppendRecord(stream, 8, 0, {}, CryptTest::Pattern(40, 5));
  AppendRecord(stream, FileBackup::kWin32StreamData, 0, {}, content);
  AppendRecord(stream, 4, 0, kStreamName, CryptTest::Pattern(5000, 6));
  HashingWriter writer(nullptr, true);
  ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkWin32Stream, stream, 1500).IsSuccess());
  const Results r = TakeResults(writer);
  EXPECT_EQ(r.hash, RawContentHash(content));
  EXPECT_EQ(r.quick, FileQuickHash(content));
  EXPECT_EQ(writer.GetReadSize(), 20 + content.size());
}

TEST(HashingWriter, OtherChunksAreNotHashed) {
  const Bytes content = MixedContent(6000, 8);
  const Bytes noise = CryptTest::Pattern(5000, 9);
  BlockCounts counts;
  {
    HashingWriter writer(std::make_unique<CountingFactory>(counts), true);
    for (char kind : {FileBackup::kChunkDosAttributes, char(3)})
      ASSERT_TRUE(WriteChunk(writer, kind, noise, 1000).IsSuccess());
    ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, content, 1000).IsSuccess());
    for (char kind : {FileBackup::kChunkTimes, FileBackup::kChunkPosixAttributes, char(7), char(8)})
      ASSERT_TRUE(WriteChunk(writer, kind, noise, 1000).IsSuccess());
    const Results r = TakeResults(writer);
    EXPECT_EQ(r.hash, RawContentHash(content));
    EXPECT_EQ(r.quick, FileQuickHash(content));
    EXPECT_EQ(writer.GetReadSize(), content.size());
  }
  EXPECT_EQ(counts.tidied, counts.created);
}

TEST(HashingWriter, ALaterHashedChunkStartsAfresh) {
  const Bytes first = CryptTest::Pattern(7000, 1), second = MixedContent(5000, 2);
  HashingWriter writer(nullptr, true);
  ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, first, 1000).IsSuccess());
  const Results early = TakeResults(writer);
  EXPECT_EQ(early.hash, RawContentHash(first));
  ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, second, 1000).IsSuccess());
  const Results r = TakeResults(writer);
  EXPECT_EQ(r.hash, RawContentHash(second));
  EXPECT_EQ(r.quick, FileQuickHash(second));
  EXPECT_EQ(writer.GetReadSize(), second.size());
  // Results can be asked again and stay the same.
  const Results again = TakeResults(writer);
  EXPECT_EQ(again.hash, r.hash);
  EXPECT_EQ(again.quick, r.quick);
}

// --- errors --------------------------------------------------------------------

TEST(HashingWriter, ResultsWithoutTheirHasherAreUnsupported) {
  Crypto::Hash h;
  h.digest.assign(16, 1);
  {
    HashingWriter writer(nullptr, true);
    ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkTimes, Bytes(16, 1), 16).IsSuccess());
    writer.GetResultHash(h);
    EXPECT_TRUE(h.digest.empty());
    EXPECT_EQ(writer.GetError().GetCode(), File::kUnsupported);
    writer.GetResultQuickHash(h);
    EXPECT_EQ(writer.GetError().GetCode(), File::kUnsupported);
  }
  {
    HashingWriter writer(nullptr, false);
    const Bytes content = CryptTest::Pattern(100, 3);
    ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, content, 100).IsSuccess());
    h.digest.assign(16, 1);
    writer.GetResultQuickHash(h);
    EXPECT_TRUE(h.digest.empty());
    EXPECT_EQ(writer.GetError().GetCode(), File::kUnsupported);
    writer.GetResultHash(h);
    EXPECT_TRUE(writer.GetError().IsSuccess());
    EXPECT_EQ(Hex(h.digest), RawContentHash(content));
  }
}

TEST(HashingWriter, ChunkOrderIsEnforced) {
  const Bytes content = CryptTest::Pattern(3000, 4);
  HashingWriter writer(nullptr, true);
  std::unique_ptr<file_backup_stream> first = writer.CreateChunk(FileBackup::kChunkData);
  ASSERT_TRUE(first);
  // A second chunk while the first is open is refused, and so is every chunk
  // until the error is taken.
  EXPECT_FALSE(writer.CreateChunk(FileBackup::kChunkTimes));
  EXPECT_FALSE(writer.CreateChunk(FileBackup::kChunkData));
  EXPECT_EQ(writer.GetError().GetCode(), File::kUnsupported);
  first.reset();
  ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, content, 1000).IsSuccess());

  // Blocks after a result was handed out would be missing from it.
  std::unique_ptr<file_backup_stream> late = writer.CreateChunk(FileBackup::kChunkData);
  ASSERT_TRUE(late);
  std::unique_ptr<RawData> block = late->CreateRawData(10);
  std::memset(block->buffer.get(), 1, 10);
  Crypto::Hash h;
  writer.GetResultHash(h);
  ASSERT_TRUE(writer.GetError().IsSuccess());
  late->Write(std::move(block));
  EXPECT_EQ(late->GetError().GetCode(), File::kInvalidUsage);
  late.reset();
  writer.GetResultHash(h);
  EXPECT_TRUE(h.digest.empty());
  EXPECT_EQ(writer.GetError().GetCode(), File::kInvalidUsage);
}

TEST(HashingWriter, StreamOutlivingItsWriterRefusesBlocks) {
  std::unique_ptr<file_backup_stream> stream;
  std::unique_ptr<RawData> block;
  {
    HashingWriter writer(nullptr, true);
    stream = writer.CreateChunk(FileBackup::kChunkData);
    ASSERT_TRUE(stream);
    block = stream->CreateRawData(8);
  }
  ASSERT_TRUE(block);
  stream->Write(std::move(block));
  EXPECT_EQ(stream->GetError().GetCode(), File::kInvalidUsage);
  EXPECT_FALSE(stream->CreateRawData(8));
  EXPECT_EQ(stream->GetError().GetCode(), File::kInvalidUsage);
}

TEST(HashingWriter, BlockRangeOutsideItsBufferIsRefused) {
  HashingWriter writer(nullptr, true);
  std::unique_ptr<file_backup_stream> stream = writer.CreateChunk(FileBackup::kChunkData);
  std::unique_ptr<RawData> block = stream->CreateRawData(16);
  block->offset = 10;
  block->length = 10;
  stream->Write(std::move(block));
  EXPECT_EQ(stream->GetError().GetCode(), File::kInvalidUsage);
}

// A damaged Win32 backup stream: the error reaches the stream, later blocks
// are not hashed, and neither result pretends to cover the file.
TEST(HashingWriter, DamagedWin32StreamFailsTheChunk) {
  Bytes stream;
  AppendSparse(stream, 5000, CryptTest::Pattern(1000, 1));
  AppendSparse(stream, 100, CryptTest::Pattern(1000, 2));  // before the content seen
  AppendSparse(stream, 9000, CryptTest::Pattern(1000, 3));
  HashingWriter writer(nullptr, true);
  const Common::Error e = WriteChunk(writer, FileBackup::kChunkWin32Stream, stream, 512);
  EXPECT_EQ(e.GetCode(), File::kCorrupted);
  const Common::WString text = e.GetText();
  EXPECT_EQ(std::string(text.begin(), text.end()), "The data to be hashed is damaged: backup stream: a stream record that does not frame");
  EXPECT_TRUE(writer.GetError().IsSuccess());  // it moved to the stream
  Crypto::Hash h;
  writer.GetResultQuickHash(h);
  EXPECT_TRUE(h.digest.empty());
  EXPECT_EQ(writer.GetError().GetCode(), File::kCorrupted);
  writer.GetResultHash(h);
  EXPECT_TRUE(h.digest.empty());
  EXPECT_EQ(writer.GetError().GetCode(), File::kCorrupted);

  // The next file's chunk is hashed normally.
  const Bytes content = CryptTest::Pattern(5000, 4);
  ASSERT_TRUE(WriteChunk(writer, FileBackup::kChunkData, content, 1000).IsSuccess());
  EXPECT_EQ(TakeResults(writer).hash, RawContentHash(content));
}

// A digest hasher that takes `budget` bytes and then writes short.
class ShortHasher final : public StreamHasher {
 public:
  explicit ShortHasher(std::size_t budget) : m_budget(budget) {}
  void Write(const void*, unsigned long size, unsigned long& written) override {
    written = static_cast<unsigned long>(std::min<std::size_t>(size, m_budget));
    m_budget -= written;
  }
  void Finish(std::vector<unsigned char>& out) override { out.assign(16, 0xEE); }
  void Finish(Crypto::Hash& hash) override {
    hash.algorithm = Crypto::kHashMD5;
    Finish(hash.digest);
  }

 private:
  std::size_t m_budget;
};

TEST(HashingWriter, FailingDigestHasherReachesTheCaller) {
  const Bytes content = CryptTest::Pattern(3000, 5);
  struct Case {
    std::size_t budget;
    unsigned int streamCode;  // what the stream reports while writing
    unsigned int resultCode;  // what the results report
  };
  const Case cases[] = {
      // Fails during the data: the chunk hasher reports the damage.
      {1500, File::kCorrupted, File::kCorrupted},
      // Fails only on the closing record: the content hash must not succeed.
      {3000, File::kOk, File::kDiskFull},
  };
  for (const Case& c : cases) {
    HashingWriter writer(nullptr, true, [&] { return std::make_unique<ShortHasher>(c.budget); });
    EXPECT_EQ(WriteChunk(writer, FileBackup::kChunkData, content, 1000).GetCode(), c.streamCode) << c.budget;
    Crypto::Hash h;
    writer.GetResultHash(h);
    EXPECT_TRUE(h.digest.empty()) << c.budget;
    EXPECT_EQ(writer.GetError().GetCode(), c.resultCode) << c.budget;
  }
}

TEST(HashingWriter, FactoryFailureAndPendingErrors) {
  BlockCounts counts;
  counts.failAt = 2;
  const Bytes content = CryptTest::Pattern(5000, 6);
  {
    HashingWriter writer(std::make_unique<CountingFactory>(counts), true);
    EXPECT_EQ(WriteChunk(writer, FileBackup::kChunkData, content, 1000).GetCode(), File::kOutOfMemory);

    // A writer holding an error gives neither chunks nor blocks.
    writer.SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
    EXPECT_FALSE(writer.CreateChunk(FileBackup::kChunkData));
    EXPECT_FALSE(writer.CreateRawData(10));
    EXPECT_EQ(writer.GetError().GetCode(), File::kWriteError);

    // A stream whose error was not taken drops its blocks and fails the chunk.
    std::unique_ptr<file_backup_stream> stream = writer.CreateChunk(FileBackup::kChunkData);
    ASSERT_TRUE(stream);
    std::unique_ptr<RawData> block = stream->CreateRawData(10);
    ASSERT_TRUE(block);
    std::memset(block->buffer.get(), 1, 10);
    stream->SetError(Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
    stream->Write(std::move(block));
    EXPECT_FALSE(stream->CreateRawData(10));
    stream.reset();
    Crypto::Hash h;
    writer.GetResultHash(h);
    EXPECT_TRUE(h.digest.empty());
    EXPECT_EQ(writer.GetError().GetCode(), File::kCanceled);
  }
  EXPECT_EQ(counts.tidied, counts.created);
}

}  // namespace
