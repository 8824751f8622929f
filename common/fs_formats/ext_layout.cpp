// The group placement and descriptor checksum shared by the processors and
// the ext driver.

#include "common/fs_formats/ext_layout.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "common/crc32.h"
#include "common/endian.h"
#include <cstring>

namespace resizer {

namespace ext_layout_cpp { namespace {

constexpr std::array<unsigned short, 256> MakeCrc16Table() {
  std::array<unsigned short, 256> table{};
  for (unsigned int i = 0; i < 256; ++i) {
    unsigned int crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = static_cast<unsigned short>(crc);
  }
  return table;
}

constexpr std::array<unsigned short, 256> kCrc16Table = MakeCrc16Table();

bool IsPowerOf(unsigned int value, unsigned int base) {
  if (value == 0) return false;
  while (value % base == 0) value /= base;
  return value == 1;
}

} }  // namespace ext_layout_cpp

unsigned short Crc16Arc(unsigned short crc, const unsigned char* data, unsigned long long size) {
  for (unsigned long long i = 0; i < size; ++i)
    crc = static_cast<unsigned short>((crc >> 8) ^ ext_layout_cpp::kCrc16Table[(crc ^ data[i]) & 0xFF]);
  return crc;
}

bool ExtGroupHasSuperblock(bool sparseSuper, unsigned int group) {
  if (!sparseSuper || group <= 1) return true;
  return ext_layout_cpp::IsPowerOf(group, 3) || ext_layout_cpp::IsPowerOf(group, 5) || ext_layout_cpp::IsPowerOf(group, 7);
}

unsigned int ExtGroupSuperAndDescBlocks(unsigned int group, unsigned int descriptorsPerBlock, unsigned int descBlocks,
                                        bool hasSuperblock) {
  const unsigned int sb = hasSuperblock ? 1 : 0;
  if (group < static_cast<unsigned long long>(descriptorsPerBlock) * descBlocks) return sb != 0 ? descBlocks + 1 : 0;
  return sb + ((group + 1) % descriptorsPerBlock < 3 ? 1 : 0);
}

unsigned int ExtGroupReservedGdtBlocks(unsigned int group, unsigned int descriptorsPerBlock, unsigned int descBlocks,
                                       bool hasSuperblock, unsigned int reservedGdtBlocks) {
  if (group < static_cast<unsigned long long>(descriptorsPerBlock) * descBlocks && hasSuperblock)
    return reservedGdtBlocks;
  return 0;
}

unsigned short ExtGroupDescriptorChecksum(const unsigned char* uuid, unsigned int group,
                                          const extfs::ext2_group_desc& desc, unsigned int descSize, bool is64Bit) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&desc);
  unsigned short crc = Crc16Arc(0xFFFF, uuid, 16);
  unsigned char number[4];
  Common::StoreLE32(number, group);
  crc = Crc16Arc(crc, number, sizeof number);
  crc = Crc16Arc(crc, bytes, offsetof(extfs::ext2_group_desc, bg_checksum));
  if (is64Bit && descSize > extfs::kGroupDescSize32)
    crc = Crc16Arc(crc, bytes + extfs::kGroupDescSize32, descSize - extfs::kGroupDescSize32);
  return crc;
}

bool ExtHasMetadataCsum(const extfs::ext2_superblock& sb) {
  return (sb.s_feature_ro_compat.get() & extfs::kRoCompatMetadataCsum) != 0;
}

std::uint32_t ExtChecksumSeed(const extfs::ext2_superblock& sb) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&sb);
  if ((sb.s_feature_incompat.get() & extfs::kIncompatCsumSeed) != 0)
    return Common::LoadLE32(bytes + extfs::kSbChecksumSeedOffset);
  return Common::Crc32cRaw(~0u, sb.s_uuid, sizeof sb.s_uuid);
}

std::uint32_t ExtSuperblockChecksum(const extfs::ext2_superblock& sb) {
  return Common::Crc32cRaw(~0u, &sb, extfs::kSbChecksumOffset);
}

void ExtSealSuperblock(extfs::ext2_superblock& sb) {
  if (!ExtHasMetadataCsum(sb)) return;
  Common::StoreLE32(reinterpret_cast<unsigned char*>(&sb) + extfs::kSbChecksumOffset, ExtSuperblockChecksum(sb));
}

unsigned short ExtGroupDescriptorCsum32(std::uint32_t seed, unsigned int group, const extfs::ext2_group_desc& desc,
                                        unsigned int descSize) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&desc);
  unsigned char number[4];
  Common::StoreLE32(number, group);
  std::uint32_t crc = Common::Crc32cRaw(seed, number, sizeof number);
  constexpr unsigned int at = offsetof(extfs::ext2_group_desc, bg_checksum);
  const unsigned char zero[2] = {0, 0};
  crc = Common::Crc32cRaw(crc, bytes, at);
  crc = Common::Crc32cRaw(crc, zero, sizeof zero);
  if (descSize > at + 2) crc = Common::Crc32cRaw(crc, bytes + at + 2, descSize - at - 2);
  return static_cast<unsigned short>(crc & 0xFFFF);
}

