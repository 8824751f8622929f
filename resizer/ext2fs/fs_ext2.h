#pragma once

// The ext2 and ext3 processors and everything the ext family shares: the
// superblock and its checks, the group descriptors and the placement of
// superblock copies, descriptor tables, bitmaps and inode tables, the inode
// visitors with the walks over block maps, and the journal-aware block read
// through which every metadata read passes.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "common/tree.h"
#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/bitmap_views.h"
#include "resizer/block_copy.h"
#include "resizer/block_remap.h"
#include "resizer/errors.h"
#include "common/fs_formats/ext_format.h"
#include "common/fs_formats/extent_collection.h"
#include "resizer/fs_processor.h"

namespace resizer {

using ExtExtent = ExtentDetail<unsigned long long>;
using ExtExtents = ExtentCollectionDetail<unsigned long long, ExtentError>;

// The option bits: the file system's features that matter to the processors.
namespace ExtOption {
constexpr unsigned int kSparseSuper = 0x00002;
constexpr unsigned int kFiletype = 0x00004;
constexpr unsigned int kLargeFile = 0x00008;
constexpr unsigned int kExtAttr = 0x00010;
constexpr unsigned int kDirPrealloc = 0x00020;
constexpr unsigned int kDirIndex = 0x00040;
constexpr unsigned int kMetaBg = 0x00080;
constexpr unsigned int kResizeInode = 0x00100;
constexpr unsigned int kHugeFile = 0x00800;
constexpr unsigned int kGdtCsum = 0x01000;
constexpr unsigned int kDirNlink = 0x02000;
constexpr unsigned int kExtents = 0x04000;
constexpr unsigned int k64Bit = 0x08000;
constexpr unsigned int kFlexBg = 0x10000;
constexpr unsigned int kExtraIsize = 0x20000;
}  // namespace ExtOption

// The processor-specific area of the partition parameters.
struct ExtSavedInformation {
  unsigned long long highestUsedSectors = 0;
  unsigned long long requiredBlocks = 0;
  unsigned long long journalTotalBlocks = 0;
  bool largeFile = false;
  bool hugeFile = false;
  // Blocks a resize holds back for extent trees that grow as their runs
  // move: the resize itself counts them, so a plan from this record must.
  // Known after a check (`resizeReserveKnown`); images keep no record of
  // it, and a plan from one bounds it from the counts they keep.
  unsigned long long resizeReserveBlocks = 0;
  bool resizeReserveKnown = false;

  static constexpr unsigned int kBytes = 35;
  void EncodeTo(unsigned char* area) const;
  void DecodeFrom(const unsigned char* area);
};

class Ext2fsProcessor : public FSProcessor {
 public:
  class InodeBlocksProcessor;
  class InodeProcessor;
  class FastCheckInodeProcessor;
  class DirectoryCheckInodeProcessor;
  class FullCheckInodeProcessor;
  class FreeBlocksInodeProcessor;
  class FreeLeafsInodeProcessor;
  class InodeLocationProcessor;
  class FixCheckInodeProcessor;
  class IncrementalHashInodeProcessorBase;
  class IncrementalHashInodeProcessor;
  class TraverseInodeProcessor;
  class FileInfo;
  // The placement plan of a resize and the builders of new block maps.
  class UsedInodeBlocksBitmap;
  class InodeBlocksBitmap;
  class DataBlocksBitmap;
  class RenumberedInodeBitmap;
  struct ResizePlan;
  class IndirectsBuilder;
  class LegacyIndirectsBuilder;

  // Half-open block ranges [start, end), grown at either end of the last.
  class RangeCollection {
   public:
    struct Range {
      unsigned long long start;
      unsigned long long end;
    };
    void Add(unsigned long long block);
    // Any block already set in `bitmap` is an invalid block list.
    // Marks the ranges in `bitmap`; a block marked already is damage of
    // inode `index`, the owner of the ranges.
    void CopyToBitmap(Bitmap& bitmap, const Ext2fsProcessor& fs, unsigned int index) const;
    const std::vector<Range>& Ranges() const { return m_ranges; }

   private:
    std::vector<Range> m_ranges;
  };

  // A signed count per index: no entry for 0 and 1, which the bitmap holds.
  class LinkCounter {
   public:
    // Not counted: who adds references first reads this and adds nothing.
    static constexpr int kSentinel = static_cast<int>(0x80000000u);

    void Reset(unsigned long long range) {
      m_bits.Init(range, 0);
      m_items.clear();
    }
    void Release() {
      m_bits.Init(0, 0);
      m_items.clear();
    }
    int operator[](unsigned long long index) const;
    // Adds modulo 2^32, as the counts of a damaged volume may wrap.
    void Add(unsigned long long index, int delta);
    void Set(unsigned long long index, int value);
    const Bitmap& Bits() const { return m_bits; }

   private:
    Bitmap m_bits;
    std::unordered_map<unsigned long long, int> m_items;
  };

