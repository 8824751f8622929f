// A plain computer's volume refresh with its couple computer in the real
// stage: the engine's GPT partitions of a disk the classic reader leaves
// alone become easy volumes in both lists, keep their holders and ids across
// refreshes, leave both lists when they vanish from the disk, and keep their
// platform handlers by volume GUID.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fdisk/plain_computer.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/old/bridge_install.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace couple_refresh_test {

std::vector<holder*> Holders(const holder_list& list) {
  std::vector<holder*> out;
  for (holder* h = list.GetFirst(); h; h = h->GetNext()) out.push_back(h);
  return out;
}

std::vector<unsigned int> Ids(const holder_list& list) {
  std::vector<unsigned int> out;
  for (holder* h = list.GetFirst(); h; h = h->GetNext()) out.push_back(h->GetId());
  return out;
}

class CoupleRefresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Old::InstallBridgeServices();
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  }
  Testing::TempDir m_dir;
};

TEST_F(CoupleRefresh, EngineVolumesAsEasyVolumes) {
  const std::string image = m_dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 16M " + image + " && sgdisk -n 1:2048:+2M -t 1:0700 -n 2:0:+1M -t 2:0C01 " +
                              "-n 3:0:+3M -t 3:8300 " + image + " > /dev/null"),
            0);
  Testing::ClassicTestComputer classic({image});
  classic.Disk(1)->SetUnsupPartStruc(0xEE);
  classic.SetMakesHandlers(true);
  const Fdisk::Stage::ComputerMaker previous = Fdisk::Old::InstallLocalComputer();
  classic.StartCoupleComputer();
  Fdisk::Stage::SetComputerMaker(previous);
  ASSERT_NE(classic.GetCoupleComputer(), nullptr);

  // The platform refresh makes the easy-volume disk and hands the present
  // disks to the couple computer.
  EXPECT_FALSE(classic.SbPlatformRefresh(kPlatformRefreshEasyVol));
  disk_easy_vol* easy = classic.GetEasyVolDisk();
  ASSERT_NE(easy, nullptr);

  (void)classic.RefreshVolumes();
  const std::vector<holder*> current = Holders(easy->GetHolderList());
  ASSERT_EQ(current.size(), 2u);  // none for the reserved partition
  EXPECT_EQ(Ids(easy->GetHolderList()), Ids(easy->GetOrigHolderList()));
  for (holder* h : current) {
    EXPECT_NE(dynamic_cast<Fdisk::Old::GptHolder*>(h), nullptr);
    EXPECT_NE(h->GetVolHandler(), nullptr);
  }

  // Reported again: the same holders stay in the current list.
  (void)classic.RefreshVolumes();
  EXPECT_EQ(Holders(easy->GetHolderList()), current);
  EXPECT_EQ(Ids(easy->GetHolderList()), Ids(easy->GetOrigHolderList()));

  // Platform handlers survive the engine's refresh by volume GUID.
  std::vector<vol_handler*> handlers;
  for (holder* h : Holders(easy->GetOrigHolderList())) handlers.push_back(h->GetVolHandler());
  const unsigned int made = classic.HandlersMade();
  classic.RefreshVer2VolumesInCoupleComputer();
  EXPECT_GT(classic.HandlersMade(), made);  // the engine's refresh made new ones
  std::vector<vol_handler*> after;
  for (holder* h : Holders(easy->GetOrigHolderList())) after.push_back(h->GetVolHandler());
  EXPECT_EQ(after, handlers);

  // A partition gone from the disk leaves both lists.
  ASSERT_EQ(Testing::RunShell("sgdisk -d 3 " + image + " > /dev/null"), 0);
  const unsigned int kept = current[0]->GetId();
  (void)classic.RefreshVolumes();
  EXPECT_EQ(Ids(easy->GetHolderList()), std::vector<unsigned int>{kept});
  EXPECT_EQ(Ids(easy->GetOrigHolderList()), std::vector<unsigned int>{kept});
}

}  // namespace
