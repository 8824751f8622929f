#include "resizer/backup/regions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "resizer/backup/reader_ioctl.h"
#include "testing/punching_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace regions_test {

using ResizerTest::CodeOf;
using resizer::RegionMerger;
using resizer::SparsedRegions;
using Ranges = std::vector<std::pair<long long, long long>>;

Ranges Of(const std::map<long long, long long>& m) { return Ranges(m.begin(), m.end()); }

TEST(RegionMerger, RangesThatTouchOrOverlapBecomeOne) {
  struct Case {
    Ranges added;  // (start, length)
    Ranges expected;  // (start, end)
  };
  const Case cases[] = {
      {{{0, 10}, {10, 10}}, {{0, 20}}},
      {{{10, 10}, {0, 10}}, {{0, 20}}},
      {{{0, 10}, {11, 5}}, {{0, 10}, {11, 16}}},
      {{{0, 100}, {20, 10}}, {{0, 100}}},
      {{{50, 10}, {0, 5}, {100, 5}, {3, 100}}, {{0, 105}}},
      {{{0, 0}, {5, -3}, {7, 1}}, {{7, 8}}},
  };
  for (const Case& c : cases) {
    RegionMerger merger;
    for (const auto& [start, length] : c.added) merger.Add(start, length);
    EXPECT_EQ(Of(merger.Ranges()), c.expected);
  }
}

TEST(RegionMerger, SendAnnouncesEachRangeAndStopsWhenUnsupported) {
  RegionMerger merger;
  merger.Add(0, 10);
  merger.Add(4096, 100);
  Testing::ScriptedArchiveFile file;
  file.AnswerRequest(backupmedia::kIoctlOpenVolumes);
  merger.Send(file, 2);
  ASSERT_EQ(file.Ranges().size(), 2u);
  EXPECT_EQ(file.Ranges()[1].start, 4096u);
  EXPECT_EQ(file.Ranges()[1].length, 100u);
  EXPECT_EQ(file.Ranges()[1].type, 2u);
  // A plain file: one request, quietly refused.
  Testing::ScriptedArchiveFile plain;
  merger.Send(plain, 0);
  EXPECT_EQ(plain.CountRequests(backupmedia::kIoctlOpenVolumes), 1u);
  EXPECT_FALSE(plain.IsErrorPending());
  Testing::ScriptedArchiveFile failing;
  failing.FailRequest(backupmedia::kIoctlOpenVolumes, 0x40001);
  EXPECT_EQ(CodeOf([&] { merger.Send(failing, 0); }), 0x70003u);
  EXPECT_FALSE(failing.IsErrorPending());
}

TEST(SparsedRegions, ExclusionsKeepOnlyPiecesOfAtLeast64KiB) {
  constexpr long long K = 1024;
  struct Case {
    long long size;
    long long padding;
    std::vector<std::tuple<long long, long long, bool>> excluded;
    Ranges expected;
  };
  const Case cases[] = {
      {5000, 0, {}, {{0, 4096}}},
      {1024 * K, 0, {{500 * K, 510 * K, false}}, {{0, 500 * K}, {512 * K, 1024 * K}}},
      // Rounded out to 4 KiB: [4096, 8192) goes; the 4 KiB before it is too small.
      {1024 * K, 0, {{5000, 6000, false}}, {{8 * K, 1024 * K}}},
      {1024 * K, 0, {{40 * K, 1000 * K, false}}, {}},
      {1024 * K, 0, {{100 * K, 1000 * K, false}}, {{0, 100 * K}}},
      // Padding 512 from byte 1,000: one more granule before, so from 0.
      {1024 * K, 512, {{1000, 70 * K, true}}, {{72 * K, 1024 * K}}},
      // Several regions: the middle one goes, the next is cut at the end.
      {1024 * K,
       0,
       {{100 * K, 200 * K, false}, {300 * K, 400 * K, false}, {150 * K, 350 * K, false}},
       {{0, 100 * K}, {400 * K, 1024 * K}}},
      {1024 * K, 0, {{900 * K, 2000 * K, false}}, {{0, 900 * K}}},
      {1024 * K, 0, {{0, 0, false}}, {{0, 1024 * K}}},
  };
  for (const Case& c : cases) {
    SparsedRegions regions(c.size, c.padding);
    for (const auto& [a, b, padded] : c.excluded) regions.DoExclude(a, b, padded);
    EXPECT_EQ(Of(regions.Regions()), c.expected) << c.size << " " << c.excluded.size();
  }
  EXPECT_INTERNAL(SparsedRegions(-1, 0), "Internal error: invalid region size");
  EXPECT_INTERNAL(SparsedRegions(0, -1), "Internal error: invalid padding");
  SparsedRegions regions(1024 * K, 0);
  EXPECT_INTERNAL(regions.DoExclude(10, 5, false), "Internal error: invalid region to exclude");
  EXPECT_INTERNAL(regions.DoExclude(-1, 5, false), "Internal error: invalid region to exclude");
  SparsedRegions other(1024 * K, 512);
  EXPECT_INTERNAL(regions -= other, "Internal error: regions are not compatible");
  SparsedRegions used(1024 * K, 0);
  used.DoExclude(0, 200 * K, false);  // used = [200K, 1024K)
  regions -= used;
  EXPECT_EQ(Of(regions.Regions()), (Ranges{{0, 200 * K}}));
}

