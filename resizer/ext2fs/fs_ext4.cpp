#include "resizer/ext2fs/fs_ext4.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/endian.h"

#include "common/fs_formats/ext_layout.h"
#include "resizer/errors.h"

namespace resizer {

namespace fs_ext4_cpp { namespace {

constexpr std::uint32_t kExt3Compat = 0x3D, kExt3Incompat = 0x16, kExt3RoCompat = 0x03;
// What mkfs.ext4 makes today: metadata_csum and metadata_csum_seed, and the
// orphan file (its inode is an ordinary file's to an image; one that holds
// orphans, orphan_present, is left out as s_last_orphan chains are not).
constexpr std::uint32_t kExt4Compat = 0x3D | extfs::kCompatOrphanFile;
constexpr std::uint32_t kExt4Incompat = 0x3D6 | extfs::kIncompatCsumSeed;
constexpr std::uint32_t kExt4RoCompat = 0x7B | extfs::kRoCompatMetadataCsum;
constexpr unsigned int kExt4GroupLimit = 524280;

bool FeaturesOutside(const extfs::ext2_superblock& sb, std::uint32_t compat, std::uint32_t incompat,
                     std::uint32_t roCompat) {
  return (sb.s_feature_compat.get() & ~compat) != 0 || (sb.s_feature_incompat.get() & ~incompat) != 0 ||
         (sb.s_feature_ro_compat.get() & ~roCompat) != 0;
}

struct FeatureName {
  int kind;  // 0 compat, 1 incompat, 2 ro_compat
  std::uint32_t bit;
  const char* name;
};
// e2fsprogs' names, so that a warning names what `dumpe2fs -h` shows.
constexpr FeatureName kFeatureNames[] = {
    {0, 0x0001, "dir_prealloc"}, {0, 0x0002, "imagic_inodes"}, {0, 0x0004, "has_journal"},
    {0, 0x0008, "ext_attr"}, {0, 0x0010, "resize_inode"}, {0, 0x0020, "dir_index"},
    {0, 0x0040, "lazy_bg"}, {0, 0x0080, "snapshot_bitmap"}, {0, 0x0200, "sparse_super2"},
    {0, 0x0400, "fast_commit"}, {0, 0x0800, "stable_inodes"}, {0, 0x1000, "orphan_file"},
    {1, 0x0001, "compression"}, {1, 0x0002, "filetype"}, {1, 0x0004, "needs_recovery"},
    {1, 0x0008, "journal_dev"}, {1, 0x0010, "meta_bg"}, {1, 0x0040, "extent"},
    {1, 0x0080, "64bit"}, {1, 0x0100, "mmp"}, {1, 0x0200, "flex_bg"},
    {1, 0x0400, "ea_inode"}, {1, 0x1000, "dirdata"}, {1, 0x2000, "metadata_csum_seed"},
    {1, 0x4000, "large_dir"}, {1, 0x8000, "inline_data"}, {1, 0x10000, "encrypt"},
    {1, 0x20000, "casefold"}, {2, 0x0001, "sparse_super"}, {2, 0x0002, "large_file"},
    {2, 0x0004, "btree_dir"}, {2, 0x0008, "huge_file"}, {2, 0x0010, "uninit_bg"},
    {2, 0x0020, "dir_nlink"}, {2, 0x0040, "extra_isize"}, {2, 0x0080, "has_snapshot"},
    {2, 0x0100, "quota"}, {2, 0x0200, "bigalloc"}, {2, 0x0400, "metadata_csum"},
    {2, 0x0800, "replica"}, {2, 0x1000, "read-only"}, {2, 0x2000, "project"},
    {2, 0x4000, "shared_blocks"}, {2, 0x8000, "verity"}, {2, 0x10000, "orphan_present"},
};

// "ext4 feature 'inline_data' (0x8000) is not known": the first feature
// outside the masks, incompatible ones first, as they change the most.
std::string UnknownFeatureText(const extfs::ext2_superblock& sb, std::uint32_t compat, std::uint32_t incompat,
                               std::uint32_t roCompat) {
  const std::uint32_t outside[3] = {sb.s_feature_compat.get() & ~compat, sb.s_feature_incompat.get() & ~incompat,
                                    sb.s_feature_ro_compat.get() & ~roCompat};
  static constexpr int kOrder[3] = {1, 2, 0};
  static constexpr const char* kKinds[3] = {"compatible", "incompatible", "read-only compatible"};
  for (const int kind : kOrder) {
    if (outside[kind] == 0) continue;
    const std::uint32_t bit = outside[kind] & (~outside[kind] + 1);
    char text[160];
    const char* name = nullptr;
    for (const FeatureName& f : kFeatureNames)
      if (f.kind == kind && f.bit == bit) name = f.name;
    if (name != nullptr)
      std::snprintf(text, sizeof text, "ext4 feature '%s' (0x%x) is not known", name, static_cast<unsigned int>(bit));
    else
      std::snprintf(text, sizeof text, "ext4 %s feature 0x%x is not known", kKinds[kind], static_cast<unsigned int>(bit));
    return text;
  }
  return {};
}

} }  // namespace fs_ext4_cpp

Ext4fsProcessor::Ext4fsProcessor() = default;
Ext4fsProcessor::~Ext4fsProcessor() = default;

// --- Superblock ---

bool Ext4fsProcessor::IsLogBlockSizeInvalid() const { return Sb().s_log_block_size.get() > extfs::kMaxLogBlockSize; }

unsigned long long Ext4fsProcessor::SbGetBlockCount() const {
  unsigned long long v = Sb().s_blocks_count_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(Sb().s_blocks_count_hi.get()) << 32;
  return v;
}
unsigned long long Ext4fsProcessor::SbGetFreeBlockCount() const {
  unsigned long long v = Sb().s_free_blocks_count_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(Sb().s_free_blocks_count_hi.get()) << 32;
  return v;
}
unsigned long long Ext4fsProcessor::SbGetReservedBlockCount() const {
  unsigned long long v = Sb().s_r_blocks_count_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(Sb().s_r_blocks_count_hi.get()) << 32;
  return v;
}
void Ext4fsProcessor::SbSetBlockCount(unsigned long long count) {
  Sb().s_blocks_count_lo.set(static_cast<std::uint32_t>(count));
  if (Is64BitGD()) Sb().s_blocks_count_hi.set(static_cast<std::uint32_t>(count >> 32));
}
void Ext4fsProcessor::SbSetFreeBlockCount(unsigned long long count) {
  Sb().s_free_blocks_count_lo.set(static_cast<std::uint32_t>(count));
  if (Is64BitGD()) Sb().s_free_blocks_count_hi.set(static_cast<std::uint32_t>(count >> 32));
}
void Ext4fsProcessor::SbSetReservedBlockCount(unsigned long long count) {
  Sb().s_r_blocks_count_lo.set(static_cast<std::uint32_t>(count));
  if (Is64BitGD()) Sb().s_r_blocks_count_hi.set(static_cast<std::uint32_t>(count >> 32));
}

bool Ext4fsProcessor::IsBlocksPerGroupInvalid() const {
  return m_blocksPerGroup == 0 || m_blocksPerGroup > 8ull * m_blockSize || m_blocksPerGroup > fs_ext4_cpp::kExt4GroupLimit;
}
bool Ext4fsProcessor::IsInodesPerGroupInvalid() const {
  return m_inodesPerGroup == 0 || m_inodesPerGroup > 8ull * m_blockSize || m_inodesPerGroup > fs_ext4_cpp::kExt4GroupLimit;
}

bool Ext4fsProcessor::IsAnyFeatureUnsupported() const {
  return fs_ext4_cpp::FeaturesOutside(Sb(), fs_ext4_cpp::kExt4Compat, fs_ext4_cpp::kExt4Incompat, fs_ext4_cpp::kExt4RoCompat);
}

void Ext4fsProcessor::CheckFileSystemFeatures() {
  // Features beyond this class's are a newer ext4, not another file system:
  // no other class may take it. The text names the feature, as the user
  // sees it in dumpe2fs.
  if (IsAnyFeatureUnsupported()) {
    const std::string text = fs_ext4_cpp::UnknownFeatureText(Sb(), fs_ext4_cpp::kExt4Compat, fs_ext4_cpp::kExt4Incompat,
                                                             fs_ext4_cpp::kExt4RoCompat);
    throw ErrorInSuperblock(COMMON_LOCATION, UnsupportedFSVersion::kCode, Common::Utf8ToWString(text).c_str());
  }
  if ((Sb().s_feature_ro_compat.get() & extfs::kRoCompatMetadataCsum) != 0) {
    // Both checksum schemes at once, or a checksum type other than CRC-32C,
    // is no volume the kernel mounts.
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_sb);
    if ((Sb().s_feature_ro_compat.get() & extfs::kRoCompatGdtCsum) != 0 ||
        bytes[extfs::kSbChecksumTypeOffset] != extfs::kChecksumTypeCrc32c)
      throw ErrorInSuperblock(COMMON_LOCATION, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
    // The kernel refuses such a superblock; its sectors are kept as they are.
    if (Common::LoadLE32(bytes + extfs::kSbChecksumOffset) != ExtSuperblockChecksum(Sb()))
      throw ErrorInSuperblock(COMMON_LOCATION, InvalidFileSystem::kCode,
                              Common::Utf8ToWString("the ext4 superblock's checksum does not match its contents").c_str());
  }
  if (!fs_ext4_cpp::FeaturesOutside(Sb(), fs_ext4_cpp::kExt3Compat, fs_ext4_cpp::kExt3Incompat, fs_ext4_cpp::kExt3RoCompat)) Refuse(COMMON_LOCATION);
}

void Ext4fsProcessor::SetFileSystemOptions() {
  Ext2fsProcessor::SetFileSystemOptions();
  const std::uint32_t incompat = Sb().s_feature_incompat.get();
  const std::uint32_t ro = Sb().s_feature_ro_compat.get();
  if (ro & extfs::kRoCompatHugeFile) m_options |= ExtOption::kHugeFile;
  if (ro & extfs::kRoCompatGdtCsum) m_options |= ExtOption::kGdtCsum;
  if (ro & extfs::kRoCompatDirNlink) m_options |= ExtOption::kDirNlink;
  if (incompat & extfs::kIncompatExtents) m_options |= ExtOption::kExtents;
  if (incompat & extfs::kIncompat64Bit) m_options |= ExtOption::k64Bit;
  if (incompat & extfs::kIncompatFlexBg) m_options |= ExtOption::kFlexBg;
  if (ro & extfs::kRoCompatExtraIsize) m_options |= ExtOption::kExtraIsize;
}

void Ext4fsProcessor::SaveInformation(PartitionParameters& params) const {
  Ext2fsProcessor::SaveInformation(params);
  ExtSavedInformation saved;
  saved.DecodeFrom(params.FSSpecific);
  saved.hugeFile = m_hugeFileSeen;
  saved.resizeReserveBlocks = m_resizeReserveKnown ? m_resizeReserve : 0;
  saved.resizeReserveKnown = m_resizeReserveKnown;
  saved.EncodeTo(params.FSSpecific);
}

void Ext4fsProcessor::LoadInformation(const PartitionParameters& params) {
  Ext2fsProcessor::LoadInformation(params);
  ExtSavedInformation saved;
  saved.DecodeFrom(params.FSSpecific);
  m_hugeFileSeen = saved.hugeFile;
  m_resizeReserveKnown = saved.resizeReserveKnown;
  m_resizeReserve = saved.resizeReserveKnown ? saved.resizeReserveBlocks : ResizeReserveBound();
}

unsigned long long Ext4fsProcessor::ResizeReserveBound() const {
  if ((m_options & ExtOption::kExtents) == 0 || m_blockSize <= 2 * sizeof(extfs::ext4_extent)) return 0;
  // A tree of n data blocks takes at most ceil(n/k) + ceil(n/k^2) + ...
  // blocks (Extents2Blocks), so no more than n/(k-1) and one per level; a
  // tree has a first level from 5 blocks up, and another for each k-fold
  // beyond 4k. Every file, directory and link is counted as a tree, with
  // the reserved inodes (the journal among them).
  const unsigned long long k = (m_blockSize - sizeof(extfs::ext4_extent_header)) / sizeof(extfs::ext4_extent);
  const unsigned long long blocks = m_requiredBlocks;
  const unsigned long long trees = static_cast<unsigned long long>(fileCount) + directoryCount + m_symlinks +
                                   extfs::kRevision0LastReserved + 1;
  unsigned long long bound = blocks / (k - 1) + 1;
  for (unsigned long long from = 5; from <= blocks; from = from > blocks / k ? blocks + 1 : (from - 1) * k + 1)
    bound += std::min(trees, blocks / from);
  return bound;
}

// --- Descriptors ---

unsigned short Ext4fsProcessor::GroupDescriptorSize() const {
  if (!Is64BitGD()) return extfs::kGroupDescSize32;
  return m_sb != nullptr ? Sb().s_desc_size.get() : static_cast<unsigned short>(extfs::kGroupDescSize64);
}

unsigned int Ext4fsProcessor::FlexBGgroupSize() const {
  if ((m_options & ExtOption::kFlexBg) == 0 || m_sb == nullptr) return 1;
  return 1u << Sb().s_log_groups_per_flex;
}

bool Ext4fsProcessor::IsGroupInodeDataUninit(unsigned int group) const {
  CheckGroup(group);
  return IsCksumGD() && (Desc(group).bg_flags.get() & extfs::kBgInodeUninit) != 0;
}
bool Ext4fsProcessor::IsGroupBlockDataUninit(unsigned int group) const {
  CheckGroup(group);
  return IsCksumGD() && (Desc(group).bg_flags.get() & extfs::kBgBlockUninit) != 0;
}
bool Ext4fsProcessor::IsGroupInodeTableZeroed(unsigned int group) const {
  CheckGroup(group);
  return IsCksumGD() && (Desc(group).bg_flags.get() & extfs::kBgInodeZeroed) != 0;
}

unsigned int Ext4fsProcessor::GroupItableUnused(unsigned int group) const {
  CheckGroup(group);
  if (!IsCksumGD()) return 0;
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned int v = d.bg_itable_unused_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned int>(d.bg_itable_unused_hi.get()) << 16;
  return v;
}

unsigned long long Ext4fsProcessor::GroupBlockBitmap(unsigned int group) const {
  CheckGroup(group);
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned long long v = d.bg_block_bitmap_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(d.bg_block_bitmap_hi.get()) << 32;
  return v;
}
unsigned long long Ext4fsProcessor::GroupInodeBitmap(unsigned int group) const {
  CheckGroup(group);
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned long long v = d.bg_inode_bitmap_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(d.bg_inode_bitmap_hi.get()) << 32;
  return v;
}
unsigned long long Ext4fsProcessor::GroupInodeTableBegin(unsigned int group) const {
  CheckGroup(group);
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned long long v = d.bg_inode_table_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(d.bg_inode_table_hi.get()) << 32;
  return v;
}

void Ext4fsProcessor::CheckBlockValue(unsigned long long block) const {
  if (block >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block");
}

void Ext4fsProcessor::SetGroupBlockBitmap(unsigned int group, unsigned long long block) {
  CheckBlockValue(block);
  CheckGroup(group);
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_block_bitmap_lo.set(static_cast<std::uint32_t>(block));
  if (Is64BitGD()) d.bg_block_bitmap_hi.set(static_cast<std::uint32_t>((block >> 32) & 0xFFFF));
  MarkDirty();
}
void Ext4fsProcessor::SetGroupInodeBitmap(unsigned int group, unsigned long long block) {
  CheckBlockValue(block);
  CheckGroup(group);
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_inode_bitmap_lo.set(static_cast<std::uint32_t>(block));
  if (Is64BitGD()) d.bg_inode_bitmap_hi.set(static_cast<std::uint32_t>((block >> 32) & 0xFFFF));
  MarkDirty();
}
void Ext4fsProcessor::SetGroupInodeTableBegin(unsigned int group, unsigned long long block) {
  CheckBlockValue(block);
  CheckGroup(group);
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_inode_table_lo.set(static_cast<std::uint32_t>(block));
  if (Is64BitGD()) d.bg_inode_table_hi.set(static_cast<std::uint32_t>((block >> 32) & 0xFFFF));
  MarkDirty();
}

unsigned int Ext4fsProcessor::GroupFreeBlocksCount(unsigned int group) const {
  CheckGroup(group);
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned int v = d.bg_free_blocks_count_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned int>(d.bg_free_blocks_count_hi.get()) << 16;
  return v;
}
unsigned int Ext4fsProcessor::GroupFreeInodesCount(unsigned int group) const {
  CheckGroup(group);
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned int v = d.bg_free_inodes_count_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned int>(d.bg_free_inodes_count_hi.get()) << 16;
  return v;
}
unsigned int Ext4fsProcessor::GroupUsedDirsCount(unsigned int group) const {
  CheckGroup(group);
  const extfs::ext2_group_desc& d = Desc(group);
  unsigned int v = d.bg_used_dirs_count_lo.get();
  if (Is64BitGD()) v |= static_cast<unsigned int>(d.bg_used_dirs_count_hi.get()) << 16;
  return v;
}

void Ext4fsProcessor::SetGroupFreeBlocksCount(unsigned int group, unsigned int count) {
  if (count > m_blocksPerGroup) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block count");
  CheckGroup(group);
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_free_blocks_count_lo.set(static_cast<std::uint16_t>(count));
  if (Is64BitGD()) d.bg_free_blocks_count_hi.set(static_cast<std::uint16_t>(count >> 16));
  MarkDirty();
}
void Ext4fsProcessor::SetGroupFreeInodesCount(unsigned int group, unsigned int count) {
  if (count > m_inodesPerGroup) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inodes count");
  CheckGroup(group);
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_free_inodes_count_lo.set(static_cast<std::uint16_t>(count));
  if (Is64BitGD()) d.bg_free_inodes_count_hi.set(static_cast<std::uint16_t>(count >> 16));
  MarkDirty();
}
void Ext4fsProcessor::SetGroupUsedDirsCount(unsigned int group, unsigned int count) {
  if (count > m_inodesPerGroup) ThrowInternal(COMMON_LOCATION, "Internal error: invalid dir count");
  CheckGroup(group);
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_used_dirs_count_lo.set(static_cast<std::uint16_t>(count));
  if (Is64BitGD()) d.bg_used_dirs_count_hi.set(static_cast<std::uint16_t>(count >> 16));
  MarkDirty();
}

void Ext4fsProcessor::SetGroupItableUnused(unsigned int group, unsigned int count) {
  if (!IsCksumGD())
    ThrowInternal(COMMON_LOCATION, "Internal error: setting itable_unused doesn't make sense without GDT cksums");
  CheckGroup(group);
  m_descDirty = true;
  if (count > m_inodesPerGroup) ThrowInternal(COMMON_LOCATION, "Internal error: invalid itable_unused value");
  extfs::ext2_group_desc& d = Desc(group);
  d.bg_itable_unused_lo.set(static_cast<std::uint16_t>(count));
  if (Is64BitGD()) d.bg_itable_unused_hi.set(static_cast<std::uint16_t>(count >> 16));
}

unsigned short Ext4fsProcessor::CalculateGroupDescriptorChecksum(unsigned int group,
                                                                 const extfs::ext2_group_desc& desc) const {
  if (IsMetadataCsum()) return ExtGroupDescriptorCsum32(ExtChecksumSeed(Sb()), group, desc, GroupDescriptorSize());
  return ExtGroupDescriptorChecksum(Sb().s_uuid, group, desc, GroupDescriptorSize(),
                                    (Sb().s_feature_incompat.get() & extfs::kIncompat64Bit) != 0);
}

void Ext4fsProcessor::PrepareGroupDescrsWrite() {
  if (!m_descDirty) return;
  const unsigned int flex = FlexBGgroupSize();
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned int freeBlocksHere = GroupFreeBlocksCount(g);
    const unsigned int freeInodesHere = GroupFreeInodesCount(g);
    const bool noInodes = freeInodesHere == m_inodesPerGroup;
    std::uint16_t flags = noInodes ? extfs::kBgInodeUninit : 0;
    // A table marked zeroed is not zeroed again by the kernel once mounted:
    // the mark stays where the table holds valid records throughout.
    const bool whole = m_tablesWhole.empty() ? (Desc(g).bg_flags.get() & extfs::kBgInodeZeroed) != 0
                                             : g < m_tablesWhole.size() && m_tablesWhole[g] != 0;
    if (whole) flags |= extfs::kBgInodeZeroed;
    unsigned int unused = 0;
    if (g + 1 == m_groups) {
      unused = noInodes ? m_inodesPerGroup : 0;
    } else if (noInodes) {
      const unsigned int own = flex <= 1 ? m_inodeTableBlocks + 2 : 0;
      if (freeBlocksHere == m_blocksPerGroup - own) flags |= extfs::kBgBlockUninit;
      unused = m_inodesPerGroup;
    }
    Desc(g).bg_flags.set(flags);
    SetGroupItableUnused(g, unused);
    Desc(g).bg_checksum.set(CalculateGroupDescriptorChecksum(g, Desc(g)));
  }
  m_descDirty = false;
}

void Ext4fsProcessor::ReadSuperblock() {
  Ext2fsProcessor::ReadSuperblock();
  if (!IsCksumGD()) return;
  Ext2fsProcessor::ReadGroupDescrs();
  unsigned int bad = m_groups;
  for (unsigned int g = 0; g < m_groups && bad == m_groups; ++g)
    if (Desc(g).bg_checksum.get() != CalculateGroupDescriptorChecksum(g, Desc(g))) bad = g;
  // The control structures are read again, whole, by whoever uses them.
  m_descTable.Release();
  if (bad == m_groups) return;
  char text[96];
  std::snprintf(text, sizeof text, "the checksum of the ext4 descriptor of group %u does not match its contents", bad);
  // The text stays the one the host shows for a partition it stores whole;
  // the record names the descriptor and its byte.
  const std::basic_string<unsigned short> wide = Common::Utf8ToWString(text);
  throw ErrorInSuperblock(Common::MakeDamageError(COMMON_LOCATION, CorruptGroupDescriptor::kCode,
                                                  std::basic_string_view<unsigned short>(wide), {}, "group descriptor",
                                                  bad, DescriptorByte(bad), {}));
}

void Ext4fsProcessor::VerifyGroupDescrsChecksum() const {
  if (m_descDirty) ThrowInternal(COMMON_LOCATION, "Internal error: checksum recalc was not done");
  if (!IsCksumGD()) return;
  for (unsigned int g = 0; g < m_groups; ++g)
    if (Desc(g).bg_checksum.get() != CalculateGroupDescriptorChecksum(g, Desc(g)))
      ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                          "checksum does not match its contents");
}

