// The special files of a resize on a byte model of the disk: which IDs are
// special (per resize, on two threads at once), the size check, comparing
// places, the working copy and the copies to the target, the clump size, and
// the classification of extents over layouts of one disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "resizer/hfsplus/allocation_file.h"
#include "resizer/hfsplus/metadata_file.h"
#include "testing/fdisk_disks.h"
#include "testing/random_bytes.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/btree_check.h"
#include "tests/resizer/hfsplus/btree_test_owner.h"

namespace metadata_file_test {

using resizer::DisplayOrNot;
using resizer::ExtentType;
using resizer::HFSPlusRawVolumeManipulator;
using resizer::SpecialFileType;
using resizer::VolumeAreaType;
using resizer::VolumeScheme;
using resizer::VolumeState;
using resizer::hfsplus::BlockRange;
using resizer::hfsplus::ExtentsDescriptorArray;
using resizer::hfsplus::ResizeContext;
using resizer::hfsplus::RelocatedSpecialFile;
using Descriptor = ::hfsplus::tHFSPlusExtentDescriptor;

class Volume : public resizer::HFSPlusProcessor {
 public:
  void Place(Fdisk::SimpleDisk* d, unsigned long long first, unsigned long long sectors, unsigned int perBlock) {
    SetPlacement(d, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
    blockSectors = perBlock;
    blockCount = sectors / perBlock;
  }
  using FSProcessor::blockCount;
  using FSProcessor::firstSector;
  using FSProcessor::freeBlocks;
  using FSProcessor::sectorsWritten;
};

// The overlap of two placements on one disk, as the target's parameters set
// it: from the later start plus the reserved blocks to the earlier end.
void SetOverlap(Volume& s, Volume& t, unsigned int reserved) {
  const unsigned long long n = t.GetBlockSectors();
  const unsigned long long sEnd = s.firstSector + n * s.blockCount, tEnd = t.firstSector + n * t.blockCount;
  if (!(t.firstSector < sEnd && s.firstSector < tEnd)) return;
  const unsigned long long lo = std::max(t.firstSector, s.firstSector) + n * reserved, hi = std::min(sEnd, tEnd);
  ASSERT_LT(lo, hi);
  t.overlapStart = static_cast<unsigned int>((lo - t.firstSector) / n);
  t.overlapEnd = static_cast<unsigned int>((hi - t.firstSector) / n);
  s.overlapStart = static_cast<unsigned int>((lo - s.firstSector) / n);
  s.overlapEnd = static_cast<unsigned int>((hi - s.firstSector) / n);
}

void SetFork(::hfsplus::tHFSPlusForkData& fork, const std::vector<std::pair<unsigned int, unsigned int>>& runs,
             unsigned long long blockBytes) {
  fork = {};
  unsigned int total = 0;
  for (std::size_t i = 0; i < runs.size() && i < 8; ++i) {
    fork.extents.extent[i].startBlock.Set(runs[i].first);
    fork.extents.extent[i].blockCount.Set(runs[i].second);
    total += runs[i].second;
  }
  fork.totalBlocks.Set(total);
  fork.logicalSize.Set(total * blockBytes);
}

ExtentsDescriptorArray& Fill(ExtentsDescriptorArray& list, const std::vector<std::pair<unsigned int, unsigned int>>& runs,
                             VolumeState state) {
  list.Clear();
  list.SetState(state);
  for (const auto& r : runs) {
    Descriptor d{};
    d.startBlock.Set(r.first);
    d.blockCount.Set(r.second);
    list.Add(&d, 1);
  }
  return list;
}

Descriptor Extent(unsigned int start, unsigned int blocks) {
  Descriptor d{};
  d.startBlock.Set(start);
  d.blockCount.Set(blocks);
  return d;
}

std::string TextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return std::string(text.begin(), text.end());
  }
  return "";
}

// Two volumes of one disk with random bytes in every sector.
struct Rig {
  Rig(long long shift, long long growth, unsigned int perBlock = 1, unsigned long long sectors = 4096)
      : disk(2048 * 2 + sectors * 3, 512) {
    std::mt19937 random(150);
    Testing::FillRandom(random, disk.Data());
    source.Place(&disk, 2048, sectors, perBlock);
    target.Place(&disk, static_cast<unsigned long long>(2048 + shift),
                 static_cast<unsigned long long>(static_cast<long long>(sectors) + growth), perBlock);
    source.dataClumpSize = 65536;
    SetFork(source.catalogFork, {{20, 6}}, 512ull * perBlock);
    SetFork(source.extentsFork, {{40, 2}}, 512ull * perBlock);
    SetOverlap(source, target, static_cast<unsigned int>(source.BytesToBlocks(1536)));
    target.freeBlocks = target.blockCount / 2;
    m = std::make_unique<HFSPlusRawVolumeManipulator>(source, target);
  }
  // The bytes of a list's blocks, in fork order.
  std::vector<unsigned char> Bytes(const ExtentsDescriptorArray& list) {
    Volume& v = list.State() == VolumeState::kPast ? source : target;
    const unsigned int bytes = v.GetBlockSectors() * 512;
    std::vector<unsigned char> out;
    for (unsigned int i = 0; i < list.Count(); ++i) {
      const BlockRange r = list.Run(i);
      for (unsigned int b = r.first; b <= r.last; ++b) {
        const unsigned char* at = disk.Sector(v.firstSector + static_cast<unsigned long long>(b) * v.GetBlockSectors());
        out.insert(out.end(), at, at + bytes);
      }
    }
    return out;
  }
  Testing::MemoryDisk disk;
  Volume source, target;
  std::unique_ptr<HFSPlusRawVolumeManipulator> m;
};

class PlainFile : public RelocatedSpecialFile {
 public:
  using RelocatedSpecialFile::RelocatedSpecialFile;
  void Flush() override {}
};

class NoAllocation : public resizer::hfsplus::VolumeBitmapConverter {
 public:
  using VolumeBitmapConverter::VolumeBitmapConverter;
  void Flush() override {}
  void DefineDestinationPlaceFor(RelocatedSpecialFile&) override {}
  resizer::Bitmap& SourceBitmap() override { return source; }
  resizer::Bitmap source;
  // Grows the list in use by one extent at `next`.
  void AllocateNewPlaceFor(resizer::hfsplus::SpecialFileConvertor& file, unsigned int blocks) override {
    Descriptor d = Extent(next, blocks);
    (file.workingCopyMade ? file.working : file.current).Add(&d, 1);
    next += blocks;
  }
  unsigned int next = 0;
  void Defragment(unsigned int, ExtentsDescriptorArray&, VolumeState, unsigned int, unsigned int) override {}
  void Defragment(unsigned int, ExtentsDescriptorArray&, VolumeState, unsigned int) override {}
  void DefragmentInFewExtents(unsigned int, ExtentsDescriptorArray&, VolumeState, unsigned int) override {}
  unsigned int FindFreeSpaceRegion(unsigned int, unsigned int&, const BlockRange&, VolumeState,
                                   unsigned int) override {
    return 0xFFFFFFFFu;
  }
};

