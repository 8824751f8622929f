// The walk of a backup's source against the previous point's items: new,
// unchanged and changed entries, hard-link information, the depth-first
// order, and directories whose listing fails, retried or skipped.

#include "archive/traverser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include "archive/item_store.h"
#include "archive/selection_dir.h"
#include "archive_test_util.h"
#include "common/endian.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/linked_driver.h"
#include "testing/temp_dir.h"

namespace traverser_test {

using Archive::Header::DataBaseTreeHolder;
using Archive::Header::Item;
using Archive::Header::Traverser;
using ArchiveTest::Quote;
using ArchiveTest::W;
using Common::WString;

std::string U8(const WString& text) { return Common::WStringToUtf8(text); }

// A store held by its root item, as the header manager holds it.
class Store {
 public:
  Store() : m_store(new DataBaseTreeHolder()) {
    m_root = std::make_shared<Item>(static_cast<file_type>(137));
    m_store->InsertItem(WString(), m_root);
  }
  DataBaseTreeHolder* get() const { return m_store; }

 private:
  DataBaseTreeHolder* m_store;
  std::shared_ptr<Item> m_root;
};

struct Seen {
  std::string path;
  unsigned int status;
  bool hasId;
  Archive::Header::PrelHardLinkInfo links;
  bool ownsDir;
};

// Walks to the end; a failure stops the walk.
std::vector<Seen> Walk(Traverser& walk, Common::Error* failure = nullptr) {
  std::vector<Seen> seen;
  Common::Error error = walk.GetError();
  while (error.IsSuccess() && !walk.IsDone()) {
    const std::shared_ptr<Traverser::Node> node = walk.GetNode();
    if (!node) break;
    seen.push_back({U8(node->GetItem()->GetFullPath()), node->GetItem()->GetStatus(), node->GetIdentifier() != nullptr,
                    node->GetItem()->GetPrelHardLinkInfo(), node->OwnsDir()});
    walk.DoNext(&error);
  }
  if (failure) *failure = error;
  return seen;
}

std::map<std::string, unsigned int> Statuses(const std::vector<Seen>& seen) {
  std::map<std::string, unsigned int> out;
  for (const Seen& s : seen) out[s.path] = s.status;
  return out;
}

// A tree of the source: two levels, a hard-link pair, a symlink and a fifo.
class TraverserTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkdir", "ln", "mkfifo", "printf", "find", "touch"}), "");
    root = temp.Join("src");
    ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) +
                                " && mkdir -p src/a/sub src/b && printf abcd > src/a/f1 && printf x > src/a/sub/f2"
                                " && printf hh > src/h1 && ln src/h1 src/h2 && ln -s a src/link && mkfifo src/fifo"
                                " && touch src/b/g1 src/b/g2 src/b/g3"),
              0);
  }
  std::vector<std::string> Find() const {
    const std::string out = Testing::Capture("cd " + Quote(root) + " && find . -mindepth 1");
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      paths.push_back(root + out.substr(start + 1, end - start - 1));
      start = end + 1;
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  Testing::TempDir temp;
  std::string root;
};

