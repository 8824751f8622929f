#pragma once

// The HFS+ and HFSX structures on disk: extent descriptors and fork data,
// the volume header, B-tree node descriptors and header records, catalog,
// extent, attribute and hot-file keys and the catalog records. Every field
// is big-endian and stays so in memory (be16/be32/be64 convert at each
// access); structures are byte arrays whose offsets are asserted, copied in
// and out of bounded spans by DecodeFrom/EncodeTo. Also here: the key orders
// of the four trees and the name helpers of the catalog.
//
// Volume layout (bytes): 1024 reserved, the volume header at 1024, its
// alternate copy 1024 bytes before the end. Allocation blocks count from the
// volume's first byte; the allocation file and the B-tree maps put their
// first item in the most significant bit of a byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/endian.h"

namespace hfsplus {

using be16 = Common::BigEndianNumber<std::uint16_t>;
using be32 = Common::BigEndianNumber<std::uint32_t>;
using be64 = Common::BigEndianNumber<std::uint64_t>;
static_assert(sizeof(be16) == 2 && sizeof(be32) == 4 && sizeof(be64) == 8 && alignof(be64) == 1);

constexpr unsigned int kVolumeHeaderOffset = 1024;
constexpr unsigned int kVolumeHeaderBytes = 512;

// Catalog node IDs.
constexpr std::uint32_t kRootParentId = 1;
constexpr std::uint32_t kRootFolderId = 2;
constexpr std::uint32_t kExtentsFileId = 3;
constexpr std::uint32_t kCatalogFileId = 4;
constexpr std::uint32_t kBadBlockFileId = 5;
constexpr std::uint32_t kAllocationFileId = 6;
constexpr std::uint32_t kStartupFileId = 7;
constexpr std::uint32_t kAttributesFileId = 8;
constexpr std::uint32_t kFirstUserId = 16;

// Volume attributes.
constexpr std::uint32_t kVolumeUnmounted = 0x0100;
constexpr std::uint32_t kVolumeSparedBlocks = 0x0200;
constexpr std::uint32_t kVolumeJournaled = 0x2000;

// Signatures and versions as their bytes.
constexpr unsigned char kSignatureHfsPlus[2] = {0x48, 0x2B};
constexpr unsigned char kSignatureHfsx[2] = {0x48, 0x58};
constexpr std::uint16_t kVersionHfsPlus = 4;
constexpr std::uint16_t kVersionHfsx = 5;

// B-trees.
constexpr signed char kNodeLeaf = -1;
constexpr signed char kNodeIndex = 0;
constexpr signed char kNodeHeader = 1;
constexpr signed char kNodeMap = 2;
constexpr unsigned int kNodeDescriptorBytes = 14;
constexpr unsigned int kHeaderRecordOffset = 14;
constexpr unsigned int kHeaderMapOffset = 248;
// Bytes of a node that are not map: descriptor, header and user records,
// the offset table and the free-space offset.
constexpr unsigned int kHeaderNodeOverhead = 256;
constexpr unsigned int kMapNodeOverhead = 20;
constexpr unsigned int kMaxNodeSize = 32768;
constexpr unsigned int kMaxTreeDepth = 8;
constexpr std::uint32_t kBTreeBigKeys = 0x00000002;
constexpr std::uint32_t kBTreeVariableIndexKeys = 0x00000004;
constexpr unsigned char kCompareCaseFolding = 0xCF;
constexpr unsigned char kCompareBinary = 0xBC;

// Catalog record types.
constexpr std::uint16_t kFolderRecord = 1;
constexpr std::uint16_t kFileRecord = 2;
constexpr std::uint16_t kFolderThreadRecord = 3;
constexpr std::uint16_t kFileThreadRecord = 4;

constexpr unsigned char kDataFork = 0x00;
constexpr unsigned char kResourceFork = 0xFF;
constexpr std::uint32_t kHotLookupTemperature = 0xFFFFFFFF;

struct tHFSPlusExtentDescriptor {
  be32 startBlock;
  be32 blockCount;
};
static_assert(sizeof(tHFSPlusExtentDescriptor) == 8);

// The extent of `count` blocks from block `start`.
inline tHFSPlusExtentDescriptor MakeExtentDescriptor(unsigned int start, unsigned int count) {
  tHFSPlusExtentDescriptor e{};
  e.startBlock.Set(start);
  e.blockCount.Set(count);
  return e;
}

struct tHFSPlusExtentRecord {
  tHFSPlusExtentDescriptor extent[8];
};
static_assert(sizeof(tHFSPlusExtentRecord) == 64);

struct tHFSPlusForkData {
  be64 logicalSize;
  be32 clumpSize;
  be32 totalBlocks;
  tHFSPlusExtentRecord extents;
};
static_assert(sizeof(tHFSPlusForkData) == 80);
static_assert(offsetof(tHFSPlusForkData, totalBlocks) == 12);
static_assert(offsetof(tHFSPlusForkData, extents) == 16);

struct tHFSPlusVolumeHeader {
  unsigned char signature[2];
  be16 version;
  be32 attributes;
  unsigned char lastMountedVersion[4];
  be32 journalInfoBlock;
  be32 createDate;
  be32 modifyDate;
  be32 backupDate;
  be32 checkedDate;
  be32 fileCount;
  be32 folderCount;
  be32 blockSize;
  be32 totalBlocks;
  be32 freeBlocks;
  be32 nextAllocation;
  be32 rsrcClumpSize;
  be32 dataClumpSize;
  be32 nextCatalogID;
  be32 writeCount;
  be64 encodingsBitmap;
  be32 finderInfo[8];
  tHFSPlusForkData allocationFile;
  tHFSPlusForkData extentsFile;
  tHFSPlusForkData catalogFile;
  tHFSPlusForkData attributesFile;
  tHFSPlusForkData startupFile;
};
static_assert(sizeof(tHFSPlusVolumeHeader) == 512);
static_assert(offsetof(tHFSPlusVolumeHeader, journalInfoBlock) == 12);
static_assert(offsetof(tHFSPlusVolumeHeader, createDate) == 16);
static_assert(offsetof(tHFSPlusVolumeHeader, blockSize) == 40);
static_assert(offsetof(tHFSPlusVolumeHeader, totalBlocks) == 44);
static_assert(offsetof(tHFSPlusVolumeHeader, freeBlocks) == 48);
static_assert(offsetof(tHFSPlusVolumeHeader, writeCount) == 68);
static_assert(offsetof(tHFSPlusVolumeHeader, encodingsBitmap) == 72);
static_assert(offsetof(tHFSPlusVolumeHeader, finderInfo) == 80);
static_assert(offsetof(tHFSPlusVolumeHeader, allocationFile) == 112);
static_assert(offsetof(tHFSPlusVolumeHeader, extentsFile) == 192);
static_assert(offsetof(tHFSPlusVolumeHeader, catalogFile) == 272);
static_assert(offsetof(tHFSPlusVolumeHeader, attributesFile) == 352);
static_assert(offsetof(tHFSPlusVolumeHeader, startupFile) == 432);

struct tBTNodeDescriptor {
  be32 fLink;
  be32 bLink;
  signed char kind;
  unsigned char height;
  be16 numRecords;
  be16 reserved;
};
static_assert(sizeof(tBTNodeDescriptor) == kNodeDescriptorBytes);
static_assert(offsetof(tBTNodeDescriptor, kind) == 8);
static_assert(offsetof(tBTNodeDescriptor, numRecords) == 10);

struct tBTHeaderRec {
  be16 treeDepth;
  be32 rootNode;
  be32 leafRecords;
  be32 firstLeafNode;
  be32 lastLeafNode;
  be16 nodeSize;
  be16 maxKeyLength;
  be32 totalNodes;
  be32 freeNodes;
  be16 reserved1;
  be32 clumpSize;
  unsigned char btreeType;
  unsigned char keyCompareType;
  be32 attributes;
  be32 reserved3[16];
};
static_assert(sizeof(tBTHeaderRec) == 106);
static_assert(offsetof(tBTHeaderRec, nodeSize) == 18);
static_assert(offsetof(tBTHeaderRec, totalNodes) == 22);
static_assert(offsetof(tBTHeaderRec, clumpSize) == 32);
static_assert(offsetof(tBTHeaderRec, keyCompareType) == 37);
static_assert(offsetof(tBTHeaderRec, attributes) == 38);
static_assert(offsetof(tBTHeaderRec, reserved3) == 42);

struct tHFSUniStr255 {
  be16 length;
  be16 unicode[255];
};
static_assert(sizeof(tHFSUniStr255) == 512);

struct tHFSPlusCatalogKey {
  be16 keyLength;
  be32 parentID;
  tHFSUniStr255 nodeName;
};
static_assert(sizeof(tHFSPlusCatalogKey) == 518);
static_assert(offsetof(tHFSPlusCatalogKey, nodeName) == 6);
constexpr unsigned int kCatalogKeyMinLength = 6;
constexpr unsigned int kCatalogKeyMaxLength = 516;

struct tHFSPlusBSDInfo {
  be32 ownerID;
  be32 groupID;
  unsigned char adminFlags;
  unsigned char ownerFlags;
  be16 fileMode;
  be32 special;
};
static_assert(sizeof(tHFSPlusBSDInfo) == 16);

struct tHFSPlusCatalogFolder {
  be16 recordType;
  be16 flags;
  be32 valence;
  be32 folderID;
  be32 createDate;
  be32 contentModDate;
  be32 attributeModDate;
  be32 accessDate;
  be32 backupDate;
  tHFSPlusBSDInfo permissions;
  unsigned char userInfo[16];
  unsigned char finderInfo[16];
  be32 textEncoding;
  be32 reserved;
};
static_assert(sizeof(tHFSPlusCatalogFolder) == 88);
static_assert(offsetof(tHFSPlusCatalogFolder, permissions) == 32);

struct tHFSPlusCatalogFile {
  be16 recordType;
  be16 flags;
  be32 reserved1;
  be32 fileID;
  be32 createDate;
  be32 contentModDate;
  be32 attributeModDate;
  be32 accessDate;
  be32 backupDate;
  tHFSPlusBSDInfo permissions;
  be32 fdType;
  be32 fdCreator;
  be16 fdFlags;
  unsigned char fdLocation[4];
  unsigned char opaque[2];
  unsigned char finderInfo[16];
  be32 textEncoding;
  be32 reserved2;
  tHFSPlusForkData dataFork;
  tHFSPlusForkData resourceFork;
};
static_assert(sizeof(tHFSPlusCatalogFile) == 248);
static_assert(offsetof(tHFSPlusCatalogFile, fdType) == 48);
static_assert(offsetof(tHFSPlusCatalogFile, fdFlags) == 56);
static_assert(offsetof(tHFSPlusCatalogFile, dataFork) == 88);
static_assert(offsetof(tHFSPlusCatalogFile, resourceFork) == 168);

struct tHFSPlusCatalogThread {
  be16 recordType;
  be16 reserved;
  be32 parentID;
  tHFSUniStr255 nodeName;
};
static_assert(sizeof(tHFSPlusCatalogThread) == 520);
static_assert(offsetof(tHFSPlusCatalogThread, nodeName) == 8);

struct tHFSPlusExtentKey {
  be16 keyLength;
  unsigned char forkType;
  unsigned char pad;
  be32 fileID;
  be32 startBlock;
};
static_assert(sizeof(tHFSPlusExtentKey) == 12);
constexpr unsigned int kExtentKeyLength = 10;

struct tHFSPlusAttributeKey {
  be16 keyLength;
  be16 pad;
  be32 fileID;
  be32 startBlock;
  be16 attrNameLen;
  be16 attrName[127];
};
static_assert(sizeof(tHFSPlusAttributeKey) == 268);
static_assert(offsetof(tHFSPlusAttributeKey, attrName) == 14);

struct tHFSXHotFileKey {
  be16 keyLength;
  unsigned char forkType;
  unsigned char pad;
  be32 temperature;
  be32 fileID;
};
static_assert(sizeof(tHFSXHotFileKey) == 12);
constexpr unsigned int kHotFileKeyLength = 10;

// The generic key of the record search: room for the largest key.
struct tBTreeKey {
  be16 keyLength;
  unsigned char data[kCatalogKeyMaxLength];
};
static_assert(sizeof(tBTreeKey) == sizeof(tHFSPlusCatalogKey));

template <class T>
concept OnDisk = std::is_trivially_copyable_v<T> && alignof(T) == 1;

// Copies a structure out of a span; false (and `out` untouched) when the
// span is too short.
template <OnDisk T>
[[nodiscard]] bool DecodeFrom(std::span<const unsigned char> bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}
// Copies the first bytes of a span into a zeroed structure: a key whose
// stored length is shorter than its type.
template <OnDisk T>
T DecodePrefix(std::span<const unsigned char> bytes) {
  T out{};
  std::memcpy(&out, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
  return out;
}
template <OnDisk T>
[[nodiscard]] bool EncodeTo(const T& in, std::span<unsigned char> bytes) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(bytes.data(), &in, sizeof(T));
  return true;
}

// The layout a node read from disk must have before an editor trusts its
// offsets: the table of one offset per record and the free-space offset
// fits behind the descriptor, the first record starts right after the
// descriptor, every record holds at least one byte (offsets strictly
// ascend) and the free space ends at or before the table. Both HFS+ editors
// (the imaging side's and the driver's) load nodes through it; each reports
// a refusal in its own words.
bool NodeLayoutValid(std::span<const unsigned char> node);

// One B-tree node of `nodeSize` bytes, read-only. Record offsets come from
// the table at the node's end and are checked against the node before any
// record is looked at.
class NodeView {
 public:
  explicit NodeView(std::span<const unsigned char> node);
  const tBTNodeDescriptor& Descriptor() const { return m_descriptor; }
  unsigned int RecordCount() const { return m_descriptor.numRecords.Get(); }
  // False when the offset table does not fit the node or an offset lies
  // outside the records' area or before its predecessor.
  bool OffsetsValid() const;
  // The bytes of record `i` (up to the next record's start).
  std::span<const unsigned char> Record(unsigned int i) const;
  // The record's key (its length word included), the bytes of the key
  // rounded up to even; empty when the key does not fit the record.
  std::span<const unsigned char> Key(unsigned int i) const;
  // Offset within the node of the record's data; 0 when the key does not fit.
  unsigned int DataOffset(unsigned int i) const;
  std::span<const unsigned char> Bytes() const { return m_node; }

