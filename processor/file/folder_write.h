#pragma once

// Writable folders: the write-only folder over an output directory, which
// only knows its place and makes sub-folders, and the read-write folder, a
// read-only folder that can also be renamed and make sub-folders. Failures
// of the directory below are raised, never left pending in it.

#include <memory>

#include "processor/file/folder_impl.h"

namespace Processor {

template <class Dir>
class FolderImplO;

// An output holder with a directory of its own.
template <>
class FolderImplO<o_dir> : public FileHolderImplO<o_dir> {
 public:
  // A root folder on `dir` (no owner).
  explicit FolderImplO(o_dir* dir);
  // The folder `dir` inside `owner`.
  FolderImplO(o_dir* owner, o_dir* dir);

  o_dir* GetDir() const override { return m_self.get(); }

 protected:
  ~FolderImplO() override;

 private:
  std::unique_ptr<o_dir> m_self;
};

template <class Dir>
class FolderWriteImpl;

template <>
class FolderWriteImpl<o_dir> : public FolderImplO<o_dir>, public virtual FolderWrite {
 public:
  using FolderImplO<o_dir>::FolderImplO;

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // A write-only folder does not know its own name, so it cannot rename
  // itself: "unsupported".
  void Rename(const String& name) override;
  AutoRef<FileHolder> CreateFolder(const String& name) const override;
  // Nothing can be listed: "unsupported".
  InterfaceIterator* GetIterator(const Interface* parent) override;

 protected:
  ~FolderWriteImpl() override = default;
};

class FolderReadWriteImpl : public virtual FolderReadWrite, public virtual FolderReadImpl<rio_dir> {
 public:
  explicit FolderReadWriteImpl(rio_dir* dir) : FolderReadImpl<rio_dir>(dir) {}
  FolderReadWriteImpl(rio_dir* owner, rio_dir* dir) : FolderReadImpl<rio_dir>(owner, dir) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // Through the owner directory; a root folder stays as it is. A refused
  // rename is raised and the folder keeps its directory.
  void Rename(const String& name) override;
  // The result is a write-only folder.
  AutoRef<FileHolder> CreateFolder(const String& name) const override;

 protected:
  ~FolderReadWriteImpl() override = default;
};

// Creates `name` in `dir` when missing and gives a write-only root folder
// on it; a name already standing counts as made. Any other failure raises
// "could not be created" with the directory's error as the cause.
AutoRef<FileHolder> CreateWriteOnlyFolder(o_dir* dir, const String& name);

}  // namespace Processor
