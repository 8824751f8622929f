// The order of the tree for ISO 9660 and Joliet, the sizes of directory
// extents, data sectors, the session estimate and the closing padding.

#include <algorithm>

#include "backup/cdimage/cd_image.h"
#include "backup/cdimage/sector_out.h"
#include "backup/cdimage/udf.h"
#include "common/md5.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace cd_order_cpp { namespace {

constexpr std::uint32_t kSector = CdImage::kSectorSize;
// The first sector of an extent holds the records of the directory itself
// and of its parent, 34 bytes each.
constexpr std::uint32_t kFirstSectorRoom = kSector - 2 * 34;
// One Joliet extent: the largest multiple of the sector size below 2^31.
constexpr long long kJolietExtentBytes = 0x7FFFF800;

std::uint64_t SectorsFor(long long bytes) {
  return bytes <= 0 ? 0 : (static_cast<std::uint64_t>(bytes) + kSector - 1) / kSector;
}

std::uint64_t JolietRecords(const CDImageFile& entry) {
  if (entry.IsDir() || entry.size <= 0) return 1;
  return static_cast<std::uint64_t>(entry.size - 1) / kJolietExtentBytes + 1;
}

} }  // namespace cd_order_cpp

bool NameBefore(const CDImageFile& a, const CDImageFile& b) {
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end());
}

bool AsciiNameBefore(const CDImageFile& a, const CDImageFile& b) {
  return std::lexicographical_compare(a.iso_name.begin(), a.iso_name.end(), b.iso_name.begin(), b.iso_name.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

void SortByName(std::list<std::unique_ptr<CDImageFile>>& entries) {
  // std::list::sort is a stable merge sort.
  entries.sort([](const auto& a, const auto& b) { return NameBefore(*a, *b); });
}

void SortByAsciiName(std::vector<CDImageFile*>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CDImageFile* a, const CDImageFile* b) { return AsciiNameBefore(*a, *b); });
}

CDImageDir* CDImageDir::GetJolietSubdirs(CDImageDir* last) {
  SortByName(children);
  size = cd_order_cpp::kSector;
  std::uint64_t room = cd_order_cpp::kFirstSectorRoom;
  for (const auto& child : children) {
    if (!child->InJoliet()) continue;  // listed in UDF only
    if (child->IsDir()) {
      auto* dir = static_cast<CDImageDir*>(child.get());
      last->next_joliet = dir;
      dir->next_joliet = nullptr;
      dir->joliet_number = last->joliet_number + 1;
      last = dir;
    }
    std::uint64_t records = cd_order_cpp::JolietRecords(*child);
    const std::uint64_t length = 34 + 2 * child->name.size();
    if (length <= room) {
      const std::uint64_t here = std::min(room / length, records);
      records -= here;
      room -= here * length;
    }
    if (records != 0) {
      // A record never straddles two sectors.
      const std::uint64_t perSector = cd_order_cpp::kSector / length;
      const std::uint64_t sectors = (records + perSector - 1) / perSector;
      size += static_cast<long long>(sectors * cd_order_cpp::kSector);
      room = cd_order_cpp::kSector - (records - (sectors - 1) * perSector) * length;
    }
  }
  return last;
}

CDImageDir* CDImageDir::GetAsciiSubdirs(CDImageDir* last) {
  iso_children.clear();
  for (const auto& child : children) {
    // An archive whose length is still open gets its record once it is on
    // the disc, in the closing session, as in Joliet.
    if (!child->iso_name.empty() && child->InJoliet()) iso_children.push_back(child.get());
  }
  SortByAsciiName(iso_children);
  iso_dir_size = cd_order_cpp::kSector;
  std::uint32_t room = cd_order_cpp::kFirstSectorRoom;
  for (CDImageFile* entry : iso_children) {
    const std::uint32_t length = static_cast<std::uint32_t>((33 + entry->iso_name.size() + 1) & ~std::size_t{1});
    if (length > room) {
      iso_dir_size += cd_order_cpp::kSector;
      room = cd_order_cpp::kSector;
    }
    room -= length;
    if (entry->IsDir()) {
      auto* dir = static_cast<CDImageDir*>(entry);
      last->next_iso = dir;
      dir->next_iso = nullptr;
      dir->iso_number = last->iso_number + 1;
      last = dir;
    }
  }
  return last;
}

