// The ext volume: superblock and descriptor checks at mount, features, group
// geometry, block I/O in file-system blocks, the write-back of descriptors
// and superblock, and the probe of the mount layer.

#include "file/filesys/extfs/extfs_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_htree.h"
#include "file/identifier.h"
#include "file/filesys/extfs/extfs_allocator.h"
#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_extents.h"
#include "file/filesys/extfs/extfs_inode.h"
#include "file/filesys/extfs/extfs_location.h"
#include "file/filesys/mount_function.h"
#include "common/fs_formats/ext_layout.h"

namespace extfs {

namespace extfs_driver_cpp { namespace {

// Journal kinds of the imaging core whose replay the driver asks for:
// ext3 and ext4.
constexpr unsigned int kReplayKinds = 48;
constexpr std::uint32_t kCreatorLinux = 0;

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  throw Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

[[noreturn]] void ThrowReadOnly(unsigned long long location) {
  throw Common::Error(location, File::kReadOnly, TEXT_FILE_READONLY);
}

bool Has(std::uint32_t word, std::uint32_t bit) { return (word & bit) != 0; }

} }  // namespace extfs_driver_cpp

// Found over a whole collection of extents, with no one byte to place it at.
void ExtentError::Overlap() { ThrowCorrupted(COMMON_LOCATION, "block map", File::kSingle, "a block is mapped twice"); }

ExtfsDriver::ExtfsDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                         unsigned int cacheId, const void* filter, unsigned long long filterBits)
    : FileSystemDriverPosix(disk, firstSector, sectorCount, cacheId),
      m_filter(static_cast<const unsigned char*>(filter)),
      m_filterBits(filter != nullptr ? filterBits : 0) {
  m_readOnly = m_filterBits != 0;
  ReadSuperBlock();
  ReadGroupDescrs();
}

ExtfsDriver::~ExtfsDriver() {
  FlushDirectoryCache();
  try {
    Flush();
  } catch (const Common::Error&) {
    // The framework's destructor tries the dirty buffers once more and
    // traces each one that still cannot be written.
  }
  // Every holder of an inode is gone with the directories and files.
  try {
    m_inodeCache.reset();
  } catch (...) {
  }
  m_blockAllocator.reset();
  m_inodeAllocator.reset();
  m_extents.reset();
  m_legacy.reset();
}

// --- superblock ---

void ExtfsDriver::LoadSuperBlock() {
  const unsigned int sector = SectorSize();
  const unsigned long long first = kSuperblockOffset / sector;
  const unsigned long long last = (kSuperblockOffset + kSuperblockSize - 1) / sector;
  if (last >= SectorCount()) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "past the end of the volume");
  Buffer b = GetBuffer(first, last - first + 1, false);
  std::memcpy(&m_sb, b.Data() + kSuperblockOffset % sector, sizeof m_sb);
}

void ExtfsDriver::ReadSuperBlock() {
  LoadSuperBlock();
  if (m_sb.s_magic.get() != kMagic) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "magic 0x%04x", m_sb.s_magic.get());
  if (extfs_driver_cpp::Has(FSIncompatFeatures(), kIncompatRecover)) {
    // The overlay serves every read from here on; the cached copy of the
    // superblock came from the disk below it.
    DiscardBuffer(kSuperblockOffset / SectorSize());
    VirtualJournalReplay(extfs_driver_cpp::kReplayKinds);
    LoadSuperBlock();
    if (m_sb.s_magic.get() != kMagic) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "magic 0x%04x after the journal replay", m_sb.s_magic.get());
    // The disk keeps the flag until the first write commits the replay.
    m_sb.s_feature_incompat.set(FSIncompatFeatures() & ~kIncompatRecover);
  }
  CheckFileSystemFeatures();
  CheckGeometry();
  m_label = ConvertFromFs(m_sb.s_volume_name, sizeof m_sb.s_volume_name);
}

void ExtfsDriver::CheckFileSystemFeatures() {
  if ((FSIncompatFeatures() & ~kIncompatKnown) != 0) extfs_driver_cpp::ThrowUnsupported(COMMON_LOCATION);
  if (m_sb.s_rev_level.get() > 1) extfs_driver_cpp::ThrowUnsupported(COMMON_LOCATION);
  if (m_sb.s_creator_os.get() != extfs_driver_cpp::kCreatorLinux) extfs_driver_cpp::ThrowUnsupported(COMMON_LOCATION);
  // Unknown read-only-compatible features leave the volume readable; a
  // writer that does not keep them would damage it.
  if ((FSRocompatFeatures() & ~kRoCompatKnown) != 0) m_readOnly = true;
  // Without metadata_csum the seed feature means nothing to the kernel; a
  // volume with one and not the other is not one this driver writes.
  if (extfs_driver_cpp::Has(FSIncompatFeatures(), kIncompatCsumSeed) && !resizer::ExtHasMetadataCsum(m_sb))
    m_readOnly = true;
  m_csum = resizer::ExtHasMetadataCsum(m_sb);
  m_csumSeed = m_csum ? resizer::ExtChecksumSeed(m_sb) : 0;
}

