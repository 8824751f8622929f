// The host tool as the build leaves it, on libkestrom.so like the tool
// scripts/example builds, run with nothing of a test's own: no variable that
// names a client program, no seam, no install step. Archives named by an
// smb:// URI (against a real smbd) and an nfs:// URI (against a real
// nfs-ganesha) are written and restored equal to the tree, which only works
// when the library finds the client programs the build put beside it.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "testing/child_process.h"
#include "testing/nfs_peers.h"
#include "testing/private_mounts.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace share_as_built_test {

using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// The tool's exit status, its output in `output`. `sanitizer`: options of
// the sanitizer runtime of a test build, nothing the tool reads.
int Tool(const std::string& arguments, std::string* output, const std::string& sanitizer = "") {
  int status = -1;
  *output = Testing::Capture("env -u KESTROM_SMB_CLIENT -u KESTROM_NFS_CLIENT " + sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) +
                                 " " + arguments + " 2>&1",
                             &status);
  // Capture gives the exit status itself (-1 when the tool did not exit):
  // decoding it again as a wait status made every nonzero code 1000 more.
  return status;
}

// A folder below the working directory (a file backup leaves tmpfs out).
std::string WorkFolder() {
  char pattern[] = "share_as_built_test.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) return "";
  char real[PATH_MAX];
  return realpath(made, real) ? std::string(real) : std::string(made);
}

void MakeTree(const std::string& tree) {
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " && head -c 300000 /dev/urandom > " + Quote(tree + "/sub/big") +
               " && echo small > " + Quote(tree + "/small") + " && ln -s small " + Quote(tree + "/link") +
               " && chmod 640 " + Quote(tree + "/small") + " && echo ok"),
            "ok\n");
}

// The share's folder `backups` made, and a credentials file of its user
// at `credentials` (mode 600, as a user keeps it).
void PrepareShare(Testing::SambaPeers& peers, const std::string& credentials) {
  std::string out;
  ASSERT_EQ(peers.Smbclient("//" + std::string(Testing::SambaPeers::kServerAddress) + "/rw", "mkdir backups", &out, true), 0)
      << out;
  ASSERT_EQ(Sh("printf 'username = %s\\npassword = %s\\n' " + Quote(Testing::SambaPeers::kUser) + " " +
               Quote(Testing::SambaPeers::kPassword) + " > " + Quote(credentials) + " && chmod 600 " + Quote(credentials) +
               " && echo ok"),
            "ok\n");
}

void OnSamba(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string credentials = top + "/credentials";
  ASSERT_NO_FATAL_FAILURE(PrepareShare(peers, credentials));
  std::string out;
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree));
  const std::string uri = std::string("smb://") + Testing::SambaPeers::kServerAddress + "/rw/backups/a.kfa";
  const std::string withCredentials = "--credentials " + Quote(credentials) + " ";
  ASSERT_EQ(Tool("file-backup " + withCredentials + Quote(uri) + " " + Quote(tree + "/"), &out), 0) << out;
  EXPECT_NE(Sh("ls -1 " + Quote(peers.ShareDir("rw") + "/backups")).find("a.kfa"), std::string::npos);
  ASSERT_EQ(Tool("file-restore " + withCredentials + Quote(uri) + " " + Quote(top + "/back"), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(top + "/back")), "");
  // The listing reaches the share as the other commands do.
  ASSERT_EQ(Tool("info " + withCredentials + Quote(uri), &out), 0) << out;
  EXPECT_NE(out.find("\n1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2 "), std::string::npos) << out;
  // The share keeps a file that is removed while it is open, and a lock
  // file is never removed once its lock is let go (it could be the next
  // writer's by then): the writers' lock files stay, the temporary name's
  // empty, the archive's with the archive's id and volume count.
  const std::string sizes = "cd " + Quote(peers.ShareDir("rw") + "/backups") +
                            " && ls -a | grep '^~kestrom-lock-' | xargs -r stat -c %s | sort -n";
  EXPECT_EQ(Sh(sizes), "0\n24\n");
  // After an append the archive's lock file holds its new volume count;
  // the append's turn leaves its own lock file, empty.
  ASSERT_EQ(Tool("file-backup --append " + withCredentials + Quote(uri) + " " + Quote(tree + "/"), &out), 0) << out;
  EXPECT_EQ(Sh(sizes), "0\n0\n24\n");
  // A wrong password is refused in words that name the share.
  const std::string wrong = top + "/wrong";
  ASSERT_EQ(Sh("printf 'username = %s\\npassword = not-it\\n' " + Quote(Testing::SambaPeers::kUser) + " > " +
               Quote(wrong) + " && chmod 600 " + Quote(wrong) + " && echo ok"),
            "ok\n");
  EXPECT_EQ(Tool("info --credentials " + Quote(wrong) + " " + Quote(uri), &out), 20) << out;
  EXPECT_NE(out.find("kestrom-host: The network share cannot be mounted: 'rw'.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Access to the file is denied."), std::string::npos) << out;
}

