// The JFS superblock, its refusals, the block map and the used-block
// bitmap, the label and the saved information, on volumes made by mkfs.jfs
// and checked against jfs_tune and jfs_debugfs.

#include <gtest/gtest.h>

#include <algorithm>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/text_helpers.h"
#include "tests/resizer/jfs/jfs_fixture.h"

namespace jfs_volume_test {

using JfsTest::CodeOf;
using JfsTest::Put32;
namespace jfs = resizer::jfs;

std::string LabelOf(const resizer::JFSProcessor& p) {
  char text[64] = {};
  resizer::ConvertToUtf8(text, p.Label(), sizeof text - 1);
  return text;
}

// The value after "name:" in jfs_debugfs's superblock display.
std::string SuperField(const std::string& display, const std::string& name) {
  const auto at = display.find(name + ":");
  if (at == std::string::npos) return "";
  std::istringstream in(display.substr(at + name.size() + 1));
  std::string value;
  in >> value;
  return value;
}

struct VolumeCase {
  const char* name;
  unsigned long long bytes;
  const char* args;
  const char* label;
};

class JfsVolumes : public ::testing::TestWithParam<VolumeCase> {};

// What jfs_tune and jfs_debugfs read, the processor reads; the bitmap it
// hands out is every dmap's working map, with the log set and the fsck area
// clear; and the counts are those of the fileset inode map.
TEST_P(JfsVolumes, SuperblockBitmapAndCountsMatchTheTools) {
  const VolumeCase& c = GetParam();
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", c.bytes, c.args);
  auto tune = JfsTest::Tune(path);
  const std::string super = JfsTest::Debugfs(path, "su\nx\n");
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());

  EXPECT_EQ(tune["JFS version"], std::to_string(p->Version()));
  EXPECT_EQ(tune["JFS state"], "clean");
  EXPECT_EQ(p->State(), 0u);
  EXPECT_EQ(tune["Aggregate block size"], std::to_string(p->BlockSize()) + " bytes");
  EXPECT_EQ(tune["Aggregate size"], std::to_string(p->BlockCount() * p->GetBlockSectors()) + " blocks");
  EXPECT_EQ(tune["Physical block size"], "512 bytes");
  EXPECT_EQ(tune["Allocation group size"], std::to_string(p->GroupSize()) + " aggregate blocks");
  // jfs_tune shows the older 11-byte label field.
  EXPECT_EQ(tune["Volume label"], "'" + std::string(c.label).substr(0, 11) + "'");
  EXPECT_EQ(LabelOf(*p), c.label);
  EXPECT_EQ(std::stoul(SuperField(super, "s_flag"), nullptr, 16), p->Flags());
  EXPECT_EQ(SuperField(super, "s_logpxd.address"), std::to_string(p->LogAddress()));
  EXPECT_EQ(SuperField(super, "s_logpxd.len"), std::to_string(p->LogLength()));
  EXPECT_EQ(SuperField(super, "s_fsckpxd.address"), std::to_string(p->FsckAddress()));
  EXPECT_EQ(SuperField(super, "s_fsckpxd.len"), std::to_string(p->FsckLength()));
  // The secondary aggregate inode table ends at the first block after the
  // fixed metadata.
  EXPECT_EQ(SuperField(super, "s_ait2.address"), std::to_string(p->FirstAfterMetadata() - 16384 / p->BlockSize()));
  EXPECT_EQ(p->GetFSSectors(), (p->BlockCount() + p->FsckLength() + p->LogLength()) * p->GetBlockSectors());

  p->ReadControlStructures(0, nullptr);
  EXPECT_TRUE(p->IsRead());
  EXPECT_EQ(p->DirectoryCount(), 1u);
  EXPECT_EQ(p->FileCount(), 0u);
  EXPECT_EQ(p->DataBlocks(), 0u);
  // The fileset inode map: its control page sits after the first inode
  // extent, and its counts are the processor's.
  ASSERT_FALSE(p->MapPages().empty());
  EXPECT_EQ(p->MapPages()[0], p->FirstAfterMetadata() + 16384 / p->BlockSize());
  const std::vector<unsigned char> control =
      JfsTest::DisplayedWords(JfsTest::Debugfs(path, "d " + std::to_string(p->MapPages()[0]) + " 0 x 16\n"));
  ASSERT_EQ(control.size(), 16u);
  EXPECT_EQ(p->InodeCount(), Common::LoadLE32(control.data() + 8));
  EXPECT_EQ(p->FreeInodeCount(), Common::LoadLE32(control.data() + 12));

