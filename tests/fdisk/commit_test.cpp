// Simple-volume list discard, disk look-ups, and the system's volume
// following a hidden MBR partition.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_holder.h"
#include "fdisk/plain_disk.h"
#include "testing/classic_computer.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace commit_test {

class Volume : public BasePartitionHolder {
 public:
  explicit Volume(unsigned int id) : holder(nullptr, 0, 100, 0, nullptr), BasePartitionHolder(id) {}
};

std::vector<unsigned int> Ids(const holder_list& list) {
  std::vector<unsigned int> out;
  for (holder* h = list.GetFirst(); h; h = h->GetNext()) out.push_back(h->IsFree() ? 0 : h->GetId());
  return out;
}

TEST(CommitDiscard, DiscardHoldersListPutsVolumesBackAtTheirIdsPlace) {
  holder_list original;
  for (unsigned int id : {3u, 5u, 7u, 9u}) original.AddLast(new Volume(id));
  original.AddLast(new holder(nullptr, 500, 10, 0, nullptr));
  holder_list current;
  // 5 and 9 were deleted, 20 was added, and the free space was rebuilt.
  current.AddLast(new Volume(3));
  current.AddLast(new Volume(20));
  current.AddLast(new Volume(7));
  current.AddLast(new holder(nullptr, 600, 10, 0, nullptr));
  holder* kept3 = current.GetFirst();
  DiscardHoldersList(&current, &original);
  EXPECT_EQ(Ids(current), (std::vector<unsigned int>{3, 5, 7, 9, 0}));
  EXPECT_EQ(current.GetFirst(), kept3);
  EXPECT_EQ(current.GetLast()->GetStart(), 500u);

  holder_list copy;
  CopyHoldersList(&copy, &original);
  EXPECT_EQ(Ids(copy), Ids(original));
  copy.Clear();
  current.Clear();
  original.Clear();
}

TEST(CommitDiscard, DiskLookups) {
  Testing::TempDir dir;
  std::vector<std::string> images;
  for (int i = 0; i < 3; ++i) {
    images.push_back(dir.Path() + "/d" + std::to_string(i) + ".img");
    ASSERT_EQ(std::system(("truncate -s 4M '" + images.back() + "'").c_str()), 0);
  }
  Testing::ClassicTestComputer computer(images);
  stddisk* a = computer.Disk(1);
  stddisk* b = computer.Disk(2);
  stddisk* c = computer.Disk(3);
  a->SetNtSerial(0x11);
  b->SetNtSerial(0x22);
  c->SetNtSerial(0x22);
  bool duplicate = false;
  EXPECT_EQ(GetDiskByNtSignature(&computer, 0x11, nullptr, duplicate), a);
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(GetDiskByNtSignature(&computer, 0x22, nullptr, duplicate), b);
  EXPECT_TRUE(duplicate);
  struct NotB : FdiskDiskFilter {
    const stddisk* skip;
    explicit NotB(const stddisk* s) : skip(s) {}
    bool Accept(const stddisk* d) const override { return d != skip; }
  } notB(b);
  duplicate = false;
  EXPECT_EQ(GetDiskByNtSignature(&computer, 0x22, &notB, duplicate), c);
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(GetDiskByNtSignature(nullptr, 0x22, nullptr, duplicate), nullptr);
  EXPECT_EQ(GetDiskByNum(&computer, b->GetNumber(), nullptr), b);
  EXPECT_EQ(GetDiskId(b), b->GetDiskId());
  EXPECT_EQ(GetDiskId(static_cast<const stddisk*>(nullptr)), 0u);
  EXPECT_EQ(GetDiskByQuilletNum(&computer, 0), nullptr);
  EXPECT_EQ(GetDiskByHandle(&computer, 0), nullptr);
  EXPECT_EQ(GetIterHolderById(0), nullptr);
}

TEST(CommitDiscard, HiddenPartitionVolumeFollowsOnlyWithMark) {
  Testing::TempDir dir;
  const std::string image = dir.Path() + "/disk.img";
  ASSERT_EQ(std::system(("truncate -s 16M '" + image +
                         "' && printf 'label: dos\\nstart=2048, size=8192, type=7\\n' | sfdisk -q '" + image +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  Testing::ClassicTestComputer computer({image}, kStartupHiddenOnSystem);
  stddisk* disk = computer.Disk(1);
  holder* p = disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child;
  ASSERT_NE(p, nullptr);
  std::vector<std::string> log;
  p->SetVolHandler(new Testing::ScriptedVolHandler(0, 1, &log));

  p->SetHidden(hidden_zero_type, false);
  EXPECT_TRUE(log.empty());
  p->SetHidden(hidden_none, false);

  p->SetHidden(hidden_zero_type, true);
  EXPECT_EQ(log, (std::vector<std::string>{"VolDelete"}));
  p->SetHidden(hidden_yes, true);
  EXPECT_EQ(log, (std::vector<std::string>{"VolDelete", "VolCreateInt"}));
  EXPECT_EQ(p->IsHidden(), hidden_yes);
  // Hidden from mode 0 to 1 leaves the volume alone.
  p->SetHidden(hidden_none, true);
  log.clear();
  p->SetHidden(hidden_yes, true);
  EXPECT_TRUE(log.empty());
}

}  // namespace

namespace commit_test {

struct Hooks : user_holder_data {
  explicit Hooks(std::vector<std::string>& l) : log(l) {}
  void BeforeLock() override { log.push_back("before"); }
  void AfterUnlock() override { log.push_back("after"); }
  std::shared_ptr<user_holder_data> Clone() const override { return std::make_shared<Hooks>(log); }
  std::vector<std::string>& log;
};

TEST(CommitDiscard, LockHooksAndOriginalFreeSpace) {
  Testing::TempDir dir;
  const std::string image = dir.Path() + "/disk.img";
  ASSERT_EQ(std::system(("truncate -s 16M '" + image +
                         "' && printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk -q '" + image +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.Disk(1);
  holder* p = disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child;
  ASSERT_NE(p, nullptr);
  std::vector<std::string> log;
  auto* handler = new Testing::ScriptedVolHandler(0, 1, &log);
  p->SetVolHandler(handler);
  p->SetUserData(std::make_shared<Hooks>(log));
  // The hooks run on the way from unlocked to locked and back only.
  ASSERT_TRUE(p->VolLock(0x1, true));
  ASSERT_TRUE(p->VolLock(0x2, true));
  p->VolUnlock(0x2);
  EXPECT_EQ(log, (std::vector<std::string>{"before", "VolLockFull", "VolUnlock", "after"}));

  CreateOrigFreeList(disk);
  unsigned int free = 0;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) free += h->IsFree() ? 1 : 0;
  ASSERT_GT(free, 0u);
  EXPECT_EQ(disk->GetOrigHolderList().GetLen(), free);
  holder* taken = nullptr;
  InvalidateOrigFreeList(disk, 20000, 10, &taken);
  ASSERT_NE(taken, nullptr);
  EXPECT_LE(taken->GetStart(), 20000u);
  EXPECT_EQ(disk->GetOrigHolderList().GetLen(), free - 1);
  delete taken;
  InvalidateOrigFreeList(disk, 3000, 10, &taken);
  EXPECT_EQ(taken, nullptr);
}

}  // namespace
