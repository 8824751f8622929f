#pragma once

// The GUID partition table on disk: the 92-byte header (two copies), the
// 128-byte partition entries of the two entry arrays, their CRC-32s, and the
// partition-type GUIDs the engine names. Records are kept as their on-disk
// bytes and decoded field by field, little-endian.

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "common/error.h"
#include "fdisk/ver2c/fdisk_guid.h"

namespace Fdisk {
namespace Gpt {

namespace Le {
inline unsigned long long Get(const unsigned char* p, int n) {
  unsigned long long v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void Put(unsigned char* p, int n, unsigned long long v) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace Le

constexpr std::size_t kHeaderSize = 92;
constexpr std::size_t kEntrySize = 128;
constexpr unsigned int kNameUnits = 36;
constexpr unsigned int kRevision = 0x00010000;
constexpr unsigned int kDefaultEntries = 128;
constexpr unsigned int kDefaultArrayBytes = kDefaultEntries * kEntrySize;
// The largest entry array read from a disk.
constexpr unsigned long long kMaxArrayBytes = 4ull << 20;
constexpr unsigned long long kAttributeSystemUse = 1;
constexpr unsigned long long kMax32 = 0xFFFFFFFFull;

class PartitionTableHeader {
 public:
  PartitionTableHeader() : m_bytes{} {}
  static PartitionTableHeader FromBytes(const unsigned char* p) {
    PartitionTableHeader h;
    std::memcpy(h.m_bytes.data(), p, kHeaderSize);
    return h;
  }
  const unsigned char* Bytes() const { return m_bytes.data(); }
  unsigned char* Bytes() { return m_bytes.data(); }
  // From a buffer of checked length; false when it is shorter than a header.
  bool DecodeFrom(std::span<const unsigned char> bytes) {
    if (bytes.size() < kHeaderSize) return false;
    std::memcpy(m_bytes.data(), bytes.data(), kHeaderSize);
    return true;
  }

  bool HasSignature() const { return std::memcmp(m_bytes.data(), "EFI PART", 8) == 0; }
  void SetSignature() { std::memcpy(m_bytes.data(), "EFI PART", 8); }
#define FDISK_GPT_FIELD(name, offset, width)                                          \
  unsigned long long Get##name() const { return Le::Get(&m_bytes[offset], width); } \
  void Set##name(unsigned long long v) { Le::Put(&m_bytes[offset], width, v); }
  FDISK_GPT_FIELD(Revision, 8, 4)
  FDISK_GPT_FIELD(HeaderSize, 12, 4)
  FDISK_GPT_FIELD(HeaderCRC32, 16, 4)
  FDISK_GPT_FIELD(Reserved, 20, 4)
  FDISK_GPT_FIELD(MyLBA, 24, 8)
  FDISK_GPT_FIELD(AlternateLBA, 32, 8)
  FDISK_GPT_FIELD(FirstUsableLBA, 40, 8)
  FDISK_GPT_FIELD(LastUsableLBA, 48, 8)
  FDISK_GPT_FIELD(PartitionEntryLBA, 72, 8)
  FDISK_GPT_FIELD(NumberOfPartitionEntries, 80, 4)
  FDISK_GPT_FIELD(SizeOfPartitionEntry, 84, 4)
  FDISK_GPT_FIELD(PartitionEntryArrayCRC32, 88, 4)
#undef FDISK_GPT_FIELD
  Guid GetDiskGUID() const { return Guid::FromBytes(&m_bytes[56]); }
  void SetDiskGUID(const Guid& g) { std::memcpy(&m_bytes[56], g.Bytes(), 16); }

  // CRC over the 92 bytes with the CRC field zeroed; stores it.
  void UpdateCrc();

 private:
  std::array<unsigned char, kHeaderSize> m_bytes;
};
static_assert(sizeof(PartitionTableHeader) == kHeaderSize);

class SmartPartitionEntry {
 public:
  SmartPartitionEntry() : m_bytes{} {}
  static SmartPartitionEntry FromBytes(const unsigned char* p) {
    SmartPartitionEntry e;
    std::memcpy(e.m_bytes.data(), p, kEntrySize);
    return e;
  }
  const unsigned char* Bytes() const { return m_bytes.data(); }
  bool DecodeFrom(std::span<const unsigned char> bytes) {
    if (bytes.size() < kEntrySize) return false;
    std::memcpy(m_bytes.data(), bytes.data(), kEntrySize);
    return true;
  }

  Guid GetPartitionTypeGUID() const { return Guid::FromBytes(&m_bytes[0]); }
  void SetPartitionTypeGUID(const Guid& g) { std::memcpy(&m_bytes[0], g.Bytes(), 16); }
  Guid GetUniquePartitionGUID() const { return Guid::FromBytes(&m_bytes[16]); }
  void SetUniquePartitionGUID(const Guid& g) { std::memcpy(&m_bytes[16], g.Bytes(), 16); }
  unsigned long long GetStartingLBA() const { return Le::Get(&m_bytes[32], 8); }
  void SetStartingLBA(unsigned long long v) { Le::Put(&m_bytes[32], 8, v); }
  unsigned long long GetEndingLBA() const { return Le::Get(&m_bytes[40], 8); }
  void SetEndingLBA(unsigned long long v) { Le::Put(&m_bytes[40], 8, v); }
  unsigned long long GetAttributes() const { return Le::Get(&m_bytes[48], 8); }
  void SetAttributes(unsigned long long v) { Le::Put(&m_bytes[48], 8, v); }
  // The name up to its terminating zero unit (at most 36 units).
  Common::WString GetName() const;
  // Cut to 36 units; a shorter name is followed by a zero unit and zeros.
  void SetName(const Common::WString& name);

  // A zero type GUID: a free entry, whatever its other bytes hold (as the
  // GPT rules and the kernel have it).
  bool IsFree() const { return GetPartitionTypeGUID().IsNull(); }
  // All 128 bytes zero: an unused slot.
  bool IsUnused() const;

 private:
  std::array<unsigned char, kEntrySize> m_bytes;
};
static_assert(sizeof(SmartPartitionEntry) == kEntrySize);

// zlib's CRC-32 with initial value 0.
unsigned int Crc32(const void* data, std::size_t length);

// Copies UTF-16 units until n are copied or a zero unit is met; when it
// stopped before n it writes a zero unit after them.
unsigned short* ConvertN(unsigned short* destination, const unsigned short* source, unsigned int n);

// The partition types the engine names.
const Guid& GuidNone();
const Guid& GuidMicrosoftReserved();
const Guid& GuidBasicData();
const Guid& GuidLdmMetadata();
const Guid& GuidLdmData();
const Guid& GuidEfiSystem();
const Guid& GuidMbrScheme();

}  // namespace Gpt
}  // namespace Fdisk
