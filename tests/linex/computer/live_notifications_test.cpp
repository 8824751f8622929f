// The local computer over the machine's own partition list, in a mount
// namespace of the test's own whose /dev (and /var/lock) are tmpfs: a loop
// device attached and detached reaches the local computer through the
// kernel's events, the dispatcher and the device maps' handler.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "fdisk/computer.h"
#include "linex/computer/linux_computer.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/system_root.h"
#include "testing/private_mounts.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace live_notifications_test {

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The volume-change records the plain list carried.
class Changes {
 public:
  static void Callback(const snap_message* record, void* self) {
    auto* changes = static_cast<Changes*>(self);
    std::lock_guard<std::mutex> lock(changes->m_mutex);
    if (record->type == 5) changes->m_records.push_back(*record);
    changes->m_changed.notify_all();
  }
  std::size_t Count(unsigned int major, unsigned int minor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t seen = 0;
    for (const auto& r : m_records)
      if (r.major == major && r.minor == minor) ++seen;
    return seen;
  }
  // Waits for the `n`-th type-5 record of the device.
  // Every other loop device of tests running beside this one is handled
  // on the same thread first: a minute.
  bool WaitFor(unsigned int major, unsigned int minor, std::size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      std::size_t seen = 0;
      for (const auto& r : m_records)
        if (r.major == major && r.minor == minor) ++seen;
      return seen >= n;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<snap_message> m_records;
};

// Whether a block device is one of the machine's own: its node in sysfs
// (the machine's, the test keeps it) lies outside devices/virtual. Loop
// devices and their partitions, device-mapper, nbd and md devices are
// virtual: programs running beside this one make and remove theirs
// meanwhile, and a device already gone has no node.
bool MachineDevice(unsigned int major, unsigned int minor) {
  const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char target[PATH_MAX];
  if (realpath(link.c_str(), target) == nullptr) return false;
  return std::string(target).find("/devices/virtual/") == std::string::npos;
}

// The volumes of the map that are the machine's own or the loop device
// `minor` of this test; nobody else's devices.
std::size_t MachineVolumesAnd(unsigned int minor) {
  std::size_t count = 0;
  for (const auto& [index, v] : dsk_supp::getVolumes())
    if ((v.major == 7 && v.minor == minor) || MachineDevice(v.major, v.minor)) ++count;
  return count;
}

// The machine's own block devices but loop devices, with their nodes as
// /dev has them. The local computer reads every disk of the partition
// list; in a /dev without their nodes each read would wait for udev,
// which never makes them there.
struct BlockNode {
  std::string path;
  mode_t mode;
  dev_t device;
};

std::vector<BlockNode> MachineDiskNodes() {
  std::vector<BlockNode> nodes;
  std::ifstream partitions("/proc/partitions");
  std::string line;
  while (std::getline(partitions, line)) {
    std::istringstream fields(line);
    unsigned int major = 0, minor = 0;
    unsigned long long blocks = 0;
    std::string name;
    if (!(fields >> major >> minor >> blocks >> name) || major == 7) continue;
    const std::string path = "/dev/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor))
      nodes.push_back({path, st.st_mode, st.st_rdev});
  }
  return nodes;
}

unsigned int VolumeIndexOf(unsigned int major, unsigned int minor) {
  unsigned int index = 0;
  dsk_supp::IndexbyDev(UnixVolID(major, minor), dsk_supp::kVolumeMap, index);
  return index;
}

TEST(LiveNotifications, ALoopDeviceAttachedAndDetachedComesAndGoesAsAVolume) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "blockdev", "truncate"}), "");
  ASSERT_EQ(geteuid(), 0u) << "loop devices and a mount namespace need root";
  Testing::TempDir dir;
  const std::string image = dir.Join("new disk.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 3M " + Testing::Quote(image)), 0);

  // Nothing this test makes in /dev or /var/lock is seen outside, nor by
  // the tests after it in this program: the child takes its namespace, and
  // the local computer it starts, with it.
  char lockDir[PATH_MAX];
  ASSERT_NE(realpath("/var/lock", lockDir), nullptr);
  const auto body = [&] {
    const std::vector<BlockNode> disks = MachineDiskNodes();
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mount("tmpfs", lockDir, "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)), 0);
    ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    for (const BlockNode& disk : disks) ASSERT_EQ(mknod(disk.path.c_str(), disk.mode, disk.device), 0) << disk.path;

    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
    dsk_supp::SetSystemRoot("/");
    SetLocalComputerMaker(&LinuxComputerMaker);
    DaStartup(0x1210);
    DaSetProperty(prop_open_local, 0);
    da_computer* computer = GetLocalComputer();
    ASSERT_NE(computer, nullptr);
    auto* local = dynamic_cast<local_computer*>(computer);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->GetPlatformState(), 4u);
    ASSERT_TRUE(LinuxEx::NotificationReaderRunning());
    Changes changes;
    ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Changes::Callback, &changes));
    const std::size_t volumesBefore = MachineVolumesAnd(UINT_MAX);

    // The first free loop device, its node made here; another test may take
    // the same number first, so a few tries.
    std::string node;
    unsigned int minor = 0;
    for (int attempt = 0; attempt < 5 && node.empty(); ++attempt) {
      const std::string free = Trim(Testing::Capture("losetup -f"));
      ASSERT_EQ(free.rfind("/dev/loop", 0), 0u) << free;
      minor = static_cast<unsigned int>(std::stoul(free.substr(9)));
      mknod(free.c_str(), S_IFBLK | 0660, makedev(7, minor));
      if (Testing::RunShell("losetup " + free + " " + Testing::Quote(image) + " 2>/dev/null") == 0) node = free;
    }
    ASSERT_FALSE(node.empty());
    const unsigned long long sectors = std::strtoull(Testing::Capture("blockdev --getsz " + node).c_str(), nullptr, 10);
    ASSERT_EQ(sectors, 6144u);

    // The kernel's change of the new device reloads the volume map.
    EXPECT_TRUE(changes.WaitFor(7, minor, 1)) << "no volume change of " << node;
    const unsigned int index = VolumeIndexOf(7, minor);
    ASSERT_NE(index, 0u);
    EXPECT_EQ(MachineVolumesAnd(minor), volumesBefore + 1);
    UnixVolID added;
    ASSERT_TRUE(dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, added));
    EXPECT_EQ(added.size, sectors);
    unsigned int count = 0;
    EXPECT_FALSE(local->SbGetVolumeCnt(count).Failed());
    EXPECT_GE(count, index);

    // The attach brings more than one change, which may still come in
    // after the detach: the detach's own is the one after which the map no
    // longer holds the device.
    const std::size_t beforeDetach = changes.Count(7, minor);
    ASSERT_EQ(Testing::RunShell("losetup -d " + node), 0);
    EXPECT_TRUE(changes.WaitFor(7, minor, beforeDetach + 1)) << "no volume change of " << node << " after the detach";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (VolumeIndexOf(7, minor) != 0 && std::chrono::steady_clock::now() < deadline)
      changes.WaitFor(7, minor, changes.Count(7, minor) + 1, 1);
    EXPECT_EQ(VolumeIndexOf(7, minor), 0u);
    EXPECT_EQ(MachineVolumesAnd(minor), volumesBefore);

    LinuxEx::UnregisterQuilletCallBack(&Changes::Callback);
    DaCleanup();
    SetLocalComputerMaker(nullptr);
  };
  EXPECT_TRUE(Testing::InPrivateMounts(body));
}

}  // namespace live_notifications_test
