// The commit and the rollback of a restore, on real folders: renames over
// existing files (also where the back end does not replace), protected
// targets, hard links (copies on FAT), the commit error's names, warnings,
// cancel, and the swap file of a restore of 40,000 files on ext4 and tmpfs.

#include "archive/restore_context.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/restore_records.h"
#include "archive/temp_file.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/dir_ioctl.h"
#include "file/unix/confined_dir.h"
#include "file/file_error.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "temp_files_in.h"
#include "testing/cat.h"
#include "testing/child_process.h"
#include "testing/fdisk_disks.h"
#include "testing/linked_driver.h"
#include "testing/temp_dir.h"

namespace restore_context_test {

using ArchiveTest::Quote;
using ArchiveTest::W;

Common::WString U(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Out(const std::string& command) {
  std::string out = Testing::Capture(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Inode(const std::string& path) { return Out("stat -c %i " + Quote(path)); }
std::string Sha(const std::string& path) { return Out("sha256sum " + Quote(path) + " | cut -d' ' -f1"); }
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}
void Write(const std::string& path, const std::string& text) {
  ASSERT_EQ(Testing::RunShell("printf %s " + Quote(text) + " > " + Quote(path)), 0);
}
// Names of the temporary form anywhere below `root`.
std::string Temporaries(const std::string& root) { return Out("find " + Quote(root) + " -name '*~*' | sort"); }

// What the tests' back end does differently from the local folder.
struct Script {
  bool noReplace = false;                              // a rename onto an existing name fails with 0x40013
  bool keepErrors = false;                             // a success leaves an earlier error in the slot
  std::map<std::string, unsigned int> failRenameTo;    // target name -> code of the failure
  int failCall = 0;                                    // this rename (counted from 1) is refused
  std::string failFromEnding;                          // a rename of a name that ends so is refused
  int renames = 0;
  bool noFileSystemId = false;                         // "FSID" unsupported
  bool failSync = false;                               // "FSYN" fails
  int syncs = 0;
  int renamesBeforeSync = -1;                          // renames done at the first "FSYN"
};

// The local folder with a script.
class ScriptedDir : public posix_dir {
 public:
  ScriptedDir(std::string path, std::shared_ptr<Script> script) : posix_dir(std::move(path)), m_script(std::move(script)) {}

  rio_dir* OpenDir(const unsigned short* name) override {
    std::string path;
    GetPath(path, name);
    return new ScriptedDir(path, m_script);
  }
  using posix_dir::OpenDir;

  void Rename(const unsigned short* from, const unsigned short* to) override {
    if (++m_script->renames == m_script->failCall) {
      SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
      return;
    }
    const std::string source = Common::WStringToUtf8(Common::WString(from));
    const std::string& ending = m_script->failFromEnding;
    if (!ending.empty() && source.size() >= ending.size() &&
        source.compare(source.size() - ending.size(), ending.size(), ending) == 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
      return;
    }
    const std::string target = Common::WStringToUtf8(Common::WString(to));
    const auto fail = m_script->failRenameTo.find(target);
    if (fail != m_script->failRenameTo.end()) {
      SetError(Common::Error(COMMON_LOCATION, fail->second));
      return;
    }
    if (m_script->noReplace) {
      std::string path;
      GetPath(path, to);
      if (Exists(path)) {
        SetError(Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST));
        return;
      }
    }
    posix_dir::Rename(from, to);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlFileSystemId && m_script->noFileSystemId) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    if (request.code == kIoctlSyncFileSystem) {
      if (++m_script->syncs == 1) m_script->renamesBeforeSync = m_script->renames;
      if (m_script->failSync) {
        SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
        return;
      }
    }
    posix_dir::IOCTL(request);
  }
  void Remove(const unsigned short* name) override {
    const Common::Error before = PeekError();
    posix_dir::Remove(name);
    if (m_script->keepErrors && !IsErrorPending() && before.Failed()) SetError(before);
  }

 private:
  std::shared_ptr<Script> m_script;
};

// Answers OnError from a list (then 0), takes renames over when told to.
class Callback : public Archive::RestoreCallback {
 public:
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  int OnError(rio_dir*, const Common::WString& name, const Common::Error& error) override {
    asked.push_back(Common::WStringToUtf8(name));
    errors.push_back(error);
    if (onAsk) onAsk(static_cast<int>(asked.size()));
    if (answers.empty()) return 0;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  bool OnScheduleRename(rio_dir*, const Common::WString& from, const Common::WString& to) override {
    offered.push_back(Common::WStringToUtf8(from) + ">" + Common::WStringToUtf8(to));
    return takeRenames;
  }

  std::vector<int> answers;
  std::vector<std::string> asked;
  std::vector<Common::Error> errors;
  std::vector<std::string> offered;
  bool takeRenames = false;
  std::function<void(int)> onAsk;
};

const std::atomic<long long> g_total{0};

std::unique_ptr<Archive::RestoreContext> Context(rio_dir* root, Archive::RestoreCallback* callback = nullptr,
                                                 bool afterReboot = false) {
  return std::make_unique<Archive::RestoreContext>(root, callback, g_total, afterReboot);
}

// The folder of `path` (no trailing "/"), as FullPath() gives it.
rio_dir* Local(const std::string& path) { return new posix_dir(path); }

// Runs `body` in a child with a mount namespace of its own, so whatever it
// mounts goes with it; false when the child failed.
bool InPrivateMounts(const std::function<void()>& body) {
  std::fflush(nullptr);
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

// An ext4 volume on a loop device at `point` (inside InPrivateMounts).
void MountExt4(const Testing::TempDir& temp, const std::string& point, const std::string& size = "96M",
               const std::string& options = "-N 50000") {
  const std::string image = temp.Join("ext4.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + size + " " + Quote(image) + " && mkfs.ext4 -q -F " + options + " " +
                              Quote(image) + " && mkdir -p " + Quote(point) + " && mount -o loop " + Quote(image) +
                              " " + Quote(point)),
            0);
}

void MountTmpfs(const std::string& point, const std::string& size) {
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(point) + " && mount -t tmpfs -o size=" + size + " none " +
                              Quote(point)),
            0);
}

TEST(RestoreContext, NothingScheduledCommitsAndRollsBack) {
  Testing::TempDir temp;
  auto context = Context(Local(temp.Path()));
  EXPECT_TRUE(context->Commit().IsSuccess());
  auto second = Context(Local(temp.Path()));
  EXPECT_TRUE(second->Rollback().IsSuccess());
  // Times of 0 schedule nothing.
  EXPECT_TRUE(second->ScheduleRestoreDirectoryParams(W(u"d"), second->GetDir(), 0, 0).IsSuccess());
  EXPECT_TRUE(second->Commit().IsSuccess());
}

