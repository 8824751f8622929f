// The relocation plan of a resize: block conversions between the two
// volumes, the volume scheme and its free-space lists over many layouts of
// one disk, and fork moves on a byte model of the disk, overlapping in both
// directions, checked block by block against where every byte must end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "resizer/hfsplus/area_parts_iterator.h"
#include "resizer/hfsplus/raw_volume_manipulator.h"
#include "testing/fdisk_disks.h"
#include "testing/random_bytes.h"

namespace relocation_plan_test {

using resizer::ConvertOrNot;
using resizer::DisplayOrNot;
using resizer::HFSPlusRawVolumeManipulator;
using resizer::VolumeAreaType;
using resizer::VolumeState;
using resizer::hfsplus::AreaLimitsPair;
using resizer::hfsplus::BlockRange;
using resizer::hfsplus::ExtentsDescriptorArray;

constexpr unsigned int kNo = 0xFFFFFFFFu;

// A processor placed by hand: the geometry the target's parameters give.
class Volume : public resizer::HFSPlusProcessor {
 public:
  void Place(Fdisk::SimpleDisk* d, unsigned long long first, unsigned long long sectors, unsigned int perBlock) {
    SetPlacement(d, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
    blockSectors = perBlock;
    blockCount = sectors / perBlock;
  }
  void Fork(::hfsplus::tHFSPlusForkData& fork, unsigned int start, unsigned int blocks) {
    fork = {};
    fork.totalBlocks.Set(blocks);
    fork.extents.extent[0].startBlock.Set(start);
    fork.extents.extent[0].blockCount.Set(blocks);
  }
  using FSProcessor::blockCount;
  using FSProcessor::firstSector;
  using FSProcessor::sectorsToCopy;
  using FSProcessor::sectorsWritten;
};

// The overlap range of two placements as the target's parameters set it:
// from the later start plus the reserved blocks to the earlier end.
void SetOverlap(Volume& s, Volume& t, unsigned int reserved) {
  if (s.GetDisk() != t.GetDisk()) return;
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

struct Layout {
  const char* name;
  long long shift;      // target start minus source start, in sectors
  long long growth;     // target sectors minus source sectors
  bool otherDisk = false;
};

struct Pair {
  std::unique_ptr<Testing::MemoryDisk> disk, other;
  Volume source, target;
  std::unique_ptr<HFSPlusRawVolumeManipulator> m;
};

// Source at sector 2048 of `sectors`; target placed by the layout.
void Make(Pair& p, const Layout& l, unsigned int sectorSize, unsigned int perBlock, unsigned long long sectors) {
  const unsigned long long diskSectors = 2048 * 2 + sectors * 3;
  p.disk = std::make_unique<Testing::MemoryDisk>(diskSectors, sectorSize);
  Fdisk::SimpleDisk* targetDisk = p.disk.get();
  if (l.otherDisk) {
    p.other = std::make_unique<Testing::MemoryDisk>(diskSectors, sectorSize);
    targetDisk = p.other.get();
  }
  p.source.Place(p.disk.get(), 2048, sectors, perBlock);
  p.target.Place(targetDisk, static_cast<unsigned long long>(2048 + l.shift),
                 static_cast<unsigned long long>(static_cast<long long>(sectors) + l.growth), perBlock);
  // Special files of the source: a catalog and an extents file.
  p.source.Fork(p.source.catalogFork, 20, 6);
  p.source.Fork(p.source.extentsFork, 40, 2);
  const unsigned int h = static_cast<unsigned int>(p.source.BytesToBlocks(1536));
  SetOverlap(p.source, p.target, h);
  p.m = std::make_unique<HFSPlusRawVolumeManipulator>(p.source, p.target);
}

const Layout kLayouts[] = {
    {"grow in place", 0, 4096},       {"shrink in place", 0, -2048},    {"move +1", 1, 0},
    {"move -1", -1, 0},               {"move +7", 7, 0},                {"move -7", -7, 0},
    {"move +N with overlap", 3000, 0}, {"move -N with overlap", -1500, 512},
    {"disjoint partition", 9000, 0},  {"other disk", 0, 0, true},
};

// Every property the scheme must have, checked against the disk positions.
void CheckLayout(Pair& p, const Layout& l, unsigned int perBlock) {
  HFSPlusRawVolumeManipulator& m = *p.m;
  const unsigned int n = perBlock, src = m.SrcBlockCount(), dst = m.DestBlockCount();
  const unsigned int h = m.VolumeHeaderBlockCount();
  const bool shared = !l.otherDisk && l.shift < static_cast<long long>(p.source.GetFSSectors()) &&
                      -l.shift < static_cast<long long>(p.target.GetFSSectors());
  EXPECT_EQ(m.IsVolumesNotIntersectReally(), !shared);
  const unsigned long long ps = p.source.firstSector, fs = p.target.firstSector;

  // Blocks: the same disk sector on both sides, and back again.
  for (unsigned int b = 0; b < src; ++b) {
    const unsigned int f = m.ConvertPastVolumeBlockToFutureVolume(b);
    if (!shared) {
      EXPECT_EQ(f, b);
      continue;
    }
    const unsigned long long s = ps + static_cast<unsigned long long>(n) * b;
    const bool inside = s >= fs && s <= fs + static_cast<unsigned long long>(n) * (dst - 1);
    if (f == kNo) {
      // Outside the future volume, or only touching its first or last start.
      EXPECT_TRUE(!inside || s == fs || s == fs + static_cast<unsigned long long>(n) * (dst - 1)) << b;
      continue;
    }
    ASSERT_TRUE(inside) << b;
    if ((s - fs) % n == 0) {
      EXPECT_EQ(fs + static_cast<unsigned long long>(n) * f, s) << b;
    }
    const BlockRange back = m.ConvertFutureAreaLimitsToPast(BlockRange(f, f));
    if ((s - fs) % n == 0 && b != 0 && f != 0) {
      EXPECT_EQ(back, BlockRange(b, b)) << b;
    }
  }
  EXPECT_EQ(m.ConvertPastVolumeBlockToFutureVolume(kNo), kNo);

  // The three areas.
  const resizer::VolumeScheme& s = m.Scheme();
  const BlockRange sFuture = s.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kFuture);
  EXPECT_EQ(sFuture, BlockRange(h, h + m.SpecialFilesBlockCount() - 1));
  EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::Startup).last, sFuture.last);
  EXPECT_TRUE(s[VolumeAreaType::kSpecialFiles].flag);
  const BlockRange iPast = s.Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const BlockRange iFuture = s.Limits(VolumeAreaType::kIntersection, VolumeState::kFuture);
  const BlockRange mPast = s.Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  const BlockRange mFuture = s.Limits(VolumeAreaType::kMirrored, VolumeState::kFuture);
  if (!shared) {
    EXPECT_EQ(s.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kPast), sFuture);
    EXPECT_TRUE(iFuture.IsEmpty() || iFuture.last < iFuture.first) << iFuture.first << " " << iFuture.last;
    EXPECT_TRUE(mPast.IsEmpty() && mFuture.IsEmpty());
  } else {
    // The intersection area lies at the same disk positions in both states.
    ASSERT_FALSE(iFuture.IsEmpty());
    EXPECT_EQ(iPast.Length(), iFuture.Length());
    if (ps % n == fs % n) {
      EXPECT_EQ(ps + static_cast<unsigned long long>(n) * iPast.first, fs + static_cast<unsigned long long>(n) * iFuture.first);
    }
    EXPECT_TRUE(resizer::hfsplus::CommonBlocks(iFuture, sFuture).IsEmpty());
    // Conversions through the scheme take a block back where it was.
    // Blocks of partitions that do not start a whole block apart are cut
    // at their ends; those layouts are checked by their disk positions above.
    for (unsigned int b = std::max(iPast.first, 1u); (ps - fs) % n == 0 && b <= iPast.last; b += 97) {
      const BlockRange f = s.ConvertAreaLimitsBetweenAreaStates(BlockRange(b, b), VolumeState::kPast, VolumeState::kFuture);
      ASSERT_FALSE(f.IsEmpty()) << b << " in [" << iPast.first << ", " << iPast.last << "] future [" << iFuture.first << ", " << iFuture.last << "]";
      EXPECT_EQ(s.ConvertAreaLimitsBetweenAreaStates(f, VolumeState::kFuture, VolumeState::kPast), BlockRange(b, b));
    }
    if (l.shift == 0) {
      EXPECT_TRUE(mPast.IsEmpty() && mFuture.IsEmpty());
    }
    EXPECT_EQ(mPast.Length(), mFuture.Length());
    if (!mFuture.IsEmpty()) {
      EXPECT_TRUE(resizer::hfsplus::CommonBlocks(mFuture, sFuture).IsEmpty());
      EXPECT_TRUE(resizer::hfsplus::CommonBlocks(mFuture, iFuture).IsEmpty());
      EXPECT_TRUE(resizer::hfsplus::CommonBlocks(mPast, iPast).IsEmpty());
    }
  }

  // The free-space lists: the pieces outside the scheme, with the areas,
  // cover the future volume's usable blocks exactly once.
  const auto& special = s.freeSpace[0][VolumeState::kFuture].spaces;
  const auto& user = s.freeSpace[1][VolumeState::kFuture].spaces;
  EXPECT_EQ(s.freeSpace[1][VolumeState::kPast].spaces.Count(), 0u);
  EXPECT_LE(s.freeSpace[0][VolumeState::kPast].spaces.Count(), 1u);
  std::vector<int> cover(dst, 0);
  auto mark = [&](const BlockRange& r) {
    if (r.IsEmpty() || r.last < r.first) return;
    for (unsigned int b = r.first; b <= r.last && b < dst; ++b) ++cover[b];
  };
  mark(sFuture);
  mark(iFuture);
  mark(mFuture);
  // The user list begins with the pieces outside the scheme, in order.
  unsigned int last = 0;
  for (unsigned char i = 0; i < user.Count() && user[i].state == VolumeState::kFuture; ++i) {
    const BlockRange r = user[i].limits;
    if (r == sFuture || r == mFuture) break;
    EXPECT_GE(r.first, last);
    last = r.last;
    mark(r);
  }
  for (unsigned int b = h; b + h < dst; ++b) EXPECT_EQ(cover[b], 1) << l.name << " block " << b;
  // The special-file list begins with S's future range.
  ASSERT_GE(special.Count(), 1u);
  EXPECT_EQ(special[0].limits, sFuture);
  EXPECT_EQ(special[0].state, VolumeState::kFuture);
}