// A B-tree file whose corrections only say which one ran.
class Tree : public resizer::hfsplus::RelocatedSpecialFileWithBTree {
 public:
  Tree(HFSPlusRawVolumeManipulator& m, resizer::hfsplus::VolumeBitmapConverter& c, ::hfsplus::tHFSPlusForkData& f,
       unsigned short nodeBytes = 512)
      : RelocatedSpecialFileWithBTree(4, m, c, f, nodeBytes, 8, 516, 248) {}
  std::string ran;
  bool real = false;  // run the file's own corrections
  bool CorrectMovableExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) override {
    ran = "movable";
    if (real) return RelocatedSpecialFileWithBTree::CorrectMovableExtentFork(id, f, t);
    return false;
  }
  bool CorrectNonmovableExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) override {
    ran = "nonmovable";
    if (real) return RelocatedSpecialFileWithBTree::CorrectNonmovableExtentFork(id, f, t);
    return true;
  }
  bool CorrectMirroredExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) override {
    ran = "mirrored";
    if (real) return RelocatedSpecialFileWithBTree::CorrectMirroredExtentFork(id, f, t);
    return true;
  }
  bool CorrectUndefinedPlaceExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) override {
    ran = "undefined";
    if (real) return RelocatedSpecialFileWithBTree::CorrectUndefinedPlaceExtentFork(id, f, t);
    return true;
  }
  void PrepareUserDataForMovingAndCorrectBTree() override {}
  bool CorrectForkPlacement(unsigned int, unsigned char, ::hfsplus::tHFSPlusForkData&) override { return false; }
  void InitNodeDescription(resizer::hfsplus::EditorNodeBlock&) override {}
  resizer::hfsplus::RecordPosition FindPositionByKey(const unsigned char*, unsigned short, signed char) override {
    return {};
  }
  void UpdateNodeKeyLimits(unsigned int) override {}
  void CorrectIndexRecordsForNode(unsigned int, signed char, const unsigned char*, unsigned short) override {}
  bool IsNodeFull(unsigned int) override { return false; }
  const unsigned char* FirstKeyForNode(unsigned int) override { return nullptr; }
  unsigned short FirstKeyLengthForNode(unsigned int) override { return 0; }
};

TEST(HfsSpecialFiles, TypesByIdComeFromEachResizesOwnContext) {
  const ResizeContext none;
  const struct {
    unsigned int id;
    SpecialFileType type;
  } fixed[] = {{6, SpecialFileType::Allocation}, {3, SpecialFileType::ExtentsOverflow},
               {4, SpecialFileType::Catalog},    {8, SpecialFileType::Attributes},
               {7, SpecialFileType::Startup},    {16, SpecialFileType::NotSpecial},
               {0, SpecialFileType::NotSpecial}, {2, SpecialFileType::NotSpecial}};
  for (const auto& row : fixed) EXPECT_EQ(RelocatedSpecialFile::SpecialFileTypeById(row.id, none), row.type) << row.id;
  // While the journal IDs are 0, no ID is a journal file, 0 included.
  EXPECT_EQ(RelocatedSpecialFile::SpecialFileTypeById(0, none), SpecialFileType::NotSpecial);

  // Two resizes at once, each over its own volumes, whose journal files
  // have other IDs: each classifies by its own.
  Rig a(3000, 0), b(0, 2048);
  a.m->Context() = {18, 19};
  b.m->Context() = {23, 24};
  std::vector<SpecialFileType> seenA(64), seenB(64);
  auto classify = [](const HFSPlusRawVolumeManipulator& m, std::vector<SpecialFileType>& seen) {
    for (int round = 0; round < 2000; ++round)
      for (unsigned int id = 0; id < seen.size(); ++id) seen[id] = RelocatedSpecialFile::SpecialFileTypeById(id, m.Context());
  };
  std::thread ta(classify, std::cref(*a.m), std::ref(seenA)), tb(classify, std::cref(*b.m), std::ref(seenB));
  ta.join();
  tb.join();
  EXPECT_EQ(seenA[18], SpecialFileType::JournalInfoBlock);
  EXPECT_EQ(seenA[19], SpecialFileType::JournalBuffer);
  EXPECT_EQ(seenA[23], SpecialFileType::NotSpecial);
  EXPECT_EQ(seenA[24], SpecialFileType::NotSpecial);
  EXPECT_EQ(seenB[23], SpecialFileType::JournalInfoBlock);
  EXPECT_EQ(seenB[24], SpecialFileType::JournalBuffer);
  EXPECT_EQ(seenB[18], SpecialFileType::NotSpecial);
  EXPECT_EQ(seenB[19], SpecialFileType::NotSpecial);
  EXPECT_EQ(seenA[4], SpecialFileType::Catalog);
  EXPECT_EQ(seenB[6], SpecialFileType::Allocation);
}

TEST(HfsSpecialFiles, ForksAreCheckedAndCountedAtConstruction) {
  Rig r(0, 0, 8);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{100, 3}}, 4096);
  EXPECT_NO_THROW(PlainFile(4, *r.m, fork));
  fork.logicalSize.Set(fork.logicalSize.Get() + 1);
  // The header's size of a fork is the volume's: damage of the file.
  EXPECT_EQ(TextOf([&] { PlainFile f(4, *r.m, fork); }),
            "Invalid file size: catalog file 4: Special file of the volume is corrupted: 12289 bytes in 3 blocks of "
            "4096");
  // Larger than 4 GiB, exactly its blocks: accepted.
  SetFork(fork, {{100, 0x00200000}}, 4096);
  EXPECT_GT(fork.logicalSize.Get(), 0xFFFFFFFFull);
  EXPECT_NO_THROW(PlainFile(4, *r.m, fork));

  // Eight inline extents that hold fewer blocks than the fork has.
  SetFork(fork, {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}, {70, 1}, {80, 1}}, 4096);
  EXPECT_FALSE(RelocatedSpecialFile::IsForkHasMoreThanEightExtents(fork));
  fork.totalBlocks.Set(9);
  EXPECT_TRUE(RelocatedSpecialFile::IsForkHasMoreThanEightExtents(fork));
}

TEST(HfsSpecialFiles, ComparingPlaces) {
  Rig disjoint(9000, 0), overlap(7, 0);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{100, 3}}, 512);
  PlainFile fd(4, *disjoint.m, fork), fo(4, *overlap.m, fork);
  ExtentsDescriptorArray a, b;
  // Counts first: a list placed nowhere differs from a longer one.
  Fill(a, {{100, 3}}, VolumeState::kNeither);
  Fill(b, {{100, 1}, {200, 2}}, VolumeState::kPast);
  EXPECT_TRUE(fd.IsStatesAreNotEqual(a, b));
  Fill(b, {{100, 3}}, VolumeState::kPast);
  EXPECT_EQ(TextOf([&] { (void)fd.IsStatesAreNotEqual(a, b); }), "Internal error: Extent arrays are incomparable");
  Fill(a, {{100, 3}}, VolumeState::kPast);
  EXPECT_FALSE(fd.IsStatesAreNotEqual(a, b));
  Fill(b, {{100, 4}}, VolumeState::kPast);
  EXPECT_TRUE(fd.IsStatesAreNotEqual(a, b));
  // Past against future: different volumes share nothing.
  Fill(b, {{100, 3}}, VolumeState::kFuture);
  EXPECT_TRUE(fd.IsStatesAreNotEqual(a, b));
  // Overlapping by 7 sectors: the same disk blocks are 7 lower in the target.
  const BlockRange kept = overlap.m->Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  ASSERT_TRUE(kept.first <= 100 && kept.last >= 102);
  const unsigned int future = overlap.m->ConvertPastVolumeBlockToFutureVolume(100);
  EXPECT_EQ(future, 93u);
  Fill(b, {{future, 3}}, VolumeState::kFuture);
  EXPECT_FALSE(fo.IsStatesAreNotEqual(a, b));
  EXPECT_FALSE(fo.IsStatesAreNotEqual(b, a));
  Fill(b, {{100, 3}}, VolumeState::kFuture);
  EXPECT_TRUE(fo.IsStatesAreNotEqual(a, b));
}

