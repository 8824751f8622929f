// The host tool's file road with a real smbd as its target and its source,
// as a host has a share: mounted under a local path, here by smbnetfs (a
// FUSE client; this kernel has no CIFS client) in a network and a mount
// namespace of the test's own. `kestrom-host file-backup` writes an archive
// and an appended point into the share, smbclient lists the volume and
// fetches it equal to what the share's folder holds, and `file-restore`
// brings each point back equal to the tree at its time. The password shows
// in no output of the tool. (A folder of such a share is no source here:
// smbnetfs answers every extended-attribute call with EIO, which a backup
// rightly takes for an I/O error.)

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/unix/posix_dir.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/archive_operation.h"
#include "testing/child_process.h"
#include "testing/nfs_peers.h"
#include "testing/private_mounts.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace host_file_road_peers_test {

using Testing::Quote;
using Testing::SambaPeers;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

using Testing::WaitUntil;

// The tool's exit status; its output and log in `output`. `environment`:
// assignments put before the tool's command line.
int Tool(const std::string& arguments, std::string* output, const std::string& environment = "") {
  int status = -1;
  *output = Testing::Capture(environment + "VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + std::string(KESTROM_HOST_TOOL) +
                                 " " + arguments + " 2>&1",
                             &status);
  // Capture gives the exit status itself (-1 when the tool did not exit):
  // decoding it again as a wait status made every nonzero code 1000 more.
  return status;
}

// What became of a tool whose server was taken away while it wrote.
struct ServerGone {
  bool writing = false;  // the new volume held bytes when the server went
  bool ended = false;    // the tool ended within its grace
  int status = 0;        // its wait status
};

// Runs `command` (a shell line that writes the tool's output where it
// says) in slices of 5 ms between pauses of 45 ms until `newest` holds
// bytes (120 s at most), so that the server goes part way through the
// volume on any machine and build; then `takeAway` takes the server, the
// tool runs on and is waited for `grace` seconds from the server's going
// (`fromGoing`), else from the end of those 120 s. A tool still running
// then is the fault itself: it goes, with every process naming `clients`
// (the share or NFS client under it), so that nothing outlives the test.
void TakeServerUnderTool(const std::string& command, const std::string& newest, const std::function<void()>& takeAway,
                         int grace, bool fromGoing, const std::string& clients, ServerGone& gone) {
  const pid_t tool = fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!gone.ended && !gone.writing && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(tool, SIGSTOP);
    struct stat st {};
    gone.writing = stat(newest.c_str(), &st) == 0 && st.st_size > 0;
    if (!gone.writing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(45));
      kill(tool, SIGCONT);
    }
    gone.ended = waitpid(tool, &gone.status, WNOHANG) == tool;
  }
  takeAway();
  kill(tool, SIGCONT);
  const auto deadline = (fromGoing ? std::chrono::steady_clock::now() : until) + std::chrono::seconds(grace);
  while (!gone.ended && std::chrono::steady_clock::now() < deadline) {
    gone.ended = waitpid(tool, &gone.status, WNOHANG) == tool;
    if (!gone.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!gone.ended) {
    kill(tool, SIGKILL);
    waitpid(tool, &gone.status, 0);
    for (int pid : Testing::ProcessesNaming(clients)) kill(pid, SIGKILL);
  }
}

// A folder below the working directory (a file backup leaves tmpfs out).
std::string WorkFolder() {
  char pattern[] = "host_file_road_peers_test.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) return "";
  char real[PATH_MAX];
  return realpath(made, real) ? std::string(real) : std::string(made);
}

void OnShare(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string service = "//" + std::string(SambaPeers::kServerAddress) + "/rw";
  std::string out;
  ASSERT_EQ(peers.Smbclient(service, "mkdir backups", &out, true), 0) << out;

  // smbnetfs with the client configuration and the user's credentials in
  // its own folder.
  const std::string conf = peers.Scratch("home/.smb");
  const std::string mnt = peers.Scratch("mnt");
  ASSERT_EQ(Sh("mkdir -p " + Quote(conf) + " " + Quote(mnt) + " && cp " + Quote(peers.ClientConf()) + " " +
               Quote(conf + "/smb.conf") + " && printf 'include \"smbnetfs.auth\"\\nsmb_query_browsers false\\n' > " +
               Quote(conf + "/smbnetfs.conf") + " && printf 'auth \"%s\" \"%s\"\\n' " + Quote(SambaPeers::kUser) +
               " " + Quote(SambaPeers::kPassword) + " > " + Quote(conf + "/smbnetfs.auth") + " && chmod 600 " +
               Quote(conf) + "/* && HOME=" + Quote(peers.Scratch("home")) + " SMB_CONF_PATH=" + Quote(conf + "/smb.conf") +
               " smbnetfs " + Quote(mnt) + " -o config=" + Quote(conf + "/smbnetfs.conf") +
               ",log_file=" + Quote(peers.Scratch("smbnetfs.log")) + " && echo mounted"),
            "mounted\n");
  const std::string share = mnt + "/" + SambaPeers::kServerAddress + "/rw";
  ASSERT_TRUE(WaitUntil([&] { return Testing::RunShell("test -d " + Quote(share + "/backups")) == 0; }, 30))
      << Sh("ls -la " + Quote(mnt) + "; cat " + Quote(peers.Scratch("smbnetfs.log")) + " | tail -20");

  // An archive written into the share and restored from it.
  const std::string tree = top + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " && head -c 500000 /dev/urandom > " + Quote(tree + "/sub/big") +
               " && echo small > " + Quote(tree + "/small") + " && ln -s small " + Quote(tree + "/link") +
               " && echo ok"),
            "ok\n");
  const std::string archive = share + "/backups/A.kst";
  std::string shown;
  ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(top + "/copy1") + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-backup " + Quote(archive) + " " + Quote(tree + "/"), &out), 0) << out;
  shown += out;
  ASSERT_EQ(Sh("echo more >> " + Quote(tree + "/small") + " && rm " + Quote(tree + "/link") + " && cp -a " + Quote(tree) +
               " " + Quote(top + "/copy2") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Quote(archive) + " " + Quote(tree + "/"), &out), 0) << out;
  shown += out;
  std::string listing;
  ASSERT_EQ(peers.Smbclient(service, "cd backups; ls", &listing, true), 0) << listing;
  EXPECT_NE(listing.find("A.kst"), std::string::npos) << listing;
  const std::string fetched = peers.Scratch("fetched");
  ASSERT_EQ(mkdir(fetched.c_str(), 0700), 0);
  ASSERT_EQ(peers.Smbclient(service, "cd backups; get A.kst", &out, true, fetched), 0) << out;
  EXPECT_EQ(Sh("cmp " + Quote(fetched + "/A.kst") + " " + Quote(peers.ShareDir("rw") + "/backups/A.kst")), "");
  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    const std::string into = top + "/R" + std::to_string(point);
    EXPECT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Quote(archive) + " " + Quote(into), &out), 0)
        << out;
    shown += out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(top + "/copy" + std::to_string(point)) + " " + Quote(into)), "");
  }
  EXPECT_EQ(shown.find(SambaPeers::kPassword), std::string::npos) << shown;

  EXPECT_EQ(Testing::RunShell("fusermount -u " + Quote(mnt) + " || umount -l " + Quote(mnt)), 0);
}

