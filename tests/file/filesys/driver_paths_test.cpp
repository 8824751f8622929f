// Absolute paths inside a volume: lookups through the path map, removing,
// linking and renaming, over a driver whose tree lives in memory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "testing/cat.h"
#include "testing/memory_tree_driver.h"

namespace driver_paths_test {

using Testing::FsText;
using ustring = FileSystemDriver::ustring;

class DriverPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_a = m_driver.Add(0, "a", FILE_TYPE_DIRECTORY);
    m_b = m_driver.Add(m_a, "b", FILE_TYPE_DIRECTORY);
    m_c = m_driver.Add(m_b, "c", FILE_TYPE_DIRECTORY);
    m_driver.Add(m_b, "file", FILE_TYPE_REGULAR, "bytes");
    m_driver.Add(m_a, "x", FILE_TYPE_REGULAR, "x");
  }
  FileSystemDriver::DirectoryObject* Lookup(const char* path) {
    Common::ScopedLock<Mutex> lock(m_driver.OperationMutex());
    return m_driver.GetDirectoryObject(FsText(path));
  }
  std::vector<std::string> Looked() {
    std::vector<std::string> names;
    for (const ustring& n : m_driver.findSubdirNames) names.push_back(Testing::FsNarrow(n.c_str()));
    m_driver.findSubdirNames.clear();
    return names;
  }
  static unsigned int Code(const std::function<void()>& call) {
    try {
      call();
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
    return 0;
  }

  Testing::MemoryTreeDriver m_driver;
  unsigned int m_a = 0;
  unsigned int m_b = 0;
  unsigned int m_c = 0;
};