TEST(HfsSpecialFiles, WorkingCopyAndCopiesToTheTarget) {
  Rig r(3000, 0);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{300, 10}, {500, 6}}, 512);
  PlainFile f(4, *r.m, fork);
  // Its working place equal to its place: nothing copied, the flag set.
  Fill(f.working, {{300, 10}, {500, 6}}, VolumeState::kPast);
  const std::vector<unsigned char> whole(r.disk.Data());
  f.MakeWorkingCopy();
  EXPECT_EQ(f.workingCopyMade, 1);
  EXPECT_TRUE(r.disk.Data() == whole);
  // An empty working place leaves the flag as it was.
  PlainFile g(4, *r.m, fork);
  g.MakeWorkingCopy();
  EXPECT_EQ(g.workingCopyMade, 0);
  // A working place that overlaps the file's own blocks.
  const std::vector<unsigned char> bytes = r.Bytes(f.current);
  Fill(g.working, {{305, 16}}, VolumeState::kPast);
  g.MakeWorkingCopy();
  EXPECT_EQ(g.workingCopyMade, 1);
  EXPECT_TRUE(r.Bytes(g.working) == bytes);

  // To the target: an empty destination is refused for a B-tree file.
  NoAllocation alloc(6, *r.m, r.source.catalogFork);
  Tree t(*r.m, alloc, fork);
  Fill(t.working, {{305, 16}}, VolumeState::kPast);
  EXPECT_DAMAGE(t.MoveWorkingCopyToDestinationPlace(), resizer::InvalidBlockList::kCode,
                "Invalid block list: catalog file 4: Special file of the volume is corrupted",
                ::hfsplus::kVolumeHeaderOffset + offsetof(::hfsplus::tHFSPlusVolumeHeader, catalogFile));
  Fill(t.destination, {{700, 4}, {900, 12}}, VolumeState::kFuture);
  const unsigned long long shown = r.m->CopiedSectors();
  t.MoveWorkingCopyToDestinationPlace();
  EXPECT_TRUE(r.Bytes(t.destination) == bytes);
  EXPECT_EQ(r.m->CopiedSectors(), shown);  // not counted in the progress
}

TEST(HfsSpecialFiles, AUserForkCopiedAcrossTheIntersectionBoundCountsOnlyWhatMoves) {
  // Target 3000 sectors up: the source's blocks from 3000 on lie in the
  // intersection area.
  Rig r(3000, 0);
  const BlockRange kept = r.m->Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  ASSERT_FALSE(kept.IsEmpty());
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{20, 6}}, 512);
  PlainFile f(4, *r.m, fork);
  const struct {
    const char* name;
    std::vector<std::pair<unsigned int, unsigned int>> from, to;
    unsigned int counted;
  } cases[] = {
      {"outside the area", {{600, 20}}, {{100, 20}}, 20},
      {"inside the area", {{kept.first + 10, 20}}, {{100, 20}}, 0},
      {"across its first block", {{kept.first - 5, 12}}, {{200, 12}}, 5},
      {"in two extents, one inside", {{700, 8}, {kept.first + 40, 8}}, {{300, 16}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtentsDescriptorArray from, to;
    Fill(from, c.from, VolumeState::kPast);
    Fill(to, c.to, VolumeState::kFuture);
    const std::vector<unsigned char> before = r.Bytes(from);
    const unsigned long long shown = r.m->CopiedSectors();
    f.CopyFileToDestinationPlace(from, to);
    EXPECT_TRUE(r.Bytes(to) == before);
    EXPECT_EQ(r.m->CopiedSectors() - shown, c.counted);
  }
  ExtentsDescriptorArray empty, to;
  Fill(to, {{100, 20}}, VolumeState::kFuture);
  const std::vector<unsigned char> whole(r.disk.Data());
  f.CopyFileToDestinationPlace(empty, to);
  EXPECT_TRUE(r.disk.Data() == whole);
}

TEST(HfsSpecialFiles, ClumpSizeOfTheDestination) {
  Rig r(0, 0, 8);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{100, 3}}, 4096);
  PlainFile f(4, *r.m, fork);
  fork.clumpSize.Set(77);
  f.CorrectClumpSize();
  EXPECT_EQ(fork.clumpSize.Get(), 77u);  // no destination yet
  Fill(f.destination, {{50, 5}}, VolumeState::kFuture);
  f.CorrectClumpSize();
  EXPECT_EQ(fork.clumpSize.Get(), 5u * 4096);
  Fill(f.destination, {{50, 3}, {90, 2}}, VolumeState::kFuture);
  f.CorrectClumpSize();
  EXPECT_EQ(fork.clumpSize.Get(), 65536u);
}

struct Layout {
  const char* name;
  long long shift, growth;
};

TEST(HfsSpecialFiles, ExtentTypesOverTheLayouts) {
  const Layout layouts[] = {{"grow in place", 0, 4096},     {"shrink in place", 0, -2048},
                            {"move +7", 7, 0},             {"move -7", -7, 0},
                            {"move +N with overlap", 3000, 0}, {"move -N with overlap", -1500, 512},
                            {"disjoint partition", 9000, 0}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    Rig r(l.shift, l.growth);
    NoAllocation alloc(6, *r.m, r.source.catalogFork);
    ::hfsplus::tHFSPlusForkData fork{};
    SetFork(fork, {{20, 6}}, 512);
    Tree t(*r.m, alloc, fork);
    const VolumeScheme& s = r.m->Scheme();
    const BlockRange kept = s.Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
    const BlockRange mirrored = s.Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
    if (r.m->IsVolumesNotIntersectReally()) {
      // The last place that stays: ends at the target's blocks minus the
      // header blocks.
      const unsigned int upper = r.m->DestBlockCount() - r.m->VolumeHeaderBlockCount();
      EXPECT_EQ(t.DefineExtentType(Extent(upper - 10, 10)), ExtentType::Movable);
      EXPECT_EQ(t.DefineExtentType(Extent(upper - 10, 11)), ExtentType::UndefinedPlace);
      const BlockRange reserved = s.ReservedArea(VolumeState::kPast);
      const unsigned int lower =
          reserved.first == 0xFFFFFFFFu ? r.m->VolumeHeaderBlockCount() : reserved.last + 1;
      EXPECT_EQ(t.DefineExtentType(Extent(lower, 4)), ExtentType::Movable);
      EXPECT_EQ(t.DefineExtentType(Extent(lower - 1, 4)), ExtentType::UndefinedPlace);
      continue;
    }
    ASSERT_FALSE(kept.IsEmpty());
    EXPECT_EQ(t.DefineExtentType(Extent(kept.first, kept.Length())), ExtentType::Nonmovable);
    EXPECT_EQ(t.DefineExtentType(Extent(kept.last, 1)), ExtentType::Nonmovable);
    if (kept.last + 2 < r.m->SrcBlockCount()) {
      EXPECT_EQ(t.DefineExtentType(Extent(kept.last - 1, 3)), ExtentType::SplittedByIntersectionBound);
    }
    if (kept.first > 2) {
      EXPECT_EQ(t.DefineExtentType(Extent(kept.first - 1, 2)), ExtentType::SplittedByIntersectionBound);
    }
    if (!mirrored.IsEmpty()) {
      EXPECT_EQ(t.DefineExtentType(Extent(mirrored.first, mirrored.Length())), ExtentType::Mirrored);
      if (mirrored.last + 1 < kept.first || mirrored.first > kept.last + 1) {
        EXPECT_EQ(t.DefineExtentType(Extent(mirrored.last, 2)), ExtentType::UndefinedPlace);
      }
    }
    // Outside both areas, if there is such a block.
    for (unsigned int b = r.m->VolumeHeaderBlockCount(); b < r.m->SrcBlockCount(); ++b) {
      const bool inKept = b >= kept.first && b <= kept.last;
      const bool inMirrored = !mirrored.IsEmpty() && b >= mirrored.first && b <= mirrored.last;
      if (inKept || inMirrored) continue;
      EXPECT_EQ(t.DefineExtentType(Extent(b, 1)), ExtentType::UndefinedPlace) << b;
      break;
    }
  }
}

