// Reading a backed-up entry without restoring it: the unnamed data of Win32
// stream chunks made by python3 (read whole and at a table of seeks, over a
// positionable chunk and a sequential one), damaged records, the sparse
// files of an NTFS volume (mkntfs, ntfs-3g) backed up by the NTFS driver
// and read against ntfscat, the plain data chunk handed out as it stands,
// and the attributes of recorded streams against stat and readlink.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "file/backup/backed_up_file_reader.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/memory_file.h"
#include "testing/fdisk_disks.h"
#include "tests/file/backup/backup_fixture.h"

namespace backed_up_file_reader_test {

using FileBackupTest::Code;
using Testing::Quote;
using Testing::StreamChunk;

std::string Le32(unsigned int v) {
  unsigned char b[4];
  Common::StoreLE32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string Le64(unsigned long long v) {
  unsigned char b[8];
  Common::StoreLE64(b, v);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// One Win32 stream record: header, name, content.
std::string Record(unsigned int id, const std::string& content, unsigned long long size, unsigned int nameSize = 0) {
  return Le32(id) + Le32(0) + Le64(size) + Le32(nameSize) + content;
}
std::string Record(unsigned int id, const std::string& content) { return Record(id, content, content.size()); }
std::string Sparse(unsigned long long offset, const std::string& data) {
  return Record(9, Le64(offset) + data, data.size() + 8);
}

std::unique_ptr<ri_file> MemoryChunk(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long done = 0;
  if (!bytes.empty()) file->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  file->Seek(0);
  return file;
}

// A chunk file read forward only, as a pipe gives it: the positioning calls
// do nothing and answer 0. Counts the bytes read from it.
class SequentialChunk : public ri_file {
 public:
  explicit SequentialChunk(std::string bytes, long long* read = nullptr) : m_bytes(std::move(bytes)), m_read(read) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    // Short pieces, as a pipe delivers them.
    done = static_cast<unsigned long>(std::min<std::size_t>({size, m_bytes.size() - m_at, 1000}));
    std::memcpy(buffer, m_bytes.data() + m_at, done);
    m_at += done;
    if (m_read != nullptr) *m_read += static_cast<long long>(done);
  }
  using ri_file::Read;
  long long Rewind() override { return 0; }
  long long Size() override { return 0; }
  long long Seek(long long) override { return 0; }
  long long SeekRel(long long) override { return 0; }
  long long SeekEnd(long long) override { return 0; }

 private:
  std::string m_bytes;
  std::size_t m_at = 0;
  long long* m_read;
};

// A memory chunk that counts the bytes read from it.
class CountingChunk : public ri_file {
 public:
  CountingChunk(const std::string& bytes, long long* read) : m_file(MemoryChunk(bytes)), m_read(read) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    m_file->Read(buffer, size, done);
    *m_read += static_cast<long long>(done);
  }
  using ri_file::Read;
  long long Rewind() override { return m_file->Rewind(); }
  long long Size() override { return m_file->Size(); }
  long long Seek(long long p) override { return m_file->Seek(p); }
  long long SeekRel(long long d) override { return m_file->SeekRel(d); }
  long long SeekEnd(long long d) override { return m_file->SeekEnd(d); }

 private:
  std::unique_ptr<ri_file> m_file;
  long long* m_read;
};

std::string ReadAt(ri_file& file, long long position, unsigned long size, unsigned int* code = nullptr) {
  file.Seek(position);
  std::string out(size, '\0');
  unsigned long done = 0;
  file.Read(out.data(), size, done);
  out.resize(done);
  const unsigned int error = file.GetError().GetCode();
  if (code != nullptr) *code = error;
  return out;
}

std::string ReadAll(ri_file& file) {
  std::string out;
  char buffer[70000];
  for (;;) {
    unsigned long done = 0;
    file.Read(buffer, sizeof buffer, done);
    EXPECT_FALSE(file.IsErrorPending()) << file.PeekError().GetCode();
    if (done == 0) break;
    out.append(buffer, done);
  }
  return out;
}

std::string Slurp(const std::string& path) { return Testing::Capture("cat " + Quote(path)); }

class PythonStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_temp = new Testing::TempDir;
    ASSERT_EQ(Testing::MissingPrograms({"python3", "cmp"}), "");
    ASSERT_EQ(Testing::RunShell("python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_win32_streams.py")) +
                                " " + Quote(s_temp->Path())),
              0);
  }
  static void TearDownTestSuite() {
    delete s_temp;
    s_temp = nullptr;
  }
  static std::string Stream(const std::string& name) { return Slurp(s_temp->Join(name + ".stream")); }
  static std::string Expected(const std::string& name) { return Slurp(s_temp->Join(name + ".expected")); }
  static Testing::TempDir* s_temp;
};
Testing::TempDir* PythonStreams::s_temp = nullptr;

