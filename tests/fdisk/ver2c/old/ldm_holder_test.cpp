#include "fdisk/ver2c/old/ldm_holder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fdisk/plain_disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/easy_holder.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "fdisk/ver2c/old/ldm_free_space.h"
#include "fdisk/ver2c/old/placement.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_computer.h"
#include "tests/fdisk/ver2c/old/coupled_computer.h"
#include "testing/classic_vol_handler.h"
#include "testing/fdisk_engine.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/temp_dir.h"

namespace ldm_holder_test {

using Fdisk::Old::LdmHolder;
namespace Key = Fdisk::NamedVars::Key;

// Parameters of a dynamic volume: members of extents (start, size, disk
// number), the layout block owned by the caller.
ExtraPartitionParameters Params(int type, const std::vector<std::vector<unsigned long long>>& members) {
  Fdisk::Old::VolumeLayout layout;
  layout.type = type;
  unsigned int plex = 0;
  for (const auto& sizes : members) {
    Fdisk::Old::LayoutMember member;
    member.plexIndex = plex++;
    for (unsigned long long size : sizes) member.extents.push_back({100, size, 1});
    layout.members.push_back(member);
  }
  ExtraPartitionParameters params;
  params.PSType = Fdisk::Old::kParamsDynamic;
  params.Scheme.ldm.VolumeType = static_cast<unsigned int>(type);
  params.Primary = true;
  params.Numbers[0] = 3;
  params.Numbers[1] = 4;
  params.Numbers[2] = 5;
  params.PartitionGuid[0] = 0x42;
  Fdisk::Old::RaidFromLayout(layout, params.Raid);
  return params;
}

vol_location* Pieces(std::vector<vol_location> pieces) {
  auto* out = new vol_location[pieces.size()];
  std::copy(pieces.begin(), pieces.end(), out);
  return out;
}

vol_location Loc(unsigned int disk, unsigned long long first, unsigned long long count) {
  vol_location l;
  l.diskId = disk;
  l.first = first;
  l.count = count;
  return l;
}

TEST(LdmHolderTest, FillHandsOutAnOwnCopyAndMirrorsAreTold) {
  disk_easy_vol easy;
  struct Case {
    const char* what;
    int type;
    std::vector<std::vector<unsigned long long>> members;
    bool mirror;
  };
  const std::vector<Case> cases = {
      {"two plexes of one extent", 5, {{1000}, {1000}}, true},
      {"a plex of two extents", 5, {{1000}, {500, 500}}, false},
      {"a mirror without layout members", 5, {}, true},
      {"spanned", 3, {{1000, 2000}}, false},
      {"simple", 2, {{1000}}, false},
  };
  for (const Case& c : cases) {
    ExtraPartitionParameters params = Params(c.type, c.members);
    LdmHolder h(&easy, 1, Pieces({Loc(1, 100, 1000)}), 1000, 0, params);
    FreeExtraPartitionParameters(params);

    bool mirror = !c.mirror;
    ASSERT_TRUE(Fdisk::Old::IsLdmMirror(&h, mirror).IsSuccess()) << c.what;
    EXPECT_EQ(mirror, c.mirror) << c.what;

    ExtraPartitionParameters filled;
    ASSERT_TRUE(h.Fill(filled));
    EXPECT_EQ(filled.PSType, Fdisk::Old::kParamsDynamic);
    EXPECT_EQ(filled.Scheme.ldm.VolumeType, static_cast<unsigned int>(c.type));
    ASSERT_EQ(filled.Raid.MemberCount, c.members.size()) << c.what;
    if (!c.members.empty()) {
      EXPECT_NE(filled.Raid.Members, h.GetParameters().Raid.Members);
    }
    FreeExtraPartitionParameters(filled);
    // The holder's own layout outlives the copy it handed out.
    EXPECT_EQ(Fdisk::Old::LayoutFromRaid(h.GetParameters().Raid).members.size(), c.members.size());

    EXPECT_TRUE(h.IsPrimary());
    EXPECT_FALSE(h.IsActive());
    EXPECT_EQ(h.GetNumber(number_order_1), 4u);
    ASSERT_TRUE(h.GetPartVolGuid());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.GetPartVolGuid())[0], 0x42);
  }

  bool mirror = true;
  EXPECT_EQ(Fdisk::Old::IsLdmMirror(nullptr, mirror).GetCode(), Fdisk::ErrorCode::kLegacyUnknownLdmType);
  EXPECT_FALSE(mirror);

  // A GPT partition says what it is and leaves the rest alone.
  Fdisk::Old::GptHolder gpt(&easy, Pieces({Loc(1, 2048, 4096)}), 4096, FdiskGuid{}, FdiskGuid{}, nullptr);
  ExtraPartitionParameters mine;
  mine.Numbers[1] = 77;
  mine.Scheme.ldm.VolumeType = 5;
  ASSERT_TRUE(gpt.Fill(mine));
  EXPECT_EQ(mine.PSType, Fdisk::Old::kParamsGpt);
  EXPECT_EQ(mine.Numbers[1], 77u);
  EXPECT_TRUE(Fdisk::Old::IsLdmMirror(&gpt, mirror).IsSuccess());
  EXPECT_FALSE(mirror);
}

