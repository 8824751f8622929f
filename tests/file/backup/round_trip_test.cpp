// One directory entry of every kind, made at run time by coreutils (and
// python3 for the socket), backed up through BackupFile and restored
// through RestoreFile under a temporary name into a fresh folder: once
// through the recording writer (whose chunks the independent Python reader
// decodes), once through the pipe with the producer on a second thread.
// stat, cmp, sha256sum and find are the oracles.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/backup/per_file_stream.h"
#include "file/file_error.h"
#include "testing/data_dir.h"
#include "tests/file/backup/backup_fixture.h"

namespace FileBackupTest {
namespace round_trip_test {

using Testing::Quote;
using Testing::StreamChunk;

const char kStatFormat[] = "%F %a %u %g %t %T %Y %N";

struct Entry {
  std::string name;
  std::string kinds;     // the chunk kinds the common writer gives
  bool data = false;     // compared by cmp
  unsigned int record = 20;
};

class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_temp = new Testing::TempDir();
    const std::string src = s_temp->Join("src");
    s_made = Testing::RunShell("sh " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_entry_tree.sh")) + " " +
                               Quote(src)) == 0;
  }
  static void TearDownTestSuite() {
    delete s_temp;
    s_temp = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "stat", "cmp", "truncate", "mkfifo", "mknod", "find", "sha256sum"}),
              "");
    ASSERT_TRUE(s_made);
  }

  static std::vector<Entry> Entries() {
    // A file with holes goes as the runs of data its file system maps
    // (sparse blocks of a Win32 stream) where that file system can tell.
    const bool mapped = Testing::Capture("python3 -c 'import os, sys\nf = os.open(sys.argv[1], os.O_RDONLY)\n"
                                         "print(os.lseek(f, 0, os.SEEK_HOLE) < os.fstat(f).st_size)' " +
                                         Quote(s_temp->Join("src/sparse"))) == "True\n";
    return {{"regular", "1,4,5,6", true},  {"empty", "1,4,5,6", true}, {"sparse", mapped ? "1,2,5,6" : "1,4,5,6", true},
            {"setuid", "1,4,5,6", true},   {"folder", "1,5,6"},        {"sticky", "1,5,6"},
            {"link", "1,5,6", false, 24 + 2 * 7}, {"dangling", "1,5,6", false, 24 + 2 * 14},
            {"fifo", "1,5,6"},             {"socket", "1,5,6"},        {"null", "1,5,6", false, 28},
            {"loop", "1,5,6", false, 28}};
  }

  // The restored entry against its source.
  static void ExpectSame(const std::string& out, const Entry& e) {
    const std::string src = s_temp->Join("src");
    const std::string expected = Stat(src, e.name, kStatFormat);
    EXPECT_NE(expected.find(e.name), std::string::npos) << expected;
    EXPECT_EQ(Stat(out, e.name, kStatFormat), expected) << e.name;
    if (e.data) {
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(src + "/" + e.name) + " " + Quote(out + "/" + e.name)), 0) << e.name;
    }
  }

  static Testing::TempDir* s_temp;
  static bool s_made;
};

Testing::TempDir* RoundTrip::s_temp = nullptr;
bool RoundTrip::s_made = false;

