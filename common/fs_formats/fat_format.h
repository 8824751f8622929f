#pragma once

// The FAT on-disk layout as the FAT processors read and write it: the boot
// sector with its parameter block, the coding of FAT entries for the three
// widths, the 32-byte directory entry and long-name runs, and the FSInfo
// sector. Every multi-byte field is little-endian; raw layouts are byte
// arrays, so a structure may lie anywhere in a buffer whose length the caller
// has checked.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/endian.h"

namespace resizer {

// Block indexes are cluster numbers minus 2; these three are reserved.
constexpr unsigned int kNoCluster = 0xFFFFFFFF;
constexpr unsigned int kFixedRoot = 0xFFFFFFFE;
constexpr unsigned int kInvalidCluster = 0xFFFFFFFD;

constexpr unsigned int kBootSectorBytes = 512;
constexpr unsigned int kDirEntryBytes = 32;

// The largest cluster count of each width and the 12-bit limit that fsck.fat
// and the kernel follow: at most 4,084 clusters are 12-bit.
constexpr unsigned int kMaxFAT12Clusters = 4084;
constexpr unsigned int kMaxFAT16Clusters = 65525;
constexpr unsigned int kMaxFAT32Clusters = 0x0FFFFFEE;

// FAT values widened to the 28-bit codes.
constexpr unsigned int kFATBad = 0x0FFFFFF7;
constexpr unsigned int kFATEndFirst = 0x0FFFFFF8;
constexpr unsigned int kFATEndLast = 0x0FFFFFFF;

// Offsets of the boot sector fields.
struct RawBootSector {
  unsigned char jump[3];
  unsigned char oemName[8];
  unsigned char bytesPerSector[2];
  unsigned char sectorsPerCluster;
  unsigned char reservedSectors[2];
  unsigned char fatCount;
  unsigned char rootEntries[2];
  unsigned char totalSectors16[2];
  unsigned char media;
  unsigned char fatSectors16[2];
  unsigned char geometry[4];
  unsigned char hiddenSectors[4];
  unsigned char totalSectors32[4];
  union {
    struct {
      unsigned char driveNumber;
      unsigned char flags;
      unsigned char bootSignature;
      unsigned char serial[4];
      unsigned char label[11];
      unsigned char typeText[8];
      unsigned char bootCode[448];
    } fat16;
    struct {
      unsigned char fatSectors32[4];
      unsigned char extendedFlags[2];
      unsigned char version[2];
      unsigned char rootCluster[4];
      unsigned char fsInfoSector[2];
      unsigned char backupBootSector[2];
      unsigned char reserved[12];
      unsigned char driveNumber;
      unsigned char flags;
      unsigned char bootSignature;
      unsigned char serial[4];
      unsigned char label[11];
      unsigned char typeText[8];
      unsigned char bootCode[420];
    } fat32;
  } ext;
  unsigned char signature[2];
};
static_assert(sizeof(RawBootSector) == kBootSectorBytes);
static_assert(offsetof(RawBootSector, bytesPerSector) == 11);
static_assert(offsetof(RawBootSector, sectorsPerCluster) == 13);
static_assert(offsetof(RawBootSector, reservedSectors) == 14);
static_assert(offsetof(RawBootSector, fatCount) == 16);
static_assert(offsetof(RawBootSector, rootEntries) == 17);
static_assert(offsetof(RawBootSector, totalSectors16) == 19);
static_assert(offsetof(RawBootSector, media) == 21);
static_assert(offsetof(RawBootSector, fatSectors16) == 22);
static_assert(offsetof(RawBootSector, geometry) == 24);
static_assert(offsetof(RawBootSector, hiddenSectors) == 28);
static_assert(offsetof(RawBootSector, totalSectors32) == 32);
static_assert(offsetof(RawBootSector, ext.fat16.flags) == 37);
static_assert(offsetof(RawBootSector, ext.fat16.serial) == 39);
static_assert(offsetof(RawBootSector, ext.fat16.label) == 43);
static_assert(offsetof(RawBootSector, ext.fat16.typeText) == 54);
static_assert(offsetof(RawBootSector, ext.fat16.bootCode) == 62);
static_assert(offsetof(RawBootSector, ext.fat32.fatSectors32) == 36);
static_assert(offsetof(RawBootSector, ext.fat32.extendedFlags) == 40);
static_assert(offsetof(RawBootSector, ext.fat32.version) == 42);
static_assert(offsetof(RawBootSector, ext.fat32.rootCluster) == 44);
static_assert(offsetof(RawBootSector, ext.fat32.fsInfoSector) == 48);
static_assert(offsetof(RawBootSector, ext.fat32.backupBootSector) == 50);
static_assert(offsetof(RawBootSector, ext.fat32.driveNumber) == 64);
static_assert(offsetof(RawBootSector, ext.fat32.flags) == 65);
static_assert(offsetof(RawBootSector, ext.fat32.serial) == 67);
static_assert(offsetof(RawBootSector, ext.fat32.label) == 71);
static_assert(offsetof(RawBootSector, ext.fat32.typeText) == 82);
static_assert(offsetof(RawBootSector, ext.fat32.bootCode) == 90);
static_assert(offsetof(RawBootSector, signature) == 510);

// Where the boot code of each width begins; it runs to byte 509.
constexpr unsigned int kFAT16BootCodeOffset = 62;
constexpr unsigned int kFAT32BootCodeOffset = 90;
constexpr unsigned int kBootCodeEnd = 510;

// The boot sector's fields, decoded from 512 bytes.
struct BootSectorFields {
  unsigned char jump = 0;
  unsigned int bytesPerSector = 0;
  unsigned int sectorsPerCluster = 0;
  unsigned int reservedSectors = 0;
  int fatCount = 0;  // a signed byte on disk
  unsigned int rootEntries = 0;
  unsigned int totalSectors16 = 0;
  unsigned int fatSectors16 = 0;
  unsigned int totalSectors32 = 0;
  unsigned int signature = 0;
  // FAT12/16
  unsigned int serial16 = 0;
  // FAT32
  unsigned int fatSectors32 = 0;
  unsigned int extendedFlags = 0;
  unsigned int version = 0;
  unsigned int rootCluster = 0;
  unsigned int serial32 = 0;

