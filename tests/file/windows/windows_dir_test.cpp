#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/identifier.h"
#include "file/unix/posix_path.h"
#include "file/windows/windows_dir.h"

namespace windows_dir_test {

Common::WString W(const std::string& text) { return Common::WString(text.begin(), text.end()); }

std::string Narrow(const Common::WString& text) { return std::string(text.begin(), text.end()); }

// A directory that records the names it is asked to open.
class NamedDir : public windows_dir {
 public:
  explicit NamedDir(const std::string& path, std::vector<std::string>* opened = nullptr)
      : windows_dir(W(path)), m_opened(opened) {}

  rio_dir* OpenDir(const unsigned short* name) override {
    Common::WString path;
    if (!GetPath(path, name, false)) {
      SetError(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
      return nullptr;
    }
    if (m_opened) m_opened->push_back(Narrow(Common::WString(name)));
    ClearError();
    return new NamedDir(Narrow(path), m_opened);
  }
  using windows_dir::OpenDir;
  rio_dir* OpenDir(i_dir::iterator*) override { return nullptr; }
  ri_file* OpenI(const unsigned short*, bool) override { return nullptr; }
  ri_file* OpenI(i_dir::iterator*, bool) override { return nullptr; }
  ri_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  i_dir::iterator* GetIterator() override { return new root_iterator(); }
  i_dir::iterator* GetIterator(const unsigned short*) override { return nullptr; }
  i_dir::iterator* GetIterator(const file_identifier*) override { return nullptr; }
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
  dir_compare CompareDir(i_dir*) override { return DIR_COMPARE_UNRELATED; }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 1; }
  ro_file* OpenO(const unsigned short*, bool) override { return nullptr; }
  ro_file* OpenO(i_dir::iterator*, bool) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
  rio_file* OpenIO(const unsigned short*, bool) override { return nullptr; }
  rio_file* OpenIO(i_dir::iterator*, bool) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
  rio_file* Create(const unsigned short*, bool, const file_access_internals*) override { return nullptr; }
  void Remove(const unsigned short*) override {}
  void Rename(const unsigned short*, const unsigned short*) override {}
  void CreateDir(const unsigned short*, const file_access_internals*) override {}
  void RemoveDir(const unsigned short*) override {}

