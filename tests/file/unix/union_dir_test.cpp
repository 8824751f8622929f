// The union directory over two local folders made by coreutils: look-ups
// in member order, listings member after member, removals that reach every
// member, creations that keep what they cannot replace, opens through
// identifiers that outlive the union, the comparisons, an empty union, and
// change notifications passed on as the union.

#include "file/unix/union_dir.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file/delegate.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/narrow_text.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"

namespace union_dir_test {

using FileUnixTest::Capture;
using FileUnixTest::Quote;
using FileUnixTest::W;

using Testing::Narrow;

// The errno a file error carries in its cause chain, or 0.
long long ErrnoOf(const Common::Error& error) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    if (e.GetCode() == 0xFFF1) return static_cast<long long>(e.GetNumber("errno"));
  }
  return 0;
}

std::string ReadAll(i_file* file) {
  std::string data;
  char buffer[256];
  unsigned long done = 0;
  do {
    file->Read(buffer, sizeof buffer, done);
    data.append(buffer, done);
  } while (done == sizeof buffer);
  return data;
}

// A union over the given folders, in order; null paths make items without
// a directory.
list_union_dir* MakeUnion(const std::vector<const std::string*>& paths) {
  auto* list = new for_union_dir_list;
  for (const std::string* path : paths) list->AddLast(path ? new posix_dir(*path) : nullptr);
  list->AddRef();
  auto* dir = new list_union_dir(list, nullptr, nullptr);
  list->Release();
  return dir;
}

std::vector<std::string> Listing(i_dir& dir, Common::Error* end = nullptr) {
  std::vector<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) return names;
  while (!it->IsErrorPending()) {
    names.push_back(Narrow(it->FileName()));
    it->Next();
  }
  if (end) *end = it->GetError();
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Two members: f in both (different bytes), only2 in the second, sub in
// both with x in both and y in the second.
class UnionDir : public testing::Test {
 protected:
  void SetUp() override {
    m1_ = tmp_.Join("m1");
    m2_ = tmp_.Join("m2");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(m1_ + "/sub") + " " + Quote(m2_ + "/sub") + " && printf one > " +
                                Quote(m1_ + "/f") + " && printf second-member > " + Quote(m2_ + "/f") +
                                " && printf only > " + Quote(m2_ + "/only2") + " && printf x1 > " +
                                Quote(m1_ + "/sub/x") + " && printf x2 > " + Quote(m2_ + "/sub/x") +
                                " && printf y2 > " + Quote(m2_ + "/sub/y")),
              0);
    union_.reset(MakeUnion({&m1_, &m2_}));
  }

  Testing::TempDir tmp_;
  std::string m1_, m2_;
  std::unique_ptr<list_union_dir> union_;
};

TEST_F(UnionDir, ListsEveryMemberInTurnAndOpensTheFirstMembersCopy) {
  Common::Error end;
  EXPECT_EQ(Listing(*union_, &end), Lines(Capture("ls -AU " + Quote(m1_) + "; ls -AU " + Quote(m2_))));
  EXPECT_EQ(end.GetCode(), File::kEof);

  std::unique_ptr<ri_file> f(union_->OpenI(W("f").c_str(), true));
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadAll(f.get()), Capture("cat " + Quote(m1_ + "/f")));
  EXPECT_FALSE(union_->GetError().Failed());

  // Only in the second member: found there, and no error is left.
  std::unique_ptr<ri_file> only(union_->OpenI(W("only2").c_str(), true));
  ASSERT_TRUE(only);
  EXPECT_EQ(ReadAll(only.get()), "only");
  EXPECT_FALSE(union_->GetError().Failed());

  // In no member: the last member's own error, not the union's not-found.
  posix_dir second(m2_);
  EXPECT_EQ(second.OpenI(W("missing").c_str(), true), nullptr);
  const Common::Error secondsOwn = second.GetError();
  EXPECT_EQ(union_->OpenI(W("missing").c_str(), true), nullptr);
  const Common::Error error = union_->GetError();
  EXPECT_EQ(error.GetCode(), secondsOwn.GetCode());
  EXPECT_EQ(error.GetLocation(), secondsOwn.GetLocation());
  EXPECT_EQ(ErrnoOf(error), ENOENT);
}

