// The mounter over both kinds of stand-in volume: the operating system's
// mount and the program's own driver, each a local temporary directory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "da_api/merge_split/mounter.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace mounter_test {

using Common::ToWString;
using Common::WString;
using Kind = Testing::MountStandinVolume::Kind;
using parter_operation::Mounter;

constexpr unsigned int kSystemId = 5;
constexpr unsigned int kOwnId = 6;

class MounterTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    m_system = m_mounts.Add(kSystemId, Kind::kSystem, m_dirA.Path());
    m_own = m_mounts.Add(kOwnId, Kind::kOwnDriver, m_dirB.Path());
    ASSERT_EQ(0, Testing::RunShell("cd '" + Root() + "' && mkdir -p a/b && echo hi > a/b/f && ln -s f a/b/l"));
  }

  unsigned int Id() const { return GetParam() == Kind::kSystem ? kSystemId : kOwnId; }
  const std::string& Root() const { return GetParam() == Kind::kSystem ? m_dirA.Path() : m_dirB.Path(); }
  std::shared_ptr<Testing::MountStandinVolume> Volume() const {
    return GetParam() == Kind::kSystem ? m_system : m_own;
  }

  Testing::TempDir m_dirA;
  Testing::TempDir m_dirB;
  Testing::MountStandin m_mounts;
  std::shared_ptr<Testing::MountStandinVolume> m_system;
  std::shared_ptr<Testing::MountStandinVolume> m_own;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, MounterTest, ::testing::Values(Kind::kSystem, Kind::kOwnDriver),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return param.param == Kind::kSystem ? std::string("SystemMount")
                                                              : std::string("OwnDriver");
                         });

TEST_P(MounterTest, IsOurDriverTellsTheKindOfMount) {
  Mounter mounter(Id());
  EXPECT_EQ(GetParam() == Kind::kOwnDriver, mounter.IsOurDriver());
  // Asked again on the same root: the answer does not depend on a pending
  // error of the first request.
  EXPECT_EQ(GetParam() == Kind::kOwnDriver, mounter.IsOurDriver());

  Mounter nothing(99);  // no volume: nothing mounted
  EXPECT_FALSE(nothing.IsOurDriver());
}

TEST_P(MounterTest, SplitsPathsIntoFolderAndName) {
  struct Row {
    const char16_t* full;
    const char16_t* path;
    const char16_t* name;
  };
  const Row rows[] = {
      {u"a/b/", u"a/", u"b"}, {u"a", u"", u"a"},         {u"", u"", u""},           {u"/", u"", u""},
      {u"a/b/c", u"a/b/", u"c"}, {u"/x", u"/", u"x"},   {u"a//", u"a/", u""},
  };
  Mounter mounter(Id());
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::WStringToUtf8(ToWString(row.full)));
    WString path = ToWString(u"junk");
    WString name = ToWString(u"junk");
    mounter.GetFileNameAndPath(ToWString(row.full), path, name);
    EXPECT_EQ(ToWString(row.path), path);
    EXPECT_EQ(ToWString(row.name), name);
    EXPECT_EQ(ToWString(row.path), mounter.GetFilePathFromFullPath(ToWString(row.full)));
    EXPECT_EQ(ToWString(row.name), mounter.GetFileNameFromFullPath(ToWString(row.full)));
  }

  const Row separators[] = {{u"", u"/", nullptr}, {u"a", u"a/", nullptr}, {u"a/", u"a/", nullptr}};
  for (const Row& row : separators) {
    WString path = ToWString(row.full);
    mounter.AddPathSeparator(path);
    EXPECT_EQ(ToWString(row.path), path);
  }
  EXPECT_EQ(u'/', mounter.GetPathSeparator());
}

