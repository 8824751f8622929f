#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/mbr/partition_types.h"
#include "fdisk/ver2c/mbr/partitions.h"
#include "mbr_test_util.h"
#include "testing/fdisk_disks.h"
#include "testing/thrown_code.h"

namespace partitions_edit_test {

using Fdisk::Mbr::PartitionInfo;
using Fdisk::Mbr::Partitions;
namespace Code = Fdisk::ErrorCode;

std::vector<PartitionInfo> Used(const Partitions& p) {
  std::vector<PartitionInfo> out;
  for (const PartitionInfo& r : p.GetEntryesWithFreeSpace())
    if (r.type != 0) out.push_back(r);
  return out;
}

using Testing::CodeOf;

// A sparse image of 20,000,000 sectors with geometry 255 x 63 and an empty
// deployed model over it.
class MbrEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_unique<Testing::FileDisk>(dir.Join("disk.img"), 20000000ull);
    model = std::make_unique<Partitions>(disk.get());
    model->Deploy();
  }
  std::vector<unsigned char> Sector(unsigned long long s) {
    std::vector<unsigned char> b(512);
    EXPECT_FALSE(disk->IoOp(Fdisk::DiskOpRead, s, b.data(), 1).Failed());
    return b;
  }
  std::string Image() const { return dir.Join("disk.img"); }

  Testing::TempDir dir;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<Partitions> model;
};

TEST_F(MbrEdit, PlacementOnCylinderAndTrackBoundaries) {
  const auto gaps = model->GetEntryesWithFreeSpace();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].absStart, 63u);
  EXPECT_EQ(gaps[0].absStart + gaps[0].GetCount() - 1, 19984859u);

  const PartitionInfo p = model->Create(63, 2000000, true, 0x07, true, true);
  EXPECT_EQ(p.absStart, 63u);
  EXPECT_EQ(p.GetCount(), 1991997u);

  const PartitionInfo l = model->Create(2008125, 1000000, false, 0x83, true, true);
  EXPECT_EQ(l.absStart, 2008188u);
  EXPECT_EQ(l.entry.GetStart(), 63u);
  EXPECT_EQ(l.tableSector, 2008125u);
  EXPECT_EQ(model->GetTableSectors(), std::vector<unsigned long long>{2008125});

  // End alignment inside cylinder 0 is refused; its last sector is accepted.
  Partitions fresh(disk.get());
  fresh.Deploy();
  EXPECT_EQ(CodeOf([&] { fresh.Create(63, 16000, true, 0x83, true, true); }), Code::kMbrSizeNotAligned);
  EXPECT_EQ(fresh.Create(63, 16002, true, 0x83, true, true).GetCount(), 16002u);
}

TEST_F(MbrEdit, ChainEditsAndTheirTables) {
  model->Create(63, 2000000, true, 0x07, true, true);
  const unsigned long long cyl = 16065;
  const PartitionInfo a = model->Create(200 * cyl, 50 * cyl, false, 0x83, true, true);
  const PartitionInfo b = model->Create(300 * cyl, 50 * cyl, false, 0x0C, true, true);
  const PartitionInfo c = model->Create(400 * cyl, 50 * cyl, false, 0x07, true, true);
  EXPECT_EQ(b.type, 0x0Bu);  // EBR entries never take LBA types
  EXPECT_EQ(model->GetTableSectors(), (std::vector<unsigned long long>{200 * cyl, 300 * cyl, 400 * cyl}));
  ASSERT_FALSE(model->Commit().Failed());
  std::string report;
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;

  // Deleting the first logical makes the second EBR the extended partition.
  EXPECT_TRUE(model->Delete(a.absStart));
  EXPECT_EQ(model->GetTableSectors(), (std::vector<unsigned long long>{300 * cyl, 400 * cyl}));
  ASSERT_FALSE(model->Commit().Failed());
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;
  const auto listed = MbrTest::SfdiskJson(Image());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].start, 300 * cyl);
  EXPECT_EQ(listed[1].size, 450 * cyl - 300 * cyl);
  // The old EBR sector is left as it was.
  EXPECT_EQ(Sector(200 * cyl)[510], 0x55);

  // Deleting the remaining logical partitions removes the extended partition.
  model->Delete(c.absStart);
  EXPECT_TRUE(model->Delete(b.absStart));
  EXPECT_TRUE(model->GetTableSectors().empty());
  ASSERT_FALSE(model->Commit().Failed());
  EXPECT_EQ(MbrTest::SfdiskJson(Image()).size(), 1u);
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;
}

