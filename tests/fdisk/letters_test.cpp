// Drive letters: the bitmap helpers, the disk orders and sort lists, and
// the MS-style letters of every order on a computer of two sfdisk images,
// against tables worked out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/holder_sort.h"
#include "fdisk/letters.h"
#include "fdisk/mbr_holder.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace letters_test {

using Testing::ClassicImageDisk;
using Testing::ClassicTestComputer;

TEST(LetterHelpers, FreeLettersAndWishes) {
  EXPECT_EQ(FindFirstFreeLetter(0), 0);
  EXPECT_EQ(FindFirstFreeLetter(0x4), 'E');
  EXPECT_EQ(FindFirstFreeLetter(1u << 23), 'Z');
  EXPECT_EQ(FindFirstFreeLetter(1u << 24), 0);  // beyond 'Z'
  const unsigned int dFree = 1u << ('D' - 'C');
  const unsigned int fOnly = 1u << ('F' - 'C');
  EXPECT_EQ(CorrectLetter(dFree, 'd'), 'D');
  EXPECT_EQ(CorrectLetter(fOnly, 'D'), 'F');
  EXPECT_EQ(CorrectLetter(fOnly, '*'), '*');
  EXPECT_EQ(CorrectLetter(0u, 'D'), 0);
  EXPECT_EQ(CorrectLetter(0u, '*'), 0);
}

TEST(DiskOrder, InterfaceWeightsAndTies) {
  struct Case {
    unsigned int type;
    unsigned int weight;
    unsigned int alternative;
  };
  for (const Case c : {Case{1, 0, 2}, Case{3, 1, 0}, Case{8, 2, 1}, Case{4, 3, 3}, Case{7, 4, 4}, Case{0, 5, 5},
                       Case{2, 5, 5}, Case{5, 5, 5}, Case{6, 5, 5}, Case{9, 5, 5}}) {
    plain_disk d;
    d.SetIface(c.type, 0, 0, 0);
    EXPECT_EQ(GetIfaceWeight(&d, false), c.weight) << c.type;
    EXPECT_EQ(GetIfaceWeight(&d, true), c.alternative) << c.type;
  }
  plain_disk a;
  plain_disk b;
  a.SetIface(1, 0, 1, 2);
  b.SetIface(1, 0, 1, 2);
  EXPECT_TRUE(SortIface(&a, &b, false));
  EXPECT_TRUE(SortIface(&b, &a, false));
  b.SetIface(1, 0, 0, 9);
  EXPECT_TRUE(SortIface(&b, &a, false));
  EXPECT_FALSE(SortIface(&a, &b, false));
  // With and without BIOS numbers.
  a.SetBiosNumber(0x81);
  EXPECT_TRUE(SortWin(&a, &b, false));
  EXPECT_FALSE(SortWin(&b, &a, false));
  b.SetBiosNumber(0x80);
  EXPECT_TRUE(SortWin(&b, &a, false));
  EXPECT_TRUE(SortBios(&b, &a, false));
}

TEST(DiskOrder, SortListsOfAComputer) {
  da_computer computer;
  std::vector<plain_disk*> disks;
  for (int i = 0; i < 4; ++i) {
    auto* d = new plain_disk;
    d->SetPresent(true);
    computer.AddDisk(d);
    disks.push_back(d);
  }
  disks[0]->SetIface(3, 0, 0, 0);  // no BIOS number
  disks[1]->SetBiosNumber(0x81);
  disks[2]->SetIface(1, 0, 0, 0);  // no BIOS number
  disks[3]->SetBiosNumber(0x80);
  auto order = [](const disksort_list& l) {
    std::vector<stddisk*> v;
    for (disksort_item* it = l.GetFirst(); it; it = it->next) v.push_back(it->disk);
    return v;
  };
  disksort_list bios;
  GenerateDiskSortListBios(bios, &computer);
  EXPECT_EQ(order(bios), (std::vector<stddisk*>{disks[3], disks[1]}));
  EXPECT_EQ(bios.GetByOrdinal(2)->GetOrdinal(), 2u);
  EXPECT_EQ(bios.GetByOrdinal(3), nullptr);
  disksort_list nt;
  GenerateDiskSortListNt(nt, &computer, bios);
  EXPECT_EQ(order(nt), (std::vector<stddisk*>{disks[3], disks[1], disks[0], disks[2]}));
  disksort_list nineX;
  GenerateDiskSortList9x(nineX, &computer, bios);
  EXPECT_EQ(order(nineX), (std::vector<stddisk*>{disks[3], disks[1], disks[2], disks[0]}));  // by interface

  // The alternative orders: list order, BIOS disks up to the first without.
  computer.SetStartupFlags(kStartupAltDiskOrder);
  disksort_list altBios;
  GenerateDiskSortListBios(altBios, &computer);
  EXPECT_TRUE(order(altBios).empty());
  disksort_list altNt;
  GenerateDiskSortListNt(altNt, &computer, bios);
  EXPECT_EQ(order(altNt), (std::vector<stddisk*>{disks[3], disks[1], disks[0], disks[2]}));  // weight 0 first
  disksort_list alt9x;
  GenerateDiskSortList9x(alt9x, &computer, bios);
  EXPECT_EQ(order(alt9x), (std::vector<stddisk*>{disks[0], disks[1], disks[2], disks[3]}));

  // A removed item leaves the list; one of another list changes nothing.
  disksort_item* first = nt.GetFirst();
  nt.Remove(first);
  EXPECT_EQ(nt.GetLen(), 3u);
  bios.Remove(first);
  EXPECT_EQ(bios.GetLen(), 2u);
  delete first;
}