TEST_P(MounterTest, AnswersEntriesOfTheMountedVolume) {
  Mounter mounter(Id());
  EXPECT_EQ(137u, mounter.GetFileType(ToWString(u"a/missing")));
  EXPECT_EQ(137u, mounter.GetFileType(ToWString(u"nowhere/missing")));
  EXPECT_EQ(128u, mounter.GetFileType(ToWString(u"a/b/")));
  EXPECT_EQ(0u, mounter.GetFileType(ToWString(u"a/b/f")));
  EXPECT_EQ(5u, mounter.GetFileType(ToWString(u"a/b/"), ToWString(u"l")));

  EXPECT_TRUE(mounter.IsValid(ToWString(u"a/b/f")));
  EXPECT_FALSE(mounter.IsValid(ToWString(u"a/b/g")));
  EXPECT_FALSE(mounter.IsValid(ToWString(u"a/"), ToWString(u"zz")));

  // An empty path opens the root itself.
  std::unique_ptr<rio_dir> root = mounter.OpenDir(WString());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Common::Utf8ToWString(Root() + "/"), WString(root->FullPath()));
  std::unique_ptr<i_dir::iterator> all = mounter.GetIterator(WString(), WString());
  ASSERT_NE(nullptr, all);
  ASSERT_FALSE(all->IsErrorPending());
  EXPECT_EQ(ToWString(u"a"), WString(all->FileName()));

  EXPECT_EQ(Common::Utf8ToWString(Root() + "/a/b/f"), mounter.GetFullPath(ToWString(u"a/b/f")));

  std::unique_ptr<rio_file> file = mounter.OpenFile(ToWString(u"a/b/"), ToWString(u"f"));
  ASSERT_NE(nullptr, file);
  char text[3] = {};
  unsigned long done = 0;
  file->Read(text, 2, done);
  EXPECT_EQ(2u, done);
  EXPECT_EQ(std::string("hi"), std::string(text));
  EXPECT_EQ(nullptr, mounter.OpenFile(ToWString(u"a/b/none")));
}

// Paths never leave the mounted volume: a leading separator names its root,
// not the root of the file system the volume's directory lives in, and ".."
// names nothing.
TEST_P(MounterTest, PathsStayInsideTheVolume) {
  Mounter mounter(Id());
  std::unique_ptr<rio_dir> root = mounter.OpenDir(ToWString(u"/"));
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Common::Utf8ToWString(Root() + "/"), WString(root->FullPath()));
  EXPECT_TRUE(mounter.IsValid(ToWString(u"/a/b/f")));
  EXPECT_NE(nullptr, mounter.OpenFile(ToWString(u"//a/b/f")));

  const char16_t* escapes[] = {u"..", u"a/../..", u"../x", u"a/b/../../../etc"};
  for (const char16_t* path : escapes) {
    SCOPED_TRACE(Common::WStringToUtf8(ToWString(path)));
    EXPECT_EQ(nullptr, mounter.OpenDir(ToWString(path)));
    EXPECT_FALSE(mounter.IsValid(ToWString(path)));
    EXPECT_EQ(137u, mounter.GetFileType(ToWString(path)));
    EXPECT_EQ(nullptr, mounter.OpenFile(ToWString(path)));
    EXPECT_EQ(nullptr, mounter.CreateAllDirs(ToWString(path) + ToWString(u"/new")));
  }
  EXPECT_EQ("", Testing::Capture("ls '" + Root() + "/..' | grep -x new"));
}

