// The backup operation's file road as the host drives it: a subclass that
// only answers the archive's write questions backs a tree of the
// kinds of entries make_tree.sh makes and one file elsewhere up through Prepare, Execute and Done,
// full and then incremental after the tree changed; each point restored
// into an empty folder equals a cp -a copy of its time (diff -r, extended
// attributes, modes, owners, sizes and times), and the independent decoder
// sees the second point as a child of the first. The root chosen, all but
// one folder at its top excluded, holds and restores that folder. Also the road's failures:
// no target, a run without a process, and a cancel during the wait for a
// busy storage server.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/archive_callbacks.h"
#include "processor/backup/backup.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/error.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"
#include "testing/child_process.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace backup_file_road_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::ListSelection;
using BackupTestSelection::PathItem;
using BackupTestSelection::RegisterLocalProviders;
using BackupTestSelection::WorkDir;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// As the host's file backup: only the write questions are its own.
class HostLikeBackup : public Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
  void ProcessWriteCallback(::ArchiveCallback& callback) override {
    ++questions;
    _DefaultCallbackHandler(callback);
  }
  int questions = 0;
};

// Runs one backup of `selection` into `folder`/`name`.
Common::Error RunBackup(const std::string& folder, const std::string& name, Processor::FileSelection* selection,
                        unsigned int increment) {
  RegisterLocalProviders();
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SetIncrementType(increment);
  backup->SetBackupSnapshotMode(2);
  backup->SetBackupFileByBlocks(false);
  posix_dir dir(folder);
  if (!backup->SelectTarget(S(name), &dir)) return Common::Error(COMMON_LOCATION, 1);
  backup->SelectSource(selection);
  if (!backup->Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 2);
  const Common::Error result = backup->Execute(nullptr);
  backup->Done();
  EXPECT_FALSE(backup->HasFileBackupProcess());
  return result;
}

