#pragma once

// The HFS+ processor (type 7) and its HFSX variant (type 8), read side: the
// volume header and its checks, the processor's own B-tree reader (the
// header node and node map of a tree, nodes read through a fork's extents
// and the extents overflow tree, one cached node per tree level, a resumable
// record search), the allocation file as the used-block bitmap, and the
// volume name. The layouts are in hfsplus_format.h.
//
// The full read walks every fork of the volume's metadata and catalog,
// checks it and requires the result to equal the allocation file
// (fs_hfsplus_walk.cpp); the target geometry and the saved information are
// in fs_hfsplus_parameters.cpp.
//
// A journaled volume is read as its committed transactions leave it: the
// journal (hfsplus_journal.h) is replayed virtually first, and every
// metadata read overlays the journal's newest copies. The fix after a
// restore replays it onto the volume. The resize driver is in
// fs_hfsplus_resize.cpp; a new volume and the label change are in
// fs_hfsplus_format.cpp.

#include <map>
#include <memory>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/fs_processor.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/hfsplus_journal.h"
#include "resizer/hfsplus/level_slot_order.h"
#include "resizer/hfsplus/nodes_cache_body.h"
#include "resizer/hfsplus/swap_file_excluder.h"

namespace resizer {

class HFSPlusProcessor;
class HFSPlusRawVolumeManipulator;
namespace hfsplus {
class RollbackLog;
}
class NodesBuffersArray;

// A tree's description, taken from its header node.
class HFSxBTreeMeta {
 public:
  HFSxBTreeMeta() { Init(); }
  ~HFSxBTreeMeta();
  HFSxBTreeMeta(const HFSxBTreeMeta& other) { *this = other; }
  HFSxBTreeMeta& operator=(const HFSxBTreeMeta& other);

  void Init();
  void Init(unsigned int fileId, unsigned int firstBlock);
  void Init(const ::hfsplus::tBTHeaderRec& record);
  // `record` already in host order.
  void Init(unsigned int fileId, unsigned int firstBlock, const ::hfsplus::tBTHeaderRec& record);
  NodesBuffersArray& GetNodesArray(HFSPlusProcessor& processor);
  bool HasNodesArray() const { return nodesArray != nullptr; }

  ::hfsplus::tBTHeaderRec header{};
  unsigned int firstBlock = 0;
  unsigned int fileId = 0;
  unsigned int nodeSize = 0;
  unsigned int totalNodes = 0;
  unsigned int freeNodes = 0;
  unsigned int treeDepth = 0;
  unsigned int rootNode = 0;
  unsigned int attributes = 0;
  unsigned int maxKeyLength = 0;
  unsigned char keyCompareType = 0;
  Bitmap nodeMap;
  std::unique_ptr<NodesBuffersArray> nodesArray;
};

// One node of a tree as the reader holds it: the buffer the node cache lent
// it (none once the cache gave it to another node of its level) and the
// pins of those still reading it.
class NodeBuffer {
 public:
  explicit NodeBuffer(unsigned int node) : nodeNumber(node) {}
  // The node's bytes; an internal error when the cache holds none for it.
  unsigned char* GetBuffer();
  void SetBuffer(unsigned char* bytes) noexcept {
    buffer = bytes;
    loaded = false;
  }
  void ReleaseBuffer() noexcept {
    buffer = nullptr;
    loaded = false;
  }
  // The reader never changes a node.
  bool IsModified() const noexcept { return false; }
  bool IsPinned() const noexcept { return pinCount != 0; }

  unsigned char* buffer = nullptr;
  unsigned int pinCount = 0;
  unsigned int nodeNumber;
  // Whether the buffer holds `nodeNumber` as read; a failed read leaves it
  // unread so that it is read again.
  bool loaded = false;
};

// Pins a node while a reader needs it: the cache then refuses to lend its
// buffer to another node of its level.
class NodeBufferReference {
 public:
  explicit NodeBufferReference(NodeBuffer& buffer) : m_buffer(&buffer) { ++m_buffer->pinCount; }
  virtual ~NodeBufferReference() {
    if (m_buffer->pinCount != 0) --m_buffer->pinCount;
  }
  NodeBufferReference(const NodeBufferReference&) = delete;
  NodeBufferReference& operator=(const NodeBufferReference&) = delete;
  NodeBufferReference& operator=(NodeBuffer& buffer);
  NodeBuffer& operator*() const { return *m_buffer; }
  NodeBuffer* operator->() const { return m_buffer; }

