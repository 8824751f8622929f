#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "gpt_test_util.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"

namespace ps_gpt_driver_test {

namespace Key = Fdisk::NamedVars::Key;
namespace Code = Fdisk::ErrorCode;

class GptDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "sfdisk"}), "");
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
  }
  unsigned int AddImage(const std::string& path) {
    devices.push_back(Testing::FileDisk::Open(path));
    return computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(devices.back().get()));
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  template <class D>
  D* Driver() {
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<D*>(d)) return found;
    return nullptr;
  }
  // GPT portions of a layer, by start.
  static std::vector<std::pair<unsigned int, Fdisk::GptLocation*>> Gpt(const Fdisk::PortionMap& layer) {
    std::vector<std::pair<unsigned int, Fdisk::GptLocation*>> out;
    for (const auto& [id, portion] : layer)
      if (auto* l = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation())) out.emplace_back(id, l);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second->GetStart() < b.second->GetStart(); });
    return out;
  }
  static unsigned int Protective(const Fdisk::PortionMap& layer) {
    unsigned int n = 0;
    for (const auto& [id, portion] : layer) {
      auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
      n += l && l->GetType() == 0xEE ? 1 : 0;
    }
    return n;
  }
  // A GPT driver of its own over the current raw layer (a blank disk has
  // none after a refresh).
  std::unique_ptr<Fdisk::PSGptDriver> OwnDriver() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    auto d = std::make_unique<Fdisk::PSGptDriver>();
    EXPECT_FALSE(d->ProcessDisks(manager().GetRawLayer(), manager().GetHeadLayer()).Failed());
    return d;
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> devices;
};

TEST_F(GptDriver, HeadLayerMatchesSgdisk) {
  const std::string image = GptTest::MakeImage(
      dir, "a.img", 64,
      "-o -n 1:2048:+10M -t 1:EF00 -c 1:EFI -n 2:0:+5M -t 2:0C01 -n 3:0:+5M -t 3:4201 -n 4:0:+5M -t 4:4202");
  ASSERT_FALSE(image.empty());
  const unsigned int disk = AddImage(image);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  const Fdisk::PortionMap& head = manager().GetHeadLayer();
  EXPECT_EQ(Protective(head), 0u);
  std::vector<Fdisk::GptLocation*> used;
  for (auto& [id, l] : Gpt(head))
    if (!head.at(id).IsEmpty()) used.push_back(l);
  ASSERT_EQ(used.size(), 4u);
  for (unsigned int n = 1; n <= 4; ++n) {
    const GptTest::Info info = GptTest::SgdiskInfo(image, n);
    EXPECT_EQ(used[n - 1]->GetStart(), info.first);
    EXPECT_EQ(used[n - 1]->GetSize(), info.last - info.first + 1);
    EXPECT_EQ(Common::Guid2Text(used[n - 1]->GetGuid()), info.uniqueGuid);
    EXPECT_EQ(Common::Guid2Text(used[n - 1]->GetPartitionType()), info.typeGuid);
    EXPECT_EQ(used[n - 1]->GetDiskId(), disk);
  }
  auto* driver = Driver<Fdisk::PSGptDriver>();
  ASSERT_NE(driver, nullptr);
  auto* location = static_cast<Fdisk::PSGptDriver::StoreGptContext*>(driver->GetLocation());
  EXPECT_EQ(location->GetLayer().size(), 1u);
  const auto lists = location->GetSectorLists();
  ASSERT_EQ(lists.size(), 1u);
  const auto& list = lists.begin()->second;
  ASSERT_EQ(list.size(), 66u);  // both headers and both whole arrays
  EXPECT_EQ(list[64], 33u);
  EXPECT_EQ(list[65], devices.back()->GetMaxAbsSector() - 32);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], devices.back()->GetMaxAbsSector());
  EXPECT_EQ(list[2], 2u);
}

