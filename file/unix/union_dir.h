#pragma once

// A union directory: an ordered list of member directories presented as one
// read-write directory. Look-ups take the first member that answers, so an
// earlier member hides a same-named entry of a later one; a listing shows
// every member's entries, member after member, duplicates included. Changes
// go to the first member, or to the first member that accepts them; removing
// a name reaches every member.
//
// The members live in a reference-counted list. The union, its iterators and
// its identifiers each hold a reference, so an identifier keeps its member
// alive after the union that made it is gone. A list is filled while nobody
// holds it and never changes once shared, so holders walk it without a lock.
//
// A union and its error belong to one thread at a time. Change
// notifications of the members arrive on their own threads; a relay passes
// them on to the union's client with the union as the changed directory.

#include <atomic>

#include "common/sync.h"
#include "file/file.h"

// One member: owns its directory (which may be null).
struct for_union_dir_item {
  explicit for_union_dir_item(rio_dir* member) noexcept : dir(member) {}
  ~for_union_dir_item();
  for_union_dir_item(const for_union_dir_item&) = delete;
  for_union_dir_item& operator=(const for_union_dir_item&) = delete;

  // The position in its list, counted from 1.
  unsigned int GetOrdinal() const noexcept;

  for_union_dir_item* next = nullptr;
  for_union_dir_item* prev = nullptr;
  rio_dir* dir;
};

// A doubly linked list of members. Items are freed only by Clear (and the
// destructor); Remove unlinks without freeing.
class for_union_dir_base {
 public:
  for_union_dir_base() = default;
  ~for_union_dir_base() { Clear(); }
  for_union_dir_base(const for_union_dir_base&) = delete;
  for_union_dir_base& operator=(const for_union_dir_base&) = delete;

  // Link an item that is in no list (its links null); null is ignored.
  void AddFirst(for_union_dir_item* item) noexcept;
  void AddLast(for_union_dir_item* item) noexcept;
  // Behind `after`, or at the front when `after` is null.
  void AddAfter(for_union_dir_item* after, for_union_dir_item* item) noexcept;
  // Unlinks the item without freeing it; one that is not in this list is
  // left alone.
  void Remove(for_union_dir_item* item) noexcept;

  unsigned int GetLen() const noexcept;
  // Counted from 1; null for 0 and past the end.
  for_union_dir_item* GetByOrdinal(unsigned int ordinal) const noexcept;
  // Frees every item, the last first, and with it its member directory.
  void Clear() noexcept;

  for_union_dir_item* First() const noexcept { return m_first; }
  for_union_dir_item* Last() const noexcept { return m_last; }

 private:
  for_union_dir_item* m_first = nullptr;
  for_union_dir_item* m_last = nullptr;
};

// The shared member list. Made with new and a count of zero, filled, then
// shared by AddRef; the Release that brings the count back to zero frees it
// with its members.
class for_union_dir_list : public for_union_dir_base {
 public:
  using for_union_dir_base::AddLast;
  // Appends and takes over `dir` (null too) while nobody holds the list;
  // once shared, does nothing and the directory stays with the caller.
  for_union_dir_list* AddLast(rio_dir* dir);
  long long AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  long long Release() noexcept;
  long long RefCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

 private:
  std::atomic<long long> m_refs{0};
};

// Holds a list reference and names one member of it.
class list_union_dir_object {
 public:
  list_union_dir_object(for_union_dir_item* item, for_union_dir_list* list) noexcept;
  virtual ~list_union_dir_object();
  list_union_dir_object(const list_union_dir_object&) = delete;
  list_union_dir_object& operator=(const list_union_dir_object&) = delete;

  for_union_dir_item* Item() const noexcept { return m_item; }
  for_union_dir_list* List() const noexcept { return m_list; }

 protected:
  for_union_dir_item* m_item;

 private:
  for_union_dir_list* m_list;
};

