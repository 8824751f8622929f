// Archives of the host tool copied into network places on real servers in
// the test's own network: a real smbd (through the ksamba stand-in) and a
// real nfs-ganesha with rpcbind (through the fake mount programs), each in a
// child with a private mount namespace. The servers' side is checked with
// their own tools, and the password shows in no output, trace or log.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "enterprise/backup/places2/file_places.h"
#include "enterprise/backup/places2/place_factory.h"
#include "backup/volume_ioctl.h"
#include "file/password.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/network_roots.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/child_process.h"
#include "testing/data_dir.h"
#include "testing/nfs_peers.h"
#include "testing/recording_trace_sink.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/ksamba_client.h"
#include "testing/ksamba_masters.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace network_places_test {

// libtirpc's broadcast drops the address buffer of every reply that
// rpcbind's newer versions send; nothing of ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:__rpc_uaddr2taddr_af\n";
}

using Testing::Quote;
using Testing::SambaPeers;
using Testing::NfsPeers;
using WString = std::basic_string<unsigned short>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Tool(const std::string& arguments, int* status) {
  return Testing::Capture(Quote(KESTROM_HOST_TOOL) + " " + arguments + " 2>&1", status);
}

using Testing::WaitUntil;

// A disk image of make-vm-disk and its archive vm.kst, made once per test
// in `dir`.
void MakeHostArchive(const Testing::TempDir& dir) {
  ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " +
                              Quote(dir.Join("")) + " >/dev/null 2>&1"),
            0);
  int status = -1;
  const std::string made = Tool("backup " + Quote(dir.Join("vm.kst")) + " " + Quote(dir.Join("vm-disk.img")), &status);
  ASSERT_EQ(status, 0) << made;
}

// vm.kst of `dir` uploaded into `place`, split at `split` bytes; the place
// is gone when this returns.
void UploadInto(std::unique_ptr<Places::Place> place, const Testing::TempDir& dir, long long split = 8ll << 20) {
  std::unique_ptr<Places::Place> source =
      Places::PlaceFactory::OpenPlace(Common::Utf8ToWString("file://" + dir.Path()), {});
  MultiFileArchiveParameters parameters;
  parameters.splitSize = split;
  place->SetParameters(parameters);
  place->Upload(source->OpenForRead(W("vm.kst")), W("vm.kst"));
}

// The first volume of an archive, which the tool opens.
std::string FirstVolume(const std::vector<std::string>& volumes) {
  for (const char* name : {"vm.kst", "vm1.kst"})
    for (const std::string& v : volumes)
      if (v == name) return v;
  return volumes.empty() ? std::string() : volumes.front();
}

// The names in a listing of a folder, one a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Reads `name` in `dir` through the tree into the local file `local`.
bool ReadThrough(rio_dir& dir, const std::string& name, const std::string& local) {
  std::unique_ptr<ri_file> file(dir.OpenI(W(name).c_str(), false));
  if (!file) return false;
  FILE* out = fopen(local.c_str(), "wb");
  if (!out) return false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    unsigned long done = 0;
    file->Read(buffer.data(), buffer.size(), done);
    if (done == 0) break;
    fwrite(buffer.data(), 1, done, out);
    if (done < buffer.size()) break;
  }
  fclose(out);
  return true;
}

// `info` and `read` of the tool give the same for `copy` as for the local
// archive.
void SameArchive(const Testing::TempDir& dir, const std::string& copy) {
  int status = -1;
  const std::string original = Tool("info " + Quote(dir.Join("vm.kst")), &status);
  ASSERT_EQ(status, 0) << original;
  const std::string fetched = Tool("info " + Quote(copy), &status);
  ASSERT_EQ(status, 0) << fetched;
  EXPECT_EQ(fetched, original);
  ASSERT_EQ(Tool("read " + Quote(dir.Join("vm.kst")) + " " + Quote(dir.Join("a.img")), &status), "");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Tool("read " + Quote(copy) + " " + Quote(dir.Join("b.img")), &status), "");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(dir.Join("a.img")) + " " + Quote(dir.Join("b.img"))), 0);
  Testing::RunShell("rm -f " + Quote(dir.Join("a.img")) + " " + Quote(dir.Join("b.img")));
}

// Every text of the recorded trace events and their errors.
std::string TraceText(const Testing::RecordingTraceSink& trace) {
  std::string all;
  for (const Testing::RecordedEvent& event : trace.Events()) {
    all += event.text + "\n";
    for (const Testing::RecordedField& field : event.fields) all += field.text + "\n";
    for (Common::Error e = event.error; e.Failed(); e = e.GetSuberror())
      all += Common::WStringToUtf8(e.GetText()) + "\n";
  }
  return all;
}

