// The repair after a restore: a volume copied from its used blocks (through
// the journal's replay when it has one), and a copy from which a file
// filter removed inodes, are made whole again; e2fsck, dumpe2fs and debugfs
// judge the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/journal_replay_disk.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"
#include "testing/scripted_file_filter.h"

namespace ext_restore_test {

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
                      Quote(tree + "/drop/lost+found") + " " + Quote(tree + "/keep/lost+found") + " " +
                      Quote(tree + "/keep/flat") + " " + Quote(tree + "/drop4/mid4") + " && cd " + Quote(tree) +
                      " && echo in > keep/flat/inner && echo k > drop4/mid4/kept && echo g > drop4/gone"
                      " && echo g > drop4/mid4/gone2" +
                      " && head -c 30000 /dev/urandom > keep/one && head -c 5000 /dev/urandom > keep/sub/two"
                      " && head -c 20000 /dev/urandom > drop/three && head -c 100 /dev/urandom > drop/sub/four"
                      " && head -c 7000 /dev/urandom > keep/hard && ln keep/hard drop/hard2"
                      " && echo a > keep/ea1 && echo b > keep/ea2 && echo c > drop/ea3");
    m_path = ExtTest::MakeImage(m_dir, "fs.img", 16, Args() + " -d " + Quote(tree));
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

  virtual std::string Args() const { return "-t ext4 -O ^metadata_csum,uninit_bg -b 1024 -I 128"; }
  virtual int Type() const { return 4; }
  void TraverseAndRestore();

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

// The traversal's filter: nested answers 0 to 4, "4" directories kept for
// what lies below them, "lost+found" asked about only outside the root.
void Script(Testing::ScriptedFileFilter& filter) {
  filter.Answer("/drop", 3);
  filter.Answer("/drop4", 4);
  filter.Answer("/drop4/mid4", 4);
  filter.Answer("/drop4/mid4/kept", 0);
  filter.Answer("/drop4/gone", 3);
  filter.Answer("/drop4/mid4/gone2", 4);  // a file answered 4 is excluded
  filter.Answer("/keep/sub", 2);
  filter.Answer("/keep/flat", 0);
}