 private:
  std::vector<std::string>* m_opened;
};

struct PathCase {
  const char* root;
  std::string name;
  bool stream;
  bool ok;
  std::string result;
};

TEST(WindowsDir, GetPathCases) {
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  const PathCase cases[] = {
      // relative, rooted, other drive, same drive without a separator
      {"C:\\data\\", "sub\\file.txt", false, true, "C:\\data\\sub\\file.txt\\"},
      {"C:\\data\\", "sub/file.txt", false, true, "C:\\data\\sub\\file.txt\\"},
      {"C:\\data\\", "\\x", false, true, "C:\\x\\"},
      {"C:\\data\\", "D:y", false, true, "D:\\y\\"},
      {"C:\\data\\", "c:y", false, true, "C:\\data\\y\\"},
      {"C:\\data\\", "c:", false, true, "C:\\data\\"},
      {"C:\\data\\", "d:", false, true, "D:\\"},
      {"C:\\data\\", "c:\\y", false, true, "C:\\y\\"},
      {"", "sub", false, false, ""},
      {"", "\\x", false, false, ""},
      {"", "c:y", false, true, "C:\\y\\"},
      // dots
      {"C:\\data\\", "..\\..\\x", false, false, ""},
      {"C:\\data\\", "..\\..", false, true, ""},
      {"C:\\data\\", "..\\x", false, true, "C:\\x\\"},
      {"C:\\data\\", ".\\a\\.\\b\\..\\c", false, true, "C:\\data\\a\\c\\"},
      {"C:\\data\\", "a\\\\b", false, true, "C:\\data\\a\\b\\"},
      {"C:\\data\\", "file. .", false, true, "C:\\data\\file\\"},
      {"C:\\data\\", "file. . ", false, true, "C:\\data\\file\\"},
      {"C:\\data\\", "...", false, false, ""},
      {"C:\\data\\", n255, false, true, "C:\\data\\" + n255 + "\\"},
      {"C:\\data\\", n256, false, false, ""},
      // characters Windows refuses
      {"C:\\data\\", "a*b", false, false, ""},
      {"C:\\data\\", "a?b", false, false, ""},
      {"C:\\data\\", "a|b", false, false, ""},
      {"C:\\data\\", "a\"b", false, false, ""},
      {"C:\\data\\", "a<b", false, false, ""},
      {"C:\\data\\", std::string("a\x01z"), false, false, ""},
      {"C:\\data\\", "", false, false, ""},
      // UNC names and the long-path prefix
      {"C:\\data\\", "\\\\?\\UNC\\srv\\s\\f", false, true, "\\\\srv\\s\\f\\"},
      {"C:\\data\\", "\\\\?\\unc/srv/s/f", false, true, "\\\\srv\\s\\f\\"},
      {"C:\\data\\", "\\\\?\\c:\\f", false, true, "C:\\f\\"},
      {"C:\\data\\", "\\\\?\\c:", false, true, "C:\\"},
      {"C:\\data\\", "\\\\?\\x", false, true, "\\\\?\\x\\"},
      {"C:\\data\\", "\\\\?\\", false, false, ""},
      {"C:\\data\\", "\\\\srv", false, true, "\\\\srv\\"},
      {"C:\\data\\", "//srv/share/dir", false, true, "\\\\srv\\share\\dir\\"},
      {"C:\\data\\", "\\\\", false, false, ""},
      {"\\\\srv\\share\\dir\\", "\\x", false, true, "\\\\srv\\share\\x\\"},
      {"\\\\srv\\share\\dir\\", "..\\y", false, true, "\\\\srv\\share\\y\\"},
      // streams
      {"C:\\d\\", "file:s", true, true, "C:\\d\\file:s\\"},
      {"C:\\d\\", "file:s\\t", true, false, ""},
      {"C:\\d\\", "file:", true, true, "C:\\d\\file\\"},
      {"C:\\d\\", "dir\\:", true, false, ""},
      {"C:\\d\\", "dir\\:s", true, true, "C:\\d\\dir:s\\"},
      {"C:\\d\\", "file:s", false, false, ""},
      {"C:\\d\\", "file:", false, false, ""},
      {"C:\\d\\", "file:s:t", true, false, ""},
      {"C:\\d\\", "file:..", true, false, ""},
      {"C:\\d\\", "f:s", true, true, "F:\\s\\"},
      {"", "file:s", true, false, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE("root " + std::string(c.root) + " name " + c.name.substr(0, 40));
    Common::WString out = W("untouched");
    const bool ok = windows_dir::GetPath(W(c.root), out, W(c.name).c_str(), c.stream);
    if (c.ok) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(Narrow(out), c.result);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(Narrow(out), "untouched");
    }
  }
}

TEST(WindowsDir, PlainFileNames) {
  struct {
    std::string name;
    bool driveOnly;
    bool plain;
  } cases[] = {
      {"a.b", false, true},  {". .", false, false}, {"a:b", false, false}, {"", false, false},
      {"a\\b", false, false}, {"a/b", false, false}, {" x ", false, true},  {"a\tb", false, false},
      {"c:", true, true},    {"Z:", true, true},    {"c:\\", true, false}, {"1:", true, false},
      {"c", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_dir::IsPlainFileName(W(c.name).c_str(), c.driveOnly), c.plain) << c.name;
  EXPECT_FALSE(windows_dir::IsPlainFileName(nullptr, false));
}

TEST(WindowsDir, OpeningTheDirectoryOfAFile) {
  std::vector<std::string> opened;
  NamedDir dir("C:\\data\\", &opened);
  EXPECT_EQ(Narrow(dir.FullPath()), "C:\\data\\");
  Common::WString name = W("dir\\sub\\file");
  const unsigned short* cursor = name.c_str();
  std::unique_ptr<rio_dir> sub(dir.OpenDirOfFile(cursor));
  ASSERT_TRUE(sub);
  EXPECT_EQ(Narrow(Common::WString(cursor)), "file");
  EXPECT_EQ(Narrow(sub->FullPath()), "C:\\data\\dir\\sub\\");
  EXPECT_EQ(opened.back(), "dir\\sub\\");

  Common::WString plain = W("file");
  cursor = plain.c_str();
  std::unique_ptr<rio_dir> self(dir.OpenDirOfFile(cursor));
  ASSERT_TRUE(self);
  EXPECT_EQ(cursor, plain.c_str());
  EXPECT_EQ(opened.back(), ".");

  Common::WString stream = W("x:s");  // ':' counts as the last break
  cursor = stream.c_str();
  std::unique_ptr<rio_dir> drive(dir.OpenDirOfFile(cursor));
  ASSERT_TRUE(drive);
  EXPECT_EQ(Narrow(Common::WString(cursor)), "s");
  EXPECT_EQ(Narrow(drive->FullPath()), "X:\\");

  Common::WString bad = W("a*\\file");
  cursor = bad.c_str();
  EXPECT_EQ(dir.OpenDirOfFile(cursor), nullptr);
  EXPECT_EQ(cursor, bad.c_str());

  the_identifier id(W("sub").c_str(), nullptr, 0);
  std::unique_ptr<rio_dir> byId(dir.OpenDir(&id));
  ASSERT_TRUE(byId);
  EXPECT_EQ(Narrow(byId->FullPath()), "C:\\data\\sub\\");
  EXPECT_EQ(dir.OpenDir(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
}

TEST(WindowsDir, RootIteratorListsNothingButItself) {
  NamedDir dir("");
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  EXPECT_EQ(it->FileType(), FILE_TYPE_DRIVES_ROOT);
  EXPECT_EQ(it->FileName()[0], 0);
  EXPECT_EQ(it->Size(), 0);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
  it->Next();
  EXPECT_FALSE(it->IsErrorPending());
  std::list<Common::WString> lockers;
  FindFileLockers({&dir, nullptr}, lockers);
  EXPECT_TRUE(lockers.empty());
}

TEST(WindowsDir, PosixStyleRelativePaths) {
  struct {
    const char* path;
    const char* relative;
    const char* result;
  } cases[] = {
      {"/a/b", "../c/./d", "/a/c/d"}, {"/a/b", "/x//y", "/x/y"}, {"/", "..", "/"},
      {"/a", "../..", "/"},           {"/", "x", "/x"},          {"/a/b", "", "/a/b"},
      {"/a/b", "c/", "/a/b/c"},
  };
  for (const auto& c : cases) {
    Common::WString path = W(c.path);
    GetPosixPath<unsigned short>(path, W(c.relative).c_str());
    EXPECT_EQ(Narrow(path), c.result) << c.path << " + " << c.relative;
  }
}

}  // namespace