  // One inode waiting in the directory-tree traversal, ordered by the block
  // it needs read next (0: none, it can go on at once).
  struct InodeInfo : Common::TreeNode {
    unsigned long long key = 0;
    unsigned int index = 0;
    unsigned int parent = 0;
    unsigned char type = 0;  // the directory entry's file type byte
    unsigned int result = 3;  // the filter's answer; 3: not asked yet
    std::vector<unsigned char> record;  // empty: not loaded
    bool hasPath = false;  // the reserved inodes have none
    Common::WString path;
  };
  struct CompareInodeInfo {
    bool operator()(const InodeInfo& a, const InodeInfo& b) const { return a.key < b.key; }
    bool operator()(const InodeInfo& a, unsigned long long key) const { return a.key < key; }
    bool operator()(unsigned long long key, const InodeInfo& a) const { return key < a.key; }
  };
  // An excluded directory waiting to learn whether anything below it is
  // included.
  struct DirectoryInfo : Common::TreeNode {
    unsigned int index = 0;
    unsigned char hash[16] = {};
    unsigned int parent = 0;
    unsigned int pending = 0;
    unsigned long long ea = 0;
    RangeCollection ranges;
  };
  struct CompareDirectoryInfo {
    bool operator()(const DirectoryInfo& a, const DirectoryInfo& b) const { return a.index < b.index; }
    bool operator()(const DirectoryInfo& a, unsigned int index) const { return a.index < index; }
    bool operator()(unsigned int index, const DirectoryInfo& a) const { return index < a.index; }
  };

  // Inode indexes; Find works after Sort.
  class InodeList {
   public:
    void Add(unsigned int index) { m_items.push_back(index); }
    void Sort();
    bool Find(unsigned int index) const;
    unsigned int Get(unsigned int i) const;
    unsigned int Count() const { return static_cast<unsigned int>(m_items.size()); }
    void Clear() { m_items.clear(); }

   private:
    std::vector<unsigned int> m_items;
  };

  // How the inode in-use bitmap sees the inode a pass walks.
  enum UseType : unsigned int { kUseFree = 0, kUseInUse = 1, kUseOrphan = 2 };

  Ext2fsProcessor();
  ~Ext2fsProcessor() override;

  fs_type FSType() const override { return FsType::kExt2; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void GetBitmap(Bitmap& bitmap) override;
  const char* CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) override;
  void GetBitmapSnapshot(Bitmap& bitmap) override;
  void GetJournaledBlocks(NumberArray& blocks) override;
  JournalReplayDisk* VirtualJournalReplay() override;
  void SetFileFilterBitmap(const Bitmap& filter) override;
  void GetFilterBitmap(Bitmap& out) override;
  void FixAfterRestore(const FormatParameters& format) override;
  void GetIncrementalHash(Bitmap& hashedInodes, AlignedBuffer& digests, Bitmap& unchangedBlocks) override;
  void TraverseDirectoryTree(BackupFileFilter* filter, unsigned int partitionId, bool deferred) override;
  void GetFSMetaBitmap(Bitmap& out) override;
  void SetVolumeLabel(const FormatParameters& format) override;

  // The layout of a new or resized volume. False: the inode tables and the
  // required blocks cannot both fit.
  bool DoCalculateParameters(const FormatParameters& format, unsigned int bytesPerInode);
  // The superblock image and descriptor table of the calculated layout, with
  // every group's bitmaps and inode table placed.
  void InitSuperblock();
  // The journal's blocks (of a new journal), the primary superblock and
  // descriptors, and every copy; checks the sectors written.
  void WriteControlStructures();
  // On the source: copies it into `destination`, whose layout is calculated.
  void ResizeTo(Ext2fsProcessor& destination);

