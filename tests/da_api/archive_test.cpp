// Archive computers and archive disks over archives that the image writer
// made from disk images partitioned by the real tools, opened as a host
// opens a backup through the host-like driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_errors.h"
#include "da_api/da_helpers.h"
#include "da_api/emulated_computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/commit.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "file/file_error.h"
#include "resizer/backup/image_reader.h"
#include "testing/fdisk_disks.h"
#include "testing/host_driver.h"
#include "tests/da_api/forwarding_reader.h"

namespace archive_test {

using Testing::HostDriver;

constexpr unsigned int kInjected = 0x102801;

resizer::BackupImageReader* Reader(const std::string& bytes) {
  resizer::BackupImageReader* reader = nullptr;
  EXPECT_TRUE(resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), reader).IsSuccess());
  return reader;
}

// Random bytes over `sectors` sectors of the image from `start`.
void FillRandom(const std::string& image, unsigned long long start, unsigned long long sectors) {
  ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(sectors * 512) + " /dev/urandom | dd of='" + image +
                              "' bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none"),
            0);
}

// Every sector of the device into a file.
std::string Dump(HostDriver& host, Fdisk::SimpleDisk& device, const std::string& name) {
  const unsigned long long sectors = device.GetMaxAbsSector() + 1;
  const unsigned int size = device.GetSectorSize();
  std::vector<unsigned char> bytes(sectors * size);
  const Common::Error e = device.IoOp(Fdisk::DiskOpRead, 0, bytes.data(), sectors);
  EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
  const std::string path = host.Dir().Join(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// cmp of the whole file against the image from sector `start`.
// cmp of `sectors` sectors of the file from sector `from` against the image
// from sector `start` + `from`.
int CompareWithImage(const std::string& file, const std::string& image, unsigned long long start,
                     unsigned long long sectors, unsigned long long from = 0) {
  return Testing::RunShell("cmp -s -n " + std::to_string(sectors * 512) + " -i " + std::to_string(from * 512) + ":" +
                           std::to_string((start + from) * 512) + " '" + file + "' '" + image + "'");
}

// The FAT16 areas of a volume with two FATs whose boot sector is at
// `start`: where the second FAT, the root directory and the data area begin.
struct FatAreas {
  unsigned long long secondFat = 0;
  unsigned long long root = 0;
  unsigned long long data = 0;
};
FatAreas ReadFatAreas(const std::string& image, unsigned long long start) {
  const std::vector<unsigned char> boot = Testing::ReadFile(image, start * 512, 512);
  FatAreas a;
  const unsigned long long reserved = Common::LoadLE16(&boot[14]);
  const unsigned long long fat = Common::LoadLE16(&boot[22]);
  EXPECT_EQ(boot[16], 2);
  a.secondFat = reserved + fat;
  a.root = reserved + 2 * fat;
  a.data = a.root + (Common::LoadLE16(&boot[17]) * 32ull + 511) / 512;
  return a;
}

std::vector<holder*> Partitions(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) out.push_back(h);
  return out;
}

std::vector<stddisk*> Disks(da_computer* computer) {
  std::vector<stddisk*> out;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) out.push_back(d);
  return out;
}

std::string GuidText(const FdiskGuid* guid) {
  if (!guid) return "none";
  char text[40];
  const unsigned char* b = guid->Bytes();
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", b[i]);
  return text;
}

// ---- the archive computer over real disks ----

// One backup for the whole suite: an MBR disk by sfdisk (a FAT16 primary
// with a file, an extended partition with an ext2 logical, a raw primary
// of type 0x07) and a GPT disk by sgdisk with two raw partitions, opened as an emulated computer, backed up
// by the writer and opened again as an archive computer.
class ArchiveOfRealDisks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    HostDriver& host = shared->host;
    shared->mbr = host.MakeSfdiskImage("mbr.img", 48,
                                       "label: dos\\nlabel-id: 0x1a2b3c4d\\n"
                                       "start=2048, size=65536, type=6, bootable\\n"
                                       "start=67584, size=16384, type=5\\n"
                                       "start=69632, size=8192, type=83\\n"
                                       "start=86016, size=8192, type=7\\n");
    shared->gpt = host.MakeGptImage("gpt.img");
    ASSERT_TRUE(host.ToolsOk());
    const std::string file = host.Dir().Join("file.bin");
    ASSERT_EQ(Testing::RunShell("mkfs.fat -F 16 --offset 2048 '" + shared->mbr + "' 32768 >/dev/null 2>&1 && head -c 300000 "
                                "/dev/urandom > '" + file + "' && mcopy -i '" + shared->mbr + "@@1048576' '" + file +
                                "' ::file.bin"),
              0);
    // An ext2 volume with a file on the logical partition, made apart and
    // copied in.
    const std::string ext2 = host.Dir().Join("ext2.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 4M '" + ext2 + "' && mkfs.ext2 -q -F -b 1024 '" + ext2 +
                                "' && debugfs -w -R 'write " + file + " file.bin' '" + ext2 +
                                "' >/dev/null 2>&1 && dd if='" + ext2 + "' of='" + shared->mbr +
                                "' bs=512 seek=69632 conv=notrunc status=none"),
              0);
    // The other partitions hold no file system: they are kept sector for
    // sector.
    FillRandom(shared->mbr, 86016, 2048);
    for (unsigned int n : {1u, 2u}) FillRandom(shared->gpt, HostDriver::SgdiskPartition(shared->gpt, n).start, 2048);
    shared->source = host.OpenEmulated({shared->mbr, shared->gpt});
    ASSERT_NE(shared->source, nullptr);
    Common::Error error;
    shared->bytes = host.BackupComputer(shared->source, &error);
    ASSERT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(shared, nullptr);
    ASSERT_FALSE(shared->bytes.empty());
    Common::Error error;
    archive = shared->host.OpenArchive(shared->bytes, &error);
    ASSERT_NE(archive, nullptr) << std::hex << error.GetCode();
  }
  void TearDown() override {
    if (archive && GetLoadedComputers().Contains(archive)) archive->Destroy();
  }

  struct Shared {
    HostDriver host;
    std::string mbr;
    std::string gpt;
    std::string bytes;
    emulated_computer* source = nullptr;
  };
  static Shared* shared;
  archive_computer* archive = nullptr;
};

