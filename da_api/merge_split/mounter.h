#pragma once

// The mounter of one side of a merge or split: it binds a partition id,
// mounts that partition on first use through the process-wide mount
// function, and answers path questions relative to the mounted root.
//
// Paths are UTF-16 texts in the mounted file system's own syntax. A folder
// and a name are joined by plain concatenation, so folder texts end with the
// separator (AddPathSeparator and GetFileNameAndPath give that form).
//
// Paths are always relative to the root: leading separators are dropped
// and a ".." component names nothing (null, false, 137).
//
// Nothing here raises: missing entries and unopenable directories answer
// null, false, 137 or an empty text; errors stay in the directory objects.

#include <memory>

#include "common/text.h"
#include "file/file.h"

namespace parter_operation {

class Mounter {
 public:
  explicit Mounter(unsigned long long partitionId = 0) : m_partitionId(partitionId) {}
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;
  virtual ~Mounter();

  // Binds another partition. A root that is mounted already stays mounted:
  // call Umount first to switch.
  virtual void InitPartition(unsigned long long partitionId);
  // True for a partition served by the program's own drivers, false for one
  // reached through the operating system's mount (or none mounted).
  virtual bool IsOurDriver();
  virtual bool IsValid(const Common::WString& path);
  virtual bool IsValid(const Common::WString& folder, const Common::WString& name);
  // An iterator standing on the entry, or over the whole folder when the
  // name is empty; null when the folder cannot be opened. It may hold an
  // error (a missing entry); the caller checks.
  virtual std::unique_ptr<i_dir::iterator> GetIterator(const Common::WString& path);
  virtual std::unique_ptr<i_dir::iterator> GetIterator(const Common::WString& folder,
                                                       const Common::WString& name);
  // The entry's full path as the folder's FullPath gives it, or empty.
  virtual Common::WString GetFullPath(const Common::WString& path);
  // The entry's file_type, or 137 when it is missing.
  virtual unsigned int GetFileType(const Common::WString& path);
  virtual unsigned int GetFileType(const Common::WString& folder, const Common::WString& name);
  // Creates every missing folder of the path and answers the deepest one
  // (the root for an empty path); null when one cannot be created or opened,
  // or nothing is mounted. Does not mount.
  virtual std::unique_ptr<rio_dir> CreateAllDirs(const Common::WString& path);
  // An empty path opens the root itself.
  virtual std::unique_ptr<rio_dir> OpenDir(const Common::WString& path);
  virtual std::unique_ptr<rio_dir> OpenDir(const Common::WString& folder, const Common::WString& name);
  // Opens an existing file for reading and writing.
  virtual std::unique_ptr<rio_file> OpenFile(const Common::WString& path);
  virtual std::unique_ptr<rio_file> OpenFile(const Common::WString& folder, const Common::WString& name);
  // The bytes the file system lets us write; 0 when nothing is mounted or
  // the root cannot tell.
  virtual unsigned long long GetAvailableBytes();
  virtual void Umount();

  // Mounts when nothing is mounted; a failed mount is tried again next time.
  void Mount();
  // '/' when nothing is mounted.
  unsigned short GetPathSeparator();
  // Appends the separator when the path is empty or does not end with it.
  void AddPathSeparator(Common::WString& path);
  Common::WString GetFilePathFromFullPath(const Common::WString& full);
  Common::WString GetFileNameFromFullPath(const Common::WString& full);
  // Splits off the last component (one trailing separator dropped): `path`
  // gets the folder with its separator, `name` the component. A text without
  // separator is all name; an empty text gives two empty texts.
  void GetFileNameAndPath(const Common::WString& full, Common::WString& path, Common::WString& name);

  unsigned long long PartitionId() const noexcept { return m_partitionId; }
  bool IsMounted() const noexcept { return m_root != nullptr; }

 private:
  // The path as the root is to be asked for it; false for one that would
  // leave the volume.
  bool RootRelative(const Common::WString& path, Common::WString& out) const;

  unsigned long long m_partitionId;
  std::unique_ptr<rio_dir> m_root;
};

}  // namespace parter_operation
