#pragma once

// The ReiserFS processor (formats 3.5 and 3.6): the superblock and its
// checks, the used-block bitmap, the virtual replay of the journal's
// committed transactions, and the full check of the balanced tree that
// proves every used block is referenced once. Every block the processor
// reads after the journal is recovered comes through the journal's newer
// copies.
//
// Layout: the superblock in block S = 65,536 / block size, the first bitmap
// block at S + 1, the journal from S + 2 (J blocks, then its header), data
// from D = S + 3 + J; bitmap block k >= 1 is the first block of its group of
// bpb = block size x 8 blocks.

#include <memory>
#include <vector>

#include "resizer/bitmap.h"
#include "resizer/bitmap_views.h"
#include "resizer/block_remap.h"
#include "resizer/fs_processor.h"

namespace resizer {

// The processor-specific area of the partition parameters.
struct ReiserSavedInformation {
  unsigned long long usedEndSectors = 0;

  static constexpr unsigned int kBytes = 8;
  void EncodeTo(unsigned char* area) const;
  void DecodeFrom(const unsigned char* area);
};

// Where a resize puts the source's used blocks. The intersection I is the
// run of blocks both volumes share on one disk beyond their reserved areas:
// source blocks [is, ie) are target blocks [isTarget, ieTarget).
struct ReiserResizePlan {
  bool inPlaceResize = false;
  bool intersection = false;
  unsigned long long is = 0, ie = 0;
  unsigned long long isTarget = 0, ieTarget = 0;
  unsigned long long rankIs = 0, rankIe = 0;
  // Used source blocks of I at target bitmap positions, ascending.
  std::vector<unsigned long long> displaced;
  unsigned long long firstTargetBitmap = ~0ull;
  // The free slots of I by target group: the first source block of each
  // stretch between target bitmap positions, its end, and the slots before.
  struct Stretch {
    unsigned long long start, end, slotsBefore;
  };
  std::vector<Stretch> stretches;
  unsigned long long freeSlots = 0;
  // In-place blocks, and those of them that hold block pointers.
  unsigned long long inPlace = 0;
  unsigned long long inPlacePointers = 0;
  unsigned long long dataIndexIs = 0, dataIndexIe = 0;
};

class ReiserFSProcessor : public FSProcessor {
 public:
  // The file-system flag word's bit for a format 3.5 volume.
  static constexpr unsigned int kFormat35Flag = 0x200;
  // Load stages.
  enum Stage : unsigned int { kNothingLoaded = 0, kJournalRecovered = 1, kBitmapLoaded = 2, kTreeChecked = 3 };

  ReiserFSProcessor();
  ~ReiserFSProcessor() override;

  fs_type FSType() const override { return FsType::kReiser; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void SetVolumeLabel(const FormatParameters& format) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetJournaledBlocks(NumberArray& blocks) override;
  JournalReplayDisk* VirtualJournalReplay() override;

  // Never returns: tells an old volume (superblock at 8 KiB) from none.
  [[noreturn]] void TryOldSuperBlock();

  // Blocks as the file system sees them after the journal's replay.
  void ReadBlocks(unsigned long long first, unsigned long long count, void* buffer);
  // One request per run of consecutive numbers.
  void ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer);

  void LoadBitmap();
  // Sets or clears the blocks 0 to D - 1 and every bitmap block.
  void MarkReservedBlocks(bool set);
  unsigned long long UsedMinusBitmap() const { return blockCount - BitmapCount() - freeBlocks; }
  // The index-th block that is neither below D nor a bitmap block.
  unsigned long long IndexToBlock(unsigned long long index) const;
  // Writes the volume's figures into a superblock image (at least 204
  // bytes), with the magic its journal's size calls for.
  void UpdateSuperblock(unsigned char* image, unsigned long long bytes) const;

  // The block count of a volume of `sectors`: whole bitmap bytes, 32-bit
  // block numbers and no more bitmap blocks than the superblock can count.
  static unsigned long long BlockCountFor(unsigned long long sectors, unsigned int sectorsPerBlock,
                                          unsigned long long blocksPerBitmap);

  // The journal.
  void RecoverJournal();
  // `buffer` holds two blocks: the descriptor at journal offset `offset` and
  // its commit block. False for anything but a complete transaction; a
  // commit block that does not match sets `limit` to the descriptor's id.
  bool ReadTransaction(unsigned char* buffer, unsigned int offset, unsigned int& limit, unsigned int minimumMount);
  // Enters a complete transaction's logged blocks into the journal table;
  // false ends a replay run.
  bool ReplayTransaction(unsigned char* buffer, unsigned int offset, unsigned int minimumId, unsigned int mount);

  // The tree.
  void PerformFullCheck();
  // Checks one node and records its children and data blocks (remap false),
  // or rewrites its block pointers through RemapBlock (remap true). True
  // when, checking, the node recorded at least one child or data block.
  bool ProcessNode(unsigned char* node, unsigned long long nodeBlock, bool remap);
  // The new place of a block during a resize.
  virtual unsigned long long RemapBlock(unsigned long long block);

  // Resize: this is the source.
  void ResizeTo(ReiserFSProcessor* destination);
  // The target block of the index-th placed block.
  unsigned long long BlockPlacement(unsigned long long index) const;
  // The n-th free slot of the intersection, in source numbering.
  unsigned long long IndexInIntersectionToBlock(unsigned long long n) const;
  // False for the blocks of the intersection that keep their place.
  bool BlockIsCopied(unsigned long long block) const;
  // Reads source blocks, rewrites the pointers of the nodes among them and
  // replaces every number of the list by its target block.
  void ReadAndUpdateBlocks(unsigned long long* blocks, unsigned long long count, void* buffer);
  const ReiserResizePlan& Plan() const { return m_plan; }
  // The sectors Format or a resize announced it writes.
  unsigned long long PlannedSectors() const { return sectorsToCopy; }

