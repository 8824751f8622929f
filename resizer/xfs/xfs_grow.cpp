// The grow of a copied XFS, as xfs_growfs grows a mounted volume: the last
// allocation group extended to the full group size (its free-space trees,
// AGF and AGI taking the new blocks; trees whose blocks would have to be
// split or joined are built anew), new groups added with the headers a new
// group starts with, and every superblock copy given the new size.
// Every block written is checked and built in memory first; nothing is
// written until all of it holds.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "common/endian.h"
#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/xfs/xfs_format.h"
#include "resizer/xfs/xfs_processor.h"

namespace resizer {

namespace xfs_grow_cpp { namespace {

constexpr unsigned int kDeviceSector = 512;
// xfs_growfs adds no last group smaller than this.
constexpr unsigned long long kMinGroupBlocks = 64;
// The version bit that says features2 is there, and its lazy-counter bit.
constexpr std::uint16_t kVersionMoreBits = 0x8000;
constexpr std::uint32_t kFeatures2LazyCounts = 0x2;

// The geometry and features a grow works with, from the copied superblock.
struct Geometry {
  unsigned int blockSize = 0;
  unsigned int blockSectors = 0;  // device sectors
  unsigned int xfsSector = 0;     // bytes
  unsigned int xfsSectorDevice = 0;
  unsigned long long groupBlocks = 0;
  unsigned int groupCount = 0;
  bool v5 = false, finobt = false, rmapbt = false, reflink = false, inobtcount = false;
  // Whether the AGFs count their trees' blocks (lazy superblock counters).
  bool lazyCounts = false;
  unsigned char metaUuid[16] = {};
  // The blocks of a new group's headers and tree roots.
  unsigned int bnoBlock = 0, cntBlock = 0, inoBlock = 0, finoBlock = 0, rmapBlock = 0, refcountBlock = 0;
  unsigned int preallocated = 0;