ArchiveOfRealDisks::Shared* ArchiveOfRealDisks::shared = nullptr;

TEST_F(ArchiveOfRealDisks, DisksAndPartitionsAreThoseStored) {
  EXPECT_TRUE(IsComputerArchive(archive));
  EXPECT_FALSE(IsComputerArchive(shared->source));
  EXPECT_EQ(GetArchiveLastPitIndex(archive), 0);
  EXPECT_TRUE(archive->GetStartupFlags() & 0x20);
  EXPECT_TRUE(archive->GetCommonError().IsSuccess());

  const std::vector<stddisk*> stored = Disks(archive);
  const std::vector<stddisk*> original = Disks(shared->source);
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    stddisk* a = stored[i];
    stddisk* o = original[i];
    ASSERT_TRUE(IsArchive(a));
    EXPECT_EQ(a->GetNumber(), i + 1);
    EXPECT_EQ(GetArchivePitIndex(a), 0u);
    EXPECT_TRUE(HasBackupImageIndex(a));
    EXPECT_EQ(a->GetMaxAbsSector(), o->GetMaxAbsSector());
    EXPECT_EQ(a->GetSectorSize(), o->GetSectorSize());
    EXPECT_EQ(a->GetNtSerial(), o->GetNtSerial());
    EXPECT_EQ(GuidText(a->GetGptGuid(0)), GuidText(o->GetGptGuid(0)));
    EXPECT_EQ(a->GetPSType(0), i == 0 ? 2u : 8u);
    EXPECT_STREQ(a->GetModel(), o->GetModel());
    EXPECT_EQ(a->GetBiosNumber(), o->GetBiosNumber());
    EXPECT_TRUE(a->IsCopied());

    const std::vector<holder*> parts = Partitions(a);
    const std::vector<holder*> want = Partitions(o);
    ASSERT_EQ(parts.size(), want.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      SCOPED_TRACE(k);
      const holder* p = parts[k];
      const holder* w = want[k];
      ASSERT_TRUE(IsArchive(p));
      if (k > 0) {
        EXPECT_LT(parts[k - 1]->GetStart(), p->GetStart());
      }
      EXPECT_EQ(p->GetStart(), w->GetStart());
      EXPECT_EQ(p->GetSize(), w->GetSize());
      EXPECT_EQ(p->GetPartitionType(), GetEffectiveMbrType(w, nullptr));
      EXPECT_NE(p->GetPartitionType(), 0);
      EXPECT_EQ(p->IsPrimary(), w->IsPrimary());
      EXPECT_EQ(p->IsActive(), w->IsActive());
      EXPECT_EQ(GuidText(p->GetGptPartitionType()), GuidText(w->GetGptPartitionType()));
      EXPECT_EQ(GuidText(p->GetPartVolGuid()), GuidText(w->GetPartVolGuid()));
      for (unsigned int order = 0; order < 8; ++order)
        EXPECT_EQ(p->GetLetter(static_cast<letter_order>(order)), w->GetLetter(static_cast<letter_order>(order)))
            << order;
      EXPECT_EQ(p->GetIoDisk(), nullptr);
      EXPECT_EQ(GetBackupImageReader(p), archive->GetReader());
      EXPECT_NE(GetBackupImageIndex(p), 0u);
      // Only the file-system partitions are imaged by their used blocks.
      EXPECT_EQ(GetBackupNoSbs(p), i == 0 && k < 2);
      const std::shared_ptr<virt_fs> view = GetVirtFs(p);
      ASSERT_TRUE(view);
      ASSERT_NE(view->GetRealFs(), nullptr);
      EXPECT_EQ(view->FirstSector, w->GetStart());
    }
  }
}

TEST_F(ArchiveOfRealDisks, PartitionImagesReadEqualToTheSource) {
  unsigned int n = 0;
  for (stddisk* disk : Disks(archive)) {
    const std::string image = disk->GetNumber() == 1 ? shared->mbr : shared->gpt;
    for (holder* p : Partitions(disk)) {
      SCOPED_TRACE(p->GetStart());
      std::unique_ptr<Fdisk::SimpleDisk> device = p->GetArchiveRawFS();
      ASSERT_TRUE(device);
      EXPECT_EQ(device->GetMaxAbsSector() + 1, p->GetSize());
      const std::string file = Dump(shared->host, *device, "part-" + std::to_string(n++));
      if (p->GetPartitionType() != 0x06) {
        EXPECT_EQ(CompareWithImage(file, image, p->GetStart(), p->GetSize()), 0);
        continue;
      }
      // The FAT image holds the boot area, the active FAT, the root and the
      // used clusters; the other FAT copy is made again by a restore.
      const FatAreas fat = ReadFatAreas(image, p->GetStart());
      ASSERT_GT(fat.data, fat.secondFat);
      EXPECT_EQ(CompareWithImage(file, image, p->GetStart(), fat.secondFat), 0);
      EXPECT_EQ(CompareWithImage(file, image, p->GetStart(), p->GetSize() - fat.root, fat.root), 0);
    }
  }
  EXPECT_GE(n, 5u);
}

