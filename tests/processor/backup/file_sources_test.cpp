// The sources of a file backup: a selection's paths resolved into pairs
// (a chosen root as the folder itself),
// network paths logged on to through a VFS provider double (a failure with
// a user name ends the sources, one without is a warning, the password in
// nothing that is shown), the archive and the mounts of pseudo file systems
// left out (in a private mount namespace, mount points with spaces
// included; a kernel view inside the source named, the system's own at
// their places not), and page files dropped only at a volume's root.

#include "processor/backup/file_sources.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/unix/posix_dir.h"
#include "processor/file/file_creation.h"
#include "processor/file/file_selection.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/file/file_model_fixture.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace file_sources_test {

using DaProcessor::DirAndIdent;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::RegisterLocalProviders;
using BackupTestSelection::WorkDir;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Utf8(const String& text) { return text.ToUtf8(); }
std::string Narrow(const unsigned short* text) { return text != nullptr ? Utf8(String(text)) : std::string(); }

const char* const kSecret = "pw-Marker-91c2";

// The path a pair names: its directory's path and the entry's name.
std::string PathOf(const DirAndIdent& pair) {
  std::string path = Narrow(pair.dir->FullPath());
  if (!pair.ident) return path;
  std::unique_ptr<i_dir::iterator> entry(pair.dir->GetIterator(pair.ident.get()));
  return path + (entry ? Narrow(entry->FileName()) : std::string("?"));
}

std::vector<std::string> Paths(const std::list<DirAndIdent>& pairs) {
  std::vector<std::string> out;
  for (const DirAndIdent& pair : pairs) out.push_back(PathOf(pair));
  return out;
}

// ---------------------------------------------------------------------------
// A selection double: items that only know a full path and a log-on.

class PathItem : public Processor::FileHolder, public Processor::Credential {
 public:
  PathItem(std::string path, std::string user, std::string password)
      : m_path(S(path)), m_user(S(user)), m_password(S(password)) {}

  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::FileHolder>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::FileHolder, Processor::Credential>(this, id);
  }
  String GetName() const override { return m_path; }
  String GetDisplayName() const override { return m_path; }
  String GetFullPath() const override { return m_path; }
  // Serves both interfaces, which share the name: the item exists.
  bool IsExist() const override { return true; }
  bool IsLink() const override { return false; }
  bool IsHidden() const override { return false; }
  Processor::Date CreationTime() const override { return Processor::Date(); }
  Processor::Date ModificationTime() const override { return Processor::Date(); }
  Processor::Date AccessTime() const override { return Processor::Date(); }
  long long GetSize() const override { return 0; }
  AutoRef<Processor::FileHolder> GetOwner() const override { return AutoRef<Processor::FileHolder>(); }
  bool Equal(Processor::FileHolder*) const override { return false; }
  bool Less(Processor::FileHolder*) const override { return false; }

  void GetUserName(String& out) const override { out = m_user; }
  void GetPassword(String& out) const override { out = m_password; }
  bool SetUserName(const String& name) override { return (m_user = name), true; }
  bool SetPassword(const String& password) override { return (m_password = password), true; }
  void Clear() override {
    m_user.remove();
    m_password.remove();
  }

 private:
  String m_path, m_user, m_password;
};

class ListSelection : public Processor::FileSelection {
 public:
  using Items = std::list<AutoRef<Processor::Interface>>;
  class Iterator : public Processor::StlIteratorBase<Items::const_iterator> {
   public:
    explicit Iterator(const Items& items) : StlIteratorBase(items.begin(), items.end()) {}
    operator AutoRef<Processor::Interface>() const override { return valid() ? *Current() : nullptr; }
  };
  void Include(Processor::Interface* item) { m_in.emplace_back(item); }
  void Exclude(Processor::Interface* item) { m_out.emplace_back(item); }
  Processor::InterfaceIterator* GetIncluded() const override { return new Iterator(m_in); }
  Processor::InterfaceIterator* GetExcluded() const override { return new Iterator(m_out); }

 private:
  Items m_in, m_out;
};

// ---------------------------------------------------------------------------
// A network provider double under "avfs:/testnet": "?/good" opens a local
// folder, "?/refuse" fails to open, "?/unsupported" answers "not supported".

