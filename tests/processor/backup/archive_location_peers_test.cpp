// Image archives on real servers in a network of the test's own, every
// mount in a private mount namespace. On smbd: one selected as a file name
// in the share's folder of the SMB tree, its credentials sent by "SPWD",
// and one named by an "smb://" URI with the archive's network credentials,
// backed up, appended to and each point restored; smbclient lists the
// volumes the server holds; a wrong password is a failed logon whose
// message names the URI without the password. On nfs-ganesha with
// rpcbind: the same by an "nfs://" URI, the export mounted by the mount
// code with the fake mount programs, the volumes decoded on the server's
// side. Restored trees equal their sources.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

#include "common/text.h"
#include "common/text_table.h"
#include "enterprise/backup/places2/network_roots.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/archive_operation.h"
#include "testing/data_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/nfs_peers.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/ksamba_client.h"
#include "testing/ksamba_masters.h"
#include "testing/temp_dir.h"
#include "testing/private_mounts.h"
#include "testing/wait_until.h"

namespace archive_location_peers_test {

using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;
using Testing::SambaPeers;

std::string Quote(const std::string& text) { return Testing::ShellQuote(text); }
Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

class RoadOperation : public DaProcessor::ArchiveOperationImpl {
 public:
  RoadOperation() : ImageArchive(nullptr) {}
};

using Testing::WaitUntil;

// The names of smbclient's "ls".
std::set<std::string> SmbclientNames(const std::string& listing) {
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[0] != ' ' || line[1] != ' ') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty() && name != "." && name != "..") names.insert(name);
  }
  return names;
}

// Writes `source` as a point; `select` selects the archive on the
// operation. The open result, or 100 and more for what failed after it.
unsigned int Backup(const std::function<bool(RoadOperation&)>& select, const std::string& source,
                    unsigned int incrementType) {
  AutoRef<RoadOperation> op(new RoadOperation());
  op->SetSplitSize(64 << 10);
  op->SetIncrementType(incrementType);
  op->SetNetUsername(String::FromUtf8(SambaPeers::kUser));
  op->SetNetPassword(String::FromUtf8(SambaPeers::kPassword));
  if (!select(*op)) return 100;
  const unsigned int opened = op->OpenWrite();
  if (opened != ImageArchive::kOpened) return opened;
  if (op->GetIncrementType() != incrementType) return 101;
  DaProcessor::FileBackupBuilder* builder = op->GetImageStream()->GetFileBuilder();
  if (!builder) return 102;
  posix_dir dir(source);
  const Common::Error error =
      builder->Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  return error.IsSuccess() ? 0 : 103;
}

// Restores point `point` into `into`; empty on success, else what failed.
std::string Restore(const std::function<bool(RoadOperation&)>& select, int point, const std::string& into) {
  AutoRef<RoadOperation> op(new RoadOperation());
  op->SetNetUsername(String::FromUtf8(SambaPeers::kUser));
  op->SetNetPassword(String::FromUtf8(SambaPeers::kPassword));
  if (!select(*op)) return "not selected";
  const unsigned int opened = op->OpenRead();
  if (opened != ImageArchive::kOpened) return "open result " + std::to_string(opened);
  DaProcessor::FileBackupReader* reader = op->GetImageStream()->GetFileReader();
  if (!reader) return "no file archive";
  reader->SetCurrentPit(point);
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return "no folder";
  posix_dir destination(into);
  const Common::Error read = reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  return read.IsSuccess() ? "" : "read failed";
}

// Two small trees, the second one the first with a file more.
void MakeSources(const std::string& first, const std::string& second) {
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(first + "/sub") + " && head -c 200000 /dev/urandom > " +
                              Quote(first + "/sub/random.bin") + " && echo one > " + Quote(first + "/one.txt") +
                              " && cp -a " + Quote(first) + " " + Quote(second) + " && echo two > " +
                              Quote(second + "/two.txt")),
            0);
}

