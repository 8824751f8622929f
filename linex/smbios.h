#pragma once

// SMBIOS (DMI) tables as read from firmware memory. The table is outside
// input: every walk is bounded by the table's length.

#include <cstddef>
#include <cstdint>

#include "common/endian.h"

namespace LinuxEx {
namespace SMBIOS {

// The 32-byte "_SM_" entry point.
struct EntryPoint {
  unsigned char bytes[32];

  unsigned char Length() const { return bytes[5]; }
  uint16_t TableLength() const { return Common::LoadLE16(bytes + 22); }
  uint32_t TableAddress() const { return Common::LoadLE32(bytes + 24); }
  uint16_t StructureCount() const { return Common::LoadLE16(bytes + 28); }
};
static_assert(sizeof(EntryPoint) == 32);

// The head of every structure: type, formatted length, handle.
struct Header {
  unsigned char type;
  unsigned char length;
  unsigned char handle[2];
};
static_assert(sizeof(Header) == 4);

// "_SM_" at 0 with its Length() bytes summing to 0, "_DMI_" at 16 with the
// 15 bytes from 16 summing to 0 (all modulo 256).
bool RecognizeEntryPoint(const EntryPoint& entry);

// The first of at most `count` structures of `type` within the `tableLength`
// bytes of `table`, or null. A structure whose formatted length is below 4,
// or whose formatted area or string set runs past the end, ends the walk.
const Header* FindStructure(const unsigned char* table, std::size_t tableLength,
                            unsigned short count, unsigned char type);

// String `number` (1-based) of the structure's string set; `fallback` for 0,
// for a set that ends first, for an empty string, or when the string is not
// terminated within `available` bytes (counted from the structure's start).
const char* GetString(const Header* structure, std::size_t available, unsigned char number,
                      const char* fallback);

}  // namespace SMBIOS
}  // namespace LinuxEx
