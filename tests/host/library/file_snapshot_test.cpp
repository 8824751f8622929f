// The file road asked to read from a snapshot of a local volume, on a
// machine without the snapshot module: the backup fails with the local
// snapshot's own error and publishes no point.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/backup_common.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"
#include "tests/host/library/host_test_util.h"

namespace file_snapshot_test {

using HostTest::TempDir;
using HostTest::W;

std::string Q(const std::string& path) { return "'" + path + "'"; }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture("{ " + command + "; } 2>&1"); }

// A GPT disk image with one ext4 partition on a loop device, the partition
// mounted; the kernel's list and sysfs of a system root name the loop
// device as the disk "sdq" (a loop device's own name ends in a digit, the
// mark of a partition), its nodes made under the root's /dev.
class LoopDisk {
 public:
  explicit LoopDisk(const TempDir& dir) : m_root(dir.Join("root")), m_mount(dir.Join("mnt")) {
    const std::string image = dir.Join("disk.img");
    m_node = Sh("truncate -s 64M " + Q(image) + " && printf 'label: gpt\\n2048,,L\\n' | sfdisk -q " + Q(image) +
                " && losetup -P -f --show " + Q(image));
    while (!m_node.empty() && m_node.back() == '\n') m_node.pop_back();
    if (m_node.rfind("/dev/loop", 0) != 0) {
      m_why = "losetup: " + m_node;
      m_node.clear();
      return;
    }
    // Without udev the partition's node may come late, or never: one of
    // our own, made from what sysfs says of the partition.
    const std::string name = m_node.substr(5);
    const std::string part = dir.Join("part");
    const std::string made = Sh("(partx -a " + m_node + " || true) >/dev/null 2>&1; dev=$(cat /sys/block/" + name +
                                "/" + name + "p1/dev) && mknod " + Q(part) + " b ${dev%:*} ${dev#*:} && echo ok");
    if (made != "ok\n") {
      m_why = "no partition: " + made;
      return;
    }
    struct stat disk {}, partition {};
    if (::stat(m_node.c_str(), &disk) != 0 || ::stat(part.c_str(), &partition) != 0) {
      m_why = "no partition node";
      return;
    }
    const std::string d = std::to_string(major(disk.st_rdev)) + ":" + std::to_string(minor(disk.st_rdev));
    const std::string p = std::to_string(major(partition.st_rdev)) + ":" + std::to_string(minor(partition.st_rdev));
    const std::string r = Q(m_root);
    const std::string out = Sh(
        "mkfs.ext4 -q " + Q(part) + " && mkdir -p " + Q(m_mount) + " && mount " + Q(part) + " " + Q(m_mount) +
        " && mkdir -p " + Q(m_mount + "/s") + " && printf a > " + Q(m_mount + "/s/a") + " && mkdir -p " + r + " && cd " + r +
        " && mkdir -p proc dev sys/dev/block sys/block/sdq/sdq1 && mknod dev/sdq b " +
        std::to_string(major(disk.st_rdev)) + " " + std::to_string(minor(disk.st_rdev)) + " && mknod dev/sdq1 b " +
        std::to_string(major(partition.st_rdev)) + " " + std::to_string(minor(partition.st_rdev)) +
        " && ln -s ../../block/sdq sys/dev/block/" + d + " && ln -s ../../block/sdq/sdq1 sys/dev/block/" + p +
        " && echo " + d + " > sys/block/sdq/dev && echo " + p + " > sys/block/sdq/sdq1/dev" +
        " && echo 1 > sys/block/sdq/sdq1/partition && echo 2048 > sys/block/sdq/sdq1/start" +
        // The control node the device maps make at their start, without the
        // snapshot module: maps started earlier in the process, under the
        // machine's own root, made theirs there.
        " && mkfifo -m 0660 dev/snapctl" +
        " && printf 'major minor  #blocks  name\\n\\n %5s %8s %9s sdq\\n %5s %8s %9s sdq1\\n' " +
        std::to_string(major(disk.st_rdev)) + " " + std::to_string(minor(disk.st_rdev)) + " 65536 " +
        std::to_string(major(partition.st_rdev)) + " " + std::to_string(minor(partition.st_rdev)) +
        " 64495 > proc/partitions && cp /proc/swaps proc/swaps && echo ok");
    if (out != "ok\n") {
      m_why = out;
      return;
    }
  }
  ~LoopDisk() {
    (void)Shell("! mountpoint -q " + Q(m_mount) + " || umount " + Q(m_mount));
    if (!m_node.empty()) (void)Shell("losetup -d " + m_node);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;
  const std::string& Why() const { return m_why; }
  const std::string& Root() const { return m_root; }
  std::string Source() const { return m_mount + "/s/"; }

 private:
  std::string m_root, m_mount, m_node, m_why;
};

// A file backup of `source` into `archive` through the exported call, with
// or without the snapshot; its result and the last error's text.
unsigned int BackUp(const std::string& archive, const std::string& source, bool snapshot, std::string& text) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  if (!proxy) return ~0u;
  const Common::WString a = W(archive);
  const Common::WString s = W(source);
  CBackupInfo info{};
  info.archiveDir = proxy.get();
  info.archiveName = a.c_str();
  info.sourcePath = s.c_str();
  const unsigned int result = DiskBackup_FileBased(&info, snapshot);
  text = Vantorell::Backup::LastErrorText();
  return result;
}

