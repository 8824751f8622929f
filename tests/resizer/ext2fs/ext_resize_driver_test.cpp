// The resize driver through the imaging core's entry: sources made with
// mke2fs -d from a tree of sparse files, extended attributes, hard links, a
// directory big enough for an htree and fragmented extent trees, resized in
// place, moved over themselves, copied to another disk and between ext2 and
// ext3. e2fsck, debugfs, dumpe2fs and blkls judge every destination.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/partition_operations.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace {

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

std::string Sha(const std::string& path) { return Testing::Capture("sha256sum < " + Quote(path)); }

void Place(const std::string& image, const std::string& disk, unsigned long long sector) {
  Testing::RunShell("dd if=" + Quote(image) + " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(sector) +
                    " conv=notrunc status=none");
}

void Extract(const std::string& disk, unsigned long long sector, unsigned long long sectors, const std::string& to) {
  Testing::RunShell("dd if=" + Quote(disk) + " of=" + Quote(to) + " bs=512 skip=" + std::to_string(sector) +
                    " count=" + std::to_string(sectors) + " status=none");
}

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
  EXPECT_EQ(header.count("Journal inode") != 0, type != 6) << header["Filesystem features"];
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
        ResizeCase{"ext4_grow", 4, "-t ext4 -O ^metadata_csum -b 1024", 24, 4, Where::kSameStart, 40},
        ResizeCase{"ext4_shrink", 4, "-t ext4 -O ^metadata_csum -b 1024", 40, 4, Where::kSameStart, 20},
        ResizeCase{"ext4_lower", 4, "-t ext4 -O ^metadata_csum -b 1024", 24, 4, Where::kLower, 24},
        ResizeCase{"ext4_higher", 4, "-t ext4 -O ^metadata_csum -b 1024", 24, 4, Where::kHigher, 24},
        ResizeCase{"ext4_other_disk", 4, "-t ext4 -O ^metadata_csum -b 1024", 24, 4, Where::kOtherDisk, 20},
        ResizeCase{"ext4_4k_other_disk", 4, "-t ext4 -O ^metadata_csum -b 4096", 32, 4, Where::kOtherDisk, 24}),
    [](const ::testing::TestParamInfo<ResizeCase>& p) { return std::string(p.param.name); });

}  // namespace
