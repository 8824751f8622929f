// The data view and the chunker over stored Win32 backup streams built in
// memory: which records each shows or copies, reads in small pieces,
// seeks, and damaged or cut streams.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/nt_backup_stream.h"
#include "testing/per_file_stream_standins.h"
#include "testing/win32_stream_records.h"

namespace nt_backup_stream_test {

std::string Record(std::uint32_t id, const std::string& name, const std::string& data, std::uint32_t attributes = 0,
                   std::uint64_t size = ~0ull) {
  FileBackup::Win32StreamHeader header;
  header.id = id;
  header.attributes = attributes;
  header.size = size == ~0ull ? data.size() : size;
  header.nameSize = static_cast<std::uint32_t>(name.size());
  unsigned char bytes[FileBackup::kWin32StreamHeaderSize];
  header.EncodeTo(bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + name + data;
}

std::string Le64(std::uint64_t v) {
  unsigned char b[8];
  Common::StoreLE64(b, v);
  return std::string(reinterpret_cast<char*>(b), 8);
}

std::unique_ptr<ri_file> Source(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long done = 0;
  if (!bytes.empty()) file->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  file->Seek(0);
  return file;
}

std::string ReadView(NTDataStreamReader& view, unsigned long piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    unsigned long got = 0;
    view.Read(buffer.data(), piece, got);
    out.append(buffer.data(), got);
    if (got < piece) break;
  }
  return out;
}

struct Sinks {
  Testing::RecordingChunkWriter writer;
  std::unique_ptr<file_backup_stream> data = writer.CreateChunk(2);
  std::unique_ptr<file_backup_stream> other = writer.CreateChunk(2);
  const std::string& Data() const { return writer.chunks[0].bytes; }
  const std::string& Other() const { return writer.chunks[1].bytes; }
};

class Counting : public ChunkNTBackupStreamCallback {
 public:
  bool Processed(std::uint64_t bytes) override {
    total += bytes;
    return ++calls != cancelAt;
  }
  std::uint64_t total = 0;
  unsigned int calls = 0;
  unsigned int cancelAt = 0;
};

const std::string kSecurity = Record(3, "", std::string(100, 's'), 2);
const std::string kObjectId = Record(7, "", std::string(64, 'o'));
const std::string kData = Record(1, "", std::string(1000, 'd'));
const std::string kNamed = Record(4, std::string(":\0x\0:\0$\0D\0A\0T\0A\0", 16), "named");
const std::string kSparseHead = Record(1, "", "", 8, 0);
const std::string kBlock1 = Record(9, "", Le64(0) + std::string(700, 'a'), 8);
const std::string kBlock2 = Record(9, "", Le64(65536) + std::string(300, 'b'), 8);

TEST(NtDataStreamReader, TheViewShowsTheDataRecordAndItsSparseBlocksOnly) {
  struct Case {
    const char* name;
    std::string stream;
    std::string view;
  };
  const std::vector<Case> cases = {
      {"security, object id, data, named", kSecurity + kObjectId + kData + kNamed, kData},
      {"data and sparse blocks", kSecurity + kSparseHead + kBlock1 + kBlock2 + kNamed, kSparseHead + kBlock1 + kBlock2},
      {"no data record", kSecurity + kNamed, ""},
      // The blocks of a named sparse stream before the data are its own.
      {"a named sparse stream first", kSecurity + Record(4, "n", "", 8, 0) + kBlock1 + kData + kNamed, kData},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned long piece : {7ul, 4096ul, 100000ul}) {
      NTDataStreamReader view(Source(c.stream));
      EXPECT_EQ(ReadView(view, piece), c.view) << piece;
      EXPECT_FALSE(view.IsErrorPending());
      EXPECT_EQ(view.Size(), static_cast<long long>(c.stream.size()));
    }
  }
}

TEST(NtDataStreamReader, SeeksReReadFromTheStart) {
  NTDataStreamReader view(Source(kSecurity + kData + kNamed));
  std::string first(100, '\0');
  unsigned long got = 0;
  view.Read(first.data(), 100, got);
  ASSERT_EQ(got, 100u);
  EXPECT_EQ(view.SeekRel(-10), 90);
  std::string again(10, '\0');
  view.Read(again.data(), 10, got);
  EXPECT_EQ(again, kData.substr(90, 10));
  EXPECT_EQ(view.Seek(0), 0);
  EXPECT_EQ(ReadView(view, 4096), kData);
  EXPECT_EQ(view.Seek(20), 20);
  view.Read(again.data(), 10, got);
  EXPECT_EQ(again, kData.substr(20, 10));
  // Before the start: nothing, and no error.
  EXPECT_EQ(view.SeekRel(-1000), 0);
  // Past the view's end: a read error.
  EXPECT_EQ(view.Seek(5000), 0);
  EXPECT_EQ(view.GetError().GetCode(), File::kReadError);
}

