#include "linex/smb_supp/ksamba_bin.h"
#include "linex/smb_supp/smb_supp.h"

#include "testing/data_dir.h"
#include "testing/private_mounts.h"
#include "testing/samba_peers.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ksamba_peers_test {

using LinuxEx::KSambaBin;
using Testing::SambaPeers;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Collect(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

struct KsambaRun {
  std::vector<std::string> lines;
  int status = -2;
};

KsambaRun Ksamba(std::vector<std::string> args, const std::string* stdinText = nullptr) {
  std::vector<const char*> argv{nullptr};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  KsambaRun run;
  int pid = KSambaBin::ExecuteNoWait(argv.data(), Collect, &run.lines, nullptr, stdinText);
  run.status = KSambaBin::WaitExit(pid);
  return run;
}

std::set<std::string> FirstFields(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const std::string& line : lines) out.insert(line.substr(0, line.find(' ')));
  return out;
}

// Whether `pid` is this process or one of its descendants: other tests of
// the machine run their own clients at the same time.
bool Ours(const std::string& pid) {
  const std::string self = std::to_string(getpid());
  std::string at = pid;
  for (int depth = 0; depth < 64 && !at.empty() && at != "0" && at != "1"; ++depth) {
    if (at == self) return true;
    const std::string stat = ReadText("/proc/" + at + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    fields >> state >> at;
  }
  return false;
}

// Watches every process of ours whose command line names ksamba or
// smbclient while it runs, and keeps the command lines it saw.
class CmdlineWatch {
 public:
  CmdlineWatch() : m_thread([this] { Loop(); }) {}
  ~CmdlineWatch() { Stop(); }
  std::vector<std::string> Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return std::vector<std::string>(m_seen.begin(), m_seen.end());
  }

 private:
  void Loop() {
    while (!m_stop) {
      DIR* proc = opendir("/proc");
      if (!proc) return;
      while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = ReadText(std::string("/proc/") + e->d_name + "/cmdline");
        if ((cmdline.find("ksamba") != std::string::npos ||
             cmdline.find("smbclient") != std::string::npos) &&
            Ours(e->d_name))
          m_seen.insert(cmdline);
      }
      closedir(proc);
    }
  }

  std::atomic<bool> m_stop{false};
  std::set<std::string> m_seen;
  std::thread m_thread;
};

// Every command line the program and its children run, exactly: the
// program is started under strace, which stops each of them at its execve
// alone. (A watch of /proc that a loaded machine leaves unscheduled while
// a short smbclient runs sees nothing of it.) Only for runs whose children
// all end before the program does: strace stays until the last of them.
class TracedRuns {
 public:
  TracedRuns(const std::string& folder, const std::string& program) : m_folder(folder), m_program(program) {
    m_wrapper = folder + "/traced-ksamba";
    std::ofstream out(m_wrapper);
    out << "#!/bin/sh\nexec strace -f -qq --seccomp-bpf -e trace=execve -e signal=none -s 65535 -o '" << folder
        << "/trace.'$$ '" << program << "' \"$@\"\n";
    out.close();
    chmod(m_wrapper.c_str(), 0755);
  }
  KsambaRun Run(const std::vector<std::string>& args, const std::string* stdinText = nullptr) {
    // The library keeps the table, not a copy: the tables are members.
    m_candidates[0] = m_wrapper.c_str();
    KSambaBin::SetProgramCandidates(m_candidates);
    KsambaRun run = Ksamba(args, stdinText);
    m_candidates[0] = m_program.c_str();
    KSambaBin::SetProgramCandidates(m_candidates);
    return run;
  }
  // The execve lines of every traced run.
  std::vector<std::string> Execs() const {
    std::vector<std::string> execs;
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return execs;
    while (dirent* e = readdir(dir)) {
      if (std::string(e->d_name).rfind("trace.", 0) != 0) continue;
      std::istringstream lines(ReadText(m_folder + "/" + e->d_name));
      for (std::string line; std::getline(lines, line);)
        if (line.find("execve(") != std::string::npos) execs.push_back(line);
    }
    closedir(dir);
    return execs;
  }

