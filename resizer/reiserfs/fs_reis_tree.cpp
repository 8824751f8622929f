// The full check of a ReiserFS tree: from the root, every node is read once
// in batches and every block it references is counted by its rank among the
// used blocks, so that a block referenced twice, a used block referenced by
// nothing and a pointer to a free block are all found. The walk goes by
// rank, never by recursion, so no depth comes from the disk.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/reiserfs/fs_reis.h"
#include "resizer/reiserfs/reiserfs_format.h"

namespace resizer {

namespace fs_reis_tree_cpp { namespace {

constexpr unsigned long long kBatchBytes = 16ull << 20;

// The first position in [from, count) set in `a` and clear in `b`, or
// count.
unsigned long long FindSetAndClear(const Bitmap& a, const Bitmap* b, unsigned long long from) {
  const unsigned long long count = a.Count();
  const unsigned char* pa = a.Bits();
  const unsigned char* pb = b != nullptr ? b->Bits() : nullptr;
  while (from < count) {
    const unsigned long long word = from / 64;
    std::uint64_t w = Common::LoadLE64(pa + word * 8);
    if (pb != nullptr) w &= ~Common::LoadLE64(pb + word * 8);
    w &= ~0ull << (from % 64);
    if (w != 0) return std::min(count, word * 64 + static_cast<unsigned long long>(__builtin_ctzll(w)));
    from = (word + 1) * 64;
  }
  return count;
}

} }  // namespace fs_reis_tree_cpp

void ReiserFSProcessor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  if ((mode & 1) != 0) {
    LoadBitmap();
    return;
  }
  if (saved == nullptr) {
    PerformFullCheck();
    return;
  }
  // An image's stored figures stand in for a walk of the volume.
  freeBlocks = saved->FreeBlockCount;
  fileCount = saved->FilesCount;
  directoryCount = saved->DirectoriesCount;
  fileBytes = saved->FileBytes;
  m_hardLinks = saved->HardLinkCount;
  m_symlinks = saved->SymLinkCount;
  m_blockDevices = saved->BlockDeviceCount;
  m_charDevices = saved->CharDeviceCount;
  m_sockets = saved->SocketCount;
  m_fifos = saved->FifoCount;
  ReiserSavedInformation info;
  info.DecodeFrom(saved->FSSpecific);
  m_usedEnd = info.usedEndSectors / blockSectors;
  minimalCloneSectors = saved->MinimalCloneSize;
}

unsigned long long ReiserFSProcessor::CheckedRank(unsigned long long block) const {
  if (block < m_firstDataBlock || block >= blockCount)
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "block", block, block * m_blockSize,
                             "a tree reference outside the data area");
  if (!m_used.Get(block))
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", block, block * m_blockSize,
                                    "referenced by the tree but free in the bitmap");
  return m_rank->CountBefore(block);
}

