#include "file/unix/unixnet/unixnet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "file/password.h"
#include "file/unix/device_maps.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/unixnet/fake_smb_browser.h"

namespace unixnet_test {

using fake_smb_browser::W;
using Text = fake_smb_browser::Text;

std::string Narrow(const unsigned short* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// One model for the whole program: the handler and its mounts live as long
// as the process, and each test uses shares of its own. A second suite over
// this fixture (the threads' below) finds the model made.
class UnixNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (s_browser) return;
    s_browser = new fake_smb_browser::Browser();
    s_top = new Testing::TempDir();
    s_workgroup = s_browser->AddWorkgroup("TESTWG");
    s_other = s_browser->AddWorkgroup("OTHERWG");
    s_host = s_browser->AddHost(s_workgroup, "TESTSRV");
    s_host->description = W("Samba test server");
    s_stranger = s_browser->AddHost(s_other, "FAR");
    SambaBrowsing::UseBrowser(s_browser);
    SMBHandler::Instance();
  }
  // Each test starts without credentials, whichever ran before it in this
  // program.
  void SetUp() override {
    for (fake_smb_browser::Host* host : {s_host, s_stranger}) {
      host->hasCredentials = false;
      host->credentials = {};
    }
    s_browser->global = {};
  }

  // A share whose mount point is a fresh local directory holding `files`.
  fake_smb_browser::Share* AddShare(const char* name) {
    const std::string point = s_top->Join(name);
    EXPECT_EQ(mkdir(point.c_str(), 0700), 0);
    return s_browser->AddShare(s_host, name, point);
  }

  static fake_smb_browser::Browser* s_browser;
  static Testing::TempDir* s_top;
  static fake_smb_browser::Workgroup* s_workgroup;
  static fake_smb_browser::Workgroup* s_other;
  static fake_smb_browser::Host* s_host;
  static fake_smb_browser::Host* s_stranger;
};
fake_smb_browser::Browser* UnixNetTest::s_browser = nullptr;
Testing::TempDir* UnixNetTest::s_top = nullptr;
fake_smb_browser::Workgroup* UnixNetTest::s_workgroup = nullptr;
fake_smb_browser::Workgroup* UnixNetTest::s_other = nullptr;
fake_smb_browser::Host* UnixNetTest::s_host = nullptr;
fake_smb_browser::Host* UnixNetTest::s_stranger = nullptr;

template <class T>
std::unique_ptr<T> As(i_dir* dir) {
  return std::unique_ptr<T>(dynamic_cast<T*>(dir));
}

