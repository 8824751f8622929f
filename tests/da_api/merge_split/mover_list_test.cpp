// The mover lists over two local directories mounted through the stand-in:
// a whole tree moved with and without hard links, exclusions and added
// paths, and objects that cannot be moved.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <tuple>

#include "common/text.h"
#include "da_api/merge_split/mounter.h"
#include "da_api/merge_split/mover_list.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace mover_list_test {

using Common::ToWString;
using Common::WString;
using Kind = Testing::MountStandinVolume::Kind;
using namespace parter_operation;

constexpr unsigned long long C = kMoverChunk;

struct TestMounters {
  Mounter in{1};
  Mounter out{2};
};

// The list machinery with the operation's own parts left out.
class TestOperation : public TestMounters, public MoverListImpl {
 public:
  explicit TestOperation(bool hardLinks) : MoverListImpl(in, out) { GetAttributes().hardLinks = hardLinks ? 1 : 0; }
  unsigned int Check(bool) override { return 0; }
  unsigned long long Emulate() override { return 0; }
  unsigned long long Commit() override { return 0; }

  // Prepares and then steps until the list stops; answers the steps taken.
  int Move() {
    EXPECT_TRUE(Prepare());
    SetStateOperation(kStateReady);
    int steps = 0;
    while (Execute() && steps < 5000) ++steps;
    return steps;
  }
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Shell(const std::string& command) { return Testing::Capture(command); }

class MoverListTest : public ::testing::TestWithParam<std::tuple<Kind, bool>> {
 protected:
  void SetUp() override {
    m_in = m_mounts.Add(1, std::get<0>(GetParam()), m_source.Path());
    m_out = m_mounts.Add(2, std::get<0>(GetParam()), m_target.Path());
  }
  void TearDown() override { FreeMoverBuffer(); }
  bool HardLinks() const { return std::get<1>(GetParam()); }
  bool System() const { return std::get<0>(GetParam()) == Kind::kSystem; }
  std::string Src(const std::string& name) const { return m_source.Join(name); }
  std::string Dst(const std::string& name) const { return m_target.Join(name); }
  std::string Ref(const std::string& name) const { return m_ref.Join(name); }

