#pragma once

// Files of the file model: a holder of one file in its owner directory,
// named by the entry's identifier, with its content opened and read (and,
// over a read-write directory, written and renamed) through the object.
//
// Reading always opens read-only (OpenI, a shared lock unless asked for
// none), so read-only files and files on read-only mounts stay readable;
// only OpenWrite opens read-write. One open file serves both and is replaced
// by the next open.

#include <memory>

#include "processor/file/file_interfaces.h"

namespace Processor {

template <class Dir, class Content>
class FileImplI : public FileHolderImplI<Dir> {
 public:
  file_identifier* GetIdentifier() const override { return m_id.get(); }
  // The owner's iterator on the entry, or null when it is gone.
  i_dir::iterator* GetDirIterator() const override;
  // The owner's full path (ending in a separator) and the name.
  String GetFullPath() const override;

 protected:
  FileImplI(Dir* owner, const file_identifier* id);
  ~FileImplI() override;

  std::unique_ptr<file_identifier> m_id;
  std::unique_ptr<i_file> m_file;
  o_file* m_writer = nullptr;  // m_file when opened for writing
};

template <class Dir, class Content>
class FileReadImpl : public FileImplI<Dir, Content>, public virtual FileRead {
 public:
  FileReadImpl(Dir* owner, const file_identifier* id) : FileImplI<Dir, Content>(owner, id) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  void OpenRead(bool shared) override;
  void Read(void* buffer, unsigned int size) override;
  void Read(void* buffer, unsigned int size, unsigned int& done) override;

 protected:
  ~FileReadImpl() override = default;
  // Keeps `file` as the open file unless it is the one open already.
  void Replace(i_file* file, o_file* writer);
};

extern template class FileImplI<i_dir, i_file>;
extern template class FileImplI<rio_dir, rio_file>;
extern template class FileReadImpl<i_dir, i_file>;
extern template class FileReadImpl<rio_dir, rio_file>;

class FileReadWriteImpl : public FileReadImpl<rio_dir, rio_file>, public virtual FileWrite {
 public:
  FileReadWriteImpl(rio_dir* owner, const file_identifier* id) : FileReadImpl<rio_dir, rio_file>(owner, id) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // Renames the entry in its folder. A refused rename throws FileHolderError
  // with the directory's error as its cause and keeps the identifier.
  void Rename(const String& name) override;
  void OpenWrite(bool shared) override;
  void Write(const void* data, unsigned int size) override;
  void Write(const void* data, unsigned int size, unsigned int& done) override;

 protected:
  ~FileReadWriteImpl() override = default;
};

}  // namespace Processor
