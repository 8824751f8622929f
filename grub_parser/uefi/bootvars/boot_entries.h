#pragma once

// The firmware's boot configuration over the variable store: boot entries
// (Boot####, one load option and the optional data after it), BootOrder,
// BootNext (the real variable, or a tag kept in the entries) and
// BootCurrent, the listing of every entry the store holds, and the searches
// over them. Every variable lives under the global-variable GUID. Objects
// read lazily, once, and keep what they read; obtain a fresh object for a
// fresh view. Nothing here throws.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "grub_parser/uefi/bootvars/load_options.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"
#include "grub_parser/uefi/bootvars/variable.h"

namespace Uefi {

// The codes the accessors add to those of the store.
// CloneData: the source cannot be read or the target cannot be prepared.
constexpr unsigned int kUefiCannotClone = 0x12F000F;
// CreateNew: the entries cannot be listed (the cause is attached).
constexpr unsigned int kUefiCannotChooseNumber = 0x12F0010;

// Attribute words of the variables this layer creates: non-volatile, boot
// service and runtime access.
constexpr std::uint64_t kBootVariableAttributes = 7;

// The tag the emulated BootNext leaves in the optional data of an entry.
inline constexpr char kFakeBootNextTag[] = "Fake_tag";

class BootEntry;
using BootEntryPtr = std::shared_ptr<BootEntry>;
using BootEntryList = std::list<BootEntryPtr>;
using LoadOptionsPtr = std::shared_ptr<LoadOptions>;

class BootEntry {
 public:
  virtual ~BootEntry() = default;

  // Copies this entry's load option and optional data into `target` (which
  // must be of this implementation); nothing is written.
  virtual Common::Error CloneData(const BootEntryPtr& target) = 0;
  virtual Common::Error GetAdditionalInfo(Bytes& out) = 0;
  // Replaces the optional data in memory; Commit writes it.
  virtual Common::Error SetAdditionalInfo(const Bytes& bytes) = 0;
  // The entry's own load option (not a copy): changes made through it are
  // written by Commit. An entry whose variable does not exist yet answers
  // what SetLoadOptions gave it, or a new empty load option.
  virtual Common::Error GetLoadOptions(LoadOptionsPtr& out) = 0;
  // Keeps a copy of `options` (its device-path nodes shared).
  virtual Common::Error SetLoadOptions(const LoadOptionsPtr& options) = 0;
  // Deletes the variable; an absent one gives the store's not-found error.
  virtual Common::Error Remove() = 0;
  // Verifies the load option, then writes it and the optional data, under
  // the name the entry was read from or, for a new entry, Boot#### with
  // upper-case digits and attributes 7.
  virtual Common::Error Commit() = 0;
  virtual unsigned short GetId() const = 0;
  virtual bool IsExist() = 0;

  bool operator==(const BootEntry& other) const { return GetId() == other.GetId(); }

  // The accessor of entry `id`; reads nothing and always succeeds.
  static Common::Error Obtain(unsigned short id, BootEntryPtr& out);
};

// "Boot" and the number as four hexadecimal digits, upper or lower case.
Common::WString BootEntryName(unsigned short id, bool upperCase = true);

class BootEntryImpl : public BootEntry {
 public:
  explicit BootEntryImpl(unsigned short id);

  Common::Error CloneData(const BootEntryPtr& target) override;
  Common::Error GetAdditionalInfo(Bytes& out) override;
  Common::Error SetAdditionalInfo(const Bytes& bytes) override;
  Common::Error GetLoadOptions(LoadOptionsPtr& out) override;
  Common::Error SetLoadOptions(const LoadOptionsPtr& options) override;
  Common::Error Remove() override;
  Common::Error Commit() override;
  unsigned short GetId() const override { return m_id; }
  bool IsExist() override;

 private:
  // Makes the handle (upper-case name, then the lower-case one when the
  // first is not found) and parses the variable once.
  Common::Error Obtain();
  Common::Error InitForRead() { return Obtain(); }
  // As InitForRead, but an entry whose variable does not exist yet may be
  // written.
  Common::Error InitForWrite();
  bool VariableAbsent();
  void KeepCopyOf(const LoadOptionsPtr& options);

  LoadOptionsPtr m_options;
  std::shared_ptr<Variable> m_variable;
  Bytes m_additional;
  unsigned short m_id;
  // The variable's bytes were parsed (they are not parsed again).
  bool m_parsed = false;
  // SetLoadOptions gave the options held.
  bool m_optionsSet = false;
};

class BootEntriesEnumerator {
 public:
  virtual Common::Error CreateNew(BootEntryPtr& out) = 0;
  virtual ~BootEntriesEnumerator() = default;
  virtual BootEntryList::const_iterator Begin() const = 0;
  virtual BootEntryList::const_iterator End() const = 0;

  // A new platform enumerator in `out` (kept also when its listing fails),
  // and the result of its listing.
  static Common::Error Obtain(std::shared_ptr<BootEntriesEnumerator>& out);
};

class BootEntriesEnumeratorImpl : public BootEntriesEnumerator {
 public:
  BootEntriesEnumeratorImpl() = default;

