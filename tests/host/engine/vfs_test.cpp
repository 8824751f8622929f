// The virtual file system as the host sees it after start-up: the provider
// table holds "avfs:/local", and paths, "file:" URIs and "avfs" URIs of a
// tree made with coreutils resolve to VFS objects that list it as ls and
// stat do, make identifiers of its entries and create files in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "common/utf8_form.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "host/backup_common.h"
#include "tests/host/library/host_test_util.h"
#include "tests/host/library/scripted_engine.h"

namespace vfs_test {

using HostTest::Capture;

using HostTest::W;

// The bytes of a name as the library hands it out: escapes of undecodable
// bytes (U+F880 to U+F8FF) back to their byte, everything else as UTF-8.
std::string Bytes(const Common::WString& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned int c = text[i];
    if (c >= 0xF880 && c <= 0xF8FF) {
      out.push_back(static_cast<char>(c - 0xF800));
      continue;
    }
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    Common::AppendUtf8(out, c);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The kinds the library reports, by the words of `stat -c %F`.
file_type KindOfStatWord(const std::string& word) {
  static const std::map<std::string, file_type> kinds = {
      {"regular file", FILE_TYPE_REGULAR},
      {"regular empty file", FILE_TYPE_REGULAR},
      {"directory", FILE_TYPE_DIRECTORY},
      {"symbolic link", FILE_TYPE_SYMLINK},
      {"fifo", FILE_TYPE_FIFO},
  };
  auto it = kinds.find(word);
  return it == kinds.end() ? static_cast<file_type>(999) : it->second;
}

unsigned int ThrownCode(const std::function<void()>& call, std::string* field = nullptr,
                        const char* name = "scheme") {
  try {
    call();
  } catch (const Common::Error& e) {
    if (field) {
      const unsigned short* value = e.GetWString(name);
      *field = value ? Bytes(value) : "(none)";
    }
    return e.GetCode();
  }
  return 0;
}

class HostVfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HostTest::Run("command -v ls stat mkfifo ln cmp printf mkdir"), 0)
        << "coreutils and diffutils are needed (scripts/install-deps)";
    ASSERT_EQ(BackupStartupCount(), 0u);
    ASSERT_EQ(Backup_Init(), 0);
    ASSERT_FALSE(tmp.Path().empty());
    dir = tmp.Join("tree");
    long255 = std::string(127 * 2, '\0');
    for (int i = 0; i < 127; ++i) long255[2 * i] = '\xC3', long255[2 * i + 1] = '\xA9';
    long255.push_back('x');
    ASSERT_EQ(long255.size(), 255u);
    const std::string recipe = "cd '" + tmp.Path() +
                               "' && mkdir tree && cd tree && printf 'some bytes' > file.txt"
                               " && : > empty && mkdir sub && ln -s file.txt link && ln -s missing dangling"
                               " && mkfifo pipe && printf x > 'gr\xC3\xBC\xC3\x9F \xE2\x82\xAC' && : > '" +
                               long255 + "' && (: > .hidden)";
    ASSERT_EQ(HostTest::Run(recipe), 0);
  }
  void TearDown() override {
    while (BackupStartupCount() > 0) Backup_Deinit();
  }

  std::vector<std::string> Listed(FileManagement::VFS& vfs, std::map<std::string, file_type>* kinds = nullptr,
                                  std::vector<std::string>* ids = nullptr) {
    std::unique_ptr<i_dir> opened = vfs.Open();
    std::unique_ptr<i_dir::iterator> it(opened->GetIterator());
    std::vector<std::string> names;
    while (it && !it->IsErrorPending()) {
      const std::string name = Bytes(it->FileName());
      names.push_back(name);
      if (kinds) (*kinds)[name] = it->FileType();
      if (ids) ids->push_back(Bytes(vfs.MakeID(it.get())));
      it->Next();
    }
    EXPECT_EQ(it ? it->PeekError().GetCode() : 0u, 0x40002u) << "the listing ends at its end";
    std::sort(names.begin(), names.end());
    return names;
  }

  HostTest::ScriptedEngine engine;
  HostTest::TempDir tmp;
  std::string dir;
  std::string long255;
};

TEST_F(HostVfs, AfterStartUpTheTableHoldsTheLocalProvider) {
  std::vector<Common::WString> list;
  FileManagement::EnumerateVFS(list, false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Bytes(list[0]), "avfs:/local");

  // A later start-up after a shutdown installs it again, once.
  ASSERT_EQ(Backup_Deinit(), 0);
  ASSERT_EQ(Backup_Init(), 0);
  list.clear();
  FileManagement::EnumerateVFS(list, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Bytes(list[0]), "avfs:/local");
}

