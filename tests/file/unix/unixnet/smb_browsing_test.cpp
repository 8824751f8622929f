#include "file/unix/unixnet/smb_browsing.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "file/file_error.h"
#include "file/identifier.h"
#include "file/unix/unixnet/nfs_browsing.h"
#include "tests/file/unix/unixnet/fake_smb_browser.h"
#include "testing/narrow_text.h"

namespace smb_browsing_test {

using fake_smb_browser::W;
using Text = fake_smb_browser::Text;

class SmbBrowsingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workgroup = browser.AddWorkgroup("TESTWG");
    empty = browser.AddWorkgroup("EMPTYWG");
    host = browser.AddHost(workgroup, "TESTSRV");
    bare = browser.AddHost(workgroup, "BARE");
    browser.AddShare(host, "pub");
    browser.AddShare(host, "rw");
    SambaBrowsing::UseBrowser(&browser);
  }
  void TearDown() override { SambaBrowsing::UseBrowser(nullptr); }

  fake_smb_browser::Browser browser;
  fake_smb_browser::Workgroup* workgroup = nullptr;
  fake_smb_browser::Workgroup* empty = nullptr;
  fake_smb_browser::Host* host = nullptr;
  fake_smb_browser::Host* bare = nullptr;
};

using Testing::Narrow;

std::vector<std::string> Names(i_dir::iterator* it) {
  std::vector<std::string> names;
  while (!it->IsErrorPending()) {
    names.push_back(Narrow(it->FileName()));
    it->Next();
  }
  return names;
}

TEST_F(SmbBrowsingTest, ListsEachLevelWithItsKind) {
  Common::Error error;
  std::unique_ptr<i_dir::iterator> groups(SambaBrowsing::CreateWorkgroupIterator(error));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->FileType(), kFileTypeNetWorkgroup);
  EXPECT_EQ(SambaBrowsing::GetHolderByIterator(groups.get()), workgroup);
  EXPECT_EQ(Names(groups.get()), (std::vector<std::string>{"TESTWG", "EMPTYWG"}));

  std::unique_ptr<i_dir::iterator> hosts(SambaBrowsing::CreateHostIterator(workgroup, error));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->FileType(), kFileTypeNetHost);
  EXPECT_EQ(hosts->Size(), 0);
  EXPECT_TRUE(hosts->HasSubdirectories());
  EXPECT_EQ(Names(hosts.get()), (std::vector<std::string>{"TESTSRV", "BARE"}));

  std::unique_ptr<i_dir::iterator> shares(SambaBrowsing::CreateShareIterator(W("rw"), host, error));
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->FileType(), kFileTypeNetShare);
  std::unique_ptr<file_identifier> id(shares->GetIdentifier());
  ASSERT_TRUE(id);
  EXPECT_EQ(Narrow(SambaBrowsing::GetNameByIdentifier(id.get())), "rw");
}

