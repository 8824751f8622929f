// Reading a backup back through the host's exported calls: disks made at
// run time with the partitioning tools and mkfs, backed up into volume files
// by the image builder as the disk-level backup registers them, then opened
// with Backup_Open and read whole with BackupDisk_Read in reads of random
// sizes. The engine under the host is the archive road's model
// (archive_engine.h) over the real archive computer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive_engine.h"
#include "backup/archive_create.h"
#include "backup/archive_params.h"
#include "file/unix/posix_dir.h"
#include "host/backup_reader.h"
#include "host/image_builder.h"
#include "testing/host_driver.h"
#include "testing/hostlog/host_log_standin.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace read_back_test {

using Testing::Capture;
using Testing::RunShell;

constexpr unsigned int kMiB = 32;
constexpr unsigned long long kSectors = kMiB * 2048ull;

using Testing::Quote;

bool Logged(const std::string& prefix) {
  char buffer[4096];
  for (std::size_t i = 0; HostLogStandIn_Line(i, buffer, sizeof(buffer)); ++i)
    if (std::string(buffer).rfind(prefix, 0) == 0) return true;
  return false;
}

// A disk image of random bytes (free space is never zeros by chance), with
// a FAT and an ext2 partition holding files; the FAT also holds the
// clusters of a deleted file full of a marker.
struct Disk {
  bool gpt;
  std::string path;
  unsigned long long fatStart, extStart;
  unsigned long long partSectors = 16384;
};

void Fill(Testing::TempDir& dir, const std::string& name, std::size_t bytes, unsigned int seed) {
  std::mt19937 random(seed);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(dir.Join(name), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

Disk MakeDisk(Testing::TempDir& dir, bool gpt, const std::string& name = "disk.img") {
  Disk d{gpt, dir.Join(name), 2048, gpt ? 18432ull : 20480ull};
  const std::string img = Quote(d.path);
  EXPECT_EQ(RunShell("head -c " + std::to_string(kMiB) + "M /dev/urandom > " + img), 0);
  if (gpt) {
    EXPECT_EQ(RunShell("sgdisk -n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:8300 " + img + " >/dev/null 2>&1"), 0);
  } else {
    EXPECT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x5eed1234\\nstart=2048, size=16384, type=e\\n"
                       "start=18432, size=40960, type=5\\nstart=20480, size=16384, type=83\\n' | sfdisk -q " +
                       img + " >/dev/null 2>&1"),
              0);
  }
  const std::string fat = img + "@@" + std::to_string(d.fatStart * 512);
  EXPECT_EQ(RunShell("mkfs.fat -F 16 -s 1 --offset=" + std::to_string(d.fatStart) + " " + img + " 8192 >/dev/null 2>&1"), 0);
  EXPECT_EQ(RunShell("mkfs.ext2 -q -F -E offset=" + std::to_string(d.extStart * 512) + " " + img + " 8M >/dev/null 2>&1"),
            0);
  Fill(dir, "a.bin", 300000, 1);
  Fill(dir, "b.bin", 70000, 2);
  EXPECT_EQ(RunShell("yes DELETED-MARKER | head -c 200000 > " + Quote(dir.Join("junk.txt"))), 0);
  EXPECT_EQ(RunShell("mcopy -i " + fat + " " + Quote(dir.Join("a.bin")) + " " + Quote(dir.Join("b.bin")) + " " +
                     Quote(dir.Join("junk.txt")) + " :: && mdel -i " + fat + " ::junk.txt"),
            0);
  return d;
}

// Backs the image up as the disk-level backup registers it: level 1 keeps
// the used blocks, level 2 every sector. Appends a point when `append`.
void BackUp(const std::string& image, const std::string& archive, unsigned int level, bool append = false) {
  Testing::HostDriver driver;
  emulated_computer* computer = driver.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  std::unique_ptr<rio_dir> dir(new posix_dir(archive.substr(0, archive.rfind('/'))));
  const Common::WString name = Common::Utf8ToWString(archive.substr(archive.rfind('/') + 1));
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.compression = 1;
  info.append = append ? 1 : 0;
  std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
  ASSERT_EQ(Testing::HostDriver::BackupComputerInto(computer, *builder, level).GetCode(), 0u);
}

