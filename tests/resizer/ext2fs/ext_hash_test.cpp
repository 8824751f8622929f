// The incremental hash of the ext processors: digests that survive an
// access-time change and follow every other change, the blocks of unchanged
// inodes, open files, orphans, and the file-system metadata bitmap, against
// debugfs's view of the same images.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/snapshot_bitmap.h"
#include "testing/open_files_snapshot.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_hash_test {

using ExtTest::Quote;

struct Hash {
  resizer::Bitmap hashed;
  resizer::AlignedBuffer digests;
  resizer::Bitmap unchanged;

  // The digest of inode number `n`, or "" when it has none.
  std::string Of(unsigned int n) const {
    if (n == 0 || n > hashed.Count() || !hashed.Get(n - 1)) return "";
    unsigned long long rank = 0;
    for (unsigned long long i = 0; i + 1 < n; ++i) rank += hashed.Get(i) ? 1 : 0;
    return std::string(reinterpret_cast<const char*>(digests.Data() + 16 * rank), 16);
  }
};

// Hashes the volume of `disk`; `previous` (moved in) describes the image
// before.
Hash HashOf(Fdisk::SimpleDisk* disk, Hash previous = Hash()) {
  auto p = ExtTest::Open(disk, 4);
  p->GetIncrementalHash(previous.hashed, previous.digests, previous.unchanged);
  return previous;
}

std::set<unsigned long long> Numbers(const std::string& text) {
  std::set<unsigned long long> out;
  std::istringstream in(text);
  unsigned long long v;
  while (in >> v) out.insert(v);
  return out;
}

class ExtHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tree = m_dir.Join("tree");
    Testing::RunShell("mkdir -p " + Quote(tree + "/d") + " && cd " + Quote(tree) +
                      " && head -c 20000 /dev/urandom > d/a && head -c 20000 /dev/urandom > d/b"
                      " && head -c 5000 /dev/urandom > c && touch e && ln -s short fast && ln -s " +
                      std::string(150, 'q') + " slow");
    m_path = ExtTest::MakeImage(m_dir, "fs.img", 16,
                                "-t ext4 -b 1024 -I 256 -d " + Quote(tree));
    for (const char* name : {"/d/a", "/d/b", "/c", "/e", "/fast", "/slow", "/d", "/"}) m_inode[name] = Inode(name);
  }

  unsigned int Inode(const std::string& name) {
    const std::string out = ExtTest::Debugfs(m_dir, m_path, {"stat " + name}).at(0);
    return static_cast<unsigned int>(std::stoul(out.substr(out.find("Inode: ") + 7)));
  }
  std::set<unsigned long long> BlocksOf(const std::string& name) {
    return Numbers(ExtTest::Debugfs(m_dir, m_path, {"blocks " + name}).at(0));
  }
  void Change(const std::string& requests) {
    ExtTest::WriteText(m_dir.Join("change.debugfs"), requests);
    Testing::Capture("debugfs -w -f " + Quote(m_dir.Join("change.debugfs")) + " " + Quote(m_path) + " 2>&1");
  }
  static bool AllIn(const std::set<unsigned long long>& blocks, const resizer::Bitmap& bits) {
    for (unsigned long long b : blocks)
      if (b >= bits.Count() || !bits.Get(b)) return false;
    return true;
  }
  static bool NoneIn(const std::set<unsigned long long>& blocks, const resizer::Bitmap& bits) {
    for (unsigned long long b : blocks)
      if (b < bits.Count() && bits.Get(b)) return false;
    return true;
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::map<std::string, unsigned int> m_inode;
};

TEST_F(ExtHashTest, AccessTimesKeepTheDigestAndEveryOtherChangeShows) {
  Hash first;
  {
    auto disk = ExtTest::OpenDisk(m_path);
    first = HashOf(disk.get());
  }
  EXPECT_EQ(first.unchanged.Count(), 0u) << "nothing to compare with";
  for (const char* name : {"/d/a", "/d/b", "/c", "/slow", "/d"}) EXPECT_NE(first.Of(m_inode[name]), "") << name;
  // No blocks of their own: no digest, never unchanged.
  EXPECT_EQ(first.Of(m_inode["/e"]), "");
  EXPECT_EQ(first.Of(m_inode["/fast"]), "");
  EXPECT_EQ(first.Of(8), "") << "the journal";
  EXPECT_EQ(first.Of(2), "") << "reserved, the root among them";

  Change("sif /d/a atime 20200102030405\nsif /d/a atime_extra 7\nsif /d/b mtime 20200102030405\n"
         "fallocate /c 40 42\n");
  Hash second;
  {
    auto disk = ExtTest::OpenDisk(m_path);
    Hash previous;
    previous.hashed = first.hashed;
    previous.digests.Allocate(first.digests.Size(), 8);
    std::memcpy(previous.digests.Data(), first.digests.Data(), first.digests.Size());
    second = HashOf(disk.get(), std::move(previous));
  }
  EXPECT_EQ(second.Of(m_inode["/d/a"]), first.Of(m_inode["/d/a"]));
  EXPECT_NE(second.Of(m_inode["/d/b"]), first.Of(m_inode["/d/b"]));
  EXPECT_NE(second.Of(m_inode["/c"]), first.Of(m_inode["/c"]));
  ASSERT_NE(second.unchanged.Count(), 0u);
  EXPECT_TRUE(AllIn(BlocksOf("/d/a"), second.unchanged));
  EXPECT_TRUE(AllIn(BlocksOf("/d"), second.unchanged));
  EXPECT_TRUE(AllIn(BlocksOf("/slow"), second.unchanged));
  EXPECT_TRUE(NoneIn(BlocksOf("/d/b"), second.unchanged));
  EXPECT_TRUE(NoneIn(BlocksOf("/c"), second.unchanged));

  // Unchanged now; its fallocated blocks read as zeros and are not its own.
  Hash third;
  {
    auto disk = ExtTest::OpenDisk(m_path);
    third = HashOf(disk.get(), std::move(second));
  }
  std::set<unsigned long long> allocated;
  for (const std::string& answer : ExtTest::Debugfs(m_dir, m_path, {"bmap /c 40", "bmap /c 41", "bmap /c 42"}))
    for (unsigned long long b : Numbers(answer))
      if (b != 0) allocated.insert(b);
  std::set<unsigned long long> written = BlocksOf("/c");
  for (unsigned long long b : allocated) written.erase(b);
  ASSERT_FALSE(written.empty());
  ASSERT_GE(allocated.size(), 2u);
  EXPECT_TRUE(AllIn(written, third.unchanged));
  EXPECT_TRUE(NoneIn(allocated, third.unchanged));
}

