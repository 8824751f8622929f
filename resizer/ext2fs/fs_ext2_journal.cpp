// The JBD/JBD2 journal of ext3 and ext4, replayed in memory: every home
// block a committed transaction rewrote is read from the journal block that
// holds its newest copy. Also the orphan chain, and the extents of an inode.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace resizer {

namespace fs_ext2_journal_cpp { namespace {

// The journal's own blocks are big-endian.
using Common::LoadBE32;
using Common::StoreBE32;

constexpr std::uint32_t kJournalMagic = 0xC03B3998;
constexpr std::uint32_t kDescriptorBlock = 1, kCommitBlock = 2, kSuperblockV1 = 3, kSuperblockV2 = 4,
                        kRevokeBlock = 5;
constexpr std::uint32_t kCompatChecksum = 0x1;
constexpr std::uint32_t kIncompatRevoke = 0x1, kIncompat64Bit = 0x2, kIncompatAsyncCommit = 0x4,
                        kIncompatCsumV2 = 0x8, kIncompatCsumV3 = 0x10;
// The tail of a descriptor block of a journal with block checksums.
constexpr unsigned int kBlockTailSize = 4;
constexpr std::uint32_t kTagEscaped = 0x1, kTagSameUuid = 0x2, kTagLast = 0x8;
constexpr unsigned int kJsbBlockSize = 12, kJsbMaxLen = 16, kJsbFirst = 20, kJsbSequence = 24, kJsbStart = 28,
                       kJsbCompat = 36, kJsbIncompat = 40, kJsbRoCompat = 44, kJsbUsers = 64;

bool IsJournalSuperblock(const unsigned char* b) {
  const std::uint32_t type = LoadBE32(b + 4);
  return LoadBE32(b) == kJournalMagic && (type == kSuperblockV1 || type == kSuperblockV2);
}

// The disk handed out for a virtual replay: reads as replayed, and writes
// the replay home on Commit, then marks the journal empty.
class Ext3BlockRemapDisk : public BlockRemapDisk {
 public:
  Ext3BlockRemapDisk(Fdisk::SimpleDisk* disk, unsigned long long origin, unsigned int blockSectors,
                     BlockRemapTable& table, unsigned long long journalSuperblock, std::uint32_t nextSequence,
                     bool checksummed)
      : BlockRemapDisk(disk, origin, blockSectors, table),
        m_disk(disk),
        m_origin(origin),
        m_blockSectors(blockSectors),
        m_journalSuperblock(journalSuperblock),
        m_nextSequence(nextSequence),
        m_checksummed(checksummed) {}

  void Unescape(void* block) override {
    static const unsigned char kMagic[4] = {0xC0, 0x3B, 0x39, 0x98};
    std::memcpy(block, kMagic, sizeof kMagic);
  }

  [[nodiscard]] Common::Error Commit() override {
    // Emptying a journal whose superblock carries a checksum would need that
    // checksum rewritten: such a replay is only read.
    if (m_checksummed)
      return Common::Error(COMMON_LOCATION, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
    Common::Error result = BlockRemapDisk::Commit();
    if (result.Failed()) return result;
    const unsigned int sectorSize = m_disk->GetSectorSize();
    if (m_journalSuperblock != ~0ull) {
      AlignedBuffer sector;
      sector.Allocate(std::max(sectorSize, 64u), std::max(sectorSize, 8u));
      const unsigned long long where = m_origin + m_journalSuperblock * m_blockSectors;
      result = m_disk->IoOp(Fdisk::DiskOpRead, where, sector.Data(), 1);
      if (result.Failed()) return result;
      // A log may name any block as a home, its own superblock too.
      if (!IsJournalSuperblock(sector.Data()))
        ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal superblock", kDamageSingle,
                                            m_journalSuperblock * m_blockSectors * sectorSize,
                                            "no journal superblock after the replay wrote its blocks");
      StoreBE32(sector.Data() + kJsbStart, 0);
      StoreBE32(sector.Data() + kJsbSequence, m_nextSequence);
      result = m_disk->IoOp(Fdisk::DiskOpWrite, where, sector.Data(), 1);
      if (result.Failed()) return result;
    }
    const unsigned long long sectors = 2047 / sectorSize + 1;
    AlignedBuffer head;
    head.Allocate(sectors * sectorSize, std::max(sectorSize, 8u));
    result = m_disk->IoOp(Fdisk::DiskOpRead, m_origin, head.Data(), sectors);
    if (result.Failed()) return result;
    if (Common::LoadLE16(head.Data() + 1080) != extfs::kMagic)
      ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "superblock", kDamageSingle, 1080,
                                          "no magic after the replay wrote its blocks");
    head.Data()[1120] &= static_cast<unsigned char>(~extfs::kIncompatRecover);
    return m_disk->IoOp(Fdisk::DiskOpWrite, m_origin, head.Data(), sectors);
  }