TEST(HfsSpecialFiles, TheWholeForkRuleAndTheCorrectionTable) {
  Rig r(3000, 0);
  NoAllocation alloc(6, *r.m, r.source.catalogFork);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{20, 6}}, 512);
  Tree t(*r.m, alloc, fork);
  const BlockRange kept = r.m->Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const BlockRange mirrored = r.m->Scheme().Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  ASSERT_FALSE(kept.IsEmpty());
  ASSERT_FALSE(mirrored.IsEmpty());
  auto typed = [&](const std::vector<std::pair<unsigned int, unsigned int>>& runs) {
    Fill(t.from, runs, VolumeState::kPast);
    for (unsigned int i = 0; i < t.from.Count(); ++i)
      t.from.SetExtentTypeForIndex(i, t.DefineExtentType(t.from.Extents()[i].descriptor));
    t.CorrectExtentsTypeForWholeFile(t.from);
    std::vector<ExtentType> types;
    for (unsigned int i = 0; i < t.from.Count(); ++i) types.push_back(t.from.ExtentTypeByIndex(i));
    return types;
  };
  const auto U = ExtentType::UndefinedPlace;
  // One extent crossing the area's first block: cut in two at the bound.
  EXPECT_EQ(typed({{kept.first - 3, 10}}), (std::vector<ExtentType>{U, U}));
  EXPECT_EQ(t.from.Run(0), BlockRange(kept.first - 3, kept.first - 1));
  EXPECT_EQ(t.from.Run(1), BlockRange(kept.first, kept.first + 6));
  EXPECT_EQ(t.from.TotalBlocks(), 10u);
  EXPECT_TRUE(t.CorrectFork(100, t.from, t.to));
  EXPECT_EQ(t.ran, "undefined");
  // One inside the intersection, one mirrored: a new place as a whole.
  EXPECT_EQ(typed({{kept.first + 4, 2}, {mirrored.first, 2}}), (std::vector<ExtentType>{U, U}));
  // All of one kind keep their kind.
  EXPECT_EQ(typed({{kept.first + 4, 2}, {kept.first + 9, 2}}),
            (std::vector<ExtentType>{ExtentType::Nonmovable, ExtentType::Nonmovable}));
  EXPECT_TRUE(t.CorrectFork(100, t.from, t.to));
  EXPECT_EQ(t.ran, "nonmovable");
  EXPECT_EQ(typed({{mirrored.first, 3}}), (std::vector<ExtentType>{ExtentType::Mirrored}));
  t.CorrectFork(100, t.from, t.to);
  EXPECT_EQ(t.ran, "mirrored");
  // Types nobody may correct.
  for (ExtentType type : {ExtentType::SplittedByIntersectionBound, ExtentType::Unknown}) {
    Fill(t.from, {{kept.first, 2}}, VolumeState::kPast);
    t.from.SetExtentTypeForIndex(0, type);
    EXPECT_EQ(TextOf([&] { t.CorrectFork(100, t.from, t.to); }),
              "Internal error: Cannot correct extent placement on the destination volume");
  }
  // No overlap at all: the table's first entry.
  Rig d(9000, 0);
  NoAllocation alloc2(6, *d.m, d.source.catalogFork);
  Tree t2(*d.m, alloc2, fork);
  Fill(t2.from, {{100, 4}}, VolumeState::kPast);
  t2.from.SetExtentTypeForIndex(0, t2.DefineExtentType(t2.from.Extents()[0].descriptor));
  EXPECT_FALSE(t2.CorrectFork(100, t2.from, t2.to));
  EXPECT_EQ(t2.ran, "movable");
}

// The bytes of a tree file laid into a list's blocks, and read back.
void Lay(Rig& r, const ExtentsDescriptorArray& list, const std::vector<unsigned char>& file) {
  std::size_t at = 0;
  for (unsigned int i = 0; i < list.Count() && at < file.size(); ++i) {
    const BlockRange run = list.Run(i);
    for (unsigned int b = run.first; b <= run.last && at < file.size(); ++b, at += 512)
      std::memcpy(r.disk.Sector(r.source.firstSector + b), file.data() + at, std::min<std::size_t>(512, file.size() - at));
  }
}

std::vector<unsigned char> Fill(unsigned int n, unsigned char v) { return std::vector<unsigned char>(n, v); }

// A catalog tree made by the editor's test owner: `records` file threads
// in random name order.
std::vector<unsigned char> MakeTree(unsigned short nodeSize, unsigned int nodes, unsigned int records,
                                    unsigned int bunch) {
  std::vector<unsigned char> file = kestrom_test_btree::EmptyTreeFile(nodeSize, nodes);
  kestrom_test_btree::TestCatalogTree t(file, nodeSize, 8, bunch);
  std::vector<unsigned int> ids(records);
  for (unsigned int i = 0; i < records; ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(150));
  for (unsigned int id : ids) {
    const std::u16string name = {u'n', static_cast<char16_t>(u'a' + id % 26), static_cast<char16_t>(u'a' + id / 26 % 26),
                                 static_cast<char16_t>(u'a' + id / 676 % 26)};
    std::vector<unsigned char> key(8 + 2 * name.size());
    Common::StoreBE16(key.data(), static_cast<unsigned short>(6 + 2 * name.size()));
    Common::StoreBE32(key.data() + 2, 16);
    Common::StoreBE16(key.data() + 6, static_cast<unsigned short>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) Common::StoreBE16(key.data() + 8 + 2 * i, name[i]);
    const std::vector<unsigned char> data = Fill(200, static_cast<unsigned char>(id));
    t.AddRecord(key.data(), static_cast<unsigned short>(key.size()), data.data(), 200, 1);
  }
  t.Flush();
  return file;
}

// Runs of odd lengths, so that nodes of two blocks straddle extents.
std::vector<std::pair<unsigned int, unsigned int>> OddRuns(unsigned int first, unsigned int blocks) {
  std::vector<std::pair<unsigned int, unsigned int>> runs;
  unsigned int at = first, left = blocks, len = 3;
  while (left > 0) {
    const unsigned int n = std::min(left, len);
    runs.push_back({at, n});
    at += n + 5;
    left -= n;
    len = len == 3 ? 7 : (len == 7 ? 5 : 3);
  }
  return runs;
}

