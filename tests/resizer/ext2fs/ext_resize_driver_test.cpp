// The resize driver through the imaging core's entry: sources made with
// mke2fs -d from a tree of sparse files, extended attributes, hard links, a
// directory big enough for an htree and fragmented extent trees, resized in
// place, moved over themselves, copied to another disk and between ext2 and
// ext3. e2fsck, debugfs, dumpe2fs and blkls judge every destination.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/partition_operations.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_resize_driver_test {

using ExtTest::Quote;

const bool g_enabled = ExtTest::EnableAll();

constexpr unsigned long long kMiB = 2048;  // sectors

std::string MakeTree(const Testing::TempDir& dir) {
  const std::string root = dir.Join("tree");
  Testing::RunShell(
      "rm -rf " + Quote(root) + " && mkdir -p " + Quote(root + "/d/e") + " " + Quote(root + "/many") + " && cd " +
      Quote(root) +
      " && head -c 900000 /dev/urandom > d/big && head -c 5000 /dev/urandom > d/e/small && echo hi > top"
      " && ln d/e/small d/link && ln -s top sym && ln -s " + std::string(100, 'q') + " longlink"
      " && truncate -s 5M sparse && dd if=/dev/urandom of=sparse bs=1024 seek=3000 count=7 conv=notrunc status=none"
      " && for i in $(seq 1 400); do echo $i > many/a-rather-long-file-name-for-the-htree-$i; done");
  return root;
}

// A source of `megabytes` with the tree, a file whose extent tree (or map)
// has many runs, and indexed directories.
std::string MakeSource(const Testing::TempDir& dir, const std::string& name, const std::string& args,
                       unsigned int megabytes) {
  const std::string tree = MakeTree(dir);
  const std::string data = dir.Join("frag.bin");
  Testing::RunShell("head -c 1200000 /dev/urandom > " + Quote(data));
  const std::string value = dir.Join("value.bin");
  Testing::RunShell("head -c 300 /dev/zero | tr '\\0' v > " + Quote(value));
  // An attribute too big for the inode: it takes a block of its own.
  std::string commands = "write " + data + " frag\nea_set -f " + value + " /top user.k\n";
  for (unsigned int b = 1; b < 1150; b += 2) commands += "punch frag " + std::to_string(b) + " " + std::to_string(b) + "\n";
  const std::string path = ExtTest::MakeImage(dir, name, megabytes, args + " -d " + Quote(tree), commands);
  Testing::Capture("e2fsck -fyD " + Quote(path) + " 2>&1");
  int status = -1;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  return path;
}

std::string Sha(const std::string& path) { return Testing::Capture("b2sum < " + Quote(path)); }

void Place(const std::string& image, const std::string& disk, unsigned long long sector) {
  Testing::RunShell("dd if=" + Quote(image) + " of=" + Quote(disk) + " bs=1M oflag=seek_bytes seek=$((" + std::to_string(sector) +
                    " * 512)) conv=notrunc status=none");
}

void Extract(const std::string& disk, unsigned long long sector, unsigned long long sectors, const std::string& to) {
  Testing::RunShell("dd if=" + Quote(disk) + " of=" + Quote(to) + " bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(sector) +
                    " * 512)) count=$((" + std::to_string(sectors) + " * 512)) status=none");
}

// Checks the source through the core, then resizes it onto `to`; answers
// the core's error.
Common::Error CheckAndResize(PartitionParameters from, PartitionParameters& to, const FormatParameters& format,
                             bool* changed = nullptr) {
  const Common::Error checked = resizer::entry::Check(from);
  if (checked.Failed()) return checked;
  bool ignored = false;
  return to.Resize(from, format, changed != nullptr ? *changed : ignored);
}

FormatParameters To(int type) {
  FormatParameters f;
  f.FS = static_cast<fs_type>(type);
  return f;
}

// Sets a cancel flag once `limit` writes have passed.
class CancellingDisk : public Fdisk::SimpleDisk {
 public:
  CancellingDisk(Fdisk::SimpleDisk* inner, bool volatile* flag, unsigned int limit)
      : m_inner(inner), m_flag(flag), m_limit(limit) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && ++m_writes >= m_limit) *m_flag = true;
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int Writes() const { return m_writes; }

 private:
  Fdisk::SimpleDisk* m_inner;
  bool volatile* m_flag;
  unsigned int m_limit;
  unsigned int m_writes = 0;
};

// The destination of a resize, checked: e2fsck clean, the same files, the
// on-disk bitmaps as blkls and dumpe2fs read them, the free count.
void ExpectGoodCopy(const Testing::TempDir& dir, const std::string& image, const std::string& files,
                    const PartitionParameters& result, int type) {
  int status = -1;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(ExtTest::FileHashes(dir, image, dir.Join("copied")), files);
  auto header = ExtTest::DumpHeader(image);
  const unsigned long long blocks = std::stoull(header["Block count"]);
  EXPECT_EQ(result.BlockCount, blocks);
  EXPECT_EQ(std::to_string(result.FreeBlockCount), header["Free blocks"]);
  EXPECT_EQ(ExtTest::BlklsUsed(image), ExtTest::DumpedUsed(image, blocks));
  EXPECT_EQ(static_cast<int>(result.FSType), type);
}

enum class Where { kOtherDisk, kSameStart, kLower, kHigher };

