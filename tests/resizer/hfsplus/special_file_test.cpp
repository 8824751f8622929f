// The special files of a resize on a byte model of the disk: which IDs are
// special (per resize, on two threads at once), the size check, comparing
// places, the working copy and the copies to the target, the clump size, and
// the classification of extents over layouts of one disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "resizer/hfsplus/special_file.h"
#include "testing/fdisk_disks.h"

namespace {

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
using resizer::hfsplus::SpecialFile;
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
    for (auto& b : disk.Data()) b = static_cast<unsigned char>(random());
    source.Place(&disk, 2048, sectors, perBlock);
    target.Place(&disk, static_cast<unsigned long long>(2048 + shift),
                 static_cast<unsigned long long>(static_cast<long long>(sectors) + growth), perBlock);
    source.dataClumpSize = 65536;
    SetFork(source.catalogFork, {{20, 6}}, 512ull * perBlock);
    SetFork(source.extentsFork, {{40, 2}}, 512ull * perBlock);
    SetOverlap(source, target, static_cast<unsigned int>(source.BytesToBlocks(1536)));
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

class PlainFile : public SpecialFile {
 public:
  using SpecialFile::SpecialFile;
  void Flush() override {}
};

class NoAllocation : public resizer::hfsplus::VolumeBitmapConverter {
 public:
  using VolumeBitmapConverter::VolumeBitmapConverter;
  void Flush() override {}
  void DefineDestinationPlaceFor(SpecialFile&) override {}
  void AllocateNewPlaceFor(resizer::hfsplus::SpecialFileConvertor&, unsigned int) override {}
  void Defragment(unsigned int, ExtentsDescriptorArray&, VolumeState, unsigned int, unsigned int) override {}
  void Defragment(unsigned int, ExtentsDescriptorArray&, VolumeState, unsigned int) override {}
  unsigned int FindFreeSpaceRegion(unsigned int, unsigned int&, const BlockRange&, VolumeState,
                                   unsigned int) override {
    return 0xFFFFFFFFu;
  }
};

// A B-tree file whose corrections only say which one ran.
class Tree : public resizer::hfsplus::SpecialFileWithBTree {
 public:
  Tree(HFSPlusRawVolumeManipulator& m, resizer::hfsplus::VolumeBitmapConverter& c, ::hfsplus::tHFSPlusForkData& f)
      : SpecialFileWithBTree(4, m, c, f, 512, 4, 516, 248) {}
  std::string ran;
  bool CorrectMovableExtentFork(unsigned int, ExtentsDescriptorArray&, ExtentsDescriptorArray&) override {
    ran = "movable";
    return false;
  }
  bool CorrectNonmovableExtentFork(unsigned int, ExtentsDescriptorArray&, ExtentsDescriptorArray&) override {
    ran = "nonmovable";
    return true;
  }
  bool CorrectMirroredExtentFork(unsigned int, ExtentsDescriptorArray&, ExtentsDescriptorArray&) override {
    ran = "mirrored";
    return true;
  }
  bool CorrectUndefinedPlaceExtentFork(unsigned int, ExtentsDescriptorArray&, ExtentsDescriptorArray&) override {
    ran = "undefined";
    return true;
  }
  void Flush() override {}
  void PrepareUserDataForMovingAndCorrectBTree() override {}
  void CorrectForkPlacement(unsigned int, unsigned char, ::hfsplus::tHFSPlusForkData&) override {}
  void InitNodeDescription(unsigned int) override {}
  void LoadNode(unsigned int, resizer::hfsplus::TemplatePtr<resizer::hfsplus::NodeBlock>&) override {}
  void AllocateNewUnusedNodesBunch() override {}
  resizer::hfsplus::RecordPosition FindPositionByKey(const unsigned char*, unsigned short, signed char) override {
    return {};
  }
  bool IsPositionContainsLastRecordOnHeight(resizer::hfsplus::RecordPosition&, signed char) override { return false; }
  void UpdateNodeKeyLimits(unsigned int) override {}
  bool IsBTreeNeedNewRoot() override { return false; }
  bool IsRootNodeHeightHasMoreThanOneNode() override { return false; }
  void MakeRootNode(unsigned int, unsigned int, resizer::hfsplus::RecordBufferArray&) override {}
  unsigned int LastNodeIndexForHeight(signed char) override { return 0; }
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
  for (const auto& row : fixed) EXPECT_EQ(SpecialFile::SpecialFileTypeById(row.id, none), row.type) << row.id;
  // While the journal IDs are 0, no ID is a journal file, 0 included.
  EXPECT_EQ(SpecialFile::SpecialFileTypeById(0, none), SpecialFileType::NotSpecial);

  // Two resizes at once, each over its own volumes, whose journal files
  // have other IDs: each classifies by its own.
  Rig a(3000, 0), b(0, 2048);
  a.m->Context() = {18, 19};
  b.m->Context() = {23, 24};
  std::vector<SpecialFileType> seenA(64), seenB(64);
  auto classify = [](const HFSPlusRawVolumeManipulator& m, std::vector<SpecialFileType>& seen) {
    for (int round = 0; round < 2000; ++round)
      for (unsigned int id = 0; id < seen.size(); ++id) seen[id] = SpecialFile::SpecialFileTypeById(id, m.Context());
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
  EXPECT_EQ(TextOf([&] { PlainFile f(4, *r.m, fork); }), "Internal error: Special file of the volume is corrupted");
  // Larger than 4 GiB, exactly its blocks: accepted.
  SetFork(fork, {{100, 0x00200000}}, 4096);
  EXPECT_GT(fork.logicalSize.Get(), 0xFFFFFFFFull);
  EXPECT_NO_THROW(PlainFile(4, *r.m, fork));

  // Eight inline extents that hold fewer blocks than the fork has.
  SetFork(fork, {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}, {70, 1}, {80, 1}}, 4096);
  EXPECT_FALSE(SpecialFile::IsForkHasMoreThanEightExtents(fork));
  fork.totalBlocks.Set(9);
  EXPECT_TRUE(SpecialFile::IsForkHasMoreThanEightExtents(fork));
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
  EXPECT_EQ(TextOf([&] { t.MoveWorkingCopyToDestinationPlace(); }),
            "Internal error: Special file of the volume is corrupted");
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

}  // namespace
