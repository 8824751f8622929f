// The restore engine over real trees: a tree made with coreutils and attr is
// backed up by the backup engine, changed and backed up again; each point is
// restored into an empty confined folder and compared with a cp -a copy of
// the tree at that time by diff, stat, getfattr and the hard-link groups.
// Over prepared targets the overwrite options are judged by stat and cmp;
// names that would leave the target are refused with the item named.

#include "archive/restorer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/backuper.h"
#include "archive/dedup_store.h"
#include "archive/depository.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/pit.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "point_backup_util.h"
#include "read_test_util.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "common/thread.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "testing/child_process.h"
#include "testing/fdisk_disks.h"
#include "testing/hex_text.h"
#include "testing/linked_driver.h"
#include "testing/memory_file.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace restorer_test {

using Archive::Depository;
using Archive::PitImpl;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::Quote;
using ArchiveTest::W;

std::unique_ptr<Manager> NewManager(unsigned int number, long long offset, Archive::IncrementType type,
                                    std::shared_ptr<Archive::Header::Item> previous,
                                    const std::list<PitImpl*>* earlier) {
  return ArchiveTest::NewPointManager(0xA0, number, offset, type, std::move(previous), earlier);
}

using ArchiveTest::BackUpTree;

std::string Text(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(code) + " " + Common::WStringToUtf8(e.GetText());
    if (const unsigned short* path = e.GetWString("Path")) out += " [" + Common::WStringToUtf8(Common::WString(path)) + "]";
    out += "; ";
  }
  return out;
}

// The tree at both points, the copies cp -a made of it, and the archive.
struct Built {
  Testing::TempDir temp;
  std::string src;
  std::string bytes;
  bool ok = false;
  std::string why;
};


const Built& TheArchive() {
  // Goes at the program's end, and its folder with it.
  static const std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    const std::string missing = Testing::MissingPrograms({"mkdir", "printf", "head", "ln", "mkfifo", "chmod", "touch", "setfattr", "getfattr",
                                                        "find", "stat", "sort", "sed", "cp", "mv", "rm", "cmp", "diff", "awk"});
    if (!missing.empty()) {
      b->why = "missing " + missing;
      return b;
    }
    const std::string top = b->temp.Path();
    b->src = top + "/src";
    if (Testing::RunShell("cd " + Quote(top) +
                          " && mkdir -p src/d/e src/work src/empty src/deep/a/b/c"
                          " && printf abcd > src/d/f && head -c 300000 /dev/urandom > src/big"
                          " && printf x > 'src/with space' && printf y > src/d/e/g && printf w > src/work/x"
                          " && printf z > src/deep/a/b/c/leaf && : > src/zero"
                          " && ln -s d src/link && ln -s missing src/dangling && mkfifo src/fifo"
                          " && printf h > src/h1 && ln src/h1 src/h2 && ln src/h1 src/d/h3"
                          " && chmod 640 src/d/f && chmod 711 src/d/e && chmod 1777 src/empty && chmod 755 src/work"
                          " && setfattr -n user.colour -v blue src/d/f && setfattr -n user.flag src/big"
                          " && touch -h -d '2019-05-06 07:08:09' src/link"
                          " && touch -d '2020-01-02 03:04:05' src/d/e/g src/d/e src/deep/a"
                          " && cp -a src ref0") != 0) {
      b->why = "the tree could not be made (do extended attributes work here?)";
      return b;
    }
    Testing::ScriptedArchiveFile first;
    Common::Error error = BackUpTree(first, b->src, NewManager(0, 0, Archive::kFull, nullptr, nullptr), 0);
    if (error.Failed()) {
      b->why = "the first backup failed: " + Text(error);
      return b;
    }
    if (Testing::RunShell("cd " + Quote(top) +
                          " && rm src/d/e/g && rm -r src/work && printf new > src/d/added && mv src/big src/big2"
                          " && chmod 600 src/h1 && printf more >> src/d/f && setfattr -n user.colour -v red src/d/f"
                          " && setfattr -x user.flag src/big2 && mkdir src/empty/now && rm src/h2"
                          " && cp -a src ref1") != 0) {
      b->why = "the tree could not be changed";
      return b;
    }
    const std::string bytes0 = first.Data();
    Testing::MemoryFile earlier(bytes0);
    Depository depository(&earlier, error, nullptr);
    PitImpl* zero = error.IsSuccess() ? depository.GetPit(0, error) : nullptr;
    std::shared_ptr<Archive::Header::Item> root = zero ? zero->GetHeader()->GetTree(error) : nullptr;
    if (!root) {
      b->why = "the first point cannot be read back";
      return b;
    }
    const long long start = static_cast<long long>(bytes0.size());
    Testing::ScriptedArchiveFile second(bytes0);
    second.SeekEnd(0);
    error = BackUpTree(second, b->src, NewManager(1, start, Archive::kIncremental, root, &depository.GetPits()), start);
    if (error.Failed()) {
      b->why = "the second backup failed: " + Text(error);
      return b;
    }
    b->bytes = second.Data();
    b->ok = true;
    return b;
  }();
  return *built;
}

// One point of the archive restored as the facade builds the engine: the
// point's tree root, the archive file and its size on disk.
struct Restore {
  Restore(const std::string& bytes, unsigned int point) : file(bytes), depository(&file, error, nullptr) {
    if (error.Failed()) return;
    pit = depository.GetPit(point, error);
    if (pit) root = pit->GetHeader()->GetTree(error);
  }
  // `ready` sees the restorer before it runs, `finished` after, while it
  // still exists (a thread `ready` started that uses it ends there).
  Common::Error Run(const std::string& target, unsigned int options, Archive::RestoreCallback* callback = nullptr,
                    const std::function<void(Archive::Restorer&)>& ready = {},
                    const std::function<void()>& finished = {}) {
    Common::Error opened;
    std::unique_ptr<confined_dir> dir(confined_dir::Open(target, opened));
    if (!dir) return opened;
    const long long size = root->CalcItemsSizeOnDiskRecursively();
    Archive::Restorer restorer(0, root, &file, dir.get(), options, static_cast<unsigned long long>(size), nullptr,
                               nullptr, callback, nullptr, nullptr, nullptr);
    if (ready) ready(restorer);
    const Common::Error result = restorer.Execute();
    if (finished) finished();
    return result;
  }
  // The point's tree could be read, or why not.
  testing::AssertionResult Opened() const {
    if (root) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the point cannot be read back: " << Text(error);
  }
  Testing::MemoryFile file;
  Common::Error error;
  Depository depository;
  PitImpl* pit = nullptr;
  std::shared_ptr<Archive::Header::Item> root;
};

// `src` backed up into `file` as a first, full point, or why not.
testing::AssertionResult StoredFull(Testing::ScriptedArchiveFile& file, const std::string& src) {
  const Common::Error backed = BackUpTree(file, src, NewManager(0, 0, Archive::kFull, nullptr, nullptr), 0);
  if (backed.IsSuccess()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the backup failed: " << Text(backed);
}

// What the tools say of a tree: equal strings for equal trees.
std::string Describe(const std::string& dir) {
  const std::string in = "cd " + Quote(dir) + " && ";
  return Testing::Capture(in + "find . -mindepth 1 ! -type l -exec stat -c '%n %s %a %u %g %Y %F' {} + | LC_ALL=C sort") +
         Testing::Capture(in + "find . -mindepth 1 -type l -exec stat -c '%n %s %u %g %F' {} + | LC_ALL=C sort") +
         Testing::Capture(in + "getfattr -R -d -m - . 2>/dev/null") +
         Testing::Capture(in + "find . -links +1 ! -type d -printf '%P %n\\n' | LC_ALL=C sort");
}

std::string HardLinkGroups(const std::string& dir) {
  return Testing::Capture("cd " + Quote(dir) +
                          " && find . -links +1 ! -type d -printf '%i %P\\n' | LC_ALL=C sort | "
                          "awk '{ if ($1 != last) printf \"\\n\"; printf \"%s \", $2; last = $1 }'");
}

TEST(Restorer, EachPointRestoredIntoAnEmptyFolderEqualsItsCopy) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  const std::string top = b.temp.Path();
  for (unsigned int run : {0u, 1u, 2u, 3u}) {
    const unsigned int point = run % 2;
    const unsigned int order = run < 2 ? 0 : Archive::kRestoreArchiveOrder;
    SCOPED_TRACE(testing::Message() << "point " << point << " options " << order);
    Restore restore(b.bytes, point);
    ASSERT_TRUE(restore.Opened());
    const std::string out = top + "/out" + std::to_string(run);
    const std::string ref = top + "/ref" + std::to_string(point);
    ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)), 0);
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot | order);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(ref) + " " + Quote(out)), 0);
    EXPECT_EQ(Describe(out), Describe(ref));
    EXPECT_EQ(HardLinkGroups(out), HardLinkGroups(ref));
    // No temporary name and no swap file stays behind.
    EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*~*' -o -name '*.TMP'"), "");
  }
}

// The folders an item shares with the one before it are not walked again:
// a chain deeper than the levels kept open, with files at every side of
// that bound, and folders whose names sort among each other's contents
// ("x" < "x-y" < "x/..." < "x.z"), restore in tree and archive order as
// they stood.
TEST(Restorer, ADeepChainAndFoldersNamedAlikeRestoreAsTheyStood) {
  ASSERT_EQ(Testing::MissingPrograms({"bash", "mkdir", "printf", "diff", "find", "stat", "sort", "getfattr"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && cd " + Quote(src) +
                              " && d=. && for i in $(seq -w 0 69); do d=$d/l$i; mkdir $d;"
                              " case $i in 00|10|62|63|64|65|69) printf $i > $d/f;; esac; done"
                              " && mkdir -p x/a x/b x-y x.z/c && printf a > x/a/f && printf y > x-y/f"
                              " && printf b > x/b/f && printf z > x.z/c/f && printf t > x/top && printf r > rest"),
            0);
  Testing::ScriptedArchiveFile file;
  ASSERT_TRUE(StoredFull(file, src));
  for (const unsigned int order : {0u, Archive::kRestoreArchiveOrder}) {
    SCOPED_TRACE(order);
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.Opened());
    const std::string out = temp.Path() + "/out" + std::to_string(order);
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out)), 0);
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot | order);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(src) + " " + Quote(out)), 0);
    EXPECT_EQ(Describe(out), Describe(src));
    EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*~*' -o -name '*.TMP'"), "");
  }
}

// A chain of `depth` folders below `top`, made through descriptors as its
// paths pass PATH_MAX: each named "d", every `markEvery`th "m" (0: none),
// which a diff of the part above it leaves out; a file at every level
// that `fileEvery` divides, `top` itself (level 0) included, so that the
// chain is not the restore's common root. False when a call failed.
bool MakeChain(const std::string& top, unsigned int depth, unsigned int markEvery, unsigned int fileEvery) {
  int at = -1;
  for (unsigned int level = 0; level <= depth; ++level) {
    const char* name = markEvery != 0 && level % markEvery == 0 ? "m" : "d";
    int sub = level == 0 ? ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
              : ::mkdirat(at, name, 0755) == 0 ? ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                : -1;
    if (sub >= 0 && fileEvery != 0 && level % fileEvery == 0) {
      const int file = ::openat(sub, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const std::string text = "level " + std::to_string(level) + "\n";
      if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(sub);
        sub = -1;
      }
      if (file >= 0) ::close(file);
    }
    if (at >= 0) ::close(at);
    at = sub;
    if (at < 0) return false;
  }
  ::close(at);
  return true;
}