  unsigned int TreeHeader() const { return v5 ? xfs::kBtreeHeaderBytesV5 : 16; }
  unsigned long long GroupSector(unsigned long long group) const { return group * groupBlocks * blockSectors; }
};

void StoreChecksum(unsigned char* data, std::size_t bytes, std::size_t crcOffset) {
  Common::StoreLE32(data + crcOffset, xfs::ChecksumOf(data, bytes, crcOffset));
}

// A new, empty-headed B-tree block of group `group` at group block `block`.
void InitTreeBlock(const Geometry& g, unsigned char* data, std::uint32_t magic, unsigned int group,
                   unsigned int block, unsigned int records) {
  std::memset(data, 0, g.blockSize);
  xfs::BtreeHeader header;
  header.magic = magic;
  header.level = 0;
  header.records = static_cast<std::uint16_t>(records);
  header.EncodeTo(data, g.blockSize);
  if (!g.v5) return;
  auto& v5 = *reinterpret_cast<xfs::RawBtreeHeaderV5*>(data);
  Common::StoreBE64(v5.blockNumber, (group * g.groupBlocks + block) * g.blockSectors);
  std::memcpy(v5.uuid, g.metaUuid, sizeof v5.uuid);
  Common::StoreBE32(v5.owner, group);
}

void SealTreeBlock(const Geometry& g, unsigned char* data) {
  if (g.v5) StoreChecksum(data, g.blockSize, xfs::kBtreeCrcOffsetV5);
}

// A tree block of the last group as read back: its header, level and
// record count, its place and, under version 5, its CRC. False when any
// does not hold.
bool TreeBlockHolds(const Geometry& g, const unsigned char* data, std::uint32_t magic, unsigned int level,
                    unsigned int group, unsigned int block, unsigned int capacity, unsigned int& records) {
  xfs::BtreeHeader header;
  if (!header.DecodeFrom(data, g.blockSize) || header.magic != magic || header.level != level ||
      header.records > capacity)
    return false;
  if (g.v5 && (Common::LoadBE64(data + xfs::kBtreeBlockNumberOffsetV5) != (group * g.groupBlocks + block) * g.blockSectors ||
               Common::LoadBE32(data + xfs::kBtreeOwnerOffsetV5) != group ||
               !xfs::ChecksumHolds(data, g.blockSize, xfs::kBtreeCrcOffsetV5)))
    return false;
  records = header.records;
  return true;
}

// A free-space leaf of the last group, as edited by the grow.
struct EditedLeaf {
  unsigned int block;
  std::uint32_t magic;
  AlignedBuffer data;
};

void SetRecords(unsigned char* data, unsigned int records) {
  Common::StoreBE16(reinterpret_cast<xfs::RawBtreeHeader*>(data)->records, static_cast<std::uint16_t>(records));
}

bool ByCount(xfs::FreeExtent a, xfs::FreeExtent b) {
  return a.count != b.count ? a.count < b.count : a.start < b.start;
}

// What the rebuild reads a block of the group with.
using ReadBlock = std::function<void(unsigned int block, unsigned char* data)>;

// `block` is group-relative; kNoBlock where the damage is in no one block.
constexpr unsigned long long kNoBlock = ~0ull;

[[noreturn]] void ThrowTreeDamage(unsigned long long location, const Geometry& g, unsigned int group, const char* tree,
                                  unsigned long long block, const char* what) {
  const unsigned long long offset =
      block == kNoBlock ? kDamageNoOffset
                        : (static_cast<unsigned long long>(group) * g.groupBlocks + block) * g.blockSize;
  ThrowDamage<CorruptBlockBitmap>(location, "allocation group", group, offset,
                                  "the free-space tree by %s is damaged (%s)", tree, what);
}

[[noreturn]] void ThrowOutOfReach(unsigned long long location, unsigned int group, const char* what) {
  char text[240];
  std::snprintf(text, sizeof text,
                "The XFS cannot be grown: the free-space trees of its last allocation group (%u) would need %s",
                group, what);
  throw Common::Error(location, ResizeImpossible::kCode, text);
}

// Every block and leaf record of one free-space tree, from the root down,
// level by level in key order; the blocks of each level must be chained
// by their sibling pointers as their parents list them.
struct WalkedTree {
  std::vector<unsigned int> blocks;
  unsigned int leaves = 0;
  std::vector<xfs::FreeExtent> records;
};

WalkedTree WalkTree(const Geometry& g, const ReadBlock& read, unsigned int group, unsigned long long groupLength,
                    unsigned int root, unsigned int levels, std::uint32_t magic, const char* name,
                    std::set<unsigned int>& taken) {
  const unsigned int header = g.TreeHeader();
  const unsigned int leafCapacity = xfs::LeafCapacity(g.blockSize, header);
  const unsigned int nodeCapacity = xfs::NodeCapacity(g.blockSize, header);
  if (levels < 1 || levels > XFSProcessor::kMaxTreeLevels || root >= groupLength)
    ThrowTreeDamage(COMMON_LOCATION, g, group, name, root, "root or levels out of range");
  AlignedBuffer data;
  data.Allocate(g.blockSize, kDeviceSector);
  WalkedTree tree;
  std::vector<unsigned int> level{root};
  for (unsigned int depth = levels; depth-- > 0;) {
    std::vector<unsigned int> below;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const unsigned int block = level[i];
      if (block >= groupLength || !taken.insert(block).second)
        ThrowTreeDamage(COMMON_LOCATION, g, group, name, block, "a block named twice");
      tree.blocks.push_back(block);
      read(block, data.Data());
      unsigned int records = 0;
      if (!TreeBlockHolds(g, data.Data(), magic, depth, group, block, depth == 0 ? leafCapacity : nodeCapacity,
                          records))
        ThrowTreeDamage(COMMON_LOCATION, g, group, name, block, "a block whose header or CRC does not hold");
      const auto& raw = *reinterpret_cast<const xfs::RawBtreeHeader*>(data.Data());
      const std::uint32_t left = i == 0 ? xfs::kNullBlock : level[i - 1];
      const std::uint32_t right = i + 1 == level.size() ? xfs::kNullBlock : level[i + 1];
      if (Common::LoadBE32(raw.left) != left || Common::LoadBE32(raw.right) != right)
        ThrowTreeDamage(COMMON_LOCATION, g, group, name, block, "siblings that do not chain");
      if (records == 0 && (depth != 0 || levels > 1))
        ThrowTreeDamage(COMMON_LOCATION, g, group, name, block, "an empty block below the root");
      for (unsigned int r = 0; r < records; ++r) {
        if (depth == 0) {
          tree.records.push_back(xfs::LeafRecord(data.Data(), r, header));
        } else {
          below.push_back(xfs::NodeChild(data.Data(), g.blockSize, r, header));
          if (below.size() > groupLength)
            ThrowTreeDamage(COMMON_LOCATION, g, group, name, block, "more blocks than the group");
        }
      }
      if (depth == 0) ++tree.leaves;
    }
    level.swap(below);
  }
  return tree;
}

// The shape a new tree of `records` records takes: its leaves, then the
// blocks of each level above; every block but the root at least half full.
std::vector<unsigned int> Shape(unsigned long long records, unsigned int leafCapacity, unsigned int nodeCapacity,
                                unsigned int leavesBefore) {
  const unsigned long long fewest = std::max(1ull, (records + leafCapacity - 1) / leafCapacity);
  const unsigned long long most = std::max(fewest, records / (leafCapacity / 2));
  // As many leaves as before where that holds: the tree keeps its fill
  // and about its number of blocks.
  std::vector<unsigned int> shape{
      static_cast<unsigned int>(std::clamp<unsigned long long>(leavesBefore, fewest, most))};
  while (shape.back() > 1)
    shape.push_back(static_cast<unsigned int>((shape.back() + nodeCapacity - 1ull) / nodeCapacity));
  return shape;
}

// Builds a tree of `records` into `blocks` (root first, then each level
// below from left to right) as leaves and nodes of `shape`.
void BuildTree(const Geometry& g, const std::vector<xfs::FreeExtent>& records, const std::vector<unsigned int>& shape,
               std::uint32_t magic, unsigned int group, const unsigned int* blocks, std::vector<EditedLeaf>& out) {
  const unsigned int header = g.TreeHeader();
  const unsigned int nodeCapacity = xfs::NodeCapacity(g.blockSize, header);
  // The first key of each block of the level below, and where its blocks lie.
  std::vector<xfs::FreeExtent> keys;
  std::size_t offset = 0;
  for (std::size_t level = shape.size() - 1; level > 0; --level) offset += shape[level];
  std::vector<unsigned int> childBlocks;
  for (std::size_t level = 0; level < shape.size(); ++level) {
    const unsigned int count = shape[level];
    const unsigned int* here = blocks + offset;
    const std::size_t entries = level == 0 ? records.size() : keys.size();
    std::vector<xfs::FreeExtent> firstKeys;
    for (unsigned int i = 0; i < count; ++i) {
      const std::size_t from = entries * i / count, to = entries * (i + 1ull) / count;
      out.push_back(EditedLeaf{here[i], magic, AlignedBuffer()});
      AlignedBuffer& data = out.back().data;
      data.Allocate(g.blockSize, kDeviceSector);
      InitTreeBlock(g, data.Data(), magic, group, here[i], static_cast<unsigned int>(to - from));
      Common::StoreBE16(reinterpret_cast<xfs::RawBtreeHeader*>(data.Data())->level, static_cast<std::uint16_t>(level));
      auto& raw = *reinterpret_cast<xfs::RawBtreeHeader*>(data.Data());
      Common::StoreBE32(raw.left, i == 0 ? xfs::kNullBlock : here[i - 1]);
      Common::StoreBE32(raw.right, i + 1 == count ? xfs::kNullBlock : here[i + 1]);
      for (std::size_t e = from; e < to; ++e) {
        const auto at = static_cast<unsigned int>(e - from);
        if (level == 0) {
          xfs::StoreLeafRecord(data.Data(), at, records[e], header);
        } else {
          xfs::StoreLeafRecord(data.Data(), at, keys[e], header);
          Common::StoreBE32(data.Data() + header + 8ull * nodeCapacity + 4ull * at, childBlocks[e]);
        }
      }
      firstKeys.push_back(level == 0 ? records[from] : keys[from]);
      SealTreeBlock(g, data.Data());
    }
    keys.swap(firstKeys);
    childBlocks.assign(here, here + count);
    if (level + 1 < shape.size()) offset -= shape[level + 1];
  }
}

// Both free-space trees of group `group` built anew with the grown space
// in them: the blocks of the old trees are used again, the free list lends
// what the new ones need beyond them or takes back what they leave, so that
// every block the group's own metadata owned stays owned by it (the
// reverse mapping does not change). The AGF (`agf`) and the free list
// (`agfl`) are edited in memory; the tree blocks go to `out`. Returns the
// grown extent.
xfs::FreeExtent RebuildFreeTrees(const Geometry& g, const ReadBlock& read, unsigned int group,
                                 unsigned long long groupLength, std::uint32_t delta, bool lazyCounts,
                                 unsigned char* agfData, unsigned char* agflData, std::vector<EditedLeaf>& out) {
  auto& agf = *reinterpret_cast<xfs::RawAgfFull*>(agfData);
  const std::uint32_t bnoMagic = g.v5 ? xfs::kBnoBlockMagicV5 : xfs::kBnoBlockMagic;
  const std::uint32_t cntMagic = g.v5 ? xfs::kCntBlockMagicV5 : xfs::kCntBlockMagic;
  const unsigned int header = g.TreeHeader();
  const unsigned int leafCapacity = xfs::LeafCapacity(g.blockSize, header);
  const unsigned int nodeCapacity = xfs::NodeCapacity(g.blockSize, header);
  std::set<unsigned int> taken;
  const WalkedTree bno = WalkTree(g, read, group, groupLength, Common::LoadBE32(agf.head.roots[0]),
                                  Common::LoadBE32(agf.head.levels[0]), bnoMagic, "block", taken);
  const WalkedTree cnt = WalkTree(g, read, group, groupLength, Common::LoadBE32(agf.head.roots[1]),
                                  Common::LoadBE32(agf.head.levels[1]), cntMagic, "size", taken);

  // Both trees must name the same free extents, in their own orders.
  std::vector<xfs::FreeExtent> extents = bno.records;
  unsigned long long end = 0, free = 0;
  for (const xfs::FreeExtent& e : extents) {
    if (e.count == 0 || e.start < end || e.start + static_cast<unsigned long long>(e.count) > groupLength)
      ThrowTreeDamage(COMMON_LOCATION, g, group, "block", kNoBlock, "records out of order or outside the group");
    end = e.start + static_cast<unsigned long long>(e.count);
    free += e.count;
  }
  for (std::size_t i = 1; i < cnt.records.size(); ++i)
    if (!ByCount(cnt.records[i - 1], cnt.records[i]))
      ThrowTreeDamage(COMMON_LOCATION, g, group, "size", kNoBlock, "records out of order");
  {
    std::vector<xfs::FreeExtent> bySize = extents;
    std::sort(bySize.begin(), bySize.end(), ByCount);
    if (bySize.size() != cnt.records.size() ||
        !std::equal(bySize.begin(), bySize.end(), cnt.records.begin(),
                    [](xfs::FreeExtent a, xfs::FreeExtent b) { return a.start == b.start && a.count == b.count; }))
      ThrowTreeDamage(COMMON_LOCATION, g, group, "size", kNoBlock, "extents the tree by block does not name");
  }
  if (free != Common::LoadBE32(agf.head.freeBlocks))
    ThrowTreeDamage(COMMON_LOCATION, g, group, "block", kNoBlock, "a sum of extents the AGF does not count");

  // The grown space: one with a free extent that ends where the group did.
  xfs::FreeExtent grown{static_cast<std::uint32_t>(groupLength), delta};
  if (!extents.empty() && end == groupLength) {
    grown = xfs::FreeExtent{extents.back().start, extents.back().count + delta};
    extents.back() = grown;
  } else {
    extents.push_back(grown);
  }
  std::vector<xfs::FreeExtent> bySize = extents;
  std::sort(bySize.begin(), bySize.end(), ByCount);

  const std::vector<unsigned int> bnoShape = Shape(extents.size(), leafCapacity, nodeCapacity, bno.leaves);
  const std::vector<unsigned int> cntShape = Shape(extents.size(), leafCapacity, nodeCapacity, cnt.leaves);
  if (bnoShape.size() > XFSProcessor::kMaxTreeLevels || cntShape.size() > XFSProcessor::kMaxTreeLevels)
    ThrowOutOfReach(COMMON_LOCATION, group, "more levels than a tree can have");
  std::size_t needed = 0;
  for (unsigned int n : bnoShape) needed += n;
  for (unsigned int n : cntShape) needed += n;

  // The free list, as the kernel keeps it: a ring of block numbers from
  // its first entry to its last.
  const unsigned int listStart = g.v5 ? xfs::kAgflHeaderBytes : 0;
  const unsigned int ring = (g.xfsSector - listStart) / 4;
  std::uint32_t first = Common::LoadBE32(agf.head.freeListFirst);
  std::uint32_t last = Common::LoadBE32(agf.head.freeListLast);
  std::uint32_t count = Common::LoadBE32(agf.head.freeListCount);
  if (first >= ring || last >= ring || count > ring || (count != 0 && (last + ring - first) % ring + 1 != count))
    ThrowTreeDamage(COMMON_LOCATION, g, group, "block", kNoBlock, "a free list whose ends do not hold");
  if (g.v5 && (Common::LoadBE32(agflData) != xfs::kAgflMagic || Common::LoadBE32(agflData + 4) != group ||
               !xfs::ChecksumHolds(agflData, g.xfsSector, xfs::kAgflCrcOffset)))
    ThrowTreeDamage(COMMON_LOCATION, g, group, "block", kNoBlock, "a free list whose header or CRC does not hold");
  auto entry = [&](std::uint32_t at) { return agflData + listStart + 4ull * at; };
  // An empty list starts where the next block put on it goes.
  if (count == 0) first = last + 1 == ring ? 0 : last + 1;

  std::vector<unsigned int> pool = bno.blocks;
  pool.insert(pool.end(), cnt.blocks.begin(), cnt.blocks.end());
  const std::size_t before = pool.size();
  while (pool.size() < needed) {
    if (count == 0) ThrowOutOfReach(COMMON_LOCATION, group, "more blocks than the free list holds");
    const std::uint32_t block = Common::LoadBE32(entry(first));
    if (block >= groupLength || !taken.insert(block).second)
      ThrowTreeDamage(COMMON_LOCATION, g, group, "block", kNoBlock, "a free list entry in use");
    pool.push_back(block);
    Common::StoreBE32(entry(first), xfs::kNullBlock);
    first = first + 1 == ring ? 0 : first + 1;
    --count;
  }
  std::sort(pool.begin(), pool.end());
  while (pool.size() > needed) {
    if (count == ring) ThrowOutOfReach(COMMON_LOCATION, group, "more room on the free list than it has");
    last = last + 1 == ring ? 0 : last + 1;
    Common::StoreBE32(entry(last), pool.back());
    pool.pop_back();
    ++count;
  }
  BuildTree(g, extents, bnoShape, bnoMagic, group, pool.data(), out);
  std::size_t bnoBlocks = 0;
  for (unsigned int n : bnoShape) bnoBlocks += n;
  BuildTree(g, bySize, cntShape, cntMagic, group, pool.data() + bnoBlocks, out);

  Common::StoreBE32(agf.head.roots[0], pool[0]);
  Common::StoreBE32(agf.head.roots[1], pool[bnoBlocks]);
  Common::StoreBE32(agf.head.levels[0], static_cast<std::uint32_t>(bnoShape.size()));
  Common::StoreBE32(agf.head.levels[1], static_cast<std::uint32_t>(cntShape.size()));
  Common::StoreBE32(agf.head.freeListFirst, first);
  Common::StoreBE32(agf.head.freeListLast, last);
  Common::StoreBE32(agf.head.freeListCount, count);
  // The blocks of the trees below their roots, counted where the volume
  // keeps the count.
  if (lazyCounts) {
    const long long change = static_cast<long long>(needed) - static_cast<long long>(before);
    const long long blocks = static_cast<long long>(Common::LoadBE32(agf.btreeBlocks)) + change;
    if (blocks < 0) ThrowTreeDamage(COMMON_LOCATION, g, group, "block", kNoBlock, "a tree block count below its trees");
    Common::StoreBE32(agf.btreeBlocks, static_cast<std::uint32_t>(blocks));
  }
  if (g.v5) StoreChecksum(agflData, g.xfsSector, xfs::kAgflCrcOffset);
  return grown;
}

using ReadSectors = std::function<void(unsigned long long sector, unsigned long long count, unsigned char* data)>;

// The geometry and features of the copy, from its primary superblock (read
// into `primary`, which every group's copy is made from); false where the
// volume is not one this grow takes.
bool ReadGeometry(const ReadSectors& readSectors, unsigned long long oldBlocks, unsigned int blockSectors,
                  Geometry& g, xfs::Superblock& sb, AlignedBuffer& primary) {
  AlignedBuffer head;
  head.Allocate(kDeviceSector, kDeviceSector);
  readSectors(0, 1, head.Data());
  if (!sb.DecodeFrom(head.Data(), head.Size()) || sb.magic != xfs::kSuperblockMagic) return false;
  const unsigned int version = sb.version & xfs::kVersionNumberMask;
  g.v5 = version == 5;
  g.blockSize = blockSectors * kDeviceSector;
  g.blockSectors = blockSectors;
  g.xfsSector = sb.sectorSize;
  g.groupBlocks = sb.groupBlocks;
  g.groupCount = sb.groupCount;
  if ((version != 4 && version != 5) || sb.blockSize != g.blockSize || sb.dataBlocks != oldBlocks ||
      sb.realtimeBlocks != 0 || sb.sectorSize < kDeviceSector || sb.sectorSize > sb.blockSize ||
      sb.sectorSize != 1u << sb.sectorLog || g.groupCount == 0 || g.groupBlocks < kMinGroupBlocks ||
      oldBlocks > g.groupBlocks * g.groupCount || oldBlocks <= g.groupBlocks * (g.groupCount - 1ull))
    return false;
  if (g.v5 && ((sb.featuresIncompat & ~xfs::kKnownIncompat) != 0 || (sb.featuresRoCompat & ~xfs::kKnownRoCompat) != 0))
    return false;
  g.xfsSectorDevice = g.xfsSector / kDeviceSector;
  primary.Allocate(g.xfsSector, kDeviceSector);
  readSectors(0, g.xfsSectorDevice, primary.Data());
  if (g.v5 && !xfs::ChecksumHolds(primary.Data(), g.xfsSector, xfs::kSuperblockCrcOffset)) return false;
  g.finobt = g.v5 && (sb.featuresRoCompat & xfs::kRoCompatFinobt) != 0;
  g.rmapbt = g.v5 && (sb.featuresRoCompat & xfs::kRoCompatRmapbt) != 0;
  g.reflink = g.v5 && (sb.featuresRoCompat & xfs::kRoCompatReflink) != 0;
  g.inobtcount = g.v5 && (sb.featuresRoCompat & xfs::kRoCompatInobtcount) != 0;
  std::memcpy(g.metaUuid,
              primary.Data() + ((g.v5 && (sb.featuresIncompat & xfs::kIncompatMetaUuid) != 0) ? xfs::kSbMetaUuidOffset
                                                                                                : xfs::kSbUuidOffset),
              sizeof g.metaUuid);

  // Where a new group's tree roots lie: after the four header sectors, in
  // the order the kernel gives them.
  const unsigned int freeListBlock = 3 * g.xfsSector / g.blockSize;
  g.bnoBlock = freeListBlock + 1;
  g.cntBlock = g.bnoBlock + 1;
  g.inoBlock = g.cntBlock + 1;
  g.finoBlock = g.finobt ? g.inoBlock + 1 : 0;
  const unsigned int afterInodeTrees = (g.finobt ? g.finoBlock : g.inoBlock) + 1;
  g.rmapBlock = g.rmapbt ? afterInodeTrees : 0;
  g.refcountBlock = g.reflink ? (g.rmapbt ? g.rmapBlock + 1 : afterInodeTrees) : 0;
  g.preallocated = g.reflink ? g.refcountBlock + 1 : g.rmapbt ? g.rmapBlock + 1 : afterInodeTrees;
  g.lazyCounts =
      g.v5 || ((sb.version & kVersionMoreBits) != 0 &&
               (Common::LoadBE32(primary.Data() + xfs::kSbFeatures2Offset) & kFeatures2LazyCounts) != 0);
  return true;
}

// The size xfs_growfs would take towards `wanted`: whole groups, and a last
// one of at least kMinGroupBlocks; false where that is no grow.
bool GrownSize(const Geometry& g, unsigned long long wanted, unsigned long long oldBlocks, unsigned long long& groups,
               unsigned long long& newBlocks) {
  groups = wanted / g.groupBlocks;
  const unsigned long long rest = wanted % g.groupBlocks;
  newBlocks = wanted;
  if (rest >= kMinGroupBlocks)
    ++groups;
  else
    newBlocks = groups * g.groupBlocks;
  return newBlocks > oldBlocks && groups <= 0xFFFFFFFEull;
}

// The last group as the grow leaves it, built in memory: its AGF and AGI,
// the free-space leaves edited in place, or both trees built anew with the
// free list that gave their blocks.
struct LastGroupEdit {
  AlignedBuffer agf, agi, agfl;
  std::vector<EditedLeaf> leaves;
};

// Extends the last group from `lastOld` to `lastNew` blocks: the new blocks
// go into its free-space trees, its AGF and AGI take the new length; false
// where its headers do not hold.
bool ExtendLastGroup(const Geometry& g, const ReadSectors& readSectors, unsigned long long lastOld,
                     unsigned long long lastNew, LastGroupEdit& edit) {
  const unsigned int blockSize = g.blockSize;
  const unsigned int blockSectors = g.blockSectors;
  const unsigned int leafHeader = g.TreeHeader();
  const unsigned int lastGroup = g.groupCount - 1;
  const unsigned long long lastFirst = lastGroup * g.groupBlocks;
  const bool lazyCounts = g.lazyCounts;
  const std::uint32_t delta = static_cast<std::uint32_t>(lastNew - lastOld);
  edit.agf.Allocate(g.xfsSector, kDeviceSector);
  edit.agi.Allocate(g.xfsSector, kDeviceSector);
  readSectors(g.GroupSector(lastGroup) + xfs::kAgfSector * g.xfsSectorDevice, g.xfsSectorDevice, edit.agf.Data());
  readSectors(g.GroupSector(lastGroup) + xfs::kAgiSector * g.xfsSectorDevice, g.xfsSectorDevice, edit.agi.Data());
  auto& agf = *reinterpret_cast<xfs::RawAgfFull*>(edit.agf.Data());
  auto& agi = *reinterpret_cast<xfs::RawAgi*>(edit.agi.Data());
  if (Common::LoadBE32(agf.head.magic) != xfs::kAgfMagic || Common::LoadBE32(agf.head.sequence) != lastGroup ||
      Common::LoadBE32(agf.head.length) != lastOld || Common::LoadBE32(agi.magic) != xfs::kAgiMagic ||
      Common::LoadBE32(agi.sequence) != lastGroup || Common::LoadBE32(agi.length) != lastOld)
    return false;
  if (g.v5 && (!xfs::ChecksumHolds(edit.agf.Data(), g.xfsSector, xfs::kAgfCrcOffset) ||
               !xfs::ChecksumHolds(edit.agi.Data(), g.xfsSector, xfs::kAgiCrcOffset)))
    return false;
  // The new blocks go into the trees in place where the leaves they land
  // in have room for them, and never as a leaf's first record below the
  // root, whose key its parents carry (nor leaving a leaf below its
  // least): then every block but those leaves is as the kernel leaves it.
  // Where a block would have to be split off or joined, both trees are
  // built anew.
  const unsigned int bnoRoot = Common::LoadBE32(agf.head.roots[0]);
  const unsigned int cntRoot = Common::LoadBE32(agf.head.roots[1]);
  const unsigned int bnoLevels = Common::LoadBE32(agf.head.levels[0]);
  const unsigned int cntLevels = Common::LoadBE32(agf.head.levels[1]);
  const std::uint32_t bnoMagic = g.v5 ? xfs::kBnoBlockMagicV5 : xfs::kBnoBlockMagic;
  const std::uint32_t cntMagic = g.v5 ? xfs::kCntBlockMagicV5 : xfs::kCntBlockMagic;
  const unsigned int capacity = xfs::LeafCapacity(blockSize, leafHeader);
  const unsigned int nodeCapacity = xfs::NodeCapacity(blockSize, leafHeader);
  AlignedBuffer node;
  node.Allocate(blockSize, kDeviceSector);
  // The leaf a key leads to (the rightmost one without a key), from the
  // root down; ~0u where a block does not hold or no child takes the key.
  auto leafFor = [&](unsigned int root, unsigned int levels, std::uint32_t magic,
                     const xfs::FreeExtent* key) -> unsigned int {
    unsigned int block = root;
    for (unsigned int level = levels - 1; level > 0; --level) {
      readSectors((lastFirst + block) * blockSectors, blockSectors, node.Data());
      unsigned int records = 0;
      if (!TreeBlockHolds(g, node.Data(), magic, level, lastGroup, block, nodeCapacity, records) || records == 0)
        return ~0u;
      unsigned int child = records - 1;
      if (key != nullptr) {
        // The last child whose key is not above the key sought.
        while (child > 0 && ByCount(*key, xfs::LeafRecord(node.Data(), child, leafHeader))) --child;
        if (ByCount(*key, xfs::LeafRecord(node.Data(), child, leafHeader))) return ~0u;
      }
      block = xfs::NodeChild(node.Data(), blockSize, child, leafHeader);
      if (block >= lastOld) return ~0u;
    }
    return block;
  };
  // The leaves edited, by block; each read and checked once.
  std::vector<EditedLeaf> edited;
  edited.reserve(3);
  auto leafAt = [&](unsigned int block, std::uint32_t magic, unsigned int& records) -> unsigned char* {
    for (EditedLeaf& e : edited)
      if (e.block == block && e.magic == magic) {
        records = Common::LoadBE16(reinterpret_cast<xfs::RawBtreeHeader*>(e.data.Data())->records);
        return e.data.Data();
      }
    edited.push_back(EditedLeaf{block, magic, AlignedBuffer()});
    AlignedBuffer& data = edited.back().data;
    data.Allocate(blockSize, kDeviceSector);
    readSectors((lastFirst + block) * blockSectors, blockSectors, data.Data());
    if (!TreeBlockHolds(g, data.Data(), magic, 0, lastGroup, block, capacity, records)) return nullptr;
    return data.Data();
  };

  xfs::FreeExtent grown{static_cast<std::uint32_t>(lastOld), delta};
  auto editInPlace = [&]() -> bool {
    constexpr unsigned int kMaxLevels = XFSProcessor::kMaxTreeLevels;
    if (bnoLevels < 1 || bnoLevels > kMaxLevels || cntLevels < 1 || cntLevels > kMaxLevels || bnoRoot >= lastOld ||
        cntRoot >= lastOld)
      return false;
    // The by-block tree: the new space joins a free extent that ends where
    // the group ended, else it is one of its own after every other.
    const unsigned int bnoBlock = leafFor(bnoRoot, bnoLevels, bnoMagic, nullptr);
    unsigned int bnoRecords = 0;
    unsigned char* bno = bnoBlock == ~0u ? nullptr : leafAt(bnoBlock, bnoMagic, bnoRecords);
    if (bno == nullptr) return false;
    const xfs::FreeExtent last = bnoRecords != 0 ? xfs::LeafRecord(bno, bnoRecords - 1, leafHeader) : xfs::FreeExtent{};
    const bool joins = bnoRecords != 0 && static_cast<unsigned long long>(last.start) + last.count == lastOld;
    if (bnoRecords != 0 && static_cast<unsigned long long>(last.start) + last.count > lastOld) return false;
    if (joins) {
      if (bnoRecords == 1 && bnoLevels > 1) return false;
      grown = xfs::FreeExtent{last.start, last.count + delta};
      xfs::StoreLeafRecord(bno, bnoRecords - 1, grown, leafHeader);
    } else {
      if (bnoRecords >= capacity || (bnoRecords == 0 && bnoLevels > 1)) return false;
      xfs::StoreLeafRecord(bno, bnoRecords, grown, leafHeader);
      SetRecords(bno, bnoRecords + 1);
    }

    // The by-size tree: the joined extent's old record out, the grown one in.
    if (joins) {
      const unsigned int block = leafFor(cntRoot, cntLevels, cntMagic, &last);
      unsigned int records = 0;
      unsigned char* leaf = block == ~0u ? nullptr : leafAt(block, cntMagic, records);
      if (leaf == nullptr) return false;
      unsigned int at = 0;
      while (at < records && (xfs::LeafRecord(leaf, at, leafHeader).start != last.start ||
                              xfs::LeafRecord(leaf, at, leafHeader).count != last.count))
        ++at;
      if (at == records || (cntLevels > 1 && at == 0)) return false;
      for (unsigned int r = at; r + 1 < records; ++r)
        xfs::StoreLeafRecord(leaf, r, xfs::LeafRecord(leaf, r + 1, leafHeader), leafHeader);
      SetRecords(leaf, records - 1);
    }
    {
      const unsigned int block = leafFor(cntRoot, cntLevels, cntMagic, &grown);
      unsigned int records = 0;
      unsigned char* leaf = block == ~0u ? nullptr : leafAt(block, cntMagic, records);
      if (leaf == nullptr || records >= capacity) return false;
      unsigned int at = records;
      while (at > 0 && ByCount(grown, xfs::LeafRecord(leaf, at - 1, leafHeader))) --at;
      if (at == 0 && cntLevels > 1) return false;
      for (unsigned int r = records; r > at; --r)
        xfs::StoreLeafRecord(leaf, r, xfs::LeafRecord(leaf, r - 1, leafHeader), leafHeader);
      xfs::StoreLeafRecord(leaf, at, grown, leafHeader);
      SetRecords(leaf, records + 1);
    }
    // A leaf below the root keeps at least half its room filled (the
    // grown extent's record usually takes the place of the one it joined).
    for (EditedLeaf& e : edited)
      if (e.magic == cntMagic && cntLevels > 1 &&
          Common::LoadBE16(reinterpret_cast<xfs::RawBtreeHeader*>(e.data.Data())->records) < capacity / 2)
        return false;
    for (EditedLeaf& e : edited) SealTreeBlock(g, e.data.Data());
    return true;
  };
  if (!editInPlace()) {
    edited.clear();
    AlignedBuffer list;
    list.Allocate(g.xfsSector, kDeviceSector);
    readSectors(g.GroupSector(lastGroup) + xfs::kAgflSector * g.xfsSectorDevice, g.xfsSectorDevice, list.Data());
    const ReadBlock read = [&](unsigned int block, unsigned char* data) {
      readSectors((lastFirst + block) * blockSectors, blockSectors, data);
    };
    grown = RebuildFreeTrees(g, read, lastGroup, lastOld, delta, lazyCounts, edit.agf.Data(), list.Data(), edited);
    edit.agfl = std::move(list);
  }
  edit.leaves.swap(edited);

  Common::StoreBE32(agf.head.length, static_cast<std::uint32_t>(lastNew));
  Common::StoreBE32(agf.head.freeBlocks, Common::LoadBE32(agf.head.freeBlocks) + delta);
  Common::StoreBE32(agf.head.longest, std::max(Common::LoadBE32(agf.head.longest), grown.count));
  Common::StoreBE32(agi.length, static_cast<std::uint32_t>(lastNew));
  if (g.v5) {
    StoreChecksum(edit.agf.Data(), g.xfsSector, xfs::kAgfCrcOffset);
    StoreChecksum(edit.agi.Data(), g.xfsSector, xfs::kAgiCrcOffset);
  }
  return true;
}

// The headers, free list and tree roots a new group starts with, over its
// first `g.preallocated` blocks at `base`: a copy of the new superblock, an
// AGF and AGI of `length` blocks, an empty free list and trees that hold
// the group's one free extent.
void BuildNewGroup(const Geometry& g, const unsigned char* primary, unsigned int agno, std::uint32_t length,
                   unsigned char* base) {
  const unsigned int blockSize = g.blockSize;
  const unsigned int leafHeader = g.TreeHeader();
  const std::uint32_t freeCount = length - g.preallocated;
  std::memset(base, 0, static_cast<std::size_t>(g.preallocated) * blockSize);
  std::memcpy(base, primary, g.xfsSector);

  unsigned char* agfData = base + xfs::kAgfSector * g.xfsSector;
  auto& agf = *reinterpret_cast<xfs::RawAgfFull*>(agfData);
  Common::StoreBE32(agf.head.magic, xfs::kAgfMagic);
  Common::StoreBE32(agf.head.version, 1);
  Common::StoreBE32(agf.head.sequence, agno);
  Common::StoreBE32(agf.head.length, length);
  Common::StoreBE32(agf.head.roots[0], g.bnoBlock);
  Common::StoreBE32(agf.head.roots[1], g.cntBlock);
  Common::StoreBE32(agf.head.levels[0], 1);
  Common::StoreBE32(agf.head.levels[1], 1);
  if (g.rmapbt) {
    Common::StoreBE32(agf.head.roots[2], g.rmapBlock);
    Common::StoreBE32(agf.head.levels[2], 1);
    Common::StoreBE32(agf.rmapBlocks, 1);
  }
  // An empty free list, as a new group's is.
  Common::StoreBE32(agf.head.freeListFirst, 1);
  Common::StoreBE32(agf.head.freeListLast, 0);
  Common::StoreBE32(agf.head.freeListCount, 0);
  Common::StoreBE32(agf.head.freeBlocks, freeCount);
  Common::StoreBE32(agf.head.longest, freeCount);
  if (g.v5) std::memcpy(agf.uuid, g.metaUuid, sizeof agf.uuid);
  if (g.reflink) {
    Common::StoreBE32(agf.refcountRoot, g.refcountBlock);
    Common::StoreBE32(agf.refcountLevel, 1);
    Common::StoreBE32(agf.refcountBlocks, 1);
  }
  if (g.v5) StoreChecksum(agfData, g.xfsSector, xfs::kAgfCrcOffset);

  unsigned char* agiData = base + xfs::kAgiSector * g.xfsSector;
  auto& agi = *reinterpret_cast<xfs::RawAgi*>(agiData);
  Common::StoreBE32(agi.magic, xfs::kAgiMagic);
  Common::StoreBE32(agi.version, 1);
  Common::StoreBE32(agi.sequence, agno);
  Common::StoreBE32(agi.length, length);
  Common::StoreBE32(agi.root, g.inoBlock);
  Common::StoreBE32(agi.level, 1);
  Common::StoreBE32(agi.newInode, xfs::kNullBlock);
  Common::StoreBE32(agi.directoryInode, xfs::kNullBlock);
  for (auto& bucket : agi.unlinked) Common::StoreBE32(bucket, xfs::kNullBlock);
  if (g.v5) {
    std::memcpy(agi.uuid, g.metaUuid, sizeof agi.uuid);
    if (g.finobt) {
      Common::StoreBE32(agi.freeRoot, g.finoBlock);
      Common::StoreBE32(agi.freeLevel, 1);
    }
    if (g.inobtcount) {
      Common::StoreBE32(agi.inodeBlocks, 1);
      if (g.finobt) Common::StoreBE32(agi.freeInodeBlocks, 1);
    }
    StoreChecksum(agiData, g.xfsSector, xfs::kAgiCrcOffset);
  }

  unsigned char* listData = base + xfs::kAgflSector * g.xfsSector;
  const unsigned int listStart = g.v5 ? xfs::kAgflHeaderBytes : 0;
  for (unsigned int at = listStart; at + 4 <= g.xfsSector; at += 4) Common::StoreBE32(listData + at, xfs::kNullBlock);
  if (g.v5) {
    auto& list = *reinterpret_cast<xfs::RawAgflHeader*>(listData);
    Common::StoreBE32(list.magic, xfs::kAgflMagic);
    Common::StoreBE32(list.sequence, agno);
    std::memcpy(list.uuid, g.metaUuid, sizeof list.uuid);
    Common::StoreBE64(list.lsn, 0);
    StoreChecksum(listData, g.xfsSector, xfs::kAgflCrcOffset);
  }

  // Both free-space trees hold the group's one free extent.
  const xfs::FreeExtent all{g.preallocated, freeCount};
  for (const auto& [block, magic] : {std::pair{g.bnoBlock, g.v5 ? xfs::kBnoBlockMagicV5 : xfs::kBnoBlockMagic},
                                     std::pair{g.cntBlock, g.v5 ? xfs::kCntBlockMagicV5 : xfs::kCntBlockMagic}}) {
    unsigned char* data = base + static_cast<std::size_t>(block) * blockSize;
    InitTreeBlock(g, data, magic, agno, block, 1);
    xfs::StoreLeafRecord(data, 0, all, leafHeader);
    SealTreeBlock(g, data);
  }
  InitTreeBlock(g, base + static_cast<std::size_t>(g.inoBlock) * blockSize,
                g.v5 ? xfs::kInoBlockMagicV5 : xfs::kInoBlockMagic, agno, g.inoBlock, 0);
  SealTreeBlock(g, base + static_cast<std::size_t>(g.inoBlock) * blockSize);
  if (g.finobt) {
    InitTreeBlock(g, base + static_cast<std::size_t>(g.finoBlock) * blockSize, xfs::kFinoBlockMagicV5, agno,
                  g.finoBlock, 0);
    SealTreeBlock(g, base + static_cast<std::size_t>(g.finoBlock) * blockSize);
  }
  if (g.rmapbt) {
    // The group's own metadata: the headers, both free-space roots, the
    // inode tree roots, this root and the reference-count root.
    struct Owned {
      unsigned int start, count;
      std::uint64_t owner;
    };
    std::vector<Owned> owned{{0, g.bnoBlock, xfs::kOwnerFs},
                             {g.bnoBlock, 2, xfs::kOwnerAg},
                             {g.inoBlock, g.rmapBlock - g.inoBlock, xfs::kOwnerInobt},
                             {g.rmapBlock, 1, xfs::kOwnerAg}};
    if (g.reflink) owned.push_back({g.refcountBlock, 1, xfs::kOwnerRefcount});
    unsigned char* data = base + static_cast<std::size_t>(g.rmapBlock) * blockSize;
    InitTreeBlock(g, data, xfs::kRmapBlockMagic, agno, g.rmapBlock, static_cast<unsigned int>(owned.size()));
    for (std::size_t r = 0; r < owned.size(); ++r) {
      auto& record = *reinterpret_cast<xfs::RawRmapRecord*>(data + leafHeader + r * sizeof(xfs::RawRmapRecord));
      Common::StoreBE32(record.start, owned[r].start);
      Common::StoreBE32(record.count, owned[r].count);
      Common::StoreBE64(record.owner, owned[r].owner);
      Common::StoreBE64(record.offset, 0);
    }
    SealTreeBlock(g, data);
  }
  if (g.reflink) {
    InitTreeBlock(g, base + static_cast<std::size_t>(g.refcountBlock) * blockSize, xfs::kRefcountBlockMagic, agno,
                  g.refcountBlock, 0);
    SealTreeBlock(g, base + static_cast<std::size_t>(g.refcountBlock) * blockSize);
  }
}

} }  // namespace xfs_grow_cpp

