#include "fdisk/ver2c/old/create_partition.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fdisk/plain_disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/direct_create.h"
#include "fdisk/ver2c/old/easy_holder.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "fdisk/ver2c/old/ldm_free_space.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/ver2c/old/placement.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_computer.h"
#include "tests/fdisk/ver2c/old/coupled_computer.h"
#include "testing/fdisk_engine.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/temp_dir.h"

namespace create_partition_test {

using Fdisk::Old::LdmHolder;
namespace Key = Fdisk::NamedVars::Key;

// A classic computer coupled to an engine computer of the real stage, with
// an easy-volume disk at the end of its disk list; its create requests go to
// the engine side of the bridge.
class CoupledComputer : public BridgeTest::CoupledComputer {
 public:
  CoupledComputer(const std::vector<std::string>& images, Fdisk::Computer* couple)
      : BridgeTest::CoupledComputer(images, couple) {
    auto* easy = new disk_easy_vol;
    SetEasyVolDisk(easy);
    AddDisk(easy);
  }
  ~CoupledComputer() override {
    disk_easy_vol* easy = GetEasyVolDisk();
    easy->GetHolderList().Clear();
    easy->GetOrigHolderList().Clear();
    RemoveDisk(easy);
  }
  bool IsEmulated() const override { return emulated; }
  Fdisk::Computer* GetCoupleComputer() const override {
    if (gone) throw Fdisk::Stage::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoComputer);
    return BridgeTest::CoupledComputer::GetCoupleComputer();
  }
  Common::Error CreatePartition(const void* request, unsigned int size, void** result,
                                unsigned int& resultSize) override {
    return Fdisk::Old::DirectCreatePartition(GetCoupleComputer(), request, size, result, resultSize);
  }

  bool emulated = false;
  bool gone = false;  // the engine has let the couple computer go
};

vol_location* Pieces(std::vector<vol_location> pieces) {
  auto* out = new vol_location[pieces.size()];
  std::copy(pieces.begin(), pieces.end(), out);
  return out;
}

class CreatePartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> images;
    for (int i = 0; i < 2; ++i) {
      images.push_back(m_dir.Join("d" + std::to_string(i) + ".img"));
      ASSERT_EQ(Testing::RunShell("truncate -s 32M " + images.back()), 0);
    }
    m_previous = Fdisk::Old::InstallLocalComputer();
    unsigned int id = 0;
    m_couple = &Testing::FdiskOpenComputer(m_master, id);
    m_installer = std::make_unique<Testing::ScriptedLdmDriver::Installer>(m_script);
    m_classic = std::make_unique<CoupledComputer>(images, m_couple);
    m_easy = m_classic->GetEasyVolDisk();
    reinterpret_cast<unsigned char*>(&m_group)[0] = 0x77;
    d[0] = m_classic->Disk(1)->GetDiskId();
    d[1] = m_classic->Disk(2)->GetDiskId();
  }
  void TearDown() override {
    m_classic.reset();
    m_installer.reset();
    Fdisk::Stage::SetComputerMaker(m_previous);
  }

  // Free space of the disk group: (disk index, start, size) pieces.
  void Free(const std::vector<std::tuple<int, unsigned long long, unsigned long long>>& pieces) {
    Testing::LdmScript::Volume free;
    unsigned int key = 1;
    for (const auto& [disk, start, size] : pieces) {
      free.pieces.emplace(key++, Fdisk::LDMSubdiskLocation(d[disk], start, size, 0, 0, 0, 1, 1));
      free.size += size;
    }
    free.type = Fdisk::LdmVolTypeUnknown;
    free.state = Fdisk::LdmVolStateUnknown;
    free.groupGuid = m_group;
    m_script->volumes.push_back(free);
  }
  // Refreshes the couple; the reported holders also become the current ones.
  void Refresh() {
    m_couple->Refresh();
    for (const auto& [pid, portion] : m_couple->GetPSManager().GetHeadLayer())
      Fdisk::Old::CreateEasyHolder(m_couple, portion, m_easy);
    m_easy->GetHolderList().Clear();
    for (holder* h = m_easy->GetOrigHolderList().GetFirst(); h; h = h->GetNext())
      m_easy->GetHolderList().AddLast(h->Clone());
  }
  holder* FreeHolder() { return Fdisk::Old::FindFreeSpace(m_easy->GetHolderList(), m_group); }
  // A GPT partition of `size` sectors on the first disk as model.
  std::unique_ptr<Fdisk::Old::GptHolder> GptModel(unsigned long long size) {
    vol_location l;
    l.diskId = d[0];
    l.platformDiskNumber = m_classic->Disk(1)->GetNumber();
    l.first = 2048;
    l.count = size;
    return std::make_unique<Fdisk::Old::GptHolder>(m_easy, Pieces({l}), size, FdiskGuid{}, FdiskGuid{}, nullptr);
  }

  Testing::TempDir m_dir;
  Testing::FdiskScopedMaster m_master;
  Fdisk::Stage::ComputerMaker m_previous;
  Fdisk::Computer* m_couple = nullptr;
  std::shared_ptr<Testing::LdmScript> m_script = std::make_shared<Testing::LdmScript>();
  std::unique_ptr<Testing::ScriptedLdmDriver::Installer> m_installer;
  std::unique_ptr<CoupledComputer> m_classic;
  disk_easy_vol* m_easy = nullptr;
  FdiskGuid m_group{};
  unsigned int d[2] = {};
};

