#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/mbr/partition_types.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "mbr_test_util.h"
#include "testing/cat.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"

namespace ps_mbr_driver_test {

namespace Key = Fdisk::NamedVars::Key;
namespace Code = Fdisk::ErrorCode;
constexpr unsigned long long kCyl = 16065;

// A master, a computer in the real stage, and image files as its disks.
class MbrDriver : public ::testing::Test {
 protected:
  void SetUp() override { Fdisk::Mbr::InstallDriver(); }
  unsigned int AddImage(const std::string& path, unsigned int sectorSize = 512) {
    devices.push_back(Testing::FileDisk::Open(path, sectorSize));
    auto disk = std::make_unique<Testing::FdiskClassicDisk>(devices.back().get());
    return computer().AddDisk(std::move(disk));
  }
  unsigned int AddBlank(const std::string& name, unsigned long long sectors, unsigned int sectorSize = 512) {
    devices.push_back(std::make_unique<Testing::FileDisk>(dir.Join(name), sectors, sectorSize));
    return computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(devices.back().get()));
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::PSMbrDriver* Driver() {
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool()) {
      if (auto* mbr = dynamic_cast<Fdisk::PSMbrDriver*>(d)) return mbr;
    }
    return nullptr;
  }
  // The MBR portions of the head layer for one disk, partitions only.
  std::vector<Fdisk::MbrLocation*> Partitions(unsigned int diskId, bool gaps = false) {
    std::vector<Fdisk::MbrLocation*> out;
    for (const auto& [id, portion] : manager().GetHeadLayer()) {
      auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
      if (l && l->GetDiskId() == diskId && (gaps || l->GetType() != 0)) out.push_back(l);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->GetStart() < b->GetStart(); });
    return out;
  }
  unsigned int GapId(unsigned int diskId) {
    for (const auto& [id, portion] : manager().GetHeadLayer()) {
      auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
      if (l && l->GetDiskId() == diskId && l->GetType() == 0) return id;
    }
    return 0;
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> devices;
};

TEST_F(MbrDriver, HeadLayerMatchesSfdisk) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  const std::string image = MbrTest::MakeImage(
      dir, "a.img", 200,
      "label: dos\\nstart=2048,size=20480,type=83,bootable\\nstart=30000,size=200000,type=f\\n"
      "start=100000,size=50000,type=7\\nstart=32048,size=10000,type=83\\nstart=44096,size=10000,type=c\\n"
      "start=60000,size=10000,type=82\\n");
  ASSERT_FALSE(image.empty());
  const std::string blank = MbrTest::MakeImage(dir, "b.img", 10, "");
  const unsigned int a = AddImage(image);
  const unsigned int b = AddImage(blank);
  manager().Refresh(Fdisk::PSManager::Mode::Full);

  std::vector<MbrTest::ToolPartition> expected;
  for (const auto& t : MbrTest::SfdiskJson(image))
    if (!Fdisk::IsPartitionTypeExtended(t.type)) expected.push_back(t);
  std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.start < y.start; });
  const auto got = Partitions(a);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]->GetStart(), expected[i].start);
    EXPECT_EQ(got[i]->GetSize(), expected[i].size);
    EXPECT_EQ(got[i]->GetType(), expected[i].type);
    EXPECT_EQ(got[i]->GetNumber(static_cast<number_order>(0)), expected[i].number);
    EXPECT_EQ(got[i]->GetPartitionStatus(),
              expected[i].number >= 5 ? Fdisk::PartitionStatus::InEbr : Fdisk::PartitionStatus::InMbr);
  }
  EXPECT_TRUE(got[0]->GetBootStatus());
  EXPECT_FALSE(got[1]->GetBootStatus());

  // The blank disk is not claimed: its raw portion passes through.
  const auto* driver = Driver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->GetModel(b), nullptr);
  bool rawSeen = false;
  for (const auto& [id, portion] : manager().GetHeadLayer()) {
    Fdisk::GetRawLocationVisitor v;
    portion.GetLocation()->Accept(&v);
    rawSeen = rawSeen || (v.found && v.diskId == b);
  }
  EXPECT_TRUE(rawSeen);
  // The location lists the claimed disk and its tables, in chain order.
  auto* location = static_cast<Fdisk::PSMbrDriver::StoreMbrLocation*>(driver->GetLocation());
  EXPECT_EQ(location->GetLayer().size(), 1u);
  const auto tables = location->GetTableSectors();
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(tables.begin()->second.size(), 4u);
  EXPECT_EQ(tables.begin()->second[0], 30000u);
  EXPECT_EQ(location->GetSectorNumPool().size(), 4u);
}

