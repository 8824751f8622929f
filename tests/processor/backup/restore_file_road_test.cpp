// The restore operation's file road as the host drives it, one layer below
// kestrom-host file-restore: a file archive of three points, written by the
// backup operation over a tree of the kinds of entries make_tree.sh makes
// with changes between, is selected and opened, its points walked to
// number 2, that point selected by its UID, and restored into a new folder
// through Prepare, Execute and Done. The folder equals the copy made at
// that point's time (diff -r, extended attributes, modes, owners, sizes and
// times); the summary counts the increments. Also the cancel during a
// 20,000-file restore over an older copy on tmpfs.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/text.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/archive_callbacks.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/backup.h"
#include "processor/backup/restore.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"
#include "testing/data_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace restore_file_road_test {

using DaProcessor::ImageArchive;
using DaProcessor::Restore;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::ListSelection;
using BackupTestSelection::PathItem;
using BackupTestSelection::RegisterLocalProviders;
using BackupTestSelection::WorkDir;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

class HostLikeBackup : public DaProcessor::Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
};

// One backup of `source` into `folder`/`name`.
Common::Error RunBackup(const std::string& folder, const std::string& name, const std::string& source,
                        unsigned int increment) {
  RegisterLocalProviders();
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SetIncrementType(increment);
  backup->SetBackupSnapshotMode(2);
  backup->SetBackupFileByBlocks(false);
  posix_dir dir(folder);
  if (!backup->SelectTarget(S(name), &dir)) return Common::Error(COMMON_LOCATION, 1);
  AutoRef<ListSelection> selection(new ListSelection(source));
  backup->SelectSource(selection.get());
  if (!backup->Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 2);
  const Common::Error result = backup->Execute(nullptr);
  backup->Done();
  return result;
}

// What must survive a restore of `root`, relative to it.
std::string Dump(const std::string& root) {
  return Sh("cd " + Quote(root) + " && getfattr -h -R -d -m - -e hex . | sort && find . -mindepth 1 | sort | " +
            "while read -r f; do echo \"$f $(stat -c '%a %u %g %s %Y' \"$f\")\"; done");
}

// The restored copy of the folder `name` below `into`.
std::string FindFolder(const std::string& into, const std::string& name) {
  const std::string found = Sh("find " + Quote(into) + " -type d -name " + Quote(name) + " | head -1");
  return found.substr(0, found.find('\n'));
}

// The host's sequence: select, open, walk the points to `number`, select it
// by UID, choose destination and the four settings, run the cycle. The
// summary event's text goes to `summary`.
Common::Error HostRestore(const std::string& folder, const std::string& name, int number, const std::string& into,
                          std::string* summary = nullptr) {
  AutoRef<Restore> restore(new Restore());
  posix_dir dir(folder);
  EXPECT_TRUE(restore->SelectArchive(S(name), &dir));
  EXPECT_EQ(restore->GetOpenState(), ImageArchive::kClosed);
  EXPECT_EQ(restore->Open(), ImageArchive::kOpened);
  EXPECT_EQ(restore->GetArchiveType(), ImageArchive::kFileArchive);
  bool found = false;
  {
    std::unique_ptr<ImageArchive::Iterator> it = restore->GetPitsIterator();
    for (; it->valid(); it->next()) {
      AutoRef<DaProcessor::ArchivePit> pit = static_cast<AutoRef<DaProcessor::ArchivePit>>(*it);
      if (!pit || pit->GetId() != number) continue;
      EXPECT_TRUE(restore->SelectPitUID(*pit->GetUID()));
      found = true;
      break;
    }
  }
  if (!found) return Common::Error(COMMON_LOCATION, 17);
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return Common::Error(COMMON_LOCATION, 3);
  restore->SelectDestination(S(into));
  restore->SelectArchiveFiles({}, {});
  restore->SetProcessSecurity(true);
  restore->SetOverwriteMode(2);
  restore->SetTouchRestored(false);
  restore->SetUseCommonRoot(false);
  Testing::RecordingTraceSink trace;
  if (!restore->Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 4);
  EXPECT_TRUE(restore->HasFileRestoreProcess());
  const Common::Error result = restore->Execute(nullptr);
  EXPECT_FALSE(restore->HasFileRestoreProcess());
  restore->Done();
  if (summary) {
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventInformation, 1))
      if (e.code == 1020) *summary = e.text;
  }
  return result;
}

// The tree and its three points, made once: ref1..ref3 are copies of the
// tree at each backup.
struct Road {
  WorkDir work;
  std::string why;
};

