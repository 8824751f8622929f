// The repair of a restored ext volume. A full image needs only its backup
// superblocks and descriptors written anew from group 0 (images made before
// they were stored lack them). An
// image taken with a file filter holds only the included inodes: every
// bitmap, count, directory entry, link count and EA reference count that
// counted an excluded inode is rebuilt from the included ones and written.

#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"

namespace resizer {

namespace fs_ext2_restore_cpp { namespace {

void SetBit(unsigned char* bits, unsigned long long i) { bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7)); }
void ClearBit(unsigned char* bits, unsigned long long i) {
  bits[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
}

} }  // namespace fs_ext2_restore_cpp

void Ext2fsProcessor::SetFileFilterBitmap(const Bitmap& filter) {
  m_inodeInUse = filter;
  m_fileFilter = true;
}

void Ext2fsProcessor::GetFilterBitmap(Bitmap& out) {
  Bitmap former(out);
  out = m_inodeInUse;
  m_inodeInUse = former;
}

void Ext2fsProcessor::UpdateFilteredInode(unsigned int index, extfs::ext2_inode* record) {
  if (!m_inodeInUse.Get(index)) {
    std::memset(record, 0, m_inodeSize);
    return;
  }
  if (index < m_lastReservedInode && index != extfs::kRootIndex) return;
  const int c = m_links[index];
  if (c == 0 || c == LinkCounter::kSentinel) return;
  const unsigned int links = record->i_links_count.get();
  if (c < 0 || static_cast<unsigned int>(c) >= links)
    ThrowInternal(COMMON_LOCATION, "Internal error: failed to update link count");
  record->i_links_count.set(static_cast<std::uint16_t>(links - static_cast<unsigned int>(c)));
}

void Ext2fsProcessor::FixAfterRestore(const FormatParameters&) {
  // The superblock alone: the descriptors are sealed again below, so their
  // checksums need not hold yet.
  Ext2fsProcessor::ReadSuperblock();
  ReadGroupDescrs();
  if (m_fileFilter) {
    FixAfterFilteredRestore();
    SealMetadataChecksums();
    return;
  }
  // Group 0 came back with the image; the copies follow it.
  AlignedBuffer buffer;
  // A meta-group copy adds one descriptor block to the superblock.
  buffer.Allocate((static_cast<std::size_t>(m_descBlocks) + 2) * m_blockSize, std::max(sectorSize, 8u));
  for (unsigned int g = 1; g < m_groups; ++g) {
    // The image brought this group's copies back as they were on the
    // source: rewriting them from group 0 would change a restore that
    // should be the source's sectors.
    if (ContainsSuperblock(g) && HoldsOwnBackupSuperblock(g, buffer.Data())) continue;
    const unsigned int n = PrepareSuperblock(g, buffer.Data());
    if (n > 0) Write(GroupStart(g) * blockSectors, static_cast<unsigned long long>(n) * blockSectors, buffer.Data());
  }
}

bool Ext2fsProcessor::HoldsOwnBackupSuperblock(unsigned int group, unsigned char* scratch) {
  Read(GroupStart(group) * blockSectors, blockSectors, scratch);
  extfs::ext2_superblock copy;
  std::memcpy(&copy, scratch, sizeof copy);
  const extfs::ext2_superblock& sb = Sb();
  const bool numbered = sb.s_rev_level.get() == 0 || copy.s_block_group_nr.get() == (group & 0xFFFFu);
  return numbered && copy.s_magic.get() == sb.s_magic.get() &&
         std::memcmp(copy.s_uuid, sb.s_uuid, sizeof sb.s_uuid) == 0 &&
         copy.s_blocks_count_lo.get() == sb.s_blocks_count_lo.get() &&
         copy.s_blocks_count_hi.get() == sb.s_blocks_count_hi.get() &&
         copy.s_inodes_count.get() == sb.s_inodes_count.get() &&
         copy.s_first_data_block.get() == sb.s_first_data_block.get() &&
         copy.s_log_block_size.get() == sb.s_log_block_size.get() &&
         copy.s_blocks_per_group.get() == sb.s_blocks_per_group.get() &&
         copy.s_feature_incompat.get() == sb.s_feature_incompat.get();
}

