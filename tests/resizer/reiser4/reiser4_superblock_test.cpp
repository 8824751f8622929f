#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/adler32.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/partition_operations.h"
#include "resizer/reiser4/reiser4_format.h"
#include "tests/resizer/reiser4/reiser4_fixture.h"

namespace reiser4_superblock_test {

using namespace Reiser4Test;

constexpr unsigned int kInvalid = resizer::InvalidFileSystem::kCode;           // 0x70005
constexpr unsigned int kPartitionSize = resizer::InvalidPartitionSize::kCode;  // 0x70006
constexpr unsigned int kVersion = resizer::UnsupportedFSVersion::kCode;        // 0x7000A
constexpr unsigned int kBitmap = resizer::CorruptBlockBitmap::kCode;           // 0x70016
constexpr unsigned int kInternal = resizer::kInternalError;                    // 0x70001

std::string UuidText(const unsigned char* u) {
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

struct LayoutCase {
  const char* name;
  unsigned int megabytes;
};

class Reiser4Layout : public ::testing::TestWithParam<LayoutCase> {};

// What the processor reads is what debugfs.reiser4 prints: the superblocks'
// fields, and as used blocks the bitmap's "Block map" runs plus the reserved
// area and the bitmap blocks. 200 MiB has two ranges, the last one short.
TEST_P(Reiser4Layout, MatchesDebugfs) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", GetParam().megabytes, "layout-label");
  const auto fields = SuperFields(path);
  auto disk = Testing::FileDisk::Open(path);
  auto p = Open(disk.get());
  EXPECT_EQ(Common::WStringToUtf8(p->Label()), fields.at("label"));
  EXPECT_EQ(UuidText(p->Uuid()), fields.at("uuid"));
  EXPECT_EQ(std::to_string(p->GetBlockCount()), fields.at("blocks"));
  EXPECT_EQ(std::to_string(p->FreeBlocks()), fields.at("free blocks"));
  EXPECT_EQ(std::to_string(p->RootBlock()), fields.at("root block"));
  EXPECT_EQ(p->MasterBlock(), 16u);
  EXPECT_EQ(p->GetBlockSectors(), 8u);
  EXPECT_EQ(p->GetFSSectors(), p->GetBlockCount() * 8);

  p->ReadControlStructures(0, nullptr);
  EXPECT_TRUE(p->BitmapLoaded());
  resizer::Bitmap expected = BlockMap(path, p->GetBlockCount());
  AddReserved(expected);
  resizer::Bitmap used;
  p->GetBitmap(used);
  EXPECT_EQ(FirstDifference(used, expected), ~0ull);
  // The free count is the bitmap's, and agrees with the superblock's here.
  EXPECT_EQ(std::to_string(p->FreeBlocks()), fields.at("free blocks"));

  // A second call hands out the same bitmap, not an empty one.
  resizer::Bitmap again;
  p->GetBitmap(again);
  EXPECT_EQ(FirstDifference(again, expected), ~0ull);
  // Without the control structures read, each call reads the bitmap.
  auto q = Open(disk.get());
  resizer::Bitmap first, second;
  q->GetBitmap(first);
  q->GetBitmap(second);
  EXPECT_EQ(FirstDifference(first, expected), ~0ull);
  EXPECT_EQ(FirstDifference(second, expected), ~0ull);

  PartitionParameters saved;
  p->SaveInformation(saved);
  EXPECT_EQ(saved.FSSize, p->GetBlockCount() * 8);
  EXPECT_EQ(saved.BlockSize, 8u);
  EXPECT_EQ(saved.FreeBlockCount, p->FreeBlocks());

  // The fast form reads nothing; a saved description gives the counts.
  auto fast = Open(disk.get());
  fast->ReadControlStructures(1, nullptr);
  EXPECT_FALSE(fast->BitmapLoaded());
  saved.FreeBlockCount = 1234;
  fast->ReadControlStructures(0, &saved);
  EXPECT_EQ(fast->FreeBlocks(), 1234u);
  EXPECT_FALSE(fast->BitmapLoaded());
}

INSTANTIATE_TEST_SUITE_P(Mkfs, Reiser4Layout, ::testing::Values(LayoutCase{"mib64", 64}, LayoutCase{"mib200", 200}),
                         [](const auto& param) { return std::string(param.param.name); });

// A fresh 64 MiB file system uses exactly the 24 blocks the check asks for;
// one block fewer in use is refused.
TEST(Reiser4Superblock, FreshSmallFileSystemIsAtTheUsedBlockLimit) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 64);
  {
    auto disk = Testing::FileDisk::Open(path);
    auto p = Open(disk.get());
    EXPECT_EQ(p->UsedMinusBitmap(), 24u);
  }
  PatchLE64(path, 17 * kBlock + 8, 16360);
  auto disk = Testing::FileDisk::Open(path);
  EXPECT_EQ(CodeOf([&] { Open(disk.get()); }), kInvalid);
}

