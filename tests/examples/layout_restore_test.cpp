// Restores with a new layout through kestrom-host: VM disks made at run
// time (MBR and GPT, several partitions with files) restored with --fit
// onto targets twice and 0.6 times their size, and with one partition
// moved and resized by --partition. Every restored file system passes its
// own checker, spans its new partition and holds every file of the source
// (tests/examples/check-layout-restore). A plan that cannot fit is refused
// before anything is written.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace layout_restore_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return Testing::Cat("'", text, "'"); }

const std::string kScripts = KESTROM_EXAMPLES_TESTS_DIR;

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Each partition of the fixture is 40 MiB, from 1 MiB on: a disk of n
// partitions has n * 40 + 2 MiB, one with logical partitions (each with a
// MiB of its own before it for its boot record) n * 41 + 1 MiB.
unsigned int DiskMib(const std::string& label, const std::string& fileSystems) {
  unsigned int n = 1;
  for (char c : fileSystems) n += c == ' ';
  return label == "dosext" ? n * 41 + 1 : n * 40 + 2;
}

struct LayoutCase {
  const char* label;
  const char* fileSystems;
  double scale;  // the target's size against the disk's
  const char* options;
};

// Two thirds of the cases shrink or grow every partition; the --partition
// ones move partition 2 up and resize it, the others keep their size, and
// the third moves up past it.
const LayoutCase kCases[] = {
    {"dos", "ext2 ext3 ext4", 2.0, "--fit"},
    {"dos", "ext2 ext3 ext4", 0.6, "--fit"},
    {"dos", "ext2 ext3 ext4", 1.3, "--partition 2=30M@60M"},
    {"gpt", "ext2 ext3 ext4", 2.0, "--fit"},
    {"gpt", "ext2 ext3 ext4", 0.6, "--fit"},
    // Partition 2 moves up and shrinks; partition 3 moves up past it.
    {"gpt", "ext2 ext3 ext4", 1.6, "--partition 2=30M@80M"},
    // The older ext4 without metadata checksums, shrunk beside a default one.
    {"dos", "ext4old ext4", 0.6, "--fit"},
    {"dos", "fat16 fat32 ntfs", 2.0, "--fit"},
    // FAT32 needs 65525 clusters: it cannot shrink to 0.6 of 40 MiB.
    {"dos", "fat16 ntfs", 0.6, "--fit"},
    {"dos", "fat16 fat32 ntfs", 1.3, "--partition 1=24M --partition 3=56M@90M"},
    {"gpt", "fat16 fat32 ntfs", 2.0, "--fit"},
    {"gpt", "fat16 ntfs", 0.6, "--fit"},
    {"gpt", "fat16 fat32 ntfs", 1.6, "--partition 2=50M@80M"},
    // Logical FAT and NTFS partitions count their hidden sectors from the
    // disk's start wherever they go: moved and grown; one resized where it
    // stands beside another that keeps its place; one grown so that the
    // next moves up past it.
    {"dosext", "ext2 fat32 ntfs", 2.0, "--fit"},
    {"dosext", "ext2 fat32 ntfs", 1.3, "--partition 6=60M"},
    {"dosext", "ext2 fat16 fat32", 1.3, "--partition 5=50M"},
    {"dos", "reiserfs jfs", 2.0, "--fit"},
    {"dos", "reiserfs jfs", 0.6, "--fit"},
    {"gpt", "reiserfs jfs", 1.6, "--partition 1=20M@40M"},
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
  *out << c.label << " " << c.fileSystems << " x" << c.scale << " " << c.options;
}

class LayoutRestore : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutRestore, EveryFileSystemIsResizedCheckedAndHoldsItsFiles) {
  const LayoutCase& c = GetParam();
  for (const char* tool : {"sfdisk", "sgdisk", "e2fsck", "fsck.fat", "mcopy", "fsstat", "ntfsfix", "ntfsresize",
                           "ntfscat", "reiserfsck", "debugreiserfs", "jfs_fsck", "jfs_tune"}) {
    std::string out;
    ASSERT_EQ(Shell(std::string("command -v ") + tool, &out), 0)
        << tool << " is missing: install fdisk gdisk e2fsprogs dosfstools mtools sleuthkit ntfs-3g reiserfsprogs "
                   "jfsutils (scripts/install-deps)";
  }
  TempDir dir;
  const unsigned int mib = static_cast<unsigned int>(DiskMib(c.label, c.fileSystems) * c.scale);
  std::string out;
  const int status = Shell(Q(kScripts + "/check-layout-restore") + " " + Q(KESTROM_HOST_TOOL) + " " +
                             Q(dir.Join("case")) + " " + c.label + " " + std::to_string(mib) + " " + Q(c.options) +
                             " " + c.fileSystems,
                         &out);
  EXPECT_EQ(status, 0) << c.label << " " << c.fileSystems << " onto " << mib << " MiB with " << c.options << ":\n"
                       << out;
}