TEST(LdmHolderTest, CloneHandlersAndLetters) {
  disk_easy_vol easy;
  ExtraPartitionParameters params = Params(5, {{1000}, {1000}});
  auto* h = new LdmHolder(&easy, 2, Pieces({Loc(1, 100, 1000), Loc(2, 100, 1000)}), 1000, 0, params);
  FreeExtraPartitionParameters(params);
  h->SetRestoredId(1234);
  h->SetStaleMark(true);

  auto* handler = new Testing::ScriptedVolHandler();
  ASSERT_TRUE(h->VolCreate(false, handler, 'F').IsSuccess());
  EXPECT_EQ(h->GetVolHandler(), handler);
  EXPECT_EQ(h->GetVolLetter(), 'F');
  // A null handler is ignored; closing detaches.
  h->SetVolHandler(nullptr);
  EXPECT_EQ(h->GetVolHandler(), handler);

  std::unique_ptr<holder> copy(h->Clone());
  auto* c = dynamic_cast<LdmHolder*>(copy.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(handler->GetRefCount(), 2u);
  EXPECT_EQ(c->GetId(), h->GetId());
  EXPECT_EQ(c->GetRestoredId(), 1234u);
  EXPECT_TRUE(c->GetStaleMark());
  delete h;
  // The copy's layout is its own.
  EXPECT_EQ(c->GetParameters().Raid.MemberCount, 2u);
  EXPECT_EQ(c->GetParameters().Raid.Members[1].Extents[0].Size, 1000u);
  c->VolClose();
  EXPECT_EQ(c->GetVolHandler(), nullptr);

  // Without a handler and without a computer nothing happens.
  EXPECT_TRUE(c->VolCreate(false, nullptr, 'G').IsSuccess());
  EXPECT_EQ(c->GetVolHandler(), nullptr);
}

using BridgeTest::CoupledComputer;

class LdmHolderEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> images;
    for (int i = 0; i < 2; ++i) {
      images.push_back(m_dir.Join("d" + std::to_string(i) + ".img"));
      ASSERT_EQ(Testing::RunShell("truncate -s 4M " + images.back()), 0);
    }
    m_previous = Fdisk::Old::InstallLocalComputer();
    unsigned int id = 0;
    m_couple = &Testing::FdiskOpenComputer(m_master, id);
    m_classic = std::make_unique<CoupledComputer>(images, m_couple);
    m_easy.SetComputer(m_classic.get());
    reinterpret_cast<unsigned char*>(&m_group)[0] = 0x77;
    d[0] = m_classic->Disk(1)->GetDiskId();
    d[1] = m_classic->Disk(2)->GetDiskId();

    using Sub = Fdisk::LDMSubdiskLocation;
    Testing::LdmScript::Volume volume;
    volume.pieces.emplace(1, Sub(d[1], 100, 1000, 0, 0, 0, 1, 1));
    volume.size = 1000;
    reinterpret_cast<unsigned char*>(&volume.volumeGuid)[0] = 1;
    volume.groupGuid = m_group;
    m_script->volumes.push_back(volume);
    Testing::LdmScript::Volume free;
    free.pieces.emplace(1, Sub(d[1], 1100, 6000, 0, 0, 0, 1, 1));
    free.type = Fdisk::LdmVolTypeUnknown;
    free.state = Fdisk::LdmVolStateUnknown;
    free.size = 6000;
    free.groupGuid = m_group;
    m_script->volumes.push_back(free);
  }
  void TearDown() override {
    m_easy.GetHolderList().Clear();
    m_easy.GetOrigHolderList().Clear();
    m_easy.SetComputer(nullptr);
    m_classic.reset();
    Fdisk::Stage::SetComputerMaker(m_previous);
  }

  // Refreshes the couple and puts the easy-volume holders into the current list.
  void Refresh() {
    m_couple->Refresh();
    for (const auto& [pid, portion] : m_couple->GetPSManager().GetHeadLayer())
      Fdisk::Old::CreateEasyHolder(m_couple, portion, &m_easy);
    while (holder* h = m_easy.GetOrigHolderList().GetFirst()) {
      m_easy.GetOrigHolderList().Remove(h);
      m_easy.GetHolderList().AddLast(h);
    }
  }
  LdmHolder* Volume() {
    for (holder* h = m_easy.GetHolderList().GetFirst(); h; h = h->GetNext())
      if (auto* v = dynamic_cast<LdmHolder*>(h)) return v;
    return nullptr;
  }

  Testing::TempDir m_dir;
  Testing::FdiskScopedMaster m_master;
  Fdisk::Stage::ComputerMaker m_previous;
  Fdisk::Computer* m_couple = nullptr;
  std::shared_ptr<Testing::LdmScript> m_script = std::make_shared<Testing::LdmScript>();
  std::unique_ptr<CoupledComputer> m_classic;
  disk_easy_vol m_easy;
  FdiskGuid m_group{};
  unsigned int d[2] = {};
};