// The journal's committed transactions written home, and the journal
// closed.
void Ext2fsProcessor::FilteredJournalHome(AlignedBuffer& work, unsigned long long batch) {
  extfs::ext2_superblock& sb = Sb();
  BuildMetadataBitmap();
  RecoverJournal();
  std::vector<unsigned long long> homes;
  const unsigned long long count = m_journalRemap.CommittedCount();
  for (unsigned long long i = 0; i < count; i += homes.size()) {
    homes.clear();
    for (unsigned long long k = i; k < count && homes.size() < batch; ++k) homes.push_back(m_journalRemap.Get(k));
    ReadBlocks(homes.data(), homes.size(), work.Data());
    WriteBlocks(homes.data(), homes.size(), work.Data());
  }
  m_journalRemap.Clear();
  if ((sb.s_feature_incompat.get() & extfs::kIncompatRecover) != 0) {
    FixJournalSuperblock();
    sb.s_feature_incompat.set(sb.s_feature_incompat.get() & ~extfs::kIncompatRecover);
  }
}

// The included inodes claimed, checked and counted; their directories
// lose the entries of excluded inodes.
void Ext2fsProcessor::ClaimFilteredInodes(AlignedBuffer& work, unsigned long long batch) {
  extfs::ext2_superblock& sb = Sb();
  std::vector<unsigned long long> tableBlocks;
  unsigned long long freeInodes = 0;
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned long long first = static_cast<unsigned long long>(g) * m_inodesPerGroup;
    const unsigned long long used = SimpleCount(m_inodeInUse, first, first + m_inodesPerGroup);
    SetGroupFreeInodesCount(g, static_cast<unsigned int>(m_inodesPerGroup - used));
    freeInodes += m_inodesPerGroup - used;
    SetGroupUsedDirsCount(g, 0);
    if (used == 0) continue;
    tableBlocks.clear();
    const unsigned long long t = GroupInodeTableBegin(g);
    for (unsigned int b = 0; b < m_inodeTableBlocks; ++b) {
      const unsigned long long from = first + static_cast<unsigned long long>(b) * m_inodesPerBlock;
      if (SimpleCount(m_inodeInUse, from, from + m_inodesPerBlock) != 0) tableBlocks.push_back(t + b);
    }
    for (unsigned long long i = 0; i < tableBlocks.size(); i += batch) {
      const unsigned long long n = std::min<unsigned long long>(batch, tableBlocks.size() - i);
      ReadBlocks(tableBlocks.data() + i, n, work.Data());
      for (unsigned long long k = 0; k < n; ++k) {
        const unsigned long long from = first + (tableBlocks[i + k] - t) * m_inodesPerBlock;
        for (unsigned int slot = 0; slot < m_inodesPerBlock; ++slot) {
          const unsigned int index = static_cast<unsigned int>(from + slot);
          if (!m_inodeInUse.Get(index)) continue;
          const auto* inode = reinterpret_cast<const extfs::ext2_inode*>(
              work.Data() + static_cast<std::size_t>(k) * m_blockSize + static_cast<std::size_t>(slot) * m_inodeSize);
          FixCheckInode(index, inode);
          if ((inode->i_mode.get() & extfs::kModeTypeMask) == extfs::kModeDirectory)
            SetGroupUsedDirsCount(g, GroupUsedDirsCount(g) + 1);
        }
      }
    }
  }
  sb.s_free_inodes_count.set(static_cast<std::uint32_t>(freeInodes));
  m_freeInodes = static_cast<unsigned int>(freeInodes);
}

// What each included inode lost: entries in excluded directories, ".." of
// excluded subdirectories.
void Ext2fsProcessor::SettleFilteredLinks() {
  for (unsigned int i = 0; i < m_inodeCount; ++i) {
    if (!m_inodeInUse.Get(i)) continue;
    const int c = m_links[i];
    if (c == LinkCounter::kSentinel) continue;
    if (c > 1)
      ThrowInodeDamage<InconsistentLinkCount>(COMMON_LOCATION, i, kDamageNoOffset,
                                              "a link count that does not match the entries left (%d)", c);
    m_links.Add(i, 1 - 2 * c);
  }
}

