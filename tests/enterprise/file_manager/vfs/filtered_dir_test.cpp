// Filtered directories over an in-memory tree whose entries include remote
// drives (132) and the network root (139).

#include "enterprise/file_manager/vfs/filtered_dir.h"

#include <gtest/gtest.h>

#include "fake_dir.h"

namespace filtered_dir_test {

using FileManagement::CreateFilteredDir;
using FileManagement::CreateFilteredRootDir;
using FileManagement::FilteredDir;
using FileManagement::FilteredIterator;
using VfsTest::FakeDir;
using VfsTest::FakeEntry;
using VfsTest::FakeTrace;
using VfsTest::N;
using VfsTest::W;

constexpr file_type kShare = static_cast<file_type>(132);
constexpr file_type kNetwork = static_cast<file_type>(139);

std::vector<std::string> Names(i_dir::iterator* it, unsigned int* end = nullptr) {
  std::vector<std::string> names;
  while (it && !it->IsErrorPending()) {
    names.push_back(N(it->FileName()));
    it->Next();
  }
  if (end) *end = it ? it->PeekError().GetCode() : 0;
  return names;
}

struct Tree {
  std::shared_ptr<FakeTrace> trace = std::make_shared<FakeTrace>();
  FakeDir* real;
  std::unique_ptr<i_dir> root;
  explicit Tree(std::vector<FakeEntry> entries, file_type selfKind = FILE_TYPE_DIRECTORY)
      : real(new FakeDir(trace, "/", std::move(entries), selfKind)),
        root(CreateFilteredRootDir(std::unique_ptr<i_dir>(real))) {}
};

const std::vector<FakeEntry> kMixed = {
    {"Network", kNetwork}, {"a", FILE_TYPE_REGULAR},   {"share", kShare},
    {"nfs", kShare},       {"b", FILE_TYPE_DIRECTORY}, {"link", FILE_TYPE_SYMLINK},
};

TEST(FilteredDir, ListingsNeverStandOnRemoteDrivesOrTheNetworkRoot) {
  struct Case {
    const char* what;
    std::vector<FakeEntry> entries;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"mixed, first hidden", kMixed, {"a", "b", "link"}},
      {"only hidden", {{"Network", kNetwork}, {"s", kShare}}, {}},
      {"last hidden", {{"a", FILE_TYPE_REGULAR}, {"s", kShare}}, {"a"}},
      {"empty", {}, {}},
      {"nothing hidden", {{"x", FILE_TYPE_FIFO}, {"y", FILE_TYPE_SOCKET}}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.entries);
    std::unique_ptr<i_dir::iterator> it(t.root->GetIterator());
    ASSERT_NE(dynamic_cast<FilteredIterator*>(it.get()), nullptr);
    unsigned int end = 0;
    EXPECT_EQ(Names(it.get(), &end), c.listed);
    EXPECT_EQ(end, File::kEof);

    // A directory below the root filters as well.
    std::unique_ptr<i_dir> sub(t.root->OpenDir(W("sub").c_str()));
    ASSERT_NE(sub, nullptr);
    std::unique_ptr<i_dir::iterator> below(sub->GetIterator());
    EXPECT_EQ(Names(below.get()), c.listed);
  }
}