// The shared patcher, and a bitmap bit cleared with its checksum renewed.
class Patcher : public CopyOnlyTest::Patcher {
 public:
  using CopyOnlyTest::Patcher::Patcher;
  // Clears bit `index` of the bitmap block at `block` and renews its
  // checksum, so only the bit is wrong.
  void ClearBitmapBit(unsigned long long block, unsigned long long index) {
    std::vector<unsigned char> data = Testing::ReadFile(Path(), static_cast<std::size_t>(block * kBlock), kBlock);
    resizer::reiser4::SetBitmapBit(data.data(), index, false);
    resizer::reiser4::SealBitmap(data.data());
    Bytes(block * kBlock, data);
  }
};

struct DamageCase {
  const char* name;
  std::function<void(Patcher&)> damage;
  unsigned int code;
};

class Reiser4Damage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    s_path = MakeImage(*s_dir, "fs.img", 64);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  // The code of reading the superblock, the control structures and the
  // bitmap, on a partition of `sectors` (0: the whole image).
  static unsigned int Check(unsigned long long sectors = 0, unsigned int sectorSize = 512) {
    auto disk = Testing::FileDisk::Open(s_path, sectorSize);
    return CodeOf([&] {
      auto p = Open(disk.get(), 0, sectors);
      p->ReadControlStructures(0, nullptr);
      resizer::Bitmap used;
      p->GetBitmap(used);
      EXPECT_EQ(used.Count(), p->GetBlockCount());
    });
  }

  static inline Testing::TempDir* s_dir = nullptr;
  static inline std::string s_path;
};

constexpr unsigned long long kMaster = 16 * kBlock;
constexpr unsigned long long kFormat = 17 * kBlock;

