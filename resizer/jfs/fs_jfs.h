#pragma once

// The JFS processor, read side: the superblock and its checks, the fileset
// inode map, the scan of every allocated inode (extent trees, directory
// trees and directory index tables), the used-block bitmap that proves every
// block is claimed once and agrees with the block map, the saved
// information and the label; the geometry of a new or resized volume and
// Format with its builders (fs_jfs_format.cpp); the inline log's replay
// (fs_jfs_log.cpp, fs_jfs_replay.cpp). The layouts are in jfs_format.h.
//
// A volume stopped while mounted is read through a virtual replay of its
// log: nothing is written, and every later read sees the replayed pages.
// After a restore the log is replayed for real.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/bitmap_views.h"
#include "resizer/fs_processor.h"

namespace resizer {

// How InitInode fills a new inode's area at offset 224.
enum ino_data_type : unsigned int {
  kInoInlineData = 0,  // an inline data descriptor
  kInoOneExtent = 1,   // an xtree root with one extent
  kInoMapExtent = 2,   // the same, for the map inodes
  kInoEmptyXtree = 3,  // an xtree root without entries
};

class BlockCopyQueue;

class JFSProcessor : public FSProcessor {
 public:
  class LogProcessor;
  friend class LogProcessor;
  class DataBlocksBitmap;
  class InodeBlocksBitmap;
  struct ResizeViews;
  // The tests' way to hand-build a destination's fileset state.
  friend class JFSProcessorTestAccess;

  // One after-image of a virtual log replay, ordered by block, then offset.
  struct replay_info {
    // Marks the after-image of xtree entries in `type`: their new and
    // extended flags are cleared when read, as a real replay clears them.
    static constexpr unsigned short kXtreeEntries = 0x4000;
    unsigned long long block = 0;  // first block of the 4 KiB page
    unsigned short type = 0;       // the record's redo type, with kXtreeEntries
    unsigned int logPosition = 0;  // log address of the end of the bytes
    short offset = 0;              // within the page
    short length = 0;
    bool operator<(const replay_info& other) const {
      return block != other.block ? block < other.block : offset < other.offset;
    }
  };

  // The processor-specific area of the partition parameters; the first two
  // values are the ones a sector image stores.
  struct SavedInformation {
    unsigned long long dataBlocks = 0;
    unsigned long long directoryPages = 0;
    static constexpr unsigned int kBytes = 16;
    void EncodeTo(unsigned char* area) const;
    void DecodeFrom(const unsigned char* area);
  };

  JFSProcessor();
  ~JFSProcessor() override;

  fs_type FSType() const override { return FsType::kJfs; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void FixAfterRestore(const FormatParameters& format) override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void SetVolumeLabel(const FormatParameters& format) override;
  void GetBitmap(Bitmap& bitmap) override;

  // --- Geometry and Format ---

  // log2 of x for a power of two, 0 for x <= 1, all ones otherwise.
  static unsigned int L2Shift(unsigned long long x);
  // log2 of the allocation-group size for the current block count.
  unsigned int GetAgl2size() const;
  // The inline log's length in blocks for a volume of `total` blocks of
  // `blockSize` bytes: 1/256 of it in whole MiB, at most 32 MiB. A log of
  // a tenth of the volume or more is refused with FormatImpossible.
  static unsigned long long LogBlocksFor(unsigned long long total, unsigned int blockSize);
  // The builders; addresses are byte offsets within the partition.
  void InitSuperblock(unsigned char* buffer, unsigned int time, const unsigned char* logUuid);
  void CreateJournal(unsigned char* logUuid);
  void CreateAggregateInodeMetadata(unsigned int stamp);
  void CreateInodeMapDefault(unsigned int fileset, unsigned long long mapAddress, unsigned long long extentAddress,
                             unsigned int usedInodes);
  void InitInode(unsigned char* buffer, unsigned int fileset, unsigned int number, unsigned long long data,
                 unsigned long long extent, unsigned long long size, unsigned int mode, ino_data_type type,
                 unsigned int stamp);
  // `pages` holds the whole block map, nd + nL0 + 5 pages.
  void InitBitmapPagesDefault(unsigned char* pages);
  void InitBitmapCtrlPage(unsigned char* page);
  void InitDmapctlTree(unsigned char* pages, unsigned int level, unsigned long long start, unsigned long long count,
                       unsigned long long& index, signed char* largest);
  // Completes a buddy tree from its leaves; returns its root.
  static signed char CalcMaxBuddy(signed char* tree, unsigned int leaves, int budmin);
  // The block-map file's page count for the current block count.
  unsigned long long BlockMapPages() const;

  // The full reading: inode map, inode scan, block accounting, and the
  // comparison with the block map on a clean volume.
  void DoReadControlStructures();
  // The log superblock's checks, then the replay of a mounted volume's log:
  // virtual (nothing written, the overlay filled) or real.
  void RecoverJournal(bool virtualReplay);

  // The dmap bitmap: the block map's working maps, the log set.
  void LoadBitmap(Bitmap& bitmap);
  // One dmap's working map into `bitmap` up to `limit`.
  void DMapToBitmap(Bitmap& bitmap, unsigned long long limit, const unsigned char* dmap);
  void LoadFilesetMetadata();
  // The fileset inode map's page list from aggregate inode 16 and its
  // secondary copy; with `mark` the pages are claimed in the bitmaps.
  void LoadIagBlocks(bool mark);
  // The compact index of inode n, or -1 when its extent slot is free.
  long long InoSrc2Used(unsigned long long n) const;
  // ORs `source` into `target` over the shorter of the two.
  static void AddBitmap(Bitmap& target, const Bitmap& source);

  // Blocks with the replay's after-images applied.
  void ReadExtent(unsigned long long block, unsigned long long count, void* buffer);
  void ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer);
  // `count` words of the log ending at (`page`, `offset`), read backwards
  // into `destination` (`capacity` bytes, never written past); the
  // position moves back over them.
  void ReadLogWords(unsigned int count, unsigned char* destination, int& offset, unsigned int& page,
                    std::size_t capacity);