// `diff -r` of two chains MakeChain made with marks, which it cannot take
// whole past PATH_MAX: the part above the first mark, then below each mark
// down to the next, each reached through /proc/PID/fd of a descriptor of
// the mark's folder in either tree. 0 when every part is equal.
int DiffChains(const std::string& a, const std::string& b, unsigned int depth, unsigned int markEvery) {
  int status = Testing::RunShell("diff -r --no-dereference -x m " + Quote(a) + " " + Quote(b));
  int fa = ::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (unsigned int level = 1; level <= depth && fa >= 0 && fb >= 0 && status == 0; ++level) {
    const char* name = level % markEvery == 0 ? "m" : "d";
    const int na = ::openat(fa, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int nb = ::openat(fb, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fa);
    ::close(fb);
    fa = na;
    fb = nb;
    if (fa >= 0 && fb >= 0 && level % markEvery == 0)
      status = Testing::RunShell("diff -r --no-dereference -x m " + self + std::to_string(fa) + "/. " + self +
                                 std::to_string(fb) + "/.");
  }
  if (fa < 0 || fb < 0) status = -1;
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return status;
}

std::atomic<unsigned int> g_folderOpens{0};
void CountFolderOpen(const char*) { g_folderOpens.fetch_add(1); }

// Each folder of a chain deeper than any fixed number of levels is reached
// from its parent's open folder and opened once, the files at every level
// restored on the way back up included; under a small descriptor budget
// the walk opens a folder again at most once per budget's worth of levels
// it climbs, never once per item.
TEST(Restorer, EveryFolderOfADeepChainIsOpenedOnceAndABudgetBoundsTheReopens) {
  ASSERT_EQ(Testing::MissingPrograms({"diff"}), "");
  constexpr unsigned int kDepth = 300;
  Testing::TempDir temp;
  const std::string src = temp.Path() + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(MakeChain(src, kDepth, 0, 1));
  Testing::ScriptedArchiveFile file;
  const Common::Error backed = BackUpTree(file, src, NewManager(0, 0, Archive::kFull, nullptr, nullptr), 0);
  ASSERT_TRUE(backed.IsSuccess()) << Text(backed);
  struct Case {
    std::size_t budget;
    unsigned int most;
  };
  // Past a budget B of open levels a climb of the chain walks down from
  // the start again once per B levels: D * D / B opens at most beside D.
  // (Levels kept open for the next item alone, the walk opened D * D / 2.)
  const Case cases[] = {{0, kDepth}, {16, kDepth + kDepth * kDepth / 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.root) << Text(restore.error);
    const std::string out = temp.Path() + "/out" + std::to_string(c.budget);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    g_folderOpens = 0;
    Archive::SetWalkedFoldersBudget(c.budget);
    Archive::SetFolderWalkSeam(CountFolderOpen);
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot);
    Archive::SetFolderWalkSeam(nullptr);
    Archive::SetWalkedFoldersBudget(0);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_GE(g_folderOpens.load(), kDepth);
    EXPECT_LE(g_folderOpens.load(), c.most);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(src) + " " + Quote(out)), 0);
  }
}

bool InPrivateMounts(const std::function<void()>& body);

// A tree 3,000 folders deep, its paths twice PATH_MAX long, restores as it
// stood. Both trees are on a tmpfs of their own: what is judged is the
// depth, and on the disk the folders' making, restore and compare took
// twice the time.
TEST(Restorer, AChainThreeThousandFoldersDeepRestoresAsItStood) {
  ASSERT_EQ(Testing::MissingPrograms({"diff"}), "");
  constexpr unsigned int kDepth = 3000, kMarkEvery = 1000;
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    ASSERT_EQ(Testing::RunShell("mount -t tmpfs -o size=256M none " + Quote(temp.Path())), 0);
    const std::string src = temp.Path() + "/src";
    const std::string out = temp.Path() + "/out";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_TRUE(MakeChain(src, kDepth, kMarkEvery, 250));
    Testing::ScriptedArchiveFile file;
    const Common::Error backed = BackUpTree(file, src, NewManager(0, 0, Archive::kFull, nullptr, nullptr), 0);
    ASSERT_TRUE(backed.IsSuccess()) << Text(backed);
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.root) << Text(restore.error);
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(DiffChains(src, out, kDepth, kMarkEvery), 0);
    // The comparison reaches the bottom: a file put there is a difference.
    int bottom = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (unsigned int level = 1; level <= kDepth && bottom >= 0; ++level) {
      const int sub = ::openat(bottom, level % kMarkEvery == 0 ? "m" : "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(bottom);
      bottom = sub;
    }
    ASSERT_GE(bottom, 0);
    const int extra = ::openat(bottom, "extra", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(bottom);
    ASSERT_GE(extra, 0);
    ::close(extra);
    EXPECT_NE(DiffChains(src, out, kDepth, kMarkEvery), 0);
  }));
}

TEST(Restorer, OriginalLocationWithTheCommonRootIsRefusedBeforeAnyItem) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  Testing::TempDir target;
  const Common::Error error =
      restore.Run(target.Path(), Archive::kRestoreOriginalLocation | Archive::kRestoreCommonRoot);
  EXPECT_EQ(error.GetCode(), File::kInvalidUsage) << Text(error);
  EXPECT_EQ(Testing::Capture("find " + Quote(target.Path()) + " -mindepth 1"), "");
}

}  // namespace restorer_test

namespace restorer_test {

// Runs `body` in a child with a mount namespace of its own, so whatever it
// mounts goes with it; false when the child failed.
bool InPrivateMounts(const std::function<void()>& body) {
  std::fflush(nullptr);
  // The child gets a copy of the thread pool but none of its threads (an
  // earlier test's copies may have left idle or ended workers): with the
  // pool ended first, the child starts threads of its own.
  Common::ThreadPool::Shutdown();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
      ::_exit(3);
    }
    Testing::RunInChild(body);
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Watcher : public Archive::RestoreCallback {
 public:
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int percent, unsigned long long, unsigned long long) override {
    if (percent > highest) highest = percent;
    ++reports;
  }
  bool OnScheduleRename(rio_dir*, const Common::WString&, const Common::WString&) override { return true; }
  void OnBeforeRestoreItem(i_dir*, const Common::WString&) override {
    if (++seen == cancelAt && operation) operation->Cancel();
  }
  Archive::Operation* operation = nullptr;
  int cancelAt = -1;
  int seen = 0;
  unsigned int highest = 0;
  int reports = 0;
};

// Stored items copied into a tree of crafted paths and names: the data stays
// that of the archive's file "d/f".
struct Crafted {
  explicit Crafted(Restore& restore) : source(restore) {
    root = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
    // The root item owns the store it is the root of.
    store = new Archive::Header::DataBaseTreeHolder();
    EXPECT_TRUE(store->InsertItem(Common::WString(), root));
  }
  // The item's name is the last piece of its path in the store.
  // `group`: the stored hard-link group (0 none); `size`: a recorded size
  // to put in place of the real one.
  void Add(const Common::WString& path, const std::string& from = "/d/f", unsigned int group = 0,
           const long long* size = nullptr) {
    const Built& b = TheArchive();
    std::shared_ptr<Archive::Header::Item> real =
        source.root->GetStore()->Get(Common::Utf8ToWString(b.src + from));
    ASSERT_TRUE(real) << from;
    std::shared_ptr<Archive::Header::Item> item = real->CloneSingleItem();
    item->SetInodeId(group);
    if (size) {
      item->SetSize(*size);
      item->SetSizeOnDisk(*size);
    }
    ASSERT_TRUE(store->InsertItem(path, item)) << Common::WStringToUtf8(path);
  }
  Common::Error Run(const std::string& target, unsigned int options, Archive::RestoreCallback* callback = nullptr) {
    Common::Error opened;
    std::unique_ptr<confined_dir> dir(confined_dir::Open(target, opened));
    if (!dir) return opened;
    const long long size = root->CalcItemsSizeOnDiskRecursively();
    Archive::Restorer restorer(0, root, &source.file, dir.get(), options, static_cast<unsigned long long>(size),
                               nullptr, nullptr, callback, nullptr, nullptr, nullptr);
    return restorer.Execute();
  }
  Restore& source;
  Archive::Header::DataBaseTreeHolder* store;
  std::shared_ptr<Archive::Header::Item> root;
};

Common::WString WithNul() {
  Common::WString name = W(u"/x/ab");
  name.insert(name.begin() + 4, 0);
  return name;
}

// Everything beside the target: equal strings while nothing changed there.
std::string Beside(const std::string& top) {
  return Testing::Capture("cd " + Quote(top) + " && find sentinel -exec stat -c '%n %s %a %Y %i' {} + | LC_ALL=C sort"
                          " && find sentinel -type f -exec sha256sum {} + | LC_ALL=C sort && ls -a");
}

TEST(Restorer, CraftedNamesEndInARefusalNamingTheItemOrInsideTheTarget) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  struct Case {
    const char* what;
    Common::WString path;
    unsigned int options;
    bool refused;  // else restored inside the target
    bool byThePathRule = true;
  } cases[] = {
      {"a name of ..", W(u"/x/.."), Archive::kRestoreOriginalLocation, true},
      {"a name of .", W(u"/x/."), Archive::kRestoreOriginalLocation, true},
      // The item store itself cannot take the NUL: a clear failure of its index.
      {"a name with NUL", WithNul(), Archive::kRestoreOriginalLocation, true, false},
      {"a drive name", W(u"/x/C:"), Archive::kRestoreOriginalLocation, true},
      {"a climbing folder", W(u"/x/../../sentinel/f"), Archive::kRestoreOriginalLocation, true},
      {"an empty piece", W(u"/x//f"), Archive::kRestoreOriginalLocation, true},
      {"a climbing folder elsewhere", W(u"/x/../../sentinel/f"), 0, false},
      {"a drive name elsewhere", W(u"/x/C:/f"), 0, false},
      {"a name of .. elsewhere", W(u"/x/.."), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir top;
    ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir T sentinel && printf keep > sentinel/f"
                                " && touch -d '2001-01-01' sentinel/f sentinel"), 0);
    const std::string before = Beside(top.Path());
    Crafted crafted(restore);
    crafted.Add(c.path);
    const Common::Error error = crafted.Run(top.Path() + "/T", c.options);
    if (c.refused) {
      EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
      if (c.byThePathRule) {
        EXPECT_TRUE(error.Contains(File::kAccessDenied)) << Text(error);
        EXPECT_NE(Text(error).find("[/x"), std::string::npos) << Text(error);
      }
      EXPECT_EQ(Testing::Capture("find " + Quote(top.Path() + "/T") + " -mindepth 1"), "");
    } else {
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
      EXPECT_EQ(Testing::Capture("find " + Quote(top.Path() + "/T") + " -type f | wc -l"), "1\n");
    }
    EXPECT_EQ(Beside(top.Path()), before);
  }
}

TEST(Restorer, CraftedLinkGroupsAndSizesEndInsideTheTargetOrInARefusal) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  const long long huge = 0x7FFFFFFFFFFFFFFFLL, negative = -1;
  struct Case {
    const char* what;
    std::function<void(Crafted&)> make;
    unsigned int options;
    bool refused;
    const char* inside;  // find -printf '%P %n' of T, sorted, when restored
  } cases[] = {
      // The later link's path climbs out: elsewhere the climb is dropped,
      // at the original location it is refused, and the first link stays
      // out of the sentinel either way.
      {"a link group climbing out, elsewhere",
       [](Crafted& c) {
         c.Add(W(u"/x/h1"), "/h1", 7);
         c.Add(W(u"/x/../../sentinel/h2"), "/h1", 7);
       },
       0, false, "x/h1 2\nx/sentinel/h2 2\n"},
      {"a link group climbing out, at the original location",
       [](Crafted& c) {
         c.Add(W(u"/x/h1"), "/h1", 7);
         c.Add(W(u"/x/../../sentinel/h2"), "/h1", 7);
       },
       Archive::kRestoreOriginalLocation, true, ""},
      // Recorded sizes far from the data's: the data disagrees with the
      // tree, which is damage, and nothing stays; progress stays within
      // the whole.
      {"sizes of 2^63-1 and -1",
       [&](Crafted& c) {
         c.Add(W(u"/big"), "/d/f", 0, &huge);
         c.Add(W(u"/minus"), "/d/f", 0, &negative);
       },
       0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir top;
    ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir T sentinel && printf keep > sentinel/f"
                                " && touch -d '2001-01-01' sentinel/f sentinel"), 0);
    const std::string before = Beside(top.Path());
    Crafted crafted(restore);
    c.make(crafted);
    Watcher watcher;
    const Common::Error error = crafted.Run(top.Path() + "/T", c.options, &watcher);
    if (c.refused) {
      EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
      EXPECT_EQ(Testing::Capture("find " + Quote(top.Path() + "/T") + " -mindepth 1"), "");
    } else {
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
      EXPECT_EQ(Testing::Capture("cd " + Quote(top.Path() + "/T") +
                                 " && find . -mindepth 1 ! -type d -printf '%P %n\\n' | LC_ALL=C sort"),
                c.inside);
    }
    EXPECT_LE(watcher.highest, 100u);
    EXPECT_EQ(Beside(top.Path()), before);
  }
}

