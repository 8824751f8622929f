#include "fdisk/ver2c/old/easy_holder.h"

#include <gtest/gtest.h>

#include <vector>

#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "fdisk/ver2c/old/ldm_free_space.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/ver2c/dm/model.h"
#include "testing/fdisk_device_mapper.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_ldm_driver.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_engine.h"
#include "testing/temp_dir.h"

namespace easy_holder_test {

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
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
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

TEST_F(EasyHolderTest, ScriptedDynamicVolumesBecomeHoldersWithTheirLocations) {
  std::vector<std::string> images;
  for (int i = 0; i < 3; ++i) {
    images.push_back(m_dir.Join("l" + std::to_string(i) + ".img"));
    ASSERT_EQ(Testing::RunShell("truncate -s 4M " + images.back()), 0);
  }
  Testing::ClassicTestComputer classic(images);
  unsigned int d[3];
  for (unsigned int i = 0; i < 3; ++i) d[i] = classic.Disk(i + 1)->GetDiskId();

  auto script = std::make_shared<Testing::LdmScript>();
  auto volume = [&](Fdisk::LdmVolType type, Fdisk::LdmVolState state, unsigned long long size,
                    std::vector<Fdisk::LDMSubdiskLocation> subs, unsigned char tag) {
    Testing::LdmScript::Volume v;
    unsigned int key = 1;
    for (const auto& sub : subs) v.pieces.emplace(key++, sub);
    v.type = type;
    v.state = state;
    v.size = size;
    reinterpret_cast<unsigned char*>(&v.volumeGuid)[0] = tag;
    reinterpret_cast<unsigned char*>(&v.groupGuid)[0] = 0x77;
    script->volumes.push_back(v);
  };
  using Sub = Fdisk::LDMSubdiskLocation;
  volume(Fdisk::LdmVolTypeSimple, Fdisk::LdmVolStateHealthy, 1000, {Sub(d[0], 100, 1000, 0, 0, 0, 1, 1)}, 1);
  volume(Fdisk::LdmVolTypeSpanned, Fdisk::LdmVolStateHealthy, 3000,
         {Sub(d[1], 200, 2000, 1000, 0, 1, 1, 1), Sub(d[0], 2000, 1000, 0, 0, 0, 1, 1)}, 2);
  volume(Fdisk::LdmVolTypeMirror, Fdisk::LdmVolStateDegraded, 500,
         {Sub(d[0], 4000, 500, 0, 0, 0, 1, 1), Sub(d[2], 100, 500, 0, 1, 0, 1, 1)}, 3);
  volume(Fdisk::LdmVolTypeParity, Fdisk::LdmVolStateHealthy, 2000,
         {Sub(d[0], 5000, 1000, 0, 0, 0, 1, 1), Sub(d[1], 5000, 1000, 0, 0, 1, 1, 1),
          Sub(d[2], 5000, 1000, 0, 0, 2, 1, 1)},
         4);
  volume(Fdisk::LdmVolTypeSimple, Fdisk::LdmVolStateFailed, 10, {Sub(d[0], 7000, 10, 0, 0, 0, 1, 1)}, 5);
  volume(Fdisk::LdmVolTypeUnknown, Fdisk::LdmVolStateUnknown, 6000, {Sub(d[2], 8000, 6000, 0, 0, 0, 1, 1)}, 6);
  Testing::ScriptedLdmDriver::Installer installer(script);

  Testing::FdiskScopedMaster master;
  Fdisk::Stage::ComputerMaker previous = Fdisk::Old::InstallLocalComputer();
  unsigned int id = 0;
  Fdisk::Computer& couple = Testing::FdiskOpenComputer(master, id);
  Fdisk::Stage::SetComputerMaker(previous);
  Fdisk::Old::InitDisks(couple);
  for (unsigned int i = 1; i <= 3; ++i) Fdisk::Old::AddDisk(couple, classic.Disk(i));

  disk_easy_vol easy;
  auto refresh = [&] {
    couple.Refresh();
    for (const auto& [pid, portion] : couple.GetPSManager().GetHeadLayer())
      Fdisk::Old::CreateEasyHolder(&couple, portion, &easy);
  };
  refresh();
  std::vector<Fdisk::Old::LdmHolder*> volumes;
  Fdisk::Old::LdmFreeSpace* free = nullptr;
  for (holder* h = easy.GetOrigHolderList().GetFirst(); h; h = h->GetNext()) {
    if (auto* v = dynamic_cast<Fdisk::Old::LdmHolder*>(h)) volumes.push_back(v);
    if (auto* f = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(h)) free = f;
  }
  // The failed volume with no sector interface counts as free space.
  ASSERT_TRUE(free);
  EXPECT_EQ(free->GetSize(), 6000u + 10u);
  ASSERT_EQ(volumes.size(), 4u);

  struct Want {
    unsigned long long size;
    std::vector<std::pair<unsigned int, unsigned long long>> pieces;  // (disk id, start), sorted
    int type;
  };
  const std::vector<Want> wants = {
      {1000, {{d[0], 100}}, 2},
      {3000, {{d[0], 2000}, {d[1], 200}}, 3},
      {500, {{d[0], 4000}, {d[2], 100}}, 5},
      {2000, {{d[0], 5000}, {d[1], 5000}, {d[2], 5000}}, 6},
  };
  std::vector<unsigned int> ids;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    unsigned int count = 0;
    const vol_location* l = nullptr;
    volumes[i]->GetVolLocations(count, l);
    ASSERT_EQ(count, wants[i].pieces.size()) << i;
    for (unsigned int k = 0; k < count; ++k) {
      EXPECT_EQ(l[k].diskId, wants[i].pieces[k].first) << i;
      EXPECT_EQ(l[k].first, wants[i].pieces[k].second) << i;
    }
    EXPECT_EQ(volumes[i]->GetSize(), wants[i].size) << i;
    EXPECT_EQ(static_cast<int>(volumes[i]->GetParameters().Scheme.ldm.VolumeType), wants[i].type) << i;
    EXPECT_EQ(volumes[i]->GetPartitionType(), 7);
    EXPECT_TRUE(volumes[i]->IsVer2c());
    ids.push_back(volumes[i]->GetId());
  }
  EXPECT_EQ(volumes[2]->GetParameters().Raid.MemberCount, 2u);  // a mirror keeps both plexes
  EXPECT_EQ(volumes[3]->GetParameters().Raid.Members[0].ExtentCount, 3u);