TEST(HostFileRoadOnSamba, AShareMountedUnderALocalPathTakesTheArchiveAndGivesEachPointBack) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "smbd", "nmbd", "diff", "cmp", "head"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnShare(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}


// The tool's own share road: archives named "smb://HOST/SHARE/PATH", the
// share mounted by the library's browser through the SMB client program
// (smbnetfs here), the credentials from a file given by option.
std::string Listing(const std::string& folder) { return Sh("ls -1 " + Quote(folder) + " 2>&1"); }

// Names, sizes, modes, owners and modification times below `top`, and
// their extended attributes.
std::string Described(const std::string& top) {
  return Sh("cd " + Quote(top) + " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do stat -c '%n %F %s %a %u %g %Y' \"$f\"; done"
            " && getfattr -h -R -d -m - . 2>/dev/null");
}

// Each of the two points of the archive at `uri` restored equal to the copy
// taken at its time (top/copy1, top/copy2), then a disk archive at
// `diskUri` written into `onServer` and its image read back sector for
// sector. `options` goes before the archive in every call; what the tool
// printed is added to `shown`.
void ExpectPointsAndADiskComeBack(const std::string& top, const std::string& uri, const std::string& diskUri,
                                  const std::string& onServer, const std::string& options, const std::string& env,
                                  std::string* shown) {
  std::string out;
  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    const std::string into = top + "/R" + std::to_string(point);
    EXPECT_EQ(Tool("file-restore " + options + "--point " + std::to_string(point) + " " + Quote(uri) + " " + Quote(into),
                   &out, env),
              0)
        << out;
    *shown += out;
    const std::string copy = top + "/copy" + std::to_string(point);
    EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(copy) + " " + Quote(into)), "");
    EXPECT_EQ(Described(into), Described(copy));
  }
  const std::string image = top + "/disk.img";
  ASSERT_EQ(Sh("truncate -s 16M " + Quote(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Quote(image) +
               " && mkfs.fat --offset 2048 " + Quote(image) + " 14336 >/dev/null 2>&1 && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("backup --raw " + options + Quote(diskUri) + " " + Quote(image), &out, env), 0) << out;
  *shown += out;
  EXPECT_NE(Listing(onServer).find("disk.kst"), std::string::npos);
  const std::string back = top + "/back.img";
  ASSERT_EQ(Tool("restore " + options + Quote(diskUri) + " " + Quote(back), &out, env), 0) << out;
  *shown += out;
  EXPECT_EQ(Sh("cmp " + Quote(image) + " " + Quote(back)), "");
}

// The browser knows a server by its NetBIOS name: nmbd must answer a node
// status query before the tool can name the server by address, and on a
// loaded machine it starts well after smbd.
::testing::AssertionResult NetbiosAnswers(const SambaPeers& peers) {
  const auto start = std::chrono::steady_clock::now();
  const bool answered = WaitUntil(
      [&] {
        return Sh("nmblookup -s " + Quote(peers.ClientConf()) + " -A " + SambaPeers::kServerAddress).find("<00>") !=
               std::string::npos;
      },
      90);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (answered) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no node status after " << waited.count() << " ms; nmbd's log:\n"
                                       << Sh("tail -40 " + Quote(peers.Scratch("server/log/log.nmbd"))) << "\nlast answer:\n"
                                       << Sh("nmblookup -d 3 -s " + Quote(peers.ClientConf()) + " -A " +
                                             SambaPeers::kServerAddress);
}

void ByUri(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_TRUE(NetbiosAnswers(peers));
  const std::string service = "//" + std::string(SambaPeers::kServerAddress) + "/rw";
  std::string out;
  ASSERT_EQ(peers.Smbclient(service, "mkdir backups", &out, true), 0) << out;
  const std::string client = Testing::SourcePath("testing/ksamba");
  const std::string env = "KESTROM_SMB_CLIENT=" + Quote(client) + " KSAMBA_SMB_CONF=" + Quote(peers.ClientConf()) +
                          " KSAMBA_RUN_DIR=" + Quote(peers.Scratch("run")) + " KSAMBA_LOG=" +
                          Quote(peers.Scratch("ksamba.log")) + " ";
  const std::string credentials = peers.Scratch("credentials");
  ASSERT_EQ(Sh("printf 'username = %s\\npassword = %s\\n' " + Quote(SambaPeers::kUser) + " " +
               Quote(SambaPeers::kPassword) + " > " + Quote(credentials) + " && chmod 600 " + Quote(credentials) +
               " && echo ok"),
            "ok\n");
  const std::string onServer = peers.ShareDir("rw") + "/backups";
  const std::string uri = std::string("smb://") + SambaPeers::kServerAddress + "/rw/backups/a.kfa";
  const std::string withCredentials = "--credentials " + Quote(credentials) + " ";

  // A wrong password, a server that is not there and a missing client
  // program: a clear error each, and nothing on the server.
  const std::string wrong = peers.Scratch("wrong");
  ASSERT_EQ(Sh("printf 'username = tuser\\npassword = Not-it5\\n' > " + Quote(wrong) + " && chmod 600 " + Quote(wrong)), "");
  const std::string tree = top + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " && head -c 500000 /dev/urandom > " + Quote(tree + "/sub/big") +
               " && echo small > " + Quote(tree + "/small") + " && ln -s small " + Quote(tree + "/link") +
               " && setfattr -n user.note -v kept " + Quote(tree + "/small") + " && chmod 640 " + Quote(tree + "/small") +
               " && echo ok"),
            "ok\n");
  std::string shown;
  EXPECT_EQ(Tool("file-backup --credentials " + Quote(wrong) + " " + Quote(uri) + " " + Quote(tree + "/"), &out, env), 20);
  shown += out;
  EXPECT_NE(out.find("denied"), std::string::npos) << out;
  EXPECT_NE(out.find("the share refused the user tuser"), std::string::npos) << out;
  // With no user at all the tool names where one is given.
  EXPECT_EQ(Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &out,
                 env + "KESTROM_SHARE_USER= KESTROM_SHARE_PASSWORD= "),
            20);
  EXPECT_NE(out.find("no user and password were given for the share: --credentials FILE"), std::string::npos) << out;
  EXPECT_NE(Tool("file-backup " + withCredentials + Quote(std::string("smb://") + Testing::NetNamespacePair::kSilentAddress + "/rw/backups/a.kfa") + " " +
                     Quote(tree + "/"),
                 &out, env),
            0);
  EXPECT_NE(out.find(std::string("cannot be found: ") + Testing::NetNamespacePair::kSilentAddress), std::string::npos) << out;
  EXPECT_NE(Tool("file-backup " + withCredentials + Quote(uri) + " " +
                     Quote(tree + "/"),
                 &out, "KESTROM_SMB_CLIENT=/nonexistent/ksamba "),
            0);
  EXPECT_NE(out.find("/nonexistent/ksamba"), std::string::npos) << out;
  EXPECT_NE(out.find("installs it: cmake --install"), std::string::npos) << out;
  EXPECT_NE(Tool("file-backup " + withCredentials + Quote(std::string("smb://tuser:x@") + Testing::NetNamespacePair::kServerAddress + "/rw/backups/a.kfa") + " " +
                     Quote(tree + "/"),
                 &out, env),
            0);
  EXPECT_NE(out.find("credentials go beside it"), std::string::npos) << out;
  EXPECT_EQ(Listing(onServer), "");

  // Two points, each restored equal to a copy taken at its time.
  ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(top + "/copy1") + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-backup " + withCredentials + Quote(uri) + " " + Quote(tree + "/"), &out, env), 0) << out;
  shown += out;
  ASSERT_EQ(Sh("echo more >> " + Quote(tree + "/small") + " && rm " + Quote(tree + "/link") + " && echo new > " +
               Quote(tree + "/sub/new") + " && cp -a " + Quote(tree) + " " + Quote(top + "/copy2") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + withCredentials + Quote(uri) + " " + Quote(tree + "/"), &out, env), 0)
      << out;
  shown += out;
  const std::string volumes = Listing(onServer);
  EXPECT_NE(volumes.find("a.kfa"), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("a2.kfa"), std::string::npos) << volumes;
  ASSERT_NO_FATAL_FAILURE(ExpectPointsAndADiskComeBack(
      top, uri, std::string("smb://") + SambaPeers::kServerAddress + "/rw/backups/disk.kst", onServer, withCredentials,
      env, &shown));
  // `info --json` names each archive as the user did: the folder the share
  // was mounted on is gone once the tool ends.
  for (const std::string& listed : {uri, std::string("smb://") + SambaPeers::kServerAddress + "/rw/backups/disk.kst"}) {
    EXPECT_EQ(Tool("info --json " + withCredentials + Quote(listed), &out, env), 0) << out;
    EXPECT_NE(out.find("{\"archive\": \"" + listed + "\""), std::string::npos) << out;
    EXPECT_EQ(out.find(".mnt_net_"), std::string::npos) << out;
  }

  // The mounts were smbnetfs's, and every one is gone with the tool.
  const std::string log = Sh("cat " + Quote(peers.Scratch("ksamba.log")));
  EXPECT_NE(log.find("by smbnetfs"), std::string::npos) << log;
  EXPECT_EQ(log.find("tmpfs"), std::string::npos) << log;
  EXPECT_EQ(Sh("grep -c smbnetfs /proc/self/mountinfo"), "0\n");
  EXPECT_EQ(shown.find(SambaPeers::kPassword), std::string::npos) << shown;
  EXPECT_EQ(log.find(SambaPeers::kPassword), std::string::npos);
  // A new backup onto the archive is refused in words and a log that name
  // it by its URI, never by the folder the share is mounted on.
  EXPECT_NE(Tool("file-backup " + withCredentials + Quote(uri) + " " + Quote(tree + "/"), &out, env), 0);
  EXPECT_NE(out.find("archive's name " + uri + " is taken"), std::string::npos) << out;
  EXPECT_EQ(out.find(".mnt_net_"), std::string::npos) << out;

  // A share the server does not have, and a server whose SMB service
  // stopped: each ends in words with the code of a share that is not
  // ready, and nothing new is on the server. (The first said only that
  // the drive was not ready; a stopped server ended 64, its errno detail
  // taken for the failure's code.)
  const std::string listed = Listing(onServer);
  const std::string server = std::string("smb://") + SambaPeers::kServerAddress;
  EXPECT_EQ(Tool("info " + withCredentials + Quote(server + "/nosuch/backups/a.kfa"), &out, env), 11) << out;
  EXPECT_NE(out.find("cannot be mounted: 'nosuch'"), std::string::npos) << out;
  EXPECT_NE(out.find("The server has no share of this name."), std::string::npos) << out;
  peers.StopSmbd();
  EXPECT_EQ(Tool("file-backup " + withCredentials + Quote(server + "/rw/backups/b.kfa") + " " + Quote(tree + "/"), &out, env),
            11)
      << out;
  EXPECT_NE(out.find("Host is down"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to translate"), std::string::npos) << out;
  EXPECT_EQ(Listing(onServer), listed);
}

TEST(HostShareUriOnSamba, ArchivesNamedBySmbUriAreWrittenAppendedAndRestoredThroughSmbnetfs) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "cmp", "getfattr",
                                      "setfattr", "sfdisk", "mkfs.fat", "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { ByUri(top); }, 400));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}


// Many archives of one share written, appended and restored at the same
// time by separate runs of the tool, each run mounting the share anew right
// after the last one let it go: every point restores its own content, never
// another point's (a share client that wrote its files back after the
// unmount once gave point 2 the content of point 3).
void Concurrently(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_TRUE(NetbiosAnswers(peers));
  std::string out;
  ASSERT_EQ(peers.Smbclient("//" + std::string(SambaPeers::kServerAddress) + "/rw", "mkdir many", &out, true), 0) << out;
  // The credentials by the environment, which no command line shows.
  setenv("KESTROM_SHARE_USER", SambaPeers::kUser, 1);
  setenv("KESTROM_SHARE_PASSWORD", SambaPeers::kPassword, 1);
  const std::string env = "KESTROM_SMB_CLIENT=" + Quote(Testing::SourcePath("testing/ksamba")) + " KSAMBA_SMB_CONF=" +
                          Quote(peers.ClientConf()) + " KSAMBA_RUN_DIR=" + Quote(peers.Scratch("run")) + " ";
  constexpr int kWorkers = 6;
  constexpr int kRounds = 3;
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::string& failed = failures[w];
      for (int r = 0; r < kRounds && failed.empty(); ++r) {
        const std::string name = std::to_string(w) + "-" + std::to_string(r);
        const std::string base = top + "/w" + name;
        const std::string tree = base + "/tree";
        // Not ending in a digit: "a0-1.kfa"'s second volume is "a0-2.kfa",
        // the next round's archive, which a new backup would refuse.
        const std::string uri = std::string("smb://") + SambaPeers::kServerAddress + "/rw/many/a" + name + "-points.kfa";
        std::string said;
        // Point 1 and point 2 differ in every file, so that either restored
        // with the other's content shows.
        if (Sh("mkdir -p " + Quote(tree + "/sub") + " && head -c 150000 /dev/urandom > " + Quote(tree + "/sub/data") +
               " && echo " + Quote("point 1 of " + name) + " > " + Quote(tree + "/which") + " && cp -a " + Quote(tree) +
               " " + Quote(base + "/copy1")) != "" ||
            Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &said, env) != 0) {
          failed = "backup " + name + ": " + said;
          break;
        }
        if (Sh("head -c 150001 /dev/urandom > " + Quote(tree + "/sub/data") + " && echo " + Quote("point 2 of " + name) +
               " > " + Quote(tree + "/which") + " && cp -a " + Quote(tree) + " " + Quote(base + "/copy2")) != "" ||
            Tool("file-backup --append " + Quote(uri) + " " + Quote(tree + "/"), &said, env) != 0) {
          failed = "append " + name + ": " + said;
          break;
        }
        for (int point : {2, 1}) {
          const std::string into = base + "/R" + std::to_string(point);
          if (Tool("file-restore --point " + std::to_string(point) + " " + Quote(uri) + " " + Quote(into), &said, env) != 0) {
            failed = "restore " + name + " point " + std::to_string(point) + ": " + said;
            break;
          }
          const std::string differs = Sh("diff -r --no-dereference " + Quote(base + "/copy" + std::to_string(point)) + " " +
                                         Quote(into));
          if (!differs.empty()) {
            failed = "point " + std::to_string(point) + " of " + name + " restored other content: " + differs;
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
  EXPECT_EQ(Sh("grep -c smbnetfs /proc/self/mountinfo"), "0\n");
}

TEST(HostShareUriOnSamba, ConcurrentRunsOnOneShareRestoreEachPointsOwnContent) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "python3"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { Concurrently(top); }, 500));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}


