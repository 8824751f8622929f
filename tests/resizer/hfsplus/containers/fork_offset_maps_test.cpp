// Fork offset maps and fork parts: lookups through the map of areas (a
// block shared at one end is found, a one-block area is one entry), the
// refusal of overlapping areas with the map unchanged, the parts of a fork
// with their offsets, random cuts against a plain list of (block, fork
// offset) pairs, and allocation failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "resizer/hfsplus/fork_offset_maps.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/buffered_check.h"
#include "tests/resizer/hfsplus/containers/fail_each.h"

namespace fork_offset_maps_test {

using ContainersTest::FailEachAllocation;
using resizer::VolumeState;
using resizer::hfsplus::AreaLimits;
using resizer::hfsplus::AreaPartsWithOffsetArray;
using resizer::hfsplus::AreaWithOffset;
using resizer::hfsplus::AreaWithOffsetArray;
using resizer::hfsplus::ExtentsDescriptorArray;
using Limits = AreaLimits<unsigned int>;
using Parts = AreaPartsWithOffsetArray::Parts;

// An area that is no run, or one across another fork's, is damage named by its first block.
constexpr const char kCorrupt[] = "Invalid block list: extent ";
constexpr const char kCannotMove[] = "Internal error: Cannot move file on a new location";

AreaWithOffset A(unsigned first, unsigned last, unsigned offset) {
  AreaWithOffset a;
  a.limits = {first, last};
  a.offset = offset;
  return a;
}
bool Same(const AreaWithOffset& x, const AreaWithOffset& y) { return x.limits == y.limits && x.offset == y.offset; }

void Fill(ExtentsDescriptorArray& array, const std::vector<std::pair<unsigned, unsigned>>& runs) {
  std::vector<hfsplus::tHFSPlusExtentDescriptor> ds;
  for (const auto& [s, c] : runs) {
    hfsplus::tHFSPlusExtentDescriptor d{};
    d.startBlock.Set(s);
    d.blockCount.Set(c);
    ds.push_back(d);
  }
  array.Clear();
  array.Add(ds.data(), static_cast<unsigned>(ds.size()));
  array.SetState(VolumeState::kPast);
}

TEST(AreaWithOffsetArray, FindWalksARangeThroughTheStoredAreas) {
  resizer::NewHandler scope;
  AreaWithOffsetArray map;
  Limits none(5, 40);
  EXPECT_TRUE(map.Find(none).limits.IsEmpty());
  map.Add(A(10, 19, 0));
  map.Add(A(30, 39, 10));
  struct Row {
    Limits in;
    AreaWithOffset found;
    Limits left;
  };
  const Row rows[] = {
      {{5, 40}, A(10, 19, 0), {20, 40}},
      {{20, 40}, A(30, 39, 10), {40, 40}},
      {{40, 40}, {}, {40, 40}},
      {{12, 15}, A(12, 15, 2), {}},
      // One shared end block is common.
      {{19, 30}, A(19, 19, 9), {20, 30}},
      {{18, 30}, A(18, 19, 8), {20, 30}},
      {{20, 29}, {}, {20, 29}},
      {{39, 50}, A(39, 39, 19), {40, 50}},
      {{1, 10}, A(10, 10, 0), {}},
      {{}, {}, {}},
  };
  for (const Row& row : rows) {
    Limits limits = row.in;
    const AreaWithOffset found = map.Find(limits);
    EXPECT_TRUE(Same(found, row.found)) << row.in.first << ".." << row.in.last << " gave " << found.limits.first
                                        << ".." << found.limits.last << " @" << found.offset;
    EXPECT_EQ(limits, row.left) << row.in.first;
  }
  AreaWithOffsetArray other;
  other.Add(A(10, 19, 100));
  Limits inner(12, 15);
  EXPECT_EQ(other.Find(inner).offset, 102u);
}

// Areas that share a block with a stored one (other than the same area)
// are refused and leave the map as it was; a one-block area is one entry.
TEST(AreaWithOffsetArray, OverlapsAreRefusedOneBlockAreasToo) {
  resizer::NewHandler scope;
  AreaWithOffsetArray map;
  map.Add(A(10, 19, 0));
  map.Add(A(100, 200, 50));
  EXPECT_EQ(map.Entries(), 4u);
  for (const AreaWithOffset& bad : {A(15, 25, 7), A(5, 10, 7), A(19, 30, 7), A(5, 25, 7), A(150, 150, 7),
                                    A(120, 130, 7), A(19, 19, 7), A(10, 10, 7), A(200, 200, 7), A(12, 19, 7)}) {
    EXPECT_DAMAGE(map.Add(bad), resizer::InvalidBlockList::kCode, kCorrupt, resizer::kDamageNoOffset);
    EXPECT_EQ(map.Entries(), 4u) << bad.limits.first << ".." << bad.limits.last;
    Limits probe(10, 19);
    EXPECT_TRUE(Same(map.Find(probe), A(10, 19, 0)));
    Limits big(100, 200);
    EXPECT_TRUE(Same(map.Find(big), A(100, 200, 50)));
  }
  map.Add(A(20, 30, 10));
  map.Add(A(9, 9, 99));
  map.Add(A(31, 31, 21));
  EXPECT_EQ(map.Entries(), 8u);
  map.Add(A(9, 9, 98));  // stored again: the new offset
  EXPECT_EQ(map.Entries(), 8u);
  Limits walk(1, 40);
  std::vector<AreaWithOffset> seen;
  for (AreaWithOffset piece = map.Find(walk); !piece.limits.IsEmpty(); piece = map.Find(walk)) seen.push_back(piece);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(Same(seen[0], A(9, 9, 98)));
  EXPECT_TRUE(Same(seen[1], A(10, 19, 0)));
  EXPECT_TRUE(Same(seen[2], A(20, 30, 10)));
  EXPECT_TRUE(Same(seen[3], A(31, 31, 21)));
  EXPECT_DAMAGE(map.Add(A(0, 0, 0)), resizer::InvalidBlockList::kCode, kCorrupt, resizer::kDamageNoOffset);
  EXPECT_DAMAGE(map.Add(A(500, 400, 0)), resizer::InvalidBlockList::kCode, kCorrupt, resizer::kDamageNoOffset);  // inverted
  EXPECT_DAMAGE(map.Add(A(500, 499, 0)), resizer::InvalidBlockList::kCode, kCorrupt, resizer::kDamageNoOffset);  // of length 0

  const auto unchanged = [&] { EXPECT_EQ(map.Entries(), 8u); };
  FailEachAllocation([&] { map.Add(A(300, 310, 5)); }, unchanged);
  EXPECT_EQ(map.Entries(), 10u);
}

TEST(AreaParts, PartsOffsetsAndCuts) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray extents;
  Fill(extents, {{100, 10}, {300, 5}});
  hfsplus::tHFSPlusExtentDescriptor zero{};
  extents.Split(1, zero);  // a zero extent is skipped and not counted
  ASSERT_EQ(extents.Count(), 3u);
  Parts parts(64);
  parts.Add(A(1, 1, 1));  // the constructor clears what was there
  AreaPartsWithOffsetArray fork(extents, parts);
  ContainersTest::CheckBuffered(parts, {A(100, 109, 0), A(300, 304, 10)}, Same);
  EXPECT_EQ(fork[12], (Limits(302, 304)));
  EXPECT_EQ(fork[0], (Limits(100, 109)));
  EXPECT_INTERNAL(fork[15], kCannotMove);
  EXPECT_TRUE(Same(fork.Next(), A(100, 109, 0)));

