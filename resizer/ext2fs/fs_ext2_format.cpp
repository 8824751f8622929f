// The layout of a new or resized ext volume: block size, groups, inode
// tables, options and journal, with every refusal raised before a write;
// then what a format writes (superblock, descriptors, bitmaps, inode tables,
// the root and "lost+found" directories, the journal), the control
// structures a resize ends with, and the label.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/int_math.h"
#include "common/random.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext4.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fs_ext2_format_cpp { namespace {

constexpr unsigned int kResizeOptionsKept = 0x37876;
constexpr unsigned int kChangeableOptions = 0x37866;
constexpr unsigned long long kMaxBlocks = 0xFFFFFFFCull;
constexpr unsigned int kGroupLimit = 65528;
constexpr unsigned int kNewJournalBlocks = 1024;
constexpr std::size_t kRequestBytes = 122880;
constexpr std::uint32_t kJournalMagic = 0xC03B3998;
constexpr std::uint32_t kJournalSuperblockV2 = 4;

void SetBit(unsigned char* bits, unsigned long long i) { bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7)); }
void ClearBit(unsigned char* bits, unsigned long long i) {
  bits[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
}

void PutEntry(unsigned char* at, unsigned int inode, unsigned int length, const char* name, unsigned char type) {
  auto& e = *reinterpret_cast<extfs::ext2_dir_entry_2*>(at);
  e.inode.set(inode);
  e.rec_len.set(static_cast<std::uint16_t>(length));
  e.name_len = static_cast<unsigned char>(std::strlen(name));
  e.file_type = type;
  std::memcpy(at + sizeof e, name, e.name_len);
}

} }  // namespace fs_ext2_format_cpp

// --- Parameters ---

