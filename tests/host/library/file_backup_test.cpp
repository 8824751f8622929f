// The file road through the exported interface: no entries at all, a
// cancelled backup, and what a restore's source path selects and refuses.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "host/backup_common.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"
#include "tests/host/library/host_test_util.h"

namespace file_backup_test {

using HostTest::TempDir;
using HostTest::W;

std::string Q(const std::string& path) { return "'" + path + "'"; }
// A shell command's exit status; its own redirections stand (the output
// that is left goes nowhere).
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }

TEST(FileBackupSelection, NoEntriesGive17AndNothingIsWritten) {
  TempDir dir;
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  ASSERT_TRUE(proxy);
  const Common::WString archive = W(dir.Join("A.kst"));
  const Common::WString source = W(dir.Join("missing/"));
  const Common::WString second = W(dir.Join("missing-too"));
  CBackupInfo info{};
  info.archiveDir = proxy.get();
  info.archiveName = archive.c_str();
  info.sourcePath = source.c_str();
  info.secondSourcePath = second.c_str();
  EXPECT_EQ(DiskBackup_FileBased(&info, false), 17u);
  EXPECT_NE(Vantorell::Backup::LastErrorText().find("No files to backup."), std::string::npos);
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Path())), "");
}

// A file call clears only its own failure text: proxy_error may be the
// failure of a disk call on another thread, which its result still reads.
TEST(FileBackupSelection, AFileCallLeavesTheProxyFailureOfADiskCall) {
  TempDir dir;
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  ASSERT_TRUE(proxy);
  const Common::WString archive = W(dir.Join("A.kst"));
  const Common::WString source = W(dir.Join("missing"));
  CBackupInfo info{};
  info.archiveDir = proxy.get();
  info.archiveName = archive.c_str();
  info.sourcePath = source.c_str();
  EXPECT_EQ(DiskBackup_FileBased(&info, false), 17u);
  proxy_error = 0x40004;
  EXPECT_EQ(DiskBackup_FileBased(&info, false), 17u);
  EXPECT_EQ(proxy_error, 0x40004);
  // The earlier call's lines are gone.
  const std::string text = Vantorell::Backup::LastErrorText();
  const std::size_t first = text.find("No files to backup.");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("No files to backup.", first + 1), std::string::npos) << text;
}

// A record that lacks what a file call needs is refused with 65 in the
// call's own words, not left with an earlier call's.
TEST(FileBackupSelection, ARecordWithoutWhatTheCallNeedsIsRefusedInItsOwnWords) {
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  ASSERT_TRUE(proxy);
  const Common::WString archive = W("/nonexistent-kestrom-test/A.kst");
  const Common::WString source = W("/nonexistent-kestrom-test/source/");
  const auto listing = [](CBackupInfo* info) { return Backup_ListFileBased(info, nullptr, nullptr); };
  const auto restore = [](CBackupInfo* info) { return Backup_RestoreFileBased(info); };
  const auto backup = [](CBackupInfo* info) { return DiskBackup_FileBased(info, false); };
  const struct {
    const char* what;
    std::function<unsigned int(CBackupInfo*)> call;
    void (*edit)(CBackupInfo&);  // null: no record at all
    const char* words;
  } cases[] = {
      {"backup, no record", backup, nullptr, "The file backup was given no record"},
      {"backup, no source", backup, [](CBackupInfo& i) { i.sourcePath = nullptr; }, "The file backup was given no"},
      {"backup, no folder", backup, [](CBackupInfo& i) { i.archiveDir = nullptr; }, "The file backup was given no"},
      {"restore, no name", restore, [](CBackupInfo& i) { i.archiveName = nullptr; }, "The file restore was given no"},
      {"listing, no record", listing, nullptr, "The file archive listing was given no"},
  };
  for (const auto& c : cases) {
    CBackupInfo info{};
    info.archiveDir = proxy.get();
    info.archiveName = archive.c_str();
    info.sourcePath = source.c_str();
    ASSERT_EQ(DiskBackup_FileBased(&info, false), 17u) << "an earlier call that failed";
    if (c.edit != nullptr) c.edit(info);
    EXPECT_EQ(c.call(c.edit != nullptr ? &info : nullptr), 65u) << c.what;
    const std::string text = Vantorell::Backup::LastErrorText();
    EXPECT_EQ(text.rfind(c.words, 0), 0u) << c.what << ": " << text;
    EXPECT_EQ(text.find("No files to backup."), std::string::npos) << c.what << ": " << text;
  }
}

// A hook that cancels at the first progress report.
Vantorell::Backup::Cancel::Command* g_command = nullptr;
bool g_cancelAtProgress = false;
void CancelAtProgress(unsigned int, unsigned int, unsigned long long, unsigned long long) {
  if (g_cancelAtProgress && g_command != nullptr) {
    g_cancelAtProgress = false;
    g_command->execute();
  }
}
class Hook : public Vantorell::Backup::Cancel::Hook {
 public:
  bool attach(Vantorell::Backup::Cancel::Command* command) override {
    g_command = command;
    ++attached;
    return true;
  }
  void detach() override {
    g_command = nullptr;
    ++detached;
  }
  int attached = 0, detached = 0;
};