// An SMB server that dies (every smbd killed at once) while an append writes
// its new volume: a file backup and a disk backup each end in bounded time
// with the code of the road's failed write (26, 25), the earlier volumes
// stay byte for byte as they were, and once the server is back the next
// command takes the dead append's volume away and the earlier point
// restores. The tool runs in slices of 5 ms between pauses of 45 ms, so that
// the server dies part way through the volume on any machine and build.
void ServerDiesUnderAnAppend(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_TRUE(NetbiosAnswers(peers));
  std::string out;
  ASSERT_EQ(peers.Smbclient("//" + std::string(SambaPeers::kServerAddress) + "/rw", "mkdir backups", &out, true), 0)
      << out;
  const std::string env = "KESTROM_SHARE_USER=" + Quote(SambaPeers::kUser) + " KESTROM_SHARE_PASSWORD=" +
                          Quote(SambaPeers::kPassword) + " KESTROM_SMB_CLIENT=" +
                          Quote(Testing::SourcePath("testing/ksamba")) + " KSAMBA_SMB_CONF=" + Quote(peers.ClientConf()) +
                          " KSAMBA_RUN_DIR=" + Quote(peers.Scratch("run")) + " ";
  const std::string onServer = peers.ShareDir("rw") + "/backups";
  const std::string share = std::string("smb://") + SambaPeers::kServerAddress + "/rw/backups/";
  const std::string tree = top + "/tree", grown = top + "/grown";
  const std::string image = top + "/disk.img", large = top + "/large.img";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree) + " && echo small > " + Quote(tree + "/small") + " && cp -a " + Quote(tree) +
               " " + Quote(grown) + " && head -c 33554432 /dev/urandom > " + Quote(grown + "/large") +
               " && truncate -s 1M " + Quote(image) + " && head -c 33554432 /dev/urandom > " + Quote(large) +
               " && echo ok"),
            "ok\n");
  struct Road {
    std::string first, append, archive, newest;
    int code;
  } const roads[] = {
      {"file-backup " + Quote(share + "a.kfa") + " " + Quote(tree + "/"),
       "file-backup --append " + Quote(share + "a.kfa") + " " + Quote(grown + "/"), "a.kfa", "a2.kfa", 26},
      {"backup --raw " + Quote(share + "d.kst") + " " + Quote(image),
       "backup --raw --append " + Quote(share + "d.kst") + " " + Quote(large), "d.kst", "d2.kst", 25},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.append);
    ASSERT_EQ(Tool(road.first, &out, env), 0) << out;
    const std::string kept = top + "/kept-" + road.archive;
    ASSERT_EQ(Sh("cp " + Quote(onServer + "/" + road.archive) + " " + Quote(kept) + " && echo ok"), "ok\n");
    const std::string newest = onServer + "/" + road.newest;
    const std::string died = top + "/died-" + road.archive + ".out";
    const std::string command = "exec env " + env + "VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " +
                                std::string(KESTROM_HOST_TOOL) + " " + road.append + " > " + Quote(died) + " 2>&1";
    ServerGone gone;
    ASSERT_NO_FATAL_FAILURE(
        TakeServerUnderTool(command, newest, [&] { peers.KillSmbd(); }, 90, true, peers.Scratch("run"), gone));
    EXPECT_TRUE(gone.writing) << Sh("cat " + Quote(died));
    const int status = gone.status;
    const bool ended = gone.ended;
    const std::string said = Sh("cat " + Quote(died));
    EXPECT_TRUE(ended) << "the tool still ran 90 s after its server died\n" << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == road.code) << status << "\n" << said;
    EXPECT_EQ(said.find("Failed to translate"), std::string::npos) << said;
    // All the share's client says is an input/output error: the server,
    // asked again, is named as gone.
    EXPECT_NE(said.find("the server " + std::string(SambaPeers::kServerAddress) + " no longer answers"), std::string::npos)
        << said;
    EXPECT_EQ(Sh("cmp " + Quote(kept) + " " + Quote(onServer + "/" + road.archive)), "") << said;
    EXPECT_TRUE(WaitUntil([&] { return Sh("grep -c smbnetfs /proc/self/mountinfo") == "0\n"; }, 30));
    // Back again: the next command clears the dead append's volume, and
    // the first point reads.
    ASSERT_EQ(peers.StartSmbd(), "");
    EXPECT_EQ(Tool("info " + Quote(share + road.archive), &out, env), 0) << out;
    EXPECT_EQ(Listing(onServer).find(road.newest), std::string::npos) << Listing(onServer);
    EXPECT_EQ(Sh("cmp " + Quote(kept) + " " + Quote(onServer + "/" + road.archive)), "");
  }
  const std::string back = top + "/back.img";
  EXPECT_EQ(Tool("restore " + Quote(share + "d.kst") + " " + Quote(back), &out, env), 0) << out;
  EXPECT_EQ(Sh("cmp " + Quote(image) + " " + Quote(back)), "");
  const std::string restored = top + "/restored";
  EXPECT_EQ(Tool("file-restore " + Quote(share + "a.kfa") + " " + Quote(restored), &out, env), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(restored)), "");
}