TEST(SparsedRegions, RequestsAndRefusals) {
  SparsedRegions regions(1024 * 1024, 0);
  regions.DoExclude(100 * 1024, 200 * 1024, false);
  Testing::ScriptedArchiveFile file;
  file.AnswerRequest(resizer::kIoctlDeallocate);
  file.AnswerRequest(resizer::kIoctlDeallocateDone);
  regions.Sparse(file, nullptr);
  ASSERT_EQ(file.Ranges().size(), 2u);
  EXPECT_EQ(file.Ranges()[1].start, 200u * 1024);
  EXPECT_EQ(file.Ranges()[1].length, 824u * 1024);
  EXPECT_EQ(file.CountRequests(resizer::kIoctlDeallocateDone), 1u);
  // Unsupported: no more requests, no "SLCO", no error.
  Testing::ScriptedArchiveFile plain;
  regions.Sparse(plain, nullptr);
  EXPECT_EQ(plain.CountRequests(resizer::kIoctlDeallocate), 1u);
  EXPECT_EQ(plain.CountRequests(resizer::kIoctlDeallocateDone), 0u);
  Testing::ScriptedArchiveFile failing;
  failing.FailRequest(resizer::kIoctlDeallocate, 0x40001);
  EXPECT_EQ(CodeOf([&] { regions.Sparse(failing, nullptr); }), 0x70004u);
  Testing::ScriptedArchiveFile lastFails;
  lastFails.AnswerRequest(resizer::kIoctlDeallocate);
  lastFails.FailRequest(resizer::kIoctlDeallocateDone, 0x40001);
  EXPECT_EQ(CodeOf([&] { regions.Sparse(lastFails, nullptr); }), 0x70004u);
}

// Deallocation answered by punching holes: the file's allocation drops by
// what the regions cover, its size and the kept bytes stay.
TEST(SparsedRegions, PunchedHolesFreeSpaceOnTmpfs) {
  const std::string path = "/dev/shm/kestrom-sparse-" + std::to_string(getpid());
  constexpr long long kSize = 4 << 20;
  ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(kSize) + " /dev/urandom > " + path), 0);
  const auto du = [&] { return std::stoll(Testing::Capture("du -B1 " + path + " | cut -f1")); };
  const long long before = du();
  EXPECT_GE(before, kSize);
  const std::vector<unsigned char> kept = Testing::ReadFile(path, 0, 64 * 1024);
  {
    Testing::PunchingFile file(path);
    ASSERT_TRUE(file.IsOpen());
    SparsedRegions regions(kSize, 0);
    regions.DoExclude(0, 64 * 1024, false);
    regions.Sparse(file, nullptr);
    EXPECT_TRUE(file.Finished());
  }
  EXPECT_LE(du(), before - (kSize - 64 * 1024));
  EXPECT_EQ(std::stoll(Testing::Capture("stat -c %s " + path)), kSize);
  EXPECT_EQ(Testing::ReadFile(path, 0, 64 * 1024), kept);
  EXPECT_EQ(Testing::ReadFile(path, 1 << 20, 16), std::vector<unsigned char>(16, 0));
  unlink(path.c_str());
}

}  // namespace
