// Extent trees under a resize: remapping extents, which may split as their
// blocks move apart; deciding before the copy which inodes' trees no longer
// fit their nodes and are rebuilt after it; and the builder of packed
// trees.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/endian.h"
#include "common/fs_formats/ext_layout.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/ext_resize_plan.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace resizer {

namespace fs_ext4_resize_cpp { namespace {

constexpr unsigned int kBlocksOffset = 28;  // i_blocks, 512-byte units

bool IsExtentInode(const extfs::ext2_inode& inode) { return (inode.i_flags.get() & extfs::kInodeExtents) != 0; }

unsigned int EntriesPerBlock(unsigned int blockSize) {
  return static_cast<unsigned short>((blockSize - sizeof(extfs::ext4_extent_header)) / sizeof(extfs::ext4_extent));
}

// A header whose entries fit its room and whose room fits `size` bytes.
bool ValidHeader(const extfs::ext4_extent_header& h, unsigned int size) {
  resizer::ExtentHeaderReason reason;
  return resizer::CheckExtentHeader(h, size, reason);
}

} }  // namespace fs_ext4_resize_cpp

unsigned int Extents2Blocks(unsigned long long n, unsigned int blockSize, unsigned int& depth) {
  depth = 0;
  if (n <= 4) return 0;
  const unsigned long long k = fs_ext4_resize_cpp::EntriesPerBlock(blockSize);
  depth = 1;
  unsigned long long capacity = 4 * k;
  unsigned long long total = 4;
  while (n > capacity) {
    ++depth;
    total += capacity;
    capacity *= k;
  }
  unsigned long long s = capacity - n;
  for (unsigned int i = 0; i < depth; ++i) {
    s /= k;
    total -= s;
  }
  return static_cast<unsigned int>(total);
}

unsigned int Extents2Blocks(unsigned long long n, unsigned int blockSize) {
  unsigned int depth = 0;
  return Extents2Blocks(n, blockSize, depth);
}

void ConvertExt(const ExtExtent& e, extfs::ext4_extent& out) {
  if ((!e.uninitialized && e.length > extfs::kInitializedExtentMax) ||
      (e.uninitialized && e.length >= extfs::kInitializedExtentMax))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid extent length");
  out.ee_block.set(static_cast<std::uint32_t>(e.logical));
  out.ee_start_lo.set(static_cast<std::uint32_t>(e.physical));
  out.ee_start_hi.set(static_cast<std::uint16_t>(e.physical >> 32));
  out.ee_len.set(static_cast<std::uint16_t>(e.uninitialized ? e.length + extfs::kInitializedExtentMax : e.length));
}

// --- The walk that keeps the tree blocks ---

class Ext4fsProcessor::InodeLocationProcessorEx : public InodeLocationProcessor {
 public:
  InodeLocationProcessorEx(Ext4fsProcessor& processor, ExtExtents& out, std::vector<IndirectBlockInfo>& tree,
                           bool* overflow)
      : InodeLocationProcessor(processor, out, false), m_ext4(processor), m_tree(tree), m_overflow(overflow) {}

  void ProcessInodeData(const void* inode, unsigned int) override {
    m_extents = fs_ext4_resize_cpp::IsExtentInode(*static_cast<const extfs::ext2_inode*>(inode));
  }
  void ProcessBlock(unsigned long long block, const void* data) override {
    InodeLocationProcessor::ProcessBlock(block, data);
    if (data == nullptr) return;
    const auto& h = *static_cast<const extfs::ext4_extent_header*>(data);
    const bool leaf = m_extents && h.eh_depth.get() == 0;
    m_tree.push_back({block, leaf});
    if (leaf && m_overflow != nullptr && m_ext4.NodeOverflows(static_cast<const unsigned char*>(data), m_ext4.m_blockSize))
      *m_overflow = true;
  }

 private:
  Ext4fsProcessor& m_ext4;
  std::vector<IndirectBlockInfo>& m_tree;
  bool* m_overflow;
  bool m_extents = false;
};