std::string CaseName(const testing::TestParamInfo<LayoutCase>& info) {
  std::string name = std::string(info.param.label) + "_" + info.param.fileSystems + "_" +
                     std::to_string(static_cast<int>(info.param.scale * 10)) + "_" +
                     (info.param.options[2] == 'f' ? "fit" : "partition");
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Disks, LayoutRestore, testing::ValuesIn(kCases), CaseName);

// ReiserFS and JFS with files in them: no user-space tool writes them, so
// the kernel does, in a guest, and reads them back after the restore. One
// shrinking restore of both: every file must hash as the source's.
TEST(LayoutRestoreGuest, ReiserfsAndJfsFilledByTheKernelKeepEveryFileThroughAShrink) {
  TempDir dir;
  std::string out;
  const int status = Shell("LAYOUT_GUEST_CACHE=" + Q(HostTest::GuestCacheDir()) + " " + Q(kScripts + "/check-layout-restore") + " " +
                               Q(KESTROM_HOST_TOOL) + " " + Q(dir.Join("case")) + " gpt 49 --fit reiserfs jfs",
                           &out);
  EXPECT_EQ(status, 0) << out;
  // The files were there to compare: the guest filled both.
  for (const char* n : {"1", "2"})
    EXPECT_EQ(HostTest::Capture("grep -c '  ./' " + Q(dir.Join(std::string("case/got") + n))), "3\n") << n;
}

// A plan a file system's minimum does not fit is refused before anything
// is written, naming the partition and its minimum; so is a start the
// target's table keeps for itself, and a partition past the target's end.
// An old-style MBR disk, its one partition at sector 63 with a fresh file
// system (unused blocks not stored), restored with the partition moved to
// 1 MiB, grown and shrunk (tests/examples/check-track-restore). The boot
// track copy must not ask the archive for the partition's unstored sectors,
// nor bring the partition's old first sectors into the new gap.
TEST(LayoutRestoreFromSector63, APartitionMovedToOneMibIsRestoredWithItsFiles) {
  for (const char* fs : {"ntfs", "fat32", "ext4"}) {
    for (const char* size : {"80M", "50M"}) {
      SCOPED_TRACE(std::string(fs) + " " + size);
      TempDir dir;
      std::string out;
      EXPECT_EQ(Shell(Q(kScripts + "/check-track-restore") + " " + Q(KESTROM_HOST_TOOL) + " " + Q(dir.Join("d")) + " " +
                          fs + " " + size,
                      &out),
                0)
          << out;
    }
  }
}

