// A location on a real SMB share: smbd and nmbd in a network of the test's
// own, reached through the SMB tree and the network place, the share's
// mount made by the SMB client stand-in in a private mount namespace. The
// location lists what smbclient lists, the volumes put there by smbclient
// read back byte for byte, and no password shows in an error or a trace.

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

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "common/text.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "enterprise/backup/places2/network_roots.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace location_peers_test {

using Common::WString;
using Testing::SambaPeers;
using LocationRef = Processor::ResultRef<Backup::Location>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }
std::string Quote(const std::string& text) { return Testing::ShellQuote(text); }

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

std::string Shown(const Common::Error& error) {
  std::string shown;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    shown += N(e.GetText()) + "\n";
    std::istringstream fields(e.GetFieldList() ? e.GetFieldList() : "");
    for (std::string field; std::getline(fields, field, ',');)
      if (!field.empty() && field[0] != '$') shown += field + "=" + N(e.GetWString(field.c_str())) + "\n";
  }
  return shown;
}

std::set<std::string> Names(i_dir& dir) {
  std::set<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) return names;
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = N(it->FileName());
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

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

// Reads the whole file into `path`.
void CopyOut(ri_file& file, const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::vector<char> buffer(65536);
  for (;;) {
    unsigned long done = 0;
    file.Read(buffer.data(), static_cast<unsigned long>(buffer.size()), done);
    if (done == 0) break;
    std::fwrite(buffer.data(), 1, done, out);
  }
  std::fclose(out);
}

void AgainstSamba() {
  SambaPeers peers;
  ASSERT_EQ(peers.Start(), "");
  const std::string program = Testing::SourcePath("testing/ksamba");
  const char* candidates[] = {program.c_str(), nullptr};
  LinuxEx::KSambaBin::SetProgramCandidates(candidates);
  setenv("KSAMBA_SMB_CONF", peers.ClientConf().c_str(), 1);
  setenv("KSAMBA_LOG", peers.Scratch("ksamba.log").c_str(), 1);
  setenv("KSAMBA_RUN_DIR", peers.Scratch("run").c_str(), 1);
  SambaBrowserImpl::SetWinsServerSource([](std::vector<std::string>& servers) { servers.clear(); });
  UnixNet::InstallNetworkEntries();
  ASSERT_TRUE(WaitUntil(
      [] {
        std::string out;
        return LinuxEx::KSambaBin::getOutput(out, "masters", static_cast<const char*>(nullptr)) && !out.empty();
      },
      90));
  auto browser = std::make_unique<SambaBrowserImpl>();
  SambaBrowsing::UseBrowser(browser.get());
  SMBHandler::SMBWorkgroups smbRoot(nullptr);
  Places::SetNetworkRootsForTesting(&smbRoot, nullptr);

  // An archive of three volumes and a note, written here and put on the
  // share beforehand.
  const std::string source = peers.Scratch("source");
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  std::vector<unsigned char> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + i / 251);
  {
    posix_dir dir(source);
    MultiFileArchiveParameters parameters;
    parameters.splitSize = 40000;
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&dir, W("arch.kaf").c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_NE(out, nullptr);
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  {
    FILE* f = std::fopen((source + "/data.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(Testing::RunShell("echo note > " + Quote(source + "/notes.txt")), 0);
  const std::string service = "//" + std::string(SambaPeers::kServerAddress) + "/rw";
  std::string out;
  ASSERT_EQ(peers.Smbclient(service,
                            "mkdir backups; cd backups; put arch1.kaf; put arch2.kaf; put arch3.kaf; put notes.txt",
                            &out, true, source),
            0)
      << out;
  std::string listing;
  ASSERT_EQ(peers.Smbclient(service, "cd backups; ls", &listing, true), 0) << listing;
  ASSERT_EQ(SmbclientNames(listing), (std::set<std::string>{"arch1.kaf", "arch2.kaf", "arch3.kaf", "notes.txt"}));

  Testing::RecordingTraceSink trace;
  {
    LocationRef location = Backup::Location::Open(W("smb://TESTSRV/rw/backups"), false);
    location->SetCredentials({W(SambaPeers::kUser), W(SambaPeers::kPassword)});
    std::unique_ptr<i_dir> root = location->GetRootDirectory();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Names(*root), SmbclientNames(listing));
    auto* proxy = dynamic_cast<Backup::FolderLocationProxy*>(location.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(typeid(*proxy->GetOpenedLocation().get()), typeid(Backup::Impl::FolderLocation));
    EXPECT_NO_THROW(location->CheckForAvailability());

    // Each volume as a file, and the archive through the volume reader.
    for (const char* volume : {"arch1.kaf", "arch2.kaf", "arch3.kaf"}) {
      SCOPED_TRACE(volume);
      std::unique_ptr<ri_file> file(dynamic_cast<ri_dir*>(root.get())->OpenI(W(volume).c_str(), false));
      ASSERT_NE(file, nullptr);
      const std::string copy = peers.Scratch(std::string("read-") + volume);
      CopyOut(*file, copy);
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/" + volume) + " " + Quote(copy)), 0);
    }
    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(backupmedia::OpenMultiFileArchive(
        dynamic_cast<ri_dir*>(root.get()), W("arch1.kaf").c_str(), nullptr, error, true));
    ASSERT_NE(reader, nullptr) << error.GetCode();
    CopyOut(*reader, peers.Scratch("read-archive"));
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/data.bin") + " " + Quote(peers.Scratch("read-archive"))),
              0);
  }

  // A URI that holds the password, and a share that is not there: the
  // failures and traces never show it.
  std::string shown;
  for (const std::string& text :
       {"smb://tuser:" + std::string(SambaPeers::kPassword) + "@TESTSRV/rw/backups", std::string("smb://TESTSRV/nosuch/x")}) {
    try {
      LocationRef location = Backup::Location::Open(W(text), false);
      location->SetCredentials({W(SambaPeers::kUser), W(SambaPeers::kPassword)});
      std::unique_ptr<i_dir> root = location->GetRootDirectory();
      if (root) Names(*root);
    } catch (const Common::Error& error) {
      shown += Shown(error);
    }
  }
  for (const Testing::RecordedEvent& event : trace.Events()) {
    shown += event.text + "\n" + Shown(event.error);
    for (const Testing::RecordedField& field : event.fields) shown += field.text + "\n";
  }
  EXPECT_FALSE(trace.Events().empty());
  EXPECT_EQ(shown.find(SambaPeers::kPassword), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Kx7"), std::string::npos) << shown;

  Places::SetNetworkRootsForTesting(nullptr, nullptr);
  SambaBrowsing::UseBrowser(nullptr);
  LinuxEx::KSambaBin::SetProgramCandidates(nullptr);
  SambaBrowserImpl::SetWinsServerSource(nullptr);
  // The child ends with _exit: the browser and the tree's mounts are left
  // to the process's end.
  browser.release();
}

// Runs `body` in a child with a private mount namespace, tmpfs over /mnt.
bool InPrivateMounts(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    alarm(400);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/mnt", "tmpfs", 0, "size=4m,mode=0755") != 0) {
      ADD_FAILURE() << "no private mount namespace";
      _exit(1);
    }
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LocationOnSamba, ListsAndReadsBackWhatSmbclientPutThere) {
  ASSERT_EQ(Testing::MissingPrograms({"smbclient", "nmblookup", "smbd", "nmbd", "cmp"}), "");
  EXPECT_TRUE(InPrivateMounts(AgainstSamba));
}

}  // namespace location_peers_test