TEST_F(MbrDriver, IdsStayWithPartitionsAndGapsAreNew) {
  const unsigned int a = AddBlank("c.img", 20000000);
  {
    Fdisk::Mbr::Partitions p(devices.back().get());
    p.Deploy();
    p.Create(63, 100 * kCyl - 63, true, 0x83, true, true);
    ASSERT_FALSE(p.Commit().Failed());
  }
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto all = Partitions(a, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->GetStart(), 63u);
  EXPECT_EQ(all[0]->GetStart() + all[0]->GetSize(), 100 * kCyl);
  EXPECT_EQ(all[1]->GetStart(), 100 * kCyl);
  EXPECT_EQ(all[1]->GetStart() + all[1]->GetSize() - 1, 19984859u);

  Fdisk::PSMbrDriver* driver = Driver();
  unsigned int partId = 0, gapId = 0;
  for (const auto& [id, portion] : driver->GetLayer()) (portion.IsEmpty() ? gapId : partId) = id;
  Fdisk::NamedVars::VarContainer change;
  (void)change.Set(Key::PortionID, partId);
  (void)change.Set(Key::ActiveBootStatus, true);
  ASSERT_FALSE(driver->ChangePortion(change).Failed());
  EXPECT_TRUE(driver->GetModel(a)->FindPartition(63)->IsActive());
  ASSERT_FALSE(driver->ChangePortion(change).Failed());  // stays active
  EXPECT_TRUE(driver->GetModel(a)->FindPartition(63)->IsActive());
  EXPECT_EQ(driver->GetLayer().count(partId), 1u);
  EXPECT_EQ(driver->GetLayer().count(gapId), 0u);

  // Growing over the next partition is refused and changes nothing.
  Fdisk::NamedVars::VarContainer create;
  (void)create.Set(Key::DiskID, a);
  (void)create.Set(Key::Start, 200 * kCyl);
  (void)create.Set(Key::Size, 10 * kCyl);
  (void)create.Set(Key::Type, 0x07u);
  (void)create.Set(Key::PrimaryFlag, true);
  unsigned int made = 0;
  ASSERT_FALSE(driver->CreatePortion(create, made).Failed());
  EXPECT_NE(made, 0u);
  const auto before = driver->GetModel(a)->GetList().size();
  Fdisk::NamedVars::VarContainer grow;
  (void)grow.Set(Key::PortionID, partId);
  (void)grow.Set(Key::Size, 300 * kCyl);
  (void)grow.Set(Key::Type, 0x0Cu);
  EXPECT_EQ(driver->ChangePortion(grow).GetCode(), Code::kMbrCrossing);
  EXPECT_EQ(driver->GetModel(a)->GetList().size(), before);
  EXPECT_EQ(driver->GetModel(a)->FindPartition(63)->type, 0x83u);  // the type step was not kept

  Fdisk::NamedVars::VarContainer unknown = create;
  (void)unknown.Set(Key::DiskID, 4242u);
  EXPECT_EQ(driver->CreatePortion(unknown, made).GetCode(), Code::kNoDisk);
  EXPECT_EQ(made, 0u);
  Fdisk::NamedVars::VarContainer missing;
  (void)missing.Set(Key::DiskID, a);
  EXPECT_EQ(driver->CreatePortion(missing, made).GetCode(), Code::kNoVariable);
  Fdisk::NamedVars::VarContainer noPortion;
  (void)noPortion.Set(Key::PortionID, 999999u);
  EXPECT_EQ(driver->DeletePortion(noPortion).GetCode(), Code::kNoPortion);
}