TEST_F(TraverserTree, FirstWalkMakesOneNewItemPerEntryDepthFirst) {
  Store store;
  posix_dir source(root);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  Common::Error failure;
  const std::vector<Seen> seen = Walk(walk, &failure);
  ASSERT_TRUE(failure.IsSuccess()) << U8(failure.GetText());
  EXPECT_TRUE(walk.IsDone());
  EXPECT_FALSE(walk.GetNode());

  std::vector<std::string> paths;
  for (const Seen& s : seen) {
    paths.push_back(s.path);
    EXPECT_EQ(s.status, Archive::Header::kStatusNew) << s.path;
    EXPECT_TRUE(s.hasId) << s.path;
  }
  // Each directory's entries come right after it, before anything else.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string prefix = paths[i] + "/";
    std::size_t j = i + 1;
    while (j < paths.size() && paths[j].compare(0, prefix.size(), prefix) == 0) ++j;
    for (std::size_t k = j; k < paths.size(); ++k) EXPECT_NE(paths[k].compare(0, prefix.size(), prefix), 0) << paths[k];
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, Find());  // the root is not a node; the link is not entered

  std::map<std::string, Archive::Header::PrelHardLinkInfo> links;
  for (const Seen& s : seen) links[s.path] = s.links;
  struct stat st {};
  ASSERT_EQ(::stat((root + "/h1").c_str(), &st), 0);
  EXPECT_EQ(links[root + "/h1"].inode, static_cast<long long>(st.st_ino));
  EXPECT_EQ(links[root + "/h1"].linkCount, 2u);
  EXPECT_EQ(links[root + "/h2"], links[root + "/h1"]);
  EXPECT_EQ(links[root + "/a/f1"].linkCount, 1u);
  EXPECT_EQ(links[root + "/a"], Archive::Header::PrelHardLinkInfo());  // directories get none

  const std::shared_ptr<Item> h1 = store.get()->Get(Common::Utf8ToWString(root + "/h1"));
  const std::shared_ptr<Item> a = store.get()->Get(Common::Utf8ToWString(root + "/a"));
  ASSERT_TRUE(h1 && a);
  EXPECT_TRUE(a->IsVisited());
  EXPECT_EQ(a->GetFileType(), static_cast<file_type>(128));
  EXPECT_EQ(h1->GetSize(), 2);
  EXPECT_EQ(h1->GetName(), W(u"h1"));
}

// Deep in a chain each level the walk is inside holds its folder's path
// once, at its length, and only the deepest its entry's too: the text held
// grows with the paths of the levels, not with twice that at every level.
TEST(TraverserDepth, EachLevelOfADeepChainHoldsOnlyItsFolderPath) {
  ASSERT_EQ(Testing::MissingPrograms({"bash", "mkdir"}), "");
  constexpr unsigned int kDepth = 200;
  Testing::TempDir temp;
  const std::string root = temp.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && cd " + Quote(root) + " && for i in $(seq " +
                              std::to_string(kDepth) + "); do mkdir d && cd d || exit 1; done"),
            0);
  Store store;
  posix_dir source(root);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  Common::Error error = walk.GetError();
  std::size_t levels = 0;
  while (error.IsSuccess() && !walk.IsDone()) {
    const std::shared_ptr<Traverser::Node> node = walk.GetNode();
    ASSERT_TRUE(node);
    const std::size_t entry = node->GetItem()->GetFullPath().size();
    // The entry root/d/.../d at depth n lies in the n levels above it, whose
    // folders are root/, root/d/, ...; every string has room for 7 units in
    // itself, an empty one too.
    const std::size_t depth = (entry - root.size()) / 2;
    std::size_t folders = 0;
    for (std::size_t level = 0; level < depth; ++level) folders += root.size() + 2 * level + 1 + 7;
    EXPECT_LE(walk.HeldPathUnits(), folders + 2 * entry + 8) << "at depth " << depth;
    levels = std::max(levels, depth);
    walk.DoNext(&error);
  }
  ASSERT_TRUE(error.IsSuccess()) << U8(error.GetText());
  EXPECT_EQ(levels, kDepth);
}

TEST_F(TraverserTree, SecondWalkTellsUnchangedChangedAndNew) {
  Store store;
  {
    posix_dir source(root);
    Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    Walk(walk);
  }
  // An item the earlier point recorded as removed, whose entry is back.
  store.get()->Get(Common::Utf8ToWString(root + "/b/g3"))->SetStatus(Archive::Header::kStatusRemoved);
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) +
                              " && touch -d '2001-02-03 04:05:06' a/f1 && chmod 600 h1 && touch new"),
            0);
  const Archive::Header::PathSet forced{Common::Utf8ToWString(root + "/b/g1")};
  posix_dir source(root);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, &forced);
  const std::vector<Seen> seen = Walk(walk);
  const std::map<std::string, unsigned int> got = Statuses(seen);
  const std::map<std::string, unsigned int> want = {
      {root + "/a", 0},         {root + "/a/f1", 2},     {root + "/a/sub", 0}, {root + "/a/sub/f2", 0},
      {root + "/b", 0},         {root + "/b/g1", 2},     {root + "/b/g2", 0},  {root + "/b/g3", 1},
      {root + "/h1", 2},        {root + "/h2", 2},       {root + "/link", 0},  {root + "/fifo", 0},
      {root + "/new", 1},
  };
  EXPECT_EQ(got, want);
  // An entry to be read gets a folder object of its own, which a reader
  // thread may take while the walk goes on; one found as it was is read by
  // nobody and shares the walk's.
  for (const Seen& s : seen) EXPECT_EQ(s.ownsDir, s.status != 0) << s.path;
  const std::shared_ptr<Item> f1 = store.get()->Get(Common::Utf8ToWString(root + "/a/f1"));
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->GetModificationTime(), 981173106000LL);
}

