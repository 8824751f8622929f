// The file road's own selection, beneath the exported interface: what a
// source path selects, and the reduced partition list over a fixture of the
// kernel's list and sysfs.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>

#include "host/file_backup.h"
#include "tests/host/library/host_test_util.h"

namespace file_selection_test {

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

}  // namespace file_selection_test
