// The allocation table: cyclic chains, the mirrored flush and its failures,
// FAT32's reserved bits and active copy, allocation at the edges, the
// sequential-sector set, FAT12 entries across a sector boundary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_table_test {

using FatDriverTest::Item;
using FatDriverTest::Layout;

using Testing::CodeOf;

// Where FAT entry `cluster` of copy `copy` lies in the image, and its raw
// value (the whole 32 bits on FAT32).
struct FatPlace {
  unsigned int bits, sectorSize, reserved, fatSize;
  unsigned long long Offset(unsigned int copy, unsigned int cluster) const {
    const unsigned long long start = (reserved + 1ull * copy * fatSize) * sectorSize;
    return start + (bits == 12 ? cluster * 3ull / 2 : cluster * (bits / 8ull));
  }
};
FatPlace PlaceOf(FATDriver& fat) {
  return {fat.FATBits(), fat.SectorSize(), fat.ReservedSectors(), fat.FATSize()};
}
unsigned int RawEntry(const std::string& image, const FatPlace& p, unsigned int copy, unsigned int cluster) {
  if (p.bits == 12) {
    const unsigned int word = static_cast<unsigned int>(FatDriverTest::ReadLE(image, p.Offset(copy, cluster), 2));
    return cluster & 1 ? word >> 4 : word & 0xFFF;
  }
  return static_cast<unsigned int>(FatDriverTest::ReadLE(image, p.Offset(copy, cluster), p.bits / 8));
}
void SetRawEntry(const std::string& image, const FatPlace& p, unsigned int copy, unsigned int cluster,
                 unsigned int value) {
  if (p.bits == 12) {
    unsigned int word = static_cast<unsigned int>(FatDriverTest::ReadLE(image, p.Offset(copy, cluster), 2));
    word = cluster & 1 ? (word & 0x000F) | (value << 4 & 0xFFF0) : (word & 0xF000) | (value & 0xFFF);
    FatDriverTest::PatchLE(image, p.Offset(copy, cluster), word, 2);
    return;
  }
  FatDriverTest::PatchLE(image, p.Offset(copy, cluster), value, p.bits / 8);
}

// Bytes of FAT copy `copy`.
std::string CopyBytes(const std::string& image, const FatPlace& p, unsigned int copy) {
  const std::vector<unsigned char> bytes = Testing::ReadFile(
      image, (p.reserved + 1ull * copy * p.fatSize) * p.sectorSize, 1ull * p.fatSize * p.sectorSize);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned int> ChainOf(FATDriver& fat, unsigned int first) {
  std::vector<unsigned int> clusters;
  fat.WalkChain(first, [&](const FATDriver::NClusters& run) {
    for (unsigned int c = run.first; c < run.end; ++c) clusters.push_back(c);
  });
  return clusters;
}

class FatCycleTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "cycle.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
  }
  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatCycleTest, ACycleInAFileOrDirectoryChainGives4000DAndNeverHangs) {
  unsigned int file = 0;
  unsigned int directory = 0;
  std::vector<unsigned int> fileChain;
  std::vector<unsigned int> dirChain;
  FatPlace place{};
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
    place = PlaceOf(*m.driver);
    for (const Item& item : FatDriverTest::Walk(*m.driver)) {
      if (item.path == "/sub/deep/nested/big.bin") file = item.cluster;
      if (item.path == "/many") directory = item.cluster;
    }
    ASSERT_NE(file, 0u);
    ASSERT_NE(directory, 0u);
    fileChain = ChainOf(*m.driver, file);
    dirChain = ChainOf(*m.driver, directory);
  }
  ASSERT_GE(fileChain.size(), 2u);
  ASSERT_GE(dirChain.size(), 2u) << "the directory of many entries spans clusters";
  for (unsigned int copy = 0; copy < GetParam().fats; ++copy) {
    SetRawEntry(m_image, place, copy, fileChain.back(), fileChain.front());
    SetRawEntry(m_image, place, copy, dirChain.back(), dirChain.front());
  }
  const std::string copy = m_dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp '" + m_image + "' '" + copy + "'"), 0);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
    FATDriver& fat = *m.driver;
    EXPECT_EQ(CodeOf([&] { ChainOf(fat, file); }), File::kCorrupted);
    // Freeing finds the cycle before it frees anything.
    EXPECT_EQ(CodeOf([&] { fat.FreeClusterChain(file); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { fat.GetDirectoryObject(Common::ToWString(u"/many")); }), File::kCorrupted);
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(
        fat.GetDirectoryObject(0u)->GetIterator(Common::ToWString(u"many")));
    EXPECT_EQ(CodeOf([&] { entry->SizeOnDisk(); }), File::kCorrupted);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s '" + m_image + "' '" + copy + "'"), 0);

  // A cluster that links to itself.
  for (unsigned int c = 0; c < GetParam().fats; ++c) SetRawEntry(m_image, place, c, fileChain.front(), fileChain.front());
  FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
  EXPECT_EQ(CodeOf([&] { ChainOf(*m.driver, file); }), File::kCorrupted);
}

