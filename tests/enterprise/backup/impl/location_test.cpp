// Opening locations and the location kinds over real folders: the lazy
// proxy of a path or a "file" URI and what it turns into on first use, the
// schemes that have no location, the velm rules over test places, archive
// paths, deletion that touches only archive volumes, availability, and no
// password in any error or trace.

#include "enterprise/backup/impl/archive_creator.h"
#include "enterprise/backup/impl/bsp_location.h"
#include "enterprise/backup/impl/location_factory_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "common/text.h"
#include "enterprise/backup/places2/network_roots.h"
#include "enterprise/backup/places2/place_factory.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/utils/extract_file_name.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace location_test {

using Common::WString;
using LocationRef = Processor::ResultRef<Backup::Location>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

// The error the call throws; empty when it throws none.
Common::Error Thrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

std::vector<unsigned int> Chain(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

// The texts of the error and its causes with every text field they carry.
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
  for (; !it->IsErrorPending(); it->Next()) names.insert(N(it->FileName()));
  return names;
}

// A place of any URI that reaches nothing.
class TestPlace : public Places::Place {
 public:
  explicit TestPlace(const std::string& uri) : Place(Common::Uri(W(uri))) {}
  std::unique_ptr<ri_file> OpenForRead(const WString&) override { return nullptr; }
  std::unique_ptr<o_file> OpenForWrite(const WString&) override { return nullptr; }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override { return nullptr; }
};

std::shared_ptr<Places::Place> Fake(const std::string& uri) { return std::make_shared<TestPlace>(uri); }

template <class Kind>
Kind* As(const LocationRef& location) {
  return dynamic_cast<Kind*>(location.get());
}

class Locations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::shared_ptr<FileManagement::VfsProvidersRepo> repo = FileManagement::VFSProviderManager::CreateProvidersRepo();
    FileManagement::GetDefaultVfsProviders(repo);
    FileManagement::RegisterVfsProviders(repo);
  }
  static void TearDownTestSuite() {
    std::vector<WString> keys;
    FileManagement::EnumerateVFS(keys, true);
    for (const WString& key : keys) FileManagement::VFSProviderManager::ResetProvider(key);
  }
  void SetUp() override { ASSERT_EQ(Testing::MissingPrograms({"ls", "mkdir", "touch"}), ""); }

  std::set<std::string> Ls(const std::string& dir) {
    std::set<std::string> names;
    std::istringstream in(Testing::Capture("ls -A " + Testing::Quote(dir)));
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
  }
  void Shell(const std::string& command) {
    ASSERT_EQ(Testing::RunShell("cd " + Testing::Quote(m_tmp.Path()) + " && " + command), 0) << command;
  }
  // A split archive `name` in `dir` of the temporary folder, `volumes` volumes.
  void WriteArchive(const std::string& dir, const std::string& name, int volumes) {
    posix_dir target(m_tmp.Join(dir));
    MultiFileArchiveParameters parameters;
    parameters.splitSize = 100000;
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&target, W(name).c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_NE(out, nullptr);
    std::vector<unsigned char> data(static_cast<std::size_t>(volumes - 1) * 100000 + 5000, 0x5A);
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }

  Testing::TempDir m_tmp;
};

TEST_F(Locations, APathAndAFileUriOpenAsProxiesThatListTheFolderOnFirstUse) {
  Shell("mkdir -p loc/sub && touch loc/a.kaf loc/notes.txt");
  const std::pair<std::string, bool> texts[] = {{m_tmp.Join("loc"), true}, {"file://" + m_tmp.Join("loc"), false}};
  for (const auto& [text, isPath] : texts) {
    SCOPED_TRACE(text);
    LocationRef location = Backup::Location::Open(W(text), false);
    auto* proxy = As<Backup::FolderLocationProxy>(location);
    ASSERT_NE(proxy, nullptr);
    EXPECT_FALSE(proxy->GetOpenedLocation());
    EXPECT_EQ(N(location->Uri().AsString()), isPath ? "avfs:/local?" + text : text);

    std::unique_ptr<i_dir> root = location->GetRootDirectory();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Names(*root), Ls(m_tmp.Join("loc")));
    Processor::ResultRef<Backup::Impl::Location> opened = proxy->GetOpenedLocation();
    ASSERT_TRUE(opened);
    if (isPath)
      EXPECT_NE(dynamic_cast<Backup::Impl::VfsLocation*>(opened.get()), nullptr);
    else
      EXPECT_EQ(typeid(*opened.get()), typeid(Backup::Impl::FolderLocation));
    EXPECT_NO_THROW(location->CheckForAvailability());
  }
}