// Every item of a walk carries its entry's status change time and file
// number. The next walk reads again an item whose stamp no longer matches,
// even when size, time and the check value do (a file rewritten under its
// old size and times, another file moved to its name); an item without a
// stamp (a record of an older point) goes by the other fields and gets one.
TEST_F(TraverserTree, AStampThatNoLongerMatchesMakesAnItemChangedAndAnUnstampedOneGetsItsStamp) {
  Store store;
  {
    posix_dir source(root);
    Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    Walk(walk);
  }
  auto item = [&](const char* name) { return store.get()->Get(Common::Utf8ToWString(root + name)); };
  auto stampOf = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::lstat((root + name).c_str(), &st), 0) << name;
    const long long ms = static_cast<long long>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
    return std::make_pair(ms, static_cast<unsigned long long>(st.st_ino));
  };
  for (const char* name : {"/a/f1", "/a/sub/f2", "/b/g1", "/h1", "/link", "/a"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(item(name));
    EXPECT_TRUE(item(name)->HasChangeStamp());
    EXPECT_EQ(std::make_pair(item(name)->GetChangeTime(), item(name)->GetFileNumber()), stampOf(name));
  }
  const std::pair<long long, unsigned long long> f1 = stampOf("/a/f1"), f2 = stampOf("/a/sub/f2");
  item("/a/f1")->SetChangeStamp(f1.first, f1.second + 1);
  item("/a/sub/f2")->SetChangeStamp(f2.first + 1, f2.second);
  item("/b/g1")->SetChangeStamp(0, 0);
  ASSERT_FALSE(item("/b/g1")->HasChangeStamp());
  posix_dir source(root);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  const std::map<std::string, unsigned int> got = Statuses(Walk(walk));
  const std::map<std::string, unsigned int> want = {
      {root + "/a", 0},    {root + "/a/f1", 2}, {root + "/a/sub", 0}, {root + "/a/sub/f2", 2},
      {root + "/b", 0},    {root + "/b/g1", 0}, {root + "/b/g2", 0},  {root + "/b/g3", 0},
      {root + "/h1", 0},   {root + "/h2", 0},   {root + "/link", 0},  {root + "/fifo", 0},
  };
  EXPECT_EQ(got, want);
  for (const char* name : {"/a/f1", "/a/sub/f2", "/b/g1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(item(name)->HasChangeStamp());
    EXPECT_EQ(std::make_pair(item(name)->GetChangeTime(), item(name)->GetFileNumber()), stampOf(name));
  }
}

TEST(TraverserCheckValue, CoversPermissionsAttributesOwnersAndStatusChangeWithoutSecurityData) {
  ASSERT_EQ(Testing::MissingPrograms({"touch", "chmod", "setfattr", "stat", "sleep"}), "");
  Testing::TempDir temp;
  const std::string f = temp.Join("f");
  ASSERT_EQ(Testing::RunShell("touch " + Quote(f) + " && chmod 640 " + Quote(f)), 0);
  posix_dir dir(temp.Path());
  auto value = [&] {
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator(W(u"f").c_str()));
    EXPECT_TRUE(it);
    if (!it) return 0u;
    const unsigned int permissions = it->UnixPermissions();
    const unsigned int attributes = it->DOSAttributes();
    unsigned char bytes[24];
    Common::StoreLE32(bytes, permissions);
    Common::StoreLE32(bytes + 4, attributes);
    Common::StoreLE32(bytes + 8, it->OwnerID());
    Common::StoreLE32(bytes + 12, it->GroupID());
    Common::StoreLE64(bytes + 16, static_cast<unsigned long long>(it->StatusChangeTime()));
    const unsigned int got = Traverser::CalculateModificationCrc(it.get());
    EXPECT_EQ(got, static_cast<unsigned int>(crc32(0L, bytes, sizeof bytes)));
    EXPECT_FALSE(it->IsErrorPending());
    return got;
  };
  const unsigned int before = value();
  // A new extended attribute moves only the status change time.
  const std::string mtime = Testing::Capture("stat -c %Y " + Quote(f));
  ASSERT_EQ(Testing::RunShell("sleep 0.01 && setfattr -n user.k -v v " + Quote(f)), 0);
  EXPECT_EQ(Testing::Capture("stat -c %Y " + Quote(f)), mtime);
  EXPECT_NE(value(), before);
}

