#include "fdisk/gpt_table.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/text_table.h"
#include "fdisk/stddisk.h"

namespace {

unsigned long long GetLe(const unsigned char* p, int n) {
  unsigned long long v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void PutLe(unsigned char* p, int n, unsigned long long v) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Offsets of the header fields.
constexpr unsigned int kOffRevision = 8;
constexpr unsigned int kOffHeaderSize = 12;
constexpr unsigned int kOffHeaderCrc = 16;
constexpr unsigned int kOffReserved = 20;
constexpr unsigned int kOffMyLba = 24;
constexpr unsigned int kOffAlternateLba = 32;
constexpr unsigned int kOffFirstUsable = 40;
constexpr unsigned int kOffLastUsable = 48;
constexpr unsigned int kOffDiskGuid = 56;
constexpr unsigned int kOffEntryLba = 72;
constexpr unsigned int kOffEntryCount = 80;
constexpr unsigned int kOffEntrySize = 84;
constexpr unsigned int kOffArrayCrc = 88;
static_assert(kOffArrayCrc + 4 == kGptHeaderSize);

// Offsets inside one entry.
constexpr unsigned int kOffEntryType = 0;
constexpr unsigned int kOffEntryUnique = 16;
constexpr unsigned int kOffEntryFirst = 32;
constexpr unsigned int kOffEntryLast = 40;
constexpr unsigned int kOffEntryAttributes = 48;
constexpr unsigned int kOffEntryName = 56;
static_assert(kOffEntryName + 2 * kGptNameUnits == kGptEntrySize);

unsigned int Crc32(const unsigned char* data, unsigned long long length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    const uInt piece = length > 0x40000000ull ? 0x40000000u : static_cast<uInt>(length);
    crc = crc32(crc, data, piece);
    data += piece;
    length -= piece;
  }
  return static_cast<unsigned int>(crc);
}

unsigned int HeaderCrc(const unsigned char* header) {
  unsigned char copy[kGptHeaderSize];
  std::memcpy(copy, header, kGptHeaderSize);
  PutLe(copy + kOffHeaderCrc, 4, 0);
  return Crc32(copy, kGptHeaderSize);
}

// A zero-filled buffer of whole sectors, aligned for direct transfers.
class SectorBuffer {
 public:
  SectorBuffer(unsigned long long sectors, unsigned int sectorSize) : m_size(sectors * sectorSize) {
    const unsigned long long rounded = (m_size + 4095) & ~4095ull;
    m_data = static_cast<unsigned char*>(std::aligned_alloc(4096, rounded ? rounded : 4096));
    if (m_data) std::memset(m_data, 0, rounded ? rounded : 4096);
  }
  ~SectorBuffer() { std::free(m_data); }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  unsigned char* Data() const { return m_data; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  unsigned long long m_size;
  unsigned char* m_data = nullptr;
};

Common::Error OutOfMemory() { return Common::OutOfMemoryError(); }

bool IsPowerOfTwo(unsigned long long v) { return v != 0 && (v & (v - 1)) == 0; }

FdiskGuid G(const char* text) {
  FdiskGuid g;
  (void)Common::Text2Guid(g, text);
  return g;
}

struct TypeGuids {
  FdiskGuid efiSystem = G("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  FdiskGuid mbrScheme = G("024DEE41-33E7-11D3-9D69-0008C781F39F");
  FdiskGuid msReserved = G("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  FdiskGuid basicData = G("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  FdiskGuid ldmMetaData = G("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  FdiskGuid ldmData = G("AF9B60A0-1431-4F62-BC68-3311714A69AD");
  FdiskGuid winRecovery = G("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  FdiskGuid linuxRaid = G("A19D880F-05FC-4D3B-A006-743F0F84911E");
  FdiskGuid linuxSwap = G("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
  FdiskGuid linuxLvm = G("E6D6D379-F507-44C2-A23C-238F2A3DF928");
  FdiskGuid linuxReserved = G("8DA63339-0007-60C0-C436-083AC8230908");
  std::vector<FdiskGuid> apple;
  std::vector<FdiskGuid> freeBsd;
  FdiskGuid freeBsdData = G("516E7CB4-6ECF-11D6-8FF8-00022D09712B");
  std::vector<FdiskGuid> hpUx;
  FdiskGuid solarisBoot = G("6A82CB45-1DD2-11B2-99A6-080020736631");
  std::vector<FdiskGuid> solaris;
  FdiskGuid ibmGpfs = G("37AFFC90-EF7D-4e96-91C3-2D7AE055B174");
  std::vector<FdiskGuid> netBsd;
  FdiskGuid safenook = G("0311FC50-01CA-4725-AD77-9ADBB20ACE98");
  FdiskGuid biosBoot = G("21686148-6449-6E6F-744E-656564454649");
  FdiskGuid appleHfs = G("48465300-0000-11AA-AA11-00306543ECAC");

  TypeGuids() {
    for (const char* t : {"48465300-0000-11AA-AA11-00306543ECAC", "55465300-0000-11AA-AA11-00306543ECAC",
                          "6A898CC3-1DD2-11B2-99A6-080020736631", "52414944-0000-11AA-AA11-00306543ECAC",
                          "52414944-5F4F-11AA-AA11-00306543ECAC", "426F6F74-0000-11AA-AA11-00306543ECAC",
                          "4C616265-6C00-11AA-AA11-00306543ECAC", "5265636F-7665-11AA-AA11-00306543ECAC"})
      apple.push_back(G(t));
    for (const char* t : {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "516E7CB4-6ECF-11D6-8FF8-00022D09712B",
                          "516E7CB5-6ECF-11D6-8FF8-00022D09712B", "516E7CB6-6ECF-11D6-8FF8-00022D09712B",
                          "516E7CB8-6ECF-11D6-8FF8-00022D09712B", "516E7CBA-6ECF-11D6-8FF8-00022D09712B"})
      freeBsd.push_back(G(t));
    for (const char* t : {"75894C1E-3AEB-11D3-B7C1-7B03A0000000", "E2A1E728-32E3-11D6-A682-7B03A0000000"})
      hpUx.push_back(G(t));
    for (const char* t : {"6A85CF4D", "6A87C46F", "6A8B642B", "6A8EF2E9", "6A90BA39", "6A9283A5", "6A945A3B",
                          "6A9630D1", "6A980767", "6A96237F", "6A8D2AC7"})
      solaris.push_back(G((std::string(t) + "-1DD2-11B2-99A6-080020736631").c_str()));
    for (const char* t : {"49F48D32-B10E-11DC-B99B-0019D1879648", "49F48D5A-B10E-11DC-B99B-0019D1879648",
                          "49F48D82-B10E-11DC-B99B-0019D1879648", "49F48DAA-B10E-11DC-B99B-0019D1879648",
                          "2DB519C4-B10F-11DC-B99B-0019D1879648", "2DB519EC-B10F-11DC-B99B-0019D1879648"})
      netBsd.push_back(G(t));
  }
};

const TypeGuids& Types() {
  static const TypeGuids types;
  return types;
}

bool In(const std::vector<FdiskGuid>& group, const FdiskGuid& g) {
  for (const FdiskGuid& member : group)
    if (member == g) return true;
  return false;
}

}  // namespace

unsigned long long GptArraySectors(unsigned long long count, unsigned int sectorSize) {
  if (sectorSize == 0) return 0;
  const unsigned long long bytes = count * kGptEntrySize;
  return (bytes + sectorSize - 1) / sectorSize;
}

std::unique_ptr<GptTableHeader> ReadGptTable(stddisk& disk, unsigned long long lba, unsigned int& status,
                                             Common::Error& error, FdiskGuid& ldmDiskGuid) {
  status = 0;
  error = Common::Error();
  const unsigned int s = disk.GetSectorSize();
  const unsigned long long last = disk.GetMaxAbsSector();
  if (s < kGptHeaderSize || lba > last) {
    status = kGptStatusInvalid;
    return nullptr;
  }
  SectorBuffer sector(1, s);
  if (!sector) {
    status = kGptStatusReadFailed;
    error = OutOfMemory();
    return nullptr;
  }
  error = disk.IoOp(Fdisk::DiskOpRead, lba, sector.Data(), 1);
  if (error.Failed()) {
    status = kGptStatusReadFailed;
    return nullptr;
  }
  const unsigned char* h = sector.Data();
  auto fail = [&status](unsigned int code) {
    status = code;
    return nullptr;
  };

  if (std::memcmp(h, "EFI PART", 8) != 0) return fail(kGptStatusInvalid);
  if (GetLe(h + kOffRevision, 4) != kGptRevision) return fail(kGptStatusVariant);
  const unsigned long long headerSize = GetLe(h + kOffHeaderSize, 4);
  if (headerSize != kGptHeaderSize)
    return fail(headerSize > kGptHeaderSize && headerSize <= s ? kGptStatusVariant : kGptStatusInvalid);
  if (HeaderCrc(h) != GetLe(h + kOffHeaderCrc, 4)) return fail(kGptStatusInvalid);
  if (GetLe(h + kOffReserved, 4) != 0) return fail(kGptStatusVariant);
  if (GetLe(h + kOffMyLba, 8) != lba) return fail(kGptStatusInvalid);
  const unsigned long long entrySize = GetLe(h + kOffEntrySize, 4);
  if (entrySize != kGptEntrySize)
    return fail(entrySize > 127 && IsPowerOfTwo(entrySize) ? kGptStatusVariant : kGptStatusInvalid);

  const bool primary = lba == 1;
  const unsigned long long alternate = GetLe(h + kOffAlternateLba, 8);
  const unsigned long long entryLba = GetLe(h + kOffEntryLba, 8);
  const unsigned long long firstUsable = GetLe(h + kOffFirstUsable, 8);
  const unsigned long long lastUsable = GetLe(h + kOffLastUsable, 8);
  const unsigned long long count = GetLe(h + kOffEntryCount, 4);
  if (!primary && alternate != 1) return fail(kGptStatusInvalid);
  const unsigned long long m = primary ? entryLba : 2;
  const unsigned long long A = primary ? lastUsable + 1 : entryLba;
  const unsigned long long H = primary ? alternate : lba;

  // The entry array: all sizes in 64 bits, each bounded before it is used.
  const unsigned long long bytes = count * kGptEntrySize;
  if (bytes < kGptMinArrayBytes || bytes > kGptMaxArrayBytes || m <= 1) return fail(kGptStatusInvalid);
  const unsigned long long v = GptArraySectors(count, s);
  if (m > last || v > last - m || m + v > firstUsable || firstUsable > lastUsable || lastUsable > last)
    return fail(kGptStatusInvalid);

  const bool inconsistent = A <= lastUsable || A > last || v > last - A || H < A + v || H > last;
  unsigned long long boundary = 0;
  if (inconsistent) {
    if (!primary) return fail(kGptStatusInvalid);
    if (last < v + 1) return fail(kGptStatusInvalid);
    boundary = last - v - 1;
  }
  if (entryLba == 0 || last - v < entryLba - 1) return fail(kGptStatusInvalid);

  SectorBuffer array(v, s);
  if (!array) {
    status = kGptStatusReadFailed;
    error = OutOfMemory();
    return nullptr;
  }
  error = disk.IoOp(Fdisk::DiskOpRead, entryLba, array.Data(), v);
  if (error.Failed()) {
    status = kGptStatusReadFailed;
    return nullptr;
  }
  if (Crc32(array.Data(), bytes) != GetLe(h + kOffArrayCrc, 4)) return fail(kGptStatusInvalid);

  const FdiskGuid diskGuid = FdiskGuid::FromBytes(h + kOffDiskGuid);
  for (unsigned long long i = 0; i < count; ++i) {
    if (FdiskGuid::FromBytes(array.Data() + i * kGptEntrySize + kOffEntryType) == Types().ldmData) {
      ldmDiskGuid = diskGuid;
      return fail(kGptStatusLdm);
    }
  }

  auto header = std::make_unique<GptTableHeader>();
  header->backupHeaderSector = H;
  header->firstUsable = firstUsable;
  header->lastUsable = lastUsable;
  header->backupBoundary = boundary;
  header->diskGuid = diskGuid;
  header->entryCount = static_cast<unsigned int>(count);
  header->arrayLength = static_cast<unsigned int>(v);
  header->entries.resize(count);
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned char* e = array.Data() + i * kGptEntrySize;
    GptTableEntry& entry = header->entries[i];
    entry.type = FdiskGuid::FromBytes(e + kOffEntryType);
    // An entry is in use exactly when its type is not zero, whatever its
    // other bytes hold (as the kernel and the tools read it).
    entry.used = IsGptTypeEmpty(entry.type) ? 0 : 1;
    entry.unique = FdiskGuid::FromBytes(e + kOffEntryUnique);
    entry.firstLba = GetLe(e + kOffEntryFirst, 8);
    entry.lastLba = GetLe(e + kOffEntryLast, 8);
    entry.attributes = GetLe(e + kOffEntryAttributes, 8);
    for (unsigned int u = 0; u < kGptNameUnits; ++u) {
      const auto unit = static_cast<char16_t>(GetLe(e + kOffEntryName + 2 * u, 2));
      if (unit == 0) break;
      entry.name.push_back(unit);
    }
  }
  return header;
}

Common::Error WriteGptTable(stddisk& disk, unsigned long long lba, const GptTableHeader& header) {
  const unsigned int s = disk.GetSectorSize();
  const unsigned long long last = disk.GetMaxAbsSector();
  const bool primary = lba == 1;
  const unsigned long long v = GptArraySectors(header.entryCount, s);
  const unsigned long long bytes = static_cast<unsigned long long>(header.entryCount) * kGptEntrySize;
  const unsigned long long entryLba = primary ? 2 : header.lastUsable + 1;
  // Neither copy may name or take sectors the disk does not have.
  if (s < kGptHeaderSize || lba > last || (primary && header.backupHeaderSector > last) || entryLba > last ||
      v > last - entryLba + 1) {
    return Common::Error(COMMON_LOCATION, kGptBackupBeyondDiskCode, TEXT_FDISK_ERROR_GPT_BACKUP_BEYOND_DISK);
  }
  if (bytes > kGptMaxArrayBytes || header.entries.size() < header.entryCount)
    return Common::Error(COMMON_LOCATION, kGptBackupBeyondDiskCode, TEXT_FDISK_ERROR_GPT_BACKUP_BEYOND_DISK);

  SectorBuffer array(v, s);
  SectorBuffer sector(1, s);
  if (!array || !sector) return OutOfMemory();
  for (unsigned int i = 0; i < header.entryCount; ++i) {
    const GptTableEntry& entry = header.entries[i];
    unsigned char* e = array.Data() + static_cast<unsigned long long>(i) * kGptEntrySize;
    std::memcpy(e + kOffEntryType, entry.type.Bytes(), 16);
    std::memcpy(e + kOffEntryUnique, entry.unique.Bytes(), 16);
    PutLe(e + kOffEntryFirst, 8, entry.firstLba);
    PutLe(e + kOffEntryLast, 8, entry.lastLba);
    PutLe(e + kOffEntryAttributes, 8, entry.attributes);
    // The name always ends with a zero unit.
    for (unsigned int u = 0; u + 1 < kGptNameUnits && u < entry.name.size(); ++u)
      PutLe(e + kOffEntryName + 2 * u, 2, entry.name[u]);
  }

  unsigned char* h = sector.Data();
  std::memcpy(h, "EFI PART", 8);
  PutLe(h + kOffRevision, 4, kGptRevision);
  PutLe(h + kOffHeaderSize, 4, kGptHeaderSize);
  PutLe(h + kOffMyLba, 8, lba);
  PutLe(h + kOffAlternateLba, 8, primary ? header.backupHeaderSector : 1);
  PutLe(h + kOffFirstUsable, 8, header.firstUsable);
  PutLe(h + kOffLastUsable, 8, header.lastUsable);
  std::memcpy(h + kOffDiskGuid, header.diskGuid.Bytes(), 16);
  PutLe(h + kOffEntryLba, 8, entryLba);
  PutLe(h + kOffEntryCount, 4, header.entryCount);
  PutLe(h + kOffEntrySize, 4, kGptEntrySize);
  PutLe(h + kOffArrayCrc, 4, Crc32(array.Data(), bytes));
  PutLe(h + kOffHeaderCrc, 4, HeaderCrc(h));

  Common::Error error = disk.IoOp(Fdisk::DiskOpWrite, lba, h, 1);
  if (error.Failed()) return error;
  return disk.IoOp(Fdisk::DiskOpWrite, entryLba, array.Data(), v);
}

FdiskGuid GetGptTypeByMbr(unsigned char type) {
  const TypeGuids& t = Types();
  switch (type) {
    case 0x27: return t.winRecovery;
    case 0x42: return t.ldmMetaData;
    case 0x82: return t.linuxSwap;
    case 0x8E: return t.linuxLvm;
    case 0xA5: return t.freeBsdData;
    case 0xAF: return t.appleHfs;
    case 0xBC: return t.safenook;
    case 0xBE: return t.solarisBoot;
    case 0xEF: return t.efiSystem;
    case 0xFD: return t.linuxRaid;
    default: return t.basicData;
  }
}

unsigned char GetMbrTypeByGpt(const FdiskGuid& g) {
  const TypeGuids& t = Types();
  if (g == t.efiSystem) return 0xEF;
  if (g == t.mbrScheme) return 0x07;
  if (g.IsNull()) return 0x00;
  if (g == t.msReserved || g == t.basicData) return 0x07;
  if (g == t.ldmMetaData || g == t.ldmData) return 0x42;
  if (g == t.winRecovery) return 0x27;
  if (g == t.linuxRaid) return 0xFD;
  if (g == t.linuxSwap) return 0x82;
  if (g == t.linuxLvm) return 0x8E;
  if (g == t.linuxReserved) return 0x83;
  if (In(t.apple, g)) return 0xAF;
  if (In(t.freeBsd, g)) return 0xA5;
  if (In(t.hpUx, g)) return 0x07;
  if (g == t.solarisBoot) return 0xBE;
  if (In(t.solaris, g)) return 0x82;
  if (g == t.ibmGpfs) return 0x07;
  if (In(t.netBsd, g)) return 0xA5;
  if (g == t.safenook) return 0xBC;
  if (g == t.biosBoot) return 0x0B;
  return 0x07;
}

bool IsGptTypeEmpty(const FdiskGuid& g) { return g.IsNull(); }
bool IsGptTypeLdm(const FdiskGuid& g) { return g == Types().ldmData; }
bool IsGptTypeLdmMetaData(const FdiskGuid& g) { return g == Types().ldmMetaData; }
bool IsGptTypeGeneral(const FdiskGuid& g) { return g == Types().basicData; }
bool IsGptTypeReserved(const FdiskGuid& g) { return g == Types().msReserved; }
bool IsGptTypeValid(const FdiskGuid& g) { return !IsGptTypeEmpty(g) && !IsGptTypeLdm(g) && !IsGptTypeReserved(g); }
bool IsGptTypeSpecial(const FdiskGuid& g) { return IsGptTypeLdmMetaData(g) || IsGptTypeReserved(g); }

FdiskGuid GptTypeMsReserved() { return Types().msReserved; }
FdiskGuid GptTypeBasicData() { return Types().basicData; }
FdiskGuid GptTypeEfiSystem() { return Types().efiSystem; }
FdiskGuid GptTypeLdmData() { return Types().ldmData; }