TEST_F(ArchiveOfRealDisks, PlainDisksReadTheStoredStructuresAsTheSourceHasThem) {
  const std::vector<stddisk*> stored = Disks(archive);
  const std::vector<stddisk*> original = Disks(shared->source);
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    stddisk* disk = stored[i];
    stddisk* o = original[i];
    const std::string image = i == 0 ? shared->mbr : shared->gpt;
    arc_pln_disk* plain = GetArcPlnDisk(disk);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(GetArcPlnDisk(disk), plain);
    EXPECT_EQ(plain->GetMaxAbsSector(), o->GetMaxAbsSector());
    EXPECT_EQ(plain->GetSectorSize(), o->GetSectorSize());
    EXPECT_TRUE(plain->IsPresent());

    // What the writer stored (the partition structures) reads as on the
    // source, through the plain disk and through the archive disk.
    unsigned int count = 0;
    std::unique_ptr<unsigned long long[]> pairs(GetPartStrucArray(o, count, false, false));
    ASSERT_GT(count, 0u);
    for (unsigned int k = 0; k + 1 < count; k += 2) {
      const unsigned long long first = pairs[k];
      const unsigned long long n = pairs[k + 1];
      SCOPED_TRACE(first);
      std::vector<unsigned char> bytes(n * 512);
      ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpRead, first, bytes.data(), n).IsSuccess());
      const std::string file = shared->host.Dir().Join("structure-" + std::to_string(i) + "-" + std::to_string(k));
      {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      EXPECT_EQ(CompareWithImage(file, image, first, n), 0);
    }
    // A sector the image does not store is refused, never made up.
    holder* part = Partitions(o).at(0);
    unsigned char sector[512];
    const Common::Error missing = disk->IoOp(Fdisk::DiskOpRead, part->GetStart() + 1, sector, 1);
    EXPECT_EQ(missing.GetCode(), DaError::kArcPlnFailed);
    EXPECT_TRUE(missing.Contains(kSectorNotInImageCode));

    // The plain disk's own walk over the stored tables built the source's
    // partitions into its structure.
    std::vector<std::pair<unsigned long long, unsigned long long>> found;
    AllPSHolderIterator it(plain, kIterPlain, nullptr);
    do {
      if (it.Do() || it.GetType() == 0) continue;
      if (holder* h = it.GetHolderPtr(); h && h->IsPartition()) found.emplace_back(h->GetStart(), h->GetSize());
    } while (it.While(nullptr, nullptr));
    std::sort(found.begin(), found.end());
    std::vector<std::pair<unsigned long long, unsigned long long>> want;
    for (holder* h : Partitions(o)) want.emplace_back(h->GetStart(), h->GetSize());
    EXPECT_EQ(found, want);
    EXPECT_EQ(disk->GetNtSerial(), o->GetNtSerial());
  }
}

TEST_F(ArchiveOfRealDisks, RestoredPartitionsEqualTheSource) {
  HostDriver& host = shared->host;
  const std::string target = host.MakeBlankImage("target.img", 48);
  std::unique_ptr<Testing::FileDisk> device = Testing::FileDisk::Open(target);
  ASSERT_TRUE(device);
  stddisk* disk = archive->GetDisks().GetFirst();
  for (holder* h : Partitions(disk)) {
    SCOPED_TRACE(h->GetStart());
    PartitionParameters params;
    SetArea(&params, device.get(), h->GetStart(), h->GetSize());
    FormatParameters format;
    const Common::Error e = RestorePartition(archive->GetReader(), h, params, format);
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
    EXPECT_EQ(params.FirstSector, h->GetStart());
    const std::string part = host.Dir().Join("restored-" + std::to_string(h->GetStart()));
    ASSERT_EQ(Testing::RunShell("dd if='" + target + "' of='" + part + "' bs=512 skip=" + std::to_string(h->GetStart()) +
                                " count=" + std::to_string(h->GetSize()) + " status=none"),
              0);
    const std::string back = host.Dir().Join("file.back");
    if (h->GetPartitionType() == 0x06) {
      // The FAT volume checks clean and holds its file; its boot sector
      // takes the target disk's geometry, so it is not compared.
      EXPECT_EQ(Testing::RunShell("fsck.fat -n '" + part + "' >/dev/null 2>&1"), 0);
      ASSERT_EQ(Testing::RunShell("mcopy -n -i '" + part + "' ::file.bin '" + back + "'"), 0);
      EXPECT_EQ(Testing::RunShell("cmp -s '" + back + "' '" + host.Dir().Join("file.bin") + "'"), 0);
      continue;
    }
    if (h->GetPartitionType() == 0x83) {
      // The ext2 volume checks clean and holds its file.
      EXPECT_EQ(Testing::RunShell("e2fsck -fn '" + part + "' >/dev/null 2>&1"), 0);
      ASSERT_EQ(Testing::RunShell("debugfs -R 'dump file.bin " + back + "' '" + part + "' >/dev/null 2>&1"), 0);
      EXPECT_EQ(Testing::RunShell("cmp -s '" + back + "' '" + host.Dir().Join("file.bin") + "'"), 0);
    }
    EXPECT_EQ(CompareWithImage(part, shared->mbr, h->GetStart(), h->GetSize()), 0);
  }

  // With a restore-partition callback registered, the callback restores
  // instead: it gets the reader and the image index, and nothing is written.
  static unsigned int seenIndex = 0;
  static resizer::BackupImageReader* seenReader = nullptr;
  DaSetRestorePartitionCallBack([](const RestorePartitionParamsForCallback& record, Common::Error* error) {
    seenIndex = record.index;
    seenReader = record.reader;
    *error = Testing::FdiskInjectedError();
  });
  const std::string untouched = host.MakeBlankImage("untouched.img", 48);
  std::unique_ptr<Testing::FileDisk> blank = Testing::FileDisk::Open(untouched);
  holder* first = Partitions(disk).at(0);
  PartitionParameters params;
  SetArea(&params, blank.get(), first->GetStart(), first->GetSize());
  FormatParameters format;
  EXPECT_EQ(RestorePartition(archive->GetReader(), first, params, format).GetCode(), kInjected);
  DaSetRestorePartitionCallBack(nullptr);
  EXPECT_EQ(seenIndex, GetBackupImageIndex(first));
  EXPECT_EQ(seenReader, archive->GetReader());
  EXPECT_EQ(Testing::RunShell("cmp -s -n 50331648 '" + untouched + "' /dev/zero"), 0);
}

