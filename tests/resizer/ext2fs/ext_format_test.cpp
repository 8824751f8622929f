// Formats through the imaging core's entry, judged by e2fsck, dumpe2fs,
// e2label and sleuthkit's blkls.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_format_test {

using ExtTest::Quote;

const bool g_enabled = ExtTest::EnableAll();

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.insert(w);
  return words;
}

void SetLabel(FormatParameters& f, const std::string& text) {
  f.SetVolumeLabel = true;
  for (std::size_t i = 0; i < text.size(); ++i) f.VolumeLabel[i] = static_cast<unsigned short>(text[i]);
}

struct FormatCase {
  const char* name;
  int fs;
  unsigned int megabytes;
  unsigned int blockSectors;     // 0: the processor chooses
  unsigned int physicalSectors;  // 0: not aligned to a physical sector
  bool minimize;
  unsigned int blockBytes;       // what dumpe2fs must report
  unsigned int journalBlocks;    // 0: no journal
  const char* features;
  unsigned int bytesPerInode = 0;  // 0: the default
};

class ExtFormatCore : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ExtFormatCore, WritesWhatTheToolsReport) {
  const FormatCase& c = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  Testing::RunShell("truncate -s " + std::to_string(c.megabytes) + "M " + Quote(image));
  const unsigned long long sectors = c.megabytes * 2048ull;
  PartitionParameters p;
  {
    auto disk = ExtTest::OpenDisk(image);
    p = ExtTest::Placement(disk.get(), 0, sectors);
    FormatParameters f;
    f.FS = static_cast<fs_type>(c.fs);
    f.BlockSize = c.blockSectors;
    f.PhysicalSectorSize = c.physicalSectors;
    f.MinimizeSize = c.minimize;
    f.BytesPerInode = c.bytesPerInode;
    SetLabel(f, "fmt-" + std::to_string(c.fs));
    const Common::Error e = p.Format(f);
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  int status = -1;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  auto header = ExtTest::DumpHeader(image);
  EXPECT_EQ(header["Block size"], std::to_string(c.blockBytes));
  EXPECT_EQ(Words(header["Filesystem features"]), Words(c.features));
  if (c.journalBlocks != 0) {
    EXPECT_EQ(header["Total journal blocks"], std::to_string(c.journalBlocks));
    EXPECT_EQ(header["Journal inode"], "8");
  } else {
    EXPECT_EQ(header.count("Journal inode"), 0u);
  }
  EXPECT_EQ(Testing::Capture("e2label " + Quote(image)), "fmt-" + std::to_string(c.fs) + "\n");
  const unsigned long long blocks = std::stoull(header["Block count"]);
  EXPECT_EQ(p.BlockCount, blocks);
  if (c.minimize) {
    // Nothing left free, the volume ending right after its last needed
    // block; only an extent tree's estimate that the journal did not need
    // comes back.
    EXPECT_LE(std::stoull(header["Free blocks"]), c.fs == 4 ? 16u : 0u);
    EXPECT_LT(blocks * (c.blockBytes / 512), sectors);
  } else {
    // At most the partial last group is given up.
    EXPECT_LE(blocks, sectors / (c.blockBytes / 512));
    EXPECT_GT(blocks + 8ull * c.blockBytes, sectors / (c.blockBytes / 512));
  }
  EXPECT_EQ(ExtTest::BlklsUsed(image), ExtTest::DumpedUsed(image, blocks));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtFormatCore,
    ::testing::Values(
        FormatCase{"ext2_300M", 6, 300, 0, 0, false, 1024, 0, "dir_index filetype sparse_super"},
        FormatCase{"ext3_300M", 5, 300, 0, 0, false, 1024, 8192, "has_journal ext_attr dir_index filetype sparse_super"},
        FormatCase{"ext4_300M", 4, 300, 0, 0, false, 1024, 8192,
                   "has_journal ext_attr dir_index filetype extent flex_bg sparse_super uninit_bg"},
        FormatCase{"ext2_600M", 6, 600, 0, 0, false, 4096, 0, "dir_index filetype sparse_super"},
        FormatCase{"ext3_600M", 5, 600, 0, 0, false, 4096, 4096, "has_journal ext_attr dir_index filetype sparse_super"},
        FormatCase{"ext4_600M", 4, 600, 0, 0, false, 4096, 4096,
                   "has_journal ext_attr dir_index filetype extent flex_bg sparse_super uninit_bg"},
        // A start on a 4 KiB physical sector takes 4 KiB blocks below 512 MiB.
        FormatCase{"ext4_physical_4k", 4, 300, 0, 8, false, 4096, 4096,
                   "has_journal ext_attr dir_index filetype extent flex_bg sparse_super uninit_bg"},
        // Up to 32767 blocks the journal keeps its 1024 blocks.
        FormatCase{"ext3_30M", 5, 30, 0, 0, false, 1024, 1024, "has_journal ext_attr dir_index filetype sparse_super"},
        FormatCase{"ext2_minimized", 6, 64, 0, 0, true, 1024, 0, "dir_index filetype sparse_super"},
        FormatCase{"ext3_minimized", 5, 64, 0, 0, true, 1024, 1024,
                   "has_journal ext_attr dir_index filetype sparse_super"},
        FormatCase{"ext4_minimized", 4, 64, 0, 0, true, 1024, 1024,
                   "has_journal ext_attr dir_index filetype extent flex_bg sparse_super uninit_bg"},
        FormatCase{"ext4_8k_blocks", 4, 64, 16, 0, false, 8192, 1024,
                   "has_journal ext_attr dir_index filetype extent flex_bg sparse_super uninit_bg"},
        // A flex group's inode tables spread over several groups, past the
        // superblock copies in their way.
        FormatCase{"ext4_dense_inodes", 4, 300, 0, 0, false, 1024, 8192,
                   "has_journal ext_attr dir_index filetype extent flex_bg sparse_super uninit_bg", 1024},
        FormatCase{"ext2_dense_inodes", 6, 100, 0, 0, false, 1024, 0, "dir_index filetype sparse_super", 1024}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

TEST(ExtFormatRefusal, SixteenKiBBlocksAreRefusedBeforeAnyWrite) {
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  Testing::RunShell("truncate -s 64M " + Quote(image));
  const std::string before = Testing::Capture("b2sum < " + Quote(image));
  {
    auto disk = ExtTest::OpenDisk(image);
    PartitionParameters p = ExtTest::Placement(disk.get(), 0, 64 * 2048);
    FormatParameters f;
    f.FS = FsType::kExt4;
    f.BlockSize = 32;
    const Common::Error e = p.Format(f);
    EXPECT_EQ(e.GetCode(), resizer::FormatImpossible::kCode) << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(Testing::Capture("b2sum < " + Quote(image)), before);
}

TEST(ExtLabel, OnlyThePrimarySuperblockTakesTheLabel) {
  Testing::TempDir dir;
  const std::string image = ExtTest::MakeImage(dir, "l.img", 16, "-t ext3 -b 1024 -L before");
  {
    auto disk = ExtTest::OpenDisk(image);
    PartitionParameters p = ExtTest::Placement(disk.get(), 0, 16 * 2048);
    FormatParameters f;
    SetLabel(f, "after-label");
    bool changed = false;
    const Common::Error e = p.SetLabel(f, changed);
    ASSERT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(Testing::Capture("e2label " + Quote(image)), "after-label\n");
  // The copy in group 1 keeps the old one.
  EXPECT_NE(Testing::Capture("dumpe2fs -o superblock=8193 -o blocksize=1024 -h " + Quote(image) + " 2>/dev/null").find("before"),
            std::string::npos);
  int status = -1;
  Testing::Capture("e2fsck -fn " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0);
}

// On 4 KiB sectors the superblock's sector holds more than the superblock:
// the rest is read and kept.
TEST(ExtLabel, ASectorLargerThanTheSuperblockKeepsItsOtherBytes) {
  Testing::TempDir dir;
  const std::string image = ExtTest::MakeImage(dir, "l.img", 16, "-t ext4 -b 4096 -L before");
  // A boot loader's bytes before the superblock.
  Testing::RunShell("head -c 1024 /dev/urandom | dd of=" + Quote(image) + " conv=notrunc status=none");
  const std::string head = Testing::Capture("head -c 1024 " + Quote(image) + " | b2sum");
  {
    auto disk = ExtTest::OpenDisk(image, 4096);
    PartitionParameters p = ExtTest::Placement(disk.get(), 0, 16 * 256);
    p.SectorSize = 4096;
    FormatParameters f;
    SetLabel(f, "four-k");
    bool changed = false;
    const Common::Error e = p.SetLabel(f, changed);
    ASSERT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(Testing::Capture("e2label " + Quote(image)), "four-k\n");
  EXPECT_EQ(Testing::Capture("head -c 1024 " + Quote(image) + " | b2sum"), head);
  int status = -1;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
}

// Every group with a superblock copy holds the whole descriptor table: on
// a partition of 2 TiB, 1 KiB blocks would need more descriptor blocks
// than a group of 8192 blocks has. The layout takes the most groups a
// group has room for; 4 KiB blocks, whose table is small, take it all.
// Only the layout is computed: nothing is written.
TEST(ExtFormatLimits, SmallBlocksOnALargePartitionTakeNoMoreGroupsThanAGroupHoldsTheDescriptorsOf) {
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  const unsigned long long sectors = 2ull << 31;  // 2 TiB
  Testing::RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(image));
  auto disk = ExtTest::OpenDisk(image);
  for (const unsigned int blockSectors : {2u, 8u}) {
    SCOPED_TRACE(blockSectors);
    PartitionParameters p = ExtTest::Placement(disk.get(), 0, sectors);
    FormatParameters f;
    f.FS = FsType::kExt4;
    f.BlockSize = blockSectors;
    const Common::Error e = p.GetFormatParameters(f);
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    const unsigned long long blockBytes = blockSectors * 512ull, perGroup = 8 * blockBytes;
    const unsigned long long groups = (p.BlockCount - (blockBytes == 1024 ? 1 : 0) + perGroup - 1) / perGroup;
    const unsigned long long descriptorBlocks = (groups * 32 + blockBytes - 1) / blockBytes;
    // A superblock, the descriptors, two bitmaps and an inode table.
    EXPECT_LT(descriptorBlocks + 3, perGroup) << groups << " groups";
    EXPECT_LE(p.BlockCount * blockSectors, sectors);
    if (blockSectors == 8) {
      EXPECT_GT(p.BlockCount * blockSectors + perGroup * blockSectors, sectors);
    } else {
      EXPECT_LT(p.BlockCount * blockSectors, sectors);
    }
  }
}

}  // namespace