TEST(HfsSpecialFiles, ABTreeHostReadsAndWritesNodesThatStraddleExtents) {
  // 1 KiB nodes on 512-byte blocks, the fork in runs of 3, 7 and 5 blocks.
  const std::vector<unsigned char> file = MakeTree(1024, 64, 300, 32);
  const unsigned int blocks = static_cast<unsigned int>(file.size() / 512);
  Rig r(9000, 0, 1, 8192);
  NoAllocation alloc(6, *r.m, r.source.catalogFork);
  ::hfsplus::tHFSPlusForkData fork{};
  const auto runs = OddRuns(1000, blocks);
  ASSERT_GT(runs.size(), 8u);
  SetFork(fork, std::vector<std::pair<unsigned int, unsigned int>>(runs.begin(), runs.begin() + 8), 512);
  fork.totalBlocks.Set(blocks);
  fork.logicalSize.Set(file.size());
  Tree t(*r.m, alloc, fork, 1024);
  Fill(t.current, runs, VolumeState::kPast);  // the overflow extents appended
  Lay(r, t.current, file);
  t.LoadHeader();
  t.LoadMap();
  ASSERT_TRUE(t.IsTreeLoaded());
  ASSERT_EQ(t.TotalNodes(), file.size() / 1024);
  // Every node in use reads as the file has it (the free ones fail the
  // load check, as they are zero).
  unsigned int straddling = 0;
  for (unsigned int n = 1; n < t.TotalNodes(); ++n) {
    if (!t.Map().bits.Get(n)) continue;
    const unsigned int b = n * 2;
    if (t.current.ExtractExtentPartByBlockIndex(b).Length() == 1) ++straddling;
    resizer::hfsplus::EditorNodeBlock& node = t.Node(n);
    ASSERT_EQ(std::memcmp(node.RawData(), file.data() + n * 1024, 1024), 0) << "node " << n;
  }
  EXPECT_GT(straddling, 3u);

  // The working copy elsewhere, also in odd runs; edits go there only.
  Fill(t.working, OddRuns(4000, blocks), VolumeState::kPast);
  t.MakeWorkingCopy();
  const std::vector<unsigned char> before(r.disk.Data());
  unsigned int edited = 0;
  for (unsigned int n = 1; n < t.TotalNodes() && edited == 0; ++n) {
    if (!t.Map().bits.Get(n) || t.working.ExtractExtentPartByBlockIndex(n * 2).Length() != 1) continue;
    resizer::hfsplus::EditorNodeBlock& node = t.Node(n);
    if (node.Kind() != resizer::hfsplus::kLeafNode || node.NumRecords() < 2) continue;
    node.DeleteRecord(0);
    node.SetAsModified(true);
    edited = n;
  }
  ASSERT_NE(edited, 0u);
  std::vector<unsigned char> expected = file;
  std::memcpy(expected.data() + edited * 1024, t.Node(edited).RawData(), 1024);
  // A map byte 0x01 in memory (node 0 in use) goes to the disk as 0x80.
  t.Map().modified = true;
  t.Flush();
  std::vector<unsigned char> back;
  for (unsigned int i = 0; i < t.working.Count(); ++i)
    for (unsigned int b = t.working.Run(i).first; b <= t.working.Run(i).last; ++b)
      back.insert(back.end(), r.disk.Sector(r.source.firstSector + b), r.disk.Sector(r.source.firstSector + b) + 512);
  back.resize(file.size());
  EXPECT_TRUE(back == expected);
  EXPECT_EQ(back[248] & 0x80, 0x80);
  // The current place is as it was.
  std::vector<unsigned char> now;
  for (unsigned int i = 0; i < t.current.Count(); ++i)
    for (unsigned int b = t.current.Run(i).first; b <= t.current.Run(i).last; ++b)
      now.insert(now.end(), r.disk.Sector(r.source.firstSector + b), r.disk.Sector(r.source.firstSector + b) + 512);
  now.resize(file.size());
  EXPECT_TRUE(now == file);

  // Growth by a clump of four nodes: the file gets its blocks from the
  // allocation, the header counts the nodes as free.
  const unsigned int total = t.HeaderRecord().totalNodes.Get(), free = t.HeaderRecord().freeNodes.Get();
  fork.clumpSize.Set(4 * 1024);
  alloc.next = 7000;
  t.AllocateNewUnusedNodesBunch();
  EXPECT_EQ(t.HeaderRecord().totalNodes.Get(), total + 4);
  EXPECT_EQ(t.HeaderRecord().freeNodes.Get(), free + 4);
  EXPECT_EQ(t.TotalNodes(), total + 4);
  EXPECT_EQ(fork.totalBlocks.Get(), blocks + 8);
  EXPECT_EQ(fork.logicalSize.Get(), file.size() + 4096);
  EXPECT_EQ(fork.extents.extent[0].startBlock.Get(), 4000u);
  EXPECT_EQ(t.working.Run(t.working.Count() - 1), BlockRange(7000, 7007));
}

TEST(HfsSpecialFiles, ABTreeHostWritesTheMapNodesItLoaded) {
  // 512-byte nodes: past 2,048 nodes the map has a map node.
  const std::vector<unsigned char> file = MakeTree(512, 64, 4200, 256);
  const unsigned int blocks = static_cast<unsigned int>(file.size() / 512);
  Rig r(0, 0, 1, 8192);
  NoAllocation alloc(6, *r.m, r.source.catalogFork);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{100, blocks / 2}, {200 + blocks / 2, blocks - blocks / 2}}, 512);
  Tree t(*r.m, alloc, fork);
  Lay(r, t.current, file);
  t.LoadHeader();
  t.LoadMap();
  ASSERT_GE(t.Map().HolderCount(), 2u);
  t.working = t.current;
  t.workingCopyMade = 1;
  // Free a node in the map node's range and flush: only that bit changes.
  unsigned int freed = 0;
  for (unsigned int n = t.TotalNodes() - 1; n > 2048; --n)
    if (t.Map().bits.Get(n)) {
      freed = n;
      break;
    }
  ASSERT_NE(freed, 0u);
  t.Map().bits.SetRange(freed, freed + 1, false);
  t.Map().modified = true;
  t.Flush();
  EXPECT_FALSE(t.Map().modified);
  std::vector<unsigned char> back;
  for (unsigned int i = 0; i < t.current.Count(); ++i)
    for (unsigned int b = t.current.Run(i).first; b <= t.current.Run(i).last; ++b)
      back.insert(back.end(), r.disk.Sector(r.source.firstSector + b), r.disk.Sector(r.source.firstSector + b) + 512);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < file.size(); ++i) differ += back[i] != file[i];
  EXPECT_EQ(differ, 1u);
  // The map node holds node `freed` at bit (freed - 2048 * 8 bits of the
  // header's record) of its record: the bit is now clear on disk.
  const unsigned int holder = t.Map().Holder(1);
  const unsigned int bit = freed - (512 - 256) * 8;
  EXPECT_EQ(back[holder * 512 + 14 + bit / 8] & (0x80 >> (bit % 8)), 0);
  EXPECT_NE(file[holder * 512 + 14 + bit / 8] & (0x80 >> (bit % 8)), 0);
}

