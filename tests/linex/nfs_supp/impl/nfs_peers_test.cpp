#include "linex/nfs_supp/impl/nfs_browser_impl.h"

#include "common/text.h"
#include "linex/nfs_supp/impl/mount_xdr.h"
#include "linex/nfs_supp/impl/nfs_core.h"

#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/nfs_peers.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <fcntl.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace nfs_peers_test {

// libtirpc's broadcast drops the address buffer of every reply that
// rpcbind's newer versions send; nothing of ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

using Testing::NfsPeers;
using WString = std::basic_string<unsigned short>;

std::list<std::string> ShowmountPaths() {
  std::istringstream out(Testing::Capture(std::string("showmount -e --no-headers ") + NfsPeers::kServerAddress));
  std::list<std::string> paths;
  for (std::string line; std::getline(out, line);) paths.push_back(line.substr(0, line.find(' ')));
  return paths;
}

// A count of the IPv4 packets this side sends to the server, in the test
// thread's own namespace. The interface's own count took in the neighbour
// table's ARP probes too, whose moments follow the machine's load.
bool CountPacketsToServer() {
  return Testing::RunShell(std::string("nft add table ip kcount && "
                                       "nft add chain ip kcount out '{ type filter hook output priority 0; }' && "
                                       "nft add rule ip kcount out ip daddr ") +
                           NfsPeers::kServerAddress + " counter") == 0;
}

unsigned long PacketsToServer() {
  return std::stoul(Testing::Cat(
      "0", Testing::Capture("nft list chain ip kcount out | awk '/counter/{for (i = 1; i < NF; ++i) "
                            "if ($i == \"packets\") { print $(i + 1); exit }}'")));
}

std::time_t g_now = 0;
std::time_t TestClock() { return g_now; }

double SecondsOf(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A mount namespace of the test thread's own, so binds over /etc/hosts and
// the fakes' tmpfs mounts stay inside the test.
void PrivateMounts() {
  static bool done = false;
  if (done) return;
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  done = true;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NfsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_peers.Start(), "");
    ASSERT_TRUE(Testing::InPrivateNetwork());
  }
  NfsPeers m_peers;
};

TEST_F(NfsServer, ExportsAreListedAsShowmountListsThem) {
  std::string command = "rpcinfo -p ";
  command += NfsPeers::kServerAddress;
  const std::string rpcinfo = Testing::Capture(command);
  EXPECT_NE(rpcinfo.find("100005    1"), std::string::npos) << rpcinfo;
  EXPECT_NE(rpcinfo.find("100005    3"), std::string::npos) << rpcinfo;

  std::list<std::string> shares;
  ASSERT_TRUE(NfsDetails::EnumShares(NfsPeers::kServerAddress, shares));
  EXPECT_EQ(shares, ShowmountPaths());
  EXPECT_EQ(shares, (std::list<std::string>{m_peers.ExportDir("ro"), m_peers.ExportDir("rw")}));
}

TEST_F(NfsServer, StoppedServersFailAndAreNotProbedAgainFor120Seconds) {
  NfsDetails::SetClock(TestClock);
  g_now = 1000000;
  std::list<std::string> shares;

  // An address of the subnet whose packets are dropped: the probe gives up
  // after its connect limit.
  ASSERT_EQ(m_peers.ServerShell("ip addr add 10.234.0.3/24 dev ks1 && nft add table inet ktest && "
                                "nft add chain inet ktest in '{ type filter hook input priority 0; }' && "
                                "nft add rule inet ktest in ip daddr 10.234.0.3 drop"),
            0);
  const double dropped = SecondsOf([&] { EXPECT_FALSE(NfsDetails::EnumShares("10.234.0.3", shares)); });
  EXPECT_GE(dropped, 4.5);
  EXPECT_LT(dropped, 8.0);

  m_peers.StopGanesha();
  EXPECT_FALSE(NfsDetails::EnumShares(NfsPeers::kServerAddress, shares));
  EXPECT_TRUE(shares.empty());

  m_peers.StopRpcbind();
  const std::size_t cached = NfsDetails::ProbeFailureCount();
  EXPECT_FALSE(NfsDetails::EnumShares(NfsPeers::kServerAddress, shares));
  EXPECT_EQ(NfsDetails::ProbeFailureCount(), cached + 1);

  g_now += 120;
  ASSERT_TRUE(CountPacketsToServer());
  const unsigned long before = PacketsToServer();
  EXPECT_FALSE(NfsDetails::EnumShares(NfsPeers::kServerAddress, shares));
  EXPECT_EQ(PacketsToServer(), before);

  g_now += 1;
  EXPECT_FALSE(NfsDetails::EnumShares(NfsPeers::kServerAddress, shares));
  EXPECT_GT(PacketsToServer(), before);
  NfsDetails::SetClock(nullptr);
}

