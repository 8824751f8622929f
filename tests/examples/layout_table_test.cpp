// A table of disks made at run time (tests/examples/table-disk: MBR and
// GPT, BIOS and UEFI; ESP, BIOS boot partition, Microsoft reserved
// partition, FAT32 LBA, NTFS, ext4 with
// and without metadata_csum, swap at the disk's end, bootable flags on
// different partitions and on none), each made and backed up once for the
// tool and kept in the build directory, and restored through kestrom-host
// plainly, with --fit onto a larger and a smaller target and with a
// partition moved. Every restore must keep the source's partition types
// and flags, boot code, disk signature and gap, pass sgdisk -v and each
// file system's checker, bring sector copies back sector for sector, and
// end with the plain restore's result: a new layout changes no boot
// repair's outcome. A boot repair made to fail keeps the table, boot code
// and gap (66); a plan that cannot fit names the partition and the
// shortfall.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace layout_table_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return Testing::Cat("'", text, "'"); }

const std::string kTableDisk = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/table-disk";

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// The build directory's cache of the table's disks: the first folder above
// the working directory that holds CMakeCache.txt, else the working one.
std::string CacheRoot() {
  std::filesystem::path at = std::filesystem::current_path();
  for (;;) {
    if (std::filesystem::exists(at / "CMakeCache.txt")) return (at / "layout-table-disks").string();
    if (!at.has_parent_path() || at.parent_path() == at)
      return (std::filesystem::current_path() / "layout-table-disks").string();
    at = at.parent_path();
  }
}

// A disk of the table with its archive and its plain restore's result, made
// once for the script and the tool (each test runs in a process of its own)
// and kept in the build directory.
struct TableDisk {
  std::string dir;
  std::string made;  // what went wrong while making it, or empty
  int plain = -1;
  std::string Archive() const { return dir + "/a.kst"; }
};

TableDisk GetDisk(const std::string& kind) {
  TableDisk disk;
  for (const char* tool : {"sfdisk", "sgdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "mkswap", "mkntfs",
                           "fsck.fat", "e2fsck", "ntfsfix", "cmp", "flock", "md5sum"}) {
    std::string out;
    if (Shell(std::string("command -v ") + tool, &out) != 0) {
      disk.made = std::string(tool) + " is missing: install fdisk gdisk dosfstools mtools e2fsprogs ntfs-3g "
                                      "diffutils util-linux coreutils (scripts/install-deps)";
      return disk;
    }
  }
  std::string out;
  if (Shell(Q(kTableDisk) + " prepare " + Q(CacheRoot()) + " " + kind + " " + Q(KESTROM_HOST_TOOL), &out) != 0) {
    disk.made = kind + ": " + out;
    return disk;
  }
  disk.dir = out.substr(0, out.find_last_not_of('\n') + 1);
  disk.dir = disk.dir.substr(disk.dir.rfind('\n') + 1);
  disk.plain = std::stoi(HostTest::Capture("cat " + Q(disk.dir + "/plain-result")));
  return disk;
}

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
    // A default ext4 (metadata_csum) is resized as the older format is.
    {"uefi-csum", 300, "--fit", "", -1},
    {"uefi-csum", 150, "--fit", "", -1},
    {"uefi-csum", 200, "--partition 2=60M@100M", "", -1},
    // A partition stored by sectors keeps its size and moves; the disk's
    // other partitions still resize.
    {"uefi-inline", 300, "--fit", "", -1},
    {"uefi-inline", 150, "--fit", "", -1},
    {"uefi-inline", 200, "--partition 2=60M@100M", "", -1},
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
    // The Microsoft reserved partition is made anew in its entry, at its
    // size, where the plan puts it: after a grown or shrunk ESP, moved
    // itself, or kept right after the table off the alignment.
    {"uefi-msr", 300, "--fit", "", -1},
    {"uefi-msr", 150, "--fit", "", -1},
    {"uefi-msr", 200, "--partition 2=16M@80M", "", -1},
    {"uefi-msr", 220, "--partition 3=50M@120M", "", -1},
    {"gpt-msr", 200, "--fit", "", -1},
    {"gpt-msr", 100, "--fit", "", -1},
    // Entries 1, 3 and 4 keep their numbers, unique GUIDs, names and
    // attribute bits (63, 60, 48 and 2, 0 among them), grown, shrunk or
    // moved.
    {"gpt-gaps", 300, "--fit", "", -1},
    {"gpt-gaps", 140, "--fit", "", -1},
    {"gpt-gaps", 200, "--partition 1=50M@20M", "", -1},
    // A FAT32 ESP of fewer than 65,525 clusters grows and shrinks as any.
    {"uefi-small-esp", 300, "--fit", "", -1},
    {"uefi-small-esp", 140, "--fit", "", -1},
    // One smaller than a resize makes a FAT32 keeps its size, and the
    // partition after it moves.
    {"uefi-tiny-esp", 300, "--fit", "", -1},
    {"uefi-tiny-esp", 140, "--fit", "", -1},
    {"uefi-tiny-esp", 200, "--partition 1=30M", "", -1},
    // Logical partitions stay logical, with their numbers, in an
    // extended partition made around them.
    {"mbr-logical", 300, "--fit", "", -1},
    {"mbr-logical", 140, "--fit", "", -1},
    {"mbr-logical", 200, "--partition 1=50M", "", -1},
    // Named by the table's numbers: the logical ext4 is 6, the LBA
    // extended partition keeps its type 0F.
    {"mbr-logical", 220, "--partition 6=40M", "", -1},
    {"mbr-lba-ext", 300, "--fit", "", -1},
    {"mbr-lba-ext", 140, "--fit", "", -1},
    {"mbr-lba-ext", 200, "--partition 5=32M", "", -1},
    // Three logical partitions, alone in their extended partition and with
    // a primary one after it: the extended one grows and shrinks around
    // every logical partition of its chain, and the primary one stays 3,
    // after it.
    {"mbr-three-logical", 300, "--fit", "", -1},
    {"mbr-three-logical", 200, "--partition 6=8M", "", -1},
    {"mbr-primary-after", 300, "--fit", "", -1},
    {"mbr-primary-after", 170, "--fit", "", -1},
    {"mbr-primary-after", 240, "--partition 7=80M", "", -1},
    {"mbr-primary-after", 200, "--partition 6=8M", "", -1},
    {"mbr-primary-after", 210, "--partition 3=20M", "", -1},
    // The BIOS boot partition (a sector copy) keeps its size; the ext4 and
    // the swap beside it grow onto 150% and shrink onto 70% of the disk.
    {"bios-gpt", 112, "--fit", "", -1},
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.kind << " onto " << c.targetMib << " MiB " << c.options << " " << c.environment;
}

class LayoutTable : public testing::TestWithParam<TableCase> {};

TEST_P(LayoutTable, KeepsTheTableBootCodeGapTypesAndFlagsAndEveryFileSystemIsClean) {
  const TableCase& c = GetParam();
  const TableDisk disk = GetDisk(c.kind);
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s " + std::to_string(c.targetMib) + "M " + Q(target), &out), 0) << out;
  const int result = Shell(std::string(c.environment) + " " + Q(KESTROM_HOST_TOOL) + " restore " + c.options + " " +
                               Q(disk.Archive()) + " " + Q(target),
                           &out);
  EXPECT_EQ(result, c.result >= 0 ? c.result : disk.plain) << out;
  // --fit says which partition kept its size and why: a sector copy.
  const std::string kind = c.kind;
  if (std::string(c.options) == "--fit" && (kind == "bios-gpt" || kind == "uefi-inline")) {
    EXPECT_NE(out.find(" keeps its "), std::string::npos) << out;
    EXPECT_NE(out.find("it is stored sector for sector, and no processor resizes it"), std::string::npos) << out;
  }
  // A result that says the data is there never comes with the words of a
  // failure.
  if (result == 66) {
    EXPECT_EQ(out.find("the restore failed"), std::string::npos) << out;
  }
  // The repair made to fail names its partition by its number on its
  // disk, on GPT as on MBR.
  if (std::string(c.environment).find("REPAIR_FAIL=2") != std::string::npos) {
    EXPECT_NE(out.find("disk 0, partition 2 ("), std::string::npos) << out;
  }
  std::string check;
  EXPECT_EQ(Shell(Q(kTableDisk) + " check " + Q(disk.dir) + " " + Q(target), &check), 0) << check << out;
}

std::string CaseName(const testing::TestParamInfo<TableCase>& info) {
  std::string name = std::string(info.param.kind) + "_" + std::to_string(info.param.targetMib) + "_" +
                     (info.param.options[2] == 'f' ? "fit" : "move") + (info.param.environment[0] ? "_repair_fails" : "");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Disks, LayoutTable, testing::ValuesIn(kCases), CaseName);

// A FAT32 smaller than the least a resize gives one (fewer clusters than
// its layouts take) is no damaged record: its least is its own size, and
// a plan that keeps it there restores it.
TEST(LayoutTableInfo, AFat32SmallerThanAResizeMakesOneHasItsOwnSizeAsItsLeast) {
  const TableDisk disk = GetDisk("uefi-tiny-esp");
  ASSERT_EQ(disk.made, "");
  std::string out;
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disk.Archive()), &out), 0) << out;
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 2048, \"sectors\": 61440, \"fs\": \"fat32\", "
                     "\"min_sectors\": 61440, \"resizable\": true}"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
}

// A file system that fills its disk and cannot shrink (an XFS) still
// grows: info --json says it resizes, as a --fit onto a larger disk then
// grows it, and its least is its own size.
TEST(LayoutTableInfo, AFileSystemThatFillsItsDiskAndOnlyGrowsIsResizable) {
  TempDir dir;
  const std::string image = dir.Join("xfs.img"), part = dir.Join("part.img"), archive = dir.Join("xfs.kst");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 320M " + Q(image) + " && echo 'start=2048, type=83' | sfdisk -q " + Q(image) +
                      " && truncate -s $(( (320 << 20) - (2048 * 512) )) " + Q(part) + " && mkfs.xfs -q -f " +
                      Q(part) + " && dd if=" + Q(part) + " of=" + Q(image) +
                      " bs=1M seek=1 conv=notrunc,sparse status=none",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 2048, \"sectors\": 653312, \"fs\": \"xfs\", "
                     "\"min_sectors\": 653312, \"resizable\": true}"),
            std::string::npos)
      << out;
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(Shell("truncate -s 400M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(Shell("sfdisk -d " + Q(target) + " | grep -c 'start=        2048, size=      817152'", &out), 0) << out;
}

// info --json: each partition is judged by itself. A sector copy (the
// BIOS boot partition, no file system) has its own size as its least and
// says it cannot be resized; the ext4 and the swap beside it on the same
// disk stay resizable, a swap's least what its header needs.
TEST(LayoutTableInfo, ASectorCopyIsNotResizableAndItsNeighboursAre) {
  const TableDisk bios = GetDisk("bios-gpt"), ntfs = GetDisk("mbr-ntfs");
  ASSERT_EQ(bios.made + ntfs.made, "");
  std::string out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(bios.Archive()) + " 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 2048, \"sectors\": 2048, \"fs\": \"none\", \"min_sectors\": 2048, "
                     "\"resizable\": false}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"partition\": 2, \"start\": 4096, \"sectors\": 163840, \"fs\": \"ext4\", \"min_sectors\": "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\"fs\": \"ext4\", \"min_sectors\": 163840,"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"resizable\": false", out.find("\"partition\": 2")), std::string::npos) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(ntfs.Archive()) + " 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("\"fs\": \"swap\", \"min_sectors\": 128, \"resizable\": true}"), std::string::npos) << out;
  // A target that even the least of each does not fit: the refusal names
  // the partition and the shortfall and writes nothing.
  TempDir dir;
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(Shell("truncate -s 6M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(bios.Archive()) + " " + Q(target), &out), 64)
      << out;
  EXPECT_NE(out.find("partition 2 (ext4) does not fit"), std::string::npos) << out;
  EXPECT_NE(out.find(" short"), std::string::npos) << out;
  std::string zeros;
  EXPECT_EQ(Shell("cmp -n " + std::to_string(6 << 20) + " " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
  // Resizing a sector copy is refused as such, not as a shortfall.
  ASSERT_EQ(Shell("truncate -s 160M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=2M " + Q(bios.Archive()) + " " + Q(target), &out),
            65)
      << out;
  EXPECT_NE(out.find("partition 1 (none) cannot be resized: it is restored sector for sector, at its 2048 sectors"),
            std::string::npos)
      << out;
}

// The stored reserved partition is a partition of the plan: info --json
// lists it in its place with its size and that it cannot be resized, a
// resize of it is refused as such, and the exact place and entry of each
// restore's copy are the plan's (the table check above has its size).
TEST(LayoutTableInfo, TheReservedPartitionIsListedPlacedAndNeverResized) {
  const TableDisk disk = GetDisk("uefi-msr");
  ASSERT_EQ(disk.made, "");
  std::string out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disk.Archive()) + " 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("{\"partition\": 2, \"start\": 149504, \"sectors\": 32768, \"fs\": \"reserved\", "
                     "\"min_sectors\": 32768, \"resizable\": false}"),
            std::string::npos)
      << out;
  TempDir dir;
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(Shell("truncate -s 200M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=20M " + Q(disk.Archive()) + " " + Q(target), &out),
            65)
      << out;
  EXPECT_NE(out.find("partition 2 (reserved) cannot be resized: a reserved partition keeps its 32768 sectors"),
            std::string::npos)
      << out;
  // Moved: entry 2 at the sector asked for, the NTFS behind it in entry 3.
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=16M@80M " + Q(disk.Archive()) + " " + Q(target),
                  &out),
            disk.plain)
      << out;
  const std::string msr = HostTest::Capture("sgdisk -i 2 " + Q(target));
  EXPECT_NE(msr.find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE (Microsoft reserved)"), std::string::npos) << msr;
  EXPECT_NE(msr.find("First sector: 163840 "), std::string::npos) << msr;
  EXPECT_NE(msr.find("Last sector: 196607 "), std::string::npos) << msr;
  EXPECT_NE(HostTest::Capture("sgdisk -i 3 " + Q(target)).find("First sector: 196608 "), std::string::npos);
}

}  // namespace