void Ext4fsProcessor::GetInodeLocationEx(ExtExtents& out, const void* record, std::vector<IndirectBlockInfo>& treeBlocks,
                                         bool* overflow) {
  out.Clear();
  treeBlocks.clear();
  InodeLocationProcessorEx walk(*this, out, treeBlocks, overflow);
  TraverseInode(walk, *static_cast<const extfs::ext2_inode*>(record));
}

// --- Remapping extents ---

void Ext4fsProcessor::RemapExtent(const ExtExtent& e, ExtExtents& out, const ExtentsPlace& place,
                                  unsigned long long entry) const {
  out.Clear();
  if (e.length == 0)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, place.kind, place.number, place.EntryByte(entry),
                              "extent %llu at logical block %llu holds no blocks", entry,
                              static_cast<unsigned long long>(e.logical));
  ExtExtent run;
  for (unsigned long long q = 0; q < e.length; ++q) {
    const unsigned long long c = RemapBlock(e.physical + q);
    if (run.length != 0 && c == run.physical + run.length) {
      ++run.length;
      continue;
    }
    if (run.length != 0) out.InsertRun(run);
    run.logical = e.logical + q;
    run.physical = c;
    run.length = 1;
    run.uninitialized = e.uninitialized;
  }
  out.InsertRun(run);
}

unsigned long long Ext4fsProcessor::RemappedRunCount(const ExtExtent& e) const {
  unsigned long long runs = 0, next = ~0ull;
  for (unsigned long long q = 0; q < e.length; ++q) {
    const unsigned long long c = RemapBlock(e.physical + q);
    if (c != next) ++runs;
    next = c + 1;
  }
  return runs;
}

unsigned int Ext4fsProcessor::RemapExtentCollection(const ExtExtents& in, ExtExtents& out,
                                                    const ExtentsPlace& place) const {
  out.Clear();
  unsigned int first = static_cast<unsigned int>(in.Count());
  ExtExtents runs;
  for (std::size_t i = 0; i < in.Count(); ++i) {
    // The merged list keeps no entry bytes: the place alone names it.
    RemapExtent(in[i], runs, ExtentsPlace{place.kind, place.number, kDamageNoOffset}, i);
    if (runs.Count() > 1 && first == in.Count()) first = static_cast<unsigned int>(i);
    for (const ExtExtent& r : runs.Items()) out.InsertRun(r);
  }
  return first;
}

bool Ext4fsProcessor::NodeOverflows(const unsigned char* node, unsigned int size) const {
  const auto& h = *reinterpret_cast<const extfs::ext4_extent_header*>(node);
  if (!fs_ext4_resize_cpp::ValidHeader(h, size) || h.eh_depth.get() != 0) return false;
  const auto* entries = reinterpret_cast<const extfs::ext4_extent*>(node + sizeof h);
  unsigned long long runs = 0;
  for (unsigned int i = 0; i < h.eh_entries.get(); ++i) runs += RemappedRunCount(ConvertExt(entries[i]));
  return runs > h.eh_max.get();
}

Ext4fsProcessor::ExtentsPlace Ext4fsProcessor::RootPlace(unsigned int index) const {
  const unsigned long long record = InodeByte(index);
  return ExtentsPlace{"inode", index + 1ull,
                      record == kDamageNoOffset
                          ? kDamageNoOffset
                          : record + offsetof(extfs::ext2_inode, i_block) + sizeof(extfs::ext4_extent_header)};
}

