#include "backup/cdimage/udf.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "backup/cdimage/sector_out.h"
#include "common/endian.h"
#include "common/random.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Udf {

using Common::LoadLE16;
using Common::StoreBE16;
using Common::StoreLE16;
using Common::StoreLE32;
using Common::StoreLE64;

namespace udf_cpp { namespace {

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

constexpr const char* kImplementationId = "*Kestrom";
constexpr const char* kDomainId = "*OSTA UDF Compliant";
constexpr std::uint16_t kUdfRevision = 0x0102;

// The fixed part of a File Entry (ECMA-167 4/14.9) before its allocation
// descriptors.
constexpr std::size_t kFileEntryFixed = 176;
// The CRC length of the descriptors that are 512 bytes long.
constexpr std::uint16_t kFullSectorCrc = 512 - kTagSize;

std::uint64_t SectorsFor(std::uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

// The ICB tag, ids, times and implementation id that every File Entry has.
void BuildEntryCommon(unsigned char* s, const CDImageFile& entry, std::uint8_t fileType, std::uint16_t links,
                      std::uint64_t length) {
  StoreLE16(s + 20, 4);  // strategy 4: one entry
  StoreLE16(s + 24, 1);
  s[27] = fileType;
  StoreLE32(s + 36, 0xFFFFFFFF);
  StoreLE32(s + 40, 0xFFFFFFFF);
  StoreLE16(s + 48, links);
  StoreLE64(s + 56, length);
  StoreLE64(s + 64, SectorsFor(length));
  SetTimeStamp(s + 72, entry.time);
  SetTimeStamp(s + 84, entry.time);
  SetTimeStamp(s + 96, entry.time);
  SetEntityId(s + 128, kImplementationId, false);
}

} }  // namespace udf_cpp

std::uint16_t Crc16(const unsigned char* begin, const unsigned char* end) {
  std::uint16_t crc = 0;
  for (const unsigned char* p = begin; p != end; ++p)
    crc = static_cast<std::uint16_t>((crc << 8) ^ udf_cpp::kCrcTable[((crc >> 8) ^ *p) & 0xFF]);
  return crc;
}

void SetTag(unsigned char* descriptor, std::uint16_t identifier, std::uint16_t crcLength, std::uint32_t location) {
  StoreLE16(descriptor + TagField::kIdentifier, identifier);
  StoreLE16(descriptor + TagField::kCrcLength, crcLength);
  StoreLE32(descriptor + TagField::kLocation, location);
}

void InitialzeTag(unsigned char* d) {
  StoreLE16(d + TagField::kVersion, 2);
  StoreLE16(d + TagField::kSerial, 1);
  const std::uint16_t crcLength = LoadLE16(d + TagField::kCrcLength);
  StoreLE16(d + TagField::kCrc, Crc16(d + kTagSize, d + kTagSize + crcLength));
  d[TagField::kChecksum] = 0;
  d[TagField::kChecksum] = Sum<unsigned char>(d, d + kTagSize);
}

bool VerifyTag(const unsigned char* d, std::size_t available) {
  if (available < kTagSize) return false;
  const std::uint16_t version = LoadLE16(d + TagField::kVersion);
  if (version != 2 && version != 3) return false;
  const std::uint16_t crcLength = LoadLE16(d + TagField::kCrcLength);
  if (crcLength > kMaxCrcLength || crcLength > available - kTagSize) return false;
  const unsigned char checksum = static_cast<unsigned char>(Sum<unsigned char>(d, d + TagField::kChecksum) +
                                                            Sum<unsigned char>(d + TagField::kChecksum + 1, d + kTagSize));
  if (checksum != d[TagField::kChecksum]) return false;
  return Crc16(d + kTagSize, d + kTagSize + crcLength) == LoadLE16(d + TagField::kCrc);
}

void SetDString(unsigned char* field, std::size_t length, const Common::WString& text) {
  std::memset(field, 0, length);
  if (text.empty() || length < 2) return;
  const std::size_t units = std::min(text.size(), length / 2 - 1);
  field[0] = 16;
  for (std::size_t i = 0; i < units; ++i) StoreBE16(field + 1 + 2 * i, text[i]);
  field[length - 1] = static_cast<unsigned char>(1 + 2 * units);
}

void SetDString(unsigned char* field, std::size_t length, const std::string& text) {
  std::memset(field, 0, length);
  if (text.empty() || length < 2) return;
  const std::size_t bytes = std::min(text.size(), length - 2);
  field[0] = 8;
  std::memcpy(field + 1, text.data(), bytes);
  field[length - 1] = static_cast<unsigned char>(1 + bytes);
}

void SetCharSet(unsigned char* field) {
  std::memset(field, 0, 64);
  static const char kCs0[] = "OSTA Compressed Unicode";
  std::memcpy(field + 1, kCs0, sizeof kCs0 - 1);
}

void SetEntityId(unsigned char* field, const char* identifier, bool udfRevision, bool domain) {
  std::memset(field, 0, 32);
  std::memcpy(field + 1, identifier, std::min<std::size_t>(std::strlen(identifier), 23));
  if (udfRevision) StoreLE16(field + 24, udf_cpp::kUdfRevision);
  if (domain) field[26] = 1;
}

void SetTimeStamp(unsigned char* field, const TimeStamp& t) {
  StoreLE16(field, t.type_and_zone);
  StoreLE16(field + 2, static_cast<std::uint16_t>(t.year));
  field[4] = t.month;
  field[5] = t.day;
  field[6] = t.hour;
  field[7] = t.minute;
  field[8] = t.second;
  field[9] = t.centiseconds;
  field[10] = t.hundreds_of_microseconds;
  field[11] = t.microseconds;
}

void SetLongAd(unsigned char* field, std::uint32_t length, std::uint32_t block) {
  StoreLE32(field, length);
  StoreLE32(field + 4, block);
}

void SetShortAd(unsigned char* field, std::uint32_t length, std::uint32_t block) {
  StoreLE32(field, length);
  StoreLE32(field + 4, block);
}

std::uint32_t FidLength(std::size_t units) {
  units = std::min(units, kMaxFidUnits);
  return static_cast<std::uint32_t>((2 * units + 42) & ~std::size_t{3});
}

void BuildDirectoryEntry(unsigned char* s, const CDImageDir& dir, std::uint32_t base) {
  std::memset(s, 0, kSectorSize);
  std::uint16_t subdirectories = 0;
  for (const auto& child : dir.children) subdirectories = static_cast<std::uint16_t>(subdirectories + child->IsDir());
  udf_cpp::BuildEntryCommon(s, dir, 4, static_cast<std::uint16_t>(1 + subdirectories), dir.udf_dir_size);
  StoreLE64(s + 160, dir.name.empty() ? 0 : dir.udf_sector);
  StoreLE32(s + 172, 8);
  SetShortAd(s + udf_cpp::kFileEntryFixed, dir.udf_dir_size, LogicalBlock(dir.udf_sector + 1, base));
  SetTag(s, kFileEntry, udf_cpp::kFileEntryFixed - kTagSize + 8, LogicalBlock(dir.udf_sector, base));
  InitialzeTag(s);
}

void BuildFileEntry(unsigned char* s, const CDImageFile& file, std::uint32_t base) {
  std::memset(s, 0, kSectorSize);
  const std::uint64_t length = file.size > 0 ? static_cast<std::uint64_t>(file.size) : 0;
  udf_cpp::BuildEntryCommon(s, file, 5, 1, length);
  StoreLE64(s + 160, file.udf_sector);
  const std::uint64_t extents = (length + kMaxExtentBytes - 1) / kMaxExtentBytes;
  // The builder caps a file at what one entry describes; a larger size
  // gets the descriptors that fit rather than a write past the sector.
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(extents, kMaxFileExtents));
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t extent = i + 1 < n ? kMaxExtentBytes : length - std::uint64_t{n - 1} * kMaxExtentBytes;
    SetShortAd(s + udf_cpp::kFileEntryFixed + 8 * i, static_cast<std::uint32_t>(std::min(extent, kMaxExtentBytes)),
               LogicalBlock(file.sector, base) + i * kMaxExtentSectors);
  }
  StoreLE32(s + 172, 8 * n);
  SetTag(s, kFileEntry, static_cast<std::uint16_t>(udf_cpp::kFileEntryFixed - kTagSize + 8 * n), LogicalBlock(file.udf_sector, base));
  InitialzeTag(s);
}