struct ResizeCase {
  const char* name;
  int from;
  const char* args;
  unsigned int sourceMiB;
  int to;
  Where where;
  unsigned int destinationMiB;
};

class ExtResizeDriver : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ExtResizeDriver, TheDestinationChecksCleanWithTheSameFiles) {
  const ResizeCase& c = GetParam();
  Testing::TempDir dir;
  const std::string source = MakeSource(dir, "src.img", c.args, c.sourceMiB);
  const std::string files = ExtTest::FileHashes(dir, source, dir.Join("original"));
  ASSERT_NE(files.find("./many/a-rather-long-file-name-for-the-htree-400"), std::string::npos) << files;
  const unsigned long long sourceSectors = c.sourceMiB * kMiB, destinationSectors = c.destinationMiB * kMiB;
  unsigned long long sourceStart = 0, destinationStart = 0;
  if (c.where == Where::kLower) sourceStart = 4 * kMiB;
  if (c.where == Where::kHigher) destinationStart = 4 * kMiB;
  const std::string diskImage = c.where == Where::kOtherDisk ? source : dir.Join("disk.img");
  const std::string targetImage = c.where == Where::kOtherDisk ? dir.Join("target.img") : diskImage;
  if (c.where != Where::kOtherDisk) {
    const unsigned long long total = std::max(sourceStart + sourceSectors, destinationStart + destinationSectors);
    Testing::RunShell("truncate -s " + std::to_string(total * 512) + " " + Quote(diskImage));
    Place(source, diskImage, sourceStart);
  } else {
    Testing::RunShell("truncate -s " + std::to_string(destinationSectors * 512) + " " + Quote(targetImage));
  }
  const std::string before = Sha(source);
  PartitionParameters result;
  {
    auto disk = ExtTest::OpenDisk(diskImage);
    auto target = c.where == Where::kOtherDisk ? ExtTest::OpenDisk(targetImage) : nullptr;
    PartitionParameters from = ExtTest::Placement(disk.get(), sourceStart, sourceSectors);
    const Common::Error checked = resizer::entry::Check(from);
    ASSERT_FALSE(checked.Failed()) << ResizerTest::TextOf(checked);
    ASSERT_EQ(static_cast<int>(from.FSType), c.from);
    result = ExtTest::Placement(target ? target.get() : disk.get(), destinationStart, destinationSectors);
    FormatParameters format;
    format.FS = static_cast<fs_type>(c.to);
    bool changed = false;
    const Common::Error e = result.Resize(from, format, changed);
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  const std::string copy = dir.Join("copy.img");
  Extract(targetImage, destinationStart, result.Size, copy);
  ExpectGoodCopy(dir, copy, files, result, c.to);
  auto header = ExtTest::DumpHeader(copy);
  EXPECT_EQ(header.count("Journal inode") != 0, c.to != 6);
  // metadata_csum stays with the volume that had it, every checksum anew.
  const bool csum = c.from == 4 && std::string(c.args).find("^metadata_csum") == std::string::npos;
  EXPECT_EQ(header["Filesystem features"].find("metadata_csum") != std::string::npos, csum)
      << header["Filesystem features"];
  // A copy onto another disk only reads the source.
  if (c.where == Where::kOtherDisk) {
    EXPECT_EQ(Sha(source), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ExtResizeDriver,
    ::testing::Values(
        ResizeCase{"ext2_grow", 6, "-t ext2 -b 1024", 24, 6, Where::kSameStart, 40},
        ResizeCase{"ext2_shrink", 6, "-t ext2 -b 1024", 40, 6, Where::kSameStart, 20},
        ResizeCase{"ext2_lower", 6, "-t ext2 -b 1024", 24, 6, Where::kLower, 24},
        ResizeCase{"ext2_higher", 6, "-t ext2 -b 1024", 24, 6, Where::kHigher, 24},
        ResizeCase{"ext2_other_disk", 6, "-t ext2 -b 1024", 24, 6, Where::kOtherDisk, 20},
        ResizeCase{"ext3_grow", 5, "-t ext3 -b 1024", 24, 5, Where::kSameStart, 40},
        ResizeCase{"ext3_shrink", 5, "-t ext3 -b 1024", 40, 5, Where::kSameStart, 20},
        ResizeCase{"ext3_lower", 5, "-t ext3 -b 1024", 24, 5, Where::kLower, 24},
        ResizeCase{"ext3_higher", 5, "-t ext3 -b 1024", 24, 5, Where::kHigher, 24},
        ResizeCase{"ext3_other_disk", 5, "-t ext3 -b 1024", 24, 5, Where::kOtherDisk, 20},
        ResizeCase{"ext3_to_ext2", 5, "-t ext3 -b 1024", 24, 6, Where::kOtherDisk, 24},
        ResizeCase{"ext2_to_ext3", 6, "-t ext2 -b 1024", 24, 5, Where::kOtherDisk, 24},
        ResizeCase{"ext2_to_ext3_in_place", 6, "-t ext2 -b 1024", 24, 5, Where::kSameStart, 24},
        ResizeCase{"ext4_grow", 4, "-t ext4 -b 1024", 24, 4, Where::kSameStart, 40},
        ResizeCase{"ext4_shrink", 4, "-t ext4 -b 1024", 40, 4, Where::kSameStart, 20},
        ResizeCase{"ext4_lower", 4, "-t ext4 -b 1024", 24, 4, Where::kLower, 24},
        ResizeCase{"ext4_higher", 4, "-t ext4 -b 1024", 24, 4, Where::kHigher, 24},
        ResizeCase{"ext4_other_disk", 4, "-t ext4 -b 1024", 24, 4, Where::kOtherDisk, 20},
        ResizeCase{"ext4_4k_other_disk", 4, "-t ext4 -b 4096", 32, 4, Where::kOtherDisk, 24},
        // Moved and resized at once.
        ResizeCase{"ext4_higher_grow", 4, "-t ext4 -b 1024", 24, 4, Where::kHigher, 36},
        ResizeCase{"ext3_lower_shrink", 5, "-t ext3 -b 1024", 24, 5, Where::kLower, 18},
        ResizeCase{"ext4_4k_lower_shrink", 4, "-t ext4 -b 4096", 32, 4, Where::kLower, 24},
        // The seed kept apart from the UUID, and the format before metadata
        // checksums.
        ResizeCase{"ext4_seed_shrink", 4, "-t ext4 -O metadata_csum_seed,orphan_file -b 1024", 40, 4, Where::kSameStart, 20},
        ResizeCase{"ext4_nocsum_shrink", 4, "-t ext4 -O ^metadata_csum -b 1024", 40, 4, Where::kSameStart, 20},
        ResizeCase{"ext4_nocsum_4k_lower_shrink", 4, "-t ext4 -O ^metadata_csum -b 4096", 32, 4, Where::kLower, 24}),
    [](const ::testing::TestParamInfo<ResizeCase>& p) { return std::string(p.param.name); });

// A grow in place keeps the mark of a zeroed table on every group whose
// table it wrote whole (those that hold inodes) or left as it was (a group
// of no inode whose table stays over the zeroed one it had), and gives it
// to none left unwritten (the new groups without inodes): the kernel zeroes
// only those again.
TEST(ExtResizeInodeTables, TheZeroedMarkStaysOnTablesWrittenWholeOrLeftAsTheyWere) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(tree) + " && for i in $(seq 1 200); do echo $i > " + Quote(tree) + "/f$i; done");
  const std::string source = ExtTest::MakeImage(dir, "src.img", 24, "-t ext4 -O ^flex_bg,^resize_inode -b 1024 -N 384 -E lazy_itable_init=0 -d " + Quote(tree));
  const auto before = ExtTest::DumpGroups(source);
  ASSERT_EQ(before.size(), 3u);
  for (std::size_t g = 0; g < before.size(); ++g)
    EXPECT_NE(before[g].flags.find("ITABLE_ZEROED"), std::string::npos) << "group " << g << " (" << before[g].flags << ")";
  // Groups 0 and 1 hold the files, group 2 none.
  EXPECT_EQ(before[1].flags.find("INODE_UNINIT"), std::string::npos) << before[1].flags;
  EXPECT_NE(before[2].flags.find("INODE_UNINIT"), std::string::npos) << before[2].flags;
  const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
  Testing::RunShell("truncate -s 48M " + Quote(source));
  PartitionParameters to;
  {
    auto d = ExtTest::OpenDisk(source);
    to = ExtTest::Placement(d.get(), 0, 48 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(d.get(), 0, 24 * kMiB), to, To(4));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  ExpectGoodCopy(dir, source, files, to, 4);
  const auto after = ExtTest::DumpGroups(source);
  ASSERT_EQ(after.size(), 6u);
  unsigned int unwrittenNew = 0;
  for (std::size_t g = 0; g < after.size(); ++g) {
    const bool noInodes = after[g].flags.find("INODE_UNINIT") != std::string::npos;
    const bool keptInPlace = g < before.size() && after[g].tableFirst == before[g].tableFirst;
    if (noInodes && !keptInPlace) ++unwrittenNew;
    EXPECT_EQ(after[g].flags.find("ITABLE_ZEROED") != std::string::npos, !noInodes || keptInPlace)
        << "group " << g << " (" << after[g].flags << ")";
  }
  EXPECT_EQ(unwrittenNew, 3u);
  // The old groups' tables stayed where they were.
  for (std::size_t g = 0; g < before.size(); ++g) EXPECT_EQ(after[g].tableFirst, before[g].tableFirst) << "group " << g;
}

}  // namespace

namespace ext_resize_driver_test {

// Every refusal comes before the first write: neither image changes.
struct Refusal {
  const char* name;
  const char* args;
  int to;
  unsigned int blockSectors;  // asked of the destination; 0: keep
  bool sameDisk;
  unsigned long long destinationStart;
  unsigned int destinationMiB;
  bool disableFitting;
  unsigned int code;
};

class ExtResizeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ExtResizeRefusal, NothingIsWritten) {
  const Refusal& c = GetParam();
  Testing::TempDir dir;
  const std::string bad = dir.Join("bad.txt");
  ExtTest::WriteText(bad, "9000\n9001\n");
  std::string args = c.args;
  if (args.find("BAD") != std::string::npos) args.replace(args.find("BAD"), 3, bad);
  const std::string content = dir.Join("content.bin");
  Testing::RunShell("head -c 3000000 /dev/urandom > " + Quote(content));
  const std::string disk = ExtTest::MakeImage(dir, "src.img", 24, args, "mkdir d\nwrite " + content + " d/s");
  const std::string target = dir.Join("target.img");
  Testing::RunShell("truncate -s 24M " + Quote(target));
  const std::string before = Sha(disk), targetBefore = Sha(target);
  {
    auto source = ExtTest::OpenDisk(disk);
    auto other = ExtTest::OpenDisk(target);
    PartitionParameters to = ExtTest::Placement(c.sameDisk ? source.get() : other.get(), c.destinationStart,
                                                c.destinationMiB * kMiB);
    FormatParameters format = To(c.to);
    format.BlockSize = c.blockSectors;
    format.DisableFitting = c.disableFitting;
    const Common::Error e = CheckAndResize(ExtTest::Placement(source.get(), 0, 24 * kMiB), to, format);
    EXPECT_EQ(e.GetCode(), c.code) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(Sha(disk), before);
  EXPECT_EQ(Sha(target), targetBefore);
}

const unsigned int kResize = resizer::ResizeImpossible::kCode;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtResizeRefusal,
    ::testing::Values(Refusal{"ext4_into_ext3", "-t ext4 -O ^metadata_csum -b 1024", 5, 0, false, 0, 24, false, kResize},
                      Refusal{"another_block_size", "-t ext2 -b 1024", 6, 8, false, 0, 24, false, kResize},
                      Refusal{"destination_too_small", "-t ext2 -b 1024", 6, 0, false, 0, 2, false, kResize},
                      Refusal{"bad_blocks_with_overlap", "-t ext2 -b 1024 -l BAD", 6, 0, true, 0, 20, false,
                              resizer::BadBlocks::kCode},
                      // 1 KiB blocks over 512-byte sectors: an odd start leaves the grid.
                      Refusal{"misaligned_without_fitting", "-t ext2 -b 1024", 6, 0, true, 1, 20, true, kResize}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// The same misaligned start without "DisableFitting" moves up to the grid.
TEST(ExtResizeFitting, AMisalignedStartMovesUpToTheSourceGrid) {
  Testing::TempDir dir;
  const std::string disk = ExtTest::MakeImage(dir, "src.img", 24, "-t ext2 -b 1024", "mkdir d\nwrite /etc/services d/s");
  const std::string files = ExtTest::FileHashes(dir, disk, dir.Join("a"));
  PartitionParameters to;
  {
    auto source = ExtTest::OpenDisk(disk);
    to = ExtTest::Placement(source.get(), 1, 20 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(source.get(), 0, 24 * kMiB), to, To(6));
    ASSERT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(to.FirstSector, 2u);
  EXPECT_EQ(to.Size, 20 * kMiB - 1);
  const std::string copy = dir.Join("copy.img");
  Extract(disk, to.FirstSector, to.Size, copy);
  ExpectGoodCopy(dir, copy, files, to, 6);
}

}  // namespace

namespace ext_resize_driver_test {

// Transactions committed to the journal but not yet written home.
std::string MakeSourceNeedingRecovery(const Testing::TempDir& dir) {
  const std::string content = dir.Join("content.bin"), fresh = dir.Join("fresh.bin");
  Testing::RunShell("head -c 200000 /dev/urandom > " + Quote(content) + " && head -c 1024 /dev/urandom > " +
                    Quote(fresh));
  const std::string source = ExtTest::MakeImage(dir, "src.img", 24, "-t ext3 -b 1024", "write " + content + " top");
  const std::string block = ExtTest::Debugfs(dir, source, {"bmap /top 5"}).at(0);
  ExtTest::WriteText(dir.Join("j.debugfs"), "jo\njw -b " + block.substr(0, block.find('\n')) + " " + fresh + "\njc\n");
  Testing::Capture("debugfs -w -f " + Quote(dir.Join("j.debugfs")) + " " + Quote(source) + " 2>&1");
  EXPECT_NE(ExtTest::DumpHeader(source)["Filesystem features"].find("needs_recovery"), std::string::npos);
  return source;
}

TEST(ExtResizeJournal, AJournalThatNeedsRecoveryIsWrittenHomeBeforeAMoveOverItself) {
  Testing::TempDir dir;
  const std::string source = MakeSourceNeedingRecovery(dir);
  // What e2fsck makes of it: the files after the replay, the next sequence.
  const std::string replayed = dir.Join("replayed.img");
  Testing::RunShell("cp " + Quote(source) + " " + Quote(replayed));
  Testing::Capture("e2fsck -fy " + Quote(replayed) + " 2>&1");
  const std::string files = ExtTest::FileHashes(dir, replayed, dir.Join("replayed"));
  ASSERT_NE(files, ExtTest::FileHashes(dir, source, dir.Join("unreplayed")));
  const std::string sequence = ExtTest::DumpHeader(replayed)["Journal sequence"];

  const std::string disk = dir.Join("disk.img");
  Testing::RunShell("truncate -s 28M " + Quote(disk));
  Place(source, disk, 4 * kMiB);
  PartitionParameters to;
  {
    auto d = ExtTest::OpenDisk(disk);
    to = ExtTest::Placement(d.get(), 0, 24 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(d.get(), 4 * kMiB, 24 * kMiB), to, To(5));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  const std::string copy = dir.Join("copy.img");
  Extract(disk, 0, to.Size, copy);
  ExpectGoodCopy(dir, copy, files, to, 5);
  auto header = ExtTest::DumpHeader(copy);
  EXPECT_EQ(header["Filesystem features"].find("needs_recovery"), std::string::npos);
  EXPECT_EQ(header["Journal start"], "0");
  EXPECT_EQ(header["Journal sequence"], sequence);
}

TEST(ExtResizeJournal, ANewJournalGrowsOnlyAsFarAsTheFreeSpaceAllows) {
  Testing::TempDir dir;
  std::string source = ExtTest::MakeImage(dir, "src.img", 40, "-t ext2 -b 1024");
  const unsigned long long freeBlocks = std::stoull(ExtTest::DumpHeader(source)["Free blocks"]);
  const std::string big = dir.Join("big.bin");
  // About 2800 blocks stay free: room for 2048 journal blocks, not 4096.
  Testing::RunShell("head -c " + std::to_string((freeBlocks - 3000) * 1024) + " /dev/urandom > " + Quote(big));
  Testing::Capture("debugfs -w -R 'write " + big + " big' " + Quote(source) + " 2>&1");
  const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
  const std::string target = dir.Join("target.img");
  Testing::RunShell("truncate -s 40M " + Quote(target));
  PartitionParameters to;
  {
    auto from = ExtTest::OpenDisk(source);
    auto onto = ExtTest::OpenDisk(target);
    to = ExtTest::Placement(onto.get(), 0, 40 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(from.get(), 0, 40 * kMiB), to, To(5));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  ExpectGoodCopy(dir, target, files, to, 5);
  EXPECT_EQ(ExtTest::DumpHeader(target)["Total journal blocks"], "2048");
}

TEST(ExtResizeCancel, ACopyToAnotherDiskCancelledAfterSomeWritesFails) {
  Testing::TempDir dir;
  const std::string content = dir.Join("content.bin");
  Testing::RunShell("head -c 3000000 /dev/urandom > " + Quote(content));
  const std::string source =
      ExtTest::MakeImage(dir, "src.img", 24, "-t ext4 -b 1024", "write " + content + " c");
  const std::string target = dir.Join("target.img");
  Testing::RunShell("truncate -s 24M " + Quote(target));
  const std::string before = Sha(source);
  bool volatile cancel = false;
  {
    auto from = ExtTest::OpenDisk(source);
    auto onto = ExtTest::OpenDisk(target);
    CancellingDisk counting(onto.get(), &cancel, 5);
    PartitionParameters to = ExtTest::Placement(&counting, 0, 24 * kMiB);
    bool changed = false;
    const Common::Error e =
        CheckAndResize(ExtTest::Placement(from.get(), 0, 24 * kMiB, &cancel), to, To(4), &changed);
    EXPECT_EQ(e.GetCode(), resizer::Canceled::kCode) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    EXPECT_TRUE(changed);
    EXPECT_EQ(counting.Writes(), 5u);
  }
  EXPECT_EQ(Sha(source), before);
}

TEST(ExtResizeCancel, AMoveOverItselfRunsToTheEndWhateverTheCancelFlagSays) {
  Testing::TempDir dir;
  const std::string source = MakeSource(dir, "src.img", "-t ext4 -b 1024", 24);
  const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
  const std::string disk = dir.Join("disk.img");
  Testing::RunShell("truncate -s 28M " + Quote(disk));
  Place(source, disk, 4 * kMiB);
  bool volatile cancel = false;
  PartitionParameters to;
  {
    auto d = ExtTest::OpenDisk(disk);
    CancellingDisk counting(d.get(), &cancel, 5);
    to = ExtTest::Placement(&counting, 0, 24 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(&counting, 4 * kMiB, 24 * kMiB, &cancel), to, To(4));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    EXPECT_TRUE(cancel);
    EXPECT_GT(counting.Writes(), 5u);
  }
  const std::string copy = dir.Join("copy.img");
  Extract(disk, 0, to.Size, copy);
  ExpectGoodCopy(dir, copy, files, to, 4);
}

// A lazily initialised inode table holds whatever the disk held past the
// slots its group used; a copy over it must not leave that behind where the
// new descriptors say every slot is initialised.
TEST(ExtResizeInodeTables, UnzeroedSlotsOfALazyTableAreZeroedInTheDestination) {
  Testing::TempDir dir;
  const std::string source = ExtTest::MakeImage(
      dir, "src.img", 24,
      "-t ext4 -O ^metadata_csum,^flex_bg,^resize_inode,^has_journal,uninit_bg -b 1024 -E lazy_itable_init=1",
      // mke2fs zeroes the first group's table all the same: it is made
      // one that was never zeroed.
      "mkdir d\nwrite /etc/services d/s\nset_bg 0 flags 0\nset_bg 0 checksum calc");
  const auto header = ExtTest::DumpHeader(source);
  const unsigned int inodeSize = std::stoul(header.at("Inode size")), perGroup = std::stoul(header.at("Inodes per group"));
  const auto group0 = ExtTest::DumpGroups(source).at(0);
  ASSERT_GT(group0.unusedInodes, 2u * 1024 / inodeSize);
  ASSERT_EQ(group0.flags.find("ITABLE_ZEROED"), std::string::npos) << group0.flags;
  const unsigned long long first = group0.tableFirst * 1024 + (perGroup - group0.unusedInodes) * 1ull * inodeSize;
  // What a disk used before may hold there: records of deleted files, with
  // a type but no link and no deletion time (e2fsck's "deleted inode has
  // zero dtime" once it reads them).
  std::vector<unsigned char> stale(group0.unusedInodes * 1ull * inodeSize, 0);
  for (std::size_t at = 0; at < stale.size(); at += inodeSize) {
    stale[at] = 0xA4;
    stale[at + 1] = 0x81;
    std::fill(stale.begin() + static_cast<long>(at) + 4, stale.begin() + static_cast<long>(at) + 8, 0xA5);
  }
  Testing::WriteFile(source, first, stale);
  int status = -1;
  const std::string sourceCheck = Testing::Capture("e2fsck -fn " + Quote(source) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << sourceCheck;
  const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
  Testing::RunShell("truncate -s 32M " + Quote(source));
  PartitionParameters to;
  {
    auto d = ExtTest::OpenDisk(source);
    to = ExtTest::Placement(d.get(), 0, 32 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(d.get(), 0, 24 * kMiB), to, To(4));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  // The tables stayed where they were.
  EXPECT_EQ(ExtTest::DumpGroups(source).at(0).tableFirst, group0.tableFirst);
  ExpectGoodCopy(dir, source, files, to, 4);
}

// The table of a group that holds no inode is left as the target held it,
// as mke2fs and resize2fs leave it: its descriptor says its inodes were
// never initialised, so e2fsck reads none of it, and the kernel takes
// inodes there over what the disk held. A grow onto a large sparse target
// wrote every such table in zeros.
TEST(ExtResizeInodeTables, TablesOfGroupsWithoutInodesAreLeftAsTheTargetHeldThem) {
  Testing::TempDir dir;
  const std::string source = ExtTest::MakeImage(dir, "src.img", 16, "-t ext4 -b 1024", "mkdir d\nwrite /etc/services d/s");
  const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
  const std::string target = dir.Join("target.img");
  // What a disk used before may hold: no zeros anywhere.
  Testing::RunShell("head -c 48M /dev/zero | tr '\\0' '\\245' > " + Quote(target));
  PartitionParameters to;
  {
    auto from = ExtTest::OpenDisk(source);
    auto onto = ExtTest::OpenDisk(target);
    to = ExtTest::Placement(onto.get(), 0, 48 * kMiB);
    const Common::Error e = CheckAndResize(ExtTest::Placement(from.get(), 0, 16 * kMiB), to, To(4));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  ExpectGoodCopy(dir, target, files, to, 4);
  const auto inodeSize = std::stoul(ExtTest::DumpHeader(target).at("Inode size"));
  std::vector<unsigned int> unset;
  const auto groups = ExtTest::DumpGroups(target);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The kernel zeroes again only the tables left unwritten.
    EXPECT_EQ(groups[g].flags.find("ITABLE_ZEROED") != std::string::npos,
              groups[g].flags.find("INODE_UNINIT") == std::string::npos)
        << "group " << g << " (" << groups[g].flags << ")";
    if (groups[g].flags.find("INODE_UNINIT") != std::string::npos) {
      const std::string table = Testing::Capture("od -An -tx1 -v -j " + std::to_string(groups[g].tableFirst * 1024) +
                                                 " -N " + std::to_string(inodeSize) + " " + Quote(target) + " | tr -d ' \\n'");
      std::string pattern;
      for (unsigned long i = 0; i < inodeSize; ++i) pattern += "a5";
      EXPECT_EQ(table, pattern) << "group " << g << " (" << groups[g].flags << ")";
      unset.push_back(static_cast<unsigned int>(g));
    }
  }
  ASSERT_GE(unset.size(), 3u);
  // The kernel spreads new folders over the groups: some land in those.
  const std::string mnt = dir.Join("mnt");
  Testing::RunShell("mkdir -p " + Quote(mnt));
  int status = -1;
  const std::string out = Testing::Capture(
      "unshare -m --propagation private sh -ec " +
          Quote("mount -o loop " + target + " " + mnt + "; for i in $(seq 1 60); do mkdir " + mnt +
                "/n$i; echo $i > " + mnt + "/n$i/f; done; umount " + mnt) +
          " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(target) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const auto after = ExtTest::DumpGroups(target);
  unsigned int taken = 0;
  for (unsigned int g : unset)
    if (after.at(g).flags.find("INODE_UNINIT") == std::string::npos) ++taken;
  EXPECT_GT(taken, 0u);
}

}  // namespace

namespace ext_resize_driver_test {

unsigned int InodeOf(const Testing::TempDir& dir, const std::string& image, const std::string& path) {
  const std::string stat = ExtTest::Debugfs(dir, image, {"stat " + path}).at(0);
  return static_cast<unsigned int>(std::stoul(stat.substr(stat.find("Inode: ") + 7)));
}

// A restore that leaves files out copies only what the filter keeps: the
// entries of the others are dropped, links and attribute references lowered.
TEST(ExtResizeFilter, FilesLeftOutByTheFilterAreNotCopied) {
  Testing::TempDir dir;
  const std::string content = dir.Join("content.bin"), value = dir.Join("value.bin");
  Testing::RunShell("head -c 300000 /dev/urandom > " + Quote(content) + " && head -c 300 /dev/zero | tr '\\0' v > " +
                    Quote(value));
  const std::string source = ExtTest::MakeImage(
      dir, "src.img", 16, "-t ext3 -b 1024",
      "write " + content + " a\nwrite " + content + " b\nmkdir x\nwrite " + content + " x/y\nln a hard\nln b b2\n"
      "sif a links_count 2\nsif b links_count 2\nea_set -f " + value + " a user.k\nea_set -f " + value + " b user.k");
  int status = -1;
  ASSERT_EQ((Testing::Capture("e2fsck -fn " + Quote(source) + " 2>&1", &status), status), 0);
  resizer::Bitmap filter;
  {
    auto d = ExtTest::OpenDisk(source);
    auto p = ExtTest::Open(d.get(), 5);
    p->ReadControlStructures(0, nullptr);
    filter = p->InodeInUse();
  }
  // The directory goes with its file.
  for (const char* gone : {"/x/y", "/x"}) filter.Set(InodeOf(dir, source, gone) - 1, false);
  const std::string before = Sha(source);
  const std::string target = dir.Join("target.img");
  Testing::RunShell("truncate -s 16M " + Quote(target));
  PartitionParameters to;
  {
    auto from = ExtTest::OpenDisk(source);
    auto onto = ExtTest::OpenDisk(target);
    to = ExtTest::Placement(onto.get(), 0, 16 * kMiB);
    try {
      resizer::ResizeFromImage(to, ExtTest::Placement(from.get(), 0, 16 * kMiB), To(5), false, filter);
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    }
  }
  EXPECT_EQ(Sha(source), before);
  std::string files;
  std::istringstream all(ExtTest::FileHashes(dir, source, dir.Join("a")));
  for (std::string line; std::getline(all, line);)
    if (line.find("./x/") == std::string::npos) files += line + "\n";
  ExpectGoodCopy(dir, target, files, to, 5);
}

}  // namespace

namespace ext_resize_driver_test {

// "MinimizeSize" on a copy: the destination is as small as its content.
TEST(ExtResizeMinimize, ACopyShrinksToItsContent) {
  for (const char* args : {"-t ext2 -b 1024", "-t ext4 -b 1024"}) {
    SCOPED_TRACE(args);
    Testing::TempDir dir;
    const std::string source = MakeSource(dir, "src.img", args, 24);
    const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
    const std::string target = dir.Join("target.img");
    Testing::RunShell("truncate -s 24M " + Quote(target));
    const int type = std::string(args).find("ext4") != std::string::npos ? 4 : 6;
    PartitionParameters to;
    {
      auto from = ExtTest::OpenDisk(source);
      auto onto = ExtTest::OpenDisk(target);
      to = ExtTest::Placement(onto.get(), 0, 24 * kMiB);
      FormatParameters format = To(type);
      format.MinimizeSize = true;
      const Common::Error e = CheckAndResize(ExtTest::Placement(from.get(), 0, 24 * kMiB), to, format);
      ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    }
    Testing::RunShell("truncate -s " + std::to_string(to.BlockCount * 1024) + " " + Quote(target));
    ExpectGoodCopy(dir, target, files, to, type);
    // What is left free is what the extent trees were estimated to need.
    EXPECT_LE(to.FreeBlockCount, 64u);
    EXPECT_LT(to.BlockCount, std::stoull(ExtTest::DumpHeader(source)["Block count"]) / 2);
  }
}

}  // namespace

namespace ext_resize_driver_test {

// The layout planned from a checked source's saved parameters is the one the
// resize then writes, but for the slack of an unknown start.
TEST(ExtResizePlanning, TheLayoutPlannedFromSavedParametersIsTheOneWritten) {
  for (const char* args : {"-t ext3 -b 1024", "-t ext4 -b 1024"}) {
    SCOPED_TRACE(args);
    Testing::TempDir dir;
    const std::string source = MakeSource(dir, "src.img", args, 24);
    const std::string target = dir.Join("target.img");
    Testing::RunShell("truncate -s 20M " + Quote(target));
    const int type = std::string(args).find("ext4") != std::string::npos ? 4 : 5;
    auto from = ExtTest::OpenDisk(source);
    auto onto = ExtTest::OpenDisk(target);
    PartitionParameters checked = ExtTest::Placement(from.get(), 0, 24 * kMiB);
    ASSERT_FALSE(resizer::entry::Check(checked).Failed());
    PartitionParameters planned = ExtTest::Placement(nullptr, 0, 20 * kMiB);
    const Common::Error e = resizer::entry::GetResizeParameters(planned, checked, To(type));
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    PartitionParameters written = ExtTest::Placement(onto.get(), 0, 20 * kMiB);
    bool changed = false;
    ASSERT_FALSE(written.Resize(checked, To(type), changed).Failed());
    // Without a disk one block is held back for a start off the block grid.
    EXPECT_EQ(planned.BlockCount + 1, written.BlockCount);
    EXPECT_EQ(planned.InodeCount, written.InodeCount);
    EXPECT_EQ(planned.JournalSize, written.JournalSize);
  }
}

}  // namespace

namespace ext_resize_driver_test {

// Few inodes per group, most of them taken: a shrink renumbers the inodes of
// the groups it drops into free slots of the groups it keeps.
TEST(ExtResizeShrink, InodesOfDroppedGroupsMoveIntoFreeSlots) {
  for (const char* args : {"-t ext2 -b 1024 -N 80", "-t ext4 -O ^metadata_csum,^flex_bg -b 1024 -N 80"}) {
    SCOPED_TRACE(args);
    Testing::TempDir dir;
    const std::string tree = dir.Join("tree");
    Testing::RunShell("rm -rf " + Quote(tree) + " && mkdir -p " + Quote(tree + "/d") + " && cd " + Quote(tree) +
                      " && for i in $(seq 1 60); do head -c $((i * 700)) /dev/urandom > d/f$i; done");
    const std::string disk = ExtTest::MakeImage(dir, "src.img", 40, std::string(args) + " -d " + Quote(tree));
    const auto groups = ExtTest::DumpGroups(disk);
    ASSERT_EQ(groups.size(), 5u);
    ASSERT_LT(groups.back().freeInodes + 0u, std::stoul(ExtTest::DumpHeader(disk)["Inodes per group"]));
    const std::string files = ExtTest::FileHashes(dir, disk, dir.Join("a"));
    const int type = std::string(args).find("ext4") != std::string::npos ? 4 : 6;
    PartitionParameters to;
    {
      auto d = ExtTest::OpenDisk(disk);
      to = ExtTest::Placement(d.get(), 0, 20 * kMiB);
      const Common::Error e = CheckAndResize(ExtTest::Placement(d.get(), 0, 40 * kMiB), to, To(type));
      ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    }
    const std::string copy = dir.Join("copy.img");
    Extract(disk, 0, to.Size, copy);
    ExpectGoodCopy(dir, copy, files, to, type);
  }
}

}  // namespace

namespace ext_resize_driver_test {

// The least size a plan answers (MinimizeSize over the whole room, as a
// planner asks it) is one the resize then takes, and a block less is
// refused when planned: volumes as Debian's mke2fs lays them out
// (flex_bg, reserved GDT blocks, a 4 MiB journal), with and without
// metadata_csum, whose least fits one group or spans several; planned from
// the checked volume's parameters and from those an image's record gives
// (without the check's count of what extent trees may need). Nor is it
// padded above what resize2fs itself would shrink the volume to.
TEST(ExtResizeMinimize, TheLeastSizePlannedIsOneTheResizeTakes) {
  struct Case {
    const char* args;
    unsigned int fillMiB;  // data beyond the tree
  };
  for (const Case& c : {Case{"-t ext4", 0}, Case{"-t ext4 -O ^metadata_csum", 0}, Case{"-t ext4", 20},
                        Case{"-t ext4 -O ^metadata_csum", 20}}) {
    SCOPED_TRACE(std::string(c.args) + " with " + std::to_string(c.fillMiB) + " MiB more");
    Testing::TempDir dir;
    const std::string tree = MakeTree(dir);
    if (c.fillMiB != 0)
      Testing::RunShell("head -c " + std::to_string(c.fillMiB) + "M /dev/urandom > " + Quote(tree + "/fill"));
    const std::string source = ExtTest::MakeImage(dir, "src.img", 60, std::string(c.args) + " -d " + Quote(tree));
    const std::string files = ExtTest::FileHashes(dir, source, dir.Join("a"));
    const unsigned long long estimate = std::stoull(
        Testing::Capture("resize2fs -P " + Quote(source) + " 2>/dev/null | sed -n 's/.*filesystem: //p'"));
    auto from = ExtTest::OpenDisk(source);
    PartitionParameters checked = ExtTest::Placement(from.get(), 0, 60 * kMiB);
    ASSERT_FALSE(resizer::entry::Check(checked).Failed());
    const std::string target = dir.Join("target.img");
    Testing::RunShell("truncate -s 60M " + Quote(target));
    auto onto = ExtTest::OpenDisk(target);
    for (const bool fromImage : {false, true}) {
    SCOPED_TRACE(fromImage ? "planned from an image's record" : "planned from the check");
    if (fromImage) {
      resizer::ExtSavedInformation area;
      area.DecodeFrom(checked.FSSpecific);
      area.resizeReserveKnown = false;
      area.resizeReserveBlocks = 0;
      area.EncodeTo(checked.FSSpecific);
    }
    PartitionParameters least = ExtTest::Placement(onto.get(), 2048, 58 * kMiB);
    FormatParameters minimize = To(4);
    minimize.MinimizeSize = true;
    const Common::Error e = resizer::entry::GetResizeParameters(least, checked, minimize);
    ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    EXPECT_LE(least.BlockCount, estimate);
    PartitionParameters under = ExtTest::Placement(onto.get(), 2048, least.BlockCount * 2 - 2);
    EXPECT_TRUE(resizer::entry::GetResizeParameters(under, checked, To(4)).Failed()) << least.BlockCount;
    PartitionParameters to = ExtTest::Placement(onto.get(), 2048, least.FSSize);
    bool changed = false;
    const Common::Error resized = to.Resize(checked, To(4), changed);
    ASSERT_FALSE(resized.Failed()) << std::hex << resized.GetCode() << " " << ResizerTest::TextOf(resized) << " at "
                                   << least.FSSize << " sectors";
    const std::string copy = dir.Join("copy.img");
    Extract(target, 2048, to.Size, copy);
    ExpectGoodCopy(dir, copy, files, to, 4);
    }
  }
}

}  // namespace