void ExtfsDriver::CheckGeometry() {
  const ext2_superblock& sb = m_sb;
  if (sb.s_log_block_size.get() > kMaxLogBlockSize) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "block size 2^%u KiB", sb.s_log_block_size.get());
  m_kind = DetectFSType(sb);
  m_blockSize = 1024u << sb.s_log_block_size.get();
  if (m_blockSize % SectorSize() != 0) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "block size %u not a multiple of the sector size", m_blockSize);
  m_sectorsPerBlock = m_blockSize / SectorSize();
  m_addressesPerBlock = m_blockSize / 4;
  m_blocksCount = sb.s_blocks_count_lo.get();
  if (Is64Bit()) m_blocksCount |= static_cast<unsigned long long>(sb.s_blocks_count_hi.get()) << 32;
  // Products in 64 bits: blocks count < 2^64 / 128 always since hi < 2^32.
  if (m_blocksCount == 0 || m_blocksCount > SectorCount() / m_sectorsPerBlock) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "block count %llu for a volume of %llu blocks", m_blocksCount, SectorCount() / m_sectorsPerBlock);
  if (Is64Bit()) {
    m_descSize = sb.s_desc_size.get();
    if (m_descSize < kGroupDescSize64 || m_descSize > 1024 || m_blockSize % m_descSize != 0)
      ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "descriptor size %u", m_descSize);
  } else {
    m_descSize = kGroupDescSize32;
  }
  const unsigned int firstIno = sb.s_rev_level.get() == 1 ? sb.s_first_ino.get() : 11;
  if (firstIno < 11) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "first inode %u", firstIno);
  m_firstInodeIndex = firstIno - 1;
  m_blocksPerGroup = sb.s_blocks_per_group.get();
  m_inodesPerGroup = sb.s_inodes_per_group.get();
  if (m_blocksPerGroup == 0 || m_blocksPerGroup > 8ull * m_blockSize) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "blocks per group %u", m_blocksPerGroup);
  if (m_inodesPerGroup == 0 || m_inodesPerGroup > 8ull * m_blockSize) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "inodes per group %u", m_inodesPerGroup);
  m_inodeSize = sb.s_rev_level.get() == 1 ? sb.s_inode_size.get() : 128;
  if (m_inodeSize < 128 || m_blockSize % m_inodeSize != 0) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "inode size %u", m_inodeSize);
  if (extfs_driver_cpp::Has(FSRocompatFeatures(), kRoCompatExtraIsize)) {
    if (sb.s_min_extra_isize.get() > sb.s_want_extra_isize.get() ||
        sb.s_want_extra_isize.get() + 128u > m_inodeSize)
      ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "extra inode sizes %u and %u", sb.s_min_extra_isize.get(), sb.s_want_extra_isize.get());
  }
  m_inodesPerBlock = m_blockSize / m_inodeSize;
  if (m_inodesPerGroup % m_inodesPerBlock != 0) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "inodes per group %u not whole inode-table blocks", m_inodesPerGroup);
  m_inodeTableBlocks = m_inodesPerGroup / m_inodesPerBlock;
  if (m_inodeTableBlocks == 0) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "an empty inode table");
  m_firstDataBlock = sb.s_first_data_block.get();
  if (m_firstDataBlock >= m_blocksCount) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "first data block %u", m_firstDataBlock);
  const unsigned long long groups = (m_blocksCount - m_firstDataBlock - 1) / m_blocksPerGroup + 1;
  if (groups > 0xFFFFFFFFull || groups * m_inodesPerGroup != sb.s_inodes_count.get())
    ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "inode count %u for %llu groups", sb.s_inodes_count.get(), groups);
  m_groupsCount = static_cast<unsigned int>(groups);
  m_inodesCount = sb.s_inodes_count.get();
  if (m_firstInodeIndex >= m_inodesCount) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "first inode %u past the inode count", m_firstInodeIndex + 1);
  m_descBlocks = static_cast<unsigned int>((groups - 1) / DescriptorsPerBlock() + 1);
  if (extfs_driver_cpp::Has(FSIncompatFeatures(), kIncompatMetaBg)) {
    if (sb.s_first_meta_bg.get() > m_descBlocks) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "first meta group %u", sb.s_first_meta_bg.get());
    m_descBlocks = sb.s_first_meta_bg.get();
  }
  const unsigned long long need = std::max<unsigned long long>(m_descBlocks, m_inodeTableBlocks + 4ull);
  if (need >= std::min<unsigned long long>(m_blocksPerGroup, m_blocksCount - m_firstDataBlock))
    ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "groups too small for their tables");
  if (extfs_driver_cpp::Has(FSIncompatFeatures(), kIncompatFlexBg) && sb.s_log_groups_per_flex > 31) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "2^%u groups per flex group", static_cast<unsigned int>(sb.s_log_groups_per_flex));
  if (m_firstDataBlock != (m_blockSize == 1024 ? 1u : 0u) || sb.s_log_cluster_size.get() != sb.s_log_block_size.get() ||
      sb.s_clusters_per_group.get() != m_blocksPerGroup)
    extfs_driver_cpp::ThrowUnsupported(COMMON_LOCATION);
  m_freeInodes = sb.s_free_inodes_count.get();
  if (m_freeInodes > m_inodesCount - m_firstInodeIndex) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "free inode count %u", m_freeInodes);
  m_freeBlocks = sb.s_free_blocks_count_lo.get();
  unsigned long long reserved = sb.s_r_blocks_count_lo.get();
  if (Is64Bit()) {
    m_freeBlocks |= static_cast<unsigned long long>(sb.s_free_blocks_count_hi.get()) << 32;
    reserved |= static_cast<unsigned long long>(sb.s_r_blocks_count_hi.get()) << 32;
  }
  if (m_freeBlocks >= m_blocksCount || reserved >= m_blocksCount) ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "free block count %llu, reserved %llu", m_freeBlocks, reserved);
}