 private:
  NodeBuffer* m_buffer;
};

// The node-sized buffers of the reader's cache, each at a multiple of the
// node size (a power of two no smaller than a sector), so whole sectors
// read straight into them.
class NodeSizedBuffers {
 public:
  NodeSizedBuffers(unsigned short count, unsigned short nodeSize);
  unsigned char* operator[](unsigned short i) const;

 private:
  AlignedBuffer m_block;
  unsigned short m_count;
  unsigned short m_nodeSize;
};

// The reader's side of the node cache both B-tree editors share: a node's
// block made when it is first read, buffers aligned for the disk, and
// refusals as internal errors (only a fault of the reader asks for them:
// damage is found as a node is read).
struct ReaderCacheSide {
  using Block = NodeBuffer;
  using Holder = std::unique_ptr<NodeBuffer>;
  using Buffers = NodeSizedBuffers;
  static constexpr bool kEmptyIsInitialized = false;
  static Block* Of(Holder& h) noexcept { return h.get(); }
  static void Move(Holder& from, Holder& to) noexcept { to = std::move(from); }
  [[noreturn]] static void NoSlots();
  [[noreturn]] static void OutOfMemory();
  [[noreturn]] static void BadIndex();
  [[noreturn]] static void Shrinks();
  [[noreturn]] static void Missing(unsigned int node);
  [[noreturn]] static void Modified(unsigned int node);
  [[noreturn]] static void Pinned(unsigned int node);
  [[noreturn]] static void EmptyEntry(unsigned int node, unsigned int entry);
};

// A tree's nodes as the reader walks them: one buffer per level, so a
// descent keeps every parent it still reads.
class NodesBuffersArray {
 public:
  NodesBuffersArray(HFSxBTreeMeta& meta, HFSPlusProcessor& processor) : m_meta(&meta), m_processor(&processor) {}
  virtual ~NodesBuffersArray() = default;
  // Node `node` of level `height` (1 for the leaves), read if its level's
  // buffer holds another node.
  NodeBuffer& GetNodeBuffer(unsigned int node, unsigned char height);
  void FreeBuffers() noexcept { m_cache.reset(); }
  void Rebind(HFSxBTreeMeta& meta) { m_meta = &meta; }

 private:
  using Cache = hfsplus::NodesCacheBody<ReaderCacheSide, hfsplus::LevelSlotOrder>;
  Cache& CacheForTree();

  // Holders a new cache starts with.
  static constexpr unsigned int kFirstHolders = 1024;

  std::unique_ptr<Cache> m_cache;
  unsigned int m_treeNodes = 0;
  unsigned int m_cacheNodeSize = 0;
  HFSxBTreeMeta* m_meta;
  HFSPlusProcessor* m_processor;
};

// Converts a header record in place to host order, but for clumpSize and the
// reserved fields.
::hfsplus::tBTHeaderRec& BEBTHeaderRec(::hfsplus::tBTHeaderRec& record);

class HFSPlusProcessor : public FSProcessor {
 public:
  friend class NodesBuffersArray;
  friend class EditorJournal;
  friend class hfsplus::RollbackLog;
  friend class HFSPlusRawVolumeManipulator;
  // The deepest tree a walk follows; the header check allows 8 levels.
  static constexpr unsigned int kMaxWalkDepth = 16;
  // The smallest volume a resize or a format makes, in bytes.
  static constexpr unsigned long long kSmallestVolumeBytes = 0x80000;
  // The smallest volume that has a journal; a journaled volume is never
  // resized below it.
  static constexpr unsigned long long kSmallestJournaledVolumeBytes = 0x880000;

  HFSPlusProcessor();
  ~HFSPlusProcessor() override;

