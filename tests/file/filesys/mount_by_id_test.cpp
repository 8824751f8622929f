// Mounting partitions of the disk model by id over the local machine of
// image files: the system's own mount, the driver mount with its lock and
// unmount, sharing through the partition-id map, and the failure paths.
// The toy driver stands in the FAT probe slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "common/trace.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "file/dir_ioctl.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "testing/classic_local_computer.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"
#include "testing/mount_standin.h"
#include "testing/recording_snapshot_volume.h"
#include "common/text.h"
#include "resizer/factory.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/temp_dir.h"

namespace mount_by_id_test {

using Mode = MountFileSystemFunction::MountMode;

constexpr unsigned long long kFirst = 2048;
constexpr unsigned long long kSecond = 6144;
constexpr unsigned long long kSize = 4096;

struct SeenEvent {
  const unsigned short* text = nullptr;
  unsigned long long partition = 0;
};
std::vector<SeenEvent> g_events;

void RecordEvent(Common::EventLevel, unsigned int, unsigned int, const unsigned short* text,
                 const Common::EventField* fields, int count) {
  SeenEvent seen;
  seen.text = text;
  for (int i = 0; i < count; ++i)
    if (std::string(fields[i].name) == "partition_id") seen.partition = fields[i].value.value.ulongLongValue;
  g_events.push_back(seen);
}

FileSystemMountHandler* g_ntfsCalls = nullptr;
unsigned int g_laterProbes = 0;
FileSystemMountHandler* CountingProbe(Fdisk::SimpleDisk*, unsigned long long, unsigned long long, unsigned int,
                                      const void*, const void*, unsigned long) {
  ++g_laterProbes;
  return g_ntfsCalls;
}

std::size_t MapSize() {
  Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
  return FileSystemMountHandler::DriverMap().Size();
}
bool InMap(unsigned int id) {
  Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
  return FileSystemMountHandler::DriverMap().Find(id) != nullptr;
}
FileSystemDriver* DriverOf(rio_dir* root) {
  auto* toy = dynamic_cast<Testing::ToyRootDir*>(root);
  return toy ? toy->Driver() : nullptr;
}

class MountByIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Testing::HaveProgram("sfdisk")) << "sfdisk (package fdisk)";
    m_image = m_dir.Join("local.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + m_image + "' && printf 'label: dos\\nstart=2048, size=4096, "
                                "type=83\\nstart=6144, size=4096, type=83\\n' | sfdisk -q '" + m_image + "'"),
              0);
    {
      auto disk = Testing::FileDisk::Open(m_image);
      Testing::ToyFormat(*disk, kFirst, Testing::ToyTree());
      Testing::ToyFormat(*disk, kSecond, Testing::ToyTree());
    }
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    Testing::ClassicLocalPlatform::Get().images = {m_image};
    Testing::ClassicLocalPlatform::Get().umounts = true;
    SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
    ASSERT_NE(LoadLocalComputer(0), nullptr);
    m_firstId = IdAt(kFirst);
    m_secondId = IdAt(kSecond);
    ASSERT_NE(m_firstId, 0u);
    ASSERT_NE(m_secondId, 0u);
    ASSERT_NE(Volume(m_firstId), nullptr);
    m_previousProbe = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &Testing::ToyProbe);
    // Tests put their own NTFS probe in; the real one comes back after.
    m_previousNtfsProbe = FileSystemProbes::GetProbe(FileSystemProbes::kNtfs);
    Testing::ToyProbeState::Get() = Testing::ToyProbeState();
    m_mapBefore = MapSize();
  }
  void TearDown() override {
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_previousProbe);
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, m_previousNtfsProbe);
    UnloadComputers(nullptr);
    SetLocalComputerMaker(nullptr);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    EXPECT_EQ(Testing::ToyProbeState::Get().alive, 0u);
  }

  static unsigned int IdAt(unsigned long long start) {
    for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
      if (h->IsPartition() && h->GetStart() == start) return h->GetId();
    return 0;
  }
  static Testing::ClassicLocalVolume* Volume(unsigned int id) {
    return Testing::ClassicLocalComputer::VolumeOf(GetOrigHolderById(id));
  }

  Testing::TempDir m_dir;
  std::string m_image;
  unsigned int m_firstId = 0;
  unsigned int m_secondId = 0;
  MountImplementation m_previousProbe = nullptr;
  MountImplementation m_previousNtfsProbe = nullptr;
  std::size_t m_mapBefore = 0;
};

