// The free-space monitor over a folder whose drive sizes are scripted
// (percent and byte thresholds at their edges, the lowest threshold, runs
// of failed queries, a path that does not open, a quick stop), over a real
// 16 MiB tmpfs filled by fallocate in a private mount namespace (root),
// where it cancels an image backup's commit; and the deduplication
// progress wrapper, which reports only while its commit lives.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "file/unix/posix_dir.h"
#include "processor/backup/backup.h"
#include "processor/backup/free_space_monitor.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/factories.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace free_space_monitor_test {

using DaProcessor::Backup;
using DaProcessor::FreeSpaceMonitor;
using Processor::AutoRef;
using Processor::String;

// One answer of the drive-size query; `fail` sets an error instead.
struct Size {
  long long total = 0;
  long long available = 0;
  bool fail = false;
};

// What the scripted folder was asked; the last answer repeats.
struct Script {
  std::mutex lock;
  std::vector<Size> answers;
  std::size_t polls = 0;
};

class ScriptedSizeDir : public posix_dir {
 public:
  ScriptedSizeDir(const std::string& path, std::shared_ptr<Script> script)
      : posix_dir(path), m_script(std::move(script)) {}
  void GetDriveSize(long long& total, long long& free, long long& available) override {
    std::lock_guard<std::mutex> hold(m_script->lock);
    const std::size_t at = std::min(m_script->polls, m_script->answers.size() - 1);
    ++m_script->polls;
    const Size& size = m_script->answers[at];
    if (size.fail) {
      SetError(Common::Error(COMMON_LOCATION, 0x40005));
      return;
    }
    total = size.total;
    free = size.available;
    available = size.available;
  }

 private:
  std::shared_ptr<Script> m_script;
};

FreeSpaceMonitor::DirectoryOpener Opener(std::shared_ptr<Script> script) {
  return [script](const String&, Common::Error&) -> std::unique_ptr<i_dir> {
    return std::make_unique<ScriptedSizeDir>("/", script);
  };
}

std::size_t Polls(Script& script) {
  std::lock_guard<std::mutex> hold(script.lock);
  return script.polls;
}

