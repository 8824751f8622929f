#include "resizer/ext2fs/fs_ext2.h"

#include <algorithm>
#include <cstring>

#include "fdisk/ver2c/simple_disk.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/ext2fs/ext_resize_plan.h"
#include "resizer/ext2fs/fs_ext4.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fs_ext2_cpp { namespace {

constexpr std::uint32_t kExt2Compat = 0x39, kExt2Incompat = 0x12, kExt2RoCompat = 0x03;
constexpr std::uint32_t kExt3Compat = 0x3D, kExt3Incompat = 0x16, kExt3RoCompat = 0x03;
// Block counts stay below 2^48: block addresses never have more bits.
constexpr unsigned long long kMaxBlockCount = 1ull << 48;
const unsigned char kJournalMagicBytes[4] = {0xC0, 0x3B, 0x39, 0x98};

bool FeaturesOutside(const extfs::ext2_superblock& sb, std::uint32_t compat, std::uint32_t incompat,
                     std::uint32_t roCompat) {
  return (sb.s_feature_compat.get() & ~compat) != 0 || (sb.s_feature_incompat.get() & ~incompat) != 0 ||
         (sb.s_feature_ro_compat.get() & ~roCompat) != 0;
}

} }  // namespace fs_ext2_cpp

// --- Saved information area ---

void ExtSavedInformation::EncodeTo(unsigned char* area) const {
  Common::StoreLE64(area, highestUsedSectors);
  Common::StoreLE64(area + 8, requiredBlocks);
  Common::StoreLE64(area + 16, journalTotalBlocks);
  area[24] = largeFile ? 1 : 0;
  area[25] = hugeFile ? 1 : 0;
  Common::StoreLE64(area + 26, resizeReserveBlocks);
  area[34] = resizeReserveKnown ? 1 : 0;
}

void ExtSavedInformation::DecodeFrom(const unsigned char* area) {
  highestUsedSectors = Common::LoadLE64(area);
  requiredBlocks = Common::LoadLE64(area + 8);
  journalTotalBlocks = Common::LoadLE64(area + 16);
  largeFile = area[24] != 0;
  hugeFile = area[25] != 0;
  resizeReserveBlocks = Common::LoadLE64(area + 26);
  resizeReserveKnown = area[34] != 0;
}
static_assert(ExtSavedInformation::kBytes <= sizeof(PartitionParameters::FSSpecific));

// --- Construction ---

Ext2fsProcessor::Ext2fsProcessor() = default;
Ext2fsProcessor::~Ext2fsProcessor() = default;

void Ext2fsProcessor::Refuse(unsigned long long location) { throw InvalidFileSystem(location); }

unsigned char* Ext2fsProcessor::Scratch(unsigned int blocks) {
  const std::size_t bytes = static_cast<std::size_t>(blocks) * m_blockSize;
  if (m_scratch.Size() < bytes) m_scratch.Allocate(bytes, std::max(sectorSize, 8u));
  return m_scratch.Data();
}

// --- Superblock ---

