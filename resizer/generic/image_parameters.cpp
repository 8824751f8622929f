#include "resizer/generic/image_parameters.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/oem_field.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_saved_values.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"

namespace resizer {

namespace {

// --- record ids --------------------------------------------------------------

// Indexed by fs_type; the type is stored as the id of a flag record.
constexpr unsigned int kFsTypeRecord[17] = {9, 137, 10, 132, 224, 12, 11, 193, 213,
                                            130, 13, 101, 14, 15, 206, 16, 232};
// Indexed by option bit.
constexpr unsigned int kOptionRecord[18] = {23, 24, 25, 26, 92, 133, 134, 135, 139,
                                            114, 131, 225, 226, 227, 228, 229, 230, 245};
// Bits 0 to 6 of the file-system warnings.
constexpr unsigned int kWarningRecord[7] = {115, 116, 117, 95, 118, 103, 104};
// Scheme types 1, 2, 4, 8, 16, 32.
constexpr unsigned int kSchemeRecord[6] = {162, 163, 164, 165, 166, 167};
// Interface types 1 to 11.
constexpr unsigned int kInterfaceRecord[11] = {77, 78, 79, 80, 81, 82, 83, 84, 149, 150, 151};
constexpr unsigned int kLetterRecord[9] = {61, 62, 63, 64, 65, 66, 67, 68, 107};
constexpr unsigned int kNumberRecord[3] = {69, 70, 71};

constexpr unsigned int kRecordOsType = 128;
constexpr unsigned int kRecordSystemName = 129;
constexpr unsigned int kRecordLabel = 203;
constexpr unsigned int kRecordOldLabel = 34;
constexpr unsigned int kRecordStored = 99;

constexpr unsigned char kNoLetter = 127;
constexpr unsigned int kNoNumber = 0xFFFF;
constexpr unsigned int kLdmFlagA = 1u << 21;
constexpr unsigned int kLdmFlagB = 1u << 22;
// A dynamic volume's chunk size in sectors. Above 0x7FFF, so that readers
// that do not know it pass it by (and restore such a volume without it).
constexpr unsigned int kRecordLdmStripeSize = 32787;
constexpr int kFsNtfs = 10;

// A volume layout with more members or extents than this is damage: no disk
// group holds that many pieces, and the bound keeps one allocation small.
constexpr unsigned long long kMaxRaidEntries = 65536;

fs_type FsType(int value) { return static_cast<fs_type>(value); }

// --- value forms -------------------------------------------------------------

unsigned int UnitCount(const unsigned short* text, unsigned int limit) {
  unsigned int n = 0;
  if (text != nullptr)
    while (n < limit && text[n] != 0) ++n;
  return n;
}

// Code units without the terminator, little-endian.
void AddText(StoreBuilder& builder, unsigned int id, const unsigned short* text, unsigned int limit,
             bool keepEmpty) {
  const unsigned int n = UnitCount(text, limit);
  std::vector<unsigned char> bytes(2 * static_cast<std::size_t>(n));
  for (unsigned int i = 0; i < n; ++i) Common::StoreLE16(bytes.data() + 2 * i, text[i]);
  builder.Add(id, bytes.data(), bytes.size(), keepEmpty);
}

// Into a field of `capacity` units; at most capacity - 1 are taken and the
// field is terminated. A longer value is a newer version's.
bool GetText(StoreReader& reader, unsigned int id, unsigned short* text, unsigned int capacity) {
  std::vector<unsigned char> bytes(2 * static_cast<std::size_t>(capacity - 1));
  const bool found = reader.Get(id, bytes.data(), static_cast<unsigned int>(bytes.size()));
  for (unsigned int i = 0; i + 1 < capacity; ++i) text[i] = Common::LoadLE16(bytes.data() + 2 * i);
  text[capacity - 1] = 0;
  return found;
}

void AddNarrow(StoreBuilder& builder, unsigned int id, const char* text, std::size_t limit) {
  builder.Add(id, text, strnlen(text, limit));
}

void GetNarrow(StoreReader& reader, unsigned int id, char* text, unsigned int capacity) {
  reader.Get(id, text, capacity - 1);
  text[capacity - 1] = 0;
}

void AddBool(StoreBuilder& builder, unsigned int id, bool value) {
  if (value) builder.AddFlag(id);
}

// Little-endian k-byte integers as k byte planes.
template <class T>
void AddPlanes(StoreBuilder& builder, unsigned int id, const T* values, std::size_t count) {
  std::vector<unsigned char> bytes(sizeof(T) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (sizeof(T) == 4) {
      Common::StoreLE32(bytes.data() + 4 * i, static_cast<std::uint32_t>(values[i]));
    } else {
      Common::StoreLE64(bytes.data() + 8 * i, static_cast<unsigned long long>(values[i]));
    }
  }
  Transpond(bytes.data(), sizeof(T), count);
  builder.Add(id, bytes.data(), bytes.size());
}

template <class T>
std::vector<T> GetPlanes(StoreReader& reader, unsigned int id, std::size_t count) {
  std::vector<unsigned char> bytes(sizeof(T) * count);
  reader.Get(id, bytes.data(), static_cast<unsigned int>(bytes.size()));
  Transpond(bytes.data(), count, sizeof(T));
  std::vector<T> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (sizeof(T) == 4) {
      values[i] = Common::LoadLE32(bytes.data() + 4 * i);
    } else {
      values[i] = Common::LoadLE64(bytes.data() + 8 * i);
    }
  }
  return values;
}

// --- shared records ------------------------------------------------------------

void EncodeFsType(int type, StoreBuilder& builder) {
  if (type < 0 || type > 16) ThrowInternal(COMMON_LOCATION, "Internal error: unknown FS type");
  builder.AddFlag(kFsTypeRecord[type]);
}

int DecodeFsType(StoreReader& reader) {
  // Every type flag is read, so that a stray second one is not mistaken for
  // a record of a newer version; the first in reading order wins.
  // (Reading order is type order.)
  int type = -1;
  for (int t = 0; t < 17; ++t)
    if (reader.Has(kFsTypeRecord[t]) && type < 0) type = t;
  if (type < 0) throw UnsupportedImageVersion(COMMON_LOCATION);
  return type;
}

void EncodeOptions(unsigned int values, unsigned int mask, StoreBuilder& builder) {
  for (unsigned int bit = 0; bit < 18; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    builder.AddU8(kOptionRecord[bit], (values & (1u << bit)) != 0 ? 1 : 0, true);
  }
}

void DecodeOptions(StoreReader& reader, unsigned int& values, unsigned int& mask) {
  values = 0;
  mask = 0;
  for (unsigned int bit = 0; bit < 18; ++bit) {
    std::uint8_t v = 0;
    if (!reader.GetU8(kOptionRecord[bit], v)) continue;
    mask |= 1u << bit;
    if (v != 0) values |= 1u << bit;
  }
}

void EncodeScheme(unsigned int type, StoreBuilder& builder) {
  if (type == 0) return;
  for (unsigned int k = 0; k < 6; ++k) {
    if (type == (1u << k)) {
      builder.AddFlag(kSchemeRecord[k]);
      return;
    }
  }
  ThrowInternal(COMMON_LOCATION, "Internal error: unknown PS type");
}

unsigned int DecodeScheme(StoreReader& reader) {
  unsigned int type = 0;
  for (unsigned int k = 0; k < 6; ++k)
    if (reader.Has(kSchemeRecord[k]) && type == 0) type = 1u << k;
  return type;
}

void EncodeOsType(unsigned int type, StoreBuilder& builder) {
  if (type == 3) builder.AddFlag(kRecordOsType);
}

unsigned int DecodeOsType(StoreReader& reader) { return reader.Has(kRecordOsType) ? 3 : 2; }

// The partition's error as a stored error number. Only imaging errors have a
// number a reader can rebuild; any other error is kept as "an error was
// there" (the internal error) rather than as a number that would make the
// image unreadable.
unsigned int StoredErrorNumber(const Common::Error& error) {
  const unsigned int code = error.GetCode();
  if (code == 0) return 0;
  if (Common::GetModuleCode(code) == kModule && Common::GetErrorCode(code) <= 0xFF)
    return Common::GetErrorCode(code);
  return Common::GetErrorCode(kInternalError);
}

// --- the old label record ------------------------------------------------------

void DecodeOldLabel(PartitionParameters& params, StoreReader& reader) {
  unsigned char raw[64];
  if (!reader.Get(kRecordOldLabel, raw, sizeof raw)) return;
  Common::WString label;
  const int type = static_cast<int>(params.FSType);
  if (type == kFsNtfs) {
    for (unsigned int i = 0; i < 32; ++i) {
      const unsigned short unit = Common::LoadLE16(raw + 2 * i);
      if (unit == 0) break;
      label.push_back(unit);
    }
  } else if (type == 11 || type == 12 || type == 13) {
    if (!Common::ConvertFromOemField(label, reinterpret_cast<const char*>(raw), 11)) label.clear();
  } else if (type == 0 || type == 15) {
    return;
  } else {
    char utf8[65];
    std::memcpy(utf8, raw, 64);
    utf8[64] = 0;
    Common::ConvertFromUtf8(label, utf8, Common::kToTerminator);
  }
  if (label.size() > 255) label.resize(255);
  std::memset(params.VolumeLabel, 0, sizeof params.VolumeLabel);
  std::memcpy(params.VolumeLabel, label.data(), label.size() * sizeof(unsigned short));
}

// --- per-file-system records -----------------------------------------------------

void EncodeFsSpecific(const PartitionParameters& p, StoreBuilder& b) {
  switch (static_cast<int>(p.FSType)) {
    case 2:
      AddBool(b, 138, p.UsefulInformation != 0);
      break;
    case 3: {
      const auto f = LoadFSSpecific<JfsImageFields>(p);
      b.AddU64(153, f.Value153);
      b.AddU64(154, f.Value154);
      break;
    }
    case 4:
    case 5:
    case 6: {
      namespace X = ExtImageOffsets;
      b.AddU64(49, Common::LoadLE64(p.FSSpecific + X::kHighestUsedSectors));
      // A 32-bit record; a count beyond it keeps all its bytes rather than
      // being cut (readers take up to 8).
      b.AddU64(51, Common::LoadLE64(p.FSSpecific + X::kRequiredBlocks));
      AddBool(b, 50, p.FSSpecific[X::kLargeFile] != 0);
      AddBool(b, 231, p.FSSpecific[X::kHugeFile] != 0);
      break;
    }
    case 7:
    case 8: {
      const auto f = LoadFSSpecific<HfsImageFields>(p);
      b.AddU32(194, f.UserBlocks);
      b.AddU64(216, f.ExtentsTree);
      b.AddU64(217, f.CatalogTree);
      b.AddU64(218, f.AttributesTree);
      b.AddU32(219, f.StartupBlocks);
      b.AddU32(220, f.VolumeAttributes);
      b.AddU32(221, f.JournalInfoBlock);
      break;
    }
    case kFsNtfs: {
      const auto f = LoadFSSpecific<NtfsImageFields>(p);
      unsigned char bytes[64];
      for (unsigned int i = 0; i < 8; ++i) Common::StoreLE64(bytes + 8 * i, f.RequiredBlocks[i]);
      b.Add(102, bytes, sizeof bytes, true);
      for (unsigned int i = 0; i < 6; ++i) b.AddU64(108 + i, f.Value108[i]);
      b.AddU64(100, f.Value100);
      AddBool(b, 53, f.Flag53);
      break;
    }
    case 12:
    case 13: {
      const auto f = LoadFSSpecific<FatImageFields>(p);
      // The four 64-bit values as eight 4-byte halves, in planes.
      std::uint32_t halves[8];
      for (unsigned int i = 0; i < 4; ++i) {
        halves[2 * i] = static_cast<std::uint32_t>(f.Area[i]);
        halves[2 * i + 1] = static_cast<std::uint32_t>(f.Area[i] >> 32);
      }
      AddPlanes(b, 54, halves, 8);
      b.AddU8(55, f.Value55);
      break;
    }
    default:
      break;
  }
}

// Older NTFS images store one value (record 52) from which the per-cluster
// values follow; the divisors come from the archive.
void DecodeOldNtfs(PartitionParameters& p, StoreReader& r, NtfsImageFields& f) {
  p.UsefulInformation = 0;
  unsigned long long v = 0;
  r.GetU64(52, v);
  unsigned long long reserved = p.JournalSize;
  if (p.InodeCount != 0) {
    // A record's fields: the list reader names the record (ParseItems).
    if (p.BlockSize == 0 || p.SectorSize == 0)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", 52, kDamageNoOffset,
                                "NTFS values with block size %u and sector size %u",
                                static_cast<unsigned int>(p.BlockSize), static_cast<unsigned int>(p.SectorSize));
    const unsigned long long bitmap = (p.InodeCount - 1) / p.BlockSize / p.SectorSize / 8 + 1;
    if (reserved > ~0ull - bitmap)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", 52, kDamageNoOffset,
                                "NTFS values whose reserved blocks overflow");  // as above
    reserved += bitmap;
  }
  // A record's fields: the list reader names the record (ParseItems).
  if (v <= reserved)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", 52, kDamageNoOffset,
                              "NTFS value %llu within the %llu reserved blocks", v, reserved);
  f.RequiredBlocks[0] = v - reserved;
  for (unsigned int i = 1; i < 8; ++i)
    if (static_cast<unsigned long long>(p.BlockSize) << i < 129) f.RequiredBlocks[i] = f.RequiredBlocks[0];
}

