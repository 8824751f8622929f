// The disk-level backup of a VM through the library's own
// disk-administration engine: disk images made at run time with Debian's
// tools, backed up from a stand-in snapshot into a local directory and read
// back through the host's read road, sector for sector.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/backup_common.h"
#include "host/backup_reader.h"
#include "host/da_engine.h"
#include "host/disk_backup.h"
#include "host/proxy_local.h"
#include "host_test_util.h"
#include "resizer/backup/image_reader.h"
#include "testing/cancel_holder.h"
#include "testing/host_snapshot_standin.h"

namespace real_engine_test {

using HostTest::W;

// The library's own engine, watched: every call goes through to it, the
// computers it opens and closes and the disks selected are counted.
class WatchedEngine {
 public:
  static WatchedEngine*& Current() {
    static WatchedEngine* current = nullptr;
    return current;
  }
  WatchedEngine() {
    Current() = this;
    const Host::DaEngine table = {nullptr, nullptr, &SetProperty, nullptr, nullptr, nullptr};
    m_real = Host::InstallDaEngine(&table);
  }
  ~WatchedEngine() {
    Host::InstallDaEngine(&m_real);
    Current() = nullptr;
  }
  WatchedEngine(const WatchedEngine&) = delete;
  WatchedEngine& operator=(const WatchedEngine&) = delete;

  unsigned long long Get(da_property p) const { return m_real.getProperty(p); }
  unsigned int Set(da_property p, unsigned long long v) const { return m_real.setProperty(p, v); }

  unsigned int opens = 0, closes = 0;
  std::vector<unsigned long long> diskModes;
  std::vector<unsigned long long> partitionModes;

 private:
  static unsigned int SetProperty(da_property p, unsigned long long v) {
    WatchedEngine* e = Current();
    if (p == prop_open_emulated) ++e->opens;
    if (p == prop_close_computer) ++e->closes;
    if (p == prop_backup_disk) e->diskModes.push_back(v);
    if (p == prop_backup_part) e->partitionModes.push_back(v);
    return e->m_real.setProperty(p, v);
  }

  Host::DaEngine m_real{};
};

struct Call {
  HostTest::TempDir temp;
  std::string image;
  std::unique_ptr<Testing::StandInSnapshot> snapshot;
  std::unique_ptr<KBackupProxyLocal> dir;
  Common::WString name;
  CBackupInfo info{};