void Ext2fsProcessor::ReadSuperblock() {
  if (sectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size not specified");
  const unsigned long long n = 2047 / sectorSize + 1;
  if (fsSectors < n) Refuse(COMMON_LOCATION);
  {
    AlignedBuffer head;
    head.Allocate(n * sectorSize, sectorSize);
    Read(0, n, head.Data());
    m_bootArea.Allocate(extfs::kBootAreaSize, 8);
    std::memcpy(m_bootArea.Data(), head.Data(), extfs::kBootAreaSize);
    m_sbBuffer.Allocate(extfs::kSuperblockSize, 8);
    std::memcpy(m_sbBuffer.Data(), head.Data() + extfs::kSuperblockOffset, extfs::kSuperblockSize);
    m_sb = reinterpret_cast<extfs::ext2_superblock*>(m_sbBuffer.Data());
  }
  const extfs::ext2_superblock& sb = Sb();
  if (sb.s_magic.get() != extfs::kMagic) Refuse(COMMON_LOCATION);

  CheckFileSystemFeatures();
  SetFileSystemOptions();

  if (IsLogBlockSizeInvalid()) Refuse(COMMON_LOCATION);
  m_blockSize = 1024u << sb.s_log_block_size.get();
  if (m_blockSize % sectorSize != 0) Refuse(COMMON_LOCATION);
  blockSectors = m_blockSize / sectorSize;
  m_pointersPerBlock = m_blockSize / 4;

  blockCount = SbGetBlockCount();
  // A count this large, or one whose size in sectors wraps, would size the
  // descriptor table and the bitmaps from nonsense.
  unsigned long long sectors = 0;
  if (blockCount == 0 || blockCount >= fs_ext2_cpp::kMaxBlockCount ||
      __builtin_mul_overflow(blockCount, static_cast<unsigned long long>(blockSectors), &sectors))
    Refuse(COMMON_LOCATION);
  fsSectors = sectors;

  if ((m_options & ExtOption::k64Bit) != 0) {
    const unsigned int descSize = sb.s_desc_size.get();
    if (descSize < extfs::kGroupDescSize64 || descSize > 1024 || m_blockSize % descSize != 0)
      Refuse(COMMON_LOCATION);
  }
  if (sb.s_rev_level.get() != 0) {
    if (sb.s_first_ino.get() <= 10) Refuse(COMMON_LOCATION);
    m_lastReservedInode = sb.s_first_ino.get() - 1;
  } else {
    m_lastReservedInode = extfs::kRevision0LastReserved;
  }

  m_blocksPerGroup = sb.s_blocks_per_group.get();
  m_inodesPerGroup = sb.s_inodes_per_group.get();
  if (IsBlocksPerGroupInvalid() || IsInodesPerGroupInvalid()) Refuse(COMMON_LOCATION);

  if (sb.s_rev_level.get() != 0) {
    m_inodeSize = sb.s_inode_size.get();
    if (m_inodeSize <= 127) Refuse(COMMON_LOCATION);
  } else {
    m_inodeSize = 128;
  }
  if (m_blockSize % m_inodeSize != 0) Refuse(COMMON_LOCATION);
  m_inodesPerBlock = m_blockSize / m_inodeSize;
  if (m_inodesPerGroup % m_inodesPerBlock != 0) Refuse(COMMON_LOCATION);
  m_inodeTableBlocks = m_inodesPerGroup / m_inodesPerBlock;
  if (m_inodeTableBlocks == 0) Refuse(COMMON_LOCATION);

  m_blockShift = sb.s_log_block_size.get() + 1;
  m_firstDataBlock = sb.s_first_data_block.get();
  if (m_firstDataBlock >= blockCount) Refuse(COMMON_LOCATION);

  const unsigned long long groups = (blockCount - m_firstDataBlock - 1) / m_blocksPerGroup + 1;
  // In 64 bits: a wrapped product must not match the stored count.
  unsigned long long inodes = 0;
  if (__builtin_mul_overflow(groups, static_cast<unsigned long long>(m_inodesPerGroup), &inodes) ||
      inodes != sb.s_inodes_count.get() || sb.s_inodes_count.get() <= m_lastReservedInode)
    Refuse(COMMON_LOCATION);
  m_groups = static_cast<unsigned int>(groups);
  m_inodeCount = sb.s_inodes_count.get();

  m_descBlocks = (m_groups - 1) / DescriptorsPerBlock() + 1;
  if ((m_options & ExtOption::kMetaBg) != 0) {
    if (m_descBlocks < sb.s_first_meta_bg.get()) Refuse(COMMON_LOCATION);
    m_descBlocks = sb.s_first_meta_bg.get();
  }
  if ((m_options & ExtOption::kResizeInode) != 0) {
    if ((m_options & ExtOption::kMetaBg) != 0) Refuse(COMMON_LOCATION);
  } else if (sb.s_reserved_gdt_blocks.get() != 0) {
    Refuse(COMMON_LOCATION);
  }
  const unsigned long long overhead =
      static_cast<unsigned long long>(m_inodeTableBlocks) + std::max(m_descBlocks, 1u) + 3;
  if (overhead >= std::min<unsigned long long>(m_blocksPerGroup, blockCount - m_firstDataBlock))
    Refuse(COMMON_LOCATION);
  if ((m_options & ExtOption::kFlexBg) != 0 && sb.s_log_groups_per_flex > 31) Refuse(COMMON_LOCATION);

  const std::uint32_t incompat = sb.s_feature_incompat.get();
  if ((sb.s_feature_compat.get() & extfs::kCompatHasJournal) != 0) {
    const std::uint32_t inum = sb.s_journal_inum.get();
    if (inum == 0) Refuse(COMMON_LOCATION);
    if (inum != extfs::kJournalDefaultIndex + 1 && (inum <= m_lastReservedInode || inum > m_inodeCount))
      Refuse(COMMON_LOCATION);
    m_journalIndex = static_cast<int>(inum - 1);
  } else {
    if ((incompat & extfs::kIncompatRecover) != 0) Refuse(COMMON_LOCATION);
    m_journalIndex = -1;
  }

  if (fsSectors > partitionSectors) ThrowLargerThanPartition(COMMON_LOCATION, fsSectors, partitionSectors);
  const bool firstBlockRight = (m_firstDataBlock == 1) == (m_blockSize == 1024);
  if (!firstBlockRight || sb.s_log_cluster_size.get() != sb.s_log_block_size.get() ||
      sb.s_clusters_per_group.get() != m_blocksPerGroup || sb.s_rev_level.get() > 1 ||
      sb.s_creator_os.get() != 0)
    throw ErrorInSuperblock(COMMON_LOCATION, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);

  m_reservedInodeBlocks = (m_lastReservedInode - 1) / m_inodesPerBlock + 1;
  m_freeInodes = sb.s_free_inodes_count.get();
  if (m_freeInodes > m_inodeCount - m_lastReservedInode - 1) Refuse(COMMON_LOCATION);
  freeBlocks = SbGetFreeBlockCount();
  if (freeBlocks >= blockCount || SbGetReservedBlockCount() >= blockCount) Refuse(COMMON_LOCATION);

  ConvertFromUtf8(label, reinterpret_cast<const char*>(sb.s_volume_name), sizeof sb.s_volume_name);
  std::memcpy(volumeId, sb.s_uuid, sizeof volumeId);
  CalculateReqBlocks();
}

bool Ext2fsProcessor::IsLogBlockSizeInvalid() const { return Sb().s_log_block_size.get() > 3; }

unsigned long long Ext2fsProcessor::SbGetBlockCount() const { return Sb().s_blocks_count_lo.get(); }
unsigned long long Ext2fsProcessor::SbGetFreeBlockCount() const { return Sb().s_free_blocks_count_lo.get(); }
unsigned long long Ext2fsProcessor::SbGetReservedBlockCount() const { return Sb().s_r_blocks_count_lo.get(); }
void Ext2fsProcessor::SbSetBlockCount(unsigned long long count) {
  Sb().s_blocks_count_lo.set(static_cast<std::uint32_t>(count));
}
void Ext2fsProcessor::SbSetFreeBlockCount(unsigned long long count) {
  Sb().s_free_blocks_count_lo.set(static_cast<std::uint32_t>(count));
}
void Ext2fsProcessor::SbSetReservedBlockCount(unsigned long long count) {
  Sb().s_r_blocks_count_lo.set(static_cast<std::uint32_t>(count));
}

bool Ext2fsProcessor::IsBlocksPerGroupInvalid() const {
  return m_blocksPerGroup == 0 || m_blocksPerGroup > 8ull * m_blockSize || m_blocksPerGroup > 65528;
}
bool Ext2fsProcessor::IsInodesPerGroupInvalid() const {
  return m_inodesPerGroup == 0 || m_inodesPerGroup > 8ull * m_blockSize || m_inodesPerGroup > 65528;
}

bool Ext2fsProcessor::IsAnyFeatureUnsupported() const {
  return fs_ext2_cpp::FeaturesOutside(Sb(), fs_ext2_cpp::kExt2Compat, fs_ext2_cpp::kExt2Incompat, fs_ext2_cpp::kExt2RoCompat);
}

void Ext2fsProcessor::CheckFileSystemFeatures() {
  if (IsAnyFeatureUnsupported()) Refuse(COMMON_LOCATION);
}

bool Ext3fsProcessor::IsAnyFeatureUnsupported() const {
  return fs_ext2_cpp::FeaturesOutside(Sb(), fs_ext2_cpp::kExt3Compat, fs_ext2_cpp::kExt3Incompat, fs_ext2_cpp::kExt3RoCompat);
}

void Ext3fsProcessor::CheckFileSystemFeatures() {
  // ext3 takes only what uses a journal; the rest is ext2's.
  if (IsAnyFeatureUnsupported() || !fs_ext2_cpp::FeaturesOutside(Sb(), fs_ext2_cpp::kExt2Compat, fs_ext2_cpp::kExt2Incompat, fs_ext2_cpp::kExt2RoCompat))
    Refuse(COMMON_LOCATION);
}

void Ext2fsProcessor::SetFileSystemOptions() {
  const extfs::ext2_superblock& sb = Sb();
  const std::uint32_t compat = sb.s_feature_compat.get();
  const std::uint32_t incompat = sb.s_feature_incompat.get();
  const std::uint32_t ro = sb.s_feature_ro_compat.get();
  m_options = 0;
  if (ro & extfs::kRoCompatSparseSuper) m_options |= ExtOption::kSparseSuper;
  if (incompat & extfs::kIncompatFiletype) m_options |= ExtOption::kFiletype;
  if (ro & extfs::kRoCompatLargeFile) m_options |= ExtOption::kLargeFile;
  if (compat & extfs::kCompatExtAttr) m_options |= ExtOption::kExtAttr;
  if (compat & extfs::kCompatDirPrealloc) m_options |= ExtOption::kDirPrealloc;
  if (compat & extfs::kCompatDirIndex) m_options |= ExtOption::kDirIndex;
  if (incompat & extfs::kIncompatMetaBg) m_options |= ExtOption::kMetaBg;
  if (compat & extfs::kCompatResizeInode) m_options |= ExtOption::kResizeInode;
}

unsigned long long Ext2fsProcessor::CalculateReqBlocks() {
  const unsigned long long metadata = MetadataBlocks();
  const unsigned long long taken = freeBlocks + metadata;
  // A damaged count must not wrap into a huge requirement.
  m_requiredBlocks = taken < blockCount ? blockCount - taken : 0;
  return metadata;
}

void Ext2fsProcessor::RereadSuperblock() {
  const unsigned long long block = extfs::kSuperblockOffset / m_blockSize;
  AlignedBuffer buffer;
  buffer.Allocate(m_blockSize, std::max(sectorSize, 8u));
  ReadBlocks(block, 1, buffer.Data());
  const auto& fresh =
      *reinterpret_cast<const extfs::ext2_superblock*>(buffer.Data() + extfs::kSuperblockOffset % m_blockSize);
  extfs::ext2_superblock& sb = Sb();
  const bool is64 = (m_options & ExtOption::k64Bit) != 0;
  unsigned long long freshCount = fresh.s_blocks_count_lo.get();
  if (is64) freshCount |= static_cast<unsigned long long>(fresh.s_blocks_count_hi.get()) << 32;
  bool same = fresh.s_magic.get() == extfs::kMagic &&
              fresh.s_log_block_size.get() == sb.s_log_block_size.get() && freshCount == blockCount &&
              fresh.s_rev_level.get() == sb.s_rev_level.get() &&
              fresh.s_blocks_per_group.get() == m_blocksPerGroup &&
              fresh.s_inodes_per_group.get() == m_inodesPerGroup &&
              fresh.s_first_data_block.get() == m_firstDataBlock &&
              fresh.s_inodes_count.get() == m_inodeCount &&
              fresh.s_feature_compat.get() == sb.s_feature_compat.get() &&
              fresh.s_journal_inum.get() == static_cast<std::uint32_t>(m_journalIndex + 1) &&
              fresh.s_journal_dev.get() == 0 && fresh.s_log_cluster_size.get() == fresh.s_log_block_size.get() &&
              fresh.s_clusters_per_group.get() == m_blocksPerGroup &&
              ((fresh.s_feature_incompat.get() ^ sb.s_feature_incompat.get()) & ~extfs::kIncompatRecover) == 0 &&
              ((fresh.s_feature_ro_compat.get() ^ sb.s_feature_ro_compat.get()) & ~extfs::kRoCompatLargeFile) == 0;
  if (same && fresh.s_rev_level.get() >= 1)
    same = fresh.s_first_ino.get() == m_lastReservedInode + 1 && fresh.s_inode_size.get() == m_inodeSize;
  if (same && (fresh.s_feature_incompat.get() & extfs::kIncompatMetaBg) != 0)
    same = fresh.s_first_meta_bg.get() == m_descBlocks;
  if (same && FSType() == FsType::kExt4)
    same = fresh.s_reserved_gdt_blocks.get() == sb.s_reserved_gdt_blocks.get() &&
           fresh.s_desc_size.get() == sb.s_desc_size.get() &&
           fresh.s_log_groups_per_flex == sb.s_log_groups_per_flex;
  if (!same) throw UnfinishedTransactions(COMMON_LOCATION);

  sb.s_feature_incompat.set(fresh.s_feature_incompat.get());
  sb.s_feature_ro_compat.set(fresh.s_feature_ro_compat.get());
  sb.s_last_orphan.set(fresh.s_last_orphan.get());
  SetFileSystemOptions();
  if (sb.s_last_orphan.get() >= m_inodeCount) throw UnfinishedTransactions(COMMON_LOCATION);
  m_freeInodes = fresh.s_free_inodes_count.get();
  if (m_freeInodes > m_inodeCount - m_lastReservedInode - 1) throw UnfinishedTransactions(COMMON_LOCATION);
  if (SbGetFreeBlockCount() >= blockCount) throw UnfinishedTransactions(COMMON_LOCATION);
  ConvertFromUtf8(label, reinterpret_cast<const char*>(fresh.s_volume_name), sizeof fresh.s_volume_name);
  std::memcpy(volumeId, fresh.s_uuid, sizeof volumeId);
  CalculateReqBlocks();
}

// --- Saved information ---

void Ext2fsProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  params.FSOptions = m_options;
  params.InodeSize = m_inodeSize;
  params.InodeCount = m_inodeCount;
  params.FreeInodeCount = m_freeInodes;
  params.HardLinkCount = m_hardLinks;
  params.SymLinkCount = m_symlinks;
  params.BlockDeviceCount = m_blockDevices;
  params.CharDeviceCount = m_charDevices;
  params.SocketCount = m_sockets;
  params.FifoCount = m_fifos;
  params.BytesPerInode =
      m_inodeTableBlocks == 0
          ? 0
          : static_cast<unsigned int>(static_cast<unsigned long long>(m_blocksPerGroup) * m_inodeSize /
                                      m_inodeTableBlocks);
  params.JournalSize = m_journalLength;
  ExtSavedInformation saved;
  saved.highestUsedSectors = m_highestUsedBlock * blockSectors;
  saved.requiredBlocks = m_requiredBlocks;
  saved.journalTotalBlocks = m_journalTotalBlocks;
  saved.largeFile = m_largeFile;
  saved.EncodeTo(params.FSSpecific);
}

