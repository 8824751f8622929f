#include "file/filesys/ntfs/ntfs_runlist.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "file/file_error.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"
#include "tests/resizer/ntfs/ntfsinfo_extents.h"

namespace ntfs_runlist_test {

using ntfs::Run;
using ntfs::RunList;
using Bytes = std::vector<unsigned char>;

constexpr std::uint64_t kVolume = 1ull << 40;

using Testing::CodeOf;

RunList Decode(const Bytes& pairs, std::uint64_t lowest, std::uint64_t highest, std::uint64_t clusters = kVolume) {
  return RunList(pairs.data(), static_cast<std::uint32_t>(pairs.size()), lowest, highest, clusters);
}

Bytes Encode(const RunList& list) {
  Bytes out(list.rep_size(list.begin(), list.end()));
  EXPECT_EQ(list.rep(out.data(), list.begin(), list.end()), out.size());
  return out;
}

TEST(NtfsRunList, DecodesMappingPairsAndEncodesThemAgain) {
  // One run of 0x18 clusters at 0x5634, eight clusters 8 back, 16 sparse.
  const Bytes pairs = {0x21, 0x18, 0x34, 0x56, 0x11, 0x08, 0xF8, 0x01, 0x10, 0x00};
  const RunList list = Decode(pairs, 0, 0x18 + 8 + 16 - 1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].lcn, 0x5634u);
  EXPECT_EQ(list[0].length, 0x18u);
  EXPECT_EQ(list[1].lcn, 0x5634u - 8);
  EXPECT_EQ(list[1].vcn, 0x18u);
  EXPECT_TRUE(list[2].IsSparse());
  EXPECT_EQ(list[2].vcn, 0x20u);
  EXPECT_TRUE(list.RepSizeValid());
  EXPECT_EQ(list.CachedRepSize(), pairs.size());
  EXPECT_EQ(Encode(list), pairs);

  // 128 clusters take two length bytes; an LCN 128 back one offset byte.
  RunList built({{1000, 4}, {872, 128}}, 0);
  EXPECT_FALSE(built.RepSizeValid());
  EXPECT_EQ(Encode(built), (Bytes{0x21, 0x04, 0xE8, 0x03, 0x12, 0x80, 0x00, 0x80, 0x00}));
}

TEST(NtfsRunList, LargeAndNegativeDeltasSurviveTheRoundTrip) {
  // Differences of 2^31 and more, and back again, on a volume of 2^40
  // clusters: a 32-bit difference would wrap and name the wrong clusters.
  const std::vector<RunList::Extent> extents = {{0x10, 1},          {0x80000010ull, 2}, {0x10, 3},
                                                {0x1'0000'0000ull, 4}, {0xFF'FFFF'0000ull, 5}, {7, 6}};
  const RunList list(extents, 0);
  const Bytes pairs = Encode(list);
  const RunList again = Decode(pairs, 0, 1 + 2 + 3 + 4 + 5 + 6 - 1);
  ASSERT_EQ(again.size(), extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i) {
    EXPECT_EQ(again[i].lcn, extents[i].first) << i;
    EXPECT_EQ(again[i].length, extents[i].second) << i;
  }
  // 2^31 forward takes five bytes: four would read as negative.
  EXPECT_EQ(pairs[3] >> 4, 5);
}

