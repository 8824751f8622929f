// FAT resize end to end through the imaging core's Resize: populated
// mkfs.fat volumes copied onto another image and resized in place on one
// image, to other sizes, cluster sizes and widths; every result checked with
// fsck.fat, mdir and the contents of every file through mcopy.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/partition_operations.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_resize_test {

using Testing::Quote;

// mdir's recursive listing of every entry, the free space line left out.
std::string Listing(const std::string& image) {
  return Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + Quote(image) + " ::/ 2>&1 | grep -v 'bytes free'");
}

// The sha256 of every file, by path, as mcopy gives them.
std::string Contents(const Testing::TempDir& dir, const std::string& image, const std::string& name) {
  const std::string out = dir.Join(name);
  return Testing::Capture("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out) +
                          " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + Quote(image) + " '::/*' " + Quote(out) +
                          " && cd " + Quote(out) + " && find . -type f ! -name BOOTSECT.D'*' -print0 | sort -z | xargs -0 sha256sum");
}

struct Resized {
  Common::Error error;
  bool changed = false;
  PartitionParameters result;
};

// Resizes the FAT volume at `from` of `disk` onto `to` of `target` through
// the imaging core.
Resized RunResize(Fdisk::SimpleDisk* disk, unsigned long long from, unsigned long long sourceSectors,
                  Fdisk::SimpleDisk* target, unsigned long long to, unsigned long long targetSectors, int type,
                  unsigned int clusterSectors, unsigned int sectorSize) {
  PartitionParameters source;
  source.Disk = disk;
  source.SectorSize = sectorSize;
  source.FirstSector = from;
  source.Size = sourceSectors;
  source.CandidateTypes = ~0u;
  Resized r;
  r.result.Disk = target;
  r.result.SectorSize = sectorSize;
  r.result.FirstSector = to;
  r.result.Size = targetSectors;
  FormatParameters fp;
  fp.FS = static_cast<fs_type>(type);
  fp.BlockSize = clusterSectors;
  fp.ExtPartitionStart = to;
  r.error = r.result.Resize(source, fp, r.changed);
  return r;
}

struct Case {
  const char* name;
  FATTest::Layout source;
  int type;  // 12 (FAT12/16) or 13 (FAT32)
  unsigned int clusterSectors;
  unsigned int sizeKiB;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FATResize : public ::testing::TestWithParam<Case> {
 protected:
  FATResize() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }

  void SetUp() override {
    const Case& c = GetParam();
    volume = FATTest::MakeImage(dir, "source.img", c.source);
    FATTest::Populate(dir, volume);
    // A boot-sector copy kept in a file, as a boot manager keeps one.
    ASSERT_EQ(Testing::RunShell("dd if=" + Quote(volume) + " of=" + Quote(dir.Join("bs")) + " bs=" +
                                std::to_string(c.source.sectorSize) + " count=1 status=none"),
              0);
    FATTest::Mtools(volume, "mcopy -i %I " + Quote(dir.Join("bs")) + " ::/BOOTSECT.DOS\nmmd -i %I ::/CMDCONS\nmcopy -i %I " +
                                Quote(dir.Join("bs")) + " ::/CMDCONS/BOOTSECT.DAT\n");
    listing = Listing(volume);
    contents = Contents(dir, volume, "before");
    ASSERT_NE(contents.find("A_rather_long_file_name.bin"), std::string::npos) << contents;
    ASSERT_EQ(FATTest::FsckStatus(volume), 0);
  }

