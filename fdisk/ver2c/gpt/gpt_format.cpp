#include "fdisk/ver2c/gpt/gpt_format.h"

#include "common/int_math.h"

namespace Fdisk {
namespace Gpt {

void PartitionTableHeader::UpdateCrc() {
  SetHeaderCRC32(0);
  SetHeaderCRC32(Crc32(m_bytes.data(), kHeaderSize));
}

HeaderCheck CheckHeader(std::span<const unsigned char> sector, unsigned long long lba, PartitionTableHeader& header) {
  if (!header.DecodeFrom(sector) || !header.HasSignature()) return HeaderCheck::kNoSignature;
  const PartitionTableHeader& h = header;
  if (h.GetRevision() != kRevision) return HeaderCheck::kBadRevision;
  const unsigned long long headerSize = h.GetHeaderSize();
  if (headerSize < kHeaderSize || headerSize > sector.size()) return HeaderCheck::kBadHeaderSize;
  // The CRC covers HeaderSize bytes of the sector as read, its own field
  // counted as zeros.
  static const unsigned char kZeroCrc[4] = {};
  std::uint32_t crc = Common::Crc32(sector.data(), kHeaderCrcOffset);
  crc = Common::Crc32(kZeroCrc, sizeof kZeroCrc, crc);
  crc = Common::Crc32(sector.data() + kHeaderCrcOffset + 4, static_cast<std::size_t>(headerSize) - kHeaderCrcOffset - 4, crc);
  if (crc != h.GetHeaderCRC32()) return HeaderCheck::kBadCrc;
  if (h.GetMyLBA() != lba) return HeaderCheck::kWrongLba;
  return HeaderCheck::kValid;
}

bool EncodeHeader(PartitionTableHeader& header, std::span<unsigned char> sector) {
  const unsigned long long headerSize = header.GetHeaderSize();
  if (headerSize < kHeaderSize || headerSize > sector.size()) return false;
  header.SetHeaderCRC32(0);
  std::memcpy(sector.data(), header.Bytes(), kHeaderSize);
  header.SetHeaderCRC32(Crc32(sector.data(), static_cast<std::size_t>(headerSize)));
  std::memcpy(sector.data(), header.Bytes(), kHeaderSize);
  return true;
}

HeaderVerdict EngineHeaderPolicy(const PartitionTableHeader& h) {
  const unsigned long long entrySize = h.GetSizeOfPartitionEntry();
  const unsigned long long count = h.GetNumberOfPartitionEntries();
  if (entrySize < kEntrySize || entrySize % kEntrySize != 0 || !Common::IsPowerOfTwo(entrySize / kEntrySize))
    return HeaderVerdict::kInvalid;
  // Both fields are 32-bit: the product fits in 64 bits.
  if (count == 0 || count * entrySize > kMaxArrayBytes) return HeaderVerdict::kInvalid;
  return HeaderVerdict::kAccept;
}

HeaderVerdict ClassicHeaderPolicy(const PartitionTableHeader& h) {
  if (h.GetReserved() != 0) return HeaderVerdict::kVariant;
  const unsigned long long entrySize = h.GetSizeOfPartitionEntry();
  if (entrySize != kEntrySize)
    return entrySize > kEntrySize - 1 && Common::IsPowerOfTwo(entrySize) ? HeaderVerdict::kVariant : HeaderVerdict::kInvalid;
  const unsigned long long bytes = h.GetNumberOfPartitionEntries() * kEntrySize;
  if (bytes < kMinArrayBytes || bytes > kMaxArrayBytes) return HeaderVerdict::kInvalid;
  return HeaderVerdict::kAccept;
}

Common::WString SmartPartitionEntry::GetName() const {
  Common::WString name;
  for (unsigned int i = 0; i < kNameUnits; ++i) {
    const unsigned short u = Common::LoadLE16(&m_bytes[kEntryNameOffset + 2 * i]);
    if (u == 0) break;
    name.push_back(u);
  }
  return name;
}

void SmartPartitionEntry::SetName(const Common::WString& name) {
  unsigned short units[kNameUnits] = {};
  ConvertN(units, name.c_str(), kNameUnits);
  for (unsigned int i = 0; i < kNameUnits; ++i) Common::StoreLE16(&m_bytes[kEntryNameOffset + 2 * i], units[i]);
}

bool SmartPartitionEntry::IsUnused() const {
  for (unsigned char b : m_bytes) {
    if (b) return false;
  }
  return true;
}

unsigned short* ConvertN(unsigned short* destination, const unsigned short* source, unsigned int n) {
  unsigned int i = 0;
  for (; i < n && source[i] != 0; ++i) destination[i] = source[i];
  if (i < n) destination[i] = 0;
  return destination;
}

namespace gpt_format_cpp { namespace {
Guid FromText(const char* text) {
  Guid g;
  Common::Text2Guid(g, text);
  return g;
}
} }  // namespace gpt_format_cpp

const Guid& GuidNone() {
  static const Guid g;
  return g;
}
const Guid& GuidMicrosoftReserved() {
  static const Guid g = gpt_format_cpp::FromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  return g;
}
const Guid& GuidBasicData() {
  static const Guid g = gpt_format_cpp::FromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  return g;
}
const Guid& GuidLdmMetadata() {
  static const Guid g = gpt_format_cpp::FromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  return g;
}
const Guid& GuidLdmData() {
  static const Guid g = gpt_format_cpp::FromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
  return g;
}
const Guid& GuidEfiSystem() {
  static const Guid g = gpt_format_cpp::FromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  return g;
}
const Guid& GuidMbrScheme() {
  static const Guid g = gpt_format_cpp::FromText("024DEE41-33E7-11D3-9D69-0008C781F39F");
  return g;
}

}  // namespace Gpt
}  // namespace Fdisk