 private:
  std::string m_folder;
  std::string m_program;
  std::string m_wrapper;
  const char* m_candidates[2] = {nullptr, nullptr};
};

// The fields of the topmost mount on `path` in this process's mount table:
// its type and its options, empty when nothing is mounted there.
std::vector<std::string> MountFields(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 10 || f[4] != path) continue;
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || dash + 1 == f.end()) continue;
    found = {*(dash + 1), f[5]};
  }
  return found;
}

std::string MountType(const std::string& path) {
  const std::vector<std::string> f = MountFields(path);
  return f.empty() ? "" : f[0];
}

std::set<std::string> MountOptions(const std::string& path) {
  const std::vector<std::string> f = MountFields(path);
  std::set<std::string> options;
  if (f.empty()) return options;
  std::istringstream list(f[1]);
  for (std::string o; std::getline(list, o, ',');) options.insert(o);
  return options;
}

// The smbnetfs processes that serve a folder below `runDir`.
std::vector<pid_t> SmbnetfsPids(const std::string& runDir) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string cmdline = ReadText(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.rfind("smbnetfs", std::string::npos) != std::string::npos &&
        cmdline.find(runDir + "/") != std::string::npos && cmdline.find("ksamba") == std::string::npos) {
      const std::string stat = ReadText(std::string("/proc/") + e->d_name + "/stat");
      if (stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") continue;
      pids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
  }
  closedir(proc);
  return pids;
}

using Testing::WaitUntil;

// The names: the master browser, the workgroup's master, and the server's
// name through ksamba and through the resolver.
void ExpectNames(const std::string& address) {
  KsambaRun masters;
  EXPECT_TRUE(WaitUntil(
      [&] {
        masters = Ksamba({"masters"});
        return masters.status == 0 && !masters.lines.empty();
      },
      90));
  EXPECT_EQ(masters.lines, std::vector<std::string>{address + " TESTSRV TESTWG M"});
  // The workgroup's own master name comes a few seconds after the
  // browser's.
  KsambaRun master;
  EXPECT_TRUE(WaitUntil(
      [&] {
        master = Ksamba({"master", "TESTWG"});
        return master.status == 0 && !master.lines.empty();
      },
      60));
  EXPECT_EQ(master.lines, std::vector<std::string>{address + " TESTSRV TESTWG M"});
  std::string resolved;
  EXPECT_TRUE(KSambaBin::getOutput(resolved, "resolve", "TESTSRV", static_cast<const char*>(nullptr)));
  EXPECT_EQ(resolved.substr(0, resolved.find(' ')), address);
  std::string viaResolver;
  EXPECT_TRUE(LinuxEx::GetIpByName("TESTSRV", viaResolver));
  EXPECT_EQ(viaResolver, address);
  KsambaRun status = Ksamba({"status", address});
  EXPECT_EQ(status.lines, std::vector<std::string>{address + " TESTSRV TESTWG M"});
  EXPECT_NE(Ksamba({"resolve", "NOSUCHNAME"}).status, 0);
  EXPECT_EQ(Ksamba({"hosts", address, "TESTSRV"}).status, 0);
}