TEST_F(Locations, APathOpensWhateverCharactersItsNamesHold) {
  Shell("mkdir -p 'odd %zz #1?' && touch 'odd %zz #1?/a b.kaf'");
  const std::string path = m_tmp.Join("odd %zz #1?");
  LocationRef location = Backup::Location::Open(W(path), false);
  EXPECT_EQ(Common::Uri(location->Uri().AsString()).Query(), W(path));
  std::unique_ptr<i_dir> root = location->GetRootDirectory();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Names(*root), Ls(path));
  EXPECT_EQ(Common::Uri(location->GetArchivePath(W("n.kaf"))).Query(), W(path + "/n.kaf"));
}

TEST_F(Locations, AMissingLastElementBecomesAFileLocationInItsFolder) {
  Shell("mkdir -p loc");
  const std::pair<std::string, std::string> texts[] = {
      {m_tmp.Join("loc/new.kaf"), "avfs:/local?" + m_tmp.Join("loc/new.kaf")},
      {"file://" + m_tmp.Join("loc/new.kaf"), "file://" + m_tmp.Join("loc/new.kaf")}};
  for (const auto& [text, path] : texts) {
    SCOPED_TRACE(text);
    LocationRef location = Backup::Location::Open(W(text), false);
    EXPECT_EQ(N(location->GenerateArchivePath(0, W("Daily"), true)), path);
    auto* proxy = As<Backup::FolderLocationProxy>(location);
    ASSERT_NE(proxy, nullptr);
    auto* file = dynamic_cast<Backup::Impl::FileLocation*>(proxy->GetOpenedLocation().get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(N(file->GetFileName()), "new.kaf");
    EXPECT_EQ(N(file->GetFileUri().AsString()), path);
    std::unique_ptr<i_dir> root = location->GetRootDirectory();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Names(*root), std::set<std::string>{});
  }
}

TEST_F(Locations, SchemesWithoutALocationOrAPlaceFailAtOpen) {
  for (const char* text : {"ftp://h/x", "sftp://h/x", "aftp://h/x", "ndas://h/x", "http://h/x", "tape://h/x",
                           "bsp://h/x", "velm:/folder?ftp://h/x"}) {
    SCOPED_TRACE(text);
    Testing::RecordingTraceSink trace;
    const Common::Error error = Thrown([&] { Backup::Location::Open(W(text), false); });
    ASSERT_EQ(error.GetCode(), Places::kUnknownSchemeCode);
    // A velm URI's storage is named by its query.
    const std::string named = std::string(text).rfind("velm:", 0) == 0 ? "ftp://h/x" : text;
    EXPECT_EQ(N(error.GetWString("path")), named);
    ASSERT_EQ(trace.Count(Common::kEventDebug), 1u);
    EXPECT_EQ(trace.Events()[0].error.GetCode(), Places::kUnknownSchemeCode);
  }
}

