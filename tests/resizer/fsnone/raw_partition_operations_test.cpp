#include <gtest/gtest.h>

#include <string>

#include "resizer/fsnone/nofs_processor.h"
#include "resizer/partition_operations.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace raw_partition_operations_test {

class RawPartitionOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { EnableNONE(); }
};

TEST_F(RawPartitionOperationsTest, DetectionAndCheckOfAPartitionWithoutFileSystem) {
  Testing::MemoryDisk disk(2048, 512);
  PartitionParameters p;
  p.Disk = &disk;
  p.FirstSector = 100;
  p.Size = 1000;
  p.WriteCounter = 9;
  ASSERT_TRUE(resizer::entry::DetectFileSystem(p).IsSuccess());
  EXPECT_EQ(0, static_cast<int>(p.FSType));
  EXPECT_EQ(512u, p.SectorSize);
  EXPECT_EQ(1000u, p.FSSize);
  EXPECT_EQ(9u, p.WriteCounter);
  EXPECT_TRUE(p.Error.IsSuccess());
  ASSERT_TRUE(resizer::entry::Check(p).IsSuccess());
  EXPECT_EQ(1, p.UsefulInformation);
  EXPECT_EQ(100u, p.FirstSector);
  EXPECT_EQ(1000u, p.Size);
}

// Format without a file system zeroes the head and the tail of the
// partition and nothing else.
TEST_F(RawPartitionOperationsTest, FormatWithoutFileSystemZeroesHeadAndTail) {
  Testing::TempDir dir;
  const std::string path = dir.Join("disk.img");
  // 8192 sectors of 0xFF; the partition is sectors 1000 to 1000 + 4096.
  ASSERT_EQ(0, Testing::RunShell("head -c 4194304 /dev/zero | tr '\\0' '\\377' > " + path));
  {
    auto disk = Testing::FileDisk::Open(path, 512);
    PartitionParameters p;
    p.Disk = disk.get();
    p.SectorSize = 512;
    p.FirstSector = 1000;
    p.Size = 4096;
    FormatParameters format;  // FS 0
    ASSERT_TRUE(resizer::entry::Format(p, format).IsSuccess());
    EXPECT_EQ(0, static_cast<int>(p.FSType));
  }
  const unsigned long long head = 0x100FFF / 512 + 1;  // 2056 sectors
  const unsigned long long tail = 0x1FFFF / 512 + 1;   // 256 sectors
  auto zeroes = [&](unsigned long long sector, unsigned long long count) {
    return Testing::RunShell("cmp -s -n " + std::to_string(count * 512) + " -i " + std::to_string(sector * 512) +
                             ":0 " + path + " /dev/zero");
  };
  EXPECT_EQ(0, zeroes(1000, head));
  EXPECT_EQ(0, zeroes(1000 + 4096 - tail, tail));
  // The sectors around and between stay as they were.
  EXPECT_NE(0, zeroes(999, 1));
  EXPECT_NE(0, zeroes(1000 + head, 1));
  EXPECT_NE(0, zeroes(1000 + 4096 - tail - 1, 1));
  EXPECT_NE(0, zeroes(1000 + 4096, 1));
}

}  // namespace