// An entry of a union's listing: the member it came from and the member's
// own identifier.
class list_union_dir_id : public file_identifier, public list_union_dir_object {
 public:
  // Takes over `member`.
  list_union_dir_id(for_union_dir_item* item, for_union_dir_list* list, file_identifier* member) noexcept;
  // A copy of `other` (null: one without member).
  explicit list_union_dir_id(const list_union_dir_id* other);
  ~list_union_dir_id() override;
  file_identifier* Clone() const override;

  const file_identifier* Member() const noexcept { return m_member; }

 private:
  file_identifier* m_member;
};

class list_union_dir;

// Lists the members one after another.
class list_union_dir_iter : public i_dir::iterator, public list_union_dir_object {
 public:
  explicit list_union_dir_iter(for_union_dir_list* list) noexcept;
  ~list_union_dir_iter() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  const unsigned short* ShortName() override;
  const unsigned short* DisplayName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  unsigned int DOSAttributes() override;
  unsigned int UnixPermissions() override;
  bool IsHidden() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  const void* OwnerSID() override;
  unsigned int HardLinkCount() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  bool HasSubdirectories() override;

  // The member's iterator standing on the current entry, or null.
  i_dir::iterator* MemberIterator() const noexcept { return m_member; }

 private:
  void TakeMemberError(file_object& from) { SetError(from.GetError()); }

  i_dir::iterator* m_member = nullptr;
};

// Passes a member's change on to the union that owns it, while it does.
class union_dir_notification : public i_dir::notification {
 public:
  explicit union_dir_notification(list_union_dir* owner) noexcept : m_owner(owner) {}
  void Handler(i_dir* changed) override;
  // After this the relay passes nothing on.
  void Detach();

 private:
  ~union_dir_notification() override;
  Mutex m_mutex;
  list_union_dir* m_owner;
};

class list_union_dir : public rio_dir {
 public:
  // Takes a reference on `list` (may be null); the caller keeps its own.
  // The access records (not owned, may be null) stand in for a creation
  // that passes none: `fileAccess` for Create, `dirAccess` for CreateDir.
  list_union_dir(for_union_dir_list* list, const file_access_internals* fileAccess,
                 const file_access_internals* dirAccess);
  ~list_union_dir() override;

  // A new union over the same list, without access defaults.
  list_union_dir* Clone();
  // The first member's directory, or null.
  rio_dir* GetFirstDir() const noexcept;
  // A clone of this union when `dir` is one of the members (then `dir` is
  // deleted), else `dir`.
  rio_dir* FilterDir(rio_dir* dir);
  const for_union_dir_list* List() const noexcept { return m_list; }

  void DisableNotification();
  // Calls the client, if any, with this union.
  void RouteNotification();

  // i_dir
  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  rio_dir* OpenSpecialDir(file_type kind) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  file_type DriveType() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  void IOCTL(ioctl_argument& request) override;
  void EnableNotification(notification* sink) override;
  void ResumeNotification() override;

  // o_dir and rio_dir
  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override;

 private:
  void SetNotFound();
  void TakeError(file_object& from) { SetError(from.GetError()); }
  // Asks each member in order until one gives a result.
  template <class Result, class Ask>
  Result* Search(Ask ask);
  // Asks only the member an identifier or iterator of this kind names; any
  // other key is searched for.
  template <class Result, class Key, class Ask>
  Result* Directed(Key* key, Ask ask);
  // Asks each member in order until one succeeds.
  template <class Ask>
  void FirstSuccess(Ask ask);
  // Removes `name` from every member from `start` on; `keep` (may be null)
  // is a directory whose copy must stay.
  void RemoveFromMembers(const unsigned short* name, for_union_dir_item* start, rio_dir* keep);

  for_union_dir_list* m_list;
  const file_access_internals* m_fileAccess;
  const file_access_internals* m_dirAccess;
  Mutex m_notificationMutex;
  notification* m_client = nullptr;
  union_dir_notification* m_relay;
};