TEST(Restorer, ALinkMadeByTheRestoreIsNotFollowedByALaterItemUnderImmediateRenaming) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "stat", "sha256sum"}), "");
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  Testing::TempDir top;
  EXPECT_TRUE(InPrivateMounts([&] {
    // 64 MiB: below the free-space rule, so every rename happens at once
    // and the link stands in T before the next item comes.
    ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir T sentinel && mount -t tmpfs -o size=64m none T"
                                " && printf keep > sentinel/f && touch -d '2001-01-01' sentinel/f sentinel"),
              0);
    const std::string before = Beside(top.Path());
    Crafted crafted(restore);
    crafted.Add(W(u"/a"), "/link");
    crafted.Add(W(u"/a/f"));
    const Common::Error error = crafted.Run(top.Path() + "/T", 0);
    EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
    EXPECT_EQ(Beside(top.Path()), before);
    EXPECT_EQ(Testing::Capture("find " + Quote(top.Path() + "/T") + " -mindepth 1 ! -type l"), "");
    (void)Testing::RunShell("umount " + Quote(top.Path() + "/T"));
  }));
}

// A link item with the immutable inode flag (0x10) and times stored, built
// by python3: the link is made with its own times, its target outside the
// target folder gets neither the flag nor the times, and the link no flag.
TEST(Restorer, ALinksStoredFlagsAndTimesNeverReachWhatItPointsTo) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "mount", "umount", "lsattr", "stat", "readlink", "touch"}), "");
  Testing::TempDir top;
  const std::string runs = top.Path() + "/runs";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(runs) + " && python3 " +
                              Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_item_runs.py") + " " +
                              Quote(runs)),
            0);
  const std::string bytes = ArchiveTest::Slurp(runs + "/link_flags");
  EXPECT_TRUE(InPrivateMounts([&] {
    // One tmpfs for the target and the victim, so inode flags work on both.
    const std::string m = top.Path() + "/m", t = m + "/T";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(m) + " && mount -t tmpfs -o size=4m none " + Quote(m) + " && cd " +
                                Quote(m) + " && mkdir T sentinel && printf keep > sentinel/victim"
                                " && touch -d '2011-01-01' sentinel/victim"),
              0);
    const auto victim = [&] {
      return Testing::Capture("cd " + Quote(m) + " && lsattr sentinel/victim && stat -c '%Y %a' sentinel/victim");
    };
    const std::string before = victim();
    auto root = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
    auto* store = new Archive::Header::DataBaseTreeHolder();  // goes with its last item
    ASSERT_TRUE(store->InsertItem(Common::WString(), root));
    auto item = std::make_shared<Archive::Header::Item>(W(u"l").c_str(), W(u"l").c_str(), 978307200000LL, 0u, 0LL,
                                                        0LL, FILE_TYPE_SYMLINK, 0LL, 0LL, 1u, 0u, W(u"").c_str());
    ASSERT_TRUE(store->InsertItem(W(u"/x/l"), item));
    item.reset();
    Testing::MemoryFile file(bytes);
    Common::Error opened;
    std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
    ASSERT_TRUE(dir) << Text(opened);
    {
      Archive::Restorer restorer(0, root, &file, dir.get(), Archive::kRestoreCommonRoot, 0, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
      const Common::Error error = restorer.Execute();
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
    }
    dir.reset();
    EXPECT_EQ(Testing::Capture("readlink " + Quote(t + "/l")), "../sentinel/victim\n");
    EXPECT_EQ(Testing::Capture("stat -c %Y " + Quote(t + "/l")), "978307200\n");
    EXPECT_EQ(victim(), before);
    EXPECT_EQ(before.substr(0, before.find(' ')).find('i'), std::string::npos) << before;
    EXPECT_EQ(Testing::RunShell("umount " + Quote(m)), 0);
  }));
}

TEST(Restorer, ALinkInTheTargetWhereTheArchiveHasAFolderIsNeverFollowed) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  Testing::TempDir top;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir T sentinel && printf keep > sentinel/f"
                              " && ln -s ../sentinel T/sub && touch -d '2001-01-01' sentinel/f sentinel"), 0);
  const std::string before = Beside(top.Path());
  Crafted crafted(restore);
  crafted.Add(W(u"/sub/f"));
  crafted.Add(W(u"/sub/g"));
  const Common::Error error = crafted.Run(top.Path() + "/T", Archive::kRestoreOriginalLocation);
  EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
  EXPECT_EQ(Beside(top.Path()), before);
  EXPECT_EQ(Testing::Capture("cd " + Quote(top.Path()) + " && find T -printf '%P %y\\n' | LC_ALL=C sort"),
            " d\nsub l\n");
}

}  // namespace restorer_test

namespace restorer_test {

TEST(Restorer, OnlySingleNamesPassThePathRule) {
  struct Case {
    Common::WString name;
    unsigned short separator;
    bool original;
    bool safe;
  } cases[] = {
      {W(u"f"), u'/', false, true},         {W(u"with space"), u'/', false, true},
      {W(u"C:"), u'/', false, true},        {W(u"C:"), u'/', true, false},
      {W(u"c:x"), u'/', true, false},       {W(u"1:x"), u'/', true, true},
      {W(u""), u'/', false, false},         {W(u"."), u'/', false, false},
      {W(u".."), u'/', true, false},        {W(u"..."), u'/', true, true},
      {W(u"a/b"), u'/', false, false},      {W(u"/abs"), u'/', true, false},
      {W(u"a\\b"), u'\\', false, false},   {W(u"a\\b"), u'/', false, true},
      {Common::WString(1, 0), u'/', false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Archive::IsSafeRestoreName(c.name, c.separator, c.original), c.safe)
        << Common::WStringToUtf8(c.name) << " original " << c.original;
}

}  // namespace restorer_test

namespace restorer_test {

// Cancels the restore before its n-th item and keeps the progress it saw.

std::string Mtime(const std::string& path) { return Testing::Capture("stat -c %Y " + Quote(path)); }

TEST(Restorer, TheOverwriteOptionsKeepOrReplaceExistingFiles) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  const std::string ref = b.temp.Path() + "/ref1";
  struct Case {
    const char* what;
    unsigned int options;
    bool newerKept;  // d/f, made newer than the stored one
    bool olderKept;  // "with space", made older
  } cases[] = {
      {"always overwrite", 0, false, false},
      {"only older ones", Archive::kRestoreOverwriteOlder, true, false},
      {"never", Archive::kRestoreNeverOverwrite, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore restore(b.bytes, 1);
    ASSERT_TRUE(restore.Opened());
    Testing::TempDir target;
    const std::string t = target.Path();
    ASSERT_EQ(Testing::RunShell("cd " + Quote(t) + " && mkdir d && printf NEWER > d/f && touch -d '2037-01-01' d/f"
                                " && printf OLDER > 'with space' && touch -d '2000-01-01' 'with space'"), 0);
    const std::string newer = Mtime(t + "/d/f"), older = Mtime(t + "/with space");
    const Common::Error error = restore.Run(t, Archive::kRestoreCommonRoot | c.options);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(ref + "/d/f") + " " + Quote(t + "/d/f")) != 0, c.newerKept);
    EXPECT_EQ(Mtime(t + "/d/f") == newer, c.newerKept);
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(ref + "/with space") + " " + Quote(t + "/with space")) != 0,
              c.olderKept);
    EXPECT_EQ(Mtime(t + "/with space") == older, c.olderKept);
    // What was not there is restored in every case.
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(ref + "/big2") + " " + Quote(t + "/big2")), 0);
  }
}

TEST(Restorer, HiddenFilesStayWhenAskedAndTheCommonRootDecidesWhereItemsGo) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  const std::string stored = ArchiveTest::Slurp(b.temp.Path() + "/ref0/d/f");
  struct Case {
    const char* what;
    unsigned int options;
    bool hiddenKept;
    const char* where;  // the folder of the items below T
  } cases[] = {
      {"overwrite", 0, false, "/x"},
      {"keep hidden", Archive::kRestoreKeepHidden, true, "/x"},
      {"common root", Archive::kRestoreCommonRoot, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir top;
    const std::string t = top.Path() + "/T", at = t + c.where;
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(at) + " && printf changed > " + Quote(at + "/.hid") +
                                " && printf changed > " + Quote(at + "/vis")),
              0);
    Crafted crafted(restore);
    crafted.Add(W(u"/x/.hid"));
    crafted.Add(W(u"/x/vis"));
    const Common::Error error = crafted.Run(t, c.options);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(ArchiveTest::Slurp(at + "/.hid"), c.hiddenKept ? "changed" : stored);
    EXPECT_EQ(ArchiveTest::Slurp(at + "/vis"), stored);
    EXPECT_EQ(Testing::Capture("find " + Quote(t) + " -type f | wc -l"), "2\n");
  }
}

TEST(Restorer, AFullTargetFailsNamingTheItemAndIsLeftEmpty) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "yes", "head", "find"}), "");
  Testing::TempDir top;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string src = top.Path() + "/src", t = top.Path() + "/T";
    // 80 MiB that compress well but leave no hole, beside small files.
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/a") + " " + Quote(t) + " && printf 1 > " +
                                Quote(src + "/a/one") + " && yes kestrom | head -c 80M > " + Quote(src + "/b-big") +
                                " && printf 3 > " + Quote(src + "/c") + " && mount -t tmpfs -o size=64m none " +
                                Quote(t)),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, src));
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.Opened());
    // Data that cannot fit beside what is there: said before anything is
    // written, with the room it needs.
    Watcher before;
    const Common::Error refused = restore.Run(t, Archive::kRestoreCommonRoot, &before);
    EXPECT_EQ(refused.GetCode(), File::kRestoreError) << Text(refused);
    EXPECT_TRUE(refused.Contains(File::kDiskFull)) << Text(refused);
    EXPECT_NE(Text(refused).find("The restore needs "), std::string::npos) << Text(refused);
    EXPECT_EQ(Testing::Capture("find " + Quote(t) + " -mindepth 1"), "");
    (void)Testing::RunShell("umount " + Quote(t));
    // Room that runs out on the way (here the inodes: the root, the
    // restore's mark in it, "a", "one"): the item it ran out on is named,
    // and nothing stays.
    ASSERT_EQ(Testing::RunShell("mount -t tmpfs -o size=200m,nr_inodes=4 none " + Quote(t)), 0);
    Restore again(file.Data(), 0);
    ASSERT_TRUE(again.Opened());
    Watcher watcher;
    const Common::Error error = again.Run(t, Archive::kRestoreCommonRoot, &watcher);
    EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
    EXPECT_TRUE(error.Contains(File::kDiskFull)) << Text(error);
    EXPECT_NE(Text(error).find("b-big"), std::string::npos) << Text(error);
    EXPECT_EQ(Testing::Capture("find " + Quote(t) + " -mindepth 1"), "");
    EXPECT_LE(watcher.highest, 100u);
    (void)Testing::RunShell("umount " + Quote(t));
  }));
}

