#pragma once

// The classic PC partition table as stored in sector 0 and in every extended
// boot record: the 86-byte table block at the end of a table sector (the
// engine's 14-byte extension record, disk signature, four 16-byte entries and
// the 0xAA55 signature), the entry layout, the hidden forms of a type byte and
// the CHS/LBA type adjustment. Every multi-byte field is little-endian and is
// decoded byte by byte.

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "common/endian.h"
#include "fdisk/ver2c/locus.h"

namespace Fdisk {
namespace Mbr {

namespace Le {
inline unsigned int Get16(const unsigned char* p) { return Common::LoadLE16(p); }
inline unsigned int Get32(const unsigned char* p) { return Common::LoadLE32(p); }
inline void Put16(unsigned char* p, unsigned int v) { Common::StoreLE16(p, static_cast<std::uint16_t>(v)); }
inline void Put32(unsigned char* p, unsigned int v) { Common::StoreLE32(p, v); }
}  // namespace Le

// Layout of a table sector (only its first 512 bytes carry the table).
constexpr std::size_t kMbrImageSize = 512;
constexpr std::size_t kBootCodeSize = 426;
constexpr std::size_t kTableBlockOffset = 426;
constexpr std::size_t kTableBlockSize = 86;
constexpr std::size_t kExtensionSize = 14;
constexpr std::size_t kEntrySize = 16;
constexpr unsigned int kSlots = 4;
constexpr unsigned int kNoSlot = 0xFFFFFFFF;
constexpr unsigned int kSignature = 0xAA55;
constexpr unsigned long long kMax32 = 0xFFFFFFFFull;
// Offsets inside the table block.
constexpr std::size_t kBlockHiddenTypes = 430 - kTableBlockOffset;
constexpr std::size_t kBlockCheckByte = 437 - kTableBlockOffset;
constexpr std::size_t kBlockExtLength = 438 - kTableBlockOffset;
constexpr std::size_t kBlockEntries = 446 - kTableBlockOffset;
constexpr std::size_t kBlockSignature = 510 - kTableBlockOffset;
static_assert(kBlockEntries + kSlots * kEntrySize + 2 == kTableBlockSize);
static_assert(kTableBlockOffset + kTableBlockSize == kMbrImageSize);

constexpr unsigned int kTypeHiddenMarker = 0xBB;
constexpr unsigned int kTypeHiddenBit = 0x10;
constexpr unsigned int kTypeGptProtective = 0xEE;
constexpr unsigned char kStatusActive = 0x80;

enum HiddenMode : unsigned int {
  HiddenModeVisible = 0,
  HiddenModeHidden = 1,
  HiddenModeConcealed = 2,
};

// One 16-byte entry, kept in its stored form.
class PartitionTableEntry {
 public:
  PartitionTableEntry() : m_bytes{} {}
  static PartitionTableEntry FromBytes(const unsigned char* p) {
    PartitionTableEntry e;
    std::memcpy(e.m_bytes.data(), p, kEntrySize);
    return e;
  }
  void ToBytes(unsigned char* p) const { std::memcpy(p, m_bytes.data(), kEntrySize); }
  const unsigned char* Bytes() const { return m_bytes.data(); }

  unsigned int GetStatus() const { return m_bytes[0]; }
  void SetStatus(unsigned int s) { m_bytes[0] = static_cast<unsigned char>(s); }
  unsigned int GetStoredType() const { return m_bytes[4]; }
  void SetStoredType(unsigned int t) { m_bytes[4] = static_cast<unsigned char>(t); }
  unsigned int GetStart() const { return Le::Get32(&m_bytes[8]); }
  void SetStart(unsigned int v) { Le::Put32(&m_bytes[8], v); }
  unsigned int GetCount() const { return Le::Get32(&m_bytes[12]); }
  void SetCount(unsigned int v) { Le::Put32(&m_bytes[12], v); }
  // The CHS triples with the byte before each (status, type) in byte 0.
  BiosLocus GetBegin() const { return Quarter(0); }
  BiosLocus GetEnd() const { return Quarter(4); }
  // Stores the triple only; the status or type byte stays.
  void SetBeginChs(const BiosLocus& l) { std::memcpy(&m_bytes[1], &l.bytes[1], 3); }
  void SetEndChs(const BiosLocus& l) { std::memcpy(&m_bytes[5], &l.bytes[1], 3); }
  // Free: type byte 0 and first-sector field 0.
  bool IsFree() const { return GetStoredType() == 0 && GetStart() == 0; }

