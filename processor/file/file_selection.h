#pragma once

// File selections: what a file-based backup takes and what it leaves out.
// A selection holds two lists of items, each one file or folder (a
// directory of its own and, for an entry inside it, a copy of the entry's
// identifier) with the user name and password of the place it lies in.
//
// An item answers the credential interface itself and every other query
// through a fresh holder of its file or folder (file_creation.h), so a
// consumer treats an item as the file it stands for. The password is kept
// in memory only and never written to a log, trace or error text.

#include <list>

#include "processor/browser.h"
#include "processor/credential.h"
#include "processor/file/file_holder.h"
#include "processor/stl_iterator.h"

namespace Processor {

class FileSelection : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::FileSelection", 0x9D171210);

  // One entry as the caller describes it. The directory and the identifier
  // stay the caller's (the selection makes copies of its own); a null
  // identifier stands for the directory itself.
  struct Initializer {
    i_dir* dir = nullptr;
    const file_identifier* id = nullptr;
    String userName;
    String password;
  };

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // New iterators (caller owns) over the items in the order given; they
  // must not outlive the selection.
  virtual InterfaceIterator* GetIncluded() const = 0;
  virtual InterfaceIterator* GetExcluded() const = 0;

 protected:
  ~FileSelection() override = default;
};

// One entry of a selection.
class FileSelectionItem : public Credential {
 public:
  // Keeps an OpenDir(".") copy of `dir` (none for null, or when it cannot be
  // made) and a clone of `id`.
  FileSelectionItem(i_dir* dir, const file_identifier* id, const String& userName, const String& password);

  const MetaClass* GetInterfaceClass() const override;
  // The credential id: the item itself. Any other id: asked of a new
  // holder of the item's file or folder, which outlives the item; raises
  // the null-reference error when no holder can be made.
  InterfaceResult _QueryInterface(unsigned long id) const override;

  void GetUserName(String& out) const override { out = m_userName; }
  void GetPassword(String& out) const override { out = m_password; }
  bool SetUserName(const String& name) override;
  bool SetPassword(const String& password) override;
  void Clear() override;
  bool IsExist() const override { return !m_userName.isEmpty() && !m_password.isEmpty(); }
  // Made of a folder without an identifier: the folder with everything in
  // it, not one entry of its parent.
  bool IsFolderItself() const noexcept { return !m_id; }

 protected:
  ~FileSelectionItem() override;

 private:
  std::unique_ptr<i_dir> m_dir;
  std::unique_ptr<file_identifier> m_id;
  String m_userName;
  String m_password;
};

using FileSelectionItems = std::list<AutoRef<FileSelectionItem>>;

// Walks one list of a selection.
class FileIterator : public StlIteratorBase<FileSelectionItems::const_iterator> {
 public:
  explicit FileIterator(const FileSelectionItems& items)
      : StlIteratorBase<FileSelectionItems::const_iterator>(items.begin(), items.end()) {}

  // A new reference to the current item; empty when not valid.
  operator AutoRef<Interface>() const override;
};

class FileSelectionImpl : public FileSelection {
 public:
  FileSelectionImpl() = default;

  InterfaceIterator* GetIncluded() const override { return new FileIterator(m_included); }
  InterfaceIterator* GetExcluded() const override { return new FileIterator(m_excluded); }

  void AddIncluded(AutoRef<FileSelectionItem> item) { m_included.push_back(std::move(item)); }
  void AddExcluded(AutoRef<FileSelectionItem> item) { m_excluded.push_back(std::move(item)); }

 protected:
  ~FileSelectionImpl() override = default;

 private:
  FileSelectionItems m_included;
  FileSelectionItems m_excluded;
};

// A selection with one item per entry, in list order.
AutoRef<FileSelection> CreateSelection(const std::list<FileSelection::Initializer>& included,
                                       const std::list<FileSelection::Initializer>& excluded);
// The same from directory-and-identifier pairs, with empty credentials.
AutoRef<FileSelection> CreateSelection(const std::list<i_dir::dir_and_ident>& included,
                                       const std::list<i_dir::dir_and_ident>& excluded);

}  // namespace Processor
