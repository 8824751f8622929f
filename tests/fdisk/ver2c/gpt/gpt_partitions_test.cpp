#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/trace.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/gpt_partitions.h"
#include "gpt_test_util.h"
#include "testing/fdisk_disks.h"
#include "testing/thrown_code.h"

namespace gpt_partitions_test {

using Fdisk::Gpt::GptPartitions;
namespace Code = Fdisk::ErrorCode;

using Testing::CodeOf;

std::vector<std::string> g_trace;
void TraceSink(Common::EventLevel, unsigned int module, unsigned int, const unsigned short* text) {
  if (module == 32 && text) {
    std::string s;
    for (const unsigned short* p = text; *p; ++p) s.push_back(static_cast<char>(*p));
    g_trace.push_back(s);
  }
}
bool Traced(const std::string& text) {
  for (const std::string& s : g_trace)
    if (s.find(text) != std::string::npos) return true;
  return false;
}

class GptTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
    Common::AddEventFunc(TraceSink);
    m_level = Common::GetTraceLevel();
    Common::SetTraceLevel(Common::kEventDebug);
    g_trace.clear();
  }
  void TearDown() override {
    Common::RemoveEventFunc(TraceSink);
    Common::SetTraceLevel(m_level);
  }
  Common::EventLevel m_level = 2;
  std::unique_ptr<Testing::FileDisk> Open(const std::string& path) { return Testing::FileDisk::Open(path); }
  void Zero(const std::string& path, unsigned long long sector, unsigned long long count = 1) {
    ASSERT_EQ(Testing::RunShell("dd if=/dev/zero of='" + path + "' bs=512 seek=" + std::to_string(sector) +
                                " count=" + std::to_string(count) + " conv=notrunc status=none"),
              0);
  }
  Testing::TempDir dir;
};

const char* kLayout =
    "-o -n 1:2048:+10M -t 1:EF00 -c 1:'EFI system' -u 1:11111111-2222-3333-4444-555555555555 -A 1:set:0 "
    "-n 2:0:+5M -t 2:0C01 -c 2:'Microsoft reserved' -n 3:0:+5M -t 3:4201 -c 3:meta -n 4:0:+5M -t 4:4202 "
    "-c 4:'a name of exactly thirty-six units!!' -A 4:set:60 -n 5:60000:+1M -t 5:8300";

TEST_F(GptTable, ReadsWhatSgdiskWrote) {
  const std::string image = GptTest::MakeImage(dir, "a.img", 64, kLayout);
  ASSERT_FALSE(image.empty());
  auto disk = Open(image);
  GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
  ASSERT_FALSE(table.Refresh().Failed());
  ASSERT_EQ(table.GetEntries().size(), 5u);
  EXPECT_FALSE(table.IsAlternateInUse());
  EXPECT_EQ(table.GetReserveHeaderOffset(), disk->GetMaxAbsSector());
  EXPECT_EQ(table.GetFirstUsable(), 34u);
  EXPECT_EQ(table.GetLastUsable(), disk->GetMaxAbsSector() - 33);
  EXPECT_EQ(table.GetDataBaseSize(), 32u);
  for (unsigned int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const GptTest::Info info = GptTest::SgdiskInfo(image, n);
    const auto& e = table.GetEntries()[n - 1];
    EXPECT_EQ(Common::Guid2Text(e.GetPartitionTypeGUID()), info.typeGuid);
    EXPECT_EQ(Common::Guid2Text(e.GetUniquePartitionGUID()), info.uniqueGuid);
    EXPECT_EQ(e.GetStartingLBA(), info.first);
    EXPECT_EQ(e.GetEndingLBA(), info.last);
    EXPECT_EQ(e.GetAttributes(), info.attributes);
    EXPECT_EQ(GptTest::Narrow(e.GetName()), info.name);
  }
  // Free space: the gaps around the partitions, up to the last usable sector.
  const auto view = table.GetEntryesWithFreeSpaces();
  ASSERT_GE(view.size(), 7u);
  EXPECT_TRUE(view.front().IsFree());
  EXPECT_EQ(view.front().GetStartingLBA(), 34u);
  EXPECT_EQ(view.front().GetEndingLBA(), 2047u);
  EXPECT_TRUE(view.back().IsFree());
  EXPECT_EQ(view.back().GetEndingLBA(), table.GetLastUsable());
  EXPECT_EQ(GptTest::Narrow(view.back().GetName()), "Free space");
}

