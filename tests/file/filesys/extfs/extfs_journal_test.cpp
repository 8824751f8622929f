// A volume whose journal holds committed transactions that were never
// replayed (debugfs jo/jw/jc leaves needs_recovery set): the mount reads
// the replayed state and leaves the disk alone while it only reads; the
// first write commits the replay, and e2fsck -fn is clean afterwards.

#include <gtest/gtest.h>

#include <vector>

#include "file/filesys/extfs/extfs_allocator.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/factory.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"

namespace ExtfsDriverTest {
namespace extfs_journal_test {

// The older format, and the distribution's defaults (metadata_csum, the
// journal's checksums too).
class ExtfsJournalTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingTools(), "");
    // The replay runs through the ext imaging processors.
    EnableEXT3FS();
    EnableEXT4FS();
    m_image = m_dir.Join("fs.img");
    ASSERT_EQ(MakeVolume(m_image, 16, std::string("mke2fs -t ext4 -b 1024 ") + GetParam()), "");
    const std::string payload = m_dir.Join("payload");
    ASSERT_EQ(Testing::RunShell("head -c 1024 /dev/urandom > '" + payload + "'"), 0);
    Debugfs(m_image, "jo\njw -b 9000 " + payload + "\njw -b 9001 " + payload + "\njc\n");
    ASSERT_NE(Testing::Capture("dumpe2fs -h '" + m_image + "' 2>/dev/null").find("needs_recovery"), std::string::npos);
    m_payload = Testing::ReadFile(payload, 0, 1024);
  }
  void TearDown() override {
    resizer::RegisterCreator(FsType::kExt4, nullptr);
    resizer::RegisterCreator(FsType::kExt3, nullptr);
  }

  std::vector<unsigned char> Block(extfs::ExtfsDriver& d, unsigned long long b) {
    std::vector<unsigned char> out(d.BlockSize());
    d.ReadBlocksNoCache(out.data(), b, 1);
    return out;
  }

  Testing::TempDir m_dir;
  std::string m_image;
  std::vector<unsigned char> m_payload;
};

TEST_P(ExtfsJournalTest, TheMountSeesTheReplayAndOnlyReadingChangesNothing) {
  const std::string before = Md5(m_image);
  {
    Mount m(m_image);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_NE(m->CurrentDisk(), m->BaseDisk());
    EXPECT_EQ(m->FSIncompatFeatures() & extfs::kIncompatRecover, 0u);
    EXPECT_EQ(Block(*m, 9000), m_payload);
    EXPECT_EQ(Block(*m, 9001), m_payload);
    m->Flush();
  }
  EXPECT_EQ(Md5(m_image), before);
}

TEST_P(ExtfsJournalTest, TheFirstWriteCommitsTheReplay) {
  {
    Mount m(m_image);
    ASSERT_NE(m.get(), nullptr);
    extfs::ExtfsBlockAllocator& blocks = m->GetBlockAllocator();
    const unsigned long long b = blocks.Allocate(FILE_TYPE_REGULAR);
    EXPECT_EQ(m->CurrentDisk(), m->BaseDisk());
    blocks.Free(b, FILE_TYPE_REGULAR);
    m->Flush();
  }
  EXPECT_EQ(Testing::Capture("dumpe2fs -h '" + m_image + "' 2>/dev/null").find("needs_recovery"), std::string::npos);
  EXPECT_EQ(Testing::ReadFile(m_image, 9000 * 1024, 1024), m_payload);
  EXPECT_EQ(Testing::ReadFile(m_image, 9001 * 1024, 1024), m_payload);
  EXPECT_EQ(Fsck(m_image), "");
}

INSTANTIATE_TEST_SUITE_P(Features, ExtfsJournalTest,
                         ::testing::Values("-O ^metadata_csum,^orphan_file,^metadata_csum_seed", ""),
                         [](const auto& p) { return std::string(p.param[0] == 0 ? "defaults" : "no_csum"); });

}  // namespace
}  // namespace ExtfsDriverTest