void Ext4fsProcessor::VerifyGroupDescrs() const {
  VerifyGroupDescrsChecksum();
  if (IsGroupBlockDataUninit(0) || IsGroupInodeDataUninit(0))
    ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", 0, DescriptorByte(0),
                                        "the first group's bitmaps or inode table marked uninitialised");
}

void Ext4fsProcessor::ReadGroupDescrs() {
  Ext2fsProcessor::ReadGroupDescrs();
  VerifyGroupDescrs();
}

void Ext4fsProcessor::RereadGroupDescrs() {
  Ext2fsProcessor::RereadGroupDescrs();
  VerifyGroupDescrs();
}

const ExtExtents& Ext4fsProcessor::GetFlexMetadata(unsigned int flex) {
  const unsigned int size = FlexBGgroupSize();
  const unsigned int flexGroups = (m_groups - 1) / size + 1;
  if (flex >= flexGroups) ThrowInternal(COMMON_LOCATION, "Internal error: flex index out of range");
  if (m_flexCache.empty()) m_flexCache.resize(flexGroups);
  ExtExtents& runs = m_flexCache[flex];
  if (!runs.Empty()) return runs;
  const unsigned int g0 = flex * size;
  const unsigned int n = std::min(m_groups - g0, size);
  for (unsigned int j = 0; j < n; ++j)
    if (GroupBlockBitmap(g0 + j) != 0) runs.InsertBlock(j, GroupBlockBitmap(g0 + j));
  for (unsigned int j = 0; j < n; ++j)
    if (GroupInodeBitmap(g0 + j) != 0) runs.InsertBlock(static_cast<unsigned long long>(n) + j, GroupInodeBitmap(g0 + j));
  // A volume read refuses a table of no blocks (ReadSuperblock); a layout
  // calculated here never has one.
  if (m_inodeTableBlocks == 0) ThrowInternal(COMMON_LOCATION, "Internal error: an inode table of no blocks");
  for (unsigned int j = 0; j < n; ++j) {
    ExtExtent run;
    run.logical = 2ull * n + static_cast<unsigned long long>(j) * m_inodeTableBlocks;
    run.physical = GroupInodeTableBegin(g0 + j);
    run.length = m_inodeTableBlocks;
    runs.InsertRun(run);
  }
  return runs;
}