TEST_F(GptTable, DeployCreateAndCommitAreCleanForSgdisk) {
  const std::string image = GptTest::MakeImage(dir, "b.img", 64, "");
  auto disk = Open(image);
  const unsigned long long n = disk->GetMaxAbsSector() + 1;
  GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
  ASSERT_FALSE(table.Deploy().Failed());
  EXPECT_EQ(table.GetPrimaryHeaderOffset(), 1u);
  EXPECT_EQ(table.GetReserveHeaderOffset(), n - 1);
  EXPECT_EQ(table.GetFirstUsable(), 34u);
  EXPECT_EQ(table.GetLastUsable(), n - 34);
  const Fdisk::Guid a = table.Create(2048, 20480, Fdisk::Gpt::GuidEfiSystem(), GptTest::Wide("EFI"));
  table.Create(22528, 40000, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("Basic data partition"));
  table.SetNeedForSystemFlag(a, true);
  // A protective MBR so that sgdisk reads the disk as GPT.
  ASSERT_EQ(Testing::RunShell("printf 'label: dos\\nstart=1,size=" + std::to_string(n - 1) +
                              ",type=ee\\n' | sfdisk -q '" + image + "' >/dev/null 2>&1"),
            0);
  table.Commit();
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  const GptTest::Info first = GptTest::SgdiskInfo(image, 1);
  EXPECT_EQ(first.first, 2048u);
  EXPECT_EQ(first.last, 22527u);
  EXPECT_EQ(first.name, "EFI");
  EXPECT_EQ(first.attributes, 1u);
  EXPECT_EQ(first.uniqueGuid, Common::Guid2Text(a));
  EXPECT_EQ(GptTest::SgdiskInfo(image, 2).name, "Basic data partition");
  EXPECT_EQ(GptTest::SgdiskInfo(image, 3).first, 0u);  // nothing else

  // A change alters the array CRC and so both header CRCs; DiskGUID stays.
  const auto header = table.GetHeader();
  table.SetName(a, GptTest::Wide("ESP"));
  table.Commit();
  EXPECT_NE(table.GetHeader().GetPartitionEntryArrayCRC32(), header.GetPartitionEntryArrayCRC32());
  EXPECT_EQ(table.GetHeader().GetDiskGUID(), header.GetDiskGUID());
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  EXPECT_EQ(GptTest::SgdiskInfo(image, 1).name, "ESP");
  // A name of the field's full 36 units is written whole, with no zero end.
  const std::string name36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  table.SetName(a, GptTest::Wide(name36));
  table.Commit();
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  EXPECT_EQ(GptTest::SgdiskInfo(image, 1).name, name36);
}