TEST_F(ArchiveOfRealDisks, ChecksOfArchivePartitionsGoToTheReaderOnce) {
  auto* reader = new DaApiTest::ForwardingReader(Reader(shared->bytes));
  archive_computer* checked = LoadArchiveComputer(reader, nullptr);
  holder* ext2 = nullptr;
  for (holder* h : Partitions(checked->GetDisks().GetFirst()))
    if (h->GetPartitionType() == 0x83) ext2 = h;
  ASSERT_NE(ext2, nullptr);
  const std::shared_ptr<virt_fs> view = GetVirtFs(ext2);
  ASSERT_TRUE(view);
  real_fs* real = view->GetRealFs();
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->FSType, FsType::kExt2);
  // The backup checked the volume in full: nothing is asked again.
  EXPECT_EQ(real->GetCheckLevel(), kCheckLevelFull);
  bool performed = true;
  EXPECT_TRUE(real->SmartCheck(kCheckModeFull, performed).IsSuccess());
  EXPECT_FALSE(performed);
  EXPECT_EQ(reader->checkCalls, 0u);
  // Once a check is owed, the reader checks the stored volume, once.
  real->SetCheckLevel(kCheckLevelDetected);
  for (int round = 0; round < 2; ++round) {
    const Common::Error e = real->SmartCheck(kCheckModeFull, performed);
    EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
    EXPECT_EQ(performed, round == 0);
  }
  EXPECT_EQ(reader->checkCalls, 1u);
  EXPECT_EQ(real->GetCheckLevel(), kCheckLevelFull);
  checked->Destroy();
}

}  // namespace

namespace archive_test {

// ---- archives made item by item ----


// An archive written by the image builder from a memory disk, with the
// items registered in the order a test chooses.
class Crafted {
 public:
  Crafted() : m_disk(16384) {
    EnableNONE();
    for (unsigned long long s = 0; s < 16384; ++s)
      std::memset(m_disk.Sector(s), static_cast<int>((s * 7 + 3) & 0xFF), 512);
    m_file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    EXPECT_TRUE(BackupImageBuilder::Create(m_file, made).IsSuccess());
    m_builder.reset(made);
  }

  // A stored hard disk with its first sectors (so it carries an MBR).
  void Disk(unsigned int number, unsigned int ntSerial = 0, const unsigned char* gptGuid = nullptr,
            unsigned int rangeCount = 1) {
    HardDiskParameters p;
    p.Number = number;
    p.LastSector = 16383;
    p.Heads = 16;
    p.SectorsPerTrack = 63;
    p.SectorSize = 512;
    p.NtSerial = ntSerial;
    if (gptGuid) std::memcpy(p.GptGuid, gptGuid, 16);
    std::strcpy(p.Model, "crafted");
    const unsigned long long ranges[2] = {0, 4};
    m_builder->BackupHardDisk(number, &m_disk, p, ranges, rangeCount, false);
  }
  void Group(std::vector<unsigned int> members) {
    GroupParameters g;
    g.PSType = 16;
    g.MemberCount = static_cast<unsigned int>(members.size());
    g.Members = members.data();
    m_builder->BackupVolumeGroup(g);
  }
  // A raw partition of `size` sectors at `begin`, with a type and letter.
  void Partition(unsigned long long begin, unsigned char type = 0x83, char letter = 0,
                 const RaidParameters* raid = nullptr) {
    PartitionParameters p;
    p.Disk = &m_disk;
    p.SectorSize = 512;
    p.FirstSector = begin;
    p.Size = 64;
    for (unsigned long long& r : p.RecordedSectors) r = begin;
    p.BlockSize = 1;
    p.FSSize = 64;
    p.BlockCount = 64;
    ExtraPartitionParameters e;
    e.MbrType = type;
    e.Primary = true;
    for (unsigned char& l : e.Letters) l = 127;
    if (letter) e.Letters[0] = static_cast<unsigned char>(letter);
    if (raid) {
      e.PSType = 16;
      CopyRaidParameters(e.Raid, *raid);
    }
    m_builder->BackupPartition(++m_partitions, p, e, false);
    FreeExtraPartitionParameters(e);
  }
  std::string Commit() {
    const Common::Error e = m_builder->CommitBackup(nullptr, nullptr, nullptr);
    EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
    return m_file->Data();
  }
  Testing::MemoryDisk& Source() { return m_disk; }