void Ext4fsProcessor::UpdateExtents(extfs::ext4_extent_header* node, unsigned int size,
                                    const ExtentsPlace& place) const {
  if (!fs_ext4_resize_cpp::ValidHeader(*node, size)) ThrowInternal(COMMON_LOCATION, "Internal error: invalid extent header");
  unsigned char* entries = reinterpret_cast<unsigned char*>(node) + sizeof *node;
  const unsigned int count = node->eh_entries.get();
  if (node->eh_depth.get() > 0) {
    for (unsigned int i = 0; i < count; ++i) {
      auto& idx = *reinterpret_cast<extfs::ext4_extent_idx*>(entries + 12ull * i);
      const unsigned long long child = static_cast<unsigned long long>(idx.ei_leaf_hi.get()) << 32 | idx.ei_leaf_lo.get();
      const unsigned long long to = RemapBlock(child);
      idx.ei_leaf_lo.set(static_cast<std::uint32_t>(to));
      idx.ei_leaf_hi.set(static_cast<std::uint16_t>(to >> 32));
    }
    return;
  }
  ExtExtents all, runs;
  for (unsigned int i = 0; i < count; ++i) {
    RemapExtent(ConvertExt(*reinterpret_cast<const extfs::ext4_extent*>(entries + 12ull * i)), runs, place, i);
    for (const ExtExtent& r : runs.Items()) all.InsertRun(r);
  }
  if (all.Count() > node->eh_max.get())
    ThrowInternal(COMMON_LOCATION, "Internal error: indirect block contents can't be remapped inplace");
  for (std::size_t i = 0; i < all.Count(); ++i)
    ConvertExt(all[i], *reinterpret_cast<extfs::ext4_extent*>(entries + 12 * i));
  node->eh_entries.set(static_cast<std::uint16_t>(all.Count()));
}

// --- The overrides of the block-map operations ---

void Ext4fsProcessor::AddIndirectBlock(unsigned long long block, const extfs::ext2_inode& inode) {
  Ext2fsProcessor::AddIndirectBlock(block, inode);
  if (fs_ext4_resize_cpp::IsExtentInode(inode) || (m_options & ExtOption::kExtents) == 0) return;
  if (m_blockMapIndirects.Count() != blockCount) m_blockMapIndirects.Init(blockCount, 0);
  m_blockMapIndirects.Set(block, true);
}

void Ext4fsProcessor::RecalcResizeReserveEstimate(unsigned int indexBlocks, unsigned long long dataBlocks,
                                                  const extfs::ext2_inode& inode) {
  if (!fs_ext4_resize_cpp::IsExtentInode(inode)) return;
  const unsigned int worst = Extents2Blocks(dataBlocks, m_blockSize);
  if (worst > indexBlocks) m_resizeReserve += worst - indexBlocks;
}

void Ext4fsProcessor::UpdateIndirect(unsigned long long block, void* data) {
  // Without the extents option every index block is a block map.
  if ((m_options & ExtOption::kExtents) == 0 ||
      (m_blockMapIndirects.Count() > block && m_blockMapIndirects.Get(block))) {
    Ext2fsProcessor::UpdateIndirect(block, data);
    return;
  }
  const unsigned long long at = BlockByte(block);
  UpdateExtents(static_cast<extfs::ext4_extent_header*>(data), m_blockSize,
                ExtentsPlace{"extent block", block,
                             at == kDamageNoOffset ? at : at + sizeof(extfs::ext4_extent_header)});
}

void Ext4fsProcessor::UpdateInode(extfs::ext2_inode* inode, unsigned int sourceInode) {
  if (!fs_ext4_resize_cpp::IsExtentInode(*inode)) {
    Ext2fsProcessor::UpdateInode(inode, sourceInode);
    return;
  }
  auto* root = reinterpret_cast<extfs::ext4_extent_header*>(extfs::BlockArea(*inode));
  // A rebuilt tree gets its root then; a root of index entries still leads
  // to the blocks the rebuild finds.
  if (IsInodeFragmented(RemapInode(sourceInode)) && root->eh_depth.get() == 0) return;
  UpdateExtents(root, extfs::kExtentRootBytes, RootPlace(sourceInode));
}