void BuildFid(unsigned char* out, const CDImageFile& entry, bool parentEntry, std::uint32_t location,
              std::uint32_t base) {
  const std::size_t units = parentEntry ? 0 : std::min(entry.name.size(), kMaxFidUnits);
  const std::uint32_t length = FidLength(units);
  std::memset(out, 0, length);
  StoreLE16(out + 16, 1);
  out[18] = parentEntry ? 0x0A : (entry.IsDir() ? 0x02 : 0x00);
  out[19] = static_cast<unsigned char>(parentEntry ? 0 : 1 + 2 * units);
  SetLongAd(out + 20, kSectorSize, LogicalBlock(entry.udf_sector, base));
  if (!parentEntry) {
    out[38] = 16;
    for (std::size_t i = 0; i < units; ++i) StoreBE16(out + 39 + 2 * i, entry.name[i]);
  }
  SetTag(out, kFileIdentifierDescriptor, static_cast<std::uint16_t>(length - kTagSize), LogicalBlock(location, base));
  InitialzeTag(out);
}

void BuildFileSetDescriptor(unsigned char* s, const VolumeArea& area, std::uint32_t rootEntrySector) {
  std::memset(s, 0, kSectorSize);
  SetTimeStamp(s + 16, area.time);
  StoreLE16(s + 28, 3);
  StoreLE16(s + 30, 3);
  StoreLE32(s + 32, 1);
  StoreLE32(s + 36, 1);
  SetCharSet(s + 48);
  SetDString(s + 112, 128, *area.label);
  SetCharSet(s + 240);
  SetDString(s + 304, 32, *area.label);
  SetLongAd(s + 400, kSectorSize, LogicalBlock(rootEntrySector, area.partition_start));
  SetEntityId(s + 416, udf_cpp::kDomainId, true, true);
  SetTag(s, kFileSetDescriptor, udf_cpp::kFullSectorCrc, LogicalBlock(area.fsd_sector, area.partition_start));
  InitialzeTag(s);
}