 private:
  unsigned int Offset(unsigned int i) const;
  std::span<const unsigned char> m_node;
  tBTNodeDescriptor m_descriptor{};
};

}  // namespace hfsplus

namespace resizer::hfsplus {

int CompareCaseSensitive(const unsigned short* a, unsigned short lengthA, const unsigned short* b,
                         unsigned short lengthB);
int CompareCaseInsensitive(const unsigned short* a, unsigned short lengthA, const unsigned short* b,
                           unsigned short lengthB);
// The catalog's name order, one for both engines: an empty name (a thread
// key's) sorts before every other name, even one whose units the folded
// order all ignores; otherwise the folded order, or with `binary` HFSX's.
int CompareCatalogNames(const unsigned short* a, unsigned short lengthA, const unsigned short* b,
                        unsigned short lengthB, bool binary);
unsigned char UpperByteToIndex(unsigned char high);
// The folded value of one unit (host order); 0 for the units the order
// ignores, 0xFFFF for U+0000.
unsigned short UniCharToLowCase(unsigned short unit);

}  // namespace resizer::hfsplus

namespace hfsplus {

// The key orders of the extents overflow and attributes trees, one for both
// engines: extents by file, fork and start block; attributes by file, name
// (binary, or with `binary` false the folded order) and start block. A name
// is read no further than its stored key holds.
int CompareExtentKeys(const tHFSPlusExtentKey& a, const tHFSPlusExtentKey& b);
int CompareAttributeKeys(const tHFSPlusAttributeKey& a, const tHFSPlusAttributeKey& b, bool binary = true);

}  // namespace hfsplus