TEST(FileSnapshot, ASnapshotTheMachineCannotMakeFailsTheBackupWithItsCodeAndNoPoint) {
  ASSERT_EQ(geteuid(), 0u) << "the volume is a loop device's partition, mounted";
  TempDir dir;
  LoopDisk disk(dir);
  ASSERT_EQ(disk.Why(), "");
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("out"))), 0);
  File::SetSystemRootForTests(disk.Root().c_str());
  std::string text;
  const unsigned int result = BackUp(dir.Join("out/A.kst"), disk.Source(), true, text);
  File::SetSystemRootForTests("");
  std::string log;
  for (const std::string& line : HostTest::LogLines()) log += line + "\n";
  EXPECT_EQ(result, 61u) << log;
  // The local volume was asked for its snapshot, and its own reason is in
  // the log: the module that is not there cannot make one (the text of
  // 0x590007).
  EXPECT_NE(log.find("vnt_backup: The snapshot module cannot create the snapshot."), std::string::npos) << log;
  EXPECT_NE(text.find("A snapshot of the selected files could not be made."), std::string::npos) << text;
  // No point published: no archive at all.
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "");
}

// A process backs up one folder, then another on a disk the first one's
// partition list did not hold: the second backup's volume is found and
// asked for its snapshot (the device maps start once per process; the
// second list must reach them all the same).
TEST(FileSnapshot, TheSecondBackupOfAProcessFindsTheVolumeOfItsOwnSource) {
  ASSERT_EQ(geteuid(), 0u) << "the volume is a loop device's partition, mounted";
  TempDir dir;
  LoopDisk disk(dir);
  ASSERT_EQ(disk.Why(), "");
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("out")) + " " + Q(dir.Join("plain")) + " && printf p > " +
                  Q(dir.Join("plain/p"))),
            0);
  File::SetSystemRootForTests(disk.Root().c_str());
  std::string first, second;
  const unsigned int plain = BackUp(dir.Join("out/P.kst"), dir.Join("plain/"), false, first);
  HostLogStandIn_Clear();
  const unsigned int snapshotted = BackUp(dir.Join("out/A.kst"), disk.Source(), true, second);
  File::SetSystemRootForTests("");
  std::string log;
  for (const std::string& line : HostTest::LogLines()) log += line + "\n";
  EXPECT_EQ(plain, 0u) << first;
  EXPECT_EQ(snapshotted, 61u) << log;
  EXPECT_EQ(log.find("Failed to determine corresponding partition"), std::string::npos) << log;
  EXPECT_NE(log.find("vnt_backup: The snapshot module cannot create the snapshot."), std::string::npos) << log;
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "P.kst\n");
}

}  // namespace file_snapshot_test