int ExtfsDriver::DetectFSType(const ext2_superblock& sb) {
  if ((sb.s_feature_ro_compat.get() & 0x78) != 0 || (sb.s_feature_incompat.get() & 0x3C0) != 0 ||
      sb.s_log_block_size.get() + 10 > 13)
    return kExt4;
  if (extfs_driver_cpp::Has(sb.s_feature_compat.get(), kCompatHasJournal)) return kExt3;
  return kExt2;
}

const char* ExtfsDriver::FSType() const {
  switch (m_kind) {
    case kExt4: return "Ext4";
    case kExt3: return "Ext3";
    case kExt2: return "Ext2";
    default: ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 1024, "unknown kind");
  }
}

unsigned int ExtfsDriver::GetExtraInodeSize() const {
  if (m_inodeSize == 128 || m_kind == kExt2 || m_kind == kExt3) return 0;
  if (extfs_driver_cpp::Has(FSRocompatFeatures(), kRoCompatExtraIsize)) return m_sb.s_want_extra_isize.get();
  return 28;
}

bool ExtfsDriver::SetFSRocompatFeature(std::uint32_t bit) {
  if ((FSRocompatFeatures() & bit) == bit) return true;
  const bool permitted =
      bit == kRoCompatLargeFile || (m_kind == kExt4 && (bit == kRoCompatHugeFile || bit == kRoCompatDirNlink));
  if (!permitted) return false;
  // A superblock of the original revision has no feature fields to speak
  // of: it becomes a dynamic one first, holding what the original revision
  // implied, as the kernel makes it (e2fsck calls feature flags on an
  // original-revision volume wrong).
  if (m_sb.s_rev_level.get() == 0) {
    m_sb.s_first_ino.set(kRevision0LastReserved + 1);
    m_sb.s_inode_size.set(static_cast<std::uint16_t>(m_inodeSize));
    m_sb.s_rev_level.set(1);
  }
  m_sb.s_feature_ro_compat.set(FSRocompatFeatures() | bit);
  m_sbDirty = true;
  return true;
}

unsigned char ExtfsDriver::GetHashParams(const unsigned char*& seed) const {
  seed = reinterpret_cast<const unsigned char*>(m_sb.s_hash_seed);
  return m_sb.s_def_hash_version;
}

void ExtfsDriver::PinSignedHash() {
  const std::uint32_t flags = m_sb.s_flags.get();
  if ((flags & (kFlagSignedHash | kFlagUnsignedHash)) != 0) return;
  m_sb.s_flags.set(flags | kFlagSignedHash);
  m_sbDirty = true;
}

// A volume an unclean shutdown left with orphans lists them from the
// superblock through each inode's deletion-time field, for the kernel or
// e2fsck to finish at the next mount. An inode freed here while listed would
// leave a timestamp as the link to follow: the kernel ends its cleanup at a
// bad orphan, the files listed after it keeping their space, and preening
// e2fsck meets an illegal inode and forces a full check. So it leaves the
// list first, as the kernel takes a file off it.
bool ExtfsDriver::LeaveOrphanList(unsigned int index, std::uint32_t next) {
  const std::uint32_t number = index + 1;
  std::uint32_t at = m_sb.s_last_orphan.get();
  if (at == 0) return false;
  if (at == number) {
    m_sb.s_last_orphan.set(next);
    m_sbDirty = true;
    return true;
  }
  // No longer than the inodes in use, so a cycle on a damaged list ends.
  for (unsigned int walked = 0; walked <= m_inodesCount - m_freeInodes; ++walked) {
    if (at <= m_firstInodeIndex || at > m_inodesCount) return false;
    // A listed file that still has a name may be open, or was taken off
    // the list earlier in this mount: its cached copy is the one that
    // reaches the table, read and changed there.
    if (ExtfsInode* cached = InodeCache().Find(at - 1)) {
      if (cached->View().i_dtime.get() != number) {
        at = cached->View().i_dtime.get();
        continue;
      }
      cached->Inode().i_dtime.set(next);
      return true;
    }
    unsigned int offset = 0;
    Buffer b = GetInodeData(at - 1, offset);
    auto* record = reinterpret_cast<ext2_inode*>(b.Data() + offset);
    if (record->i_dtime.get() != number) {
      at = record->i_dtime.get();
      continue;
    }
    b.MarkDirty();
    record->i_dtime.set(next);
    SealInode(at - 1, b.Data() + offset);
    return true;
  }
  return false;
}

// --- descriptors ---