  Testing::TempDir m_source;
  Testing::TempDir m_target;
  Testing::TempDir m_ref;
  Testing::MountStandin m_mounts;
  std::shared_ptr<Testing::MountStandinVolume> m_in;
  std::shared_ptr<Testing::MountStandinVolume> m_out;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, MoverListTest,
                         ::testing::Combine(::testing::Values(Kind::kSystem, Kind::kOwnDriver), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, bool>>& param) {
                           return std::string(std::get<0>(param.param) == Kind::kSystem ? "SystemMount" : "OwnDriver") +
                                  (std::get<1>(param.param) ? "WithHardLinks" : "WithoutHardLinks");
                         });

TEST_P(MoverListTest, AWholeTreeMovesAsItWas) {
  const std::string c = std::to_string(C);
  ASSERT_EQ(0, Testing::RunShell(
                   "cd '" + m_source.Path() + "' && mkdir -p a/b/c 'System Volume Information' "
                   "'a/System Volume Information' && echo kept > 'System Volume Information/keep' && "
                   "echo deep > 'a/System Volume Information/moved' && : > zero && "
                   "head -c $((" + c + " - 1)) /dev/urandom > a/under && head -c " + c + " /dev/urandom > a/b/one && "
                   "head -c $((" + c + " + 1)) /dev/urandom > a/b/c/over && echo data > a/b/c/orig && "
                   "ln a/b/c/orig a/linked && ln -s b/c/orig a/sym && ln -s ../nowhere a/b/dangling && "
                   "truncate -s 3M sparse && printf end >> sparse && echo ro > a/ro && chmod 444 a/ro && "
                   "touch -d '2001-02-03 04:05:06' a/b/one a/ro"));
  ASSERT_EQ(0, Testing::RunShell("cp -a '" + m_source.Path() + "/.' '" + m_ref.Path() + "' && rm -rf '" +
                                 Ref("System Volume Information") + "'"));

  TestOperation op(HardLinks());
  op.AddPath(ToWString(u"/"));
  ASSERT_TRUE(op.Prepare());
  SimpleMoverList* list = op.GetMoverList();
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(HardLinks(), dynamic_cast<SimpleMoverListWithHardLink*>(list) != nullptr);
  EXPECT_EQ(2u, list->GetNumberSymlinks());
  // Only a file system without DOS attributes is asked where a file has data.
  EXPECT_EQ(System() ? 1u : 0u, list->GetNumberSparse());
  EXPECT_EQ(0u, list->GetBadObjectCount());
  const unsigned long long linkedOnDisk = 512ull * std::stoull(Shell("stat -c %b '" + Src("a/linked") + "'"));
  if (HardLinks()) {
    EXPECT_EQ(0u, list->GetSizeNotFree());
  } else {
    // The second name will be a copy of its own on the target.
    EXPECT_GE(list->GetSizeNotFree(), linkedOnDisk);
  }
  EXPECT_GT(op.ProgressTotal(), 0u);

  op.SetStateOperation(kStateReady);
  int steps = 0;
  while (op.Execute() && steps < 5000) ++steps;
  EXPECT_EQ(kStateAllMoved, op.GetStateOperation());
  EXPECT_EQ(list->GetTotalObjectCount(), list->GetFinishObjectCount());
  EXPECT_GT(op.ProgressCurrent(), 0u);

  EXPECT_EQ("", Shell("diff -r --no-dereference '" + m_ref.Path() + "' '" + m_target.Path() + "' 2>&1"));
  // The top-level folder stays, the deeper one moved.
  EXPECT_EQ("System Volume Information\n", Shell("ls -A '" + m_source.Path() + "'"));
  EXPECT_EQ("keep\n", Shell("ls -A '" + Src("System Volume Information") + "'"));
  EXPECT_FALSE(Exists(Dst("System Volume Information")));
  EXPECT_TRUE(Exists(Dst("a/System Volume Information/moved")));

  for (const char* name : {"a/b/one", "a/ro", "a/b/c/over", "sparse"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Shell("stat -c %Y '" + Ref(name) + "'"), Shell("stat -c %Y '" + Dst(name) + "'"));
  }
  EXPECT_EQ("444\n", Shell("stat -c %a '" + Dst("a/ro") + "'"));
  EXPECT_EQ(HardLinks() ? "2\n" : "1\n", Shell("stat -c %h '" + Dst("a/linked") + "'"));
  EXPECT_EQ("2\n", Shell("find '" + m_target.Path() + "' -type l | wc -l"));
  EXPECT_EQ("b/c/orig\n", Shell("readlink '" + Dst("a/sym") + "'"));
  EXPECT_EQ("../nowhere\n", Shell("readlink '" + Dst("a/b/dangling") + "'"));
}

TEST_P(MoverListTest, AddedPathsExclusionsAndTheTargetFolder) {
  ASSERT_EQ(0, Testing::RunShell("cd '" + m_source.Path() + "' && mkdir -p a/b/c a/b/skip x && echo 1 > a/b/c/f && "
                                 "echo 2 > a/b/skip/g && echo 3 > x/h && echo 4 > a/top"));
  TestOperation op(HardLinks());
  op.AddPath(ToWString(u"a/b"));
  op.AddPath(ToWString(u"missing"));
  op.RemovePath(ToWString(u"a/b/skip"));
  op.SetToPath(ToWString(u"into/"));
  op.Move();
  EXPECT_EQ(kStateAllMoved, op.GetStateOperation());
  EXPECT_EQ("1\n", Shell("cat '" + Dst("into/a/b/c/f") + "'"));
  EXPECT_FALSE(Exists(Dst("into/a/b/skip")));
  EXPECT_TRUE(Exists(Src("a/b/skip/g")));
  EXPECT_TRUE(Exists(Src("x/h")));
  EXPECT_TRUE(Exists(Src("a/top")));
  EXPECT_FALSE(Exists(Src("a/b/c")));
  EXPECT_FALSE(Exists(Dst("into/x")));

  // The paths are used up by the preparation; a second one lists nothing.
  op.SetStateOperation(kStatePrepareFailed);
  EXPECT_TRUE(op.Prepare());
  EXPECT_EQ(0u, op.GetMoverList()->GetTotalObjectCount());
  // Refused in a state that allows no preparation.
  op.SetStateOperation(kStateAllMoved);
  EXPECT_FALSE(op.Prepare());
  EXPECT_EQ(kStatePrepareFailed, op.GetStateOperation());
}

TEST_P(MoverListTest, ObjectsThatCannotMoveStayAndAreCounted) {
  ASSERT_EQ(0, Testing::RunShell("cd '" + m_source.Path() + "' && echo 1 > locked && ln -s locked link && "
                                 "echo 2 > first && ln first second && echo 3 > fine"));
  m_in->unopenable = {"locked"};
  m_out->noSymlinks = true;
  m_out->noHardLinks = true;
  TestOperation op(HardLinks());
  op.AddPath(WString());
  ASSERT_TRUE(op.Prepare());
  SimpleMoverList* list = op.GetMoverList();
  EXPECT_EQ(System() ? 1u : 0u, list->GetNumberUnaccessed());
  op.SetStateOperation(kStateReady);
  int steps = 0;
  while (op.Execute() && steps < 100) ++steps;
  EXPECT_EQ(kStateSomeNotMoved, op.GetStateOperation());

  MoverContainer& container = list->Container();
  std::map<std::string, unsigned int> states;
  for (unsigned int p = 0; p < container.GetMaximalIndex(); ++p) {
    const MoverContainer::Object* object = container.GetObjectByIndex(p);
    states[Common::WStringToUtf8(object->name)] = object->state;
  }
  EXPECT_EQ(MoverObject::kStateSourceUnreadable, states["locked"]);
  EXPECT_EQ(MoverObject::kStateTargetCannotHold, states["link"]);
  EXPECT_EQ(MoverObject::kStateMoved, states["fine"]);
  EXPECT_TRUE(Exists(Src("locked")));
  EXPECT_TRUE(Exists(Src("link")));
  EXPECT_FALSE(Exists(Dst("link")));
  EXPECT_FALSE(Exists(Src("fine")));
  if (HardLinks()) {
    // One name moved; the other could not become a link and stayed.
    EXPECT_EQ(1, Exists(Src("first")) + Exists(Src("second")));
    EXPECT_EQ(1, Exists(Dst("first")) + Exists(Dst("second")));
  } else {
    EXPECT_EQ("2\n", Shell("cat '" + Dst("second") + "'"));
    EXPECT_FALSE(Exists(Src("first")));
  }
  EXPECT_EQ(3u, container.GetBadObjectCount() + (HardLinks() ? 0u : 1u));
}

TEST_P(MoverListTest, NoRoomStopsTheList) {
  ASSERT_EQ(0, Testing::RunShell("cd '" + m_source.Path() + "' && head -c $((2 * " + std::to_string(C) +
                                 ")) /dev/urandom > big && echo 1 > small"));
  m_out->available = [] { return static_cast<long long>(C) - 1; };
  m_in->available = [] { return 0LL; };
  TestOperation op(HardLinks());
  op.AddPath(WString());
  op.Move();
  EXPECT_EQ(kStateNoRoom, op.GetStateOperation());
  EXPECT_FALSE(op.Execute());
  EXPECT_TRUE(Exists(Src("big")));
  EXPECT_FALSE(Exists(Dst("big")));
}

}  // namespace

