#include "resizer/fat/fat16_processor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_processor_test {

using FATTest::Geometry;
using FATTest::Layout;

std::string Name(const Layout& l) {
  return "fat" + std::to_string(l.fatBits) + "_" + std::to_string(l.sectorSize) + "_" +
         std::to_string(l.clusterSectors) + "_" + std::to_string(l.fats);
}

class FATOracleTest : public ::testing::TestWithParam<Layout> {};

// The read model of a populated volume against sleuthkit and fsck.fat.
TEST_P(FATOracleTest, FullReadMatchesSleuthkit) {
  const Layout layout = GetParam();
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", layout);
  FATTest::Populate(dir, image);
  ASSERT_EQ(FATTest::FsckStatus(image), 0);
  const Geometry g = FATTest::ReadGeometry(image);

  FATTest::Opened o = FATTest::Open(image, layout.sectorSize, layout.fatBits);
  resizer::FATProcessor& p = *o.processor;
  p.ReadSuperblock();
  EXPECT_EQ(p.GetDataStart(), g.dataStart);
  EXPECT_EQ(p.GetBlockSectors(), layout.clusterSectors);
  EXPECT_EQ(p.GetSerial(), 0x1234ABCDu);
  EXPECT_EQ(p.FATWidth(), static_cast<unsigned int>(layout.fatBits));
  EXPECT_EQ(static_cast<int>(p.FSType()), layout.fatBits == 32 ? 13 : 12);
  p.ReadControlStructures(0x2, nullptr);  // full read, copies compared in a second pass below
  EXPECT_EQ(p.GetFlags(), 0u);
  EXPECT_EQ(std::string(p.GetVolumeLabel()), "KESTROM    ");

  // Chains by rank against fsstat's FAT CONTENTS.
  const std::map<unsigned int, unsigned int> chains = FATTest::FsstatChains(image, g);
  ASSERT_EQ(chains.size(), p.GetUsedCount());
  for (unsigned int rank = 0; rank < p.GetUsedCount(); ++rank) {
    const unsigned int block = p.BlockOfRank(rank);
    const unsigned long long v = p.CompactFAT().Get(rank);
    const unsigned int next = v == 2 ? ~0u : p.BlockOfRank(static_cast<unsigned int>(v - 3));
    ASSERT_TRUE(chains.count(block)) << block;
    EXPECT_EQ(chains.at(block), next) << "block " << block;
  }

  // Counts against fls -r (the root is a directory of its own here).
  unsigned long long files = 0, directories = 0;
  FATTest::FlsCounts(image, files, directories);
  EXPECT_EQ(p.GetFileCount(), files);
  EXPECT_EQ(p.GetDirectoryCount(), directories + 1);

  // Layout against fsstat: the image stores the ranges at even positions
  // (reserved area with the active FAT 0, and the fixed root) and passes
  // over the others (the FAT copies after it).
  resizer::NumberArray bounds;
  p.GetMetadata(bounds);
  const auto fs = FATTest::FsstatLayout(image);
  std::vector<unsigned long long> expected = {0, fs.at("FAT 0").second + 1};
  const std::string lastFat = "FAT " + std::to_string(layout.fats - 1);
  if (layout.fats > 1) expected.push_back(fs.at(lastFat).second + 1);
  if (layout.fatBits != 32) {
    if (layout.fats > 1)
      expected.push_back(fs.at("Cluster Area").first);
    else
      expected.back() = fs.at("Cluster Area").first;
  }
  ASSERT_EQ(bounds.Count(), expected.size());
  for (unsigned int i = 0; i < expected.size(); ++i) EXPECT_EQ(bounds.Get(i), expected[i]) << i;

  resizer::Bitmap used;
  p.GetBitmap(used);
  const std::set<unsigned int> allocated = FATTest::BlklsClusters(image, g);
  ASSERT_EQ(used.Count(), p.GetBlockCount());
  std::set<unsigned int> ours;
  for (unsigned int b = 0; b < used.Count(); ++b)
    if (used.Get(b)) ours.insert(b);
  EXPECT_EQ(ours, allocated);
  EXPECT_EQ(p.GetFreeBlocks(), p.GetBlockCount() - allocated.size());

  // The FAT copies agree: a read that compares them finds nothing.
  unsigned int flags = 99;
  EXPECT_EQ(FATTest::ReadError(image, layout.sectorSize, layout.fatBits, 0, nullptr, &flags), 0u);
  EXPECT_EQ(flags, 0u);
}

