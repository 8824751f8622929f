#pragma once

// The ways from a directory or an entry to a file-model object, and the
// iterator over a folder's children.
//
// The entry's kind picks the class: below 128 a file, a drive kind (129 to
// 137) a device folder, any other folder kind a plain folder. The directory's
// type picks the family: read-only over i_dir, read-write over rio_dir,
// write-only over o_dir (always a plain folder: an output directory cannot
// tell its kind). None of them takes ownership of what it is given: every
// object keeps OpenDir(".") copies of its own.

#include <memory>

#include "processor/browser.h"
#include "processor/file/file_holder.h"

namespace Processor {

// A root folder (no owner) on `dir`: read-only, read-write or write-only
// by the directory's type. Empty for a null directory.
AutoRef<FileHolder> CreateFileRoot(const i_dir* dir);
AutoRef<FileHolder> CreateFileRoot(const rio_dir* dir);
AutoRef<FileHolder> CreateFileRoot(const o_dir* dir);

// The folder `dir` inside `owner` (which may be null: a root), chosen by
// `dir`'s self entry as for the roots.
AutoRef<FileHolder> CreateFileFolder(const i_dir* owner, const i_dir* dir);
AutoRef<FileHolder> CreateFileFolder(const rio_dir* owner, const rio_dir* dir);
AutoRef<FileHolder> CreateFileFolder(const o_dir* owner, const o_dir* dir);

// The holder of `entry`'s current entry in `dir`: a file or a folder by its
// kind, always read-only; the iterator is not moved. Empty when the entry
// cannot be named or opened.
AutoRef<FileHolder> CreateFileHolder(const i_dir* dir, i_dir::iterator* entry);

// The file or folder `id` names in `dir`. An identifier that names nothing
// still gives a file, whose IsExist answers false. Over rio_dir the holders
// are read-write, but a drive entry gives a read-only device folder.
AutoRef<FileHolder> CreateFileHolder(const i_dir* dir, const file_identifier& id);
AutoRef<FileHolder> CreateFileHolder(const rio_dir* dir, const file_identifier& id);

// The children of a directory, one new holder for each entry (of the
// directory's family: read-write below a rio_dir). Forward only: prev does
// nothing.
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
