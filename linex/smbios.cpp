#include "linex/smbios.h"

#include <cstring>

namespace LinuxEx {
namespace SMBIOS {

namespace smbios_cpp { namespace {

unsigned char Sum(const unsigned char* p, std::size_t n) {
  unsigned char s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<unsigned char>(s + p[i]);
  return s;
}

// Size of the structure at `p` with its string set (through the double
// zero), or 0 when it is malformed or not complete within `available` bytes.
std::size_t StructureSize(const unsigned char* p, std::size_t available) {
  if (available < sizeof(Header)) return 0;
  std::size_t formatted = p[1];
  if (formatted < sizeof(Header) || formatted > available) return 0;
  for (std::size_t i = formatted; i + 1 < available; ++i)
    if (p[i] == 0 && p[i + 1] == 0) return i + 2;
  return 0;
}

} }  // namespace smbios_cpp

bool RecognizeEntryPoint(const EntryPoint& entry) {
  const unsigned char* b = entry.bytes;
  if (std::memcmp(b, "_SM_", 4) != 0) return false;
  unsigned length = entry.Length();
  if (length == 0 || length > sizeof entry.bytes) return false;
  if (smbios_cpp::Sum(b, length) != 0) return false;
  if (std::memcmp(b + 16, "_DMI_", 5) != 0) return false;
  return smbios_cpp::Sum(b + 16, 15) == 0;
}

const Header* FindStructure(const unsigned char* table, std::size_t tableLength,
                            unsigned short count, unsigned char type) {
  if (!table) return nullptr;
  std::size_t offset = 0;
  for (unsigned i = 0; i < count && offset < tableLength; ++i) {
    const unsigned char* p = table + offset;
    std::size_t size = smbios_cpp::StructureSize(p, tableLength - offset);
    if (size == 0) return nullptr;
    if (p[0] == type) return reinterpret_cast<const Header*>(p);
    offset += size;
  }
  return nullptr;
}

const char* GetString(const Header* structure, std::size_t available, unsigned char number,
                      const char* fallback) {
  if (!structure || number == 0) return fallback;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(structure);
  if (available < sizeof(Header) || structure->length < sizeof(Header) ||
      structure->length > available)
    return fallback;
  std::size_t pos = structure->length;
  for (unsigned n = 1;; ++n) {
    if (pos >= available) return fallback;
    std::size_t end = pos;
    while (end < available && p[end] != 0) ++end;
    if (end >= available) return fallback;  // not terminated within the table
    if (end == pos) return fallback;        // empty string: the set ends here
    if (n == number) return reinterpret_cast<const char*>(p + pos);
    pos = end + 1;
  }
}

}  // namespace SMBIOS
}  // namespace LinuxEx
