// The file-system state of partitions: the registry of detected file
// systems, the decision whether to check again, the checks with their
// progress and error reports, and the planned state that holders carry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/gpt_table.h"
#include "fdisk/part_holder.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/classic_computer.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace fs_state_test {

// A partition holder outside any disk, with a chosen type.
class Part : public BasePartitionHolder {
 public:
  explicit Part(unsigned int id, unsigned char type = 0x07, unsigned long long size = 4096)
      : holder(nullptr, 2048, size, 0, nullptr), BasePartitionHolder(id), m_type(type) {}
  unsigned char GetPartitionType() const override { return m_type; }
  const FdiskGuid* GetGptPartitionType() const override { return m_gpt ? &m_gptType : nullptr; }
  void SetGpt(const FdiskGuid& g) {
    m_gpt = true;
    m_gptType = g;
  }

 private:
  unsigned char m_type;
  bool m_gpt = false;
  FdiskGuid m_gptType;
};

// A volume whose write counter the test moves.
class CountedVolume : public Testing::ScriptedVolHandler {
 public:
  explicit CountedVolume(unsigned int lockFlags = 0) : ScriptedVolHandler(lockFlags) {
    SetDiskParamsBase(512, 4095, Fdisk::Locus());
  }
  Common::Error VolGetWriteCounter(unsigned long long& c) const override {
    c = counter;
    return failCounter ? Common::Error(COMMON_LOCATION, 0x100028, "counter") : Common::Error();
  }
  Fdisk::SnapshotVolume* CreateSnapshot() override {
    ++snapshotsAsked;
    return nullptr;
  }
  unsigned long long counter = 0;
  bool failCounter = false;
  unsigned int snapshotsAsked = 0;
};

struct OtherData : user_holder_data {
  std::shared_ptr<user_holder_data> Clone() const override { return std::make_shared<OtherData>(); }
};

// What the installed relays saw.
struct Seen {
  struct Check {
    unsigned int id;
    unsigned int done;
    unsigned int total;
  };
  struct Failure {
    unsigned int id;
    unsigned int property;
    unsigned int code;
    bool flag;
  };
  std::vector<Check> checks;
  std::vector<Failure> errors;
  std::vector<unsigned int> imageChecks;
  std::vector<Common::Error> imageResults;
  unsigned int progressMode = 0;
  bool fullCheck = false;
  const da_computer* archive = nullptr;
};
Seen* g_seen = nullptr;

resizer::BackupImageReader* FakeReader() { return reinterpret_cast<resizer::BackupImageReader*>(0x1000); }

DaServices Recording(bool withImage) {
  DaServices s;
  s.CheckCallBack = [](unsigned int id, bool, unsigned int done, unsigned int total) {
    g_seen->checks.push_back({id, done, total});
  };
  s.ErrorCallBack = [](unsigned int, unsigned int id, da_property p, const Common::Error& e, bool flag) {
    g_seen->errors.push_back({id, static_cast<unsigned int>(p), e.GetCode(), flag});
  };
  s.GetProgressMode = [] { return g_seen->progressMode; };
  s.IsFullCheck = [] { return g_seen->fullCheck; };
  s.IsComputerArchive = [](const da_computer* c) { return c != nullptr && c == g_seen->archive; };
  if (withImage) {
    s.GetBackupImageReader = [](const holder*) { return FakeReader(); };
    s.GetBackupImageIndex = [](const holder* h) { return h->GetId() + 100; };
    s.CheckImagePartition = [](resizer::BackupImageReader*, unsigned int index, PartitionParameters& p) {
      g_seen->imageChecks.push_back(index);
      Common::Error e;
      if (!g_seen->imageResults.empty()) {
        e = g_seen->imageResults.front();
        g_seen->imageResults.erase(g_seen->imageResults.begin());
      }
      if (e.IsSuccess()) p.UsefulInformation = 1;
      return e;
    };
  }
  return s;
}

class FsState : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen;
    SetDaServices(Recording(false));
    *GetCheckCallBackState() = CheckCallBackState();
  }
  void TearDown() override {
    GetRealFsList().Clear();
    SetDaServices(DaServices());
    SetResizerEnabled(false);
    g_seen = nullptr;
  }

  // A record in the registry over the given area of disk.
  static real_fs* Record(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
    auto* r = new real_fs;
    SetArea(r, disk, begin, size);
    GetRealFsList().AddLast(r);
    return r;
  }

  Seen seen;
  // Only its address is used as the disk of registry records.
  CountedVolume areaDisk;
};