// Each damage gives the error that names it, never a crash, a hang or an
// allocation the partition cannot justify.
TEST_F(Reiser4Damage, Table) {
  const std::vector<DamageCase> cases = {
      {"master magic", [](Patcher& p) { p.Bytes(kMaster, {'R', 'e', 'I', 's', 'E', 'r', '5'}); }, kInvalid},
      {"block size 8192", [](Patcher& p) { p.LE16(kMaster + 18, 8192); }, kInvalid},
      {"block size 0", [](Patcher& p) { p.LE16(kMaster + 18, 0); }, kInvalid},
      {"format magic", [](Patcher& p) { p.Bytes(kFormat + 52, {'R', 'e', 'I', 's', 'E', 'r', '3'}); }, kVersion},
      {"status magic", [](Patcher& p) { p.Bytes(21 * kBlock, {'X'}); }, kVersion},
      {"larger than the partition", [](Patcher& p) { p.LE64(kFormat, 16385); }, kPartitionSize},
      {"block count wraps in sectors", [](Patcher& p) { p.LE64(kFormat, 1ull << 61); }, kPartitionSize},
      {"block count all ones", [](Patcher& p) { p.LE64(kFormat, ~0ull); }, kPartitionSize},
      {"block count below the format area", [](Patcher& p) { p.LE64(kFormat, 20); }, kInvalid},
      {"free blocks above the block count", [](Patcher& p) { p.LE64(kFormat + 8, 1ull << 40); }, kInvalid},
      {"free blocks all ones", [](Patcher& p) { p.LE64(kFormat + 8, ~0ull); }, kInvalid},
      {"root in the reserved area", [](Patcher& p) { p.LE64(kFormat + 16, 16); }, kInvalid},
      {"root past the end", [](Patcher& p) { p.LE64(kFormat + 16, 16384); }, kInvalid},
      {"root all ones", [](Patcher& p) { p.LE64(kFormat + 16, ~0ull); }, kInvalid},
      {"root not marked used", [](Patcher& p) { p.LE64(kFormat + 16, 1000); }, kBitmap},
      {"root in the format area", [](Patcher& p) { p.LE64(kFormat + 16, 19); }, kBitmap},
      {"bitmap checksum off", [](Patcher& p) { p.Bytes(18 * kBlock, {0x00, 0x00}); }, kBitmap},
      {"bitmap bit off", [](Patcher& p) { p.Bytes(18 * kBlock + 8, {0x01}); }, kBitmap},
      {"reserved block not marked", [](Patcher& p) { p.ClearBitmapBit(18, 3); }, kBitmap},
      {"status block not marked", [](Patcher& p) { p.ClearBitmapBit(18, 21); }, kBitmap},
      {"journal header names a block outside", [](Patcher& p) { p.LE64(19 * kBlock, 1ull << 50); }, kInternal},
      {"journal head without its magic", [](Patcher& p) { p.LE64(19 * kBlock, 100); }, kInternal},
  };
  for (const DamageCase& c : cases) {
    Patcher patch(s_path);
    c.damage(patch);
    EXPECT_EQ(Check(), c.code) << c.name << std::hex << " got 0x" << Check();
  }
  EXPECT_EQ(Check(), 0u);
}

// Partitions the probe cannot read are "not mine": smaller than the first
// 22 blocks, or with sectors larger than a block.
TEST_F(Reiser4Damage, PartitionsTooSmallOrWithLargeSectors) {
  EXPECT_EQ(Check(22 * 8 - 1), kInvalid);
  EXPECT_EQ(Check(65536 / 512), kInvalid);
  EXPECT_EQ(Check(1), kInvalid);
  // Room for the probe, not for the file system.
  EXPECT_EQ(Check(22 * 8), kPartitionSize);
  EXPECT_EQ(Check(16384 * 8 - 1), kPartitionSize);
  EXPECT_EQ(Check(16384 * 8), 0u);
  EXPECT_EQ(Check(0, 8192), kInvalid);
  EXPECT_EQ(Check(0, 4096), 0u);
  EXPECT_EQ(Check(0, 1024), 0u);
}

// A saved description whose block is not 4096 bytes of whole sectors, or
// whose size wraps, is refused before it sizes anything.
TEST(Reiser4Description, ImpossibleDescriptionsAreRefused) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 64);
  auto disk = Testing::FileDisk::Open(path);
  PartitionParameters good;
  Open(disk.get())->SaveInformation(good);
  struct Case {
    const char* name;
    unsigned int sectorSize, blockSize;
    unsigned long long blockCount;
    unsigned int code;
  };
  const Case cases[] = {
      {"as saved", 512, 8, 16384, 0},
      {"4096-byte sectors", 4096, 1, 16384, 0},
      {"8192-byte sectors", 8192, 1, 16384, kInternal},
      {"8192-byte sectors, no block", 8192, 0, 16384, kInternal},
      {"2048-byte blocks", 512, 4, 16384, kInternal},
      {"size wraps", 512, 8, 1ull << 62, kInternal},
  };
  for (const Case& c : cases) {
    PartitionParameters d = good;
    d.SectorSize = c.sectorSize;
    d.BlockSize = c.blockSize;
    d.BlockCount = c.blockCount;
    d.FSSize = c.blockCount * c.blockSize;
    resizer::Reiser4Processor p;
    EXPECT_EQ(CodeOf([&] { p.LoadInformation(d); }), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(p.MasterBlock(), 16u) << c.name;
    }
  }
}