  // A second refresh reuses every volume holder.
  for (auto* v : volumes) v->SetStaleMark(true);
  refresh();
  std::vector<unsigned int> again;
  for (holder* h = easy.GetOrigHolderList().GetFirst(); h; h = h->GetNext())
    if (auto* v = dynamic_cast<Fdisk::Old::LdmHolder*>(h)) {
      again.push_back(v->GetId());
      EXPECT_FALSE(v->GetStaleMark());
    }
  EXPECT_EQ(again, ids);
  // The same free space reported again is not counted twice.
  holder* freeAgain = Fdisk::Old::FindFreeSpace(easy.GetOrigHolderList(), script->volumes[5].groupGuid);
  ASSERT_TRUE(freeAgain);
  EXPECT_EQ(freeAgain->GetSize(), 6010u);
  easy.GetOrigHolderList().Clear();
}

// Run with the stand-in device mapper and with the dynamic-disk subsystem's.
class EasyHolderMapperTest : public EasyHolderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) m_previous = Fdisk::DM::InstallDeviceMapper();
  }
  void TearDown() override {
    if (GetParam()) Fdisk::DM::SetDMBuilderMaker(m_previous);
  }
  Fdisk::DM::DMBuilderMaker m_previous;
};

TEST_P(EasyHolderMapperTest, PlainEasyVolumesGiveWayAndHookedHandlersServeTheVolumes) {
  std::vector<std::string> images;
  for (int i = 0; i < 2; ++i) {
    images.push_back(m_dir.Join("h" + std::to_string(i) + ".img"));
    ASSERT_EQ(Testing::RunShell("truncate -s 4M " + images.back()), 0);
    std::vector<unsigned char> bytes(64 * 512);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(i * 97 + k / 512);
    Testing::WriteFile(images.back(), 1000 * 512, bytes);
  }
  // Hooked handlers for every new volume.
  Testing::ClassicTestComputer classic(images, 0x8);
  const unsigned int d0 = classic.Disk(1)->GetDiskId();
  const unsigned int d1 = classic.Disk(2)->GetDiskId();

  auto script = std::make_shared<Testing::LdmScript>();
  using Sub = Fdisk::LDMSubdiskLocation;
  Testing::LdmScript::Volume simple;
  // Pieces of healthy plexes on dynamic disks (disk state 3).
  simple.pieces.emplace(1, Sub(d0, 1000, 64, 0, 0, 0, 0, 3));
  simple.size = 64;
  reinterpret_cast<unsigned char*>(&simple.volumeGuid)[0] = 1;
  script->volumes.push_back(simple);
  Testing::LdmScript::Volume spanned;
  spanned.pieces.emplace(1, Sub(d0, 1032, 32, 0, 0, 0, 0, 3));
  spanned.pieces.emplace(2, Sub(d1, 1000, 16, 32, 0, 0, 0, 3));
  spanned.type = Fdisk::LdmVolTypeSpanned;
  spanned.size = 48;
  reinterpret_cast<unsigned char*>(&spanned.volumeGuid)[0] = 2;
  script->volumes.push_back(spanned);
  Testing::ScriptedLdmDriver::Installer installer(script);
  std::unique_ptr<Testing::ScopedMinimalDeviceMapper> minimal;
  if (!GetParam()) minimal = std::make_unique<Testing::ScopedMinimalDeviceMapper>();

  Testing::FdiskScopedMaster master;
  Fdisk::Stage::ComputerMaker previous = Fdisk::Old::InstallLocalComputer();
  unsigned int id = 0;
  Fdisk::Computer& couple = Testing::FdiskOpenComputer(master, id);
  Fdisk::Stage::SetComputerMaker(previous);
  Fdisk::Old::InitDisks(couple);
  Fdisk::Old::AddDisk(couple, classic.Disk(1));
  Fdisk::Old::AddDisk(couple, classic.Disk(2));

  disk_easy_vol easy;
  easy.SetComputer(&classic);
  // The classic model's own holder of the simple volume gives way.
  vol_location own;
  own.diskId = d0;
  own.first = 1000;
  own.count = 64;
  auto* plain = new holder_easy_vol(&easy, 1, new vol_location[1]{own}, 64, nullptr, 0);
  const unsigned int plainId = plain->GetId();
  easy.GetOrigHolderList().AddLast(plain);

  couple.Refresh();
  for (const auto& [pid, portion] : couple.GetPSManager().GetHeadLayer())
    Fdisk::Old::CreateEasyHolder(&couple, portion, &easy);
  std::vector<Fdisk::Old::LdmHolder*> volumes;
  for (holder* h = easy.GetOrigHolderList().GetFirst(); h; h = h->GetNext()) {
    EXPECT_NE(h->GetId(), plainId);
    if (auto* v = dynamic_cast<Fdisk::Old::LdmHolder*>(h)) volumes.push_back(v);
  }
  ASSERT_EQ(volumes.size(), 2u);

  // Both are served by hooked handlers: the simple volume from its disk at
  // its start, the spanned one through a composite disk.
  for (auto* v : volumes) {
    ASSERT_TRUE(v->GetVolHandler());
    EXPECT_TRUE(v->GetVolHandler()->HandlerIsHook());
    unsigned int flags = 0;
    EXPECT_TRUE(v->GetVolHandler()->VolGetFlags(flags).IsSuccess());
    EXPECT_EQ(flags, 4u);
  }
  std::vector<unsigned char> got(512);
  ASSERT_TRUE(volumes[0]->GetVolHandler()->IoOp(Fdisk::DiskOpRead, 5, got.data(), 1).IsSuccess());
  EXPECT_EQ(got, Testing::ReadFile(images[0], 1005 * 512, 512));
  std::vector<unsigned char> all(48 * 512);
  ASSERT_TRUE(volumes[1]->GetVolHandler()->IoOp(Fdisk::DiskOpRead, 0, all.data(), 48).IsSuccess());
  std::vector<unsigned char> want = Testing::ReadFile(images[0], 1032 * 512, 32 * 512);
  const std::vector<unsigned char> tail = Testing::ReadFile(images[1], 1000 * 512, 16 * 512);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(all, want);
  const FdiskGuid* guid = nullptr;
  EXPECT_TRUE(volumes[1]->GetVolHandler()->VolGetGuid(guid).IsSuccess());
  ASSERT_TRUE(guid);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(guid)[0], 2);
  easy.GetOrigHolderList().Clear();
  easy.SetComputer(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Mappers, EasyHolderMapperTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mapper) {
                           return std::string(mapper.param ? "DynamicDisks" : "StandIn");
                         });

TEST(LdmOnMbrSpecificExtractorTest, TheMbrPartitionUnderADynamicVolume) {
  const unsigned int numbers[3] = {5, 6, 7};
  Testing::MemoryDisk disk(8192);
  Fdisk::MbrLocation logical(1, 2048, 4096, 4096, 63, 0x42, &disk, Fdisk::PartitionStatus::InEbr, true, numbers);
  ExtraPartitionParameters params;
  Fdisk::Old::LdmOnMbrSpecificExtractor extractor(&params);
  logical.Accept(&extractor);
  EXPECT_FALSE(params.Primary);
  EXPECT_TRUE(params.Active);
  EXPECT_EQ(params.Numbers[0], 5u);
  EXPECT_EQ(params.Numbers[2], 7u);
  Fdisk::MbrLocation primary(1, 2048, 4096, 4096, 63, 0x42, &disk, Fdisk::PartitionStatus::InMbr, false, nullptr);
  primary.Accept(&extractor);
  EXPECT_TRUE(params.Primary);
  EXPECT_FALSE(params.Active);
  EXPECT_EQ(params.Numbers[1], 0u);
}

}  // namespace