  // 1 when the inode is in use or reserved, 0 when it is empty.
  int ProcessInode(const unsigned char* inode, unsigned long long expected, unsigned char* buffers);
  unsigned int GetXtreeLevel(const unsigned char* root, unsigned char* buffer);
  unsigned int GetDtreeLevel(const unsigned char* root, unsigned char* buffer);

  // What the checks and tests read.
  unsigned int BlockSize() const { return m_blockSize; }
  unsigned int BlocksPerPage() const { return 4096 / m_blockSize; }
  unsigned long long BlockCount() const { return blockCount; }
  unsigned long long FreeBlockCount() const { return freeBlocks; }
  unsigned long long FirstAfterMetadata() const { return m_firstAfterMetadata; }
  unsigned long long DataStart() const { return m_dataStart; }
  unsigned long long GroupSize() const { return m_groupSize; }
  unsigned long long LogAddress() const { return m_logAddress; }
  unsigned long long LogLength() const { return m_logLength; }
  unsigned long long FsckAddress() const { return m_fsckAddress; }
  unsigned long long FsckLength() const { return m_fsckLength; }
  unsigned int Version() const { return m_version; }
  unsigned int State() const { return m_state; }
  unsigned int Flags() const { return fsFlags; }
  unsigned int Time() const { return m_time; }
  const unsigned short* Label() const { return label; }
  const unsigned char* Serial() const { return volumeId; }
  unsigned long long MinimalCloneSectors() const { return minimalCloneSectors; }
  bool IsRead() const { return m_read; }
  unsigned long long InodeCount() const { return m_inodeCount; }
  unsigned long long FreeInodeCount() const { return m_freeInodes; }
  unsigned long long FileCount() const { return fileCount; }
  unsigned long long DirectoryCount() const { return directoryCount; }
  unsigned long long FileBytes() const { return fileBytes; }
  unsigned long long LinkSum() const { return m_linkSum; }
  unsigned long long Symlinks() const { return m_symlinks; }
  unsigned long long BlockDevices() const { return m_blockDevices; }
  unsigned long long CharDevices() const { return m_charDevices; }
  unsigned long long Sockets() const { return m_sockets; }
  unsigned long long Fifos() const { return m_fifos; }
  unsigned long long DataBlocks() const { return m_dataBlocks; }
  unsigned long long DirectoryPages() const { return m_directoryPages; }
  unsigned long long XtreeInternalPages() const { return m_xtreeInternalPages; }
  unsigned long long ExtentsOutsideGroup() const { return m_extentsOutsideGroup; }
  const std::vector<unsigned long long>& MapPages() const { return m_mapPages; }
  const std::map<unsigned long long, unsigned long long>& ExtentsByInode() const { return m_extentByInode; }
  std::set<replay_info>& Overlay() { return m_overlay; }
  unsigned int LogPages() const { return m_logPages; }
  // The end of the log that the last replay found, 0 before one.
  unsigned int ReplayedLogEnd() const { return m_replayedEnd; }
  // The window of a resize on one disk where blocks may stay in place, in
  // blocks of this processor's partition; both 0 when there is none.
  unsigned long long WindowStart() const { return m_windowStart; }
  unsigned long long WindowEnd() const { return m_windowEnd; }
  // The block and inode counts the scan found, as the replay leaves them.
  const Bitmap& UsedBlocks() const { return m_used; }
  const Bitmap& TreePages() const { return m_treePages; }
  const Bitmap& InUseInodes() const { return m_inUse; }

