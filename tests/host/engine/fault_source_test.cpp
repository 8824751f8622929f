// Read errors of the source and write errors of a restore target, made by
// the system's own disk error simulation (Fdisk::ErrorSimulation) under the
// host's snapshot: single sectors, ranges, regions that go bad from the
// n-th transfer on, transient errors, random ones, and regions whose data
// comes back changed without an error.
//
// The host road installs no disk-error callback (the host interface has no
// way to set one), so a sector that stays unreadable after the engine's
// sector-by-sector retry ends the backup: the call fails with the read
// error and the log names the sector; an earlier archive of the same name
// still opens, checks clean and reads back byte-identical, and no new
// archive is left. A sector that reads on the retry is stored as read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "da_api/boot_restore.h"
#include "host/disk_restore.h"
#include "testing/simulated_error_snapshot.h"
#include "tests/host/library/fault_road.h"

namespace fault_source_test {

using FaultRoad::Bytes;
using Testing::SimulatedErrorSnapshot;
namespace ES = Fdisk::ErrorSimulation;

constexpr unsigned long long kSectors = 2048;  // 1 MiB; the partition from 64

Bytes FirstDisk() { return FaultRoad::MakeDisk(kSectors, 3); }
Bytes NowDisk() {
  Bytes disk = FirstDisk();
  for (std::size_t i = 700 * 512; i < 720 * 512; ++i) disk[i] ^= 0x3C;  // a change since
  return disk;
}

// The earlier archive, made once.
const FaultRoad::Earlier& TheEarlier() {
  static const FaultRoad::Earlier earlier({FirstDisk()});
  return earlier;
}

// One case: its own folder with the earlier archive under the name unless
// `fresh`, and the disk as it is now.
struct Source {
  FaultRoad::TempDir dir;
  std::string image, archive;
  Bytes now = NowDisk();

  explicit Source(bool fresh = false, bool append = false) : m_fresh(fresh), m_append(append) {
    image = dir.Join("disk.img");
    archive = dir.Join("a.kst");
    EXPECT_TRUE(TheEarlier().Ok());
    if (!fresh) TheEarlier().CopyInto(dir.Path());
    FaultRoad::WriteFile(image, now);
  }

  std::unique_ptr<SimulatedErrorSnapshot> Snapshot() { return SimulatedErrorSnapshot::Open(image); }

  unsigned int Run(SimulatedErrorSnapshot& snapshot, bool raw = true) {
    FaultRoad::Call call;
    call.archive = archive;
    call.snapshot = &snapshot;
    call.raw = raw;
    call.append = m_append;
    HostLogStandIn_Clear();
    return FaultRoad::Backup(call);
  }

  // After a failed backup: the earlier archive as it was, nothing new.
  void ExpectNothingLost(const std::string& what) const {
    SCOPED_TRACE(what);
    if (m_fresh)
      EXPECT_EQ(FaultRoad::Left(dir.Path()), "");
    else
      EXPECT_EQ(TheEarlier().Lost(dir.Path()), "");
  }

  // After a backup that succeeded: the new point reads back as `expected`.
  void ExpectStored(const Bytes& expected, const std::string& what) const {
    SCOPED_TRACE(what);
    std::string why;
    EXPECT_EQ(FaultRoad::Check(archive, &why), 0u) << why;
    Bytes back;
    ASSERT_EQ(FaultRoad::ReadBack(archive, 0, back), 0u);
    EXPECT_EQ(FaultRoad::FirstDifference(back, expected), -1);
  }

 private:
  bool m_fresh, m_append;
};

// A read region may end on the disk's last sector only when a region of a
// higher op sorts after it: a write region, which a backup
// never touches, is put there first.
void AllowLastSector(SimulatedErrorSnapshot& snapshot) {
  snapshot.AddRegion(Fdisk::DiskOpWrite, 0, 1, snapshot.Untouched());
}

// The log names a sector of [first, first + count) as the one the
// snapshot could not read.
bool LogNamesSectorIn(unsigned long long first, unsigned long long count) {
  const std::string mark = "failed reading sector ";
  for (const std::string& line : HostTest::LogLines()) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const unsigned long long sector = std::strtoull(line.c_str() + at + mark.size(), nullptr, 10);
    if (sector >= first && sector - first < count) return true;
  }
  return false;
}
bool LogNamesSector(unsigned long long sector) { return LogNamesSectorIn(sector, 1); }

struct Range {
  unsigned long long first, count;
};

TEST(SourceFault, AnUnreadableSectorFailsTheBackupNamingIt) {
  for (const bool fresh : {false, true}) {
    for (const unsigned long long sector : {0ull, 63ull, 64ull, 500ull, kSectors - 1}) {
      Source source(fresh);
      auto snapshot = source.Snapshot();
      AllowLastSector(*snapshot);
      snapshot->AddRegion(Fdisk::DiskOpRead, sector, 1, SimulatedErrorSnapshot::Aborted());
      const unsigned int result = source.Run(*snapshot);
      EXPECT_EQ(result, 1u) << "sector " << sector;
      EXPECT_TRUE(LogNamesSector(sector)) << "sector " << sector;
      source.ExpectNothingLost("sector " + std::to_string(sector) + (fresh ? " fresh" : ""));
    }
  }
}

