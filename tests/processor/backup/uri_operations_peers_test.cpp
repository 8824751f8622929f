// Archives on real servers through the backup and restore operations
// themselves, each in a network and a mount namespace of the test's own.
// On smbd, by an "smb://" URI with the operation's network credentials:
// three points in small volumes, which smbclient lists, each point found
// and restored equal to its copy; then a restore whose destination is a
// folder of the share, given credentials, read back by smbclient equal; no
// trace or log of the run holds the password. On nfs-ganesha with rpcbind,
// by an "nfs://" URI reached through the NFS tree of the network
// container: the same three points, decoded on the server's side.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/unix/unixnet/smb_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/nfs_peers.h"
#include "testing/recording_trace_sink.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/ksamba_masters.h"
#include "testing/temp_dir.h"
#include "testing/private_mounts.h"
#include "testing/wait_until.h"
#include "tests/processor/backup/operation_road.h"

namespace uri_operations_peers_test {

using OperationRoad::RunBackup;
using OperationRoad::RunRestore;
using OperationRoad::S;
using Testing::Quote;
using Testing::SambaPeers;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

using Testing::WaitUntil;

// The names of smbclient's "ls".
std::set<std::string> SmbclientNames(const std::string& listing) {
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[0] != ' ' || line[1] != ' ') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty() && name != "." && name != "..") names.insert(name);
  }
  return names;
}