  // The first number no listed entry has; lists the entries first.
  Common::Error CreateNew(BootEntryPtr& out) override;
  BootEntryList::const_iterator Begin() const override { return m_entries.begin(); }
  BootEntryList::const_iterator End() const override { return m_entries.end(); }
  // Fills the list.
  virtual Common::Error Obtain() const = 0;

 protected:
  mutable BootEntryList m_entries;
};

// Lists the store's files: Boot followed by four hexadecimal digits, of any
// vendor GUID; each number is read as an entry under the global-variable
// GUID and kept when that variable exists.
class BootEntriesEnumeratorLinux : public BootEntriesEnumeratorImpl {
 public:
  ~BootEntriesEnumeratorLinux() override { m_entries.clear(); }
  Common::Error Obtain() const override;
};

class BootOrder {
 public:
  virtual ~BootOrder() = default;
  // The first number BootOrder does not list.
  virtual Common::Error CreateNew(BootEntryPtr& out) = 0;
  virtual BootEntryList::iterator Begin() = 0;
  virtual BootEntryList::iterator End() = 0;
  // Removes the element in memory only; the next Add or Erase(entry) saves.
  virtual BootEntryList::iterator Erase(BootEntryList::iterator position) = 0;
  // Puts the entry before `position`, drops its other places, saves.
  virtual Common::Error Add(BootEntryList::iterator position, const BootEntryPtr& entry) = 0;
  // Drops every place of the entry's number and saves.
  virtual Common::Error Erase(const BootEntryPtr& entry) = 0;

  // A BootOrder read from the store (an absent variable is an empty order).
  static Common::Error Obtain(std::shared_ptr<BootOrder>& out);
};

class BootOrderImpl : public BootOrder {
 public:
  Common::Error Obtain();
  Common::Error CreateNew(BootEntryPtr& out) override;
  BootEntryList::iterator Begin() override { return m_entries.begin(); }
  BootEntryList::iterator End() override { return m_entries.end(); }
  BootEntryList::iterator Erase(BootEntryList::iterator position) override;
  Common::Error Add(BootEntryList::iterator position, const BootEntryPtr& entry) override;
  Common::Error Erase(const BootEntryPtr& entry) override;

 private:
  Common::Error Save();

  std::shared_ptr<Variable> m_variable;
  BootEntryList m_entries;
  bool m_obtained = false;
};

class BootNext {
 public:
  virtual ~BootNext() = default;
  virtual Common::Error Release() = 0;
  virtual Common::Error Set(const BootEntryPtr& entry) = 0;
  virtual Common::Error Get(BootEntryPtr& out) = 0;

  // Type 0: the emulation through a tagged entry; any other: the variable.
  static Common::Error Obtain(std::shared_ptr<BootNext>& out, int type);
};

class BootNextImpl : public BootNext {
 public:
  Common::Error Release() override { return Common::Error::Success(); }
  Common::Error Set(const BootEntryPtr& entry) override;
  // Reads the variable at every call.
  Common::Error Get(BootEntryPtr& out) override;

 private:
  std::shared_ptr<Variable> m_variable;
};

// Marks the next boot by the tag in an entry's optional data, and puts that
// entry first in BootOrder.
class BootNextFakeImpl : public BootNext {
 public:
  // Removes the tagged entry (its variable and its place in BootOrder).
  Common::Error Release() override;
  Common::Error Set(const BootEntryPtr& entry) override;
  Common::Error Get(BootEntryPtr& out) override;
};

class BootCurrent {
 public:
  virtual ~BootCurrent() = default;
  virtual Common::Error Get(BootEntryPtr& out) = 0;
  static Common::Error Obtain(std::shared_ptr<BootCurrent>& out);
};

class BootCurrentImpl : public BootCurrent {
 public:
  // Reads the variable at every call.
  Common::Error Get(BootEntryPtr& out) override;
};

// The store is there and BootOrder is absent or readable.
bool IsUefiEnabled();

// Does `options` name what the template names: its path when it has one,
// and the partition's identity when it has a hard-drive node (GPT: the
// partition GUID; MBR: the disk signature and partition number).
bool MatchTemplate(const LoadOptions& options, const LoadOptions& templ);
// `b` is complete (a path and a disk kind) and `a` matches it.
bool operator==(const LoadOptions& a, const LoadOptions& b);

Common::Error FindBootEntryByLoadOptions(const LoadOptionsPtr& options, BootEntryPtr& entry);
// Appends every entry that matches; finding none is success.
Common::Error FindBootEntriesByLoadOptionsTemplate(const LoadOptionsPtr& templ, std::vector<BootEntryPtr>& entries);
// The first entry of BootOrder whose optional data holds `bytes`.
Common::Error FindBootEntryByAdditionalInfo(const Bytes& bytes, BootEntryPtr& entry);
// Drops the entry from BootOrder, then deletes its variable; when BootOrder
// cannot be saved the variable stays.
Common::Error RemoveEntry(const BootEntryPtr& entry);
// Commits every entry of BootOrder again, stopping at the first failure.
Common::Error TouchAllEntries();

// The text forms, appended to `text` ("\r\n" line ends).
Common::Error ToString(const LoadOptionsPtr& options, Common::WString& text);
Common::Error ToString(const BootEntryPtr& entry, Common::WString& text);

}  // namespace Uefi