TEST(HostShareUriOnSamba, AServerThatDiesUnderAnAppendEndsItAndKeepsTheEarlierPoints) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "cmp"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { ServerDiesUnderAnAppend(top); }, 500));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// An encrypted archive, which the host tool opens with no password (it has
// none to give): named by a share URI with the server's address or its
// NetBIOS name, or at its path in a share mounted under a local folder, the
// restore ends as on the local road, with the same result and the same
// words, and restores nothing.
class RoadOperation : public DaProcessor::ArchiveOperationImpl {
 public:
  RoadOperation() : ImageArchive(nullptr) {}
};

// Writes `source` into `folder`/`name` as an archive encrypted with
// `password`; empty on success, else what failed.
std::string EncryptedArchive(const std::string& folder, const std::string& name, const std::string& source,
                             const std::string& password) {
  posix_dir dir(folder);
  Processor::AutoRef<RoadOperation> op(new RoadOperation());
  op->SetIncrementType(0);
  op->SetPassword(Processor::String::FromUtf8(password));
  if (!op->SelectArchive(Processor::String::FromUtf8(name), &dir)) return "not selected";
  const unsigned int opened = op->OpenWrite();
  if (opened != DaProcessor::ImageArchive::kOpened) return "open result " + std::to_string(opened);
  DaProcessor::FileBackupBuilder* builder = op->GetImageStream()->GetFileBuilder();
  if (!builder) return "no file builder";
  posix_dir tree(source);
  const Common::Error error =
      builder->Write(&tree, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  return error.IsSuccess() ? "" : "write failed";
}

// What the tool itself says (its lines, not the library's log the tests
// echo), with the archive's name as the user gave it and the target's
// name put in words, which differ between the roads.
std::string Reason(const std::string& output, const std::string& archive, const std::string& target) {
  std::istringstream lines(output);
  std::string reason;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("kestrom-host: ", 0) != 0) continue;
    for (const auto& [name, word] : {std::pair(archive, "ARCHIVE"), std::pair(target, "TARGET")})
      for (std::size_t at; (at = line.find(name)) != std::string::npos;) line.replace(at, name.size(), word);
    reason += line + "\n";
  }
  return reason;
}