void Ext2fsProcessor::CalculateParameters(const FormatParameters& fp, FSProcessor* sourceBase) {
  if (sectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size not specified");
  const int type = static_cast<int>(FSType());
  bool newJournal = false;
  unsigned long long usedInodes = 0;
  unsigned int bytesPerInode = 0;
  unsigned int spb = 0;
  unsigned long long imageSlack = 0;
  m_journalIndex = -1;
  m_journalLength = 0;
  m_journalTotalBlocks = 0;
  m_journalBlockList.clear();

  if (sourceBase != nullptr) {
    const int from = static_cast<int>(sourceBase->FSType());
    auto* source = dynamic_cast<Ext2fsProcessor*>(sourceBase);
    if ((from != 4 && from != 5 && from != 6) || source == nullptr) throw ResizeImpossible(COMMON_LOCATION);
    if (from == 4 && type != 4) throw ResizeImpossible(COMMON_LOCATION);
    m_options = source->m_options & fs_ext2_format_cpp::kResizeOptionsKept;
    m_largeFile = source->m_largeFile;
    m_carryMetadataCsum = source->m_sb != nullptr && ExtHasMetadataCsum(source->Sb());
    m_carryCsumSeed = m_carryMetadataCsum && (source->Sb().s_feature_incompat.get() & extfs::kIncompatCsumSeed) != 0;
    if (m_carryCsumSeed) m_carriedSeed = ExtChecksumSeed(source->Sb());
    m_carriedOrphanFile = 0;
    if (source->m_sb != nullptr && (source->Sb().s_feature_compat.get() & extfs::kCompatOrphanFile) != 0)
      m_carriedOrphanFile = Common::LoadLE32(reinterpret_cast<const unsigned char*>(source->m_sb) +
                                             extfs::kSbOrphanFileInumOffset);
    if (m_largeFile) m_options |= ExtOption::kLargeFile;
    m_options ^= (m_options ^ fp.FSOptions) & fp.FSOptionsMask & fs_ext2_format_cpp::kChangeableOptions;
    if (source->m_blockSize % sectorSize != 0) throw ResizeImpossible(COMMON_LOCATION);
    spb = source->m_blockSize / sectorSize;
    if (fp.BlockSize != 0 && fp.BlockSize != spb) throw ResizeImpossible(COMMON_LOCATION);
    fsFlags = source->fsFlags & 0x10;
    m_inodeSize = source->m_inodeSize;

    if (disk == nullptr) {
      if (fsSectors < spb) throw FormatImpossible(COMMON_LOCATION);
      imageSlack = spb - 1;
      fsSectors -= imageSlack;
    } else if (disk == source->disk && firstSector < source->firstSector + source->fsSectors &&
               source->firstSector < firstSector + fsSectors) {
      if (source->badBlocks != 0) throw BadBlocks(COMMON_LOCATION);
      // Blocks that overlap must share the block grid: the start moves up to
      // the next sector on the source's grid.
      const unsigned long long shift = (source->firstSector % spb + spb - firstSector % spb) % spb;
      if (shift != 0) {
        if (fp.DisableFitting || firstSector == 0 || shift >= fsSectors) throw ResizeImpossible(COMMON_LOCATION);
        firstSector += shift;
        partitionSectors -= shift;
        fsSectors -= shift;
      }
    }

    m_requiredBlocks = source->m_requiredBlocks + source->ResizeReserveEstimate();
    m_lastReservedInode = source->m_lastReservedInode;
    m_reservedInodeBlocks = source->m_reservedInodeBlocks;
    usedInodes = static_cast<unsigned long long>(source->m_inodeCount) - source->m_freeInodes;
    m_hardLinks = source->m_hardLinks;
    m_symlinks = source->m_symlinks;
    m_blockDevices = source->m_blockDevices;
    m_charDevices = source->m_charDevices;
    m_sockets = source->m_sockets;
    m_fifos = source->m_fifos;
    fileCount = source->fileCount;
    directoryCount = source->directoryCount;
    fileBytes = source->fileBytes;
    std::memcpy(label, source->label, sizeof label);
    if (!fp.NewSerialNumber) std::memcpy(volumeId, source->volumeId, sizeof volumeId);
    bytesPerInode = fp.BytesPerInode;
    if (bytesPerInode == 0 && source->m_inodeTableBlocks != 0)
      bytesPerInode = static_cast<unsigned int>(static_cast<unsigned long long>(source->m_blocksPerGroup) *
                                                source->m_inodeSize / source->m_inodeTableBlocks);
    if (from != 6 && type == 6) {
      m_requiredBlocks -= std::min(m_requiredBlocks, source->m_journalTotalBlocks);
    } else if (from != 6) {
      m_journalIndex = source->m_journalIndex;
      m_journalLength = source->m_journalLength;
      m_journalTotalBlocks = source->m_journalTotalBlocks;
    } else if (type != 6) {
      newJournal = true;
    }
  } else {
    m_options = DefaultFSOptions();
    m_options ^= (m_options ^ fp.FSOptions) & fp.FSOptionsMask & fs_ext2_format_cpp::kChangeableOptions;
    if (fp.BlockSize != 0) {
      spb = fp.BlockSize;
    } else if (fp.MinimizeSize || fsSectors < 0x20000000ull / sectorSize) {
      spb = 1023 / sectorSize + 1;
      const unsigned long long physical = fp.PhysicalSectorSize;
      if (physical > spb && Common::IsPowerOfTwo(physical) && physical * sectorSize <= 4096)
        spb = static_cast<unsigned int>(physical);
    } else {
      spb = 4095 / sectorSize + 1;
    }
    const unsigned long long bytes = static_cast<unsigned long long>(spb) * sectorSize;
    if (!Common::IsPowerOfTwo(bytes) || bytes < 1024 || bytes > 8192) throw FormatImpossible(COMMON_LOCATION);
    m_inodeSize = type == 6 ? 128 : 256;
    m_largeFile = (m_options & ExtOption::kLargeFile) != 0;
    m_requiredBlocks = 2;
    m_lastReservedInode = extfs::kRevision0LastReserved;
    directoryCount = 2;
    fileCount = 0;
    fileBytes = 0;
    usedInodes = 11;
    bytesPerInode = fp.BytesPerInode;
    newJournal = type != 6;
  }

  blockSectors = spb;
  m_blockSize = spb * sectorSize;
  m_blockShift = Common::FloorLog2(m_blockSize / 512);
  m_pointersPerBlock = m_blockSize / 4;
  if (m_inodeSize == 0 || m_blockSize % m_inodeSize != 0) throw ResizeImpossible(COMMON_LOCATION);
  m_inodesPerBlock = m_blockSize / m_inodeSize;
  if (sourceBase == nullptr) m_reservedInodeBlocks = 9 / m_inodesPerBlock + 1;
  if (newJournal) {
    m_journalIndex = static_cast<int>(extfs::kJournalDefaultIndex);
    m_journalLength = fs_ext2_format_cpp::kNewJournalBlocks;
    m_journalTotalBlocks = MaxTotalBlockCount(fs_ext2_format_cpp::kNewJournalBlocks);
    m_requiredBlocks += m_journalTotalBlocks;
  }

  m_usedInodeBlocks = usedInodes == 0 ? 1 : (usedInodes - 1) / m_inodesPerBlock + 1;
  blockCount = std::min(fsSectors / spb, fs_ext2_format_cpp::kMaxBlocks);
  m_firstDataBlock = m_blockSize == 1024 ? 1 : 0;
  if (blockCount <= m_firstDataBlock) throw FormatImpossible(COMMON_LOCATION);
  m_blocksPerGroup = std::min(8 * m_blockSize, fs_ext2_format_cpp::kGroupLimit);
  m_groups = static_cast<unsigned int>((blockCount - m_firstDataBlock - 1) / m_blocksPerGroup + 1);
  if (!DoCalculateParameters(fp, bytesPerInode)) throw ResizeImpossible(COMMON_LOCATION);

  if (fp.MinimizeSize) {
    const unsigned long long k = freeBlocks / m_blocksPerGroup;
    if (k > 0 && k < m_groups) {
      const unsigned int groups = m_groups;
      const unsigned long long blocks = blockCount;
      m_groups -= static_cast<unsigned int>(k);
      blockCount = static_cast<unsigned long long>(m_groups) * m_blocksPerGroup + m_firstDataBlock;
      // The free blocks may leave fewer groups than the inodes in use
      // need tables for (many small files): the groups then go one at a
      // time below, from where they were.
      if (!DoCalculateParameters(fp, bytesPerInode)) {
        m_groups = groups;
        blockCount = blocks;
        if (!DoCalculateParameters(fp, bytesPerInode))
          ThrowInternal(COMMON_LOCATION, "Internal error: DoCalculateParameters failed for new group count");
      }
    }
    while (m_groups > 1) {
      const unsigned int groups = m_groups;
      const unsigned long long blocks = blockCount;
      --m_groups;
      blockCount = static_cast<unsigned long long>(m_groups) * m_blocksPerGroup + m_firstDataBlock;
      if (!DoCalculateParameters(fp, bytesPerInode)) {
        m_groups = groups;
        blockCount = blocks;
        if (!DoCalculateParameters(fp, bytesPerInode))
          ThrowInternal(COMMON_LOCATION, "Internal error: DoCalculateParameters failed after restore");
        break;
      }
    }
    blockCount -= freeBlocks;
    freeBlocks = 0;
    // A last group too short for its own bitmaps and table is one the
    // layout of that size drops: the least keeps it whole enough, so that
    // a volume of exactly this size is laid out as planned here.
    const unsigned long long lastStart = static_cast<unsigned long long>(m_groups - 1) * m_blocksPerGroup + m_firstDataBlock;
    const unsigned long long lastEnd = lastStart + m_inodeTableBlocks + ReservedBlocksInGroup(m_groups - 1) + 3;
    if (m_groups > 1 && blockCount < lastEnd) {
      freeBlocks = lastEnd - blockCount;
      blockCount = lastEnd;
    }
  } else if (newJournal && blockCount > 32767) {
    for (unsigned int size = blockCount > 262143 ? 8192 : 4096; size > m_journalLength; size /= 2) {
      const unsigned long long extra = MaxTotalBlockCount(size) - m_journalTotalBlocks;
      if (extra > freeBlocks) continue;
      m_journalLength = size;
      m_journalTotalBlocks += extra;
      freeBlocks -= extra;
      m_requiredBlocks += extra;
      break;
    }
  }

  m_inodesPerGroup = m_inodeTableBlocks * m_inodesPerBlock;
  fsSectors = blockCount * spb + imageSlack;
  const unsigned long long inodes = static_cast<unsigned long long>(m_inodesPerGroup) * m_groups;
  if (fsSectors > partitionSectors || usedInodes > inodes || inodes > 0xFFFFFFFFull)
    ThrowInternal(COMMON_LOCATION, "Internal error: ext2fs parameters are incorrectly calculated");
  m_inodeCount = static_cast<unsigned int>(inodes);
  m_freeInodes = static_cast<unsigned int>(inodes - usedInodes);
  // A single group spans the volume, in whole bitmap bytes.
  if (m_groups == 1)
    m_blocksPerGroup = static_cast<unsigned int>(
        (std::max<unsigned long long>(blockCount - m_firstDataBlock, m_inodesPerGroup) + 7) / 8 * 8);
  if (fp.SetVolumeLabel) std::memcpy(label, fp.VolumeLabel, sizeof label);
}

bool Ext2fsProcessor::DoCalculateParameters(const FormatParameters& fp, unsigned int bytesPerInode) {
  const unsigned long long b0 = blockCount;
  const unsigned int g0 = m_groups;
  unsigned long long k = 0;
  // An inode bitmap is one block: a group has no more inodes than its bits.
  const unsigned long long step = m_inodesPerBlock >= 8 ? 1 : 8 / m_inodesPerBlock;
  const unsigned long long maxTable = std::min(fs_ext2_format_cpp::kGroupLimit, 8 * m_blockSize) / m_inodesPerBlock / step * step;
  const unsigned long long descriptorsPerBlock = m_blockSize / GroupDescriptorSize();
  while (true) {
    unsigned long long t = 0;
    if (!fp.MinimizeSize) {
      const unsigned long long length = m_groups == 1 ? blockCount - m_firstDataBlock : m_blocksPerGroup;
      const unsigned long long r = bytesPerInode == 0 ? 8192 : std::max(bytesPerInode, m_blockSize);
      t = length * m_inodeSize / r;
    }
    // Inodes per group stay a multiple of 8: every reader of the bitmaps
    // splices them a byte per 8 inodes.
    auto round = [&](unsigned long long v) { return (v + step - 1) / step * step; };
    const unsigned long long m = round((m_usedInodeBlocks - 1) / m_groups + 1);
    t = std::min(round(std::max(t, m)), maxTable);
    if (t < m || t - m < k * step) {
      blockCount = b0;
      m_groups = g0;
      return false;
    }
    m_inodeTableBlocks = static_cast<unsigned int>(t - k * step);
    m_descBlocks = static_cast<unsigned int>((m_groups - 1) / descriptorsPerBlock + 1);
    // A group with a superblock copy holds the whole descriptor table
    // beside its bitmaps and inode table: a layout of more groups than
    // that leaves room for cannot be written (small blocks on a large
    // partition), and the volume takes the most groups it can.
    const unsigned long long room =
        m_blocksPerGroup > m_inodeTableBlocks + 3ull ? m_blocksPerGroup - m_inodeTableBlocks - 3ull : 0;
    if (m_descBlocks > room) {
      const unsigned long long most = room * descriptorsPerBlock;
      if (most == 0 || most >= m_groups) {
        blockCount = b0;
        m_groups = g0;
        return false;
      }
      m_groups = static_cast<unsigned int>(most);
      blockCount = most * m_blocksPerGroup + m_firstDataBlock;
      continue;
    }
    const unsigned long long lastStart = static_cast<unsigned long long>(m_groups - 1) * m_blocksPerGroup + m_firstDataBlock;
    // The table as cut so far: the uncut one would refuse every size
    // below it however far the cut goes.
    if (lastStart + m_inodeTableBlocks + ReservedBlocksInGroup(m_groups - 1) + 2 >= blockCount) {
      if (m_groups == 1 || blockCount % m_blocksPerGroup == 0) {
        ++k;
      } else {
        --m_groups;
        blockCount = static_cast<unsigned long long>(m_groups) * m_blocksPerGroup + m_firstDataBlock;
      }
      continue;
    }
    const unsigned long long total = MetadataBlocks() + m_requiredBlocks;
    if (total <= blockCount) {
      freeBlocks = blockCount - total;
      return true;
    }
    blockCount = b0;
    m_groups = g0;
    // Each unit of k takes `step` blocks off every group's table. The cut
    // stops at the least the inodes in use need, never past it: a layout
    // refused only when even that does not fit.
    const unsigned long long most = (t - m) / step;
    if (k >= most) return false;
    const unsigned long long perGroup = b0 >= total ? 1 : (total - b0 + g0 - 1) / g0;
    k = std::min(most, k + (perGroup + step - 1) / step);
  }
}

// --- The new superblock and layout ---

void Ext2fsProcessor::InitSuperblock() {
  if (m_sb == nullptr) {
    m_sbBuffer.Allocate(extfs::kSuperblockSize, 8);
    std::memset(m_sbBuffer.Data(), 0, extfs::kSuperblockSize);
    m_sb = reinterpret_cast<extfs::ext2_superblock*>(m_sbBuffer.Data());
  }
  extfs::ext2_superblock& sb = Sb();
  if ((m_options & (ExtOption::kMetaBg | ExtOption::kResizeInode)) != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid options for destination fs");
  sb.s_magic.set(extfs::kMagic);
  sb.s_rev_level.set(1);
  std::uint32_t compat = 0, incompat = 0, ro = 0;
  if (m_options & ExtOption::kFiletype) incompat |= extfs::kIncompatFiletype;
  if (m_options & ExtOption::kExtents) incompat |= extfs::kIncompatExtents;
  if (m_options & ExtOption::k64Bit) incompat |= extfs::kIncompat64Bit;
  if (m_options & ExtOption::kFlexBg) {
    incompat |= extfs::kIncompatFlexBg;
    sb.s_log_groups_per_flex = 4;
  }
  if (m_options & ExtOption::kSparseSuper) ro |= extfs::kRoCompatSparseSuper;
  if (m_options & ExtOption::kLargeFile) ro |= extfs::kRoCompatLargeFile;
  if (m_options & ExtOption::kHugeFile) ro |= extfs::kRoCompatHugeFile;
  if (m_options & ExtOption::kGdtCsum) ro |= extfs::kRoCompatGdtCsum;
  if (m_options & ExtOption::kDirNlink) ro |= extfs::kRoCompatDirNlink;
  if (m_options & ExtOption::kExtAttr) compat |= extfs::kCompatExtAttr;
  if (m_options & ExtOption::kDirPrealloc) compat |= extfs::kCompatDirPrealloc;
  if (m_options & ExtOption::kDirIndex) {
    compat |= extfs::kCompatDirIndex;
    sb.s_flags.set(sb.s_flags.get() | 0x1);
  }
  if (m_options & ExtOption::kExtraIsize) ro |= extfs::kRoCompatExtraIsize;
  auto* raw = reinterpret_cast<unsigned char*>(&sb);
  if (m_carriedOrphanFile != 0 && FSType() == FsType::kExt4) compat |= extfs::kCompatOrphanFile;
  Common::StoreLE32(raw + extfs::kSbOrphanFileInumOffset, (compat & extfs::kCompatOrphanFile) != 0 ? m_carriedOrphanFile : 0);
  if (m_carryMetadataCsum) {
    ro |= extfs::kRoCompatMetadataCsum;
    raw[extfs::kSbChecksumTypeOffset] = extfs::kChecksumTypeCrc32c;
    if (m_carryCsumSeed) {
      incompat |= extfs::kIncompatCsumSeed;
      Common::StoreLE32(raw + extfs::kSbChecksumSeedOffset, m_carriedSeed);
    }
  } else {
    raw[extfs::kSbChecksumTypeOffset] = 0;
    Common::StoreLE32(raw + extfs::kSbChecksumSeedOffset, 0);
    Common::StoreLE32(raw + extfs::kSbChecksumOffset, 0);
  }
  if (FSType() != FsType::kExt2 && m_journalIndex >= 0) {
    compat |= extfs::kCompatHasJournal;
    sb.s_journal_inum.set(static_cast<std::uint32_t>(m_journalIndex) + 1);
  } else {
    sb.s_journal_inum.set(0);
  }
  sb.s_feature_compat.set(compat);
  sb.s_feature_incompat.set(incompat);
  sb.s_feature_ro_compat.set(ro);

  sb.s_inodes_count.set(m_inodeCount);
  SbSetBlockCount(blockCount);
  sb.s_first_data_block.set(m_firstDataBlock);
  const unsigned int logBlock = Common::FloorLog2(m_blockSize / 1024);
  sb.s_log_block_size.set(logBlock);
  sb.s_log_cluster_size.set(logBlock);
  sb.s_blocks_per_group.set(m_blocksPerGroup);
  sb.s_clusters_per_group.set(m_blocksPerGroup);
  sb.s_inodes_per_group.set(m_inodesPerGroup);
  sb.s_first_ino.set(m_lastReservedInode + 1);
  sb.s_inode_size.set(static_cast<std::uint16_t>(m_inodeSize));
  sb.s_reserved_gdt_blocks.set(0);
  // A copied 64-bit source's descriptor size means nothing here, and some
  // readers take it whatever the features say.
  if ((m_options & ExtOption::k64Bit) == 0) sb.s_desc_size.set(0);
  std::memcpy(sb.s_uuid, volumeId, sizeof sb.s_uuid);
  char name[sizeof sb.s_volume_name + 1] = {};
  ConvertToUtf8(name, label, sizeof sb.s_volume_name);
  std::memcpy(sb.s_volume_name, name, sizeof sb.s_volume_name);
  const std::uint32_t now = CurrentTime();
  sb.s_mtime.set(now);
  sb.s_wtime.set(now);
  sb.s_lastcheck.set(now);
  sb.s_state.set(1);
  sb.s_mnt_count.set(0);
  sb.s_last_orphan.set(0);
  sb.s_journal_dev.set(0);
  sb.s_jnl_backup_type = 0;
  for (extfs::le32& word : sb.s_jnl_blocks) word.set(0);
  std::memset(sb.s_journal_uuid, 0, sizeof sb.s_journal_uuid);

  const std::size_t size = GroupDescriptorSize();
  m_descTable.Allocate(static_cast<std::size_t>(m_groups) * size + extfs::kGroupDescSize64, size);
  std::memset(m_descTable.Data(), 0, m_descTable.Size());
  ResetLayoutCaches();
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned long long length = std::min<unsigned long long>(m_blocksPerGroup, blockCount - GroupStart(g));
    SetGroupFreeBlocksCount(g, static_cast<unsigned int>(length - ReservedBlocksInGroup(g)));
    SetGroupFreeInodesCount(g, m_inodesPerGroup);
  }
  const unsigned int flex = FlexBGgroupSize();
  for (unsigned int f = 0; f < m_groups; f += flex) {
    const unsigned int last = static_cast<unsigned int>(std::min<unsigned long long>(m_groups, 0ull + f + flex));
    unsigned long long cursor = GroupStart(f);
    for (unsigned int g = f; g < last; ++g) SetGroupBlockBitmap(g, AllocateContigousBlocks(cursor, 1, last));
    for (unsigned int g = f; g < last; ++g) SetGroupInodeBitmap(g, AllocateContigousBlocks(cursor, 1, last));
    for (unsigned int g = f; g < last; ++g)
      SetGroupInodeTableBegin(g, AllocateContigousBlocks(cursor, m_inodeTableBlocks, last));
  }
  ResetLayoutCaches();
}

// --- Format ---

void Ext2fsProcessor::Format() {
  if (m_blockSize == 0 || m_groups == 0 || disk == nullptr)
    ThrowInternal(COMMON_LOCATION, "Internal error: format parameters not calculated");
  m_sbBuffer.Allocate(extfs::kSuperblockSize, 8);
  std::memset(m_sbBuffer.Data(), 0, extfs::kSuperblockSize);
  m_sb = reinterpret_cast<extfs::ext2_superblock*>(m_sbBuffer.Data());
  InitSuperblock();
  extfs::ext2_superblock& sb = Sb();
  sb.s_creator_os.set(0);
  sb.s_max_mnt_count.set(20);
  sb.s_errors.set(1);
  sb.s_checkinterval.set(15552000);
  SbSetReservedBlockCount((freeBlocks + m_requiredBlocks) / 20);
  sb.s_def_hash_version = 1;
  unsigned char seed[16];
  Randomize(seed, sizeof seed, false);
  std::memcpy(sb.s_hash_seed, seed, sizeof seed);
  sb.s_mkfs_time.set(sb.s_wtime.get());

  m_highestUsedBlock = 0;
  if (m_journalTotalBlocks != 0) {
    const unsigned int n = static_cast<unsigned int>(m_journalLength);
    std::vector<unsigned long long> data(n);
    AllocateBlocks(m_highestUsedBlock, data.data(), n);
    const unsigned long long total = TotalBlockCount(data.data(), n);
    if (total > m_journalTotalBlocks)
      ThrowInternal(COMMON_LOCATION, "Internal error: journal size was incorrectly calculated");
    const unsigned long long back = m_journalTotalBlocks - total;
    m_requiredBlocks -= back;
    freeBlocks += back;
    m_journalTotalBlocks = total;
    m_journalBlockList = std::move(data);
    m_journalBlockList.resize(total);
    if (total > n) AllocateBlocks(m_highestUsedBlock, m_journalBlockList.data() + n, static_cast<unsigned int>(total - n));
  }
  unsigned long long dirBlocks[2];
  AllocateBlocks(m_highestUsedBlock, dirBlocks, 2);
  for (unsigned int i = 0; i <= m_lastReservedInode; ++i) AllocateGroupInodes(i / m_inodesPerGroup, 1);
  for (unsigned int index : {static_cast<unsigned int>(extfs::kRootIndex), m_lastReservedInode}) {
    const unsigned int g = index / m_inodesPerGroup;
    SetGroupUsedDirsCount(g, GroupUsedDirsCount(g) + 1);
  }
  PrepareGroupDescrsWrite();

  unsigned long long planned = blockCount - freeBlocks;
  for (unsigned int g = 0; g < m_groups; ++g) {
    if (IsGroupBlockDataUninit(g)) planned -= 1;
    if (IsGroupInodeDataUninit(g)) planned -= m_inodeTableBlocks + 1ull;
  }
  sectorsToCopy = sectorsWritten + planned * blockSectors;
  progress.Init(sectorsToCopy, sectorSize);

  AlignedBuffer buffer;
  buffer.Allocate(std::max<std::size_t>(fs_ext2_format_cpp::kRequestBytes, 2ull * m_blockSize), std::max(sectorSize, 8u));
  unsigned char* data = buffer.Data();
  const unsigned char dirType = (m_options & ExtOption::kFiletype) != 0 ? 2 : 0;
  const unsigned int lostFound = m_lastReservedInode + 1;
  std::memset(data, 0, 2ull * m_blockSize);
  fs_ext2_format_cpp::PutEntry(data, 2, 12, ".", dirType);
  fs_ext2_format_cpp::PutEntry(data + 12, 2, 12, "..", dirType);
  fs_ext2_format_cpp::PutEntry(data + 24, lostFound, m_blockSize - 24, "lost+found", dirType);
  unsigned char* second = data + m_blockSize;
  fs_ext2_format_cpp::PutEntry(second, lostFound, 12, ".", dirType);
  fs_ext2_format_cpp::PutEntry(second + 12, 2, m_blockSize - 12, "..", dirType);
  WriteBlocks(dirBlocks, 2, data);

  const unsigned long long usedInodes = static_cast<unsigned long long>(m_inodeCount) - m_freeInodes;
  MinimalCloneSizeCalculator clone(blockCount - m_firstDataBlock, freeBlocks, m_blocksPerGroup);
  AlignedBuffer bitmaps;
  bitmaps.Allocate(2ull * m_blockSize, std::max(sectorSize, 8u));
  unsigned char* blockBits = bitmaps.Data();
  unsigned char* inodeBits = blockBits + m_blockSize;
  const std::uint32_t stamp = sb.s_lastcheck.get();
  const unsigned long long tableBytes = static_cast<unsigned long long>(m_inodeTableBlocks) * m_blockSize;
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned long long start = GroupStart(g);
    const unsigned long long length = std::min<unsigned long long>(m_blocksPerGroup, blockCount - start);
    BuildDefaultBlockBitmap(g, blockBits);
    for (unsigned long long b = start; b < std::min(m_highestUsedBlock, start + length); ++b) fs_ext2_format_cpp::SetBit(blockBits, b - start);
    clone.Update(blockBits);
    if (!IsGroupBlockDataUninit(g)) {
      const unsigned long long where = GroupBlockBitmap(g);
      WriteBlocks(&where, 1, blockBits);
    }
    std::memset(inodeBits, 0xFF, m_blockSize);
    const unsigned long long before = static_cast<unsigned long long>(g) * m_inodesPerGroup;
    const unsigned long long firstFree = usedInodes > before ? usedInodes - before : 0;
    for (unsigned long long i = firstFree; i < m_inodesPerGroup; ++i) fs_ext2_format_cpp::ClearBit(inodeBits, i);
    if (IsGroupInodeDataUninit(g)) continue;
    {
      const unsigned long long where = GroupInodeBitmap(g);
      WriteBlocks(&where, 1, inodeBits);
    }
    // The table, in requests of the buffer's size; the records a format
    // creates go into the first request that holds them.
    const unsigned long long firstInode = static_cast<unsigned long long>(g) * m_inodesPerGroup;
    const unsigned long long tableStart = GroupInodeTableBegin(g);
    for (unsigned long long at = 0; at < tableBytes; at += fs_ext2_format_cpp::kRequestBytes) {
      const unsigned long long bytes = std::min<unsigned long long>(fs_ext2_format_cpp::kRequestBytes, tableBytes - at);
      std::memset(data, 0, bytes);
      auto place = [&](unsigned int index) -> extfs::ext2_inode* {
        if (index < firstInode || index >= firstInode + m_inodesPerGroup) return nullptr;
        const unsigned long long offset = (index - firstInode) * m_inodeSize;
        if (offset < at || offset >= at + bytes) return nullptr;
        return reinterpret_cast<extfs::ext2_inode*>(data + (offset - at));
      };
      auto directory = [&](extfs::ext2_inode& d, std::uint16_t mode, std::uint16_t links, unsigned long long block) {
        d.i_mode.set(mode);
        d.i_size.set(m_blockSize);
        d.i_atime.set(stamp);
        d.i_ctime.set(stamp);
        d.i_mtime.set(stamp);
        d.i_links_count.set(links);
        d.i_blocks.set(m_blockSize / 512);
        d.i_block[0].set(static_cast<std::uint32_t>(block));
      };
      if (extfs::ext2_inode* root = place(extfs::kRootIndex)) directory(*root, 0x41ED, 3, dirBlocks[0]);
      if (m_journalTotalBlocks != 0)
        if (extfs::ext2_inode* journal = place(static_cast<unsigned int>(m_journalIndex))) InitJournalInode(*journal);
      if (extfs::ext2_inode* lost = place(m_lastReservedInode)) {
        directory(*lost, 0x41C0, 2, dirBlocks[1]);
        m_highestUsedBlock = std::max(m_highestUsedBlock, tableStart + m_inodeTableBlocks);
      }
      const unsigned long long first = tableStart + at / m_blockSize;
      const unsigned long long count = bytes / m_blockSize;
      std::vector<unsigned long long> list(count);
      for (unsigned long long i = 0; i < count; ++i) list[i] = first + i;
      WriteBlocks(list.data(), count, data);
    }
  }
  minimalCloneSectors = blockSectors * (m_firstDataBlock + clone.Value());
  WriteControlStructures();
}