  const std::string dbmap = JfsTest::Debugfs(path, "dmap\nx\n");
  EXPECT_EQ(std::stoull(SuperField(dbmap, "dn_nfree"), nullptr, 16), p->FreeBlockCount());
  EXPECT_EQ(std::stoull(SuperField(dbmap, "dn_mapsize"), nullptr, 16), p->BlockCount());

  resizer::Bitmap mine;
  p->GetBitmap(mine);
  ASSERT_EQ(mine.Count(), p->BlockCount() + p->FsckLength() + p->LogLength());
  const resizer::Bitmap theirs = JfsTest::DisplayedDmaps(path, p->BlockCount());
  unsigned long long differing = 0, first = ~0ull;
  for (unsigned long long b = 0; b < p->BlockCount(); ++b)
    if (mine.Get(b) != theirs.Get(b)) {
      if (first == ~0ull) first = b;
      ++differing;
    }
  EXPECT_EQ(differing, 0u) << "first differing block " << first;
  for (unsigned long long b = p->FsckAddress(); b < p->FsckAddress() + p->FsckLength(); ++b)
    ASSERT_FALSE(mine.Get(b)) << "fsck block " << b;
  for (unsigned long long b = p->LogAddress(); b < p->LogAddress() + p->LogLength(); ++b)
    ASSERT_TRUE(mine.Get(b)) << "log block " << b;
  EXPECT_EQ(p->MinimalCloneSectors(), resizer::CalculateMinimalCloneSize(mine) * p->GetBlockSectors());

  // Asking twice hands out the same bitmap.
  resizer::Bitmap again;
  p->GetBitmap(again);
  ASSERT_EQ(again.Count(), mine.Count());
  EXPECT_EQ(std::memcmp(again.Bits(), mine.Bits(), resizer::Bitmap::WordBytes(mine.Count())), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Mkfs, JfsVolumes,
    ::testing::Values(VolumeCase{"m16", 16ull << 20, "-L lab", "lab"},
                      VolumeCase{"g1", 1ull << 30, "-L sixteen-letters", "sixteen-letters"},
                      // 128 allocation groups, every slot of the control page.
                      VolumeCase{"below2p20", ((1ull << 20) - 1) * 4096, "", ""},
                      VolumeCase{"above2p20", ((1ull << 20) + 1) * 4096, "-L x", "x"}),
    [](const ::testing::TestParamInfo<VolumeCase>& param) { return std::string(param.param.name); });

// The fast reading: the block map alone, the fileset's inode counts, and a
// later GetBitmap that does the full reading first.
TEST(JfsReading, FastReadingTakesTheFilesetCountsAndLeavesTheFullReadingForLater) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", 64ull << 20);
  auto disk = JfsTest::OpenDisk(path);
  auto full = JfsTest::Open(disk.get());
  full->ReadControlStructures(0, nullptr);

  auto fast = JfsTest::Open(disk.get());
  fast->ReadControlStructures(1, nullptr);
  EXPECT_FALSE(fast->IsRead());
  EXPECT_EQ(fast->FreeBlockCount(), full->FreeBlockCount());
  EXPECT_EQ(fast->InodeCount(), full->InodeCount());
  EXPECT_EQ(fast->FreeInodeCount(), full->FreeInodeCount());
  // The aggregate inode map counts the metadata inodes, not the fileset's.
  const std::vector<unsigned char> aggregate = Testing::ReadFile(path, 0x9000, 16);
  EXPECT_NE(static_cast<unsigned long long>(Common::LoadLE32(aggregate.data() + 12)), fast->FreeInodeCount());

  resizer::Bitmap a, b;
  fast->GetBitmap(a);
  EXPECT_TRUE(fast->IsRead());
  full->GetBitmap(b);
  ASSERT_EQ(a.Count(), b.Count());
  EXPECT_EQ(std::memcmp(a.Bits(), b.Bits(), resizer::Bitmap::WordBytes(a.Count())), 0);
}