 private:
  Testing::MemoryDisk m_disk;
  Testing::ScriptedArchiveFile* m_file;
  std::unique_ptr<BackupImageBuilder> m_builder;
  unsigned int m_partitions = 0;
};

std::vector<unsigned long long> Begins(stddisk* disk) {
  std::vector<unsigned long long> out;
  for (holder* h : Partitions(disk)) out.push_back(h->GetStart());
  return out;
}

TEST(ArchiveComputer, DisksInNumberOrderHoldersByBeginAndACollectingDisk) {
  Crafted c;
  // Partitions ahead of any disk item of their point in time.
  c.Partition(3000, 0x07, 'E');
  c.Partition(1000, 0x0C, 'D');
  c.Disk(2, 0x11111111);
  c.Partition(5000);
  c.Partition(2000);
  c.Partition(4000);
  c.Disk(1, 0x22222222);
  c.Partition(6000);
  HostDriver host;
  archive_computer* archive = host.OpenArchive(c.Commit());
  ASSERT_NE(archive, nullptr);

  const std::vector<stddisk*> disks = Disks(archive);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0]->GetNumber(), 1u);
  EXPECT_EQ(disks[0]->GetNtSerial(), 0x22222222u);
  EXPECT_EQ(disks[1]->GetNumber(), 2u);
  EXPECT_EQ(disks[1]->GetNtSerial(), 0x11111111u);
  // The collecting disk is numbered above the highest disk of the point.
  EXPECT_EQ(disks[2]->GetNumber(), 3u);
  EXPECT_FALSE(HasBackupImageIndex(disks[2]));
  EXPECT_EQ(disks[2]->GetPSType(0), 0u);

  EXPECT_EQ(Begins(disks[0]), (std::vector<unsigned long long>{6000}));
  EXPECT_EQ(Begins(disks[1]), (std::vector<unsigned long long>{2000, 4000, 5000}));
  EXPECT_EQ(Begins(disks[2]), (std::vector<unsigned long long>{1000, 3000}));
  // A disk stored with its first sectors gets its MBR table at the front.
  for (stddisk* d : {disks[0], disks[1]}) {
    ASSERT_NE(d->GetHolderList().GetFirst(), nullptr);
    EXPECT_TRUE(d->GetHolderList().GetFirst()->IsMbr());
    EXPECT_EQ(d->GetPSType(0), 2u);
  }
  EXPECT_EQ(disks[2]->GetHolderList().GetFirst()->GetStart(), 1000u);

  const std::vector<holder*> collected = Partitions(disks[2]);
  EXPECT_EQ(collected[0]->GetPartitionType(), 0x0C);
  EXPECT_EQ(collected[0]->GetLetter(letter_order_0), 'D');
  EXPECT_EQ(collected[1]->GetPartitionType(), 0x07);
  EXPECT_EQ(collected[1]->GetLetter(letter_order_0), 'E');
  // A mount letter, once set, is the letter of every order.
  const_cast<holder*>(collected[1])->SetMountLetter('M');
  EXPECT_EQ(collected[1]->GetLetter(letter_order_3), 'M');
  EXPECT_EQ(collected[1]->GetMountLetter(), 'M');

  // The images read as the disk they were taken from.
  for (holder* h : Partitions(disks[1])) {
    std::unique_ptr<Fdisk::SimpleDisk> image = h->GetArchiveRawFS();
    ASSERT_TRUE(image);
    std::vector<unsigned char> got(64 * 512);
    ASSERT_TRUE(image->IoOp(Fdisk::DiskOpRead, 0, got.data(), 64).IsSuccess());
    EXPECT_EQ(std::memcmp(got.data(), c.Source().Sector(h->GetStart()), got.size()), 0) << h->GetStart();
  }
}

TEST(ArchiveComputer, FailedLookupsKeepTheirErrorAndNeverAGuessedExtent) {
  Crafted c;
  c.Disk(1);
  c.Partition(2000);
  c.Partition(4000);
  // Item 0 is the point in time, 1 the disk, 2 and 3 the partitions.
  auto* reader = new DaApiTest::ForwardingReader(Reader(c.Commit()));
  reader->failDisk.insert(1);
  reader->failPartition.insert(3);
  archive_computer* archive = LoadArchiveComputer(reader, nullptr);
  ASSERT_NE(archive, nullptr);

  // The computer shows the failure; the disk is listed but never read.
  EXPECT_EQ(archive->GetCommonError().GetCode(), DaError::kArcDiskNoParams);
  stddisk* disk = archive->GetDisks().GetFirst();
  ASSERT_NE(disk, nullptr);
  const archive_disk* a = AsArchiveDisk(disk);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetUnusableError().GetCode(), DaError::kArcDiskNoParams);
  EXPECT_EQ(a->GetUnusableError().GetSuberror().GetCode(), kInjected);
  EXPECT_EQ(disk->GetMaxAbsSector(), 0u);
  unsigned char sector[4096];
  for (Fdisk::DiskOp op : {Fdisk::DiskOpRead, Fdisk::DiskOpWrite}) {
    EXPECT_EQ(disk->IoOp(op, 0, sector, 1).GetCode(), DaError::kArcDiskNoParams) << op;
  }
  EXPECT_EQ(GetArcPlnDisk(disk), nullptr);

  const std::vector<holder*> parts = Partitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  const archive_partition_holder* broken = AsArchivePartition(parts[0]);
  const archive_partition_holder* whole = AsArchivePartition(parts[1]);
  ASSERT_NE(broken, nullptr);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(broken->GetStart(), 0u);
  EXPECT_EQ(broken->GetSize(), 0u);
  EXPECT_EQ(broken->GetLoadError().GetCode(), DaError::kArcPartNoParams);
  EXPECT_EQ(broken->GetLoadError().GetSuberror().GetCode(), kInjected);
  ASSERT_TRUE(GetVirtFs(broken));
  EXPECT_EQ(GetVirtFs(broken)->Error.GetCode(), DaError::kArcPartNoParams);
  EXPECT_FALSE(broken->GetArchiveRawFS());
  Common::Error why;
  EXPECT_FALSE(broken->OpenImage(why));
  EXPECT_EQ(why.GetCode(), DaError::kArcPartNoParams);
  EXPECT_EQ(whole->GetStart(), 2000u);
  EXPECT_TRUE(whole->GetArchiveRawFS());

  // A restore from it fails with the same error, callback or not.
  static bool called = false;
  DaSetRestorePartitionCallBack([](const RestorePartitionParamsForCallback&, Common::Error*) { called = true; });
  PartitionParameters target;
  FormatParameters format;
  EXPECT_EQ(RestorePartition(reader, broken, target, format).GetCode(), DaError::kArcPartNoParams);
  EXPECT_FALSE(called);
  EXPECT_TRUE(RestorePartition(reader, whole, target, format).IsSuccess());
  EXPECT_TRUE(called);
  DaSetRestorePartitionCallBack(nullptr);
  archive->Destroy();
}