TEST_F(MountByIdTest, DefaultOpensTheSystemsMountAndLeavesTheMapAlone) {
  const std::string mounted = m_dir.Join("system");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + mounted + "' && touch '" + mounted + "/seen'"), 0);
  Volume(m_firstId)->SetPath(mounted);
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(m_firstId, Mode::Default));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(DriverOf(root.get()), nullptr);
  std::unique_ptr<i_dir::iterator> seen(root->GetIterator(Testing::FsText("seen").c_str()));
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(root->IsErrorPending());
  EXPECT_EQ(Testing::ToyProbeState::Get().probes, 0u);
  EXPECT_EQ(Volume(m_firstId)->LockCalls(), 0u);
  EXPECT_EQ(MapSize(), m_mapBefore);
}

TEST_F(MountByIdTest, DriverOnlyLocksUnmountsAndSharesOneDriverUntilBothRootsAreGone) {
  Volume(m_firstId)->SetPath(m_dir.Path());
  std::unique_ptr<rio_dir> one(MountAnyFileSystem.Mount(m_firstId, Mode::DriverOnly));
  std::unique_ptr<rio_dir> two(MountAnyFileSystem.Mount(m_firstId, Mode::DriverOnly));
  ASSERT_NE(DriverOf(one.get()), nullptr);
  EXPECT_EQ(DriverOf(one.get()), DriverOf(two.get()));
  EXPECT_EQ(Testing::ToyProbeState::Get().built, 1u);
  EXPECT_TRUE(Testing::ToyProbeState::Get().sawBootSector);
  Testing::ClassicLocalVolume* volume = Volume(m_firstId);
  EXPECT_EQ(volume->LockCalls(), 1u);
  EXPECT_EQ(volume->UmountCalls(), 1u);
  EXPECT_TRUE(volume->PlatformLocked());
  EXPECT_EQ(DriverOf(one.get())->PartitionId(), m_firstId);
  EXPECT_EQ(DriverOf(one.get())->MountFlags(),
            FileSystemMountHandler::kMountUnlockVolume | FileSystemMountHandler::kMountNotifyChanges);
  // The driver reads the partition's own volume.
  EXPECT_EQ(DriverOf(one.get())->SectorCount(), kSize);
  EXPECT_TRUE(InMap(m_firstId));
  one.reset();
  EXPECT_TRUE(InMap(m_firstId));
  two.reset();
  EXPECT_FALSE(InMap(m_firstId));
  EXPECT_EQ(MapSize(), m_mapBefore);
  EXPECT_EQ(Testing::ToyProbeState::Get().alive, 0u);
  EXPECT_FALSE(volume->PlatformLocked());
  EXPECT_EQ(volume->UnlockCalls(), 1u);

  // The next mount builds a new driver and takes the volume again.
  std::unique_ptr<rio_dir> again(MountAnyFileSystem.Mount(m_firstId, Mode::Default));
  ASSERT_NE(DriverOf(again.get()), nullptr);
  EXPECT_EQ(Testing::ToyProbeState::Get().built, 2u);
  EXPECT_EQ(volume->LockCalls(), 2u);
}

TEST_F(MountByIdTest, TwoPartitionsGetTwoDriversOfOneCache) {
  std::unique_ptr<rio_dir> one(MountAnyFileSystem.Mount(m_firstId, Mode::Default));
  std::unique_ptr<rio_dir> two(MountAnyFileSystem.Mount(m_secondId, Mode::Default));
  ASSERT_NE(DriverOf(one.get()), nullptr);
  ASSERT_NE(DriverOf(two.get()), nullptr);
  EXPECT_NE(DriverOf(one.get()), DriverOf(two.get()));
  EXPECT_EQ(DriverOf(one.get())->Cache(), DriverOf(two.get())->Cache());
}

