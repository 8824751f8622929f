// The identifier and URI helpers as tables, credentials, the open check and
// the simple VFS classes over an in-memory directory and over a real tree.

#include "enterprise/file_manager/vfs/vfs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "enterprise/file_manager/vfs/filtered_dir.h"
#include "fake_dir.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace vfs_test {

using namespace FileManagement;
using VfsTest::FakeDir;
using VfsTest::FakeEntry;
using VfsTest::FakeTrace;
using VfsTest::N;
using VfsTest::W;

TEST(VfsHelpers, CutFileScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:/a%20b", "/a b"}, {"FILE:/x", "FILE:/x"},   {"/x", "/x"}, {"", ""}, {"file:", ""},
      {"file:///x", "///x"},   {"files:/x", "files:/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(N(CutFileScheme(W(in))), out) << in;
}

class BackslashSeparator : public PathSeparator {
 public:
  bool IsPathSeparator(unsigned short c) const override { return c == '\\'; }
  unsigned short GetPathSeparator() const override { return '\\'; }
};

TEST(VfsHelpers, ExtendID) {
  struct Case {
    const char* base;
    const char* name;
    const char* local;
    const char* windows;
  };
  const Case cases[] = {
      {"", "a.txt", "a.txt", "a.txt"},         {"/home", "a", "/home/a", "/home\\a"},
      {"/home/", "a", "/home/a", "/home/\\a"}, {"C:\\d\\", "a", "C:\\d\\/a", "C:\\d\\a"},
      {"/", "etc", "/etc", "/\\etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(N(ExtendID(W(c.base), W(c.name), OSFilesBasedPathSeparator())), c.local) << c.base;
    EXPECT_EQ(N(ExtendID(W(c.base), W(c.name), BackslashSeparator())), c.windows) << c.base;
  }
}

TEST(VfsHelpers, NormalizeSmbIDCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"avfs:/smb?//SRV", "avfs:/smb?//srv"},
      {"avfs:/smb?//Server/Share/Dir", "avfs:/smb?//server/Share/Dir"},
      {"avfs:/smb?//SRV/", "avfs:/smb?//srv/"},
      {"avfs:/smb?//", "avfs:/smb?//"},
      {"avfs:/smb?SRV/x", "avfs:/smb?SRV/x"},
      {"avfs:/local?//SRV/x", "avfs:/local?//SRV/x"},
      {"avfs:/SMB?//SRV", "avfs:/SMB?//SRV"},
      {"smb://SRV/x", "smb://SRV/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(N(NormalizeSmbIDCase(W(in))), out) << in;
}

TEST(VfsHelpers, IsLocalUri) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"file:///x", true},
      {"file://host/x", false},
      {"avfs:/local?anything", true},
      {"avfs:/local", true},
      {"avfs:/localos", false},
      {"/etc", true},
      {"smb://h/s", false},
      {"AVFS:/local", false},
      {"avfs://h/local", true},
  };
  for (const auto& [in, local] : cases) EXPECT_EQ(IsLocalUri(W(in)), local) << in;
}

TEST(VfsHelpers, PathTransformerAndUnc) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b", "a/b"}, {"x/y", "x/y"}, {"\\\\srv\\s", "//srv/s"}, {"", ""}, {"\xC3\xA9\\", "\xC3\xA9/"},
  };
  for (const auto& [in, out] : cases) {
    Common::WString text = W(in);
    for (unsigned short& c : text) c = PathTransformer(c);
    EXPECT_EQ(N(text), out) << in;
  }
  EXPECT_TRUE(ResolveUncPath(W("\\\\srv\\share")).empty());
}

TEST(VfsHelpers, PasswordsStayOutOfErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"smb://u:pw@h/s", "smb://u:***@h/s"}, {"avfs:/smb?//u:p%40w@h/s", "avfs:/smb?//u:***@h/s"},
      {"smb://u@h/s", "smb://u@h/s"},        {"file:///x", "file:///x"},
      {"smb://h/s@x:y", "smb://h/s@x:y"},    {"a://u:1@h?b://v:2@i", "a://u:***@h?b://v:***@i"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(N(UriTextWithoutPassword(W(in))), out) << in;
}

