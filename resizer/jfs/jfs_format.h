#pragma once

// The JFS structures on disk: extent descriptors, the MSB-first map words,
// the aggregate superblock, inodes, extent trees (xtrees), directory trees
// (dtrees) and the directory index table, the block map (control page,
// summary pages, dmaps) with its buddy trees, the inode map (control page
// and IAGs) and the inline log. The layouts on disk are byte arrays whose
// offsets are asserted, named as the format names them (`pxd_t`,
// `jfs_superblock_t`, `dtree_header_t`, ...); decoded forms (Pxd,
// Superblock, ...) are read from fixed-size spans. Every integer
// is little-endian; map words put their first item in the most significant
// bit.
//
// Aggregate layout (bytes): 32 KiB reserved, the superblock at 0x8000, the
// aggregate inode map at 0x9000, the aggregate inode table at 0xB000 (inode
// n at 0xB000 + 512 n), the secondary superblock at 0xF000, the block map
// from 0x10000. The first block after the fixed metadata is
// F = ((nd + nL0) 4096 + 0x1B000) / bs with nd = ceil(blocks / 8192) and
// nL0 = (blocks + 8191) >> 23; the secondary aggregate inode map and table
// end at F. The fsck area follows the aggregate and the log follows the
// fsck area.

#include <cstddef>
#include <cstdint>