 private:
  Fdisk::SimpleDisk* m_disk;
  unsigned long long m_origin;
  unsigned int m_blockSectors;
  unsigned long long m_journalSuperblock;
  std::uint32_t m_nextSequence;
  bool m_checksummed;
};

} }  // namespace fs_ext2_journal_cpp

std::uint32_t Ext2fsProcessor::crc32_be(std::uint32_t crc, const unsigned char* data, unsigned long long size) {
  for (unsigned long long i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// --- Extents of an inode ---

void Ext2fsProcessor::InodeLocationProcessor::ProcessBlock(unsigned long long block, const void* data) {
  if (m_check && block >= m_processor.blockCount)
    m_processor.ThrowWalkedInodeDamage<InvalidBlockList>(COMMON_LOCATION, kDamageNoOffset,
                                                         "block %llu past the volume's %llu", block,
                                                         m_processor.blockCount);
  if (data == nullptr && block != 0) m_out.InsertBlock(m_position, block);
}

void Ext2fsProcessor::InodeLocationProcessor::ProcessBlocks(unsigned long long first, unsigned int count,
                                                            bool uninitialized) {
  if (m_check && (first > m_processor.blockCount || count > m_processor.blockCount - first))
    m_processor.ThrowWalkedInodeDamage<InvalidBlockList>(COMMON_LOCATION, kDamageNoOffset,
                                                         "%u blocks at %llu past the volume's %llu", count, first,
                                                         m_processor.blockCount);
  if (count == 0)
    m_processor.ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset,
                                                     "an extent of no blocks at logical block %llu", m_position);
  ExtExtent run;
  run.logical = m_position;
  run.physical = first;
  run.length = count;
  run.uninitialized = uninitialized;
  m_out.InsertRun(run);
}

void Ext2fsProcessor::GetInodeLocation(ExtExtents& out, const extfs::ext2_inode& inode) {
  out.Clear();
  InodeLocationProcessor walk(*this, out);
  TraverseInode(walk, inode);
}

unsigned long long Ext2fsProcessor::JournalBlock(const ExtExtents& extents, unsigned long long logical) const {
  return extents.Lookup(logical);
}

// --- The journal ---

void Ext2fsProcessor::GetJournalInode(unsigned char* record) {
  if (m_journalIndex < 0 || static_cast<unsigned int>(m_journalIndex) >= m_inodeCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid journal inode");
  ReadInode(static_cast<unsigned int>(m_journalIndex), record);
}

void Ext2fsProcessor::GetJournalLocation(ExtExtents& extents) {
  std::vector<unsigned char> record(m_inodeSize);
  GetJournalInode(record.data());
  const unsigned int journal = static_cast<unsigned int>(m_journalIndex);
  const WalkedInodeScope walked(*this, journal);
  const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record.data());
  const unsigned long long size =
      static_cast<unsigned long long>(inode.i_size_high.get()) << 32 | inode.i_size.get();
  if ((inode.i_mode.get() & extfs::kModeTypeMask) != extfs::kModeRegular || inode.i_links_count.get() == 0 ||
      size == 0 || size % m_blockSize != 0)
    ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, journal, kDamageNoOffset,
                                   "a journal of mode 0%o with %u links and size %llu",
                                   static_cast<unsigned int>(inode.i_mode.get()),
                                   static_cast<unsigned int>(inode.i_links_count.get()), size);
  const unsigned long long n = size / m_blockSize;
  ExtExtents all;
  GetInodeLocation(all, inode);
  if (all.BlockCount() != all.LogicalEnd() || all.BlockCount() < n)
    ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, journal, kDamageNoOffset,
                                   "a journal of %llu blocks mapping %llu with holes to %llu", n,
                                   static_cast<unsigned long long>(all.BlockCount()),
                                   static_cast<unsigned long long>(all.LogicalEnd()));
  if (all.BlockCount() == n) {
    extents = std::move(all);
    return;
  }
  extents.Clear();
  for (const ExtExtent& e : all.Items()) {
    if (e.logical >= n) break;
    ExtExtent part = e;
    part.length = static_cast<unsigned int>(std::min<unsigned long long>(e.length, n - e.logical));
    extents.InsertRun(part);
  }
}

