#include "file/unix/unixnet/nfs_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "file/unix/device_maps.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/network_roots.h"
#include "file/unix/unixnet/nfs_browsing.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/unixnet/fake_smb_browser.h"

namespace nfs_tree_test {

using fake_smb_browser::W;
using Text = fake_smb_browser::Text;

std::string Narrow(const unsigned short* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// An NFS browser over a fixed model: servers by address, their exports with
// a local directory each as the mount point. Mounting only counts.
struct Export : LinuxEx::BaseHolder {
  LinuxEx::BaseHolder* host = nullptr;
  std::string mountPoint;
};
struct Server : LinuxEx::BaseHolder {
  std::vector<std::unique_ptr<Export>> exports;
};

class FakeNfs : public LinuxEx::NfsBrowser {
 public:
  using BaseHolder = LinuxEx::BaseHolder;
  using Iterator = LinuxEx::BaseBrowser::Iterator;

  Server* AddServer(const char* name) {
    m_servers.push_back(std::make_unique<Server>());
    m_servers.back()->name = W(name);
    return m_servers.back().get();
  }
  Export* AddExport(Server* server, const char* path, std::string mountPoint) {
    server->exports.push_back(std::make_unique<Export>());
    Export* e = server->exports.back().get();
    e->name = W(path);
    e->host = server;
    e->mountPoint = std::move(mountPoint);
    return e;
  }

  Iterator* CreateHostIterator(BaseHolder*, Common::Error&) override {
    return new fake_smb_browser::Iterator(Servers());
  }
  Iterator* CreateShareIterator(BaseHolder* holder, Common::Error& error) override {
    auto* server = dynamic_cast<Server*>(holder);
    if (!server) return Fail(error);
    return new fake_smb_browser::Iterator(Exports(server));
  }
  Iterator* CreateIteratorByHolder(BaseHolder* holder, Common::Error& error) override {
    if (auto it = Position(Servers(), holder)) return it;
    for (auto& s : m_servers)
      if (auto it = Position(Exports(s.get()), holder)) return it;
    return Fail(error);
  }
  BaseHolder* FindShare(BaseHolder* holder, const Text& name, Common::Error&) override {
    BaseHolder* share = nullptr;
    (void)GetShareByName(holder, name, share);
    return share;
  }
  BaseHolder* ResolveHost(const Text& name, BaseHolder*) override {
    for (auto& s : m_servers)
      if (s->name == name) return s.get();
    return nullptr;
  }
  Common::Error QueryShareMountPoint(BaseHolder* holder, Text& mountPoint) override {
    auto* e = dynamic_cast<Export*>(holder);
    if (!e) return NotFound();
    mountPoint = W(e->mountPoint.c_str());
    return {};
  }
  Common::Error MountShare(BaseHolder*, const Text&, Text&) override {
    ++mounts;
    return {};
  }
  Common::Error UmountShare(BaseHolder*, const Text&) override {
    ++unmounts;
    return {};
  }
  Common::Error GetNameByHolder(BaseHolder* holder, Text& name) override {
    if (!holder) return NotFound();
    name = holder->name;
    return {};
  }
  Common::Error GetHostByName(const Text& name, BaseHolder*& host, bool) override {
    host = ResolveHost(name, nullptr);
    return host ? Common::Error() : NotFound();
  }
  Common::Error GetShareByName(BaseHolder* holder, const Text& path, BaseHolder*& share) override {
    share = nullptr;
    if (auto* server = dynamic_cast<Server*>(holder))
      for (auto& e : server->exports)
        if (e->name == path) share = e.get();
    return share ? Common::Error() : NotFound();
  }
  Common::Error GetHostByShare(BaseHolder* holder, BaseHolder*& host) override {
    auto* e = dynamic_cast<Export*>(holder);
    host = e ? e->host : nullptr;
    return host ? Common::Error() : NotFound();
  }
  Common::Error GetNfsSharesByHost(BaseHolder* holder, std::vector<Text>& paths) override {
    auto* server = dynamic_cast<Server*>(holder);
    if (!server) return NotFound();
    for (auto& e : server->exports) paths.push_back(e->name);
    return {};
  }

  std::atomic<int> mounts{0};
  std::atomic<int> unmounts{0};

 private:
  static Common::Error NotFound() { return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND); }
  static Iterator* Fail(Common::Error& error) {
    error = NotFound();
    return nullptr;
  }
  std::vector<BaseHolder*> Servers() {
    std::vector<BaseHolder*> list;
    for (auto& s : m_servers) list.push_back(s.get());
    return list;
  }
  static std::vector<BaseHolder*> Exports(Server* server) {
    std::vector<BaseHolder*> list;
    for (auto& e : server->exports) list.push_back(e.get());
    return list;
  }
  static Iterator* Position(std::vector<BaseHolder*> list, BaseHolder* holder) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == holder) return new fake_smb_browser::Iterator(list, i);
    return nullptr;
  }

  std::vector<std::unique_ptr<Server>> m_servers;
};

