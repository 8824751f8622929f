#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "testing/thrown_code.h"

namespace hfsplus_replay_test {

using namespace hfsplus;
// The driver's overlay is the imaging side's replay map, over its sector ranges.
using SectorArea = resizer::hfsplus::SectorRange;

using Testing::CodeOf;

HFSPlusReplayItem Item(unsigned long long home, unsigned long long journal, unsigned long long length) {
  return {SectorArea::FromLength(home, length), SectorArea::FromLength(journal, length)};
}

std::vector<HFSPlusReplayItem> ItemsOf(const HFSPlusReplayItemsMap& map) {
  std::vector<HFSPlusReplayItem> out;
  for (const auto& [key, item] : map.AllItems()) {
    EXPECT_EQ(key, item.Home().First());
    out.push_back(item);
  }
  return out;
}

TEST(HfsEngineReplay, TheTwoExamplesAndLengthChecks) {
  HFSPlusReplayItemsMap map;
  map.Add(Item(100, 5000, 8));
  map.Add(Item(100, 6000, 8));
  EXPECT_EQ(ItemsOf(map), (std::vector<HFSPlusReplayItem>{Item(100, 6000, 8)}));

  map.Clear();
  map.Add(Item(100, 5000, 16));
  map.Add(Item(96, 8000, 8));
  EXPECT_EQ(ItemsOf(map), (std::vector<HFSPlusReplayItem>{Item(96, 8000, 8), Item(104, 5004, 12)}));

  // Items are made only from checked block lists: unequal lengths are the
  // program's fault, not the journal's.
  EXPECT_EQ(CodeOf([] { HFSPlusReplayItem(SectorArea(1, 2), SectorArea(5, 7)); }), resizer::kInternalError);
  map.Add(HFSPlusReplayItem());
  EXPECT_EQ(map.Size(), 2u);
}

TEST(HfsEngineReplay, ATailRewriteWinsAndIsFoundFromInsideTheOlderItem) {
  HFSPlusReplayItemsMap map;
  map.Add(Item(100, 5000, 16));
  map.Add(Item(108, 7000, 4));  // rewrites 108-111 only
  EXPECT_EQ(ItemsOf(map), (std::vector<HFSPlusReplayItem>{Item(100, 5000, 8), Item(108, 7000, 4),
                                                           Item(112, 5012, 4)}));
  // A lookup that begins inside an item is governed by that item.
  const HFSPlusReplaySequence inside = map.Find(SectorArea(110, 113));
  ASSERT_FALSE(inside.IsEmpty());
  EXPECT_EQ(inside.Current(), Item(108, 7000, 4));
  HFSPlusReplaySequence walk = map.Find(SectorArea(103, 113));
  EXPECT_EQ(walk.Current(), Item(100, 5000, 8));
  walk++;
  EXPECT_EQ(walk.Current(), Item(108, 7000, 4));
  walk++;
  EXPECT_EQ(walk.Current(), Item(112, 5012, 4));
  walk++;
  EXPECT_TRUE(walk.Current().Home().IsEmpty());
  EXPECT_TRUE(map.Find(SectorArea(116, 200)).IsEmpty());
  EXPECT_TRUE(map.Find(SectorArea(0, 99)).IsEmpty());
  EXPECT_TRUE(map.Find(SectorArea()).IsEmpty());
}

// Random transactions against a per-sector model: every sector is found
// with its newest journal copy, from any first sector of a lookup.
TEST(HfsEngineReplay, RandomAddsMatchAPerSectorModel) {
  std::mt19937 random(1154);
  for (int round = 0; round < 40; ++round) {
    HFSPlusReplayItemsMap map;
    std::map<unsigned long long, unsigned long long> newest;  // home -> journal sector
    unsigned long long journal = 10000;
    for (int add = 0; add < 60; ++add) {
      const unsigned long long home = random() % 300;
      const unsigned long long length = 1 + random() % 24;
      map.Add(Item(home, journal, length));
      for (unsigned long long k = 0; k < length; ++k) newest[home + k] = journal + k;
      journal += length;
    }
    // Disjoint items.
    unsigned long long end = 0;
    for (const HFSPlusReplayItem& item : ItemsOf(map)) {
      ASSERT_GE(item.Home().First(), end);
      end = item.Home().Last() + 1;
    }
    for (unsigned long long first = 0; first < 330; ++first) {
      const HFSPlusReplaySequence found = map.Find(SectorArea(first, first + 7));
      const HFSPlusReplayItem& item = found.Current();
      auto inModel = newest.lower_bound(first);
      const bool expectItem = inModel != newest.end() && inModel->first <= first + 7;
      ASSERT_EQ(!found.IsEmpty(), expectItem) << first;
      if (!expectItem) continue;
      // The governing item holds the first journaled sector of the lookup.
      const unsigned long long sector = inModel->first;
      ASSERT_TRUE(item.Home().Contains(sector)) << first;
      ASSERT_EQ(item.Journal().First() + (sector - item.Home().First()), inModel->second) << first;
      // And every sector of every item maps to its newest copy.
      const HFSPlusReplayItem part = item.Restricted(SectorArea(first, first + 7));
      for (unsigned long long s = part.Home().First(); s <= part.Home().Last(); ++s)
        ASSERT_EQ(part.Journal().First() + (s - part.Home().First()), newest.at(s));
    }
    for (const HFSPlusReplayItem& item : ItemsOf(map))
      for (unsigned long long s = item.Home().First(); s <= item.Home().Last(); ++s)
        ASSERT_EQ(item.Journal().First() + (s - item.Home().First()), newest.at(s));
    ASSERT_EQ(newest.size(), [&] {
      std::size_t n = 0;
      for (const HFSPlusReplayItem& item : ItemsOf(map)) n += item.Home().Length();
      return n;
    }());
  }
}

}  // namespace