TEST(Restorer, HostileBlockListsEndInAnErrorOrAFileInsideTheTarget) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "mount", "find", "sha256sum"}), "");
  Testing::TempDir top;
  const std::string runs = top.Path() + "/runs";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(runs) + " && python3 " +
                              Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_block_items.py") + " " +
                              Quote(runs)),
            0);
  std::map<std::string, long long> starts;
  std::istringstream manifest(ArchiveTest::Slurp(runs + "/manifest.txt"));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream words(line);
    std::string kind, name, f;
    if (!(words >> kind >> name >> f) || kind != "run" || f.rfind("f=", 0) != 0) continue;
    starts[name] = std::stoll(f.substr(2));
  }
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string t = top.Path() + "/T";
    ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir T sentinel && printf keep > sentinel/f"
                                " && touch -d '2001-01-01' sentinel/f sentinel && mount -t tmpfs -o size=64m none T"),
              0);
    const std::string before = Beside(top.Path());
    // Two sound lists first, restored as their streams read.
    for (const char* name : {"zeros10000", "at4096", "size_negative", "size_2_62", "offset_past", "offset_negative",
                             "position_negative", "position_past", "stream_count", "block_count", "hash_length",
                             "hash_length_none", "nt_huge_record", "nt_huge_other", "nt_total", "nt_longer_than_stream",
                             "nt_sparse_sized", "nt_sparse_outside", "to_the_end",
                             "version2", "not_m"}) {
      SCOPED_TRACE(name);
      const bool sound = std::string(name) == "zeros10000" || std::string(name) == "at4096";
      ASSERT_TRUE(starts.count(name));
      const std::string bytes = ArchiveTest::Slurp(runs + "/" + name);
      auto root = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
      auto* store = new Archive::Header::DataBaseTreeHolder();  // goes with its last item
      ASSERT_TRUE(store->InsertItem(Common::WString(), root));
      auto item = std::make_shared<Archive::Header::Item>(W(u"f").c_str(), W(u"f").c_str(), 1600000000000LL, 0u,
                                                          starts[name], 0LL, FILE_TYPE_REGULAR, 10LL, 10LL, 1u, 0u,
                                                          W(u"").c_str());
      item->SetBackupedByBlocks(true);
      ASSERT_TRUE(store->InsertItem(W(u"/x/f"), item));
      item.reset();
      Testing::MemoryFile file(bytes);
      Common::Error opened;
      std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
      ASSERT_TRUE(dir) << Text(opened);
      Watcher watcher;
      Archive::Restorer restorer(0, root, &file, dir.get(), Archive::kRestoreCommonRoot, 10, nullptr, nullptr,
                                 &watcher, nullptr, nullptr, nullptr);
      const Common::Error error = restorer.Execute();
      const std::string listed = Testing::Capture("find " + Quote(t) + " -mindepth 1 -printf '%P %y\\n'");
      EXPECT_EQ(error.IsSuccess(), sound) << Text(error);
      if (error.Failed()) {
        EXPECT_EQ(listed, "") << Text(error);
        EXPECT_NE(Text(error).find("[/x/f]"), std::string::npos) << Text(error);
      } else {
        EXPECT_EQ(listed, "f f\n");
        EXPECT_EQ(ArchiveTest::Slurp(t + "/f"), ArchiveTest::Slurp(runs + "/" + name + ".expect"));
      }
      EXPECT_LE(watcher.highest, 100u);
      EXPECT_EQ(Beside(top.Path()), before);
      (void)Testing::RunShell("rm -rf " + Quote(t) + "/*");
    }
    (void)Testing::RunShell("umount " + Quote(t));
  }));
}

// What the target cannot hold leaves the entry restored and is a counted
// warning naming the entry's final path: extended attributes on ramfs
// (which keeps none), links on a FAT image through the engine's driver.
TEST(Restorer, WhatTheTargetCannotHoldIsACountedWarningNamingTheEntry) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "ln", "setfattr", "mount", "umount", "mkfs.fat", "truncate",
                                      "cmp", "find", "sort", "mtype", "mdir"}),
            "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) +
                              " && mkdir src && printf one > src/a && printf two > src/b"
                              " && setfattr -n user.colour -v blue src/a && setfattr -n user.size -v 1 src/b"
                              " && ln -s a src/link && ln -s missing src/dangling"),
            0);
  Testing::ScriptedArchiveFile archive;
  ASSERT_TRUE(StoredFull(archive, src));
  Restore restore(archive.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  // The warnings' names, sorted, and the restorer's result.
  const auto run = [&](rio_dir* target, std::vector<std::string>& named) {
    auto restorer = std::make_unique<Archive::Restorer>(
        0, restore.root, &restore.file, target, Archive::kRestoreCommonRoot,
        static_cast<unsigned long long>(restore.root->CalcItemsSizeOnDiskRecursively()), nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr);
    const Common::Error error = restorer->Execute();
    const Archive::RestoreWarnings warnings = restorer->Context()->GetWarnings();
    for (const Common::WString& name : warnings.firstNames) named.push_back(Common::WStringToUtf8(name));
    std::sort(named.begin(), named.end());
    EXPECT_EQ(warnings.count, named.size());
    return error;
  };

  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string t = top.Path() + "/T";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(t) + " && mount -t ramfs none " + Quote(t)), 0);
    {
      Common::Error opened;
      std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
      ASSERT_TRUE(dir) << Text(opened);
      std::vector<std::string> named;
      const Common::Error error = run(dir.get(), named);
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
      EXPECT_EQ(named, (std::vector<std::string>{t + "/a", t + "/b"}));
    }
    EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort"),
              "a f\nb f\ndangling l\nlink l\n");
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(src + "/a") + " " + Quote(t + "/a") + " && cmp " + Quote(src + "/b") +
                                " " + Quote(t + "/b")),
              0);
    ASSERT_EQ(Testing::RunShell("umount " + Quote(t)), 0);
  }));

  const std::string image = top.Path() + "/fat.img";
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Quote(image) + " && mkfs.fat " + Quote(image) + " >/dev/null"), 0);
  {
    std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
    std::unique_ptr<rio_dir> root(MountFATFileSystem.Mount(std::move(disk)));
    ASSERT_TRUE(root);
    std::vector<std::string> named;
    const Common::Error error = run(root.get(), named);
    EXPECT_TRUE(error.IsSuccess()) << Text(error);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_NE(named[0].find("dangling"), std::string::npos) << named[0];
    EXPECT_NE(named[1].find("link"), std::string::npos) << named[1];
  }
  EXPECT_EQ(Testing::Capture("mtype -i " + Quote(image) + " ::a && mtype -i " + Quote(image) + " ::b"), "onetwo");
  EXPECT_EQ(Testing::Capture("mdir -b -i " + Quote(image) + " :: | LC_ALL=C sort"), "::/a\n::/b\n");
}

// A folder of an ext4 image, served by the engine's driver, whose path in
// its volume is also a host folder its owner made append-only: the flag is
// the host folder's, not the image's, so the restore into the image
// replaces what stands there as in any folder, without a warning.
TEST(Restorer, AFolderOfAnImageIsNotJudgedByTheHostFolderOfItsPath) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "mount", "umount", "mkfs.ext4", "chattr", "lsattr", "truncate",
                                      "debugfs", "e2fsck"}),
            "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/d") + " && printf theirs > " + Quote(src + "/d/own") +
                              " && printf e > " + Quote(src + "/e")),
            0);
  Testing::ScriptedArchiveFile archive;
  ASSERT_TRUE(StoredFull(archive, src));
  Restore restore(archive.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  EXPECT_TRUE(InPrivateMounts([&] {
    // The host folder: an ext4's, which keeps the flag.
    const std::string m = top.Path() + "/M", ext = top.Path() + "/host.img";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(m) + " && truncate -s 8M " + Quote(ext) + " && mkfs.ext4 -q -F " +
                                Quote(ext) + " && mount -o loop " + Quote(ext) + " " + Quote(m) + " && mkdir " +
                                Quote(m + "/d") + " && chattr +a " + Quote(m + "/d")),
              0);
    // The image holds the same path, M/d/own, with a file of its own.
    const std::string image = top.Path() + "/image.img", stage = top.Path() + "/stage";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(stage + m + "/d") + " && printf mine > " +
                                Quote(stage + m + "/d/own") + " && mkfs.ext4 -q -F -d " + Quote(stage) + " " +
                                Quote(image) + " 16M"),
              0);
    {
      ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kExt, &MountExt2FileSystemImplementation));
      std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
      ASSERT_TRUE(disk);
      std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(std::move(disk)));
      ASSERT_TRUE(root);
      // The target: the image's folder M, whose path is the host's M.
      std::unique_ptr<rio_dir> target(root->OpenDir(Common::Utf8ToWString(m.substr(1)).c_str()));
      ASSERT_TRUE(target);
      ASSERT_EQ(Common::WStringToUtf8(Common::WString(target->FullPath())), m + "/");
      auto restorer = std::make_unique<Archive::Restorer>(
          0, restore.root, &restore.file, target.get(), Archive::kRestoreCommonRoot,
          static_cast<unsigned long long>(restore.root->CalcItemsSizeOnDiskRecursively()), nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr);
      const Common::Error error = restorer->Execute();
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
      const Archive::RestoreWarnings warnings = restorer->Context()->GetWarnings();
      EXPECT_EQ(warnings.count, 0u);
      for (const Common::WString& name : warnings.firstNames) ADD_FAILURE() << Common::WStringToUtf8(name);
    }
    EXPECT_EQ(Testing::Capture("debugfs -R " + Quote("cat " + m + "/d/own") + " " + Quote(image) + " 2>/dev/null"),
              "theirs");
    EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Quote(image) + " >/dev/null 2>&1"), 0);
    // The host folder is as it was.
    EXPECT_EQ(Testing::Capture("lsattr -d " + Quote(m + "/d") + " | cut -c6 && ls -A " + Quote(m + "/d")), "a\n");
    EXPECT_EQ(Testing::RunShell("chattr -a " + Quote(m + "/d") + " && umount " + Quote(m)), 0);
  }));
}

// The archive file of the chunk below, which keeps how far it was read.
class FurthestReadFile : public Testing::MemoryFile {
 public:
  using Testing::MemoryFile::MemoryFile;
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    Testing::MemoryFile::Read(buffer, size, done);
    furthest = std::max(furthest, Position());
  }
  long long furthest = 0;
};

// A data chunk built by python3 that inflates to 4 GiB from 4 MiB,
// for an item that records 10 bytes, restored into a 64 MiB tmpfs beside a
// sentinel: the data streams to the file and never into memory, the full
// target ends the restore naming the item, and the target is empty again.
// The first failed write ends the inflating: the archive is read about as
// far as the 64 MiB written need (1 KiB of it a MiB), not to the chunk's
// end.
TEST(Restorer, ADataChunkInflatingTo4GiBFillsNoMemoryAndEndsInAClearError) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "mount", "umount", "find", "sha256sum", "mkfs.fat", "mdir"}), "");
  Testing::TempDir top;
  const std::string runs = top.Path() + "/runs";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(runs) + " && python3 " +
                              Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_item_runs.py") + " " +
                              Quote(runs) + " --bomb"),
            0);
  const std::string bytes = ArchiveTest::Slurp(runs + "/bomb");
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string t = top.Path() + "/T";
    ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir T sentinel && printf keep > sentinel/f"
                                " && touch -d '2001-01-01' sentinel/f sentinel && mount -t tmpfs -o size=64m none T"),
              0);
    const std::string before = Beside(top.Path());
    auto root = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
    auto* store = new Archive::Header::DataBaseTreeHolder();  // goes with its last item
    ASSERT_TRUE(store->InsertItem(Common::WString(), root));
    auto item = std::make_shared<Archive::Header::Item>(W(u"big").c_str(), W(u"big").c_str(), 1600000000000LL, 0u,
                                                        0LL, 0LL, FILE_TYPE_REGULAR, 10LL, 10LL, 1u, 0u,
                                                        W(u"").c_str());
    ASSERT_TRUE(store->InsertItem(W(u"/x/big"), item));
    item.reset();
    FurthestReadFile file(bytes);
    Common::Error opened;
    std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
    ASSERT_TRUE(dir) << Text(opened);
    Watcher watcher;
    Common::Error error;
    {
      Archive::Restorer restorer(0, root, &file, dir.get(), Archive::kRestoreCommonRoot, 10, nullptr, nullptr,
                                 &watcher, nullptr, nullptr, nullptr);
      error = restorer.Execute();
    }
    dir.reset();
    EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
    EXPECT_TRUE(error.Contains(File::kDiskFull)) << Text(error);
    EXPECT_NE(Text(error).find("big"), std::string::npos) << Text(error);
    EXPECT_EQ(Testing::Capture("find " + Quote(t) + " -mindepth 1"), "");
    EXPECT_LE(watcher.highest, 100u);
    EXPECT_LT(file.furthest, static_cast<long long>(bytes.size() / 8)) << "of " << bytes.size();
    EXPECT_EQ(Beside(top.Path()), before);
    EXPECT_EQ(Testing::RunShell("umount " + Quote(t)), 0);
  }));

  // The same into an 8 MiB FAT volume, whose driver restores the item
  // itself.
  const std::string image = top.Path() + "/fat.img";
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Quote(image) + " && mkfs.fat " + Quote(image) + " >/dev/null"), 0);
  {
    auto root = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
    auto* store = new Archive::Header::DataBaseTreeHolder();  // goes with its last item
    ASSERT_TRUE(store->InsertItem(Common::WString(), root));
    ASSERT_TRUE(store->InsertItem(
        W(u"/x/big"), std::make_shared<Archive::Header::Item>(W(u"big").c_str(), W(u"big").c_str(), 1600000000000LL,
                                                               0u, 0LL, 0LL, FILE_TYPE_REGULAR, 10LL, 10LL, 1u, 0u,
                                                               W(u"").c_str())));
    std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
    std::unique_ptr<rio_dir> fat(MountFATFileSystem.Mount(std::move(disk)));
    ASSERT_TRUE(fat);
    FurthestReadFile file(bytes);
    Common::Error error;
    {
      Archive::Restorer restorer(0, root, &file, fat.get(), Archive::kRestoreCommonRoot, 10, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
      error = restorer.Execute();
    }
    EXPECT_TRUE(error.Contains(File::kDiskFull)) << Text(error);
    EXPECT_NE(Text(error).find("big"), std::string::npos) << Text(error);
    EXPECT_LT(file.furthest, static_cast<long long>(bytes.size() / 8)) << "of " << bytes.size();
  }
  EXPECT_EQ(Testing::Capture("mdir -b -i " + Quote(image) + " :: | LC_ALL=C sort"), "");
}