TEST_F(MbrEdit, OverlapsAndRangesAreRefusedAndLeaveTheModel) {
  const unsigned long long cyl = 16065;
  model->Create(63, 100 * cyl, true, 0x83, true, true);
  model->Create(200 * cyl, 50 * cyl, false, 0x83, true, true);
  model->Create(400 * cyl, 50 * cyl, true, 0x07, true, true);
  const Partitions before(*model);
  struct Case {
    const char* what;
    unsigned long long start, size;
    bool primary;
    bool align;
    unsigned int code;
  };
  const Case cases[] = {
      {"inside an earlier primary", 50 * cyl, 10 * cyl, true, false, Code::kMbrCrossing},
      {"over the next two", 90 * cyl, 400 * cyl, true, true, Code::kMbrCrossing},
      {"primary inside the extended", 220 * cyl, 10 * cyl, true, true, Code::kMbrCrossing},
      {"logical over a primary", 390 * cyl, 20 * cyl, false, true, Code::kMbrCrossing},
      {"over an EBR", 199 * cyl, 5 * cyl, true, false, Code::kMbrCrossing},
      {"in the first track", 1, 10, true, false, Code::kDriverNotEnoughRegion},
      {"past the disk", 1000 * cyl, 20000000, true, false, Code::kDriverNotEnoughRegion},
      {"start beyond 32 bits", 0x100000000ull, 100, true, false, Code::kDriverNotEnoughRegion},
      {"zero size", 600 * cyl, 0, true, false, Code::kMbrTooSmallPartition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf([&] { model->Create(c.start, c.size, c.primary, 0x83, c.align, c.align); }), c.code);
    EXPECT_EQ(model->GetList().size(), before.GetList().size());
  }
  EXPECT_EQ(CodeOf([&] { model->Create(600 * cyl, cyl, true, 0x05, true, true); }), Code::kMbrTypeNotSupported);
  EXPECT_EQ(CodeOf([&] { model->Create(600 * cyl, cyl, true, 0x100, true, true); }), Code::kMbrTypeNotSupported);
  // A fourth primary and the extended fill the MBR: a fifth slot is refused.
  model->Create(600 * cyl, cyl, true, 0x83, true, true);
  EXPECT_EQ(CodeOf([&] { model->Create(700 * cyl, cyl, true, 0x83, true, true); }), Code::kMbrSlotUsed);
  // Moving over the next partition fails and keeps the model.
  const Partitions held(*model);
  unsigned long long s = 63, n = 450 * cyl;
  EXPECT_EQ(CodeOf([&] { model->MoveOn(63, s, n); }), Code::kMbrCrossing);
  ASSERT_EQ(model->GetList().size(), held.GetList().size());
  for (std::size_t i = 0; i < held.GetList().size(); ++i) {
    EXPECT_EQ(model->GetList()[i].absStart, held.GetList()[i].absStart);
    EXPECT_EQ(model->GetList()[i].GetCount(), held.GetList()[i].GetCount());
  }
}

TEST_F(MbrEdit, ConversionKeepsFirstSectorAndSize) {
  const unsigned long long cyl = 16065;
  model->Create(63, 100 * cyl, true, 0x83, true, true);
  const PartitionInfo p = model->Create(200 * cyl, 50 * cyl, true, 0x07, true, true);
  ASSERT_FALSE(model->Commit().Failed());
  const std::vector<unsigned char> boot = [&] {
    std::vector<unsigned char> b(512, 0xA5);
    EXPECT_FALSE(disk->IoOp(Fdisk::DiskOpWrite, p.absStart, b.data(), 1).Failed());
    return b;
  }();

  const PartitionInfo l = model->ChangePrimaryFlag(p.absStart, false);
  EXPECT_EQ(l.absStart, p.absStart);
  EXPECT_EQ(l.GetCount(), p.GetCount());
  EXPECT_EQ(l.tableSector, p.absStart - 1);
  ASSERT_FALSE(model->Commit().Failed());
  EXPECT_EQ(Sector(p.absStart), boot);  // the boot sector is not an EBR
  std::string report;
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;

  const PartitionInfo back = model->ChangePrimaryFlag(p.absStart, true);
  EXPECT_EQ(back.absStart, p.absStart);
  EXPECT_EQ(back.GetCount(), p.GetCount());
  EXPECT_EQ(back.tableSector, 0u);
  ASSERT_FALSE(model->Commit().Failed());
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;
  EXPECT_EQ(Sector(p.absStart), boot);

  // No free sector before the partition: refused, nothing changed.
  const PartitionInfo q = model->Create(100 * cyl, 10 * cyl, true, 0x83, false, false);
  EXPECT_EQ(CodeOf([&] { model->ChangePrimaryFlag(q.absStart, false); }), Code::kMbrCrossing);
  EXPECT_EQ(model->FindPartition(q.absStart)->tableSector, 0u);
}

