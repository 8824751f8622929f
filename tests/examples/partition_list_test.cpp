// The reduced partition list a file backup shows the engine lives in the
// temporary directory under no name while the backup runs, so a backup
// killed on its way leaves nothing there.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>
#include <vector>

#include "testing/cat.h"
#include "testing/output_watch.h"
#include "tests/host/library/host_test_util.h"

namespace partition_list_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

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

TEST(PartitionList, ARunningFileBackupKeepsItsListUnderNoNameAndAKilledOneLeavesNone) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(HostTest::Run("mkdir -p " + Q(source) + " && head -c 8000000 /dev/urandom | split -b 40000 - " +
                          Q(source + "/p")),
            0);
  const std::string command = std::string("exec ") + KESTROM_HOST_TOOL + " --progress file-backup " +
                              Q(dir.Join("A.kst")) + " " + Q(source + "/") + " 2>&1";
  // At the first progress line the engine reads the disks from the list.
  std::vector<std::string> targets;
  const Testing::WatchedRun run = Testing::RunWatchingOutput(command, "progress: ", [&targets](pid_t child) {
    targets = OpenTargets(child);
    ::kill(child, SIGKILL);
  });
  const std::string& text = run.output;
  const bool killed = run.reached;
  const int status = run.status;
  ASSERT_TRUE(killed) << text;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text;

  const std::regex list("/tmp/tmp[0-9]+\\.tmp( \\(deleted\\))?");
  std::vector<std::string> lists;
  for (const std::string& target : targets)
    if (std::regex_match(target, list)) lists.push_back(target);
  // The one list is held open without a name: nothing is left for the
  // kill to strand (the name itself may already be another process's).
  ASSERT_EQ(lists.size(), 1u) << "the list is not held open while the backup runs";
  EXPECT_NE(lists[0].find(" (deleted)"), std::string::npos) << lists[0] << " has a name while the backup runs";
}

}  // namespace partition_list_test
