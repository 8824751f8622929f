#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/hfsplus_replay_map.h"

namespace hfsplus_replay_map_test {

using resizer::hfsplus::AreaLimits;
using resizer::hfsplus::AreaLimitsPair;
using resizer::hfsplus::HFSPlusReplayItem;
using resizer::hfsplus::HFSPlusReplayItemsMap;
using resizer::hfsplus::SectorRange;
using Blocks = AreaLimits<unsigned int>;

std::string TextOf(const Common::Error& e) {
  const Common::WString t = e.GetText();
  return std::string(t.begin(), t.end());
}

TEST(HfsAreaValues, IntersectionsOfBlockAreas) {
  // `shared` is the closed intersection the mounted volume asks for; the
  // two differ only where two longer runs meet at one end block.
  struct Row {
    Blocks a, b, want, shared;
  };
  const Row rows[] = {
      {{10, 20}, {15, 30}, {15, 20}, {15, 20}}, {{10, 20}, {20, 30}, {}, {20, 20}},
      {{20, 30}, {10, 20}, {}, {20, 20}},       {{10, 20}, {19, 30}, {19, 20}, {19, 20}},
      {{10, 20}, {20, 20}, {20, 20}, {20, 20}}, {{20, 20}, {20, 30}, {20, 20}, {20, 20}},
      {{10, 20}, {21, 30}, {}, {}},             {{10, 20}, {12, 14}, {12, 14}, {12, 14}},
      {{10, 20}, {}, {}, {}},                   {{}, {10, 20}, {}, {}},
      {{20, 10}, {10, 20}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.a.first) + ".." + std::to_string(r.a.last) + " with " + std::to_string(r.b.first) +
                 ".." + std::to_string(r.b.last));
    EXPECT_EQ(r.a.IntersectionWith(r.b), r.want);
    EXPECT_EQ(r.a.IntersectionWith(r.b, resizer::hfsplus::AreaTouch::kShared), r.shared);
  }
  // An area whose last is below its first holds no block, however far apart
  // the two are (its length does not wrap).
  EXPECT_EQ(Blocks(20, 10).Length(), 0u);
  EXPECT_FALSE(Blocks(20, 10).Contains(15));
}

TEST(HfsAreaValues, ChoppingLengthsAndPairs) {
  Blocks a(10, 19);
  EXPECT_EQ(a.ChopInTwoPartsByLength(4), Blocks(10, 13));
  EXPECT_EQ(a, Blocks(14, 19));
  EXPECT_EQ(a.ChopInTwoPartsByLength(10), Blocks(14, 19));
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(a.ChopInTwoPartsByLength(3).IsEmpty());
  EXPECT_TRUE(a.IsEmpty());
  Blocks b(10, 19);
  const Blocks none = b.ChopInTwoPartsByLength(0);
  EXPECT_FALSE(none.IsEmpty());
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_EQ(b, Blocks(10, 19));

  EXPECT_TRUE(Blocks(0, 0).IsEmpty());
  EXPECT_EQ(Blocks(0, 0).Length(), 0u);
  EXPECT_EQ(Blocks(0, 1).Length(), 2u);

  // Journal ranges: [0, 0] is sector 0.
  EXPECT_FALSE(SectorRange(0, 0).IsEmpty());
  EXPECT_EQ(SectorRange(0, 0).Length(), 1u);
  EXPECT_TRUE(SectorRange().IsEmpty());
  EXPECT_TRUE(SectorRange::FromLength(0, 0).IsEmpty());
  EXPECT_EQ(SectorRange(0, 7).IntersectionWith(SectorRange(7, 9)), SectorRange(7, 7));
  SectorRange bytes(0, 65535);
  EXPECT_EQ(bytes.ChopInTwoPartsByLength(32768), SectorRange(0, 32767));
  EXPECT_EQ(bytes.ChopInTwoPartsByLength(32768), SectorRange(32768, 65535));
  EXPECT_TRUE(bytes.IsEmpty());

  const AreaLimitsPair<unsigned int> pair(Blocks(10, 19), Blocks(100, 109));
  EXPECT_EQ(pair.to, Blocks(100, 109));
  try {
    AreaLimitsPair<unsigned int> bad(Blocks(10, 19), Blocks(100, 108));
    ADD_FAILURE() << "built";
  } catch (const Common::Error& e) {
    EXPECT_EQ(TextOf(e), "Internal error: Cannot construct object");
  }
}

using Entries = std::vector<std::pair<SectorRange, SectorRange>>;

Entries All(const HFSPlusReplayItemsMap& map) {
  Entries out;
  for (auto seq = map.Find(SectorRange(0, ~0ull)); !seq.Current().target.IsEmpty(); seq++)
    out.emplace_back(seq.Current().target, seq.Current().source);
  return out;
}