// Attribute blocks shared with excluded inodes count only the included
// ones.
void Ext2fsProcessor::SettleFilteredAttributeBlocks(AlignedBuffer& work) {
  if (m_eaBlocks.Bits().Count() != 0) {
    const Bitmap& bits = m_eaBlocks.Bits();
    unsigned char* block = work.Data();
    for (unsigned long long b = SimpleFind(bits, 0, 0, bits.Count()); b != ~0ull;
         b = SimpleFind(bits, b + 1, 0, bits.Count())) {
      ReadBlocks(b, 1, block);
      const auto& header = *reinterpret_cast<const extfs::ext2_ext_attr_header*>(block);
      if (header.h_magic.get() != extfs::kExtAttrMagic || header.h_blocks.get() != 1 ||
          header.h_refcount.get() == 0)
        ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", b, BlockByte(b),
                                          "magic 0x%08x, %u blocks, %u references",
                                          static_cast<unsigned int>(header.h_magic.get()),
                                          static_cast<unsigned int>(header.h_blocks.get()),
                                          static_cast<unsigned int>(header.h_refcount.get()));
      const long long c = m_eaBlocks[b];
      const long long r = header.h_refcount.get();
      if (r < c)
        ThrowDamage<InconsistentLinkCount>(COMMON_LOCATION, "attribute block", b, BlockByte(b),
                                           "%lld references for %lld inodes", r, c);
      if (r > c) {
        reinterpret_cast<extfs::ext2_ext_attr_header*>(block)->h_refcount.set(static_cast<std::uint32_t>(c));
        Write(b * blockSectors, blockSectors, block);
      }
    }
  }
}

// Each group's free blocks from what the included inodes own.
void Ext2fsProcessor::CountFilteredFreeBlocks() {
  unsigned long long freeTotal = 0;
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned long long s = GroupStart(g);
    const unsigned long long end = std::min<unsigned long long>(s + m_blocksPerGroup, blockCount);
    const unsigned long long free = (end - s) - SimpleCount(m_owned, s, end);
    SetGroupFreeBlocksCount(g, static_cast<unsigned int>(free));
    freeTotal += free;
  }
  SbSetFreeBlockCount(freeTotal);
  freeBlocks = freeTotal;
}

