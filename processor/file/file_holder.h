#pragma once

// File holders: one file or folder of a directory tree as a reference-counted
// interface object, the bridge between the file model and the directory
// layer (file/file.h).
//
// The file model reports its own failures by throwing FileHolderError, while
// the directory objects below keep theirs in their error slots. Every holder
// keeps an OpenDir(".") copy of the directory it was given, so callers keep
// and delete their own directory objects. Nothing is cached: each attribute
// query of an input holder reads the entry afresh through an iterator of its
// own, so a vanished entry throws "does not exist" from every query but
// IsExist.

#include <memory>
#include <type_traits>

#include "file/file.h"
#include "processor/compare.h"
#include "processor/date.h"
#include "processor/error.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace Processor {

constexpr unsigned int kFileHolderUnsupportedCode = 0x130001;
constexpr unsigned int kFileHolderNotExistCode = 0x130002;

// The exception of the file model.
class FileHolderError : public Error {
 public:
  using Error::Error;
  explicit FileHolderError(const Common::Error& error) noexcept : Error(error) {}
};

// Throw 0x130001 "unsupported" and 0x130002 "does not exist" with the raise
// site's location.
[[noreturn]] void RaiseFileHolderUnsupported(unsigned long long location);
[[noreturn]] void RaiseFileHolderNotExist(unsigned long long location);

// Answers exactly the ids of Ifaces..., in this order (no interface bases
// beyond those listed), and the object model's base id 0.
template <class... Ifaces, class Self>
InterfaceResult QueryListedInterfaces(const Self* self, unsigned long id) {
  InterfaceResult out;
  auto match = [&](auto* tag) {
    using I = std::remove_pointer_t<decltype(tag)>;
    if (id != I::InterfaceId) return false;
    out = Detail::MakeView<I>(self);
    return true;
  };
  if ((match(static_cast<Ifaces*>(nullptr)) || ...)) return out;
  if (id == Interface::InterfaceId) return Detail::MakeView<Interface>(self);
  return out;
}

class FileHolder : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::FileHolder", 0xA0A71210);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  virtual String GetName() const = 0;
  virtual String GetDisplayName() const = 0;
  virtual String GetFullPath() const = 0;
  virtual bool IsExist() const = 0;
  virtual bool IsLink() const = 0;
  virtual bool IsHidden() const = 0;
  // Milliseconds since 1970-01-01 UTC.
  virtual Date CreationTime() const = 0;
  virtual Date ModificationTime() const = 0;
  virtual Date AccessTime() const = 0;
  virtual long long GetSize() const = 0;
  // The folder that holds the item, as a root folder; empty when none.
  virtual AutoRef<FileHolder> GetOwner() const = 0;
  virtual bool Equal(FileHolder* other) const = 0;
  virtual bool Less(FileHolder* other) const = 0;

 protected:
  ~FileHolder() override = default;
};

// The directory-layer side of every holder.
class FileHolderImplBase : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::FileHolderImplBase", 0xA2071210);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // The item's identifier in its owner directory (the holder keeps it); null
  // for folders.
  virtual file_identifier* GetIdentifier() const = 0;

 protected:
  ~FileHolderImplBase() override = default;
};

// Base of the input holders (over i_dir and rio_dir).
class FileHolderImplIBase : public FileHolderImplBase, public virtual FileHolder {
 public:
  PROCESSOR_INTERFACE("Processor::FileHolderImplIBase", 0x96071210, FileHolderImplBase, FileHolder);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // The directory that holds the item, or null (the holder keeps it).
  virtual i_dir* GetOwnerDir() const = 0;
  // The folder's own directory, or null for a file (the holder keeps it).
  virtual i_dir* GetDir() const = 0;

 protected:
  ~FileHolderImplIBase() override = default;
};

// Base of the output holders (over o_dir).
class FileHolderImplOBase : public FileHolderImplBase, public virtual FileHolder {
 public:
  PROCESSOR_INTERFACE("Processor::FileHolderImplOBase", 0x9A071210, FileHolderImplBase, FileHolder);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  virtual o_dir* GetOwnerDir() const = 0;
  virtual o_dir* GetDir() const = 0;