TEST_F(UnionDir, RemoveReachesEveryMemberAndCreateReplacesInTheFirst) {
  union_->Remove(W("f").c_str());
  EXPECT_FALSE(union_->GetError().Failed());
  EXPECT_FALSE(Exists(m1_ + "/f"));
  EXPECT_FALSE(Exists(m2_ + "/f"));
  union_->Remove(W("sub/x").c_str());
  EXPECT_FALSE(union_->GetError().Failed());
  EXPECT_FALSE(Exists(m1_ + "/sub/x"));
  EXPECT_FALSE(Exists(m2_ + "/sub/x"));
  EXPECT_TRUE(Exists(m2_ + "/sub/y"));

  // Nothing to remove, with or without a separator; a parent that opens
  // nowhere leaves that open's error.
  union_->Remove(W("f").c_str());
  EXPECT_EQ(union_->GetError().GetCode(), File::kNotFound);
  union_->Remove(W("sub/x").c_str());
  EXPECT_EQ(union_->GetError().GetCode(), File::kNotFound);
  union_->Remove(W("nodir/x").c_str());
  const Common::Error parentError = union_->GetError();
  EXPECT_TRUE(parentError.Failed());
  EXPECT_EQ(ErrnoOf(parentError), ENOENT);

  ASSERT_EQ(Testing::RunShell("printf again > " + Quote(m2_ + "/g") + " && printf old > " + Quote(m1_ + "/g")), 0);
  std::unique_ptr<rio_file> g(union_->Create(W("g").c_str(), false, nullptr));
  ASSERT_TRUE(g);
  EXPECT_FALSE(union_->GetError().Failed());
  unsigned long done = 0;
  g->Write("fresh", 5, done);
  g.reset();
  EXPECT_EQ(Capture("cat " + Quote(m1_ + "/g")), "fresh");
  EXPECT_FALSE(Exists(m2_ + "/g"));

  // CreateDir goes to the first member only.
  union_->CreateDir(W("made").c_str(), nullptr);
  EXPECT_FALSE(union_->GetError().Failed());
  EXPECT_TRUE(Exists(m1_ + "/made"));
  EXPECT_FALSE(Exists(m2_ + "/made"));

  // A rename the first member refuses lands in the second.
  union_->Rename(W("only2").c_str(), W("renamed").c_str());
  EXPECT_FALSE(union_->GetError().Failed());
  EXPECT_TRUE(Exists(m2_ + "/renamed"));
  EXPECT_FALSE(Exists(m1_ + "/renamed"));
}