bool Ext4fsProcessor::IsMetadataBlock(unsigned long long block) {
  const unsigned int flex = FlexBGgroupSize();
  if (flex <= 1) return Ext2fsProcessor::IsMetadataBlock(block);
  if (block >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block");
  if (block < m_firstDataBlock) return true;
  const unsigned int group = static_cast<unsigned int>((block - m_firstDataBlock) / m_blocksPerGroup);
  if (block < GroupStart(group) + ReservedBlocksInGroup(group)) return true;
  for (const ExtExtent& run : GetFlexMetadata(group / flex).Items())
    if (block >= run.physical && block - run.physical < run.length) return true;
  return false;
}

unsigned int Ext4fsProcessor::CalcInodeWrites(const unsigned int* sortedIndexes, unsigned int count) const {
  unsigned int writes = 0;
  for (unsigned int i = 0; i < count; ++i)
    if (i == 0 || sortedIndexes[i] / m_inodesPerBlock != sortedIndexes[i - 1] / m_inodesPerBlock) ++writes;
  return writes;
}

// --- Inode fields ---

namespace fs_ext4_cpp { namespace {

bool IsExtentMapped(const extfs::ext2_inode& inode) { return (inode.i_flags.get() & extfs::kInodeExtents) != 0; }

const extfs::ext4_extent_header& RootHeader(const extfs::ext2_inode& inode) {
  return *reinterpret_cast<const extfs::ext4_extent_header*>(extfs::BlockArea(inode));
}

} }  // namespace fs_ext4_cpp

unsigned long long Ext4fsProcessor::GetEABlock(const extfs::ext2_inode& inode) const {
  unsigned long long v = inode.i_file_acl.get();
  if (Is64BitGD()) v |= static_cast<unsigned long long>(inode.l_i_file_acl_high.get()) << 32;
  return v;
}

void Ext4fsProcessor::SetEABlock(extfs::ext2_inode& inode, unsigned long long block) const {
  inode.i_file_acl.set(static_cast<std::uint32_t>(block));
  if (Is64BitGD()) inode.l_i_file_acl_high.set(static_cast<std::uint16_t>(block >> 32));
}

unsigned long long Ext4fsProcessor::GetBlocksCount(const extfs::ext2_inode& inode) const {
  const unsigned long long low = inode.i_blocks.get();
  const unsigned long long high = inode.l_i_blocks_hi.get();
  unsigned long long value = high << 32 | low;
  const bool huge = (inode.i_flags.get() & extfs::kInodeHugeFile) != 0;
  const bool feature = (m_options & ExtOption::kHugeFile) != 0;
  if (!feature && (huge || high != 0))
    ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset,
                                         "a huge block count (high %llu) without the huge_file feature", high);
  if (!(huge && feature)) {
    const unsigned int s = m_blockShift;
    if ((low & ((1u << s) - 1)) != 0)
      ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset,
                                           "block count %llu sectors, not whole blocks", low);
    value >>= s;
  }
  if (value >= blockCount)
    ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset,
                                         "block count %llu for a volume of %llu blocks", value, blockCount);
  return value;
}