TEST(ShareAsBuilt, AnSmbUriIsBackedUpAndRestoredWithTheClientTheBuildPutBesideTheLibrary) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnSamba(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// The number of points an `info` listing shows.
int Points(const std::string& listing) {
  int points = 0;
  for (std::size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1))
    if (at + 1 < listing.size() && listing[at + 1] >= '1' && listing[at + 1] <= '9') ++points;
  return points;
}

// A run of the tool in the background that holds at its first progress
// line, once it has taken the archive's lock, until the file `go` exists.
class HeldWriter {
 public:
  HeldWriter(const std::string& top, const std::string& name, const std::string& arguments,
             const std::string& sanitizer = "")
      : m_go(top + "/" + name + ".go"), m_said(top + "/" + name + ".out"), m_status(top + "/" + name + ".rc") {
    (void)Sh("rm -f " + Quote(m_go) + " " + Quote(m_said) + " " + Quote(m_status));
    (void)Sh("(KESTROM_HOST_HOLD_UNTIL=" + Quote(m_go) + " env -u KESTROM_SMB_CLIENT -u KESTROM_NFS_CLIENT " +
             sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) + " --progress " + arguments + " > " + Quote(m_said) +
             " 2>&1 < /dev/null & echo $! > " + Quote(m_status + ".pid") + "; wait $!; echo $? > " + Quote(m_status) +
             ") > /dev/null 2>&1 &");
  }
  // Whether it reached its first progress line within `seconds`.
  bool Holds(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      // The output file comes with the background shell: none yet is no
      // progress yet.
      const std::string lines = Sh("grep -c '^progress:' " + Quote(m_said) + " 2>/dev/null || true");
      if (!lines.empty() && lines != "0\n") return true;
      if (Ended()) return false;
      ::usleep(50000);
    }
    return false;
  }
  std::string Said() { return Sh("cat " + Quote(m_said)); }
  void Kill() { (void)Sh("kill -KILL $(cat " + Quote(m_status + ".pid") + ")"); }
  void Go() { (void)Sh("touch " + Quote(m_go)); }
  // Its exit status once it has ended (-1: not within two minutes and a
  // half), its output in `said`.
  int Wait(std::string* said) {
    for (int i = 0; i < 3000 && !Ended(); ++i) ::usleep(50000);
    *said = Sh("cat " + Quote(m_said));
    const std::string code = Status();
    return code.empty() ? -1 : std::atoi(code.c_str());
  }

 private:
  std::string Status() { return Sh("! test -e " + Quote(m_status) + " || cat " + Quote(m_status)); }
  bool Ended() { return !Status().empty(); }
  const std::string m_go, m_said, m_status;
};

// The folder beside the archive `leaf`'s lock file that claims it on a
// share: the lock file's name (FNV-1a over the name's UTF-16 units, which
// older builds rely on) and ".held".
std::string ClaimOf(const std::string& leaf) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : leaf) {
    hash = (hash ^ c) * 0x100000001B3ull;
    hash = (hash ^ 0) * 0x100000001B3ull;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string name = "~kestrom-lock-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kDigits[(hash >> shift) & 0xF]);
  return name + ".held";
}

