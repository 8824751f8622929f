// The file road asked to read from a snapshot of a local volume, on a
// machine without the snapshot module: the backup fails with the local
// snapshot's own error and publishes no point.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/backup_common.h"
#include "host/backup_reader.h"
#include "host/da_engine.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"
#include "testing/loop_gpt_volume.h"
#include "tests/host/library/host_test_util.h"

namespace file_snapshot_test {

using HostTest::TempDir;
using HostTest::W;

std::string Q(const std::string& path) { return "'" + path + "'"; }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture("{ " + command + "; } 2>&1"); }

// A GPT disk image with one ext4 partition on a loop device, mounted,
// holding the file s/a.
class LoopDisk : public Testing::LoopGptVolume {
 public:
  explicit LoopDisk(const TempDir& dir) : LoopGptVolume(dir.Path(), "mkfs.ext4 -q", "mkdir -p s && printf a > s/a") {
    // The control node the device maps make at their start, without the
    // snapshot module: maps started earlier in the process, under the
    // machine's own root, made theirs there.
    if (Why().empty() && Shell("mkfifo -m 0660 " + Q(Root() + "/dev/snapctl")) != 0) ADD_FAILURE() << "mkfifo";
  }
  std::string Source() const { return Mount() + "/s/"; }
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

// The engine's accesses of two threads, as a host makes them: whether one
// of the second's came while the first had its snapshot's computer open
// (from open_local to close_computer), where it would change the current
// computer under the file backup.
struct Interleaving {
  static Interleaving& Get() {
    static Interleaving one;
    return one;
  }
  Host::DaEngine previous{};
  std::mutex mutex;
  std::thread::id file, disk;
  bool open = false;
  unsigned int opened = 0, inside = 0;

  static unsigned int Set(da_property property, unsigned long long value) {
    Interleaving& me = Get();
    {
      std::lock_guard<std::mutex> lock(me.mutex);
      const std::thread::id self = std::this_thread::get_id();
      if (self == me.file && property == prop_open_local) {
        me.open = true;
        ++me.opened;
      }
      if (self == me.disk && me.open) ++me.inside;
    }
    const unsigned int answer = me.previous.setProperty(property, value);
    {
      std::lock_guard<std::mutex> lock(me.mutex);
      if (std::this_thread::get_id() == me.file && property == prop_close_computer) me.open = false;
    }
    return answer;
  }
  static unsigned long long GetProperty(da_property property) {
    Interleaving& me = Get();
    {
      std::lock_guard<std::mutex> lock(me.mutex);
      if (std::this_thread::get_id() == me.disk && me.open) ++me.inside;
    }
    return me.previous.getProperty(property);
  }
};

// A file backup with a snapshot on one thread and the disk road's calls on
// another: the disk calls wait while the snapshot's computer is the
// engine's current one, instead of setting theirs under it.
TEST(HostFileSnapshotThreads, TheDiskRoadsCallsWaitWhileTheSnapshotsComputerIsOpen) {
  ASSERT_EQ(geteuid(), 0u) << "the volume is a loop device's partition, mounted";
  TempDir dir;
  LoopDisk disk(dir);
  ASSERT_EQ(disk.Why(), "");
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("out"))), 0);
  // Started for the whole test, as a host keeps it: the disk road's calls
  // need it, and the file backup's own start and stop then leave the
  // engine running.
  Vantorell::Backup::Initer library;
  Interleaving& watch = Interleaving::Get();
  const Host::DaEngine table = {nullptr, nullptr, &Interleaving::Set, &Interleaving::GetProperty, nullptr, nullptr};
  watch.previous = Host::InstallDaEngine(&table);
  ASSERT_NE(watch.previous.setProperty, nullptr);
  ASSERT_NE(watch.previous.getProperty, nullptr);
  File::SetSystemRootForTests(disk.Root().c_str());
  std::atomic<bool> done{false};
  std::atomic<unsigned int> counted{0};
  unsigned int result = 0;
  std::string text;
  {
    std::thread file([&] {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.file = std::this_thread::get_id();
      }
      result = BackUp(dir.Join("out/A.kst"), disk.Source(), true, text);
      done = true;
    });
    std::thread road([&] {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.disk = std::this_thread::get_id();
      }
      BackupHandle handle;
      while (!done) {
        unsigned int count = 0;
        (void)Backup_GetDisksCount(&handle, &count);
        ++counted;
      }
    });
    file.join();
    road.join();
  }
  File::SetSystemRootForTests("");
  Host::InstallDaEngine(&watch.previous);
  EXPECT_EQ(result, 61u) << text;
  EXPECT_EQ(watch.opened, 1u) << "the snapshot's computer was opened";
  EXPECT_GT(counted.load(), 0u);
  EXPECT_EQ(watch.inside, 0u) << "disk-road accesses while the file backup's computer was current";
}

// A progress report of a file backup with a snapshot, made on one of its
// workers, is a call out to the host of the turn's holder: a disk call the
// host makes from it enters at once instead of waiting for the backup to
// end (which waits for the worker). A report of an operation outside the
// turn still waits for the holder.
std::atomic<bool> g_entered{false};
void EnterTheTurn(unsigned int, unsigned int, unsigned long long, unsigned long long) {
  const Host::EngineTurn turn;
  g_entered = true;
}

TEST(HostFileSnapshotThreads, AProgressReportOnAWorkerOfTheTurnsHolderMayCallIn) {
  using State = Processor::ProgressHandler::_tagProgressState;
  State step;
  step.flags = State::kStepTotal | State::kStepDone;
  step.stepTotal = 10;
  step.stepDone = 1;
  for (const bool holdsTurn : {true, false}) {
    SCOPED_TRACE(holdsTurn ? "in the turn" : "outside the turn");
    g_entered = false;
    const Processor::AutoRef<CFileBackupProgress> progress(new CFileBackupProgress(&EnterTheTurn, holdsTurn));
    std::optional<Host::EngineTurn> holder;
    holder.emplace();
    std::thread worker([&] { progress->SetProgressState(step); });
    // The holder gives up its turn after a while either way, so that a
    // worker that waits ends and the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdsTurn ? 20000 : 200);
    while (!g_entered && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool entered = g_entered;
    holder.reset();
    worker.join();
    EXPECT_EQ(entered, holdsTurn);
    EXPECT_TRUE(g_entered);
  }
}

}  // namespace file_snapshot_test