TEST_F(Locations, TheVelmRulesPickTheKindByThePath) {
  struct Case {
    const char* uri;
    const char* kind;  // "nook", "folder", "bsp", or an error code
  };
  const Case places[] = {
      {"velm:/nook", "nook"},
      {"velm:/NOOK?file:///x", "folder"},
      {"velm:/nook/?file:///x", "folder"},
      {"velm:/folder?file:///x", "folder"},
      {"velm:/vaultrel?file:///x", "bsp"},
      {"velm:/folder", "0x3C0001"},
  };
  for (const Case& c : places) {
    SCOPED_TRACE(c.uri);
    LocationRef location;
    const Common::Error error = Thrown([&] { location = Backup::Location::Open(Fake(c.uri)); });
    const std::string kind = c.kind;
    if (kind == "nook") {
      EXPECT_NE(As<Backup::Impl::NookLocation>(location), nullptr);
    } else if (kind == "bsp") {
      ASSERT_TRUE(location);
      EXPECT_EQ(typeid(*location.get()), typeid(Backup::Impl::BspLocation));
    } else if (kind == "folder") {
      ASSERT_TRUE(location);
      EXPECT_EQ(typeid(*location.get()), typeid(Backup::Impl::FolderLocation));
    } else {
      EXPECT_EQ(error.GetCode(), std::stoul(kind, nullptr, 16));
    }
  }

  // The URI form: the query names the storage, a proxy of it.
  const std::pair<const char*, std::string> uris[] = {
      {"velm:/folder", "velm:/folder"},
      {"velm:/folder?file:///srv/x", "file:///srv/x"},
      {"velm:/nook?file:///srv/x", "file:///srv/x"},
      {"velm:/folder?/srv/x", "avfs:/local?/srv/x"},
  };
  for (const auto& [text, proxied] : uris) {
    SCOPED_TRACE(text);
    LocationRef location = Backup::Location::Open(W(text), true);
    ASSERT_NE(As<Backup::FolderLocationProxy>(location), nullptr);
    EXPECT_EQ(N(location->Uri().AsString()), proxied);
  }

  for (const char* uri : {"nook:/x", "tape:/x", "ndas://h/x"}) {
    SCOPED_TRACE(uri);
    Testing::RecordingTraceSink trace;
    const Common::Error error = Thrown([&] { Backup::Location::Open(Fake(uri)); });
    EXPECT_EQ(error.GetCode(), Places::kUnknownSchemeCode);
    EXPECT_EQ(N(error.GetWString("path")), uri);
    ASSERT_EQ(trace.Count(Common::kEventDebug), 1u);
  }
}

TEST_F(Locations, ArchivePathsOfEachKind) {
  LocationRef vfs = Backup::Location::Open(Fake("avfs:/local?/srv"));
  ASSERT_NE(As<Backup::Impl::VfsLocation>(vfs), nullptr);
  for (Backup::Impl::ArchiveType type : {0u, 1u, 2u, 3u})
    EXPECT_EQ(N(vfs->GenerateArchivePath(type, W("Daily"), false)), "avfs:/local?/srv/Daily.KAF");

  // The path of a name splits back into the folder and the same name.
  for (const char* folder : {"avfs:/local?/srv", "avfs:/local?smb://h/s/dir"}) {
    SCOPED_TRACE(folder);
    LocationRef location = Backup::Location::Open(Fake(folder));
    WString where;
    WString name;
    ASSERT_TRUE(Backup::Utils::ExtractFileName(where, name, Common::Uri(location->GetArchivePath(W("a b#1%.kaf")))));
    EXPECT_EQ(N(name), "a b#1%.kaf");
    EXPECT_EQ(N(Common::Uri(where).Query()), std::string(folder).substr(12) + "/");
  }

  LocationRef share = Backup::Location::Open(Fake("smb://h/s/dir"));
  EXPECT_EQ(N(share->GetArchivePath(W("a b#1.kaf"))), "smb://h/s/dir/a%20b%231.kaf");
  LocationRef velm = Backup::Location::Open(Fake("velm:/folder?/srv/"));
  EXPECT_EQ(N(velm->GetArchivePath(W("a b.kaf"))), "velm:/folder?/srv/a b.kaf");
  LocationRef nook = Backup::Location::Open(Fake("velm:/nook"));
  EXPECT_EQ(N(nook->GetArchivePath(W("a.kaf"))), "velm:/nook#a.kaf");

  // No name may walk out of the folder or change how the URI splits.
  const std::pair<LocationRef*, const char*> refused[] = {
      {&share, ".."}, {&share, "a/b"}, {&share, "a\\b"}, {&share, ""}, {&velm, "x#y"}, {&velm, "x?y"},
      {&velm, "a..b"}, {&velm, "../x"}, {&nook, ".."}, {&vfs, "a/../../etc"},
  };
  for (const auto& [location, name] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Thrown([&] { (*location)->GetArchivePath(W(name)); }).GetCode(), Backup::Impl::kInvalidUriCode);
  }
}

