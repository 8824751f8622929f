#pragma once

// The NTFS on-disk structures as the NTFS processor reads and writes them:
// the boot sector, the update-sequence protection of FILE and INDX records,
// FILE records and attribute headers, attribute-list entries, file
// references, the attribute values the processor builds or inspects, index
// buffers and entries, $AttrDef entries and the system record numbers. Every
// field is little-endian and stored as bytes, so each structure has
// alignment 1 and may lie at any offset of a record buffer; a structure is
// only laid over bytes whose length has been checked.
//
// Beside the layouts stand the pure coding rules over bytes: the update
// sequence, the encoded record and index-buffer sizes, the boot-sector and
// attribute-header tests, mapping-pairs numbers, NT times and name
// comparison.

#include <cstddef>
#include <cstdint>

#include "common/endian.h"
#include "common/time.h"

namespace resizer {

// A little-endian field of N bytes (2, 4 or 8).
template <typename T>
using NTFSLe = Common::LittleEndianNumber<T>;
using NTFSLe16 = NTFSLe<std::uint16_t>;
using NTFSLe32 = NTFSLe<std::uint32_t>;
using NTFSLe64 = NTFSLe<std::uint64_t>;

// ---------------------------------------------------------------------------
// Constants

constexpr std::uint32_t kNTFSFileMagic = 0x454C4946;   // "FILE"
constexpr std::uint32_t kNTFSIndexMagic = 0x58444E49;  // "INDX"
constexpr unsigned int kNTFSStride = 512;              // update-sequence stride
constexpr unsigned int kNTFSFileUsaOffset = 42;        // minimum array offset of FILE records
constexpr unsigned int kNTFSIndexUsaOffset = 40;       // minimum array offset of INDX records

// Attribute types.
constexpr std::uint32_t kAttrStandardInformation = 0x10;
constexpr std::uint32_t kAttrAttributeList = 0x20;
constexpr std::uint32_t kAttrFileName = 0x30;
constexpr std::uint32_t kAttrVolumeVersion = 0x40;
constexpr std::uint32_t kAttrSecurityDescriptor = 0x50;
constexpr std::uint32_t kAttrVolumeName = 0x60;
constexpr std::uint32_t kAttrVolumeInformation = 0x70;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrIndexRoot = 0x90;
constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
constexpr std::uint32_t kAttrBitmap = 0xB0;
constexpr std::uint32_t kAttrSymbolicLink = 0xC0;
constexpr std::uint32_t kAttrEaInformation = 0xD0;
constexpr std::uint32_t kAttrEa = 0xE0;
constexpr std::uint32_t kAttrLoggedUtilityStream = 0x100;
constexpr std::uint32_t kAttrEnd = 0xFFFFFFFF;
// The names NTFS 3.0 gave the types 0x40 and 0xC0.
constexpr std::uint32_t kAttrObjectId = kAttrVolumeVersion;
constexpr std::uint32_t kAttrReparsePoint = kAttrSymbolicLink;

// Record flags.
// $VOLUME_INFORMATION flags (value offset 10): the volume wants a check.
constexpr std::uint16_t kVolumeDirty = 0x0001;

constexpr std::uint16_t kRecordInUse = 0x0001;
constexpr std::uint16_t kRecordDirectory = 0x0002;

// Attribute flags.
constexpr std::uint16_t kAttrFlagCompressionMask = 0x00FF;
constexpr std::uint16_t kAttrFlagEncrypted = 0x4000;
constexpr std::uint16_t kAttrFlagSparse = 0x8000;
// The flags that add the compressed-size field to a non-resident header.
constexpr std::uint16_t kAttrFlagCompressedSize = 0x80FF;

// File attribute bits ($STANDARD_INFORMATION, $FILE_NAME) and namespaces.
constexpr std::uint32_t kFileAttrReadOnly = 0x01;
constexpr std::uint32_t kFileAttrHidden = 0x02;
constexpr std::uint32_t kFileAttrSystem = 0x04;
constexpr std::uint32_t kFileAttrDosDirectory = 0x10;
constexpr std::uint32_t kFileAttrSparse = 0x200;
constexpr std::uint32_t kFileAttrReparsePoint = 0x400;
constexpr std::uint32_t kFileAttrCompressed = 0x800;
constexpr std::uint32_t kFileAttrDirectory = 0x10000000;
constexpr unsigned char kNamespacePosix = 0;
constexpr unsigned char kNamespaceWin32 = 1;
constexpr unsigned char kNamespaceDos = 2;
constexpr unsigned char kNamespaceWin32AndDos = 3;

// Index nodes and entries.
constexpr unsigned char kIndexNodeHasChildren = 0x01;
constexpr std::uint32_t kIndexEntryHasChild = 0x01;
constexpr std::uint32_t kIndexEntryLast = 0x02;

// System records.
constexpr std::uint64_t kRecordMFT = 0;
constexpr std::uint64_t kRecordMFTMirr = 1;
constexpr std::uint64_t kRecordLogFile = 2;
constexpr std::uint64_t kRecordVolume = 3;
constexpr std::uint64_t kRecordAttrDef = 4;
constexpr std::uint64_t kRecordRoot = 5;
constexpr std::uint64_t kRecordBitmap = 6;
constexpr std::uint64_t kRecordBoot = 7;
constexpr std::uint64_t kRecordBadClus = 8;
constexpr std::uint64_t kRecordQuota = 9;
constexpr std::uint64_t kRecordUpCase = 10;
constexpr std::uint64_t kRecordExtend = 11;
constexpr std::uint64_t kFirstUserRecord = 16;

// Stream and index names, counted UTF-16 without terminator.
inline constexpr char16_t kNameI30[] = u"$I30";
inline constexpr char16_t kNameBad[] = u"$Bad";
inline constexpr char16_t kNameObjId[] = u"$ObjId";
inline constexpr char16_t kNameReparse[] = u"$Reparse";
inline constexpr char16_t kNameO[] = u"$O";
inline constexpr char16_t kNameR[] = u"$R";

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kNTFSTimeEpochOffset = Common::kFileTimeOf1970;
constexpr std::uint64_t kNTFSTimeUnitsPerSecond = Common::kFileTimeUnitsPerSecond;

// ---------------------------------------------------------------------------
// Layouts

struct NTFSBootSector {
  unsigned char jump[3];
  unsigned char oemId[8];  // "NTFS    "
  NTFSLe16 bytesPerSector;
  unsigned char sectorsPerCluster;
  unsigned char reserved0[7];
  unsigned char mediaDescriptor;
  unsigned char reserved1[2];
  NTFSLe16 sectorsPerTrack;
  NTFSLe16 heads;
  NTFSLe32 hiddenSectors;
  unsigned char reserved2[4];
  unsigned char driveAndSignature[4];  // 80 00 80 00
  NTFSLe64 totalSectors;
  NTFSLe64 mftLcn;
  NTFSLe64 mftMirrLcn;
  signed char recordSizeCode;
  unsigned char reserved3[3];
  signed char indexSizeCode;
  unsigned char reserved4[3];
  NTFSLe64 serialNumber;
  unsigned char checksum[4];
  unsigned char bootCode[426];
  NTFSLe16 signature;  // 0xAA55
};

// The head shared by FILE records and index buffers.
struct NTFSStructHeader {
  NTFSLe32 magic;
  NTFSLe16 usaOffset;
  NTFSLe16 usaCount;
};

struct NTFSFileReference {
  NTFSLe32 recordLow;
  NTFSLe16 recordHigh;
  NTFSLe16 sequence;
};

struct NTFSFileRecord {
  NTFSStructHeader header;
  NTFSLe64 logSequenceNumber;
  NTFSLe16 sequenceNumber;
  NTFSLe16 linkCount;
  NTFSLe16 attrOffset;
  NTFSLe16 recordFlags;
  NTFSLe32 bytesInUse;
  NTFSLe32 bytesAllocated;
  NTFSFileReference baseRecord;
  NTFSLe16 nextAttrId;
  unsigned char reserved[2];
  NTFSLe32 recordNumber;  // present when the first attribute lies at 48 or later
};

struct NTFSAttrHeader {
  NTFSLe32 attrType;
  NTFSLe32 attrLength;
  unsigned char nonResident;
  unsigned char nameLength;
  NTFSLe16 nameOffset;
  NTFSLe16 attrFlags;
  NTFSLe16 attrId;
};

struct NTFSResidentAttr {
  NTFSAttrHeader header;
  NTFSLe32 valueLength;
  NTFSLe16 valueOffset;
  unsigned char residentFlags;  // 0x01 indexed
  unsigned char reserved;
};

struct NTFSNonresAttr {
  NTFSAttrHeader header;
  NTFSLe64 startVcn;
  NTFSLe64 lastVcn;
  NTFSLe16 runsOffset;
  unsigned char compressionUnit;
  unsigned char reserved[5];
  NTFSLe64 allocatedSize;
  NTFSLe64 dataSize;
  NTFSLe64 initializedSize;
  NTFSLe64 compressedSize;  // only when a compression or sparse flag is set
};
constexpr unsigned int kNonresHeaderSize = 64;
constexpr unsigned int kNonresCompressedHeaderSize = 72;
constexpr unsigned int kResidentHeaderSize = 24;

struct NTFSAttrListRecord {
  NTFSLe32 type;
  NTFSLe16 entryLength;
  unsigned char nameLength;
  unsigned char nameOffset;
  NTFSLe64 startVcn;
  NTFSFileReference reference;
  NTFSLe16 attrId;
};
constexpr unsigned int kAttrListEntryMinimum = 26;

struct NTFSStandardInformation {
  NTFSLe64 creationTime;
  NTFSLe64 modificationTime;
  NTFSLe64 mftChangeTime;
  NTFSLe64 accessTime;
  NTFSLe32 fileAttributes;
  unsigned char reserved[12];
};

struct NTFSFileName {
  NTFSFileReference parent;
  NTFSLe64 creationTime;
  NTFSLe64 modificationTime;
  NTFSLe64 mftChangeTime;
  NTFSLe64 accessTime;
  NTFSLe64 allocatedSize;
  NTFSLe64 dataSize;
  NTFSLe32 fileAttributes;
  NTFSLe32 reparseTag;
  unsigned char nameLength;
  unsigned char nameSpace;
  // UTF-16 name follows
};
constexpr unsigned int kFileNameHeaderSize = 66;

// The node header of an index: in $INDEX_ROOT at value offset 0x10, in an
// index buffer at 0x18; offsets relative to itself.
struct NTFSIndexNode {
  NTFSLe32 entriesOffset;
  NTFSLe32 indexLength;
  NTFSLe32 indexAllocated;
  unsigned char nodeFlags;
  unsigned char reserved[3];
};

struct NTFSIndexRoot {
  NTFSLe32 indexedType;
  NTFSLe32 collationRule;
  NTFSLe32 indexBlockSize;
  unsigned char indexBlockClusters;
  unsigned char reserved[3];
  NTFSIndexNode node;
};

// One index buffer ("INDX") of $INDEX_ALLOCATION.
struct NTFSIndexHeader {
  NTFSStructHeader header;
  NTFSLe64 logSequenceNumber;
  NTFSLe64 vcn;
  NTFSIndexNode node;
};

// One index entry; in a file-name index the key is an NTFSFileName. With
// kIndexEntryHasChild the entry's last 8 bytes hold the child buffer's VCN.
struct NTFSIndexRecord {
  NTFSFileReference fileRef;
  NTFSLe16 entryLength;
  NTFSLe16 keyLength;
  NTFSLe32 entryFlags;
};
constexpr unsigned int kIndexEntryHeaderSize = 16;

struct NTFSVolumeInformation {
  unsigned char reserved[8];
  unsigned char majorVersion;
  unsigned char minorVersion;
  NTFSLe16 volumeFlags;
};

struct NTFSAttrDefRecord {
  NTFSLe16 name[64];
  NTFSLe32 type;
  NTFSLe32 displayRule;
  NTFSLe32 collationRule;
  NTFSLe32 flags;
  NTFSLe64 minimumSize;
  NTFSLe64 maximumSize;
};

static_assert(alignof(NTFSBootSector) == 1 && sizeof(NTFSBootSector) == 512);
static_assert(offsetof(NTFSBootSector, bytesPerSector) == 0x0B);
static_assert(offsetof(NTFSBootSector, sectorsPerCluster) == 0x0D);
static_assert(offsetof(NTFSBootSector, mediaDescriptor) == 0x15);
static_assert(offsetof(NTFSBootSector, sectorsPerTrack) == 0x18);
static_assert(offsetof(NTFSBootSector, heads) == 0x1A);
static_assert(offsetof(NTFSBootSector, hiddenSectors) == 0x1C);
static_assert(offsetof(NTFSBootSector, driveAndSignature) == 0x24);
static_assert(offsetof(NTFSBootSector, totalSectors) == 0x28);
static_assert(offsetof(NTFSBootSector, mftLcn) == 0x30);
static_assert(offsetof(NTFSBootSector, mftMirrLcn) == 0x38);
static_assert(offsetof(NTFSBootSector, recordSizeCode) == 0x40);
static_assert(offsetof(NTFSBootSector, indexSizeCode) == 0x44);
static_assert(offsetof(NTFSBootSector, serialNumber) == 0x48);
static_assert(offsetof(NTFSBootSector, bootCode) == 0x54);
static_assert(offsetof(NTFSBootSector, signature) == 0x1FE);

static_assert(alignof(NTFSStructHeader) == 1 && sizeof(NTFSStructHeader) == 8);
static_assert(sizeof(NTFSFileReference) == 8 && offsetof(NTFSFileReference, sequence) == 6);

static_assert(alignof(NTFSFileRecord) == 1 && sizeof(NTFSFileRecord) == 48);
static_assert(offsetof(NTFSFileRecord, logSequenceNumber) == 0x08);
static_assert(offsetof(NTFSFileRecord, sequenceNumber) == 0x10);
static_assert(offsetof(NTFSFileRecord, linkCount) == 0x12);
static_assert(offsetof(NTFSFileRecord, attrOffset) == 0x14);
static_assert(offsetof(NTFSFileRecord, recordFlags) == 0x16);
static_assert(offsetof(NTFSFileRecord, bytesInUse) == 0x18);
static_assert(offsetof(NTFSFileRecord, bytesAllocated) == 0x1C);
static_assert(offsetof(NTFSFileRecord, baseRecord) == 0x20);
static_assert(offsetof(NTFSFileRecord, nextAttrId) == 0x28);
static_assert(offsetof(NTFSFileRecord, recordNumber) == 0x2C);

static_assert(alignof(NTFSAttrHeader) == 1 && sizeof(NTFSAttrHeader) == 16);
static_assert(offsetof(NTFSAttrHeader, attrLength) == 0x04);
static_assert(offsetof(NTFSAttrHeader, nonResident) == 0x08);
static_assert(offsetof(NTFSAttrHeader, nameLength) == 0x09);
static_assert(offsetof(NTFSAttrHeader, nameOffset) == 0x0A);
static_assert(offsetof(NTFSAttrHeader, attrFlags) == 0x0C);
static_assert(offsetof(NTFSAttrHeader, attrId) == 0x0E);

static_assert(sizeof(NTFSResidentAttr) == kResidentHeaderSize);
static_assert(offsetof(NTFSResidentAttr, valueLength) == 0x10);
static_assert(offsetof(NTFSResidentAttr, valueOffset) == 0x14);
static_assert(offsetof(NTFSResidentAttr, residentFlags) == 0x16);

static_assert(sizeof(NTFSNonresAttr) == kNonresCompressedHeaderSize);
static_assert(offsetof(NTFSNonresAttr, startVcn) == 0x10);
static_assert(offsetof(NTFSNonresAttr, lastVcn) == 0x18);
static_assert(offsetof(NTFSNonresAttr, runsOffset) == 0x20);
static_assert(offsetof(NTFSNonresAttr, compressionUnit) == 0x22);
static_assert(offsetof(NTFSNonresAttr, allocatedSize) == 0x28);
static_assert(offsetof(NTFSNonresAttr, dataSize) == 0x30);
static_assert(offsetof(NTFSNonresAttr, initializedSize) == 0x38);
static_assert(offsetof(NTFSNonresAttr, compressedSize) == kNonresHeaderSize);

static_assert(sizeof(NTFSAttrListRecord) == kAttrListEntryMinimum);
static_assert(offsetof(NTFSAttrListRecord, entryLength) == 0x04);
static_assert(offsetof(NTFSAttrListRecord, nameLength) == 0x06);
static_assert(offsetof(NTFSAttrListRecord, nameOffset) == 0x07);
static_assert(offsetof(NTFSAttrListRecord, startVcn) == 0x08);
static_assert(offsetof(NTFSAttrListRecord, reference) == 0x10);
static_assert(offsetof(NTFSAttrListRecord, attrId) == 0x18);

static_assert(sizeof(NTFSStandardInformation) == 48);
static_assert(offsetof(NTFSStandardInformation, fileAttributes) == 0x20);

static_assert(sizeof(NTFSFileName) == kFileNameHeaderSize);
static_assert(offsetof(NTFSFileName, creationTime) == 0x08);
static_assert(offsetof(NTFSFileName, accessTime) == 0x20);
static_assert(offsetof(NTFSFileName, allocatedSize) == 0x28);
static_assert(offsetof(NTFSFileName, dataSize) == 0x30);
static_assert(offsetof(NTFSFileName, fileAttributes) == 0x38);
static_assert(offsetof(NTFSFileName, reparseTag) == 0x3C);
static_assert(offsetof(NTFSFileName, nameLength) == 0x40);
static_assert(offsetof(NTFSFileName, nameSpace) == 0x41);

static_assert(sizeof(NTFSIndexNode) == 16);
static_assert(offsetof(NTFSIndexNode, nodeFlags) == 0x0C);
static_assert(sizeof(NTFSIndexRoot) == 32);
static_assert(offsetof(NTFSIndexRoot, indexBlockClusters) == 0x0C);
static_assert(offsetof(NTFSIndexRoot, node) == 0x10);
static_assert(sizeof(NTFSIndexHeader) == 40);
static_assert(offsetof(NTFSIndexHeader, vcn) == 0x10);
static_assert(offsetof(NTFSIndexHeader, node) == 0x18);
static_assert(sizeof(NTFSIndexRecord) == kIndexEntryHeaderSize);
static_assert(offsetof(NTFSIndexRecord, entryLength) == 0x08);
static_assert(offsetof(NTFSIndexRecord, keyLength) == 0x0A);
static_assert(offsetof(NTFSIndexRecord, entryFlags) == 0x0C);

static_assert(sizeof(NTFSVolumeInformation) == 12);
static_assert(offsetof(NTFSVolumeInformation, volumeFlags) == 0x0A);

static_assert(sizeof(NTFSAttrDefRecord) == 160);
static_assert(offsetof(NTFSAttrDefRecord, type) == 0x80);
static_assert(offsetof(NTFSAttrDefRecord, displayRule) == 0x84);
static_assert(offsetof(NTFSAttrDefRecord, collationRule) == 0x88);
static_assert(offsetof(NTFSAttrDefRecord, flags) == 0x8C);
static_assert(offsetof(NTFSAttrDefRecord, minimumSize) == 0x90);
static_assert(offsetof(NTFSAttrDefRecord, maximumSize) == 0x98);

// ---------------------------------------------------------------------------
// Coding rules

// File references: the 48-bit record number and the sequence number.
inline std::uint64_t Get(const NTFSFileReference& ref) {
  return ref.recordLow.Get() | static_cast<std::uint64_t>(ref.recordHigh.Get()) << 32;
}
inline void Set(NTFSFileReference& ref, std::uint64_t record, std::uint16_t sequence) {
  ref.recordLow.Set(static_cast<std::uint32_t>(record));
  ref.recordHigh.Set(static_cast<std::uint16_t>(record >> 32));
  ref.sequence.Set(sequence);
}
inline bool IsNull(const NTFSFileReference& ref) { return Get(ref) == 0 && ref.sequence.Get() == 0; }

// True for 1, 2, 4, 8, 16, 32, 64 and 128 sectors.
inline bool ValidBlockSize(std::uint32_t sectors) {
  return sectors != 0 && sectors <= 128 && (sectors & (sectors - 1)) == 0;
}

// The sectors of an encoded record or index-buffer size; 0 when the code
// gives no whole, valid number of sectors.
std::uint32_t DecodeSectorsCountOf(signed char code, std::uint32_t sectorsPerCluster, std::uint32_t sectorSize);
// The code of `sectors` sectors (a valid block size).
signed char EncodeSectorsCountOf(std::uint32_t sectors, std::uint32_t sectorsPerCluster, std::uint32_t sectorSize);

// The boot-sector test: signature, OEM identifier, bytes per sector equal to
// `sectorSize` (at least 512), a valid sectors-per-cluster, nonzero and
// different MFT LCNs and two valid encoded sizes.
bool ValidBootSector(const NTFSBootSector& boot, std::uint32_t sectorSize);

// Undoes the update sequence of a record of `bytes` bytes (a multiple of 512)
// in place; false, with the record unchanged, when any rule fails.
bool UnpatchRecord(unsigned char* record, std::uint32_t minimumOffset, std::uint32_t bytes);
bool UnpatchRecord(NTFSStructHeader& record, std::uint32_t minimumOffset, std::uint32_t bytes);
// Applies the update sequence (advancing its number) to a record of `bytes`
// bytes; false, with the record unchanged, when its count or array offset do
// not fit the record.
bool PatchRecord(unsigned char* record, std::uint32_t bytes);
bool PatchRecord(NTFSStructHeader& record, std::uint32_t bytes);

// The attribute-header test of one attribute lying whole inside its record.
bool CheckAttributeHeader(const NTFSAttrHeader& attr);
// Size of a non-resident header: 72 with a compression or sparse flag.
inline std::uint32_t NonresHeaderSize(const NTFSAttrHeader& attr) {
  return (attr.attrFlags.Get() & kAttrFlagCompressedSize) != 0 ? kNonresCompressedHeaderSize : kNonresHeaderSize;
}
inline const char16_t* AttrName(const NTFSAttrHeader& attr) {
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(&attr) + attr.nameOffset.Get());
}
// The value bytes of a resident attribute (checked by CheckAttributeHeader).
inline unsigned char* ResidentValue(NTFSAttrHeader& attr) {
  return reinterpret_cast<unsigned char*>(&attr) + reinterpret_cast<NTFSResidentAttr&>(attr).valueOffset.Get();
}
inline const unsigned char* ResidentValue(const NTFSAttrHeader& attr) {
  return reinterpret_cast<const unsigned char*>(&attr) +
         reinterpret_cast<const NTFSResidentAttr&>(attr).valueOffset.Get();
}
inline std::uint32_t ResidentLength(const NTFSAttrHeader& attr) {
  return reinterpret_cast<const NTFSResidentAttr&>(attr).valueLength.Get();
}
// The first VCN of an extent (0 for a resident attribute).
inline std::uint64_t ExtentVcn(const NTFSAttrHeader& attr) {
  return attr.nonResident != 0 ? reinterpret_cast<const NTFSNonresAttr&>(attr).startVcn.Get() : 0;
}