  // --- Resize (on the source, the destination's parameters calculated) ---

  // The plan: the common axis, the stripped used-block bitmap, the
  // destination's start state, its inode extents and inode-map pages, the
  // views and their counters. Nothing is written.
  void PrepareResize(JFSProcessor& destination);
  // Copies this volume into the destination; returns the sectors written.
  unsigned long long ResizeTo(JFSProcessor& destination);
  // The dry run: the tree pages the rebuilt trees will need.
  void CalculatePages();

  unsigned long long RemapBlock(unsigned long long block) const;
  unsigned long long RemapInode(unsigned long long inode) const;
  bool IsRemappedExtent(unsigned long long block, unsigned int count) const;
  unsigned long long CountUnmappedPages(unsigned long long limit) const;
  unsigned long long RemapPageBegin(unsigned long long block) const;
  // A page's own or its neighbours' address, which the check does not
  // follow: remapped when it names a whole tree page (a directory-tree page
  // when `used`, a directory-table page otherwise), else the directory is
  // damaged.
  unsigned long long RemapLink(unsigned long long block, bool used) const;
  bool IsTreePage(unsigned long long block, bool used) const;
  unsigned long long FindFreeDestExtent(unsigned long long start, unsigned long long length,
                                        unsigned long long skip) const;
  unsigned long long SimpleFindFreeDestExtent(unsigned long long start, unsigned long long length,
                                              unsigned long long skip) const;

  void AllocateFilesetMetadata();
  // On the destination: the control page and every IAG.
  void CreateInodeMap();
  // On the destination: the dmaps of the block-map image from `used`.
  void InitBitmapPages(const Bitmap& used, unsigned char* map);

  // The extent-tree builder: `pages` are five level buffers of 8 KiB.
  void FlushXtreePageCache(unsigned char** pages, short* counts, short rootCapacity, unsigned int level,
                           unsigned int& top, unsigned long long& blocks, bool final, bool dryRun);
  void CopyXtree(unsigned char* page, unsigned char** pages, short* counts, unsigned int level, unsigned int& top,
                 unsigned long long& blocks, bool dryRun);
  // The destination's inode-map file tree, in both aggregate inode tables.
  void WriteInodeMapTree();
  // Zeroed level buffers, none holding a page.
  static void PrepareLevelBuffers(unsigned char** pages, short* counts, unsigned int levels);

  // Directory rewriting.
  void UpdateDirTable(unsigned char* entries, int nextIndex, long long page = -1);
  void CopyDirTableTree(unsigned char* page, int nextIndex, unsigned char* buffer, bool dryRun, bool root = true,
                        unsigned int depth = 0);
  void UpdateDtreeRoot(unsigned char* root);
  void ReadAndUpdateBlocks(unsigned long long* blocks, unsigned long long& count, unsigned char* data,
                           unsigned long long& pending, unsigned char* pageBuffer);
  void CopyInodes(BlockCopyQueue& queue, const unsigned long long* list, unsigned long long n,
                  unsigned long long& currentSourceBlock, unsigned char* sourceBlockBuffer, unsigned char** pageBuffers,
                  bool overlap);

  // What the plan's tests read.
  unsigned long long AxisOffset() const { return m_axisOffset; }
  const ResizeViews* Views() const { return m_views.get(); }
  unsigned long long FreeSlotCount() const { return m_freeSlotCount; }
  unsigned long long MovedBlockCount() const { return m_movedCount; }
  unsigned long long ContentMoveCount() const { return m_contentMoveCount; }
  unsigned long long FirstPageSlot() const { return m_firstPageSlot; }
  unsigned int PagesToAllocate() const { return m_pagesToAllocate; }
  unsigned int NewPages() const { return m_newPages; }
  unsigned long long PagePoolStart() const { return m_pagePoolStart; }
  const std::map<unsigned long long, unsigned long long>& ExtentsByBlock() const { return m_extentByBlock; }
  // The expected sectors of the last resize.
  unsigned long long ExpectedSectors() const { return sectorsToCopy; }
  // Releases the plan; the source must be read again before other use.
  void ReleaseResize();

