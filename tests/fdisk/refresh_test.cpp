// The general refresh over images rewritten by sfdisk behind the model's
// back: holder ids survive for partitions that kept their place, the others
// become invalidated volumes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/refresh.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"
#include "testing/classic_computer.h"
#include "testing/classic_disk.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace refresh_test {

// A handler that stands for a platform volume with an index.
class IndexedVolHandler : public Testing::ScriptedVolHandler {
 public:
  explicit IndexedVolHandler(unsigned int index) : m_index(index) {}
  unsigned int GetIndex() const override { return m_index; }

 private:
  unsigned int m_index;
};

const char* kLayout =
    "label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n"
    "start=18432, size=8192, type=83\\n";

void Partition(const std::string& image, const std::string& script) {
  ASSERT_EQ(std::system(("printf '" + script + "' | sfdisk -q --no-reread '" + image + "' >/dev/null 2>&1").c_str()),
            0);
}

std::vector<holder*> Parts(stddisk* disk) {
  std::vector<holder*> out;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) {
    if (h->IsPartition()) out.push_back(h);
  });
  return out;
}

template <class Computer = Testing::ClassicTestComputer>
struct FixtureOf {
  explicit FixtureOf(Testing::TempDir& dir) : image(dir.Path() + "/disk.img") {
    EXPECT_EQ(std::system(("truncate -s 32M '" + image + "'").c_str()), 0);
    Partition(image, kLayout);
    computer = std::make_unique<Computer>(std::vector<std::string>{image});
    disk = computer->Disk(1);
    const std::vector<holder*> parts = Parts(disk);
    EXPECT_EQ(parts.size(), 3u);
    for (holder* h : parts) ids.push_back(h->GetId());
    // Attached before the original tree is taken, which then shares it.
    if (parts.size() == 3) parts[1]->SetVolHandler(new IndexedVolHandler(5));
    CloneToMbrOrig(disk);
  }
  std::string image;
  std::unique_ptr<Computer> computer;
  stddisk* disk = nullptr;
  std::vector<unsigned int> ids;
};
using Fixture = FixtureOf<>;

TEST(GeneralRefresh, NothingReportedReadsNothing) {
  Testing::TempDir dir;
  Fixture f(dir);
  Partition(f.image, "label: dos\\nstart=4096, size=8192, type=83\\n");
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), 0u);
  EXPECT_EQ(Parts(f.disk).size(), 3u);
}

TEST(GeneralRefresh, SameLayoutKeepsIdsAndPendingEdits) {
  Testing::TempDir dir;
  Fixture f(dir);
  // A pending edit of the user survives a refresh of an unchanged disk.
  f.disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child->SetPartitionType(nullptr, 0x0C, false);
  Partition(f.image, kLayout);
  f.disk->SetRefreshFlags(kDiskRefreshReread);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), 0u);
  EXPECT_EQ(f.disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child->GetPartitionType(), 0x0C);
  std::vector<unsigned int> now;
  for (holder* h : Parts(f.disk)) now.push_back(h->GetId());
  EXPECT_EQ(now, f.ids);
  // The holder list the engine walks still lists every partition.
  unsigned int listed = 0;
  for (holder* h = f.disk->GetHolderList().GetFirst(); h; h = h->GetNext()) listed += h->IsPartition() ? 1 : 0;
  EXPECT_EQ(listed, 3u);
}

TEST(GeneralRefresh, RewrittenTableKeepsIdsOfUnmovedPartitions) {
  Testing::TempDir dir;
  Fixture f(dir);
  // The same three partitions and one more: the tree is rebuilt.
  Partition(f.image, std::string(kLayout) + "start=26624, size=4096, type=83\\n");
  f.disk->SetRefreshFlags(kDiskRefreshReread);
  const unsigned int changes = GeneralRefresh(f.computer.get(), 0);
  EXPECT_EQ(changes, kRefreshChangedTrees | kRefreshChangedVolumes);
  const std::vector<holder*> parts = Parts(f.disk);
  ASSERT_EQ(parts.size(), 4u);
  for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(parts[i]->GetId(), f.ids[i]);
  EXPECT_EQ(f.computer->GetInvVols().GetLen(), 0u);
  EXPECT_TRUE(AreDiskPssEqu(f.disk));
}

