#pragma once

// The fixed-layout sectors that frame a dynamic disk's database: the private
// header (PRIVHEAD), the table of contents (TOCBLOCK) and the log sectors
// (KLOG). Each is one 512-byte sector; every number in them is big-endian.
// The sector images here only decode and stamp bytes; reading and writing
// them, and deciding which copy counts, is the disk object's work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace Fdisk {

constexpr std::size_t kLdmSectorSize = 512;

// The 16-bit sum of the sector's bytes, the two checksum bytes at 0x0A and
// 0x0B counted as zero, whatever they hold.
std::uint16_t LdmHeaderChecksum(const unsigned char* sector);
// Stores the checksum big-endian at 0x0A (PRIVHEAD and TOCBLOCK carry one).
void LdmStoreHeaderChecksum(unsigned char* sector);

// Text of a NUL-padded field: the bytes up to the first NUL, at most `width`.
std::string LdmFieldText(const unsigned char* field, std::size_t width);
// Writes `text` NUL-padded into a field of `width` bytes, cut to the width.
void LdmStoreFieldText(unsigned char* field, std::size_t width, const std::string& text);

#define FDISK_LDM_FIELD(name, offset, width)                                             \
  static_assert((offset) + (width) <= kLdmSectorSize);                                    \
  std::uint64_t name() const { return Load(offset, width); }                              \
  void Set##name(std::uint64_t v) { Store(offset, width, v); }
#define FDISK_LDM_TEXT(name, offset, width)                                              \
  static_assert((offset) + (width) <= kLdmSectorSize);                                    \
  std::string name() const { return LdmFieldText(m_bytes.data() + (offset), width); }     \
  void Set##name(const std::string& v) { LdmStoreFieldText(m_bytes.data() + (offset), width, v); }

// Base of the sector images: 512 bytes, big-endian fields.
class LdmSector {
 public:
  LdmSector() { m_bytes.fill(0); }
  unsigned char* Bytes() { return m_bytes.data(); }
  const unsigned char* Bytes() const { return m_bytes.data(); }
  bool HasMagic(const char* magic, std::size_t length) const;
  void SetMagic(const char* magic, std::size_t length);
  std::uint16_t StoredChecksum() const { return static_cast<std::uint16_t>(Load(0x0A, 2)); }
  void StoreChecksum() { LdmStoreHeaderChecksum(m_bytes.data()); }

 protected:
  std::uint64_t Load(std::size_t offset, std::size_t width) const;
  void Store(std::size_t offset, std::size_t width, std::uint64_t v);
  std::array<unsigned char, kLdmSectorSize> m_bytes;
};

// The image of one PRIVHEAD sector. The fields not named here are carried
// unchanged from what was read.
class LdmPrivhead : public LdmSector {
 public:
  static constexpr std::size_t kGuidTextWidth = 64;
  static constexpr std::size_t kGroupNameWidth = 31;