namespace layout_table_test {

// A commit stopped before it writes (the systems could not be inspected)
// leaves the target as it was, the gap written ahead of it included.
TEST(LayoutTableStop, ACommitThatStopsBeforeItWritesLeavesTheTargetAsItWas) {
  TempDir dir;
  const std::string target = dir.Join("t.img"), copy = dir.Join("t.copy");
  std::string out;
  ASSERT_EQ(Shell("head -c " + std::to_string(200 << 20) + " /dev/urandom > " + Q(target) + " && cp " + Q(target) +
                      " " + Q(copy),
                  &out),
            0);
  const std::pair<const char*, const char*> restores[] = {{"mbr-bios", "--partition 2=60M@100M"},
                                                          {"uefi-linux", "--fit"}};
  for (const auto& [kind, options] : restores) {
    SCOPED_TRACE(kind);
    const TableDisk disk = GetDisk(kind);
    ASSERT_EQ(disk.made, "");
    EXPECT_NE(Shell("KESTROM_TEST_BOOT_RESTORE_THROW_BEFORE=1 " + Q(KESTROM_HOST_TOOL) + " restore " + options + " " +
                        Q(disk.Archive()) + " " + Q(target),
                    &out),
              0)
        << out;
    // Stopped at the commit, not refused by the plan.
    EXPECT_NE(out.find("Before failed by the test hook"), std::string::npos) << out;
    std::string same;
    EXPECT_EQ(Shell("cmp " + Q(target) + " " + Q(copy), &same), 0) << same << out;
  }
}

}  // namespace

namespace layout_table_test {

// A partition that cannot be restored (its stored chunk damaged) fails the
// restore even when a boot repair fails too: never 66, whose promise is
// that every partition is on the target, and the table the commit began
// is taken off again.
TEST(LayoutTableStop, ADamagedPartitionIsAFailureNever66) {
  const TableDisk disk = GetDisk("mbr-ntfs");
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string archive = dir.Join("a.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("cp " + Q(disk.Archive()) + " " + Q(archive) + " && size=$(stat -c %s " + Q(archive) +
                      ") && dd if=/dev/urandom of=" + Q(archive) +
                      " bs=1 seek=$((size / 2)) count=65536 conv=notrunc status=none && truncate -s 300M " + Q(target),
                  &out),
            0)
      << out;
  const int result = Shell("KESTROM_TEST_BOOT_REPAIR_FAIL=1 " + Q(KESTROM_HOST_TOOL) + " restore --fit " +
                               Q(archive) + " " + Q(target),
                           &out);
  EXPECT_NE(result, 0) << out;
  EXPECT_NE(result, 66) << out;
  EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " 2>/dev/null | grep -c start="), "0\n") << out;
}

}  // namespace

namespace layout_table_test {

// The partitions a plan leaves where they were, as large as they were (a
// FAT16 of type 0E, a logical swap and ext4), keep their entries and every
// byte: copied as the archive holds them, never laid out anew.
TEST(LayoutTableUntouched, PartitionsThePlanLeavesKeepTheirEntriesAndBytes) {
  const TableDisk disk = GetDisk("mbr-logical");
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string target = dir.Join("t.img"), source = disk.dir + "/disk.img";
  std::string out;
  ASSERT_EQ(Shell("truncate -s 200M " + Q(target), &out), 0);
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=50M " + Q(disk.Archive()) + " " + Q(target), &out),
            disk.plain)
      << out;
  // Partition N's line of sfdisk -d without the image's name.
  const auto entry = [](const std::string& image, const char* n) {
    return HostTest::Capture("sfdisk -d " + Q(image) + " | grep -E '[^0-9]" + n + " : ' | sed 's/^[^ ]* //'");
  };
  for (const char* n : {"2", "5", "6"}) {
    SCOPED_TRACE(n);
    const std::string before = entry(source, n);
    ASSERT_NE(before, "");
    EXPECT_EQ(before, entry(target, n));
    unsigned long long start = 0, size = 0;
    ASSERT_EQ(std::sscanf(before.c_str(), ": start= %llu, size= %llu", &start, &size), 2) << before;
    std::string same;
    EXPECT_EQ(Shell("cmp -i " + std::to_string(start * 512) + " -n " + std::to_string(size * 512) + " " + Q(source) +
                        " " + Q(target),
                    &same),
              0)
        << same << before;
  }
  EXPECT_NE(entry(target, "2").find("type=e"), std::string::npos);
}

}  // namespace

namespace layout_table_test {

// Every refused plan says which partition, why and by how much, before
// anything is written; never the engine's number, never a missing point
// in time.
TEST(LayoutTableRefusal, EachRefusalNamesThePartitionTheReasonAndTheFigures) {
  struct Refusal {
    const char* kind;
    const char* targetSize;
    const char* options;
    int result;
    const char* text;
  };
  const Refusal refusals[] = {
      // A sector copy alone larger than the whole target.
      {"uefi-inline", "40M", "--fit", 64, "partition 2 (ext4) does not fit: it cannot be shrunk below its 122880 sectors"},
      {"bios-gpt", "6M", "--fit", 64, "partition 2 (ext4) does not fit: the partitions up to it need at least "},
      {"uefi-inline", "200M", "--partition 2=32M", 65,
       "partition 2 (ext4) cannot be resized: it is restored sector for sector, at its 122880 sectors"},
      {"mbr-ntfs", "200M", "--partition 2=1M", 64, "partition 2 (ext4) needs at least "},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.kind) + " " + r.options);
    const TableDisk disk = GetDisk(r.kind);
    ASSERT_EQ(disk.made, "");
    TempDir dir;
    const std::string target = dir.Join("t.img");
    std::string out;
    ASSERT_EQ(Shell(std::string("truncate -s ") + r.targetSize + " " + Q(target), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + r.options + " " + Q(disk.Archive()) + " " + Q(target), &out),
              r.result)
        << out;
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    EXPECT_EQ(out.find("engine error"), std::string::npos) << out;
    EXPECT_EQ(out.find("no such point in time"), std::string::npos) << out;
    std::string zeros;
    EXPECT_EQ(Shell("cmp -n $(stat -c %s " + Q(target) + ") " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
  }
}

}  // namespace

namespace layout_table_test {

// A resize that fails once the restore has written (made to fail by the
// test's hook) gives the target back the table it had, byte for byte as
// sfdisk -d tells it, or none when it had none, and says which.
TEST(LayoutTableStop, AResizeThatFailsOnceItWroteGivesTheTargetItsTableBack) {
  const TableDisk disk = GetDisk("uefi-csum"), other = GetDisk("mbr-bios");
  ASSERT_EQ(disk.made + other.made, "");
  TempDir dir;
  const std::string target = dir.Join("t.img");
  struct Target {
    const char* what;
    std::string make;
    const char* words;
  };
  const Target targets[] = {
      {"a disk with a table of its own", "cp " + Q(other.dir + "/disk.img") + " " + Q(target),
       "the target's partition table was put back as it was"},
      {"an empty disk", "rm -f " + Q(target) + " && truncate -s 200M " + Q(target),
       "the target had no partition table and has none"},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    std::string out;
    ASSERT_EQ(Shell(t.make, &out), 0) << out;
    const std::string before = HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
    const int result = Shell("KESTROM_TEST_RESIZE_FAIL=1 " + Q(KESTROM_HOST_TOOL) + " restore --partition 2=40M " +
                                 Q(disk.Archive()) + " " + Q(target),
                             &out);
    EXPECT_NE(result, 0) << out;
    EXPECT_NE(result, 66) << out;
    EXPECT_NE(out.find(t.words), std::string::npos) << out;
    EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1"), before) << out;
  }
}

// A target image whose own file system fills up in the middle of the
// commit: the table it had comes back, although the sectors of its backup
// GPT's place were a hole of the sparse image that the full file system
// could not have taken.
TEST(LayoutTableStop, ATargetWhoseFileSystemFillsUpGetsItsTableBack) {
  ASSERT_EQ(geteuid(), 0u) << "the target lies on a tmpfs of 4 MiB the test mounts";
  const TableDisk disk = GetDisk("mbr-bios");
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string full = dir.Join("full"), target = full + "/t.img";
  std::string out;
  ASSERT_EQ(Shell("mkdir " + Q(full) + " && mount -t tmpfs -o size=4m tmpfs " + Q(full), &out), 0) << out;
  struct Unmount {
    std::string at;
    ~Unmount() { (void)HostTest::Capture("umount " + Q(at) + " 2>&1"); }
  } unmount{full};
  ASSERT_EQ(Shell("truncate -s 200M " + Q(target) + " && printf 'label: dos\\n2048,20480,83\\n' | sfdisk -q " +
                      Q(target),
                  &out),
            0)
      << out;
  const std::string before = HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
  const int result =
      Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=50M " + Q(disk.Archive()) + " " + Q(target), &out);
  // A full disk, in its own words.
  EXPECT_EQ(result, 4) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("df --output=avail " + Q(full) + " | tail -1 | tr -d ' '"), "0\n") << out;
  EXPECT_NE(out.find("the target's partition table was put back as it was"), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1"), before) << out;
}

// The same on a target that had three logical partitions: the chain of
// their extended boot records lies where the restore writes (inside the
// stored disk's first partition), and a failed restore gives every record
// of it back, byte for byte, with the rest of what the restore wrote
// around them.
TEST(LayoutTableStop, ATargetWithLogicalPartitionsGetsItsWholeChainBack) {
  ASSERT_EQ(geteuid(), 0u) << "the target lies on a tmpfs of 4 MiB the test mounts";
  const TableDisk disk = GetDisk("mbr-bios");
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string full = dir.Join("full"), target = full + "/t.img";
  std::string out;
  ASSERT_EQ(Shell("mkdir " + Q(full) + " && mount -t tmpfs -o size=4m tmpfs " + Q(full), &out), 0) << out;
  struct Unmount {
    std::string at;
    ~Unmount() { (void)HostTest::Capture("umount " + Q(at) + " 2>&1"); }
  } unmount{full};
  // Its records at 6144, 10240 and 14336.
  ASSERT_EQ(Shell("truncate -s 200M " + Q(target) + " && printf 'label: dos\\n2048,4096,83\\n6144,12288,5\\n"
                  "8192,2048,83\\n12288,2048,82\\n16384,2048,83\\n' | sfdisk -q " + Q(target),
                  &out),
            0)
      << out;
  const std::string before = HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
  ASSERT_NE(before.find("t.img7 : start=       16384"), std::string::npos) << before;
  const std::string chain = "for s in 0 6144 10240 14336; do dd if=" + Q(target) +
                            " bs=512 skip=$s count=1 status=none | md5sum; done";
  const std::string records = HostTest::Capture(chain);
  const int result =
      Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=50M " + Q(disk.Archive()) + " " + Q(target), &out);
  EXPECT_EQ(result, 4) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_NE(out.find("the target's partition table was put back as it was"), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1"), before) << out;
  EXPECT_EQ(HostTest::Capture(chain), records) << out;
  std::string verify;
  EXPECT_EQ(Shell("sfdisk -V " + Q(target), &verify), 0) << verify;
}

}  // namespace

namespace layout_table_test {

// A plain restore refused for a target too small says why before it says
// the result the refusal led to.
TEST(LayoutTableRefusal, APlainRestoreGivesItsReasonsBeforeItsResult) {
  const TableDisk disk = GetDisk("uefi-linux");
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 50M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(disk.Archive()) + " " + Q(target), &out), 64) << out;
  const std::size_t reason = out.find("the stored layout needs 409600");
  ASSERT_NE(reason, std::string::npos) << out;
  EXPECT_GT(out.find("the restore ended with result 64"), reason) << out;
}

}  // namespace

namespace layout_table_test {

// The least size info --json gives an ext4 (with metadata_csum and
// without) is one a restore takes: --partition at it restores a disk every
// checker passes (e2fsck -fn among them); a sector less is refused in
// words that name the partition and the size it needs, with nothing
// written.
TEST(LayoutTableLeast, AnExt4RestoresAtTheLeastSizeInfoGivesAndNotASectorBelow) {
  for (const char* kind : {"uefi-linux", "bios-gpt"}) {
    SCOPED_TRACE(kind);
    const TableDisk disk = GetDisk(kind);
    ASSERT_EQ(disk.made, "");
    std::string out;
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disk.Archive()) + " 2>/dev/null", &out), 0);
    const std::string entry = "{\"partition\": 2, ";
    const std::size_t at = out.find(entry);
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t min = out.find("\"min_sectors\": ", at);
    ASSERT_NE(min, std::string::npos) << out;
    ASSERT_NE(out.find("\"fs\": \"ext4\"", at), std::string::npos) << out;
    const unsigned long long least = std::stoull(out.substr(min + 15));
    ASSERT_GT(least, 0u) << out;
    const std::string sectors = HostTest::Capture("stat -c %s " + Q(disk.dir + "/disk.img"));
    TempDir dir;
    const std::string target = dir.Join("t.img");
    ASSERT_EQ(Shell("truncate -s " + sectors.substr(0, sectors.find('\n')) + " " + Q(target), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=" + std::to_string(least * 512) + " " +
                        Q(disk.Archive()) + " " + Q(target),
                    &out),
              disk.plain)
        << out;
    EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " | sed -nE 's/^[^ ]+2 : .*size= *([0-9]+),.*/\\1/p'"),
              std::to_string(least) + "\n")
        << HostTest::Capture("sfdisk -d " + Q(target));
    std::string check;
    EXPECT_EQ(Shell(Q(kTableDisk) + " check " + Q(disk.dir) + " " + Q(target), &check), 0) << check << out;
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + sectors.substr(0, sectors.find('\n')) + " " +
                        Q(target),
                    &out),
              0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=" + std::to_string((least - 1) * 512) + " " +
                        Q(disk.Archive()) + " " + Q(target),
                    &out),
              64)
        << out;
    EXPECT_NE(out.find("partition 2 (ext4) needs at least " + std::to_string(least) + " sectors; the plan gives it " +
                       std::to_string(least - 1) + ", 1 short"),
              std::string::npos)
        << out;
    std::string zeros;
    EXPECT_EQ(Shell("cmp -n $(stat -c %s " + Q(target) + ") " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
  }
}

}  // namespace