TEST(NtDataStreamReader, ARecordSizeOfTwoToTheSixtyThirdIsCorrupted) {
  for (std::uint64_t size : {1ull << 63, ~0ull - 3, 100000ull}) {
    SCOPED_TRACE(size);
    NTDataStreamReader view(Source(kSecurity + Record(1, "ab", "xyz", 0, size)));
    std::string out(64, '\0');
    unsigned long got = 0;
    view.Read(out.data(), 64, got);
    EXPECT_EQ(view.GetError().GetCode(), File::kCorrupted);
    Sinks sinks;
    auto source = Source(kSecurity + Record(1, "ab", "xyz", 0, size));
    EXPECT_EQ(ChunkNTBackupStream(sinks.data.get(), sinks.other.get(), *source, nullptr).GetCode(), File::kCorrupted);
    auto skipped = Source(Record(4, "ab", "xyz", 0, size));
    EXPECT_EQ(ChunkNTBackupStream(nullptr, nullptr, *skipped, nullptr).GetCode(), File::kCorrupted);
  }
}

TEST(ChunkNtBackupStream, RecordsGoWholeToTheirSinksAndTogetherGiveTheSource) {
  const std::string stream = kSecurity + kObjectId + kSparseHead + kBlock1 + kBlock2 + kNamed;
  {
    Sinks sinks;
    Counting progress;
    auto source = Source(stream);
    ASSERT_EQ(ChunkNTBackupStream(sinks.data.get(), sinks.other.get(), *source, &progress).GetCode(), 0u);
    EXPECT_EQ(sinks.Data(), kSparseHead + kBlock1 + kBlock2);
    EXPECT_EQ(sinks.Other(), kSecurity + kObjectId + kNamed);
    EXPECT_EQ(progress.total, stream.size());
  }
  struct Case {
    unsigned int flags;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{0, stream},
                                         {kChunkNoData, kSecurity + kObjectId + kNamed},
                                         {kChunkNoOther, kSparseHead + kBlock1 + kBlock2},
                                         {kChunkNoData | kChunkNoOther, ""}}) {
    SCOPED_TRACE(c.flags);
    Sinks sinks;
    auto source = Source(stream);
    ASSERT_EQ(ChunkNTBackupStream(sinks.data.get(), *source, c.flags, nullptr).GetCode(), 0u);
    EXPECT_EQ(sinks.Data(), c.expected);
  }
}

TEST(ChunkNtBackupStream, CutStreamsFailingSinksAndCancelStopWithTheirCodes) {
  {
    Sinks sinks;
    auto source = Source("");
    EXPECT_EQ(ChunkNTBackupStream(sinks.data.get(), sinks.other.get(), *source, nullptr).GetCode(), 0u);
    EXPECT_TRUE(sinks.Data().empty() && sinks.Other().empty());
  }
  {
    Sinks sinks;
    auto source = Source("0123456789");
    EXPECT_EQ(ChunkNTBackupStream(sinks.data.get(), sinks.other.get(), *source, nullptr).GetCode(), File::kCorrupted);
  }
  {
    // A sparse block under 8 bytes has no offset to read.
    Sinks sinks;
    auto source = Source(Record(9, "", "abc", 8));
    EXPECT_EQ(ChunkNTBackupStream(nullptr, nullptr, *source, nullptr).GetCode(), File::kCorrupted);
  }
  {
    Sinks sinks;
    sinks.writer.failBlockFrom = 2;
    auto source = Source(kSecurity + kData);
    const Common::Error failed = ChunkNTBackupStream(sinks.data.get(), sinks.other.get(), *source, nullptr);
    EXPECT_EQ(failed.GetCode(), File::kWriteError);
  }
  {
    Sinks sinks;
    Counting progress;
    progress.cancelAt = 2;
    auto source = Source(kSecurity + kData);
    EXPECT_EQ(ChunkNTBackupStream(sinks.data.get(), sinks.other.get(), *source, &progress).GetCode(),
              File::kCanceled);
  }
}

}  // namespace