// Page files leave the used-cluster bitmap with their whole chain.
TEST_P(FATOracleTest, ExcludedPageFileLeavesWithItsChain) {
  const Layout layout = GetParam();
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", layout);
  FATTest::Populate(dir, image);
  const Geometry g = FATTest::ReadGeometry(image);
  const std::vector<unsigned int> page =
      FATTest::IstatClusters(image, FATTest::InodeOf(image, "PAGEFILE.SYS"), g);
  ASSERT_FALSE(page.empty());
  std::set<unsigned int> expected = FATTest::BlklsClusters(image, g);
  for (unsigned int b : page) ASSERT_EQ(expected.erase(b), 1u);

  for (unsigned int kind : {0u, 1u}) {
    FATTest::Opened o = FATTest::Open(image, layout.sectorSize, layout.fatBits);
    o.processor->ReadSuperblock();
    o.processor->SetExcludePagefiles(true);
    o.processor->ReadControlStructures(kind, nullptr);
    resizer::Bitmap used;
    o.processor->GetBitmap(used);
    std::set<unsigned int> ours;
    for (unsigned int b = 0; b < used.Count(); ++b)
      if (used.Get(b)) ours.insert(b);
    EXPECT_EQ(ours, expected) << "kind " << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FATOracleTest,
                         ::testing::Values(Layout{12, 512, 1, 2, 2048}, Layout{12, 4096, 8, 1, 16384},
                                           Layout{16, 512, 8, 2, 65536}, Layout{16, 4096, 1, 1, 65536},
                                           Layout{16, 512, 64, 2, 262144}, Layout{32, 512, 1, 2, 65536},
                                           Layout{32, 4096, 1, 2, 300000}, Layout{32, 512, 8, 1, 300000}),
                         [](const auto& param) { return Name(param.param); });

// In a fast read the files of subdirectories are not parsed; their chains
// stay in use as lost chains, so the bitmap still equals blkls.
TEST(FATProcessor, FastReadKeepsUnparsedChains) {
  Testing::TempDir dir;
  const Layout layout{16, 512, 1, 2, 16384};
  const std::string image = FATTest::MakeImage(dir, "v.img", layout);
  FATTest::Populate(dir, image);
  const Geometry g = FATTest::ReadGeometry(image);
  FATTest::Opened o = FATTest::Open(image, 512, 16);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(1, nullptr);
  EXPECT_EQ(o.processor->GetFlags(), 0u);
  resizer::Bitmap used;
  o.processor->GetBitmap(used);
  std::set<unsigned int> ours;
  for (unsigned int b = 0; b < used.Count(); ++b)
    if (used.Get(b)) ours.insert(b);
  EXPECT_EQ(ours, FATTest::BlklsClusters(image, g));
}

TEST(FATProcessor, CreatorsAndDetection) {
  EnableFAT16();
  EnableFAT32();
  Testing::TempDir dir;
  for (const Layout& layout : {Layout{12, 512, 1, 2, 2048}, Layout{32, 512, 1, 2, 65536}}) {
    const std::string image = FATTest::MakeImage(dir, "v.img", layout);
    auto disk = Testing::FileDisk::Open(image, 512);
    PartitionParameters params;
    params.Disk = disk.get();
    params.SectorSize = 512;
    params.Size = disk->GetMaxAbsSector() + 1;
    params.CandidateTypes = (1u << 12) | (1u << 13);
    std::unique_ptr<resizer::FSProcessor> p(resizer::DetectSourceFSProcessor(0, params));
    EXPECT_EQ(static_cast<int>(p->FSType()), layout.fatBits == 32 ? 13 : 12);
  }
}

// A file's chain that breaks part way (the third cluster's link made free
// in both tables) is named where the FAT driver names it: the table entry
// that holds the broken link, at its byte in the active table, for every
// width.
TEST(FATProcessor, AChainThatBreaksIsNamedAtTheEntryWhereItBreaks) {
  EnableFAT16();
  EnableFAT32();
  for (const Layout& layout : {Layout{12, 512, 1, 2, 2048}, Layout{16, 512, 1, 2, 16384}, Layout{32, 512, 1, 2, 65536}}) {
    SCOPED_TRACE(layout.fatBits);
    Testing::TempDir dir;
    const std::string image = FATTest::MakeImage(dir, "v.img", layout);
    ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(5 * 512) + " /dev/urandom > '" + dir.Path() + "/five.bin'"), 0);
    FATTest::Mtools(image, "mcopy -i %I '" + dir.Path() + "/five.bin' ::/\n");
    const Geometry g = FATTest::ReadGeometry(image);
    const std::vector<unsigned int> clusters = FATTest::IstatClusters(image, FATTest::InodeOf(image, "five.bin"), g);
    ASSERT_EQ(clusters.size(), 5u);
    const unsigned int broken = clusters[2] + 2;
    for (unsigned int copy = 0; copy < 2; ++copy) FATTest::WriteFATEntry(image, g, layout.fatBits, copy, broken, 0);
    FATTest::Opened o = FATTest::Open(image, 512, layout.fatBits);
    Common::Error error;
    try {
      o.processor->ReadSuperblock();
      o.processor->ReadControlStructures(1, nullptr);
    } catch (const Common::Error& e) {
      error = e;
    }
    const std::string text = ResizerTest::TextOf(error);
    EXPECT_EQ(error.GetCode(), 0x7000Bu) << text;
    EXPECT_EQ(error.GetNumber("FAT entry"), broken) << text;
    const unsigned long long within = layout.fatBits == 12 ? broken + broken / 2 : broken * (layout.fatBits / 8ull);
    EXPECT_EQ(error.GetNumber("offset"), g.reserved * 512ull + within) << text;
    EXPECT_NE(text.find("FAT entry " + std::to_string(broken) + ": link 0 at cluster 3 of the file"), std::string::npos)
        << text;
  }
}