// A FAT16 grows to the most its clusters reach and no further: a size past
// that most, by far or by one sector, is refused naming it, before
// anything is written. Every size up to that most is taken, to the sector
// (the partition past the file system's last cluster stays its own), on a
// target just large enough and on a larger one: fsck.fat passes and the
// files read back equal.
TEST(LayoutRestoreRefusal, AFileSystemGrownPastItsMostIsRefusedWithThatMost) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d")) + " dos fat16", &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("d/disk.img")), &out), 0)
      << out;
  // A sparse target a little larger than the most, with data of its own
  // at its start.
  ASSERT_EQ(Shell("head -c 4194304 /dev/urandom > " + Q(dir.Join("t.img")) + " && truncate -s 2100M " +
                    Q(dir.Join("t.img")) + " && cp --sparse=always " + Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy")),
                &out),
            0);
  const auto restore = [&](unsigned long long sectors) {
    return Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=" + std::to_string(sectors * 512) + " " +
                     Q(dir.Join("a.kst")) + " " + Q(dir.Join("t.img")),
                 &out);
  };
  const unsigned long long asked = 2090ull * 2048;
  EXPECT_EQ(restore(asked), 64) << out;
  const std::string says = "partition 1 (fat16) can grow to at most ";
  const std::size_t at = out.find(says);
  ASSERT_NE(at, std::string::npos) << out;
  const unsigned long long most = std::stoull(out.substr(at + says.size()));
  EXPECT_GT(most, 2000000ull) << out;
  EXPECT_NE(out.find("; the plan gives it " + std::to_string(asked) + ", " + std::to_string(asked - most) + " too many"),
            std::string::npos)
      << out;
  std::string same;
  EXPECT_EQ(Shell("cmp " + Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy")), &same), 0) << same;
  EXPECT_EQ(restore(most + 1), 64) << out;
  EXPECT_NE(out.find(says + std::to_string(most) + " sectors; the plan gives it " + std::to_string(most + 1) +
                     ", 1 too many"),
            std::string::npos)
      << out;
  EXPECT_EQ(Shell("cmp " + Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy")), &same), 0) << same;

  // The most on a 6 GiB target, asked for with a size past it.
  const std::string larger = dir.Join("t6.img");
  ASSERT_EQ(Shell("truncate -s 6G " + Q(larger), &out), 0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=" + std::to_string(2100ull * 2048 * 512) + " " +
                      Q(dir.Join("a.kst")) + " " + Q(larger),
                  &out),
            64)
      << out;
  const std::size_t at6 = out.find(says);
  ASSERT_NE(at6, std::string::npos) << out;
  const unsigned long long most6 = std::stoull(out.substr(at6 + says.size()));
  struct Taken {
    std::string target;
    unsigned long long sectors;
  };
  const Taken taken[] = {
      {dir.Join("t.img"), most - 1000},
      {dir.Join("t.img"), most - 1},
      {dir.Join("t.img"), most},
      {larger, most6 - 511},
      {larger, most6 - 1},
      {larger, most6},
  };
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.target + " " + std::to_string(t.sectors));
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=" + std::to_string(t.sectors * 512) + " " +
                        Q(dir.Join("a.kst")) + " " + Q(t.target),
                    &out),
              0)
        << out;
    EXPECT_EQ(Shell("sfdisk -d " + Q(t.target) + " | grep -c 'start= *2048, size= *" + std::to_string(t.sectors) + ",'",
                    &out),
              0)
        << out;
    // The partition in place: through a loop device for fsck.fat, at its
    // offset for mtools.
    const std::string offset = std::to_string(2048 * 512);
    const std::string image = Q(t.target) + "@@" + offset;
    const std::string back = dir.Join("back");
    EXPECT_EQ(Shell("set -e; loop=$(losetup -f --show -r -o " + offset + " --sizelimit " +
                        std::to_string(t.sectors * 512) + " " + Q(t.target) + "); st=0; fsck.fat -n $loop || st=$?; " +
                        "losetup -d $loop; [ $st = 0 ]; rm -rf " + Q(back) + "; mkdir -p " + Q(back + "/sub") +
                        "; mcopy -n -i " + image + " ::/a.bin " + Q(back) + "; mcopy -n -i " + image +
                        " ::/sub/b.bin ::/sub/note.txt " + Q(back + "/sub") + "; diff -r " + Q(dir.Join("d/files/1")) +
                        " " + Q(back),
                    &out),
              0)
        << out;
  }
}

TEST(LayoutRestoreRefusal, APlanThatCannotFitLeavesTheTargetAsItWas) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d")) + " dos fat16 fat32 ntfs", &out), 0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("d/disk.img")), &out), 0)
      << out;
  // The target holds data of its own, which a refused restore must keep.
  ASSERT_EQ(Shell("head -c " + std::to_string(74 << 20) + " /dev/urandom > " + Q(dir.Join("t.img")) + " && cp " +
                    Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy")),
                &out),
            0);
  struct Refusal {
    const char* options;
    const char* says;
  };
  const Refusal refusals[] = {
      {"--partition 1=2M", "partition 1 (fat16) needs at least"},
      // A partition kept in place that lies past the smaller target's end.
      {"--partition 3=40M@60M", "partition 2 (fat32) would end at sector 165888"},
      {"--partition 1=10M --partition 2=34M@12M --partition 3=30M@40M", "partition 3 (ntfs) would overlap partition 2"},
      {"--partition 2=20M@20M", "partition 2 (fat32) needs at least"},
      // At 0 it was taken for a malformed argument, with the usage.
      {"--partition 1=10M@0", "partition 1 (fat16) cannot start at sector 0: the target's first free sector is 2048"},
      {"--partition 4=20M", "the stored disk has 3 partitions, not 4"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.options);
    EXPECT_NE(Shell(Q(KESTROM_HOST_TOOL) + " restore " + r.options + " " + Q(dir.Join("a.kst")) + " " +
                      Q(dir.Join("t.img")),
                  &out),
              0)
        << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << out;
    std::string same;
    EXPECT_EQ(Shell("cmp " + Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy")), &same), 0) << same;
  }
  // --fit holds each file system at its least and shares the rest: it is
  // refused only where the least of them all does not fit, with the
  // shortfall. FAT32 alone needs 66688 sectors (65525 clusters).
  ASSERT_EQ(Shell("head -c " + std::to_string(34 << 20) + " /dev/urandom > " + Q(dir.Join("s.img")) + " && cp " +
                      Q(dir.Join("s.img")) + " " + Q(dir.Join("s.copy")),
                  &out),
            0);
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("s.img")), &out),
            64)
      << out;
  EXPECT_NE(out.find("does not fit: the partitions up to it need at least"), std::string::npos) << out;
  EXPECT_NE(out.find(" short"), std::string::npos) << out;
  EXPECT_EQ(Shell("cmp " + Q(dir.Join("s.img")) + " " + Q(dir.Join("s.copy")), &out), 0) << out;
}

