// The NFS tree over a real nfs-ganesha with rpcbind in the test's own
// network, mounted through the fake mount programs (a tmpfs copy written
// back at unmount) in a private mount namespace.

#include "file/unix/unixnet/nfs_tree.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/network_roots.h"
#include "file/unix/unixnet/nfs_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "testing/data_dir.h"
#include "testing/dir_walk.h"
#include "testing/nfs_peers.h"
#include "testing/private_mounts.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace nfs_tree_peers_test {

// libtirpc's broadcast drops the address buffer of every reply that
// rpcbind's newer versions send; nothing of ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:__rpc_uaddr2taddr_af\n";
}

using Testing::NfsPeers;
using WString = std::basic_string<unsigned short>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Narrow(const unsigned short* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  Common::ConvertToUtf8(out, text, static_cast<unsigned long>(-1));
  return out;
}

std::string Quote(const std::string& text) { return Testing::ShellQuote(text); }

using Testing::WaitUntil;

using Testing::MountsAt;

// The same from `nfs-ls -R`: mode, links, uid, gid, size, then the path.
std::set<std::string> NfsLsPaths(const std::string& listing) {
  std::set<std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, links, uid, gid, size;
    if (!(fields >> mode >> links >> uid >> gid >> size)) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    if (path.empty() || path == "." || path == "..") continue;
    out.insert(path + (mode[0] == 'd' ? "/" : ""));
  }
  return out;
}

std::string ReadAll(rio_dir& dir, const char* name) {
  std::unique_ptr<ri_file> file(dir.OpenI(W(name).c_str(), false));
  if (!file) return "(not opened)";
  std::string text(4096, '\0');
  unsigned long done = 0;
  file->Read(text.data(), text.size(), done);
  text.resize(done);
  return text;
}