TEST_F(FsState, RegistryListKeepsOrderAndIgnoresStrangers) {
  real_fs_list& list = GetRealFsList();
  auto* a = new real_fs;
  auto* b = new real_fs;
  auto* c = new real_fs;
  list.AddLast(a);
  list.AddFirst(b);
  list.AddAfter(b, c);
  list.AddLast(nullptr);
  list.AddLast(a);  // already listed
  EXPECT_EQ(list.GetLen(), 3u);
  EXPECT_EQ(list.GetByOrdinal(1), b);
  EXPECT_EQ(list.GetByOrdinal(2), c);
  EXPECT_EQ(list.GetByOrdinal(3), a);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);
  EXPECT_EQ(list.GetByOrdinal(4), nullptr);
  EXPECT_EQ(a->GetOrdinal(), 3u);
  real_fs stranger;
  list.Remove(&stranger);
  EXPECT_EQ(list.GetLen(), 3u);
  EXPECT_EQ(real_fs::Find(&stranger), nullptr);
  EXPECT_EQ(real_fs::Find(c), c);
  delete c;  // leaves the registry on its own
  EXPECT_EQ(list.GetLen(), 2u);
  EXPECT_EQ(b->GetNext(), a);
  EXPECT_EQ(a->GetPrev(), b);
}

TEST_F(FsState, FindByAreaTakesOnlyUnlinkedRecordsThatFit) {
  real_fs* big = Record(&areaDisk, 100, 500);
  EXPECT_EQ(real_fs::Find(&areaDisk, 100, 400), nullptr);
  EXPECT_EQ(real_fs::Find(&areaDisk, 100, 500), big);
  EXPECT_EQ(real_fs::Find(&areaDisk, 100, 600), big);
  EXPECT_EQ(real_fs::Find(&areaDisk, 101, 600), nullptr);
  EXPECT_EQ(real_fs::Find(nullptr, 100, 600), nullptr);
  Part h(219);
  big->SetLinkHolder(&h);
  EXPECT_EQ(real_fs::Find(&areaDisk, 100, 600), nullptr);
  real_fs::ClearLinkFlags();
  EXPECT_EQ(real_fs::Find(&areaDisk, 100, 600), big);
  EXPECT_EQ(real_fs::Find(static_cast<const holder*>(nullptr)), nullptr);
}

TEST_F(FsState, CrossingReachesOneSectorPastTheRecord) {
  real_fs* r = Record(&areaDisk, 0, 100);
  EXPECT_EQ(real_fs::FindCrossing(&areaDisk, 101, 10), r);
  EXPECT_EQ(real_fs::FindCrossing(&areaDisk, 102, 10), nullptr);
  EXPECT_EQ(real_fs::FindCrossing(nullptr, 50, 10), nullptr);
  EXPECT_EQ(real_fs::FindCrossing(&areaDisk, 0, 0), nullptr);
  CountedVolume otherDisk;
  EXPECT_EQ(real_fs::FindCrossing(&otherDisk, 50, 10), nullptr);

  Record(&areaDisk, 1000, 100);
  real_fs* kept = Record(&areaDisk, 5000, 100);
  Record(&otherDisk, 0, 100);
  real_fs::DeleteCrossing(&areaDisk, 90, 1000);
  EXPECT_EQ(GetRealFsList().GetLen(), 2u);
  EXPECT_EQ(GetRealFsList().GetFirst(), kept);

  Part h(219);
  kept->SetLinkHolder(&h);
  real_fs::DeleteUnlinked();
  EXPECT_EQ(GetRealFsList().GetLen(), 1u);
  EXPECT_EQ(GetRealFsList().GetFirst(), kept);
}

// A closed computer's disk died with a record of its first partition; the
// next computer's disk was made at the same address and read that record,
// figures and all, as its own partition's file system.
TEST_F(FsState, ADiskMadeWhereADeadDiskWasFindsNoneOfItsRecords) {
  alignas(stddisk) unsigned char storage[sizeof(stddisk)];
  auto* dead = new (storage) stddisk;
  real_fs* r = Record(dead, 2048, 16384);
  Part h(219);
  r->SetLinkHolder(&h);
  dead->~stddisk();
  auto* next = new (storage) stddisk;
  ASSERT_EQ(static_cast<void*>(next), static_cast<void*>(dead));
  EXPECT_EQ(real_fs::Find(next, 2048, 65536), nullptr);
  EXPECT_EQ(real_fs::FindCrossing(next, 0, 65536), nullptr);
  EXPECT_EQ(real_fs::Find(r), r);
  EXPECT_EQ(r->GetLinkHolder(), nullptr);
  next->~stddisk();
  // Nothing links it any more: the cleanup's sweep takes it.
  real_fs::DeleteUnlinked();
  EXPECT_EQ(GetRealFsList().GetLen(), 0u);
}