TEST_F(CreatePartitionTest, VirtualCreationOfAModelWithoutLayout) {
  Free({{0, 20000, 30000}, {1, 4096, 30000}});
  Refresh();
  ASSERT_TRUE(FreeHolder());
  EXPECT_EQ(FreeHolder()->GetSize(), 60000u);
  auto model = GptModel(10000);

  create_part_params params;
  Fdisk::Old::CreateReport report;
  holder* made = Fdisk::Old::CreatePartition(false, model.get(), params, 10000, m_easy, false, &report);
  ASSERT_TRUE(made);
  auto* volume = dynamic_cast<LdmHolder*>(made);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(m_easy->GetHolderList().Contains(volume));
  // A spanned layout over the model's own location, aligned.
  EXPECT_EQ(report.wantedType, 3);
  EXPECT_FALSE(report.downgraded);
  EXPECT_EQ(volume->GetSize(), 10240u);
  EXPECT_EQ(volume->GetParameters().Raid.Type, 3);
  EXPECT_NE(volume->GetId(), 0u);
  EXPECT_NE(volume->GetId(), model->GetId());
  EXPECT_EQ(volume->GetRestoredId(), model->GetId());
  EXPECT_TRUE(volume->IsPrimary());
  // Placed on the model's disk, on real free sectors, which left the free space.
  unsigned int count = 0;
  const vol_location* l = nullptr;
  volume->GetVolLocations(count, l);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(l[0].diskId, d[0]);
  EXPECT_EQ(l[0].first, 20000u);
  EXPECT_EQ(l[0].count, 10240u);
  ASSERT_TRUE(FreeHolder());
  EXPECT_EQ(FreeHolder()->GetSize(), 60000u - 10240u);
  // Nothing went to the engine.
  for (const auto& call : m_script->calls) EXPECT_NE(call.what, "CreatePortion");

  // A second volume with the same identity wanted: exact sizes, given id.
  create_part_params same;
  same.partitionId = 5151;
  same.restoredId = 77;
  holder* again = Fdisk::Old::CreatePartition(false, model.get(), same, 10000, m_easy, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetId(), 5151u);
  EXPECT_EQ(again->GetRestoredId(), 77u);
  EXPECT_EQ(again->GetSize(), 10000u);
  again->GetVolLocations(count, l);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(l[0].first, 30240u);
  EXPECT_EQ(FreeHolder()->GetSize(), 60000u - 10240u - 10000u);

  // Giving the first back merges its sectors into the free piece again.
  ASSERT_TRUE(volume->Delete(0, nullptr));
  EXPECT_EQ(FreeHolder()->GetSize(), 60000u - 10000u);
}

TEST_F(CreatePartitionTest, AMirrorThatCannotBePlacedBecomesSimpleAndSaysSo) {
  Free({{0, 20000, 30000}});
  Refresh();
  ExtraPartitionParameters ep;
  ep.PSType = Fdisk::Old::kParamsDynamic;
  ep.Scheme.ldm.VolumeType = 5;
  Fdisk::Old::VolumeLayout layout;
  layout.type = 5;
  layout.members = {{0, {{0, 8192, 0}}}, {1, {{0, 8192, 0}}}};
  Fdisk::Old::RaidFromLayout(layout, ep.Raid);
  LdmHolder model(m_easy, 2, Pieces({vol_location{}, vol_location{}}), 8192, 0, ep);
  FreeExtraPartitionParameters(ep);
  bool mirror = false;
  ASSERT_TRUE(Fdisk::Old::IsLdmMirror(&model, mirror).IsSuccess());
  ASSERT_TRUE(mirror);

  create_part_params params;
  Fdisk::Old::CreateReport report;
  holder* made = Fdisk::Old::CreatePartition(false, &model, params, 8192, m_easy, false, &report);
  ASSERT_TRUE(made);
  EXPECT_TRUE(report.downgraded);
  EXPECT_EQ(report.wantedType, 5);
  EXPECT_EQ(report.placedType, 2);
  ExtraPartitionParameters filled;
  ASSERT_TRUE(made->Fill(filled));
  EXPECT_EQ(filled.Raid.Type, 2);
  EXPECT_EQ(filled.Scheme.ldm.VolumeType, 2u);
  EXPECT_EQ(filled.Raid.MemberCount, 1u);
  FreeExtraPartitionParameters(filled);
  EXPECT_TRUE(Fdisk::Old::IsLdmMirror(made, mirror).IsSuccess());
  EXPECT_FALSE(mirror);

  // More than the layout holds: the simple volume the model has room for.
  create_part_params more;
  holder* rest = Fdisk::Old::CreatePartition(false, &model, more, 100000, m_easy, false, &report);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(report.downgraded);
  EXPECT_EQ(report.size, 8192u);
  EXPECT_EQ(rest->GetSize(), 8192u);

  // With no free space left nothing is made.
  holder* free = FreeHolder();
  ASSERT_TRUE(free);
  m_easy->GetHolderList().Remove(free);
  delete free;
  create_part_params none;
  EXPECT_EQ(Fdisk::Old::CreatePartition(false, &model, none, 4096, m_easy, false, &report), nullptr);
  EXPECT_TRUE(report.placement.Failed());
}

