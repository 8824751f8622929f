#include "file/filesys/ntfs/ntfs_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace {

using ntfs::NTFSDriver;

unsigned int ErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

std::string Field(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 2;
  return info.substr(from, info.find('\n', from) - from);
}

struct Mounted {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

Mounted Mount(const std::string& image, unsigned int sectorSize, unsigned long long sectors = 0) {
  Mounted m;
  m.disk = Testing::FileDisk::Open(image, sectorSize);
  if (sectors == 0) sectors = m.disk->GetMaxAbsSector() + 1;
  m.driver = std::make_unique<NTFSDriver>(m.disk.get(), 0, sectors, 7, nullptr, nullptr, 0);
  return m;
}

class NtfsDriverGeometry : public ::testing::TestWithParam<NtfsDriverTest::Geometry> {};

TEST_P(NtfsDriverGeometry, GeometryEqualsNtfsinfo) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  ASSERT_EQ(NtfsDriverTest::MakeVolume(image, GetParam(), "Geometry"), "");
  const std::string info = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  Mounted m = Mount(image, GetParam().sector);
  const NTFSDriver& d = *m.driver;
  EXPECT_EQ(std::to_string(m.disk->GetSectorSize()), Field(info, "Sector Size"));
  EXPECT_EQ(std::to_string(d.ClusterSize()), Field(info, "Cluster Size"));
  EXPECT_EQ(std::to_string(d.IndexRecordSize()), Field(info, "Index Block Size"));
  EXPECT_EQ(std::to_string(d.MftRecordSize()), Field(info, "MFT Record Size"));
  EXPECT_EQ(std::to_string(d.ClusterCount()), Field(info, "Volume Size in Clusters"));
  EXPECT_EQ(std::to_string(d.MftLcn()), Field(info, "LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(d.SectorsPerCluster() * m.disk->GetSectorSize(), d.ClusterSize());
  EXPECT_EQ(d.SectorsPerMftRecord() * m.disk->GetSectorSize(), d.MftRecordSize());
  EXPECT_STREQ(d.FSType(), "NTFS");
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsDriverGeometry,
                         ::testing::Values(NtfsDriverTest::Geometry{512, 512}, NtfsDriverTest::Geometry{512, 65536},
                                           NtfsDriverTest::Geometry{4096, 4096}),
                         [](const auto& param) {
                           return "s" + std::to_string(param.param.sector) + "c" + std::to_string(param.param.cluster);
                         });

// Counts the probes that reach the slot after NTFS.
unsigned int g_nextProbes = 0;
FileSystemMountHandler* NextProbe(Fdisk::SimpleDisk*, unsigned long long, unsigned long long, unsigned int,
                                  const void*, const void*, unsigned long) {
  ++g_nextProbes;
  return nullptr;
}

class NtfsDriverDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.Join("volume.img");
    ASSERT_EQ(NtfsDriverTest::MakeVolume(image, {512, 4096}, "Damage"), "");
    m_oldNtfs = FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
    m_oldExt = FileSystemProbes::SetProbe(FileSystemProbes::kExt, &NextProbe);
  }
  void TearDown() override {
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, m_oldNtfs);
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, m_oldExt);
  }

  // Whether the mount layer handed the volume to the NTFS driver; when not,
  // the next slot must have been asked.
  bool MountedAsNtfs(const std::string& path, unsigned int sectorSize, unsigned long long sectors = 0) {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(path, sectorSize);
    if (sectors == 0) sectors = disk->GetMaxAbsSector() + 1;
    const unsigned int before = g_nextProbes;
    std::unique_ptr<FileSystemMountHandler> handler(
        MountAnyFileSystemImplementation(disk.get(), 0, sectors, 7, nullptr, nullptr, 0));
    if (handler == nullptr) {
      EXPECT_EQ(g_nextProbes, before + 1) << "the next file system was not tried";
    } else {
      EXPECT_NE(dynamic_cast<NTFSDriver*>(handler.get()), nullptr);
    }
    return handler != nullptr;
  }

  Testing::TempDir dir;
  std::string image;

 private:
  MountImplementation m_oldNtfs = nullptr;
  MountImplementation m_oldExt = nullptr;
};