namespace resizer::jfs {

constexpr unsigned int kPageBytes = 4096;
constexpr unsigned long long kSuperblockOffset = 0x8000;
constexpr unsigned long long kSecondarySuperblockOffset = 0xF000;
constexpr unsigned long long kAggregateInodeMapOffset = 0x9000;
constexpr unsigned long long kAggregateInodeTableOffset = 0xB000;
constexpr unsigned long long kBlockMapOffset = 0x10000;
constexpr unsigned int kInodeBytes = 512;
constexpr unsigned int kInodesPerExtent = 32;
constexpr unsigned int kInodeExtentBytes = kInodeBytes * kInodesPerExtent;
constexpr unsigned int kExtentsPerIag = 128;
constexpr unsigned int kInodesPerIag = kInodesPerExtent * kExtentsPerIag;
constexpr unsigned int kBlocksPerDmap = 8192;
constexpr unsigned int kMaxAllocationGroups = 128;
// Levels of a tree below its root.
constexpr unsigned int kMaxTreeDepth = 4;

// Aggregate inodes.
constexpr unsigned int kAggregateInodeMapInode = 1;
constexpr unsigned int kBlockMapInode = 2;
constexpr unsigned int kLogInode = 3;
constexpr unsigned int kBadBlockInode = 4;
constexpr unsigned int kFilesetMapInode = 16;
constexpr unsigned int kAggregateFileset = 1;
constexpr unsigned int kFileset = 16;
constexpr unsigned int kRootInode = 2;

// Superblock.
constexpr char kMagic[4] = {'J', 'F', 'S', '1'};
constexpr unsigned int kMaxVersion = 2;
constexpr unsigned int kFlagInlineLog = 0x00000800;
constexpr unsigned int kStateMounted = 0x1;
constexpr unsigned int kStateDirty = 0x2;
constexpr unsigned int kLabelBytes = 16;
constexpr unsigned int kOldLabelBytes = 11;

// Inode mode.
constexpr unsigned int kModeType = 0xF000;
constexpr unsigned int kModeFifo = 0x1000;
constexpr unsigned int kModeCharDevice = 0x2000;
constexpr unsigned int kModeDirectory = 0x4000;
constexpr unsigned int kModeBlockDevice = 0x6000;
constexpr unsigned int kModeRegular = 0x8000;
constexpr unsigned int kModeSymlink = 0xA000;
constexpr unsigned int kModeSocket = 0xC000;
constexpr unsigned int kModeMetadata = 0x18000;
constexpr unsigned int kModeInlineEa = 0x40000;
// Symbolic links of up to this many bytes keep their target in the inode.
constexpr unsigned int kInlineSymlinkBytes = 128;

// Data descriptor flags.
constexpr unsigned char kDataXtree = 0x80;
constexpr unsigned char kDataInline = 0x40;
constexpr unsigned char kDataExtent = 0x20;

// Tree page flags.
constexpr unsigned char kTreeRoot = 0x01;
constexpr unsigned char kTreeLeaf = 0x02;
constexpr unsigned char kTreeInternal = 0x04;

// --- extent descriptors and map words ---

// 24-bit length, 40-bit address.
struct pxd_t {
  unsigned char lengthAndHigh[4];  // length in bytes 0 to 2, address bits 32 to 39 in byte 3
  unsigned char addressLow[4];
};
static_assert(sizeof(pxd_t) == 8);

struct Pxd {
  std::uint64_t address = 0;
  std::uint32_t length = 0;
  std::uint64_t End() const { return address + length; }
};
Pxd DecodePxd(const unsigned char* raw);
// Lengths above 2^24 - 1 and addresses above 2^40 - 1 cannot be written;
// false (and nothing written) for them.
bool EncodePxd(unsigned char* raw, const Pxd& pxd);

// One 32-bit map word into the processor's order (item i at bit i % 8 of
// byte i / 8): byte-swapped, every byte's bits reversed.
void MapWordToBitmap(const unsigned char* word, unsigned char* out);
// Whether map item `i` (0 to 31) of a word is set.
inline bool MapWordItem(std::uint32_t word, unsigned int i) { return ((word >> (31 - i)) & 1) != 0; }

// --- superblock ---

struct jfs_superblock_t {
  unsigned char magic[4];
  unsigned char version[4];
  unsigned char sizeSectors[8];
  unsigned char blockSize[4];
  unsigned char log2BlockSize[2];
  unsigned char log2SectorsPerBlock[2];
  unsigned char sectorSize[4];
  unsigned char log2SectorSize[2];
  unsigned char pad[2];
  unsigned char groupSize[4];
  unsigned char flags[4];
  unsigned char state[4];
  unsigned char compress[4];
  pxd_t secondaryInodeTable;
  pxd_t secondaryInodeMap;
  unsigned char logDevice[4];
  unsigned char logSerial[4];
  pxd_t log;
  pxd_t fsck;
  unsigned char timeSeconds[4];
  unsigned char timeNanoseconds[4];
  unsigned char fsckLogLength[4];
  unsigned char fsckLog;
  unsigned char oldLabel[kOldLabelBytes];
  unsigned char extend[24];
  unsigned char uuid[16];
  unsigned char label[kLabelBytes];
  unsigned char logUuid[16];
  unsigned char rest[3912];
};
static_assert(sizeof(jfs_superblock_t) == kPageBytes);
static_assert(offsetof(jfs_superblock_t, sizeSectors) == 8);
static_assert(offsetof(jfs_superblock_t, sectorSize) == 24);
static_assert(offsetof(jfs_superblock_t, groupSize) == 32);
static_assert(offsetof(jfs_superblock_t, state) == 40);
static_assert(offsetof(jfs_superblock_t, secondaryInodeTable) == 48);
static_assert(offsetof(jfs_superblock_t, logDevice) == 64);
static_assert(offsetof(jfs_superblock_t, log) == 72);
static_assert(offsetof(jfs_superblock_t, fsck) == 80);
static_assert(offsetof(jfs_superblock_t, timeSeconds) == 88);
static_assert(offsetof(jfs_superblock_t, fsckLogLength) == 96);
static_assert(offsetof(jfs_superblock_t, oldLabel) == 101);
static_assert(offsetof(jfs_superblock_t, extend) == 112);
static_assert(offsetof(jfs_superblock_t, uuid) == 136);
static_assert(offsetof(jfs_superblock_t, label) == 152);
static_assert(offsetof(jfs_superblock_t, logUuid) == 168);

struct Superblock {
  bool magicOk = false;
  std::uint32_t version = 0;
  std::uint64_t sizeSectors = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t sectorSize = 0;
  std::uint32_t groupSize = 0;
  std::uint32_t flags = 0;
  std::uint32_t state = 0;
  std::uint32_t compress = 0;
  std::uint32_t logDevice = 0;
  std::uint32_t logSerial = 0;
  Pxd log;
  Pxd fsck;
  std::uint32_t time = 0;
  unsigned char uuid[16] = {};
  unsigned char label[kLabelBytes] = {};