// The stored superblock against the saved record that sizes the read-back
// and the restore: read by this processor's own superblock reading.
const char* Ext2fsProcessor::CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) {
  // Sectors that do not read (not stored in this point) prove nothing.
  const unsigned int size = image.GetSectorSize();
  if (size == 0) return nullptr;
  {
    const unsigned long long count = (2048 + size - 1) / size;
    AlignedBuffer probe;
    probe.Allocate(static_cast<std::size_t>(count * size), std::max(size, 8u));
    if (image.IoOp(Fdisk::DiskOpRead, 0, probe.Data(), count).Failed()) return nullptr;
  }
  try {
    SetPlacement(&image, size, 0, std::max(stored.Size, stored.FSSize), nullptr, nullptr, nullptr, nullptr);
    // The superblock alone: a stored record is judged by what it describes.
    Ext2fsProcessor::ReadSuperblock();
  } catch (const Common::Error&) {
    return "the ext record (no superblock it describes)";
  }
  if (stored.BlockSize != blockSectors || stored.BlockCount != blockCount) return "the ext record's block count";
  if (stored.FSSize != fsSectors) return "the ext record's size";
  if (stored.InodeCount != m_inodeCount || stored.FSOptions != m_options) return "the ext record's layout";
  return nullptr;
}

void Ext2fsProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  m_options = params.FSOptions;
  m_inodeSize = params.InodeSize;
  m_inodeCount = static_cast<unsigned int>(params.InodeCount);
  m_freeInodes = static_cast<unsigned int>(params.FreeInodeCount);
  m_hardLinks = params.HardLinkCount;
  m_symlinks = params.SymLinkCount;
  m_blockDevices = params.BlockDeviceCount;
  m_charDevices = params.CharDeviceCount;
  m_sockets = params.SocketCount;
  m_fifos = params.FifoCount;
  ExtSavedInformation saved;
  saved.DecodeFrom(params.FSSpecific);
  m_highestUsedBlock = saved.highestUsedSectors / blockSectors;
  m_journalLength = params.JournalSize;
  m_requiredBlocks = saved.requiredBlocks;
  m_journalTotalBlocks = saved.journalTotalBlocks;
  m_largeFile = saved.largeFile;
  m_blockSize = blockSectors * sectorSize;
  m_pointersPerBlock = m_blockSize / 4;
  m_inodesPerBlock = m_inodeSize == 0 ? 0 : m_blockSize / m_inodeSize;
  // Until the parameters of a new layout are calculated, these two hold the
  // bytes per inode and the inode size, from which that calculation starts.
  m_blocksPerGroup = params.BytesPerInode;
  m_inodeTableBlocks = m_inodeSize;
}

