// Copying a stored per-file stream into a new backup stream: every chunk
// unchanged in the writer's blocks, without the data (flag 4) or with the
// data only (flag 8), an NT backup stream split by its records, and the
// failures of the reader, the writer, a chunk stream and the filter.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/pit_dir.h"
#include "archive_test_util.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/nt_backup_stream.h"
#include "read_test_util.h"
#include "testing/memory_file.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"

namespace pit_stream_copy_test {

using ArchiveTest::Quote;
using Testing::StreamChunk;

// An NT backup stream built from the stream format's description: a
// security record, the data record and two sparse blocks, a named stream
// and extended attributes; beside it its data records alone and the rest
// alone.
struct NtStream {
  std::string whole, data, other;
  bool ok = false;
};

const NtStream& TheStream() {
  static const NtStream* made = [] {
    auto* s = new NtStream();  // kept to the program's end
    if (!Testing::MissingPrograms({"python3"}).empty()) return s;
    Testing::TempDir temp;
    const std::string script = R"PY(
import struct, sys
out = sys.argv[1]
def record(kind, attributes, content, name=""):
    n = name.encode("utf-16-le")
    return struct.pack("<IIQI", kind, attributes, len(content), len(n)) + n + content
security = record(8, 0, bytes(range(20)))
data = record(1, 8, b"")
sparse1 = record(9, 0, struct.pack("<q", 4096) + b"A" * 300)
sparse2 = record(9, 0, struct.pack("<q", 70000) + b"B" * 20000)
named = record(4, 0, b"side stream", ":s:$DATA")
ea = record(2, 0, b"\x01\x02\x03\x04\x05\x06\x07\x08")
for name, parts in (("whole", [security, data, sparse1, sparse2, named, ea]),
                    ("data", [data, sparse1, sparse2]),
                    ("other", [security, named, ea])):
    open(out + "/" + name, "wb").write(b"".join(parts))
)PY";
    const std::string path = temp.Join("make.py");
    if (Testing::RunShell("cat > " + Quote(path) + " <<'EOF'\n" + script + "\nEOF\npython3 " + Quote(path) + " " +
                          Quote(temp.Path())) != 0)
      return s;
    s->whole = ArchiveTest::Slurp(temp.Join("whole"));
    s->data = ArchiveTest::Slurp(temp.Join("data"));
    s->other = ArchiveTest::Slurp(temp.Join("other"));
    s->ok = !s->whole.empty() && s->whole.size() == s->data.size() + s->other.size();
    return s;
  }();
  return *made;
}

std::vector<StreamChunk> AStream(const std::string& nt, std::size_t dataSize) {
  std::string data(dataSize, '\0');
  for (std::size_t i = 0; i < dataSize; ++i) data[i] = static_cast<char>(i * 7 + 3);
  return {{1, std::string("\x20\0\0\0", 4), 0},
          {2, nt, 0},
          {4, data, 0},
          {5, std::string(16, '\x11'), 0},
          {6, std::string(24, '\x22'), 0},
          {8, std::string("\x08\0\0\0", 4), 0}};
}

std::string Kinds(const std::vector<StreamChunk>& chunks) {
  std::string out;
  for (const StreamChunk& c : chunks) out += std::to_string(static_cast<int>(c.kind)) + " ";
  return out;
}

// What the NT stream chunker itself makes of the stream with the flag.
std::string Chunked(const std::string& nt, unsigned int flags) {
  Testing::RecordingChunkWriter writer;
  std::unique_ptr<file_backup_stream> sink = writer.CreateChunk(2);
  Testing::MemoryFile source(nt);
  EXPECT_TRUE(ChunkNTBackupStream(sink.get(), source, flags, nullptr).IsSuccess());
  sink.reset();
  return writer.chunks.at(0).bytes;
}

Common::Error Copy(std::vector<StreamChunk> chunks, Testing::RecordingChunkWriter& writer, unsigned int flags,
                   std::size_t failAt = 0) {
  auto reader = std::make_unique<Testing::ListChunkReader>(std::move(chunks));
  reader->failAt = failAt;
  backup_file_params params;
  params.writer = &writer;
  params.flags = flags;
  return Archive::DoBackupArchiveRead(std::move(reader), params);
}

