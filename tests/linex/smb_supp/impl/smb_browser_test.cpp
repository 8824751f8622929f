#include "linex/smb_supp/impl/smb_browser.h"

#include "common/text.h"
#include "linex/smb_supp/ksamba_bin.h"

#include "testing/data_dir.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace smb_browser_test {

using Common::ToWString;
using LinuxEx::BaseHolder;
using LinuxEx::KSambaBin;
using Host = SambaBrowserImpl::HostInfo;
using Credentials = LinuxEx::SambaBrowser::Credentials;
using WString = std::basic_string<unsigned short>;

std::atomic<long long> g_now{1000000};
long long TestClock() { return g_now.load(); }
void NoServers(std::vector<std::string>& servers) { servers.clear(); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<WString> Walk(LinuxEx::BaseBrowser::Iterator* raw) {
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> it(raw);
  std::vector<WString> names;
  if (!it) return names;
  for (BaseHolder* holder = it->GetHolder(); holder; it->Next(), holder = it->GetHolder())
    names.push_back(holder->name);
  return names;
}

// Every test runs the counting stand-in in the place of the program, with
// no WINS servers and a clock it moves itself.
class SmbBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    m_program = Testing::SourcePath("tests/linex/smb_supp/impl/ksamba_counter");
    m_candidates[0] = m_program.c_str();
    KSambaBin::SetProgramCandidates(m_candidates);
    setenv("KSAMBA_COUNTER_DIR", m_dir.Path().c_str(), 1);
    SambaBrowserImpl::SetWinsServerSource(NoServers);
    SambaBrowserImpl::SetClock(TestClock);
    g_now = 1000000;
  }
  void TearDown() override {
    m_browser.reset();
    KSambaBin::SetProgramCandidates(nullptr);
    SambaBrowserImpl::SetWinsServerSource(nullptr);
    SambaBrowserImpl::SetClock(nullptr);
    SambaBrowserImpl::SetDetachFunction(nullptr);
    SambaBrowserImpl::SetThreadStarter(nullptr);
    unsetenv("KSAMBA_COUNTER_DIR");
  }

  SambaBrowserImpl& Browser() {
    if (!m_browser) m_browser = std::make_unique<SambaBrowserImpl>();
    return *m_browser;
  }
  // What the stand-in prints and exits with for one command.
  void Answer(const std::string& command, const std::string& output, int status = 0) {
    std::ofstream(m_dir.Join(command + ".out")) << output;
    std::ofstream(m_dir.Join(command + ".status")) << status;
  }
  // The runs since the last call.
  std::vector<std::string> Runs() {
    std::vector<std::string> runs = Lines(ReadText(m_dir.Join("runs")));
    unlink(m_dir.Join("runs").c_str());
    return runs;
  }
  std::vector<std::string> Passwords() { return Lines(ReadText(m_dir.Join("passwords"))); }
  Host* AddServer(const std::string& line = "127.0.0.5 SRV WG M") {
    Host* host = nullptr;
    SambaBrowserImpl::HostInfoHolder holder;
    holder.result = &host;
    Browser().AddHostIP(line, &holder);
    return host;
  }

  Testing::TempDir m_dir;
  std::string m_program;
  const char* m_candidates[2] = {nullptr, nullptr};
  std::unique_ptr<SambaBrowserImpl> m_browser;
};