// Child: the first member on a read-only bind mount in a private mount
// namespace. The create fails with the member's read-only error and the
// second member's copy is kept.
int CreateOverAReadOnlyFirstMember(const std::string& root) {
  const std::string m1 = root + "/m1", m2 = root + "/m2";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  if (mount(m1.c_str(), m1.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, m1.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return 11;
  std::unique_ptr<list_union_dir> dir(MakeUnion({&m1, &m2}));
  std::unique_ptr<rio_file> created(dir->Create(W("f").c_str(), false, nullptr));
  if (created) return 12;
  const Common::Error error = dir->GetError();
  if (ErrnoOf(error) != EROFS) return 13;
  if (Testing::RunShell("cmp -s " + Quote(m2 + "/f") + " " + Quote(root + "/f.kept")) != 0) return 14;
  if (Capture("cat " + Quote(m1 + "/f")) != "one") return 15;
  return 0;
}

TEST_F(UnionDir, ACreateTheFirstMemberRefusesKeepsTheOtherCopies) {
  ASSERT_EQ(Testing::RunShell("cp " + Quote(m2_ + "/f") + " " + Quote(tmp_.Join("f.kept"))), 0);
  EXPECT_EQ(FileUnixTest::InChild(CreateOverAReadOnlyFirstMember, tmp_.Path()), 0);
}

// Child: permission bits apply (no DAC override), so the first member's
// mode-000 sub opens but cannot be listed; the union gives the second's.
int OpenDirFallsThroughAnUnreadableSubdirectory(const std::string& root) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (syscall(SYS_capget, &header, caps) != 0) return 10;
  caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (syscall(SYS_capset, &header, caps) != 0) return 11;
  const std::string m1 = root + "/m1", m2 = root + "/m2";
  std::unique_ptr<list_union_dir> dir(MakeUnion({&m1, &m2}));
  std::unique_ptr<rio_dir> sub(dir->OpenDir(W("sub").c_str()));
  if (!sub) return 12;
  if (Narrow(sub->FullPath()) != m2 + "/sub/") return 13;
  return 0;
}

TEST_F(UnionDir, OpenDirSkipsAMemberThatCannotListAndLeadsBackToAClone) {
  ASSERT_EQ(chmod((m1_ + "/sub").c_str(), 0), 0);
  EXPECT_EQ(FileUnixTest::InChild(OpenDirFallsThroughAnUnreadableSubdirectory, tmp_.Path()), 0);
  ASSERT_EQ(chmod((m1_ + "/sub").c_str(), 0755), 0);

  for (const char* path : {".", "sub/..", "./sub/../."}) {
    std::unique_ptr<rio_dir> back(union_->OpenDir(W(path).c_str()));
    auto* clone = dynamic_cast<list_union_dir*>(back.get());
    ASSERT_NE(clone, nullptr) << path;
    EXPECT_EQ(clone->List(), union_->List()) << path;
    EXPECT_EQ(union_->CompareDir(clone), DIR_COMPARE_SAME) << path;
  }
  std::unique_ptr<rio_dir> sub(union_->OpenDir(W("sub").c_str()));
  ASSERT_TRUE(sub);
  EXPECT_EQ(dynamic_cast<list_union_dir*>(sub.get()), nullptr);
  EXPECT_EQ(Narrow(sub->FullPath()), m1_ + "/sub/");
}

TEST_F(UnionDir, AnIdentifierOpensItsEntryAfterTheUnionThatMadeItIsGone) {
  std::unique_ptr<list_union_dir> clone(union_->Clone());
  std::unique_ptr<file_identifier> id;
  {
    std::unique_ptr<i_dir::iterator> it(union_->GetIterator());
    // The second member's f: after every entry of the first.
    bool seenFirst = false;
    for (; !it->IsErrorPending(); it->Next()) {
      if (Narrow(it->FileName()) != "f") continue;
      if (seenFirst) {
        id.reset(it->GetIdentifier());
        break;
      }
      seenFirst = true;
    }
  }
  ASSERT_TRUE(id);
  union_.reset();
  std::unique_ptr<ri_file> f(clone->OpenI(id.get(), true));
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadAll(f.get()), "second-member");
  std::unique_ptr<file_identifier> copy(id->Clone());
  clone.reset();
  id.reset();
  // Only the copy holds the list now; it is still whole.
  auto* held = dynamic_cast<list_union_dir_id*>(copy.get());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Item()->GetOrdinal(), 2u);
  EXPECT_EQ(held->List()->RefCount(), 1);
}

TEST(UnionDirList, AddLastAfterSharingLeavesTheDirectoryWithTheCallerAndOrdinalsCountFromOne) {
  auto* list = new for_union_dir_list;
  auto* a = new posix_dir("/tmp/");
  auto* b = new posix_dir("/");
  EXPECT_EQ(list->AddLast(a), list);
  list->AddLast(static_cast<rio_dir*>(nullptr));
  list->AddRef();
  list->AddLast(b);
  EXPECT_EQ(list->GetLen(), 2u);
  EXPECT_EQ(list->GetByOrdinal(0), nullptr);
  EXPECT_EQ(list->GetByOrdinal(3), nullptr);
  EXPECT_EQ(list->GetByOrdinal(1)->dir, a);
  EXPECT_EQ(list->GetByOrdinal(1)->GetOrdinal(), 1u);
  EXPECT_EQ(list->GetByOrdinal(2)->GetOrdinal(), 2u);
  EXPECT_EQ(list->GetByOrdinal(2)->dir, nullptr);

  // An item of another list, or of none, is left alone by Remove.
  for_union_dir_item stray(nullptr);
  list->Remove(&stray);
  EXPECT_EQ(list->GetLen(), 2u);
  EXPECT_EQ(list->Release(), 0);
  delete b;  // still the caller's
}

