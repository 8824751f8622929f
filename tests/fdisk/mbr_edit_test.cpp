// Editing MBR partition tables on images made by sfdisk: creating primary
// and logical partitions, committing and discarding, and the slot, type,
// skip and structure-area rules, checked against sfdisk.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/tree_op.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace mbr_edit_test {

using Layout = std::set<std::tuple<unsigned long long, unsigned long long, std::string>>;

using Testing::Capture;

// start, size and type of every partition as sfdisk dumps it.
Layout Dump(const std::string& image) {
  const std::string text = Capture("sfdisk -d '" + image +
                                   "' 2>/dev/null | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\), "
                                   "type=\\([0-9a-f]*\\).*/\\1 \\2 \\3/p'");
  Layout out;
  std::istringstream in(text);
  unsigned long long start = 0;
  unsigned long long size = 0;
  std::string type;
  while (in >> start >> size >> type) out.insert({start, size, type});
  return out;
}

bool Verified(const std::string& image) {
  return std::system(("sfdisk --verify '" + image + "' >/dev/null 2>&1").c_str()) == 0;
}

// 64 MiB: a primary, an extended partition with two logical ones.
std::string MakeImage(Testing::TempDir& dir, const std::string& script =
                                                 "label: dos\\nstart=2048, size=20480, type=83\\n"
                                                 "start=22528, size=100000, type=5\\n"
                                                 "start=24576, size=20480, type=83\\n"
                                                 "start=90112, size=20480, type=83\\n") {
  const std::string path = dir.Path() + "/disk.img";
  const std::string cmd =
      "rm -f '" + path + "' && truncate -s 64M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "'";
  EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
  return path;
}

const Layout kOriginal = {{2048, 20480, "83"}, {22528, 100000, "5"}, {24576, 20480, "83"}, {90112, 20480, "83"}};

holder* Create(stddisk* disk, unsigned long long start, unsigned long long offset, unsigned long long size,
               bool primary, bool mark, unsigned char slot = 4) {
  create_part_params params;
  params.primary = primary ? 1 : 0;
  params.mbrType = 0x83;
  params.mbrSlot = slot;
  params.keepVolume = 1;
  return disk->GetMbr(kPSCurrent)->CreatePartition(start, offset, size, params, mark);
}

unsigned int CountPartitions(stddisk* disk, unsigned int selector) {
  unsigned int n = 0;
  ForEachTreeHolder(disk, disk->GetDiskPS(selector), [&](holder* h) { n += h->IsPartition() ? 1 : 0; });
  return n;
}

TEST(MbrEdit, CreateCommitAndTheToolsAgree) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir);
  ASSERT_EQ(Dump(image), kOriginal);
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  ASSERT_TRUE(AreDiskPssEqu(disk));

  holder* primary = Create(disk, 124928, 124928, 4096, true, true);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(primary->IsPrimary());
  EXPECT_EQ(primary->GetSlot(), 2u);

  // In front of the second EBR: the new EBR goes into the chain between
  // the first EBR and the one it linked.
  holder* logical = Create(disk, 51200, 2048, 20480, false, true);
  ASSERT_NE(logical, nullptr);
  holder* ebr = logical->GetParent();
  ASSERT_NE(ebr, nullptr);
  EXPECT_EQ(ebr->GetStart(), 49152u);
  const MbrTableEntry* entries = ebr->GetPartitionTable();
  ASSERT_NE(entries[1].child, nullptr);
  EXPECT_EQ(entries[1].child->GetStart(), 88064u);
  EXPECT_EQ(entries[1].child->GetSlot(), 1u);
  EXPECT_EQ(entries[1].child->GetParent(), ebr);
  EXPECT_EQ(ebr->GetParent()->GetStart(), 22528u);

  EXPECT_FALSE(AreDiskPssEqu(disk));
  EXPECT_FALSE(AreDiskPssGeomEqu(disk));
  disk->SetSyncPending(true);
  computer.SetStartupFlags(computer.GetStartupFlags() | kStartupCommitSyncCheck);
  CommitDisks();
  EXPECT_TRUE(AreDiskPssEqu(disk));
  // Partitions moved: the flush stays due.
  EXPECT_TRUE(disk->IsSyncPending());
  EXPECT_TRUE(SyncDisks().IsSuccess());
  EXPECT_FALSE(disk->IsSyncPending());

  EXPECT_TRUE(Verified(image)) << Capture("sfdisk --verify '" + image + "' 2>&1");
  Layout expected = kOriginal;
  expected.insert({124928, 4096, "83"});
  expected.insert({51200, 20480, "83"});
  EXPECT_EQ(Dump(image), expected);

  // A fresh load of the written image sees the same tree.
  Testing::ClassicTestComputer again({image});
  EXPECT_EQ(CountPartitions(again.Disk(1), kPSCurrent), 5u);
}