 private:
  // Throws CorruptBlockBitmap when any block of [first, first + count) is
  // claimed already, or the range leaves the bitmaps; else claims it in the
  // used-block bitmap (and in the tree-page bitmap when `tree`).
  void Claim(unsigned long long first, unsigned long long count, bool used, bool tree);
  bool Claimed(unsigned long long first, unsigned long long count) const;
  void ReadPage(unsigned long long block, unsigned char* page) { ReadExtent(block, BlocksPerPage(), page); }
  void ReadBytes(unsigned long long byteOffset, unsigned int bytes, unsigned char* buffer);
  void ScanInodeMapTree(unsigned char* page, unsigned int level, unsigned long long& index, bool mark,
                        bool compare);
  void ScanXtree(unsigned char* page, unsigned int slots, unsigned long long& found, unsigned int level,
                 unsigned char* buffers, unsigned int nextIndex);
  void ScanDtree(const unsigned char* page, bool root, unsigned int level, unsigned char* buffers);
  // The entries of directory indexes in one table area.
  void ScanDirTable(const unsigned char* entries, unsigned long long firstIndex, unsigned long long areaEntries,
                    unsigned int nextIndex);
  void ApplyOverlay(unsigned long long block, unsigned long long count, unsigned char* buffer);
  void CompareWithBlockMap();
  unsigned long long LogPageSector(unsigned int page) const;
  // Resize helpers.
  void AddMapPage(unsigned long long block);
  bool InMapPage(unsigned long long block) const;
  bool InInodeExtent(unsigned long long block) const;
  void SetDestUsed(unsigned long long first, unsigned long long count);
  bool DestUsedAny(unsigned long long first, unsigned long long count) const;
  void BuildViews();
  // A source tree page, from the copies saved before an overlapping copy
  // began, or from the volume.
  void ReadSourcePage(unsigned long long block, unsigned char* page);
  // Appends `length` blocks from `block` at logical `offset` to level 0;
  // with `merge` they extend the last entry when both runs continue it.
  void AppendLevel0(unsigned char** pages, short* counts, short rootCapacity, unsigned int& top,
                    unsigned long long& blocks, unsigned long long block, unsigned long long offset,
                    unsigned char flags, bool merge, bool dryRun, unsigned long long length);
  unsigned long long TakeTreePage(bool dryRun);
  // Writes the last page of every level below `top`, which waited for a
  // successor.
  void WriteHeldPages(unsigned char** pages, unsigned int top);
  static void UpdateProgressOf(JFSProcessor& target);
  [[noreturn]] static void Defragment();
  void SaveEndangeredBlocks(unsigned char* buffer, unsigned long long capacity);
  void ReadSourceBlock(unsigned long long block, unsigned char* buffer);
  // The phases of ResizeTo, on the source unless said. The stamp of the
  // aggregate's fileset inode, which every inode the kernel initialises
  // carries.
  unsigned int FilesetInodeStamp();
  // Finds the room for the rebuilt trees' pages before anything is written.
  void PlaceTreePagePool();
  // Each directory page that stays where it is, until `visit` says stop.
  void ForEachDirPageInPlace(const std::function<bool(unsigned long long)>& visit) const;
  // Copies the inodes in use, `buffer` holding `k` blocks and their numbers.
  void CopyUsedInodes(JFSProcessor& dst, unsigned char* buffer, unsigned long long k, unsigned char** pages,
                      bool overlap);
  // Zeroes what the last inode extent holds past the copied inodes.
  void ClearInodeExtentTail(JFSProcessor& dst, unsigned char* buffer);
  void CopyContent(JFSProcessor& dst, unsigned char* buffer, unsigned long long k, unsigned char* dirPage);
  void RewriteDirPagesInPlace(JFSProcessor& dst, unsigned char* buffer, unsigned long long k, unsigned char* dirPage,
                              unsigned long long inPlace);
  // On the destination: the block map from its used-block bitmap, then the
  // reserved area and both superblocks.
  void WriteBlockMap();
  void WriteSuperblocks(const unsigned char* reserved, unsigned int time, const unsigned char* logUuid);