TEST(FileBackupRun, ACancelledBackupLeavesNothingThatStopsTheNextOneOfTheProcess) {
  TempDir dir;
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("s/pieces")) + " " + Q(dir.Join("out")) + " && printf a > " +
                  Q(dir.Join("s/a")) + " && head -c 20000000 /dev/urandom | split -b 40000 - " +
                  Q(dir.Join("s/pieces/p"))),
            0);
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  ASSERT_TRUE(proxy);
  const Common::WString archive = W(dir.Join("out/A.kst"));
  const Common::WString source = W(dir.Join("s/"));
  Hook hook;
  CBackupInfo info{};
  info.progressCallback = &CancelAtProgress;
  info.archiveDir = proxy.get();
  info.archiveName = archive.c_str();
  info.sourcePath = source.c_str();
  info.cancelHook = &hook;
  g_cancelAtProgress = true;
  EXPECT_EQ(DiskBackup_FileBased(&info, false), 15u);
  EXPECT_EQ(hook.attached, 1);
  EXPECT_EQ(hook.detached, 1);
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Join("out"))), "");
  // The cancel stays with the operation it was for, which let go of the
  // archive: the next backup and an append of this process run to their
  // end (a cancel flag left set would end them at once, a lock still held
  // would keep the append waiting, then fail it).
  EXPECT_EQ(DiskBackup_FileBased(&info, false), 0u) << Vantorell::Backup::LastErrorText();
  info.append = 1;
  EXPECT_EQ(DiskBackup_FileBased(&info, false), 0u) << Vantorell::Backup::LastErrorText();
  EXPECT_EQ(HostTest::Capture("cd " + Q(dir.Join("out")) + " && ls | grep -c kst"), "2\n");
}

// A backup of `source` (and `second`) into `archive`, then a restore of
// point `point` into `into`, through the exported calls.
class Road {
 public:
  Road() : m_proxy(CreateLocalProxyDir("")) {}
  unsigned int Backup(const std::string& archive, const std::string& source, const std::string& second = "",
                      bool append = false) {
    const Common::WString a = W(archive), s = W(source), t = W(second);
    CBackupInfo info{};
    info.archiveDir = m_proxy.get();
    info.archiveName = a.c_str();
    info.sourcePath = s.c_str();
    if (!second.empty()) info.secondSourcePath = t.c_str();
    info.append = append ? 1 : 0;
    return DiskBackup_FileBased(&info, false);
  }
  unsigned int Restore(const std::string& archive, unsigned int point, const std::string& into) {
    const Common::WString a = W(archive), i = W(into);
    CBackupInfo info{};
    info.archiveDir = m_proxy.get();
    info.archiveName = a.c_str();
    info.sourcePath = i.c_str();
    info.pitNumber = point;
    return Backup_RestoreFileBased(&info);
  }

 private:
  Vantorell::Backup::Initer m_library;
  std::unique_ptr<KBackupProxyLocal> m_proxy;
};

std::string Listing(const std::string& root) {
  return HostTest::Capture("cd " + Q(root) + " && find . -mindepth 1 | sort");
}

TEST(FileRestoreRoad, TheSourcePathSelectsAFolderWithASlashAndElseOneEntry) {
  TempDir dir;
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("t/sub")) + " && printf x > " + Q(dir.Join("t/f")) + " && printf y > " +
                  Q(dir.Join("t/sub/g"))),
            0);
  Road road;
  ASSERT_EQ(road.Backup(dir.Join("folder.kst"), dir.Join("t/")), 0u) << Vantorell::Backup::LastErrorText();
  ASSERT_EQ(road.Restore(dir.Join("folder.kst"), 0, dir.Join("r1")), 0u) << Vantorell::Backup::LastErrorText();
  EXPECT_EQ(Listing(dir.Join("r1")), "./f\n./sub\n./sub/g\n");
  // A file alone; a second path that is not there adds nothing.
  ASSERT_EQ(road.Backup(dir.Join("file.kst"), dir.Join("t/sub/g"), dir.Join("t/none")), 0u)
      << Vantorell::Backup::LastErrorText();
  ASSERT_EQ(road.Restore(dir.Join("file.kst"), 1, dir.Join("r2")), 0u) << Vantorell::Backup::LastErrorText();
  EXPECT_EQ(Listing(dir.Join("r2")), "./g\n");
  EXPECT_EQ(HostTest::Capture("cat " + Q(dir.Join("r2/g"))), "y");
}

TEST(FileRestoreRoad, NoSuchPointGives17AndADestinationThatCannotBeMadeGives10BeforeAnyWrite) {
  TempDir dir;
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("t")) + " && printf x > " + Q(dir.Join("t/f")) + " && printf file > " +
                  Q(dir.Join("plain"))),
            0);
  Road road;
  ASSERT_EQ(road.Backup(dir.Join("A.kst"), dir.Join("t/")), 0u) << Vantorell::Backup::LastErrorText();
  ASSERT_EQ(road.Backup(dir.Join("A.kst"), dir.Join("t/"), "", true), 0u) << Vantorell::Backup::LastErrorText();
  EXPECT_EQ(road.Restore(dir.Join("A.kst"), 3, dir.Join("r")), 17u);
  EXPECT_NE(Vantorell::Backup::LastErrorText().find("no point in time 3"), std::string::npos)
      << Vantorell::Backup::LastErrorText();
  EXPECT_NE(Shell("test -e " + Q(dir.Join("r"))), 0);
  EXPECT_EQ(road.Restore(dir.Join("A.kst"), 2, dir.Join("plain/below")), 10u);
  EXPECT_NE(Vantorell::Backup::LastErrorText().find("Can't create target folder"), std::string::npos)
      << Vantorell::Backup::LastErrorText();
  EXPECT_EQ(HostTest::Capture("cat " + Q(dir.Join("plain"))), "file");
  EXPECT_EQ(road.Restore(dir.Join("A.kst"), 2, dir.Join("r")), 0u) << Vantorell::Backup::LastErrorText();
  EXPECT_EQ(Listing(dir.Join("r")), "./f\n");
}

}  // namespace file_backup_test
