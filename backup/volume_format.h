#pragma once

// The volume header that starts every volume file of a split archive, the
// link records of the last volume's trailer, and the readers of both. All
// integers on disk are little-endian; records are encoded and decoded field by
// field, never by casting a buffer.
//
// Volume file: header, the volume's share of the stream, and in the last
// volume the trailer: zero padding, one link per volume, the header again with
// its 32 bytes in reverse order. Older volumes carry a 12-byte header and a
// size-list footer; both are read, never written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

constexpr std::uint32_t kVolumeMagic = 0xA2B924CE;      // generation 3
constexpr std::uint32_t kVolumeMagicGen1 = 0x8F5C36C6;  // numbered volumes first
constexpr std::uint32_t kVolumeMagicGen2 = 0x44686EB4;
constexpr std::uint32_t kSizeListFooterTag = 0x179631B4;
constexpr unsigned int kVolumeHeaderSize = 32;
constexpr unsigned int kOldVolumeHeaderSize = 12;
constexpr unsigned int kVolumeLinkSize = 12;
// No archive has this many volumes; a footer that says so is damaged.
constexpr unsigned int kMaxFooterVolumes = 1000000;

// Little-endian accessors over raw bytes.
using Common::LoadLE16;
using Common::LoadLE32;
using Common::LoadLE64;
using Common::StoreLE16;
using Common::StoreLE32;
using Common::StoreLE64;

// The in-memory header: the fields of the current form in their on-disk order
// and widths. Older headers are widened into it (magic kept, archive id
// zero-extended, data offset 12, the other fields 0).
struct TapeBackupVolumeHeader {
  std::uint32_t magic;
  std::uint16_t headerSize;
  std::uint16_t reserved;
  std::uint64_t archiveId;
  std::uint32_t volumeId;
  std::uint32_t volumeNumber;
  std::uint32_t checksum;
  std::uint32_t dataOffset;
};
static_assert(sizeof(TapeBackupVolumeHeader) == 32);
static_assert(offsetof(TapeBackupVolumeHeader, headerSize) == 4);
static_assert(offsetof(TapeBackupVolumeHeader, reserved) == 6);
static_assert(offsetof(TapeBackupVolumeHeader, archiveId) == 8);
static_assert(offsetof(TapeBackupVolumeHeader, volumeId) == 16);
static_assert(offsetof(TapeBackupVolumeHeader, volumeNumber) == 20);
static_assert(offsetof(TapeBackupVolumeHeader, checksum) == 24);
static_assert(offsetof(TapeBackupVolumeHeader, dataOffset) == 28);

void EncodeVolumeHeader(const TapeBackupVolumeHeader& header, unsigned char out[32]);
void DecodeVolumeHeader(const unsigned char in[32], TapeBackupVolumeHeader& header);

// One volume of a footer: its header's volume id (0 when the footer does not
// carry it) and the number of stream bytes it holds.
struct BackupVolumeLink {
  std::uint32_t volumeId = 0;
  std::uint64_t dataSize = 0;
};
void EncodeVolumeLink(const BackupVolumeLink& link, unsigned char out[12]);
BackupVolumeLink DecodeVolumeLink(const unsigned char in[12]);

// Holds one header by value.
class TBVHWrapper {
 public:
  // All zero, then magic and header size of the current form.
  static void Initialize(TapeBackupVolumeHeader& header);
  static bool IsSuitableSize(unsigned short size) { return size >= 24 && size <= 32; }

  TBVHWrapper() { Initialize(m_header); }
  explicit TBVHWrapper(const TapeBackupVolumeHeader& header) : m_header(header) {}
  // Initialized and Set; the checksum is not computed.
  TBVHWrapper(const unsigned long long& archiveId, unsigned int volumeNumber, unsigned int extra);

  // Archive id and volume number as given, data offset = header size + extra,
  // and a fresh non-zero random volume id.
  void Set(const unsigned long long& archiveId, unsigned int volumeNumber, unsigned int extra);
  // Adler-32 over the stored header bytes with the checksum field zero; a
  // header size above 32 is cut to 32 first.
  void CalculateChecksum();

  const TapeBackupVolumeHeader& Get() const { return m_header; }
  TapeBackupVolumeHeader& Get() { return m_header; }
  operator const TapeBackupVolumeHeader&() const { return m_header; }

 private:
  TapeBackupVolumeHeader m_header;
};

// Empty on success; 0x4000D for an unknown magic, volume number 0, archive id
// 0 or a checksum that does not match.
Common::Error CheckVolumeHeader(const TapeBackupVolumeHeader& header);

// Reads a header of any form from the file's position and checks it. File
// errors are taken out of the file and returned; a short read is 0x40002.
Common::Error ReadVolumeHeader(i_file* file, TapeBackupVolumeHeader& header);
// Where the header at the start of `file`, which ReadVolumeHeader refused
// (a header of this magic is 24 to 32 bytes, so a size it does not take is
// damage too), is damaged: its byte and a reason ("its header's checksum ...",
// "its header is cut at byte 2" for a file too short for a magic); the
// byte is -1 when the bytes cannot be read again.
long long VolumeHeaderFault(ri_file* file, std::string& reason);
// Where the footer at the end of `file`, a volume whose header is sound and
// carries `volumeId` and `volumeNumber` of the archive `archiveId`, fails
// to decode: its byte and a reason; -1 when the footer is whole (or the
// bytes cannot be read).
long long VolumeFooterFault(ri_file* file, unsigned long long archiveId, unsigned int volumeId,
                            unsigned int volumeNumber, std::string& reason);

// Whether the open volume, whose own header carries the given values, is the
// archive's last volume; if so `links` receives its footer. 0x40012 when the
// file ends in neither footer. Moves the file position.
Common::Error CheckLastVolume(ri_file* file, const unsigned long long& archiveId,
                              unsigned int volumeId, unsigned int volumeNumber,
                              std::vector<BackupVolumeLink>& links);

}  // namespace backupmedia