// A MOUNT v1 server of our own that rpcbind knows on UDP only: runs in a
// child entered into the servers' namespaces until it is killed.
void UdpOnlyMountService(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc == NfsDetails::kMountProcNull) {
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
  } else if (request->rq_proc == NfsDetails::kMountProcExport) {
    NfsDetails::ExportList list;
    list.paths = {"/udp/only", "/udp/second"};
    list.groups = {"everyone"};
    svc_sendreply(transport,
                  reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(NfsDetails::xdr_exports)),
                  reinterpret_cast<caddr_t>(&list));
  } else {
    svcerr_noproc(transport);
  }
}

pid_t StartUdpOnlyMountServer(const NfsPeers& peers) {
  const pid_t child = fork();
  if (child != 0) return child;
  const int net = open(("/run/netns/" + peers.Network().Name()).c_str(), O_RDONLY);
  const int mnt = open(peers.MountNamespace().c_str(), O_RDONLY);
  if (net < 0 || mnt < 0 || setns(net, CLONE_NEWNET) != 0 || setns(mnt, CLONE_NEWNS) != 0) _exit(2);
  pmap_unset(NfsDetails::kMountProgram, NfsDetails::kMountVersion1);
  pmap_unset(NfsDetails::kMountProgram, 3);
  SVCXPRT* transport = svcudp_create(RPC_ANYSOCK);
  if (!transport ||
      !svc_register(transport, NfsDetails::kMountProgram, NfsDetails::kMountVersion1, UdpOnlyMountService,
                    IPPROTO_UDP))
    _exit(3);
  svc_run();
  _exit(4);
}