void BuildVolumeDescriptor(unsigned char* s, const VolumeArea& area, std::uint32_t first, unsigned index) {
  std::memset(s, 0, kSectorSize);
  const std::uint32_t location = first + index;
  const std::uint32_t U = area.fsd_sector;
  switch (index) {
    case 0:
      StoreLE32(s + 16, 1);
      SetDString(s + 24, 32, *area.label);
      StoreLE16(s + 56, 1);
      StoreLE16(s + 58, 1);
      StoreLE16(s + 60, 2);
      StoreLE16(s + 62, 2);
      StoreLE32(s + 64, 1);
      StoreLE32(s + 68, 1);
      SetDString(s + 72, 128, area.volume_set_id);
      SetCharSet(s + 200);
      SetCharSet(s + 264);
      SetTimeStamp(s + 376, area.time);
      SetEntityId(s + 388, udf_cpp::kImplementationId, false);
      SetTag(s, kPrimaryVolumeDescriptor, udf_cpp::kFullSectorCrc, location);
      break;
    case 1:
      StoreLE32(s + 16, 2);
      SetEntityId(s + 20, "*UDF LV Info", true);
      SetCharSet(s + 52);
      SetDString(s + 116, 128, *area.label);
      SetEntityId(s + 352, udf_cpp::kImplementationId, false);
      SetTag(s, kImplementationUseVolumeDescriptor, udf_cpp::kFullSectorCrc, location);
      break;
    case 2:
      StoreLE32(s + 16, 3);
      StoreLE16(s + 20, 1);
      SetEntityId(s + 24, "+NSR02", false);
      StoreLE32(s + 184, 1);
      StoreLE32(s + 188, area.partition_start);
      StoreLE32(s + 192, U + 1 - area.partition_start);
      SetEntityId(s + 196, udf_cpp::kImplementationId, false);
      SetTag(s, kPartitionDescriptor, udf_cpp::kFullSectorCrc, location);
      break;
    case 3:
      StoreLE32(s + 16, 4);
      SetCharSet(s + 20);
      SetDString(s + 84, 128, *area.label);
      StoreLE32(s + 212, kSectorSize);
      SetEntityId(s + 216, udf_cpp::kDomainId, true, true);
      SetLongAd(s + 248, kSectorSize, LogicalBlock(U, area.partition_start));
      StoreLE32(s + 264, 6);
      StoreLE32(s + 268, 1);
      SetEntityId(s + 272, udf_cpp::kImplementationId, false);
      StoreLE32(s + 432, kSectorSize);
      StoreLE32(s + 436, U + 1);
      s[440] = 1;
      s[441] = 6;
      StoreLE16(s + 442, 1);
      SetTag(s, kLogicalVolumeDescriptor, 446 - kTagSize, location);
      break;
    case 4:
      StoreLE32(s + 16, 5);
      SetTag(s, kUnallocatedSpaceDescriptor, 8, location);
      break;
    case 5:
      SetTag(s, kTerminatingDescriptor, udf_cpp::kFullSectorCrc, location);
      break;
    default:
      return;  // the rest of the sequence's extent stays zero
  }
  InitialzeTag(s);
}