// A backup opened and its disk 0 opened, closed again at the end.
struct Opened {
  BackupHandle* handle = nullptr;
  CBackupDisk* disk = nullptr;
  unsigned int result = 0;
  unsigned long long size = 0;

  Opened(const std::string& archive, unsigned int pit) {
    HostLogStandIn_Clear();
    result = Backup_Open(archive.c_str(), pit, &handle);
    if (result != 0) return;
    unsigned int count = 0;
    EXPECT_EQ(Backup_GetDisksCount(handle, &count), 0u);
    EXPECT_EQ(count, 1u);
    result = BackupDisk_Open(handle, &disk, 0);
    if (result != 0) return;
    unsigned long long sectorSize = 0;
    EXPECT_EQ(BackupDisk_GetSize(disk, &size), 0u);
    EXPECT_EQ(BackupDisk_GetSectorSize(disk, &sectorSize), 0u);
    EXPECT_EQ(sectorSize, 512u);
  }
  ~Opened() {
    if (disk) {
      EXPECT_EQ(BackupDisk_Close(disk), 0u);
    }
    if (handle) {
      EXPECT_EQ(Backup_Close(handle), 0u);
    }
  }
  std::string Read(unsigned long long sector, unsigned long long count, unsigned int* r = nullptr) {
    std::string data(count * 512, '\x5a');
    const unsigned int got = BackupDisk_Read(disk, data.data(), sector, static_cast<long long>(count));
    if (r) *r = got;
    return data;
  }
};

// Reads disk 0 of the archive at `pit` whole into `out` in reads of random
// sizes from 1 sector to 8 MiB.
unsigned int ReadAll(const std::string& archive, unsigned int pit, const std::string& out, unsigned int seed = 7) {
  Opened o(archive, pit);
  if (o.result != 0) return o.result;
  std::mt19937 random(seed);
  std::vector<char> buffer(8u << 20);
  std::ofstream file(out, std::ios::binary);
  for (unsigned long long at = 0; at < o.size;) {
    unsigned long long n = 1 + random() % 16384;
    if (random() % 4 == 0) n = 1 + random() % 8;
    n = std::min(n, o.size - at);
    if (const unsigned int r = BackupDisk_Read(o.disk, buffer.data(), at, static_cast<long long>(n)); r != 0) return r;
    file.write(buffer.data(), static_cast<std::streamsize>(n * 512));
    at += n;
  }
  return 0;
}

std::string Sectors(const std::string& image, unsigned long long sector, unsigned long long count) {
  std::ifstream in(image, std::ios::binary);
  std::string data(count * 512, '\0');
  in.seekg(static_cast<std::streamoff>(sector * 512));
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

bool Zeros(const std::string& data) { return data.find_first_not_of('\0') == std::string::npos; }

unsigned long long ArchiveBytes(const std::string& archive) {
  return std::stoull(Capture("du -b --apparent-size -c " + Quote(archive) + "* | tail -1 | cut -f1"));
}

std::string Partition(const Testing::TempDir& dir, const std::string& image, unsigned long long start,
                      unsigned long long sectors, const std::string& name) {
  const std::string out = dir.Join(name);
  EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(out) + " bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(start) +
                     " * 512)) count=$((" + std::to_string(sectors) + " * 512)) status=none"),
            0);
  return out;
}

// The partition scheme as the tools print it, without the lines that name
// the file.
std::string Scheme(const Disk& d, const std::string& image) {
  if (d.gpt) return Capture("sgdisk -p " + Quote(image) + " 2>&1 | grep -v '^Disk " + image + "'");
  return Capture("sfdisk -d " + Quote(image) + " | sed 's|" + image + "|X|'");
}

// The used-block image of a FAT keeps its active FAT only; the read-back
// shows every copy as the active one, as a restore writes them.
void CheckFat(const std::string& fat) {
  EXPECT_EQ(RunShell("fsck.fat -n " + Quote(fat) + " >/dev/null"), 0) << Capture("fsck.fat -n " + Quote(fat) + " 2>&1");
  const unsigned long long reserved = std::stoull(Capture("od -An -tu2 -j14 -N2 " + Quote(fat)));
  const unsigned long long perFat = std::stoull(Capture("od -An -tu2 -j22 -N2 " + Quote(fat)));
  EXPECT_EQ(RunShell("cmp -s -n " + std::to_string(perFat * 512) + " -i " + std::to_string(reserved * 512) + ":" +
                     std::to_string((reserved + perFat) * 512) + " " + Quote(fat) + " " + Quote(fat)),
            0)
      << "FAT copies";
}

