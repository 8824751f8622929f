#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/raw_driver.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "fdisk/ver2c/stand_in_drivers.h"
#include "fdisk/ver2c/utility.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/thrown_code.h"

namespace engine_test {

namespace Key = Fdisk::NamedVars::Key;
using Mode = Fdisk::SimpleDiskRestricted::IOMode;

using Testing::CodeOf;

// A scheme driver whose behaviour each test chooses.
class TestDriver : public Fdisk::PSDriver {
 public:
  using Build = std::function<void(TestDriver&, const Fdisk::PortionMap& raw, const Fdisk::PortionMap& below)>;

  void Accept(Fdisk::PSDriverVisitor*) override {}
  using Fdisk::PSDriver::ProcessDisks;
  [[nodiscard]] Common::Error ProcessDisks(const Fdisk::PortionMap& raw, const Fdisk::PortionMap& below) override {
    layer = below;
    if (build) build(*this, raw, below);
    return Common::Error();
  }
  const Fdisk::PortionMap& GetLayer() const override { return layer; }
  Location* GetLocation() const override { return location.get(); }
  [[nodiscard]] Common::Error CreatePortion(const Fdisk::NamedVars::VarContainer&, unsigned int& id) override {
    ++creates;
    id = createError.Failed() ? 0 : 4242;
    if (throwOnCreate) throw Fdisk::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kMbrCrossing);
    return createError;
  }
  [[nodiscard]] Common::Error DeletePortion(const Fdisk::NamedVars::VarContainer&) override {
    ++deletes;
    return Common::Error();
  }
  [[nodiscard]] Common::Error ChangePortion(const Fdisk::NamedVars::VarContainer&) override {
    if (throwPlainOnChange) throw Common::Error(COMMON_LOCATION, 0x40001);
    return Common::Error();
  }
  [[nodiscard]] Common::Error Commit() override {
    ++commits;
    return commitError;
  }

  struct FixedLocation : Location {
    explicit FixedLocation(Fdisk::PortionMap l) : portions(std::move(l)) {}
    Fdisk::PortionMap GetLayer() override { return portions; }
    std::map<unsigned long long, unsigned long long> GetSectorNumPool() override { return {}; }
    Fdisk::PortionMap portions;
  };

  Fdisk::PortionMap layer;
  Build build;
  std::unique_ptr<FixedLocation> location;
  Common::Error createError;
  Common::Error commitError;
  bool throwOnCreate = false;
  bool throwPlainOnChange = false;
  int creates = 0, deletes = 0, commits = 0;
};

// Installs makers for the pool slots for one test and remembers the drivers
// they made.
class ScopedDrivers {
 public:
  ScopedDrivers() = default;
  ~ScopedDrivers() {
    for (auto slot : {Fdisk::PSDriverFactory::SlotMbr, Fdisk::PSDriverFactory::SlotGpt, Fdisk::PSDriverFactory::SlotLdm})
      Fdisk::PSDriverFactory::SetDriverMaker(slot, {});
  }
  void Use(Fdisk::PSDriverFactory::PoolSlot slot, std::function<std::unique_ptr<Fdisk::PSDriver>()> make) {
    Fdisk::PSDriverFactory::SetDriverMaker(slot, std::move(make));
  }
};

