// Holder look-ups, overlap tests, free space and the global sorting on a
// test computer of sfdisk images.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/boot_entry.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "testing/classic_computer.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace holder_lookup_test {

using Testing::ClassicTestComputer;

TEST(Overlap, ClosedRanges) {
  struct Case {
    unsigned long long s1, c1, s2, c2;
    bool crossed;
  };
  const unsigned long long top = ~0ull;
  for (const Case& c : {Case{10, 5, 14, 1, true}, Case{10, 5, 15, 1, false}, Case{14, 1, 10, 5, true},
                        Case{10, 5, 9, 1, false}, Case{10, 5, 9, 2, true},
                        // An empty range (a damaged entry) overlaps nothing, not everything.
                        Case{0, 0, 100, 10, false}, Case{100, 10, 0, 0, false}, Case{5, 0, 5, 1, false},
                        // A range that runs past the largest sector ends there.
                        Case{top - 1, 10, 5, 1, false}, Case{top - 1, 10, top, 1, true}}) {
    EXPECT_EQ(AreCrossed(c.s1, c.c1, c.s2, c.c2), c.crossed) << c.s1 << "+" << c.c1 << " " << c.s2 << "+" << c.c2;
  }
  EXPECT_EQ(GetHolderCrossed(static_cast<const holder*>(nullptr)), nullptr);
  EXPECT_EQ(GetHolderCrossed(static_cast<const stddisk*>(nullptr), 0, 1), nullptr);
}

TEST(ComputerList, PlumbingAndFilters) {
  da_computer_list list;
  da_computer a;
  da_computer b;
  da_computer c;
  list.AddLast(&a);
  list.AddFirst(&b);
  list.AddAfter(&b, &c);
  list.AddLast(nullptr);
  list.AddLast(&a);  // already listed
  EXPECT_EQ(list.GetLen(), 3u);
  EXPECT_EQ(list.GetByOrdinal(1), &b);
  EXPECT_EQ(list.GetByOrdinal(2), &c);
  EXPECT_EQ(list.GetByOrdinal(3), &a);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);
  EXPECT_EQ(list.GetByOrdinal(4), nullptr);
  da_computer_list other;
  other.Remove(&a);  // not in that list
  EXPECT_EQ(list.GetLen(), 3u);
  list.Remove(&c);
  EXPECT_EQ(list.GetNext(&b), &a);
  EXPECT_EQ(list.GetPrev(&a), &b);

  // The loaded list and its look-ups.
  da_computer_list& loaded = GetLoadedComputers();
  const unsigned int before = loaded.GetLen();
  loaded.AddLast(&a);
  loaded.AddLast(&b);
  EXPECT_EQ(GetComputerById(b.GetId()), &b);
  EXPECT_EQ(GetComputerOrdinal(&b), before + 2);
  EXPECT_EQ(GetNextComputer(&a, nullptr), &b);
  EXPECT_EQ(GetNextComputer(nullptr, [](const da_computer*) { return false; }), nullptr);
  EXPECT_EQ(GetPrevComputer(nullptr, nullptr), &b);
  loaded.Remove(&a);
  loaded.Remove(&b);
  EXPECT_EQ(loaded.GetLen(), before);
  EXPECT_EQ(GetComputerId(static_cast<const da_computer*>(nullptr)), 0u);

  // Without a network identifier a computer is local to the model.
  EXPECT_FALSE(IsComputerRemote(&a));
  EXPECT_FALSE(IsComputerRemote(nullptr));
  EXPECT_EQ(GetComputerByNetId(nullptr, &c), &c);
}

TEST(ComputerList, ConstructLoadsAndDestroyUnloads) {
  auto* computer = new da_computer;
  const unsigned int id = computer->GetId();
  EXPECT_EQ(computer->GetSignature(), fdisk_object::kSignatureConstructed);
  EXPECT_EQ(GetComputerById(id), nullptr);
  computer->AddDisk(new plain_disk);
  computer->Construct();
  EXPECT_EQ(computer->GetSignature(), fdisk_object::kSignatureReady);
  EXPECT_EQ(GetLastComputer(), computer);
  EXPECT_EQ(GetComputerById(id), computer);
  computer->Destroy();
  EXPECT_EQ(GetComputerById(id), nullptr);

  // Destroying a computer that was never loaded leaves the loaded ones alone.
  const unsigned int before = GetLoadedComputers().GetLen();
  (new da_computer)->Destroy();
  EXPECT_EQ(GetLoadedComputers().GetLen(), before);
}

