#pragma once

// The ext4 processor: 64-bit block numbers and descriptors, descriptor
// checksums with uninitialised groups, flex groups, huge files and extent
// trees.

#include <vector>

#include "common/fs_formats/ext_layout.h"
#include "resizer/ext2fs/fs_ext2.h"

namespace resizer {

// Where the extents being remapped lie, for the words of their damage: the
// object ("inode" 12, "extent block" 900) and the partition's byte of its
// first entry (kDamageNoOffset when not known), entries 12 bytes apart.
struct ExtExtentsPlace {
  const char* kind = "extent";
  unsigned long long number = kDamageSingle;
  unsigned long long firstEntry = kDamageNoOffset;
  unsigned long long EntryByte(unsigned long long i) const {
    return firstEntry == kDamageNoOffset ? kDamageNoOffset : firstEntry + 12 * i;
  }
};

class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  // A tree block of an inode as a walk meets it; leaf: an extent-mapped
  // inode's node of depth 0.
  struct IndirectBlockInfo {
    unsigned long long block;
    bool leaf;
  };
  class InodeLocationProcessorEx;
  class ExtentsIndirectsBuilder;

  Ext4fsProcessor();
  ~Ext4fsProcessor() override;

  fs_type FSType() const override { return FsType::kExt4; }
  // Detection: the superblock, then the descriptor table's checksums. A
  // table the kernel would mount only read-only is refused here, where the
  // refusal is shown with the partition it names, rather than at the later
  // check. (A restore's fix-up and a stored record's check read the
  // superblock alone.)
  void ReadSuperblock() override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;

  unsigned long long GetEABlock(const extfs::ext2_inode& inode) const override;
  void SetEABlock(extfs::ext2_inode& inode, unsigned long long block) const override;
  unsigned long long GetBlocksCount(const extfs::ext2_inode& inode) const override;
  unsigned long long GetFirstDataBlock(const extfs::ext2_inode& inode) const override;
  unsigned long long GetFirstIndirectBlock(const extfs::ext2_inode& inode) const override;
  unsigned int DefaultFSOptions() const override { return 0x15056; }
  bool IsMetadataBlock(unsigned long long block) override;
  void TraverseInode(InodeBlocksProcessor& visitor, const extfs::ext2_inode& inode) override;
  bool IsLogBlockSizeInvalid() const override;
  unsigned long long SbGetBlockCount() const override;
  unsigned long long SbGetFreeBlockCount() const override;
  unsigned long long SbGetReservedBlockCount() const override;
  void SbSetBlockCount(unsigned long long count) override;
  void SbSetFreeBlockCount(unsigned long long count) override;
  void SbSetReservedBlockCount(unsigned long long count) override;
  bool IsBlocksPerGroupInvalid() const override;
  bool IsInodesPerGroupInvalid() const override;
  bool IsAnyFeatureUnsupported() const override;
  void CheckFileSystemFeatures() override;
  void SetFileSystemOptions() override;
  void ReadGroupDescrs() override;
  void RereadGroupDescrs() override;
  void PrepareGroupDescrsWrite() override;
  bool MarksUnusedInodeTablesUninit() const override { return IsCksumGD(); }
  unsigned int FlexBGgroupSize() const override;
  unsigned short GroupDescriptorSize() const override;
  bool IsGroupInodeDataUninit(unsigned int group) const override;
  bool IsGroupBlockDataUninit(unsigned int group) const override;
  bool IsGroupInodeTableZeroed(unsigned int group) const override;
  unsigned int GroupItableUnused(unsigned int group) const override;
  unsigned long long GroupBlockBitmap(unsigned int group) const override;
  unsigned long long GroupInodeBitmap(unsigned int group) const override;
  unsigned long long GroupInodeTableBegin(unsigned int group) const override;
  void SetGroupBlockBitmap(unsigned int group, unsigned long long block) override;
  void SetGroupInodeBitmap(unsigned int group, unsigned long long block) override;
  void SetGroupInodeTableBegin(unsigned int group, unsigned long long block) override;
  unsigned int GroupFreeBlocksCount(unsigned int group) const override;
  unsigned int GroupFreeInodesCount(unsigned int group) const override;
  unsigned int GroupUsedDirsCount(unsigned int group) const override;
  void SetGroupFreeBlocksCount(unsigned int group, unsigned int count) override;
  void SetGroupFreeInodesCount(unsigned int group, unsigned int count) override;
  void SetGroupUsedDirsCount(unsigned int group, unsigned int count) override;

  bool Is64BitGD() const { return (m_options & ExtOption::k64Bit) != 0; }
  // metadata_csum (CRC-32C of every metadata structure) is read from the
  // superblock, not kept among the options an archive stores: it brings the
  // descriptors' uninit flags as the older group checksums do.
  bool IsMetadataCsum() const { return m_carryMetadataCsum || (m_sb != nullptr && ExtHasMetadataCsum(Sb())); }
  bool IsCksumGD() const { return (m_options & ExtOption::kGdtCsum) != 0 || IsMetadataCsum(); }
  void SetGroupItableUnused(unsigned int group, unsigned int count);
  unsigned short CalculateGroupDescriptorChecksum(unsigned int group, const extfs::ext2_group_desc& desc) const;
  void VerifyGroupDescrsChecksum() const;
  void VerifyGroupDescrs() const;
  const ExtExtents& GetFlexMetadata(unsigned int flex);
  unsigned int CalcInodeWrites(const unsigned int* sortedIndexes, unsigned int count) const;
  // `node` is block `block` of the tree (kNoNodeBlock: the root in the
  // inode), named in the words of the damage found there.
  static constexpr unsigned long long kNoNodeBlock = ~0ull;
  void TraverseInodeExt(InodeBlocksProcessor& visitor, const unsigned char* node, unsigned long long block,
                        unsigned int& depth, unsigned int level);