// A master, a computer in the real stage, and memory disks on it.
class FdiskEngine : public ::testing::Test {
 protected:
  unsigned int AddDisk(unsigned long long sectors = 4096) {
    devices.push_back(std::make_unique<Testing::MemoryDisk>(sectors));
    auto disk = std::make_unique<Testing::FdiskClassicDisk>(devices.back().get());
    disks.push_back(disk.get());
    return computer().AddDisk(std::move(disk));
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::NamedVars::VarContainer Request(unsigned int portionId) {
    Fdisk::NamedVars::VarContainer request;
    (void)request.Set(Key::PortionID, portionId);
    return request;
  }

  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::MemoryDisk>> devices;
  std::vector<Testing::FdiskClassicDisk*> disks;
};

// Master and stages.

TEST(FdiskMaster, StartAndFinishCountUses) {
  ASSERT_EQ(Fdisk::Master::Instance(), nullptr);
  const unsigned int first = Fdisk::Master::Start();
  EXPECT_EQ(Fdisk::Master::Start(), first);
  EXPECT_EQ(Fdisk::Master::UseCount(), 2);
  ASSERT_NE(Fdisk::Master::Instance(), nullptr);
  EXPECT_TRUE(Fdisk::Master::Instance()->Valid());
  EXPECT_EQ(Fdisk::Master::Instance()->GetRealStageId(), first);
  Fdisk::Master::Finish();
  EXPECT_NE(Fdisk::Master::Instance(), nullptr);
  Fdisk::Master::Finish();
  EXPECT_EQ(Fdisk::Master::Instance(), nullptr);
  const unsigned int second = Fdisk::Master::Start();
  EXPECT_NE(second, first);
  Fdisk::Master::Finish();
  EXPECT_EQ(Fdisk::Master::Instance(), nullptr);
}

TEST(FdiskMaster, StagesByIdAndVirtualClones) {
  Testing::FdiskScopedMaster scoped;
  Fdisk::Master& master = *Fdisk::Master::Instance();
  EXPECT_EQ(CodeOf([&] { (void)master.GetStage(999999); }), 0x101C02u);
  EXPECT_EQ(master.Delete(999999).GetCode(), 0x101C02u);
  EXPECT_EQ(CodeOf([&] { (void)Fdisk::Utility::GetStage(999999); }), 0x101C02u);

  Fdisk::Stage& real = scoped.RealStage();
  (void)real.OpenComputer();
  const unsigned int virtId = real.Clone();
  EXPECT_NE(virtId, real.GetID());
  Fdisk::Stage& virt = master.GetStage(virtId);
  EXPECT_TRUE(virt.GetComputers().empty());
  unsigned int volume = 5;
  EXPECT_EQ(virt.Create(Fdisk::NamedVars::VarContainer(), volume).GetCode(), 0x100401u);
  EXPECT_EQ(volume, 0u);
  EXPECT_EQ(virt.ClearDisk({}).GetCode(), 0x100401u);
  EXPECT_EQ(real.Convert({}).GetCode(), 0x100401u);
  EXPECT_EQ(real.Merge({}).GetCode(), 0x100401u);
  EXPECT_EQ(real.Split({}).GetCode(), 0x100401u);

  // A stage stored under a present id replaces (deletes) the stored one.
  auto replacement = std::make_unique<Fdisk::VirtStage>(real);
  replacement->SetId(virtId);
  Fdisk::Stage* raw = replacement.get();
  EXPECT_EQ(master.Add(std::move(replacement)), virtId);
  EXPECT_EQ(&master.GetStage(virtId), raw);
  EXPECT_TRUE(master.Delete(virtId).IsSuccess());
  EXPECT_EQ(CodeOf([&] { (void)master.GetStage(virtId); }), 0x101C02u);
}

TEST(FdiskMaster, ComputersOfAStage) {
  Testing::FdiskScopedMaster scoped;
  Fdisk::Stage& stage = scoped.RealStage();
  const unsigned int a = stage.OpenComputer();
  const unsigned int b = stage.OpenComputer();
  EXPECT_EQ(stage.GetComputers().size(), 2u);
  EXPECT_EQ(stage.GetCurrentComputerId(), b);
  EXPECT_EQ(Fdisk::NamedVars::Get(stage.GetComputer(a).GetProperties(), Key::StageID), stage.GetID());
  const unsigned int c = stage.LoadLocalComputer();
  EXPECT_EQ(stage.GetComputers().size(), 2u);
  EXPECT_TRUE(stage.GetComputers().count(a));
  EXPECT_FALSE(stage.GetComputers().count(b));
  EXPECT_EQ(stage.GetCurrentComputerId(), c);
  try {
    (void)stage.GetComputer(b);
    FAIL();
  } catch (const Fdisk::Stage::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x101C05u);
  }
  stage.CloseComputer(999999);
  stage.CloseArchive(999999);
  EXPECT_EQ(stage.ArchivesBegin(), stage.ArchivesEnd());
  EXPECT_THROW((void)stage.LoadRemoteComputer(), Fdisk::Stage::Error);
  EXPECT_THROW((void)stage.OpenArchive("/tmp/x"), Fdisk::Stage::Error);
  stage.CloseComputer(a);
  EXPECT_EQ(stage.GetComputers().size(), 1u);
  EXPECT_EQ(&Fdisk::Utility::GetComputer(stage.GetID(), c), &stage.GetComputer(c));
  EXPECT_EQ(CodeOf([&] { (void)Fdisk::Utility::GetComputer(stage.GetID(), a); }), 0x101C05u);
}