// Restores point `pit` (1-based) of the archive into `into`.
Common::Error RestorePoint(const std::string& archive, unsigned int pit, const std::string& into) {
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return Common::Error(COMMON_LOCATION, 3);
  const std::size_t slash = archive.rfind('/');
  posix_dir dir(archive.substr(0, slash));
  std::unique_ptr<ri_file> file(dir.OpenI(Common::Utf8ToWString(archive.substr(slash + 1)).c_str(), false));
  std::unique_ptr<DaProcessor::FileBackupReader> reader;
  if (Common::Error e = DaProcessor::FileBackupReader::Create(file, reader); e.Failed()) return e;
  reader->SetCurrentPit(static_cast<int>(pit));
  posix_dir destination(into);
  return reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// What must survive a restore of `root`: the tree, the attributes, and
// the stat lines, all relative to `root`.
std::string Dump(const std::string& root) {
  return Sh("cd " + Quote(root) + " && getfattr -R -d -m - -e hex . | sort && find . -mindepth 1 | sort | " +
            "while read -r f; do echo \"$f $(stat -c '%a %u %g %s %Y' \"$f\")\"; done");
}

TEST(BackupFileRoad, FullThenIncrementalRestoreAsTheirCopies) {
  ASSERT_EQ(Testing::MissingPrograms({"cp", "diff", "getfattr", "setfattr", "stat", "python3", "jq", "find", "touch", "head", "tr"}), "");
  WorkDir work;
  // make_tree.sh's 60 KiB xattrs need tmpfs, which a file backup leaves
  // out, so the tree here has its kinds of entries at a smaller scale.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) +
                              " && mkdir -p tree/sub/deep tree/modes tree/links lone out"
                              " && printf one > lone/file.txt && head -c 300000 /dev/urandom > tree/big"
                              " && : > tree/empty && printf x > tree/sub/deep/x && printf s > tree/modes/ro"
                              " && chmod 0400 tree/modes/ro && chmod 0755 tree/modes && ln -s ../big tree/links/sym"
                              " && printf h > tree/links/h1 && ln tree/links/h1 tree/links/h2"
                              " && setfattr -n user.small -v 0x0102 tree/sub/deep/x"
                              " && setfattr -n user.dir -v hello tree/sub"
                              " && head -c 2000 /dev/zero | tr '\\0' a > tree/names-\xc3\xa4\xc3\xb6"
                              " && find tree -exec touch -h -d @1500000000 {} +"),
            0);
  AutoRef<ListSelection> selection(new ListSelection());
  selection->Include(work.Join("tree"));
  selection->Include(work.Join("lone/file.txt"));

  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) + " && cp -a tree ref1 && cp -a lone ref1lone"), 0);
  const Common::Error full = RunBackup(work.Join("out"), "files.kst", selection.get(), Backup::Full);
  ASSERT_TRUE(full.IsSuccess()) << full.GetCode();

  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) +
                              " && printf changed > lone/file.txt && mkdir -p tree/newdir && printf n > tree/newdir/n"
                              " && touch -d @1000000 tree/newdir/n && cp -a tree ref2 && cp -a lone ref2lone"),
            0);
  const Common::Error incremental = RunBackup(work.Join("out"), "files.kst", selection.get(), Backup::Incremental);
  ASSERT_TRUE(incremental.IsSuccess()) << incremental.GetCode();

  // The append went to a volume of its own; the reader and the decoder
  // read the volumes joined by their trailers.
  const std::string joiner = Testing::SourcePath("tests/processor/backup") + "/join_volumes.py";
  const std::string joined = work.Join("joined.kst");
  ASSERT_EQ(Sh("python3 " + Quote(joiner) + " " + Quote(work.Join("out/files.kst")) + " > " + Quote(joined)), "");
  for (unsigned int pit : {1u, 2u}) {
    const std::string into = work.Join("restored" + std::to_string(pit));
    const Common::Error restored = RestorePoint(joined, pit, into);
    ASSERT_TRUE(restored.IsSuccess()) << pit << " " << restored.GetCode();
    const std::string tree = Sh("find " + Quote(into) + " -type d -name tree | head -1");
    const std::string lone = Sh("find " + Quote(into) + " -type f -name file.txt -path '*lone*' | head -1");
    ASSERT_FALSE(tree.empty()) << Sh("find " + Quote(into) + " -maxdepth 4");
    const std::string treePath = tree.substr(0, tree.find('\n'));
    const std::string ref = work.Join("ref" + std::to_string(pit));
    EXPECT_EQ(Sh("diff -r " + Quote(ref) + " " + Quote(treePath)), "") << pit;
    EXPECT_EQ(Dump(ref), Dump(treePath)) << pit;
    EXPECT_EQ(Sh("cat " + Quote(lone.substr(0, lone.find('\n')))), pit == 1 ? "one" : "changed");
  }

  const std::string decoder = Testing::SourcePath("tests/archive") + "/decode_file_archive.py";
  EXPECT_EQ(Sh("python3 " + Quote(decoder) + " --pits " + Quote(joined) +
               " | jq -r '.pits[] | \"\\(.number) \\(.title.backup_type) \\(.region | map(select(startswith(\"e\"))) | join(\",\"))\"'"),
            "0 2 e0\n1 0 e1,e0\n");  // a base, then an increment that carries the base's title
}