TEST(RestoreContext, ARenameOutsideTheTargetIsRefused) {
  Testing::TempDir target, elsewhere;
  Write(elsewhere.Join("~t~a"), "a");
  auto context = Context(Local(target.Path()));
  std::unique_ptr<rio_dir> outside(Local(elsewhere.Path()));
  ASSERT_TRUE(context->ScheduleRename(outside.get(), W(u"~t~a"), W(u"a"), {}, 0, 0).IsSuccess());
  const Common::Error error = context->Commit();
  EXPECT_EQ(error.GetSuberror().GetCode(), Archive::kCommitFailed);
  const unsigned short* files = error.GetSuberror().GetWString("Files");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(Common::WStringToUtf8(files), elsewhere.Path() + "/a");
  EXPECT_EQ(Out("ls -A " + Quote(elsewhere.Path())), "~t~a");
}

// Files written without their own flush: the commit makes their file
// system durable once, before the first rename; a sync that fails renames
// nothing, and the temporary files go with the context while what stood
// before stays. A folder that cannot name its file system keeps the flush
// per file.
TEST(RestoreContext, DeferredFlushesAreOneSyncBeforeAnyRename) {
  struct Case {
    const char* name;
    bool failSync;
    bool noFileSystemId;
  };
  for (const Case& c : {Case{"synced", false, false}, Case{"sync fails", true, false},
                        Case{"no file system id", false, true}}) {
    SCOPED_TRACE(std::string(c.name));
    Testing::TempDir temp;
    auto script = std::make_shared<Script>();
    script->failSync = c.failSync;
    script->noFileSystemId = c.noFileSystemId;
    Write(temp.Join("a"), "old");
    Write(temp.Join("~t~a"), "new");
    Write(temp.Join("~t~b"), "b");
    auto context = Context(new ScriptedDir(temp.Path(), script));
    std::unique_ptr<rio_dir> dir(new ScriptedDir(temp.Path(), script));
    EXPECT_EQ(context->DeferFlushFor(dir.get()), !c.noFileSystemId);
    EXPECT_EQ(context->DeferFlushFor(dir.get()), !c.noFileSystemId);
    ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~a"), W(u"a"), {}, 0, 0).IsSuccess());
    ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~b"), W(u"b"), {}, 0, 1).IsSuccess());
    EXPECT_EQ(script->syncs, 0);
    const Common::Error committed = context->Commit();
    EXPECT_EQ(script->syncs, c.noFileSystemId ? 0 : 1);
    if (c.failSync) {
      EXPECT_TRUE(committed.Contains(File::kWriteError));
      EXPECT_EQ(script->renames, 0);
      context.reset();
      EXPECT_EQ(Out("cat " + Quote(temp.Join("a"))), "old");
      EXPECT_FALSE(Exists(temp.Join("b")));
    } else {
      ASSERT_TRUE(committed.IsSuccess());
      EXPECT_EQ(script->renamesBeforeSync, c.noFileSystemId ? -1 : 0);
      EXPECT_EQ(Out("cat " + Quote(temp.Join("a")) + " " + Quote(temp.Join("b"))), "newb");
    }
    EXPECT_EQ(Temporaries(temp.Path()), "");
  }
}

// Once renames happen at once, a file written before the switch is synced
// before its rename, and later files keep their own flush.
TEST(RestoreContext, ImmediateRenamingSyncsWhatWaitedForTheCommit) {
  Testing::TempDir temp;
  auto script = std::make_shared<Script>();
  Write(temp.Join("~t~a"), "a");
  auto context = Context(new ScriptedDir(temp.Path(), script));
  std::unique_ptr<rio_dir> dir(new ScriptedDir(temp.Path(), script));
  ASSERT_TRUE(context->DeferFlushFor(dir.get()));
  ASSERT_TRUE(context->EnableImmediateRenaming(true).IsSuccess());
  EXPECT_EQ(script->syncs, 1);
  EXPECT_FALSE(context->DeferFlushFor(dir.get()));
  ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~a"), W(u"a"), {}, 0, 0).IsSuccess());
  EXPECT_EQ(script->syncs, 1);
  EXPECT_EQ(Out("cat " + Quote(temp.Join("a"))), "a");
  ASSERT_TRUE(context->Commit().IsSuccess());
  EXPECT_EQ(script->syncs, 1);
}

// A restore of 40,000 files on `root`: every rename waits, the older ones in
// the swap file; the commit places them all and leaves nothing behind.
void FortyThousand(const std::string& root) {
  constexpr int kFiles = 40000;
  ArchiveTest::TempFilesIn in(root + "/.tmp");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/t") + " && cd " + Quote(root + "/t") +
                              " && python3 -c 'import os\nfor i in range(" + std::to_string(kFiles) +
                              "): open(\"~x~f%05d\" % i, \"w\").close()'"),
            0);
  auto context = Context(Local(root));
  std::unique_ptr<rio_dir> dir(Local(root + "/t"));
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    ASSERT_TRUE(context->ScheduleRename(dir.get(), U(std::string("~x~") + name), U(name), {}, 0, i).IsSuccess());
  }
  const auto& renames = context->Renames();
  EXPECT_EQ(renames.SwappedBlocks(), 2u);
  EXPECT_EQ(renames.InMemory(), static_cast<std::size_t>(kFiles - 2 * 16384));
  const std::string swap = renames.SwapFilePath();
  ASSERT_FALSE(swap.empty());
  EXPECT_EQ(swap.compare(0, root.size(), root), 0) << swap;
  EXPECT_EQ(Out("stat -c %a " + Quote(swap)), "600");
  EXPECT_EQ(Out("stat -c %a " + Quote(swap.substr(0, swap.rfind('/')))), "700");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/swap_layout.py";
  // The reader's first and last record and the block count.
  EXPECT_EQ(Out("python3 " + Quote(script) + " " + Quote(swap) + " 16384 | sed -n '1p;2p;$p'"),
            "blocks 2\n0 0 f00000\n32767 0 f32767");

  ASSERT_TRUE(context->Commit().IsSuccess());
  EXPECT_EQ(Temporaries(root + "/t"), "");
  EXPECT_EQ(Out("ls " + Quote(root + "/t") + " | wc -l"), std::to_string(kFiles));
  EXPECT_TRUE(Exists(root + "/t/f00000"));
  EXPECT_TRUE(Exists(root + "/t/f39999"));
  EXPECT_FALSE(Exists(swap));
  EXPECT_EQ(in.Listing(), "");
}

TEST(RestoreContext, FortyThousandRenamesSpillAndAllLand) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "python3", "stat", "truncate"}), "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    MountExt4(temp, temp.Join("ext4"));
    MountTmpfs(temp.Join("tmpfs"), "256M");
    for (const char* kind : {"ext4", "tmpfs"}) {
      SCOPED_TRACE(kind);
      FortyThousand(temp.Join(kind));
    }
  }));
}