// Damage made with the tools' own view of the volume; each also makes
// fsck.fat -n fail.
struct Damage {
  const char* name;
  int fatBits;
  unsigned int expectedCode;
  const char* expectedText;
  unsigned int expectedFlags;  // checked when the read succeeds
  bool fsckObjects = true;     // fsck.fat -n ignores long-name checksums and the FAT32 version
};

class FATDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(FATDamageTest, GivesItsError) {
  const Damage d = GetParam();
  const Layout layout{d.fatBits, 512, 1, 2, d.fatBits == 32 ? 65536u : d.fatBits == 16 ? 8192u : 2048u};
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", layout);
  FATTest::Populate(dir, image);
  const Geometry g = FATTest::ReadGeometry(image);
  auto clustersOf = [&](const std::string& name) {
    return FATTest::IstatClusters(image, FATTest::InodeOf(image, name), g);
  };
  const std::string what = d.name;
  bool bootDamage = false;
  if (what == "cross_link") {
    const auto a = clustersOf("LAST.BIN");
    const auto b = clustersOf("A_rather_long_file_name.bin");
    FATTest::WriteFATEntry(image, g, d.fatBits, 0, a[0] + 2, b[1] + 2);
    FATTest::WriteFATEntry(image, g, d.fatBits, 1, a[0] + 2, b[1] + 2);
  } else if (what == "looping_directory") {
    const auto docs = clustersOf("Nested");
    for (unsigned int copy = 0; copy < 2; ++copy)
      FATTest::WriteFATEntry(image, g, d.fatBits, copy, docs.back() + 2, docs.front() + 2);
  } else if (what == "wrong_dot") {
    const auto nested = clustersOf("Nested");
    const unsigned long long at = (g.dataStart + nested[0] * g.clusterSectors) * g.sectorSize;
    FATTest::PatchLE(image, at + 26, nested[0] + 3, 2);
  } else if (what == "short_chain") {
    const auto big = clustersOf("LAST.BIN");
    for (unsigned int copy = 0; copy < 2; ++copy)
      FATTest::WriteFATEntry(image, g, d.fatBits, copy, big[1] + 2, d.fatBits == 12 ? 0xFFF : 0x0FFFFFFF);
  } else if (what == "fat_copies_differ") {
    const auto big = clustersOf("LAST.BIN");
    FATTest::WriteFATEntry(image, g, d.fatBits, 1, big.back() + 2 + 5, 0x0FFFFFF7 & (d.fatBits == 12 ? 0xFFF : d.fatBits == 16 ? 0xFFFF : ~0u));
  } else if (what == "long_name_checksum") {
    // The long-name entry in front of the short entry of the deep file.
    const auto deepest = clustersOf("Deepest");
    const unsigned long long at = (g.dataStart + deepest[0] * g.clusterSectors) * g.sectorSize + 2 * 32;
    std::vector<unsigned char> e = Testing::ReadFile(image, at, 32);
    ASSERT_EQ(e[11], 0x0F);
    FATTest::Patch(image, at + 13, {static_cast<unsigned char>(e[13] ^ 0x55)});
  } else if (what == "bad_cluster_size") {
    FATTest::Patch(image, 13, {3});
    bootDamage = true;
  } else if (what == "no_reserved") {
    FATTest::PatchLE(image, 14, 0, 2);
    bootDamage = true;
  } else if (what == "no_fat") {
    FATTest::Patch(image, 16, {0});
    bootDamage = true;
  } else if (what == "fat32_version") {
    FATTest::PatchLE(image, 42, 1, 2);
    bootDamage = true;
  } else if (what == "fat32_root_cluster") {
    FATTest::PatchLE(image, 44, 1, 4);
    bootDamage = true;
  }
  if (d.fsckObjects) {
    EXPECT_NE(FATTest::FsckStatus(image), 0) << "fsck.fat accepts " << what;
  }
  std::string text;
  unsigned int flags = 0;
  const unsigned int code =
      bootDamage ? FATTest::SuperblockError(image, 512, d.fatBits) : FATTest::ReadError(image, 512, d.fatBits, 0, &text, &flags);
  EXPECT_EQ(code, d.expectedCode) << what << ": " << text;
  if (!bootDamage && d.expectedText != nullptr) {
    EXPECT_EQ(text, d.expectedText);
  }
  if (code == 0) {
    EXPECT_EQ(flags, d.expectedFlags);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FATDamageTest,
    ::testing::Values(Damage{"cross_link", 16, 0x7000B, "FAT corrupted: cluster 7: the chain of a file reaches cluster 8, already reached", 0},
                      Damage{"cross_link", 32, 0x7000B, "FAT corrupted: cluster 8: the chain of a file reaches cluster 9, already reached", 0},
                      Damage{"looping_directory", 16, 0x7000B,
                             "FAT corrupted: cluster 3: a directory's chain that loops or leads to a free or bad cluster", 0},
                      Damage{"looping_directory", 32, 0x7000B,
                             "FAT corrupted: cluster 4: a directory's chain that loops or leads to a free or bad cluster", 0},
                      Damage{"wrong_dot", 16, 0x7000E, "Directory corrupted: cluster 3: a directory without its . and .. entries", 0},
                      Damage{"wrong_dot", 32, 0x7000E, "Directory corrupted: cluster 4: a directory without its . and .. entries", 0},
                      Damage{"short_chain", 12, 0x7000F,
                             "Invalid file size: FAT entry 215: link 4095 at cluster 2 of the file", 0},
                      Damage{"short_chain", 32, 0x7000F,
                             "Invalid file size: FAT entry 770: link 268435455 at cluster 2 of the file", 0},
                      Damage{"fat_copies_differ", 16, 0, nullptr, 2},
                      Damage{"fat_copies_differ", 32, 0, nullptr, 2},
                      Damage{"long_name_checksum", 16, 0, nullptr, 4, false},
                      Damage{"long_name_checksum", 32, 0, nullptr, 4, false},
                      Damage{"bad_cluster_size", 16, 0x70005, nullptr, 0},
                      Damage{"no_reserved", 16, 0x70005, nullptr, 0},
                      Damage{"no_fat", 32, 0x70005, nullptr, 0},
                      Damage{"fat32_root_cluster", 32, 0x70005, nullptr, 0},
                      Damage{"fat32_version", 32, 0x7000A, nullptr, 0, false}),
    [](const auto& param) { return std::string(param.param.name) + "_" + std::to_string(param.param.fatBits); });

}  // namespace
