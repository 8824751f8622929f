#include "fdisk/ver2c/old/placement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fdisk/holder.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace placement_test {

using Fdisk::Old::LayoutExtent;
using Fdisk::Old::LayoutMember;
using Fdisk::Old::VolumeLayout;
using FreeMap = std::map<unsigned int, unsigned long long>;

// A layout of open extents (no disk named), one member per entry.
VolumeLayout Layout(int type, const std::vector<std::vector<unsigned long long>>& members) {
  VolumeLayout layout;
  layout.type = type;
  for (const auto& sizes : members) {
    LayoutMember member;
    for (unsigned long long size : sizes) member.extents.push_back(LayoutExtent{0, size, 0});
    layout.members.push_back(member);
  }
  return layout;
}

struct Piece {
  unsigned int disk;
  unsigned long long size;
  friend bool operator==(const Piece& a, const Piece& b) { return a.disk == b.disk && a.size == b.size; }
};

struct Case {
  const char* what;
  VolumeLayout layout;
  FreeMap free;
  unsigned long long size;
  bool partial;
  bool exact;
  unsigned int code;  // 0: success
  std::vector<Piece> pieces;
  unsigned long long sizeAfter;
};

TEST(PlacementTest, CorrectAndFillCases) {
  const std::vector<Case> cases = {
      {"simple, aligned", Layout(2, {{10000}}), {{1, 50000}}, 10000, false, false, 0, {{1, 10240}}, 10000},
      {"simple, exact", Layout(2, {{10000}}), {{1, 50000}}, 10000, false, true, 0, {{1, 10000}}, 10000},
      {"spanned over two disks", Layout(3, {{100000}}), {{1, 60000}, {2, 50000}}, 100000, false, false, 0,
       {{1, 59392}, {2, 40960}}, 100000},
      {"spanned beyond the free space", Layout(3, {{200000}}), {{1, 60000}, {2, 50000}}, 200000, false, false,
       0x100161, {}, 200000},
      {"spanned beyond, partial accepted", Layout(3, {{200000}}), {{1, 60000}, {2, 50000}}, 200000, true, false,
       0, {{1, 59392}, {2, 49152}}, 59392 + 49152},
      {"mirror on two of three disks", Layout(5, {{10000}, {10000}}), {{1, 30000}, {2, 20000}, {3, 25000}}, 10000,
       false, false, 0, {{1, 10240}, {3, 10240}}, 10000},
      {"mirror on one disk", Layout(5, {{10000}, {10000}}), {{1, 30000}}, 10000, false, false, 0x100161, {}, 10000},
      {"parity with two pieces", Layout(6, {{4096, 4096}}), {{1, 30000}, {2, 30000}}, 4096, false, false, 0x100157,
       {}, 4096},
      {"parity with three pieces", Layout(6, {{4096, 4096, 4096}}), {{1, 30000}, {2, 30000}, {3, 30000}}, 8192,
       false, false, 0, {{1, 4096}, {2, 4096}, {3, 4096}}, 8192},
      // Stripes count pieces times the smallest piece.
      {"striped over two disks", Layout(4, {{4096, 4096}}), {{1, 30000}, {2, 30000}}, 8192, false, false, 0,
       {{1, 4096}, {2, 4096}}, 8192},
      {"striped pieces made equal", Layout(4, {{6000, 4000}}), {{1, 30000}, {2, 30000}}, 8192, false, false, 0,
       {{1, 4096}, {2, 4096}}, 8192},
      {"striped beyond its capacity", Layout(4, {{4096, 4096}}), {{1, 30000}, {2, 30000}}, 9000, false, false,
       0x100160, {}, 9000},
      {"no free space at all", Layout(2, {{100}}), {}, 100, false, false, 0x100161, {}, 100},
      {"nothing placed, partial", Layout(3, {{100}}), {}, 0, true, false, 0x100159, {}, 0},
      {"second request on the same disk", Layout(3, {{2048}, {2048}}), {{1, 50000}}, 4096, false, false, 0x100160,
       {}, 4096},
      {"unknown layout type", Layout(9, {{2048}}), {{1, 50000}}, 0, false, false, 0x100157, {}, 0},
  };
  for (const Case& c : cases) {
    VolumeLayout layout = c.layout;
    std::deque<Fdisk::LdmOpRequest> out;
    unsigned long long size = c.size;
    const Common::Error error =
        Fdisk::Old::CorrectAndFill(layout, out, nullptr, nullptr, size, false, c.partial, c.exact, c.free);
    EXPECT_EQ(error.GetCode(), c.code) << c.what;
    if (c.code != 0) {
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    std::vector<Piece> got;
    for (const auto& r : out) {
      got.push_back({r.diskId, r.size});
      EXPECT_EQ(r.reserved, r.size) << c.what;
      EXPECT_EQ(r.start, 0u) << c.what;
    }
    EXPECT_EQ(got, c.pieces) << c.what;
    EXPECT_EQ(size, c.sizeAfter) << c.what;
  }
}

TEST(PlacementTest, ExtentOnANamedDiskWithoutTranslationGoesToTheAllocator) {
  VolumeLayout layout;
  layout.type = 2;
  layout.members.push_back(LayoutMember{1, {LayoutExtent{0, 4096, 3}}});
  std::deque<Fdisk::LdmOpRequest> out;
  unsigned long long size = 4096;
  ASSERT_TRUE(Fdisk::Old::CorrectAndFill(layout, out, nullptr, nullptr, size, true, false, false,
                                         FreeMap{{7, 9000}})
                  .IsSuccess());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].diskId, 7u);
  EXPECT_EQ(out[0].size, 4096u);
}

