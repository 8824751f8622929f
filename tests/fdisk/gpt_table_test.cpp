// GPT tables in the classic model: images made by sgdisk load with the
// values sgdisk reports, damaged or moved copies take their repair paths,
// the header checks answer their status codes, and a walk that writes
// leaves tables that sgdisk verifies.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "fdisk/computer.h"
#include "fdisk/gpt_iterator.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace gpt_table_test {

using Testing::ClassicImageDisk;

using Testing::Capture;

// The text after "key" up to the end of its line.
std::string After(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

unsigned long long Le(const std::vector<unsigned char>& b, std::size_t at, int n) {
  return Common::LoadLE(&b.at(at + n - 1) - (n - 1), static_cast<unsigned int>(n));
}

void PutLe(std::vector<unsigned char>& b, std::size_t at, int n, unsigned long long v) {
  Common::StoreLE(&b.at(at + n - 1) - (n - 1), static_cast<unsigned int>(n), v);
}

std::vector<unsigned char> ReadSectors(const std::string& path, unsigned long long sector, unsigned int count) {
  std::vector<unsigned char> bytes(512ull * count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(sector * 512));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteSectors(const std::string& path, unsigned long long sector, const std::vector<unsigned char>& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(sector * 512));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Changes the primary header and stores it with a fresh header CRC (and,
// with the array flag, a fresh array CRC over the new entry count).
void PatchPrimary(const std::string& path, const std::function<void(std::vector<unsigned char>&)>& change,
                  bool recomputeArray = false) {
  std::vector<unsigned char> h = ReadSectors(path, 1, 1);
  change(h);
  if (recomputeArray) {
    const unsigned long long count = Le(h, 80, 4);
    const unsigned long long size = Le(h, 84, 4);
    const unsigned long long bytes = count * size;
    std::vector<unsigned char> array = ReadSectors(path, Le(h, 72, 8), static_cast<unsigned int>((bytes + 511) / 512));
    PutLe(h, 88, 4, crc32(0, array.data(), static_cast<uInt>(bytes)));
  }
  PutLe(h, 16, 4, 0);
  const unsigned long long headerSize = Le(h, 12, 4);
  PutLe(h, 16, 4, crc32(0, h.data(), static_cast<uInt>(headerSize <= 512 ? headerSize : 92)));
  WriteSectors(path, 1, h);
}

class GptImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  }
  void TearDown() override { DropComputer(); }

  // Destroys the computer. The GPT holders are collected by the GPT stage
  // itself first, so that this works whichever stages the structure walk
  // runs.
  void DropComputer() {
    if (!computer) return;
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
      DiskPS* ps = d->GetDiskPS(kPSCurrent);
      if (!ps || !dynamic_cast<GptTableHolder*>(ps->main)) continue;
      d->CompressHolderList();
      WalkGpt(d, kIterListAll);
      d->GetHolderList().Clear();
      ps->main = nullptr;
    }
    computer->Destroy();
    computer = nullptr;
  }

  std::string Make(const std::string& name, const std::string& args, unsigned int mib = 64) {
    const std::string path = dir.Join(name);
    const std::string cmd = "truncate -s " + std::to_string(mib) + "M '" + path + "' && sgdisk -o " + args + " '" +
                            path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  // A computer with one disk over the image, its structure loaded and its
  // GPT stage walked; failures are scripted before the load.
  ClassicImageDisk* Load(const std::string& path, const std::function<void(ClassicImageDisk&)>& script = {}) {
    DropComputer();
    computer = new da_computer;
    auto* disk = new ClassicImageDisk(path);
    if (script) script(*disk);
    computer->AddDisk(disk);
    LoadDiskPs(disk);
    visited = WalkGpt(disk, 0);
    return disk;
  }

  // The GPT stage of a structure walk over the disk's current structure;
  // what it builds stays with the structure.
  std::vector<holder*> WalkGpt(stddisk* disk, unsigned int flags) {
    std::vector<holder*> seen;
    DiskPS* ps = disk->GetDiskPS(kPSCurrent);
    AllPSHolderIterator owner(disk, flags, nullptr);
    {
      GptHolderIterator gpt(owner);
      while (gpt.While(nullptr, nullptr)) {
        if (!gpt.Do() && gpt.GetType() != 0 && gpt.GetHolderPtr()) seen.push_back(gpt.GetHolderPtr());
      }
    }
    const DiskPS* working = owner.GetWorkingPS();
    ps->main = working->main;
    ps->type = working->type;
    ps->unsupCode = working->unsupCode;
    ps->loadError = working->loadError;
    ps->guid = working->guid;
    writeError = owner.GetWriteError();
    return seen;
  }

  static GptTableHeader* Header(stddisk* disk) {
    GptTableHeader* header = nullptr;
    (void)GetGptEntries(disk->GetDiskPS(kPSCurrent)->main, nullptr, &header);
    return header;
  }

  static GptTableHolder* Primary(stddisk* disk) {
    return dynamic_cast<GptTableHolder*>(disk->GetDiskPS(kPSCurrent)->main);
  }

  static bool Verified(const std::string& path) {
    const std::string out = Capture("sgdisk -v '" + path + "' 2>&1");
    return out.find("No problems found") != std::string::npos;
  }

  Testing::TempDir dir;
  da_computer* computer = nullptr;
  std::vector<holder*> visited;
  Common::Error writeError;
};

TEST_F(GptImages, EntriesEqualWhatSgdiskReports) {
  const std::string path =
      Make("types.img",
           "-n 1:2048:+8M -t 1:EF00 -c 1:'EFI system' -A 1:set:0 "
           "-n 2:0:+8M -t 2:8300 -c 2:root -A 2:set:2 "
           "-n 3:0:+8M -t 3:0700 -c 3:data -A 3:set:62 "
           "-n 4:0:+4M -t 4:0C01 "
           "-n 5:0:+4M -t 5:4201 -c 5:'LDM metadata'");
  ClassicImageDisk* disk = Load(path);
  const DiskPS* ps = disk->GetDiskPS(kPSCurrent);
  ASSERT_EQ(ps->type, kPSTypeGpt);
  EXPECT_EQ(ps->unsupCode, 0u);
  GptTableHeader* header = Header(disk);
  ASSERT_NE(header, nullptr);

  const std::string summary = Capture("sgdisk -p '" + path + "'");
  EXPECT_EQ(Common::Guid2Text(header->diskGuid), After(summary, "Disk identifier (GUID): "));
  EXPECT_EQ(header->entryCount, 128u);
  EXPECT_EQ(header->arrayLength, 32u);
  EXPECT_EQ(header->backupHeaderSector, disk->GetMaxAbsSector());
  EXPECT_EQ(header->backupBoundary, 0u);

  for (unsigned int n = 1; n <= 5; ++n) {
    SCOPED_TRACE("partition " + std::to_string(n));
    const std::string info = Capture("sgdisk -i " + std::to_string(n) + " '" + path + "'");
    const GptTableEntry& e = header->entries[n - 1];
    ASSERT_TRUE(e.used);
    EXPECT_EQ(Common::Guid2Text(e.type), After(info, "Partition GUID code: ").substr(0, 36));
    EXPECT_EQ(Common::Guid2Text(e.unique), After(info, "Partition unique GUID: "));
    EXPECT_EQ(std::to_string(e.firstLba), After(info, "First sector: ").substr(0, After(info, "First sector: ").find(' ')));
    EXPECT_EQ(std::to_string(e.lastLba), After(info, "Last sector: ").substr(0, After(info, "Last sector: ").find(' ')));
    EXPECT_EQ(std::stoull(After(info, "Attribute flags: "), nullptr, 16), e.attributes);
    EXPECT_EQ("'" + Narrow(e.name) + "'", After(info, "Partition name: "));

    // The holder of the entry: a reserved area is a table, the rest are
    // partitions that answer the entry's values.
    ASSERT_NE(e.entryHolder, nullptr);
    EXPECT_EQ(e.entryHolder->GetStart(), e.firstLba);
    EXPECT_EQ(e.entryHolder->GetSize(), e.lastLba - e.firstLba + 1);
    if (n == 4) {
      EXPECT_TRUE(e.entryHolder->IsTable());
      continue;
    }
    ASSERT_TRUE(e.entryHolder->IsPartition());
    EXPECT_EQ(*e.entryHolder->GetGptPartitionType(), e.type);
    EXPECT_EQ(*e.entryHolder->GetPartVolGuid(), e.unique);
    EXPECT_EQ(e.entryHolder->GetGptAttributes(), e.attributes);
    EXPECT_EQ(e.entryHolder->IsActive(), n == 2);
    EXPECT_EQ(e.entryHolder->IsHidden(), n == 3 ? hidden_yes : hidden_none);
    EXPECT_EQ(e.entryHolder->SkipSorting(), n == 5);
    EXPECT_NE(e.entryHolder->GetId(), 0u);
  }
  EXPECT_FALSE(header->entries[5].used);
  EXPECT_EQ(header->entries[5].entryHolder, nullptr);

  // Primary, backup and the five entries were visited; nothing is marked.
  EXPECT_EQ(visited.size(), 7u);
  GptTableHolder* primary = Primary(disk);
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(primary->GetBackupTable(), nullptr);
  EXPECT_FALSE(primary->GetWriteFlag());
  EXPECT_FALSE(primary->GetBackupTable()->GetWriteFlag());
  EXPECT_EQ(primary->GetStart(), 1u);
  EXPECT_EQ(primary->GetSize(), 33u);
  EXPECT_EQ(primary->GetBackupTable()->GetStart(), disk->GetMaxAbsSector() - 32);
  EXPECT_EQ(primary->GetBackupTable()->GetSize(), 33u);
  EXPECT_EQ(*primary->GetGptDiskGuid(), header->diskGuid);

  // A second walk reads and writes nothing and visits the same holders.
  disk->ClearCalls();
  const std::vector<holder*> first = visited;
  EXPECT_EQ(WalkGpt(disk, kIterWrite), first);
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpRead), 0u);
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);
}

