// A host's callbacks that call back into the library while a disk backup
// runs (to read another backup, or to look at one that is not there): the
// inner call answers as it would alone, and the backup still completes. And
// each call's callbacks are its own.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fault_road.h"
#include "host/backup_reader.h"

namespace reentry_test {

std::string g_other;     // an archive made before the backup
std::string g_missing;   // no archive
std::atomic<unsigned int> g_inner{0};
std::atomic<unsigned int> g_innerFailures{0};

void ReadOther() {
  ++g_inner;
  BackupHandle* handle = nullptr;
  if (Backup_Open(g_missing.c_str(), 0, &handle) == 0u) ++g_innerFailures;
  if (Backup_Open(g_other.c_str(), 0, &handle) != 0u) {
    ++g_innerFailures;
    return;
  }
  CBackupDisk* disk = nullptr;
  std::vector<unsigned char> sector(512);
  if (BackupDisk_Open(handle, &disk, 0) != 0u || BackupDisk_Read(disk, sector.data(), 0, 1) != 0u ||
      sector[510] != 0x55 || sector[511] != 0xAA)
    ++g_innerFailures;
  if (disk != nullptr) BackupDisk_Close(disk);
  Backup_Close(handle);
}

TEST(Reentry, CallbacksThatCallIntoTheLibraryDuringABackup) {
  FaultRoad::TempDir dir;
  const std::string image = dir.Join("disk.img");
  FaultRoad::WriteFile(image, FaultRoad::MakeDisk(4096));
  g_other = dir.Join("other.kst");
  g_missing = dir.Join("none.kst");
  ASSERT_EQ(FaultRoad::BackupImage(image, g_other), 0u);
  Common::Error error;
  std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
      Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
  ASSERT_TRUE(snapshot);
  FaultRoad::Call call;
  call.archive = dir.Join("vm.kst");
  call.snapshot = snapshot.get();
  call.progress = [](unsigned int, unsigned int, unsigned long long, unsigned long long) {
    if (g_inner < 2) ReadOther();
  };
  call.commit = [](da_property) {
    if (g_inner < 4) ReadOther();
  };
  g_inner = 0;
  g_innerFailures = 0;
  EXPECT_EQ(FaultRoad::Backup(call), 0u);
  EXPECT_GT(g_inner.load(), 0u) << "a callback ran";
  EXPECT_EQ(g_innerFailures.load(), 0u);
  EXPECT_EQ(FaultRoad::Check(call.archive), 0u);
}

std::atomic<unsigned int> g_calls{0};

// A host that hands no callback in a later call is not called back through
// the one an earlier call gave (its context may be gone by then).
TEST(Reentry, ACallWithoutCallbacksIsNotGivenAnEarlierCallsOnes) {
  FaultRoad::TempDir dir;
  const std::string image = dir.Join("disk.img");
  FaultRoad::WriteFile(image, FaultRoad::MakeDisk(4096));
  Common::Error error;
  std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
      Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
  ASSERT_TRUE(snapshot);
  FaultRoad::Call call;
  call.archive = dir.Join("first.kst");
  call.snapshot = snapshot.get();
  call.progress = [](unsigned int, unsigned int, unsigned long long, unsigned long long) { ++g_calls; };
  call.commit = [](da_property) { ++g_calls; };
  g_calls = 0;
  ASSERT_EQ(FaultRoad::Backup(call), 0u);
  ASSERT_GT(g_calls.load(), 0u);
  const unsigned int first = g_calls;
  call.archive = dir.Join("second.kst");
  call.progress = nullptr;
  call.commit = nullptr;
  EXPECT_EQ(FaultRoad::Backup(call), 0u);
  EXPECT_EQ(g_calls.load(), first);
}

}  // namespace reentry_test