TEST_P(MounterTest, CreateAllDirsSkipsEmptyComponents) {
  Mounter mounter(Id());
  EXPECT_EQ(nullptr, mounter.CreateAllDirs(ToWString(u"x//y")));  // it does not mount
  mounter.Mount();
  std::unique_ptr<rio_dir> deepest = mounter.CreateAllDirs(ToWString(u"x//y"));
  ASSERT_NE(nullptr, deepest);
  EXPECT_EQ(Common::Utf8ToWString(Root() + "/x/y/"), WString(deepest->FullPath()));
  EXPECT_EQ("y\n", Testing::Capture("ls '" + Root() + "/x'"));
  EXPECT_EQ("", Testing::Capture("ls '" + Root() + "/x/y'"));

  // Existing folders are fine, and the empty path answers the root.
  ASSERT_NE(nullptr, mounter.CreateAllDirs(ToWString(u"/a/b/new/")));
  EXPECT_EQ("f\nl\nnew\n", Testing::Capture("ls '" + Root() + "/a/b'"));
  std::unique_ptr<rio_dir> root = mounter.CreateAllDirs(WString());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Common::Utf8ToWString(Root() + "/"), WString(root->FullPath()));

  // A file in the way is no folder.
  EXPECT_EQ(nullptr, mounter.CreateAllDirs(ToWString(u"a/b/f/deeper")));
  struct stat st {};
  EXPECT_NE(0, ::stat((Root() + "/a/b/f/deeper").c_str(), &st));
}

TEST_P(MounterTest, InitPartitionKeepsTheMountUntilUmount) {
  Mounter mounter(Id());
  const unsigned int other = Id() == kSystemId ? kOwnId : kSystemId;
  const bool ours = GetParam() == Kind::kOwnDriver;
  EXPECT_EQ(ours, mounter.IsOurDriver());
  EXPECT_EQ(1, m_mounts.MountCalls());
  EXPECT_EQ(1, Volume()->mountedRoots);

  mounter.InitPartition(other);
  EXPECT_EQ(other, mounter.PartitionId());
  EXPECT_EQ(ours, mounter.IsOurDriver());  // still the first volume
  EXPECT_EQ(1, m_mounts.MountCalls());

  mounter.Umount();
  EXPECT_EQ(0, Volume()->mountedRoots);
  EXPECT_EQ(!ours, mounter.IsOurDriver());
  EXPECT_EQ(2, m_mounts.MountCalls());
  EXPECT_EQ(other, m_mounts.LastMountedId());
}

TEST_P(MounterTest, AFailedMountIsTriedAgain) {
  m_mounts.FailNextMounts(1);
  Volume()->available = [] { return 4096LL; };
  {
    Mounter mounter(Id());
    EXPECT_EQ(0u, mounter.GetAvailableBytes());
    EXPECT_FALSE(mounter.IsMounted());
    EXPECT_EQ(1, m_mounts.MountCalls());
    EXPECT_EQ(4096u, mounter.GetAvailableBytes());
    EXPECT_EQ(2, m_mounts.MountCalls());
    EXPECT_TRUE(mounter.IsMounted());
    EXPECT_EQ(1, Volume()->mountedRoots);
    EXPECT_EQ(0u, mounter.GetFileType(ToWString(u"a/b/f")));
    EXPECT_EQ(2, m_mounts.MountCalls());  // mounted once, kept
  }
  EXPECT_EQ(0, Volume()->mountedRoots);  // the destructor unmounts

  // Every call that mounts tries again while mounts fail.
  m_mounts.FailNextMounts(1000);
  Mounter failing(Id());
  EXPECT_EQ(nullptr, failing.OpenDir(WString()));
  EXPECT_EQ(137u, failing.GetFileType(ToWString(u"a")));
  EXPECT_FALSE(failing.IsValid(ToWString(u"a")));
  EXPECT_EQ(WString(), failing.GetFullPath(ToWString(u"a")));
  EXPECT_EQ(nullptr, failing.OpenFile(ToWString(u"a/b/f")));
  EXPECT_GT(m_mounts.MountCalls(), 6);
}

TEST_P(MounterTest, AvailableBytesComeFromTheRoot) {
  Mounter mounter(Id());
  long long scripted = 7 * 1024 * 1024;
  Volume()->available = [&scripted] { return scripted; };
  EXPECT_EQ(7u * 1024 * 1024, mounter.GetAvailableBytes());
  scripted = -1;  // a volume that cannot tell offers no room
  EXPECT_EQ(0u, mounter.GetAvailableBytes());
  Volume()->available = nullptr;  // the real file system answers
  EXPECT_GT(mounter.GetAvailableBytes(), 0u);
}

}  // namespace