// The tree with both entries, over the fake browsers; built once per test
// program (the Unix tree is process-wide).
class NfsTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_top = new Testing::TempDir();
    s_nfs = new FakeNfs();
    s_smb = new fake_smb_browser::Browser();
    s_smb->AddHost(s_smb->AddWorkgroup("TESTWG"), "TESTSRV");
    s_srv = s_nfs->AddServer("srv");
    s_other = s_nfs->AddServer("192.0.2.9");
    for (const char* name : {"rw", "ro", "far", "twice", "once"})
      ASSERT_EQ(mkdir(s_top->Join(name).c_str(), 0700), 0);
    for (const char* export_ : {"rw", "twice"}) {
      ASSERT_EQ(mkdir(s_top->Join(export_ + std::string("/sub")).c_str(), 0700), 0);
      ASSERT_EQ(mkdir(s_top->Join(export_ + std::string("/sub/x")).c_str(), 0700), 0);
      std::ofstream(s_top->Join(export_ + std::string("/sub/x/f.txt"))) << "inside\n";
    }
    s_rw = s_nfs->AddExport(s_srv, "/export/rw", s_top->Join("rw"));
    s_nfs->AddExport(s_srv, "/export/ro", s_top->Join("ro"));
    s_nfs->AddExport(s_other, "/far", s_top->Join("far"));
    s_nfs->AddExport(s_other, "/twice", s_top->Join("twice"));
    s_nfs->AddExport(s_other, "/once", s_top->Join("once"));
    NfsBrowsing::UseBrowser(s_nfs);
    SambaBrowsing::UseBrowser(s_smb);
    UnixNet::InstallNetworkEntries();
  }
  static void TearDownTestSuite() {
    // The mounts talk to the fake browser: they go first.
    NFSHandler::ForgetExportsForTesting();
    // The tree is process-wide: a later test of this program walks the
    // real browsers, not these fakes.
    NfsBrowsing::UseBrowser(nullptr);
    SambaBrowsing::UseBrowser(nullptr);
  }

  static rio_dir* Open(const char* path) { return GUIFiles()->OpenDir(W(path).c_str()); }

  static Testing::TempDir* s_top;
  static FakeNfs* s_nfs;
  static fake_smb_browser::Browser* s_smb;
  static Server* s_srv;
  static Server* s_other;
  static Export* s_rw;
};
Testing::TempDir* NfsTree::s_top = nullptr;
FakeNfs* NfsTree::s_nfs = nullptr;
fake_smb_browser::Browser* NfsTree::s_smb = nullptr;
Server* NfsTree::s_srv = nullptr;
Server* NfsTree::s_other = nullptr;
Export* NfsTree::s_rw = nullptr;