class Lookups : public ::testing::Test {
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

  static std::vector<holder*> Chain(const sort_result& r) {
    std::vector<holder*> v;
    for (holder* h = r.head; h; h = h->GetSortLink()) v.push_back(h);
    return v;
  }

  static std::vector<unsigned long long> Starts(const std::vector<holder*>& v) {
    std::vector<unsigned long long> s;
    for (holder* h : v) s.push_back(h->GetStart());
    return s;
  }

  Testing::TempDir dir;
};

TEST_F(Lookups, FindsHoldersAcrossDisks) {
  const std::string a = Make("a.img", "label: dos\\nstart=2048, size=8192, type=6\\nstart=20480, size=8192, type=83\\n");
  const std::string b = Make("b.img", "label: dos\\nstart=4096, size=8192, type=7\\n");
  ClassicTestComputer computer({a, b}, kStartupHookedLetters, 0x00FFFFFF);
  stddisk* da = computer.Disk(1);
  stddisk* db = computer.Disk(2);
  // An empty disk between them is passed over.
  auto* empty = new plain_disk;
  empty->SetPresent(true);
  computer.GetDisks().AddAfter(da, empty);
  empty->SetComputer(&computer);

  // Every holder of the first disk, then every holder of the second.
  std::vector<holder*> walk;
  for (holder* h = GetNextHolder(nullptr, &computer); h; h = GetNextHolder(h, &computer)) walk.push_back(h);
  std::vector<holder*> expected;
  for (stddisk* d : {da, db})
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) expected.push_back(h);
  EXPECT_EQ(walk, expected);
  std::vector<holder*> all;
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
    if (h->GetDisk()->GetComputer() == &computer) all.push_back(h);
  EXPECT_EQ(all, expected);

  // Free space: the gaps between and after the partitions, nothing that
  // overlaps a partition.
  std::vector<std::pair<unsigned long long, unsigned long long>> free;
  for (holder* h = da->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsFree()) continue;
    free.emplace_back(h->GetStart(), h->GetEnd());
    for (holder* p = da->GetHolderList().GetFirst(); p; p = p->GetNext()) {
      if (p->IsPartition()) {
        EXPECT_FALSE(AreCrossed(h, p)) << h->GetStart();
      }
    }
  }
  EXPECT_NE(std::find(free.begin(), free.end(), std::make_pair(10240ull, 20479ull)), free.end());
  EXPECT_NE(std::find(free.begin(), free.end(), std::make_pair(28672ull, da->GetMaxAbsSector())), free.end());

  holder* p1 = GetHolderCrossed(da, 2050, 1);
  ASSERT_NE(p1, nullptr);
  EXPECT_TRUE(p1->IsPartition());
  EXPECT_EQ(p1->GetStart(), 2048u);
  EXPECT_EQ(GetHolderCrossed(da->GetDiskId(), 2050, 1), p1);
  EXPECT_TRUE(AreCrossed(p1, da, 10239, 1));
  EXPECT_FALSE(AreCrossed(p1, db, 10239, 1));
  EXPECT_EQ(GetHolderById(p1->GetId()), p1);
  EXPECT_EQ(GetHolderById(0), nullptr);
  EXPECT_EQ(GetOrigHolderById(0), nullptr);
  EXPECT_EQ(GetHolderByHolder(p1), p1);
  EXPECT_EQ(GetHolderByNumber(da, p1->GetNumber(number_order_0), number_order_0), p1);
  EXPECT_EQ(GetHolderByNumber(da, 0, number_order_0), nullptr);
  EXPECT_EQ(GetHolderByLetter(&computer, p1->GetLetter(letter_order_1), letter_order_1), p1);
  EXPECT_EQ(FindFirstHolderByType(0x07)->GetDisk(), db);
  EXPECT_EQ(GetDiskId(p1), da->GetDiskId());
  EXPECT_EQ(GetComputerId(p1), computer.GetId());
  EXPECT_EQ(GetHolderId(nullptr), 0u);
  EXPECT_EQ(GetDiskById(db->GetDiskId()), db);

  // Flipping a volume letter in the free letters (hooked letters only).
  p1->SetVolLetter('E');
  const unsigned int freeBefore = computer.GetCurrentFreeLetters();
  FlipValidLetterInt(p1);
  EXPECT_EQ(computer.GetCurrentFreeLetters(), freeBefore ^ (1u << 2));
  FlipValidLetterInt(p1);
  EXPECT_EQ(computer.GetCurrentFreeLetters(), freeBefore);

  p1->SetUserFlag(true);
  da->SetUserFlag(true);
  ClearAllUserFlags();
  EXPECT_FALSE(p1->GetUserFlag());
  EXPECT_FALSE(da->GetUserFlag());

  computer.GetDisks().Remove(empty);
  empty->SetComputer(nullptr);
  delete empty;
}

