// The block cache over a FAT volume that mkfs.fat made, checked with dd,
// cmp, md5sum and fsck.fat: written sectors land at their place (the
// volume's first sector added), every other sector keeps its bytes, and a
// sector rewritten with its own bytes leaves a volume fsck.fat accepts.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/driver.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"
#include "testing/temp_dir.h"

namespace fat_image_test {

void RequireTools() {
  ASSERT_TRUE(Testing::HaveProgram("mkfs.fat") && Testing::HaveProgram("fsck.fat"))
      << "mkfs.fat and fsck.fat are missing: install the Debian package dosfstools";
  ASSERT_TRUE(Testing::HaveProgram("dd") && Testing::HaveProgram("cmp") && Testing::HaveProgram("md5sum"))
      << "dd, cmp and md5sum are missing: install the Debian packages coreutils and diffutils";
}

// md5sum of `count` sectors of `image` from `first` on.
std::string Md5(const std::string& image, unsigned int sectorSize, unsigned long long first,
                unsigned long long count) {
  return Testing::Capture("dd if='" + image + "' bs=" + std::to_string(sectorSize) + " skip=" +
                          std::to_string(first) + " count=" + std::to_string(count) +
                          " status=none | md5sum");
}

class FatImageTest : public ::testing::TestWithParam<unsigned int> {
 protected:
  void SetUp() override {
    RequireTools();
    m_sectorSize = GetParam();
    m_image = m_dir.Join("fat.img");
    m_orig = m_dir.Join("orig.img");
    // A 32 MiB FAT16 volume in a disk image, starting at sector kFirst.
    m_volumeSectors = kVolumeBytes / m_sectorSize;
    const unsigned long long imageBytes = kVolumeBytes + 1ull * kFirst * m_sectorSize;
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(imageBytes) + " '" + m_image +
                                "' && mkfs.fat -F 16 -S " + std::to_string(m_sectorSize) +
                                // one sector per cluster keeps 4096-byte sectors above FAT16's least
                                // cluster count
                                (m_sectorSize == 4096 ? " -s 1" : "") + " --offset " +
                                std::to_string(kFirst) + " -n KESTROM '" + m_image + "' " +
                                std::to_string(kVolumeBytes / 1024) + " >/dev/null"),
              0);
    ASSERT_EQ(Testing::RunShell("cp '" + m_image + "' '" + m_orig + "'"), 0);
    m_disk = Testing::FileDisk::Open(m_image, m_sectorSize);
    ASSERT_TRUE(m_disk);
    m_sectors = m_disk->GetMaxAbsSector() + 1;
  }

  // fsck.fat reads a volume, not a disk: hand it the volume's bytes.
  int Fsck() {
    const std::string volume = m_dir.Join("volume.img");
    Testing::RunShell("dd if='" + m_image + "' of='" + volume + "' bs=" + std::to_string(m_sectorSize) +
                      " skip=" + std::to_string(kFirst) + " status=none");
    return Testing::RunShell("fsck.fat -n '" + volume + "' >/dev/null 2>&1");
  }

  static constexpr unsigned int kFirst = 64;
  static constexpr unsigned long long kVolumeBytes = 32ull << 20;
  Testing::TempDir m_dir;
  unsigned int m_sectorSize = 512;
  std::string m_image, m_orig;
  std::unique_ptr<Testing::FileDisk> m_disk;
  unsigned long long m_sectors = 0;
  unsigned long long m_volumeSectors = 0;
};

TEST_P(FatImageTest, SectorsRewrittenWithTheirOwnBytesLeaveAVolumeFsckAccepts) {
  ASSERT_EQ(Fsck(), 0);
  {
    Testing::BareDriver driver(m_disk.get(), kFirst, m_volumeSectors, 7001);
    // The boot sector, the first FAT sector and the root directory's first
    // sector (right after the reserved sectors and two FATs).
    FileSystemDriver::Buffer boot = driver.GetBuffer(0, 1, false);
    ASSERT_EQ(std::memcmp(boot.Data() + 3, "mkfs.fat", 8), 0);
    const unsigned int reserved = boot.Data()[14] | boot.Data()[15] << 8;
    const unsigned int fatSectors = boot.Data()[22] | boot.Data()[23] << 8;
    for (unsigned long long sector : {0ull, 0ull + reserved, 0ull + reserved + 2ull * fatSectors}) {
      FileSystemDriver::Buffer b = sector == 0 ? boot : driver.GetBuffer(sector, 1, false);
      b.MarkDirty();
    }
    boot.Release();
    driver.Flush();
    EXPECT_TRUE(driver.Written());
  }
  EXPECT_EQ(Testing::RunShell("cmp -s '" + m_image + "' '" + m_orig + "'"), 0);
  EXPECT_EQ(Fsck(), 0);
}

TEST_P(FatImageTest, WrittenSectorsLandWhereTheyShouldAndTheOthersKeepTheirBytes) {
  const unsigned long long cachedAt = 100, cachedCount = 4;  // volume sectors
  const unsigned long long directAt = 300, directCount = 2;
  std::vector<unsigned char> expected;
  {
    Testing::BareDriver driver(m_disk.get(), kFirst, m_volumeSectors, 7002);
    FileSystemDriver::Buffer b = driver.GetBuffer(cachedAt, cachedCount, false);
    b.MarkDirty();
    for (unsigned long long i = 0; i < cachedCount * m_sectorSize; ++i) b.Data()[i] = static_cast<unsigned char>(i * 13 + 5);
    expected.assign(b.Data(), b.Data() + cachedCount * m_sectorSize);
    b.Release();
    std::vector<unsigned char> direct(directCount * m_sectorSize, 0x5A);
    driver.WriteNoCache(direct.data(), directAt, directCount);
    driver.Flush();
  }
  const std::string expectedPath = m_dir.Join("expected.bin");
  ASSERT_EQ(Testing::RunShell("truncate -s 0 '" + expectedPath + "'"), 0);
  Testing::WriteFile(expectedPath, 0, expected);
  const std::string ss = std::to_string(m_sectorSize);
  EXPECT_EQ(Testing::RunShell("dd if='" + m_image + "' bs=" + ss + " skip=" + std::to_string(kFirst + cachedAt) +
                              " count=" + std::to_string(cachedCount) + " status=none | cmp -s - '" +
                              expectedPath + "'"),
            0);
  EXPECT_EQ(Testing::RunShell("dd if='" + m_image + "' bs=" + ss + " skip=" + std::to_string(kFirst + directAt) +
                              " count=" + std::to_string(directCount) + " status=none | tr -d '\\132' | wc -c | grep -qx 0"),
            0);
  struct Range {
    unsigned long long first, count;
  };
  const unsigned long long a = kFirst + cachedAt, b = kFirst + directAt;
  for (const Range& r : {Range{0, a}, Range{a + cachedCount, b - a - cachedCount},
                         Range{b + directCount, m_sectors - b - directCount}}) {
    EXPECT_EQ(Md5(m_image, m_sectorSize, r.first, r.count), Md5(m_orig, m_sectorSize, r.first, r.count))
        << "sectors " << r.first << "+" << r.count;
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FatImageTest, ::testing::Values(512u, 4096u));

}  // namespace