void DecodeFsSpecific(PartitionParameters& p, StoreReader& r) {
  switch (static_cast<int>(p.FSType)) {
    case 2:
      p.UsefulInformation = r.Has(138) ? 1 : 0;
      break;
    case 3: {
      JfsImageFields f{};
      const bool present = r.GetU64(153, f.Value153);
      r.GetU64(154, f.Value154);
      if (!present) p.UsefulInformation = 0;
      StoreFSSpecific(p, f);
      break;
    }
    case 4:
    case 5:
    case 6: {
      namespace X = ExtImageOffsets;
      unsigned long long v = 0;
      r.GetU64(49, v);
      Common::StoreLE64(p.FSSpecific + X::kHighestUsedSectors, v);
      r.GetU64(51, v);
      Common::StoreLE64(p.FSSpecific + X::kRequiredBlocks, v);
      p.FSSpecific[X::kLargeFile] = r.Has(50) ? 1 : 0;
      p.FSSpecific[X::kHugeFile] = r.Has(231) ? 1 : 0;
      break;
    }
    case 7:
    case 8: {
      HfsImageFields f{};
      r.GetU32(194, f.UserBlocks);
      r.GetU64(216, f.ExtentsTree);
      r.GetU64(217, f.CatalogTree);
      r.GetU64(218, f.AttributesTree);
      r.GetU32(219, f.StartupBlocks);
      r.GetU32(220, f.VolumeAttributes);
      r.GetU32(221, f.JournalInfoBlock);
      StoreFSSpecific(p, f);
      break;
    }
    case kFsNtfs: {
      NtfsImageFields f{};
      unsigned char bytes[64];
      if (r.Get(102, bytes, sizeof bytes)) {
        for (unsigned int i = 0; i < 8; ++i) f.RequiredBlocks[i] = Common::LoadLE64(bytes + 8 * i);
      } else {
        DecodeOldNtfs(p, r, f);
      }
      for (unsigned int i = 0; i < 6; ++i) r.GetU64(108 + i, f.Value108[i]);
      r.GetU64(100, f.Value100);
      f.Flag53 = r.Has(53);
      StoreFSSpecific(p, f);
      break;
    }
    case 12:
    case 13: {
      FatImageFields f{};
      const std::vector<std::uint32_t> halves = GetPlanes<std::uint32_t>(r, 54, 8);
      for (unsigned int i = 0; i < 4; ++i)
        f.Area[i] = halves[2 * i] | static_cast<unsigned long long>(halves[2 * i + 1]) << 32;
      r.GetU8(55, f.Value55);
      StoreFSSpecific(p, f);
      break;
    }
    default:
      break;
  }
}