// A local directory whose listing of the directories named in `plan` fails:
// after `afterEntries` entries (0: the listing cannot be made), `times`
// times over.
struct FailurePlan {
  std::map<std::string, std::pair<int, int>> dirs;  // name -> (afterEntries, times)
};

class FailingIterator : public idir_iterator_delegate {
 public:
  FailingIterator(i_dir::iterator* wrapped, int after) : idir_iterator_delegate(wrapped), m_left(after) {}
  void Next() override {
    idir_iterator_delegate::Next();
    if (!IsErrorPending() && --m_left <= 0)
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  }

 private:
  int m_left;
};

class FailingDir : public rio_dir_delegate {
 public:
  FailingDir(const std::string& path, FailurePlan* plan)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_plan(plan) {}
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = U8(WString(name));
    return new FailingDir(sub == "." ? m_path : m_path + "/" + sub, m_plan);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new FailingDir(m_path + "/" + U8(WString(entry->FileName())), m_plan);
  }
  iterator* GetIterator() override {
    const std::string name = m_path.substr(m_path.rfind('/') + 1);
    auto found = m_plan->dirs.find(name);
    if (found == m_plan->dirs.end() || found->second.second <= 0) return rio_dir_delegate::GetIterator();
    --found->second.second;
    if (found->second.first == 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_OPEN_ERROR));
      return nullptr;
    }
    iterator* inner = rio_dir_delegate::GetIterator();
    return inner ? new FailingIterator(inner, found->second.first) : nullptr;
  }

 private:
  std::string m_path;
  FailurePlan* m_plan;
};