TEST_F(FsState, FastCheckIsNeededWhereDetectionSaysTooLittle) {
  struct Case {
    int type;
    int level;
    bool failed;
    bool need;
  } cases[] = {
      {5, 0, false, false},   // ext3: detection tells free space and label
      {2, 1, false, false},   // reiser
      {4, 1, false, false},   // ext4
      {6, 1, false, false},   // ext2
      {10, 1, false, true},   // ntfs
      {10, 0, false, true},
      {10, 3, false, false},  // fast check done
      {7, 1, false, true},    // hfs+: free space only
      {3, 1, false, true},    // jfs: label only
      {12, 1, false, true},   // fat16
      {0, 0, false, false},   // nothing found
      {10, 1, true, false},   // the last check failed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 100 + c.level);
    real_fs r;
    r.FSType = static_cast<fs_type>(c.type);
    r.SetCheckLevel(c.level);
    if (c.failed) r.Error = Common::Error(COMMON_LOCATION, resizer::kInternalError, "bad");
    EXPECT_EQ(r.NeedFastCheckInt(), c.need);
  }
}

TEST_F(FsState, FullCheckDecision) {
  real_fs r;
  EXPECT_FALSE(r.IsFullCheck(0));
  EXPECT_TRUE(r.IsFullCheck(kCheckModeFull));
  EXPECT_FALSE(r.IsFullCheck(kCheckModeReuseFull));
  r.SetCheckRequestFlags(kCheckAsked | kFullCheckAsked);
  EXPECT_TRUE(r.IsFullCheck(kCheckModeReuseFull));
  r.SetCheckRequestFlags(0);
  seen.fullCheck = true;
  EXPECT_TRUE(r.IsFullCheck(0));
}

// A record linked to a partition whose volume reports a write counter.
class FsStateLinked : public FsState {
 protected:
  void SetUp() override {
    FsState::SetUp();
    volume = new CountedVolume;
    part.SetVolHandler(volume);
    record.SetLinkHolder(&part);
    record.StoreWriteCounter(5);
    volume->counter = 5;
  }
  Part part{219};
  CountedVolume* volume = nullptr;
  real_fs record;
};

TEST_F(FsStateLinked, WriteCounterChange) {
  unsigned long long c = 0;
  EXPECT_FALSE(record.IsWriteCounterChanged(&c));
  volume->counter = 9;
  EXPECT_TRUE(record.IsWriteCounterChanged(&c));
  EXPECT_EQ(c, 9u);
  EXPECT_TRUE(record.IsWriteCounterChanged(nullptr));
  volume->failCounter = true;
  EXPECT_FALSE(record.IsWriteCounterChanged(&c));
  volume->failCounter = false;
  volume->SetHandle(0);
  EXPECT_FALSE(record.IsWriteCounterChanged(&c));
  record.SetLinkHolder(nullptr);
  volume->SetHandle(1);
  EXPECT_FALSE(record.IsWriteCounterChanged(&c));
}

TEST_F(FsStateLinked, ChangedVolumeNeedsACheckUnlessTheChangeIsOurOwn) {
  record.SetCheckLevel(kCheckLevelFull);
  record.UsefulInformation = 1;
  EXPECT_FALSE(record.NeedCheck(kCheckModeTakeCounter));

  volume->counter = 8;
  volume->SetLockFlags(kVolLockOperation);
  EXPECT_FALSE(record.NeedCheck(kCheckModeTakeCounter));
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelFull);
  EXPECT_EQ(record.WriteCounter, 5u);
  // Asked to look at locked volumes too.
  EXPECT_TRUE(record.NeedCheck(kCheckModeTakeCounter | kCheckModeLockedToo));
  EXPECT_EQ(record.WriteCounter, 8u);
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelDetected);
  EXPECT_EQ(record.UsefulInformation, 0);

  volume->SetLockFlags(0);
  record.SetCheckLevel(kCheckLevelFull);
  volume->counter = 12;
  EXPECT_TRUE(record.NeedCheck(0));
  // Without 0x10 nothing is taken over.
  EXPECT_EQ(record.WriteCounter, 8u);
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelFull);
  EXPECT_TRUE(record.NeedCheck(kCheckModeTakeCounter));
  EXPECT_EQ(record.WriteCounter, 12u);
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelDetected);
}