void ExtFilteredRestoreTest::TraverseAndRestore() {
  Testing::ScriptedFileFilter filter;
  Script(filter);
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = ExtTest::Open(disk.get(), Type());
  p->TraverseDirectoryTree(&filter, 7, false);
  resizer::Bitmap included, used;
  p->GetFilterBitmap(included);
  p->GetBitmap(used);

  // Asked: everything below a "1" directory; never the reserved inodes, the
  // root's lost+found, what lies below "2", "0" or "3" directories.
  const std::set<std::string> asked(filter.asked.begin(), filter.asked.end());
  EXPECT_EQ(asked.size(), filter.asked.size()) << "each asked once";
  for (const char* path : {"/keep", "/keep/one", "/keep/lost+found", "/keep/flat", "/drop", "/drop4", "/drop4/mid4",
                           "/drop4/mid4/kept", "/drop4/gone", "/drop4/mid4/gone2", "/keep/hard", "/keep/ea1"})
    EXPECT_EQ(asked.count(path), 1u) << path;
  for (const char* path : {"/lost+found", "/keep/sub/two", "/keep/flat/inner", "/drop/three", ""})
    EXPECT_EQ(asked.count(path), 0u) << path;
  for (unsigned int id : filter.partitions) EXPECT_EQ(id, 7u);
  EXPECT_EQ(filter.names.at(0), filter.asked.at(0).substr(filter.asked.at(0).rfind('/') + 1));

  const std::vector<std::string> kept = {"/", "/lost+found", "/keep", "/keep/one", "/keep/sub", "/keep/sub/two",
                                         "/keep/hard", "/keep/ea1", "/keep/ea2", "/keep/lost+found", "/keep/flat",
                                         "/drop4", "/drop4/mid4", "/drop4/mid4/kept"};
  const std::vector<std::string> gone = {"/drop", "/drop/three", "/drop/sub", "/drop/sub/four", "/drop/ea3",
                                         "/drop4/gone", "/drop4/mid4/gone2", "/keep/flat/inner"};
  std::set<unsigned int> want;
  for (unsigned int i = 1; i <= 10; ++i) want.insert(i);
  for (const std::string& name : kept) want.insert(InodeOf(m_dir, m_path, name));
  std::set<unsigned int> got;
  for (unsigned int i = 0; i < included.Count(); ++i)
    if (included.Get(i)) got.insert(i + 1);
  EXPECT_EQ(got, want);
  // The blocks to image: those of the included inodes, none of the others.
  auto blocks = [&](const std::string& name) {
    std::set<unsigned long long> out;
    std::istringstream in(ExtTest::Debugfs(m_dir, m_path, {"blocks " + name}).at(0));
    unsigned long long b;
    while (in >> b) out.insert(b);
    return out;
  };
  for (const std::string& name : kept)
    for (unsigned long long b : blocks(name)) EXPECT_TRUE(used.Get(b)) << name << " " << b;
  for (const std::string& name : gone)
    for (unsigned long long b : blocks(name)) EXPECT_FALSE(used.Get(b)) << name << " " << b;
  EXPECT_TRUE(used.Get(m_ea));

  const std::string copy = m_dir.Join("copy.img");
  ExtTest::CopyBlocks(disk.get(), used, 1024, copy, 16);
  {
    auto copyDisk = ExtTest::OpenDisk(copy);
    auto q = ExtTest::Open(copyDisk.get(), Type());
    q->SetFileFilterBitmap(included);
    q->FixAfterRestore(FormatParameters());
  }
  std::string log;
  EXPECT_EQ(Fsck(copy, &log), 0) << log;
  for (const std::string& name : gone) EXPECT_EQ(InodeOf(m_dir, copy, name), 0u) << name;
  const unsigned int hard = InodeOf(m_dir, m_path, "/keep/hard");
  EXPECT_EQ(Field(ExtTest::Debugfs(m_dir, copy, {"stat <" + std::to_string(hard) + ">"}).at(0), "Links: "), "1");
  EXPECT_EQ(Common::LoadLE32(Testing::ReadFile(copy, m_ea * 1024 + 4, 4).data()), 2u);
  std::string want2;
  {
    std::istringstream in(ExtTest::FileHashes(m_dir, m_path, m_dir.Join("want")));
    std::string line;
    while (std::getline(in, line)) {
      bool dropped = false;
      for (const std::string& name : gone) {
        const std::string tail = "  ." + name;
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
          dropped = true;
      }
      if (!dropped && line.find("./drop/") == std::string::npos) want2 += line + "\n";
    }
  }
  EXPECT_NE(want2.find("./drop4/mid4/kept"), std::string::npos);
  EXPECT_EQ(ExtTest::FileHashes(m_dir, copy, m_dir.Join("got")), want2);
}

TEST_F(ExtFilteredRestoreTest, TheTraversalKeepsWhatTheFilterIncludesAndTheRestoreLeavesOnlyThat) {
  TraverseAndRestore();
}

// The same on ext3: block maps, /keep/one past its direct blocks.
class ExtFilteredRestoreExt3Test : public ExtFilteredRestoreTest {
 protected:
  std::string Args() const override { return "-t ext3 -b 1024 -I 128"; }
  int Type() const override { return 5; }
};

TEST_F(ExtFilteredRestoreExt3Test, TheTraversalKeepsWhatTheFilterIncludesAndTheRestoreLeavesOnlyThat) {
  TraverseAndRestore();
}