void Ext2fsProcessor::ReadJournalBlock(unsigned long long block, void* buffer) {
  // A journal block inside another file's data, or beyond the volume, is a
  // damaged journal inode, not a journal to trust.
  if (block >= blockCount || (m_ownedData.Count() == blockCount && m_ownedData.Get(block)))
    ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, m_journalIndex < 0 ? kNoInode : static_cast<unsigned int>(m_journalIndex),
                                       BlockByte(block), "journal block %llu past the volume or in use by another file",
                                       block);
  Read(block * blockSectors, blockSectors, buffer);
  if (m_fsMeta.Count() == blockCount) m_fsMeta.Set(block, true);
}

void Ext2fsProcessor::RecoverJournal() {
  extfs::ext2_superblock& sb = Sb();
  if ((sb.s_feature_incompat.get() & extfs::kIncompatRecover) == 0 || m_journalRecovered) return;
  m_journalRemap.Clear();
  ExtExtents extents;
  GetJournalLocation(extents);
  const unsigned long long total = extents.BlockCount();
  if (total == 0)
    ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, static_cast<unsigned int>(m_journalIndex), kDamageNoOffset,
                                   "a journal to replay that maps no blocks");

  AlignedBuffer buffer;
  buffer.Allocate(2ull * m_blockSize, std::max(sectorSize, 8u));
  unsigned char* jsb = buffer.Data();
  unsigned char* block = jsb + m_blockSize;
  const unsigned long long jsbBlock = JournalBlock(extents, 0);
  ReadJournalBlock(jsbBlock, jsb);
  // A journal this replay cannot read is refused by its superblock's byte.
  const unsigned long long jsbByte = BlockByte(jsbBlock);
  if (fs_ext2_journal_cpp::LoadBE32(jsb) != fs_ext2_journal_cpp::kJournalMagic)
    ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal superblock", kDamageSingle, jsbByte, "magic 0x%08x",
                                        fs_ext2_journal_cpp::LoadBE32(jsb));
  const std::uint32_t type = fs_ext2_journal_cpp::LoadBE32(jsb + 4);
  if (type != fs_ext2_journal_cpp::kSuperblockV1 && type != fs_ext2_journal_cpp::kSuperblockV2)
    ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal superblock", kDamageSingle, jsbByte, "block type %u",
                                        type);
  // Version 1 has nothing past its first fields.
  if (type == fs_ext2_journal_cpp::kSuperblockV1) std::memset(jsb + fs_ext2_journal_cpp::kJsbCompat, 0, std::min(m_blockSize, 1024u) - fs_ext2_journal_cpp::kJsbCompat);
  const std::uint32_t compat = fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbCompat);
  const std::uint32_t incompat = fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbIncompat);
  const std::uint32_t maxLen = fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbMaxLen);
  const std::uint32_t first = fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbFirst);
  const std::uint32_t start = fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbStart);
  // Block checksums (v2, v3) are read but not verified, so only by a reader,
  // and never with asynchronous commits, whose commit block may come before
  // the blocks it commits.
  const std::uint32_t csum = incompat & (fs_ext2_journal_cpp::kIncompatCsumV2 | fs_ext2_journal_cpp::kIncompatCsumV3);
  const std::uint32_t readable = readOnlyUse ? fs_ext2_journal_cpp::kIncompatCsumV2 | fs_ext2_journal_cpp::kIncompatCsumV3 : 0;
  if (csum != 0 && (incompat & fs_ext2_journal_cpp::kIncompatAsyncCommit) != 0)
    ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal superblock", kDamageSingle, jsbByte,
                                        "block checksums with asynchronous commits (features 0x%x)", incompat);
  if (fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbUsers) > 1 ||
      (incompat & ~(fs_ext2_journal_cpp::kIncompatRevoke | fs_ext2_journal_cpp::kIncompat64Bit | fs_ext2_journal_cpp::kIncompatAsyncCommit | readable)) != 0 ||
      fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbRoCompat) != 0 || fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbBlockSize) != m_blockSize || first >= maxLen ||
      first == 0 || maxLen > total)
    ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal superblock", kDamageSingle, jsbByte,
                                        "users %u, features 0x%x/0x%x, block size %u, log %u..%u of a journal of %llu "
                                        "blocks",
                                        fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbUsers), incompat,
                                        fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbRoCompat),
                                        fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbBlockSize), first,
                                        maxLen, total);
  if (start < first || start >= maxLen) {
    sb.s_feature_incompat.set(sb.s_feature_incompat.get() & ~extfs::kIncompatRecover);
    return;
  }

  const bool wide = (incompat & fs_ext2_journal_cpp::kIncompat64Bit) != 0;
  const bool async = (incompat & fs_ext2_journal_cpp::kIncompatAsyncCommit) != 0;
  const bool checksums = (compat & fs_ext2_journal_cpp::kCompatChecksum) != 0;
  const unsigned int tagSize = (incompat & fs_ext2_journal_cpp::kIncompatCsumV3) != 0 ? 16 : wide ? 12 : 8;
  const unsigned int tagRoom = m_blockSize - (csum != 0 ? fs_ext2_journal_cpp::kBlockTailSize : 0);
  m_journalChecksummed = csum != 0;
  const unsigned int revokeSize = wide ? 8 : 4;
  std::uint32_t expected = fs_ext2_journal_cpp::LoadBE32(jsb + fs_ext2_journal_cpp::kJsbSequence);
  unsigned long long p = start;
  bool checksumFailed = false;
  auto advance = [&](unsigned long long& pos) {
    if (++pos >= maxLen) pos = first;
  };
  // No replay reads more than the log holds: a log of descriptors whose
  // sequence never changes would otherwise be walked forever.
  unsigned long long budget = maxLen;
  while (budget-- > 0) {
    const unsigned long long here = JournalBlock(extents, p);
    ReadJournalBlock(here, block);
    advance(p);
    if (fs_ext2_journal_cpp::LoadBE32(block) != fs_ext2_journal_cpp::kJournalMagic || fs_ext2_journal_cpp::LoadBE32(block + 8) != expected) break;
    const std::uint32_t kind = fs_ext2_journal_cpp::LoadBE32(block + 4);
    if (kind == fs_ext2_journal_cpp::kDescriptorBlock) {
      m_journalRemap.Add(BlockRemapTable::kNone, here, false);
      unsigned int off = 12;
      while (off + tagSize <= tagRoom) {
        const unsigned char* tag = block + off;
        const std::uint32_t flags = fs_ext2_journal_cpp::LoadBE32(tag + 4) & 0xFF;
        const unsigned int length = tagSize + ((flags & fs_ext2_journal_cpp::kTagSameUuid) != 0 ? 0 : 16);
        if (off + length > tagRoom) break;
        unsigned long long home = fs_ext2_journal_cpp::LoadBE32(tag);
        if (wide) home |= static_cast<unsigned long long>(fs_ext2_journal_cpp::LoadBE32(tag + 8)) << 32;
        if (home == ~0ull)
          ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal block", here,
                                              BlockByte(here) == kDamageNoOffset ? kDamageNoOffset
                                                                                 : BlockByte(here) + off,
                                              "a tag that names block 0x%llx", home);
        m_journalRemap.Add(home, JournalBlock(extents, p), (flags & fs_ext2_journal_cpp::kTagEscaped) != 0);
        advance(p);
        if (budget > 0) --budget;
        off += length;
        if ((flags & fs_ext2_journal_cpp::kTagLast) != 0) break;
      }
    } else if (kind == fs_ext2_journal_cpp::kRevokeBlock) {
      const unsigned long long end = std::min<unsigned long long>(fs_ext2_journal_cpp::LoadBE32(block + 12), m_blockSize);
      for (unsigned long long off = 16; off + revokeSize <= end; off += revokeSize) {
        unsigned long long home = fs_ext2_journal_cpp::LoadBE32(block + off);
        if (wide) home = home << 32 | fs_ext2_journal_cpp::LoadBE32(block + off + 4);
        if (home < blockCount) m_journalRemap.Add(home, BlockRemapTable::kNone, false);
      }
    } else if (kind == fs_ext2_journal_cpp::kCommitBlock) {
      if (checksumFailed)
        ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal block", here, BlockByte(here),
                                            "a commit after a transaction whose checksum failed");
      const unsigned int sumType = block[12], sumSize = block[13];
      if (!checksums || (sumType == 0 && sumSize == 0)) {
        m_journalRemap.Commit();
        expected = fs_ext2_journal_cpp::LoadBE32(block + 8) + 1;
      } else if (sumType == 1 && sumSize == 4) {
        std::uint32_t crc = 0xFFFFFFFF;
        AlignedBuffer copy;
        copy.Allocate(m_blockSize, std::max(sectorSize, 8u));
        for (unsigned int i = 0; i < m_journalRemap.UncommittedCount(); ++i) {
          const unsigned long long where = m_journalRemap.GetUncommited(i);
          if (where == BlockRemapTable::kNone) continue;
          ReadJournalBlock(where, copy.Data());
          crc = crc32_be(crc, copy.Data(), m_blockSize);
        }
        if (crc == fs_ext2_journal_cpp::LoadBE32(block + 16)) {
          m_journalRemap.Commit();
        } else if (async) {
          checksumFailed = true;
        } else {
          ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal block", here, BlockByte(here),
                                              "commit of transaction %u: checksum mismatch",
                                              fs_ext2_journal_cpp::LoadBE32(block + 8));
        }
        expected = fs_ext2_journal_cpp::LoadBE32(block + 8) + 1;
      } else {
        ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal block", here, BlockByte(here),
                                            "commit checksum of type %u and %u bytes", sumType, sumSize);
      }
    } else {
      break;
    }
  }
  m_journalSuperblockBlock = jsbBlock;
  m_nextJournalSequence = expected + 1;
  if (m_journalRemap.CommittedCount() > 0) {
    unsigned long long where = 0;
    bool escaped = false;
    const unsigned long long sbBlock = extfs::kSuperblockOffset / m_blockSize;
    if (m_journalRemap.Find(sbBlock, where, escaped) == sbBlock) RereadSuperblock();
    if (m_descTable.Data() != nullptr) RereadGroupDescrs();
    if (m_ownedData.Count() == blockCount) BuildMetadataBitmap();
  }
  m_journalRecovered = true;
}