unsigned int ExtfsDriver::GroupBlocks(unsigned int g) const {
  const unsigned long long begin = GroupBegin(g);
  return static_cast<unsigned int>(std::min<unsigned long long>(m_blocksPerGroup, m_blocksCount - begin));
}

// A group past the last has no descriptor to place it at: its number names it.
const ext2_group_desc& ExtfsDriver::GetGroupDescriptor(unsigned int g) const {
  if (g >= m_groupsCount) ThrowCorrupted(COMMON_LOCATION, "group descriptor", g, "past the %u groups", m_groupsCount);
  return *reinterpret_cast<const ext2_group_desc*>(m_descriptors.data() + static_cast<std::size_t>(g) * m_descSize);
}

ext2_group_desc& ExtfsDriver::SetGroupDescriptor(unsigned int g) {
  if (g >= m_groupsCount) ThrowCorrupted(COMMON_LOCATION, "group descriptor", g, "past the %u groups", m_groupsCount);
  m_dirtyGroups[g / 8] = static_cast<unsigned char>(m_dirtyGroups[g / 8] | (1u << (g % 8)));
  m_sbDirty = true;
  return *reinterpret_cast<ext2_group_desc*>(m_descriptors.data() + static_cast<std::size_t>(g) * m_descSize);
}

unsigned long long ExtfsDriver::GroupBlockBitmap(unsigned int g) const {
  const ext2_group_desc& d = GetGroupDescriptor(g);
  unsigned long long v = d.bg_block_bitmap_lo.get();
  if (Is64Bit()) v |= static_cast<unsigned long long>(d.bg_block_bitmap_hi.get()) << 32;
  return v;
}

unsigned long long ExtfsDriver::GroupInodeBitmap(unsigned int g) const {
  const ext2_group_desc& d = GetGroupDescriptor(g);
  unsigned long long v = d.bg_inode_bitmap_lo.get();
  if (Is64Bit()) v |= static_cast<unsigned long long>(d.bg_inode_bitmap_hi.get()) << 32;
  return v;
}

unsigned long long ExtfsDriver::GroupInodeTableBegin(unsigned int g) const {
  const ext2_group_desc& d = GetGroupDescriptor(g);
  unsigned long long v = d.bg_inode_table_lo.get();
  if (Is64Bit()) v |= static_cast<unsigned long long>(d.bg_inode_table_hi.get()) << 32;
  return v;
}

bool ExtfsDriver::ContainsSuperblock(unsigned int g) const {
  if (g != 0 && extfs_driver_cpp::Has(FSCompatFeatures(), kCompatSparseSuper2)) {
    // The sparse rule does not apply: a group past the two named is free
    // from its start, and a named one (the last, as mke2fs names it) holds
    // a copy that the sparse rule may not place there.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&m_sb);
    return g == Common::LoadLE32(bytes + kSbBackupBgsOffset) || g == Common::LoadLE32(bytes + kSbBackupBgsOffset + 4);
  }
  return resizer::ExtGroupHasSuperblock(extfs_driver_cpp::Has(FSRocompatFeatures(), kRoCompatSparseSuper), g);
}

unsigned int ExtfsDriver::ReservedBlocksInGroup(unsigned int g) const {
  return resizer::ExtGroupSuperAndDescBlocks(g, DescriptorsPerBlock(), m_descBlocks, ContainsSuperblock(g));
}

unsigned int ExtfsDriver::ReservedGdtBlocksInGroup(unsigned int g) const {
  return resizer::ExtGroupReservedGdtBlocks(g, DescriptorsPerBlock(), m_descBlocks, ContainsSuperblock(g),
                                            m_sb.s_reserved_gdt_blocks.get());
}

unsigned short ExtfsDriver::CalculateGroupDescriptorChecksum(unsigned int g, const ext2_group_desc& desc) const {
  if (m_csum) return resizer::ExtGroupDescriptorCsum32(m_csumSeed, g, desc, m_descSize);
  return resizer::ExtGroupDescriptorChecksum(m_sb.s_uuid, g, desc, m_descSize, Is64Bit());
}

int ExtfsDriver::FirstBadDescriptor() const {
  if (!IsCksumGD()) return -1;
  for (unsigned int g = 0; g < m_groupsCount; ++g) {
    const ext2_group_desc& d = GetGroupDescriptor(g);
    if (d.bg_checksum.get() != CalculateGroupDescriptorChecksum(g, d)) return static_cast<int>(g);
  }
  return -1;
}

void ExtfsDriver::TurnReadOnly(unsigned int g, const char* structure) {
  m_readOnly = true;
  m_damagedGroup = static_cast<int>(g);
  m_damagedStructure = structure;
  m_damageNoted = false;
}

void ExtfsDriver::NoteDamage() {
  if (m_damageNoted || m_damagedGroup < 0) return;
  m_damageNoted = true;
  const unsigned int g = static_cast<unsigned int>(m_damagedGroup);
  const std::string what(m_damagedStructure);
  const std::u16string text(what.begin(), what.end());
  Common::EventField fields[3] = {
      {"partition_id", Common::LongULongVariant(PartitionId())},
      {"group", Common::LongULongVariant(g)},
      {"structure", Common::StringVariant(reinterpret_cast<const unsigned short*>(text.c_str()))},
  };
  Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kCorrupted),
                TEXT_FILESYS_EXT_CHECKSUM_READ_ONLY, fields, 3);
  Common::CleanEventVariant(fields[2].value);
}