class ReadBack : public testing::TestWithParam<bool> {};

TEST_P(ReadBack, EverySectorWithRawModeAndUsedBlocksOtherwise) {
  Testing::TempDir dir;
  const Disk d = MakeDisk(dir, GetParam());
  const std::string raw = dir.Join("raw.kst"), used = dir.Join("used.kst");
  BackUp(d.path, raw, 2);
  BackUp(d.path, used, 1);
  HostEngineTest::ArchiveEngine engine;

  const std::string rawOut = dir.Join("raw-out.img");
  ASSERT_EQ(ReadAll(raw, 0, rawOut), 0u);
  EXPECT_EQ(RunShell("qemu-img compare -q -f raw -F raw " + Quote(d.path) + " " + Quote(rawOut)), 0);

  const std::string out = dir.Join("out.img");
  ASSERT_EQ(ReadAll(used, 0, out, 11), 0u);
  EXPECT_EQ(Scheme(d, out), Scheme(d, d.path));
  EXPECT_NE(Scheme(d, out), "");
  // The backup GPT, which the archive does not store, reads as a restore
  // writes it.
  if (d.gpt) {
    EXPECT_EQ(RunShell("sgdisk -v " + Quote(out) + " | grep -q 'No problems found'"), 0)
        << Capture("sgdisk -v " + Quote(out));
  }
  const std::string fat = Partition(dir, out, d.fatStart, d.partSectors, "fat.img");
  for (const char* file : {"a.bin", "b.bin"}) {
    const std::string back = dir.Join(std::string("back-") + file);
    ASSERT_EQ(RunShell("mcopy -n -i " + Quote(fat) + " ::" + file + " " + Quote(back)), 0);
    EXPECT_EQ(RunShell("cmp -s " + Quote(back) + " " + Quote(dir.Join(file))), 0) << file;
  }
  // The deleted file's clusters are free: kept in the raw archive, zeros
  // in the used-block one.
  const std::string fatSource = Partition(dir, d.path, d.fatStart, d.partSectors, "fat-source.img");
  EXPECT_NE(Capture("grep -c DELETED-MARKER " + Quote(fatSource)), "0\n");
  EXPECT_EQ(Capture("grep -c DELETED-MARKER " + Quote(fat)), "0\n");
  CheckFat(fat);
  const std::string ext = Partition(dir, out, d.extStart, d.partSectors, "ext.img");
  EXPECT_EQ(RunShell("e2fsck -fn " + Quote(ext) + " >/dev/null 2>&1"), 0);
  EXPECT_LT(ArchiveBytes(used), ArchiveBytes(raw));
  EXPECT_EQ(engine.OpenComputers(), 0u) << "every handle closed its computer";
}

