// Editing and writing GRUB legacy stages kept in raw sectors: the block-list
// area and its room, the drive and partition a stage names, and commits that
// write only what changed, never outside the disk.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "testing/boot_model.h"
#include "tests/products/kiv/cfg_os/grub_supp/grub_test_disks.h"

namespace grub1_stage_write_test {

using GrubTest::PutSector;
using GrubTest::Sector;
using GrubTest::Stage1;
using GrubTest::Stage2Header;
using kiv::grub_stage_extent;

class StageWrites : public ::testing::Test {
 protected:
  // A 64-sector disk, BIOS number 0x80, with a stage whose first sector is
  // `first` at sector 10 and whose header sector is `header` at 11.
  std::unique_ptr<kiv::BootImage> Stage(const Sector& first, const Sector& header) {
    m_image = m_dir.Join("disk" + std::to_string(m_model.Computers().size()) + ".img");
    Testing::RunShell("truncate -s " + std::to_string(64 * 512) + " " + m_image);
    PutSector(m_image, 10, first);
    PutSector(m_image, 11, header);
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk;
    disk.image = m_image;
    disk.sectors = 64;
    disk.biosNumber = 0x80;
    computer.disks.push_back(disk);
    m_model.Computers().push_back(computer);
    auto d = m_model.Disk(static_cast<unsigned int>(m_model.Computers().size() - 1), 0);
    kiv::Grub1::MBR mbr;
    mbr.bytes = Stage1(10, 0x800);
    auto image = kiv::BootImage::CreateStage15FromDisk(mbr, *d);
    image->SetExtents({{10, 1, 0x800}, {11, 1, 0x820}});
    (void)image->GetCachedContent();
    return image;
  }
  std::string Md5() const { return Testing::Capture("md5sum < " + m_image); }

  Testing::TempDir m_dir;
  Testing::BootModel m_model;
  std::string m_image;
};

void ExpectError(const std::function<void()>& f, const unsigned short* text, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage) << what;
    EXPECT_EQ(e.GetText(), Common::WString(text)) << what;
  }
}

grub_stage_extent SlotOf(const unsigned char* first, unsigned int slot) {
  return grub_stage_extent::Decode(first + 512 - slot * 8);
}

TEST_F(StageWrites, BlockListAreaAndRoom) {
  // Slot 1 holds {2, 0, 0x220}, slots 2 to 20 are zero, slot 21 is code.
  Sector first{};
  grub_stage_extent{2, 0, 0x220}.Encode(first.data() + 0x1F8);
  for (unsigned int i = 0; i < 0x1F8 - 19 * 8; ++i) first[i] = 0xCC;
  EXPECT_EQ(kiv::BootImage::BlockListRoom(first.data()), 20u);
  Sector zero{};
  EXPECT_EQ(kiv::BootImage::BlockListRoom(zero.data()), 64u);
  Sector full{};
  for (unsigned int at = 0; at < 512; at += 8) grub_stage_extent{11, 1, 0x820}.Encode(full.data() + at);
  EXPECT_EQ(kiv::BootImage::BlockListRoom(full.data()), 0u) << "no zero slot: no area";

  auto extents = [](unsigned int n) {
    std::vector<grub_stage_extent> list;
    for (unsigned int i = 0; i < n; ++i) list.push_back({100 + 2 * i, 1, static_cast<unsigned short>(0x800 + 0x20 * i)});
    return list;
  };
  for (unsigned int n : {2u, 20u, 21u}) {
    SCOPED_TRACE(n);
    auto image = Stage(first, Stage2Header("/boot/grub/menu.lst"));
    const std::vector<unsigned char> before = image->GetCache();
    image->SetExtents(extents(n));
    if (n > 20) {
      ExpectError([&] { image->AffectStageLocation(); }, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION, "21 extents");
      EXPECT_EQ(image->GetCache(), before) << "nothing changed";
      continue;
    }
    image->AffectStageLocation();
    const unsigned char* c = image->GetCache().data();
    for (unsigned int slot = 1; slot <= 20; ++slot) {
      if (slot < n) {
        EXPECT_EQ(SlotOf(c, slot), extents(n)[slot]) << slot;
      } else {
        EXPECT_TRUE(SlotOf(c, slot).IsUnused()) << slot;
      }
    }
    EXPECT_EQ(c[0x1F8 - 20 * 8 + 7], 0xCC) << "slot 21, the code, untouched";
  }
  auto image = Stage(full, Stage2Header("/boot/grub/menu.lst"));
  ExpectError([&] { image->AffectStageLocation(); }, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION, "no zero slot");
}