// An extended attribute larger than the room an ext4 of 1 KiB blocks has
// for them (mkfs.ext4 without ea_inode answers ENOSPC with space free) is
// one the target cannot hold: a counted warning, the file and its other
// attributes restored.
TEST(Restorer, AnExtendedAttributeTooLargeForTheTargetIsACountedWarning) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "head", "tr", "setfattr", "getfattr", "mount", "umount",
                                      "mkfs.ext4", "truncate", "cmp"}),
            "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) + " && mkdir src && printf data > src/f"
                              " && setfattr -n user.big -v \"$(head -c 3000 /dev/zero | tr '\\0' b)\" src/f"
                              " && setfattr -n user.small -v x src/f"),
            0);
  Testing::ScriptedArchiveFile archive;
  ASSERT_TRUE(StoredFull(archive, src));
  Restore restore(archive.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string t = top.Path() + "/T", image = top.Path() + "/small.img";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(t) + " && truncate -s 16M " + Quote(image) +
                                " && mkfs.ext4 -q -F -b 1024 " + Quote(image) + " && mount -o loop " + Quote(image) +
                                " " + Quote(t)),
              0);
    {
      Common::Error opened;
      std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
      ASSERT_TRUE(dir) << Text(opened);
      auto restorer = std::make_unique<Archive::Restorer>(
          0, restore.root, &restore.file, dir.get(), Archive::kRestoreCommonRoot,
          static_cast<unsigned long long>(restore.root->CalcItemsSizeOnDiskRecursively()), nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr);
      const Common::Error error = restorer->Execute();
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
      const Archive::RestoreWarnings warnings = restorer->Context()->GetWarnings();
      EXPECT_EQ(warnings.count, 1u);
      ASSERT_EQ(warnings.firstNames.size(), 1u);
      EXPECT_EQ(Common::WStringToUtf8(warnings.firstNames[0]), t + "/f");
    }
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(src + "/f") + " " + Quote(t + "/f")), 0);
    EXPECT_EQ(Testing::Capture("getfattr --absolute-names -d " + Quote(t + "/f") + " | grep '^user'"),
              "user.small=\"x\"\n");
    EXPECT_EQ(Testing::RunShell("umount " + Quote(t)), 0);
  }));
}

// ntfs-3g without its permissions option takes every chown, chmod and
// access list with success and keeps none of them: the restore says so
// once, naming the mount, and the data is whole; mounted with permissions
// it keeps them, and there is no such warning. So for a point of folders
// alone, and so onto a bind mount of a folder of that file system inside
// it, which is the mount named.
TEST(Restorer, OwnersAndModesATargetTakesButDoesNotKeepAreOneWarningNamingItsMount) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "mount", "umount", "truncate", "chown", "chmod", "setfacl",
                                      "cmp", "stat", "find", "sort"}),
            "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src", dirs = top.Path() + "/dirs";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) +
                              " && mkdir src src/d && printf one > src/a && printf two > src/b && printf three > src/d/c"
                              " && chown 1234:5678 src/a && chmod 600 src/b && chmod 750 src/d"
                              " && setfacl -m u:4321:r src/d/c"
                              " && mkdir dirs dirs/e dirs/e/f dirs/g && chmod 750 dirs/e && chmod 700 dirs/e/f"
                              " && chown 1234:5678 dirs/e/f"),
            0);
  Testing::ScriptedArchiveFile files, folders;
  for (const auto& [archive, tree] : {std::pair<Testing::ScriptedArchiveFile*, std::string>{&files, src}, {&folders, dirs}}) {
    const Common::Error made = BackUpTree(*archive, tree, NewManager(0, 0, Archive::kFull, nullptr, nullptr), 0);
    ASSERT_TRUE(made.IsSuccess()) << tree << ": " << Text(made);
  }
  const std::string notKept = "were restored without their owners, permissions and access control lists";
  const struct {
    bool foldersOnly, permissions, bound;
  } cases[] = {
      {false, false, false}, {false, true, false}, {false, false, true},
      {true, false, false},  {true, true, false},  {true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.foldersOnly ? "folders alone" : "files and a folder") +
                 (c.permissions ? ", with permissions" : ", without permissions") + (c.bound ? ", into a bind mount" : ""));
    Restore restore((c.foldersOnly ? folders : files).Data(), 0);
    ASSERT_TRUE(restore.root) << Text(restore.error);
    EXPECT_TRUE(InPrivateMounts([&] {
      const std::string m = top.Path() + "/T", image = top.Path() + "/ntfs.img";
      // The bind mount stands inside the mount it binds from: the folders
      // above it up to the mount's own root are of the same file system.
      const std::string t = c.bound ? m + "/bound" : m;
      ASSERT_EQ(Testing::RunShell("rm -f " + Quote(image) + " && mkdir -p " + Quote(m) + " && truncate -s 16M " +
                                  Quote(image) + " && mkntfs -F -Q " + Quote(image) + " >/dev/null 2>&1 && ntfs-3g " +
                                  (c.permissions ? "-o permissions " : "") + Quote(image) + " " + Quote(m) +
                                  (c.bound ? " && mkdir " + Quote(m + "/inner") + " " + Quote(t) + " && mount --bind " +
                                                 Quote(m + "/inner") + " " + Quote(t)
                                           : std::string())),
                0);
      {
        Testing::RecordingTraceSink trace;
        Common::Error opened;
        std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
        ASSERT_TRUE(dir) << Text(opened);
        auto restorer = std::make_unique<Archive::Restorer>(
            0, restore.root, &restore.file, dir.get(), Archive::kRestoreCommonRoot,
            static_cast<unsigned long long>(restore.root->CalcItemsSizeOnDiskRecursively()), nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr);
        const Common::Error error = restorer->Execute();
        EXPECT_TRUE(error.IsSuccess()) << Text(error);
        const Archive::RestoreWarnings warnings = restorer->Context()->GetWarnings();
        std::vector<std::string> said;
        for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
          if (Text(e.error).find(notKept) != std::string::npos) said.push_back(Text(e.error));
        if (c.permissions) {
          EXPECT_EQ(said, std::vector<std::string>{});
        } else {
          // An early return here would leave the mount behind.
          EXPECT_EQ(said.size(), 1u) << warnings.count;
          for (const std::string& text : said) EXPECT_NE(text.find("onto " + t + " were"), std::string::npos) << text;
          std::vector<std::string> named;
          for (const Common::WString& name : warnings.firstNames) named.push_back(Common::WStringToUtf8(name));
          EXPECT_NE(std::find(named.begin(), named.end(), t), named.end()) << warnings.count;
        }
      }
      if (c.foldersOnly) {
        EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort"),
                  "e d\ne/f d\ng d\n");
      } else {
        EXPECT_EQ(Testing::RunShell("cmp " + Quote(src + "/a") + " " + Quote(t + "/a") + " && cmp " + Quote(src + "/b") +
                                    " " + Quote(t + "/b") + " && cmp " + Quote(src + "/d/c") + " " + Quote(t + "/d/c")),
                  0);
      }
      if (c.permissions) {
        EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && stat -c '%n %u:%g %a' " + (c.foldersOnly ? "e e/f" : "a b d")),
                  c.foldersOnly ? "e 0:0 750\ne/f 1234:5678 700\n" : "a 1234:5678 644\nb 0:0 600\nd 0:0 750\n");
      }
      if (c.bound) {
        EXPECT_EQ(Testing::RunShell("umount " + Quote(t)), 0);
      }
      EXPECT_EQ(Testing::RunShell("umount " + Quote(m)), 0);
    }));
  }
}

TEST(Restorer, AMountPointsContentsComeOnlyWhenAskedFor) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 0);
  ASSERT_TRUE(restore.Opened());
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    Testing::TempDir top;
    const std::string t = top.Path() + "/T";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(t)), 0);
    Crafted crafted(restore);
    crafted.Add(W(u"/x/m"), "/d");
    crafted.Add(W(u"/x/m/inner"));
    // Data of its own: the archive order keys items by their data.
    crafted.Add(W(u"/x/n"), "/with space");
    std::shared_ptr<Archive::Header::Item> mount = crafted.store->Get(W(u"/x/m"));
    ASSERT_TRUE(mount);
    mount->SetFileType(static_cast<file_type>(155));
    mount.reset();
    for (const unsigned int order : {0u, Archive::kRestoreArchiveOrder}) {
      SCOPED_TRACE(order);
      ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(t) + " && mkdir " + Quote(t)), 0);
      const Common::Error error =
          crafted.Run(t, Archive::kRestoreCommonRoot | order | (asked ? Archive::kRestoreMountPointContents : 0));
      ASSERT_TRUE(error.IsSuccess()) << Text(error);
      // The mount point is a folder of its own name, its contents in it.
      EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort"),
                asked ? "m d\nm/inner f\nn f\n" : "m d\nn f\n");
    }
  }
}

TEST(Restorer, ACanceledRestoreRollsBackAndLeavesTheTargetAsItWas) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "cp", "diff", "seq", "xargs", "touch"}), "");
  Testing::TempDir top;
  EXPECT_TRUE(InPrivateMounts([&] {
    // Everything on a roomy tmpfs: the renames wait for the commit.
    const std::string m = top.Path() + "/m", t = m + "/T", copy = m + "/copy";
    // 1,100 files stored, restored over their older selves; the walk is
    // canceled from another thread after the first thousand.
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(m) + " && mount -t tmpfs -o size=4g none " + Quote(m) + " && cd " +
                                Quote(m) + " && mkdir -p src/d && cd src/d && seq -w 1 1100 | "
                                "xargs sh -c 'for n; do printf old > f$n; done' _ && touch -d '2020-01-01' * ."
                                " && cd ../.. && touch -d '2020-01-01' src && cp -a src copy && cp -a copy T"
                                " && printf a > src/a && cd src/d && seq -w 1 1100 | "
                                "xargs sh -c 'for n; do printf new > f$n; done' _"),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, m + "/src"));
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.Opened());
    std::atomic<bool> go{false};
    struct Counting : Watcher {
      std::atomic<bool>* go;
      void OnBeforeRestoreItem(i_dir*, const Common::WString&) override {
        if (++seen == 1000) go->store(true);
      }
    } counting;
    counting.go = &go;
    std::thread canceler;
    const Common::Error error = restore.Run(
        t, Archive::kRestoreCommonRoot, &counting,
        [&](Archive::Restorer& r) {
          canceler = std::thread([&go, &r] {
            while (!go.load()) std::this_thread::yield();
            r.Cancel();
          });
        },
        // The canceler may still be inside Cancel when the run ends: it is
        // joined before the restorer goes.
        [&] {
          go.store(true);
          canceler.join();
        });
    EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kCanceled) << Text(error);
    EXPECT_GE(counting.seen, 1000);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(copy) + " " + Quote(t)), 0);
    // Files and the folders that stood before, with their modes and
    // modification times, as they were; T itself too, which took the
    // restore's mark and "a" under a temporary name.
    EXPECT_EQ(Describe(t), Describe(copy));
    EXPECT_EQ(Testing::Capture("stat -c '%a %Y' " + Quote(t)), Testing::Capture("stat -c '%a %Y' " + Quote(copy)));
    EXPECT_EQ(Testing::Capture("find " + Quote(t) + " -name '*~*'"), "");
    (void)Testing::RunShell("umount " + Quote(m));
  }));
}