TEST(FdiskMaster, TheComputerMakerPutsATestComputerIntoTheStage) {
  Testing::FdiskScopedMaster scoped;
  struct MarkedComputer : Fdisk::Computer {
    using Fdisk::Computer::Computer;
    void Refresh() override { ++refreshes; }
    int refreshes = 0;
  };
  MarkedComputer* made = nullptr;
  {
    Testing::FdiskScopedComputerMaker maker([&made](unsigned int stageId) {
      auto computer = std::make_unique<MarkedComputer>(stageId);
      made = computer.get();
      return computer;
    });
    const unsigned int id = scoped.RealStage().OpenComputer();
    EXPECT_EQ(&scoped.RealStage().GetComputer(id), made);
    scoped.RealStage().GetComputer(id).Refresh();
    EXPECT_EQ(made->refreshes, 1);
  }
  const unsigned int plain = scoped.RealStage().OpenComputer();
  EXPECT_EQ(dynamic_cast<MarkedComputer*>(&scoped.RealStage().GetComputer(plain)), nullptr);
}

// The computer.

TEST_F(FdiskEngine, DisksAreReplacedByIdAndAppendedDisksAreNotOwned) {
  const unsigned int first = AddDisk();
  const unsigned int second = AddDisk();
  // The same id again: the old disk goes, one entry stays, now last in order.
  devices.push_back(std::make_unique<Testing::MemoryDisk>(8));
  auto again = std::make_unique<Testing::FdiskClassicDisk>(devices.back().get());
  again->SetId(first);
  Fdisk::Disk* replacement = again.get();
  EXPECT_EQ(computer().AddDisk(std::move(again)), first);
  EXPECT_EQ(computer().GetDisks().size(), 2u);
  EXPECT_EQ(computer().GetDisks().at(first), replacement);
  EXPECT_EQ(computer().GetDiskOrder(), (std::list<unsigned int>{second, first}));

  Fdisk::DiskMissing missing;
  missing.SetId(4000000000u);
  computer().AppendMissingDisks({{missing.GetID(), &missing}, {second, &missing}});
  EXPECT_EQ(computer().GetDisks().size(), 3u);
  EXPECT_NE(computer().GetDisks().at(second), &missing);
  // Deleting an appended disk only forgets it (it is not the computer's).
  computer().DeleteDisk(missing.GetID());
  EXPECT_EQ(computer().GetDisks().size(), 2u);
  computer().AppendMissingDisks({{missing.GetID(), &missing}});
  computer().ClearDisks();
  EXPECT_TRUE(computer().GetDisks().empty());
  EXPECT_TRUE(computer().GetDiskOrder().empty());
  EXPECT_EQ(missing.GetSimpleDisk()->GetSectorSize(), 0u);  // still alive
}

TEST_F(FdiskEngine, DefaultDiskPropertiesAndVolumes) {
  Fdisk::DiskMissing disk;
  const auto& p = disk.GetProperties();
  EXPECT_EQ(Fdisk::NamedVars::Get(p, Key::SectorSize), 0u);
  EXPECT_EQ(Fdisk::NamedVars::Get(p, Key::BIOS_NUMBER), 0);
  EXPECT_EQ(Fdisk::NamedVars::Get(p, Key::AdvancedLocus), Fdisk::AdvancedLocus());
  EXPECT_EQ(Fdisk::NamedVars::Get(p, Key::HDInterfaceType), Fdisk::HDInterfaceUnknown);
  EXPECT_EQ(Fdisk::NamedVars::Get(p, Key::HDInterfaceTarget), 0u);
  EXPECT_TRUE(Fdisk::NamedVars::Get(p, Key::Model).empty());
  EXPECT_TRUE(Fdisk::NamedVars::Get(p, Key::PhysicalName).empty());
  EXPECT_EQ(Fdisk::NamedVars::Get(p, Key::Ordinal), 0u);
  EXPECT_EQ(p.GetMap().size(), 12u);
  EXPECT_TRUE(disk.Invalidate().IsSuccess());

  auto volume = std::make_unique<Fdisk::Volume>();
  const unsigned int id = volume->GetID();
  EXPECT_EQ(computer().AddVolume(std::move(volume)), id);
  auto again = std::make_unique<Fdisk::Volume>();
  again->SetId(id);
  Fdisk::Volume* second = again.get();
  computer().AddVolume(std::move(again));
  EXPECT_EQ(computer().GetVolumes().size(), 1u);
  EXPECT_EQ(Fdisk::Utility::GetVolume(computer(), id), second);
  computer().DeleteVolume(999999);
  computer().DeleteVolume(id);
  EXPECT_EQ(CodeOf([&] { (void)Fdisk::Utility::GetVolume(computer(), id); }), 0x101C10u);
  EXPECT_EQ(CodeOf([&] { (void)Fdisk::Utility::GetDisk(computer(), 99); }), 0x101C06u);
}

