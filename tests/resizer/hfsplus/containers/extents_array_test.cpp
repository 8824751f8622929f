// Extent descriptor arrays: filling from on-disk records, the fork and
// volume block arithmetic, records out, sorting with merging, comparisons,
// intersections (a block shared at one end is common), the refusals of
// corrupt and wrapping descriptors, and allocation failure.

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "resizer/hfsplus/extents_descriptor_array.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/fail_each.h"

namespace extents_array_test {

using ContainersTest::FailEachAllocation;
using resizer::ExtentType;
using resizer::VolumeState;
using resizer::hfsplus::AreaLimits;
using resizer::hfsplus::ExtentsDescriptorArray;
using Descriptor = hfsplus::tHFSPlusExtentDescriptor;
using Runs = std::vector<std::pair<unsigned, unsigned>>;

constexpr const char kIndexError[] = "Internal error: Index of the array item is out of order";
// A bad extent is damage of the volume the fork was read from, named by its start.
constexpr const char kCorrupt[] = "Invalid block list: extent ";
constexpr unsigned int kCorruptCode = resizer::InvalidBlockList::kCode;

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

void Fill(ExtentsDescriptorArray& array, const Runs& runs, VolumeState state = VolumeState::kPast) {
  std::vector<Descriptor> ds;
  for (const auto& [s, c] : runs) ds.push_back(D(s, c));
  array.Clear();
  array.Add(ds.data(), static_cast<unsigned>(ds.size()));
  array.SetState(state);
}

Runs RunsOf(ExtentsDescriptorArray& array) {
  Runs runs;
  for (unsigned i = 0; i < array.Count(); ++i) runs.push_back({array[i].startBlock.Get(), array[i].blockCount.Get()});
  return runs;
}

TEST(ExtentsArray, FillArithmeticAndRecords) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray array;
  EXPECT_EQ(array.State(), VolumeState::kNeither);
  hfsplus::tHFSPlusExtentRecord onDisk{};
  onDisk.extent[0] = D(100, 10);
  onDisk.extent[1] = D(200, 5);
  array.Add(onDisk.extent, 8);
  EXPECT_EQ(array.Count(), 2u);
  EXPECT_EQ(array.TotalBlocks(), 15u);
  EXPECT_EQ(array.ExtentTypeByIndex(1), ExtentType::Unknown);
  EXPECT_EQ(array.MinimumBlocksCount(), 5u);

  EXPECT_EQ(array.CalculateStartBlockForExtent(1), 10u);
  EXPECT_EQ(array.CalculateOffsetFromFileBeginForBlock(202), 12u);
  EXPECT_EQ(array.CalculateOffsetFromFileBeginForBlock(100), 0u);
  EXPECT_EQ(array.CalculateOffsetFromFileBeginForBlock(109), 9u);
  EXPECT_EQ(array.CalculateOffsetFromFileBeginForBlock(150), 0xFFFFFFFFu);
  EXPECT_EQ(array.CalculateOffsetFromFileBeginForBlock(0), 0xFFFFFFFFu);
  EXPECT_EQ(array.ExtractExtentPartByBlockIndex(12), (AreaLimits<unsigned>(202, 204)));
  EXPECT_EQ(array.ExtractExtentPartByBlockIndex(0), (AreaLimits<unsigned>(100, 109)));
  EXPECT_INTERNAL(array.ExtractExtentPartByBlockIndex(15), kIndexError);
  EXPECT_INTERNAL(array.CalculateStartBlockForExtent(2), kIndexError);

  const auto& record = array.ExtentRecordByIndex(0);
  EXPECT_EQ(std::memcmp(&record, &onDisk, sizeof record), 0) << "the record back byte for byte";
  EXPECT_INTERNAL(array.ExtentRecordByIndex(1), kIndexError);

