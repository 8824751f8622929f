#include "linex/smb_supp/ksamba_bin.h"

#include "linex/smb_supp/browser.h"
#include "testing/data_dir.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ksamba_bin_test {

using LinuxEx::KSambaBin;

std::string Probe() { return Testing::SourcePath(KESTROM_TEST_DATA_DIR "/ksamba_probe"); }

// Points the runner at the probe for one test and back at the built-in
// paths afterwards.
class ProbeProgram {
 public:
  explicit ProbeProgram(const std::string& path) : m_path(path) {
    m_list[0] = m_path.c_str();
    KSambaBin::SetProgramCandidates(m_list);
  }
  ~ProbeProgram() { KSambaBin::SetProgramCandidates(nullptr); }

 private:
  std::string m_path;
  const char* m_list[2] = {nullptr, nullptr};
};

void Collect(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

struct ChildRun {
  std::vector<std::string> lines;
  int status = -2;
};

ChildRun Execute(std::vector<std::string> args, const std::string* stdinText = nullptr) {
  std::vector<const char*> argv{nullptr};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ChildRun run;
  int pid = KSambaBin::ExecuteNoWait(argv.data(), Collect, &run.lines, nullptr, stdinText);
  run.status = KSambaBin::WaitExit(pid);
  return run;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KSambaRunner, DeliversLinesAndStatusesAsTheChildGaveThem) {
  ProbeProgram probe(Probe());
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {
      {"long", {std::string(10000, 'x'), "end"}, 0},
      // The b has no newline: a last piece without one is not a line.
      {"ab", {"a"}, 0},
      {"signal", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildRun run = Execute({c.what});
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.status, c.status);
  }
  ChildRun exit7 = Execute({"exit", "7"});
  EXPECT_EQ(exit7.status, 7);
  // The environment is ours unless one is given.
  setenv("KSAMBA_PROBE_VALUE", "ours", 1);
  EXPECT_EQ(Execute({"env", "KSAMBA_PROBE_VALUE"}).lines, std::vector<std::string>{"ours"});
  {
    std::vector<const char*> argv{nullptr, "env", "KSAMBA_PROBE_VALUE", nullptr};
    const char* environment[] = {"KSAMBA_PROBE_VALUE=given", "PATH=/usr/bin:/bin", nullptr};
    ChildRun run;
    int pid = KSambaBin::ExecuteNoWait(argv.data(), Collect, &run.lines, environment);
    EXPECT_EQ(KSambaBin::WaitExit(pid), 0);
    EXPECT_EQ(run.lines, std::vector<std::string>{"given"});
  }
  unsetenv("KSAMBA_PROBE_VALUE");
  const std::string password = "pw \"odd\" \\x41\n";
  ChildRun fed = Execute({"stdin"}, &password);
  EXPECT_EQ(fed.lines, (std::vector<std::string>{"stdin:pw \"odd\" \\x41", ""}));
  EXPECT_EQ(fed.status, 0);
}

TEST(KSambaRunner, GetOutputKeepsTheFirstLineAndThirtyArguments) {
  ProbeProgram probe(Probe());
  std::string out;
  EXPECT_TRUE(KSambaBin::getOutput(out, "600", static_cast<const char*>(nullptr)));
  EXPECT_EQ(out, std::string(511, 'y'));
  EXPECT_TRUE(KSambaBin::getOutput(out, "long", static_cast<const char*>(nullptr)));
  EXPECT_EQ(out.size(), 511u);
  EXPECT_TRUE(KSambaBin::getOutput(out, "ab", static_cast<const char*>(nullptr)));
  EXPECT_EQ(out, "a");
  // A first line that comes in two writes still arrives whole.
  EXPECT_TRUE(KSambaBin::getOutput(out, "split", static_cast<const char*>(nullptr)));
  EXPECT_EQ(out, "first half second half");
  EXPECT_FALSE(KSambaBin::getOutput(out, "exit", "3", static_cast<const char*>(nullptr)));
  EXPECT_FALSE(KSambaBin::getOutput(out, "signal", static_cast<const char*>(nullptr)));

  // "argv" and 30 more: the program sees the first 30 only.
  EXPECT_TRUE(KSambaBin::getOutput(out, "argv", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   "11", "12", "13", "14", "15", "16", "17", "18", "19", "20", "21",
                                   "22", "23", "24", "25", "26", "27", "28", "29", "30",
                                   static_cast<const char*>(nullptr)));
  std::string expected = "30 argv";
  for (int i = 1; i <= 29; ++i) expected.append(" ").append(std::to_string(i));
  EXPECT_EQ(out, expected);
}

TEST(KSambaRunner, MissingProgramExitsWith127) {
  const char* missing[] = {"/nonexistent/ksamba", "/nonexistent/sbin/ksamba", nullptr};
  KSambaBin::SetProgramCandidates(missing);
  EXPECT_STREQ(KSambaBin::getKsambaName(), "/nonexistent/ksamba");
  ChildRun run = Execute({"shares"});
  EXPECT_EQ(run.status, 127);
  std::string out = "kept";
  EXPECT_FALSE(KSambaBin::getOutput(out, "resolve", "x", static_cast<const char*>(nullptr)));
  EXPECT_EQ(KSambaBin::WaitExit(-1), -1);

  // The first executable candidate wins, and the choice is kept.
  const std::string probe = Probe();
  const char* second[] = {"/nonexistent/ksamba", probe.c_str(), nullptr};
  KSambaBin::SetProgramCandidates(second);
  EXPECT_EQ(std::string(KSambaBin::getKsambaName()), probe);
  EXPECT_EQ(std::string(KSambaBin::getKsambaName()), probe);
  KSambaBin::SetProgramCandidates(nullptr);
  // Where the build installs the program first, then older places.
  const std::string installed = KSambaBin::ProgramCandidates()[0];
  EXPECT_EQ(installed.front(), '/');
  EXPECT_EQ(installed.substr(installed.rfind('/')), "/ksamba");
  EXPECT_STREQ(KSambaBin::ProgramCandidates()[1], "/bin/ksamba");
  EXPECT_STREQ(KSambaBin::ProgramCandidates()[2], "/usr/sbin/ksamba");
  EXPECT_EQ(KSambaBin::ProgramCandidates()[3], nullptr);
}

TEST(KSambaRunner, TheChildHoldsNoDescriptorOfOursAboveTwo) {
  ProbeProgram probe(Probe());
  // A descriptor without close-on-exec, as a careless host might hold.
  Testing::TempDir dir;
  int fd = open(dir.Join("held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  int high = dup2(fd, 57);
  ASSERT_EQ(high, 57);
  ChildRun run = Execute({"fds"});
  close(high);
  close(fd);
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> fds;
  for (const std::string& line : run.lines) fds.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.lines[0], "0 /dev/null");
  EXPECT_EQ(run.lines[2], "2 /dev/null");
}

TEST(KSambaRunner, EnvironmentSwitches) {
  unsetenv("KSAMBA_LOG");
  EXPECT_EQ(KSambaBin::GetLogStatus(), "");
  setenv("KSAMBA_LOG", "x", 1);
  EXPECT_EQ(KSambaBin::GetLogStatus(), "KSAMBA_LOG=x");
  unsetenv("KSAMBA_LOG");

  unsetenv("KESTROM_SMB_LOGLEVEL");
  EXPECT_FALSE(SmbSuppDetails::LogSwitchFromEnvironment());
  setenv("KESTROM_SMB_LOGLEVEL", "", 1);
  EXPECT_TRUE(SmbSuppDetails::LogSwitchFromEnvironment());
  setenv("KESTROM_SMB_LOGLEVEL", "0", 1);
  EXPECT_TRUE(SmbSuppDetails::LogSwitchFromEnvironment());
  unsetenv("KESTROM_SMB_LOGLEVEL");
}

// The log's name is predictable and the engine runs as root: whatever is
// planted there gets nothing.
TEST(KSambaLog, RefusesWhatIsPlantedAtItsName) {
  Testing::TempDir dir;
  const std::string log = SmbSuppDetails::LogPath();
  EXPECT_EQ(log, "/tmp/netconf_" + std::to_string(getpid()) + ".log");
  SmbSuppDetails::verbose = true;
  unlink(log.c_str());
  struct Restore {
    std::string log;
    ~Restore() {
      SmbSuppDetails::verbose = false;
      unlink(log.c_str());
    }
  } restore{log};

  const std::string target = dir.Join("target");
  {
    std::ofstream out(target);
    out << "keep me\n";
  }
  const std::string copy = dir.Join("copy");
  ASSERT_EQ(Testing::RunShell("cp -p '" + target + "' '" + copy + "'"), 0);

  struct Plant {
    const char* what;
    std::string recipe;
  };
  const Plant plants[] = {
      {"symlink to a file", "ln -s '" + target + "' '" + log + "'"},
      {"fifo", "mkfifo -m 0600 '" + log + "'"},
      {"file of another owner", "cp '" + target + "' '" + log + "' && chown 65534:65534 '" + log + "'"},
      {"second name of a file", "ln '" + target + "' '" + log + "'"},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    ASSERT_EQ(Testing::RunShell(plant.recipe), 0);
    SmbSuppDetails::LogPrintf("planted %s\n", plant.what);
    SmbSuppDetails::ClearLog();
    EXPECT_EQ(Testing::RunShell("cmp -s '" + target + "' '" + copy + "'"), 0);
    if (std::string(plant.what) == "file of another owner") {
      EXPECT_EQ(ReadText(log), "keep me\n");
    }
    unlink(log.c_str());
  }

  // A fresh log is ours alone, and takes the lines and the commands run.
  SmbSuppDetails::LogPrintf("first %d\n", 1);
  EXPECT_EQ(Testing::Capture("stat -c %a '" + log + "'"), "600\n");
  {
    ProbeProgram probe(Probe());
    ChildRun run = Execute({"exit", "0"});
    EXPECT_EQ(run.status, 0);
  }
  const std::string text = ReadText(log);
  EXPECT_EQ(text.rfind("first 1\nrun: ", 0), 0u) << text;
  EXPECT_NE(text.find("ksamba_probe exit 0\n"), std::string::npos) << text;
  SmbSuppDetails::ClearLog();
  EXPECT_EQ(ReadText(log), "");

  // Switched off, nothing is written.
  SmbSuppDetails::verbose = false;
  SmbSuppDetails::LogPrintf("off\n");
  EXPECT_EQ(ReadText(log), "");
  unlink(log.c_str());
}

}  // namespace ksamba_bin_test
