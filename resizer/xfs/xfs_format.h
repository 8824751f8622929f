#pragma once

// The XFS structures the processor reads (on-disk versions 4 and 5): the primary
// superblock, an allocation group's free-space header (AGF), the short-form
// B-tree block of the free-space tree keyed by block number, and the log's
// record and operation headers. Every integer is big-endian; the decoded
// forms are read from spans whose length the codec checks.

#include <cstddef>
#include <cstdint>

namespace resizer::xfs {

constexpr std::uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
constexpr std::uint32_t kAgfMagic = 0x58414746;         // "XAGF"
constexpr std::uint32_t kBnoBlockMagic = 0x41425442;    // "ABTB"
// Version 5 (CRCs on): the free-space tree's blocks and the free list carry
// headers of their own.
constexpr std::uint32_t kBnoBlockMagicV5 = 0x41423342;  // "AB3B"
constexpr std::uint32_t kAgflMagic = 0x5841464C;        // "XAFL"
constexpr std::uint32_t kLogRecordMagic = 0xFEEDBABE;

constexpr unsigned int kNameBytes = 12;
// Where the name lies in the superblock.
constexpr unsigned int kNameOffset = 108;
// The XFS sectors of an allocation group's headers.
constexpr unsigned int kAgfSector = 1;
constexpr unsigned int kAgflSector = 3;

struct RawSuperblock {
  unsigned char magic[4];
  unsigned char blockSize[4];
  unsigned char dataBlocks[8];
  unsigned char realtimeBlocks[8];
  unsigned char realtimeExtents[8];
  unsigned char uuid[16];
  unsigned char logStart[8];
  unsigned char rootInode[8];
  unsigned char realtimeBitmapInode[8];
  unsigned char realtimeSummaryInode[8];
  unsigned char realtimeExtentSize[4];
  unsigned char groupBlocks[4];
  unsigned char groupCount[4];
  unsigned char realtimeBitmapBlocks[4];
  unsigned char logBlocks[4];
  unsigned char version[2];
  unsigned char sectorSize[2];
  unsigned char inodeSize[2];
  unsigned char inodesPerBlock[2];
  unsigned char name[kNameBytes];
  unsigned char blockLog;
  unsigned char sectorLog;
  unsigned char inodeLog;
  unsigned char inodesPerBlockLog;
  unsigned char groupBlocksLog;
  unsigned char realtimeExtentsLog;
  unsigned char inProgress;
  unsigned char maxInodePercent;
  unsigned char inodeCount[8];
  unsigned char freeInodes[8];
  unsigned char freeDataBlocks[8];
  unsigned char freeRealtimeExtents[8];
  unsigned char userQuotaInode[8];
  unsigned char groupQuotaInode[8];
  unsigned char quotaFlags[2];
  unsigned char flags;
  unsigned char sharedVersion;
};
static_assert(sizeof(RawSuperblock) == 180);
static_assert(offsetof(RawSuperblock, uuid) == 32);
static_assert(offsetof(RawSuperblock, logStart) == 48);
static_assert(offsetof(RawSuperblock, realtimeExtentSize) == 80);
static_assert(offsetof(RawSuperblock, groupBlocks) == 84);
static_assert(offsetof(RawSuperblock, logBlocks) == 96);
static_assert(offsetof(RawSuperblock, version) == 100);
static_assert(offsetof(RawSuperblock, name) == kNameOffset);
static_assert(offsetof(RawSuperblock, blockLog) == 120);
static_assert(offsetof(RawSuperblock, groupBlocksLog) == 124);
static_assert(offsetof(RawSuperblock, maxInodePercent) == 127);
static_assert(offsetof(RawSuperblock, freeDataBlocks) == 144);
static_assert(offsetof(RawSuperblock, sharedVersion) == 179);

// Version-number bits.
constexpr std::uint16_t kVersionNumberMask = 0x000F;
constexpr std::uint16_t kVersionSharedBit = 0x0200;

// What version 5 adds after the version-4 fields: its feature words and
// the superblock's CRC.
struct RawSuperblockV5 {
  unsigned char inodeAlignment[4];
  unsigned char stripeUnit[4];
  unsigned char stripeWidth[4];
  unsigned char directoryBlockLog;
  unsigned char logSectorLog;
  unsigned char logSectorSize[2];
  unsigned char logStripeUnit[4];
  unsigned char features2[4];
  unsigned char badFeatures2[4];
  unsigned char featuresCompat[4];
  unsigned char featuresRoCompat[4];
  unsigned char featuresIncompat[4];
  unsigned char featuresLogIncompat[4];
  unsigned char crc[4];
};
static_assert(sizeof(RawSuperblockV5) == 48);
constexpr unsigned int kSuperblockV5Offset = 180;
static_assert(kSuperblockV5Offset == sizeof(RawSuperblock));
static_assert(kSuperblockV5Offset + offsetof(RawSuperblockV5, featuresCompat) == 0xD0);
static_assert(kSuperblockV5Offset + offsetof(RawSuperblockV5, crc) == 0xE0);
constexpr unsigned int kSuperblockCrcOffset = 0xE0;

// Version-5 feature bits this processor reads by: the free-space trees
// they leave as version 5 has them.
constexpr std::uint32_t kRoCompatFinobt = 0x1, kRoCompatRmapbt = 0x2, kRoCompatReflink = 0x4,
                        kRoCompatInobtcount = 0x8;
constexpr std::uint32_t kIncompatFtype = 0x1, kIncompatSpinodes = 0x2, kIncompatMetaUuid = 0x4,
                        kIncompatBigtime = 0x8, kIncompatNeedsRepair = 0x10, kIncompatNrext64 = 0x20;
// The features the processor reads (and grows) a volume with.
constexpr std::uint32_t kKnownRoCompat = kRoCompatFinobt | kRoCompatRmapbt | kRoCompatReflink | kRoCompatInobtcount;
constexpr std::uint32_t kKnownIncompat =
    kIncompatFtype | kIncompatSpinodes | kIncompatMetaUuid | kIncompatBigtime | kIncompatNrext64;

// The version-5 headers: the AGF's CRC, the free list's own header, and the
// short-form B-tree block's 56-byte header (its CRC at byte 52).
constexpr unsigned int kAgfCrcOffset = 216;
constexpr unsigned int kAgflHeaderBytes = 36;
constexpr unsigned int kAgflCrcOffset = 32;
constexpr unsigned int kBtreeHeaderBytesV5 = 56;
constexpr unsigned int kBtreeCrcOffsetV5 = 52;
constexpr unsigned int kBtreeBlockNumberOffsetV5 = 16;
constexpr unsigned int kBtreeOwnerOffsetV5 = 48;

// An XFS CRC: CRC-32C over the bytes with the CRC's own four taken as
// zero, stored inverted, little-endian.
std::uint32_t ChecksumOf(const unsigned char* data, std::size_t bytes, std::size_t crcOffset);
bool ChecksumHolds(const unsigned char* data, std::size_t bytes, std::size_t crcOffset);

struct Superblock {
  std::uint32_t magic = 0;
  std::uint32_t blockSize = 0;
  std::uint64_t dataBlocks = 0;
  std::uint64_t realtimeBlocks = 0;
  unsigned char uuid[16] = {};
  std::uint64_t logStart = 0;
  std::uint32_t realtimeExtentSize = 0;
  std::uint32_t groupBlocks = 0;
  std::uint32_t groupCount = 0;
  std::uint32_t logBlocks = 0;
  std::uint16_t version = 0;
  std::uint16_t sectorSize = 0;
  std::uint16_t inodeSize = 0;
  unsigned char name[kNameBytes] = {};
  std::uint8_t blockLog = 0;
  std::uint8_t sectorLog = 0;
  std::uint8_t groupBlocksLog = 0;
  std::uint8_t maxInodePercent = 0;
  std::uint64_t freeDataBlocks = 0;
  std::uint8_t sharedVersion = 0;
  // Version 5 only (0 when `bytes` does not reach them).
  std::uint32_t featuresCompat = 0;
  std::uint32_t featuresRoCompat = 0;
  std::uint32_t featuresIncompat = 0;
  std::uint32_t featuresLogIncompat = 0;
  // What a reader of files needs besides.
  std::uint64_t rootInode = 0;
  std::uint16_t inodesPerBlock = 0;
  std::uint8_t inodeLog = 0;
  std::uint8_t inodesPerBlockLog = 0;
  // Version 4 with the more-bits flag, and version 5 (0 when absent): the
  // word and its misplaced copy together.
  std::uint32_t features2 = 0;
  std::uint8_t directoryBlockLog = 0;
  // What version 5's headers carry: the metadata UUID where meta_uuid is
  // on, else the UUID.
  unsigned char metaUuid[16] = {};