TEST_F(NfsTree, PathsOpenTheirLevelOrTheDirectoryInsideTheExport) {
  const std::string rw = s_top->Join("rw");
  const int mounts = s_nfs->mounts.load();
  const struct {
    const char* path;
    const char* kind;      // "hosts", "exports", "dir" or "" (nothing)
    const char* fullPath;  // of what opened
    std::string local;     // the directory inside the export
  } cases[] = {
      {"nfs://", "hosts", "nfs://", ""},
      {"nfs:///", "hosts", "nfs://", ""},
      {"nfs:////", "hosts", "nfs://", ""},
      {"nfs://srv", "exports", "nfs://srv/", ""},
      {"nfs://srv/", "exports", "nfs://srv/", ""},
      {"nfs://192.0.2.9/", "exports", "nfs://192.0.2.9/", ""},
      {"nfs://srv/export/rw", "dir", "nfs://srv/export/rw:/", rw},
      {"nfs://srv/export/./rw/", "dir", "nfs://srv/export/rw:/", rw},
      {"nfs://srv//export//rw", "dir", "nfs://srv/export/rw:/", rw},
      {"nfs://srv/export/rw:sub/x", "dir", "nfs://srv/export/rw:/sub/x/", rw + "/sub/x"},
      {"nfs://srv/export/rw:/sub/x/", "dir", "nfs://srv/export/rw:/sub/x/", rw + "/sub/x"},
      {"nfs://srv/export/rw:../../..", "dir", "nfs://srv/export/rw:/", rw},
      {"nfs://srv/export/rw:sub/../../../etc", "dir", "nfs://srv/export/rw:/etc/", rw + "/etc"},
      {"nfs://srv/export/x/../rw:sub", "dir", "nfs://srv/export/rw:/sub/", rw + "/sub"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<rio_dir> dir(Open(c.path));
    ASSERT_TRUE(dir) << c.path << ": " << std::hex << GUIFiles()->PeekError().GetCode();
    EXPECT_EQ(Narrow(dir->FullPath()), c.fullPath) << c.path;
    const std::string kind = dynamic_cast<NFSHandler::NFSHosts*>(dir.get())     ? "hosts"
                             : dynamic_cast<NFSHandler::NFSExports*>(dir.get()) ? "exports"
                             : dynamic_cast<MountedDir*>(dir.get())             ? "dir"
                                                                                : "other";
    EXPECT_EQ(kind, c.kind) << c.path;
    if (auto* mounted = dynamic_cast<MountedDir*>(dir.get())) {
      EXPECT_EQ(mounted->Path(), c.local) << c.path;
      EXPECT_EQ(mounted->DriveType(), FILE_TYPE_PROXY_DRIVE);
      // The full path opens the same directory again.
      std::unique_ptr<rio_dir> again(Open(Narrow(dir->FullPath()).c_str()));
      ASSERT_TRUE(again) << c.path;
      EXPECT_EQ(dynamic_cast<MountedDir*>(again.get())->Path(), c.local) << c.path;
    }
  }
  EXPECT_EQ(s_nfs->mounts.load(), mounts) << "opening directories mounts nothing";

  const struct {
    const char* path;
    unsigned int code;
  } failing[] = {
      {"nfs://nosuch", File::kNotFound},
      {"nfs://nosuch/export/rw", File::kNotFound},
      {"nfs://srv/export/none", File::kNotFound},
      {"nfs://srv/export", File::kNotFound},
      {"nfs://192.0.2.9/export/rw", File::kNotFound},
  };
  for (const auto& f : failing) {
    std::unique_ptr<rio_dir> dir(Open(f.path));
    EXPECT_FALSE(dir) << f.path;
    EXPECT_EQ(GUIFiles()->GetError().GetCode(), f.code) << f.path;
  }
  // Not the entry's: another case of the prefix, or no prefix at all.
  ContainerDirManager* network = UnixMountManager::Instance().NetworkManager();
  NFSNetwork* entry = nullptr;
  for (std::size_t i = 0; i < network->EntryCount(); ++i)
    network->WithEntry(i, [&](EntryPoint* e) {
      if (auto* nfs = dynamic_cast<NFSNetwork*>(e)) entry = nfs;
    });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetDir(W("NFS://srv").c_str()), nullptr);
  EXPECT_FALSE(entry->GetError().Failed());
  EXPECT_EQ(entry->GetDir(W("srv/export/rw").c_str()), nullptr);
  EXPECT_FALSE(entry->GetError().Failed());
}