TEST(PlacementTest, ModelDisksTranslateByBiosNumber) {
  Testing::TempDir dir;
  std::vector<std::string> images;
  for (int i = 0; i < 2; ++i) {
    images.push_back(dir.Join("m" + std::to_string(i) + ".img"));
    ASSERT_EQ(Testing::RunShell("truncate -s 1M " + images.back()), 0);
  }
  // Both computers give their disks BIOS numbers 0x80 and 0x81 in order.
  Testing::ClassicTestComputer model(images);
  Testing::ClassicTestComputer target(images);
  stddisk* source = model.Disk(2);
  holder volume(source, 0, 4096, 0, nullptr);
  const unsigned int wanted = target.Disk(2)->GetDiskId();

  VolumeLayout layout;
  layout.type = 2;
  layout.members.push_back(LayoutMember{1, {LayoutExtent{0, 4096, source->GetNumber()}}});
  std::deque<Fdisk::LdmOpRequest> out;
  unsigned long long size = 4096;
  const FreeMap free{{target.Disk(1)->GetDiskId(), 90000}, {wanted, 9000}};
  ASSERT_TRUE(Fdisk::Old::CorrectAndFill(layout, out, &target, &volume, size, true, false, false, free).IsSuccess());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].diskId, wanted);  // not the disk with the most room

  // Without room on the translated disk the extent goes to the allocator.
  out.clear();
  const FreeMap small{{target.Disk(1)->GetDiskId(), 90000}, {wanted, 1000}};
  ASSERT_TRUE(Fdisk::Old::CorrectAndFill(layout, out, &target, &volume, size, true, false, false, small).IsSuccess());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].diskId, target.Disk(1)->GetDiskId());
}

TEST(PlacementTest, SizesBeyondAnyDiskAreNotWrappedIntoSmallOnes) {
  Testing::TempDir dir;
  std::vector<std::string> images;
  for (int i = 0; i < 2; ++i) {
    images.push_back(dir.Join("m" + std::to_string(i) + ".img"));
    ASSERT_EQ(Testing::RunShell("truncate -s 1M " + images.back()), 0);
  }
  Testing::ClassicTestComputer model(images);
  Testing::ClassicTestComputer target(images);
  stddisk* source = model.Disk(2);
  holder volume(source, 0, 4096, 0, nullptr);
  const FreeMap free{{target.Disk(1)->GetDiskId(), 90000}, {target.Disk(2)->GetDiskId(), 9000}};
  const unsigned long long half = 1ULL << 63;
  struct Huge {
    const char* what;
    std::vector<unsigned long long> extents;  // all on the model's second disk
  };
  const std::vector<Huge> cases = {
      {"one extent that cannot be rounded up", {~0ULL - 100}},
      {"extents on one disk adding up past the largest size", {half, half}},
  };
  for (const Huge& c : cases) {
    VolumeLayout layout;
    layout.type = 3;
    LayoutMember member;
    for (unsigned long long extent : c.extents) member.extents.push_back(LayoutExtent{0, extent, source->GetNumber()});
    layout.members.push_back(member);
    std::deque<Fdisk::LdmOpRequest> out;
    unsigned long long size = ~0ULL;
    const Common::Error error =
        Fdisk::Old::CorrectAndFill(layout, out, &target, &volume, size, true, false, false, free);
    EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kLegacyAllocation2) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  EXPECT_EQ(Fdisk::Old::AlignedSize(~0ULL - 100, false), ~0ULL - 100);
}