TEST_F(SmbBrowser, AddressAndHostLinesBuildTheTree) {
  SambaBrowserImpl& browser = Browser();
  struct Step {
    const char* line;
    bool addressLine;
    const char* host;  // the host the line must leave, null: none is made
    const char* address;
    int kind;
  };
  const Step steps[] = {
      {"127.0.0.5 SRV WG M", true, "SRV", "127.0.0.5", Host::kMasterNotListed},
      {"127.0.0.6 OTHER WG M2", true, nullptr, nullptr, 0},
      {"127.0.0.7 srv WG -", true, "SRV", "127.0.0.7", Host::kMasterNotListed},
      {"127.0.0.8 SHORT WG", true, nullptr, nullptr, 0},
      {"LONELY WG", false, nullptr, nullptr, 0},
      {"PC1 WG a desktop", false, "PC1", "", Host::kOrdinary},
      {"G\\x72\\x41Y WG ", false, "GrAY", "", Host::kOrdinary},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    if (step.addressLine)
      browser.AddHostIP(step.line, nullptr);
    else
      browser.AddHost(step.line, nullptr);
    if (!step.host) continue;
    auto* host =
        dynamic_cast<Host*>(browser.ResolveHost(Common::Utf8ToWString(step.host), nullptr));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->address, step.address);
    EXPECT_EQ(host->kind, step.kind);
  }
  // Walking the workgroup from its first host shows that no ignored line
  // made one.
  Common::Error error;
  BaseHolder* wg = browser.FindWorkgroup(ToWString(u"wg"));
  ASSERT_NE(wg, nullptr);
  EXPECT_EQ(
      Walk(browser.CreateIteratorByHolder(browser.ResolveHost(ToWString(u"GRAY"), wg), error)),
      (std::vector<WString>{ToWString(u"GrAY"), ToWString(u"PC1"), ToWString(u"SRV")}));
  EXPECT_EQ(Runs(), std::vector<std::string>{"masters"});
}

TEST_F(SmbBrowser, DecodesEscapedBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"A\\x41B", "AAB"}, {"A\\x4", "A\\x4"},   {"A\\xZZ", "A\\xZZ"},
      {"\\x20\\x5c", " \\"}, {"\\\\x41", "\\A"}, {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SmbBrowserDetails::DecodeString(in), out) << in;
}

TEST_F(SmbBrowser, OneWorkgroupPerKeyNamedAsFirstSeenAndNotifiedOnce) {
  SambaBrowserImpl& browser = Browser();
  std::atomic<int> notified{0};
  browser.RegisterWorkgroupNotificationCallback(
      [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &notified);
  browser.AddHostIP("127.0.0.5 SRV wg M", nullptr);
  browser.AddHostIP("127.0.0.6 PC WG -", nullptr);
  EXPECT_EQ(notified, 1);
  Common::Error error;
  EXPECT_EQ(Walk(browser.CreateWorkgroupIterator(error)), std::vector<WString>{ToWString(u"wg")});
  EXPECT_TRUE(error.IsSuccess());
  // The enumeration asked for the masters once and added nothing.
  EXPECT_EQ(Runs(), std::vector<std::string>{"masters"});
  EXPECT_EQ(Walk(browser.CreateWorkgroupIterator(error)).size(), 1u);
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  browser.RegisterWorkgroupNotificationCallback(nullptr, nullptr);
  browser.AddHostIP("127.0.0.7 X OTHER -", nullptr);
  EXPECT_EQ(notified, 1);
}

TEST_F(SmbBrowser, WithoutAThreadTheCallerEnumeratesAndAConfigChangeEnumeratesAgain) {
  SambaBrowserImpl::SetThreadStarter([](pthread_t*, void* (*)(void*), void*) { return EAGAIN; });
  Answer("masters", "127.0.0.5 SRV WG M\n");
  SambaBrowserImpl& browser = Browser();
  Common::Error error;
  EXPECT_EQ(Walk(browser.CreateWorkgroupIterator(error)), std::vector<WString>{ToWString(u"WG")});
  EXPECT_EQ(Runs(), std::vector<std::string>{"masters"});
  EXPECT_NE(browser.FindWorkgroup(ToWString(u"wg")), nullptr);
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  // A network change forgets failed names and gathers the masters again,
  // on a thread this time.
  SambaBrowserImpl::SetThreadStarter(nullptr);
  EXPECT_EQ(browser.ResolveHost(ToWString(u"gone"), nullptr), nullptr);
  EXPECT_EQ(Runs().size(), 2u);
  SambaBrowserImpl::NetConfigCallback(&browser);
  EXPECT_EQ(browser.ResolveHost(ToWString(u"gone"), nullptr), nullptr);
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Walk(browser.CreateWorkgroupIterator(error)).size(), 1u);
  EXPECT_EQ(Runs(), std::vector<std::string>{"masters"});
}