const char* const kCases[] = {"data-only", "named-and-others", "sparse"};

TEST_F(PythonStreams, ReadWholeTheyAreCmpEqualToWhatPythonMeant) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    // The data chunk comes after others, as a backup writes them.
    Testing::ListChunkReader reader(
        {{1, Le32(0x20), 0}, {5, std::string(16, '\1'), 0}, {2, Stream(name), 0}, {6, std::string(20, '\0'), 0}});
    std::unique_ptr<ri_file> file = CreateBackupedFileReader(&reader, 0);
    ASSERT_TRUE(file);
    const std::string got = s_temp->Join(std::string(name) + ".got");
    {
      FILE* f = std::fopen(got.c_str(), "wb");
      const std::string bytes = ReadAll(*file);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(got) + " " + Quote(s_temp->Join(std::string(name) + ".expected"))), 0);
    EXPECT_EQ(file->Size(), static_cast<long long>(Expected(name).size()));
  }
}

TEST_F(PythonStreams, SeeksForwardAndBackwardReadTheSameBytes) {
  const long long mib = 1 << 20;
  // Positions in the order they are visited: through data, holes and block
  // edges, forward and back.
  const long long seeks[] = {0,       4990,    mib - 10, 100,     3 * mib - 5, mib + 6995, 5000,
                             mib,     2 * mib, 4999,     3 * mib - 70000,      0,          mib + 7000};
  for (const char* name : kCases) {
    for (const bool sequential : {false, true}) {
      SCOPED_TRACE(std::string(name) + (sequential ? " sequential" : " positionable"));
      const std::string expected = Expected(name);
      std::unique_ptr<ri_file> chunk;
      if (sequential)
        chunk = std::make_unique<SequentialChunk>(Stream(name));
      else
        chunk = MemoryChunk(Stream(name));
      std::unique_ptr<NTBackupStreamData> file = CreateBackupedFileReaderFromChunkWinntBackup(std::move(chunk));
      ASSERT_TRUE(file);
      long long last = 0;
      for (const long long at : seeks) {
        if (at > static_cast<long long>(expected.size())) continue;
        SCOPED_TRACE(at);
        unsigned int code = 0;
        const std::string got = ReadAt(*file, at, 64, &code);
        if (sequential && at < last) {
          // Nothing to go back to in a chunk read forward only.
          EXPECT_EQ(code, File::kSeekError);
          EXPECT_EQ(got, "");
          continue;
        }
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(got, expected.substr(static_cast<std::size_t>(at), 64));
        last = at + static_cast<long long>(got.size());
      }
    }
  }
}

