// The repair of a restored FAT volume: boot-sector geometry and hidden
// sectors, FAT copies, and the removal of what a filtered restore left out.

#include <gtest/gtest.h>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/partition_operations.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_restore_fix_test {

struct Enabled {
  Enabled() {
    EnableFAT16();
    EnableFAT32();
  }
};
const Enabled g_enabled;

constexpr unsigned long long kStart = 2048;

// A disk with one populated volume at kStart.
std::string MakeDisk(const Testing::TempDir& dir, int bits, unsigned int clusterSectors, unsigned int sizeKiB) {
  const std::string volume = FATTest::MakeImage(dir, "v.img", FATTest::Layout{bits, 512, clusterSectors, 2, sizeKiB});
  FATTest::Populate(dir, volume);
  const std::string disk = dir.Join("disk.img");
  EXPECT_EQ(Testing::RunShell("rm -f '" + disk + "' && truncate -s " + std::to_string(sizeKiB + kStart / 2 + 1024) +
                              "K '" + disk + "' && dd if='" + volume + "' of='" + disk +
                              "' bs=1M oflag=seek_bytes seek=$((" + std::to_string(kStart) + " * 512)) conv=notrunc status=none"),
            0);
  return disk;
}

std::string At(const std::string& disk) { return "'" + disk + "@@" + std::to_string(kStart * 512) + "'"; }

// The volume as its own image file, for the tools that want one.
std::string Extract(const Testing::TempDir& dir, const std::string& disk) {
  const std::string out = dir.Join("extracted.img");
  EXPECT_EQ(Testing::RunShell("dd if='" + disk + "' of='" + out + "' bs=1M iflag=skip_bytes skip=$((" + std::to_string(kStart) +
                              " * 512)) status=none"),
            0);
  return out;
}

// What the backup recorded of the volume: its check.
PartitionParameters Checked(Fdisk::SimpleDisk* disk, unsigned long long sectors) {
  PartitionParameters p;
  p.Disk = disk;
  p.SectorSize = 512;
  p.FirstSector = kStart;
  p.Size = sectors;
  p.CandidateTypes = ~0u;
  const Common::Error e = p.Check();
  EXPECT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
  return p;
}

std::string Minfo(const std::string& disk, const char* field) {
  // The boot sector's part comes last.
  return Testing::Capture("MTOOLS_SKIP_CHECK=1 minfo -i " + At(disk) + " :: | grep '^" + field + "' | tail -1");
}

class FATRestoreFixTest : public ::testing::TestWithParam<int> {};

TEST_P(FATRestoreFixTest, GeometryHiddenSectorsAndFATCopies) {
  const int bits = GetParam();
  Testing::TempDir dir;
  const unsigned int size = bits == 32 ? 65536 : bits == 16 ? 16384 : 2048;
  const std::string disk = MakeDisk(dir, bits, 1, size);
  const std::string volume = Extract(dir, disk);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  ASSERT_EQ(Minfo(disk, "hidden sectors"), "hidden sectors: 0\n");

  auto file = Testing::FileDisk::Open(disk, 512);
  const PartitionParameters saved = Checked(file.get(), size * 2ull);
  // The restore brought back copies that differ: the second one has lost
  // a chain link and gained a stray entry.
  FATTest::WriteFATEntry(disk, FATTest::Geometry{512, 1, g.reserved + static_cast<unsigned int>(kStart), 2,
                                                 g.fatSectors},
                         bits, 1, 10, 0);
  FATTest::WriteFATEntry(disk, FATTest::Geometry{512, 1, g.reserved + static_cast<unsigned int>(kStart), 2,
                                                 g.fatSectors},
                         bits, 1, g.total / 2, 5);
  FormatParameters f;
  f.FS = saved.FSType;
  f.ExtPartitionStart = 63;
  try {
    resizer::FixAfterRestore(saved, f);
  } catch (const Common::Error& e) {
    FAIL() << ResizerTest::TextOf(e);
  }

  EXPECT_EQ(Minfo(disk, "hidden sectors"), "hidden sectors: " + std::to_string(kStart - 63) + "\n");
  EXPECT_EQ(Minfo(disk, "sectors per track"), "sectors per track: 63\n");
  EXPECT_EQ(Minfo(disk, "heads"), "heads: 255\n");
  const std::string fixed = Extract(dir, disk);
  const unsigned long long fatBytes = static_cast<unsigned long long>(g.fatSectors) * 512;
  EXPECT_EQ(Testing::RunShell("cmp -s -n " + std::to_string(fatBytes) + " -i " + std::to_string(g.reserved * 512) +
                              ":" + std::to_string(g.reserved * 512 + fatBytes) + " '" + fixed + "' '" + fixed + "'"),
            0)
      << "the FAT copies are the same again";
  EXPECT_EQ(FATTest::FsckStatus(fixed), 0);
  if (bits == 32) {
    EXPECT_EQ(Testing::ReadFile(fixed, 6 * 512 + 24, 8), Testing::ReadFile(fixed, 24, 8)) << "backup boot sector";
  }

  // Keeping the geometry with nothing to set leaves the boot sector alone;
  // the check flag alone is set even then.
  ASSERT_EQ(Testing::RunShell("cp '" + disk + "' '" + dir.Join("before.img") + "'"), 0);
  f.DoNotFixGeometry = true;
  f.ExtPartitionStart = 0;
  resizer::FixAfterRestore(saved, f);
  EXPECT_EQ(Testing::RunShell("cmp -s '" + disk + "' '" + dir.Join("before.img") + "'"), 0);
  f.ForceCheck = true;
  resizer::FixAfterRestore(saved, f);
  EXPECT_EQ(Minfo(disk, "hidden sectors"), "hidden sectors: " + std::to_string(kStart - 63) + "\n");
  const unsigned long long flag = bits == 32 ? 65 : 37;
  EXPECT_EQ(Testing::ReadFile(disk, kStart * 512 + flag, 1)[0] & 1, 1);
}

