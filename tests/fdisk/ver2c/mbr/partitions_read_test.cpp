#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/trace.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/mbr/partition_types.h"
#include "fdisk/ver2c/mbr/partitions.h"
#include "mbr_test_util.h"
#include "testing/cat.h"
#include "testing/fdisk_disks.h"

namespace partitions_read_test {

using Fdisk::Mbr::PartitionInfo;
using Fdisk::Mbr::Partitions;

std::vector<PartitionInfo> Used(const Partitions& p) {
  std::vector<PartitionInfo> out;
  for (const PartitionInfo& r : p.GetEntryesWithFreeSpace())
    if (r.type != 0) out.push_back(r);
  return out;
}

TEST(FdiskMbrRead, ImagesMadeBySfdiskMatchSfdiskAndPartx) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "partx"}), "");
  const std::vector<MbrTest::ImageCase> cases = MbrTest::ReadingCases();
  Testing::TempDir dir;
  int n = 0;
  for (const MbrTest::ImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = MbrTest::MakeImage(dir, Testing::Cat("i", std::to_string(n++), ".img"), 100, c.script, c.sectorSize);
    ASSERT_FALSE(image.empty());
    std::vector<MbrTest::ToolPartition> expected;
    const std::vector<MbrTest::ToolPartition> listed =
        c.sectorSize == 512 ? MbrTest::SfdiskJson(image) : MbrTest::FdiskList(image, c.sectorSize);
    for (const MbrTest::ToolPartition& t : listed)
      if (!Fdisk::IsPartitionTypeExtended(t.type)) expected.push_back(t);
    ASSERT_FALSE(expected.empty());
    auto byStart = [](const MbrTest::ToolPartition& a, const MbrTest::ToolPartition& b) { return a.start < b.start; };
    std::sort(expected.begin(), expected.end(), byStart);
    std::vector<MbrTest::ToolPartition> partx;
    // partx reads 512-byte sectors only.
    for (const MbrTest::ToolPartition& t : c.sectorSize == 512 ? MbrTest::Partx(image) : listed)
      if (!Fdisk::IsPartitionTypeExtended(t.type)) partx.push_back(t);
    std::sort(partx.begin(), partx.end(), byStart);

    auto disk = Testing::FileDisk::Open(image, c.sectorSize);
    Partitions model(disk.get());
    ASSERT_FALSE(model.Refresh().Failed());
    const std::vector<PartitionInfo> used = Used(model);
    ASSERT_EQ(used.size(), expected.size());
    ASSERT_EQ(partx.size(), expected.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(used[i].absStart, expected[i].start);
      EXPECT_EQ(used[i].GetCount(), expected[i].size);
      EXPECT_EQ(used[i].entry.GetStoredType(), expected[i].type);
      EXPECT_EQ(used[i].GetNumber(0), expected[i].number);
      EXPECT_EQ(used[i].absStart, partx[i].start);
      EXPECT_EQ(used[i].GetNumber(0), partx[i].number);
    }
  }
}

// Hand-made tables on a memory disk.
class MbrDisk {
 public:
  explicit MbrDisk(unsigned long long sectors = 20000) : disk(sectors) { Sign(0); }
  void Sign(unsigned long long s) {
    disk.Sector(s)[510] = 0x55;
    disk.Sector(s)[511] = 0xAA;
  }
  void Entry(unsigned long long s, int slot, unsigned char type, unsigned int start, unsigned int count) {
    unsigned char* e = disk.Sector(s) + 446 + 16 * slot;
    e[4] = type;
    Common::StoreLE32(e + 8, start);
    Common::StoreLE32(e + 12, count);
  }
  // An extended partition at `base` with EBRs at base + k * step, each with a
  // logical partition one sector after it, linked in order.
  void Chain(unsigned int base, unsigned int tables, unsigned int step) {
    Entry(0, 1, 0x05, base, tables * step);
    for (unsigned int k = 0; k < tables; ++k) {
      const unsigned int ebr = base + k * step;
      Sign(ebr);
      Entry(ebr, 0, 0x83, 1, step - 1);
      if (k + 1 < tables) Entry(ebr, 1, 0x05, (k + 1) * step, step);
    }
  }
  Testing::MemoryDisk disk;
};