void Ext4fsProcessor::BuildInodeIndirects(extfs::ext2_inode& inode, const ExtExtents& extents,
                                          const unsigned long long* blocks, unsigned int count, bool suppressWrites) {
  if (!fs_ext4_resize_cpp::IsExtentInode(inode)) {
    Ext2fsProcessor::BuildInodeIndirects(inode, extents, blocks, count, suppressWrites);
    return;
  }
  ExtentsIndirectsBuilder builder(*this, inode, extents, suppressWrites);
  builder.Build(blocks, count);
}

unsigned int Ext4fsProcessor::MaxTotalBlockCount(unsigned int dataBlocks) {
  if ((m_options & ExtOption::kExtents) == 0) return Ext2fsProcessor::MaxTotalBlockCount(dataBlocks);
  return dataBlocks + Extents2Blocks(dataBlocks, m_blockSize);
}

unsigned int Ext4fsProcessor::TotalBlockCount(const ExtExtents& extents) {
  if ((m_options & ExtOption::kExtents) == 0) return Ext2fsProcessor::TotalBlockCount(extents);
  return static_cast<unsigned int>(extents.BlockCount() + Extents2Blocks(extents.Count(), m_blockSize));
}

bool Ext4fsProcessor::IsInodeFragmented(unsigned int inode) const {
  return std::binary_search(m_fragmented.begin(), m_fragmented.end(), inode);
}

// --- Fragmented inodes ---

unsigned long long Ext4fsProcessor::FindFragmentedInodes() {
  m_fragmented.clear();
  m_fragmentedTrees.clear();
  if ((m_options & ExtOption::kExtents) == 0) return 0;
  Ext2fsProcessor& dst = ResizeDestination();
  AlignedBuffer table;
  table.Allocate(m_blockSize, std::max(sectorSize, 8u));
  unsigned long long loaded = ~0ull;
  std::vector<unsigned char> record(m_inodeSize);
  ExtExtents extents;
  std::vector<IndirectBlockInfo> tree;
  unsigned long long extra = 0, work = 0;
  for (unsigned int i = 0; i < m_inodeCount; ++i) {
    if (!m_inodeInUse.Get(i)) continue;
    const unsigned long long block = InodeToBlock(i);
    if (block != loaded) {
      ReadBlocks(block, 1, table.Data());
      loaded = block;
    }
    std::memcpy(record.data(), table.Data() + static_cast<std::size_t>(i % m_inodesPerBlock) * m_inodeSize, m_inodeSize);
    const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record.data());
    if (!fs_ext4_resize_cpp::IsExtentInode(inode)) continue;

    bool overflow = false;
    GetInodeLocationEx(extents, record.data(), tree, &overflow);
    ExtExtents remapped;
    RemapExtentCollection(extents, remapped, RootPlace(i));
    if (m_journalIndex >= 0 && i == static_cast<unsigned int>(m_journalIndex) && m_journalLength != 0)
      dst.SetJournalTotalBlocks(TotalBlockCount(remapped));
    const unsigned int w = Extents2Blocks(remapped.Count(), m_blockSize);
    // The decision uses the nodes as they are: trees the kernel writes leave
    // leaves part full, so the split runs of a node must fit that node.
    if (HasDataBlocks(inode) && NodeOverflows(extfs::BlockArea(inode), extfs::kExtentRootBytes)) overflow = true;
    if (tree.size() >= w && !overflow) continue;

    m_fragmented.push_back(RemapInode(i));
    if (w > tree.size()) {
      extra += w - tree.size();
      if (dst.FreeBlockCount() < extra)
        ThrowInternal(COMMON_LOCATION, "Internal error: incorrectly calculated resize reserve!!!");
    }
    FragmentedTree rebuilt;
    rebuilt.inode = m_fragmented.back();
    for (const IndirectBlockInfo& b : tree) {
      if (b.leaf) {
        if (m_ownedData.Get(b.block) || !m_rewrite.Get(b.block))
          ThrowInternal(COMMON_LOCATION, "Internal error: wrong bitmap info about indirect block");
        // Copied as it is: the rebuild writes it anew.
        m_rewrite.Set(b.block, false);
        m_ownedData.Set(b.block, true);
      }
      rebuilt.treeBlocks.push_back(RemapBlock(b.block));
    }
    // Part-full leaves of a tree the kernel wrote pack into fewer blocks:
    // those left over are free in the destination.
    if (rebuilt.treeBlocks.size() > w) {
      ReleaseDestBlocks(rebuilt.treeBlocks.data() + w, static_cast<unsigned int>(rebuilt.treeBlocks.size() - w));
      rebuilt.treeBlocks.resize(w);
    }
    rebuilt.extents = std::move(remapped);
    m_fragmentedTrees.push_back(std::move(rebuilt));
    work += w;
  }
  std::sort(m_fragmentedTrees.begin(), m_fragmentedTrees.end(),
            [](const FragmentedTree& a, const FragmentedTree& b) { return a.inode < b.inode; });
  std::sort(m_fragmented.begin(), m_fragmented.end());
  unsigned long long blocks = 0;
  for (std::size_t k = 0; k < m_fragmented.size(); ++k) {
    if (k > 0 && m_fragmented[k] == m_fragmented[k - 1]) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode list");
    if (k == 0 || m_fragmented[k] / m_inodesPerBlock != m_fragmented[k - 1] / m_inodesPerBlock) ++blocks;
  }
  return work + blocks;
}