// Each refusal gives null, leaves no driver behind and undoes this call's lock.
TEST_F(MountByIdTest, RefusalsGiveNullAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    bool refuseLocks;
    bool umounts;
    bool noRoot;
    unsigned int unlocks;
    bool traced;
  };
  const Case cases[] = {
      {"the volume cannot be locked", true, true, false, 0, false},
      {"the system keeps its mount", false, false, false, 1, true},
      {"the root directory cannot be made", false, true, true, 1, false},
  };
  unsigned int id = m_firstId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::ClassicLocalPlatform::Get().refuseLocks = c.refuseLocks;
    Testing::ClassicLocalPlatform::Get().umounts = c.umounts;
    Testing::ToyProbeState::Get().noRoot = c.noRoot;
    Testing::ClassicLocalVolume* volume = Volume(id);
    const unsigned int unlocksBefore = volume->UnlockCalls();
    g_events.clear();
    ASSERT_TRUE(Common::AddEventFunc(&RecordEvent));
    EXPECT_EQ(MountAnyFileSystem.Mount(id, Mode::DriverOnly), nullptr);
    Common::RemoveEventFunc(&RecordEvent);
    EXPECT_EQ(volume->UnlockCalls() - unlocksBefore, c.unlocks);
    EXPECT_FALSE(volume->PlatformLocked());
    EXPECT_FALSE(InMap(id));
    EXPECT_EQ(Testing::ToyProbeState::Get().alive, 0u);
    bool traced = false;
    for (const SeenEvent& e : g_events)
      traced |= e.text == TEXT_FILESYS_VOLUME_UMOUNT_FAILED && e.partition == id;
    EXPECT_EQ(traced, c.traced);
  }
}

// A volume locked before the mount keeps its lock: the driver took none and
// gives none back.
TEST_F(MountByIdTest, AVolumeLockedBeforeTheMountStaysLocked) {
  Testing::ClassicLocalVolume* volume = Volume(m_firstId);
  volume->SetLockFlags(kVolLockOperation);
  ASSERT_TRUE(IsRealLock(volume));
  {
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(m_firstId, Mode::DriverOnly));
    ASSERT_NE(DriverOf(root.get()), nullptr);
    EXPECT_EQ(DriverOf(root.get())->MountFlags() & FileSystemMountHandler::kMountUnlockVolume, 0u);
    EXPECT_EQ(volume->LockCalls(), 0u);
  }
  EXPECT_EQ(volume->UnlockCalls(), 0u);
  volume->SetLockFlags(0);
}

TEST_F(MountByIdTest, UnknownIdsGiveNullInEveryMode) {
  for (Mode mode : {Mode::Default, Mode::DriverOnly, Mode::NativeOnly})
    EXPECT_EQ(MountAnyFileSystem.Mount(0xFFFF0001u, mode), nullptr);
  EXPECT_EQ(MountAnyFileSystem.Mount(0u, Mode::Default), nullptr);
  EXPECT_EQ(Testing::ToyProbeState::Get().probes, 0u);
}

TEST_F(MountByIdTest, NativeOnlyNeverBuildsADriver) {
  Testing::NativeMountStandin native(m_dir.Join("tmpmnt"));
  Testing::ClassicLocalVolume* volume = Volume(m_firstId);
  // No system mount and no device to mount: nothing.
  EXPECT_EQ(MountAnyFileSystem.Mount(m_firstId, Mode::NativeOnly), nullptr);

  // A system mount is opened.
  volume->SetPath(m_dir.Path());
  std::unique_ptr<rio_dir> system(MountAnyFileSystem.Mount(m_firstId, Mode::NativeOnly));
  EXPECT_NE(system, nullptr);
  EXPECT_EQ(DriverOf(system.get()), nullptr);

  // A temporary mount point of our own is not reused: the device is mounted
  // again.
  const std::string device = m_dir.Join("device");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + device + "' '" + native.Prefix() + "1'"), 0);
  native.AddDevice("/dev/toy1", device);
  volume->SetPath(native.Prefix() + "1");
  volume->SetDeviceName("/dev/toy1");
  std::unique_ptr<rio_dir> remounted(MountAnyFileSystem.Mount(m_firstId, Mode::NativeOnly));
  ASSERT_NE(remounted, nullptr);
  EXPECT_EQ(native.Mounts(), std::vector<std::string>{"/dev/toy1"});

  // An exclusively locked volume is never opened through the system.
  volume->SetLockFlags(kVolLockOperation);
  EXPECT_EQ(MountAnyFileSystem.Mount(m_firstId, Mode::NativeOnly), nullptr);
  volume->SetLockFlags(0);
  EXPECT_EQ(Testing::ToyProbeState::Get().probes, 0u);
  EXPECT_EQ(volume->LockCalls(), 0u);
}