TEST(NtfsRunList, DamagedListsAreCorrupt) {
  struct Case {
    const char* what;
    Bytes pairs;
    std::uint64_t lowest, highest, clusters;
  };
  const std::vector<Case> cases = {
      {"a run past the cluster count", {0x21, 0x10, 0xF8, 0x00, 0x00}, 0, 15, 0x100},
      {"a run ending past the cluster count", {0x11, 0x10, 0xF8, 0x00}, 0, 15, 0x100},
      {"a length of 2^32", {0x15, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}, 0, 0xFFFFFFFFull, kVolume},
      {"a negative length", {0x01, 0xFF, 0x00}, 0, 0, kVolume},
      {"a zero length", {0x11, 0x00, 0x05, 0x00}, 0, 0, kVolume},
      {"an LCN below zero", {0x11, 0x01, 0xFF, 0x00}, 0, 0, kVolume},
      {"a field of nine bytes", {0x19, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, 0, kVolume},
      {"no terminator", {0x11, 0x01, 0x05}, 0, 0, kVolume},
      {"runs short of the extent", {0x11, 0x01, 0x05, 0x00}, 0, 1, kVolume},
      {"runs beyond the extent", {0x11, 0x02, 0x05, 0x00}, 0, 0, kVolume},
      {"an empty list from a VCN above 0", {0x00}, 3, ~0ull, kVolume},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CodeOf([&] { Decode(c.pairs, c.lowest, c.highest, c.clusters); }), File::kCorrupted) << c.what;
  // An empty list: no VCNs at all.
  EXPECT_TRUE(Decode({0x00}, 0, ~0ull).empty());
  // A 2^32 - 1 cluster run is the longest a run holds.
  EXPECT_EQ(Decode({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 0, 0xFFFFFFFEull)[0].length, 0xFFFFFFFFu);
}

TEST(NtfsRunList, FindAddShrinkAndFree) {
  RunList list({{100, 10}}, 0);
  list.add({Run::kSparse, 99, 6});   // appended at VCN 10, whatever it said
  list.add({Run::kSparse, 0, 4});    // merges with the sparse run
  list.add({200, 0, 5});
  list.add({205, 0, 5});             // continues on the volume: merged
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].vcn, 10u);
  EXPECT_EQ(list[1].length, 10u);
  EXPECT_EQ(list[2].length, 10u);
  EXPECT_EQ(list.find_for(0), list.begin());
  EXPECT_EQ(list.find_for(19)->vcn, 10u);
  EXPECT_EQ(list.find_for(29), list.begin() + 2);
  EXPECT_EQ(list.find_for(30), list.end());

  // Cutting the allocated run of 10 at its fourth cluster, then the sparse
  // one in its middle.
  RunList tail = list.shrink(23);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].lcn, 203u);
  EXPECT_EQ(tail[0].vcn, 23u);
  EXPECT_EQ(tail[0].length, 7u);
  EXPECT_EQ(list[2].length, 3u);
  RunList sparse = list.shrink(15);
  EXPECT_TRUE(sparse[0].IsSparse());
  EXPECT_EQ(sparse[0].length, 5u);
  EXPECT_EQ(sparse[1].vcn, 20u);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(list.RepSizeValid());

  // A range keeps every run but the first as it is.
  RunList joined;
  joined.add(sparse.begin(), sparse.end());
  joined.add(tail.begin(), tail.end());
  EXPECT_EQ(joined.size(), 2u);  // 200+3 continues at 203: merged
  EXPECT_EQ(joined[1].length, 10u);

  // Merging never makes a run of 2^32 clusters.
  RunList big({{0, 0xFFFFFFFFu}}, 0);
  big.add({0xFFFFFFFFull, 0, 1});
  EXPECT_EQ(big.size(), 2u);

  struct Freer : ntfs::ClusterFreer {
    void Free(std::uint64_t lcn, std::uint64_t length) override {
      freed.push_back({lcn, length});
      if (lcn == 100) throw Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> freed;
  } freer;
  joined.add(list.begin(), list.end());
  joined.free_on_disk(freer);
  EXPECT_TRUE(joined.empty());
  EXPECT_EQ(freer.freed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{200, 10}, {100, 10}}));
}

// Every non-resident attribute of every record in use, on mkntfs volumes
// filled through ntfs-3g: the runs equal ntfsinfo's, and they encode again
// to the very bytes on disk.
class NtfsRunListFixture : public ::testing::TestWithParam<NtfsDriverTest::Geometry> {};

TEST_P(NtfsRunListFixture, EveryListMatchesNtfsinfoAndEncodesToTheSamePairs) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  ASSERT_EQ(NtfsDriverTest::MakeVolume(image, GetParam(), "Runs"), "");
  const NtfsDriverTest::Image volume(image);
  unsigned int lists = 0;
  for (std::uint64_t n = 0; n < volume.RecordCount(); ++n) {
    Bytes record = volume.RawRecord(n);
    const auto& head = *reinterpret_cast<const resizer::NTFSFileRecord*>(record.data());
    if (head.header.magic.Get() != resizer::kNTFSFileMagic || (head.recordFlags.Get() & resizer::kRecordInUse) == 0)
      continue;
    ASSERT_TRUE(resizer::UnpatchRecord(record.data(), resizer::kNTFSFileUsaOffset, volume.recordSize)) << n;
    const auto expected = NtfsTest::NtfsinfoExtents(image, n);
    NtfsDriverTest::Image::ForEachAttribute(record, [&](const resizer::NTFSAttrHeader& a) {
      if (a.nonResident == 0) return;
      const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(a);
      const unsigned char* pairs = reinterpret_cast<const unsigned char*>(&a) + non.runsOffset.Get();
      const RunList list(pairs, a.attrLength.Get() - non.runsOffset.Get(), non.startVcn.Get(), non.lastVcn.Get(),
                         volume.clusters);
      const auto found = expected.find({n, a.attrType.Get(), a.attrId.Get()});
      ASSERT_NE(found, expected.end()) << "record " << n << " type " << a.attrType.Get();
      NtfsTest::Runs runs;
      for (const ntfs::Run& r : list) runs.push_back({r.IsSparse() ? NtfsTest::kHole : r.lcn, r.length});
      EXPECT_EQ(runs, found->second.runs) << "record " << n << " type " << a.attrType.Get();
      const Bytes again = Encode(list);
      EXPECT_EQ(again.size(), list.CachedRepSize());
      EXPECT_EQ(again, Bytes(pairs, pairs + again.size())) << "record " << n << " type " << a.attrType.Get();
      ++lists;
    });
  }
  EXPECT_GT(lists, 8u);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsRunListFixture,
                         ::testing::Values(NtfsDriverTest::Geometry{512, 512}, NtfsDriverTest::Geometry{512, 4096},
                                           NtfsDriverTest::Geometry{4096, 4096},
                                           NtfsDriverTest::Geometry{4096, 65536}),
                         [](const auto& param) {
                           return "s" + std::to_string(param.param.sector) + "c" + std::to_string(param.param.cluster);
                         });

}  // namespace