INSTANTIATE_TEST_SUITE_P(Widths, FatCycleTest,
                         ::testing::Values(Layout{12, 512, 1, 2, 2048}, Layout{16, 512, 1, 2, 16384},
                                           Layout{32, 512, 1, 2, 65536}),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

class FatMirrorTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "mirror.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
  }
  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatMirrorTest, AllocatedAndFreedClustersLeaveEqualCopies) {
  const std::string original = m_dir.Join("original.img");
  ASSERT_EQ(Testing::RunShell("cp '" + m_image + "' '" + original + "'"), 0);
  FatPlace place{};
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
    FATDriver& fat = *m.driver;
    place = PlaceOf(fat);
    ASSERT_TRUE(fat.MirrorFATs());
    const unsigned int before = fat.GetAvailableClusters(false);
    std::vector<unsigned int> chain;
    for (int i = 0; i < 40; ++i) {
      chain.push_back(fat.AllocateCluster());
      if (i > 0) fat.Handler().SetNextCluster(chain[i - 1], chain[i]);
    }
    EXPECT_EQ(fat.GetAvailableClusters(false), before - 40);
    fat.Flush();
    EXPECT_EQ(CopyBytes(m_image, place, 0), CopyBytes(m_image, place, 1));
    EXPECT_NE(CopyBytes(m_image, place, 0), CopyBytes(original, place, 0));
    EXPECT_EQ(RawEntry(m_image, place, 1, chain[0]), chain[1]);
    fat.FreeClusterChain(chain[0]);
    EXPECT_EQ(fat.GetAvailableClusters(false), before);
  }
  EXPECT_EQ(CopyBytes(m_image, place, 0), CopyBytes(m_image, place, 1));
  EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << FatDriverTest::FsckReport(m_image);
  EXPECT_EQ(FatDriverTest::FsckFreeClusters(m_image), FatDriverTest::FsckFreeClusters(original));
}

TEST_P(FatMirrorTest, ACopyThatFailedStaysDirtyAndIsWrittenByTheNextFlush) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(m_image, GetParam().sectorSize);
  Testing::FaultyDisk faulty(disk.get());
  FatPlace place{};
  unsigned int c = 0;
  {
    std::unique_ptr<FATDriver, FatDriverTest::ReleaseDriver> fat(
        new FATDriver(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0));
    fat->AddRef();
    place = PlaceOf(*fat);
    c = fat->AllocateCluster();
    // One dirty FAT buffer: the flush writes copy 0, then copy 1.
    faulty.FailCall(faulty.Calls() + 2);
    EXPECT_EQ(CodeOf([&] { fat->Flush(); }), File::kWriteError);
    const unsigned int endMark = GetParam().bits == 12 ? 0xFFF : GetParam().bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    EXPECT_EQ(RawEntry(m_image, place, 0, c) & 0x0FFFFFFF, endMark);
    EXPECT_EQ(RawEntry(m_image, place, 1, c), 0u);
    fat->Flush();
    EXPECT_EQ(CopyBytes(m_image, place, 0), CopyBytes(m_image, place, 1));
    fat->FreeClusterChain(c);
  }
  EXPECT_EQ(CopyBytes(m_image, place, 0), CopyBytes(m_image, place, 1));
  EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << FatDriverTest::FsckReport(m_image);
}

INSTANTIATE_TEST_SUITE_P(Widths, FatMirrorTest,
                         ::testing::Values(Layout{12, 512, 1, 2, 2048}, Layout{16, 4096, 1, 2, 65536},
                                           Layout{32, 512, 1, 2, 65536}),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

class FatTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
  }
  Testing::TempDir m_dir;
};

TEST_F(FatTableTest, WithoutMirroringOnlyTheActiveCopyChanges) {
  for (unsigned int flags : {0x80u, 0x81u}) {
    const std::string image = FatDriverTest::MakeVolume(m_dir, "active.img", Layout{32, 512, 1, 2, 65536});
    FatDriverTest::PatchLE(image, 40, flags, 2);
    const std::string original = m_dir.Join("original.img");
    ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + original + "'"), 0);
    FatPlace place{};
    const unsigned int active = flags & 0x0F;
    {
      FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
      place = PlaceOf(*m.driver);
      EXPECT_FALSE(m.driver->MirrorFATs());
      EXPECT_EQ(m.driver->ActiveFATStart(), place.reserved + active * place.fatSize);
      static_cast<void>(m.driver->AllocateCluster());
    }
    EXPECT_NE(CopyBytes(image, place, active), CopyBytes(original, place, active)) << flags;
    EXPECT_EQ(CopyBytes(image, place, 1 - active), CopyBytes(original, place, 1 - active)) << flags;
  }
}

