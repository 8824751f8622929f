#pragma once

// The ReiserFS structures on disk (formats 3.5 and 3.6): the superblock, the
// journal header, descriptor and commit blocks, and the tree's block head,
// keys, item heads, child pointers and stat data. Raw layouts are byte
// arrays whose offsets are asserted; the decoded forms are read from and
// written to spans whose length the codec checks. Every integer is
// little-endian.

#include <cstddef>
#include <cstdint>

namespace resizer::reiserfs {

constexpr unsigned int kSuperblockOffset = 65536;
// Where old volumes kept it; only recognised to report them.
constexpr unsigned int kOldSuperblockOffset = 8192;
constexpr unsigned int kSuperblockBytes36 = 204;
constexpr unsigned int kSuperblockBytes35 = 76;
constexpr unsigned int kLabelBytes = 16;

constexpr bool IsValidBlockSize(unsigned long long size) {
  return size == 512 || size == 1024 || size == 2048 || size == 4096 || size == 8192;
}
// The superblock's bitmap count is 16 bits wide.
constexpr unsigned long long kMaxBitmaps = 0xFFFF;
// Block numbers are 32 bits wide; counts stay whole bitmap bytes.
constexpr unsigned long long kMaxBlocks = 0xFFFFFFF8ull;

constexpr char kMagic35[] = "ReIsErFs";         // 8 bytes compared
constexpr char kMagic36[] = "ReIsEr2Fs";        // 9 bytes compared
// A volume whose journal is not the standard one (another size, or on
// another device) says so by this magic; its version field tells the
// format.
constexpr char kMagicJournal[] = "ReIsEr3Fs";  // 9 bytes compared
constexpr char kJournalDescMagic[] = "ReIsErLB";  // 8 bytes at block size - 12

struct RawSuperblock {
  unsigned char blockCount[4];
  unsigned char freeBlocks[4];
  unsigned char rootBlock[4];
  unsigned char journalFirst[4];
  unsigned char journalDevice[4];
  unsigned char journalSize[4];
  unsigned char journalMaxTransaction[4];
  unsigned char journalMagic[4];
  unsigned char journalMaxBatch[4];
  unsigned char journalMaxCommitAge[4];
  unsigned char journalMaxTransactionAge[4];
  unsigned char blockSize[2];
  unsigned char objectIdMax[2];
  unsigned char objectIdUsed[2];
  unsigned char umountState[2];
  unsigned char magic[10];
  unsigned char fsState[2];
  unsigned char hashCode[4];
  unsigned char treeHeight[2];
  unsigned char bitmapCount[2];
  unsigned char version[2];
  unsigned char journalReserved[2];
  // Format 3.6 only from here on.
  unsigned char inodeGeneration[4];
  unsigned char flags[4];
  unsigned char uuid[16];
  unsigned char label[16];
  unsigned char unused[88];
};
static_assert(sizeof(RawSuperblock) == kSuperblockBytes36);
static_assert(offsetof(RawSuperblock, journalFirst) == 0x0C);
static_assert(offsetof(RawSuperblock, journalMaxTransaction) == 0x18);
static_assert(offsetof(RawSuperblock, blockSize) == 0x2C);
static_assert(offsetof(RawSuperblock, umountState) == 0x32);
static_assert(offsetof(RawSuperblock, magic) == 0x34);
static_assert(offsetof(RawSuperblock, fsState) == 0x3E);
static_assert(offsetof(RawSuperblock, hashCode) == 0x40);
static_assert(offsetof(RawSuperblock, bitmapCount) == 0x46);
static_assert(offsetof(RawSuperblock, version) == 0x48);
static_assert(offsetof(RawSuperblock, inodeGeneration) == kSuperblockBytes35);
static_assert(offsetof(RawSuperblock, uuid) == 0x54);
static_assert(offsetof(RawSuperblock, label) == 0x64);

enum class SuperblockMagic { kNone, kFormat35, kFormat36, kNonStandardJournal };

// The version field's values.
constexpr std::uint16_t kVersion35 = 0;
constexpr std::uint16_t kVersion36 = 2;

// The journal size a volume of `blockSize` has under the plain magics:
// reiserfsck takes any other size at the standard place (right after the
// first bitmap block) only under the magic of a non-standard journal.
constexpr unsigned long long StandardJournalSize(unsigned long long blockSize) {
  const unsigned long long groupRoom = blockSize * 8 - kSuperblockOffset / blockSize - 3;
  return groupRoom < 8192 ? groupRoom : 8192;
}

// The fields the processors use; the rest travel along in the block.
struct Superblock {
  std::uint32_t blockCount = 0;
  std::uint32_t freeBlocks = 0;
  std::uint32_t rootBlock = 0;
  std::uint32_t journalFirst = 0;
  std::uint32_t journalDevice = 0;
  std::uint32_t journalSize = 0;
  std::uint32_t journalMaxTransaction = 0;
  std::uint16_t blockSize = 0;
  std::uint16_t objectIdMax = 0;
  std::uint16_t objectIdUsed = 0;
  SuperblockMagic magic = SuperblockMagic::kNone;
  std::uint16_t treeHeight = 0;
  std::uint16_t bitmapCount = 0;
  std::uint16_t version = 0;
  std::uint16_t journalReserved = 0;
  unsigned char uuid[16] = {};
  unsigned char label[kLabelBytes] = {};

