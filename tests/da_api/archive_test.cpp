// Archive computers and archive disks over archives that the image writer
// made from disk images partitioned by the real tools, opened as a host
// opens a backup through the host-like driver.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/da_errors.h"
#include "da_api/emulated_computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "resizer/backup/image_reader.h"
#include "testing/host_driver.h"

namespace {

using Testing::HostDriver;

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

// The FAT12/16 areas of a volume whose boot sector is at `start`: the
// reserved sectors, and where the data area (after the FATs and the root
// directory) begins.
struct FatAreas {
  unsigned long long reserved = 0;
  unsigned long long data = 0;
};
FatAreas ReadFatAreas(const std::string& image, unsigned long long start) {
  const std::vector<unsigned char> boot = Testing::ReadFile(image, start * 512, 512);
  FatAreas a;
  a.reserved = Common::LoadLE16(&boot[14]);
  const unsigned long long root = (Common::LoadLE16(&boot[17]) * 32ull + 511) / 512;
  a.data = a.reserved + boot[16] * static_cast<unsigned long long>(Common::LoadLE16(&boot[22])) + root;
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
// with a file, an extended partition with one logical, a primary of type
// 0x07) and a GPT disk by sgdisk, opened as an emulated computer, backed up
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
    // Partitions without a file system are kept sector for sector.
    FillRandom(shared->mbr, 69632, 2048);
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
      // Only the FAT partition is imaged by its used blocks.
      EXPECT_EQ(GetBackupNoSbs(p), i == 0 && k == 0);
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
      if (!GetBackupNoSbs(p)) {
        EXPECT_EQ(CompareWithImage(file, image, p->GetStart(), p->GetSize()), 0);
        continue;
      }
      // A FAT image stores no FATs (a restore builds them from the used
      // clusters); all the rest reads as on the source.
      const FatAreas fat = ReadFatAreas(image, p->GetStart());
      ASSERT_GT(fat.data, fat.reserved);
      EXPECT_EQ(CompareWithImage(file, image, p->GetStart(), fat.reserved), 0);
      EXPECT_EQ(CompareWithImage(file, image, p->GetStart(), p->GetSize() - fat.data, fat.data), 0);
    }
  }
  EXPECT_GE(n, 5u);
}

}  // namespace
