#include "fdisk/gpt_table.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/aligned_buffer.h"
#include "common/text_table.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/gpt/gpt_format.h"

namespace gpt_table_cpp { namespace {

namespace Gpt = Fdisk::Gpt;

// Sector buffers for direct transfers: aligned for any sector size in use.
constexpr std::size_t kSectorAlignment = 4096;

Common::Error OutOfMemory() { return Common::OutOfMemoryError(); }

FdiskGuid G(const char* text) {
  FdiskGuid g;
  (void)Common::Text2Guid(g, text);
  return g;
}

struct TypeGuids {
  FdiskGuid efiSystem = Gpt::GuidEfiSystem();
  FdiskGuid mbrScheme = Gpt::GuidMbrScheme();
  FdiskGuid msReserved = Gpt::GuidMicrosoftReserved();
  FdiskGuid basicData = Gpt::GuidBasicData();
  FdiskGuid ldmMetaData = Gpt::GuidLdmMetadata();
  FdiskGuid ldmData = Gpt::GuidLdmData();
  FdiskGuid winRecovery = G("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  FdiskGuid linuxRaid = G("A19D880F-05FC-4D3B-A006-743F0F84911E");
  FdiskGuid linuxSwap = G("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
  FdiskGuid linuxLvm = G("E6D6D379-F507-44C2-A23C-238F2A3DF928");
  FdiskGuid linuxReserved = G("8DA63339-0007-60C0-C436-083AC8230908");
  FdiskGuid linuxData = G("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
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

} }  // namespace gpt_table_cpp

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
  Common::AlignedBuffer sector;
  if (sector.Allocate(s, gpt_table_cpp::kSectorAlignment) != Common::AlignedBuffer::Result::kDone) {
    status = kGptStatusReadFailed;
    error = gpt_table_cpp::OutOfMemory();
    return nullptr;
  }
  error = disk.IoOp(Fdisk::DiskOpRead, lba, sector.Data(), 1);
  if (error.Failed()) {
    status = kGptStatusReadFailed;
    return nullptr;
  }
  auto fail = [&status](unsigned int code) {
    status = code;
    return nullptr;
  };

  // The published rules first, then what this model takes (both policies
  // stand in the format's codec).
  gpt_table_cpp::Gpt::PartitionTableHeader h;
  switch (gpt_table_cpp::Gpt::CheckHeader(sector.Span(), lba, h)) {
    case gpt_table_cpp::Gpt::HeaderCheck::kValid:
      break;
    case gpt_table_cpp::Gpt::HeaderCheck::kBadRevision:
      return fail(kGptStatusVariant);
    default:
      return fail(kGptStatusInvalid);
  }
  switch (gpt_table_cpp::Gpt::ClassicHeaderPolicy(h)) {
    case gpt_table_cpp::Gpt::HeaderVerdict::kAccept:
      break;
    case gpt_table_cpp::Gpt::HeaderVerdict::kVariant:
      return fail(kGptStatusVariant);
    case gpt_table_cpp::Gpt::HeaderVerdict::kInvalid:
      return fail(kGptStatusInvalid);
  }

  const bool primary = lba == 1;
  const unsigned long long alternate = h.GetAlternateLBA();
  const unsigned long long entryLba = h.GetPartitionEntryLBA();
  const unsigned long long firstUsable = h.GetFirstUsableLBA();
  const unsigned long long lastUsable = h.GetLastUsableLBA();
  const unsigned long long count = h.GetNumberOfPartitionEntries();
  if (!primary && alternate != 1) return fail(kGptStatusInvalid);
  const unsigned long long m = primary ? entryLba : 2;
  const unsigned long long A = primary ? lastUsable + 1 : entryLba;
  const unsigned long long H = primary ? alternate : lba;

  // The entry array: all sizes in 64 bits, each bounded before it is used
  // (the policy has bounded the array's bytes).
  const unsigned long long bytes = count * kGptEntrySize;
  if (m <= 1) return fail(kGptStatusInvalid);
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

  Common::AlignedBuffer array;
  if (array.Allocate(v * s, gpt_table_cpp::kSectorAlignment) != Common::AlignedBuffer::Result::kDone) {
    status = kGptStatusReadFailed;
    error = gpt_table_cpp::OutOfMemory();
    return nullptr;
  }
  error = disk.IoOp(Fdisk::DiskOpRead, entryLba, array.Data(), v);
  if (error.Failed()) {
    status = kGptStatusReadFailed;
    return nullptr;
  }
  if (gpt_table_cpp::Gpt::Crc32(array.Data(), bytes) != h.GetPartitionEntryArrayCRC32()) return fail(kGptStatusInvalid);

  std::vector<gpt_table_cpp::Gpt::SmartPartitionEntry> decoded(count);
  for (unsigned long long i = 0; i < count; ++i) {
    if (!decoded[i].DecodeFrom(array.Span().subspan(i * kGptEntrySize))) return fail(kGptStatusInvalid);
  }
  const FdiskGuid diskGuid = h.GetDiskGUID();
  for (const gpt_table_cpp::Gpt::SmartPartitionEntry& e : decoded) {
    if (e.GetPartitionTypeGUID() == gpt_table_cpp::Types().ldmData) {
      ldmDiskGuid = diskGuid;
      return fail(kGptStatusLdm);
    }
  }

  auto header = std::make_unique<GptTableHeader>();
  header->backupHeaderSector = H;
  header->firstUsable = firstUsable;
  header->lastUsable = lastUsable;
  header->backupBoundary = boundary;
  header->primaryArrayLba = m;
  header->diskGuid = diskGuid;
  header->entryCount = static_cast<unsigned int>(count);
  header->arrayLength = static_cast<unsigned int>(v);
  header->entries.resize(count);
  for (unsigned long long i = 0; i < count; ++i) {
    const gpt_table_cpp::Gpt::SmartPartitionEntry& e = decoded[i];
    GptTableEntry& entry = header->entries[i];
    entry.type = e.GetPartitionTypeGUID();
    // An entry is in use exactly when its type is not zero, whatever its
    // other bytes hold (as the kernel and the tools read it).
    entry.used = IsGptTypeEmpty(entry.type) ? 0 : 1;
    entry.unique = e.GetUniquePartitionGUID();
    entry.firstLba = e.GetStartingLBA();
    entry.lastLba = e.GetEndingLBA();
    entry.attributes = e.GetAttributes();
    const Common::WString name = e.GetName();
    entry.name.assign(name.begin(), name.end());
  }
  return header;
}

Common::Error EncodeGptTable(unsigned int s, unsigned long long last, unsigned long long lba,
                             const GptTableHeader& header, EncodedGptCopy& out) {
  const bool primary = lba == 1;
  const unsigned long long v = GptArraySectors(header.entryCount, s);
  const unsigned long long bytes = static_cast<unsigned long long>(header.entryCount) * kGptEntrySize;
  const unsigned long long m = header.primaryArrayLba;
  const bool kept = m > 2 && m <= last && v <= last - m && m + v <= header.firstUsable;
  const unsigned long long entryLba = primary ? (kept ? m : 2) : header.lastUsable + 1;
  // Neither copy may name or take sectors the disk does not have.
  if (s < kGptHeaderSize || lba > last || (primary && header.backupHeaderSector > last) || entryLba > last ||
      v > last - entryLba + 1) {
    return Common::Error(COMMON_LOCATION, kGptBackupBeyondDiskCode, TEXT_FDISK_ERROR_GPT_BACKUP_BEYOND_DISK);
  }
  if (bytes > kGptMaxArrayBytes || header.entries.size() < header.entryCount)
    return Common::Error(COMMON_LOCATION, kGptEntryArrayInvalidCode, TEXT_FDISK_ERROR_GPT_ENTRY_ARRAY_INVALID);

  if (out.array.Allocate(v * s, gpt_table_cpp::kSectorAlignment) != Common::AlignedBuffer::Result::kDone ||
      out.header.Allocate(s, gpt_table_cpp::kSectorAlignment) != Common::AlignedBuffer::Result::kDone)
    return gpt_table_cpp::OutOfMemory();
  for (unsigned int i = 0; i < header.entryCount; ++i) {
    const GptTableEntry& entry = header.entries[i];
    gpt_table_cpp::Gpt::SmartPartitionEntry e;
    e.SetPartitionTypeGUID(entry.type);
    e.SetUniquePartitionGUID(entry.unique);
    e.SetStartingLBA(entry.firstLba);
    e.SetEndingLBA(entry.lastLba);
    e.SetAttributes(entry.attributes);
    // A name of the field's full 36 units has no zero end (as sgdisk and
    // the kernel read it); a shorter one keeps its zero unit.
    const std::size_t units = std::min<std::size_t>(entry.name.size(), kGptNameUnits);
    e.SetName(Common::WString(entry.name.begin(), entry.name.begin() + static_cast<std::ptrdiff_t>(units)));
    (void)e.EncodeTo(out.array.Span().subspan(static_cast<std::size_t>(i) * kGptEntrySize));  // v sectors hold them all
  }

  gpt_table_cpp::Gpt::PartitionTableHeader encoded;
  encoded.SetSignature();
  encoded.SetRevision(kGptRevision);
  encoded.SetHeaderSize(kGptHeaderSize);
  encoded.SetMyLBA(lba);
  encoded.SetAlternateLBA(primary ? header.backupHeaderSector : 1);
  encoded.SetFirstUsableLBA(header.firstUsable);
  encoded.SetLastUsableLBA(header.lastUsable);
  encoded.SetDiskGUID(header.diskGuid);
  encoded.SetPartitionEntryLBA(entryLba);
  encoded.SetNumberOfPartitionEntries(header.entryCount);
  encoded.SetSizeOfPartitionEntry(kGptEntrySize);
  encoded.SetPartitionEntryArrayCRC32(gpt_table_cpp::Gpt::Crc32(out.array.Data(), bytes));
  encoded.UpdateCrc();
  std::memcpy(out.header.Data(), encoded.Bytes(), kGptHeaderSize);
  out.headerLba = lba;
  out.arrayLba = entryLba;
  out.arraySectors = v;
  return Common::Error();
}

Common::Error WriteGptTable(stddisk& disk, unsigned long long lba, const GptTableHeader& header) {
  EncodedGptCopy copy;
  if (Common::Error error = EncodeGptTable(disk.GetSectorSize(), disk.GetMaxAbsSector(), lba, header, copy);
      error.Failed())
    return error;
  Common::Error error = disk.IoOp(Fdisk::DiskOpWrite, lba, copy.header.Data(), 1);
  if (error.Failed()) return error;
  return disk.IoOp(Fdisk::DiskOpWrite, copy.arrayLba, copy.array.Data(), copy.arraySectors);
}

FdiskGuid GetGptTypeByMbr(unsigned char type) {
  const gpt_table_cpp::TypeGuids& t = gpt_table_cpp::Types();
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
  const gpt_table_cpp::TypeGuids& t = gpt_table_cpp::Types();
  if (g == t.efiSystem) return 0xEF;
  if (g == t.mbrScheme) return 0x07;
  if (g.IsNull()) return 0x00;
  if (g == t.msReserved || g == t.basicData) return 0x07;
  if (g == t.ldmMetaData || g == t.ldmData) return 0x42;
  if (g == t.winRecovery) return 0x27;
  if (g == t.linuxRaid) return 0xFD;
  if (g == t.linuxSwap) return 0x82;
  if (g == t.linuxLvm) return 0x8E;
  // Linux data is what every Linux tool writes for a Linux file system;
  // 0x07 would make an MBR copy of it look like NTFS.
  if (g == t.linuxReserved || g == t.linuxData) return 0x83;
  if (gpt_table_cpp::In(t.apple, g)) return 0xAF;
  if (gpt_table_cpp::In(t.freeBsd, g)) return 0xA5;
  if (gpt_table_cpp::In(t.hpUx, g)) return 0x07;
  if (g == t.solarisBoot) return 0xBE;
  if (gpt_table_cpp::In(t.solaris, g)) return 0x82;
  if (g == t.ibmGpfs) return 0x07;
  if (gpt_table_cpp::In(t.netBsd, g)) return 0xA5;
  if (g == t.safenook) return 0xBC;
  if (g == t.biosBoot) return 0x0B;
  return 0x07;
}

const char* GetGptTypeName(const FdiskGuid& g) {
  const gpt_table_cpp::TypeGuids& t = gpt_table_cpp::Types();
  const struct {
    const FdiskGuid& guid;
    const char* name;
  } names[] = {
      {t.efiSystem, "EFI system partition"},
      {t.msReserved, "Microsoft reserved"},
      {t.basicData, "Microsoft basic data"},
      {t.ldmMetaData, "Windows LDM metadata"},
      {t.ldmData, "Windows LDM data"},
      {t.winRecovery, "Windows RE"},
      {t.linuxRaid, "Linux RAID"},
      {t.linuxSwap, "Linux swap"},
      {t.linuxLvm, "Linux LVM"},
      {t.linuxReserved, "Linux reserved"},
      {t.linuxData, "Linux filesystem"},
      {t.freeBsdData, "FreeBSD disklabel"},
      {t.solarisBoot, "Solaris boot"},
      {t.ibmGpfs, "IBM GPFS"},
      {t.biosBoot, "BIOS boot partition"},
      {t.appleHfs, "Apple HFS/HFS+"},
  };
  for (const auto& known : names)
    if (known.guid == g) return known.name;
  return nullptr;
}

bool IsGptTypeEmpty(const FdiskGuid& g) { return g.IsNull(); }
bool IsGptTypeLdm(const FdiskGuid& g) { return g == gpt_table_cpp::Types().ldmData; }
bool IsGptTypeLdmMetaData(const FdiskGuid& g) { return g == gpt_table_cpp::Types().ldmMetaData; }
bool IsGptTypeGeneral(const FdiskGuid& g) { return g == gpt_table_cpp::Types().basicData; }
bool IsGptTypeReserved(const FdiskGuid& g) { return g == gpt_table_cpp::Types().msReserved; }
bool IsGptTypeValid(const FdiskGuid& g) { return !IsGptTypeEmpty(g) && !IsGptTypeLdm(g) && !IsGptTypeReserved(g); }
bool IsGptTypeSpecial(const FdiskGuid& g) { return IsGptTypeLdmMetaData(g) || IsGptTypeReserved(g); }

FdiskGuid GptTypeMsReserved() { return gpt_table_cpp::Types().msReserved; }
FdiskGuid GptTypeBasicData() { return gpt_table_cpp::Types().basicData; }
FdiskGuid GptTypeEfiSystem() { return gpt_table_cpp::Types().efiSystem; }
FdiskGuid GptTypeLdmData() { return gpt_table_cpp::Types().ldmData; }