// The sources live on the working folder's file system (the file road
// leaves tmpfs out), below `top`: tree, and copy1..copy3 taken before each
// of its three backups, which `backup(point)` makes.
void ThreePoints(const std::string& top, const std::function<void(int)>& backup) {
  const std::string tree = top + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " && cd " + Quote(tree) +
               " && head -c 200000 /dev/urandom > sub/random.bin && echo one > one.txt && ln one.txt hard.txt"
               " && ln -s sub/random.bin link && setfattr -n user.note -v hello one.txt && echo made"),
            "made\n");
  const char* const changes[] = {":", "echo two > two.txt && rm hard.txt", "rm -r sub && echo three >> one.txt"};
  for (int point = 1; point <= 3; ++point) {
    SCOPED_TRACE(point);
    ASSERT_EQ(Sh("cd " + Quote(tree) + " && " + changes[point - 1] + " && cp -a . " +
                 Quote(top + "/copy" + std::to_string(point))),
              "");
    backup(point);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::string Diff(const std::string& expected, const std::string& actual) {
  return Sh("diff -r --no-dereference " + Quote(expected) + " " + Quote(actual) + " && cd " + Quote(expected) +
            " && getfattr -h -R -d -m - . > /tmp/kestrom-test-xa-$$ && cd " + Quote(actual) +
            " && getfattr -h -R -d -m - . | diff /tmp/kestrom-test-xa-$$ -; r=$?; rm -f /tmp/kestrom-test-xa-$$; exit $r");
}

// A folder below the working directory, for the sources.
std::string WorkFolder() {
  char pattern[] = "uri_operations_peers_test.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) return "";
  char real[PATH_MAX];
  return realpath(made, real) ? std::string(real) : std::string(made);
}

// smbnetfs's folders below `top`, where the test's process can look once
// the child has ended.
std::string RunFolder(const std::string& top) { return top + "/ksamba-run"; }

void AgainstSamba(const std::string& top) {
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string program = Testing::SourcePath("testing/ksamba");
  const char* candidates[] = {program.c_str(), nullptr};
  LinuxEx::KSambaBin::SetProgramCandidates(candidates);
  setenv("KSAMBA_SMB_CONF", peers.ClientConf().c_str(), 1);
  setenv("KSAMBA_LOG", peers.Scratch("ksamba.log").c_str(), 1);
  setenv("KSAMBA_RUN_DIR", RunFolder(top).c_str(), 1);
  SambaBrowserImpl::SetWinsServerSource([](std::vector<std::string>& servers) { servers.clear(); });
  UnixNet::InstallNetworkEntries();
  ASSERT_TRUE(WaitUntil(Testing::KsambaListsMasters, 90));
  auto browser = std::make_unique<SambaBrowserImpl>();
  SambaBrowsing::UseBrowser(browser.get());
  const std::string service = "//" + std::string(SambaPeers::kServerAddress) + "/rw";
  std::string out;
  ASSERT_EQ(peers.Smbclient(service, "mkdir dir; mkdir back", &out, true), 0) << out;

  Testing::RecordingTraceSink trace;
  const std::string uri = std::string("smb://") + SambaPeers::kServerAddress + "/rw/dir/arch";
  const auto target = [&](DaProcessor::Backup& backup) {
    backup.SetSplitSize(64 << 10);
    backup.SetNetUsername(S(SambaPeers::kUser));
    backup.SetNetPassword(S(SambaPeers::kPassword));
    return backup.SelectTargetUri(S(uri));
  };
  const auto archive = [&](DaProcessor::Restore& restore) {
    restore.SetNetUsername(S(SambaPeers::kUser));
    restore.SetNetPassword(S(SambaPeers::kPassword));
    return restore.SelectArchiveUri(S(uri));
  };
  ThreePoints(top, [&](int point) { ASSERT_EQ(RunBackup(target, top + "/tree", point == 1 ? 0 : 1), ""); });
  if (::testing::Test::HasFatalFailure()) return;
  std::string listing;
  std::set<std::string> volumes;
  ASSERT_TRUE(WaitUntil(
      [&] {
        listing.clear();
        volumes = peers.Smbclient(service, "cd dir; ls", &listing, true) == 0 ? SmbclientNames(listing)
                                                                                : std::set<std::string>();
        return volumes.size() >= 3;
      },
      60))
      << listing;
  EXPECT_TRUE(volumes.count("arch1")) << listing;
  for (int point = 1; point <= 3; ++point) {
    SCOPED_TRACE(point);
    const std::string into = peers.Scratch("back" + std::to_string(point));
    ASSERT_EQ(RunRestore(archive, point, into), "");
    EXPECT_EQ(Diff(top + "/copy" + std::to_string(point), into + top + "/tree"), "");
  }

  // A tree into a folder of the share, the destination's credentials
  // handed to the tree; smbclient reads back what the server holds. The
  // share is mounted by a real client (smbnetfs), which makes no links and
  // keeps no extended attributes: the tree holds files and folders alone,
  // point 2's.
  ASSERT_EQ(Sh("mkdir -p " + Quote(top + "/plain/sub") + " && cd " + Quote(top + "/copy2") +
               " && cp one.txt two.txt " + Quote(top + "/plain") + " && cp sub/random.bin " + Quote(top + "/plain/sub")),
            "");
  const std::string plainUri = std::string("smb://") + SambaPeers::kServerAddress + "/rw/dir/plain";
  ASSERT_EQ(RunBackup(
                [&](DaProcessor::Backup& backup) {
                  backup.SetNetUsername(S(SambaPeers::kUser));
                  backup.SetNetPassword(S(SambaPeers::kPassword));
                  return backup.SelectTargetUri(S(plainUri));
                },
                top + "/plain", 0),
            "");
  const auto plain = [&](DaProcessor::Restore& restore) {
    restore.SetNetUsername(S(SambaPeers::kUser));
    restore.SetNetPassword(S(SambaPeers::kPassword));
    return restore.SelectArchiveUri(S(plainUri));
  };
  const std::string destination = std::string("smb://") + SambaPeers::kServerName + "/rw/back";
  ASSERT_EQ(RunRestore(plain, 1, destination,
                       [](DaProcessor::Restore& restore) {
                         restore.SetDestinationUsername(S(SambaPeers::kUser));
                         restore.SetDestinationPassword(S(SambaPeers::kPassword));
                         restore.SetUseCommonRoot(true);
                       }),
            "") << [&] {
    std::string t;
    for (const Testing::RecordedEvent& event : trace.Events()) {
      t += event.text + " | " + OperationRoad::Chain(event.error) + "\n";
      for (const Testing::RecordedField& field : event.fields) t += "  " + field.text + "\n";
    }
    return t;
  }();
  const std::string fetched = peers.Scratch("fetched");
  ASSERT_EQ(mkdir(fetched.c_str(), 0700), 0);
  const std::string inShare = "back";
  // smbclient gives files and folders, not links or extended attributes.
  const char* const files[] = {"one.txt", "two.txt", "sub/random.bin"};
  // The folder was chosen by its name, not with everything in it ("plain",
  // not "plain/"): below the common root it comes back as itself.
  const auto same = [&](const char* file) {
    return Sh("cmp " + Quote(top + "/copy2/" + file) + " " + Quote(fetched + "/plain/" + file));
  };
  // The mount writes through to the server: the files are there whole
  // once the restore has ended.
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (peers.Smbclient(service, "prompt off; recurse on; cd " + inShare + "; mget *", &out, true, fetched) != 0)
          return false;
        for (const char* file : files)
          if (!same(file).empty()) return false;
        return true;
      },
      60))
      << out;
  for (const char* file : files) EXPECT_EQ(same(file), "") << file;

  std::string shown;
  for (const Testing::RecordedEvent& event : trace.Events()) {
    shown += event.text + "\n";
    for (const Testing::RecordedField& field : event.fields) shown += field.text + "\n";
    shown += OperationRoad::Chain(event.error) + "\n";
  }
  EXPECT_EQ(shown.find(SambaPeers::kPassword), std::string::npos) << shown;
  EXPECT_EQ(Sh("grep -c -F -- " + Quote(SambaPeers::kPassword) + " " + Quote(peers.Scratch("ksamba.log"))), "0\n");

  // The child ends with _exit: the browser, which the tree's delayed
  // unmounts still use, and those mounts are left to the process's end,
  // which ends them (the test looks once the child is gone).
  browser.release();
}

