// Delegating directories and iterators: errors moved out of the wrapped
// object (even empty ones), arguments unwrapped one level, a delegate over
// nothing, and the root of DirDelegateBase.

#include "enterprise/file_manager/vfs/dir_delegate.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_dir.h"

namespace dir_delegate_test {

using FileManagement::DirDelegateBase;
using FileManagement::IteratorDelegate;
using VfsTest::FakeDir;
using VfsTest::FakeEntry;
using VfsTest::FakeTrace;
using VfsTest::N;
using VfsTest::W;

class TestIter : public IteratorDelegate {
 public:
  explicit TestIter(std::unique_ptr<i_dir::iterator> it) : IteratorDelegate(std::move(it)) {}
};

class TestDelegate : public DirDelegateBase {
 public:
  explicit TestDelegate(std::unique_ptr<i_dir> dir) : DirDelegateBase(std::move(dir)) {}
  std::unique_ptr<i_dir> WrapIDir(std::unique_ptr<i_dir> dir) override {
    return std::make_unique<TestDelegate>(std::move(dir));
  }
  std::unique_ptr<i_dir::iterator> WrapIter(std::unique_ptr<i_dir::iterator> it) override {
    return std::make_unique<TestIter>(std::move(it));
  }
  std::unique_ptr<i_dir> CreateRoot() override {
    ++roots;
    return std::make_unique<TestDelegate>(nullptr);
  }
  int roots = 0;
};

struct Fixture {
  std::shared_ptr<FakeTrace> trace = std::make_shared<FakeTrace>();
  FakeDir* fake;
  TestDelegate delegate;
  explicit Fixture(const char* path = "/data/", std::vector<FakeEntry> entries = {{"a", FILE_TYPE_REGULAR}})
      : fake(new FakeDir(trace, path, std::move(entries))), delegate(std::unique_ptr<i_dir>(fake)) {}
};

// Each operation, run on a delegate; the result is dropped.
struct Operation {
  const char* name;
  std::function<void(i_dir&)> run;
};

const unsigned short kName[] = {'a', 0};

std::vector<Operation> DirOperations() {
  return {
      {"OpenI", [](i_dir& d) { delete d.OpenI(kName, false); }},
      {"OpenDir", [](i_dir& d) { delete d.OpenDir(kName); }},
      {"OpenDirOfFile",
       [](i_dir& d) {
         const unsigned short* name = kName;
         delete d.OpenDirOfFile(name);
       }},
      {"GetIterator", [](i_dir& d) { delete d.GetIterator(); }},
      {"GetIterator(name)", [](i_dir& d) { delete d.GetIterator(kName); }},
      {"GetSelfIterator", [](i_dir& d) { delete d.GetSelfIterator(); }},
      {"CompareDir", [](i_dir& d) { (void)d.CompareDir(nullptr); }},
      {"CompareIDs", [](i_dir& d) { (void)d.CompareIDs(nullptr, nullptr); }},
      {"DriveType", [](i_dir& d) { (void)d.DriveType(); }},
      {"IOCTL",
       [](i_dir& d) {
         backupmedia::set_password_ioctl spwd;
         spwd.code = backupmedia::kIoctlSetPassword;
         d.IOCTL(spwd);
       }},
  };
}

TEST(DirDelegate, AFailingInnerCallMovesItsErrorOutAndALaterSuccessClearsTheDelegate) {
  for (const Operation& op : DirOperations()) {
    SCOPED_TRACE(op.name);
    Fixture f;
    f.fake->failNext = 0x40001;
    op.run(f.delegate);
    EXPECT_EQ(f.delegate.PeekError().GetCode(), 0x40001u);
    EXPECT_FALSE(f.fake->IsErrorPending()) << "the inner object is left clear";
    // The caller did not fetch the error; the next success replaces it.
    op.run(f.delegate);
    EXPECT_FALSE(f.delegate.IsErrorPending());
  }
}

TEST(DirDelegate, AnExceptionOfTheInnerDirectoryPassesWithItsErrorMoved) {
  Fixture f;
  f.fake->failNext = 0x40014;
  f.fake->throwNext = true;
  EXPECT_THROW(delete f.delegate.OpenDir(kName), Common::Error);
  EXPECT_EQ(f.delegate.PeekError().GetCode(), 0x40014u);
  EXPECT_FALSE(f.fake->IsErrorPending());
}

TEST(DirDelegate, AWrappedObjectsErrorMovesIntoItsNewDelegate) {
  auto trace = std::make_shared<FakeTrace>();
  auto* fake = new FakeDir(trace, "/d/");
  fake->SetError(Common::Error(COMMON_LOCATION, 0x40011));
  TestDelegate delegate{std::unique_ptr<i_dir>(fake)};
  EXPECT_EQ(delegate.PeekError().GetCode(), 0x40011u);
  EXPECT_FALSE(fake->IsErrorPending());

  // The same for a directory that comes back from a forwarded open.
  fake->childError = 0x4000B;
  std::unique_ptr<i_dir> child(delegate.OpenDir(kName));
  ASSERT_NE(child, nullptr);
  ASSERT_NE(dynamic_cast<TestDelegate*>(child.get()), nullptr);
  EXPECT_EQ(child->PeekError().GetCode(), 0x4000Bu);
  EXPECT_FALSE(static_cast<TestDelegate*>(child.get())->GetImpl()->IsErrorPending());
  EXPECT_FALSE(delegate.IsErrorPending());
}

TEST(DirDelegate, IteratorAndDirectoryArgumentsAreUnwrappedOneLevel) {
  Fixture f;
  std::unique_ptr<i_dir::iterator> it(f.delegate.GetIterator());
  ASSERT_NE(dynamic_cast<TestIter*>(it.get()), nullptr);
  i_dir::iterator* inner = static_cast<TestIter*>(it.get())->GetImpl();

  delete f.delegate.OpenDir(it.get());
  EXPECT_EQ(f.trace->lastIteratorArg, inner);
  delete f.delegate.OpenI(it.get(), false);
  EXPECT_EQ(f.trace->lastIteratorArg, inner);

  // Two levels: only the outer one is taken off.
  TestIter outer{std::unique_ptr<i_dir::iterator>(new TestIter(
      std::make_unique<VfsTest::FakeIterator>(std::vector<FakeEntry>{{"b", FILE_TYPE_REGULAR}})))};
  delete f.delegate.OpenDir(&outer);
  EXPECT_EQ(f.trace->lastIteratorArg, outer.GetImpl());
  EXPECT_NE(dynamic_cast<TestIter*>(outer.GetImpl()), nullptr);

  // CompareDir hands over the other delegate's wrapped directory, or null
  // for a delegate over nothing.
  Fixture other("/other/");
  (void)f.delegate.CompareDir(&other.delegate);
  EXPECT_EQ(f.trace->lastCompareArg, other.fake);
  TestDelegate empty{nullptr};
  (void)f.delegate.CompareDir(&empty);
  EXPECT_EQ(f.trace->lastCompareArg, nullptr);
  (void)f.delegate.CompareDir(other.fake);
  EXPECT_EQ(f.trace->lastCompareArg, other.fake);
}

TEST(DirDelegate, ResolveSymLinksGivesTheWrappedDirectorysOwnKind) {
  Fixture f;
  auto [dir, id] = f.delegate.ResolveSymLinks(nullptr, 0);
  std::unique_ptr<i_dir> owned(dir);
  delete id;
  EXPECT_NE(dynamic_cast<FakeDir*>(owned.get()), nullptr);
}

TEST(DirDelegate, ADelegateOverNothingAnswersUnsupported) {
  for (const Operation& op : DirOperations()) {
    SCOPED_TRACE(op.name);
    TestDelegate empty{nullptr};
    op.run(empty);
    EXPECT_EQ(empty.GetError().GetCode(), File::kUnsupported);
  }
  TestDelegate empty{nullptr};
  EXPECT_EQ(empty.GetIterator(), nullptr);
  EXPECT_EQ(empty.OpenDir(kName), nullptr);
  EXPECT_EQ(empty.OpenRIODir(), nullptr);
  EXPECT_EQ(empty.GetError().GetCode(), File::kUnsupported);
  long long total = 5, free = 6, available = 7;
  empty.GetDriveSize(total, free, available);
  EXPECT_EQ(total + free + available, 18) << "out-values untouched";
  EXPECT_EQ(empty.GetError().GetCode(), File::kUnsupported);

  // The queries that move no error keep the slot as it is.
  empty.SetError(Common::Error(COMMON_LOCATION, 0x40003));
  EXPECT_EQ(empty.FullPath(), nullptr);
  EXPECT_EQ(empty.PathSeparator(), 0x5C);
  for (unsigned short c : {u'/', u'\\'}) EXPECT_TRUE(empty.IsPathSeparator(c));
  for (unsigned short c : {u':', u'a', u'|'}) EXPECT_FALSE(empty.IsPathSeparator(c));
  EXPECT_FALSE(empty.IsNativePath());
  EXPECT_EQ(empty.PeekError().GetCode(), 0x40003u);

  TestIter nothing{nullptr};
  EXPECT_EQ(nothing.FileName(), nullptr);
  EXPECT_EQ(nothing.Size(), 0);
  EXPECT_EQ(nothing.GetError().GetCode(), File::kUnsupported);
}

TEST(DirDelegate, TheIteratorForwardsAndMovesItsErrors) {
  TestIter it{std::make_unique<VfsTest::FakeIterator>(
      std::vector<FakeEntry>{{"one", FILE_TYPE_REGULAR}, {"two", FILE_TYPE_FIFO}})};
  EXPECT_EQ(N(it.FileName()), "one");
  EXPECT_EQ(it.Size(), 100);
  it.Next();
  EXPECT_EQ(N(it.FileName()), "two");
  EXPECT_EQ(it.FileType(), FILE_TYPE_FIFO);
  it.Next();
  EXPECT_EQ(it.PeekError().GetCode(), File::kEof);
  EXPECT_FALSE(it.GetImpl()->IsErrorPending());
}

TEST(DirDelegateBase, DotDotAtTheTopAndDotOverNothingGiveTheRoot) {
  struct Case {
    const char* path;  // null: no path
    const char* name;
    bool root;
  };
  const Case cases[] = {
      {"/", "..", true},   {nullptr, "..", true},   {"", "..", false},
      {"//", "..", false}, {"/home/", "..", false}, {"/", ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " " + c.name);
    Fixture f(c.path);
    f.delegate.SetError(Common::Error(COMMON_LOCATION, 0x40001));
    std::unique_ptr<i_dir> opened(f.delegate.OpenDir(W(c.name).c_str()));
    EXPECT_EQ(f.delegate.roots, c.root ? 1 : 0);
    EXPECT_FALSE(f.delegate.IsErrorPending());
    if (!c.root) {
      EXPECT_EQ(f.trace->opened.back(), c.name);
    }
  }
  TestDelegate empty{nullptr};
  std::unique_ptr<i_dir> root(empty.OpenDir(W(".").c_str()));
  EXPECT_EQ(empty.roots, 1);
  EXPECT_NE(root, nullptr);
}

}  // namespace