// Cancels its context once the share reaches the whole: during the commit
// that is the oldest rename, after which nothing is placed any more.
class CancelAtTheEnd : public Callback {
 public:
  void SetProgress(unsigned int percent, unsigned long long, unsigned long long) override {
    if (percent == 100 && context != nullptr) context->Cancel();
  }
  Archive::RestoreContext* context = nullptr;
};

// On a tmpfs of its own: what is judged is what a cancelled commit takes
// back, and the 40,000 files made, renamed and removed on the disk cost
// 4.1 s of CPU against 2.6 s on two cores.
TEST(RestoreContext, FortyThousandFilesACommitPlacedGoAgainWhenItIsCancelledAsItEnds) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "find", "mount"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Path();
  EXPECT_TRUE(InPrivateMounts([&] {
    ASSERT_NO_FATAL_FAILURE(MountTmpfs(root, "256M"));
    constexpr int kFiles = 40000;
    ArchiveTest::TempFilesIn in(root + "/.tmp");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/t") + " && cd " + Quote(root + "/t") +
                                " && printf old > f00007 && python3 -c 'import os\nfor i in range(" +
                                std::to_string(kFiles) + "): open(\"~x~f%05d\" % i, \"w\").close()'"),
              0);
    const std::atomic<long long> total{1};
    CancelAtTheEnd callback;
    auto context = std::make_unique<Archive::RestoreContext>(Local(root), &callback, total, false);
    std::unique_ptr<rio_dir> dir(Local(root + "/t"));
    for (int i = 0; i < kFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%05d", i);
      ASSERT_TRUE(context->ScheduleRename(dir.get(), U(std::string("~x~") + name), U(name), {}, 0, 0).IsSuccess());
    }
    // One byte of data done: the share then grows only as the renames land.
    context->StartBlock(1);
    context->SetProcessed(1);
    context->EndBlock();
    callback.context = context.get();
    const Common::Error error = context->Commit();
    EXPECT_TRUE(error.Contains(File::kCanceled)) << Common::WStringToUtf8(error.GetText());
    // Every file the commit placed where nothing stood is gone again, and the
    // one it replaced is back as it was.
    EXPECT_EQ(Out("cd " + Quote(root + "/t") + " && find . -mindepth 1"), "./f00007");
    EXPECT_EQ(Out("cat " + Quote(root + "/t/f00007")), "old");
  }));
}

TEST(RestoreContext, AFailedPushKeepsItsRecordsAndCutsTheSwapFileBack) {
  ASSERT_EQ(Testing::MissingPrograms({"mount", "stat"}), "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    MountTmpfs(temp.Join("small"), "64k");
    ArchiveTest::TempFilesIn in(temp.Join("small"));
    Archive::SwappedStack<Archive::TempFileRec> stack(100);
    const Common::WString longName(600, u'n');  // 100 records of 1.2 KiB do not fit in 64 KiB
    auto record = [&](int n) {
      return Archive::TempFileRec(W(u"/d/"), longName, U(std::to_string(n)), {}, 0, n);
    };
    for (int n = 0; n < 100; ++n) ASSERT_TRUE(stack.Push(record(n)).IsSuccess());
    const Common::Error full = stack.Push(record(100));
    EXPECT_EQ(full.GetCode(), File::kRestoreError);
    EXPECT_TRUE(full.Contains(File::kDiskFull)) << full.GetCode();
    EXPECT_EQ(stack.InMemory(), 100u);
    EXPECT_EQ(stack.SwappedBlocks(), 0u);
    const std::string swap = stack.SwapFilePath();
    ASSERT_FALSE(swap.empty());
    EXPECT_EQ(Out("stat -c %s " + Quote(swap)), "0");
    for (int n = 99; n >= 0; --n) {
      Archive::TempFileRec back;
      ASSERT_TRUE(stack.Pop(back).IsSuccess());
      EXPECT_EQ(back.position, n);
    }
  }));
}