TEST_F(GptDriver, BrokenOrDoubledProtectiveEntries) {
  // Both copies damaged: the protective partition stays an MBR portion.
  const std::string image = GptTest::MakeImage(dir, "b.img", 32, "-o -n 1:2048:+1M");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(Testing::RunShell("dd if=/dev/zero of='" + image + "' bs=512 seek=1 count=1 conv=notrunc status=none"), 0);
  ASSERT_EQ(Testing::RunShell("dd if=/dev/zero of='" + image + "' bs=512 seek=65535 count=1 conv=notrunc status=none"), 0);
  AddImage(image);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(Protective(manager().GetHeadLayer()), 1u);
  EXPECT_TRUE(Gpt(manager().GetHeadLayer()).empty());

  // Two 0xEE entries: only the first is read, the second leaves the layer.
  const std::string two = GptTest::MakeImage(dir, "c.img", 32, "-o -n 1:2048:+1M");
  {
    // sfdisk refuses a second, overlapping 0xEE entry: write it by hand.
    auto raw = Testing::FileDisk::Open(two);
    unsigned char s0[512];
    ASSERT_FALSE(raw->IoOp(Fdisk::DiskOpRead, 0, s0, 1).Failed());
    unsigned char* e = s0 + 446 + 16;
    std::memset(e, 0, 16);
    e[4] = 0xEE;
    e[8] = 0xFF;  // start 65535, one sector
    e[9] = 0xFF;
    e[12] = 1;
    ASSERT_FALSE(raw->IoOp(Fdisk::DiskOpWrite, 0, s0, 1).Failed());
  }
  computerId = master.RealStage().OpenComputer();
  AddImage(two);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(Protective(manager().GetHeadLayer()), 0u);
  EXPECT_FALSE(Gpt(manager().GetHeadLayer()).empty());
}