// After a restore that left files out, the volume lists only what came back
// and the clusters of the rest are free in every FAT copy.
TEST_P(FATRestoreFixTest, FilteredRestoreRemovesWhatWasLeftOut) {
  const int bits = GetParam();
  Testing::TempDir dir;
  const unsigned int size = bits == 32 ? 65536 : bits == 16 ? 16384 : 2048;
  const std::string disk = MakeDisk(dir, bits, bits == 16 ? 4 : 1, size);
  std::string volume = Extract(dir, disk);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);

  // Left out: a file in the root, one in a subdirectory, and a directory
  // with all below it.
  const std::vector<std::string> leftOut = {"LAST.BIN", "readme.txt", "Deeper", "Deepest",
                                            "A_rather_long_file_name.bin"};
  std::set<unsigned int> gone;
  for (const std::string& name : leftOut) {
    const std::vector<unsigned int> clusters = FATTest::IstatClusters(volume, FATTest::InodeOf(volume, name), g);
    ASSERT_FALSE(clusters.empty()) << name;
    gone.insert(clusters.begin(), clusters.end());
  }
  // A cluster marked bad stays bad.
  const unsigned int bad = static_cast<unsigned int>((g.total - g.dataStart) / g.clusterSectors) - 1;
  const FATTest::Geometry onDisk{512, g.clusterSectors, g.reserved + static_cast<unsigned int>(kStart), g.fats,
                                 g.fatSectors};
  for (unsigned int copy = 0; copy < 2; ++copy)
    FATTest::WriteFATEntry(disk, onDisk, bits, copy, bad + 2, bits == 32 ? 0x0FFFFFF7 : bits == 16 ? 0xFFF7 : 0xFF7);
  volume = Extract(dir, disk);
  const std::set<unsigned int> used = FATTest::BlklsClusters(volume, g);

  auto file = Testing::FileDisk::Open(disk, 512);
  const PartitionParameters saved = Checked(file.get(), size * 2ull);
  resizer::Bitmap restored;
  restored.Init((g.total - g.dataStart) / g.clusterSectors, 0);
  for (unsigned int b : used)
    if (!gone.count(b)) restored.Set(b, true);
  // What was not restored holds whatever the disk held before.
  std::vector<unsigned char> junk(g.clusterSectors * 512ull);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<unsigned char>(i * 131 + 7);
  for (unsigned int b : gone)
    Testing::WriteFile(disk, (kStart + g.dataStart + static_cast<unsigned long long>(b) * g.clusterSectors) * 512, junk);
  FormatParameters f;
  f.FS = saved.FSType;
  try {
    resizer::FixAfterRestore(saved, f, restored);
  } catch (const Common::Error& e) {
    FAIL() << ResizerTest::TextOf(e);
  }

  const std::string fixed = Extract(dir, disk);
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n '" + fixed + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  const std::string listing = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i '" + fixed + "' ::");
  for (const std::string& name : leftOut) EXPECT_EQ(listing.find(name), std::string::npos) << name << "\n" << listing;
  for (const char* kept : {"One.txt", "PAGEFILE", "file_number_39.dat", "Nested"})
    EXPECT_NE(listing.find(kept), std::string::npos) << kept;
  for (unsigned int b : gone) {
    for (unsigned int copy = 0; copy < 2; ++copy)
      EXPECT_EQ(FATTest::ReadFATEntry(fixed, g, bits, copy, b + 2), 0u) << "cluster " << b + 2 << " copy " << copy;
  }
  // Our own check of the repaired volume finds nothing left to repair.
  unsigned int flags = ~0u;
  EXPECT_EQ(FATTest::ReadError(fixed, 512, bits, 0, nullptr, &flags), 0u);
  EXPECT_EQ(flags, 0u);
  // Only the bad cluster that was bad before is bad now.
  EXPECT_EQ(Testing::Capture("fsstat '" + fixed + "' | grep -c -- '-> BAD'"), "1\n");
  std::set<unsigned int> expected;
  for (unsigned int b : used)
    if (!gone.count(b)) expected.insert(b);
  EXPECT_EQ(FATTest::BlklsClusters(fixed, g), expected);
}

INSTANTIATE_TEST_SUITE_P(Widths, FATRestoreFixTest, ::testing::Values(12, 16, 32),
                         [](const auto& param) { return "fat" + std::to_string(param.param); });

}  // namespace