TEST(JfsReading, SavedInformationRoundTripsAndRestoresWithoutTheDisk) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", 32ull << 20, "-L saved");
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  PartitionParameters params;
  p->SaveInformation(params);
  EXPECT_EQ(static_cast<int>(params.FSType), 3);
  EXPECT_EQ(params.InodeSize, 512u);
  EXPECT_EQ(params.InodeCount, p->InodeCount());
  EXPECT_EQ(params.FreeInodeCount, p->FreeInodeCount());
  EXPECT_EQ(params.JournalSize, p->LogLength());
  EXPECT_EQ(params.FreeBlockCount, p->FreeBlockCount());
  EXPECT_EQ(params.DirectoriesCount, 1u);

  auto loaded = std::make_unique<resizer::JFSProcessor>();
  loaded->LoadInformation(params);
  EXPECT_EQ(loaded->InodeCount(), p->InodeCount());
  EXPECT_EQ(loaded->LogLength(), p->LogLength());
  EXPECT_EQ(loaded->BlockCount(), p->BlockCount());
  EXPECT_EQ(LabelOf(*loaded), "saved");

  // The saved parameters stand in for the reading.
  auto restored = JfsTest::Open(disk.get());
  params.InodeCount = 12345;
  restored->ReadControlStructures(0, &params);
  EXPECT_FALSE(restored->IsRead());
  EXPECT_EQ(restored->InodeCount(), 12345u);
  EXPECT_EQ(restored->FreeBlockCount(), p->FreeBlockCount());
  EXPECT_EQ(restored->MinimalCloneSectors(), p->MinimalCloneSectors());
}

TEST(JfsLabel, BothSuperblocksGetTheLabelAndJfsTuneReadsIt) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", 16ull << 20, "-L old");
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  FormatParameters format;
  format.SetVolumeLabel = true;
  const char* text = "a-label-longer-than-sixteen";
  for (unsigned int i = 0; text[i] != 0; ++i) format.VolumeLabel[i] = static_cast<unsigned short>(text[i]);
  p->SetVolumeLabel(format);
  EXPECT_EQ(JfsTest::Tune(path)["Volume label"], "'a-label-lon'");
  const std::vector<unsigned char> secondary = Testing::ReadFile(path, 0xF000 + 101, 67);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(secondary.data()), 11), "a-label-lon");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(secondary.data() + 51), 16), "a-label-longer-t");
  int status = 0;
  const std::string out = Testing::Capture("jfs_fsck -n " + JfsTest::Quote(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  auto again = JfsTest::Open(disk.get());
  EXPECT_EQ(LabelOf(*again), "a-label-longer-t");

  // Without the request nothing is written.
  FormatParameters none;
  again->SetVolumeLabel(none);
  EXPECT_EQ(again->GetSectorsWritten(), 0u);
}

// Superblock refusals, one patch of the primary superblock each.
TEST(JfsRefusal, SuperblockFieldsAreCheckedInOrder) {
  Testing::TempDir dir;
  const std::string clean = JfsTest::MakeImage(dir, "clean.img", 16ull << 20);
  const std::vector<unsigned char> original = Testing::ReadFile(clean, 0x8000, 4096);
  struct Row {
    const char* what;
    void (*patch)(std::vector<unsigned char>&);
    unsigned int code;
    const char* internal;
  } rows[] = {
      {"magic", [](std::vector<unsigned char>& s) { s[3] = '2'; }, 0x70005, ""},
      {"version 3", [](std::vector<unsigned char>& s) { Put32(s, 4, 3); }, 0x7000A, ""},
      // Refused before the sector size is looked at.
      {"version 3, bad sector size",
       [](std::vector<unsigned char>& s) {
         Put32(s, 4, 3);
         Put32(s, 24, 1024);
       },
       0x7000A, ""},
      {"external log", [](std::vector<unsigned char>& s) { Put32(s, 36, Common::LoadLE32(s.data() + 36) & ~0x800u); },
       0x7000A, ""},
      {"version 2", [](std::vector<unsigned char>& s) { Put32(s, 4, 2); }, 0, ""},
      {"sector size", [](std::vector<unsigned char>& s) { Put32(s, 24, 1024); }, 0x70001,
       "Internal error: invalid sector size in JFS superblock"},
      {"block size", [](std::vector<unsigned char>& s) { Put32(s, 16, 3072); }, 0x70001,
       "Internal error: invalid block size in JFS superblock"},
      {"group size 0", [](std::vector<unsigned char>& s) { Put32(s, 32, 0); }, 0x70001,
       "Internal error: invalid alloc-group size in JFS superblock"},
      {"group size 24576", [](std::vector<unsigned char>& s) { Put32(s, 32, 24576); }, 0x70001,
       "Internal error: invalid alloc-group size in JFS superblock"},
      {"group size 8193", [](std::vector<unsigned char>& s) { Put32(s, 32, 8193); }, 0, ""},
      // 3788 blocks in groups of 16 are more groups than the map has slots.
      {"group size 16", [](std::vector<unsigned char>& s) { Put32(s, 32, 16); }, 0x70001,
       "Internal error: invalid alloc-group size in JFS superblock"},
      {"fsck position", [](std::vector<unsigned char>& s) { Put32(s, 84, Common::LoadLE32(s.data() + 84) + 1); },
       0x70001, "Internal error: invalid journal or fsck position"},
      {"log position", [](std::vector<unsigned char>& s) { Put32(s, 76, Common::LoadLE32(s.data() + 76) - 1); },
       0x70001, "Internal error: invalid journal or fsck position"},
  };
  for (const Row& row : rows) {
    const std::string path = dir.Join("patched.img");
    Testing::Capture("cp --sparse=always " + JfsTest::Quote(clean) + " " + JfsTest::Quote(path));
    std::vector<unsigned char> sb = original;
    row.patch(sb);
    Testing::WriteFile(path, 0x8000, sb);
    auto disk = JfsTest::OpenDisk(path);
    try {
      JfsTest::Open(disk.get());
      EXPECT_EQ(row.code, 0u) << row.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), row.code) << row.what;
      if (row.code == 0x70001) {
        EXPECT_EQ(ResizerTest::TextOf(e), row.internal) << row.what;
      }
    }
  }
}

