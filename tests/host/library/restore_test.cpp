// Disks made at run time with Debian's tools are backed up through
// libkestrom.so, then restored with Backup_RestoreEmulated onto blank images;
// the tools that made the disks judge the result.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/disk_restore.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host_test_util.h"

namespace {

using HostTest::Capture;


constexpr unsigned long long kMiB = 1024 * 1024;

std::string Q(const std::string& path) { return "'" + path + "'"; }

bool Shell(const std::string& script) {
  const int status = HostTest::Run("bash -c \"set -e; " + script + "\"");
  EXPECT_EQ(status, 0) << script;
  return status == 0;
}

// An MBR disk of 96 MiB filled with random bytes: FAT32 at 2048 (40 MiB,
// enough clusters for mtools), an extended partition with a FAT16 logical
// partition (8 MiB) and an ext2 one (16 MiB), each holding a file.
std::string MakeMbrDisk(const HostTest::TempDir& dir) {
  const std::string image = dir.Join("mbr.img");
  const std::string ext = dir.Join("ext.img");
  Shell("head -c 96M /dev/urandom > " + Q(image) + "; printf 'label: dos\\n2048,81920,c\\n83968,,5\\n86016,16384,6\\n104448,32768,83\\n' | sfdisk -q " +
        Q(image) + "; mkfs.fat -F 32 -s 1 --offset 2048 " + Q(image) + " 40960 >/dev/null; mkfs.fat -F 16 -s 1 --offset 86016 " +
        Q(image) + " 8192 >/dev/null; head -c 500000 /dev/urandom > " + Q(dir.Join("a.bin")) + "; mmd -i " + Q(image) +
        "@@1M ::docs; mcopy -i " + Q(image) + "@@1M " + Q(dir.Join("a.bin")) + " ::docs/a.bin; mcopy -i " + Q(image) +
        "@@42M " + Q(dir.Join("a.bin")) + " ::a16.bin; truncate -s 16M " + Q(ext) + "; mkfs.ext2 -q -F " + Q(ext) +
        "; debugfs -w -R 'write " + dir.Join("a.bin") + " b.bin' " + Q(ext) + " >/dev/null 2>&1; dd if=" + Q(ext) +
        " of=" + Q(image) + " bs=512 seek=104448 conv=notrunc status=none");
  return image;
}

struct Library {
  Vantorell::Backup::Initer initer;
  std::unique_ptr<KBackupProxyLocal> dir{CreateLocalProxyDir("")};
};

std::unique_ptr<Vantorell::Backup::ImageSnapshot> OpenImage(const std::string& image, bool writable) {
  Common::Error error;
  auto snapshot = Vantorell::Backup::ImageSnapshot::Open(image, writable, 512, error);
  if (snapshot) snapshot->SetDiskName(image);
  return snapshot;
}

unsigned int Backup(const std::string& image, const std::string& archive, bool raw, bool append = false) {
  Library library;
  auto snapshot = OpenImage(image, false);
  if (!snapshot || !library.dir) return 1000;
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = library.dir.get();
  info.archiveName = name.c_str();
  info.compression = 1;
  info.rawMode = raw ? 1 : 0;
  info.append = append ? 1 : 0;
  return DiskBackup_Emulated(&info, snapshot.get());
}

// Restores point `pit` of `archive` onto `target` (an existing image).
unsigned int Restore(const std::string& archive, const std::string& target, unsigned int pit,
                     Vantorell::Backup::Cancel::Hook* hook = nullptr) {
  Library library;
  auto snapshot = OpenImage(target, true);
  if (!snapshot || !library.dir) return 1000;
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = library.dir.get();
  info.archiveName = name.c_str();
  info.pitNumber = pit;
  info.cancelHook = hook;
  if (const unsigned int result = Backup_GetDiskInfoEx(&info, 0); result != 0) return 2000 + result;
  const unsigned int result = Backup_RestoreEmulated(&info, snapshot.get());
  EXPECT_EQ(info.imageReader, nullptr);
  return result;
}

// sfdisk's dump without the image's name.
std::string Table(const std::string& image) {
  return Capture("sfdisk -d " + Q(image) + " | sed '/^device:/d; s/^[^:]*:/:/'");
}

std::string Blank(const HostTest::TempDir& dir, const std::string& name, unsigned long long bytes) {
  const std::string path = dir.Join(name);
  Shell("truncate -s " + std::to_string(bytes) + " " + Q(path));
  return path;
}

TEST(RestoreEmulated, ARawBackupRestoresEverySector) {
  HostTest::TempDir dir;
  const std::string source = MakeMbrDisk(dir);
  const std::string archive = dir.Join("raw");
  ASSERT_EQ(Backup(source, archive, true), 0u);
  const std::string target = Blank(dir, "target.img", 96 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_EQ(HostTest::Run("qemu-img compare -q -f raw -F raw " + Q(source) + " " + Q(target)), 0)
      << Capture("cmp " + Q(source) + " " + Q(target) + " 2>&1; cmp -l " + Q(source) + " " + Q(target) + " | awk '{print int(($1-1)/512)}' | uniq -c | head -20");
}

TEST(RestoreEmulated, AUsedBlockBackupRestoresTheTableAndEveryFileSystem) {
  HostTest::TempDir dir;
  const std::string source = MakeMbrDisk(dir);
  const std::string archive = dir.Join("used");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string target = Blank(dir, "target.img", 96 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_EQ(Table(source), Table(target));
  Shell("dd if=" + Q(target) + " of=" + Q(dir.Join("t32.img")) + " bs=512 skip=2048 count=81920 status=none; dd if=" +
        Q(target) + " of=" + Q(dir.Join("t16.img")) + " bs=512 skip=86016 count=16384 status=none; dd if=" + Q(target) +
        " of=" + Q(dir.Join("t2.img")) + " bs=512 skip=104448 count=32768 status=none");
  EXPECT_EQ(HostTest::Run("fsck.fat -n " + Q(dir.Join("t32.img")) + " >/dev/null"), 0) << Capture("fsck.fat -n " + Q(dir.Join("t32.img")) + " 2>&1");
  EXPECT_EQ(HostTest::Run("fsck.fat -n " + Q(dir.Join("t16.img")) + " >/dev/null"), 0) << Capture("fsck.fat -n " + Q(dir.Join("t16.img")) + " 2>&1");
  EXPECT_EQ(HostTest::Run("e2fsck -fn " + Q(dir.Join("t2.img")) + " >/dev/null 2>&1"), 0) << Capture("e2fsck -fn " + Q(dir.Join("t2.img")) + " 2>&1");
  Shell("mcopy -n -i " + Q(dir.Join("t32.img")) + " ::docs/a.bin " + Q(dir.Join("r32.bin")) + "; mcopy -n -i " +
        Q(dir.Join("t16.img")) + " ::a16.bin " + Q(dir.Join("r16.bin")) + "; debugfs -R 'dump b.bin " +
        dir.Join("r2.bin") + "' " + Q(dir.Join("t2.img")) + " >/dev/null 2>&1");
  for (const char* restored : {"r32.bin", "r16.bin", "r2.bin"})
    EXPECT_EQ(HostTest::Run("cmp -s " + Q(dir.Join("a.bin")) + " " + Q(dir.Join(restored))), 0) << restored;
}

}  // namespace