void SortDirectories(CDImageDir* root) {
  root->next_joliet = nullptr;
  CDImageDir* last = root;
  for (CDImageDir* dir = root; dir != nullptr; dir = dir->next_joliet) last = dir->GetJolietSubdirs(last);
  root->next_iso = nullptr;
  last = root;
  for (CDImageDir* dir = root; dir != nullptr; dir = dir->next_iso) last = dir->GetAsciiSubdirs(last);
}

std::uint32_t CDImageDir::AssignDataSectors(std::uint32_t next) {
  for (const auto& child : children) {
    if (child->Type() != kCDImageNormalFile) continue;
    child->sector = next;
    next += static_cast<std::uint32_t>(cd_order_cpp::SectorsFor(child->size));
  }
  return next;
}

Common::Error CDImageDir::WriteData(o_file* out, MD5Context& digest) {
  for (auto& child : children) {
    if (child->Type() != kCDImageNormalFile) continue;
    Common::Error error = static_cast<CDImageNormalFile&>(*child).WriteData(out, digest);
    if (error.Failed()) return error;
    // Written: from now on its data is on the disc.
    auto old = std::make_unique<CDImageOldFile>(child->name);
    old->iso_name = child->iso_name;
    old->size = child->size;
    old->sector = child->sector;
    old->udf_sector = child->udf_sector;
    old->time = child->time;
    child = std::move(old);
  }
  return Common::Error();
}

std::uint32_t CDImageBuilderISO::CalculateRawTrackSize(bool withFiles) {
  SortDirectories(root.get());
  std::uint64_t isoTable = 0;
  for (const CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_iso)
    isoTable += (8 + dir->iso_name.size() + 1) & ~std::size_t{1};
  std::uint64_t n = 32 + 2 * ((isoTable + cd_order_cpp::kSector - 1) / cd_order_cpp::kSector);
  for (const CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_iso) n += dir->iso_dir_size / cd_order_cpp::kSector;
  std::uint64_t jolietTable = 2;
  for (const CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_joliet) jolietTable += 8 + 2 * dir->name.size();
  n += 2 * ((jolietTable + cd_order_cpp::kSector - 1) / cd_order_cpp::kSector);
  for (const CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_joliet)
    n += static_cast<std::uint64_t>(dir->size) / cd_order_cpp::kSector;
  if (withFiles) {
    if (boot_image) n += cd_order_cpp::SectorsFor(boot_image->size) + 1;
    if (efi_boot_image) n += cd_order_cpp::SectorsFor(efi_boot_image->size) + (boot_image ? 0 : 1);
  }
  // The data of a UDF session start after its sector 256, which holds the
  // first anchor (a streamed session after the first may start them
  // earlier: the estimate is an upper bound there).
  if (with_udf) n = std::max<std::uint64_t>(n, Udf::kFirstAnchor + 1);
  if (withFiles) {
    for (CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_joliet)
      n = dir->AssignDataSectors(static_cast<std::uint32_t>(n));
  }
  if (with_udf) {
    for (CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_joliet)
      n = dir->AssignUdfSectors(static_cast<std::uint32_t>(n));
    n += 131;
  }
  return static_cast<std::uint32_t>(n + 160);
}

std::uint32_t CDImageBuilderISO::CalculateTrackSize(std::uint32_t room) {
  if (IsErrorPending() || room < 608) return 0;
  std::uint64_t raw = CalculateRawTrackSize(true);
  const std::uint64_t available = room & ~std::uint32_t{31};
  if (available < raw) return 0;
  if (special_file != nullptr) {
    const long long fits = static_cast<long long>((available - raw) * cd_order_cpp::kSector);
    const long long taken = std::min(special_file->size, fits);
    if (taken < special_file->min_size) return 0;
    raw += cd_order_cpp::SectorsFor(taken);
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(608, (raw + 31) & ~std::uint64_t{31}));
}

std::uint32_t WritePadding(o_file* out, std::uint32_t n) {
  const std::uint32_t end = std::max<std::uint32_t>(608, (n + 191) & ~std::uint32_t{31});
  static const unsigned char kZero[cd_order_cpp::kSector] = {};
  for (; n < end; ++n) {
    if (!CdImage::WriteSector(out, kZero)) return n;
  }
  return end;
}
