// A plain computer with its own couple computer: the engine reads the GPT
// disk the classic model leaves alone, and the volume refresh brings its
// partitions back as GPT holders.

#include <gtest/gtest.h>

#include <vector>

#include "fdisk/bridge.h"
#include "fdisk/plain_computer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/bridge_install.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/ver2c/utility.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/temp_dir.h"

namespace plain_computer_bridge_test {

namespace Key = Fdisk::NamedVars::Key;

class EmulatedTestComputer : public Testing::ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;
  bool IsEmulated() const override { return emulated; }
  bool emulated = false;
};

class PlainComputerBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Old::InstallBridgeServices();
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
    m_image = m_dir.Join("gpt.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 16M " + m_image + " && sgdisk -n 1:2048:+2M -t 1:0700 "
                                "-n 2:0:+1M -t 2:0C01 -n 3:0:+3M -t 3:8300 " + m_image + " > /dev/null"),
              0);
    m_previous = Fdisk::Old::InstallLocalComputer();
  }
  void TearDown() override { Fdisk::Stage::SetComputerMaker(m_previous); }

  // Starts the computer's couple and lists its disks there.
  static Fdisk::Computer* Couple(EmulatedTestComputer& classic) {
    classic.StartCoupleComputer();
    (void)classic.SbPlatformRefresh(kPlatformRefreshEasyVol);
    return classic.GetCoupleComputer();
  }
  static std::vector<Fdisk::Old::GptHolder*> GptHolders(holder_list& list) {
    std::vector<Fdisk::Old::GptHolder*> out;
    for (holder* h = list.GetFirst(); h; h = h->GetNext())
      if (auto* g = dynamic_cast<Fdisk::Old::GptHolder*>(h)) out.push_back(g);
    return out;
  }

  Testing::TempDir m_dir;
  std::string m_image;
  Fdisk::Stage::ComputerMaker m_previous;
};

TEST_F(PlainComputerBridgeTest, GptPartitionsTheEngineReadsComeBackAsHoldersWithStableIds) {
  EmulatedTestComputer classic({m_image});
  classic.SetMakesHandlers(true);
  stddisk* disk = classic.Disk(1);
  disk->SetUnsupPartStruc(0xEE);
  Fdisk::Computer* couple = Couple(classic);
  ASSERT_TRUE(couple);
  disk_easy_vol* easy = classic.GetEasyVolDisk();
  ASSERT_TRUE(easy);

  classic.RefreshVolumes();
  std::vector<Fdisk::Old::GptHolder*> first = GptHolders(easy->GetOrigHolderList());
  // One holder per partition, none for the reserved one.
  ASSERT_EQ(first.size(), 2u);
  std::vector<unsigned int> ids;
  std::vector<unsigned long long> starts;
  for (auto* g : first) {
    ids.push_back(g->GetId());
    unsigned int count = 0;
    const vol_location* l = nullptr;
    g->GetVolLocations(count, l);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(l[0].diskId, disk->GetDiskId());
    starts.push_back(l[0].first);
    ASSERT_TRUE(g->GetVolHandler());
    EXPECT_EQ(g->GetVolHandler()->GetDiskBegin(), l[0].first);
  }
  EXPECT_EQ(starts, (std::vector<unsigned long long>{2048, 2048 + 4096 + 2048}));
  EXPECT_EQ(GptHolders(easy->GetHolderList()).size(), 2u);

  classic.RefreshVolumes();
  std::vector<Fdisk::Old::GptHolder*> second = GptHolders(easy->GetOrigHolderList());
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i]->GetId(), ids[i]);
    EXPECT_FALSE(second[i]->GetStaleMark());
  }
  std::vector<unsigned int> current;
  for (auto* g : GptHolders(easy->GetHolderList())) current.push_back(g->GetId());
  EXPECT_EQ(current, ids);

  // The couple's disk of a plain computer is not emulated.
  Fdisk::Disk* engine = Fdisk::Utility::GetDisk(Fdisk::NamedVars::Get(couple->GetProperties(), Key::StageID),
                                                couple->GetID(), disk->GetDiskId());
  EXPECT_FALSE(Fdisk::NamedVars::Get(engine->GetProperties(), Key::Emulated));
  easy->GetHolderList().Clear();
  easy->GetOrigHolderList().Clear();
  classic.CloseCoupleComputer();
}