  bool HasSignature() const { return HasMagic("PRIVHEAD", 8); }
  void SetSignature() { SetMagic("PRIVHEAD", 8); }
  FDISK_LDM_FIELD(VersionMajor, 0x00C, 2)
  FDISK_LDM_FIELD(VersionMinor, 0x00E, 2)
  FDISK_LDM_FIELD(TimeStamp, 0x010, 8)
  FDISK_LDM_FIELD(SequenceNumber, 0x018, 8)
  // Relative sectors of the two in-area copies of this header.
  FDISK_LDM_FIELD(FirstCopy, 0x020, 8)
  FDISK_LDM_FIELD(SecondCopy, 0x028, 8)
  FDISK_LDM_TEXT(DiskGuid, 0x030, kGuidTextWidth)
  FDISK_LDM_TEXT(HostGuid, 0x070, kGuidTextWidth)
  FDISK_LDM_TEXT(GroupGuid, 0x0B0, kGuidTextWidth)
  FDISK_LDM_TEXT(GroupName, 0x0F0, kGroupNameWidth)
  FDISK_LDM_FIELD(PublicStart, 0x11B, 8)
  FDISK_LDM_FIELD(PublicLength, 0x123, 8)
  FDISK_LDM_FIELD(PrivateStart, 0x12B, 8)
  FDISK_LDM_FIELD(PrivateLength, 0x133, 8)
  // Words no reader here uses; a conversion writes them as a new private
  // area has them.
  FDISK_LDM_FIELD(BlockBytes, 0x10F, 4)
  FDISK_LDM_FIELD(TocCount, 0x13B, 8)
  FDISK_LDM_FIELD(TocSize, 0x143, 8)
  FDISK_LDM_FIELD(ConfigCount, 0x14B, 4)
  FDISK_LDM_FIELD(LogCount, 0x14F, 4)
  FDISK_LDM_FIELD(ConfigSize, 0x153, 8)
  FDISK_LDM_FIELD(LogSize, 0x15B, 8)

  // Version 2.11 and 2.12 are read; any other is a database this code does
  // not speak.
  bool VersionSupported() const { return VersionMajor() == 2 && (VersionMinor() == 11 || VersionMinor() == 12); }
  // The commit's rewrite of a copy: time stamp, sequence number, checksum.
  void Stamp(std::uint64_t timeStamp, std::uint64_t sequence);
};
static_assert(sizeof(LdmPrivhead) == kLdmSectorSize);

// One region entry of the table of contents (34 bytes at 0x24 and 0x46).
struct LdmTocRegion {
  std::string name;  // "config" or "log"
  std::uint64_t start = 0;  // relative to the private area start
  std::uint64_t size = 0;   // in sectors
};

class LdmTocBlock : public LdmSector {
 public:
  static constexpr std::size_t kRegionOffset = 0x024;
  static constexpr std::size_t kRegionSize = 34;
  static constexpr std::size_t kRegionNameWidth = 10;
  static constexpr unsigned int kRegions = 2;

  bool HasSignature() const { return HasMagic("TOCBLOCK", 8); }
  void SetSignature() { SetMagic("TOCBLOCK", 8); }
  FDISK_LDM_FIELD(SequenceNumber, 0x00C, 8)
  // `index` below kRegions.
  LdmTocRegion Region(unsigned int index) const;
  void SetRegion(unsigned int index, const LdmTocRegion& region);
  // The two words behind a region's size (6 and 1 in a new private area).
  void SetRegionWords(unsigned int index, std::uint16_t first, std::uint16_t second);
  // The commit's rewrite of a copy: sequence number and checksum; the
  // region entries stay as read.
  void Stamp(std::uint64_t sequence);
};
static_assert(sizeof(LdmTocBlock) == kLdmSectorSize);
static_assert(LdmTocBlock::kRegionOffset + LdmTocBlock::kRegions * LdmTocBlock::kRegionSize <= kLdmSectorSize);

// One of the first two sectors of the log region. KLOG sectors carry no
// checksum.
class LdmLogSector : public LdmSector {
 public:
  bool HasSignature() const { return HasMagic("KLOG", 4); }
  void SetSignature() { SetMagic("KLOG", 4); }
  // Words a new log sector carries (0x0404 and 2); the clears zero the
  // first and keep the second.
  FDISK_LDM_FIELD(Word04, 0x004, 8)
  FDISK_LDM_FIELD(Word10, 0x010, 4)
  FDISK_LDM_FIELD(Index, 0x014, 4)
  FDISK_LDM_FIELD(State, 0x018, 1)
  FDISK_LDM_FIELD(CommitIdBefore, 0x019, 8)
  FDISK_LDM_FIELD(CommitId, 0x021, 8)