TEST_F(DriverPathsTest, LookupsResolveFromTheLongestKnownPrefix) {
  struct Case {
    const char* path;
    std::vector<std::string> looked;  // FindSubdir calls it makes
    std::size_t mapSize;
  };
  const Case cases[] = {
      {"/", {}, 0},                       // the root, without the map
      {"/a/b", {"a", "b"}, 2},            // both components
      {"/a/b/c", {"c"}, 3},               // only the missing one
      {"/a/b", {}, 3},                    // all known
      {"/a", {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileSystemDriver::DirectoryObject* dir = Lookup(c.path);
    EXPECT_EQ(Looked(), c.looked);
    EXPECT_EQ(m_driver.PathMapSize(), c.mapSize);
    EXPECT_EQ(dir->Id(), m_driver.Find(c.path));
  }
  // A missing component fails as the driver says; what was found stays.
  EXPECT_EQ(Code([&] { Lookup("/a/b/none/deeper"); }), File::kNotFound);
  EXPECT_EQ(m_driver.PathMapSize(), 3u);
  EXPECT_EQ(Code([&] { Lookup("/a/b/file"); }), File::kOpenError);
}

TEST_F(DriverPathsTest, NamesThatCompareAlikeShareOneEntry) {
  m_driver.upperCase = true;
  EXPECT_EQ(Lookup("/A/b")->Id(), m_b);
  EXPECT_EQ(Looked().size(), 2u);
  EXPECT_EQ(Lookup("/a/B")->Id(), m_b);
  EXPECT_TRUE(Looked().empty());
  EXPECT_EQ(m_driver.PathMapSize(), 2u);
}

TEST_F(DriverPathsTest, TheMapStartsAgainPastItsLimit) {
  for (int i = 0; i < 257; ++i) m_driver.Add(0, Testing::Cat("d", std::to_string(i)).c_str(), FILE_TYPE_DIRECTORY);
  for (int i = 0; i < 256; ++i) Lookup(("/d" + std::to_string(i)).c_str());
  EXPECT_EQ(m_driver.PathMapSize(), 256u);
  Lookup("/d256");
  EXPECT_EQ(m_driver.PathMapSize(), 0u);
  // The directory cache keeps a few objects only.
  EXPECT_LE(m_driver.DirectoryCount(), FileSystemDriver::kDirectoryCacheSize + 1);
}

TEST_F(DriverPathsTest, RemoveDirRefusesWhatIsInUseOrNotEmpty) {
  struct Case {
    const char* what;
    const char* path;
    unsigned int code;
  };
  const Case cases[] = {
      {"the root", "/", File::kRemoveError},
      {"an empty path", "", File::kRemoveError},
      {"a directory with an entry", "/a/b", File::kRemoveError},
      {"a missing directory", "/a/none", File::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Code([&] { m_driver.RemoveDir(FsText(c.path)); }), c.code);
  }
  EXPECT_NE(m_driver.Find("/a/b"), 0xFFFFFFFFu);

  // In use: a reference held on its object.
  FileSystemDriver::DirectoryObject* c = Lookup("/a/b/c");
  c->AddRef();
  EXPECT_EQ(Code([&] { m_driver.RemoveDir(FsText("/a/b/c")); }), File::kRemoveError);
  c->DecRef();
  EXPECT_EQ(m_driver.Find("/a/b/c"), m_c);

  EXPECT_EQ(Code([&] { m_driver.RemoveDir(FsText("/a/b/c")); }), 0u);
  EXPECT_EQ(m_driver.Find("/a/b/c"), 0xFFFFFFFFu);
  // No entry names the removed directory any more.
  EXPECT_EQ(m_driver.PathMapSize(), 2u);
  EXPECT_EQ(Code([&] { Lookup("/a/b/c"); }), File::kNotFound);
}

TEST_F(DriverPathsTest, RenamesOfFilesKeepTheMapAndOfDirectoriesEmptyIt) {
  Lookup("/a/b/c");
  ASSERT_EQ(m_driver.PathMapSize(), 3u);
  m_driver.Rename(FsText("/a/b/file"), FsText("/a/moved"));
  EXPECT_EQ(m_driver.Find("/a/moved"), m_driver.Find("/a/moved"));
  EXPECT_NE(m_driver.Find("/a/moved"), 0xFFFFFFFFu);
  EXPECT_EQ(m_driver.PathMapSize(), 3u);

  m_driver.Rename(FsText("/a"), FsText("/z"));
  EXPECT_EQ(m_driver.PathMapSize(), 0u);
  EXPECT_EQ(Lookup("/z/b/c")->Id(), m_c);
  EXPECT_EQ(m_driver.Find("/a"), 0xFFFFFFFFu);
}

TEST_F(DriverPathsTest, ADirectoryCannotMoveIntoItsOwnSubtree) {
  struct Case {
    const char* from;
    const char* to;
    unsigned int code;
  };
  const Case cases[] = {
      {"/a", "/a/b/c/a", File::kRenameError},
      {"/a/b", "/a/b/c/b", File::kRenameError},
      {"/", "/q", File::kRenameError},
      {"/a", "/", File::kRenameError},
      {"/a/none", "/q", File::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(Code([&] { m_driver.Rename(FsText(c.from), FsText(c.to)); }), c.code);
    EXPECT_EQ(m_driver.Find("/a/b/c"), m_c);
  }
  // Into a sibling's tree is fine.
  m_driver.Rename(FsText("/a/b/c"), FsText("/a/x2"));
  EXPECT_EQ(m_driver.Find("/a/x2"), m_c);
}

TEST_F(DriverPathsTest, LinksGoToTheirParentDirectories) {
  const unsigned short target[] = {'.', '.', '/', 'x', 0};
  m_driver.CreateSymLink(FsText("/a/b/link"), target);
  const unsigned int link = m_driver.Find("/a/b/link");
  ASSERT_NE(link, 0xFFFFFFFFu);
  EXPECT_EQ(m_driver.Node(link).type, FILE_TYPE_SYMLINK);
  EXPECT_EQ(m_driver.Node(link).target, FsText("../x"));

  m_driver.CreateHardLink(FsText("/a/b/hard"), FsText("/a/x"));
  m_driver.CreateHardLink(FsText("/top"), FsText("/a/b/file"));
  m_driver.CreateHardLink(FsText("/a/same"), FsText("/a/x"));
  const std::vector<std::string> links = {std::to_string(m_b) + " hard " + std::to_string(m_a) + " x",
                                          "0 top " + std::to_string(m_b) + " file",
                                          std::to_string(m_a) + " same " + std::to_string(m_a) + " x"};
  EXPECT_EQ(m_driver.hardLinks, links);
  // No reference is left behind.
  EXPECT_EQ(Lookup("/a")->RefCount(), 0u);
  EXPECT_EQ(Lookup("/a/b")->RefCount(), 0u);
}

}  // namespace
