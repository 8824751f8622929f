// Format through the imaging core's entry, judged by reiserfsck,
// debugreiserfs and reiserfstune, read back by the processor, and mounted
// and written by the kernel in a guest.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "resizer/errors.h"
#include "resizer/reiserfs/reiserfs_format.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/reiserfs/reiser_fixture.h"
#include "testing/guest_vm.h"

namespace reiser_format_test {

using ReiserTest::Quote;

PartitionParameters Placement(Fdisk::SimpleDisk* disk, unsigned long long sectors) {
  EnableREISERFS();
  PartitionParameters p;
  p.Disk = disk;
  p.SectorSize = 512;
  p.FirstSector = 0;
  p.Size = sectors;
  p.CandidateTypes = 1u << 2;
  return p;
}

FormatParameters Reiser(unsigned int blockSectors, bool minimize, const std::string& text) {
  FormatParameters f;
  f.FS = FsType::kReiser;
  f.BlockSize = blockSectors;
  f.MinimizeSize = minimize;
  f.SetVolumeLabel = !text.empty();
  for (std::size_t i = 0; i < text.size(); ++i) f.VolumeLabel[i] = static_cast<unsigned char>(text[i]);
  return f;
}

std::string Fsck(const std::string& image, int* status) {
  return Testing::Capture("reiserfsck --check --yes " + Quote(image) + " 2>&1", status);
}

struct FormatCase {
  const char* name;
  unsigned long long sectors;
  unsigned int blockSectors;
  bool minimize;
  unsigned int blockBytes;
  unsigned long long blocks;
  unsigned long long journal;
  unsigned long long root;
  unsigned long long bitmaps;
  unsigned long long free;
};

class ReiserFormatCore : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReiserFormatCore, WritesWhatTheToolsReport) {
  const FormatCase& c = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  Testing::RunShell("truncate -s " + std::to_string(c.sectors * 512) + " " + Quote(image));
  auto disk = ReiserTest::OpenDisk(image);
  PartitionParameters p = Placement(disk.get(), c.sectors);
  const Common::Error e = p.Format(Reiser(c.blockSectors, c.minimize, "made-here"));
  ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  EXPECT_EQ(p.BlockCount, c.blocks);
  EXPECT_EQ(p.FreeBlockCount, c.free);
  EXPECT_EQ(p.JournalSize, c.journal);
  EXPECT_EQ(p.FSSize, c.blocks * c.blockBytes / 512);

