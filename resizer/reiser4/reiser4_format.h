#pragma once

// The Reiser4 structures the processor reads and writes (disk format 40,
// 4096-byte blocks): the master and format-40 superblocks, the status
// block, the bitmap blocks of the block allocator, and the wandering log's
// journal header and footer, transaction heads and wander records. Raw
// layouts are byte arrays whose offsets are asserted; the decoded forms are
// read from and written to spans whose length the codec checks. Every
// integer is little-endian.

#include <cstddef>
#include <cstdint>

namespace resizer::reiser4 {

constexpr unsigned int kBlockSize = 4096;
// The master superblock starts at this byte whatever the block size.
constexpr unsigned int kMasterOffset = 65536;
// M: the block of the master superblock, and the blocks after it.
constexpr unsigned long long kMasterBlock = kMasterOffset / kBlockSize;
constexpr unsigned int kFormatBlockOffset = 1;
constexpr unsigned int kFirstBitmapOffset = 2;
constexpr unsigned int kJournalHeaderOffset = 3;
constexpr unsigned int kJournalFooterOffset = 4;
constexpr unsigned int kStatusBlockOffset = 5;
constexpr unsigned int kDataAreaOffset = 6;
// B: the blocks one bitmap block describes (its first 32 bits hold the
// checksum). A multiple of 8, so every range starts on a byte of a bitmap.
constexpr unsigned long long kBitmapBlockBits = kBlockSize * 8 - 32;
static_assert(kBitmapBlockBits % 8 == 0);
constexpr unsigned int kBitmapDataOffset = 4;
// The fewest blocks a file system made by mkfs uses besides its bitmap
// blocks: the reserved area, the format area's six blocks and a tree.
constexpr unsigned long long kMinUsedBlocks = kMasterBlock + 8;
constexpr unsigned int kLabelBytes = 16;

constexpr char kMasterMagic[] = "ReIsEr4";          // 7 bytes compared
constexpr char kFormatMagic[] = "ReIsEr40FoRmAt";   // 14 bytes compared
constexpr char kStatusMagic[] = "ReiSeR4StATusBl";  // 15 bytes compared
constexpr char kTxMagic[] = "TxMagic4";             // 8 bytes
constexpr char kRecordMagic[] = "LogMagc4";         // 8 bytes

struct RawMaster {
  unsigned char magic[16];
  unsigned char diskPlugin[2];
  unsigned char blockSize[2];
  unsigned char uuid[16];
  unsigned char label[kLabelBytes];
};
static_assert(sizeof(RawMaster) == 52);
static_assert(offsetof(RawMaster, blockSize) == 18);
static_assert(offsetof(RawMaster, uuid) == 20);
static_assert(offsetof(RawMaster, label) == 36);
constexpr unsigned int kLabelOffset = offsetof(RawMaster, label);

struct Master {
  bool magicValid = false;
  std::uint16_t blockSize = 0;
  unsigned char uuid[16] = {};
  unsigned char label[kLabelBytes] = {};

