#include "fdisk/ver2c/gpt/gpt_format.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace Fdisk {
namespace Gpt {

unsigned int Crc32(const void* data, std::size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* p = static_cast<const Bytef*>(data);
  while (length > 0) {
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(length, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, p, chunk);
    p += chunk;
    length -= chunk;
  }
  return static_cast<unsigned int>(crc);
}

void PartitionTableHeader::UpdateCrc() {
  SetHeaderCRC32(0);
  SetHeaderCRC32(Crc32(m_bytes.data(), kHeaderSize));
}

Common::WString SmartPartitionEntry::GetName() const {
  Common::WString name;
  for (unsigned int i = 0; i < kNameUnits; ++i) {
    const unsigned short u = static_cast<unsigned short>(Le::Get(&m_bytes[56 + 2 * i], 2));
    if (u == 0) break;
    name.push_back(u);
  }
  return name;
}

void SmartPartitionEntry::SetName(const Common::WString& name) {
  unsigned short units[kNameUnits] = {};
  ConvertN(units, name.c_str(), kNameUnits);
  for (unsigned int i = 0; i < kNameUnits; ++i) Le::Put(&m_bytes[56 + 2 * i], 2, units[i]);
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

namespace {
Guid FromText(const char* text) {
  Guid g;
  Common::Text2Guid(g, text);
  return g;
}
}  // namespace

const Guid& GuidNone() {
  static const Guid g;
  return g;
}
const Guid& GuidMicrosoftReserved() {
  static const Guid g = FromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  return g;
}
const Guid& GuidBasicData() {
  static const Guid g = FromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  return g;
}
const Guid& GuidLdmMetadata() {
  static const Guid g = FromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  return g;
}
const Guid& GuidLdmData() {
  static const Guid g = FromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
  return g;
}
const Guid& GuidEfiSystem() {
  static const Guid g = FromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  return g;
}
const Guid& GuidMbrScheme() {
  static const Guid g = FromText("024DEE41-33E7-11D3-9D69-0008C781F39F");
  return g;
}

}  // namespace Gpt
}  // namespace Fdisk
