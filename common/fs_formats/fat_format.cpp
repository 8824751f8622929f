#include "common/fs_formats/fat_format.h"

#include <cstring>

#include "common/text.h"

namespace resizer {

BootSectorFields BootSectorFields::DecodeFrom(const unsigned char (&sector)[kBootSectorBytes]) {
  RawBootSector raw;
  std::memcpy(&raw, sector, sizeof raw);
  BootSectorFields f;
  f.jump = raw.jump[0];
  f.bytesPerSector = Common::LoadLE16(raw.bytesPerSector);
  f.sectorsPerCluster = raw.sectorsPerCluster;
  f.reservedSectors = Common::LoadLE16(raw.reservedSectors);
  f.fatCount = static_cast<signed char>(raw.fatCount);
  f.rootEntries = Common::LoadLE16(raw.rootEntries);
  f.totalSectors16 = Common::LoadLE16(raw.totalSectors16);
  f.fatSectors16 = Common::LoadLE16(raw.fatSectors16);
  f.totalSectors32 = Common::LoadLE32(raw.totalSectors32);
  f.signature = Common::LoadLE16(raw.signature);
  f.serial16 = Common::LoadLE32(raw.ext.fat16.serial);
  f.fatSectors32 = Common::LoadLE32(raw.ext.fat32.fatSectors32);
  f.extendedFlags = Common::LoadLE16(raw.ext.fat32.extendedFlags);
  f.version = Common::LoadLE16(raw.ext.fat32.version);
  f.rootCluster = Common::LoadLE32(raw.ext.fat32.rootCluster);
  f.serial32 = Common::LoadLE32(raw.ext.fat32.serial);
  return f;
}

unsigned long long FATSectorsFor(unsigned long long clusters, unsigned int width, unsigned int sectorSize) {
  const unsigned long long entries = clusters + 2;
  if (width == 32) return (entries + sectorSize / 4 - 1) / (sectorSize / 4);
  const unsigned long long k = width == 12 ? 3 : 4;
  return (entries * k + 2ull * sectorSize - 1) / (2ull * sectorSize);
}

unsigned long long ClustersInFAT(unsigned long long fatSectors, unsigned int width, unsigned int sectorSize) {
  unsigned long long entries = 0;
  if (width == 32)
    entries = fatSectors * (sectorSize / 4);
  else
    entries = 2ull * fatSectors * sectorSize / (width == 12 ? 3 : 4);
  return entries < 2 ? 0 : entries - 2;
}

bool ReservedFATEntriesValid(const unsigned char* fat, unsigned int width) {
  switch (width) {
    case 12:
      return fat[0] >= 0xF0 && fat[1] == 0xFF && fat[2] == 0xFF;
    case 16:
      return Common::LoadLE16(fat) >= 0xFFF0 && Common::LoadLE16(fat + 2) == 0xFFFF;
    default:
      return (Common::LoadLE32(fat) & 0x0FFFFFF0) == 0x0FFFFFF0 &&
             (Common::LoadLE32(fat + 4) & 0x0FFFFFFF) == 0x0FFFFFFF;
  }
}

bool FATDirectoryEntry::NameIs(const char (&text)[12]) const { return std::memcmp(name, text, 11) == 0; }

unsigned char LFNChecksum(const unsigned char* name) {
  unsigned char sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

unsigned int LFNRecordCount(const FATDirectoryEntry* entries, unsigned int available) {
  if (available == 0) return 0;
  const FATDirectoryEntry& first = entries[0];
  const unsigned char ordinal = first.name[0];
  if ((ordinal & 0x40) == 0 || (ordinal & 0x80) != 0 || first.ClusterLow() != 0) return 0;
  const unsigned int n = ordinal & 0x3F;
  if (n < 1 || n > 20 || n + 1 > available) return 0;
  const unsigned char checksum = first.creationHundredths;
  for (unsigned int i = 1; i < n; ++i) {
    const FATDirectoryEntry& e = entries[i];
    if (e.name[0] != n - i || !e.IsLongName() || e.ClusterLow() != 0 || e.creationHundredths != checksum)
      return 0;
  }
  const FATDirectoryEntry& shortEntry = entries[n];
  if (shortEntry.IsEnd() || shortEntry.IsDeleted() || shortEntry.IsLabel()) return 0;
  if (LFNChecksum(shortEntry.name) != checksum) return 0;
  return n;
}

void ShortNameText(const FATDirectoryEntry& entry, char (&text)[13]) {
  unsigned int n = 0;
  unsigned int baseEnd = 8;
  while (baseEnd > 0 && entry.name[baseEnd - 1] == ' ') --baseEnd;
  for (unsigned int i = 0; i < baseEnd; ++i) text[n++] = static_cast<char>(entry.name[i]);
  unsigned int extEnd = 11;
  while (extEnd > 8 && entry.name[extEnd - 1] == ' ') --extEnd;
  if (extEnd > 8) {
    text[n++] = '.';
    for (unsigned int i = 8; i < extEnd; ++i) text[n++] = static_cast<char>(entry.name[i]);
  }
  text[n] = 0;
}

namespace fat_format_cpp { namespace {

bool ShortNamePart(const unsigned char* bytes, unsigned int length, bool lower, Common::WString& out) {
  while (length > 0 && bytes[length - 1] == ' ') --length;
  out.clear();
  if (length == 0) return true;
  if (!Common::ConvertFromOemCP(out, reinterpret_cast<const char*>(bytes), length)) {
    out.clear();
    return false;
  }
  return !lower || Common::ConvertToLowerCase(out);
}

} }  // namespace fat_format_cpp

bool ShortNameOemText(const FATDirectoryEntry& entry, Common::WString& out) {
  unsigned char base[8];
  std::memcpy(base, entry.name, sizeof base);
  // 0xE5 marks a deleted entry, so a name that begins with it stores 0x05.
  if (base[0] == 0x05) base[0] = FATDirectoryEntry::kDeleted;
  Common::WString extension;
  const bool baseRead = fat_format_cpp::ShortNamePart(base, 8, (entry.reserved & kLowerCaseBase) != 0, out);
  const bool extensionRead =
      fat_format_cpp::ShortNamePart(entry.name + 8, 3, (entry.reserved & kLowerCaseExtension) != 0, extension);
  if (!extension.empty()) {
    out.push_back('.');
    out += extension;
  }
  return baseRead && extensionRead;
}

void PackDosTime(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute,
                 unsigned int second, unsigned short& time, unsigned short& date) {
  if (year < 1980) year = 1980;
  if (year > 2107) year = 2107;
  time = static_cast<unsigned short>(hour * 2048 + minute * 32 + second / 2);
  date = static_cast<unsigned short>((year - 1980) * 512 + month * 32 + day);
}

}  // namespace resizer