TEST_F(FsStateLinked, UnchangedVolumeFollowsTheLevel) {
  record.SetCheckLevel(kCheckLevelDetected);
  EXPECT_TRUE(record.NeedCheck(kCheckModeTakeCounter));
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelDetected);
  record.SetCheckLevel(kCheckLevelFast);
  EXPECT_FALSE(record.NeedCheck(0));
  EXPECT_TRUE(record.NeedCheck(kCheckModeFull));
  record.Error = Common::Error(COMMON_LOCATION, resizer::kInternalError, "bad");
  EXPECT_FALSE(record.NeedCheck(kCheckModeFull));
}

TEST_F(FsStateLinked, CounterCapturedAtLockTimeAsksForACheck) {
  record.SetCheckLevel(kCheckLevelFull);
  volume->counter = 7;  // written by someone else before the lock
  record.BeforeLock();
  EXPECT_EQ(record.GetLockCounter(), 7u);
  record.AfterUnlock();
  EXPECT_EQ(record.GetLockCounter(), 0u);

  record.BeforeLock();
  // The system's own writing under the lock moves the counter further.
  volume->counter = 30;
  volume->SetLockFlags(kVolLockOperation);
  EXPECT_TRUE(record.NeedCheck(kCheckModeTakeCounter));
  EXPECT_EQ(record.WriteCounter, 30u);
  EXPECT_EQ(record.GetLockCounter(), 0u);

  // While operations are replayed the lock notifications do nothing.
  seen.progressMode = 1;
  volume->counter = 40;
  record.BeforeLock();
  EXPECT_EQ(record.GetLockCounter(), 0u);
}

TEST_F(FsStateLinked, CheckNotNeededReportsNothing) {
  record.SetCheckLevel(kCheckLevelFull);
  bool performed = true;
  EXPECT_TRUE(record.SmartCheck(0, performed).IsSuccess());
  EXPECT_FALSE(performed);
  EXPECT_TRUE(seen.checks.empty());
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(record.GetCheckRequestFlags(), kCheckAsked);
  EXPECT_TRUE(record.SmartCheck(kCheckModeFull, performed).IsSuccess());
  EXPECT_EQ(record.GetCheckRequestFlags(), kCheckAsked | kFullCheckAsked);
  real_fs::ClearSvldFlags();
  // Not in the registry: left alone.
  EXPECT_EQ(record.GetCheckRequestFlags(), kCheckAsked | kFullCheckAsked);
}

TEST_F(FsStateLinked, FailedFastCheckIsReportedWithProgress) {
  // No disk under the record, and the volume has no open handle to read
  // instead: the imaging core refuses, whatever processors it has.
  volume->SetHandle(0);
  record.SetCheckLevel(kCheckLevelDetected);
  SetResizerEnabled(true);
  bool performed = false;
  Common::Error e = record.SmartCheck(kCheckModeReport, performed);
  EXPECT_TRUE(e.Failed());
  EXPECT_TRUE(performed);
  ASSERT_EQ(seen.checks.size(), 2u);
  EXPECT_EQ(seen.checks[0].id, 219u);
  EXPECT_EQ(seen.checks[0].done, 0u);
  EXPECT_EQ(seen.checks[0].total, 1u);
  EXPECT_EQ(seen.checks[1].id, 0u);
  EXPECT_EQ(seen.checks[1].done, 1u);
  EXPECT_EQ(seen.checks[1].total, 1u);
  EXPECT_EQ(GetCheckCallBackState()->total, 0u);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0].id, 219u);
  EXPECT_EQ(seen.errors[0].property, 32u);
  EXPECT_EQ(seen.errors[0].code, e.GetCode());
  EXPECT_TRUE(seen.errors[0].flag);
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelFast);
  // The fast check took a fast lock of the unlocked volume and gave it back.
  EXPECT_EQ(volume->Count("VolLockFast"), 1u);
  EXPECT_EQ(volume->Count("VolUnlock"), 1u);

  // Quiet: returned, not reported.
  record.SetCheckLevel(kCheckLevelDetected);
  record.Error = Common::Error();
  seen.errors.clear();
  EXPECT_TRUE(record.SmartCheck(kCheckModeQuiet, performed).Failed());
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(FsStateLinked, ProgressCountsWithinAGivenTotal) {
  GetCheckCallBackState()->total = 3;
  GetCheckCallBackState()->done = 1;
  record.SetCheckLevel(kCheckLevelDetected);
  bool performed = false;
  (void)record.SmartCheck(kCheckModeQuiet, performed);
  ASSERT_EQ(seen.checks.size(), 1u);
  EXPECT_EQ(seen.checks[0].done, 1u);
  EXPECT_EQ(seen.checks[0].total, 3u);
  EXPECT_EQ(GetCheckCallBackState()->done, 2u);
}