  // False when `bytes` is below sizeof(RawMaster).
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
};

struct RawFormat40 {
  unsigned char blockCount[8];
  unsigned char freeBlocks[8];
  unsigned char rootBlock[8];
  unsigned char nextObjectId[8];
  unsigned char fileCount[8];
  unsigned char flushes[8];
  unsigned char mkfsId[4];
  unsigned char magic[16];
};
static_assert(sizeof(RawFormat40) == 68);
static_assert(offsetof(RawFormat40, freeBlocks) == 8);
static_assert(offsetof(RawFormat40, rootBlock) == 16);
static_assert(offsetof(RawFormat40, nextObjectId) == 24);
static_assert(offsetof(RawFormat40, fileCount) == 32);
static_assert(offsetof(RawFormat40, magic) == 52);

// The counters a transaction carries and the replay writes home.
struct Counters {
  std::uint64_t freeBlocks = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t nextObjectId = 0;
};

struct Format40 {
  bool magicValid = false;
  std::uint64_t blockCount = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t rootBlock = 0;
  Counters counters;

  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  // Only the counters change.
  static bool EncodeCountersTo(const Counters& counters, unsigned char* data, std::size_t bytes);
};

// The backup block mkfs keeps of both superblocks: the first block of the
// data area and the block after every further range's bitmap block, each
// a copy of the master superblock from byte 1 followed by the format-40
// superblock's fields, its magic at byte 61.
constexpr unsigned int kBackupMasterOffset = 1;
constexpr unsigned int kBackupFormatMagicOffset = 61;
// Whether `block` is a backup of the file system whose UUID is `uuid`.
bool IsBackupOf(const unsigned char* data, std::size_t bytes, const unsigned char* uuid);

// Whether a status block carries its magic.
bool StatusBlockValid(const unsigned char* data, std::size_t bytes);

// Bitmap blocks: the Adler-32 of bytes 4 to the end at 0, then one bit per
// block of the range, least significant first.
std::uint32_t BitmapChecksum(const unsigned char* block);
bool BitmapChecksumValid(const unsigned char* block);
void SealBitmap(unsigned char* block);
bool BitmapBit(const unsigned char* block, unsigned long long index);
void SetBitmapBit(unsigned char* block, unsigned long long index, bool used);

struct RawJournalHeader {
  unsigned char lastCommitted[8];
};
static_assert(sizeof(RawJournalHeader) == 8);

struct RawJournalFooter {
  unsigned char lastFlushed[8];
  unsigned char freeBlocks[8];
  unsigned char fileCount[8];
  unsigned char nextObjectId[8];
};
static_assert(sizeof(RawJournalFooter) == 32);
static_assert(offsetof(RawJournalFooter, fileCount) == 16);
static_assert(offsetof(RawJournalFooter, nextObjectId) == 24);

// The head named first in a journal header or footer block.
bool DecodeJournalHead(const unsigned char* data, std::size_t bytes, std::uint64_t& head);
bool EncodeFooterTo(std::uint64_t lastFlushed, const Counters& counters, unsigned char* data, std::size_t bytes);

struct RawTxHead {
  unsigned char magic[8];
  unsigned char id[8];
  unsigned char total[4];
  unsigned char padding[4];
  unsigned char previous[8];
  unsigned char firstRecord[8];
  unsigned char freeBlocks[8];
  unsigned char fileCount[8];
  unsigned char nextObjectId[8];
};
static_assert(sizeof(RawTxHead) == 64);
static_assert(offsetof(RawTxHead, total) == 16);
static_assert(offsetof(RawTxHead, previous) == 24);
static_assert(offsetof(RawTxHead, firstRecord) == 32);
static_assert(offsetof(RawTxHead, freeBlocks) == 40);
static_assert(offsetof(RawTxHead, fileCount) == 48);
static_assert(offsetof(RawTxHead, nextObjectId) == 56);

struct TxHead {
  bool magicValid = false;
  std::uint32_t records = 0;
  std::uint64_t previous = 0;
  std::uint64_t firstRecord = 0;
  Counters counters;

  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
};

struct RawWanderRecord {
  unsigned char magic[8];
  unsigned char id[8];
  unsigned char total[4];
  unsigned char serial[4];
  unsigned char next[8];
};
static_assert(sizeof(RawWanderRecord) == 32);
static_assert(offsetof(RawWanderRecord, next) == 24);

struct RawWanderEntry {
  unsigned char home[8];
  unsigned char wandered[8];
};
static_assert(sizeof(RawWanderEntry) == 16);
constexpr unsigned int kEntriesPerRecord = (kBlockSize - sizeof(RawWanderRecord)) / sizeof(RawWanderEntry);
static_assert(kEntriesPerRecord == 254);

struct WanderEntry {
  std::uint64_t home = 0;
  std::uint64_t wandered = 0;
};

struct WanderRecord {
  bool magicValid = false;
  std::uint64_t next = 0;

  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  // Entry `index` (below kEntriesPerRecord) of a whole record block.
  static WanderEntry Entry(const unsigned char* block, unsigned int index);
};

}  // namespace resizer::reiser4