  // `data` holds a whole superblock page.
  void DecodeFrom(const unsigned char* data);
};

// --- inodes ---

// Data descriptor: flags, size, extent.
struct RawDataDescriptor {
  unsigned char flags;
  unsigned char unused[3];
  unsigned char size[4];
  pxd_t extent;
};
static_assert(sizeof(RawDataDescriptor) == 16);

struct jfs_inode_t {
  unsigned char stamp[4];
  unsigned char fileset[4];
  unsigned char number[4];
  unsigned char generation[4];
  pxd_t extent;
  unsigned char size[8];
  unsigned char blocks[8];
  unsigned char links[4];
  unsigned char uid[4];
  unsigned char gid[4];
  unsigned char mode[4];
  unsigned char times[32];
  RawDataDescriptor acl;
  RawDataDescriptor ea;
  unsigned char nextIndex[4];
  unsigned char aclType[4];
  unsigned char tableArea[96];  // inline directory table or its xtree root
  unsigned char treeArea[288];  // xtree or dtree root, or an inline symbolic link
};
static_assert(sizeof(jfs_inode_t) == kInodeBytes);
static_assert(offsetof(jfs_inode_t, extent) == 16);
static_assert(offsetof(jfs_inode_t, size) == 24);
static_assert(offsetof(jfs_inode_t, blocks) == 32);
static_assert(offsetof(jfs_inode_t, links) == 40);
static_assert(offsetof(jfs_inode_t, mode) == 52);
static_assert(offsetof(jfs_inode_t, times) == 56);
static_assert(offsetof(jfs_inode_t, ea) == 104);
static_assert(offsetof(jfs_inode_t, nextIndex) == 120);
static_assert(offsetof(jfs_inode_t, tableArea) == 128);
static_assert(offsetof(jfs_inode_t, treeArea) == 224);
constexpr unsigned int kTableAreaOffset = 128;
constexpr unsigned int kTreeAreaOffset = 224;
// The xtree root's flag byte, where the data descriptor of offset 224 puts
// its own flags.
constexpr unsigned int kRootFlagOffset = 240;

struct Inode {
  std::uint32_t stamp = 0;
  std::uint32_t fileset = 0;
  std::uint32_t number = 0;
  std::uint32_t generation = 0;
  Pxd extent;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint32_t links = 0;
  std::uint32_t mode = 0;
  unsigned char eaFlags = 0;
  std::uint32_t eaSize = 0;
  Pxd ea;
  std::uint32_t nextIndex = 0;
  unsigned char rootFlags = 0;  // byte 240