class Letters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  }

  std::string Make(const std::string& name, const std::string& script) {
    const std::string path = dir.Join(name);
    const std::string cmd =
        "truncate -s 64M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  // The disk's partitions in start order.
  static std::vector<holder*> Partitions(stddisk* disk) {
    std::vector<holder*> parts;
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) parts.push_back(h);
    std::sort(parts.begin(), parts.end(), [](holder* a, holder* b) { return a->GetStart() < b->GetStart(); });
    return parts;
  }

  Testing::TempDir dir;
};

// Disk 0x80: A1 FAT16, A2 NTFS (active), a CHS extended chain with A5 FAT16
// and A6 FAT32, A4 FAT16. Disk 0x81: B1 FAT16 (active), an LBA extended
// chain with B5 NTFS and B6 FAT16, B3 FAT32 LBA, B4 Linux.
TEST_F(Letters, EveryOrderOverTwoDisks) {
  const std::string a = Make("a.img",
                             "label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=8192, type=7, bootable\\n"
                             "start=18432, size=40960, type=5\\nstart=59392, size=8192, type=6\\n"
                             "size=8192, type=6\\nsize=8192, type=b\\n");
  const std::string b = Make("b.img",
                             "label: dos\\nstart=2048, size=8192, type=6, bootable\\nstart=10240, size=40960, type=f\\n"
                             "start=51200, size=8192, type=c\\nstart=59392, size=4096, type=83\\n"
                             "size=8192, type=7\\nsize=8192, type=6\\n");
  ClassicTestComputer computer({a, b});
  const std::vector<holder*> pa = Partitions(computer.Disk(1));
  const std::vector<holder*> pb = Partitions(computer.Disk(2));
  ASSERT_EQ(pa.size(), 5u);
  ASSERT_EQ(pb.size(), 5u);
  const std::map<std::string, holder*> byName = {{"A1", pa[0]}, {"A2", pa[1]}, {"A5", pa[2]}, {"A6", pa[3]},
                                                 {"A4", pa[4]}, {"B1", pb[0]}, {"B5", pb[1]}, {"B6", pb[2]},
                                                 {"B3", pb[3]}, {"B4", pb[4]}};
  // Worked out by hand: name → letter per order (missing: no letter).
  const std::map<letter_order, std::map<std::string, char>> expected = {
      {letter_order_1, {{"A1", 'C'}, {"A4", 'D'}, {"B1", 'E'}, {"A5", 'F'}}},
      {letter_order_2, {{"A1", 'C'}, {"B1", 'D'}, {"A5", 'E'}, {"A4", 'F'}}},
      {letter_order_3,
       {{"A1", 'C'}, {"B1", 'D'}, {"A5", 'E'}, {"A6", 'F'}, {"B6", 'G'}, {"A4", 'H'}, {"B3", 'I'}}},
      {letter_order_4, {{"A1", 'C'}, {"B1", 'D'}, {"A5", 'E'}}},
      {letter_order_6, {{"A2", 'C'}, {"A1", 'D'}, {"A4", 'E'}, {"B1", 'F'}, {"A5", 'G'}}},
      {letter_order_7,
       {{"A2", 'C'}, {"A1", 'D'}, {"A4", 'E'}, {"B1", 'F'}, {"B3", 'G'}, {"A5", 'H'}, {"A6", 'I'}, {"B5", 'J'},
        {"B6", 'K'}}},
  };
  for (const auto& [order, letters] : expected) {
    for (const auto& [name, h] : byName) {
      const auto it = letters.find(name);
      const char got = h->GetLetter(order);
      if (it == letters.end()) {
        EXPECT_FALSE(got >= 'C' && got <= 'Z') << "order " << order << " " << name << " got " << got;
      } else {
        EXPECT_EQ(got, it->second) << "order " << order << " " << name;
      }
    }
  }
  // Orders 0 and 5 are not MS-style runs: an entry never takes a letter there.
  char next = 'C';
  unsigned int flags = 0;
  holder* mbr = computer.Disk(1)->GetMbr(kPSCurrent);
  EXPECT_FALSE(ProcessEntry(mbr, 0, letter_order_5, next, false, flags, false));
  EXPECT_FALSE(ProcessEntry(mbr, 0, letter_order_0, next, false, flags, false));
  EXPECT_FALSE(ProcessEntry(nullptr, 0, letter_order_1, next, false, flags, false));
  EXPECT_EQ(next, 'C');

  // A second run gives the same letters.
  computer.Refresh();
  EXPECT_EQ(byName.at("B6")->GetLetter(letter_order_7), 'K');
  EXPECT_EQ(byName.at("A4")->GetLetter(letter_order_2), 'F');
}