void XFSProcessor::Grow(unsigned long long wanted) {
  using namespace xfs_grow_cpp;
  const unsigned long long oldBlocks = m_grownFrom;
  m_grownFrom = 0;
  // Whatever does not allow the grow leaves the copy as it is, at its size.
  auto keepSize = [&] {
    freeBlocks -= blockCount - oldBlocks;
    blockCount = oldBlocks;
    fsSectors = oldBlocks * blockSectors;
  };
  // Half a grow is a damaged volume: from here on it is not cancelled.
  DisableCancel();
  const ReadSectors readSectors = [this](unsigned long long sector, unsigned long long count, unsigned char* data) {
    Read(sector, count, data);
  };

  // The phases: the geometry read and checked, the size the grow takes,
  // the last group extended, the new superblock, the new groups written,
  // then the last group's edits and every superblock copy.
  Geometry g;
  xfs::Superblock sb;
  AlignedBuffer primary;
  if (!ReadGeometry(readSectors, oldBlocks, blockSectors, g, sb, primary)) return keepSize();
  unsigned long long groups = 0, newBlocks = 0;
  if (!GrownSize(g, wanted, oldBlocks, groups, newBlocks)) return keepSize();

  const unsigned int lastGroup = g.groupCount - 1;
  const unsigned long long lastFirst = lastGroup * g.groupBlocks;
  const unsigned long long lastOld = oldBlocks - lastFirst;
  const unsigned long long lastNew = std::min(g.groupBlocks, newBlocks - lastFirst);
  unsigned long long added = 0;
  LastGroupEdit last;
  if (lastNew > lastOld) {
    if (!ExtendLastGroup(g, readSectors, lastOld, lastNew, last)) return keepSize();
    added += lastNew - lastOld;
  }

  // The superblock with the new size (every group carries a copy).
  const unsigned long long newGroups = groups;
  for (unsigned long long group = g.groupCount; group < newGroups; ++group) {
    const unsigned long long length = std::min(g.groupBlocks, newBlocks - group * g.groupBlocks);
    if (length <= g.preallocated) return keepSize();
    added += length - g.preallocated;
  }
  Common::StoreBE64(primary.Data() + xfs::kSbDataBlocksOffset, newBlocks);
  Common::StoreBE32(primary.Data() + xfs::kSbGroupCountOffset, static_cast<std::uint32_t>(newGroups));
  const unsigned long long free = sb.freeDataBlocks + added;
  Common::StoreBE64(primary.Data() + xfs::kSbFreeBlocksOffset, free);
  if (g.v5) StoreChecksum(primary.Data(), g.xfsSector, xfs::kSuperblockCrcOffset);

  AlignedBuffer area;
  area.Allocate(static_cast<std::size_t>(g.preallocated) * g.blockSize, kDeviceSector);
  for (unsigned long long group = g.groupCount; group < newGroups; ++group) {
    const auto length = static_cast<std::uint32_t>(std::min(g.groupBlocks, newBlocks - group * g.groupBlocks));
    BuildNewGroup(g, primary.Data(), static_cast<unsigned int>(group), length, area.Data());
    Write(g.GroupSector(group), static_cast<unsigned long long>(g.preallocated) * blockSectors, area.Data());
  }

  // Then the last group's edits, the old groups' copies and the primary.
  if (added != 0 && lastNew > lastOld) {
    for (const auto& e : last.leaves) Write((lastFirst + e.block) * blockSectors, blockSectors, e.data.Data());
    if (last.agfl.Size() != 0)
      Write(g.GroupSector(lastGroup) + xfs::kAgflSector * g.xfsSectorDevice, g.xfsSectorDevice, last.agfl.Data());
    Write(g.GroupSector(lastGroup) + xfs::kAgiSector * g.xfsSectorDevice, g.xfsSectorDevice, last.agi.Data());
    Write(g.GroupSector(lastGroup) + xfs::kAgfSector * g.xfsSectorDevice, g.xfsSectorDevice, last.agf.Data());
  }
  for (unsigned int group = 1; group < g.groupCount; ++group)
    Write(g.GroupSector(group), g.xfsSectorDevice, primary.Data());
  Write(0, g.xfsSectorDevice, primary.Data());

  blockCount = newBlocks;
  fsSectors = newBlocks * blockSectors;
  freeBlocks = free;
}

}  // namespace resizer