// A FAT32 made with fewer clusters than FAT32 takes (mkfs.fat -F 32 on
// 30 MiB, a cluster a sector) is laid out anew by any resize, with 65525
// clusters at the least: it was refused wherever a new layout moved it at
// its own size (--fit holds it there) or gave it a size below that least,
// in words that said only where the engine would have put it. At its own
// size it comes over byte for byte wherever it goes; between its own size
// and that least --fit keeps its own, and --partition is refused naming
// both.
TEST(LayoutRestoreFatWidth, AFat32BelowItsClusterLeastMovesAtItsOwnSizeOrTakesThatLeast) {
  TempDir dir;
  std::string out;
  const std::string disk = dir.Join("d.img");
  ASSERT_EQ(Shell("truncate -s 100M " + Q(disk) + " && printf 'label: dos\\n2048,61440,c\\n,,83\\n' | sfdisk -q " +
                      Q(disk) + " && mkfs.fat -F 32 -s 1 --offset 2048 " + Q(disk) + " 30720 && mkfs.ext4 -q -E offset=" +
                      std::to_string(63488 * 512) + " " + Q(disk) + " " + std::to_string(141312 / 2) + "k",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("a.kst")) + " " + Q(disk), &out), 0) << out;
  const std::string target = dir.Join("t.img");
  // The FAT32 at `start` of the target against the source's: its tables
  // and data after its 32 reserved sectors (its boot sectors take the
  // target's geometry and the new start).
  const auto sameFat = [&](unsigned long long start) {
    return Shell("cmp -n " + std::to_string((61440 - 32) * 512) + " -i " + std::to_string((2048 + 32) * 512) + ":" +
                     std::to_string((start + 32) * 512) + " " + Q(disk) + " " + Q(target) +
                     " && loop=$(losetup -f --show -r -o " + std::to_string(start * 512) + " --sizelimit " +
                     std::to_string(61440 * 512) + " " + Q(target) + ") && { fsck.fat -n $loop; st=$?; losetup -d " +
                     "$loop; [ $st = 0 ]; }",
                 &out);
  };
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=30M@2M --partition 2=60M " + Q(dir.Join("a.kst")) +
                      " " + Q(target),
                  &out),
            0)
      << out;
  EXPECT_EQ(sameFat(4096), 0) << out;
  HostTest::Run("rm -f " + Q(target));
  // 105 MiB gives it a share of 64512 sectors, below its least of 66688.
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --size 105M " + Q(dir.Join("a.kst")) + " " + Q(target), &out),
            0)
      << out;
  EXPECT_NE(out.find("partition 1 (fat32) keeps its 61440 sectors: resized, its file system would take at least 66688"),
            std::string::npos)
      << out;
  EXPECT_EQ(sameFat(2048), 0) << out;
  EXPECT_EQ(Shell("loop=$(losetup -f --show -r -o " + std::to_string(65536 * 512) + " " + Q(target) +
                      ") && { e2fsck -fn $loop; st=$?; losetup -d $loop; exit $st; }",
                  &out),
            0)
      << out;
  HostTest::Run("rm -f " + Q(target));
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=31M --partition 2=60M " + Q(dir.Join("a.kst")) + " " +
                      Q(target),
                  &out),
            64)
      << out;
  EXPECT_NE(out.find("partition 1 (fat32) takes its own 61440 sectors or at least 66688; the plan gives it 63488"),
            std::string::npos)
      << out;
  EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0);
}

