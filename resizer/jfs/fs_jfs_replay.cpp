// The JFS log replay's page cache, the block-map effects of its records,
// the rebuild of the inode and block maps from their persistent maps, the
// cleaned superblocks, and the commit of a real replay.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/jfs/fs_jfs_log.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_replay_cpp { namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

[[noreturn]] void CorruptInodeMap() { ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: corrupt inode map"); }
[[noreturn]] void CorruptBlockMap() { ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: corrupt block map"); }

unsigned int Bits(std::uint32_t w) { return static_cast<unsigned int>(__builtin_popcount(w)); }

// Summary-map bit j (first item in the top bit of word 0).
void SetSummary(unsigned char* map, unsigned int j, bool value) {
  unsigned char* w = map + 4 * (j / 32);
  const std::uint32_t bit = 0x80000000u >> (j % 32);
  Common::StoreLE32(w, value ? (Common::LoadLE32(w) | bit) : (Common::LoadLE32(w) & ~bit));
}

} }  // namespace fs_jfs_replay_cpp

// --- The page cache ---

unsigned char* JFSProcessor::LogProcessor::Slot(unsigned long long slot) const {
  std::size_t c = m_chunkFirst.size() - 1;
  while (m_chunkFirst[c] > slot) --c;
  return m_chunks[c].Data() + (slot - m_chunkFirst[c]) * kPageBytes;
}

unsigned char* JFSProcessor::LogProcessor::GetPage(unsigned long long block, bool* isNew, bool read) {
  if (block >= m_p.m_logAddress + m_p.m_logLength)
    ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: invalid block in GetPage");
  const auto found = m_slotOf.find(block);
  if (found != m_slotOf.end()) {
    if (isNew != nullptr) *isNew = false;
    return Slot(found->second);
  }
  const unsigned long long slot = m_slotOf.size();
  if (slot == m_slots) {
    // Full: the room doubles; the new half is zero.
    m_chunks.emplace_back();
    m_chunks.back().Allocate(m_slots * kPageBytes, kPageBytes);
    m_chunkFirst.push_back(m_slots);
    m_slots *= 2;
  }
  unsigned char* page = Slot(slot);
  if (read)
    m_p.Read(block * m_sectorsPerBlock, m_sectorsPerPage, page);
  else
    std::memset(page, 0, kPageBytes);
  m_slotOf.emplace(block, slot);
  if (isNew != nullptr) *isNew = true;
  return page;
}

unsigned char* JFSProcessor::LogProcessor::FindPage(unsigned long long block) const {
  const auto found = m_slotOf.find(block);
  return found == m_slotOf.end() ? nullptr : Slot(found->second);
}

unsigned long long JFSProcessor::LogProcessor::BmapPageBlock(unsigned long long i) const {
  return (kBlockMapOffset + i * kPageBytes) / m_blockSize;
}

unsigned char* JFSProcessor::LogProcessor::IagPage(unsigned long long g) {
  bool isNew = false;
  unsigned char* page = GetPage(m_p.m_mapPages[g + 1], &isNew);
  // The working map marks the inodes that newer records decided.
  if (isNew) std::memset(reinterpret_cast<iag_t*>(page)->workingMap, 0, 4 * kExtentsPerIag);
  return page;
}

// --- Block-map effects ---

void JFSProcessor::LogProcessor::UpdateBmapRange(unsigned int, const Pxd& extent, bool allocate) {
  // A virtual replay leaves the block accounting to the scan, which claims
  // every block the replayed metadata owns; the marks made before the
  // replay stay as they are.
  if (!m_virtual) SetDmapRange(extent, allocate);
}