// Deferred, the traversal runs inside the incremental hash, which then
// hashes the included inodes only, the kept "4" directories among them.
TEST_F(ExtFilteredRestoreTest, ADeferredTraversalRunsInsideTheHash) {
  Testing::ScriptedFileFilter filter;
  Script(filter);
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = ExtTest::Open(disk.get(), 4);
  p->TraverseDirectoryTree(&filter, 0, true);
  EXPECT_TRUE(filter.asked.empty());
  resizer::Bitmap hashed, unchanged, included;
  resizer::AlignedBuffer digests;
  p->GetIncrementalHash(hashed, digests, unchanged);
  EXPECT_FALSE(filter.asked.empty());
  p->GetFilterBitmap(included);
  for (const char* name : {"/keep/one", "/keep/sub/two", "/drop4", "/drop4/mid4", "/keep/flat"})
    EXPECT_TRUE(hashed.Get(InodeOf(m_dir, m_path, name) - 1)) << name;
  for (const char* name : {"/drop/three", "/drop4/gone", "/keep/flat/inner"})
    EXPECT_FALSE(hashed.Get(InodeOf(m_dir, m_path, name) - 1)) << name;
  for (unsigned int i = 0; i < hashed.Count(); ++i)
    if (hashed.Get(i)) {
      EXPECT_TRUE(included.Get(i)) << i + 1;
    }
  unsigned long long count = 0;
  for (unsigned int i = 0; i < hashed.Count(); ++i) count += hashed.Get(i) ? 1 : 0;
  EXPECT_EQ(digests.Size(), 16 * count);
  // The bitmap to image is the traversal's, as without deferring.
  resizer::Bitmap used;
  p->GetBitmap(used);
  const auto three = ExtTest::Debugfs(m_dir, m_path, {"blocks /drop/three", "blocks /keep/one"});
  std::istringstream dropped(three.at(0)), keptBlocks(three.at(1));
  unsigned long long b;
  while (dropped >> b) EXPECT_FALSE(used.Get(b)) << b;
  while (keptBlocks >> b) EXPECT_TRUE(used.Get(b)) << b;
}

// The filtered repair writes the journal's transactions home and leaves the
// journal empty before it rebuilds anything.
TEST_F(ExtFilteredRestoreTest, AFilteredRestoreOfADirtyJournalWritesTheReplayHome) {
  const unsigned long long home = std::stoull(ExtTest::Debugfs(m_dir, m_path, {"bmap /keep/one 2"}).at(0));
  ExtTest::WriteText(m_dir.Join("new"), std::string(1024, 'n'));
  ExtTest::WriteText(m_dir.Join("j.debugfs"), "jo\njw -b " + std::to_string(home) + " " + m_dir.Join("new") + "\njc\n");
  Testing::Capture("debugfs -w -f " + Quote(m_dir.Join("j.debugfs")) + " " + Quote(m_path) + " 2>&1");
  const std::string replayed = m_dir.Join("replayed.img");
  Testing::RunShell("cp --sparse=always " + Quote(m_path) + " " + Quote(replayed));
  Testing::Capture("e2fsck -fy -E journal_only " + Quote(replayed) + " 2>&1");
  ASSERT_EQ(Testing::ReadFile(replayed, home * 1024, 1024), std::vector<unsigned char>(1024, 'n'));

  Testing::ScriptedFileFilter filter;
  Script(filter);
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = ExtTest::Open(disk.get(), 4);
  p->TraverseDirectoryTree(&filter, 0, false);
  resizer::Bitmap included, used;
  p->GetFilterBitmap(included);
  p->GetBitmap(used);
  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  ASSERT_NE(replay, nullptr);
  const std::string copy = m_dir.Join("copy.img");
  ExtTest::CopyBlocks(replay.get(), used, 1024, copy, 16);
  {
    auto copyDisk = ExtTest::OpenDisk(copy);
    auto q = ExtTest::Open(copyDisk.get(), 4);
    q->SetFileFilterBitmap(included);
    q->FixAfterRestore(FormatParameters());
  }
  std::string log;
  EXPECT_EQ(Fsck(copy, &log), 0) << log;
  EXPECT_EQ(log.find("journal recovery"), std::string::npos) << log;
  const auto header = ExtTest::DumpHeader(copy);
  EXPECT_EQ(header.at("Filesystem features").find("needs_recovery"), std::string::npos);
  EXPECT_EQ(header.at("Journal start"), "0");
  EXPECT_EQ(Testing::ReadFile(copy, home * 1024, 1024), std::vector<unsigned char>(1024, 'n'));
  const std::string want = ExtTest::FileHashes(m_dir, replayed, m_dir.Join("want"));
  const std::string got = ExtTest::FileHashes(m_dir, copy, m_dir.Join("got"));
  const auto line = [](const std::string& all, const std::string& name) {
    const auto at = all.find("  ./" + name + "\n");
    return at == std::string::npos ? std::string() : all.substr(at - 64, 64);
  };
  EXPECT_NE(line(want, "keep/one"), "");
  EXPECT_EQ(line(got, "keep/one"), line(want, "keep/one"));
  EXPECT_EQ(line(got, "keep/sub/two"), line(want, "keep/sub/two"));
}