TEST_F(RoundTrip, EveryKindOfEntryComesBackEqualAndItsRecordsReadAsThePythonReaderReadsThem) {
  const std::string out = s_temp->Join("out");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out)), 0);
  auto src = Dir(s_temp->Join("src"));
  auto dst = Dir(out);
  for (const Entry& e : Entries()) {
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(*src, e.name, writer)), 0u) << e.name;
    const auto decoded = PythonRead(*s_temp, writer.chunks);
    EXPECT_EQ(decoded.at("kinds"), e.kinds) << e.name;
    EXPECT_EQ(decoded.at("posix.length"), std::to_string(e.record)) << e.name;
    const std::string path = s_temp->Join("src/" + e.name);
    std::string ms = Stat(s_temp->Join("src"), e.name, "%.3Y");
    ms.erase(ms.find('.'), 1);
    ms.erase(ms.find_last_not_of('\n') + 1);
    EXPECT_EQ(decoded.at("modification"), ms) << e.name;
    EXPECT_EQ(decoded.at("posix.uid") + ":" + decoded.at("posix.gid"),
              Testing::Capture("stat -c '%u:%g' " + Quote(path)).substr(0, decoded.at("posix.uid").size() + 1 +
                                                                             decoded.at("posix.gid").size()))
        << e.name;
    if (e.name == "null") {
      EXPECT_EQ(decoded.at("posix.major") + "," + decoded.at("posix.minor"), "1,3");
    }
    if (e.name == "loop") {
      EXPECT_EQ(decoded.at("posix.major") + "," + decoded.at("posix.minor"), "7,200");
    }
    if (e.name == "dangling") {
      EXPECT_EQ(decoded.at("posix.target"), "nowhere/at/all");
    }
    if (e.data) {
      EXPECT_EQ(decoded.at("data_sha256") + "  -\n", Testing::Capture("sha256sum < " + Quote(path))) << e.name;
      EXPECT_EQ(decoded.at("data_length") + "\n", Testing::Capture("stat -c %s " + Quote(path))) << e.name;
    }
    // The one run of data the sparse file holds, as its file system maps
    // it, and its end a hole.
    if (e.kinds == "1,2,5,6") {
      EXPECT_EQ(decoded.at("data_runs") + "\n",
                Testing::Capture("python3 -c 'import os, sys\nf = os.open(sys.argv[1], os.O_RDONLY)\n"
                                 "d = os.lseek(f, 0, os.SEEK_DATA)\n"
                                 "print(\"%d+%d,%d+0\" % (d, os.lseek(f, d, os.SEEK_HOLE) - d, os.fstat(f).st_size))' " +
                                 Quote(path)));
    }

    ASSERT_EQ(Code(Restore(*dst, e.name, writer.chunks)), 0u) << e.name;
    ExpectSame(out, e);
  }
  EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*.TMP'"), "");
}

TEST_F(RoundTrip, ThroughThePipeWithTheProducerOnASecondThread) {
  const std::string out = s_temp->Join("piped");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out)), 0);
  auto src = Dir(s_temp->Join("src"));
  auto dst = Dir(out);
  for (const Entry& e : Entries()) {
    DataPipe pipe;
    FileWriter writer(&pipe);
    FileReader reader(&pipe);
    Common::Error produced;
    std::thread producer([&] {
      produced = BackUp(*src, e.name, writer);
      writer.Finish();
    });
    bool pending = false;
    const Common::WString name = W(e.name);
    const Common::Error restored = RestoreFile(dst.get(), name.c_str(), {&reader, nullptr, 0}, true, pending);
    reader.Finish();
    producer.join();
    ASSERT_EQ(Code(produced), 0u) << e.name;
    ASSERT_EQ(Code(restored), 0u) << e.name;
    ExpectSame(out, e);
  }
}

TEST_F(RoundTrip, ReplacingAFileGivesANewInodeAndAFailedRestoreKeepsTheOldOne) {
  const std::string out = s_temp->Join("replace");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out) + " && printf 'the old file\\n' > " + Quote(out + "/regular")), 0);
  auto src = Dir(s_temp->Join("src"));
  auto dst = Dir(out);
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(Code(BackUp(*src, "regular", writer)), 0u);
  const std::string oldSum = Testing::Capture("sha256sum < " + Quote(out + "/regular"));

  // Cancelled at the second data block: asked before each chunk, then
  // before each block's read and write.
  Testing::CountingCallback cancel;
  cancel.cancelAt = 5;
  EXPECT_EQ(Code(Restore(*dst, "regular", writer.chunks, &cancel)), File::kCanceled);
  EXPECT_EQ(Testing::Capture("sha256sum < " + Quote(out + "/regular")), oldSum);
  EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*.TMP'"), "");

  const std::string before = Stat(out, "regular", "%i");
  ASSERT_EQ(Code(Restore(*dst, "regular", writer.chunks)), 0u);
  EXPECT_NE(Stat(out, "regular", "%i"), before);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(s_temp->Join("src/regular")) + " " + Quote(out + "/regular")), 0);
  EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*.TMP'"), "");
}

