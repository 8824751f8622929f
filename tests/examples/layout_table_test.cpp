// A table of disks made at run time (tests/examples/table-disk: MBR and
// GPT, BIOS and UEFI; ESP, BIOS boot partition, FAT32, NTFS, ext4 with and
// without metadata_csum, swap at the disk's end, bootable flags on
// different partitions and on none), each backed up once per test program
// and restored through kestrom-host plainly, with --fit onto a larger and a
// smaller target and with a partition moved. Every restore must keep the
// source's partition types and flags, boot code, disk signature and gap,
// pass sgdisk -v and each file system's checker, bring sector copies back
// sector for sector, and end with the plain restore's result: a new
// layout changes no boot repair's outcome. A boot repair made to fail
// keeps the table, boot code and gap (66); a plan that cannot fit names
// the partition and the shortfall.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "tests/host/library/host_test_util.h"

namespace {

using HostTest::TempDir;

std::string Q(const std::string& text) { return "'" + text + "'"; }

const std::string kTableDisk = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/table-disk";

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

const char* const kKinds[] = {"uefi-linux", "uefi-csum", "bios-gpt", "mbr-bios", "mbr-ntfs"};

// The disks and their archives, made once; the plain restore's result of
// each is what every restore of it must end with.
class TableDisks {
 public:
  static TableDisks& Get() {
    static TableDisks disks;
    return disks;
  }
  std::string Dir(const std::string& kind) const { return m_dir.Join(kind); }
  std::string Archive(const std::string& kind) const { return m_dir.Join(kind + "/a.kst"); }
  std::string made;  // what went wrong while making them, or empty
  std::map<std::string, int> plain;

 private:
  TableDisks() {
    for (const char* tool : {"sfdisk", "sgdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "mkswap", "mkntfs",
                             "fsck.fat", "e2fsck", "ntfsfix", "cmp"}) {
      std::string out;
      if (Shell(std::string("command -v ") + tool, &out) != 0) {
        made = std::string(tool) +
               " is missing: install fdisk gdisk dosfstools mtools e2fsprogs ntfs-3g diffutils (scripts/install-deps)";
        return;
      }
    }
    for (const char* kind : kKinds) {
      std::string out;
      const std::string dir = Dir(kind);
      if (Shell("mkdir -p " + Q(dir) + " && " + Q(kTableDisk) + " make " + Q(dir) + " " + kind, &out) != 0 ||
          Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(Archive(kind)) + " " + Q(dir + "/disk.img"), &out) != 0) {
        made = std::string(kind) + ": " + out;
        return;
      }
      const std::string target = dir + "/plain.img";
      plain[kind] = Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(Archive(kind)) + " " + Q(target), &out);
      if (plain[kind] != 0 && plain[kind] != 66) {
        made = std::string(kind) + ": the plain restore ended with " + std::to_string(plain[kind]) + ": " + out;
        return;
      }
      if (Shell(Q(kTableDisk) + " check " + Q(dir) + " " + Q(target), &out) != 0) {
        made = std::string(kind) + ": the plain restore: " + out;
        return;
      }
      (void)Shell("rm -f " + Q(target), &out);
    }
  }
  TempDir m_dir;
};

struct TableCase {
  const char* kind;
  unsigned int targetMib;
  const char* options;
  const char* environment;  // before the tool, or ""
  int result;               // -1: the plain restore's
};

const TableCase kCases[] = {
    // Every disk restored plainly is checked once, when it is made.
    {"uefi-linux", 300, "--fit", "", -1},
    {"uefi-linux", 150, "--fit", "", -1},
    {"uefi-linux", 200, "--partition 2=40M@80M", "", -1},
    // Stored sector by sector (metadata_csum): every partition keeps its
    // size and moves.
    {"uefi-csum", 300, "--fit", "", -1},
    {"uefi-csum", 150, "--fit", "", -1},
    {"uefi-csum", 200, "--partition 2=60M@100M", "", -1},
    {"bios-gpt", 240, "--fit", "", -1},
    {"bios-gpt", 170, "--partition 2=80M@3M", "", -1},
    {"mbr-bios", 300, "--fit", "", -1},
    {"mbr-bios", 150, "--fit", "", -1},
    {"mbr-bios", 200, "--partition 2=60M@100M", "", -1},
    // A repair that does not finish leaves every partition, the table,
    // the boot code and the gap on the target.
    {"mbr-bios", 200, "--partition 2=60M@100M", "KESTROM_TEST_BOOT_REPAIR_FAIL=2", 66},
    {"uefi-linux", 150, "--fit", "KESTROM_TEST_BOOT_REPAIR_FAIL=2", 66},
    {"mbr-ntfs", 300, "--fit", "", -1},
    {"mbr-ntfs", 150, "--fit", "", -1},
    {"mbr-ntfs", 200, "--partition 2=30M@80M", "", -1},
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.kind << " onto " << c.targetMib << " MiB " << c.options << " " << c.environment;
}

