#include "fdisk/ver2c/old/fdisk_disk_old.h"

#include <gtest/gtest.h>

#include <vector>

#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_engine.h"
#include "testing/temp_dir.h"

namespace fdisk_disk_old_test {

namespace Key = Fdisk::NamedVars::Key;
using DiskList = std::vector<stddisk*>;

class EmulatedComputer : public Testing::ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;
  bool IsEmulated() const override { return true; }
};

class GptCounter : public Fdisk::LocationVisitor {
 public:
  // Partitions only: free gaps carry no partition GUID.
  void ProcessGpt(Fdisk::GptLocation* location) override {
    if (!(location->GetGuid() == Fdisk::Guid())) starts.push_back(location->GetStart());
  }
  std::vector<unsigned long long> starts;
};

class FdiskDiskOldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
  }
  std::string GptImage() {
    const std::string image = m_dir.Join("gpt.img");
    EXPECT_EQ(Testing::RunShell("truncate -s 16M " + image + " && sgdisk -n 1:2048:+2M -t 1:0700 -n 2:0:+1M -t 2:0C01 "
                                "-n 3:0:+3M -t 3:8300 " + image + " > /dev/null"),
              0);
    return image;
  }
  Testing::TempDir m_dir;
};

TEST_F(FdiskDiskOldTest, DiskListFunctions) {
  Fdisk::LocalComputer computer(1);
  const std::string image = m_dir.Join("a.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1M " + image), 0);
  Testing::ClassicImageDisk a(image);
  Testing::ClassicImageDisk gone(image);
  gone.Pull();

  Fdisk::Old::AddDisk(computer, &gone);
  EXPECT_FALSE(computer.GetProperties().Contains(Key::OldDiskList.Text()));
  Fdisk::Old::RemoveDisk(computer, &a);
  EXPECT_FALSE(computer.GetProperties().Contains(Key::OldDiskList.Text()));

  Fdisk::Old::AddDisk(computer, &a);
  Fdisk::Old::AddDisk(computer, &a);
  EXPECT_EQ(Fdisk::NamedVars::Get(computer.GetProperties(), Key::OldDiskList), (DiskList{&a, &a}));
  Fdisk::Old::RemoveDisk(computer, &a);
  EXPECT_TRUE(Fdisk::NamedVars::Get(computer.GetProperties(), Key::OldDiskList).empty());
  Fdisk::Old::AddDisk(computer, &a);
  Fdisk::Old::InitDisks(computer);
  EXPECT_TRUE(Fdisk::NamedVars::Get(computer.GetProperties(), Key::OldDiskList).empty());

  (void)computer.GetProperties().Set(Key::OldDiskList.Text(), 5u);
  EXPECT_THROW(Fdisk::Old::AddDisk(computer, &a), Fdisk::NamedVars::Error);
  // A mistyped list in Refresh leaves the computer empty.
  computer.Refresh();
  EXPECT_TRUE(computer.GetDisks().empty());
  computer.GetProperties().GetMap().clear();
  computer.Refresh();
  EXPECT_TRUE(computer.GetDisks().empty());
}

TEST_F(FdiskDiskOldTest, RefreshWrapsClassicDisksAndReadsTheirGpt) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  Testing::ClassicTestComputer classic({GptImage()});
  stddisk* disk = classic.Disk(1);
  ASSERT_TRUE(disk);
  disk->SetUnsupPartStruc(0xEE);
  disk->SetIface(3, 1, 2, 3);
  disk->SetCorrupted(true);

  Testing::FdiskScopedMaster master;
  Fdisk::Stage::ComputerMaker previous = Fdisk::Old::InstallLocalComputer();
  unsigned int computerId = 0;
  Fdisk::Computer& computer = Testing::FdiskOpenComputer(master, computerId);
  Fdisk::Stage::SetComputerMaker(previous);
  ASSERT_TRUE(dynamic_cast<Fdisk::LocalComputer*>(&computer));
  Fdisk::Old::InitDisks(computer);
  Fdisk::Old::AddDisk(computer, disk);
  computer.Refresh();
  ASSERT_EQ(computer.GetDisks().size(), 1u);
  const auto& [id, engine] = *computer.GetDisks().begin();
  EXPECT_EQ(id, disk->GetDiskId());
  EXPECT_EQ(engine->GetID(), disk->GetDiskId());
  const auto& bag = engine->GetProperties();
  EXPECT_EQ(Fdisk::NamedVars::Get(bag, Key::SectorSize), 512u);
  EXPECT_EQ(Fdisk::NamedVars::Get(bag, Key::HDInterfaceHost), 1u);
  EXPECT_EQ(Fdisk::NamedVars::Get(bag, Key::HDInterfaceTarget), 3u);
  EXPECT_EQ(Fdisk::NamedVars::Get(bag, Key::DiskNumber), disk->GetNumber());
  EXPECT_FALSE(Fdisk::NamedVars::Get(bag, Key::Emulated));
  EXPECT_EQ(engine->GetSimpleDisk()->GetMaxAbsSector(), disk->GetMaxAbsSector());

  // The engine reads the classic disk's GPT: three partitions.
  GptCounter counter;
  for (const auto& [pid, portion] : computer.GetPSManager().GetHeadLayer())
    if (portion.GetLocation()) portion.GetLocation()->Accept(&counter);
  EXPECT_EQ(counter.starts, (std::vector<unsigned long long>{2048, 2048 + 4096, 2048 + 4096 + 2048}));

  // No dynamic volume on it: the GPT mark stays, nothing lies below, and
  // the engine found no damage.
  EXPECT_EQ(disk->GetUnsupPartStruc(), 0xEEu);
  EXPECT_EQ(disk->GetUnderlayeredLDMPartStruc(), 0);
  EXPECT_FALSE(disk->IsCorrupted());

  // A second refresh rebuilds the same disk.
  computer.Refresh();
  ASSERT_EQ(computer.GetDisks().size(), 1u);
  EXPECT_EQ(computer.GetDisks().begin()->first, disk->GetDiskId());
}

TEST_F(FdiskDiskOldTest, EmulatedComputersDisksAreEmulated) {
  const std::string image = m_dir.Join("e.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1M " + image), 0);
  EmulatedComputer classic({image});
  std::unique_ptr<Fdisk::Disk> engine = Fdisk::Old::CreateDisk(classic.Disk(1));
  EXPECT_TRUE(Fdisk::NamedVars::Get(engine->GetProperties(), Key::Emulated));
  EXPECT_FALSE(Fdisk::NamedVars::Get(engine->GetProperties(), Key::Corrupted));
  EXPECT_TRUE(engine->Lock().IsSuccess());
  EXPECT_TRUE(engine->Unlock().IsSuccess());
}

TEST_F(FdiskDiskOldTest, RecognizeLdmOnGptPassesOtherTypes) {
  Fdisk::LocalComputer computer(1);
  for (unsigned char type : {0x42, 0x07, 0x00, 0xEF}) EXPECT_EQ(Fdisk::RecognizeLdmOnGpt(&computer, type, 1), type);
  EXPECT_EQ(Fdisk::RecognizeLdmOnGpt(nullptr, 0xEE, 1), 0xEE);
  EXPECT_EQ(Fdisk::RecognizeLdmOnGpt(&computer, 0xEE, 1), 0xEE);
}

}  // namespace
