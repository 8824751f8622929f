// GRUB legacy stage images read from raw sectors: the boot-sector check,
// block lists, the memory bound of a stage, its header and validity.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_table.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "testing/boot_model.h"
#include "tests/products/kiv/cfg_os/grub_supp/grub_test_disks.h"

namespace grub1_stage_test {

using GrubTest::BlockList;
using GrubTest::PutSector;
using GrubTest::Stage1;
using GrubTest::Stage2Header;
using kiv::grub_stage_extent;

class RawStages : public ::testing::Test {
 protected:
  // A disk of `sectors` zero sectors in a fresh image.
  std::unique_ptr<kiv::disk_info> Disk(unsigned long long sectors = 64, unsigned int sectorSize = 512) {
    const std::string image = m_dir.Join("disk" + std::to_string(m_model.Computers().size()) + ".img");
    Testing::RunShell("truncate -s " + std::to_string(sectors * sectorSize) + " " + image);
    m_image = image;
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk;
    disk.image = image;
    disk.sectors = sectors;
    disk.sectorSize = sectorSize;
    computer.disks.push_back(disk);
    m_model.Computers().push_back(computer);
    return m_model.Disk(static_cast<unsigned int>(m_model.Computers().size() - 1), 0);
  }
  static kiv::Grub1::MBR Mbr(const GrubTest::Sector& s) {
    kiv::Grub1::MBR mbr;
    mbr.bytes = s;
    return mbr;
  }

  Testing::TempDir m_dir;
  Testing::BootModel m_model;
  std::string m_image;
};

TEST(GrubStage1, BootSectorChecks) {
  struct Case {
    const char* what;
    unsigned int grubAt;
    int breakAt;  // byte set to 0, -1 none
    bool expected;
  } cases[] = {
      {"GRUB at the start of the code", 0x4A, -1, true},
      {"GRUB ending at the code's last byte", 0x1B3, -1, true},
      {"GRUB reaching past the code", 0x1B4, -1, false},
      {"no GRUB", 0, -1, false},
      {"GRUB before the code", 0x45 + 3, -1, false},
      {"no signature", 0x100, 0x1FE, false},
      {"other jump", 0x100, 1, false},
  };
  for (const Case& c : cases) {
    GrubTest::Sector s = Stage1(10, 0x800, c.grubAt);
    if (c.breakAt >= 0) s[static_cast<size_t>(c.breakAt)] = 0;
    kiv::Grub1::MBR mbr;
    mbr.bytes = s;
    EXPECT_EQ(mbr.Check(), c.expected) << c.what;
  }
}

TEST_F(RawStages, BlockListsAndValidity) {
  struct Case {
    const char* what;
    std::vector<grub_stage_extent> list;
    size_t extents;
    bool valid;
  } cases[] = {
      {"empty list: extent 0 only", {}, 1, true},
      {"one run after the first sector", {{20, 3, 0x820}}, 2, true},
      {"sectors overlap", {{100, 4, 0x820}, {102, 2, 0x8A0}}, 3, false},
      {"memory gap of 0x100 bytes", {{200, 1, 0x830}}, 2, false},
      {"disk gap is fine", {{5000, 3, 0x820}}, 2, true},
      {"memory overlaps", {{20, 2, 0x810}}, 2, false},
  };
  for (const Case& c : cases) {
    auto disk = Disk();
    PutSector(m_image, 1, BlockList(c.list));
    auto image = kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(1, 0x800)), *disk);
    ASSERT_EQ(image->GetExtents().size(), c.extents) << c.what;
    EXPECT_EQ(image->GetExtents()[0], (grub_stage_extent{1, 1, 0x800})) << c.what;
    for (size_t i = 1; i < c.extents; ++i) EXPECT_EQ(image->GetExtents()[i], c.list[i - 1]) << c.what;
    EXPECT_EQ(image->IsValid(), c.valid) << c.what;
  }
}

