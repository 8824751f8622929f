// The host tool is a guest on the machine it runs on: in a mount namespace
// of the test's own whose /dev is a writable copy of the machine's, a file
// backup and a disk backup of an image file leave that /dev exactly as it
// was, and the programs they start (traced with strace) are only those the
// operation needs: no module loaded, no GRUB device map made, and for an
// image file or a file backup that takes no snapshot no device scan at all.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace host_guest_test {

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The programs a trace shows started (tried or run), by their last name.
std::vector<std::string> Started(const std::string& trace) {
  std::vector<std::string> names;
  std::istringstream in(Slurp(trace));
  for (std::string line; std::getline(in, line);) {
    const std::size_t call = line.find("execve(\"");
    if (call == std::string::npos) continue;
    const std::size_t from = call + 8, to = line.find('"', from);
    const std::string path = line.substr(from, to - from);
    names.push_back(path.substr(path.rfind('/') + 1));
  }
  return names;
}

// The programs of `names` not on PATH (installed by scripts/install-deps).
std::string Missing(const std::vector<std::string>& names) {
  std::string missing;
  for (const std::string& name : names)
    if (HostTest::Run("command -v " + name + " >/dev/null") != 0) missing += name + " ";
  return missing;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

TEST(HostGuest, BackupsLeaveACopyOfDevAsItWasAndStartOnlyWhatTheyNeed) {
  ASSERT_EQ(Missing({"unshare", "strace", "mount", "cp", "find", "stat", "sfdisk", "diff"}), "");
  HostTest::TempDir dir;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(HostTest::Run("mkdir -p " + Q(dir.Join("tree/sub")) + " " + Q(dir.Join("dev")) + " " +
                          Q(dir.Join("back")) + " && echo one > " + Q(dir.Join("tree/a")) + " && seq 1 500 > " +
                          Q(dir.Join("tree/sub/b")) + " && truncate -s 16M " + Q(dir.Join("disk.img")) +
                          " && echo 'start=2048, type=83' | sfdisk -q " + Q(dir.Join("disk.img")) + " >/dev/null"),
            0);
  // Each traced run without LeakSanitizer, which cannot work under ptrace;
  // the file backup also runs untraced, with it.
  const std::string traced = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=execve -o ";
  const std::string list = "find /dev -xdev -exec stat -c '%n %F %a %u:%g %t:%T' {} + | sort";
  // The tools' exit statuses go to files of their own: the namespace's
  // shell stops only when its own setting up fails.
  const std::string out = " >> " + Q(dir.Join("out")) + " 2>&1";
  const std::string script =
      "set -e; mount -t tmpfs -o mode=0755 tmpfs " + Q(dir.Join("dev")) + "; cp -ax /dev/. " + Q(dir.Join("dev")) +
      "; rm -f " + Q(dir.Join("dev/snapctl")) + "; mount --bind " + Q(dir.Join("dev")) + " /dev; " + list + " > " +
      Q(dir.Join("before")) + "; set +e; " + Q(tool) + " file-backup " + Q(dir.Join("files.kfa")) + " " +
      Q(dir.Join("tree")) + out + "; echo $? > " + Q(dir.Join("rc")) + "; " + traced + Q(dir.Join("file.trace")) +
      " " + Q(tool) + " file-backup " + Q(dir.Join("traced.kfa")) + " " + Q(dir.Join("tree")) + out + "; echo $? >> " +
      Q(dir.Join("rc")) + "; " + traced + Q(dir.Join("disk.trace")) + " " + Q(tool) + " backup " +
      Q(dir.Join("disk.kst")) + " " + Q(dir.Join("disk.img")) + out + "; echo $? >> " + Q(dir.Join("rc")) + "; " +
      list + " > " + Q(dir.Join("after"));
  std::ofstream(dir.Join("run.sh")) << script << "\n";
  ASSERT_EQ(HostTest::Run("unshare -m --propagation private sh " + Q(dir.Join("run.sh"))), 0) << Slurp(dir.Join("out"));
  EXPECT_EQ(Slurp(dir.Join("rc")), "0\n0\n0\n") << Slurp(dir.Join("out"));

  const std::string before = Slurp(dir.Join("before"));
  EXPECT_NE(before.find("/dev/null character special file"), std::string::npos) << before.substr(0, 400);
  EXPECT_EQ(Slurp(dir.Join("after")), before);
  EXPECT_EQ(HostTest::Run("diff " + Q(dir.Join("before")) + " " + Q(dir.Join("after")) + " >&2"), 0);

  const std::vector<std::string> file = Started(dir.Join("file.trace"));
  const std::vector<std::string> disk = Started(dir.Join("disk.trace"));
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(disk.empty());
  for (const char* program : {"lvm", "dmsetup", "modprobe", "grub-mkdevicemap", "grub2-mkdevicemap"})
    EXPECT_FALSE(Has(file, program)) << program << " started by the file backup";
  for (const char* program : {"lvm", "dmsetup", "modprobe", "grub-mkdevicemap", "grub2-mkdevicemap"})
    EXPECT_FALSE(Has(disk, program)) << program << " started by the backup of an image";

  // The backups are whole: the files come back equal, under the folder's own name since the source had no
  // trailing slash.
  ASSERT_EQ(HostTest::Run(Q(tool) + " file-restore " + Q(dir.Join("files.kfa")) + " " + Q(dir.Join("back")) +
                          " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(HostTest::Run("diff -r " + Q(dir.Join("tree")) + " " + Q(dir.Join("back/tree")) + " >&2"), 0);
}

}  // namespace host_guest_test