TEST_F(GptDriver, DeployCreateChangeDeleteRemove) {
  const std::string image = GptTest::MakeImage(dir, "d.img", 64, "");
  const unsigned int disk = AddImage(image);
  auto driver = OwnDriver();
  Fdisk::DiskMap disks{{disk, computer().GetDisks().at(disk)}};
  ASSERT_FALSE(driver->Deploy(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
  auto portions = Gpt(driver->GetLayer());
  ASSERT_EQ(portions.size(), 1u);
  EXPECT_TRUE(driver->GetLayer().at(portions[0].first).IsEmpty());
  EXPECT_EQ(portions[0].second->GetStart(), 34u);
  const unsigned long long n = devices.back()->GetMaxAbsSector() + 1;
  EXPECT_EQ(portions[0].second->GetStart() + portions[0].second->GetSize() - 1, n - 34);
  EXPECT_EQ(Protective(driver->GetLayer()), 0u);
  const unsigned int gapId = portions[0].first;

  Fdisk::NamedVars::VarContainer create;
  (void)create.Set(Key::DiskID, disk);
  (void)create.Set(Key::Start, 40000ull);
  (void)create.Set(Key::Size, 20000ull);
  (void)create.Set(Key::PartitionType, Fdisk::Gpt::GuidBasicData());
  unsigned int made = 0;
  ASSERT_FALSE(driver->CreatePortion(create, made).Failed());
  portions = Gpt(driver->GetLayer());
  ASSERT_EQ(portions.size(), 3u);
  EXPECT_TRUE(driver->GetLayer().at(portions[0].first).IsEmpty());
  EXPECT_EQ(portions[1].first, made);
  EXPECT_TRUE(driver->GetLayer().at(portions[2].first).IsEmpty());
  EXPECT_NE(portions[0].first, gapId);
  Fdisk::NamedVars::VarContainer zero = create;
  (void)zero.Set(Key::Size, 0ull);
  EXPECT_EQ(driver->CreatePortion(zero, made).GetCode(), Code::kDriverNotEnoughRegion);
  ASSERT_FALSE(driver->Commit().Failed());
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  GptTest::Info info = GptTest::SgdiskInfo(image, 1);
  EXPECT_EQ(info.first, 40000u);
  EXPECT_EQ(info.last, 59999u);
  EXPECT_EQ(info.name, "Basic data partition");
  EXPECT_EQ(GptTest::SgdiskInfo(image, 2).first, 0u);
  // The protective entry spans the disk from sector 1, unaligned.
  unsigned char mbr[512];
  ASSERT_FALSE(devices.back()->IoOp(Fdisk::DiskOpRead, 0, mbr, 1).Failed());
  EXPECT_EQ(mbr[446 + 4], 0xEE);
  EXPECT_EQ(mbr[446 + 8], 1);
  EXPECT_EQ(Common::LoadLE32(mbr + 446 + 12), n - 1);

  // Rename only; then the system-use flag protects it from deletion.
  const unsigned int part = portions[1].first;
  Fdisk::NamedVars::VarContainer rename;
  (void)rename.Set(Key::PortionID, part);
  (void)rename.Set(Key::FriendlyName, GptTest::Wide("data"));
  ASSERT_FALSE(driver->ChangePortion(rename).Failed());
  EXPECT_EQ(Gpt(driver->GetLayer())[1].second->GetStart(), 40000u);
  Fdisk::NamedVars::VarContainer flag;
  (void)flag.Set(Key::PortionID, part);
  (void)flag.Set(Key::FlagPartitionAsHardwarePart, true);
  ASSERT_FALSE(driver->ChangePortion(flag).Failed());
  Fdisk::NamedVars::VarContainer del;
  (void)del.Set(Key::PortionID, part);
  EXPECT_EQ(driver->DeletePortion(del).GetCode(), Code::kGptVolumeForSystemUse);
  EXPECT_EQ(driver->GetLayer().count(part), 1u);
  // A failing change leaves the table as it was (all or nothing).
  Fdisk::NamedVars::VarContainer bad;
  (void)bad.Set(Key::PortionID, part);
  (void)bad.Set(Key::FriendlyName, GptTest::Wide("never"));
  (void)bad.Set(Key::Start, 1ull);
  EXPECT_EQ(driver->ChangePortion(bad).GetCode(), Code::kGptVolumeForSystemUse);
  EXPECT_EQ(GptTest::Narrow(driver->GetTable(disk)->GetEntries()[0].GetName()), "data");
  (void)flag.Set(Key::FlagPartitionAsHardwarePart, false);
  ASSERT_FALSE(driver->ChangePortion(flag).Failed());
  Fdisk::NamedVars::VarContainer move;
  (void)move.Set(Key::PortionID, part);
  (void)move.Set(Key::Start, 50000ull);
  ASSERT_FALSE(driver->ChangePortion(move).Failed());
  ASSERT_FALSE(driver->Commit().Failed());
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  info = GptTest::SgdiskInfo(image, 1);
  EXPECT_EQ(info.first, 50000u);
  EXPECT_EQ(info.name, "data");
  ASSERT_FALSE(driver->DeletePortion(del).Failed());
  EXPECT_EQ(Gpt(driver->GetLayer()).size(), 1u);  // the freed space shows at once

  // Remove: both headers wiped, the protective entry cleared.
  ASSERT_FALSE(driver->Remove(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
  ASSERT_FALSE(driver->Commit().Failed());
  unsigned char sector[512];
  ASSERT_FALSE(devices.back()->IoOp(Fdisk::DiskOpRead, 1, sector, 1).Failed());
  EXPECT_EQ(std::count(sector, sector + 512, 0), 512);
  ASSERT_FALSE(devices.back()->IoOp(Fdisk::DiskOpRead, n - 1, sector, 1).Failed());
  EXPECT_EQ(std::count(sector, sector + 512, 0), 512);
  ASSERT_FALSE(devices.back()->IoOp(Fdisk::DiskOpRead, 0, sector, 1).Failed());
  EXPECT_EQ(sector[446 + 4], 0);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_TRUE(Gpt(manager().GetHeadLayer()).empty());
  EXPECT_EQ(Protective(manager().GetHeadLayer()), 0u);
}

TEST_F(GptDriver, PrimaryHeaderZeroedThenEditedIsClean) {
  const std::string image = GptTest::MakeImage(dir, "e.img", 64, "-o -n 1:2048:+10M -n 2:0:+10M");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(Testing::RunShell("dd if=/dev/zero of='" + image + "' bs=512 seek=1 count=1 conv=notrunc status=none"), 0);
  const unsigned int disk = AddImage(image);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* driver = Driver<Fdisk::PSGptDriver>();
  ASSERT_NE(driver, nullptr);
  ASSERT_NE(driver->GetTable(disk), nullptr);
  EXPECT_TRUE(driver->GetTable(disk)->IsAlternateInUse());
  unsigned int part = 0;
  for (auto& [id, l] : Gpt(driver->GetLayer()))
    if (!driver->GetLayer().at(id).IsEmpty() && !part) part = id;
  Fdisk::NamedVars::VarContainer rename;
  (void)rename.Set(Key::PortionID, part);
  (void)rename.Set(Key::FriendlyName, GptTest::Wide("repaired"));
  ASSERT_FALSE(manager().ChangePortion(rename).Failed());  // the manager commits
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  EXPECT_EQ(GptTest::SgdiskInfo(image, 1).name, "repaired");
}

TEST_F(GptDriver, EntryWithZeroUniqueGuidButATypeStaysAPartition) {
  Testing::MemoryDisk memory(8192);
  {
    Fdisk::Mbr::Partitions mbr(&memory);
    mbr.Deploy();
    mbr.Create(1, 8191, true, 0xEE, false, false);
    ASSERT_FALSE(mbr.Commit().Failed());
    Fdisk::Gpt::GptPartitions t(&memory, 1, 0xFFFFFFFF);
    ASSERT_FALSE(t.Deploy().Failed());
    Fdisk::Gpt::SmartPartitionEntry e;
    e.SetPartitionTypeGUID(Fdisk::Gpt::GuidBasicData());
    e.SetStartingLBA(100);
    e.SetEndingLBA(199);
    t.Create(e);
    t.Commit();
  }
  computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(&memory));
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* driver = Driver<Fdisk::PSGptDriver>();
  ASSERT_NE(driver, nullptr);
  auto count = [&] {
    unsigned int used = 0;
    for (auto& [id, l] : Gpt(driver->GetLayer())) used += driver->GetLayer().at(id).IsEmpty() ? 0 : 1;
    return used;
  };
  EXPECT_EQ(count(), 1u);
  // A change elsewhere recalculates the layer; the partition stays.
  unsigned int gap = 0;
  for (auto& [id, l] : Gpt(driver->GetLayer()))
    if (driver->GetLayer().at(id).IsEmpty()) gap = id;
  Fdisk::NamedVars::VarContainer create;
  (void)create.Set(Key::DiskID, driver->GetLayer().at(gap).GetLocation() ? static_cast<Fdisk::GptLocation*>(driver->GetLayer().at(gap).GetLocation())->GetDiskId() : 0u);
  (void)create.Set(Key::Start, 1000ull);
  (void)create.Set(Key::Size, 100ull);
  (void)create.Set(Key::PartitionType, Fdisk::Gpt::GuidBasicData());
  unsigned int made = 0;
  ASSERT_FALSE(driver->CreatePortion(create, made).Failed());
  EXPECT_EQ(count(), 2u);
}

TEST_F(GptDriver, ThreeTebibyteDisk) {
  Testing::FileDisk big(dir.Join("big.img"), (3ull << 40) / 512);
  const unsigned int disk = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(&big));
  auto driver = OwnDriver();
  Fdisk::DiskMap disks{{disk, computer().GetDisks().at(disk)}};
  ASSERT_FALSE(driver->Deploy(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
  ASSERT_FALSE(driver->Commit().Failed());
  unsigned char mbr[512];
  ASSERT_FALSE(big.IoOp(Fdisk::DiskOpRead, 0, mbr, 1).Failed());
  EXPECT_EQ(mbr[446 + 4], 0xEE);
  EXPECT_EQ(mbr[446 + 12] & mbr[446 + 13] & mbr[446 + 14] & mbr[446 + 15], 0xFF);
  unsigned char last[512];
  ASSERT_FALSE(big.IoOp(Fdisk::DiskOpRead, big.GetMaxAbsSector(), last, 1).Failed());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(last), 8), "EFI PART");
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto portions = Gpt(manager().GetHeadLayer());
  ASSERT_EQ(portions.size(), 1u);
  EXPECT_EQ(portions[0].second->GetStart() + portions[0].second->GetSize() - 1, big.GetMaxAbsSector() - 33);
}

// 4096-byte sectors: fdisk -b 4096 reads what the driver wrote without
// complaint.
TEST_F(GptDriver, DeployOnFourKiBSectorsReadsCleanInFdisk) {
  ASSERT_EQ(Testing::MissingPrograms({"fdisk"}), "");
  const std::string path = dir.Join("g4.img");
  devices.push_back(std::make_unique<Testing::FileDisk>(path, 16384, 4096));
  const unsigned int disk = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(devices.back().get()));
  auto driver = OwnDriver();
  Fdisk::DiskMap disks{{disk, computer().GetDisks().at(disk)}};
  ASSERT_FALSE(driver->Deploy(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
  EXPECT_EQ(driver->GetTable(disk)->GetFirstUsable(), 6u);
  EXPECT_EQ(driver->GetTable(disk)->GetLastUsable(), 16384u - 6);
  Fdisk::NamedVars::VarContainer create;
  (void)create.Set(Key::DiskID, disk);
  (void)create.Set(Key::Start, 256ull);
  (void)create.Set(Key::Size, 1000ull);
  (void)create.Set(Key::PartitionType, Fdisk::Gpt::GuidBasicData());
  unsigned int made = 0;
  ASSERT_FALSE(driver->CreatePortion(create, made).Failed());
  ASSERT_FALSE(driver->Commit().Failed());
  std::string out;
  for (char ch : GptTest::Capture("fdisk -b 4096 -l -o Device,Start,Sectors,Type-UUID '" + path + "' 2>&1"))
    if (ch != ' ' || out.empty() || out.back() != ' ') out.push_back(ch);
  EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
  EXPECT_NE(out.find("Disklabel type: gpt"), std::string::npos) << out;
  EXPECT_NE(out.find(path + "1 256 1000 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << out;
  EXPECT_EQ(out.find(path + "2"), std::string::npos) << out;
}

// Deploying over an MBR disk replaces everything the layer said of it.
TEST_F(GptDriver, DeployOverAnMbrDiskLeavesNoStalePortions) {
  const std::string image = GptTest::MakeImage(dir, "m.img", 64, "");
  ASSERT_EQ(Testing::RunShell("printf 'label: dos\\nstart=2048,size=20480,type=83\\nstart=30000,size=20000,type=5\\n"
                              "start=32048,size=10000,type=7\\n' | sfdisk -q '" + image + "' >/dev/null 2>&1"),
            0);
  const unsigned int disk = AddImage(image);
  auto driver = OwnDriver();
  unsigned int before = 0;
  for (const auto& [id, portion] : driver->GetLayer())
    before += dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation()) ? 1 : 0;
  EXPECT_GE(before, 2u);
  Fdisk::DiskMap disks{{disk, computer().GetDisks().at(disk)}};
  ASSERT_FALSE(driver->Deploy(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
  for (const auto& [id, portion] : driver->GetLayer()) {
    EXPECT_EQ(dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation()), nullptr);
    EXPECT_EQ(dynamic_cast<Fdisk::RawLocation*>(portion.GetLocation()), nullptr);
  }
  ASSERT_EQ(Gpt(driver->GetLayer()).size(), 1u);
  ASSERT_FALSE(driver->Commit().Failed());
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(Gpt(manager().GetHeadLayer()).size(), 1u);
  EXPECT_EQ(Protective(manager().GetHeadLayer()), 0u);
}

TEST_F(GptDriver, DeployOnTwoDisksGivesEachItsOwnTable) {
  Testing::MemoryDisk one(8192), two(16384);
  const unsigned int a = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(&one));
  const unsigned int b = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(&two));
  auto driver = OwnDriver();
  Fdisk::DiskMap disks{{a, computer().GetDisks().at(a)}, {b, computer().GetDisks().at(b)}};
  ASSERT_FALSE(driver->Deploy(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
  ASSERT_NE(driver->GetTable(a), nullptr);
  ASSERT_NE(driver->GetTable(b), nullptr);
  EXPECT_NE(driver->GetTable(a)->GetHeader().GetDiskGUID(), driver->GetTable(b)->GetHeader().GetDiskGUID());
  EXPECT_EQ(Gpt(driver->GetLayer()).size(), 2u);
  const unsigned int writes = one.Writes() + two.Writes();
  EXPECT_EQ(writes, 0u);  // nothing before the commit
  ASSERT_FALSE(driver->Commit().Failed());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(two.Sector(16383)), 8), "EFI PART");
  EXPECT_EQ(two.Sector(0)[446 + 4], 0xEE);
}

}  // namespace
