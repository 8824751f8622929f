#pragma once

// Self-contained names of files and folders, and two small services of the
// file model over the directory layer.
//
// A FileIdentifier names one entry by a directory of its own (an
// OpenDir(".") copy of the directory it was built from) and either the
// entry's native identifier or its name, so it stays usable after the
// directory, identifier or iterator it was built from are gone; copies are
// deep. It can later list, open or create the entry. A null result means
// the directory layer failed: the reason is in the identifier's directory
// (GetDir()->GetError()), and, as with every directory, operations give
// null while it is pending there.

#include <memory>

#include "file/file.h"
#include "processor/string.h"

namespace Processor {

class FileIdentifierI;

class FileIdentifier {
 public:
  // By name: a read-only or a read-write identifier.
  FileIdentifier(i_dir* dir, const String& name);
  FileIdentifier(rio_dir* dir, const String& name);
  // By native identifier (copied; `id` stays the caller's).
  FileIdentifier(i_dir* dir, file_identifier* id);
  FileIdentifier(rio_dir* dir, file_identifier* id);
  // The iterator's current entry: by its identifier when it gives one,
  // else by its name. The iterator is neither kept nor moved.
  FileIdentifier(i_dir* dir, i_dir::iterator* entry);
  FileIdentifier(rio_dir* dir, i_dir::iterator* entry);
  // A deep copy; a handle without an implementation copies as one.
  FileIdentifier(const FileIdentifier& other);
  FileIdentifier& operator=(const FileIdentifier& other);
  virtual ~FileIdentifier();

  // The identifier's own directory, still owned by it; null when built
  // without one.
  virtual i_dir* GetDir() const;
  // The same as a read-write directory; null for a read-only identifier.
  virtual rio_dir* GetRIODir() const;
  // A new iterator on the entry (caller owns), or null.
  virtual i_dir::iterator* GetIterator() const;
  // The entry's name; empty when it is named by identifier and gone.
  virtual String GetFileName() const;
  // Opens for reading (caller owns), or null.
  virtual i_file* OpenI() const;
  // Opens for writing (caller owns); null for a read-only identifier.
  virtual o_file* OpenO() const;
  // Creates the entry by its name (caller owns); null for a read-only
  // identifier and for one named by native identifier.
  virtual o_file* Create() const;

  bool HasImplementation() const noexcept { return m_impl != nullptr; }

 protected:
  // The implementations' base: a handle without an implementation.
  FileIdentifier() = default;

 private:
  std::unique_ptr<FileIdentifierI> m_impl;
};

// The read-only implementation.
class FileIdentifierI : public FileIdentifier {
 public:
  FileIdentifierI(i_dir* dir, const String& name);
  FileIdentifierI(i_dir* dir, const file_identifier* id);
  ~FileIdentifierI() override;
  FileIdentifierI(const FileIdentifierI&) = delete;
  FileIdentifierI& operator=(const FileIdentifierI&) = delete;

  i_dir* GetDir() const override { return m_dir.get(); }
  rio_dir* GetRIODir() const override { return nullptr; }
  i_dir::iterator* GetIterator() const override;
  String GetFileName() const override;
  i_file* OpenI() const override;
  o_file* OpenO() const override { return nullptr; }
  o_file* Create() const override { return nullptr; }
  // A new, independent copy of the same kind.
  virtual FileIdentifierI* Clone() const;

  // 0: named by native identifier; 1: by name.
  int Kind() const noexcept { return m_kind; }

 protected:
  enum : int { kByIdentifier = 0, kByName = 1 };
  // Takes over `dir` (already the identifier's own copy, may be null) and
  // `id`; for the implementations and their copies.
  FileIdentifierI(std::unique_ptr<i_dir> dir, int kind, std::unique_ptr<file_identifier> id, const String& name);
  // The name as the directory layer takes it.
  const unsigned short* Name() const;

  int m_kind;
  std::unique_ptr<i_dir> m_dir;
  std::unique_ptr<file_identifier> m_id;  // kind 0
  String m_name;                          // kind 1

  friend class FileIdentifier;
};

// The read-write implementation: its directory is a read-write one.
class FileIdentifierRIO : public FileIdentifierI {
 public:
  FileIdentifierRIO(rio_dir* dir, const String& name);
  FileIdentifierRIO(rio_dir* dir, const file_identifier* id);
  ~FileIdentifierRIO() override;

  rio_dir* GetRIODir() const override { return m_rio; }
  o_file* OpenO() const override;
  o_file* Create() const override;
  FileIdentifierRIO* Clone() const override;

 private:
  FileIdentifierRIO(std::unique_ptr<rio_dir> dir, int kind, std::unique_ptr<file_identifier> id, const String& name);

  rio_dir* m_rio;  // the same object as m_dir

  friend class FileIdentifier;
};

// Whether the full path names an entry of the local file system (a link
// counts as itself, whether its target exists or not).
bool IsFileExists(const String& path);

// Creates the folder `name` in `dir`; a folder already standing there is
// success too. The directory's error is taken either way. False also when
// something other than a folder (or a link) stands at the name.
bool CreateDirectory(rio_dir* dir, const String& name, const file_access_internals* access);

}  // namespace Processor