  // False when `bytes` is below sizeof(RawSuperblock).
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
};

struct RawAgf {
  unsigned char magic[4];
  unsigned char version[4];
  unsigned char sequence[4];
  unsigned char length[4];
  unsigned char roots[3][4];
  unsigned char levels[3][4];
  unsigned char freeListFirst[4];
  unsigned char freeListLast[4];
  unsigned char freeListCount[4];
  unsigned char freeBlocks[4];
  unsigned char longest[4];
};
static_assert(sizeof(RawAgf) == 60);
static_assert(offsetof(RawAgf, roots) == 16);
static_assert(offsetof(RawAgf, levels) == 28);
static_assert(offsetof(RawAgf, freeListFirst) == 40);
static_assert(offsetof(RawAgf, freeListCount) == 48);

struct Agf {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t sequence = 0;
  std::uint32_t length = 0;
  // Of the tree keyed by block number.
  std::uint32_t bnoRoot = 0;
  std::uint32_t bnoLevels = 0;
  std::uint32_t freeListFirst = 0;
  std::uint32_t freeListLast = 0;
  std::uint32_t freeListCount = 0;

  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  // Into an existing header image (tests patch the tree's root and levels).
  bool EncodeTo(unsigned char* data, std::size_t bytes) const;
};

// The short-form B-tree block: a 16-byte header, then records (leaf) or
// keys and child pointers (node).
struct RawBtreeHeader {
  unsigned char magic[4];
  unsigned char level[2];
  unsigned char records[2];
  unsigned char left[4];
  unsigned char right[4];
};
static_assert(sizeof(RawBtreeHeader) == 16);

struct BtreeHeader {
  std::uint32_t magic = 0;
  std::uint16_t level = 0;
  std::uint16_t records = 0;

  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  bool EncodeTo(unsigned char* data, std::size_t bytes) const;
};

// What one free-space block holds.
// `header`: the block header's bytes (16, or 56 under version 5).
inline unsigned int LeafCapacity(unsigned int blockSize, unsigned int header = 16) { return (blockSize - header) / 8; }
inline unsigned int NodeCapacity(unsigned int blockSize, unsigned int header = 16) { return (blockSize - header) / 12; }
// A leaf record (start, count) and a node's child pointer, group-relative.
struct FreeExtent {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};
FreeExtent LeafRecord(const unsigned char* block, unsigned int index, unsigned int header = 16);
std::uint32_t NodeChild(const unsigned char* block, unsigned int blockSize, unsigned int index,
                        unsigned int header = 16);

// The log record header, one 512-byte log block (more for large records).
struct RawLogRecordHeader {
  unsigned char magic[4];
  unsigned char cycle[4];
  unsigned char version[4];
  unsigned char length[4];
  unsigned char lsn[8];
  unsigned char tailLsn[8];
  unsigned char crc[4];
  unsigned char previousBlock[4];
  unsigned char operations[4];
  unsigned char cycleData[64][4];
  unsigned char format[4];
  unsigned char uuid[16];
  unsigned char size[4];
};
static_assert(offsetof(RawLogRecordHeader, operations) == 40);
static_assert(offsetof(RawLogRecordHeader, format) == 300);
static_assert(offsetof(RawLogRecordHeader, size) == 320);
static_assert(sizeof(RawLogRecordHeader) == 324);

struct LogRecordHeader {
  std::uint32_t magic = 0;
  std::uint32_t cycle = 0;
  std::uint32_t version = 0;
  std::uint32_t length = 0;
  std::uint32_t operations = 0;
  std::uint32_t size = 0;

  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
};

// The operation header that opens a record's data.
struct RawLogOperationHeader {
  unsigned char transaction[4];
  unsigned char length[4];
  unsigned char client;
  unsigned char flags;
  unsigned char reserved[2];
};
static_assert(sizeof(RawLogOperationHeader) == 12);
static_assert(offsetof(RawLogOperationHeader, flags) == 9);
constexpr unsigned char kLogUnmountFlag = 0x20;

// --- What a grow writes: the headers of a new allocation group ---

constexpr std::uint32_t kAgiMagic = 0x58414749;  // "XAGI"
constexpr std::uint32_t kCntBlockMagic = 0x41425443, kCntBlockMagicV5 = 0x41423343;  // "ABTC", "AB3C"
constexpr std::uint32_t kInoBlockMagic = 0x49414254, kInoBlockMagicV5 = 0x49414233;  // "IABT", "IAB3"
constexpr std::uint32_t kFinoBlockMagicV5 = 0x46494233;                              // "FIB3"
constexpr std::uint32_t kRmapBlockMagic = 0x524D4233;                                // "RMB3"
constexpr std::uint32_t kRefcountBlockMagic = 0x52334643;                            // "R3FC"
constexpr std::uint32_t kNullBlock = 0xFFFFFFFF;
constexpr unsigned int kAgiSector = 2;
// Where the superblock keeps the counts a grow changes, and version 5's
// metadata UUID (what every header carries when meta_uuid is on).
constexpr unsigned int kSbDataBlocksOffset = 8, kSbGroupCountOffset = 88, kSbFreeBlocksOffset = 144;
constexpr unsigned int kSbMetaUuidOffset = 248;
constexpr unsigned int kSbFeatures2Offset = kSuperblockV5Offset + offsetof(RawSuperblockV5, features2);
constexpr unsigned int kSbUuidOffset = 32;

// The whole AGF as version 5 has it (version 4 stops at `btreeBlocks`).
struct RawAgfFull {
  RawAgf head;
  unsigned char btreeBlocks[4];
  unsigned char uuid[16];
  unsigned char rmapBlocks[4];
  unsigned char refcountBlocks[4];
  unsigned char refcountRoot[4];
  unsigned char refcountLevel[4];
  unsigned char spare[112];
  unsigned char lsn[8];
  unsigned char crc[4];
  unsigned char spare2[4];
};
static_assert(sizeof(RawAgfFull) == 224);
static_assert(offsetof(RawAgfFull, uuid) == 64);
static_assert(offsetof(RawAgfFull, refcountRoot) == 88);
static_assert(offsetof(RawAgfFull, crc) == kAgfCrcOffset);
static_assert(offsetof(RawAgf, freeBlocks) == 52 && offsetof(RawAgf, longest) == 56);

// The inode header of an allocation group.
struct RawAgi {
  unsigned char magic[4];
  unsigned char version[4];
  unsigned char sequence[4];
  unsigned char length[4];
  unsigned char count[4];
  unsigned char root[4];
  unsigned char level[4];
  unsigned char freeCount[4];
  unsigned char newInode[4];
  unsigned char directoryInode[4];
  unsigned char unlinked[64][4];
  // Version 5 from here on.
  unsigned char uuid[16];
  unsigned char crc[4];
  unsigned char pad[4];
  unsigned char lsn[8];
  unsigned char freeRoot[4];
  unsigned char freeLevel[4];
  unsigned char inodeBlocks[4];
  unsigned char freeInodeBlocks[4];
};
static_assert(sizeof(RawAgi) == 344);
static_assert(offsetof(RawAgi, unlinked) == 40);
static_assert(offsetof(RawAgi, uuid) == 296);
static_assert(offsetof(RawAgi, crc) == 312);
static_assert(offsetof(RawAgi, freeRoot) == 328);
constexpr unsigned int kAgiCrcOffset = 312;

// Version 5's free-list header.
struct RawAgflHeader {
  unsigned char magic[4];
  unsigned char sequence[4];
  unsigned char uuid[16];
  unsigned char lsn[8];
  unsigned char crc[4];
};
static_assert(sizeof(RawAgflHeader) == kAgflHeaderBytes);
static_assert(offsetof(RawAgflHeader, crc) == kAgflCrcOffset);

// Version 5's short-form B-tree block header.
struct RawBtreeHeaderV5 {
  RawBtreeHeader head;
  unsigned char blockNumber[8];  // in 512-byte units from the volume's start
  unsigned char lsn[8];
  unsigned char uuid[16];
  unsigned char owner[4];  // the allocation group
  unsigned char crc[4];
};
static_assert(sizeof(RawBtreeHeaderV5) == kBtreeHeaderBytesV5);
static_assert(offsetof(RawBtreeHeaderV5, blockNumber) == kBtreeBlockNumberOffsetV5);
static_assert(offsetof(RawBtreeHeaderV5, owner) == kBtreeOwnerOffsetV5);
static_assert(offsetof(RawBtreeHeaderV5, crc) == kBtreeCrcOffsetV5);

// A reverse-mapping record, and the owners of an allocation group's own
// metadata.
struct RawRmapRecord {
  unsigned char start[4];
  unsigned char count[4];
  unsigned char owner[8];
  unsigned char offset[8];
};
static_assert(sizeof(RawRmapRecord) == 24);
constexpr std::uint64_t kOwnerFs = ~0ull - 2, kOwnerAg = ~0ull - 4, kOwnerInobt = ~0ull - 5, kOwnerRefcount = ~0ull - 7;

// Writes a leaf record (start, count) of a free-space tree.
void StoreLeafRecord(unsigned char* block, unsigned int index, FreeExtent extent, unsigned int header = 16);

// The cycle number that a log block carries: the header's own in a record
// header, else the first word (which the log stamps over the data).
std::uint32_t LogBlockCycle(const unsigned char* block);


// --- What a reader of files decodes: inodes, block maps, directories, links ---

// The version-4 feature bits of the version number and of features2 that
// say how directories and inodes look.
constexpr std::uint16_t kVersionNlinkBit = 0x0020, kVersionDirV2Bit = 0x2000, kVersionMoreBitsBit = 0x8000;
constexpr std::uint32_t kFeatures2Ftype = 0x0200;

constexpr std::uint16_t kInodeMagic = 0x494E;  // "IN"
// The inode's data fork formats.
constexpr std::uint8_t kForkDevice = 0, kForkLocal = 1, kForkExtents = 2, kForkBtree = 3;
constexpr std::uint16_t kInodeFlagRealtime = 0x0001;
constexpr std::uint64_t kInodeFlag2Bigtime = 0x8, kInodeFlag2Nrext64 = 0x10;
// Where the fork area starts: after the version 1 and 2 core, or after
// version 3's.
constexpr unsigned int kInodeCoreBytesV2 = 100, kInodeCoreBytesV3 = 176;
constexpr unsigned int kInodeCrcOffset = 100;

struct RawInodeCore {
  unsigned char magic[2];
  unsigned char mode[2];
  unsigned char version;
  unsigned char format;
  unsigned char oldLinks[2];
  unsigned char uid[4];
  unsigned char gid[4];
  unsigned char links[4];
  unsigned char projectLow[2];
  unsigned char projectHigh[2];
  unsigned char bigExtents[8];  // version 3 with nrext64: the data fork's extent count
  unsigned char atime[8];
  unsigned char mtime[8];
  unsigned char ctime[8];
  unsigned char size[8];
  unsigned char blocks[8];
  unsigned char extentSize[4];
  unsigned char extents[4];      // nrext64: the attribute fork's count
  unsigned char attrExtents[2];
  unsigned char forkOffset;      // of the attribute fork, in 8-byte units
  unsigned char attrFormat;
  unsigned char dmEventMask[4];
  unsigned char dmState[2];
  unsigned char flags[2];
  unsigned char generation[4];
  unsigned char nextUnlinked[4];
  // Version 3 from here on.
  unsigned char crc[4];
  unsigned char changeCount[8];
  unsigned char lsn[8];
  unsigned char flags2[8];
  unsigned char cowExtentSize[4];
  unsigned char pad2[12];
  unsigned char crtime[8];
  unsigned char number[8];
  unsigned char uuid[16];
};
static_assert(sizeof(RawInodeCore) == kInodeCoreBytesV3);
static_assert(offsetof(RawInodeCore, bigExtents) == 24);
static_assert(offsetof(RawInodeCore, atime) == 32);
static_assert(offsetof(RawInodeCore, size) == 56);
static_assert(offsetof(RawInodeCore, extents) == 76);
static_assert(offsetof(RawInodeCore, forkOffset) == 82);
static_assert(offsetof(RawInodeCore, flags) == 90);
static_assert(offsetof(RawInodeCore, crc) == kInodeCrcOffset);
static_assert(offsetof(RawInodeCore, flags2) == 120);
static_assert(offsetof(RawInodeCore, crtime) == 144);
static_assert(offsetof(RawInodeCore, number) == 152);
static_assert(offsetof(RawInodeCore, uuid) == 160);

// A time as the inode stores it: seconds and nanoseconds since 1970, or
// under bigtime nanoseconds since 1901-12-13T20:45:52Z.
struct InodeTime {
  long long seconds = 0;
  std::uint32_t nanoseconds = 0;
};
InodeTime DecodeInodeTime(const unsigned char* raw, bool bigtime);

struct InodeCore {
  std::uint16_t magic = 0;
  std::uint16_t mode = 0;
  std::uint8_t version = 0;
  std::uint8_t format = 0;
  std::uint32_t links = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  InodeTime atime, mtime, ctime, crtime;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t dataExtents = 0;
  std::uint32_t attrExtents = 0;
  std::uint8_t forkOffset = 0;
  std::uint8_t attrFormat = 0;
  std::uint16_t flags = 0;
  std::uint32_t generation = 0;
  std::uint64_t flags2 = 0;   // version 3 only
  std::uint64_t number = 0;   // version 3 only
  unsigned char uuid[16] = {};