  fs_type FSType() const override { return FsType::kHfsPlus; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SetVolumeLabel(const FormatParameters& format) override;
  void GetBitmap(Bitmap& bitmap) override;
  void SetExcludePagefiles(bool exclude) override { excludePagefiles = exclude; }
  void FixAfterRestore(const FormatParameters& format) override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;

  // Variation points of HFSX.
  virtual unsigned short CheckSignature(unsigned short raw) const;
  virtual unsigned short GetSignature() const;
  virtual unsigned short CheckVersion(unsigned short raw) const;
  virtual unsigned short GetVersion() const;
  virtual bool IsCaseSensitive() const { return false; }
  virtual void ProcessMetadataZone() {}
  virtual ::hfsplus::tHFSPlusForkData& MetaZoneFileIdToFork(unsigned int fileId);
  virtual unsigned int MetaZoneFileIdToNodeSize(unsigned int fileId);
  virtual unsigned int GetNextAllocation(unsigned int block) { return block; }
  // The metadata zone a mount gives this volume as its forks now stand (the
  // zone follows the volume's size, so a resized volume has its own).
  virtual void PlanResizedMetadataZone() {}
  virtual void InitSignatureAndVersion(::hfsplus::tHFSPlusVolumeHeader& header);
  virtual void InitCatalogFileCompareType(::hfsplus::tBTHeaderRec& record) {
    record.keyCompareType = ::hfsplus::kCompareCaseFolding;
  }
  virtual void InitCatalogFolderFlags(::hfsplus::tHFSPlusCatalogFolder&) {}
  virtual void CalculateSpecialFilesSizes(unsigned int& allocation, unsigned int& extents, unsigned int& catalog);
  virtual void FreeBTreeMetaBuffers();

  unsigned long long BytesToSectors(unsigned long long bytes) const;
  unsigned long long BytesToBlocks(unsigned long long bytes) const;
  bool IsForkValid(const ::hfsplus::tHFSPlusForkData& fork, unsigned int fileId) const;
  void RecoverJournal();
  void ReadSuperblockAfterJournalReplay();
  // The processor's journal, made on first use.
  EditorJournal& Log();
  void LoadBitmap(Bitmap& out, bool markUsed);
  void GetVolumeLabel();
  // A header from the processor's fields, the modification date now.
  void GetVolumeHeader(::hfsplus::tHFSPlusVolumeHeader& header);
  // A new volume: its header filled and its special files placed, the
  // processor's fields describing it.
  void InitVolumeHeader(::hfsplus::tHFSPlusVolumeHeader& header);
  // The new trees: header nodes (start block, clump bytes), the catalog's
  // root leaf (the catalog's start block) and map nodes (node size, start
  // block, first map node, count).
  void CreateExtentsFile(unsigned int start, unsigned int clump);
  void CreateCatalogFile(unsigned int start, unsigned int clump);
  void CreateCatalogRoot(unsigned int block);
  void CreateMapNodes(unsigned int nodeSize, unsigned int start, unsigned int first, unsigned int count);
  // The sectors a new volume's boot area and two headers take.
  unsigned int HeaderAreaSectors() const;
  // The whole resize, on the source processor: the target's geometry has
  // been set by its CalculateParameters with this processor.
  void ResizeTo(HFSPlusProcessor& target);
  // Its writes, from the first on; `boot` the source's boot area.
  void ResizeWithRollback(HFSPlusProcessor& target, const std::vector<unsigned char>& boot);

  // The full read: every fork of the metadata and the catalog marked in
  // usedBlocks, the catalog checked, the result compared with the
  // allocation file, the swap files left out when asked.
  void DoReadControlStructures();
  // The fast read: the B-tree headers and the allocation file.
  void ReadFast();
  // The packed size of the used blocks, never below the smallest volume a
  // resize accepts as its target.
  unsigned long long MinimalCloneSectorsOf(const Bitmap& used) const;
  // The restore mode: the counts of a saved description over the fast read.
  void TakeSavedCounts(const PartitionParameters& saved);
  void ProcessFork(::hfsplus::tHFSPlusForkData& fork, unsigned int fileId, unsigned char forkType, bool isBTree);
  void ProcessExtentsFile();
  void ProcessCatalogFile();
  void ProcessCatalogNode(unsigned int node, unsigned char height, ::hfsplus::tHFSPlusCatalogKey& previous);
  void ProcessAttributesFile();
  void ProcessAttributesNode(unsigned int node, unsigned char height, ::hfsplus::tHFSPlusAttributeKey& previous);
  SwapFileExcluder& SwapFileExcluderRef();

  // The target geometry.
  unsigned int CalcBTreeClumpSize(unsigned int nodeSize, bool catalog) const;
  static unsigned int CalcExtTreeNodesSum(unsigned int nodeSize, unsigned int count);
  static bool IsContainBadBlock(Bitmap& bitmap, unsigned long long first, unsigned long long end);

  // The B-tree reader.
  void LoadBTreeMetadata(HFSxBTreeMeta& meta);
  void ReadBTreeNode(HFSxBTreeMeta& meta, unsigned int node, void* buffer, bool check);
  // The partition byte where `node` of the tree starts; kDamageNoOffset
  // when the tree's extents do not place it.
  unsigned long long NodeByte(const HFSxBTreeMeta& meta, unsigned int node) noexcept;
  void LogicalToPhysicalBlock(const ::hfsplus::tHFSPlusForkData& fork, unsigned int fileId, unsigned char forkType,
                              unsigned int node, unsigned int nodeSize, unsigned long long& block,
                              unsigned long long& sector, unsigned int& left);
  // Searches a tree from its root: the leaf record with the key (for the
  // extents overflow file the first at or after it) in `node` and `index`.
  bool FindBTreeRecord(HFSxBTreeMeta& meta, const ::hfsplus::tBTreeKey& key, unsigned int& node,
                       unsigned short& index);
  ::hfsplus::tHFSPlusForkData& MetaFileIdToFork(unsigned int fileId);
  unsigned int MetaFileIdToNodeSize(unsigned int fileId);

  static int ExtentKeyCompare(const ::hfsplus::tHFSPlusExtentKey& a, const ::hfsplus::tHFSPlusExtentKey& b);
  static int CatalogKeyCompareCaseInsensitive(const ::hfsplus::tHFSPlusCatalogKey& a,
                                              const ::hfsplus::tHFSPlusCatalogKey& b);
  static int CatalogKeyCompareCaseSensitive(const ::hfsplus::tHFSPlusCatalogKey& a,
                                            const ::hfsplus::tHFSPlusCatalogKey& b);
  static int AttributeKeyCompare(const ::hfsplus::tHFSPlusAttributeKey& a, const ::hfsplus::tHFSPlusAttributeKey& b);
  // Compares a record's key (its bytes from the length word on) with a
  // search key by the order of tree `fileId`.
  int CompareKeys(unsigned int fileId, std::span<const unsigned char> recordKey, const ::hfsplus::tBTreeKey& key);

  // What the tests read.
  unsigned int BlockSize() const { return blockSectors * sectorSize; }
  unsigned long long FreeBlocks() const { return freeBlocks; }
  unsigned long long MinimalCloneSectors() const { return minimalCloneSectors; }
  const unsigned short* Label() const { return label; }
  const unsigned char* VolumeId() const { return volumeId; }
  unsigned int UserBlocks() const { return userBlocks; }
  unsigned long long FsSectors() const { return fsSectors; }
  unsigned long long PartitionSectors() const { return partitionSectors; }
  unsigned long long FileTotal() const { return fileCount; }
  unsigned long long DirectoryTotal() const { return directoryCount; }
  unsigned long long FileBytes() const { return fileBytes; }

  HFSxBTreeMeta catalogMeta;
  HFSxBTreeMeta extentsMeta;
  HFSxBTreeMeta attributesMeta;
  std::map<unsigned int, ::hfsplus::tHFSPlusCatalogKey> catalogRecordKeys;
  std::map<unsigned int, ::hfsplus::tHFSPlusCatalogKey> catalogThreadKeys;
  std::map<unsigned int, unsigned int> hardLinkRefs;
  unsigned int lastHeaderBlock = 0;
  unsigned int reservedBlocks = 0;
  unsigned int currentTime = 0;
  unsigned int nextFileId = 16;
  unsigned int journalBlocks = 0;
  unsigned int journalInfoFileId = 0;
  ::hfsplus::tHFSPlusForkData journalInfoFork{};
  unsigned int journalBufferFileId = 0;
  ::hfsplus::tHFSPlusForkData journalBufferFork{};
  Bitmap usedBlocks;
  Bitmap badBlocksMap;
  unsigned int hardLinkCount = 0, symlinkCount = 0, blockDeviceCount = 0, charDeviceCount = 0, socketCount = 0,
               fifoCount = 0;
  unsigned int userBlocks = 0;
  unsigned int overlapStart = 0, overlapEnd = 0;
  bool controlStructuresRead = false;
  bool excludePagefiles = false;
  unsigned int attributes = 0, lastMountedVersion = 0, journalInfoBlock = 0, createDate = 0, backupDate = 0,
               checkedDate = 0, hfsFileCount = 0, folderCount = 0, nextAllocation = 0, rsrcClumpSize = 0,
               dataClumpSize = 0, nextCatalogID = 0, writeCount = 0;
  unsigned long long encodingsBitmap = 0;
  ::hfsplus::be32 finderInfo[8] = {};
  ::hfsplus::tHFSPlusForkData allocationFork{}, extentsFork{}, catalogFork{}, attributesFork{}, startupFork{};
  std::unique_ptr<SwapFileExcluder> swapFileExcluder;
  std::unique_ptr<EditorJournal> journal;
  // The target of the last resize from this volume.
  HFSPlusProcessor* resizeTarget = nullptr;
  // While a resize runs: what its writes overwrite of the source.
  hfsplus::RollbackLog* rollback = nullptr;
  // Every write of a resize: what it overwrites of the source is kept first.
  void WriteKept(unsigned long long sector, unsigned long long count, const void* buffer);

 protected:
  // The sectors of the inclusive range [first, last] as a replay of the
  // journal leaves them; the disk's own while no journal is replayed.
  void ReadByMeansOfRealReplay(unsigned long long first, unsigned long long last, void* buffer);

 private:
  // Takes the header's values; `again` after a replay, when the geometry
  // and the journal's place stay as first read.
  void TakeVolumeHeader(const ::hfsplus::tHFSPlusVolumeHeader& header, bool again);
  // The overflow record a fork's lookup found last: its leaf and index.
  struct OverflowSearch {
    unsigned int node = 0;
    unsigned short index = 0;
  };
  // The next overflow record of a fork: the eight descriptors of the record
  // that starts at fork block `start`; the corruption error `text` when the
  // tree holds none.
  ::hfsplus::tHFSPlusExtentRecord FindOverflowRecord(unsigned int fileId, unsigned char forkType, unsigned int start,
                                                    OverflowSearch& search, const char* text);
  unsigned int HeaderBlock() const { return 1024 / BlockSize(); }
  // The boot area (zero when `boot` is null) and the header, then the
  // alternate header.
  void WriteHeaderArea(const ::hfsplus::tHFSPlusVolumeHeader& header, const unsigned char* boot);
  void WriteHeaderNode(unsigned int nodeSize, unsigned int start, const ::hfsplus::tBTHeaderRec& record,
                       unsigned int maps, unsigned int firstMap);

  OverflowSearch m_mapSearch;
};

class HFSXProcessor : public HFSPlusProcessor {
 public:
  struct HotKeys {
    ::hfsplus::tHFSXHotFileKey data{};
    ::hfsplus::tHFSXHotFileKey resource{};
  };