// --- RAID layouts ------------------------------------------------------------------

void EncodeRaid(const RaidParameters& raid, StoreBuilder& b) {
  b.AddU32(186, static_cast<std::uint32_t>(raid.Type));
  const unsigned int n = raid.Members != nullptr ? raid.MemberCount : 0;
  b.AddU32(187, n);
  std::vector<std::uint32_t> values(n);
  std::vector<std::uint32_t> counts(n);
  std::vector<std::uint32_t> disks;
  std::vector<unsigned long long> starts;
  std::vector<unsigned long long> sizes;
  for (unsigned int i = 0; i < n; ++i) {
    const RaidMember& m = raid.Members[i];
    values[i] = m.Value;
    counts[i] = m.Extents != nullptr ? m.ExtentCount : 0;
    for (unsigned int k = 0; k < counts[i]; ++k) {
      disks.push_back(m.Extents[k].DiskNumber);
      starts.push_back(m.Extents[k].Start);
      sizes.push_back(m.Extents[k].Size);
    }
  }
  AddPlanes(b, 188, values.data(), n);
  AddPlanes(b, 189, counts.data(), n);
  AddPlanes(b, 192, disks.data(), disks.size());
  AddPlanes(b, 190, starts.data(), starts.size());
  AddPlanes(b, 191, sizes.data(), sizes.size());
}