TEST_F(NfsServer, AServerOnUdpOnlyIsListedOverUdp) {
  m_peers.StopGanesha();
  const pid_t server = StartUdpOnlyMountServer(m_peers);
  ASSERT_GT(server, 0);
  std::string rpcinfo;
  for (int i = 0; i < 50; ++i) {
    rpcinfo = Testing::Capture(std::string("rpcinfo -p ") + NfsPeers::kServerAddress);
    if (rpcinfo.find("100005") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(rpcinfo.find("100005    1   udp"), std::string::npos) << rpcinfo;
  EXPECT_EQ(rpcinfo.find("100005    1   tcp"), std::string::npos) << rpcinfo;

  std::list<std::string> shares;
  EXPECT_TRUE(NfsDetails::EnumShares(NfsPeers::kServerAddress, shares));
  EXPECT_EQ(shares, (std::list<std::string>{"/udp/only", "/udp/second"}));
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
}

TEST_F(NfsServer, TheBroadcastFindsTheServerOnce) {
  std::list<NfsDetails::HostEnumInfo> hosts;
  NfsDetails::EnumHosts(hosts);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts.front().address, NfsPeers::kServerAddress);
  EXPECT_EQ(hosts.front().shares, ShowmountPaths());
}

TEST_F(NfsServer, OnlyForwardConfirmedNamesAreKept) {
  PrivateMounts();
  const std::string hosts = m_peers.Scratch("hosts");
  auto bindHosts = [&](const std::string& text) {
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << text;
    umount2("/etc/hosts", MNT_DETACH);
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  };
  std::string name;
  bindHosts(std::string(NfsPeers::kServerAddress) + " nfsserver\n");
  EXPECT_TRUE(NfsDetails::ResovleHostNameByAddress(NfsPeers::kServerAddress, name));
  EXPECT_EQ(name, "nfsserver");
  std::string address;
  EXPECT_TRUE(NfsDetails::GetAddressByHostName("nfsserver", address));
  EXPECT_EQ(address, NfsPeers::kServerAddress);

  // The reverse name resolves to another address first (ours: the closest
  // match sorts first).
  bindHosts(std::string(NfsPeers::kServerAddress) + " elsewhere\n" + NfsPeers::kClientAddress + " elsewhere\n");
  EXPECT_TRUE(NfsDetails::GetHostNameByAddress(NfsPeers::kServerAddress, name));
  EXPECT_EQ(name, "elsewhere");
  EXPECT_FALSE(NfsDetails::ResovleHostNameByAddress(NfsPeers::kServerAddress, name));
  EXPECT_EQ(name, "");
  umount2("/etc/hosts", MNT_DETACH);
}

// The fake mount programs over the real server.
class FakeMountedServer : public NfsServer {
 protected:
  void SetUp() override {
    NfsServer::SetUp();
    PrivateMounts();
    setenv("KESTROM_NFS_FAKE_DIR", m_state.Path().c_str(), 1);
    const std::string fakes = Testing::SourcePath("testing/nfs-fake");
    NfsDetails::SetMountPrograms(fakes + "/mount", fakes + "/umount");
  }
  void TearDown() override {
    NfsDetails::SetMountPrograms("", "");
    unsetenv("KESTROM_NFS_FAKE_DIR");
  }
  void Script(const std::string& file, const std::string& lines) { std::ofstream(m_state.Join(file)) << lines; }
  size_t Runs(const std::string& file) {
    std::istringstream in(ReadText(m_state.Join(file)));
    size_t runs = 0;
    for (std::string line; std::getline(in, line);) runs += line == "--";
    return runs;
  }
  bool Mounted(const std::string& mountPoint) {
    return Testing::RunShell("findmnt -n " + Testing::ShellQuote(mountPoint) + " >/dev/null") == 0;
  }
  Testing::TempDir m_state;
};

TEST_F(FakeMountedServer, MountsRetryTheNextOptionStringAndUnmountsWriteBack) {
  const std::string mp = m_state.Join("mp");
  mkdir(mp.c_str(), 0700);
  Script("mount.status", "32\n0\n");
  ASSERT_TRUE(NfsDetails::MountShare(NfsPeers::kServerAddress, m_peers.ExportDir("ro"), mp).IsSuccess());
  EXPECT_EQ(Runs("mount.argv"), 2u);
  EXPECT_TRUE(Mounted(mp));
  EXPECT_EQ(ReadText(mp + "/sub/deep.txt"), "deep\n");

  Script("umount.status", "1\n");
  EXPECT_EQ(NfsDetails::UmountShare(mp).GetCode(), 0x4000Bu);
  EXPECT_TRUE(Mounted(mp));
  EXPECT_TRUE(NfsDetails::UmountShare(mp).IsSuccess());
  EXPECT_FALSE(Mounted(mp));

  // An unreadable mount point: undone, then the next string mounts.
  Script("mount.status", "unreadable\n0\n");
  ASSERT_TRUE(NfsDetails::MountShare(NfsPeers::kServerAddress, m_peers.ExportDir("rw"), mp).IsSuccess());
  EXPECT_EQ(Runs("mount.argv"), 4u);
  EXPECT_EQ(Runs("umount.argv"), 3u);
  std::ofstream(mp + "/written.txt") << "written through the mount\n";
  EXPECT_TRUE(NfsDetails::UmountShare(mp).IsSuccess());
  EXPECT_EQ(ReadText(m_peers.ExportDir("rw") + "/written.txt"), "written through the mount\n");
}

WString Wide(const std::string& text) { return Common::Utf8ToWString(text); }

TEST_F(FakeMountedServer, TheBrowserCountsMountsOfTheServersExports) {
  // Built by the first of eight threads at once, while the broadcast runs.
  std::vector<std::thread> threads;
  std::atomic<LinuxEx::NfsBrowser*> seen[8];
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = LinuxEx::NfsBrowserInstance(); });
  for (auto& t : threads) t.join();
  LinuxEx::NfsBrowser* browser = LinuxEx::NfsBrowserInstance();
  for (auto& s : seen) EXPECT_EQ(s.load(), browser);

  Common::Error error;
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> hosts;
  const double waited = SecondsOf([&] { hosts.reset(browser->CreateHostIterator(nullptr, error)); });
  EXPECT_GT(waited, 0.5);
  ASSERT_TRUE(hosts);
  LinuxEx::BaseHolder* host = hosts->GetHolder();
  ASSERT_NE(host, nullptr);
  hosts->Next();
  EXPECT_EQ(hosts->GetHolder(), nullptr);

  LinuxEx::BaseHolder* byName = nullptr;
  ASSERT_TRUE(browser->GetHostByName(Wide(NfsPeers::kServerAddress), byName, false).IsSuccess());
  EXPECT_EQ(byName, host);
  EXPECT_EQ(browser->GetHostByName(Wide(Testing::NetNamespacePair::kSilentAddress), byName, true).GetCode(), 0x40011u);
  EXPECT_EQ(byName, nullptr);
  hosts.reset(browser->CreateHostIterator(nullptr, error));
  hosts->Next();
  EXPECT_EQ(hosts->GetHolder(), nullptr);

  // A second address of the server, which the broadcast did not report, is
  // added on demand once; the iterator standing at the end reaches it.
  ASSERT_EQ(m_peers.ServerShell("ip addr add 10.234.0.3/24 dev ks1"), 0);
  LinuxEx::BaseHolder* added = nullptr;
  ASSERT_TRUE(browser->GetHostByName(Wide("10.234.0.3"), added, false).IsSuccess());
  EXPECT_NE(added, host);
  EXPECT_EQ(hosts->GetHolder(), added);
  hosts->Next();
  EXPECT_EQ(hosts->GetHolder(), nullptr);
  m_peers.ServerShell("ip addr del 10.234.0.3/24 dev ks1");
  ASSERT_TRUE(browser->GetHostByName(Wide("10.234.0.3"), byName, true).IsSuccess());
  EXPECT_EQ(byName, added);

  LinuxEx::BaseHolder* ro = nullptr;
  LinuxEx::BaseHolder* rw = nullptr;
  ASSERT_TRUE(browser->GetShareByName(host, Wide(m_peers.ExportDir("ro")), ro).IsSuccess());
  ASSERT_TRUE(browser->GetShareByName(host, Wide(m_peers.ExportDir("rw")), rw).IsSuccess());

  // No reverse name here: the host shows its address.
  WString name;
  ASSERT_TRUE(browser->GetNameByHolder(host, name).IsSuccess());
  EXPECT_EQ(name, Wide(NfsPeers::kServerAddress));
  EXPECT_EQ(browser->GetNameByHolder(nullptr, name).GetCode(), 0x40011u);
  std::vector<WString> paths{Wide("kept")};
  ASSERT_TRUE(browser->GetNfsSharesByHost(host, paths).IsSuccess());
  EXPECT_EQ(paths, (std::vector<WString>{Wide("kept"), Wide(m_peers.ExportDir("ro")), Wide(m_peers.ExportDir("rw"))}));
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> shares(browser->CreateIteratorByHolder(rw, error));
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->GetHolder(), rw);
  shares->Next();
  EXPECT_EQ(shares->GetHolder(), nullptr);
  LinuxEx::BaseHolder* owner = nullptr;
  EXPECT_TRUE(browser->GetHostByShare(rw, owner).IsSuccess());
  EXPECT_EQ(owner, host);
  EXPECT_EQ(browser->FindShare(host, Wide("/not/exported"), error), nullptr);

  WString first, second;
  ASSERT_TRUE(browser->QueryShareMountPoint(ro, first).IsSuccess());
  ASSERT_TRUE(browser->QueryShareMountPoint(ro, second).IsSuccess());
  EXPECT_EQ(first, second);
  const std::string mp = Common::WStringToUtf8(first);
  EXPECT_EQ(mp.rfind("/tmp/.mnt_net_", 0), 0u) << mp;

  EXPECT_TRUE(browser->UmountShare(ro, WString()).IsSuccess());
  EXPECT_EQ(Runs("umount.argv"), 0u);

  WString mounted;
  ASSERT_TRUE(browser->MountShare(ro, WString(), mounted).IsSuccess());
  ASSERT_TRUE(browser->MountShare(ro, Wide("ignored"), mounted).IsSuccess());
  EXPECT_EQ(mounted, first);
  EXPECT_EQ(Runs("mount.argv"), 1u);
  EXPECT_TRUE(browser->UmountShare(ro, WString()).IsSuccess());
  EXPECT_TRUE(Mounted(mp));
  EXPECT_EQ(Runs("umount.argv"), 0u);
  EXPECT_EQ(Testing::RunShell("nfs-cat " + Testing::ShellQuote(m_peers.Url("ro") + "/hello.txt") + " | cmp -s - " +
                              Testing::ShellQuote(mp + "/hello.txt")),
            0);
  EXPECT_TRUE(browser->UmountShare(ro, WString()).IsSuccess());
  EXPECT_EQ(Runs("umount.argv"), 1u);
  EXPECT_FALSE(Mounted(mp));

  // A file written into the read-write export's mount reaches the server.
  ASSERT_TRUE(browser->MountShare(rw, WString(), mounted).IsSuccess());
  const std::string rwMount = Common::WStringToUtf8(mounted);
  const std::string blob = m_state.Join("blob.bin");
  ASSERT_EQ(Testing::RunShell("head -c 100000 /dev/urandom > " + Testing::ShellQuote(blob) + " && cp " +
                              Testing::ShellQuote(blob) + " " + Testing::ShellQuote(rwMount + "/blob.bin")),
            0);
  ASSERT_TRUE(browser->UmountShare(rw, WString()).IsSuccess());
  EXPECT_EQ(Testing::RunShell("cmp -s " + Testing::ShellQuote(m_peers.ExportDir("rw") + "/blob.bin") + " " +
                              Testing::ShellQuote(blob)),
            0);
}

