#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/simple/simple_processors.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace hpfs_gfs2_test {

using ResizerTest::CodeOf;

template <class P>
std::unique_ptr<P> Place(Fdisk::SimpleDisk* disk, unsigned long long sectors = 0) {
  auto p = std::make_unique<P>();
  if (sectors == 0) sectors = disk->GetMaxAbsSector() + 1;
  p->SetPlacement(disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

// No tool on Debian makes HPFS: the volume is written by hand, a boot
// sector, a superblock and a spare block, as OS/2's format leaves them.
struct HpfsVolume {
  unsigned int total = 4000;
  unsigned int superTotal = 4000;
  unsigned int bad = 3;
  unsigned int serial = 0x1234ABCD;
  std::string label = "OS2 VOLUME ";
  std::function<void(Testing::MemoryDisk&)> damage;

  void Write(Testing::MemoryDisk& disk) const {
    unsigned char* boot = disk.Sector(0);
    boot[0] = 0xEB;
    Common::StoreLE16(boot + 11, 512);
    Common::StoreLE16(boot + 19, total <= 0xFFFF ? total : 0);
    Common::StoreLE32(boot + 32, total <= 0xFFFF ? 0 : total);
    boot[38] = 0x29;
    Common::StoreLE32(boot + 39, serial);
    std::memcpy(boot + 43, label.data(), std::min<std::size_t>(label.size(), 11));
    std::memcpy(boot + 54, "HPFS    ", 8);
    Common::StoreLE16(boot + 510, 0xAA55);
    unsigned char* super = disk.Sector(16);
    Common::StoreLE64(super, 0xFA53E9C5F995E849ull);
    Common::StoreLE32(super + 16, superTotal);
    Common::StoreLE32(super + 20, bad);
    Common::StoreLE32(super + 48, 100);
    Common::StoreLE32(super + 52, 2000);
    Common::StoreLE32(super + 56, 2099);
    Common::StoreLE64(disk.Sector(17), 0xFA5229C5F9911849ull);
    if (damage) damage(disk);
  }
};

TEST(Hpfs, RecognisedDescribedAndRefused) {
  Testing::MemoryDisk disk(5000, 512);
  HpfsVolume{}.Write(disk);
  auto p = Place<resizer::HPFSProcessor>(&disk);
  p->ReadSuperblock();
  PartitionParameters saved;
  p->SaveInformation(saved);
  EXPECT_EQ(static_cast<int>(saved.FSType), 11);
  EXPECT_EQ(saved.FSSize, 4000u);
  EXPECT_EQ(saved.BlockCount, 4000u);
  EXPECT_EQ(saved.BadBlockCount, 3u);
  EXPECT_EQ(Common::LoadLE32(saved.SerialNumber), 0x1234ABCDu);
  EXPECT_EQ(Common::WStringToUtf8(saved.VolumeLabel), "OS2 VOLUME");

  EXPECT_EQ(CodeOf([&] { p->ReadControlStructures(0, nullptr); }), resizer::UnsupportedFS::kCode);
  FormatParameters format;
  EXPECT_EQ(CodeOf([&] { p->CalculateParameters(format, nullptr); }), resizer::FormatImpossible::kCode);
  resizer::Bitmap bitmap;
  EXPECT_INTERNAL(p->Resize(nullptr), "Internal error: HPFSProcessor::Resize is dummy");
  EXPECT_INTERNAL(p->Format(), "Internal error: HPFSProcessor::Format is dummy");
  EXPECT_INTERNAL(p->GetBitmap(bitmap), "Internal error: HPFSProcessor::GetBitmap is dummy");

  // The 32-bit total, and a label of zeros.
  HpfsVolume large;
  large.total = large.superTotal = 70000;
  large.label = std::string(11, '\0');
  Testing::MemoryDisk big(70000, 512);
  large.Write(big);
  auto q = Place<resizer::HPFSProcessor>(&big);
  q->ReadSuperblock();
  q->SaveInformation(saved);
  EXPECT_EQ(saved.FSSize, 70000u);
  EXPECT_EQ(saved.VolumeLabel[0], 0);
}

TEST(Hpfs, VolumesThatAreRefused) {
  struct Case {
    const char* what;
    HpfsVolume volume;
    unsigned int code;
  };
  auto damaged = [](std::function<void(Testing::MemoryDisk&)> f) {
    HpfsVolume v;
    v.damage = std::move(f);
    return v;
  };
  HpfsVolume tiny, superLarger, larger;
  tiny.total = 17;
  superLarger.superTotal = 4001;
  larger.total = larger.superTotal = 6000;
  const Case cases[] = {
      {"boot signature", damaged([](auto& d) { d.Sector(0)[510] = 0; }), resizer::InvalidFileSystem::kCode},
      {"name", damaged([](auto& d) { d.Sector(0)[57] = 'X'; }), resizer::InvalidFileSystem::kCode},
      {"17 sectors", tiny, resizer::InvalidFileSystem::kCode},
      {"superblock magic", damaged([](auto& d) { d.Sector(16)[0] ^= 1; }), resizer::InvalidFileSystem::kCode},
      {"spare magic", damaged([](auto& d) { d.Sector(17)[7] ^= 1; }), resizer::InvalidFileSystem::kCode},
      {"superblock larger", superLarger, resizer::InvalidFileSystem::kCode},
      {"directory band", damaged([](auto& d) { Common::StoreLE32(d.Sector(16) + 48, 99); }),
       resizer::InvalidFileSystem::kCode},
      {"band backwards", damaged([](auto& d) { Common::StoreLE32(d.Sector(16) + 56, 1000); }),
       resizer::InvalidFileSystem::kCode},
      {"larger than the partition", larger, resizer::InvalidPartitionSize::kCode},
  };
  for (const Case& c : cases) {
    Testing::MemoryDisk disk(5000, 512);
    c.volume.Write(disk);
    EXPECT_EQ(CodeOf([&] { Place<resizer::HPFSProcessor>(&disk)->ReadSuperblock(); }), c.code) << c.what;
  }
  Testing::MemoryDisk disk(5000, 512);
  HpfsVolume{}.Write(disk);
  EXPECT_EQ(CodeOf([&] { Place<resizer::HPFSProcessor>(&disk, 17)->ReadSuperblock(); }),
            resizer::InvalidFileSystem::kCode);
  Testing::MemoryDisk wide(1000, 4096);
  EXPECT_EQ(CodeOf([&] { Place<resizer::HPFSProcessor>(&wide)->ReadSuperblock(); }),
            resizer::InvalidFileSystem::kCode);
}

// mkfs.gfs2's volume on both sector sizes: recognised, then refused, and
// the check records the type with the refusal.
TEST(Gfs2, RecognisedThenRefusedByTheCheck) {
  EnableGFS2();
  EnableHPFS();
  Testing::TempDir dir;
  const std::string path = dir.Join("gfs2.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 64M '" + path + "' && mkfs.gfs2 -O -p lock_nolock -j 1 '" + path +
                              "' >/dev/null 2>&1"),
            0);
  for (const unsigned int sector : {512u, 4096u}) {
    auto disk = Testing::FileDisk::Open(path, sector);
    PartitionParameters partition;
    partition.Disk = disk.get();
    partition.SectorSize = sector;
    partition.Size = disk->GetMaxAbsSector() + 1;
    partition.CandidateTypes = (1u << 11) | (1u << 16);
    const Common::Error error = partition.Check();
    EXPECT_EQ(error.GetCode(), resizer::UnsupportedFS::kCode) << sector;
    EXPECT_EQ(partition.Error.GetCode(), resizer::UnsupportedFS::kCode);
    EXPECT_EQ(static_cast<int>(partition.FSType), 16) << sector;
  }
  auto disk = Testing::FileDisk::Open(path);
  auto p = Place<resizer::GFS2Processor>(disk.get());
  p->ReadSuperblock();
  FormatParameters format;
  EXPECT_EQ(CodeOf([&] { p->CalculateParameters(format, nullptr); }), resizer::FormatImpossible::kCode);
  resizer::Bitmap bitmap;
  EXPECT_INTERNAL(p->Resize(nullptr), "Internal error: GFS2Processor::Resize is dummy");
  EXPECT_INTERNAL(p->Format(), "Internal error: GFS2Processor::Format is dummy");
  EXPECT_INTERNAL(p->GetBitmap(bitmap), "Internal error: GFS2Processor::GetBitmap is dummy");
}

// A partition smaller than where the magic lies holds no GFS2, and the
// probe lets detection go on instead of reading past the end.
TEST(Gfs2, SmallPartitionIsNotGfs2) {
  EnableGFS2();
  EnableHPFS();
  EnableLINUXSWAP();
  Testing::MemoryDisk disk(100, 512);
  std::memcpy(disk.Sector(0) + 4086, "SWAPSPACE2", 10);
  Common::StoreLE32(disk.Sector(0) + 1024, 1);
  Common::StoreLE32(disk.Sector(0) + 1028, 11);
  EXPECT_EQ(CodeOf([&] { Place<resizer::GFS2Processor>(&disk)->ReadSuperblock(); }),
            resizer::InvalidFileSystem::kCode);
  // Just large enough: read, and not GFS2.
  Testing::MemoryDisk edge(129, 512);
  EXPECT_EQ(CodeOf([&] { Place<resizer::GFS2Processor>(&edge)->ReadSuperblock(); }),
            resizer::InvalidFileSystem::kCode);
  PartitionParameters partition;
  partition.Disk = &disk;
  partition.SectorSize = 512;
  partition.Size = 100;
  partition.FSType = FsType::kGfs2;
  partition.CandidateTypes = (1u << 11) | (1u << 15) | (1u << 16);
  std::unique_ptr<resizer::FSProcessor> found(resizer::DetectSourceFSProcessor(0, partition));
  EXPECT_EQ(static_cast<int>(found->FSType()), 15);
}

}  // namespace