TEST_F(MbrDriver, DeployCreateAndCommitGiveCleanTables) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "fdisk"}), "");
  for (unsigned int sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const std::string name = "d" + std::to_string(sectorSize) + ".img";
    const unsigned long long sectors = 12 * kCyl;
    const unsigned int disk = AddBlank(name, sectors, sectorSize);
    // A blank disk has no MBR driver after a refresh: deploy with one of its own.
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    auto own = std::make_unique<Fdisk::PSMbrDriver>();
    Fdisk::PSMbrDriver* driver = own.get();
    ASSERT_FALSE(driver->ProcessDisks(manager().GetRawLayer(), manager().GetRawLayer()).Failed());
    EXPECT_EQ(driver->GetModel(disk), nullptr);
    Fdisk::DiskMap disks{{disk, computer().GetDisks().at(disk)}};
    ASSERT_FALSE(driver->Deploy(computer().GetPSDriverFactory(), disks, Fdisk::PortionMap(), {}).Failed());
    ASSERT_FALSE(driver->Commit().Failed());
    EXPECT_EQ(Testing::RunShell("cmp -n 512 '" + dir.Join(name) + "' /dev/zero"), 0);  // nothing written yet

    struct Make {
      unsigned long long start, size;
      unsigned int type;
      bool primary;
    };
    const unsigned long long cyl = kCyl;
    const Make makes[] = {{63, 2 * cyl, 0x83, true}, {3 * cyl, 2 * cyl, 0x07, false},
                          {6 * cyl, 2 * cyl, 0x0B, false}, {9 * cyl, 2 * cyl, 0x82, true}};
    for (const Make& m : makes) {
      Fdisk::NamedVars::VarContainer r;
      (void)r.Set(Key::DiskID, disk);
      (void)r.Set(Key::Start, m.start);
      (void)r.Set(Key::Size, m.size);
      (void)r.Set(Key::Type, m.type);
      (void)r.Set(Key::PrimaryFlag, m.primary);
      unsigned int id = 0;
      ASSERT_FALSE(driver->CreatePortion(r, id).Failed());
    }
    ASSERT_FALSE(driver->Commit().Failed());
    const auto layer = driver->GetModel(disk)->GetEntryesWithFreeSpace();
    std::vector<Fdisk::Mbr::PartitionInfo> used;
    for (const auto& r : layer)
      if (r.type) used.push_back(r);
    ASSERT_EQ(used.size(), 4u);
    std::vector<MbrTest::ToolPartition> listed;
    if (sectorSize == 512) {
      std::string report;
      EXPECT_TRUE(MbrTest::SfdiskVerifies(dir.Join(name), &report)) << report;
      listed = MbrTest::SfdiskJson(dir.Join(name));
    } else {
      listed = MbrTest::FdiskList(dir.Join(name), sectorSize);
    }
    std::vector<MbrTest::ToolPartition> data;
    for (const auto& t : listed)
      if (!Fdisk::IsPartitionTypeExtended(t.type)) data.push_back(t);
    std::sort(data.begin(), data.end(), [](auto& x, auto& y) { return x.start < y.start; });
    ASSERT_EQ(data.size(), used.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
      EXPECT_EQ(data[i].start, used[i].absStart);
      EXPECT_EQ(data[i].size, used[i].GetCount());
      EXPECT_EQ(data[i].type, used[i].type);
    }
  }
}

