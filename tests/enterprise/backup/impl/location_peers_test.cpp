// Locations on real shares, each server in a network of the test's own and
// every mount in a private mount namespace. SMB: smbd and nmbd, reached
// through the SMB tree and the network place, the share mounted by the SMB
// client stand-in. NFS: nfs-ganesha with rpcbind, reached through the NFS
// place over the network container's NFS tree, which mounts the export
// with the fake mount programs on first use. Each location
// lists what the server shows, the volumes put there beforehand read back
// byte for byte, and no password shows in an error or a trace.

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
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "enterprise/backup/places2/network_roots.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "file/unix/unixnet/unixnet.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/nfs_peers.h"
#include "testing/recording_trace_sink.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"
#include "testing/ksamba_client.h"
#include "testing/ksamba_masters.h"
#include "testing/temp_dir.h"
#include "testing/private_mounts.h"
#include "testing/wait_until.h"

namespace location_peers_test {

using Common::WString;
using Testing::SambaPeers;
using LocationRef = Processor::ResultRef<Backup::Location>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }
std::string Quote(const std::string& text) { return Testing::ShellQuote(text); }

using Testing::WaitUntil;

std::string Shown(const Common::Error& error) {
  std::string shown;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    shown += N(e.GetText()) + "\n";
    std::istringstream fields(e.GetFieldList() ? e.GetFieldList() : "");
    for (std::string field; std::getline(fields, field, ',');)
      if (!field.empty() && field[0] != '$' && e.GetWString(field.c_str()))
        shown += field + "=" + N(e.GetWString(field.c_str())) + "\n";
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

// The byte counts smbclient's "ls" gives for `names`, summed.
unsigned long long SmbclientBytes(const std::string& listing, const std::set<std::string>& names) {
  unsigned long long total = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!names.count(name)) continue;
    for (std::string field; fields >> field;) {
      if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos) {
        total += std::stoull(field);
        break;
      }
    }
  }
  return total;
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