TEST_F(Locations, AFileLocationDeletesOnlyItsOwnArchivesVolumes) {
  Shell("mkdir -p loc/sub && echo keep > loc/notes.txt && echo keep > loc/sub/inner.kaf");
  WriteArchive("loc", "arch.kaf", 2);
  WriteArchive("loc", "other.kaf", 1);
  ASSERT_EQ(Ls(m_tmp.Join("loc")), (std::set<std::string>{"arch1.kaf", "arch2.kaf", "notes.txt", "other.kaf", "sub"}));

  LocationRef file = Backup::Location::Open(W(m_tmp.Join("loc/arch1.kaf")), false);
  file->Delete();
  EXPECT_EQ(Ls(m_tmp.Join("loc")), (std::set<std::string>{"notes.txt", "other.kaf", "sub"}));

  // A file that is no volume removes nothing.
  LocationRef notes = Backup::Location::Open(W(m_tmp.Join("loc/notes.txt")), false);
  notes->Delete();
  EXPECT_EQ(Ls(m_tmp.Join("loc")), (std::set<std::string>{"notes.txt", "other.kaf", "sub"}));

  // A folder removes every volume and keeps the rest.
  WriteArchive("loc", "third.kaf", 2);
  LocationRef folder = Backup::Location::Open(W("file://" + m_tmp.Join("loc")), false);
  folder->Delete();
  EXPECT_EQ(Ls(m_tmp.Join("loc")), (std::set<std::string>{"notes.txt", "sub"}));
  EXPECT_EQ(Ls(m_tmp.Join("loc/sub")), std::set<std::string>{"inner.kaf"});
}

TEST_F(Locations, AvailabilityAndTheOperationsThatNeedArchiveData) {
  Shell("mkdir -p empty");
  LocationRef empty = Backup::Location::Open(W("file://" + m_tmp.Join("empty")), false);
  EXPECT_NO_THROW(empty->CheckForAvailability());
  // The archive data answer; an empty folder holds none, so no path opens.
  EXPECT_EQ(Thrown([&] {
              Backup::Location::OpenArchiveByPath(W("x.kaf"), Processor::SafeRef<Backup::Location>(empty), W(""), {});
            }).GetCode(),
            Places::kCannotOpenPlaceCode);
  EXPECT_FALSE(empty->EnumArchives(W(""), true)->IsValid());
  EXPECT_EQ(Thrown([&] { empty.QueryInterface<Backup::Impl::Location>()->OpenArchiveData(W("")); }).GetCode(),
            Backup::Impl::kArchiveDataNotFoundCode);
  // The meta information lies in the folder itself.
  std::unique_ptr<i_dir> meta = empty->GetMetaInfoDirectory();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(N(WString(meta->FullPath())), m_tmp.Join("empty") + "/");
  // A new archive starts; no archiver serves the location.
  Processor::ResultRef<Backup::Impl::ArchiveCreator> creator =
      empty.QueryInterface<Backup::Impl::Location>()->BeginArchiveCreation(0, W("a"), W(""), Crypto::kAlgorithmNone);
  ASSERT_TRUE(creator);
  EXPECT_EQ(Thrown([&] { (void)creator->BeginSliceCreation(); }).GetCode(), File::kUnsupported);

  Testing::RecordingTraceSink trace;
  const Common::Error byId = Thrown([&] { empty->OpenArchiveById(W("smb://u:secret@h/s/a.kaf"), W("pw")); });
  EXPECT_EQ(Chain(byId), (std::vector<unsigned int>{Backup::Impl::kCannotOpenArchiveByIdCode, File::kUnsupported}));
  EXPECT_EQ(N(byId.GetWString("id")), "smb://u@h/s/a.kaf");
  ASSERT_FALSE(trace.Events().empty());
  EXPECT_EQ(Shown(trace.Events().back().error).find("secret"), std::string::npos);

  // A folder that is not there is not available, and opening by id says so.
  LocationRef missing = Backup::Location::Open(Fake("file:///none"));
  EXPECT_EQ(Thrown([&] { missing->CheckForAvailability(); }).GetCode(), Backup::Impl::kLocationNotAvailableCode);
  EXPECT_EQ(Thrown([&] { missing->OpenArchiveById(W("a"), W("")); }).GetCode(),
            Backup::Impl::kLocationNotAvailableCode);
}

