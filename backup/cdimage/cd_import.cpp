// The previous session of a disc read back into the image model, from its
// UDF file system when it carries one of ours and from its Joliet
// directories otherwise, and the start of the next session on media whose
// sessions are emulated inside one track.
//
// Everything read here comes from a disc that may be damaged or made to
// harm: every length is checked before it sizes a buffer or a loop, and
// every directory or File Entry ever queued is remembered, so that records
// leading back to one already read end the import instead of looping.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "backup/cdimage/cd_image.h"
#include "backup/cdimage/udf.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace cd_import_cpp { namespace {

constexpr std::uint32_t kSector = 2048;
// No directory of ours is larger; a larger one is damage, never an
// allocation.
constexpr std::uint64_t kMaxDirectoryBytes = 0x400000;

Common::Error Damaged() { return Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED); }
Common::Error OutOfMemory() { return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY); }

// Reads exactly `n` bytes; a short read is 0x40002. The reader's error is
// taken out of it and answered.
Common::Error ReadExactly(i_file* reader, unsigned char* buffer, std::size_t n) {
  unsigned long done = 0;
  reader->Read(buffer, static_cast<unsigned long>(n), done);
  if (!reader->IsErrorPending() && done < n) reader->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  return reader->IsErrorPending() ? reader->GetError() : Common::Error();
}

Common::Error ReadAt(ri_file* reader, std::uint64_t sector, unsigned char* buffer, std::size_t n) {
  reader->Seek(static_cast<long long>(sector * kSector));
  return ReadExactly(reader, buffer, n);
}

// Whether a run of `bytes` from `sector` lies on the disc's 32-bit sector
// numbers: no structure of a session names a sector past them, and the UDF
// of the next session could describe no such run, so one is damage.
bool OnDiscSectors(std::uint64_t sector, std::uint64_t bytes) {
  return sector <= 0xFFFFFFFFu && (bytes + kSector - 1) / kSector <= 0x100000000ull - sector;
}

bool IsCd001(const unsigned char* s) { return std::memcmp(s + 1, "CD001", 5) == 0; }