// One program run against real nmbd and smbd: the servers take some
// seconds to elect a master browser, so every check shares one start.
void NamesSharesAndMounts() {
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string program = Testing::SourcePath("testing/ksamba");
  const char* candidates[] = {program.c_str(), nullptr};
  KSambaBin::SetProgramCandidates(candidates);
  const std::string engineLog = SmbSuppDetails::LogPath();
  const std::string ksambaLog = peers.Scratch("ksamba.log");
  unlink(engineLog.c_str());
  SmbSuppDetails::verbose = true;
  // Whatever fails below, the process's settings and the log go back.
  struct Restore {
    std::string log;
    ~Restore() {
      SmbSuppDetails::verbose = false;
      unlink(log.c_str());
      KSambaBin::SetProgramCandidates(nullptr);
      unsetenv("KSAMBA_SMB_CONF");
      unsetenv("KSAMBA_LOG");
      unsetenv("KSAMBA_RUN_DIR");
    }
  } restore{engineLog};
  setenv("KSAMBA_SMB_CONF", peers.ClientConf().c_str(), 1);
  setenv("KSAMBA_LOG", ksambaLog.c_str(), 1);
  setenv("KSAMBA_RUN_DIR", peers.Scratch("run").c_str(), 1);
  const std::string address = SambaPeers::kServerAddress;
  const std::string password = SambaPeers::kPassword;
  const std::string passwordLine = password + "\n";

  ExpectNames(address);

  // Shares, as smbclient lists them.
  std::string listing;
  std::set<std::string> expected;
  {
    int rc = -1;
    listing = Testing::Capture("smbclient -s '" + peers.ClientConf() + "' -N -g -L //" + address +
                                   " 2>/dev/null",
                               &rc);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::size_t bar = line.find('|');
      if (bar == std::string::npos) continue;
      const std::string kind = line.substr(0, bar);
      if (kind == "Disk" || kind == "IPC" || kind == "Printer")
        expected.insert(line.substr(bar + 1, line.find('|', bar + 1) - bar - 1));
    }
  }
  EXPECT_TRUE(expected.count("pub") && expected.count("priv")) << listing;
  KsambaRun guest = Ksamba({"shares", address, "TESTSRV"});
  EXPECT_EQ(guest.status, 0);
  EXPECT_EQ(FirstFields(guest.lines), expected);
  EXPECT_NE(std::find(guest.lines.begin(), guest.lines.end(), "pub public files"), guest.lines.end());

  CmdlineWatch watch;
  const std::string traceFolder = peers.Scratch("traces");
  ASSERT_EQ(mkdir(traceFolder.c_str(), 0700), 0);
  TracedRuns traced(traceFolder, program);
  KsambaRun asUser = traced.Run({"shares", address, "TESTSRV", SambaPeers::kUser, "-"}, &passwordLine);
  EXPECT_EQ(asUser.status, 0);
  EXPECT_EQ(FirstFields(asUser.lines), expected);
  const std::string wrongLine = "not-the-password\n";
  EXPECT_EQ(traced.Run({"shares", address, "TESTSRV", SambaPeers::kUser, "-"}, &wrongLine).status, 5);

  // A mount: the share itself, by smbnetfs (this kernel has no CIFS
  // client), whose files are the server's files at once, both ways.
  const std::string seed = peers.ShareDir("rw") + "/seed.bin";
  ASSERT_EQ(Testing::RunShell("head -c 300000 /dev/urandom > '" + seed + "' && mkdir '" +
                              peers.ShareDir("rw") + "/sub' && echo inner > '" +
                              peers.ShareDir("rw") + "/sub/inner.txt' && chmod -R a+rwX '" +
                              peers.ShareDir("rw") + "'"),
            0);
  const std::string mountPoint = peers.Scratch("mnt");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  // A failed check must not leave the mount behind.
  struct Unmount {
    std::string mountPoint;
    ~Unmount() { Testing::RunShell("umount -l '" + mountPoint + "' 2>/dev/null"); }
  } unmount{mountPoint};
  KsambaRun mount =
      Ksamba({"mount", address, "TESTSRV", "rw", mountPoint, SambaPeers::kUser, "-"}, &passwordLine);
  ASSERT_EQ(mount.status, 0);
  EXPECT_EQ(MountType(mountPoint), "fuse.smbnetfs");
  EXPECT_EQ(MountOptions(mountPoint).count("nosuid") + MountOptions(mountPoint).count("nodev") +
                MountOptions(mountPoint).count("noexec"),
            3u);
  const std::vector<pid_t> servers = SmbnetfsPids(peers.Scratch("run"));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(ReadText("/proc/" + std::to_string(servers[0]) + "/cmdline").find(password), std::string::npos);
  // Only the mount point holds smbnetfs's network, and its configuration
  // holds the password no longer.
  EXPECT_EQ(Testing::Capture("grep -rl -F -e '" + password + "' '" + peers.Scratch("run") + "' 2>/dev/null"), "");
  const std::string fetched = peers.Scratch("fetched");
  ASSERT_EQ(mkdir(fetched.c_str(), 0700), 0);
  std::string out;
  ASSERT_EQ(peers.Smbclient("//" + address + "/rw", "get seed.bin", &out, true, fetched), 0) << out;
  EXPECT_EQ(Testing::RunShell("cmp '" + fetched + "/seed.bin' '" + mountPoint + "/seed.bin'"), 0);
  EXPECT_EQ(ReadText(mountPoint + "/sub/inner.txt"), "inner\n");

  const std::string written = peers.Scratch("written.bin");
  ASSERT_EQ(Testing::RunShell("head -c 123457 /dev/urandom > '" + written + "' && cp '" + written +
                              "' '" + mountPoint + "/new file.bin' && printf 'inner\\nchanged\\n' 1<> '" +
                              mountPoint + "/sub/inner.txt'"),
            0);
  // On the server while the mount stays, as another client sees them.
  EXPECT_EQ(Testing::RunShell("cmp '" + written + "' '" + peers.ShareDir("rw") + "/new file.bin'"), 0);
  EXPECT_EQ(ReadText(peers.ShareDir("rw") + "/sub/inner.txt"), "inner\nchanged\n");
  // A second mount of the share sees what the first one writes, at once.
  const std::string again = peers.Scratch("again");
  ASSERT_EQ(mkdir(again.c_str(), 0700), 0);
  Unmount unmountAgain{again};
  ASSERT_EQ(Ksamba({"mount", address, "TESTSRV", "rw", again, SambaPeers::kUser, "-"}, &passwordLine).status, 0);
  ASSERT_EQ(Testing::RunShell("echo twice > '" + mountPoint + "/sub/late.txt'"), 0);
  EXPECT_EQ(ReadText(again + "/sub/late.txt"), "twice\n");
  // An unmount ends its smbnetfs and removes its folder.
  ASSERT_EQ(Testing::RunShell("umount -l '" + mountPoint + "'"), 0);
  ASSERT_EQ(Testing::RunShell("umount '" + again + "'"), 0);
  EXPECT_TRUE(WaitUntil([&] { return SmbnetfsPids(peers.Scratch("run")).empty(); }, 90));
  EXPECT_TRUE(WaitUntil([&] { return Testing::Capture("ls -A '" + peers.Scratch("run") + "'") == ""; }, 90))
      << Testing::Capture("ls -la '" + peers.Scratch("run") + "'");
  const std::vector<std::string> seen = watch.Stop();
  EXPECT_EQ(ReadText(again + "/sub/late.txt"), "") << "the mount point is bare again";

  // A mount whose asker ends without unmounting it (killed, or ending by
  // _exit) goes with the asker: its smbnetfs ends and the mount point is
  // unmounted and removed. Else smbnetfs serves on, in the namespace it
  // alone keeps.
  const std::string orphan = peers.Scratch("orphan");
  ASSERT_EQ(mkdir(orphan.c_str(), 0700), 0);
  Unmount unmountOrphan{orphan};
  const pid_t asker = fork();
  ASSERT_GE(asker, 0);
  if (asker == 0)
    _exit(Ksamba({"mount", address, "TESTSRV", "rw", orphan, SambaPeers::kUser, "-"}, &passwordLine).status);
  int askerStatus = 0;
  ASSERT_EQ(waitpid(asker, &askerStatus, 0), asker);
  ASSERT_TRUE(WIFEXITED(askerStatus) && WEXITSTATUS(askerStatus) == 0) << askerStatus;
  EXPECT_TRUE(WaitUntil([&] { return SmbnetfsPids(peers.Scratch("run")).empty(); }, 90));
  EXPECT_TRUE(WaitUntil([&] { return MountType(orphan).empty(); }, 30)) << MountType(orphan);
  EXPECT_TRUE(WaitUntil([&] { return access(orphan.c_str(), F_OK) != 0; }, 30)) << orphan;

  // A share the list does not show mounts as well (the trial mount of a
  // hidden share); a wrong password mounts nothing.
  const std::string trial = peers.Scratch("trial");
  ASSERT_EQ(mkdir(trial.c_str(), 0700), 0);
  Unmount unmountTrial{trial};
  EXPECT_EQ(Ksamba({"mount", address, "TESTSRV", "pub", trial}).status, 0);
  EXPECT_EQ(ReadText(trial + "/hello.txt"), "hello\n");
  EXPECT_EQ(Testing::RunShell("umount '" + trial + "'"), 0);
  EXPECT_EQ(traced.Run({"mount", address, "TESTSRV", "rw", trial, SambaPeers::kUser, "-"}, &wrongLine).status, 5);
  EXPECT_EQ(MountType(trial), "");
  EXPECT_TRUE(WaitUntil([&] { return SmbnetfsPids(peers.Scratch("run")).empty(); }, 90))
      << Testing::Capture("ps -o pid,ppid,etime,args -p \"$(pgrep -d, -f '" + peers.Scratch("run") + "')\"");

  // The password never showed in a command line, nor in either log: not
  // in any the watch saw (the mounts' smbnetfs among them), nor in any of
  // the traced runs, which hold every one of theirs.
  for (const std::string& cmdline : seen) EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
  bool sawKsamba = false, sawSmbclient = false, sawWrong = false;
  for (const std::string& exec : traced.Execs()) {
    EXPECT_EQ(exec.find(password), std::string::npos) << exec;
    EXPECT_EQ(exec.find("not-the-password"), std::string::npos) << exec;
    sawKsamba = sawKsamba || exec.find("linex/smb_supp/ksamba") != std::string::npos;
    sawSmbclient = sawSmbclient || exec.find("smbclient\", [") != std::string::npos;
    sawWrong = sawWrong || exec.find(std::string("\"mount\", \"") + Testing::NetNamespacePair::kServerAddress + "\"") != std::string::npos;
  }
  EXPECT_TRUE(sawKsamba);
  EXPECT_TRUE(sawSmbclient);
  EXPECT_TRUE(sawWrong);
  const std::string engineText = ReadText(engineLog);
  EXPECT_NE(engineText.find("shares " + address + " TESTSRV tuser -"), std::string::npos) << engineText;
  EXPECT_EQ(engineText.find(password), std::string::npos);
  const std::string ksambaText = ReadText(ksambaLog);
  EXPECT_NE(ksambaText.find("mounted //TESTSRV/rw on " + mountPoint + " by smbnetfs"), std::string::npos)
      << ksambaText;
  EXPECT_EQ(ksambaText.find(password), std::string::npos);

  // A stopped smbd: the host is down.
  peers.StopSmbd();
  EXPECT_EQ(Ksamba({"shares", address, "TESTSRV"}).status, 6);
}