TEST_F(MbrDriver, RequestsThroughTheManager) {
  const unsigned int disk = AddBlank("m.img", 4000000);
  {
    Fdisk::Mbr::Partitions p(devices.back().get());
    p.Deploy();
    p.Create(63, 10 * kCyl, true, 0x83, true, true);
    ASSERT_FALSE(p.Commit().Failed());
  }
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  const unsigned int gap = GapId(disk);
  ASSERT_NE(gap, 0u);
  Fdisk::NamedVars::VarContainer r;
  (void)r.Set(Key::PortionID, gap);
  (void)r.Set(Key::DiskID, disk);
  (void)r.Set(Key::Start, 20 * kCyl);
  (void)r.Set(Key::Size, 10 * kCyl);
  (void)r.Set(Key::Type, 0x07u);
  (void)r.Set(Key::PrimaryFlag, false);
  unsigned int made = 0;
  ASSERT_FALSE(manager().CreatePortion(r, made).Failed());
  EXPECT_NE(made, 0u);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  const auto parts = Partitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]->GetStart(), 20 * kCyl + 63);
  EXPECT_EQ(parts[1]->GetNumber(static_cast<number_order>(0)), 5u);

  // Delete it again through the manager: the extended partition goes too.
  unsigned int logicalId = 0;
  for (const auto& [id, portion] : manager().GetHeadLayer()) {
    auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
    if (l && l->GetStart() == 20 * kCyl + 63) logicalId = id;
  }
  Fdisk::NamedVars::VarContainer del;
  (void)del.Set(Key::PortionID, logicalId);
  ASSERT_FALSE(manager().DeletePortion(del).Failed());
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(Partitions(disk).size(), 1u);
  EXPECT_TRUE(Driver()->GetModel(disk)->GetTableSectors().empty());
}

// Every reading image as a disk of one computer: the head layer of each disk
// lists what sfdisk (or fdisk) lists, with node numbers.
TEST_F(MbrDriver, HeadLayerOfEveryReadingImage) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "fdisk"}), "");
  struct Disk {
    unsigned int id;
    std::vector<MbrTest::ToolPartition> expected;
  };
  std::vector<Disk> disks;
  int n = 0;
  for (const MbrTest::ImageCase& c : MbrTest::ReadingCases()) {
    const std::string image = MbrTest::MakeImage(dir, Testing::Cat("r", std::to_string(n++), ".img"), 100, c.script, c.sectorSize);
    ASSERT_FALSE(image.empty()) << c.what;
    Disk d{AddImage(image, c.sectorSize), {}};
    const auto listed = c.sectorSize == 512 ? MbrTest::SfdiskJson(image) : MbrTest::FdiskList(image, c.sectorSize);
    for (const auto& t : listed)
      if (!Fdisk::IsPartitionTypeExtended(t.type)) d.expected.push_back(t);
    std::sort(d.expected.begin(), d.expected.end(), [](auto& x, auto& y) { return x.start < y.start; });
    disks.push_back(d);
  }
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.id);
    const auto got = Partitions(d.id);
    ASSERT_EQ(got.size(), d.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->GetStart(), d.expected[i].start);
      EXPECT_EQ(got[i]->GetSize(), d.expected[i].size);
      EXPECT_EQ(got[i]->GetType(), Fdisk::Mbr::DecodeType(d.expected[i].type, 0).type);
      EXPECT_EQ(got[i]->GetNumber(static_cast<number_order>(0)), d.expected[i].number);
    }
  }
}

TEST_F(MbrDriver, APartitionPastTheDiskEndIsShownUpToTheEnd) {
  const unsigned int disk = AddBlank("e.img", 100000);
  unsigned char s0[512] = {};
  s0[446 + 4] = 0x83;
  s0[446 + 8] = 63;
  const unsigned int count = 500000;
  Common::StoreLE32(s0 + 446 + 12, count);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  ASSERT_FALSE(devices.back()->IoOp(Fdisk::DiskOpWrite, 0, s0, 1).Failed());
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  const auto parts = Partitions(disk);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->GetSize(), 100000u - 63);
  EXPECT_EQ(parts[0]->GetOriginalSize(), count);
  EXPECT_EQ(parts[0]->GetSimpleDisk()->GetMaxAbsSector(), 100000u - 63 - 1);
}