  // `script` makes the disk image at $IMG (run by bash, with `set -e`).
  explicit Call(const std::string& script) : image(temp.Join("disk.img")) {
    const std::string command = "cd '" + temp.Path() + "' && IMG='" + image + "' bash -ec '" + script + "' 2>&1";
    int status = -1;
    const std::string out = HostTest::Capture(command, &status);
    EXPECT_EQ(status, 0) << script << "\n" << out;
    snapshot = Testing::StandInSnapshot::Open(image);
    EXPECT_TRUE(snapshot);
    dir.reset(CreateLocalProxyDir(temp.Join("list.txt").c_str()));
    name = W(temp.Join("vm.kst"));
    info.archiveDir = dir.get();
    info.archiveName = name.c_str();
    info.compression = 1;
  }
  unsigned int Run() {
    HostLogStandIn_Clear();
    return DiskBackup_Emulated(&info, snapshot.get());
  }
  std::vector<std::string> Listed() const {
    std::vector<std::string> lines;
    std::ifstream in(temp.Join("list.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Disk 0 of the archive's last point read back through the host's read
  // road into `out`; the result code of the first call that fails.
  unsigned int ReadBack(const std::string& out) const {
    BackupHandle* handle = nullptr;
    unsigned int result = Backup_Open(temp.Join("vm.kst").c_str(), 0, &handle);
    if (result != 0) return result;
    CBackupDisk* disk = nullptr;
    unsigned long long sectors = 0, sectorSize = 0;
    result = BackupDisk_Open(handle, &disk, 0);
    if (result == 0) result = BackupDisk_GetSize(disk, &sectors);
    if (result == 0) result = BackupDisk_GetSectorSize(disk, &sectorSize);
    std::ofstream file(out, std::ios::binary);
    const unsigned long long step = 2048;
    std::vector<char> buffer(static_cast<std::size_t>(step * sectorSize));
    for (unsigned long long s = 0; result == 0 && s < sectors; s += step) {
      const unsigned long long n = std::min(step, sectors - s);
      result = BackupDisk_Read(disk, buffer.data(), s, static_cast<long long>(n));
      file.write(buffer.data(), static_cast<std::streamsize>(n * sectorSize));
    }
    if (disk != nullptr) BackupDisk_Close(disk);
    Backup_Close(handle);
    return result;
  }
  bool ReadsBackEqual() const {
    const std::string back = temp.Join("back.img");
    const unsigned int result = ReadBack(back);
    EXPECT_EQ(result, 0u);
    return result == 0 && HostTest::Run("cmp '" + image + "' '" + back + "'") == 0;
  }
};

bool Warned(const std::string& prefix, const std::string& naming) {
  for (const std::string& line : HostTest::LogLines())
    if (line.rfind(prefix, 0) == 0 && line.find(naming) != std::string::npos) return true;
  return false;
}

// Random bytes everywhere a file system leaves free, so a read-back that
// misses a sector shows.
const char kMbrFatExt2[] =
    "head -c 24M /dev/urandom > $IMG; printf \"label: dos\\n2048,16384,c\\n18432,,83\\n\" | sfdisk -q $IMG; "
    "mkfs.fat --offset 2048 $IMG 8192 >/dev/null; mkfs.ext2 -q -F -E offset=$((18432*512)) $IMG 14336";
const char kGptFatExt2[] =
    "head -c 24M /dev/urandom > $IMG; sgdisk -o -n 1:2048:18431 -t 1:0700 -n 2:18432:47070 -t 2:8300 $IMG "
    ">/dev/null; mkfs.fat --offset 2048 $IMG 8192 >/dev/null; mkfs.ext2 -q -F -E offset=$((18432*512)) $IMG 14000";

TEST(RealEngineDiskBackup, EverySectorOfAnMbrOrGptDiskReadsBackEqual) {
  Vantorell::Backup::Initer library;
  for (const char* script : {kMbrFatExt2, kGptFatExt2}) {
    Call call(script);
    ASSERT_TRUE(call.snapshot);
    call.info.rawMode = 1;
    WatchedEngine engine;
    ASSERT_EQ(call.Run(), 0u) << script;
    EXPECT_EQ(call.info.progressIterations, 1u + 2u) << script;
    EXPECT_EQ(engine.opens, 1u);
    EXPECT_EQ(engine.closes, 1u);
    EXPECT_EQ(engine.diskModes, std::vector<unsigned long long>{2}) << script;
    const std::vector<std::string> listed = call.Listed();
    ASSERT_FALSE(listed.empty()) << script;
    for (const std::string& volume : listed)
      EXPECT_EQ(HostTest::Run("test -s '" + call.temp.Join(volume) + "'"), 0) << volume;
    EXPECT_TRUE(call.ReadsBackEqual()) << script;
  }
}

TEST(RealEngineDiskBackup, PartitionsItCannotReadByFilesGoSectorBySectorWithAWarning) {
  Vantorell::Backup::Initer library;
  // A partition of random bytes (no file system) and an ext4 volume with a
  // feature the ext processor does not know (inline_data).
  Call call(
      "head -c 24M /dev/urandom > $IMG; printf \"label: dos\\n2048,8192,83\\n10240,,83\\n\" | sfdisk -q $IMG; "
      "truncate -s 11M ext.img; mkfs.ext4 -q -F -O inline_data ext.img; "
      "dd if=ext.img of=$IMG bs=512 seek=10240 conv=notrunc status=none");
  ASSERT_TRUE(call.snapshot);
  WatchedEngine engine;
  ASSERT_EQ(call.Run(), 0u);
  // The disk goes by used blocks, each of these partitions on its own
  // sector by sector.
  EXPECT_EQ(engine.diskModes, std::vector<unsigned long long>{1});
  EXPECT_EQ(engine.partitionModes, (std::vector<unsigned long long>{2, 2}));
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Raw mode: 1"));
  // Each partition is named by its number on its disk and its first
  // sector, never by the engine's identifier.
  for (const char* partition : {"partition 1 (first sector 2048) of disk ", "partition 2 (first sector 10240) of disk "})
    EXPECT_TRUE(Warned("1 vnt_backup: Warning: ", partition))
        << partition << testing::PrintToString(HostTest::LogLines());
  // The warning says, in the file system's words, what it did not know.
  EXPECT_TRUE(Warned("1 vnt_backup: Warning: ", "ext4 feature 'inline_data' (0x8000) is not known"))
      << testing::PrintToString(HostTest::LogLines());
  EXPECT_EQ(engine.closes, 1u);
  EXPECT_TRUE(call.ReadsBackEqual());
}

TEST(RealEngineDiskBackup, CancellingAfterTheFirstReadGivesFifteenAndAStaleFlagCancelsNothing) {
  Vantorell::Backup::Initer library;
  Call call(kMbrFatExt2);
  ASSERT_TRUE(call.snapshot);
  call.info.rawMode = 1;
  {
    WatchedEngine engine;
    Testing::CancelHolder holder;
    call.info.cancelHook = &holder;
    call.snapshot->OnRead([&holder](unsigned long long n) { holder.CountAndFire(n, 1); });
    EXPECT_EQ(call.Run(), 15u);
    EXPECT_EQ(holder.Fired(), 1u);
    EXPECT_EQ(holder.Detaches(), 1u);
    EXPECT_EQ(engine.opens, 1u);
    EXPECT_EQ(engine.closes, 1u) << "no computer is left open";
    EXPECT_EQ(engine.Get(prop_computer), 0u);
    call.snapshot->OnRead(nullptr);
    call.info.cancelHook = nullptr;
  }
  {
    WatchedEngine engine;
    engine.Set(prop_cancel_flag, 1);
    EXPECT_EQ(call.Run(), 0u) << "a flag left from an earlier call";
    EXPECT_EQ(engine.closes, 1u);
    EXPECT_TRUE(call.ReadsBackEqual());
  }
}

// The geometry the host reports for a disk is stored with it and comes back
// with the stored disk; a disk reported without one is stored with the
// default geometry, so that its backup opens again.
TEST(RealEngineDiskBackup, TheReportedGeometryIsStoredAndReadBack) {
  Vantorell::Backup::Initer library;
  struct Row {
    const char* what;
    unsigned char sectors, head;  // as the host's maximal locus holds them
    unsigned char storedSectors, storedHead;
  };
  for (const Row& row : {Row{"255 heads of 63 sectors", 63, 254, 63, 254}, Row{"one head", 63, 0, 63, 0},
                         Row{"no geometry", 0, 0, 63, 15}}) {
    SCOPED_TRACE(row.what);
    Call call(kMbrFatExt2);
    ASSERT_TRUE(call.snapshot);
    Fdisk::Locus locus;
    locus.sector = row.sectors;
    locus.head = row.head;
    call.snapshot->SetMaxLocus(locus);
    call.info.rawMode = 1;
    WatchedEngine engine;
    ASSERT_EQ(call.Run(), 0u);
    EXPECT_TRUE(call.ReadsBackEqual());
    CBackupInfo info{};
    info.archiveDir = call.info.archiveDir;
    info.archiveName = call.info.archiveName;
    ASSERT_EQ(Backup_GetDiskInfo(&info), 0u);
    EXPECT_EQ(info.diskParameters.SectorsPerTrack, row.storedSectors);
    EXPECT_EQ(info.diskParameters.Heads, row.storedHead);
    const unsigned long long last = call.snapshot->GetMaxAbsSector();
    EXPECT_EQ(info.diskParameters.Cylinders, last / (row.storedHead + 1u) / row.storedSectors);
    delete info.imageReader;
  }
}

TEST(RealEngineDiskBackup, AFailedSnapshotReadGivesOne) {
  Vantorell::Backup::Initer library;
  Call call(kMbrFatExt2);
  ASSERT_TRUE(call.snapshot);
  call.info.rawMode = 1;
  call.snapshot->FailSector(20000, 0x40001);
  WatchedEngine engine;
  EXPECT_EQ(call.Run(), 1u);
  EXPECT_EQ(engine.closes, 1u);
  EXPECT_EQ(engine.Get(prop_computer), 0u);
}

}  // namespace
