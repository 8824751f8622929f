// Format and its geometry: volumes made by the processor pass jfs_fsck,
// carry their label for jfs_tune, read back through the processor's own
// reading, and hold the block map jfs_debugfs shows.

#include <gtest/gtest.h>

#include <cstring>

#include "common/endian.h"
#include "resizer/jfs/fs_jfs.h"
#include "testing/guest_vm.h"
#include "tests/resizer/jfs/jfs_fixture.h"

namespace jfs_format_test {

using JfsTest::CodeOf;
using JfsTest::Quote;

FormatParameters Parameters(unsigned int sectorsPerBlock, const char* text) {
  FormatParameters format;
  format.BlockSize = sectorsPerBlock;
  format.SetVolumeLabel = text != nullptr;
  for (unsigned int i = 0; text != nullptr && text[i] != 0; ++i) format.VolumeLabel[i] = static_cast<unsigned char>(text[i]);
  return format;
}

// A processor placed on `sectors` of the disk (none: a placement of that
// many 512-byte sectors without a device) with its geometry calculated.
std::unique_ptr<resizer::JFSProcessor> Calculated(Fdisk::SimpleDisk* disk, unsigned long long sectors,
                                                  const FormatParameters& format) {
  auto p = std::make_unique<resizer::JFSProcessor>();
  p->SetPlacement(disk, disk == nullptr ? 512 : 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  p->CalculateParameters(format, nullptr);
  return p;
}

std::string FsckVerbose(const std::string& image, int* status) {
  return Testing::Capture("jfs_fsck -n -v " + Quote(image) + " 2>&1", status);
}

struct Case {
  const char* name;
  unsigned long long bytes;
  unsigned int sectorsPerBlock;
  unsigned long long blocks;  // expected block count, 0: not checked
};

TEST(JfsFormatVolume, VolumesPassFsckAndReadBack) {
  // A block count of exactly 2^20 with 512-byte blocks: the aggregate, the
  // fsck area of 84 pages and a log of 3 MiB.
  const unsigned long long exact = ((1ull << 20) + 84 * 8 + 6144) * 512;
  const Case cases[] = {
      {"16 MiB, 4 KiB blocks", 16ull << 20, 0, 3788},
      {"24 MiB, 512-byte blocks", 24ull << 20, 1, 0},
      // jfs_fsck refuses an odd number of 512-byte blocks: whole pages.
      {"24 MiB and a sector, 512-byte blocks", (24ull << 20) + 512, 1, 46680},
      {"24 MiB, 1 KiB blocks", 24ull << 20, 2, 0},
      {"40 MiB, 2 KiB blocks", 40ull << 20, 4, 0},
      {"72 MiB, 4 KiB blocks", 72ull << 20, 8, 0},
      {"2^20 blocks", exact, 1, 1ull << 20},
  };
  Testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("f.img");
    Testing::Capture("rm -f " + Quote(image) + " && truncate -s " + std::to_string(c.bytes) + " " + Quote(image));
    auto disk = JfsTest::OpenDisk(image);
    auto p = Calculated(disk.get(), 0 + c.bytes / 512, Parameters(c.sectorsPerBlock, "made here"));
    if (c.blocks != 0) {
      EXPECT_EQ(p->BlockCount(), c.blocks);
    }
    if (c.blocks == 3788) {
      EXPECT_EQ(p->LogLength(), 256u);
      EXPECT_EQ(p->FsckLength(), 52u);
      EXPECT_EQ(p->GroupSize(), 8192u);
    }
    if (c.blocks == 1ull << 20) {
      EXPECT_EQ(p->GroupSize(), 16384u) << "64 groups: jfs_fsck refuses 128 whole ones";
    }
    ASSERT_EQ(JfsTest::InternalTextOf([&] { p->Format(); }), "");
    EXPECT_EQ(p->GetSectorsWritten(), (p->DataStart() * p->BlockSize() - 0) / 512 + (p->LogPages() - 1) * 8);

    int status = 0;
    const std::string out = FsckVerbose(image, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Filesystem is clean"), std::string::npos) << out;
    EXPECT_EQ(JfsTest::Tune(image)["Volume label"], "'made here'");

    auto q = JfsTest::Open(disk.get());
    ASSERT_EQ(JfsTest::InternalTextOf([&] { q->ReadControlStructures(0, nullptr); }), "");
    EXPECT_EQ(q->BlockCount(), p->BlockCount());
    EXPECT_EQ(q->FreeBlockCount(), q->BlockCount() - q->DataStart());
    EXPECT_EQ(q->InodeCount(), 32u);
    EXPECT_EQ(q->FreeInodeCount(), 28u);
    EXPECT_EQ(q->DirectoryCount(), 1u);
    resizer::Bitmap used;
    q->GetBitmap(used);
    const resizer::Bitmap theirs = JfsTest::DisplayedDmaps(image, q->BlockCount(), q->BlockSize());
    for (unsigned long long b = 0; b < q->BlockCount(); ++b) ASSERT_EQ(used.Get(b), theirs.Get(b)) << "block " << b;
  }
}

TEST(JfsFormatVolume, GeometryOfLargeVolumesAndGroupSizes) {
  // 2^40 bytes: the log stops at 32 MiB.
  auto big = Calculated(nullptr, (1ull << 40) / 512, Parameters(0, nullptr));
  EXPECT_EQ(big->LogLength() * big->BlockSize(), 32ull << 20);
  EXPECT_EQ(big->FsckAddress() + big->FsckLength(), big->LogAddress());
  EXPECT_EQ(big->LogAddress() + big->LogLength(), (1ull << 40) / 4096);

  // The group size follows the block count; 2^31 and above round up.
  struct Row {
    unsigned long long blocks;
    unsigned int l2;
  } rows[] = {{(1ull << 20) - 1, 13}, {1ull << 20, 14}, {(1ull << 20) + 1, 14}, {1ull << 30, 24},
              {1ull << 31, 25},       {1ull << 32, 26}};
  for (const Row& r : rows) {
    // The block count after the layout is the aggregate's; find a size that
    // gives the wanted one exactly.
    unsigned long long total = r.blocks;
    std::unique_ptr<resizer::JFSProcessor> p;
    for (int i = 0; i < 8; ++i) {
      p = Calculated(nullptr, total * 8, Parameters(0, nullptr));
      if (p->BlockCount() == r.blocks) break;
      total += r.blocks - p->BlockCount();
    }
    ASSERT_EQ(p->BlockCount(), r.blocks);
    EXPECT_EQ(p->GetAgl2size(), r.l2) << r.blocks;
  }
  EXPECT_EQ(resizer::JFSProcessor::L2Shift(0), 0u);
  EXPECT_EQ(resizer::JFSProcessor::L2Shift(1), 0u);
  EXPECT_EQ(resizer::JFSProcessor::L2Shift(4096), 12u);
  EXPECT_EQ(resizer::JFSProcessor::L2Shift(24576), ~0u);
}

TEST(JfsFormatVolume, Refusals) {
  // Below 16 MiB, for Format as for a resize.
  EXPECT_EQ(CodeOf([] { Calculated(nullptr, (16ull << 20) / 512 - 1, Parameters(0, nullptr)); }), 0x70008u);
  EXPECT_EQ(CodeOf([] { Calculated(nullptr, (16ull << 20) / 512, Parameters(0, nullptr)); }), 0u);
  // 8 KiB blocks, and 1.5 KiB ones.
  EXPECT_EQ(CodeOf([] { Calculated(nullptr, (64ull << 20) / 512, Parameters(16, nullptr)); }), 0x70007u);
  EXPECT_EQ(CodeOf([] { Calculated(nullptr, (64ull << 20) / 512, Parameters(3, nullptr)); }), 0x70007u);
  // A log of a tenth of the volume or more; a volume of 16 MiB or more
  // never needs one, so the rule is asked directly.
  EXPECT_EQ(CodeOf([] { resizer::JFSProcessor::LogBlocksFor(2560, 4096); }), 0x70007u);
  EXPECT_EQ(CodeOf([] { resizer::JFSProcessor::LogBlocksFor(2561, 4096); }), 0x70007u);
  EXPECT_EQ(resizer::JFSProcessor::LogBlocksFor(2570, 4096), 256u);
}

// A resize's destination: the source's figures, the start moved to the
// source's block boundary unless it must stay, and the window both volumes
// share on one disk.
TEST(JfsFormatVolume, ResizeDestinationOnTheSourceDisk) {
  Testing::TempDir dir;
  const std::string image = dir.Join("s.img");
  Testing::Capture("truncate -s 96M " + Quote(image));
  auto disk = JfsTest::OpenDisk(image);
  {
    auto made = std::make_unique<resizer::JFSProcessor>();
    made->SetPlacement(disk.get(), 0, 8, (48ull << 20) / 512, nullptr, nullptr, nullptr, nullptr);
    made->CalculateParameters(Parameters(0, "source"), nullptr);
    made->Format();
  }
  auto source = std::make_unique<resizer::JFSProcessor>();
  source->SetPlacement(disk.get(), 0, 8, (48ull << 20) / 512, nullptr, nullptr, nullptr, nullptr);
  source->ReadSuperblock();

  auto target = std::make_unique<resizer::JFSProcessor>();
  target->SetPlacement(disk.get(), 0, 11, (64ull << 20) / 512, nullptr, nullptr, nullptr, nullptr);
  FormatParameters keep = Parameters(0, nullptr);
  keep.DoNotFixGeometry = true;
  EXPECT_EQ(CodeOf([&] { target->CalculateParameters(keep, source.get()); }), 0x70008u);
  EXPECT_EQ(CodeOf([&] { target->CalculateParameters(Parameters(2, nullptr), source.get()); }), 0x70008u)
      << "another block size";
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->CalculateParameters(Parameters(0, nullptr), source.get()); }), "");
  EXPECT_TRUE(source->IsRead()) << "the source was read for its figures";
  EXPECT_EQ(target->GetFirstSector(), 16u) << "moved forward by 5 sectors";
  EXPECT_EQ(target->GetPartitionSectors(), (64ull << 20) / 512 - 5);
  EXPECT_EQ(target->InodeCount(), source->InodeCount());
  EXPECT_EQ(target->DirectoryCount(), 1u);
  EXPECT_EQ(std::memcmp(target->Serial(), source->Serial(), 16), 0);
  EXPECT_EQ(target->Label()[0], 's');
  // The window: from the later data start to the earlier aggregate end,
  // in each volume's own blocks.
  const unsigned long long start = std::max(8 + 8 * source->DataStart(), 16 + 8 * target->DataStart());
  const unsigned long long end = std::min(8 + 8 * source->BlockCount(), 16 + 8 * target->BlockCount());
  EXPECT_EQ(target->WindowStart(), (start - 16) / 8);
  EXPECT_EQ(target->WindowEnd(), (end - 16) / 8);
  EXPECT_EQ(source->WindowStart(), (start - 8) / 8);
  EXPECT_EQ(source->WindowEnd(), (end - 8) / 8);
  // One inode extent in one IAG costs nothing beyond the new layout's own.
  EXPECT_EQ(target->FreeBlockCount(), target->BlockCount() - target->DataStart());

  // An empty source fits the smallest volume, on another disk.
  auto tiny = std::make_unique<resizer::JFSProcessor>();
  tiny->SetPlacement(nullptr, 512, 0, (16ull << 20) / 512, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(CodeOf([&] { tiny->CalculateParameters(Parameters(0, nullptr), source.get()); }), 0u);
}