std::string& GoodFolder() {
  static std::string folder;
  return folder;
}
std::vector<std::string>& PasswordsSeen() {
  static std::vector<std::string> seen;
  return seen;
}

class TestNetVFS : public FileManagement::SimpleVFSBase {
 public:
  explicit TestNetVFS(FileManagement::WString query) : m_query(std::move(query)) {}
  FileManagement::WString Uri() const override { return Common::Utf8ToWString("avfs:/testnet"); }
  void SetCredentials(const Common::Credentials& credentials) override {
    PasswordsSeen().push_back(Utf8(String(credentials.password)));
    SimpleVFSBase::SetCredentials(credentials);
  }
  std::unique_ptr<i_dir> Open() override {
    const std::string query = Utf8(String(m_query));
    if (query.rfind("/good", 0) == 0) return std::make_unique<posix_dir>(GoodFolder() + query.substr(5));
    if (query == "/unsupported") throw Common::Error(COMMON_LOCATION, File::kUnsupported);
    throw Common::Error(COMMON_LOCATION, File::kOpenError, "the share refused the log-on");
  }
  void GetProperties(std::map<FileManagement::WString, FileManagement::WString>&) const override {}

 private:
  FileManagement::WString m_query;
};

class TestNetProvider : public FileManagement::VFSProvider {
 public:
  std::unique_ptr<FileManagement::VFS> GetVFS(const FileManagement::WString& path) const override {
    return std::make_unique<TestNetVFS>(path);
  }
  std::unique_ptr<FileManagement::VFS> ResolveVFS(const FileManagement::WString& path) const override {
    return GetVFS(path);
  }
  bool IdentifyParsedPath(const Common::Uri&) const override { return false; }
  Common::Uri GetUri() const override { return Common::Uri(Common::Utf8ToWString("avfs:/testnet")); }
};

class FileSources : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLocalProviders();
    static const bool registered = [] {
      const std::shared_ptr<FileManagement::VfsProvidersRepo> repo =
          FileManagement::VFSProviderManager::CreateProvidersRepo();
      repo->Add({std::make_shared<TestNetProvider>(), 0});
      FileManagement::RegisterVfsProviders(repo);
      return true;
    }();
    (void)registered;
    ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_work.Path()) +
                                "; mkdir -p src/a share/folder; printf x > src/a/f; printf y > src/archive.kfa"),
              0);
    GoodFolder() = m_work.Join("share");
    PasswordsSeen().clear();
  }

  WorkDir m_work;
};

TEST_F(FileSources, ProcAloneIsNothingToBackUp) {
  ListSelection* selection = new ListSelection();
  AutoRef<Processor::FileSelection> hold(selection);
  selection->Include(new PathItem("/proc", "", ""));
  std::list<DirAndIdent> included, excluded;
  const Common::Error error = DaProcessor::GetSourcesForFileBackup(selection, String(), included, excluded);
  EXPECT_EQ(error.GetCode(), DaProcessor::kNothingToBackupCode);
  EXPECT_EQ(Utf8(String(error.GetText())), "There is nothing to backup.");
  EXPECT_TRUE(included.empty());
  const std::vector<std::string> out = Paths(excluded);
  EXPECT_NE(std::find(out.begin(), out.end(), "/proc"), out.end());
  // Nothing at all resolves: a warning, then the same error.
  ListSelection* none = new ListSelection();
  AutoRef<Processor::FileSelection> holdNone(none);
  none->Include(new PathItem(m_work.Join("missing/deeper"), "", ""));
  std::list<DirAndIdent> in2, out2;
  EXPECT_EQ(DaProcessor::GetSourcesForFileBackup(none, String(), in2, out2).GetCode(),
            DaProcessor::kNothingToBackupCode);
  // An empty selection has nothing either.
  AutoRef<Processor::FileSelection> empty(new ListSelection());
  EXPECT_EQ(DaProcessor::ExtractFileIds(empty.get(), in2, out2).GetCode(), DaProcessor::kNothingToBackupCode);
}