TEST_F(SmbBrowsingTest, EmptyListsAndTheEndOfAListing) {
  Common::Error error;
  std::unique_ptr<i_dir::iterator> hosts(SambaBrowsing::CreateHostIterator(empty, error));
  ASSERT_TRUE(hosts) << "an empty list is no failure";
  EXPECT_FALSE(error.Failed());
  EXPECT_EQ(hosts->PeekError().GetCode(), File::kEof);
  hosts->Next();  // does nothing
  EXPECT_EQ(hosts->FileName(), nullptr);
  EXPECT_EQ(hosts->GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(hosts->GetIdentifier(), nullptr);

  std::unique_ptr<i_dir::iterator> shares(SambaBrowsing::CreateShareIterator(host, error));
  ASSERT_TRUE(shares);
  shares->Next();
  EXPECT_FALSE(shares->IsErrorPending());
  shares->Next();
  EXPECT_EQ(shares->GetError().GetCode(), File::kEof);
  // Taken once: a further Next past the end stores it again only once more.
  shares->Next();
  EXPECT_EQ(shares->GetError().GetCode(), File::kEof);
  EXPECT_EQ(SambaBrowsing::GetHolderByIterator(shares.get()), nullptr);
}

TEST_F(SmbBrowsingTest, UnknownNamesGiveNotFound) {
  struct Case {
    const char* what;
    std::function<i_dir::iterator*(Common::Error&)> make;
  } cases[] = {
      {"workgroup", [](Common::Error& e) { return SambaBrowsing::CreateWorkgroupIterator(W("NONE"), e); }},
      {"host", [&](Common::Error& e) { return SambaBrowsing::CreateHostIterator(W("NONE"), workgroup, e); }},
      {"share", [&](Common::Error& e) { return SambaBrowsing::CreateShareIterator(W("NONE"), host, e); }},
      {"holder", [](Common::Error& e) { return SambaBrowsing::CreateHostSelfIterator(nullptr, e); }},
  };
  for (const Case& c : cases) {
    Common::Error error;
    std::unique_ptr<i_dir::iterator> it(c.make(error));
    EXPECT_EQ(it, nullptr) << c.what;
    EXPECT_EQ(error.GetCode(), File::kNotFound) << c.what;
  }
}

TEST_F(SmbBrowsingTest, CompareIDsFollowsEachNetworksCaseRule) {
  the_identifier upper(W("TESTSRV").c_str(), nullptr, 0);
  the_identifier lower(W("testsrv").c_str(), nullptr, 0);
  the_identifier other(W("testsrw").c_str(), nullptr, 0);
  the_identifier longer(W("testsrv2").c_str(), nullptr, 0);
  struct Foreign : file_identifier {
    file_identifier* Clone() const override { return new Foreign; }
  } foreign;
  struct Case {
    const file_identifier* a;
    const file_identifier* b;
    int smb;  // sign
    int nfs;
  } cases[] = {
      {&upper, &lower, 0, -1},    {&lower, &other, -1, -1}, {&lower, &longer, -1, -1},
      {&longer, &upper, 1, 1},    {&lower, &lower, 0, 0},   {nullptr, &lower, 1, 1},
      {&lower, nullptr, 1, 1},    {&foreign, &lower, 1, 1}, {&foreign, &foreign, 1, 1},
      {nullptr, nullptr, 1, 1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sign(SambaBrowsing::CompareIDs(cases[i].a, cases[i].b)), cases[i].smb) << i;
    EXPECT_EQ(sign(NfsBrowsing::CompareIDs(cases[i].a, cases[i].b)), cases[i].nfs) << i;
  }
}

TEST_F(SmbBrowsingTest, CredentialsByRequestAndLoginInfo) {
  backupmedia::set_password_ioctl spwd{};
  spwd.code = kIoctlSetPassword;
  const Text user = W("tuser");
  const Text password;  // empty
  spwd.userName = user.c_str();
  EXPECT_FALSE(SambaBrowsing::SetLoginInfo(spwd, host)) << "null password";
  EXPECT_FALSE(host->hasCredentials);
  spwd.password = password.c_str();
  EXPECT_TRUE(SambaBrowsing::SetLoginInfo(spwd, host));

  get_login_info_ioctl lgni{};
  lgni.code = kIoctlLoginInfo;
  ASSERT_TRUE(SambaBrowsing::GetLoginInfo(lgni, host));
  std::unique_ptr<char[]> block(lgni.buffer);
  EXPECT_STREQ(lgni.scheme, "file");
  EXPECT_STREQ(lgni.server, "TESTSRV");
  EXPECT_STREQ(lgni.user, "tuser");
  EXPECT_EQ(lgni.password, lgni.buffer + 8 + 6) << "one block: server, user, password";
  EXPECT_EQ(lgni.password[0], 0) << "an empty password is a single zero byte";

  // Global credentials serve the prompt's user name, never LGNI.
  EXPECT_TRUE(SambaBrowsing::SetLoginInfo(W("guser").c_str(), W("gpw").c_str(), nullptr));
  Text asked;
  EXPECT_TRUE(SambaBrowsing::GetUserNameToAskPassword(asked, bare));
  EXPECT_EQ(asked, W("guser"));
  get_login_info_ioctl none{};
  none.code = kIoctlLoginInfo;
  EXPECT_FALSE(SambaBrowsing::GetLoginInfo(none, bare));
  EXPECT_EQ(none.scheme, nullptr);
  EXPECT_EQ(none.buffer, nullptr);
}

}  // namespace smb_browsing_test