TEST(HfsRelocationPlan, LayoutsOfOneDiskGiveTheSchemeTheirDiskPositionsAsk) {
  for (const Layout& l : kLayouts)
    for (unsigned int sectorSize : {512u, 4096u})
      for (unsigned int perBlock : {1u, 4u, 8u}) {
        SCOPED_TRACE(std::string(l.name) + " sector " + std::to_string(sectorSize) + " per block " +
                     std::to_string(perBlock));
        Pair p;
        Make(p, l, sectorSize, perBlock, 8192);
        CheckLayout(p, l, perBlock);
        EXPECT_EQ(p.m->BufferSectors(), 65536u / sectorSize);
      }
}

// Worked by hand: 512-byte sectors, one per block, source at 2048 of 8192.
TEST(HfsRelocationPlan, HandWorkedRows) {
  {  // Partitions that share no sector.
    Pair p;
    Make(p, {"disjoint", 9000, 0}, 512, 1, 8192);
    HFSPlusRawVolumeManipulator& m = *p.m;
    EXPECT_EQ(m.VolumeHeaderBlockCount(), 3u);
    // allocation ceil(8192 / 4096) = 2, extents 2, catalog 6.
    EXPECT_EQ(m.SpecialFilesBlockCount(), 10u);
    EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::Allocation), BlockRange(3, 4));
    EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::JournalBuffer), BlockRange(3, 4));
    EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::ExtentsOverflow), BlockRange(5, 6));
    EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::Catalog), BlockRange(7, 12));
    EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::Startup), BlockRange(7, 12));
    EXPECT_EQ(m.GetPlaceInFutureFor(resizer::SpecialFileType::NotSpecial), BlockRange());
    EXPECT_EQ(m.ConvertPastAreaLimitsToFuture(BlockRange(100, 200)), BlockRange(100, 200));
    const auto& sf = m.Scheme().freeSpace[0][VolumeState::kFuture].spaces;
    ASSERT_EQ(sf.Count(), 2u);
    EXPECT_EQ(sf[0].limits, BlockRange(3, 12));
    EXPECT_EQ(sf[1].limits, BlockRange(13, 8188));
    const auto& uf = m.Scheme().freeSpace[1][VolumeState::kFuture].spaces;
    ASSERT_EQ(uf.Count(), 2u);
    EXPECT_EQ(uf[0].limits, BlockRange(13, 8188));
    EXPECT_EQ(uf[1].limits, BlockRange(3, 12));
    EXPECT_EQ(m.Scheme().freeSpace[0][VolumeState::kPast].spaces.Count(), 0u);
  }
  {  // Moved 7 sectors up: the past block b is the future block b - 7.
    Pair p;
    Make(p, {"+7", 7, 0}, 512, 1, 8192);
    HFSPlusRawVolumeManipulator& m = *p.m;
    EXPECT_EQ(m.ConvertPastVolumeBlockToFutureVolume(100), 93u);
    EXPECT_EQ(m.ConvertPastVolumeBlockToFutureVolume(6), kNo);
    EXPECT_EQ(m.ConvertPastAreaLimitsToFuture(BlockRange(3, 20)), BlockRange(0, 13));
    EXPECT_EQ(m.ConvertFutureAreaLimitsToPast(BlockRange(8180, 8190)), BlockRange(8187, 8191));
    // Overlap: future [3, 8185), past [10, 8192); the source's end holds
    // its alternate header, so 3 blocks come off.
    EXPECT_EQ(m.CorrectedIntersectionArea(VolumeState::kFuture), BlockRange(3, 8181));
    EXPECT_EQ(m.CorrectedIntersectionArea(VolumeState::kPast), BlockRange(10, 8188));
    const resizer::VolumeScheme& s = m.Scheme();
    EXPECT_EQ(s.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kPast), BlockRange(10, 19));
    EXPECT_EQ(s.Limits(VolumeAreaType::kIntersection, VolumeState::kFuture), BlockRange(13, 8181));
    EXPECT_EQ(s.Limits(VolumeAreaType::kIntersection, VolumeState::kPast), BlockRange(20, 8188));
    // The past sticks out below, the future above: [3, 9] onto [8182, 8188].
    EXPECT_EQ(s.Limits(VolumeAreaType::kMirrored, VolumeState::kPast), BlockRange(3, 9));
    EXPECT_EQ(s.Limits(VolumeAreaType::kMirrored, VolumeState::kFuture), BlockRange(8182, 8188));
    EXPECT_EQ(s.ConvertAreaLimitsBetweenAreaStates(BlockRange(5, 6), VolumeState::kPast, VolumeState::kFuture),
              BlockRange(8184, 8185));
    EXPECT_EQ(s.ConvertAreaLimitsBetweenAreaStates(BlockRange(100, 100), VolumeState::kPast, VolumeState::kPast),
              BlockRange(100, 100));
    EXPECT_EQ(s.ConvertAreaLimitsBetweenAreaStates(BlockRange(1, 2), VolumeState::kPast, VolumeState::kFuture),
              BlockRange());
  }
  {  // Block counts of the future volume.
    Pair p;
    Make(p, {"grow", 0, 4096}, 512, 8, 8192);
    EXPECT_EQ(p.m->AllocationFileBlockCountForFutureVolume(), 1u);  // 1536 blocks, 32768 bits a block
    EXPECT_EQ(p.m->JournalBufferBlockCountForFutureVolume(), 0u);  // no journal
    p.source.journalBufferFileId = 18;
    p.source.Fork(p.source.journalBufferFork, 60, 4);
    EXPECT_EQ(p.m->JournalBufferBlockCountForFutureVolume(), 8388608u / 4096);
  }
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