void Ext4fsProcessor::FixAfterResize() {
  if (m_fragmentedTrees.empty()) return;
  Ext2fsProcessor& dst = ResizeDestination();
  const unsigned int ipb = m_inodesPerBlock;
  const unsigned int size = m_inodeSize;
  AlignedBuffer buffer;
  buffer.Allocate(m_blockSize, std::max({sectorSize, dst.GetSectorSize(), 8u}));
  unsigned long long held = ~0ull;
  auto flush = [&]() {
    if (held != ~0ull) dst.WriteBlocks(&held, 1, buffer.Data());
  };
  std::vector<unsigned long long> list;
  for (FragmentedTree& t : m_fragmentedTrees) {
    const unsigned long long block = dst.InodeToBlock(t.inode);
    if (block != held) {
      flush();
      dst.ReadBlocks(block, 1, buffer.Data());
      held = block;
    }
    auto& inode = *reinterpret_cast<extfs::ext2_inode*>(buffer.Data() + static_cast<std::size_t>(t.inode % ipb) * size);
    if (!fs_ext4_resize_cpp::IsExtentInode(inode)) ThrowInternal(COMMON_LOCATION, "Internal error: not extent-based inode is marked as fragmented");
    const unsigned int c = Extents2Blocks(t.extents.Count(), m_blockSize);
    const unsigned long long count =
        (m_blockSize / 512ull) * (c + t.extents.BlockCount() + (dst.GetEABlock(inode) != 0 ? 1 : 0));
    Common::StoreLE32(reinterpret_cast<unsigned char*>(&inode) + fs_ext4_resize_cpp::kBlocksOffset, static_cast<std::uint32_t>(count));
    list = t.treeBlocks;
    if (c > list.size()) {
      const std::size_t have = list.size();
      list.resize(c);
      AllocateDestBlocks(list.data() + have, static_cast<unsigned int>(c - have));
    }
    list.resize(c);
    dst.BuildInodeIndirects(inode, t.extents, list.data(), c, false);
  }
  flush();
}

// --- The builder of packed trees ---

Ext4fsProcessor::ExtentsIndirectsBuilder::ExtentsIndirectsBuilder(Ext2fsProcessor& processor, extfs::ext2_inode& inode,
                                                                  const ExtExtents& extents, bool suppressWrites)
    : IndirectsBuilder(processor, inode, extents, suppressWrites) {
  if (!fs_ext4_resize_cpp::IsExtentInode(inode)) ThrowInternal(COMMON_LOCATION, "Internal error: only extents inodes are supported here");
  m_required = CalculateRequiredBlocks();
}