TEST_F(ExtFilteredRestoreTest, AnAnswerOutsideTheFiveIsCanceled) {
  Testing::ScriptedFileFilter filter;
  filter.Answer("/keep", 7);
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = ExtTest::Open(disk.get(), 4);
  try {
    p->TraverseDirectoryTree(&filter, 0, false);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70022u) << ResizerTest::TextOf(e);
  }
}

// A journal kept as a visible file cannot be left out.
TEST(ExtTraversal, ExcludingTheJournalIsAnInternalError) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(tree + "/x") + " && head -c 1048576 /dev/zero > " + Quote(tree + "/x/j"));
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext2 -b 1024 -d " + Quote(tree));
  const unsigned int journal = InodeOf(dir, path, "/x/j");
  Testing::Capture("debugfs -w -R 'feature has_journal' " + Quote(path) + " 2>&1");
  Testing::Capture("debugfs -w -R 'ssv journal_inum " + std::to_string(journal) + "' " + Quote(path) + " 2>&1");
  auto disk = ExtTest::OpenDisk(path);
  {
    Testing::ScriptedFileFilter filter;
    auto p = ExtTest::Open(disk.get(), 5);
    p->TraverseDirectoryTree(&filter, 0, false);
    resizer::Bitmap included;
    p->GetFilterBitmap(included);
    EXPECT_TRUE(included.Get(journal - 1));
    EXPECT_EQ(std::count(filter.asked.begin(), filter.asked.end(), "/x/j"), 0) << "given without asking";
  }
  Testing::ScriptedFileFilter filter;
  filter.Answer("/x", 3);
  auto p = ExtTest::Open(disk.get(), 5);
  try {
    p->TraverseDirectoryTree(&filter, 0, false);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: unsupported case - journal filtered out");
  }
}

// /a/b/c made to name /a: the walk must end, and say why.
TEST(ExtTraversal, ADirectoryLoopIsACorruptDirectory) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(tree + "/a/b/c"));
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext4 -b 1024 -d " + Quote(tree));
  const unsigned int a = InodeOf(dir, path, "/a"), c = InodeOf(dir, path, "/a/b/c");
  const unsigned long long block = std::stoull(ExtTest::Debugfs(dir, path, {"bmap /a/b 0"}).at(0));
  auto bytes = Testing::ReadFile(path, block * 1024, 1024);
  unsigned int patched = 0;
  for (unsigned int off = 0; off + 8 <= 1024;) {
    const unsigned int length = Common::LoadLE16(bytes.data() + off + 4);
    if (Common::LoadLE32(bytes.data() + off) == c) {
      Common::StoreLE32(bytes.data() + off, a);
      ++patched;
    }
    if (length == 0) break;
    off += length;
  }
  ASSERT_EQ(patched, 1u);
  Testing::WriteFile(path, block * 1024, bytes);
  for (unsigned int answer : {1u, 4u}) {
    Testing::ScriptedFileFilter filter(answer);
    auto disk = ExtTest::OpenDisk(path);
    auto p = ExtTest::Open(disk.get(), 4);
    try {
      p->TraverseDirectoryTree(&filter, 0, false);
      ADD_FAILURE() << "accepted with " << answer;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x7000Eu) << answer << " " << ResizerTest::TextOf(e);
    }
  }
}

}  // namespace