// An engine disk without the interface properties.
class BareDisk : public Fdisk::Disk {
 public:
  BareDisk() { GetProperties().GetMap().clear(); }
  void Accept(Fdisk::DiskVisitor*) override {}
  Fdisk::SimpleDisk* GetSimpleDisk() const override { return nullptr; }
  [[nodiscard]] Common::Error Lock() override { return {}; }
  [[nodiscard]] Common::Error Unlock() override { return {}; }
};

TEST_F(FdiskEngine, ErrorAreasDecorateMatchingDisks) {
  // No areas: the disk's properties are never read.
  EXPECT_NO_THROW((void)computer().AddDisk(std::make_unique<BareDisk>()));
  computer().SetDiskError(Fdisk::DiskUid(Fdisk::HDInterfaceAta, 0, 0, 1), {Fdisk::ErrorArea()});
  EXPECT_EQ(CodeOf([&] { (void)computer().AddDisk(std::make_unique<BareDisk>()); }), 0x100803u);

  std::vector<Fdisk::Disk*> decorated;
  Fdisk::Computer::ErrorDecorator previous = Fdisk::Computer::SetErrorDecorator(
      [&decorated](std::unique_ptr<Fdisk::Disk> disk, const std::vector<Fdisk::ErrorArea>& areas) {
        EXPECT_EQ(areas.size(), 1u);
        decorated.push_back(disk.get());
        return disk;
      });
  devices.push_back(std::make_unique<Testing::MemoryDisk>(8));
  auto match = std::make_unique<Testing::FdiskClassicDisk>(devices.back().get(), Fdisk::HDInterfaceAta, 0, 0, 1);
  auto other = std::make_unique<Testing::FdiskClassicDisk>(devices.back().get(), Fdisk::HDInterfaceAta, 0, 0, 2);
  Fdisk::Disk* matching = match.get();
  (void)computer().AddDisk(std::move(match));
  (void)computer().AddDisk(std::move(other));
  Fdisk::Computer::SetErrorDecorator(std::move(previous));
  EXPECT_EQ(decorated, std::vector<Fdisk::Disk*>{matching});
}

// The factory and the manager.

TEST_F(FdiskEngine, FactoryPoolOrderIdsAndReset) {
  Fdisk::PSDriverFactory& factory = computer().GetPSDriverFactory();
  const unsigned int rawId = factory.GetRawDriver().GetID();
  EXPECT_EQ(&factory.GetDriver(rawId), &factory.GetRawDriver());
  EXPECT_TRUE(factory.GetDriversPool().empty());
  const std::list<Fdisk::PSDriver*> pool = factory.CreateDriversOrderedPool();
  ASSERT_EQ(pool.size(), 3u);
  std::vector<unsigned int> ids;
  for (Fdisk::PSDriver* driver : pool) {
    ids.push_back(driver->GetID());
    EXPECT_EQ(Fdisk::NamedVars::Get(driver->GetProperties(), Key::StageID), master.RealStageId());
    EXPECT_EQ(Fdisk::NamedVars::Get(driver->GetProperties(), Key::ComputerID), computerId);
    EXPECT_EQ(&factory.GetDriver(driver->GetID()), driver);
  }
  EXPECT_LT(rawId, ids[0]);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  EXPECT_EQ(static_cast<Fdisk::PassThroughDriver*>(pool.front())->GetKind(), Fdisk::PS::Mbr);
  EXPECT_NE(dynamic_cast<Fdisk::PSLdmDriverBase*>(pool.back()), nullptr);
  const auto& byId = factory.GetDriversPool();
  EXPECT_EQ(std::count_if(byId.begin(), byId.end(), Fdisk::LdmFound()), 1);
  EXPECT_EQ(std::find_if(byId.begin(), byId.end(), Fdisk::LdmFound())->first, ids[2]);
  EXPECT_TRUE(factory.GetRawDriver().GetProperties().GetMap().empty());
  EXPECT_THROW((void)factory.GetRawDriver().Clone(), Fdisk::Error);

  factory.Reset();
  for (unsigned int id : {rawId, ids[0], ids[1], ids[2]})
    EXPECT_EQ(CodeOf([&] { (void)factory.GetDriver(id); }), 0x101C0Au);
}