void EncryptedOnShare(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_TRUE(NetbiosAnswers(peers));
  const std::string tree = top + "/tree";
  const std::string local = top + "/local";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " " + Quote(local) + " && printf secret-words > " +
               Quote(tree + "/sub/a") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(EncryptedArchive(local, "E.kfa", tree, "s3cret-Pw"), "");
  ASSERT_NE(Testing::RunShell("grep -rq secret-words " + Quote(local)), 0);

  std::string out;
  const int localStatus = Tool("file-restore " + Quote(local + "/E.kfa") + " " + Quote(top + "/R0"), &out);
  EXPECT_NE(localStatus, 0) << out;
  const std::string localReason = Reason(out, local + "/E.kfa", top + "/R0");
  EXPECT_NE(localReason.find("password"), std::string::npos) << out;
  EXPECT_NE(Testing::RunShell("test -e " + Quote(top + "/R0")), 0);

  // The same volumes in the share's folder on the server.
  const std::string onServer = peers.ShareDir("rw") + "/backups";
  ASSERT_EQ(Sh("mkdir -p " + Quote(onServer) + " && cp " + Quote(local) + "/* " + Quote(onServer) + " && chmod -R a+rwX " +
               Quote(onServer) + " && echo ok"),
            "ok\n");
  const std::string server = Sh("ls " + Quote(onServer));
  const std::string credentials = peers.Scratch("credentials");
  ASSERT_EQ(Sh("printf 'username = %s\\npassword = %s\\n' " + Quote(SambaPeers::kUser) + " " +
               Quote(SambaPeers::kPassword) + " > " + Quote(credentials) + " && chmod 600 " + Quote(credentials) +
               " && echo ok"),
            "ok\n");
  const std::string env = "KESTROM_SMB_CLIENT=" + Quote(Testing::SourcePath("testing/ksamba")) + " KSAMBA_SMB_CONF=" +
                          Quote(peers.ClientConf()) + " KSAMBA_RUN_DIR=" + Quote(peers.Scratch("run")) + " ";
  // nmbd answers a node status query before it has registered its name:
  // the name road waits until a name query finds the server.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Sh("nmblookup -s " + Quote(peers.ClientConf()) + " " + SambaPeers::kServerName)
                   .find(std::string(SambaPeers::kServerAddress) + " ") != std::string::npos;
      },
      90));
  int n = 0;
  for (const std::string& host : {std::string(SambaPeers::kServerAddress), std::string(SambaPeers::kServerName)}) {
    SCOPED_TRACE(host);
    const std::string uri = "smb://" + host + "/rw/backups/E.kfa";
    const std::string into = top + "/R" + std::to_string(++n);
    EXPECT_EQ(Tool("file-restore --credentials " + Quote(credentials) + " " + Quote(uri) + " " + Quote(into), &out, env),
              localStatus)
        << out;
    EXPECT_EQ(Reason(out, uri, into), localReason);
    EXPECT_NE(Testing::RunShell("test -e " + Quote(into)), 0);
  }

  // At its path in the share mounted by smbnetfs.
  const std::string conf = peers.Scratch("home/.smb");
  const std::string mnt = peers.Scratch("mnt");
  ASSERT_EQ(Sh("mkdir -p " + Quote(conf) + " " + Quote(mnt) + " && cp " + Quote(peers.ClientConf()) + " " +
               Quote(conf + "/smb.conf") + " && printf 'include \"smbnetfs.auth\"\\nsmb_query_browsers false\\n' > " +
               Quote(conf + "/smbnetfs.conf") + " && printf 'auth \"%s\" \"%s\"\\n' " + Quote(SambaPeers::kUser) +
               " " + Quote(SambaPeers::kPassword) + " > " + Quote(conf + "/smbnetfs.auth") + " && chmod 600 " +
               Quote(conf) + "/* && HOME=" + Quote(peers.Scratch("home")) + " SMB_CONF_PATH=" + Quote(conf + "/smb.conf") +
               " smbnetfs " + Quote(mnt) + " -o config=" + Quote(conf + "/smbnetfs.conf") + " && echo mounted"),
            "mounted\n");
  const std::string mounted = mnt + "/" + SambaPeers::kServerAddress + "/rw/backups/E.kfa";
  ASSERT_TRUE(WaitUntil([&] { return Testing::RunShell("test -f " + Quote(mounted)) == 0; }, 60));
  EXPECT_EQ(Tool("file-restore " + Quote(mounted) + " " + Quote(top + "/R3"), &out), localStatus) << out;
  EXPECT_EQ(Reason(out, mounted, top + "/R3"), localReason);
  EXPECT_NE(Testing::RunShell("test -e " + Quote(top + "/R3")), 0);
  EXPECT_EQ(Testing::RunShell("fusermount -u " + Quote(mnt) + " || umount -l " + Quote(mnt)), 0);

  // Nothing written on the server by any of them.
  EXPECT_EQ(Sh("ls " + Quote(onServer)), server);
}

