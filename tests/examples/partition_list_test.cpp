// The reduced partition list a file backup shows the engine exists only
// for a backup that takes a snapshot, and lives in the temporary directory
// under no name while the engine reads it, so nothing is left there.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/cat.h"
#include "testing/output_watch.h"
#include "tests/host/library/host_test_util.h"

namespace partition_list_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the descriptors of process `pid` point at.
std::vector<std::string> OpenTargets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return targets;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) targets.emplace_back(target, static_cast<std::size_t>(n));
  }
  ::closedir(dir);
  return targets;
}

TEST(PartitionList, AFileBackupWithoutASnapshotHoldsNoList) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(HostTest::Run("mkdir -p " + Q(source) + " && head -c 8000000 /dev/urandom | split -b 40000 - " +
                          Q(source + "/p")),
            0);
  const std::string command = std::string("exec ") + KESTROM_HOST_TOOL + " --progress file-backup " +
                              Q(dir.Join("A.kst")) + " " + Q(source + "/") + " 2>&1";
  // At the first progress line the backup has set up everything it reads from.
  std::vector<std::string> targets;
  const Testing::WatchedRun run = Testing::RunWatchingOutput(command, "progress: ", [&targets](pid_t child) {
    targets = OpenTargets(child);
    ::kill(child, SIGKILL);
  });
  ASSERT_TRUE(run.reached) << run.output;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.output;
  ASSERT_FALSE(targets.empty());

  const std::regex list("/tmp/tmp[0-9]+\\.tmp( \\(deleted\\))?");
  for (const std::string& target : targets)
    EXPECT_FALSE(std::regex_match(target, list)) << target << " is open in a backup that takes no snapshot";
}

// A backup that asks for a snapshot writes the list, and the temporary
// directory (a private one here, so other processes' files do not count)
// holds nothing of it afterwards, whether or not the snapshot could be made.
TEST(PartitionList, AFileBackupWithASnapshotLeavesNoListBehind) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(HostTest::Run("mkdir -p " + Q(source) + " && echo one > " + Q(source + "/a")), 0);
  // The test's folder (which may lie below /tmp) is seen at /mnt/t before
  // /tmp is covered; /mnt is covered by a tmpfs of the namespace's own. A
  // tool built below /tmp (a clone there) is put back at its own path on the
  // new /tmp, and its top folder is no file the backup left.
  const std::string tool = KESTROM_HOST_TOOL;
  std::string keep;
  if (tool.rfind("/tmp/", 0) == 0) keep = tool.substr(5, tool.find('/', 5) - 5);
  const std::string script =
      "set -e; mount -t tmpfs tmpfs /mnt; mkdir /mnt/t /mnt/keep; mount --bind " + Q(dir.Path()) + " /mnt/t; " +
      (keep.empty() ? std::string() : "mount --bind " + Q("/tmp/" + keep) + " /mnt/keep; ") +
      "mount -t tmpfs tmpfs /tmp; " +
      (keep.empty() ? std::string() : "mkdir " + Q("/tmp/" + keep) + "; mount --bind /mnt/keep " + Q("/tmp/" + keep) + "; ") +
      "cd /mnt/t; set +e; ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o trace " + Q(tool) +
      " file-backup --snapshot A.kst s/ > out 2>&1; ls -A /tmp | grep -vxF -e " + Q(keep.empty() ? "/" : keep) +
      " > left || true";
  std::ofstream(dir.Join("run.sh")) << script << "\n";
  ASSERT_EQ(HostTest::Run("unshare -m --propagation private sh " + Q(dir.Join("run.sh"))), 0);
  const std::string trace = Slurp(dir.Join("trace"));
  EXPECT_TRUE(std::regex_search(trace, std::regex("\"/tmp/tmp[0-9]+\\.tmp\", O_RDWR\\|O_CREAT\\|O_EXCL")))
      << "the snapshot's backup wrote no partition list";
  EXPECT_EQ(Slurp(dir.Join("left")), "") << Slurp(dir.Join("out"));
}

}  // namespace partition_list_test
