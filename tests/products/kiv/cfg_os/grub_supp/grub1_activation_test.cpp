// The boot sector of a re-activated GRUB legacy: the boot drive and stage
// fields it is patched with, and a write that keeps the partition table on
// disk and can be retried after a failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "products/kiv/cfg_os/grub_supp/grub1_activation.h"
#include "testing/boot_model.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/grub_supp/grub_test_disks.h"

namespace grub1_activation_test {

kiv::Grub1::MBR WithDrive(unsigned char drive) {
  kiv::Grub1::MBR mbr;
  mbr.bytes = GrubTest::Stage1(1, 0x200);
  mbr.bytes[kiv::Grub1::MBR::kBootDrive] = drive;
  return mbr;
}

TEST(GrubStartImage, BootDriveAndStageFields) {
  struct Case {
    unsigned char stored;
    unsigned int owner;
    unsigned char expected;
  } cases[] = {{0xFF, 0x80, 0xFF}, {0xFF, 0x81, 0x81}, {0x81, 0x80, 0xFF}, {0x80, 0x80, 0x80}, {0x81, 0x81, 0x81}};
  for (const Case& c : cases) {
    kiv::Grub1::StartImage start(nullptr, WithDrive(c.stored));
    EXPECT_EQ(start.SetBootDrive(0x80, c.owner), c.stored != c.expected) << int(c.stored) << " " << c.owner;
    EXPECT_EQ(start.GetWorkingCopy().BootDrive(), c.expected) << int(c.stored) << " " << c.owner;
    EXPECT_EQ(start.GetDiskCopy().BootDrive(), c.stored);
  }

  struct Address {
    unsigned short stored;
    unsigned short segment;
    unsigned short expected;
  } addresses[] = {{0x8000, 0x200, 0x2000}, {0x7C05, 0x800, 0x8005}, {0x2000, 0x800, 0x8000}};
  for (const Address& a : addresses) {
    kiv::Grub1::MBR mbr = WithDrive(0xFF);
    Common::StoreLE16(mbr.bytes.data() + 0x42, a.stored);
    kiv::Grub1::StartImage start(nullptr, mbr);
    start.SetStageLocation({123456, 1, a.segment});
    const kiv::Grub1::MBR& w = start.GetWorkingCopy();
    EXPECT_EQ(Common::LoadLE16(w.bytes.data() + 0x42), a.expected) << std::hex << a.stored;
    EXPECT_EQ(w.StageSector(), 123456u);
    EXPECT_EQ(w.StageSegment(), a.segment);
  }
}

class GrubStartImageWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    m_image = m_dir.Join("disk.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 8M " + m_image + " && echo 'start=2048, type=83' | sfdisk -q " + m_image), 0);
    std::vector<unsigned char> sector = Testing::ReadFile(m_image, 0, 512);
    std::copy(sector.begin() + 0x1B8, sector.end(), m_read.bytes.begin() + 0x1B8);
    const GrubTest::Sector stage1 = GrubTest::Stage1(1, 0x200);
    std::copy(stage1.begin(), stage1.begin() + 0x1B8, m_read.bytes.begin());
    Testing::WriteFile(m_image, 0, std::vector<unsigned char>(m_read.bytes.begin(), m_read.bytes.end()));
    Testing::BootModelComputer computer;
    computer.disks.push_back(Testing::DiskRowFromImage(m_image));
    m_model.Computers().push_back(computer);
    m_file = Testing::FileDisk::Open(m_image);
    ASSERT_TRUE(m_file);
  }
  std::string Md5() const { return Testing::Capture("md5sum < " + m_image); }
  std::string Table() const { return Testing::Capture("sfdisk -d " + m_image + " | grep start="); }

  Testing::TempDir m_dir;
  Testing::BootModel m_model;
  std::string m_image;
  kiv::Grub1::MBR m_read;
  std::unique_ptr<Testing::FileDisk> m_file;
};

TEST_F(GrubStartImageWrites, OnlyStage1IsWrittenAndTheTableStays) {
  auto root = m_model.Disk(0, 0);
  auto layout = kiv::GrubLayout::Create(*root, std::move(m_file));
  kiv::Grub1::StartImage start(layout, m_read);
  const std::string untouched = Md5();
  start.Commit();
  EXPECT_EQ(Md5(), untouched) << "nothing changed: nothing written";

  // A restore rewrote the table after the activator read the sector.
  ASSERT_EQ(Testing::RunShell("echo 'start=4096, type=83' | sfdisk -q " + m_image), 0);
  const std::string table = Table();
  const std::vector<unsigned char> signature = Testing::ReadFile(m_image, 0x1B8, 8);
  start.SetStageLocation({4096, 1, 0x800});
  start.Commit();
  EXPECT_EQ(Table(), table) << "the table on disk is kept";
  EXPECT_EQ(Testing::ReadFile(m_image, 0x1B8, 8), signature);
  kiv::Grub1::MBR now;
  const std::vector<unsigned char> sector = Testing::ReadFile(m_image, 0, 512);
  std::copy(sector.begin(), sector.end(), now.bytes.begin());
  EXPECT_TRUE(now.Check());
  EXPECT_EQ(now.StageSector(), 4096u);
  EXPECT_EQ(now.StageSegment(), 0x800u);
  const std::string written = Md5();
  start.Commit();
  EXPECT_EQ(Md5(), written);
}

TEST_F(GrubStartImageWrites, FailedWriteIsRetried) {
  auto root = m_model.Disk(0, 0);
  auto faulty = std::make_unique<Testing::FaultyDisk>(m_file.get());
  Testing::FaultyDisk* fault = faulty.get();
  fault->FailCall(2);  // the write after the fresh read
  auto layout = kiv::GrubLayout::Create(*root, std::move(faulty));
  kiv::Grub1::StartImage start(layout, m_read);
  start.SetStageLocation({5000, 1, 0x800});
  const std::string untouched = Md5();
  EXPECT_THROW(start.Commit(), Common::Error);
  EXPECT_EQ(Md5(), untouched);
  EXPECT_EQ(start.GetDiskCopy().StageSector(), 1u) << "the disk copy stays as read";
  const unsigned int calls = fault->Calls();
  start.Commit();
  EXPECT_EQ(fault->Calls(), calls + 2) << "one read, one write of the boot sector";
  EXPECT_EQ(Common::LoadLE32(Testing::ReadFile(m_image, 0x44, 4).data()), 5000u);
  EXPECT_EQ(start.GetDiskCopy().StageSector(), 5000u);
}

}  // namespace