// Waits (bounded) until the folder was asked `count` times.
void WaitForPolls(Script& script, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Polls(script) < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(FreeSpaceMonitor, TheLimitNeverOverflows) {
  const struct {
    long long threshold, total, limit;
  } cases[] = {
      {0, 1000, 0},
      {5000, 1000, 5000},
      {-10, 1000, 100},
      {-150, 1000, 1000},
      {-100, LLONG_MAX, LLONG_MAX},
      {LLONG_MIN, LLONG_MAX, LLONG_MAX},  // the lowest value has no positive counterpart
      {LLONG_MIN, 1000, 1000},
      {-50, LLONG_MAX, LLONG_MAX / 2},    // the product passes 64 bits
      {-1, 99, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FreeSpaceMonitor::Limit(c.threshold, c.total), c.limit) << c.threshold << " " << c.total;
}

TEST(FreeSpaceMonitor, CancelsBelowTheLimitAndNotAtIt) {
  const struct {
    const char* what;
    long long threshold;
    Size size;
    bool cancels;
  } cases[] = {
      {"10 % of 1000 with 99 left", -10, {1000, 99}, true},
      {"10 % of 1000 with 100 left", -10, {1000, 100}, false},
      {"-150 acts as 100 %", -150, {1000, 999}, true},
      {"-150 with the whole volume free", -150, {1000, 1000}, false},
      {"a byte count equal to what is left", 700, {1000, 700}, false},
      {"a byte count one above", 701, {1000, 700}, true},
  };
  for (const auto& c : cases) {
    Testing::RecordingTraceSink trace;
    AutoRef<Backup> backup(new Backup());
    auto script = std::make_shared<Script>();
    script->answers = {c.size};
    {
      FreeSpaceMonitor monitor(backup.get(), String(u"/snapshots"), c.threshold, nullptr, 1, Opener(script));
      WaitForPolls(*script, c.cancels ? 1 : 3);
      if (c.cancels) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!backup->IsCanceled() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(backup->IsCanceled(), c.cancels) << c.what;
    const auto errors = trace.Events(4);
    ASSERT_EQ(errors.size(), c.cancels ? 1u : 0u) << c.what;
    if (c.cancels) {
      EXPECT_EQ(errors[0].module, 1u);
      EXPECT_EQ(errors[0].code, 1057u);
      // After the cancel the thread ends by itself: one poll only.
      EXPECT_EQ(Polls(*script), 1u) << c.what;
    }
  }
}

TEST(FreeSpaceMonitor, ARunOfFailedQueriesWarnsOnce) {
  Testing::RecordingTraceSink trace;
  AutoRef<Backup> backup(new Backup());
  auto script = std::make_shared<Script>();
  const Size bad{0, 0, true}, good{1000, 1000};
  script->answers = {bad, bad, bad, good, bad, good, good};
  {
    FreeSpaceMonitor monitor(backup.get(), String(u"/snapshots"), -10, nullptr, 1, Opener(script));
    WaitForPolls(*script, 8);
  }
  EXPECT_FALSE(backup->IsCanceled());
  const auto warnings = trace.Events(3);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.code, 1056u);
    EXPECT_EQ(w.text, "Can not check the free space of the snapshot storage.");
    EXPECT_EQ(w.Chain(), (std::vector<unsigned int>{0x10420, 0x40005}));
  }
}

TEST(FreeSpaceMonitor, APathThatDoesNotOpenWarnsAndStops) {
  Testing::RecordingTraceSink trace;
  AutoRef<Backup> backup(new Backup());
  {
    const Testing::TempDir dir;
    FreeSpaceMonitor monitor(backup.get(), String::FromUtf8(dir.Join("missing/folder")), 100, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (trace.Events(3).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto warnings = trace.Events(3);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, 1056u);
  ASSERT_GE(warnings[0].Chain().size(), 2u);
  EXPECT_FALSE(backup->IsCanceled());
}

TEST(FreeSpaceMonitor, DestroyedAtOnceItDoesNotWaitForTheNextPoll) {
  AutoRef<Backup> backup(new Backup());
  auto script = std::make_shared<Script>();
  script->answers = {{1000, 1000}};
  const auto start = std::chrono::steady_clock::now();
  {
    FreeSpaceMonitor monitor(backup.get(), String(u"/snapshots"), -10, nullptr, 3600 * 1000, Opener(script));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_LE(Polls(*script), 1u);
}

// A commit that stays open until the backup is cancelled, as a long image
// write would, over an engine that answers nothing else.
class BlockingCommitEngine {
 public:
  explicit BlockingCommitEngine(Backup* backup) {
    s_backup = backup;
    DaProcessor::Engine table{};
    table.getProperty = [](da_property p) -> unsigned long long {
      return p == prop_cancel_flag && s_backup->IsCanceled() ? 1 : 0;
    };
    table.setProperty = [](da_property p, unsigned long long) -> unsigned long long {
      if (p != prop_backup_commit) return 0;
      s_commits++;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!s_backup->IsCanceled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return 0;
    };
    table.isStarted = [] { return true; };
    m_previous = DaProcessor::InstallEngine(&table);
  }
  ~BlockingCommitEngine() { DaProcessor::InstallEngine(&m_previous); }
  static inline Backup* s_backup = nullptr;
  static inline int s_commits = 0;

 private:
  DaProcessor::Engine m_previous{};
};

// Child: mounts a 16 MiB tmpfs on `mountPoint`, fills it with fallocate
// and runs _Commit with a 10 % threshold over it. 77 when mounting is not
// possible; 0 when the commit was cancelled with one event 1057.
int CommitOverAFullTmpfs(const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
  if (Testing::RunShell("fallocate -l 15M " + Testing::Quote(mountPoint + "/fill")) != 0) return 10;
  Testing::RecordingTraceSink trace;
  AutoRef<Backup> backup(new Backup());
  BlockingCommitEngine engine(backup.get());
  backup->SetSnapshotStoragePath(String::FromUtf8(mountPoint));
  backup->SetFreeSpaceThreshold(-10);
  backup->SelectSource(DaProcessor::CreateDisk(1, 1).get());
  const bool committed = backup->_Commit(static_cast<DaProcessor::Commit*>(nullptr));
  if (committed) return 11;
  if (!backup->IsCanceled()) return 12;
  if (BlockingCommitEngine::s_commits != 1) return 13;
  const auto errors = trace.Events(4);
  if (errors.size() != 1 || errors[0].code != 1057) return 14;
  umount(mountPoint.c_str());
  return 0;
}

TEST(FreeSpaceMonitor, AFullTmpfsCancelsTheImageCommit) {
  ASSERT_EQ(geteuid(), 0u) << "needs root for a private tmpfs";
  ASSERT_EQ(Testing::MissingPrograms({"fallocate"}), "");
  const Testing::TempDir dir;
  const std::string mountPoint = dir.Join("snapshots");
  ASSERT_EQ(Testing::RunShell("mkdir " + Testing::Quote(mountPoint)), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(CommitOverAFullTmpfs(mountPoint));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeduplicationProgress, ReportsOnlyWhileTheCommitLives) {
  class Recording : public DaProcessor::CommitImpl {
   public:
    void SetProgressState(const Processor::ProgressHandler::_tagProgressState& state) override {
      const xml_parser::tag* tag = state.FindXmlData("xml_data_bytes_deduped");
      if (tag) values.push_back(tag->getULongLong("value", 0));
    }
    std::vector<unsigned long long> values;
  };
  std::vector<unsigned long long>* seen = nullptr;
  std::unique_ptr<DaProcessor::DeduplicationProgressWrapper> wrapper;
  std::vector<unsigned long long> copy;
  {
    AutoRef<Recording> commit(new Recording());
    seen = &commit->values;
    wrapper = std::make_unique<DaProcessor::DeduplicationProgressWrapper>(commit.get());
    wrapper->AddBytesTransmitted(4096);
    wrapper->AddBytesTransmitted(1ull << 40);
    copy = *seen;
  }
  EXPECT_EQ(copy, (std::vector<unsigned long long>{4096, 1ull << 40}));
  wrapper->AddBytesTransmitted(1);  // the commit is gone: nothing happens
}

}  // namespace free_space_monitor_test