TEST_F(TraverserTree, AFailingListingIsReportedThenRetriedOrSkipped) {
  Store store;
  {
    posix_dir source(root);
    Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    Walk(walk);
  }
  // Items of a later point start unvisited, as a loaded tree does.
  for (auto it = store.get()->Begin(); it.IsValid(); ++it)
    if (std::shared_ptr<Item> item = *it) item->SetVisited(false);

  // "b" fails after its first entry, twice: the first failure is skipped,
  // the walk then goes on past b and ends.
  FailurePlan plan;
  plan.dirs["b"] = {1, 1};
  plan.dirs["sub"] = {0, 1};  // a/sub cannot be listed once
  FailingDir source(root, &plan);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  std::vector<Seen> seen;
  std::vector<std::string> failures;
  Common::Error error = walk.GetError();
  ASSERT_TRUE(error.IsSuccess());
  while (!walk.IsDone()) {
    if (error.Failed()) {
      ASSERT_EQ(error.GetCode(), File::kReadError);
      ASSERT_NE(walk.PendingFailure(), Traverser::Failure::kNone);
      EXPECT_TRUE(error.Contains(File::kAccessDenied) || error.GetSuberror().GetCode() == File::kReadError);
      EXPECT_TRUE(walk.FailureDir());
      EXPECT_TRUE(walk.FailureEntry());
      failures.push_back(U8(walk.FailurePath()));
      error = Common::Error();
      // The unlistable directory is retried and then lists; b is skipped.
      if (U8(walk.FailurePath()).ends_with("/sub")) walk.RetryFailure(&error);
      else walk.SkipFailure(&error);
      continue;
    }
    const std::shared_ptr<Traverser::Node> node = walk.GetNode();
    ASSERT_TRUE(node);
    seen.push_back({U8(node->GetItem()->GetFullPath()), node->GetItem()->GetStatus(), true, {}, node->OwnsDir()});
    walk.DoNext(&error);
  }
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{root + "/a/sub", root + "/b"}));
  const std::map<std::string, unsigned int> got = Statuses(seen);
  EXPECT_EQ(got.count(root + "/a/sub/f2"), 1u);  // listed on the retry
  EXPECT_EQ(got.count(root + "/h1"), 1u);        // the walk went on after b
  // b's entries: one met before the failure, the others kept as they were.
  int met = 0;
  for (const char* name : {"/b/g1", "/b/g2", "/b/g3"}) met += static_cast<int>(got.count(root + name));
  EXPECT_EQ(met, 1);
  EXPECT_EQ(walk.KeptItems().size(), 2u);
  for (const std::shared_ptr<Item>& kept : walk.KeptItems()) {
    EXPECT_TRUE(kept->IsVisited());
    EXPECT_EQ(kept->GetStatus(), Archive::Header::kStatusUnchanged);
    EXPECT_EQ(U8(kept->GetFullPath()).rfind(root + "/b/", 0), 0u) << U8(kept->GetFullPath());
  }
}

// A first point looks nothing up in its empty store, until a retry lists
// a directory again: the entries met before the failure are then the items
// this walk made, met again, never a second item of the same path.
TEST_F(TraverserTree, AFirstWalkRetryingAListingMeetsItsOwnItemsAgain) {
  Store store;
  FailurePlan plan;
  plan.dirs["b"] = {1, 1};  // b fails after its first entry, once
  FailingDir source(root, &plan);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  std::map<std::string, std::vector<std::shared_ptr<Item>>> met;
  int failures = 0;
  Common::Error error = walk.GetError();
  ASSERT_TRUE(error.IsSuccess());
  while (!walk.IsDone()) {
    if (error.Failed()) {
      ASSERT_EQ(walk.PendingFailure(), Traverser::Failure::kDirectory);
      ++failures;
      error = Common::Error();
      walk.RetryFailure(&error);
      continue;
    }
    const std::shared_ptr<Traverser::Node> node = walk.GetNode();
    ASSERT_TRUE(node);
    // Held, and taken as written, as the backup holds a file handed over.
    node->GetItem()->SetBackuped(true);
    met[U8(node->GetItem()->GetFullPath())].push_back(node->GetItem());
    walk.DoNext(&error);
  }
  EXPECT_EQ(failures, 1);
  std::vector<std::string> paths;
  int again = 0;
  for (const auto& [path, items] : met) {
    paths.push_back(path);
    for (const std::shared_ptr<Item>& item : items) EXPECT_EQ(item.get(), items.front().get()) << path;
    if (items.size() > 1) {
      EXPECT_EQ(path.rfind(root + "/b/", 0), 0u) << path;
      ++again;
    }
  }
  EXPECT_EQ(again, 1);
  EXPECT_EQ(paths, Find());
  EXPECT_EQ(store.get()->Count(), static_cast<long long>(paths.size()));
}