// A group's superblock copy, bitmaps and the table blocks whose inodes
// changed, written in block order.
void Ext2fsProcessor::WriteFilteredGroup(unsigned int g, AlignedBuffer& work, unsigned long long batch,
                                         std::vector<unsigned char>& rewrite) {
  const unsigned int n = PrepareSuperblock(g, work.Data());
  if (n > 0) Write(GroupStart(g) * blockSectors, static_cast<unsigned long long>(n) * blockSectors, work.Data());

  const unsigned long long s = GroupStart(g);
  const unsigned long long length = std::min<unsigned long long>(m_blocksPerGroup, blockCount - s);
  const unsigned long long first = static_cast<unsigned long long>(g) * m_inodesPerGroup;
  const unsigned long long table = GroupInodeTableBegin(g);
  struct Piece {
    unsigned long long block;
    int kind;  // 0 block bitmap, 1 inode bitmap, 2 inode table
  };
  Piece pieces[3] = {{GroupBlockBitmap(g), 0}, {GroupInodeBitmap(g), 1}, {table, 2}};
  std::sort(std::begin(pieces), std::end(pieces),
            [](const Piece& a, const Piece& b) { return a.block < b.block; });
  for (const Piece& piece : pieces) {
    unsigned char* block = work.Data();
    if (piece.kind == 0) {
      BuildDefaultBlockBitmap(g, block);
      for (unsigned long long j = 0; j < length; ++j)
        if (m_owned.Test(s + j)) fs_ext2_restore_cpp::SetBit(block, j);
      Write(piece.block * blockSectors, blockSectors, block);
    } else if (piece.kind == 1) {
      std::memset(block, 0xFF, m_blockSize);
      for (unsigned int k = 0; k < m_inodesPerGroup; ++k)
        if (!m_inodeInUse.Get(first + k)) fs_ext2_restore_cpp::ClearBit(block, k);
      Write(piece.block * blockSectors, blockSectors, block);
    } else if (!IsGroupInodeDataUninit(g)) {
      // A table still marked uninitialised holds no inode and is never
      // read: zeroing it would only cost a group's worth of writes.
      // 0: left alone, 1: written as zeros unread, 2: read and updated.
      for (unsigned int b = 0; b < m_inodeTableBlocks; ++b) {
        const unsigned long long from = first + static_cast<unsigned long long>(b) * m_inodesPerBlock;
        const unsigned long long used = SimpleCount(m_inodeInUse, from, from + m_inodesPerBlock);
        rewrite[b] = used == 0 ? 1 : 2;
        if (used == m_inodesPerBlock) {
          bool corrected = false;
          for (unsigned int k = 0; k < m_inodesPerBlock && !corrected; ++k) {
            const int c = m_links[from + k];
            corrected = c != 0 && c != LinkCounter::kSentinel;
          }
          if (!corrected) rewrite[b] = 0;
        }
      }
      for (unsigned int b = 0; b < m_inodeTableBlocks;) {
        if (rewrite[b] == 0) {
          ++b;
          continue;
        }
        unsigned int e = b;
        while (e < m_inodeTableBlocks && rewrite[e] != 0 && e - b < batch) ++e;
        unsigned char* run = work.Data();
        for (unsigned int k = b; k < e; ++k) {
          unsigned char* slot = run + static_cast<std::size_t>(k - b) * m_blockSize;
          if (rewrite[k] == 1) {
            std::memset(slot, 0, m_blockSize);
            continue;
          }
          ReadBlocks(table + k, 1, slot);
          const unsigned long long from = first + static_cast<unsigned long long>(k) * m_inodesPerBlock;
          for (unsigned int i = 0; i < m_inodesPerBlock; ++i)
            UpdateFilteredInode(static_cast<unsigned int>(from + i),
                                reinterpret_cast<extfs::ext2_inode*>(slot + static_cast<std::size_t>(i) * m_inodeSize));
        }
        Write((table + b) * blockSectors, static_cast<unsigned long long>(e - b) * blockSectors, run);
        b = e;
      }
    }
  }
}

// The phases: the journal home, the orphans dropped, the included inodes
// claimed, their links and shared attribute blocks settled, the free
// blocks counted, and each group written.
void Ext2fsProcessor::FixAfterFilteredRestore() {
  // The filter comes from the image: a bitmap of another volume's size is
  // not one to trust.
  if (m_inodeInUse.Count() != m_inodeCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: file filter bitmap does not match the volume");
  const unsigned long long batch = std::max<unsigned long long>(
      {m_inodeTableBlocks, static_cast<unsigned long long>(m_descBlocks) + 1, (16ull << 20) / m_blockSize});
  AlignedBuffer work;
  work.Allocate(static_cast<std::size_t>(batch) * m_blockSize, std::max(sectorSize, 8u));

  // The journal's committed transactions go home first, so that everything
  // below reads the volume as the kernel would after a mount.
  FilteredJournalHome(work, batch);
  extfs::ext2_superblock& sb = Sb();
  // Orphans are in no directory, so no filter includes them: their records
  // are zeroed below.
  sb.s_last_orphan.set(0);
  m_orphans.Clear();
  m_truncated.Clear();
  m_orphansActive = false;

  m_rewrite.Init(blockCount, 0);
  m_owned.Reset(0, blockCount);
  m_links.Reset(m_inodeCount);
  if ((m_options & ExtOption::kExtAttr) != 0) m_eaBlocks.Reset(blockCount);

  ClaimFilteredInodes(work, batch);
  SettleFilteredLinks();
  SettleFilteredAttributeBlocks(work);
  CountFilteredFreeBlocks();
  std::vector<unsigned char> rewrite(m_inodeTableBlocks, 0);
  for (unsigned int g = 0; g < m_groups; ++g) WriteFilteredGroup(g, work, batch, rewrite);
}

}  // namespace resizer
