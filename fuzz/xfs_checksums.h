#pragma once

// Makes the CRCs of a version-5 XFS volume hold again after mutation: a
// mutated block almost never keeps its CRC, and a reader that stops at the
// CRC leaves everything it checks behind it unfuzzed. Only the input's
// pieces are looked at (the zeros between them hold no header): the
// superblock by its place, the group headers, inodes, directory, block-map,
// btree and link blocks by their magic at their alignment, each over the
// length the reader checks it by.

#include <cstddef>
#include <cstdint>

#include "common/endian.h"
#include "fuzz/volume_image.h"
#include "resizer/xfs/xfs_format.h"

namespace Fuzz {

inline void FixXfsChecksums(VolumeImage& image) {
  namespace xfs = resizer::xfs;
  unsigned char* volume = image.Data();
  if (image.size < sizeof(xfs::RawSuperblock) + 48) return;
  xfs::Superblock sb;
  if (!sb.DecodeFrom(volume, image.size) || sb.magic != xfs::kSuperblockMagic || (sb.version & 0xF) != 5) return;
  const std::size_t sector = sb.sectorSize;
  const std::size_t block = sb.blockSize;
  const std::size_t inode = sb.inodeSize;
  const std::size_t dirBlock = sb.directoryBlockLog < 8 ? block << sb.directoryBlockLog : 0;
  if (sector < 512 || sector > 32768 || block < 512 || block > 65536 || inode < 256 || inode > block) return;
  auto fix = [&](std::size_t at, std::size_t bytes, std::size_t crcOffset) {
    if (bytes < crcOffset + 4 || at > image.size || bytes > image.size - at || !image.Covers(at + crcOffset, 4)) return;
    Common::StoreLE32(volume + at + crcOffset, xfs::ChecksumOf(volume + at, bytes, crcOffset));
  };
  // Inodes first: a block's CRC never covers one.
  for (const auto& [start, length] : image.Pieces()) {
    for (std::size_t at = (start + 255) / 256 * 256; at + 4 <= start + length; at += 256) {
      const unsigned char* p = volume + at;
      const std::uint32_t magic = Common::LoadBE32(p);
      if (at % inode == 0 && Common::LoadBE16(p) == xfs::kInodeMagic && p[4] == 3) {
        fix(at, inode, xfs::kInodeCrcOffset);
      } else if (at % sector == 0 && magic == xfs::kAgfMagic) {
        fix(at, sector, xfs::kAgfCrcOffset);
      } else if (at % sector == 0 && magic == xfs::kAgiMagic) {
        fix(at, sector, xfs::kAgiCrcOffset);
      } else if (at % sector == 0 && magic == xfs::kAgflMagic) {
        fix(at, sector, xfs::kAgflCrcOffset);
      } else if (at % block != 0) {
        continue;
      } else if (magic == xfs::kDirBlockMagicV5 || magic == xfs::kDirDataMagicV5) {
        fix(at, dirBlock, xfs::kDirCrcOffsetV5);
      } else if (magic == xfs::kBmapBlockMagicV5) {
        fix(at, block, xfs::kBmapCrcOffsetV5);
      } else if (magic == xfs::kSymlinkMagic) {
        fix(at, block, xfs::kSymlinkCrcOffset);
      } else if (magic == xfs::kBnoBlockMagicV5 || magic == xfs::kCntBlockMagicV5 || magic == xfs::kInoBlockMagicV5 ||
                 magic == xfs::kFinoBlockMagicV5 || magic == xfs::kRmapBlockMagic ||
                 magic == xfs::kRefcountBlockMagic) {
        fix(at, block, xfs::kBtreeCrcOffsetV5);
      }
    }
  }
  // The superblock last: its sector may hold nothing else.
  fix(0, sector, xfs::kSuperblockCrcOffset);
}

}  // namespace Fuzz