TEST(GeneralRefresh, MovedPartitionGetsANewIdAndAnInvalidatedVolume) {
  Testing::TempDir dir;
  Fixture f(dir);
  Partition(f.image,
            "label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=8192, type=83\\nstart=10241, size=8191, type=7\\n"
            "start=18432, size=8192, type=83\\n");
  f.disk->SetRefreshFlags(kDiskRefreshReread);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), kRefreshChangedTrees | kRefreshChangedVolumes);
  const std::vector<holder*> parts = Parts(f.disk);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->GetId(), f.ids[0]);
  EXPECT_NE(parts[1]->GetId(), f.ids[1]);
  EXPECT_EQ(parts[2]->GetId(), f.ids[2]);
  ASSERT_EQ(f.computer->GetInvVols().GetLen(), 1u);
  const inv_vol* entry = f.computer->GetInvVols().GetFirst();
  EXPECT_EQ(entry->GetVolumeIndex(), 5u);
  EXPECT_EQ(entry->GetFirst(), 10240u);
  EXPECT_EQ(entry->GetSize(), 8192u);
}

// A disk marked unsupported after its tree was read (a member taken into a
// software RAID) and then gone lets go of every holder of both trees: the
// mark must not hide them from the teardown (the sanitizer sees a leak).
TEST(GeneralRefresh, AMarkedAndPulledDiskLetsGoOfEveryHolder) {
  Testing::TempDir dir;
  Fixture f(dir);
  auto* image = dynamic_cast<Testing::ClassicImageDisk*>(f.disk);
  ASSERT_NE(image, nullptr);
  f.disk->SetUnsupPartStruc(0xFD);
  image->Pull();
  f.disk->SetRefreshFlags(kDiskRefreshRemoved);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), kRefreshChangedVolumes);
  EXPECT_FALSE(f.disk->IsPresent());
  EXPECT_EQ(f.disk->GetMbr(kPSCurrent), nullptr);
  EXPECT_EQ(f.disk->GetMbr(kPSOriginal), nullptr);
}

TEST(GeneralRefresh, RemovedDiskLosesItsTrees) {
  Testing::TempDir dir;
  Fixture f(dir);
  f.disk->SetRefreshFlags(kDiskRefreshRemoved);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), kRefreshChangedVolumes);
  EXPECT_FALSE(f.disk->IsPresent());
  EXPECT_EQ(f.disk->GetMbr(kPSCurrent), nullptr);
  EXPECT_EQ(f.disk->GetMbr(kPSOriginal), nullptr);
  EXPECT_EQ(GeneralRefresh(nullptr, 0), 0u);
}

// A computer whose platform and volume refreshes the test scripts.
class ScriptedComputer : public Testing::ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;

  bool PlatformRefresh(unsigned int flags) override {
    ++platformCalls;
    platformFlags = flags;
    if (onPlatform) onPlatform(*this);
    return platformAnswer;
  }
  bool RefreshVolumes() override {
    ++volumeCalls;
    return volumesAnswer;
  }
  Common::Error DetectHookedVolHandlersLetters(unsigned int& changes) override {
    ++hookedCalls;
    changes |= hookedBits;
    return hookedError;
  }
  void RefreshVer2VolumesInCoupleComputer() override { ++ver2Calls; }
  Fdisk::Computer* GetCoupleComputer() const override {
    if (coupleGone) throw Fdisk::Stage::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoComputer);
    return couple;
  }
  void MakeEasyVol() { SetEasyVolDisk(new disk_easy_vol); }

  std::function<void(ScriptedComputer&)> onPlatform;
  bool platformAnswer = false;
  bool volumesAnswer = false;
  unsigned int hookedBits = 0;
  Common::Error hookedError;
  Fdisk::Computer* couple = nullptr;
  bool coupleGone = false;
  unsigned int platformCalls = 0;
  unsigned int platformFlags = 0;
  unsigned int volumeCalls = 0;
  unsigned int hookedCalls = 0;
  unsigned int ver2Calls = 0;
};