void AgainstSamba() {
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  Testing::UseKsambaAgainst(peers);
  UnixNet::InstallNetworkEntries();
  ASSERT_TRUE(WaitUntil(Testing::KsambaListsMasters, 90));
  auto browser = std::make_unique<SambaBrowserImpl>();
  SambaBrowsing::UseBrowser(browser.get());
  SMBHandler::SMBWorkgroups smbRoot(nullptr);
  Places::SetNetworkRootsForTesting(&smbRoot, nullptr);

  // A wrong password, before anything mounted the share: the share refuses
  // it, and the failed logon names the URI without either password.
  {
    Testing::RecordingTraceSink trace;
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetNetUsername(String::FromUtf8(SambaPeers::kUser));
    op->SetNetPassword(String(u"Wrong-pw9"));
    ASSERT_TRUE(op->SelectArchiveUri(
        String::FromUtf8(std::string("smb://tuser:Uri-pw7@") + SambaPeers::kServerAddress + "/rw/dir/arch")));
    const unsigned int opened = op->OpenRead();
    std::string chain;
    for (Common::Error e = op->GetLastOpenError(); e.Failed(); e = e.GetSuberror())
      chain += DaProcessor::ErrorCodeText(e.GetCode()).ToUtf8() + " ";
    EXPECT_EQ(opened, ImageArchive::kLogonFailed)
        << chain << Testing::Capture("cat " + Quote(peers.Scratch("ksamba.log")) + " 2>&1");
    std::string shown;
    bool logonMessage = false;
    for (const Testing::RecordedEvent& event : trace.Events()) {
      shown += event.text + "\n";
      for (const Testing::RecordedField& field : event.fields) shown += field.text + "\n";
      if (event.text.find("is incorrect") != std::string::npos &&
          event.text.find(std::string(SambaPeers::kServerAddress) + "/rw/dir/arch") != std::string::npos)
        logonMessage = true;
    }
    EXPECT_TRUE(logonMessage) << shown;
    EXPECT_EQ(shown.find("Wrong-pw9"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Uri-pw7"), std::string::npos) << shown;
  }

  const std::string src1 = peers.Scratch("src1"), src2 = peers.Scratch("src2");
  MakeSources(src1, src2);
  const std::string service = "//" + std::string(SambaPeers::kServerAddress) + "/rw";
  std::string out;
  ASSERT_EQ(peers.Smbclient(service, "mkdir dir; mkdir kinds", &out, true), 0) << out;

  // A file name in the share's folder of the SMB tree: the credentials go
  // to the folder by "SPWD".
  std::unique_ptr<rio_dir> workgroup;
  ASSERT_TRUE(WaitUntil(
      [&] {
        workgroup.reset(smbRoot.OpenDir(W(SambaPeers::kWorkgroup).c_str()));
        return workgroup != nullptr;
      },
      30));
  std::unique_ptr<rio_dir> host(workgroup->OpenDir(W(SambaPeers::kServerName).c_str()));
  ASSERT_NE(host, nullptr);
  std::unique_ptr<rio_dir> share(host->OpenDir(W("rw").c_str()));
  ASSERT_NE(share, nullptr);
  std::unique_ptr<rio_dir> kinds(share->OpenDir(W("kinds").c_str()));
  ASSERT_NE(kinds, nullptr) << std::hex << share->PeekError().GetCode();
  // The share is mounted on demand and let go once nothing uses it, so each
  // operation reaches the folder through the tree again, as a user would.
  const auto inFolder = [&](RoadOperation& op) {
    kinds.reset(share->OpenDir(W("kinds").c_str()));
    return kinds != nullptr && op.SelectArchive(String(u"folder.kst"), kinds.get());
  };
  ASSERT_EQ(Backup(inFolder, src1, 0), 0u);
  std::string listing;
  ASSERT_EQ(peers.Smbclient(service, "cd kinds; ls", &listing, true), 0) << listing;
  const std::set<std::string> volumes = SmbclientNames(listing);
  EXPECT_GT(volumes.size(), 1u) << listing;
  EXPECT_TRUE(volumes.count("folder1.kst")) << listing;
  EXPECT_EQ(Restore(inFolder, 1, peers.Scratch("back-folder")), "");
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(src1) + " " + Quote(peers.Scratch("back-folder") + src1) + " 2>&1"),
            "");
  // The volumes the server holds are the ones read through the tree.
  const std::string fetched = peers.Scratch("fetched");
  ASSERT_EQ(mkdir(fetched.c_str(), 0700), 0);
  ASSERT_EQ(peers.Smbclient(service, "cd kinds; get folder1.kst", &out, true, fetched), 0) << out;
  {
    kinds.reset(share->OpenDir(W("kinds").c_str()));
    ASSERT_NE(kinds, nullptr);
    std::unique_ptr<ri_file> file(kinds->OpenI(W("folder1.kst").c_str(), false));
    ASSERT_NE(file, nullptr);
    const std::string copy = peers.Scratch("through-tree");
    FILE* f = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> buffer(65536);
    for (;;) {
      unsigned long done = 0;
      file->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), done);
      if (done == 0) break;
      std::fwrite(buffer.data(), 1, done, f);
    }
    std::fclose(f);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(fetched + "/folder1.kst") + " " + Quote(copy)), 0);
  }

  // The URI road: a full point and an appended one, each restored.
  const std::string uri = std::string("smb://") + SambaPeers::kServerAddress + "/rw/dir/arch";
  const auto byUri = [&](RoadOperation& op) { return op.SelectArchiveUri(String::FromUtf8(uri)); };
  ASSERT_EQ(Backup(byUri, src1, 0), 0u);
  ASSERT_EQ(Backup(byUri, src2, 1), 0u);
  ASSERT_EQ(peers.Smbclient(service, "cd dir; ls", &listing, true), 0) << listing;
  EXPECT_TRUE(SmbclientNames(listing).count("arch1")) << listing;
  EXPECT_EQ(Restore(byUri, 1, peers.Scratch("back1")), "");
  EXPECT_EQ(Restore(byUri, 2, peers.Scratch("back2")), "");
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(src1) + " " + Quote(peers.Scratch("back1") + src1) + " 2>&1"), "");
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(src2) + " " + Quote(peers.Scratch("back2") + src2) + " 2>&1"), "");

  Places::SetNetworkRootsForTesting(nullptr, nullptr);
  SambaBrowsing::UseBrowser(nullptr);
  Testing::StopUsingKsamba();
  // The child ends with _exit: the browser and the tree's mounts are left
  // to the process's end.
  kinds.release();
  share.release();
  host.release();
  workgroup.release();
  browser.release();
}