TEST_F(FileSources, TheRootChosenIsTheFolderItselfWithTheSystemsOwnViewsAndTheArchiveLeftOut) {
  ListSelection* selection = new ListSelection();
  AutoRef<Processor::FileSelection> hold(selection);
  selection->Include(new PathItem("/", "", ""));
  // An excluded root takes nothing away: it stays unresolved.
  selection->Exclude(new PathItem("/", "", ""));
  const std::string archive = m_work.Join("src/archive.kfa");
  std::list<DirAndIdent> included, excluded;
  const Common::Error error = DaProcessor::GetSourcesForFileBackup(selection, S(archive), included, excluded);
  ASSERT_TRUE(error.IsSuccess()) << Utf8(String(error.GetText()));
  ASSERT_EQ(included.size(), 1u);
  EXPECT_EQ(included.front().ident, nullptr);
  EXPECT_EQ(PathOf(included.front()), "/");
  const std::vector<std::string> out = Paths(excluded);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), archive);
  EXPECT_EQ(std::find(out.begin(), out.end(), "/"), out.end());
  for (const std::string own : {"/proc", "/sys"}) EXPECT_NE(std::find(out.begin(), out.end(), own), out.end()) << own;
}

TEST_F(FileSources, TheArchiveInsideTheSourceIsExcludedAndTheSourceStays) {
  posix_dir work(m_work.Path());
  std::unique_ptr<i_dir::iterator> src(work.GetIterator(S("src").GetTerminatedBuffer()));
  ASSERT_TRUE(src);
  std::unique_ptr<file_identifier> id(src->GetIdentifier());
  AutoRef<Processor::FileSelection> selection = Processor::CreateSelection(
      std::list<i_dir::dir_and_ident>{{&work, id.get()}}, std::list<i_dir::dir_and_ident>{});
  std::list<DirAndIdent> included, excluded;
  const Common::Error error =
      DaProcessor::GetSourcesForFileBackup(selection.get(), S(m_work.Join("src/archive.kfa")), included, excluded);
  ASSERT_TRUE(error.IsSuccess()) << Utf8(String(error.GetText()));
  EXPECT_EQ(Paths(included), std::vector<std::string>{m_work.Join("src")});
  const std::vector<std::string> out = Paths(excluded);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), m_work.Join("src/archive.kfa"));
}

TEST_F(FileSources, ALogOnFailureWithAUserNameEndsTheSourcesAndKeepsWhatResolved) {
  Testing::RecordingTraceSink trace;
  ListSelection* selection = new ListSelection();
  AutoRef<Processor::FileSelection> hold(selection);
  selection->Include(new PathItem("avfs:/testnet?/good/folder", "alice", kSecret));
  selection->Include(new PathItem("avfs:/testnet?/refuse", "alice", kSecret));
  selection->Include(new PathItem(m_work.Join("src"), "", ""));
  std::list<DirAndIdent> included, excluded;
  const Common::Error error = DaProcessor::ExtractFileIds(selection, included, excluded);
  EXPECT_EQ(error.GetCode(), DaProcessor::kLogonFailedCode);
  const std::string text = Utf8(String(error.GetText()));
  EXPECT_EQ(text.rfind("Failed to log on to network path \"avfs:/testnet?/refuse\", with the user name \"alice\". "
                       "Details:\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("the share refused the log-on"), std::string::npos) << text;
  EXPECT_EQ(Paths(included), std::vector<std::string>{m_work.Join("share/folder")});
  // The password reached the resolution, and nothing shown.
  EXPECT_NE(std::find(PasswordsSeen().begin(), PasswordsSeen().end(), kSecret), PasswordsSeen().end());
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    EXPECT_EQ(Utf8(String(e.GetText())).find(kSecret), std::string::npos);
  for (const Testing::RecordedEvent& event : trace.Events()) {
    EXPECT_EQ(event.text.find(kSecret), std::string::npos) << event.text;
    for (const Testing::RecordedField& field : event.fields) EXPECT_EQ(field.text.find(kSecret), std::string::npos);
  }
}

TEST_F(FileSources, WithoutAUserNameAFailureIsAWarningAndThePathIsLeftOut) {
  Testing::RecordingTraceSink trace;
  ListSelection* selection = new ListSelection();
  AutoRef<Processor::FileSelection> hold(selection);
  selection->Include(new PathItem("avfs:/testnet?/refuse", "", kSecret));
  selection->Include(new PathItem("avfs:/testnet?/unsupported", "", ""));
  selection->Include(new PathItem(m_work.Join("src"), "", ""));
  selection->Exclude(new PathItem("avfs:/testnet?/refuse", "bob", kSecret));
  selection->Exclude(new PathItem(m_work.Join("src/a"), "", ""));
  std::list<DirAndIdent> included, excluded;
  const Common::Error error = DaProcessor::ExtractFileIds(selection, included, excluded);
  EXPECT_TRUE(error.IsSuccess()) << Utf8(String(error.GetText()));
  EXPECT_EQ(Paths(included), std::vector<std::string>{m_work.Join("src")});
  // Excluded items that do not resolve are left out silently.
  EXPECT_EQ(Paths(excluded), std::vector<std::string>{m_work.Join("src/a")});
  const std::vector<Testing::RecordedEvent> warnings = trace.Events(Common::kEventWarning, 11);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].text.find("avfs:/testnet?/refuse"), std::string::npos) << warnings[0].text;
  EXPECT_NE(warnings[1].text.find("avfs:/testnet?/unsupported"), std::string::npos) << warnings[1].text;
  for (const Testing::RecordedEvent& event : trace.Events()) EXPECT_EQ(event.text.find(kSecret), std::string::npos);
}