unsigned int Ext4fsProcessor::ExtentsIndirectsBuilder::CalculateRequiredBlocks() {
  m_extentCount = static_cast<unsigned int>(m_extents.Count());
  return Extents2Blocks(m_extentCount, m_blockSize, m_depth);
}

void Ext4fsProcessor::ExtentsIndirectsBuilder::Build(const unsigned long long* blocks, unsigned int count) {
  if (count != m_required) ThrowInternal(COMMON_LOCATION, "Internal error: invalid amount of indirects given");
  const unsigned long long n = m_extents.Count();
  const unsigned long long k = fs_ext4_resize_cpp::EntriesPerBlock(m_blockSize);
  AlignedBuffer nodeBuffer;
  nodeBuffer.Allocate(m_blockSize, std::max(m_processor.GetSectorSize(), 8u));
  unsigned char* root = extfs::BlockArea(m_inode);
  unsigned int next = 0;        // blocks handed over so far
  unsigned long long below = 0;  // the first block of the level under this one
  for (unsigned int level = 0; level <= m_depth; ++level) {
    unsigned long long s = 1;  // extents per entry of this level
    for (unsigned int i = level; i < m_depth; ++i) s *= k;
    const unsigned long long entries = (n + s - 1) / s;
    const bool top = level == 0;
    const unsigned long long room = top ? 4 : k;
    // The depth came from the extent count (CalculateRequiredBlocks): the
    // extents are the caller's own, no volume's.
    if (top && entries > room) ThrowInternal(COMMON_LOCATION, "Internal error: extent tree too shallow for its extents");
    const unsigned long long nodes = top ? 1 : (entries + k - 1) / k;
    if (!top) below += nodes;
    unsigned char* node = top ? root : nodeBuffer.Data();
    const unsigned int nodeBytes = top ? extfs::kExtentRootBytes : m_blockSize;
    for (unsigned long long j = 0; j < nodes; ++j) {
      std::memset(node, 0, nodeBytes);
      auto& h = *reinterpret_cast<extfs::ext4_extent_header*>(node);
      const unsigned long long first = j * room;
      const unsigned long long last = std::min(entries, first + room);
      h.eh_magic.set(extfs::kExtentMagic);
      h.eh_entries.set(static_cast<std::uint16_t>(last - first));
      h.eh_max.set(static_cast<std::uint16_t>(top ? (extfs::kExtentRootBytes - 12) / 12 : k));
      h.eh_depth.set(static_cast<std::uint16_t>(m_depth - level));
      for (unsigned long long e = first; e < last; ++e) {
        unsigned char* slot = node + 12 + 12 * (e - first);
        if (level < m_depth) {
          auto& idx = *reinterpret_cast<extfs::ext4_extent_idx*>(slot);
          const unsigned long long child = below + e;
          if (child >= count) ThrowInternal(COMMON_LOCATION, "Internal error: invalid amount of indirects given");
          idx.ei_block.set(static_cast<std::uint32_t>(m_extents[e * s].logical));
          idx.ei_leaf_lo.set(static_cast<std::uint32_t>(blocks[child]));
          idx.ei_leaf_hi.set(static_cast<std::uint16_t>(blocks[child] >> 32));
        } else {
          if (e >= n) ThrowInternal(COMMON_LOCATION, "Internal error: extent past the extents given");
          ConvertExt(m_extents[e], *reinterpret_cast<extfs::ext4_extent*>(slot));
        }
      }
      if (!top) {
        if (next >= count) ThrowInternal(COMMON_LOCATION, "Internal error: invalid amount of indirects given");
        AddIndirect(blocks[next++], node);
      }
    }
  }
  if (next != count) ThrowInternal(COMMON_LOCATION, "Internal error: some allocated blocks are left unused");
}

}  // namespace resizer