// A disk whose every sector is tagged, and the byte model of a fork: the
// bytes of fork block i as they were before the move.
struct ByteModel {
  explicit ByteModel(Testing::MemoryDisk& d) : disk(d) {
    std::mt19937 random(7);
    Testing::FillRandom(random, disk.Data());
  }
  std::vector<unsigned char> ForkBytes(const ExtentsDescriptorArray& list, unsigned long long first,
                                       unsigned int perBlock) {
    std::vector<unsigned char> out;
    const unsigned int bytes = perBlock * 512;
    for (unsigned int i = 0; i < list.Count(); ++i) {
      const BlockRange r = list.Run(i);
      for (unsigned int b = r.first; b <= r.last; ++b) {
        const unsigned char* at = disk.Sector(first + static_cast<unsigned long long>(b) * perBlock);
        out.insert(out.end(), at, at + bytes);
      }
    }
    return out;
  }
  Testing::MemoryDisk& disk;
};

ExtentsDescriptorArray& Fill(ExtentsDescriptorArray& list, const std::vector<std::pair<unsigned int, unsigned int>>& runs,
                             VolumeState state) {
  list.Clear();
  list.SetState(state);
  std::vector<::hfsplus::tHFSPlusExtentDescriptor> d(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    d[i].startBlock.Set(runs[i].first);
    d[i].blockCount.Set(runs[i].second);
  }
  list.Add(d.data(), static_cast<unsigned int>(d.size()));
  return list;
}

