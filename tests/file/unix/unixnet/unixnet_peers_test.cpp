#include "file/unix/unixnet/unixnet.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/dir_walk.h"
#include "testing/samba_peers.h"
#include "testing/ksamba_client.h"
#include "testing/ksamba_masters.h"
#include "testing/temp_dir.h"
#include "testing/private_mounts.h"
#include "testing/wait_until.h"

namespace unixnet_peers_test {

using Testing::SambaPeers;
using WString = std::basic_string<unsigned short>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Narrow(const unsigned short* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  Common::ConvertToUtf8(out, text, static_cast<unsigned long>(-1));
  return out;
}

std::string Quote(const std::string& text) { return Testing::ShellQuote(text); }

using Testing::MountsAt;

using Testing::WaitUntil;

// The same from smbclient's recursive listing.
std::set<std::string> SmbclientPaths(const std::string& listing) {
  std::set<std::string> out;
  std::istringstream lines(listing);
  std::string folder;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '\\') {
      folder = line.substr(1);
      std::replace(folder.begin(), folder.end(), '\\', '/');
      if (!folder.empty()) folder += "/";
      continue;
    }
    if (line.size() < 3 || line[0] != ' ' || line[1] != ' ') continue;
    // "  name   A   6  date": the attribute letters follow the name's padding.
    std::istringstream fields(line);
    std::string name, attributes;
    fields >> name >> attributes;
    if (name.empty() || name == "." || name == "..") continue;
    out.insert(folder + name + (attributes.find('D') != std::string::npos ? "/" : ""));
  }
  return out;
}