// --- Descriptors ---

void Ext2fsProcessor::CheckGroup(unsigned int group) const {
  if (group >= m_groups)
    ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", group, kDamageNoOffset,
                                        "past the volume's %u groups", m_groups);
  if (m_descTable.Data() == nullptr)
    ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", group, kDamageNoOffset,
                                        "asked for before the descriptors were read");
}

const extfs::ext2_group_desc& Ext2fsProcessor::Desc(unsigned int group) const {
  return *reinterpret_cast<const extfs::ext2_group_desc*>(m_descTable.Data() +
                                                          static_cast<std::size_t>(group) * GroupDescriptorSize());
}
extfs::ext2_group_desc& Ext2fsProcessor::Desc(unsigned int group) {
  return *reinterpret_cast<extfs::ext2_group_desc*>(m_descTable.Data() +
                                                    static_cast<std::size_t>(group) * GroupDescriptorSize());
}

bool Ext2fsProcessor::IsGroupInodeDataUninit(unsigned int group) const {
  CheckGroup(group);
  return false;
}
bool Ext2fsProcessor::IsGroupBlockDataUninit(unsigned int group) const {
  CheckGroup(group);
  return false;
}
bool Ext2fsProcessor::IsGroupInodeTableZeroed(unsigned int group) const {
  CheckGroup(group);
  return false;
}
unsigned int Ext2fsProcessor::GroupItableUnused(unsigned int group) const {
  CheckGroup(group);
  return 0;
}
unsigned long long Ext2fsProcessor::GroupBlockBitmap(unsigned int group) const {
  CheckGroup(group);
  return Desc(group).bg_block_bitmap_lo.get();
}
unsigned long long Ext2fsProcessor::GroupInodeBitmap(unsigned int group) const {
  CheckGroup(group);
  return Desc(group).bg_inode_bitmap_lo.get();
}
unsigned long long Ext2fsProcessor::GroupInodeTableBegin(unsigned int group) const {
  CheckGroup(group);
  return Desc(group).bg_inode_table_lo.get();
}
void Ext2fsProcessor::SetGroupBlockBitmap(unsigned int group, unsigned long long block) {
  CheckGroup(group);
  Desc(group).bg_block_bitmap_lo.set(static_cast<std::uint32_t>(block));
}
void Ext2fsProcessor::SetGroupInodeBitmap(unsigned int group, unsigned long long block) {
  CheckGroup(group);
  Desc(group).bg_inode_bitmap_lo.set(static_cast<std::uint32_t>(block));
}
void Ext2fsProcessor::SetGroupInodeTableBegin(unsigned int group, unsigned long long block) {
  CheckGroup(group);
  Desc(group).bg_inode_table_lo.set(static_cast<std::uint32_t>(block));
}
unsigned int Ext2fsProcessor::GroupFreeBlocksCount(unsigned int group) const {
  CheckGroup(group);
  return Desc(group).bg_free_blocks_count_lo.get();
}
unsigned int Ext2fsProcessor::GroupFreeInodesCount(unsigned int group) const {
  CheckGroup(group);
  return Desc(group).bg_free_inodes_count_lo.get();
}
unsigned int Ext2fsProcessor::GroupUsedDirsCount(unsigned int group) const {
  CheckGroup(group);
  return Desc(group).bg_used_dirs_count_lo.get();
}
void Ext2fsProcessor::SetGroupFreeBlocksCount(unsigned int group, unsigned int count) {
  CheckGroup(group);
  Desc(group).bg_free_blocks_count_lo.set(static_cast<std::uint16_t>(count));
}
void Ext2fsProcessor::SetGroupFreeInodesCount(unsigned int group, unsigned int count) {
  CheckGroup(group);
  Desc(group).bg_free_inodes_count_lo.set(static_cast<std::uint16_t>(count));
}
void Ext2fsProcessor::SetGroupUsedDirsCount(unsigned int group, unsigned int count) {
  CheckGroup(group);
  Desc(group).bg_used_dirs_count_lo.set(static_cast<std::uint16_t>(count));
}