TEST_F(HostVfs, PathsFileUrisAndAvfsUrisListTheTreeAsLsAndStatDo) {
  std::vector<std::string> expected = Lines(Capture("ls -A '" + dir + "'"));
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 9u);
  std::map<std::string, file_type> statKinds;
  for (const std::string& name : expected)
    statKinds[name] = KindOfStatWord(Lines(Capture("stat -c %F '" + dir + "/" + name + "'")).at(0));

  struct Form {
    std::string text;
    std::string query;  // of the VFS's URI
  };
  const Form forms[] = {
      {dir, dir},
      {"file://" + dir, "file://" + dir},
      {"avfs:/local?" + dir, dir},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.text);
    std::unique_ptr<FileManagement::VFS> vfs = FileManagement::ResolveVFS(W(form.text));
    ASSERT_NE(vfs, nullptr);
    EXPECT_EQ(Bytes(vfs->Uri()), "avfs:/local?" + form.query);

    std::map<std::string, file_type> kinds;
    std::vector<std::string> ids;
    EXPECT_EQ(Listed(*vfs, &kinds, &ids), expected);
    EXPECT_EQ(kinds, statKinds);
    std::vector<std::string> expectedIds;
    // An ordinary entry extends the VFS's query by its name; a directory
    // entry gets the identifier of the directory it opens to.
    for (const auto& [name, kind] : statKinds)
      expectedIds.push_back(kind == FILE_TYPE_DIRECTORY ? "avfs:/local?" + dir + "/" + name + "/"
                                                        : "avfs:/local?" + form.query + "/" + name);
    std::sort(ids.begin(), ids.end());
    std::sort(expectedIds.begin(), expectedIds.end());
    EXPECT_EQ(ids, expectedIds);

    // The directory's own identifier carries its full path.
    std::unique_ptr<i_dir> opened = vfs->Open();
    EXPECT_EQ(Bytes(vfs->MakeID(opened.get())), "avfs:/local?" + dir + "/");
    // A subdirectory through Open(path).
    std::unique_ptr<i_dir> sub = vfs->Open(W("sub"));
    EXPECT_EQ(Bytes(sub->FullPath()), dir + "/sub/");
  }
}

TEST_F(HostVfs, CreateFileWritesTheBytesAtThePlaceTheVfsNames) {
  const std::string target = dir + "/new file \xC3\xA9";
  ASSERT_EQ(HostTest::Run("(printf 'written through the VFS' > '" + tmp.Join("reference") + "')"), 0);
  std::unique_ptr<FileManagement::VFS> vfs = FileManagement::ResolveVFS(W(target));
  {
    std::unique_ptr<ro_file> file = vfs->CreateFile(false);
    ASSERT_NE(file, nullptr);
    const std::string bytes = "written through the VFS";
    unsigned long done = 0;
    file->Write(bytes.data(), bytes.size(), done);
    EXPECT_EQ(done, bytes.size());
    EXPECT_FALSE(file->IsErrorPending());
  }
  EXPECT_EQ(HostTest::Run("cmp '" + target + "' '" + tmp.Join("reference") + "'"), 0)
      << Capture("od -c '" + target + "'");

  std::unique_ptr<FileManagement::VFS> missing =
      FileManagement::ResolveVFS(W("avfs:/local?" + dir + "/absent"));
  EXPECT_EQ(ThrownCode([&] { (void)missing->CreateFile(true); }), 0x40011u);
  EXPECT_NE(HostTest::Run("test -e '" + dir + "/absent'"), 0);
}

TEST_F(HostVfs, ResolutionTable) {
  struct Case {
    const char* text;
    unsigned int code;
    const char* scheme;
    const char* uri;  // of the VFS when resolved
  };
  const Case cases[] = {
      {"", 0x920014, "", nullptr},
      {"avfs:/local?avfs:/local", 0, nullptr, "avfs:/local"},
      {"avfs:/local", 0, nullptr, "avfs:/local"},
      {"avfs:/smb?//h/s", 0, nullptr, "avfs:/local?//h/s"},
      {"file://host/x", 0, nullptr, "avfs:/local?file://host/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scheme;
    std::unique_ptr<FileManagement::VFS> vfs;
    EXPECT_EQ(ThrownCode([&] { vfs = FileManagement::ResolveVFS(W(c.text)); }, &scheme), c.code);
    if (c.scheme) {
      EXPECT_EQ(scheme, c.scheme);
    }
    if (c.uri) {
      ASSERT_NE(vfs, nullptr);
      EXPECT_EQ(Bytes(vfs->Uri()), c.uri);
    }
  }
  std::string scheme;
  EXPECT_EQ(ThrownCode([] { (void)FileManagement::GetVFS(W("avfs:/localos")); }, &scheme), 0x920014u);
  EXPECT_EQ(scheme, "avfs:/localos");
}

}  // namespace