const Road& TheRoad() {
  static const std::unique_ptr<Road> road = [] {
    auto r = std::make_unique<Road>();
    r->why = Testing::MissingPrograms({"cp", "diff", "getfattr", "setfattr", "stat", "find", "touch", "head", "tr"});
    if (!r->why.empty()) return r;
    const std::string w = Quote(r->work.Path());
    // make_tree.sh's 60 KiB xattrs need tmpfs, which a file backup leaves
    // out, so the tree has its kinds of entries at a smaller scale.
    if (Testing::RunShell("cd " + w +
                          " && mkdir -p tree/sizes tree/links tree/symlinks tree/xattrs tree/names tree/modes out"
                          " && : > tree/sizes/empty && printf x > tree/sizes/one"
                          " && head -c 262145 /dev/urandom > tree/sizes/262145"
                          " && printf t > tree/links/trio1 && ln tree/links/trio1 tree/links/trio2"
                          " && ln -s ../sizes/one tree/symlinks/tofile && ln -s ../names tree/symlinks/todir"
                          " && ln -s nowhere tree/symlinks/dangling"
                          " && printf a > tree/xattrs/f && setfattr -n user.small -v 0x01 tree/xattrs/f"
                          " && setfattr -n user.dir -v hello tree/xattrs"
                          " && head -c 2000 /dev/zero | tr '\\0' a > tree/names/\xc3\xa4\xc3\xb6\xc3\xbc"
                          " && printf r > tree/modes/ro && chmod 0400 tree/modes/ro"
                          " && printf s > tree/modes/suid && chmod 4755 tree/modes/suid"
                          " && mkdir tree/modes/sticky && chmod 1777 tree/modes/sticky"
                          " && chown -h 1234:5678 tree/modes/ro"
                          " && find tree -exec touch -h -d '2021-06-15 10:20:30 UTC' {} + && cp -a tree ref1") != 0) {
      r->why = "the tree could not be made";
      return r;
    }
    const std::string out = r->work.Join("out");
    const std::string tree = r->work.Join("tree");
    Common::Error e = RunBackup(out, "files.kst", tree, 0);
    if (e.Failed()) {
      r->why = "full backup failed";
      return r;
    }
    if (Testing::RunShell("cd " + w +
                          " && printf changed > tree/sizes/one && mkdir tree/added && printf n > tree/added/n"
                          " && rm tree/links/trio2 && setfattr -n user.more -v 0x0203 tree/xattrs/f"
                          " && touch -h -d @1000000 tree/added/n tree/added tree/sizes/one tree/xattrs/f tree/links"
                          " tree/sizes && cp -a tree ref2") != 0 ||
        RunBackup(out, "files.kst", tree, 1).Failed()) {
      r->why = "second backup failed";
      return r;
    }
    if (Testing::RunShell("cd " + w +
                          " && rm -r tree/added && printf third > tree/sizes/empty && chmod 0644 tree/modes/ro"
                          " && touch -h -d @2000000 tree tree/sizes tree/sizes/empty tree/modes/ro && cp -a tree ref3") !=
            0 ||
        RunBackup(out, "files.kst", tree, 1).Failed())
      r->why = "third backup failed";
    return r;
  }();
  return *road;
}

TEST(RestoreFileRoad, TheHostsSequenceRestoresTheSecondOfThreePointsAsItsCopy) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  const std::string into = road.work.Join("restored2");
  std::string summary;
  const Common::Error result = HostRestore(road.work.Join("out"), "files.kst", 2, into, &summary);
  ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
  const std::string tree = FindFolder(into, "tree");
  ASSERT_FALSE(tree.empty()) << Sh("find " + Quote(into) + " -maxdepth 6");
  const std::string ref = road.work.Join("ref2");
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(ref) + " " + Quote(tree)), "");
  EXPECT_EQ(Dump(ref), Dump(tree));
  EXPECT_EQ(Sh("cat " + Quote(tree + "/sizes/one")), "changed");
  // Three points: the count and the newest point's time.
  EXPECT_NE(summary.find("Number of increments"), std::string::npos) << summary;
  EXPECT_NE(summary.find(">3<"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Last Archive Increment Created"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Restore to"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files"), std::string::npos) << summary;
}

TEST(RestoreFileRoad, EachPointRestoresAsItsCopyAndAMissingNumberIsNotFound) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  for (int number : {1, 3}) {
    SCOPED_TRACE(number);
    const std::string into = road.work.Join("restored" + std::to_string(number));
    const Common::Error result = HostRestore(road.work.Join("out"), "files.kst", number, into);
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    const std::string tree = FindFolder(into, "tree");
    ASSERT_FALSE(tree.empty());
    const std::string ref = road.work.Join("ref" + std::to_string(number));
    EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(ref) + " " + Quote(tree)), "");
    EXPECT_EQ(Dump(ref), Dump(tree));
  }
  const std::string nowhere = road.work.Join("restored4");
  EXPECT_EQ(HostRestore(road.work.Join("out"), "files.kst", 4, nowhere).GetCode(), 17u);
  EXPECT_EQ(Sh("ls -A " + Quote(road.work.Path()) + " | grep -c restored4"), "0\n") << "nothing was written";
}

