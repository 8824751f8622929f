// The file, network, NFS and VFS places. The share roots are real local
// directories set through the test hook: a path the places build, such as
// "smb://server/share/dir/", lands in <root>/smb:/server/share/dir there,
// so archives written through a share place can be checked on disk.

#include "enterprise/backup/places2/file_places.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "enterprise/backup/places2/network_roots.h"
#include "enterprise/backup/places2/place_factory.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/unix/device_maps.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_places_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

std::vector<unsigned int> Chain(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    std::vector<unsigned int> codes;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
    return codes;
  }
  return {};
}

bool Holds(const std::vector<unsigned int>& codes, unsigned int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void WriteArchive(Places::Place& place, const std::string& text) {
  std::unique_ptr<o_file> out = place.OpenForWrite(W("arc.kst"));
  unsigned long done = 0;
  out->Write(text.data(), static_cast<unsigned long>(text.size()), done);
  out->Flush();
  ASSERT_EQ(out->GetError().GetCode(), 0u);
}

std::string ReadArchive(Places::Place& place) {
  std::unique_ptr<ri_file> in = place.OpenForRead(W("arc.kst"));
  std::string out(1 << 16, '\0');
  unsigned long got = 0;
  in->Read(out.data(), static_cast<unsigned long>(out.size()), got);
  out.resize(got);
  return out;
}

struct ShareLog {
  std::vector<std::string> requests;
  unsigned int refuse = 0;
};

// A share root that records the "SPWD" requests it and its own new handles
// get, and may refuse them.
class ShareRoot : public posix_dir {
 public:
  ShareRoot(const std::string& path, std::shared_ptr<ShareLog> log)
      : posix_dir(path), m_path(path), m_log(std::move(log)) {}
  using posix_dir::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    if (name && name[0] == '.' && name[1] == 0) return new ShareRoot(m_path, m_log);
    return posix_dir::OpenDir(name);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code != backupmedia::kIoctlSetPassword) return posix_dir::IOCTL(request);
    const auto& spwd = static_cast<backupmedia::set_password_ioctl&>(request);
    m_log->requests.push_back(N(spwd.userName ? WString(spwd.userName) : WString()) + "@" +
                              N(spwd.path ? WString(spwd.path) : WString()));
    if (m_log->refuse) SetError(Common::Error(COMMON_LOCATION, m_log->refuse, TEXT_FILE_ACCESS_DENIED));
  }

 private:
  std::string m_path;
  std::shared_ptr<ShareLog> m_log;
};

// A VFS whose root is a folder of a given drive type.
class TypedDir : public posix_dir {
 public:
  TypedDir(const std::string& path, unsigned int type) : posix_dir(path), m_type(type) {}
  file_type DriveType() override { return static_cast<file_type>(m_type); }

 private:
  unsigned int m_type;
};

class TypedVfs : public FileManagement::VFS {
 public:
  TypedVfs(std::string path, unsigned int type) : m_path(std::move(path)), m_type(type) {}
  WString Uri() const override { return W("avfs:/typed"); }
  void SetCredentials(const Common::Credentials&) override {}
  std::unique_ptr<i_dir> Open() override { return std::make_unique<TypedDir>(m_path, m_type); }
  std::unique_ptr<ro_file> CreateFile(bool) override { return nullptr; }
  std::unique_ptr<ro_file> CreateFileShared(bool) override { return nullptr; }
  WString MakeID(i_dir::iterator*) const override { return {}; }
  WString MakeID(i_dir*) const override { return {}; }
  void GetProperties(std::map<WString, WString>&) const override {}

 private:
  std::string m_path;
  unsigned int m_type;
};

class TypedProvider : public FileManagement::VFSProvider {
 public:
  TypedProvider(std::string path, unsigned int type) : m_path(std::move(path)), m_type(type) {}
  std::unique_ptr<FileManagement::VFS> GetVFS(const WString&) const override {
    return std::make_unique<TypedVfs>(m_path, m_type);
  }
  std::unique_ptr<FileManagement::VFS> ResolveVFS(const WString& path) const override { return GetVFS(path); }
  bool IdentifyParsedPath(const Common::Uri&) const override { return false; }
  Common::Uri GetUri() const override { return Common::Uri(W("avfs:/typed")); }

 private:
  std::string m_path;
  unsigned int m_type;
};

// Runs `body` on a thread with a small stack, as a deep recursion would
// overflow it.
void OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* f = static_cast<std::function<void()>*>(arg);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

class FilePlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hook = UnixDevices::InstalledNetworkHook();
    ASSERT_EQ(Testing::MissingPrograms({"mkdir", "ls", "cmp"}), "");
    ASSERT_EQ(Testing::RunShell("cd " + Testing::Quote(m_tmp.Path()) +
                                " && mkdir -p smb/smb:/server/share/dir smb/smb:/h/s nfs/nfs:/server/export/dir local"),
              0);
    Places::SetNetworkRootsForTesting(&m_smb, &m_nfs);
    // The roots above stand for the shares: while these tests run the tree
    // lists no network entries, so a walk through it finds no share and no
    // name look-up leaves the machine.
    UnixDevices::NetworkHook none;
    none.makeEntries = [](ContainerDirManager*) {};
    UnixDevices::InstallNetworkHook(none);
    std::shared_ptr<FileManagement::VfsProvidersRepo> repo = FileManagement::VFSProviderManager::CreateProvidersRepo();
    FileManagement::GetDefaultVfsProviders(repo);
    repo->Add({std::make_shared<TypedProvider>(m_tmp.Join("local"), 135), 0});
    FileManagement::RegisterVfsProviders(repo);
  }
  void TearDown() override {
    // The program's own hook back: the tests after these reach real shares
    // through the tree (made here, maybe, with no network entries).
    UnixDevices::InstallNetworkHook(m_hook);
    Places::SetNetworkRootsForTesting(nullptr, nullptr);
    std::vector<WString> keys;
    FileManagement::EnumerateVFS(keys, true);
    for (const WString& key : keys) FileManagement::VFSProviderManager::ResetProvider(key);
  }
  std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    std::istringstream in(Testing::Capture("ls " + Testing::Quote(m_tmp.Join(dir))));
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
  }

  UnixDevices::NetworkHook m_hook;
  Testing::TempDir m_tmp;
  std::shared_ptr<ShareLog> m_smbLog = std::make_shared<ShareLog>();
  std::shared_ptr<ShareLog> m_nfsLog = std::make_shared<ShareLog>();
  ShareRoot m_smb{m_tmp.Join("smb"), m_smbLog};
  ShareRoot m_nfs{m_tmp.Join("nfs"), m_nfsLog};
};

TEST_F(FilePlaces, AFileUriWithAHostAndAnSmbUriReachTheShareRoot) {
  std::unique_ptr<Places::Place> place =
      Places::PlaceFactory::OpenPlace(W("file://server/share/dir"), {W("backup"), W("secret")});
  ASSERT_NE(dynamic_cast<Places::NetworkPlace*>(place.get()), nullptr);
  WriteArchive(*place, "over the share");
  EXPECT_EQ(Listing("smb/smb:/server/share/dir"), std::set<std::string>{"arc.kst"});
  EXPECT_EQ(ReadArchive(*place), "over the share");
  ASSERT_FALSE(m_smbLog->requests.empty());
  EXPECT_EQ(m_smbLog->requests[0], "backup@smb://server/share/dir/");

  std::unique_ptr<Places::Place> smb = Places::PlaceFactory::OpenPlace(W("smb://server/share/dir"), {});
  EXPECT_NE(dynamic_cast<Places::NetworkPlace*>(smb.get()), nullptr);
  EXPECT_EQ(ReadArchive(*smb), "over the share");
  EXPECT_EQ(Chain([] { Places::PlaceFactory::OpenPlace(W("smb:///share"), {}); }),
            (std::vector<unsigned int>{0x40002E}));
}

TEST_F(FilePlaces, OnlyAnSmbFailureThatIsNotAccessDeniedIsTriedAgainThroughTheTree) {
  // Refused: thrown on as it is, the login error with its reason.
  m_smbLog->refuse = File::kAccessDenied;
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("smb://server/share/dir"), {W("u"), W("p")});
  const std::vector<unsigned int> denied = Chain([&] { ReadArchive(*place); });
  EXPECT_EQ(denied, (std::vector<unsigned int>{0x400024, 0x40014}));
  // Another failure: the second attempt through the Unix tree has the last
  // word (the tree has no such share, so its walk fails).
  m_smbLog->refuse = File::kNotReady;
  place = Places::PlaceFactory::OpenPlace(W("smb://server/share/dir"), {W("u"), W("p")});
  const std::vector<unsigned int> retried = Chain([&] { ReadArchive(*place); });
  ASSERT_FALSE(retried.empty());
  EXPECT_FALSE(Holds(retried, 0x400024));
  EXPECT_FALSE(Holds(retried, File::kNotReady));
  // Without an SMB root at all the tree is tried too.
  Places::SetNetworkRootsForTesting(nullptr, &m_nfs);
  place = Places::PlaceFactory::OpenPlace(W("smb://server/share/dir"), {});
  EXPECT_EQ(Chain([&] { ReadArchive(*place); }).front(), 0x40002Eu);
}

