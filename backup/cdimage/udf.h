#pragma once

// The UDF 1.02 structures of a session (ECMA-167 with the OSTA rules),
// built byte by byte in 2048-byte sectors: descriptor tags with their CRC
// and checksum, the text, character-set and identifier fields, and the
// descriptors themselves. All numbers little-endian; a logical block is an
// absolute sector minus the start of the one partition.

#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/cdimage/cd_image.h"

namespace Udf {

constexpr std::size_t kSectorSize = 2048;
// The one partition starts past the anchor at sector 256, so that neither
// the recognition sequence nor that anchor lies inside it, unless files of
// an earlier session (written when partitions began at 16) lie below.
constexpr std::uint32_t kPartitionStart = 257;
constexpr std::uint32_t kFirstAnchor = 256;
constexpr std::size_t kTagSize = 16;
// The CRC range of a tag ends within its sector.
constexpr std::uint16_t kMaxCrcLength = kSectorSize - kTagSize;
// One extent of a file: the largest multiple of the sector size below 2^30.
constexpr std::uint64_t kMaxExtentBytes = 0x3FFFF800;
constexpr std::uint32_t kMaxExtentSectors = kMaxExtentBytes / kSectorSize;
// Short allocation descriptors that fit a File Entry after its fixed part.
constexpr std::uint32_t kMaxFileExtents = (kSectorSize - 176) / 8;
// The session's smallest length in sectors, and the anchors' minimum run.
constexpr std::uint32_t kMinSessionSectors = 608;

enum TagId : std::uint16_t {
  kPrimaryVolumeDescriptor = 1,
  kAnchorVolumeDescriptorPointer = 2,
  kImplementationUseVolumeDescriptor = 4,
  kPartitionDescriptor = 5,
  kLogicalVolumeDescriptor = 6,
  kUnallocatedSpaceDescriptor = 7,
  kTerminatingDescriptor = 8,
  kLogicalVolumeIntegrityDescriptor = 9,
  kFileSetDescriptor = 256,
  kFileIdentifierDescriptor = 257,
  kFileEntry = 261,
};

// The 16-byte descriptor tag (ECMA-167 3/7.2), offsets within it.
namespace TagField {
constexpr std::size_t kIdentifier = 0;
constexpr std::size_t kVersion = 2;
constexpr std::size_t kChecksum = 4;
constexpr std::size_t kSerial = 6;
constexpr std::size_t kCrc = 8;
constexpr std::size_t kCrcLength = 10;
constexpr std::size_t kLocation = 12;
}  // namespace TagField

constexpr std::uint32_t LogicalBlock(std::uint32_t sector, std::uint32_t partitionStart) { return sector - partitionStart; }

// CRC-16 of ECMA-167 (polynomial 0x1021, initial 0, MSB first, no final
// inversion: CRC-16/XMODEM).
std::uint16_t Crc16(const unsigned char* begin, const unsigned char* end);
template <class T>
T Sum(const unsigned char* begin, const unsigned char* end) {
  T sum = 0;
  for (const unsigned char* p = begin; p != end; ++p) sum = static_cast<T>(sum + *p);
  return sum;
}

// Starts a tag at `descriptor`: identifier, CRC length and location.
void SetTag(unsigned char* descriptor, std::uint16_t identifier, std::uint16_t crcLength, std::uint32_t location);
// Completes a tag whose identifier, CRC length and location are set and
// whose CRC-length bytes follow it: version 2, serial 1, CRC, checksum.
void InitialzeTag(unsigned char* descriptor);
// A tag read from outside: version 2 or 3, a CRC range inside the
// `available` bytes and at most 2032 long, the checksum and the CRC right.
// Identifier and location are the caller's to check.
bool VerifyTag(const unsigned char* descriptor, std::size_t available);

// A text field of `length` bytes (1/7.2.12): compression 16 and big-endian
// units for UTF-16, 8 and bytes for narrow text, cut to fit, the length
// used in the last byte; an empty text leaves the field zero.
void SetDString(unsigned char* field, std::size_t length, const Common::WString& text);
void SetDString(unsigned char* field, std::size_t length, const std::string& text);
// 64 bytes: CS0, "OSTA Compressed Unicode".
void SetCharSet(unsigned char* field);
// 32 bytes: flags 0, the identifier, and with `udfRevision` the suffix
// 0x0102 (and domain flags 1 when `domain` is set).
void SetEntityId(unsigned char* field, const char* identifier, bool udfRevision, bool domain = false);
void SetTimeStamp(unsigned char* field, const TimeStamp& time);
void SetLongAd(unsigned char* field, std::uint32_t length, std::uint32_t block);
void SetShortAd(unsigned char* field, std::uint32_t length, std::uint32_t block);

// The most units a File Identifier Descriptor's one-byte identifier length
// holds; a longer name is cut there.
constexpr std::size_t kMaxFidUnits = 127;
// The byte length of a File Identifier Descriptor of a name of `units`
// units (0: the parent entry, 40 bytes).
std::uint32_t FidLength(std::size_t units);

// The descriptors, each built in a zeroed 2048-byte sector with its tag
// completed.
// `partitionStart` is the sector of logical block 0.
void BuildDirectoryEntry(unsigned char* sector, const CDImageDir& dir, std::uint32_t partitionStart);
void BuildFileEntry(unsigned char* sector, const CDImageFile& file, std::uint32_t partitionStart);
// A File Identifier Descriptor at `out` (FidLength bytes) for `entry`, or
// for the parent entry when `parentEntry` is set; `location` is the sector
// of its first byte.
void BuildFid(unsigned char* out, const CDImageFile& entry, bool parentEntry, std::uint32_t location,
              std::uint32_t partitionStart);

struct VolumeArea {
  std::uint32_t fsd_sector;  // U
  std::uint32_t partition_start;  // the partition runs from here to U
  const Common::WString* label;
  TimeStamp time;
  std::string volume_set_id;  // 16 hexadecimal digits
  std::uint32_t files;
  std::uint32_t directories;
};
void BuildFileSetDescriptor(unsigned char* sector, const VolumeArea& area, std::uint32_t rootEntrySector);
// Descriptor `index` (0 to 15) of the volume descriptor sequence that
// starts at `first`.
void BuildVolumeDescriptor(unsigned char* sector, const VolumeArea& area, std::uint32_t first, unsigned index);
void BuildIntegrityDescriptor(unsigned char* sector, const VolumeArea& area);
void BuildAnchor(unsigned char* sector, std::uint32_t location, std::uint32_t fsdSector);

// The session's end E for a File Set Descriptor at U: S + max(608,
// ((U + 34 - S) + 288) with the low five bits cleared).
std::uint32_t SessionEnd(std::uint32_t sessionStart, std::uint32_t fsdSector);

}  // namespace Udf