// Runs `body` in a child with a private mount namespace, its standard output
// and error going to `output`.
bool InPrivateMounts(const std::function<void()>& body, const std::string& output, pid_t* child = nullptr) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (child != nullptr) *child = pid;
  if (pid < 0) return false;
  if (pid == 0) {
    alarm(500);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "no private mount namespace";
      _exit(1);
    }
    Testing::RunInChild(body);
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CountOf(const std::string& needle, const std::vector<std::string>& files) {
  std::string command = "cat";
  for (const std::string& f : files) command.append(" ").append(Quote(f));
  return Testing::Capture(command + " 2>/dev/null | grep -c -F -e " + Quote(needle) + " || true");
}

std::atomic<int> g_asked{0};

// Answers a password request with tuser's credentials, sent to the host
// level the tree hands over.
bool AnswerWithSpwd(i_dir* level, const unsigned short*) {
  ++g_asked;
  const WString user = W(SambaPeers::kUser), secret = W(SambaPeers::kPassword);
  backupmedia::set_password_ioctl request;
  request.code = backupmedia::kIoctlSetPassword;
  request.userName = user.c_str();
  request.password = secret.c_str();
  level->IOCTL(request);
  return true;
}

void SmbRoad(const Testing::TempDir& dir, const SambaPeers& peers) {
  Testing::UseKsambaAgainst(peers);
  SmbSuppDetails::verbose = true;
  ASSERT_TRUE(WaitUntil(Testing::KsambaListsMasters, 90));
  Testing::RecordingTraceSink trace;
  const std::string address = SambaPeers::kServerAddress;
  const std::string password = SambaPeers::kPassword;

  // The ask-password road: priv refuses the guest, the browser asks, and
  // this thread's callback answers through the host level's "SPWD".
  {
    rio_dir* tree = GUIFiles();
    ASSERT_TRUE(tree);
    // The name is known once the browser's enumeration, which the first
    // look at the workgroups starts, has found the server in TESTWG.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::unique_ptr<rio_dir> root(tree->OpenDir(W("smb://").c_str()));
          std::unique_ptr<rio_dir> group(root ? root->OpenDir(W(SambaPeers::kWorkgroup).c_str()) : nullptr);
          return group != nullptr && std::unique_ptr<rio_dir>(tree->OpenDir(W("smb://TESTSRV").c_str())) != nullptr;
        },
        60));
    g_asked = 0;
    const PasswordCallback token = SetPasswordCallback(&AnswerWithSpwd, false);
    std::unique_ptr<rio_dir> priv(tree->OpenDir(W("smb://TESTSRV/priv").c_str()));
    ASSERT_TRUE(priv) << tree->PeekError().GetCode() << "\n"
                      << Testing::Capture("cat " + Quote(peers.Scratch("ksamba.log")) + " 2>&1");
    const std::string local = dir.Join("asked.txt");
    EXPECT_TRUE(ReadThrough(*priv, "private.txt", local)) << priv->PeekError().GetCode();
    EXPECT_EQ(Testing::Capture("cat " + Quote(local)), "for tuser\n");
    EXPECT_GE(g_asked.load(), 1);
    SetPasswordCallback(token, false);
    std::remove(local.c_str());
  }

  // "SPWD" at the tree root for priv: tuser's credentials for TESTSRV only,
  // and priv opens with them.
  {
    const WString user = W(SambaPeers::kUser), secret = W(password), path = W("smb://TESTSRV/priv/");
    backupmedia::set_password_ioctl request;
    request.code = backupmedia::kIoctlSetPassword;
    request.userName = user.c_str();
    request.password = secret.c_str();
    request.path = path.c_str();
    rio_dir* tree = GUIFiles();
    tree->IOCTL(request);
    EXPECT_FALSE(tree->GetError().Failed());
    LinuxEx::SambaBrowser::Credentials global;
    EXPECT_FALSE(SambaBrowsing::Browser()->GetGlobalCredentials(global)) << "no global credentials";
    std::unique_ptr<rio_dir> priv(tree->OpenDir(W("smb://TESTSRV/priv").c_str()));
    ASSERT_TRUE(priv) << tree->PeekError().GetCode() << "\n"
                      << Testing::Capture("cat " + Quote(peers.Scratch("ksamba.log")) + " 2>&1");
    const std::string local = dir.Join("private.txt");
    ASSERT_TRUE(ReadThrough(*priv, "private.txt", local));
    EXPECT_EQ(Testing::Capture("cat " + Quote(local)), "for tuser\n");
    std::remove(local.c_str());
  }

  // The archive is about 1.4 MB: the second folder splits it finer, so that
  // several volumes cross the network.
  const struct {
    const char* folder;
    long long split;
  } roads[] = {{"dir", 8ll << 20}, {"fine", 512ll << 10}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.folder);
    const std::string folder = road.folder;
    const std::string uri = "smb://" + std::string(SambaPeers::kUser) + ":" + password + "@" + address + "/rw/" + folder;
    UploadInto(Places::PlaceFactory::OpenPlace(W(uri), {W(SambaPeers::kUser), W(password)}), dir, road.split);

    // After the release (the delayed unmount, then the stand-in's
    // write-back) the server holds the volumes.
    std::vector<std::string> volumes;
    std::string listing;
    const std::size_t expected = road.split < (1 << 20) ? 2 : 1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          listing.clear();
          if (peers.Smbclient("//" + address + "/rw", "ls " + folder + "/*", &listing) != 0) return false;
          volumes.clear();
          std::istringstream lines(listing);
          for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            if (name.rfind("vm", 0) == 0) volumes.push_back(name);
          }
          return volumes.size() >= expected;
        },
        60))
        << "the volumes reach the server: " << listing << Testing::Capture("cat " + Quote(peers.Scratch("ksamba.log")));
    std::printf("volumes on the server in %s: %zu\n", road.folder, volumes.size());

    // Fetched with smbclient, each volume equals what the tree reads of it.
    const std::string fetched = dir.Join("fetched-" + folder);
    const std::string through = dir.Join("through-" + folder);
    ASSERT_EQ(mkdir(fetched.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(through.c_str(), 0700), 0);
    i_dir* root = SambaFiles();
    ASSERT_TRUE(root);
    std::unique_ptr<i_dir> share(root->OpenDir(W("smb://" + address + "/rw/" + folder).c_str()));
    ASSERT_TRUE(share) << root->PeekError().GetCode();
    auto* readable = dynamic_cast<rio_dir*>(share.get());
    ASSERT_TRUE(readable);
    std::string out;
    std::string gets = "cd " + folder;
    for (const std::string& v : volumes) gets += "; get " + v;
    ASSERT_EQ(peers.Smbclient("//" + address + "/rw", gets, &out, true, fetched), 0) << out;
    for (const std::string& v : volumes) {
      ASSERT_TRUE(ReadThrough(*readable, v, through + "/" + v)) << v;
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(fetched + "/" + v) + " " + Quote(through + "/" + v)), 0) << v;
      EXPECT_LE(std::stoll(Testing::Capture("stat -c %s " + Quote(fetched + "/" + v))), road.split) << v;
    }
    share.reset();
    SameArchive(dir, fetched + "/" + FirstVolume(volumes));
  }

  // A failing place names no password in its error either.
  std::string failure;
  try {
    UploadInto(Places::PlaceFactory::OpenPlace(W("smb://" + std::string(SambaPeers::kUser) + ":" + password +
                                                 "@NOSUCHHOST/rw/dir"),
                                               {W(SambaPeers::kUser), W(password)}),
               dir);
    ADD_FAILURE() << "an unknown host takes an archive";
  } catch (const Common::Error& error) {
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
      failure += Common::WStringToUtf8(e.GetText()) + "\n";
  }
  EXPECT_FALSE(failure.empty());
  std::printf("%s", failure.c_str());
  std::printf("%s", TraceText(trace).c_str());
  EXPECT_GT(trace.Events().size(), 0u);

  SambaBrowsing::UseBrowser(nullptr);
  Testing::StopUsingKsamba();
}

