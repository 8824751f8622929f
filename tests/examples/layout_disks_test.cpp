// A point in time that holds two disks, restored with a new layout onto one
// target: the disk to lay out is named with --disk, and without it the
// restore is refused before anything is written, so that no disk is left
// out without a word; the plain restore, which copies whole disks, refuses
// to put both onto the one target. The archive is made as a host with two disks makes
// it: an emulated computer over both snapshots, each disk selected for
// backup, the builder of the record's archive, the engine's commit.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "da_api/da_property.h"
#include "da_api/emulated_reader.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/da_engine.h"
#include "host/disk_backup.h"
#include "host/image_builder.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host/result_codes.h"
#include "host/snapshot_adapter.h"
#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace layout_disks_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return Testing::Cat("'", text, "'"); }

const std::string kScripts = KESTROM_EXAMPLES_TESTS_DIR;

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A host's machine with two disks, one snapshot each.
class TwoDisks : public EmulatedComputerReader {
 public:
  TwoDisks(Vantorell::Backup::ISnapshot* first, Vantorell::Backup::ISnapshot* second) : m_disks{first, second} {}

  unsigned int GetDisksCount() override { return 2; }
  Common::Error GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) override {
    if (index == 0 || index > 2) return NoSuchDisk();
    disk = std::make_unique<SnapshotAdapter>(m_disks[index - 1]);
    return Common::Error();
  }
  Common::Error GetDiskById(unsigned long long id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override {
    return GetDisk(static_cast<unsigned int>(id), disk);
  }
  Common::Error GetDiskByStrId(const std::string& id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override {
    return GetDisk(Index(id), disk);
  }
  Common::Error GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) override {
    if (index == 0 || index > 2) return NoSuchDisk();
    std::memset(&parameters, 0, sizeof parameters);
    parameters.id = index;
    std::snprintf(parameters.strId, sizeof parameters.strId, "disk%u", index);
    parameters.biosNumber = static_cast<unsigned char>(0x80 + index - 1);
    parameters.ifaceHost = 1;
    parameters.ifaceBus = 1;
    parameters.ifaceTarget = index - 1;
    std::snprintf(parameters.model, sizeof parameters.model, "two-disk machine %u", index);
    return Common::Error();
  }
  Common::Error GetDiskParametersById(unsigned long long id, EmulatedDiskParameters& parameters) override {
    return GetDiskParameters(static_cast<unsigned int>(id), parameters);
  }
  Common::Error GetDiskParametersByStrId(const std::string& id, EmulatedDiskParameters& parameters) override {
    return GetDiskParameters(Index(id), parameters);
  }
  Common::Error IsUefi(bool& uefi) override {
    uefi = false;
    return Common::Error();
  }
  std::string Id() override { return "two-disk machine"; }
  void RegisterHandler(RefreshHandler*) override {}
  void UnregisterHandler(RefreshHandler*) override {}

 private:
  static unsigned int Index(const std::string& id) {
    return id == "disk1" ? 1 : id == "disk2" ? 2 : 0;
  }
  static Common::Error NoSuchDisk() { return Common::Error(COMMON_LOCATION, 0x40002); }

  Vantorell::Backup::ISnapshot* m_disks[2];
};