TEST(ArchiveComputer, VolumeLocationsOfADynamicVolumeUseEachMembersOwnExtents) {
  Crafted c;
  c.Disk(1);
  c.Disk(2);
  c.Group({1, 2});
  // Two members of different lengths: 2 extents, then 1.
  RaidExtent extents[3] = {{100, 10, 1}, {200, 20, 2}, {300, 30, 1}};
  RaidMember members[2] = {{0, 2, &extents[0]}, {1, 1, &extents[2]}};
  RaidParameters raid;
  raid.Type = 5;
  raid.MemberCount = 2;
  raid.Members = members;
  c.Partition(1000, 0x42, 0, &raid);
  // A member on a disk the point does not hold.
  RaidExtent lost[1] = {{400, 40, 7}};
  RaidMember lostMember[1] = {{0, 1, lost}};
  RaidParameters missing;
  missing.Type = 1;
  missing.MemberCount = 1;
  missing.Members = lostMember;
  c.Partition(2000, 0x42, 0, &missing);
  HostDriver host;
  archive_computer* archive = host.OpenArchive(c.Commit());
  ASSERT_NE(archive, nullptr);

  const std::vector<stddisk*> disks = Disks(archive);
  ASSERT_EQ(disks.size(), 3u);
  stddisk* group = disks[2];
  EXPECT_TRUE(group->IsEasyVol());
  EXPECT_EQ(group->GetNumber(), 3u);
  EXPECT_EQ(group->GetPSType(0), 16u);
  const std::vector<holder*> parts = Partitions(group);
  ASSERT_EQ(parts.size(), 2u);

  unsigned int count = 0;
  const vol_location* locations = nullptr;
  parts[0]->GetVolLocations(count, locations);
  ASSERT_EQ(count, 3u);
  const unsigned long long want[3][4] = {
      {disks[0]->GetDiskId(), 1, 100, 10}, {disks[1]->GetDiskId(), 2, 200, 20}, {disks[0]->GetDiskId(), 1, 300, 30}};
  for (unsigned int i = 0; i < 3; ++i) {
    EXPECT_EQ(locations[i].diskId, want[i][0]) << i;
    EXPECT_EQ(locations[i].platformDiskNumber, want[i][1]) << i;
    EXPECT_EQ(locations[i].first, want[i][2]) << i;
    EXPECT_EQ(locations[i].count, want[i][3]) << i;
  }
  // The member disks are marked as dynamic disks.
  EXPECT_EQ(disks[0]->GetUnsupPartStruc(), 66u);
  EXPECT_EQ(disks[1]->GetUnsupPartStruc(), 66u);
  ExtraPartitionParameters copy;
  EXPECT_TRUE(parts[0]->Fill(copy));
  EXPECT_EQ(copy.Raid.MemberCount, 2u);
  FreeExtraPartitionParameters(copy);

  parts[1]->GetVolLocations(count, locations);
  EXPECT_EQ(count, 0u);
}

TEST(ArchiveComputer, BootEntriesAndTheOtherComputerKinds) {
  Crafted c;
  c.Disk(1);
  c.Partition(2000);
  HostDriver host;
  archive_computer* archive = host.OpenArchive(c.Commit());
  ASSERT_NE(archive, nullptr);
  holder* part = Partitions(archive->GetDisks().GetFirst()).at(0);
  holder* table = archive->GetDisks().GetFirst()->GetHolderList().GetFirst();
  ASSERT_FALSE(IsArchive(table));

  std::vector<BootEntryInformation> entries;
  EXPECT_TRUE(archive->GetUefiBootVariables(*part, entries).IsSuccess());
  EXPECT_TRUE(entries.empty());
  BootEntryInformation entry;
  Common::ConvertFromUtf8(entry.description, "Kestrom", 7);
  Common::ConvertFromUtf8(entry.path, "\\EFI\\boot\\bootx64.efi", 22);
  entry.additionalInfo = {1, 2, 3};
  const std::vector<BootEntryInformation> set = {entry};
  EXPECT_TRUE(archive->SetUefiBootVariables(*part, set).IsSuccess());
  EXPECT_TRUE(archive->GetUefiBootVariables(*part, entries).IsSuccess());
  EXPECT_EQ(entries, set);
  EXPECT_EQ(archive->GetUefiBootVariables(*table, entries).GetCode(), 0x101C01u);
  EXPECT_EQ(archive->SetUefiBootVariables(*table, set).GetCode(), 0x101C01u);

  // The classic model's relays answer for archive computers.
  EXPECT_TRUE(IsComputerArchive(archive));
  EXPECT_EQ(GetBackupImageReader(part), archive->GetReader());
  EXPECT_EQ(GetBackupImageReader(static_cast<const da_computer*>(archive)), archive->GetReader());
  EXPECT_EQ(GetBackupImageIndex(part), 2u);
  EXPECT_EQ(GetBackupImageReader(table), nullptr);
  EXPECT_EQ(GetBackupImageIndex(table), 0u);

  // Other computers are not archives.
  const std::string image = host.MakeBlankImage("a.img", 4);
  emulated_computer* emulated = host.OpenEmulated({image});
  ASSERT_NE(emulated, nullptr);
  EXPECT_EQ(GetArchiveLastPitIndex(emulated), -1);
  EXPECT_FALSE(IsComputerArchive(emulated));
  EXPECT_EQ(GetBackupImageReader(static_cast<const da_computer*>(emulated)), nullptr);
  EXPECT_FALSE(IsArchive(emulated->GetDisks().GetFirst()));
  EXPECT_EQ(GetArchivePitIndex(emulated->GetDisks().GetFirst()), 0u);

  // An empty computer: nothing built.
  archive_computer* empty = LoadArchiveComputer(nullptr, nullptr);
  EXPECT_TRUE(empty->GetDisks().IsEmpty());
  EXPECT_EQ(GetArchiveLastPitIndex(empty), -1);
  empty->Destroy();
}

