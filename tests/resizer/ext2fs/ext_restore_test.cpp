// The repair after a restore: a volume copied from its used blocks (through
// the journal's replay when it has one), and a copy from which a file
// filter removed inodes, are made whole again; e2fsck, dumpe2fs and debugfs
// judge the result.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/journal_replay_disk.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace {

using ExtTest::Quote;

unsigned int InodeOf(const Testing::TempDir& dir, const std::string& image, const std::string& path) {
  const std::string out = ExtTest::Debugfs(dir, image, {"stat " + path}).at(0);
  const auto at = out.find("Inode: ");
  return at == std::string::npos ? 0 : static_cast<unsigned int>(std::stoul(out.substr(at + 7)));
}

std::string Field(const std::string& stat, const std::string& name) {
  const auto at = stat.find(name);
  if (at == std::string::npos) return "";
  std::istringstream in(stat.substr(at + name.size()));
  std::string value;
  in >> value;
  return value;
}

int Fsck(const std::string& image, std::string* log = nullptr) {
  int status = 0;
  const std::string out = Testing::Capture("e2fsck -fn " + Quote(image) + " 2>&1", &status);
  if (log != nullptr) *log = out;
  return status;
}

// A dirty journal: the image holds the replay, and the repaired copy is the
// volume e2fsck's own replay makes of the source.
TEST(ExtRestore, ACopyThroughTheJournalReplayIsTheReplayedVolume) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(tree + "/a") + " && head -c 40000 /dev/urandom > " + Quote(tree + "/a/f") +
                    " && head -c 3000 /dev/urandom > " + Quote(tree + "/g"));
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext3 -b 1024 -d " + Quote(tree));
  const auto blocks = ExtTest::Debugfs(dir, path, {"bmap /a/f 3", "imap /g"});
  const unsigned long long data = std::stoull(blocks.at(0));
  const auto located = blocks.at(1).find("located at block ");
  ASSERT_NE(located, std::string::npos);
  const unsigned long long table = std::stoull(blocks.at(1).substr(located + 17));
  // A new content for a data block of /a/f, and /g's inode table block
  // with a new modification time, logged and committed but never written
  // home.
  ExtTest::WriteText(dir.Join("d"), std::string(1024, 'z'));
  auto tableBlock = Testing::ReadFile(path, table * 1024, 1024);
  const unsigned int g = InodeOf(dir, path, "/g");
  const auto header = ExtTest::DumpHeader(path);
  const unsigned int inodeSize = static_cast<unsigned int>(std::stoul(header.at("Inode size")));
  const unsigned int at = ((g - 1) % (1024 / inodeSize)) * inodeSize;
  Common::StoreLE32(tableBlock.data() + at + 16, 0x12345678);
  ExtTest::WriteText(dir.Join("t"), std::string(tableBlock.begin(), tableBlock.end()));
  ExtTest::WriteText(dir.Join("j.debugfs"), "jo\njw -b " + std::to_string(data) + " " + dir.Join("d") + "\njw -b " +
                                                std::to_string(table) + " " + dir.Join("t") + "\njc\n");
  Testing::Capture("debugfs -w -f " + Quote(dir.Join("j.debugfs")) + " " + Quote(path) + " 2>&1");
  const std::string replayed = dir.Join("replayed.img");
  Testing::RunShell("cp --sparse=always " + Quote(path) + " " + Quote(replayed));
  Testing::Capture("e2fsck -fy -E journal_only " + Quote(replayed) + " 2>&1");

  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 5);
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  ASSERT_NE(replay, nullptr);
  const std::string copy = dir.Join("copy.img");
  ExtTest::CopyBlocks(replay.get(), used, 1024, copy, 16);
  {
    auto copyDisk = ExtTest::OpenDisk(copy);
    auto q = ExtTest::Open(copyDisk.get(), 5);
    q->FixAfterRestore(FormatParameters());
  }
  std::string log;
  EXPECT_EQ(Fsck(copy, &log), 0) << log;
  const std::string want = ExtTest::FileHashes(dir, replayed, dir.Join("want"));
  EXPECT_NE(want.find("./a/f"), std::string::npos);
  EXPECT_EQ(ExtTest::FileHashes(dir, copy, dir.Join("got")), want);
  EXPECT_EQ(Field(ExtTest::Debugfs(dir, copy, {"stat /g"}).at(0), " mtime: ").substr(0, 10), "0x12345678");
  // debugfs's journal writes left the source's backups behind its primary:
  // the copy's backups are compared with the copy's primary. It still names
  // the journal for the kernel to replay again, onto the same contents.
  ExtTest::ExpectBackupsEqual(copy, path, true);
}