  static BootSectorFields DecodeFrom(const unsigned char (&sector)[kBootSectorBytes]);
};

// The sectors a FAT of `clusters` clusters needs at `width` bits per entry.
unsigned long long FATSectorsFor(unsigned long long clusters, unsigned int width, unsigned int sectorSize);
// The clusters a FAT of `fatSectors` sectors can describe.
unsigned long long ClustersInFAT(unsigned long long fatSectors, unsigned int width, unsigned int sectorSize);

// FAT entry `n` of a FAT image; `bytes` holds the entry whole. 12-bit entries
// are packed two in three bytes.
inline unsigned int GetFATEntry(const unsigned char* fat, unsigned long long n, unsigned int width) {
  switch (width) {
    case 12: {
      const unsigned int word = Common::LoadLE16(fat + n * 3 / 2);
      return (n & 1) ? word >> 4 : word & 0xFFF;
    }
    case 16:
      return Common::LoadLE16(fat + n * 2);
    default:
      return Common::LoadLE32(fat + n * 4) & 0x0FFFFFFF;
  }
}
inline void SetFATEntry(unsigned char* fat, unsigned long long n, unsigned int width, unsigned int value) {
  switch (width) {
    case 12: {
      unsigned char* p = fat + n * 3 / 2;
      unsigned int word = Common::LoadLE16(p);
      word = (n & 1) ? (word & 0x000F) | ((value & 0xFFF) << 4) : (word & 0xF000) | (value & 0xFFF);
      Common::StoreLE16(p, static_cast<std::uint16_t>(word));
      break;
    }
    case 16:
      Common::StoreLE16(fat + n * 2, static_cast<std::uint16_t>(value));
      break;
    default:
      Common::StoreLE32(fat + n * 4, value);
      break;
  }
}
// A 12- or 16-bit value widened to the 28-bit codes (values above the last
// cluster value of the width: bad and end of chain).
inline unsigned int WidenFATValue(unsigned int value, unsigned int width) {
  if (width == 12 && value > 0xFF6) return value | 0x0FFFF000;
  if (width == 16 && value > 0xFFF6) return value | 0x0FFF0000;
  return value;
}
// Whether entries 0 and 1 look as a formatted FAT leaves them.
bool ReservedFATEntriesValid(const unsigned char* fat, unsigned int width);

// The directory entry.
struct FATDirectoryEntry {
  unsigned char name[11];
  unsigned char attributes;
  unsigned char reserved;
  unsigned char creationHundredths;
  unsigned char creationTime[2];
  unsigned char creationDate[2];
  unsigned char accessDate[2];
  unsigned char firstClusterHigh[2];
  unsigned char modificationTime[2];
  unsigned char modificationDate[2];
  unsigned char firstClusterLow[2];
  unsigned char size[4];

  static constexpr unsigned char kReadOnly = 0x01;
  static constexpr unsigned char kHidden = 0x02;
  static constexpr unsigned char kSystem = 0x04;
  static constexpr unsigned char kVolumeLabel = 0x08;
  static constexpr unsigned char kDirectory = 0x10;
  static constexpr unsigned char kArchive = 0x20;
  static constexpr unsigned char kLongName = 0x0F;
  static constexpr unsigned char kEnd = 0x00;
  static constexpr unsigned char kDeleted = 0xE5;

