#pragma once

// The processors of FAT volumes. FATProcessor holds what the widths share:
// the boot-sector geometry, the read model that a read of the FATs and of
// the directory tree builds (used clusters, their chains by rank, what the
// tree reaches, the counters), and the answers the imaging core asks of a
// processor once it has read. FAT16Processor (FAT12 and FAT16) and
// FAT32Processor add what differs by width.

#include <map>
#include <memory>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/bitmap_views.h"
#include "resizer/fat/boot_code.h"
#include "resizer/fat/fat_chunks.h"
#include "common/fs_formats/fat_format.h"
#include "resizer/fs_processor.h"

class MD5Context;

namespace resizer {

class ChunkAccessor;
class FATProcessor;

// The part of a FAT processor that a resize or a merge reads from its
// source: the volume handed out in blocks, each of which fills one
// destination cluster, and the chains that link the blocks.
class FATSourceProcessor : public FSProcessor {
 public:
  using OSTypeEnum = OSType;

  // By first-block index: the destination cluster index + 3 of a block
  // (0 not mapped, 1 the destination's fixed root, 2 a continuation of it).
  class BlockArray : public NumberArray {};

  FATSourceProcessor();

  // Builds the block numbering of a source; runs once.
  virtual void InitReverseFAT() = 0;
  // What a run of sectors, absolute on the processor's disk, holds: the
  // kRegion flags.
  virtual unsigned int CheckRegion(unsigned long long sector, unsigned int count) const = 0;
  // Hands out up to `max` entries of the copy, in the order both passes of
  // a resize share: source blocks, kNoCluster for an empty unit, kFixedRoot
  // for the first unit of a fixed root. `rootPos` receives the position of
  // the root's first entry, or kInvalidCluster. `dest` set: only what may
  // move before the destination's free clusters run out.
  virtual unsigned int GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max, unsigned int& rootPos) = 0;
  // Relates the cluster sizes of source and destination (splitFactor or
  // mergeFactor); "Resize impossible" when one is no multiple of the other.
  virtual void SetDestFS(const FATProcessor* dest) = 0;
  virtual void StartCoping(FATProcessor* dest) = 0;
  // The absolute sector the copy cursor stands at.
  virtual unsigned long long GetSourceSector() const = 0;
  // Reads the units of `count` entries (less `base`) into `buffer`,
  // directories rewritten for the destination through `blocks` (indexes
  // shifted by `blockBase`).
  virtual void ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base,
                          const BlockArray& blocks, unsigned int blockBase) = 0;
  // Resize block addressing: a block is a cluster, a part of one
  // (splitFactor) or several chained ones (mergeFactor).
  virtual unsigned int GetFirstBlockIndex(unsigned int block) const = 0;
  virtual unsigned int DecodeFirstBlockIndex(unsigned int index) const = 0;
  virtual unsigned int GetNextBlock(unsigned int block) const = 0;
  // The block that may stay at the destination cluster starting at an
  // absolute sector, or kInvalidCluster.
  virtual unsigned int GetExactBlock(unsigned long long sector) = 0;
  // (partition start + data start) mod `grid` of every source volume into
  // `out`; the number written.
  virtual unsigned int GetAbsDataStart(unsigned int* out, unsigned int grid) const = 0;
  // The volume whose label, boot code and root the result takes.
  virtual FATProcessor* GetMainProcessor() = 0;
  // Source blocks the root fills once stored in destination clusters.
  virtual unsigned int DestRootSize() const = 0;
  // kFixedRoot for a fixed FAT12/16 root, else the root's first block.
  virtual unsigned int GetRootIndex() const = 0;
  virtual unsigned int GetUsedBlockCount() const = 0;

  const unsigned int* RequiredBlockCounts() const { return requiredBlocks; }
  unsigned int GetFirstBlockCount() const { return firstBlockCount; }
  unsigned long long GetFileCount() const { return fileCount; }
  unsigned long long GetDirectoryCount() const { return directoryCount; }
  unsigned long long GetFileBytes() const { return fileBytes; }
  const unsigned char* GetVolumeId() const { return volumeId; }
  unsigned int GetCopyState() const { return copyState; }
  unsigned long long FreeBlockCount() const { return freeBlocks; }
  unsigned long long BadBlockCount() const { return badBlocks; }
  unsigned int FlagWord() const { return fsFlags; }

 protected:
  // What a wrapper takes over from what it wraps: disk, sector and cluster
  // geometry, counts, flags, identity, counters and the cancel flag; a
  // wrapper has no placement of its own.
  void CopyVolumeFrom(const FATSourceProcessor& from);

  // The size of the first-block index domain.
  unsigned int firstBlockCount = 0;
  // Clusters that all files and directories need at 1, 2, 4 ... 128 sectors
  // per cluster.
  unsigned int requiredBlocks[8];
  // 0 until the copy of a resize starts.
  unsigned int copyState = 0;
};