unsigned long long Ext4fsProcessor::GetFirstDataBlock(const extfs::ext2_inode& inode) const {
  if (!fs_ext4_cpp::IsExtentMapped(inode)) return Ext2fsProcessor::GetFirstDataBlock(inode);
  const extfs::ext4_extent_header& h = fs_ext4_cpp::RootHeader(inode);
  if (h.eh_depth.get() != 0) return GetFirstIndirectBlock(inode);
  const auto* entries = reinterpret_cast<const extfs::ext4_extent*>(extfs::BlockArea(inode) + sizeof h);
  const unsigned int n = std::min<unsigned int>(h.eh_entries.get(), 4);
  for (unsigned int i = 0; i < n; ++i)
    if (entries[i].ee_block.get() == 0) return ConvertExt(entries[i]).physical;
  return 0;
}

unsigned long long Ext4fsProcessor::GetFirstIndirectBlock(const extfs::ext2_inode& inode) const {
  if (!fs_ext4_cpp::IsExtentMapped(inode)) return Ext2fsProcessor::GetFirstIndirectBlock(inode);
  const extfs::ext4_extent_header& h = fs_ext4_cpp::RootHeader(inode);
  if (h.eh_depth.get() == 0 || h.eh_entries.get() == 0) return 0;
  const auto& idx = *reinterpret_cast<const extfs::ext4_extent_idx*>(extfs::BlockArea(inode) + sizeof h);
  return static_cast<unsigned long long>(idx.ei_leaf_hi.get()) << 32 | idx.ei_leaf_lo.get();
}