// In a mount namespace of its own: tmpfs at src/m and at "src/with space",
// devpts at src/pts, and a folder of the working file system bound at
// src/m/disk. Exit code 0 when every check holds, else the check's
// number.
int SpecialMountsInAPrivateNamespace(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) return 100;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  const std::string m = root + "/src/m", spaced = root + "/src/with space", pts = root + "/src/pts";
  for (const std::string& d : {m, spaced, pts})
    if (mkdir(d.c_str(), 0755) != 0) return 102;
  if (mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m") != 0) return 103;
  if (mount("tmpfs", spaced.c_str(), "tmpfs", 0, "size=1m") != 0) return 104;
  if (mount("devpts", pts.c_str(), "devpts", 0, "newinstance") != 0) return 105;
  if (mkdir((m + "/inner").c_str(), 0755) != 0) return 106;
  if (Testing::RunShell("printf x > " + Quote(spaced + "/f")) != 0) return 107;
  // The working folder's own file system mounted inside the tmpfs, as a
  // disk image mounted in /dev/shm or a USB drive under /run/media.
  const std::string other = root + "/other", disk = m + "/disk";
  if (mkdir(other.c_str(), 0755) != 0 || mkdir(disk.c_str(), 0755) != 0) return 108;
  if (Testing::RunShell("printf y > " + Quote(other + "/g")) != 0) return 109;
  if (mount(other.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0) return 110;
  std::list<DirAndIdent> included, excluded;
  for (const std::string& p : {root + "/src", m + "/inner", spaced + "/f", pts, disk + "/g", disk})
    DaProcessor::ResolveFileName(S(p), included);
  if (included.size() != 6) return 1;
  DaProcessor::ExcludeSpecialFS(included, excluded);
  // Every entry chosen stays, those on the tmpfs mounts too (a kernel view
  // such as /proc would drop them).
  if (Paths(included) != std::vector<std::string>{root + "/src", m + "/inner", spaced + "/f", pts, disk + "/g", disk})
    return 2;
  const std::vector<std::string> out = Paths(excluded);
  if (std::find(out.begin(), out.end(), m) == out.end()) return 3;
  if (std::find(out.begin(), out.end(), spaced) == out.end()) return 4;
  if (std::find(out.begin(), out.end(), pts) != out.end()) return 5;
  return 0;
}

TEST_F(FileSources, PseudoFileSystemMountsJoinTheExcludedAndEntriesChosenOnThemStay) {
  ASSERT_EQ(geteuid(), 0u) << "mount namespaces need root";
  EXPECT_EQ(FileModelTest::InChild([&] { return SpecialMountsInAPrivateNamespace(m_work.Path()); }), 0);
}

// In a mount namespace of its own: a tmpfs at t, chosen itself (as the
// folder and as its parent's entry), with a second tmpfs at t/inner.
int AChosenTmpfsInAPrivateNamespace(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) return 100;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  const std::string t = root + "/t", inner = t + "/inner";
  if (mkdir(t.c_str(), 0755) != 0) return 102;
  if (mount("tmpfs", t.c_str(), "tmpfs", 0, "size=1m") != 0) return 103;
  if (mkdir(inner.c_str(), 0755) != 0) return 104;
  if (mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") != 0) return 105;
  for (const bool asEntry : {false, true}) {
    std::list<DirAndIdent> included, excluded;
    if (asEntry) {
      DaProcessor::ResolveFileName(S(t), included);
    } else {
      DirAndIdent folder;
      folder.dir = std::make_unique<posix_dir>(t);
      included.push_back(std::move(folder));
    }
    if (included.size() != 1) return 1;
    DaProcessor::ExcludeSpecialFS(included, excluded);
    if (included.size() != 1) return 2;
    const std::vector<std::string> out = Paths(excluded);
    // The chosen mount is backed up; the one inside it still is not.
    if (std::find(out.begin(), out.end(), t) != out.end()) return asEntry ? 4 : 3;
    if (std::find(out.begin(), out.end(), inner) == out.end()) return 5;
  }
  return 0;
}

TEST_F(FileSources, ATmpfsChosenItselfStaysOutOfTheExcludedAndOneInsideItJoinsThem) {
  ASSERT_EQ(geteuid(), 0u) << "mount namespaces need root";
  EXPECT_EQ(FileModelTest::InChild([&] { return AChosenTmpfsInAPrivateNamespace(m_work.Path()); }), 0);
}

// In a mount namespace of its own: /proc and /dev bound at src/p and
// src/d, a sysfs at src/s and a tmpfs at src/t. The warnings are recorded
// in the child that sends them: a sink of the parent's never sees what its
// forked copy records. Exit code 0 when every check holds, else the
// check's number.
int KernelViewsInsideTheSourceInAPrivateNamespace(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) return 100;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  const std::string src = root + "/src";
  const std::string p = src + "/p", d = src + "/d", s = src + "/s", t = src + "/t";
  for (const std::string& dir : {p, d, s, t})
    if (mkdir(dir.c_str(), 0755) != 0) return 102;
  if (mount("/proc", p.c_str(), nullptr, MS_BIND, nullptr) != 0) return 103;
  if (mount("/dev", d.c_str(), nullptr, MS_BIND, nullptr) != 0) return 104;
  if (mount("sysfs", s.c_str(), "sysfs", 0, nullptr) != 0) return 105;
  if (mount("tmpfs", t.c_str(), "tmpfs", 0, "size=1m") != 0) return 106;
  const auto named = [](const std::string& path) {
    return "The kernel view " + path +
           " (a proc, sysfs, device or other file system of the kernel's own, mounted there) is not backed up.";
  };
  const auto has = [](const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
  };
  // The folder chosen (src), then the root as a folder itself (as the VFS
  // opens it): from the root the system's own views at their own places
  // are left out unnamed, and those below it that someone mounted are
  // named still.
  for (const bool fromRoot : {false, true}) {
    const int base = fromRoot ? 30 : 10;
    Testing::RecordingTraceSink trace;
    std::list<DirAndIdent> included, excluded;
    if (fromRoot) {
      DirAndIdent folder;
      try {
        folder.dir = FileManagement::ResolveVFS(Common::Utf8ToWString("/"))->Open();
      } catch (const Common::Error&) {
        return base;
      }
      if (!folder.dir) return base;
      included.push_back(std::move(folder));
    } else {
      DaProcessor::ResolveFileName(S(src), included);
      if (included.size() != 1) return base;
    }
    DaProcessor::ExcludeSpecialFS(included, excluded);
    if (included.size() != 1) return base + 1;
    const std::vector<std::string> out = Paths(excluded);
    for (const std::string& view : {p, d, s, t})
      if (!has(out, view)) return base + 2;
    std::vector<std::string> shown;
    for (const Testing::RecordedEvent& event :
         trace.Events(Common::kEventWarning, DaProcessor::kFileSourcesMessageModule))
      if (event.text.rfind("The kernel view ", 0) == 0) shown.push_back(event.text);
    for (const std::string& view : {p, d, s})
      if (std::count(shown.begin(), shown.end(), named(view)) != 1) {
        for (const std::string& text : shown) std::fprintf(stderr, "warned: %s\n", text.c_str());
        return base + 3;
      }
    // A tmpfs is no kernel view: it is left out silently.
    if (has(shown, named(t))) return base + 4;
    if (!fromRoot) {
      if (shown.size() != 3) return base + 5;
      continue;
    }
    for (const std::string own : {"/proc", "/sys", "/dev"}) {
      if (!has(out, own)) return base + 6;
      if (has(shown, named(own))) return base + 7;
    }
  }
  return 0;
}