TEST(NetworkPlaces, AHostArchiveGoesIntoASambaShareAndReadsBackEqual) {
  ASSERT_EQ(Testing::MissingPrograms({"smbclient", "nmblookup", "smbd", "nmbd", "cmp", "sfdisk", "mkfs.ext4"}), "");
  Testing::TempDir dir;
  MakeHostArchive(dir);
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_EQ(Testing::RunShell("echo 'for tuser' > " + Quote(peers.ShareDir("priv") + "/private.txt") + " && chmod a+r " +
                              Quote(peers.ShareDir("priv") + "/private.txt")),
            0);
  const std::string output = dir.Join("output.txt");
  pid_t child = -1;
  bool passed = InPrivateMounts([&] { SmbRoad(dir, peers); }, output, &child);
  const std::string captured = Testing::Capture("cat " + Quote(output));
  EXPECT_TRUE(passed) << captured;
  EXPECT_NE(captured.find("volumes on the server in fine"), std::string::npos) << captured;
  // Nothing the run wrote, traced or logged holds the password.
  const std::vector<std::string> logs = {output, peers.Scratch("ksamba.log")};
  EXPECT_EQ(CountOf(SambaPeers::kPassword, logs), "0\n");
  const std::string control = dir.Join("control.txt");
  ASSERT_EQ(Testing::RunShell("echo " + Quote(std::string("x") + SambaPeers::kPassword + "y") + " > " + Quote(control)), 0);
  EXPECT_EQ(CountOf(SambaPeers::kPassword, {output, control}), "1\n") << "the count finds the password";
  // The SMB side's own log, switched on for the run.
  const std::string netconf = "/tmp/netconf_" + std::to_string(child) + ".log";
  EXPECT_EQ(Testing::RunShell("test -s " + Quote(netconf)), 0) << netconf;
  EXPECT_EQ(CountOf(SambaPeers::kPassword, {netconf}), "0\n");
  std::remove(netconf.c_str());
  EXPECT_NE(CountOf("by smbnetfs", {peers.Scratch("ksamba.log")}), "0\n") << "the share was mounted by smbnetfs";
}

