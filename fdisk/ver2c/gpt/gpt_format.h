#pragma once

// The GUID partition table on disk: the 92-byte header (two copies), the
// 128-byte partition entries of the two entry arrays, their CRC-32s, and the
// partition-type GUIDs the engine names. Records are kept as their on-disk
// bytes and decoded field by field, little-endian.
//
// This is the one codec of the format: the engine's table and the classic
// model's reader both decode and encode through it, and both acceptance
// policies (what each reader takes from a header that the published rules
// allow) stand here side by side.

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/error.h"
#include "fdisk/ver2c/fdisk_guid.h"

namespace Fdisk {
namespace Gpt {

namespace Le {
// A field of 4 or 8 bytes; a 4-byte field keeps the low 32 bits of v.
template <int Width>
unsigned long long Get(const unsigned char* p) {
  static_assert(Width == 4 || Width == 8);
  if constexpr (Width == 4)
    return Common::LoadLE32(p);
  else
    return Common::LoadLE64(p);
}
template <int Width>
void Put(unsigned char* p, unsigned long long v) {
  static_assert(Width == 4 || Width == 8);
  if constexpr (Width == 4)
    Common::StoreLE32(p, static_cast<std::uint32_t>(v));
  else
    Common::StoreLE64(p, v);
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
// An entry array smaller than 128 entries breaks the published minimum
// (16 KiB); the classic model refuses it.
constexpr unsigned long long kMinArrayBytes = kDefaultArrayBytes;
// Offsets the format fixes.
constexpr std::size_t kHeaderCrcOffset = 16;
constexpr std::size_t kDiskGuidOffset = 56;
constexpr std::size_t kEntryNameOffset = 56;
static_assert(kEntryNameOffset + 2 * kNameUnits == kEntrySize);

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
  static_assert(offset + width <= kHeaderSize);                                         \
  unsigned long long Get##name() const { return Le::Get<width>(&m_bytes[offset]); }    \
  void Set##name(unsigned long long v) { Le::Put<width>(&m_bytes[offset], v); }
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
  Guid GetDiskGUID() const { return Guid::FromBytes(&m_bytes[kDiskGuidOffset]); }
  void SetDiskGUID(const Guid& g) { std::memcpy(&m_bytes[kDiskGuidOffset], g.Bytes(), 16); }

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
  // Into a buffer of checked length; false when it is shorter than an entry.
  bool EncodeTo(std::span<unsigned char> bytes) const {
    if (bytes.size() < kEntrySize) return false;
    std::memcpy(bytes.data(), m_bytes.data(), kEntrySize);
    return true;
  }

  Guid GetPartitionTypeGUID() const { return Guid::FromBytes(&m_bytes[0]); }
  void SetPartitionTypeGUID(const Guid& g) { std::memcpy(&m_bytes[0], g.Bytes(), 16); }
  Guid GetUniquePartitionGUID() const { return Guid::FromBytes(&m_bytes[16]); }
  void SetUniquePartitionGUID(const Guid& g) { std::memcpy(&m_bytes[16], g.Bytes(), 16); }
  unsigned long long GetStartingLBA() const { return Le::Get<8>(&m_bytes[32]); }
  void SetStartingLBA(unsigned long long v) { Le::Put<8>(&m_bytes[32], v); }
  unsigned long long GetEndingLBA() const { return Le::Get<8>(&m_bytes[40]); }
  void SetEndingLBA(unsigned long long v) { Le::Put<8>(&m_bytes[40], v); }
  unsigned long long GetAttributes() const { return Le::Get<8>(&m_bytes[48]); }
  void SetAttributes(unsigned long long v) { Le::Put<8>(&m_bytes[48], v); }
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

// The format's CRC-32 (zlib's, initial value 0).
inline unsigned int Crc32(const void* data, std::size_t length) { return Common::Crc32(data, length); }

// What the published rules say of the header in `sector` (one whole sector
// as read from `lba`): the signature, revision 1.0, a header size from 92
// bytes to the sector size, the CRC over that many bytes with its own field
// taken as zero, and MyLBA naming the sector it was read from. Both readers
// take nothing else; their own policies follow. `header` holds the decoded
// bytes whenever the signature was found, valid or not.
enum class HeaderCheck { kValid, kNoSignature, kBadRevision, kBadHeaderSize, kBadCrc, kWrongLba };
HeaderCheck CheckHeader(std::span<const unsigned char> sector, unsigned long long lba, PartitionTableHeader& header);

// Writes `header`, changed, back into `sector` (the sector CheckHeader
// decoded it from) with its CRC taken again over its HeaderSize bytes of
// the sector, as CheckHeader checks it: a header larger than the 92 bytes
// the codec keeps has the rest of its bytes in the sector. False, and
// nothing written, when the sector is shorter than the header's size.
bool EncodeHeader(PartitionTableHeader& header, std::span<unsigned char> sector);

// What a reader does with a header that passed CheckHeader, as far as the
// header alone tells.
enum class HeaderVerdict { kAccept, kInvalid, kVariant };
// The engine edits any entry layout it can address: entries of 128 * 2^n
// bytes, at least one, an array of at most kMaxArrayBytes. Where the copies
// lie is checked against the disk by the table itself.
HeaderVerdict EngineHeaderPolicy(const PartitionTableHeader& header);
// The classic model rewrites a table in the one layout it writes itself
// (128-byte entries, a zero reserved word, at least 128 entries): a header
// in any other valid layout is a variant it leaves alone rather than
// rewrite in another shape, and one outside the published bounds is damage.
HeaderVerdict ClassicHeaderPolicy(const PartitionTableHeader& header);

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
