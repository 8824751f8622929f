// metadata_csum after a resize or a filtered restore: every structure the
// format checksums, sealed again from what is on the disk once every other
// write is done. Inodes move and are renumbered, blocks move, entries and
// bitmaps change: one pass over what is in use is simpler to keep right than
// a checksum at each of those writes, and reads what e2fsck's first passes
// read.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/fs_formats/ext_layout.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace resizer {

namespace fs_ext4_csum_cpp { namespace {

// The blocks of one inode that carry its seed: extent-tree nodes below the
// root and, for a directory, its initialised data blocks.
class SealBlocks : public Ext2fsProcessor::InodeBlocksProcessor {
 public:
  SealBlocks(bool extents, bool directory) : m_extents(extents), m_directory(directory) {}

  void ProcessBlock(unsigned long long block, const void* data) override {
    if (data != nullptr) {
      if (m_extents) treeBlocks.push_back(block);
      return;
    }
    if (m_directory) dataRuns.push_back({block, 1});
  }
  void ProcessBlocks(unsigned long long first, unsigned int count, bool uninitialized) override {
    if (m_directory && !uninitialized) dataRuns.push_back({first, count});
  }

  struct Run {
    unsigned long long first;
    unsigned long long count;
  };
  std::vector<unsigned long long> treeBlocks;
  std::vector<Run> dataRuns;

 private:
  bool m_extents;
  bool m_directory;
};

bool TestBit(const unsigned char* bits, unsigned long long i) { return (bits[i >> 3] >> (i & 7) & 1) != 0; }

} }  // namespace fs_ext4_csum_cpp

void Ext4fsProcessor::SealMetadataChecksums() {
  if (!IsMetadataCsum()) return;
  const std::uint32_t seed = ExtChecksumSeed(Sb());
  const unsigned int bs = m_blockSize;
  AlignedBuffer work;
  work.Allocate(3ull * bs, std::max(sectorSize, 8u));
  unsigned char* bits = work.Data();
  unsigned char* table = bits + bs;
  unsigned char* block = table + bs;
  auto readBlock = [&](unsigned long long b, unsigned char* into) {
    if (b >= blockCount)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "block", b, kDamageNoOffset, "past the volume's %llu blocks",
                                    blockCount);
    Read(b * blockSectors, blockSectors, into);
  };
  auto writeBlock = [&](unsigned long long b, const unsigned char* from) {
    Write(b * blockSectors, blockSectors, from);
  };

  const unsigned int descSize = GroupDescriptorSize();
  for (unsigned int g = 0; g < m_groups; ++g) {
    // The block bitmap's CRC; an uninitialised group's bitmap is never read.
    if (!IsGroupBlockDataUninit(g)) {
      readBlock(GroupBlockBitmap(g), block);
      ExtSetBlockBitmapChecksum(Desc(g), descSize, ExtBitmapChecksum(seed, block, m_blocksPerGroup / 8));
    }
    if (IsGroupInodeDataUninit(g)) continue;
    readBlock(GroupInodeBitmap(g), bits);
    ExtSetInodeBitmapChecksum(Desc(g), descSize, ExtBitmapChecksum(seed, bits, m_inodesPerGroup / 8));
    const unsigned long long tableStart = GroupInodeTableBegin(g);
    for (unsigned int tb = 0; tb < m_inodeTableBlocks; ++tb) {
      const unsigned int firstInGroup = tb * m_inodesPerBlock;
      bool any = false;
      for (unsigned int i = 0; i < m_inodesPerBlock && !any; ++i) any = fs_ext4_csum_cpp::TestBit(bits, firstInGroup + i);
      if (!any) continue;
      readBlock(tableStart + tb, table);
      for (unsigned int i = 0; i < m_inodesPerBlock; ++i) {
        if (!fs_ext4_csum_cpp::TestBit(bits, firstInGroup + i)) continue;
        const unsigned int index = g * m_inodesPerGroup + firstInGroup + i;
        unsigned char* record = table + static_cast<std::size_t>(i) * m_inodeSize;
        ExtSealInode(seed, index + 1, record, m_inodeSize);
        const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record);
        if (inode.i_links_count.get() == 0 && index >= m_lastReservedInode) continue;
        const std::uint32_t mode = inode.i_mode.get() & 0xF000u;
        const std::uint32_t inodeSeed = ExtInodeSeed(seed, index + 1, inode.i_generation.get());
        const unsigned long long ea = GetEABlock(inode);
        if (ea != 0 && ea < blockCount) {
          readBlock(ea, block);
          if (Common::LoadLE32(block) == extfs::kExtAttrMagic) {
            ExtSealAttributeBlock(seed, ea, block, bs);
            writeBlock(ea, block);
          }
        }
        const bool extents = (inode.i_flags.get() & extfs::kInodeExtents) != 0;
        const bool directory = mode == 0x4000u;
        if (!extents && !directory) continue;
        if (mode == 0xA000u && !HasDataBlocks(inode)) continue;  // a fast symlink's text
        fs_ext4_csum_cpp::SealBlocks walk(extents, directory);
        const WalkedInodeScope walked(*this, index);
        TraverseInode(walk, inode);
        for (const unsigned long long b : walk.treeBlocks) {
          readBlock(b, block);
          if (ExtSealExtentBlock(inodeSeed, block, bs)) writeBlock(b, block);
        }
        for (const auto& run : walk.dataRuns)
          for (unsigned long long k = 0; k < run.count; ++k) {
            readBlock(run.first + k, block);
            if (ExtSealDirectoryBlock(inodeSeed, block, bs)) writeBlock(run.first + k, block);
          }
      }
      writeBlock(tableStart + tb, table);
    }
  }

  // The descriptors now hold the bitmaps' CRCs: their own CRCs, then every
  // superblock and descriptor copy.
  m_descDirty = true;
  PrepareGroupDescrsWrite();
  AlignedBuffer copies;
  copies.Allocate((static_cast<std::size_t>(m_descBlocks) + 2) * bs, std::max(sectorSize, 8u));
  if (m_firstDataBlock == 0 && m_bootArea.Data() == nullptr) {
    // The primary shares its block with the boot area, which stays.
    Read(0, blockSectors, block);
    m_bootArea.Allocate(extfs::kBootAreaSize, 8);
    std::memcpy(m_bootArea.Data(), block, extfs::kBootAreaSize);
  }
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned int n = PrepareSuperblock(g, copies.Data());
    if (n > 0) Write(GroupStart(g) * blockSectors, static_cast<unsigned long long>(n) * blockSectors, copies.Data());
  }
}

}  // namespace resizer