TEST_F(FdiskEngine, ReclaimKeepsDriversWithoutLocationOrWithPortions) {
  AddDisk();
  ScopedDrivers drivers;
  std::vector<unsigned int> made;  // ids: a reclaimed driver is gone
  auto maker = [&made](int kind) {
    return [&made, kind]() -> std::unique_ptr<Fdisk::PSDriver> {
      auto driver = std::make_unique<TestDriver>();
      if (kind == 1) driver->location = std::make_unique<TestDriver::FixedLocation>(Fdisk::PortionMap());
      if (kind == 2)
        driver->build = [](TestDriver& self, const Fdisk::PortionMap&, const Fdisk::PortionMap& below) {
          self.location = std::make_unique<TestDriver::FixedLocation>(below);
        };
      made.push_back(driver->GetID());
      return driver;
    };
  };
  drivers.Use(Fdisk::PSDriverFactory::SlotMbr, maker(0));  // no location: stays
  drivers.Use(Fdisk::PSDriverFactory::SlotGpt, maker(1));  // empty location: reclaimed
  drivers.Use(Fdisk::PSDriverFactory::SlotLdm, maker(2));  // location with a portion: stays
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  ASSERT_EQ(made.size(), 3u);
  const auto& pool = computer().GetPSDriverFactory().GetDriversPool();
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(manager().GetDriversOrder(), (std::list<unsigned int>{made[0], made[2]}));
  EXPECT_FALSE(pool.count(made[1]));
  // Every driver stored a layer, the reclaimed one too.
  EXPECT_EQ(manager().GetLayersPool().size(), 4u);
  EXPECT_EQ(manager().GetLayer(made[1]).size(), 1u);
}

TEST_F(FdiskEngine, FullRefreshStacksFourLayersOverTheRawDisks) {
  const unsigned int a = AddDisk();
  const unsigned int b = AddDisk(2048);
  Fdisk::PSManager& m = manager();
  m.Refresh(Fdisk::PSManager::Mode::Full);

  const Fdisk::PortionMap& raw = m.GetRawLayer();
  ASSERT_EQ(raw.size(), 2u);
  std::vector<unsigned int> rawIds;
  for (const auto& [id, portion] : raw) {
    rawIds.push_back(id);
    EXPECT_EQ(&m.FindPortion(id), &portion);  // found in the lowest layer
  }
  EXPECT_EQ(static_cast<Fdisk::RawLocation*>(raw.at(rawIds[0]).GetLocation())->GetDiskId(), a);
  EXPECT_EQ(static_cast<Fdisk::RawLocation*>(raw.at(rawIds[1]).GetLocation())->GetSize(), 2048u);
  (void)b;

  // Raw, MBR, GPT, dynamic disk; the stand-in dynamic driver is reclaimed
  // but its layer stays the head.
  ASSERT_EQ(m.GetLayersPool().size(), 4u);
  const std::list<unsigned int> order = m.GetDriversOrder();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_LT(order.front(), order.back());
  EXPECT_EQ(std::find(order.begin(), order.end(), computer().GetPSDriverFactory().GetRawDriver().GetID()),
            order.end());
  const Fdisk::PortionMap& head = m.GetHeadLayer();
  EXPECT_EQ(head.size(), 2u);
  EXPECT_EQ(head.begin()->first, rawIds[0]);
  EXPECT_EQ(&m.GetLayersPool().rbegin()->second, &head);
  EXPECT_EQ(CodeOf([&] { (void)m.FindPortion(999999); }), 0x101C09u);
  EXPECT_EQ(CodeOf([&] { (void)m.GetLayer(999999); }), 0x101C0Bu);
  EXPECT_EQ(&Fdisk::Utility::GetHeadPortion(computer(), rawIds[1]), &head.at(rawIds[1]));

  // Mode 1 keeps everything; mode 7 is refused and also keeps everything.
  m.Refresh(Fdisk::PSManager::Mode::Keep);
  EXPECT_EQ(m.GetHeadLayer().begin()->first, rawIds[0]);
  EXPECT_EQ(CodeOf([&] { m.Refresh(7); }), 0x100404u);
  EXPECT_EQ(m.GetLayersPool().size(), 4u);
  EXPECT_EQ(m.GetDriversOrder(), order);

  // A second full refresh reads the disks again: new raw portion ids.
  m.Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(m.GetRawLayer().size(), 2u);
  EXPECT_GT(m.GetRawLayer().begin()->first, rawIds[1]);

  m.Clear();
  EXPECT_EQ(CodeOf([&] { (void)m.GetHeadLayer(); }), 0x101C0Bu);
  EXPECT_EQ(CodeOf([&] { (void)m.GetRawLayer(); }), 0x101C0Bu);
}

TEST_F(FdiskEngine, AComputerWithoutDisksHasAnEmptyRawLayer) {
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_TRUE(manager().GetRawLayer().empty());
  EXPECT_TRUE(manager().GetHeadLayer().empty());
  // A disk without a sector device is left out like an unreadable one.
  (void)computer().AddDisk(std::make_unique<BareDisk>());
  Fdisk::DiskMissing missing;
  computer().AppendMissingDisks({{missing.GetID(), &missing}});
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_TRUE(manager().GetRawLayer().empty());
}