namespace layout_table_test {

// The least of a stored partition, as info --json gives it, from "min_sectors".
unsigned long long LeastOf(const TableDisk& disk, unsigned int number) {
  const std::string out = HostTest::Capture(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disk.Archive()) + " 2>/dev/null");
  const std::size_t at = out.find("{\"partition\": " + std::to_string(number) + ", ");
  if (at == std::string::npos) return 0;
  const std::size_t min = out.find("\"min_sectors\": ", at);
  return min == std::string::npos ? 0 : std::stoull(out.substr(min + 15));
}

// A partition the target has no room for even at its least is refused
// with that least (the one info --json gives, not its stored size) and
// the room from the first sector a partition can take there (past the
// table, on the alignment), on GPT as on MBR; nothing is written.
TEST(LayoutTableRefusal, ARefusalGivesTheRealLeastAndTheFirstSectorTheTargetGives) {
  for (const char* kind : {"bios-gpt", "mbr-ntfs"}) {
    SCOPED_TRACE(kind);
    const TableDisk disk = GetDisk(kind);
    ASSERT_EQ(disk.made, "");
    const unsigned long long least = LeastOf(disk, 2);
    ASSERT_GT(least, 6144u);
    TempDir dir;
    const std::string target = dir.Join("t.img");
    std::string out;
    ASSERT_EQ(Shell("truncate -s 4M " + Q(target), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(disk.Archive()) + " " + Q(target), &out), 64) << out;
    // From sector 2048 on either, to the disk's end (MBR) or to the last
    // aligned sector before a GPT's backup table.
    const unsigned long long room = std::string(kind) == "mbr-ntfs" ? 6144 : 4096;
    EXPECT_NE(out.find("partition 2 (ext4) does not fit: it cannot be shrunk below its " + std::to_string(least) +
                       " sectors and the target has " + std::to_string(room) + " from sector 2048, " +
                       std::to_string(least - room) + " short"),
              std::string::npos)
        << out;
    std::string zeros;
    EXPECT_EQ(Shell("cmp -n " + std::to_string(4 << 20) + " " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
  }
}

// A GPT's last partition that ends on the last usable sector (sgdisk's
// default) stays where it is when the one before it keeps its size or
// shrinks onto a target of the same size: the planner places it to that
// sector, the table passes sgdisk -v and every checker.
TEST(LayoutTableLastUsable, APartitionToTheLastUsableSectorStaysWhenTheOneBeforeKeepsItsSizeOrShrinks) {
  const std::pair<const char*, const char*> restores[] = {
      {"uefi-linux", "--partition 2=60M"}, {"uefi-linux", "--partition 2=50M"}, {"uefi-linux", "--partition 1=72M"},
      {"bios-gpt", "--partition 2=80M"},   {"bios-gpt", "--partition 2=70M"}};
  for (const auto& [kind, options] : restores) {
    SCOPED_TRACE(std::string(kind) + " " + options);
    const TableDisk disk = GetDisk(kind);
    ASSERT_EQ(disk.made, "");
    TempDir dir;
    const std::string target = dir.Join("t.img"), source = disk.dir + "/disk.img";
    std::string out;
    ASSERT_EQ(Shell("truncate -s $(stat -c %s " + Q(source) + ") " + Q(target), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + options + " " + Q(disk.Archive()) + " " + Q(target), &out),
              disk.plain)
        << out;
    const auto last = [](const std::string& image) {
      return HostTest::Capture("sfdisk -d " + Q(image) + " | grep -E '^[^ ]+3 : ' | sed 's/^[^ ]* //'");
    };
    EXPECT_NE(last(source), "");
    EXPECT_EQ(last(target), last(source)) << out;
    std::string check;
    EXPECT_EQ(Shell(Q(kTableDisk) + " check " + Q(disk.dir) + " " + Q(target), &check), 0) << check << out;
  }
}

// A --fit onto a target cut to where the last partition ends at the least
// info --json gives it (the ones before it at theirs) takes that target:
// the last ends with it, at that least, and every checker passes; a sector
// less is refused in words that name what the partitions need, with
// nothing written.
TEST(LayoutTableLeast, AFitOntoATargetCutToTheLastPartitionsLeastTakesIt) {
  const TableDisk disk = GetDisk("mbr-bios");
  ASSERT_EQ(disk.made, "");
  const unsigned long long first = LeastOf(disk, 1), least = LeastOf(disk, 2);
  ASSERT_GT(first, 0u);
  ASSERT_GT(least, 0u);
  // The first keeps its start (sector 2048) and takes its least in whole
  // MiB; the second starts on the next MiB.
  const unsigned long long start = 2048 + std::max<unsigned long long>((first + 2047) / 2048 * 2048, 2048);
  for (const unsigned long long cut : {0ull, 1ull}) {
    SCOPED_TRACE(cut);
    TempDir dir;
    const std::string target = dir.Join("t.img");
    std::string out;
    ASSERT_EQ(Shell("truncate -s " + std::to_string((start + least - cut) * 512) + " " + Q(target), &out), 0);
    const int result = Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(disk.Archive()) + " " + Q(target), &out);
    if (cut == 0) {
      EXPECT_EQ(result, disk.plain) << out;
      EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) +
                                  " | sed -nE 's/^[^ ]+2 : start= *([0-9]+), size= *([0-9]+),.*/\\1 \\2/p'"),
                std::to_string(start) + " " + std::to_string(least) + "\n")
          << HostTest::Capture("sfdisk -d " + Q(target)) << out;
      std::string check;
      EXPECT_EQ(Shell(Q(kTableDisk) + " check " + Q(disk.dir) + " " + Q(target), &check), 0) << check << out;
    } else {
      EXPECT_EQ(result, 64) << out;
      EXPECT_NE(out.find("partition 2 (ext4) does not fit: the partitions up to it need at least " +
                         std::to_string(start + least - 2048) + " sectors from sector 2048, the target has " +
                         std::to_string(start + least - 2048 - 1) + ", 1 short"),
                std::string::npos)
          << out;
      std::string zeros;
      EXPECT_EQ(Shell("cmp -n $(stat -c %s " + Q(target) + ") " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
    }
  }
}

}  // namespace

namespace layout_table_test {

// --fit onto a smaller disk keeps an XFS (it cannot shrink) at its size
// and shrinks the ext4 behind it, and says so of the XFS: the target is
// smaller, and that partition alone did not give way.
TEST(LayoutTableFit, AnXfsThatCannotShrinkIsSaidToKeepItsSize) {
  TempDir dir;
  const std::string disk = dir.Join("d.img"), xfs = dir.Join("x.img"), ext = dir.Join("e.img");
  const std::string archive = dir.Join("a.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 700M " + Q(disk) + " && printf 'label: dos\\n2048,320M,83\\n,,83\\n' | sfdisk -q " +
                      Q(disk) + " && truncate -s 320M " + Q(xfs) + " && mkfs.xfs -q -f " + Q(xfs) +
                      " && truncate -s $((776192 * 512)) " + Q(ext) + " && mkfs.ext4 -q -F " + Q(ext) + " && dd if=" +
                      Q(xfs) + " of=" + Q(disk) + " bs=1M seek=1 conv=notrunc,sparse status=none && dd if=" + Q(ext) +
                      " of=" + Q(disk) + " bs=512 seek=657408 conv=notrunc,sparse status=none",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  ASSERT_EQ(Shell("truncate -s 500M " + Q(target), &out), 0);
  const int result = Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(archive) + " " + Q(target), &out);
  EXPECT_TRUE(result == 0 || result == 66) << out;
  EXPECT_NE(out.find("partition 1 (xfs) keeps its 655360 sectors: its file system cannot shrink"), std::string::npos)
      << out;
  EXPECT_NE(HostTest::Capture("sfdisk -d " + Q(target) + " | grep -E '^[^ ]+1 : '").find("size=      655360,"),
            std::string::npos)
      << HostTest::Capture("sfdisk -d " + Q(target));
}

// Partitions are known by the numbers their table gives them, as sfdisk
// and the kernel name them: an MBR's logical partition is 5 however many
// primary entries are in use, in info, in --partition and in the words of a
// refusal; the extended partition made anew keeps its type (0F, LBA).
TEST(LayoutTableNumbers, ALogicalPartitionIsFiveInInfoInTheOptionAndInEveryMessage) {
  const TableDisk disk = GetDisk("mbr-lba-ext");
  ASSERT_EQ(disk.made, "");
  std::string out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disk.Archive()) + " 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 2048, \"sectors\": 122880, \"fs\": \"ext4\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"partition\": 2, \"start\": 124928, \"sectors\": 81920, \"fs\": \"ext4\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"partition\": 5, \"start\": 208896, \"sectors\": "), std::string::npos) << out;
  EXPECT_NE(out.find("\"fs\": \"swap\"", out.find("\"partition\": 5,")), std::string::npos) << out;
  EXPECT_EQ(out.find("\"partition\": 3,"), std::string::npos) << out;
  TempDir dir;
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(Shell("truncate -s 200M " + Q(target), &out), 0);
  // Refused before anything is written, in the table's numbers.
  const struct {
    const char* options;
    int result;
    const char* text;
  } refusals[] = {
      {"--partition 3=32M", 65, "the stored disk has no partition 3: its partitions are 1, 2 and 5"},
      {"--partition 5=32K", 64, "partition 5 (swap) needs at least "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.options);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + r.options + " " + Q(disk.Archive()) + " " + Q(target), &out),
              r.result)
        << out;
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    std::string zeros;
    EXPECT_EQ(Shell("cmp -n $(stat -c %s " + Q(target) + ") " + Q(target) + " /dev/zero", &zeros), 0) << zeros;
  }
  // --partition 5 resizes the logical swap, sda5, and only it.
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 5=32M " + Q(disk.Archive()) + " " + Q(target), &out),
            disk.plain)
      << out;
  const auto entry = [](const std::string& image, const char* n) {
    return HostTest::Capture("sfdisk -d " + Q(image) + " | grep -E '[^0-9]" + n + " : ' | sed 's/^[^ ]* //'");
  };
  const std::string source = disk.dir + "/disk.img";
  EXPECT_EQ(entry(target, "1"), entry(source, "1"));
  EXPECT_EQ(entry(target, "2"), entry(source, "2"));
  EXPECT_NE(entry(target, "3").find("type=f\n"), std::string::npos) << entry(target, "3");
  const std::string logical = entry(target, "5");
  unsigned long long start = 0, size = 0;
  unsigned int type = 0;
  ASSERT_EQ(std::sscanf(logical.c_str(), ": start= %llu, size= %llu, type=%x", &start, &size, &type), 3) << logical;
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(type, 0x82u);
}

}  // namespace

namespace layout_table_test {

// A plan that is the stored layout on a target of the stored size (--fit,
// or each partition asked for at its own place and size) brings the stored
// disk back as a plain restore does, byte for byte: a FAT16 made smaller
// than its partition keeps its partition's room past the file system,
// onto a target made for the restore and onto one that stood.
TEST(LayoutTableUntouched, AFitToTheStoredSizeIsTheStoredDisk) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,6\\n' | sfdisk -q " + Q(image) +
                      " && mkfs.fat -F 16 --offset 2048 " + Q(image) + " 14336 && head -c 100000 /dev/urandom > " +
                      Q(dir.Join("f")) + " && mcopy -i " + Q(image) + "@@1M " + Q(dir.Join("f")) + " ::f",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  for (const std::string plan : {"--fit", "--partition 1=15M@1M"}) {
    for (const bool stood : {false, true}) {
      SCOPED_TRACE(plan + (stood ? " onto a target that stood" : " onto a target made for it"));
      ASSERT_EQ(Shell("rm -f " + Q(target) + (stood ? " && truncate -s 16M " + Q(target) : ""), &out), 0);
      ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + plan + " " + Q(archive) + " " + Q(target), &out), 0)
          << out;
      EXPECT_EQ(Shell("cmp " + Q(image) + " " + Q(target), &out), 0) << out;
    }
  }
}