struct RaidBlockDeleter {
  void operator()(void* block) const noexcept { ::operator delete(block); }
};

void DecodeRaid(RaidParameters& raid, StoreReader& r) {
  raid = RaidParameters();
  std::uint32_t type = 0;
  std::uint32_t n = 0;
  r.GetU32(186, type);
  r.GetU32(187, n);
  raid.Type = static_cast<int>(type);
  // Both counts come from the archive: bounded before anything is sized.
  // A record's fields: the list reader names the record (ParseItems).
  if (n > kMaxRaidEntries)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", 187, kDamageNoOffset, "%u RAID members, at most %u",
                              static_cast<unsigned int>(n), static_cast<unsigned int>(kMaxRaidEntries));
  const std::vector<std::uint32_t> counts = GetPlanes<std::uint32_t>(r, 189, n);
  unsigned long long total = 0;
  for (std::uint32_t c : counts) {
    total += c;
    if (total > kMaxRaidEntries)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", 187, kDamageNoOffset, "%llu RAID entries, at most %u", total,
                                static_cast<unsigned int>(kMaxRaidEntries));  // as above
  }
  const std::vector<std::uint32_t> values = GetPlanes<std::uint32_t>(r, 188, n);
  const std::vector<std::uint32_t> disks = GetPlanes<std::uint32_t>(r, 192, total);
  const std::vector<unsigned long long> starts = GetPlanes<unsigned long long>(r, 190, total);
  const std::vector<unsigned long long> sizes = GetPlanes<unsigned long long>(r, 191, total);
  if (n == 0) return;
  std::unique_ptr<void, RaidBlockDeleter> block(
      ::operator new(n * sizeof(RaidMember) + total * sizeof(RaidExtent)));
  auto* members = static_cast<RaidMember*>(block.get());
  auto* next = reinterpret_cast<RaidExtent*>(members + n);
  std::size_t e = 0;
  for (unsigned int i = 0; i < n; ++i) {
    new (members + i) RaidMember{values[i], counts[i], counts[i] != 0 ? next : nullptr};
    for (unsigned int k = 0; k < counts[i]; ++k, ++e) new (next++) RaidExtent{starts[e], sizes[e], disks[e]};
  }
  raid.MemberCount = n;
  raid.Members = static_cast<RaidMember*>(block.release());
}

// --- flat helpers ----------------------------------------------------------------------

void ExportStore(const StoreBuilder& builder, void* buffer, unsigned int& size) {
  if (size < builder.GetSize()) ThrowInternal(COMMON_LOCATION, "Internal error: buffer too small");
  builder.Get(buffer);
  size = builder.GetSize();
}

template <class F>
Common::Error Flat(F&& body) {
  NewHandler handler;
  try {
    body();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

}  // namespace

// --- names ---------------------------------------------------------------------------------

void EncodeName(StoreBuilder& builder, unsigned int id, const unsigned short* name, unsigned int capacity) {
  const unsigned int n = UnitCount(name, std::min(255u, capacity - 1));
  if (n == 0) return;
  std::vector<unsigned char> bytes(1 + 2 * static_cast<std::size_t>(n));
  bytes[0] = static_cast<unsigned char>(n);
  for (unsigned int i = 0; i < n; ++i) {
    bytes[1 + i] = static_cast<unsigned char>(name[i] & 0xFF);
    bytes[1 + n + i] = static_cast<unsigned char>(name[i] >> 8);
  }
  builder.Add(id, bytes.data(), bytes.size());
}

void DecodeName(StoreReader& reader, unsigned int id, unsigned short* name, unsigned int capacity) {
  std::memset(name, 0, capacity * sizeof(unsigned short));
  const unsigned char* value = nullptr;
  unsigned int length = 0;
  if (!reader.GetPtr(id, value, length) || length == 0) return;
  const unsigned int n = value[0];
  const unsigned int rest = length - 1;
  // A record's fields: the list reader names the record (ParseItems).
  if (n > rest || rest > 2 * n || n + 1 > capacity)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", id, kDamageNoOffset,
                              "a name of %u characters in %u bytes with room for %u", n, length, capacity);
  const unsigned int highs = rest - n;
  for (unsigned int i = 0; i < n; ++i)
    name[i] = static_cast<unsigned short>(value[1 + i] | (i < highs ? value[1 + n + i] << 8 : 0));
}

void SetStoredError(PartitionParameters& partition, unsigned int number) {
  partition.Error = DecodeResizerError(number);
}

// --- partitions ------------------------------------------------------------------------------