  void DecodeFrom(const unsigned char* data);  // 512 bytes
  bool IsMetadataInode() const;                 // mode, fileset 1, one link, generation 1, xtree root
};

// --- xtrees ---

struct xtree_header_t {
  unsigned char next[8];
  unsigned char previous[8];
  unsigned char flags;
  unsigned char unused1;
  unsigned char nextIndex[2];
  unsigned char maxEntries[2];
  unsigned char unused2[2];
  pxd_t self;
};
static_assert(sizeof(xtree_header_t) == 32);
static_assert(offsetof(xtree_header_t, flags) == 16);
static_assert(offsetof(xtree_header_t, nextIndex) == 18);
static_assert(offsetof(xtree_header_t, maxEntries) == 20);
static_assert(offsetof(xtree_header_t, self) == 24);

struct xtree_entry_t {
  unsigned char flags;
  unsigned char unused[2];
  unsigned char offsetHigh;
  unsigned char offsetLow[4];
  pxd_t extent;
};
static_assert(sizeof(xtree_entry_t) == 16);
static_assert(offsetof(xtree_entry_t, offsetHigh) == 3);
static_assert(offsetof(xtree_entry_t, extent) == 8);

constexpr unsigned int kXtreeSlotBytes = 16;
constexpr unsigned int kXtreeFirstEntry = 2;
// Slot capacities: a root at inode offset 224, a directory table's root at
// offset 128, a 4 KiB page.
constexpr unsigned int kXtreeRootSlots = 18;
constexpr unsigned int kXtreeTableRootSlots = 6;
constexpr unsigned int kXtreePageSlots = 256;

struct XtreeHeader {
  std::uint64_t next = 0;
  std::uint64_t previous = 0;
  unsigned char flags = 0;
  std::uint16_t nextIndex = 0;
  std::uint16_t maxEntries = 0;
  Pxd self;
  void DecodeFrom(const unsigned char* data);  // 32 bytes
};

struct XtreeEntry {
  unsigned char flags = 0;
  std::uint64_t offset = 0;  // logical block, 40 bits
  Pxd extent;
  void DecodeFrom(const unsigned char* data);  // 16 bytes
};

// --- dtrees ---

struct dtree_root_header_t {
  unsigned char unused[16];
  unsigned char flags;
  unsigned char entries;
  unsigned char freeCount;
  unsigned char freeList;
  unsigned char parent[4];
  unsigned char slotTable[8];
};
static_assert(sizeof(dtree_root_header_t) == 32);
static_assert(offsetof(dtree_root_header_t, flags) == 16);
static_assert(offsetof(dtree_root_header_t, parent) == 20);
static_assert(offsetof(dtree_root_header_t, slotTable) == 24);

struct dtree_header_t {
  unsigned char next[8];
  unsigned char previous[8];
  unsigned char flags;
  unsigned char entries;
  unsigned char freeCount;
  unsigned char freeList;
  unsigned char maxSlots;
  unsigned char slotTableIndex;
  unsigned char unused[2];
  pxd_t self;
};
static_assert(sizeof(dtree_header_t) == 32);
static_assert(offsetof(dtree_header_t, flags) == 16);
static_assert(offsetof(dtree_header_t, slotTableIndex) == 21);
static_assert(offsetof(dtree_header_t, self) == 24);

struct dtree_internal_entry_t {
  pxd_t child;
  unsigned char next;
  unsigned char nameLength;
  unsigned char name[22];
};
static_assert(sizeof(dtree_internal_entry_t) == 32);
static_assert(offsetof(dtree_internal_entry_t, next) == 8);

struct dtree_leaf_entry_t {
  unsigned char inode[4];
  unsigned char next;
  unsigned char nameLength;
  unsigned char name[22];
  unsigned char index[4];
};
static_assert(sizeof(dtree_leaf_entry_t) == 32);
static_assert(offsetof(dtree_leaf_entry_t, next) == 4);
static_assert(offsetof(dtree_leaf_entry_t, index) == 28);

struct dtree_slot_t {
  unsigned char next;
  unsigned char count;
  unsigned char name[30];
};
static_assert(sizeof(dtree_slot_t) == 32);

constexpr unsigned int kDtreeSlotBytes = 32;
constexpr unsigned int kDtreeRootSlots = 9;
constexpr unsigned int kDtreeRootSlotTable = 24;  // offset within the root header
// The free-list and continuation terminator.
constexpr signed char kNoSlot = -1;

// The geometry of one dtree page: its slots and its slot table.
struct DtreePage {
  unsigned char flags = 0;
  int entries = 0;             // 0xFF reads -1
  unsigned int slots = 0;      // 9 in a root
  const unsigned char* table = nullptr;  // `entries` slot indexes
  std::uint64_t next = 0;      // disk pages only
  Pxd self;                    // disk pages only
  // A root at inode offset 224 (288 bytes): false when its entry count
  // exceeds its table's eight places.
  bool DecodeRoot(const unsigned char* root);
  // A disk page of 4 KiB with its size from the descriptor: false when the
  // size is not 512, 1024, 2048 or 4096 bytes, or the slot table does not
  // fit inside the page.
  bool DecodePage(const unsigned char* page, unsigned int blockSize);
};

// --- directory index table ---

struct dir_table_entry_t {
  unsigned char unused;
  unsigned char flag;
  unsigned char slot;
  unsigned char addressHigh;
  unsigned char addressLow[4];
};
static_assert(sizeof(dir_table_entry_t) == 8);
constexpr unsigned int kDirTableFirstIndex = 2;
constexpr unsigned int kDirTableInlineEntries = 12;
constexpr unsigned int kDirTableEntriesPerPage = kPageBytes / sizeof(dir_table_entry_t);

struct DirTableEntry {
  unsigned char flag = 0;
  unsigned char slot = 0;
  std::uint64_t page = 0;
  void DecodeFrom(const unsigned char* data);  // 8 bytes
};

// --- block map ---

struct dbmap_t {
  unsigned char mapSize[8];
  unsigned char freeBlocks[8];
  unsigned char log2BlocksPerPage[4];
  unsigned char groupCount[4];
  unsigned char maxLevel[4];
  unsigned char maxGroup[4];
  unsigned char preferredGroup[4];
  unsigned char groupLevel[4];
  unsigned char groupHeight[4];
  unsigned char groupWidth[4];
  unsigned char groupStart[4];
  unsigned char log2GroupSize[4];
  unsigned char groupFree[8 * kMaxAllocationGroups];
  unsigned char groupSize[8];
  signed char maxFree;
  unsigned char rest[3007];
};
static_assert(sizeof(dbmap_t) == kPageBytes);
static_assert(offsetof(dbmap_t, log2GroupSize) == 52);
static_assert(offsetof(dbmap_t, groupFree) == 56);
static_assert(offsetof(dbmap_t, groupSize) == 1080);
static_assert(offsetof(dbmap_t, maxFree) == 1088);

// The allocation-group fields of a control page for groups of `groupSize`
// blocks (a power of two of at least 8192): size and log2, the control
// level that holds one group, its height and width in that level's tree,
// and the tree index where groups start.
void StoreGroupGeometry(dbmap_t& page, std::uint64_t groupSize);

struct Dbmap {
  std::uint64_t mapSize = 0;
  std::uint64_t freeBlocks = 0;
  std::uint32_t groupCount = 0;
  std::uint32_t maxLevel = 0;
  std::uint64_t groupSize = 0;
  std::uint64_t groupFree[kMaxAllocationGroups] = {};
  void DecodeFrom(const unsigned char* data);  // 4096 bytes
};

constexpr unsigned int kDmapTreeLeaves = 256;
constexpr unsigned int kDmapTreeNodes = 341;
constexpr unsigned int kControlTreeLeaves = 1024;
constexpr unsigned int kControlTreeNodes = 1365;

struct dmapctl_t {
  unsigned char leaves[4];
  unsigned char log2Leaves[4];
  unsigned char firstLeaf[4];
  unsigned char height[4];
  signed char budmin;
  signed char tree[kControlTreeNodes];
  unsigned char rest[2714];
};
static_assert(sizeof(dmapctl_t) == kPageBytes);
static_assert(offsetof(dmapctl_t, budmin) == 16);
static_assert(offsetof(dmapctl_t, tree) == 17);

struct dmap_t {
  unsigned char blocks[4];
  unsigned char freeBlocks[4];
  unsigned char start[8];
  unsigned char treeLeaves[4];
  unsigned char treeLog2Leaves[4];
  unsigned char treeFirstLeaf[4];
  unsigned char treeHeight[4];
  signed char treeBudmin;
  signed char tree[kDmapTreeNodes];
  unsigned char unused[1674];
  unsigned char workingMap[1024];
  unsigned char persistentMap[1024];
};
static_assert(sizeof(dmap_t) == kPageBytes);
static_assert(offsetof(dmap_t, start) == 8);
static_assert(offsetof(dmap_t, treeBudmin) == 32);
static_assert(offsetof(dmap_t, tree) == 33);
static_assert(offsetof(dmap_t, workingMap) == 2048);
static_assert(offsetof(dmap_t, persistentMap) == 3072);

struct Dmap {
  std::uint32_t blocks = 0;
  std::uint32_t freeBlocks = 0;
  std::uint64_t start = 0;
  const unsigned char* workingMap = nullptr;     // 256 words
  const unsigned char* persistentMap = nullptr;  // 256 words
  void DecodeFrom(const unsigned char* data);    // 4096 bytes
};

// The page of dmap k within the block map file: a level-0 page before every
// 1024 dmaps and a level-1 page before every 2^20.
inline std::uint64_t DmapPage(std::uint64_t k) { return 4 + k + (k >> 10) + (k >> 20); }
// Whether block-map page i (from page 2 on) is a summary page, not a dmap.
inline bool IsSummaryPage(std::uint64_t i) { return i % 1049601 == 2 || i % 1025 == 3; }

// The buddy rule: the largest free aligned run of a dmap word (a
// little-endian map word value), as log2 of blocks, -1 for none.
signed char DmapWordBuddy(std::uint32_t word);
// Completes a buddy tree from its leaves: `tree` holds (4 leaves - 1) / 3
// nodes, the leaves from index (leaves - 1) / 3; `budmin` is the log2 a
// single leaf stands for. Leaves are merged into buddies, then each node
// takes the largest of its four children.
void CompleteBuddyTree(signed char* tree, unsigned int leaves, int budmin);
// A dmap's tree from its working map (256 leaves, budmin 5).
void BuildDmapTree(const unsigned char* workingMap, signed char* tree);

// --- inode map ---

struct inode_map_ctl_t {
  unsigned char freeIag[4];
  unsigned char iagCount[4];
  unsigned char backedInodes[4];
  unsigned char freeInodes[4];
  unsigned char blocksPerExtent[4];
  unsigned char log2BlocksPerExtent[4];
  unsigned char unused[2024];
  unsigned char groups[16 * kMaxAllocationGroups];
};
static_assert(sizeof(inode_map_ctl_t) == kPageBytes);
static_assert(offsetof(inode_map_ctl_t, backedInodes) == 8);
static_assert(offsetof(inode_map_ctl_t, groups) == 2048);

struct InodeMapControl {
  std::int32_t freeIag = -1;
  std::uint32_t iagCount = 0;
  std::int32_t backedInodes = 0;
  std::int32_t freeInodes = 0;
  void DecodeFrom(const unsigned char* data);  // 4096 bytes
};

struct iag_t {
  unsigned char groupStart[8];
  unsigned char number[4];
  unsigned char inodeFreeNext[4];
  unsigned char inodeFreePrevious[4];
  unsigned char extentFreeNext[4];
  unsigned char extentFreePrevious[4];
  unsigned char iagFreeNext[4];
  unsigned char inodeSummary[16];
  unsigned char extentSummary[16];
  unsigned char freeInodes[4];
  unsigned char freeExtents[4];
  unsigned char unused[1976];
  unsigned char workingMap[4 * kExtentsPerIag];
  unsigned char persistentMap[4 * kExtentsPerIag];
  pxd_t extents[kExtentsPerIag];
};
static_assert(sizeof(iag_t) == kPageBytes);
static_assert(offsetof(iag_t, number) == 8);
static_assert(offsetof(iag_t, iagFreeNext) == 28);
static_assert(offsetof(iag_t, inodeSummary) == 32);
static_assert(offsetof(iag_t, extentSummary) == 48);
static_assert(offsetof(iag_t, freeInodes) == 64);
static_assert(offsetof(iag_t, workingMap) == 2048);
static_assert(offsetof(iag_t, persistentMap) == 2560);
static_assert(offsetof(iag_t, extents) == 3072);

struct Iag {
  std::uint64_t groupStart = 0;
  std::uint32_t number = 0;
  const unsigned char* raw = nullptr;
  void DecodeFrom(const unsigned char* data);  // 4096 bytes
  // Extent slot j (0 to 127) is allocated.
  bool ExtentAllocated(unsigned int j) const;
  std::uint32_t WorkingWord(unsigned int j) const;
  std::uint32_t PersistentWord(unsigned int j) const;
  const unsigned char* PersistentWordBytes(unsigned int j) const;
  Pxd Extent(unsigned int j) const;
};

// --- inline log ---

constexpr std::uint32_t kLogMagic = 0x87654321;
constexpr std::uint32_t kLogVersion = 1;
constexpr std::uint32_t kLogStateRedone = 1;
constexpr unsigned int kLogPageHeader = 8;
constexpr unsigned int kLogPageTrailer = 4088;

struct log_superblock_t {
  unsigned char magic[4];
  unsigned char version[4];
  unsigned char serial[4];
  unsigned char size[4];
  unsigned char blockSize[4];
  unsigned char log2BlockSize[4];
  unsigned char flags[4];
  unsigned char state[4];
  unsigned char end[4];
  unsigned char uuid[16];
  unsigned char label[16];
  unsigned char active[128 * 16];
};
static_assert(sizeof(log_superblock_t) == 68 + 2048);
static_assert(offsetof(log_superblock_t, state) == 28);
static_assert(offsetof(log_superblock_t, end) == 32);
static_assert(offsetof(log_superblock_t, uuid) == 36);
static_assert(offsetof(log_superblock_t, label) == 52);

struct LogSuperblock {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t size = 0;
  std::uint32_t state = 0;
  std::uint32_t end = 0;
  void DecodeFrom(const unsigned char* data);  // 4096 bytes
};

struct RawLogPageEdge {
  unsigned char sequence[4];
  unsigned char unused[2];
  unsigned char end[2];
};
static_assert(sizeof(RawLogPageEdge) == 8);

struct lrd_t {
  unsigned char transaction[4];
  unsigned char backChain[4];
  unsigned char type[2];
  unsigned char length[2];
  unsigned char aggregate[4];
  unsigned char fileset[4];
  unsigned char inode[4];
  unsigned char redoType[2];
  unsigned char lineOrExtents[2];
  pxd_t page;
};
static_assert(sizeof(lrd_t) == 36);
static_assert(offsetof(lrd_t, type) == 8);
static_assert(offsetof(lrd_t, fileset) == 16);
static_assert(offsetof(lrd_t, redoType) == 24);
static_assert(offsetof(lrd_t, page) == 28);

// Redo types of the overlay entries that rebuild a dtree free list.
constexpr std::uint16_t kRedoNewDtreePage = 0x0104;
constexpr std::uint16_t kRedoNewDtreeRoot = 0x0114;
constexpr std::uint16_t kRedoExtendedDtreePage = 0x0204;

// Rebuilds the free-slot list of a dtree page (a 288-byte root when `root`,
// else a disk page with its size from its descriptor): slots not reached
// from the slot table are chained in ascending order. False for a page
// whose entries or chains do not fit its slots.
bool InitDtreeFreeList(unsigned char* page, bool root, unsigned int blockSize);

}  // namespace resizer::jfs
