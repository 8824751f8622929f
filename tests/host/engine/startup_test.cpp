// Start-up and shutdown, nesting and failed start-ups, and the sandbox for
// the archive layer's temporary files.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/backup_common.h"
#include "archive/temp_path.h"
#include "tests/host/library/host_test_util.h"
#include "tests/host/library/scripted_engine.h"

namespace startup_test {

using HostTest::W;

Common::WString VarTmpDefault(const Common::WString& name) { return W("/var/tmp/") + name; }
Common::WString BareDefault(const Common::WString& name) { return name; }

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BackupStartupCount(), 0u);
    Archive::SetArchiveGetTempFilePathCallback(nullptr, true);
    Archive::SetArchiveGetTempFilePathCallback(nullptr, false);
    m_level = __log_level;
    HostLogStandIn_Clear();
  }
  void TearDown() override {
    while (BackupStartupCount() > 0) Backup_Deinit();
    Archive::SetArchiveGetTempFilePathCallback(nullptr, true);
    Archive::SetArchiveGetTempFilePathCallback(nullptr, false);
    SetLogLevel(m_level);
  }
  // Starts the library with `saved` as the temporary-path callback in force
  // (a thread override, dropped again once start-up has saved it).
  void StartWithDefault(Archive::GetTempFilePathCallback saved) {
    Archive::SetArchiveGetTempFilePathCallback(saved, false);
    ASSERT_EQ(Backup_Init(), 0);
    Archive::SetArchiveGetTempFilePathCallback(nullptr, false);
    ASSERT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Qbx::getSandbox);
  }

  HostTest::ScriptedEngine engine;
  int m_level = 0;
};

TEST_F(Startup, StartUpsNestAndOnlyTheLastShutdownStopsTheEngine) {
  SetConsoleLogging(1);
  EXPECT_EQ(Backup_Init(), 0);
  EXPECT_EQ(HostLogStandIn_ConsoleLogging(), 0);
  EXPECT_EQ(engine.startups, 1);
  EXPECT_EQ(engine.lastFlags, 0x1210u);
  EXPECT_EQ(BackupIo_Init(), 0);
  {
    Vantorell::Backup::Initer initer;
    EXPECT_EQ(BackupStartupCount(), 3u);
  }
  EXPECT_EQ(engine.startups, 1);
  EXPECT_EQ(BackupIo_Deinit(), 0);
  EXPECT_EQ(engine.cleanups, 0);
  EXPECT_NE(Qbx::Current(), nullptr);
  EXPECT_EQ(Backup_Deinit(), 0);
  EXPECT_EQ(engine.cleanups, 1);
  EXPECT_EQ(Qbx::Current(), nullptr);
  // A shutdown without a start-up does nothing.
  EXPECT_EQ(Backup_Deinit(), 0);
  EXPECT_EQ(engine.cleanups, 1);
}

TEST_F(Startup, TheHostsEnvironmentIsNotChanged) {
  ASSERT_EQ(std::getenv("KESTROM_PROC_PARTITIONS_LOCATION"), nullptr);
  ASSERT_EQ(Backup_Init(), 0);
  EXPECT_EQ(std::getenv("KESTROM_PROC_PARTITIONS_LOCATION"), nullptr);
  EXPECT_TRUE(LocalComputer::prime("/tmp/partitions"));
  EXPECT_EQ(std::getenv("KESTROM_PROC_PARTITIONS_LOCATION"), nullptr);
}

TEST_F(Startup, AFailedStartUpLeavesNothingBehind) {
  engine.throwOnStartup = 0x40007;
  bool thrown = false;
  try {
    Backup_Init();
  } catch (const Common::Error& e) {
    thrown = true;
    EXPECT_EQ(e.GetCode(), 0x40007u);
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(BackupStartupCount(), 0u);
  EXPECT_EQ(Qbx::Current(), nullptr);
  EXPECT_EQ(engine.startups, 0);
  EXPECT_EQ(engine.cleanups, 0);
  EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Archive::DefaultGetTempFilePath);
  Vantorell::Backup::Initer::setSandbox("/tmp");  // no state: no effect, no crash

  // The next start-up starts the engine once and works.
  ASSERT_EQ(Backup_Init(), 0);
  EXPECT_EQ(engine.startups, 1);
  EXPECT_EQ(BackupStartupCount(), 1u);
  EXPECT_EQ(Backup_Deinit(), 0);
  EXPECT_EQ(engine.cleanups, 1);
}

TEST_F(Startup, SandboxHoldsTheTemporaryFiles) {
  HostTest::TempDir temp;
  StartWithDefault(&VarTmpDefault);
  const Archive::GetTempFilePathCallback callback = Archive::GetArchiveGetTempFilePathCallback();
  const Common::WString name = W("arc_a1.tmp");
  EXPECT_EQ(callback(name), W("/var/tmp/arc_a1.tmp"));  // no sandbox yet

  Vantorell::Backup::Initer::setSandbox(temp.Path().c_str());
  EXPECT_EQ(callback(name), W(temp.Path() + "/arc_a1.tmp"));

  SetLogLevel(2);
  HostLogStandIn_Clear();
  const std::string missing = temp.Join("missing");
  Vantorell::Backup::Initer::setSandbox(missing.c_str());
  EXPECT_EQ(callback(name), W("/var/tmp/arc_a1.tmp"));
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Path '" + missing +
                               "' is not accessible. Fallback to the default implementation."));

  // A plain file is no sandbox either.
  ASSERT_EQ(HostTest::Run("touch '" + temp.Join("file") + "'"), 0);
  Vantorell::Backup::Initer::setSandbox(temp.Join("file").c_str());
  EXPECT_EQ(callback(name), W("/var/tmp/arc_a1.tmp"));

  Vantorell::Backup::Initer::setSandbox(nullptr);
  EXPECT_EQ(callback(name), W("/var/tmp/arc_a1.tmp"));
}

TEST_F(Startup, ADefaultPathWithoutSlashGoesWholeIntoTheSandbox) {
  HostTest::TempDir temp;
  StartWithDefault(&BareDefault);
  Vantorell::Backup::Initer::setSandbox(temp.Path().c_str());
  EXPECT_EQ(Qbx::getSandbox(W("x.tmp")), W(temp.Path() + "/x.tmp"));
}

TEST_F(Startup, StartUpShutdownStartUpStillResolvesPaths) {
  StartWithDefault(&VarTmpDefault);
  ASSERT_EQ(Backup_Deinit(), 0);
  // The callback stays installed and, with no state, hands the request on
  // to the callback in force before the start-up: an empty path would fail
  // every temporary file the process makes after the shutdown.
  EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Qbx::getSandbox);
  EXPECT_EQ(Qbx::getSandbox(W("arc_a1.tmp")), W("/var/tmp/arc_a1.tmp"));
  Vantorell::Backup::Initer::setSandbox("/tmp");

  ASSERT_EQ(Backup_Init(), 0);
  const Common::WString name = W("arc_a1.tmp");
  EXPECT_EQ(Qbx::getSandbox(name), Archive::DefaultGetTempFilePath(name));
  EXPECT_NE(Qbx::getSandbox(name), Common::WString());
}

}  // namespace