  // Marks the log clean up to `commitId`: state 3, the ids C − 1 (wrapping,
  // so 0 gives all ones) and C; the magic and the words at 0x10 and 0x14
  // stay, everything else is zeroed.
  void Clear(std::uint64_t commitId);
  // The reset after a conversion: as Clear, with state 0 and no ids.
  void Reset();
};
static_assert(sizeof(LdmLogSector) == kLdmSectorSize);

// The database header (VMDB), first sector of the configuration region.
class LdmVmdb : public LdmSector {
 public:
  static constexpr std::uint64_t kSlotSize = 128;
  static constexpr std::uint64_t kFirstSlotOffset = 512;

  bool HasSignature() const { return HasMagic("VMDB", 4); }
  void SetSignature() { SetMagic("VMDB", 4); }
  FDISK_LDM_FIELD(SlotCount, 0x004, 4)
  FDISK_LDM_FIELD(SlotSize, 0x008, 4)
  FDISK_LDM_FIELD(FirstSlotOffset, 0x00C, 4)
  FDISK_LDM_FIELD(Status, 0x010, 2)
  FDISK_LDM_FIELD(VersionMajor, 0x012, 2)
  FDISK_LDM_FIELD(VersionMinor, 0x014, 2)
  FDISK_LDM_TEXT(GroupName, 0x016, 31)
  FDISK_LDM_TEXT(GroupGuid, 0x035, 64)
  FDISK_LDM_FIELD(CommittedLogId, 0x075, 8)
  FDISK_LDM_FIELD(PendingLogId, 0x07D, 8)
  FDISK_LDM_FIELD(VolumeCount, 0x085, 4)
  FDISK_LDM_FIELD(PlexCount, 0x089, 4)
  FDISK_LDM_FIELD(SubdiskCount, 0x08D, 4)
  FDISK_LDM_FIELD(DiskCount, 0x091, 4)
  FDISK_LDM_FIELD(VolumeCount2, 0x0A1, 4)
  FDISK_LDM_FIELD(PlexCount2, 0x0A5, 4)
  FDISK_LDM_FIELD(SubdiskCount2, 0x0A9, 4)
  FDISK_LDM_FIELD(TimeStamp, 0x0BD, 8)

  bool VersionSupported() const { return VersionMajor() == 4 && VersionMinor() == 10; }
};
static_assert(sizeof(LdmVmdb) == kLdmSectorSize);

// The sector of PRIVHEAD copy `index`. On an MBR disk copies 0 and 1 lie at
// the relative sectors the sector-6 header names (`firstCopy`,
// `secondCopy`) and every higher index is sector 6 itself; on a GPT disk
// copy 1 is the last sector of the private area and every other index the
// sector 192 before its end. 0 when the numbers give no sector inside the
// private area (copies 2 and up of an MBR disk are always sector 6), so a
// damaged header never sends a read elsewhere.
std::uint64_t LdmPrivheadCopySector(bool gpt, std::uint64_t privateStart, std::uint64_t privateLength,
                                    std::uint64_t firstCopy, std::uint64_t secondCopy, unsigned int index);

// Where a disk's database says its parts are, all read from the disk.
struct LdmDatabaseLayout {
  std::uint64_t diskSectors = 0;
  std::uint64_t privateStart = 0, privateLength = 0;  // absolute
  std::uint64_t publicStart = 0, publicLength = 0;    // absolute
  LdmTocRegion config, log;                           // relative to privateStart
  std::uint64_t slotCount = 0, slotSize = 0, firstSlotOffset = 0;
};

// Every number above is outside input, and the slot readers trust what
// passes here: slots of 128 bytes from offset 512, at most four per sector
// of the configuration region, both regions inside the private area and
// both areas inside the disk. Anything else is a corrupted database
// (0x109002); empty means the layout can be used.
Common::Error LdmCheckDatabaseLayout(const LdmDatabaseLayout& layout);

#undef FDISK_LDM_FIELD
#undef FDISK_LDM_TEXT

}  // namespace Fdisk