TEST(VfsHelpers, GetDirFullPath) {
  struct Case {
    const char* path;  // null: none
    file_type self;
    bool noSelf;
    const char* full;
  };
  const Case cases[] = {
      {"/", FILE_TYPE_REGULAR, false, "/"},
      {"/home/", FILE_TYPE_REGULAR, false, "/home"},
      {"/home/", FILE_TYPE_SYMLINK, false, "/home"},
      {"/home/", FILE_TYPE_DIRECTORY, false, "/home/"},
      {"/home/", static_cast<file_type>(131), false, "/home/"},
      {"/home/", FILE_TYPE_REGULAR, true, "/home/"},
      {"/home", FILE_TYPE_REGULAR, false, "/home"},
      {"", FILE_TYPE_REGULAR, false, ""},
      {nullptr, FILE_TYPE_REGULAR, false, ""},
  };
  for (const Case& c : cases) {
    FakeDir dir(std::make_shared<FakeTrace>(), c.path, {}, c.self);
    dir.noSelf = c.noSelf;
    EXPECT_EQ(N(GetDirFullPath(dir)), c.full) << (c.path ? c.path : "(null)") << " " << c.self;
  }
}

TEST(VfsHelpers, DirectoryAndRemoteDriveTests) {
  auto trace = std::make_shared<FakeTrace>();
  FakeDir plain(trace, "/d/");
  EXPECT_TRUE(IsDirectoryExist(plain));
  plain.noSelf = true;
  EXPECT_FALSE(IsDirectoryExist(plain));
  EXPECT_FALSE(IsDirectoryOnRemoteDrive(plain)) << "drive type 131";

  FakeDir listable(trace, "/l/", {}, kListableDirKind);
  EXPECT_TRUE(IsDirectoryExist(listable));

  VfsTest::FakeIterator share({{"s", static_cast<file_type>(132)}});
  EXPECT_TRUE(IsRemoteDrive(share));
  VfsTest::FakeIterator local({{"s", FILE_TYPE_DIRECTORY}});
  EXPECT_FALSE(IsRemoteDrive(local));

  // The default drive type asks the directory's own entry.
  class DefaultDriveDir : public FakeDir {
   public:
    using FakeDir::FakeDir;
    file_type DriveType() override { return FILE_TYPE_UNKNOWN_DRIVE; }
  };
  DefaultDriveDir onShare(trace, "/s/", {}, static_cast<file_type>(132));
  EXPECT_TRUE(IsDirectoryOnRemoteDrive(onShare));
  DefaultDriveDir gone(trace, "/g/");
  gone.noSelf = true;
  EXPECT_FALSE(IsDirectoryOnRemoteDrive(gone));
  EXPECT_FALSE(gone.IsErrorPending()) << "the failed self entry is not left behind";
}