TEST_F(GptImages, LdmDataEntryMakesADynamicDisk) {
  const std::string path = Make("ldm.img", "-n 1:2048:+8M -t 1:4201 -n 2:0:+16M -t 2:4200");
  ClassicImageDisk* disk = Load(path);
  const DiskPS* ps = disk->GetDiskPS(kPSCurrent);
  EXPECT_EQ(ps->type, kPSTypeGpt);
  EXPECT_EQ(ps->unsupCode, kGptStatusLdm);
  EXPECT_EQ(ps->main, nullptr);
  EXPECT_EQ(Common::Guid2Text(ps->guid), After(Capture("sgdisk -p '" + path + "'"), "Disk identifier (GUID): "));
}

TEST_F(GptImages, ZeroedPrimaryIsRebuiltFromTheBackup) {
  const std::string path = Make("noprimary.img", "-n 1:2048:+8M -t 1:8300 -c 1:one -n 2:0:+8M -t 2:0700");
  const std::string before = Capture("sgdisk -p '" + path + "'");
  WriteSectors(path, 1, std::vector<unsigned char>(512, 0));
  ClassicImageDisk* disk = Load(path);
  GptTableHolder* primary = Primary(disk);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(primary->GetWriteFlag());
  EXPECT_FALSE(primary->GetBackupTable()->GetWriteFlag());
  EXPECT_EQ(Header(disk)->entries[0].name, u"one");

  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess());
  EXPECT_FALSE(primary->GetWriteFlag());
  EXPECT_TRUE(disk->IsSyncPending());
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "'");
  EXPECT_EQ(Capture("sgdisk -p '" + path + "'"), before);
}