TEST(RestoreContext, RollbackTakesBackWhatTheRestoreAdded) {
  ASSERT_EQ(Testing::MissingPrograms({"sha256sum", "find"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Join("r");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/keep/old") + " " + Quote(root + "/new/sub")), 0);
  Write(root + "/keep/a", "the file that was there");
  const std::string before = Sha(root + "/keep/a");
  Write(root + "/keep/~t1~a", "new a");
  Write(root + "/new/~t2~b", "new b");
  Write(root + "/new/sub/~t3~c", "new c");
  {
    auto context = Context(Local(root));
    std::unique_ptr<rio_dir> keep(Local(root + "/keep"));
    std::unique_ptr<rio_dir> fresh(Local(root + "/new"));
    std::unique_ptr<rio_dir> sub(Local(root + "/new/sub"));
    context->NoteFolderCreated(context->GetDir(), W(u"new"));
    context->NoteFolderCreated(fresh.get(), W(u"sub"));
    ASSERT_TRUE(context->ScheduleRename(keep.get(), W(u"~t1~a"), W(u"a"), {}, 0, 10).IsSuccess());
    ASSERT_TRUE(context->ScheduleRename(fresh.get(), W(u"~t2~b"), W(u"b"), {}, 0, 20).IsSuccess());
    ASSERT_TRUE(context->ScheduleRename(sub.get(), W(u"~t3~c"), W(u"c"), {}, 0, 30).IsSuccess());
    ASSERT_TRUE(context->Rollback().IsSuccess());
    EXPECT_EQ(context->GetCurrentPos(), 10);
  }
  EXPECT_FALSE(Exists(root + "/new"));      // made by the restore
  EXPECT_TRUE(Exists(root + "/keep/old"));  // was there
  EXPECT_EQ(Out("ls -A " + Quote(root + "/keep")), "a\nold");
  EXPECT_EQ(Sha(root + "/keep/a"), before);

  // Immediate renaming: what it put where nothing stood goes again; what
  // it replaced was kept aside and comes back.
  Write(root + "/keep/replaced", "old");
  Write(root + "/keep/~t4~d", "placed where nothing stood");
  Write(root + "/keep/~t5~replaced", "new");
  auto context = Context(Local(root));
  std::unique_ptr<rio_dir> keep(Local(root + "/keep"));
  ASSERT_TRUE(context->EnableImmediateRenaming().IsSuccess());
  ASSERT_TRUE(context->ScheduleRename(keep.get(), W(u"~t4~d"), W(u"d"), {}, 0, 40).IsSuccess());
  ASSERT_TRUE(context->ScheduleRename(keep.get(), W(u"~t5~replaced"), W(u"replaced"), {}, 0, 50).IsSuccess());
  EXPECT_TRUE(context->Renames().Empty());
  EXPECT_TRUE(Exists(root + "/keep/d"));
  ASSERT_TRUE(context->Rollback().IsSuccess());
  EXPECT_FALSE(Exists(root + "/keep/d"));
  EXPECT_EQ(Out("cat " + Quote(root + "/keep/replaced")), "old");
  EXPECT_EQ(Out("ls -A " + Quote(root + "/keep")), "a\nold\nreplaced");
  EXPECT_EQ(Sha(root + "/keep/a"), before);
}

// A folder made aside with more files inside than the records kept in
// memory, written under their own names: the commit renames the folder
// alone (and sets the times and late flags of what lies inside where it
// now is); a rollback, or a context dropped before its commit, removes it
// whole; a name someone took meanwhile is never replaced.
TEST(RestoreContext, AFolderMadeAsideTakesItsNameWholeAtTheCommitAndGoesWholeOtherwise) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "find", "wc", "stat", "mkdir"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Path();
  constexpr int kFiles = 20000;
  ArchiveTest::TempFilesIn in(root + "/.tmp");
  const Common::WString tempName = Archive::RestoreContext::FolderTempName(W(u"new"));
  ASSERT_TRUE(Archive::RestoreContext::IsFolderTempName(tempName));
  // A file's temporary name is never taken for one.
  EXPECT_FALSE(Archive::RestoreContext::IsFolderTempName(Archive::Utility::GenerateTempName(W(u"new"))));
  const std::string made = root + "/t/" + Common::WStringToUtf8(tempName);
  enum End { kCommit, kRollback, kDropped, kTaken };
  const struct {
    const char* what;
    End end;
    const char* listing;  // of t
  } cases[] = {
      {"committed", kCommit, "new"},
      {"rolled back", kRollback, ""},
      {"dropped before its commit", kDropped, ""},
      {"its name taken meanwhile", kTaken, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(made + "/sub") + " && cd " + Quote(made + "/sub") +
                                " && python3 -c 'import os\nfor i in range(" + std::to_string(kFiles) +
                                "): open(\"f%05d\" % i, \"w\").close()'"),
              0);
    Common::Error committed;
    {
      auto context = Context(Local(root + "/t"));
      std::unique_ptr<rio_dir> top(Local(made));
      context->NoteFolderMadeAside(context->GetDir(), tempName, W(u"new"));
      EXPECT_EQ(context->FolderMadeAsideName(Common::Utf8ToWString(root + "/t/"), W(u"new")), tempName);
      EXPECT_TRUE(context->InFolderMadeAside(Common::Utf8ToWString(made + "/sub")));
      EXPECT_TRUE(context->IsOwnEntry(Common::Utf8ToWString(made + "/sub/f00001")));
      EXPECT_FALSE(context->InFolderMadeAside(Common::Utf8ToWString(root + "/t")));
      // The inner folder's time is set through the folder it lay in, after
      // the rename.
      ASSERT_TRUE(context->ScheduleRestoreDirectoryParams(W(u"sub"), top.get(), 1577836800000ULL, 0).IsSuccess());
      top.reset();
      EXPECT_TRUE(context->Renames().Empty());
      if (c.end == kTaken) {
        ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root + "/t/new")), 0);
      }
      if (c.end == kCommit || c.end == kTaken) committed = context->Commit();
      if (c.end == kRollback) {
        ASSERT_TRUE(context->Rollback().IsSuccess());
      }
    }
    EXPECT_EQ(Out("cd " + Quote(root + "/t") + " && ls -A"), c.listing);
    if (c.end == kCommit) {
      EXPECT_TRUE(committed.IsSuccess()) << ArchiveTest::Text(committed);
      EXPECT_EQ(Out("find " + Quote(root + "/t/new/sub") + " -type f | wc -l"), std::to_string(kFiles));
      EXPECT_EQ(Out("stat -c %Y " + Quote(root + "/t/new/sub")), "1577836800");
    }
    if (c.end == kTaken) {
      // The folder that stood there stays as it was, empty; the error
      // names the folder.
      EXPECT_EQ(committed.GetCode(), File::kRestoreError) << ArchiveTest::Text(committed);
      const unsigned int why = committed.GetSuberror().GetCode();
      EXPECT_TRUE(why == Archive::kCommitFailed || why == Archive::kCommitPartlyFailed) << ArchiveTest::Text(committed);
      const unsigned short* files = committed.GetSuberror().GetWString("Files");
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(Common::WStringToUtf8(Common::WString(files)), root + "/t/new");
      EXPECT_EQ(Out("ls -A " + Quote(root + "/t/new")), "");
    }
    ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(root + "/t")), 0);
  }
}

TEST(RestoreContext, RollbackRemovesSwappedTemporariesNewestFirst) {
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Join("tmp"));
  const std::string root = temp.Join("r");
  constexpr int kFiles = 16384 + 40;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root) + " && cd " + Quote(root) +
                              " && python3 -c 'import os\nfor i in range(" + std::to_string(kFiles) +
                              "): open(\"~y~%05d\" % i, \"w\").close()'"),
            0);
  auto context = Context(Local(root));
  std::unique_ptr<rio_dir> dir(Local(root));
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d", i);
    ASSERT_TRUE(context->ScheduleRename(dir.get(), U(std::string("~y~") + name), U(name), {}, 0, i).IsSuccess());
  }
  ASSERT_EQ(context->Renames().SwappedBlocks(), 1u);
  ASSERT_TRUE(context->Rollback().IsSuccess());
  EXPECT_EQ(Out("ls -A " + Quote(root) + " | wc -l"), "0");
  // The progress went back to the oldest record's position.
  EXPECT_EQ(context->GetCurrentPos(), 0);
  EXPECT_EQ(in.Listing(), "");
}

TEST(RestoreContext, AContextDroppedWithPendingRenamesLeavesNoTemporaries) {
  Testing::TempDir temp;
  const std::string root = temp.Path();
  Write(root + "/a", "there before");
  const std::string before = Sha(root + "/a");
  Write(root + "/~t~a", "new");
  Write(root + "/~t~b", "new");
  {
    auto context = Context(Local(root));
    std::unique_ptr<rio_dir> dir(Local(root));
    ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~a"), W(u"a"), {}, 0, 0).IsSuccess());
    ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~b"), W(u"b"), {}, 0, 0).IsSuccess());
  }
  EXPECT_EQ(Out("ls -A " + Quote(root)), "a");
  EXPECT_EQ(Sha(root + "/a"), before);
}