bool ReiserFSProcessor::ProcessNode(unsigned char* node, unsigned long long nodeBlock, bool remap) {
  using namespace reiserfs;
  BlockHead head;
  if (!head.DecodeFrom(node, m_blockSize))
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize,
                             "a block head that does not decode");
  const unsigned int n = head.itemCount;
  bool recorded = false;
  // Records one reference by rank: a child node (into the pointer-node set)
  // or a data block (visited at once).
  auto reference = [&](unsigned char* field, bool child) {
    const unsigned long long block = Common::LoadLE32(field);
    if (remap) {
      if (block == 0 && !child) return;
      const unsigned long long moved = RemapBlock(block);
      if (moved > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: remapped block out of range");
      Common::StoreLE32(field, static_cast<std::uint32_t>(moved));
      return;
    }
    if (block == 0 && !child) return;
    const unsigned long long r = CheckedRank(block);
    if (m_pointerNodes.Get(r) || m_visited.Get(r))
      ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize,
                               "a reference to block %llu, already referenced", block);
    if (child)
      m_pointerNodes.Set(r, true);
    else
      m_visited.Set(r, true);
    recorded = true;
  };

  if (head.level == kLeafLevel) {
    if (n > (m_blockSize - kBlockHeadBytes) / kItemHeadBytes)
      ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize, "a leaf of %u items", n);
    unsigned int previous = m_blockSize;
    const unsigned int headsEnd = kBlockHeadBytes + kItemHeadBytes * n;
    for (unsigned int i = 0; i < n; ++i) {
      ItemHead item;
      item.DecodeFrom(node + kBlockHeadBytes + kItemHeadBytes * i, kItemHeadBytes);
      if (item.length == 0) continue;
      if (item.location < headsEnd || item.location >= previous || item.length > previous - item.location)
        ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize,
                                 "item %u of %u bytes at byte %u", i, static_cast<unsigned int>(item.length),
                                 static_cast<unsigned int>(item.location));
      previous = item.location;
      unsigned char* body = node + item.location;
      if (item.type == ItemType::kIndirect) {
        for (unsigned int p = 0; p + 4 <= item.length; p += 4) reference(body + p, false);
      } else if (item.type == ItemType::kStatData && !remap) {
        StatData stat;
        if (!stat.DecodeFrom(body, item.length, item.keyFormat36))
          ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize,
                                   "item %u: stat data that does not decode", i);
        switch (stat.mode & kModeKindMask) {
          case kModeRegular:
            ++fileCount;
            fileBytes += stat.size;
            if (stat.links > 1) m_hardLinks += stat.links - 1;
            break;
          case kModeDirectory: ++directoryCount; break;
          case kModeSymlink: ++m_symlinks; break;
          case kModeBlockDevice: ++m_blockDevices; break;
          case kModeCharDevice: ++m_charDevices; break;
          case kModeSocket: ++m_sockets; break;
          case kModeFifo: ++m_fifos; break;
          default: break;
        }
      }
    }
  } else if (head.level > kLeafLevel && head.level <= kMaxInternalLevel) {
    if (n > (m_blockSize - 32) / (kKeyBytes + kChildBytes))
      ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize,
                               "an internal node of %u keys", n);
    unsigned char* children = node + kBlockHeadBytes + kKeyBytes * n;
    for (unsigned int i = 0; i <= n; ++i) reference(children + kChildBytes * i, true);
  } else {
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "node", nodeBlock, nodeBlock * m_blockSize, "level %u",
                             static_cast<unsigned int>(head.level));
  }
  return recorded && !remap;
}

void ReiserFSProcessor::PerformFullCheck() {
  if (m_stage >= kTreeChecked) return;
  LoadBitmap();
  fileCount = directoryCount = fileBytes = 0;
  m_hardLinks = m_symlinks = m_blockDevices = m_charDevices = m_sockets = m_fifos = 0;
  m_rank = std::make_unique<FastBitmap<Bitmap>>(m_used);

  const unsigned long long used = UsedMinusBitmap() - m_firstDataBlock + 1;
  if (used != m_rank->Total()) ThrowInternal(COMMON_LOCATION, "Internal error: incorrect free block count");
  m_usedEnd = used == 0 ? 0 : m_rank->FindNth(used - 1) + 1;
  m_pointerNodes.Init(used, 0);
  m_visited.Init(used, 0);
  m_pointerNodes.Set(CheckedRank(m_rootBlock), true);

  const unsigned long long batch = std::max<unsigned long long>(1, fs_reis_tree_cpp::kBatchBytes / (m_blockSize + 8ull));
  std::vector<unsigned long long> ranks, blocks;
  for (;;) {
    ranks.clear();
    blocks.clear();
    for (unsigned long long r = fs_reis_tree_cpp::FindSetAndClear(m_pointerNodes, &m_visited, 0);
         r < used && ranks.size() < batch; r = fs_reis_tree_cpp::FindSetAndClear(m_pointerNodes, &m_visited, r + 1)) {
      m_visited.Set(r, true);
      ranks.push_back(r);
      blocks.push_back(m_rank->FindNth(r));
    }
    if (ranks.empty()) break;
    unsigned char* data = Scratch(ranks.size());
    ReadBlocks(blocks.data(), blocks.size(), data);
    for (std::size_t i = 0; i < ranks.size(); ++i)
      if (!ProcessNode(data + i * static_cast<std::size_t>(m_blockSize), blocks[i], false)) m_pointerNodes.Set(ranks[i], false);
  }

  const unsigned long long lowest = m_visited.FindZero(0, 0, used);
  if (lowest != ~0ull) {
    if (m_pointerNodes.Get(lowest)) ThrowInternal(COMMON_LOCATION, "Internal error: not all blocks are processed");
    // A block marked in use that the tree does not reference.
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", m_rank->FindNth(lowest),
                                    m_rank->FindNth(lowest) * m_blockSize, "in use in the bitmap but not in the tree");
  }
  m_visited.Init(0, 0);
  m_stage = kTreeChecked;
}

}  // namespace resizer