void ExtfsDriver::CheckWritable() {
  NoteDamage();
  if (m_readOnly) extfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  if (m_bitmapsChecked || !m_csum) return;
  // Bitmaps are trusted only by a writer, and only once: a reader never
  // consults them, and a mount need not read two blocks of every group.
  for (unsigned int g = 0; g < m_groupsCount; ++g) {
    const ext2_group_desc& d = GetGroupDescriptor(g);
    std::vector<unsigned char> sealed(reinterpret_cast<const unsigned char*>(&d),
                                      reinterpret_cast<const unsigned char*>(&d) + m_descSize);
    auto& copy = *reinterpret_cast<ext2_group_desc*>(sealed.data());
    const char* bad = nullptr;
    if ((d.bg_flags.get() & kBgBlockUninit) == 0) {
      Buffer b = GetBlockBuffer(GroupBlockBitmap(g), false);
      resizer::ExtSetBlockBitmapChecksum(copy, m_descSize, resizer::ExtBitmapChecksum(m_csumSeed, b.Data(), m_blocksPerGroup / 8));
      if (std::memcmp(sealed.data(), &d, m_descSize) != 0) bad = "the block bitmap";
    }
    if (bad == nullptr && (d.bg_flags.get() & kBgInodeUninit) == 0) {
      Buffer b = GetBlockBuffer(GroupInodeBitmap(g), false);
      resizer::ExtSetInodeBitmapChecksum(copy, m_descSize, resizer::ExtBitmapChecksum(m_csumSeed, b.Data(), m_inodesPerGroup / 8));
      if (std::memcmp(sealed.data(), &d, m_descSize) != 0) bad = "the inode bitmap";
    }
    if (bad != nullptr) {
      TurnReadOnly(g, bad);
      NoteDamage();
      extfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
    }
  }
  m_bitmapsChecked = true;
}

unsigned long long ExtfsDriver::InodeByte(unsigned int index) const {
  // Asked while damage is being named: nothing here may throw.
  if (index >= m_inodesCount || m_inodesPerGroup == 0 || m_inodesPerBlock == 0 ||
      index / m_inodesPerGroup >= m_groupsCount || m_descriptors.empty())
    return Common::kNoDamageOffset;
  const unsigned int inGroup = index % m_inodesPerGroup;
  const unsigned long long at = BlockByte(GroupInodeTableBegin(index / m_inodesPerGroup) + inGroup / m_inodesPerBlock);
  return at == Common::kNoDamageOffset ? at : at + static_cast<unsigned long long>(index % m_inodesPerBlock) * m_inodeSize;
}

unsigned long long ExtfsDriver::DescriptorByte(unsigned int g) const {
  if (g >= m_groupsCount || m_descSize == 0 || DescriptorsPerBlock() == 0) return Common::kNoDamageOffset;
  const unsigned long long at = BlockByte(DescriptorBlockOf(g));
  return at == Common::kNoDamageOffset ? at : at + static_cast<unsigned long long>(g % DescriptorsPerBlock()) * m_descSize;
}

unsigned long long ExtfsDriver::DescriptorBlockOf(unsigned int g) const {
  const unsigned int dpb = DescriptorsPerBlock();
  if (g < static_cast<unsigned long long>(dpb) * m_descBlocks) return m_firstDataBlock + 1ull + g / dpb;
  const unsigned int m = g / dpb * dpb;
  return GroupBegin(m) + (ContainsSuperblock(m) ? 1 : 0);
}

void ExtfsDriver::ReadGroupDescrs() {
  const std::size_t tableBytes = static_cast<std::size_t>(m_groupsCount) * m_descSize;
  m_descriptors.assign(tableBytes + kGroupDescSize32, 0);
  m_dirtyGroups.assign((m_groupsCount + 7) / 8, 0);
  const unsigned int dpb = DescriptorsPerBlock();
  for (unsigned int i = 0; i < m_descBlocks; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * m_blockSize;
    if (at >= tableBytes) break;
    Buffer b = GetBlockBuffer(m_firstDataBlock + 1ull + i, false);
    std::memcpy(m_descriptors.data() + at, b.Data(), std::min<std::size_t>(m_blockSize, tableBytes - at));
  }
  for (unsigned long long g = static_cast<unsigned long long>(dpb) * m_descBlocks; g < m_groupsCount; g += dpb) {
    const unsigned int group = static_cast<unsigned int>(g);
    Buffer b = GetBlockBuffer(DescriptorBlockOf(group), false);
    const unsigned int count = std::min<unsigned int>(dpb, m_groupsCount - group);
    std::memcpy(m_descriptors.data() + static_cast<std::size_t>(group) * m_descSize, b.Data(),
                static_cast<std::size_t>(count) * m_descSize);
  }
  // As the kernel does: a descriptor that fails its checksum leaves the
  // volume readable (its files are listed and read through the table as it
  // stands) but never written.
  const int bad = FirstBadDescriptor();
  if (bad >= 0) TurnReadOnly(static_cast<unsigned int>(bad), "the group descriptor");
  // Bitmaps and inode tables must lie on the volume: everything later
  // indexes blocks through them.
  for (unsigned int g = 0; g < m_groupsCount; ++g) {
    const unsigned long long table = GroupInodeTableBegin(g);
    if (GroupBlockBitmap(g) >= m_blocksCount || GroupInodeBitmap(g) >= m_blocksCount || table >= m_blocksCount ||
        m_blocksCount - table < m_inodeTableBlocks || GroupBlockBitmap(g) < m_firstDataBlock ||
        GroupInodeBitmap(g) < m_firstDataBlock || table < m_firstDataBlock)
      ThrowCorruptedAt(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g), "bitmap or inode table outside the volume");
  }
}