namespace mover_list_test {

// With DOS attributes the list takes compression, encryption and sparseness
// from them; a sparse file counts with the larger of its two sizes.
TEST(MoverListClassificationTest, DosAttributesClassifyObjects) {
  Testing::TempDir source;
  Testing::TempDir target;
  Testing::MountStandin mounts;
  auto in = mounts.Add(1, Kind::kOwnDriver, source.Path());
  mounts.Add(2, Kind::kOwnDriver, target.Path());
  ASSERT_EQ(0, Testing::RunShell("cd '" + source.Path() + "' && echo a > plain && echo b > packed && echo c > secret && "
                                 "truncate -s 1M holes"));
  in->extraDos = {{"packed", 0x800}, {"secret", 0x4000}, {"holes", 0x200 | 0x20}};
  TestOperation op(false);
  op.AddPath(WString());
  ASSERT_TRUE(op.Prepare());
  SimpleMoverList* list = op.GetMoverList();
  EXPECT_EQ(1u, list->GetNumberCompressed());
  EXPECT_EQ(1u, list->GetNumberCrypted());
  EXPECT_EQ(1u, list->GetNumberSparse());
  EXPECT_EQ(0u, list->GetNumberUnaccessed());
  MoverContainer& container = list->Container();
  ASSERT_EQ(4u, container.GetMaximalIndex());
  EXPECT_EQ(ToWString(u"packed"), container.GetObjectByIndex(0)->name);  // compressed objects first
  for (unsigned int p = 0; p < container.GetMaximalIndex(); ++p) {
    const MoverContainer::Object* object = container.GetObjectByIndex(p);
    EXPECT_NE(0u, object->info.attributes & MoverObject::kAttribRead);
    if (object->name == ToWString(u"holes")) {
      EXPECT_EQ(1024u * 1024, object->info.usedAsSize);
      EXPECT_LT(object->info.sizeOnDisk, 1024u * 1024);
    }
  }
}

}  // namespace