class LayoutTable : public testing::TestWithParam<TableCase> {};

TEST_P(LayoutTable, KeepsTheTableBootCodeGapTypesAndFlagsAndEveryFileSystemIsClean) {
  const TableCase& c = GetParam();
  TableDisks& disks = TableDisks::Get();
  ASSERT_EQ(disks.made, "");
  TempDir dir;
  const std::string target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s " + std::to_string(c.targetMib) + "M " + Q(target), &out), 0) << out;
  const int result = Shell(std::string(c.environment) + " " + Q(KESTROM_HOST_TOOL) + " restore " + c.options + " " +
                               Q(disks.Archive(c.kind)) + " " + Q(target),
                           &out);
  EXPECT_EQ(result, c.result >= 0 ? c.result : disks.plain[c.kind]) << out;
  // A result that says the data is there never comes with the words of a
  // failure.
  if (result == 66) {
    EXPECT_EQ(out.find("the restore failed"), std::string::npos) << out;
  }
  // The repair made to fail names its partition by its number on its
  // disk, on GPT as on MBR.
  if (std::string(c.environment).find("REPAIR_FAIL=2") != std::string::npos) {
    EXPECT_NE(out.find("Partition num - 2:"), std::string::npos) << out;
  }
  std::string check;
  EXPECT_EQ(Shell(Q(kTableDisk) + " check " + Q(disks.Dir(c.kind)) + " " + Q(target), &check), 0) << check << out;
}

std::string CaseName(const testing::TestParamInfo<TableCase>& info) {
  std::string name = std::string(info.param.kind) + "_" + std::to_string(info.param.targetMib) + "_" +
                     (info.param.options[2] == 'f' ? "fit" : "move") + (info.param.environment[0] ? "_repair_fails" : "");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Disks, LayoutTable, testing::ValuesIn(kCases), CaseName);

// info --json: a sector copy's least is its own size and it says it
// cannot be resized; a swap's least is what its header needs.
TEST(LayoutTableInfo, SectorCopiesAreNotResizableAndASwapNeedsLittle) {
  TableDisks& disks = TableDisks::Get();
  ASSERT_EQ(disks.made, "");
  std::string out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disks.Archive("bios-gpt")) + " 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 2048, \"sectors\": 2048, \"fs\": \"none\", \"min_sectors\": 2048, "
                     "\"resizable\": false}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"partition\": 2, \"start\": 4096, \"sectors\": 163840, \"fs\": \"ext4\", \"min_sectors\": "
                     "163840, \"resizable\": false}"),
            std::string::npos)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disks.Archive("mbr-ntfs")) + " 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("\"fs\": \"swap\", \"min_sectors\": 128, \"resizable\": true}"), std::string::npos) << out;
  // A disk of sector copies that fills its disk fits no smaller target;
  // the refusal names the partition and the shortfall and writes nothing.
  TempDir dir;
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(Shell("truncate -s 120M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(disks.Archive("bios-gpt")) + " " + Q(target), &out), 64)
      << out;
  EXPECT_NE(out.find("partition 3 (swap) does not fit"), std::string::npos) << out;
  EXPECT_NE(out.find(" short"), std::string::npos) << out;
  std::string zeros;
  EXPECT_EQ(Shell("cmp -n " + std::to_string(120 << 20) + " " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
  // Resizing a sector copy is refused as such, not as a shortfall.
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=60M " + Q(disks.Archive("bios-gpt")) + " " + Q(target),
                  &out),
            65)
      << out;
  EXPECT_NE(out.find("partition 2 (ext4) cannot be resized"), std::string::npos) << out;
}

}  // namespace