TEST_F(FsStateLinked, FullCheckLocksAnUnlockedVolumeAndNeverSnapshotsALockedOne) {
  record.SetCheckLevel(kCheckLevelFast);
  bool performed = false;
  (void)record.SmartCheck(kCheckModeFull | kCheckModeQuiet, performed);
  EXPECT_TRUE(performed);
  EXPECT_EQ(volume->snapshotsAsked, 1u);
  EXPECT_EQ(volume->Count("VolLockFull"), 1u);
  EXPECT_EQ(volume->Count("VolUnlock"), 1u);

  volume->SetLockFlags(kVolLockOperation);
  record.SetCheckLevel(kCheckLevelFast);
  record.Error = Common::Error();
  (void)record.SmartCheck(kCheckModeFull | kCheckModeQuiet, performed);
  EXPECT_TRUE(performed);
  EXPECT_EQ(volume->snapshotsAsked, 1u);
  EXPECT_EQ(volume->Count("VolLockFull"), 1u);
}

TEST_F(FsStateLinked, ArchivePartitionsAreCheckedInTheirImage) {
  SetDaServices(Recording(true));
  record.SetCheckLevel(kCheckLevelDetected);
  bool performed = false;
  EXPECT_TRUE(record.SmartCheck(0, performed).IsSuccess());
  EXPECT_TRUE(performed);
  ASSERT_EQ(seen.imageChecks.size(), 1u);
  EXPECT_EQ(seen.imageChecks[0], 319u);
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelFull);
  EXPECT_EQ(volume->Count("VolLockFull"), 0u);
}

TEST_F(FsStateLinked, CancelledCheckIsReturnedButNotReportedAndNotCountedAsDone) {
  SetDaServices(Recording(true));
  record.SetCheckLevel(kCheckLevelDetected);
  seen.imageResults.push_back(Common::Error(COMMON_LOCATION, kDaCancelledCode, "cancelled"));
  bool performed = false;
  Common::Error e = record.SmartCheck(0, performed);
  EXPECT_EQ(e.GetCode(), kDaCancelledCode);
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelDetected);
  // So the next run checks again.
  EXPECT_TRUE(record.SmartCheck(0, performed).IsSuccess());
  EXPECT_EQ(seen.imageChecks.size(), 2u);
  EXPECT_EQ(record.GetCheckLevel(), kCheckLevelFull);

  record.SetCheckLevel(kCheckLevelDetected);
  seen.imageResults.push_back(Common::Error(COMMON_LOCATION, resizer::InvalidFileSystem::kCode, "damaged"));
  EXPECT_EQ(record.SmartCheck(0, performed).GetCode(), resizer::InvalidFileSystem::kCode);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_FALSE(seen.errors[0].flag);
}

TEST_F(FsState, VirtFsIsFoundOnlyAsItself) {
  Part h(221);
  EXPECT_EQ(GetVirtFs(&h), nullptr);
  EXPECT_EQ(GetVirtFs(nullptr), nullptr);
  h.SetUserData(std::make_shared<OtherData>());
  EXPECT_EQ(GetVirtFs(&h), nullptr);
  auto v = std::make_shared<virt_fs>();
  SetVirtFs(&h, v);
  EXPECT_EQ(GetVirtFs(&h), v);
  SetVirtFs(nullptr, v);
  EXPECT_EQ(v.use_count(), 2);
}

TEST_F(FsState, VirtFsCloneSharesTheRealRecordButNotTheMergeDirectory) {
  virt_fs v;
  EXPECT_EQ(v.alignMode, 80u);
  real_fs r;
  v.SetRealFs(&r);
  v.userData = 77;
  v.desiredMbrType = 0x0C;
  v.Error = Common::Error(COMMON_LOCATION, resizer::kInternalError, "kept");
  v.mergeDir = std::make_unique<unsigned short[]>(4);
  std::shared_ptr<user_holder_data> copy = v.Clone();
  auto* c = dynamic_cast<virt_fs*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetRealFs(), &r);
  EXPECT_EQ(c->userData, 77u);
  EXPECT_EQ(c->desiredMbrType, 0x0C);
  EXPECT_EQ(c->alignMode, 80u);
  EXPECT_EQ(c->Error.GetData(), v.Error.GetData());
  EXPECT_EQ(c->mergeDir, nullptr);
}