// A folder of a given drive type that may be missing.
class TypedDir : public posix_dir {
 public:
  TypedDir(const std::string& path, unsigned int type) : posix_dir(path), m_type(type) {}
  file_type DriveType() override { return static_cast<file_type>(m_type); }

 private:
  unsigned int m_type;
};

class TypedPlace : public TestPlace {
 public:
  TypedPlace(std::string path, unsigned int type) : TestPlace("file://" + path), m_path(std::move(path)), m_type(type) {}
  std::unique_ptr<i_dir> AsDir() override { return std::make_unique<TypedDir>(m_path, m_type); }

 private:
  std::string m_path;
  unsigned int m_type;
};

TEST_F(Locations, AnOpticalDriveCountsAsAvailableWithoutAListing) {
  Shell("mkdir -p empty");
  const std::tuple<std::string, unsigned int, bool> cases[] = {
      {"empty", 131, true}, {"missing", 131, false}, {"missing", 133, true}, {"missing", 134, true},
      {"missing", 135, false}};
  for (const auto& [folder, type, available] : cases) {
    SCOPED_TRACE(folder + " " + std::to_string(type));
    LocationRef location = Backup::Location::Open(std::make_shared<TypedPlace>(m_tmp.Join(folder), type));
    const Common::Error error = Thrown([&] { location->CheckForAvailability(); });
    EXPECT_EQ(error.GetCode(), available ? 0u : Backup::Impl::kLocationNotAvailableCode);
  }
}

class TestArchive : public Processor::InterfaceImpl<TestArchive, Backup::Archive> {
 public:
  explicit TestArchive(std::string path) : m_path(std::move(path)) {}
  WString GetPath() const override { return W(m_path); }

 private:
  std::string m_path;
};

// A folder whose archives are given, and which opens by id as "by-id:<id>".
class ArchivesFolder : public Backup::Impl::FolderLocation {
 public:
  ArchivesFolder(std::vector<std::string> paths, bool withEmpty)
      : FolderLocation(Fake("file:///srv")), m_paths(std::move(paths)), m_withEmpty(withEmpty) {}
  std::unique_ptr<Backup::ArchiveEnumerator> EnumArchives(const WString& password, bool tolerant) override {
    EXPECT_TRUE(tolerant);
    EXPECT_EQ(N(password), "pw");
    std::list<Processor::ResultRef<Backup::Archive>> list;
    for (const std::string& path : m_paths) list.emplace_back(new TestArchive(path));
    if (m_withEmpty) list.emplace_front();
    return Bravnik::CreateContainerRefObjectEnumerator(list);
  }
  Processor::ResultRef<Backup::Archive> OpenArchiveById(const WString& id, const WString&) override {
    return Processor::ResultRef<Backup::Archive>(new TestArchive("by-id:" + N(id)));
  }
  void SetCredentials(const Common::Credentials& credentials) override { user = N(credentials.user); }
  std::string user;