  fs_type FSType() const override { return FsType::kHfsx; }
  unsigned short CheckSignature(unsigned short raw) const override;
  unsigned short GetSignature() const override;
  unsigned short CheckVersion(unsigned short raw) const override;
  unsigned short GetVersion() const override;
  bool IsCaseSensitive() const override;
  void ProcessMetadataZone() override;
  ::hfsplus::tHFSPlusForkData& MetaZoneFileIdToFork(unsigned int fileId) override;
  unsigned int MetaZoneFileIdToNodeSize(unsigned int fileId) override;
  unsigned int GetNextAllocation(unsigned int block) override;
  void InitSignatureAndVersion(::hfsplus::tHFSPlusVolumeHeader& header) override;
  void InitCatalogFileCompareType(::hfsplus::tBTHeaderRec& record) override {
    record.keyCompareType = ::hfsplus::kCompareBinary;
  }
  void InitCatalogFolderFlags(::hfsplus::tHFSPlusCatalogFolder& folder) override { folder.flags.Set(0x0010); }
  void FreeBTreeMetaBuffers() override;
  void CalculateSpecialFilesSizes(unsigned int& allocation, unsigned int& extents, unsigned int& catalog) override;
  void PlanResizedMetadataZone() override;
  // Sets zoneStart and zoneEnd for these special-file sizes, enlarging the
  // extents and catalog sizes to the zone's; false where the volume has no
  // zone.
  bool PlanMetadataZone(unsigned int allocation, unsigned int& extents, unsigned int& catalog);

  void ProcessHotFile();
  void ProcessHotNode(unsigned int node, unsigned int height, ::hfsplus::tHFSXHotFileKey& previous);
  static int HotKeyCompare(const ::hfsplus::tHFSXHotFileKey& a, const ::hfsplus::tHFSXHotFileKey& b);

  std::map<unsigned int, HotKeys> hotTemperatureRecords;
  std::map<unsigned int, HotKeys> hotLookupRecords;
  HFSxBTreeMeta hotFilesMeta;
  ::hfsplus::tHFSPlusForkData hotFilesFork{};
  unsigned int hotFilesFileId = 0;
  unsigned int zoneStart = 0;
  unsigned int zoneEnd = 0;
};

}  // namespace resizer

// Store the creators of the two processors in slots 7 and 8.
void EnableHFSPLUS();
void EnableHFSX();
