// Block maps under a resize: the rewriting of inode records, indirect
// blocks and directory entries for the destination, the copying of inode
// records into the destination's inode tables, and the builder that lays
// out a fresh block map from a list of extents.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/ext_resize_plan.h"

namespace resizer {

namespace fs_ext2_blockmap_cpp { namespace {

constexpr unsigned int kBlocksOffset = 28;  // i_blocks, 512-byte units

struct IndirectLevels {
  unsigned int l1 = 0, l2 = 0, l3 = 0;
  unsigned int Total() const { return l1 + l2 + l3; }
};

// Data-pointer blocks, pointer-to-pointer blocks and the triple-indirect
// block of a map of `n` blocks; false beyond three levels.
bool LevelsOf(unsigned long long n, unsigned int blockSize, IndirectLevels& out) {
  out = IndirectLevels();
  if (n <= extfs::kDirectBlocks) return true;
  const unsigned long long p = blockSize / 4;
  const unsigned long long l1 = (n - 13) / p + 1;
  out.l1 = static_cast<unsigned int>(l1);
  if (l1 <= 1) return true;
  const unsigned long long l2 = (l1 - 2) / p + 1;
  out.l2 = static_cast<unsigned int>(l2);
  if (l2 <= 1) return true;
  const unsigned long long l3 = (l2 - 2) / p + 1;
  out.l3 = static_cast<unsigned int>(l3);
  return l3 <= 1;
}

} }  // namespace fs_ext2_blockmap_cpp

unsigned int ReqIndirectBlocks(unsigned int dataBlocks, unsigned int blockSize) {
  fs_ext2_blockmap_cpp::IndirectLevels levels;
  if (!fs_ext2_blockmap_cpp::LevelsOf(dataBlocks, blockSize, levels)) ThrowInternal(COMMON_LOCATION, "Internal error: too many indirect blocks");
  return levels.Total();
}

// --- Builders ---

Ext2fsProcessor::IndirectsBuilder::IndirectsBuilder(Ext2fsProcessor& processor, extfs::ext2_inode& inode,
                                                    const ExtExtents& extents, bool suppressWrites)
    : m_inode(inode),
      m_extents(extents),
      m_processor(processor),
      m_suppressWrites(suppressWrites),
      m_blockSize(processor.m_blockSize) {}

void Ext2fsProcessor::IndirectsBuilder::ProcessBlock(unsigned long long block, const void* data) {
  if (m_suppressWrites || data == nullptr) return;
  m_processor.WriteBlocks(&block, 1, data);
}

Ext2fsProcessor::LegacyIndirectsBuilder::LegacyIndirectsBuilder(Ext2fsProcessor& processor, extfs::ext2_inode& inode,
                                                                const ExtExtents& extents, bool suppressWrites)
    : IndirectsBuilder(processor, inode, extents, suppressWrites) {
  // A map has a pointer for every logical block up to the end: holes would
  // need pointers the list does not give.
  if (extents.BlockCount() != extents.LogicalEnd())
    ThrowInternal(COMMON_LOCATION, "Internal error: unsupported for sparse files");
  m_required = CalculateRequiredBlocks();
}

unsigned int Ext2fsProcessor::LegacyIndirectsBuilder::CalculateRequiredBlocks() {
  if (m_extents.LogicalEnd() > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: file too big");
  return ReqIndirectBlocks(static_cast<unsigned int>(m_extents.LogicalEnd()), m_blockSize);
}

void Ext2fsProcessor::LegacyIndirectsBuilder::Build(const unsigned long long* blocks, unsigned int count) {
  if (count != m_required) ThrowInternal(COMMON_LOCATION, "Internal error: invalid amount of indirects given");
  const unsigned long long end = m_extents.LogicalEnd();
  if (end > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: file too big");
  fs_ext2_blockmap_cpp::IndirectLevels levels;
  if (!fs_ext2_blockmap_cpp::LevelsOf(end, m_blockSize, levels)) ThrowInternal(COMMON_LOCATION, "Internal error: too many indirects");
  if (levels.Total() != m_required) ThrowInternal(COMMON_LOCATION, "Internal error: incorrectly calculated extents num");

  auto physical = [&](unsigned long long logical) -> std::uint32_t {
    const unsigned long long b = logical < end ? m_extents.Lookup(logical) : 0;
    // The extents are the caller's own list (a new journal's blocks), no
    // volume's: a hole or a block a map cannot hold is a fault of the list.
    if (b == 0 || b > 0xFFFFFFFFull)
      ThrowInternal(COMMON_LOCATION, "Internal error: a hole or a block past 32 bits in a block map");
    return static_cast<std::uint32_t>(b);
  };
  for (unsigned int i = 0; i < extfs::kBlockEntries; ++i) m_inode.i_block[i].set(0);
  for (unsigned long long q = 0; q < std::min<unsigned long long>(extfs::kDirectBlocks, end); ++q)
    m_inode.i_block[q].set(physical(q));

  const unsigned int p = m_blockSize / 4;
  AlignedBuffer node;
  node.Allocate(m_blockSize, std::max(m_processor.sectorSize, 8u));
  unsigned char* data = node.Data();
  // `n` numbers from `number(k)` into blocks of p, each handed over full or
  // zero-padded.
  auto fill = [&](const unsigned long long* targets, unsigned long long n, auto number) {
    for (unsigned long long k = 0; k * p < n; ++k) {
      std::memset(data, 0, m_blockSize);
      const unsigned long long last = std::min<unsigned long long>(n, (k + 1) * p);
      for (unsigned long long e = k * p; e < last; ++e) Common::StoreLE32(data + 4 * (e - k * p), number(e));
      AddIndirect(targets[k], data);
    }
  };
  auto checked = [](unsigned long long b) -> std::uint32_t {
    if (b == 0 || b > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: invalid indirect block");
    return static_cast<std::uint32_t>(b);
  };
  if (levels.l1 > 0) {
    m_inode.i_block[extfs::kIndirectEntry].set(checked(blocks[0]));
    fill(blocks, end - extfs::kDirectBlocks, [&](unsigned long long e) { return physical(extfs::kDirectBlocks + e); });
  }
  if (levels.l2 > 0) {
    m_inode.i_block[extfs::kDoubleIndirectEntry].set(checked(blocks[levels.l1]));
    fill(blocks + levels.l1, levels.l1 - 1ull, [&](unsigned long long e) { return checked(blocks[1 + e]); });
  }
  if (levels.l3 > 0) {
    m_inode.i_block[extfs::kTripleIndirectEntry].set(checked(blocks[levels.l1 + levels.l2]));
    fill(blocks + levels.l1 + levels.l2, levels.l2 - 1ull,
         [&](unsigned long long e) { return checked(blocks[levels.l1 + 1 + e]); });
  }
}

void Ext2fsProcessor::BuildInodeIndirects(extfs::ext2_inode& inode, const ExtExtents& extents,
                                          const unsigned long long* blocks, unsigned int count, bool suppressWrites) {
  LegacyIndirectsBuilder builder(*this, inode, extents, suppressWrites);
  builder.Build(blocks, count);
}

unsigned int Ext2fsProcessor::MaxTotalBlockCount(unsigned int dataBlocks) {
  return dataBlocks + ReqIndirectBlocks(dataBlocks, m_blockSize);
}

unsigned int Ext2fsProcessor::TotalBlockCount(const ExtExtents& extents) {
  if (extents.BlockCount() != extents.LogicalEnd())
    ThrowInternal(COMMON_LOCATION, "Internal error: unsupported for sparse files");
  if (extents.LogicalEnd() > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: file too big");
  return MaxTotalBlockCount(static_cast<unsigned int>(extents.LogicalEnd()));
}

unsigned int Ext2fsProcessor::TotalBlockCount(const unsigned long long* blocks, unsigned int count) {
  ExtExtents extents;
  BlkList2ExtentCollection(blocks, count, extents);
  return TotalBlockCount(extents);
}

// --- Rewriting for the destination ---

void Ext2fsProcessor::UpdateInode(extfs::ext2_inode* inode, unsigned int) {
  for (unsigned int i = 0; i < extfs::kBlockEntries; ++i) {
    const unsigned long long b = inode->i_block[i].get();
    if (b != 0) inode->i_block[i].set(static_cast<std::uint32_t>(RemapBlock(b)));
  }
}

void Ext2fsProcessor::UpdateIndirect(unsigned long long, void* data) {
  unsigned char* entries = static_cast<unsigned char*>(data);
  for (unsigned int i = 0; i < m_pointersPerBlock; ++i) {
    const unsigned long long b = Common::LoadLE32(entries + 4ull * i);
    if (b != 0) Common::StoreLE32(entries + 4ull * i, static_cast<std::uint32_t>(RemapBlock(b)));
  }
}

void Ext2fsProcessor::ReadAndUpdateBlocks(unsigned long long* blocks, unsigned long long count, void* buffer) {
  Ext2fsProcessor& dst = ResizeDestination();
  ReadBlocks(blocks, count, buffer);
  const bool dropFileType = ((m_options ^ dst.m_options) & ExtOption::kFiletype) != 0;
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned long long b = blocks[i];
    blocks[i] = RemapBlock(b);
    unsigned char* data = static_cast<unsigned char*>(buffer) + i * m_blockSize;
    const bool rewrite = m_rewrite.Get(b);
    const bool owned = m_ownedData.Get(b);
    if (rewrite && !owned) {
      UpdateIndirect(b, data);
    } else if (rewrite && owned) {
      unsigned int offset = 0;
      while (true) {
        const unsigned int left = m_blockSize - offset;
        auto& entry = *reinterpret_cast<extfs::ext2_dir_entry_2*>(data + offset);
        const unsigned int length = left > 7 ? entry.rec_len.get() : 0;
        // The check read this block whole; what differs now was written
        // to the volume since (a source that changed under the copy).
        if (left <= 7 || length < entry.name_len + 8u || length > left || length % 4 != 0) {
          const unsigned long long at = BlockByte(b);
          if (left <= 7)
            ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory block", b,
                                          at == kDamageNoOffset ? at : at + offset,
                                          "entry at byte %u: %u bytes left for it, changed since the check", offset,
                                          left);
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory block", b,
                                        at == kDamageNoOffset ? at : at + offset,
                                        "entry at byte %u: record length %u for %u bytes left, changed since the check",
                                        offset, length, left);
        }
        const unsigned int number = entry.inode.get();
        if (number != 0) {
          const bool keep = !m_fileFilter || (number - 1 < m_inodeCount && m_inodeInUse.Get(number - 1));
          entry.inode.set(keep ? RemapInode(number - 1) + 1 : 0);
        }
        if (dropFileType) entry.file_type = 0;
        if (length == left) break;
        offset += length;
      }
    } else if (m_fileFilter && (m_options & ExtOption::kExtAttr) != 0) {
      const int k = m_eaBlocks.Bits().Count() > b ? m_eaBlocks[b] : 0;
      if (k == 0) continue;
      auto& header = *reinterpret_cast<extfs::ext2_ext_attr_header*>(data);
      if (header.h_magic.get() != extfs::kExtAttrMagic || header.h_blocks.get() != 1 || header.h_refcount.get() == 0)
        ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", b, BlockByte(b),
                                          "magic 0x%08x, %u blocks, %u references",
                                          static_cast<unsigned int>(header.h_magic.get()),
                                          static_cast<unsigned int>(header.h_blocks.get()),
                                          static_cast<unsigned int>(header.h_refcount.get()));
      const std::uint32_t references = header.h_refcount.get();
      if (k < 0 || static_cast<std::uint32_t>(k) >= references)
        ThrowInternal(COMMON_LOCATION, "Internal error: failed to update link count");
      header.h_refcount.set(references - static_cast<std::uint32_t>(k));
    }
  }
}

// --- Copying inode records ---

void Ext2fsProcessor::ResetReservedInodeBlocks() {
  const std::size_t bytes = static_cast<std::size_t>(m_reservedInodeBlocks) * m_blockSize;
  m_reservedInodeBlocksData.Allocate(bytes, 8);
  std::memset(m_reservedInodeBlocksData.Data(), 0, bytes);
}

void Ext2fsProcessor::CopyInodes(BlockCopyQueue& queue, unsigned long long* inodes, unsigned int& count,
                                 void* readBuffer) {
  const ResizePlan& plan = CheckedPlan(m_plan);
  Ext2fsProcessor& dst = plan.dst;
  const unsigned long long capacity = queue.Capacity();
  unsigned long long* targets = queue.List();
  unsigned char* part = queue.Buffer();
  unsigned char* read = static_cast<unsigned char*>(readBuffer);
  const std::size_t reservedBytes = static_cast<std::size_t>(dst.m_reservedInodeBlocks) * m_blockSize;
  if (dst.m_reservedInodeBlocksData.Size() < reservedBytes)
    ThrowInternal(COMMON_LOCATION, "Internal error: reserved inode blocks not prepared");
  const bool dropDirIndex = ((m_options ^ dst.m_options) & ExtOption::kDirIndex) != 0;
  const bool toExt2 = dst.FSType() == FsType::kExt2;
  unsigned long long placed = 0;
  unsigned long long loaded = ~0ull;
  unsigned int done = 0;
  for (; done < count; ++done) {
    const unsigned int i = static_cast<unsigned int>(inodes[done]);
    const unsigned int d = RemapInode(i);
    const unsigned long long k = d / dst.m_inodesPerBlock;
    unsigned char* record = nullptr;
    if (k < dst.m_reservedInodeBlocks) {
      record = dst.m_reservedInodeBlocksData.Data() + static_cast<std::size_t>(d) * dst.m_inodeSize;
    } else {
      const unsigned long long t = dst.GroupInodeTableBegin(static_cast<unsigned int>(k / dst.m_inodeTableBlocks)) +
                                   k % dst.m_inodeTableBlocks;
      if (placed == 0 || targets[placed - 1] != t) {
        if (placed == capacity) break;
        targets[placed] = t;
        std::memset(part + placed * m_blockSize, 0, m_blockSize);
        ++placed;
      }
      record = part + (placed - 1) * m_blockSize + static_cast<std::size_t>(d % dst.m_inodesPerBlock) * dst.m_inodeSize;
    }

    const unsigned long long j = i / m_inodesPerBlock;
    if (j != loaded) {
      if (j < m_reservedInodeBlocks) {
        std::memcpy(read, m_reservedInodeBlocksData.Data() + j * m_blockSize, m_blockSize);
      } else {
        const unsigned long long source = GroupInodeTableBegin(static_cast<unsigned int>(j / m_inodeTableBlocks)) +
                                          j % m_inodeTableBlocks;
        const unsigned long long p = source + m_axisOffset;
        bool moved = false;
        if (plan.L < plan.nDI && ViewTest(plan.d, p)) {
          // The block traded places with a DI block and now lies where that
          // block was.
          const unsigned long long rank = plan.L + plan.id.CountBefore(p);
          if (rank < plan.nDI) {
            dst.ReadBlocks(plan.di.FindNth(rank) - dst.m_axisOffset, 1, read);
            moved = true;
          }
        }
        if (!moved) ReadBlocks(source, 1, read);
      }
      loaded = j;
    }
    std::memcpy(record, read + static_cast<std::size_t>(i % m_inodesPerBlock) * m_inodeSize, m_inodeSize);
    auto* inode = reinterpret_cast<extfs::ext2_inode*>(record);

    if (m_fileFilter) UpdateFilteredInode(i, inode);
    if (dropDirIndex) inode->i_flags.set(inode->i_flags.get() & ~extfs::kInodeIndex);
    if (i == extfs::kBadBlocksIndex || i == extfs::kResizeIndex) {
      std::memset(record, 0, m_inodeSize);
      continue;
    }
    if (m_journalIndex >= 0 && i == static_cast<unsigned int>(m_journalIndex) && toExt2) {
      if (i == extfs::kJournalDefaultIndex) {
        std::memset(record, 0, m_inodeSize);
        continue;
      }
      // A journal in an ordinary inode stays as an empty file.
      inode->i_size.set(0);
      inode->i_size_high.set(0);
      inode->i_blocks.set(0);
      for (unsigned int e = 0; e < extfs::kBlockEntries; ++e) inode->i_block[e].set(0);
      inode->i_flags.set(inode->i_flags.get() & ~0x50u);
      inode->i_atime.set(dst.Sb().s_lastcheck.get());
      inode->i_mtime.set(dst.Sb().s_lastcheck.get());
      continue;
    }
    if (d == extfs::kJournalDefaultIndex && m_journalIndex < 0 && dst.m_journalTotalBlocks != 0) {
      dst.InitJournalInode(*inode);
      continue;
    }
    unsigned long long e = Common::LoadLE32(record + fs_ext2_blockmap_cpp::kBlocksOffset);
    const unsigned long long ea = GetEABlock(*inode);
    if (ea != 0) {
      dst.SetEABlock(*inode, RemapBlock(ea));
      e -= std::min<unsigned long long>(e, m_blockSize / 512);
    }
    if (e != 0) UpdateInode(inode, i);
    if ((inode->i_mode.get() & extfs::kModeTypeMask) == extfs::kModeDirectory) {
      const unsigned int group = d / dst.m_inodesPerGroup;
      dst.SetGroupUsedDirsCount(group, dst.GroupUsedDirsCount(group) + 1);
    }
  }
  std::memmove(inodes, inodes + done, static_cast<std::size_t>(count - done) * sizeof *inodes);
  count -= done;
  if (placed > 0) queue.WriteBlocks(placed);
}

}  // namespace resizer