TEST(GeneralRefresh, DiskSetChangeAsksThePlatformAndTheVolumes) {
  Testing::TempDir dir;
  FixtureOf<ScriptedComputer> f(dir);
  ScriptedComputer& c = *f.computer;

  // Nothing reported: neither the platform nor the volumes are asked.
  EXPECT_EQ(GeneralRefresh(&c, 0x10), 0u);
  EXPECT_EQ(c.platformCalls, 0u);
  EXPECT_EQ(c.volumeCalls, 0u);

  // The volume set changed: only the volumes are refreshed.
  c.volumesAnswer = true;
  c.SetPendingNotifications(kRefreshChangedVolumes);
  EXPECT_EQ(GeneralRefresh(&c, 0x10), kRefreshChangedVolumes);
  EXPECT_EQ(c.platformCalls, 0u);
  EXPECT_EQ(c.volumeCalls, 1u);
  EXPECT_EQ(c.GetPendingNotifications(), 0u);

  // The disk set changed: the platform's answer alone says the trees changed.
  c.platformAnswer = true;
  c.volumesAnswer = false;
  c.SetPendingNotifications(kRefreshChangedTrees | 0x100);
  EXPECT_EQ(GeneralRefresh(&c, 0x10), kRefreshChangedTrees);
  EXPECT_EQ(c.platformCalls, 1u);
  EXPECT_EQ(c.platformFlags, 0x10u);
  EXPECT_EQ(c.volumeCalls, 2u);
  EXPECT_EQ(c.GetPendingNotifications(), 0x100u);  // only the two change bits are taken

  // A disk appeared: it is read and gets its original tree.
  const std::string added = dir.Path() + "/added.img";
  ASSERT_EQ(std::system(("truncate -s 16M '" + added + "'").c_str()), 0);
  Partition(added, "label: dos\\nstart=2048, size=4096, type=83\\n");
  c.onPlatform = [&](ScriptedComputer& self) {
    auto* disk = new Testing::ClassicImageDisk(added);
    disk->SetRefreshFlags(kDiskRefreshReread);
    self.AddDisk(disk);
  };
  c.SetPendingNotifications(kRefreshChangedTrees);
  EXPECT_EQ(GeneralRefresh(&c, 0), kRefreshChangedTrees | kRefreshChangedVolumes);
  EXPECT_EQ(c.volumeCalls, 3u);
  stddisk* disk = c.Disk(2);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(Parts(disk).size(), 1u);
  EXPECT_EQ(Parts(disk)[0]->GetStart(), 2048u);
  EXPECT_TRUE(AreDiskPssEqu(disk));
  // The first disk was not read again.
  EXPECT_EQ(Parts(f.disk).size(), 3u);
}

TEST(GeneralRefresh, PlatformFailureStopsTheRefresh) {
  Testing::TempDir dir;
  FixtureOf<ScriptedComputer> f(dir);
  ScriptedComputer& c = *f.computer;
  c.platformAnswer = true;
  c.onPlatform = [](ScriptedComputer& self) {
    self.SetCommonError(Common::Error(COMMON_LOCATION, 0x100001, "platform gone"));
  };
  f.disk->SetRefreshFlags(kDiskRefreshRemoved);
  c.SetPendingNotifications(kRefreshChangedTrees | kRefreshChangedVolumes);
  EXPECT_EQ(GeneralRefresh(&c, 0), kRefreshChangedTrees);
  // No disk was touched and no volume refreshed.
  EXPECT_TRUE(f.disk->IsPresent());
  EXPECT_EQ(Parts(f.disk).size(), 3u);
  EXPECT_EQ(c.volumeCalls, 0u);
  // A computer holding an error is not refreshed without a change of the
  // disk set.
  c.SetPendingNotifications(kRefreshChangedVolumes);
  EXPECT_EQ(GeneralRefresh(&c, 0), 0u);
  EXPECT_EQ(c.platformCalls, 1u);
  EXPECT_EQ(c.volumeCalls, 0u);
  // A platform that fails again keeps it as it was.
  c.SetPendingNotifications(kRefreshChangedTrees | kRefreshChangedVolumes);
  EXPECT_EQ(GeneralRefresh(&c, 0), kRefreshChangedTrees);
  EXPECT_EQ(c.platformCalls, 2u);
  EXPECT_TRUE(f.disk->IsPresent());
  EXPECT_TRUE(c.GetCommonError().Failed());
  // The error does not freeze it: once the platform answers, the next
  // change of the disk set is refreshed and the removed disk goes.
  c.onPlatform = nullptr;
  c.SetPendingNotifications(kRefreshChangedTrees | kRefreshChangedVolumes);
  EXPECT_EQ(GeneralRefresh(&c, 0), kRefreshChangedTrees | kRefreshChangedVolumes);
  EXPECT_EQ(c.platformCalls, 3u);
  EXPECT_FALSE(c.GetCommonError().Failed());
  EXPECT_FALSE(f.disk->IsPresent());
  EXPECT_EQ(c.volumeCalls, 1u);
}

