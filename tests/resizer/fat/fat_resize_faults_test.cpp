// What a FAT resize does around the regular copy: bad clusters of the
// source, a file filter, a destination that fails mid-copy, and the restore
// of a deduplicating image, which goes through the resize.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/backup/image_reader.h"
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

namespace fat_resize_faults_test {

using Testing::Quote;

std::string Listing(const std::string& image) {
  return Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + Quote(image) + " ::/ 2>&1 | grep -v 'bytes free'");
}

// The sha256 of every file but those named `skip`.
std::string Contents(const Testing::TempDir& dir, const std::string& image, const std::string& name,
                     const std::string& skip = "NONE") {
  const std::string out = dir.Join(name);
  return Testing::Capture("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out) +
                          " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + Quote(image) + " '::/*' " + Quote(out) +
                          " && cd " + Quote(out) + " && find . -type f ! -name " + Quote(skip) +
                          " -print0 | sort -z | xargs -0 sha256sum");
}

std::string Fsck(const std::string& image) { return Testing::Capture("fsck.fat -n " + Quote(image) + " 2>&1"); }

// Bad-cluster entries of a FAT16 image's first FAT.
std::vector<unsigned int> BadClusters(const std::string& image) {
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  const std::vector<unsigned char> fat = Testing::ReadFile(image, g.reserved * g.sectorSize, g.fatSectors * g.sectorSize);
  const unsigned long long clusters = (g.total - g.dataStart) / g.clusterSectors;
  std::vector<unsigned int> out;
  for (unsigned int c = 2; c < clusters + 2 && c * 2 + 1 < fat.size(); ++c)
    if (Common::LoadLE16(&fat[c * 2]) == 0xFFF7) out.push_back(c - 2);
  return out;
}

class FATResizeFaults : public ::testing::Test {
 protected:
  FATResizeFaults() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }

  // A populated FAT16 volume of 16 MiB, 4 sectors per cluster; cluster
  // index `bad` (when not ~0u) marked bad before it is filled.
  std::string Volume(unsigned int bad = ~0u) {
    const std::string image = FATTest::MakeImage(dir, "source.img", FATTest::Layout{16, 512, 4, 2, 16384});
    if (bad != ~0u) {
      const FATTest::Geometry g = FATTest::ReadGeometry(image);
      for (unsigned int copy = 0; copy < 2; ++copy) FATTest::WriteFATEntry(image, g, 16, copy, bad + 2, 0xFFF7);
    }
    FATTest::Populate(dir, image);
    return image;
  }

  Common::Error Resize(Fdisk::SimpleDisk* disk, unsigned long long sectors, Fdisk::SimpleDisk* target,
                       unsigned long long targetSectors, const FormatParameters& fp, bool& changed) {
    PartitionParameters source;
    source.Disk = disk;
    source.SectorSize = 512;
    source.Size = sectors;
    source.CandidateTypes = ~0u;
    PartitionParameters result;
    result.Disk = target;
    result.SectorSize = 512;
    result.Size = targetSectors;
    return result.Resize(source, fp, changed);
  }

  static FormatParameters Fat16(unsigned int clusterSectors = 4) {
    FormatParameters fp;
    fp.FS = FsType::kFat16;
    fp.BlockSize = clusterSectors;
    return fp;
  }

  Testing::TempDir dir;
};