void AgainstGanesha(const std::string& top) {
  Testing::NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  Testing::TempDir state;
  setenv("KESTROM_NFS_FAKE_DIR", state.Path().c_str(), 1);
  const std::string fakes = Testing::SourcePath("testing/nfs-fake");
  NfsDetails::SetMountPrograms(fakes + "/mount", fakes + "/umount");
  UnixNet::InstallNetworkEntries();
  const std::string exported = peers.ExportDir("rw");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(exported + "/dir") + " && chmod -R a+rwX " + Quote(exported)), 0);

  // The NFS tree names a folder inside an export after a colon, as a mount
  // names "server:/export".
  const std::string uri = std::string("nfs://") + Testing::NfsPeers::kServerAddress + exported + ":dir/arch";
  const auto target = [&](DaProcessor::Backup& backup) {
    backup.SetSplitSize(64 << 10);
    return backup.SelectTargetUri(S(uri));
  };
  const auto archive = [&](DaProcessor::Restore& restore) { return restore.SelectArchiveUri(S(uri)); };
  ThreePoints(top, [&](int point) {
    ASSERT_EQ(RunBackup(target, top + "/tree", point == 1 ? 0 : 1), "");
    // The export's files reach the server at the delayed unmount.
    ASSERT_TRUE(WaitUntil([&] { return Testing::RunShell("ls " + Quote(state.Path()) + " | grep -q '[.]url$'") != 0; },
                          60));
    if (point == 1) {
      ASSERT_EQ(Sh("cp " + Quote(exported + "/dir/arch1") + " " + Quote(top + "/first.copy")), "");
    }
  });
  if (::testing::Test::HasFatalFailure()) return;
  for (int point = 1; point <= 3; ++point) {
    SCOPED_TRACE(point);
    const std::string into = peers.Scratch("back" + std::to_string(point));
    ASSERT_EQ(RunRestore(archive, point, into), "");
    EXPECT_EQ(Diff(top + "/copy" + std::to_string(point), into + top + "/tree"), "");
  }

  // On the server: several volumes, three points, the first volume as the
  // full backup left it.
  EXPECT_GE(std::stoi(Sh("ls " + Quote(exported + "/dir") + " | grep -c '^arch'")), 3);
  const std::string joined = peers.Scratch("joined");
  EXPECT_EQ(Sh("python3 " + Quote(Testing::SourcePath("tests/processor/backup") + "/join_volumes.py") + " " +
               Quote(exported + "/dir/arch") + " > " + Quote(joined) + " && python3 " +
               Quote(Testing::SourcePath("tests/archive") + "/decode_file_archive.py") + " --pits " + Quote(joined) +
               " | jq -r '.pits[] | .title.backup_type'"),
            "2\n0\n0\n");
  EXPECT_EQ(Sh("cmp " + Quote(exported + "/dir/arch1") + " " + Quote(top + "/first.copy")), "");
  NfsDetails::SetMountPrograms("", "");
  unsetenv("KESTROM_NFS_FAKE_DIR");
}

TEST(UriOperationsOnSamba, ThreePointsBySmbUriRestoreAndAPointGoesIntoTheShareWithNoPasswordShown) {
  ASSERT_EQ(Testing::MissingPrograms({"smbclient", "nmblookup", "smbd", "nmbd", "cmp", "diff", "head", "cp",
                                      "setfattr", "getfattr"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt([&] { AgainstSamba(top); }));
  // Mounts still up when the child ended went with it, and every smbnetfs
  // that served them: none serves a folder of the child's any more.
  EXPECT_TRUE(WaitUntil([&] { return Testing::ProcessesNaming(RunFolder(top) + "/").empty(); }, 60))
      << Sh("ps -o pid,ppid,etime,args -p \"$(pgrep -d, smbnetfs)\"");
  EXPECT_TRUE(WaitUntil([&] { return Sh("ls -A " + Quote(RunFolder(top))).empty(); }, 60))
      << Sh("ls -lA " + Quote(RunFolder(top)));
  // One that failed to end would keep its namespace, and so itself, for
  // ever.
  for (int pid : Testing::ProcessesNaming(RunFolder(top) + "/")) kill(pid, SIGTERM);
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

TEST(UriOperationsOnGanesha, ThreePointsByNfsUriThroughTheNfsTreeRestoreAndDecodeOnTheServer) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "nfs-ls", "nfs-cp", "cmp", "cp", "diff", "head",
                                      "python3", "jq", "setfattr", "getfattr"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt([&] { AgainstGanesha(top); }));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

}  // namespace uri_operations_peers_test