TEST_F(PythonStreams, TheSizeCountsHolesAndTheEndReadsAsTheEnd) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    const auto size = static_cast<long long>(Expected(name).size());
    std::unique_ptr<NTBackupStreamData> file = CreateBackupedFileReaderFromChunkWinntBackup(MemoryChunk(Stream(name)));
    // Asked before and after reading: the same, and the position stays.
    file->Seek(10);
    EXPECT_EQ(file->Size(), size);
    EXPECT_EQ(ReadAt(*file, 10, 5), Expected(name).substr(10, 5));
    EXPECT_EQ(file->SeekEnd(0), size);
    unsigned int code = 1;
    EXPECT_EQ(ReadAt(*file, size, 10, &code), "");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ReadAt(*file, size + 1, 10, &code), "");
    EXPECT_EQ(code, File::kSeekError);
    EXPECT_EQ(ReadAt(*file, -1, 10, &code), "");
    EXPECT_EQ(code, File::kSeekError);
    // Back to the start and read again.
    EXPECT_EQ(file->Rewind(), 0);
    EXPECT_EQ(ReadAt(*file, 0, 7), Expected(name).substr(0, 7));
  }
  // The trailing empty sparse block alone makes the file longer.
  std::unique_ptr<NTBackupStreamData> tail =
      CreateBackupedFileReaderFromChunkWinntBackup(MemoryChunk(Sparse(0, "abc") + Sparse(1000, "")));
  EXPECT_EQ(tail->Size(), 1000);
  EXPECT_EQ(ReadAt(*tail, 990, 100), std::string(10, '\0'));
}

TEST(BlockIndex, ABackwardSeekStartsAtTheNearestRecordNotTheChunksStart) {
  const std::string a(100000, 'a'), b(100000, 'b'), c(100000, 'c');
  const std::string stream = Sparse(0, a) + Sparse(1 << 20, b) + Sparse(2 << 20, c);
  long long read = 0;
  auto file = std::make_unique<NTBackupStreamData>(std::make_unique<CountingChunk>(stream, &read), nullptr);
  EXPECT_EQ(file->Size(), (2 << 20) + 100000);
  // One entry per block, in logical order, each at its header.
  ASSERT_EQ(file->BlockIndex().size(), 3u);
  EXPECT_EQ(file->BlockIndex()[1], NTBackupStreamData::IndexEntry(100000, 20 + 8 + 100000));
  read = 0;
  EXPECT_EQ(ReadAt(*file, (2 << 20) + 50, 4), "cccc");
  EXPECT_EQ(ReadAt(*file, (1 << 20) + 99990, 20), std::string(10, 'b') + std::string(10, '\0'));
  // Headers, offsets and the bytes asked for: no block's data passed over.
  EXPECT_LT(read, 1000);
}