TEST(PlacementTest, AllocatorServesTheLargestDiskFirst) {
  std::vector<std::pair<unsigned long long, unsigned int>> disks = {{5000, 1}, {9000, 2}, {2100, 3}};
  std::map<unsigned int, Fdisk::LdmOpRequest> result;
  Fdisk::Old::SortedCircleDiskAllocator allocator;
  allocator.disks = &disks;
  Fdisk::LdmOpRequest a;
  a.size = 10000;
  allocator.requests = {a};
  allocator.result = &result;
  allocator.exact = true;
  ASSERT_TRUE(allocator.Process().IsSuccess());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[2].size, 9000u);
  EXPECT_EQ(result[1].size, 1000u);
  // Disk 2 fell below 2048 free sectors and left the candidates.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(Fdisk::Old::AlignedSize(2049, false), 4096u);
  EXPECT_EQ(Fdisk::Old::AlignedSize(4096, false), 4096u);
  EXPECT_EQ(Fdisk::Old::AlignedSize(2049, true), 2049u);
}

TEST(PlacementTest, FallbacksAreReported) {
  struct Fallback {
    const char* what;
    VolumeLayout layout;
    FreeMap free;
    unsigned long long size;
    bool ok;
    int placedType;
    bool downgraded;
    bool partial;
  };
  const std::vector<Fallback> cases = {
      {"mirror placed as asked", Layout(5, {{4096}, {4096}}), {{1, 9000}, {2, 9000}}, 4096, true, 5, false, false},
      {"mirror on one disk becomes simple", Layout(5, {{4096}, {4096}}), {{1, 9000}}, 4096, true, 2, true, false},
      // Spanned serves each request from a disk of its own, so two pieces on
      // one disk cannot be placed at all.
      {"stripes on one disk are not placed", Layout(4, {{4096, 4096}}), {{1, 9000}}, 8192, false, 3, false, false},
      {"parity on two disks becomes spanned", Layout(6, {{4096, 4096, 4096}}), {{1, 9000}, {2, 9000}}, 8192, true,
       3, true, false},
      {"simple too large takes what there is", Layout(2, {{20000}}), {{1, 9000}, {2, 9000}}, 20000, true, 3, true,
       true},
      {"no space at all", Layout(5, {{4096}, {4096}}), {}, 4096, false, 3, false, false},
  };
  for (const Fallback& c : cases) {
    unsigned long long size = c.size;
    const Fdisk::Old::Placement placement =
        Fdisk::Old::PlaceVolume(c.layout, nullptr, nullptr, size, false, false, c.free);
    EXPECT_EQ(placement.error.IsSuccess(), c.ok) << c.what;
    EXPECT_EQ(placement.layout.type, c.placedType) << c.what;
    EXPECT_EQ(placement.downgraded, c.downgraded) << c.what;
    EXPECT_EQ(placement.partial, c.partial) << c.what;
    EXPECT_EQ(placement.requests.empty(), !c.ok) << c.what;
  }
}