void Ext2fsProcessor::CopyDescriptors(const unsigned char* blocks, unsigned int firstGroup, unsigned int count) {
  const std::size_t size = GroupDescriptorSize();
  std::memcpy(m_descTable.Data() + firstGroup * size, blocks, static_cast<std::size_t>(count) * size);
}

void Ext2fsProcessor::ReadGroupDescrs() {
  const unsigned int size = GroupDescriptorSize();
  const unsigned int dpb = DescriptorsPerBlock();
  // The spare descriptor lets the last 32-byte descriptor be viewed as a
  // 64-byte one.
  m_descTable.Allocate(static_cast<std::size_t>(m_groups) * size + extfs::kGroupDescSize64, size);
  std::memset(m_descTable.Data(), 0, m_descTable.Size());
  if (m_descBlocks > 0) {
    AlignedBuffer blocks;
    blocks.Allocate(static_cast<std::size_t>(m_descBlocks) * m_blockSize, std::max(sectorSize, 8u));
    ReadBlocks(static_cast<unsigned long long>(m_firstDataBlock) + 1, m_descBlocks, blocks.Data());
    CopyDescriptors(blocks.Data(), 0,
                    static_cast<unsigned int>(std::min<unsigned long long>(
                        m_groups, static_cast<unsigned long long>(dpb) * m_descBlocks)));
  }
  unsigned char* block = Scratch(1);
  for (unsigned long long f = static_cast<unsigned long long>(dpb) * m_descBlocks; f < m_groups; f += dpb) {
    const unsigned int group = static_cast<unsigned int>(f);
    const unsigned long long where = GroupStart(group) + (ContainsSuperblock(group) ? 1 : 0);
    if (where >= blockCount)
      ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", group, kDamageNoOffset,
                                          "descriptor block %llu past the volume's %llu blocks", where, blockCount);
    ReadBlocks(where, 1, block);
    CopyDescriptors(block, group, std::min(m_groups - group, dpb));
  }
}

void Ext2fsProcessor::RereadGroupDescrs() {
  const unsigned int dpb = DescriptorsPerBlock();
  unsigned long long where = 0;
  bool escaped = false;
  if (m_descBlocks > 0) {
    const unsigned long long first = static_cast<unsigned long long>(m_firstDataBlock) + 1;
    const unsigned long long mapped = m_journalRemap.Find(first, where, escaped);
    if (mapped != BlockRemapTable::kNone && mapped <= m_firstDataBlock + static_cast<unsigned long long>(m_descBlocks)) {
      AlignedBuffer blocks;
      blocks.Allocate(static_cast<std::size_t>(m_descBlocks) * m_blockSize, std::max(sectorSize, 8u));
      ReadBlocks(first, m_descBlocks, blocks.Data());
      CopyDescriptors(blocks.Data(), 0,
                      static_cast<unsigned int>(std::min<unsigned long long>(
                          m_groups, static_cast<unsigned long long>(dpb) * m_descBlocks)));
    }
  }
  for (unsigned long long f = static_cast<unsigned long long>(dpb) * m_descBlocks; f < m_groups; f += dpb) {
    const unsigned int group = static_cast<unsigned int>(f);
    const unsigned long long block = GroupStart(group) + (ContainsSuperblock(group) ? 1 : 0);
    if (m_journalRemap.Find(block, where, escaped) != block) continue;
    unsigned char* data = Scratch(1);
    ReadBlocks(block, 1, data);
    CopyDescriptors(data, group, std::min(m_groups - group, dpb));
  }
}

// --- Placement ---

bool Ext2fsProcessor::ContainsSuperblock(unsigned int group) const {
  return ExtGroupHasSuperblock((m_options & ExtOption::kSparseSuper) != 0, group);
}

unsigned int Ext2fsProcessor::SuperblocksCount(unsigned int options, unsigned int groups) {
  if ((options & ExtOption::kSparseSuper) == 0 || groups <= 2) return groups;
  unsigned int count = 2;
  for (unsigned long long base : {3ull, 5ull, 7ull})
    for (unsigned long long p = base; p < groups; p *= base) ++count;
  return count;
}

unsigned int Ext2fsProcessor::ReservedBlocksInGroup(unsigned int group) const {
  return ExtGroupSuperAndDescBlocks(group, DescriptorsPerBlock(), m_descBlocks, ContainsSuperblock(group));
}

unsigned int Ext2fsProcessor::ReservedGdtBlocksInGroup(unsigned int group) const {
  return ExtGroupReservedGdtBlocks(group, DescriptorsPerBlock(), m_descBlocks, ContainsSuperblock(group),
                                   Sb().s_reserved_gdt_blocks.get());
}