TEST_F(FsState, VirtFsTakesTheCheckedStateAndKeepsAPendingLabel) {
  Part h(223);
  auto* volume = new CountedVolume;
  h.SetVolHandler(volume);
  auto* r = new real_fs;
  GetRealFsList().AddLast(r);
  r->SetLinkHolder(&h);
  r->SetCheckLevel(kCheckLevelFull);
  r->FSType = FsType::kNtfs;
  r->VolumeLabel[0] = 'R';
  virt_fs v;
  bool performed = true;
  EXPECT_TRUE(v.SmartCheck(0, &performed).IsSuccess());  // no real record yet
  v.SetRealFs(r);
  v.format.SetVolumeLabel = true;
  v.format.VolumeLabel[0] = 'P';
  EXPECT_TRUE(v.SmartCheck(0, &performed).IsSuccess());
  EXPECT_FALSE(performed);
  EXPECT_EQ(v.FSType, FsType::kNone);

  // A check that runs brings the real state over, then the pending label.
  SetDaServices(Recording(true));
  r->SetCheckLevel(kCheckLevelDetected);
  EXPECT_TRUE(v.SmartCheck(0, &performed).IsSuccess());
  EXPECT_TRUE(performed);
  EXPECT_EQ(v.FSType, FsType::kNtfs);
  EXPECT_EQ(v.VolumeLabel[0], 'P');
  EXPECT_EQ(r->VolumeLabel[0], 'R');

  // The lock notifications reach the real record.
  volume->counter = 3;
  r->StoreWriteCounter(1);
  v.BeforeLock();
  EXPECT_EQ(r->GetLockCounter(), 3u);
  v.AfterUnlock();
  EXPECT_EQ(r->GetLockCounter(), 0u);
}

TEST_F(FsState, DesiredTypesKeepWhatTheUserChose) {
  struct Case {
    unsigned char type;
    int fs;
    unsigned long long size;
    unsigned char desired;
  } cases[] = {
      {0x07, 12, 100000, 0x07},  // fat16 in a type-7 partition: the user's choice
      {0x06, 12, 100000, 0},     // what fat16 gets anyway
      {0x04, 12, 100, 0},
      {0x0C, 13, 100000, 0},     // LBA fat32
      {0x0B, 13, 100000, 0},
      {0x83, 10, 100000, 0x83},  // ntfs in a Linux partition
      {0x05, 12, 100000, 0},     // an extended type is not a partition's type
      {0x00, 12, 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Part h(225, c.type, c.size);
    virt_fs v;
    v.FSType = static_cast<fs_type>(c.fs);
    v.InitDesiredTypes(&h);
    EXPECT_EQ(v.desiredMbrType, c.desired);
    EXPECT_TRUE(IsGptTypeEmpty(v.desiredGptType));
  }
  Part gpt(227, 0xEE);
  virt_fs v;
  v.InitDesiredTypes(nullptr);
  gpt.SetGpt(GetGptTypeByMbr(0x07));  // the general data type
  v.InitDesiredTypes(&gpt);
  EXPECT_TRUE(IsGptTypeEmpty(v.desiredGptType));
  gpt.SetGpt(GetGptTypeByMbr(0x82));
  v.InitDesiredTypes(&gpt);
  EXPECT_EQ(v.desiredGptType, GetGptTypeByMbr(0x82));
}

// Detection over a real image, with the processors the imaging core has.
class FsStateOnImage : public FsState {
 protected:
  void SetUp() override {
    FsState::SetUp();
    EnableNONE();
    image = dir.Path() + "/disk.img";
    ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + image +
                                "' && printf 'label: dos\\nstart=2048, size=16384, type=c\\n' | sfdisk -q '" +
                                image + "' >/dev/null 2>&1 && mkfs.vfat -F 32 --offset=2048 -n KESTROM '" + image +
                                "' 8192 >/dev/null 2>&1"),
              0);
    computer = std::make_unique<Testing::ClassicTestComputer>(std::vector<std::string>{image});
    disk = computer->Disk(1);
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) part = h;
    ASSERT_NE(part, nullptr);
  }
  Testing::TempDir dir;
  std::string image;
  std::unique_ptr<Testing::ClassicTestComputer> computer;
  stddisk* disk = nullptr;
  holder* part = nullptr;
};