TEST(RestoreFileRoad, AOnePointArchiveSummaryShowsWhenItWasCreated) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  const std::string out = road.work.Join("single");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out)), 0);
  ASSERT_TRUE(RunBackup(out, "one.kst", road.work.Join("ref1"), 0).IsSuccess());
  std::string summary;
  ASSERT_TRUE(HostRestore(out, "one.kst", 1, road.work.Join("restored-one"), &summary).IsSuccess());
  EXPECT_NE(summary.find("Archive created"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Number of increments"), std::string::npos) << summary;
  EXPECT_EQ(Dump(road.work.Join("ref1")), Dump(FindFolder(road.work.Join("restored-one"), "ref1")));
}

std::string Chain(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(out.empty() ? "" : " <- ") + code + " " + Common::WStringToUtf8(e.GetText());
  }
  return out;
}

// A tmpfs of 4 GiB mounted for the test's scope.
class Tmpfs {
 public:
  Tmpfs() {
    if (::mount("tmpfs", m_dir.Path().c_str(), "tmpfs", 0, "size=4g") == 0) m_mounted = true;
  }
  ~Tmpfs() {
    if (m_mounted) ::umount2(m_dir.Path().c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool Mounted() const { return m_mounted; }
  std::string Join(const std::string& name) const { return m_dir.Join(name); }

 private:
  Testing::TempDir m_dir;
  bool m_mounted = false;
};

TEST(RestoreFileRoad, ACancelFromAnotherThreadLeavesTheOlderCopyAsItWas) {
  ASSERT_EQ(Testing::MissingPrograms({"diff", "seq", "cp"}), "");
  WorkDir work;
  // 20,000 small files in 200 folders, backed up once.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) +
                              " && mkdir many out && cd many && for d in $(seq 0 199); do mkdir d$d; "
                              "for f in $(seq 0 99); do echo \"new $d $f\" > d$d/f$f; done; done"),
            0);
  ASSERT_TRUE(RunBackup(work.Join("out"), "many.kst", work.Join("many"), 0).IsSuccess());
  Tmpfs tmpfs;
  ASSERT_TRUE(tmpfs.Mounted()) << "mounting a tmpfs needs root";
  // The older copy where the point's files go (below the destination at
  // their full paths), every file with other contents.
  const std::string into = tmpfs.Join("into");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(into + work.Join("many")) + " && cd " +
                              Quote(into + work.Join("many")) +
                              " && for d in $(seq 0 199); do mkdir d$d; for f in $(seq 0 99); do "
                              "echo \"old $d $f\" > d$d/f$f; done; done && find " + Quote(into) +
                              " -type d -exec touch -d @1500000000 {} + && cp -a " + Quote(into) + " " +
                              Quote(tmpfs.Join("before"))),
            0);

  AutoRef<Restore> restore(new Restore());
  posix_dir dir(work.Join("out"));
  ASSERT_TRUE(restore->SelectArchive(String(u"many.kst"), &dir));
  ASSERT_EQ(restore->Open(), ImageArchive::kOpened);
  restore->SelectDestination(S(into));
  restore->SelectArchiveFiles({}, {});
  ASSERT_TRUE(restore->Prepare(nullptr));
  std::atomic<bool> running{false};
  std::thread canceller([&] {
    while (!running.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    restore->Cancel();
  });
  running = true;
  const auto start = std::chrono::steady_clock::now();
  const Common::Error result = restore->Execute(nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  restore->Done();
  EXPECT_EQ(result.GetCode(), Processor::MakeCanceledResult().GetCode())
      << Chain(result) << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(Sh("diff -r " + Quote(tmpfs.Join("before")) + " " + Quote(into) + " | head -5"), "");
  // Every folder, the destination and those that lead to the point's own
  // among them, keeps its modification time (the copy was made with cp -a).
  const auto times = [](const std::string& root) {
    return Sh("cd " + Quote(root) + " && find . -type d -printf '%p %Ts\\n' | sort");
  };
  EXPECT_EQ(times(tmpfs.Join("before")), times(into));
}

}  // namespace restore_file_road_test