// What stands in the target while a restore runs and after it ends: a
// folder the restore makes stands under a temporary name with its files
// under their own names inside until the commit, a file of a folder that
// stood waits under a temporary name (its rename at once only when short of
// space), and a failure or a cancel takes both kinds back.
TEST(Restorer, AFolderTheRestoreMakesStandsUnderATemporaryNameUntilTheCommitAndGoesWithARollback) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "umount", "find", "sort", "sed", "cat", "cp", "touch"}), "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src", before = top.Path() + "/before";
  // The target held "old" with an older "a" (and, for the failure, a file
  // where the point has the folder "zz").
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) +
                              " && mkdir -p src/new src/old src/zz before/old && printf A > src/new/a && printf B > "
                              "src/new/b && printf new > src/old/a && printf C > src/old/c && printf f > src/zz/f"
                              " && printf before > before/old/a && printf x > before/zz"
                              " && touch -d '2020-01-02' src/new/* src/old/* before/old/a before/old"),
            0);
  Testing::ScriptedArchiveFile file;
  ASSERT_TRUE(StoredFull(file, src));
  // Folders end in "/", files give their bytes; a temporary name reads
  // "~name~".
  const auto listing = [](const std::string& dir) {
    return Testing::Capture("cd " + Quote(dir) +
                            " && find . -mindepth 1 | while read -r p; do if [ -d \"$p\" ]; then echo "
                            "\"${p#./}/\"; else echo \"${p#./}=$(cat \"$p\")\"; fi; done | sed -E "
                            "'s/[0-9A-V]{7}[0-9A-X]~([^~]*)~/~\\1~/g' | LC_ALL=C sort");
  };
  const std::string restored = "new/\nnew/a=A\nnew/b=B\nold/\nold/a=new\nold/c=C\nzz/\nzz/f=f\n";
  const std::string untouched = "old/\nold/a=before\nzz=x\n";
  // The restore's mark while it runs: in each folder that stood where it
  // puts a temporary name, the made folder's own among them, none inside
  // that folder.
  const std::string mark = "~kestrom-restore~=kestrom: a restore writes into this folder under temporary names\n";
  const struct {
    const char* what;
    bool small;        // a 64 MiB tmpfs: below the free-space rule, renames at once
    bool failing;      // the file "zz" stays where the point has a folder, never overwritten
    bool cancel;       // cancelled as "old/c" comes
    std::string during;  // when "old/c" comes
    std::string after;
  } cases[] = {
      {"a new folder and one that stood", false, false, false,
       "old/\nold/a=before\nold/~a~=new\nold/" + mark + mark + "~new~/\n~new~/a=A\n~new~/b=B\n", restored},
      {"short of space", true, false, false,
       "old/\nold/a=new\nold/~a~=before\nold/" + mark + mark + "~new~/\n~new~/a=A\n~new~/b=B\n", restored},
      {"a later item fails", false, true, false,
       "old/\nold/a=before\nold/" + mark + "zz=x\n" + mark + "~new~/\n~new~/a=A\n~new~/b=B\n", untouched},
      {"cancelled", false, false, true,
       "old/\nold/a=before\nold/~a~=new\nold/" + mark + mark + "~new~/\n~new~/a=A\n~new~/b=B\n",
       "old/\nold/a=before\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(InPrivateMounts([&] {
      const std::string t = top.Path() + "/T";
      ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(t) + " && mkdir " + Quote(t) +
                                  (c.small ? " && mount -t tmpfs -o size=64m none " + Quote(t) : std::string()) +
                                  " && cp -a " + Quote(before) + "/. " + Quote(t) +
                                  (c.failing ? std::string() : " && rm " + Quote(t + "/zz"))),
                0);
      const std::string atStart = listing(t);
      Restore restore(file.Data(), 0);
      ASSERT_TRUE(restore.Opened());
      struct Looking : Watcher {
        std::function<void(const Common::WString&)> look;
        void OnBeforeRestoreItem(i_dir* dir, const Common::WString& path) override {
          look(path);
          Watcher::OnBeforeRestoreItem(dir, path);
        }
      } watcher;
      std::string during;
      watcher.look = [&](const Common::WString& path) {
        const std::string text = Common::WStringToUtf8(path);
        if (text.size() < 6 || text.compare(text.size() - 6, 6, "/old/c") != 0) return;
        during = listing(t);
        if (c.cancel) watcher.cancelAt = watcher.seen + 1;
      };
      const unsigned int options = Archive::kRestoreCommonRoot | (c.failing ? Archive::kRestoreNeverOverwrite : 0u);
      const Common::Error error =
          restore.Run(t, options, &watcher, [&](Archive::Restorer& r) { watcher.operation = &r; });
      EXPECT_EQ(during, c.during);
      EXPECT_EQ(listing(t), c.after);
      if (c.failing || c.cancel) {
        EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
        EXPECT_EQ(listing(t), atStart);
      } else {
        EXPECT_TRUE(error.IsSuccess()) << Text(error);
        // The files under their own names kept what a rename would have
        // carried: their times, here.
        EXPECT_EQ(Testing::Capture("stat -c %y " + Quote(t + "/new/a") + " | cut -c1-10"), "2020-01-02\n");
      }
      if (c.small) (void)Testing::RunShell("umount " + Quote(t));
    }));
  }
}

// A link put at a file's name in a folder the restore made (under its
// temporary name), while the restore runs (another process racing it):
// the file, written there under its own name, never goes through the link;
// it takes a temporary name instead, and the commit puts it in the link's
// place as it would replace any entry that stood. What the link points at
// is left as it was.
TEST(Restorer, AnEntryPutInAFolderTheRestoreMadeIsNeitherFollowedNorWrittenInto) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "cat", "ln"}), "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src", t = top.Path() + "/T", outside = top.Path() + "/outside";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) +
                              " && mkdir -p src/new T && printf A > src/new/a && printf B > src/new/b && printf x > src/beside"
                              " && printf mine > outside"),
            0);
  Testing::ScriptedArchiveFile file;
  ASSERT_TRUE(StoredFull(file, src));
  Restore restore(file.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  struct Racing : Watcher {
    std::string target, outside;
    bool raced = false;
    void OnBeforeRestoreItem(i_dir* dir, const Common::WString& path) override {
      const std::string text = Common::WStringToUtf8(path);
      if (text.size() >= 6 && text.compare(text.size() - 6, 6, "/new/b") == 0)
        raced = Testing::RunShell("cd " + Quote(target) + " && ln -s " + Quote(outside) + " \"$(echo ???????W~new~)/b\"") == 0;
      Watcher::OnBeforeRestoreItem(dir, path);
    }
  } racing;
  racing.target = t;
  racing.outside = outside;
  // (The file beside the folder keeps the common root at the tree's own
  // folder.)
  const Common::Error error = restore.Run(t, Archive::kRestoreCommonRoot, &racing);
  EXPECT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_TRUE(racing.raced);
  EXPECT_EQ(Testing::Capture("cat " + Quote(outside)), "mine");
  EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort && cat new/a new/b"),
            "beside f\nnew d\nnew/a f\nnew/b f\nAB");
}

// Hard links whose first name lies in a folder the restore makes (under
// its temporary name until the commit): the links beside it and in a folder
// that stood are made before that folder takes its name, and every name
// ends on the one inode, with no temporary name left.
TEST(Restorer, HardLinksWhoseFirstNameLiesInANewFolderAllEndOnOneInode) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "stat", "ln", "sort", "uniq", "wc"}), "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src", t = top.Path() + "/T";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) +
                              " && mkdir -p src/a/new src/old T/old && printf L > src/a/new/first"
                              " && ln src/a/new/first src/a/new/second && ln src/a/new/first src/old/third"),
            0);
  Testing::ScriptedArchiveFile file;
  ASSERT_TRUE(StoredFull(file, src));
  Restore restore(file.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  Watcher watcher;
  const Common::Error error = restore.Run(t, Archive::kRestoreCommonRoot, &watcher);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort"),
            "a d\na/new d\na/new/first f\na/new/second f\nold d\nold/third f\n");
  EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && stat -c '%i %h' a/new/first a/new/second old/third | uniq | wc -l"),
            "1\n");
  EXPECT_EQ(Testing::Capture("stat -c %h " + Quote(t + "/old/third")), "3\n");
}

// Where the restore's mark stands while an item is written: in the target
// and in each folder below it, as the find of one moment lists them.
class MarkWatcher : public Watcher {
 public:
  explicit MarkWatcher(std::string into) : target(std::move(into)) {}
  void OnBeforeRestoreItem(i_dir* dir, const Common::WString& path) override {
    Watcher::OnBeforeRestoreItem(dir, path);
    const unsigned short* where = dir != nullptr ? dir->FullPath() : nullptr;
    if (where == nullptr) return;
    const std::string in = Common::WStringToUtf8(Common::WString(where));
    // Only the items that lie in a folder the restore made aside.
    if (in.find("W~") == std::string::npos) return;
    seen.push_back(Common::WStringToUtf8(path) + ": " +
                   Testing::Capture("cd " + Quote(target) + " && find . -name '~kestrom-restore~' | LC_ALL=C sort | tr '\\n' ' '"));
  }
  std::string target;
  std::vector<std::string> seen;
};

// A folder the restore makes aside is a temporary name in the folder it is
// made in: the restore's mark stands there before the folder does, so that
// a killed restore's folder is known for one; inside it, where everything
// is the restore's own, no mark goes, hard links' temporary names included.
TEST(Restorer, TheMarkStandsBeforeAFolderMadeAsideAndNeverInsideIt) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "ln", "sort", "tr", "diff"}), "");
  Testing::TempDir top;
  const std::string src = top.Path() + "/src", t = top.Path() + "/T";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top.Path()) +
                              " && mkdir -p src/a/b src/c T && printf f > src/a/b/f && printf g > src/a/g"
                              " && ln src/a/g src/a/h && printf i > src/c/i"),
            0);
  Testing::ScriptedArchiveFile file;
  ASSERT_TRUE(StoredFull(file, src));
  Restore restore(file.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  MarkWatcher watcher(t);
  const Common::Error error = restore.Run(t, Archive::kRestoreCommonRoot, &watcher);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  ASSERT_FALSE(watcher.seen.empty());
  for (const std::string& moment : watcher.seen) EXPECT_EQ(moment.substr(moment.find(": ")), ": ./~kestrom-restore~ ") << moment;
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(src) + " " + Quote(t)), 0);
}

TEST(Restorer, AFailedItemRollsBackAndNamesTheItem) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Restore restore(b.bytes, 1);
  ASSERT_TRUE(restore.Opened());
  Testing::TempDir top;
  const std::string t = top.Path() + "/T";
  // A file where the archive holds the folder "d", which the restore may
  // not overwrite: its items cannot go in.
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(t) + " && printf x > " + Quote(t + "/d")), 0);
  Watcher watcher;
  const Common::Error error =
      restore.Run(t, Archive::kRestoreCommonRoot | Archive::kRestoreNeverOverwrite, &watcher);
  EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
  EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -printf '%P %y\\n' | LC_ALL=C sort"), " d\nd f\n");
  EXPECT_LE(watcher.highest, 100u);
}

// An archive whose reads are refused from a chosen byte on, as a share
// refuses them once the volume's permissions changed under its reader.
class RefusedReadsFile final : public Testing::MemoryFile {
 public:
  explicit RefusedReadsFile(std::string bytes) : MemoryFile(std::move(bytes)) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (m_from >= 0 && Position() + static_cast<long long>(size) > m_from) {
      errno = EACCES;
      SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    MemoryFile::Read(buffer, size, done);
  }
  long long m_from = -1;
};

// The archive's read refused inside a file's data is the restore's end, as
// any other failure to read the archive is: it is no item the target
// cannot hold, to be skipped with a warning while the restore answers
// success.
TEST(Restorer, AReadOfTheArchiveRefusedMidFileFailsTheRestore) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  std::ifstream big(b.temp.Path() + "/ref0/big", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(big)), std::istreambuf_iterator<char>());
  ASSERT_EQ(data.size(), 300000u);
  // Random bytes are stored as they are: a piece from the middle of the
  // file is found in the archive where the file's data lies.
  const std::size_t inside = b.bytes.find(data.substr(150000, 64));
  ASSERT_NE(inside, std::string::npos);
  RefusedReadsFile file(b.bytes);
  Common::Error error;
  Depository depository(&file, error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  PitImpl* pit = depository.GetPit(0, error);
  ASSERT_NE(pit, nullptr) << Text(error);
  std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
  ASSERT_TRUE(root) << Text(error);
  Testing::TempDir top;
  const std::string t = top.Path() + "/T";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(t)), 0);
  Common::Error opened;
  std::unique_ptr<confined_dir> dir(confined_dir::Open(t, opened));
  ASSERT_TRUE(dir) << Text(opened);
  file.m_from = static_cast<long long>(inside);
  Archive::Restorer restorer(0, root, &file, dir.get(), Archive::kRestoreCommonRoot,
                             static_cast<unsigned long long>(root->CalcItemsSizeOnDiskRecursively()), nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
  const Common::Error result = restorer.Execute();
  EXPECT_TRUE(result.Failed());
  EXPECT_TRUE(result.Contains(File::kAccessDenied)) << Text(result);
  EXPECT_EQ(restorer.Context()->GetWarnings().count, 0u);
  EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 | wc -l"), "0\n");
}