TEST_F(MbrDriver, ChangeStepsMoveHideConvertKeepThePortion) {
  const unsigned int disk = AddBlank("h.img", 4000000);
  {
    Fdisk::Mbr::Partitions p(devices.back().get());
    p.Deploy();
    p.Create(63, 10 * kCyl, true, 0x83, true, true);
    p.Create(20 * kCyl, 10 * kCyl, false, 0x83, true, true);
    ASSERT_FALSE(p.Commit().Failed());
  }
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  Fdisk::PSMbrDriver* driver = Driver();
  unsigned int logical = 0;
  for (const auto& [id, portion] : driver->GetLayer()) {
    auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
    if (l && l->GetStart() == 20 * kCyl + 63) logical = id;
  }
  ASSERT_NE(logical, 0u);
  auto location = [&] { return static_cast<Fdisk::MbrLocation*>(driver->GetLayer().at(logical).GetLocation()); };

  // Hide as a flag, then conceal as a mode.
  Fdisk::NamedVars::VarContainer hide;
  (void)hide.Set(Key::PortionID, logical);
  (void)hide.Set(Key::HiddenFlag, true);
  ASSERT_FALSE(driver->ChangePortion(hide).Failed());
  EXPECT_EQ(driver->GetModel(disk)->FindPartition(20 * kCyl + 63)->entry.GetStoredType(), 0xBBu);
  Fdisk::NamedVars::VarContainer conceal;
  (void)conceal.Set(Key::PortionID, logical);
  (void)conceal.Set(Key::HiddenFlag.Text(), Fdisk::Mbr::HiddenModeConcealed);
  ASSERT_FALSE(driver->ChangePortion(conceal).Failed());
  EXPECT_EQ(driver->GetModel(disk)->FindPartition(20 * kCyl + 63)->entry.GetStoredType(), 0u);
  Fdisk::NamedVars::VarContainer show;
  (void)show.Set(Key::PortionID, logical);
  (void)show.Set(Key::HiddenFlag, false);
  ASSERT_FALSE(driver->ChangePortion(show).Failed());

  // Move: the portion follows its partition and keeps its id.
  Fdisk::NamedVars::VarContainer move;
  (void)move.Set(Key::PortionID, logical);
  (void)move.Set(Key::Start, 40 * kCyl);
  (void)move.Set(Key::Size, 5 * kCyl);
  ASSERT_FALSE(driver->ChangePortion(move).Failed());
  ASSERT_EQ(driver->GetLayer().count(logical), 1u);
  EXPECT_EQ(location()->GetStart(), 40 * kCyl + 63);
  EXPECT_EQ(location()->GetSize(), 5 * kCyl - 63);

  // Convert to primary and back: same first sector and size, same portion.
  Fdisk::NamedVars::VarContainer primary;
  (void)primary.Set(Key::PortionID, logical);
  (void)primary.Set(Key::PrimaryFlag, true);
  ASSERT_FALSE(driver->ChangePortion(primary).Failed());
  EXPECT_EQ(driver->GetModel(disk)->FindPartition(40 * kCyl + 63)->tableSector, 0u);
  EXPECT_EQ(location()->GetStart(), 40 * kCyl + 63);
  (void)primary.Set(Key::PrimaryFlag, false);
  ASSERT_FALSE(driver->ChangePortion(primary).Failed());
  EXPECT_EQ(driver->GetModel(disk)->FindPartition(40 * kCyl + 63)->tableSector, 40 * kCyl + 62);
  ASSERT_FALSE(driver->Commit().Failed());
  std::string report;
  EXPECT_TRUE(MbrTest::SfdiskVerifies(dir.Join("h.img"), &report)) << report;

  // A request value of the wrong type fails with the named-variable error.
  Fdisk::NamedVars::VarContainer wrong;
  (void)wrong.Set(Key::PortionID, logical);
  (void)wrong.Set(Key::Type.Text(), std::string("83"));
  EXPECT_EQ(driver->ChangePortion(wrong).GetCode(), Code::kNamedVarsBadCast);
}

}  // namespace