TEST(HfsSpecialFiles, TreeShapeAndIndexRecordHelpers) {
  unsigned char buffer[16] = {};
  Tree::ChangeNodeIndexInBuffer(buffer, sizeof(buffer), 7, 0x01020304);
  EXPECT_EQ(Common::LoadBE32(buffer + 8), 0x01020304u);
  EXPECT_EQ(TextOf([&] { Tree::ChangeNodeIndexInBuffer(buffer, 12, 9, 5); }),
            "Internal error: Buffer has no free space");
  Tree::ChangeNodeIndexInBuffer(buffer, sizeof(buffer), 0, 5);  // nothing
  EXPECT_EQ(Common::LoadBE32(buffer + 8), 0x01020304u);
  const unsigned char key[] = {0, 4, 1, 2, 3, 4};
  unsigned char out[8] = {};
  Tree::ChangeKeyInBuffer(out, sizeof(out), key);
  EXPECT_EQ(std::memcmp(out, key, 6), 0);
  EXPECT_EQ(TextOf([&] { Tree::ChangeKeyInBuffer(out, 5, key); }), "Internal error: Buffer has no free space");
  const unsigned char none[] = {0xFF, 0xFE, 9};
  unsigned char untouched[4] = {};
  Tree::ChangeKeyInBuffer(untouched, 1, none);
  EXPECT_EQ(untouched[0], 0);

  // The shape questions on a tree of depth 2 or more.
  const std::vector<unsigned char> file = MakeTree(1024, 64, 300, 32);
  Rig r(9000, 0, 1, 8192);
  NoAllocation alloc(6, *r.m, r.source.catalogFork);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{1000, static_cast<unsigned int>(file.size() / 512)}}, 512);
  Tree t(*r.m, alloc, fork, 1024);
  Lay(r, t.current, file);
  t.LoadHeader();
  t.LoadMap();
  const auto& rec = t.HeaderRecord();
  const signed char depth = static_cast<signed char>(rec.treeDepth.Get());
  ASSERT_GE(depth, 2);
  EXPECT_EQ(t.LastNodeIndexForHeight(1), rec.lastLeafNode.Get());
  EXPECT_EQ(t.LastNodeIndexForHeight(static_cast<signed char>(depth + 1)), rec.rootNode.Get());
  EXPECT_EQ(t.LastNodeIndexForHeight(depth), rec.rootNode.Get());
  EXPECT_EQ(TextOf([&] { t.LastNodeIndexForHeight(0); }), "Internal error: Invalid btree level");
  EXPECT_FALSE(t.IsBTreeNeedNewRoot());
  EXPECT_FALSE(t.IsRootNodeHeightHasMoreThanOneNode());
  resizer::hfsplus::RecordPosition absent;
  EXPECT_TRUE(t.IsPositionContainsLastRecordOnHeight(absent, 1));
  const unsigned int last = rec.lastLeafNode.Get();
  resizer::hfsplus::RecordPosition end(last, t.Node(last).NumRecords()), inside(last, 0);
  EXPECT_TRUE(t.IsPositionContainsLastRecordOnHeight(end, 1));
  EXPECT_FALSE(t.IsPositionContainsLastRecordOnHeight(inside, 1));
  // A tree without blocks loads nothing and flushes nothing.
  ::hfsplus::tHFSPlusForkData empty{};
  Tree e(*r.m, alloc, empty);
  e.LoadHeader();
  e.LoadMap();
  EXPECT_FALSE(e.IsTreeLoaded());
  EXPECT_NO_THROW(e.Flush());
}

using Allocation = resizer::hfsplus::RelocatedAllocationFile;

TEST(HfsAllocationFile, CountingAndMarking) {
  Rig r(3000, 0);  // the intersection area ends a few blocks before the source's end
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{50, 1}}, 512);
  Allocation a(*r.m, fork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  const BlockRange kept = r.m->Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  ASSERT_LT(kept.last + 2, r.m->SrcBlockCount());
  a.SizeTargetBitmap(a.sourceAllocationBlocks, VolumeState::kPast);
  // Used in the source only: a user block; also marked as metadata: not.
  used.SetRange(100, 110, true);
  used.SetRange(kept.first + 5, kept.first + 9, true);
  used.SetRange(kept.last + 1, kept.last + 3, true);
  a.targetBitmap.SetRange(105, 107, true);
  a.targetBitmap.SetRange(200, 201, true);  // in the target only: counts too
  EXPECT_EQ(a.CountUserBlocks(0, 4096), 8u + 1 + 4 + 2);
  EXPECT_EQ(a.CountUserBlocks(100, 105), 5u);
  EXPECT_EQ(a.CountUserBlocks(5000, 9000), 0u);
  // Blocks inside the intersection area are not copied.
  EXPECT_EQ(a.CountUserBlocksThatWillBeCopied(), 8u + 1 + 2);
  // Counting a special file marks its blocks as metadata.
  ::hfsplus::tHFSPlusForkData cat{};
  SetFork(cat, {{300, 4}, {400, 2}}, 512);
  PlainFile f(4, *r.m, cat);
  EXPECT_EQ(a.CountBlocksFor(f), 6u);
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 300, 410), 6u);

  // Free space of a target whose bitmap is shorter than its blocks.
  a.targetBitmap.Init(1000, 0);
  a.targetBitmap.SetRange(0, 10, true);
  EXPECT_EQ(a.CountFreeSpace(VolumeState::kFuture), r.m->DestBlockCount() - 10);
  EXPECT_EQ(a.CountFreeSpace(VolumeState::kPast), r.m->SrcBlockCount() - 16);

  // A past extent half in the intersection area: all of it in the source's
  // bitmap, only the inner half, renumbered, in the target's.
  a.SizeTargetBitmap(a.targetAllocationBlocks, VolumeState::kFuture);
  used.SetRange(0, used.Count(), false);
  a.SetInBitmapFor(Extent(kept.first - 4, 8), true, VolumeState::kPast);
  EXPECT_EQ(resizer::SimpleCount(used, 0, used.Count()), 8u);
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 0, a.targetBitmap.Count()), 4u);
  const unsigned int renumbered = r.m->ConvertPastVolumeBlockToFutureVolume(kept.first);
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, renumbered, renumbered + 4), 4u);
  // And back from the target's side: given back in both.
  a.SetInBitmapFor(Extent(renumbered, 4), false, VolumeState::kFuture);
  EXPECT_EQ(resizer::SimpleCount(used, 0, used.Count()), 4u);
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 0, a.targetBitmap.Count()), 0u);
  // An extent past either volume names its start; it has no byte there.
  EXPECT_DAMAGE(a.SetInBitmapFor(Extent(r.m->DestBlockCount() - 1, 2), true, VolumeState::kFuture),
                resizer::InvalidBlockList::kCode,
                "Invalid block list: extent " + std::to_string(r.m->DestBlockCount() - 1) +
                    ": Extent is corrupted: 2 blocks past a volume of " + std::to_string(r.m->DestBlockCount()),
                resizer::kDamageNoOffset);
  EXPECT_DAMAGE(a.SetInBitmapFor(Extent(r.m->SrcBlockCount() - 1, 2), true, VolumeState::kPast),
                resizer::InvalidBlockList::kCode,
                "Invalid block list: extent " + std::to_string(r.m->SrcBlockCount() - 1) +
                    ": Extent is corrupted: 2 blocks past a volume of " + std::to_string(r.m->SrcBlockCount()),
                resizer::kDamageNoOffset);
  // A special file's blocks leave the source's bitmap.
  used.SetRange(300, 410, true);
  a.ExcludeSpecialFileFromInitialBitmap(f);
  EXPECT_EQ(resizer::SimpleCount(used, 300, 410), 110u - 6);
}

TEST(HfsAllocationFile, TheBitmapIsWrittenInDiskBitOrder) {
  Rig r(9000, 0);
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{50, 1}}, 512);
  Allocation a(*r.m, fork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  EXPECT_DAMAGE(a.Flush(), resizer::InvalidBlockList::kCode,
                "Invalid block list: allocation file 6: Special file of the volume is corrupted",
                ::hfsplus::kVolumeHeaderOffset + offsetof(::hfsplus::tHFSPlusVolumeHeader, allocationFile));
  a.targetBitmap.SetRange(0, 2, true);
  a.targetBitmap.SetRange(9, 10, true);
  Fill(a.destination, {{700, a.targetAllocationBlocks}}, VolumeState::kFuture);
  a.Flush();
  const unsigned char* at = r.disk.Sector(r.target.firstSector + 700);
  EXPECT_EQ(at[0], 0xC0);
  EXPECT_EQ(at[1], 0x40);
  a.CorrectSize();
  EXPECT_EQ(fork.totalBlocks.Get(), a.targetAllocationBlocks);
  EXPECT_EQ(fork.logicalSize.Get(), a.targetAllocationBlocks * 512ull);
}

