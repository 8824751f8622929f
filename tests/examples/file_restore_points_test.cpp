// Choosing a point in time with the host tool's file restore: the tree of
// make_tree.sh backed up, changed, and backed up twice more, so that the
// archive holds three points. Points 1 and 2 restore into folders of their
// own equal to copies taken at their times (diff -r, getfattr, stat); a
// point the archive does not hold gives 17 before anything is written:
// neither a new folder nor an existing one is touched, and the archive
// keeps every byte.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_restore_points_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }
std::string Source(const std::string& relative) { return Testing::Cat(KESTROM_EXAMPLES_DIR, "/../", relative); }

int Tool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture("KESTROM_NO_FILE_FLUSH=1 " + Testing::Cat(KESTROM_HOST_TOOL, " ", arguments, " 2>&1"),
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Modes, owners, sizes (of all but folders, whose size is their file
// system's business) and times of every entry below `root`, and its
// extended attributes.
std::string Listing(const std::string& root) {
  return Sh("cd " + Q(root) + " && find . -mindepth 1 -type d -exec stat -c '%n %a %u %g - %Y' {} + | sort && " +
            "find . -mindepth 1 ! -type d -exec stat -c '%n %a %u %g %s %Y' {} + | sort && " +
            "getfattr -R -h -d -m - -e hex . 2>/dev/null | sed -n 's/^# file: //p;/^[a-z]/p'");
}

void ExpectSameTree(const std::string& expected, const std::string& actual) {
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(expected) + " " + Q(actual) +
               " | grep -v ' is a fifo while file .* is a fifo$'"),
            "");
  EXPECT_EQ(Listing(expected), Listing(actual));
}

TEST(FileRestorePoints, TheChosenPointRestoresAndAPointTheArchiveLacksGives17BeforeAnythingIsWritten) {
  ASSERT_EQ(geteuid(), 0u) << "the tree's file system is mounted from a loop device";
  TempDir dir;
  const std::string image = dir.Join("fs.img");
  const std::string fs = dir.Join("fs");
  // The tree's 60 KiB xattrs need ea_inode; a file backup leaves tmpfs out.
  ASSERT_EQ(Shell("truncate -s 512M " + Q(image) + " && mkfs.ext4 -q -O ea_inode " + Q(image) + " && mkdir " +
                  Q(fs) + " && mount -o loop " + Q(image) + " " + Q(fs)),
            0);
  struct Unmount {
    std::string path;
    ~Unmount() { (void)Shell("umount " + Q(path)); }
  } unmount{fs};
  const std::string tree = fs + "/T";
  const std::string archive = dir.Join("A.kst");
  std::string out;
  ASSERT_EQ(Sh("bash " + Q(Source("tests/archive/make_tree.sh")) + " " + Q(tree) + " 200 && cp -a " + Q(tree) + " " +
               Q(fs + "/ref1") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  const char* const changes[] = {
      " && printf more >> sizes/one && chmod 0600 modes/m0755 && setfattr -n user.text -v 'second' xattrs/file"
      " && mv many/d001 many/d001-renamed && mkdir added && head -c 5000 /dev/urandom > added/new",
      " && truncate -s 10 sizes/4095 && rm -r many/d002 && setfattr -x user.text xattrs/file"
      " && touch -d '2001-02-03 04:05:06' added && chown 4321:8765 added/new",
  };
  for (int point = 2; point <= 3; ++point) {
    ASSERT_EQ(Sh("cd " + Q(tree) + changes[point - 2] + " && cp -a " + Q(tree) + " " +
                 Q(fs + "/ref" + std::to_string(point)) + " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  }
  const std::string volumes = Sh("b2sum " + Q(archive) + "*");

  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    const std::string into = fs + "/R" + std::to_string(point);
    ASSERT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(into), &out), 0)
        << out;
    ExpectSameTree(fs + "/ref" + std::to_string(point), into);
  }
  // The first point is not the second: the choice made a difference.
  EXPECT_NE(Sh("diff -rq " + Q(fs + "/R1") + " " + Q(fs + "/R2")), "");

  // Point 4 of three: into a new folder, and over the folder of point 1.
  const std::string absent = fs + "/R4";
  EXPECT_EQ(Tool("file-restore --point 4 " + Q(archive) + " " + Q(absent), &out), 17) << out;
  EXPECT_NE(Shell("test -e " + Q(absent)), 0) << "nothing made for a point that is not there";
  const std::string before = Listing(fs + "/R1");
  EXPECT_EQ(Tool("file-restore --point 4 " + Q(archive) + " " + Q(fs + "/R1"), &out), 17) << out;
  EXPECT_EQ(Listing(fs + "/R1"), before);
  ExpectSameTree(fs + "/ref1", fs + "/R1");
  EXPECT_EQ(Sh("b2sum " + Q(archive) + "*"), volumes);
}

}  // namespace file_restore_points_test
