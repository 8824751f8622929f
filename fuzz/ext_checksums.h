#pragma once

// Makes the checksums of an ext volume's superblock and group descriptors
// hold again after mutation (metadata_csum or gdt_csum): a mutated
// superblock almost never keeps its CRC, and a reader that refuses the
// volume there leaves everything it checks behind it unfuzzed. Only bytes
// inside the input's pieces are changed (fuzz/volume_image.h zeroes only
// those for the next input).

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/fs_formats/ext_format.h"
#include "common/fs_formats/ext_layout.h"
#include "fuzz/volume_image.h"

namespace Fuzz {

inline void FixExtChecksums(VolumeImage& image) {
  constexpr std::size_t kAt = 1024;
  if (image.size < kAt + sizeof(extfs::ext2_superblock)) return;
  unsigned char* volume = image.Data();
  extfs::ext2_superblock sb;
  std::memcpy(&sb, volume + kAt, sizeof sb);
  if (sb.s_magic.get() != extfs::kMagic || sb.s_log_block_size.get() > 6 || sb.s_blocks_per_group.get() == 0) return;
  const std::uint32_t ro = sb.s_feature_ro_compat.get();
  const bool metadataCsum = (ro & extfs::kRoCompatMetadataCsum) != 0;
  if (!metadataCsum && (ro & extfs::kRoCompatGdtCsum) == 0) return;
  const bool is64Bit = (sb.s_feature_incompat.get() & extfs::kIncompat64Bit) != 0;
  const std::size_t blockSize = std::size_t{1024} << sb.s_log_block_size.get();
  const unsigned int descSize = is64Bit ? sb.s_desc_size.get() : extfs::kGroupDescSize32;
  if (descSize < extfs::kGroupDescSize32 || descSize > extfs::kGroupDescSize64) return;
  const unsigned long long blocks =
      sb.s_blocks_count_lo.get() | (is64Bit ? static_cast<unsigned long long>(sb.s_blocks_count_hi.get()) << 32 : 0);
  const unsigned long long first = sb.s_first_data_block.get();
  if (blocks <= first) return;
  // Bounded: a seed has a few groups, a mutated count may say billions.
  const unsigned long long groups =
      std::min<unsigned long long>((blocks - first + sb.s_blocks_per_group.get() - 1) / sb.s_blocks_per_group.get(), 8192);
  const std::size_t table = static_cast<std::size_t>(first + 1) * blockSize;
  const std::uint32_t seed = metadataCsum ? resizer::ExtChecksumSeed(sb) : 0;
  for (unsigned int g = 0; g < groups; ++g) {
    const std::size_t at = table + static_cast<std::size_t>(g) * descSize;
    constexpr std::size_t kField = offsetof(extfs::ext2_group_desc, bg_checksum);
    if (at > image.size - descSize || !image.Covers(at + kField, 2)) continue;
    extfs::ext2_group_desc desc{};
    std::memcpy(&desc, volume + at, descSize);
    desc.bg_checksum.set(metadataCsum ? resizer::ExtGroupDescriptorCsum32(seed, g, desc, descSize)
                                      : resizer::ExtGroupDescriptorChecksum(sb.s_uuid, g, desc, descSize, is64Bit));
    std::memcpy(volume + at + kField, reinterpret_cast<const unsigned char*>(&desc) + kField, 2);
  }
  if (metadataCsum && image.Covers(kAt + extfs::kSbChecksumOffset, 4)) {
    resizer::ExtSealSuperblock(sb);
    std::memcpy(volume + kAt + extfs::kSbChecksumOffset,
                reinterpret_cast<const unsigned char*>(&sb) + extfs::kSbChecksumOffset, 4);
  }
}

}  // namespace Fuzz