  // What the checks and tests read.
  bool IsFormat35() const { return m_format35; }
  unsigned int BlockSize() const { return m_blockSize; }
  unsigned int BlocksPerBitmap() const { return m_blockSize * 8; }
  unsigned long long BitmapCount() const { return (blockCount - 1) / BlocksPerBitmap() + 1; }
  unsigned long long SuperblockBlock() const { return m_superblockBlock; }
  unsigned long long JournalSize() const { return m_journalSize; }
  unsigned long long FirstDataBlock() const { return m_firstDataBlock; }
  unsigned long long RootBlock() const { return m_rootBlock; }
  unsigned long long FreeBlockCount() const { return freeBlocks; }
  unsigned long long BlockCount() const { return blockCount; }
  unsigned long long MinimalCloneSectors() const { return minimalCloneSectors; }
  unsigned long long UsedEnd() const { return m_usedEnd; }
  unsigned int Stage() const { return m_stage; }
  unsigned int Flags() const { return fsFlags; }
  const unsigned short* Label() const { return label; }
  const unsigned char* Serial() const { return volumeId; }
  unsigned long long FileCount() const { return fileCount; }
  unsigned long long DirectoryCount() const { return directoryCount; }
  unsigned long long FileBytes() const { return fileBytes; }
  unsigned long long HardLinks() const { return m_hardLinks; }
  unsigned long long Symlinks() const { return m_symlinks; }
  unsigned long long BlockDevices() const { return m_blockDevices; }
  unsigned long long CharDevices() const { return m_charDevices; }
  unsigned long long Sockets() const { return m_sockets; }
  unsigned long long Fifos() const { return m_fifos; }
  unsigned int MaxTransaction() const { return m_maxTransaction; }
  unsigned int NextMountId() const { return m_nextMountId; }
  unsigned int LastReplayedId() const { return m_lastReplayedId; }
  const BlockRemapTable& JournalTable() const { return m_journal; }
  const Bitmap& UsedBlocks() const { return m_used; }
  // After the full check: by rank, the nodes that hold block pointers.
  const Bitmap& PointerNodes() const { return m_pointerNodes; }

 private:
  void CalculateFormat(const FormatParameters& format);
  void CalculateResize(const FormatParameters& format, ReiserFSProcessor& source);
  // The block count and free count of a target of `sectors` for `source`;
  // false when the source's used blocks do not fit.
  bool LayoutFor(unsigned long long sectors, const ReiserFSProcessor& source, bool minimize);
  void PlanIntersection(ReiserResizePlan& plan, unsigned long long is, unsigned long long ie,
                        unsigned long long isTarget) const;
  unsigned long long DataIndex(unsigned long long block) const;
  unsigned long long NextUsed(unsigned long long from) const;
  unsigned long long UsedEndOfBitmap() const;
  // The journal's committed blocks written to their homes for real.
  void ApplyJournal();
  void ResizeInPlace(ReiserFSProcessor& d, unsigned char* buffer);
  void CopyAround(ReiserFSProcessor& d, unsigned char* data, unsigned long long* list, unsigned long long slots);
  void CopyAroundIntersection(ReiserFSProcessor& d, unsigned char* data, unsigned long long* list,
                              unsigned long long slots);
  void CopyThroughQueue(ReiserFSProcessor& d, unsigned char* data, unsigned long long* list,
                        unsigned long long capacity);
  void WriteTargetEnd(ReiserFSProcessor& d, const unsigned char* boot, const unsigned char* journal, unsigned char* data,
                      unsigned long long* list, unsigned long long capacity, unsigned long long packedEnd);
  void TakeSuperblockCopy();
  void ReplayRun(unsigned char* buffer, unsigned int start, unsigned int minimumId, unsigned int mount);
  unsigned long long JournalBlock(unsigned long long offset) const {
    return m_superblockBlock + 2 + offset % m_journalSize;
  }
  // The rank of a referenced block, after its range and use are checked.
  unsigned long long CheckedRank(unsigned long long block) const;
  unsigned char* Scratch(unsigned long long blocks);

  bool m_format35 = false;
  unsigned int m_blockSize = 0;
  unsigned long long m_superblockBlock = 0;
  unsigned long long m_journalSize = 0;
  unsigned long long m_firstDataBlock = 0;
  unsigned long long m_rootBlock = 0;
  unsigned int m_stage = kNothingLoaded;

  unsigned int m_maxTransaction = 0;
  unsigned int m_nextTransactionOffset = 0;
  unsigned int m_lastReplayedId = 0;
  unsigned int m_nextMountId = 0;
  BlockRemapTable m_journal;

  Bitmap m_used;
  std::unique_ptr<FastBitmap<Bitmap>> m_rank;
  Bitmap m_pointerNodes;
  Bitmap m_visited;
  AlignedBuffer m_scratch;

  unsigned long long m_hardLinks = 0;
  unsigned long long m_symlinks = 0;
  unsigned long long m_blockDevices = 0;
  unsigned long long m_charDevices = 0;
  unsigned long long m_sockets = 0;
  unsigned long long m_fifos = 0;
  unsigned long long m_usedEnd = 0;

  ReiserResizePlan m_plan;
  ReiserFSProcessor* m_destination = nullptr;
};

}  // namespace resizer

// Stores the ReiserFS processor's creator in slot 2.
void EnableREISERFS();
