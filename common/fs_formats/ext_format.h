#pragma once

// The ext2/ext3/ext4 structures on disk: superblock, group descriptor (32-
// and 64-byte forms), inode, extent-tree nodes, directory entries and
// extended-attribute blocks. Every record is its on-disk bytes; fields are
// little-endian and read or written in place through the accessors, so a
// field not named here travels along unchanged.

#include <cstddef>
#include <cstdint>

#include "common/endian.h"

namespace extfs {

// The stored number, in the spelling the ext code reads it with.
template <class T>
struct ExtNumber : Common::LittleEndianNumber<T> {
  constexpr T get() const { return this->Get(); }
  constexpr void set(T v) { this->Set(v); }
};
using le16 = ExtNumber<std::uint16_t>;
using le32 = ExtNumber<std::uint32_t>;
using le64 = ExtNumber<std::uint64_t>;
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

constexpr std::uint16_t kMagic = 0xEF53;
constexpr unsigned int kSuperblockOffset = 1024;
constexpr unsigned int kSuperblockSize = 1024;
constexpr unsigned int kBootAreaSize = 1024;
// s_log_block_size of blocks of 64 KiB, the largest ext2/3/4 has.
constexpr std::uint32_t kMaxLogBlockSize = 6;

// Feature bits.
constexpr std::uint32_t kCompatDirPrealloc = 0x01;
constexpr std::uint32_t kCompatImagicInodes = 0x02;
constexpr std::uint32_t kCompatHasJournal = 0x04;
constexpr std::uint32_t kCompatExtAttr = 0x08;
constexpr std::uint32_t kCompatResizeInode = 0x10;
constexpr std::uint32_t kCompatDirIndex = 0x20;
constexpr std::uint32_t kIncompatCompression = 0x001;
constexpr std::uint32_t kIncompatFiletype = 0x002;
constexpr std::uint32_t kIncompatRecover = 0x004;
constexpr std::uint32_t kIncompatJournalDev = 0x008;
constexpr std::uint32_t kIncompatMetaBg = 0x010;
constexpr std::uint32_t kIncompatExtents = 0x040;
constexpr std::uint32_t kIncompat64Bit = 0x080;
constexpr std::uint32_t kIncompatMmp = 0x100;
constexpr std::uint32_t kIncompatFlexBg = 0x200;
constexpr std::uint32_t kRoCompatSparseSuper = 0x01;
constexpr std::uint32_t kRoCompatLargeFile = 0x02;
constexpr std::uint32_t kRoCompatBtreeDir = 0x04;
constexpr std::uint32_t kRoCompatHugeFile = 0x08;
constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
constexpr std::uint32_t kRoCompatDirNlink = 0x20;
constexpr std::uint32_t kRoCompatExtraIsize = 0x40;
constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;
constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
// Where the checksum fields past s_log_groups_per_flex lie.
constexpr unsigned int kSbChecksumTypeOffset = 0x175;
constexpr unsigned int kSbChecksumSeedOffset = 0x270;
constexpr unsigned int kSbChecksumOffset = 0x3FC;
// orphan_file: an inode in no directory that holds the orphan list.
constexpr std::uint32_t kCompatOrphanFile = 0x1000;
constexpr unsigned int kSbOrphanFileInumOffset = 0x280;
constexpr unsigned char kChecksumTypeCrc32c = 1;
// sparse_super2: the superblock's copies lie only in the (up to) two groups
// that s_backup_bgs names, 0 for none.
constexpr std::uint32_t kCompatSparseSuper2 = 0x200;
constexpr unsigned int kSbBackupBgsOffset = 0x24C;
// The 16-bit halves of the bitmap checksums in a 64-byte descriptor.
constexpr unsigned int kGdBlockBitmapCsumHiOffset = 0x38;
constexpr unsigned int kGdInodeBitmapCsumHiOffset = 0x3A;
constexpr unsigned int kGdBitmapCsumHiEnd = 0x3C;
// The checksum fields of an inode record.
constexpr unsigned int kInodeChecksumLoOffset = 0x7C;
constexpr unsigned int kInodeChecksumHiOffset = 0x82;
// The tail of a checksummed directory leaf block: a 12-byte entry with no
// inode, no name and file type 0xDE whose last 4 bytes hold the checksum.
constexpr unsigned int kDirTailSize = 12;
constexpr unsigned char kDirTailFileType = 0xDE;

struct ext2_superblock {
  le32 s_inodes_count;
  le32 s_blocks_count_lo;
  le32 s_r_blocks_count_lo;
  le32 s_free_blocks_count_lo;
  le32 s_free_inodes_count;
  le32 s_first_data_block;
  le32 s_log_block_size;
  le32 s_log_cluster_size;
  le32 s_blocks_per_group;
  le32 s_clusters_per_group;
  le32 s_inodes_per_group;
  le32 s_mtime;
  le32 s_wtime;
  le16 s_mnt_count;
  le16 s_max_mnt_count;
  le16 s_magic;
  le16 s_state;
  le16 s_errors;
  le16 s_minor_rev_level;
  le32 s_lastcheck;
  le32 s_checkinterval;
  le32 s_creator_os;
  le32 s_rev_level;
  le16 s_def_resuid;
  le16 s_def_resgid;
  le32 s_first_ino;
  le16 s_inode_size;
  le16 s_block_group_nr;
  le32 s_feature_compat;
  le32 s_feature_incompat;
  le32 s_feature_ro_compat;
  unsigned char s_uuid[16];
  unsigned char s_volume_name[16];
  unsigned char s_last_mounted[64];
  le32 s_algorithm_usage_bitmap;
  unsigned char s_prealloc_blocks;
  unsigned char s_prealloc_dir_blocks;
  le16 s_reserved_gdt_blocks;
  unsigned char s_journal_uuid[16];
  le32 s_journal_inum;
  le32 s_journal_dev;
  le32 s_last_orphan;
  le32 s_hash_seed[4];
  unsigned char s_def_hash_version;
  unsigned char s_jnl_backup_type;
  le16 s_desc_size;
  le32 s_default_mount_opts;
  le32 s_first_meta_bg;
  le32 s_mkfs_time;
  le32 s_jnl_blocks[17];
  le32 s_blocks_count_hi;
  le32 s_r_blocks_count_hi;
  le32 s_free_blocks_count_hi;
  le16 s_min_extra_isize;
  le16 s_want_extra_isize;
  le32 s_flags;
  le16 s_raid_stride;
  le16 s_mmp_interval;
  le64 s_mmp_block;
  le32 s_raid_stripe_width;
  unsigned char s_log_groups_per_flex;
  unsigned char s_rest[kSuperblockSize - 0x175];
};
static_assert(sizeof(ext2_superblock) == kSuperblockSize);
static_assert(offsetof(ext2_superblock, s_magic) == 0x38);
static_assert(offsetof(ext2_superblock, s_creator_os) == 0x48);
static_assert(offsetof(ext2_superblock, s_first_ino) == 0x54);
static_assert(offsetof(ext2_superblock, s_feature_compat) == 0x5C);
static_assert(offsetof(ext2_superblock, s_uuid) == 0x68);
static_assert(offsetof(ext2_superblock, s_volume_name) == 0x78);
static_assert(offsetof(ext2_superblock, s_reserved_gdt_blocks) == 0xCE);
static_assert(offsetof(ext2_superblock, s_journal_inum) == 0xE0);
static_assert(offsetof(ext2_superblock, s_last_orphan) == 0xE8);
static_assert(offsetof(ext2_superblock, s_desc_size) == 0xFE);
static_assert(offsetof(ext2_superblock, s_first_meta_bg) == 0x104);
static_assert(offsetof(ext2_superblock, s_jnl_blocks) == 0x10C);
static_assert(offsetof(ext2_superblock, s_blocks_count_hi) == 0x150);
static_assert(offsetof(ext2_superblock, s_flags) == 0x160);
static_assert(offsetof(ext2_superblock, s_log_groups_per_flex) == 0x174);

// Descriptor flags (honoured only with GDT_CSUM).
constexpr std::uint16_t kBgInodeUninit = 0x1;
constexpr std::uint16_t kBgBlockUninit = 0x2;
constexpr std::uint16_t kBgInodeZeroed = 0x4;

// The 64-byte form; the 32-byte form is its first half. The descriptor
// table is allocated with a spare 32 bytes so that the last 32-byte
// descriptor may be viewed through this type (only its first half is then
// ever touched).
struct ext2_group_desc {
  le32 bg_block_bitmap_lo;
  le32 bg_inode_bitmap_lo;
  le32 bg_inode_table_lo;
  le16 bg_free_blocks_count_lo;
  le16 bg_free_inodes_count_lo;
  le16 bg_used_dirs_count_lo;
  le16 bg_flags;
  le32 bg_exclude_bitmap_lo;
  le16 bg_block_bitmap_csum_lo;
  le16 bg_inode_bitmap_csum_lo;
  le16 bg_itable_unused_lo;
  le16 bg_checksum;
  le32 bg_block_bitmap_hi;
  le32 bg_inode_bitmap_hi;
  le32 bg_inode_table_hi;
  le16 bg_free_blocks_count_hi;
  le16 bg_free_inodes_count_hi;
  le16 bg_used_dirs_count_hi;
  le16 bg_itable_unused_hi;
  unsigned char bg_rest[12];
};
static_assert(sizeof(ext2_group_desc) == 64);
static_assert(offsetof(ext2_group_desc, bg_flags) == 0x12);
static_assert(offsetof(ext2_group_desc, bg_itable_unused_lo) == 0x1C);
static_assert(offsetof(ext2_group_desc, bg_checksum) == 0x1E);
static_assert(offsetof(ext2_group_desc, bg_block_bitmap_hi) == 0x20);
static_assert(offsetof(ext2_group_desc, bg_itable_unused_hi) == 0x32);
constexpr unsigned int kGroupDescSize32 = 32;
constexpr unsigned int kGroupDescSize64 = 64;

// Inode mode types (top four bits of i_mode).
constexpr std::uint16_t kModeTypeMask = 0xF000;
constexpr std::uint16_t kModeFifo = 0x1000;
constexpr std::uint16_t kModeCharDevice = 0x2000;
constexpr std::uint16_t kModeDirectory = 0x4000;
constexpr std::uint16_t kModeBlockDevice = 0x6000;
constexpr std::uint16_t kModeRegular = 0x8000;
constexpr std::uint16_t kModeSymlink = 0xA000;
constexpr std::uint16_t kModeSocket = 0xC000;

// Inode flags.
constexpr std::uint32_t kInodeImmutable = 0x10;
constexpr std::uint32_t kInodeNoDump = 0x40;
constexpr std::uint32_t kInodeIndex = 0x1000;
constexpr std::uint32_t kInodeHugeFile = 0x40000;
constexpr std::uint32_t kInodeExtents = 0x80000;

constexpr unsigned int kDirectBlocks = 12;
constexpr unsigned int kIndirectEntry = 12;
constexpr unsigned int kDoubleIndirectEntry = 13;
constexpr unsigned int kTripleIndirectEntry = 14;
constexpr unsigned int kBlockEntries = 15;

struct ext2_inode {
  le16 i_mode;
  le16 i_uid;
  le32 i_size;
  le32 i_atime;
  le32 i_ctime;
  le32 i_mtime;
  le32 i_dtime;
  le16 i_gid;
  le16 i_links_count;
  le32 i_blocks;
  le32 i_flags;
  le32 l_i_version;
  le32 i_block[kBlockEntries];
  le32 i_generation;
  le32 i_file_acl;
  le32 i_size_high;
  le32 i_faddr;
  le16 l_i_blocks_hi;
  le16 l_i_file_acl_high;
  le16 l_i_uid_high;
  le16 l_i_gid_high;
  le16 l_i_checksum_lo;
  le16 l_i_reserved;
};
static_assert(sizeof(ext2_inode) == 128);
static_assert(offsetof(ext2_inode, i_links_count) == 0x1A);
static_assert(offsetof(ext2_inode, i_flags) == 0x20);
static_assert(offsetof(ext2_inode, i_block) == 0x28);
static_assert(offsetof(ext2_inode, i_file_acl) == 0x68);
static_assert(offsetof(ext2_inode, i_size_high) == 0x6C);
static_assert(offsetof(ext2_inode, i_faddr) == 0x70);
static_assert(offsetof(ext2_inode, l_i_blocks_hi) == 0x74);
static_assert(offsetof(ext2_inode, l_i_file_acl_high) == 0x76);
// The extra-size field of inodes larger than 128 bytes.
constexpr unsigned int kInodeExtraIsizeOffset = 128;
// The fields after the 128-byte base of a larger inode; an inode carries
// those that 128 + i_extra_isize reaches.
struct ext2_inode_extra {
  le16 i_extra_isize;
  le16 i_checksum_hi;
  le32 i_ctime_extra;
  le32 i_mtime_extra;
  le32 i_atime_extra;
  le32 i_crtime;
  le32 i_crtime_extra;
  le32 i_version_hi;
  le32 i_projid;
};
static_assert(sizeof(ext2_inode_extra) == 32);
static_assert(offsetof(ext2_inode_extra, i_ctime_extra) == 4);
static_assert(offsetof(ext2_inode_extra, i_crtime) == 16);
static_assert(offsetof(ext2_inode_extra, i_crtime_extra) == 20);

// The 60 bytes of i_block as one area (the block map, the extent tree's root
// or a fast symlink's text): taken from the array, not from its first entry,
// so that reading past the first four bytes stays inside the object.
inline const unsigned char* BlockArea(const ext2_inode& inode) {
  return reinterpret_cast<const unsigned char*>(inode.i_block);
}
inline unsigned char* BlockArea(ext2_inode& inode) { return reinterpret_cast<unsigned char*>(inode.i_block); }

// Device numbers of a device inode: the old encoding in i_block[0] when it
// is non-zero, else the new one in i_block[1].
struct DeviceNumber {
  unsigned int major;
  unsigned int minor;
};
inline DeviceNumber DecodeDevice(const ext2_inode& inode) {
  const std::uint32_t old = inode.i_block[0].get();
  if (old != 0) return {(old >> 8) & 0xFF, old & 0xFF};
  const std::uint32_t v = inode.i_block[1].get();
  return {(v >> 8) & 0xFFF, (v & 0xFF) | ((v >> 12) & 0xFFF00)};
}

// Extent tree nodes.
constexpr std::uint16_t kExtentMagic = 0xF30A;
// The deepest tree the format allows; deeper trees are damage.
constexpr unsigned int kMaxExtentDepth = 5;
constexpr unsigned int kExtentRootBytes = 60;
constexpr unsigned int kInitializedExtentMax = 32768;

struct ext4_extent_header {
  le16 eh_magic;
  le16 eh_entries;
  le16 eh_max;
  le16 eh_depth;
  le32 eh_generation;
};
struct ext4_extent_idx {
  le32 ei_block;
  le32 ei_leaf_lo;
  le16 ei_leaf_hi;
  le16 ei_unused;
};
struct ext4_extent {
  le32 ee_block;
  le16 ee_len;
  le16 ee_start_hi;
  le32 ee_start_lo;
};
static_assert(sizeof(ext4_extent_header) == 12);
static_assert(sizeof(ext4_extent_idx) == 12);
static_assert(sizeof(ext4_extent) == 12);
static_assert(offsetof(ext4_extent, ee_start_lo) == 8);

// Directory entries.
struct ext2_dir_entry_2 {
  le32 inode;
  le16 rec_len;
  unsigned char name_len;
  unsigned char file_type;
};
static_assert(sizeof(ext2_dir_entry_2) == 8);

// rec_len has 16 bits, but an entry may span a whole 64 KiB block: from
// that block size on, lengths are folded as the kernel and e2fsprogs fold
// them (0 or 0xFFFF for a whole 64 KiB block; bits 16 and 17 in the two low
// bits, which a multiple of 4 leaves free).
inline unsigned int DecodeRecLen(std::uint16_t stored, unsigned int blockSize) {
  if (blockSize < 65536) return stored;
  if (stored == 0xFFFF || stored == 0) return blockSize;
  return (stored & 65532u) | ((stored & 3u) << 16);
}
inline std::uint16_t EncodeRecLen(unsigned int length, unsigned int blockSize) {
  if (length < 65536) return static_cast<std::uint16_t>(length);
  if (length == blockSize) return blockSize == 65536 ? 0xFFFF : 0;
  return static_cast<std::uint16_t>((length & 65532u) | ((length >> 16) & 3u));
}
inline unsigned int RecLen(const ext2_dir_entry_2* entry, unsigned int blockSize) {
  return DecodeRecLen(entry->rec_len.get(), blockSize);
}
inline void SetRecLen(ext2_dir_entry_2* entry, unsigned int length, unsigned int blockSize) {
  entry->rec_len.set(EncodeRecLen(length, blockSize));
}

// The hashed directory index: the root information after ".." in logical
// block 0, and the count/limit head and entries of an index table.
struct ext2_dx_root_info {
  le32 reserved_zero;
  unsigned char hash_version;
  unsigned char info_length;
  unsigned char indirect_levels;
  unsigned char unused_flags;
};
struct ext2_dx_countlimit {
  le16 limit;
  le16 count;
};
struct ext2_dx_entry {
  le32 hash;
  le32 block;
};
static_assert(sizeof(ext2_dx_root_info) == 8);
static_assert(sizeof(ext2_dx_countlimit) == 4);
static_assert(sizeof(ext2_dx_entry) == 8);
// Where the root's information and table lie in block 0, and the node's
// table in an index node block.
constexpr unsigned int kDxRootInfoOffset = 24;
constexpr unsigned int kDxRootTableOffset = 32;
constexpr unsigned int kDxNodeTableOffset = 8;

// Extended-attribute blocks.
constexpr std::uint32_t kExtAttrMagic = 0xEA020000;
constexpr unsigned int kExtAttrHeaderSize = 32;
constexpr unsigned int kExtAttrEntryHead = 16;
struct ext2_ext_attr_header {
  le32 h_magic;
  le32 h_refcount;
  le32 h_blocks;
  le32 h_hash;
  unsigned char h_reserved[16];
};
struct ext2_ext_attr_entry {
  unsigned char e_name_len;
  unsigned char e_name_index;
  le16 e_value_offs;
  le32 e_value_block;
  le32 e_value_size;
  le32 e_hash;
};
static_assert(sizeof(ext2_ext_attr_header) == kExtAttrHeaderSize);
static_assert(sizeof(ext2_ext_attr_entry) == kExtAttrEntryHead);

// Reserved inodes, as 0-based indexes.
constexpr unsigned int kBadBlocksIndex = 0;
constexpr unsigned int kRootIndex = 1;
constexpr unsigned int kBootLoaderIndex = 4;
constexpr unsigned int kResizeIndex = 6;
constexpr unsigned int kJournalDefaultIndex = 7;
constexpr unsigned int kRevision0LastReserved = 10;

}  // namespace extfs