  // False when `bytes` does not hold the core its version names.
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  unsigned int CoreBytes() const { return version >= 3 ? kInodeCoreBytesV3 : kInodeCoreBytesV2; }
};

// One extent of a block map (a 16-byte record): file blocks from `offset`,
// `count` of them, at file-system block `block` (group << group log |
// block in group); an unwritten extent reads as zeros.
struct MapExtent {
  std::uint64_t offset = 0;
  std::uint64_t block = 0;
  std::uint32_t count = 0;
  bool unwritten = false;
};
constexpr unsigned int kMapRecordBytes = 16;
MapExtent DecodeMapExtent(const unsigned char* record);

// The block-map B-tree: its root in the inode's fork (level, records, then
// keys and pointers, each half of the fork), and its long-form blocks.
constexpr std::uint32_t kBmapBlockMagic = 0x424D4150, kBmapBlockMagicV5 = 0x424D4133;  // "BMAP", "BMA3"
constexpr unsigned int kBmapRootHeaderBytes = 4;
constexpr unsigned int kBmapHeaderBytes = 24, kBmapHeaderBytesV5 = 72;
constexpr unsigned int kBmapBlockNumberOffsetV5 = 24, kBmapOwnerOffsetV5 = 56, kBmapCrcOffsetV5 = 64;
struct RawBmapBlockHeader {
  unsigned char magic[4];
  unsigned char level[2];
  unsigned char records[2];
  unsigned char left[8];
  unsigned char right[8];
  // Version 5.
  unsigned char blockNumber[8];  // in 512-byte units
  unsigned char lsn[8];
  unsigned char uuid[16];
  unsigned char owner[8];  // the inode
  unsigned char crc[4];
  unsigned char pad[4];
};
static_assert(sizeof(RawBmapBlockHeader) == kBmapHeaderBytesV5);
static_assert(offsetof(RawBmapBlockHeader, blockNumber) == kBmapBlockNumberOffsetV5);
static_assert(offsetof(RawBmapBlockHeader, owner) == kBmapOwnerOffsetV5);
static_assert(offsetof(RawBmapBlockHeader, crc) == kBmapCrcOffsetV5);

// Directories (version 2 layout; version 3 adds CRC headers). A directory's
// data blocks lie below kDirLeafOffset in its address space; leaf, node and
// free-index blocks above it.
constexpr std::uint64_t kDirLeafOffset = 1ull << 35;
constexpr std::uint32_t kDirBlockMagic = 0x58443242, kDirBlockMagicV5 = 0x58444233;  // "XD2B", "XDB3"
constexpr std::uint32_t kDirDataMagic = 0x58443244, kDirDataMagicV5 = 0x58444433;    // "XD2D", "XDD3"
constexpr unsigned int kDirHeaderBytes = 16, kDirHeaderBytesV5 = 64;
constexpr unsigned int kDirCrcOffsetV5 = 4, kDirBlockNumberOffsetV5 = 8, kDirOwnerOffsetV5 = 40;
struct RawDirDataHeaderV5 {
  unsigned char magic[4];
  unsigned char crc[4];
  unsigned char blockNumber[8];  // in 512-byte units
  unsigned char lsn[8];
  unsigned char uuid[16];
  unsigned char owner[8];  // the directory's inode
  unsigned char bestFree[3][4];
  unsigned char pad[4];
};
static_assert(sizeof(RawDirDataHeaderV5) == kDirHeaderBytesV5);
static_assert(offsetof(RawDirDataHeaderV5, crc) == kDirCrcOffsetV5);
static_assert(offsetof(RawDirDataHeaderV5, blockNumber) == kDirBlockNumberOffsetV5);
static_assert(offsetof(RawDirDataHeaderV5, owner) == kDirOwnerOffsetV5);
// A single-block directory ends in its leaf entries and this tail.
constexpr unsigned int kDirBlockTailBytes = 8, kDirLeafEntryBytes = 8;
constexpr std::uint16_t kDirFreeTag = 0xFFFF;

// One entry of a data block: inode, name, file type (when the volume has
// ftype), padding to 8 bytes and a 2-byte tag; or a free run
// (kDirFreeTag, its length). `bytes` is what the entry or run takes.
struct DirDataEntry {
  bool free = false;
  std::uint64_t inode = 0;
  const unsigned char* name = nullptr;
  std::uint8_t nameLength = 0;
  std::uint8_t fileType = 0;
  unsigned int bytes = 0;
};
// Decodes the entry at `data` with `available` bytes left before the
// entries end; false when it does not fit or breaks the layout (a free run
// of no multiple of 8, an empty name).
bool DecodeDirDataEntry(const unsigned char* data, std::size_t available, bool hasFileType, DirDataEntry& entry);

// A short-form directory in the inode: a header (count, count of 8-byte
// inode numbers, parent), then entries (name length, 2-byte offset, name,
// file type when the volume has ftype, inode number of 4 or 8 bytes).
struct ShortDirHeader {
  std::uint8_t count = 0;
  std::uint8_t wideCount = 0;
  std::uint64_t parent = 0;
  unsigned int bytes = 0;
  bool DecodeFrom(const unsigned char* data, std::size_t available);
};
struct ShortDirEntry {
  const unsigned char* name = nullptr;
  std::uint8_t nameLength = 0;
  std::uint8_t fileType = 0;
  std::uint64_t inode = 0;
  unsigned int bytes = 0;
};
bool DecodeShortDirEntry(const unsigned char* data, std::size_t available, bool wide, bool hasFileType,
                         ShortDirEntry& entry);

// Directory entries' file types.
constexpr std::uint8_t kDirTypeUnknown = 0, kDirTypeRegular = 1, kDirTypeDirectory = 2, kDirTypeSymlink = 7;

// A symbolic link's target outside the inode: under version 5 each block
// opens with this header.
constexpr std::uint32_t kSymlinkMagic = 0x58534C4D;  // "XSLM"
constexpr unsigned int kSymlinkMaxBytes = 1024;
struct RawSymlinkHeader {
  unsigned char magic[4];
  unsigned char offset[4];
  unsigned char bytes[4];
  unsigned char crc[4];
  unsigned char uuid[16];
  unsigned char owner[8];
  unsigned char blockNumber[8];
  unsigned char lsn[8];
};
static_assert(sizeof(RawSymlinkHeader) == 56);
static_assert(offsetof(RawSymlinkHeader, crc) == 12);
static_assert(offsetof(RawSymlinkHeader, owner) == 32);
static_assert(offsetof(RawSymlinkHeader, blockNumber) == 40);
constexpr unsigned int kSymlinkCrcOffset = 12;

}  // namespace resizer::xfs