  // The checks every result passes.
  void Verify(const std::string& image, const std::string& name) {
    const Case& c = GetParam();
    EXPECT_EQ(FATTest::FsckStatus(image), 0) << Testing::Capture("fsck.fat -n " + Quote(image) + " 2>&1");
    EXPECT_EQ(Listing(image), listing);
    EXPECT_EQ(Contents(dir, image, name), contents);
    const FATTest::Geometry g = FATTest::ReadGeometry(image);
    EXPECT_EQ(g.clusterSectors, c.clusterSectors);
    EXPECT_EQ(g.sectorSize, c.source.sectorSize);
    if (c.type == 13) {
      EXPECT_EQ(FATTest::FsckWidth(image), 32);
      EXPECT_EQ(g.rootSectors, 0u);
      EXPECT_GE(g.rootCluster, 2u);
    } else {
      // Never one of the two counts whose width the readers disagree on.
      const unsigned long long clusters = (g.total - g.dataStart) / g.clusterSectors;
      EXPECT_NE(clusters, 4085u);
      EXPECT_NE(clusters, 4086u);
      EXPECT_EQ(FATTest::FsckWidth(image), clusters <= 4084 ? 12 : 16) << clusters;
      EXPECT_GT(g.rootSectors, 0u);
    }
    const std::string verbose = Testing::Capture("fsck.fat -n -v " + Quote(image) + " 2>&1");
    EXPECT_NE(verbose.find("Data area starts at byte " + std::to_string(g.dataStart * g.sectorSize)),
              std::string::npos)
        << verbose;
  }

  Testing::TempDir dir;
  std::string volume;
  std::string listing;
  std::string contents;
};

TEST_P(FATResize, OntoAnotherImage) {
  const Case& c = GetParam();
  const unsigned int ss = c.source.sectorSize;
  const unsigned long long sourceSectors = c.source.sizeKiB * 1024ull / ss;
  const unsigned long long targetSectors = c.sizeKiB * 1024ull / ss;
  const std::string copy = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(volume) + " " + Quote(copy)), 0);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume, ss);
  const std::string result = dir.Join("result.img");
  Testing::FileDisk target(result, targetSectors, ss);
  const Resized r = RunResize(disk.get(), 0, sourceSectors, &target, 0, targetSectors, c.type, c.clusterSectors, ss);
  ASSERT_TRUE(r.error.IsSuccess()) << std::hex << r.error.GetCode() << " " << ResizerTest::TextOf(r.error);
  Verify(result, "after");
  // The source is only read.
  EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(volume) + " " + Quote(copy)), 0);
  // 4 KiB clusters start on 4 KiB.
  const FATTest::Geometry g = FATTest::ReadGeometry(result);
  if (c.clusterSectors * ss >= 4096) {
    EXPECT_EQ(g.dataStart * ss % 4096, 0u);
  }
  // The boot-sector copies describe the new volume when the type stays (a
  // change of type needs boot code this system knows).
  if ((c.source.fatBits == 32) == (c.type == 13)) {
    const std::string parameters = c.type == 13 ? "79" : "51";
    for (const char* file : {"::/BOOTSECT.DOS", "::/CMDCONS/BOOTSECT.DAT"}) {
      const std::string bs = dir.Join("bs-after");
      FATTest::Mtools(result, std::string("mcopy -n -i %I ") + file + " " + Quote(bs) + "\n");
      EXPECT_EQ(Testing::RunShell("cmp -n " + parameters + " -i 11:11 " + Quote(bs) + " " + Quote(result)), 0) << file;
    }
  }
}

TEST_P(FATResize, InPlaceOnOneImage) {
  const Case& c = GetParam();
  const unsigned int ss = c.source.sectorSize;
  const unsigned long long sourceSectors = c.source.sizeKiB * 1024ull / ss;
  const unsigned long long targetSectors = c.sizeKiB * 1024ull / ss;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(volume) + " " + Quote(image) + " && truncate -s " +
                              std::to_string(std::max(sourceSectors, targetSectors) * ss) + " " + Quote(image)),
            0);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, ss);
  const Resized r = RunResize(disk.get(), 0, sourceSectors, disk.get(), 0, targetSectors, c.type, c.clusterSectors, ss);
  ASSERT_TRUE(r.error.IsSuccess()) << std::hex << r.error.GetCode() << " " << ResizerTest::TextOf(r.error);
  disk.reset();
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(r.result.FSSize * ss) + " " + Quote(image)), 0);
  Verify(image, "after");
}