// Two writers of `uri` started together, `first` and `second` the verbs'
// arguments after `options`: the second may not start writing while the
// first holds, and goes on only once the first has ended, as on a local
// folder. The second's exit status and output; the first must end 0.
int TwoWriters(const std::string& top, const std::string& first, const std::string& second, std::string* said,
               const std::string& sanitizer = "") {
  const auto started = std::chrono::steady_clock::now();
  HeldWriter one(top, "one", first, sanitizer);
  EXPECT_TRUE(one.Holds(60)) << one.Said();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  HeldWriter two(top, "two", second, sanitizer);
  // A second writer that got past the lock would show its progress about
  // as soon as the first did: it gets twice as long, 5 s at least (a fixed
  // 20 s on NFS waited out a browser broadcast the tool no longer waits
  // for).
  EXPECT_FALSE(two.Holds(std::max(5, static_cast<int>((2 * took + 999) / 1000)))) << "two writers of one archive at once";
  two.Go();
  one.Go();
  std::string out;
  EXPECT_EQ(one.Wait(&out), 0) << out;
  return two.Wait(said);
}

void TwoWritersOnSamba(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string credentials = top + "/credentials";
  ASSERT_NO_FATAL_FAILURE(PrepareShare(peers, credentials));
  std::string out;
  const std::string uri = Quote(std::string("smb://") + Testing::SambaPeers::kServerAddress + "/rw/backups/d.kfa");
  const std::string options = "--credentials " + Quote(credentials) + " ";
  const std::string one = top + "/one", two = top + "/two", back = top + "/back";
  ASSERT_NO_FATAL_FAILURE(MakeTree(one));
  ASSERT_NO_FATAL_FAILURE(MakeTree(two));
  // Two new backups: the first's archive is published, and the second then
  // finds the name taken.
  EXPECT_EQ(TwoWriters(top, "file-backup " + options + uri + " " + Quote(one + "/"),
                       "file-backup " + options + uri + " " + Quote(two + "/"), &out),
            65)
      << out;
  EXPECT_NE(out.find("d.kfa already exists and a new backup never writes over it"), std::string::npos) << out;
  ASSERT_EQ(Tool("file-restore " + options + uri + " " + Quote(back), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(one) + " " + Quote(back)), "");
  // Samba folds case for SMB2 clients: a second spelling of the name is the
  // one archive, and its writer waits as well.
  const std::string folder = std::string("smb://") + Testing::SambaPeers::kServerAddress + "/rw/backups/";
  EXPECT_EQ(TwoWriters(top, "file-backup " + options + Quote(folder + "Case.kfa") + " " + Quote(one + "/"),
                       "file-backup " + options + Quote(folder + "cASE.KFA") + " " + Quote(two + "/"), &out),
            65)
      << out;
  EXPECT_NE(out.find("cASE.KFA already exists and a new backup never writes over it"), std::string::npos) << out;
  EXPECT_EQ(Sh("cd " + Quote(peers.ShareDir("rw") + "/backups") + " && ls | grep -v '^~kestrom-lock-'"), "Case.kfa\nd.kfa\n");
  ASSERT_EQ(Tool("file-restore " + options + Quote(folder + "CASE.kfa") + " " + Quote(top + "/back-case"), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(one) + " " + Quote(top + "/back-case")), "");
  // Two appends: the second goes on only once the first has ended; the
  // archive's newest point is the second's.
  EXPECT_EQ(TwoWriters(top, "file-backup --append " + options + uri + " " + Quote(two + "/"),
                       "file-backup --append " + options + uri + " " + Quote(one + "/"), &out),
            0)
      << out;
  const int points = Points(Tool("info " + options + uri, &out) == 0 ? out : "");
  EXPECT_GE(points, 2) << out;
  ASSERT_EQ(Tool("file-restore --point " + std::to_string(points) + " " + options + uri + " " + Quote(back), &out), 0)
      << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(one) + " " + Quote(back)), "");
  // A writer killed while it holds the archive: the next one takes its
  // claim over at once and removes what it left.
  HeldWriter killed(top, "killed", "file-backup --append " + options + uri + " " + Quote(two + "/"));
  ASSERT_TRUE(killed.Holds(60)) << killed.Said();
  killed.Kill();
  EXPECT_EQ(killed.Wait(&out), 128 + 9) << out;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Tool("file-backup --append " + options + uri + " " + Quote(one + "/"), &out), 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "waited for a dead writer";
  EXPECT_EQ(Points(Tool("info " + options + uri, &out) == 0 ? out : ""), points + 1) << out;
  // A claim this machine left before its last boot is taken over at once;
  // one whose writer died before it noted itself once it has stayed so for
  // a while.
  const std::string claim = Quote(peers.ShareDir("rw") + "/backups/" + ClaimOf("d.kfa"));
  ASSERT_EQ(Sh("mkdir " + claim + " && printf '%s an-earlier-boot 1\\n' \"$(cat /etc/machine-id)\" > " + claim +
               "/owner && chmod -R a+rwX " + claim + " && echo ok"),
            "ok\n");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Tool("file-backup --append " + options + uri + " " + Quote(one + "/"), &out), 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "waited for a writer of an earlier boot";
  EXPECT_EQ(Points(Tool("info " + options + uri, &out) == 0 ? out : ""), points + 2) << out;
  // So is one of this boot whose process id names a process that started
  // at another time than the claim notes: the id was given again.
  ASSERT_EQ(Sh("mkdir " + claim + " && printf '%s %s 1 999999999999\\n' \"$(cat /etc/machine-id)\" \"$(cat "
               "/proc/sys/kernel/random/boot_id)\" > " + claim + "/owner && chmod -R a+rwX " + claim + " && echo ok"),
            "ok\n");
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(Tool("file-backup --append " + options + uri + " " + Quote(one + "/"), &out), 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "waited for a process id given again";
  EXPECT_EQ(Points(Tool("info " + options + uri, &out) == 0 ? out : ""), points + 3) << out;
  ASSERT_EQ(Sh("mkdir " + claim + " && chmod a+rwX " + claim + " && echo ok"), "ok\n");
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(Tool("file-backup --append " + options + uri + " " + Quote(one + "/"), &out), 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "waited out a claim with no writer";
  EXPECT_EQ(Points(Tool("info " + options + uri, &out) == 0 ? out : ""), points + 4) << out;
  // Nothing of the writers' claims is left on the share.
  EXPECT_EQ(Sh("cd " + Quote(peers.ShareDir("rw") + "/backups") + " && find . -mindepth 1 -type d"), "");
}

TEST(ShareAsBuilt, ASecondWriterOfAnArchiveOnAnSmbShareIsRefusedAsOnALocalFolder) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { TwoWritersOnSamba(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// A server that goes away while the tool writes an append (through the
// client the build puts beside the library; the NFS road's is held in
// host_file_road_peers_test): it ends 26 in
// the system's words for the lost server, the archive on the server is as
// it was, and once the server is back the next command removes what the
// append left, and the next append and restore work. `takeAway` and
// `bringBack` stop and start the server; `onServer` is the archive's file
// on the server.
void ServerGoesAway(const std::string& top, const std::string& options, const std::string& uri, const std::string& tree,
                    const std::string& onServer, const std::function<void()>& takeAway,
                    const std::function<std::string()>& bringBack, const std::string& sanitizer) {
  std::string out;
  ASSERT_EQ(Tool("file-backup " + options + Quote(uri) + " " + Quote(tree + "/"), &out, sanitizer), 0) << out;
  const std::string kept = top + "/kept.kfa";
  ASSERT_EQ(Sh("cp " + Quote(onServer) + " " + Quote(kept) + " && echo ok"), "ok\n");
  HeldWriter held(top, "gone", "file-backup --append " + options + Quote(uri) + " " + Quote(tree + "/"), sanitizer);
  ASSERT_TRUE(held.Holds(60)) << held.Said();
  takeAway();
  held.Go();
  EXPECT_EQ(held.Wait(&out), 26) << out;
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
  EXPECT_NE(out.find("cannot be read back while its server does not answer, so whether the 1 point in time that read "
                     "before this backup still reads is not known"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("cmp " + Quote(kept) + " " + Quote(onServer)), "") << out;
  ASSERT_EQ(bringBack(), "");
  EXPECT_EQ(Tool("file-backup --append " + options + Quote(uri) + " " + Quote(tree + "/"), &out, sanitizer), 0) << out;
  EXPECT_NE(out.find("An append into a.kfa did not end; the volumes it left are removed"), std::string::npos) << out;
  EXPECT_EQ(Tool("file-restore " + options + Quote(uri) + " " + Quote(top + "/again"), &out, sanitizer), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(top + "/again")), "");
}

void SmbServerGoesAway(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string credentials = top + "/credentials";
  ASSERT_NO_FATAL_FAILURE(PrepareShare(peers, credentials));
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree));
  ServerGoesAway(top, "--credentials " + Quote(credentials) + " ",
                 std::string("smb://") + Testing::SambaPeers::kServerAddress + "/rw/backups/a.kfa", tree,
                 peers.ShareDir("rw") + "/backups/a.kfa", [&] { peers.KillSmbd(); }, [&] { return peers.StartSmbd(); }, "");
  // The disk road's append, after which the tool tells what the archive
  // keeps: read back while the server was gone, it warned that the
  // archive read none of its points any more.
  const std::string options = "--credentials " + Quote(credentials) + " ";
  const std::string uri = std::string("smb://") + Testing::SambaPeers::kServerAddress + "/rw/backups/d.kst";
  const std::string image = top + "/disk.img";
  std::string out;
  ASSERT_EQ(Sh("head -c 4M /dev/urandom > " + Quote(image) + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("backup " + options + Quote(uri) + " " + Quote(image), &out), 0) << out;
  HeldWriter held(top, "disk", "backup --append " + options + Quote(uri) + " " + Quote(image));
  ASSERT_TRUE(held.Holds(60)) << held.Said();
  peers.KillSmbd();
  held.Go();
  EXPECT_NE(held.Wait(&out), 0) << out;
  EXPECT_EQ(out.find("now reads 0 of the 1 points"), std::string::npos) << out;
  EXPECT_NE(out.find("cannot be read back while its server does not answer, so whether the 1 point in time that read "
                     "before this backup still reads is not known"),
            std::string::npos)
      << out;
  ASSERT_EQ(peers.StartSmbd(), "");
  EXPECT_EQ(Tool("info " + options + Quote(uri), &out), 0) << out;
  EXPECT_EQ(Tool("read " + options + Quote(uri) + " " + Quote(top + "/back.img"), &out), 0) << out;
  EXPECT_EQ(Sh("cmp " + Quote(image) + " " + Quote(top + "/back.img")), "") << out;
  // Away for a second under an append, and back: the append ends 26 and
  // takes back what it began itself, saying that the earlier points still
  // read, what an input/output error on a share is and to run the command
  // again (it gave the system's "Input/output error" alone). Its claim
  // beside the lock file, which it could not remove while the server was
  // away, held its own cleanup off for two minutes, as another writer's
  // would, and the note of the append stayed for the next command to mend.
  const std::string files = std::string("smb://") + Testing::SambaPeers::kServerAddress + "/rw/backups/a.kfa";
  const std::string more = top + "/more";
  ASSERT_EQ(Sh("mkdir " + Quote(more) + " && for i in $(seq 10); do head -c 1000000 /dev/urandom > " + Quote(more) +
               "/f$i; done && echo ok"),
            "ok\n");
  HeldWriter away(top, "away", "file-backup --append " + options + Quote(files) + " " + Quote(more + "/"));
  ASSERT_TRUE(away.Holds(60)) << away.Said();
  peers.KillSmbd();
  away.Go();
  ::usleep(1000000);
  ASSERT_EQ(peers.StartSmbd(), "");
  EXPECT_EQ(away.Wait(&out), 26) << out;
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
  EXPECT_NE(out.find("the archive " + files + " is as it was: the 2 points in time that read before this backup still read"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("an input/output error on a share is how its client reports a connection the server " +
                     std::string(Testing::SambaPeers::kServerAddress) +
                     " dropped (it restarted, or left the network for a moment) as well as a failing disk on the server; "
                     "the server answers again: run the command again"),
            std::string::npos)
      << out;
  EXPECT_EQ(Tool("info " + options + Quote(files), &out), 0) << out;
  EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
  EXPECT_EQ(Tool("file-restore " + options + Quote(files) + " " + Quote(top + "/after-away"), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(top + "/after-away")), "");
}

TEST(ShareAsBuilt, AnSmbServerThatGoesAwayMidAppendLosesNothing) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "cmp", "diff"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { SmbServerGoesAway(top); }, 400));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

void OnGanesha(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string exported = peers.ExportDir("rw");
  ASSERT_EQ(Sh("mkdir -p " + Quote(exported + "/dir") + " && chmod -R a+rwX " + Quote(exported) + " && echo ok"), "ok\n");
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree));
  // libtirpc's broadcast, which the tool's NFS browser runs, drops the
  // address buffer of every reply that rpcbind's newer versions send: the
  // leak checker of a sanitizer build is told so.
  const std::string suppressions = top + "/lsan.supp";
  ASSERT_EQ(Sh("echo leak:__rpc_uaddr2taddr_af > " + Quote(suppressions)), "");
  const std::string sanitizer = "LSAN_OPTIONS=suppressions=" + Quote(suppressions) + " ";
  const std::string uri = "nfs://" + std::string(Testing::NfsPeers::kServerAddress) + exported + "/dir/a.kfa";
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &out, sanitizer), 0) << out;
  EXPECT_NE(Sh("ls -1 " + Quote(exported + "/dir")).find("a.kfa"), std::string::npos);
  ASSERT_EQ(Tool("file-restore " + Quote(uri) + " " + Quote(top + "/back"), &out, sanitizer), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(top + "/back")), "");
  EXPECT_EQ(Sh("grep -c -e knfs -e ' nfs' /proc/self/mountinfo"), "0\n");
}