TEST_F(SmbBrowser, IteratorByHolderStartsAtTheHolder) {
  SambaBrowserImpl& browser = Browser();
  for (const char* line : {"127.0.0.1 ALPHA WG -", "127.0.0.2 BETA WG -", "127.0.0.3 GAMMA WG -"})
    browser.AddHostIP(line, nullptr);
  BaseHolder* beta = browser.ResolveHost(ToWString(u"beta"), nullptr);
  ASSERT_NE(beta, nullptr);
  Common::Error error;
  EXPECT_EQ(Walk(browser.CreateIteratorByHolder(beta, error)),
            (std::vector<WString>{ToWString(u"BETA"), ToWString(u"GAMMA")}));
  EXPECT_EQ(Walk(browser.CreateIteratorByHolder(browser.GetWorkgroupByHost(beta), error)),
            std::vector<WString>{ToWString(u"WG")});
  SambaBrowserImpl::ShareInfo stranger;
  EXPECT_EQ(browser.CreateIteratorByHolder(&stranger, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40011u);
  WString name = ToWString(u"kept");
  EXPECT_EQ(browser.GetNameByHolder(nullptr, name).GetCode(), 0x40011u);
  EXPECT_EQ(name, ToWString(u"kept"));
  EXPECT_EQ(Runs(), std::vector<std::string>{});
}

TEST_F(SmbBrowser, HostListsComeFromMastersOnce) {
  SambaBrowserImpl& browser = Browser();
  Answer("hosts", "PC1 WG first\nPC2 WG\nPC3 WG  second\n");
  Host* master = AddServer();
  Common::Error error;
  EXPECT_EQ(Walk(browser.CreateHostIterator(master->workgroup, error)),
            (std::vector<WString>{ToWString(u"PC1"), ToWString(u"PC3"), ToWString(u"SRV")}));
  EXPECT_EQ(Runs(), std::vector<std::string>{"hosts 127.0.0.5 SRV"});
  EXPECT_EQ(master->kind, Host::kMasterListed);
  auto* pc1 = dynamic_cast<Host*>(browser.ResolveHost(ToWString(u"pc1"), master->workgroup));
  ASSERT_NE(pc1, nullptr);
  EXPECT_EQ(pc1->master, master);
  EXPECT_EQ(Walk(browser.CreateHostIterator(master->workgroup, error)).size(), 3u);
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  EXPECT_EQ(browser.CreateHostIterator(pc1, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40011u);

  // A workgroup whose master nobody named yet: it is asked for, then listed.
  browser.AddHost("DESK WG2 x", nullptr);
  BaseHolder* wg2 = browser.GetWorkgroupByHost(browser.ResolveHost(ToWString(u"DESK"), nullptr));
  ASSERT_NE(wg2, nullptr);
  Answer("master", "127.0.0.6 BOSS WG2 M\n");
  Answer("hosts", "");
  EXPECT_EQ(Walk(browser.CreateHostIterator(wg2, error)),
            (std::vector<WString>{ToWString(u"BOSS"), ToWString(u"DESK")}));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"master WG2", "hosts 127.0.0.6 BOSS"}));
}

TEST_F(SmbBrowser, ResolutionAsksTheNetworkAndCachesFailuresForAMinute) {
  SambaBrowserImpl& browser = Browser();
  EXPECT_EQ(browser.ResolveHost(ToWString(u"server1"), nullptr), nullptr);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"resolve SERVER1", "status SERVER1"}));
  g_now += 59;
  EXPECT_EQ(browser.ResolveHost(ToWString(u"Server1"), nullptr), nullptr);
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  g_now += 2;
  // Now the node status answers, with another name: the host keeps the
  // name it was asked by.
  Answer("status", "127.0.0.9 OTHER WG -\n");
  auto* host = dynamic_cast<Host*>(browser.ResolveHost(ToWString(u"server1"), nullptr));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"resolve SERVER1", "status SERVER1"}));
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->name, ToWString(u"server1"));
  EXPECT_EQ(host->address, "127.0.0.9");
  std::string address;
  EXPECT_TRUE(browser.Resolve("SERVER1", address));
  EXPECT_EQ(address, "127.0.0.9");
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  // The free function asks the process's browser the same way.
  std::string viaInstance;
  EXPECT_TRUE(LinuxEx::ResolveNetbiosName("single1", viaInstance));
  EXPECT_EQ(viaInstance, "127.0.0.9");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"resolve SINGLE1", "status SINGLE1"}));
  // A host its workgroup lists costs nothing.
  Host* srv = AddServer();
  EXPECT_EQ(browser.ResolveHost(ToWString(u"srv"), srv->workgroup), srv);
  EXPECT_EQ(Runs(), std::vector<std::string>{});
}

