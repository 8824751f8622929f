// A Linux disk as current distributions make it, through the stand-in host
// tool: an ext4 volume made by mkfs.ext4 with the distribution's defaults
// (metadata_csum, 64bit, flex_bg, ...), holding a copy of a real folder, a
// random file and a deleted one. It is imaged by its used blocks, read back and restored
// (plainly and fitted onto 70% and 150% of the disk); e2fsck and a loop
// mount with diff judge every volume that comes back.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace modern_linux_host_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

int RunTool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(Testing::Cat(KESTROM_HOST_TOOL, " ", arguments, " 2>&1"), &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A shell script run in a private mount namespace of its own: the loop
// mounts it makes are seen by no other process, so that its umount ends
// the mount (a copy in another process's namespace would keep the volume
// mounted, its last writes still to come).
int Private(const std::string& script) {
  int status = -1;
  const std::string out = HostTest::Capture("unshare -m --propagation private sh -ec " + Q(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << script << "\n" << out;
  return status;
}

// An archive's bytes over all its files (a.kst, a*.kst).
unsigned long long Bytes(const std::string& archive) {
  const std::string stem = archive.substr(0, archive.size() - 4);
  return std::stoull(HostTest::Capture("cat " + Q(stem) + "*.kst | wc -c"));
}

// The real folder copied in: the compiler's Linux headers, some 800 files in
// nested directories.
constexpr const char* kFolder = "/usr/include/linux";
constexpr unsigned long long kDiskBytes = 256ull << 20;
constexpr unsigned long long kFirst = 2048;

// The first partition of `disk` into `out`; its size in sectors.
unsigned long long ExtractFirst(const std::string& disk, const std::string& out) {
  const std::string line = HostTest::Capture("sfdisk -d " + Q(disk) + " | grep '^/' | head -1");
  const unsigned long long start = std::stoull(line.substr(line.find("start=") + 6));
  const unsigned long long size = std::stoull(line.substr(line.find("size=") + 5));
  EXPECT_EQ(HostTest::Run("dd if=" + Q(disk) + " of=" + Q(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                          std::to_string(start * 512) + " count=" + std::to_string(size * 512) + " status=none"),
            0);
  return size;
}

// The files of `volume` equal the folder's and the kept file (a read-only
// loop mount, diff -r without following links).
void ExpectSameFiles(const TempDir& dir, const std::string& volume) {
  const std::string mnt = dir.Join("mnt");
  // Unmounted by the script itself, not left to the namespace's end: the
  // read-only loop device must be gone before the file is mounted again, or
  // mount finds it still over the file and mounts that one, read-only.
  EXPECT_EQ(Private("mkdir -p " + mnt + "; mount -o loop,ro " + volume + " " + mnt + "; diff -r --no-dereference " +
                    kFolder + " " + mnt + "/copy; cmp " + dir.Join("kept.bin") + " " + mnt + "/kept.bin; umount " +
                    mnt),
            0);
}

// e2fsck -fn passes, metadata_csum is still on and the files equal the
// folder's (a read-only loop mount, diff -r without following links).
void ExpectSameVolume(const TempDir& dir, const std::string& volume) {
  SCOPED_TRACE(volume);
  int status = -1;
  const std::string check = HostTest::Capture("e2fsck -fn " + Q(volume) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(HostTest::Capture("dumpe2fs -h " + Q(volume) + " 2>/dev/null | grep '^Filesystem features'")
                .find("metadata_csum"),
            std::string::npos);
  ExpectSameFiles(dir, volume);
}

// A disk of random bytes with one partition, whose volume (made by `mkfs`
// on the partition's bytes) holds a copy of the folder, the kept random
// file and, deleted, 8 MiB of random bytes that stay on the disk.
int MakeDisk(const TempDir& dir, const std::string& disk, const std::string& part, const std::string& mkfs,
             unsigned long long bytes = kDiskBytes) {
  const std::string mnt = dir.Join("mnt");
  const std::string kept = dir.Join("kept.bin");
  int status = -1;
  HostTest::Capture("{ set -e; head -c " + std::to_string(bytes) + " /dev/urandom > " + Q(disk) +
                       "; printf 'label: dos\\n2048,,83\\n' | sfdisk -q " + Q(disk) + "; dd if=" + Q(disk) + " of=" +
                       Q(part) + " bs=1M iflag=skip_bytes skip=$((2048 * 512)) status=none; head -c 4M /dev/urandom > " +
                       Q(kept) + "; } 2>&1", &status);
  return status == 0 &&
                 Private(mkfs + "; mkdir -p " + mnt + "; mount -o loop " + part + " " + mnt + "; cp -a " + kFolder +
                         " " + mnt + "/copy; cp " + kept + " " + mnt + "; head -c 8M /dev/urandom > " + mnt +
                         "/deleted.bin; sync; rm " + mnt + "/deleted.bin; umount " + mnt) == 0 &&
                 HostTest::Run("dd if=" + Q(part) + " of=" + Q(disk) +
                               " bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none") == 0
             ? 0
             : 1;
}

TEST(ModernLinuxHost, ADefaultExt4IsImagedByUsedBlocksAndComesBackResized) {
  TempDir dir;
  const std::string disk = dir.Join("disk.img");
  const std::string part = dir.Join("part.img");
  ASSERT_EQ(MakeDisk(dir, disk, part, "mkfs.ext4 -q -F -L modern " + part), 0);
  const unsigned long long used =
      std::stoull(HostTest::Capture("dumpe2fs -h " + Q(part) + " 2>/dev/null | awk -F: '/^Block count/{b=$2} "
                                    "/^Free blocks/{f=$2} /^Block size/{s=$2} END{print (b-f)*s}'"));
  ASSERT_GT(used, 4ull << 20);

  std::string out;
  const std::string archive = dir.Join("a.kst");
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  EXPECT_EQ(out.find("sector by sector"), std::string::npos) << out;
  // About the used bytes: the kept random file (which does not compress) and
  // less than the deleted one's or the free space's random bytes.
  EXPECT_LT(Bytes(archive), used + (2ull << 20)) << used;
  EXPECT_GT(Bytes(archive), 4ull << 20);
  EXPECT_LT(Bytes(archive), 8ull << 20);

  ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(dir.Join("read.img")), &out), 0) << out;
  ExtractFirst(dir.Join("read.img"), dir.Join("read.part"));
  ExpectSameVolume(dir, dir.Join("read.part"));

  const unsigned long long blocks = std::stoull(
      HostTest::Capture("dumpe2fs -h " + Q(part) + " 2>/dev/null | awk -F: '/^Block count/{print $2}'"));
  struct Target {
    const char* name;
    unsigned long long bytes;  // 0: a plain restore onto a new image
  };
  for (const Target& t : {Target{"plain", 0}, Target{"70%", kDiskBytes / 10 * 7 >> 20 << 20},
                         Target{"150%", kDiskBytes * 3 / 2}}) {
    SCOPED_TRACE(t.name);
    const std::string target = dir.Join(std::string("target-") + (t.bytes == 0 ? "plain" : std::to_string(t.bytes)));
    const std::string args = t.bytes == 0 ? "" : "--fit --size " + std::to_string(t.bytes) + " ";
    ASSERT_EQ(RunTool("restore " + args + Q(archive) + " " + Q(target), &out), 0) << out;
    const std::string volume = target + ".part";
    const unsigned long long sectors = ExtractFirst(target, volume);
    ExpectSameVolume(dir, volume);
    const unsigned long long now = std::stoull(
        HostTest::Capture("dumpe2fs -h " + Q(volume) + " 2>/dev/null | awk -F: '/^Block count/{print $2}'"));
    if (t.bytes == 0) {
      EXPECT_EQ(now, blocks);
    } else {
      // The volume fills its fitted partition.
      EXPECT_EQ(now * 4096 / 512 + 8 > sectors, true) << now << " " << sectors;
      EXPECT_EQ(t.bytes < kDiskBytes, now < blocks);
    }
  }
}

// The same for an XFS as mkfs.xfs makes it today (version 5: CRCs, finobt,
// sparse inodes, reflink, bigtime, inobtcount): its free-space trees give
// the used blocks; fitted onto 150% it grows, onto 70% it is refused.
TEST(ModernLinuxHost, ADefaultXfsIsImagedByUsedBlocksAndComesBack) {
  TempDir dir;
  const std::string disk = dir.Join("disk.img");
  const std::string part = dir.Join("part.img");
  constexpr unsigned long long kBytes = 400ull << 20;
  ASSERT_EQ(MakeDisk(dir, disk, part, "mkfs.xfs -q -f -L modern " + part, kBytes), 0);
  const std::string info = HostTest::Capture("xfs_db -r -c version " + Q(part) + " 2>&1");
  ASSERT_NE(info.find("V5"), std::string::npos) << info;
  ASSERT_NE(info.find("CRC"), std::string::npos) << info;

  std::string out;
  const std::string archive = dir.Join("a.kst");
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  EXPECT_EQ(out.find("sector by sector"), std::string::npos) << out;
  EXPECT_GT(Bytes(archive), 4ull << 20);
  EXPECT_LT(Bytes(archive), 8ull << 20);

  auto expectGood = [&](const std::string& image) {
    SCOPED_TRACE(image);
    const std::string volume = image + ".part";
    ExtractFirst(image, volume);
    int status = -1;
    const std::string check = HostTest::Capture("xfs_repair -n -f " + Q(volume) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    ExpectSameFiles(dir, volume);
  };
  ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(dir.Join("read.img")), &out), 0) << out;
  expectGood(dir.Join("read.img"));
  ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("plain.img")), &out), 0) << out;
  expectGood(dir.Join("plain.img"));
  // Onto 150%: grown to fill its fitted partition as xfs_growfs grows it
  // (its geometry shows the new size), and the new space takes a file larger
  // than all the source had free.
  const unsigned long long blocks = std::stoull(HostTest::Capture(
      "xfs_db -r -c 'sb 0' -c 'p dblocks' " + Q(part) + " | awk '{print $3}'"));
  const unsigned long long free = std::stoull(HostTest::Capture(
      "xfs_db -r -c 'sb 0' -c 'p fdblocks' " + Q(part) + " | awk '{print $3}'"));
  const std::string large = dir.Join("large.img");
  ASSERT_EQ(RunTool("restore --fit --size " + std::to_string(kBytes * 3 / 2) + " " + Q(archive) + " " + Q(large), &out),
            0)
      << out;
  expectGood(large);
  const std::string grown = large + ".part";
  const unsigned long long sectors = std::stoull(HostTest::Capture("stat -c %s " + Q(grown))) / 512;
  const std::string grownInfo = HostTest::Capture("xfs_db -r -p xfs_info -c info " + Q(grown) + " 2>&1");
  const auto at = grownInfo.find("bsize=4096   blocks=");
  ASSERT_NE(at, std::string::npos) << grownInfo;
  const unsigned long long now = std::stoull(grownInfo.substr(at + 20));
  EXPECT_GT(now, blocks * 5 / 4) << grownInfo;
  // Within a last group's least (64 blocks) of the partition's end.
  EXPECT_LE(now * 8, sectors);
  EXPECT_GT(now * 8 + 64 * 8, sectors) << grownInfo;
  const std::string mnt = dir.Join("mnt");
  // A loop device of its own, writable: never one a read-only mount left.
  EXPECT_EQ(Private("d=$(losetup -f --show " + grown + "); mount $d " + mnt + "; head -c " +
                    std::to_string((free >> 8) + 32) + "M /dev/zero > " + mnt + "/big; umount " + mnt +
                    "; losetup -d $d"),
            0);
  int status = -1;
  const std::string check = HostTest::Capture("xfs_repair -n -f " + Q(grown) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;

  // XFS does not shrink: a target too small for it is refused, nothing made.
  const std::string small = dir.Join("small.img");
  EXPECT_NE(RunTool("restore --fit --size " + std::to_string(kBytes / 10 * 7 >> 20 << 20) + " " + Q(archive) + " " +
                        Q(small),
                    &out),
            0)
      << out;
  EXPECT_NE(out.find("(xfs) does not fit: it cannot be shrunk below its "), std::string::npos) << out;
}

}  // namespace modern_linux_host_test