void JFSProcessor::LogProcessor::SetDmapRange(const Pxd& extent, bool allocate) {
  if (extent.End() > m_p.blockCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: block number out of range");
  unsigned long long b = extent.address;
  const unsigned long long end = extent.End();
  while (b < end) {
    const unsigned long long k = b / kBlocksPerDmap;
    const unsigned long long pieceEnd = std::min(end, (k + 1) * kBlocksPerDmap);
    bool isNew = false;
    auto& d = *reinterpret_cast<dmap_t*>(GetPage(BmapPageBlock(DmapPage(k)), &isNew));
    if (isNew) std::memset(d.workingMap, 0, sizeof d.workingMap);
    // The newest record touching a block decides it: a set working bit
    // says one already did.
    for (; b < pieceEnd; ++b) {
      const unsigned int i = static_cast<unsigned int>(b % kBlocksPerDmap);
      unsigned char* w = d.workingMap + 4 * (i / 32);
      unsigned char* p = d.persistentMap + 4 * (i / 32);
      const std::uint32_t bit = 0x80000000u >> (i % 32);
      const std::uint32_t working = Common::LoadLE32(w);
      if ((working & bit) != 0) continue;
      Common::StoreLE32(p, allocate ? (Common::LoadLE32(p) | bit) : (Common::LoadLE32(p) & ~bit));
      Common::StoreLE32(w, working | bit);
    }
  }
}

// --- The finish ---

void JFSProcessor::LogProcessor::Finish() {
  if (!m_virtual) {
    for (auto it = m_extendedDtreePages.rbegin(); it != m_extendedDtreePages.rend(); ++it)
      InitDtreeFreeList(GetPage(*it), false);
    for (const unsigned long long block : m_newDtreePages) InitDtreeFreeList(GetPage(block), false);
    for (const auto& [block, offset] : m_newDtreeRoots) InitDtreeFreeList(GetPage(block) + offset, true);
  }
  if ((m_p.m_state & kStateDirty) == 0) {
    const unsigned long long mapInode = kAggregateInodeTableOffset + kFilesetMapInode * kInodeBytes;
    UpdateImap(GetPage(mapInode / kPageBytes * kPageBytes / m_blockSize) + mapInode % kPageBytes);
    if (!m_virtual) {
      const unsigned long long bmapInode = kAggregateInodeTableOffset + kBlockMapInode * kInodeBytes;
      UpdateBmap(GetPage(bmapInode / kPageBytes * kPageBytes / m_blockSize) + bmapInode % kPageBytes);
    }
    unsigned char* primary = GetPage(kSuperblockOffset / m_blockSize);
    Common::StoreLE32(reinterpret_cast<jfs_superblock_t*>(primary)->state, 0);
    std::memcpy(GetPage(kSecondarySuperblockOffset / m_blockSize), primary, kPageBytes);
    auto& log = *reinterpret_cast<log_superblock_t*>(GetPage(m_p.m_logAddress + m_blocksPerPage));
    Common::StoreLE32(log.end, m_end);
    std::memset(log.active, 0, sizeof log.active);
    Common::StoreLE32(log.state, kLogStateRedone);
  }
  if (!m_virtual) CommitPages();
}

void JFSProcessor::LogProcessor::UpdateImap(const unsigned char* inodeData) {
  Inode inode;
  inode.DecodeFrom(inodeData);
  const unsigned long long pages = inode.size / kPageBytes;
  if (pages != m_mapPageCount || pages < 2) fs_jfs_replay_cpp::CorruptInodeMap();
  const unsigned long long iags = pages - 1;
  const unsigned long long extentBlocks = kInodeExtentBytes / m_blockSize;
  const unsigned long long group = m_p.m_groupSize;

  unsigned long long allocated = 0;
  if (m_virtual) {
    for (unsigned long long g = 0; g < iags; ++g) {
      const auto& iag = *reinterpret_cast<const iag_t*>(IagPage(g));
      for (unsigned int j = 0; j < kExtentsPerIag; ++j)
        if (Common::LoadLE32(iag.persistentMap + 4 * j) != 0) ++allocated;
    }
    m_p.m_inUse.Init(allocated * kInodesPerExtent, 0);
    m_p.m_extentSlots.Init(iags * kExtentsPerIag, 0);
    m_p.m_extentByInode.clear();
    m_p.m_extentByBlock.clear();
    m_p.m_extentsOutsideGroup = 0;
  }

  AlignedBuffer fresh;
  fresh.Allocate(kPageBytes, kPageBytes);
  unsigned char* control = fresh.Data();
  std::memcpy(control, GetPage(m_p.m_mapPages[0]), kPageBytes);
  auto& c = *reinterpret_cast<inode_map_ctl_t*>(control);
  std::memset(c.groups, 0, sizeof c.groups);
  Common::StoreLE32(c.freeIag, fs_jfs_replay_cpp::kNone);
  Common::StoreLE32(c.backedInodes, 0);
  Common::StoreLE32(c.freeInodes, 0);
  for (unsigned int g = 0; g < kMaxAllocationGroups; ++g) {
    Common::StoreLE32(c.groups + 16 * g, fs_jfs_replay_cpp::kNone);
    Common::StoreLE32(c.groups + 16 * g + 4, fs_jfs_replay_cpp::kNone);
  }
  std::uint32_t totalBacked = 0, totalFree = 0;
  unsigned long long word = 0;
  for (unsigned long long g = 0; g < iags; ++g) {
    auto& iag = *reinterpret_cast<iag_t*>(IagPage(g));
    if (Common::LoadLE32(iag.number) != g) fs_jfs_replay_cpp::CorruptInodeMap();
    const unsigned long long ag = Common::LoadLE64(iag.groupStart) / group;
    if (ag >= kMaxAllocationGroups) fs_jfs_replay_cpp::CorruptInodeMap();
    std::uint32_t freeInodes = 0, freeExtents = 0, backed = 0;
    for (unsigned int j = 0; j < kExtentsPerIag; ++j) {
      const std::uint32_t persistent = Common::LoadLE32(iag.persistentMap + 4 * j);
      std::memcpy(iag.workingMap + 4 * j, iag.persistentMap + 4 * j, 4);
      const Pxd x = DecodePxd(iag.extents[j].lengthAndHigh);
      if (persistent == 0) {
        if (x.address != 0) {
          UpdateBmapRange(1, x, false);
          std::memset(&iag.extents[j], 0, sizeof iag.extents[j]);
        }
        ++freeExtents;
        fs_jfs_replay_cpp::SetSummary(iag.inodeSummary, j, true);
        fs_jfs_replay_cpp::SetSummary(iag.extentSummary, j, false);
        continue;
      }
      if (x.address == 0) fs_jfs_replay_cpp::CorruptInodeMap();
      if (persistent == fs_jfs_replay_cpp::kNone) {
        fs_jfs_replay_cpp::SetSummary(iag.inodeSummary, j, true);
      } else {
        fs_jfs_replay_cpp::SetSummary(iag.inodeSummary, j, false);
        freeInodes += 32 - fs_jfs_replay_cpp::Bits(persistent);
      }
      fs_jfs_replay_cpp::SetSummary(iag.extentSummary, j, true);
      backed += kInodesPerExtent;
      if (m_virtual) {
        MapWordToBitmap(iag.persistentMap + 4 * j, m_p.m_inUse.Bits() + 4 * word++);
        m_p.m_extentSlots.Set(g * kExtentsPerIag + j, true);
        if (x.length != extentBlocks || x.address < m_p.m_firstAfterMetadata || x.End() > m_p.blockCount)
          fs_jfs_replay_cpp::CorruptInodeMap();
        if (m_p.Claimed(x.address, x.length)) fs_jfs_replay_cpp::CorruptBlockMap();
        m_p.Claim(x.address, x.length, true, false);
        const unsigned long long start = Common::LoadLE64(iag.groupStart);
        if (x.address < start || x.End() > start + group) ++m_p.m_extentsOutsideGroup;
        const unsigned long long first = g * kInodesPerIag + j * kInodesPerExtent;
        m_p.m_extentByInode.emplace(first, x.address);
        m_p.m_extentByBlock.emplace(x.address, first);
      }
    }
    Common::StoreLE32(iag.freeInodes, freeInodes);
    Common::StoreLE32(iag.freeExtents, freeExtents);
    unsigned char* entry = c.groups + 16 * ag;
    const std::uint32_t gg = static_cast<std::uint32_t>(g);
    if (freeExtents == kExtentsPerIag) {
      for (unsigned char* link : {iag.inodeFreeNext, iag.inodeFreePrevious, iag.extentFreeNext, iag.extentFreePrevious,
                                  iag.iagFreeNext})
        Common::StoreLE32(link, fs_jfs_replay_cpp::kNone);
      Common::StoreLE32(c.freeIag, gg);
      continue;
    }
    // The head of its group's lists; an IAG on neither list links nowhere.
    auto insert = [&](unsigned char* next, unsigned char* previous, unsigned int head, unsigned int linkOffset) {
      const std::uint32_t old = Common::LoadLE32(entry + head);
      Common::StoreLE32(next, old);
      Common::StoreLE32(previous, fs_jfs_replay_cpp::kNone);
      if (old != fs_jfs_replay_cpp::kNone) {
        if (old >= iags) fs_jfs_replay_cpp::CorruptInodeMap();
        unsigned char* other = IagPage(old);
        Common::StoreLE32(other + linkOffset, gg);
      }
      Common::StoreLE32(entry + head, gg);
    };
    if (freeInodes > 0) {
      insert(iag.inodeFreeNext, iag.inodeFreePrevious, 0, offsetof(iag_t, inodeFreePrevious));
      Common::StoreLE32(entry + 12, Common::LoadLE32(entry + 12) + freeInodes);
      totalFree += freeInodes;
    } else {
      Common::StoreLE32(iag.inodeFreeNext, fs_jfs_replay_cpp::kNone);
      Common::StoreLE32(iag.inodeFreePrevious, fs_jfs_replay_cpp::kNone);
    }
    Common::StoreLE32(entry + 8, Common::LoadLE32(entry + 8) + backed);
    totalBacked += backed;
    if (freeExtents > 0) {
      insert(iag.extentFreeNext, iag.extentFreePrevious, 4, offsetof(iag_t, extentFreePrevious));
    } else {
      Common::StoreLE32(iag.extentFreeNext, fs_jfs_replay_cpp::kNone);
      Common::StoreLE32(iag.extentFreePrevious, fs_jfs_replay_cpp::kNone);
    }
  }
  Common::StoreLE32(c.backedInodes, totalBacked);
  Common::StoreLE32(c.freeInodes, totalFree);
  std::memcpy(GetPage(m_p.m_mapPages[0]), control, kPageBytes);
  if (m_virtual) {
    if (allocated != m_p.m_extentByInode.size()) fs_jfs_replay_cpp::CorruptInodeMap();
    m_p.m_inodeCount = allocated * kInodesPerExtent;
    m_p.m_slotRank = std::make_unique<FastBitmap<Bitmap>>(m_p.m_extentSlots);
    m_p.m_replayFilled = true;
  }
}

void JFSProcessor::LogProcessor::UpdateBmap(const unsigned char* inodeData) {
  Inode inode;
  inode.DecodeFrom(inodeData);
  const unsigned long long blocks = m_p.blockCount;
  const unsigned long long nd = (blocks + 8191) >> 13, nl0 = (blocks + 8191) >> 23;
  if (inode.size / kPageBytes < nd + nl0 + 5) fs_jfs_replay_cpp::CorruptBlockMap();
  const unsigned long long group = m_p.m_groupSize;
  const unsigned long long groups = (blocks + group - 1) / group;
  if (groups > kMaxAllocationGroups) fs_jfs_replay_cpp::CorruptBlockMap();

  AlignedBuffer fresh, scratch;
  fresh.Allocate(kPageBytes, kPageBytes);
  scratch.Allocate(kPageBytes, kPageBytes);
  auto& c = *reinterpret_cast<dbmap_t*>(fresh.Data());
  const unsigned int level = blocks <= (1ull << 23) ? 0 : blocks <= (1ull << 33) ? 1 : 2;
  if (level > 1) fs_jfs_replay_cpp::CorruptBlockMap();
  Common::StoreLE64(c.mapSize, blocks);
  Common::StoreLE32(c.log2BlocksPerPage, L2Shift(m_blocksPerPage));
  Common::StoreLE32(c.maxLevel, level);
  Common::StoreLE32(c.groupCount, static_cast<std::uint32_t>(groups));
  StoreGroupGeometry(c, group);

  dmapctl_t* top = nullptr;
  if (level > 0) {
    top = reinterpret_cast<dmapctl_t*>(GetPage(BmapPageBlock(2)));
    if (Common::LoadLE32(top->firstLeaf) != (kControlTreeLeaves - 1) / 3) fs_jfs_replay_cpp::CorruptBlockMap();
    std::memset(top->tree + (kControlTreeLeaves - 1) / 3, 0xFF, kControlTreeLeaves);
  }
  unsigned long long freeTotal = 0;
  std::vector<unsigned long long> groupFree(groups, 0);
  unsigned long long k = 0, controlPages = 0;
  signed char rootL0 = -1;
  unsigned long long l0Index = 3;
  while (k < nd) {
    auto* l0 = reinterpret_cast<dmapctl_t*>(GetPage(BmapPageBlock(l0Index)));
    if (Common::LoadLE32(l0->firstLeaf) != (kControlTreeLeaves - 1) / 3) fs_jfs_replay_cpp::CorruptBlockMap();
    signed char* leaves = l0->tree + (kControlTreeLeaves - 1) / 3;
    std::memset(leaves, 0xFF, kControlTreeLeaves);
    for (unsigned int i = 0; i < kControlTreeLeaves && k < nd; ++i, ++k) {
      const unsigned long long block = BmapPageBlock(DmapPage(k));
      unsigned char* cached = FindPage(block);
      unsigned char* page = cached;
      unsigned char before[kPageBytes];
      if (page == nullptr) {
        m_p.Read(block * m_sectorsPerBlock, m_sectorsPerPage, scratch.Data());
        page = scratch.Data();
        std::memcpy(before, page, kPageBytes);
      }
      auto& d = *reinterpret_cast<dmap_t*>(page);
      if (Common::LoadLE32(d.treeFirstLeaf) != (kDmapTreeLeaves - 1) / 3) fs_jfs_replay_cpp::CorruptBlockMap();
      const unsigned long long covered = std::min<unsigned long long>(blocks - k * kBlocksPerDmap, kBlocksPerDmap);
      Common::StoreLE32(d.blocks, static_cast<std::uint32_t>(covered));
      std::uint32_t free = 0;
      signed char* leaf = d.tree + (kDmapTreeLeaves - 1) / 3;
      std::memcpy(d.workingMap, d.persistentMap, sizeof d.workingMap);
      for (unsigned int w = 0; w < kDmapTreeLeaves; ++w) {
        const std::uint32_t value = Common::LoadLE32(d.persistentMap + 4 * w);
        leaf[w] = DmapWordBuddy(value);
        free += 32 - fs_jfs_replay_cpp::Bits(value);
      }
      Common::StoreLE32(d.freeBlocks, free);
      leaves[i] = JFSProcessor::CalcMaxBuddy(d.tree, kDmapTreeLeaves, 5);
      freeTotal += free;
      groupFree[k * kBlocksPerDmap / group] += free;
      if (cached == nullptr && std::memcmp(before, page, kPageBytes) != 0)
        std::memcpy(GetPage(block, nullptr, false), page, kPageBytes);
    }
    rootL0 = JFSProcessor::CalcMaxBuddy(l0->tree, kControlTreeLeaves, 13);
    if (top != nullptr) top->tree[(kControlTreeLeaves - 1) / 3 + controlPages] = rootL0;
    ++controlPages;
    // The next level-0 page follows the last dmap of this one.
    l0Index = DmapPage(k - 1) + 1;
  }
  c.maxFree = controlPages > 1 && top != nullptr ? JFSProcessor::CalcMaxBuddy(top->tree, kControlTreeLeaves, 23) : rootL0;
  Common::StoreLE64(c.freeBlocks, freeTotal);
  for (unsigned long long g = 0; g < groups; ++g) Common::StoreLE64(c.groupFree + 8 * g, groupFree[g]);

  // The highest group holding a used block, and the preferred group.
  const unsigned long long r = blocks % group;
  long long highest = static_cast<long long>(groups) - 1;
  for (; highest >= 0; --highest) {
    const unsigned long long size = static_cast<unsigned long long>(highest) == groups - 1 && r != 0 ? r : group;
    if (groupFree[static_cast<unsigned long long>(highest)] < size) break;
  }
  // The fixed metadata lies in group 0: a map that calls every group free
  // is damaged.
  if (highest < 0) fs_jfs_replay_cpp::CorruptBlockMap();
  unsigned long long above = 0;
  for (unsigned long long g = static_cast<unsigned long long>(highest) + 1; g < groups; ++g)
    above += g == groups - 1 && r != 0 ? r : group;
  const unsigned long long average = (freeTotal - std::min(above, freeTotal)) / (static_cast<unsigned long long>(highest) + 1);
  unsigned long long preferred = 0;
  if (groupFree[0] < average) {
    unsigned long long g = 0;
    while (g <= static_cast<unsigned long long>(highest) && groupFree[g] < average) ++g;
    if (g > static_cast<unsigned long long>(highest)) {
      g = static_cast<unsigned long long>(highest) + 1;
      if (g >= groups) fs_jfs_replay_cpp::CorruptBlockMap();
    }
    preferred = g;
  }
  Common::StoreLE32(c.maxGroup, static_cast<std::uint32_t>(highest));
  Common::StoreLE32(c.preferredGroup, static_cast<std::uint32_t>(preferred));
  std::memcpy(GetPage(BmapPageBlock(0), nullptr, false), fresh.Data(), kPageBytes);
}

void JFSProcessor::LogProcessor::CommitPages() {
  // Slot order becomes block order, so that runs of pages go out whole.
  const unsigned long long n = m_slotOf.size();
  std::vector<unsigned long long> blockOf(n, ~0ull);
  for (const auto& [block, slot] : m_slotOf) {
    if (slot >= n || blockOf[slot] != ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: commit failed");
    blockOf[slot] = block;
  }
  AlignedBuffer scratch;
  scratch.Allocate(kPageBytes, kPageBytes);
  unsigned long long i = 0;
  for (auto& [block, slot] : m_slotOf) {
    if (blockOf[slot] != block) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: commit failed");
    if (slot != i) {
      std::memcpy(scratch.Data(), Slot(i), kPageBytes);
      std::memcpy(Slot(i), Slot(slot), kPageBytes);
      std::memcpy(Slot(slot), scratch.Data(), kPageBytes);
      const unsigned long long displaced = blockOf[i];
      m_slotOf[displaced] = slot;
      blockOf[slot] = displaced;
      blockOf[i] = block;
      slot = i;
    }
    ++i;
  }
  // A slot holds the 4 KiB from its page's first block; with blocks of
  // less than 4 KiB a later cached page may start inside it (two small
  // directory pages in one 4 KiB stretch). Each block goes out once, from
  // the slot of the page it belongs to: a slot is cut where the next one
  // starts, so its tail, read before the replay, never lands on a later
  // page.
  auto blocksOf = [&](unsigned long long s) {
    return s + 1 < n ? std::min<unsigned long long>(m_blocksPerPage, blockOf[s + 1] - blockOf[s]) : m_blocksPerPage;
  };
  for (unsigned long long s = 0; s < n;) {
    unsigned long long run = 1, blocks = blocksOf(s);
    while (blocks == run * m_blocksPerPage && s + run < n &&
           blockOf[s + run] == blockOf[s + run - 1] + m_blocksPerPage && Slot(s + run) == Slot(s + run - 1) + kPageBytes) {
      blocks += blocksOf(s + run);
      ++run;
    }
    m_p.Write(blockOf[s] * m_sectorsPerBlock, blocks * m_sectorsPerBlock, Slot(s));
    s += run;
  }
}

}  // namespace resizer