TEST(HfsReplayMap, TheNewestCopyWinsOverSplitsOfOlderRuns) {
  using R = SectorRange;
  struct Row {
    const char* what;
    Entries before;
    std::pair<R, R> added;
    Entries after;
  };
  const Row rows[] = {
      {"into an empty map", {}, {R(10, 20), R(100, 110)}, {{R(10, 20), R(100, 110)}}},
      {"over the tail", {{R(10, 20), R(100, 110)}}, {R(15, 25), R(200, 210)},
       {{R(10, 14), R(100, 104)}, {R(15, 25), R(200, 210)}}},
      {"inside", {{R(10, 20), R(100, 110)}}, {R(12, 13), R(300, 301)},
       {{R(10, 11), R(100, 101)}, {R(12, 13), R(300, 301)}, {R(14, 20), R(104, 110)}}},
      {"over the head", {{R(15, 25), R(100, 110)}}, {R(10, 20), R(200, 210)},
       {{R(10, 20), R(200, 210)}, {R(21, 25), R(106, 110)}}},
      {"the same target", {{R(10, 20), R(100, 110)}}, {R(10, 20), R(500, 510)}, {{R(10, 20), R(500, 510)}}},
      {"the same item twice", {{R(10, 20), R(100, 110)}}, {R(10, 20), R(100, 110)}, {{R(10, 20), R(100, 110)}}},
      {"over several", {{R(10, 14), R(1, 5)}, {R(15, 16), R(6, 7)}, {R(30, 40), R(8, 18)}}, {R(5, 45), R(200, 240)},
       {{R(5, 45), R(200, 240)}}},
      {"sector 0 alone", {}, {R(0, 0), R(64, 64)}, {{R(0, 0), R(64, 64)}}},
      {"ranges that share one end sector", {{R(10, 20), R(100, 110)}}, {R(20, 22), R(300, 302)},
       {{R(10, 19), R(100, 109)}, {R(20, 22), R(300, 302)}}},
      {"an empty item", {{R(10, 20), R(100, 110)}}, {R(), R()}, {{R(10, 20), R(100, 110)}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HFSPlusReplayItemsMap map;
    for (const auto& [t, s] : r.before) map.Add(HFSPlusReplayItem(t, s));
    map.Add(HFSPlusReplayItem(r.added.first, r.added.second));
    EXPECT_EQ(All(map), r.after);
    EXPECT_EQ(map.Size(), r.after.size());
  }
}

TEST(HfsReplayMap, FindWalksTheRunsOfARangeInOrder) {
  using R = SectorRange;
  HFSPlusReplayItemsMap map;
  map.Add(HFSPlusReplayItem(R(30, 40), R(300, 310)));
  map.Add(HFSPlusReplayItem(R(15, 16), R(150, 151)));
  map.Add(HFSPlusReplayItem(R(10, 14), R(100, 104)));
  struct Row {
    R range;
    std::vector<unsigned long long> firsts;
  };
  const Row rows[] = {
      {R(12, 18), {10, 15}}, {R(14, 14), {10}}, {R(17, 29), {}}, {R(0, 100), {10, 15, 30}},
      {R(40, 41), {30}},     {R(), {}},         {R(41, 50), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.range.first) + ".." + std::to_string(r.range.last));
    auto seq = map.Find(r.range);
    EXPECT_EQ(seq.IsEmpty(), r.firsts.empty());
    std::vector<unsigned long long> got;
    for (; !seq.Current().target.IsEmpty(); seq++) got.push_back(seq.Current().target.first);
    EXPECT_EQ(got, r.firsts);
    // At the end the cursor stays there.
    seq++;
    EXPECT_TRUE(seq.Current().target.IsEmpty());
  }
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_TRUE(map.Find(R(0, 100)).IsEmpty());
}

TEST(HfsReplayMap, ItemsOfUnequalLengthsAreRefused) {
  using R = SectorRange;
  try {
    HFSPlusReplayItem bad(R(0, 3), R(10, 11));
    ADD_FAILURE() << "built";
  } catch (const Common::Error& e) {
    EXPECT_EQ(TextOf(e), "Internal error: Cannot construct object");
  }
  HFSPlusReplayItem item(R(0, 3), R(10, 13));
  HFSPlusReplayItem broken;
  broken.target = R(0, 3);
  try {
    item = broken;
    ADD_FAILURE() << "copied";
  } catch (const Common::Error& e) {
    EXPECT_EQ(TextOf(e), "Internal error: Cannot copy object");
  }
  EXPECT_EQ(item.source, R(10, 13));
}

}  // namespace