// Such a FAT32 on a disk of 4096-byte sectors (7680 of them, a cluster a
// sector, 65712 at the least once resized). Onto a target with room for
// that least, --fit failed 64 ("would be restored at sector 256 with 65698
// sectors, not at 256 with 7680 as asked"): its own size, 30 MiB, was taken
// for one off the MiB, counted in 512-byte sectors, and asked for to the
// sector, which the engine lays out anew. Onto one without that room it
// kept its size in words that called it stored sector for sector.
TEST(LayoutRestoreFatWidth, AFat32BelowItsClusterLeastOn4096ByteSectorsMovesAtItsOwnSize) {
  ASSERT_EQ(geteuid(), 0u) << "the test attaches a loop device";
  TempDir dir;
  std::string out;
  const std::string disk = dir.Join("d.img"), archive = dir.Join("a.kst"), target = dir.Join("t.img");
  std::string loop;
  ASSERT_EQ(Shell("truncate -s 100M " + Q(disk) + " && losetup -f --show --sector-size 4096 " + Q(disk), &loop), 0)
      << loop;
  loop.pop_back();
  const int parted = Shell("printf 'label: dos\\n256,7680,c\\n,,83\\n' | sfdisk -q " + Q(loop), &out);
  (void)HostTest::Capture("losetup -d " + Q(loop) + " 2>&1");  // nothing else holds it; the file stays
  ASSERT_EQ(parted, 0) << out;
  ASSERT_EQ(Shell("mkfs.fat -F 32 -S 4096 -s 1 --offset 256 " + Q(disk) + " 30720 >/dev/null 2>&1 && mkfs.ext4 -q -b " +
                      "4096 -E offset=" + std::to_string(7936ull * 4096) + " " + Q(disk) + " 70656k",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  // Resizable, as a restore onto a disk with room for its least resizes
  // it. It was told not: measured on a scratch disk of twice the stored
  // one's 100 MiB, which has no room for those 65712 sectors (257 MiB).
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 256, \"sectors\": 7680, \"fs\": \"fat32\", \"min_sectors\": 7680, "
                     "\"resizable\": true}"),
            std::string::npos)
      << out;
  // The FAT32 at its own size and 4 KiB sector `start` of the target: its
  // tables and data after its 32 reserved sectors as the source's, and
  // clean; the ext4 after it clean.
  const auto check = [&](unsigned long long start) {
    std::string table;
    (void)Shell("sfdisk -d " + Q(target) + " 2>/dev/null | grep -o 'start= *[0-9]*, size= *[0-9]*' | tr -d ' '", &table);
    if (table.rfind("start=" + std::to_string(start) + ",size=7680\n", 0) != 0) return "the table: " + table;
    if (Shell("cmp -n " + std::to_string((7680ull - 32) * 4096) + " -i " + std::to_string((256ull + 32) * 4096) + ":" +
                  std::to_string((start + 32) * 4096) + " " + Q(disk) + " " + Q(target) +
                  " && loop=$(losetup -f --show -r -o " + std::to_string(start * 4096) + " --sizelimit " +
                  std::to_string(7680ull * 4096) + " " + Q(target) + ") && { fsck.fat -n $loop; st=$?; losetup -d " +
                  "$loop; [ $st = 0 ]; } && second=$(sfdisk -d " + Q(target) + " 2>/dev/null | grep -o 'start= *[0-9]*' " +
                  "| sed -n 2p | tr -dc 0-9) && loop=$(losetup -f --show -r -o $((second * 4096)) " + Q(target) +
                  ") && { e2fsck -fn $loop; st=$?; losetup -d $loop; [ $st = 0 ]; }",
              &out) != 0)
      return "the file systems: " + out;
    return std::string();
  };
  // 400 MiB has room for the least: the FAT32 keeps its own size all the
  // same (its share is not taken from the ext4).
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --size 400M " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("partition 1 (fat32) keeps its 7680 sectors: resized, its file system would take at least 65712"),
            std::string::npos)
      << out;
  EXPECT_EQ(check(256), "");
  HostTest::Run("rm -f " + Q(target));
  // 90 MiB has no room for it.
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --size 90M " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("partition 1 (fat32) keeps its 7680 sectors: resized, its file system would be laid out anew "
                     "with at least 65525 clusters, more than the target has room for"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("stored sector for sector"), std::string::npos) << out;
  EXPECT_EQ(check(256), "");
  // And resized, it is clean at the size asked for.
  HostTest::Run("rm -f " + Q(target));
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --size 400M --partition 1=260M " + Q(archive) + " " + Q(target), &out),
            0)
      << out;
  EXPECT_EQ(Shell("sfdisk -d " + Q(target) + " | grep -c 'start= *256, size= *66560' && loop=$(losetup -f --show -r -o " +
                      std::to_string(256 * 4096) + " --sizelimit " + std::to_string(66560ull * 4096) + " " + Q(target) +
                      ") && { fsck.fat -n $loop; st=$?; losetup -d $loop; exit $st; }",
                  &out),
            0)
      << out;
}