TEST(RestoreContext, ACommitCutShortRemovesTheTemporariesItDidNotPlace) {
  Testing::TempDir temp;
  const std::string root = temp.Path();
  struct Case {
    const char* what;
    bool cancelFirst;
    std::string canceledAt;  // the rename onto this name reports 0x4000F
  } cases[] = {{"canceled before", true, ""}, {"a rename that reports cancel", false, "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* n : {"a", "b", "c"}) Write(root + "/~t~" + n, n);
    auto script = std::make_shared<Script>();
    if (!c.canceledAt.empty()) script->failRenameTo[c.canceledAt] = File::kCanceled;
    auto context = Context(new ScriptedDir(root, script));
    std::unique_ptr<rio_dir> dir(new ScriptedDir(root, script));
    for (const char* n : {"a", "b", "c"})
      ASSERT_TRUE(context->ScheduleRename(dir.get(), U(std::string("~t~") + n), U(n), {}, 0, 0).IsSuccess());
    if (c.cancelFirst) context->Cancel();
    const Common::Error error = context->Commit();
    EXPECT_EQ(error.GetCode(), File::kRestoreError);
    EXPECT_EQ(error.GetSuberror().GetCode(), Archive::kCommitIncomplete);
    // Said in words, and a cancel as one: the tool showed "error
    // 0x00170014" and took the cancel for an unknown failure.
    EXPECT_EQ(Common::WStringToUtf8(error.GetSuberror().GetText()),
              "The restore stopped before every file took its name: what it had placed was taken back.");
    EXPECT_TRUE(error.Contains(File::kCanceled));
    EXPECT_EQ(Temporaries(root), "");
    // The newest went first: with the cancel at "b", "c" had been placed,
    // and goes again with the rest, as a cancelled restore leaves nothing.
    EXPECT_FALSE(Exists(root + "/c"));
    EXPECT_FALSE(Exists(root + "/a"));
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(root) + "/*"), 0);
  }
}

// The data workers' records of many folders come interleaved on the stack:
// each lands in its own folder, however many folders the commit holds open
// at a time. A folder that an older record's entry replaced is looked up
// again: the older records meant for it fail rather than go into the
// original kept aside, and the failed commit puts that original back.
TEST(RestoreContext, InterleavedFoldersEachGetTheirOwnFiles) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "sort", "cat"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Join("r");
  constexpr int kFolders = 40;
  std::string expected;
  for (int f = 0; f < kFolders; ++f) {
    // Joined part by part: GCC 12 at -O3 misreads "d" + std::string.
    std::string folder = "d";
    folder += std::to_string(f);
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/" + folder)), 0);
    for (int i = 0; i < 3; ++i) Write(root + "/" + folder + "/~t~f" + std::to_string(i), folder + "/" + std::to_string(i));
  }
  {
    Common::Error opened;
    auto context = Context(confined_dir::Open(root, opened));
    ASSERT_TRUE(opened.IsSuccess());
    std::vector<std::unique_ptr<rio_dir>> dirs;
    for (int f = 0; f < kFolders; ++f) dirs.emplace_back(context->GetDir()->OpenDir(U("d" + std::to_string(f)).c_str()));
    // Round and round the folders, in two orders, so that folders leave
    // the open ones and come back.
    for (int i = 0; i < 3; ++i)
      for (int n = 0; n < kFolders; ++n) {
        const int f = i == 1 ? (n * 7) % kFolders : n;
        const std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(context->ScheduleRename(dirs[f].get(), U("~t~" + name), U(name), {}, 0, 0).IsSuccess());
      }
    ASSERT_TRUE(context->Commit().IsSuccess());
  }
  EXPECT_EQ(Temporaries(root), "");
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < 3; ++i) {
      const std::string path = root + "/d" + std::to_string(f) + "/f" + std::to_string(i);
      ASSERT_EQ(Out("cat " + Quote(path)), "d" + std::to_string(f) + "/" + std::to_string(i)) << path;
    }

  // "x" stood as a folder where the point holds a file: the file replaces
  // it, and the older record inside "x" has no folder left to go to.
  const std::string other = temp.Join("o");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(other + "/x")), 0);
  Write(other + "/x/~t~old", "older");
  Write(other + "/x/~t~new", "newer");
  Write(other + "/~t~x", "the file x");
  // Through descriptors, as a restore's target is reached: one kept open
  // would still lead into the folder wherever it went.
  Common::Error opened;
  auto context = Context(confined_dir::Open(other, opened));
  ASSERT_TRUE(opened.IsSuccess());
  std::unique_ptr<rio_dir> top(context->GetDir()->OpenRIODir());
  std::unique_ptr<rio_dir> x(context->GetDir()->OpenDir(W(u"x").c_str()));
  ASSERT_TRUE(top && x);
  ASSERT_TRUE(context->ScheduleRename(x.get(), U("~t~old"), U("old"), {}, 0, 0).IsSuccess());
  ASSERT_TRUE(context->ScheduleRename(top.get(), U("~t~x"), U("x"), {}, 0, 0).IsSuccess());
  ASSERT_TRUE(context->ScheduleRename(x.get(), U("~t~new"), U("new"), {}, 0, 0).IsSuccess());
  EXPECT_TRUE(context->Commit().Failed());
  // The failed commit puts the folder back as it stood, without the file
  // it had placed in it, and takes the file x back.
  EXPECT_EQ(Out("test -d " + Quote(other + "/x") + " && echo folder"), "folder");
  EXPECT_EQ(Out("find " + Quote(other) + " -name old -o -name new"), "");
}

// The commit places a batch folder by folder on several threads, a round
// of folders at a time (more folders here than a round): names that are
// free land there, and the ones where a file stands (every fifth here, in
// each folder) are carried out after them, the old file moved aside and
// gone once all is placed.
TEST(RestoreContext, FreeAndTakenNamesOfManyFoldersAllLand) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "cat"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Join("r");
  constexpr int kFolders = 150;
  constexpr int kFiles = 25;
  // Written directly: a shell a file would take most of the test's time.
  const auto put = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = root + "/d" + std::to_string(f);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
      put(folder + "/~t~f" + std::to_string(i), "new " + std::to_string(f) + "/" + std::to_string(i));
      if (i % 5 == 0) put(folder + "/f" + std::to_string(i), "old");
    }
  }
  Common::Error opened;
  auto context = Context(confined_dir::Open(root, opened));
  ASSERT_TRUE(opened.IsSuccess());
  std::vector<std::unique_ptr<rio_dir>> dirs;
  for (int f = 0; f < kFolders; ++f) dirs.emplace_back(context->GetDir()->OpenDir(U("d" + std::to_string(f)).c_str()));
  for (int i = 0; i < kFiles; ++i)
    for (int f = 0; f < kFolders; ++f) {
      const std::string name = "f" + std::to_string(i);
      ASSERT_TRUE(context->ScheduleRename(dirs[f].get(), U("~t~" + name), U(name), {}, 0, 0).IsSuccess());
    }
  ASSERT_TRUE(context->Commit().IsSuccess());
  EXPECT_EQ(Temporaries(root), "");
  EXPECT_EQ(Out("find " + Quote(root) + " -type f | wc -l"), std::to_string(kFolders * kFiles));
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = root + "/d" + std::to_string(f) + "/f" + std::to_string(i);
      const std::string content = Testing::ReadWholeFile(path);
      ASSERT_EQ(content, "new " + std::to_string(f) + "/" + std::to_string(i)) << path;
    }
}