// A volume of several extents placed whole on one disk asks for each extent
// as a piece of its own, the last taking what alignment or a lowered size
// left; one given up for another layout, or spread over several disks,
// keeps one piece per disk.
TEST(PlacementTest, ExtentsOfAVolumeOnOneDiskStayPiecesOfTheirOwn) {
  struct Split {
    const char* what;
    VolumeLayout layout;
    FreeMap free;
    unsigned long long size;
    bool exact;
    int placedType;
    std::vector<Piece> pieces;
  };
  const std::vector<Split> cases = {
      {"simple of two extents", Layout(2, {{8192, 4096}}), {{1, 90000}}, 12288, false, 2, {{1, 8192}, {1, 4096}}},
      {"spanned of three extents", Layout(3, {{2048, 4096, 2048}}), {{1, 90000}}, 8192, false, 3,
       {{1, 2048}, {1, 4096}, {1, 2048}}},
      {"the last extent takes the alignment", Layout(2, {{3000, 5000}}), {{1, 90000}}, 8000, false, 2,
       {{1, 3000}, {1, 5192}}},
      {"exact sizes", Layout(2, {{3000, 5000}}), {{1, 90000}}, 8000, true, 2, {{1, 3000}, {1, 5000}}},
      {"a size lowered to the room drops the extents past it", Layout(3, {{4096, 4096, 4096}}), {{1, 6000}}, 12288,
       true, 3, {{1, 4096}, {1, 1904}}},
      {"over two disks, one piece per disk", Layout(3, {{50000, 30000}}), {{1, 60000}, {2, 60000}}, 80000, true, 3,
       {{1, 60000}, {2, 20000}}},
      {"a mirror made simple keeps one piece", Layout(5, {{8192}, {8192}}), {{1, 90000}}, 8192, false, 2,
       {{1, 8192}}},
      {"parity made simple keeps one piece", Layout(6, {{4096, 4096, 4096}}), {{1, 90000}}, 8192, false, 2,
       {{1, 8192}}},
  };
  for (const Split& c : cases) {
    // The extents lie on one disk of the model, as a stored volume's do;
    // without a model computer that disk is placed where there is room.
    VolumeLayout layout = c.layout;
    for (LayoutMember& member : layout.members)
      for (LayoutExtent& extent : member.extents) extent.diskNumber = 3;
    unsigned long long size = c.size;
    const Fdisk::Old::Placement placement =
        Fdisk::Old::PlaceVolume(layout, nullptr, nullptr, size, false, c.exact, c.free);
    ASSERT_TRUE(placement.error.IsSuccess()) << c.what;
    EXPECT_EQ(placement.layout.type, c.placedType) << c.what;
    std::vector<Piece> got;
    for (const auto& r : placement.requests) {
      got.push_back({r.diskId, r.size});
      EXPECT_EQ(r.reserved, r.size) << c.what;
    }
    EXPECT_EQ(got, c.pieces) << c.what;
  }
}

TEST(PlacementTest, HolderParametersConvertAtTheBoundary) {
  auto params = [](const VolumeLayout& layout) {
    ExtraPartitionParameters p;
    p.PSType = 0x10;
    p.Scheme.ldm.VolumeType = static_cast<unsigned int>(layout.type);
    Fdisk::Old::RaidFromLayout(layout, p.Raid);
    return p;
  };
  VolumeLayout parity = Layout(6, {{1000, 2000, 3000}});
  parity.members[0].extents[1].diskNumber = 7;
  ExtraPartitionParameters p = params(parity);
  const VolumeLayout back = Fdisk::Old::LayoutFromRaid(p.Raid);
  ASSERT_EQ(back.members.size(), 1u);
  ASSERT_EQ(back.members[0].extents.size(), 3u);
  EXPECT_EQ(back.members[0].extents[1].size, 2000u);
  EXPECT_EQ(back.members[0].extents[1].diskNumber, 7u);

  // Parity as simple loses the last extent; the volume type follows.
  Fdisk::Old::ConvertToSimple(p);
  EXPECT_EQ(p.Raid.Type, 2);
  EXPECT_EQ(p.Scheme.ldm.VolumeType, 2u);
  ASSERT_EQ(p.Raid.MemberCount, 1u);
  EXPECT_EQ(p.Raid.Members[0].ExtentCount, 2u);
  Fdisk::Old::ConvertSimpleToSpanned(p);
  EXPECT_EQ(p.Raid.Type, 3);
  FreeExtraPartitionParameters(p);

  ExtraPartitionParameters mirror = params(Layout(5, {{4096}, {4096}}));
  Fdisk::Old::ConvertToSimple(mirror);
  EXPECT_EQ(mirror.Raid.MemberCount, 1u);
  // Without a computer there is no free space: nothing placed, the layout kept.
  std::deque<Fdisk::LdmOpRequest> out;
  unsigned long long size = 4096;
  EXPECT_TRUE(Fdisk::Old::CorrectAndFill(mirror, out, nullptr, nullptr, size, false, false, false).Failed());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mirror.Raid.Type, 2);
  EXPECT_EQ(mirror.Raid.Members[0].Extents[0].Size, 4096u);
  FreeExtraPartitionParameters(mirror);
}

}  // namespace