void AgainstGanesha() {
  Testing::NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  Testing::TempDir state;
  setenv("KESTROM_NFS_FAKE_DIR", state.Path().c_str(), 1);
  const std::string fakes = Testing::SourcePath("testing/nfs-fake");
  NfsDetails::SetMountPrograms(fakes + "/mount", fakes + "/umount");
  const std::string exported = peers.ExportDir("rw");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(exported + "/dir") + " && chmod -R a+rwX " + Quote(exported)), 0);
  // The share root: a folder in which the export is mounted where the
  // place looks for "nfs://<server><export>/".
  const std::string view = state.Join("view");
  const std::string mountPoint = view + "/nfs:/" + Testing::NfsPeers::kServerAddress + exported;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(mountPoint)), 0);
  ASSERT_TRUE(NfsDetails::MountShare(Testing::NfsPeers::kServerAddress, exported, mountPoint).IsSuccess());
  posix_dir nfsRoot(view);
  Places::SetNetworkRootsForTesting(nullptr, &nfsRoot);

  const std::string src1 = peers.Scratch("src1"), src2 = peers.Scratch("src2");
  MakeSources(src1, src2);
  const std::string uri = std::string("nfs://") + Testing::NfsPeers::kServerAddress + exported + "/dir/arch";
  const auto byUri = [&](RoadOperation& op) { return op.SelectArchiveUri(String::FromUtf8(uri)); };
  ASSERT_EQ(Backup(byUri, src1, 0), 0u);
  const std::string mounted = mountPoint + "/dir/arch1";
  ASSERT_EQ(Testing::RunShell("cp " + Quote(mounted) + " " + Quote(peers.Scratch("first.copy"))), 0);
  ASSERT_EQ(Backup(byUri, src2, 1), 0u);
  EXPECT_EQ(Restore(byUri, 1, peers.Scratch("back1")), "");
  EXPECT_EQ(Restore(byUri, 2, peers.Scratch("back2")), "");
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(src1) + " " + Quote(peers.Scratch("back1") + src1) + " 2>&1"), "");
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(src2) + " " + Quote(peers.Scratch("back2") + src2) + " 2>&1"), "");
  Places::SetNetworkRootsForTesting(nullptr, nullptr);
  // The mount's files reach the server when it goes.
  EXPECT_TRUE(NfsDetails::UmountShare(mountPoint).IsSuccess());

  // On the server: two points, the first volume as the full backup left it.
  const std::string joined = peers.Scratch("joined");
  EXPECT_EQ(Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/processor/backup") + "/join_volumes.py") +
                             " " + Quote(exported + "/dir/arch") + " > " + Quote(joined) + " && python3 " +
                             Quote(Testing::SourcePath("tests/archive") + "/decode_file_archive.py") + " --pits " +
                             Quote(joined) + " | jq -r '.pits[] | .title.backup_type' 2>&1"),
            "2\n0\n");
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(exported + "/dir/arch1") + " " + Quote(peers.Scratch("first.copy"))), 0);
  NfsDetails::SetMountPrograms("", "");
  unsetenv("KESTROM_NFS_FAKE_DIR");
}

TEST(ArchiveOnGanesha, AnArchiveByNfsUriIsWrittenAppendedAndRestoredAndDecodedOnTheServer) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "nfs-ls", "nfs-cp", "cmp", "cp", "diff", "head",
                                      "python3", "jq"}),
            "");
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt(AgainstGanesha));
}

TEST(ArchiveOnSamba, ArchivesInTheShareFolderAndByUriAreListedByTheServerAndRestored) {
  ASSERT_EQ(Testing::MissingPrograms({"smbclient", "nmblookup", "smbd", "nmbd", "cmp", "diff", "head", "cp"}), "");
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt(AgainstSamba));
}

}  // namespace archive_location_peers_test