  EXPECT_EQ(fork.Cut({103, 105}), (Limits(103, 105)));
  ContainersTest::CheckBuffered(parts, {A(100, 102, 0), A(106, 109, 6), A(300, 304, 10)}, Same);
  EXPECT_EQ(fork.Cut({106, 109}), (Limits(106, 109)));
  ContainersTest::CheckBuffered(parts, {A(100, 102, 0), A(300, 304, 10)}, Same);
  EXPECT_INTERNAL(fork[5], kCannotMove);  // an offset in a gap
  EXPECT_TRUE(fork.Cut({200, 250}).IsEmpty());
  // Limits that share only an end block with a part still take that block.
  EXPECT_EQ(fork.Cut({102, 200}), (Limits(102, 102)));
  ContainersTest::CheckBuffered(parts, {A(100, 101, 0), A(300, 304, 10)}, Same);
  EXPECT_EQ(fork.Cut({90, 400}), (Limits(100, 101)));
  EXPECT_EQ(fork.Cut({90, 400}), (Limits(300, 304)));
  EXPECT_EQ(parts.Count(), 0u);
  EXPECT_TRUE(fork.Next().limits.IsEmpty());
  EXPECT_INTERNAL(fork[0], kCannotMove);

  ExtentsDescriptorArray whole;
  Fill(whole, {{100, 10}});
  AreaPartsWithOffsetArray one(whole, parts);
  EXPECT_EQ(one.Cut({100, 109}), (Limits(100, 109)));
  EXPECT_EQ(parts.Count(), 0u);
}