// A FAT16 filled to its last cluster on a disk of 4096-byte sectors cannot
// shrink but grows. Onto a target with 4 MiB of room past it, --fit kept
// its size ("cannot be resized to another size on this target") and
// --partition 1=51M was refused 65 ("restored sector for sector"): the
// room it needs to grow was counted as a MiB of 512-byte sectors, 8 MiB
// on this disk, and the partition taken for a sector copy. Where it
// cannot grow, the refusal called it one.
TEST(LayoutRestoreFatWidth, AFullFat16On4096ByteSectorsGrowsIntoAFewMib) {
  ASSERT_EQ(geteuid(), 0u) << "the test attaches a loop device";
  TempDir dir;
  std::string out;
  const std::string disk = dir.Join("d.img"), archive = dir.Join("a.kst"), target = dir.Join("t.img");
  std::string loop;
  ASSERT_EQ(Shell("truncate -s 48M " + Q(disk) + " && losetup -f --show --sector-size 4096 " + Q(disk), &loop), 0)
      << loop;
  loop.pop_back();
  const int parted = Shell("printf 'label: dos\\n256,,6\\n' | sfdisk -q " + Q(loop), &out);
  (void)HostTest::Capture("losetup -d " + Q(loop) + " 2>&1");  // nothing else holds it; the file stays
  ASSERT_EQ(parted, 0) << out;
  // 12032 sectors of a cluster each; the file takes every free byte.
  const std::string fat = "@@" + std::to_string(256 * 4096);
  ASSERT_EQ(Shell("mkfs.fat -F 16 -S 4096 -s 1 --offset 256 " + Q(disk) + " 48128 >/dev/null && free=$(mdir -i " +
                      Q(disk + fat) + " :: | grep 'bytes free' | tr -dc 0-9) && yes kestrom | head -c $free > " +
                      Q(dir.Join("full")) + " && mcopy -i " + Q(disk + fat) + " " + Q(dir.Join("full")) +
                      " ::FULL && mdir -i " + Q(disk + fat) + " :: | grep 'bytes free'",
                  &out),
            0)
      << out;
  ASSERT_NE(out.find(" 0 bytes free"), std::string::npos) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  // 52 MiB: 13056 sectors from 256 on, 1024 more than its own.
  for (const char* plan : {"--fit", "--partition 1=51M"}) {
    SCOPED_TRACE(plan);
    HostTest::Run("rm -f " + Q(target) + " " + Q(dir.Join("back")));
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --size 52M " + plan + " " + Q(archive) + " " + Q(target), &out), 0)
        << out;
    EXPECT_EQ(Shell("sfdisk -d " + Q(target) + " | grep -c 'start= *256, size= *13056' && loop=$(losetup -f --show -r "
                        "-o " + std::to_string(256 * 4096) + " --sizelimit " + std::to_string(13056ull * 4096) + " " +
                        Q(target) + ") && { fsck.fat -n $loop; st=$?; losetup -d $loop; [ $st = 0 ]; } && mcopy -i " +
                        Q(target + fat) + " ::FULL " + Q(dir.Join("back")) + " && cmp " + Q(dir.Join("full")) + " " +
                        Q(dir.Join("back")),
                    &out),
              0)
        << out;
  }
  // Onto a target of its own disk's size it has no room to grow, and a
  // size asked for is refused as what it is: it was called a partition
  // restored sector for sector.
  HostTest::Run("rm -f " + Q(target));
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --size 48M --partition 1=46M " + Q(archive) + " " + Q(target), &out),
            65)
      << out;
  EXPECT_NE(out.find("partition 1 (fat16) cannot be resized: its file system cannot be resized to another size on "
                     "this target, at its 12032 sectors"),
            std::string::npos)
      << out;
  EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0);
}

// The same FAT32 on a disk whose end is free, fitted onto a smaller disk:
// the free end goes to the partitions, and the FAT32's share can be more
// than its own size, past its least, so that it grows. The plan said it
// "keeps its 141312 sectors: its file system cannot shrink" of a
// partition it grew from 61440 to 141312. Where the share is below its
// own size it is held there, and says so.
TEST(LayoutRestoreFatWidth, AFat32ThatGrowsOntoASmallerDiskIsNotSaidToBeHeld) {
  TempDir dir;
  std::string out;
  const std::string disk = dir.Join("d.img");
  ASSERT_EQ(Shell("truncate -s 400M " + Q(disk) + " && printf 'label: dos\\n2048,204800,83\\n206848,61440,c\\n' | "
                      "sfdisk -q " + Q(disk) + " && mkfs.ext4 -q -E offset=" + std::to_string(2048 * 512) + " " +
                      Q(disk) + " 102400k && mkfs.fat -F 32 -s 1 --offset 206848 " + Q(disk) + " 30720",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("a.kst")) + " " + Q(disk), &out), 0) << out;
  const std::string target = dir.Join("t.img");
  const struct {
    const char* size;
    bool held;  // the FAT32 keeps its own 61440 sectors
  } cases[] = {{"300M", false}, {"120M", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    HostTest::Run("rm -f " + Q(target));
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit --size " + c.size + " " + Q(dir.Join("a.kst")) + " " +
                        Q(target),
                    &out),
              0)
        << out;
    const std::string said = out;
    EXPECT_EQ(said.find("partition 2 (fat32) keeps its 61440 sectors: its file system cannot shrink") !=
                  std::string::npos,
              c.held)
        << said;
    if (!c.held) {
      EXPECT_EQ(said.find("cannot shrink"), std::string::npos) << said;
    }
    ASSERT_EQ(Shell("sfdisk -J " + Q(target) + " | jq -r '.partitiontable.partitions[1] | \"\\(.start) \\(.size)\"'",
                    &out),
              0)
        << out;
    unsigned long long start = 0, size = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%llu %llu", &start, &size), 2) << out;
    EXPECT_EQ(size == 61440, c.held) << size << "\n" << said;
    EXPECT_EQ(Shell("loop=$(losetup -f --show -r -o " + std::to_string(start * 512) + " --sizelimit " +
                        std::to_string(size * 512) + " " + Q(target) + ") && { fsck.fat -n $loop; st=$?; losetup -d " +
                        "$loop; exit $st; }",
                    &out),
              0)
        << out;
  }
}