TEST(MbrEdit, DiscardRestoresTheOriginalTree) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir);
  const std::string before = Capture("sha256sum < '" + image + "'");
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  ASSERT_NE(Create(disk, 51200, 2048, 20480, false, false), nullptr);
  ASSERT_NE(Create(disk, 124928, 124928, 4096, true, false), nullptr);
  EXPECT_EQ(CountPartitions(disk, kPSCurrent), 5u);
  DiscardDisks();
  EXPECT_EQ(CountPartitions(disk, kPSCurrent), 3u);
  EXPECT_TRUE(AreDiskPssEqu(disk));
  EXPECT_EQ(Capture("sha256sum < '" + image + "'"), before);
  EXPECT_EQ(Dump(image), kOriginal);
}

TEST(MbrEdit, RefusedCreations) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir,
                                      "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=83\\n"
                                      "start=18432, size=8192, type=83\\nstart=26624, size=8192, type=83\\n");
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  // A fifth primary and a logical partition with no free or extended slot.
  EXPECT_EQ(Create(disk, 40960, 40960, 4096, true, false), nullptr);
  EXPECT_EQ(Create(disk, 43008, 2048, 4096, false, false), nullptr);
  // Beyond 32 bits: refused, never cut to another place.
  EXPECT_EQ(Create(disk, 0xFFFFF000ull, 0xFFFFF000ull, 0x2000, true, false), nullptr);
  EXPECT_EQ(Create(disk, 0x100000800ull, 0x100000800ull, 2048, true, false), nullptr);
  EXPECT_EQ(Create(disk, 0x100000800ull, 2048, 2048, false, false), nullptr);
  EXPECT_TRUE(AreDiskPssEqu(disk));
}

TEST(MbrEdit, SlotShiftTypeRulesAndActivation) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir,
                                      "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=b\\n"
                                      "start=18432, size=8192, type=7\\n");
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  holder* mbr = disk->GetMbr(kPSCurrent);
  MbrTableEntry* t = mbr->GetPartitionTable();
  holder* fat = t[1].child;
  holder* ntfs = t[2].child;

  // Slot 0 asked on slots 0 to 2 used: they move to 1 to 3.
  holder* first = Create(disk, 30720, 30720, 4096, true, true, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetSlot(), 0u);
  EXPECT_EQ(fat->GetSlot(), 2u);
  EXPECT_EQ(t[2].child, fat);
  EXPECT_EQ(t[3].child, ntfs);

  fat->SetLba(true, true);
  EXPECT_EQ(fat->GetPartitionType(), 0x0C);
  ntfs->SetLba(true, true);
  EXPECT_EQ(ntfs->GetPartitionType(), 0x07);
  ntfs->SetPartitionType(nullptr, 0x05, true);
  ntfs->SetPartitionType(nullptr, 0x00, true);
  EXPECT_EQ(ntfs->GetPartitionType(), 0x07);

  ntfs->SetActive(true);
  for (unsigned int i = 0; i < 4; ++i) EXPECT_EQ(t[i].bootIndicator, i == 3 ? 0x80 : 0x00);
  fat->SetActive(true);
  EXPECT_EQ(t[3].bootIndicator, 0x00);
  EXPECT_EQ(t[2].bootIndicator, 0x80);

  CommitDisks();
  EXPECT_TRUE(Verified(image));
  const std::string dump = Capture("sfdisk -d '" + image + "'");
  EXPECT_NE(dump.find("start=       30720, size=        4096, type=83"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=       10240, size=        8192, type=c, bootable"), std::string::npos) << dump;
  // The entries stand in the new slot order on disk.
  EXPECT_LT(dump.find("start=       30720"), dump.find("start=        2048"));
}

// The starts of the partitions sfdisk shows with the boot flag.
std::string Bootable(const std::string& image) {
  return Capture("sfdisk -d '" + image + "' | sed -n 's/.*start= *\\([0-9]*\\),.*bootable.*/\\1/p'");
}

// A table with no active partition, written while its FAT partition is
// deleted and made again in its slot, as a commit does: the neighbour the
// writer activated in between does not stay active, but one the user
// activated does.
TEST(MbrEdit, AnActivationOfTheWritersOwnIsChosenAgainOnTheNextWrite) {
  Testing::TempDir dir;
  const std::string image =
      MakeImage(dir, "label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=8192, type=83\\n");
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  auto remake = [&](bool userActivates) {
    holder* fat = disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child;
    ASSERT_NE(fat, nullptr);
    create_part_params saved;
    ASSERT_TRUE(fat->Delete(1, &saved));
    EXPECT_EQ(Bootable(image), "10240\n");
    if (userActivates) disk->GetMbr(kPSCurrent)->GetPartitionTable()[1].child->SetActive(true);
    create_part_params params;
    params.primary = 1;
    params.mbrType = 0x06;
    params.mbrSlot = 0;
    params.keepVolume = 1;
    ASSERT_NE(disk->GetMbr(kPSCurrent)->CreatePartition(2048, 2048, 8192, params, true), nullptr);
    CommitDisks();
    EXPECT_TRUE(Verified(image));
  };
  remake(false);
  EXPECT_EQ(Bootable(image), "2048\n");
  remake(true);
  EXPECT_EQ(Bootable(image), "10240\n");
}

TEST(MbrEdit, SkippingTheOnlyLogicalMarksItsEbr) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir);
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  holder* mbr = disk->GetMbr(kPSCurrent);
  holder* ebr1 = mbr->GetPartitionTable()[1].child;
  ASSERT_NE(ebr1, nullptr);
  holder* ebr2 = ebr1->GetPartitionTable()[1].child;
  ASSERT_NE(ebr2, nullptr);
  holder* second = ebr2->GetPartitionTable()[0].child;
  holder* firstLogical = ebr1->GetPartitionTable()[0].child;

  second->SetSkip(true);
  EXPECT_EQ(second->GetSkipState(), kSkipExplicit);
  EXPECT_EQ(ebr2->GetSkipState(), kSkipBelowExcluded);
  // The first EBR still holds an included partition.
  EXPECT_EQ(ebr1->GetSkipState(), kSkipIncluded);
  firstLogical->SetSkip(true);
  EXPECT_EQ(ebr1->GetSkipState(), kSkipBelowExcluded);
  EXPECT_EQ(mbr->GetSkipState(), kSkipIncluded);

  // Unskipping one clears the marks; the other still marks its own EBR.
  firstLogical->SetSkip(false);
  EXPECT_EQ(firstLogical->GetSkipState(), kSkipIncluded);
  EXPECT_EQ(ebr1->GetSkipState(), kSkipIncluded);
  EXPECT_EQ(ebr2->GetSkipState(), kSkipBelowExcluded);
  EXPECT_EQ(second->GetSkipState(), kSkipExplicit);
}