// A GPT entry that runs into the room of the backup table (to the disk's
// last sector, as a tool that ignores the last usable sector writes it) is
// stored sector by sector with its warning; the source's own size holds it
// as it was, so a plain restore onto a target of that size, one that stood
// or one the restore makes, brings the disk back sector for sector, and a
// target one sector smaller is refused with nothing written.
TEST(LayoutTableBackupRoom, AnEntryIntoTheBackupTablesRoomRestoresOntoTheSourcesOwnSize) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  // Entry 2 ends at sector 204799, both copies of the array and both
  // headers with their CRCs rewritten.
  const std::string reach =
      "import struct, sys, zlib\n"
      "f = open(sys.argv[1], \"r+b\")\n"
      "def fix(at):\n"
      "    f.seek(at * 512); h = bytearray(f.read(512))\n"
      "    lba, n, size = struct.unpack_from(\"<QII\", h, 72)\n"
      "    f.seek(lba * 512); e = bytearray(f.read(n * size))\n"
      "    struct.pack_into(\"<Q\", e, size + 40, 204799)\n"
      "    f.seek(lba * 512); f.write(e)\n"
      "    struct.pack_into(\"<I\", h, 88, zlib.crc32(e))\n"
      "    struct.pack_into(\"<I\", h, 16, 0)\n"
      "    struct.pack_into(\"<I\", h, 16, zlib.crc32(bytes(h[:struct.unpack_from(\"<I\", h, 12)[0]])))\n"
      "    f.seek(at * 512); f.write(h)\n"
      "    return struct.unpack_from(\"<Q\", h, 32)[0]\n"
      "fix(fix(1))\n";
  ASSERT_EQ(Shell("truncate -s 100M " + Q(image) + " && sgdisk -n 1:2048:+60M -t 1:8300 -n 2:0:0 -t 2:0700 " + Q(image) +
                      " >/dev/null && python3 -c " + Q(reach) + " " + Q(image) + " && mkfs.ext4 -q -E offset=" +
                      std::to_string(2048 * 512) + " " + Q(image) + " 60M && head -c 20000000 /dev/urandom | dd of=" +
                      Q(image) + " bs=512 seek=124928 conv=notrunc status=none",
                  &out),
            0)
      << out;
  std::string before;
  (void)Shell("sgdisk -v " + Q(image), &before);
  ASSERT_NE(before.find("Secondary partition table overlaps the last partition by"), std::string::npos) << before;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  EXPECT_NE(out.find("partition 2 (first sector 124928) of disk 0"), std::string::npos) << out;
  // It ends on the disk's last sector, no sector past it.
  EXPECT_NE(out.find("its table entry reaches into the room of the GPT's backup table at the disk's end (GPT "
                     "type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 (Microsoft basic data))"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("past the disk's end"), std::string::npos) << out;
  for (const bool stood : {false, true}) {
    SCOPED_TRACE(stood ? "onto a target that stood" : "onto a target made for it");
    ASSERT_EQ(Shell("rm -f " + Q(target) + (stood ? " && truncate -s 100M " + Q(target) : ""), &out), 0);
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    std::string after;
    (void)Shell("sgdisk -v " + Q(target), &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Shell("cmp -i " + std::to_string(124928 * 512) + " " + Q(image) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Shell("cmp " + Q(image) + " " + Q(target), &out), 0) << out;
  }
  ASSERT_EQ(Shell("head -c " + std::to_string(204799 * 512) + " /dev/urandom > " + Q(target) + " && cp " + Q(target) +
                      " " + Q(dir.Join("t.copy")),
                  &out),
            0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " + Q(target), &out), 64) << out;
  EXPECT_NE(out.find("needs 204800 sectors"), std::string::npos) << out;
  EXPECT_EQ(Shell("cmp " + Q(target) + " " + Q(dir.Join("t.copy")), &out), 0) << out;
}

// A GPT name of the field's full 36 units has no zero end: it comes back
// whole in both copies of the array, byte for byte as sgdisk wrote it,
// from a plain restore, a --fit, a --partition and a read, and sgdisk -v
// finds the table sound; a shorter name keeps its zero end.
TEST(LayoutTableNames, AThirtySixUnitNameComesBackWholeInBothTables) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  const std::string name36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  ASSERT_EQ(Shell("truncate -s 64M " + Q(image) + " && sgdisk -n 1:2048:+20M -t 1:8300 -c 1:" + name36 +
                      " -n 2:43008:+20M -t 2:8300 -c 2:short " + Q(image) + " >/dev/null && mkfs.ext4 -q -E offset=" +
                      std::to_string(2048 * 512) + " " + Q(image) + " 20M && mkfs.ext4 -q -E offset=" +
                      std::to_string(43008 * 512) + " " + Q(image) + " 20M",
                  &out),
            0)
      << out;
  // The name fields of the first two entries, of the primary array and of
  // the backup one.
  const std::string names =
      "import struct, sys\n"
      "f = open(sys.argv[1], \"rb\")\n"
      "def names(at):\n"
      "    f.seek(at * 512); h = f.read(512)\n"
      "    lba, n, size = struct.unpack_from(\"<QII\", h, 72)\n"
      "    f.seek(lba * 512); e = f.read(2 * size)\n"
      "    print(e[56:128].hex(), e[size + 56:size + 128].hex())\n"
      "    return struct.unpack_from(\"<Q\", h, 32)[0]\n"
      "names(names(1))\n";
  std::string stored;
  ASSERT_EQ(Shell("python3 -c " + Q(names) + " " + Q(image), &stored), 0) << stored;
  ASSERT_NE(stored.find("38003900 "), std::string::npos) << stored;  // the field ends on "89"
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const std::pair<const char*, const char*> restores[] = {
      {"restore", "64M"}, {"restore --fit", "100M"}, {"restore --partition 2=30M", "64M"}, {"read", ""}};
  for (const auto& [how, size] : restores) {
    SCOPED_TRACE(how);
    ASSERT_EQ(Shell("rm -f " + Q(target) + (*size ? " && truncate -s " + std::string(size) + " " + Q(target) : ""), &out),
              0);
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " " + how + " " + Q(archive) + " " + Q(target), &out), 0) << out;
    std::string got;
    EXPECT_EQ(Shell("python3 -c " + Q(names) + " " + Q(target), &got), 0) << got;
    EXPECT_EQ(got, stored);
    EXPECT_NE(HostTest::Capture("sgdisk -i 1 " + Q(target)).find("Partition name: '" + name36 + "'"), std::string::npos);
    std::string verified;
    (void)Shell("sgdisk -v " + Q(target), &verified);
    EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
  }
}

// A hybrid MBR (gdisk's: the protective entry, then one that mirrors GPT
// partition 2, a FAT16, for a system that reads only the MBR) stays hybrid
// through a new layout: the mirror follows its partition's new start and
// size, the protective entry keeps its slot and ends before the mirror as
// it did. sgdisk -v finds the GPT sound and fsck.fat the FAT the MBR names.
// A mirror moved past an MBR entry's reach is left out with a warning.
TEST(LayoutTableHybrid, AHybridMbrsMirrorFollowsItsPartition) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 64M " + Q(image) + " && sgdisk -n 1:2048:+20M -t 1:8300 -n 2:43008:+20M -t 2:0700 " +
                      Q(image) + " >/dev/null && mkfs.ext4 -q -E offset=" + std::to_string(2048 * 512) + " " + Q(image) +
                      " 20M && mkfs.fat -F 16 --offset 43008 " + Q(image) + " 20480 >/dev/null 2>&1 && sgdisk -h 2 " +
                      Q(image) + " >/dev/null",
                  &out),
            0)
      << out;
  const std::string entries =
      "import struct, sys\n"
      "d = open(sys.argv[1], \"rb\").read(512)\n"
      "for i in range(4):\n"
      "    e = d[446 + 16 * i:462 + 16 * i]\n"
      "    print(\"%02x %d %d\" % ((e[4],) + struct.unpack_from(\"<II\", e, 8)))\n";
  ASSERT_EQ(Shell("python3 -c " + Q(entries) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(out, "ee 1 43007\n07 43008 40960\n00 0 0\n00 0 0\n");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  struct Case {
    const char* plan;
    const char* size;
    const char* table;  // the MBR's entries after it
    unsigned long long fat;  // the mirrored FAT's first sector
  };
  const Case cases[] = {
      {"--fit", "100M", "ee 1 102399\n07 102400 100352\n00 0 0\n00 0 0\n", 102400},
      {"--fit", "50M", "ee 1 51199\n07 51200 49152\n00 0 0\n00 0 0\n", 51200},
      {"--partition 2=20M@40M", "64M", "ee 1 81919\n07 81920 40960\n00 0 0\n00 0 0\n", 81920},
      {"--partition 1=10M", "64M", "ee 1 43007\n07 43008 40960\n00 0 0\n00 0 0\n", 43008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan + std::string(" onto ") + c.size);
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + c.size + " " + Q(target), &out), 0);
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + c.plan + " " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    ASSERT_EQ(Shell("python3 -c " + Q(entries) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(out, c.table);
    std::string verified;
    EXPECT_EQ(Shell("sgdisk -v " + Q(target), &verified), 0) << verified;
    EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
    EXPECT_EQ(Shell("sgdisk -i 2 " + Q(target) + " | grep 'First sector: " + std::to_string(c.fat) + " '", &out), 0)
        << out;
    EXPECT_EQ(Shell("dd if=" + Q(target) + " of=" + Q(dir.Join("fat")) + " bs=512 skip=" + std::to_string(c.fat) +
                        " status=none && fsck.fat -n " + Q(dir.Join("fat")),
                    &out),
              0)
        << out;
  }
  // Moved past what an MBR entry reaches (on a sparse target of 2300 GiB),
  // the mirror is left out and said to be; the protective entry then
  // covers all an entry can.
  ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s 2300G " + Q(target), &out), 0);
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 2=20M@2200G " + Q(archive) + " " + Q(target), &out), 0)
      << out;
  EXPECT_NE(out.find("warning: the hybrid MBR's entry 2, of partition 2 (fat16), is not kept: its new place ends past "
                     "sector 4294967295, the last an MBR entry reaches"),
            std::string::npos)
      << out;
  ASSERT_EQ(Shell("python3 -c " + Q(entries) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(out, "ee 1 4294967295\n00 0 0\n00 0 0\n00 0 0\n");
  std::string verified;
  EXPECT_EQ(Shell("sgdisk -v " + Q(target), &verified), 0) << verified;
  EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
}

// An extended partition that holds no logical one yet (made for those to
// come) stays in a new layout: at its place where the plan leaves that free,
// its entry and boot record as the source's; else after the last partition,
// at its size, or with --fit at its share of the disk; where no room is left
// it is left out with a warning that says so. sfdisk reads each table whole.
TEST(LayoutTableExtended, AnEmptyExtendedPartitionIsKeptWhereTheNewLayoutHasRoom) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 64M " + Q(image) + " && printf 'label: dos\\n2048,40960,83\\n43008,,5\\n' | sfdisk -q " +
                      Q(image) + " && mkfs.ext4 -q -E offset=" + std::to_string(2048 * 512) + " " + Q(image) + " 20M",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  struct Case {
    const char* plan;
    const char* size;
    const char* extended;  // its line of sfdisk -d, or empty when left out
    const char* said;
  };
  const Case cases[] = {
      {"--partition 1=10M", "64M", "start=       43008, size=       88064, type=5", nullptr},
      {"--partition 1=30M", "64M", "start=       63488, size=       67584, type=5",
       "the empty extended partition at sector 43008 with 88064 sectors moves to sector 63488 with 67584 sectors"},
      {"--fit", "100M", "start=       67584, size=      137216, type=5",
       "the empty extended partition at sector 43008 with 88064 sectors moves to sector 67584 with 137216 sectors"},
      {"--partition 1=39M", "40M", "",
       "warning: the empty extended partition at sector 43008 with 88064 sectors is not kept: the new layout leaves "
       "it no room after the last partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan + std::string(" onto ") + c.size);
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + c.size + " " + Q(target), &out), 0);
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + c.plan + " " + Q(archive) + " " + Q(target), &out), 0) << out;
    if (c.said != nullptr)
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("extended"), std::string::npos) << out;
    std::string table;
    ASSERT_EQ(Shell("sfdisk -d " + Q(target) + " | grep '^/.*: start=' | sed 's/^[^:]*: //'", &table), 0) << table;
    const std::string extended = std::string(c.extended) + "\n";
    if (*c.extended != 0)
      EXPECT_NE(table.find(extended), std::string::npos) << table;
    else
      EXPECT_EQ(table.find("type=5"), std::string::npos) << table;
    EXPECT_EQ(Shell("sfdisk -V " + Q(target), &out), 0) << out;
    if (std::string(c.plan) == "--partition 1=10M") {
      // At its place: its entry and its boot record are the source's.
      for (const auto& [at, bytes] : {std::pair{462, 16}, std::pair{43008 * 512, 512}})
        EXPECT_EQ(Shell("cmp -n " + std::to_string(bytes) + " -i " + std::to_string(at) + " " + Q(image) + " " +
                            Q(target),
                        &out),
                  0)
            << at << ": " << out;
    }
  }
}

// A whole-disk file system has no table, so no layout that --fit or
// --partition could change: either is refused as a wrong request (65) in
// those words, onto a target that stood (left as it was) and onto one the
// restore would make (not left behind); the plain restore still brings it.
TEST(LayoutTableRefusal, ADiskWithoutATableHasNoLayoutToChange) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 20M " + Q(image) + " && mkfs.ext4 -q " + Q(image), &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  for (const std::string plan : {"--fit", "--partition 1=10M"}) {
    for (const bool stood : {false, true}) {
      SCOPED_TRACE(plan + (stood ? " onto a target that stood" : " onto a target made for it"));
      ASSERT_EQ(Shell("rm -f " + Q(target) + (stood ? " && head -c 31457280 /dev/urandom > " + Q(target) + " && cp " +
                                                          Q(target) + " " + Q(dir.Join("t.copy"))
                                                    : ""),
                      &out),
                0);
      EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + plan + " " + Q(archive) + " " + Q(target), &out), 65) << out;
      EXPECT_NE(out.find("the stored disk has no partition table, so it has no layout to fit or to change"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("takes no partition there"), std::string::npos) << out;
      if (stood)
        EXPECT_EQ(Shell("cmp " + Q(target) + " " + Q(dir.Join("t.copy")), &out), 0) << out;
      else
        EXPECT_NE(Shell("test -e " + Q(target), &out), 0);
    }
  }
  ASSERT_EQ(Shell("rm -f " + Q(target), &out), 0);
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(Shell("e2fsck -fn " + Q(target), &out), 0) << out;
}

// A disk whose table the engine does not read (random data, an ext4 at an
// offset) holds no partition a new layout could place: --fit is refused as
// a wrong request too, the made target not left behind.
TEST(LayoutTableRefusal, ADiskWithATableTheEngineDoesNotReadHasNoLayoutToChange) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  const std::string disks[] = {"head -c 4194304 /dev/urandom > " + Q(image),
                               "truncate -s 20M " + Q(image) + " && mkfs.ext4 -q -E offset=1048576 " + Q(image) + " 16M"};
  for (const std::string& make : disks) {
    SCOPED_TRACE(make);
    std::string out;
    ASSERT_EQ(Shell("rm -f " + Q(image) + " " + Q(archive) + " " + Q(target) + " && " + make, &out), 0) << out;
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image) + " 2>/dev/null", &out), 0) << out;
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --size 30M " + Q(archive) + " " + Q(target), &out), 65)
        << out;
    EXPECT_NE(out.find("the stored disk holds no partition to lay out anew"), std::string::npos) << out;
    EXPECT_NE(Shell("test -e " + Q(target), &out), 0);
  }
}