void Ext2fsProcessor::InitJournalInode(extfs::ext2_inode& inode) {
  if (m_journalBlockList.empty())
    ThrowInternal(COMMON_LOCATION, "Internal error: journal block list is not initialized");
  std::memset(&inode, 0, m_inodeSize);
  const std::uint32_t stamp = Sb().s_lastcheck.get();
  inode.i_mode.set(0x8180);
  inode.i_size.set(static_cast<std::uint32_t>(m_journalLength * m_blockSize));
  inode.i_atime.set(stamp);
  inode.i_ctime.set(stamp);
  inode.i_mtime.set(stamp);
  inode.i_links_count.set(1);
  inode.i_blocks.set(static_cast<std::uint32_t>(m_blockSize / 512 * m_journalTotalBlocks));
  if ((m_options & ExtOption::kExtents) != 0) inode.i_flags.set(extfs::kInodeExtents);
  const unsigned int n = static_cast<unsigned int>(m_journalLength);
  ExtExtents extents;
  BlkList2ExtentCollection(m_journalBlockList.data(), n, extents);
  BuildInodeIndirects(inode, extents, m_journalBlockList.data() + n,
                      static_cast<unsigned int>(m_journalTotalBlocks - m_journalLength), true);
}

void Ext2fsProcessor::WriteControlStructures() {
  extfs::ext2_superblock& sb = Sb();
  if (m_journalLength != 0) {
    std::vector<unsigned char> record(m_inodeSize);
    GetJournalInode(record.data());
    auto& inode = *reinterpret_cast<extfs::ext2_inode*>(record.data());
    sb.s_jnl_backup_type = 1;
    for (unsigned int i = 0; i < extfs::kBlockEntries; ++i) sb.s_jnl_blocks[i].set(inode.i_block[i].get());
    sb.s_jnl_blocks[15].set(0);
    sb.s_jnl_blocks[16].set(inode.i_size.get());
    if (!m_journalBlockList.empty()) {
      const unsigned int n = static_cast<unsigned int>(m_journalLength);
      ExtExtents extents;
      BlkList2ExtentCollection(m_journalBlockList.data(), n, extents);
      BuildInodeIndirects(inode, extents, m_journalBlockList.data() + n,
                          static_cast<unsigned int>(m_journalBlockList.size() - n), false);
      AlignedBuffer zeros;
      zeros.Allocate(fs_ext2_format_cpp::kRequestBytes, std::max(sectorSize, 8u));
      std::memset(zeros.Data(), 0, fs_ext2_format_cpp::kRequestBytes);
      unsigned char* head = zeros.Data();
      Common::StoreBE32(head, fs_ext2_format_cpp::kJournalMagic);
      Common::StoreBE32(head + 4, fs_ext2_format_cpp::kJournalSuperblockV2);
      Common::StoreBE32(head + 12, m_blockSize);
      Common::StoreBE32(head + 16, static_cast<std::uint32_t>(m_journalLength));
      Common::StoreBE32(head + 20, 1);
      Common::StoreBE32(head + 24, 1);
      std::memcpy(head + 48, volumeId, sizeof volumeId);
      Common::StoreBE32(head + 64, 1);
      WriteBlocks(m_journalBlockList.data(), 1, head);
      std::memset(head, 0, m_blockSize);
      const unsigned long long perRequest = fs_ext2_format_cpp::kRequestBytes / m_blockSize;
      for (unsigned long long i = 1; i < n; i += perRequest) {
        const unsigned long long count = std::min<unsigned long long>(perRequest, n - i);
        WriteBlocks(m_journalBlockList.data() + i, count, head);
      }
      m_journalBlockList.clear();
      m_journalBlockList.shrink_to_fit();
    }
  }
  std::memset(sb.s_journal_uuid, 0, sizeof sb.s_journal_uuid);
  SbSetFreeBlockCount(freeBlocks);
  sb.s_free_inodes_count.set(m_freeInodes);

  const unsigned long long headBlocks = m_firstDataBlock + static_cast<unsigned long long>(m_descBlocks) + 1;
  AlignedBuffer buffer;
  buffer.Allocate(headBlocks * m_blockSize, std::max(sectorSize, 8u));
  unsigned char* data = buffer.Data();
  std::memset(data, 0, buffer.Size());
  if (m_bootArea.Data() != nullptr) std::memcpy(data, m_bootArea.Data(), extfs::kBootAreaSize);
  std::memcpy(data + extfs::kSuperblockOffset, m_sb, extfs::kSuperblockSize);
  reinterpret_cast<extfs::ext2_superblock*>(data + extfs::kSuperblockOffset)->s_block_group_nr.set(0);
  ExtSealSuperblock(*reinterpret_cast<extfs::ext2_superblock*>(data + extfs::kSuperblockOffset));
  PrepareGroupDescrsWrite();
  const std::size_t descBytes = static_cast<std::size_t>(m_descBlocks) * m_blockSize;
  const std::size_t tableBytes = std::min<std::size_t>(descBytes, static_cast<std::size_t>(m_groups) * GroupDescriptorSize());
  unsigned char* descriptors = data + static_cast<std::size_t>(m_firstDataBlock + 1) * m_blockSize;
  std::memcpy(descriptors, m_descTable.Data(), tableBytes);
  Write(0, headBlocks * blockSectors, data);
  UpdateProgress();

  // The copies: the superblock at the start of its block, the descriptors
  // after it.
  unsigned char* copy = data + static_cast<std::size_t>(m_firstDataBlock) * m_blockSize;
  if (m_firstDataBlock == 0) {
    std::memmove(data, data + extfs::kSuperblockOffset, extfs::kSuperblockSize);
    std::memset(data + extfs::kSuperblockOffset, 0, extfs::kSuperblockSize);
  }
  auto& copySb = *reinterpret_cast<extfs::ext2_superblock*>(copy);
  for (unsigned int g = 1; g < m_groups; ++g) {
    if (!ContainsSuperblock(g)) continue;
    copySb.s_block_group_nr.set(static_cast<std::uint16_t>(g));
    ExtSealSuperblock(copySb);
    Write(GroupStart(g) * blockSectors, (m_descBlocks + 1ull) * blockSectors, copy);
    UpdateProgress();
  }
  CheckSectorsCopied();
}