// --- Walks ---

void Ext4fsProcessor::TraverseInode(InodeBlocksProcessor& visitor, const extfs::ext2_inode& inode) {
  if (m_inodeSize > 128 && (m_options & ExtOption::kExtraIsize) != 0) {
    const unsigned int extra =
        Common::LoadLE16(reinterpret_cast<const unsigned char*>(&inode) + extfs::kInodeExtraIsizeOffset);
    if (m_inodeSize < 128 + extra)
      ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset,
                                           "extra size %u past its %u-byte record", extra, m_inodeSize);
  }
  visitor.AddInodeData(&inode, m_inodeSize);
  const unsigned long long ea = GetEABlock(inode);
  if (ea != 0) visitor.AddEABlock(ea);
  if ((m_options & ExtOption::kHugeFile) != 0 &&
      GetBlocksCount(inode) >= (1ull << (31 - Sb().s_log_block_size.get())))
    m_hugeFileSeen = true;
  const bool extents = fs_ext4_cpp::IsExtentMapped(inode);
  if (extents && (m_options & ExtOption::kExtents) == 0)
    ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, kDamageNoOffset,
                                         "extents on a volume without the extent feature");
  if (!HasDataBlocks(inode)) return;
  if (extents) {
    unsigned int depth = 0;
    TraverseInodeExt(visitor, extfs::BlockArea(inode), kNoNodeBlock, depth, 0);
  } else {
    TraverseInodeInd(visitor, extfs::BlockArea(inode), 0);
  }
}

