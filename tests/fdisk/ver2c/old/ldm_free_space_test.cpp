#include "fdisk/ver2c/old/ldm_free_space.h"

#include <gtest/gtest.h>

#include <vector>

#include "fdisk/stddisk.h"
#include "fdisk/ver2c/portion.h"

namespace ldm_free_space_test {

using Fdisk::Old::LdmFreeSpace;

vol_location Loc(unsigned int disk, unsigned long long first, unsigned long long count) {
  vol_location l;
  l.diskId = disk;
  l.first = first;
  l.count = count;
  return l;
}

struct Span {
  unsigned int disk;
  unsigned long long first;
  unsigned long long count;
  friend bool operator==(const Span& a, const Span& b) {
    return a.disk == b.disk && a.first == b.first && a.count == b.count;
  }
};

std::vector<Span> Spans(const std::vector<vol_location>& pieces) {
  std::vector<Span> out;
  for (const auto& p : pieces) out.push_back({p.diskId, p.first, p.count});
  return out;
}

// A volume holder of given pieces.
class VolumeHolder : public holder {
 public:
  VolumeHolder(stddisk* disk, std::vector<vol_location> pieces) : holder(disk, 0, 0, 0, nullptr), m_pieces(pieces) {}
  bool IsFree() const override { return false; }
  void GetVolLocations(unsigned int& count, const vol_location*& locations) const override {
    count = static_cast<unsigned int>(m_pieces.size());
    locations = m_pieces.data();
  }

 private:
  std::vector<vol_location> m_pieces;
};

FdiskGuid Group(unsigned char n) {
  FdiskGuid g{};
  reinterpret_cast<unsigned char*>(&g)[0] = n;
  return g;
}

TEST(LdmFreeSpaceTest, IntervalArithmetic) {
  struct Case {
    const char* what;
    std::vector<vol_location> free;
    vol_location piece;
    bool add;
    unsigned long long changed;
    std::vector<Span> after;
  };
  const std::vector<Case> cases = {
      {"take the front", {Loc(3, 100, 1000)}, Loc(3, 100, 200), false, 200, {{3, 300, 800}}},
      {"take the middle splits", {Loc(3, 100, 1000)}, Loc(3, 500, 100), false, 100, {{3, 100, 400}, {3, 600, 500}}},
      {"take from the second piece, not the first",
       {Loc(3, 0, 100), Loc(3, 1000, 500)}, Loc(3, 1200, 100), false, 100,
       {{3, 0, 100}, {3, 1000, 200}, {3, 1300, 200}}},
      {"other disk untouched", {Loc(2, 0, 100), Loc(3, 0, 100)}, Loc(3, 0, 100), false, 100, {{2, 0, 100}}},
      {"outside every free piece", {Loc(3, 0, 100)}, Loc(3, 500, 10), false, 0, {{3, 0, 100}}},
      {"give back merges both sides", {Loc(3, 100, 400), Loc(3, 600, 500)}, Loc(3, 500, 100), true, 100,
       {{3, 100, 1000}}},
      {"give back on its own", {Loc(3, 0, 100)}, Loc(3, 500, 50), true, 50, {{3, 0, 100}, {3, 500, 50}}},
      {"give back on a disk without free pieces", {Loc(2, 0, 100)}, Loc(3, 0, 64), true, 64,
       {{2, 0, 100}, {3, 0, 64}}},
      {"give back what is already free counts once", {Loc(3, 0, 100)}, Loc(3, 50, 100), true, 50, {{3, 0, 150}}},
  };
  for (const Case& c : cases) {
    std::vector<vol_location> free = c.free;
    const unsigned long long changed =
        c.add ? Fdisk::Old::AddPiece(free, c.piece) : Fdisk::Old::SubtractPiece(free, c.piece);
    EXPECT_EQ(changed, c.changed) << c.what;
    EXPECT_EQ(Spans(free), c.after) << c.what;
  }
}

TEST(LdmFreeSpaceTest, AddingAndRemovingAVolumeKeepsTheExactFreeSpace) {
  disk_easy_vol easy;
  holder_list& list = easy.GetHolderList();
  list.AddLast(new LdmFreeSpace(&easy, 3000, Group(7), {Loc(3, 0, 1000), Loc(3, 5000, 2000)}));

  auto* volume = new VolumeHolder(&easy, {Loc(3, 5500, 500)});
  Fdisk::Old::UpdateHolderList(list, volume, Fdisk::Old::UpdateAdd);
  holder* free = Fdisk::Old::FindFreeSpace(list, Group(7));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->GetSize(), 2500u);
  EXPECT_EQ(Spans(static_cast<LdmFreeSpace*>(free)->Pieces()),
            (std::vector<Span>{{3, 0, 1000}, {3, 5000, 500}, {3, 6000, 1000}}));
  EXPECT_TRUE(list.Contains(volume));

  Fdisk::Old::UpdateHolderList(list, volume, Fdisk::Old::UpdateRemove);
  delete volume;
  free = Fdisk::Old::FindFreeSpace(list, Group(7));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->GetSize(), 3000u);
  EXPECT_EQ(Spans(static_cast<LdmFreeSpace*>(free)->Pieces()), (std::vector<Span>{{3, 0, 1000}, {3, 5000, 2000}}));
  EXPECT_EQ(list.GetLen(), 1u);
  list.Clear();
}

TEST(LdmFreeSpaceTest, FreeSpaceOfAGroupAddsUp) {
  disk_easy_vol easy;
  Fdisk::LdmLocation first({{1, Fdisk::LDMSubdiskLocation(4, 100, 2048, 0, 0, 0, 0, 0)},
                            {2, Fdisk::LDMSubdiskLocation(4, 9000, 2049, 0, 0, 0, 0, 0)}},
                           nullptr, false, false);
  first.SetGroupGuid(Group(9));
  first.SetVolumeSize(4097);
  Fdisk::Old::CreateFreeSpace(&easy, &first);
  Fdisk::LdmLocation second({{1, Fdisk::LDMSubdiskLocation(5, 0, 10000, 0, 0, 0, 0, 0)}}, nullptr, false, false);
  second.SetGroupGuid(Group(9));
  second.SetVolumeSize(10000);
  Fdisk::Old::CreateFreeSpace(&easy, &second);

  holder_list& orig = easy.GetOrigHolderList();
  ASSERT_EQ(orig.GetLen(), 1u);
  auto* free = static_cast<LdmFreeSpace*>(Fdisk::Old::FindFreeSpace(orig, Group(9)));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->GetSize(), 14097u);
  EXPECT_EQ(free->GetId(), 0u);
  // A piece of exactly 1 MiB is not listed; one sector more is.
  EXPECT_EQ(Spans(free->Pieces()), (std::vector<Span>{{4, 9000, 2049}, {5, 0, 10000}}));
  EXPECT_TRUE(free->IsEasyVol());
  EXPECT_TRUE(free->IsVer2c());
  EXPECT_TRUE(free->IsFree());

  std::unique_ptr<holder> copy(free->Clone());
  unsigned int count = 0;
  const vol_location* pieces = nullptr;
  copy->GetVolLocations(count, pieces);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(*copy->GetPartVolGuid(), Group(9));

  LdmFreeSpace empty(&easy, 0, Group(1), {});
  empty.GetVolLocations(count, pieces);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pieces, nullptr);
  EXPECT_EQ(Fdisk::Old::FindFreeSpace(orig, Group(2)), nullptr);
  Fdisk::Old::RemoveFreeFromList(orig, Group(9));
  EXPECT_EQ(orig.GetLen(), 0u);
}

}  // namespace