namespace ext_restore_test {

// What a filter can learn of each file, against debugfs's stat.
class RecordingFilter : public BackupFileFilter {
 public:
  struct Seen {
    unsigned int type = 0, mode = 0, owner = 0, group = 0, links = 0, major = 0, minor = 0;
    long long size = 0, onDisk = 0, mtime = 0, atime = 0, ctime = 0;
    unsigned long long inode = 0;
    bool hidden = false;
    bool nextRefused = false;
  };
  Result Filter(BackupFileInfo* file) override {
    Seen& s = seen[Common::WStringToUtf8(Common::WString(file->Path()))];
    s.type = file->FileType();
    s.mode = file->UnixPermissions();
    s.owner = file->OwnerID();
    s.group = file->GroupID();
    s.links = file->HardLinkCount();
    s.major = file->DeviceMajor();
    s.minor = file->DeviceMinor();
    s.size = file->Size();
    s.onDisk = file->SizeOnDisk();
    s.mtime = file->ModificationTime();
    s.atime = file->AccessTime();
    s.ctime = file->StatusChangeTime();
    s.inode = file->InodeId();
    s.hidden = file->IsHidden();
    file->Next();
    s.nextRefused = file->GetError().GetCode() == 0x4000Eu;
    return kIncludeAndAsk;
  }
  std::map<std::string, Seen> seen;
};

TEST(ExtTraversal, TheFilterSeesWhatDebugfsSees) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(tree + "/d") + " && cd " + Quote(tree) +
                    " && head -c 70000 /dev/urandom > big && chown 1234:567 big && echo h > .hidden"
                    " && mknod chr c 4 65 && mknod blk b 259 70000 && mkfifo fifo && ln -s big link"
                    " && ln big d/again && touch -m -d @1500000000 big");
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext4 -b 1024 -d " + Quote(tree));
  RecordingFilter filter;
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 4);
  p->TraverseDirectoryTree(&filter, 0, false);
  ASSERT_EQ(filter.seen.count("/big"), 1u);
  const auto& big = filter.seen["/big"];
  EXPECT_EQ(big.type, 0u);
  EXPECT_EQ(big.size, 70000);
  EXPECT_EQ(big.owner, 1234u);
  EXPECT_EQ(big.group, 567u);
  EXPECT_EQ(big.links, 2u);
  EXPECT_EQ(big.mtime, 1500000000000ll);
  EXPECT_EQ(big.mode & 0170000, 0100000u);
  EXPECT_EQ(big.inode, InodeOf(dir, path, "/big"));
  const std::string stat = ExtTest::Debugfs(dir, path, {"stat /big"}).at(0);
  EXPECT_EQ(big.onDisk, std::stoll(Field(stat, "Blockcount: ")) * 512);
  EXPECT_FALSE(big.hidden);
  EXPECT_TRUE(big.nextRefused);
  EXPECT_TRUE(filter.seen["/.hidden"].hidden);
  EXPECT_EQ(filter.seen["/d"].type, 128u);
  EXPECT_EQ(filter.seen["/d/again"].inode, big.inode);
  EXPECT_EQ(filter.seen["/link"].type, 5u);
  EXPECT_EQ(filter.seen["/fifo"].type, 3u);
  EXPECT_EQ(filter.seen["/chr"].type, 1u);
  EXPECT_EQ(filter.seen["/chr"].major, 4u);
  EXPECT_EQ(filter.seen["/chr"].minor, 65u);
  EXPECT_EQ(filter.seen["/blk"].type, 2u);
  EXPECT_EQ(filter.seen["/blk"].major, 259u);
  EXPECT_EQ(filter.seen["/blk"].minor, 70000u);
  EXPECT_EQ(filter.seen.count("/lost+found"), 0u);
}

}  // namespace
