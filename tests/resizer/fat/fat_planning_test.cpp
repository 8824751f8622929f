// The shift of a new data area: alignment, the cluster given up when the
// partition has no room behind the last cluster, and the shift that leaves
// source blocks in place on the same disk.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_planning_test {

template <class Base>
class Dest : public Base {
 public:
  void Place(Fdisk::SimpleDisk* target, unsigned long long first, unsigned long long sectors, unsigned int spc,
             unsigned int reserved, int fats) {
    this->SetPlacement(target, 512, first, sectors, nullptr, nullptr, nullptr, nullptr);
    this->blockSectors = spc;
    this->reservedSectors = reserved;
    this->fatCount = fats;
  }
  void SetRoot(unsigned int sectors) {
    if constexpr (std::is_same_v<Base, resizer::FAT16Processor>) this->rootDirSectors = sectors;
  }
  void SetMin(unsigned int n) { this->minClusterCount = n; }
  unsigned long long Slack() const {
    return this->fsSectors - this->dataStart - static_cast<unsigned long long>(this->blockSectors) * this->blockCount;
  }
};
using Dest16 = Dest<resizer::FAT16Processor>;
using Dest32 = Dest<resizer::FAT32Processor>;

// A FAT16 destination of `sectors` with its count computed.
std::unique_ptr<Dest16> Planned16(unsigned long long sectors, unsigned int spc, unsigned int reserved,
                                  unsigned int root, Fdisk::SimpleDisk* disk = nullptr) {
  auto d = std::make_unique<Dest16>();
  d->Place(disk, 0, sectors, spc, reserved, 2);
  d->SetRoot(root);
  d->CalculateBlockCount(FormatParameters());
  return d;
}

std::unique_ptr<Dest32> Planned32(unsigned long long sectors, unsigned int spc, unsigned int reserved) {
  auto d = std::make_unique<Dest32>();
  d->Place(nullptr, 0, sectors, spc, reserved, 2);
  d->CalculateBlockCount(FormatParameters());
  return d;
}

TEST(FATPlanning, AlignmentShift) {
  FormatParameters f;
  unsigned int shifted = 0;
  for (unsigned int reserved = 1; reserved <= 16; ++reserved) {
    auto d = Planned32(1200000, 8, reserved);
    const unsigned long long before = d->GetDataStart(), count = d->GetBlockCount();
    if (before % 8 == 0 || d->Slack() < 8 - before % 8) continue;
    ++shifted;
    // Clusters of 4 KiB begin on 4 KiB: the reserved area grows.
    d->CalculateDelta(f, nullptr);
    EXPECT_EQ(d->GetDataStart() % 8, 0u);
    EXPECT_EQ(d->GetReservedSectors(), reserved + (8 - before % 8));
    EXPECT_EQ(d->GetBlockCount(), count);
    // A minimized volume is not moved.
    FormatParameters minimize;
    minimize.MinimizeSize = true;
    auto kept = Planned32(1200000, 8, reserved);
    kept->CalculateDelta(minimize, nullptr);
    EXPECT_EQ(kept->GetDataStart(), before);
  }
  EXPECT_GT(shifted, 0u);

  // Below 4 KiB clusters the requested alignment counts when it divides the
  // cluster, else none.
  struct Case {
    unsigned int spc, request;
    unsigned long long grid;
  } cases[] = {{4, 0, 1}, {4, 3, 1}, {4, 4, 4}, {4, 2, 2}, {8, 16, 8}, {8, 3, 8}, {16, 16, 16}};
  for (const Case& c : cases) {
    for (unsigned int reserved = 1; reserved <= 8; ++reserved) {
      auto d = Planned16(400000, c.spc, reserved, 32);
      const unsigned long long before = d->GetDataStart();
      const unsigned long long expected = before % c.grid == 0 ? before : before + c.grid - before % c.grid;
      if (d->Slack() < expected - before) continue;
      FormatParameters r;
      r.PhysicalSectorSize = c.request;
      d->CalculateDelta(r, nullptr);
      EXPECT_EQ(d->GetDataStart(), expected) << c.spc << " " << c.request << " " << reserved;
      EXPECT_EQ(d->GetRootDirSectors(), 32 + (expected - before));
    }
  }
}