TEST_F(FsStateOnImage, DetectMakesOneRecordPerHolderArea) {
  real_fs* r = real_fs::Detect(part, nullptr, true, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(GetRealFsList().GetFirst(), r);
  EXPECT_EQ(r->Disk, disk);
  EXPECT_EQ(r->SectorSize, 512u);
  EXPECT_EQ(r->FirstSector, 2048u);
  EXPECT_EQ(r->Size, 16384u);
  EXPECT_EQ(r->GetLinkHolder(), part);
  EXPECT_EQ(r->GetSavedParams().diskId, disk->GetDiskId());
  EXPECT_EQ(r->GetSavedParams().numbers[0], part->GetNumber(number_order_0));
  // File-system processing is off: the type byte says nothing, and the raw
  // processor takes the area.
  EXPECT_EQ(r->GetCheckLevel(), kCheckLevelDetected);
  EXPECT_EQ(r->FSType, FsType::kNone);
  EXPECT_TRUE(r->Error.IsSuccess()) << r->Error.GetCode();
  EXPECT_FALSE(r->NeedFastCheckInt());
  bool volatile cancel = false;
  EXPECT_EQ(real_fs::Detect(part, &cancel, true, nullptr, 0, 0), r);
  EXPECT_EQ(GetRealFsList().GetLen(), 1u);
  EXPECT_EQ(r->CancelFlag, &cancel);

  // The next pass finds it again through the area.
  real_fs::ClearLinkFlags();
  EXPECT_EQ(real_fs::Detect(part, nullptr, false, nullptr, 0, 0), r);
  EXPECT_EQ(GetRealFsList().GetLen(), 1u);
  real_fs* found = nullptr;
  real_fs::ClearLinkFlags();
  EXPECT_FALSE(real_fs::NeedFastCheck(part, false, found));
  EXPECT_EQ(found, r);
  EXPECT_EQ(real_fs::Detect(nullptr, nullptr, false, nullptr, 0, 0), nullptr);
}

TEST_F(FsStateOnImage, TypeOfTheNewRecordFollowsTheProcessingSwitch) {
  SetResizerEnabled(true);
  real_fs* r = real_fs::Detect(part, nullptr, false, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  // The partition says FAT32, and the imaging core has no FAT processor yet:
  // the record keeps the failure and is not looked at again.
  if (r->Error.Failed()) {
    EXPECT_FALSE(r->NeedFastCheckInt());
  } else {
    EXPECT_EQ(r->FSType, FsType::kFat32);
  }
  // An area given by hand, without a holder.
  real_fs* bare = real_fs::Detect(nullptr, nullptr, false, disk, 30000, 100);
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(bare, r);
  EXPECT_EQ(bare->GetLinkHolder(), nullptr);
  EXPECT_EQ(bare->GetSavedParams().diskId, 0u);
  EXPECT_EQ(bare->GetSavedParams().letters[0], 127);
  EXPECT_EQ(bare->FSType, FsType::kNone);
  EXPECT_TRUE(bare->Error.IsSuccess()) << bare->Error.GetCode();
}

TEST_F(FsStateOnImage, SvldFlagsOfArchiveComputersAreCleared) {
  real_fs* listed = real_fs::Detect(part, nullptr, false, nullptr, 0, 0);
  ASSERT_NE(listed, nullptr);
  listed->SetCheckRequestFlags(kCheckAsked);
  real_fs unlisted;
  unlisted.SetCheckRequestFlags(kCheckAsked | kFullCheckAsked);
  auto v = std::make_shared<virt_fs>();
  v->SetRealFs(&unlisted);
  SetVirtFs(part, v);
  real_fs::ClearSvldFlags();
  EXPECT_EQ(listed->GetCheckRequestFlags(), 0u);
  EXPECT_NE(unlisted.GetCheckRequestFlags(), 0u);
  seen.archive = computer.get();
  real_fs::ClearSvldFlags();
  EXPECT_EQ(unlisted.GetCheckRequestFlags(), 0u);
  SetVirtFs(part, nullptr);
}

// A processor of type ntfs that knows a partition by the OEM name of its
// boot sector and counts how often its structures are read.
unsigned int g_structureReads = 0;
class SignedProcessor : public resizer::NoFSProcessor {
 public:
  fs_type FSType() const override { return FsType::kNtfs; }
  void ReadSuperblock() override {
    alignas(512) unsigned char sector[512];
    Read(0, 1, sector);
    if (std::memcmp(sector + 3, "NTFS    ", 8) != 0) throw resizer::InvalidFileSystem(COMMON_LOCATION);
    NoFSProcessor::ReadSuperblock();
  }
  void ReadControlStructures(unsigned int, const PartitionParameters*) override { ++g_structureReads; }
};

class FsStateWithProcessor : public FsState {
 protected:
  void SetUp() override {
    FsState::SetUp();
    EnableNONE();
    resizer::RegisterCreator(FsType::kNtfs, &resizer::Registrator<SignedProcessor>::Create);
    g_structureReads = 0;
    image = dir.Path() + "/disk.img";
    ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + image +
                                "' && printf 'label: dos\\nstart=2048, size=8192, type=7\\n"
                                "start=12288, size=8192, type=7\\n' | sfdisk -q '" +
                                image + "' >/dev/null 2>&1"),
              0);
    const char oem[] = "NTFS    ";
    Testing::WriteFile(image, 2048 * 512 + 3, std::vector<unsigned char>(oem, oem + 8));
    computer = std::make_unique<Testing::ClassicTestComputer>(std::vector<std::string>{image});
    for (holder* h = computer->Disk(1)->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) parts.push_back(h);
    ASSERT_EQ(parts.size(), 2u);
  }
  void TearDown() override {
    resizer::RegisterCreator(FsType::kNtfs, nullptr);
    FsState::TearDown();
  }
  Testing::TempDir dir;
  std::string image;
  std::unique_ptr<Testing::ClassicTestComputer> computer;
  std::vector<holder*> parts;
};