TEST_F(MbrEdit, TypeHiddenAndActiveChanges) {
  const unsigned long long cyl = 16065;
  const PartitionInfo p = model->Create(63, 100 * cyl, true, 0x07, true, true);
  const PartitionInfo l = model->Create(200 * cyl, 50 * cyl, false, 0x07, true, true);
  const PartitionInfo m = model->Create(300 * cyl, 50 * cyl, false, 0x83, true, true);
  // A primary cannot be hidden without an extension record in the MBR.
  EXPECT_EQ(CodeOf([&] { model->ChangeHiddenFlag(p.absStart, Fdisk::Mbr::HiddenModeHidden); }), Code::kMbrUnhideable);
  EXPECT_EQ(model->ChangeHiddenFlag(l.absStart, Fdisk::Mbr::HiddenModeHidden).entry.GetStoredType(), 0x17u);
  const PartitionInfo h = model->ChangeHiddenFlag(m.absStart, Fdisk::Mbr::HiddenModeHidden);
  EXPECT_EQ(h.entry.GetStoredType(), 0xBBu);
  EXPECT_EQ(CodeOf([&] { model->ChangeType(p.absStart, 256); }), Code::kMbrTypeNotSupported);
  EXPECT_EQ(CodeOf([&] { model->ChangeType(12345, 0x83); }), Code::kMbrPartitionNotFound);
  EXPECT_TRUE(model->ChangeType(l.absStart, 0x0C));
  EXPECT_EQ(model->FindPartition(l.absStart)->type, 0x0Bu);
  EXPECT_TRUE(model->ChangeActiveBootStatus(p.absStart, 0x80));
  ASSERT_FALSE(model->Commit().Failed());

  // Read back: the hidden logical keeps its real type through the record.
  Partitions again(disk.get());
  ASSERT_FALSE(again.Refresh().Failed());
  const auto used = Used(again);
  ASSERT_EQ(used.size(), 3u);
  EXPECT_TRUE(used[0].IsActive());
  EXPECT_EQ(used[2].type, 0x83u);
  EXPECT_EQ(used[2].hidden, Fdisk::Mbr::HiddenModeHidden);
  EXPECT_EQ(used[1].hidden, Fdisk::Mbr::HiddenModeHidden);
  EXPECT_EQ(used[1].type, 0x0Bu);

  // Moving a hidden logical leaves it visible; the active primary stays active.
  unsigned long long s = 500 * cyl, n = 20 * cyl;
  const PartitionInfo moved = again.MoveOn(used[2].absStart, s, n);
  EXPECT_EQ(moved.hidden, Fdisk::Mbr::HiddenModeVisible);
  EXPECT_EQ(moved.entry.GetStoredType(), 0x83u);
  EXPECT_EQ(s, 500 * cyl + 63);
  s = 120 * cyl;
  n = 50 * cyl;
  EXPECT_TRUE(again.MoveOn(63, s, n).IsActive());
  ASSERT_FALSE(again.Commit().Failed());
  std::string report;
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;
}

TEST_F(MbrEdit, LogicalsBeforeAndBetweenExistingEbrs) {
  const unsigned long long cyl = 16065;
  model->Create(300 * cyl, 50 * cyl, false, 0x83, true, true);
  model->Create(100 * cyl, 50 * cyl, false, 0x07, true, true);  // before the first EBR
  model->Create(200 * cyl, 50 * cyl, false, 0x82, true, true);  // between two EBRs
  model->Create(63, 50 * cyl, true, 0x0C, true, true);
  EXPECT_EQ(model->GetTableSectors(), (std::vector<unsigned long long>{100 * cyl, 200 * cyl, 300 * cyl}));
  ASSERT_FALSE(model->Commit().Failed());
  std::string report;
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;
  auto listed = MbrTest::SfdiskJson(Image());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].number, 1u);
  EXPECT_EQ(listed[0].type, 0x0Bu);  // ends before cylinder 1024
  EXPECT_EQ(listed[1].start, 100 * cyl);  // the extended partition
  EXPECT_EQ(listed[1].size, 350 * cyl - 100 * cyl);
  EXPECT_EQ(listed[2].start, 100 * cyl + 63);
  EXPECT_EQ(listed[3].start, 200 * cyl + 63);
  EXPECT_EQ(listed[4].start, 300 * cyl + 63);
  EXPECT_EQ(listed[4].number, 7u);

  // The middle one goes; the chain closes over it.
  model->Delete(200 * cyl + 63);
  ASSERT_FALSE(model->Commit().Failed());
  EXPECT_TRUE(MbrTest::SfdiskVerifies(Image(), &report)) << report;
  listed = MbrTest::SfdiskJson(Image());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3].start, 300 * cyl + 63);
  EXPECT_EQ(listed[3].number, 6u);
  // Read back from the disk, the model says the same.
  Partitions again(disk.get());
  ASSERT_FALSE(again.Refresh().Failed());
  EXPECT_EQ(again.GetTableSectors(), (std::vector<unsigned long long>{100 * cyl, 300 * cyl}));
}