std::uint32_t ExtBitmapChecksum(std::uint32_t seed, const unsigned char* bitmap, unsigned int bytes) {
  return Common::Crc32cRaw(seed, bitmap, bytes);
}

void ExtSetBlockBitmapChecksum(extfs::ext2_group_desc& desc, unsigned int descSize, std::uint32_t crc) {
  desc.bg_block_bitmap_csum_lo.set(static_cast<std::uint16_t>(crc));
  if (descSize >= extfs::kGdBitmapCsumHiEnd)
    Common::StoreLE16(reinterpret_cast<unsigned char*>(&desc) + extfs::kGdBlockBitmapCsumHiOffset,
                      static_cast<std::uint16_t>(crc >> 16));
}

void ExtSetInodeBitmapChecksum(extfs::ext2_group_desc& desc, unsigned int descSize, std::uint32_t crc) {
  desc.bg_inode_bitmap_csum_lo.set(static_cast<std::uint16_t>(crc));
  if (descSize >= extfs::kGdBitmapCsumHiEnd)
    Common::StoreLE16(reinterpret_cast<unsigned char*>(&desc) + extfs::kGdInodeBitmapCsumHiOffset,
                      static_cast<std::uint16_t>(crc >> 16));
}

void ExtSetBitmapChecksums(extfs::ext2_group_desc& desc, unsigned int descSize, std::uint32_t blockBitmap,
                           std::uint32_t inodeBitmap) {
  ExtSetBlockBitmapChecksum(desc, descSize, blockBitmap);
  ExtSetInodeBitmapChecksum(desc, descSize, inodeBitmap);
}

std::uint32_t ExtInodeSeed(std::uint32_t seed, unsigned int inodeNumber, std::uint32_t generation) {
  unsigned char number[4];
  Common::StoreLE32(number, inodeNumber);
  std::uint32_t crc = Common::Crc32cRaw(seed, number, sizeof number);
  Common::StoreLE32(number, generation);
  return Common::Crc32cRaw(crc, number, sizeof number);
}

namespace ext_layout_cpp { namespace {

bool InodeHasChecksumHi(const unsigned char* record, unsigned int inodeSize) {
  if (inodeSize <= extfs::kInodeExtraIsizeOffset + 2) return false;
  const unsigned int extra = Common::LoadLE16(record + extfs::kInodeExtraIsizeOffset);
  return extra >= 4 && extfs::kInodeExtraIsizeOffset + extra <= inodeSize;
}

} }  // namespace ext_layout_cpp

std::uint32_t ExtInodeChecksum(std::uint32_t seed, unsigned int inodeNumber, const unsigned char* record,
                               unsigned int inodeSize) {
  const std::uint32_t generation = Common::LoadLE32(record + offsetof(extfs::ext2_inode, i_generation));
  std::uint32_t crc = ExtInodeSeed(seed, inodeNumber, generation);
  const unsigned char zero[2] = {0, 0};
  crc = Common::Crc32cRaw(crc, record, extfs::kInodeChecksumLoOffset);
  crc = Common::Crc32cRaw(crc, zero, sizeof zero);
  constexpr unsigned int afterLo = extfs::kInodeChecksumLoOffset + 2;
  crc = Common::Crc32cRaw(crc, record + afterLo, extfs::kInodeExtraIsizeOffset - afterLo);
  if (inodeSize > extfs::kInodeExtraIsizeOffset) {
    const bool hi = ext_layout_cpp::InodeHasChecksumHi(record, inodeSize);
    crc = Common::Crc32cRaw(crc, record + extfs::kInodeExtraIsizeOffset,
                            extfs::kInodeChecksumHiOffset - extfs::kInodeExtraIsizeOffset);
    constexpr unsigned int afterHi = extfs::kInodeChecksumHiOffset + 2;
    crc = hi ? Common::Crc32cRaw(crc, zero, sizeof zero)
             : Common::Crc32cRaw(crc, record + extfs::kInodeChecksumHiOffset, 2);
    if (inodeSize > afterHi) crc = Common::Crc32cRaw(crc, record + afterHi, inodeSize - afterHi);
  }
  if (!ext_layout_cpp::InodeHasChecksumHi(record, inodeSize)) crc &= 0xFFFF;
  return crc;
}

void ExtSealInode(std::uint32_t seed, unsigned int inodeNumber, unsigned char* record, unsigned int inodeSize) {
  const std::uint32_t crc = ExtInodeChecksum(seed, inodeNumber, record, inodeSize);
  Common::StoreLE16(record + extfs::kInodeChecksumLoOffset, static_cast<std::uint16_t>(crc));
  if (ext_layout_cpp::InodeHasChecksumHi(record, inodeSize))
    Common::StoreLE16(record + extfs::kInodeChecksumHiOffset, static_cast<std::uint16_t>(crc >> 16));
}

