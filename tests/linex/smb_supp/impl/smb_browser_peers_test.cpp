#include "linex/smb_supp/impl/smb_browser.h"

#include "common/text.h"
#include "linex/smb_supp/ksamba_bin.h"

#include "testing/data_dir.h"
#include "testing/samba_peers.h"
#include "testing/ksamba_client.h"
#include "testing/ksamba_masters.h"
#include "testing/temp_dir.h"
#include "testing/private_mounts.h"
#include "testing/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace smb_browser_peers_test {

using Common::ToWString;
using Common::Utf8ToWString;
using LinuxEx::BaseHolder;
using LinuxEx::KSambaBin;
using Testing::SambaPeers;
using WString = std::basic_string<unsigned short>;
using Credentials = LinuxEx::SambaBrowser::Credentials;

// The stress's clock: each listing moves it past the share list's
// freshness, so that every listing runs the program.
std::atomic<long long> g_now{2000000000};
long long StressClock() { return g_now.load(); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quote(const std::string& text) { return Testing::ShellQuote(text); }

// How many mounts sit on `path`.
using Testing::MountsAt;

// How many mounts the program made, by its log.
int MountRuns(const std::string& ksambaLog) {
  std::istringstream in(ReadText(ksambaLog));
  int runs = 0;
  for (std::string line; std::getline(in, line);)
    runs += line.find("mounted ") != std::string::npos;
  return runs;
}

std::map<WString, WString> Shares(LinuxEx::SambaBrowser& browser, BaseHolder* host,
                                  Common::Error& error) {
  std::map<WString, WString> out;
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> it(browser.CreateShareIterator(host, error));
  if (!it) return out;
  for (BaseHolder* share = it->GetHolder(); share; it->Next(), share = it->GetHolder()) {
    WString description;
    browser.GetShareDescription(share, description);
    out[share->name] = description;
  }
  return out;
}

std::vector<WString> Names(LinuxEx::BaseBrowser::Iterator* raw) {
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> it(raw);
  std::vector<WString> names;
  if (!it) return names;
  for (BaseHolder* holder = it->GetHolder(); holder; it->Next(), holder = it->GetHolder())
    names.push_back(holder->name);
  return names;
}

using Testing::WaitUntil;

struct PasswordAnswer {
  LinuxEx::SambaBrowser* browser = nullptr;
  std::vector<WString> asked;
};

Common::Error StorePassword(BaseHolder* host, const WString& shareName, void* context) {
  auto* answer = static_cast<PasswordAnswer*>(context);
  answer->asked.push_back(shareName);
  answer->browser->SetHostCredentials(
      host, {Utf8ToWString(SambaPeers::kUser), Utf8ToWString(SambaPeers::kPassword)});
  return Common::Error();
}

void AgainstRealPeers() {
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  ASSERT_EQ(Testing::MissingPrograms({"findmnt", "cmp"}), "");
  const std::string ksambaLog = peers.Scratch("ksamba.log");
  Testing::UseKsambaAgainst(peers);
  const std::string address = SambaPeers::kServerAddress;
  {
    std::ofstream(peers.ShareDir("priv") + "/secret.txt") << "for tuser only\n";
    std::ofstream(peers.ShareDir("hidden") + "/deep.txt") << "hidden\n";
  }
  // The servers take some seconds to elect a master browser; the browser
  // gathers the masters once, so it starts when there is one.
  ASSERT_TRUE(WaitUntil(Testing::KsambaListsMasters, 90));

  auto browser = std::make_unique<SambaBrowserImpl>();
  Common::Error error;
  EXPECT_EQ(Names(browser->CreateWorkgroupIterator(error)),
            std::vector<WString>{ToWString(u"TESTWG")});
  BaseHolder* workgroup = browser->FindWorkgroup(ToWString(u"testwg"));
  ASSERT_NE(workgroup, nullptr);
  const std::vector<WString> hosts = Names(browser->CreateHostIterator(workgroup, error));
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), ToWString(u"TESTSRV")), hosts.end());

  // The host, with the address nmblookup reports.
  BaseHolder* host = browser->ResolveHost(ToWString(u"testsrv"), nullptr);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->name, ToWString(u"TESTSRV"));
  const std::string looked = Testing::Capture("nmblookup -s " + Quote(peers.ClientConf()) +
                                              " TESTSRV 2>/dev/null | grep '<00>'");
  EXPECT_EQ(looked.substr(0, looked.find(' ')), address);
  EXPECT_EQ(static_cast<SambaBrowserImpl::HostInfo*>(host)->address, address);
  std::string resolved;
  EXPECT_TRUE(browser->Resolve("TESTSRV", resolved));
  EXPECT_EQ(resolved, address);

  // The share list is what smbclient lists.
  std::map<WString, WString> expected;
  {
    std::istringstream lines(Testing::Capture("smbclient -s " + Quote(peers.ClientConf()) +
                                              " -N -g -L //" + address + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t bar = line.find('|');
      if (bar == std::string::npos) continue;
      const std::string kind = line.substr(0, bar);
      if (kind != "Disk" && kind != "IPC" && kind != "Printer") continue;
      const std::size_t second = line.find('|', bar + 1);
      expected[Utf8ToWString(line.substr(bar + 1, second - bar - 1))] =
          Utf8ToWString(line.substr(second + 1));
    }
  }
  EXPECT_TRUE(expected.count(ToWString(u"pub")) && expected.count(ToWString(u"priv")));
  EXPECT_EQ(Shares(*browser, host, error), expected);
  EXPECT_TRUE(error.IsSuccess());

  // Mounts: counted, detached at the last release, the files as smbclient
  // gets them.
  WString mountPoint, again;
  ASSERT_TRUE(browser->MountShare(host, ToWString(u"pub"), mountPoint).IsSuccess());
  ASSERT_TRUE(browser->MountShare(host, ToWString(u"PUB"), again).IsSuccess());
  const std::string pub = Common::WStringToUtf8(mountPoint);
  EXPECT_EQ(again, mountPoint);
  EXPECT_EQ(MountRuns(ksambaLog), 1);
  EXPECT_EQ(MountsAt(pub), 1);
  const std::string fetched = peers.Scratch("fetched");
  mkdir(fetched.c_str(), 0700);
  std::string out;
  ASSERT_EQ(peers.Smbclient("//" + address + "/pub", "get hello.txt", &out, false, fetched), 0)
      << out;
  EXPECT_EQ(
      Testing::RunShell("cmp " + Quote(fetched + "/hello.txt") + " " + Quote(pub + "/hello.txt")),
      0);
  EXPECT_TRUE(browser->UmountShare(host, ToWString(u"pub")).IsSuccess());
  EXPECT_EQ(MountsAt(pub), 1);
  EXPECT_TRUE(browser->UmountShare(host, ToWString(u"pub")).IsSuccess());
  EXPECT_EQ(MountsAt(pub), 0);

  // A failed detach keeps the share mounted and counted: the next mount
  // does not stack on it.
  ASSERT_TRUE(browser->MountShare(host, ToWString(u"pub"), mountPoint).IsSuccess());
  SambaBrowserImpl::SetDetachFunction([](const char*) {
    errno = EBUSY;
    return false;
  });
  EXPECT_EQ(browser->UmountShare(host, ToWString(u"pub")).GetCode(), 0x40011u);
  SambaBrowserImpl::SetDetachFunction(nullptr);
  EXPECT_EQ(MountsAt(pub), 1);
  ASSERT_TRUE(browser->MountShare(host, ToWString(u"pub"), mountPoint).IsSuccess());
  EXPECT_EQ(MountsAt(pub), 1);
  EXPECT_TRUE(browser->UmountShare(host, ToWString(u"pub")).IsSuccess());
  EXPECT_TRUE(browser->UmountShare(host, ToWString(u"pub")).IsSuccess());
  EXPECT_EQ(MountsAt(pub), 0);

  // A hidden share is found by a trial mount, which leaves nothing in /mnt.
  EXPECT_FALSE(Shares(*browser, host, error).count(ToWString(u"hidden")));
  BaseHolder* hidden = browser->FindShare(host, ToWString(u"hidden"), error);
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(hidden->name, ToWString(u"hidden"));
  EXPECT_EQ(Testing::Capture("ls -A /mnt"), "");
  EXPECT_EQ(browser->FindShare(host, ToWString(u"nosuch"), error), nullptr);
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_EQ(Testing::Capture("ls -A /mnt"), "");

  // priv refuses a guest: the callback stores tuser's password and the
  // retry mounts the share.
  PasswordAnswer answer{browser.get(), {}};
  browser->RegisterAskPasswordCallback(StorePassword, &answer);
  ASSERT_TRUE(browser->MountShare(host, ToWString(u"priv"), mountPoint).IsSuccess());
  EXPECT_EQ(answer.asked, std::vector<WString>{ToWString(u"priv")});
  EXPECT_EQ(ReadText(Common::WStringToUtf8(mountPoint) + "/secret.txt"), "for tuser only\n");
  Credentials stored;
  EXPECT_TRUE(browser->GetHostCredentials(host, stored));
  EXPECT_EQ(stored.user, Utf8ToWString(SambaPeers::kUser));
  EXPECT_TRUE(browser->UmountShare(host, ToWString(u"priv")).IsSuccess());

  // Four threads list, resolve, mount and unmount on the host while the
  // enumeration thread gathers the masters again and again.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds[4] = {0, 0, 0, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> threads;
  threads.reserve(4);
  SambaBrowserImpl::SetClock(StressClock);
  threads.emplace_back([&] {
    while (!stop) {
      Common::Error e;
      g_now += SambaBrowserImpl::kShareListFreshSeconds + 1;
      if (Shares(*browser, host, e).empty()) ++failures;
      if (!browser->FindShare(host, ToWString(u"hidden"), e)) ++failures;
      ++rounds[0];
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::string a;
      if (browser->ResolveHost(ToWString(u"TestSrv"), nullptr) != host) ++failures;
      if (!browser->ResolveHostIP(static_cast<SambaBrowserImpl::HostInfo*>(host))) ++failures;
      if (!browser->Resolve("testsrv", a) || a != SambaPeers::kServerAddress) ++failures;
      ++rounds[1];
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      WString point;
      if (browser->MountShare(host, ToWString(u"pub"), point).Failed()) ++failures;
      if (browser->UmountShare(host, ToWString(u"pub")).Failed()) ++failures;
      ++rounds[2];
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      Common::Error e;
      Names(browser->CreateWorkgroupIterator(e));
      Names(browser->CreateHostIterator(workgroup, e));
      SambaBrowserImpl::NetConfigCallback(browser.get());
      ++rounds[3];
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  while (std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (std::thread& t : threads) t.join();
  SambaBrowserImpl::SetClock(nullptr);
  EXPECT_EQ(failures, 0);
  for (const std::atomic<int>& done : rounds) EXPECT_GT(done, 0);
  printf("stress rounds: list %d, resolve %d, mount %d, enumerate %d\n", rounds[0].load(),
         rounds[1].load(), rounds[2].load(), rounds[3].load());
  EXPECT_EQ(MountsAt(pub), 0);

  browser.reset();
  Testing::StopUsingKsamba();
}

// One start of the servers serves every check: they take some seconds to
// elect a master browser.
TEST(SmbBrowserAgainstSamba, BrowsesResolvesListsAndMountsTheRealPeers) {
  ASSERT_EQ(Testing::MissingPrograms({"findmnt", "smbclient", "nmblookup", "smbd", "nmbd"}), "");
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt(AgainstRealPeers, "1m"));
}

}  // namespace smb_browser_peers_test