TEST_F(MountByIdTest, TheMountStandinStillAnswersAsTheDefault) {
  {
    Testing::MountStandin standin;
    standin.Add(m_firstId, Testing::MountStandinVolume::Kind::kSystem, m_dir.Path());
    std::unique_ptr<rio_dir> root(MountFileSystemFunction::Default().Mount(m_firstId, 0));
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(DriverOf(root.get()), nullptr);
    EXPECT_EQ(standin.MountCalls(), 1);
  }
  EXPECT_EQ(&MountFileSystemFunction::Default(), &MountAnyFileSystem);
  std::unique_ptr<rio_dir> root(MountFileSystemFunction::Default().Mount(m_firstId, 0));
  EXPECT_NE(DriverOf(root.get()), nullptr);
}

// --- sector ranges and owned disks ---

TEST(MountDiskTest, ARangeAndAnOwnedDiskAreMountedOutsideTheMap) {
  FileSystemProbes::Probe fat = FileSystemProbes::kFat;
  MountImplementation previous = FileSystemProbes::SetProbe(fat, &Testing::ToyProbe);
  MountImplementation previousNtfs = FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &CountingProbe);
  Testing::ToyProbeState::Get() = Testing::ToyProbeState();
  g_laterProbes = 0;
  const std::size_t before = MapSize();

  Testing::MemoryDisk disk(512);
  Testing::ToyFormat(disk, 100, Testing::ToyTree());
  {
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(&disk, 100, 400));
    ASSERT_NE(DriverOf(root.get()), nullptr);
    EXPECT_EQ(DriverOf(root.get())->PartitionId(), 0u);
    EXPECT_EQ(DriverOf(root.get())->MountFlags(), 0u);
    EXPECT_EQ(MapSize(), before);
    // A volume the first probe takes never reaches the later ones.
    EXPECT_EQ(g_laterProbes, 0u);
  }
  EXPECT_EQ(Testing::ToyProbeState::Get().alive, 0u);

  // Nothing there: every probe is asked, the answer is null.
  EXPECT_EQ(MountAnyFileSystem.Mount(&disk, 0, 100), nullptr);
  EXPECT_EQ(g_laterProbes, 1u);
  // A first sector that cannot be read asks no probe.
  const unsigned int probes = Testing::ToyProbeState::Get().probes;
  EXPECT_EQ(MountAnyFileSystem.Mount(&disk, 5000, 10), nullptr);
  EXPECT_EQ(Testing::ToyProbeState::Get().probes, probes);
  EXPECT_EQ(g_laterProbes, 1u);

  // An owned disk: kept by the caller on failure, taken on success.
  std::unique_ptr<Fdisk::SimpleDisk> blank = std::make_unique<Testing::MemoryDisk>(64);
  EXPECT_EQ(MountAnyFileSystem.Mount(std::move(blank)), nullptr);
  EXPECT_NE(blank, nullptr);
  auto* toy = new Testing::MemoryDisk(64);
  Testing::ToyFormat(*toy, 0, Testing::ToyTree());
  std::unique_ptr<Fdisk::SimpleDisk> owned(toy);
  {
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(std::move(owned)));
    ASSERT_NE(DriverOf(root.get()), nullptr);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(DriverOf(root.get())->MountFlags(), FileSystemMountHandler::kMountOwnsDisk);
    EXPECT_EQ(DriverOf(root.get())->SectorCount(), 64u);
  }
  EXPECT_EQ(MountAnyFileSystem.Mount(std::unique_ptr<Fdisk::SimpleDisk>()), nullptr);

  // The FAT-only function asks only the FAT slot.
  g_laterProbes = 0;
  EXPECT_EQ(MountFATFileSystem.Mount(&disk, 0, 100), nullptr);
  EXPECT_EQ(g_laterProbes, 0u);
  EXPECT_EQ(MountAnyFileSystem.TypeMask(), 0x35F1u);
  EXPECT_EQ(MountFATFileSystem.TypeMask(), 0x3001u);

  FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, previousNtfs);
  FileSystemProbes::SetProbe(fat, previous);
}

}  // namespace