// An MBR stand-in that claims the first raw portion with one partition and
// one free area.
std::function<std::unique_ptr<Fdisk::PSDriver>()> ClaimingDriver(TestDriver*& made) {
  return [&made]() -> std::unique_ptr<Fdisk::PSDriver> {
    auto driver = std::make_unique<TestDriver>();
    driver->build = [](TestDriver& self, const Fdisk::PortionMap& raw, const Fdisk::PortionMap&) {
      if (raw.empty()) return;
      auto* location = static_cast<Fdisk::RawLocation*>(raw.begin()->second.GetLocation());
      self.layer.erase(raw.begin()->first);
      for (bool empty : {false, true}) {
        Fdisk::PSPortion portion(self.GetID(),
                                 std::make_unique<Fdisk::MbrLocation>(location->GetDiskId(), empty ? 1024 : 64, 512, 512,
                                                                      64, empty ? 0 : 0x83, location->GetSimpleDisk(),
                                                                      Fdisk::PartitionStatus::InMbr, false, nullptr),
                                 empty, Mode::Normal);
        self.layer.emplace(portion.GetID(), portion);
      }
    };
    made = driver.get();
    return driver;
  };
}

TEST_F(FdiskEngine, RequestsGoToTheOwningDriverAndReturnItsOwnErrors) {
  AddDisk();
  ScopedDrivers drivers;
  TestDriver* mbr = nullptr;
  drivers.Use(Fdisk::PSDriverFactory::SlotMbr, ClaimingDriver(mbr));
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  ASSERT_NE(mbr, nullptr);
  const Fdisk::PortionMap& head = manager().GetHeadLayer();
  ASSERT_EQ(head.size(), 2u);
  const unsigned int partition = head.begin()->first;
  const unsigned int free = head.rbegin()->first;
  ASSERT_TRUE(head.at(free).IsEmpty());
  // The claimed raw portion is still found, in the raw layer.
  EXPECT_NO_THROW((void)manager().FindPortion(manager().GetRawLayer().begin()->first));

  unsigned int created = 0;
  ASSERT_TRUE(manager().CreatePortion(Request(free), created).IsSuccess());
  EXPECT_EQ(created, 4242u);
  EXPECT_EQ(mbr->commits, 1);

  // Create succeeds, commit fails: the commit's own error, id 0.
  mbr->commitError = Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kMbrWriteMbr);
  Common::Error error = manager().CreatePortion(Request(free), created);
  EXPECT_EQ(error.GetCode(), 0x10840Du);
  EXPECT_EQ(created, 0u);
  mbr->commitError = Common::Error();

  // A failing create is not committed and returns the driver's error.
  mbr->createError = Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kMbrSlotUsed);
  EXPECT_EQ(manager().CreatePortion(Request(free), created).GetCode(), 0x10840Au);
  EXPECT_EQ(mbr->commits, 2);
  mbr->createError = Common::Error();
  mbr->throwOnCreate = true;
  EXPECT_EQ(manager().CreatePortion(Request(free), created).GetCode(), 0x108405u);
  mbr->throwOnCreate = false;

  // Delete refuses free space; change lets non-engine errors through.
  EXPECT_EQ(CodeOf([&] { (void)manager().DeletePortion(Request(free)); }), 0x101C09u);
  EXPECT_EQ(mbr->deletes, 0);
  EXPECT_TRUE(manager().DeletePortion(Request(partition)).IsSuccess());
  EXPECT_EQ(mbr->deletes, 1);
  EXPECT_TRUE(manager().ChangePortion(Request(partition)).IsSuccess());
  mbr->throwPlainOnChange = true;
  EXPECT_EQ(CodeOf([&] { (void)manager().ChangePortion(Request(partition)); }), 0x40001u);

  // Failures to find the target are thrown.
  EXPECT_EQ(CodeOf([&] { (void)manager().CreatePortion({}, created); }), 0x101C03u);
  EXPECT_EQ(CodeOf([&] { (void)manager().ChangePortion(Request(999999)); }), 0x101C09u);
  Fdisk::NamedVars::VarContainer mistyped;
  (void)mistyped.Set("PortionID", 5ull);
  EXPECT_EQ(CodeOf([&] { (void)manager().DeletePortion(mistyped); }), 0x100802u);
}

TEST_F(FdiskEngine, RequestsForARawPortionGetTheRawDriversAnswer) {
  AddDisk();
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  const unsigned int raw = manager().GetHeadLayer().begin()->first;
  unsigned int created = 9;
  EXPECT_EQ(manager().CreatePortion(Request(raw), created).GetCode(), 0x100401u);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(manager().DeletePortion(Request(raw)).GetCode(), 0x100401u);
  EXPECT_EQ(manager().ChangePortion(Request(raw)).GetCode(), 0x100401u);
}