  // Inode fields whose form differs between the classes. An inode record is
  // inode-size bytes; the type names its first 128.
  virtual unsigned long long GetEABlock(const extfs::ext2_inode& inode) const;
  virtual void SetEABlock(extfs::ext2_inode& inode, unsigned long long block) const;
  // File-system blocks the inode occupies, from its 512-byte count.
  virtual unsigned long long GetBlocksCount(const extfs::ext2_inode& inode) const;
  virtual unsigned long long GetFirstDataBlock(const extfs::ext2_inode& inode) const;
  virtual unsigned long long GetFirstIndirectBlock(const extfs::ext2_inode& inode) const;
  virtual unsigned int DefaultFSOptions() const { return 0x46; }
  virtual bool IsMetadataBlock(unsigned long long block);
  virtual void TraverseInode(InodeBlocksProcessor& visitor, const extfs::ext2_inode& inode);
  virtual bool IsLogBlockSizeInvalid() const;
  virtual unsigned long long SbGetBlockCount() const;
  virtual unsigned long long SbGetFreeBlockCount() const;
  virtual unsigned long long SbGetReservedBlockCount() const;
  virtual void SbSetBlockCount(unsigned long long count);
  virtual void SbSetFreeBlockCount(unsigned long long count);
  virtual void SbSetReservedBlockCount(unsigned long long count);
  virtual bool IsBlocksPerGroupInvalid() const;
  virtual bool IsInodesPerGroupInvalid() const;
  virtual bool IsAnyFeatureUnsupported() const;
  virtual void CheckFileSystemFeatures();
  virtual void SetFileSystemOptions();
  // Required blocks := blocks in use minus the metadata; answers the
  // metadata blocks.
  virtual unsigned long long CalculateReqBlocks();
  virtual void RereadSuperblock();
  virtual void ReadGroupDescrs();
  virtual void RereadGroupDescrs();
  virtual void PrepareGroupDescrsWrite() {}
  // Whether PrepareGroupDescrsWrite marks a group of no inode in use as
  // one whose inodes were never initialised: then nothing reads its table.
  virtual bool MarksUnusedInodeTablesUninit() const { return false; }
  virtual unsigned int FlexBGgroupSize() const { return 1; }
  virtual unsigned short GroupDescriptorSize() const { return extfs::kGroupDescSize32; }
  virtual void CheckResizeInode(const extfs::ext2_inode& inode);
  virtual void AddIndirectBlock(unsigned long long block, const extfs::ext2_inode& inode);
  // Resizing: the slots that extent trees change.
  virtual unsigned long long FindFragmentedInodes() { return 0; }
  virtual void FixAfterResize() {}
  // Under metadata_csum, after every other write of a resize or a filtered
  // restore: the CRC of each inode in use, its extent-tree, directory and
  // attribute blocks, each bitmap, descriptor and superblock copy, written
  // anew. A volume without it needs nothing.
  virtual void SealMetadataChecksums() {}
  virtual void RecalcResizeReserveEstimate(unsigned int /*indexBlocks*/, unsigned long long /*dataBlocks*/,
                                           const extfs::ext2_inode& /*inode*/) {}
  virtual unsigned long long ResizeReserveEstimate() const { return 0; }
  virtual void UpdateInode(extfs::ext2_inode* inode, unsigned int sourceInode);
  virtual void UpdateIndirect(unsigned long long block, void* data);
  virtual void BuildInodeIndirects(extfs::ext2_inode& inode, const ExtExtents& extents, const unsigned long long* blocks,
                                   unsigned int count, bool suppressWrites);
  virtual unsigned int MaxTotalBlockCount(unsigned int dataBlocks);
  virtual unsigned int TotalBlockCount(const ExtExtents& extents);
  // The index of `block` among all groups' inode-table blocks, or all ones.
  virtual unsigned long long DiskBlockToInodeBlock(unsigned long long block);
  virtual void FreeKnownUninitializedData() {}
  // Drops what was derived from the descriptors of a layout being replaced.
  virtual void ResetLayoutCaches() {}
  // The record as the incremental hash sees it: without its access time.
  virtual void PrepareInodeForIncrementalHash(void* record, unsigned int size) const;
  virtual bool IsGroupInodeDataUninit(unsigned int group) const;
  virtual bool IsGroupBlockDataUninit(unsigned int group) const;
  virtual bool IsGroupInodeTableZeroed(unsigned int group) const;
  // Inode slots at the end of the group's table that were never written
  // (lazily initialised tables); 0 without descriptor checksums.
  virtual unsigned int GroupItableUnused(unsigned int group) const;
  virtual unsigned long long GroupBlockBitmap(unsigned int group) const;
  virtual unsigned long long GroupInodeBitmap(unsigned int group) const;
  virtual unsigned long long GroupInodeTableBegin(unsigned int group) const;
  virtual void SetGroupBlockBitmap(unsigned int group, unsigned long long block);
  virtual void SetGroupInodeBitmap(unsigned int group, unsigned long long block);
  virtual void SetGroupInodeTableBegin(unsigned int group, unsigned long long block);
  virtual unsigned int GroupFreeBlocksCount(unsigned int group) const;
  virtual unsigned int GroupFreeInodesCount(unsigned int group) const;
  virtual unsigned int GroupUsedDirsCount(unsigned int group) const;
  virtual void SetGroupFreeBlocksCount(unsigned int group, unsigned int count);
  virtual void SetGroupFreeInodesCount(unsigned int group, unsigned int count);
  virtual void SetGroupUsedDirsCount(unsigned int group, unsigned int count);

  // Placement.
  // The first block of group `group`.
  unsigned long long GroupStart(unsigned int group) const {
    return m_firstDataBlock + static_cast<unsigned long long>(group) * m_blocksPerGroup;
  }
  bool ContainsSuperblock(unsigned int group) const;
  static unsigned int SuperblocksCount(unsigned int options, unsigned int groups);
  unsigned int ReservedBlocksInGroup(unsigned int group) const;
  unsigned int ReservedGdtBlocksInGroup(unsigned int group) const;
  unsigned long long MetadataBlocks() const;
  unsigned long long InodeToBlock(unsigned int index) const;
  // The blocks that start `group` (superblock copy, descriptors) into
  // `buffer` of descriptor blocks + 1 blocks; answers how many.
  unsigned int PrepareSuperblock(unsigned int group, unsigned char* buffer);