TEST_F(Lookups, NearestTableForALogicalPartition) {
  const std::string full = Make("full.img",
                                "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=2048, type=83\\n"
                                "start=6144, size=2048, type=83\\nstart=8192, size=2048, type=83\\n");
  const std::string ext = Make("ext.img",
                               "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=2048, type=83\\n"
                               "start=6144, size=20480, type=5\\n");
  const std::string gaps = Make("gaps.img",
                                "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=2048, type=83\\n"
                                "start=6144, size=2048, type=83\\nstart=8192, size=2048, type=83\\n");
  ASSERT_EQ(Testing::RunShell("sfdisk -q --delete '" + gaps + "' 1 4 >/dev/null 2>&1"), 0);
  ClassicTestComputer computer({full, ext, gaps});
  unsigned char slot = 9;
  EXPECT_EQ(FindNearestTableBefore(computer.Disk(1), 40000, slot), computer.Disk(1)->GetMbr(kPSCurrent));
  EXPECT_EQ(slot, 4);
  EXPECT_EQ(FindNearestTableBefore(computer.Disk(2), 6000, slot), computer.Disk(2)->GetMbr(kPSCurrent));
  EXPECT_EQ(slot, 2);
  // Behind the EBR: the EBR, with its free entry.
  holder* ebr = FindNearestTableBefore(computer.Disk(2), 40000, slot);
  ASSERT_NE(ebr, nullptr);
  EXPECT_EQ(ebr->GetStart(), 6144u);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(FindNearestTableBefore(computer.Disk(3), 40000, slot), computer.Disk(3)->GetMbr(kPSCurrent));
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(FindNearestTableBefore(computer.Disk(1), 0, slot), nullptr);
  EXPECT_EQ(FindNearestTableBefore(nullptr, 40000, slot), nullptr);
}

TEST_F(Lookups, VistaAlignment) {
  const std::string grid = Make("grid.img", "label: dos\\nstart=2048, size=8192, type=7\\n");
  const std::string cylinders = Make("cyl.img", "label: dos\\nstart=63, size=16002, type=7\\n");
  ClassicTestComputer computer({grid, cylinders});
  auto partition = [](stddisk* d) {
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) return h;
    return static_cast<holder*>(nullptr);
  };
  ASSERT_NE(partition(computer.Disk(1)), nullptr);
  ASSERT_NE(partition(computer.Disk(2)), nullptr);
  EXPECT_TRUE(IsPartitionAlignedVista(partition(computer.Disk(1))));
  EXPECT_FALSE(IsPartitionAlignedVista(partition(computer.Disk(2))));
  EXPECT_FALSE(IsPartitionAlignedVista(nullptr));
}