// On a target past the MBR's reach, a partition asked to end beyond it is
// refused naming that limit; one held at its file system's own most (a
// swap's) still says that, not the table's limit. The target stays sparse.
TEST(LayoutTableRefusal, APartitionPastTheMbrsReachSaysItsLimit) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  ASSERT_EQ(Shell("truncate -s 64M " + Q(image) + " && printf 'label: dos\\n2048,,82\\n' | sfdisk -q " + Q(image) +
                      " && truncate -s 63M " + Q(dir.Join("p")) + " && mkswap -q " + Q(dir.Join("p")) + " && dd if=" +
                      Q(dir.Join("p")) + " of=" + Q(image) + " bs=1M seek=1 conv=notrunc status=none",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  struct Case {
    const char* plan;
    int code;
    const char* said;
  };
  const Case cases[] = {
      {"--partition 1=2500G", 64,
       "partition 1 (swap) cannot be placed at sector 2048 with 5242880000 sectors: it would end past sector "
       "4294967295, the MBR's 2 TiB (32-bit sector) limit"},
      {"--fit", 0, "partition 1 (swap) grows only to 134217728 sectors: its file system takes no more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s 3T " + Q(target), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + c.plan + " " + Q(archive) + " " + Q(target), &out), c.code)
        << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("the target's table takes no partition there"), std::string::npos) << out;
  }
  ASSERT_EQ(Shell("rm -f " + Q(target), &out), 0);
  // An NTFS grows past 2 TiB (its clusters reach 16 TiB) for the cost of
  // its bitmap, so a --fit onto 3 TiB is held by the table alone: it says
  // that limit, ends at the MBR's last sector, and the grown volume is
  // sound by ntfsfix.
  ASSERT_EQ(geteuid(), 0u) << "the grown NTFS is checked through a loop device";
  const std::string ntfs = dir.Join("n.img"), ntfsArchive = dir.Join("n.kst");
  ASSERT_EQ(Shell("truncate -s 64M " + Q(ntfs) + " && printf 'label: dos\\n2048,,7\\n' | sfdisk -q " + Q(ntfs) +
                      " && truncate -s 63M " + Q(dir.Join("np")) + " && mkntfs -q -F -Q " + Q(dir.Join("np")) +
                      " && dd if=" + Q(dir.Join("np")) + " of=" + Q(ntfs) + " bs=1M seek=1 conv=notrunc status=none",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(ntfsArchive) + " " + Q(ntfs), &out), 0) << out;
  ASSERT_EQ(Shell("truncate -s 3T " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(ntfsArchive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("partition 1 (ntfs) grows only to 4294965248 sectors: the MBR's 2 TiB (32-bit sector) limit"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("its file system takes no more"), std::string::npos) << out;
  ASSERT_EQ(Shell("sfdisk -d " + Q(target) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("start=        2048, size=  4294965248, type=7"), std::string::npos) << out;
  EXPECT_EQ(Shell("l=$(losetup -f --show -o 1048576 --sizelimit $((4294965248 * 512)) " + Q(target) +
                      ") && { ntfsfix -n \"$l\"; r=$?; losetup -d \"$l\"; exit $r; }",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell("rm -f " + Q(target), &out), 0);
}

}  // namespace

namespace layout_table_test {

// A loop device over an image, as a user hands a disk over: backed up as the
// image is (the same listing), and restored onto with a new layout, the
// target's checks as for an image file.
TEST(LayoutTableDevices, ALoopDeviceIsBackedUpAndRestoredOntoAsItsImageIs) {
  ASSERT_EQ(geteuid(), 0u) << "the test attaches loop devices";
  const TableDisk disk = GetDisk("mbr-logical");
  ASSERT_EQ(disk.made, "");
  TempDir dir;
  const std::string source = dir.Join("source.img"), target = dir.Join("t.img"), archive = dir.Join("l.kst");
  std::string out;
  ASSERT_EQ(Shell("cp " + Q(disk.dir + "/disk.img") + " " + Q(source) + " && truncate -s 300M " + Q(target), &out), 0)
      << out;
  struct Loop {
    std::string device;
    ~Loop() {
      if (!device.empty()) (void)HostTest::Capture("losetup -d " + Q(device) + " 2>&1");
    }
  } from, onto;
  ASSERT_EQ(Shell("losetup -f --show " + Q(source), &from.device), 0) << from.device;
  from.device.pop_back();
  ASSERT_EQ(Shell("losetup -f --show " + Q(target), &onto.device), 0) << onto.device;
  onto.device.pop_back();
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(from.device), &out), 0) << out;
  std::string listed, stored;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null | sed 's/\"archive\": \"[^\"]*\"//'",
                  &listed),
            0);
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(disk.Archive()) +
                      " 2>/dev/null | sed 's/\"archive\": \"[^\"]*\"//'",
                  &stored),
            0);
  EXPECT_EQ(listed, stored);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(archive) + " " + Q(onto.device), &out), disk.plain)
      << out;
  std::string check;
  EXPECT_EQ(Shell(Q(kTableDisk) + " check " + Q(disk.dir) + " " + Q(target), &check), 0) << check << out;
}

}  // namespace

namespace layout_table_test {

// A logical partition off the MiB alignment (a disk some partitioner laid
// out to other units) that a --partition plan leaves where it is stays at
// its sector when another logical one grows: the engine would put its
// boot record on its own alignment and the partition with it, and the
// whole restore was refused. Each file system comes back sound with its
// file.
TEST(LayoutTableKept, AnUnalignedLogicalPartitionThePlanLeavesKeepsItsPlace) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  const std::string file = dir.Join("f"), part = dir.Join("p");
  std::string out;
  // Three logical partitions, the middle one at sector 52048.
  const std::pair<unsigned long long, unsigned long long> logicals[] = {{20480, 8192}, {52048, 8192}, {120832, 10240}};
  ASSERT_EQ(Shell("head -c 300000 /dev/urandom > " + Q(file) + " && truncate -s 64M " + Q(image) +
                      " && printf 'label: dos\\n2048,8M,83\\n18432,,5\\n20480,8192,83\\n52048,8192,83\\n"
                      "120832,10240,83\\n' | sfdisk -q " +
                      Q(image),
                  &out),
            0)
      << out;
  for (const auto& [start, size] : logicals)
    ASSERT_EQ(Shell("rm -f " + Q(part) + " && truncate -s " + std::to_string(size * 512) + " " + Q(part) +
                        " && mkfs.ext2 -q -F " + Q(part) + " && debugfs -w -R 'write " + file + " f' " + Q(part) +
                        " >/dev/null && dd if=" + Q(part) + " of=" + Q(image) + " bs=512 seek=" +
                        std::to_string(start) + " conv=notrunc status=none",
                    &out),
              0)
        << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Shell("truncate -s 100M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 7=30M " + Q(archive) + " " + Q(target), &out), 0)
      << out;
  ASSERT_EQ(Shell("sfdisk -d " + Q(target) + " | sed -n 's/^[^ ]*\\([0-9]\\) : /\\1 /p'", &out), 0) << out;
  EXPECT_NE(out.find("5 start=       20480, size=        8192, type=83"), std::string::npos) << out;
  EXPECT_NE(out.find("6 start=       52048, size=        8192, type=83"), std::string::npos) << out;
  EXPECT_NE(out.find("7 start=      120832, size=       61440, type=83"), std::string::npos) << out;
  for (const auto& [start, size] : {std::pair<unsigned long long, unsigned long long>{20480, 8192},
                                    {52048, 8192}, {120832, 61440}}) {
    SCOPED_TRACE(start);
    EXPECT_EQ(Shell("dd if=" + Q(target) + " of=" + Q(part) + " bs=512 skip=" + std::to_string(start) + " count=" +
                        std::to_string(size) + " status=none && e2fsck -fn " + Q(part) + " && rm -f " +
                        Q(dir.Join("back")) + " && debugfs -R 'dump f " + dir.Join("back") + "' " + Q(part) +
                        " && cmp " + Q(file) + " " + Q(dir.Join("back")),
                    &out),
              0)
        << out;
  }
}

}  // namespace

namespace layout_table_test {

// A GPT of 256 entries whose partition is numbered past 128: info measures
// its neighbours and gives it its own size as its least (it comes back only
// as stored); a new layout, which would have to renumber it, is refused
// before any write in words that name it (asked for by its number too),
// and a plain restore brings it back with its file.
TEST(LayoutTableGptEntries, APartitionNumberedPastANewTablesEntriesIsNamedAndKeptAsStored) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  const std::string file = dir.Join("f"), part = dir.Join("p");
  std::string out;
  ASSERT_EQ(Shell("head -c 300000 /dev/urandom > " + Q(file) + " && truncate -s 48M " + Q(image) +
                      " && sgdisk --resize-table=256 -n 1:2048:+12M -n 2:0:+12M -n 130:0:+12M " + Q(image),
                  &out),
            0)
      << out;
  for (const unsigned long long start : {2048ull, 26624ull, 51200ull})
    ASSERT_EQ(Shell("rm -f " + Q(part) + " && truncate -s 12M " + Q(part) + " && mkfs.ext2 -q -F " + Q(part) +
                        " && debugfs -w -R 'write " + file + " f' " + Q(part) + " >/dev/null && dd if=" + Q(part) +
                        " of=" + Q(image) + " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none",
                    &out),
              0)
        << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("{\"partition\": 130, \"start\": 51200, \"sectors\": 24576, \"fs\": \"ext2\", \"min_sectors\": "
                     "24576, \"resizable\": false}"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\"min_sectors\": 0,"), std::string::npos) << out;
  // Named by its own number too, which --partition took for no number at
  // all ("--partition takes N=SIZE[@START]") past 128.
  for (const char* plan : {"--fit", "--partition 1=20M", "--partition 130=20M"}) {
    SCOPED_TRACE(plan);
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s 80M " + Q(target), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + plan + " " + Q(archive) + " " + Q(target), &out), 65) << out;
    EXPECT_NE(out.find("partition 130 (ext2) cannot be laid out anew: a new table holds 128 entries"),
              std::string::npos)
        << out;
    EXPECT_EQ(Shell("cmp -n $((80 << 20)) " + Q(target) + " /dev/zero", &out), 0) << out;
  }
  ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s 48M " + Q(target), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(Shell("sgdisk -v " + Q(target) + " | grep -q 'No problems found'", &out), 0) << out;
  EXPECT_EQ(Shell("dd if=" + Q(target) + " of=" + Q(part) + " bs=512 skip=51200 count=24576 status=none && e2fsck -fn " +
                      Q(part) + " && rm -f " + Q(dir.Join("back")) + " && debugfs -R 'dump f " + dir.Join("back") +
                      "' " + Q(part) + " && cmp " + Q(file) + " " + Q(dir.Join("back")),
                  &out),
            0)
      << out;
}

}  // namespace

namespace layout_table_test {

// A --fit onto a target of the stored size is the stored disk, byte for
// byte, where the plan's own alignment would have laid it out otherwise:
// a 1 MiB disk whose FAT12 starts at sector 63 (no aligned partition fits
// it: the fit was refused as too small for any partition), and a logical
// partition 63 sectors after its boot record (it was moved a MiB up and
// its neighbour with it).
TEST(LayoutTableUntouched, AFitToTheStoredSizeIsTheStoredDiskAlsoOffTheAlignment) {
  const std::pair<const char*, const char*> disks[] = {
      {"tiny", "truncate -s 1M d.img && printf 'label: dos\\n63,,1\\n' | sfdisk -q d.img && truncate -s $((1985 * 512)) p "
               "&& mkfs.fat -F 12 p >/dev/null && mcopy -i p f ::f && dd if=p of=d.img bs=512 seek=63 conv=notrunc "
               "status=none"},
      {"logical at 63", "truncate -s 64M d.img && printf 'label: dos\\n2048,8M,83\\n18432,,5\\n18495,16321,83\\n"
                        "34879,8192,83\\n' | sfdisk -q d.img && for s in 18495:16321 34879:8192; do rm -f p && "
                        "truncate -s $((${s#*:} * 512)) p && mkfs.ext2 -q -F p && debugfs -w -R 'write f f' p "
                        ">/dev/null && dd if=p of=d.img bs=512 seek=${s%:*} conv=notrunc status=none; done"},
  };
  for (const auto& [name, make] : disks) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && head -c 100000 /dev/urandom > f && " + make, &out), 0) << out;
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("d.kst")) + " " + Q(dir.Join("d.img")), &out), 0)
        << out;
    ASSERT_EQ(Shell("truncate -s $(stat -c %s " + Q(dir.Join("d.img")) + ") " + Q(dir.Join("t.img")), &out), 0);
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(dir.Join("d.kst")) + " " + Q(dir.Join("t.img")), &out),
              0)
        << out;
    EXPECT_EQ(Shell("cmp " + Q(dir.Join("d.img")) + " " + Q(dir.Join("t.img")), &out), 0) << out;
  }
}

}  // namespace

