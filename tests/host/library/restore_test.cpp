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
#include "host/da_engine.h"
#include "host/disk_restore.h"
#include "host/image_snapshot.h"
#include "host/proxy_client.h"
#include "host/proxy_local.h"
#include "host_backup.h"
#include "host_test_util.h"
#include "testing/cancel_holder.h"
#include "testing/host_snapshot_standin.h"

namespace restore_test {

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
        " of=" + Q(image) + " bs=1M oflag=seek_bytes seek=$((104448 * 512)) conv=notrunc status=none");
  return image;
}

struct Library {
  Vantorell::Backup::Initer initer;
  std::unique_ptr<KBackupProxyLocal> dir{CreateLocalProxyDir("")};
};

unsigned int Backup(const std::string& image, const std::string& archive, bool raw, bool append = false) {
  return HostTest::BackupImage(image, archive, raw, append);
}

struct RestoreOptions {
  Vantorell::Backup::Cancel::Hook* hook = nullptr;
  void (*commitCallback)(da_property) = nullptr;
  // Writes touching this sector fail with `failCode`.
  unsigned long long failSector = 0;
  int failCode = 0;
};

// Restores point `pit` of `archive` onto `target` (an existing image).
unsigned int Restore(const std::string& archive, const std::string& target, unsigned int pit,
                     const RestoreOptions& options = {}) {
  Library library;
  auto snapshot = Testing::StandInSnapshot::Open(target, true);
  if (!snapshot || !library.dir) return 1000;
  snapshot->SetDiskName(target);
  if (options.failCode != 0) snapshot->FailSector(options.failSector, options.failCode, true);
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = library.dir.get();
  info.archiveName = name.c_str();
  info.pitNumber = pit;
  info.cancelHook = options.hook;
  info.commitCallback = options.commitCallback;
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


TEST(RestoreEmulated, AUsedBlockBackupRestoresTheTableAndEveryFileSystem) {
  HostTest::TempDir dir;
  const std::string source = MakeMbrDisk(dir);
  const std::string archive = dir.Join("used");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string target = Blank(dir, "target.img", 96 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_EQ(Table(source), Table(target));
  Shell("dd if=" + Q(target) + " of=" + Q(dir.Join("t32.img")) + " bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((81920 * 512)) status=none; dd if=" +
        Q(target) + " of=" + Q(dir.Join("t16.img")) + " bs=1M iflag=skip_bytes,count_bytes skip=$((86016 * 512)) count=$((16384 * 512)) status=none; dd if=" + Q(target) +
        " of=" + Q(dir.Join("t2.img")) + " bs=1M iflag=skip_bytes,count_bytes skip=$((104448 * 512)) count=$((32768 * 512)) status=none");
  EXPECT_EQ(HostTest::Run("fsck.fat -n " + Q(dir.Join("t32.img")) + " >/dev/null"), 0) << Capture("fsck.fat -n " + Q(dir.Join("t32.img")) + " 2>&1");
  EXPECT_EQ(HostTest::Run("fsck.fat -n " + Q(dir.Join("t16.img")) + " >/dev/null"), 0) << Capture("fsck.fat -n " + Q(dir.Join("t16.img")) + " 2>&1");
  EXPECT_EQ(HostTest::Run("e2fsck -fn " + Q(dir.Join("t2.img")) + " >/dev/null 2>&1"), 0) << Capture("e2fsck -fn " + Q(dir.Join("t2.img")) + " 2>&1");
  Shell("mcopy -n -i " + Q(dir.Join("t32.img")) + " ::docs/a.bin " + Q(dir.Join("r32.bin")) + "; mcopy -n -i " +
        Q(dir.Join("t16.img")) + " ::a16.bin " + Q(dir.Join("r16.bin")) + "; debugfs -R 'dump b.bin " +
        dir.Join("r2.bin") + "' " + Q(dir.Join("t2.img")) + " >/dev/null 2>&1");
  for (const char* restored : {"r32.bin", "r16.bin", "r2.bin"})
    EXPECT_EQ(HostTest::Run("cmp -s " + Q(dir.Join("a.bin")) + " " + Q(dir.Join(restored))), 0) << restored;
}

// A GPT disk of 80 MiB filled with random bytes: ext3 (16 MiB), ext4
// without metadata checksums (16 MiB) and NTFS with a page file (40 MiB),
// each holding a.bin.
constexpr unsigned long long kExt3 = 2048, kExt4 = 34816, kNtfs = 67584;
constexpr unsigned long long kExtCount = 32768, kNtfsCount = 81920;

std::string MakeGptDisk(const HostTest::TempDir& dir) {
  const std::string image = dir.Join("gpt.img");
  const std::string a = dir.Join("a.bin");
  const std::string part = dir.Join("part.img");
  auto ext = [&](const std::string& mkfs, unsigned long long first) {
    return "rm -f " + Q(part) + "; truncate -s 16M " + Q(part) + "; " + mkfs + " -q -F " + Q(part) +
           "; debugfs -w -R 'write " + a + " a.bin' " + Q(part) + " >/dev/null 2>&1; dd if=" + Q(part) + " of=" +
           Q(image) + " bs=1M oflag=seek_bytes seek=" + std::to_string(first * 512) + " conv=notrunc status=none; ";
  };
  Shell("head -c 80M /dev/urandom > " + Q(image) + "; sgdisk -Z " + Q(image) + " >/dev/null; sgdisk -n 1:2048:34815 -t 1:8300 -n 2:34816:67583 -t 2:8300 -n 3:67584:149503 -t 3:0700 " +
        Q(image) + " >/dev/null; head -c 500000 /dev/urandom > " + Q(a) + "; " + ext("mkfs.ext3", kExt3) +
        ext("mkfs.ext4 -O ^metadata_csum", kExt4) + "rm -f " + Q(part) + "; truncate -s 40M " + Q(part) +
        "; mkntfs -Q -F -q -p " + std::to_string(kNtfs) + " -H 255 -S 63 " + Q(part) + " >/dev/null; ntfscp -q " +
        Q(part) + " " + Q(a) + " /a.bin; head -c 300000 /dev/urandom > " + Q(dir.Join("paging")) + "; ntfscp -q " +
        Q(part) + " " + Q(dir.Join("paging")) + " /pagefile.sys; dd if=" + Q(part) + " of=" + Q(image) +
        " bs=1M oflag=seek_bytes seek=" + std::to_string(kNtfs * 512) + " conv=notrunc status=none");
  return image;
}

std::string Partition(const HostTest::TempDir& dir, const std::string& image, unsigned long long first,
                      unsigned long long count, const std::string& name) {
  const std::string out = dir.Join(name);
  Shell("dd if=" + Q(image) + " of=" + Q(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(first * 512) +
        " count=" + std::to_string(count * 512) + " status=none");
  return out;
}

std::string GptTable(const std::string& image) {
  return Capture("sgdisk -p " + Q(image) + " | grep -v '^Disk " + image + "'");
}

TEST(RestoreEmulated, AGptDiskRestoresExtAndNtfsWithoutThePageFile) {
  HostTest::TempDir dir;
  const std::string source = MakeGptDisk(dir);
  const std::string archive = dir.Join("gpt");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string target = Blank(dir, "target.img", 80 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_EQ(GptTable(source), GptTable(target));
  EXPECT_NE(Capture("sgdisk -v " + Q(target)).find("No problems found"), std::string::npos)
      << Capture("sgdisk -v " + Q(target));
  const std::string a = dir.Join("a.bin");
  for (const unsigned long long first : {kExt3, kExt4}) {
    const std::string part = Partition(dir, target, first, kExtCount, "ext" + std::to_string(first));
    EXPECT_EQ(HostTest::Run("e2fsck -fn " + Q(part) + " >/dev/null 2>&1"), 0) << Capture("e2fsck -fn " + Q(part) + " 2>&1");
    Shell("debugfs -R 'dump a.bin " + part + ".a' " + Q(part) + " >/dev/null 2>&1");
    EXPECT_EQ(HostTest::Run("cmp -s " + Q(a) + " " + Q(part + ".a")), 0) << first;
  }
  const std::string ntfs = Partition(dir, target, kNtfs, kNtfsCount, "ntfs");
  EXPECT_EQ(HostTest::Run("ntfsfix -n " + Q(ntfs) + " >/dev/null 2>&1"), 0) << Capture("ntfsfix -n " + Q(ntfs) + " 2>&1");
  // --info does the cluster accounting that --check leaves out.
  EXPECT_EQ(HostTest::Run("ntfsresize --info --force --no-progress-bar " + Q(ntfs) + " >/dev/null 2>&1"), 0)
      << Capture("ntfsresize --info --force --no-progress-bar " + Q(ntfs) + " 2>&1");
  EXPECT_EQ(HostTest::Run("ntfscat " + Q(ntfs) + " /a.bin | cmp -s - " + Q(a)), 0);
  // The page file is left out of a used-block backup: its contents do not
  // come back.
  EXPECT_NE(HostTest::Run("ntfscat " + Q(ntfs) + " /pagefile.sys | cmp -s - " + Q(dir.Join("paging"))), 0);
}

// Every sector comes back, also those past the end of a file system
// smaller than its partition (NTFS keeps its backup boot sector there).
TEST(RestoreEmulated, ARawBackupRestoresEverySector) {
  HostTest::TempDir dir;
  for (const bool gpt : {false, true}) {
    const std::string source = gpt ? MakeGptDisk(dir) : MakeMbrDisk(dir);
    const std::string archive = dir.Join(gpt ? "rawgpt" : "rawmbr");
    ASSERT_EQ(Backup(source, archive, true), 0u);
    const std::string target = Blank(dir, gpt ? "tgpt.img" : "tmbr.img", (gpt ? 80 : 96) * kMiB);
    ASSERT_EQ(Restore(archive, target, 1), 0u);
    EXPECT_EQ(HostTest::Run("qemu-img compare -q -f raw -F raw " + Q(source) + " " + Q(target)), 0)
        << gpt << Capture("cmp -l " + Q(source) + " " + Q(target) + " | awk '{print int(($1-1)/512)}' | uniq -c | head");
  }
}

// A GPT disk restored onto a larger disk gets its backup table at the new
// end.
TEST(RestoreEmulated, AGptDiskRestoredOntoALargerDiskEndsWithItsBackupTable) {
  HostTest::TempDir dir;
  const std::string source = MakeGptDisk(dir);
  const std::string archive = dir.Join("gpt");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string target = Blank(dir, "target.img", 112 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_NE(Capture("sgdisk -v " + Q(target)).find("No problems found"), std::string::npos)
      << Capture("sgdisk -v " + Q(target));
  const std::string part = Partition(dir, target, kExt4, kExtCount, "ext4");
  EXPECT_EQ(HostTest::Run("e2fsck -fn " + Q(part) + " >/dev/null 2>&1"), 0) << Capture("e2fsck -fn " + Q(part) + " 2>&1");
}

// An ext4 with metadata checksums is refused by its processor: the backup
// stores it sector by sector, and it comes back as it was.
TEST(RestoreEmulated, AFileSystemTheBackupStoredSectorBySectorComesBackWhole) {
  HostTest::TempDir dir;
  const std::string source = dir.Join("csum.img");
  const std::string part = dir.Join("part.img");
  Shell("head -c 24M /dev/urandom > " + Q(source) + "; printf 'label: dos\\n2048,40960,83\\n' | sfdisk -q " + Q(source) +
        "; truncate -s 20M " + Q(part) + "; mkfs.ext4 -q -F -O metadata_csum " + Q(part) + "; dd if=" + Q(part) +
        " of=" + Q(source) + " bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none");
  const std::string archive = dir.Join("csum");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string target = Blank(dir, "target.img", 24 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_EQ(HostTest::Run("cmp -s " + Q(Partition(dir, source, 2048, 40960, "s.img")) + " " +
                          Q(Partition(dir, target, 2048, 40960, "t.img"))),
            0);
  EXPECT_EQ(Table(source), Table(target));
}

// Three points of the MBR disk, a.bin changed before each append.
struct ThreePoints {
  HostTest::TempDir dir;
  std::string source, archive;
  std::string versions[3];

  ThreePoints() {
    source = MakeMbrDisk(dir);
    archive = dir.Join("points");
    for (int i = 0; i < 3; ++i) {
      versions[i] = dir.Join("v" + std::to_string(i));
      if (i == 0) {
        Shell("cp " + Q(dir.Join("a.bin")) + " " + Q(versions[0]));
      } else {
        Shell("head -c 400000 /dev/urandom > " + Q(versions[i]) + "; mcopy -o -i " + Q(source) + "@@1M " +
              Q(versions[i]) + " ::docs/a.bin");
      }
      EXPECT_EQ(Backup(source, archive, false, i > 0), 0u) << i;
    }
  }

  std::string FatFile(const std::string& image, const std::string& name) {
    const std::string part = Partition(dir, image, 2048, 81920, name + ".fat");
    Shell("mcopy -n -i " + Q(part) + " ::docs/a.bin " + Q(dir.Join(name)));
    return dir.Join(name);
  }

  std::string Checksums() { return Capture("cat " + Q(archive) + "* | b2sum"); }
};

TEST(RestoreEmulated, EachPointInTimeRestoresItsOwnContentsAndOthersAreRefused) {
  ThreePoints points;
  const std::string target = points.dir.Join("target.img");
  Shell("head -c 96M /dev/urandom > " + Q(target) + "; cp " + Q(target) + " " + Q(points.dir.Join("before.img")));
  // No point 0, no point 4: nothing is written.
  for (const unsigned int pit : {0u, 4u}) {
    EXPECT_EQ(Restore(points.archive, target, pit), 65u) << pit;
    EXPECT_EQ(HostTest::Run("cmp -s " + Q(target) + " " + Q(points.dir.Join("before.img"))), 0) << pit;
  }
  for (const unsigned int pit : {2u, 1u, 3u}) {
    ASSERT_EQ(Restore(points.archive, target, pit), 0u) << pit;
    EXPECT_EQ(HostTest::Run("cmp -s " + Q(points.versions[pit - 1]) + " " +
                            Q(points.FatFile(target, "r" + std::to_string(pit)))),
              0)
        << pit;
  }
}

Testing::CancelHolder* g_cancel = nullptr;
int g_cancelAfter = 0;
int g_copies = 0;

// Cancels when the copy of partition g_cancelAfter + 1 begins.
void CancelAtCopy(da_property property) {
  if (property != prop_clone) return;
  if (++g_copies == g_cancelAfter + 1 && g_cancel) g_cancel->Fire();
}

TEST(RestoreEmulated, ACancelBetweenPartitionsGivesTheCancelResult) {
  HostTest::TempDir dir;
  const std::string source = MakeMbrDisk(dir);
  const std::string archive = dir.Join("used");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  for (const int after : {1, 2}) {
    const std::string target = Blank(dir, "target" + std::to_string(after) + ".img", 96 * kMiB);
    Testing::CancelHolder holder;
    g_cancel = &holder;
    g_cancelAfter = after;
    g_copies = 0;
    RestoreOptions options;
    options.hook = &holder;
    options.commitCallback = &CancelAtCopy;
    EXPECT_EQ(Restore(archive, target, 1, options), 15u) << after;
    EXPECT_EQ(holder.Fired(), 1u);
    EXPECT_EQ(holder.Detaches(), 1u);
    // A cancelled copy leaves no half-restored disk behind.
    EXPECT_EQ(Table(target).find("start="), std::string::npos) << Table(target);
    g_cancel = nullptr;
  }
}

// The library's own engine, with the host's cancel fired before engine
// write number `at` (from 1; 0 never). Counts every write, and notes the
// count when the restore first marks the start of what it queues: the
// writes before it are the ones that open the target and the archive.
class CancellingEngine {
 public:
  CancellingEngine(Testing::CancelHolder* holder, unsigned int at) : m_holder(holder), m_at(at) {
    Current() = this;
    const Host::DaEngine table = {nullptr, nullptr, &SetProperty, nullptr, nullptr, nullptr};
    m_real = Host::InstallDaEngine(&table);
  }
  ~CancellingEngine() {
    Host::InstallDaEngine(&m_real);
    Current() = nullptr;
  }
  CancellingEngine(const CancellingEngine&) = delete;
  CancellingEngine& operator=(const CancellingEngine&) = delete;

  unsigned int OpenWrites() const { return m_openWrites; }

 private:
  static CancellingEngine*& Current() {
    static CancellingEngine* current = nullptr;
    return current;
  }
  static unsigned int SetProperty(da_property p, unsigned long long v) {
    CancellingEngine* e = Current();
    // The cancel command's own write goes straight through.
    if (p != prop_cancel_flag) {
      const unsigned int n = ++e->m_writes;
      if (p == prop_op_mark && e->m_openWrites == 0) e->m_openWrites = n - 1;
      if (n == e->m_at) e->m_holder->Fire();
    }
    return e->m_real.setProperty(p, v);
  }

  Testing::CancelHolder* m_holder;
  unsigned int m_at;
  unsigned int m_writes = 0;
  unsigned int m_openWrites = 0;
  Host::DaEngine m_real{};
};

// A cancel at any step of the restore's opening of its target and archive
// is the cancel, leaves the target as it was and keeps nothing: the reader
// the host opened is released on every way out (LeakSanitizer, at the end
// of the test's process, would name it otherwise).
TEST(RestoreEmulated, ACancelAtEachStepOfTheOpenIsTheCancelAndReleasesTheReader) {
  HostTest::TempDir dir;
  const std::string source = dir.Join("small.img");
  ASSERT_TRUE(Shell("truncate -s 16M " + Q(source) + "; printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Q(source) +
                    "; mkfs.fat --offset 2048 " + Q(source) + " 14336 >/dev/null"));
  const std::string archive = dir.Join("small");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string target = Blank(dir, "target.img", 16 * kMiB);
  unsigned int steps = 0;
  {
    Testing::CancelHolder holder;
    CancellingEngine engine(&holder, 0);
    RestoreOptions options;
    options.hook = &holder;
    ASSERT_EQ(Restore(archive, target, 1, options), 0u);
    steps = engine.OpenWrites();
  }
  ASSERT_GT(steps, 0u);
  for (unsigned int at = 1; at <= steps; ++at) {
    Shell("truncate -s 0 " + Q(target) + "; truncate -s 16M " + Q(target));
    Testing::CancelHolder holder;
    CancellingEngine engine(&holder, at);
    RestoreOptions options;
    options.hook = &holder;
    EXPECT_EQ(Restore(archive, target, 1, options), 15u) << "cancelled at write " << at << " of " << steps;
    EXPECT_EQ(holder.Fired(), 1u) << at;
    EXPECT_EQ(HostTest::Run("cmp -s -n 16777216 " + Q(target) + " /dev/zero"), 0) << "written at " << at;
  }
}

// The library's own engine, but the first write of `failing` is followed by
// an engine error, as when the engine refuses what is queued.
class QueueRefusingEngine {
 public:
  explicit QueueRefusingEngine(da_property failing) : m_failing(failing) {
    Current() = this;
    const Host::DaEngine table = {nullptr, nullptr, &SetProperty, nullptr, nullptr, nullptr};
    m_real = Host::InstallDaEngine(&table);
  }
  ~QueueRefusingEngine() {
    Host::InstallDaEngine(&m_real);
    Current() = nullptr;
  }
  QueueRefusingEngine(const QueueRefusingEngine&) = delete;
  QueueRefusingEngine& operator=(const QueueRefusingEngine&) = delete;

 private:
  static QueueRefusingEngine*& Current() {
    static QueueRefusingEngine* current = nullptr;
    return current;
  }
  static unsigned int SetProperty(da_property p, unsigned long long v) {
    QueueRefusingEngine* e = Current();
    const unsigned int accepted = e->m_real.setProperty(p, v);
    if (p == e->m_failing && !e->m_failed) {
      e->m_failed = true;
      e->m_real.setProperty(prop_error, 5);
    }
    return accepted;
  }

  da_property m_failing;
  bool m_failed = false;
  Host::DaEngine m_real{};
};

// What a failed restore queued is gone: a later restore in the same process
// (the library stays initialised between the host's calls) commits only its
// own copies.
TEST(RestoreEmulated, WhatAFailedRestoreQueuedIsNotReplayedByTheNextCommit) {
  HostTest::TempDir dir;
  const std::string source = MakeMbrDisk(dir);
  const std::string archive = dir.Join("used");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  Vantorell::Backup::Initer library;
  const std::string first = Blank(dir, "first.img", 96 * kMiB);
  {
    QueueRefusingEngine engine(prop_copy_disk_dangerous);
    EXPECT_NE(Restore(archive, first, 1), 0u);
  }
  EXPECT_EQ(Table(first).find("start="), std::string::npos) << Table(first);
  const std::string target = Blank(dir, "target.img", 96 * kMiB);
  ASSERT_EQ(Restore(archive, target, 1), 0u);
  EXPECT_EQ(Table(source), Table(target));
  EXPECT_EQ(Table(first).find("start="), std::string::npos) << Table(first);
}

TEST(RestoreEmulated, ATargetThatFailsAWriteGivesTheFileCodeAndLeavesTheArchiveAlone) {
  HostTest::TempDir dir;
  const std::string source = MakeMbrDisk(dir);
  const std::string archive = dir.Join("used");
  ASSERT_EQ(Backup(source, archive, false), 0u);
  const std::string before = Capture("cat " + Q(archive) + "* | b2sum");
  const std::string target = Blank(dir, "target.img", 96 * kMiB);
  RestoreOptions options;
  // Inside the FAT16 partition.
  options.failSector = 86016 + 100;
  options.failCode = 0x40005;
  EXPECT_EQ(Restore(archive, target, 1, options), 5u);
  EXPECT_EQ(Table(target).find("start="), std::string::npos) << Table(target);
  EXPECT_EQ(Capture("cat " + Q(archive) + "* | b2sum"), before);
  // A proxy error an earlier call left (an open that found nothing) is not
  // this call's: the result names the target's failure. It used to give
  // the earlier code.
  proxy_error = 0x40004;
  EXPECT_EQ(Restore(archive, target, 1, options), 5u);
  EXPECT_EQ(proxy_error, 0);
}

}  // namespace