  // Inode walking.
  bool HasDataBlocks(const extfs::ext2_inode& inode) const;
  void TraverseInodeInd(InodeBlocksProcessor& visitor, const unsigned char* entries, unsigned int level);
  // Reads the record of inode `index` (inode-size bytes) through the journal.
  void ReadInode(unsigned int index, unsigned char* record);

  // Control structures and the used blocks.
  void BuildMetadataBitmap();
  void BuildDefaultBlockBitmap(unsigned int group, unsigned char* buffer);
  void ReadGroupBlockBitmap(unsigned int group, unsigned char* buffer);
  void ReadGroupInodeBitmap(unsigned int group, unsigned char* buffer);
  void FreeRedundantBlocks();
  // Whether the block at `group`'s start already holds this volume's
  // superblock copy for that group (read into `scratch`, one block).
  bool HoldsOwnBackupSuperblock(unsigned int group, unsigned char* scratch);
  void FreeInodeBlocks(unsigned int index, unsigned long long expectedBlocks, bool leafsOnly);
  // The repair after a restore: the record of inode `index` as the
  // included inodes leave it (zeroed when excluded, links lowered by the
  // correction the checks left).
  void UpdateFilteredInode(unsigned int index, extfs::ext2_inode* record);
  // The inode's data runs, checked against the volume.
  void GetInodeLocation(ExtExtents& out, const extfs::ext2_inode& inode);
  unsigned int TotalBlockCount(const unsigned long long* blocks, unsigned int count);

  // Resizing, on the source processor. Each processor's block b sits at
  // b + its axis offset on the axis both share.
  void SetAxisOffset(unsigned long long offset) { m_axisOffset = offset; }
  unsigned long long AxisOffset() const { return m_axisOffset; }
  // Takes the superblock copies, descriptors, bitmaps and inode tables out
  // of the owned data: they are laid out afresh, not copied.
  void RemoveMetadataFromOwned();
  // The placement plan onto `destination`, which must outlive it.
  void BuildResizePlan(Ext2fsProcessor& destination);
  void ReleaseResizePlan();
  bool HasResizePlan() const { return m_plan != nullptr; }
  Ext2fsProcessor& ResizeDestination() const;
  enum class PlanSet { DI, II, ID, DU, IU, FD, FI };
  unsigned long long PlanCount(PlanSet set) const;
  // The axis position of the (n + 1)-th member, or all ones.
  unsigned long long PlanFind(PlanSet set, unsigned long long n) const;
  // L: the displaced DI blocks that find a free destination data block.
  unsigned long long PlanExchangeLimit() const;
  unsigned int PlanOverflowLimit() const;
  unsigned long long AllocatedDestBlocks() const;
  unsigned long long RemapBlock(unsigned long long block) const;
  unsigned int RemapInode(unsigned int inode) const;
  unsigned int InodeSrc2Int(unsigned int inode) const;
  unsigned int InodeInt2Src(unsigned int intermediate) const;
  bool DestBlockIsUsed(unsigned long long block) const;
  bool DestInodeIsUsed(unsigned int inode) const;
  // n destination blocks after those the plan promised to moved blocks.
  void AllocateDestBlocks(unsigned long long* out, unsigned int n);
  // Destination blocks that moved blocks reach but that end up unused: free
  // in the destination after all.
  void ReleaseDestBlocks(const unsigned long long* blocks, unsigned int n);

  // Allocation on a fresh layout, through the groups' free counters.
  void AllocateBlocks(unsigned long long& cursor, unsigned long long* out, unsigned int n);
  unsigned long long AllocateContigousBlocks(unsigned long long& cursor, unsigned int n, unsigned int groupLimit);
  void AllocateGroupBlocks(unsigned int group, unsigned int n);
  void AllocateGroupInodes(unsigned int group, unsigned int n);

  // Copying and rewriting for the destination.
  void CopyInodes(BlockCopyQueue& queue, unsigned long long* inodes, unsigned int& count, void* readBuffer);
  void ReadAndUpdateBlocks(unsigned long long* blocks, unsigned long long count, void* buffer);
  // The destination's buffer of the blocks that hold the reserved inodes:
  // R zeroed blocks, filled by CopyInodes.
  void ResetReservedInodeBlocks();
  unsigned char* ReservedInodeBlocks() { return m_reservedInodeBlocksData.Data(); }
  unsigned int ReservedInodeBlockCount() const { return m_reservedInodeBlocks; }
  // Builds inode 8 as the journal of a volume that gets one.
  void InitJournalInode(extfs::ext2_inode& inode);

  // The journal.
  void RecoverJournal();
  void GetJournalInode(unsigned char* record);
  void GetJournalLocation(ExtExtents& extents);
  void ReadJournalBlock(unsigned long long block, void* buffer);
  void FixJournalSuperblock();
  void CollectOrphanedAndTruncatedInodes();
  static std::uint32_t crc32_be(std::uint32_t crc, const unsigned char* data, unsigned long long size);