namespace layout_table_test {

// A chain of extended boot records that goes back (partition 6 lies past
// partition 7, as a partitioner that links a new record where it is made
// leaves it) keeps each partition's number through a new layout: the
// chain came back in the order of the disk, 6 and 7 swapped, and what
// names a partition by its number found the other one. Each partition is
// known by its label; sfdisk -V passes and each file system is clean.
TEST(LayoutTableNumbers, ALogicalChainThatGoesBackKeepsEachPartitionsNumberThroughANewLayout) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
  std::string out;
  // Records at 18432 (partition 5 at 20480), 120830 (6 at 120832, to the
  // disk's end) and 50000 (7 at 52048), linked in that order.
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 64M d.img && printf 'label: dos\\n2048,8M,83\\n18432,,5\\n' "
                      "| sfdisk -q d.img && python3 -c \"import struct\n"
                      "f = open('d.img', 'r+b')\n"
                      "def e(t, s, n): return struct.pack('<B3sB3sII', 0, b'\\\\xfe\\\\xff\\\\xff', t, "
                      "b'\\\\xfe\\\\xff\\\\xff', s, n)\n"
                      "for at, s, n, nxt, nn in ((18432, 20480, 8192, 120830, 10242), (120830, 120832, 10240, 50000, "
                      "10240), (50000, 52048, 8192, 0, 0)):\n"
                      "  f.seek(at * 512 + 446)\n"
                      "  f.write(e(0x83, s - at, n) + (e(5, nxt - 18432, nn) if nxt else bytes(16)) + bytes(32) + "
                      "b'\\\\x55\\\\xaa')\n\" && for p in 5:20480:8192 6:120832:10240 7:52048:8192; do "
                      "rm -f p && truncate -s $(($(echo $p | cut -d: -f3) * 512)) p && mkfs.ext2 -q -F -L p${p%%:*} p "
                      "&& dd if=p of=d.img bs=512 seek=$(echo $p | cut -d: -f2) conv=notrunc status=none; done && "
                      "sfdisk -d d.img | grep -c 'd.img[567] '",
                  &out),
            0)
      << out;
  ASSERT_EQ(out, "3\n");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  for (const char* plan : {"--fit", "--partition 6=30M"}) {
    for (const char* size : {"40M", "100M"}) {
      if (std::string(plan) != "--fit" && std::string(size) == "40M") continue;
      SCOPED_TRACE(std::string(plan) + " onto " + size);
      ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + size + " " + Q(target), &out), 0);
      EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + plan + " " + Q(archive) + " " + Q(target), &out), 0)
          << out;
      EXPECT_EQ(Shell("sfdisk -V " + Q(target), &out), 0) << out;
      for (const char* number : {"5", "6", "7"}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && eval $(sfdisk -d t.img | sed -n 's/^t.img" + number +
                            " : start= *\\([0-9]*\\), size= *\\([0-9]*\\),.*/s=\\1 n=\\2/p') && dd if=t.img of=p bs=512 "
                            "skip=$s count=$n status=none && e2fsck -fn p >/dev/null && blkid -p -o value -s LABEL p",
                        &out),
                  0)
            << out;
        EXPECT_EQ(out, std::string("p") + number + "\n");
      }
    }
  }
}

// Primary entries out of the disk's order: the engine gave each partition
// it made the first free entry of sector 0, in the order of the disk, so
// that a new layout gave entry 2's partition number 1 (and an fstab's
// /dev/sda2 found another one). Each partition keeps its stored number,
// an extended partition its entry, through --fit onto a smaller and a
// larger target and a size asked for one partition.
TEST(LayoutTableNumbers, PrimaryEntriesOutOfTheDisksOrderKeepTheirNumbersThroughANewLayout) {
  struct Case {
    const char* name;
    const char* table;    // sfdisk's script of d.img
    const char* numbers;  // the partitions holding an ext2 labelled pN
    const char* extended; // the entry of the extended partition, or ""
  };
  const Case cases[] = {
      {"entry 1 after entry 2", "d.img1 : start=43008, size=20480, type=83\\nd.img2 : start=2048, size=20480, type=83\\n",
       "1 2", ""},
      {"entry 1 free, the extended partition in 2 and the first partition in 3",
       "d.img2 : start=43008, size=40960, type=5\\nd.img3 : start=2048, size=20480, type=83\\n"
       "d.img5 : start=45056, size=20480, type=83\\n",
       "3 5", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), target = dir.Join("t.img");
    std::string out;
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 64M d.img && printf 'label: dos\\n" + c.table +
                        "' | sfdisk -q d.img && for n in " + c.numbers + "; do set -- $(sfdisk -d d.img | sed -n "
                        "\"s/^d.img$n : start= *\\([0-9]*\\), size= *\\([0-9]*\\),.*/\\1 \\2/p\") && rm -f p && "
                        "truncate -s $(($2 * 512)) p && mkfs.ext2 -q -F -L p$n p && dd if=p of=d.img bs=512 seek=$1 "
                        "conv=notrunc status=none || exit 1; done",
                    &out),
              0)
        << out;
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    const std::string first = std::string(c.numbers).substr(0, 1);
    for (const std::string& plan : {std::string("--fit"), "--partition " + first + "=30M"}) {
      for (const char* size : {"48M", "100M"}) {
        if (plan != "--fit" && std::string(size) == "48M") continue;
        SCOPED_TRACE(plan + " onto " + size);
        ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + size + " " + Q(target), &out), 0);
        EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + plan + " " + Q(archive) + " " + Q(target), &out), 0)
            << out;
        EXPECT_EQ(Shell("sfdisk -V " + Q(target), &out), 0) << out;
        std::string numbers = c.numbers;
        for (std::size_t at = 0; at < numbers.size(); at += 2) {
          const std::string number = numbers.substr(at, 1);
          SCOPED_TRACE("partition " + number);
          EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && set -- $(sfdisk -d t.img | sed -n 's/^t.img" + number +
                              " : start= *\\([0-9]*\\), size= *\\([0-9]*\\),.*/\\1 \\2/p') && test -n \"$2\" && dd "
                              "if=t.img of=p bs=512 skip=$1 count=$2 status=none && e2fsck -fn p >/dev/null && "
                              "blkid -p -o value -s LABEL p",
                          &out),
                    0)
              << out;
          EXPECT_EQ(out, "p" + number + "\n");
        }
        if (*c.extended != 0) {
          EXPECT_EQ(Shell("sfdisk -d " + Q(target) + " | grep -c '^" + target + c.extended + " : .*type=5$'", &out), 0)
              << out;
        }
      }
    }
  }
}

}  // namespace

namespace layout_table_test {

// A loop device of 4096-byte sectors holding an MBR (partitioned through
// the device, as the kernel and every tool see it) is backed up through
// its own sectors: read with 512-byte ones its entries pointed an eighth
// of the way in, the logical partition was not found, and its data went
// unstored while the backup succeeded. Info lists both partitions, and the
// disk read back holds each file system with its file.
TEST(LayoutTableDevices, AnMbrDeviceOf4096ByteSectorsIsBackedUpThroughItsOwnSectors) {
  ASSERT_EQ(geteuid(), 0u) << "the test attaches a loop device";
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst"), back = dir.Join("back.img");
  std::string out;
  ASSERT_EQ(Shell("head -c 100000 /dev/urandom > " + Q(dir.Join("f")) + " && truncate -s 16M " + Q(image), &out), 0);
  struct Loop {
    std::string device;
    ~Loop() {
      if (!device.empty()) (void)HostTest::Capture("losetup -d " + Q(device) + " 2>&1");
    }
  } loop;
  ASSERT_EQ(Shell("losetup -f --show --sector-size 4096 " + Q(image), &loop.device), 0) << loop.device;
  loop.device.pop_back();
  // Partition 1 at 4 KiB sector 256, logical partition 5 at 1280.
  ASSERT_EQ(Shell("printf 'label: dos\\n256,768,83\\n1024,,5\\n1280,,83\\n' | sfdisk -q " + Q(loop.device) +
                      " && for s in 256:768 1280:2816; do rm -f " + Q(dir.Join("p")) + " && truncate -s $((${s#*:} * 4096)) " +
                      Q(dir.Join("p")) + " && mkfs.ext4 -q -F -b 4096 " + Q(dir.Join("p")) + " && debugfs -w -R 'write " +
                      dir.Join("f") + " f' " + Q(dir.Join("p")) + " >/dev/null && dd if=" + Q(dir.Join("p")) + " of=" +
                      Q(loop.device) + " bs=4096 seek=${s%:*} conv=notrunc status=none; done",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(loop.device), &out), 0) << out;
  EXPECT_NE(out.find("has 4096-byte sectors: backing it up with 4096-byte sectors"), std::string::npos) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("\"sector_size\": 4096"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 256, \"sectors\": 768, \"fs\": \"ext4\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"partition\": 5, \"start\": 1280, \"sectors\": 2816, \"fs\": \"ext4\""), std::string::npos)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " read " + Q(archive) + " " + Q(back), &out), 0) << out;
  for (const char* at : {"256:768", "1280:2816"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && s=" + at + " && dd if=back.img of=p bs=4096 skip=${s%:*} count=${s#*:} "
                        "status=none && e2fsck -fn p && rm -f g && debugfs -R 'dump f g' p && cmp f g",
                    &out),
              0)
        << out;
  }
}


// The same disk copied into an image file (dd of a 4Kn drive) carries no
// sector size but its contents: its MBR's entries count 4096-byte sectors,
// and its file systems start only where they put them (the second
// partition's start in 512-byte sectors, 1 MiB, is the first one's in
// 4096-byte sectors, and proves nothing). Read with 512-byte sectors, the
// backup stored the partitions' count of 512-byte sectors from an eighth of
// the way in, no file system among them, and ended 0. A disk of 512-byte
// sectors whose second partition starts where a 4096-byte count puts its
// first one stays a disk of 512-byte sectors.
TEST(LayoutTableDevices, AnImageWhoseMbrCounts4096ByteSectorsIsBackedUpWithThem) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && head -c 100000 /dev/urandom > f && truncate -s 24M d4k.img && "
                      "printf 'label: dos\\n256,1792,83\\n2048,2048,6\\n' | sfdisk -q d4k.img && "
                      "truncate -s $((1792 * 4096)) e && mkfs.ext4 -q -F -b 4096 e && "
                      "debugfs -w -R 'write f f' e >/dev/null && dd if=e of=d4k.img bs=4096 seek=256 conv=notrunc "
                      "status=none && truncate -s $((2048 * 4096)) v && mkfs.fat -S 4096 -s 1 v >/dev/null && "
                      "mcopy -i v f ::f && dd if=v of=d4k.img bs=4096 seek=2048 conv=notrunc status=none && "
                      "truncate -s 160M d512.img && printf 'label: dos\\n2048,14336,da\\n16384,16384,83\\n' | "
                      "sfdisk -q d512.img && rm -f e && truncate -s 8M e && mkfs.ext4 -q -F e && "
                      "debugfs -w -R 'write f f' e >/dev/null && dd if=e of=d512.img bs=512 seek=16384 "
                      "conv=notrunc status=none",
                  &out),
            0)
      << out;
  struct Case {
    const char* image;
    unsigned int sectorSize;
    const char* first;  // the partitions as info --json lists them
    const char* second;
  };
  for (const Case& c : {Case{"d4k.img", 4096,
                             "{\"partition\": 1, \"start\": 256, \"sectors\": 1792, \"fs\": \"ext4\"",
                             "{\"partition\": 2, \"start\": 2048, \"sectors\": 2048, \"fs\": \"fat12\""},
                        Case{"d512.img", 512,
                             "{\"partition\": 1, \"start\": 2048, \"sectors\": 14336, \"fs\": \"none\"",
                             "{\"partition\": 2, \"start\": 16384, \"sectors\": 16384, \"fs\": \"ext4\""}}) {
    SCOPED_TRACE(c.image);
    const std::string image = dir.Join(c.image), archive = dir.Join(std::string(c.image) + ".kst");
    const std::string back = dir.Join("back.img");
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    EXPECT_EQ(out.find("places its file systems where 4096-byte sectors put them") != std::string::npos,
              c.sectorSize == 4096)
        << out;
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
    EXPECT_NE(out.find("\"sector_size\": " + std::to_string(c.sectorSize)), std::string::npos) << out;
    EXPECT_NE(out.find(c.first), std::string::npos) << out;
    EXPECT_NE(out.find(c.second), std::string::npos) << out;
    ASSERT_EQ(Shell("rm -f " + Q(back) + " && " + Q(KESTROM_HOST_TOOL) + " read " + Q(archive) + " " + Q(back), &out), 0)
        << out;
    if (c.sectorSize == 4096) {
      // Every byte a file system holds comes back: the image is read back
      // whole.
      EXPECT_EQ(Shell("cmp " + Q(image) + " " + Q(back), &out), 0) << out;
      EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && dd if=back.img of=p bs=4096 skip=256 count=1792 status=none && "
                          "e2fsck -fn p && rm -f g && debugfs -R 'dump f g' p && cmp f g && "
                          "dd if=back.img of=p bs=4096 skip=2048 count=2048 status=none && fsck.fat -n p && "
                          "rm -f g && mcopy -i p ::f g && cmp f g",
                      &out),
                0)
          << out;
    } else {
      EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && dd if=back.img of=p bs=512 skip=16384 count=16384 status=none && "
                          "e2fsck -fn p && rm -f g && debugfs -R 'dump f g' p && cmp f g",
                      &out),
                0)
          << out;
    }
  }
}
}  // namespace

namespace layout_table_test {

// A chain whose first record (at the extended partition's start) leads to
// partition 5 past partition 6 cannot keep both numbers: no record lies
// before partition 6 for partition 5 to take over. The new layout numbers
// them in the disk's order and says which number each now has, never
// silently; each file system is where the words say.
TEST(LayoutTableNumbers, ALogicalChainThatCannotKeepItsNumbersSaysTheNewOnes) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 64M d.img && printf 'label: dos\\n2048,8M,83\\n18432,,5\\n' "
                      "| sfdisk -q d.img && python3 -c \"import struct\n"
                      "f = open('d.img', 'r+b')\n"
                      "def e(t, s, n): return struct.pack('<B3sB3sII', 0, b'\\\\xfe\\\\xff\\\\xff', t, "
                      "b'\\\\xfe\\\\xff\\\\xff', s, n)\n"
                      "for at, s, n, nxt, nn in ((18432, 100000, 8192, 50000, 10240), (50000, 52048, 8192, 0, 0)):\n"
                      "  f.seek(at * 512 + 446)\n"
                      "  f.write(e(0x83, s - at, n) + (e(5, nxt - 18432, nn) if nxt else bytes(16)) + bytes(32) + "
                      "b'\\\\x55\\\\xaa')\n\" && for p in 5:100000 6:52048; do rm -f p && truncate -s 4M p && "
                      "mkfs.ext2 -q -F -L p${p%:*} p && dd if=p of=d.img bs=512 seek=${p#*:} conv=notrunc status=none; "
                      "done && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img && truncate -s 100M t.img && " + Q(KESTROM_HOST_TOOL) +
                      " restore --fit d.kst t.img",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("kestrom-host: warning: the logical partitions are numbered in the order of the disk (partition "
                     "6 is 5, 5 is 6 now)"),
            std::string::npos)
      << out;
  for (const auto& [number, label] : {std::pair{"5", "p6"}, std::pair{"6", "p5"}}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && eval $(sfdisk -d t.img | sed -n 's/^t.img" + number +
                        " : start= *\\([0-9]*\\), size= *\\([0-9]*\\),.*/s=\\1 n=\\2/p') && dd if=t.img of=p bs=512 "
                        "skip=$s count=$n status=none && e2fsck -fn p >/dev/null && blkid -p -o value -s LABEL p",
                    &out),
              0)
        << out;
    EXPECT_EQ(out, std::string(label) + "\n");
  }
}