TEST(DamagedRecords, AreCorruptAndLaterReadsGiveNothing) {
  const long long max = std::numeric_limits<long long>::max();
  const struct {
    const char* what;
    std::string stream;
    std::size_t good;  // bytes that come before the damage shows
  } cases[] = {
      {"1 header byte", Record(1, "ok") + "x", 2},
      {"19 header bytes", Record(1, "ok") + Record(1, "").substr(0, 19), 2},
      {"a sparse size below 8", Record(9, Le32(0), 4), 0},
      {"an offset going back", Sparse(100, "late") + Sparse(50, "early"), 104},
      {"an offset inside the data before", Record(1, std::string(32, 'd')) + Sparse(8, "x"), 32},
      {"a size past 2^63", Record(1, "", 1ull << 63), 0},
      {"a sparse end past 2^63", Record(9, Le64(static_cast<unsigned long long>(max - 2)) + "abcd", 12), 0},
      {"a sparse offset past 2^63", Sparse(1ull << 63, ""), 0},
      {"a data record cut short", Record(1, "abc", 10), 3},
      {"a skipped record past the end", Record(1, "ok") + Record(4, "xyz", 100), 2},
      {"a name past the end", Record(1, "ok") + Record(1, "ab", 2, 50), 2},
  };
  for (const auto& c : cases) {
    for (const bool sequential : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (sequential ? " sequential" : ""));
      std::unique_ptr<ri_file> chunk;
      if (sequential)
        chunk = std::make_unique<SequentialChunk>(c.stream);
      else
        chunk = MemoryChunk(c.stream);
      std::unique_ptr<NTBackupStreamData> file = CreateBackupedFileReaderFromChunkWinntBackup(std::move(chunk));
      std::string got;
      unsigned int code = 0;
      for (int i = 0; i < 4 && code == 0; ++i) {
        char buffer[64];
        unsigned long done = 0;
        file->Read(buffer, sizeof buffer, done);
        got.append(buffer, done);
        code = file->GetError().GetCode();
      }
      EXPECT_EQ(code, File::kCorrupted);
      EXPECT_EQ(got.size(), c.good);
      // The error stays after it was taken.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ReadAt(*file, 0, 10, &code), "");
        EXPECT_EQ(code, File::kCorrupted);
      }
    }
  }
  // A data record whose end passes 2^63 after a far hole, reached by a seek.
  std::unique_ptr<NTBackupStreamData> far = CreateBackupedFileReaderFromChunkWinntBackup(
      MemoryChunk(Sparse(static_cast<unsigned long long>(max - 10), "") + Record(1, "", 11)));
  unsigned int code = 0;
  EXPECT_EQ(ReadAt(*far, max - 5, 10, &code), "");
  EXPECT_EQ(code, File::kCorrupted);
  // A cut offset is a short read, and a cancel stops the reading.
  std::unique_ptr<NTBackupStreamData> cut =
      CreateBackupedFileReaderFromChunkWinntBackup(MemoryChunk(Record(9, "abc", 8)));
  EXPECT_EQ(ReadAt(*cut, 0, 10, &code), "");
  EXPECT_EQ(code, File::kEof);
  Testing::CountingCallback cancel;
  cancel.cancelAt = 1;
  NTBackupStreamData canceled(MemoryChunk(Record(1, "abc")), &cancel);
  EXPECT_EQ(ReadAt(canceled, 0, 10, &code), "");
  EXPECT_EQ(code, File::kCanceled);
}

TEST(BackupedFileReader, TakesTheFirstDataChunkAsItStandsOrNothing) {
  {
    Testing::ListChunkReader reader({{1, Le32(0), 0}, {4, "plain bytes", 0}, {2, Record(1, "later"), 0}});
    std::unique_ptr<ri_file> file = CreateBackupedFileReader(&reader);
    ASSERT_TRUE(file);
    EXPECT_EQ(dynamic_cast<NTBackupStreamData*>(file.get()), nullptr);
    EXPECT_EQ(ReadAll(*file), "plain bytes");
  }
  {
    Testing::ListChunkReader reader({{1, Le32(0), 0}, {5, std::string(16, '\0'), 0}, {6, std::string(20, '\0'), 0}});
    EXPECT_FALSE(CreateBackupedFileReader(&reader));
    EXPECT_FALSE(reader.IsErrorPending());
  }
  {
    Testing::ListChunkReader reader({{1, Le32(0), 0}, {4, "x", 0}});
    reader.failAt = 1;
    EXPECT_FALSE(CreateBackupedFileReader(&reader));
    EXPECT_EQ(reader.GetError().GetCode(), File::kReadError);
  }
  EXPECT_FALSE(CreateBackupedFileReader(nullptr));
  EXPECT_FALSE(CreateBackupedFileReaderFromChunkWinntBackup(nullptr));
}

