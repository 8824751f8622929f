// The real stage's create, delete, change and clear disk over images made by
// sfdisk and sgdisk, checked with the tools; locks, refusals and the error
// each bad request answers.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "fdisk/ver2c/operation/location_visitors.h"
#include "operation_fixture.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/recording_fs_processor.h"

namespace stage_operations_test {

using namespace OperationTest;

constexpr unsigned long long kHead = 0x100FFF / 512 + 1;  // what the raw format clears in front
constexpr unsigned long long kTail = 0x1FFFF / 512 + 1;   // and at the end

class StageOperations : public Fixture {};

Fdisk::NamedVars::VarContainer MbrCreate(Fdisk::NamedVars::VarContainer vars, unsigned int gap, unsigned int diskId,
                                         unsigned long long start, unsigned long long size) {
  (void)vars.Set(Key::PortionID, gap);
  (void)vars.Set(Key::DiskID, diskId);
  (void)vars.Set(Key::Start, start);
  (void)vars.Set(Key::Size, size);
  (void)vars.Set(Key::Type, 0x83u);
  (void)vars.Set(Key::PrimaryFlag, true);
  (void)vars.Set(Key::BeginAligned, false);
  (void)vars.Set(Key::EndAligned, false);
  return vars;
}

TEST_F(StageOperations, CreateInAnSfdiskGap) {
  const std::string image = Image("mbr.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  FillOnes(image, 20480, 16384);
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  const unsigned int gap = HeadPortion(disk, true);
  ASSERT_NE(gap, 0u);

  Fdisk::NamedVars::VarContainer vars = MbrCreate(Request(), gap, disk->GetID(), 20480, 16384);
  (void)vars.Set(Key::FS, FsType::kNone);
  unsigned int volumeId = 0;
  const Common::Error created = stage().Create(vars, volumeId);
  ASSERT_TRUE(created.IsSuccess()) << std::hex << created.GetCode() << " " << created.GetSuberror().GetCode();
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(disk->locks, 1);

  const auto listed = MbrTest::SfdiskJson(image);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].start, 2048u);
  EXPECT_EQ(listed[1].start, 20480u);
  EXPECT_EQ(listed[1].size, 16384u);
  EXPECT_EQ(listed[1].type, 0x83u);

  // The answered volume is the new partition's.
  ASSERT_NE(volumeId, 0u);
  Fdisk::Volume* volume = computer().GetVolumes().at(volumeId);
  const unsigned int portion = Fdisk::NamedVars::Get(volume->GetProperties(), Key::PortionID);
  unsigned int diskId = 0;
  unsigned long long start = 0, size = 0;
  ASSERT_NE(LivePortion(portion), nullptr);
  ASSERT_TRUE(Place(*LivePortion(portion), diskId, start, size));
  EXPECT_EQ(start, 20480u);
  EXPECT_EQ(size, 16384u);
  EXPECT_EQ(Fdisk::NamedVars::Get(volume->GetProperties(), Key::Size), 16384u);

  // No file system: head and tail cleared, the middle as it was.
  EXPECT_TRUE(Zeros(image, 20480, kHead));
  EXPECT_TRUE(Zeros(image, 20480 + 16384 - kTail, kTail));
  EXPECT_FALSE(Zeros(image, 20480 + kHead, 1));
  EXPECT_TRUE(MbrTest::SfdiskVerifies(image));
}

TEST_F(StageOperations, CreateInAnSgdiskGap) {
  const std::string image = Image("gpt.img", 32, "sgdisk -o -n 1:2048:+4M");
  FillOnes(image, 20480, 16384);
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  const unsigned int gap = HeadPortion(disk, true);
  ASSERT_NE(gap, 0u);

  Fdisk::NamedVars::VarContainer vars = Request();
  (void)vars.Set(Key::PortionID, gap);
  (void)vars.Set(Key::DiskID, disk->GetID());
  (void)vars.Set(Key::Start, 20480ull);
  (void)vars.Set(Key::Size, 16384ull);
  (void)vars.Set(Key::PartitionType, Fdisk::Gpt::GuidBasicData());
  (void)vars.Set(Key::FS, FsType::kNone);
  unsigned int volumeId = 0;
  ASSERT_TRUE(stage().Create(vars, volumeId).IsSuccess());
  EXPECT_EQ(Held(), 0);

  EXPECT_EQ(SgdiskStarts(image), (std::vector<unsigned long long>{2048, 20480}));
  EXPECT_EQ(GptTest::SgdiskInfo(image, 2).last, 20480u + 16384 - 1);
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  Fdisk::Volume* volume = computer().GetVolumes().at(volumeId);
  unsigned int diskId = 0;
  unsigned long long start = 0, size = 0;
  const Fdisk::PSPortion* made = LivePortion(Fdisk::NamedVars::Get(volume->GetProperties(), Key::PortionID));
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(Place(*made, diskId, start, size));
  EXPECT_EQ(start, 20480u);
  EXPECT_TRUE(Zeros(image, 20480, kHead));
  EXPECT_TRUE(Zeros(image, 20480 + 16384 - kTail, kTail));
}

