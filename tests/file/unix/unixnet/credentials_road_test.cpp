// Credentials from "SPWD" at the tree root, over the real SMB browser with a
// recording stand-in of the SMB client program: the named host's runs carry
// the user (the password on standard input), another host's none. In a
// network namespace of its own, so no name look-up leaves the machine.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/network_roots.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/isolated_network.h"
#include "testing/temp_dir.h"

namespace credentials_road_test {

using WString = std::basic_string<unsigned short>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void Body() {
  Testing::TempDir state;
  const std::string program = Testing::SourcePath("tests/linex/smb_supp/impl/ksamba_counter");
  const char* candidates[] = {program.c_str(), nullptr};
  LinuxEx::KSambaBin::SetProgramCandidates(candidates);
  setenv("KSAMBA_COUNTER_DIR", state.Path().c_str(), 1);
  SambaBrowserImpl::SetWinsServerSource([](std::vector<std::string>& servers) { servers.clear(); });
  // Every server lists the same shares; TESTSRV refuses the guest (the
  // browser asks anonymously first), and takes the user.
  std::ofstream(state.Join("shares.out")) << "priv private\npub public\n";
  std::ofstream(state.Join("shares.status")) << 5;
  std::ofstream(state.Join("shares.userstatus")) << 0;

  auto browser = std::make_unique<SambaBrowserImpl>();
  SambaBrowserImpl::HostInfoHolder holder;
  SambaBrowserImpl::HostInfo* testsrv = nullptr;
  SambaBrowserImpl::HostInfo* other = nullptr;
  holder.result = &testsrv;
  browser->AddHostIP("192.0.2.5 TESTSRV WG M", &holder);
  holder.result = &other;
  browser->AddHostIP("192.0.2.6 OTHER WG -", &holder);
  ASSERT_TRUE(testsrv && other);
  SambaBrowsing::UseBrowser(browser.get());
  UnixNet::InstallNetworkEntries();
  rio_dir* tree = GUIFiles();
  ASSERT_TRUE(tree);

  const WString user = W("tuser"), secret = W("Kx7-pass:word"), path = W("smb://TESTSRV/priv/");
  backupmedia::set_password_ioctl request;
  request.code = backupmedia::kIoctlSetPassword;
  request.userName = user.c_str();
  request.password = secret.c_str();
  request.path = path.c_str();
  tree->IOCTL(request);
  EXPECT_FALSE(tree->GetError().Failed()) << std::hex << tree->PeekError().GetCode();
  LinuxEx::SambaBrowser::Credentials stored;
  ASSERT_TRUE(browser->GetHostCredentials(testsrv, stored));
  EXPECT_EQ(stored.user, user);
  EXPECT_FALSE(browser->GetHostCredentials(other, stored));
  EXPECT_FALSE(browser->GetGlobalCredentials(stored));

  // The other server is listed anonymously afterwards.
  EXPECT_EQ(Lines(state.Join("runs")),
            (std::vector<std::string>{"shares 192.0.2.5 TESTSRV", "shares 192.0.2.5 TESTSRV tuser -"}));
  unlink(state.Join("runs").c_str());
  // OTHER takes guests.
  unlink(state.Join("shares.status").c_str());
  std::unique_ptr<rio_dir> otherHost(tree->OpenDir(W("smb://OTHER").c_str()));
  ASSERT_TRUE(otherHost) << std::hex << tree->PeekError().GetCode();
  std::unique_ptr<i_dir::iterator> shares(otherHost->GetIterator());
  ASSERT_TRUE(shares);
  std::vector<std::string> names;
  for (; !shares->IsErrorPending(); shares->Next()) names.push_back(Common::WStringToUtf8(shares->FileName()));
  EXPECT_EQ(names, (std::vector<std::string>{"priv", "pub"}));
  const std::vector<std::string> runs = Lines(state.Join("runs"));
  ASSERT_FALSE(runs.empty());
  for (const std::string& run : runs) {
    EXPECT_EQ(run.find("tuser"), std::string::npos) << run;
    EXPECT_NE(run.back(), '-') << run;
  }
  EXPECT_NE(std::find(runs.begin(), runs.end(), "shares 192.0.2.6 OTHER"), runs.end());
  // The password reached the stand-in only on standard input, for TESTSRV.
  EXPECT_EQ(Lines(state.Join("passwords")), std::vector<std::string>{"Kx7-pass:word"});

  SambaBrowsing::UseBrowser(nullptr);
  LinuxEx::KSambaBin::SetProgramCandidates(nullptr);
  SambaBrowserImpl::SetWinsServerSource(nullptr);
  unsetenv("KSAMBA_COUNTER_DIR");
  // The child ends with _exit: the handler and the browser stay.
  browser.release();
}

TEST(CredentialsRoad, ATreeRootRequestServesItsHostAloneAndOthersListAnonymously) {
  EXPECT_TRUE(Testing::InIsolatedNetwork(Body));
}

}  // namespace credentials_road_test