  // A half-zero descriptor: refused, the ones before it stay.
  const Descriptor more[] = {D(300, 1), D(0, 5), D(400, 1)};
  EXPECT_DAMAGE(array.Add(more, 3), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
  EXPECT_EQ(array.Count(), 3u);
  EXPECT_EQ(array.TotalBlocks(), 16u);
  EXPECT_DAMAGE(array.Split(0, D(5, 0)), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
  EXPECT_DAMAGE(array.ChangeExtentByIndex(0, 0, 3), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
  EXPECT_INTERNAL(array.Split(3, D(5, 1)), kIndexError);
  EXPECT_INTERNAL(array.DeleteExtent(3), kIndexError);
  EXPECT_INTERNAL(array.SetExtentTypeForIndex(3, ExtentType::Movable), kIndexError);
  EXPECT_INTERNAL(array[4], kIndexError);
  EXPECT_INTERNAL(array[3], kIndexError);  // one more is let through, and the container refuses it
  EXPECT_EQ(RunsOf(array), (Runs{{100, 10}, {200, 5}, {300, 1}}));

  // Editing keeps the total and the tags.
  array.SetExtentTypeForIndex(1, ExtentType::Mirrored);
  array.ChangeExtentByIndex(1, 210, 7);
  EXPECT_EQ(array.ExtentTypeByIndex(1), ExtentType::Mirrored);
  EXPECT_EQ(array.TotalBlocks(), 18u);
  array.Split(0, D(50, 2));
  EXPECT_EQ(array.ExtentTypeByIndex(0), ExtentType::Unknown);
  EXPECT_EQ(array.ExtentTypeByIndex(2), ExtentType::Mirrored);
  EXPECT_EQ(array.TotalBlocks(), 20u);
  array.DeleteExtent(1);
  EXPECT_EQ(RunsOf(array), (Runs{{50, 2}, {210, 7}, {300, 1}}));
  EXPECT_EQ(array.TotalBlocks(), 10u);
  array.SetExtentTypeForAllExtents(ExtentType::Nonmovable);
  EXPECT_EQ(array.ExtentTypeByIndex(0), ExtentType::Nonmovable);
  array.SetState(VolumeState::kPast);
  array.Clear();
  EXPECT_EQ(array.Count(), 0u);
  EXPECT_EQ(array.TotalBlocks(), 0u);
  EXPECT_EQ(array.State(), VolumeState::kPast) << "Clear keeps the state";
  EXPECT_EQ(array.MinimumBlocksCount(), 0u);
}

TEST(ExtentsArray, NineExtentsGiveTwoRecords) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray array;
  Runs runs;
  for (unsigned i = 0; i < 9; ++i) runs.push_back({1000 + 20 * i, i + 1});
  Fill(array, runs);
  EXPECT_EQ(array.CalculateStartBlockForRecord(1), 36u) << "1 + 2 + ... + 8";
  EXPECT_INTERNAL(array.CalculateStartBlockForRecord(2), kIndexError);
  const auto& second = array.ExtentRecordByIndex(1);
  EXPECT_EQ(second.extent[0].startBlock.Get(), 1160u);
  EXPECT_EQ(second.extent[0].blockCount.Get(), 9u);
  for (unsigned i = 1; i < 8; ++i) EXPECT_EQ(second.extent[i].startBlock.Get() | second.extent[i].blockCount.Get(), 0u);
  EXPECT_EQ(array.ExtentRecordByIndex(0).extent[7].startBlock.Get(), 1140u);
  EXPECT_INTERNAL(array.ExtentRecordByIndex(2), kIndexError);
}

// Start plus count past 2^32 would wrap in 32-bit block arithmetic, and a
// fork's total must fit its 32-bit field.
TEST(ExtentsArray, WrappingDescriptorsAreCorrupt) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray array;
  const Descriptor edge[] = {D(0xFFFFFFF0u, 0x10)};  // ends on the last block number
  array.Add(edge, 1);
  EXPECT_EQ(array.CalculateOffsetFromFileBeginForBlock(0xFFFFFFFFu), 15u);
  for (const Descriptor& bad : {D(0xFFFFFFF0u, 0x11), D(0x80000000u, 0x80000001u), D(0xFFFFFFFFu, 0xFFFFFFFFu)}) {
    ExtentsDescriptorArray other;
    EXPECT_DAMAGE(other.Add(&bad, 1), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
    EXPECT_EQ(other.Count(), 0u);
    EXPECT_DAMAGE(array.Split(0, bad), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
    EXPECT_DAMAGE(array.ChangeExtentByIndex(0, bad.startBlock.Get(), bad.blockCount.Get()), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
    EXPECT_DAMAGE(array.IsIntersectWith(bad, VolumeState::kNeither), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
  }
  // Totals: two runs whose counts together pass 32 bits.
  ExtentsDescriptorArray big;
  const Descriptor halves[] = {D(1, 0x80000001u), D(0x80000001u, 0x7FFFFFFFu)};
  EXPECT_DAMAGE(big.Add(halves, 2), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
  EXPECT_EQ(big.Count(), 1u);
  ExtentsDescriptorArray half;
  half.Add(halves, 1);
  EXPECT_DAMAGE(big.Add(half), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
  EXPECT_EQ(big.Count(), 1u) << "appending a list is all or nothing";
  EXPECT_EQ(array.Count(), 1u);
  EXPECT_EQ(array.TotalBlocks(), 16u);
}

// What a record read from a volume must be for Add to take it: Takes says
// so beforehand, the same way for every case Add refuses.
TEST(ExtentsArray, TakesAnswersBeforehandWhatAddRefuses) {
  resizer::NewHandler scope;
  const struct {
    const char* what;
    std::vector<Descriptor> record;
    unsigned long long before;  // the blocks already in the list
    bool takes;
  } cases[] = {
      {"two extents, then the end", {D(10, 2), D(20, 3), D(0, 0), D(99, 1)}, 0, true},
      {"no extent at all", {D(0, 0)}, 0, true},
      {"a first block and no blocks", {D(10, 2), D(30, 0)}, 0, false},
      {"blocks and no first block", {D(0, 4)}, 0, false},
      {"past the last block number", {D(0xFFFFFFF0u, 0x11)}, 0, false},
      {"ending on the last block number", {D(0xFFFFFFF0u, 0x10)}, 0, true},
      {"a list that would pass 32 bits", {D(1, 0x10)}, 0xFFFFFFF0ull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned n = static_cast<unsigned>(c.record.size());
    EXPECT_EQ(ExtentsDescriptorArray::Takes(c.record.data(), n, c.before), c.takes);
    if (c.before != 0) continue;
    ExtentsDescriptorArray array;
    if (c.takes) {
      EXPECT_NO_THROW(array.Add(c.record.data(), n));
    } else {
      EXPECT_DAMAGE(array.Add(c.record.data(), n), kCorruptCode, kCorrupt, resizer::kDamageNoOffset);
    }
  }
}

TEST(ExtentsArray, SortOrdersAndMerges) {
  resizer::NewHandler scope;
  struct Row {
    Runs in, out;
  };
  const Row rows[] = {
      {{{300, 5}, {100, 10}, {110, 20}}, {{100, 30}, {300, 5}}},
      {{{100, 10}, {110, 5}, {115, 5}}, {{100, 20}}},
      // A merge is not looked at again against the extent after it.
      {{{50, 5}, {10, 5}, {30, 5}, {15, 15}}, {{10, 20}, {30, 5}, {50, 5}}},
      {{{20, 1}, {20, 2}, {5, 1}}, {{5, 1}, {20, 1}, {20, 2}}},
      {{{9, 1}}, {{9, 1}}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    ExtentsDescriptorArray array;
    Fill(array, row.in);
    const unsigned total = array.TotalBlocks();
    if (!row.in.empty()) array.SetExtentTypeForIndex(0, ExtentType::Mirrored);
    array.Sort();
    EXPECT_EQ(RunsOf(array), row.out);
    EXPECT_EQ(array.Count(), row.out.size());
    EXPECT_EQ(array.TotalBlocks(), total);
  }
  // A merge keeps the tag of the lower extent.
  ExtentsDescriptorArray tagged;
  Fill(tagged, {{100, 10}, {300, 5}, {110, 20}});
  tagged.SetExtentTypeForIndex(0, ExtentType::Movable);
  tagged.SetExtentTypeForIndex(2, ExtentType::Mirrored);
  tagged.Sort();
  EXPECT_EQ(RunsOf(tagged), (Runs{{100, 30}, {300, 5}}));
  EXPECT_EQ(tagged.ExtentTypeByIndex(0), ExtentType::Movable);
}

TEST(ExtentsArray, ComparisonsAndPreference) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray a, b, c;
  Fill(a, {{10, 10}});
  Fill(b, {{10, 5}, {15, 5}});
  Fill(c, {{10, 5}, {16, 5}});
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b == a);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == a);
  b.SetState(VolumeState::kFuture);
  EXPECT_FALSE(a == b) << "different states are never equal";
  ExtentsDescriptorArray e1, e2;
  EXPECT_TRUE(e1 == e2);

  ExtentsDescriptorArray area;
  Fill(area, {{100, 10}, {110, 5}});
  EXPECT_TRUE(area == AreaLimits<unsigned>(100, 114));
  Fill(area, {{100, 10}, {111, 4}});
  EXPECT_FALSE(area == AreaLimits<unsigned>(100, 114));
  EXPECT_TRUE(e1 == AreaLimits<unsigned>());

  struct Row {
    Runs other;
    bool better;
  };
  ExtentsDescriptorArray one;
  Fill(one, {{10, 5}});
  for (const Row& row : {Row{{{20, 3}, {40, 2}}, true}, Row{{{15, 3}, {40, 2}}, false},
                         Row{{{12, 3}, {40, 2}}, false}, Row{{{20, 5}}, false}}) {
    ExtentsDescriptorArray other;
    Fill(other, row.other);
    EXPECT_EQ(one.IsBetterThan(other), row.better) << row.other[0].first;
  }
  ExtentsDescriptorArray elsewhere;
  Fill(elsewhere, {{20, 3}, {40, 2}}, VolumeState::kFuture);
  EXPECT_FALSE(one.IsBetterThan(elsewhere));
  EXPECT_FALSE(one.IsBetterThan(one));
}

// Extents are closed runs: [10, 100] and [100, 190] share block 100.
TEST(ExtentsArray, IntersectionsCountABlockSharedAtOneEnd) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray fork;
  Fill(fork, {{10, 91}, {300, 10}});  // [10, 100], [300, 309]
  EXPECT_TRUE(fork.IsIntersectWith(AreaLimits<unsigned>(100, 190), VolumeState::kPast));
  EXPECT_TRUE(fork.IsIntersectWith(D(100, 91), VolumeState::kPast));
  EXPECT_TRUE(fork.IsIntersectWith(AreaLimits<unsigned>(1, 10), VolumeState::kPast));
  EXPECT_FALSE(fork.IsIntersectWith(AreaLimits<unsigned>(101, 299), VolumeState::kPast));
  EXPECT_FALSE(fork.IsIntersectWith(AreaLimits<unsigned>(100, 190), VolumeState::kFuture));
  EXPECT_FALSE(fork.IsIntersectWith(AreaLimits<unsigned>(), VolumeState::kPast));
  EXPECT_FALSE(fork.IsIntersectWith(D(0, 0), VolumeState::kPast));

  ExtentsDescriptorArray to;
  Fill(to, {{100, 91}});
  EXPECT_TRUE(fork.IsIntersectWith(to));
  EXPECT_TRUE(to.IsIntersectWith(fork));
  to.SetState(VolumeState::kFuture);
  EXPECT_FALSE(fork.IsIntersectWith(to));

  // Walking an area through the fork: each piece with its fork offset.
  AreaLimits<unsigned> area(100, 305);
  auto piece = fork.IntersectionAreaFor(area, VolumeState::kPast);
  EXPECT_EQ(piece.limits, (AreaLimits<unsigned>(100, 100)));
  EXPECT_EQ(piece.offset, 90u);
  EXPECT_EQ(area, (AreaLimits<unsigned>(101, 305)));
  piece = fork.IntersectionAreaFor(area, VolumeState::kPast);
  EXPECT_EQ(piece.limits, (AreaLimits<unsigned>(300, 305)));
  EXPECT_EQ(piece.offset, 91u);
  EXPECT_TRUE(area.IsEmpty());
  piece = fork.IntersectionAreaFor(area, VolumeState::kPast);
  EXPECT_TRUE(piece.limits.IsEmpty());

  AreaLimits<unsigned> miss(110, 200);
  EXPECT_TRUE(fork.IntersectionAreaFor(miss, VolumeState::kPast).limits.IsEmpty());
  EXPECT_EQ(miss, (AreaLimits<unsigned>(110, 200)));
  AreaLimits<unsigned> other(300, 301);
  EXPECT_TRUE(fork.IntersectionAreaFor(other, VolumeState::kFuture).limits.IsEmpty());
  EXPECT_EQ(other, (AreaLimits<unsigned>(300, 301)));

  // A one-block extent at the end of an area is common too.
  ExtentsDescriptorArray single;
  Fill(single, {{100, 1}});
  AreaLimits<unsigned> around(90, 100);
  piece = single.IntersectionAreaFor(around, VolumeState::kPast);
  EXPECT_EQ(piece.limits, (AreaLimits<unsigned>(100, 100)));
  EXPECT_EQ(piece.offset, 0u);
}

TEST(ExtentsArray, FailedAllocationsLeaveTheListAsItWas) {
  resizer::NewHandler scope;
  ExtentsDescriptorArray array;
  Runs runs;
  for (unsigned i = 0; i < 64; ++i) runs.push_back({100 + 2 * i, 1});
  Fill(array, runs);  // buffer 0 and the pool arrays full
  const auto unchanged = [&] {
    EXPECT_EQ(RunsOf(array), runs);
    EXPECT_EQ(array.TotalBlocks(), 64u);
  };
  const Descriptor two[] = {D(1000, 1), D(1002, 1)};
  FailEachAllocation([&] { array.Add(two, 2); }, unchanged);
  array.DeleteExtent(65);
  array.DeleteExtent(64);
  FailEachAllocation([&] { array.Split(3, D(1000, 1)); }, unchanged);
  array.DeleteExtent(3);
  ExtentsDescriptorArray tail;
  Fill(tail, {{5000, 3}});
  FailEachAllocation([&] { array.Add(tail); }, unchanged);
  array.DeleteExtent(64);
  unchanged();

  ExtentsDescriptorArray copy;
  Fill(copy, {{7, 1}});
  const auto copyUnchanged = [&] { EXPECT_EQ(RunsOf(copy), (Runs{{7, 1}})); };
  FailEachAllocation([&] { copy = array; }, copyUnchanged, 40);
  EXPECT_EQ(RunsOf(copy), runs);
  EXPECT_TRUE(copy == array);
}

}  // namespace