// The base of the wrappers that stand for a source in a merge: they are no
// volume of their own, so the volume operations are refused.
class FATSourceProcessorEx : public FATSourceProcessor {
 public:
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int kind, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
};

// A batch of the copy cannot be formed: a group does not fit the batch, or
// the entries handed out cannot be placed.
class GetBlocksError : public Common::Error {
 public:
  explicit GetBlocksError(unsigned long long location);
};

// Flags of CheckRegion.
constexpr unsigned int kRegionLive = 0x01;
constexpr unsigned int kRegionNotCopied = 0x02;
constexpr unsigned int kRegionBad = 0x04;
constexpr unsigned int kRegionExact = 0x08;
constexpr unsigned int kRegionFree = 0x10;

// Indexes the set bits of `bits` for rank and select; `bits` must outlive
// the index and stay unchanged while it is used. Out of memory is
// "Not enough memory".
std::unique_ptr<FastBitmap<Bitmap>> IndexRanks(const Bitmap& bits);

class FATProcessor : public FATSourceProcessor {
 public:
  // Coded values of compactFat.
  static constexpr unsigned int kBrokenLink = 0;
  static constexpr unsigned int kBadCluster = 1;
  static constexpr unsigned int kEndOfChain = 2;
  static constexpr unsigned int kFirstRank = 3;

  // Read modes.
  static constexpr unsigned int kModeFast = 0;
  static constexpr unsigned int kModeFull = 1;
  static constexpr unsigned int kModeSnapshot = 2;
  static constexpr unsigned int kModeHash = 3;
  static constexpr unsigned int kModeRestoreFix = 4;

  // Processor flags.
  static constexpr unsigned int kFlagWantsCheck = 1;
  static constexpr unsigned int kFlagFATCopiesDiffer = 2;
  static constexpr unsigned int kFlagDamagedLongName = 4;
  static constexpr unsigned int kFlagFATTooSmall = 0x40;