// Random cuts, some after a lookup (so the part found last is used), checked
// against the list of (volume block, fork offset) pairs still to move.
TEST(AreaParts, RandomCutsMatchAListOfBlocks) {
  resizer::NewHandler scope;
  std::mt19937 random(147);
  for (unsigned run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::pair<unsigned, unsigned>> runs;
    std::vector<std::pair<unsigned, unsigned>> model;  // (block, offset), fork order
    unsigned next = 1 + random() % 5, offset = 0;
    const unsigned extentCount = 1 + random() % 12;
    std::vector<unsigned> starts;
    for (unsigned e = 0; e < extentCount; ++e) {
      starts.push_back(next);
      const unsigned count = 1 + random() % 9;
      runs.push_back({next, count});
      next += count + random() % 4;  // sometimes adjacent
    }
    std::shuffle(runs.begin(), runs.end(), random);  // a fork's extents need not ascend
    for (const auto& [s, c] : runs)
      for (unsigned b = 0; b < c; ++b) model.push_back({s + b, offset++});
    ExtentsDescriptorArray extents;
    Fill(extents, runs);
    Parts parts(3);
    AreaPartsWithOffsetArray fork(extents, parts);
    for (unsigned step = 0; step < 60 && !model.empty(); ++step) {
      if (random() % 3 == 0) {
        const auto& [block, off] = model[random() % model.size()];
        const Limits there = fork[off];
        ASSERT_EQ(there.first, block);
      }
      const unsigned a = random() % (next + 2), b = a + random() % 12;
      const Limits limits(a == 0 ? 1 : a, b == 0 ? 1 : b);
      const Limits z = fork.Cut(limits);
      if (z.IsEmpty()) {
        for (const auto& [block, off] : model) ASSERT_FALSE(block >= limits.first && block <= limits.last);
        continue;
      }
      ASSERT_GE(z.first, limits.first);
      ASSERT_LE(z.last, limits.last);
      for (unsigned block = z.first; block <= z.last; ++block) {
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == block; });
        ASSERT_NE(it, model.end()) << "block " << block << " cut twice";
        model.erase(it);
      }
      std::vector<std::pair<unsigned, unsigned>> held;
      for (unsigned i = 0; i < parts.Count(); ++i)
        for (unsigned k = 0; k < parts[i].limits.Length(); ++k)
          held.push_back({parts[i].limits.first + k, parts[i].offset + k});
      ASSERT_EQ(held, model) << "step " << step;
    }
  }
}

TEST(AreaParts, AFailedCutLeavesThePartsAsTheyWere) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray extents;
  Fill(extents, {{100, 10}, {200, 10}, {300, 10}});
  Parts parts(3);  // the parts fill the first buffer and pool arrays
  AreaPartsWithOffsetArray fork(extents, parts);
  const std::vector<AreaWithOffset> before{A(100, 109, 0), A(200, 209, 10), A(300, 309, 20)};
  const auto unchanged = [&] { ContainersTest::CheckBuffered(parts, before, Same); };
  Limits cut;
  FailEachAllocation([&] { cut = fork.Cut({203, 204}); }, unchanged);
  EXPECT_EQ(cut, (Limits(203, 204)));
  ContainersTest::CheckBuffered(parts, {A(100, 109, 0), A(200, 202, 10), A(205, 209, 15), A(300, 309, 20)}, Same);
}

}  // namespace