  bool IsEnd() const { return name[0] == kEnd; }
  bool IsDeleted() const { return name[0] == kDeleted; }
  bool IsLongName() const { return attributes == kLongName; }
  bool IsLabel() const { return (attributes & kVolumeLabel) != 0; }
  bool IsDirectory() const { return (attributes & kDirectory) != 0; }
  unsigned int Size() const { return Common::LoadLE32(size); }
  unsigned int ClusterLow() const { return Common::LoadLE16(firstClusterLow); }
  unsigned int ClusterHigh() const { return Common::LoadLE16(firstClusterHigh); }
  void SetCluster(unsigned int cluster) {
    Common::StoreLE16(firstClusterLow, static_cast<std::uint16_t>(cluster));
    Common::StoreLE16(firstClusterHigh, static_cast<std::uint16_t>(cluster >> 16));
  }
  void SetSize(unsigned int bytes) { Common::StoreLE32(size, bytes); }
  bool NameIs(const char (&text)[12]) const;
};
static_assert(sizeof(FATDirectoryEntry) == kDirEntryBytes);
static_assert(offsetof(FATDirectoryEntry, attributes) == 11);
static_assert(offsetof(FATDirectoryEntry, creationHundredths) == 13);
static_assert(offsetof(FATDirectoryEntry, creationTime) == 14);
static_assert(offsetof(FATDirectoryEntry, creationDate) == 16);
static_assert(offsetof(FATDirectoryEntry, accessDate) == 18);
static_assert(offsetof(FATDirectoryEntry, firstClusterHigh) == 20);
static_assert(offsetof(FATDirectoryEntry, modificationTime) == 22);
static_assert(offsetof(FATDirectoryEntry, modificationDate) == 24);
static_assert(offsetof(FATDirectoryEntry, firstClusterLow) == 26);
static_assert(offsetof(FATDirectoryEntry, size) == 28);
static_assert(alignof(FATDirectoryEntry) == 1);

// Case flags of a short entry (its byte 12, `reserved` above): the base or
// the extension is shown in lower case.
constexpr unsigned char kLowerCaseBase = 0x08;
constexpr unsigned char kLowerCaseExtension = 0x10;

// A long-name piece is a FATDirectoryEntry with the attributes kLongName:
// byte 0 its sequence number (1 to 20, kLFNLast on the piece with the highest
// number), byte 13 the checksum of its short name, the first-cluster word at
// 26 zero, and 13 UTF-16 units at the offsets below.
constexpr unsigned int kLFNUnitsPerEntry = 13;
constexpr unsigned int kLFNMaxEntries = 20;
constexpr unsigned char kLFNLast = 0x40;
constexpr unsigned int kLFNChecksumOffset = 13;
inline constexpr unsigned int kLFNUnitOffsets[kLFNUnitsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
static_assert(kLFNChecksumOffset == offsetof(FATDirectoryEntry, creationHundredths));
inline unsigned short GetLFNUnit(const FATDirectoryEntry& piece, unsigned int k) {
  return Common::LoadLE16(reinterpret_cast<const unsigned char*>(&piece) + kLFNUnitOffsets[k]);
}
inline void SetLFNUnit(FATDirectoryEntry& piece, unsigned int k, unsigned short unit) {
  Common::StoreLE16(reinterpret_cast<unsigned char*>(&piece) + kLFNUnitOffsets[k], unit);
}
inline unsigned char LFNChecksumOf(const FATDirectoryEntry& piece) { return piece.creationHundredths; }

// The long-name checksum of an 11-byte short name.
unsigned char LFNChecksum(const unsigned char* name);
// The entries of the long-name run that begins at `entries[0]`, when the run
// and the short entry behind it are sound; 0 otherwise. `available` is the
// number of entries left in the directory from `entries[0]` on.
unsigned int LFNRecordCount(const FATDirectoryEntry* entries, unsigned int available);
// The 8.3 name as NAME.EXT (trailing spaces dropped, no dot without an
// extension) into 13 bytes.
void ShortNameText(const FATDirectoryEntry& entry, char (&text)[13]);
// The 8.3 name as the OEM code page reads it: a first byte 0x05 as 0xE5,
// base and extension lower-cased where byte 12 marks them, trailing spaces
// dropped, "." only before an extension. False when a part does not convert
// (that part is then empty) or cannot be lower-cased.
bool ShortNameOemText(const FATDirectoryEntry& entry, std::basic_string<unsigned short>& out);
// A DOS time and date word pair from a local time.
void PackDosTime(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute,
                 unsigned int second, unsigned short& time, unsigned short& date);

// The FSInfo sector.
constexpr unsigned int kFSInfoLeadSignature = 0x41615252;
constexpr unsigned int kFSInfoStructSignature = 0x61417272;
constexpr unsigned int kFSInfoLeadOffset = 0;
constexpr unsigned int kFSInfoStructOffset = 484;
constexpr unsigned int kFSInfoFreeOffset = 488;
constexpr unsigned int kFSInfoNextFreeOffset = 492;
constexpr unsigned int kFSInfoTrailOffset = 510;
constexpr unsigned int kFSInfoTrailSignature = 0xAA55;

// The boot sector's signature word at 510, and the FAT32 extended flags:
// the active FAT copy and the bit that turns mirroring off.
constexpr unsigned int kBootSignature = 0xAA55;
constexpr unsigned int kFAT32ActiveFATMask = 0x0F;
constexpr unsigned int kFAT32NoMirroring = 0x80;

}  // namespace resizer