TEST(JfsRefusal, PartitionSizeAndDetection) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", 16ull << 20);
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  const unsigned long long needed = p->GetFSSectors();
  EXPECT_EQ(CodeOf([&] { JfsTest::Open(disk.get(), needed); }), 0u);
  EXPECT_EQ(CodeOf([&] { JfsTest::Open(disk.get(), needed - 1); }), 0x70006u);
  // Too short for a superblock: not JFS at all.
  EXPECT_EQ(CodeOf([&] { JfsTest::Open(disk.get(), 64); }), 0x70005u);
  // The device's sectors must be the ones the superblock records.
  auto large = JfsTest::OpenDisk(path, 4096);
  EXPECT_EQ(JfsTest::InternalTextOf([&] { JfsTest::Open(large.get()); }),
            "Internal error: invalid sector size in JFS superblock");

  EnableJFS();
  PartitionParameters params;
  params.Disk = disk.get();
  params.SectorSize = 512;
  params.Size = needed - 1;
  params.FSType = FsType::kJfs;
  params.CandidateTypes = 1u << 3;
  EXPECT_EQ(CodeOf([&] { delete resizer::DetectSourceFSProcessor(0, params); }), 0x70006u);
  params.Size = disk->GetMaxAbsSector() + 1;
  std::unique_ptr<resizer::FSProcessor> found(resizer::DetectSourceFSProcessor(0, params));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(static_cast<int>(found->FSType()), 3);

  // Resize refuses until it exists; a clean volume needs no repair after
  // a restore.
  EXPECT_EQ(CodeOf([&] { p->Resize(nullptr); }), 0x70008u);
  FormatParameters format;
  EXPECT_EQ(CodeOf([&] { p->FixAfterRestore(format); }), 0u);
  EXPECT_EQ(p->GetSectorsWritten(), 0u);
}

