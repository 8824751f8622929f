#include <gtest/gtest.h>

#include <cstring>

#include "resizer/errors.h"
#include "resizer/fat/fat16_processor.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_layout_test {

// Processors whose layout a test sets by hand, as a format does after it
// has chosen one.
template <class Base>
class LayoutProcessor : public Base {
 public:
  void Place(Fdisk::SimpleDisk* target, unsigned int bytesPerSector, unsigned long long sectors, unsigned int spc,
             unsigned int reserved, int fats) {
    this->SetPlacement(target, bytesPerSector, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    this->blockSectors = spc;
    this->reservedSectors = reserved;
    this->fatCount = fats;
  }
  void SetRoot(unsigned int sectors) { this->rootDirSectors = sectors; }
  void SetRootIndex(unsigned int index) { this->rootIndex = index; }
  void SetLabel(const char (&text)[12]) {
    std::memcpy(this->volumeLabel, text, 12);
    this->labelSet = true;
  }
  void SetUsedRootEntries(unsigned int n) { this->rootEntriesUsed = n; }
  void SetSerial(unsigned int serial) { Common::StoreLE32(this->volumeId, serial); }
};

class LayoutFAT16 : public LayoutProcessor<resizer::FAT16Processor> {
 public:
  using LayoutProcessor::SetRoot;
};

TEST(FATLayout, RootSize) {
  LayoutFAT16 p;
  p.Place(nullptr, 512, 65536, 4, 1, 2);
  FormatParameters format;
  p.CalculateRootSize(format);
  EXPECT_EQ(p.GetRootDirSectors(), 32u);  // 512 entries
  format.RootSize = 4095;
  p.CalculateRootSize(format);
  EXPECT_EQ(p.GetRootDirSectors(), 4095u);
  format.RootSize = 4096;
  EXPECT_THROW(p.CalculateRootSize(format), resizer::FormatImpossible);
  // More entries in use than asked for: the need wins, unless that is
  // refused.
  p.SetUsedRootEntries(1000);
  format.RootSize = 8;
  p.CalculateRootSize(format);
  EXPECT_EQ(p.GetRootDirSectors(), 63u);
  format.DisableFitting = true;
  EXPECT_THROW(p.CalculateRootSize(format), resizer::ResizeImpossible);
  format = FormatParameters();
  p.CalculateRootSize(format);
  EXPECT_EQ(p.GetRootDirSectors(), 63u);
  p.SetUsedRootEntries(70000);
  EXPECT_THROW(p.CalculateRootSize(format), resizer::ResizeImpossible);
}

TEST(FATLayout, BlockCount) {
  FormatParameters format;
  // FAT12/16: the FATs fit, and 4,085 or 4,086 clusters never come out.
  for (unsigned long long size = 4000; size < 4400; ++size) {
    LayoutFAT16 p;
    p.Place(nullptr, 512, size, 1, 1, 2);
    p.SetRoot(32);
    EXPECT_TRUE(p.CalculateBlockCount(format));
    const unsigned long long count = p.GetBlockCount();
    EXPECT_NE(count, 4085u) << size;
    EXPECT_NE(count, 4086u) << size;
    EXPECT_LE(p.GetDataStart() + count, size);
    EXPECT_GE(p.GetFATSectors(), p.FATSectorsForCount(count));
    // Nothing is wasted: one more cluster would not fit.
    EXPECT_TRUE(count == 4084 || p.GetDataStart() - p.GetFATSectors() * 2 + 2 * p.FATSectorsForCount(count + 1) +
                                         count + 1 > size)
        << size;
  }
  // FAT16 is cut at 65,518 clusters.
  {
    LayoutFAT16 p;
    p.Place(nullptr, 512, 70000 * 2ull, 1, 1, 2);
    p.SetRoot(32);
    EXPECT_FALSE(p.CalculateBlockCount(format));
    EXPECT_EQ(p.GetBlockCount(), 65518u);
  }
  // FAT32 wants at least 8 sectors per cluster, and 64 above 2,097,152
  // clusters.
  struct Case {
    unsigned long long sectors;
    unsigned int spc;
    bool acceptable;
  } cases[] = {
      {600000, 4, false}, {600000, 8, true}, {8ull * 2097152 + 20000, 8, true},
      {8ull * 2097152 + 200000, 8, false}, {64ull * 3000000, 64, true}, {600000, 1, false},
  };
  for (const Case& c : cases) {
    LayoutProcessor<resizer::FAT32Processor> p;
    p.Place(nullptr, 512, c.sectors, c.spc, 32, 2);
    EXPECT_EQ(p.CalculateBlockCount(format), c.acceptable) << c.sectors << " " << c.spc;
    EXPECT_LE(p.GetDataStart() + p.GetBlockCount() * c.spc, c.sectors);
  }
  // The smallest acceptable count: the FAT32 floor, unless lifted.
  LayoutProcessor<resizer::FAT32Processor> p;
  p.Place(nullptr, 512, 600000, 8, 32, 2);
  p.CalculateBlockCount(format);
  EXPECT_EQ(p.GetMinClusterCount(), 65536u);
  format.StoredOption = true;
  p.CalculateBlockCount(format);
  EXPECT_EQ(p.GetMinClusterCount(), 1u);
}

struct NewVolume {
  int bits;
  unsigned int sectorSize;
  unsigned int spc;
  unsigned int reserved;
  int fats;
  unsigned long long sectors;
};

class FATNewVolumeTest : public ::testing::TestWithParam<NewVolume> {};

// New control structures on an empty disk make a volume that fsck.fat,
// mtools and sleuthkit take, and that reads back.
TEST_P(FATNewVolumeTest, WritesAVolumeTheToolsAccept) {
  const NewVolume v = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("new.img");
  Testing::FileDisk disk(image, v.sectors, v.sectorSize);
  FormatParameters format;
  std::unique_ptr<resizer::FATProcessor> made;
  if (v.bits == 32) {
    auto p = std::make_unique<LayoutProcessor<resizer::FAT32Processor>>();
    p->Place(&disk, v.sectorSize, v.sectors, v.spc, v.reserved, v.fats);
    p->SetRootIndex(0);
    p->SetLabel("NEWVOLUME  ");
    p->SetSerial(0xCAFE0001);
    ASSERT_TRUE(p->CalculateBlockCount(format));
    made = std::move(p);
  } else {
    auto p = std::make_unique<LayoutFAT16>();
    p->Place(&disk, v.sectorSize, v.sectors, v.spc, v.reserved, v.fats);
    p->SetLabel("NEWVOLUME  ");
    p->SetSerial(0xCAFE0001);
    p->CalculateRootSize(format);
    ASSERT_TRUE(p->CalculateBlockCount(format));
    made = std::move(p);
  }
  made->InitDataStructures();
  made->WriteControlStructures();
  EXPECT_EQ(made->FATWidth(), static_cast<unsigned int>(v.bits));
  EXPECT_EQ(FATTest::FsckWidth(image), v.bits);
  int status = 0;
  const std::string out = Testing::Capture("fsck.fat -n '" + image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const auto fs = FATTest::FsstatLayout(image);
  EXPECT_EQ(fs.at("Reserved").second + 1, v.reserved);
  EXPECT_EQ(fs.at("FAT 0").first, v.reserved);
  EXPECT_EQ(fs.at("FAT 0").second + 1, v.reserved + made->GetFATSectors());
  EXPECT_EQ(Testing::Capture("fsstat '" + image + "' | grep 'Volume Label (Root Directory)'"),
            "Volume Label (Root Directory): NEWVOLUME  \n");

  // Files written by mtools read back, and the volume stays clean.
  Testing::TempDir work;
  FATTest::Populate(work, image);
  EXPECT_EQ(FATTest::FsckStatus(image), 0);
  FATTest::Opened o = FATTest::Open(image, v.sectorSize, v.bits);
  o.processor->ReadSuperblock();
  EXPECT_EQ(o.processor->GetSerial(), 0xCAFE0001u);
  EXPECT_EQ(o.processor->GetBlockCount(), made->GetBlockCount());
  o.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(o.processor->GetFlags(), 0u);
  EXPECT_EQ(std::string(o.processor->GetVolumeLabel()), "NEWVOLUME  ");
  resizer::Bitmap used;
  o.processor->GetBitmap(used);
  std::set<unsigned int> ours;
  for (unsigned int b = 0; b < used.Count(); ++b)
    if (used.Get(b)) ours.insert(b);
  EXPECT_EQ(ours, FATTest::BlklsClusters(image, FATTest::ReadGeometry(image)));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FATNewVolumeTest,
                         ::testing::Values(NewVolume{12, 512, 1, 1, 2, 4096}, NewVolume{16, 512, 4, 4, 2, 65536},
                                           NewVolume{16, 4096, 1, 1, 1, 16384},
                                           NewVolume{32, 512, 8, 32, 2, 600000},
                                           NewVolume{32, 512, 8, 32, 1, 600000},
                                           NewVolume{32, 4096, 8, 16, 2, 540000}),
                         [](const auto& param) {
                           const NewVolume& v = param.param;
                           return "fat" + std::to_string(v.bits) + "_" + std::to_string(v.sectorSize) + "_" +
                                  std::to_string(v.reserved) + "_" + std::to_string(v.fats);
                         });

// With 8 reserved sectors the backup field is 0, yet sectors 6 and 7 hold
// the copies.
TEST(FATNewVolume, SmallReservedAreaStillCopiesTheBootSector) {
  Testing::TempDir dir;
  const std::string image = dir.Join("new.img");
  Testing::FileDisk disk(image, 600000, 512);
  LayoutProcessor<resizer::FAT32Processor> p;
  p.Place(&disk, 512, 600000, 8, 8, 2);
  p.SetRootIndex(0);
  ASSERT_TRUE(p.CalculateBlockCount(FormatParameters()));
  p.InitDataStructures();
  p.WriteControlStructures();
  const std::vector<unsigned char> head = Testing::ReadFile(image, 0, 8 * 512);
  EXPECT_EQ(Common::LoadLE16(&head[50]), 0u);
  EXPECT_EQ(std::memcmp(&head[0], &head[6 * 512], 512), 0);
  EXPECT_EQ(std::memcmp(&head[512], &head[7 * 512], 512), 0);
  EXPECT_EQ(Common::LoadLE32(&head[512]), 0x41615252u);
  EXPECT_EQ(Common::LoadLE32(&head[512 + 488]), p.GetBlockCount() - 1);
  EXPECT_EQ(std::memcmp(&head[82], "FAT32   ", 8), 0);
}

}  // namespace

namespace fat_layout_test {

template <class Base>
class LabelProcessor : public Base {
 public:
  void SetLabel(const char (&text)[12]) { std::memcpy(this->volumeLabel, text, 12); }
};

// Reads the volume, then sets the label to write (the read takes the root's
// own label).
std::unique_ptr<resizer::FATProcessor> ReadForLabel(Fdisk::SimpleDisk* disk, int bits) {
  auto read = [disk](auto p) {
    p->SetPlacement(disk, 512, 0, disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->ReadControlStructures(1, nullptr);
    p->SetLabel("FRESH LABEL");
    return std::unique_ptr<resizer::FATProcessor>(std::move(p));
  };
  if (bits == 32) return read(std::make_unique<LabelProcessor<resizer::FAT32Processor>>());
  return read(std::make_unique<LabelProcessor<resizer::FAT16Processor>>());
}

TEST(FATLabel, WritesRootAndBootSector) {
  Testing::TempDir dir;
  for (int bits : {12, 16, 32}) {
    const std::string image = FATTest::MakeImage(
        dir, "a.img", FATTest::Layout{bits, 512, 1, 2, bits == 32 ? 65536u : bits == 16 ? 8192u : 2048u});
    FATTest::Populate(dir, image);
    {
      auto disk = Testing::FileDisk::Open(image, 512);
      ReadForLabel(disk.get(), bits)->DoSetVolumeLabel();
    }
    EXPECT_EQ(FATTest::FsckStatus(image), 0) << bits;
    const std::string stat = Testing::Capture("fsstat '" + image + "' | grep 'Volume Label'");
    EXPECT_EQ(stat,
              "Volume Label (Boot Sector): FRESH LABEL\nVolume Label (Root Directory): FRESH LABEL\n")
        << bits;
    if (bits == 32) {
      const std::vector<unsigned char> backup = Testing::ReadFile(image, 6 * 512 + 71, 11);
      EXPECT_EQ(std::string(backup.begin(), backup.end()), "FRESH LABEL");
    }
  }
}

TEST(FATLabel, FullRootChangesNothing) {
  Testing::TempDir dir;
  const std::string image = dir.Join("full.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + image + "' && mkfs.fat -F 16 -s 1 -r 16 '" + image +
                              "' >/dev/null && head -c 100 /dev/urandom > '" + dir.Join("f") + "'"),
            0);
  std::string script;
  for (int i = 0; i < 16; ++i) script += "mcopy -i %I '" + dir.Join("f") + "' ::/F" + std::to_string(i) + "\n";
  FATTest::Mtools(image, script);
  const std::string before = Testing::Capture("md5sum < '" + image + "'");
  {
    auto disk = Testing::FileDisk::Open(image, 512);
    auto p = ReadForLabel(disk.get(), 16);
    EXPECT_THROW(p->DoSetVolumeLabel(), resizer::ResizeRequired);
  }
  EXPECT_EQ(Testing::Capture("md5sum < '" + image + "'"), before);
}

}  // namespace