void Ext2fsProcessor::FixJournalSuperblock() {
  if (m_journalSuperblockBlock == ~0ull) return;
  AlignedBuffer block;
  block.Allocate(m_blockSize, std::max(sectorSize, 8u));
  Read(m_journalSuperblockBlock * blockSectors, blockSectors, block.Data());
  if (!fs_ext2_journal_cpp::IsJournalSuperblock(block.Data()))
    ThrowDamage<UnfinishedTransactions>(COMMON_LOCATION, "journal superblock", kDamageSingle,
                                        BlockByte(m_journalSuperblockBlock),
                                        "no journal superblock after the replay wrote its blocks");
  fs_ext2_journal_cpp::StoreBE32(block.Data() + fs_ext2_journal_cpp::kJsbStart, 0);
  fs_ext2_journal_cpp::StoreBE32(block.Data() + fs_ext2_journal_cpp::kJsbSequence, m_nextJournalSequence);
  Write(m_journalSuperblockBlock * blockSectors, blockSectors, block.Data());
}

JournalReplayDisk* Ext2fsProcessor::VirtualJournalReplay() {
  if (m_descTable.Data() == nullptr) ReadGroupDescrs();
  RecoverJournal();
  if (!m_journalRecovered) return nullptr;
  return new fs_ext2_journal_cpp::Ext3BlockRemapDisk(disk, firstSector, blockSectors, m_journalRemap, m_journalSuperblockBlock,
                                m_nextJournalSequence, m_journalChecksummed);
}