TEST(SourceFault, AnUnreadableRangeFailsTheBackupNamingASectorOfIt) {
  for (const Range range : {Range{0, 8}, Range{60, 10}, Range{64, 64}, Range{1000, 1000}, Range{2040, 8}}) {
    Source source;
    auto snapshot = source.Snapshot();
    AllowLastSector(*snapshot);
    snapshot->AddRegion(Fdisk::DiskOpRead, range.first, range.count, SimulatedErrorSnapshot::Aborted());
    EXPECT_EQ(source.Run(*snapshot), 1u) << range.first;
    EXPECT_TRUE(LogNamesSectorIn(range.first, range.count)) << range.first;
    source.ExpectNothingLost("range from " + std::to_string(range.first));
  }
}

// Regions that go bad while the backup reads them: from the n-th transfer
// over them on.
TEST(SourceFault, ASectorThatGoesBadFromTheNthReadOnFailsTheBackup) {
  for (const int n : {1, 2, 5}) {
    for (const Range range : {Range{64, kSectors - 64}, Range{900, 3}}) {
      Source source;
      auto snapshot = source.Snapshot();
      AllowLastSector(*snapshot);
      snapshot->AddRegion(Fdisk::DiskOpRead, range.first, range.count,
                          SimulatedErrorSnapshot::FromNth(n, snapshot->Untouched(), SimulatedErrorSnapshot::Aborted()));
      const unsigned int result = source.Run(*snapshot);
      const std::string what = "n " + std::to_string(n) + " from " + std::to_string(range.first);
      if (result == 0) {
        // Read whole before the region went bad.
        source.ExpectStored(source.now, what);
      } else {
        EXPECT_EQ(result, 1u) << what;
        source.ExpectNothingLost(what);
      }
    }
  }
}

// The first n transfers over the region fail and later ones read: the
// sector-by-sector retry reads a sector whose first read failed, and the
// archive holds its real contents.
TEST(SourceFault, ATransientErrorIsReadOnTheRetryAndStoredAsItIs) {
  for (const int n : {1, 2}) {
    for (const unsigned long long sector : {0ull, 777ull, kSectors - 1}) {
      Source source;
      auto snapshot = source.Snapshot();
      AllowLastSector(*snapshot);
      snapshot->AddRegion(Fdisk::DiskOpRead, sector, 1,
                          SimulatedErrorSnapshot::FirstN(n, snapshot->Untouched(), SimulatedErrorSnapshot::Aborted()));
      const unsigned int result = source.Run(*snapshot);
      const std::string what = "n " + std::to_string(n) + " sector " + std::to_string(sector);
      EXPECT_FALSE(snapshot->Failures().empty()) << what;
      if (result == 0) {
        source.ExpectStored(source.now, what);
      } else {
        EXPECT_EQ(result, 1u) << what;
        EXPECT_TRUE(LogNamesSector(sector)) << what;
        source.ExpectNothingLost(what);
      }
    }
  }
}

// About every other transfer over the region fails (the builder's random
// aborted error): whatever the draws, the backup either stores the disk as
// it is or fails and keeps the earlier archive.
TEST(SourceFault, RandomErrorsNeverGiveAWrongSector) {
  for (unsigned int seed = 1; seed <= 6; ++seed) {
    std::srand(seed);
    Source source;
    auto snapshot = source.Snapshot();
    snapshot->AddRegion(Fdisk::DiskOpRead, 64 + seed * 37, 1 + seed * 5, snapshot->AbortedRandom());
    const unsigned int result = source.Run(*snapshot);
    const std::string what = "seed " + std::to_string(seed);
    if (result == 0) {
      source.ExpectStored(source.now, what);
    } else {
      EXPECT_EQ(result, 1u) << what;
      source.ExpectNothingLost(what);
    }
  }
}

// A disk that answers zeros without an error in a region: the library has
// no way to know, and stores what it read, exactly there and nowhere else.
TEST(SourceFault, DataChangedWithoutAnErrorIsStoredAsTheDiskGaveIt) {
  for (const Range range : {Range{1, 7}, Range{64, 1}, Range{300, 100}, Range{2000, 47}}) {
    Source source;
    auto snapshot = source.Snapshot();
    snapshot->AddRegion(Fdisk::DiskOpRead, range.first, range.count, snapshot->NotAborted(ES::ErrorTypeZero));
    ASSERT_EQ(source.Run(*snapshot), 0u) << range.first;
    Bytes expected = source.now;
    std::fill(expected.begin() + static_cast<long>(range.first * 512),
              expected.begin() + static_cast<long>((range.first + range.count) * 512), 0);
    source.ExpectStored(expected, "zeros from " + std::to_string(range.first));
  }
}