TEST_F(GptTable, DamagedCopiesAreRepairedFromTheOther) {
  const std::string image = GptTest::MakeImage(dir, "c.img", 64, kLayout);
  ASSERT_FALSE(image.empty());
  const std::string orig = dir.Join("orig.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always '" + image + "' '" + orig + "'"), 0);
  {
    // Primary header zeroed: the alternate is used and repairs it.
    Zero(image, 1);
    auto disk = Open(image);
    GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
    ASSERT_FALSE(table.Refresh().Failed());
    EXPECT_TRUE(Traced("Primary header damaged. using Alternate table."));
    EXPECT_TRUE(table.IsAlternateInUse());
    EXPECT_EQ(table.GetPrimaryHeaderOffset(), 1u);
    EXPECT_EQ(table.GetReserveHeaderOffset(), disk->GetMaxAbsSector());
    EXPECT_EQ(table.GetHeader().GetPartitionEntryLBA(), 2u);
    EXPECT_EQ(table.GetEntries().size(), 5u);
    const Fdisk::Guid last = table.GetEntries().back().GetUniquePartitionGUID();
    table.SetName(last, GptTest::Wide("renamed"));
    table.Commit();
    std::string report;
    EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
    EXPECT_EQ(GptTest::SgdiskInfo(image, 5).name, "renamed");
  }
  {
    // A corrupt primary array counts as a damaged copy.
    ASSERT_EQ(Testing::RunShell("cp --sparse=always '" + orig + "' '" + image + "'"), 0);
    Zero(image, 2);
    auto disk = Open(image);
    GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
    g_trace.clear();
    ASSERT_FALSE(table.Refresh().Failed());
    EXPECT_TRUE(Traced("Gpt arrays crc corrupt!"));
    EXPECT_TRUE(table.IsAlternateInUse());
  }
  {
    // The alternate damaged: the primary is used, nothing is written.
    ASSERT_EQ(Testing::RunShell("cp --sparse=always '" + orig + "' '" + image + "'"), 0);
    auto probe = Open(image);
    const unsigned long long last = probe->GetMaxAbsSector();
    probe.reset();
    Zero(image, last);
    auto disk = Open(image);
    GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
    g_trace.clear();
    ASSERT_FALSE(table.Refresh().Failed());
    EXPECT_TRUE(Traced("Warning: alternate header damaged"));
    EXPECT_FALSE(table.IsAlternateInUse());
    EXPECT_EQ(table.GetOtherCopySector(), last);
    EXPECT_FALSE(table.IsDirty());
  }
  {
    // Both zeroed.
    auto probe = Open(image);
    const unsigned long long last = probe->GetMaxAbsSector();
    probe.reset();
    Zero(image, 1);
    Zero(image, last);
    auto disk = Open(image);
    GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
    EXPECT_EQ(table.Refresh().GetCode(), Code::kGptCannotFindHeader);
  }
}