TEST_F(SmbBrowser, HostAddressComesFromTheStatusAnswerWhenResolveNamesAnotherWorkgroup) {
  SambaBrowserImpl& browser = Browser();
  browser.AddHost("PC1 WG desk", nullptr);
  auto* pc1 = dynamic_cast<Host*>(browser.ResolveHost(ToWString(u"PC1"), nullptr));
  ASSERT_NE(pc1, nullptr);
  Answer("resolve", "127.0.0.3 PC1 ELSEWHERE -\n");
  Answer("status", "127.0.0.4 PC1 ELSEWHERE -\n");
  EXPECT_TRUE(browser.ResolveHostIP(pc1));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"resolve PC1", "status PC1"}));
  EXPECT_EQ(pc1->address, "127.0.0.4");
  EXPECT_TRUE(browser.ResolveHostIP(pc1));
  EXPECT_EQ(Runs(), std::vector<std::string>{});
}

// Lists the share list of SRV, asking through `callback`.
struct Asker {
  SambaBrowserImpl* browser = nullptr;
  int asked = 0;
  int changes = 0;  // how many asks store a new pair
  std::vector<WString> shareNames;
};

Common::Error AskAndStore(BaseHolder* host, const WString& shareName, void* context) {
  auto* asker = static_cast<Asker*>(context);
  ++asker->asked;
  asker->shareNames.push_back(shareName);
  if (asker->asked <= asker->changes) {
    Credentials c{ToWString(u"tuser"), ToWString(u"wrong")};
    c.password += static_cast<unsigned short>('0' + asker->asked);
    asker->browser->SetHostCredentials(host, c);
  }
  return Common::Error();
}

TEST_F(SmbBrowser, PasswordAsksEndWhenNothingChangesOrAfterThree) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  Answer("shares", "", 5);
  Asker idle{&browser, 0, 0, {}};
  browser.RegisterAskPasswordCallback(AskAndStore, &idle);
  Common::Error error;
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40014u);
  EXPECT_EQ(idle.asked, 1);
  EXPECT_EQ(idle.shareNames, std::vector<WString>{WString()});
  EXPECT_EQ(Runs(), std::vector<std::string>{"shares 127.0.0.5 SRV"});

  Asker stubborn{&browser, 0, 100, {}};
  browser.RegisterAskPasswordCallback(AskAndStore, &stubborn);
  error = Common::Error();
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40014u);
  EXPECT_EQ(stubborn.asked, 3);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"shares 127.0.0.5 SRV", "shares 127.0.0.5 SRV tuser -",
                                              "shares 127.0.0.5 SRV tuser -",
                                              "shares 127.0.0.5 SRV tuser -"}));
  // The passwords went on standard input; a refused pair is not kept.
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"wrong1", "wrong2", "wrong3"}));
  Credentials kept;
  EXPECT_FALSE(browser.GetHostCredentials(host, kept));

  // Without a callback the refusal is the answer.
  browser.RegisterAskPasswordCallback(nullptr, nullptr);
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40014u);
}

TEST_F(SmbBrowser, GlobalCredentialsServeHostsWithoutTheirOwn) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  Credentials global;
  EXPECT_FALSE(browser.GetGlobalCredentials(global));
  EXPECT_FALSE(browser.SetGlobalCredentials({WString(), ToWString(u"pw")}));
  ASSERT_TRUE(browser.SetGlobalCredentials({ToWString(u"guser"), ToWString(u"gpass")}));
  ASSERT_TRUE(browser.GetGlobalCredentials(global));
  EXPECT_EQ(global.user, ToWString(u"guser"));
  Answer("shares", "pub public\n", 5);
  std::ofstream(m_dir.Join("shares.userstatus")) << 0;
  Common::Error error;
  EXPECT_EQ(Walk(browser.CreateShareIterator(host, error)).size(), 1u);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(Runs(),
            (std::vector<std::string>{"shares 127.0.0.5 SRV", "shares 127.0.0.5 SRV guser -"}));
  EXPECT_EQ(Passwords(), std::vector<std::string>{"gpass"});
  Credentials copied;
  ASSERT_TRUE(browser.GetHostCredentials(host, copied));
  EXPECT_EQ(copied.password, ToWString(u"gpass"));
  EXPECT_FALSE(browser.GetHostCredentials(host->workgroup, copied));
  EXPECT_FALSE(browser.SetHostCredentials(host, {WString(), ToWString(u"x")}));
}

