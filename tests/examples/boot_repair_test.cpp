// The boot repair after a restore through the stand-in host tool: a repair
// that fails ends the restore with result 66 and a log line that names the
// partition, and the restored file systems are whole either way.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "tests/host/library/host_test_util.h"

namespace {

using HostTest::TempDir;

std::string Q(const std::string& path) { return "'" + path + "'"; }

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

TEST(BootRepair, ARestoreWithAFailingRepairExits66AndKeepsItsData) {
  TempDir dir;
  std::string out;
  const std::string examples = KESTROM_EXAMPLES_DIR;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(Shell(Q(examples + "/make-vm-disk") + " " + Q(dir.Join("")), &out), 0) << out;
  const std::string image = dir.Join("vm-disk.img");
  const std::string archive = dir.Join("vm.kst");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;

  const std::string whole = dir.Join("whole.img");
  EXPECT_EQ(Shell("VNT_HOSTLOG_ECHO=1 " + tool + " restore " + Q(archive) + " " + Q(whole), &out), 0) << out;
  EXPECT_EQ(out.find("boot repair incomplete"), std::string::npos) << out;
  EXPECT_EQ(Shell(Q(examples + "/check-vm-disk") + " " + Q(whole) + " " + Q(dir.Join("")), &out), 0) << out;

  // The ext4 partition, the second, fails its repair.
  const std::string warned = dir.Join("warned.img");
  EXPECT_EQ(Shell("KESTROM_TEST_BOOT_REPAIR_FAIL=2 VNT_HOSTLOG_ECHO=1 " + tool + " restore " + Q(archive) + " " +
                    Q(warned),
                &out),
            66)
      << out;
  EXPECT_NE(out.find("boot repair incomplete"), std::string::npos) << out;
  EXPECT_NE(out.find("Partition num - 2"), std::string::npos) << out;
  EXPECT_EQ(Shell(Q(examples + "/check-vm-disk") + " " + Q(warned) + " " + Q(dir.Join("")), &out), 0) << out;
}

TEST(BootRepair, ABeforeThatThrowsCommitsNothing) {
  TempDir dir;
  std::string out;
  const std::string examples = KESTROM_EXAMPLES_DIR;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(Shell(Q(examples + "/make-vm-disk") + " " + Q(dir.Join("")), &out), 0) << out;
  const std::string image = dir.Join("vm-disk.img");
  const std::string archive = dir.Join("vm.kst");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  // An existing target of the same size, with data of its own.
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Shell("cp " + Q(image) + " " + Q(target) + " && dd if=/dev/urandom of=" + Q(target) +
                      " bs=1M count=1 seek=8 conv=notrunc status=none",
                  &out),
            0)
      << out;
  const std::string sum = HostTest::Capture("md5sum < " + Q(target));
  EXPECT_NE(Shell("KESTROM_TEST_BOOT_RESTORE_THROW_BEFORE=1 " + tool + " restore " + Q(archive) + " " + Q(target),
                  &out),
            0)
      << out;
  EXPECT_EQ(HostTest::Capture("md5sum < " + Q(target)), sum) << out;
}

}  // namespace
