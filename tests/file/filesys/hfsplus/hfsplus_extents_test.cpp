#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_extents.h"
#include "testing/thrown_code.h"

namespace hfsplus_extents_test {

using namespace hfsplus;
using Runs = std::vector<std::pair<unsigned int, unsigned int>>;

using Testing::CodeOf;

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

void Fill(DriverExtentList& list, const Runs& runs) {
  for (auto [s, c] : runs) {
    const tHFSPlusExtentDescriptor e = D(s, c);
    list.Add(&e, 1);
  }
}

Runs RunsOf(const DriverExtentList& list) {
  Runs out;
  unsigned int total = 0;
  for (unsigned int i = 0; i < list.ExtentCount(); ++i) {
    out.emplace_back(list[i].startBlock.Get(), list[i].blockCount.Get());
    total += list[i].blockCount.Get();
  }
  EXPECT_EQ(total, list.TotalBlocks());
  return out;
}

TEST(HfsEngineExtents, AddingFromForkRecords) {
  tHFSPlusExtentRecord record{};
  record.extent[0] = D(10, 5);
  record.extent[1] = D(20, 5);
  record.extent[3] = D(40, 5);  // after the empty third extent: ignored
  DriverExtentList list;
  list.Add(record.extent, 8);
  EXPECT_EQ(RunsOf(list), (Runs{{10, 5}, {20, 5}}));
  const tHFSPlusExtentDescriptor bad = D(0, 3);
  EXPECT_EQ(CodeOf([&] { list.Add(&bad, 1); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { list.Add(BlockArea()); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { (void)list[2]; }), 0x4000Du);
  list.Add(BlockArea(30, 33));
  EXPECT_EQ(RunsOf(list), (Runs{{10, 5}, {20, 5}, {30, 4}}));
  list.Split(0, D(1, 2));
  EXPECT_EQ(list[0].startBlock.Get(), 1u);
  EXPECT_EQ(CodeOf([&] { list.Split(4, D(1, 1)); }), 0x4000Du);
  list.ChangeExtentByIndex(0, 2, 3);
  list.DeleteExtent(3);
  EXPECT_EQ(RunsOf(list), (Runs{{2, 3}, {10, 5}, {20, 5}}));

  // A total that passes 32 bits is damage, not a wrapped count.
  DriverExtentList big;
  const tHFSPlusExtentDescriptor huge[2] = {D(1, 0xFFFFFFF0u), D(2, 0x20)};
  EXPECT_EQ(CodeOf([&] { big.Add(huge, 2); }), 0x4000Du);
  EXPECT_EQ(big.TotalBlocks(), 0xFFFFFFF0u);
  // So is a run past the last block number, however it comes in, and a
  // refused list is the list it was.
  DriverExtentList wrapped;
  const tHFSPlusExtentDescriptor past = D(0xFFFFFFF0u, 0x20);
  EXPECT_EQ(CodeOf([&] { wrapped.Add(&past, 1); }), 0x4000Du);
  wrapped.Add(BlockArea(10, 12));
  EXPECT_EQ(CodeOf([&] { wrapped.Split(0, past); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { wrapped.ChangeExtentByIndex(0, 0xFFFFFFF0u, 0x20); }), 0x4000Du);
  DriverExtentList nearlyAll;
  nearlyAll.Add(BlockArea(1, 0xFFFFFFFEu));
  EXPECT_EQ(CodeOf([&] { wrapped.Add(nearlyAll); }), 0x4000Du);
  EXPECT_EQ(RunsOf(wrapped), (Runs{{10, 3}}));
  wrapped.Add(wrapped);
  EXPECT_EQ(RunsOf(wrapped), (Runs{{10, 3}, {10, 3}}));
}

TEST(HfsEngineExtents, RecordsAndPositions) {
  DriverExtentList list;
  Runs nine;
  for (unsigned int i = 0; i < 9; ++i) nine.emplace_back(100 + 20 * i, i + 1);
  Fill(list, nine);
  const tHFSPlusExtentRecord& second = list.ExtentRecordByIndex(1);
  EXPECT_EQ(second.extent[0].startBlock.Get(), 260u);
  for (unsigned int k = 1; k < 8; ++k) EXPECT_EQ(second.extent[k].blockCount.Get(), 0u);
  EXPECT_EQ(CodeOf([&] { list.ExtentRecordByIndex(2); }), 0x4000Du);
  EXPECT_EQ(list.CalculateStartBlockForRecord(1), 36u);
  list.DeleteExtent(8);
  EXPECT_EQ(CodeOf([&] { list.CalculateStartBlockForRecord(1); }), 0x4000Du);

  EXPECT_EQ(CodeOf([&] { list.ExtractExtentPartByBlockIndex(list.TotalBlocks()); }), 0x4000Du);
  EXPECT_EQ(list.ExtractExtentPartByBlockIndex(1), BlockArea(120, 121));  // first block of extent 1: all of it
  EXPECT_EQ(list.ExtractExtentPartByBlockIndex(2), BlockArea(121, 121));
  EXPECT_EQ(list.CalculateOffsetFromFileBeginForBlock(0), 0xFFFFFFFFu);
  EXPECT_EQ(list.CalculateOffsetFromFileBeginForBlock(121), 2u);
  EXPECT_EQ(list.CalculateOffsetFromFileBeginForBlock(122), 0xFFFFFFFFu);
  EXPECT_EQ(list.MinimumBlocksCount(), 1u);
}

TEST(HfsEngineExtents, UnitingSortingAndShrinking) {
  struct Case {
    const char* what;
    Runs before;
    Runs united;
    Runs sorted;
  };
  const Case cases[] = {
      {"touching runs", {{100, 10}, {110, 5}, {115, 5}}, {{100, 20}}, {{100, 20}}},
      {"apart", {{100, 10}, {200, 5}}, {{100, 10}, {200, 5}}, {{100, 10}, {200, 5}}},
      {"one extent", {{7, 3}}, {{7, 3}}, {{7, 3}}},
      {"the example", {{50, 5}, {10, 5}, {15, 5}}, {{50, 5}, {10, 10}}, {{10, 10}, {50, 5}}},
      {"same start after", {{30, 2}, {10, 1}, {10, 3}}, {{30, 2}, {10, 1}, {10, 3}}, {{10, 3}, {10, 1}, {30, 2}}},
  };
  for (const Case& c : cases) {
    DriverExtentList united, sorted;
    Fill(united, c.before);
    Fill(sorted, c.before);
    united.AndUniteNeighbouringExtents();
    sorted.Sort();
    EXPECT_EQ(RunsOf(united), c.united) << c.what;
    EXPECT_EQ(RunsOf(sorted), c.sorted) << c.what;
  }

  struct Cut {
    Runs before;
    unsigned int blocks;
    Runs kept;
    Runs cut;
  };
  const Cut cuts[] = {
      {{{100, 10}, {300, 10}}, 5, {{100, 5}}, {{1, 1}, {105, 5}, {300, 10}}},
      {{{100, 10}, {300, 10}}, 20, {{100, 10}, {300, 10}}, {{1, 1}}},  // unchanged, second list untouched
      {{{300, 10}, {100, 10}}, 0, {}, {{1, 1}, {100, 10}, {300, 10}}},
      {{{100, 10}, {110, 10}}, 10, {{100, 10}}, {{1, 1}, {110, 10}}},
  };
  for (const Cut& c : cuts) {
    DriverExtentList list, rest;
    Fill(list, c.before);
    rest.Add(BlockArea(1, 1));  // what the second list held stays, sorted in
    list.Shrink(c.blocks, rest);
    EXPECT_EQ(RunsOf(list), c.kept) << c.blocks;
    EXPECT_EQ(RunsOf(rest), c.cut) << c.blocks;
  }
  DriverExtentList list, rest;
  Fill(list, {{100, 10}});
  EXPECT_EQ(CodeOf([&] { list.Shrink(11, rest); }), 0x4000Du);
  // Extents that overlap on the volume (damage): the last one meets the cut
  // area without holding it; refused with the list and its total intact.
  DriverExtentList damaged, spare;
  Fill(damaged, {{100, 10}, {104, 3}});
  EXPECT_EQ(CodeOf([&] { damaged.Shrink(5, spare); }), 0x4000Du);
  EXPECT_EQ(RunsOf(damaged), (Runs{{100, 10}, {104, 3}}));
  EXPECT_EQ(spare.ExtentCount(), 0u);
}

TEST(HfsEngineExtents, IntersectionsComparisonsAndVolumeChecks) {
  DriverExtentList list;
  Fill(list, {{100, 10}, {110, 20}});
  BlockArea area(105, 120);
  EXPECT_EQ(list.IntersectionAreaFor(area), (AreaWithOffset{BlockArea(105, 109), 5}));
  EXPECT_EQ(area, BlockArea(110, 120));
  EXPECT_EQ(list.IntersectionAreaFor(area), (AreaWithOffset{BlockArea(110, 120), 10}));
  EXPECT_TRUE(area.IsEmpty());
  BlockArea outside(500, 510);
  EXPECT_EQ(list.IntersectionAreaFor(outside), AreaWithOffset());
  EXPECT_EQ(outside, BlockArea(500, 510));
  EXPECT_TRUE(list.IsIntersectWith(BlockArea(129, 140)));
  EXPECT_FALSE(list.IsIntersectWith(BlockArea(130, 140)));

  DriverExtentList single, single6, pair;
  Fill(single, {{10, 5}});
  Fill(single6, {{10, 6}});
  Fill(pair, {{16, 1}, {40, 1}});
  EXPECT_TRUE(single.IsBetterThan(pair));
  EXPECT_FALSE(single6.IsBetterThan(pair));
  EXPECT_FALSE(pair.IsBetterThan(single));
  EXPECT_FALSE(single.IsBetterThan(single));

  DriverExtentList whole, split, swapped;
  Fill(whole, {{100, 10}});
  Fill(split, {{100, 4}, {104, 6}});
  Fill(swapped, {{104, 6}, {100, 4}});
  EXPECT_TRUE(whole == split);
  EXPECT_TRUE(split == whole);
  EXPECT_FALSE(whole == swapped);
  EXPECT_TRUE(split == BlockArea(100, 109));
  EXPECT_FALSE(swapped == BlockArea(100, 109));
  EXPECT_TRUE(DriverExtentList() == BlockArea());

  DriverExtentList copy;
  copy = split;
  EXPECT_EQ(RunsOf(copy), (Runs{{100, 4}, {104, 6}}));

  // Extents from disk end inside the volume, counted in 64 bits.
  const tHFSPlusExtentDescriptor inside[2] = {D(90, 10), D(0, 0)};
  const tHFSPlusExtentDescriptor past[1] = {D(95, 10)};
  const tHFSPlusExtentDescriptor wraps[1] = {D(0xFFFFFFF0u, 0x20)};
  EXPECT_EQ(CodeOf([&] { DriverExtentList::CheckAgainstVolume(inside, 2, 0, 100); }), 0u);
  EXPECT_EQ(CodeOf([&] { DriverExtentList::CheckAgainstVolume(past, 1, 0, 100); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { DriverExtentList::CheckAgainstVolume(wraps, 1, 0, 0xFFFFFFFFu); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { DriverExtentList::CheckAgainstVolume(inside, 1, 0xFFFFFFF8ull, 100); }), 0x4000Du);
}

}  // namespace