 private:
  std::vector<std::string> m_paths;
  bool m_withEmpty;
};

TEST_F(Locations, AnArchiveIsFoundByItsPathThenTriedAsAnId) {
  Processor::AutoRef<ArchivesFolder> folder(new ArchivesFolder({"file:///srv/a.kaf", "file:///srv/b%20c.kaf"}, false));
  const auto open = [&](const char* path) {
    return N(Backup::Location::OpenArchiveByPath(W(path), Processor::SafeRef<Backup::Location>(folder.get()), W("pw"),
                                                 {W("backup"), W("secret")})
                 ->GetPath());
  };
  EXPECT_EQ(open("file:///srv/a.kaf"), "file:///srv/a.kaf");
  EXPECT_EQ(open("file:///srv/b%20c.kaf"), "file:///srv/b%20c.kaf");
  EXPECT_EQ(open("file:///srv/d.kaf"), "by-id:file:///srv/d.kaf");
  EXPECT_EQ(folder->user, "backup");

  // No archive at all, or an empty one, is the cannot-open error, not an
  // attempt by id.
  for (bool withEmpty : {false, true}) {
    Processor::AutoRef<ArchivesFolder> none(
        new ArchivesFolder(withEmpty ? std::vector<std::string>{"file:///srv/a.kaf"} : std::vector<std::string>{},
                           withEmpty));
    const Common::Error error = Thrown([&] {
      Backup::Location::OpenArchiveByPath(W("file:///srv/a.kaf"), Processor::SafeRef<Backup::Location>(none.get()),
                                          W("pw"), {});
    });
    EXPECT_EQ(error.GetCode(), Places::kCannotOpenPlaceCode);
  }
}

TEST_F(Locations, EveryKindAnswersBothLocationIdsAndNoOther) {
  const LocationRef locations[] = {Backup::Location::Open(Fake("smb://h/s")), Backup::Location::Open(Fake("velm:/nook")),
                                   Backup::Location::Open(Fake("avfs:/local?/x")),
                                   Backup::CreateFolderLocationProxy(Common::Uri(W("file:///x")), false)};
  for (const LocationRef& location : locations) {
    EXPECT_EQ(location->GetInterfaceClass()->GetId(), 0x98E72E42u);
    EXPECT_TRUE(location.QueryInterface<Backup::Impl::Location>());
    EXPECT_TRUE(location.QueryInterface<Backup::Location>());
    EXPECT_FALSE(location.QueryInterface<Backup::Archive>());
  }
}

TEST_F(Locations, CredentialsReachThePlaceAndNoPasswordShowsInErrorsOrTraces) {
  Shell("mkdir -p loc");
  LocationRef location = Backup::Location::Open(W("file://" + m_tmp.Join("loc")), false);
  location->SetCredentials({W("backup"), W("first")});
  location->GetRootDirectory();
  auto* proxy = As<Backup::FolderLocationProxy>(location);
  auto* opened = dynamic_cast<Backup::Impl::LocationBase*>(proxy->GetOpenedLocation().get());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(N(opened->GetPlace()->GetCredentials().password), "first");
  location->SetCredentials({W("backup"), W("second")});
  location->GetPlaceUri();
  EXPECT_EQ(N(opened->GetPlace()->GetCredentials().password), "second");

  Testing::RecordingTraceSink trace;
  std::vector<Common::Error> errors;
  for (const char* text : {"ftp://u:secret@h/x", "smb://u:secret@h/share/x.kaf", "velm:/folder?smb://u:secret@h/s",
                           "nfs://u:secret@h/export/x"}) {
    SCOPED_TRACE(text);
    errors.push_back(Thrown([&] {
      LocationRef opened2 = Backup::Location::Open(W(text), false);
      opened2->SetCredentials({W("u"), W("secret")});
      opened2->GetRootDirectory();
    }));
    EXPECT_TRUE(errors.back().Failed());
  }
  std::string shown;
  for (const Common::Error& error : errors) shown += Shown(error);
  for (const Testing::RecordedEvent& event : trace.Events()) {
    shown += event.text + "\n" + Shown(event.error);
    for (const Testing::RecordedField& field : event.fields) shown += field.text + "\n";
  }
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;

  Places::PlaceParameters parameters = location->GetPlaceParameters();
  parameters.proxy_server_password = W("secret");
  location->SetPlaceParameters(parameters);
  std::vector<unsigned char> bytes;
  location->GetPlaceParameters().Serialize(bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("secret"), std::string::npos);
}