TEST_F(FilePlaces, AnNfsPlaceSendsNoCredentials) {
  std::unique_ptr<Places::Place> place =
      Places::PlaceFactory::OpenPlace(W("nfs://server/export/dir"), {W("u"), W("p")});
  ASSERT_NE(dynamic_cast<Places::NfsPlace*>(place.get()), nullptr);
  WriteArchive(*place, "over nfs");
  EXPECT_EQ(Listing("nfs/nfs:/server/export/dir"), std::set<std::string>{"arc.kst"});
  EXPECT_EQ(ReadArchive(*place), "over nfs");
  EXPECT_TRUE(m_nfsLog->requests.empty());
  Places::SetNetworkRootsForTesting(&m_smb, nullptr);
  place = Places::PlaceFactory::OpenPlace(W("nfs://server/export/dir"), {});
  EXPECT_EQ(Chain([&] { ReadArchive(*place); }), (std::vector<unsigned int>{0x40002E}));
  EXPECT_EQ(Chain([] { Places::NfsPlace(Common::Uri(W("nfs:///export"))); }), (std::vector<unsigned int>{0x40002E}));
}

TEST(NetworkFullPath, BuildsTheShareRootsPaths) {
  const struct {
    const char* uri;
    unsigned short separator;
    const char* prefix;
    const char* path;
  } cases[] = {
      {"smb://server/share/dir", '/', "smb", "smb://server/share/dir/"},
      {"smb://server/share/dir/", '/', "smb", "smb://server/share/dir/"},
      {"file://server/share", '/', "smb", "smb://server/share/"},
      {"nfs://server/export/dir", '/', "nfs", "nfs://server/export/dir/"},
      {"smb://server/a%5Cb", '/', "smb", "smb://server/a/b/"},
      {"smb://server/share", '\\', "smb", "smb:\\\\server/share\\"},
      {"file:///var/backups", '/', "smb", "file:///var/backups"},
      {"ftp://h/x", '/', "smb", "ftp://h/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N(FileManagement::GetNetworkFullPath(c.separator, Common::Uri(W(c.uri)), W(c.prefix))), c.path)
        << c.uri;
  }
}

TEST_F(FilePlaces, AVfsPlaceReadsALocalFolderAndReopensAShareUri) {
  std::unique_ptr<Places::Place> file = Places::PlaceFactory::OpenPlace(W("file://" + m_tmp.Join("local")), {});
  WriteArchive(*file, "local archive");
  std::unique_ptr<Places::Place> vfs = Places::PlaceFactory::OpenPlace(W("avfs:/local?" + m_tmp.Join("local")), {});
  EXPECT_EQ(ReadArchive(*vfs), "local archive");
  // A plain path is no URI: it stays with the file system.
  std::unique_ptr<Places::Place> plain = Places::PlaceFactory::OpenPlace(W(m_tmp.Join("local")), {});
  EXPECT_EQ(ReadArchive(*plain), "local archive");

  std::unique_ptr<Places::Place> share = Places::PlaceFactory::OpenPlace(W("avfs:/smb?smb://h/s"), {});
  WriteArchive(*share, "reopened");
  EXPECT_EQ(Listing("smb/smb:/h/s"), std::set<std::string>{"arc.kst"});
}

TEST_F(FilePlaces, PlacesNoKindServesAreRefusedWithoutRecursion) {
  const char* texts[] = {"ftp://h/x", "sftp://h/x", "aftp://h/x", "ndas://h/x", "avfs:/local?http://h/x",
                         "velm:/cd?/x", "avfs:/typed?/x"};
  for (const char* text : texts) {
    std::vector<unsigned int> codes;
    OnSmallStack([&] {
      codes = Chain([&] {
        std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W(text), {});
        place->OpenForRead(W("arc.kst"));
      });
    });
    EXPECT_EQ(codes, (std::vector<unsigned int>{0x0040000D})) << text;
  }
  // Nothing named after the URIs was made on the way.
  EXPECT_EQ(Testing::RunShell("test ! -e /x && test ! -e " + Testing::Quote(m_tmp.Join("local/x"))), 0);
}

TEST_F(FilePlaces, AFailedFirstUseResolvesAgainNextTime) {
  std::unique_ptr<Places::Place> file = Places::PlaceFactory::OpenPlace(W("file://" + m_tmp.Join("local")), {});
  WriteArchive(*file, "second time");
  std::unique_ptr<Places::Place> vfs = Places::PlaceFactory::OpenPlace(W("avfs:/local?" + m_tmp.Join("local")), {});
  TearDown();  // no provider serves "avfs:/local" now
  EXPECT_FALSE(Chain([&] { ReadArchive(*vfs); }).empty());
  SetUp();
  EXPECT_EQ(ReadArchive(*vfs), "second time");
}

TEST_F(FilePlaces, WithoutTheFileAccessorFileUrisAreNoLongerFilePlaces) {
  Places::EnableDefaultPlaces();
  Places::DisableFile();
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("file://" + m_tmp.Join("local")), {});
  EXPECT_EQ(dynamic_cast<Places::FilePlace*>(place.get()), nullptr);
  Places::EnableFile();
  place = Places::PlaceFactory::OpenPlace(W("file://" + m_tmp.Join("local")), {});
  EXPECT_NE(dynamic_cast<Places::FilePlace*>(place.get()), nullptr);
}

}  // namespace file_places_test