void NfsRoad(const Testing::TempDir& dir, const NfsPeers& peers, const std::string& state) {
  setenv("KESTROM_NFS_FAKE_DIR", state.c_str(), 1);
  const std::string fakes = Testing::SourcePath("testing/nfs-fake");
  NfsDetails::SetMountPrograms(fakes + "/mount", fakes + "/umount");
  const std::string address = NfsPeers::kServerAddress;
  const std::string rw = peers.ExportDir("rw");
  ASSERT_EQ(mkdir((rw + "/dir").c_str(), 0777), 0);
  // The archive is about 1.4 MB: the second road splits it finer, so that
  // several volumes cross the network.
  const struct {
    std::string uri;
    std::string backing;
    long long split;
  } roads[] = {
      {"nfs://" + address + rw, rw, 8ll << 20},
      {"nfs://" + address + rw + ":dir", rw + "/dir", 512ll << 10},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.uri);
    UploadInto(Places::PlaceFactory::OpenPlace(W(road.uri), {}), dir, road.split);
    // Written back at the delayed unmount.
    std::vector<std::string> volumes;
    ASSERT_TRUE(WaitUntil(
        [&] {
          volumes = Lines(Testing::Capture("cd " + Quote(road.backing) + " && ls vm*.kst 2>/dev/null"));
          // The fake umount drops its record once the export is written back.
          return volumes.size() >= (road.split < (1 << 20) ? 2u : 1u) && Testing::RunShell("ls " + Quote(state) + " | grep -q '[.]url$'") != 0;
        },
        60));
    std::printf("volumes in %s: %zu\n", road.backing.c_str(), volumes.size());
    // Each volume, read through the tree below NFSFiles(), equals the
    // server's copy.
    i_dir* root = NFSFiles();
    ASSERT_TRUE(root);
    std::unique_ptr<i_dir> folder(root->OpenDir(W(road.uri).c_str()));
    ASSERT_TRUE(folder) << root->PeekError().GetCode();
    auto* readable = dynamic_cast<rio_dir*>(folder.get());
    ASSERT_TRUE(readable);
    for (const std::string& v : volumes) {
      const std::string local = dir.Join("back-" + v);
      ASSERT_TRUE(ReadThrough(*readable, v, local)) << v;
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(road.backing + "/" + v) + " " + Quote(local)), 0) << v;
      EXPECT_LE(std::stoll(Testing::Capture("stat -c %s " + Quote(road.backing + "/" + v))), road.split) << v;
      std::remove(local.c_str());
    }
    folder.reset();
    SameArchive(dir, road.backing + "/" + FirstVolume(volumes));
  }
  NfsDetails::SetMountPrograms("", "");
  unsetenv("KESTROM_NFS_FAKE_DIR");
}

TEST(NetworkPlaces, AHostArchiveGoesIntoAnNfsExportAndItsFolder) {
  ASSERT_EQ(Testing::MissingPrograms({"nfs-ls", "nfs-cp", "rpcbind", "ganesha.nfsd", "cmp", "sfdisk", "mkfs.ext4"}),
            "");
  Testing::TempDir dir;
  MakeHostArchive(dir);
  NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  Testing::TempDir state;
  const std::string output = dir.Join("output.txt");
  bool passed = InPrivateMounts([&] { NfsRoad(dir, peers, state.Path()); }, output);
  const std::string captured = Testing::Capture("cat " + Quote(output));
  EXPECT_TRUE(passed) << captured;
  EXPECT_NE(captured.find("volumes in"), std::string::npos) << captured;
}

}  // namespace network_places_test