// --- Label ---

void Ext2fsProcessor::SetVolumeLabel(const FormatParameters& fp) {
  if (!fp.SetVolumeLabel) return;
  if (m_sb == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: superblock not read");
  DisableCancel();
  std::memcpy(label, fp.VolumeLabel, sizeof label);
  char name[sizeof Sb().s_volume_name + 1] = {};
  ConvertToUtf8(name, label, sizeof Sb().s_volume_name);
  std::memcpy(Sb().s_volume_name, name, sizeof Sb().s_volume_name);
  const unsigned long long first = extfs::kSuperblockOffset / sectorSize;
  const unsigned long long last = (extfs::kSuperblockOffset + extfs::kSuperblockSize - 1) / sectorSize;
  const unsigned long long count = last - first + 1;
  AlignedBuffer buffer;
  buffer.Allocate(count * sectorSize, std::max(sectorSize, 8u));
  if (count * sectorSize > extfs::kSuperblockSize) Read(first, count, buffer.Data());
  std::memcpy(buffer.Data() + extfs::kSuperblockOffset % sectorSize, m_sb, extfs::kSuperblockSize);
  ExtSealSuperblock(*reinterpret_cast<extfs::ext2_superblock*>(buffer.Data() + extfs::kSuperblockOffset % sectorSize));
  Write(first, count, buffer.Data());
}

}  // namespace resizer