TEST_F(FATResizeFaults, ABadClusterIsLeftOutOnAnotherImageAndKeptBadInPlace) {
  const unsigned int bad = 40;
  const std::string volume = Volume(bad);
  ASSERT_EQ(BadClusters(volume), std::vector<unsigned int>{bad});
  const std::string listing = Listing(volume);
  const std::string contents = Contents(dir, volume, "before");
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume);
    Testing::FileDisk target(dir.Join("copy.img"), 24576 * 2);
    bool changed = false;
    const Common::Error e = Resize(disk.get(), 32768, &target, 24576 * 2, Fat16(), changed);
    ASSERT_TRUE(e.IsSuccess()) << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(FATTest::FsckStatus(dir.Join("copy.img")), 0) << Fsck(dir.Join("copy.img"));
  EXPECT_TRUE(BadClusters(dir.Join("copy.img")).empty());
  EXPECT_EQ(Listing(dir.Join("copy.img")), listing);
  EXPECT_EQ(Contents(dir, dir.Join("copy.img"), "copy"), contents);

  // In place the destination cluster over the bad sectors stays bad.
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(volume) + " " + Quote(image)), 0);
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
    bool changed = false;
    const Common::Error e = Resize(disk.get(), 32768, disk.get(), 24576, Fat16(), changed);
    ASSERT_TRUE(e.IsSuccess()) << ResizerTest::TextOf(e);
  }
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(24576ull * 512) + " " + Quote(image)), 0);
  EXPECT_EQ(FATTest::FsckStatus(image), 0) << Fsck(image);
  const FATTest::Geometry before = FATTest::ReadGeometry(volume), after = FATTest::ReadGeometry(image);
  const unsigned long long badSector = before.dataStart + bad * 4ull;
  const std::vector<unsigned int> kept = BadClusters(image);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LE(after.dataStart + kept[0] * 4ull, badSector);
  EXPECT_GT(after.dataStart + kept[0] * 4ull + 4, badSector);
  EXPECT_EQ(Listing(image), listing);
  EXPECT_EQ(Contents(dir, image, "in-place"), contents);
}

TEST_F(FATResizeFaults, ABadClusterWithoutAFreeClusterLeftRefusesAndChangesNothing) {
  const std::string volume = Volume(40);
  const std::string copy = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(volume) + " " + Quote(copy)), 0);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume);
  FormatParameters fp = Fat16();
  fp.MinimizeSize = true;
  bool changed = true;
  const Common::Error e = Resize(disk.get(), 32768, disk.get(), 32768, fp, changed);
  EXPECT_EQ(e.GetCode(), resizer::BadBlocks::kCode);
  EXPECT_EQ(ResizerTest::TextOf(e), "Partition with bad blocks cannot be resized");
  EXPECT_FALSE(changed);
  disk.reset();
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(volume) + " " + Quote(copy)), 0);
}