TEST_F(FdiskEngine, ResiftRebuildsFromTheDriversWithoutReadingTheDisks) {
  EXPECT_EQ(CodeOf([&] { manager().Refresh(Fdisk::PSManager::Mode::Resift); }), 0x101C0Au);
  AddDisk();
  ScopedDrivers drivers;
  TestDriver* mbr = nullptr;
  drivers.Use(Fdisk::PSDriverFactory::SlotMbr, ClaimingDriver(mbr));
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  const unsigned int rawId = manager().GetRawLayer().begin()->first;
  const unsigned int reads = devices[0]->Reads();
  manager().Refresh(Fdisk::PSManager::Mode::Resift);
  EXPECT_EQ(devices[0]->Reads(), reads);
  EXPECT_EQ(manager().GetRawLayer().begin()->first, rawId);
  // The drivers keep their layers: the claimed disk shows in the head again.
  EXPECT_EQ(manager().GetLayer(mbr->GetID()).size(), 2u);
  EXPECT_EQ(manager().GetHeadLayer().size(), 2u);
  EXPECT_EQ(manager().GetHeadLayer().begin()->first, manager().GetLayer(mbr->GetID()).begin()->first);
}

// Primary dynamic-disk group.

std::unique_ptr<Fdisk::PSPortion> LdmPortion(unsigned int driverId, const char* guid, const char* name,
                                             std::vector<unsigned int> diskIds) {
  Fdisk::LdmLocation::LocationList pieces;
  unsigned int key = 0;
  for (unsigned int id : diskIds) pieces.emplace(key++, Fdisk::LDMSubdiskLocation(id, 0, 8, 0, 0, 0, 0, 0));
  auto location = std::make_unique<Fdisk::LdmLocation>(pieces, new Testing::MemoryDisk(8), false, false);
  Fdisk::Guid g;
  if (guid) (void)Common::Text2Guid(g, guid);
  location->SetGroupGuid(g);
  location->SetGroupName(name);
  return std::make_unique<Fdisk::PSPortion>(driverId, std::move(location), false, Mode::Normal);
}

// A dynamic-disk stand-in with chosen volumes and groups.
class TestLdmDriver : public Fdisk::PSLdmDriverBase {
 public:
  [[nodiscard]] Common::Error Refresh(const Fdisk::PortionMap&, const Fdisk::PortionMap& below) override {
    m_layer = below;
    for (auto& volume : volumes) m_layer.emplace(volume->GetID(), *volume);
    return Common::Error();
  }
  Location* GetLocation() const override { return nullptr; }
  DgDisks GetDgDisks() const override { return groups; }

  std::vector<std::unique_ptr<Fdisk::PSPortion>> volumes;
  DgDisks groups;
};

