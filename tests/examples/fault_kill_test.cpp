// A backup process killed with SIGKILL at points spread over its run (the
// stand-in host tool as a child), then the archive directory examined by
// this process: an earlier archive of the same name still opens, checks
// clean and reads back byte-identical (a new backup onto it is refused
// before anything is written); the new archive (or appended point) is
// either complete and checks clean, or is not there; and the next backup
// under the name works.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/library/fault_road.h"
#include "tests/host/library/host_test_util.h"

namespace fault_kill_test {

using FaultRoad::Bytes;

enum class Mode { Fresh, Taken, Append };

const char* Name(Mode mode) { return mode == Mode::Fresh ? "fresh" : mode == Mode::Taken ? "taken" : "append"; }

// Starts `kestrom-host backup [--append] ARCHIVE IMAGE` with its output
// thrown away.
pid_t StartBackup(const std::string& archive, const std::string& image, bool append) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (append)
      ::execl(KESTROM_HOST_TOOL, KESTROM_HOST_TOOL, "backup", "--raw", "--append", archive.c_str(), image.c_str(),
              static_cast<char*>(nullptr));
    else
      ::execl(KESTROM_HOST_TOOL, KESTROM_HOST_TOOL, "backup", "--raw", archive.c_str(), image.c_str(),
              static_cast<char*>(nullptr));
    ::_exit(200 + (errno & 0x3F));  // the exec failed: 200 + errno
  }
  return pid;
}

// The child's exit status, or -signal.
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Scene {
  FaultRoad::TempDir dir;
  std::string image, archive;
  Bytes first, now;
  std::vector<std::pair<std::string, Bytes>> before;  // the archive's files before the kill

  explicit Scene(Mode mode) {
    image = dir.Join("disk.img");
    archive = dir.Join("a.kst");
    first = FaultRoad::MakeDisk(8192, 11);
    if (mode != Mode::Fresh) {
      FaultRoad::WriteFile(image, first);
      EXPECT_EQ(FaultRoad::BackupImage(image, archive), 0u);
      before = FaultRoad::ArchiveFiles(dir.Path(), "a");
    }
    now = first;
    for (std::size_t i = 1000 * 512; i < 1100 * 512; ++i) now[i] ^= 0x77;
    FaultRoad::WriteFile(image, now);
  }
};

class KilledBackup : public testing::TestWithParam<Mode> {};

TEST_P(KilledBackup, LosesNothingWhereverItIsKilled) {
  {
    const Mode mode = GetParam();
    // How long a whole run takes here.
    std::chrono::microseconds whole{0};
    {
      Scene scene(mode);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(Wait(StartBackup(scene.archive, scene.image, mode == Mode::Append)), mode == Mode::Taken ? 65 : 0)
          << Name(mode);
      whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    std::uint64_t state = 0x2545F4914F6CDD1Dull;  // fixed points: the same on every run
    constexpr int kKills = 6;
    for (int i = 0; i < kKills; ++i) {
      state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
      // Spread over the run, each somewhere in its sixth.
      const auto at = std::chrono::microseconds(whole.count() * i / kKills +
                                                static_cast<long long>(state % static_cast<std::uint64_t>(
                                                                                   whole.count() / kKills + 1)));
      Scene scene(mode);
      const pid_t child = StartBackup(scene.archive, scene.image, mode == Mode::Append);
      std::this_thread::sleep_for(at);
      ::kill(child, SIGKILL);
      const int status = Wait(child);
      const std::string what = std::string(Name(mode)) + " killed after " + std::to_string(at.count()) + " us of " +
                               std::to_string(whole.count()) + " (status " + std::to_string(status) + ")";
      SCOPED_TRACE(what);
      EXPECT_TRUE(status == (mode == Mode::Taken ? 65 : 0) || status == -SIGKILL);
      std::string why;
      const unsigned int points = FaultRoad::Points(scene.archive);
      if (points == 0) {
        // Nothing under the name at all: only a fresh backup may end so.
        EXPECT_EQ(mode, Mode::Fresh);
        EXPECT_NE(status, 0);
        for (const std::string& name : FaultRoad::Files(scene.dir.Path()))
          EXPECT_TRUE(name == "disk.img" || FaultRoad::Marked(name)) << name;
      } else {
        EXPECT_EQ(FaultRoad::Check(scene.archive, &why), 0u) << why;
        Bytes back;
        ASSERT_EQ(FaultRoad::ReadBack(scene.archive, 1, back), 0u);
        const bool asNow = FaultRoad::FirstDifference(back, scene.now) == -1;
        const bool asFirst = FaultRoad::FirstDifference(back, scene.first) == -1;
        switch (mode) {
          case Mode::Fresh:  // complete
            EXPECT_EQ(points, 1u);
            EXPECT_TRUE(asNow);
            break;
          case Mode::Taken:  // the earlier archive, file for file
            EXPECT_EQ(points, 1u);
            EXPECT_TRUE(asFirst);
            EXPECT_TRUE(FaultRoad::ArchiveFiles(scene.dir.Path(), "a") == scene.before);
            break;
          case Mode::Append:  // the earlier point, and the new one whole or not at all
            EXPECT_TRUE(points == 1 || points == 2) << points;
            EXPECT_TRUE(asFirst);
            if (status == 0) {
      EXPECT_EQ(points, 2u);
    }
            if (points == 2) {
              ASSERT_EQ(FaultRoad::ReadBack(scene.archive, 2, back), 0u);
              EXPECT_EQ(FaultRoad::FirstDifference(back, scene.now), -1);
            } else {
              // The readers above found the dead append's leftovers and
              // took them away: the archive is its files as they were.
              EXPECT_TRUE(FaultRoad::ArchiveFiles(scene.dir.Path(), "a") == scene.before);
            }
            break;
        }
      }
      // The next backup under the name works and holds the disk as it is
      // (onto an earlier archive, as its new point).
      ASSERT_EQ(Wait(StartBackup(scene.archive, scene.image, mode != Mode::Fresh)), 0);
      EXPECT_EQ(FaultRoad::Check(scene.archive, &why), 0u) << why;
      Bytes last;
      ASSERT_EQ(FaultRoad::ReadBack(scene.archive, 0, last), 0u);
      EXPECT_EQ(FaultRoad::FirstDifference(last, scene.now), -1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledBackup, testing::Values(Mode::Fresh, Mode::Taken, Mode::Append),
                         [](const testing::TestParamInfo<Mode>& p) { return std::string(Name(p.param)); });

}  // namespace
