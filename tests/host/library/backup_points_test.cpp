// An archive with several points in time through the host's road: a disk is
// backed up, changed and appended twice, and Backup_Open reads each point
// back as the disk was when it was taken.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host_backup.h"
#include "host_test_util.h"

namespace backup_points_test {

constexpr unsigned long long kSectors = 8192;  // 4 MiB

unsigned int Backup(const std::string& image, const std::string& archive, bool append) {
  return HostTest::BackupImage(image, archive, true, append);
}

// Disk 0 of point `pit` (0: the last) written to `out`; the result of the
// first call that failed.
unsigned int ReadPoint(const std::string& archive, unsigned int pit, const std::string& out) {
  Vantorell::Backup::Initer library;
  BackupHandle* handle = nullptr;
  unsigned int result = Backup_Open(archive.c_str(), pit, &handle);
  if (result != 0) return result;
  unsigned int count = 0;
  CBackupDisk* disk = nullptr;
  unsigned long long sectors = 0;
  result = Backup_GetDisksCount(handle, &count);
  if (result == 0 && count != 1) result = 2000 + count;
  if (result == 0) result = BackupDisk_Open(handle, &disk, 0);
  if (result == 0) result = BackupDisk_GetSize(disk, &sectors);
  std::vector<char> data(static_cast<std::size_t>(sectors * 512));
  if (result == 0) result = BackupDisk_Read(disk, data.data(), 0, static_cast<long long>(sectors));
  if (disk) BackupDisk_Close(disk);
  Backup_Close(handle);
  if (result == 0) {
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return 3000;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return result;
}

TEST(BackupPoints, EachAppendedPointReadsBackAsTheDiskWasWhenItWasTaken) {
  HostTest::TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string archive = dir.Join("points.kst");
  ASSERT_EQ(HostTest::Run("bash -c \"set -e; head -c 4M /dev/urandom > '" + image +
                          "'; printf 'label: dos\\n2048,4096,83\\n' | sfdisk -q '" + image + "'\""),
            0);
  std::vector<std::string> taken;
  for (unsigned int point = 1; point <= 3; ++point) {
    if (point > 1) {
      ASSERT_EQ(HostTest::Run("dd if=/dev/urandom of='" + image + "' bs=512 seek=" + std::to_string(2048 + point * 100) +
                              " count=50 conv=notrunc status=none"),
                0);
    }
    const std::string copy = dir.Join("taken" + std::to_string(point) + ".img");
    ASSERT_EQ(HostTest::Run("cp '" + image + "' '" + copy + "'"), 0);
    taken.push_back(copy);
    ASSERT_EQ(Backup(image, archive, point > 1), 0u) << point;
  }

  for (unsigned int point = 1; point <= 3; ++point) {
    const std::string back = dir.Join("back" + std::to_string(point) + ".img");
    ASSERT_EQ(ReadPoint(archive, point, back), 0u) << point;
    EXPECT_EQ(HostTest::Run("cmp -s '" + taken[point - 1] + "' '" + back + "'"), 0) << point;
  }
  // Point 0 is the last; there is no fourth.
  ASSERT_EQ(ReadPoint(archive, 0, dir.Join("last.img")), 0u);
  EXPECT_EQ(HostTest::Run("cmp -s '" + taken[2] + "' '" + dir.Join("last.img") + "'"), 0);
  EXPECT_NE(ReadPoint(archive, 4, dir.Join("none.img")), 0u);
}

}  // namespace
