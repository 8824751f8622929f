// The common writer's chunks by flags and entry kind, the common processor
// over streams it did not write (chunk 2 streams made by python3, restored
// onto tmpfs so the holes show in du), and the flush after each data chunk
// that KESTROM_NO_FILE_FLUSH turns off, seen in a child process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "tests/file/backup/backup_fixture.h"

namespace FileBackupTest {
namespace common_chunks_test {

using Testing::Quote;
using Testing::StreamChunk;

std::string Kinds(const std::vector<StreamChunk>& chunks) {
  std::string out;
  for (const StreamChunk& c : chunks) out += std::to_string(static_cast<int>(c.kind));
  return out;
}

std::string Le32(unsigned int v) {
  unsigned char b[4];
  Common::StoreLE32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

class CommonChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::RunShell("cd " + Quote(m_temp.Path()) +
                                " && mkdir src && printf abc > src/f && : > src/empty && mkdir src/d"),
              0);
  }
  Testing::TempDir m_temp;
};

TEST_F(CommonChunks, TheWriterGivesTheChunksThatApplyInTheirOrder) {
  auto src = Dir(m_temp.Join("src"));
  const struct {
    const char* name;
    unsigned int flags;
    const char* kinds;
  } cases[] = {
      {"f", 0, "1456"}, {"empty", 0, "1456"}, {"f", 8, "4"}, {"f", 4 | 8, ""}, {"f", 4, "156"}, {"d", 0, "156"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(*src, c.name, writer, c.flags)), 0u);
    EXPECT_EQ(Kinds(writer.chunks), c.kinds);
    if (std::string(c.kinds).find('1') != std::string::npos) {
      const bool folder = std::string(c.name) == "d";
      EXPECT_EQ(writer.chunks[0].bytes, Le32(folder ? 0x10 : 0));
    }
    if (std::string(c.name) == "empty") {
      EXPECT_EQ(writer.chunks[1].bytes, "");
    }
  }
  // The directory itself: bit 0x10 whatever the iterator says.
  Testing::RecordingChunkWriter self;
  auto folder = Dir(m_temp.Join("src/d"));
  ASSERT_EQ(Code(BackupFile(folder.get(), nullptr, {&self, nullptr, 0})), 0u);
  ASSERT_FALSE(self.chunks.empty());
  EXPECT_EQ(self.chunks[0].kind, 1);
  EXPECT_EQ(Common::LoadLE32(reinterpret_cast<const unsigned char*>(self.chunks[0].bytes.data())) & 0x10, 0x10u);

  // Missing directory or writer; a failing writer's error comes back as it was.
  Testing::RecordingChunkWriter writer;
  EXPECT_EQ(Code(BackupFile(nullptr, nullptr, {&writer, nullptr, 0})), File::kOpenError);
  EXPECT_EQ(Code(BackupFile(src.get(), nullptr, {nullptr, nullptr, 0})), File::kWriteError);
  Testing::RecordingChunkWriter full;
  full.failFrom = 2;
  EXPECT_EQ(Code(BackUp(*src, "f", full)), File::kDiskFull);
  Testing::RecordingChunkWriter broken;
  broken.failBlockFrom = 1;
  EXPECT_EQ(Code(BackUp(*src, "f", broken)), File::kWriteError);
  Testing::CountingCallback cancel;
  cancel.cancelAt = 1;
  Testing::RecordingChunkWriter canceled;
  EXPECT_EQ(Code(BackUp(*src, "f", canceled, 0, &cancel)), File::kCanceled);
  EXPECT_EQ(Kinds(canceled.chunks), "14");  // what was written stays
}

TEST_F(CommonChunks, TheProcessorAcceptsChunksInAnyOrderAndSkipsWhatDoesNotApply) {
  auto out = Dir(m_temp.Path());
  const std::string head = Le32(20) + Le32(5) + Le32(0) + Le32(0) + Le32(0777);
  const std::string link = Le32(28) + Le32(5) + Le32(0) + Le32(0) + Le32(0777) + std::string("\x03\0t\0g\0t\0\0\0", 10);
  const struct {
    const char* name;
    std::vector<StreamChunk> chunks;
    unsigned int flags;
    const char* type;  // stat %F
    const char* content;
  } cases[] = {
      {"empty", {}, 0, "regular empty file", ""},
      {"dir-with-data", {{1, Le32(0x10), 0}, {4, "ignored", 0}}, 0, "directory", nullptr},
      {"link-with-data", {{6, link, 0}, {4, "ignored", 0}}, 0, "symbolic link", nullptr},
      {"unknown-kinds", {{0, "zero", 0}, {9, "nine", 0}, {static_cast<char>(200), "x", 0}, {4, "data", 0}}, 0,
       "regular file", "data"},
      {"no-times", {{4, "data", 0}, {5, std::string(16, '\x7f'), 0}}, kRestoreFlagNoTimes, "regular file", "data"},
      {"other-type", {{6, Le32(20) + Le32(77) + Le32(0) + Le32(0) + Le32(0600), 0}}, 0, "regular empty file", ""},
      {"two-data-chunks", {{4, "one,", 0}, {4, "two", 0}}, 0, "regular file", "one,two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Code(Restore(*out, c.name, c.chunks, nullptr, c.flags, true)), 0u);
    EXPECT_EQ(Stat(m_temp.Path(), c.name, "%F"), std::string(c.type) + "\n");
    if (c.content != nullptr) {
      EXPECT_EQ(Testing::Capture("cat " + Quote(m_temp.Join(c.name))), c.content);
    }
  }
  EXPECT_EQ(Testing::Capture("readlink " + Quote(m_temp.Join("link-with-data"))), "tgt\n");
  // The times of a stream were left alone under flag 2: not in 2038 or later.
  EXPECT_LT(std::stoll(Stat(m_temp.Path(), "no-times", "%Y")), 2000000000ll);
}

TEST_F(CommonChunks, Win32StreamsMadeByPythonRestoreAsPythonExpects) {
  const std::string mnt = m_temp.Join("tmpfs");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(mnt) + " && mount -t tmpfs -o size=16m kestrom-streams " + Quote(mnt)), 0);
  // Each case: the chunk 2 stream and the file it stands for.
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_win32_streams.py")) +
                              " " + Quote(m_temp.Path())),
            0);
  {
    auto dst = Dir(mnt);
    for (const char* name : {"data-only", "named-and-others", "sparse"}) {
      SCOPED_TRACE(name);
      const std::string stream = Testing::Capture("cat " + Quote(m_temp.Join(std::string(name) + ".stream")));
      ASSERT_EQ(Code(Restore(*dst, name, {{2, stream, 0}})), 0u);
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(mnt + "/" + name) + " " + Quote(m_temp.Join(std::string(name) + ".expected"))),
                0);
    }
    EXPECT_EQ(Stat(mnt, "sparse", "%s"), "3145728\n");
    // 5000 + 7000 bytes of data, a zero byte at the end: a few pages, not 3 MiB.
    EXPECT_LT(std::stoi(Testing::Capture("du -k " + Quote(mnt + "/sparse") + " | cut -f1")), 64);
  }
  EXPECT_EQ(Testing::RunShell("umount " + Quote(mnt)), 0);
}