// A description stating more sectors than the blocks fill (the partition's
// size, as a caller may hand it) saves the file system's own size, as the
// other copy-only processors do.
TEST(Reiser4Description, SavedSizesAreTheFileSystemsOwn) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 64);
  auto disk = Testing::FileDisk::Open(path);
  PartitionParameters saved;
  Open(disk.get())->SaveInformation(saved);
  const unsigned long long own = saved.BlockCount * saved.BlockSize;
  ASSERT_EQ(saved.FSSize, own);
  PartitionParameters stated = saved;
  stated.FSSize = stated.StatedFSSize = own + 2048;
  resizer::Reiser4Processor p;
  p.LoadInformation(stated);
  PartitionParameters again;
  p.SaveInformation(again);
  EXPECT_EQ(again.FSSize, own);
  EXPECT_EQ(again.StatedFSSize, own);
}

// Detection: a Reiser4 partition is found among the candidates; on one too
// small for the probe's reads, detection goes on to the raw processor; one
// that holds the probe's blocks but not the file system is Reiser4 that
// does not fit.
TEST(Reiser4Detect, FoundOrPassedOver) {
  EnableNONE();
  EnableREISER4();
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 64);
  auto disk = Testing::FileDisk::Open(path);
  struct Case {
    unsigned long long sectors;
    int type;
    unsigned int code;
  };
  for (const Case& c : {Case{disk->GetMaxAbsSector() + 1, 1, 0}, Case{64, 0, 0}, Case{22 * 8 - 1, 0, 0},
                        Case{22 * 8, 0, kPartitionSize}}) {
    PartitionParameters partition;
    partition.Disk = disk.get();
    partition.SectorSize = 512;
    partition.Size = c.sectors;
    partition.CandidateTypes = 1u << 1;
    int type = -1;
    const unsigned int code = CodeOf([&] {
      std::unique_ptr<resizer::FSProcessor> p(resizer::DetectSourceFSProcessor(0, partition));
      type = static_cast<int>(p->FSType());
    });
    EXPECT_EQ(code, c.code) << c.sectors;
    if (code == 0) {
      EXPECT_EQ(type, c.type) << c.sectors;
    }
  }
}

// The label is written into the master superblock in place.
TEST(Reiser4Label, WrittenInPlace) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 200, "old");
  {
    auto disk = Testing::FileDisk::Open(path);
    FormatParameters format;
    format.SetVolumeLabel = true;
    const Common::WString name = Common::ToWString(u"new-label");
    std::copy(name.begin(), name.end(), format.VolumeLabel);
    Open(disk.get())->SetVolumeLabel(format);
  }
  EXPECT_EQ(SuperFields(path).at("label"), "new-label");
  std::string out;
  Fsck(path, &out);
  EXPECT_TRUE(Consistent(out)) << out;

  // A label longer than the field is cut where a character ends.
  auto disk = Testing::FileDisk::Open(path);
  FormatParameters format;
  format.SetVolumeLabel = true;
  const Common::WString longer = Common::ToWString(u"sixteen-chars-and-more");
  std::copy(longer.begin(), longer.end(), format.VolumeLabel);
  Open(disk.get())->SetVolumeLabel(format);
  EXPECT_EQ(Common::WStringToUtf8(Open(disk.get())->Label()), "sixteen-chars-an");
  // Without the flag nothing is written.
  format.SetVolumeLabel = false;
  Open(disk.get())->SetVolumeLabel(format);
  EXPECT_EQ(Common::WStringToUtf8(Open(disk.get())->Label()), "sixteen-chars-an");
}

}  // namespace