// In a mount namespace of its own: a mount made in the machine's namespace
// is copied into every namespace another process makes meanwhile (another
// test's, `ip netns exec`), and a private copy keeps smbnetfs's connection
// alive after our unmount, so smbnetfs did not end.
TEST(KsambaAgainstSamba, NamesSharesAndMountsReachTheRealPeers) {
  ASSERT_EQ(Testing::MissingPrograms({"strace", "smbnetfs", "smbclient", "nmblookup", "smbd", "nmbd", "python3"}), "");
  EXPECT_TRUE(Testing::InPrivateMounts(NamesSharesAndMounts));
}

// A server that takes the logon but sends no share list (its RPC service
// is not there: Samba starts it on the first request, and on a loaded
// machine that request can go unanswered) is a failed listing, never an
// empty one: an empty one was kept as the host's shares, and each share
// then opened as not found.
TEST(KsambaAgainstSamba, AServerThatSendsNoShareListFailsTheListing) {
  ASSERT_EQ(Testing::MissingPrograms({"smbclient", "smbd", "python3"}), "");
  SambaPeers peers;
  ASSERT_EQ(peers.Start("rpc start on demand helpers = no\n"), "");
  const std::string program = Testing::SourcePath("testing/ksamba");
  const char* candidates[] = {program.c_str(), nullptr};
  KSambaBin::SetProgramCandidates(candidates);
  struct Restore {
    ~Restore() {
      KSambaBin::SetProgramCandidates(nullptr);
      unsetenv("KSAMBA_SMB_CONF");
      unsetenv("KSAMBA_LOG");
      unsetenv("KSAMBA_LIST_SECONDS");
    }
  } restore;
  const std::string ksambaLog = peers.Scratch("ksamba.log");
  setenv("KSAMBA_SMB_CONF", peers.ClientConf().c_str(), 1);
  setenv("KSAMBA_LOG", ksambaLog.c_str(), 1);
  setenv("KSAMBA_LIST_SECONDS", "2", 1);
  const std::string address = SambaPeers::kServerAddress;
  // smbclient's own answer: success, and no share.
  int rc = -1;
  const std::string listing = Testing::Capture("smbclient -s '" + peers.ClientConf() + "' -N -g -L //" + address +
                                                   " -I " + address + " 2>&1",
                                               &rc);
  EXPECT_EQ(rc, 0) << listing;
  EXPECT_EQ(listing.find("IPC|"), std::string::npos) << listing;
  const std::string passwordLine = std::string(SambaPeers::kPassword) + "\n";
  for (const bool asUser : {false, true}) {
    SCOPED_TRACE(asUser);
    const KsambaRun run = asUser ? Ksamba({"shares", address, "TESTSRV", SambaPeers::kUser, "-"}, &passwordLine)
                                 : Ksamba({"shares", address, "TESTSRV"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.lines.empty());
  }
  const std::string said = ReadText(ksambaLog);
  EXPECT_NE(said.find("the server sent no share list; asking again"), std::string::npos) << said;
  EXPECT_NE(said.find("shares: the server sent no share list"), std::string::npos) << said;
}

// Broadcasts never leave the machine's own network: outside a namespace of
// its own the stand-in refuses to ask for masters.
TEST(KsambaAgainstSamba, RefusesBroadcastsInTheFirstNamespace) {
  ASSERT_EQ(Testing::MissingPrograms({"nmblookup", "python3"}), "");
  const std::string program = Testing::SourcePath("testing/ksamba");
  const char* candidates[] = {program.c_str(), nullptr};
  KSambaBin::SetProgramCandidates(candidates);
  std::string out = "kept";
  EXPECT_FALSE(KSambaBin::getOutput(out, "masters", static_cast<const char*>(nullptr)));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(KSambaBin::getOutput(out, "master", "TESTWG", static_cast<const char*>(nullptr)));
  KSambaBin::SetProgramCandidates(nullptr);
}

// A mount asked for by a user other than root fails before any server is
// asked, naming why on its last line: it once ended in a traceback of its
// run folder, which the engine could only call "not ready".
TEST(KsambaOutput, AMountByAUserOtherThanRootSaysItNeedsRoot) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "setpriv"}), "");
  const std::string program = Testing::SourcePath("linex/smb_supp/ksamba");
  Testing::TempDir dir;
  int status = -1;
  const std::string printed = Testing::Capture(
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 '" + program + "' mount 127.0.0.1 HOST share '" +
          dir.Path() + "' 2>/dev/null",
      &status);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_EQ(printed, "reason needs-root\n");
}