TEST(FdiskMbrWrite, DeployedDiskAndTheSectorZeroRule) {
  Testing::MemoryDisk disk(100000);
  std::memset(disk.Sector(0), 0x77, 512);  // old boot code, no signature
  Partitions p(&disk);
  p.Deploy();
  const unsigned int writes = disk.Writes();
  ASSERT_FALSE(p.Commit().Failed());
  EXPECT_EQ(disk.Writes(), writes);  // nothing created, nothing written
  p.Create(63, 50000, true, 0x83, true, true);
  ASSERT_FALSE(p.Commit().Failed());
  const unsigned char* s = disk.Sector(0);
  for (int i = 0; i < 446; ++i) ASSERT_EQ(s[i], 0) << i;
  EXPECT_EQ(s[446 + 4], 0x83);
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
}

TEST(FdiskMbrWrite, AFailedWriteStopsTheCommit) {
  Testing::TempDir dir;
  Testing::FileDisk inner(dir.Join("d.img"), 2000000);
  Testing::FaultyDisk disk(&inner);
  Partitions p(&disk);
  p.Deploy();
  p.Create(63, 100000, true, 0x83, true, true);
  p.Create(16065 * 20, 16065 * 10, false, 0x83, true, true);
  p.Create(16065 * 40, 16065 * 10, false, 0x83, true, true);
  disk.FailSector(16065 * 20);
  // The failure is returned, never thrown.
  Common::Error error;
  EXPECT_NO_THROW(error = p.Commit());
  EXPECT_EQ(error.GetCode(), Code::kMbrWriteTable);
  unsigned char sector[512];
  ASSERT_FALSE(inner.IoOp(Fdisk::DiskOpRead, 0, sector, 1).Failed());
  EXPECT_EQ(sector[511], 0xAA);  // the MBR went first
  ASSERT_FALSE(inner.IoOp(Fdisk::DiskOpRead, 16065 * 40, sector, 1).Failed());
  EXPECT_EQ(sector[511], 0x00);  // the last was not written
  bool stillChanged = false;
  for (const PartitionInfo& r : p.GetList())
    if (r.absStart == 16065 * 40) stillChanged = r.changed;
  EXPECT_TRUE(stillChanged);
}

TEST(FdiskMbrWrite, BootCodeSurvivesEntryChanges) {
  const char* bootImg = "/usr/lib/grub/i386-pc/boot.img";
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  ASSERT_EQ(Testing::RunShell(std::string("test -r ") + bootImg), 0)
      << bootImg << " is missing: scripts/install-deps lacks the Debian package grub-pc-bin";
  Testing::TempDir dir;
  const std::string image = MbrTest::MakeImage(dir, "boot.img", 64,
                                               "label: dos\\nstart=2048,size=20480,type=83\\n");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(Testing::RunShell(std::string("dd if=") + bootImg + " of='" + image +
                              "' bs=440 count=1 conv=notrunc status=none && cp '" + image + "' '" +
                              dir.Join("orig.img") + "'"),
            0);
  auto disk = Testing::FileDisk::Open(image);
  Partitions p(disk.get());
  ASSERT_FALSE(p.Refresh().Failed());
  p.ChangeType(2048, 0x07);
  p.Create(40000, 40000, true, 0x0C, true, true);
  ASSERT_FALSE(p.Commit().Failed());
  EXPECT_EQ(Testing::RunShell("cmp -n 440 '" + image + "' '" + dir.Join("orig.img") + "'"), 0);
  // A concealed logical needs the record; in an EBR it costs no boot code.
  const PartitionInfo logical = p.Create(16065 * 5, 16065 * 2, false, 0x83, true, true);
  p.ChangeHiddenFlag(logical.absStart, Fdisk::Mbr::HiddenModeConcealed);
  ASSERT_FALSE(p.Commit().Failed());
  EXPECT_EQ(Testing::RunShell("cmp -n 440 '" + image + "' '" + dir.Join("orig.img") + "'"), 0);
  std::string report;
  EXPECT_TRUE(MbrTest::SfdiskVerifies(image, &report)) << report;
}

}  // namespace