// An entity identifier's 23 bytes: the text, then zero bytes.
bool IdentifierIs(const unsigned char* field, const char* text) {
  const std::size_t n = std::strlen(text);
  if (std::memcmp(field, text, n) != 0) return false;
  for (std::size_t i = n; i < 23; ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

std::uint16_t U16(const unsigned char* p) { return Common::LoadLE16(p); }
std::uint32_t U32(const unsigned char* p) { return Common::LoadLE32(p); }
std::uint64_t U64(const unsigned char* p) { return Common::LoadLE64(p); }

// A buffer that only grows, in whole sectors.
class Buffer {
 public:
  bool Reserve(std::size_t bytes) {
    const std::size_t rounded = (bytes + kSector - 1) / kSector * kSector;
    if (rounded <= m_bytes.size()) return true;
    try {
      m_bytes.resize(rounded);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  unsigned char* data() { return m_bytes.data(); }

 private:
  std::vector<unsigned char> m_bytes;
};

IsoTime RecordTime(const unsigned char* p) {
  IsoTime t{};
  t.years_since_1900 = p[0];
  t.month = p[1];
  t.day = p[2];
  t.hour = p[3];
  t.minute = p[4];
  t.second = p[5];
  t.offset = static_cast<std::int8_t>(p[6]);
  return t;
}

Udf::TimeStamp DecodeTimeStamp(const unsigned char* p) {
  Udf::TimeStamp t{};
  t.type_and_zone = U16(p);
  t.year = static_cast<std::int16_t>(U16(p + 2));
  t.month = p[4];
  t.day = p[5];
  t.hour = p[6];
  t.minute = p[7];
  t.second = p[8];
  t.centiseconds = p[9];
  t.hundreds_of_microseconds = p[10];
  t.microseconds = p[11];
  return t;
}

// The Joliet tree, directory by directory in the order of their sectors.
Common::Error LoadJolietDirectories(ri_file* reader, CDImageDir* root) {
  if (root->size <= 0 || root->size % kSector != 0 || static_cast<std::uint64_t>(root->size) > kMaxDirectoryBytes)
    return Damaged();
  Buffer buffer;
  std::map<std::uint32_t, CDImageDir*> work{{root->sector, root}};
  std::set<std::uint32_t> queued{root->sector};
  auto at = work.begin();
  while (!work.empty()) {
    CDImageDir* dir = at->second;
    const std::size_t size = static_cast<std::size_t>(dir->size);
    if (!buffer.Reserve(size)) return OutOfMemory();
    Common::Error read = ReadAt(reader, dir->sector, buffer.data(), size);
    if (read.Failed()) return read;
    const unsigned char* bytes = buffer.data();
    std::size_t offset = 0;
    unsigned record = 0;
    CDImageOldFile* open = nullptr;  // a multi-extent file waiting for its next extent
    while (offset < size) {
      const unsigned length = bytes[offset];
      const std::size_t left = kSector - offset % kSector;
      if (length == 0) {
        if (offset % kSector == 0) return Damaged();
        offset += left;
        continue;
      }
      if (length < 34 || length % 2 != 0 || length > left) return Damaged();
      const unsigned char* r = bytes + offset;
      const std::uint32_t extent = U32(r + 2), dataLength = U32(r + 10);
      const unsigned flags = r[25], idLength = r[32];
      if (record < 2) {
        // ".." names the parent; some writers (libisofs) let a Joliet ".."
        // name the directory itself, which leads nowhere new and is taken.
        const CDImageDir* self = record == 0 ? dir : dir->parent;
        const bool itself = record == 1 && extent == dir->sector && dataLength == static_cast<std::uint64_t>(dir->size);
        if ((flags & 0x8F) != 2 || idLength != 1 || r[33] != record ||
            (!itself && (extent != self->sector || dataLength != static_cast<std::uint64_t>(self->size))))
          return Damaged();
      } else {
        if (idLength == 0 || idLength % 2 != 0 || idLength > length - 33u || (flags & (1 | 4 | 8)) != 0) return Damaged();
        Common::WString name;
        for (unsigned i = 0; i < idLength; i += 2) name.push_back(Common::LoadBE16(r + 33 + i));
        if (name.size() > 2 && name[name.size() - 2] == ';' && name.back() == '1') name.resize(name.size() - 2);
        for (unsigned short unit : name) {
          if (!GoodJolietChar(unit)) return Damaged();
        }
        const bool directory = (flags & 2) != 0, more = (flags & 0x80) != 0;
        CDImageFile* entry = nullptr;
        if (open != nullptr) {
          if (directory || name != open->name ||
              extent != open->sector + static_cast<std::uint64_t>(open->size) / kSector)
            return Damaged();
          open->SetSize(open->size + dataLength);
          entry = open;
        } else {
          if (dir->Find(name) != nullptr) return Damaged();
          if (directory) {
            if (more || dataLength > kMaxDirectoryBytes) return Damaged();
            auto* sub = new CDImageDir(name, dir);
            sub->sector = extent;
            sub->size = dataLength;
            ConvertTime(sub->time, RecordTime(r + 18));
            dir->Append(sub);
            if (!queued.insert(extent).second) return Damaged();  // leads back to a directory already queued
            work.emplace(extent, sub);
            entry = sub;
          } else {
            auto* file = new CDImageOldFile(name);
            file->sector = extent;
            file->SetSize(dataLength);
            ConvertTime(file->time, RecordTime(r + 18));
            dir->Append(file);
            entry = file;
            if (more) open = file;
          }
        }
        if ((directory || more) && (entry->size <= 0 || entry->size % kSector != 0)) return Damaged();
        if (!directory && !OnDiscSectors(entry->sector, static_cast<std::uint64_t>(entry->size))) return Damaged();
        if (!more) open = nullptr;
      }
      ++record;
      offset += length;
    }
    if (record < 2 || open != nullptr) return Damaged();
    at = work.erase(at);
    if (at == work.end()) at = work.begin();
  }
  return Common::Error();
}

// One File Entry of ours, checked; B and the length of its one run.
Common::Error ReadFileEntry(ri_file* reader, CDImageFile* entry, unsigned char* sector, std::uint32_t& block,
                            std::uint64_t& length, std::uint32_t partitionStart) {
  Common::Error read = ReadAt(reader, entry->udf_sector, sector, kSector);
  if (read.Failed()) return read;
  const bool directory = entry->IsDir();
  if (U16(sector) != 261 || U32(sector + 12) != entry->udf_sector - partitionStart || !Udf::VerifyTag(sector, kSector))
    return Damaged();
  length = U64(sector + 56);
  const std::uint32_t adLength = U32(sector + 172);
  if (U16(sector + 20) != 4 || U16(sector + 24) != 1 || sector[27] != (directory ? 4 : 5) || (sector[34] & 7) != 0 ||
      U64(sector + 64) != (length + kSector - 1) / kSector || !IdentifierIs(sector + 129, "*Kestrom") ||
      U32(sector + 168) != 0 || adLength % 8 != 0 || adLength > kSector - 176)
    return Damaged();
  std::uint64_t total = 0;
  block = adLength >= 8 ? U32(sector + 180) : 0;
  for (std::uint32_t i = 0; i < adLength; i += 8) {
    const std::uint32_t adBytes = U32(sector + 176 + i), adBlock = U32(sector + 180 + i);
    if ((adBytes & 0xC0000000u) != 0) return Damaged();
    if (i + 8 < adLength && adBytes % kSector != 0) return Damaged();
    if (adBlock != block + total / kSector) return Damaged();
    total += adBytes;
  }
  if (total != length || !OnDiscSectors(std::uint64_t{block} + partitionStart, length)) return Damaged();
  return Common::Error();
}

Common::Error LoadUdfDirectories(ri_file* reader, CDImageDir* root, std::uint32_t partitionStart) {
  Buffer sector, directory;
  if (!sector.Reserve(kSector)) return OutOfMemory();
  std::map<std::uint32_t, CDImageFile*> work{{root->udf_sector, root}};
  std::set<std::uint32_t> queued{root->udf_sector};
  auto at = work.begin();
  while (!work.empty()) {
    CDImageFile* entry = at->second;
    std::uint32_t block = 0;
    std::uint64_t length = 0;
    Common::Error fe = ReadFileEntry(reader, entry, sector.data(), block, length, partitionStart);
    if (fe.Failed()) return fe;
    if (entry != root) entry->time = DecodeTimeStamp(sector.data() + 84);
    if (!entry->IsDir()) {
      entry->sector = block + partitionStart;
      entry->SetSize(static_cast<long long>(length));
    } else {
      auto* dir = static_cast<CDImageDir*>(entry);
      if (length % 4 != 0 || length < 38 || length > kMaxDirectoryBytes) return Damaged();
      const std::size_t bytesLength = static_cast<std::size_t>(length);
      if (!directory.Reserve(bytesLength)) return OutOfMemory();
      Common::Error read =
          ReadAt(reader, std::uint64_t{block} + partitionStart, directory.data(), (bytesLength + kSector - 1) / kSector * kSector);
      if (read.Failed()) return read;
      const unsigned char* bytes = directory.data();
      std::size_t offset = 0;
      bool first = true;
      while (offset < bytesLength) {
        if (bytesLength - offset < 38) return Damaged();
        const unsigned char* f = bytes + offset;
        const unsigned idLength = f[19];
        const std::size_t fidLength = (38 + idLength + 3) / 4 * 4;
        if (U16(f) != 257 || U32(f + 12) != block + offset / kSector || U16(f + 36) != 0 ||
            fidLength > bytesLength - offset || U16(f + 10) > fidLength - 16 || !Udf::VerifyTag(f, fidLength) ||
            U32(f + 20) != kSector || U16(f + 28) != 0)
          return Damaged();
        const unsigned characteristics = f[18];
        const std::uint32_t icb = U32(f + 24);
        if (first) {
          if ((characteristics & 14) != 10 || idLength != 0 || icb != dir->parent->udf_sector - partitionStart)
            return Damaged();
          first = false;
        } else if ((characteristics & 4) == 0) {
          if ((characteristics & 8) != 0 || idLength < 2) return Damaged();
          Common::WString name;
          const unsigned char* id = f + 38;
          if (id[0] == 8) {
            for (unsigned i = 1; i < idLength; ++i) name.push_back(id[i]);
          } else if (id[0] == 16) {
            if (idLength < 3 || idLength % 2 == 0) return Damaged();
            for (unsigned i = 1; i + 1 < idLength; i += 2)
              name.push_back(Common::LoadBE16(id + i));
          } else {
            return Damaged();
          }
          for (unsigned short unit : name) {
            if (!GoodJolietChar(unit)) return Damaged();
          }
          if (dir->Find(name) != nullptr) return Damaged();
          if (icb > 0xFFFFFFFFu - partitionStart) return Damaged();
          CDImageFile* child;
          if (characteristics & 2) {
            child = new CDImageDir(name, dir);
          } else {
            auto* file = new CDImageOldFile(name);
            file->has_udf_entry = true;
            child = file;
          }
          child->udf_sector = icb + partitionStart;
          dir->Append(child);
          // Two entries on one File Entry, or one leading back to an
          // ancestor: damage.
          if (!queued.insert(child->udf_sector).second) return Damaged();
          work.emplace(child->udf_sector, child);
        }
        offset += fidLength;
      }
      if (first) return Damaged();
    }
    at = work.erase(at);
    if (at == work.end()) at = work.begin();
  }
  return Common::Error();
}

bool LoadAVDP(ri_file* reader, std::uint32_t sector, std::uint32_t& length, std::uint32_t& location) {
  unsigned char s[kSector];
  if (ReadAt(reader, sector, s, kSector).Failed()) return false;
  if (U16(s) != 2 || U32(s + 12) != sector || !Udf::VerifyTag(s, kSector)) return false;
  length = U32(s + 16);
  location = U32(s + 20);
  return true;
}

// The volume descriptor sequence and the file set of a UDF area of ours;
// the root ICB's block on success. Our partition starts past the first
// anchor, or lower, at the lowest sector an older session's file holds:
// wherever that session put it, the system area below sector 16 included,
// so no start below the anchor is damage.
Common::Error CheckUdfVolume(ri_file* reader, std::uint32_t length, std::uint32_t location, std::uint32_t& rootBlock,
                             std::uint32_t& partitionStart) {
  if (length == 0) return Damaged();
  const std::uint32_t sectors = std::min<std::uint32_t>((length + kSector - 1) / kSector, 16);
  std::vector<unsigned char> sequence(std::size_t{sectors} * kSector);
  Common::Error read = ReadAt(reader, location, sequence.data(), sequence.size());
  if (read.Failed()) return read;
  const unsigned char* kept[7] = {};
  for (std::uint32_t i = 0; i < sectors; ++i) {
    const unsigned char* s = sequence.data() + std::size_t{i} * kSector;
    if (U32(s + 12) != location + i || !Udf::VerifyTag(s, kSector)) continue;
    const std::uint16_t id = U16(s);
    if (id == 8) break;
    if (id != 1 && id != 5 && id != 6) continue;
    if (kept[id] == nullptr || U32(s + 16) > U32(kept[id] + 16)) kept[id] = s;
  }
  const unsigned char *primary = kept[1], *partition = kept[5], *logical = kept[6];
  if (primary == nullptr || partition == nullptr || logical == nullptr) return Damaged();
  if (!IdentifierIs(primary + 389, "*Kestrom") || U16(partition + 22) != 0 || !IdentifierIs(partition + 25, "+NSR02") ||
      U32(partition + 188) > Udf::kPartitionStart ||
      !IdentifierIs(partition + 197, "*Kestrom") ||
      U32(logical + 212) != kSector || !IdentifierIs(logical + 217, "*OSTA UDF Compliant") ||
      U16(logical + 240) != 0x0102 || U32(logical + 248) != kSector || U32(logical + 264) != 6 ||
      U32(logical + 268) != 1 || !IdentifierIs(logical + 273, "*Kestrom") || logical[440] != 1 || logical[441] != 6 ||
      U16(logical + 444) != 0)
    return Damaged();
  partitionStart = U32(partition + 188);
  const std::uint32_t fsd = U32(logical + 252);
  if (fsd > 0xFFFFFFFFu - partitionStart) return Damaged();
  unsigned char s[kSector];
  read = ReadAt(reader, std::uint64_t{fsd} + partitionStart, s, kSector);
  if (read.Failed()) return read;
  if (U16(s) != 256 || U32(s + 12) != fsd || !Udf::VerifyTag(s, kSector) || !IdentifierIs(s + 417, "*OSTA UDF Compliant") ||
      U16(s + 440) != 0x0102 || U32(s + 400) != kSector)
    return Damaged();
  rootBlock = U32(s + 404);
  if (rootBlock > 0xFFFFFFFFu - partitionStart) return Damaged();
  return Common::Error();
}

} }  // namespace cd_import_cpp

Common::Error CDImageBuilderISO::GetEmulatedSessionSize(i_file* reader, unsigned& size) {
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(65536);
  } catch (const std::bad_alloc&) {
    return cd_import_cpp::OutOfMemory();
  }
  size = 0;
  if (cd_import_cpp::ReadExactly(reader, buffer.data(), buffer.size()).Failed()) return Common::Error();  // blank
  if (AreWipedSectors(buffer.data(), 32)) return Common::Error();
  const unsigned char* primary = buffer.data() + 16 * cd_import_cpp::kSector;
  if (primary[0] != 1 || !cd_import_cpp::IsCd001(primary)) return cd_import_cpp::Damaged();
  unsigned stop = 17;
  while (stop < 32) {
    const unsigned char* s = buffer.data() + std::size_t{stop} * cd_import_cpp::kSector;
    if (!cd_import_cpp::IsCd001(s)) break;
    ++stop;
    if (s[0] == 255) break;
  }
  if (!AllZero(buffer.data() + std::size_t{stop} * cd_import_cpp::kSector, buffer.data() + buffer.size())) return cd_import_cpp::Damaged();
  const std::uint32_t volume = cd_import_cpp::U32(primary + 80);
  size = static_cast<unsigned>((std::uint64_t{volume} + 31) / 32 * 32);
  return Common::Error();
}

void CDImageBuilderISO::LoadPreviousSession(ri_file* reader) {
  if (IsErrorPending()) return;
  if (!root->children.empty() || boot_image || efi_boot_image)
    return SetError(Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  if (reader == nullptr) return SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  const long long descriptors = reader->SeekRel(32768);
  std::vector<unsigned char> set;
  try {
    set.resize(16 * cd_import_cpp::kSector);
  } catch (const std::bad_alloc&) {
    return SetError(cd_import_cpp::OutOfMemory());
  }
  Common::Error read = cd_import_cpp::ReadExactly(reader, set.data(), set.size());
  if (read.Failed()) return SetError(read);
  if (descriptors < 0 || descriptors % cd_import_cpp::kSector != 0) return SetError(cd_import_cpp::Damaged());
  const std::uint64_t first = static_cast<std::uint64_t>(descriptors) / cd_import_cpp::kSector;  // S + 16

  const unsigned char* joliet = nullptr;
  unsigned examined = 16;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned char* s = set.data() + std::size_t{i} * cd_import_cpp::kSector;
    if (!cd_import_cpp::IsCd001(s)) {
      examined = i;
      break;
    }
    if (s[0] == 255) {
      examined = i + 1;
      break;
    }
    if (s[0] == 2 && joliet == nullptr && s[88] == 0x25 && s[89] == 0x2F && (s[90] == 0x40 || s[90] == 0x43 || s[90] == 0x45))
      joliet = s;
    if (s[0] == 0 && std::memcmp(s + 7, "EL TORITO SPECIFICATION", 23) == 0 && boot_catalog_sector == 0)
      boot_catalog_sector = cd_import_cpp::U32(s + 71);
  }

  bool udf = false;
  std::uint64_t tea = first + 16;
  if (examined < 16 && std::memcmp(set.data() + std::size_t{examined} * cd_import_cpp::kSector + 1, "BEA01", 5) == 0) {
    for (unsigned i = examined + 1; i < 16; ++i) {
      const unsigned char* s = set.data() + std::size_t{i} * cd_import_cpp::kSector;
      if (std::memcmp(s + 1, "TEA01", 5) == 0) {
        tea = first + i;
        break;
      }
      if (std::memcmp(s + 1, "NSR02", 5) == 0 || std::memcmp(s + 1, "NSR03", 5) == 0) udf = true;
    }
  }

  if (udf) {
    if (!with_udf) return SetError(cd_import_cpp::Damaged());
    const long long end = reader->SeekEnd(-static_cast<long long>(cd_import_cpp::kSector));
    const std::uint64_t start = first - 16;
    const std::uint64_t last = end >= 0 ? static_cast<std::uint64_t>(end) / cd_import_cpp::kSector : 0;
    std::uint32_t length = 0, location = 0;
    bool found = false;
    const std::uint64_t candidates[3] = {start + 256, last, last >= 256 ? last - 256 : ~0ull};
    for (int i = 0; i < 3 && !found; ++i) {
      const std::uint64_t c = candidates[i];
      if (c > 0xFFFFFFFFull) continue;
      if (i == 0 && c >= last) continue;
      if (i == 2 && (c < tea || c == start + 256)) continue;
      found = cd_import_cpp::LoadAVDP(reader, static_cast<std::uint32_t>(c), length, location);
    }
    if (found) {
      std::uint32_t rootBlock = 0, partitionStart = 0;
      Common::Error volume = cd_import_cpp::CheckUdfVolume(reader, length, location, rootBlock, partitionStart);
      if (volume.Failed()) return SetError(volume);
      root->udf_sector = rootBlock + partitionStart;
      SetError(cd_import_cpp::LoadUdfDirectories(reader, root.get(), partitionStart));
      return;
    }
  }
  if (joliet == nullptr) return SetError(cd_import_cpp::Damaged());
  session_sectors = cd_import_cpp::U32(joliet + 80);
  root->sector = cd_import_cpp::U32(joliet + 158);
  root->size = cd_import_cpp::U32(joliet + 166);
  SetError(cd_import_cpp::LoadJolietDirectories(reader, root.get()));
}