void BuildIntegrityDescriptor(unsigned char* s, const VolumeArea& area) {
  std::memset(s, 0, kSectorSize);
  const std::uint32_t U = area.fsd_sector;
  SetTimeStamp(s + 16, area.time);
  StoreLE32(s + 28, 1);
  StoreLE64(s + 40, U + 1);
  StoreLE32(s + 72, 1);
  StoreLE32(s + 76, 46);
  StoreLE32(s + 84, U + 1 - area.partition_start);
  SetEntityId(s + 88, udf_cpp::kImplementationId, false);
  StoreLE32(s + 120, area.files);
  StoreLE32(s + 124, area.directories);
  StoreLE16(s + 128, udf_cpp::kUdfRevision);
  StoreLE16(s + 130, udf_cpp::kUdfRevision);
  StoreLE16(s + 132, udf_cpp::kUdfRevision);
  SetTag(s, kLogicalVolumeIntegrityDescriptor, 134 - kTagSize, U + 1);
  InitialzeTag(s);
}

void BuildAnchor(unsigned char* s, std::uint32_t location, std::uint32_t fsdSector) {
  std::memset(s, 0, kSectorSize);
  StoreLE32(s + 16, 16 * kSectorSize);
  StoreLE32(s + 20, fsdSector + 2);
  StoreLE32(s + 24, 16 * kSectorSize);
  StoreLE32(s + 28, fsdSector + 18);
  SetTag(s, kAnchorVolumeDescriptorPointer, udf_cpp::kFullSectorCrc, location);
  InitialzeTag(s);
}

std::uint32_t SessionEnd(std::uint32_t sessionStart, std::uint32_t fsdSector) {
  const std::uint32_t planned = ((fsdSector + 34 - sessionStart) + 288) & ~std::uint32_t{31};
  return sessionStart + std::max(kMinSessionSectors, planned);
}

}  // namespace Udf

// ---------------------------------------------------------------------------
// The UDF area of directories and of the session

namespace udf_cpp { namespace {

// A child whose File Entry this session writes: every file but an old one
// whose entry is on the disc already (a directory writes its own).
bool NeedsFileEntry(const CDImageFile& child) {
  if (child.IsDir()) return false;
  if (child.Type() == kCDImageOldFile) return !static_cast<const CDImageOldFile&>(child).has_udf_entry;
  return true;
}

using CdImage::WriteSector;

// The partition's first sector: past the first anchor, or the lowest
// sector a File Entry or a file's data of an earlier session holds. A
// directory's area is always this session's, above every file's data.
std::uint32_t PartitionStart(const CDImageDir& root, std::uint32_t fsdSector) {
  std::uint32_t start = std::min(Udf::kPartitionStart, fsdSector);
  for (const CDImageDir* dir = &root; dir != nullptr; dir = dir->next_joliet) {
    for (const auto& child : dir->children) {
      if (child->IsDir()) continue;
      if (child->size > 0) start = std::min(start, child->sector);
      if (!NeedsFileEntry(*child)) start = std::min(start, child->udf_sector);
    }
  }
  return start;
}

} }  // namespace udf_cpp

std::uint32_t CDImageDir::AssignUdfSectors(std::uint32_t next) {
  udf_sector = next;
  udf_dir_size = Udf::FidLength(0);
  for (const auto& child : children) udf_dir_size += Udf::FidLength(child->name.size());
  next += 1 + static_cast<std::uint32_t>((udf_dir_size + Udf::kSectorSize - 1) / Udf::kSectorSize);
  for (const auto& child : children) {
    if (udf_cpp::NeedsFileEntry(*child)) child->udf_sector = next++;
  }
  return next;
}