TEST_F(RawStages, HeaderAndConfigurationPath) {
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {std::string("(hd0,0)/boot/grub/menu.lst\0", 28), "boot/grub/menu.lst"},
      {std::string("(hd0,1)/grub/menu.lst\0", 22), "grub/menu.lst"},
      {std::string("/grub/grub.conf\0", 16), "grub/grub.conf"},
      {std::string("menu.lst\0", 9), "menu.lst"},
      {std::string("//two\0", 6), "/two"},
      {std::string("\x01\x02  path\tmore", 14), "path"},
  };
  for (const Case& c : cases) {
    auto disk = Disk();
    PutSector(m_image, 10, BlockList({{11, 1, 0x820}}));
    PutSector(m_image, 11, Stage2Header(c.stored));
    auto image = kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(10, 0x800)), *disk);
    EXPECT_EQ(image->GetConfigPath(), c.expected) << c.stored;
    EXPECT_TRUE(kiv::StageHeader(image->GetCachedContent()).IsStage2());
    EXPECT_EQ(image->GetContent().size(), 1024u);
  }
  // A version string without its zero byte before 0x270.
  auto disk = Disk();
  PutSector(m_image, 10, BlockList({{11, 1, 0x820}}));
  GrubTest::Sector header = Stage2Header("");
  for (unsigned int i = 0x12; i < 0x80; ++i) header[i] = 'v';
  PutSector(m_image, 11, header);
  auto image = kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(10, 0x800)), *disk);
  EXPECT_EQ(image->GetConfigPath(), "");
}

TEST(GrubStageHeader, Kinds) {
  struct Case {
    unsigned char jump2;
    unsigned char id;
    bool stage2;
    bool stage15;
  } cases[] = {
      {0x82, 0, true, false}, {0x82, 1, false, false}, {0x22, 1, false, true},
      {0x22, 10, false, true}, {0x22, 11, false, false}, {0x22, 0, false, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> content(0x400, 0);
    GrubTest::Sector s = Stage2Header(std::string("\x80\0\xFF\x80/boot/grub/stage2", 21), c.id, c.jump2);
    std::copy(s.begin(), s.end(), content.begin() + 0x200);
    kiv::StageHeader header(content.data());
    EXPECT_EQ(header.IsStage2(), c.stage2) << int(c.jump2) << " " << int(c.id);
    EXPECT_EQ(header.IsStage1_5(), c.stage15) << int(c.jump2) << " " << int(c.id);
    EXPECT_EQ(header.GetStage2Path(), "/boot/grub/stage2");
    EXPECT_EQ(header.GetStage2Device(), 0x80FF0080u);
  }
}

// Crafted boot sectors and block lists give a clear error before anything
// large is allocated or read.
TEST_F(RawStages, HostileBlockListsAreRefused) {
  auto expectInvalid = [](const std::function<void()>& run, const char* what) {
    try {
      run();
      ADD_FAILURE() << what << ": no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage) << what;
      EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB1_INVALID_STAGE)) << what;
    }
  };
  {
    auto disk = Disk();
    std::vector<grub_stage_extent> huge(64, grub_stage_extent{2, 0xFFFF, 0x820});
    PutSector(m_image, 1, BlockList(huge));
    expectInvalid([&] { (void)kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(1, 0x800)), *disk); },
                  "64 extents of 0xFFFF sectors");
  }
  {
    auto disk = Disk();
    PutSector(m_image, 1, BlockList({{2, 1281, 0x820}}));
    expectInvalid([&] { (void)kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(1, 0x800)), *disk); },
                  "past 640 KiB");
    PutSector(m_image, 1, BlockList({{2, 1, 0xA000}}));
    expectInvalid([&] { (void)kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(1, 0x800)), *disk); },
                  "segment above memory");
  }
  {
    auto disk = Disk(64);
    expectInvalid([&] { (void)kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(64, 0x800)), *disk); },
                  "stage sector past the disk end");
    expectInvalid([&] { (void)kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(0xFFFFFFFF, 0x800)), *disk); },
                  "stage sector 0xFFFFFFFF");
  }
  {
    auto disk = Disk(64, 4096);
    try {
      (void)kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(1, 0x800)), *disk);
      ADD_FAILURE() << "4 KiB sectors";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_INVALID_SECTOR_SIZE));
    }
  }
  {
    // Extents inside memory whose sectors lie past the disk end: the read
    // fails with the disk's error, and nothing is kept.
    auto disk = Disk(16);
    PutSector(m_image, 1, BlockList({{1000, 4, 0x820}}));
    auto image = kiv::BootImage::CreateStage15FromDisk(Mbr(Stage1(1, 0x800)), *disk);
    EXPECT_THROW((void)image->GetCachedContent(), Common::Error);
    EXPECT_TRUE(image->GetContent().empty());
  }
}

}  // namespace
