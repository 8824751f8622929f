#pragma once

// Container directories of the Unix tree: directories that hold no files,
// only named entries, each leading to a real directory elsewhere (the local
// root, a removable device, a network browser, another container).
//
// ContainerDirManager owns the ordered entry list of one container; an
// EntryPoint registers itself with its manager when constructed and claims
// the paths that begin with its prefix; ContainerDirEntryPoint is an entry
// that is itself a container; ContainerDir is the directory a caller holds,
// which lists the entries, opens what is behind them and refuses changes.
//
// Iterators and identifiers hold indexes into the list; the list is read and
// replaced under the manager's guard, and an index past the end of the
// current list is the end.

#include <memory>
#include <mutex>
#include <vector>

#include "common/sync.h"
#include "common/text.h"
#include "file/file.h"

class EntryPoint;

class ContainerDirManager : public file_object {
 public:
  // `parent` (not owned) is the container above, or null.
  ContainerDirManager(file_type type, const unsigned short* name, ContainerDirManager* parent);
  ~ContainerDirManager() override;

  // The directory that a full path names: asks the first entry that claims
  // the path, and only that one; 0x40011 when none claims it or the claimant
  // gives nothing without an error of its own.
  virtual rio_dir* GetDir(const unsigned short* path);
  // The same with the error handed over under the list guard, so that
  // threads sharing the manager never meet in its error slot.
  rio_dir* GetDir(const unsigned short* path, Common::Error& error);
  virtual bool IsYour(const unsigned short* path);
  // An iterator standing on `entry`; null without an error when it is not
  // listed here.
  virtual i_dir::iterator* GetSelfIterator(EntryPoint* entry);
  virtual void Load();

  // Appends an entry (its constructor does); the manager owns it.
  void AddEntry(EntryPoint* entry);
  // A new ContainerDir over the parent container, or null.
  rio_dir* GetParentDir();
  // Takes the whole list out (for a refresh that builds it anew); the caller
  // owns what it gets.
  std::vector<std::unique_ptr<EntryPoint>> TakeEntries();

  file_type ContainerType() const noexcept { return m_containerType; }
  const Common::WString& ContainerName() const noexcept { return m_containerName; }
  ContainerDirManager* ParentManager() const noexcept { return m_parentManager; }

  // Runs `f(entry)` under the list guard with the entry at `index`, or with
  // null past the end.
  template <class F>
  auto WithEntry(std::size_t index, F f) {
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    return f(index < m_entries.size() ? m_entries[index].get() : nullptr);
  }
  std::size_t EntryCount();
  // Runs `f(list)` under the list guard, for a refresh that rebuilds the
  // list in place (entries made meanwhile append themselves to it).
  template <class F>
  void WithEntryList(F f) {
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    f(m_entries);
  }

  // The change listener of the tree's root (one reference held) and its
  // one-shot arming.
  void SetNotification(i_dir::notification* sink);
  void ArmNotification();
  // Tells the armed listener of a change, once, with a ContainerDir over
  // this container; false when nobody was told.
  bool DeliverNotification();

 private:
  Mutex m_notifyLock;
  i_dir::notification* m_notification = nullptr;
  bool m_notifyPending = false;
  file_type m_containerType;
  Common::WString m_containerName;
  std::recursive_mutex m_listLock;
  std::vector<std::unique_ptr<EntryPoint>> m_entries;
  ContainerDirManager* m_parentManager;
};

class EntryPoint : public virtual file_object {
 public:
  // Registers itself with `owner`, after the entries made before it.
  EntryPoint(ContainerDirManager* owner, const char* prefix);
  ~EntryPoint() override;

  // The directory that a full path of this entry names (owned by the caller).
  virtual rio_dir* GetDir(const unsigned short* path) = 0;
  // The directory at the top of this entry.
  virtual rio_dir* GetDir() = 0;
  virtual long long GetSize();
  virtual const unsigned short* GetName() const = 0;
  virtual file_type GetType() const = 0;
  // True when `path` begins with the prefix; an empty prefix claims all.
  virtual bool IsYour(const unsigned short* path);
  virtual bool IsVisible();

  const Common::WString& Prefix() const noexcept { return m_entryPrefix; }
  ContainerDirManager* OwnerManager() const noexcept { return m_ownerManager; }

 protected:
  Common::WString m_entryPrefix;
  ContainerDirManager* m_ownerManager;
};

// An entry that is a container itself; owns the nested manager.
class ContainerDirEntryPoint : public EntryPoint {
 public:
  ContainerDirEntryPoint(ContainerDirManager* owner, ContainerDirManager* nested,
                         const unsigned short* name);
  ~ContainerDirEntryPoint() override;
  rio_dir* GetDir(const unsigned short* path) override;
  rio_dir* GetDir() override;
  long long GetSize() override;
  const unsigned short* GetName() const override;
  file_type GetType() const override;
  bool IsYour(const unsigned short* path) override;

  ContainerDirManager* Nested() const noexcept { return m_nestedManager.get(); }

 private:
  std::unique_ptr<ContainerDirManager> m_nestedManager;
  Common::WString m_entryName;
};

// The position just after the last "/" of `path` (its terminating zero when
// the path ends in "/"), or null when it has no "/".
const unsigned short* GetLastComponent(const unsigned short* path);

class ContainerDir : public rio_dir {
 public:
  class iterator;
  class root_iterator;
  class identifier;

  // `manager` (not owned) outlives the directory.
  explicit ContainerDir(ContainerDirManager* manager) noexcept : m_dirManager(manager) {}
  ~ContainerDir() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  // A name without "/" opens the working directory; the name stays.
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  rio_dir* OpenSpecialDir(file_type kind) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  unsigned short PathSeparator() const override;
  // Only the tree's root (type 138) takes a listener.
  void EnableNotification(i_dir::notification* sink) override;
  void ResumeNotification() override;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(i_dir::iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  // Only a full path of the tree names a place to create in.
  rio_file* Create(const unsigned short* name, bool shared,
                   const file_access_internals* access) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;

  ContainerDirManager* Manager() const noexcept { return m_dirManager; }

 private:
  void Unsupported();
  ContainerDirManager* m_dirManager;
};

class ContainerDir::iterator : public i_dir::iterator {
 public:
  iterator(ContainerDirManager* manager, std::size_t position);
  ~iterator() override;
  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  file_type FileType() override;
  bool HasSubdirectories() override;

  // Null at the end (also when the list shrank below the position).
  EntryPoint* Current();
  ContainerDirManager* Manager() const noexcept { return m_manager; }
  std::size_t Position() const noexcept { return m_position; }

 private:
  bool AtEnd();
  void SetEof();
  ContainerDirManager* m_manager;
  std::size_t m_position;
  Common::WString m_name;
};

class ContainerDir::root_iterator : public i_dir::iterator {
 public:
  explicit root_iterator(ContainerDirManager* manager) noexcept : m_manager(manager) {}
  ~root_iterator() override;
  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  const unsigned short* DisplayName() override;
  long long Size() override;
  file_type FileType() override;

 private:
  ContainerDirManager* m_manager;
};

class ContainerDir::identifier : public file_identifier {
 public:
  explicit identifier(std::size_t position) noexcept : m_position(position) {}
  ~identifier() override;
  file_identifier* Clone() const override;
  std::size_t Position() const noexcept { return m_position; }

 private:
  std::size_t m_position;
};