void Encode(const PartitionParameters& p, StoreBuilder& b) {
  EncodeFsType(static_cast<int>(p.FSType), b);
  EncodeOptions(0, p.FSOptions, b);
  b.AddU32(2, p.SectorSize);
  b.AddU64(17, p.FirstSector);
  b.AddU64(18, p.Size);
  b.AddU64(19, p.FSSize);
  b.AddU32(3, p.BlockSize);
  b.AddU64(20, p.BlockCount);
  b.AddU64(21, p.FreeBlockCount);
  b.AddU32(22, p.ReservedSectors);
  b.AddU32(27, p.FATSize);
  b.AddU8(28, p.FATCount);
  b.AddU32(29, p.RootSize);
  b.AddU32(30, p.UsedRootEntries);
  b.AddU32(31, p.InodeSize);
  b.AddU64(32, p.InodeCount);
  b.AddU32(33, p.BytesPerInode);
  AddText(b, kRecordLabel, p.VolumeLabel, 255, false);
  b.Add(35, p.SerialNumber, sizeof p.SerialNumber);
  const unsigned long long counters[13] = {
      p.FileBytes,      p.BadBlockCount,    p.FreeInodeCount,  p.FilesCount,  p.DirectoriesCount,
      p.HardLinkCount,  p.SymLinkCount,     p.BlockDeviceCount, p.CharDeviceCount, p.SocketCount,
      p.FifoCount,      p.JournalSize,      p.SafeShrinkSize};
  for (unsigned int i = 0; i < 13; ++i) b.AddU64(36 + i, counters[i]);
  b.AddU64(200, p.MinimalCloneSize);
  const unsigned int error = StoredErrorNumber(p.Error);
  if (error != 0) b.AddU16(119, static_cast<std::uint16_t>(error));
  AddBool(b, 8, p.UsefulInformation == 0);
  const unsigned long long placed = p.RecordedSectors[0];
  if (placed >= p.FirstSector && placed - p.FirstSector < p.Size) b.AddU64(91, placed - p.FirstSector, true);
  for (unsigned int bit = 0; bit < 7; ++bit) AddBool(b, kWarningRecord[bit], (p.Flags & (1u << bit)) != 0);
  EncodeFsSpecific(p, b);
}

void Decode(PartitionParameters& p, StoreReader& r) {
  p = PartitionParameters();
  p.FSType = FsType(DecodeFsType(r));
  unsigned int values = 0;
  DecodeOptions(r, values, p.FSOptions);
  if (values != 0) throw UnsupportedImageVersion(COMMON_LOCATION);
  r.GetU32(2, p.SectorSize);
  r.GetU64(17, p.FirstSector);
  r.GetU64(18, p.Size);
  // The store never keeps a zero value, so a stored zero (an empty record)
  // reads as the record's absence does: written again, it would be absent.
  if (!r.GetU64(19, p.FSSize) || p.FSSize == 0) p.FSSize = p.Size;
  p.StatedFSSize = p.Size;
  // No writer stores a block size of 0, and it would divide later: damage.
  if (!r.GetU32(3, p.BlockSize)) p.BlockSize = 1;
  // A record's fields: the list reader names the record (ParseItems).
  if (p.BlockSize == 0) ThrowDamage<CorruptImage>(COMMON_LOCATION, "record", 3, kDamageNoOffset, "block size 0");
  r.GetU64(20, p.BlockCount);
  r.GetU64(21, p.FreeBlockCount);
  r.GetU32(22, p.ReservedSectors);
  r.GetU32(27, p.FATSize);
  r.GetU8(28, p.FATCount);
  r.GetU32(29, p.RootSize);
  r.GetU32(30, p.UsedRootEntries);
  r.GetU32(31, p.InodeSize);
  r.GetU64(32, p.InodeCount);
  r.GetU32(33, p.BytesPerInode);
  if (!GetText(r, kRecordLabel, p.VolumeLabel, 256)) DecodeOldLabel(p, r);
  r.Get(35, p.SerialNumber, sizeof p.SerialNumber);
  unsigned long long* counters[13] = {
      &p.FileBytes,     &p.BadBlockCount, &p.FreeInodeCount,   &p.FilesCount,      &p.DirectoriesCount,
      &p.HardLinkCount, &p.SymLinkCount,  &p.BlockDeviceCount, &p.CharDeviceCount, &p.SocketCount,
      &p.FifoCount,     &p.JournalSize,   &p.SafeShrinkSize};
  for (unsigned int i = 0; i < 13; ++i) r.GetU64(36 + i, *counters[i]);
  r.GetU64(200, p.MinimalCloneSize);
  std::uint8_t obsolete = 0;
  r.GetU8(5, obsolete);
  std::uint8_t error = 0;
  r.GetU8(119, error);
  SetStoredError(p, error);
  p.UsefulInformation = r.Has(8) ? 0 : 1;
  unsigned long long placed = 0;
  if (r.GetU64(91, placed)) p.RecordedSectors[0] = placed + p.FirstSector;
  for (unsigned int bit = 0; bit < 7; ++bit)
    if (r.Has(kWarningRecord[bit])) p.Flags |= 1u << bit;
  DecodeFsSpecific(p, r);
}

void EncodeEx(const PartitionParameters& p, StoreBuilder& b) {
  Encode(p, b);
  std::vector<unsigned char> ids;
  for (int type = 0; type < 17; ++type) {
    if ((p.CandidateTypes & (1u << type)) == 0 || GetCreator(FsType(type)) == nullptr) continue;
    ids.push_back(static_cast<unsigned char>(kFsTypeRecord[type] & 0xFF));
    ids.push_back(static_cast<unsigned char>(kFsTypeRecord[type] >> 8));
  }
  b.Add(120, ids.data(), ids.size());
  b.AddU64(121, p.WriteCounter);
}