unsigned long long Ext2fsProcessor::MetadataBlocks() const {
  const unsigned long long dpb = DescriptorsPerBlock();
  const unsigned long long s = SuperblocksCount(m_options, m_groups);
  const unsigned long long g = m_descBlocks;
  const unsigned long long n = m_groups;
  const unsigned long long base = s + m_firstDataBlock + n * (m_inodeTableBlocks + 2ull);
  if (dpb * g >= n) return base + s * g;
  const unsigned long long covered = std::min<unsigned long long>(dpb * g, 0xFFFFFFFFull);
  const unsigned long long s2 = SuperblocksCount(m_options, static_cast<unsigned int>(covered));
  // G × (S' − 3) may be negative only in a volume nothing can hold.
  const long long tail = static_cast<long long>(g) * (static_cast<long long>(s2) - 3);
  const long long total = static_cast<long long>(base + 3 * (n / dpb) + std::min<unsigned long long>(n % dpb, 2)) + tail;
  return total < 0 ? 0 : static_cast<unsigned long long>(total);
}

bool Ext2fsProcessor::IsMetadataBlock(unsigned long long block) {
  if (block >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block");
  if (block < m_firstDataBlock) return true;
  const unsigned int group = static_cast<unsigned int>((block - m_firstDataBlock) / m_blocksPerGroup);
  if (block < GroupStart(group) + ReservedBlocksInGroup(group)) return true;
  const unsigned long long table = GroupInodeTableBegin(group);
  if (block >= table && block - table < m_inodeTableBlocks) return true;
  return block == GroupBlockBitmap(group) || block == GroupInodeBitmap(group);
}

unsigned long long Ext2fsProcessor::InodeToBlock(unsigned int index) const {
  const unsigned int b = index / m_inodesPerBlock;
  return GroupInodeTableBegin(b / m_inodeTableBlocks) + b % m_inodeTableBlocks;
}

unsigned long long Ext2fsProcessor::InodeByte(unsigned int index) const {
  // Asked while damage is being named: nothing here may throw.
  if (index >= m_inodeCount || m_inodesPerBlock == 0 || m_inodeTableBlocks == 0 || m_descTable.Data() == nullptr)
    return kDamageNoOffset;
  const unsigned int b = index / m_inodesPerBlock;
  if (b / m_inodeTableBlocks >= m_groups) return kDamageNoOffset;
  const unsigned long long block = InodeToBlock(index);
  if (block >= blockCount) return kDamageNoOffset;
  return block * m_blockSize + static_cast<unsigned long long>(index % m_inodesPerBlock) * m_inodeSize;
}

unsigned long long Ext2fsProcessor::DescriptorByte(unsigned int group) const {
  if (group >= m_groups || m_blockSize == 0) return kDamageNoOffset;
  const unsigned int dpb = DescriptorsPerBlock();
  if (dpb == 0) return kDamageNoOffset;
  unsigned long long block = static_cast<unsigned long long>(m_firstDataBlock) + 1 + group / dpb;
  if (static_cast<unsigned long long>(group) >= static_cast<unsigned long long>(dpb) * m_descBlocks) {
    // Under meta_bg a descriptor block sits at the start of the first group
    // it describes.
    const unsigned int first = group / dpb * dpb;
    block = GroupStart(first) + (ContainsSuperblock(first) ? 1 : 0);
  }
  if (block >= blockCount) return kDamageNoOffset;
  return block * m_blockSize + static_cast<unsigned long long>(group % dpb) * GroupDescriptorSize();
}

unsigned long long Ext2fsProcessor::BitmapByte(unsigned int group, unsigned long long bit) const {
  // A bitmap the group never wrote is built in memory and lies nowhere.
  if (group >= m_groups || m_descTable.Data() == nullptr || IsGroupBlockDataUninit(group)) return kDamageNoOffset;
  const unsigned long long at = BlockByte(GroupBlockBitmap(group));
  return at == kDamageNoOffset ? at : at + bit / 8;
}

Common::Error Ext2fsProcessor::InodeDamage(unsigned long long location, unsigned int code, const unsigned short* head,
                                           unsigned int index, unsigned long long offset, const char* format,
                                           va_list args) const {
  const bool known = index != kNoInode;
  if (known && offset == kDamageNoOffset) offset = InodeByte(index);
  return MakeDamage(location, code, head, known ? "inode" : "inode record", known ? index + 1ull : kDamageSingle,
                    offset, format, args);
}

unsigned int Ext2fsProcessor::PrepareSuperblock(unsigned int group, unsigned char* buffer) {
  const unsigned int dpb = DescriptorsPerBlock();
  const unsigned int size = GroupDescriptorSize();
  unsigned int count = 0;
  const bool sb = ContainsSuperblock(group);
  if (sb) {
    std::memset(buffer, 0, m_blockSize);
    unsigned char* at = buffer;
    if (group == 0 && m_firstDataBlock == 0) {
      std::memcpy(buffer, m_bootArea.Data(), extfs::kBootAreaSize);
      at += extfs::kBootAreaSize;
    }
    std::memcpy(at, m_sb, extfs::kSuperblockSize);
    auto& copy = *reinterpret_cast<extfs::ext2_superblock*>(at);
    copy.s_block_group_nr.set(static_cast<std::uint16_t>(group));
    ExtSealSuperblock(copy);
    count = 1;
  }
  if (group < static_cast<unsigned long long>(dpb) * m_descBlocks) {
    if (!sb) return count;
    PrepareGroupDescrsWrite();
    unsigned char* at = buffer + static_cast<std::size_t>(count) * m_blockSize;
    const std::size_t area = static_cast<std::size_t>(m_descBlocks) * m_blockSize;
    const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(m_groups) * size, area);
    std::memcpy(at, m_descTable.Data(), bytes);
    std::memset(at + bytes, 0, area - bytes);
    return count + m_descBlocks;
  }
  if ((group + 1) % dpb < 3) {
    PrepareGroupDescrsWrite();
    unsigned char* at = buffer + static_cast<std::size_t>(count) * m_blockSize;
    const unsigned int first = group / dpb * dpb;
    const std::size_t bytes = std::min<std::size_t>(m_blockSize, static_cast<std::size_t>(m_groups - first) * size);
    std::memcpy(at, m_descTable.Data() + static_cast<std::size_t>(first) * size, bytes);
    std::memset(at + bytes, 0, m_blockSize - bytes);
    ++count;
  }
  return count;
}

