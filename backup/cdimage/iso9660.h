#pragma once

// The ISO 9660 (ECMA-119) and Joliet structures of a session, byte by byte:
// directory records, the type L and type M path tables, the volume
// descriptors, the UDF volume recognition sequence and the El Torito boot
// catalog. "Both" fields hold a value little-endian and then big-endian.
// Sector numbers are absolute.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/cdimage/cd_image.h"
#include "common/md5.h"

namespace Iso9660 {

constexpr std::size_t kSectorSize = 2048;
// One extent of a Joliet file: 0xFFFFF sectors.
constexpr std::uint64_t kMaxExtentBytes = 0x7FFFF800;
constexpr std::uint32_t kMaxExtentSectors = 0xFFFFF;

constexpr std::uint8_t kFlagDirectory = 2;
constexpr std::uint8_t kFlagMultiExtent = 0x80;

// A directory record at `out` (ECMA-119 9.1); answers its length, 33 plus
// the identifier rounded up to even.
std::size_t PutDirectoryRecord(unsigned char* out, std::uint32_t extent, std::uint32_t length,
                               const Udf::TimeStamp& time, std::uint8_t flags, const unsigned char* identifier,
                               std::size_t identifierLength);
// The 7-byte recording time of a record.
void PutRecordingTime(unsigned char* out, const Udf::TimeStamp& time);
// A Joliet identifier: the units big-endian.
std::vector<unsigned char> JolietIdentifier(const Common::WString& name);

// The byte length of the ISO 9660 (`joliet` false) or Joliet path table
// over the chain from `root`.
std::size_t PathTableSize(const CDImageDir* root, bool joliet);
// The type L table in `buffer` (PathTableSize bytes or more, zeroed).
void BuildPathTable(unsigned char* buffer, const CDImageDir* root, bool joliet);
// Turns a type L table of `size` bytes into the type M form in place.
void ToTypeM(unsigned char* buffer, std::size_t size);
// Both tables, each in whole sectors, into `out` and the digest. Out of
// memory is the answer; a write's error stays on `out`.
Common::Error WritePathTables(o_file* out, MD5Context& digest, const CDImageDir* root, bool joliet);

// Where the session's tables and the root's extents are, for the
// descriptors.
struct VolumeLayout {
  std::uint32_t session_start;  // S
  std::uint32_t session_sectors;
  std::uint32_t iso_table_size;  // T1
  std::uint32_t iso_table_sectors;  // P1; type L at S + 32, type M after it
  std::uint32_t joliet_table_size;  // T2
  std::uint32_t joliet_table_sector;  // J; type M at J + P2
  std::uint32_t joliet_table_sectors;  // P2
};

// The label in d-characters: 0-9 and A-Z kept, a-z upper-cased, anything
// else "_"; cut after 32 bytes and padded with spaces.
std::string DCharacters(const Common::WString& label);
// "YYYYMMDDhhmmss00" and the zone byte, from the root's recording time.
void PutVolumeDate(unsigned char* out, const Udf::TimeStamp& time);

void BuildPrimaryDescriptor(unsigned char* sector, const CDImageBuilderISO& builder, const VolumeLayout& layout);
void BuildBootRecord(unsigned char* sector, std::uint32_t catalogSector);
void BuildJolietDescriptor(unsigned char* sector, const CDImageBuilderISO& builder, const VolumeLayout& layout);
void BuildTerminator(unsigned char* sector);
// "BEA01", "NSR02" or "TEA01".
void BuildRecognition(unsigned char* sector, const char* identifier);
void BuildBootCatalog(unsigned char* sector, const CDImageBuilderISO& builder);

}  // namespace Iso9660