TEST(JfsFormatVolume, ReservedAreaIsKeptOnlyWhenItNamesJfs) {
  Testing::TempDir dir;
  for (const bool named : {false, true}) {
    const std::string image = dir.Join("r.img");
    Testing::Capture("rm -f " + Quote(image) + " && truncate -s 16M " + Quote(image));
    std::vector<unsigned char> boot(32768, 0x5A);
    if (named) std::memcpy(boot.data() + 36, "JFS     ", 8);
    Testing::WriteFile(image, 0, boot);
    auto disk = JfsTest::OpenDisk(image);
    auto p = Calculated(disk.get(), (16ull << 20) / 512, Parameters(0, nullptr));
    ASSERT_EQ(JfsTest::InternalTextOf([&] { p->Format(); }), "") << named;
    const std::vector<unsigned char> after = Testing::ReadFile(image, 0, 32768);
    EXPECT_EQ(after == boot, named);
    if (!named) {
      EXPECT_EQ(after, std::vector<unsigned char>(32768, 0));
    }
    int status = 0;
    EXPECT_EQ((FsckVerbose(image, &status), status), 0);
  }
}

}  // namespace

namespace jfs_format_test {

// The kernel takes a volume Format made: it mounts it, writes a tree and
// unmounts, and jfs_fsck still finds it clean.
TEST(JfsFormatGuest, KernelWritesAFormattedVolume) {
  Testing::TempDir dir;
  const std::string image = dir.Join("g.img");
  Testing::Capture("truncate -s 32M " + Quote(image));
  auto disk = JfsTest::OpenDisk(image);
  auto p = Calculated(disk.get(), (32ull << 20) / 512, Parameters(0, "guest"));
  ASSERT_EQ(JfsTest::InternalTextOf([&] { p->Format(); }), "");
  disk.reset();
  const std::string src = dir.Join("src"), tar = dir.Join("t.tar");
  Testing::Capture("mkdir -p " + Quote(src + "/d/e") + " && for i in $(seq 1 60); do echo $i > " + Quote(src) +
                   "/d/f$i; done && head -c 300000 /dev/urandom > " + Quote(src + "/d/e/big") + " && tar -cf " +
                   Quote(tar) + " -C " + Quote(src) + " .");
  ASSERT_TRUE(Testing::GuestVm::Run("jfs", image, "fill", tar));
  int status = 0;
  const std::string out = FsckVerbose(image, &status);
  EXPECT_EQ(status, 0) << out;
  auto again = JfsTest::OpenDisk(image);
  auto q = JfsTest::Open(again.get());
  ASSERT_EQ(JfsTest::InternalTextOf([&] { q->ReadControlStructures(0, nullptr); }), "");
  EXPECT_EQ(q->FileCount(), 61u);
  EXPECT_EQ(q->DirectoryCount(), 3u);
}

}  // namespace