TEST_F(SmbBrowser, ShareListsStayFreshForFiveMinutesUnlessCredentialsChange) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  Answer("shares", "pub public files\nIPC$ IPC\\x20Service\nnodesc\n");
  Common::Error error;
  EXPECT_EQ(Walk(browser.CreateShareIterator(host, error)),
            (std::vector<WString>{ToWString(u"IPC$"), ToWString(u"pub")}));
  WString description;
  ASSERT_TRUE(browser.GetShareDescription(browser.GetShareHolderByName(host, ToWString(u"PUB")),
                                          description));
  EXPECT_EQ(description, ToWString(u"public files"));
  EXPECT_EQ(Runs().size(), 1u);
  g_now += 300;
  EXPECT_NE(browser.FindShare(host, ToWString(u"pub"), error), nullptr);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  g_now += 1;
  EXPECT_NE(browser.FindShare(host, ToWString(u"Pub"), error), nullptr);
  EXPECT_EQ(Runs(), std::vector<std::string>{"shares 127.0.0.5 SRV"});
  // New credentials: the next listing runs at once, anonymously first.
  EXPECT_TRUE(browser.SetHostCredentials(host, {ToWString(u"tuser"), ToWString(u"pw")}));
  EXPECT_EQ(Walk(browser.CreateShareIterator(host, error)).size(), 2u);
  EXPECT_EQ(Runs(), std::vector<std::string>{"shares 127.0.0.5 SRV"});
  // Failures: a host that is down, a server out of memory.
  EXPECT_TRUE(browser.SetHostCredentials(host, {ToWString(u"tuser"), ToWString(u"pw2")}));
  Answer("shares", "", 6);
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x4000Bu);
  EXPECT_EQ(error.GetSuberror().GetNumber("errno"), static_cast<unsigned long long>(EHOSTDOWN));
  Answer("shares", "", 12);
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40015u);
  EXPECT_EQ(error.GetSuberror().GetCode(), 0x59002Fu);
}