TEST_F(LdmHolderEngineTest, DeleteRemovesTheVolumeOnTheEngineAndGivesTheSpaceBack) {
  Testing::ScriptedLdmDriver::Installer installer(m_script);
  Refresh();
  LdmHolder* volume = Volume();
  ASSERT_TRUE(volume);
  holder* before = Fdisk::Old::FindFreeSpace(m_easy.GetHolderList(), m_group);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->GetSize(), 6000u);

  const unsigned int id = volume->GetId();
  volume->SetRestoredId(99);
  auto* handler = new Testing::ScriptedVolHandler();
  volume->holder::SetVolHandler(handler);
  create_part_params saved;
  ASSERT_TRUE(volume->Delete(1, &saved));
  EXPECT_EQ(Volume(), nullptr);
  EXPECT_EQ(saved.partitionId, id);
  EXPECT_EQ(saved.restoredId, 99u);
  EXPECT_EQ(saved.volHandler, handler);
  EXPECT_EQ(handler->GetRefCount(), 1u);  // the holder let go of its own

  // The driver was asked to delete the portion of the volume.
  ASSERT_EQ(m_script->calls.size(), 1u);
  EXPECT_EQ(m_script->calls[0].what, "DeletePortion");
  const unsigned int portionId = Fdisk::NamedVars::Get(m_script->calls[0].request, Key::PortionID);
  const auto& layer = m_couple->GetPSManager().GetHeadLayer();
  ASSERT_TRUE(layer.count(portionId));
  Fdisk::LdmDetector detector;
  layer.at(portionId).GetLocation()->Accept(&detector);
  ASSERT_TRUE(detector.found);
  EXPECT_EQ(detector.found->GetLocationList().begin()->second.GetStart(), 100u);

  // The volume's piece joined the free piece next to it.
  holder* after = Fdisk::Old::FindFreeSpace(m_easy.GetHolderList(), m_group);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->GetSize(), 7000u);
  unsigned int count = 0;
  const vol_location* pieces = nullptr;
  after->GetVolLocations(count, pieces);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(pieces[0].first, 100u);
  EXPECT_EQ(pieces[0].count, 7000u);
}