TEST(HostShareUriOnSamba, AnEncryptedArchiveOpenedWithoutItsPasswordEndsAsOnTheLocalRoad) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "grep",
                                      "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { EncryptedOnShare(top); }, 400));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// Whatever way a verb that mounts a share by URI ends (its work done, a
// refused password, an archive it cannot open, or the tool killed while
// the share is mounted), nothing of the mount is left once the tool is
// gone: no smbnetfs and no helper of it, no mount in the namespace, no
// mount point. A mount left by the tool's end is the worst of them: the
// smbnetfs that serves it sits in the namespace that holds it, so neither
// ever ends by itself.
struct MountCase {
  const char* name;
  const char* credentials;  // "right" or "wrong"
  const char* verb;         // "restore", "encrypted" or "killed"
  int status;               // the tool's exit status; -1: killed
};

// The mount points one run of ksamba's log names: "mounted //H/S on POINT by".
std::vector<std::string> MountPointsIn(const std::string& log) {
  std::vector<std::string> points;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t on = line.find(" on ");
    const std::size_t by = line.find(" by smbnetfs");
    if (line.find("mounted //") == std::string::npos || on == std::string::npos || by == std::string::npos || by < on)
      continue;
    points.push_back(line.substr(on + 4, by - on - 4));
  }
  return points;
}

std::string SmbnetfsMounts() { return Sh("grep fuse.smbnetfs /proc/self/mountinfo"); }

void EachEndLeavesNothing(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  // A mount this test leaves behind must not outlive it: smbnetfs would
  // hold the namespace, and the namespace smbnetfs.
  struct LetGo {
    ~LetGo() {
      (void)Testing::RunShell("grep fuse.smbnetfs /proc/self/mountinfo | while read -r a b c d point rest; do "
                              "umount -l \"$point\"; done");
    }
  } letGo;
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_TRUE(NetbiosAnswers(peers));
  const std::string tree = top + "/tree";
  const std::string local = top + "/local";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " " + Quote(local) + " && head -c 200000 /dev/urandom > " +
               Quote(tree + "/sub/big") + " && echo small > " + Quote(tree + "/small") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Quote(local + "/P.kfa") + " " + Quote(tree + "/"), &out), 0) << out;
  ASSERT_EQ(EncryptedArchive(local, "E.kfa", tree, "s3cret-Pw"), "");
  const std::string onServer = peers.ShareDir("rw") + "/backups";
  ASSERT_EQ(Sh("mkdir -p " + Quote(onServer) + " && cp " + Quote(local) + "/* " + Quote(onServer) + " && chmod -R a+rwX " +
               Quote(onServer) + " && echo ok"),
            "ok\n");
  const std::string right = peers.Scratch("right"), wrong = peers.Scratch("wrong");
  ASSERT_EQ(Sh("printf 'username = %s\\npassword = %s\\n' " + Quote(SambaPeers::kUser) + " " + Quote(SambaPeers::kPassword) +
               " > " + Quote(right) + " && printf 'username = tuser\\npassword = Not-it5\\n' > " + Quote(wrong) +
               " && chmod 600 " + Quote(right) + " " + Quote(wrong) + " && echo ok"),
            "ok\n");
  // The killed tool waits on its disk image, a FIFO nobody writes, after
  // the share is mounted.
  const std::string fifo = top + "/disk.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string run = peers.Scratch("run");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Sh("nmblookup -s " + Quote(peers.ClientConf()) + " " + SambaPeers::kServerName)
                   .find(std::string(SambaPeers::kServerAddress) + " ") != std::string::npos;
      },
      90));

  const MountCase cases[] = {
      {SambaPeers::kServerAddress, "right", "restore", 0},   {SambaPeers::kServerName, "right", "restore", 0},
      {SambaPeers::kServerAddress, "wrong", "restore", -2},  {SambaPeers::kServerName, "wrong", "restore", -2},
      {SambaPeers::kServerAddress, "right", "encrypted", -2}, {SambaPeers::kServerName, "right", "encrypted", -2},
      {SambaPeers::kServerAddress, "right", "killed", -1},   {SambaPeers::kServerName, "right", "killed", -1},
  };
  int n = 0;
  for (const MountCase& c : cases) {
    const std::string label = std::string(c.name) + " " + c.credentials + " " + c.verb;
    SCOPED_TRACE(label);
    const std::string log = peers.Scratch("ksamba-" + std::to_string(++n) + ".log");
    const std::string env = "KESTROM_SMB_CLIENT=" + Quote(Testing::SourcePath("testing/ksamba")) + " KSAMBA_SMB_CONF=" +
                            Quote(peers.ClientConf()) + " KSAMBA_RUN_DIR=" + Quote(run) + " KSAMBA_LOG=" + Quote(log) + " ";
    const std::string credentials = "--credentials " + Quote(std::string(c.credentials) == "right" ? right : wrong) + " ";
    const std::string share = std::string("smb://") + c.name + "/rw/backups/";
    const std::string into = top + "/R" + std::to_string(n);
    if (std::string(c.verb) == "killed") {
      const std::string command = "exec env " + env + "VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " +
                                  std::string(KESTROM_HOST_TOOL) + " backup --raw " + credentials +
                                  Quote(share + "K" + std::to_string(n) + ".kst") + " " + Quote(fifo) + " > " +
                                  Quote(into + ".out") + " 2>&1";
      const pid_t tool = fork();
      ASSERT_GE(tool, 0);
      if (tool == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      // Killed once ksamba has mounted the share for it.
      const bool mounted = WaitUntil([&] { return !MountPointsIn(Sh("cat " + Quote(log))).empty(); }, 90);
      kill(tool, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(tool, &status, 0), tool);
      ASSERT_TRUE(mounted) << Sh("cat " + Quote(into + ".out"));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << Sh("cat " + Quote(into + ".out"));
    } else {
      const std::string archive = share + (std::string(c.verb) == "encrypted" ? "E.kfa" : "P.kfa");
      const int status = Tool("file-restore " + credentials + Quote(archive) + " " + Quote(into), &out, env);
      if (c.status >= 0) {
        EXPECT_EQ(status, c.status) << out;
      } else {
        EXPECT_NE(status, 0) << out;
      }
      if (std::string(c.verb) == "encrypted") {
        EXPECT_NE(out.find("password"), std::string::npos) << out;
      }
      if (std::string(c.credentials) == "wrong") {
        EXPECT_NE(out.find("denied"), std::string::npos) << out;
      }
      if (c.status == 0) {
        EXPECT_EQ(Sh("diff -r " + Quote(tree) + " " + Quote(into)), "");
      }
    }
    const std::vector<std::string> points = MountPointsIn(Sh("cat " + Quote(log)));
    EXPECT_EQ(points.size(), std::string(c.credentials) == "wrong" ? 0u : 1u) << Sh("cat " + Quote(log));
    EXPECT_TRUE(WaitUntil([&] { return Testing::ProcessesNaming(run + "/").empty(); }, 30))
        << Sh("ps -o pid,ppid,etime,args -p \"$(pgrep -d, smbnetfs)\"");
    EXPECT_TRUE(WaitUntil([&] { return SmbnetfsMounts().empty(); }, 30)) << SmbnetfsMounts();
    for (const std::string& point : points) {
      EXPECT_TRUE(WaitUntil([&] { return Testing::ProcessesNaming(point).empty(); }, 30)) << point;
      EXPECT_NE(Testing::RunShell("test -e " + Quote(point)), 0) << point;
    }
    EXPECT_TRUE(WaitUntil([&] { return Listing(run).empty(); }, 30)) << Listing(run);
    // Whatever a case left is let go, so that the next one starts clean.
    (void)Testing::RunShell("grep fuse.smbnetfs /proc/self/mountinfo | while read -r a b c d point rest; do "
                            "umount -l \"$point\"; done");
  }
  // Nothing new on the server: the killed backups never got as far.
  EXPECT_EQ(Sh("ls " + Quote(onServer)), "E.kfa\nP.kfa\n");
}