TEST_F(PlainComputerBridgeTest, AnEmulatedComputersDisksAreEmulatedAndItsGptHoldersLinux) {
  EmulatedTestComputer classic({m_image});
  classic.emulated = true;
  classic.SetMakesHandlers(true);
  stddisk* disk = classic.Disk(1);
  disk->SetUnsupPartStruc(0xEE);
  Fdisk::Computer* couple = Couple(classic);
  ASSERT_TRUE(couple);
  classic.RefreshVolumes();

  Fdisk::Disk* engine = Fdisk::Utility::GetDisk(Fdisk::NamedVars::Get(couple->GetProperties(), Key::StageID),
                                                couple->GetID(), disk->GetDiskId());
  EXPECT_TRUE(Fdisk::NamedVars::Get(engine->GetProperties(), Key::Emulated));
  // The emulated machine's platform state is 3: its GPT partitions are offered as Linux ones.
  std::vector<Fdisk::Old::GptHolder*> holders = GptHolders(classic.GetEasyVolDisk()->GetOrigHolderList());
  ASSERT_EQ(holders.size(), 2u);
  for (auto* g : holders) EXPECT_EQ(g->GetPartitionType(), 0x83);
  classic.GetEasyVolDisk()->GetHolderList().Clear();
  classic.GetEasyVolDisk()->GetOrigHolderList().Clear();
  classic.CloseCoupleComputer();
}

TEST_F(PlainComputerBridgeTest, ADynamicVolumeCreatedThroughTheClassicModel) {
  std::vector<std::string> images;
  for (int i = 0; i < 2; ++i) {
    images.push_back(m_dir.Join("raw" + std::to_string(i) + ".img"));
    ASSERT_EQ(Testing::RunShell("truncate -s 32M " + images.back()), 0);
  }
  auto script = std::make_shared<Testing::LdmScript>();
  Testing::ScriptedLdmDriver::Installer installer(script);
  EmulatedTestComputer classic(images);
  classic.SetMakesHandlers(true);
  const unsigned int d0 = classic.Disk(1)->GetDiskId();
  Testing::LdmScript::Volume free;
  free.pieces.emplace(1, Fdisk::LDMSubdiskLocation(d0, 20000, 30000, 0, 0, 0, 1, 1));
  free.size = 30000;
  free.type = Fdisk::LdmVolTypeUnknown;
  free.state = Fdisk::LdmVolStateUnknown;
  reinterpret_cast<unsigned char*>(&free.groupGuid)[0] = 0x77;
  script->volumes.push_back(free);
  ASSERT_TRUE(Couple(classic));
  classic.RefreshVolumes();
  disk_easy_vol* easy = classic.GetEasyVolDisk();

  // A spanned volume after a model partition of 10,000 sectors on the first disk.
  vol_location where;
  where.diskId = d0;
  where.platformDiskNumber = classic.Disk(1)->GetNumber();
  where.first = 2048;
  where.count = 10000;
  Fdisk::Old::GptHolder model(easy, new vol_location[1]{where}, 10000, FdiskGuid{}, FdiskGuid{}, nullptr);
  create_part_params params;
  holder* made = Bridge::CreatePartition(true, &model, params, 10000, easy, false);
  ASSERT_TRUE(made);
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0].what, "CreatePortion");
  EXPECT_TRUE(dynamic_cast<Fdisk::Old::LdmHolder*>(made));
  EXPECT_TRUE(easy->GetHolderList().Contains(made));
  EXPECT_EQ(made->GetRestoredId(), model.GetId());
  ASSERT_TRUE(made->GetVolHandler());
  unsigned int count = 0;
  const vol_location* l = nullptr;
  made->GetVolLocations(count, l);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(l[0].diskId, d0);
  EXPECT_EQ(l[0].count, 10240u);
  // The engine's report of the volume is the holder of the same id.
  holder* reported = nullptr;
  for (holder* h = easy->GetOrigHolderList().GetFirst(); h; h = h->GetNext())
    if (h->GetId() == made->GetId()) reported = h;
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->GetVolHandler(), made->GetVolHandler());

  easy->GetHolderList().Clear();
  easy->GetOrigHolderList().Clear();
  classic.CloseCoupleComputer();
}

}  // namespace