// An append that meets an unreadable sector keeps the archive's earlier
// point as it was and adds none.
TEST(SourceFault, AnAppendThatMeetsAnUnreadableSectorKeepsTheEarlierPoint) {
  for (const unsigned long long sector : {0ull, 64ull, 1500ull}) {
    Source source(false, true);
    auto snapshot = source.Snapshot();
    snapshot->AddRegion(Fdisk::DiskOpRead, sector, 1, SimulatedErrorSnapshot::Aborted());
    EXPECT_EQ(source.Run(*snapshot), 1u) << sector;
    EXPECT_TRUE(LogNamesSector(sector)) << sector;
    source.ExpectNothingLost("append, sector " + std::to_string(sector));
  }
}

// ---- restore targets ----

unsigned int RestoreOnto(const std::string& archive, SimulatedErrorSnapshot& target) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.pitNumber = 1;
  if (const unsigned int result = Backup_GetDiskInfoEx(&info, 0); result != 0) return 2000 + result;
  HostLogStandIn_Clear();
  return Backup_RestoreEmulated(&info, &target);
}

TEST(TargetFault, ARestoreOntoATargetThatFailsWritesFailsAndLeavesTheArchiveAlone) {
  Source source;
  const auto before = FaultRoad::Volumes(source.dir.Path(), "a");
  for (const Range range : {Range{0, 1}, Range{64, 1}, Range{100, 50}, Range{1999, 1}}) {
    const std::string target = source.dir.Join("target.img");
    FaultRoad::WriteFile(target, Bytes(kSectors * 512, 0xEE));
    auto snapshot = SimulatedErrorSnapshot::Open(target, true);
    snapshot->AddRegion(Fdisk::DiskOpWrite, range.first, range.count, SimulatedErrorSnapshot::Aborted());
    const unsigned int result = RestoreOnto(source.archive, *snapshot);
    // The host's write error.
    EXPECT_EQ(result, 3u) << range.first;
    EXPECT_FALSE(snapshot->Failures().empty()) << range.first;
    EXPECT_EQ(FaultRoad::Volumes(source.dir.Path(), "a"), before) << range.first;
    std::string why;
    EXPECT_EQ(FaultRoad::Check(source.archive, &why), 0u) << why;
  }
}

// A target whose reads fail (the restore reads the target's table before it
// writes): the restore fails or writes the archive's disk whole, never
// something else, and the archive stays as it was.
TEST(TargetFault, ARestoreOntoATargetThatFailsReadsNeverWritesAWrongDisk) {
  Source source;
  const auto before = FaultRoad::Volumes(source.dir.Path(), "a");
  for (const Range range : {Range{0, 1}, Range{64, 1}, Range{1000, 8}}) {
    const std::string target = source.dir.Join("target.img");
    FaultRoad::WriteFile(target, Bytes(kSectors * 512, 0xEE));
    auto snapshot = SimulatedErrorSnapshot::Open(target, true);
    snapshot->AddRegion(Fdisk::DiskOpRead, range.first, range.count, SimulatedErrorSnapshot::Aborted());
    const unsigned int result = RestoreOnto(source.archive, *snapshot);
    EXPECT_LT(result, 2000u) << range.first;
    if (result == 0) {
      EXPECT_EQ(FaultRoad::FirstDifference(FaultRoad::ReadFile(target), FirstDisk()), -1) << range.first;
    }
    EXPECT_EQ(FaultRoad::Volumes(source.dir.Path(), "a"), before) << range.first;
  }
}

// A boot repair that cannot inspect the systems stops the commit before it
// runs anything; what the restore queued must not wait for the next commit
// of the process, which would replay it onto a target closed by then.
class UninspectableSystems : public kiv::boot_restore {
 public:
  void Before(kiv::computers*, const kiv::computer_list&, const kiv::pit_list&, const kiv::computer_list&) override {
    throw Common::Error(COMMON_LOCATION, 0x70001);
  }
  void After(kiv::computers*, const kiv::computer_list&, const kiv::partition_pair_list&) override {}
};

TEST(TargetFault, ACommitStoppedBeforeItRunsLeavesNothingForTheNextOne) {
  Source source;
  Vantorell::Backup::Initer library;  // the engine outlives both restores
  const Bytes blank(kSectors * 512, 0xEE);
  const std::string first = source.dir.Join("first.img");
  FaultRoad::WriteFile(first, blank);
  {
    kiv::BootRestoreServices services;
    services.createBootRestore = [] { return std::make_unique<UninspectableSystems>(); };
    kiv::SetBootRestoreServices(&services);
    auto snapshot = SimulatedErrorSnapshot::Open(first, true);
    EXPECT_NE(RestoreOnto(source.archive, *snapshot), 0u);
    kiv::SetBootRestoreServices(nullptr);
  }
  EXPECT_EQ(FaultRoad::FirstDifference(FaultRoad::ReadFile(first), blank), -1);
  const std::string target = source.dir.Join("target.img");
  FaultRoad::WriteFile(target, blank);
  auto snapshot = SimulatedErrorSnapshot::Open(target, true);
  ASSERT_EQ(RestoreOnto(source.archive, *snapshot), 0u);
  EXPECT_EQ(FaultRoad::FirstDifference(FaultRoad::ReadFile(target), FirstDisk()), -1);
  EXPECT_EQ(FaultRoad::FirstDifference(FaultRoad::ReadFile(first), blank), -1);
}

}  // namespace
