// The grow of a copied XFS, as xfs_growfs grows a mounted volume: the last
// allocation group extended to the full group size (its free-space trees,
// AGF and AGI taking the new blocks), new groups added with the headers a
// new group starts with, and every superblock copy given the new size.
// Every block written is checked and built in memory first; nothing is
// written until all of it holds.

#include <algorithm>
#include <cstring>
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

// The geometry and features a grow works with, from the copied superblock.
struct Geometry {
  unsigned int blockSize = 0;
  unsigned int blockSectors = 0;  // device sectors
  unsigned int xfsSector = 0;     // bytes
  unsigned int xfsSectorDevice = 0;
  unsigned long long groupBlocks = 0;
  unsigned int groupCount = 0;
  bool v5 = false, finobt = false, rmapbt = false, reflink = false, inobtcount = false;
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

  Geometry g;
  AlignedBuffer head;
  head.Allocate(kDeviceSector, kDeviceSector);
  Read(0, 1, head.Data());
  xfs::Superblock sb;
  if (!sb.DecodeFrom(head.Data(), head.Size()) || sb.magic != xfs::kSuperblockMagic) return keepSize();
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
    return keepSize();
  if (g.v5 && ((sb.featuresIncompat & ~xfs::kKnownIncompat) != 0 || (sb.featuresRoCompat & ~xfs::kKnownRoCompat) != 0))
    return keepSize();
  g.xfsSectorDevice = g.xfsSector / kDeviceSector;
  AlignedBuffer primary;
  primary.Allocate(g.xfsSector, kDeviceSector);
  Read(0, g.xfsSectorDevice, primary.Data());
  if (g.v5 && !xfs::ChecksumHolds(primary.Data(), g.xfsSector, xfs::kSuperblockCrcOffset)) return keepSize();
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

  // The size xfs_growfs would take: whole groups, and a last one of at
  // least kMinGroupBlocks.
  unsigned long long groups = wanted / g.groupBlocks;
  const unsigned long long rest = wanted % g.groupBlocks;
  unsigned long long newBlocks = wanted;
  if (rest >= kMinGroupBlocks)
    ++groups;
  else
    newBlocks = groups * g.groupBlocks;
  if (newBlocks <= oldBlocks || groups > 0xFFFFFFFEull) return keepSize();

  const unsigned int blockSize = g.blockSize;
  const unsigned int leafHeader = g.TreeHeader();
  const unsigned int lastGroup = g.groupCount - 1;
  const unsigned long long lastFirst = lastGroup * g.groupBlocks;
  const unsigned long long lastOld = oldBlocks - lastFirst;
  const unsigned long long lastNew = std::min(g.groupBlocks, newBlocks - lastFirst);
  unsigned long long added = 0;

  // --- The last group extended: its AGF, AGI and both free-space leaves ---
  AlignedBuffer lastAgf, lastAgi;
  lastAgf.Allocate(g.xfsSector, kDeviceSector);
  lastAgi.Allocate(g.xfsSector, kDeviceSector);
  std::vector<EditedLeaf> editedLeaves;
  if (lastNew > lastOld) {
    const std::uint32_t delta = static_cast<std::uint32_t>(lastNew - lastOld);
    Read(g.GroupSector(lastGroup) + xfs::kAgfSector * g.xfsSectorDevice, g.xfsSectorDevice, lastAgf.Data());
    Read(g.GroupSector(lastGroup) + xfs::kAgiSector * g.xfsSectorDevice, g.xfsSectorDevice, lastAgi.Data());
    auto& agf = *reinterpret_cast<xfs::RawAgfFull*>(lastAgf.Data());
    auto& agi = *reinterpret_cast<xfs::RawAgi*>(lastAgi.Data());
    if (Common::LoadBE32(agf.head.magic) != xfs::kAgfMagic || Common::LoadBE32(agf.head.sequence) != lastGroup ||
        Common::LoadBE32(agf.head.length) != lastOld || Common::LoadBE32(agi.magic) != xfs::kAgiMagic ||
        Common::LoadBE32(agi.sequence) != lastGroup || Common::LoadBE32(agi.length) != lastOld)
      return keepSize();
    if (g.v5 && (!xfs::ChecksumHolds(lastAgf.Data(), g.xfsSector, xfs::kAgfCrcOffset) ||
                 !xfs::ChecksumHolds(lastAgi.Data(), g.xfsSector, xfs::kAgiCrcOffset)))
      return keepSize();
    // The new blocks go into the trees in place: into leaves with room for
    // them, and never as a leaf's first record below the root, whose key
    // its parents carry (nor leaving a leaf below its least). Where
    // the trees would need a block split off or joined, the volume keeps
    // its size.
    const unsigned int bnoRoot = Common::LoadBE32(agf.head.roots[0]);
    const unsigned int cntRoot = Common::LoadBE32(agf.head.roots[1]);
    const unsigned int bnoLevels = Common::LoadBE32(agf.head.levels[0]);
    const unsigned int cntLevels = Common::LoadBE32(agf.head.levels[1]);
    if (bnoLevels < 1 || bnoLevels > kMaxTreeLevels || cntLevels < 1 || cntLevels > kMaxTreeLevels ||
        bnoRoot >= lastOld || cntRoot >= lastOld)
      return keepSize();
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
        Read((lastFirst + block) * blockSectors, blockSectors, node.Data());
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
      Read((lastFirst + block) * blockSectors, blockSectors, data.Data());
      if (!TreeBlockHolds(g, data.Data(), magic, 0, lastGroup, block, capacity, records)) return nullptr;
      return data.Data();
    };

