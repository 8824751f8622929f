// The classic model's view of the disk-administration layer: defaults while
// nothing is installed, the file-system type tables, partition-parameter
// areas and the locks around the local checks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fdisk/classic_errors.h"
#include "fdisk/da_services.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"
#include "testing/classic_vol_handler.h"
#include "testing/recording_snapshot_volume.h"

namespace da_services_test {

class Volume : public Testing::ScriptedVolHandler {
 public:
  explicit Volume(unsigned int lockFlags = 0) : ScriptedVolHandler(lockFlags) {
    SetDiskParamsBase(512, 999, Fdisk::Locus());
  }
  Fdisk::SnapshotVolume* CreateSnapshot() override {
    ++snapshotsAsked;
    if (!withSnapshot) return nullptr;
    auto* snapshot = new Testing::RecordingSnapshotVolume(record, 1000);
    snapshot->ScriptTake(take);
    return snapshot;
  }
  unsigned int snapshotsAsked = 0;
  bool withSnapshot = false;
  Common::Error take;
  Testing::RecordingSnapshotVolume::Record record;
};

TEST(DaServices, DefaultsWithoutTheLayer) {
  SetDaServices(DaServices());
  EXPECT_FALSE(DaIsFullCheck());
  EXPECT_EQ(DaGetProgressMode(), 0u);
  EXPECT_FALSE(IsComputerArchive(nullptr));
  EXPECT_EQ(GetBackupImageReader(nullptr), nullptr);
  EXPECT_EQ(GetBackupImageIndex(nullptr), 0u);
  DaCallCheckCallBack(1, false, 0, 1);
  DaCallErrorCallBack(0, 1, kDaPropertyCheck, Common::Error(COMMON_LOCATION, 5, "x"), false);
  PartitionParameters p;
  EXPECT_TRUE(DaCheckImagePartition(nullptr, 0, p).IsSuccess());
  // A reader whose layer installed no image check is not checked.
  EXPECT_EQ(DaCheckImagePartition(reinterpret_cast<resizer::BackupImageReader*>(0x1000), 0, p).GetCode(),
            ClassicError::kNotImplemented);
}

TEST(DaServices, FsByTypeOnlyOnceProcessingIsEnabled) {
  SetResizerEnabled(false);
  EXPECT_EQ(GetFsByType(0x07), FsType::kNone);
  SetResizerEnabled(true);
  struct Case {
    unsigned char type;
    fs_type fs;
  } cases[] = {{0x01, FsType::kFat16}, {0x04, FsType::kFat16}, {0x06, FsType::kFat16}, {0x0E, FsType::kFat16},
               {0x12, FsType::kFat16}, {0x07, FsType::kNtfs},  {0x0B, FsType::kFat32}, {0x0C, FsType::kFat32},
               {0xBC, FsType::kFat32}, {0xEF, FsType::kFat32}, {0x82, FsType::kLswap}, {0x83, FsType::kExt2},
               {0xAF, FsType::kHfsPlus}, {0x00, FsType::kNone}, {0x05, FsType::kNone}, {0x17, FsType::kNone}};
  for (const Case& c : cases) EXPECT_EQ(GetFsByType(c.type), c.fs) << int(c.type);
  SetResizerEnabled(false);
}

TEST(DaServices, TypeByFs) {
  struct Case {
    int fs;
    bool lba;
    unsigned long long size;
    unsigned int flags;
    unsigned char type;
  } cases[] = {
      {0, false, 0, 0, 0xBB},        {1, false, 0, 0, 0x83},       {6, false, 0, 0, 0x83},
      {9, false, 0, 0, 0x83},        {7, false, 0, 0, 0xAF},       {8, false, 0, 0, 0xAF},
      {10, false, 0, 0, 0x07},       {11, false, 0, 0, 0x07},      {12, false, 65535, 0, 0x04},
      {12, false, 65536, 0, 0x06},   {12, false, 65536, 1, 0x01},  {12, false, 10, 1, 0x01},
      {12, true, 10, 1, 0x0E},       {13, false, 0, 0, 0x0B},      {13, true, 0, 0, 0x0C},
      {15, false, 0, 0, 0x82},       {14, false, 0, 0, 0},         {16, false, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetTypeByFs(static_cast<fs_type>(c.fs), c.lba, c.size, c.flags), c.type) << c.fs << " " << c.size;
}

TEST(DaServices, DetectionEnoughPredicates) {
  const bool freeKnown[] = {false, false, true, false, true, true, true, true, true, false, false, false, false, false, false, false};
  const bool labelKnown[] = {false, false, true, true, true, true, true, false, false, false, false, false, false, false, false, false};
  for (int t = 0; t < 16; ++t) {
    EXPECT_EQ(IsFsDetectEnoughForFree(static_cast<fs_type>(t)), freeKnown[t]) << t;
    EXPECT_EQ(IsFsDetectEnoughForLabel(static_cast<fs_type>(t)), labelKnown[t]) << t;
  }
  EXPECT_FALSE(IsFsDetectEnoughForFree(static_cast<fs_type>(99)));
}

TEST(DaServices, AreasAndTheirCopies) {
  Volume volume;
  PartitionParameters p;
  SetArea(nullptr, &volume, 1, 2);
  SetArea(&p, &volume, 100, 200);
  EXPECT_EQ(p.Disk, &volume);
  EXPECT_EQ(p.SectorSize, 512u);
  EXPECT_EQ(p.FirstSector, 100u);
  EXPECT_EQ(p.Size, 200u);
  SetArea(&p, nullptr, 5, 6);
  EXPECT_EQ(p.SectorSize, 0u);

  SetArea(&p, &volume, 100, 200);
  SavedArea saved;
  EXPECT_FALSE(SaveArea(&p, nullptr, saved));
  volume.SetCreatedMark(true);
  EXPECT_FALSE(SaveArea(&p, &volume, saved));
  volume.SetCreatedMark(false);
  volume.SetHandle(0);
  EXPECT_FALSE(SaveArea(&p, &volume, saved));
  EXPECT_EQ(p.FirstSector, 100u);
  volume.SetHandle(1);
  ASSERT_TRUE(SaveArea(&p, &volume, saved));
  EXPECT_EQ(p.FirstSector, 0u);
  EXPECT_EQ(p.Size, 1000u);
  LoadArea(&p, saved);
  EXPECT_EQ(p.FirstSector, 100u);
  EXPECT_EQ(p.Size, 200u);

  p.Error = Common::Error(COMMON_LOCATION, 7, "shared");
  p.VolumeLabel[3] = 'x';
  PartitionParameters q;
  DoCopyParams(&q, &p);
  EXPECT_EQ(q.Error.GetData(), p.Error.GetData());
  EXPECT_EQ(q.VolumeLabel[3], 'x');
  EXPECT_EQ(q.FirstSector, 100u);
}

TEST(DaServices, FastCheckLocksOnlyAVolumeThatIsNotReallyLocked) {
  PartitionParameters p;
  // Without a handler the fast check runs unlocked (and fails: no disk).
  EXPECT_TRUE(LocalFsCheckFast(p, nullptr, true).Failed());

  Volume unlocked;
  SetArea(&p, nullptr, 10, 20);
  (void)LocalFsCheckFast(p, &unlocked, true);
  EXPECT_EQ(unlocked.Log(), (std::vector<std::string>{"VolLockFast", "VolUnlock"}));
  EXPECT_EQ(p.FirstSector, 10u);  // the area is put back
  EXPECT_EQ(p.Size, 20u);

  Volume failing;
  failing.ScriptFailure("VolLockFast", 0x10003B);
  (void)LocalFsCheckFast(p, &failing, true);
  EXPECT_EQ(failing.Log(), (std::vector<std::string>{"VolLockFast"}));

  Volume locked(kVolLockOperation);
  (void)LocalFsCheckFast(p, &locked, true);
  EXPECT_TRUE(locked.Log().empty());
  (void)LocalFsCheckFast(p, &unlocked, false);
  EXPECT_EQ(unlocked.Count("VolLockFast"), 1u);  // detection takes no lock
}

TEST(DaServices, FullCheckTriesASnapshotOnlyWhenNotLocked) {
  PartitionParameters p;
  Volume volume;
  (void)LocalFsCheckFull(p, &volume, true);
  EXPECT_EQ(volume.snapshotsAsked, 0u);
  EXPECT_EQ(volume.Log(), (std::vector<std::string>{"VolLockFull", "VolUnlock"}));
  (void)LocalFsCheckFull(p, &volume, false);
  EXPECT_EQ(volume.snapshotsAsked, 1u);
  Volume locked(kVolLockOperation);
  (void)LocalFsCheckFull(p, &locked, false);
  EXPECT_EQ(locked.snapshotsAsked, 1u);
  EXPECT_TRUE(locked.Log().empty());
}

TEST(DaServices, FullCheckRunsOnATakenSnapshotWithoutLocking) {
  PartitionParameters p;
  Volume volume;
  SetArea(&p, &volume, 10, 20);
  volume.withSnapshot = true;
  (void)LocalFsCheckFull(p, &volume, false);
  EXPECT_EQ(volume.record.controls, (std::vector<unsigned int>{2}));
  EXPECT_EQ(volume.record.destroyed, 1u);
  EXPECT_TRUE(volume.Log().empty());
  EXPECT_EQ(p.FirstSector, 10u);
  EXPECT_EQ(p.Size, 20u);

  // A snapshot that cannot be taken is dropped, and the volume is locked.
  volume.take = Common::Error(COMMON_LOCATION, 0x102002, "no snapshot");
  (void)LocalFsCheckFull(p, &volume, false);
  EXPECT_EQ(volume.record.destroyed, 2u);
  EXPECT_EQ(volume.Log(), (std::vector<std::string>{"VolLockFull", "VolUnlock"}));
}

}  // namespace