// --- snapshot mounts ---

namespace mount_by_id_test {

// A snapshot of a local volume that reads the volume, records what it is
// told and combines with the other snapshots of the test.
class TestSnapshot : public Testing::RecordingSnapshotVolume {
 public:
  TestSnapshot(Record& record, vol_handler* volume, const void* key)
      : RecordingSnapshotVolume(record, volume->GetMaxAbsSector() + 1, volume) {
    AcceptAllControls();
    SetCombineKey(key);
  }
  Common::Error GetInternalPath(Common::WString& path) const override {
    path = Common::Utf8ToWString("/snapshot");
    return Common::Error();
  }
  // The host's open-file buffer: 32-bit units, handed over as an array the
  // caller frees.
  Common::Error GetOpenFileNames(unsigned short*& names) override {
    names = nullptr;
    if (openFileUnits.empty()) return Common::Error();
    names = new unsigned short[openFileUnits.size() * 2];
    std::memcpy(names, openFileUnits.data(), openFileUnits.size() * sizeof(std::uint32_t));
    return Common::Error();
  }
  std::vector<std::uint32_t> openFileUnits;
};

class MountSnapshotTest : public MountByIdTest {
 protected:
  void SetUp() override {
    MountByIdTest::SetUp();
    EnableNONE();
    Testing::ClassicLocalPlatform::Get().snapshotMaker = [this](vol_handler* volume) -> Fdisk::SnapshotVolume* {
      if (m_refuseAfter != 0 && m_made.size() >= m_refuseAfter) return nullptr;
      m_records.emplace_back();
      auto* snapshot = new TestSnapshot(m_records.back(), volume, &m_records);
      if (m_made.size() < m_openFileUnits.size()) snapshot->openFileUnits = m_openFileUnits[m_made.size()];
      for (TestSnapshot* earlier : m_made) {
        earlier->AllowCombine(snapshot);
        snapshot->AllowCombine(earlier);
      }
      m_made.push_back(snapshot);
      return snapshot;
    };
  }
  void TearDown() override {
    Testing::ClassicLocalPlatform::Get().snapshotMaker = nullptr;
    MountByIdTest::TearDown();
    resizer::RegisterCreator(FsType::kNone, nullptr);
  }
  unsigned int Destroyed() const {
    unsigned int n = 0;
    for (const auto& r : m_records) n += r.destroyed;
    return n;
  }