bool ExtInodeChecksumHolds(std::uint32_t seed, unsigned int inodeNumber, const unsigned char* record,
                           unsigned int inodeSize) {
  std::uint32_t stored = Common::LoadLE16(record + extfs::kInodeChecksumLoOffset);
  if (ext_layout_cpp::InodeHasChecksumHi(record, inodeSize))
    stored |= static_cast<std::uint32_t>(Common::LoadLE16(record + extfs::kInodeChecksumHiOffset)) << 16;
  return stored == ExtInodeChecksum(seed, inodeNumber, record, inodeSize);
}

bool ExtSealExtentBlock(std::uint32_t inodeSeed, unsigned char* block, unsigned int blockSize) {
  const unsigned long long tail = 12ull + 12ull * Common::LoadLE16(block + offsetof(extfs::ext4_extent_header, eh_max));
  if (tail + 4 > blockSize) return false;
  Common::StoreLE32(block + tail, Common::Crc32cRaw(inodeSeed, block, static_cast<std::size_t>(tail)));
  return true;
}

bool ExtSealDirectoryBlock(std::uint32_t inodeSeed, unsigned char* block, unsigned int blockSize) {
  if (blockSize < 64) return false;
  // A leaf's entries end where its tail begins, as the kernel walks them: an
  // htree root made from a leaf can keep the old tail's bytes past its
  // entries.
  unsigned int at = 0;
  while (at < blockSize - extfs::kDirTailSize) {
    const unsigned int length =
        extfs::DecodeRecLen(static_cast<std::uint16_t>(Common::LoadLE16(block + at + 4)), blockSize);
    if (length < 12 || length > blockSize - at) break;
    at += length;
  }
  const unsigned char* t = block + blockSize - extfs::kDirTailSize;
  if (at == blockSize - extfs::kDirTailSize && Common::LoadLE32(t) == 0 &&
      Common::LoadLE16(t + 4) == extfs::kDirTailSize && t[6] == 0 && t[7] == extfs::kDirTailFileType) {
    Common::StoreLE32(block + blockSize - 4, Common::Crc32cRaw(inodeSeed, block, blockSize - extfs::kDirTailSize));
    return true;
  }
  const unsigned int first = extfs::DecodeRecLen(static_cast<std::uint16_t>(Common::LoadLE16(block + 4)), blockSize);
  unsigned int countOffset = 0;
  if (first == blockSize) {
    countOffset = extfs::kDxNodeTableOffset;
  } else if (first == 12) {
    const unsigned int second =
        extfs::DecodeRecLen(static_cast<std::uint16_t>(Common::LoadLE16(block + 12 + 4)), blockSize);
    if (second != blockSize - 12) return false;
    const unsigned char* info = block + extfs::kDxRootInfoOffset;
    if (Common::LoadLE32(info) != 0 || info[5] != sizeof(extfs::ext2_dx_root_info)) return false;
    countOffset = extfs::kDxRootTableOffset;
  } else {
    return false;
  }
  const unsigned int limit = Common::LoadLE16(block + countOffset);
  const unsigned int count = Common::LoadLE16(block + countOffset + 2);
  const unsigned long long tail = countOffset + 8ull * limit;
  if (count > limit || tail + 8 > blockSize) return false;
  std::uint32_t crc = Common::Crc32cRaw(inodeSeed, block, countOffset + 8ull * count);
  const unsigned char zero[4] = {0, 0, 0, 0};
  crc = Common::Crc32cRaw(crc, block + tail, 4);
  crc = Common::Crc32cRaw(crc, zero, sizeof zero);
  Common::StoreLE32(block + tail + 4, crc);
  return true;
}

void ExtSealAttributeBlock(std::uint32_t seed, unsigned long long blockNumber, unsigned char* block,
                           unsigned int blockSize) {
  // h_checksum is the header's fifth word (h_reserved's first bytes).
  constexpr unsigned int at = offsetof(extfs::ext2_ext_attr_header, h_reserved);
  unsigned char number[8];
  Common::StoreLE64(number, blockNumber);
  std::uint32_t crc = Common::Crc32cRaw(seed, number, sizeof number);
  const unsigned char zero[4] = {0, 0, 0, 0};
  crc = Common::Crc32cRaw(crc, block, at);
  crc = Common::Crc32cRaw(crc, zero, sizeof zero);
  crc = Common::Crc32cRaw(crc, block + at + 4, blockSize - at - 4);
  Common::StoreLE32(block + at, crc);
}

bool CheckExtentHeader(const extfs::ext4_extent_header& header, unsigned int room, ExtentHeaderReason& reason) {
  const unsigned int magic = header.eh_magic.get();
  const unsigned int entries = header.eh_entries.get();
  const unsigned int max = header.eh_max.get();
  if (magic != extfs::kExtentMagic) {
    std::snprintf(reason, sizeof reason, "extent header magic 0x%04x", magic);
  } else if (entries > max) {
    std::snprintf(reason, sizeof reason, "extent header entries %u past its maximum %u", entries, max);
  } else if (12ull * max + 12 > room) {
    std::snprintf(reason, sizeof reason, "extent header maximum %u past the node's %u bytes", max, room);
  } else {
    reason[0] = 0;
    return true;
  }
  return false;
}

}  // namespace resizer
