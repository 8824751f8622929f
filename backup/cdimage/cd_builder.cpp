// The image builder's operations on the tree: files added and replaced,
// the special file that the archive is streamed into, renames and removals
// of entries already on the disc, and the volume label.

#include <algorithm>
#include <cstring>

#include "backup/cdimage/cd_image.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace cd_builder_cpp { namespace {

// 234 extents of 0x3FFFF800 bytes: all that one UDF File Entry describes.
constexpr long long kMaxUdfSpecialFileBytes = 0x3A7FF8B000LL;

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

// A new entry may take the place of an old one only: it goes; anything
// else of that name refuses the newcomer.
bool MakeRoomFor(CDImageDir& dir, const Common::WString& name) {
  CDImageFile* existing = dir.Find(name);
  if (existing == nullptr) return true;
  if (existing->Type() != kCDImageOldFile) return false;
  dir.Remove(existing);
  return true;
}

} }  // namespace cd_builder_cpp

void CDImageBuilderISO::AddFile(si_file* file, const unsigned short* path) {
  std::unique_ptr<si_file> owned(file);
  if (IsErrorPending()) return;
  if (!owned) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  if (owned->IsErrorPending()) return SetError(owned->GetError());
  Common::WString name;
  CDImageDir* dir = FindDir(root.get(), path, true, name);
  if (dir == nullptr) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  if (!cd_builder_cpp::MakeRoomFor(*dir, name)) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  const long long size = owned->Size();
  auto* entry = new CDImageNormalFile(name, owned.release());
  entry->SetSize(size);
  entry->time = root->time;
  dir->Append(entry);
  modified = true;
}

void CDImageBuilderISO::AddSpecialFile(const unsigned short* path, long long minSize, long long maxSize) {
  if (IsErrorPending()) return;
  if (with_udf) maxSize = std::min(maxSize, cd_builder_cpp::kMaxUdfSpecialFileBytes);
  minSize = std::max(minSize, 0LL);
  if (special_file != nullptr || maxSize < minSize)
    return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  Common::WString name;
  CDImageDir* dir = FindDir(root.get(), path, true, name);
  if (dir == nullptr) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  if (!cd_builder_cpp::MakeRoomFor(*dir, name)) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  auto* special = new CDImageSpecialFile(name, dir, with_udf);
  special->min_size = minSize;
  // An archive that may outgrow what ISO 9660 sizes hold is listed in
  // Joliet and UDF only; its entry on the disc gets its name by its
  // final length.
  special->SetSize(maxSize);
  special->time = root->time;
  dir->Append(special);
  special_file = special;
  modified = true;
}

void CDImageBuilderISO::RemoveSpecialFile() {
  if (IsErrorPending()) return;
  if (special_file == nullptr) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
  special_file->parent->Remove(special_file);
  special_file = nullptr;
}

void CDImageBuilderISO::Rename(const unsigned short* oldPath, const unsigned short* newPath) {
  if (IsErrorPending()) return;
  Common::WString oldName, newName;
  CDImageDir* from = FindDir(root.get(), oldPath, false, oldName);
  CDImageFile* entry = from != nullptr ? from->Find(oldName) : nullptr;
  if (entry == nullptr) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
  const bool old = entry->Type() == kCDImageOldFile;
  if (!old && entry->Type() != kCDImageSpecialFileUdf)
    return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
  CDImageDir* to = FindDir(root.get(), newPath, old, newName);
  if (to == nullptr || (!old && to != from))
    return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
  CDImageFile* taken = to->Find(newName);
  if (taken != nullptr && taken != entry) {
    if (taken->Type() != kCDImageOldFile)
      return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
    to->Remove(taken);
  }
  if (old && taken != entry) {
    auto* moved = new CDImageOldFile(newName);
    const auto& before = static_cast<const CDImageOldFile&>(*entry);
    moved->udf_sector = before.udf_sector;
    moved->has_udf_entry = before.has_udf_entry;
    moved->sector = before.sector;
    moved->time = before.time;
    moved->SetSize(before.size);
    from->Remove(entry);
    to->Append(moved);
    modified = true;
    return;
  }
  // The special file, or a name that matches the entry itself (a change of
  // letter case): only the name changes.
  if (entry->name != newName) {
    entry->name = newName;
    if (entry == special_file && !entry->iso_name.empty()) entry->iso_name = GetAsciiName(newName);
    modified = true;
  }
}

void CDImageBuilderISO::Remove(const unsigned short* path) {
  if (IsErrorPending()) return;
  Common::WString name;
  CDImageDir* dir = FindDir(root.get(), path, false, name);
  CDImageFile* entry = dir != nullptr ? dir->Find(name) : nullptr;
  if (entry == nullptr) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
  if (entry->Type() != kCDImageOldFile)
    return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
  dir->Remove(entry);
  modified = true;
}

void CDImageBuilderISO::SetVolumeLabel(const unsigned short* label) {
  if (IsErrorPending()) return;
  if (label == nullptr) {
    volume_label.clear();
    return;
  }
  Common::WString text(label);
  for (unsigned short unit : text) {
    if (!GoodJolietChar(unit))
      return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
  }
  volume_label = std::move(text);
}

void CDImageBuilderISO::Write(const void* data, unsigned long length, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  if (special_file == nullptr) return SetError(cd_builder_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  SetError(special_file->Write(data, length, done));
}

Common::Error CDImageSpecialFile::Write(const void* data, unsigned long length, unsigned long& done) {
  done = 0;
  if (target == nullptr) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  // Bytes past the planned size are dropped: `done` shows what was taken.
  const long long room = std::max(size - written, 0LL);
  const unsigned long take = static_cast<unsigned long>(std::min<long long>(static_cast<long long>(length), room));
  target->Write(data, take, done);
  written += static_cast<long long>(done);
  return target->GetError();
}

std::uint32_t CDImageBuilderISO::GetPaddingAtEOF(std::uint32_t n) const {
  if (special_file == nullptr) return 0;
  const long long reached = special_file->written + n;
  if (reached >= special_file->padding_threshold && reached < special_file->size)
    return static_cast<std::uint32_t>(special_file->size - reached);
  return 0;
}

void CDImageBuilderISO::GetImageMD5(unsigned char* digest) const { std::memcpy(digest, image_md5, sizeof image_md5); }