  bool HugeFileSeen() const { return m_hugeFileSeen; }
  void SetInodesWithUninitData(const unsigned long long* inodes, unsigned int count) override;
  void FreeKnownUninitializedData() override;
  void ResetLayoutCaches() override { m_flexCache.clear(); }
  void PrepareInodeForIncrementalHash(void* record, unsigned int size) const override;
  void FreeInodeUninitializedExtents(unsigned int index);

  // Resizing with extent trees.
  unsigned long long DiskBlockToInodeBlock(unsigned long long block) override;
  void AddIndirectBlock(unsigned long long block, const extfs::ext2_inode& inode) override;
  unsigned long long FindFragmentedInodes() override;
  void FixAfterResize() override;
  void SealMetadataChecksums() override;
  void RecalcResizeReserveEstimate(unsigned int indexBlocks, unsigned long long dataBlocks,
                                   const extfs::ext2_inode& inode) override;
  unsigned long long ResizeReserveEstimate() const override { return m_resizeReserve; }
  // The most that estimate can be for a volume known only by the counts a
  // record keeps (its blocks in use, files, directories and links).
  unsigned long long ResizeReserveBound() const;
  void UpdateInode(extfs::ext2_inode* inode, unsigned int sourceInode) override;
  void UpdateIndirect(unsigned long long block, void* data) override;
  void BuildInodeIndirects(extfs::ext2_inode& inode, const ExtExtents& extents, const unsigned long long* blocks,
                           unsigned int count, bool suppressWrites) override;
  unsigned int MaxTotalBlockCount(unsigned int dataBlocks) override;
  unsigned int TotalBlockCount(const ExtExtents& extents) override;
  using Ext2fsProcessor::TotalBlockCount;

  // Destination inodes whose trees are rebuilt after the copy, ascending.
  const std::vector<unsigned int>& FragmentedInodes() const { return m_fragmented; }
  bool IsInodeFragmented(unsigned int inode) const;
  using ExtentsPlace = ExtExtentsPlace;
  // An extent of no blocks is damage of the place's entry `entry`.
  void RemapExtent(const ExtExtent& extent, ExtExtents& out, const ExtentsPlace& place = {},
                   unsigned long long entry = 0) const;
  // The index of the first item that split, or the item count.
  unsigned int RemapExtentCollection(const ExtExtents& in, ExtExtents& out, const ExtentsPlace& place = {}) const;
  void UpdateExtents(extfs::ext4_extent_header* node, unsigned int size, const ExtentsPlace& place = {}) const;
  // The extent root in the record of inode `index` (0-based).
  ExtentsPlace RootPlace(unsigned int index) const;
  // With `overflow`, also whether a leaf block would hold more remapped runs
  // than it has room for.
  void GetInodeLocationEx(ExtExtents& out, const void* record, std::vector<IndirectBlockInfo>& treeBlocks,
                          bool* overflow = nullptr);

 private:
  void MarkDirty() {
    if (IsCksumGD()) m_descDirty = true;
  }
  void CheckBlockValue(unsigned long long block) const;

  // Remapped runs of a node of depth 0 beyond its room; false for an index
  // node or a node that is no valid header.
  bool NodeOverflows(const unsigned char* node, unsigned int size) const;
  unsigned long long RemappedRunCount(const ExtExtent& extent) const;

  // What the rebuild of a fragmented inode needs: its remapped runs and its
  // tree blocks as destination blocks, in traversal order.
  struct FragmentedTree {
    unsigned int inode;
    ExtExtents extents;
    std::vector<unsigned long long> treeBlocks;
  };
  std::vector<unsigned int> m_fragmented;
  std::vector<FragmentedTree> m_fragmentedTrees;
  Bitmap m_blockMapIndirects;  // empty until the first block-mapped inode
  bool m_hugeFileSeen = false;
  bool m_descDirty = false;
  std::vector<ExtExtents> m_flexCache;
  // A copy: the caller's array may be gone before the bitmap is made.
  std::vector<unsigned long long> m_uninitInodes;
};

// Tree blocks that `n` extents need when packed; depth: the tree's depth.
unsigned int Extents2Blocks(unsigned long long n, unsigned int blockSize, unsigned int& depth);
unsigned int Extents2Blocks(unsigned long long n, unsigned int blockSize);

class Ext4fsProcessor::ExtentsIndirectsBuilder : public IndirectsBuilder {
 public:
  ExtentsIndirectsBuilder(Ext2fsProcessor& processor, extfs::ext2_inode& inode, const ExtExtents& extents,
                          bool suppressWrites);
  unsigned int CalculateRequiredBlocks() override;
  void Build(const unsigned long long* blocks, unsigned int count) override;

 private:
  unsigned int m_extentCount = 0;
  unsigned int m_depth = 0;
};

}  // namespace resizer