TEST_F(FdiskEngine, PrimaryGroupIsTheFirstDynamicVolumeWithAGroupGuid) {
  EXPECT_TRUE(Fdisk::GetPrimaryGroupGuid(&computer()).IsNull());  // no head layer
  const unsigned int d1 = AddDisk(), d2 = AddDisk(), d3 = AddDisk();
  ScopedDrivers drivers;
  TestLdmDriver* ldm = nullptr;
  drivers.Use(Fdisk::PSDriverFactory::SlotLdm, [&]() -> std::unique_ptr<Fdisk::PSDriver> {
    auto driver = std::make_unique<TestLdmDriver>();
    driver->volumes.push_back(LdmPortion(driver->GetID(), nullptr, "none", {d1}));
    driver->volumes.push_back(LdmPortion(driver->GetID(), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Dg0", {d2, d3}));
    driver->volumes.push_back(LdmPortion(driver->GetID(), "11111111-0B5C-4DB8-817D-F92DF00215AE", "Dg1", {d3}));
    ldm = driver.get();
    return driver;
  });
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  char text[37];
  EXPECT_STREQ(Common::Guid2Text(text, Fdisk::GetPrimaryGroupGuid(&computer())),
               "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  EXPECT_EQ(Fdisk::GetPrimaryGroupName(&computer()), "Dg0");
  Fdisk::FillGroup(&computer());
  EXPECT_EQ(Fdisk::NamedVars::Get(computer().GetProperties(), Key::PrimaryGroupName), "Dg0");
  ASSERT_NE(ldm, nullptr);
}

// A dynamic-disk stand-in that owns a placeholder for an absent member.
class MissingMemberDriver : public TestLdmDriver {
 public:
  MissingMemberDriver() {
    m_member.SetId(3000000000u);
    m_missingDisks.emplace(m_member.GetID(), &m_member);
  }

 private:
  Fdisk::DiskMissing m_member;
};

TEST_F(FdiskEngine, MissingDisksOfOneRefreshDoNotOutliveTheirDrivers) {
  const unsigned int present = AddDisk();
  ScopedDrivers drivers;
  drivers.Use(Fdisk::PSDriverFactory::SlotLdm, [] { return std::make_unique<MissingMemberDriver>(); });
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(computer().GetDisks().size(), 2u);
  EXPECT_TRUE(computer().GetDisks().count(3000000000u));
  // The next refresh deletes the drivers of this one, and with them the
  // placeholder; the raw layer is built from the present disk only.
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_EQ(manager().GetRawLayer().size(), 1u);
  EXPECT_EQ(computer().GetDisks().size(), 2u);
  EXPECT_TRUE(computer().GetDisks().count(present));
}

// Disk locking.

TEST_F(FdiskEngine, LockingUndoesPartialLocksAndSkipsVanishedDisks) {
  const unsigned int d1 = AddDisk(), d2 = AddDisk(), d3 = AddDisk();
  ScopedDrivers drivers;
  TestLdmDriver* ldm = nullptr;
  drivers.Use(Fdisk::PSDriverFactory::SlotLdm, [&]() -> std::unique_ptr<Fdisk::PSDriver> {
    auto driver = std::make_unique<TestLdmDriver>();
    // Two pieces on one disk and one on a disk that is not its neighbour in
    // the group: the group holding all three disks is still found.
    driver->volumes.push_back(LdmPortion(driver->GetID(), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Dg0", {d3, d1, d3}));
    driver->volumes.push_back(LdmPortion(driver->GetID(), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Dg0", {999}));
    driver->groups = {{0, {d2}}, {1, {d1, d2, d3}}};
    ldm = driver.get();
    return driver;
  });
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  ASSERT_NE(ldm, nullptr);
  const unsigned int stage = master.RealStageId();
  const unsigned int volume = ldm->volumes[0]->GetID();
  const unsigned int orphan = ldm->volumes[1]->GetID();

  Fdisk::Utility::DiskLocker locker(stage, computerId, volume);
  EXPECT_EQ(locker.GetDiskList(), (std::list<unsigned int>{d1, d2, d3}));
  ASSERT_TRUE(locker.Lock().IsSuccess());
  EXPECT_EQ(disks[0]->held + disks[1]->held + disks[2]->held, 3);
  ASSERT_TRUE(locker.Unlock().IsSuccess());

  // The second disk refuses: the first is unlocked again, the third never asked.
  disks[1]->refuseLock = true;
  EXPECT_EQ(locker.Lock().GetCode(), 0x102801u);
  EXPECT_EQ(disks[0]->held, 0);
  EXPECT_EQ(disks[0]->unlocks, 2);
  EXPECT_EQ(disks[2]->locks, 1);
  disks[1]->refuseLock = false;

  // A volume whose group is unknown is not reported as locked.
  EXPECT_EQ(Fdisk::Utility::LockDisks(stage, computerId, orphan).GetCode(), 0x101C06u);

  // Raw portions: one disk each; the list form gathers each disk once.
  const Fdisk::PortionMap& raw = manager().GetRawLayer();
  std::list<unsigned int> rawIds;
  for (const auto& entry : raw) rawIds.push_back(entry.first);
  rawIds.push_back(rawIds.front());
  Fdisk::Utility::DiskLocker all(stage, computerId, rawIds);
  EXPECT_EQ(all.GetDiskList(), (std::list<unsigned int>{d1, d2, d3}));
  EXPECT_TRUE(Fdisk::Utility::LockDisks(stage, computerId, rawIds).IsSuccess());
  disks[2]->refuseUnlock = true;
  EXPECT_EQ(Fdisk::Utility::UnlockDisks(stage, computerId, rawIds).GetCode(), 0x102801u);
  disks[2]->refuseUnlock = false;

  // A disk removed after the locker was built is skipped; lookups fail as results.
  Fdisk::Utility::DiskLocker single(stage, computerId, raw.begin()->first);
  computer().DeleteDisk(d1);
  disks[0] = nullptr;
  EXPECT_TRUE(single.Lock().IsSuccess());
  EXPECT_EQ(Fdisk::Utility::UnlockDisks(stage, 999999, raw.begin()->first).GetCode(), 0x101C05u);
  EXPECT_EQ(Fdisk::Utility::LockDisks(stage, computerId, 999999).GetCode(), 0x101C09u);
}

}  // namespace