void DecodeEx(PartitionParameters& p, StoreReader& r) {
  Decode(p, r);
  const unsigned char* ids = nullptr;
  unsigned int length = 0;
  if (r.GetPtr(120, ids, length)) {
    for (unsigned int at = 0; at < length; at += 2) {
      // Trimming may leave a last id of one byte.
      const unsigned int id = at + 1 < length ? Common::LoadLE16(ids + at) : ids[at];
      for (unsigned int type = 0; type < 17; ++type)
        if (kFsTypeRecord[type] == id) p.CandidateTypes |= 1u << type;
    }
  }
  r.GetU64(121, p.WriteCounter);
}

// --- extra partition parameters ------------------------------------------------------------

void Encode(const ExtraPartitionParameters& e, StoreBuilder& b) {
  AddBool(b, 90, e.HighBackupLevel);
  AddBool(b, 56, e.Primary);
  AddBool(b, 57, e.Active);
  if (e.HideMode == 1) {
    b.AddFlag(58);
  } else if (e.HideMode == 2) {
    b.AddFlag(59);
  } else if (e.HideMode != 0) {
    ThrowInternal(COMMON_LOCATION, "Internal error: unknown hide mode");
  }
  b.AddU8(60, e.MbrType);
  for (unsigned int i = 0; i < 9; ++i)
    if (e.Letters[i] != kNoLetter) b.AddU8(kLetterRecord[i], e.Letters[i], true);
  for (unsigned int i = 0; i < 3; ++i)
    if (e.Numbers[i] != kNoNumber) b.AddU32(kNumberRecord[i], e.Numbers[i], true);
  b.Add(106, e.PartitionGuid, sizeof e.PartitionGuid);
  EncodeName(b, kRecordSystemName, e.PartitionName, 256);
  b.AddU32(159, e.ParentIndex);
  EncodeScheme(e.PSType, b);
  switch (e.PSType) {
    case 8:
      EncodeName(b, 181, e.Scheme.gpt.Name, 37);
      b.Add(182, e.Scheme.gpt.Guid, sizeof e.Scheme.gpt.Guid);
      b.AddU64(183, e.Scheme.gpt.Attributes);
      break;
    case 16: {
      const auto& ldm = e.Scheme.ldm;
      if (ldm.VolumeType > 8) ThrowInternal(COMMON_LOCATION, "Internal error: unknown LDM volume type");
      if (ldm.VolumeState > 3) ThrowInternal(COMMON_LOCATION, "Internal error: unknown LDM volume state");
      if (ldm.VolumeType != 0) b.AddFlag(170 + ldm.VolumeType - 1);
      if (ldm.VolumeState != 0) b.AddFlag(178 + ldm.VolumeState - 1);
      b.AddFlag(209);
      AddBool(b, 207, (ldm.Flags & kLdmFlagA) != 0);
      AddBool(b, 208, (ldm.Flags & kLdmFlagB) != 0);
      b.AddU32(kRecordLdmStripeSize, ldm.StripeSize);
      break;
    }
    case 4:
      AddNarrow(b, 184, e.Scheme.kind4.First, 32);
      AddNarrow(b, 185, e.Scheme.kind4.Second, 32);
      break;
    default:
      break;
  }
  if ((e.PSType & (16 | 32)) != 0) EncodeRaid(e.Raid, b);
}

void Decode(ExtraPartitionParameters& e, StoreReader& r) {
  e = ExtraPartitionParameters();
  e.HighBackupLevel = r.Has(90);
  e.Primary = r.Has(56);
  e.Active = r.Has(57);
  e.HideMode = r.Has(58) ? 1 : 0;
  if (r.Has(59) && e.HideMode == 0) e.HideMode = 2;
  r.GetU8(60, e.MbrType);
  for (unsigned int i = 0; i < 9; ++i)
    if (!r.GetU8(kLetterRecord[i], e.Letters[i])) e.Letters[i] = kNoLetter;
  for (unsigned int i = 0; i < 3; ++i)
    if (!r.GetU32(kNumberRecord[i], e.Numbers[i])) e.Numbers[i] = kNoNumber;
  r.Get(106, e.PartitionGuid, sizeof e.PartitionGuid);
  DecodeName(r, kRecordSystemName, e.PartitionName, 256);
  r.GetU32(159, e.ParentIndex);
  unsigned long long ignored = 0;
  r.GetU64(7, ignored);
  e.PSType = DecodeScheme(r);
  switch (e.PSType) {
    case 8:
      DecodeName(r, 181, e.Scheme.gpt.Name, 37);
      r.Get(182, e.Scheme.gpt.Guid, sizeof e.Scheme.gpt.Guid);
      r.GetU64(183, e.Scheme.gpt.Attributes);
      break;
    case 16: {
      auto& ldm = e.Scheme.ldm;
      for (unsigned int t = 1; t <= 8; ++t)
        if (r.Has(170 + t - 1) && ldm.VolumeType == 0) ldm.VolumeType = t;
      for (unsigned int s = 1; s <= 3; ++s)
        if (r.Has(178 + s - 1) && ldm.VolumeState == 0) ldm.VolumeState = s;
      if (r.Has(209)) {
        if (r.Has(207)) ldm.Flags |= kLdmFlagA;
        if (r.Has(208)) ldm.Flags |= kLdmFlagB;
      } else if (e.Numbers[2] != 0) {
        ldm.Flags |= kLdmFlagA;
      }
      r.GetU32(kRecordLdmStripeSize, ldm.StripeSize);
      break;
    }
    case 4:
      GetNarrow(r, 184, e.Scheme.kind4.First, sizeof e.Scheme.kind4.First);
      GetNarrow(r, 185, e.Scheme.kind4.Second, sizeof e.Scheme.kind4.Second);
      break;
    default:
      break;
  }
  if ((e.PSType & (16 | 32)) != 0) DecodeRaid(e.Raid, r);
}

// --- hard disks ----------------------------------------------------------------------------