// A file of the point where the target holds a folder with entries no
// point holds (a file system mounted in it among them) never takes the
// folder's place: the restore is refused, names the folder, and leaves the
// target as it was.
TEST(Restorer, AFileWhereTheTargetHoldsAFolderWithEntriesIsRefusedAndTheFolderStays) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "umount", "find", "cat"}), "");
  Testing::TempDir top;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string src = top.Path() + "/src", t = top.Path() + "/T";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " " + Quote(t + "/x/sub/mnt") + " && printf old > " +
                                Quote(src + "/x") + " && printf newer > " + Quote(t + "/x/sub/f") +
                                " && mount -t tmpfs none " + Quote(t + "/x/sub/mnt") + " && printf precious > " +
                                Quote(t + "/x/sub/mnt/p")),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, src));
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.Opened());
    Watcher watcher;
    const Common::Error error = restore.Run(t, Archive::kRestoreCommonRoot, &watcher);
    ASSERT_TRUE(error.Failed());
    EXPECT_NE(Text(error).find("holds entries"), std::string::npos) << Text(error);
    EXPECT_NE(Text(error).find(t + "/x]"), std::string::npos) << Text(error);
    EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%y %P\\n' | sort"),
              "d x\nd x/sub\nd x/sub/mnt\nf x/sub/f\nf x/sub/mnt/p\n");
    EXPECT_EQ(Testing::Capture("cat " + Quote(t + "/x/sub/f") + " " + Quote(t + "/x/sub/mnt/p")), "newerprecious");
    (void)Testing::RunShell("umount " + Quote(t + "/x/sub/mnt"));
  }));
}

// The look for such folders before anything is written passes over the
// files of folders the target lacks, and still finds one in the folder
// after them.
TEST(Restorer, AFolderInTheWayAfterFoldersTheTargetLacksIsFound) {
  Testing::TempDir top;
  const std::string src = top.Path() + "/src", t = top.Path() + "/T";
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/a") + " " + Quote(src + "/b") + " " + Quote(src + "/c") +
                              " " + Quote(t + "/b/x") + " && printf 1 > " + Quote(src + "/a/f1") + " && printf 2 > " +
                              Quote(src + "/a/f2") + " && printf x > " + Quote(src + "/b/x") + " && printf 3 > " +
                              Quote(src + "/c/f3") + " && printf keep > " + Quote(t + "/b/x/keep")),
            0);
  Testing::ScriptedArchiveFile file;
  ASSERT_TRUE(StoredFull(file, src));
  Restore restore(file.Data(), 0);
  ASSERT_TRUE(restore.Opened());
  Watcher watcher;
  const Common::Error error = restore.Run(t, Archive::kRestoreCommonRoot, &watcher);
  ASSERT_TRUE(error.Failed());
  EXPECT_NE(Text(error).find("holds entries"), std::string::npos) << Text(error);
  EXPECT_NE(Text(error).find(t + "/b/x]"), std::string::npos) << Text(error);
  // Refused before the first item, not by the walk when it came to b/x.
  EXPECT_EQ(watcher.seen, 0);
  EXPECT_EQ(Testing::Capture("cd " + Quote(t) + " && find . -mindepth 1 -printf '%y %P\\n' | sort"),
            "d b\nd b/x\nf b/x/keep\n");
}

// Notes the mode of the folder "ro" of the target when its file comes (the
// folder the file goes into, under whatever name it stands then).
class ModeWatcher : public Watcher {
 public:
  void OnBeforeRestoreItem(i_dir* dir, const Common::WString& path) override {
    Watcher::OnBeforeRestoreItem(dir, path);
    const std::string name = Common::WStringToUtf8(path);
    const unsigned short* where = dir != nullptr ? dir->FullPath() : nullptr;
    struct stat st {};
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "/ro/f") == 0 && where != nullptr &&
        ::stat(Common::WStringToUtf8(Common::WString(where)).c_str(), &st) == 0 &&
        Common::WStringToUtf8(Common::WString(where)).find("ro") != std::string::npos)
      modeDuring = st.st_mode & 07777;
  }
  unsigned int modeDuring = 0;
};

TEST(Restorer, AFoldersModeAndFlagsComeAfterItsContents) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "truncate", "chattr", "lsattr", "stat", "cmp", "touch"}),
            "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string root = temp.Path() + "/ext4";
    ASSERT_EQ(Testing::RunShell("truncate -s 16M " + Quote(temp.Path() + "/ext4.img") + " && mkfs.ext4 -q -F " +
                                Quote(temp.Path() + "/ext4.img") + " && mkdir " + Quote(root) + " && mount -o loop " +
                                Quote(temp.Path() + "/ext4.img") + " " + Quote(root)),
              0);
    // Folders that would shut out their own contents: immutable,
    // append-only, read-only to the owner, closed to everyone; and one
    // that only keeps from dumps.
    ASSERT_EQ(Testing::RunShell("cd " + Quote(root) +
                                " && mkdir -p src/locked src/app src/ro/inner src/dump && printf i > src/locked/f"
                                " && printf a > src/app/f && printf r > src/ro/f && printf g > src/ro/inner/g"
                                " && printf d > src/dump/x && touch -d '2021-03-04 05:06:07' src/locked src/app"
                                " src/ro/inner src/dump && chmod 0 src/ro/inner && touch -d '2021-03-04 05:06:08' src/ro"
                                " && chmod 500 src/ro && chattr +d src/dump && chattr +a src/app && chattr +i src/locked"),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, root + "/src"));
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.Opened());
    const std::string out = root + "/out";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out)), 0);
    ModeWatcher watcher;
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot, &watcher);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    // While its file was written the folder was open to its owner.
    EXPECT_EQ(watcher.modeDuring & 0700, 0700u);
    const auto folders = [](const std::string& top) {
      return Testing::Capture("cd " + Quote(top) +
                              " && for d in locked app ro ro/inner dump; do stat -c '%n %a %Y' $d;"
                              " lsattr -d $d | cut -d' ' -f1; done");
    };
    EXPECT_EQ(folders(out), folders(root + "/src"));
    EXPECT_NE(folders(out).find("----i"), std::string::npos);
    for (const char* f : {"locked/f", "app/f", "ro/f", "ro/inner/g", "dump/x"})
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(root + "/src/" + f) + " " + Quote(out + "/" + f)), 0) << f;
    // Let the image go.
    (void)Testing::RunShell("chattr -i " + Quote(out + "/locked") + " " + Quote(root + "/src/locked") + "; umount " +
                            Quote(root));
  }));
}

// Deduplicated files: each item's data in the archive is its hash chunk
// alone; the store serves the file's NT backup stream by digest.
const char kDedupRuns[] = R"(
import hashlib, os, random, struct, sys, zlib
out, count = sys.argv[1], int(sys.argv[2])
def chunk(cid, content):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return bytes([cid]) + c.compress(content) + c.flush() + struct.pack('<I', zlib.crc32(content))
rnd = random.Random(190)
os.makedirs(os.path.join(out, 'data'))
os.makedirs(os.path.join(out, 'store'))
archive = b''
with open(os.path.join(out, 'items.txt'), 'w') as items:
    for i in range(count):
        data = bytes(rnd.getrandbits(8) for _ in range(1000 + 37 * i))
        digest = hashlib.md5(data).digest()
        items.write('%d %d %s\n' % (len(archive), len(data), digest.hex()))
        archive += chunk(ord('f'), b'') + chunk(ord('k'), struct.pack('<BH', 0, 16) + digest) + chunk(ord('h'), b'')
        open(os.path.join(out, 'data', 'f%03d' % i), 'wb').write(data)
        open(os.path.join(out, 'store', digest.hex()), 'wb').write(struct.pack('<IIQI', 1, 0, len(data), 0) + data)
open(os.path.join(out, 'archive'), 'wb').write(archive)
)";

class FolderDedup : public Deduplication::FileRestoreDedupCallback {
 public:
  std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash& hash) override {
    const std::string hex = Testing::HexText(hash.digest.data(), hash.digest.size());
    std::lock_guard<std::mutex> lock(mutex);
    ++opened;
    std::string bytes = ArchiveTest::Slurp(folder + "/" + hex);
    if (bytes.empty()) return nullptr;
    // The first stream of a file to cut short ends before its data does.
    if (hex == cutShort) {
      cutShort.clear();
      bytes.resize(bytes.size() / 2);
    }
    return std::make_unique<Testing::MemoryFile>(bytes);
  }
  std::string folder;
  std::string cutShort;
  std::mutex mutex;
  int opened = 0;
};

// Answers retry to every failure, counting them.
class Retrier : public Watcher {
 public:
  int OnError(rio_dir*, const Common::WString&, const Common::Error&) override {
    ++asked;
    return Archive::kOnErrorRetry;
  }
  std::atomic<int> asked{0};
};

unsigned int Tasks() {
  unsigned int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Counts the process's threads before each item.
class TaskWatcher : public Watcher {
 public:
  void OnBeforeRestoreItem(i_dir* dir, const Common::WString& path) override {
    Watcher::OnBeforeRestoreItem(dir, path);
    most = std::max(most, Tasks());
  }

  unsigned int most = 0;
};

TEST(Restorer, DeduplicatedFilesAreWrittenOnItemThreadsAndTheirFailureStopsTheWalk) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "diff", "find"}), "");
  Testing::TempDir top;
  const std::string script = top.Path() + "/runs.py";
  std::ofstream(script) << kDedupRuns;
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(script) + " " + Quote(top.Path()) + " 200"), 0);
  const std::string archive = ArchiveTest::Slurp(top.Path() + "/archive");
  struct Entry {
    long long offset, size;
    std::string digest;
  };
  std::vector<Entry> entries;
  std::istringstream list(ArchiveTest::Slurp(top.Path() + "/items.txt"));
  for (Entry e; list >> e.offset >> e.size >> e.digest;) entries.push_back(e);
  ASSERT_EQ(entries.size(), 200u);

  // A tree of the 200 files in one folder, each item marked deduplicated.
  const auto tree = [&] {
    auto root = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
    auto* store = new Archive::Header::DataBaseTreeHolder();  // goes with its last item
    EXPECT_TRUE(store->InsertItem(Common::WString(), root));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03zu", i);
      const Common::WString leaf = Common::Utf8ToWString(name);
      auto item = std::make_shared<Archive::Header::Item>(leaf.c_str(), leaf.c_str(), 1600000000000LL, 0u,
                                                          entries[i].offset, 0LL, FILE_TYPE_REGULAR, entries[i].size,
                                                          entries[i].size, 1u, 0u, W(u"").c_str());
      item->SetDeduplicated(true);
      EXPECT_TRUE(store->InsertItem(W(u"/data/") + leaf, item));
    }
    return root;
  };
  FolderDedup dedup;
  dedup.folder = top.Path() + "/store";
  const auto run = [&](const std::string& target, Archive::RestoreCallback* callback) {
    Archive::HashToDataProcessorImpl processor(2);
    processor.SetFileRestoreDedupCallback(dedup);
    Testing::MemoryFile file(archive);
    Common::Error opened;
    std::unique_ptr<confined_dir> dir(confined_dir::Open(target, opened));
    if (!dir) return opened;
    Archive::Restorer restorer(0, tree(), &file, dir.get(), Archive::kRestoreCommonRoot, 1000, nullptr, nullptr,
                               callback, nullptr, &processor, nullptr);
    return restorer.Execute();
  };

  const unsigned int before = Tasks();
  TaskWatcher watcher;
  const std::string out = top.Path() + "/out";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out)), 0);
  Common::Error error = run(out, &watcher);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(top.Path() + "/data") + " " + Quote(out)), 0);
  EXPECT_EQ(dedup.opened, 200);
  // The eight item threads ran beside the walker (and the processor's own).
  EXPECT_GE(watcher.most, before + 8);
  // The size given (1,000 bytes) is far below what came: progress still
  // ends at the whole.
  EXPECT_EQ(watcher.highest, 100u);
  EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*~*'"), "");

  // A file whose first stream breaks off after the walker went on: the
  // retry is the walker's, which reads the item again and writes it whole.
  {
    dedup.cutShort = entries[7].digest;
    dedup.opened = 0;
    Retrier retrier;
    const std::string again = top.Path() + "/again";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(again)), 0);
    error = run(again, &retrier);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(retrier.asked.load(), 1);
    EXPECT_EQ(dedup.opened, 201);
    EXPECT_EQ(Testing::RunShell("diff -r " + Quote(top.Path() + "/data") + " " + Quote(again)), 0);
    EXPECT_EQ(Testing::Capture("find " + Quote(again) + " -name '*~*'"), "");
  }

  // A tree without a deduplicated file starts no thread.
  {
    const Built& b = TheArchive();
    ASSERT_TRUE(b.ok) << b.why;
    Restore plain(b.bytes, 0);
    ASSERT_TRUE(plain.Opened());
    const std::string target = top.Path() + "/plain";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(target)), 0);
    TaskWatcher counted;
    const unsigned int now = Tasks();
    error = plain.Run(target, Archive::kRestoreCommonRoot, &counted);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_GT(counted.most, 0u);
    EXPECT_LE(counted.most, now);
  }

  // One file the store cannot give: the item thread's failure stops the
  // walk at a later item, Execute reports it, and nothing stays.
  ASSERT_EQ(Testing::RunShell("rm " + Quote(dedup.folder + "/" + entries[100].digest)), 0);
  const std::string failed = top.Path() + "/failed";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(failed)), 0);
  Watcher seen;
  dedup.opened = 0;
  error = run(failed, &seen);
  EXPECT_EQ(error.GetCode(), File::kRestoreError) << Text(error);
  EXPECT_LT(seen.seen, 200);
  EXPECT_GT(seen.seen, 100);
  EXPECT_EQ(Testing::Capture("find " + Quote(failed) + " -mindepth 1"), "");
}

}  // namespace restorer_test