void ExtfsDriver::FlushGroups() {
  const unsigned int dpb = DescriptorsPerBlock();
  for (unsigned int byte = 0; byte < m_dirtyGroups.size(); ++byte) {
    if (m_dirtyGroups[byte] == 0) continue;
    for (unsigned int bit = 0; bit < 8; ++bit) {
      const unsigned int g = byte * 8 + bit;
      if ((m_dirtyGroups[byte] & (1u << bit)) == 0 || g >= m_groupsCount) continue;
      ext2_group_desc& d = SetGroupDescriptor(g);
      if (m_csum) SealBitmaps(g, d);
      d.bg_checksum.set(CalculateGroupDescriptorChecksum(g, d));
      Buffer b = GetBlockBuffer(DescriptorBlockOf(g), false);
      b.MarkDirty();
      std::memcpy(b.Data() + static_cast<std::size_t>(g % dpb) * m_descSize, &d, m_descSize);
      m_dirtyGroups[byte] = static_cast<unsigned char>(m_dirtyGroups[byte] & ~(1u << bit));
    }
  }
}

void ExtfsDriver::FlushSuperBlock() {
  if (!m_sbDirty) return;
  unsigned long long freeBlocks = 0;
  unsigned long long freeInodes = 0;
  for (unsigned int g = 0; g < m_groupsCount; ++g) {
    const ext2_group_desc& d = GetGroupDescriptor(g);
    freeBlocks += d.bg_free_blocks_count_lo.get();
    freeInodes += d.bg_free_inodes_count_lo.get();
    if (Is64Bit()) {
      freeBlocks += static_cast<unsigned long long>(d.bg_free_blocks_count_hi.get()) << 16;
      freeInodes += static_cast<unsigned long long>(d.bg_free_inodes_count_hi.get()) << 16;
    }
  }
  m_freeBlocks = freeBlocks;
  m_freeInodes = static_cast<unsigned int>(freeInodes);
  m_sb.s_free_blocks_count_lo.set(static_cast<std::uint32_t>(freeBlocks));
  if (Is64Bit()) m_sb.s_free_blocks_count_hi.set(static_cast<std::uint32_t>(freeBlocks >> 32));
  m_sb.s_free_inodes_count.set(m_freeInodes);
  const unsigned int sector = SectorSize();
  const unsigned long long first = kSuperblockOffset / sector;
  const unsigned long long last = (kSuperblockOffset + kSuperblockSize - 1) / sector;
  Buffer b = GetBuffer(first, last - first + 1, false);
  b.MarkDirty();
  resizer::ExtSealSuperblock(m_sb);
  std::memcpy(b.Data() + kSuperblockOffset % sector, &m_sb, sizeof m_sb);
  m_sbDirty = false;
}

// --- metadata checksums ---

std::uint32_t ExtfsDriver::InodeSeed(unsigned int number, std::uint32_t generation) const {
  return resizer::ExtInodeSeed(m_csumSeed, number, generation);
}

void ExtfsDriver::NoteDirectoryBlock(const Buffer& block, std::uint32_t inodeSeed) {
  if (m_csum) m_pendingSeals[block.FirstSector() / m_sectorsPerBlock] = PendingSeal{false, inodeSeed};
}

void ExtfsDriver::NoteExtentBlock(unsigned long long block, std::uint32_t inodeSeed) {
  if (m_csum) m_pendingSeals[block] = PendingSeal{true, inodeSeed};
}

void ExtfsDriver::ForgetBlock(unsigned long long block) { m_pendingSeals.erase(block); }

void ExtfsDriver::SealInode(unsigned int index, unsigned char* record) const {
  if (m_csum) resizer::ExtSealInode(m_csumSeed, index + 1, record, m_inodeSize);
}

void ExtfsDriver::SealBlocks() {
  while (!m_pendingSeals.empty()) {
    const auto it = m_pendingSeals.begin();
    const unsigned long long block = it->first;
    const PendingSeal seal = it->second;
    m_pendingSeals.erase(it);
    Buffer b = GetBlockBuffer(block, false);
    b.MarkDirty();
    // A block that is neither (damage the reader reported or will) keeps
    // the bytes it has.
    if (seal.extent)
      (void)resizer::ExtSealExtentBlock(seal.inodeSeed, b.Data(), m_blockSize);
    else
      (void)resizer::ExtSealDirectoryBlock(seal.inodeSeed, b.Data(), m_blockSize);
  }
}