// Equal lengths, and every UTF-16 unit equal or differing only in the case of
// an ASCII letter. Names may lie at any alignment.
bool NameIs(const void* name, std::uint32_t length, const void* other, std::uint32_t otherLength);

// The signed little-endian number of `size` bytes (1 to 8).
std::int64_t DecodeRunNumber(const unsigned char* bytes, unsigned int size);
// Writes the value's 8 bytes at `out` and answers how many are needed: the
// smallest i of 1 to 6 whose bits 8i-1 to 63 are all equal, else 8.
unsigned int EncodeRunNumber(unsigned char* out, std::uint64_t value);

// NT times: 100 ns units since 1601-01-01.
inline std::uint64_t NTFSTimeFromUnix(std::uint64_t seconds) {
  return seconds * kNTFSTimeUnitsPerSecond + kNTFSTimeEpochOffset;
}
// Seconds since 1970 (0 for a time before 1970).
inline std::uint64_t UnixTimeFromNTFS(std::uint64_t time) {
  return time < kNTFSTimeEpochOffset ? 0 : (time - kNTFSTimeEpochOffset) / kNTFSTimeUnitsPerSecond;
}
// Signed milliseconds since 1970 and back; times before 1970 stay negative
// and the way back divides towards zero. Both wrap modulo 2^64 rather than
// overflow.
inline std::uint64_t NTFSTimeFromMilliseconds(std::int64_t milliseconds) {
  return static_cast<std::uint64_t>(milliseconds) * (kNTFSTimeUnitsPerSecond / 1000) + kNTFSTimeEpochOffset;
}
inline std::int64_t MillisecondsFromNTFS(std::uint64_t time) {
  return static_cast<std::int64_t>(time - kNTFSTimeEpochOffset) / static_cast<std::int64_t>(kNTFSTimeUnitsPerSecond / 1000);
}

}  // namespace resizer