  // `bytes` must be at least kSuperblockBytes36; false when it is not.
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  // The block count, free count, root, bitmap count and (format 3.6) UUID
  // and label into an existing superblock image.
  bool EncodeFiguresTo(unsigned char* data, std::size_t bytes, bool format35) const;
};

// The magic, version and journal reservation of a volume whose journal of
// `journalSize` blocks (header not counted) starts right after the first
// bitmap block: the plain magic of its format in the standard size, else
// the non-standard journal's magic with the format in the version field
// and the journal's blocks, header included, reserved. A format 3.6
// volume in the standard size keeps the version it has.
bool EncodeJournalKindTo(unsigned char* data, std::size_t bytes, bool format35, unsigned long long journalSize,
                         unsigned long long blockSize);

SuperblockMagic ClassifyMagic(const unsigned char* magicField);

// The journal header block.
struct RawJournalHeader {
  unsigned char lastFlushedId[4];
  unsigned char firstUnflushedOffset[4];
  unsigned char mountId[4];
  unsigned char parameters[32];  // superblock bytes 0x0C to 0x2B
};
static_assert(sizeof(RawJournalHeader) == 44);
static_assert(offsetof(RawJournalHeader, parameters) + (0x18 - 0x0C) == 0x18);

struct JournalHeader {
  std::uint32_t lastFlushedId = 0;
  std::uint32_t firstUnflushedOffset = 0;
  std::uint32_t mountId = 0;
  std::uint32_t maxTransaction = 0;
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
  // The three ids into an existing header block; the journal parameters
  // stay as they are.
  bool EncodeIdsTo(unsigned char* data, std::size_t bytes) const;
};

// The journal parameters, kept at 0x0C of the superblock and of the
// journal header.
struct RawJournalParameters {
  unsigned char first[4];
  unsigned char device[4];
  unsigned char size[4];
  unsigned char maxTransaction[4];
  unsigned char magic[4];
  unsigned char maxBatch[4];
  unsigned char maxCommitAge[4];
  unsigned char maxTransactionAge[4];
};
static_assert(sizeof(RawJournalParameters) == 32);
static_assert(offsetof(RawJournalParameters, maxTransaction) == 0x18 - 0x0C);
constexpr unsigned int kJournalParametersOffset = 0x0C;

struct JournalParameters {
  std::uint32_t first = 0;
  std::uint32_t device = 0;
  std::uint32_t size = 0;
  std::uint32_t maxTransaction = 0;
  std::uint32_t magic = 0;
  std::uint32_t maxBatch = 0;
  std::uint32_t maxCommitAge = 0;
  std::uint32_t maxTransactionAge = 0;
  // At 0x0C of a superblock or journal header block of `bytes`.
  bool EncodeTo(unsigned char* block, std::size_t bytes) const;
};

// What a new volume's superblock holds beyond the journal parameters and
// the figures of Superblock::EncodeFiguresTo.
struct NewSuperblock {
  std::uint16_t blockSize = 0;
  std::uint16_t objectIdMax = 0;
  std::uint16_t objectIdUsed = 0;
  std::uint16_t umountState = 0;
  std::uint32_t hashCode = 0;
  std::uint16_t treeHeight = 0;
  std::uint16_t version = 0;
  // Writes the fields above; other bytes (the magic among them) are left as
  // they are.
  bool EncodeTo(unsigned char* block, std::size_t bytes) const;
};

// Descriptor and commit blocks: the first (block size - 24) / 4 home numbers
// sit in the descriptor from 0x0C, the others in the commit block from 0x08.
constexpr unsigned int kDescriptorHomes = 0x0C;
constexpr unsigned int kCommitHomes = 0x08;
constexpr unsigned int kDescriptorMagicFromEnd = 12;
inline unsigned int HomesInDescriptor(unsigned int blockSize) { return (blockSize - 24) / 4; }

struct TransactionHead {
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  std::uint32_t mountId = 0;  // descriptor only
  bool DecodeDescriptor(const unsigned char* data, std::size_t bytes);
  bool DecodeCommit(const unsigned char* data, std::size_t bytes);
};

// Tree nodes.
constexpr unsigned int kBlockHeadBytes = 24;
constexpr unsigned int kKeyBytes = 16;
constexpr unsigned int kItemHeadBytes = 24;
constexpr unsigned int kChildBytes = 8;
constexpr unsigned int kLeafLevel = 1;
constexpr unsigned int kMaxInternalLevel = 5;

struct RawBlockHead {
  unsigned char level[2];
  unsigned char itemCount[2];
  unsigned char freeSpace[2];
  unsigned char reserved[2];
  unsigned char rightKey[16];
};
static_assert(sizeof(RawBlockHead) == kBlockHeadBytes);
static_assert(offsetof(RawBlockHead, rightKey) == 0x08);

struct RawItemHead {
  unsigned char directoryId[4];
  unsigned char objectId[4];
  unsigned char offsetType[8];
  unsigned char freeOrEntries[2];
  unsigned char length[2];
  unsigned char location[2];
  unsigned char version[2];
};
static_assert(sizeof(RawItemHead) == kItemHeadBytes);
static_assert(offsetof(RawItemHead, length) == 0x12);
static_assert(offsetof(RawItemHead, location) == 0x14);
static_assert(offsetof(RawItemHead, version) == 0x16);

struct RawChild {
  unsigned char block[4];
  unsigned char size[2];
  unsigned char reserved[2];
};
static_assert(sizeof(RawChild) == kChildBytes);

enum class ItemType { kStatData, kIndirect, kDirect, kDirectory, kOther };

struct BlockHead {
  std::uint16_t level = 0;
  std::uint16_t itemCount = 0;
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
};

struct ItemHead {
  std::uint16_t length = 0;
  std::uint16_t location = 0;
  bool keyFormat36 = false;
  ItemType type = ItemType::kOther;
  bool DecodeFrom(const unsigned char* data, std::size_t bytes);
};

// Item bodies a new volume's root leaf holds.
struct RawStatData36 {
  unsigned char mode[2];
  unsigned char attributes[2];
  unsigned char links[4];
  unsigned char size[8];
  unsigned char uid[4];
  unsigned char gid[4];
  unsigned char accessTime[4];
  unsigned char modificationTime[4];
  unsigned char changeTime[4];
  unsigned char blocks[4];
  unsigned char deviceOrGeneration[4];
};
static_assert(sizeof(RawStatData36) == 44);
static_assert(offsetof(RawStatData36, size) == 8);
static_assert(offsetof(RawStatData36, accessTime) == 24);
static_assert(offsetof(RawStatData36, blocks) == 36);

struct RawDirectoryEntryHead {
  unsigned char offset[4];
  unsigned char directoryId[4];
  unsigned char objectId[4];
  unsigned char location[2];
  unsigned char state[2];
};
static_assert(sizeof(RawDirectoryEntryHead) == 16);
static_assert(offsetof(RawDirectoryEntryHead, location) == 12);

// A key in format 3.6: the type in the top 4 bits of the 64-bit offset.
struct NewKey {
  std::uint32_t directoryId = 0;
  std::uint32_t objectId = 0;
  std::uint64_t offset = 0;
  unsigned int type = 0;
};
constexpr unsigned int kKeyTypeStatData = 0;
constexpr unsigned int kKeyTypeDirectory = 3;

// An item head with a 3.6 key (version 1).
struct NewItemHead {
  NewKey key;
  std::uint16_t freeOrEntries = 0;
  std::uint16_t length = 0;
  std::uint16_t location = 0;
  bool EncodeTo(unsigned char* data, std::size_t bytes) const;
};

// Stat data of both formats.
constexpr unsigned int kStatData36Bytes = 44;
constexpr unsigned int kStatData35Bytes = 32;
constexpr std::uint16_t kModeKindMask = 0xF000;
constexpr std::uint16_t kModeFifo = 0x1000;
constexpr std::uint16_t kModeCharDevice = 0x2000;
constexpr std::uint16_t kModeDirectory = 0x4000;
constexpr std::uint16_t kModeBlockDevice = 0x6000;
constexpr std::uint16_t kModeRegular = 0x8000;
constexpr std::uint16_t kModeSymlink = 0xA000;
constexpr std::uint16_t kModeSocket = 0xC000;

struct StatData {
  std::uint16_t mode = 0;
  std::uint32_t links = 0;
  std::uint64_t size = 0;
  // False when the item is too short for its format.
  bool DecodeFrom(const unsigned char* data, std::size_t bytes, bool format36);
};

}  // namespace resizer::reiserfs
