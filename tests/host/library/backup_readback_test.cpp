// A disk made at run time with Debian's tools goes the host's whole road
// through libkestrom.so and the library's own engine: DiskBackup_Emulated
// writes the archive, Backup_Open opens it and BackupDisk_Read reads the disk
// back in reads of random sizes. The checkers of the tools that made the disk
// judge what comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host_backup.h"
#include "host_test_util.h"

namespace backup_readback_test {

using HostTest::Capture;
using HostTest::Run;

constexpr unsigned long long kSectors = 65536;  // 32 MiB
constexpr unsigned long long kFatFirst = 2048, kFatCount = 20480;
constexpr unsigned long long kExtCount = 36864;  // 18 MiB

struct Layout {
  const char* name;
  bool gpt;
  unsigned long long extFirst;  // the ext2 partition (a logical one on MBR)
};

const Layout kLayouts[] = {{"mbr", false, 24576}, {"gpt", true, 22528}};

// Random bytes everywhere (free space a used-block backup leaves out), the
// table, a FAT partition with a file and a deleted file whose clusters still
// hold 'Z's, and an ext2 partition with a file.
std::string MakeDisk(const HostTest::TempDir& dir, const Layout& layout) {
  const std::string image = dir.Join("disk.img");
  const std::string ext = dir.Join("ext.img");
  const std::string table =
      layout.gpt ? "sgdisk -Z '" + image + "' >/dev/null; sgdisk -n 1:2048:22527 -t 1:0700 -n 2:22528:" + std::to_string(22528 + kExtCount - 1) +
                       " -t 2:8300 '" + image + "' >/dev/null"
                 : "printf 'label: dos\\n2048,20480,c\\n22528,,5\\n24576," + std::to_string(kExtCount) +
                       ",83\\n' | sfdisk -q '" + image + "'";
  const std::string script =
      "set -e; head -c 32M /dev/urandom > '" + image + "'; " + table + "; mkfs.fat --offset 2048 '" + image +
      "' 10240 >/dev/null; mmd -i '" + image + "'@@1M ::docs; head -c 300000 /dev/urandom > '" + dir.Join("a.bin") +
      "'; mcopy -i '" + image + "'@@1M '" + dir.Join("a.bin") + "' ::docs/a.bin; head -c 262144 /dev/zero | tr '\\\\0' Z > '" +
      dir.Join("z.bin") + "'; mcopy -i '" + image + "'@@1M '" + dir.Join("z.bin") + "' ::z.bin; mdel -i '" + image +
      "'@@1M ::z.bin; truncate -s " + std::to_string(kExtCount * 512) + " '" + ext + "'; mkfs.ext2 -q -F '" + ext +
      "'; head -c 700000 /dev/urandom > '" + dir.Join("b.bin") + "'; debugfs -w -R 'write " + dir.Join("b.bin") +
      " b.bin' '" + ext + "' >/dev/null 2>&1; dd if='" + ext + "' of='" + image + "' bs=1M oflag=seek_bytes seek=$((" +
      std::to_string(layout.extFirst) + " * 512)) conv=notrunc status=none";
  EXPECT_EQ(HostTest::Run("bash -c \"" + script + "\""), 0) << script;
  return image;
}

unsigned int Backup(const std::string& image, const std::string& archive, bool raw) {
  return HostTest::BackupImage(image, archive, raw);
}

// Reads disk 0 of the last point of `archive` into `out`, in reads from one
// sector to 8 MiB (sizes drawn on a log scale so both ends are met).
void ReadBack(const std::string& archive, const std::string& out) {
  Vantorell::Backup::Initer library;
  BackupHandle* handle = nullptr;
  ASSERT_EQ(Backup_Open(archive.c_str(), 0, &handle), 0u);
  unsigned int count = 0;
  EXPECT_EQ(Backup_GetDisksCount(handle, &count), 0u);
  EXPECT_EQ(count, 1u);
  CBackupDisk* disk = nullptr;
  ASSERT_EQ(BackupDisk_Open(handle, &disk, 0), 0u);
  unsigned long long sectors = 0, sectorSize = 0;
  EXPECT_EQ(BackupDisk_GetSize(disk, &sectors), 0u);
  EXPECT_EQ(BackupDisk_GetSectorSize(disk, &sectorSize), 0u);
  EXPECT_EQ(sectors, kSectors);
  EXPECT_EQ(sectorSize, 512u);
  std::vector<char> data(static_cast<std::size_t>(sectors * 512));
  std::mt19937 random(46);
  std::uniform_real_distribution<double> scale(0.0, 14.0);  // 2^14 sectors = 8 MiB
  unsigned int calls = 0;
  bool one = false, most = false;
  for (unsigned long long s = 0; s < sectors;) {
    unsigned long long n = static_cast<unsigned long long>(std::exp2(scale(random)));
    if (calls == 1) n = 1;
    if (calls == 2) n = 16384;
    n = std::clamp<unsigned long long>(n, 1, sectors - s);
    one |= n == 1;
    most |= n == 16384;
    const unsigned int result = BackupDisk_Read(disk, data.data() + s * 512, s, static_cast<long long>(n));
    ASSERT_EQ(result, 0u) << "sector " << s << ", count " << n;
    s += n;
    ++calls;
  }
  EXPECT_TRUE(one && most);
  EXPECT_EQ(BackupDisk_Close(disk), 0u);
  EXPECT_EQ(Backup_Close(handle), 0u);
  std::ofstream(out, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<char> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Extract(const std::string& image, unsigned long long first, unsigned long long count, const std::string& out) {
  EXPECT_EQ(HostTest::Run("dd if='" + image + "' of='" + out + "' bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(first) +
                " * 512)) count=$((" + std::to_string(count) + " * 512)) status=none"),
            0);
}

unsigned long long FileSize(const std::string& path) {
  return std::stoull(Capture("stat -c %s '" + path + "'"));
}

class BackupReadBack : public ::testing::TestWithParam<Layout> {};

TEST_P(BackupReadBack, EverySectorInRawModeAndEveryFileByUsedBlocks) {
  const Layout& layout = GetParam();
  HostTest::TempDir dir;
  const std::string image = MakeDisk(dir, layout);

  ASSERT_EQ(Backup(image, dir.Join("raw.kst"), true), 0u);
  ReadBack(dir.Join("raw.kst"), dir.Join("raw.img"));
  int status = -1;
  const std::string compare =
      Capture("qemu-img compare -f raw -F raw '" + image + "' '" + dir.Join("raw.img") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << compare;

  ASSERT_EQ(Backup(image, dir.Join("used.kst"), false), 0u);
  const std::string back = dir.Join("used.img");
  ReadBack(dir.Join("used.kst"), back);
  EXPECT_LT(FileSize(dir.Join("used.kst")), FileSize(dir.Join("raw.kst")));

  if (layout.gpt) {
    // Only the first line (the file's name) differs; the backup copy at the
    // disk's end, which a used-block archive does not store, is made from
    // the primary.
    const std::string p = " 2>&1 | sed 1d";
    const std::string want = Capture("sgdisk -p '" + image + "'" + p);
    EXPECT_NE(want.find("22528           59391"), std::string::npos) << want;
    EXPECT_EQ(Capture("sgdisk -p '" + back + "'" + p), want);
    const std::string verify = Capture("sgdisk -v '" + back + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  } else {
    const std::string d = " | sed -e 1,3d -e 's/^[^:]*://'";
    EXPECT_EQ(Capture("sfdisk -d '" + back + "'" + d), Capture("sfdisk -d '" + image + "'" + d));
  }

  // FAT: the file is there; every sector is the disk's own or zeros, the
  // clusters of the deleted file (free ones) are zeros, and fsck.fat finds
  // nothing.
  EXPECT_EQ(HostTest::Run("mcopy -n -i '" + back + "'@@1M ::docs/a.bin '" + dir.Join("a.back") + "' && cmp '" +
                dir.Join("a.bin") + "' '" + dir.Join("a.back") + "'"),
            0);
  Extract(image, kFatFirst, kFatCount, dir.Join("fat.orig"));
  Extract(back, kFatFirst, kFatCount, dir.Join("fat.back"));
  const std::vector<char> orig = Slurp(dir.Join("fat.orig")), got = Slurp(dir.Join("fat.back"));
  ASSERT_EQ(orig.size(), kFatCount * 512);
  ASSERT_EQ(got.size(), orig.size());
  const std::string zeros(512, '\0'), zs(512, 'Z');
  unsigned long long deleted = 0, other = 0, zero = 0;
  for (std::size_t s = 0; s < kFatCount; ++s) {
    const std::string o(orig.data() + s * 512, 512), g(got.data() + s * 512, 512);
    if (o == zs) {
      ++deleted;
      EXPECT_EQ(g, zeros) << "deleted cluster sector " << s;
    }
    if (g == zeros) ++zero;
    else if (g != o) ++other;
  }
  EXPECT_EQ(deleted, 512u);
  EXPECT_GT(zero, 10000u);  // the partition's free space
  // Both FAT copies read as the disk's own: the archive keeps the active
  // one only, and the read-back shows it in every copy's place.
  EXPECT_EQ(other, 0u);
  const std::string fsck = Capture("fsck.fat -n '" + dir.Join("fat.back") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(fsck.find("FATs differ"), std::string::npos) << fsck;

  // ext2: clean, and its file equal.
  Extract(back, layout.extFirst, kExtCount, dir.Join("ext.back"));
  const std::string check = Capture("e2fsck -fn '" + dir.Join("ext.back") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(HostTest::Run("debugfs -R 'dump b.bin " + dir.Join("b.back") + "' '" + dir.Join("ext.back") +
                "' >/dev/null 2>&1 && cmp '" + dir.Join("b.bin") + "' '" + dir.Join("b.back") + "'"),
            0);
}

INSTANTIATE_TEST_SUITE_P(Tables, BackupReadBack, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

}  // namespace