void Encode(const HardDiskParameters& d, StoreBuilder& b) {
  b.AddU32(73, d.Number);
  b.AddU64(18, d.LastSector + 1);
  // The maximal locus's bytes in their order: sectors per track, then the
  // highest head number. A disk that reports no geometry gets the disk
  // model's default one: a reader refuses a track of no sectors, and the
  // backup must open again.
  const bool geometry = d.SectorsPerTrack != 0;
  b.AddU8(74, geometry ? d.SectorsPerTrack : kDefaultSectorsPerTrack);
  b.AddU8(75, geometry ? d.Heads : kDefaultHighestHead);
  b.AddU32(2, d.SectorSize);
  if (d.HasBiosNumber) b.AddU8(76, d.BiosNumber, true);
  if (d.InterfaceType >= 1 && d.InterfaceType <= 11) b.AddFlag(kInterfaceRecord[d.InterfaceType - 1]);
  b.AddU32(85, d.Host);
  b.AddU32(86, d.Bus);
  b.AddU32(87, d.Target);
  AddNarrow(b, 88, d.Model, sizeof d.Model - 1);
  EncodeOsType(d.OSType, b);
  EncodeName(b, kRecordSystemName, d.SystemName, 256);
  b.AddU32(32773, d.NtSerial);
  b.Add(32774, d.GptGuid, sizeof d.GptGuid);
  b.AddU64(7, d.Value);
  if (d.Value != 0 && d.StructuresOnly) b.AddFlag(152);
  AddBool(b, 32785, d.Uefi);
}

void Decode(HardDiskParameters& d, StoreReader& r) {
  d = HardDiskParameters();
  r.GetU32(73, d.Number);
  unsigned long long sectors = 0;
  r.GetU64(18, sectors);
  r.GetU8(74, d.SectorsPerTrack);
  r.GetU8(75, d.Heads);
  if (sectors == 0 || d.SectorsPerTrack == 0) throw UnsupportedImageVersion(COMMON_LOCATION);
  d.LastSector = sectors - 1;
  d.Cylinders = d.LastSector / (d.Heads + 1u) / d.SectorsPerTrack;
  r.GetU32(2, d.SectorSize);
  d.HasBiosNumber = r.GetU8(76, d.BiosNumber);
  for (unsigned int t = 1; t <= 11; ++t)
    if (r.Has(kInterfaceRecord[t - 1]) && d.InterfaceType == 0) d.InterfaceType = t;
  r.GetU32(85, d.Host);
  r.GetU32(86, d.Bus);
  r.GetU32(87, d.Target);
  GetNarrow(r, 88, d.Model, sizeof d.Model);
  d.OSType = DecodeOsType(r);
  DecodeName(r, kRecordSystemName, d.SystemName, 256);
  r.GetU32(32773, d.NtSerial);
  r.Get(32774, d.GptGuid, sizeof d.GptGuid);
  r.GetU64(7, d.Value);
  d.StructuresOnly = r.Has(152);
  d.Uefi = r.Has(32785);
}

// --- volume groups -----------------------------------------------------------------------

void Encode(const GroupParameters& g, StoreBuilder& b) {
  EncodeOsType(g.OSType, b);
  const unsigned int n = g.Members != nullptr ? g.MemberCount : 0;
  if (n != 0) {
    unsigned long long largest = 0;
    for (unsigned int i = 0; i < n; ++i) largest = std::max<unsigned long long>(largest, g.Members[i]);
    // A set that no record can hold is refused before it is built.
    if ((largest + 8) / 8 > kMaxRecordLength) ThrowInternal(COMMON_LOCATION, "Internal error: record is greater then 32K");
    std::vector<unsigned char> bits((largest + 8) / 8, 0);
    for (unsigned int i = 0; i < n; ++i) bits[g.Members[i] / 8] |= static_cast<unsigned char>(1u << (g.Members[i] % 8));
    b.Add(161, bits.data(), bits.size());
  }
  EncodeScheme(g.PSType, b);
  if (g.PSType == 16) {
    b.Add(168, g.GroupGuid, sizeof g.GroupGuid);
    EncodeName(b, 169, g.Name, 32);
  }
}

void Decode(GroupParameters& g, StoreReader& r) {
  g = GroupParameters();
  g.OSType = DecodeOsType(r);
  const unsigned char* bits = nullptr;
  unsigned int length = 0;
  std::vector<unsigned int> members;
  if (r.GetPtr(161, bits, length)) {
    for (unsigned int k = 0; k < length * 8; ++k)
      if ((bits[k / 8] & (1u << (k % 8))) != 0) members.push_back(k);
  }
  for (unsigned int id : {72u, 73u, 18u, 74u, 75u, 2u}) {
    std::uint32_t ignored = 0;
    r.GetU32(id, ignored);
  }
  g.PSType = DecodeScheme(r);
  if (g.PSType == 16) {
    r.Get(168, g.GroupGuid, sizeof g.GroupGuid);
    DecodeName(r, 169, g.Name, 32);
  }
  if (!members.empty()) {
    g.Members = new unsigned int[members.size()];
    std::memcpy(g.Members, members.data(), members.size() * sizeof(unsigned int));
    g.MemberCount = static_cast<unsigned int>(members.size());
  }
}

// --- compression ---------------------------------------------------------------------------

void Encode(compression_algorithm algorithm, StoreBuilder& builder) {
  const int value = static_cast<int>(algorithm);
  if (value < 0 || value > 11) ThrowInternal(COMMON_LOCATION, "Internal error: unknown compression algorithm");
  if (value == 0) builder.AddFlag(kRecordStored);
}

void Decode(compression_algorithm& algorithm, StoreReader& reader) {
  algorithm = reader.Has(kRecordStored) ? compression_none : compression_zlib0;
}