TEST_F(GptImages, ZeroedBackupIsRebuiltFromThePrimary) {
  const std::string path = Make("nobackup.img", "-n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:8300");
  const std::string before = Capture("sgdisk -p '" + path + "'");
  unsigned long long last = 0;
  {
    ClassicImageDisk probe(path);
    last = probe.GetMaxAbsSector();
  }
  WriteSectors(path, last, std::vector<unsigned char>(512, 0));
  ClassicImageDisk* disk = Load(path);
  GptTableHolder* primary = Primary(disk);
  ASSERT_NE(primary, nullptr);
  EXPECT_FALSE(primary->GetWriteFlag());
  EXPECT_TRUE(primary->GetBackupTable()->GetWriteFlag());

  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess());
  EXPECT_FALSE(primary->GetBackupTable()->GetWriteFlag());
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "'");
  EXPECT_EQ(Capture("sgdisk -p '" + path + "'"), before);
}

TEST_F(GptImages, TableOfALargerDiskMovesItsBackupToTheEnd) {
  // Made for 64 MiB, then 16 sectors shorter: the primary's backup lies
  // beyond the end, the partitions leave room for a backup area.
  const std::string path = Make("shrunk.img", "-n 1:2048:+8M -t 1:8300 -n 2:0:+8M -t 2:0700");
  ASSERT_EQ(Testing::RunShell("truncate -s -8K '" + path + "'"), 0);
  ClassicImageDisk* disk = Load(path);
  const unsigned long long last = disk->GetMaxAbsSector();
  GptTableHeader* header = Header(disk);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->backupBoundary, last - 33);
  GptTableHolder* primary = Primary(disk);
  EXPECT_FALSE(primary->GetWriteFlag());
  EXPECT_TRUE(primary->GetBackupTable()->GetWriteFlag());  // no backup was found at the old place
  EXPECT_EQ(primary->GetBackupTable()->GetStart(), last - 32);

  primary->SetWriteFlag(true);
  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess()) << writeError.GetCode();
  EXPECT_EQ(header->backupBoundary, 0u);
  EXPECT_EQ(header->backupHeaderSector, last);
  EXPECT_EQ(header->lastUsable, last - 33);
  const std::vector<unsigned char> p = ReadSectors(path, 1, 1);
  EXPECT_EQ(Le(p, 32, 8), last);
  const std::vector<unsigned char> b = ReadSectors(path, last, 1);
  EXPECT_EQ(Le(b, 24, 8), last);
  EXPECT_EQ(Le(b, 72, 8), last - 32);
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "'");
}