TEST_F(StageWrites, StageDevice) {
  const std::string menu = "/boot/grub/menu.lst";
  struct Case {
    const char* what;
    unsigned char drive, index;  // stored at 0x20B and 0x20A
    std::string path;            // the stored configuration path
    unsigned int setDrive, setIndex;
    bool keep;
    unsigned char wantDrive, wantIndex;
    std::string wantPath;
  } cases[] = {
      {"own disk, already right", 0xFF, 2, menu, 0x80, 2, true, 0xFF, 2, menu},
      {"0x80 stored for the own disk", 0x80, 2, menu, 0x80, 2, true, 0xFF, 2, menu},
      {"device path replaced", 0xFF, 0, "(hd1,0)" + menu, 0x80, 2, true, 0xFF, 2, "(hd0,2)" + menu},
      {"plain path given a device", 0xFF, 2, menu, 0x80, 2, false, 0xFF, 2, "(hd0,2)" + menu},
      {"a second disk names its own hd", 0xFF, 0, "(hd0,0)" + menu, 0x81, 1, true, 0x81, 1, "(hd1,1)" + menu},
      {"path ending at 0x26F fits", 0xFF, 2, "/" + std::string(80, 'a'), 0x80, 2, false, 0xFF, 2,
       "(hd0,2)/" + std::string(80, 'a')},
      {"path ending at 0x270 does not", 0xFF, 2, "/" + std::string(81, 'a'), 0x80, 2, false, 0xFF, 2,
       "/" + std::string(81, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sector header = Stage2Header(c.path);
    header[0x0B] = c.drive;
    header[0x0A] = c.index;
    header[0x08] = header[0x09] = 0xFF;
    auto image = Stage(Sector{}, header);
    image->SetStageDevice(c.setDrive, c.setIndex, c.keep);
    const unsigned char* cache = image->GetCache().data();
    EXPECT_EQ(cache[0x20B], c.wantDrive);
    EXPECT_EQ(cache[0x20A], c.wantIndex);
    EXPECT_EQ(cache[0x208], 0xFF);
    EXPECT_EQ(cache[0x209], 0xFF);
    EXPECT_EQ(kiv::StageHeader(cache).GetConfigPath(), c.wantPath);
  }

  // A stage1.5: install_partition always 0xFFFFFFFF, the stage2 device
  // after the version string.
  Sector s15 = Stage2Header(std::string("\x01\x02\x80\x00", 4) + "/boot/grub/stage2", 2, 0x22);
  auto stage15 = Stage(Sector{}, s15);
  stage15->SetStageDevice(0x80, 3, true);
  const unsigned char* cache = stage15->GetCache().data();
  EXPECT_EQ(Common::LoadLE32(cache + 0x208), 0xFFFFFFFFu);
  EXPECT_EQ(cache[0x217], 0x01);
  EXPECT_EQ(cache[0x218], 0x02);
  EXPECT_EQ(cache[0x219], 3);
  EXPECT_EQ(cache[0x21A], 0xFF);
  EXPECT_EQ(kiv::StageHeader(cache).GetStage2Path(), "/boot/grub/stage2");

  Sector other{};
  other[0] = 0xEB;
  auto neither = Stage(Sector{}, other);
  ExpectError([&] { neither->SetStageDevice(0x80, 0, true); }, TEXT_KIV_GRUB1_INVALID_STAGE, "no stage");
}

TEST_F(StageWrites, CommitWritesOnlyChangesInsideTheDisk) {
  Sector first{};
  grub_stage_extent{11, 1, 0x820}.Encode(first.data() + 0x1F8);
  auto image = Stage(first, Stage2Header("/boot/grub/menu.lst"));
  const std::string untouched = Md5();
  image->CommitChanges();
  EXPECT_EQ(Md5(), untouched) << "the stage on disk is already right";

  image->SetStageDevice(0x80, 4, false);
  image->CommitChanges();
  EXPECT_NE(Md5(), untouched);
  const std::vector<unsigned char> onDisk = Testing::ReadFile(m_image, 10 * 512, 1024);
  EXPECT_EQ(onDisk, image->GetCache());
  EXPECT_EQ(kiv::StageHeader(onDisk.data()).GetConfigPath(), "(hd0,4)/boot/grub/menu.lst");
  const std::string written = Md5();
  image->CommitChanges();
  EXPECT_EQ(Md5(), written) << "a second commit writes nothing";

  // Extents read from a disk may name sectors it does not have.
  for (const std::vector<grub_stage_extent>& bad :
       {std::vector<grub_stage_extent>{{10, 1, 0x800}, {60, 5, 0x820}},
        std::vector<grub_stage_extent>{{10, 1, 0x800}, {0xFFFFFFFF, 1, 0x820}}}) {
    image->SetExtents(bad);
    image->SetStageDevice(0x80, 5, false);
    ExpectError([&] { image->CommitChanges(); }, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION, "past the disk");
    EXPECT_EQ(Md5(), written);
  }
}

}  // namespace