TEST_F(LdmHolderEngineTest, AFailedRemovalKeepsTheHolder) {
  {
    Testing::ScriptedLdmDriver::Installer installer(m_script);
    Refresh();
  }
  LdmHolder* volume = Volume();
  ASSERT_TRUE(volume);
  // The engine no longer has a dynamic-disk driver: the portion is gone.
  m_couple->Refresh();
  EXPECT_EQ(volume->DirectPartitionRemove().GetCode(), Fdisk::ErrorCode::kNoPortion);
  EXPECT_FALSE(volume->Delete(1, nullptr));
  EXPECT_EQ(Volume(), volume);

  Testing::ScriptedLdmDriver::Installer installer(m_script);
  m_couple->Refresh();
  m_script->deleteResult = Common::Error(COMMON_LOCATION, 0x108001);
  EXPECT_EQ(volume->DirectPartitionRemove().GetCode(), 0x108001u);
  EXPECT_FALSE(volume->Delete(1, nullptr));
  EXPECT_EQ(Volume(), volume);

  // A holder without locations has no portion.
  ExtraPartitionParameters params;
  LdmHolder empty(&m_easy, 0, nullptr, 0, 0, params);
  EXPECT_EQ(empty.DirectPartitionRemove().GetCode(), Fdisk::ErrorCode::kNoPortion);

  // Without bit 0 the engine is not asked.
  m_script->calls.clear();
  EXPECT_TRUE(volume->Delete(0, nullptr));
  EXPECT_TRUE(m_script->calls.empty());
  EXPECT_EQ(Volume(), nullptr);
}


// A classic computer whose couple computer the engine may have let go.
class LosingComputer : public CoupledComputer {
 public:
  using CoupledComputer::CoupledComputer;
  Fdisk::Computer* GetCoupleComputer() const override {
    if (gone) throw Fdisk::Stage::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoComputer);
    return CoupledComputer::GetCoupleComputer();
  }
  bool gone = false;
};

TEST_F(LdmHolderEngineTest, ARemovalTheEngineCannotServeIsReportedNotThrown) {
  ExtraPartitionParameters params = Params(2, {{1000}});
  auto* volume = new LdmHolder(&m_easy, 1, Pieces({Loc(d[1], 100, 1000)}), 1000, 0, params);
  FreeExtraPartitionParameters(params);
  m_easy.GetHolderList().AddLast(volume);

  // The couple computer has never been refreshed: it has no layer to look in.
  Common::Error error;
  ASSERT_NO_THROW(error = volume->DirectPartitionRemove());
  EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kNoPortion);
  bool deleted = true;
  ASSERT_NO_THROW(deleted = volume->Delete(1, nullptr));
  EXPECT_FALSE(deleted);
  EXPECT_EQ(Volume(), volume);

  // The engine has let the couple computer go.
  std::vector<std::string> images = {m_dir.Join("d0.img")};
  LosingComputer losing(images, m_couple);
  m_easy.SetComputer(&losing);
  losing.gone = true;
  ASSERT_NO_THROW(error = volume->DirectPartitionRemove());
  EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kNoComputer);
  ASSERT_NO_THROW(deleted = volume->Delete(1, nullptr));
  EXPECT_FALSE(deleted);
  EXPECT_EQ(Volume(), volume);
  m_easy.SetComputer(m_classic.get());
}

}  // namespace