TEST_F(NfsTree, ListingsClimbingAndComparingTheLevels) {
  std::unique_ptr<rio_dir> hosts(Open("nfs://"));
  ASSERT_TRUE(hosts);
  std::vector<std::string> names;
  std::unique_ptr<i_dir::iterator> it(hosts->GetIterator());
  ASSERT_TRUE(it);
  for (; !it->IsErrorPending(); it->Next()) names.push_back(Narrow(it->FileName()));
  EXPECT_EQ(names, (std::vector<std::string>{"srv", "192.0.2.9"}));
  std::unique_ptr<i_dir::iterator> self(hosts->GetSelfIterator());
  EXPECT_EQ(Narrow(self->FileName()), "nfs://");
  EXPECT_EQ(self->FileType(), kFileTypeNetworkBrowser);
  EXPECT_EQ(Narrow(self->DisplayName()), Narrow(TEXT_NFS_FILE_NET_ROOT));
  hosts->EnableNotification(nullptr);
  EXPECT_EQ(hosts->GetError().GetCode(), File::kUnsupported);

  // A server's exports, by iterator, name and identifier.
  it.reset(hosts->GetIterator(W("srv").c_str()));
  ASSERT_TRUE(it);
  std::unique_ptr<rio_dir> srv(hosts->OpenDir(it.get()));
  ASSERT_TRUE(srv);
  EXPECT_EQ(Narrow(srv->FullPath()), "nfs://srv/");
  names.clear();
  std::unique_ptr<i_dir::iterator> exports(srv->GetIterator());
  for (; !exports->IsErrorPending(); exports->Next()) names.push_back(Narrow(exports->FileName()));
  EXPECT_EQ(names, (std::vector<std::string>{"/export/rw", "/export/ro"}));
  exports.reset(srv->GetIterator(W("/export/rw").c_str()));
  ASSERT_TRUE(exports);
  std::unique_ptr<rio_dir> byIterator(srv->OpenDir(exports.get()));
  ASSERT_TRUE(byIterator);
  EXPECT_EQ(Narrow(byIterator->FullPath()), "nfs://srv/export/rw:/");
  std::unique_ptr<file_identifier> id(exports->GetIdentifier());
  ASSERT_TRUE(id);
  std::unique_ptr<rio_dir> byId(srv->OpenDir(id.get()));
  ASSERT_TRUE(byId);
  EXPECT_EQ(dynamic_cast<MountedDir*>(byId.get())->Path(), s_top->Join("rw"));

  // ".." at each level.
  std::unique_ptr<rio_dir> inside(Open("nfs://srv/export/rw:sub"));
  ASSERT_TRUE(inside);
  std::unique_ptr<rio_dir> top(inside->OpenDir(W("..").c_str()));
  ASSERT_TRUE(top);
  EXPECT_EQ(Narrow(top->FullPath()), "nfs://srv/export/rw:/");
  std::unique_ptr<rio_dir> up(top->OpenDir(W("..").c_str()));
  ASSERT_TRUE(dynamic_cast<NFSHandler::NFSExports*>(up.get())) << top->PeekError().GetCode();
  EXPECT_EQ(Narrow(up->FullPath()), "nfs://srv/");
  std::unique_ptr<rio_dir> root(up->OpenDir(W("..").c_str()));
  ASSERT_TRUE(dynamic_cast<NFSHandler::NFSHosts*>(root.get()));
  std::unique_ptr<rio_dir> network(root->OpenDir(W("..").c_str()));
  ASSERT_TRUE(dynamic_cast<ContainerDir*>(network.get()));
  names.clear();
  it.reset(network->GetIterator());
  for (; !it->IsErrorPending(); it->Next()) names.push_back(Narrow(it->FileName()));
  EXPECT_EQ(names, (std::vector<std::string>{"SAMBA", "NFS"})) << "the Network container lists both entries";

  // CompareDir: the hosts directory holds everything below; an exports
  // directory only its own exports.
  std::unique_ptr<rio_dir> far(Open("nfs://192.0.2.9/far"));
  ASSERT_TRUE(far);
  std::unique_ptr<rio_dir> farHost(Open("nfs://192.0.2.9/"));
  EXPECT_EQ(hosts->CompareDir(inside.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(hosts->CompareDir(srv.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(hosts->CompareDir(root.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(hosts->CompareDir(network.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(hosts->CompareDir(nullptr), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(srv->CompareDir(inside.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(srv->CompareDir(far.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(srv->CompareDir(up.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(srv->CompareDir(farHost.get()), DIR_COMPARE_UNRELATED);

  // The levels refuse writing.
  std::unique_ptr<rio_file> made(srv->Create(W("x").c_str(), false, nullptr));
  EXPECT_FALSE(made);
  EXPECT_EQ(srv->GetError().GetCode(), File::kUnsupported);
}

TEST_F(NfsTree, AnExportOpenedTwiceHasOneMountUsedOnlyWhileSomethingInsideIsOpen) {
  // The registry and the counts are the program's: earlier tests of it
  // opened other exports (and may have mounted them), so only what this
  // test adds is counted. Its exports are opened by no other test.
  const std::size_t before = NFSHandler::ExportCount();
  const int mounts = s_nfs->mounts.load();
  const int unmounts = s_nfs->unmounts.load();
  std::unique_ptr<rio_dir> first(Open("nfs://192.0.2.9/twice"));
  std::unique_ptr<rio_dir> second(Open("nfs://192.0.2.9/twice:sub/x"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(NFSHandler::ExportCount(), before + 1);
  auto* a = dynamic_cast<MountedDir*>(first.get());
  auto* b = dynamic_cast<MountedDir*>(second.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetMountable(), b->GetMountable());
  EXPECT_TRUE(a->GetMountable()->UseDirectOpen());
  EXPECT_EQ(s_nfs->mounts.load(), mounts);

  std::unique_ptr<ri_file> file(second->OpenI(W("f.txt").c_str(), false));
  ASSERT_TRUE(file) << second->PeekError().GetCode();
  EXPECT_EQ(s_nfs->mounts.load(), mounts + 1);
  char text[16] = {};
  unsigned long done = 0;
  file->Read(text, sizeof text, done);
  EXPECT_EQ(std::string(text, done), "inside\n");

  file.reset();
  first.reset();
  second.reset();
  for (int i = 0; i < 50 && s_nfs->unmounts.load() == unmounts; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s_nfs->unmounts.load(), unmounts + 1) << "the delayed unmount releases the export";
  EXPECT_EQ(::access(s_top->Join("twice").c_str(), F_OK), 0) << "the mount point stays the browser's";

  // Threads opening one export at once share one mount.
  std::vector<std::thread> threads;
  std::vector<Mountable*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] {
      std::unique_ptr<rio_dir> dir(Open("nfs://192.0.2.9/once"));
      if (auto* mounted = dynamic_cast<MountedDir*>(dir.get())) seen[i] = mounted->GetMountable();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Mountable*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(NFSHandler::ExportCount(), before + 2);
}

TEST_F(NfsTree, TheRootsAreFoundOnceAndSharedByThreadsAskingAtOnce) {
  std::vector<std::thread> threads;
  std::vector<i_dir*> samba(8, nullptr), nfs(8, nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      samba[i] = SambaFiles();
      nfs[i] = NFSFiles();
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(samba[0], nullptr);
  ASSERT_NE(nfs[0], nullptr);
  EXPECT_EQ(std::set<i_dir*>(samba.begin(), samba.end()).size(), 1u);
  EXPECT_EQ(std::set<i_dir*>(nfs.begin(), nfs.end()).size(), 1u);
  EXPECT_EQ(SambaFiles(), samba[0]);
  EXPECT_EQ(NFSFiles(), nfs[0]);
  EXPECT_EQ(Narrow(samba[0]->FullPath()), "smb://");
  EXPECT_EQ(Narrow(nfs[0]->FullPath()), "nfs://");
  EXPECT_TRUE(dynamic_cast<SMBHandler::SMBWorkgroups*>(samba[0]));
  EXPECT_TRUE(dynamic_cast<NFSHandler::NFSHosts*>(nfs[0]));

  // A place's path below the root reaches the export's directory.
  const unsigned short* path = nullptr;
  const Text full = W("nfs://srv/export/rw:sub/x/f.txt");
  path = full.c_str();
  std::unique_ptr<i_dir> holder(nfs[0]->OpenDirOfFile(path));
  ASSERT_TRUE(holder) << nfs[0]->PeekError().GetCode();
  EXPECT_EQ(Narrow(path), "f.txt");
  EXPECT_EQ(dynamic_cast<MountedDir*>(holder.get())->Path(), s_top->Join("rw/sub/x"));

  // The hook hands the same roots to code below the network trees.
  const UnixDevices::NetworkHook hook = UnixDevices::InstalledNetworkHook();
  ASSERT_TRUE(hook.sambaRoot && hook.nfsRoot);
  EXPECT_EQ(hook.sambaRoot(), samba[0]);
  EXPECT_EQ(hook.nfsRoot(), nfs[0]);
}

}  // namespace nfs_tree_test
