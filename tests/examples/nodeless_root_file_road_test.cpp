// The host tool's file road where the device of '/' has no node in /dev, as
// in a container or on a host with a private /dev: a tree on a local ext4
// mount below '/' is backed up whole and restores equal to itself.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace nodeless_root_file_road_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
std::string Sh(const std::string& command) { return HostTest::Capture("{ " + command + "; } 2>&1"); }

std::string Source(const std::string& relative) { return Testing::Cat(KESTROM_EXAMPLES_DIR, "/../", relative); }

int Tool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + std::string(KESTROM_HOST_TOOL) + " " +
                                  arguments + " 2>&1",
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

constexpr const char* kTopVariable = "KESTROM_NODELESS_ROOT_TOP";
constexpr const char* kLoopVariable = "KESTROM_NODELESS_ROOT_LOOP";

// Inside the private mount namespace the outer run makes: /dev becomes a
// tmpfs with the few character nodes the tools use and the node of the
// loop device only, then the ext4 on it is mounted below '/'.
void BackUpAndRestoreInTheNamespace(const std::string& top, unsigned int loop) {
  const std::string node = "/dev/loop" + std::to_string(loop);
  ASSERT_EQ(Sh("mount -t tmpfs -o mode=0755 tmpfs /dev && mknod -m 0666 /dev/null c 1 3 && mknod -m 0666 /dev/zero c 1 5"
               " && mknod -m 0666 /dev/urandom c 1 9 && mknod -m 0666 /dev/random c 1 8 && ln -s /proc/self/fd /dev/fd"
               " && mknod -m 0600 " + node + " b 7 " + std::to_string(loop) +
               " && mount " + node + " " + Q(top + "/fs") + " && echo ok"),
            "ok\n");
  // The premise: nothing in this /dev is the device of '/'.
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  char rootDevice[32];
  std::snprintf(rootDevice, sizeof rootDevice, "%x:%x", ::major(root.st_dev), ::minor(root.st_dev));
  ASSERT_EQ(Sh("for n in /dev/*; do [ -b \"$n\" ] && stat -c '%t:%T' \"$n\"; done | grep -cx " +
               std::string(rootDevice) + " || true"),
            "0\n");

  const std::string tree = top + "/fs/T";
  const std::string archive = top + "/A.kst";
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  // An archive of the tree, not an empty one.
  EXPECT_GT(std::stoll(Sh("stat -c %s " + Q(archive))), 1000000) << out;
  const std::string into = top + "/R";
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  // diff says so of every fifo, even of two alike.
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(tree) + " " + Q(into) +
               " | grep -v ' is a fifo while file .* is a fifo$'"),
            "");
  (void)Sh("umount " + Q(top + "/fs"));
}

TEST(NodelessRootFileRoad, ATreeOnALocalMountBelowARootWithoutANodeIsBackedUpWhole) {
  const char* inner = std::getenv(kTopVariable);
  const char* innerLoop = std::getenv(kLoopVariable);
  if (inner && innerLoop) {
    BackUpAndRestoreInTheNamespace(inner, static_cast<unsigned int>(std::strtoul(innerLoop, nullptr, 10)));
    return;
  }
  ASSERT_EQ(geteuid(), 0u) << "the namespace and the loop device need root";
  TempDir dir;
  const std::string image = dir.Join("fs.img");
  // The tree wants 60 KiB xattrs (ea_inode) and fits a small image.
  ASSERT_EQ(Sh("truncate -s 64M " + Q(image) + " && mkfs.ext4 -q -O ea_inode " + Q(image) + " && mkdir " +
               Q(dir.Join("fs")) + " && echo ok"),
            "ok\n");
  const std::string attached = Sh("losetup -f --show " + Q(image));
  ASSERT_EQ(attached.rfind("/dev/loop", 0), 0u) << attached;
  const std::string loop = attached.substr(9, attached.find('\n') - 9);
  // The tree is made on the file system while it is mounted out here.
  EXPECT_EQ(Sh("mount /dev/loop" + loop + " " + Q(dir.Join("fs")) + " && bash " +
               Q(Source("tests/archive/make_tree.sh")) + " " + Q(dir.Join("fs/T")) + " 200; umount " +
               Q(dir.Join("fs")) + " && echo ok"),
            "ok\n");
  int status = -1;
  const std::string output = HostTest::Capture(
      std::string(kTopVariable) + "=" + Q(dir.Path()) + " " + kLoopVariable + "=" + loop +
          " unshare -m --propagation private /proc/" + std::to_string(getpid()) +
          "/exe --gtest_filter=NodelessRootFileRoad.ATreeOnALocalMountBelowARootWithoutANodeIsBackedUpWhole 2>&1",
      &status);
  (void)Sh("losetup -d /dev/loop" + loop);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace nodeless_root_file_road_test