// The same walk letting each item go as soon as it is met: what the retry
// lists again must then come back from the store's index, as the item the
// walk made (and wrote back), not as a new one.
TEST_F(TraverserTree, AFirstWalkRetryingAListingFindsTheItemsItLetGoInTheIndex) {
  Store store;
  FailurePlan plan;
  plan.dirs["b"] = {1, 1};
  FailingDir source(root, &plan);
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  std::map<std::string, int> met;
  int failures = 0;
  Common::Error error = walk.GetError();
  ASSERT_TRUE(error.IsSuccess());
  while (!walk.IsDone()) {
    if (error.Failed()) {
      ++failures;
      error = Common::Error();
      walk.RetryFailure(&error);
      continue;
    }
    std::shared_ptr<Item> item = walk.GetNode()->GetItem();
    const std::string path = U8(item->GetFullPath());
    // Met again, the item is the one written back: a new one is not
    // backed up.
    if (++met[path] > 1) {
      EXPECT_TRUE(item->IsBackuped()) << path;
    }
    item->SetBackuped(true);
    item.reset();
    walk.DoNext(&error);
  }
  EXPECT_EQ(failures, 1);
  int again = 0;
  std::vector<std::string> paths;
  for (const auto& [path, times] : met) {
    paths.push_back(path);
    if (times > 1) ++again;
  }
  EXPECT_EQ(again, 1);
  EXPECT_EQ(paths, Find());
  EXPECT_EQ(store.get()->Count(), static_cast<long long>(paths.size()));
}

TEST(TraverserSource, ASourceThatCannotBeListedIsReported) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(temp.Join("src")) + " && touch " + Quote(temp.Join("src/f"))), 0);
  FailurePlan plan;
  plan.dirs["src"] = {0, 5};
  FailingDir source(temp.Join("src"), &plan);
  Store store;
  Traverser walk(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = walk.GetError();
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_TRUE(error.Contains(File::kAccessDenied));
  EXPECT_TRUE(walk.IsDone());
  EXPECT_EQ(walk.PendingFailure(), Traverser::Failure::kDirectory);
  Common::Error skip;
  walk.SkipFailure(&skip);
  EXPECT_TRUE(skip.IsSuccess());
  EXPECT_TRUE(walk.IsDone());

  // An empty source is a walk that is done at once, without an error.
  Testing::TempDir empty;
  posix_dir none(empty.Path());
  Traverser quiet(store.get(), &none, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(quiet.GetError().IsSuccess());
  EXPECT_TRUE(quiet.IsDone());
}

// The folders the walk lists say whether they are of the host's own tree,
// also when chosen through a selection: only those may be read again by
// their paths on the host, where a folder of an ext4 image's driver names
// another folder or none.
TEST(TraverserListedFolders, SayWhetherTheyAreOfTheHostsOwnTree) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "mkfs.ext4"}), "");
  Testing::TempDir temp;
  const std::string stage = temp.Join("stage"), image = temp.Join("image.img");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(stage + "/a/sub") + " " + Quote(stage + "/b") + " && mkfs.ext4 -q -F -d " +
                              Quote(stage) + " " + Quote(image) + " 8M"),
            0);
  ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kExt, &MountExt2FileSystemImplementation));
  std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
  ASSERT_TRUE(disk);
  std::unique_ptr<rio_dir> served(MountAnyFileSystem.Mount(std::move(disk)));
  ASSERT_TRUE(served);
  posix_dir host(stage);
  ArchiveTest::KeepAll filter;
  for (const bool selected : {false, true}) {
    for (ri_dir* dir : {static_cast<ri_dir*>(&host), static_cast<ri_dir*>(served.get())}) {
      const bool native = dir == &host;
      SCOPED_TRACE(std::string(native ? "the host's folder" : "the image's folder") + (selected ? ", chosen" : ""));
      std::unique_ptr<ri_dir> selection;
      if (selected) {
        Common::Error error;
        selection.reset(Archive::CreateSelectedDir({{dir, nullptr}}, filter, nullptr, &error, false, false, false,
                                                   nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(selection) << error.GetCode();
      }
      Store store;
      Traverser walk(store.get(), selected ? selection.get() : dir, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
      Common::Error failure;
      Walk(walk, &failure);
      ASSERT_TRUE(failure.IsSuccess()) << U8(failure.GetText());
      // The source, a, a/sub, b (and the image's lost+found).
      EXPECT_GE(walk.ListedFolders().size(), 4u);
      for (const Traverser::ListedPath& folder : walk.ListedFolders()) EXPECT_EQ(folder.native, native) << folder.path;
    }
  }
}

}  // namespace traverser_test