TEST(NfsTreeAgainstGanesha, WalksTheServersExportsAsTheNfsToolsSeeThem) {
  ASSERT_EQ(Testing::MissingPrograms({"nfs-ls", "nfs-cat", "showmount", "findmnt", "rpcbind", "ganesha.nfsd"}), "");
  NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_TRUE(Testing::InPrivateNetwork());
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  Testing::TempDir state;
  setenv("KESTROM_NFS_FAKE_DIR", state.Path().c_str(), 1);
  const std::string fakes = Testing::SourcePath("testing/nfs-fake");
  NfsDetails::SetMountPrograms(fakes + "/mount", fakes + "/umount");
  const std::string ro = peers.ExportDir("ro");
  const std::string rw = peers.ExportDir("rw");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(ro + "/sub/deeper") + " && echo two > " +
                              Quote(ro + "/sub/deeper/two.txt") + " && chmod -R a+rX " + Quote(ro)),
            0);
  // Earlier tests of this process may have left a fake browser in place.
  NfsBrowsing::UseBrowser(nullptr);
  UnixNet::InstallNetworkEntries();
  const std::string server = NfsPeers::kServerAddress;

  // The hosts directory through NFSFiles(); the server's exports as
  // showmount lists them.
  i_dir* hosts = NFSFiles();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(Narrow(hosts->FullPath()), "nfs://");
  std::set<std::string> names;
  std::unique_ptr<i_dir::iterator> it(hosts->GetIterator());
  ASSERT_TRUE(it);
  for (; !it->IsErrorPending(); it->Next()) names.insert(Narrow(it->FileName()));
  EXPECT_EQ(names, std::set<std::string>{server});
  std::unique_ptr<rio_dir> exports(GUIFiles()->OpenDir(W("nfs://" + server).c_str()));
  ASSERT_TRUE(exports) << GUIFiles()->PeekError().GetCode();
  EXPECT_EQ(Narrow(exports->FullPath()), "nfs://" + server + "/");
  std::set<std::string> listed;
  it.reset(exports->GetIterator());
  ASSERT_TRUE(it);
  for (; !it->IsErrorPending(); it->Next()) listed.insert(Narrow(it->FileName()));
  std::set<std::string> shown;
  std::istringstream showmount(Testing::Capture("showmount -e --no-headers " + server));
  for (std::string line; std::getline(showmount, line);) shown.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(listed, shown);
  EXPECT_EQ(listed, (std::set<std::string>{ro, rw}));

  // The export's contents equal nfs-ls's listing, and a file reads as
  // nfs-cat gets it.
  std::unique_ptr<rio_dir> top(GUIFiles()->OpenDir(W("nfs://" + server + ro).c_str()));
  ASSERT_TRUE(top) << GUIFiles()->PeekError().GetCode();
  EXPECT_EQ(Narrow(top->FullPath()), "nfs://" + server + ro + ":/");
  auto* mounted = dynamic_cast<MountedDir*>(top.get());
  ASSERT_TRUE(mounted);
  const std::string point = mounted->GetMountable()->GetMountPoint();
  EXPECT_EQ(MountsAt(point), 0) << "opening the export mounts nothing";
  std::set<std::string> walked;
  Testing::WalkPaths(top.get(), "", walked);
  EXPECT_EQ(MountsAt(point), 1);
  int status = -1;
  const std::string nfsLs = Testing::Capture("nfs-ls -R " + Quote(peers.Url("ro")), &status);
  ASSERT_EQ(status, 0) << nfsLs;
  EXPECT_EQ(walked, NfsLsPaths(nfsLs)) << nfsLs;
  EXPECT_TRUE(walked.count("sub/deeper/two.txt"));
  EXPECT_EQ(ReadAll(*top, "hello.txt"), Testing::Capture("nfs-cat " + Quote(peers.Url("ro") + "/hello.txt")));

  // Inner paths, climbing names and "..".
  std::unique_ptr<rio_dir> sub(GUIFiles()->OpenDir(W("nfs://" + server + ro + ":sub/deeper").c_str()));
  ASSERT_TRUE(sub);
  EXPECT_EQ(ReadAll(*sub, "two.txt"), "two\n");
  EXPECT_EQ(Narrow(sub->FullPath()), "nfs://" + server + ro + ":/sub/deeper/");
  EXPECT_EQ(dynamic_cast<MountedDir*>(sub.get())->GetMountable(), mounted->GetMountable()) << "one mount";
  std::unique_ptr<rio_dir> climbed(GUIFiles()->OpenDir(W("nfs://" + server + ro + ":../../..").c_str()));
  ASSERT_TRUE(climbed);
  EXPECT_EQ(dynamic_cast<MountedDir*>(climbed.get())->Path(), point);
  std::unique_ptr<rio_dir> up(top->OpenDir(W("..").c_str()));
  ASSERT_TRUE(dynamic_cast<NFSHandler::NFSExports*>(up.get()));
  EXPECT_EQ(Narrow(up->FullPath()), "nfs://" + server + "/");
  std::unique_ptr<rio_dir> root(up->OpenDir(W("..").c_str()));
  ASSERT_TRUE(root);
  EXPECT_EQ(Narrow(root->FullPath()), "nfs://");

  // Once nothing inside is open the delayed unmount detaches the export.
  sub.reset();
  climbed.reset();
  top.reset();
  EXPECT_TRUE(WaitUntil([&] { return MountsAt(point) == 0; }, 15)) << point;

  // A file written inside the read-write export reaches the server.
  {
    std::unique_ptr<rio_dir> dir(GUIFiles()->OpenDir(W("nfs://" + server + rw).c_str()));
    ASSERT_TRUE(dir);
    std::unique_ptr<rio_file> made(dir->Create(W("through-tree.txt").c_str(), false, nullptr));
    ASSERT_TRUE(made) << dir->PeekError().GetCode();
    unsigned long done = 0;
    made->Write("written\n", 8, done);
    EXPECT_EQ(done, 8u);
  }
  EXPECT_TRUE(WaitUntil([&] { return Testing::RunShell("test -f " + Quote(rw + "/through-tree.txt")) == 0; }, 15));
  EXPECT_EQ(Testing::Capture("cat " + Quote(rw + "/through-tree.txt")), "written\n");

  NfsDetails::SetMountPrograms("", "");
  unsetenv("KESTROM_NFS_FAKE_DIR");
}

}  // namespace nfs_tree_peers_test
