// The file road through the exported interface: what a source path
// selects, a missing second path and no entries at all, and the reduced
// partition list over a fixture of the kernel's list and sysfs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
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

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A machine of two disks and a loop device with a partition, as the kernel
// lists them and sysfs shows them.
void MakeMachine(const std::string& root) {
  ASSERT_EQ(Shell("cd " + Q(root) +
                          " && mkdir -p proc sys/dev/block sys/block/sda/sda1 sys/block/sdb/sdb1"
                          " sys/block/loop0/loop0p1 sys/block/vda"
                          " && ln -s ../../block/sda sys/dev/block/8:0 && ln -s ../../block/sda/sda1 sys/dev/block/8:1"
                          " && ln -s ../../block/sdb sys/dev/block/8:16 && ln -s ../../block/sdb/sdb1 sys/dev/block/8:17"
                          " && ln -s ../../block/loop0 sys/dev/block/7:0"
                          " && ln -s ../../block/loop0/loop0p1 sys/dev/block/259:0"
                          " && ln -s ../../block/vda sys/dev/block/254:0"),
            0);
  for (const auto& [folder, dev, partition] :
       std::initializer_list<std::tuple<const char*, const char*, bool>>{{"sda", "8:0", false},
                                                                         {"sda/sda1", "8:1", true},
                                                                         {"sdb", "8:16", false},
                                                                         {"sdb/sdb1", "8:17", true},
                                                                         {"loop0", "7:0", false},
                                                                         {"loop0/loop0p1", "259:0", true},
                                                                         {"vda", "254:0", false}}) {
    const std::string at = root + "/sys/block/" + folder;
    Write(at + "/dev", std::string(dev) + "\n");
    if (partition) Write(at + "/partition", "1\n");
  }
  Write(root + "/proc/partitions",
        "major minor  #blocks  name\n"
        "\n"
        "   8        0   1048576 sda\n"
        "   8        1   1047552 sda1\n"
        "   8       16   2097152 sdb\n"
        "   8       17   2096128 sdb1\n"
        "   7        0     65536 loop0\n"
        " 259        0     64512 loop0p1\n"
        " 254        0  268435456 vda\n");
}

TEST(FileBackupList, KeepsTheHeaderTheDevicesAndTheirOwnDisks) {
  TempDir dir;
  MakeMachine(dir.Path());
  File::SetSystemRootForTests(dir.Path().c_str());
  std::string list;
  const Common::Error error = File::ReducedPartitionList({{8, 17}, {259, 0}}, list);
  File::SetSystemRootForTests("");
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  // sdb is the disk of sdb1 (never sda, the disk numbered 8:0), and loop0
  // that of its partition of another major number.
  EXPECT_EQ(list,
            "major minor  #blocks  name\n"
            "\n"
            "   8       16   2097152 sdb\n"
            "   8       17   2096128 sdb1\n"
            "   7        0     65536 loop0\n"
            " 259        0     64512 loop0p1\n");

  // A whole disk keeps itself alone; a device sysfs does not know (a file
  // system of no block device) matches no line.
  File::SetSystemRootForTests(dir.Path().c_str());
  ASSERT_TRUE(File::ReducedPartitionList({{254, 0}, {0, 41}}, list).IsSuccess());
  File::SetSystemRootForTests("");
  EXPECT_EQ(list, "major minor  #blocks  name\n\n 254        0  268435456 vda\n");

  // No list to read is an error.
  TempDir empty;
  File::SetSystemRootForTests(empty.Path().c_str());
  EXPECT_TRUE(File::ReducedPartitionList({{8, 17}}, list).Failed());
  File::SetSystemRootForTests("");
}

TEST(FileBackupSelection, AFolderPathEndsWithASlashAMissingPathAddsNothing) {
  TempDir dir;
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("t/sub")) + " && printf x > " + Q(dir.Join("t/f"))), 0);
  File::Entries entries;
  File::fillDirAndIdent(W(dir.Join("t/")).c_str(), entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.back().id, nullptr);  // the folder itself
  File::fillDirAndIdent(W(dir.Join("t/f")).c_str(), entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries.back().id, nullptr);  // the one file in its folder
  for (const std::string missing : {"t/none", "t/none/", "none/f", "t/f/"}) {
    File::fillDirAndIdent(W(dir.Join(missing)).c_str(), entries);
    EXPECT_EQ(entries.size(), 2u) << missing;
  }
}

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
