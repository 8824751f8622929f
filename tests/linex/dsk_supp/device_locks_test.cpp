#include "linex/dsk_supp/device_locks.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "testing/shell_quote.h"
#include "testing/snapshot_module_standin.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace device_locks_test {


// A started registry whose module is the stand-in, on a machine with no
// devices listed.
class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("root $(touch X)");
    Testing::RunShell("mkdir -p " + Testing::Quote(root + "/dev") + " " + Testing::Quote(root + "/proc"));
    std::ofstream(root + "/proc/partitions") << "major minor  #blocks  name\n\n";
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::SetSystemRoot(root);
    setenv("KESTROM_PROC_PARTITIONS_LOCATION", (root + "/proc/partitions").c_str(), 1);
    dsk_supp::ecodes code{};
    ASSERT_TRUE(dsk_supp::InitInternals(code));
    global = dsk_supp::GetGlobQltFD();
    ASSERT_GE(global, 0);
  }
  void TearDown() override {
    dsk_supp::EraseUnixVolIDResources(vol.major, vol.minor);
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::SetSystemRoot("/");
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  }
  static bool DescriptorOpen(int fd) { return access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0; }

  Testing::SnapshotModuleStandin module;
  Testing::TempDir dir;
  std::string root;
  int global = -1;
  UnixVolID vol{7, 240};
};

TEST_F(Locks, FastLocksNestAndReachTheModuleOnce) {
  UnixVolID copy(vol);
  EXPECT_TRUE(vol.lock_fast());
  EXPECT_TRUE(copy.lock_fast());
  EXPECT_TRUE(vol.unlock_fast());
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kLockFast), 1u);
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFast), 0u);
  EXPECT_EQ(module.fastLocked.count({7, 240}), 1u);
  EXPECT_TRUE(copy.unlock_fast());
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFast), 1u);
  EXPECT_TRUE(module.fastLocked.empty());
  // An unlock too many changes nothing.
  EXPECT_TRUE(vol.unlock_fast());
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFast), 1u);
}

TEST_F(Locks, ARefusedFastLockIsHeldThroughAPrivateSession) {
  module.refuseLockFast = true;
  ASSERT_TRUE(vol.lock_fast());
  ASSERT_EQ(module.sessions.size(), 1u);
  const int session = module.sessions.begin()->first;
  EXPECT_NE(session, global);
  EXPECT_TRUE(DescriptorOpen(session));
  bool opened = false, started = false;
  for (const auto& r : module.log) {
    if (r.fd != session) continue;
    if (r.number == dsk_supp::SnapRequest::kSessionOpen) {
      opened = true;
      EXPECT_EQ(r.major, 7u);
      EXPECT_EQ(r.minor, 240u);
      EXPECT_EQ(r.mode, 0u);
    }
    started |= r.number == dsk_supp::SnapRequest::kStart && opened;
  }
  EXPECT_TRUE(opened && started);
  ASSERT_TRUE(vol.lock_fast());
  ASSERT_TRUE(vol.unlock_fast());
  EXPECT_TRUE(DescriptorOpen(session));
  ASSERT_TRUE(vol.unlock_fast());
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kRelease), 1u);
  EXPECT_FALSE(DescriptorOpen(session));
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFast), 0u);

  // A session the module refuses leaves no descriptor behind.
  module.refuseSessionOpen = true;
  const std::size_t closedBefore = module.closed.size();
  EXPECT_FALSE(vol.lock_fast());
  ASSERT_EQ(module.closed.size(), closedBefore + 1);
  EXPECT_FALSE(DescriptorOpen(module.closed.back()));
}

TEST_F(Locks, FullLocksAndTheInUseQuestion) {
  // A swap area is never fully locked.
  const std::string swapNode = dir.Join("swapdev");  // /proc/swaps escapes blanks
  ASSERT_EQ(mknod(swapNode.c_str(), S_IFBLK | 0600, makedev(7, 241)), 0);
  std::ofstream(root + "/proc/swaps") << "Filename Type Size Used Priority\n" << swapNode << " partition 1024 0 -2\n";
  UnixVolID swap(7, 241);
  EXPECT_FALSE(swap.lock_full());
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kLockFull), 0u);

  // Free device: the question takes and gives back a full lock.
  EXPECT_FALSE(vol.get_is_mounted());
  EXPECT_TRUE(module.fullLocked.empty());
  // Held by us: answered without asking the module, and still held.
  ASSERT_TRUE(vol.lock_full());
  const std::size_t asked = module.log.size();
  EXPECT_FALSE(vol.get_is_mounted());
  EXPECT_EQ(module.log.size(), asked);
  EXPECT_EQ(module.fullLocked.count({7, 240}), 1u);
  ASSERT_TRUE(vol.unlock_full());
  // Busy elsewhere: in use.
  module.refuseLockFull = true;
  EXPECT_TRUE(vol.get_is_mounted());
}

TEST_F(Locks, LevelsAndThePlaceholdersLockFile) {
  EXPECT_TRUE(vol.VolSetLock(1));
  EXPECT_EQ(vol.GetCurrLock(), 1);
  EXPECT_TRUE(vol.VolSetLock(1));
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kLockFast), 1u);
  vol.VolUnlock(0);
  EXPECT_EQ(vol.GetCurrLock(), 0);
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFast), 1u);

  UnixVolID placeholder(7, 242);
  placeholder.flags2 |= UnixVolID::kPlaceholder;
  placeholder.start = 1ull << 33;
  placeholder.size = 4096;
  const std::string file = root + "/var/lock/subsys/quillet_7_242_8589934592_4096.lock";
  ASSERT_TRUE(placeholder.VolSetLock(2));
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kLockFull), 0u);
  EXPECT_FALSE(dsk_supp::AcquireFileLock(7, 242, 1ull << 33, 4096));
  placeholder.VolUnlock(0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  dsk_supp::EraseUnixVolIDResources(7, 242);

  // A lock file that cannot be made leaves no entry: once the folder can be
  // made, the lock is taken.
  Testing::RunShell("rm -rf " + Testing::Quote(root + "/var/lock/subsys") + " && touch " +
                    Testing::Quote(root + "/var/lock/subsys"));
  EXPECT_FALSE(dsk_supp::AcquireFileLock(7, 243, 0, 1));
  EXPECT_FALSE(dsk_supp::ReleaseFileLock(7, 243, 0, 1));
  Testing::RunShell("rm " + Testing::Quote(root + "/var/lock/subsys"));
  EXPECT_TRUE(dsk_supp::AcquireFileLock(7, 243, 0, 1));
  EXPECT_TRUE(dsk_supp::ReleaseFileLock(7, 243, 0, 1));
  EXPECT_NE(access("X", F_OK), 0);
}

}  // namespace device_locks_test