void Ext4fsProcessor::TraverseInodeExt(InodeBlocksProcessor& visitor, const unsigned char* node,
                                       unsigned long long block, unsigned int& depth, unsigned int level) {
  const auto& h = *reinterpret_cast<const extfs::ext4_extent_header*>(node);
  const unsigned int capacity = level == 0 ? extfs::kExtentRootBytes : m_blockSize;
  // The root lies in the inode's record, a node in a block of its own.
  unsigned long long at = kDamageNoOffset;
  if (block != kNoNodeBlock) {
    at = BlockByte(block);
  } else if (WalkedInode() != kNoInode && InodeByte(WalkedInode()) != kDamageNoOffset) {
    at = InodeByte(WalkedInode()) + offsetof(extfs::ext2_inode, i_block);
  }
  ExtentHeaderReason reason;
  if (!CheckExtentHeader(h, capacity, reason)) {
    if (block == kNoNodeBlock) ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, at, "extent root: %s", reason);
    ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, at, "extent block %llu: %s", block, reason);
  }
  if (level == 0) {
    depth = h.eh_depth.get();
    // The format's own limit bounds the recursion and the scratch size,
    // whatever the disk claims.
    if (depth > extfs::kMaxExtentDepth)
      ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, at, "extent root: depth %u past the format's %u", depth,
                                           static_cast<unsigned int>(extfs::kMaxExtentDepth));
    Scratch(depth + 1);
  }
  const unsigned int entries = h.eh_entries.get();
  if (level + h.eh_depth.get() > depth)
    ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, at, "extent block %llu: depth %u at level %u of %u", block,
                                         static_cast<unsigned int>(h.eh_depth.get()), level, depth);
  const unsigned char* entry = node + sizeof(extfs::ext4_extent_header);
  if (h.eh_depth.get() != 0) {
    for (unsigned int i = 0; i < entries; ++i, entry += sizeof(extfs::ext4_extent_idx)) {
      const auto& idx = *reinterpret_cast<const extfs::ext4_extent_idx*>(entry);
      const unsigned long long child =
          static_cast<unsigned long long>(idx.ei_leaf_hi.get()) << 32 | idx.ei_leaf_lo.get();
      if (child >= blockCount)
        ThrowWalkedInodeDamage<InvalidBlockList>(COMMON_LOCATION, at, "extent index %u names block %llu past the volume's %llu",
                                                 i, child, blockCount);
      unsigned char* slot = m_scratch.Data() + static_cast<std::size_t>(level) * m_blockSize;
      ReadBlocks(child, 1, slot);
      visitor.AddIndirect(child, slot);
      TraverseInodeExt(visitor, slot, child, depth, level + 1);
    }
    return;
  }
  for (unsigned int i = 0; i < entries; ++i, entry += sizeof(extfs::ext4_extent)) {
    const ExtExtent e = ConvertExt(*reinterpret_cast<const extfs::ext4_extent*>(entry));
    if (e.physical > blockCount || e.length > blockCount - e.physical)
      ThrowWalkedInodeDamage<InvalidBlockList>(COMMON_LOCATION, at,
                                               "extent %u: %llu blocks at %llu past the volume's %llu", i,
                                               static_cast<unsigned long long>(e.length), e.physical, blockCount);
    if (e.logical < visitor.Position())
      ThrowWalkedInodeDamage<CorruptInode>(COMMON_LOCATION, at,
                                           "extent %u: logical block %llu before %llu, where the map has reached", i,
                                           static_cast<unsigned long long>(e.logical), visitor.Position());
    visitor.AddDataExtent(e);
  }
}

}  // namespace resizer