// A shift beyond what the root may still grow is not made at all.
TEST(FATPlanning, ShiftBeyondTheLimitIsNone) {
  unsigned int none = 0, made = 0;
  for (unsigned int reserved = 1; reserved <= 16; ++reserved) {
    // 4,093 root sectors: two more would reach 65,535 entries.
    auto d = Planned16(600000, 8, reserved, 4093);
    d->SetMin(static_cast<unsigned int>(d->GetBlockCount()));
    const unsigned long long before = d->GetDataStart();
    const unsigned long long shift = 8 - before % 8;
    if (before % 8 == 0 || d->Slack() < shift) continue;
    d->CalculateDelta(FormatParameters(), nullptr);
    if (shift > 2) {
      EXPECT_EQ(d->GetDataStart(), before) << reserved;
      ++none;
    } else {
      EXPECT_EQ(d->GetDataStart(), before + shift) << reserved;
      ++made;
    }
  }
  EXPECT_GT(none, 0u);
  EXPECT_GT(made, 0u);
}

// Without room behind the last cluster the volume gives that cluster up,
// and the shift grows by what its FAT entries gave back.
TEST(FATPlanning, NoSlackCostsOneCluster) {
  unsigned int lost = 0;
  for (unsigned long long sectors = 400000; sectors < 400200; ++sectors) {
    auto d = Planned16(sectors, 8, 1, 32);
    const unsigned long long before = d->GetDataStart(), count = d->GetBlockCount();
    const unsigned long long shift = (8 - before % 8) % 8;
    if (shift == 0 || shift <= d->Slack()) continue;
    ++lost;
    d->CalculateDelta(FormatParameters(), nullptr);
    EXPECT_EQ(d->GetBlockCount(), count - 1) << sectors;
    EXPECT_EQ(d->GetDataStart() % 8, 0u) << sectors;
    EXPECT_LE(d->GetDataStart() + 8 * d->GetBlockCount(), sectors);
    EXPECT_GE(d->GetFATSectors(), d->FATSectorsForCount(d->GetBlockCount()));
    // Not below the clusters the data needs: then no shift.
    auto full = Planned16(sectors, 8, 1, 32);
    full->SetMin(static_cast<unsigned int>(count));
    full->CalculateDelta(FormatParameters(), nullptr);
    EXPECT_EQ(full->GetBlockCount(), count);
    EXPECT_EQ(full->GetDataStart(), before);
  }
  EXPECT_GT(lost, 0u);
}

struct Source {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<resizer::FATProcessor> processor;
};

Source ReadSource(const std::string& image, int bits) {
  FATTest::Opened o = FATTest::Open(image, 512, bits);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(2, nullptr);
  return Source{std::move(o.disk), std::move(o.processor)};
}

// On the same disk the shift that puts the new clusters over the old ones
// wins, so that their data can stay.
TEST(FATPlanning, InPlaceShiftOnTheSameDisk) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "s.img", FATTest::Layout{16, 512, 4, 2, 65536});
  FATTest::Populate(dir, image);
  Source src = ReadSource(image, 16);
  const unsigned long long sectors = src.disk->GetMaxAbsSector() + 1;
  const unsigned long long sourceStart = src.processor->GetDataStart();
  bool tested = false;
  for (unsigned int reserved = 1; reserved <= 16 && !tested; ++reserved) {
    auto d = Planned16(sectors, 4, reserved, 32, src.disk.get());
    const unsigned long long before = d->GetDataStart();
    const unsigned int expected = static_cast<unsigned int>((4 - before % 4 + sourceStart % 4) % 4);
    if (expected == 0 || d->Slack() < expected) continue;
    tested = true;
    src.processor->SetDestFS(d.get());
    EXPECT_EQ(d->CalculateBestDelta(src.processor.get(), 0, 3), expected);

    d->CalculateDelta(FormatParameters(), src.processor.get());
    EXPECT_EQ((d->GetDataStart() - sourceStart) % 4, 0u);
    EXPECT_EQ(d->GetDataStart(), before + expected);
    // The first cluster of a file can stay where it is.
    const unsigned int first =
        FATTest::IstatClusters(image, FATTest::InodeOf(image, "LAST.BIN"), FATTest::ReadGeometry(image)).at(0);
    const unsigned int exact = src.processor->GetExactBlock(sourceStart + 4ull * first);
    ASSERT_NE(exact, resizer::kInvalidCluster);
    EXPECT_EQ(src.processor->BlockOfRank(exact), first);

    // Not asked for, or the source on another disk: the alignment alone.
    FormatParameters keep;
    keep.DisableFitting = true;
    auto still = Planned16(sectors, 4, reserved, 32, src.disk.get());
    still->CalculateDelta(keep, src.processor.get());
    EXPECT_EQ(still->GetDataStart(), before);
    auto other = Testing::FileDisk::Open(image, 512);
    auto elsewhere = Planned16(sectors, 4, reserved, 32, other.get());
    elsewhere->CalculateDelta(FormatParameters(), src.processor.get());
    EXPECT_EQ(elsewhere->GetDataStart(), before);
  }
  EXPECT_TRUE(tested);
}