const Case kCases[] = {
    {"Fat16Larger", {16, 512, 4, 2, 16384}, 12, 4, 24576},
    {"Fat16Smaller", {16, 512, 4, 2, 16384}, 12, 4, 9216},
    {"Fat16ClustersTimesFour", {16, 512, 1, 2, 16384}, 12, 4, 16384},
    {"Fat16ClustersQuartered", {16, 512, 4, 2, 16384}, 12, 1, 16384},
    {"Fat16ToFat32", {16, 512, 4, 2, 16384}, 13, 1, 40960},
    {"Fat32ToFat16", {32, 512, 1, 2, 40960}, 12, 4, 16384},
    {"Fat32Larger", {32, 512, 1, 2, 40960}, 13, 1, 49152},
    {"Fat12ToFat16", {12, 512, 1, 2, 2048}, 12, 1, 8192},
    {"Fat16ToFat12", {16, 512, 2, 2, 8192}, 12, 4, 4096},
    {"Fat12AtTheBoundary", {12, 512, 1, 2, 2048}, 12, 1, 2071},
    {"LargeSectorsFat16", {16, 4096, 1, 2, 65536}, 12, 1, 49152},
    {"LargeSectorsFat32ToFat16", {32, 4096, 1, 2, 327680}, 12, 2, 163840},
};

INSTANTIATE_TEST_SUITE_P(Sweep, FATResize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A FAT32 volume filled to its last cluster, its first file then removed:
// the file at the end moves down into the room the shrink keeps, and a
// size its data cannot fit in is refused with nothing written.
TEST(FATResizeFull, AVolumeUsedToItsLastClusterShrinksOrIsRefused) {
  EnableNONE();
  EnableFAT16();
  EnableFAT32();
  struct Row {
    unsigned int sizeKiB;
    bool fits;
  };
  for (const Row& row : {Row{51200, true}, Row{61440, true}, Row{40960, false}}) {
    SCOPED_TRACE(row.sizeKiB);
    Testing::TempDir dir;
    const std::string volume = FATTest::MakeImage(dir, "full.img", {32, 512, 1, 2, 65536});
    ASSERT_EQ(Testing::RunShell("head -c 20000000 /dev/urandom > " + Quote(dir.Join("first"))), 0);
    FATTest::Mtools(volume, "mcopy -i %I " + Quote(dir.Join("first")) + " ::/FIRST\n");
    // The rest of the volume, to its last cluster.
    const std::string freeText = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(volume) +
                                                  " ::/ | sed -n 's/ *\\([0-9 ]*\\) bytes free/\\1/p' | tr -d ' '");
    ASSERT_FALSE(freeText.empty());
    ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(std::stoull(freeText)) + " /dev/urandom > " +
                                Quote(dir.Join("last"))),
              0);
    FATTest::Mtools(volume, "mcopy -i %I " + Quote(dir.Join("last")) + " ::/LAST\nmdel -i %I ::/FIRST\n");
    const FATTest::Geometry g = FATTest::ReadGeometry(volume);
    const unsigned int clusters = static_cast<unsigned int>((g.total - g.dataStart) / g.clusterSectors);
    ASSERT_NE(FATTest::ReadFATEntry(volume, g, 32, 0, clusters + 1), 0u) << "the last cluster is free";
    ASSERT_EQ(FATTest::FsckStatus(volume), 0);
    const std::string listing = Listing(volume);
    const std::string contents = Contents(dir, volume, "before");

    const unsigned long long sourceSectors = 65536ull * 2, targetSectors = row.sizeKiB * 2ull;
    const std::string copy = dir.Join("copy.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(volume) + " " + Quote(copy)), 0);
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume, 512);
    const Resized r = RunResize(disk.get(), 0, sourceSectors, disk.get(), 0, targetSectors, 13, 1, 512);
    disk.reset();
    if (!row.fits) {
      EXPECT_FALSE(r.error.IsSuccess());
      EXPECT_EQ(r.error.GetCode(), resizer::ResizeImpossible::kCode) << ResizerTest::TextOf(r.error);
      EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(volume) + " " + Quote(copy)), 0) << "a refused shrink wrote";
      continue;
    }
    ASSERT_TRUE(r.error.IsSuccess()) << std::hex << r.error.GetCode() << " " << ResizerTest::TextOf(r.error);
    ASSERT_LE(r.result.FSSize, targetSectors);
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(r.result.FSSize * 512) + " " + Quote(volume)), 0);
    EXPECT_EQ(FATTest::FsckStatus(volume), 0) << Testing::Capture("fsck.fat -n " + Quote(volume) + " 2>&1");
    EXPECT_EQ(Listing(volume), listing);
    EXPECT_EQ(Contents(dir, volume, "after"), contents);
  }
}

}  // namespace