TEST_F(GptImages, TableOfASmallerDiskWritesItsBackupAtTheNewEnd) {
  // Made for 32 MiB, then grown to 64: the backup the primary names is
  // whole, where the smaller disk ended. A commit puts it on the last
  // sector, clears the old header and takes the new room into the usable
  // range, as sgdisk -e does.
  const std::string path = Make("grown.img", "-n 1:2048:+8M -t 1:8300", 32);
  ASSERT_EQ(Testing::RunShell("truncate -s 64M '" + path + "'"), 0);
  const unsigned long long old = 32ull * 2048 - 1;
  ClassicImageDisk* disk = Load(path);
  const unsigned long long last = disk->GetMaxAbsSector();
  GptTableHolder* primary = Primary(disk);
  ASSERT_NE(primary, nullptr);
  primary->SetWriteFlag(true);
  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess()) << writeError.GetCode();
  EXPECT_EQ(Le(ReadSectors(path, 1, 1), 32, 8), last);
  EXPECT_EQ(Le(ReadSectors(path, 1, 1), 48, 8), last - 33);
  EXPECT_EQ(Le(ReadSectors(path, last, 1), 24, 8), last);
  EXPECT_EQ(ReadSectors(path, old, 1), std::vector<unsigned char>(512, 0));
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "'");
  // The loaded structure follows the move: its backup area is where a
  // fresh load of the written disk finds it, not where the disk once ended.
  const holder* backup = primary->GetBackupTable();
  const std::pair<unsigned long long, unsigned long long> moved{backup->GetStart(), backup->GetSize()};
  EXPECT_EQ(moved.first, last - 32);
  const GptTableHolder* reloaded = Primary(Load(path));
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(moved, std::make_pair(reloaded->GetBackupTable()->GetStart(), reloaded->GetBackupTable()->GetSize()));
}