TEST_F(FATResizeFaults, AFileLeftOutByTheFilterLosesItsEntries) {
  const std::string volume = Volume();
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  const std::string inode = FATTest::InodeOf(volume, "A_rather_long_file_name.bin");
  ASSERT_FALSE(inode.empty());
  const std::vector<unsigned int> chain = FATTest::IstatClusters(volume, inode, g);
  ASSERT_FALSE(chain.empty());
  const std::set<unsigned int> used = FATTest::BlklsClusters(volume, g);

  FATTest::Opened source = FATTest::Open(volume, 512, 16);
  resizer::Bitmap filter;
  filter.Init(*used.rbegin() + 1, 0);
  for (unsigned int c : used)
    if (c != chain.front()) filter.Set(c, true);
  source.processor->SetFileFilterBitmap(filter);
  source.processor->ReadSuperblock();
  source.processor->ReadControlStructures(0, nullptr);

  Testing::FileDisk target(dir.Join("result.img"), 32768);
  resizer::FAT16Processor destination;
  destination.SetPlacement(&target, 512, 0, 32768, nullptr, nullptr, nullptr, nullptr);
  destination.CalculateParameters(Fat16(), source.processor.get());
  destination.Resize(source.processor.get());

  const std::string result = dir.Join("result.img");
  EXPECT_EQ(FATTest::FsckStatus(result), 0) << Fsck(result);
  const std::string listing = Listing(result);
  EXPECT_EQ(listing.find("A_rather_long_file_name"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Deepest"), std::string::npos) << listing;
  // Neither its short entry nor a long-name part is left in the directory.
  EXPECT_EQ(Testing::Capture("fls -r " + Quote(result) + " | grep -ci 'rather'"), "0\n");
  const std::string all = Contents(dir, volume, "before", "A_rather_long_file_name.bin");
  EXPECT_EQ(Contents(dir, result, "after"), all);
}

// A volume too full to find room for every block that must move before
// the data they overwrite has been read: the copy hands out only what it can
// place, and takes clusters as their data leaves.
TEST_F(FATResizeFaults, ANearlyFullVolumeTakesLargerClustersInPlace) {
  const std::string image = FATTest::MakeImage(dir, "full.img", FATTest::Layout{16, 512, 1, 2, 16384});
  ASSERT_EQ(Testing::RunShell("cd " + Quote(dir.Path()) + " && mkdir -p small && head -c $((30720 * 512)) /dev/urandom > big.bin"
                              " && for i in $(seq 1 400); do head -c 1500 /dev/urandom > small/s$i.dat; done"),
            0);
  FATTest::Mtools(image, "mcopy -i %I " + Quote(dir.Join("big.bin")) + " ::/BIG.BIN\nmmd -i %I ::/SMALL\nmcopy -i %I " +
                             Quote(dir.Path()) + "/small/* ::/SMALL/\n");
  const std::string listing = Listing(image);
  const std::string contents = Contents(dir, image, "before");
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
    bool changed = false;
    const Common::Error e = Resize(disk.get(), 32768, disk.get(), 32768, Fat16(4), changed);
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  EXPECT_EQ(FATTest::FsckStatus(image), 0) << Fsck(image);
  EXPECT_EQ(FATTest::ReadGeometry(image).clusterSectors, 4u);
  EXPECT_EQ(Listing(image), listing);
  EXPECT_EQ(Contents(dir, image, "after"), contents);
}

TEST_F(FATResizeFaults, AWriteFailureMidCopyIsReportedWithTheChangedMark) {
  const std::string volume = Volume();
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume);
  Testing::FileDisk file(dir.Join("result.img"), 32768);
  Testing::FaultyDisk faulty(&file);
  faulty.FailCall(3);
  bool changed = false;
  const Common::Error e = Resize(disk.get(), 32768, &faulty, 32768, Fat16(), changed);
  EXPECT_EQ(e.GetCode(), resizer::WriteError::kCode) << ResizerTest::TextOf(e);
  EXPECT_TRUE(changed);
  EXPECT_GE(faulty.Calls(), 3u);
}

// A deduplicating image keeps clusters as chunks; its restore reads them
// back through the resize into a volume of ordinary clusters.
class FATHybridRestore : public FATResizeFaults, public ::testing::WithParamInterface<int> {};

TEST_P(FATHybridRestore, RestorePartitionRebuildsTheVolume) {
  const int bits = GetParam();
  const unsigned int kib = bits == 32 ? 40960 : 16384;
  const unsigned int spc = bits == 32 ? 1 : 4;
  const std::string volume = FATTest::MakeImage(dir, "v.img", FATTest::Layout{bits, 512, spc, 2, kib});
  FATTest::Populate(dir, volume);
  const std::string contents = Contents(dir, volume, "before", "PAGEFILE.SYS");
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  const unsigned long long sectors = kib * 2ull;
  FATTest::BackupOptions options;
  options.chunkClusters = 4;
  const std::string archive = FATTest::BackUp(volume, bits, sectors, g, options);
  ASSERT_FALSE(archive.empty());
  unsigned int item = 0;
  std::unique_ptr<resizer::BackupImageReader> reader = FATTest::OpenArchive(archive, item);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->IsHybridBackup());

  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("head -c " + std::to_string((sectors + 4096) * 512) + " /dev/urandom > " + Quote(target)),
            0);
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(target);
    PartitionParameters t;
    t.Disk = disk.get();
    t.SectorSize = 512;
    t.FirstSector = 4096;
    t.Size = sectors;
    FormatParameters f;
    f.ExtPartitionStart = 4096;
    const Common::Error e = reader->RestorePartition(item, t, f);
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  const std::string restored = dir.Join("restored.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(target) + " of=" + Quote(restored) + " bs=1M iflag=skip_bytes,count_bytes skip=$((4096 * 512)) count=$((" +
                              std::to_string(sectors) + " * 512)) status=none"),
            0);
  EXPECT_EQ(FATTest::FsckStatus(restored), 0) << Fsck(restored);
  EXPECT_EQ(FATTest::ReadGeometry(restored).clusterSectors, spc);
  EXPECT_EQ(Contents(dir, restored, "after", "PAGEFILE.SYS"), contents);
  const std::string listing = Listing(restored);
  EXPECT_EQ(listing.find("PAGEFILE"), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(Widths, FATHybridRestore, ::testing::Values(16, 32));

}  // namespace