TEST(StreamCopy, EveryChunkIsCopiedUnchangedInTheWritersBlocks) {
  const NtStream& nt = TheStream();
  ASSERT_TRUE(nt.ok);
  for (std::size_t size : {std::size_t(40000), std::size_t(16384), std::size_t(0)}) {
    SCOPED_TRACE(size);
    const std::vector<StreamChunk> chunks = AStream(nt.whole, size);
    Testing::RecordingChunkWriter writer;
    ASSERT_TRUE(Copy(chunks, writer, 0).IsSuccess());
    EXPECT_EQ(Kinds(writer.chunks), "1 2 4 5 6 8 ");
    ASSERT_EQ(writer.chunks.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(writer.chunks[i].bytes, chunks[i].bytes) << i;
    // Blocks of the stream's own size; the last one, short or empty, too.
    std::vector<std::uint64_t> pieces;
    for (std::size_t left = size;; left -= 16384) {
      pieces.push_back(left < 16384 ? left : 16384);
      if (left < 16384) break;
    }
    EXPECT_EQ(writer.pieces[2], pieces);
  }
}

TEST(StreamCopy, WithoutDataOrDataOnlyTheNtStreamIsSplitByItsRecords) {
  const NtStream& nt = TheStream();
  ASSERT_TRUE(nt.ok);
  struct Case {
    unsigned int flags;
    const char* kinds;
    const std::string* expected;  // the NT chunk's content
  } cases[] = {
      {4, "1 2 5 6 8 ", &nt.other},
      {8, "2 4 ", &nt.data},
      {0xC, "2 ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::vector<StreamChunk> chunks = AStream(nt.whole, 1000);
    Testing::RecordingChunkWriter writer;
    ASSERT_TRUE(Copy(chunks, writer, c.flags).IsSuccess());
    EXPECT_EQ(Kinds(writer.chunks), c.kinds);
    const std::string expected = c.expected ? *c.expected : std::string();
    ASSERT_FALSE(writer.chunks.empty());
    const StreamChunk& copied = c.flags == 4 ? writer.chunks.at(1) : writer.chunks.at(0);
    EXPECT_EQ(copied.kind, 2);
    EXPECT_EQ(copied.bytes, expected);
    EXPECT_EQ(copied.bytes, Chunked(nt.whole, c.flags & 0xC));
    for (const StreamChunk& chunk : writer.chunks) {
      if (chunk.kind == 4) {
        EXPECT_EQ(chunk.bytes, chunks[2].bytes);
      }
    }
  }
}

TEST(StreamCopy, FailuresComeBackWithTheirCause) {
  const NtStream& nt = TheStream();
  ASSERT_TRUE(nt.ok);
  const std::vector<StreamChunk> chunks = AStream(nt.whole, 40000);
  struct Case {
    const char* what;
    unsigned int flags;
    std::size_t failAt;  // the reader fails after this many chunks
    unsigned int writerFailFrom;
    unsigned int blockFailFrom;
    std::size_t cut;  // the NT chunk cut to this length (0: whole)
    unsigned int code;
    unsigned int cause;
    std::size_t written;  // chunks begun
  } cases[] = {
      {"reader", 0, 2, 0, 0, 0, File::kReadError, File::kReadError, 2},
      {"writer", 0, 0, 3, 0, 0, File::kWriteError, File::kDiskFull, 2},
      {"block", 0, 0, 0, 2, 0, File::kWriteError, File::kWriteError, 2},
      {"damaged stream", 4, 0, 0, 0, 30, File::kBackupError, File::kCorrupted, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StreamChunk> input = chunks;
    if (c.cut) input[1].bytes.resize(c.cut);
    Testing::RecordingChunkWriter writer;
    writer.failFrom = c.writerFailFrom;
    writer.failBlockFrom = c.blockFailFrom;
    const Common::Error error = Copy(input, writer, c.flags, c.failAt);
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_TRUE(error.GetSuberror().Contains(c.cause)) << error.GetSuberror().GetCode();
    EXPECT_EQ(writer.chunks.size(), c.written);
  }
}

}  // namespace pit_stream_copy_test