unsigned long long AsValue(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Backs both images up into `archive` as the disk road does; the result.
unsigned int BackUpTwoDisks(const std::string& first, const std::string& second, const std::string& archive) {
  Vantorell::Backup::Initer library;
  Common::Error error;
  auto a = Vantorell::Backup::ImageSnapshot::Open(first, false, 512, error);
  auto b = Vantorell::Backup::ImageSnapshot::Open(second, false, 512, error);
  if (!a || !b) return 64;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  if (!dir) return 64;
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.imageType = 2;
  Host::DaEngine calls = Host::InstallDaEngine(nullptr);
  Host::InstallDaEngine(&calls);
  auto machine = std::make_unique<TwoDisks>(a.get(), b.get());
  if (calls.setProperty(prop_open_emulated, AsValue(static_cast<EmulatedComputerReader*>(machine.get()))) != 0)
    (void)machine.release();
  const unsigned long long computer = calls.getProperty(prop_computer);
  if (calls.getProperty(prop_error) != 0 || computer == 0) return 64;
  unsigned int result = 0;
  calls.setProperty(prop_cur_disk, 0);
  calls.setProperty(prop_disk_next, 0);
  unsigned int disks = 0;
  while (result == 0 && calls.getProperty(prop_cur_disk) != 0) {
    ++disks;
    result = SelectDiskForBackup(&info);
    calls.setProperty(prop_disk_next, 0);
  }
  if (result == 0 && disks != 2) result = 64;
  if (result == 0) {
    std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
    calls.setProperty(prop_backup_prelock, AsValue(builder.get()));
    result = DaErrorCode2RetCode(calls.getProperty(prop_error));
    if (result == 0) {
      calls.setProperty(prop_backup_commit, AsValue(builder.get()));
      result = Commit().getResult();
    }
  }
  calls.setProperty(prop_computer, computer);
  calls.setProperty(prop_close_computer, 0);
  return result;
}

TEST(LayoutRestoreDisks, ATwoDiskPointIsLaidOutDiskByDiskAndNeverCutToItsFirst) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d1")) + " dos ext2 fat16", &out), 0) << out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d2")) + " gpt ext4", &out), 0) << out;
  const std::string archive = dir.Join("two.kst");
  ASSERT_EQ(BackUpTwoDisks(dir.Join("d1/disk.img"), dir.Join("d2/disk.img"), archive), 0u);

  // A host plans with both disks' partitions.
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("{\"disk\": 0, \"sectors\": 167936"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"disk\": 1, \"sectors\": 86016"), std::string::npos) << out;
  EXPECT_NE(out.find("\"fs\": \"fat16\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"fs\": \"ext4\""), std::string::npos) << out;

  // Without --disk: refused, naming the count, and no target made.
  const std::string target = dir.Join("t.img");
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(archive) + " " + Q(target), &out), 65) << out;
  EXPECT_NE(out.find("holds 2 disks and the target is one: --disk N (from 0)"), std::string::npos) << out;
  EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --disk 2 " + Q(archive) + " " + Q(target), &out), 65) << out;
  EXPECT_NE(out.find("holds 2 disk(s), not disk 2"), std::string::npos) << out;

  // Nor does the plain restore copy both onto the one target, the second
  // over the first, and call it done.
  EXPECT_NE(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("The point in time holds 2 disks and the target is one disk"), std::string::npos) << out;
  EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0);

  // Each disk onto a target of its own, grown: its own partitions, file
  // systems checked, files as stored.
  struct Case {
    unsigned int disk;
    const char* dir;
    const char* label;
    const char* fileSystems;
  };
  for (const Case& c : {Case{0, "d1", "dos", "ext2 fat16"}, Case{1, "d2", "gpt", "ext4"}}) {
    SCOPED_TRACE(c.disk);
    const std::string t = dir.Join("t" + std::to_string(c.disk) + ".img");
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --disk " + std::to_string(c.disk) + " --size " + std::to_string(160 << 20) + " " +
                        Q(archive) + " " + Q(t),
                    &out),
              0)
        << out;
    const std::string table = HostTest::Capture("sfdisk -d " + Q(t) + " 2>/dev/null");
    EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(t) + " 2>/dev/null | grep -c start="),
              std::string(c.disk == 0 ? "2\n" : "1\n"))
        << table;
    const std::string part = dir.Join("p" + std::to_string(c.disk) + ".img");
    const std::string first = HostTest::Capture("sfdisk -d " + Q(t) + " | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\).*/\\1 \\2/p' | head -1");
    const std::size_t space = first.find(' ');
    ASSERT_NE(space, std::string::npos) << table;
    ASSERT_EQ(HostTest::Run("dd if=" + Q(t) + " of=" + Q(part) + " bs=1M iflag=skip_bytes,count_bytes skip=$((" + first.substr(0, space) +
                            " * 512)) count=$((" + first.substr(space + 1) + " * 512)) status=none"),
              0);
    EXPECT_EQ(Shell("e2fsck -fn " + Q(part), &out), 0) << out;
    EXPECT_EQ(HostTest::Capture("debugfs -R 'cat /sub/note.txt' " + Q(part) + " 2>/dev/null"),
              std::string(c.disk == 0 ? "partition 1 (ext2)\n" : "partition 1 (ext4)\n"));
    EXPECT_EQ(HostTest::Run("debugfs -R 'dump /sub/b.bin " + part + ".b' " + Q(part) + " >/dev/null 2>&1 && cmp " +
                            Q(part + ".b") + " " + Q(dir.Join(std::string(c.dir) + "/files/1/sub/b.bin"))),
              0);
  }
}