TEST_F(GptImages, APrimaryArrayFurtherInIsWrittenWhereItWas) {
  // sgdisk -j: the array at 1024, sectors 2 to 1023 the disk's own.
  const std::string path = Make("array.img", "-j 1024 -n 1:2048:+8M -t 1:8300");
  const std::vector<unsigned char> mark(512, 0x5a);
  WriteSectors(path, 16, mark);
  ClassicImageDisk* disk = Load(path);
  GptTableHolder* primary = Primary(disk);
  ASSERT_NE(primary, nullptr);
  primary->SetWriteFlag(true);
  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess()) << writeError.GetCode();
  EXPECT_EQ(Le(ReadSectors(path, 1, 1), 72, 8), 1024u);
  EXPECT_EQ(ReadSectors(path, 16, 1), mark);
  EXPECT_NE(Capture("sgdisk -p '" + path + "'").find("Main partition table begins at sector 1024"), std::string::npos);
}

TEST_F(GptImages, PartitionInTheBackupAreaKeepsThePrimaryAndReportsIt) {
  // The second partition fills the disk up to the old last usable sector,
  // which lies inside the last 33 sectors once the image is shorter.
  const std::string path = Make("full.img", "-n 1:2048:+8M -t 1:8300 -n 2:0:0 -t 2:0700");
  ASSERT_EQ(Testing::RunShell("truncate -s -8K '" + path + "'"), 0);
  const std::vector<unsigned char> primaryBefore = ReadSectors(path, 1, 33);
  ClassicImageDisk* disk = Load(path);
  const unsigned long long last = disk->GetMaxAbsSector();
  WriteSectors(path, last, std::vector<unsigned char>(512, 0xA5));
  GptTableHeader* header = Header(disk);
  ASSERT_NE(header, nullptr);
  ASSERT_NE(header->backupBoundary, 0u);
  ASSERT_GT(header->entries[1].lastLba, header->backupBoundary);

  Primary(disk)->SetWriteFlag(true);
  WalkGpt(disk, kIterWrite);
  // The backup is not written; the disk's last sector (above every
  // partition) is cleared; the primary, which would name a backup beyond
  // the disk, stays as it was and the walk reports it.
  EXPECT_EQ(writeError.GetCode(), kGptBackupBeyondDiskCode);
  EXPECT_EQ(disk->GetChangeError().GetCode(), kGptBackupBeyondDiskCode);
  EXPECT_TRUE(Primary(disk)->GetWriteFlag());
  EXPECT_EQ(ReadSectors(path, last, 1), std::vector<unsigned char>(512, 0));
  EXPECT_EQ(ReadSectors(path, 1, 33), primaryBefore);
}