// A dmap whose free count disagrees with its working map, a block the map
// calls used that nothing claims, and the mounted states.
TEST(JfsBlockMap, DamageAndMountedStates) {
  Testing::TempDir dir;
  const std::string clean = JfsTest::MakeImage(dir, "clean.img", 64ull << 20);
  const JfsTest::Image image{clean};
  const unsigned long long dmapBlock = 16 + jfs::DmapPage(1);
  const std::vector<unsigned char> dmap = image.Block(dmapBlock);
  const std::vector<unsigned char> super = image.Get(0x8000, 4096);
  auto copy = [&](const char* name) {
    const std::string path = dir.Join(name);
    Testing::Capture("cp --sparse=always " + JfsTest::Quote(clean) + " " + JfsTest::Quote(path));
    return JfsTest::Image{path};
  };
  auto read = [](const std::string& path) {
    auto disk = JfsTest::OpenDisk(path);
    auto p = JfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
  };

  {
    const auto off = copy("free.img");
    std::vector<unsigned char> d = dmap;
    Put32(d, 4, Common::LoadLE32(d.data() + 4) - 1);
    off.PutBlock(dmapBlock, d);
    EXPECT_EQ(CodeOf([&] { read(off.path); }), 0x70016u);
    auto disk = JfsTest::OpenDisk(off.path);
    auto p = JfsTest::Open(disk.get());
    EXPECT_EQ(CodeOf([&] { p->ReadControlStructures(1, nullptr); }), 0x70016u) << "the fast reading checks it too";
  }
  // Block 8192 + 100 marked used in the working map, its free count
  // lowered to match: a leak.
  std::vector<unsigned char> leaked = dmap;
  leaked[2048 + 12] |= 0x08;  // word 3, item 4 (bit 27 of the little-endian word)
  Put32(leaked, 4, Common::LoadLE32(leaked.data() + 4) - 1);
  {
    const auto leak = copy("leak.img");
    leak.PutBlock(dmapBlock, leaked);
    EXPECT_EQ(JfsTest::InternalTextOf([&] { read(leak.path); }),
              "Internal error: BlockBitmap formed by check differs from original");
  }
  {
    // Mounted, its log replayed: read without the comparison, and the
    // leaked block is not imaged.
    const auto mounted = copy("mounted.img");
    mounted.PutBlock(dmapBlock, leaked);
    std::vector<unsigned char> s = super;
    Put32(s, 40, 1);
    mounted.Put(0x8000, s);
    auto disk = JfsTest::OpenDisk(mounted.path);
    auto p = JfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
    EXPECT_FALSE(used.Get(8192 + 100));
    EXPECT_TRUE(used.Get(0));

    // A log without its magic is no JFS log; a newer version is refused.
    std::vector<unsigned char> logSuper = mounted.Get((p->LogAddress() + 1) * 4096, 4096);
    Put32(logSuper, 28, 0);
    std::vector<unsigned char> bad = logSuper;
    Put32(bad, 0, 0x12345678);
    mounted.Put((p->LogAddress() + 1) * 4096, bad);
    EXPECT_EQ(CodeOf([&] { JfsTest::Open(disk.get())->ReadControlStructures(0, nullptr); }), 0x70005u);
    bad = logSuper;
    Put32(bad, 4, 2);
    mounted.Put((p->LogAddress() + 1) * 4096, bad);
    EXPECT_EQ(CodeOf([&] { JfsTest::Open(disk.get())->ReadControlStructures(0, nullptr); }), 0x7000Au);

    // A log that still holds records: read through a virtual replay
    // without a write, and replayed for real after a restore.
    mounted.Put((p->LogAddress() + 1) * 4096, logSuper);
    auto unreplayed = JfsTest::Open(disk.get());
    EXPECT_EQ(CodeOf([&] { unreplayed->ReadControlStructures(0, nullptr); }), 0u);
    EXPECT_EQ(unreplayed->GetSectorsWritten(), 0u);
    FormatParameters format;
    EXPECT_EQ(CodeOf([&] { unreplayed->FixAfterRestore(format); }), 0u);
    EXPECT_GT(unreplayed->GetSectorsWritten(), 0u);
    EXPECT_EQ(Common::LoadLE32(mounted.Get(0x8000, 64).data() + 40), 0u) << "clean";
    EXPECT_EQ(Common::LoadLE32(mounted.Get((p->LogAddress() + 1) * 4096, 64).data() + 28), 1u) << "replayed";
  }
}