  // Blocks through the journal's newer copies.
  void ReadBlocks(unsigned long long first, unsigned long long count, void* buffer);
  void ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer);

  // What the checks and tests read.
  const Bitmap& OwnedData() const { return m_ownedData; }
  const Bitmap& Rewrite() const { return m_rewrite; }
  const Bitmap& InodeInUse() const { return m_inodeInUse; }
  unsigned long long HighestUsedBlock() const { return m_highestUsedBlock; }
  unsigned long long MinimalCloneSectors() const { return minimalCloneSectors; }
  unsigned int Flags() const { return fsFlags; }
  unsigned long long BadBlockCount() const { return badBlocks; }
  unsigned long long JournalLength() const { return m_journalLength; }
  unsigned long long JournalTotalBlocks() const { return m_journalTotalBlocks; }
  void SetJournalTotalBlocks(unsigned long long blocks) { m_journalTotalBlocks = blocks; }
  const InodeList& Orphans() const { return m_orphans; }
  const InodeList& Truncated() const { return m_truncated; }
  const extfs::ext2_superblock& Superblock() const { return *m_sb; }
  const unsigned char* BootArea() const { return m_bootArea.Data(); }
  unsigned int BlockSize() const { return m_blockSize; }
  unsigned int GroupCount() const { return m_groups; }
  unsigned int BlocksPerGroup() const { return m_blocksPerGroup; }
  unsigned int InodesPerGroup() const { return m_inodesPerGroup; }
  unsigned int InodeSize() const { return m_inodeSize; }
  unsigned int InodeCount() const { return m_inodeCount; }
  unsigned int InodeTableBlocks() const { return m_inodeTableBlocks; }
  unsigned int FirstDataBlock() const { return m_firstDataBlock; }
  unsigned int DescriptorBlocks() const { return m_descBlocks; }
  unsigned int LastReservedInode() const { return m_lastReservedInode; }
  unsigned int Options() const { return m_options; }
  unsigned int FreeInodeCount() const { return m_freeInodes; }
  unsigned long long FreeBlockCount() const { return freeBlocks; }
  unsigned long long RequiredBlocks() const { return m_requiredBlocks; }
  int JournalInodeIndex() const { return m_journalIndex; }
  const unsigned short* Label() const { return label; }
  const unsigned char* Serial() const { return volumeId; }
  BlockRemapTable& JournalRemap() { return m_journalRemap; }
  // The descriptor of `group` as held in memory.
  const extfs::ext2_group_desc& GroupDescriptor(unsigned int group) const {
    CheckGroup(group);
    return Desc(group);
  }

  // Where damage lies, for its words: the byte of the partition that holds
  // inode `index`'s record (0-based), block `block`, or group `group`'s
  // descriptor; kDamageNoOffset when the layout cannot place it.
  unsigned long long InodeByte(unsigned int index) const;
  unsigned long long BlockByte(unsigned long long block) const {
    return block < blockCount ? block * m_blockSize : kDamageNoOffset;
  }
  unsigned long long DescriptorByte(unsigned int group) const;
  // The byte of group `group`'s block bitmap that holds bit `bit`.
  unsigned long long BitmapByte(unsigned int group, unsigned long long bit) const;
  // The inode (0-based) whose record or map a walk is reading; damage met
  // below it (a block count, a tree header) is named by it.
  static constexpr unsigned int kNoInode = ~0u;
  unsigned int WalkedInode() const { return m_walkedInode; }
  class WalkedInodeScope {
   public:
    WalkedInodeScope(Ext2fsProcessor& processor, unsigned int index)
        : m_processor(processor), m_saved(processor.m_walkedInode) {
      processor.m_walkedInode = index;
    }
    ~WalkedInodeScope() { m_processor.m_walkedInode = m_saved; }
    WalkedInodeScope(const WalkedInodeScope&) = delete;
    WalkedInodeScope& operator=(const WalkedInodeScope&) = delete;

   private:
    Ext2fsProcessor& m_processor;
    unsigned int m_saved;
  };
  // Throws damage of class E in inode `index` (0-based): "inode N" at
  // `offset`, its record's byte when kDamageNoOffset is given; kNoInode
  // names the record alone. The Walked form names the walked inode.
  Common::Error InodeDamage(unsigned long long location, unsigned int code, const unsigned short* head,
                            unsigned int index, unsigned long long offset, const char* format, va_list args) const;
  template <class E>
  [[noreturn]] __attribute__((format(printf, 5, 6))) void ThrowInodeDamage(unsigned long long location,
                                                                          unsigned int index,
                                                                          unsigned long long offset,
                                                                          const char* format, ...) const {
    va_list args;
    va_start(args, format);
    DamageRecord damage{InodeDamage(location, E::kCode, E::Text(), index, offset, format, args)};
    va_end(args);
    throw E(damage);
  }
  template <class E>
  [[noreturn]] __attribute__((format(printf, 4, 5))) void ThrowWalkedInodeDamage(unsigned long long location,
                                                                                unsigned long long offset,
                                                                                const char* format, ...) const {
    va_list args;
    va_start(args, format);
    DamageRecord damage{InodeDamage(location, E::kCode, E::Text(), m_walkedInode, offset, format, args)};
    va_end(args);
    throw E(damage);
  }