TEST_F(StageOperations, AnEmptyFormatRequestFormatsFat16WithDefaults) {
  Testing::RecordingFsProcessor<12>::Installer fat;
  const std::string image = Image("fat.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  unsigned int volumeId = 0;
  ASSERT_TRUE(
      stage().Create(MbrCreate(Request(), HeadPortion(disk, true), disk->GetID(), 20480, 16384), volumeId).IsSuccess());
  const auto& formats = Testing::RecordingFsProcessor<12>::Script().formats;
  ASSERT_EQ(formats.size(), 1u);
  const FormatParameters& f = formats[0].format;
  EXPECT_EQ(static_cast<int>(f.FS), 12);
  EXPECT_EQ(formats[0].sectors, 16384u);
  EXPECT_EQ(f.BlockSize, 0u);
  EXPECT_EQ(f.ReservedSectors, 0u);
  EXPECT_EQ(f.FATCount, 0u);
  EXPECT_EQ(f.RootSize, 0u);
  EXPECT_FALSE(f.Enable64KClusters);
  EXPECT_EQ(f.BytesPerInode, 0u);
  EXPECT_EQ(f.FSOptions | f.FSOptionsMask | f.ExtPartitionStart, 0u);
  EXPECT_FALSE(f.DisableFitting || f.MinimizeSize || f.NewSerialNumber || f.DoNotFixGeometry);
  EXPECT_EQ(f.Callback, nullptr);

  // "FS" of another value type is refused before the partition is made.
  const std::string before = Copy(image);
  Refresh();
  Fdisk::NamedVars::VarContainer bad = MbrCreate(Request(), HeadPortion(disk, true), disk->GetID(), 40960, 8192);
  (void)bad.Set(std::string("FS"), 12u);
  EXPECT_EQ(stage().Create(bad, volumeId).GetCode(), Code::kNamedVarsBadCast);
  EXPECT_EQ(volumeId, 0u);
  EXPECT_TRUE(SameFile(image, before));
  EXPECT_EQ(formats.size(), 1u);
}

TEST_F(StageOperations, BadRequestsAreAnsweredNotThrown) {
  const std::string image = Image("bad.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  const std::string blank = Image("blank.img", 8, "");
  Testing::FdiskClassicDisk* disk = Add(image);
  Testing::FdiskClassicDisk* raw = Add(blank);
  Refresh();
  const std::string before = Copy(image);
  const unsigned int gap = HeadPortion(disk, true);
  const unsigned int part = HeadPortion(disk, false, 2048);
  const unsigned int rawPortion = manager().GetHeadLayer().begin()->first;
  unsigned int blankRaw = 0;
  for (const auto& [id, portion] : manager().GetHeadLayer())
    if (auto* l = dynamic_cast<Fdisk::RawLocation*>(portion.GetLocation()); l && l->GetDiskId() == raw->GetID())
      blankRaw = id;
  ASSERT_NE(blankRaw, 0u);
  (void)rawPortion;
  const unsigned int volume = VolumeOf(part);
  const unsigned int bare = computer().AddVolume(std::make_unique<Fdisk::Volume>());
  auto mistyped = std::make_unique<Fdisk::Volume>();
  (void)mistyped->GetProperties().Set(std::string("PortionID"), 5ull);
  const unsigned int wrongType = computer().AddVolume(std::move(mistyped));
  const unsigned int gapVolume = [&] {
    auto v = std::make_unique<Fdisk::Volume>();
    (void)v->GetProperties().Set(Key::PortionID, gap);
    return computer().AddVolume(std::move(v));
  }();

  enum Op { kCreate, kDelete, kChange, kClear };
  struct Case {
    const char* what;
    Op op;
    std::function<void(Fdisk::NamedVars::VarContainer&)> edit;
    unsigned int code;
  } cases[] = {
      {"create without a portion", kCreate, [](auto&) {}, Code::kNoVariable},
      {"create with a 64-bit portion", kCreate, [&](auto& v) { (void)v.Set(std::string("PortionID"), 1ull * gap); },
       Code::kNamedVarsBadCast},
      {"create in a raw disk", kCreate, [&](auto& v) { (void)v.Set(Key::PortionID, blankRaw); }, Code::kNoVolume},
      {"create in no portion", kCreate, [](auto& v) { (void)v.Set(Key::PortionID, 0x7FFFFFF0u); }, Code::kNoPortion},
      {"create without a stage", kCreate,
       [&](auto& v) {
         v.GetMap().erase("StageID");
         (void)v.Set(Key::PortionID, gap);
       },
       Code::kNoVariable},
      {"delete without a volume", kDelete, [](auto&) {}, Code::kNoVariable},
      {"delete an unknown volume", kDelete, [](auto& v) { (void)v.Set(Key::VolumeID, 0x7FFFFFF0u); }, Code::kNoVolume},
      {"delete a volume without its portion", kDelete, [&](auto& v) { (void)v.Set(Key::VolumeID, bare); },
       Code::kNamedVarsNotFound},
      {"delete a volume with a 64-bit portion", kDelete, [&](auto& v) { (void)v.Set(Key::VolumeID, wrongType); },
       Code::kNamedVarsBadCast},
      {"change an unknown volume", kChange, [](auto& v) { (void)v.Set(Key::VolumeID, 0x7FFFFFF0u); }, Code::kNoVolume},
      {"change free space", kChange, [&](auto& v) { (void)v.Set(Key::VolumeID, gapVolume); }, Code::kNoPortion},
      {"change a volume without its portion", kChange, [&](auto& v) { (void)v.Set(Key::VolumeID, bare); },
       Code::kNamedVarsNotFound},
      {"clear without a disk", kClear, [](auto&) {}, Code::kNoVariable},
      {"clear an unknown disk", kClear, [](auto& v) { (void)v.Set(Key::DiskID, 0x7FFFFFF0u); }, Code::kNoPortion},
      {"clear with a 64-bit disk", kClear, [&](auto& v) { (void)v.Set(std::string("DiskID"), 1ull); },
       Code::kNamedVarsBadCast},
  };
  for (const Case& c : cases) {
    Fdisk::NamedVars::VarContainer vars = Request();
    c.edit(vars);
    Common::Error result;
    unsigned int volumeId = 77;
    ASSERT_NO_THROW({
      switch (c.op) {
        case kCreate: result = stage().Create(vars, volumeId); break;
        case kDelete: result = stage().Delete(vars); break;
        case kChange: result = stage().Change(vars); break;
        case kClear: result = stage().ClearDisk(vars); break;
      }
    }) << c.what;
    EXPECT_EQ(result.GetCode(), c.code) << c.what;
    if (c.op == kCreate) {
      EXPECT_EQ(volumeId, 0u) << c.what;
    }
    EXPECT_EQ(Locks(), 0) << c.what;  // refused before any lock
  }
  EXPECT_TRUE(SameFile(image, before));
  EXPECT_EQ(computer().GetVolumes().count(volume), 1u);
}

TEST_F(StageOperations, RefusedLocksAndUnlocks) {
  const std::string image = Image("lock.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  const std::string before = Copy(image);
  const unsigned int gap = HeadPortion(disk, true);
  const unsigned int volume = VolumeOf(HeadPortion(disk, false, 2048));

  // A refused lock changes nothing.
  disk->refuseLock = true;
  unsigned int volumeId = 0;
  EXPECT_EQ(stage().Create(MbrCreate(Request(), gap, disk->GetID(), 20480, 8192), volumeId).GetCode(),
            Fdisk::ErrorCode::kTest);
  Fdisk::NamedVars::VarContainer byVolume = Request();
  (void)byVolume.Set(Key::VolumeID, volume);
  EXPECT_EQ(stage().Delete(byVolume).GetCode(), Fdisk::ErrorCode::kTest);
  Fdisk::NamedVars::VarContainer change = byVolume;
  (void)change.Set(Key::Type, 0x07u);
  EXPECT_EQ(stage().Change(change).GetCode(), Fdisk::ErrorCode::kTest);
  Fdisk::NamedVars::VarContainer clear = Request();
  (void)clear.Set(Key::DiskID, disk->GetID());
  EXPECT_EQ(stage().ClearDisk(clear).GetCode(), Fdisk::ErrorCode::kTest);
  EXPECT_TRUE(SameFile(image, before));
  EXPECT_EQ(Held(), 0);
  disk->refuseLock = false;

  // A create over the existing partition fails in the driver; the refused
  // unlock comes first, the create's failure behind it.
  disk->refuseUnlock = true;
  Common::Error failed = stage().Create(MbrCreate(Request(), gap, disk->GetID(), 4096, 8192), volumeId);
  EXPECT_EQ(failed.GetCode(), Fdisk::ErrorCode::kTest);
  ASSERT_TRUE(failed.GetSuberror().Failed());
  EXPECT_NE(failed.GetSuberror().GetCode(), Fdisk::ErrorCode::kTest);
  EXPECT_EQ(volumeId, 0u);
  EXPECT_TRUE(SameFile(image, before));
  disk->refuseUnlock = false;
  disk->held = 0;

  // The same failure with a working unlock is the driver's own error.
  failed = stage().Create(MbrCreate(Request(), gap, disk->GetID(), 4096, 8192), volumeId);
  EXPECT_TRUE(failed.Failed());
  EXPECT_NE(failed.GetCode(), Fdisk::ErrorCode::kTest);
  EXPECT_EQ(Held(), 0);
}

TEST_F(StageOperations, ChangeShowsInSfdiskAndInvalidatesTheDiskOnce) {
  const std::string image =
      Image("change.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\nstart=20480, size=8192, type=5\\n"
                                     "start=22528, size=2048, type=83\\n"));
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  const unsigned int primary = VolumeOf(HeadPortion(disk, false, 2048));
  const unsigned int logical = VolumeOf(HeadPortion(disk, false, 22528));

  struct Step {
    const char* what;
    unsigned int volume;
    std::function<void(Fdisk::NamedVars::VarContainer&)> edit;
    unsigned long long start;  // of the changed partition afterwards
    unsigned int type;
  } steps[] = {
      {"type", logical, [](auto& v) { (void)v.Set(Key::Type, 0x07u); }, 22528, 0x07},
      {"hidden", logical, [](auto& v) { (void)v.Set(Key::HiddenFlag, true); }, 22528, 0x17},
      // On a track boundary and ending on a cylinder boundary, as the driver
      // places CHS partitions.
      {"move", primary, [](auto& v) { (void)v.Set(Key::Start, 10269ull); (void)v.Set(Key::Size, 5796ull); }, 10269,
       0x83},
  };
  int invalidations = 0;
  for (const Step& s : steps) {
    Fdisk::NamedVars::VarContainer vars = Request();
    (void)vars.Set(Key::VolumeID, s.volume);
    s.edit(vars);
    const Common::Error changed = stage().Change(vars);
    ASSERT_TRUE(changed.IsSuccess()) << s.what << " " << std::hex << changed.GetCode();
    EXPECT_EQ(disk->invalidations, ++invalidations) << s.what;
    EXPECT_EQ(Held(), 0) << s.what;
    bool found = false;
    for (const auto& t : MbrTest::SfdiskJson(image)) {
      if (t.start != s.start) continue;
      found = true;
      EXPECT_EQ(t.type, s.type) << s.what;
    }
    EXPECT_TRUE(found) << s.what;
    EXPECT_EQ(MbrTest::SfdiskJson(image).size(), 3u) << s.what;
  }
  EXPECT_TRUE(MbrTest::SfdiskVerifies(image));

  // A refused change (a primary partition of an MBR without the engine's
  // extension record cannot be hidden) invalidates nothing and unlocks.
  Fdisk::NamedVars::VarContainer refused = Request();
  (void)refused.Set(Key::VolumeID, primary);
  (void)refused.Set(Key::HiddenFlag, true);
  const std::string before = Copy(image);
  EXPECT_EQ(stage().Change(refused).GetCode(), Code::kMbrUnhideable);
  EXPECT_EQ(disk->invalidations, invalidations);
  EXPECT_EQ(Held(), 0);
  EXPECT_TRUE(SameFile(image, before));
}

TEST_F(StageOperations, ChangeOfADynamicVolumeInvalidatesEachSubdiskInListOrder) {
  auto script = std::make_shared<Testing::LdmScript>();
  Testing::ScriptedLdmDriver::Installer installer(script);
  Testing::MemoryDisk a(8192), b(8192);
  Testing::FdiskClassicDisk* first = AddDevice(&a, 1);
  Testing::FdiskClassicDisk* second = AddDevice(&b, 2);
  std::vector<unsigned int> log;
  first->invalidationLog = second->invalidationLog = &log;
  Testing::LdmScript::Volume spanned;
  spanned.type = Fdisk::LdmVolTypeSpanned;
  spanned.size = 2000;
  spanned.pieces.emplace(1, Fdisk::LDMSubdiskLocation(second->GetID(), 100, 1000, 0, 0, 0, 1, 1));
  spanned.pieces.emplace(2, Fdisk::LDMSubdiskLocation(first->GetID(), 100, 1000, 1000, 0, 1, 1, 1));
  script->volumes.push_back(spanned);
  script->groups = {{1, {first->GetID(), second->GetID()}}};
  Refresh();
  unsigned int ldm = 0;
  for (const auto& [id, portion] : manager().GetHeadLayer())
    if (dynamic_cast<Fdisk::LdmLocation*>(portion.GetLocation())) ldm = id;
  ASSERT_NE(ldm, 0u);
  auto volume = std::make_unique<Fdisk::Volume>();
  (void)volume->GetProperties().Set(Key::PortionID, ldm);
  Fdisk::NamedVars::VarContainer vars = Request();
  (void)vars.Set(Key::VolumeID, computer().AddVolume(std::move(volume)));
  ASSERT_TRUE(stage().Change(vars).IsSuccess());
  EXPECT_EQ(log, (std::vector<unsigned int>{second->GetID(), first->GetID()}));
  ASSERT_GE(script->calls.size(), 2u);
  const auto& asked = script->calls[script->calls.size() - 2];
  ASSERT_EQ(asked.what, "ChangePortion");
  EXPECT_EQ(Fdisk::NamedVars::Get<unsigned int>(asked.request, "portion"), ldm);
  EXPECT_EQ(Fdisk::NamedVars::Get(asked.request, Key::PortionID), ldm);
  EXPECT_EQ(script->calls.back().what, "Commit");
  EXPECT_EQ(Held(), 0);
}

TEST_F(StageOperations, DeleteRemovesPartitionAndVolumeUnlessTheDriverRefuses) {
  const std::string image = Image("del.img", 32, "sgdisk -o -n 1:2048:+4M -n 2:0:+4M -A 2:set:0");
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  const unsigned int plain = VolumeOf(HeadPortion(disk, false, 2048));
  const unsigned int system = VolumeOf(HeadPortion(disk, false, 2048 + 8192));
  Fdisk::NamedVars::VarContainer vars = Request();

  (void)vars.Set(Key::VolumeID, system);
  EXPECT_EQ(stage().Delete(vars).GetCode(), Code::kGptVolumeForSystemUse);
  EXPECT_EQ(computer().GetVolumes().count(system), 1u);
  EXPECT_EQ(SgdiskStarts(image), (std::vector<unsigned long long>{2048, 2048 + 8192}));
  EXPECT_EQ(Held(), 0);

  (void)vars.Set(Key::VolumeID, plain);
  ASSERT_TRUE(stage().Delete(vars).IsSuccess());
  EXPECT_EQ(computer().GetVolumes().count(plain), 0u);
  EXPECT_EQ(computer().GetVolumes().count(system), 1u);
  EXPECT_EQ(SgdiskStarts(image), (std::vector<unsigned long long>{2048 + 8192}));
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  EXPECT_EQ(Held(), 0);
}

// blkid's view: whether it still finds a partition table.
bool HasPartitionTable(const std::string& image) {
  return Testing::Capture("blkid -p -o export '" + image + "' 2>/dev/null").find("PTTYPE=") != std::string::npos;
}

TEST_F(StageOperations, ClearDiskRemovesMbrAndGptSchemes) {
  const std::string mbr = Image("cm.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\nstart=20480, "
                                                     "size=8192, type=5\\nstart=22528, size=2048, type=7\\n"));
  const std::string gpt = Image("cg.img", 32, "sgdisk -o -n 1:2048:+4M -n 2:0:+4M");
  const std::string other = Image("co.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  ASSERT_TRUE(HasPartitionTable(mbr));
  ASSERT_TRUE(HasPartitionTable(gpt));
  const std::string otherBefore = Copy(other);
  std::vector<Testing::FdiskClassicDisk*> added = {Add(mbr), Add(gpt), Add(other)};
  Refresh();
  for (std::size_t i = 0; i < 2; ++i) {
    Fdisk::NamedVars::VarContainer vars = Request();
    (void)vars.Set(Key::DiskID, added[i]->GetID());
    ASSERT_TRUE(stage().ClearDisk(vars).IsSuccess()) << i;
    EXPECT_EQ(Held(), 0) << i;
    EXPECT_EQ(added[i]->locks, 1) << i;
    // The head layer shows the bare disk.
    unsigned int rawOnDisk = 0, othersOnDisk = 0;
    for (const auto& [id, portion] : manager().GetHeadLayer()) {
      if (auto* l = dynamic_cast<Fdisk::RawLocation*>(portion.GetLocation()); l && l->GetDiskId() == added[i]->GetID())
        ++rawOnDisk;
      unsigned int diskId = 0;
      unsigned long long s = 0, n = 0;
      if (Place(portion, diskId, s, n) && diskId == added[i]->GetID()) ++othersOnDisk;
    }
    EXPECT_EQ(rawOnDisk, 1u) << i;
    EXPECT_EQ(othersOnDisk, 0u) << i;
  }
  EXPECT_FALSE(HasPartitionTable(mbr)) << Testing::Capture("blkid -p -o export '" + mbr + "'");
  EXPECT_FALSE(HasPartitionTable(gpt)) << Testing::Capture("blkid -p -o export '" + gpt + "'; xxd -s 440 -l 72 '" + gpt + "'; xxd -s 512 -l 16 '" + gpt + "'");
  EXPECT_TRUE(SameFile(other, otherBefore));
  EXPECT_EQ(MbrTest::SfdiskJson(other).size(), 1u);
}

// The MBR driver, telling the script when it is asked to remove.
class RecordingMbrDriver : public Fdisk::PSMbrDriver {
 public:
  explicit RecordingMbrDriver(std::shared_ptr<Testing::LdmScript> script) : m_script(std::move(script)) {}
  using Fdisk::PSMbrDriver::Remove;
  [[nodiscard]] Common::Error Remove(Fdisk::PSDriverFactory& factory, const Fdisk::DiskMap& disks,
                                     const Fdisk::PortionMap& portions,
                                     const Fdisk::NamedVars::VarContainer& request) override {
    Testing::LdmScript::Call call{"MbrRemove", request, {}, {}};
    for (const auto& [id, portion] : portions) call.portionIds.push_back(id);
    for (const auto& [id, disk] : disks) call.diskIds.push_back(id);
    m_script->calls.push_back(std::move(call));
    return Fdisk::PSMbrDriver::Remove(factory, disks, portions, request);
  }

 private:
  std::shared_ptr<Testing::LdmScript> m_script;
};

TEST_F(StageOperations, ClearDiskAsksEachDriverWithItsPortionsOfTheDisk) {
  auto script = std::make_shared<Testing::LdmScript>();
  Testing::ScriptedLdmDriver::Installer installer(script);
  const auto previousMbr = Fdisk::PSDriverFactory::SetDriverMaker(
      Fdisk::PSDriverFactory::SlotMbr, [script] { return std::make_unique<RecordingMbrDriver>(script); });
  const std::string dyn = Image("dyn.img", 32, Sfdisk("label: dos\\nstart=2048, size=61440, type=42\\n"));
  Testing::MemoryDisk elsewhere(8192);
  Testing::FdiskClassicDisk* disk = Add(dyn, 1);
  Testing::FdiskClassicDisk* other = AddDevice(&elsewhere, 2);
  Testing::LdmScript::Volume simple, spanned, away;
  simple.pieces.emplace(1, Fdisk::LDMSubdiskLocation(disk->GetID(), 4096, 1000, 0, 0, 0, 1, 1));
  spanned.type = Fdisk::LdmVolTypeSpanned;
  spanned.pieces.emplace(1, Fdisk::LDMSubdiskLocation(other->GetID(), 100, 1000, 0, 0, 0, 1, 1));
  spanned.pieces.emplace(2, Fdisk::LDMSubdiskLocation(disk->GetID(), 8192, 1000, 1000, 0, 1, 1, 1));
  away.pieces.emplace(1, Fdisk::LDMSubdiskLocation(other->GetID(), 2000, 1000, 0, 0, 0, 1, 1));
  script->volumes = {simple, spanned, away};
  script->groups = {{1, {disk->GetID(), other->GetID()}}};
  Refresh();
  // The dynamic volumes with a piece on the disk; the other disk's is not.
  unsigned int volumesOnDisk = 0;
  for (unsigned int id : Fdisk::Operation::GetCulledLayerByDisk(manager().GetHeadLayer(), disk->GetID()))
    volumesOnDisk += dynamic_cast<Fdisk::LdmLocation*>(manager().GetHeadLayer().at(id).GetLocation()) ? 1 : 0;
  ASSERT_EQ(volumesOnDisk, 2u);

  // A disk missing from the raw layer: no driver is asked.
  Fdisk::NamedVars::VarContainer vars = Request();
  (void)vars.Set(Key::DiskID, 0x7FFFFFF0u);
  EXPECT_EQ(stage().ClearDisk(vars).GetCode(), Code::kNoPortion);
  EXPECT_TRUE(script->calls.empty());

  // The dynamic-disk driver refuses: nothing is committed, the MBR stays.
  (void)vars.Set(Key::DiskID, disk->GetID());
  script->removeResult = Common::Error(COMMON_LOCATION, 0x108001);
  EXPECT_EQ(stage().ClearDisk(vars).GetCode(), 0x108001u);
  ASSERT_GE(script->calls.size(), 2u);
  EXPECT_EQ(script->calls[0].what, "MbrRemove");  // asked first, its removal dropped
  EXPECT_TRUE(HasPartitionTable(dyn));
  EXPECT_EQ(MbrTest::SfdiskJson(dyn).size(), 1u);
  EXPECT_EQ(Held(), 0);
  for (const auto& call : script->calls) EXPECT_NE(call.what, "Commit");

  script->calls.clear();
  script->removeResult = Common::Error();
  Refresh();
  // Only the dynamic volumes are the dynamic-disk driver's own; what it
  // passes through from below stays with the MBR driver.
  std::vector<unsigned int> onDisk;
  for (unsigned int id : Fdisk::Operation::GetCulledLayerByDisk(manager().GetHeadLayer(), disk->GetID()))
    if (dynamic_cast<Fdisk::LdmLocation*>(manager().GetHeadLayer().at(id).GetLocation())) onDisk.push_back(id);
  ASSERT_EQ(onDisk.size(), 2u);
  std::vector<unsigned int> mbrOnDisk;
  for (const auto& [id, portion] : manager().GetHeadLayer()) {
    auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
    if (l && l->GetDiskId() == disk->GetID()) mbrOnDisk.push_back(id);
  }
  ASSERT_FALSE(mbrOnDisk.empty());
  ASSERT_TRUE(stage().ClearDisk(vars).IsSuccess());
  // In the manager's order: MBR first, then the dynamic disks; each with its
  // own portions of that disk only; then the commits.
  ASSERT_EQ(script->calls.size(), 3u);
  EXPECT_EQ(script->calls[0].what, "MbrRemove");
  EXPECT_EQ(script->calls[0].portionIds, mbrOnDisk);
  EXPECT_EQ(script->calls[0].diskIds, std::vector<unsigned int>{disk->GetID()});
  EXPECT_EQ(script->calls[1].what, "Remove");
  EXPECT_EQ(script->calls[1].diskIds, std::vector<unsigned int>{disk->GetID()});
  EXPECT_EQ(script->calls[1].portionIds, onDisk);
  EXPECT_TRUE(Fdisk::NamedVars::Get(script->calls[1].request, Key::RealOperation));
  EXPECT_TRUE(Fdisk::NamedVars::Get(script->calls[1].request, Key::RemoveCleanup));
  EXPECT_EQ(script->calls[2].what, "Commit");
  EXPECT_FALSE(HasPartitionTable(dyn));
  EXPECT_EQ(script->volumes.size(), 1u);  // the volume of the other disk stays
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(other->locks, 0);
  Fdisk::PSDriverFactory::SetDriverMaker(Fdisk::PSDriverFactory::SlotMbr, previousMbr);
}

}  // namespace