TEST(HostShareUriOnSamba, AVerbLeavesNoMountNoSmbnetfsAndNoMountPointHoweverItEnds) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "grep", "diff",
                                      "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { EachEndLeavesNothing(top); }, 400));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}


// "nfs://HOST/EXPORT/PATH" against a real nfs-ganesha: the export found in
// the server's list and mounted by the kernel's NFS client where there is
// one, else by the library's user-space client (knfs, FUSE over libnfs; this
// machine's kernel has none). Two points of a file archive and a disk
// archive are written, appended and restored equal to copies taken at each
// point; the volumes are on the server's own folder. A missing export, a
// silent server, a missing client program, a read-only export and a server
// that stopped each end in a clear error with nothing on the server.
void OnGanesha(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string exported = peers.ExportDir("rw");
  const std::string onServer = exported + "/dir";
  ASSERT_EQ(Sh("mkdir -p " + Quote(onServer) + " && chmod -R a+rwX " + Quote(exported) + " && echo ok"), "ok\n");
  const std::string tree = top + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " && head -c 300000 /dev/urandom > " + Quote(tree + "/sub/big") +
               " && echo small > " + Quote(tree + "/small") + " && ln -s small " + Quote(tree + "/link") +
               " && setfattr -n user.note -v kept " + Quote(tree + "/small") + " && chmod 640 " + Quote(tree + "/small") +
               " && echo ok"),
            "ok\n");
  const std::string server = Testing::NfsPeers::kServerAddress;
  const std::string uri = "nfs://" + server + exported + "/dir/a.kfa";
  // libtirpc's broadcast, which the tool's NFS browser runs, drops the
  // address buffer of every reply that rpcbind's newer versions send.
  const std::string suppressions = peers.Scratch("lsan.supp");
  ASSERT_EQ(Sh("echo leak:__rpc_uaddr2taddr_af > " + Quote(suppressions)), "");
  const std::string sanitizer = "LSAN_OPTIONS=suppressions=" + Quote(suppressions) + " ";
  const std::string env = sanitizer + "KESTROM_NFS_CLIENT=" + Quote(KESTROM_KNFS_PROGRAM) + " ";
  const bool kernelNfs = Sh("grep -qw nfs /proc/filesystems || modprobe -n nfs 2>/dev/null && echo yes") == "yes\n";
  std::string out;

  EXPECT_NE(Tool("file-backup " + Quote("nfs://" + server + "/no/such/export/a.kfa") + " " + Quote(tree + "/"), &out, env), 0);
  EXPECT_NE(out.find("exports no folder that holds the archive"), std::string::npos) << out;
  const std::string silent = Testing::NetNamespacePair::kSilentAddress;
  EXPECT_NE(Tool("file-backup " + Quote("nfs://" + silent + exported + "/dir/a.kfa") + " " + Quote(tree + "/"), &out, env), 0);
  EXPECT_NE(out.find("The server of the share cannot be found: " + silent), std::string::npos) << out;
  if (!kernelNfs) {
    EXPECT_NE(Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &out, sanitizer + "KESTROM_NFS_CLIENT=/nonexistent/knfs "), 0);
    EXPECT_NE(out.find("This kernel has no NFS client"), std::string::npos) << out;
    EXPECT_NE(out.find("/nonexistent/knfs"), std::string::npos) << out;
    EXPECT_NE(out.find("installs it: cmake --install"), std::string::npos) << out;
  }
  EXPECT_EQ(Listing(onServer), "");
  const std::string readOnly = peers.ExportDir("ro");
  const std::string roBefore = Sh("ls -A " + Quote(readOnly));
  EXPECT_NE(Tool("file-backup " + Quote("nfs://" + server + readOnly + "/a.kfa") + " " + Quote(tree + "/"), &out, env), 0)
      << out;
  EXPECT_EQ(Sh("ls -A " + Quote(readOnly)), roBefore);

  // Two points, each restored equal to a copy taken at its time.
  ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(top + "/copy1") + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &out, env), 0) << out;
  ASSERT_EQ(Sh("echo more >> " + Quote(tree + "/small") + " && rm " + Quote(tree + "/link") + " && echo new > " +
               Quote(tree + "/sub/new") + " && cp -a " + Quote(tree) + " " + Quote(top + "/copy2") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Quote(uri) + " " + Quote(tree + "/"), &out, env), 0) << out;
  // A new backup onto the archive is refused, in words and a log that name
  // the archive by its URI, never by the folder the export is mounted on.
  EXPECT_NE(Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &out, env), 0);
  EXPECT_NE(out.find("archive's name " + uri + " is taken"), std::string::npos) << out;
  EXPECT_EQ(out.find(".mnt_net_"), std::string::npos) << out;
  const std::string volumes = Listing(onServer);
  EXPECT_NE(volumes.find("a.kfa"), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("a2.kfa"), std::string::npos) << volumes;
  // A credentials file given for an NFS archive, which takes no user or
  // password, is refused as a wrong argument before it is read or the
  // server is asked: never silently passed over.
  const std::string credentials = top + "/credentials";
  ASSERT_EQ(Sh("printf 'username = someone\\npassword = secret\\n' > " + Quote(credentials) + " && chmod 600 " +
               Quote(credentials) + " && echo ok"),
            "ok\n");
  for (const std::string& arguments : {Quote(uri), "--append " + Quote(uri) + " " + Quote(tree + "/")}) {
    SCOPED_TRACE(arguments);
    const std::string verb = arguments == Quote(uri) ? "info" : "file-backup";
    EXPECT_EQ(Tool(verb + " --credentials " + Quote(credentials) + " " + arguments, &out, env), 65) << out;
    EXPECT_NE(out.find("NFS takes no user or password"), std::string::npos) << out;
    EXPECT_NE(out.find(credentials + " is not read"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
  EXPECT_EQ(Listing(onServer), volumes);
  std::string shown;
  ASSERT_NO_FATAL_FAILURE(
      ExpectPointsAndADiskComeBack(top, uri, "nfs://" + server + exported + "/dir/disk.kst", onServer, "", env, &shown));
  // Every mount went with the tool that made it.
  EXPECT_EQ(Sh("grep -c -e knfs -e ' nfs' /proc/self/mountinfo"), "0\n");

  // A server that dies while an append writes its volume: the tool ends
  // with an error (its NFS client once reconnected for ever, so the tool
  // hung with no word and not even a cancel reached it), and the two
  // points stay as they were. The tool runs in slices of 5 ms between
  // pauses of 45 ms, so that the server dies part way through its volume
  // on any machine and build.
  const std::string grown = top + "/grown";
  ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(grown) + " && head -c 33554432 /dev/urandom > " +
               Quote(grown + "/sub/large") + " && cp " + Quote(onServer + "/a.kfa") + " " + Quote(onServer + "/a2.kfa") +
               " " + Quote(top) + " && echo ok"),
            "ok\n");
  const std::string newest = onServer + "/a3.kfa";
  const std::string died = top + "/died.out";
  const std::string command = "exec env " + env + "VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " +
                              std::string(KESTROM_HOST_TOOL) + " file-backup --append " + Quote(uri) + " " +
                              Quote(grown + "/") + " > " + Quote(died) + " 2>&1";
  ServerGone gone;
  ASSERT_NO_FATAL_FAILURE(TakeServerUnderTool(command, newest, [&] { peers.StopGanesha(); }, 60, false, exported, gone));
  EXPECT_TRUE(gone.writing) << Sh("cat " + Quote(died));
  const int status = gone.status;
  const bool ended = gone.ended;
  EXPECT_TRUE(ended) << "the tool still ran 60 s after its server died";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << Sh("cat " + Quote(died));
  EXPECT_NE(Sh("cat " + Quote(died)).find("Input/output error"), std::string::npos) << Sh("cat " + Quote(died));
  // The archive writer's cut back, which an appender does not take, is no
  // cause of its own beside the lost server.
  EXPECT_EQ(Sh("cat " + Quote(died)).find("not supported"), std::string::npos) << Sh("cat " + Quote(died));
  // Nor is a read the lost server failed damage of the archive.
  EXPECT_EQ(Sh("cat " + Quote(died)).find("damaged"), std::string::npos) << Sh("cat " + Quote(died));
  EXPECT_EQ(Sh("cmp " + Quote(top + "/a.kfa") + " " + Quote(onServer + "/a.kfa") + " && cmp " + Quote(top + "/a2.kfa") +
               " " + Quote(onServer + "/a2.kfa")),
            "");
  EXPECT_TRUE(WaitUntil([&] { return Sh("grep -c knfs /proc/self/mountinfo") == "0\n"; }, 30));
  // Once the server is back the next command puts the archive as its two
  // points left it: the dead append's volume goes, and point 2 restores.
  ASSERT_EQ(peers.StartGanesha(), "");
  const std::string after = top + "/after-death";
  EXPECT_EQ(Tool("file-restore " + Quote(uri) + " " + Quote(after), &out, env), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(top + "/copy2") + " " + Quote(after)), "");
  EXPECT_EQ(Listing(onServer).find("a3.kfa"), std::string::npos) << Listing(onServer);

  // A server that stopped: a clear error, and no new file on its folder.
  const std::string before = Listing(onServer);
  peers.StopGanesha();
  EXPECT_NE(Tool("file-backup " + Quote("nfs://" + server + exported + "/dir/b.kfa") + " " + Quote(tree + "/"), &out, env), 0);
  EXPECT_NE(out.find("The server of the share cannot be found: " + server), std::string::npos) << out;
  EXPECT_EQ(Listing(onServer), before);
  EXPECT_EQ(Sh("grep -c -e knfs -e ' nfs' /proc/self/mountinfo"), "0\n");
}

TEST(HostShareUriOnGanesha, ArchivesNamedByNfsUriAreWrittenAppendedAndRestoredThroughAnNfsClient) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "diff", "cmp", "head", "getfattr", "setfattr", "sfdisk",
                                      "mkfs.fat"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  // Each run of the tool waits out the browser's LAN broadcast (12 s).
  EXPECT_TRUE(Testing::PassesInChild([&] { OnGanesha(top); }, 600));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

}  // namespace host_file_road_peers_test