TEST_F(Locations, ShareUrisOpenThroughTheShareRoots) {
  // Local folders stand in for the SMB and NFS trees: "smb://h/s/dir/"
  // lies at <root>/smb:/h/s/dir.
  Shell("mkdir -p smb/smb:/h/s/dir nfs/nfs:/h/export/dir && touch smb/smb:/h/s/dir/a.kaf nfs/nfs:/h/export/dir/b.kaf");
  posix_dir smb(m_tmp.Join("smb"));
  posix_dir nfs(m_tmp.Join("nfs"));
  Places::SetNetworkRootsForTesting(&smb, &nfs);
  const std::pair<const char*, std::string> shares[] = {{"smb://h/s/dir", "smb/smb:/h/s/dir"},
                                                        {"nfs://h/export/dir", "nfs/nfs:/h/export/dir"}};
  for (const auto& [text, folder] : shares) {
    SCOPED_TRACE(text);
    LocationRef location = Backup::Location::Open(W(text), false);
    std::unique_ptr<i_dir> root = location->GetRootDirectory();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Names(*root), Ls(m_tmp.Join(folder)));
    auto* proxy = As<Backup::FolderLocationProxy>(location);
    EXPECT_EQ(typeid(*proxy->GetOpenedLocation().get()), typeid(Backup::Impl::FolderLocation));
    EXPECT_EQ(N(location->GetArchivePath(W("n.kaf"))), std::string(text) + "/n.kaf");
  }
  // A share path that is not there fails at first use, without the password.
  for (const char* text : {"nfs://u:secret@h/nosuch/x", "smb://u:secret@h/nosuch/x"}) {
    SCOPED_TRACE(text);
    LocationRef location = Backup::Location::Open(W(text), false);
    const Common::Error error = Thrown([&] { location->GetRootDirectory(); });
    EXPECT_TRUE(error.Failed());
    EXPECT_EQ(Shown(error).find("secret"), std::string::npos) << Shown(error);
  }
  Places::SetNetworkRootsForTesting(nullptr, nullptr);
}

TEST_F(Locations, TheProtectedPartitionNamesByItsOwnSequenceWhenAsked) {
  Shell("mkdir -p nook && touch nook/FAAA.KAF");
  std::shared_ptr<Places::Place> place(Places::PlaceFactory::OpenPlace(W("file://" + m_tmp.Join("nook")), {}));
  LocationRef own(new Backup::Impl::NookLocation(place, true));
  EXPECT_EQ(N(own->GenerateArchivePath(0, W("Daily"), false)), "file://" + m_tmp.Join("nook") + "#FAAB.KAF");
  LocationRef asFolder(new Backup::Impl::NookLocation(place, false));
  EXPECT_EQ(N(asFolder->GenerateArchivePath(0, W("Daily"), false)), "file://" + m_tmp.Join("nook") + "#Daily.KAF");
}

TEST_F(Locations, DeleteDirectoryEmptiesOrRemovesATree) {
  Shell("mkdir -p tree/a/b && touch tree/x tree/a/b/y");
  posix_dir tree(m_tmp.Join("tree"));
  Backup::Utils::DeleteDirectory(tree, true);
  EXPECT_EQ(Ls(m_tmp.Join("tree")), std::set<std::string>{});
  Backup::Utils::DeleteDirectory(tree, false);
  EXPECT_EQ(Ls(m_tmp.Path()), std::set<std::string>{});
}

}  // namespace location_test