  // A journal below the standard size, min(8192, bpb - S - 3), is taken by
  // reiserfsck only under the magic of a non-standard journal.
  const bool standardJournal = c.journal == std::min(8192ull, c.blockBytes * 8ull - 65536 / c.blockBytes - 3);
  const std::vector<unsigned char> super = Testing::ReadFile(image, 65536, 204);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(super.data() + 0x34), 10),
            std::string(standardJournal ? "ReIsEr2Fs" : "ReIsEr3Fs", 9) + '\0');
  EXPECT_EQ(Common::LoadLE16(super.data() + 0x48), 2u);
  EXPECT_EQ(Common::LoadLE16(super.data() + 0x4A), standardJournal ? 0u : c.journal + 1);
  int status = -1;
  const std::string check = Fsck(image, &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No corruptions found"), std::string::npos) << check;
  EXPECT_EQ(check.find("is fixed"), std::string::npos) << check;
  EXPECT_NE(Testing::Capture("reiserfstune " + Quote(image) + " 2>&1").find("LABEL: made-here"), std::string::npos);
  auto fields = ReiserTest::DumpSuperblock(image);
  EXPECT_EQ(fields["Count of blocks on the device"], std::to_string(c.blocks));
  EXPECT_EQ(fields["Blocksize"], std::to_string(c.blockBytes));
  EXPECT_EQ(fields["Root block"], std::to_string(c.root));
  EXPECT_EQ(fields["Number of bitmaps"], std::to_string(c.bitmaps));
  EXPECT_EQ(fields["Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"],
            std::to_string(c.free));
  const std::string journal = "Size " + std::to_string(c.journal + 1) +
                              " blocks (including 1 for journal header) (first block " +
                              std::to_string(65536 / c.blockBytes + 2) + ")";
  const std::string dump = Testing::Capture("debugreiserfs " + Quote(image) + " 2>&1");
  EXPECT_NE(dump.find(journal), std::string::npos) << journal;
  // The kernel's own limits, scaled for blocks below 4 KiB.
  EXPECT_NE(dump.find(c.blockBytes == 4096 ? "Max transaction length 1024 blocks" : "Max transaction length 128 blocks"),
            std::string::npos)
      << dump;
  EXPECT_EQ(fields["LABEL"], "made-here");

  // The bitmap holds the reserved area, the root and every bitmap block.
  const unsigned long long bpb = c.blockBytes * 8ull;
  const unsigned long long d = c.root == bpb + 1 ? bpb : c.root;
  resizer::Bitmap expected;
  expected.Init(c.blocks, 0);
  expected.SetRange(0, d, true);
  expected.Set(c.root, true);
  for (unsigned long long b = bpb; b < c.blocks; b += bpb) expected.Set(b, true);
  const resizer::Bitmap dumped = ReiserTest::DumpBitmap(image, c.blocks);
  auto q = ReiserTest::Open(disk.get(), c.sectors);
  q->ReadControlStructures(0, nullptr);
  EXPECT_EQ(q->DirectoryCount(), 1u);
  EXPECT_EQ(q->UsedEnd(), c.root + 1);
  EXPECT_EQ(q->FreeBlockCount(), c.free);
  resizer::Bitmap used;
  q->GetBitmap(used);
  for (unsigned long long b = 0; b < c.blocks; ++b) {
    ASSERT_EQ(dumped.Get(b), expected.Get(b)) << "block " << b;
    ASSERT_EQ(used.Get(b), expected.Get(b)) << "block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReiserFormatCore,
    ::testing::Values(
        FormatCase{"one_GiB", 2097152, 0, false, 4096, 262144, 8192, 8211, 8, 262144 - 8 - 8211},
        FormatCase{"thousand_sectors", 1000, 0, false, 512, 1000, 868, 999, 1, 0},
        // 512-byte blocks: the journal stops where the first group ends.
        FormatCase{"small_blocks_large_journal", 16384, 1, false, 512, 16384, 4096 - 128 - 3, 4097, 4,
                   16384 - 4 - 4096},
        FormatCase{"two_million_sectors", 2000100, 0, false, 4096, 250008, 8192, 8211, 8, 250008 - 8 - 8211},
        FormatCase{"minimized", 131072, 0, true, 512, 644, 512, 643, 1, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

TEST(ReiserFormatRefusal, InvalidBlockSizesAndTinyPartitionsAreRefusedBeforeAnyWrite) {
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  Testing::RunShell("head -c 1048576 /dev/urandom > " + Quote(image));
  const std::string before = Testing::Capture("b2sum < " + Quote(image));
  auto disk = ReiserTest::OpenDisk(image);
  struct Row {
    unsigned long long sectors;
    unsigned int blockSectors;
  } rows[] = {{2048, 3}, {2048, 32}, {600, 0}, {600, 1}};
  for (const Row& r : rows) {
    PartitionParameters p = Placement(disk.get(), r.sectors);
    const Common::Error e = p.Format(Reiser(r.blockSectors, false, ""));
    EXPECT_EQ(e.GetCode(), resizer::FormatImpossible::kCode) << r.sectors << " " << r.blockSectors;
  }
  EXPECT_EQ(Testing::Capture("b2sum < " + Quote(image)), before);
}

TEST(ReiserFormatLabel, LongLabelsAreCutAtSixteenBytes) {
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  Testing::RunShell("truncate -s 64M " + Quote(image));
  auto disk = ReiserTest::OpenDisk(image);
  PartitionParameters p = Placement(disk.get(), 131072);
  ASSERT_FALSE(p.Format(Reiser(0, false, "a-label-longer-than-sixteen")).Failed());
  EXPECT_EQ(ReiserTest::DumpSuperblock(image)["LABEL"], "a-label-longer-t");
}

// The kernel takes the volume as Format leaves it, and what it writes there
// checks clean.
TEST(ReiserFormatGuest, TheKernelMountsAndFillsAFormattedVolume) {
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  Testing::RunShell("truncate -s 64M " + Quote(image));
  {
    auto disk = ReiserTest::OpenDisk(image);
    PartitionParameters p = Placement(disk.get(), 131072);
    ASSERT_FALSE(p.Format(Reiser(0, false, "guest")).Failed());
  }
  // A journal below the standard size, on 512-byte blocks, under the
  // non-standard journal's magic (no block is free, so nothing is written:
  // ReiserResizeJournalMagicGuest fills such a volume once grown).
  const std::string small = dir.Join("small.img");
  Testing::RunShell("truncate -s 512000 " + Quote(small));
  {
    auto smallDisk = ReiserTest::OpenDisk(small);
    PartitionParameters p = Placement(smallDisk.get(), 1000);
    ASSERT_FALSE(p.Format(Reiser(0, false, "")).Failed());
    ASSERT_EQ(p.JournalSize, 868u);
  }
  const std::string tree = dir.Join("tree"), tar = dir.Join("tree.tar");
  Testing::RunShell("mkdir -p " + Quote(tree + "/d/e") + " && cd " + Quote(tree) +
                    " && head -c 200000 /dev/urandom > d/big && echo hi > d/e/small && ln -s d/big sym"
                    " && for i in $(seq 1 60); do echo $i > d/f$i; done && tar -cf " + Quote(tar) + " .");
  // One boot fills the first and mounts the small one; a failure names
  // the volume (/dev/vda or /dev/vdc).
  ASSERT_TRUE(Testing::GuestVm::Run("reiserfs", image + "," + small, "fill-mount", tar));
  int status = -1;
  const std::string check = Fsck(image, &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No corruptions found"), std::string::npos) << check;
  auto disk = ReiserTest::OpenDisk(image);
  auto q = ReiserTest::Open(disk.get());
  q->ReadControlStructures(0, nullptr);
  EXPECT_EQ(q->FileCount(), 62u);
  EXPECT_EQ(q->Symlinks(), 1u);

  const std::string smallCheck = Fsck(small, &status);
  EXPECT_EQ(status, 0) << smallCheck;
  EXPECT_NE(smallCheck.find("No corruptions found"), std::string::npos) << smallCheck;
}

}  // namespace

namespace reiser_format_test {

// The superblock counts bitmap blocks in 16 bits and blocks in 32: a volume
// never grows past either, whatever the partition.
TEST(ReiserFormatGeometry, BlockCountsStayWithinTheSuperblocksFields) {
  using P = resizer::ReiserFSProcessor;
  EXPECT_EQ(P::BlockCountFor(2000100, 8, 32768), 250008u);
  EXPECT_EQ(P::BlockCountFor(1ull << 33, 1, 4096), 0xFFFFull * 4096);
  EXPECT_EQ(P::BlockCountFor((1ull << 44) / 512, 8, 32768), 0xFFFFull * 32768);
  EXPECT_EQ(P::BlockCountFor((1ull << 35) / 512, 16, 65536), 4194304u);
  EXPECT_EQ(P::BlockCountFor((1ull << 46) / 512, 16, 65536), 0xFFFFull * 65536);

  P p;
  p.SetPlacement(nullptr, 512, 0, (1ull << 44) / 512, nullptr, nullptr, nullptr, nullptr);
  p.CalculateParameters(Reiser(0, false, ""), nullptr);
  EXPECT_EQ(p.BlockCount(), 0xFFFFull * 32768);
  EXPECT_EQ(p.BitmapCount(), 0xFFFFu);
  EXPECT_EQ(p.GetFSSectors(), p.BlockCount() * 8);
}

}  // namespace