// Names are counted arrays of big-endian UTF-16 units.
void UTF8ToUnicode(const char* source, unsigned short* destination, unsigned int capacity, unsigned short* length);
unsigned short CountUnicodeSymbols(const unsigned short* name, unsigned short n);
void NumToUniStr(unsigned int number, unsigned short* name, unsigned int& length);

namespace hfsplus {

// Seconds from 1904-01-01 (the HFS+ epoch) to 1970-01-01.
constexpr std::uint32_t kHfsEpochToUnixSeconds = 2082844800u;

// The largest keys of the three trees, length word included.
constexpr unsigned int kCatalogKeyMaxBytes = 518;
constexpr unsigned int kAttributeKeyMaxBytes = 268;
constexpr unsigned int kExtentKeyBytes = 12;
constexpr unsigned int kMaxNameUnits = 255;
constexpr unsigned int kMaxAttributeNameUnits = 127;
static_assert(sizeof(tHFSPlusCatalogKey) == kCatalogKeyMaxBytes);
static_assert(sizeof(tHFSPlusAttributeKey) == kAttributeKeyMaxBytes);
static_assert(sizeof(tHFSPlusExtentKey) == kExtentKeyBytes);
static_assert(offsetof(tHFSPlusAttributeKey, attrNameLen) == 12);
static_assert(offsetof(tHFSPlusExtentKey, fileID) == 4 && offsetof(tHFSPlusExtentKey, startBlock) == 8);
static_assert(offsetof(tHFSPlusCatalogKey, parentID) == 2);

// A key as a node stores it, at the front of `stored` (which may run on past
// it): its bytes (key length + 2) when the length word is there and the key
// fits both `stored` and `room`, else 0. Both HFS+ editors hold keys through
// it and refuse a 0 in their own words.
unsigned int StoredKeyBytes(std::span<const unsigned char> stored, unsigned int room);
// Whether the name of a stored catalog or attribute key is what its length
// says: the fields before the name present, the name within its shape's
// units and within the key. `key` holds at least the key's bytes.
bool CatalogKeyNameFits(std::span<const unsigned char> key);
bool AttributeKeyNameFits(std::span<const unsigned char> key);

// Catalog file flags.
constexpr std::uint16_t kFileThreadExists = 0x0002;

// Attribute records: the first word tells the kind.
constexpr std::uint32_t kAttrInlineData = 0x10;
constexpr std::uint32_t kAttrForkData = 0x20;
constexpr std::uint32_t kAttrExtents = 0x30;

// An inline value: this header, then `size` bytes of data.
struct tHFSPlusAttrData {
  be32 recordType;
  be32 reserved[2];
  be32 size;
};
static_assert(sizeof(tHFSPlusAttrData) == 16);
static_assert(offsetof(tHFSPlusAttrData, size) == 12);

struct tHFSPlusAttrForkData {
  be32 recordType;
  be32 reserved;
  tHFSPlusForkData theFork;
};
static_assert(sizeof(tHFSPlusAttrForkData) == 88);
static_assert(offsetof(tHFSPlusAttrForkData, theFork) == 8);

struct tHFSPlusAttrExtents {
  be32 recordType;
  be32 reserved;
  tHFSPlusExtentRecord extents;
};
static_assert(sizeof(tHFSPlusAttrExtents) == 72);
static_assert(offsetof(tHFSPlusAttrExtents, extents) == 8);

// The journal keeps its own header and block lists little-endian.
using le16 = Common::LittleEndianNumber<std::uint16_t>;
using le32 = Common::LittleEndianNumber<std::uint32_t>;
using le64 = Common::LittleEndianNumber<std::uint64_t>;
static_assert(sizeof(le16) == 2 && sizeof(le32) == 4 && sizeof(le64) == 8 && alignof(le64) == 1);

// Journal info block flags.
constexpr std::uint32_t kJournalInFS = 0x1;
constexpr std::uint32_t kJournalOnOtherDevice = 0x2;
constexpr std::uint32_t kJournalNeedInit = 0x4;

// The allocation block the volume header's journalInfoBlock names; big-endian.
struct tJournalInfoBlock {
  be32 flags;
  be32 deviceSignature[8];
  be64 offset;
  be64 size;
  be32 reserved[32];
};
static_assert(sizeof(tJournalInfoBlock) == 180);
static_assert(offsetof(tJournalInfoBlock, offset) == 36);
static_assert(offsetof(tJournalInfoBlock, size) == 44);
static_assert(offsetof(tJournalInfoBlock, reserved) == 52);

constexpr std::uint32_t kJournalHeaderMagic = 0x4A4E4C78;
constexpr std::uint32_t kJournalEndianMark = 0x12345678;

struct tJournalHeader {
  le32 magic;
  le32 endian;
  le64 start;
  le64 end;
  le64 size;
  le32 blockListHeaderSize;
  le32 checksum;
  le32 journalHeaderSize;
};
static_assert(sizeof(tJournalHeader) == 44);
static_assert(offsetof(tJournalHeader, start) == 8);
static_assert(offsetof(tJournalHeader, size) == 24);
static_assert(offsetof(tJournalHeader, blockListHeaderSize) == 32);
static_assert(offsetof(tJournalHeader, checksum) == 36);
static_assert(offsetof(tJournalHeader, journalHeaderSize) == 40);

// Block list flag: the entries carry checksums of their data.
constexpr std::uint32_t kBlockListCheckChecksums = 0x1;
// The checksum of a block list covers its first 32 bytes.
constexpr unsigned int kBlockListChecksumBytes = 32;

struct tBlockInfo {
  le64 bnum;
  le32 bsize;
  le32 checksum;
};
static_assert(sizeof(tBlockInfo) == 16);

// A block list: this header, then entries of tBlockInfo from offset 16
// (entry 0 is reserved and overlaps nothing of the header).
struct tBlockListHeader {
  le16 maxBlocks;
  le16 numBlocks;
  le32 bytesUsed;
  le32 checksum;
  le32 flags;
};
static_assert(sizeof(tBlockListHeader) == 16);
static_assert(offsetof(tBlockListHeader, bytesUsed) == 4);
static_assert(offsetof(tBlockListHeader, checksum) == 8);
static_assert(offsetof(tBlockListHeader, flags) == 12);

// The journal's checksum: s := (s << 8) ^ (s + byte) over the bytes, then
// complemented; the header and block list hold it with their own field zero.
std::uint32_t JournalChecksum(std::span<const unsigned char> bytes);

// The bounds of a journal's block list header.
constexpr std::uint32_t kSmallestBlockListHeader = 4096;
constexpr std::uint32_t kLargestBlockListHeader = 16384;

// Whether a journal header may be walked, one rule for both engines: its
// magic and endian mark, its size the info block's `journalSize`, a block
// list header of 4 to 16 KiB, a header of one sector, start and end inside
// the ring after the header and on sector boundaries, a good checksum.
bool JournalHeaderUsable(const tJournalHeader& header, std::uint64_t journalSize, std::uint32_t sectorSize);

// Seals a journal header (its checksum over the 44 bytes with the field
// zero) and tells whether a header's stored checksum is that value.
void SealJournalHeader(tJournalHeader& header);
bool JournalHeaderSealed(const tJournalHeader& header);
// The same for a block list, whose checksum covers its first 32 bytes
// (the header and the reserved entry 0).
void SealBlockList(std::span<unsigned char, kBlockListChecksumBytes> first);
bool BlockListSealed(std::span<const unsigned char, kBlockListChecksumBytes> first);

}  // namespace hfsplus