 protected:
  ~FileHolderImplOBase() override = default;
};

enum FileHolderStreamTypeValue : int {
  kFileHolderStreamInput = 0,
  kFileHolderStreamOutput = 1,
};

// What a holder over directory type Dir is.
template <class Dir, FileHolderStreamTypeValue Value>
struct FileHolderTraits {
  using DirType = Dir;
  static constexpr FileHolderStreamTypeValue kStreamType = Value;
};

// The input holder over a readable directory (i_dir or rio_dir): every entry
// attribute comes from a fresh GetSafeDirIterator().
template <class Dir>
class FileHolderImplI : public CompareTree,
                        public FileHolderImplIBase,
                        public FileHolderTraits<Dir, kFileHolderStreamInput> {
 public:
  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  String GetName() const override;
  String GetDisplayName() const override;
  bool IsExist() const override;
  bool IsLink() const override;
  bool IsHidden() const override;
  Date CreationTime() const override;
  Date ModificationTime() const override;
  Date AccessTime() const override;
  long long GetSize() const override;
  AutoRef<FileHolder> GetOwner() const override;
  bool Equal(FileHolder* other) const override;
  using CompareTree::Equal;
  bool Less(FileHolder* other) const override;
  int Compare(Interface* other) const override;

  file_identifier* GetIdentifier() const override { return nullptr; }
  i_dir* GetOwnerDir() const override { return m_owner.get(); }
  i_dir* GetDir() const override { return nullptr; }
  // A new iterator on the item's own entry (caller owns), or null.
  virtual i_dir::iterator* GetDirIterator() const = 0;
  // GetDirIterator(), or "does not exist" thrown.
  std::unique_ptr<i_dir::iterator> GetSafeDirIterator() const;

  // The owner directory in its own type.
  Dir* OwnerDir() const noexcept { return m_owner.get(); }

 protected:
  // Keeps the "." copy of `owner` (none for null).
  explicit FileHolderImplI(Dir* owner);
  ~FileHolderImplI() override;

 private:
  std::unique_ptr<Dir> m_owner;
};

extern template class FileHolderImplI<i_dir>;
extern template class FileHolderImplI<rio_dir>;

template <class Dir>
class FileHolderImplO;

// The output holder: knows its place only; every attribute query throws
// "unsupported".
template <>
class FileHolderImplO<o_dir> : public FileHolderImplOBase, public FileHolderTraits<o_dir, kFileHolderStreamOutput> {
 public:
  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  String GetName() const override;
  String GetDisplayName() const override;
  String GetFullPath() const override;
  bool IsExist() const override;
  bool IsLink() const override;
  bool IsHidden() const override;
  Date CreationTime() const override;
  Date ModificationTime() const override;
  Date AccessTime() const override;
  long long GetSize() const override;
  AutoRef<FileHolder> GetOwner() const override;
  bool Equal(FileHolder* other) const override;
  bool Less(FileHolder* other) const override;

  file_identifier* GetIdentifier() const override { return nullptr; }
  o_dir* GetOwnerDir() const override { return m_owner.get(); }
  o_dir* GetDir() const override { return nullptr; }

 public:
  // Keeps the OpenDirO(".") copy of `owner` (none for null).
  explicit FileHolderImplO(o_dir* owner);

 protected:
  ~FileHolderImplO() override;

 private:
  std::unique_ptr<o_dir> m_owner;
};

// True exactly when both are input holders of the same entry (a tree
// comparison of 1); a holder that is not an input holder equals only itself.
bool EqualCompareFileHolders(const FileHolder* a, const FileHolder* b);

// 1: the same item; 2: `b` lies below folder `a` (or, for two files, below
// the first file's folder); 0: anything else. Raises the null-reference
// error when either is not an input holder.
int TreeCompareFileHolders(const Interface* a, const Interface* b);

// Device folders by name, then the other folders by display name, then
// files by display name; names compare case-insensitively. Raises the
// null-reference error for a null argument.
bool LessThanCompareFileHolders(const FileHolder* a, const FileHolder* b);

}  // namespace Processor