// What a host plans a layout with: each stored partition's start, size,
// file system and the least it can be restored into.
TEST(LayoutInfo, JsonListsEachPartitionWithItsMinimum) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d")) + " gpt ext4 ntfs", &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("d/disk.img")), &out), 0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " info --json " + Q(dir.Join("a.kst")) + " 2>/dev/null", &out), 0) << out;
  EXPECT_NE(out.find("\"partition\": 1, \"start\": 2048, \"sectors\": 81920, \"fs\": \"ext4\", \"min_sectors\": "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"partition\": 2, \"start\": 83968, \"sectors\": 81920, \"fs\": \"ntfs\", \"min_sectors\": "),
            std::string::npos)
      << out;
  // A minimum below the stored size: the processor's, not a sector copy's.
  const std::size_t at = out.find("\"min_sectors\": ");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long minimum = std::stoull(out.substr(at + 15));
  EXPECT_GT(minimum, 0u);
  EXPECT_LT(minimum, 81920u);
}

// A FAT12 grown past 4084 clusters comes back as FAT16, a FAT16 shrunk
// below them as FAT12: the new table's type says which (fdisk's rule: 0x01
// FAT12, 0x04 FAT16 under 32 MiB, 0x06 FAT16), an LBA type (0x0E, both
// widths) stays, and each file system passes fsck.fat with the boot
// sector's type text of its width and its file.
TEST(LayoutRestoreFatWidth, TheTableTypeFollowsTheWidthTheRestoreWrites) {
  TempDir dir;
  std::string out;
  const std::string disk = dir.Join("disk.img");
  // FAT12 (0x01), FAT16 (0x06) and FAT12 under the LBA type 0x0E.
  ASSERT_EQ(Shell("(truncate -s 70M " + Q(disk) + " && printf 'label: dos\\n2048,16384,1\\n18432,81920,6\\n" +
                      "100352,16384,e\\n' | sfdisk -q " + Q(disk) + " && mkfs.fat -F 12 --offset 2048 " + Q(disk) +
                      " 8192 && mkfs.fat -F 16 --offset 18432 " + Q(disk) + " 40960 && mkfs.fat -F 12 --offset 100352 " +
                      Q(disk) + " 8192 && echo width > " + Q(dir.Join("x.txt")) + " && for at in 2048 18432 100352; do " +
                      "mcopy -i " + Q(disk) + "@@$((at * 512)) " + Q(dir.Join("x.txt")) + " ::x.txt || exit 1; done)",
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(dir.Join("a.kst")) + " " + Q(disk), &out), 0) << out;
  struct Width {
    const char* options;
    const char* types;  // partitions 1 to 3
    const char* texts;  // the boot sectors' type texts
  };
  const Width widths[] = {
      {"--size 200M --partition 1=60M --partition 3=60M", "1=6 2=6 3=e", "FAT16 FAT16 FAT16"},
      {"--partition 1=20M --partition 2=1M", "1=4 2=1 3=e", "FAT16 FAT12 FAT12"},
  };
  for (const Width& w : widths) {
    SCOPED_TRACE(w.options);
    const std::string target = dir.Join("t.img");
    std::filesystem::remove(target);
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + w.options + " " + Q(dir.Join("a.kst")) + " " + Q(target), &out),
              0)
        << out;
    std::string listed;
    ASSERT_EQ(Shell("sfdisk -d " + Q(target) + " | sed -nE 's/.*t\\.img([0-9]) : start= *([0-9]+), size= *([0-9]+), " +
                        "type=([0-9a-f]+).*/\\1 \\2 \\3 \\4/p'",
                    &listed),
              0)
        << listed;
    std::string types, texts;
    std::istringstream lines(listed);
    unsigned int n = 0;
    unsigned long long start = 0, size = 0;
    std::string type;
    while (lines >> n >> start >> size >> type) {
      types += (types.empty() ? "" : " ") + std::to_string(n) + "=" + type;
      const std::string part = dir.Join(std::string("p").append(std::to_string(n)).append(".img"));
      EXPECT_EQ(Shell("dd if=" + Q(target) + " of=" + Q(part) + " bs=512 skip=" + std::to_string(start) + " count=" +
                          std::to_string(size) + " status=none && fsck.fat -n " + Q(part),
                      &out),
                0)
          << n << ": " << out;
      std::string text;
      EXPECT_EQ(Shell("dd if=" + Q(part) + " bs=1 skip=54 count=5 status=none", &text), 0);
      texts += (texts.empty() ? "" : " ") + text;
      EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mtype -i " + Q(part) + " ::x.txt", &out), 0);
      EXPECT_EQ(out, "width\n") << n;
    }
    EXPECT_EQ(types, w.types) << listed;
    EXPECT_EQ(texts, w.texts);
  }
}