// --- Block reads through the journal ---

void Ext2fsProcessor::ReadBlocks(unsigned long long first, unsigned long long count, void* buffer) {
  ReadRemappedBlocks(
      m_journalRemap, blockCount, m_blockSize, first, count, static_cast<unsigned char*>(buffer),
      [this](unsigned long long block, unsigned long long n, unsigned char* out) {
        Read(block * blockSectors, n * blockSectors, out);
      },
      [](unsigned char* slot) { std::memcpy(slot, fs_ext2_cpp::kJournalMagicBytes, sizeof fs_ext2_cpp::kJournalMagicBytes); });
}

void Ext2fsProcessor::ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer) {
  ReadBlockList(blocks, count, m_blockSize, static_cast<unsigned char*>(buffer),
                [this](unsigned long long first, unsigned long long n, unsigned char* out) { ReadBlocks(first, n, out); });
}

void Ext2fsProcessor::ReadInode(unsigned int index, unsigned char* record) {
  if (index >= m_inodeCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid number of inode to be processed");
  const unsigned long long block = InodeToBlock(index);
  if (block >= blockCount)
    ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, index, kDamageNoOffset,
                                       "inode table block %llu past the volume's %llu blocks", block, blockCount);
  // Its own buffer: a visitor may read inodes while a walk holds the scratch
  // blocks.
  if (m_inodeBlock.Size() < m_blockSize) m_inodeBlock.Allocate(m_blockSize, std::max(sectorSize, 8u));
  unsigned char* data = m_inodeBlock.Data();
  ReadBlocks(block, 1, data);
  std::memcpy(record, data + static_cast<std::size_t>(index % m_inodesPerBlock) * m_inodeSize, m_inodeSize);
}

// --- Inode fields ---

unsigned long long Ext2fsProcessor::GetEABlock(const extfs::ext2_inode& inode) const {
  return inode.i_file_acl.get();
}

void Ext2fsProcessor::SetEABlock(extfs::ext2_inode& inode, unsigned long long block) const {
  inode.i_file_acl.set(static_cast<std::uint32_t>(block));
}

unsigned long long Ext2fsProcessor::GetBlocksCount(const extfs::ext2_inode& inode) const {
  const std::uint32_t count = inode.i_blocks.get();
  const unsigned int s = m_blockShift;
  if ((count & ((1u << s) - 1)) != 0)
    ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset, "block count %u sectors, not whole blocks",
                                         static_cast<unsigned int>(count));
  return count >> s;
}

unsigned long long Ext2fsProcessor::GetFirstDataBlock(const extfs::ext2_inode& inode) const {
  return inode.i_block[0].get();
}

unsigned long long Ext2fsProcessor::GetFirstIndirectBlock(const extfs::ext2_inode& inode) const {
  for (unsigned int i = extfs::kIndirectEntry; i < extfs::kBlockEntries; ++i)
    if (inode.i_block[i].get() != 0) return inode.i_block[i].get();
  return 0;
}

bool Ext2fsProcessor::HasDataBlocks(const extfs::ext2_inode& inode) const {
  return GetBlocksCount(inode) > (GetEABlock(inode) != 0 ? 1u : 0u);
}

// --- Walks ---

void Ext2fsProcessor::InodeBlocksProcessor::ProcessBlocks(unsigned long long first, unsigned int count, bool) {
  const unsigned long long saved = m_position;
  for (unsigned int i = 0; i < count; ++i) {
    ProcessBlock(first + i, nullptr);
    ++m_position;
  }
  m_position = saved;
}

void Ext2fsProcessor::InodeBlocksProcessor::AddInodeData(const void* data, unsigned int size) {
  if (size <= 127) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode size");
  ProcessInodeData(data, size);
}

void Ext2fsProcessor::InodeBlocksProcessor::AddEABlock(unsigned long long block) {
  ProcessEABlock(block);
  ++m_blockCount;
}

void Ext2fsProcessor::InodeBlocksProcessor::AddIndirect(unsigned long long block, const void* data) {
  ProcessBlock(block, data);
  ++m_blockCount;
}

void Ext2fsProcessor::InodeBlocksProcessor::AddDataBlock(unsigned long long block) {
  ProcessBlock(block, nullptr);
  ++m_position;
  ++m_blockCount;
  ++m_dataBlockCount;
}

void Ext2fsProcessor::InodeBlocksProcessor::AddDataExtent(const ExtExtent& extent) {
  // The walk names the inode first; this holds for any other feeder.
  if (extent.logical < m_position)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent", extent.logical, kDamageNoOffset,
                              "logical block %llu before %llu, where the map has reached",
                              static_cast<unsigned long long>(extent.logical), m_position);
  m_position = extent.logical;
  ProcessBlocks(extent.physical, extent.length, extent.uninitialized);
  m_position += extent.length;
  m_blockCount += extent.length;
  m_dataBlockCount += extent.length;
}

ExtExtent ConvertExt(const extfs::ext4_extent& extent) {
  ExtExtent e;
  e.logical = extent.ee_block.get();
  e.physical = static_cast<unsigned long long>(extent.ee_start_hi.get()) << 32 | extent.ee_start_lo.get();
  const unsigned int len = extent.ee_len.get();
  e.uninitialized = len > extfs::kInitializedExtentMax;
  e.length = e.uninitialized ? len - extfs::kInitializedExtentMax : len;
  return e;
}

void Ext2fsProcessor::TraverseInode(InodeBlocksProcessor& visitor, const extfs::ext2_inode& inode) {
  visitor.AddInodeData(&inode, m_inodeSize);
  const unsigned long long ea = GetEABlock(inode);
  if (ea != 0) visitor.AddEABlock(ea);
  if (HasDataBlocks(inode)) TraverseInodeInd(visitor, extfs::BlockArea(inode), 0);
}