TEST(HfsAllocationFile, UserDataThatKeepTheirPlaceAreCopied) {
  // Disjoint partitions: kept runs go to the same block numbers.
  {
    Rig r(9000, 0);
    resizer::Bitmap used;
    used.Init(r.m->SrcBlockCount(), 0);
    ::hfsplus::tHFSPlusForkData fork{};
    SetFork(fork, {{50, 1}}, 512);
    Allocation a(*r.m, fork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
    a.keptBitmap.SetRange(100, 140, true);
    a.keptBitmap.SetRange(300, 301, true);
    ExtentsDescriptorArray src, dst;
    Fill(src, {{100, 40}, {300, 1}}, VolumeState::kPast);
    Fill(dst, {{100, 40}, {300, 1}}, VolumeState::kFuture);
    const std::vector<unsigned char> before = r.Bytes(src);
    a.MoveUserDataOnDestinationVolume();
    EXPECT_TRUE(r.Bytes(dst) == before);
    EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 0, a.targetBitmap.Count()), 41u);
  }
  // A move by 3,000 sectors with overlap: mirrored runs move, the
  // intersection area is not touched.
  Rig r(3000, 0);
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{50, 1}}, 512);
  Allocation a(*r.m, fork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  const BlockRange past = r.m->Scheme().Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  const BlockRange future = r.m->Scheme().Limits(VolumeAreaType::kMirrored, VolumeState::kFuture);
  const BlockRange kept = r.m->Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  ASSERT_FALSE(past.IsEmpty());
  ASSERT_EQ(a.mirroredBitmap.Count(), past.Length());
  a.mirroredBitmap.SetRange(10, 30, true);
  a.mirroredBitmap.SetRange(past.Length() - 5, past.Length(), true);
  ExtentsDescriptorArray src, dst, inside;
  Fill(src, {{past.first + 10, 20}, {past.last - 4, 5}}, VolumeState::kPast);
  Fill(dst, {{future.first + 10, 20}, {future.last - 4, 5}}, VolumeState::kFuture);
  Fill(inside, {{kept.first, kept.Length()}}, VolumeState::kPast);
  const std::vector<unsigned char> before = r.Bytes(src), untouched = r.Bytes(inside);
  a.MoveUserDataOnDestinationVolume();
  EXPECT_TRUE(r.Bytes(dst) == before);
  EXPECT_TRUE(r.Bytes(inside) == untouched);
}

// One free-space area of the scheme's list, and every other block busy.
void OnlyArea(Rig& r, int kind, VolumeState state, const BlockRange& area) {
  auto& spaces = r.m->Scheme().freeSpace[kind][state].spaces;
  spaces.Clear();
  resizer::hfsplus::FreeSpace f;
  f.limits = area;
  f.state = state;
  spaces.Add(f);
}

void FreeRuns(resizer::Bitmap& b, const std::vector<std::pair<unsigned int, unsigned int>>& runs) {
  b.SetRange(0, b.Count(), true);
  for (const auto& run : runs) b.SetRange(run.first, run.first + run.second, false);
}

std::vector<std::pair<unsigned int, unsigned int>> RunsOf(const ExtentsDescriptorArray& list) {
  std::vector<std::pair<unsigned int, unsigned int>> out;
  for (unsigned int i = 0; i < list.Count(); ++i) out.push_back({list.Run(i).first, list.Run(i).Length()});
  return out;
}

TEST(HfsPlacement, RegionsCandidatesAndRefusals) {
  Rig r(3000, 0);  // overlapping: the future state searches the target's bitmap
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{50, 1}}, 512);
  Allocation a(*r.m, fork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  using Runs = std::vector<std::pair<unsigned int, unsigned int>>;
  const Runs free3105 = {{500, 3}, {510, 10}, {530, 5}};
  OnlyArea(r, 0, VolumeState::kFuture, {400, 900});
  OnlyArea(r, 1, VolumeState::kFuture, {400, 900});
  const unsigned int startup = 7;
  struct Row {
    const char* name;
    unsigned int id, blocks;
    Runs expected;
  } rows[] = {
      {"5 blocks: the first 5 of the 10-block run", startup, 5, {{510, 5}}},
      {"12 blocks: the 10-block run and 2 of the 3-block run", startup, 12, {{500, 2}, {510, 10}}},
      {"more than is free: nothing", startup, 19, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreeRuns(a.targetBitmap, free3105);
    const unsigned long long busy = resizer::SimpleCount(a.targetBitmap, 0, a.targetBitmap.Count());
    ExtentsDescriptorArray out;
    a.Defragment(row.blocks, out, VolumeState::kFuture, row.id, Allocation::kNoGranule);
    EXPECT_EQ(RunsOf(out), row.expected);
    unsigned long long taken = 0;
    for (const auto& e : row.expected) taken += e.second;
    // Every block handed out is marked; a refusal gives every block back.
    EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 0, a.targetBitmap.Count()), busy + taken);
  }
  // A user fork takes first fit: 3 blocks, then 2.
  FreeRuns(a.targetBitmap, {{500, 3}, {510, 10}});
  ExtentsDescriptorArray user;
  a.Defragment(5, user, VolumeState::kFuture, 100);
  EXPECT_EQ(RunsOf(user), (Runs{{500, 3}, {510, 2}}));
  // A special file ID asks nothing of the user-fork allocation.
  ExtentsDescriptorArray none;
  a.Defragment(5, none, VolumeState::kFuture, 4);
  EXPECT_EQ(none.Count(), 0u);
  // Not enough room for a user fork: empty, every block back.
  FreeRuns(a.targetBitmap, {{500, 3}});
  ExtentsDescriptorArray big;
  a.Defragment(5, big, VolumeState::kFuture, 100);
  EXPECT_EQ(big.Count(), 0u);
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 500, 503), 0u);

  // Granules: 2 blocks out of a 5-block run gives 4; a 1-block run is skipped.
  FreeRuns(a.targetBitmap, {{500, 1}, {510, 5}});
  unsigned int remaining = 0;
  EXPECT_EQ(a.FindFreeSpaceRegion(100, remaining, {400, 900}, VolumeState::kFuture, 2), 510u);
  EXPECT_EQ(remaining, 96u);
  EXPECT_EQ(a.FindFreeSpaceRegion(0, remaining, {400, 900}, VolumeState::kFuture, 2), 0xFFFFFFFFu);
  EXPECT_EQ(a.FindFreeSpaceRegion(5, remaining, {}, VolumeState::kFuture, 2), 0xFFFFFFFFu);

  // The journal placed in two pieces is refused and gives its blocks back.
  r.m->Context() = {29, 30};
  FreeRuns(a.targetBitmap, free3105);
  ExtentsDescriptorArray journal;
  a.Defragment(12, journal, VolumeState::kFuture, 30, Allocation::kNoGranule);
  EXPECT_EQ(journal.Count(), 0u);
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, 500, 540), 40u - 18);
  // In one piece it is placed.
  a.Defragment(8, journal, VolumeState::kFuture, 30, Allocation::kNoGranule);
  EXPECT_EQ(RunsOf(journal), (Runs{{510, 8}}));
  // A B-tree file without granule.
  ExtentsDescriptorArray tree;
  EXPECT_EQ(TextOf([&] { a.Defragment(4, tree, VolumeState::kFuture, 4, Allocation::kNoGranule); }),
            "Internal error: Invalid file ID");
}

