#pragma once

// Placement and checksum rules of ext groups that the imaging processors and
// the ext driver both follow: which groups keep a superblock copy, how many
// blocks at a group's start belong to the superblock and the descriptor
// table (meta_bg placement included), and the CRC-16 of a descriptor. Kept
// as plain functions of the volume's numbers so both sides call one body.

#include "common/fs_formats/ext_format.h"

namespace resizer {

// CRC-16 with the reflected polynomial 0xA001 (the CRC-16/ARC table), no
// final inversion; `crc` is the running value.
unsigned short Crc16Arc(unsigned short crc, const unsigned char* data, unsigned long long size);

// Group 0 and 1 and the powers of 3, 5 and 7 under sparse_super; every
// group without it.
bool ExtGroupHasSuperblock(bool sparseSuper, unsigned int group);

// Blocks at the group's start taken by its superblock copy and descriptor
// blocks (not the reserved descriptor blocks). `descBlocks` is the length of
// the contiguous table (s_first_meta_bg under meta_bg); groups past it keep
// a descriptor block in the first, second and last group of each meta group.
unsigned int ExtGroupSuperAndDescBlocks(unsigned int group, unsigned int descriptorsPerBlock, unsigned int descBlocks,
                                        bool hasSuperblock);

// The reserved descriptor blocks (s_reserved_gdt_blocks) that follow the
// descriptors of a group with a superblock copy in the contiguous table.
unsigned int ExtGroupReservedGdtBlocks(unsigned int group, unsigned int descriptorsPerBlock, unsigned int descBlocks,
                                       bool hasSuperblock, unsigned int reservedGdtBlocks);

// bg_checksum of descriptor `group`: CRC-16 over the UUID, the group number
// (LE32), the descriptor's bytes before bg_checksum and, for 64-byte
// descriptors, its bytes from 32 to `descSize`.
unsigned short ExtGroupDescriptorChecksum(const unsigned char* uuid, unsigned int group,
                                          const extfs::ext2_group_desc& desc, unsigned int descSize, bool is64Bit);

// metadata_csum: every CRC-32C the format keeps, each over exactly the bytes
// e2fsprogs and the kernel cover. The seed is s_checksum_seed under
// metadata_csum_seed, else the CRC of the UUID; a volume without
// metadata_csum needs none of these.
bool ExtHasMetadataCsum(const extfs::ext2_superblock& sb);
std::uint32_t ExtChecksumSeed(const extfs::ext2_superblock& sb);
std::uint32_t ExtSuperblockChecksum(const extfs::ext2_superblock& sb);
// Stores s_checksum when the volume has metadata_csum; else nothing.
void ExtSealSuperblock(extfs::ext2_superblock& sb);
// The low 16 bits of the CRC over the group number and the descriptor
// (`descSize` bytes) with bg_checksum taken as zero.
unsigned short ExtGroupDescriptorCsum32(std::uint32_t seed, unsigned int group, const extfs::ext2_group_desc& desc,
                                        unsigned int descSize);
// A bitmap's CRC (`bytes`: blocks or inodes per group / 8) and where the
// descriptor keeps it (the high half only in descriptors of 64 bytes on).
std::uint32_t ExtBitmapChecksum(std::uint32_t seed, const unsigned char* bitmap, unsigned int bytes);
void ExtSetBitmapChecksums(extfs::ext2_group_desc& desc, unsigned int descSize, std::uint32_t blockBitmap,
                           std::uint32_t inodeBitmap);
void ExtSetBlockBitmapChecksum(extfs::ext2_group_desc& desc, unsigned int descSize, std::uint32_t crc);
void ExtSetInodeBitmapChecksum(extfs::ext2_group_desc& desc, unsigned int descSize, std::uint32_t crc);
// The seed of an inode's own blocks (extent nodes, directory blocks): the
// volume's seed over the inode number and its generation.
std::uint32_t ExtInodeSeed(std::uint32_t seed, unsigned int inodeNumber, std::uint32_t generation);
// An inode record (`inodeSize` bytes, 1-based `inodeNumber`): its checksum,
// and storing it (the high half only where i_extra_isize reaches it).
std::uint32_t ExtInodeChecksum(std::uint32_t seed, unsigned int inodeNumber, const unsigned char* record,
                               unsigned int inodeSize);
void ExtSealInode(std::uint32_t seed, unsigned int inodeNumber, unsigned char* record, unsigned int inodeSize);
bool ExtInodeChecksumHolds(std::uint32_t seed, unsigned int inodeNumber, const unsigned char* record,
                           unsigned int inodeSize);
// The tail of an extent tree block after eh_max entries; false when the
// header leaves it no room (damage: nothing is written).
bool ExtSealExtentBlock(std::uint32_t inodeSeed, unsigned char* block, unsigned int blockSize);
// A directory block: a leaf with its 12-byte tail, or an htree node (the
// root in logical block 0 or an inner node) with its tail after `limit`
// entries. False when the block is neither (nothing written).
bool ExtSealDirectoryBlock(std::uint32_t inodeSeed, unsigned char* block, unsigned int blockSize);
// An extended-attribute block at `blockNumber`.
void ExtSealAttributeBlock(std::uint32_t seed, unsigned long long blockNumber, unsigned char* block,
                           unsigned int blockSize);

// The one check of an extent node's header, which the driver and both
// imaging walks make: the magic, entries within eh_max and eh_max's room
// (12 bytes an entry after the header) within the `room` bytes the node has
// (60 in i_block, a block elsewhere). True when it holds; else false with
// what is wrong in `reason` ("extent header magic 0x0000").
using ExtentHeaderReason = char[64];
bool CheckExtentHeader(const extfs::ext4_extent_header& header, unsigned int room, ExtentHeaderReason& reason);

}  // namespace resizer
