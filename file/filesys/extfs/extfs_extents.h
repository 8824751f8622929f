#pragma once

// The extent-tree block map of ext4 inodes. The root lives in the inode's
// 60 bytes of i_block; deeper nodes fill whole blocks. ExtentsTree is a
// short-lived view of one node; the walks go down from the root, so no
// state is kept between calls apart from the inode's cache of node blocks.
// A tree is at most kMaxExtentDepth levels below its root and every level
// is exactly one shallower than its parent; anything else is damage.

#include <cstdint>

#include "file/filesys/extfs/extfs_location.h"

namespace extfs {

class ExtentsLocationProcessor : public InodeLocationProcessor {
 public:
  class ExtentsTree;

  explicit ExtentsLocationProcessor(ExtfsDriver& driver) : InodeLocationProcessor(driver) {}

  unsigned long long LogicalBlockLimit() const override { return 1ull << 32; }
  // One block short of the 32-bit range, as the kernel's largest file:
  // e2fsck calls the size of a file that reaches 2^32 blocks wrong.
  unsigned long long FileBlockLimit() const override { return (1ull << 32) - 1; }
  unsigned int GetMaxIndirectionLevel() const override { return 16; }
  void BuildRoot(unsigned char* iblock) override;
  unsigned long long StartBlock(const unsigned char* iblock) override;
  // A hole is reported up to the next extent or to the end of the index
  // range that covers it, never a block at a time.
  unsigned long long Lookup(const unsigned char* iblock, unsigned long long logical, unsigned long long& count,
                            bool& uninitialized, InodeIndirectsCache& cache) override;
  unsigned long long Allocate(unsigned char* iblock, unsigned long long logical, unsigned int& allocated,
                              bool uninitialized, InodeIndirectsCache& cache) override;
  unsigned long long Free(unsigned char* iblock, unsigned long long first, unsigned long long count,
                          InodeIndirectsCache& cache) override;

  // Join a block to an extent when it continues it at either end on both
  // axes, with the same state and room to grow.
  static bool Join(Extent& extent, unsigned long long logical, unsigned long long physical, bool uninitialized);
  // Cuts [first, end) out of an extent: the part before, the part after and
  // the overlapping middle (empty parts have length 0). 0x4000D for
  // first >= end.
  static void Exclude(const Extent& extent, unsigned long long first, unsigned long long end, Extent& before,
                      Extent& after, Extent& middle);
};

}  // namespace extfs