  FATProcessor();
  ~FATProcessor() override;

  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int kind, const PartitionParameters* saved) override;
  void ReadControlStructuresSnapshot() override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SetFileFilterBitmap(const Bitmap& bitmap) override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetFSMetaBitmap(Bitmap& bitmap) override;
  void GetMetadata(NumberArray& bounds) override;
  // Every FAT copy but the active one reads as the active one, as the
  // restore fix-up writes them: the image stores the active copy only.
  void GetMirroredAreas(const PartitionParameters& stored, std::vector<MirroredArea>& areas) override;
  const char* CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) override;
  void GetFilterBitmap(Bitmap& bitmap) override;
  void RestoreFromHybridBackup() override;
  void SetExcludePagefiles(bool exclude) override;
  void SetExcludeInode(unsigned long long position) override;
  // `hashed` and `digests` describe the previous image on entry and this
  // one on return; `unchanged` marks the clusters of every file and
  // directory whose digest is the same. The digests cover a file's entry
  // (access date cleared) and its cluster list, never its contents.
  void GetIncrementalHash(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) override;
  // Shows every file to `filter` and keeps in the model only the chains of
  // what it keeps and the directories that lead to them.
  void TraverseDirectoryTree(BackupFileFilter* filter, unsigned int partition, bool useOpenFiles) override;
  // The chunks of a deduplicating image; once per processor, after the
  // read and the chunk size. The used set moves into the enumerator.
  ChunkEnumerator* GetChunkEnumerator(const Bitmap& used) override;
  // A FATMergeProcessor over this volume and `second`; the caller owns it,
  // and it owns both volumes.
  FSProcessor* MergeWith(FSProcessor* second, const unsigned short* name) override;

  void FixAfterRestore(const FormatParameters& format) override;
  void SetVolumeLabel(const FormatParameters& format) override;

  // --- Source side of a resize or merge ---
  void InitReverseFAT() override;
  unsigned int CheckRegion(unsigned long long sector, unsigned int count) const override;
  unsigned int GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max, unsigned int& rootPos) override;
  void SetDestFS(const FATProcessor* dest) override;
  void StartCoping(FATProcessor* dest) override;
  unsigned long long GetSourceSector() const override;
  void ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base, const BlockArray& blocks,
                  unsigned int blockBase) override;
  unsigned int GetFirstBlockIndex(unsigned int block) const override;
  unsigned int DecodeFirstBlockIndex(unsigned int index) const override;
  unsigned int GetNextBlock(unsigned int block) const override;
  unsigned int GetExactBlock(unsigned long long sector) override;
  unsigned int GetAbsDataStart(unsigned int* out, unsigned int grid) const override;
  FATProcessor* GetMainProcessor() override { return this; }
  unsigned int DestRootSize() const override;
  unsigned int GetRootIndex() const override;
  unsigned int GetUsedBlockCount() const override;

  // The group that `rank` belongs to: `rank` becomes its first cluster,
  // `count` its clusters and `sectors` the sectors in use; `split` when the
  // group is one file cluster handed out in sub-blocks.
  void GetBlockChain(unsigned int& rank, unsigned int& count, unsigned int& sectors, bool& split) const;
  // Rewrites a directory for the destination: deleted entries, broken
  // long names and what the filter leaves out dropped, first clusters
  // mapped through `blocks` (none: kept), the label added to the root.
  // `dst` may be `src`.
  void ConvertDirectory(const FATDirectoryEntry* src, unsigned int srcCount, FATDirectoryEntry* dst,
                        unsigned int dstCount, const BlockArray* blocks, unsigned int blockBase, bool isRoot);
  // What directory entries name the root by (0 unless a merge sets it).
  unsigned int GetRootReference() const { return rootReference; }
  void SetRootReference(unsigned int value) { rootReference = value; }
  // A bitmap by rank as one by cluster, sized to the highest set cluster.
  void ExportBitmap(const Bitmap& byRank, Bitmap& byCluster) const;
  // Clusters of `clusterSectors` sectors that the root's entries fill.
  unsigned int RealRootSize(unsigned int clusterSectors) const;

  // --- Destination side: format, resize planning, label ---
  // Shifts the data area for alignment and for source blocks that can stay
  // where they are; may give up one cluster.
  void CalculateDelta(const FormatParameters& format, FATSourceProcessor* source);
  // The shift to use among the candidates up to `limit`.
  unsigned int CalculateBestDelta(FATSourceProcessor* source, unsigned int delta, unsigned int limit);
  void CalculateMinimalCloneSize();
  // The copy of a resize: the mapping pass and the copy pass over one batch
  // buffer.
  void ResizeMainCycle(FATSourceProcessor* src, BlockArray& blocks, bool exactFound, bool enough,
                       NumberArray& rootMap);
  // Writes one unit of a destination cluster per entry of `clusters`
  // (kFixedRoot and the kNoCluster entries behind it: the fixed root).
  void WriteBlocks(const void* data, const unsigned int* clusters, unsigned int count);
  using FSProcessor::WriteBlocks;
  using FSProcessor::ReadBlocks;
  void CalculateNewFAT(const FATSourceProcessor* src, const BlockArray& blocks, const NumberArray& rootMap);
  // Where a sector of the source's data area lies after the copy; 0 when
  // it is not the start of a copied block.
  unsigned long long RemapTraceSector(unsigned long long sector, const FATProcessor* srcMain,
                                      const BlockArray& blocks) const;
  // Makes the boot-sector copy a file holds at `sector` describe this
  // volume; false when the sector holds none.
  bool UpdateBootSectorFile(unsigned long long sector, FATProcessor* srcMain);
  // The fixed root of a FAT12/16 source converted into `count` entries,
  // and the entries a FAT12/16 destination's fixed root receives.
  virtual void ReadRootDir(FATDirectoryEntry* out, unsigned int count, const BlockArray& blocks,
                           unsigned int blockBase);
  virtual void WriteRootDir(const FATDirectoryEntry* entries, unsigned int count);
  void SetRootEntriesUsed(unsigned int entries) { rootEntriesUsed = entries; }
  // A volume merged into another leaves its boot sector and label behind.
  void DropBootSectorAndLabel();
  unsigned long long GetBootSectDosSector() const { return bootSectDosSector; }
  unsigned long long GetBootSectDatSector() const { return bootSectDatSector; }
  const Bitmap& UsedClusters() const { return usedClusters; }

  // An 11-byte label in the OEM code page (0 bytes become spaces).
  void NewLabel(const unsigned char* label);
  // A UTF-16 label, cut to what fits in 11 OEM bytes; unchanged when it does
  // not convert.
  void NewLabel(const unsigned short* label);

  // The hash items of the incremental hash: nodes of 256 items, newest node
  // first, only the newest partly filled.
  struct HashListItem {
    static constexpr unsigned int kItems = 256;
    static constexpr unsigned int kItemBytes = 20;
    unsigned char items[kItems][kItemBytes];
    HashListItem* next;
  };
  class HashIterator {
   public:
    HashIterator() = default;
    HashIterator(HashListItem* head, unsigned long long count);
    HashIterator& operator++();
    unsigned char* operator*() const { return current; }
    bool operator==(const HashIterator& other) const { return current == other.current; }
    bool operator!=(const HashIterator& other) const { return current != other.current; }

   private:
    unsigned char* current = nullptr;
    unsigned char* end = nullptr;
    HashListItem* nextNode = nullptr;
  };

  // The hash-mode read, once per processor, with the open files of the
  // snapshot left unhashed.
  void DoGetIncrementalHash();
  // Finishes `md5` into the hash item of the chain at `firstBlock`.
  void AddFileHashItem(unsigned int firstBlock, MD5Context& md5);
  // Milliseconds since 1970 of a DOS date and time in the local time zone.
  static long long ConvertTime(unsigned short date, unsigned short time, unsigned char hundredths);
  // `count` sectors from `offset` sectors into cluster `cluster` of the
  // region at `base`. Rebuilding from a deduplicating image (unit 1 for
  // the metadata regions, N for data), each chunk is one large cluster.
  void ReadEx(unsigned int unit, unsigned long long base, unsigned int cluster, unsigned long long offset,
              unsigned long long count, void* buffer);
  // A file's chain that breaks at the entry of cluster `cluster` (its
  // `index`-th cluster, from 0, is missing): damage `E` named at that entry
  // in the active FAT, by its byte in the volume and the link it holds, as
  // the FAT driver names it.
  template <class E>
  [[noreturn]] void ThrowBrokenLink(unsigned long long location, unsigned long long cluster, unsigned long long index);
  // The link cluster `cluster`'s entry of the active FAT holds, as stored,
  // and the byte of the volume where it lies.
  unsigned long long StoredLink(unsigned long long cluster, unsigned long long& byte);
  // Rebuilding from a deduplicating image: a cluster becomes a chunk.
  void InitHybridRestore();
  // A directory entry of an excluded file to erase in the stored chunk.
  void AddPagefileEntry(unsigned int key, unsigned int index);
  unsigned int GetHybridUnit() const { return hybridUnit; }
  unsigned long long GetHashCount() const { return hashCount; }
  const Bitmap& FilterResult() const { return filterResult; }

  // Whether an entry whose first cluster is `block` is walked.
  bool CheckFilterBitmap(unsigned int block) const;
  // Marks the chain from `rank` on in the filter result.
  void MarkInFilterBitmap(unsigned int rank);
  // Unlinks the chains of every excluded file.
  void ExcludePagefiles();
  // A new directory entry: zero but for one timestamp, taken once.
  void InitDirEntry(FATDirectoryEntry& entry);
  // min(count, reserved sectors) sectors from sector 0.
  void ReadBootCode(unsigned int count, void* buffer);
  // Writes `volumeLabel` into the root and the boot sector of a volume whose
  // control structures were read; ResizeRequired when the root has no room
  // for a label entry.
  virtual void DoSetVolumeLabel() = 0;

  // Layout of a new volume: the root size (FAT12/16) and the cluster count
  // for the size, reserved sectors, root and cluster size already chosen;
  // false when the cluster size does not suit the width or the count was
  // cut to the width's limit.
  virtual void CalculateRootSize(const FormatParameters& format);
  bool CalculateBlockCount(const FormatParameters& format);
  // Fresh control structures for the layout: boot sector template, empty
  // FATs and an empty root.
  virtual void InitDataStructures();
  void WriteControlStructures();
  void WriteFAT(unsigned char copy);
  unsigned int GetMinClusterCount() const { return minClusterCount; }

  // Width-specific parts.
  virtual unsigned long long FATSectorsForCount(unsigned long long clusters) const = 0;
  virtual void FillBootSector(unsigned char* sector) const = 0;
  virtual void SetForceCheckFlag(unsigned char* sector) const = 0;
  virtual void WriteBackupBoot(const unsigned char* sector);
  virtual void WriteRootArea() = 0;
  virtual unsigned int GetMaxAlignment() const = 0;
  virtual void ApplyAlignment(unsigned int sectors) = 0;
  virtual unsigned long long ClusterLimit() const = 0;
  virtual void ParseBootSector(const unsigned char (&sector)[kBootSectorBytes]) = 0;
  virtual unsigned int FATWidth() const = 0;
  virtual unsigned long long RealFATSize() const = 0;
  virtual unsigned long long RealDataStart() const = 0;
  virtual unsigned int ConvertCluster(const FATDirectoryEntry& entry) const = 0;
  virtual void ParseRootDirectory() = 0;
  virtual unsigned int BootCodeOffset() const = 0;
  // Sectors of the fixed root area in front of the data (0 on FAT32).
  virtual unsigned int FixedRootSectors() const = 0;
  virtual void ReadFAT(unsigned char copy);
  virtual unsigned int RequiredBlocks() const;

  // Read access for callers and tests.
  unsigned int GetReservedSectors() const { return reservedSectors; }
  unsigned int GetFATSectors() const { return fatSectors; }
  int GetFATCount() const { return fatCount; }
  unsigned int GetActiveFAT() const { return activeFat; }
  unsigned long long GetDataStart() const { return dataStart; }
  unsigned int GetRootBlock() const { return rootIndex; }
  unsigned int GetFlags() const { return fsFlags; }
  unsigned int GetUsedCount() const { return usedCount; }
  unsigned int GetRootEntriesUsed() const { return rootEntriesUsed; }
  unsigned long long GetFreeBlocks() const { return freeBlocks; }
  unsigned long long GetBadBlocks() const { return badBlocks; }
  unsigned long long GetMinimalCloneSectors() const { return minimalCloneSectors; }
  OSType GetOSType() const { return osType; }
  const char* GetLoaderName() const { return loaderName; }
  const char* GetVolumeLabel() const { return volumeLabel; }
  unsigned int GetSerial() const;
  const unsigned short* GetLabel() const { return label; }
  bool IsLabelSet() const { return labelSet; }
  // A label of spaces only is no label: the readers refuse such an entry.
  bool HasLabelText() const;
  bool WritesLabel() const { return labelSet && HasLabelText(); }
  bool GetForceCheck() const { return forceCheck; }
  unsigned int GetHiddenSectors() const { return hiddenSectors; }
  unsigned int GetPeerFsType() const { return peerFsType; }
  unsigned int GetSplitFactor() const { return splitFactor; }
  unsigned int GetMergeFactor() const { return mergeFactor; }
  unsigned int GetRequiredClusters() const { return requiredClusters; }
  const NumberArray& ClusterFill() const { return clusterFill; }
  const Bitmap& DirContinues() const { return dirContinues; }
  const Bitmap& CopiedBlocks() const { return copiedBlocks; }
  // The chain of coded values by rank, and the block index of a rank.
  const NumberArray& CompactFAT() const { return compactFat; }
  unsigned int BlockOfRank(unsigned int rank) const;

 protected:
  struct DirQueueItem {
    bool wholeSubtree = false;
    // This directory's first block, then its parent's, and so on upwards.
    std::vector<unsigned int> clusters;
    std::vector<unsigned short> path;
  };

  void DoReadControlStructures(bool skipCompare);
  void GotCluster(unsigned int cluster, unsigned int value);
  void EnqueueDir(unsigned int firstBlock, const DirQueueItem* parent, bool parse, bool wholeSubtree,
                  const unsigned short* path);
  bool DequeueDir(unsigned int near, DirQueueItem& item);
  void ParseAllDirectories();
  // `entryCount` entries in `entries`; `blocks` names the directory's
  // clusters (none for the fixed root).
  void ParseDirectory(FATDirectoryEntry* entries, unsigned int entryCount, const unsigned int* blocks,
                      unsigned int blockCount, const DirQueueItem* item);
  void StoreFileSize(unsigned int block, unsigned long long bytes, bool isDirectory);
  void NewLabel(const FATDirectoryEntry& entry) { NewLabel(entry.name); }
  // Drops the unlinked clusters (code 0) from the read model, so that the
  // FATs are written with them free; bad clusters stay.
  void DropUnlinkedClusters();
  // Keeps the ranks set in `kept` (by rank) and numbers them anew, in the
  // chains, the used set, the tail slack and the filter result.
  void KeepRanks(const Bitmap& kept);
  // Copies the active FAT onto every other copy.
  void SyncFATCopies();
  // Writes the free-cluster count into the FSInfo sectors (FAT32).
  virtual void UpdateFSInfo() {}
  // Whether `block` is a used cluster of the volume.
  bool IsUsedBlock(unsigned long long block) const { return block < usedClusters.Count() && usedClusters.Get(block); }
  bool IsMetaRank(unsigned int rank) const { return rank < metaClusters.Count() && metaClusters.Get(rank); }
  // The index of the last sector in use of the cluster of `rank`.
  unsigned int FillOf(unsigned int rank) const;
  // Sectors of the directory whose first cluster has `rank`, from the
  // digits its clusters carry.
  unsigned long long DirectorySectors(unsigned int rank, unsigned int& clusters) const;
  unsigned int RankOf(unsigned int block) const;
  unsigned int ClusterBytes() const { return blockSectors * sectorSize; }
  // The longest chain, in clusters, whose size in bytes fits in 32 bits.
  unsigned long long MaxChainClusters() const { return 0xFFFFFFFFull / ClusterBytes(); }
  // Passes data sectors of a run of clusters to the snapshot read.
  void SnapshotReadRun(unsigned int firstBlock, unsigned int count);
  // Follows a file's chain; `md5` (when hashed) takes the later clusters,
  // and a kept file's chain is marked in the filter result.
  void FollowFileChain(const FATDirectoryEntry& entry, unsigned int firstBlock, bool inRoot, MD5Context* md5 = nullptr,
                       bool kept = false);
  // The entries of an excluded file (long names, then the short entry at
  // `shortEntry`) to erase in the stored chunks that hold them.
  void RecordErasedEntries(unsigned int shortEntry, unsigned int longNames, const unsigned int* blocks,
                           bool fixedRoot);
  // The filter's decision over one entry (its verdict 0 to 4), the chains
  // that lead to a kept one marked; the cancel error for any other answer.
  // `path` receives the entry's path.
  unsigned int AskFilter(FATDirectoryEntry* entries, unsigned int index, unsigned int longNames,
                         unsigned long long position, const DirQueueItem* item, bool isRoot, Common::WString& path);
  FATChunkEnumerator* CreateChunkEnumerator(const FATChunkEnumerator::Layout& layout, Bitmap& starts,
                                            Bitmap& continues, std::vector<FATChunkEnumerator::Item> blockJumps,
                                            std::vector<FATChunkEnumerator::Item> chunkJumps,
                                            std::vector<FATChunkEnumerator::Item> erased);
  void HandleExcludedEntry();
  void CollectLostChains();
  // Shared steps of the boot-sector acceptance after the width's parse.
  void FinishBootSector(const unsigned char (&sector)[kBootSectorBytes]);
  // Checks that depend on the geometry: the cluster count in range and the
  // FAT large enough (cut otherwise).
  void SetClusterCount(unsigned long long totalSectors, unsigned long long maxClusters);
  void ThrowInvalidFormat() const;
  // Puts the label into a directory of `entries` entries: over the label
  // entry it has, else into the first free slot; false when there is none.
  bool PlaceLabelEntry(FATDirectoryEntry* entries, unsigned int count);
  // Writes the label (at `at`) and the check flag into sector 0.
  void WriteLabelToBootSector(unsigned int at);

  // Geometry.
  unsigned int reservedSectors = 0;
  unsigned int fatSectors = 0;
  int fatCount = 0;
  unsigned int activeFat = 0;
  bool fatMirroring = true;
  unsigned long long dataStart = 1;
  unsigned long long bootTotalSectors = 0;
  unsigned int hiddenSectors = 0;
  unsigned int rootIndex = kInvalidCluster;
  OSType osType = OSType::OsUnknown;
  char loaderName[12] = "KIVLOAD SYS";
  char volumeLabel[12] = "           ";
  bool labelSet = false;
  bool forceCheck = false;
  unsigned char savedBootSector[kBootSectorBytes] = {};

  // Read model.
  Bitmap usedClusters;
  std::unique_ptr<FastBitmap<Bitmap>> usedRank;
  unsigned int usedCount = 0;
  std::unique_ptr<CompactMap> fatEntryMap;
  unsigned int nonFreeSeen = 0;
  NumberArray compactFat;
  Bitmap reached;
  Bitmap metaClusters;
  Bitmap chainHeads;
  std::vector<unsigned int> excludedChains;
  unsigned int readMode = kModeFull;
  unsigned long long excludedEntryPos = 0;
  unsigned int excludedEntryRank = kInvalidCluster;
  bool excludedEntryMet = false;
  unsigned int rootRank = kInvalidCluster;
  unsigned int cmdconsIndex = kInvalidCluster;
  unsigned long long bootSectDosSector = 0;
  unsigned long long bootSectDatSector = 0;
  unsigned int rootEntriesUsed = 0;
  std::map<unsigned int, DirQueueItem> dirQueue;
  AlignedBuffer dirBuffer;

  // New control structures.
  AlignedBuffer reservedArea;
  unsigned int peerFsType = 0;
  // The FAT width of the destination a source is copied to.
  unsigned int peerWidth = 0;
  unsigned int minClusterCount = 0;
  // Fills the entries 0 and 1 and every entry of `count` FAT entries from
  // entry `first` on, as WriteFAT writes them.
  void BuildFATPiece(unsigned char* out, unsigned long long first, unsigned long long count,
                     unsigned long long& rank) const;

  // Filters.
  Bitmap fileFilterBitmap;
  bool filterActive = false;
  Bitmap filterResult;
  BackupFileFilter* fileFilter = nullptr;
  bool excludePagefiles = false;
  bool hybridRestore = false;
  unsigned int mergeFactor = 1;
  unsigned int splitFactor = 1;
  std::unique_ptr<FastBitmap<Bitmap>> groupRank;

  // Resize bookkeeping of a source.
  NumberArray clusterFill;
  Bitmap dirContinues;
  NumberArray blockGroups;
  Bitmap copiedBlocks;
  // By block: sub-blocks of split clusters that lie in a free destination
  // cluster (an in-place copy that lacks free room).
  Bitmap overlapBlocks;
  unsigned int copyRank = 0;
  unsigned int rootReference = 0;
  // Destination: the clusters the data needs at the chosen size.
  unsigned int requiredClusters = 0;

  // Hash items (the incremental hash fills them).
  HashListItem* hashList = nullptr;
  unsigned long long hashCount = 0;
  bool hashParsed = false;
  // Sorted entry positions of the files open at snapshot time, during the
  // hash-mode read only.
  std::vector<unsigned long long> openFiles;
  // By rank, with a chunk size: the bytes of a file's last cluster past its
  // end.
  NumberArray tailSlack;
  std::vector<FATChunkEnumerator::Item> pagefileEntries;
  unsigned int partitionId = 0;
  // Rebuilding from a deduplicating image: its chunks, and N.
  ChunkAccessor* hybridChunks = nullptr;
  unsigned int hybridUnit = 1;

  // The timestamp of new entries, taken once.
  bool haveTimestamp = false;
  unsigned short entryTime = 0;
  unsigned short entryDate = 0;
};

}  // namespace resizer