TEST_F(UnionDir, ComparesDirectoriesAndIdentifiers) {
  std::unique_ptr<list_union_dir> clone(union_->Clone());
  std::unique_ptr<rio_dir> memberSub(new posix_dir(m2_ + "/sub"));
  const std::string lone = tmp_.Join("lone");
  ASSERT_EQ(mkdir(lone.c_str(), 0755), 0);
  std::unique_ptr<list_union_dir> other(MakeUnion({&m1_, &lone}));
  std::unique_ptr<list_union_dir> shorter(MakeUnion({&m1_}));
  posix_dir firstMember(m1_);
  posix_dir loneDir(lone);
  struct {
    const char* what;
    i_dir* dir;
    dir_compare expected;
  } dirs[] = {
      {"a clone", clone.get(), DIR_COMPARE_SAME},
      {"a member's subdirectory", memberSub.get(), DIR_COMPARE_INSIDE},
      {"a member itself", &firstMember, DIR_COMPARE_UNRELATED},
      {"a directory inside no member", &loneDir, DIR_COMPARE_UNRELATED},
      {"a union with another second member", other.get(), DIR_COMPARE_UNRELATED},
      {"a union with fewer members", shorter.get(), DIR_COMPARE_UNRELATED},
      {"null", nullptr, DIR_COMPARE_UNRELATED},
  };
  for (const auto& c : dirs) EXPECT_EQ(union_->CompareDir(c.dir), c.expected) << c.what;

  // Identifiers of f in each member, and of only2 in the second.
  std::vector<std::unique_ptr<file_identifier>> f, only2;
  std::unique_ptr<i_dir::iterator> it(union_->GetIterator());
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = Narrow(it->FileName());
    if (name == "f") f.emplace_back(it->GetIdentifier());
    if (name == "only2") only2.emplace_back(it->GetIdentifier());
  }
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(only2.size(), 1u);
  std::unique_ptr<file_identifier> fAgain(f[1]->Clone());
  posix_dir second(m2_);
  std::unique_ptr<i_dir::iterator> foreignIt(second.GetIterator(W("f").c_str()));
  std::unique_ptr<file_identifier> foreignA(foreignIt->GetIdentifier());
  std::unique_ptr<file_identifier> foreignB(foreignIt->GetIdentifier());
  EXPECT_EQ(union_->CompareIDs(f[1].get(), fAgain.get()), 0) << "the same entry of the same member";
  EXPECT_NE(union_->CompareIDs(f[1].get(), only2[0].get()), 0) << "two entries of the same member";
  EXPECT_EQ(union_->CompareIDs(f[0].get(), f[1].get()), 1) << "different members";
  EXPECT_EQ(union_->CompareIDs(f[1].get(), f[0].get()), 1) << "different members, other order";
  EXPECT_EQ(union_->CompareIDs(f[0].get(), foreignA.get()), 1) << "union against foreign";
  EXPECT_EQ(union_->CompareIDs(foreignA.get(), f[0].get()), -1) << "foreign against union";
  EXPECT_EQ(union_->CompareIDs(foreignA.get(), foreignB.get()), 0) << "two foreign";

  // Directed opens go to the identifier's member only.
  std::unique_ptr<ri_file> first(union_->OpenI(f[0].get(), true));
  std::unique_ptr<ri_file> last(union_->OpenI(f[1].get(), true));
  ASSERT_TRUE(first && last);
  EXPECT_EQ(ReadAll(first.get()), "one");
  EXPECT_EQ(ReadAll(last.get()), "second-member");
}

TEST(UnionDirEmpty, EveryLookUpIsNotFoundAndTheDefaultsAnswer) {
  const std::string* none = nullptr;
  std::unique_ptr<list_union_dir> withoutList(new list_union_dir(nullptr, nullptr, nullptr));
  std::unique_ptr<list_union_dir> emptyList(MakeUnion({}));
  std::unique_ptr<list_union_dir> nullFirst(MakeUnion({none}));
  for (list_union_dir* dir : {withoutList.get(), emptyList.get(), nullFirst.get()}) {
    EXPECT_EQ(dir->OpenI(W("f").c_str(), true), nullptr);
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    EXPECT_EQ(dir->OpenDir(W("d").c_str()), nullptr);
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    EXPECT_EQ(dir->Create(W("f").c_str(), false, nullptr), nullptr);
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    dir->Remove(W("a/b").c_str());
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    EXPECT_EQ(dir->DriveType(), FILE_TYPE_UNKNOWN_DRIVE);
    EXPECT_EQ(dir->PathSeparator(), u'\\');
    EXPECT_TRUE(dir->IsPathSeparator(u'/'));
    EXPECT_TRUE(dir->IsPathSeparator(u'\\'));
    EXPECT_FALSE(dir->IsPathSeparator(u':'));
    ioctl_argument request{IoctlCode("GFST")};
    dir->IOCTL(request);
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    unsigned short label[4] = {'x', 'x', 'x', 0};
    dir->GetVolumeLabel(label, 4);
    EXPECT_EQ(label[0], 0);
    EXPECT_EQ(dir->GetError().GetCode(), File::kUnsupported);
    Common::Error end;
    EXPECT_TRUE(Listing(*dir, &end).empty());
    EXPECT_EQ(end.GetCode(), File::kNotFound);
  }
}