TEST(RestoreContext, RenameFileReplacesTheTargetWithTheNewFile) {
  ASSERT_EQ(Testing::MissingPrograms({"stat", "find"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Path();
  // The local folder replaces in one rename; a back end whose rename does
  // not replace moves the old file aside first, and one that keeps the
  // refused attribute call's error must not undo the replace for it.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    auto script = std::make_shared<Script>();
    script->noReplace = kind >= 1;
    script->keepErrors = kind == 2;
    std::unique_ptr<rio_dir> dir(new ScriptedDir(root, script));
    Write(root + "/target", "old");
    Write(root + "/~n~target", "new");
    const std::string fresh = Inode(root + "/~n~target");
    ASSERT_TRUE(Archive::RenameFile(dir.get(), W(u"~n~target").c_str(), W(u"target").c_str(), W(u"").c_str()).IsSuccess());
    EXPECT_EQ(Inode(root + "/target"), fresh);
    EXPECT_EQ(Out("cat " + Quote(root + "/target")), "new");
    EXPECT_EQ(Out("ls -A " + Quote(root)), "target");
  }
  // The new file cannot take the name after the old one went aside: the old
  // one is back, the new one keeps its temporary name.
  auto script = std::make_shared<Script>();
  script->noReplace = true;
  script->failCall = 3;  // 1 refused as taken, 2 moves the old one aside, 3 places the new one
  std::unique_ptr<rio_dir> dir(new ScriptedDir(root, script));
  Write(root + "/~n~target", "new");
  const std::string old = Inode(root + "/target");
  const Common::Error error = Archive::RenameFile(dir.get(), W(u"~n~target").c_str(), W(u"target").c_str(), nullptr);
  EXPECT_EQ(error.GetCode(), File::kRenameError);
  EXPECT_TRUE(error.Contains(File::kAccessDenied));
  EXPECT_EQ(Inode(root + "/target"), old);
  EXPECT_EQ(Out("ls -A " + Quote(root)), "target\n~n~target");
}

TEST(RestoreContext, TenFailingRenamesNameTheEightNewestAndTheOneThatTookItsNameGoesBack) {
  Testing::TempDir temp;
  const std::string root = temp.Path();
  for (bool oneSucceeds : {false, true}) {
    SCOPED_TRACE(oneSucceeds);
    auto script = std::make_shared<Script>();
    auto context = Context(new ScriptedDir(root, script));
    std::unique_ptr<rio_dir> dir(new ScriptedDir(root, script));
    for (int i = 0; i < 10; ++i) {
      const std::string name = Testing::Cat("f", std::to_string(i));
      script->failRenameTo[name] = File::kAccessDenied;
      ASSERT_TRUE(context->ScheduleRename(dir.get(), U("~t~" + name), U(name), {}, 0, 0).IsSuccess());
    }
    if (oneSucceeds) {
      // It replaces a file of the user's, which the failed commit puts back.
      Write(root + "/ok", "old");
      Write(root + "/~t~ok", "ok");
      ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~ok"), W(u"ok"), {}, 0, 0).IsSuccess());
    }
    const Common::Error error = context->Commit();
    // What the commit placed before the failures is taken back, and what
    // it replaced stands again, as before the restore.
    EXPECT_EQ(Out("ls -A " + Quote(root)), oneSucceeds ? "ok" : "");
    if (oneSucceeds) {
      EXPECT_EQ(Out("cat " + Quote(root + "/ok")), "old");
    }
    ASSERT_EQ(error.GetCode(), File::kRestoreError);
    const Common::Error commit = error.GetSuberror();
    EXPECT_EQ(commit.GetCode(), oneSucceeds ? Archive::kCommitPartlyFailed : Archive::kCommitFailed);
    // The first refusal is the cause told.
    EXPECT_TRUE(commit.GetSuberror().Contains(File::kAccessDenied)) << Common::WStringToUtf8(commit.GetText());
    const std::string prefix = root + "/";
    std::string expected;
    for (int i = 9; i >= 2; --i) expected += (i == 9 ? "" : ", ") + prefix + "f" + std::to_string(i);
    const unsigned short* files = commit.GetWString("Files");
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(Common::WStringToUtf8(files), expected);
  }
}

// A failed commit whose rollback cannot put an original back (its rename
// from the name it was kept under is refused) says so, naming where the
// original waits, over the commit's own failure.
TEST(RestoreContext, AnOriginalAFailedCommitCannotPutBackIsNamed) {
  Testing::TempDir temp;
  const std::string root = temp.Path();
  auto script = std::make_shared<Script>();
  script->failRenameTo["f"] = File::kAccessDenied;
  script->failFromEnding = "~ok~";
  auto context = Context(new ScriptedDir(root, script));
  std::unique_ptr<rio_dir> dir(new ScriptedDir(root, script));
  Write(root + "/ok", "old");
  Write(root + "/~t~ok", "ok");
  ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~f"), W(u"f"), {}, 0, 0).IsSuccess());
  ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~ok"), W(u"ok"), {}, 0, 0).IsSuccess());
  const Common::Error error = context->Commit();
  ASSERT_EQ(error.GetCode(), File::kRestoreError);
  const Common::Error left = error.GetSuberror();
  ASSERT_EQ(left.GetCode(), Archive::kRollbackIncomplete) << ArchiveTest::Text(error);
  const std::string kept = Out("cd " + Quote(root) + " && ls -A | grep '~ok~$'");
  ASSERT_NE(kept, "");
  EXPECT_EQ(Out("cat " + Quote(root + "/" + kept)), "old");
  EXPECT_EQ(Common::WStringToUtf8(Common::WString(left.GetWString("Path"))), root + "/" + kept);
  EXPECT_EQ(Common::WStringToUtf8(left.GetText()),
            "The restore failed, and these entries it changed could not be put back as they were: {0}.");
  // The commit's failure is its cause, and the file it placed is gone.
  EXPECT_EQ(left.GetSuberror().GetCode(), Archive::kCommitPartlyFailed);
  EXPECT_FALSE(Exists(root + "/ok"));
}

TEST(RestoreContext, RenameAfterRebootOffersEveryRename) {
  Testing::TempDir temp;
  const std::string root = temp.Path();
  Write(root + "/~t~a", "a");
  std::unique_ptr<rio_dir> dir(Local(root));
  Archive::TempFileRec record(U(root + "/"), W(u"~t~a"), W(u"a"), {}, 0, 0);
  {
    auto context = Context(Local(root), nullptr, true);
    EXPECT_EQ(Archive::ProcessTempFileRec(dir.get(), record, context.get(), nullptr).GetCode(), File::kInvalidUsage);
  }
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    Callback callback;
    callback.takeRenames = takes;
    auto context = Context(Local(root), &callback, true);
    const Common::Error error = Archive::ProcessTempFileRec(dir.get(), record, context.get(), &callback);
    EXPECT_EQ(callback.offered, std::vector<std::string>{"~t~a>a"});
    // Nothing renamed; a rename nobody took is a failure.
    EXPECT_TRUE(Exists(root + "/~t~a"));
    if (takes) {
      EXPECT_TRUE(error.IsSuccess());
    } else {
      EXPECT_EQ(error.GetCode(), File::kRestoreError);
      EXPECT_EQ(error.GetSuberror().GetCode(), File::kRenameError);
      EXPECT_EQ(callback.asked.size(), 1u);
    }
  }
}

TEST(RestoreContext, ImmediateRenamingRenamesAtOnce) {
  Testing::TempDir temp;
  const std::string root = temp.Path();
  Write(root + "/~t~a", "a");
  Write(root + "/~t~b", "b");
  auto script = std::make_shared<Script>();
  auto context = Context(new ScriptedDir(root, script));
  std::unique_ptr<rio_dir> dir(new ScriptedDir(root, script));
  ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~a"), W(u"a"), {}, 0, 0).IsSuccess());
  EXPECT_FALSE(Exists(root + "/a"));
  ASSERT_TRUE(context->EnableImmediateRenaming().IsSuccess());
  EXPECT_TRUE(Exists(root + "/a"));
  const int renames = script->renames;
  EXPECT_TRUE(context->EnableImmediateRenaming().IsSuccess());
  EXPECT_EQ(script->renames, renames);
  ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~b"), W(u"b"), {}, 0, 0).IsSuccess());
  EXPECT_TRUE(Exists(root + "/b"));
  // Its own result comes back.
  EXPECT_EQ(context->ScheduleRename(dir.get(), W(u"~t~gone"), W(u"gone"), {}, 0, 0).GetCode(), File::kRestoreError);
  EXPECT_TRUE(context->Renames().Empty());
  EXPECT_TRUE(context->Commit().IsSuccess());
}

TEST(RestoreContext, AttributesTheTargetCannotTakeAreCountedWarnings) {
  Testing::TempDir temp;
  {
    auto context = Context(Local(temp.Path()));
    EXPECT_EQ(context->OnError(backup_callback::kSecurityWriting, W(u"/r/a").c_str()), Archive::kOnErrorSkip);
    EXPECT_EQ(context->OnError(backup_callback::kFlagsWriting, W(u"/r/b").c_str()), Archive::kOnErrorSkip);
    EXPECT_EQ(context->OnError(static_cast<backup_callback::ErrorState>(5), W(u"/r/c").c_str()), Archive::kOnErrorFail);
    const Archive::RestoreWarnings warnings = context->GetWarnings();
    EXPECT_EQ(warnings.count, 2u);
    EXPECT_EQ(warnings.firstNames, (std::vector<Common::WString>{W(u"/r/a"), W(u"/r/b")}));
  }
  Callback callback;
  callback.answers = {2, 1, 0, 7};
  auto context = Context(Local(temp.Path()), &callback);
  EXPECT_EQ(context->OnError(backup_callback::kSecurityWriting, W(u"/r/a").c_str()), 2);
  EXPECT_EQ(context->OnError(backup_callback::kSecurityWriting, W(u"/r/a").c_str()), 1);
  EXPECT_EQ(context->OnError(backup_callback::kFlagsWriting, W(u"/r/a").c_str()), 0);
  EXPECT_EQ(context->OnError(static_cast<backup_callback::ErrorState>(5), W(u"/r/c").c_str()), 0);
  ASSERT_EQ(callback.errors.size(), 4u);
  EXPECT_EQ(callback.errors[0].GetCode(), Archive::kRestorePermissionsNotWritten);
  EXPECT_EQ(callback.errors[2].GetCode(), Archive::kRestoreStreamNotWritten);
  EXPECT_TRUE(callback.errors[3].IsSuccess());
  EXPECT_EQ(context->GetWarnings().count, 1u);
}

// Each file system is read back once: a second answer for it (another
// worker's, at the same time) adds nothing, one that keeps them says
// nothing, and the warning names a folder the entry lies in.
TEST(RestoreContext, AFileSystemThatDoesNotKeepOwnersIsOneWarning) {
  Testing::TempDir temp;
  struct stat status {};
  ASSERT_EQ(::stat(temp.Path().c_str(), &status), 0);
  const auto device = static_cast<unsigned long long>(status.st_dev);
  const Common::WString entry = Common::Utf8ToWString(temp.Path() + "/f");
  auto context = Context(Local(temp.Path()));
  EXPECT_EQ(context->OwnersKept(device), -1);
  context->NoteOwnersKept(device, false, entry.c_str());
  context->NoteOwnersKept(device, false, entry.c_str());
  context->NoteOwnersKept(device, true, entry.c_str());
  EXPECT_EQ(context->OwnersKept(device), 0);
  EXPECT_EQ(context->OwnersKept(device + 1), -1);
  context->NoteOwnersKept(device + 1, true, entry.c_str());
  EXPECT_EQ(context->OwnersKept(device + 1), 1);
  const Archive::RestoreWarnings warnings = context->GetWarnings();
  EXPECT_EQ(warnings.count, 1u);
  ASSERT_EQ(warnings.firstNames.size(), 1u);
  const std::string named = Common::WStringToUtf8(warnings.firstNames[0]);
  EXPECT_EQ((temp.Path() + "/").rfind(named == "/" ? named : named + "/", 0), 0u) << named;
}

TEST(RestoreContext, HardLinksAndFolderTimesAfterTheRenames) {
  ASSERT_EQ(Testing::MissingPrograms({"stat"}), "");
  Testing::TempDir temp;
  const std::string root = temp.Path();
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root + "/d")), 0);
  Write(root + "/d/~t~a", "a");
  Write(root + "/d/link", "an old file at the link's name");
  auto context = Context(Local(root));
  std::unique_ptr<rio_dir> d(Local(root + "/d"));
  // The local folder keeps no short names: a counted warning, no failure.
  ASSERT_TRUE(context->ScheduleRename(d.get(), W(u"~t~a"), W(u"a"), W(u"A~1"), 0, 0).IsSuccess());
  // One link straight at its name, one through a temporary name onto an
  // existing file.
  ASSERT_TRUE(context->ScheduleMakeHardLink(U(root + "/d/a"), U(root + "/d/b"), U(root + "/d/b"), 0).IsSuccess());
  ASSERT_TRUE(context->ScheduleMakeHardLink(U(root + "/d/a"), U(root + "/d/~l~link"), U(root + "/d/link"), 0)
                  .IsSuccess());
  ASSERT_TRUE(context->ScheduleRestoreDirectoryParams(W(u"d"), context->GetDir(), 1000000000000ULL, 0).IsSuccess());
  ASSERT_TRUE(context->Commit().IsSuccess());
  EXPECT_EQ(Out("stat -c %h " + Quote(root + "/d/a")), "3");
  EXPECT_EQ(Inode(root + "/d/link"), Inode(root + "/d/a"));
  EXPECT_EQ(Temporaries(root), "");
  // Set after the links went in, so they did not move it.
  EXPECT_EQ(Out("stat -c %Y " + Quote(root + "/d")), "1000000000");
  const Archive::RestoreWarnings warnings = context->GetWarnings();
  EXPECT_EQ(warnings.count, 1u);
  EXPECT_EQ(warnings.firstNames, std::vector<Common::WString>{U(root + "/d/a")});
}