// The owner and mode a new file already has are not set again; whatever
// differs is, the owner first (a change of owner takes set-user-id and
// set-group-id off, which the mode then puts back), into a plain folder
// and one whose set-group-id bit gives new files its group.
TEST_F(RoundTrip, OwnerAndModeComeBackWhetherTheNewFileHasThemOrNot) {
  struct Case {
    const char* name;
    const char* owner;  // chown's argument
    const char* mode;
  };
  const Case cases[] = {
      {"as-made", "0:0", "644"},       {"mode-only", "0:0", "600"},   {"setuid-other", "4242:4343", "4755"},
      {"setgid-group", "0:4343", "2750"}, {"other-group", "0:4343", "644"}, {"all-bits", "4242:4242", "7777"},
  };
  const std::string src = s_temp->Join("owners");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src)), 0);
  for (const Case& c : cases) {
    const std::string path = Quote(src + "/" + c.name);
    ASSERT_EQ(Testing::RunShell(std::string("printf data > ") + path + " && chown " + c.owner + " " + path +
                                " && chmod " + c.mode + " " + path),
              0)
        << c.name;
  }
  for (const char* folder : {"owners-plain", "owners-setgid"}) {
    const std::string out = s_temp->Join(folder);
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out) + " && chown 0:5555 " + Quote(out) +
                                (std::string(folder) == "owners-setgid" ? " && chmod 2775 " + Quote(out) : "")),
              0);
    auto from = Dir(src);
    auto to = Dir(out);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(folder) + "/" + c.name);
      Testing::RecordingChunkWriter writer;
      ASSERT_EQ(Code(BackUp(*from, c.name, writer)), 0u);
      ASSERT_EQ(Code(Restore(*to, c.name, writer.chunks)), 0u);
      EXPECT_EQ(Stat(out, c.name, "%a %u:%g"), Stat(src, c.name, "%a %u:%g"));
    }
  }
}

TEST_F(RoundTrip, AFolderOverAnExistingFolderKeepsWhatIsInIt) {
  const std::string out = s_temp->Join("merge");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out + "/folder") + " && printf kept > " + Quote(out + "/folder/child") +
                              " && printf old > " + Quote(out + "/regular")),
            0);
  auto src = Dir(s_temp->Join("src"));
  auto dst = Dir(out);
  Testing::RecordingChunkWriter folder, file;
  ASSERT_EQ(Code(BackUp(*src, "folder", folder)), 0u);
  ASSERT_EQ(Code(BackUp(*src, "regular", file)), 0u);
  ASSERT_EQ(Code(Restore(*dst, "folder", folder.chunks)), 0u);
  EXPECT_EQ(Testing::Capture("cat " + Quote(out + "/folder/child")), "kept");
  EXPECT_EQ(Stat(out, "folder", "%a %u %Y"), Stat(s_temp->Join("src"), "folder", "%a %u %Y"));
  // A file over a folder, or a folder over a file, replaces neither.
  EXPECT_EQ(Code(Restore(*dst, "folder", file.chunks)), File::kAlreadyExist);
  EXPECT_NE(Code(Restore(*dst, "regular", folder.chunks)), 0u);
  EXPECT_EQ(Testing::Capture("cat " + Quote(out + "/folder/child") + " " + Quote(out + "/regular")), "keptold");
  EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*.TMP'"), "");
}

TEST_F(RoundTrip, AFullDestinationKeepsTheOldFileAndLeavesNoTemporaryName) {
  const std::string small = s_temp->Join("small");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(small) + " && mount -t tmpfs -o size=1m kestrom-small " + Quote(small) +
                              " && printf 'the old file\\n' > " + Quote(small + "/sparse")),
            0);
  // 3 MiB of data that is no hole.
  const std::string big = s_temp->Join("big");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(big) + " && head -c 3145728 /dev/urandom > " + Quote(big + "/sparse")), 0);
  auto src = Dir(big);
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(Code(BackUp(*src, "sparse", writer)), 0u);
  {
    auto dst = Dir(small);
    const std::string oldSum = Testing::Capture("sha256sum < " + Quote(small + "/sparse"));
    EXPECT_EQ(Code(Restore(*dst, "sparse", writer.chunks)), File::kDiskFull);
    EXPECT_EQ(Testing::Capture("sha256sum < " + Quote(small + "/sparse")), oldSum);
    EXPECT_EQ(Testing::Capture("find " + Quote(small) + " -name '*.TMP'"), "");
  }
  EXPECT_EQ(Testing::RunShell("umount " + Quote(small)), 0);
}

}  // namespace
}  // namespace FileBackupTest