// --- format requests ---------------------------------------------------------------------

void Encode(const FormatParameters& f, StoreBuilder& b) {
  EncodeFsType(static_cast<int>(f.FS), b);
  EncodeOptions(f.FSOptions, f.FSOptionsMask, b);
  b.AddU32(3, f.BlockSize);
  b.AddU32(22, f.ReservedSectors);
  b.AddU8(28, f.FATCount);
  b.AddU16(29, f.RootSize);
  b.AddU32(33, f.BytesPerInode);
  b.AddU32(122, f.ExtPartitionStart);
  if (f.SetVolumeLabel) AddText(b, kRecordLabel, f.VolumeLabel, 255, true);
  AddBool(b, 123, f.Enable64KClusters);
  AddBool(b, 202, f.StoredOption);
  AddBool(b, 124, f.DisableFitting);
  AddBool(b, 125, f.MinimizeSize);
  AddBool(b, 35, f.NewSerialNumber);
  AddBool(b, 126, f.DoNotFixGeometry);
  if (f.MergeDirName != nullptr) AddText(b, 127, f.MergeDirName, kMaxRecordLength, true);
}

void Decode(FormatParameters& f, StoreReader& r) {
  f = FormatParameters();
  f.FS = FsType(DecodeFsType(r));
  DecodeOptions(r, f.FSOptions, f.FSOptionsMask);
  r.GetU32(3, f.BlockSize);
  r.GetU32(22, f.ReservedSectors);
  r.GetU8(28, f.FATCount);
  r.GetU16(29, f.RootSize);
  r.GetU32(33, f.BytesPerInode);
  r.GetU32(122, f.ExtPartitionStart);
  f.SetVolumeLabel = GetText(r, kRecordLabel, f.VolumeLabel, 256);
  f.Enable64KClusters = r.Has(123);
  f.StoredOption = r.Has(202);
  f.DisableFitting = r.Has(124);
  f.MinimizeSize = r.Has(125);
  f.NewSerialNumber = r.Has(35);
  f.DoNotFixGeometry = r.Has(126);
  const unsigned char* text = nullptr;
  unsigned int length = 0;
  if (r.GetPtr(127, text, length)) {
    const unsigned int units = (length + 1) / 2;
    auto* name = new unsigned short[units + 1];
    for (unsigned int i = 0; i < units; ++i)
      name[i] = static_cast<unsigned short>(Common::LoadLE(text + 2 * i, 2 * i + 1 < length ? 2 : 1));
    name[units] = 0;
    f.MergeDirName = name;
  }
}

}  // namespace resizer

// --- flat functions ----------------------------------------------------------------------------

Common::Error EncodePartitionParameters(void* buffer, unsigned int& size, const PartitionParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreBuilder b;
    resizer::EncodeEx(params, b);
    resizer::ExportStore(b, buffer, size);
  });
}

Common::Error EncodePartitionParameters(void* buffer, unsigned int& size, const PartitionParameters& params,
                                        const ExtraPartitionParameters& extra) {
  return resizer::Flat([&] {
    resizer::StoreBuilder b;
    resizer::EncodeEx(params, b);
    resizer::Encode(extra, b);
    if (extra.FilterBitmap) b.AddFlag(205);
    resizer::ExportStore(b, buffer, size);
  });
}

Common::Error EncodeHardDiskParameters(void* buffer, unsigned int& size, const HardDiskParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreBuilder b;
    resizer::Encode(params, b);
    resizer::ExportStore(b, buffer, size);
  });
}

Common::Error EncodeGroupParameters(void* buffer, unsigned int& size, const GroupParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreBuilder b;
    resizer::Encode(params, b);
    resizer::ExportStore(b, buffer, size);
  });
}

Common::Error EncodeFormatParameters(void* buffer, unsigned int& size, const FormatParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreBuilder b;
    resizer::Encode(params, b);
    resizer::ExportStore(b, buffer, size);
  });
}

Common::Error DecodePartitionParameters(const void* buffer, unsigned int size, PartitionParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreReader r(buffer, size);
    resizer::DecodeEx(params, r);
    r.Done();
  });
}

Common::Error DecodePartitionParameters(const void* buffer, unsigned int size, PartitionParameters& params,
                                        ExtraPartitionParameters& extra) {
  return resizer::Flat([&] {
    resizer::StoreReader r(buffer, size);
    resizer::DecodeEx(params, r);
    ExtraPartitionParameters decoded;
    resizer::Decode(decoded, r);
    try {
      decoded.FilterBitmap = r.Has(205);
      r.Done();
    } catch (...) {
      FreeExtraPartitionParameters(decoded);
      throw;
    }
    extra = decoded;
  });
}

Common::Error DecodeHardDiskParameters(const void* buffer, unsigned int size, HardDiskParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreReader r(buffer, size);
    resizer::Decode(params, r);
    r.Done();
  });
}

Common::Error DecodeGroupParameters(const void* buffer, unsigned int size, GroupParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreReader r(buffer, size);
    GroupParameters decoded;
    resizer::Decode(decoded, r);
    try {
      r.Done();
    } catch (...) {
      FreeGroupParameters(decoded);
      throw;
    }
    params = decoded;
  });
}

Common::Error DecodeFormatParameters(const void* buffer, unsigned int size, FormatParameters& params) {
  return resizer::Flat([&] {
    resizer::StoreReader r(buffer, size);
    FormatParameters decoded;
    resizer::Decode(decoded, r);
    try {
      r.Done();
    } catch (...) {
      FreeFormatParameters(decoded);
      throw;
    }
    params = decoded;
  });
}