// `bytes` as the split archive arch.kaf of three volumes in `dir`, and the
// bytes themselves as data.bin.
void WriteSource(const std::string& dir, const std::vector<unsigned char>& bytes) {
  posix_dir target(dir);
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 40000;
  std::unique_ptr<o_file> out(
      CreateMultiFileArchive(&target, W("arch.kaf").c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
  ASSERT_NE(out, nullptr);
  unsigned long done = 0;
  out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  out->Flush();
  ASSERT_EQ(out->GetError().GetCode(), 0u);
  FILE* f = std::fopen((dir + "/data.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::vector<unsigned char> SourceBytes() {
  std::vector<unsigned char> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + i / 251);
  return data;
}

// The volumes through the location's root, one by one and through the
// volume reader, equal the ones in `source`.
void ReadBack(i_dir& root, const std::string& source, const std::string& scratch) {
  auto* readable = dynamic_cast<ri_dir*>(&root);
  ASSERT_NE(readable, nullptr);
  for (const char* volume : {"arch1.kaf", "arch2.kaf", "arch3.kaf"}) {
    SCOPED_TRACE(volume);
    std::unique_ptr<ri_file> file(readable->OpenI(W(volume).c_str(), false));
    ASSERT_NE(file, nullptr);
    const std::string copy = scratch + "/read-" + volume;
    CopyOut(*file, copy);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/" + volume) + " " + Quote(copy)), 0);
  }
  Common::Error error;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(readable, W("arch1.kaf").c_str(), nullptr, error, true));
  ASSERT_NE(reader, nullptr) << error.GetCode();
  CopyOut(*reader, scratch + "/read-archive");
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/data.bin") + " " + Quote(scratch + "/read-archive")), 0);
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

  // An archive of three volumes and a note, written here and put on the
  // share beforehand.
  const std::string source = peers.Scratch("source");
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  WriteSource(source, SourceBytes());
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

    ReadBack(*root, source, peers.Scratch(""));

    // The archive data measure what the server lists and read from the
    // last volume on.
    std::unique_ptr<Backup::Impl::ArchiveData> data =
        location.QueryInterface<Backup::Impl::Location>()->OpenArchiveData(W("arch2.kaf"));
    EXPECT_EQ(N(data->Name()), "arch1.kaf");
    EXPECT_EQ(data->Size(), SmbclientBytes(listing, {"arch1.kaf", "arch2.kaf", "arch3.kaf"}));
    std::unique_ptr<ri_file> whole = data->OpenForRead();
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(N(dynamic_cast<Backup::Impl::ArchiveDataImpl&>(*data).LastVolumeName()), "arch3.kaf");
    CopyOut(*whole, peers.Scratch("read-location"));
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/data.bin") + " " + Quote(peers.Scratch("read-location"))),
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
  Testing::StopUsingKsamba();
  // The child ends with _exit: the browser and the tree's mounts are left
  // to the process's end.
  browser.release();
}

void AgainstGanesha() {
  Testing::NfsPeers peers;
  ASSERT_EQ(peers.Start(), "");
  Testing::TempDir state;
  setenv("KESTROM_NFS_FAKE_DIR", state.Path().c_str(), 1);
  const std::string fakes = Testing::SourcePath("testing/nfs-fake");
  NfsDetails::SetMountPrograms(fakes + "/mount", fakes + "/umount");

  // The archive, copied into the export beforehand.
  const std::string source = peers.Scratch("source");
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  WriteSource(source, SourceBytes());
  const std::string exported = peers.ExportDir("rw") + "/backups";
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(exported) + " && cp " + Quote(source) + "/arch?.kaf " +
                              Quote(exported) + " && echo note > " + Quote(exported + "/notes.txt") +
                              " && chmod -R a+rwX " + Quote(exported)),
            0);

  // Reached through the NFS tree of the network container, which mounts
  // the export on first use.
  UnixNet::InstallNetworkEntries();

  std::set<std::string> shown;
  {
    std::istringstream in(Testing::Capture("ls -A " + Quote(exported)));
    for (std::string line; std::getline(in, line);) shown.insert(line);
  }
  ASSERT_EQ(shown, (std::set<std::string>{"arch1.kaf", "arch2.kaf", "arch3.kaf", "notes.txt"}));

  Testing::RecordingTraceSink trace;
  // The tree names a folder inside an export after a colon, as a mount
  // names "server:/export".
  const std::string uri = std::string("nfs://") + Testing::NfsPeers::kServerAddress + peers.ExportDir("rw") + ":backups/";
  {
    LocationRef location = Backup::Location::Open(W(uri), false);
    location->SetCredentials({W("nobody"), W("Nfs-secret")});
    std::unique_ptr<i_dir> root = location->GetRootDirectory();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Names(*root), shown);
    auto* proxy = dynamic_cast<Backup::FolderLocationProxy*>(location.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(typeid(*proxy->GetOpenedLocation().get()), typeid(Backup::Impl::FolderLocation));
    ReadBack(*root, source, peers.Scratch(""));
  }
  std::string errors;
  try {
    LocationRef location = Backup::Location::Open(
        W(std::string("nfs://u:Nfs-secret@") + Testing::NfsPeers::kServerAddress + "/nosuch/x"), false);
    location->GetRootDirectory();
  } catch (const Common::Error& error) {
    errors += Shown(error);
  }
  EXPECT_FALSE(errors.empty());
  for (const Testing::RecordedEvent& event : trace.Events()) errors += event.text + "\n" + Shown(event.error);
  EXPECT_EQ(errors.find("Nfs-secret"), std::string::npos) << errors;

  NfsDetails::SetMountPrograms("", "");
  unsetenv("KESTROM_NFS_FAKE_DIR");
}

TEST(LocationOnGanesha, ListsAndReadsBackWhatTheExportHolds) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "nfs-ls", "nfs-cp", "cmp", "cp"}), "");
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt(AgainstGanesha));
}

TEST(LocationOnSamba, ListsAndReadsBackWhatSmbclientPutThere) {
  ASSERT_EQ(Testing::MissingPrograms({"smbclient", "nmblookup", "smbd", "nmbd", "cmp"}), "");
  EXPECT_TRUE(Testing::InPrivateMountsOverScratchMnt(AgainstSamba));
}

}  // namespace location_peers_test