TEST_P(ReadBack, TheMapAtItsEdges) {
  Testing::TempDir dir;
  const Disk d = MakeDisk(dir, GetParam());
  const std::string used = dir.Join("used.kst");
  BackUp(d.path, used, 1);
  HostEngineTest::ArchiveEngine engine;
  Opened o(used, 0);
  ASSERT_EQ(o.result, 0u);
  EXPECT_EQ(o.size, kSectors);

  // Across the end of the ext2 partition into free space, in one call:
  // the image's sectors, then zeros where the source holds random bytes.
  const unsigned long long end = d.extStart + d.partSectors;
  unsigned int r = 99;
  const std::string across = o.Read(end - 4, 10, &r);
  ASSERT_EQ(r, 0u);
  EXPECT_EQ(across.substr(0, 4 * 512), Sectors(d.path, end - 4, 4));
  EXPECT_TRUE(Zeros(across.substr(4 * 512)));
  EXPECT_FALSE(Zeros(Sectors(d.path, end, 6)));

  // Sectors 0 to 62: on MBR the archive disk's (the stored sectors before
  // the first partition); on GPT the protective MBR, then the main scheme's
  // extent (1 to 33), then the archive disk's again.
  const std::string head = o.Read(0, 63, &r);
  ASSERT_EQ(r, 0u);
  unsigned long long from = 0, run = 0;
  ASSERT_FALSE(o.disk->GetExtents().empty());
  if (d.gpt) {
    const CBackupDisk::Extent& main = o.disk->GetExtents()[0];
    EXPECT_EQ(main.first, 1u);
    EXPECT_EQ(main.last, 33u);
    EXPECT_EQ(main.source, nullptr);
    EXPECT_NE(o.disk->FindStorage(1, 62, from, run), nullptr);
    EXPECT_EQ(run, 33u);
    EXPECT_EQ(head, Sectors(d.path, 0, 63));
  } else {
    EXPECT_NE(o.disk->FindStorage(0, 63, from, run), nullptr) << "the MBR's table holder";
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(head, Sectors(d.path, 0, 63));
  }

  // The last sector, and one more.
  EXPECT_EQ(o.Read(kSectors - 1, 1, &r).size(), 512u);
  EXPECT_EQ(r, 0u);
  o.Read(kSectors - 1, 2, &r);
  EXPECT_EQ(r, 65u);
  o.Read(kSectors, 1, &r);
  EXPECT_EQ(r, 65u);
  // A disk index equal to the disk count.
  CBackupDisk* none = reinterpret_cast<CBackupDisk*>(1);
  HostLogStandIn_Clear();
  EXPECT_EQ(BackupDisk_Open(o.handle, &none, 1), 38u);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(Logged("0 vnt_backup: No disk 1"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, ReadBack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Gpt" : "Mbr"; });

TEST(ReadBackPoints, EachPointReadsItsOwnContents) {
  Testing::TempDir dir;
  const Disk d = MakeDisk(dir, false);
  const std::string archive = dir.Join("vm.kst");
  BackUp(d.path, archive, 1);
  const std::string fat = Quote(d.path) + "@@" + std::to_string(d.fatStart * 512);
  Fill(dir, "c.bin", 50000, 3);
  ASSERT_EQ(RunShell("mdel -i " + fat + " ::b.bin && mcopy -i " + fat + " " + Quote(dir.Join("c.bin")) + " ::"), 0);
  BackUp(d.path, archive, 1, true);

  HostEngineTest::ArchiveEngine engine;
  struct Case {
    unsigned int pit;
    const char* present;
    const char* absent;
  };
  for (const Case& c : {Case{1, "b.bin", "c.bin"}, Case{2, "c.bin", "b.bin"}, Case{0, "c.bin", "b.bin"}}) {
    const std::string out = dir.Join("out" + std::to_string(c.pit) + ".img");
    ASSERT_EQ(ReadAll(archive, c.pit, out), 0u) << c.pit;
    const std::string part = Quote(out) + "@@" + std::to_string(d.fatStart * 512);
    const std::string back = dir.Join("back.bin");
    EXPECT_EQ(RunShell("mcopy -n -i " + part + " ::" + c.present + " " + Quote(back) + " && cmp -s " + Quote(back) +
                       " " + Quote(dir.Join(c.present))),
              0)
        << "point " << c.pit;
    EXPECT_NE(RunShell("mdir -i " + part + " ::" + c.absent + " >/dev/null 2>&1"), 0) << "point " << c.pit;
  }
  BackupHandle* handle = reinterpret_cast<BackupHandle*>(1);
  HostLogStandIn_Clear();
  EXPECT_EQ(Backup_Open(archive.c_str(), 3, &handle), 64u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Logged("2 vnt_backup: The archive holds no point in time 3"));
  EXPECT_FALSE(Logged("0 vnt_backup: Failed to set archive computer"));
  EXPECT_EQ(engine.OpenComputers(), 0u) << "the computer of a point that is not there is closed";

  // The host's record: the stored disk with its number of sectors.
  std::unique_ptr<rio_dir> root(new posix_dir(dir.Path()));
  const Common::WString name = Common::Utf8ToWString("vm.kst");
  CBackupInfo info{};
  info.archiveDir = root.get();
  info.archiveName = name.c_str();
  ASSERT_EQ(Backup_GetDiskInfoEx(&info, 0), 0u);
  EXPECT_EQ(info.diskParameters.LastSector, kSectors);
  EXPECT_EQ(info.diskParameters.SectorSize, 512u);
  delete info.imageReader;
}

}  // namespace

namespace read_back_test {

bool LoggedAtZero() {
  char buffer[4096];
  for (std::size_t i = 0; HostLogStandIn_Line(i, buffer, sizeof(buffer)); ++i)
    if (std::string(buffer).rfind("0 vnt_backup: ", 0) == 0) return true;
  return false;
}

// Opens the archive and reads its first disk whole; the first non-zero
// result of the calls.
unsigned int OpenAndRead(const std::string& archive, const Testing::TempDir& dir) {
  HostLogStandIn_Clear();
  return ReadAll(archive, 0, dir.Join("damaged-out.img"));
}

TEST(ReadBackDamage, DamagedVolumesGiveACodeAndALoggedCause) {
  Testing::TempDir dir;
  const Disk d = MakeDisk(dir, false);
  Testing::HostDriver driver;
  emulated_computer* computer = driver.OpenEmulated({d.path});
  ASSERT_NE(computer, nullptr);
  // A sector-by-sector archive split into volumes of 4 MiB.
  const std::string split = dir.Join("split/vm.kst");
  ASSERT_EQ(RunShell("mkdir -p " + Quote(dir.Join("split"))), 0);
  {
    std::unique_ptr<rio_dir> root(new posix_dir(dir.Join("split")));
    MultiFileArchiveParameters parameters;
    parameters.splitSize = 4ll << 20;
    const Common::WString name = Common::Utf8ToWString("vm.kst");
    o_file* writer = CreateMultiFileArchive(root.get(), name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters);
    ASSERT_NE(writer, nullptr);
    BackupImageBuilder* made = nullptr;
    ASSERT_EQ(BackupImageBuilder::Create(writer, made).GetCode(), 0u);
    std::unique_ptr<BackupImageBuilder> builder(made);
    ASSERT_EQ(Testing::HostDriver::BackupComputerInto(computer, *builder, 2).GetCode(), 0u);
  }
  const std::string single = dir.Join("vm.kst");
  BackUp(d.path, single, 1);
  HostEngineTest::ArchiveEngine engine;
  ASSERT_EQ(ReadAll(split, 0, dir.Join("split-out.img")), 0u) << "the undamaged split archive reads";

  const std::string volumes = Capture("ls " + Quote(dir.Join("split")) + " | grep -v '^vm.kst$' | sort -V");
  ASSERT_GE(std::count(volumes.begin(), volumes.end(), '\n'), 3) << volumes;
  const std::string middle = Capture("ls " + Quote(dir.Join("split")) + " | grep -v '^vm.kst$' | sort -V | sed -n 2p");
  struct Case {
    const char* what;
    std::string command;
    std::string archive;
  };
  const std::size_t size = std::stoull(Capture("stat -c %s " + Quote(single)));
  const std::vector<Case> cases = {
      {"a missing middle volume", "rm " + Quote(dir.Join("split/" + middle.substr(0, middle.size() - 1))), split},
      {"a truncated volume", "truncate -s " + std::to_string(size / 2) + " " + Quote(single), single},
      {"bytes flipped in the middle", "head -c 65536 /dev/urandom | dd of=" + Quote(single) + " bs=1 seek=" +
                                          std::to_string(size / 2) + " conv=notrunc status=none",
       single},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunShell(c.command), 0) << c.what;
    EXPECT_NE(OpenAndRead(c.archive, dir), 0u) << c.what;
    EXPECT_TRUE(LoggedAtZero()) << c.what;
    EXPECT_EQ(engine.OpenComputers(), 0u) << c.what;
    BackUp(d.path, single, 1);
  }
}

// A disk stored without sectors, with `edit` applied to its description.
std::string StoreDescriptionOnly(const Testing::TempDir& dir, void (*edit)(HardDiskParameters&)) {
  struct Blank : Fdisk::SimpleDisk {
    Blank() {
      m_sectorSize = 512;
      m_maxAbsSector = 4095;
    }
    Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return Common::Error(); }
  } blank;
  std::unique_ptr<rio_dir> root(new posix_dir(dir.Path()));
  const Common::WString name = Common::Utf8ToWString("odd.kst");
  CBackupInfo info{};
  info.archiveDir = root.get();
  info.archiveName = name.c_str();
  std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
  HardDiskParameters hd;
  hd.Number = 1;
  hd.SectorSize = 512;
  hd.LastSector = 4095;
  hd.Heads = 255;
  hd.SectorsPerTrack = 63;
  edit(hd);
  const unsigned long long ranges[2] = {0, 4096};
  builder->BackupHardDisk(0, &blank, hd, ranges, 0, false);
  EXPECT_EQ(builder->CommitBackup(nullptr, nullptr, nullptr).GetCode(), 0u);
  return dir.Join("odd.kst");
}

TEST(ReadBackDamage, ADiskTheArchiveCannotVouchForIsNeverRead) {
  Testing::TempDir dir;
  HostEngineTest::ArchiveEngine engine;
  for (unsigned int sectorSize : {3000u, 0u}) {
    static unsigned int size;
    size = sectorSize;
    const std::string archive = StoreDescriptionOnly(dir, [](HardDiskParameters& hd) { hd.SectorSize = size; });
    Opened o(archive, 0);
    EXPECT_EQ(o.result, 64u) << sectorSize;
    EXPECT_EQ(o.disk, nullptr);
    EXPECT_TRUE(Logged("0 vnt_backup: Disk 0 cannot be read: the archive gives no sectors for it")) << sectorSize;
  }
}

TEST(ReadBackDamage, ADiskLeftOpenAfterItsBackupIsClosedNoLongerReads) {
  Testing::TempDir dir;
  const Disk d = MakeDisk(dir, false);
  const std::string used = dir.Join("used.kst");
  BackUp(d.path, used, 1);
  HostEngineTest::ArchiveEngine engine;
  BackupHandle* handle = nullptr;
  ASSERT_EQ(Backup_Open(used.c_str(), 0, &handle), 0u);
  CBackupDisk* first = nullptr;
  CBackupDisk* second = nullptr;
  ASSERT_EQ(BackupDisk_Open(handle, &first, 0), 0u);
  ASSERT_EQ(BackupDisk_Open(handle, &second, 0), 0u);
  std::string buffer(512 * 16, '\0');
  EXPECT_EQ(BackupDisk_Read(second, buffer.data(), 2048, 16), 0u);
  EXPECT_EQ(BackupDisk_Close(second), 0u);
  EXPECT_EQ(Backup_Close(handle), 0u);
  EXPECT_EQ(engine.OpenComputers(), 0u);
  HostLogStandIn_Clear();
  // The partition's image went with the computer: the read fails, never
  // touching it (the sanitizer build watches).
  EXPECT_EQ(BackupDisk_Read(first, buffer.data(), 2048, 16), 64u);
  bool logged = false;
  char line[4096];
  for (std::size_t i = 0; HostLogStandIn_Line(i, line, sizeof(line)); ++i)
    logged |= std::string(line).find("after its backup was closed") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(BackupDisk_Close(first), 0u);
}

TEST(ReadBackDamage, APartitionWithoutHolderOrImageFailsTheOpen) {
  Testing::TempDir dir;
  const Disk d = MakeDisk(dir, true);
  const std::string used = dir.Join("used.kst");
  BackUp(d.path, used, 1);
  {
    HostEngineTest::ArchiveEngine engine;
    engine.dropPartitionHolder = true;
    Opened o(used, 0);
    EXPECT_EQ(o.result, 64u);
    EXPECT_TRUE(Logged("0 vnt_backup: Parition 0:0 without holder"));
  }
  {
    HostEngineTest::ArchiveEngine engine;
    engine.partitionsWithoutImage = true;
    Opened o(used, 0);
    EXPECT_EQ(o.result, 64u);
    EXPECT_TRUE(Logged("0 vnt_backup: Partition 0:0 at sector 2048 of disk 0 has no readable image"));
    EXPECT_EQ(o.disk, nullptr) << "never read as zeros or as the archive disk's sectors";
  }
}

}  // namespace