namespace restorer_test {

// The shared test tree, made on an ext4 volume that takes 60 KiB xattrs
// (ea_inode), backed up and restored onto the same volume: what the tools
// see of both trees is the same, hard-link groups and sparse files
// included.
TEST(Restorer, TheSharedTreeOnExt4RestoresAsItWas) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "truncate", "getfattr", "setfattr", "stat", "diff", "du"}),
            "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string image = temp.Path() + "/ext4.img", root = temp.Path() + "/ext4";
    ASSERT_EQ(Testing::RunShell("truncate -s 2G " + Quote(image) + " && mkfs.ext4 -q -F -O ea_inode " + Quote(image) +
                                " && mkdir " + Quote(root) + " && mount -o loop " + Quote(image) + " " + Quote(root)),
              0);
    const std::string src = root + "/src", out = root + "/out";
    ASSERT_EQ(Testing::RunShell("bash " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_tree.sh") + " " +
                                Quote(src) + " 200"),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, src));
    Restore restore(file.Data(), 0);
    ASSERT_TRUE(restore.Opened());
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out)), 0);
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(src) + " " + Quote(out)), 0);
    EXPECT_EQ(Describe(out), Describe(src));
    // The groups in any order (inode numbers differ between the trees).
    const auto groups = [](const std::string& dir) {
      std::istringstream in(HardLinkGroups(dir));
      std::set<std::string> lines;
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
      return lines;
    };
    EXPECT_EQ(groups(out), groups(src));
    EXPECT_EQ(groups(out).size(), 2u);
    // The 1 GiB sparse file stays sparse: its data blocks, not its holes.
    EXPECT_LT(std::stoll(Testing::Capture("du -k " + Quote(out + "/sizes/sparse") + " | cut -f1")), 1024);
    (void)Testing::RunShell("umount " + Quote(root));
  }));
}

// As Describe, with the extended attributes in the order of the names: a
// tmpfs lists a folder in the order its entries were made.
std::string DescribeByName(const std::string& dir) {
  const std::string in = "cd " + Quote(dir) + " && ";
  return Testing::Capture(in + "find . -mindepth 1 ! -type l -exec stat -c '%n %s %a %u %g %Y %F' {} + | LC_ALL=C sort") +
         Testing::Capture(in + "find . -mindepth 1 -type l -exec stat -c '%n %s %u %g %F' {} + | LC_ALL=C sort") +
         Testing::Capture(in + "find . -mindepth 1 ! -type l -print0 | LC_ALL=C sort -z | xargs -0 getfattr -d -m - 2>/dev/null") +
         Testing::Capture(in + "find . -links +1 ! -type d -printf '%P %n\\n' | LC_ALL=C sort");
}

// A restore of many files writes them on the data workers: what comes out
// equals the source as the one-thread restore's does, and a damaged file
// among them fails the whole restore, which leaves the target as it was.
TEST(Restorer, FilesWrittenByTheDataWorkersEqualTheSourceAndADamagedOneTakesEverythingBack) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "umount", "getfattr", "setfattr", "stat", "diff", "find"}), "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string root = temp.Path() + "/t";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && mount -t tmpfs -o size=512m none " + Quote(root)), 0);
    const std::string src = root + "/src";
    ASSERT_EQ(Testing::RunShell("bash " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_tree.sh") + " " +
                                Quote(src) + " 2000 4"),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, src));
    const std::string bytes = file.Data();
    const std::string wanted = DescribeByName(src);

    for (unsigned int cores : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << cores << " processor(s)");
      const std::string out = root + "/out" + std::to_string(cores);
      ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out)), 0);
      Restore restore(bytes, 0);
      ASSERT_TRUE(restore.Opened());
      Common::SetProcessorCountForTesting(cores);
      const unsigned int before = Tasks();
      TaskWatcher watcher;
      const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot, &watcher);
      Common::SetProcessorCountForTesting(0);
      ASSERT_TRUE(error.IsSuccess()) << Text(error);
      EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(src) + " " + Quote(out)), 0);
      EXPECT_EQ(DescribeByName(out), wanted);
      EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*~*'"), "");
      EXPECT_EQ(watcher.highest, 100u);
      if (cores == 1)
        EXPECT_LE(watcher.most, before);
      else
        EXPECT_GE(watcher.most, before + 2);
    }

    // One byte flipped in the middle of a small file's stored data.
    Restore probe(bytes, 0);
    ASSERT_TRUE(probe.Opened());
    Archive::Header::DataBaseTreeHolder* store = probe.root->GetStore();
    ASSERT_NE(store, nullptr);
    std::vector<long long> offsets;
    std::vector<std::shared_ptr<Archive::Header::Item>> files;
    for (Archive::Header::ItemIterator it = store->Begin(); it.IsValid(); ++it) {
      std::shared_ptr<Archive::Header::Item> item = *it;
      if (!item) break;
      if (item->GetOffset() > 0) offsets.push_back(item->GetOffset());
      if (item->GetFileType() == FILE_TYPE_REGULAR && item->GetSize() > 0 &&
          Common::WStringToUtf8(item->GetFullPath()).find("/many/") != std::string::npos)
        files.push_back(item);
    }
    ASSERT_GT(files.size(), 100u);
    std::sort(offsets.begin(), offsets.end());
    const std::shared_ptr<Archive::Header::Item> damaged = files[files.size() / 2];
    const auto next = std::upper_bound(offsets.begin(), offsets.end(), damaged->GetOffset());
    ASSERT_NE(next, offsets.end());
    std::string broken = bytes;
    broken[static_cast<std::size_t>((damaged->GetOffset() + *next) / 2)] ^= 0x5A;

    const std::string out = root + "/broken";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out) + " && printf keep > " + Quote(out + "/sentinel")), 0);
    const std::string before = DescribeByName(out);
    Restore restore(broken, 0);
    ASSERT_TRUE(restore.Opened());
    Common::SetProcessorCountForTesting(8);
    const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot);
    Common::SetProcessorCountForTesting(0);
    ASSERT_TRUE(error.Failed());
    EXPECT_NE(Text(error).find(Common::WStringToUtf8(damaged->GetName())), std::string::npos) << Text(error);
    EXPECT_EQ(DescribeByName(out), before);
    EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -mindepth 1"), out + "/sentinel\n");
    (void)Testing::RunShell("umount " + Quote(root));
  }));
}

// The bytes the entries below `folder` take on their file system.
unsigned long long AllocatedBelow(const std::string& folder) {
  unsigned long long sum = 0;
  std::error_code failed;
  for (std::filesystem::recursive_directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) sum += static_cast<unsigned long long>(st.st_blocks) * 512;
  }
  return sum;
}

// Every share a restore shows, in order, with the bytes it counts; at every
// fifth point of the share, also the bytes the restored entries below `watched` take by
// then (the sink is called under the progress lock, so no count moves
// meanwhile).
class ProgressLog : public Watcher {
 public:
  void SetProgress(unsigned int percent, unsigned long long processed, unsigned long long saved) override {
    Watcher::SetProgress(percent, processed, saved);
    const std::lock_guard<std::mutex> lock(mutex);
    if (!watched.empty() && (written.empty() || percent >= sampledAt + 5)) {
      sampledAt = percent;
      written.emplace_back(processed, AllocatedBelow(watched));
    }
    shown.emplace_back(percent, processed);
  }
  std::mutex mutex;
  std::string watched;
  unsigned int sampledAt = 0;
  std::vector<std::pair<unsigned int, unsigned long long>> shown;
  // Bytes counted as done, and bytes the target held at that moment.
  std::vector<std::pair<unsigned long long, unsigned long long>> written;
};

TEST(Restorer, TheShareShownOnlyRisesTracksTheBytesWrittenAndMovesThroughTheCommit) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "umount", "diff", "head", "split"}), "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string root = temp.Path() + "/t";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && mount -t tmpfs -o size=512m none " + Quote(root)), 0);
    const std::string src = root + "/src";
    // One folder of many small files: the walk hands them out far faster
    // than the workers write them, and each one's rename adds to the whole.
    // A file beside it keeps the common root at the tree's own folder.
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/flat") + " && printf x > " + Quote(src + "/beside") +
                                " && head -c 20000000 /dev/urandom | split -b 2000 -a 5 - " + Quote(src + "/flat/f")),
              0);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(StoredFull(file, src));
    // Into a folder "flat" that stood, each file waits for its rename at
    // the commit; into one the restore makes, none does.
    const struct {
      unsigned int cores;
      bool stood;
    } runs[] = {{1u, true}, {8u, true}, {8u, false}};
    for (const auto& run : runs) {
      const unsigned int cores = run.cores;
      SCOPED_TRACE(testing::Message() << cores << " processor(s), " << (run.stood ? "a folder that stood" : "a new folder"));
      const std::string out = root + "/out" + std::to_string(cores) + (run.stood ? "s" : "n");
      ASSERT_EQ(Testing::RunShell("mkdir " + Quote(out) + (run.stood ? " " + Quote(out + "/flat") : std::string())), 0);
      Restore restore(file.Data(), 0);
      ASSERT_TRUE(restore.Opened());
      ProgressLog log;
      log.watched = out;
      Common::SetProcessorCountForTesting(cores);
      const Common::Error error = restore.Run(out, Archive::kRestoreCommonRoot, &log);
      Common::SetProcessorCountForTesting(0);
      ASSERT_TRUE(error.IsSuccess()) << Text(error);
      EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(src) + " " + Quote(out)), 0);
      const std::lock_guard<std::mutex> lock(log.mutex);
      ASSERT_FALSE(log.shown.empty());
      EXPECT_EQ(log.shown.back().first, 100u);
      unsigned long long bytes = 0;
      for (std::size_t i = 1; i < log.shown.size(); ++i) {
        EXPECT_GE(log.shown[i].first, log.shown[i - 1].first) << "report " << i;
        bytes = std::max(bytes, log.shown[i].second);
      }
      // Once every byte is written the renames of the commit still move the
      // share, step by step, rather than leaving it short of the end. With
      // no renames the share is near its end once the bytes are written.
      std::set<unsigned int> commit;
      for (const auto& [percent, processed] : log.shown)
        if (processed == bytes && percent < 100) commit.insert(percent);
      if (run.stood) {
        EXPECT_GE(commit.size(), 3u);
      } else {
        for (const unsigned int percent : commit) EXPECT_GE(percent, 95u);
      }
      // The bytes shown are bytes written: never ahead of what the target
      // holds (source and target are both tmpfs, whose files take the same
      // room).
      ASSERT_GE(log.written.size(), 5u);
      for (std::size_t i = 0; i < log.written.size(); ++i)
        EXPECT_LE(log.written[i].first, log.written[i].second) << "sample " << i;
    }
    (void)Testing::RunShell("umount " + Quote(root));
  }));
}

}  // namespace restorer_test