TEST(FdiskMbrRead, DamagedTablesGiveTheirErrors) {
  {
    MbrDisk d;
    d.disk.Sector(0)[511] = 0;
    Partitions p(&d.disk);
    EXPECT_EQ(p.Refresh().GetCode(), Fdisk::ErrorCode::kMbrNotExists);
  }
  {
    MbrDisk d;
    d.Chain(100, 3, 10);
    d.disk.Sector(100)[511] = 0;
    Partitions p(&d.disk);
    const Common::Error e = p.Refresh();
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kMbrNotExists);
    EXPECT_EQ(e.GetSuberror().GetCode(), Fdisk::ErrorCode::kMbrInvalidTable);
  }
  {
    MbrDisk d;
    d.Chain(100, 3, 10);
    d.disk.Sector(120)[510] = 0;
    Partitions p(&d.disk);
    EXPECT_EQ(p.Refresh().GetCode(), Fdisk::ErrorCode::kMbrInvalidTable);
  }
  {
    // A link past the disk's end is damage, not a read outside the disk.
    MbrDisk d;
    d.Chain(100, 2, 10);
    d.Entry(110, 1, 0x05, 0x7FFFFFF0, 10);
    Partitions p(&d.disk);
    EXPECT_EQ(p.Refresh().GetCode(), Fdisk::ErrorCode::kMbrInvalidTable);
  }
  {
    // A failing read of sector 0 is the disk's error under 0x108407.
    MbrDisk d;
    Testing::FaultyDisk faulty(&d.disk);
    faulty.FailSector(0);
    Partitions p(&faulty);
    const Common::Error e = p.Refresh();
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kMbrReadMbr);
    EXPECT_EQ(e.GetSuberror().GetCode(), Fdisk::ErrorCode::kTest);
  }
}

unsigned int g_lastEventCode = 0;
std::basic_string<unsigned short> g_lastEventText;
void Sink(Common::EventLevel level, unsigned int, unsigned int code, const unsigned short* text) {
  if (level == Common::kEventError) {
    g_lastEventCode = code;
    g_lastEventText = text ? text : std::basic_string<unsigned short>();
  }
}

TEST(FdiskMbrRead, MbrErrorsAreReportedAsEvents) {
  ASSERT_TRUE(Common::AddEventFunc(Sink));
  MbrDisk d;
  d.disk.Sector(0)[510] = 0;
  Partitions p(&d.disk);
  g_lastEventCode = 0;
  EXPECT_TRUE(p.Refresh().Failed());
  Common::RemoveEventFunc(Sink);
  EXPECT_EQ(g_lastEventCode, Fdisk::ErrorCode::kMbrNotExists);
  const char* expected = "Error while working mbr driver";
  EXPECT_EQ(g_lastEventText, std::basic_string<unsigned short>(expected, expected + std::strlen(expected)));
}