 protected:
  // The phases of ResizeTo, on the source, in the order it runs them.
  struct ResizeRun;
  void ResizeDropWhatIsNotCarried(ResizeRun& run);
  void ResizeSetCommonAxis(ResizeRun& run);
  // The reserve made allocatable, the superblock and the reserved count.
  void ResizePrepareDestination(ResizeRun& run);
  void ResizePlaceJournal(ResizeRun& run);
  void ResizeCountWork(ResizeRun& run);
  void ResizeMoveJournaledBlocksHome(ResizeRun& run);
  void ResizeMoveBlocksUnderInodeTables(ResizeRun& run);
  void ResizeCopyInodeRecords(ResizeRun& run);
  void ResizeMoveDisplacedBlocks(ResizeRun& run);
  void ResizeRewriteStayingBlocks(ResizeRun& run);
  void ResizeWriteReservedInodes(ResizeRun& run);
  void ResizeWriteGroupMetadata(ResizeRun& run);
  void ResizeFinish(ResizeRun& run);

  extfs::ext2_superblock& Sb() { return *m_sb; }
  const extfs::ext2_superblock& Sb() const { return *m_sb; }
  const extfs::ext2_group_desc& Desc(unsigned int group) const;
  extfs::ext2_group_desc& Desc(unsigned int group);
  void CheckGroup(unsigned int group) const;
  unsigned int DescriptorsPerBlock() const { return m_blockSize / GroupDescriptorSize(); }
  // The scratch area for indirect and extent-tree blocks, `blocks` blocks.
  unsigned char* Scratch(unsigned int blocks);
  // Refusals that tell an ext file system of another class or a damaged one.
  [[noreturn]] static void Refuse(unsigned long long location);
  void CopyDescriptors(const unsigned char* blocks, unsigned int firstGroup, unsigned int count);
  // Group g's bitmap blocks (block or inode) for groups [first, first + n),
  // read in batches; calls `use(group, bitmap block)`.
  template <class Use>
  void ForEachGroupBitmap(bool blockBitmaps, Use use);
  void ExchangeOwnedData(Bitmap& out);
  void MergeOnDiskBlockBitmaps();
  void VerifyLinkCounts();
  void VerifyEABlocks();
  void CheckEABlock(unsigned long long block, const unsigned char* data);
  void ReadInodeTables(bool fast);
  // The check that drops the entries of excluded inodes and writes the
  // changed directory blocks back.
  void FixCheckInode(unsigned int index, const extfs::ext2_inode* inode);
  void FixAfterFilteredRestore();
  // Its phases.
  void FilteredJournalHome(AlignedBuffer& work, unsigned long long batch);
  void ClaimFilteredInodes(AlignedBuffer& work, unsigned long long batch);
  void SettleFilteredLinks();
  void SettleFilteredAttributeBlocks(AlignedBuffer& work);
  void CountFilteredFreeBlocks();
  void WriteFilteredGroup(unsigned int g, AlignedBuffer& work, unsigned long long batch,
                          std::vector<unsigned char>& rewrite);
  void StoreHash(unsigned int index, const unsigned char* digest, const RangeCollection& ranges);
  // The directory-tree traversal.
  unsigned long long GetInodeInfoIndexBlock(const extfs::ext2_inode& inode, unsigned int result) const;
  std::unique_ptr<InodeInfo> CreateInodeInfo(unsigned int index, unsigned int parent, unsigned char type,
                                             unsigned int result, const Common::WString* parentPath,
                                             const Common::WString* name);
  void QueueInodeInfo(std::unique_ptr<InodeInfo> info);
  std::unique_ptr<InodeInfo> LoadInodeData(const InodeInfo& info);
  // 0 included, 3 excluded, 4 still pending.
  unsigned int ProcessInodeInfo(std::unique_ptr<InodeInfo>& item);
  void DoTraverseDirectoryTree();
  void ClearTraversal();
  void ComputeHighestUsedBlock();
  unsigned int UseTypeOf(unsigned int index) const;
  unsigned long long JournalBlock(const ExtExtents& extents, unsigned long long logical) const;
  // The inode-table block (counted over every group's table, past the
  // reserved ones) that the source block at axis `position` is, or ~0.
  unsigned long long SourceInodeTableBlock(unsigned long long position);
  // Whether the source block at axis `position` is an inode-table block that
  // already holds free inode records, so that the destination's inode-table
  // block there need not be written.
  bool HoldsFreeInodeRecords(unsigned long long position);
  // Whether the source block at axis `position` is an inode-table block of
  // a group marked zeroed, with no inode in use: a destination table left
  // unwritten over such blocks is still a zeroed one.
  bool HoldsZeroedInodeRecords(unsigned long long position);