TEST(FilteredDir, NamedAndSelfIteratorsMoveOffHiddenEntries) {
  Tree t(kMixed);
  struct Case {
    const char* name;
    std::vector<std::string> listed;
  };
  for (const Case& c :
       {Case{"share", {"b", "link"}}, Case{"Network", {"a", "b", "link"}}, Case{"a", {"a", "b", "link"}}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<i_dir::iterator> it(t.root->GetIterator(W(c.name).c_str()));
    EXPECT_EQ(Names(it.get()), c.listed);
  }
  // A directory whose own entry is a share: its self iterator is at the end.
  Tree shared(kMixed, kShare);
  std::unique_ptr<i_dir::iterator> self(shared.root->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->PeekError().GetCode(), File::kEof);
  EXPECT_EQ(self->FileName(), nullptr);
}

TEST(FilteredDir, AnIteratorAlreadyAtItsEndKeepsThatError) {
  FilteredIterator it{std::make_unique<VfsTest::FakeIterator>(std::vector<FakeEntry>{})};
  EXPECT_EQ(it.PeekError().GetCode(), File::kEof);
}

TEST(FilteredRootDir, DotAndDotDotGiveAPathlessRoot) {
  Tree t(kMixed);
  EXPECT_EQ(t.root->FullPath(), nullptr) << "the root wraps a real directory yet has no path";

  std::unique_ptr<i_dir> below(t.root->OpenDir(W("/").c_str()));  // the real "/" itself
  ASSERT_NE(below, nullptr);
  ASSERT_NE(below->FullPath(), nullptr);
  EXPECT_EQ(N(below->FullPath()), "/");
  std::unique_ptr<i_dir> home(t.root->OpenDir(W("home").c_str()));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(N(home->FullPath()), "/home/");

  struct Case {
    const char* what;
    i_dir* from;
    const char* name;
  };
  for (const Case& c :
       {Case{"'.' on the root", t.root.get(), "."}, Case{"'..' on the root", t.root.get(), ".."},
        Case{"'..' at the real '/'", below.get(), ".."}, Case{"an empty path", t.root.get(), "empty"}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<i_dir> root(c.from->OpenDir(W(c.name).c_str()));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->FullPath(), nullptr);
    EXPECT_EQ(root->CompareDir(t.root.get()), DIR_COMPARE_SAME);
    // The new root reaches the real tree again through its own handle.
    std::unique_ptr<i_dir> again(root->OpenDir(W("home").c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(N(again->FullPath()), "/home/");
  }
  // Below the top, ".." is the real parent's business.
  std::unique_ptr<i_dir> up(home->OpenDir(W("..").c_str()));
  ASSERT_NE(up, nullptr);
  EXPECT_NE(up->FullPath(), nullptr);
}

TEST(FilteredRootDir, CompareDirAndOpenDirWithAnError) {
  Tree t(kMixed);
  EXPECT_EQ(t.root->CompareDir(nullptr), DIR_COMPARE_UNRELATED);
  auto trace = std::make_shared<FakeTrace>();
  FakeDir home(trace, "/home");
  EXPECT_EQ(t.root->CompareDir(&home), DIR_COMPARE_INSIDE);
  Tree other(kMixed);
  EXPECT_EQ(t.root->CompareDir(other.root.get()), DIR_COMPARE_SAME);

  // A result that holds an error gives null, and that error is dropped.
  t.real->childError = 0x40011;
  EXPECT_EQ(t.root->OpenDir(W("gone").c_str()), nullptr);
  EXPECT_FALSE(t.root->IsErrorPending());
  // A failing open reaches the caller through the root.
  t.real->childError = 0;
  t.real->failNext = 0x40014;
  EXPECT_EQ(t.root->OpenDir(W("locked").c_str()), nullptr);
  EXPECT_EQ(t.root->GetError().GetCode(), 0x40014u);
}

TEST(FilteredDir, FilesPassThroughUnwrapped) {
  Tree t(kMixed);
  std::unique_ptr<i_file> file(t.root->OpenI(W("a").c_str(), false));
  EXPECT_NE(dynamic_cast<VfsTest::FakeFile*>(file.get()), nullptr);
}

TEST(FilteredDir, MakersOverNothing) {
  EXPECT_EQ(CreateFilteredDir(nullptr), nullptr);

  // A plain filtered directory makes its root by opening "." of what it
  // wraps; over nothing it refuses instead of asking itself again.
  FilteredDir empty{nullptr};
  EXPECT_EQ(empty.CreateRoot(), nullptr);
  EXPECT_EQ(empty.OpenDir(W(".").c_str()), nullptr);
  EXPECT_EQ(empty.GetError().GetCode(), File::kUnsupported);

  // A filtered root over nothing: its operations answer unsupported, "."
  // still gives a root.
  std::unique_ptr<i_dir> root = CreateFilteredRootDir(nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->OpenDir(W("x").c_str()), nullptr);
  EXPECT_EQ(root->GetError().GetCode(), File::kUnsupported);
  std::unique_ptr<i_dir> again(root->OpenDir(W(".").c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->FullPath(), nullptr);

  auto trace = std::make_shared<FakeTrace>();
  std::unique_ptr<i_dir> plain = CreateFilteredDir(std::make_unique<FakeDir>(trace, "/x/"));
  std::unique_ptr<i_dir> self(plain->OpenDir(W(".").c_str()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(N(self->FullPath()), "/x/");
}

}  // namespace
