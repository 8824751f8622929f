// Basic MBR disks made dynamic through the dynamic-disk driver's deploy,
// checked with ldmtool, and dynamic disks made basic again by its remove.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace deploy_test {

using Testing::Quote;
namespace Key = Fdisk::NamedVars::Key;

constexpr unsigned long long kSectors = 16 * 2048;

class Machine {
 public:
  Machine() {
    error = Testing::MissingPrograms({"ldmtool", "jq", "sfdisk", "cmp"});
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
  }
  // A basic MBR disk with one partition.
  unsigned int AddBasic(const std::string& name) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(kSectors * 512) + " " + Quote(path) +
                                " && printf '2048,4096,7\\n' | sfdisk -q " + Quote(path) + " >/dev/null"),
              0);
    images.push_back(path);
    files.push_back(Testing::FileDisk::Open(path, 512, Testing::FdiskGeometry{63, 254}));
    return computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(files.back().get()));
  }
  // The pool's dynamic-disk driver, or one made over the engine's layers
  // when a machine of basic disks keeps none.
  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    ldm = nullptr;
    for (const auto& [id, d] : factory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) ldm = found;
    if (ldm != nullptr) return;
    own = std::make_unique<Fdisk::PSLdmDriver>();
    (void)own->GetProperties().Set(Key::StageID, master.RealStageId());
    (void)own->GetProperties().Set(Key::ComputerID, computerId);
    ASSERT_TRUE(own->Refresh(manager().GetRawLayer(), manager().GetHeadLayer()).IsSuccess());
    ldm = own.get();
  }
  // The head layer's MBR portions (partitions and free space) of a disk.
  Fdisk::PortionMap PortionsOf(unsigned int diskId) {
    Fdisk::PortionMap out;
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      auto* mbr = dynamic_cast<Fdisk::MbrLocation*>(p.GetLocation());
      if (mbr != nullptr && mbr->GetDiskId() == diskId) out.emplace(id, p);
    }
    return out;
  }
  std::string Tool(const std::string& command) const {
    std::string args;
    for (const std::string& i : images) args += " -d " + Quote(i);
    return Testing::Capture("ldmtool" + args + " " + command + " 2>/dev/null");
  }
  std::string GroupGuid() const { return Tool("scan | jq -j '.[0]'"); }

  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::PSDriverFactory& factory() { return computer().GetPSDriverFactory(); }

  std::string error;
  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::string> images;
  Fdisk::PSLdmDriver* ldm = nullptr;
  std::unique_ptr<Fdisk::PSLdmDriver> own;
};

TEST(LdmDeploy, TwoBasicDisksJoinOneNewGroupEachOnce) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const unsigned int a = m.AddBasic("a.img"), b = m.AddBasic("b.img");
  m.Load();
  Fdisk::PortionMap portions = m.PortionsOf(a);
  ASSERT_GE(portions.size(), 2u) << "a partition and free space";
  for (const auto& [id, p] : m.PortionsOf(b)) portions.emplace(id, p);
  const Fdisk::NamedVars::VarContainer none;
  // The raw-portion form looks the disks up on the engine.
  const Common::Error e = m.ldm->Deploy(m.factory(), m.manager().GetRawLayer(), portions, none);
  ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
  EXPECT_EQ(m.Tool("scan | jq -j length"), "1");
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j .name"), "OrvantaDg0");
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'"), "2");
  // Each disk's partition became a volume of the group.
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.volumes | length'"), "2");

  // Now dynamic: the check pass refuses before converting anything.
  m.Load();
  const unsigned int c = m.AddBasic("c.img");
  m.Load();
  const std::string before = Testing::Capture("md5sum < " + Quote(m.images[2]));
  Fdisk::PortionMap refused = m.PortionsOf(c);
  // A portion whose disk the group already holds: its 0x42 partition is
  // hidden from the head layer, so ask with the MBR driver's layer.
  for (const auto& [id, layer] : m.manager().GetLayersPool())
    for (const auto& [pid, p] : layer)
      if (auto* mbr = dynamic_cast<Fdisk::MbrLocation*>(p.GetLocation()); mbr != nullptr && mbr->GetDiskId() == a)
        refused.emplace(pid, p);
  Fdisk::DiskMap disks;
  for (const auto& [id, d] : m.computer().GetDisks()) disks[id] = d;
  EXPECT_EQ(m.ldm->Deploy(m.factory(), disks, refused, none).GetCode(), Fdisk::ErrorCode::kLdmInvalidDiskType);
  EXPECT_EQ(Testing::Capture("md5sum < " + Quote(m.images[2])), before) << "nothing converted";
}

TEST(LdmDeploy, RemoveRefusesADiskWithVolumesUnlessCleaningUp) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const unsigned int a = m.AddBasic("a.img"), b = m.AddBasic("b.img");
  m.Load();
  Fdisk::PortionMap portions = m.PortionsOf(a);
  for (const auto& [id, p] : m.PortionsOf(b)) portions.emplace(id, p);
  const Fdisk::NamedVars::VarContainer none;
  ASSERT_TRUE(m.ldm->Deploy(m.factory(), m.manager().GetRawLayer(), portions, none).IsSuccess());
  m.Load();
  // The volume on the first disk.
  Fdisk::PortionMap volumeOfA;
  for (const auto& [id, p] : m.ldm->GetLayer())
    if (auto* l = dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()); l != nullptr && !p.IsEmpty())
      for (const auto& [key, piece] : l->GetLocationList())
        if (piece.GetDiskId() == a) volumeOfA.emplace(id, p);
  ASSERT_EQ(volumeOfA.size(), 1u);
  const std::string disks = m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'");
  try {
    (void)m.ldm->Remove(m.factory(), m.manager().GetRawLayer(), volumeOfA, none);
    ADD_FAILURE() << "a disk with volumes became basic";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmDiskNotEmpty);
  }
  EXPECT_TRUE(m.ldm->RestartRequired());
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'"), disks);

  // A clean-up without RealOperation changes memory only.
  const std::string image = Testing::Capture("md5sum < " + Quote(m.images[1]));
  Fdisk::NamedVars::VarContainer cleanup;
  (void)cleanup.Set(Key::RemoveCleanup, true);
  m.Load();
  ASSERT_TRUE(m.ldm->Remove(m.factory(), m.manager().GetRawLayer(), volumeOfA, cleanup).IsSuccess());
  EXPECT_EQ(m.ldm->GetLocalLdmComputer()->groups->FindByName("Volume1") == nullptr &&
                m.ldm->GetLocalLdmComputer()->groups->FindByName("Volume2") == nullptr,
            false)
      << "the other disk's volume stays";
  EXPECT_EQ(Testing::Capture("md5sum < " + Quote(m.images[1])), image);

  // A real clean-up takes the disk and its volume out of the group on the
  // disks.
  (void)cleanup.Set(Key::RealOperation, true);
  m.Load();
  ASSERT_TRUE(m.ldm->Remove(m.factory(), m.manager().GetRawLayer(), volumeOfA, cleanup).IsSuccess());
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '\"\\(.disks | length) \\(.volumes | length)\"'"),
            "1 1");
}

}  // namespace deploy_test