TEST_F(GptImages, HeaderChecksAnswerTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> change;
    bool array;
    unsigned int status;
  };
  const std::vector<Case> cases = {
      {"revision 1.1", [](auto& h) { PutLe(h, 8, 4, 0x00010001); }, false, kGptStatusVariant},
      {"header size 80", [](auto& h) { PutLe(h, 12, 4, 80); }, false, kGptStatusInvalid},
      {"header size above the sector", [](auto& h) { PutLe(h, 12, 4, 513); }, false, kGptStatusInvalid},
      {"reserved word", [](auto& h) { PutLe(h, 20, 4, 1); }, false, kGptStatusVariant},
      {"wrong MyLBA", [](auto& h) { PutLe(h, 24, 8, 2); }, false, kGptStatusInvalid},
      {"entry size 256", [](auto& h) { PutLe(h, 84, 4, 256); }, false, kGptStatusVariant},
      {"entry size 100", [](auto& h) { PutLe(h, 84, 4, 100); }, false, kGptStatusInvalid},
      {"64 entries", [](auto& h) { PutLe(h, 80, 4, 64); }, true, kGptStatusInvalid},
      {"entry array past the cap", [](auto& h) { PutLe(h, 80, 4, 0x40000000); }, false, kGptStatusInvalid},
      {"array CRC", [](auto& h) { PutLe(h, 88, 4, Le(h, 88, 4) ^ 1); }, false, kGptStatusInvalid},
      {"first usable inside the array", [](auto& h) { PutLe(h, 40, 8, 20); }, false, kGptStatusInvalid},
      {"last usable beyond the disk", [](auto& h) { PutLe(h, 48, 8, 1ull << 40); }, false, kGptStatusInvalid},
  };
  const std::string pristine = Make("checks.img", "-n 1:2048:+8M -t 1:8300");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("case.img");
    ASSERT_EQ(Testing::RunShell("cp '" + pristine + "' '" + path + "'"), 0);
    PatchPrimary(path, c.change, c.array);
    ClassicImageDisk disk(path);
    unsigned int status = 0;
    Common::Error error;
    FdiskGuid guid;
    EXPECT_EQ(ReadGptTable(disk, 1, status, error, guid), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(error.IsSuccess());
  }
  {
    // The published rules allow headers up to a sector, their CRC over
    // HeaderSize bytes: such a table loads.
    const std::string path = dir.Join("size96.img");
    ASSERT_EQ(Testing::RunShell("cp '" + pristine + "' '" + path + "'"), 0);
    PatchPrimary(path, [](auto& h) { PutLe(h, 12, 4, 96); });
    ClassicImageDisk disk(path);
    unsigned int status = 0;
    Common::Error error;
    FdiskGuid guid;
    const std::unique_ptr<GptTableHeader> header = ReadGptTable(disk, 1, status, error, guid);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(header->entries[0].firstLba, 2048u);
  }
  // A bad header CRC alone.
  const std::string path = dir.Join("crc.img");
  ASSERT_EQ(Testing::RunShell("cp '" + pristine + "' '" + path + "'"), 0);
  std::vector<unsigned char> h = ReadSectors(path, 1, 1);
  h[16] ^= 1;
  WriteSectors(path, 1, h);
  ClassicImageDisk disk(path);
  unsigned int status = 0;
  Common::Error error;
  FdiskGuid guid;
  EXPECT_EQ(ReadGptTable(disk, 1, status, error, guid), nullptr);
  EXPECT_EQ(status, kGptStatusInvalid);
  // A read failure carries the read error.
  disk.FailSector(1, Fdisk::DiskOpRead);
  EXPECT_EQ(ReadGptTable(disk, 1, status, error, guid), nullptr);
  EXPECT_EQ(status, kGptStatusReadFailed);
  EXPECT_EQ(error.GetCode(), ClassicImageDisk::kFailureCode);
}

TEST_F(GptImages, NeitherCopyLeavesTheProtectiveMbr) {
  const std::string path = Make("none.img", "-n 1:2048:+8M -t 1:8300");
  WriteSectors(path, 64 * 2048 - 1, std::vector<unsigned char>(512, 0));
  ClassicImageDisk* disk = Load(path, [](ClassicImageDisk& d) { d.FailSector(1, Fdisk::DiskOpRead); });
  const DiskPS* ps = disk->GetDiskPS(kPSCurrent);
  EXPECT_EQ(ps->type, kPSTypeGpt);
  EXPECT_EQ(ps->unsupCode, kGptStatusReadFailed);
  EXPECT_EQ(ps->loadError.GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_EQ(ps->main, nullptr);
  EXPECT_NE(ps->mbr, nullptr);
}

TEST_F(GptImages, AFullThirtySixUnitNameIsWrittenWhole) {
  const std::string name36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string path = Make("name.img", "-n 1:2048:+8M -t 1:8300 -c 1:" + name36);
  ClassicImageDisk* disk = Load(path);
  ASSERT_EQ(Narrow(Header(disk)->entries[0].name), name36);
  const std::vector<unsigned char> array = ReadSectors(path, 2, 32);
  Primary(disk)->SetWriteFlag(true);
  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess());
  EXPECT_TRUE(ReadSectors(path, 2, 32) == array);
  EXPECT_EQ(After(Capture("sgdisk -i 1 '" + path + "'"), "Partition name: "), "'" + name36 + "'");
  EXPECT_TRUE(Verified(path));
  // Read back, the name is whole; the 72-byte field holds no zero end.
  EXPECT_EQ(Narrow(Header(Load(path))->entries[0].name), name36);
}

