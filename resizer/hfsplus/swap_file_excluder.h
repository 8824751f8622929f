#pragma once

// Finds the swap files of an HFS+ volume during the catalog walk: every file
// in /private/var/vm or in a folder below it. The path is followed from the
// root folder by the folder records the walk shows, in the walk's order; the
// IDs of the folders and files below it and the extents of those files are
// collected, and the processor clears the extents from its used-block
// bitmap after the walk. What the walk shows before its folder is known is
// not recognised.

#include <set>
#include <string>
#include <vector>

#include "common/fs_formats/hfsplus_format.h"

namespace resizer {

class SwapFileExcluder {
 public:
  // A name of at most 255 UTF-16 units, kept big-endian as catalog names are.
  class HFSUnicodeString {
   public:
    // Units in host order; trailing zero units are dropped.
    HFSUnicodeString(const unsigned short* units, unsigned short count);
    explicit HFSUnicodeString(const std::string& utf8);
    explicit HFSUnicodeString(const ::hfsplus::tHFSUniStr255& name);
    explicit HFSUnicodeString(unsigned short count);
    HFSUnicodeString(const HFSUnicodeString& other);
    HFSUnicodeString& operator=(const HFSUnicodeString& other);
    virtual ~HFSUnicodeString() = default;

    // The big-endian units.
    operator const unsigned short*() const;
    unsigned short Length() const { return length; }

   private:
    std::vector<unsigned short> units;
    unsigned short length = 0;
  };

  // One folder of a path.
  class FolderKey {
   public:
    FolderKey(HFSUnicodeString folderName, unsigned int parent, unsigned int folder)
        : name(std::move(folderName)), parentId(parent), folderId(folder) {}
    virtual ~FolderKey() = default;
    bool Resolved() const { return parentId != 0 && folderId != 0; }

    HFSUnicodeString name;
    unsigned int parentId;
    unsigned int folderId;
  };

  // One path from the root folder.
  class SwapFilePlace {
   public:
    static constexpr unsigned int kMaxKeys = 255;
    virtual ~SwapFilePlace() = default;
    void Add(const unsigned short* units, unsigned short count, unsigned int parentId, unsigned int folderId);
    void Add(const std::string& utf8, unsigned int parentId, unsigned int folderId);
    void Add(const ::hfsplus::tHFSUniStr255& name, unsigned int parentId, unsigned int folderId);
    // The first unresolved key, its parent taken from the key before it.
    FolderKey& NextForSearch();

    std::vector<FolderKey> keys;

   private:
    void Push(FolderKey key);
  };

  // `volumeName`: `count` units in host order, the name followed by zeros.
  SwapFileExcluder(const unsigned short* volumeName, unsigned short count);
  virtual ~SwapFileExcluder() = default;

  void SearchSwapFileFolders(const ::hfsplus::tHFSPlusCatalogKey& key, const ::hfsplus::tHFSPlusCatalogFolder& folder);
  void SearchSwapFiles(const ::hfsplus::tHFSPlusCatalogKey& key, const ::hfsplus::tHFSPlusCatalogFile& file);
  bool IsSwapFile(unsigned int fileId) const { return fileIds.count(fileId) != 0; }
  void AddExtentFor(unsigned int fileId, const ::hfsplus::tHFSPlusExtentDescriptor& extent);

  const std::vector<::hfsplus::tHFSPlusExtentDescriptor>& Extents() const { return extents; }
  const std::set<unsigned int>& FolderIds() const { return folderIds; }
  const std::set<unsigned int>& FileIds() const { return fileIds; }
  unsigned int ExpectedFileCount() const { return expectedFileCount; }
  bool Finished() const { return finished; }

 private:
  std::vector<SwapFilePlace> places;
  std::set<unsigned int> folderIds;
  std::set<unsigned int> fileIds;
  std::vector<::hfsplus::tHFSPlusExtentDescriptor> extents;
  unsigned int expectedFileCount = 0;
  bool finished = false;
};

}  // namespace resizer