void Ext2fsProcessor::TraverseInodeInd(InodeBlocksProcessor& visitor, const unsigned char* entries,
                                       unsigned int level) {
  if (level == 0) Scratch(3);
  const unsigned int count = level == 0 ? extfs::kBlockEntries : m_pointersPerBlock;
  const unsigned long long p = m_pointersPerBlock;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int depth = 0;
    if (level > 0)
      depth = level - 1;
    else if (i >= extfs::kIndirectEntry)
      depth = i - (extfs::kIndirectEntry - 1);
    const unsigned long long entry = Common::LoadLE32(entries + 4ull * i);
    if (entry == 0) {
      unsigned long long gap = 1;
      for (unsigned int k = 0; k < depth; ++k) gap *= p;
      visitor.AddGap(gap);
      continue;
    }
    // A block beyond the volume is damage in the map, not a read error.
    if (entry >= blockCount)
      ThrowWalkedInodeDamage<InvalidBlockList>(COMMON_LOCATION, kDamageNoOffset,
                                               "map entry %u at level %u names block %llu past the volume's %llu", i,
                                               level, entry, blockCount);
    if (depth == 0) {
      visitor.AddDataBlock(entry);
      continue;
    }
    unsigned char* slot = m_scratch.Data() + static_cast<std::size_t>(depth - 1) * m_blockSize;
    ReadBlocks(entry, 1, slot);
    visitor.AddIndirect(entry, slot);
    TraverseInodeInd(visitor, slot, depth);
  }
}

void Ext2fsProcessor::InodeProcessor::Process() {
  Ext2fsProcessor& fs = m_processor;
  const extfs::ext2_inode& inode = *m_inode;
  if (m_index >= fs.m_inodeCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid number of inode to be processed");
  const WalkedInodeScope walked(fs, m_index);
  const unsigned int links = inode.i_links_count.get();
  const unsigned int linkLimit = fs.FSType() == FsType::kExt4 ? 65000u : 32000u;
  if (links > linkLimit)
    fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset, "%u links, more than %u", links,
                                      linkLimit);
  const unsigned int firstFree = fs.m_lastReservedInode;
  if (links == 0 && m_index >= firstFree) {
    if (m_useType == kUseFree) return;
    if (m_useType == kUseInUse)
      fs.ThrowInodeDamage<CorruptInodeBitmap>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                              "marked in use in the inode bitmap without links");
  } else if (m_useType != kUseInUse) {
    fs.ThrowInodeDamage<CorruptInodeBitmap>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                            "%u links but not marked in use in the inode bitmap", links);
  }

  const unsigned int mode = inode.i_mode.get();
  const unsigned int type = mode & extfs::kModeTypeMask;
  const unsigned long long ea = fs.GetEABlock(inode);
  bool live = false;
  if (m_index == extfs::kRootIndex) {
    if (type != extfs::kModeDirectory || links == 0)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                        "the root of mode 0%o with %u links", mode, links);
    live = true;
  } else if (fs.m_journalIndex >= 0 && m_index == static_cast<unsigned int>(fs.m_journalIndex)) {
    if (type != extfs::kModeRegular || links == 0 || (ea != 0 && m_index < firstFree))
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                        "the journal of mode 0%o with %u links and attribute block %llu", mode, links,
                                        ea);
    live = true;
  } else if (m_index >= firstFree) {
    live = true;
  } else if (m_index == extfs::kBootLoaderIndex) {
    if (type == extfs::kModeDirectory)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset, "the boot loader is a directory");
  } else if (m_index == extfs::kBadBlocksIndex) {
    if (mode != 0 || ea != 0)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                        "the bad-blocks inode of mode 0%o with attribute block %llu", mode, ea);
  } else if (m_index == extfs::kResizeIndex) {
    if ((mode != 0 && type != extfs::kModeRegular) || ea != 0)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                        "the resize inode of mode 0%o with attribute block %llu", mode, ea);
  } else if (m_index == extfs::kJournalDefaultIndex) {
    if (mode != 0 || fs.GetBlocksCount(inode) != 0)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                        "an unused journal inode of mode 0%o with blocks", mode);
  } else if (mode != 0) {
    fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset, "a reserved inode of mode 0%o",
                                      mode);
  }

  if (live) {
    if (inode.i_dtime.get() != 0 && m_useType == kUseInUse)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset, "deletion time %u while in use",
                                        static_cast<unsigned int>(inode.i_dtime.get()));
    if (inode.i_faddr.get() != 0)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset, "fragment address %u",
                                        static_cast<unsigned int>(inode.i_faddr.get()));
    switch (type) {
      case extfs::kModeFifo:
      case extfs::kModeCharDevice:
      case extfs::kModeDirectory:
      case extfs::kModeBlockDevice:
      case extfs::kModeRegular:
      case extfs::kModeSymlink:
      case extfs::kModeSocket:
        break;
      default:
        fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset, "unknown file type 0%o", type);
    }
    if (type == extfs::kModeDirectory) {
      const std::uint32_t size = inode.i_size.get();
      if (size == 0 || size % fs.m_blockSize != 0 || inode.i_size_high.get() != 0)
        fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                          "a directory of size %u (high %u)", static_cast<unsigned int>(size),
                                          static_cast<unsigned int>(inode.i_size_high.get()));
    }
  }

  if (ea != 0) {
    if ((fs.m_options & ExtOption::kExtAttr) == 0)
      fs.ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                        "attribute block %llu without the ext_attr feature", ea);
    if (ea >= fs.blockCount)
      fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                            "attribute block %llu past the volume's %llu blocks", ea, fs.blockCount);
  }

  BeforeProcess();
  fs.TraverseInode(*this, inode);
  const unsigned long long counted = m_index == extfs::kBadBlocksIndex ? m_dataBlockCount : m_blockCount;
  const unsigned long long recorded = fs.GetBlocksCount(inode);
  if (counted != recorded)
    fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                          "%llu blocks in its map, %llu in its record", counted, recorded);
  AfterProcess();
}

}  // namespace resizer

void EnableEXT2FS() { resizer::RegisterCreator(FsType::kExt2, resizer::Registrator<resizer::Ext2fsProcessor>::Create); }
void EnableEXT3FS() { resizer::RegisterCreator(FsType::kExt3, resizer::Registrator<resizer::Ext3fsProcessor>::Create); }
void EnableEXT4FS() { resizer::RegisterCreator(FsType::kExt4, resizer::Registrator<resizer::Ext4fsProcessor>::Create); }