TEST_F(GptImages, FailedWriteKeepsTheMarkAndIsReported) {
  const std::string path = Make("fail.img", "-n 1:2048:+8M -t 1:8300");
  ClassicImageDisk* disk = Load(path);
  disk->FailSector(1, Fdisk::DiskOpWrite);
  Primary(disk)->SetWriteFlag(true);
  WalkGpt(disk, kIterWrite);
  EXPECT_EQ(writeError.GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_TRUE(Primary(disk)->GetWriteFlag());
  EXPECT_FALSE(Primary(disk)->GetBackupTable()->GetWriteFlag());
}

TEST_F(GptImages, EmptyGptNeedsRoomForBothCopies) {
  // 68 sectors hold the MBR, both 33-sector copies and one usable sector.
  for (const unsigned long long sectors : {67ull, 68ull}) {
    const std::string path = dir.Join("tiny" + std::to_string(sectors) + ".img");
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 512) + " '" + path + "'"), 0);
    ClassicImageDisk* disk = Load(path);
    ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
    ASSERT_TRUE(InitMbr(disk, nullptr, true).IsSuccess());
    const Common::Error e = BuildEmptyGpt(disk, nullptr, true);
    if (sectors == 67) {
      EXPECT_EQ(e.GetCode(), kGptDiskTooSmallCode);
      EXPECT_EQ(Header(disk), nullptr);
    } else {
      ASSERT_TRUE(e.IsSuccess());
      ASSERT_NE(Header(disk), nullptr);
      EXPECT_EQ(Header(disk)->firstUsable, 34u);
      EXPECT_EQ(Header(disk)->lastUsable, 34u);
    }
  }
}

TEST_F(GptImages, EmptyGptOnOneGibibyte) {
  const std::string path = dir.Join("init.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1G '" + path + "'"), 0);
  ClassicImageDisk* disk = Load(path);
  ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
  ASSERT_TRUE(InitMbr(disk, nullptr, true).IsSuccess());
  ASSERT_TRUE(BuildEmptyGpt(disk, nullptr, true).IsSuccess());
  GptTableHeader* header = Header(disk);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->firstUsable, 34u);
  EXPECT_EQ(header->lastUsable, (1ull << 21) - 34);
  EXPECT_EQ(Primary(disk)->GetBackupTable()->GetStart(), (1ull << 21) - 33);
  EXPECT_EQ(Primary(disk)->GetBackupTable()->GetSize(), 33u);

  // A walk that writes puts the protective MBR and both copies on disk.
  {
    AllPSHolderIterator it(disk, kIterWrite, nullptr);
    do {
      (void)it.Do();
    } while (it.While(nullptr, nullptr));
    EXPECT_TRUE(it.GetWriteError().IsSuccess());
  }
  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess());
  EXPECT_FALSE(Primary(disk)->GetWriteFlag());
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "'");
  const std::string table = Capture("sgdisk -p '" + path + "'");
  EXPECT_NE(table.find("First usable sector is 34, last usable sector is 2097118"), std::string::npos) << table;
  EXPECT_NE(table.find("   1              34           65569   32.0 MiB    0C01"), std::string::npos) << table;
}

// The default stays for a new disk; a maker that brings its own
// partitions (a restore onto a new layout) asks for an empty array.
TEST_F(GptImages, EmptyGptWithoutTheReservedPartitionWhenAskedFor) {
  const std::string path = dir.Join("bare.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1G '" + path + "'"), 0);
  ClassicImageDisk* disk = Load(path);
  ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
  ASSERT_TRUE(InitMbr(disk, nullptr, true).IsSuccess());
  InitPSData data;
  data.withoutReserved = true;
  ASSERT_TRUE(BuildEmptyGpt(disk, &data, true).IsSuccess());
  ASSERT_NE(Header(disk), nullptr);
  for (const GptTableEntry& entry : Header(disk)->entries) EXPECT_FALSE(entry.used);
  {
    AllPSHolderIterator it(disk, kIterWrite, nullptr);
    do {
      (void)it.Do();
    } while (it.While(nullptr, nullptr));
    EXPECT_TRUE(it.GetWriteError().IsSuccess());
  }
  WalkGpt(disk, kIterWrite);
  EXPECT_TRUE(writeError.IsSuccess());
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "'");
  const std::string table = Capture("sgdisk -p '" + path + "'");
  EXPECT_NE(table.find("First usable sector is 34, last usable sector is 2097118"), std::string::npos) << table;
  EXPECT_EQ(table.find("0C01"), std::string::npos) << table;
  EXPECT_NE(table.find("Number  Start (sector)    End (sector)  Size       Code  Name\n"), std::string::npos) << table;
  EXPECT_EQ(table.substr(table.size() - 5), "Name\n") << table;
}