TEST_F(Letters, TreeOperationGivesLettersAndRefreshesSorting) {
  const std::string path = Make("tree.img", "label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=8192, type=6\\n");
  da_computer computer;
  GetLoadedComputers().AddLast(&computer);
  auto* disk = new ClassicImageDisk(path);
  disk->SetBiosNumber(0x80);
  computer.AddDisk(disk);
  LoadDiskPs(disk);
  sort_params params;
  params.computerId = computer.GetId();
  params.excludeFree = true;
  SetHolderSortParams(&params);
  GetHolderSortResult().count = 77;

  // No separate letter step: the tree operation gives them.
  EXPECT_TRUE(TreeOperation(&computer, false, nullptr, tree_operation_plain));
  const std::vector<holder*> parts = Partitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->GetLetter(letter_order_1), 'C');
  EXPECT_EQ(parts[1]->GetLetter(letter_order_1), 'D');
  EXPECT_EQ(parts[1]->GetLetter(letter_order_7), 'D');
  EXPECT_NE(GetHolderSortResult().count, 77u);
  unsigned int sorted = 0;
  for (holder* h = GetHolderSortResult().head; h; h = h->GetSortLink())
    if (h == parts[0] || h == parts[1]) ++sorted;
  EXPECT_EQ(sorted, 2u);

  // A computer in error is left alone, but the sorting is still refreshed.
  computer.SetCommonError(Common::Error(COMMON_LOCATION, 1));
  GetHolderSortResult().count = 77;
  EXPECT_FALSE(TreeOperation(&computer, false, nullptr, tree_operation_plain));
  EXPECT_NE(GetHolderSortResult().count, 77u);
  EXPECT_EQ(parts[0]->GetLetter(letter_order_1), 'C');

  SetHolderSortParams(nullptr);
  DeleteHolderSortResult();
  GetLoadedComputers().Remove(&computer);
}

TEST_F(Letters, LogicalDriveBeyondCylinder1024GetsItsFlag) {
  // Geometry of 8 sectors and 2 heads: cylinder 1024 ends at sector 16383.
  const std::string path = Make("small.img",
                                "label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=40960, type=5\\n"
                                "start=12288, size=8192, type=6\\n");
  da_computer computer;
  auto* disk = new ClassicImageDisk(path, 8, 1);
  disk->SetBiosNumber(0x80);
  computer.AddDisk(disk);
  LoadDiskPs(disk);
  TreeOperation(&computer, false, nullptr, tree_operation_plain);
  AssignComputerLetters(&computer);
  const std::vector<holder*> parts = Partitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->GetLetter(letter_order_1), 'C');
  EXPECT_EQ(parts[0]->GetLetterFlags(letter_order_1), kLetterFlagCyl1024Rules);
  EXPECT_EQ(parts[1]->GetLetter(letter_order_1), 'D');
  EXPECT_EQ(parts[1]->GetLetterFlags(letter_order_1), kLetterFlagCyl1024Rules | kLetterFlagBeyondCyl1024);
  // The NT orders do not apply the cylinder rules.
  EXPECT_EQ(parts[1]->GetLetterFlags(letter_order_7), 0u);
}

TEST_F(Letters, MappingSeesChangedVolumeLetters) {
  const std::string a = Make("map.img", "label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=8192, type=7\\n");
  ClassicTestComputer computer({a});
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 2u);
  parts[0]->SetVolLetter('E');
  parts[1]->SetVolLetter('F');
  LettersToHoldersIds mapping;
  CreateLettersToHoldersIdsMapping(&computer, mapping);
  EXPECT_EQ(mapping.size(), 2u);
  unsigned int changes = 0;
  CheckLettersToHoldersIdsMapping(&computer, mapping, changes);
  EXPECT_EQ(changes, 0u);
  parts[1]->SetVolLetter('G');
  CheckLettersToHoldersIdsMapping(&computer, mapping, changes);
  EXPECT_EQ(changes, 0x3u);
  // Already marked as changed: no check.
  changes = 0x1;
  CheckLettersToHoldersIdsMapping(&computer, LettersToHoldersIds{}, changes);
  EXPECT_EQ(changes, 0x1u);
}

}  // namespace
