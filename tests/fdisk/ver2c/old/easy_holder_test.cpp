#include "fdisk/ver2c/old/easy_holder.h"

#include <gtest/gtest.h>

#include <vector>

#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_engine.h"
#include "testing/temp_dir.h"

namespace {

class EasyHolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
  }
  Testing::TempDir m_dir;
};

std::vector<Fdisk::Old::GptHolder*> GptHolders(stddisk& easy) {
  std::vector<Fdisk::Old::GptHolder*> out;
  for (holder* h = easy.GetOrigHolderList().GetFirst(); h; h = h->GetNext())
    if (auto* g = dynamic_cast<Fdisk::Old::GptHolder*>(h)) out.push_back(g);
  return out;
}

TEST_F(EasyHolderTest, GptPartitionsBecomeHoldersReusedAcrossRefreshes) {
  if (!Testing::HaveProgram("sgdisk")) GTEST_SKIP() << "sgdisk missing";
  const std::string image = m_dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 16M " + image + " && sgdisk -n 1:2048:+2M -t 1:0700 -n 2:0:+1M -t 2:0C01 "
                              "-n 3:0:+3M -t 3:8300 " + image + " > /dev/null"),
            0);
  Testing::ClassicTestComputer classic({image});
  stddisk* disk = classic.Disk(1);
  disk->SetUnsupPartStruc(0xEE);

  Testing::FdiskScopedMaster master;
  Fdisk::Stage::ComputerMaker previous = Fdisk::Old::InstallLocalComputer();
  unsigned int id = 0;
  Fdisk::Computer& couple = Testing::FdiskOpenComputer(master, id);
  Fdisk::Stage::SetComputerMaker(previous);
  Fdisk::Old::InitDisks(couple);
  Fdisk::Old::AddDisk(couple, disk);

  disk_easy_vol easy;
  auto refresh = [&] {
    for (auto* g : GptHolders(easy)) g->SetStaleMark(true);
    couple.Refresh();
    const Fdisk::PortionMap head = couple.GetPSManager().GetHeadLayer();
    for (const auto& [pid, portion] : head) Fdisk::Old::CreateEasyHolder(&couple, portion, &easy);
  };
  refresh();
  std::vector<Fdisk::Old::GptHolder*> first = GptHolders(easy);
  // One holder per partition, none for the reserved one.
  ASSERT_EQ(first.size(), 2u);
  std::vector<unsigned long long> starts;
  std::vector<unsigned int> ids;
  for (auto* g : first) {
    unsigned int count = 0;
    const vol_location* l = nullptr;
    g->GetVolLocations(count, l);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(l[0].diskId, disk->GetDiskId());
    starts.push_back(l[0].first);
    ids.push_back(g->GetId());
    EXPECT_NE(g->GetGptPartitionType(), nullptr);
    EXPECT_EQ(g->GetPartitionType(), 0);
    EXPECT_TRUE(g->IsPrimary());
  }
  EXPECT_EQ(starts, (std::vector<unsigned long long>{2048, 2048 + 4096 + 2048}));
  EXPECT_EQ(first[0]->GetSize(), 4096u);

  refresh();
  std::vector<Fdisk::Old::GptHolder*> second = GptHolders(easy);
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i]->GetId(), ids[i]);
    EXPECT_FALSE(second[i]->GetStaleMark());
  }

  std::unique_ptr<holder> copy(second[0]->Clone());
  EXPECT_NE(dynamic_cast<Fdisk::Old::GptHolder*>(copy.get()), nullptr);

  // A disk the classic model reads itself makes no holders.
  disk_easy_vol other;
  disk->SetUnsupPartStruc(0);
  for (const auto& [pid, portion] : couple.GetPSManager().GetHeadLayer())
    Fdisk::Old::CreateEasyHolder(&couple, portion, &other);
  EXPECT_TRUE(GptHolders(other).empty());
  easy.GetOrigHolderList().Clear();
}

}  // namespace