TEST(VfsHelpers, SetCredential) {
  struct Case {
    const char* what;
    const char* user;
    const char* path;
    bool force;
    unsigned int answer;
    std::vector<std::string> sent;
    unsigned int thrown;
  };
  const Case cases[] = {
      {"no user, not forced", "", "/x", false, 0, {}, 0},
      {"a user, no path", "u", "", false, 0, {"u:pw@(null)"}, 0},
      {"a user and a path", "u", "/x", false, 0, {"u:pw@/x"}, 0},
      {"forced without user", "", "", true, 0, {":pw@(null)"}, 0},
      {"not supported", "u", "", false, File::kUnsupported, {"u:pw@(null)"}, 0},
      {"already there", "u", "", false, File::kAlreadyExist, {"u:pw@(null)"}, 0},
      {"refused", "u", "", false, File::kAccessDenied, {"u:pw@(null)"}, File::kAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto trace = std::make_shared<FakeTrace>();
    FakeDir dir(trace, "/d/");
    dir.ioctlAnswer = c.answer;
    const Common::Credentials credentials{W(c.user), W("pw")};
    unsigned int thrown = 0;
    try {
      SetCredential(dir, credentials, W(c.path), c.force);
    } catch (const Common::Error& e) {
      thrown = e.GetCode();
    }
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(trace->credentials, c.sent);
    EXPECT_FALSE(dir.IsErrorPending());
  }
}

using Testing::CodeOf;

TEST(SimpleVfs, TheOpenCheck) {
  struct Case {
    const char* what;
    unsigned int failNext;
    unsigned int childError;
    unsigned int thrown;
  };
  const Case cases[] = {
      {"nothing opened, the root's error", 0x40014, 0, 0x40014},
      {"opened with an error", 0, 0x40011, 0x40011},
      {"opened", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto trace = std::make_shared<FakeTrace>();
    auto* root = new FakeDir(trace, "/r/");
    std::unique_ptr<VFS> vfs = CreateVFS(std::unique_ptr<i_dir>(root), W("avfs:/t"));
    root->failNext = c.failNext;
    root->childError = c.childError;
    EXPECT_EQ(CodeOf([&] { (void)vfs->Open(); }), c.thrown);
    // Open with the empty path is Open().
    root->failNext = c.failNext;
    root->childError = c.childError;
    EXPECT_EQ(CodeOf([&] { (void)vfs->Open(W("")); }), c.thrown);
  }
  // Open(path): the VFS's directory opens, then the subdirectory in it is
  // checked against that directory.
  struct SubCase {
    const char* what;
    unsigned int childFailNext;
    unsigned int childChildError;
    unsigned int thrown;
  };
  for (const SubCase& c :
       {SubCase{"nothing opened", 0x4000B, 0, 0x4000B}, SubCase{"opened with an error", 0, 0x40011, 0x40011},
        SubCase{"opened", 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    auto trace = std::make_shared<FakeTrace>();
    auto* root = new FakeDir(trace, "/r/");
    root->childFailNext = c.childFailNext;
    root->childChildError = c.childChildError;
    std::unique_ptr<VFS> vfs = CreateVFS(std::unique_ptr<i_dir>(root), W("avfs:/t"));
    std::unique_ptr<i_dir> sub;
    EXPECT_EQ(CodeOf([&] { sub = vfs->Open(W("sub")); }), c.thrown);
    if (!c.thrown) {
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(N(sub->FullPath()), "/r/sub/");
    }
    EXPECT_EQ(trace->opened, (std::vector<std::string>{".", "sub"}));
  }
  // Nothing opened and no error: 0x40007.
  std::unique_ptr<VFS> rootless = CreateVFS(nullptr, W("avfs:/t"));
  EXPECT_EQ(CodeOf([&] { (void)rootless->Open(); }), File::kOpenError);
  std::unique_ptr<VFS> rootless2 = CreateVFS(W("avfs:/t"), nullptr, W("/x"));
  EXPECT_EQ(CodeOf([&] { (void)rootless2->Open(); }), File::kOpenError);
}

TEST(SimpleVfs, CredentialsReachTheRootOrTheOpenedDirectory) {
  struct Case {
    const char* path;
    const char* opened;
    const char* sent;
  };
  for (const Case& c : {Case{"", ".", "u:p@(null)"}, Case{"/srv/a", "/srv/a", "u:p@/srv/a"},
                        Case{"file:/srv/a%20b", "/srv/a b", "u:p@/srv/a b"}}) {
    SCOPED_TRACE(c.path);
    auto trace = std::make_shared<FakeTrace>();
    std::unique_ptr<VFS> vfs = CreateVFS(W("avfs:/t"), std::make_unique<FakeDir>(trace, "/"), W(c.path));
    vfs->SetCredentials({W("u"), W("p")});
    std::unique_ptr<i_dir> dir = vfs->Open();
    EXPECT_EQ(trace->opened, std::vector<std::string>{c.opened});
    EXPECT_EQ(trace->credentials, std::vector<std::string>{c.sent});
  }
  // The whole-tree VFS sends them to each directory it opens, path-less.
  auto trace = std::make_shared<FakeTrace>();
  std::unique_ptr<VFS> vfs = CreateVFS(std::make_unique<FakeDir>(trace, "/"), W("avfs:/t"));
  (void)vfs->Open();
  EXPECT_TRUE(trace->credentials.empty()) << "no user name, nothing sent";
  vfs->SetCredentials({W("u"), W("p")});
  (void)vfs->Open();
  EXPECT_EQ(trace->credentials, std::vector<std::string>{"u:p@(null)"});
}

TEST(SimpleVfs, UrisAndIdentifiers) {
  auto trace = std::make_shared<FakeTrace>();
  std::unique_ptr<VFS> whole =
      CreateVFS(std::make_unique<FakeDir>(trace, "/", std::vector<FakeEntry>{}, static_cast<file_type>(131)),
                W("avfs:/local"));
  EXPECT_EQ(N(whole->Uri()), "avfs:/local");
  VfsTest::FakeIterator file({{"a.txt", FILE_TYPE_REGULAR}});
  EXPECT_EQ(N(whole->MakeID(&file)), "avfs:/local?a.txt");
  // A drive entry gets the identifier of the directory it opens to.
  VfsTest::FakeIterator drive({{"d", static_cast<file_type>(131)}});
  EXPECT_EQ(N(whole->MakeID(&drive)), "avfs:/local?/d/");

  std::unique_ptr<VFS> sub = CreateVFS(W("avfs:/local"), std::make_unique<FakeDir>(trace, "/"), W("/home/u"));
  EXPECT_EQ(N(sub->Uri()), "avfs:/local?/home/u");
  EXPECT_EQ(N(sub->MakeID(&file)), "avfs:/local?/home/u/a.txt");
  FakeDir dir(trace, "/home/u/", {}, FILE_TYPE_REGULAR);
  EXPECT_EQ(N(sub->MakeID(&dir)), "avfs:/local?/home/u");
  std::unique_ptr<VFS> hash = CreateVFS(W("avfs:/local"), std::make_unique<FakeDir>(trace, "/"), W("/a#b"));
  EXPECT_EQ(N(Common::Uri(hash->MakeID(&file)).Query()), "/a#b/a.txt");

  VfsTest::FakeIterator atEnd({});
  EXPECT_EQ(CodeOf([&] { (void)sub->MakeID(&atEnd); }), File::kNotFound);
  std::map<Common::WString, Common::WString> properties;
  sub->GetProperties(properties);
  whole->GetProperties(properties);
  EXPECT_TRUE(properties.empty());
}

void Write(ro_file& file, const std::string& bytes) {
  unsigned long done = 0;
  file.Write(bytes.data(), bytes.size(), done);
  ASSERT_EQ(done, bytes.size());
  ASSERT_FALSE(file.IsErrorPending());
}

TEST(SimpleVfs, CreateFileOverTheLocalTree) {
  Testing::TempDir tmp;
  ASSERT_EQ(Testing::RunShell("mkdir " + tmp.Join("dir") + " && printf abcdef > " + tmp.Join("old")), 0);
  auto vfsOf = [&](const std::string& path) {
    std::unique_ptr<i_dir> slash(OSFiles()->OpenDir(W("/").c_str()));
    return CreateVFS(W("avfs:/local"), CreateFilteredRootDir(std::move(slash)), W(path.c_str()));
  };

  // A new file, through the shared form too.
  for (bool shared : {false, true}) {
    const std::string path = tmp.Join(shared ? "new-shared" : "new");
    std::unique_ptr<ro_file> file =
        shared ? vfsOf(path)->CreateFileShared(false) : vfsOf(path)->CreateFile(false);
    Write(*file, "payload");
    file.reset();
    EXPECT_EQ(Testing::ReadWholeFile(path), "payload");
  }
  // An existing file is opened for writing, not truncated.
  {
    std::unique_ptr<ro_file> file = vfsOf(tmp.Join("old"))->CreateFile(true);
    Write(*file, "XY");
  }
  EXPECT_EQ(Testing::ReadWholeFile(tmp.Join("old")), "XYcdef");
  // A missing place when an existing file is required; a directory.
  EXPECT_EQ(CodeOf([&] { (void)vfsOf(tmp.Join("missing"))->CreateFile(true); }), File::kNotFound);
  EXPECT_EQ(CodeOf([&] { (void)vfsOf(tmp.Join("dir"))->CreateFile(true); }), File::kCreateError);
  EXPECT_EQ(Testing::RunShell("test ! -e " + tmp.Join("missing")), 0);
  // In a missing directory the open of the file fails with the system's word.
  EXPECT_EQ(CodeOf([&] { (void)vfsOf(tmp.Join("no/such"))->CreateFile(false); }), File::kNotFound);
}

}  // namespace