// ---- archive disks ----

TEST(ArchiveDisk, DescriptionFromTheStoredParameters) {
  const unsigned char guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Row {
    const char* name;
    unsigned long long value;
    const unsigned char* guid;
    bool structuresOnly;
    unsigned int psType;
    bool copied;
  };
  const Row rows[] = {
      {"nothing stored", 0, nullptr, false, 0, false},        {"first sectors stored", 4, nullptr, false, 2, true},
      {"structures only", 4, nullptr, true, 2, false},        {"GPT disk", 4, guid, false, 8, true},
      {"GPT GUID without sectors", 0, guid, false, 8, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    archive_computer computer(nullptr);
    HardDiskParameters p;
    p.Number = 3;
    p.LastSector = 999;
    p.SectorSize = 4096;
    p.Heads = 16;
    p.SectorsPerTrack = 63;
    p.HasBiosNumber = true;
    p.BiosNumber = 0x81;
    p.InterfaceType = 4;
    p.Host = 1;
    p.Bus = 2;
    p.Target = 3;
    std::strcpy(p.Model, "  stored   model ");
    p.Value = row.value;
    p.StructuresOnly = row.structuresOnly;
    if (row.guid) std::memcpy(p.GptGuid, row.guid, 16);
    p.OSType = 3;
    p.Uefi = true;
    for (unsigned int i = 0; i < 256; ++i) p.SystemName[i] = u'n';  // no terminator stored
    archive_disk disk(&computer, 5, 4, p);
    EXPECT_EQ(disk.GetNumber(), 3u);
    EXPECT_EQ(disk.GetImageIndex(), 5u);
    EXPECT_EQ(disk.GetPitIndex(), 4u);
    EXPECT_EQ(disk.GetMaxAbsSector(), 999u);
    EXPECT_EQ(disk.GetSectorSize(), 4096u);
    EXPECT_EQ(disk.GetBiosNumber(), 0x81);
    EXPECT_TRUE(disk.HasBiosNumber());
    EXPECT_STREQ(disk.GetModel(), "stored model");
    EXPECT_EQ(disk.GetPSType(0), row.psType);
    EXPECT_EQ(disk.IsCopied(), row.copied);
    EXPECT_EQ(disk.GetGptGuid(0) != nullptr, row.guid != nullptr);
    const unsigned short* name = nullptr;
    ASSERT_TRUE(disk.GetSysName(name).IsSuccess());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)).size(), 255u);
    EXPECT_EQ(computer.GetOsValue(), 3u);
    EXPECT_TRUE(computer.GetStartupFlags() & kStartupUefi);
    EXPECT_TRUE(disk.GetUnusableError().IsSuccess());
    disk.SetComputer(nullptr);
  }
}

TEST(ArchiveDisk, OverridesAreSetOnceAndNothingIsMadeByAsking) {
  archive_disk disk(nullptr, 0);
  FixArchiveDiskPSType(&disk, 8);
  FixArchiveDiskPSType(&disk, 2);
  EXPECT_EQ(disk.GetPSType(0), 8u);
  FixArchiveDiskUnsupPartStruct(&disk, 66);
  FixArchiveDiskUnsupPartStruct(&disk, 238);
  EXPECT_EQ(disk.GetUnsupPartStruc(), 66u);

  // No serial stored and no plain disk yet: 0, and still none made.
  EXPECT_EQ(disk.GetNtSerial(), 0u);
  EXPECT_EQ(GetArcPlnDisk(&disk), nullptr);
  EXPECT_FALSE(disk.IsPlainFailed());

  // Without an image a sync succeeds and a transfer is refused.
  unsigned char sector[512];
  EXPECT_TRUE(disk.IoOp(kDiskOpSync, 0, nullptr, 0).IsSuccess());
  EXPECT_EQ(disk.IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), 0x1000E7u);
  EXPECT_EQ(disk.IoOp(Fdisk::DiskOpWrite, 0, sector, 1).GetCode(), 0x1000E7u);

  // The plain disk of another source, and one without.
  arc_pln_disk none(nullptr);
  EXPECT_EQ(none.OpInt(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), 0x1000E8u);
  arc_pln_disk memory(new Testing::MemoryDisk(8));
  EXPECT_TRUE(memory.IsPresent());
  EXPECT_EQ(memory.GetMaxAbsSector(), 7u);
  EXPECT_TRUE(memory.OpInt(Fdisk::DiskOpRead, 7, sector, 1).IsSuccess());
  const Common::Error past = memory.OpInt(Fdisk::DiskOpRead, 8, sector, 1);
  EXPECT_EQ(past.GetCode(), 0x1000E9u);
  EXPECT_TRUE(past.GetSuberror().Failed());
}