TEST_F(FatTableTest, TheReservedTopBitsOfFAT32EntriesAreKept) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "top.img", Layout{32, 512, 1, 2, 65536});
  unsigned int c = 0;
  FatPlace place{};
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    place = PlaceOf(*m.driver);
    c = m.driver->AllocateCluster();
  }
  for (unsigned int copy = 0; copy < 2; ++copy) SetRawEntry(image, place, copy, c, 0xA0000000u | 0x0FFFFFFFu);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(m.driver->Handler().GetEntry(c), 0x0FFFFFFFu);
    EXPECT_EQ(ChainOf(*m.driver, c), std::vector<unsigned int>{c});
    m.driver->FreeClusterChain(c);
  }
  EXPECT_EQ(RawEntry(image, place, 0, c), 0xA0000000u);
  EXPECT_EQ(RawEntry(image, place, 1, c), 0xA0000000u);
}

TEST_F(FatTableTest, AllocationTakesTheLastFreeClusterThenReportsAFullVolume) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "full.img", Layout{12, 512, 1, 2, 2048});
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
  FATDriver& fat = *m.driver;
  const unsigned int last = fat.ClusterCount() + 1;
  for (unsigned int c = 2; c < last; ++c)
    if (fat.Handler().GetEntry(c) == 0) fat.Handler().SetNextCluster(c, 0xFFFFFFFFu);
  EXPECT_EQ(fat.Handler().GetAvailableClusters(), 1u);
  EXPECT_EQ(fat.AllocateCluster(), last);
  EXPECT_EQ(fat.Handler().GetEntry(last), 0xFFFu);
  bool full = false;
  try {
    static_cast<void>(fat.AllocateCluster());
  } catch (const FATDriver::FileDiskFull& error) {
    full = error.GetCode() == File::kDiskFull;
  }
  EXPECT_TRUE(full);
}

TEST_F(FatTableTest, WholeSectorRunsAreRememberedUntilAnEntryOfThemChanges) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "runs.img", Layout{16, 512, 8, 2, 65536});
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
  FATDriver& fat = *m.driver;
  auto* handler = dynamic_cast<FATDriver::FATXXHandler<unsigned short, 0xFFFFu>*>(&fat.Handler());
  ASSERT_NE(handler, nullptr);
  const unsigned int perSector = 256;
  const unsigned int first = 2 * perSector;
  for (unsigned int c = first; c < first + 3 * perSector; ++c)
    handler->SetNextCluster(c, c + 1 == first + 3 * perSector ? 0xFFFFFFFFu : c + 1);
  auto runs = [&] {
    std::vector<std::pair<unsigned int, unsigned int>> found;
    fat.WalkChain(first, [&](const FATDriver::NClusters& run) { found.emplace_back(run.first, run.end); });
    return found;
  };
  const std::vector<std::pair<unsigned int, unsigned int>> expected = {
      {first, first + perSector}, {first + perSector, first + 2 * perSector}, {first + 2 * perSector, first + 3 * perSector}};
  EXPECT_EQ(runs(), expected);
  EXPECT_EQ(handler->SequentialSectors(), (std::set<unsigned int>{2, 3}));
  EXPECT_EQ(runs(), expected);
  // The free search skips them, and any change forgets the sector.
  FATDriver::NClusters free;
  free.next = first;
  ASSERT_TRUE(handler->GetFreeClusters(free));
  EXPECT_EQ(free.first, first + 3 * perSector);
  handler->SetNextCluster(first + perSector + 5, first + perSector + 6);
  EXPECT_EQ(handler->SequentialSectors(), (std::set<unsigned int>{2}));
  EXPECT_EQ(runs(), expected);
}

TEST_F(FatTableTest, FAT12EntriesAcrossASectorBoundaryAreReadAndWritten) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "twelve.img", Layout{12, 512, 1, 2, 2048});
  // Entry 341 starts in the FAT's byte 511: its word straddles sectors 0 and 1.
  const std::vector<std::pair<unsigned int, unsigned int>> values = {{340, 0x123}, {341, 0xABC}, {342, 0x456}};
  FatPlace place{};
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    place = PlaceOf(*m.driver);
    for (const auto& [c, v] : values) m.driver->Handler().SetNextCluster(c, v);
    for (const auto& [c, v] : values) EXPECT_EQ(m.driver->Handler().GetEntry(c), v);
  }
  for (const auto& [c, v] : values) {
    EXPECT_EQ(RawEntry(image, place, 0, c), v);
    EXPECT_EQ(RawEntry(image, place, 1, c), v);
  }
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
  for (const auto& [c, v] : values) EXPECT_EQ(m.driver->Handler().GetEntry(c), v);
}

}  // namespace