void AgainstRealPeers() {
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  Testing::UseKsambaAgainst(peers);
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(peers.ShareDir("pub") + "/sub/deeper") + " && echo two > " +
                              Quote(peers.ShareDir("pub") + "/sub/deeper/two.txt") + " && chmod -R a+rX " +
                              Quote(peers.ShareDir("pub"))),
            0);
  ASSERT_TRUE(WaitUntil(Testing::KsambaListsMasters, 90));
  auto browser = std::make_unique<SambaBrowserImpl>();
  SambaBrowsing::UseBrowser(browser.get());

  // From the root down to the share.
  SMBHandler::SMBWorkgroups root(nullptr);
  EXPECT_EQ(Narrow(root.FullPath()), "smb://");
  std::unique_ptr<rio_dir> workgroup;
  ASSERT_TRUE(WaitUntil(
      [&] {
        workgroup.reset(root.OpenDir(W("TESTWG").c_str()));
        return workgroup != nullptr;
      },
      30));
  EXPECT_EQ(workgroup->FullPath(), nullptr);
  std::unique_ptr<rio_dir> host(workgroup->OpenDir(W("TESTSRV").c_str()));
  ASSERT_TRUE(host) << workgroup->PeekError().GetCode();
  EXPECT_EQ(Narrow(host->FullPath()), "smb://TESTSRV/");
  std::unique_ptr<rio_dir> pub(host->OpenDir(W("pub").c_str()));
  ASSERT_TRUE(pub) << host->PeekError().GetCode();
  EXPECT_EQ(Narrow(pub->FullPath()), "smb://TESTSRV/pub/");
  auto* mounted = dynamic_cast<MountedDir*>(pub.get());
  ASSERT_TRUE(mounted);
  const std::string point = mounted->GetMountable()->GetMountPoint();
  EXPECT_EQ(MountsAt(point), 0) << "opening the share's directory mounts nothing";

  std::unique_ptr<rio_dir> again(host->OpenDir(W("pub/").c_str()));
  ASSERT_TRUE(again);
  EXPECT_EQ(dynamic_cast<MountedDir*>(again.get())->GetMountable(), mounted->GetMountable())
      << "one mount for both directories";

  // The listing equals smbclient's, and a file reads as smbclient gets it.
  std::set<std::string> walked;
  Testing::WalkPaths(pub.get(), "", walked);
  EXPECT_EQ(MountsAt(point), 1);
  std::string listing;
  ASSERT_EQ(peers.Smbclient("//" + std::string(SambaPeers::kServerAddress) + "/pub", "recurse ON; ls",
                            &listing, false),
            0)
      << listing;
  EXPECT_EQ(walked, SmbclientPaths(listing)) << listing;
  EXPECT_TRUE(walked.count("sub/deeper/two.txt"));

  const std::string fetched = peers.Scratch("fetched");
  mkdir(fetched.c_str(), 0700);
  std::string out;
  ASSERT_EQ(peers.Smbclient("//" + std::string(SambaPeers::kServerAddress) + "/pub", "get hello.txt", &out,
                            false, fetched),
            0)
      << out;
  {
    std::unique_ptr<ri_file> file(pub->OpenI(W("hello.txt").c_str(), false));
    ASSERT_TRUE(file);
    std::string copy(64, '\0');
    unsigned long done = 0;
    file->Read(copy.data(), copy.size(), done);
    copy.resize(done);
    const std::string local = peers.Scratch("read-through-tree");
    {
      FILE* f = fopen(local.c_str(), "wb");
      ASSERT_TRUE(f);
      fwrite(copy.data(), 1, copy.size(), f);
      fclose(f);
    }
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(fetched + "/hello.txt") + " " + Quote(local)), 0);
  }

  // ".." climbs each level.
  std::unique_ptr<rio_dir> up(pub->OpenDir(W("..").c_str()));
  ASSERT_TRUE(up);
  EXPECT_EQ(Narrow(up->FullPath()), "smb://TESTSRV/");
  std::unique_ptr<rio_dir> upGroup(up->OpenDir(W("..").c_str()));
  ASSERT_TRUE(dynamic_cast<SMBHandler::SMBHosts*>(upGroup.get()));
  std::unique_ptr<rio_dir> upRoot(upGroup->OpenDir(W("..").c_str()));
  ASSERT_TRUE(upRoot);
  EXPECT_EQ(Narrow(upRoot->FullPath()), "smb://");
  std::unique_ptr<rio_dir> network(upRoot->OpenDir(W("..").c_str()));
  ASSERT_TRUE(dynamic_cast<ContainerDir*>(network.get()));
  std::vector<std::string> entries;
  std::unique_ptr<i_dir::iterator> inNetwork(network->GetIterator());
  ASSERT_TRUE(inNetwork);
  for (; !inNetwork->IsErrorPending(); inNetwork->Next()) entries.push_back(Narrow(inNetwork->FileName()));
  EXPECT_EQ(entries, (std::vector<std::string>{"SAMBA", "NFS"})) << "the Network container lists both trees";

  // Once the directories and the file are gone the delayed unmount detaches.
  walked.clear();
  up.reset();
  pub.reset();
  again.reset();
  EXPECT_TRUE(WaitUntil([&] { return MountsAt(point) == 0; }, 15)) << point;

  // Climbing names stay inside the share, on rw with tuser's credentials.
  EXPECT_TRUE(SambaBrowsing::SetLoginInfo(W(SambaPeers::kUser).c_str(), W(SambaPeers::kPassword).c_str(), nullptr));
  const char* names[] = {"rw/../../../etc", "rw/a/../../..", "rw/./..", "rw//../../../tmp"};
  for (const char* name : names) {
    std::unique_ptr<rio_dir> dir(host->OpenDir(W(name).c_str()));
    ASSERT_TRUE(dir) << name << " " << std::hex << host->PeekError().GetCode() << "\n"
                     << Testing::Capture("cat " + Quote(peers.Scratch("ksamba.log")) + " 2>&1");
    const std::string path = dynamic_cast<MountedDir*>(dir.get())->Path();
    EXPECT_EQ(path.rfind(dynamic_cast<MountedDir*>(dir.get())->GetMountable()->GetMountPoint(), 0), 0u)
        << name << ": " << path;
    EXPECT_EQ(path.find(".."), std::string::npos) << name;
  }
  std::unique_ptr<rio_dir> rw(host->OpenDir(W("rw/../../..").c_str()));
  ASSERT_TRUE(rw);
  // The share is mounted by smbnetfs at the mount point: the file is there
  // while it is open, and nowhere near /, /etc or /tmp.
  std::unique_ptr<rio_file> made(rw->Create(W("made-by-tree.txt").c_str(), false, nullptr));
  ASSERT_TRUE(made) << rw->PeekError().GetCode();
  const std::string rwPoint = dynamic_cast<MountedDir*>(rw.get())->GetMountable()->GetMountPoint();
  EXPECT_EQ(Testing::Capture("find / -xdev -maxdepth 1 -name made-by-tree.txt; find /etc /tmp -maxdepth 1 "
                             "-name made-by-tree.txt"),
            "");
  EXPECT_EQ(Testing::Capture("find " + Quote(rwPoint) + " -name made-by-tree.txt -printf '%P\\n'"),
            "made-by-tree.txt\n");
  EXPECT_EQ(Testing::Capture("findmnt -n -o FSTYPE --mountpoint " + Quote(rwPoint)), "fuse.smbnetfs\n");

  // New credentials for the host while its share is in use (a failed run
  // clears them, the next operation sends them again): the share stays
  // mounted under its users, and a file made in it by name afterwards
  // reaches the server. Detached under them, such a file once landed in
  // the bare mount point, and the tree's next open of the share failed.
  LinuxEx::BaseHolder* server = browser->ResolveHost(W("TESTSRV"), nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(browser->SetHostCredentials(server, {W(SambaPeers::kUser), W("Not-the-pw1")}));
  ASSERT_TRUE(browser->SetHostCredentials(server, {W(SambaPeers::kUser), W(SambaPeers::kPassword)}));
  EXPECT_EQ(Testing::Capture("findmnt -n -o FSTYPE --mountpoint " + Quote(rwPoint)), "fuse.smbnetfs\n");
  {
    std::unique_ptr<rio_file> after(rw->Create(W("after-new-credentials.txt").c_str(), false, nullptr));
    ASSERT_TRUE(after) << rw->PeekError().GetCode();
    unsigned long done = 0;
    after->Write("kept\n", 5, done);
    EXPECT_EQ(done, 5u);
  }
  EXPECT_EQ(Testing::Capture("cat " + Quote(peers.ShareDir("rw") + "/after-new-credentials.txt")), "kept\n");
  made.reset();
  rw.reset();

  SambaBrowsing::UseBrowser(nullptr);
  Testing::StopUsingKsamba();
  // The browser outlives the handler's mounts in this child: it ends with
  // _exit, so neither is destroyed.
  browser.release();
}

TEST(SmbTreeAgainstSamba, WalksMountsAndConfinesTheRealShares) {
  ASSERT_EQ(Testing::MissingPrograms({"findmnt", "smbclient", "nmblookup", "smbd", "nmbd", "cmp", "find"}), "");
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt(AgainstRealPeers, "1m"));
}

}  // namespace unixnet_peers_test