  std::deque<Testing::RecordingSnapshotVolume::Record> m_records;
  std::vector<TestSnapshot*> m_made;  // for combining only; not owned
  std::size_t m_refuseAfter = 0;
  std::vector<std::vector<std::uint32_t>> m_openFileUnits;  // per snapshot, in the order made
};

TEST_F(MountSnapshotTest, TheOpenFilesOfEachSnapshotAreCollectedFromTheHostsBuffer) {
  auto put = [](std::vector<std::uint32_t>& units, const char* name) {
    for (const char* c = name; *c; ++c) units.push_back(static_cast<unsigned char>(*c));
    units.push_back(0);
  };
  // Two records, the second repeating a name of the first; then a buffer
  // whose count is 0.
  std::vector<std::uint32_t> first = {2, 0x1111};
  put(first, "/Windows/pagefile.sys");
  put(first, "/Users/a/ntuser.dat");
  first.push_back(0);
  first.push_back(0x2222);
  put(first, "/Users/a/ntuser.dat");
  first.push_back(0);
  m_openFileUnits = {first, {0, 0x3333}};
  std::set<std::basic_string<unsigned short>> names, none;
  FileSystemParams partitions[2];
  partitions[0].partitionId = m_firstId;
  partitions[0].openFiles = &names;
  partitions[1].partitionId = m_secondId;
  partitions[1].openFiles = &none;
  ASSERT_EQ(MountAnyFileSystem.MountSnapshot(partitions, 2, MountSnapshotParams()).GetCode(), 0u);
  std::set<std::string> narrow;
  for (const auto& n : names) narrow.insert(std::string(n.begin(), n.end()));
  EXPECT_EQ(narrow, (std::set<std::string>{"/Users/a/ntuser.dat", "/Windows/pagefile.sys"}));
  EXPECT_TRUE(none.empty());
  delete partitions[0].root;
  delete partitions[1].root;
}

TEST_F(MountSnapshotTest, TwoPartitionsAreSnapshottedTogetherAndMountedByDriversOfTheirOwn) {
  FileSystemParams partitions[2];
  partitions[0].partitionId = m_secondId;
  partitions[1].partitionId = m_firstId;
  MountSnapshotParams params;
  params.controlFlags = 0x10;
  const Common::Error made = MountAnyFileSystem.MountSnapshot(partitions, 2, params);
  ASSERT_EQ(made.GetCode(), 0u);
  ASSERT_EQ(m_records.size(), 2u);
  // Both were snapshotted before any bitmap: one take for the set, then a
  // bitmap for each.
  for (const auto& record : m_records) {
    EXPECT_NE(std::find(record.events.begin(), record.events.end(), "control 0x10"), record.events.end());
    EXPECT_NE(std::find(record.events.begin(), record.events.end(), "control 0x1"), record.events.end());
  }
  unsigned int takes = 0;
  for (const auto& record : m_records) takes += std::count(record.events.begin(), record.events.end(), "control 0x2");
  EXPECT_EQ(takes, 1u);
  ASSERT_NE(DriverOf(partitions[0].root), nullptr);
  ASSERT_NE(DriverOf(partitions[1].root), nullptr);
  EXPECT_NE(DriverOf(partitions[0].root), DriverOf(partitions[1].root));
  // Never shared through the map; the driver owns the image.
  EXPECT_FALSE(InMap(m_firstId));
  EXPECT_FALSE(InMap(m_secondId));
  EXPECT_EQ(DriverOf(partitions[0].root)->MountFlags() & FileSystemMountHandler::kMountOwnsDisk,
            FileSystemMountHandler::kMountOwnsDisk);
  EXPECT_EQ(Volume(m_firstId)->LockCalls(), 0u);
  EXPECT_EQ(Destroyed(), 0u);
  delete partitions[0].root;
  delete partitions[1].root;
  EXPECT_EQ(Destroyed(), 2u);
}

TEST_F(MountSnapshotTest, FailuresReturnTheirErrorAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::vector<unsigned int> ids;
    std::size_t refuseAfter;
    bool native;
    unsigned int snapshots;  // made (and all destroyed again)
  };
  const unsigned int unknown = 0xFFFF0002u;
  const Case cases[] = {
      {"a partition named twice", {m_firstId, m_firstId}, 0, false, 0},
      {"an unknown partition after a known one", {m_firstId, unknown}, 0, false, 1},
      {"a snapshot that cannot be made", {m_firstId, m_secondId}, 1, false, 1},
      {"native snapshots", {m_firstId, m_secondId}, 0, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_records.clear();
    m_made.clear();
    m_refuseAfter = c.refuseAfter;
    std::vector<FileSystemParams> partitions(c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) partitions[i].partitionId = c.ids[i];
    MountSnapshotParams params;
    params.native = c.native;
    const Common::Error failed =
        MountAnyFileSystem.MountSnapshot(partitions.data(), static_cast<unsigned int>(partitions.size()), params);
    EXPECT_EQ(failed.GetCode(), File::kUnsupported);
    EXPECT_EQ(m_records.size(), c.snapshots);
    EXPECT_EQ(Destroyed(), c.snapshots);
    for (const FileSystemParams& p : partitions) EXPECT_EQ(p.root, nullptr);
    if (c.native) {
      // The bitmaps were made before the native open failed.
      for (const auto& record : m_records) EXPECT_FALSE(record.bitmaps.empty());
    }
    EXPECT_EQ(Testing::ToyProbeState::Get().alive, 0u);
  }
  EXPECT_EQ(MountAnyFileSystem.MountSnapshot(nullptr, 1, MountSnapshotParams()).GetCode(), File::kUnsupported);
}

// Without a snapshot the one-partition form mounts the volume directly, but
// only when the system does not use it.
TEST_F(MountSnapshotTest, TheOnePartitionFormFallsBackOnlyForAVolumeTheSystemDoesNotUse) {
  std::unique_ptr<rio_dir> snap(MountAnyFileSystem.MountSnapshot(m_firstId, false, 0, nullptr));
  ASSERT_NE(DriverOf(snap.get()), nullptr);
  EXPECT_EQ(Volume(m_firstId)->LockCalls(), 0u);
  snap.reset();

  m_refuseAfter = 0;
  Testing::ClassicLocalPlatform::Get().snapshotMaker = nullptr;
  Volume(m_firstId)->SetPath(m_dir.Path());
  g_events.clear();
  ASSERT_TRUE(Common::AddEventFunc(&RecordEvent));
  EXPECT_EQ(MountAnyFileSystem.MountSnapshot(m_firstId, false, 0, nullptr), nullptr);
  Common::RemoveEventFunc(&RecordEvent);
  EXPECT_EQ(Volume(m_firstId)->LockCalls(), 0u);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].text, TEXT_FILESYS_SNAPSHOT_VOLUME_IN_USE);
  EXPECT_EQ(g_events[0].partition, m_firstId);

  Volume(m_firstId)->SetPath("");
  std::unique_ptr<rio_dir> direct(MountAnyFileSystem.MountSnapshot(m_firstId, false, 0, nullptr));
  ASSERT_NE(DriverOf(direct.get()), nullptr);
  EXPECT_EQ(Volume(m_firstId)->LockCalls(), 1u);
  EXPECT_TRUE(InMap(m_firstId));
}

}  // namespace