// A GPT disk grown under its table (the image made larger, the table left
// as it was) names its backup header where the smaller disk ended, where
// no reader looks. Each restore that writes its table, as stored or laid
// out anew, onto its own size or a larger one, puts the backup on the
// target's last sector with the usable range up to it, as sgdisk -e does:
// sgdisk -v finds nothing wrong, and each file system stays clean.
TEST(LayoutTableGrownGpt, ATableFromASmallerDiskGetsItsBackupAtTheTargetsEnd) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 24M d.img && sgdisk -n 1:2048:+8M -t 1:8300 -n 2:0:+8M -t 2:0700 "
                      "d.img >/dev/null && rm -f p && truncate -s 8M p && mkfs.ext4 -q -F p && dd if=p of=d.img bs=512 "
                      "seek=2048 conv=notrunc status=none && rm -f p && truncate -s 8M p && mkfs.fat -F 16 -s 1 p >/dev/null && "
                      "dd if=p of=d.img bs=512 seek=18432 conv=notrunc status=none && truncate -s 40M d.img && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img && " + Q(KESTROM_HOST_TOOL) + " backup --raw r.kst d.img",
                  &out),
            0)
      << out;
  std::string before;
  (void)Shell("sgdisk -v " + Q(dir.Join("d.img")), &before);
  ASSERT_NE(before.find("secondary header's self-pointer"), std::string::npos) << before;
  // The last sector of a 40M and of a 48M target, and its last usable one.
  for (const std::string archive : {"d.kst", "r.kst"}) {
    for (const auto& [size, plan, last] :
         {std::tuple{"40M", "", 81919}, std::tuple{"40M", "--fit", 81919}, std::tuple{"48M", "", 98303},
          std::tuple{"48M", "--fit", 98303}}) {
      SCOPED_TRACE(Testing::Cat(archive, " onto ", size, " ", plan));
      ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && rm -f t.img && " + Q(KESTROM_HOST_TOOL) + " restore --size " + size +
                          " " + plan + " " + archive + " t.img",
                      &out),
                0)
          << out;
      (void)Shell("sgdisk -v " + Q(dir.Join("t.img")), &out);
      EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
      EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && dd if=t.img bs=512 skip=" + std::to_string(last) +
                          " count=1 status=none | head -c 8 && sgdisk -p t.img | grep -o 'last usable sector is [0-9]*'",
                      &out),
                0)
          << out;
      EXPECT_EQ(out, "EFI PARTlast usable sector is " + std::to_string(last - 33) + "\n");
      for (const std::string n : {"1", "2"}) {
        EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && eval $(sfdisk -d t.img | sed -n 's/^t.img" + n +
                            " : start= *\\([0-9]*\\), size= *\\([0-9]*\\),.*/s=\\1 n=\\2/p') && dd if=t.img of=p bs=512 "
                            "skip=$s count=$n status=none && { e2fsck -fn p || fsck.fat -n p; } >/dev/null 2>&1",
                        &out),
                  0)
            << n << out;
      }
    }
  }
}

// A disk whose first partition starts at sector 63, as DOS laid disks out
// by cylinders, fitted onto a larger target: the plan puts each partition
// on the MiB, and the engine, which aligns as the stored disk's partitions
// were, must put them there too rather than fail the restore on a place
// it did not take.
TEST(LayoutTableCylinders, ADiskOfCylindersIsFittedOntoTheMib) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 64M d.img && printf 'label: dos\\n63,40960,83\\n,,e\\n' | "
                      "sfdisk -q d.img && eval $(sfdisk -d d.img | sed -n 's/^d.img2 : start= *\\([0-9]*\\),.*/s=\\1/p') && "
                      "rm -f p && truncate -s 20M p && mkfs.ext4 -q -F p && dd if=p of=d.img bs=512 seek=63 conv=notrunc "
                      "status=none && rm -f p && truncate -s 20M p && mkfs.fat -F 16 -s 1 p >/dev/null && dd if=p of=d.img "
                      "bs=512 seek=$s conv=notrunc status=none && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img && " + Q(KESTROM_HOST_TOOL) +
                      " restore --fit --size 100M d.kst t.img && sfdisk -V t.img && sfdisk -d t.img | grep -o 'start= *[0-9]*'",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("start=        2048\n"), std::string::npos) << out;
  for (const std::string n : {"1", "2"}) {
    EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && eval $(sfdisk -d t.img | sed -n 's/^t.img" + n +
                        " : start= *\\([0-9]*\\), size= *\\([0-9]*\\),.*/s=\\1 n=\\2/p') && dd if=t.img of=p bs=512 "
                        "skip=$s count=$n status=none && { e2fsck -fn p || fsck.fat -n p; } >/dev/null 2>&1",
                    &out),
              0)
        << n << out;
  }
}

// A hybrid MBR (the protective entry up to the mirror of GPT partition 2)
// restored as stored onto a larger target: the GPT's backup follows the
// target's end, the MBR stays as it was. Its protective entry widened to
// the end would overlap the mirror.
TEST(LayoutTableHybrid, AHybridMbrRestoredOntoALargerTargetKeepsItsEntries) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 24M d.img && sgdisk -n 1:2048:+8M -t 1:8300 -n 2:0:+8M -t 2:0700 "
                      "d.img >/dev/null && rm -f p && truncate -s 8M p && mkfs.fat -F 16 -s 1 p >/dev/null && dd if=p "
                      "of=d.img bs=512 seek=18432 conv=notrunc status=none && sgdisk -h 2 d.img >/dev/null && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img && " + Q(KESTROM_HOST_TOOL) +
                      " restore --size 40M d.kst t.img && cmp -n 512 d.img t.img && sgdisk -v t.img",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
}

// d.img in `dir`, 24 MiB: a GPT whose primary entry array begins at sector
// 1024, a loader's random bytes in sectors 16-1015 and a FAT16 partition at
// 2048; backed up into d.kst. The shell's status, its output in `out`.
int BackUpADiskWithItsArrayAt1024(const TempDir& dir, std::string& out) {
  return Shell("cd " + Q(dir.Path()) + " && truncate -s 24M d.img && sgdisk -j 1024 -n 1:2048:+8M -t 1:0700 d.img "
               ">/dev/null && head -c " + std::to_string(1000 * 512) + " /dev/urandom | dd of=d.img bs=512 seek=16 "
               "conv=notrunc status=none && rm -f p && truncate -s 8M p && mkfs.fat -F 16 -s 1 p >/dev/null && "
               "dd if=p of=d.img bs=512 seek=2048 conv=notrunc status=none && " +
               Q(KESTROM_HOST_TOOL) + " backup d.kst d.img",
               &out);
}

// A GPT whose primary entry array lies further in (sgdisk -j: the sectors
// after the header hold a loader at 8 KiB, as boards that boot from there
// lay their disks out) restored as stored, onto its own size and a larger
// one: the array stays where it was and the loader's sectors are the
// source's, never overwritten by an array moved to sector 2.
TEST(LayoutTableGptArray, AnEntryArrayAwayFromSector2StaysWhereItWasAndSoDoesWhatLiesBeforeIt) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(BackUpADiskWithItsArrayAt1024(dir, out), 0) << out;
  for (const std::string size : {"24M", "40M"}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && rm -f t.img && " + Q(KESTROM_HOST_TOOL) + " restore --size " + size +
                        " d.kst t.img && cmp -i 1024 -n " + std::to_string(2046 * 512) +
                        " d.img t.img && sgdisk -p t.img | grep 'Main partition table'",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find("Main partition table begins at sector 1024 and ends at sector 1055"), std::string::npos) << out;
    (void)Shell("sgdisk -v " + Q(dir.Join("t.img")), &out);
    EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
  }
}

// The same disk laid out anew (--fit onto a larger and a smaller target):
// the new table's array goes where the stored one lay, and the sectors
// around it (the loader between header and array, the gap after it) are
// the source's. Only the array differs, as the partition's end did.
TEST(LayoutTableGptArray, AFittedLayoutKeepsTheEntryArrayAwayFromSector2) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(BackUpADiskWithItsArrayAt1024(dir, out), 0) << out;
  for (const std::string size : {"40M", "16M"}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && rm -f t.img && " + Q(KESTROM_HOST_TOOL) + " restore --fit --size " +
                        size + " d.kst t.img && cmp -i 1024 -n " + std::to_string(1022 * 512) +
                        " d.img t.img && cmp -i " + std::to_string(1056 * 512) + " -n " + std::to_string(992 * 512) +
                        " d.img t.img && sgdisk -p t.img | grep 'Main partition table'",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find("Main partition table begins at sector 1024 and ends at sector 1055"), std::string::npos) << out;
    (void)Shell("sgdisk -v " + Q(dir.Join("t.img")), &out);
    EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
  }
}

// An ext4 that ends before its partition does (made smaller than it, or
// shrunk without its entry) in a plan that leaves the partition as it
// was, asked for by its own size or beside a partition that grows: the
// partition keeps its size and its file system is laid out to it, clean
// for e2fsck, rather than the restore failing on a partition the copy cut
// to its file system.
TEST(LayoutTableUntouched, APartitionLargerThanItsFileSystemKeepsItsSize) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 40M d.img && printf 'label: dos\\n2048,20M,83\\n,8M,c\\n' | "
                      "sfdisk -q d.img && rm -f p && truncate -s 16M p && mkfs.ext4 -q -F -d " +
                      Q(KESTROM_EXAMPLES_TESTS_DIR) + " p && dd if=p of=d.img bs=512 seek=2048 conv=notrunc status=none && "
                      "rm -f p && truncate -s 8M p && mkfs.fat -F 16 -s 1 p >/dev/null && dd if=p of=d.img bs=512 "
                      "seek=43008 conv=notrunc status=none && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img",
                  &out),
            0)
      << out;
  for (const std::string plan : {"--partition 1=20M", "--partition 2=16M"}) {
    SCOPED_TRACE(plan);
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && rm -f t.img && " + Q(KESTROM_HOST_TOOL) + " restore --size 48M " + plan +
                        " d.kst t.img && sfdisk -d t.img | grep '^t.img1 '",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find("start=        2048, size=       40960,"), std::string::npos) << out;
    EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && dd if=t.img of=p bs=512 skip=2048 count=40960 status=none && "
                        "e2fsck -fn p >/dev/null && dumpe2fs -h p 2>/dev/null | grep '^Block count'",
                    &out),
              0)
        << out;
    EXPECT_EQ(out, "Block count:              20480\n");
  }
}

// A disk partitioned by cylinders, its partition at sector 63 and stored
// sector for sector: a --fit onto a target with room for it from sector 63
// but not from the first aligned sector (2048) keeps its stored start,
// saying so, and brings it back sector for sector; where the aligned start
// has room, the partition goes there as before.
TEST(LayoutTableFit, AFirstPartitionOffTheAlignmentKeepsItsStartWhereOnlyThatLeavesItRoom) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 1M d.img && printf 'label: dos\\n63,,83\\n' | sfdisk -q d.img "
                      "&& head -c " + std::to_string(1985 * 512) + " /dev/urandom | dd of=d.img bs=512 seek=63 "
                      "conv=notrunc status=none && " + Q(KESTROM_HOST_TOOL) + " backup d.kst d.img",
                  &out),
            0)
      << out;
  const struct {
    const char* size;
    unsigned long long start;
    bool said;
  } cases[] = {{"1536K", 63, true}, {"2M", 2048, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && rm -f t.img && truncate -s " + c.size + " t.img && " +
                        Q(KESTROM_HOST_TOOL) + " restore --fit d.kst t.img",
                    &out),
              0)
        << out;
    EXPECT_EQ(out.find("keeps its start at sector 63") != std::string::npos, c.said) << out;
    std::string table;
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && sfdisk -V t.img && sfdisk -d t.img | grep '^t.img1'", &table), 0)
        << table;
    EXPECT_NE(table.find("start=" + std::string(12 - std::to_string(c.start).size(), ' ') + std::to_string(c.start) +
                         ", size=        1985"),
              std::string::npos)
        << table;
    EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && cmp -n " + std::to_string(1985 * 512) + " -i " +
                        std::to_string(63 * 512) + ":" + std::to_string(c.start * 512) + " d.img t.img",
                    &out),
              0)
        << out;
  }
}

// A disk with an extended partition and no logical one in it restored as
// stored onto a target whose old table had a logical partition at that
// place: the target's old boot record there must not bring that logical
// partition into the restored table.
TEST(LayoutTableExtended, AnEmptyExtendedPartitionRestoredOverAnOldChainHoldsNoLogicalPartition) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 32M d.img && printf 'label: dos\\n2048,16M,83\\n34816,8M,5\\n' | "
                      "sfdisk -q d.img && rm -f p && truncate -s 16M p && mkfs.ext4 -q -F p && dd if=p of=d.img bs=512 "
                      "seek=2048 conv=notrunc status=none && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img && truncate -s 32M t.img && printf 'label: dos\\n"
                      "2048,16M,83\\n34816,8M,5\\n36864,2M,83\\n' | sfdisk -q t.img && " +
                      Q(KESTROM_HOST_TOOL) + " restore d.kst t.img && sfdisk -d t.img | grep -c '^t.img'",
                  &out),
            0)
      << out;
  EXPECT_EQ(out.substr(out.size() < 2 ? 0 : out.size() - 2), "2\n") << out;
  EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && sfdisk -d t.img | grep '^t.img5'", &out), 1) << out;
}