TEST(RestoreContext, ADamagedSwapFileStopsTheCommitBeforeLinksAndTimes) {
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Join("tmp"));
  const std::string root = temp.Join("r");
  constexpr int kFiles = 16384 + 2;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root) + " && cd " + Quote(root) +
                              " && python3 -c 'import os\nfor i in range(" + std::to_string(kFiles) +
                              "): open(\"~z~%05d\" % i, \"w\").close()'"),
            0);
  auto context = Context(Local(root));
  std::unique_ptr<rio_dir> dir(Local(root));
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d", i);
    ASSERT_TRUE(context->ScheduleRename(dir.get(), U(std::string("~z~") + name), U(name), {}, 0, i).IsSuccess());
  }
  ASSERT_TRUE(context->ScheduleMakeHardLink(U(root + "/16385"), U(root + "/link"), U(root + "/link"), 0).IsSuccess());
  const std::string swap = context->Renames().SwapFilePath();
  struct stat st;
  ASSERT_EQ(::stat(swap.c_str(), &st), 0);
  Testing::WriteFile(swap, static_cast<std::size_t>(st.st_size) - 8, std::vector<unsigned char>(8, 0xFF));
  const Common::Error error = context->Commit();
  ASSERT_EQ(error.GetCode(), File::kRestoreError);
  const Common::Error incomplete = error.GetSuberror();
  EXPECT_EQ(incomplete.GetCode(), Archive::kCommitIncomplete);
  EXPECT_TRUE(incomplete.Contains(File::kCorrupted));
  // The two in memory were placed, and go again with the failed commit; the
  // links wait for a commit that ends.
  EXPECT_FALSE(Exists(root + "/16385"));
  EXPECT_FALSE(Exists(root + "/16384"));
  EXPECT_FALSE(Exists(root + "/~z~16385"));
  EXPECT_FALSE(Exists(root + "/link"));
  // The swap file goes with the stack; the names it held cannot be read.
  EXPECT_FALSE(Exists(swap));
  EXPECT_EQ(in.Listing(), "");
}