// Smaller source clusters give several candidates: the one with the most
// exact blocks wins, and none at all keeps the alignment shift.
TEST(FATPlanning, SeveralCandidates) {
  Testing::TempDir dir;
  {
    const std::string image = FATTest::MakeImage(dir, "e.img", FATTest::Layout{16, 512, 1, 2, 16384});
    Source src = ReadSource(image, 16);
    auto d = Planned16(src.disk->GetMaxAbsSector() + 1, 8, 1, 32, src.disk.get());
    src.processor->SetDestFS(d.get());
    EXPECT_EQ(d->CalculateBestDelta(src.processor.get(), 5, 7), 5u);
  }
  const std::string image = FATTest::MakeImage(dir, "p.img", FATTest::Layout{16, 512, 1, 2, 16384});
  FATTest::Populate(dir, image);
  Source src = ReadSource(image, 16);
  const unsigned long long sectors = src.disk->GetMaxAbsSector() + 1;
  auto d = Planned16(sectors, 4, 1, 32, src.disk.get());
  src.processor->SetDestFS(d.get());
  ASSERT_EQ(src.processor->GetMergeFactor(), 4u);
  const unsigned int best = d->CalculateBestDelta(src.processor.get(), 0, 3);
  // Count by brute force.
  unsigned long long counts[4] = {};
  for (unsigned int c = 0; c < 4; ++c)
    for (unsigned long long i = 0; i < d->GetBlockCount(); ++i)
      if (src.processor->CheckRegion(d->GetDataStart() + c + 4 * i, 4) & resizer::kRegionExact) ++counts[c];
  unsigned int expected = 0;
  for (unsigned int c = 1; c < 4; ++c)
    if (counts[c] > counts[expected]) expected = c;
  ASSERT_GT(counts[expected], 0u);
  EXPECT_EQ(best, expected);
}

}  // namespace