TEST_F(UnixNetTest, LevelsFromRootToHost) {
  SMBHandler::SMBWorkgroups root(nullptr);
  EXPECT_EQ(Narrow(root.FullPath()), "smb://");
  std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
  EXPECT_EQ(Narrow(self->FileName()), "smb://");
  EXPECT_EQ(self->FileType(), kFileTypeNetworkBrowser);

  std::unique_ptr<i_dir::iterator> groups(root.GetIterator());
  ASSERT_TRUE(groups);
  std::unique_ptr<rio_dir> workgroup(root.OpenDir(groups.get()));
  ASSERT_TRUE(dynamic_cast<SMBHandler::SMBHosts*>(workgroup.get()));
  EXPECT_EQ(workgroup->FullPath(), nullptr) << "a workgroup has no path";

  std::unique_ptr<rio_dir> host(workgroup->OpenDir(W("TESTSRV").c_str()));
  ASSERT_TRUE(host);
  EXPECT_EQ(Narrow(host->FullPath()), "smb://TESTSRV/");
  std::unique_ptr<rio_dir> up(host->OpenDir(W("..").c_str()));
  auto* upHosts = dynamic_cast<SMBHandler::SMBHosts*>(up.get());
  ASSERT_TRUE(upHosts);
  EXPECT_EQ(upHosts->Workgroup(), s_workgroup);
  std::unique_ptr<rio_dir> upRoot(up->OpenDir(W("..").c_str()));
  EXPECT_TRUE(dynamic_cast<SMBHandler::SMBWorkgroups*>(upRoot.get()));
  std::unique_ptr<rio_dir> network(upRoot->OpenDir(W("..").c_str()));
  EXPECT_TRUE(dynamic_cast<ContainerDir*>(network.get())) << "above the root: the Network container";

  // "" copies the root and the host, but looks up the empty host name in a
  // workgroup; unknown names give 0x40011.
  struct Case {
    rio_dir* level;
    const char* name;
    bool found;
  } cases[] = {
      {&root, "", true},           {&root, ".", true},           {&root, "NOWG", false},
      {workgroup.get(), "", false}, {workgroup.get(), ".", true}, {workgroup.get(), "NOHOST", false},
      {host.get(), "", true},      {host.get(), ".", true},      {host.get(), "noshare", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<rio_dir> dir(c.level->OpenDir(W(c.name).c_str()));
    EXPECT_EQ(dir != nullptr, c.found) << c.name;
    if (!c.found) {
      EXPECT_EQ(c.level->GetError().GetCode(), File::kNotFound) << c.name;
    }
  }
  // An identifier without a name finds nothing.
  struct Foreign : file_identifier {
    file_identifier* Clone() const override { return new Foreign; }
  } foreign;
  EXPECT_EQ(root.GetIterator(&foreign), nullptr);
  EXPECT_EQ(root.GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(host->OpenDir(&foreign), nullptr);
  EXPECT_EQ(host->GetError().GetCode(), File::kNotFound);

  workgroup->EnableNotification(nullptr);
  EXPECT_EQ(workgroup->GetError().GetCode(), File::kUnsupported);
  const Text path = W("smb://TESTSRV/x");
  const unsigned short* file = path.c_str();
  const unsigned short* before = file;
  EXPECT_EQ(workgroup->OpenDirOfFile(file), nullptr);
  EXPECT_EQ(file, before);
}

TEST_F(UnixNetTest, CompareDirAndTheHostLabel) {
  SMBHandler::SMBWorkgroups root(nullptr);
  SMBHandler::SMBHosts workgroup(s_workgroup);
  SMBHandler::SMBHosts other(s_other);
  SMBHandler::SMBShares host(s_host);
  SMBHandler::SMBShares far(s_stranger);
  AddShare("cmp");
  std::unique_ptr<rio_dir> inside(host.OpenDir(W("cmp").c_str()));
  ASSERT_TRUE(inside) << host.PeekError().GetCode();
  struct Case {
    i_dir* level;
    i_dir* other;
    dir_compare expected;
  } cases[] = {
      {&root, nullptr, DIR_COMPARE_UNRELATED},  {&root, &root, DIR_COMPARE_SAME},
      {&root, &other, DIR_COMPARE_INSIDE},      {&root, &far, DIR_COMPARE_INSIDE},
      {&root, inside.get(), DIR_COMPARE_INSIDE}, {&workgroup, &workgroup, DIR_COMPARE_SAME},
      {&workgroup, &other, DIR_COMPARE_UNRELATED}, {&workgroup, &host, DIR_COMPARE_INSIDE},
      {&workgroup, &far, DIR_COMPARE_UNRELATED}, {&workgroup, inside.get(), DIR_COMPARE_INSIDE},
      {&other, inside.get(), DIR_COMPARE_UNRELATED}, {&host, &host, DIR_COMPARE_SAME},
      {&host, &far, DIR_COMPARE_UNRELATED},     {&host, inside.get(), DIR_COMPARE_INSIDE},
      {&far, inside.get(), DIR_COMPARE_UNRELATED}, {&host, &root, DIR_COMPARE_UNRELATED},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].level->CompareDir(cases[i].other), cases[i].expected) << i;

  unsigned short label[8];
  std::memset(label, 0xFF, sizeof label);
  host.GetVolumeLabel(label, 8);
  EXPECT_EQ(Narrow(label), "Samba t") << "cut to the buffer with its terminator";
  unsigned short one[1] = {0xFFFF};
  host.GetVolumeLabel(one, 1);
  EXPECT_EQ(one[0], 0);
  far.GetVolumeLabel(label, 8);
  EXPECT_EQ(Narrow(label), "") << "no description: an empty label";
}

TEST_F(UnixNetTest, OneMountPerShareMountedOnlyForUseAndUnmountedAfter) {
  fake_smb_browser::Share* share = AddShare("onepub");
  { std::ofstream(share->mountPoint + "/a.txt") << "hello"; }
  SMBHandler::SMBShares host(s_host);
  const std::size_t mountsBefore = SMBHandler::Instance().MountCount();
  const int mountedBefore = s_browser->mounts;
  std::unique_ptr<rio_dir> first(host.OpenDir(W("onepub").c_str()));
  std::unique_ptr<rio_dir> second(host.OpenDir(W("onepub/").c_str()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(SMBHandler::Instance().MountCount(), mountsBefore + 1) << "one mount, two directories";
  auto* a = dynamic_cast<MountedDir*>(first.get());
  auto* b = dynamic_cast<MountedDir*>(second.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetMountable(), b->GetMountable());
  EXPECT_EQ(Narrow(first->FullPath()), "smb://TESTSRV/onepub/");
  EXPECT_EQ(a->Path(), share->mountPoint);
  EXPECT_EQ(s_browser->mounts, mountedBefore) << "opening a directory mounts nothing";

  std::unique_ptr<ri_file> file(first->OpenI(W("a.txt").c_str(), false));
  ASSERT_TRUE(file) << first->PeekError().GetCode();
  EXPECT_EQ(s_browser->mounts, mountedBefore + 1);
  char text[8] = {};
  unsigned long done = 0;
  file->Read(text, sizeof text, done);
  EXPECT_EQ(std::string(text, done), "hello");

  const int unmountedBefore = s_browser->UnmountsOf("onepub");
  file.reset();
  first.reset();
  second.reset();
  for (int i = 0; i < 50 && s_browser->UnmountsOf("onepub") == unmountedBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s_browser->UnmountsOf("onepub"), unmountedBefore + 1) << "the delayed unmount releases the share";
  EXPECT_EQ(::access(share->mountPoint.c_str(), F_OK), 0) << "the mount point stays the browser's";
}

// A browser that is replaced may be destroyed at once: the mounts made
// through it end while it lives, the pending delayed unmount with them, and
// nothing reaches it or its hosts afterwards.
TEST_F(UnixNetTest, ReplacingTheBrowserEndsItsMountsBeforeItCanGo) {
  auto own = std::make_unique<fake_smb_browser::Browser>();
  fake_smb_browser::Host* ownHost = own->AddHost(nullptr, "OWNSRV");
  const std::string point = s_top->Join("own");
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  { std::ofstream(point + "/a.txt") << "own"; }
  own->AddShare(ownHost, "own", point);
  struct Restore {
    ~Restore() { SambaBrowsing::UseBrowser(s_browser); }
  } restore;
  SambaBrowsing::UseBrowser(own.get());
  const std::size_t before = SMBHandler::Instance().MountCount();
  std::unique_ptr<rio_dir> kept;
  {
    SMBHandler::SMBShares level(ownHost);
    std::unique_ptr<rio_dir> dir(level.OpenDir(W("own").c_str()));
    ASSERT_TRUE(dir) << level.PeekError().GetCode();
    std::unique_ptr<ri_file> file(dir->OpenI(W("a.txt").c_str(), false));
    ASSERT_TRUE(file) << dir->PeekError().GetCode();
    EXPECT_EQ(own->mounts, 1);
    kept.reset(level.OpenDir(W("own/").c_str()));
    ASSERT_TRUE(kept);
  }
  // The last use is gone: the delayed unmount is due at the next second.
  const int otherUnmounts = s_browser->unmounts;
  SambaBrowsing::UseBrowser(s_browser);
  EXPECT_EQ(own->unmounts, 1) << "unmounted through the replaced browser while it lived";
  EXPECT_EQ(SMBHandler::Instance().MountCount(), before);
  own.reset();

  // The directory still open keeps its path and display name, but its
  // mount reaches no browser any more.
  EXPECT_EQ(Narrow(kept->FullPath()), "smb://OWNSRV/own/");
  std::unique_ptr<ri_file> late(kept->OpenI(W("a.txt").c_str(), false));
  EXPECT_FALSE(late);
  EXPECT_EQ(kept->GetError().GetCode(), File::kNotReady);
  get_login_info_ioctl login;
  login.code = kIoctlLoginInfo;
  kept->IOCTL(login);
  EXPECT_EQ(login.user, nullptr);
  kept.reset();
  EXPECT_EQ(s_browser->unmounts, otherUnmounts);
}

TEST_F(UnixNetTest, PathsInsideAShareStayInside) {
  fake_smb_browser::Share* share = AddShare("rw");
  ASSERT_EQ(mkdir((share->mountPoint + "/a").c_str(), 0700), 0);
  SMBHandler::SMBShares host(s_host);
  const char* names[] = {"rw/../../../etc", "rw/a/../../..", "rw/./..", "rw//../../etc",
                         "rw/a/../../../../tmp", "rw/.", "rw"};
  const std::string top = share->mountPoint;
  for (const char* name : names) {
    std::unique_ptr<rio_dir> dir(host.OpenDir(W(name).c_str()));
    ASSERT_TRUE(dir) << name;
    const std::string& path = dynamic_cast<MountedDir*>(dir.get())->Path();
    const std::string rest = std::string(name).substr(2);
    const bool toEtc = rest.find("etc") != std::string::npos;
    const bool toTmp = rest.find("tmp") != std::string::npos;
    EXPECT_EQ(path, toEtc ? top + "/etc" : toTmp ? top + "/tmp" : top) << name;
  }
  // A file made through a climbing name lands below the share's top.
  std::unique_ptr<rio_dir> top_dir(host.OpenDir(W("rw/a/../..").c_str()));
  std::unique_ptr<rio_file> made(top_dir->Create(W("made.txt").c_str(), false, nullptr));
  ASSERT_TRUE(made) << top_dir->PeekError().GetCode();
  made.reset();
  EXPECT_EQ(::access((top + "/made.txt").c_str(), F_OK), 0);
}

TEST_F(UnixNetTest, AShareWhoseMountPointCannotBePreparedMakesNoMount) {
  fake_smb_browser::Share* share = AddShare("broken");
  share->failQuery = true;
  SMBHandler::SMBShares host(s_host);
  const std::size_t before = SMBHandler::Instance().MountCount();
  EXPECT_EQ(host.OpenDir(W("broken").c_str()), nullptr);
  EXPECT_EQ(host.GetError().GetCode(), File::kOpenError);
  EXPECT_EQ(SMBHandler::Instance().MountCount(), before);
}

TEST_F(UnixNetTest, LoginInfoComesFromTheSharesHost) {
  AddShare("login");
  SambaBrowsing::SetLoginInfo(W("tuser").c_str(), W("secret").c_str(), s_host);
  SMBHandler::SMBShares host(s_host);
  std::unique_ptr<rio_dir> dir(host.OpenDir(W("login").c_str()));
  ASSERT_TRUE(dir);
  get_login_info_ioctl request{};
  request.code = kIoctlLoginInfo;
  dir->IOCTL(request);
  std::unique_ptr<char[]> block(request.buffer);
  ASSERT_TRUE(request.buffer);
  EXPECT_STREQ(request.server, "TESTSRV");
  EXPECT_STREQ(request.user, "tuser");
  EXPECT_STREQ(request.password, "secret");
}

class CountingSink : public i_dir::notification {
 public:
  void Handler(i_dir* changed) override {
    EXPECT_TRUE(dynamic_cast<SMBHandler::SMBWorkgroups*>(changed));
    ++calls;
  }
  std::atomic<int> calls{0};
};

TEST_F(UnixNetTest, EachArmedRootHearsOnceUntilItResumes) {
  auto* sinkA = new CountingSink;
  auto* sinkB = new CountingSink;
  {
    SMBHandler::SMBWorkgroups a(nullptr);
    SMBHandler::SMBWorkgroups b(nullptr);
    SMBHandler::SMBWorkgroups silent(nullptr);
    a.EnableNotification(sinkA);
    b.EnableNotification(sinkB);
    silent.EnableNotification(nullptr);
    SMBHandler::WorkgroupNotificationHandler(nullptr);
    EXPECT_EQ(sinkA->calls, 1);
    EXPECT_EQ(sinkB->calls, 1);
    SMBHandler::WorkgroupNotificationHandler(nullptr);
    EXPECT_EQ(sinkA->calls, 1) << "disarmed after a delivery";
    a.ResumeNotification();
    SMBHandler::WorkgroupNotificationHandler(nullptr);
    EXPECT_EQ(sinkA->calls, 2);
    EXPECT_EQ(sinkB->calls, 1);
    a.ResumeNotification();
  }
  SMBHandler::WorkgroupNotificationHandler(nullptr);
  EXPECT_EQ(sinkA->calls, 2) << "a destroyed root is no longer armed";
  sinkA->Release();
  sinkB->Release();
}

std::atomic<int> g_pauseStage{0};
void PauseDelivery() {
  g_pauseStage = 1;
  while (g_pauseStage != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(UnixNetTest, ARootDestroyedDuringADeliveryIsNeverTouched) {
  auto* sink = new CountingSink;
  auto* root = new SMBHandler::SMBWorkgroups(nullptr);
  root->EnableNotification(sink);
  g_pauseStage = 0;
  SMBHandler::SetDeliveryPauseForTesting(&PauseDelivery);
  std::thread delivery([] { SMBHandler::WorkgroupNotificationHandler(nullptr); });
  while (g_pauseStage != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete root;  // the armed set was already taken
  g_pauseStage = 2;
  delivery.join();
  SMBHandler::SetDeliveryPauseForTesting(nullptr);
  EXPECT_EQ(sink->calls, 0) << "no sink call once its root is gone";
  sink->Release();
}


// A sink that holds its delivery until released.
class BlockingSink : public i_dir::notification {
 public:
  void Handler(i_dir*) override {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = true;
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
};

TEST_F(UnixNetTest, ARootsDestructorWaitsForADeliveryToItsSink) {
  auto* sink = new BlockingSink;
  auto* root = new SMBHandler::SMBWorkgroups(nullptr);
  root->EnableNotification(sink);
  std::thread delivery([] { SMBHandler::WorkgroupNotificationHandler(nullptr); });
  while (!sink->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete root;
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed) << "the destructor returned while its sink was still called";
  sink->release = true;
  destroyer.join();
  delivery.join();
  EXPECT_TRUE(sink->left);
  sink->Release();
}

// An entry of a container that claims "smb://" paths, as the network
// entry does, and opens hosts.
class SmbEntry : public EntryPoint {
 public:
  explicit SmbEntry(ContainerDirManager* manager) : EntryPoint(manager, "smb://") {}
  rio_dir* GetDir(const unsigned short* path) override {
    Text host(path + 6);
    if (!host.empty() && host.back() == u'/') host.pop_back();
    return SMBHandler::GetHost(host.c_str());
  }
  rio_dir* GetDir() override { return new SMBHandler::SMBWorkgroups(nullptr); }
  const unsigned short* GetName() const override {
    static const unsigned short name[] = {'S', 'A', 'M', 'B', 'A', 0};
    return name;
  }
  file_type GetType() const override { return kFileTypeNetworkBrowser; }
};

TEST_F(UnixNetTest, TheRootOpensTheDirectoryOfAFilePath) {
  ContainerDirManager manager(kFileTypeNetworkContainer, nullptr, nullptr);
  new SmbEntry(&manager);
  SMBHandler::SMBWorkgroups root(&manager);
  const Text path = W("smb://TESTSRV/file.txt");
  const unsigned short* name = path.c_str();
  std::unique_ptr<rio_dir> dir(root.OpenDirOfFile(name));
  ASSERT_TRUE(dir);
  EXPECT_EQ(Narrow(dir->FullPath()), "smb://TESTSRV/");
  EXPECT_EQ(Narrow(name), "file.txt");

  const Text local = W("/etc/passwd");
  name = local.c_str();
  EXPECT_EQ(root.OpenDirOfFile(name), nullptr) << "not a path of the Network container";
  EXPECT_EQ(root.GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(name, local.c_str());
  const Text bare = W("nothing");
  name = bare.c_str();
  EXPECT_EQ(root.OpenDirOfFile(name), nullptr);
  EXPECT_EQ(root.GetError().GetCode(), File::kNotFound);

  std::unique_ptr<rio_dir> host(SMBHandler::GetHost(W("TESTSRV").c_str()));
  EXPECT_TRUE(host);
  EXPECT_EQ(SMBHandler::GetHost(W("NOSUCH").c_str()), nullptr);
}

// The Unix tree is one for the process: levels on several threads that open
// full paths through it at once each end with their own path's outcome, a
// failure never taken for success. A suite of its own, so the thread check
// runs it without the single-threaded rest.
using UnixNetThreads = UnixNetTest;

TEST_F(UnixNetThreads, LevelsOpeningFullPathsAtOnceEachKeepTheirOwnFailure) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::unique_ptr<rio_dir> host(SMBHandler::GetHost(W("TESTSRV").c_str()));
      if (!host) {
        ++wrong;
        return;
      }
      const Text missing = W("smb://NOSUCH/pub");
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<rio_dir> dir(host->OpenDir(missing.c_str()));
        if (dir || host->GetError().GetCode() != File::kNotFound) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// "SPWD" as the tree root and the SMB root answer it.
struct PasswordRequest : backupmedia::set_password_ioctl {
  PasswordRequest(const char* user, const char* secret, const char* where)
      : userText(user ? W(user) : Text()), passwordText(secret ? W(secret) : Text()),
        pathText(where ? W(where) : Text()) {
    code = kIoctlSetPassword;
    userName = user ? userText.c_str() : nullptr;
    password = secret ? passwordText.c_str() : nullptr;
    path = where ? pathText.c_str() : nullptr;
  }
  Text userText, passwordText, pathText;
};

TEST_F(UnixNetTest, PasswordRequestsStoreForTheNamedHostOnlyOrGloballyWithoutAPath) {
  fake_smb_browser::Host* priv = s_browser->AddHost(s_workgroup, "PRIVSRV");
  const std::string point = s_top->Join("priv");
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((point + "/sub").c_str(), 0700), 0);
  s_browser->AddShare(priv, "priv", point);
  const int mountsBefore = s_browser->mounts;
  struct Case {
    const char* user;
    const char* password;
    const char* path;
    unsigned int code;      // 0: success
    bool storedForPriv;     // the credentials then stored for PRIVSRV
  };
  const Case cases[] = {
      {"tuser", nullptr, "smb://PRIVSRV/", File::kUnsupported, false},
      {nullptr, "secret", "smb://PRIVSRV/", File::kUnsupported, false},
      {"tuser", "secret", "smb://NOSUCH/priv", File::kNotFound, false},
      {"tuser", "secret", "ftp://PRIVSRV/", File::kUnsupported, false},
      {"tuser", "secret", "PRIVSRV", File::kUnsupported, false},
      {"tuser", "secret", "smb://PRIVSRV", 0, true},
      {"tuser", "secret", "smb://PRIVSRV/", 0, true},
      {"tuser", "secret", "smb://PRIVSRV/priv/sub", 0, true},
      {"tuser", "secret", "smb://PRIVSRV/nosuch/sub", File::kNotFound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    priv->hasCredentials = false;
    priv->credentials = {};
    PasswordRequest request(c.user, c.password, c.path);
    SMBHandler::SMBWorkgroups root(nullptr);
    root.IOCTL(request);
    const Common::Error error = root.GetError();
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(priv->hasCredentials, c.storedForPriv);
    if (c.storedForPriv) {
      EXPECT_EQ(priv->credentials.password, W("secret"));
    }
    // Nothing a path names ever becomes every server's password.
    EXPECT_TRUE(s_browser->global.user.empty());
    EXPECT_FALSE(s_stranger->hasCredentials);
  }
  // The trial open prepares the share's mount but mounts nothing.
  EXPECT_EQ(s_browser->mounts, mountsBefore);

  // Without a path: the global credentials, and success.
  PasswordRequest global("guser", "gsecret", nullptr);
  SMBHandler::SMBWorkgroups root(nullptr);
  root.IOCTL(global);
  EXPECT_FALSE(root.GetError().Failed());
  EXPECT_EQ(s_browser->global.user, W("guser"));
  EXPECT_EQ(s_browser->global.password, W("gsecret"));
  s_browser->global = {};
}

TEST_F(UnixNetTest, LevelsAnswerPasswordAndLoginRequestsAsTheirKindDoes) {
  fake_smb_browser::Host* host = s_browser->AddHost(s_workgroup, "LEVELSRV");
  SMBHandler::SMBWorkgroups root(nullptr);
  SMBHandler::SMBHosts workgroup(s_workgroup);
  SMBHandler::SMBShares shares(host);
  for (rio_dir* dir : std::initializer_list<rio_dir*>{&root, &workgroup, &shares}) {
    get_login_info_ioctl login{};
    login.code = kIoctlLoginInfo;
    dir->IOCTL(login);
    EXPECT_EQ(dir->GetError().GetCode(), File::kUnsupported);
    EXPECT_EQ(login.buffer, nullptr);
  }
  PasswordRequest request("huser", "hsecret", "smb://TESTSRV/");
  workgroup.IOCTL(request);
  EXPECT_EQ(workgroup.GetError().GetCode(), File::kUnsupported);
  // The host level stores for its own host, whatever the path says.
  shares.IOCTL(request);
  EXPECT_FALSE(shares.GetError().Failed());
  EXPECT_TRUE(host->hasCredentials);
  EXPECT_EQ(host->credentials.user, W("huser"));
  EXPECT_TRUE(s_browser->global.user.empty());
}

// The password callback answers through the temporary host level it gets.
bool AnswerWithSpwd(i_dir* dir, const unsigned short* proposed) {
  EXPECT_EQ(Narrow(proposed), "");
  PasswordRequest request("tuser", "secret", nullptr);
  static_cast<rio_dir*>(dir)->IOCTL(request);
  return !static_cast<rio_dir*>(dir)->GetError().Failed();
}
bool Decline(i_dir*, const unsigned short*) { return false; }

TEST_F(UnixNetTest, TheAskPasswordRoadStoresForTheAskingHost) {
  fake_smb_browser::Host* host = s_browser->AddHost(s_workgroup, "ASKSRV");
  ASSERT_NE(s_browser->askPassword, nullptr);
  std::thread([&] {
    const PasswordCallback token = SetPasswordCallback(nullptr, false);
    EXPECT_EQ(s_browser->askPassword(host, Text(), s_browser->askContext).GetCode(), File::kAccessDenied);
    SetPasswordCallback(&Decline, false);
    EXPECT_EQ(s_browser->askPassword(host, Text(), s_browser->askContext).GetCode(), File::kCanceled);
    EXPECT_FALSE(host->hasCredentials);
    SetPasswordCallback(&AnswerWithSpwd, false);
    EXPECT_FALSE(s_browser->askPassword(host, Text(), s_browser->askContext).Failed());
    SetPasswordCallback(token, false);
  }).join();
  EXPECT_TRUE(host->hasCredentials);
  EXPECT_EQ(host->credentials.user, W("tuser"));
  EXPECT_EQ(host->credentials.password, W("secret"));
  EXPECT_TRUE(s_browser->global.user.empty());
  EXPECT_FALSE(s_stranger->hasCredentials);
}

TEST_F(UnixNetTest, TheSambaEntryOpensTheRootAHostOrADirectoryInAShare) {
  const std::string point = s_top->Join("entpub");
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((point + "/sub").c_str(), 0700), 0);
  s_browser->AddShare(s_host, "pub", point);
  ContainerDirManager network(kFileTypeNetworkBrowser, W("Network").c_str(), nullptr);
  auto* entry = new SMBNetwork(&network);  // the manager owns it
  EXPECT_EQ(Narrow(entry->GetName()), "SAMBA");
  EXPECT_EQ(entry->GetType(), kFileTypeNetworkBrowser);
  struct Case {
    const char* path;
    const char* fullPath;  // null: no directory
    unsigned int code;
  };
  const Case cases[] = {
      {"smb://", "smb://", 0},
      {"smb:///", "smb://", 0},
      {"smb://testsrv", "smb://TESTSRV/", 0},
      {"smb://testsrv/", "smb://TESTSRV/", 0},
      {"smb://testsrv//pub///sub", nullptr, 0},
      {"SMB://testsrv", nullptr, 0},
      {"smb://nosuch/pub", nullptr, File::kNotFound},
      {"smb://a:b", nullptr, File::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<rio_dir> dir(entry->GetDir(W(c.path).c_str()));
    EXPECT_EQ(entry->GetError().GetCode(), c.code);
    if (c.fullPath != nullptr) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(Narrow(dir->FullPath()), c.fullPath);
    } else if (std::string(c.path) == "smb://testsrv//pub///sub") {
      ASSERT_TRUE(dir);
      EXPECT_NE(Narrow(dir->FullPath()).find("pub/sub"), std::string::npos) << Narrow(dir->FullPath());
    } else {
      EXPECT_FALSE(dir);
    }
  }
}

TEST_F(UnixNetTest, TheSambaEntryStoresAPathsCredentialsForItsHostOnly) {
  fake_smb_browser::Host* host = s_browser->AddHost(s_workgroup, "CREDSRV");
  ContainerDirManager network(kFileTypeNetworkBrowser, W("Network").c_str(), nullptr);
  auto* entry = new SMBNetwork(&network);
  std::unique_ptr<rio_dir> dir(entry->GetDir(W("smb://tuser:Se:cret@credsrv").c_str()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(host->credentials.user, W("tuser"));
  EXPECT_EQ(host->credentials.password, W("Se:cret"));
  EXPECT_EQ(Narrow(dir->FullPath()), "smb://CREDSRV/");
  dir.reset(entry->GetDir(W("smb://u@credsrv/").c_str()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(host->credentials.user, W("u"));
  EXPECT_TRUE(host->credentials.password.empty());
  // An unknown host stores nothing anywhere, and the error keeps no password.
  dir.reset(entry->GetDir(W("smb://tuser:topsecret@nowhere/pub").c_str()));
  EXPECT_FALSE(dir);
  const Common::Error error = entry->GetError();
  EXPECT_EQ(error.GetCode(), File::kNotFound);
  EXPECT_EQ(Common::WStringToUtf8(error.GetText()).find("topsecret"), std::string::npos);
  EXPECT_TRUE(s_browser->global.user.empty());
  EXPECT_FALSE(s_stranger->hasCredentials);
}

TEST_F(UnixNetTest, TheNetworkHookMakesTheSambaAndNfsEntriesAndAnswersPasswordRequests) {
  const UnixDevices::NetworkHook hook = UnixNet::NetworkEntries();
  ASSERT_TRUE(hook.makeEntries);
  ASSERT_TRUE(hook.passwordRequest);
  ContainerDirManager network(kFileTypeNetworkBrowser, W("Network").c_str(), nullptr);
  hook.makeEntries(&network);
  ASSERT_EQ(network.EntryCount(), 2u);
  network.WithEntry(0, [](EntryPoint* entry) {
    EXPECT_EQ(Narrow(entry->GetName()), "SAMBA");
    EXPECT_EQ(entry->GetType(), kFileTypeNetworkBrowser);
  });
  network.WithEntry(1, [](EntryPoint* entry) {
    EXPECT_EQ(Narrow(entry->GetName()), "NFS");
    EXPECT_EQ(entry->GetType(), kFileTypeNetworkBrowser);
  });
  std::unique_ptr<rio_dir> root(network.GetDir(W("smb://").c_str()));
  ASSERT_TRUE(root);
  EXPECT_EQ(Narrow(root->FullPath()), "smb://");
  EXPECT_TRUE(network.IsYour(W("nfs://srv").c_str()));
  EXPECT_FALSE(network.IsYour(W("SMB://srv").c_str()));

  PasswordRequest unknown("tuser", "secret", "smb://NOSUCH/");
  EXPECT_EQ(hook.passwordRequest(unknown).GetCode(), File::kNotFound);
  PasswordRequest global("guser", "gsecret", nullptr);
  EXPECT_FALSE(hook.passwordRequest(global).Failed());
  EXPECT_EQ(s_browser->global.user, W("guser"));
  s_browser->global = {};
}

TEST_F(UnixNetTest, TheTreeRootOpensSmbPathsAndPassesPasswordRequestsOn) {
  // This test program builds its tree here, with the network entries.
  UnixNet::InstallNetworkEntries();
  const std::string point = s_top->Join("treepub");
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((point + "/sub").c_str(), 0700), 0);
  s_browser->AddShare(s_host, "pub", point);
  fake_smb_browser::Host* user = s_browser->AddHost(s_workgroup, "USRSRV");
  const std::string userPoint = s_top->Join("usrpub");
  ASSERT_EQ(mkdir(userPoint.c_str(), 0700), 0);
  s_browser->AddShare(user, "pub", userPoint);
  rio_dir* tree = GUIFiles();
  ASSERT_TRUE(tree);
  struct Case {
    const char* path;
    const char* fullPath;  // null: nothing opens
    unsigned int code;
  };
  const Case cases[] = {
      {"smb://", "smb://", 0},
      {"smb:///", "smb://", 0},
      {"smb://testsrv", "smb://TESTSRV/", 0},
      {"smb://testsrv//pub///sub", "smb://TESTSRV/pub/sub/", 0},
      {"smb://u@usrsrv/pub", "smb://USRSRV/pub/", 0},
      {"SMB://testsrv", nullptr, File::kNotFound},
      {"smb://a:b", nullptr, File::kNotFound},
      {"smb://nosuch", nullptr, File::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<rio_dir> dir(tree->OpenDir(W(c.path).c_str()));
    const Common::Error error = tree->GetError();
    if (c.fullPath != nullptr) {
      ASSERT_TRUE(dir) << std::hex << error.GetCode();
      EXPECT_EQ(Narrow(dir->FullPath()), c.fullPath);
    } else {
      EXPECT_FALSE(dir);
      EXPECT_EQ(error.GetCode(), c.code);
    }
  }
  EXPECT_EQ(user->credentials.user, W("u"));
  EXPECT_TRUE(user->credentials.password.empty());
  // The workgroup level shows as the browser names it.
  std::unique_ptr<rio_dir> root(tree->OpenDir(W("smb://").c_str()));
  ASSERT_TRUE(root);
  std::unique_ptr<rio_dir> group(root->OpenDir(W("TESTWG").c_str()));
  ASSERT_TRUE(dynamic_cast<SMBHandler::SMBHosts*>(group.get()));

  // "SPWD" at the tree root: for the named host only, globally without a
  // path, nothing for an unknown host, and a missing password refused.
  // A host of its own: the model is the whole program's, and another test
  // has a PRIVSRV.
  fake_smb_browser::Host* priv = s_browser->AddHost(s_workgroup, "ROOTSRV");
  const std::string privPoint = s_top->Join("treepriv");
  ASSERT_EQ(mkdir(privPoint.c_str(), 0700), 0);
  s_browser->AddShare(priv, "priv", privPoint);
  PasswordRequest forHost("tuser", "Kx7-pass:word", "smb://ROOTSRV/priv/");
  tree->IOCTL(forHost);
  EXPECT_FALSE(tree->GetError().Failed());
  EXPECT_EQ(priv->credentials.user, W("tuser"));
  EXPECT_FALSE(s_host->hasCredentials);
  EXPECT_TRUE(s_browser->global.user.empty());
  PasswordRequest unknown("tuser", "x", "smb://NOSUCH/priv/");
  tree->IOCTL(unknown);
  EXPECT_EQ(tree->GetError().GetCode(), File::kNotFound);
  PasswordRequest noPassword("tuser", nullptr, nullptr);
  tree->IOCTL(noPassword);
  EXPECT_EQ(tree->GetError().GetCode(), File::kUnsupported);
  EXPECT_TRUE(s_browser->global.user.empty());
  PasswordRequest global("guser", "g", nullptr);
  tree->IOCTL(global);
  EXPECT_FALSE(tree->GetError().Failed());
  EXPECT_EQ(s_browser->global.user, W("guser"));
  s_browser->global = {};
}

}  // namespace unixnet_test