void ExtfsDriver::SealBitmaps(unsigned int g, ext2_group_desc& d) {
  // A group whose bitmap was never built keeps no checksum of it.
  if ((d.bg_flags.get() & kBgBlockUninit) == 0) {
    Buffer b = GetBlockBuffer(GroupBlockBitmap(g), false);
    resizer::ExtSetBlockBitmapChecksum(d, m_descSize, resizer::ExtBitmapChecksum(m_csumSeed, b.Data(), m_blocksPerGroup / 8));
  }
  if ((d.bg_flags.get() & kBgInodeUninit) == 0) {
    Buffer b = GetBlockBuffer(GroupInodeBitmap(g), false);
    resizer::ExtSetInodeBitmapChecksum(d, m_descSize, resizer::ExtBitmapChecksum(m_csumSeed, b.Data(), m_inodesPerGroup / 8));
  }
}

void ExtfsDriver::Flush() {
  if (m_inodeCache) m_inodeCache->Flush();
  SealBlocks();
  FlushGroups();
  FlushSuperBlock();
  FileSystemDriverPosix::Flush();
}

// --- block I/O ---

void ExtfsDriver::CheckBlockRange(unsigned long long first, unsigned long long count) const {
  // A range past the end has no byte to place it at: its first block names it.
  if (first + count < first || first + count > m_blocksCount) ThrowCorrupted(COMMON_LOCATION, "block range", first, "%llu blocks past the volume's end", count);
}

void ExtfsDriver::ReadBlocksNoCache(void* buffer, unsigned long long first, unsigned long long count) {
  CheckBlockRange(first, count);
  ReadNoCache(buffer, first * m_sectorsPerBlock, count * m_sectorsPerBlock, m_sectorsPerBlock, 0);
}

void ExtfsDriver::WriteBlocksNoCache(const void* buffer, unsigned long long first, unsigned long long count) {
  if (m_readOnly) extfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  if (reinterpret_cast<std::uintptr_t>(buffer) % SectorSize() != 0)
    throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  CheckBlockRange(first, count);
  WriteNoCache(buffer, first * m_sectorsPerBlock, count * m_sectorsPerBlock);
}

void ExtfsDriver::WriteBlocks(const void* buffer, unsigned long long first, unsigned long long count) {
  if (reinterpret_cast<std::uintptr_t>(buffer) % SectorSize() == 0) {
    WriteBlocksNoCache(buffer, first, count);
    return;
  }
  if (m_readOnly) extfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  CheckBlockRange(first, count);
  const auto* source = static_cast<const unsigned char*>(buffer);
  for (unsigned long long i = 0; i < count; ++i) {
    Buffer b = GetBlockBuffer(first + i, true);
    b.MarkDirty();
    std::memcpy(b.Data(), source + i * m_blockSize, m_blockSize);
  }
}

void ExtfsDriver::ZeroBlocks(unsigned long long first, unsigned long long count) {
  CheckBlockRange(first, count);
  static constexpr unsigned int kStaging = 128 * 1024;
  alignas(16) static thread_local unsigned char staging[kStaging];
  std::memset(staging, 0, sizeof staging);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(staging);
  const unsigned int skip = static_cast<unsigned int>((SectorSize() - address % SectorSize()) % SectorSize());
  const unsigned int usable = kStaging - (skip == 0 ? SectorSize() : skip);
  const unsigned long long perCall = std::max<unsigned long long>(1, usable / m_blockSize);
  while (count > 0) {
    const unsigned long long n = std::min(count, perCall);
    WriteBlocksNoCache(staging + skip, first, n);
    first += n;
    count -= n;
  }
}

FileSystemDriver::Buffer ExtfsDriver::GetBlockBuffer(unsigned long long block, bool noRead) {
  // A block past the end has no byte to place it at: its number names it.
  if (block >= m_blocksCount) ThrowCorrupted(COMMON_LOCATION, "block", block, "past the volume's %llu blocks", m_blocksCount);
  return GetBuffer(block * m_sectorsPerBlock, m_sectorsPerBlock, noRead);
}

bool ExtfsDriver::IsInodeFiltered(unsigned int index) const {
  if (m_filterBits == 0) return false;
  if (index >= m_filterBits) return true;
  return (m_filter[index / 8] & (1u << (index % 8))) == 0;
}

FileSystemDriver::Buffer ExtfsDriver::GetInodeData(unsigned int index, unsigned int& offset) {
  // An inode outside the volume has no record to place it at: its number names it.
  if (index >= m_inodesCount || IsInodeFiltered(index)) ThrowCorrupted(COMMON_LOCATION, "inode", index + 1ull, "outside the volume's inodes");
  const unsigned int inGroup = index % m_inodesPerGroup;
  offset = (index % m_inodesPerBlock) * m_inodeSize;
  return GetBlockBuffer(GroupInodeTableBegin(index / m_inodesPerGroup) + inGroup / m_inodesPerBlock, false);
}

// --- objects ---