TEST_F(FsStateWithProcessor, FirstFastCheckRunsOnceAndAFullCheckRaisesTheLevel) {
  SetResizerEnabled(true);
  real_fs* r = real_fs::Detect(parts[0], nullptr, true, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Error.IsSuccess()) << r->Error.GetCode();
  EXPECT_EQ(r->FSType, FsType::kNtfs);
  EXPECT_EQ(r->GetCheckLevel(), kCheckLevelFast);
  EXPECT_EQ(g_structureReads, 1u);
  EXPECT_EQ(real_fs::Detect(parts[0], nullptr, true, nullptr, 0, 0), r);
  real_fs::ClearLinkFlags();
  EXPECT_EQ(real_fs::Detect(parts[0], nullptr, true, nullptr, 0, 0), r);
  EXPECT_EQ(g_structureReads, 1u);
  EXPECT_EQ(r->FirstSector, 2048u);
  EXPECT_EQ(r->Size, 8192u);

  bool performed = false;
  EXPECT_TRUE(r->SmartCheck(kCheckModeFull, performed).IsSuccess());
  EXPECT_TRUE(performed);
  EXPECT_EQ(g_structureReads, 2u);
  EXPECT_EQ(r->UsefulInformation, 1);
  EXPECT_EQ(r->GetCheckLevel(), kCheckLevelFull);
  EXPECT_TRUE(r->SmartCheck(kCheckModeFull, performed).IsSuccess());
  EXPECT_FALSE(performed);
  EXPECT_TRUE(seen.errors.empty());

  // The second partition says NTFS in its type only: the stated type is
  // refused, the record keeps the failure and is not looked at again.
  real_fs* other = real_fs::Detect(parts[1], nullptr, true, nullptr, 0, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, r);
  EXPECT_EQ(g_structureReads, 2u);
  EXPECT_EQ(other->Error.GetCode(), resizer::InvalidFileSystem::kCode);
  EXPECT_FALSE(other->NeedFastCheckInt());
  EXPECT_FALSE(other->NeedCheck(0));
}

TEST_F(FsStateWithProcessor, WithoutProcessingSwitchedOnOnlyDetectionRuns) {
  real_fs* r = real_fs::Detect(parts[0], nullptr, true, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  // Found by the processors themselves, the type byte was not consulted.
  EXPECT_EQ(r->FSType, FsType::kNtfs);
  EXPECT_EQ(r->GetCheckLevel(), kCheckLevelDetected);
  EXPECT_EQ(g_structureReads, 0u);
  EXPECT_TRUE(r->SmartFastCheck(true).IsSuccess());
  EXPECT_EQ(r->GetCheckLevel(), kCheckLevelDetected);
  EXPECT_EQ(g_structureReads, 0u);
}

}  // namespace
