#include "fdisk/ver2c/old/deploy.h"

#include <gtest/gtest.h>

#include <memory>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_computer.h"
#include "tests/fdisk/ver2c/old/coupled_computer.h"
#include "testing/fdisk_engine.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/temp_dir.h"

namespace deploy_test {

namespace Key = Fdisk::NamedVars::Key;

using BridgeTest::CoupledComputer;

struct GroupRecord {
  unsigned char guid[16];
  unsigned char rest[64];
};

class DeployTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk"}), "");
    m_mbr = m_dir.Join("mbr.img");
    m_gpt = m_dir.Join("gpt.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 16M " + m_mbr + " && printf 'start=2048,size=4096,type=7\\n"
                                "start=8192,size=4096,type=83\\n' | sfdisk -q " + m_mbr + " > /dev/null"),
              0);
    ASSERT_EQ(Testing::RunShell("truncate -s 16M " + m_gpt + " && sgdisk -n 1:2048:+2M " + m_gpt + " > /dev/null"), 0);
    m_previous = Fdisk::Old::InstallLocalComputer();
    unsigned int id = 0;
    m_couple = &Testing::FdiskOpenComputer(m_master, id);
    m_installer = std::make_unique<Testing::ScriptedLdmDriver::Installer>(m_script);
    m_classic = std::make_unique<CoupledComputer>(std::vector<std::string>{m_mbr, m_gpt}, m_couple);
    for (int i = 0; i < 16; ++i) m_group.guid[i] = static_cast<unsigned char>(0xA0 + i);
  }
  void TearDown() override {
    m_classic.reset();
    m_installer.reset();
    Fdisk::Stage::SetComputerMaker(m_previous);
  }
  Common::Error DeployFirstDisk() {
    return Fdisk::Old::Deploy(m_classic->Disk(1), Fdisk::PS::Mbr, reinterpret_cast<DiskGroupParameters*>(&m_group));
  }

  Testing::TempDir m_dir;
  std::string m_mbr, m_gpt;
  Testing::FdiskScopedMaster m_master;
  Fdisk::Stage::ComputerMaker m_previous;
  Fdisk::Computer* m_couple = nullptr;
  std::shared_ptr<Testing::LdmScript> m_script = std::make_shared<Testing::LdmScript>();
  std::unique_ptr<Testing::ScriptedLdmDriver::Installer> m_installer;
  std::unique_ptr<CoupledComputer> m_classic;
  GroupRecord m_group{};
};

class DiskOf : public Fdisk::LocationVisitor {
 public:
  void ProcessMbr(Fdisk::MbrLocation* l) override { disk = l->GetDiskId(); }
  void ProcessGpt(Fdisk::GptLocation* l) override { disk = l->GetDiskId(); }
  unsigned int disk = 0;
};

TEST_F(DeployTest, OnlyThisDisksPartitionsReachTheDriver) {
  int refreshed = 0;
  auto saved = Fdisk::Old::SetVolumeRefresher([&](da_computer*) { ++refreshed; });
  ASSERT_TRUE(DeployFirstDisk().IsSuccess());
  Fdisk::Old::SetVolumeRefresher(saved);

  ASSERT_EQ(m_script->calls.size(), 1u);
  const Testing::LdmScript::Call& call = m_script->calls[0];
  EXPECT_EQ(call.what, "Deploy");
  ASSERT_FALSE(call.portionIds.empty());
  const Fdisk::PortionMap& head = m_couple->GetPSManager().GetHeadLayer();
  for (unsigned int id : call.portionIds) {
    DiskOf visitor;
    head.at(id).GetLocation()->Accept(&visitor);
    EXPECT_EQ(visitor.disk, m_classic->Disk(1)->GetDiskId());
  }
  EXPECT_EQ(call.diskIds.size(), 2u);
  const Fdisk::Guid group = Fdisk::NamedVars::Get(call.request, Key::GroupGuid);
  EXPECT_EQ(std::memcmp(&group, m_group.guid, 16), 0);
  EXPECT_EQ(refreshed, 1);
  EXPECT_FALSE(m_classic->GetNeedRebootObligatoryAfter());
}

TEST_F(DeployTest, RebootRequiredIsSuccessWithTheMark) {
  m_script->deployResult = Common::Error(COMMON_LOCATION, 0x100C0E);
  int refreshed = 0;
  auto saved = Fdisk::Old::SetVolumeRefresher([&](da_computer*) { ++refreshed; });
  EXPECT_TRUE(DeployFirstDisk().IsSuccess());
  Fdisk::Old::SetVolumeRefresher(saved);
  EXPECT_TRUE(m_classic->GetNeedRebootObligatoryAfter());
  EXPECT_EQ(refreshed, 0);  // the volume list is not rebuilt
}

TEST_F(DeployTest, DriverFailuresAreReturnedAfterTheRebuild) {
  m_script->deployResult = Common::Error(COMMON_LOCATION, 0x108401);
  int refreshed = 0;
  auto saved = Fdisk::Old::SetVolumeRefresher([&](da_computer*) { ++refreshed; });
  EXPECT_EQ(DeployFirstDisk().GetCode(), 0x108401u);
  Fdisk::Old::SetVolumeRefresher(saved);
  EXPECT_EQ(refreshed, 1);
  EXPECT_FALSE(m_classic->GetNeedRebootObligatoryAfter());
}

TEST(DeployWithoutCoupleTest, ComputerWithoutCouple) {
  Testing::TempDir dir;
  const std::string image = dir.Join("x.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1M " + image), 0);
  Testing::ClassicTestComputer classic({image});
  GroupRecord group{};
  EXPECT_EQ(Fdisk::Old::Deploy(classic.Disk(1), Fdisk::PS::Ldm, reinterpret_cast<DiskGroupParameters*>(&group))
                .GetCode(),
            Fdisk::ErrorCode::kNoComputer);
}

}  // namespace