TEST(MbrEdit, StructureAreas) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir, "label: dos\\nstart=63, size=20417, type=83\\nstart=22528, size=8192, type=83\\n");
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  unsigned int count = 0;
  unsigned long long* areas = GetPartStrucArray(disk, count, false, true);
  ASSERT_NE(areas, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(areas[0], 0u);
  EXPECT_EQ(areas[1], 63u);
  delete[] areas;
  EXPECT_EQ(GetPartStrucSize(disk, false, true), 63u);

  areas = GetPartStrucArray(disk, count, true, false);
  ASSERT_NE(areas, nullptr);
  ASSERT_EQ(count, 6u);
  EXPECT_EQ(areas[0], 0u);
  EXPECT_EQ(areas[1], 63u);
  EXPECT_EQ(areas[2], 20480u);
  EXPECT_EQ(areas[3], 2048u);
  EXPECT_EQ(areas[4], 30720u);
  EXPECT_EQ(areas[5], disk->GetMaxAbsSector() + 1 - 30720);
  delete[] areas;
}

// With the data, the MBR's area reaches the first partition however far it
// lies (tools keep data all through that gap); the structure alone stays the
// MBR and its boot track.
TEST(MbrEdit, TheMbrAreaReachesTheFirstPartition) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir, "label: dos\nstart=4096, size=8192, type=83\n");
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  unsigned int count = 0;
  std::unique_ptr<unsigned long long[]> areas(GetPartStrucArray(disk, count, false, false));
  ASSERT_NE(areas, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(areas[0], 0u);
  EXPECT_EQ(areas[1], 4096u);
  areas.reset(GetPartStrucArray(disk, count, false, true));
  ASSERT_NE(areas, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(areas[1], 512u);
}

TEST(MbrEdit, DestroyedSchemeLeavesNoSignature) {
  Testing::TempDir dir;
  const std::string image = MakeImage(dir);
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  disk->SetNtSerial(0x12345678);
  InitPSData data;
  ASSERT_TRUE(disk->GetMbr(kPSCurrent)->DestroyPS(&data).IsSuccess());
  EXPECT_EQ(data.ntSignature, 0x12345678u);
  EXPECT_EQ(disk->GetNtSerial(), 0u);
  const std::string found = Capture("wipefs -n -O TYPE '" + image + "' 2>/dev/null");
  EXPECT_EQ(found.find("dos"), std::string::npos) << found;
}

// The boot sector of a volume on the whole disk ends in the MBR's signature,
// but it is no table: no MBR is read from its boot code. A real table is one,
// even over a stale superblock of the whole disk.
TEST(MbrEdit, AVolumeBootSectorIsNoPartitionTable) {
  const struct {
    const char* name;
    const char* make;
    bool table;
  } cases[] = {
      {"fat", "mkfs.vfat -F 16", false},
      {"ntfs", "mkfs.ntfs -q -F -f", false},
      {"exfat", "mkfs.exfat", false},
      {"mbr", "printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q", true},
      {"stale ext under an mbr", "mkfs.ext2 -q -F", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDir dir;
    const std::string image = dir.Path() + "/disk.img";
    std::string make = "truncate -s 32M '" + image + "' && " + c.make + " '" + image + "' >/dev/null 2>&1";
    if (std::string(c.name) == "stale ext under an mbr")
      make += " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q '" + image + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    Testing::ClassicTestComputer computer({image});
    stddisk* disk = computer.Disk(1);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(HoldsPartitionTable(*disk), c.table);
    EXPECT_EQ(disk->GetMbr(kPSCurrent) != nullptr, c.table);
    bool partition = false;
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) partition |= h->IsPartition();
    EXPECT_EQ(partition, c.table);
  }
}

}  // namespace
