#pragma once

// Read-only folders: the FolderRead object of one directory. The folder
// keeps an OpenDir(".") copy of its directory (and of its owner's, through
// the holder) and reads the disk afresh for every query; it never changes
// anything there.

#include <memory>

#include "processor/file/file_interfaces.h"

namespace Processor {

template <class Dir>
class FolderImplI : public FileHolderImplI<Dir> {
 public:
  i_dir* GetDir() const override { return m_self.get(); }
  // The own directory's self entry, or null.
  i_dir::iterator* GetDirIterator() const override;
  // The own directory's full path as it gives it (ending in a separator on
  // the local file system).
  String GetFullPath() const override;

  Dir* OwnDir() const noexcept { return m_self.get(); }

 protected:
  // Takes `dir` as the own directory (after a rename).
  void ReplaceOwnDir(Dir* dir) noexcept { m_self.reset(dir); }

  // A root folder on `dir` (no owner).
  explicit FolderImplI(Dir* dir);
  // The folder `dir` inside `owner`.
  FolderImplI(Dir* owner, Dir* dir);
  ~FolderImplI() override;

 private:
  std::unique_ptr<Dir> m_self;
};

template <class Dir>
class FolderReadImpl : public FolderImplI<Dir>, public virtual FolderRead {
 public:
  explicit FolderReadImpl(Dir* dir) : FolderImplI<Dir>(dir) {}
  FolderReadImpl(Dir* owner, Dir* dir) : FolderImplI<Dir>(owner, dir) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  bool HasSubitems() const override { return true; }
  // Read-only holders, below read-write folders too.
  AutoRef<FileHolder> GetFileByPath(const String& path) const override;
  // A root folder of this folder's directory type.
  AutoRef<FileHolder> GetFolderForFile(const unsigned short*& path) const override;
  bool IsDevice() const override;
  bool IsNetRoot() const override;
  bool IsNetHost() const override;
  bool IsNetShare() const override;
  bool IsDrivesRoot() const override;
  // The drive's free bytes, those kept for the superuser included.
  long long GetFreeSpace() const override;
  long long GetTotalSize() const override;
  // The children; `parent` is not used.
  InterfaceIterator* GetIterator(const Interface* parent) override;

 protected:
  ~FolderReadImpl() override = default;

 private:
  // The own entry's kind; 0 when the folder has no entry.
  unsigned int OwnKind() const;
};

extern template class FolderImplI<i_dir>;
extern template class FolderImplI<rio_dir>;
extern template class FolderReadImpl<i_dir>;
extern template class FolderReadImpl<rio_dir>;

}  // namespace Processor
