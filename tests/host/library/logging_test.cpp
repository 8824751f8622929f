// Logging preferences apply when the library is loaded, so each case runs a
// child process that loads it with its own environment.

#include <gtest/gtest.h>

#include <string>

#include "host/log.h"
#include "host_test_util.h"

namespace logging_test {

using HostTest::Capture;

std::string RunChild(const std::string& environment, const std::string& argument = "") {
  int status = 0;
  const std::string out = Capture("env -u VNT_LOG_LEVEL -u VNT_CONSOLE_LOG -u VNT_HOSTLOG_ECHO " + environment +
                                      " '" + HostTest::ProgramDir() + "/host_log_child' " + argument,
                                  &status);
  EXPECT_EQ(status, 0) << environment;
  return out;
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(LoggingPrefs, LogLevelFromTheEnvironment) {
  const std::string warning = "line: 1 vnt_backup: Incorrect log level value (";
  struct Case {
    const char* environment;
    int level;
    bool warns;
  } cases[] = {
      {"VNT_LOG_LEVEL=3x", 3, false}, {"VNT_LOG_LEVEL=", 0, false},    {"VNT_LOG_LEVEL=7", 2, true},
      {"VNT_LOG_LEVEL=-1", 2, true},  {"", 2, false},                  {"'VNT_LOG_LEVEL= 4'", 4, false},
      {"VNT_LOG_LEVEL=+1", 1, false}, {"VNT_LOG_LEVEL=x", 0, false},   {"VNT_LOG_LEVEL=4294967297", 1, false},
  };
  for (const Case& c : cases) {
    const std::string out = RunChild(c.environment);
    EXPECT_TRUE(Has(out, "level=" + std::to_string(c.level) + " ")) << c.environment << "\n" << out;
    EXPECT_TRUE(Has(out, "level_calls=1\n")) << c.environment << "\n" << out;
    EXPECT_EQ(Has(out, warning), c.warns) << c.environment << "\n" << out;
  }
  EXPECT_TRUE(Has(RunChild("VNT_LOG_LEVEL=7"), warning + "7) in VNT_LOG_LEVEL\n"));
}

TEST(LoggingPrefs, ConsoleLoggingIsLeftAloneOnlyForAOne) {
  struct Case {
    const char* environment;
    bool leftAlone;
  } cases[] = {
      {"VNT_CONSOLE_LOG=1", true}, {"VNT_CONSOLE_LOG=10", true}, {"VNT_CONSOLE_LOG=0", false},
      {"VNT_CONSOLE_LOG=", false}, {"VNT_CONSOLE_LOG=01", false}, {"", false},
  };
  for (const Case& c : cases) {
    const std::string out = RunChild(c.environment);
    if (c.leftAlone)
      EXPECT_TRUE(Has(out, "console=1 console_calls=0 ")) << c.environment << "\n" << out;
    else
      EXPECT_TRUE(Has(out, "console=0 console_calls=1 ")) << c.environment << "\n" << out;
  }
  // Start-up switches console logging off whatever the environment said.
  EXPECT_TRUE(Has(RunChild("VNT_CONSOLE_LOG=1", "init"), "after_init console=0\n"));
}

TEST(LoggingPrefs, StartUpAndShutdownNotesAtLevelThree) {
  const std::string out = RunChild("VNT_LOG_LEVEL=3", "init");
  for (const char* note : {"Init backup api", "Init DaApi", "Deinit backup api", "Deinit DaApi"})
    EXPECT_TRUE(Has(out, std::string("line: 3 vnt_backup: ") + note + "\n")) << out;
  EXPECT_FALSE(Has(RunChild("VNT_LOG_LEVEL=2", "init"), "Init backup api"));
}

int g_evaluations = 0;
int Evaluated() { return ++g_evaluations; }

TEST(HostLog, ADisabledLevelNeverEvaluatesItsArguments) {
  const int saved = __log_level;
  SetLogLevel(1);
  HostLogStandIn_Clear();
  g_evaluations = 0;
  VNT_LOG(3, "progress %d", Evaluated());
  VNT_LOG(2, "notice %d", Evaluated());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(HostTest::LogLines().empty());
  VNT_LOG(1, "warning %d", Evaluated());
  VNT_LOG(0, "error %d", Evaluated());
  EXPECT_EQ(g_evaluations, 2);
  SetLogLevel(0);
  VNT_LOG(0, "still written %d", Evaluated());
  VNT_LOG(1, "not written %d", Evaluated());
  EXPECT_EQ(g_evaluations, 3);
  EXPECT_EQ(HostTest::LogLines(),
            (std::vector<std::string>{"1 vnt_backup: warning 1", "0 vnt_backup: error 2",
                                      "0 vnt_backup: still written 3"}));
  SetLogLevel(saved);
}

// A share's mount folder is shown as the share's URI while it is mounted,
// as a whole folder only, and again as itself once it is let go.
TEST(HostLog, AMountFolderIsShownAsTheSharesUriWhileMounted) {
  HostLogStandIn_Clear();
  Host::AddLogAlias("/tmp/.mnt_net_ab", "nfs://127.0.0.2/export");
  Host::AddLogAlias("/tmp/.mnt_net_ab", "nfs://127.0.0.2/export");
  VNT_LOG(0, "The archive's name %s is taken; %s and %s/x stay", "/tmp/.mnt_net_ab/dir/a.kfa", "/tmp/.mnt_net_abc",
          "/tmp/.mnt_net_ab");
  Host::RemoveLogAlias("/tmp/.mnt_net_ab");
  VNT_LOG(0, "still %s", "/tmp/.mnt_net_ab/a");
  Host::RemoveLogAlias("/tmp/.mnt_net_ab");
  VNT_LOG(0, "let go %s", "/tmp/.mnt_net_ab/a");
  const std::string longer(2000, 'x');
  VNT_LOG(0, "long %s end", longer.c_str());
  EXPECT_EQ(HostTest::LogLines(),
            (std::vector<std::string>{
                "0 vnt_backup: The archive's name nfs://127.0.0.2/export/dir/a.kfa is taken; /tmp/.mnt_net_abc and "
                "nfs://127.0.0.2/export/x stay",
                "0 vnt_backup: still nfs://127.0.0.2/export/a", "0 vnt_backup: let go /tmp/.mnt_net_ab/a",
                "0 vnt_backup: long " + longer + " end"}));
}

// A host that loads the library at run time and unloads it when done,
// with or without a start-up and shutdown between (and a failing call):
// the library goes, and leaves nothing of its own on the heap (the leak
// check of a sanitised child reports it at exit).
TEST(LibraryUnload, AnUnloadedLibraryLeavesNothingOnTheHeap) {
  for (const char* argument : {"", "start", "call"}) {
    int status = 0;
    const std::string out = Capture("ASAN_OPTIONS=detect_leaks=1:exitcode=23 '" + HostTest::ProgramDir() +
                                        "/host_unload_child' '" KESTROM_LIBRARY_FILE "' " + argument + " 2>&1",
                                    &status);
    EXPECT_EQ(status, 0) << (*argument ? argument : "load only") << "\n" << out;
  }
}

// The same after a backup of a disk with a FAT partition and its restore,
// whose mounts of the file system leave the mounting threads' notes: the
// library still goes, leaves nothing on the heap (the descriptor table's
// pages, the DOS code page's converters and ICU's caches behind them, the
// block caches' map, a driver of the target the boot repair mounted), and
// the restored partition holds the file.
TEST(LibraryUnload, AnUnloadedLibraryLeavesNothingAfterARestore) {
  HostTest::TempDir temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string disk = temp.Join("disk.img"), target = temp.Join("target.img");
  ASSERT_EQ(HostTest::Run("cd '" + temp.Path() + "' && truncate -s 12M disk.img target.img && "
                          "echo 'start=2048, type=c' | sfdisk -q disk.img && "
                          "truncate -s 10M part.img && mkfs.fat -n UNLOAD part.img >/dev/null && "
                          "echo kept > f.txt && mcopy -i part.img f.txt ::/f.txt && "
                          "dd if=part.img of=disk.img bs=1M seek=1 conv=notrunc status=none"),
            0);
  int status = 0;
  const std::string out = Capture("ASAN_OPTIONS=detect_leaks=1:exitcode=23 '" + HostTest::ProgramDir() +
                                      "/host_unload_child' '" KESTROM_LIBRARY_FILE "' restore '" + disk + "' '" +
                                      temp.Join("a.kst") + "' '" + target + "' 2>&1",
                                  &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Capture("mtype -i '" + target + "'@@1M ::/f.txt 2>&1"), "kept\n");
}

// A successful file backup made on the host's thread, and the fast zip
// form's encoder made on the host's thread (in a module of its own: no host
// call compresses that way on the calling thread): the library still goes,
// and leaves nothing on the heap (the compressor's probe contexts and held
// arrays, the device maps' state, the notifications' table, the processor's
// shutdown list and interface records, the file tree, the tools' paths).
TEST(LibraryUnload, AnUnloadedLibraryGoesAfterAFileBackupAndACompressionOnTheHostsThread) {
  HostTest::TempDir temp;
  ASSERT_FALSE(temp.Path().empty());
  ASSERT_EQ(HostTest::Run("cd '" + temp.Path() + "' && mkdir source && echo kept > source/f.txt && "
                          "seq 1 20000 > source/numbers.txt"),
            0);
  const std::string child = "ASAN_OPTIONS=detect_leaks=1:exitcode=23 '" + HostTest::ProgramDir() + "/host_unload_child' ";
  int status = 0;
  std::string out = Capture(child + "'" KESTROM_LIBRARY_FILE "' file '" + temp.Join("source") + "/' '" +
                                temp.Join("f.kst") + "' 2>&1",
                            &status);
  EXPECT_EQ(status, 0) << out;
  out = Capture(child + "'" KESTROM_FASTZIP_PROBE_FILE "' compress 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
