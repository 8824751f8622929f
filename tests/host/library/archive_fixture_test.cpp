// Archives written by an earlier build of the library stay readable: the
// committed archives of tests/host/archives/ were made by `kestrom-host
// backup --raw --compression N` (codes 1, 3 and 8: the fast code, zlib
// levels 1 and 6) from the disk of fixture_disk.h, before the chunk codec
// moved to libdeflate. Each must read back as that disk, byte for byte; and a
// backup of the same disk written today must read back the same way.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture_disk.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host_test_util.h"
#include "resizer/backup/image_reader.h"
#include "testing/data_dir.h"

namespace archive_fixture_test {

std::vector<unsigned char> ReadDisk(const std::string& archive) {
  Vantorell::Backup::Initer library;
  BackupHandle* handle = nullptr;
  std::vector<unsigned char> data;
  EXPECT_EQ(Backup_Open(archive.c_str(), 0, &handle), 0u) << archive;
  if (handle == nullptr) return data;
  CBackupDisk* disk = nullptr;
  EXPECT_EQ(BackupDisk_Open(handle, &disk, 0), 0u);
  unsigned long long sectors = 0;
  if (disk != nullptr) {
    EXPECT_EQ(BackupDisk_GetSize(disk, &sectors), 0u);
    data.resize(static_cast<std::size_t>(sectors * 512));
    // Reads that cross chunk edges at odd places.
    for (unsigned long long s = 0; s < sectors;) {
      const unsigned long long n = std::min<unsigned long long>(37 + s % 61, sectors - s);
      EXPECT_EQ(BackupDisk_Read(disk, reinterpret_cast<char*>(data.data()) + s * 512, s, static_cast<long long>(n)), 0u);
      s += n;
    }
    EXPECT_EQ(BackupDisk_Close(disk), 0u);
  }
  EXPECT_EQ(Backup_Close(handle), 0u);
  return data;
}

unsigned int Backup(const std::string& image, const std::string& archive, unsigned int compression) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  if (!dir) return 1000;
  Common::Error error;
  std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
      Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
  if (!snapshot) return 1001;
  snapshot->SetDiskName(image);
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.compression = compression;
  info.rawMode = 1;
  return DiskBackup_Emulated(&info, snapshot.get());
}

TEST(ArchiveFixture, EarlierArchivesAndTodaysReadBackByteIdentical) {
  const std::vector<unsigned char> disk = HostTest::FixtureDisk();
  HostTest::TempDir dir;
  const std::string image = dir.Join("disk.img");
  {
    FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(disk.data(), 1, disk.size(), f), disk.size());
    std::fclose(f);
  }
  for (unsigned int code : {1u, 3u, 8u}) {
    SCOPED_TRACE(code);
    const std::string committed = Testing::SourcePath("tests/host/archives/code" + std::to_string(code) + ".kst");
    EXPECT_TRUE(ReadDisk(committed) == disk);
    // Backed up again by this build, into a copy beside the disk.
    const std::string fresh = dir.Join("code" + std::to_string(code) + ".kst");
    ASSERT_EQ(Backup(image, fresh, code), 0u);
    EXPECT_TRUE(ReadDisk(fresh) == disk);
  }
}

// The disk parameters of each committed archive as the host reads them:
// bytes of its record at the offsets the host interface fixes (the geometry
// an Fdisk::Locus at 0x60, the sector size at 0x70). The geometry used to
// lie cylinder first, which put every field after it 4 bytes early.
TEST(ArchiveFixture, TheDiskParametersLieInTheRecordWhereTheHostReadsThem) {
  const std::vector<unsigned char> disk = HostTest::FixtureDisk();
  for (unsigned int code : {1u, 3u, 8u}) {
    SCOPED_TRACE(code);
    Vantorell::Backup::Initer library;
    std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
    ASSERT_TRUE(dir);
    const Common::WString name =
        HostTest::W(Testing::SourcePath("tests/host/archives/code" + std::to_string(code) + ".kst"));
    CBackupInfo info{};
    info.archiveDir = dir.get();
    info.archiveName = name.c_str();
    ASSERT_EQ(Backup_GetDiskInfoEx(&info, 0), 0u);
    delete info.imageReader;
    info.imageReader = nullptr;
    const auto* record = reinterpret_cast<const unsigned char*>(&info);
    const auto u32 = [&](std::size_t at) {
      unsigned int v = 0;
      std::memcpy(&v, record + at, sizeof v);
      return v;
    };
    const auto u64 = [&](std::size_t at) {
      unsigned long long v = 0;
      std::memcpy(&v, record + at, sizeof v);
      return v;
    };
    EXPECT_EQ(u64(0x50 + 8), disk.size() / 512) << "the number of sectors";
    EXPECT_EQ(u32(0x50 + 32), 512u) << "the sector size";
    EXPECT_EQ(record[0x50 + 16], info.diskParameters.SectorsPerTrack);
    EXPECT_NE(record[0x50 + 16], 0u) << "sectors per track";
    EXPECT_EQ(record[0x50 + 17], info.diskParameters.Heads);
    EXPECT_EQ(u64(0x50 + 24), info.diskParameters.Cylinders);
    EXPECT_EQ(u32(0x50 + 40), info.diskParameters.InterfaceType);
  }
}

}  // namespace