TEST(ArchiveDisk, AStoredSectorSizeTheModelRefusesMakesEveryTransferFail) {
  struct Row {
    unsigned int sectorSize;
    unsigned long long lastSector;
  };
  for (const Row& row : {Row{1000, 99}, Row{0, 99}, Row{512, ~0ull}}) {
    SCOPED_TRACE(row.sectorSize);
    archive_computer computer(nullptr);
    HardDiskParameters p;
    p.Number = 1;
    p.LastSector = row.lastSector;
    p.SectorSize = row.sectorSize;
    p.Heads = 16;
    p.Value = 4;
    archive_disk disk(&computer, 1, 0, p);
    const Common::Error& why = disk.GetUnusableError();
    EXPECT_EQ(why.GetCode(), DaError::kArcDiskSectorSize);
    EXPECT_EQ(why.GetNumber("size"), row.sectorSize);
    EXPECT_EQ(computer.GetCommonError().GetCode(), DaError::kArcDiskSectorSize);
    std::vector<unsigned char> buffer(4096);
    for (Fdisk::DiskOp op : {Fdisk::DiskOpRead, Fdisk::DiskOpWrite, kDiskOpVerify})
      EXPECT_EQ(disk.IoOp(op, 0, buffer.data(), 1).GetCode(), DaError::kArcDiskSectorSize) << op;
    EXPECT_EQ(disk.GetArcPlnDisk(), nullptr);
    disk.SetComputer(nullptr);
  }
}

TEST(ArchiveDisk, FreeFunctionsAnswerNothingForOtherDisks) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);
  emulated_computer* emulated = host.OpenEmulated({image});
  ASSERT_NE(emulated, nullptr);
  stddisk* other = emulated->GetDisks().GetFirst();
  const unsigned int unsup = other->GetUnsupPartStruc();
  for (stddisk* d : {other, static_cast<stddisk*>(nullptr)}) {
    EXPECT_FALSE(IsArchive(static_cast<const stddisk*>(d)));
    EXPECT_FALSE(HasBackupImageIndex(d));
    EXPECT_EQ(GetBackupImageIndex(static_cast<const stddisk*>(d)), 0u);
    EXPECT_EQ(GetArchivePitIndex(d), 0u);
    EXPECT_EQ(GetArcPlnDisk(d), nullptr);
    FixArchiveDiskPSType(d, 8);
    FixArchiveDiskUnsupPartStruct(d, 66);
  }
  EXPECT_EQ(other->GetUnsupPartStruc(), unsup);
  archive_disk disk(nullptr, 2);
  EXPECT_TRUE(IsArchive(static_cast<const stddisk*>(&disk)));
  EXPECT_EQ(GetArchivePitIndex(&disk), 2u);
}

// A partition record that another value reached (one changed byte) would
// put the partition's data where the stored table has no partition: the
// disk is unusable from its first read on, with a clear error.
TEST(ArchiveDisk, PartitionRecordsTheStoredTableDoesNotConfirmMakeTheDiskUnusable) {
  struct Case {
    unsigned long long recorded;  // the partition record's start
    bool usable;
  } cases[] = {{2048, true}, {4096, false}, {2049, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.recorded);
    Crafted c;
    unsigned char* mbr = c.Source().Sector(0);
    std::memset(mbr, 0, 512);
    mbr[446 + 4] = 0x83;
    Common::StoreLE32(mbr + 446 + 8, 2048);
    Common::StoreLE32(mbr + 446 + 12, 64);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    c.Disk(1);
    c.Partition(k.recorded);
    HostDriver host;
    archive_computer* archive = host.OpenArchive(c.Commit());
    ASSERT_NE(archive, nullptr);
    const std::vector<stddisk*> disks = Disks(archive);
    ASSERT_EQ(disks.size(), 1u);
    unsigned char sector[512];
    const Common::Error read = disks[0]->IoOp(Fdisk::DiskOpRead, 0, sector, 1);
    if (k.usable) {
      EXPECT_TRUE(read.IsSuccess()) << std::hex << read.GetCode();
      EXPECT_EQ(std::memcmp(sector, mbr, 512), 0);
    } else {
      EXPECT_EQ(read.GetCode(), File::kCorrupted);
      EXPECT_EQ(read.GetNumber("sector"), k.recorded);
    }
  }
}

TEST(ArchiveDisk, AnImageWithoutAVirtualDiskIsAskedOnce) {
  Crafted c;
  // A disk stored without sectors, and one whose stored sector size is not
  // the image's.
  c.Disk(1, 0, nullptr, 0);
  c.Disk(2);
  auto* reader = new DaApiTest::ForwardingReader(Reader(c.Commit()));
  reader->diskSectorSize[2] = 4096;
  archive_computer* archive = LoadArchiveComputer(reader, nullptr);
  const std::vector<stddisk*> disks = Disks(archive);
  ASSERT_EQ(disks.size(), 2u);

  archive_disk* bare = AsArchiveDisk(disks[0]);
  EXPECT_FALSE(bare->IsCopied());
  EXPECT_EQ(bare->GetPSType(0), 0u);
  // Asking twice, and reading, asks the reader once.
  EXPECT_EQ(GetArcPlnDisk(bare), nullptr);
  EXPECT_TRUE(bare->IsPlainFailed());
  EXPECT_EQ(GetArcPlnDisk(bare), nullptr);
  unsigned char sector[4096];
  EXPECT_EQ(bare->IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), DaError::kArcDiskNoPlain);
  EXPECT_EQ(reader->virtualDiskCalls, 1u);
  EXPECT_EQ(bare->GetNtSerial(), 0u);

  // A 4096-byte disk over 512-byte stored sectors is never read.
  archive_disk* other = AsArchiveDisk(disks[1]);
  EXPECT_EQ(GetArcPlnDisk(other), nullptr);
  const Common::Error refused = other->IoOp(Fdisk::DiskOpRead, 0, sector, 1);
  EXPECT_EQ(refused.GetCode(), DaError::kArcDiskNoPlain);
  EXPECT_EQ(refused.GetSuberror().GetCode(), DaError::kArcDiskImageSectorSize);
  EXPECT_EQ(refused.GetSuberror().GetNumber("size"), 512u);
  EXPECT_EQ(reader->virtualDiskCalls, 2u);
  archive->Destroy();
}

}  // namespace