TEST(NtfsSparseFiles, ReadThroughTheDriversBackupAsNtfscatReadsThem) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfscat", "python3", "cmp"}), "");
  Testing::TempDir temp;
  const std::string image = temp.Join("backup.img");
  ASSERT_EQ(Testing::RunShell(Quote(Testing::SourcePath("tests/file/filesys/ntfs/make_ntfs_backup_volume.sh")) + " " +
                              Quote(image) + " 4096 >/dev/null 2>&1"),
            0)
      << "make_ntfs_backup_volume.sh needs mkntfs, ntfs-3g, python3, root and /dev/fuse";
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  ASSERT_TRUE(disk);
  FileSystemMountHandler* handler =
      MountNTFSFileSystemImplementation(disk.get(), 0, disk->GetMaxAbsSector() + 1, 0x42350001u, nullptr, nullptr, 0);
  ASSERT_NE(handler, nullptr);
  handler->AddRef();
  {
    std::unique_ptr<rio_dir> root(handler->GetRootDir());
    ASSERT_TRUE(root);
    for (const char* name : {"sparse.bin", "hole-end.bin", "plain.bin"}) {
      SCOPED_TRACE(name);
      const std::string expected = Testing::Capture("ntfscat " + Quote(image) + " " + Quote(name));
      Testing::RecordingChunkWriter writer;
      ASSERT_EQ(Code(FileBackupTest::BackUp(*root, name, writer)), 0u);
      Testing::ListChunkReader reader(writer.chunks);
      std::unique_ptr<ri_file> file = CreateBackupedFileReader(&reader, 0);
      ASSERT_TRUE(file);
      // The driver's own stream: a Win32 stream chunk.
      ASSERT_NE(dynamic_cast<NTBackupStreamData*>(file.get()), nullptr);
      const std::string got = temp.Join("got"), want = temp.Join("want");
      {
        FILE* f = std::fopen(got.c_str(), "wb");
        const std::string bytes = ReadAll(*file);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
      ASSERT_EQ(Testing::RunShell("ntfscat " + Quote(image) + " " + Quote(name) + " > " + Quote(want)), 0);
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(got) + " " + Quote(want)), 0);
      EXPECT_EQ(file->Size(), static_cast<long long>(expected.size()));
      // Backward and forward, across holes and block edges.
      const long long size = static_cast<long long>(expected.size());
      for (const long long at : {size - 3, 70000ll, 0ll, (1ll << 20) + 65536, 65530ll, size / 2, 1ll << 20, 199990ll}) {
        if (at < 0 || at >= size) continue;
        SCOPED_TRACE(at);
        EXPECT_EQ(ReadAt(*file, at, 300), expected.substr(static_cast<std::size_t>(at), 300));
      }
    }
  }
  handler->Release();
}

// --- attributes -----------------------------------------------------------------

// Hands out chunks like ListChunkReader and counts them.
class CountingReader : public file_backup_reader {
 public:
  explicit CountingReader(std::vector<StreamChunk> chunks) : m_list(std::move(chunks)) {}
  ri_file* NextChunk(char& kind) override {
    ++taken;
    return m_list.NextChunk(kind);
  }
  int taken = 0;

 private:
  Testing::ListChunkReader m_list;
};

TEST(RestoreFileAttributes, RecordedStreamsGiveWhatStatAndReadlinkSay) {
  ASSERT_EQ(Testing::MissingPrograms({"stat", "readlink", "mknod", "mkfifo", "touch"}), "");
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) +
                              " && mkdir d && chmod 2751 d && printf abc > f && chmod 4640 f && ln -s 'some/where else' l"
                              " && ln -s \"$(printf 'x%.0s' $(seq 300))\" long && mkfifo p && mknod c c 1 7"
                              " && mknod b b 7 200 && chown 123:456 f c && touch -h -d @1600000000 l"),
            0);
  auto dir = FileBackupTest::Dir(temp.Path());
  for (const char* name : {"d", "f", "l", "long", "p", "c", "b"}) {
    SCOPED_TRACE(name);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(FileBackupTest::BackUp(*dir, name, writer)), 0u);
    Testing::ListChunkReader reader(writer.chunks);
    std::unique_ptr<restore_file_attributes> got = FillRestoreFileAttributes(&reader, restore_file_attributes::kRetrieveAll);
    ASSERT_TRUE(got);
    const std::string stat = FileBackupTest::Stat(temp.Path(), name, "%f %u %g %t %T");
    char line[128];
    std::snprintf(line, sizeof line, "%x %u %u %x %x\n", got->permissions, got->owner, got->group, got->deviceMajor,
                  got->deviceMinor);
    EXPECT_EQ(line, stat);
    const std::string link = Testing::Capture("readlink " + Quote(temp.Join(name)));
    EXPECT_EQ(Common::WStringToUtf8(got->linkTarget) + (link.empty() ? "" : "\n"), link);
    // What the stream holds of DOS attributes and creation time, as read by
    // the one codec.
    for (const StreamChunk& chunk : writer.chunks) {
      if (chunk.kind == 1) {
        EXPECT_EQ(got->dosAttributes, Common::LoadLE32(reinterpret_cast<const unsigned char*>(chunk.bytes.data())));
      }
      if (chunk.kind == 5) {
        EXPECT_EQ(got->creationTime, static_cast<long long>(Common::LoadLE64(
                                         reinterpret_cast<const unsigned char*>(chunk.bytes.data()) + 8)));
      }
    }
  }
}

