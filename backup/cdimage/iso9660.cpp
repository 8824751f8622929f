#include "backup/cdimage/iso9660.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "backup/cdimage/sector_out.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Iso9660 {

namespace iso9660_cpp { namespace {

using Common::StoreBE16;
using Common::StoreBE32;
using Common::StoreLE16;
using Common::StoreLE32;

void PutBoth16(unsigned char* out, std::uint16_t value) {
  StoreLE16(out, value);
  StoreBE16(out + 2, value);
}

void PutBoth32(unsigned char* out, std::uint32_t value) {
  StoreLE32(out, value);
  StoreBE32(out + 4, value);
}

void PutSpaces(unsigned char* out, std::size_t count) { std::memset(out, ' ', count); }

// UCS-2 spaces: 0x00 0x20 pairs.
void PutWideSpaces(unsigned char* out, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i) StoreBE16(out + 2 * i, u' ');
}

std::size_t RoundEven(std::size_t n) { return (n + 1) & ~std::size_t{1}; }

const unsigned char kSelf[] = {0x00};
const unsigned char kParent[] = {0x01};

std::size_t TableRecordLength(std::size_t identifierLength) { return RoundEven(8 + identifierLength); }

// The directory's identifier in the path table of its view.
std::vector<unsigned char> TableIdentifier(const CDImageDir& dir, bool joliet) {
  if (dir.parent == &dir) return {0x00};
  if (joliet) return JolietIdentifier(dir.name);
  return std::vector<unsigned char>(dir.iso_name.begin(), dir.iso_name.end());
}

const CDImageDir* Next(const CDImageDir* dir, bool joliet) { return joliet ? dir->next_joliet : dir->next_iso; }

// Records go into whole sectors; one that does not fit the rest of the
// current sector starts the next.
class ExtentWriter {
 public:
  ExtentWriter(o_file* out, MD5Context& digest) : m_out(out), m_digest(digest) {}
  bool Put(std::uint32_t extent, std::uint32_t length, const Udf::TimeStamp& time, std::uint8_t flags,
           const unsigned char* identifier, std::size_t identifierLength) {
    if (m_used + RoundEven(33 + identifierLength) > kSectorSize && !Flush()) return false;
    m_used += PutDirectoryRecord(m_sector + m_used, extent, length, time, flags, identifier, identifierLength);
    return true;
  }
  bool Flush() {
    if (!CdImage::WriteSector(m_out, m_sector, m_digest)) return false;
    std::memset(m_sector, 0, sizeof m_sector);
    m_used = 0;
    return true;
  }

 private:
  o_file* m_out;
  MD5Context& m_digest;
  unsigned char m_sector[kSectorSize] = {};
  std::size_t m_used = 0;
};

} }  // namespace iso9660_cpp

void PutRecordingTime(unsigned char* out, const Udf::TimeStamp& time) {
  IsoTime iso{};
  ConvertTime(iso, time);
  out[0] = iso.years_since_1900;
  out[1] = iso.month;
  out[2] = iso.day;
  out[3] = iso.hour;
  out[4] = iso.minute;
  out[5] = iso.second;
  out[6] = static_cast<unsigned char>(iso.offset);
}

std::size_t PutDirectoryRecord(unsigned char* out, std::uint32_t extent, std::uint32_t length,
                               const Udf::TimeStamp& time, std::uint8_t flags, const unsigned char* identifier,
                               std::size_t identifierLength) {
  const std::size_t recordLength = iso9660_cpp::RoundEven(33 + identifierLength);
  std::memset(out, 0, recordLength);
  out[0] = static_cast<unsigned char>(recordLength);
  iso9660_cpp::PutBoth32(out + 2, extent);
  iso9660_cpp::PutBoth32(out + 10, length);
  PutRecordingTime(out + 18, time);
  out[25] = flags;
  iso9660_cpp::PutBoth16(out + 28, 1);
  out[32] = static_cast<unsigned char>(identifierLength);
  std::memcpy(out + 33, identifier, identifierLength);
  return recordLength;
}