TEST(HookedLetters, FoundLettersBecomeTheOriginalState) {
  Testing::TempDir dir;
  FixtureOf<ScriptedComputer> f(dir);
  ScriptedComputer& c = *f.computer;
  unsigned int changes = 0;

  // Native volume refresh: nothing to detect.
  c.SetStartupFlags(kStartupNativeVolumeRefresh);
  EXPECT_FALSE(DetectHookedVolHandlersLettersAfterGeneralRefresh(&c, changes).Failed());
  EXPECT_EQ(c.hookedCalls, 0u);
  c.SetStartupFlags(0);

  // A change of the current tree that the original does not have yet.
  Parts(f.disk)[2]->SetPartitionType(nullptr, 0x0C, false);
  ASSERT_FALSE(AreDiskPssEqu(f.disk));

  // Letters only: the original tree stays as it was.
  c.hookedBits = kRefreshChangedVolumes;
  EXPECT_FALSE(DetectHookedVolHandlersLettersAfterGeneralRefresh(&c, changes).Failed());
  EXPECT_EQ(changes, kRefreshChangedVolumes);
  EXPECT_FALSE(AreDiskPssEqu(f.disk));

  // A failure is handed back as it is.
  c.hookedError = Common::Error(COMMON_LOCATION, 0x100077, "letters");
  EXPECT_EQ(DetectHookedVolHandlersLettersAfterGeneralRefresh(&c, changes).GetCode(), 0x100077u);
  c.hookedError = Common::Error();

  // The trees changed: the original is taken again from the current tree.
  c.hookedBits = kRefreshChangedTrees | kRefreshChangedVolumes;
  changes = 0;
  EXPECT_FALSE(DetectHookedVolHandlersLettersAfterGeneralRefresh(&c, changes).Failed());
  EXPECT_EQ(changes, kRefreshChangedTrees | kRefreshChangedVolumes);
  EXPECT_TRUE(AreDiskPssEqu(f.disk));
  EXPECT_EQ(Parts(f.disk).size(), 3u);
  EXPECT_EQ(Parts(f.disk)[2]->GetPartitionType(), 0x0C);
  EXPECT_EQ(c.hookedCalls, 3u);
}

// The engine's list of classic disks, as the bridge would keep it.
struct EngineList {
  std::vector<std::string> calls;
  std::vector<stddisk*> disks;
};
EngineList* g_engine = nullptr;

void InitDisks(Fdisk::Computer&) {
  if (!g_engine) return;
  g_engine->calls.push_back("init");
  g_engine->disks.clear();
}
void AddDisk(Fdisk::Computer&, stddisk* disk) {
  if (!g_engine) return;
  g_engine->calls.push_back("add");
  g_engine->disks.push_back(disk);
}
void RemoveDisk(Fdisk::Computer&, stddisk* disk) {
  if (!g_engine) return;
  g_engine->calls.push_back("remove");
  std::erase(g_engine->disks, disk);
}

class CoupleComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = GetBridgeServices();
    BridgeServices services;
    services.InitDisks = &InitDisks;
    services.AddDisk = &AddDisk;
    services.RemoveDisk = &RemoveDisk;
    SetBridgeServices(services);
    g_engine = &engine;
  }
  void TearDown() override {
    RestoreBridgeServices(saved);
    g_engine = nullptr;
  }
  EngineList engine;
  BridgeServices saved;
};

TEST_F(CoupleComputer, PresentDisksReachTheEngine) {
  Testing::TempDir dir;
  const std::string second = dir.Path() + "/second.img";
  ASSERT_EQ(std::system(("truncate -s 16M '" + second + "'").c_str()), 0);
  Partition(second, "label: dos\\nstart=2048, size=4096, type=83\\n");
  FixtureOf<ScriptedComputer> f(dir);
  ScriptedComputer& c = *f.computer;
  auto* extra = new Testing::ClassicImageDisk(second);
  c.AddDisk(extra);

  // Without a couple computer only the engine volumes are taken again.
  EXPECT_FALSE(RefreshCoupleComputer(&c).Failed());
  EXPECT_EQ(c.ver2Calls, 1u);
  EXPECT_TRUE(engine.calls.empty());
  c.coupleGone = true;
  EXPECT_FALSE(RefreshCoupleComputer(&c).Failed());
  EXPECT_EQ(c.ver2Calls, 2u);
  EXPECT_TRUE(engine.calls.empty());
  c.coupleGone = false;

  Fdisk::Computer couple(0);
  c.couple = &couple;
  extra->SetPresent(false);
  EXPECT_FALSE(RefreshCoupleComputer(&c).Failed());
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"init", "add"}));
  EXPECT_EQ(engine.disks, (std::vector<stddisk*>{f.disk}));
  extra->SetPresent(true);
  engine.calls.clear();
  EXPECT_FALSE(RefreshCoupleComputer(&c).Failed());
  EXPECT_EQ(engine.disks, (std::vector<stddisk*>{f.disk, extra}));
  EXPECT_EQ(c.ver2Calls, 4u);

  // Taking a disk out needs the easy-volume disk that shows engine volumes.
  engine.calls.clear();
  DeleteFDiskVer2Disk(&c, extra);
  EXPECT_TRUE(engine.calls.empty());
  c.MakeEasyVol();
  DeleteFDiskVer2Disk(&c, extra);
  EXPECT_EQ(engine.disks, (std::vector<stddisk*>{f.disk}));
  c.coupleGone = true;
  DeleteFDiskVer2Disk(&c, f.disk);
  EXPECT_EQ(engine.disks, (std::vector<stddisk*>{f.disk}));
  DeleteFDiskVer2Disk(nullptr, f.disk);
  EXPECT_FALSE(RefreshCoupleComputer(nullptr).Failed());
}

}  // namespace