// Runs the tool with --progress and sends SIGINT `delayMs` after the first
// line that starts with `trigger` (by default its first progress line); its
// exit status, -2 when it printed no such line.
int RunAndInterrupt(const std::string& arguments, std::string& output, const char* trigger = "progress:",
                    unsigned int delayMs = 0) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl("/bin/sh", "sh", "-c", (std::string("exec ") + KESTROM_HOST_TOOL + " --progress " + arguments).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::FILE* err = ::fdopen(pipeFds[0], "r");
  char line[512];
  bool sent = false;
  while (std::fgets(line, sizeof line, err) != nullptr) {
    output += line;
    if (!sent && std::strncmp(line, trigger, std::strlen(trigger)) == 0) {
      if (delayMs != 0) ::usleep(delayMs * 1000);
      ::kill(pid, SIGINT);
      sent = true;
    }
  }
  std::fclose(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!sent) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A restore with a new layout reports its progress through the host's
// callback, and the host's cancel stops it as it stops the plain restore:
// the cancel result, and no partition table on the target that the archive
// does not hold.
TEST(LayoutRestoreProgress, ProgressIsReportedAndACancelLeavesNoPartitionTable) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(Q(kScripts + "/make-layout-disk") + " " + Q(dir.Join("d")) + " dos ext4 ext3 ext2", &out), 0)
      << out;
  const std::string archive = dir.Join("a.kst");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(dir.Join("d/disk.img")), &out), 0) << out;
  const std::string target = dir.Join("t.img");
  // Progress lines up to the end of a whole restore.
  ASSERT_EQ(Shell("truncate -s 250M " + Q(target), &out), 0);
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " --progress restore --fit " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("progress: "), std::string::npos) << out;
  EXPECT_NE(out.find("progress: 100.0%"), std::string::npos) << out;
  // The target holds a table of its own (the source's) before the
  // cancelled restore; afterwards it holds none.
  ASSERT_EQ(Shell("rm -f " + Q(target) + " && cp --sparse=always " + Q(dir.Join("d/disk.img")) + " " + Q(target) +
                    " && truncate -s 250M " + Q(target),
                &out),
            0);
  std::string log;
  const int cancelled = RunAndInterrupt("restore --fit " + Q(archive) + " " + Q(target), log);
  EXPECT_EQ(cancelled, 15) << log;
  EXPECT_NE(log.find("(cancelled)"), std::string::npos) << log;
  EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " 2>/dev/null | grep -c start="), "0\n")
      << HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
  // An early cancel, while the archive and the target are opened and the
  // partitions measured, is the cancel too, never the refusal it causes.
  // The restore is short: on a quiet machine one that has ended by the
  // later moments says so and ends 0, which is no refusal either; most
  // moments fall inside it.
  int cancelledEarly = 0;
  for (const unsigned int delay : {0u, 20u, 60u, 150u}) {
    std::string early;
    const int result =
        RunAndInterrupt("restore --fit " + Q(archive) + " " + Q(target), early, "kestrom-host: restoring", delay);
    if (result == 15) {
      ++cancelledEarly;
    } else {
      EXPECT_EQ(result, 0) << delay << " ms: " << early;
      EXPECT_NE(early.find("the restore had finished; nothing was cancelled"), std::string::npos)
          << delay << " ms: " << early;
    }
  }
  EXPECT_GE(cancelledEarly, 2);
  // The archive restores as before onto the same target.
  EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --fit " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " 2>/dev/null | grep -c start="), "3\n");
}

}  // namespace