  unsigned int m_sectorsPerPage = 0;
  unsigned int m_blockSize = 0;
  unsigned long long m_superblockBlock = 0;
  unsigned long long m_groupSize = 0;
  unsigned long long m_firstAfterMetadata = 0;
  unsigned long long m_dataStart = 0;
  unsigned long long m_logAddress = 0;
  unsigned long long m_logLength = 0;
  unsigned long long m_fsckAddress = 0;
  unsigned long long m_fsckLength = 0;
  unsigned int m_version = 0;
  unsigned int m_state = 0;
  unsigned int m_compress = 0;
  unsigned int m_logSerial = 0;
  unsigned int m_time = 0;
  unsigned int m_inodesPerBlock = 0;
  unsigned short m_sectorRatio = 0;  // 512 / sector size
  unsigned int m_logPages = 0;
  unsigned long long m_windowStart = 0;
  unsigned long long m_windowEnd = 0;

  Bitmap m_dmap;
  Bitmap m_used;
  Bitmap m_treePages;
  Bitmap m_union;
  Bitmap m_extentSlots;
  std::unique_ptr<FastBitmap<Bitmap>> m_slotRank;
  Bitmap m_inUse;
  Bitmap m_emptied;
  std::vector<unsigned long long> m_mapPages;
  unsigned long long m_pageLimit = 0;  // the map inode's page count while the list is built
  std::map<unsigned long long, unsigned long long> m_extentByInode;
  std::map<unsigned long long, unsigned long long> m_extentByBlock;
  std::set<replay_info> m_overlay;
  bool m_read = false;
  // A virtual replay filled the inode bookkeeping from the replayed map.
  bool m_replayFilled = false;
  unsigned int m_replayedEnd = 0;

  unsigned long long m_inodeCount = 0;
  unsigned long long m_freeInodes = 0;
  unsigned long long m_linkSum = 0;
  unsigned long long m_symlinks = 0;
  unsigned long long m_blockDevices = 0;
  unsigned long long m_charDevices = 0;
  unsigned long long m_sockets = 0;
  unsigned long long m_fifos = 0;
  unsigned long long m_dataBlocks = 0;
  unsigned long long m_directoryPages = 0;
  unsigned long long m_xtreeInternalPages = 0;
  // The logical block after the last data extent of the tree ScanXtree
  // walked last (a file's tree, not a directory's table).
  unsigned long long m_xtreeEnd = 0;
  // The directory-tree pages' neighbour links, checked once the scan has
  // claimed every tree page.
  std::vector<unsigned long long> m_dtreeLinks;
  // The directories' parent inodes, checked once the scan knows which
  // inodes are in use.
  std::vector<unsigned long long> m_directoryParents;
  unsigned long long m_extentsOutsideGroup = 0;

  // Resize state.
  JFSProcessor* m_dest = nullptr;
  unsigned long long m_axisOffset = 0;
  std::set<unsigned long long> m_pageSet;
  std::unique_ptr<ResizeViews> m_views;
  std::unique_ptr<FastBitmap<Bitmap>> m_inUseRank;
  std::vector<unsigned long long> m_destExtentInodes;  // the destination's first inode numbers, ascending
  unsigned long long m_freeSlotCount = 0;
  unsigned long long m_movedCount = 0;
  unsigned long long m_contentMoveCount = 0;
  unsigned long long m_firstPageSlot = ~0ull;
  unsigned long long m_pagePoolStart = ~0ull;
  unsigned int m_pagesToAllocate = 0;
  unsigned int m_newPages = 0;
  unsigned long long m_lastPlacementStart = 0;
  std::vector<unsigned long long> m_treeStack;
  // The slots of the root of the file tree being rebuilt: the source root's
  // own maximum, since the slots above it may hold the inline attributes.
  short m_rootCapacity = 18;
  std::set<unsigned long long> m_freePool;
  std::map<unsigned long long, unsigned long long> m_savedBlock;
  std::map<unsigned long long, unsigned long long> m_poolOwner;
  // Source pages and blocks that an overlapping copy would overwrite before
  // reading them: kept in memory, or copied home ahead of time.
  std::map<unsigned long long, std::vector<unsigned char>> m_savedPages;
  Bitmap m_copiedEarly;
  bool m_earlyCopy = false;
};

}  // namespace resizer

// Stores the JFS processor's creator in slot 3.
void EnableJFS();