TEST(RestoreFileAttributes, TakesOnlyTheChunksItNeeds) {
  const std::string posix = Le32(20) + Le32(0) + Le32(5) + Le32(6) + Le32(0100644);
  const std::vector<StreamChunk> stream = {{1, Le32(0x21), 0},
                                           {4, "data", 0},
                                           {5, Le64(111) + Le64(222), 0},
                                           {6, posix, 0},
                                           {8, Le32(0), 0}};
  const struct {
    unsigned int what;
    int taken;
    unsigned int dos, mode;
    long long creation;
  } cases[] = {
      {2, 3, 0xFFFFFFFF, 0xFFFFFFFF, 222}, {1, 1, 0x21, 0xFFFFFFFF, 0},  {4, 4, 0xFFFFFFFF, 0100644, 0},
      {7, 4, 0x21, 0100644, 222},          {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingReader reader(stream);
    auto got = FillRestoreFileAttributes(&reader, static_cast<restore_file_attributes::WhatRetrieve>(c.what));
    EXPECT_EQ(reader.taken, c.taken);
    EXPECT_EQ(got->dosAttributes, c.dos);
    EXPECT_EQ(got->permissions, c.mode);
    EXPECT_EQ(got->creationTime, c.creation);
  }
}

TEST(RestoreFileAttributes, ShortAndOverlongRecordsLeaveTheDefaults) {
  const struct {
    const char* what;
    std::vector<StreamChunk> chunks;
    unsigned int owner, major;
    std::string link;
  } cases[] = {
      {"short chunks", {{1, "abc", 0}, {5, std::string(15, '\1'), 0}, {6, std::string(19, '\1'), 0}}, 0xFFFFFFFF, 0, ""},
      {"a record longer than any writer makes",
       {{6, Le32(0x7FFFFFFF) + Le32(5) + Le32(1) + Le32(1) + Le32(0777) + "\x03\0abc", 0}}, 0xFFFFFFFF, 0, ""},
      {"a device without numbers", {{6, Le32(28) + Le32(1) + Le32(9) + Le32(9) + Le32(0) + "ab", 0}}, 9, 0, ""},
      {"a device", {{6, Le32(28) + Le32(2) + Le32(9) + Le32(9) + Le32(0) + Le32(8) + Le32(1), 0}}, 9, 8, ""},
      {"a link count past its tail",
       {{6, Le32(26) + Le32(5) + Le32(3) + Le32(3) + Le32(0) + std::string("\x09\0a\0b\0", 6), 0}}, 3, 0, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::ListChunkReader reader(c.chunks);
    auto got = FillRestoreFileAttributes(&reader, restore_file_attributes::kRetrieveAll);
    EXPECT_EQ(got->owner, c.owner);
    EXPECT_EQ(got->deviceMajor, c.major);
    EXPECT_EQ(Common::WStringToUtf8(got->linkTarget), c.link);
    if (c.owner == 0xFFFFFFFF) {
      EXPECT_EQ(got->dosAttributes, 0xFFFFFFFFu);
      EXPECT_EQ(got->permissions, 0xFFFFFFFFu);
      EXPECT_EQ(got->creationTime, 0);
    }
  }
}

}  // namespace backed_up_file_reader_test