  AlignedBuffer m_bootArea;
  AlignedBuffer m_sbBuffer;
  extfs::ext2_superblock* m_sb = nullptr;
  AlignedBuffer m_descTable;
  AlignedBuffer m_scratch;
  AlignedBuffer m_inodeBlock;
  unsigned int m_walkedInode = kNoInode;

  unsigned int m_blockSize = 0;
  unsigned int m_lastReservedInode = 0;
  unsigned int m_reservedInodeBlocks = 0;
  unsigned int m_blocksPerGroup = 0;
  unsigned int m_inodesPerGroup = 0;
  unsigned int m_inodeSize = 0;
  unsigned int m_inodesPerBlock = 0;
  unsigned int m_inodeTableBlocks = 0;
  unsigned int m_blockShift = 0;
  unsigned int m_firstDataBlock = 0;
  unsigned int m_groups = 0;
  unsigned int m_inodeCount = 0;
  unsigned int m_descBlocks = 0;
  unsigned int m_freeInodes = 0;
  unsigned int m_pointersPerBlock = 0;
  unsigned int m_options = 0;
  bool m_largeFile = false;
  // A resize destination that carries its source's metadata_csum (and its
  // seed under metadata_csum_seed) before its superblock says so.
  bool m_carryMetadataCsum = false;
  bool m_carryCsumSeed = false;
  std::uint32_t m_carriedSeed = 0;
  // The source's orphan file (its inode number; 0: none), kept with its
  // number, which no resize changes below the first group's end.
  std::uint32_t m_carriedOrphanFile = 0;
  int m_journalIndex = -1;
  unsigned long long m_journalLength = 0;
  unsigned long long m_journalTotalBlocks = 0;
  unsigned long long m_requiredBlocks = 0;
  unsigned long long m_highestUsedBlock = 0;
  // During a format or a resize that creates a journal: its data blocks,
  // then its map or tree blocks.
  std::vector<unsigned long long> m_journalBlockList;
  // During the calculation of a layout: the blocks the used inodes fill.
  unsigned long long m_usedInodeBlocks = 0;
  unsigned long long m_hardLinks = 0;
  unsigned long long m_symlinks = 0;
  unsigned long long m_blockDevices = 0;
  unsigned long long m_charDevices = 0;
  unsigned long long m_sockets = 0;
  unsigned long long m_fifos = 0;
  BlockRemapTable m_journalRemap;

  // Resizing.
  unsigned long long m_axisOffset = 0;
  unsigned long long m_resizeReserve = 0;
  // Whether m_resizeReserve is a check's count, not a bound from a record.
  bool m_resizeReserveKnown = false;
  std::unique_ptr<ResizePlan> m_plan;

  Bitmap m_ownedData;
  Bitmap m_rewrite;
  OrBitmap<Bitmap, Bitmap> m_owned{m_ownedData, m_rewrite, 0, 0};
  Bitmap m_inodeInUse;
  Bitmap m_orphanBlocks;
  bool m_orphansActive = false;
  InodeList m_orphans;
  InodeList m_truncated;
  LinkCounter m_links;
  LinkCounter m_eaBlocks;
  bool m_fileFilter = false;
  AlignedBuffer m_reservedInodeBlocksData;
  // Per group of a resized layout: 1 where its whole inode table holds
  // valid records (written, or left holding free ones), 0 where it was left
  // as the target held it. Empty for a layout no resize wrote: then each
  // group keeps the zeroed mark its descriptor has.
  std::vector<unsigned char> m_tablesWhole;
  AlignedBuffer m_dirBlock;
  bool m_journalRecovered = false;
  bool m_journalChecksummed = false;  // v2 or v3 block checksums: read only
  unsigned long long m_journalSuperblockBlock = ~0ull;
  std::uint32_t m_nextJournalSequence = 0;  // big-endian bytes, as written

  // The incremental hash, during one GetIncrementalHash.
  struct HashEntry {
    unsigned int index;
    unsigned char digest[16];
  };
  Bitmap m_fsMeta;  // empty: not collected
  bool m_hashRunning = false;
  std::vector<HashEntry> m_hashes;
  std::vector<unsigned long long> m_openFiles;  // inode numbers, sorted
  const Bitmap* m_previousHashed = nullptr;
  const FastBitmap<Bitmap>* m_previousRanks = nullptr;  // none: compare nothing
  const unsigned char* m_previousDigests = nullptr;
  Bitmap* m_unchanged = nullptr;

  // The directory-tree file filter.
  BackupFileFilter* m_filter = nullptr;
  unsigned int m_partitionId = 0;
  bool m_traversalDeferred = false;
  Bitmap m_included;
  Bitmap m_traversedDirs;
  unsigned long long m_head = 0;  // the block after the last one read
  unsigned long long m_loadedBlock = ~0ull;  // the inode-table block held
  AlignedBuffer m_loadedTable;
  Common::Tree<InodeInfo, CompareInodeInfo> m_pending;
  Common::Tree<DirectoryInfo, CompareDirectoryInfo> m_waiting;
  std::vector<std::unique_ptr<InodeInfo>> m_immediate;
};