namespace fat_planning_test {

struct EnabledFAT {
  EnabledFAT() {
    EnableFAT16();
    EnableFAT32();
  }
};
const EnabledFAT g_enabled;

// The layout of a resize target from a checked volume's saved parameters.
TEST(FATResizeLayout, FromTheSavedSource) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "s.img", FATTest::Layout{16, 512, 4, 2, 65536});
  FATTest::Populate(dir, image);
  auto disk = Testing::FileDisk::Open(image, 512);
  PartitionParameters source;
  source.Disk = disk.get();
  source.SectorSize = 512;
  source.Size = disk->GetMaxAbsSector() + 1;
  source.CandidateTypes = ~0u;
  ASSERT_FALSE(source.Check().Failed());
  const unsigned int required = Common::LoadLE32(source.FSSpecific + 4 * 2);  // clusters of 4 sectors

  struct Case {
    int fs;
    unsigned long long sectors;
    unsigned int sectorSize;
    bool minimize;
    bool newSerial;
    unsigned int code;
  } cases[] = {
      {12, 131072, 512, false, false, 0},
      {13, 1048576, 512, false, true, 0},
      {12, 131072, 512, true, false, 0},
      {12, 500, 512, false, false, resizer::ResizeImpossible::kCode},
      {12, 131072 / 8, 4096, false, false, resizer::SectorSizeMismatch::kCode},
  };
  for (const Case& c : cases) {
    FormatParameters f;
    f.FS = static_cast<fs_type>(c.fs);
    f.MinimizeSize = c.minimize;
    f.NewSerialNumber = c.newSerial;
    PartitionParameters target;
    target.SectorSize = c.sectorSize;
    target.Size = c.sectors;
    const Common::Error e = target.GetResizeParameters(source, f);
    ASSERT_EQ(e.GetCode(), c.code) << c.sectors << " " << ResizerTest::TextOf(e);
    if (c.code != 0) continue;
    EXPECT_EQ(static_cast<int>(target.FSType), c.fs);
    EXPECT_LE(target.FSSize, c.sectors);
    EXPECT_EQ(target.FilesCount, source.FilesCount);
    EXPECT_EQ(target.DirectoriesCount, source.DirectoriesCount);
    EXPECT_EQ(target.FileBytes, source.FileBytes);
    EXPECT_EQ(std::memcmp(target.VolumeLabel, source.VolumeLabel, sizeof source.VolumeLabel), 0);
    EXPECT_EQ(std::memcmp(target.SerialNumber, source.SerialNumber, 4) == 0, !c.newSerial);
    // The clusters all files and directories need at the new size; a fixed
    // root holds its own entries.
    const unsigned int k = static_cast<unsigned int>(__builtin_ctz(target.BlockSize));
    const unsigned int perCluster = 512 / 32 * target.BlockSize;
    const unsigned int rootShare = c.fs == 12 ? (source.UsedRootEntries + perCluster - 1) / perCluster : 0;
    const unsigned int need = Common::LoadLE32(source.FSSpecific + 4 * k) - rootShare;
    EXPECT_GE(target.BlockCount, need);
    if (c.minimize) {
      // Just that, at the cluster size that gives the smallest volume.
      EXPECT_EQ(target.BlockCount, need);
      EXPECT_LE(target.BlockCount * target.BlockSize, required * 4ull);
    }
  }
}

// A new metadata area over a bad cluster of the source on the same disk is
// refused.
TEST(FATResizeLayout, BadClusterUnderTheNewMetadata) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "s.img", FATTest::Layout{16, 512, 1, 2, 16384});
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  FATTest::WriteFATEntry(image, g, 16, 0, 2 + 20, 0xFFF7);
  FATTest::WriteFATEntry(image, g, 16, 1, 2 + 20, 0xFFF7);
  Source src = ReadSource(image, 16);
  for (unsigned int fats : {2u, 1u}) {
    FormatParameters f;
    f.FATCount = static_cast<unsigned char>(fats);
    f.RootSize = static_cast<unsigned short>(g.rootSectors + 30);
    resizer::FAT16Processor dest;
    dest.SetPlacement(src.disk.get(), 512, 0, src.disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    const unsigned int code = ResizerTest::CodeOf([&] { dest.CalculateParameters(f, src.processor.get()); });
    // The bad cluster lies 20 sectors into the old data area: two FATs and a
    // larger root reach over it, one FAT and the larger root do not.
    if (fats == 2) {
      EXPECT_EQ(code, resizer::BadBlocks::kCode);
    } else {
      EXPECT_EQ(code, 0u);
      EXPECT_LE(dest.GetDataStart(), g.dataStart + 20);
    }
  }
}

}  // namespace

namespace fat_planning_test {

// A source whose control structures were never read holds no block that
// could stay: the alignment shift alone.
TEST(FATPlanning, UnreadSourceOnTheSameDisk) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "u.img", FATTest::Layout{16, 512, 1, 2, 16384});
  FATTest::Opened src = FATTest::Open(image, 512, 16);
  src.processor->ReadSuperblock();
  auto d = Planned16(src.disk->GetMaxAbsSector() + 1, 8, 1, 32, src.disk.get());
  src.processor->SetDestFS(d.get());
  EXPECT_EQ(d->CalculateBestDelta(src.processor.get(), 3, 7), 3u);
}

}  // namespace