// A mount by the kernel's CIFS client hands mount.cifs the password
// through a pipe it inherits (PASSWD_FD), the user and domain as options:
// the password stood in a credentials file under the run folder while the
// mount ran, and stayed there when a signal ended ksamba. This kernel has
// no CIFS client, so mount.cifs is a stand-in that records what reached it
// (the password hex-coded); every write of the password by any process of
// the run is traced.
TEST(KsambaOutput, ACifsMountTakesThePasswordThroughAPipeAlone) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "strace"}), "");
  const std::string program = Testing::SourcePath("linex/smb_supp/ksamba");
  Testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Join("mnt").c_str(), 0700), 0);
  {
    std::ofstream f(dir.Join("bin/mount.cifs"));
    f << "#!/usr/bin/python3\n"
         "import os, stat, sys\n"
         "said = ['argv ' + ' '.join(sys.argv[1:])]\n"
         "said += ['env ' + n for n in ('USER', 'PASSWD', 'PASSWD_FILE') if n in os.environ]\n"
         "if 'PASSWD_FD' in os.environ:\n"
         "    fd = int(os.environ['PASSWD_FD'])\n"
         "    kind = 'pipe' if stat.S_ISFIFO(os.fstat(fd).st_mode) else 'other'\n"
         "    data = b''\n"
         "    while True:\n"
         "        chunk = os.read(fd, 4096)\n"
         "        if not chunk: break\n"
         "        data += chunk\n"
         "    said.append('fd ' + kind + ' ' + data.hex())\n"
         "with open(os.environ['RECORD'], 'a') as f: f.write('\\n'.join(said) + '\\n')\n";
  }
  ASSERT_EQ(chmod(dir.Join("bin/mount.cifs").c_str(), 0755), 0);
  const std::string password = "Kx;%p4 's w\xc3\xb6rd,7";
  {
    std::ofstream f(dir.Join("mount.py"));
    f << "import importlib.machinery as m, sys\n"
         "k = m.SourceFileLoader('ksamba', sys.argv[1]).load_module()\n"
         "password = open(sys.argv[3], encoding='utf-8').read()\n"
         "for user in (None, 'WORKGROUP\\\\tuser', 'tuser@realm', 'a,b', 'a%b'):\n"
         "    try:\n"
         "        k.mount_cifs('127.0.0.1', 'my share', sys.argv[2], k.Credentials(user, password if user else None))\n"
         "        print('ok')\n"
         "    except k.Failure as e:\n"
         "        print('failure', e.status, e)\n";
  }
  {
    // Read by the driver, never written while it is traced.
    std::ofstream f(dir.Join("password"));
    f << password;
  }
  const std::string mnt = dir.Join("mnt");
  int status = -1;
  const std::string printed = Testing::Capture(
      "cd '" + dir.Path() + "' && PATH='" + dir.Join("bin") + "':\"$PATH\" RECORD='" + dir.Join("record") +
          "' KSAMBA_RUN_DIR='" + dir.Join("run") + "' USER=root PASSWD=elsewhere strace -f -qq "
          "-e trace=write,pwrite64,writev,pwritev -yy -s 4096 -o writes python3 mount.py '" + program + "' '" + mnt +
          "' password",
      &status);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed,
            "ok\nok\nok\n"
            "failure 5 the user name holds a comma, which a CIFS mount cannot take\n"
            "failure 5 the user name holds a '%', which a CIFS mount cannot take\n");
  std::string hex;
  for (unsigned char c : password) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(ReadText(dir.Join("record")),
            "argv //127.0.0.1/my share " + mnt + " -o nosuid,nodev,noexec,guest\n"
            "argv //127.0.0.1/my share " + mnt + " -o nosuid,nodev,noexec,username=tuser,domain=WORKGROUP\n"
            "fd pipe " + hex + "\n"
            "argv //127.0.0.1/my share " + mnt + " -o nosuid,nodev,noexec,username=tuser@realm\n"
            "fd pipe " + hex + "\n");
  // Written by the driver into a pipe twice, and nowhere else by anyone.
  const std::string writes = Testing::Capture("grep -F 'Kx;%p4' '" + dir.Join("writes") + "'");
  std::size_t at = 0;
  int lines = 0;
  for (std::size_t end; (end = writes.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    const std::string line = writes.substr(at, end - at);
    EXPECT_NE(line.find("<pipe:"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 2) << writes;
  EXPECT_NE(access(dir.Join("run").c_str(), F_OK), 0) << "no run folder is needed";
}

// Fields are split at single spaces: a byte that would break one is
// written as \xHH, and a description keeps its spaces.
TEST(KsambaOutput, EscapesBytesThatBreakAField) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  const std::string program = Testing::SourcePath("linex/smb_supp/ksamba");
  const std::string script =
      "import importlib.machinery as m, sys\n"
      "k = m.SourceFileLoader('ksamba', sys.argv[1]).load_module()\n"
      "k.emit('two words', 'back\\\\slash', 'tab\\there', 'gr\\u00fc\\u00df', rest='a  b\\nc')\n"
      "k.emit('plain')\n";
  int status = -1;
  Testing::TempDir dir;
  {
    std::ofstream f(dir.Join("emit.py"));
    f << script;
  }
  const std::string printed =
      Testing::Capture("python3 '" + dir.Join("emit.py") + "' '" + program + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed,
            "two\\x20words back\\x5cslash tab\\x09here gr\xc3\xbc\xc3\x9f a  b\\x0ac\n"
            "plain\n");
}

}  // namespace ksamba_peers_test