TEST_F(Lookups, SortKeys) {
  // Disk A: partitions at 2048 (8192 sectors, FAT16), 10240 (4096, FAT16)
  // and 40960 (4096, Linux); disk B: one at 4096.
  const std::string a = Make("a.img",
                             "label: dos\\nstart=40960, size=4096, type=83\\nstart=10240, size=4096, type=6\\n"
                             "start=2048, size=8192, type=6\\n");
  const std::string b = Make("b.img", "label: dos\\nstart=4096, size=8192, type=6\\n");
  ClassicTestComputer computer({a, b});
  stddisk* da = computer.Disk(1);
  stddisk* db = computer.Disk(2);

  sort_result result;
  sort_params p;
  p.diskId = da->GetDiskId();
  p.excludeFree = true;

  p.sortKey = 3;
  CreateHolderSorting(result, p);
  EXPECT_EQ(Starts(Chain(result)), (std::vector<unsigned long long>{2048, 10240, 40960}));
  p.descending = true;
  CreateHolderSorting(result, p);
  EXPECT_EQ(Starts(Chain(result)), (std::vector<unsigned long long>{40960, 10240, 2048}));

  // Equal sizes go by start, in the same direction.
  p.sortKey = 4;
  CreateHolderSorting(result, p);
  EXPECT_EQ(Starts(Chain(result)), (std::vector<unsigned long long>{2048, 40960, 10240}));
  p.descending = false;
  CreateHolderSorting(result, p);
  EXPECT_EQ(Starts(Chain(result)), (std::vector<unsigned long long>{10240, 40960, 2048}));

  // By letter of order 1: C, D, the Linux partition without a letter, then
  // the MBR table (kept because the skipping holders are included) and the
  // free ranges.
  p.sortKey = 1;
  p.letterOrder = letter_order_1;
  p.excludeFree = false;
  p.includeSkipping = true;
  CreateHolderSorting(result, p);
  const std::vector<holder*> byLetter = Chain(result);
  ASSERT_GE(byLetter.size(), 4u);
  EXPECT_EQ(byLetter[0]->GetLetter(letter_order_1), 'C');
  EXPECT_EQ(byLetter[1]->GetLetter(letter_order_1), 'D');
  EXPECT_EQ(byLetter[2]->GetStart(), 40960u);
  EXPECT_TRUE(byLetter[3]->IsTable());
  for (std::size_t i = 4; i < byLetter.size(); ++i) EXPECT_TRUE(byLetter[i]->IsFree());
  EXPECT_EQ(result.count, byLetter.size());

  // A key outside 1 to 4: an empty chain that still counts.
  p.sortKey = 5;
  CreateHolderSorting(result, p);
  EXPECT_EQ(result.head, nullptr);
  EXPECT_EQ(result.count, byLetter.size());

  // Without a disk filter the holders of A stay before those of B.
  p.diskId = 0;
  p.computerId = computer.GetId();
  p.sortKey = 3;
  p.descending = true;
  p.excludeFree = true;
  p.includeSkipping = false;
  CreateHolderSorting(result, p);
  const std::vector<holder*> both = Chain(result);
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0]->GetDisk(), da);
  EXPECT_EQ(both[3]->GetDisk(), db);

  // Init keeps the computer id only.
  p.Init();
  EXPECT_EQ(p.computerId, computer.GetId());
  EXPECT_EQ(p.sortKey, 3u);
  EXPECT_EQ(p.letterOrder, 8u);
  EXPECT_FALSE(p.descending);

  // No parameters in force: the global result stays as it is.
  SetHolderSortParams(nullptr);
  GetHolderSortResult().count = 77;
  RefreshHolderSorting();
  EXPECT_EQ(GetHolderSortResult().count, 77u);
  SetHolderSortParams(&p);
  RefreshHolderSorting();
  EXPECT_NE(GetHolderSortResult().count, 77u);
  SetHolderSortParams(nullptr);
  DeleteHolderSortResult();
}

// A platform volume with an index and volume flags.
class FlaggedVolHandler : public Testing::ScriptedVolHandler {
 public:
  FlaggedVolHandler(unsigned int index, unsigned int flags) : m_index(index), m_flags(flags) {}
  unsigned int GetIndex() const override { return m_index; }
  Common::Error VolGetFlags(unsigned int& flags) const override {
    flags = m_flags;
    return Common::Error();
  }

 private:
  unsigned int m_index;
  unsigned int m_flags;
};