TEST(FdiskMbrRead, LoopsAndRepeatsAreCutWithoutHanging) {
  {
    // The second EBR links back to the first.
    MbrDisk d;
    d.Chain(100, 2, 10);
    d.Entry(110, 1, 0x05, 0, 10);
    Partitions p(&d.disk);
    ASSERT_FALSE(p.Refresh().Failed());
    const auto used = Used(p);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0].absStart, 101u);
    EXPECT_EQ(used[1].absStart, 111u);
  }
  {
    // An EBR that links to itself, and two MBR entries with one start.
    MbrDisk d;
    d.Chain(100, 1, 10);
    d.Entry(100, 1, 0x05, 0, 10);
    d.Entry(0, 0, 0x83, 5000, 100);
    d.Entry(0, 2, 0x07, 5000, 200);
    Partitions p(&d.disk);
    ASSERT_FALSE(p.Refresh().Failed());
    const auto used = Used(p);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[1].absStart, 5000u);
    EXPECT_EQ(used[1].type, 0x83u);
  }
  {
    // A cut link goes from the disk with the next commit: dropping the
    // empty first EBR moves the extended partition's start, and the link
    // left in the second EBR would then name a sector past the chain.
    MbrDisk d;
    d.Chain(100, 2, 10);
    d.Entry(100, 0, 0x00, 0, 0);
    d.Entry(110, 1, 0x05, 10, 10);
    Partitions p(&d.disk);
    ASSERT_FALSE(p.Refresh().Failed());
    ASSERT_FALSE(p.Commit().Failed());
    Partitions again(&d.disk);
    ASSERT_FALSE(again.Refresh().Failed());
    const auto used = Used(again);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].absStart, 111u);
    EXPECT_EQ(used[0].GetCount(), 9u);
  }
  {
    // An EBR with no partition whose second link names its own sector:
    // with that link cut it holds only the link to the next EBR, and it
    // leaves the chain at this read, as it leaves it at the read after a
    // commit has written it without that link.
    MbrDisk d;
    d.Chain(100, 2, 10);
    d.Entry(100, 0, 0x00, 0, 0);
    d.Entry(100, 2, 0x05, 0, 10);
    Partitions p(&d.disk);
    ASSERT_FALSE(p.Refresh().Failed());
    EXPECT_EQ(p.GetTableSectors(), std::vector<unsigned long long>{110});
    ASSERT_FALSE(p.Commit().Failed());
    Partitions again(&d.disk);
    ASSERT_FALSE(again.Refresh().Failed());
    EXPECT_EQ(again.GetTableSectors(), p.GetTableSectors());
    const auto used = Used(again);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].absStart, 111u);
  }
  {
    // Two MBR entries of one start, the first an extended partition whose
    // only EBR is empty: the second stays left out, so the empty chain is
    // not tidied away either, which would uncover it with the next commit.
    MbrDisk d;
    d.Entry(0, 1, 0x0F, 100, 1000);
    d.Sign(100);
    d.Entry(0, 2, 0x82, 100, 1000);
    auto starts = [](const Partitions& model) {
      std::vector<std::pair<unsigned long long, unsigned int>> out;
      for (const PartitionInfo& r : Used(model)) out.emplace_back(r.absStart, r.type);
      return out;
    };
    Partitions p(&d.disk);
    ASSERT_FALSE(p.Refresh().Failed());
    ASSERT_FALSE(p.Commit().Failed());
    Partitions again(&d.disk);
    ASSERT_FALSE(again.Refresh().Failed());
    EXPECT_EQ(starts(again), starts(p));
  }
  {
    // A chain longer than the engine reads is refused as damage.
    MbrDisk d(2 * Fdisk::Mbr::kMaxTables + 400);
    d.Chain(100, Fdisk::Mbr::kMaxTables + 10, 2);
    Partitions p(&d.disk);
    EXPECT_EQ(p.Refresh().GetCode(), Fdisk::ErrorCode::kMbrInvalidTable);
  }
}

TEST(FdiskMbrRead, NumberingAndHiddenForms) {
  // Primaries in slots 0 and 2, the extended partition in slot 1 with three
  // logical partitions, the second one concealed.
  MbrDisk d(30000);
  d.Entry(0, 0, 0x83, 63, 1000);
  d.Entry(0, 2, 0x17, 20000, 1000);
  d.Chain(2000, 3, 1000);
  d.Entry(3000, 0, 0x00, 1, 999);
  unsigned char* ext = d.disk.Sector(3000) + 426;
  ext[430 - 426] = 0x83;
  ext[438 - 426] = 0x0E;
  unsigned int sum = 0;
  for (int i = 0; i < 14; ++i) sum += ext[i];
  ext[437 - 426] = static_cast<unsigned char>(0x100 - (sum & 0xFF));
  Partitions p(&d.disk);
  ASSERT_FALSE(p.Refresh().Failed());
  const auto used = Used(p);
  ASSERT_EQ(used.size(), 5u);
  const unsigned int n0[] = {1, 5, 6, 7, 3};
  const unsigned int n1[] = {1, 2, 0, 3, 4};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(used[i].GetNumber(0), n0[i]) << i;
    EXPECT_EQ(used[i].GetNumber(1), n1[i]) << i;
    EXPECT_EQ(used[i].GetNumber(2), n1[i]) << i;
  }
  EXPECT_EQ(used[2].hidden, Fdisk::Mbr::HiddenModeConcealed);
  EXPECT_EQ(used[2].type, 0x83u);
  EXPECT_EQ(used[4].hidden, Fdisk::Mbr::HiddenModeHidden);
  EXPECT_EQ(used[4].type, 0x07u);

  // With a wrong check byte the concealed entry describes nothing.
  ext[437 - 426] ^= 0x40;
  Partitions q(&d.disk);
  ASSERT_FALSE(q.Refresh().Failed());
  EXPECT_EQ(Used(q).size(), 4u);
}

}  // namespace

