#pragma once

// The GUID partition table as the classic model keeps it: the in-memory
// header and entry records, the reading of one copy from disk with its
// checks, the writing of one copy, and the maps between partition-type GUIDs
// and MBR type bytes.

#include <memory>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/error.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/gpt/gpt_format.h"

class stddisk;

// The format's sizes, from its codec.
constexpr unsigned int kGptHeaderSize = Fdisk::Gpt::kHeaderSize;
constexpr unsigned int kGptEntrySize = Fdisk::Gpt::kEntrySize;
constexpr unsigned int kGptNameUnits = Fdisk::Gpt::kNameUnits;
constexpr unsigned int kGptRevision = Fdisk::Gpt::kRevision;
// An entry array must hold at least 128 entries; one larger than 4 MiB
// (32768 entries) is taken for damage rather than read.
constexpr unsigned long long kGptMinArrayBytes = Fdisk::Gpt::kMinArrayBytes;
constexpr unsigned long long kGptMaxArrayBytes = Fdisk::Gpt::kMaxArrayBytes;

// Attribute bits.
constexpr unsigned long long kGptAttrLegacyBootable = 0x4;
constexpr unsigned long long kGptAttrHidden = 0x4000000000000000ull;

// Why a copy did not load.
constexpr unsigned int kGptStatusReadFailed = 0x1001;
constexpr unsigned int kGptStatusInvalid = 0x1002;
constexpr unsigned int kGptStatusVariant = 0x1003;
constexpr unsigned int kGptStatusLdm = 0x42;

// Code of a write that was refused because the header would name a backup
// beyond the disk's end.
constexpr unsigned int kGptBackupBeyondDiskCode = 0x100F01;
// Code of a new GPT refused because the disk cannot hold both copies and a
// usable sector.
constexpr unsigned int kGptDiskTooSmallCode = 0x100F02;
// Code of a write refused because the entry array to write is larger than
// the format allows or shorter than its header's entry count.
constexpr unsigned int kGptEntryArrayInvalidCode = 0x100F03;
// Code of a new GPT refused because the reserved partition asked for lies
// outside its usable area or names no entry of its array.
constexpr unsigned int kGptReservedOutsideCode = 0x100F04;

struct GptTableEntry {
  unsigned char used = 0;  // 1 when the type GUID is not zero
  FdiskGuid type;
  FdiskGuid unique;
  unsigned long long firstLba = 0;
  unsigned long long lastLba = 0;  // inclusive
  unsigned long long attributes = 0;
  std::u16string name;             // at most 36 units
  holder* entryHolder = nullptr;   // the holder built for the entry (not owned)
};

struct GptTableHeader {
  unsigned long long backupHeaderSector = 0;
  unsigned long long firstUsable = 0;
  unsigned long long lastUsable = 0;
  // 0 normally; otherwise the sector just before the place that the backup
  // area must take at the end of the disk.
  unsigned long long backupBoundary = 0;
  FdiskGuid diskGuid;
  unsigned int entryCount = 0;
  std::vector<GptTableEntry> entries;
  unsigned int arrayLength = 0;  // sectors of one entry array
  // Where the primary copy's entry array starts: 2, or further in where
  // the disk keeps the sectors after the header for something else (a
  // loader at 8 KiB).
  unsigned long long primaryArrayLba = 2;
};

// Reads and checks the copy whose header is at lba. On failure null, with
// status set (kGptStatus*) and, for a read failure, the read error. A table
// with an LDM-data entry answers kGptStatusLdm and its disk GUID.
std::unique_ptr<GptTableHeader> ReadGptTable(stddisk& disk, unsigned long long lba, unsigned int& status,
                                             Common::Error& error, FdiskGuid& ldmDiskGuid);

// One copy of the table as sectors: its header sector at headerLba and its
// entry array of arraySectors sectors at arrayLba.
struct EncodedGptCopy {
  Common::AlignedBuffer header;
  Common::AlignedBuffer array;
  unsigned long long headerLba = 0;
  unsigned long long arrayLba = 0;
  unsigned long long arraySectors = 0;
};

// Encodes one copy for a disk of `sectorSize`-byte sectors whose last sector
// is `last`: the primary when lba is 1 (its array at the header's
// primaryArrayLba where it lies before the first usable sector, else at
// 2), else a backup at
// lba (its array right after the last usable sector). A copy that would
// name or take sectors beyond the disk's end is refused.
Common::Error EncodeGptTable(unsigned int sectorSize, unsigned long long last, unsigned long long lba,
                             const GptTableHeader& header, EncodedGptCopy& out);
// Writes one copy as EncodeGptTable makes it.
Common::Error WriteGptTable(stddisk& disk, unsigned long long lba, const GptTableHeader& header);

// Sectors of an entry array of count entries, 0 for a zero sector size.
unsigned long long GptArraySectors(unsigned long long count, unsigned int sectorSize);

// Type GUIDs and their MBR equivalents.
FdiskGuid GetGptTypeByMbr(unsigned char type);
unsigned char GetMbrTypeByGpt(const FdiskGuid& guid);
// The name sgdisk gives a type GUID the engine knows by itself (not one
// of a family it knows only as a group), or nullptr.
const char* GetGptTypeName(const FdiskGuid& guid);
bool IsGptTypeEmpty(const FdiskGuid& guid);
bool IsGptTypeLdm(const FdiskGuid& guid);
bool IsGptTypeLdmMetaData(const FdiskGuid& guid);
bool IsGptTypeGeneral(const FdiskGuid& guid);
bool IsGptTypeReserved(const FdiskGuid& guid);
bool IsGptTypeValid(const FdiskGuid& guid);
bool IsGptTypeSpecial(const FdiskGuid& guid);

// Named types that the model creates.
FdiskGuid GptTypeMsReserved();
FdiskGuid GptTypeBasicData();
FdiskGuid GptTypeEfiSystem();
FdiskGuid GptTypeLdmData();