TEST(ShareAsBuilt, AnNfsUriIsBackedUpAndRestoredWithTheClientTheBuildPutBesideTheLibrary) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "diff", "head"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnGanesha(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

void TwoWritersOnGanesha(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string exported = peers.ExportDir("rw");
  ASSERT_EQ(Sh("mkdir -p " + Quote(exported + "/dir") + " && chmod -R a+rwX " + Quote(exported) + " && echo ok"), "ok\n");
  const std::string one = top + "/one", two = top + "/two", back = top + "/back";
  ASSERT_NO_FATAL_FAILURE(MakeTree(one));
  ASSERT_NO_FATAL_FAILURE(MakeTree(two));
  const std::string suppressions = top + "/lsan.supp";
  ASSERT_EQ(Sh("echo leak:__rpc_uaddr2taddr_af > " + Quote(suppressions)), "");
  const std::string sanitizer = "LSAN_OPTIONS=suppressions=" + Quote(suppressions) + " ";
  const std::string uri = Quote("nfs://" + std::string(Testing::NfsPeers::kServerAddress) + exported + "/dir/d.kfa");
  std::string out;
  EXPECT_EQ(TwoWriters(top, "file-backup " + uri + " " + Quote(one + "/"), "file-backup " + uri + " " + Quote(two + "/"),
                       &out, sanitizer),
            65)
      << out;
  EXPECT_NE(out.find("d.kfa already exists and a new backup never writes over it"), std::string::npos) << out;
  ASSERT_EQ(Tool("file-restore " + uri + " " + Quote(back), &out, sanitizer), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(one) + " " + Quote(back)), "");
  EXPECT_EQ(Sh("cd " + Quote(exported + "/dir") + " && find . -mindepth 1 -type d"), "");
}

TEST(ShareAsBuilt, ASecondNewBackupOfAnArchiveOnAnNfsExportWaitsForTheFirstAndFindsItsName) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "diff", "head"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { TwoWritersOnGanesha(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

}  // namespace share_as_built_test