namespace mount_by_id_test {

// Until a driver fills a probe slot, a mount by id leaves the volume to the
// system: nothing is locked or unmounted for nothing.
TEST_F(MountByIdTest, WithoutAnyDriverTheVolumeIsNotTouched) {
  // Every slot empty, whichever drivers this program links.
  MountImplementation saved[FileSystemProbes::kCount];
  for (unsigned int slot = 0; slot < FileSystemProbes::kCount; ++slot)
    saved[slot] = FileSystemProbes::SetProbe(static_cast<FileSystemProbes::Probe>(slot), nullptr);
  Volume(m_firstId)->SetPath(m_dir.Path());
  EXPECT_EQ(MountAnyFileSystem.Mount(m_firstId, Mode::DriverOnly), nullptr);
  EXPECT_EQ(MountFATFileSystem.Mount(m_firstId, Mode::DriverOnly), nullptr);
  EXPECT_EQ(Volume(m_firstId)->LockCalls(), 0u);
  EXPECT_EQ(Volume(m_firstId)->UmountCalls(), 0u);
  EXPECT_FALSE(InMap(m_firstId));
  for (unsigned int slot = 0; slot < FileSystemProbes::kCount; ++slot)
    FileSystemProbes::SetProbe(static_cast<FileSystemProbes::Probe>(slot), saved[slot]);
}

}  // namespace

namespace mount_by_id_test {

// The local platform seen as an emulated computer: its volumes' system
// mounts are not ours to open.
class EmulatedLocalComputer : public Testing::ClassicLocalComputer {
 public:
  static local_computer* Make() { return new EmulatedLocalComputer; }
  bool IsEmulated() const override { return true; }
};

TEST_F(MountByIdTest, AnEmulatedComputerNeverReachesTheSystemsMounts) {
  UnloadComputers(nullptr);
  SetLocalComputerMaker(&EmulatedLocalComputer::Make);
  ASSERT_NE(LoadLocalComputer(0), nullptr);
  const unsigned int id = IdAt(kFirst);
  ASSERT_NE(Volume(id), nullptr);
  Volume(id)->SetPath(m_dir.Path());
  EXPECT_EQ(MountAnyFileSystem.Mount(id, Mode::NativeOnly), nullptr);
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(id, Mode::Default));
  EXPECT_NE(DriverOf(root.get()), nullptr);
  // The driver still takes the volume from whoever mounts it.
  EXPECT_EQ(Volume(id)->LockCalls(), 1u);
  EXPECT_EQ(Volume(id)->UmountCalls(), 1u);
}

}  // namespace