void Ext2fsProcessor::GetJournaledBlocks(NumberArray& blocks) {
  if (m_descTable.Data() == nullptr) ReadGroupDescrs();
  RecoverJournal();
  m_journalRemap.Export(blocks);
}

void Ext2fsProcessor::CollectOrphanedAndTruncatedInodes() {
  m_orphans.Clear();
  m_truncated.Clear();
  std::vector<unsigned char> record(m_inodeSize);
  const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record.data());
  unsigned long long number = Sb().s_last_orphan.get();
  // Where the link to `number` lies: the superblock's head of the list, then
  // each orphan's deletion time.
  unsigned long long linkByte = 1024 + offsetof(extfs::ext2_superblock, s_last_orphan);
  // A chain longer than the inode count loops.
  for (unsigned long long visited = 0; number != 0; ++visited) {
    const unsigned long long index = number - 1;
    if (index < m_lastReservedInode || index >= m_inodeCount || visited >= m_inodeCount)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "orphan list", kDamageSingle, linkByte,
                                "entry %llu names inode %llu (a reserved one, past the %u inodes, or a loop)",
                                visited, number, m_inodeCount);
    const unsigned long long at = InodeByte(static_cast<unsigned int>(index));
    linkByte = at == kDamageNoOffset ? kDamageNoOffset : at + offsetof(extfs::ext2_inode, i_dtime);
    ReadInode(static_cast<unsigned int>(index), record.data());
    if (inode.i_links_count.get() != 0)
      m_truncated.Add(static_cast<unsigned int>(index));
    else
      m_orphans.Add(static_cast<unsigned int>(index));
    number = inode.i_dtime.get();
  }
  m_orphans.Sort();
  m_truncated.Sort();
}

}  // namespace resizer