TEST(RestoreContext, ProtectedTargetsAndFlagsSetLast) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "chattr", "lsattr", "stat"}), "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string root = temp.Join("ext4");
    MountExt4(temp, root, "16M", "");
    std::unique_ptr<rio_dir> dir(Local(root));
    // An immutable target is replaced.
    Write(root + "/target", "old");
    Write(root + "/~n~target", "new");
    ASSERT_EQ(Testing::RunShell("chattr +i " + Quote(root + "/target")), 0);
    const std::string fresh = Inode(root + "/~n~target");
    ASSERT_TRUE(Archive::RenameFile(dir.get(), W(u"~n~target").c_str(), W(u"target").c_str(), nullptr).IsSuccess());
    EXPECT_EQ(Inode(root + "/target"), fresh);
    // When the folder refuses too, the target keeps its flags.
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root + "/locked")), 0);
    Write(root + "/locked/target", "old");
    Write(root + "/locked/~n~target", "new");
    ASSERT_EQ(Testing::RunShell("chattr +ia " + Quote(root + "/locked/target") + " && chattr +i " +
                                Quote(root + "/locked")),
              0);
    std::unique_ptr<rio_dir> locked(Local(root + "/locked"));
    const Common::Error refused = Archive::RenameFile(locked.get(), W(u"~n~target").c_str(), W(u"target").c_str(), nullptr);
    EXPECT_EQ(refused.GetCode(), File::kRenameError);
    EXPECT_EQ(Out("lsattr -d " + Quote(root + "/locked/target") + " | cut -c1-6"), "----ia");
    ASSERT_EQ(Testing::RunShell("chattr -i " + Quote(root + "/locked") + " && chattr -ia " +
                                Quote(root + "/locked/target")),
              0);

    // Stored immutable and append-only flags come after the hard link to the
    // file; other flags at the rename (a is 0x20, i 0x10, d 0x40).
    Write(root + "/~t~f", "f");
    auto context = Context(Local(root));
    ASSERT_TRUE(context->ScheduleRename(dir.get(), W(u"~t~f"), W(u"f"), {}, 0x10 | 0x40, 0).IsSuccess());
    ASSERT_TRUE(
        context->ScheduleMakeHardLink(U(root + "/f"), U(root + "/g"), U(root + "/g"), 0).IsSuccess());
    ASSERT_TRUE(context->Commit().IsSuccess());
    EXPECT_EQ(Out("stat -c %h " + Quote(root + "/f")), "2");
    EXPECT_EQ(Out("lsattr -d " + Quote(root + "/f") + " | cut -c1-7"), "----i-d");
    EXPECT_EQ(context->GetWarnings().count, 0u);
    ASSERT_EQ(Testing::RunShell("chattr -i " + Quote(root + "/f")), 0);
  }));
}

TEST(RestoreContext, OnFatALinkIsACopyWithOneWarning) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "mtype", "truncate"}), "");
  Testing::TempDir temp;
  const std::string image = temp.Join("fat.img");
  Write(temp.Join("a.txt"), "linked content\n");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Quote(image) + " && mkfs.fat -n KESTROM " + Quote(image) +
                              " >/dev/null && mcopy -i " + Quote(image) + " " + Quote(temp.Join("a.txt")) + " ::a.txt"),
            0);
  {
    std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
    rio_dir* root = MountFATFileSystem.Mount(std::move(disk));
    ASSERT_NE(root, nullptr);
    Callback callback;
    // The copy fails until the folder it goes to exists; the user retries
    // three times.
    callback.answers = {1, 1, 1};
    callback.onAsk = [root](int n) {
      if (n == 3) root->CreateDir(W(u"sub").c_str(), nullptr);
    };
    auto context = Context(root, &callback);
    const Common::WString base(root->FullPath());
    ASSERT_TRUE(context->ScheduleMakeHardLink(base + W(u"a.txt"), base + W(u"sub\\b.txt"), base + W(u"sub\\b.txt"), 0)
                    .IsSuccess());
    ASSERT_TRUE(context->Commit().IsSuccess());
    EXPECT_EQ(callback.asked.size(), 3u);
    EXPECT_EQ(context->GetWarnings().count, 1u);
  }
  EXPECT_EQ(Out("mtype -i " + Quote(image) + " ::sub/b.txt"), Out("mtype -i " + Quote(image) + " ::a.txt"));
  EXPECT_EQ(Out("mtype -i " + Quote(image) + " ::sub/b.txt"), "linked content");
}

}  // namespace restore_context_test