namespace partitions_read_test {

// Random tables: reading ends with a model or an error, never a crash or a
// read outside the disk; a model that was read takes edits and writes.
TEST(FdiskMbrRead, RandomTablesNeverCrash) {
  unsigned int seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  int loaded = 0;
  for (int round = 0; round < 80; ++round) {
    Testing::MemoryDisk disk(4096);
    for (unsigned long long s : {0ull, 100ull, 200ull, 300ull}) {
      unsigned char* p = disk.Sector(s);
      for (int i = 426; i < 510; ++i) p[i] = static_cast<unsigned char>(next());
      // Entries that point into the small disk more often than not.
      for (int slot = 0; slot < 4; ++slot) {
        unsigned char* e = p + 446 + 16 * slot;
        const unsigned int kinds[] = {0x05, 0x0F, 0x83, 0x07, 0x00, 0x17, 0xBB, 0x85};
        e[4] = static_cast<unsigned char>(kinds[next() % 8]);
        const unsigned int start = next() % 5000;
        const unsigned int count = next() % 5000;
        Common::StoreLE32(e + 8, start);
        Common::StoreLE32(e + 12, count);
      }
      p[510] = 0x55;
      p[511] = (next() % 16) ? 0xAA : 0;
    }
    Fdisk::Mbr::Partitions p(&disk);
    if (p.Refresh().Failed()) continue;
    ++loaded;
    // What a load accepts starts inside the disk: every table it will
    // write and every partition it lists (an entry may run past the end, as
    // a table copied from a larger disk does).
    const auto inside = [&p](const char* when) {
      for (const unsigned long long table : p.GetTableSectors()) EXPECT_LT(table, 4096u) << when;
      for (const PartitionInfo& r : Used(p)) EXPECT_LT(r.absStart, 4096u) << when;
    };
    inside("loaded");
    try {
      p.Create(2000, 500, next() % 2, 0x83, true, true);
    } catch (const Common::Error&) {
    }
    try {
      p.Create(3000, 500, next() % 2, 0x07, false, false);
    } catch (const Common::Error&) {
    }
    for (const Fdisk::Mbr::PartitionInfo& r : Used(p)) {
      try {
        p.Delete(r.absStart);
      } catch (const Common::Error&) {
      }
      break;
    }
    inside("edited");
    try {
      (void)p.Commit();
    } catch (const Common::Error&) {
    }
  }
  EXPECT_GT(loaded, 0) << "no random table loaded: the rounds proved nothing";
}

}  // namespace

namespace partitions_read_test {

// An entry that starts past the disk's end (a table copied from a larger
// disk) is damage: the table is refused at load, so no free space is ever
// computed from it.
// A partition entry of no sectors holds nothing, whatever its type: the
// kernel and partx leave it out, primary or logical, and the numbers after
// it are theirs too. Listed, it made the backup of the disk fail.
TEST(FdiskMbrRead, AnEntryOfNoSectorsIsLeftOutAsTheKernelLeavesIt) {
  MbrDisk d;
  d.Entry(0, 0, 0x83, 2048, 2000);
  d.Chain(8000, 2, 1000);
  d.Entry(0, 2, 0x83, 5000, 0);
  d.Entry(8000, 0, 0x83, 1, 0);
  Partitions p(&d.disk);
  ASSERT_FALSE(p.Refresh().Failed());
  const std::vector<PartitionInfo> used = Used(p);
  std::vector<std::pair<unsigned long long, unsigned int>> found;
  for (const PartitionInfo& r : used)
    if (!Fdisk::IsPartitionTypeExtended(r.type)) found.emplace_back(r.absStart, r.GetNumber(0));
  const std::vector<std::pair<unsigned long long, unsigned int>> expected = {{2048, 1}, {9001, 5}};
  EXPECT_EQ(found, expected);
}

TEST(FdiskMbrRead, AnEntryPastTheDiskEndIsRefusedAtLoad) {
  for (unsigned long long sectors : {2048ull, 20000ull, 40000ull}) {
    SCOPED_TRACE(sectors);
    MbrDisk d(sectors);
    d.Entry(0, 0, 0x83, 100000, 5000);
    Partitions p(&d.disk);
    const Common::Error e = p.Refresh();
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kMbrNotExists);
    EXPECT_EQ(e.GetSuberror().GetCode(), Fdisk::ErrorCode::kMbrInvalidTable);
  }
}

}  // namespace
