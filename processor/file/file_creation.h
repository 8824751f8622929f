#pragma once

// The ways from a directory or an entry to a file-model object, and the
// iterator over a folder's children.
//
// For now the choice is by kind alone: a folder kind (128 and above) gives a
// read-only folder (a device folder for a drive kind, 129 to 137), anything
// else a read-only file. Roots over read-write directories are read-write
// folders, roots over output directories write-only folders.

#include <memory>

#include "processor/browser.h"
#include "processor/file/file_holder.h"

namespace Processor {

// A root folder (no owner) on `dir`: read-only, read-write or write-only
// by the directory's type.
AutoRef<FileHolder> CreateFileRoot(const i_dir* dir);
AutoRef<FileHolder> CreateFileRoot(const rio_dir* dir);
AutoRef<FileHolder> CreateFileRoot(const o_dir* dir);

// The holder of `entry`'s current entry in `dir`: a file or a folder by its
// kind, always read-only. Empty when the entry cannot be named or opened.
AutoRef<FileHolder> CreateFileHolder(const i_dir* dir, i_dir::iterator* entry);

// The children of a directory, one holder each.
template <class Dir>
class FileIteratorImpl : public InterfaceIterator, public FileHolderTraits<Dir, kFileHolderStreamInput> {
 public:
  // Lists an OpenDir(".") copy of `dir`; empty from the start without one.
  explicit FileIteratorImpl(Dir* dir);
  ~FileIteratorImpl() override;

  void prev() override {}
  void next() override;
  bool valid() const override;
  operator AutoRef<Interface>() const override;

 private:
  std::unique_ptr<Dir> m_dir;
  std::unique_ptr<i_dir::iterator> m_entry;
};

extern template class FileIteratorImpl<i_dir>;
extern template class FileIteratorImpl<rio_dir>;

}  // namespace Processor