TEST(HfsPlacement, AGrowingTreeInTheSourceNumberingIsCopiedThere) {
  // Overlapping volumes: the catalog has no working copy on the target yet,
  // so its list is numbered in the source.
  Rig r(3000, 0);
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData allocFork{};
  SetFork(allocFork, {{50, 1}}, 512);
  Allocation a(*r.m, allocFork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{600, 6}, {620, 4}}, 512);
  Tree t(*r.m, a, fork);
  OnlyArea(r, 0, VolumeState::kPast, {590, 700});
  FreeRuns(used, {{606, 14}, {624, 40}});
  used.SetRange(600, 606, true);
  used.SetRange(620, 624, true);
  const std::vector<unsigned char> before = r.Bytes(t.current);
  a.AllocateNewPlaceFor(t, 4);
  ASSERT_EQ(t.current.State(), VolumeState::kPast);
  EXPECT_EQ(t.current.TotalBlocks(), 14u);
  const std::vector<unsigned char> after = r.Bytes(t.current);
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // Its blocks are the only ones it holds now.
  EXPECT_EQ(resizer::SimpleCount(used, 590, 701), (701u - 590 - 14 - 40) - 10 + 14);
  // No room left for another clump of 60 blocks.
  EXPECT_EQ(TextOf([&] { a.AllocateNewPlaceFor(t, 60); }), "Internal error: Destination volume is too low");
  EXPECT_EQ(t.current.TotalBlocks(), 14u);
}

TEST(HfsPlacement, WorkingPlacesAndDestinations) {
  Rig r(9000, 0);  // disjoint: the working place is on the target
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData allocFork{};
  SetFork(allocFork, {{50, 1}}, 512);
  Allocation a(*r.m, allocFork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{600, 4}}, 512);
  PlainFile startup(7, *r.m, fork);
  a.DefineWorkingPlaceFor(startup);
  ASSERT_EQ(startup.working.Count(), 1u);
  EXPECT_EQ(startup.working.State(), VolumeState::kFuture);
  EXPECT_EQ(startup.working.TotalBlocks(), 4u);
  // Nothing free on the target: no working place for a disjoint resize.
  PlainFile other(7, *r.m, fork);
  a.targetBitmap.SetRange(0, a.targetBitmap.Count(), true);
  used.SetRange(0, used.Count(), true);
  EXPECT_EQ(TextOf([&] { a.DefineWorkingPlaceFor(other); }), "Internal error: Destination volume is too low");
  // A working copy on the file's designated place becomes its destination.
  const BlockRange place = r.m->GetPlaceInFutureFor(SpecialFileType::Catalog);
  ASSERT_FALSE(place.IsEmpty());
  ::hfsplus::tHFSPlusForkData cat{};
  SetFork(cat, {{700, place.Length()}}, 512);
  PlainFile catalog(4, *r.m, cat);
  Fill(catalog.working, {{place.first, place.Length()}}, VolumeState::kFuture);
  a.DefineDestinationPlaceFor(catalog);
  EXPECT_EQ(RunsOf(catalog.destination), RunsOf(catalog.working));
  EXPECT_TRUE(a.IsSpecialFilePlacedOnReservedSpace(catalog, catalog.destination));
  EXPECT_TRUE(a.IsWholyPlacedOnDestinationVolume(catalog.working));
}

TEST(HfsPlacement, ForkCorrectionsByExtentType) {
  using Runs = std::vector<std::pair<unsigned int, unsigned int>>;
  // Overlapping by 3,000 sectors: nonmovable, mirrored and undefined forks.
  Rig r(3000, 0);
  resizer::Bitmap used;
  used.Init(r.m->SrcBlockCount(), 0);
  ::hfsplus::tHFSPlusForkData allocFork{};
  SetFork(allocFork, {{50, 1}}, 512);
  Allocation a(*r.m, allocFork, used, r.m->SrcBlockCount(), r.m->DestBlockCount());
  ::hfsplus::tHFSPlusForkData fork{};
  SetFork(fork, {{20, 6}}, 512);
  Tree t(*r.m, a, fork);
  t.real = true;
  const BlockRange kept = r.m->Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const BlockRange mirrored = r.m->Scheme().Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  auto correct = [&](const Runs& runs) {
    Fill(t.from, runs, VolumeState::kPast);
    for (unsigned int i = 0; i < t.from.Count(); ++i)
      t.from.SetExtentTypeForIndex(i, t.DefineExtentType(t.from.Extents()[i].descriptor));
    t.CorrectExtentsTypeForWholeFile(t.from);
    t.to.Clear();
    return t.CorrectFork(100, t.from, t.to);
  };
  // Nonmovable: renumbered, marked in the target.
  EXPECT_TRUE(correct({{kept.first + 10, 4}}));
  EXPECT_EQ(t.ran, "nonmovable");
  const unsigned int moved = r.m->ConvertPastVolumeBlockToFutureVolume(kept.first + 10);
  EXPECT_EQ(RunsOf(t.to), (Runs{{moved, 4}}));
  EXPECT_EQ(resizer::SimpleCount(a.targetBitmap, moved, moved + 4), 4u);
  // Mirrored: marked in the mirrored bitmap from the area's start.
  EXPECT_TRUE(correct({{mirrored.first + 3, 5}}));
  EXPECT_EQ(t.ran, "mirrored");
  EXPECT_EQ(resizer::SimpleCount(a.mirroredBitmap, 3, 8), 5u);
  EXPECT_EQ(t.to.TotalBlocks(), 5u);
  // Undefined place: a fork across the intersection bound gets new room on
  // the target and is copied there at once.
  OnlyArea(r, 1, VolumeState::kFuture, {200, 400});
  ExtentsDescriptorArray whole;
  Fill(whole, {{kept.first - 3, 8}}, VolumeState::kPast);
  const std::vector<unsigned char> bytes = r.Bytes(whole);
  used.SetRange(kept.first - 3, kept.first + 5, true);
  EXPECT_TRUE(correct({{kept.first - 3, 8}}));
  EXPECT_EQ(t.ran, "undefined");
  EXPECT_EQ(t.to.TotalBlocks(), 8u);
  EXPECT_TRUE(r.Bytes(t.to) == bytes);
  EXPECT_EQ(resizer::SimpleCount(used, kept.first - 3, kept.first + 5), 0u);
  // No room: refused before anything is written.
  a.targetBitmap.SetRange(200, 401, true);
  const std::vector<unsigned char> disk(r.disk.Data());
  EXPECT_EQ(TextOf([&] { correct({{kept.first - 3, 8}}); }), "Internal error: Destination volume is too low");
  EXPECT_TRUE(r.disk.Data() == disk);

  // Disjoint: a movable fork keeps its numbers and is marked as kept.
  Rig d(9000, 0);
  resizer::Bitmap used2;
  used2.Init(d.m->SrcBlockCount(), 0);
  Allocation a2(*d.m, allocFork, used2, d.m->SrcBlockCount(), d.m->DestBlockCount());
  Tree t2(*d.m, a2, fork);
  t2.real = true;
  Fill(t2.from, {{300, 7}}, VolumeState::kPast);
  t2.from.SetExtentTypeForIndex(0, t2.DefineExtentType(t2.from.Extents()[0].descriptor));
  EXPECT_FALSE(t2.CorrectFork(100, t2.from, t2.to));
  EXPECT_EQ(t2.ran, "movable");
  EXPECT_EQ(RunsOf(t2.to), (Runs{{300, 7}}));
  EXPECT_EQ(resizer::SimpleCount(a2.keptBitmap, 300, 307), 7u);
}

}  // namespace