// A search held until the test lets it go (or a minute passed), which then
// reports what `g_heldHosts` holds.
struct HeldSearch {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  bool timedOut = false;
};
HeldSearch g_held;
std::list<NfsDetails::HostEnumInfo> g_heldHosts;

void HeldEnumerator(std::list<NfsDetails::HostEnumInfo>& hosts) {
  std::unique_lock<std::mutex> lock(g_held.lock);
  ++g_held.started;
  g_held.changed.notify_all();
  if (!g_held.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_held.released; })) g_held.timedOut = true;
  hosts = g_heldHosts;
}

// A server named by its address is asked itself, while the search of the
// local networks still runs; what the search finds of it afterwards joins
// its entry, and a browser that goes before its search ends does not wait.
TEST_F(NfsServer, ANamedServerIsAskedWithoutWaitingForTheSearch) {
  {
    std::lock_guard<std::mutex> lock(g_held.lock);
    g_held.started = 0;
    g_held.released = g_held.timedOut = false;
  }
  const std::string address = NfsPeers::kServerAddress;
  // The search's other server: on the test's own network and held by no one.
  const std::string silent = Testing::NetNamespacePair::kSilentAddress;
  g_heldHosts = {{address, "", {m_peers.ExportDir("rw"), "/only/in/the/search"}}, {silent, "", {"/other"}}};
  NfsDetails::NfsBrowser::SetHostEnumeratorForTesting(&HeldEnumerator);
  auto browser = std::make_unique<NfsDetails::NfsBrowser>();
  {
    std::unique_lock<std::mutex> lock(g_held.lock);
    ASSERT_TRUE(g_held.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_held.started == 1; }));
  }
  LinuxEx::BaseHolder* host = nullptr;
  ASSERT_TRUE(browser->GetHostByName(Wide(address), host, false).IsSuccess());
  ASSERT_NE(host, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_held.lock);
    EXPECT_FALSE(g_held.released || g_held.timedOut) << "the look-up waited for the search";
  }
  std::vector<WString> paths;
  ASSERT_TRUE(browser->GetNfsSharesByHost(host, paths).IsSuccess());
  EXPECT_EQ(paths, (std::vector<WString>{Wide(m_peers.ExportDir("ro")), Wide(m_peers.ExportDir("rw"))}));

  {
    std::lock_guard<std::mutex> lock(g_held.lock);
    g_held.released = true;
    g_held.changed.notify_all();
  }
  // The listing waits for the search: the named server once, with the
  // export only the search reported, then the other server.
  Common::Error error;
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> hosts(browser->CreateHostIterator(nullptr, error));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->GetHolder(), host);
  hosts->Next();
  LinuxEx::BaseHolder* other = hosts->GetHolder();
  ASSERT_NE(other, nullptr);
  WString name;
  ASSERT_TRUE(browser->GetNameByHolder(other, name).IsSuccess());
  EXPECT_EQ(name, Wide(silent));
  hosts->Next();
  EXPECT_EQ(hosts->GetHolder(), nullptr);
  paths.clear();
  ASSERT_TRUE(browser->GetNfsSharesByHost(host, paths).IsSuccess());
  EXPECT_EQ(paths, (std::vector<WString>{Wide(m_peers.ExportDir("ro")), Wide(m_peers.ExportDir("rw")),
                                         Wide("/only/in/the/search")}));
  LinuxEx::BaseHolder* known = nullptr;
  ASSERT_TRUE(browser->GetHostByName(Wide(address), known, true).IsSuccess());
  EXPECT_EQ(known, host);
  browser.reset();

  // A browser destroyed while its search is held: the destructor returns,
  // and the search let go afterwards leaves its results nowhere (ASan: the
  // browser is not touched).
  {
    std::lock_guard<std::mutex> lock(g_held.lock);
    g_held.released = false;
  }
  browser = std::make_unique<NfsDetails::NfsBrowser>();
  {
    std::unique_lock<std::mutex> lock(g_held.lock);
    ASSERT_TRUE(g_held.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_held.started == 2; }));
  }
  browser.reset();
  {
    std::lock_guard<std::mutex> lock(g_held.lock);
    EXPECT_FALSE(g_held.released || g_held.timedOut) << "the destructor waited for the search";
    g_held.released = true;
    g_held.changed.notify_all();
  }
  NfsDetails::NfsBrowser::SetHostEnumeratorForTesting(nullptr);
  // A browser made after it searches again, and owns what it finds.
  browser = std::make_unique<NfsDetails::NfsBrowser>();
  hosts.reset(browser->CreateHostIterator(nullptr, error));
  ASSERT_TRUE(hosts);
  ASSERT_NE(hosts->GetHolder(), nullptr);
  ASSERT_TRUE(browser->GetNameByHolder(hosts->GetHolder(), name).IsSuccess());
  EXPECT_EQ(name, Wide(address));
}

}  // namespace nfs_peers_test