TEST_F(NtfsDriverDamage, EachDamagedBootSectorIsRefusedAndTheNextFileSystemIsTried) {
  ASSERT_TRUE(MountedAsNtfs(image, 512));
  struct Case {
    const char* what;
    std::string patch;  // a shell line over $IMG
  };
  const std::vector<Case> cases = {
      {"a bad end marker", "printf '\\x55\\x55' | dd of=$IMG bs=1 seek=510 conv=notrunc"},
      {"a bad OEM id", "printf 'NTFX' | dd of=$IMG bs=1 seek=3 conv=notrunc"},
      {"3 sectors per cluster", "printf '\\x03' | dd of=$IMG bs=1 seek=13 conv=notrunc"},
      {"0 clusters per record", "printf '\\x00' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"-8 clusters per record (256 bytes)", "printf '\\xf8' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"-17 clusters per record (128 KiB)", "printf '\\xef' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"32 clusters per record (128 KiB)", "printf '\\x20' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"0 clusters per index record", "printf '\\x00' | dd of=$IMG bs=1 seek=68 conv=notrunc"},
      {"the MFT and its mirror on one cluster", "dd if=$IMG of=$IMG bs=1 skip=48 seek=56 count=8 conv=notrunc"},
      {"no MFT cluster", "printf '\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00' | dd of=$IMG bs=1 seek=48 conv=notrunc"},
      {"a sector size other than the disk's", "printf '\\x00\\x04' | dd of=$IMG bs=1 seek=11 conv=notrunc"},
  };
  for (const Case& c : cases) {
    const std::string damaged = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp " + image + " " + damaged + " && IMG=" + damaged + " && " + c.patch +
                                " 2>/dev/null"),
              0)
        << c.what;
    EXPECT_FALSE(MountedAsNtfs(damaged, 512)) << c.what;
    EXPECT_EQ(ErrorCode([&] { Mount(damaged, 512); }), File::kCorrupted) << c.what;
  }

  // A partition one cluster short of what the boot sector claims.
  const NtfsDriverTest::Image volume(image);
  const unsigned long long claimed = volume.boot.totalSectors.Get() / 8 * 8;
  EXPECT_TRUE(MountedAsNtfs(image, 512, claimed));
  EXPECT_FALSE(MountedAsNtfs(image, 512, claimed - 8));
  EXPECT_EQ(ErrorCode([&] { Mount(image, 512, claimed - 8); }), File::kCorrupted);

  // Disks of 256-byte sectors, and a boot sector that cannot be read.
  EXPECT_EQ(ErrorCode([&] { Mount(image, 256); }), File::kCorrupted);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  Testing::FaultyDisk faulty(disk.get());
  faulty.FailSector(0);
  EXPECT_EQ(MountNTFSFileSystemImplementation(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(ErrorCode([&] { NTFSDriver(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0); }),
            File::kReadError);
}

TEST_F(NtfsDriverDamage, RecordsThatAreNoWholeNumberOfSectorsAreRefused) {
  // 1,024-byte records on a disk of 4,096-byte sectors.
  const std::string large = dir.Join("large.img");
  ASSERT_EQ(NtfsDriverTest::MakeVolume(large, {4096, 4096}, "Large"), "");
  ASSERT_TRUE(MountedAsNtfs(large, 4096));
  ASSERT_EQ(Testing::RunShell("printf '\\xf6' | dd of=" + large + " bs=1 seek=64 conv=notrunc 2>/dev/null"), 0);
  EXPECT_FALSE(MountedAsNtfs(large, 4096));
  ASSERT_EQ(Testing::RunShell("printf '\\x01\\x00\\x00\\x00\\xf6' | dd of=" + large +
                              " bs=1 seek=64 conv=notrunc 2>/dev/null"),
            0);
  EXPECT_FALSE(MountedAsNtfs(large, 4096)) << "an index record of 1,024 bytes";
}

TEST_F(NtfsDriverDamage, FilterAndProtectSystemFiles) {
  const unsigned char filter[2] = {0x21, 0x01};  // records 0, 5 and 8 shown
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  NTFSDriver filtered(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, filter, 12);
  EXPECT_FALSE(filtered.FilteredFile(0));
  EXPECT_TRUE(filtered.FilteredFile(1));
  EXPECT_FALSE(filtered.FilteredFile(5));
  EXPECT_FALSE(filtered.FilteredFile(8));
  EXPECT_TRUE(filtered.FilteredFile(9));
  EXPECT_TRUE(filtered.FilteredFile(12)) << "beyond the filter";
  NTFSDriver open(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  EXPECT_FALSE(open.FilteredFile(123456));

  NTFSDriver::ioctl_protect_system request{};
  request.code = IoctlCode("SYPR");
  open.IOCTL(request);
  EXPECT_EQ(request.value, 1);
  request.set = 1;
  request.value = 0;
  open.IOCTL(request);
  EXPECT_FALSE(open.ProtectSystemFiles());
  request.set = 0;
  request.value = 7;
  open.IOCTL(request);
  EXPECT_EQ(request.value, 0);
  ioctl_argument other{IoctlCode("XXXX")};
  EXPECT_EQ(ErrorCode([&] { open.IOCTL(other); }), File::kUnsupported);

  // Names compare without regard to ASCII case.
  const unsigned short a[] = {'a', 'B', 0};
  const unsigned short b[] = {'A', 'b', 0};
  const unsigned short c[] = {'A', 'c', 0};
  the_identifier x(a, nullptr, 0), y(b, nullptr, 0), z(c, nullptr, 0);
  EXPECT_EQ(open.CompareIDs(&x, &y), 0);
  EXPECT_EQ(open.CompareIDs(&x, &z), -1);
  EXPECT_EQ(open.CompareIDs(&z, &y), 1);
}

}  // namespace