TEST(GptTypes, MapsToAndFromMbrTypes) {
  const std::map<std::string, unsigned int> toMbr = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF}, {"024DEE41-33E7-11D3-9D69-0008C781F39F", 0x07},
      {"00000000-0000-0000-0000-000000000000", 0x00}, {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0x07},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07}, {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", 0x42},
      {"AF9B60A0-1431-4F62-BC68-3311714A69AD", 0x42}, {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27},
      {"A19D880F-05FC-4D3B-A006-743F0F84911E", 0xFD}, {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E}, {"8DA63339-0007-60C0-C436-083AC8230908", 0x83},
      {"6A898CC3-1DD2-11B2-99A6-080020736631", 0xAF}, {"5265636F-7665-11AA-AA11-00306543ECAC", 0xAF},
      {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", 0xA5}, {"E2A1E728-32E3-11D6-A682-7B03A0000000", 0x07},
      {"6A82CB45-1DD2-11B2-99A6-080020736631", 0xBE}, {"6A8D2AC7-1DD2-11B2-99A6-080020736631", 0x82},
      {"37AFFC90-EF7D-4E96-91C3-2D7AE055B174", 0x07}, {"2DB519EC-B10F-11DC-B99B-0019D1879648", 0xA5},
      {"0311FC50-01CA-4725-AD77-9ADBB20ACE98", 0xBC}, {"21686148-6449-6E6F-744E-656564454649", 0x0B},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},
  };
  for (const auto& [text, type] : toMbr) {
    FdiskGuid g;
    ASSERT_TRUE(Common::Text2Guid(g, text.c_str()));
    EXPECT_EQ(GetMbrTypeByGpt(g), type) << text;
  }
  for (unsigned int t : {0x27u, 0x42u, 0x82u, 0x8Eu, 0xA5u, 0xAFu, 0xBCu, 0xBEu, 0xEFu, 0xFDu})
    EXPECT_EQ(GetMbrTypeByGpt(GetGptTypeByMbr(static_cast<unsigned char>(t))), t) << t;
  EXPECT_EQ(GetGptTypeByMbr(0x07), GptTypeBasicData());
  EXPECT_EQ(GetGptTypeByMbr(0x83), GptTypeBasicData());

  EXPECT_TRUE(IsGptTypeEmpty(FdiskGuid()));
  EXPECT_FALSE(IsGptTypeValid(FdiskGuid()));
  EXPECT_FALSE(IsGptTypeValid(GptTypeLdmData()));
  EXPECT_FALSE(IsGptTypeValid(GptTypeMsReserved()));
  EXPECT_TRUE(IsGptTypeValid(GptTypeEfiSystem()));
  EXPECT_TRUE(IsGptTypeSpecial(GptTypeMsReserved()));
  EXPECT_TRUE(IsGptTypeSpecial(GetGptTypeByMbr(0x42)));
  EXPECT_FALSE(IsGptTypeSpecial(GptTypeLdmData()));
  EXPECT_TRUE(IsGptTypeGeneral(GptTypeBasicData()));
  EXPECT_TRUE(IsGptTypeLdm(GptTypeLdmData()));
  EXPECT_TRUE(IsGptTypeLdmMetaData(GetGptTypeByMbr(0x42)));
}

}  // namespace