std::vector<unsigned char> JolietIdentifier(const Common::WString& name) {
  std::vector<unsigned char> out(2 * name.size());
  for (std::size_t i = 0; i < name.size(); ++i) iso9660_cpp::StoreBE16(out.data() + 2 * i, name[i]);
  return out;
}

std::size_t PathTableSize(const CDImageDir* root, bool joliet) {
  std::size_t size = 0;
  for (const CDImageDir* dir = root; dir != nullptr; dir = iso9660_cpp::Next(dir, joliet))
    size += iso9660_cpp::TableRecordLength(iso9660_cpp::TableIdentifier(*dir, joliet).size());
  return size;
}

void BuildPathTable(unsigned char* buffer, const CDImageDir* root, bool joliet) {
  std::size_t at = 0;
  for (const CDImageDir* dir = root; dir != nullptr; dir = iso9660_cpp::Next(dir, joliet)) {
    const std::vector<unsigned char> id = iso9660_cpp::TableIdentifier(*dir, joliet);
    buffer[at] = static_cast<unsigned char>(id.size());
    iso9660_cpp::StoreLE32(buffer + at + 2, joliet ? dir->sector : dir->iso_dir_sector);
    iso9660_cpp::StoreLE16(buffer + at + 6,
              static_cast<std::uint16_t>(joliet ? dir->parent->joliet_number : dir->parent->iso_number));
    std::memcpy(buffer + at + 8, id.data(), id.size());
    at += iso9660_cpp::TableRecordLength(id.size());
  }
}

void ToTypeM(unsigned char* buffer, std::size_t size) {
  for (std::size_t at = 0; at < size; at += iso9660_cpp::TableRecordLength(buffer[at])) {
    std::reverse(buffer + at + 2, buffer + at + 6);
    std::reverse(buffer + at + 6, buffer + at + 8);
  }
}

Common::Error WritePathTables(o_file* out, MD5Context& digest, const CDImageDir* root, bool joliet) {
  const std::size_t size = PathTableSize(root, joliet);
  const std::size_t sectors = (size + kSectorSize - 1) / kSectorSize;
  unsigned char* buffer = new (std::nothrow) unsigned char[sectors * kSectorSize]();
  if (buffer == nullptr) return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  std::unique_ptr<unsigned char[]> owned(buffer);
  BuildPathTable(buffer, root, joliet);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) ToTypeM(buffer, size);
    for (std::size_t i = 0; i < sectors; ++i) {
      if (!CdImage::WriteSector(out, buffer + i * kSectorSize, digest)) return Common::Error();
    }
  }
  return Common::Error();
}

std::string DCharacters(const Common::WString& label) {
  std::string out(32, ' ');
  for (std::size_t i = 0; i < label.size() && i < 32; ++i) {
    const unsigned short unit = label[i];
    if ((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z')) {
      out[i] = static_cast<char>(unit);
    } else if (unit >= u'a' && unit <= u'z') {
      out[i] = static_cast<char>(unit - u'a' + u'A');
    } else {
      out[i] = '_';
    }
  }
  return out;
}

void PutVolumeDate(unsigned char* out, const Udf::TimeStamp& time) {
  unsigned char recorded[7];
  PutRecordingTime(recorded, time);
  char text[17];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", recorded[0] + 1900, recorded[1] % 100,
                recorded[2] % 100, recorded[3] % 100, recorded[4] % 100, recorded[5] % 100);
  std::memcpy(out, text, 16);
  out[16] = recorded[6];
}

namespace iso9660_cpp { namespace {

// What the primary and the Joliet descriptor share.
void BuildVolumeDescriptor(unsigned char* s, std::uint8_t type, const CDImageBuilderISO& builder,
                           const VolumeLayout& layout) {
  std::memset(s, 0, kSectorSize);
  s[0] = type;
  std::memcpy(s + 1, "CD001", 5);
  s[6] = 1;
  PutBoth32(s + 80, builder.grown_volume ? layout.session_start + layout.session_sectors : layout.session_sectors);
  PutBoth16(s + 120, 1);
  PutBoth16(s + 124, 1);
  PutBoth16(s + 128, kSectorSize);
  PutVolumeDate(s + 813, builder.root->time);
  std::memcpy(s + 830, s + 813, 17);
  std::memcpy(s + 847, "0000000000000000", 16);
  std::memcpy(s + 864, s + 813, 17);
  s[881] = 1;
  PutSpaces(s + 883, 512);
}

} }  // namespace iso9660_cpp