// Plain data whose zeros start only after pieces without any: the runs
// of zeros still become holes of the target's blocks, the bytes stay as
// they were. du and cmp on a tmpfs are the oracle.
TEST_F(CommonChunks, ZerosAfterDataWithoutAnyStillBecomeHoles) {
  const std::string mnt = m_temp.Join("tmpfs-zeros");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(mnt) + " && mount -t tmpfs -o size=16m kestrom-zeros " + Quote(mnt)), 0);
  const std::string mib(1 << 20, '\0');
  const struct {
    const char* name;
    std::string data;
    int mostKiB;  // what it may take on the tmpfs
  } cases[] = {
      {"no-zero-byte", std::string(40000, 'a'), 64},
      {"hole-after-data", std::string(20000, 'a') + mib + "b", 64},
      {"zeros-to-the-end", std::string(40000, 'a') + mib, 64},
      {"hole-at-the-start", mib + std::string(40000, 'a'), 64},
  };
  {
    auto dst = Dir(mnt);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(Code(Restore(*dst, c.name, {{4, c.data, 0}})), 0u);
      std::ofstream(m_temp.Join(std::string(c.name) + ".expected"), std::ios::binary) << c.data;
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(mnt + "/" + c.name) + " " + Quote(m_temp.Join(std::string(c.name) + ".expected"))),
                0);
      EXPECT_LE(std::stoi(Testing::Capture("du -k " + Quote(mnt + "/" + c.name) + " | cut -f1")), c.mostKiB);
    }
  }
  EXPECT_EQ(Testing::RunShell("umount " + Quote(mnt)), 0);
}

// --- the flush after each data chunk ---------------------------------------------

int g_flushes = 0;

// A file in memory that counts its flushes.
class FlushCountingFile : public ro_file {
 public:
  FlushCountingFile() : m_data(Common::CreateMemoryFile()) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override { m_data->Write(data, size, done); }
  void Flush() override { ++g_flushes; }
  void Truncate(long long size) override { m_data->Truncate(size); }
  long long Seek(long long position) override { return m_data->Seek(position); }
  long long SeekRel(long long delta) override { return m_data->SeekRel(delta); }
  long long SeekEnd(long long delta) override { return m_data->SeekEnd(delta); }

 private:
  std::unique_ptr<Common::MemoryFile> m_data;
};

// A directory whose new files are FlushCountingFiles.
class FlushCountingDir : public CommonOnlyDir {
 public:
  explicit FlushCountingDir(const std::string& path) : CommonOnlyDir(path) {}
  ro_file* CreateO(const unsigned short*, bool, const file_access_internals*) override {
    ClearError();
    return new FlushCountingFile();
  }
};

TEST(Flush, OneFlushPerDataChunkUnlessTheEnvironmentOrTheCallerSaysNot) {
  if (InChild()) {
    Testing::TempDir temp;
    FlushCountingDir dir(temp.Path());
    g_flushes = 0;
    ASSERT_EQ(Code(Restore(dir, "f", {{4, "one", 0}, {1, Le32(0), 0}, {4, "two", 0}, {2, "", 0}}, nullptr, 0, true)), 0u);
    std::printf("flushes=%d\n", g_flushes);
    // A caller that syncs the whole file system before the rename.
    g_flushes = 0;
    ASSERT_EQ(Code(Restore(dir, "g", {{4, "one", 0}, {4, "two", 0}, {2, "", 0}}, nullptr, kRestoreFlagFlushDeferred, true)),
              0u);
    std::printf("deferred=%d\n", g_flushes);
    return;
  }
  const std::string plain = RunChild("env -u KESTROM_NO_FILE_FLUSH");
  const std::string off = RunChild("KESTROM_NO_FILE_FLUSH=");
  EXPECT_NE(plain.find("flushes=3\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("deferred=0\n"), std::string::npos) << plain;
  EXPECT_NE(off.find("flushes=0\n"), std::string::npos) << off;
}

}  // namespace
}  // namespace FileBackupTest