TEST_F(UnionDir, AnItemWithoutADirectoryIsSkippedByLookUpsAndEndsTheListing) {
  const std::string* none = nullptr;
  std::unique_ptr<list_union_dir> gap(MakeUnion({&m1_, none, &m2_}));
  std::unique_ptr<ri_file> only(gap->OpenI(W("only2").c_str(), true));
  EXPECT_TRUE(only);
  EXPECT_EQ(Listing(*gap), Lines(Capture("ls -AU " + Quote(m1_))));
  gap->Remove(W("f").c_str());
  EXPECT_FALSE(Exists(m1_ + "/f"));
  EXPECT_FALSE(Exists(m2_ + "/f"));
}

// Counts the changes it is told of and remembers whether the union itself
// was the changed directory.
class Client : public i_dir::notification {
 public:
  explicit Client(const i_dir* expected) : m_expected(expected) {}
  void Handler(i_dir* changed) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_calls;
    m_asUnion = m_asUnion && changed == m_expected;
    m_changed.notify_all();
  }
  bool WaitFor(int calls, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_calls >= calls; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  bool AsUnion() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asUnion;
  }

 private:
  const i_dir* m_expected;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_calls = 0;
  bool m_asUnion = true;
};

TEST_F(UnionDir, AMembersChangeReachesTheClientAsTheUnionUntilDisabled) {
  using std::chrono::milliseconds;
  auto* client = new Client(union_.get());
  union_->EnableNotification(client);
  // The polling compares modification times, which have whole seconds on
  // some file systems: let the first poll pass before the change. On a
  // loaded machine the first poll may come later still and see the change
  // as its starting point, so a new member entry follows each second until
  // one is reported.
  std::this_thread::sleep_for(milliseconds(1300));
  bool reported = false;
  for (int attempt = 0; attempt < 8 && !reported; ++attempt) {
    ASSERT_EQ(Testing::RunShell("touch " + Quote(m2_ + "/added-" + std::to_string(attempt))), 0);
    reported = client->WaitFor(1, milliseconds(1500));
  }
  ASSERT_TRUE(reported);
  EXPECT_TRUE(client->AsUnion());

  union_->DisableNotification();
  union_->ResumeNotification();
  const int before = client->Calls();
  std::this_thread::sleep_for(milliseconds(1100));
  ASSERT_EQ(Testing::RunShell("touch " + Quote(m1_ + "/added") + " " + Quote(m2_ + "/more")), 0);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(client->Calls(), before);

  client->Release();
}

// A member that keeps every sink it was given, as one whose change is being
// reported at that moment does, and reports on request.
class KeepingMember : public rio_dir_delegate {
 public:
  using rio_dir_delegate::rio_dir_delegate;
  ~KeepingMember() override {
    if (m_sink) m_sink->Release();
  }
  void EnableNotification(notification* sink) override {
    if (!sink) return;
    sink->AddRef();
    if (m_sink) m_sink->Release();
    m_sink = sink;
  }
  void Report() {
    if (m_sink) m_sink->Handler(this);
  }

 private:
  notification* m_sink = nullptr;
};

TEST_F(UnionDir, AUnionDestroyedWhileAMemberHoldsItsRelayIsNeverReached) {
  auto* client = new Client(nullptr);
  auto* member = new KeepingMember(new posix_dir(m2_));
  auto* list = new for_union_dir_list;
  list->AddLast(member);
  list->AddRef();
  auto* dir = new list_union_dir(list, nullptr, nullptr);
  dir->EnableNotification(client);
  member->Report();
  EXPECT_EQ(client->Calls(), 1);
  delete dir;
  member->Report();  // the relay outlives the union and reaches nobody (ASan)
  EXPECT_EQ(client->Calls(), 1);
  list->Release();
  client->Release();
}

}  // namespace