    // The by-block tree: the new space joins a free extent that ends where
    // the group ended, else it is one of its own after every other.
    const unsigned int bnoBlock = leafFor(bnoRoot, bnoLevels, bnoMagic, nullptr);
    unsigned int bnoRecords = 0;
    unsigned char* bno = bnoBlock == ~0u ? nullptr : leafAt(bnoBlock, bnoMagic, bnoRecords);
    if (bno == nullptr) return keepSize();
    xfs::FreeExtent grown{static_cast<std::uint32_t>(lastOld), delta};
    const xfs::FreeExtent last = bnoRecords != 0 ? xfs::LeafRecord(bno, bnoRecords - 1, leafHeader) : xfs::FreeExtent{};
    const bool joins = bnoRecords != 0 && static_cast<unsigned long long>(last.start) + last.count == lastOld;
    if (bnoRecords != 0 && static_cast<unsigned long long>(last.start) + last.count > lastOld) return keepSize();
    if (joins) {
      if (bnoRecords == 1 && bnoLevels > 1) return keepSize();
      grown = xfs::FreeExtent{last.start, last.count + delta};
      xfs::StoreLeafRecord(bno, bnoRecords - 1, grown, leafHeader);
    } else {
      if (bnoRecords >= capacity || (bnoRecords == 0 && bnoLevels > 1)) return keepSize();
      xfs::StoreLeafRecord(bno, bnoRecords, grown, leafHeader);
      SetRecords(bno, bnoRecords + 1);
    }

    // The by-size tree: the joined extent's old record out, the grown one in.
    if (joins) {
      const unsigned int block = leafFor(cntRoot, cntLevels, cntMagic, &last);
      unsigned int records = 0;
      unsigned char* leaf = block == ~0u ? nullptr : leafAt(block, cntMagic, records);
      if (leaf == nullptr) return keepSize();
      unsigned int at = 0;
      while (at < records && (xfs::LeafRecord(leaf, at, leafHeader).start != last.start ||
                              xfs::LeafRecord(leaf, at, leafHeader).count != last.count))
        ++at;
      if (at == records || (cntLevels > 1 && at == 0)) return keepSize();
      for (unsigned int r = at; r + 1 < records; ++r)
        xfs::StoreLeafRecord(leaf, r, xfs::LeafRecord(leaf, r + 1, leafHeader), leafHeader);
      SetRecords(leaf, records - 1);
    }
    {
      const unsigned int block = leafFor(cntRoot, cntLevels, cntMagic, &grown);
      unsigned int records = 0;
      unsigned char* leaf = block == ~0u ? nullptr : leafAt(block, cntMagic, records);
      if (leaf == nullptr || records >= capacity) return keepSize();
      unsigned int at = records;
      while (at > 0 && ByCount(grown, xfs::LeafRecord(leaf, at - 1, leafHeader))) --at;
      if (at == 0 && cntLevels > 1) return keepSize();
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
        return keepSize();
    for (EditedLeaf& e : edited) SealTreeBlock(g, e.data.Data());
    editedLeaves.swap(edited);

    Common::StoreBE32(agf.head.length, static_cast<std::uint32_t>(lastNew));
    Common::StoreBE32(agf.head.freeBlocks, Common::LoadBE32(agf.head.freeBlocks) + delta);
    Common::StoreBE32(agf.head.longest, std::max(Common::LoadBE32(agf.head.longest), grown.count));
    Common::StoreBE32(agi.length, static_cast<std::uint32_t>(lastNew));
    if (g.v5) {
      StoreChecksum(lastAgf.Data(), g.xfsSector, xfs::kAgfCrcOffset);
      StoreChecksum(lastAgi.Data(), g.xfsSector, xfs::kAgiCrcOffset);
    }
    added += delta;
  }

  // --- The superblock with the new size (every group carries a copy) ---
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

  // --- The new groups: superblock copy, AGF, AGI, free list, tree roots ---
  AlignedBuffer area;
  area.Allocate(static_cast<std::size_t>(g.preallocated) * blockSize, kDeviceSector);
  for (unsigned long long group = g.groupCount; group < newGroups; ++group) {
    const auto agno = static_cast<unsigned int>(group);
    const auto length = static_cast<std::uint32_t>(std::min(g.groupBlocks, newBlocks - group * g.groupBlocks));
    const std::uint32_t freeCount = length - g.preallocated;
    unsigned char* base = area.Data();
    std::memset(base, 0, area.Size());
    std::memcpy(base, primary.Data(), g.xfsSector);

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
    Write(g.GroupSector(group), static_cast<unsigned long long>(g.preallocated) * blockSectors, base);
  }

  // --- Then the last group's edits, the old groups' copies and the primary ---
  if (added != 0 && lastNew > lastOld) {
    for (const auto& e : editedLeaves) Write((lastFirst + e.block) * blockSectors, blockSectors, e.data.Data());
    Write(g.GroupSector(lastGroup) + xfs::kAgiSector * g.xfsSectorDevice, g.xfsSectorDevice, lastAgi.Data());
    Write(g.GroupSector(lastGroup) + xfs::kAgfSector * g.xfsSectorDevice, g.xfsSectorDevice, lastAgf.Data());
  }
  for (unsigned int group = 1; group < g.groupCount; ++group)
    Write(g.GroupSector(group), g.xfsSectorDevice, primary.Data());
  Write(0, g.xfsSectorDevice, primary.Data());

  blockCount = newBlocks;
  fsSectors = newBlocks * blockSectors;
  freeBlocks = free;
}

}  // namespace resizer