class Ext3fsProcessor : public Ext2fsProcessor {
 public:
  fs_type FSType() const override { return FsType::kExt3; }
  unsigned int DefaultFSOptions() const override { return 0x56; }
  bool IsAnyFeatureUnsupported() const override;
  void CheckFileSystemFeatures() override;
};

// Fed, in logical file order, with an inode's record, its EA block, its
// indirect or extent-tree blocks (each before the blocks it maps) and its
// data blocks.
class Ext2fsProcessor::InodeBlocksProcessor {
 public:
  virtual ~InodeBlocksProcessor() = default;
  // `data` is null for a data block and the block's contents for an indirect
  // or extent-tree block (valid only during the call).
  virtual void ProcessBlock(unsigned long long block, const void* data) = 0;
  virtual void ProcessBlocks(unsigned long long first, unsigned int count, bool uninitialized);
  virtual void ProcessEABlock(unsigned long long /*block*/) {}
  virtual void ProcessInodeData(const void* /*inode*/, unsigned int /*size*/) {}

  void AddInodeData(const void* data, unsigned int size);
  void AddEABlock(unsigned long long block);
  void AddIndirect(unsigned long long block, const void* data);
  void AddDataBlock(unsigned long long block);
  void AddGap(unsigned long long count) { m_position += count; }
  void AddDataExtent(const ExtExtent& extent);

  unsigned long long Position() const { return m_position; }
  unsigned long long BlockCount() const { return m_blockCount; }
  unsigned long long DataBlockCount() const { return m_dataBlockCount; }

 protected:
  InodeBlocksProcessor() = default;

  unsigned long long m_position = 0;
  unsigned long long m_blockCount = 0;
  unsigned long long m_dataBlockCount = 0;
};

// One validating pass over one inode.
class Ext2fsProcessor::InodeProcessor : public InodeBlocksProcessor {
 public:
  InodeProcessor(Ext2fsProcessor& processor, unsigned int index, unsigned int useType,
                 const extfs::ext2_inode* inode)
      : m_processor(processor), m_index(index), m_useType(useType), m_inode(inode) {}

  void ProcessBlock(unsigned long long, const void*) override {}
  virtual void BeforeProcess() {}
  virtual void AfterProcess() {}

  // Checks the inode, walks it and compares the counted blocks.
  void Process();

 protected:
  Ext2fsProcessor& m_processor;
  unsigned int m_index;
  unsigned int m_useType;
  const extfs::ext2_inode* m_inode;
};

// Collects an inode's data runs; with the check flag every block must lie
// inside the volume.
class Ext2fsProcessor::InodeLocationProcessor : public InodeBlocksProcessor {
 public:
  InodeLocationProcessor(Ext2fsProcessor& processor, ExtExtents& out, bool check = true)
      : m_processor(processor), m_out(out), m_check(check) {}

  void ProcessBlock(unsigned long long block, const void* data) override;
  void ProcessBlocks(unsigned long long first, unsigned int count, bool uninitialized) override;

 protected:
  Ext2fsProcessor& m_processor;
  ExtExtents& m_out;
  bool m_check;
};

// Lays out the index blocks of an inode for a list of extents and writes
// them (unless suppressed) at the blocks given.
class Ext2fsProcessor::IndirectsBuilder : public InodeBlocksProcessor {
 public:
  void ProcessBlock(unsigned long long block, const void* data) override;
  virtual unsigned int CalculateRequiredBlocks() = 0;
  virtual void Build(const unsigned long long* blocks, unsigned int count) = 0;
  unsigned int RequiredBlocks() const { return m_required; }

 protected:
  IndirectsBuilder(Ext2fsProcessor& processor, extfs::ext2_inode& inode, const ExtExtents& extents,
                   bool suppressWrites);

  extfs::ext2_inode& m_inode;
  const ExtExtents& m_extents;
  Ext2fsProcessor& m_processor;
  bool m_suppressWrites;
  unsigned int m_blockSize;
  unsigned int m_required = 0;
};

// The classic map: direct pointers, then single, double and triple
// indirect blocks.
class Ext2fsProcessor::LegacyIndirectsBuilder : public IndirectsBuilder {
 public:
  LegacyIndirectsBuilder(Ext2fsProcessor& processor, extfs::ext2_inode& inode, const ExtExtents& extents,
                         bool suppressWrites);
  unsigned int CalculateRequiredBlocks() override;
  void Build(const unsigned long long* blocks, unsigned int count) override;
};

// An extent of the format as the walks carry it, and back.
ExtExtent ConvertExt(const extfs::ext4_extent& extent);
void ConvertExt(const ExtExtent& extent, extfs::ext4_extent& out);

// Index blocks a block map of `dataBlocks` blocks needs.
unsigned int ReqIndirectBlocks(unsigned int dataBlocks, unsigned int blockSize);

}  // namespace resizer

// Store the creators of the three ext classes in slots 6, 5 and 4.
void EnableEXT2FS();
void EnableEXT3FS();
void EnableEXT4FS();