// The same two disks backed up by the tool from both images at once and
// restored onto two targets, which the tool makes with their disks' sizes:
// each target holds its disk's table (the same partitions at the same
// places), file systems that pass their checkers, and the files as stored.
TEST(LayoutRestoreDisks, ATwoDiskPointIsRestoredDiskForDiskOntoTwoTargets) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d1")) + " dos ext2 fat16", &out), 0) << out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d2")) + " gpt ext4", &out), 0) << out;
  const std::string archive = dir.Join("two.kst");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(dir.Join("d1/disk.img")) + " " +
                      Q(dir.Join("d2/disk.img")),
                  &out),
            0)
      << out;
  const std::string t1 = dir.Join("t1.img"), t2 = dir.Join("t2.img");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " + Q(t1) + " " + Q(t2), &out), 0) << out;
  struct Case {
    const char* dir;
    std::string target;
  };
  for (const Case& c : {Case{"d1", t1}, Case{"d2", t2}}) {
    SCOPED_TRACE(c.dir);
    const std::string source = dir.Join(std::string(c.dir) + "/disk.img");
    EXPECT_EQ(HostTest::Capture("stat -c %s " + Q(c.target)), HostTest::Capture("stat -c %s " + Q(source)));
    const std::string partitions = " | sed -n 's/.*\\(start=.*\\)/\\1/p' | sed 's/, uuid=[^,]*//'";
    const std::string table = HostTest::Capture("sfdisk -d " + Q(source) + " 2>/dev/null" + partitions);
    EXPECT_NE(table.find("start="), std::string::npos) << table;
    EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(c.target) + " 2>/dev/null" + partitions), table);
    const std::string layout = HostTest::Capture("cat " + Q(dir.Join(std::string(c.dir) + "/layout")));
    ASSERT_EQ(std::count(layout.begin(), layout.end(), '\n'), c.dir == std::string("d1") ? 2 : 1) << layout;
    for (std::size_t at = 0; at < layout.size();) {
      const std::size_t end = layout.find('\n', at);
      unsigned int number = 0;
      char fs[16] = {};
      unsigned long long first = 0, sectors = 0;
      ASSERT_EQ(std::sscanf(layout.c_str() + at, "%u %15s %llu %llu", &number, fs, &first, &sectors), 4) << layout;
      at = end == std::string::npos ? layout.size() : end + 1;
      SCOPED_TRACE(number);
      const std::string part = c.target + ".p" + std::to_string(number);
      ASSERT_EQ(HostTest::Run("dd if=" + Q(c.target) + " of=" + Q(part) + " bs=512 skip=" + std::to_string(first) +
                              " count=" + std::to_string(sectors) + " status=none"),
                0);
      const bool fat = std::strncmp(fs, "fat", 3) == 0;
      EXPECT_EQ(Shell((fat ? "fsck.fat -n " : "e2fsck -fn ") + Q(part), &out), 0) << out;
      const std::string files = dir.Join(std::string(c.dir) + "/files/" + std::to_string(number));
      const std::string copy = part + ".files";
      ASSERT_EQ(HostTest::Run("mkdir " + Q(copy)), 0);
      if (fat) {
        EXPECT_EQ(HostTest::Run("mcopy -s -i " + Q(part) + " ::/ " + Q(copy) + " && diff -r " + Q(files) + " " + Q(copy)), 0);
      } else {
        EXPECT_EQ(HostTest::Run("debugfs -R 'rdump / " + copy + "' " + Q(part) + " >/dev/null 2>&1 && rm -rf " +
                                Q(copy + "/lost+found") + " && diff -r " + Q(files) + " " + Q(copy)),
                  0);
      }
    }
  }
}

}  // namespace