// A filter bitmap that leaves out /drop and everything below it, as a file
// filter's traversal would hand it back.
class ExtFilteredRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tree = m_dir.Join("tree");
    Testing::RunShell("mkdir -p " + Quote(tree + "/keep/sub") + " " + Quote(tree + "/drop/sub") + " " +
                      Quote(tree + "/drop/lost+found") + " && cd " + Quote(tree) +
                      " && head -c 30000 /dev/urandom > keep/one && head -c 5000 /dev/urandom > keep/sub/two"
                      " && head -c 20000 /dev/urandom > drop/three && head -c 100 /dev/urandom > drop/sub/four"
                      " && head -c 7000 /dev/urandom > keep/hard && ln keep/hard drop/hard2"
                      " && echo a > keep/ea1 && echo b > keep/ea2 && echo c > drop/ea3");
    m_path = ExtTest::MakeImage(m_dir, "fs.img", 16,
                                "-t ext4 -O ^metadata_csum,uninit_bg -b 1024 -I 128 -d " + Quote(tree));
    // One EA block shared by three inodes, one of them dropped.
    ExtTest::WriteText(m_dir.Join("value"), std::string(300, 'v'));
    Testing::Capture("debugfs -w -R 'ea_set -f " + m_dir.Join("value") + " /keep/ea1 user.big' " + Quote(m_path) +
                     " 2>&1");
    const auto stat = ExtTest::Debugfs(m_dir, m_path, {"stat /keep/ea1"}).at(0);
    m_ea = std::stoull(Field(stat, "File ACL: "));
    ASSERT_NE(m_ea, 0u);
    std::string share;
    for (const char* other : {"/keep/ea2", "/drop/ea3"})
      share += std::string("sif ") + other + " file_acl " + std::to_string(m_ea) + "\nsif " + other +
               " blocks 4\n";
    ExtTest::WriteText(m_dir.Join("share.debugfs"), share);
    Testing::Capture("debugfs -w -f " + Quote(m_dir.Join("share.debugfs")) + " " + Quote(m_path) + " 2>&1");
    std::vector<unsigned char> three(4);
    Common::StoreLE32(three.data(), 3);
    Testing::WriteFile(m_path, m_ea * 1024 + 4, three);
    std::string log;
    ASSERT_EQ(Fsck(m_path, &log), 0) << log;
    for (const char* name : {"/drop", "/drop/three", "/drop/sub", "/drop/sub/four", "/drop/lost+found", "/drop/ea3"})
      m_dropped.push_back(InodeOf(m_dir, m_path, name));
  }

  Testing::TempDir m_dir;
  std::string m_path;
  unsigned long long m_ea = 0;
  std::vector<unsigned int> m_dropped;  // inode numbers
};

TEST_F(ExtFilteredRestoreTest, TheRepairLeavesExactlyTheIncludedFiles) {
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = ExtTest::Open(disk.get(), 4);
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap filter = p->InodeInUse();
  for (unsigned int n : m_dropped) {
    ASSERT_TRUE(filter.Get(n - 1)) << n;
    filter.Set(n - 1, false);
  }
  resizer::Bitmap used;
  p->GetBitmap(used);
  const std::string copy = m_dir.Join("copy.img");
  ExtTest::CopyBlocks(disk.get(), used, 1024, copy, 16);
  const unsigned int hard = InodeOf(m_dir, m_path, "/keep/hard");
  EXPECT_EQ(Field(ExtTest::Debugfs(m_dir, m_path, {"stat /keep/hard"}).at(0), "Links: "), "2");
  {
    auto copyDisk = ExtTest::OpenDisk(copy);
    auto q = ExtTest::Open(copyDisk.get(), 4);
    q->SetFileFilterBitmap(filter);
    q->FixAfterRestore(FormatParameters());
  }
  std::string log;
  EXPECT_EQ(Fsck(copy, &log), 0) << log;
  const auto answers = ExtTest::Debugfs(m_dir, copy, {"ls -p /", "stat <" + std::to_string(hard) + ">", "ls -p /keep"});
  // The entry stays in its block with inode 0, which debugfs lists as such.
  EXPECT_NE(answers.at(0).find("/0/000000/0/0/drop/"), std::string::npos) << answers.at(0);
  EXPECT_EQ(InodeOf(m_dir, copy, "/drop"), 0u);
  EXPECT_NE(answers.at(0).find("/keep/"), std::string::npos) << answers.at(0);
  EXPECT_NE(answers.at(0).find("/lost+found/"), std::string::npos) << answers.at(0);
  EXPECT_EQ(Field(answers.at(1), "Links: "), "1");
  EXPECT_EQ(Common::LoadLE32(Testing::ReadFile(copy, m_ea * 1024 + 4, 4).data()), 2u);
  // Every kept file is as it was; the dropped ones are gone.
  const std::string got = ExtTest::FileHashes(m_dir, copy, m_dir.Join("got"));
  std::string want;
  {
    std::istringstream in(ExtTest::FileHashes(m_dir, m_path, m_dir.Join("want")));
    std::string line;
    while (std::getline(in, line))
      if (line.find("./drop/") == std::string::npos) want += line + "\n";
  }
  EXPECT_NE(want.find("./keep/sub/two"), std::string::npos);
  EXPECT_EQ(got, want);
}

}  // namespace