TEST_F(CreatePartitionTest, RealCreationGoesThroughTheEngineAndComesBackAsHolder) {
  Free({{0, 20000, 30000}, {1, 4096, 30000}});
  Refresh();
  auto model = GptModel(10000);
  // A GPT disk: the one placed request is sent without the retaining keys.
  m_classic->Disk(1)->SetUnsupPartStruc(0xEE);
  m_classic->emulated = true;
  // The classic computer's own volume refresh keeps reported volumes with a handler.
  m_classic->SetMakesHandlers(true);

  create_part_params params;
  params.partitionId = 6262;
  params.restoredId = 9;
  holder* made = Fdisk::Old::CreatePartition(true, model.get(), params, 10000, m_easy, true);
  ASSERT_EQ(m_script->calls.size(), 1u);
  const auto& sent = m_script->calls[0].request;
  EXPECT_EQ(m_script->calls[0].what, "CreatePortion");
  EXPECT_EQ(Fdisk::NamedVars::Get(sent, Key::VolumeType), Fdisk::LdmVolTypeSimple);
  EXPECT_EQ(Fdisk::NamedVars::Get(sent, Key::VolumeSize), 10000u);
  const auto requests = Fdisk::NamedVars::Get(sent, Key::OpRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].diskId, d[0]);
  EXPECT_EQ(requests[0].size, 10000u);  // exact: no alignment
  // The request travels with its four flags: the retaining ones stay off.
  EXPECT_FALSE(Fdisk::NamedVars::GetOptional(sent, Key::PrimaryFlag, true));
  EXPECT_FALSE(Fdisk::NamedVars::GetOptional(sent, Key::ActiveBootStatus, true));
  EXPECT_FALSE(Fdisk::NamedVars::GetOptional(sent, Key::RetainingVolume, true));
  EXPECT_TRUE(Fdisk::NamedVars::Get(sent, Key::ForceRawMode));
  EXPECT_TRUE(Fdisk::NamedVars::Get(sent, Key::RealOperation));

  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetId(), 6262u);
  EXPECT_EQ(made->GetRestoredId(), 9u);
  EXPECT_TRUE(m_easy->GetHolderList().Contains(made));
  holder* reported = Fdisk::Old::FindInOrig(m_easy, 6262);
  ASSERT_TRUE(reported);
  EXPECT_NE(reported, made);
  unsigned int count = 0;
  const vol_location* l = nullptr;
  made->GetVolLocations(count, l);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(l[0].diskId, d[0]);
  EXPECT_EQ(l[0].count, 10000u);

  // A driver that refuses creates nothing.
  m_script->createResult = Common::Error(COMMON_LOCATION, 0x108001);
  create_part_params other;
  EXPECT_EQ(Fdisk::Old::CreatePartition(true, model.get(), other, 10000, m_easy, false), nullptr);
}

TEST_F(CreatePartitionTest, ACoupleComputerTheEngineLetGoCreatesNothing) {
  Free({{0, 20000, 30000}});
  Refresh();
  auto model = GptModel(10000);
  m_classic->gone = true;
  for (bool real : {false, true}) {
    create_part_params params;
    holder* made = nullptr;
    ASSERT_NO_THROW(made = Fdisk::Old::CreatePartition(real, model.get(), params, 10000, m_easy, false)) << real;
    EXPECT_EQ(made, nullptr);
  }
  EXPECT_TRUE(m_script->calls.empty());
  m_classic->gone = false;
}

}  // namespace