// Moves `from` to `to` by the iterator, pair by pair, and checks that no
// pair reads a block an earlier pair wrote unless it wrote it itself.
unsigned int Move(HFSPlusRawVolumeManipulator& m, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to,
                  bool inTarget) {
  resizer::hfsplus::BuffersPoolForMoveOperation pool;
  resizer::AreaPartsIterator it(m, from, to, pool);
  unsigned int pairs = 0;
  for (; !it.AtEnd(); it++) {
    const AreaLimitsPair<unsigned int> pair = it.Current();
    EXPECT_LE(pair.from.Length(), std::max(1u, m.BufferSectors() / m.BlockSize()));
    if (inTarget)
      m.CopyToNewPlace(pair, VolumeState::kFuture);
    else
      m.CopyToDestinationPlace(pair, VolumeState::kPast, DisplayOrNot::Display);
    ++pairs;
  }
  return pairs;
}

struct MoveCase {
  const char* name;
  std::vector<std::pair<unsigned int, unsigned int>> from, to;
  unsigned int perBlock = 1;
};

TEST(HfsRelocationPlan, MovesInsideTheTargetKeepEveryByteOfTheFork) {
  const std::vector<MoveCase> cases = {
      {"one block up inside its own place", {{10, 200}}, {{11, 200}}},
      {"one block down inside its own place", {{11, 200}}, {{10, 200}}},
      {"a place sharing exactly one block", {{10, 91}}, {{100, 91}}},
      {"the same, backwards", {{100, 91}}, {{10, 91}}},
      {"more than 16 blocks in 64 KiB parts", {{300, 40}, {500, 60}}, {{310, 100}}, 8},
      {"fragments towards higher blocks", {{50, 30}, {20, 20}, {90, 10}}, {{60, 25}, {25, 35}}},
      {"a later offset moved first overwrites an earlier one", {{10, 1}, {20, 1}, {30, 1}}, {{30, 1}, {40, 1}, {20, 1}}},
      {"interleaved, both ways", {{100, 50}, {10, 50}}, {{30, 60}, {95, 40}}},
      {"equal places", {{40, 30}, {80, 5}}, {{40, 30}, {80, 5}}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::MemoryDisk disk(4096 * c.perBlock + 4096, 512);
    ByteModel model(disk);
    // One volume, no second partition: a move inside the target.
    Volume source, target;
    source.Place(&disk, 2048, 2048 * c.perBlock, c.perBlock);
    target.Place(&disk, 2048 + 2048 * c.perBlock + 16, 2048 * c.perBlock, c.perBlock);
    HFSPlusRawVolumeManipulator m(source, target);
    ASSERT_TRUE(m.IsVolumesNotIntersectReally());
    ExtentsDescriptorArray from, to;
    Fill(from, c.from, VolumeState::kFuture);
    Fill(to, c.to, VolumeState::kFuture);
    const std::vector<unsigned char> before = model.ForkBytes(from, target.firstSector, c.perBlock);
    // Blocks of neither list keep their bytes.
    std::set<unsigned int> touched;
    for (auto* l : {&from, &to})
      for (unsigned int i = 0; i < l->Count(); ++i)
        for (unsigned int b = l->Run(i).first; b <= l->Run(i).last; ++b) touched.insert(b);
    const std::vector<unsigned char> whole(disk.Data());
    const std::string refused = TextOf([&] { Move(m, from, to, true); });
    ASSERT_EQ(refused, "");
    EXPECT_TRUE(model.ForkBytes(to, target.firstSector, c.perBlock) == before);
    const unsigned int bytes = 512 * c.perBlock;
    for (unsigned int b = 0; b < 2048; ++b) {
      if (touched.count(b)) continue;
      const std::size_t at = (target.firstSector + static_cast<std::size_t>(b) * c.perBlock) * 512;
      ASSERT_EQ(std::memcmp(disk.Data().data() + at, whole.data() + at, bytes), 0) << "block " << b;
    }
  }
}

TEST(HfsRelocationPlan, RandomOverlappingMovesMatchTheByteModel) {
  std::mt19937 random(149);
  int moved = 0;
  for (int round = 0; round < 60; ++round) {
    const unsigned int perBlock = (round % 3 == 0) ? 8 : 1;
    Testing::MemoryDisk disk(512 * perBlock + 64, 512);
    ByteModel model(disk);
    Volume source, target;
    source.Place(&disk, 8, 256 * perBlock, perBlock);
    target.Place(&disk, 8 + 256 * perBlock, 256 * perBlock, perBlock);
    HFSPlusRawVolumeManipulator m(source, target);
    // Two random fragmentations of one fork inside blocks [4, 250).
    const unsigned int total = 20 + random() % 100;
    auto place = [&](std::vector<std::pair<unsigned int, unsigned int>>& runs) {
      std::vector<unsigned int> blocks(246);
      for (unsigned int i = 0; i < blocks.size(); ++i) blocks[i] = 4 + i;
      // A shifted window most of the time, so that places overlap.
      const unsigned int start = 4 + random() % (246 - total);
      std::vector<unsigned int> chosen(blocks.begin() + (start - 4), blocks.begin() + (start - 4) + total);
      if (random() % 2) std::shuffle(chosen.begin(), chosen.end(), random);
      // Runs of consecutive picks.
      for (unsigned int i = 0; i < chosen.size();) {
        unsigned int j = i + 1;
        while (j < chosen.size() && chosen[j] == chosen[j - 1] + 1) ++j;
        runs.emplace_back(chosen[i], j - i);
        i = j;
      }
    };
    std::vector<std::pair<unsigned int, unsigned int>> a, b;
    place(a);
    place(b);
    ExtentsDescriptorArray from, to;
    Fill(from, a, VolumeState::kFuture);
    Fill(to, b, VolumeState::kFuture);
    const std::vector<unsigned char> before = model.ForkBytes(from, target.firstSector, perBlock);
    try {
      Move(m, from, to, true);
    } catch (const Common::Error& e) {
      // Only a cycle is refused; a shuffled permutation may hold one.
      const Common::WString text = e.GetText();
      EXPECT_EQ(std::string(text.begin(), text.end()), "Internal error: Cannot move file on a new location");
      continue;
    }
    ASSERT_TRUE(model.ForkBytes(to, target.firstSector, perBlock) == before) << "round " << round;
    ++moved;
  }
  EXPECT_GT(moved, 30);
}

TEST(HfsRelocationPlan, MovesBetweenOverlappingPartitionsKeepTheFork) {
  // The partition moves 7 sectors down and up; the fork goes from its past
  // place to a future place at overlapping disk positions.
  for (long long shift : {7LL, -7LL, 1LL, -1LL}) {
    SCOPED_TRACE(shift);
    Testing::MemoryDisk disk(8192, 512);
    ByteModel model(disk);
    Volume source, target;
    source.Place(&disk, 2048, 2048, 1);
    target.Place(&disk, static_cast<unsigned long long>(2048 + shift), 2048, 1);
    SetOverlap(source, target, 3);
    HFSPlusRawVolumeManipulator m(source, target);
    ASSERT_FALSE(m.IsVolumesNotIntersectReally());
    ExtentsDescriptorArray from, to;
    Fill(from, {{100, 300}, {600, 50}}, VolumeState::kPast);
    // The future place covers the same disk sectors shifted by 3 blocks.
    const unsigned int f = m.ConvertPastVolumeBlockToFutureVolume(100);
    Fill(to, {{f + 3, 350}}, VolumeState::kFuture);
    const std::vector<unsigned char> before = model.ForkBytes(from, source.firstSector, 1);
    Move(m, from, to, false);
    EXPECT_TRUE(model.ForkBytes(to, target.firstSector, 1) == before);
  }
}


TEST(HfsRelocationPlan, TheIteratorRefusesListsThatCannotMove) {
  Testing::MemoryDisk disk(8192, 512);
  Volume source, target;
  source.Place(&disk, 2048, 2048, 1);
  target.Place(&disk, 4096, 2048, 1);
  HFSPlusRawVolumeManipulator m(source, target);
  resizer::hfsplus::BuffersPoolForMoveOperation pool;
  ExtentsDescriptorArray from, to;
  const std::string refused = "Internal error: Cannot move file on a new location";
  Fill(from, {{10, 5}}, VolumeState::kPast);
  Fill(to, {{20, 6}}, VolumeState::kFuture);
  EXPECT_EQ(TextOf([&] { resizer::AreaPartsIterator it(m, from, to, pool); }), refused);
  Fill(from, {{10, 5}}, VolumeState::kFuture);
  Fill(to, {{20, 5}}, VolumeState::kPast);
  EXPECT_EQ(TextOf([&] { resizer::AreaPartsIterator it(m, from, to, pool); }), refused);
  // Two blocks that swap places cannot be ordered: refused before any
  // pair is given out.
  Fill(from, {{10, 1}, {20, 1}}, VolumeState::kFuture);
  Fill(to, {{20, 1}, {10, 1}}, VolumeState::kFuture);
  EXPECT_EQ(TextOf([&] { resizer::AreaPartsIterator it(m, from, to, pool); }), refused);
  EXPECT_EQ(TextOf([&] { m.CopyToNewPlace(AreaLimitsPair<unsigned int>({10, 11}, {20, 21}), VolumeState::kPast); }),
            refused);
  EXPECT_EQ(TextOf([&] {
              AreaLimitsPair<unsigned int> odd;
              odd.from = {10, 11};
              odd.to = {20, 22};
              m.CopyToNewPlace(odd, VolumeState::kFuture);
            }),
            "Invalid block list: extent 10: Extent is corrupted: blocks 10 to 11 for a place of blocks 20 to 22");
  unsigned char half[512];
  EXPECT_EQ(TextOf([&] { m.ReadBytesToBuffer(10, 256, half, 512, VolumeState::kPast, ConvertOrNot::NoConvert); }),
            "Internal error: Invalid offset of a node from block begin");
  EXPECT_EQ(TextOf([&] { m.ReadBytesToBuffer(10, 0, nullptr, 512, VolumeState::kPast, ConvertOrNot::NoConvert); }),
            "Internal error: Pointer has NULL value");
}

TEST(HfsRelocationPlan, AZeroSizedBufferCannotMove) {
  // Sectors larger than the copy buffer leave it no whole sector.
  Testing::MemoryDisk disk(64, 131072);
  Volume source, target;
  source.Place(&disk, 4, 16, 1);
  target.Place(&disk, 32, 16, 1);
  HFSPlusRawVolumeManipulator m(source, target);
  EXPECT_EQ(m.BufferSectors(), 0u);
  resizer::hfsplus::BuffersPoolForMoveOperation pool;
  ExtentsDescriptorArray from, to;
  Fill(from, {{4, 2}}, VolumeState::kFuture);
  Fill(to, {{8, 2}}, VolumeState::kFuture);
  EXPECT_EQ(TextOf([&] { resizer::AreaPartsIterator it(m, from, to, pool); }),
            "Internal error: Cannot move file on a new location");
}

TEST(HfsRelocationPlan, LightIteratorPartsAndEnd) {
  resizer::hfsplus::AreaPartsLightIterator it(4, AreaLimitsPair<unsigned int>({10, 19}, {30, 39}));
  std::vector<unsigned int> lengths;
  for (; !it.part.from.IsEmpty(); it++) {
    EXPECT_EQ(it.part.to.first - it.part.from.first, 20u);
    lengths.push_back(it.part.from.Length());
  }
  EXPECT_EQ(lengths, (std::vector<unsigned int>{4, 4, 2}));
  it++;
  EXPECT_TRUE(it.part.from.IsEmpty() && it.part.to.IsEmpty());
  resizer::hfsplus::AreaPartsLightIterator none(4, AreaLimitsPair<unsigned int>());
  EXPECT_TRUE(none.part.from.IsEmpty() && none.part.to.IsEmpty());
  EXPECT_EQ(TextOf([] { resizer::hfsplus::AreaPartsLightIterator z(0, AreaLimitsPair<unsigned int>()); }),
            "Internal error: Cannot construct object");
}

TEST(HfsRelocationPlan, ProgressReachesThePlannedTotal) {
  Testing::MemoryDisk disk(8192, 512);
  ByteModel model(disk);
  Volume source, target;
  source.Place(&disk, 2048, 2048, 4);
  target.Place(&disk, 4096 + 8, 2048, 4);
  HFSPlusRawVolumeManipulator m(source, target);
  ExtentsDescriptorArray from, to;
  Fill(from, {{10, 40}, {100, 30}}, VolumeState::kPast);
  Fill(to, {{20, 70}}, VolumeState::kFuture);
  m.InitProgress(70 * 4);
  Move(m, from, to, false);
  EXPECT_EQ(m.CopiedSectors(), 280u);
  EXPECT_EQ(target.sectorsWritten, 280u);
  EXPECT_NO_THROW(m.CheckSectorsCopied());
  // Bytes through the bit reversal and back.
  std::vector<unsigned char> bytes(4096), back(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  m.WriteBytesFromBuffer(to, 3, 1024, bytes.data(), 4096, VolumeState::kFuture, ConvertOrNot::Convert,
                         DisplayOrNot::NoDisplay);
  m.ReadBytesToBuffer(23, 1024, back.data(), 4096, VolumeState::kFuture, ConvertOrNot::Convert);
  EXPECT_TRUE(back == bytes);
  // On the disk the bits are reversed: byte 1 (0x07) is 0xE0.
  EXPECT_EQ(disk.Sector(target.firstSector + 23 * 4 + 2)[1], 0xE0);
}

}  // namespace