ExtfsBlockAllocator& ExtfsDriver::GetBlockAllocator() {
  if (m_readOnly) extfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  if (!m_blockAllocator) m_blockAllocator = std::make_unique<ExtfsBlockAllocator>(*this);
  return *m_blockAllocator;
}

ExtfsInodeAllocator& ExtfsDriver::GetInodeAllocator() {
  if (m_readOnly) extfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  if (!m_inodeAllocator) m_inodeAllocator = std::make_unique<ExtfsInodeAllocator>(*this);
  return *m_inodeAllocator;
}

InodeLocationProcessor& ExtfsDriver::GetLocationProcessor(std::uint32_t inodeFlags, unsigned long long flagsByte) {
  if (extfs_driver_cpp::Has(inodeFlags, kInodeExtents)) {
    if (!extfs_driver_cpp::Has(FSIncompatFeatures(), kIncompatExtents)) ThrowCorruptedAt(COMMON_LOCATION, "inode flags", inodeFlags, flagsByte, "extents on a volume without the extent feature");
    if (!m_extents) m_extents = std::make_unique<ExtentsLocationProcessor>(*this);
    return *m_extents;
  }
  if (!m_legacy) m_legacy = std::make_unique<LegacyLocationProcessor>(*this);
  return *m_legacy;
}

// --- framework slots ---

void ExtfsDriver::GetDriveSize(long long& total, long long& free, long long& available) {
  const unsigned long long bytesPerBlock = static_cast<unsigned long long>(m_sectorsPerBlock) * SectorSize();
  total = static_cast<long long>(m_blocksCount * bytesPerBlock);
  free = available = static_cast<long long>(m_freeBlocks * bytesPerBlock);
}

void ExtfsDriver::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  const std::size_t n = std::min<std::size_t>(size - 1, m_label.size());
  std::copy(m_label.begin(), m_label.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = 0;
}

int ExtfsDriver::CompareIDs(const the_identifier* a, const the_identifier* b) {
  const unsigned short* x = a != nullptr ? a->Name() : nullptr;
  const unsigned short* y = b != nullptr ? b->Name() : nullptr;
  if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
  std::size_t lx = 0;
  std::size_t ly = 0;
  while (x[lx] != 0) ++lx;
  while (y[ly] != 0) ++ly;
  for (std::size_t i = 0; i < std::min(lx, ly); ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return lx == ly ? 0 : (lx < ly ? -1 : 1);
}

void ExtfsDriver::PrepareToWrite() {
  CheckWritable();
  FileSystemDriverPosix::PrepareToWrite();
}

FileSystemDriver::DirectoryObject* ExtfsDriver::OpenDir(unsigned int id) {
  // Told once the volume is in use, when the mount layer has named its
  // partition.
  NoteDamage();
  return new ExtfsDirectory(*this, id);
}

ExtfsInodeCache& ExtfsDriver::InodeCache() {
  if (!m_inodeCache) m_inodeCache = std::make_unique<ExtfsInodeCache>(*this);
  return *m_inodeCache;
}

CountedLink<ExtfsInode> ExtfsDriver::OpenInode(unsigned int index) { return InodeCache().Open(index); }

CountedLink<ExtfsInode> ExtfsDriver::CreateInode(unsigned int index, file_type type, std::uint32_t flags,
                                                 unsigned int permissions, unsigned int major, unsigned int minor) {
  return InodeCache().Create(index, type, flags, permissions, major, minor);
}

FileSystemDriver::FileObject* ExtfsDriver::MakeFile(DirectoryObject* parent, CountedLink<ExtfsInode> inode) {
  auto it = m_openFiles.find(inode->Index());
  if (it != m_openFiles.end()) return it->second;
  return new ExtfsFile(*this, parent, std::move(inode));
}

void ExtfsDriver::EnterFile(unsigned int index, ExtfsFile* file) { m_openFiles[index] = file; }

void ExtfsDriver::LeaveFile(unsigned int index, ExtfsFile* file) {
  auto it = m_openFiles.find(index);
  if (it != m_openFiles.end() && it->second == file) m_openFiles.erase(it);
}

}  // namespace extfs

FileSystemMountHandler* MountExt2FileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                          unsigned long long sectorCount, unsigned int cacheId,
                                                          const void* bootSector, const void* filter,
                                                          unsigned long filterBits) {
  // The driver reads its own superblock; the first sector holds none.
  (void)bootSector;
  try {
    return new extfs::ExtfsDriver(disk, firstSector, sectorCount, cacheId, filter, filterBits);
  } catch (const Common::Error& error) {
    // A probe is quiet: the next driver gets its turn. A volume with the
    // superblock's magic is ext all the same, and its error is kept.
    unsigned char magic[2];
    if (FileSystemProbes::ReadVolumeBytes(disk, firstSector, sectorCount, 1080, 2, magic) &&
        Common::LoadLE16(magic) == 0xEF53)
      FileSystemProbes::NoteFailure(error);
    return nullptr;
  }
}

namespace extfs_driver_cpp { namespace {

// The library is linked whole into the shared library, so the mount layer's
// ext slot is filled at load wherever the driver is present.
const bool g_extProbeInstalled = [] {
  FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
  return true;
}();

} }  // namespace extfs_driver_cpp