void CDImageDir::WriteUdfDirectory(o_file* out, std::uint32_t partitionStart) {
  unsigned char entrySector[Udf::kSectorSize];
  Udf::BuildDirectoryEntry(entrySector, *this, partitionStart);
  if (!udf_cpp::WriteSector(out, entrySector)) return;

  // Descriptors cross sector boundaries: two sectors of room, the first
  // written as soon as a descriptor runs past it.
  unsigned char buffer[2 * Udf::kSectorSize] = {};
  std::size_t used = 0;
  std::uint32_t current = udf_sector + 1;
  auto put = [&](const CDImageFile& entry, bool parentEntry) {
    const std::uint32_t length = Udf::FidLength(parentEntry ? 0 : entry.name.size());
    const std::uint32_t location = current + static_cast<std::uint32_t>(used / Udf::kSectorSize);
    Udf::BuildFid(buffer + used, entry, parentEntry, location, partitionStart);
    used += length;
    if (used > Udf::kSectorSize) {
      if (!udf_cpp::WriteSector(out, buffer)) return false;
      std::memmove(buffer, buffer + Udf::kSectorSize, used - Udf::kSectorSize);
      std::memset(buffer + (used - Udf::kSectorSize), 0, 2 * Udf::kSectorSize - (used - Udf::kSectorSize));
      used -= Udf::kSectorSize;
      ++current;
    }
    return true;
  };
  if (!put(*parent, true)) return;
  for (const auto& child : children) {
    if (!put(*child, false)) return;
  }
  if (!udf_cpp::WriteSector(out, buffer)) return;

  for (const auto& child : children) {
    if (!udf_cpp::NeedsFileEntry(*child)) continue;
    Udf::BuildFileEntry(entrySector, *child, partitionStart);
    if (!udf_cpp::WriteSector(out, entrySector)) return;
    if (child->Type() == kCDImageOldFile) static_cast<CDImageOldFile&>(*child).has_udf_entry = true;
  }
}

void CDImageBuilderISO::WriteUdfStructures(o_file* out, std::uint32_t session_start, std::uint32_t fsd_sector) {
  Udf::VolumeArea area{};
  area.fsd_sector = fsd_sector;
  area.partition_start = udf_cpp::PartitionStart(*root, fsd_sector);
  area.label = &volume_label;
  area.time = root->time;
  for (CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_joliet) {
    dir->WriteUdfDirectory(out, area.partition_start);
    if (out->IsErrorPending()) {
      SetError(out->GetError());
      return;
    }
    area.files += dir->FileCount();
    ++area.directories;
  }
  std::uint32_t words[2] = {};
  (void)Randomize(words, sizeof words, false);
  char id[17];
  std::snprintf(id, sizeof id, "%08X%08X", words[0], words[1]);
  area.volume_set_id = id;

  unsigned char sector[Udf::kSectorSize];
  Udf::BuildFileSetDescriptor(sector, area, root->udf_sector);
  if (!udf_cpp::WriteSector(out, sector)) return;
  // The integrity descriptor comes before both sequences: readers that
  // measure the volume by its sequences and partition (7-Zip) then find
  // only zeros and anchors after it.
  Udf::BuildIntegrityDescriptor(sector, area);
  if (!udf_cpp::WriteSector(out, sector)) return;
  for (std::uint32_t first : {fsd_sector + 2, fsd_sector + 18}) {
    for (unsigned index = 0; index < 16; ++index) {
      Udf::BuildVolumeDescriptor(sector, area, first, index);
      if (!udf_cpp::WriteSector(out, sector)) return;
    }
  }
  // With the first anchor at sector 256 of the session, the session's last
  // sector holds the second; otherwise every sector up to the end is one,
  // so that N and N - 256 are anchors wherever a reader puts N.
  const std::uint32_t end = Udf::SessionEnd(session_start, fsd_sector);
  for (std::uint32_t anchor = fsd_sector + 34; anchor < end; ++anchor) {
    if (udf_first_anchor && anchor + 1 < end)
      std::memset(sector, 0, sizeof sector);
    else
      Udf::BuildAnchor(sector, anchor, fsd_sector);
    if (!udf_cpp::WriteSector(out, sector)) return;
  }
  session_sectors = end - session_start;
}