// The whole machine chosen, "/", with every entry at its top left out but
// one small folder made there: the root backs up as the folder itself, so
// the point holds that folder by its name, and a restore into a target
// puts it under the target as any folder chosen with everything in it.
// The backup runs in a child with a mount namespace and a root of its own
// (a folder of the working directory bound onto itself, the system's
// views and programs bound into it), so that what it excludes is exactly
// what stands at its top: an entry another process makes at the top of
// the machine's root meanwhile cannot enter the point.
TEST(BackupFileRoad, TheRootChosenBacksUpAsTheFolderItselfAndRestoresItsEntriesUnderTheTarget) {
  ASSERT_EQ(Testing::MissingPrograms({"diff", "find", "ls", "mkdir", "ln", "python3", "jq", "sort"}), "");
  WorkDir work;
  const std::string root = work.Join("root");
  const std::string name = "kestrom-root-test";
  const std::string kept = root + "/" + name;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(kept) + " && cd " + Quote(kept) +
                              " && mkdir -p sub/deep && printf one > sub/deep/f && printf two > top"
                              " && ln -s sub/deep/f link && cd .. && mkdir proc dev usr etc tmp out"
                              " && ln -s usr/bin bin && ln -s usr/sbin sbin && ln -s usr/lib lib && ln -s usr/lib64 lib64"),
            0);
  // What the child excluded and what it wrote, for the checks below.
  const std::string excludedList = work.Join("excluded");
  const bool inChild = Testing::InChildProcess(
      [&] {
        const auto bind = [](const std::string& from, const std::string& to) {
          return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        };
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               bind(root, root) && bind("/usr", root + "/usr") && bind("/etc", root + "/etc") &&
               bind("/dev", root + "/dev") &&
               mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
               chroot(root.c_str()) == 0 && chdir("/") == 0 && setenv("TMPDIR", "/tmp", 1) == 0;
      },
      "no mount namespace and root of its own",
      [&] {
        AutoRef<ListSelection> selection(new ListSelection());
        selection->Include("/");
        std::string excluded;
        for (const auto& entry : std::filesystem::directory_iterator("/")) {
          const std::string top = entry.path().filename().string();
          if (top == name) continue;
          selection->Exclude("/" + top);
          excluded += top + "\n";
        }
        const Common::Error backedUp = RunBackup("/out", "root.kst", selection.get(), Backup::Full);
        ASSERT_TRUE(backedUp.IsSuccess()) << backedUp.GetCode() << " " << String(backedUp.GetText()).ToUtf8();
        std::ofstream("/out/excluded") << excluded;
      });
  ASSERT_TRUE(inChild);
  // The child's root held the kept folder and what was bound or linked
  // there, each excluded by its name.
  EXPECT_EQ(Sh("sort " + Quote(root + "/out/excluded")), "bin\ndev\netc\nlib\nlib64\nout\nproc\nsbin\ntmp\nusr\n");

  // The point's items, read by the independent decoder: the root as the
  // folder chosen, then the kept folder and what it holds, nothing else.
  const std::string joined = work.Join("joined.kst");
  ASSERT_EQ(Sh("python3 " + Quote(Testing::SourcePath("tests/processor/backup") + "/join_volumes.py") + " " +
               Quote(root + "/out/root.kst") + " > " + Quote(joined)),
            "");
  const std::string k = "/" + name;
  EXPECT_EQ(Sh("python3 " + Quote(Testing::SourcePath("tests/archive") + "/decode_file_archive.py") + " " +
               Quote(joined) + " | jq -r '.. | objects | select(has(\"path\")) | .path' | sort -u"),
            "/\n" + k + "\n" + k + "/link\n" + k + "/sub\n" + k + "/sub/deep\n" + k + "/sub/deep/f\n" + k + "/top\n");
  const std::string into = work.Join("restored");
  const Common::Error restored = RestorePoint(joined, 1, into);
  ASSERT_TRUE(restored.IsSuccess()) << restored.GetCode() << " " << String(restored.GetText()).ToUtf8();
  EXPECT_EQ(Sh("ls -A " + Quote(into)), name + "\n") << Sh("find " + Quote(into) + " -maxdepth 2");
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(kept) + " " + Quote(into + "/" + name)), "");
}

TEST(BackupFileRoad, WithoutATargetPrepareFailsAndWithoutAProcessTheRunFails) {
  AutoRef<ListSelection> selection(new ListSelection());
  selection->Include("/nonexistent-for-backup-test");
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SelectSource(selection.get());
  EXPECT_FALSE(backup->_PrepareNoBuilder(true));
  EXPECT_FALSE(backup->Prepare(nullptr));

  AutoRef<HostLikeBackup> idle(new HostLikeBackup());
  const Common::Error result = idle->_DoFileOperation(nullptr);
  EXPECT_TRUE(result.Failed());
  EXPECT_EQ(String(result.GetText()).ToUtf8(), "Unknown error during backup operation.");
  idle->_DoneFileOperation();  // nothing to end: no crash
}

// A storage server that is always busy, with an hour between attempts: a
// cancel from another thread ends the wait at once.
class BusyBackup : public Backup {
 public:
  BusyBackup() : ImageArchive(nullptr) {}
  open_result Open() override {
    ++opens;
    return kServerBusy;
  }
  std::atomic<int> opens{0};

 protected:
  unsigned int _ServerWaitTime() const override { return 3600 * 1000; }
};

TEST(BackupFileRoad, ACancelDuringTheBusyWaitEndsThePreparation) {
  WorkDir work;
  AutoRef<BusyBackup> backup(new BusyBackup());
  posix_dir dir(work.Path());
  ASSERT_TRUE(backup->SelectTarget(S("busy.kst"), &dir));
  AutoRef<ListSelection> selection(new ListSelection());
  selection->Include(work.Path());
  backup->SelectSource(selection.get());
  std::thread canceller([&] {
    while (backup->opens.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backup->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(backup->_Prepare(static_cast<DaProcessor::Commit*>(nullptr)));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  EXPECT_EQ(backup->opens.load(), 1);
}

}  // namespace backup_file_road_test