// Headers whose CRC is right but whose geometry would steer reads or writes
// outside the disk are damage.
TEST_F(GptTable, HostileHeadersAreRefused) {
  Testing::MemoryDisk disk(4096);
  GptPartitions fresh(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(fresh.Deploy().Failed());
  fresh.Create(100, 100, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("x"));
  fresh.Commit();
  auto patch = [&](unsigned long long sector, std::function<void(Fdisk::Gpt::PartitionTableHeader&)> f) {
    Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(disk.Sector(sector));
    f(h);
    h.UpdateCrc();
    std::memcpy(disk.Sector(sector), h.Bytes(), 92);
  };
  const std::vector<unsigned char> saved = disk.Data();
  struct Case {
    const char* what;
    std::function<void(Fdisk::Gpt::PartitionTableHeader&)> f;
  };
  const Case cases[] = {
      {"header size below 92", [](auto& h) { h.SetHeaderSize(60); }},
      {"header size above the sector", [](auto& h) { h.SetHeaderSize(600); }},
      {"revision other than 1.0", [](auto& h) { h.SetRevision(0x00020000); }},
      {"entry size not 128 * 2^n", [](auto& h) { h.SetSizeOfPartitionEntry(200); }},
      {"huge entry array", [](auto& h) { h.SetNumberOfPartitionEntries(0x10000000); }},
      {"array past the disk", [](auto& h) { h.SetPartitionEntryLBA(4090); }},
      {"MyLBA is another sector", [](auto& h) { h.SetMyLBA(7); }},
      {"alternate past the disk", [](auto& h) { h.SetAlternateLBA(1ull << 40); }},
      {"usable range past the disk", [](auto& h) { h.SetLastUsableLBA(5000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk.Data() = saved;
    patch(1, c.f);
    patch(4095, c.f);
    GptPartitions table(&disk, 1, 0xFFFFFFFF);
    EXPECT_EQ(table.Refresh().GetCode(), Code::kGptCannotFindHeader);
  }
  {
    // An entry that ends before it starts.
    disk.Data() = saved;
    for (unsigned long long s : {2ull, 4095ull - 32}) {
      unsigned char* e = disk.Sector(s);
      e[40] = 10;  // EndingLBA 10 < StartingLBA 100
    }
    for (unsigned long long s : {1ull, 4095ull}) {
      Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(disk.Sector(s));
      const unsigned long long lba = h.GetPartitionEntryLBA();
      h.SetPartitionEntryArrayCRC32(Fdisk::Gpt::Crc32(disk.Sector(lba), 16384));
      h.UpdateCrc();
      std::memcpy(disk.Sector(s), h.Bytes(), 92);
    }
    GptPartitions table(&disk, 1, 0xFFFFFFFF);
    EXPECT_EQ(table.Refresh().GetCode(), Code::kGptCannotFindHeader);
  }
  {
    // A primary whose usable range is sector 0 alone, over the protective
    // MBR, with its array behind that range: the backup a commit writes for
    // it would be refused, so it is damage and the backup serves.
    Testing::MemoryDisk empty(4096);
    GptPartitions deployed(&empty, 1, 0xFFFFFFFF);
    ASSERT_FALSE(deployed.Deploy().Failed());
    deployed.Commit();
    Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(empty.Sector(1));
    h.SetFirstUsableLBA(0);
    h.SetLastUsableLBA(0);
    h.UpdateCrc();
    std::memcpy(empty.Sector(1), h.Bytes(), 92);
    GptPartitions table(&empty, 1, 0xFFFFFFFF);
    ASSERT_FALSE(table.Refresh().Failed());
    EXPECT_TRUE(table.IsAlternateInUse());
    EXPECT_GT(table.GetFirstUsable(), 1u);
  }
  // A header CRC over more than 92 bytes, taken over the sector as read.
  disk.Data() = saved;
  {
    Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(disk.Sector(1));
    h.SetHeaderSize(100);
    h.SetHeaderCRC32(0);
    std::memcpy(disk.Sector(1), h.Bytes(), 92);
    const unsigned int crc = Fdisk::Gpt::Crc32(disk.Sector(1), 100);
    h.SetHeaderCRC32(crc);
    std::memcpy(disk.Sector(1), h.Bytes(), 92);
    GptPartitions table(&disk, 1, 0xFFFFFFFF);
    ASSERT_FALSE(table.Refresh().Failed());
    EXPECT_FALSE(table.IsAlternateInUse());
  }
}

TEST_F(GptTable, EditsCheckRangeOverlapSlotsAndSystemUse) {
  Testing::MemoryDisk disk(8192);
  GptPartitions t(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(t.Deploy().Failed());
  const unsigned long long first = t.GetFirstUsable(), last = t.GetLastUsable();
  const auto type = Fdisk::Gpt::GuidBasicData();
  EXPECT_EQ(CodeOf([&] { t.Create(first - 1, 10, type, {}); }), Code::kDriverNotEnoughRegion);
  EXPECT_EQ(CodeOf([&] { t.Create(last - 8, 10, type, {}); }), Code::kDriverNotEnoughRegion);
  EXPECT_EQ(CodeOf([&] { t.Create(100, 0, type, {}); }), Code::kDriverNotEnoughRegion);
  const Fdisk::Guid a = t.Create(first, 10, type, {});
  const Fdisk::Guid b = t.Create(last - 9, 10, type, {});
  EXPECT_EQ(CodeOf([&] { t.Create(first + 9, 5, type, {}); }), Code::kDriverNotEnoughRegion);
  const Fdisk::Guid c = t.Create(first + 20, 10, type, {});
  EXPECT_EQ(CodeOf([&] { t.Create(first + 30 - 1 + 1 - 11, 1, type, {}); }), 0u);  // the sector just before c
  // Moving onto its own old place succeeds; onto another fails and keeps it.
  t.Move(c, first + 25, 10);
  EXPECT_EQ(CodeOf([&] { t.Move(c, first + 5, 10); }), Code::kDriverNotEnoughRegion);
  EXPECT_EQ(t.GetEntries()[2].GetStartingLBA(), first + 25);
  t.SetNeedForSystemFlag(a, true);
  EXPECT_EQ(CodeOf([&] { t.Delete(a); }), Code::kGptVolumeForSystemUse);
  EXPECT_EQ(CodeOf([&] { t.Move(a, first + 100, 10); }), Code::kGptVolumeForSystemUse);
  EXPECT_EQ(CodeOf([&] { t.Delete(Fdisk::Guid()); }), Code::kNoPortion);
  t.Delete(b);
  EXPECT_EQ(t.GetEntries().size(), 3u);
  // 127 partitions at most in a 128-slot table.
  while (t.GetEntries().size() < 127) {
    const unsigned long long s = first + 1000 + 10 * t.GetEntries().size();
    t.Create(s, 5, type, {});
  }
  EXPECT_EQ(CodeOf([&] { t.Create(first + 5000, 5, type, {}); }), Code::kGptEntryArrayOverrun);
}

TEST(FdiskGptRead, EntriesOfOneStartKeepTheArraysOrderThroughACommit) {
  // Twenty entries of one start (more than a sort orders by insertion) and
  // no backup copy, the array's checksum made right again.
  Testing::MemoryDisk disk(8192);
  GptPartitions made(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(made.Deploy().Failed());
  const unsigned long long first = made.GetFirstUsable();
  for (unsigned int i = 0; i < 20; ++i)
    made.Create(first + 10 * i, 10, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("p" + std::to_string(i)));
  made.Commit();
  unsigned char* header = disk.Sector(1);
  const unsigned long long array = Common::LoadLE64(header + 72);
  for (unsigned int i = 0; i < 20; ++i) {
    unsigned char* entry = disk.Sector(array) + 128 * i;
    Common::StoreLE64(entry + 32, first);
    Common::StoreLE64(entry + 40, first + 9);
  }
  Common::StoreLE32(header + 88, Fdisk::Gpt::Crc32(disk.Sector(array), 128 * Common::LoadLE32(header + 80)));
  Common::StoreLE32(header + 16, 0);
  Common::StoreLE32(header + 16, Fdisk::Gpt::Crc32(header, Common::LoadLE32(header + 12)));
  std::memset(disk.Sector(disk.GetMaxAbsSector()), 0, 512);

  auto names = [](const GptPartitions& t) {
    std::vector<std::string> out;
    for (const auto& e : t.GetEntries()) out.push_back(GptTest::Narrow(e.GetName()));
    return out;
  };
  std::vector<std::string> inArray;
  for (unsigned int i = 0; i < 20; ++i) inArray.push_back("p" + std::to_string(i));
  GptPartitions table(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(table.Refresh().Failed());
  EXPECT_EQ(names(table), inArray);
  table.Create(first + 500, 10, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("new"));
  table.Commit();
  GptPartitions back(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(back.Refresh().Failed());
  EXPECT_EQ(names(back), names(table));
}

TEST_F(GptTable, FourKiBSectorsAndHugeDisks) {
  Testing::MemoryDisk disk(4096, 4096);
  GptPartitions t(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(t.Deploy().Failed());
  EXPECT_EQ(t.GetFirstUsable(), 6u);
  EXPECT_EQ(t.GetLastUsable(), 4096u - 6);
  t.Create(6, 100, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("four"));
  t.Commit();
  GptPartitions again(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(again.Refresh().Failed());
  ASSERT_EQ(again.GetEntries().size(), 1u);
  EXPECT_EQ(again.GetHeader().GetPartitionEntryLBA(), 2u);
  EXPECT_EQ(again.GetAlternateAsRead().GetPartitionEntryLBA(), 4095u - 4);

  // 3 TiB: the region from a 32-bit protective length reaches the last sector.
  Testing::TempDir dir3;
  Testing::FileDisk big(dir3.Join("big.img"), (3ull << 40) / 512);
  GptPartitions huge(&big, 1, 0xFFFFFFFF);
  ASSERT_FALSE(huge.Deploy().Failed());
  EXPECT_EQ(huge.GetReserveHeaderOffset(), big.GetMaxAbsSector());
  huge.Commit();
  GptPartitions read(&big, 1, 0xFFFFFFFF);
  ASSERT_FALSE(read.Refresh().Failed());
  EXPECT_EQ(read.GetAlternateAsRead().GetMyLBA(), big.GetMaxAbsSector());
}

// A protective entry that ends before the disk's last sector: the alternate
// is found where the primary header says.
// A header whose other copy would lie inside a partition is damage: the
// rebuilt copy would be written over the partition's data.
TEST_F(GptTable, CopiesPlacedInsideThePartitionsAreRefused) {
  Testing::MemoryDisk disk(4096);
  GptPartitions fresh(&disk, 1, 0xFFFFFFFF);
  ASSERT_FALSE(fresh.Deploy().Failed());
  fresh.Create(100, 100, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("x"));
  fresh.Commit();
  auto patch = [&](unsigned long long sector, unsigned long long alternate) {
    Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(disk.Sector(sector));
    h.SetAlternateLBA(alternate);
    h.UpdateCrc();
    std::memcpy(disk.Sector(sector), h.Bytes(), 92);
  };
  for (unsigned long long s = 100; s < 200; ++s) std::memset(disk.Sector(s), 0xA5, 512);
  const std::vector<unsigned char> saved = disk.Data();
  auto dataIntact = [&] {
    for (unsigned long long s = 100; s < 200; ++s)
      if (std::memcmp(disk.Sector(s), saved.data() + s * 512, 512) != 0) return false;
    return true;
  };
  {
    // The primary points into the partition: the copy at the end is taken.
    patch(1, 150);
    GptPartitions table(&disk, 1, 0xFFFFFFFF);
    ASSERT_FALSE(table.Refresh().Failed());
    EXPECT_TRUE(table.IsAlternateInUse());
    table.Create(300, 10, Fdisk::Gpt::GuidBasicData(), GptTest::Wide("y"));
    table.Commit();
    EXPECT_TRUE(dataIntact());
  }
  {
    // Only the copy at the end is left, and it points into the partition.
    disk.Data() = saved;
    std::memset(disk.Sector(1), 0, 512);
    patch(4095, 150);
    GptPartitions table(&disk, 1, 0xFFFFFFFF);
    EXPECT_EQ(table.Refresh().GetCode(), Code::kGptCannotFindHeader);
    EXPECT_TRUE(dataIntact());
  }
  {
    // The copy at the end moves the usable range past a partition's start,
    // so that the primary it rebuilds lands in the partition.
    disk.Data() = saved;
    std::memset(disk.Sector(1), 0, 512);
    Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(disk.Sector(4095));
    h.SetAlternateLBA(100);
    h.SetFirstUsableLBA(209);
    h.UpdateCrc();
    std::memcpy(disk.Sector(4095), h.Bytes(), 92);
    GptPartitions table(&disk, 1, 0xFFFFFFFF);
    EXPECT_EQ(table.Refresh().GetCode(), Code::kGptCannotFindHeader);
    EXPECT_TRUE(dataIntact());
  }
}

TEST_F(GptTable, ACommitOnAGrownDiskWritesTheBackupAtItsEnd) {
  // Made for 16 MiB, then grown to 32: the backup lies where the smaller
  // disk ended. The commit writes it on the last sector, as sgdisk -e.
  const std::string image = GptTest::MakeImage(dir, "g.img", 16, "-o -n 1:2048:+1M");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(Testing::RunShell("truncate -s 32M '" + image + "'"), 0);
  auto disk = Open(image);
  GptPartitions table(disk.get(), 1, 0xFFFFFFFF);
  ASSERT_FALSE(table.Refresh().Failed());
  const Fdisk::Guid first = table.GetEntries().front().GetUniquePartitionGUID();
  table.SetName(first, GptTest::Wide("grown"));
  table.Commit();
  const unsigned long long last = disk->GetMaxAbsSector();
  EXPECT_EQ(table.GetHeader().GetAlternateLBA(), last);
  EXPECT_EQ(table.GetHeader().GetLastUsableLBA(), last - 33);
  std::string report;
  EXPECT_TRUE(GptTest::SgdiskVerifies(image, &report)) << report;
  EXPECT_EQ(GptTest::SgdiskInfo(image, 1).name, "grown");
}

TEST_F(GptTable, AlternateFoundThroughThePrimaryHeader) {
  const std::string image = GptTest::MakeImage(dir, "f.img", 32, "-o -n 1:2048:+1M");
  ASSERT_FALSE(image.empty());
  auto disk = Open(image);
  GptPartitions table(disk.get(), 1, disk->GetMaxAbsSector() - 100);
  g_trace.clear();
  ASSERT_FALSE(table.Refresh().Failed());
  EXPECT_TRUE(Traced("Warning: alternate header damaged"));
  EXPECT_FALSE(table.IsAlternateInUse());
  EXPECT_EQ(table.GetAlternateAsRead().GetMyLBA(), disk->GetMaxAbsSector());
  EXPECT_EQ(table.GetOtherCopySector(), disk->GetMaxAbsSector());
  // With the primary zeroed too, the last sector still gives the table.
  Zero(image, 1);
  GptPartitions again(disk.get(), 1, disk->GetMaxAbsSector() - 100);
  ASSERT_FALSE(again.Refresh().Failed());
  EXPECT_TRUE(again.IsAlternateInUse());
  EXPECT_EQ(again.GetEntries().size(), 1u);
}

}  // namespace

namespace gpt_partitions_test {

// Random headers and arrays with correct CRCs: Refresh answers a table or
// 0x108801, never a crash or a read outside the disk.
TEST(FdiskGptRandom, HeadersWithValidCrcsNeverCrash) {
  unsigned int seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (int round = 0; round < 80; ++round) {
    Testing::MemoryDisk disk(2048);
    GptPartitions fresh(&disk, 1, 0xFFFFFFFF);
    ASSERT_FALSE(fresh.Deploy().Failed());
    fresh.Create(100, 50, Fdisk::Gpt::GuidBasicData(), {});
    fresh.Commit();
    for (unsigned long long s : {1ull, 2047ull}) {
      Fdisk::Gpt::PartitionTableHeader h = Fdisk::Gpt::PartitionTableHeader::FromBytes(disk.Sector(s));
      const int field = static_cast<int>(next() % 6);
      const unsigned long long value = next() % 3 == 0 ? (static_cast<unsigned long long>(next()) << 24) | next()
                                                       : next() % 4096;
      switch (field) {
        case 0: h.SetNumberOfPartitionEntries(value); break;
        case 1: h.SetSizeOfPartitionEntry(value); break;
        case 2: h.SetPartitionEntryLBA(value); break;
        case 3: h.SetLastUsableLBA(value); break;
        case 4: h.SetFirstUsableLBA(value); break;
        default: h.SetHeaderSize(value); break;
      }
      h.UpdateCrc();
      std::memcpy(disk.Sector(s), h.Bytes(), 92);
    }
    GptPartitions t(&disk, 1, 0xFFFFFFFF);
    const Common::Error e = t.Refresh();
    if (e.Failed()) {
      EXPECT_EQ(e.GetCode(), Code::kGptCannotFindHeader);
      continue;
    }
    (void)t.GetEntryesWithFreeSpaces();
    try {
      t.Create(t.GetFirstUsable(), 1, Fdisk::Gpt::GuidBasicData(), {});
      t.Commit();
    } catch (const Common::Error&) {
    }
  }
}

}  // namespace
