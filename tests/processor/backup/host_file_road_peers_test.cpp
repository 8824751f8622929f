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
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace host_file_road_peers_test {

using Testing::Quote;
using Testing::SambaPeers;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

// The tool's exit status; its output and log in `output`.
int Tool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = Testing::Capture("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + std::string(KESTROM_HOST_TOOL) + " " +
                                 arguments + " 2>&1",
                             &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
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
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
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
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(300);
    OnShare(top);
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

}  // namespace host_file_road_peers_test