TEST_F(FileSources, KernelViewsMountedInsideTheSourceAreLeftOutAndNamedAndTheSystemsOwnAreNot) {
  ASSERT_EQ(geteuid(), 0u) << "mount namespaces need root";
  EXPECT_EQ(FileModelTest::InChild([&] { return KernelViewsInsideTheSourceInAPrivateNamespace(m_work.Path()); }), 0);
}

TEST(MountTable, LinesAreSplitAtSingleSpacesAndTheKernelsEscapesDecoded) {
  String point;
  std::string type;
  ASSERT_TRUE(DaProcessor::ParseMountLine("tmpfs /a\\040b\\011c\\134d\\012 tmpfs rw 0 0", point, type));
  EXPECT_EQ(Utf8(point), "/a b\tc\\d\n");
  EXPECT_EQ(type, "tmpfs");
  ASSERT_TRUE(DaProcessor::ParseMountLine("x /\xc3\x84rger proc", point, type));
  EXPECT_EQ(Utf8(point), "/\xc3\x84rger");
  EXPECT_EQ(type, "proc");
  // Two spaces give an empty field.
  ASSERT_TRUE(DaProcessor::ParseMountLine("x  /p tmpfs", point, type));
  EXPECT_EQ(Utf8(point), "");
  EXPECT_EQ(type, "/p");
  EXPECT_FALSE(DaProcessor::ParseMountLine("only two", point, type));
  // An escape cut short stays as written.
  ASSERT_TRUE(DaProcessor::ParseMountLine("x /a\\04 tmpfs", point, type));
  EXPECT_EQ(Utf8(point), "/a\\04");
}

