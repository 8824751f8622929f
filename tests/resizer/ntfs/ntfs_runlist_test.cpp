#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/error_text.h"

namespace ntfs_runlist_test {

using resizer::NTFSProcessor;
constexpr unsigned long long kNone = NTFSProcessor::kNone;

// A non-resident extent whose mapping pairs are `runs`, in a buffer of its
// own length.
std::vector<unsigned char> Extent(const std::vector<unsigned char>& runs) {
  const unsigned int length = (64 + static_cast<unsigned int>(runs.size()) + 7) & ~7u;
  std::vector<unsigned char> a(length, 0);
  Common::StoreLE32(a.data(), resizer::kAttrData);
  Common::StoreLE32(a.data() + 4, length);
  a[8] = 1;
  Common::StoreLE16(a.data() + 0x20, 64);
  std::memcpy(a.data() + 64, runs.data(), runs.size());
  return a;
}

const resizer::NTFSAttrHeader& Header(const std::vector<unsigned char>& a) {
  return *reinterpret_cast<const resizer::NTFSAttrHeader*>(a.data());
}

struct Span {
  unsigned long long lcn;
  unsigned long long length;
  bool operator==(const Span& o) const { return lcn == o.lcn && length == o.length; }
};

std::vector<Span> Decode(const NTFSProcessor& p, const std::vector<unsigned char>& extent) {
  NTFSProcessor::Runlist runs(p, Header(extent));
  std::vector<Span> out;
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (runs.GetRun(lcn, length)) out.push_back({lcn, length});
  return out;
}

class NtfsRunlist : public ::testing::Test {
 protected:
  NtfsRunlist() { volume.SetGeometry(512, 8, 0x10000, 2, 64); }
  NTFSProcessor volume;
};

TEST_F(NtfsRunlist, DecodesDeltasAndSparseRuns) {
  // 0x18 clusters at 0x5634, 8 sparse, then -1 relative to 0x5634.
  const auto extent = Extent({0x21, 0x18, 0x34, 0x56, 0x01, 0x08, 0x11, 0x02, 0xFF, 0x00});
  const std::vector<Span> expected = {{0x5634, 0x18}, {kNone, 8}, {0x5633, 2}};
  EXPECT_EQ(Decode(volume, extent), expected);
}

TEST_F(NtfsRunlist, CorruptRuns) {
  const struct {
    const char* what;
    std::vector<unsigned char> runs;
  } cases[] = {
      {"length size 9", {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"offset size 9", {0x91, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"length size 0", {0x10, 0x05, 0}},
      {"length 0", {0x11, 0x00, 0x05, 0}},
      {"negative LCN", {0x11, 0x04, 0xF0, 0}},
      {"LCN at the cluster count", {0x31, 0x01, 0x00, 0x00, 0x01, 0}},
      {"run past the volume end", {0x32, 0x02, 0x00, 0xFF, 0xFF, 0x00, 0}},
  };
  for (const auto& c : cases) {
    const auto extent = Extent(c.runs);
    EXPECT_THROW(Decode(volume, extent), resizer::CorruptRunList) << c.what;
  }
  // A run that consumes the last byte of the extent leaves no terminator.
  auto extent = Extent({0x11, 0x04, 0x10, 0, 0, 0, 0, 0});
  Common::StoreLE32(extent.data() + 4, 64 + 3);
  EXPECT_THROW(Decode(volume, extent), resizer::CorruptRunList);
  Common::StoreLE32(extent.data() + 4, 64 + 4);
  EXPECT_EQ(Decode(volume, extent), (std::vector<Span>{{0x10, 4}}));
  // The last cluster of the volume is fine.
  const auto last = Extent({0x31, 0x01, 0xFF, 0xFF, 0x00, 0});
  EXPECT_EQ(Decode(volume, last), (std::vector<Span>{{0xFFFF, 1}}));
}

TEST_F(NtfsRunlist, RewindAndResidentAttribute) {
  const auto extent = Extent({0x11, 0x04, 0x10, 0x11, 0x02, 0x10, 0});
  NTFSProcessor::Runlist runs(volume, Header(extent));
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  ASSERT_TRUE(runs.GetRun(lcn, length));
  ASSERT_TRUE(runs.GetRun(lcn, length));
  EXPECT_EQ(lcn, 0x20u);
  EXPECT_FALSE(runs.GetRun(lcn, length));
  EXPECT_EQ(lcn, 0x20u) << "the terminator leaves the outputs alone";
  runs.Rewind();
  ASSERT_TRUE(runs.GetRun(lcn, length));
  EXPECT_EQ(lcn, 0x10u);
  auto resident = extent;
  resident[8] = 0;
  EXPECT_INTERNAL(NTFSProcessor::Runlist(volume, Header(resident)),
                  "Internal error: only non-resident attribute has runlist");
  unsigned char bytes[9] = {};
  EXPECT_THROW(NTFSProcessor::Runlist::DecodeNumber(bytes, 0), resizer::CorruptRunList);
  EXPECT_THROW(NTFSProcessor::Runlist::DecodeNumber(bytes, 9), resizer::CorruptRunList);
}

TEST_F(NtfsRunlist, CountingRunlistCountsLargerClusters) {
  // VCN 0 length 3, a sparse run of 4, VCN 7 length 2; and the plain case
  // of two adjacent allocated runs.
  const auto adjacent = Extent({0x11, 0x03, 0x10, 0x11, 0x02, 0x20, 0});
  NTFSProcessor::CountingRunlist counting(volume, Header(adjacent));
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (counting.GetRun(lcn, length)) {
  }
  EXPECT_EQ(counting.ReqBlocks(0), 5u);
  EXPECT_EQ(counting.ReqBlocks(1), 3u);
  EXPECT_EQ(counting.ReqBlocks(2), 2u);
  EXPECT_EQ(counting.ReqBlocks(7), 1u);
  EXPECT_INTERNAL(counting.ReqBlocks(8), "Internal error: invalid index CountingRunlist::ReqBlocks");

  const auto holed = Extent({0x11, 0x03, 0x10, 0x01, 0x04, 0x11, 0x02, 0x20, 0});
  NTFSProcessor::CountingRunlist withHole(volume, Header(holed));
  while (withHole.GetRun(lcn, length)) {
  }
  EXPECT_EQ(withHole.ReqBlocks(0), 5u) << "a sparse run adds nothing";
  EXPECT_EQ(withHole.ReqBlocks(1), 4u) << "VCN 0-2 fill blocks 0 and 1, VCN 7-8 blocks 3 and 4";
  withHole.Rewind();
  EXPECT_EQ(withHole.ReqBlocks(0), 0u);
}

TEST(NtfsStoredRunlist, AddMergesOnlyContinuingAllocatedRuns) {
  struct Add {
    unsigned long long vcn, lcn, length;
  };
  const struct {
    std::vector<Add> adds;
    unsigned int runs;
  } cases[] = {
      {{{0, 100, 10}, {10, 110, 5}}, 1},
      {{{0, kNone, 5}, {5, 4, 3}}, 2},
      {{{0, kNone, 5}, {5, kNone, 3}}, 2},
      {{{0, 100, 10}, {10, 111, 5}}, 2},
      {{{0, 100, 10}, {10, kNone, 5}, {15, 115, 1}}, 3},
  };
  for (const auto& c : cases) {
    NTFSProcessor::StoredRunlist runs;
    for (const Add& a : c.adds) runs.Add(a.vcn, a.lcn, a.length);
    EXPECT_EQ(runs.Count(), c.runs);
    EXPECT_EQ(runs.EndVcn(), c.adds.back().vcn + c.adds.back().length);
  }
  NTFSProcessor::StoredRunlist runs;
  runs.Add(0, 100, 10);
  runs.Add(10, 110, 5);
  EXPECT_EQ(runs.Length(0), 15u);
  EXPECT_INTERNAL(runs.Add(16, 200, 1), "Internal error: invalid call of StoredRunlist::Add");
  EXPECT_INTERNAL(runs.Add(15, 200, 0), "Internal error: invalid call of StoredRunlist::Add");
  runs.Sort();
  EXPECT_INTERNAL(runs.Add(15, 200, 1), "Internal error: invalid call of StoredRunlist::Add");
  EXPECT_INTERNAL(runs.Sort(), "Internal error: runlist is already sorting");
}

TEST(NtfsStoredRunlist, FindVcnAndLcn) {
  NTFSProcessor::StoredRunlist empty;
  unsigned long long count = 99;
  EXPECT_EQ(empty.FindVCN(0, count), kNone);
  EXPECT_EQ(count, 0u);
  EXPECT_INTERNAL(empty.FindLCN(0), "Internal error: runlist is not sorting yet");
  empty.Sort();
  EXPECT_EQ(empty.FindLCN(0), kNone);

  NTFSProcessor::StoredRunlist one;
  one.Add(0, 100, 10);
  one.Sort();
  EXPECT_EQ(one.FindLCN(105), 5u);
  EXPECT_EQ(one.FindLCN(110), kNone);
  EXPECT_EQ(one.FindLCN(99), kNone);
  EXPECT_EQ(one.FindLCN(100), 0u);

  NTFSProcessor::StoredRunlist runs;
  runs.Add(0, 500, 4);
  runs.Add(4, kNone, 6);
  runs.Add(10, 20, 5);
  runs.Add(15, 300, 1);
  const struct {
    unsigned long long vcn, lcn, count;
  } vcns[] = {{0, 500, 4}, {3, 503, 1}, {4, kNone, 6}, {9, kNone, 1}, {12, 22, 3},
              {15, 300, 1}, {16, kNone, 0}, {1000, kNone, 0}};
  for (const auto& v : vcns) {
    EXPECT_EQ(runs.FindVCN(v.vcn, count), v.lcn) << v.vcn;
    EXPECT_EQ(count, v.count) << v.vcn;
  }
  runs.Sort();
  const struct {
    unsigned long long lcn, vcn;
  } lcns[] = {{19, kNone}, {20, 10}, {24, 14}, {25, kNone}, {300, 15}, {301, kNone}, {499, kNone},
              {500, 0},    {503, 3}, {504, kNone}};
  for (const auto& l : lcns) EXPECT_EQ(runs.FindLCN(l.lcn), l.vcn) << l.lcn;
}

TEST(NtfsStoredRunlist, CopyToBitmapRefusesOverlaps) {
  resizer::Bitmap bitmap;
  bitmap.Init(64, 0);
  NTFSProcessor::StoredRunlist first;
  first.Add(0, 3, 5);
  first.Add(5, kNone, 2);
  first.Add(7, 20, 2);
  first.CopyToBitmap(bitmap, 1);
  for (unsigned int i = 0; i < 64; ++i)
    EXPECT_EQ(bitmap.Get(i), (i >= 3 && i < 8) || i == 20 || i == 21) << i;

  NTFSProcessor::StoredRunlist sharing;
  sharing.Add(0, 21, 1);
  EXPECT_THROW(sharing.CopyToBitmap(bitmap, 1), resizer::CorruptRunList);
  NTFSProcessor::StoredRunlist apart;
  apart.Add(0, 22, 10);  // up to a byte's middle and over a whole byte
  apart.CopyToBitmap(bitmap, 1);
  EXPECT_TRUE(bitmap.Get(31));
  EXPECT_FALSE(bitmap.Get(32));

  resizer::Bitmap doubled;
  doubled.Init(16, 0);
  NTFSProcessor::StoredRunlist twice;
  twice.Add(0, 2, 3);
  twice.CopyToBitmap(doubled, 2);
  for (unsigned int i = 0; i < 16; ++i) EXPECT_EQ(doubled.Get(i), i >= 4 && i < 10) << i;
  NTFSProcessor::StoredRunlist past;
  past.Add(0, 7, 2);
  EXPECT_INTERNAL(past.CopyToBitmap(doubled, 2), "Internal error: invalid bitmap index");
}

std::vector<unsigned char> Built(NTFSProcessor::RunlistBuilder& b) {
  const unsigned int size = b.Size();
  return std::vector<unsigned char>(b.Data(), b.Data() + size);
}

TEST(NtfsRunlistBuilder, EncodesMinimalRuns) {
  NTFSProcessor::RunlistBuilder b(64);
  EXPECT_EQ(Built(b), (std::vector<unsigned char>{0}));
  b.Add(100, 10);
  b.Add(110, 5);
  EXPECT_EQ(Built(b), (std::vector<unsigned char>{0x11, 15, 100, 0}));
  b.Add(50, 5);
  EXPECT_EQ(Built(b), (std::vector<unsigned char>{0x11, 15, 100, 0x11, 5, 0xCE, 0}));
  b.Add(kNone, 128);
  b.Add(kNone, 1);
  b.Add(0x5634, 0x18);
  EXPECT_EQ(Built(b), (std::vector<unsigned char>{0x11, 15, 100, 0x11, 5, 0xCE, 0x02, 0x81, 0x00, 0x21, 0x18,
                                                  0x02, 0x56, 0}))
      << "a sparse run keeps the delta base of the last allocated run";
  EXPECT_INTERNAL(b.Add(1, 0), "Internal error: attempt to add empty run");
  b.Reset();
  EXPECT_EQ(Built(b), (std::vector<unsigned char>{0}));
}

TEST(NtfsRunlistBuilder, LimitCountsTheTerminator) {
  NTFSProcessor::RunlistBuilder fits(4);
  fits.Add(100, 10);
  EXPECT_EQ(fits.Size(), 4u);
  NTFSProcessor::RunlistBuilder tight(4);
  tight.Add(200, 10);
  EXPECT_THROW(tight.Size(), NTFSProcessor::FullCopyingRequired);
  try {
    tight.Size();
  } catch (const resizer::ResizeImpossible& e) {
    EXPECT_EQ(e.GetCode(), 0x70008u);
  }
  NTFSProcessor::RunlistBuilder commit(6);
  commit.Add(100, 10);
  commit.Add(300, 1);  // commits (100, 10) in 3 bytes
  EXPECT_THROW(commit.Size(), NTFSProcessor::FullCopyingRequired) << "a two-byte delta does not fit behind it";
  NTFSProcessor::RunlistBuilder full(3);
  full.Add(100, 10);
  EXPECT_THROW(full.Add(300, 1), NTFSProcessor::FullCopyingRequired) << "committing checks the limit too";
}

TEST(NtfsRunlistBuilder, RoundTripThroughTheDecoder) {
  NTFSProcessor volume;
  volume.SetGeometry(512, 1, 1ull << 40, 2, 64);
  const std::vector<Span> runs = {{5, 1},       {kNone, 300},           {1ull << 39, 70000},
                                 {3, 128},     {(1ull << 40) - 9, 9},  {kNone, 1},
                                 {0x800000, 2}};
  NTFSProcessor::RunlistBuilder b(1024);
  for (const Span& r : runs) b.Add(r.lcn, r.length);
  const std::vector<unsigned char> bytes = Built(b);
  const auto extent = Extent(bytes);
  EXPECT_EQ(Decode(volume, extent), runs);
}

}  // namespace