  friend bool operator==(const PartitionTableEntry& a, const PartitionTableEntry& b) {
    return a.m_bytes == b.m_bytes;
  }

 private:
  BiosLocus Quarter(std::size_t at) const {
    BiosLocus l;
    std::memcpy(l.bytes.data(), &m_bytes[at], 4);
    return l;
  }
  std::array<unsigned char, kEntrySize> m_bytes;
};
static_assert(sizeof(PartitionTableEntry) == kEntrySize);

// Bytes 426 to 511 of a table sector.
class PartitionTableData {
 public:
  // A new table: zeros and the signature.
  PartitionTableData() : m_bytes{} { Le::Put16(&m_bytes[kBlockSignature], kSignature); }
  static PartitionTableData FromSector(const unsigned char* sector) {
    PartitionTableData d;
    std::memcpy(d.m_bytes.data(), sector + kTableBlockOffset, kTableBlockSize);
    return d;
  }
  void ToSector(unsigned char* sector) const {
    std::memcpy(sector + kTableBlockOffset, m_bytes.data(), kTableBlockSize);
  }
  // The same over a sector buffer of checked length: false (nothing read or
  // written) when it is shorter than a table sector.
  bool DecodeFrom(std::span<const unsigned char> sector) {
    if (sector.size() < kMbrImageSize) return false;
    *this = FromSector(sector.data());
    return true;
  }
  bool EncodeTo(std::span<unsigned char> sector) const {
    if (sector.size() < kMbrImageSize) return false;
    ToSector(sector.data());
    return true;
  }
  const unsigned char* Bytes() const { return m_bytes.data(); }
  unsigned char* Bytes() { return m_bytes.data(); }

  bool HasSignature() const { return Le::Get16(&m_bytes[kBlockSignature]) == kSignature; }
  PartitionTableEntry GetEntry(unsigned int slot) const {
    return PartitionTableEntry::FromBytes(&m_bytes[kBlockEntries + slot * kEntrySize]);
  }
  void SetEntry(unsigned int slot, const PartitionTableEntry& e) {
    e.ToBytes(&m_bytes[kBlockEntries + slot * kEntrySize]);
  }

  // The extension record: length 14 at 438 and the 14 bytes summing to 0.
  bool IsExtensionValid() const;
  unsigned int GetHiddenType(unsigned int slot) const { return m_bytes[kBlockHiddenTypes + slot]; }
  // Stores the slot's real-type byte and makes the record valid (length and
  // check byte); the uninterpreted bytes keep their values.
  void SetHiddenType(unsigned int slot, unsigned int type);

  // Table view (PartitionTableDataWrapper).
  bool IsEmpty() const;
  // First free slot: order 0, 1, 2, 3 for data, 1, 2, 3, 0 otherwise.
  unsigned int GetFreeIndex(bool data) const;

  friend bool operator==(const PartitionTableData& a, const PartitionTableData& b) {
    return a.m_bytes == b.m_bytes;
  }

 private:
  std::array<unsigned char, kTableBlockSize> m_bytes;
};
static_assert(sizeof(PartitionTableData) == kTableBlockSize);

// What an entry says once the slot's record byte (0 unless the table's
// extension record is valid) is taken into account.
struct DecodedType {
  HiddenMode mode = HiddenModeVisible;
  unsigned int type = 0;  // the real type; 0: no partition
};
DecodedType DecodeType(unsigned int storedType, unsigned int recordByte);

// The stored type byte and the record byte for a real type in a mode.
struct EncodedType {
  unsigned int stored = 0;
  unsigned int record = 0;
};
EncodedType EncodeType(unsigned int type, HiddenMode mode);
// Whether a slot of this type and mode can only be read back through the
// extension record.
inline bool NeedsExtensionRecord(unsigned int type, HiddenMode mode) {
  return EncodeType(type, mode).record != 0;
}

// The CHS/LBA type adjustment: `beyondLimit` when the entry lives in the MBR
// and ends past the last sector of cylinder min(1023, last cylinder).
unsigned int AdjustTypeForLimit(unsigned int type, bool inMbr, bool beyondLimit);

}  // namespace Mbr
}  // namespace Fdisk