// The same disk restored as stored onto a zeroed image and onto one the
// restore makes: the empty extended partition's boot record comes back as
// the source's, signature and all, though the archive holds no sector of
// it (the kernel and fdisk read a chain only behind a signed record).
TEST(LayoutTableExtended, AnEmptyExtendedPartitionRestoredOntoAFreshTargetHasTheSourcesBootRecord) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 32M d.img && printf 'label: dos\\n2048,16M,83\\n34816,8M,5\\n' | "
                      "sfdisk -q d.img && " + Q(KESTROM_HOST_TOOL) + " backup d.kst d.img",
                  &out),
            0)
      << out;
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "onto a target the restore makes" : "onto a zeroed target");
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && rm -f t.img" + (made ? "" : " && truncate -s 32M t.img") + " && " +
                        Q(KESTROM_HOST_TOOL) + " restore d.kst t.img && sfdisk -V t.img",
                    &out),
              0)
        << out;
    for (const unsigned long long sector : {0ull, 34816ull})
      EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && cmp -n 512 -i " + std::to_string(sector * 512) + " d.img t.img", &out),
                0)
          << "sector " << sector << ": " << out;
  }
}

}  // namespace

namespace layout_table_test {

// A GPT disk cut short by no more than its backup table's room (an image
// copied onto a disk a few sectors smaller): its last partition, made to
// the last usable sector, now ends on or before the disk's end, and the
// backup header, or all of the backup, is gone. The engine reads the table
// and keeps that partition sector by sector; the archive it made was taken
// as damaged by info, read and restore (13, a point no command could
// open), and a plain restore then failed 36 writing the table back. Now the
// point reads back as stored, restores so (the partition's bytes equal, its
// ext4 clean, the primary table whole) and onto a new layout with a sound
// table.
TEST(LayoutTableCutGpt, ADiskCutByNoMoreThanItsBackupTablesRoomIsKeptAndRestored) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 32M full.img && sgdisk -n 1:2048:0 -t 1:8300 full.img " +
                      ">/dev/null && mkdir c && echo kept > c/f && truncate -s $((63455 * 512)) p && mkfs.ext4 -q -F " +
                      "-d c p && dd if=p of=full.img bs=512 seek=2048 conv=notrunc status=none",
                  &out),
            0)
      << out;
  // 65536 sectors, usable to 65502: cut by the backup header alone, and
  // by the whole backup.
  for (const unsigned long long sectors : {65535ull, 65503ull}) {
    SCOPED_TRACE(std::to_string(sectors) + " sectors");
    const std::string cd = "cd " + Q(dir.Path()) + " && ";
    const std::string part = " bs=512 skip=2048 count=63455 status=none";
    ASSERT_EQ(Shell(cd + "rm -rf d.img d.kst r.img t.img f.img && cp full.img d.img && truncate -s $((" +
                        std::to_string(sectors) + " * 512)) d.img",
                    &out),
              0)
        << out;
    ASSERT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " backup d.kst d.img", &out), 0) << out;
    EXPECT_NE(out.find("partition 1 (first sector 2048) of disk 0 (d.img) is backed up sector by sector: its table "
                       "entry reaches into the room of the GPT's backup table at the disk's end (GPT type "
                       "0FC63DAF-8483-4772-8E79-3D69D8477DE4 (Linux filesystem))"),
              std::string::npos)
        << out;
    EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " info d.kst", &out), 0) << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    // Up to the partition's end; a backup array left without its header
    // belongs to no partition and is not kept.
    EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " read d.kst r.img && cmp -n $((65503 * 512)) d.img r.img && test " +
                        "$(stat -c %s r.img) = $(stat -c %s d.img)",
                    &out),
              0)
        << out;
    EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " restore d.kst t.img && dd if=d.img of=p" + part +
                        " && dd if=t.img of=q" + part + " && cmp p q && sgdisk -v t.img 2>&1 | grep -x 'Main header: OK' && " +
                        "e2fsck -fn q",
                    &out),
              0)
        << out;
    EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " restore --fit --size 48M d.kst f.img && sgdisk -v f.img 2>&1 | grep '^No " +
                        "problems found' && sgdisk -i 1 f.img | grep -x 'Partition size: 63455 sectors (31.0 MiB)' && " +
                        "start=$(sgdisk -i 1 f.img | sed -n 's/^First sector: \\([0-9]*\\) .*/\\1/p') && dd if=f.img of=p " +
                        "bs=512 skip=$start count=63455 status=none && e2fsck -fn p",
                    &out),
              0)
        << out;
  }
}

}  // namespace layout_table_test

namespace layout_table_test {

// An MBR whose chain of logical partitions is damaged where the engine
// lists nothing behind it: the first boot record's link names a sector
// past the disk's end, so logical partition 6 (and its boot record) is no
// longer reached. Its sectors were left out without a word, and a restore
// wrote zeros where its data had been; the disk is now stored whole, with
// a warning that names the damage, and comes back byte for byte.
TEST(LayoutTableDamagedChain, AChainWhoseLinkLeavesTheDiskIsBackedUpWholeAndSaysSo) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && truncate -s 32M d.img && printf 'label: dos\\n2048,8M,83\\n,,5\\n,8M,83\\n" +
                      ",8M,83\\n' | sfdisk -q d.img && sfdisk -d d.img | grep -c 'start=       38912, size=       16384'" +
                      " && head -c $((16384 * 512)) /dev/urandom | dd of=d.img bs=512 seek=38912 conv=notrunc " +
                      "status=none && python3 -c \"import struct; f = open('d.img', 'r+b'); f.seek(18432 * 512 + 470); " +
                      "f.write(struct.pack('<I', 100000))\"",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && " + Q(KESTROM_HOST_TOOL) + " backup d.kst d.img", &out), 0) << out;
  EXPECT_NE(out.find("warning: disk 0 (d.img) is backed up sector by sector: its partition table is damaged (a "
                     "partition table lies outside the disk; the partitions it would hold are not listed)"),
            std::string::npos)
      << out;
  EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && " + Q(KESTROM_HOST_TOOL) + " restore d.kst t.img && cmp d.img t.img", &out),
            0)
      << out;
}

// A GPT entry the engine cannot list (one that ends before it begins, one
// that starts past the disk's end; sgdisk -v names both) over a partition's
// data: the entry was left out without a word, the other partition kept its
// used blocks, and a restore wrote zeros where the data had been. The disk is
// now stored whole with a warning naming the damage, as an MBR's chain that
// leaves the disk is, and comes back byte for byte.
TEST(LayoutTableDamagedChain, AGptEntryTheEngineCannotListBacksUpTheDiskWhole) {
  TempDir dir;
  const struct {
    const char* name;
    const char* first;
    const char* last;
  } cases[] = {{"ends before it begins", "63488", "63487"}, {"starts past the disk", "300000", "310000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string cd = "cd " + Q(dir.Path()) + " && ";
    // Two ext4 of 30 MiB at sectors 2048 and 63488; the second's entry is
    // then rewritten in both copies, their CRCs made to match.
    ASSERT_EQ(Shell(cd + "rm -f d.img d.kst t.img && truncate -s 100M d.img && sgdisk -n 1:2048:+30M -n 2:0:+30M d.img "
                         ">/dev/null && for s in 2048 63488; do rm -f p && truncate -s 30M p && mkfs.ext4 -q p && dd if=p "
                         "of=d.img bs=512 seek=$s conv=notrunc status=none; done && python3 -c \"import struct, sys, zlib\n"
                         "f = open('d.img', 'r+b')\n"
                         "def fix(lba):\n"
                         "  f.seek(lba * 512); h = bytearray(f.read(512))\n"
                         "  at = struct.unpack_from('<Q', h, 72)[0]; n, size = struct.unpack_from('<II', h, 80)\n"
                         "  f.seek(at * 512); a = bytearray(f.read(n * size))\n"
                         "  struct.pack_into('<QQ', a, size + 32, int(sys.argv[1]), int(sys.argv[2]))\n"
                         "  f.seek(at * 512); f.write(a); struct.pack_into('<I', h, 88, zlib.crc32(a))\n"
                         "  struct.pack_into('<I', h, 16, 0); struct.pack_into('<I', h, 16, zlib.crc32(h[:92]))\n"
                         "  f.seek(lba * 512); f.write(h); return struct.unpack_from('<Q', h, 32)[0]\n"
                         "fix(fix(1))\" " + c.first + " " + c.last + " && sgdisk -v d.img",
                    &out),
              0)
        << out << "\n(gdisk, e2fsprogs, python3)";
    ASSERT_NE(out.find("Problem: partition 2 "), std::string::npos) << out;
    ASSERT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " backup d.kst d.img", &out), 0) << out;
    EXPECT_NE(out.find("warning: disk 0 (d.img) is backed up sector by sector: its partition table is damaged (a GPT "
                       "entry ends before it begins or starts past the end of the disk, and is not listed)"),
              std::string::npos)
        << out;
    EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " restore d.kst t.img && cmp d.img t.img", &out), 0) << out;
  }
}

// An MBR entry of a type and no sectors (sfdisk -V finds nothing wrong;
// the kernel, partx and sfdisk's own listing leave it out, a logical one
// of no sectors too) made every backup of the disk fail with an internal
// error. It holds nothing: the partitions around it keep their used blocks
// and partx's numbers, the disk comes back with the entry as it was, and a
// new layout leaves it out.
TEST(LayoutTableEmptyEntry, AnMbrEntryOfNoSectorsHoldsNothingAndTheDiskBacksUp) {
  TempDir dir;
  std::string out;
  const std::string cd = "cd " + Q(dir.Path()) + " && ";
  ASSERT_EQ(Shell(cd + "truncate -s 48M d.img && printf 'label: dos\\n2048,16M,c\\n,,5\\n,8M,83\\n,8M,83\\n' | " +
                      "sfdisk -q d.img && sfdisk -d d.img | grep -c 'd.img6 : start=       55296' && " +
                      "mkfs.fat --offset 2048 d.img 16384 >/dev/null && head -c 300000 /dev/urandom > f.bin && " +
                      "mcopy -i d.img@@1M f.bin ::f.bin && python3 -c \"import struct; f = open('d.img', 'r+b'); " +
                      "f.seek(446 + 32); f.write(struct.pack('<8BII', 0, 0, 0, 0, 0x83, 0, 0, 0, 90000, 0)); " +
                      "f.seek(34816 * 512 + 446 + 12); f.write(struct.pack('<I', 0))\" && sfdisk -V d.img && " +
                      "partx -g -o NR,START d.img | tr -s ' \\n' '  '",
                  &out),
            0)
      << out;
  ASSERT_NE(out.find(" 1 2048 2 34816 5 55296 "), std::string::npos) << out;
  ASSERT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " backup d.kst d.img", &out), 0) << out;
  EXPECT_EQ(out.find("first sector 90000"), std::string::npos) << out;
  EXPECT_EQ(out.find("first sector 36864"), std::string::npos) << out;
  ASSERT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " info --json d.kst 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("[{\"partition\": 1, \"start\": 2048, \"sectors\": 32768, \"fs\": \"fat16\", "), std::string::npos)
      << out;
  EXPECT_NE(out.find("}, {\"partition\": 5, \"start\": 55296, \"sectors\": 16384, "), std::string::npos) << out;
  EXPECT_EQ(out.find("\"partition\": 3"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"partition\": 6"), std::string::npos) << out;
  EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " restore d.kst t.img && cmp d.img t.img", &out), 0) << out;
  EXPECT_EQ(Shell(cd + Q(KESTROM_HOST_TOOL) + " restore --fit --size 64M d.kst n.img && sfdisk -V n.img && " +
                      "mcopy -n -i n.img@@1M ::f.bin back.bin && cmp f.bin back.bin",
                  &out),
            0)
      << out;
}

}  // namespace layout_table_test

namespace layout_table_test {

// A damaged GPT whose entries 3 and 7 start on one sector (3 widened over
// 7 and into 1): each is stored sector by sector, and a new layout gave
// partition 7 entry 1 with a new unique GUID and moved partition 1 to
// entry 2, as the stored entry was looked up by its start alone. Each now
// keeps its number and GUID, over its own bytes.
TEST(LayoutTableGptEntries, TwoDamagedEntriesOfOneStartKeepTheirNumbersInANewLayout) {
  TempDir dir;
  std::string out;
  const std::string cd = "cd " + Q(dir.Path()) + " && ";
  ASSERT_EQ(Shell(cd + "truncate -s 32M d.img && sgdisk -n 1:40960:+8M -n 3:2048:+8M -n 7:20480:+8M d.img >/dev/null && " +
                      "head -c $((55296 * 512)) /dev/urandom | dd of=d.img bs=512 seek=2048 conv=notrunc status=none && " +
                      Q(std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/gpt-entry") + " d.img 512 2 20480 45000 && " +
                      Q(KESTROM_HOST_TOOL) + " backup d.kst d.img 2>/dev/null && " + Q(KESTROM_HOST_TOOL) +
                      " restore --fit --size 64M d.kst t.img && sgdisk -v t.img 2>&1 | grep '^No problems found'",
                  &out),
            0)
      << out;
  struct Entry {
    int number;
    unsigned long long start, sectors;
  };
  for (const Entry e : {Entry{1, 40960, 16384}, Entry{3, 20480, 24521}, Entry{7, 20480, 16384}}) {
    SCOPED_TRACE(e.number);
    const std::string number = std::to_string(e.number);
    const std::string guid = " | sed -n 's/^Partition unique GUID: //p'";
    EXPECT_EQ(Shell(cd + "test \"$(sgdisk -i " + number + " d.img" + guid + ")\" = \"$(sgdisk -i " + number + " t.img" +
                        guid + ")\" && start=$(sgdisk -i " + number + " t.img | sed -n 's/^First sector: \\([0-9]*\\) .*/\\1/p')" +
                        " && dd if=d.img of=a bs=512 skip=" + std::to_string(e.start) + " count=" +
                        std::to_string(e.sectors) + " status=none && dd if=t.img of=b bs=512 skip=$start count=" +
                        std::to_string(e.sectors) + " status=none && cmp a b",
                    &out),
              0)
        << out;
  }
}

}  // namespace layout_table_test