TEST_F(ExtHashTest, DigestsAreComparedPerIndex) {
  auto disk = ExtTest::OpenDisk(m_path);
  Hash first = HashOf(disk.get());
  // /d/a's digest in /d/b's place and the other way round.
  Hash swapped;
  swapped.hashed = first.hashed;
  swapped.digests.Allocate(first.digests.Size(), 8);
  std::memcpy(swapped.digests.Data(), first.digests.Data(), first.digests.Size());
  unsigned long long ra = 0, rb = 0;
  for (unsigned long long i = 0; i + 1 < m_inode["/d/a"]; ++i) ra += first.hashed.Get(i) ? 1 : 0;
  for (unsigned long long i = 0; i + 1 < m_inode["/d/b"]; ++i) rb += first.hashed.Get(i) ? 1 : 0;
  std::memcpy(swapped.digests.Data() + 16 * ra, first.digests.Data() + 16 * rb, 16);
  std::memcpy(swapped.digests.Data() + 16 * rb, first.digests.Data() + 16 * ra, 16);
  Hash second = HashOf(disk.get(), std::move(swapped));
  EXPECT_EQ(second.Of(m_inode["/d/a"]), first.Of(m_inode["/d/a"]));
  EXPECT_TRUE(NoneIn(BlocksOf("/d/a"), second.unchanged));
  EXPECT_TRUE(NoneIn(BlocksOf("/d/b"), second.unchanged));
  EXPECT_TRUE(AllIn(BlocksOf("/c"), second.unchanged));

  // A digest buffer shorter than its bitmap says compares nothing.
  Hash cut;
  cut.hashed = first.hashed;
  cut.digests.Allocate(16, 8);
  Hash third = HashOf(disk.get(), std::move(cut));
  EXPECT_EQ(third.unchanged.Count(), 0u);
}

TEST_F(ExtHashTest, AnOpenFileIsAlwaysChanged) {
  auto disk = ExtTest::OpenDisk(m_path);
  Hash first = HashOf(disk.get());
  PartitionParameters params;
  params.Disk = disk.get();
  params.Size = disk->GetMaxAbsSector() + 1;
  Testing::OpenFilesSnapshot snapshot(params, {m_inode["/c"], m_inode["/d/a"]});
  Hash second = HashOf(&snapshot, std::move(first));
  EXPECT_EQ(second.Of(m_inode["/d/a"]), "");
  EXPECT_EQ(second.Of(m_inode["/c"]), "");
  EXPECT_NE(second.Of(m_inode["/d/b"]), "");
  EXPECT_TRUE(NoneIn(BlocksOf("/d/a"), second.unchanged));
  EXPECT_TRUE(AllIn(BlocksOf("/d/b"), second.unchanged));
}

TEST_F(ExtHashTest, AnOrphanIsNotHashed) {
  const unsigned int gone = m_inode["/d/b"];
  Change("unlink /d/b\nsif <" + std::to_string(gone) + "> links_count 0\nssv last_orphan " + std::to_string(gone) +
         "\n");
  auto disk = ExtTest::OpenDisk(m_path);
  Hash h = HashOf(disk.get());
  EXPECT_EQ(h.Of(gone), "");
  EXPECT_NE(h.Of(m_inode["/d/a"]), "");
}

TEST_F(ExtHashTest, TheMetadataBitmapHoldsDirectoriesSymlinksAndTheirInodeBlocks) {
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = ExtTest::Open(disk.get(), 4);
  resizer::Bitmap meta;
  try {
    p->GetFSMetaBitmap(meta);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001u);
  }
  Hash h;
  p->GetIncrementalHash(h.hashed, h.digests, h.unchanged);
  p->GetFSMetaBitmap(meta);
  std::set<unsigned long long> want{1};  // the superblock; descriptors follow
  for (unsigned int i = 0; i < p->DescriptorBlocks(); ++i) want.insert(2 + i);
  std::vector<std::string> requests;
  for (const char* name : {"/", "/d", "/lost+found", "/slow"}) {
    requests.push_back(std::string("blocks ") + name);
    requests.push_back(std::string("imap ") + name);
  }
  requests.push_back("imap <8>");
  for (const std::string& answer : ExtTest::Debugfs(m_dir, m_path, requests)) {
    const auto at = answer.find("located at block ");
    if (at != std::string::npos) {
      want.insert(std::stoull(answer.substr(at + 17)));
      continue;
    }
    for (unsigned long long b : Numbers(answer)) want.insert(b);
  }
  std::set<unsigned long long> got;
  for (unsigned long long b = 0; b < meta.Count(); ++b)
    if (meta.Get(b)) got.insert(b);
  EXPECT_EQ(got, want);
  // Handed over: the processor keeps none.
  EXPECT_THROW(p->GetFSMetaBitmap(meta), Common::Error);
}

}  // namespace