TEST_F(SmbBrowser, MountsAreCountedAndAFailedDetachKeepsTheMount) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  WString mountPoint;
  Common::Error error = browser.MountShare(host, WString(), mountPoint);
  EXPECT_EQ(error.GetCode(), 0x590050u);
  EXPECT_EQ(error.GetSuberror().GetCode(), 0x40007u);
  // A share no listing showed, failing: its directory goes, the host's
  // credentials are dropped and marked changed.
  EXPECT_TRUE(browser.SetHostCredentials(host, {ToWString(u"tuser"), ToWString(u"pw")}));
  host->credentialsChanged = false;
  Answer("mount", "", 3);
  error = browser.MountShare(host, ToWString(u"data"), mountPoint);
  EXPECT_EQ(error.GetCode(), 0x590050u);
  EXPECT_EQ(error.GetSuberror().GetCode(), 0x4000Bu);
  EXPECT_NE(error.GetText().find(ToWString(u"'data'")), WString::npos);
  std::vector<std::string> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string directory = runs[0].substr(std::string("mount 127.0.0.5 SRV data ").size(),
                                               std::string("/tmp/.mnt_net_XXXXXX").size());
  EXPECT_EQ(access(directory.c_str(), F_OK), -1) << directory;
  EXPECT_EQ(browser.GetShareHolderByName(host, ToWString(u"data")), nullptr);
  Credentials none;
  EXPECT_FALSE(browser.GetHostCredentials(host, none));
  EXPECT_TRUE(host->credentialsChanged);

  Answer("mount", "", 0);
  ASSERT_TRUE(browser.MountShare(host, ToWString(u"data"), mountPoint).IsSuccess());
  WString again;
  ASSERT_TRUE(browser.MountShare(host, ToWString(u"DATA"), again).IsSuccess());
  EXPECT_EQ(again, mountPoint);
  EXPECT_EQ(Runs().size(), 1u);
  BaseHolder* share = browser.GetShareHolderByName(host, ToWString(u"data"));
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(Common::Utf8ToWString(browser.GetShareMountPoint(share)), mountPoint);

  std::atomic<int> detaches{0};
  static std::atomic<int>* s_detaches;
  s_detaches = &detaches;
  SambaBrowserImpl::SetDetachFunction([](const char*) {
    ++*s_detaches;
    errno = EBUSY;
    return false;
  });
  EXPECT_TRUE(browser.UmountShare(host, ToWString(u"data")).IsSuccess());
  EXPECT_EQ(detaches, 0);
  error = browser.UmountShare(host, ToWString(u"data"));
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_EQ(detaches, 1);
  auto* info = dynamic_cast<SambaBrowserImpl::ShareInfo*>(share);
  EXPECT_TRUE(info->mounted);
  EXPECT_EQ(info->mountCount, 1);
  // The next mount uses the live one.
  ASSERT_TRUE(browser.MountShare(host, ToWString(u"data"), again).IsSuccess());
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  EXPECT_EQ(info->mountCount, 2);
  SambaBrowserImpl::SetDetachFunction([](const char*) { return true; });
  EXPECT_TRUE(browser.UmountShare(host, ToWString(u"data")).IsSuccess());
  EXPECT_TRUE(browser.UmountShare(host, ToWString(u"data")).IsSuccess());
  EXPECT_FALSE(info->mounted);
  EXPECT_EQ(info->mountCount, 0);
  EXPECT_EQ(browser.UmountShare(host, ToWString(u"nosuch")).GetCode(), 0x40011u);
  rmdir(info->mountPoint.c_str());
}