TEST(PageFiles, AHibernationFileDropsAtTheVolumesRootOnly) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.vfat", "mcopy", "mmd", "truncate"}), "");
  Testing::TempDir temp;
  const std::string image = temp.Join("fat.img");
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(temp.Path()) +
                              "; printf x > f; truncate -s 4M fat.img; mkfs.vfat fat.img > /dev/null"
                              "; mmd -i fat.img ::/SUB; mcopy -i fat.img f ::/HIBERFIL.SYS"
                              "; mcopy -i fat.img f ::/SUB/HIBERFIL.SYS; mcopy -i fat.img f ::/NOTE.TXT"),
            0);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  ASSERT_TRUE(disk);
  FileSystemMountHandler* handler = MountFATFileSystemImplementation(disk.get(), 0, disk->GetMaxAbsSector() + 1,
                                                                     0x42110001u, nullptr, nullptr, 0);
  ASSERT_NE(handler, nullptr);
  handler->AddRef();
  {
    std::unique_ptr<rio_dir> root(handler->GetRootDir());
    ASSERT_TRUE(root);
    std::unique_ptr<rio_dir> sub(root->OpenDir(S("SUB").GetTerminatedBuffer()));
    ASSERT_TRUE(sub);
    auto pair = [](rio_dir* dir, const char* name) {
      DirAndIdent out;
      out.dir.reset(dir->OpenDir(S(".").GetTerminatedBuffer()));
      std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(S(name).GetTerminatedBuffer()));
      if (entry) out.ident.reset(entry->GetIdentifier());
      return out;
    };
    std::list<DirAndIdent> included;
    included.push_back(pair(root.get(), "HIBERFIL.SYS"));
    included.push_back(pair(sub.get(), "HIBERFIL.SYS"));
    included.push_back(pair(root.get(), "NOTE.TXT"));
    DirAndIdent folderItself;
    folderItself.dir.reset(sub->OpenDir(S(".").GetTerminatedBuffer()));
    included.push_back(std::move(folderItself));
    for (const DirAndIdent& p : included) ASSERT_TRUE(p.dir);
    DaProcessor::ExcludePageFiles(included);
    std::vector<std::string> names;
    for (const DirAndIdent& p : included) names.push_back(p.ident ? PathOf(p) : "(folder)");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_NE(names[0].find("SUB"), std::string::npos) << names[0];
    EXPECT_NE(names[0].find("HIBERFIL.SYS"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("NOTE.TXT"), std::string::npos) << names[1];
    EXPECT_EQ(names[2], "(folder)");
  }
  handler->Release();
}

}  // namespace file_sources_test
