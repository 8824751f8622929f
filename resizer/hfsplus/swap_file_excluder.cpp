#include "resizer/hfsplus/swap_file_excluder.h"

#include <algorithm>
#include <cstring>

#include "resizer/errors.h"

namespace resizer {

namespace swap_file_excluder_cpp { namespace {

constexpr const char* kNoFreeSpace = "Internal error: Buffer has no free space";
constexpr const char* kNullPointer = "Internal error: Pointer has NULL value";
constexpr const char* kCannotExclude = "Internal error: Cannot exclude swap file";
constexpr unsigned int kMaxUnits = 255;

unsigned short Swap(unsigned short unit) { return static_cast<unsigned short>(unit >> 8 | unit << 8); }

} }  // namespace swap_file_excluder_cpp

// --- HFSUnicodeString ---

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(const unsigned short* source, unsigned short count) {
  if (count == 0) return;
  if (source == nullptr) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNullPointer);
  unsigned int n = count;
  while (n > 0 && source[n - 1] == 0) --n;
  if (n == 0) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNullPointer);
  if (n > swap_file_excluder_cpp::kMaxUnits) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNoFreeSpace);
  units.resize(n);
  for (unsigned int i = 0; i < n; ++i) units[i] = swap_file_excluder_cpp::Swap(source[i]);
  length = static_cast<unsigned short>(n);
}

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(const std::string& utf8) {
  if (utf8.size() > swap_file_excluder_cpp::kMaxUnits) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNoFreeSpace);
  if (utf8.empty()) return;
  units.assign(swap_file_excluder_cpp::kMaxUnits, 0);
  unsigned short converted = 0;
  UTF8ToUnicode(utf8.c_str(), units.data(), swap_file_excluder_cpp::kMaxUnits, &converted);
  // The names this class is built from are ASCII: one unit per byte.
  units.resize(converted);
  length = converted;
}

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(const ::hfsplus::tHFSUniStr255& name) {
  const unsigned int n = name.length.Get();
  if (n > swap_file_excluder_cpp::kMaxUnits) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNoFreeSpace);
  units.resize(n);
  if (n != 0) std::memcpy(units.data(), name.unicode, 2u * n);
  length = static_cast<unsigned short>(n);
}

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(unsigned short count) {
  if (count > swap_file_excluder_cpp::kMaxUnits) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNoFreeSpace);
  units.assign(count, 0);
  length = count;
}

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(const HFSUnicodeString& other) { *this = other; }

SwapFileExcluder::HFSUnicodeString& SwapFileExcluder::HFSUnicodeString::operator=(const HFSUnicodeString& other) {
  if (this == &other) return *this;
  if (other.length != 0 && other.units.size() < other.length) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNullPointer);
  units = other.units;
  length = other.length;
  return *this;
}

SwapFileExcluder::HFSUnicodeString::operator const unsigned short*() const {
  if (units.empty()) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNullPointer);
  return units.data();
}

// --- SwapFilePlace ---

void SwapFileExcluder::SwapFilePlace::Push(FolderKey key) {
  if (keys.size() >= kMaxKeys) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kNoFreeSpace);
  keys.push_back(std::move(key));
}

void SwapFileExcluder::SwapFilePlace::Add(const unsigned short* units, unsigned short count, unsigned int parentId,
                                          unsigned int folderId) {
  Push(FolderKey(HFSUnicodeString(units, count), parentId, folderId));
}

void SwapFileExcluder::SwapFilePlace::Add(const std::string& utf8, unsigned int parentId, unsigned int folderId) {
  Push(FolderKey(HFSUnicodeString(utf8), parentId, folderId));
}

void SwapFileExcluder::SwapFilePlace::Add(const ::hfsplus::tHFSUniStr255& name, unsigned int parentId,
                                          unsigned int folderId) {
  Push(FolderKey(HFSUnicodeString(name), parentId, folderId));
}

SwapFileExcluder::FolderKey& SwapFileExcluder::SwapFilePlace::NextForSearch() {
  if (keys.empty()) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kCannotExclude);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    FolderKey& key = keys[i];
    if (key.name.Length() == 0 && key.parentId == 0 && key.folderId == 0) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kCannotExclude);
    if (key.Resolved()) continue;
    // The root folder's key is resolved from the start.
    if (i == 0) ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kCannotExclude);
    key.parentId = keys[i - 1].folderId;
    return key;
  }
  ThrowInternal(COMMON_LOCATION, swap_file_excluder_cpp::kCannotExclude);
}

// --- SwapFileExcluder ---

SwapFileExcluder::SwapFileExcluder(const unsigned short* volumeName, unsigned short count) {
  SwapFilePlace place;
  place.Add(volumeName, count, ::hfsplus::kRootParentId, ::hfsplus::kRootFolderId);
  place.Add("private", 0, 0);
  place.Add("var", 0, 0);
  place.Add("vm", 0, 0);
  places.push_back(std::move(place));
}

void SwapFileExcluder::SearchSwapFileFolders(const ::hfsplus::tHFSPlusCatalogKey& key,
                                             const ::hfsplus::tHFSPlusCatalogFolder& folder) {
  if (finished) return;
  for (SwapFilePlace& place : places) {
    if (place.keys.empty()) continue;
    if (place.keys.back().Resolved()) {
      if (!folderIds.empty() && folderIds.count(key.parentID.Get()) != 0) {
        folderIds.insert(folder.folderID.Get());
        // The folder was expected as one of its parent's entries; its own
        // entries are expected instead (unsigned: a valence of 0 takes one
        // away).
        expectedFileCount += folder.valence.Get() - 1u;
      }
      continue;
    }
    FolderKey& next = place.NextForSearch();
    if (key.parentID.Get() != next.parentId) continue;
    const unsigned short length = static_cast<unsigned short>(std::min<unsigned int>(key.nodeName.length.Get(), 255));
    if (length == 0 || next.name.Length() == 0) continue;
    if (hfsplus::CompareCaseInsensitive(reinterpret_cast<const unsigned short*>(key.nodeName.unicode), length,
                                        next.name, next.name.Length()) != 0)
      continue;
    next.folderId = folder.folderID.Get();
    if (place.keys.back().Resolved()) {
      folderIds.insert(place.keys.back().folderId);
      expectedFileCount += folder.valence.Get();
    }
  }
}

void SwapFileExcluder::SearchSwapFiles(const ::hfsplus::tHFSPlusCatalogKey& key,
                                       const ::hfsplus::tHFSPlusCatalogFile& file) {
  if (finished || folderIds.empty()) return;
  if (folderIds.count(key.parentID.Get()) == 0) return;
  fileIds.insert(file.fileID.Get());
  if (fileIds.size() == expectedFileCount) finished = true;
}

void SwapFileExcluder::AddExtentFor(unsigned int fileId, const ::hfsplus::tHFSPlusExtentDescriptor& extent) {
  if (!IsSwapFile(fileId)) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid file ID");
  if (extent.startBlock.Get() == 0 || extent.blockCount.Get() == 0) return;
  extents.push_back(extent);
}

}  // namespace resizer