// The buddy rule rebuilds the trees that mkfs.jfs wrote: every dmap's from
// its working map, and the level-0 page's from the dmaps' roots, with -1
// for the leaves past the last dmap and the words past the aggregate's end.
TEST(JfsBlockMap, BuddyTreesEqualTheOnesMkfsWrote) {
  Testing::TempDir dir;
  // 8192 x 9 + 100 blocks in the aggregate: the last dmap covers 100.
  const std::string path = JfsTest::MakeImage(dir, "v.img", 48ull << 20);
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  const JfsTest::Image image{path};
  const unsigned long long dmaps = (p->BlockCount() + 8191) / 8192;
  signed char level0[jfs::kControlTreeNodes];
  std::memset(level0, -1, sizeof level0);
  for (unsigned long long k = 0; k < dmaps; ++k) {
    const std::vector<unsigned char> page = image.Block(16 + jfs::DmapPage(k));
    const auto& raw = *reinterpret_cast<const jfs::dmap_t*>(page.data());
    signed char tree[jfs::kDmapTreeNodes];
    jfs::BuildDmapTree(raw.workingMap, tree);
    EXPECT_EQ(std::memcmp(tree, raw.tree, sizeof tree), 0) << "dmap " << k;
    level0[(jfs::kControlTreeLeaves - 1) / 3 + k] = tree[0];
  }
  jfs::CompleteBuddyTree(level0, jfs::kControlTreeLeaves, 13);
  const std::vector<unsigned char> control = image.Block(16 + 3);
  const auto& raw = *reinterpret_cast<const jfs::dmapctl_t*>(control.data());
  EXPECT_EQ(std::memcmp(level0, raw.tree, sizeof level0), 0);
  EXPECT_EQ(raw.budmin, 13);

  // A dmap of the last few blocks: its free count and the words past the
  // end.
  const std::vector<unsigned char> last = image.Block(16 + jfs::DmapPage(dmaps - 1));
  jfs::Dmap d;
  d.DecodeFrom(last.data());
  EXPECT_EQ(d.blocks, p->BlockCount() - 8192 * (dmaps - 1));
  EXPECT_EQ(Common::LoadLE32(last.data() + 2048 + 1020), 0xFFFFFFFFu);
}

TEST(JfsFormat, ExtentDescriptorsAndMapWords) {
  unsigned char raw[8] = {0x03, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00};
  const jfs::Pxd p = jfs::DecodePxd(raw);
  EXPECT_EQ(p.length, 3u);
  EXPECT_EQ(p.address, (1ull << 32) + 16);
  unsigned char back[8] = {};
  EXPECT_TRUE(jfs::EncodePxd(back, p));
  EXPECT_EQ(std::memcmp(back, raw, 8), 0);
  EXPECT_FALSE(jfs::EncodePxd(back, jfs::Pxd{1, 1u << 24}));
  EXPECT_FALSE(jfs::EncodePxd(back, jfs::Pxd{1ull << 40, 1}));
  EXPECT_TRUE(jfs::EncodePxd(back, jfs::Pxd{(1ull << 40) - 1, (1u << 24) - 1}));
  EXPECT_EQ(jfs::DecodePxd(back).address, (1ull << 40) - 1);

  // Items 0, 1 and 31 of a word (bits 31, 30 and 0 of its value).
  const unsigned char word[4] = {0x01, 0x00, 0x00, 0xC0};
  unsigned char bits[4];
  jfs::MapWordToBitmap(word, bits);
  EXPECT_EQ(bits[0], 0x03);
  EXPECT_EQ(bits[3], 0x80);
  EXPECT_EQ(bits[1] | bits[2], 0);

  EXPECT_EQ(jfs::DmapWordBuddy(0), 5);
  EXPECT_EQ(jfs::DmapWordBuddy(0xFFFF0000u), 4);
  EXPECT_EQ(jfs::DmapWordBuddy(0xFFFFFFFFu), -1);
  EXPECT_EQ(jfs::DmapWordBuddy(0xFFFFFF0Fu), 2);
  EXPECT_EQ(jfs::DmapWordBuddy(0xFFFFFFFEu), 0);
}

}  // namespace