// While a host's program runs, nothing of the host is locked: another
// thread reads its fields at once, and a name it resolves records a host
// of that workgroup (tree lock, then host lock) without waiting.
TEST_F(SmbBrowser, NoHostLockIsHeldWhileTheProgramRuns) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  for (const char* command : {"shares", "mount"}) {
    SCOPED_TRACE(command);
    const std::string hold = m_dir.Join(std::string(command) + ".hold");
    const std::string started = m_dir.Join(std::string(command) + ".started");
    const std::string go = m_dir.Join(std::string(command) + ".go");
    std::ofstream(hold).close();
    Answer(command, std::string(command) == "shares" ? "pub public\n" : "");
    std::thread worker([&] {
      Common::Error error;
      WString point;
      if (std::string(command) == "shares")
        EXPECT_EQ(Walk(browser.CreateShareIterator(host, error)).size(), 1u);
      else
        EXPECT_TRUE(browser.MountShare(host, ToWString(u"pub"), point).IsSuccess());
    });
    for (int i = 0; i < 300 && access(started.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(access(started.c_str(), F_OK), 0);
    EXPECT_TRUE(host->lock.TryLock());
    host->lock.Unlock();
    browser.AddHostIP("127.0.0.8 PEER WG -", nullptr);
    std::ofstream(go).close();
    worker.join();
    unlink(hold.c_str());
  }
  auto* share = dynamic_cast<SambaBrowserImpl::ShareInfo*>(
      browser.GetShareHolderByName(host, ToWString(u"pub")));
  ASSERT_NE(share, nullptr);
  EXPECT_TRUE(share->mounted);
  // New credentials leave a share in use mounted (its users would lose it
  // under them); once the last user lets it go, the next mount runs with
  // the new pair. A share nobody counts is unmounted and its directory goes.
  SambaBrowserImpl::SetDetachFunction([](const char*) { return true; });
  const std::string directory = share->mountPoint;
  EXPECT_EQ(access(directory.c_str(), F_OK), 0);
  EXPECT_TRUE(browser.SetHostCredentials(host, {ToWString(u"tuser"), ToWString(u"new")}));
  EXPECT_TRUE(share->mounted);
  EXPECT_EQ(share->mountPoint, directory);
  ASSERT_TRUE(browser.UmountShare(host, ToWString(u"pub")).IsSuccess());
  EXPECT_FALSE(share->mounted);
  Runs();
  WString point;
  ASSERT_TRUE(browser.MountShare(host, ToWString(u"pub"), point).IsSuccess());
  EXPECT_EQ(Runs(), std::vector<std::string>{"mount 127.0.0.5 SRV pub " + directory + " tuser -"});
  share->mountCount = 0;
  EXPECT_TRUE(browser.SetHostCredentials(host, {ToWString(u"tuser"), ToWString(u"newer")}));
  EXPECT_FALSE(share->mounted);
  EXPECT_EQ(share->mountPoint, "");
  EXPECT_EQ(access(directory.c_str(), F_OK), -1);
}

// A client program that is missing, or that misses a program of its own,
// is an error naming what is missing and what installs it, never an empty
// list; the host's
// credentials stay, since no server refused them.
TEST_F(SmbBrowser, AMissingProgramIsAnErrorThatNamesIt) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  ASSERT_TRUE(browser.SetHostCredentials(host, {ToWString(u"tuser"), ToWString(u"pw")}));
  const auto text = [](const Common::Error& error) {
    std::string all;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) all += Common::WStringToUtf8(e.GetText()) + "|";
    return all;
  };
  Answer("shares", "missing smbclient\n", 127);
  Common::Error error;
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_NE(text(error).find("is missing: smbclient (apt-get install smbclient)"), std::string::npos) << text(error);
  Answer("mount", "missing smbnetfs\n", 127);
  WString point;
  error = browser.MountShare(host, ToWString(u"pub"), point);
  EXPECT_NE(text(error).find("is missing: smbnetfs (apt-get install smbnetfs)"), std::string::npos) << text(error);
  Credentials kept;
  EXPECT_TRUE(browser.GetHostCredentials(host, kept));

  const char* none[] = {"/nonexistent/ksamba", nullptr};
  KSambaBin::SetProgramCandidates(none);
  error = Common::Error();
  EXPECT_EQ(browser.CreateShareIterator(host, error), nullptr);
  EXPECT_NE(text(error).find("is missing: /nonexistent/ksamba (the library's build installs it: cmake --install"),
            std::string::npos)
      << text(error);
}

TEST_F(SmbBrowser, AQueriedMountPointIsMadeOnceAndMountedOn) {
  SambaBrowserImpl& browser = Browser();
  Host* host = AddServer();
  Answer("shares", "pub public\n");
  Common::Error error;
  BaseHolder* share = browser.FindShare(host, ToWString(u"pub"), error);
  ASSERT_NE(share, nullptr);
  WString point, again;
  EXPECT_EQ(browser.QueryShareMountPoint(host, point).GetCode(), 0x40007u);
  ASSERT_TRUE(browser.QueryShareMountPoint(share, point).IsSuccess());
  ASSERT_TRUE(browser.QueryShareMountPoint(share, again).IsSuccess());
  EXPECT_EQ(again, point);
  const std::string directory = browser.GetShareMountPoint(share);
  EXPECT_EQ(Common::Utf8ToWString(directory), point);
  struct stat st;
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Runs();
  ASSERT_TRUE(browser.MountShare(host, ToWString(u"pub"), again).IsSuccess());
  EXPECT_EQ(again, point);
  EXPECT_EQ(Runs(), std::vector<std::string>{"mount 127.0.0.5 SRV pub " + directory});
  EXPECT_EQ(browser.GetShareMountPoint(host), "");
  rmdir(directory.c_str());
}

TEST(SmbBrowserInstance, EightThreadsGetOneBrowser) {
  std::vector<std::thread> threads;
  std::vector<LinuxEx::SambaBrowser*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = LinuxEx::SambaBrowserInstance(); });
  for (std::thread& t : threads) t.join();
  for (LinuxEx::SambaBrowser* browser : seen) EXPECT_EQ(browser, seen[0]);
  EXPECT_EQ(seen[0], &SambaBrowserImpl::Instance());
}

}  // namespace smb_browser_test
