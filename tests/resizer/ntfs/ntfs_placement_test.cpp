// Where the carried clusters of a resize land: plans built by hand over
// small carried maps, the refusals and internal errors of a plan that
// contradicts itself, the enlarging road over tables the test constructs,
// and a property run over random maps, factors and windows.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/error_text.h"

// Counts the allocations made while a test asks for them.
namespace {
std::atomic<bool> g_countAllocations{false};
std::atomic<unsigned long long> g_allocations{0};
void* CountedAllocation(std::size_t size) {
  if (g_countAllocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every unaligned form is replaced, so that each allocation and its release
// meet the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocation(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using resizer::NTFSProcessor;
constexpr unsigned long long kNone = NTFSProcessor::kNone;

// A processor whose carried map and place the test sets.
class PlacementVolume : public NTFSProcessor {
 public:
  PlacementVolume(unsigned int sectorsPerCluster, unsigned long long clusters, unsigned long long start = 0) {
    SetGeometry(512, sectorsPerCluster, clusters, 2, 16);
    firstSector = start;
    m_usedClusters.Init(clusters, 0);
  }
  resizer::Bitmap& Carried() { return m_usedClusters; }
  // The destination's used-cluster bitmap, reused for the kept range.
  resizer::Bitmap& Used() { return m_usedClusters; }
};

// A source of `spc` sectors per cluster with the given carried clusters and
// a destination of `spc / factor` sectors per cluster and `clusters`
// clusters, both at sector 0 unless told otherwise.
struct Resize {
  Resize(unsigned long long sourceClusters, const std::vector<unsigned long long>& carried, unsigned int factor,
         unsigned long long destinationClusters, unsigned int spc = 8)
      : source(spc, sourceClusters), destination(spc / factor, destinationClusters) {
    for (unsigned long long c : carried) source.Carried().Set(c, true);
    source.SetRedirect(&destination, false);
    source.SetClusterFactors(factor, 1);
    source.BuildCarriedRanks();
  }
  // A window [a, b) at the same disk sectors in both volumes.
  void Window(unsigned long long a, unsigned long long b, unsigned long long fill = 0) {
    NTFSProcessor::PlacementPlan& plan = source.Plan();
    plan.windowStart = a;
    plan.windowEnd = b;
    plan.placedBelow = source.CarriedPieces().Count(0, a);
    plan.windowFill = fill;
    destination.Plan().destWindowStart = a;
    destination.Plan().destWindowEnd = b;
  }
  PlacementVolume source;
  PlacementVolume destination;
};

std::vector<unsigned long long> RemapAll(const NTFSProcessor& source, const std::vector<unsigned long long>& pieces) {
  std::vector<unsigned long long> out;
  for (unsigned long long u : pieces) out.push_back(source.RemapBlock(u));
  return out;
}

using V = std::vector<unsigned long long>;

TEST(NtfsPlacement, PacksCarriedPiecesInSourceOrderWithoutAWindow) {
  // Clusters 0, 1, 3, 6 and 7 carried; 2, 4 and 5 free.
  Resize same(8, {0, 1, 3, 6, 7}, 1, 10);
  EXPECT_EQ(RemapAll(same.source, {0, 1, 3, 6, 7}), (V{0, 1, 2, 3, 4}));
  EXPECT_INTERNAL((void)same.source.RemapBlock(2), "Internal error: free block in NTFSProcessor::RemapBlock");
  EXPECT_INTERNAL((void)same.source.RemapBlock(8), "Internal error: invalid block in NTFSProcessor::RemapBlock");
  // The metadata follows the packed data.
  same.source.Plan().metadataIndex = 5;
  EXPECT_EQ(same.source.BlockPlacement(5), 5u);
  EXPECT_EQ(same.source.BlockPlacement(9), 9u);
  EXPECT_INTERNAL((void)same.source.BlockPlacement(10), "Internal error: invalid block after remap #1");

  // Halved clusters: each source cluster is two pieces.
  Resize halved(8, {0, 1, 3, 6, 7}, 2, 12);
  EXPECT_EQ(RemapAll(halved.source, {0, 1, 2, 3, 6, 7, 12, 13, 14, 15}), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_INTERNAL((void)halved.source.RemapBlock(4), "Internal error: free block in NTFSProcessor::RemapBlock");
  EXPECT_INTERNAL((void)halved.source.RemapBlock(16), "Internal error: invalid block in NTFSProcessor::RemapBlock");
}

TEST(NtfsPlacement, AWindowKeepsItsPiecesAndTheRestPacksAroundIt) {
  // Window [4, 8); pieces 9 and 10 fill clusters 2 and 3, 12 lands at 8.
  Resize r(16, {0, 1, 4, 5, 6, 7, 9, 10, 12}, 1, 16);
  r.Window(4, 8);
  EXPECT_EQ(RemapAll(r.source, {0, 1, 4, 5, 6, 7, 9, 10, 12}), (V{0, 1, 4, 5, 6, 7, 2, 3, 8}));
  EXPECT_EQ(r.source.Plan().placedBelow, 2u);

  // Holes 5 and 7 of the window take the first pieces that come after it.
  Resize holes(16, {0, 1, 2, 3, 4, 6, 9, 10, 12}, 1, 16);
  holes.Window(4, 8, 2);
  EXPECT_EQ(RemapAll(holes.source, {0, 1, 2, 3, 4, 6, 9, 10, 12}), (V{0, 1, 2, 3, 4, 6, 5, 7, 8}));
  EXPECT_EQ(holes.source.BlockPlacement(4), 5u);
  EXPECT_EQ(holes.source.BlockPlacement(5), 7u);
  EXPECT_EQ(holes.source.BlockPlacement(6), 8u);

  // A destination two clusters later on the disk: the window's pieces keep
  // their sectors, so their cluster numbers drop by two.
  Resize later(16, {0, 4, 5, 9}, 1, 16);
  later.destination.Plan().destWindowStart = 2;
  later.destination.Plan().destWindowEnd = 6;
  later.source.Plan().windowStart = 4;
  later.source.Plan().windowEnd = 8;
  later.source.Plan().placedBelow = 1;
  PlacementVolume moved(8, 16, 16);
  moved.Plan() = later.destination.Plan();
  later.source.SetRedirect(&moved, false);
  EXPECT_EQ(RemapAll(later.source, {0, 4, 5, 9}), (V{0, 2, 3, 1}));
}

TEST(NtfsPlacement, SpareClustersForAttributeListsComeAfterThePlacedAreaThenFromTheWindowHoles) {
  Resize r(16, {0, 1, 4, 6, 9}, 1, 12);
  r.Window(4, 8);
  // One past the last placed cluster is 10; the window's cursor at W0.
  r.source.SetPlacementCursors(4, 10);
  EXPECT_EQ(r.source.AllocateBlockForAttrlist(), 10u);
  EXPECT_EQ(r.source.AllocateBlockForAttrlist(), 11u);
  EXPECT_EQ(r.source.PlacedEnd(), 12u);
  // Then the holes 5 and 7, lowest first.
  EXPECT_EQ(r.source.AllocateBlockForAttrlist(), 5u);
  EXPECT_EQ(r.source.AllocateBlockForAttrlist(), 7u);
  EXPECT_EQ(r.source.WindowCursor(), 8u);
  EXPECT_THROW(r.source.AllocateBlockForAttrlist(), NTFSProcessor::FullCopyingRequired);

  // The placed area ending inside the window skips over it.
  r.source.SetPlacementCursors(4, 5);
  EXPECT_EQ(r.source.AllocateBlockForAttrlist(), 8u);

  // Nothing left after the placed area and no hole: refused, and again.
  Resize full(16, {0, 1, 4, 5, 6, 7}, 1, 8);
  full.Window(4, 8);
  full.source.SetPlacementCursors(4, 8);
  for (int i = 0; i < 2; ++i) {
    try {
      (void)full.source.AllocateBlockForAttrlist();
      ADD_FAILURE() << "a spare cluster was found";
    } catch (const NTFSProcessor::FullCopyingRequired& e) {
      EXPECT_EQ(e.GetCode(), 0x70008u);
    }
  }
}

// The enlarging road over tables built here: K = 2, the metadata area
// [2, 4), leaders placed by the identity or by the placement array.
TEST(NtfsPlacement, EnlargingRoadMapsLeadersMetadataAndBlocksInPlace) {
  PlacementVolume source(1, 32);
  PlacementVolume destination(2, 16);
  for (unsigned long long c : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11}) source.Carried().Set(c, true);
  source.SetRedirect(&destination, false);
  source.SetClusterFactors(1, 2);
  source.BuildCarriedRanks();
  NTFSProcessor::EnlargePlacement& e = source.Enlarge();
  e.metaStart = 2;
  e.metaEnd = 4;
  e.metaCompactStart = 2;
  // Ordinals 0 to 9; the leaders are the even ones (two clusters a block).
  e.leaders.Init(10, 0);
  for (unsigned long long o = 0; o < 10; o += 2) e.leaders.Set(o, true);
  e.inPlace.Init(0, 0);
  e.BuildRanks();
  source.Plan().metadataIndex = 5;
  // Ranks 0 and 1 before the metadata area, 2 to 4 after it.
  EXPECT_EQ(RemapAll(source, {0, 2, 4, 8, 10}), (V{0, 1, 4, 5, 6}));
  EXPECT_EQ(source.BlockPlacement(5), 2u);
  EXPECT_EQ(source.BlockPlacement(6), 3u);
  EXPECT_INTERNAL((void)source.BlockPlacement(7), "Internal error: invalid block after remap #3");
  EXPECT_INTERNAL((void)source.RemapBlock(1), "Internal error: non-first block in NTFSProcessor::RemapBlock #1");

  // A filled placement array reorders the ranks.
  e.placement.Init(5, 15);
  const unsigned long long order[5] = {4, 3, 2, 1, 0};
  for (unsigned long long r = 0; r < 5; ++r) e.placement.Set(r, order[r]);
  e.placementFilled = true;
  EXPECT_EQ(RemapAll(source, {0, 2, 4, 8, 10}), (V{6, 5, 4, 1, 0}));
  e.placement.Set(0, 14);
  EXPECT_INTERNAL((void)source.RemapBlock(0), "Internal error: invalid block after remap #1");
  e.placementFilled = false;

  // Destination clusters 5 and 6 hold blocks in place: source clusters 10,
  // 11 (block 5) and 12, 13 (block 6, whose first slot is a placeholder).
  source.Carried().Set(13, true);
  source.BuildCarriedRanks();
  e.leaders.Init(11, 0);
  for (unsigned long long o : {0, 2, 4, 6}) e.leaders.Set(o, true);
  e.inPlace.Init(4, 0);
  e.inPlaceFirst = 4;
  e.inPlace.Set(1, true);
  e.inPlace.Set(2, true);
  e.zeroSlots.Init(4, 0);
  e.zeroSlots.Set(2, true);
  e.BuildRanks();
  EXPECT_EQ(e.inPlaceCount, 2u);
  source.Plan().metadataIndex = 4;
  // Compact positions 0, 1 | metadata 2, 3 | 4 → cluster 4, 5 → 7 (5 and 6
  // stay in place); cluster 13 begins its block after the placeholder.
  EXPECT_EQ(RemapAll(source, {0, 2, 4, 8, 10, 13}), (V{0, 1, 4, 7, 5, 6}));
  // Cluster 11 follows data in its block: no run can begin there.
  EXPECT_INTERNAL((void)source.RemapBlock(11), "Internal error: non-first block in NTFSProcessor::RemapBlock #3");
  EXPECT_INTERNAL((void)source.RemapBlock(9), "Internal error: non-first block in NTFSProcessor::RemapBlock #2");
  e.zeroSlots.Set(2, false);
  EXPECT_INTERNAL((void)source.RemapBlock(13), "Internal error: non-first block in NTFSProcessor::RemapBlock #3");
}

TEST(NtfsPlacement, EnlargingRoadSpareClustersSkipTheMetadataKeptRangeAndBlocksInPlace) {
  PlacementVolume source(1, 32);
  PlacementVolume destination(2, 12);
  source.Carried().Set(0, true);
  source.SetRedirect(&destination, false);
  source.SetClusterFactors(1, 2);
  source.BuildCarriedRanks();
  NTFSProcessor::EnlargePlacement& e = source.Enlarge();
  e.metaStart = 6;
  e.metaEnd = 7;
  e.keptStart = 2;
  e.keptEnd = 5;
  e.placedEnd = 1;
  // Cluster 8 holds a block in place.
  e.inPlace.Init(4, 0);
  e.inPlaceFirst = 8;
  e.inPlace.Set(0, true);
  e.leaders.Init(1, 0);
  e.BuildRanks();
  // The kept range [2, 5): compact offsets 0 and 2 are used.
  destination.Used().Init(3, 0);
  destination.Used().Set(0, true);
  destination.Used().Set(2, true);
  V got;
  for (int i = 0; i < 7; ++i) got.push_back(source.AllocateBlockForAttrlist());
  // 1, then 5 (past the kept range), 7 (past the metadata), 9, 10, 11 (past
  // the block in place), then the kept range's free position 3.
  EXPECT_EQ(got, (V{1, 5, 7, 9, 10, 11, 3}));
  EXPECT_THROW(source.AllocateBlockForAttrlist(), NTFSProcessor::FullCopyingRequired);
  EXPECT_EQ(e.keptCursor, kNone);
  EXPECT_THROW(source.AllocateBlockForAttrlist(), NTFSProcessor::FullCopyingRequired);
}

// Random carried maps, factors 1 to 8 and windows at the same disk place:
// the remap is one to one, keeps the window's pieces where they are, keeps
// the source order of all other pieces, and allocates nothing.
TEST(NtfsPlacement, RemapIsInjectiveAndOrderKeepingForRandomPlans) {
  // The counter sees allocations at all.
  g_allocations = 0;
  g_countAllocations = true;
  delete new std::vector<int>(3);
  g_countAllocations = false;
  ASSERT_GE(g_allocations.load(), 1u);

  std::mt19937_64 random(67);
  for (int round = 0; round < 60; ++round) {
    const unsigned int factor = 1u << (round % 4);
    const unsigned long long clusters = 20 + random() % 600;
    std::vector<unsigned long long> carried;
    const unsigned int density = static_cast<unsigned int>(random() % 100);
    for (unsigned long long c = 0; c < clusters; ++c)
      if (random() % 100 < density) carried.push_back(c);
    const unsigned long long pieces = clusters * factor;
    Resize r(clusters, carried, factor, pieces + 1, 8);
    unsigned long long a = 0, b = 0, fill = 0;
    if (round % 3 != 0) {
      a = random() % pieces;
      b = a + random() % (pieces - a + 1);
      const unsigned long long holes = (b - a) - r.source.CarriedPieces().Count(a, b);
      fill = holes == 0 ? 0 : random() % (holes + 1);
    }
    r.Window(a, b, fill);
    std::vector<unsigned long long> all;
    for (unsigned long long u = 0; u < pieces; ++u)
      if (r.source.CarriedPieces().Test(u)) all.push_back(u);
    std::vector<unsigned long long> got(all.size());
    g_allocations = 0;
    g_countAllocations = true;
    for (std::size_t i = 0; i < all.size(); ++i) got[i] = r.source.RemapBlock(all[i]);
    g_countAllocations = false;
    EXPECT_EQ(g_allocations.load(), 0u) << "round " << round;
    std::vector<bool> taken(pieces + 1, false);
    unsigned long long previous = kNone;
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_LT(got[i], pieces + 1) << "round " << round;
      EXPECT_FALSE(taken[got[i]]) << "round " << round << ": two pieces at " << got[i];
      taken[got[i]] = true;
      if (all[i] >= a && all[i] < b) {
        EXPECT_EQ(got[i], all[i]) << "round " << round;
        continue;
      }
      if (previous != kNone) {
        EXPECT_LT(previous, got[i]) << "round " << round << " piece " << all[i];
      }
      previous = got[i];
    }
  }
}

}  // namespace