TEST_F(Lookups, VolumeIndexAndTheSystemVolumeLock) {
  const std::string a = Make("a.img", "label: dos\\nstart=2048, size=8192, type=6\\nstart=20480, size=8192, type=83\\n");
  const std::string b = Make("b.img", "label: dos\\nstart=4096, size=8192, type=7\\n");
  ClassicTestComputer computer({a, b});
  holder* data = computer.Disk(1)->GetHolderList().GetFirst();
  while (data && !(data->IsPartition() && data->GetStart() == 20480)) data = data->GetNext();
  holder* system = computer.Disk(2)->GetHolderList().GetFirst();
  while (system && !system->IsPartition()) system = system->GetNext();
  ASSERT_NE(data, nullptr);
  ASSERT_NE(system, nullptr);

  // Without a system volume there is nothing to lock.
  EXPECT_EQ(GetSysVolHolder(&computer), nullptr);
  EXPECT_TRUE(LockSysVol(&computer, true, 0x1));
  EXPECT_TRUE(LockSysVol(nullptr, false, 0x1));

  data->SetVolHandler(new FlaggedVolHandler(5, 0));
  auto* handler = new FlaggedVolHandler(6, 0x2);
  system->SetVolHandler(handler);
  EXPECT_EQ(GetHolderByVolIndex(&computer, 5), data);
  EXPECT_EQ(GetHolderByVolIndex(&computer, 6), system);
  EXPECT_EQ(GetHolderByVolIndex(&computer, 0), nullptr);
  EXPECT_EQ(GetHolderByVolIndex(&computer, 7), nullptr);
  EXPECT_EQ(GetHolderByVolIndex(nullptr, 5), nullptr);
  EXPECT_EQ(GetSysVolHolder(&computer), system);

  EXPECT_TRUE(LockSysVol(&computer, true, 0x1));
  EXPECT_EQ(handler->Count("VolLockFull"), 1u);
  EXPECT_EQ(handler->GetLockFlags() & 0x1, 0x1u);
  EXPECT_TRUE(LockSysVol(&computer, false, 0x1));
  EXPECT_EQ(handler->GetLockFlags() & 0x1, 0u);
  EXPECT_EQ(handler->Count("VolUnlock"), 1u);
  // A refused lock is the answer.
  handler->ScriptFailure("VolLockFull", 0x100077);
  EXPECT_FALSE(LockSysVol(&computer, true, 0x1));
}

// A computer whose platform keeps UEFI boot entries per holder id.
class UefiComputer : public ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;
  Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) override {
    entries = stored[h.GetId()];
    return Common::Error();
  }
  Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) override {
    stored[h.GetId()] = entries;
    return Common::Error();
  }
  std::map<unsigned int, std::vector<BootEntryInformation>> stored;
};

TEST_F(Lookups, UefiBootVariablesGoThroughTheComputer) {
  std::vector<BootEntryInformation> entries;
  holder loose(nullptr, 0, 1, 0, nullptr);
  EXPECT_EQ(GetUefiBootVariables(loose, entries).GetCode(), Fdisk::ErrorCode::kNoDisk);
  EXPECT_EQ(SetUefiBootVariables(loose, entries).GetCode(), Fdisk::ErrorCode::kNoDisk);
  plain_disk alone;
  holder orphan(&alone, 0, 1, 0, nullptr);
  EXPECT_EQ(GetUefiBootVariables(orphan, entries).GetCode(), Fdisk::ErrorCode::kNoComputer);
  EXPECT_EQ(SetUefiBootVariables(orphan, entries).GetCode(), Fdisk::ErrorCode::kNoComputer);

  const std::string a = Make("a.img", "label: dos\\nstart=2048, size=8192, type=ef\\n");
  {
    // A computer without boot entries to offer says so.
    ClassicTestComputer plain({a});
    holder* h = plain.Disk(1)->GetHolderList().GetFirst();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(GetUefiBootVariables(*h, entries).Failed());
  }
  UefiComputer computer({a});
  holder* esp = computer.Disk(1)->GetHolderList().GetFirst();
  while (esp && !esp->IsPartition()) esp = esp->GetNext();
  ASSERT_NE(esp, nullptr);
  const BootEntryInformation entry{Common::ToWString(u"Linux"), Common::ToWString(u"\\EFI\\debian\\shimx64.efi"),
                                   {1, 2, 3}};
  ASSERT_FALSE(SetUefiBootVariables(*esp, {entry}).Failed());
  ASSERT_FALSE(GetUefiBootVariables(*esp, entries).Failed());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], entry);
}

}  // namespace