void BuildPrimaryDescriptor(unsigned char* s, const CDImageBuilderISO& builder, const VolumeLayout& layout) {
  iso9660_cpp::BuildVolumeDescriptor(s, 1, builder, layout);
  iso9660_cpp::PutSpaces(s + 8, 32);
  const std::string id = DCharacters(builder.volume_label);
  std::memcpy(s + 40, id.data(), 32);
  iso9660_cpp::PutBoth32(s + 132, layout.iso_table_size);
  iso9660_cpp::StoreLE32(s + 140, layout.session_start + 32);
  iso9660_cpp::StoreBE32(s + 148, layout.session_start + 32 + layout.iso_table_sectors);
  const CDImageDir& root = *builder.root;
  PutDirectoryRecord(s + 156, root.iso_dir_sector, root.iso_dir_size, root.time, kFlagDirectory, iso9660_cpp::kSelf, 1);
  iso9660_cpp::PutSpaces(s + 190, 4 * 128 + 3 * 37);
}

void BuildBootRecord(unsigned char* s, std::uint32_t catalogSector) {
  std::memset(s, 0, kSectorSize);
  std::memcpy(s + 1, "CD001", 5);
  s[6] = 1;
  static const char kSystem[] = "EL TORITO SPECIFICATION";
  std::memcpy(s + 7, kSystem, sizeof kSystem - 1);
  iso9660_cpp::StoreLE32(s + 71, catalogSector);
}

void BuildJolietDescriptor(unsigned char* s, const CDImageBuilderISO& builder, const VolumeLayout& layout) {
  iso9660_cpp::BuildVolumeDescriptor(s, 2, builder, layout);
  iso9660_cpp::PutWideSpaces(s + 8, 16);
  iso9660_cpp::PutWideSpaces(s + 40, 16);
  const Common::WString& label = builder.volume_label;
  for (std::size_t i = 0; i < label.size() && i < 16; ++i) iso9660_cpp::StoreBE16(s + 40 + 2 * i, label[i]);
  s[88] = 0x25;  // UCS-2 level 3
  s[89] = 0x2F;
  s[90] = 0x45;
  iso9660_cpp::PutBoth32(s + 132, layout.joliet_table_size);
  iso9660_cpp::StoreLE32(s + 140, layout.joliet_table_sector);
  iso9660_cpp::StoreBE32(s + 148, layout.joliet_table_sector + layout.joliet_table_sectors);
  const CDImageDir& root = *builder.root;
  PutDirectoryRecord(s + 156, root.sector, static_cast<std::uint32_t>(root.size), root.time, kFlagDirectory, iso9660_cpp::kSelf,
                     1);
  iso9660_cpp::PutWideSpaces(s + 190, 4 * 64);
  for (int i = 0; i < 3; ++i) iso9660_cpp::PutWideSpaces(s + 702 + 37 * i, 18);
}

void BuildTerminator(unsigned char* s) {
  std::memset(s, 0, kSectorSize);
  s[0] = 255;
  std::memcpy(s + 1, "CD001", 5);
  s[6] = 1;
}

void BuildRecognition(unsigned char* s, const char* identifier) {
  std::memset(s, 0, kSectorSize);
  std::memcpy(s + 1, identifier, 5);
  s[6] = 1;
}

void BuildBootCatalog(unsigned char* s, const CDImageBuilderISO& builder) {
  std::memset(s, 0, kSectorSize);
  s[0] = 0x01;
  static const char kId[] = "Kestrom";
  std::memcpy(s + 4, kId, sizeof kId - 1);
  s[30] = 0x55;
  s[31] = 0xAA;
  std::uint16_t sum = 0;
  for (int i = 0; i < 16; ++i) sum = static_cast<std::uint16_t>(sum + Common::LoadLE16(s + 2 * i));
  iso9660_cpp::StoreLE16(s + 28, static_cast<std::uint16_t>(0 - sum));
  if (builder.boot_image) {
    s[32] = 0x88;
    iso9660_cpp::StoreLE16(s + 38, static_cast<std::uint16_t>(builder.boot_load_sectors));
    iso9660_cpp::StoreLE32(s + 40, builder.boot_image->sector);
  }
  if (builder.efi_boot_image) {
    s[64] = 0x91;
    s[65] = 0xEF;
    iso9660_cpp::StoreLE16(s + 66, 1);
    s[96] = 0x88;
    iso9660_cpp::StoreLE32(s + 104, builder.efi_boot_image->sector);
  }
}

}  // namespace Iso9660

// ---------------------------------------------------------------------------
// The directory extents

void CDImageDir::WriteAsciiDirectory(o_file* out, MD5Context& digest) {
  Iso9660::iso9660_cpp::ExtentWriter writer(out, digest);
  if (!writer.Put(iso_dir_sector, iso_dir_size, time, Iso9660::kFlagDirectory, Iso9660::iso9660_cpp::kSelf, 1) ||
      !writer.Put(parent->iso_dir_sector, parent->iso_dir_size, parent->time, Iso9660::kFlagDirectory,
                  Iso9660::iso9660_cpp::kParent, 1))
    return;
  for (const CDImageFile* entry : iso_children) {
    if (entry->iso_name.empty()) continue;
    const auto* id = reinterpret_cast<const unsigned char*>(entry->iso_name.data());
    bool written;
    if (entry->IsDir()) {
      const auto* dir = static_cast<const CDImageDir*>(entry);
      written = writer.Put(dir->iso_dir_sector, dir->iso_dir_size, dir->time, Iso9660::kFlagDirectory, id,
                           entry->iso_name.size());
    } else {
      const long long length = std::clamp<long long>(entry->size, 0, Iso9660::kMaxExtentBytes);
      written = writer.Put(entry->sector, static_cast<std::uint32_t>(length), entry->time, 0, id, entry->iso_name.size());
    }
    if (!written) return;
  }
  writer.Flush();
}

void CDImageDir::WriteJolietDirectory(o_file* out, MD5Context& digest) {
  Iso9660::iso9660_cpp::ExtentWriter writer(out, digest);
  if (!writer.Put(sector, static_cast<std::uint32_t>(size), time, Iso9660::kFlagDirectory, Iso9660::iso9660_cpp::kSelf, 1) ||
      !writer.Put(parent->sector, static_cast<std::uint32_t>(parent->size), parent->time, Iso9660::kFlagDirectory,
                  Iso9660::iso9660_cpp::kParent, 1))
    return;
  for (const auto& child : children) {
    if (!child->InJoliet()) continue;
    const std::vector<unsigned char> id = Iso9660::JolietIdentifier(child->name);
    if (child->IsDir()) {
      if (!writer.Put(child->sector, static_cast<std::uint32_t>(child->size), child->time, Iso9660::kFlagDirectory,
                      id.data(), id.size()))
        return;
      continue;
    }
    if (child->size <= 0) {
      if (!writer.Put(child->sector, 0, child->time, 0, id.data(), id.size())) return;
      continue;
    }
    // Extents of 0xFFFFF sectors; all but the last carry the multi-extent flag.
    const std::uint64_t bytes = static_cast<std::uint64_t>(child->size);
    const std::uint64_t extents = (bytes - 1) / Iso9660::kMaxExtentBytes + 1;
    for (std::uint64_t m = 0; m < extents; ++m) {
      const bool last = m + 1 == extents;
      const std::uint64_t length = last ? bytes - (extents - 1) * Iso9660::kMaxExtentBytes : Iso9660::kMaxExtentBytes;
      if (!writer.Put(static_cast<std::uint32_t>(child->sector + m * Iso9660::kMaxExtentSectors),
                      static_cast<std::uint32_t>(length), child->time, last ? 0 : Iso9660::kFlagMultiExtent,
                      id.data(), id.size()))
        return;
    }
  }
  writer.Flush();
}
