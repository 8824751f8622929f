#include "file/unix/union_dir.h"

#include <new>
#include <string>
#include <type_traits>

#include "common/text_table.h"
#include "file/file_error.h"

namespace union_dir_cpp { namespace {

Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

constexpr unsigned short kBackslash = u'\\';
constexpr unsigned short kSlash = u'/';

} }  // namespace union_dir_cpp

// ---------------------------------------------------------------------------
// The member list

for_union_dir_item::~for_union_dir_item() { delete dir; }

unsigned int for_union_dir_item::GetOrdinal() const noexcept {
  unsigned int ordinal = 1;
  for (const for_union_dir_item* item = prev; item != nullptr; item = item->prev) ++ordinal;
  return ordinal;
}

void for_union_dir_base::AddFirst(for_union_dir_item* item) noexcept { AddAfter(nullptr, item); }

void for_union_dir_base::AddLast(for_union_dir_item* item) noexcept { AddAfter(m_last, item); }

void for_union_dir_base::AddAfter(for_union_dir_item* after, for_union_dir_item* item) noexcept {
  if (item == nullptr) return;
  for_union_dir_item* following = after != nullptr ? after->next : m_first;
  item->prev = after;
  item->next = following;
  if (after != nullptr) after->next = item; else m_first = item;
  if (following != nullptr) following->prev = item; else m_last = item;
}

void for_union_dir_base::Remove(for_union_dir_item* item) noexcept {
  if (item == nullptr) return;
  // An item without a neighbour on one side must be this list's end there;
  // anything else belongs to another list (or to none).
  if (item->prev == nullptr ? m_first != item : item->prev->next != item) return;
  if (item->next == nullptr ? m_last != item : item->next->prev != item) return;
  if (item->prev != nullptr) item->prev->next = item->next; else m_first = item->next;
  if (item->next != nullptr) item->next->prev = item->prev; else m_last = item->prev;
  item->prev = item->next = nullptr;
}

unsigned int for_union_dir_base::GetLen() const noexcept {
  unsigned int length = 0;
  for (const for_union_dir_item* item = m_first; item != nullptr; item = item->next) ++length;
  return length;
}

for_union_dir_item* for_union_dir_base::GetByOrdinal(unsigned int ordinal) const noexcept {
  if (ordinal == 0) return nullptr;
  for_union_dir_item* item = m_first;
  while (item != nullptr && --ordinal != 0) item = item->next;
  return item;
}

void for_union_dir_base::Clear() noexcept {
  while (for_union_dir_item* item = m_last) {
    Remove(item);
    delete item;
  }
}

for_union_dir_list* for_union_dir_list::AddLast(rio_dir* dir) {
  if (RefCount() != 0) return this;
  for_union_dir_base::AddLast(new for_union_dir_item(dir));
  return this;
}

long long for_union_dir_list::Release() noexcept {
  const long long left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// ---------------------------------------------------------------------------
// Identifiers and the listing

list_union_dir_object::list_union_dir_object(for_union_dir_item* item, for_union_dir_list* list) noexcept
    : m_item(item), m_list(list) {
  if (m_list != nullptr) m_list->AddRef();
}

list_union_dir_object::~list_union_dir_object() {
  if (m_list != nullptr) m_list->Release();
}

list_union_dir_id::list_union_dir_id(for_union_dir_item* item, for_union_dir_list* list,
                                     file_identifier* member) noexcept
    : list_union_dir_object(item, list), m_member(member) {}

list_union_dir_id::list_union_dir_id(const list_union_dir_id* other)
    : list_union_dir_object(other ? other->Item() : nullptr, other ? other->List() : nullptr),
      m_member(other && other->m_member ? other->m_member->Clone() : nullptr) {}

list_union_dir_id::~list_union_dir_id() { delete m_member; }

file_identifier* list_union_dir_id::Clone() const { return new list_union_dir_id(this); }

list_union_dir_iter::list_union_dir_iter(for_union_dir_list* list) noexcept
    : list_union_dir_object(nullptr, list) {}

list_union_dir_iter::~list_union_dir_iter() { delete m_member; }

void list_union_dir_iter::Next() {
  SetError(union_dir_cpp::NotFound(COMMON_LOCATION));
  if (m_member != nullptr) {
    m_member->Next();
    TakeMemberError(*m_member);
  } else {
    m_item = nullptr;
  }
  for (;;) {
    if (m_member != nullptr && (!IsErrorPending() || PeekError().GetCode() != File::kEof)) return;
    for_union_dir_item* next = m_item == nullptr ? (List() ? List()->First() : nullptr) : m_item->next;
    if (next == nullptr) return;
    m_item = next;
    if (m_item->dir == nullptr) return;
    delete m_member;
    m_member = m_item->dir->GetIterator();
    if (m_member != nullptr) {
      TakeMemberError(*m_member);
    } else {
      TakeMemberError(*m_item->dir);
    }
  }
}

file_identifier* list_union_dir_iter::GetIdentifier() {
  if (m_member == nullptr) return nullptr;
  file_identifier* member = m_member->GetIdentifier();
  if (member == nullptr) return nullptr;
  return new list_union_dir_id(m_item, List(), member);
}

const unsigned short* list_union_dir_iter::FileName() { return m_member ? m_member->FileName() : nullptr; }
const unsigned short* list_union_dir_iter::ShortName() { return m_member ? m_member->ShortName() : nullptr; }
const unsigned short* list_union_dir_iter::DisplayName() { return m_member ? m_member->DisplayName() : nullptr; }
long long list_union_dir_iter::Size() { return m_member ? m_member->Size() : 0; }
long long list_union_dir_iter::SizeOnDisk() { return m_member ? m_member->SizeOnDisk() : 0; }
file_type list_union_dir_iter::FileType() { return m_member ? m_member->FileType() : FILE_TYPE_REGULAR; }
long long list_union_dir_iter::ModificationTime() { return m_member ? m_member->ModificationTime() : 0; }
long long list_union_dir_iter::CreationTime() { return m_member ? m_member->CreationTime() : 0; }
long long list_union_dir_iter::AccessTime() { return m_member ? m_member->AccessTime() : 0; }
unsigned int list_union_dir_iter::DOSAttributes() { return m_member ? m_member->DOSAttributes() : 0xFFFFFFFFu; }
unsigned int list_union_dir_iter::UnixPermissions() { return m_member ? m_member->UnixPermissions() : 0xFFFFFFFFu; }
bool list_union_dir_iter::IsHidden() { return m_member ? m_member->IsHidden() : false; }
unsigned int list_union_dir_iter::OwnerID() { return m_member ? m_member->OwnerID() : 0xFFFFFFFFu; }
unsigned int list_union_dir_iter::GroupID() { return m_member ? m_member->GroupID() : 0xFFFFFFFFu; }
const void* list_union_dir_iter::OwnerSID() { return m_member ? m_member->OwnerSID() : nullptr; }
unsigned int list_union_dir_iter::HardLinkCount() { return m_member ? m_member->HardLinkCount() : 1; }
unsigned int list_union_dir_iter::DeviceMajor() { return m_member ? m_member->DeviceMajor() : 0; }
unsigned int list_union_dir_iter::DeviceMinor() { return m_member ? m_member->DeviceMinor() : 0; }
bool list_union_dir_iter::HasSubdirectories() { return m_member ? m_member->HasSubdirectories() : false; }

// ---------------------------------------------------------------------------
// The relay

union_dir_notification::~union_dir_notification() = default;

void union_dir_notification::Handler(i_dir*) {
  Common::ScopedLock<Mutex> lock(m_mutex);
  if (m_owner != nullptr) m_owner->RouteNotification();
}

void union_dir_notification::Detach() {
  Common::ScopedLock<Mutex> lock(m_mutex);
  m_owner = nullptr;
}

// ---------------------------------------------------------------------------
// The union

list_union_dir::list_union_dir(for_union_dir_list* list, const file_access_internals* fileAccess,
                               const file_access_internals* dirAccess)
    : m_list(list), m_fileAccess(fileAccess), m_dirAccess(dirAccess), m_relay(new union_dir_notification(this)) {
  if (m_list != nullptr) m_list->AddRef();
}

list_union_dir::~list_union_dir() {
  DisableNotification();
  if (m_list != nullptr) m_list->Release();
  // A member may still hold the relay; from here on it reaches nobody.
  m_relay->Detach();
  m_relay->Release();
}

void list_union_dir::SetNotFound() { SetError(union_dir_cpp::NotFound(COMMON_LOCATION)); }

list_union_dir* list_union_dir::Clone() { return new list_union_dir(m_list, nullptr, nullptr); }

rio_dir* list_union_dir::GetFirstDir() const noexcept {
  if (m_list == nullptr || m_list->First() == nullptr) return nullptr;
  return m_list->First()->dir;
}

rio_dir* list_union_dir::FilterDir(rio_dir* dir) {
  if (dir == nullptr || m_list == nullptr) return dir;
  for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir == nullptr) continue;
    const dir_compare same = item->dir->CompareDir(dir);
    (void)item->dir->GetError();
    if (same == DIR_COMPARE_SAME) {
      delete dir;
      return Clone();
    }
  }
  return dir;
}

template <class Result, class Ask>
Result* list_union_dir::Search(Ask ask) {
  SetNotFound();
  if (m_list == nullptr) return nullptr;
  for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir == nullptr) continue;
    Result* result = ask(*item->dir);
    TakeError(*item->dir);
    if (result != nullptr) return result;
  }
  return nullptr;
}

template <class Result, class Key, class Ask>
Result* list_union_dir::Directed(Key* key, Ask ask) {
  using Own = std::conditional_t<std::is_same_v<std::remove_const_t<Key>, file_identifier>, const list_union_dir_id,
                                 list_union_dir_iter>;
  Own* own = dynamic_cast<Own*>(key);
  if (own == nullptr) return Search<Result>([&](rio_dir& member) { return ask(member, key); });
  SetNotFound();
  for_union_dir_item* item = own->Item();
  if (item == nullptr || item->dir == nullptr) return nullptr;
  Result* result;
  if constexpr (std::is_same_v<Own, const list_union_dir_id>) {
    result = ask(*item->dir, own->Member());
  } else {
    result = ask(*item->dir, own->MemberIterator());
  }
  TakeError(*item->dir);
  return result;
}

template <class Ask>
void list_union_dir::FirstSuccess(Ask ask) {
  SetNotFound();
  if (m_list == nullptr) return;
  for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir == nullptr) continue;
    ask(*item->dir);
    TakeError(*item->dir);
    if (!IsErrorPending()) return;
  }
}

ri_file* list_union_dir::OpenI(const unsigned short* name, bool shared) {
  return Search<ri_file>([&](rio_dir& member) { return member.OpenI(name, shared); });
}

ri_file* list_union_dir::OpenI(iterator* entry, bool shared) {
  return Directed<ri_file>(entry, [&](rio_dir& member, iterator* key) { return member.OpenI(key, shared); });
}

ri_file* list_union_dir::OpenI(const file_identifier* id, bool shared) {
  return Directed<ri_file>(id, [&](rio_dir& member, const file_identifier* key) { return member.OpenI(key, shared); });
}

rio_dir* list_union_dir::OpenDir(const unsigned short* name) {
  // A member's directory counts only if it can be listed, so that a
  // subdirectory the first member cannot read falls through to the next.
  SetNotFound();
  if (m_list == nullptr) return nullptr;
  for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir == nullptr) continue;
    rio_dir* dir = item->dir->OpenDir(name);
    TakeError(*item->dir);
    if (dir == nullptr) continue;
    iterator* listing = dir->GetIterator();
    TakeError(*dir);
    if (listing != nullptr) {
      delete listing;
      return FilterDir(dir);
    }
    delete dir;
  }
  return nullptr;
}

rio_dir* list_union_dir::OpenDir(iterator* entry) {
  return FilterDir(Directed<rio_dir>(entry, [](rio_dir& member, iterator* key) { return member.OpenDir(key); }));
}

rio_dir* list_union_dir::OpenDir(const file_identifier* id) {
  return FilterDir(
      Directed<rio_dir>(id, [](rio_dir& member, const file_identifier* key) { return member.OpenDir(key); }));
}

rio_dir* list_union_dir::OpenDirOfFile(const unsigned short*& name) {
  // Each member starts from the whole path, whatever a failed one did to it.
  const unsigned short* const whole = name;
  return FilterDir(Search<rio_dir>([&](rio_dir& member) {
    name = whole;
    return member.OpenDirOfFile(name);
  }));
}

rio_dir* list_union_dir::OpenSpecialDir(file_type kind) {
  return FilterDir(Search<rio_dir>([&](rio_dir& member) { return member.OpenSpecialDir(kind); }));
}

i_dir::iterator* list_union_dir::GetIterator() {
  list_union_dir_iter* listing = new (std::nothrow) list_union_dir_iter(m_list);
  if (listing == nullptr) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  listing->Next();
  ClearError();
  return listing;
}

i_dir::iterator* list_union_dir::GetIterator(const unsigned short* name) {
  return Search<iterator>([&](rio_dir& member) { return member.GetIterator(name); });
}

i_dir::iterator* list_union_dir::GetIterator(const file_identifier* id) {
  return Directed<iterator>(id, [](rio_dir& member, const file_identifier* key) { return member.GetIterator(key); });
}

i_dir::iterator* list_union_dir::GetSelfIterator() {
  return Search<iterator>([](rio_dir& member) { return member.GetSelfIterator(); });
}

const unsigned short* list_union_dir::FullPath() {
  return Search<const unsigned short>([](rio_dir& member) { return member.FullPath(); });
}

dir_compare list_union_dir::CompareDir(i_dir* other) {
  SetNotFound();
  if (other == nullptr || m_list == nullptr) return DIR_COMPARE_UNRELATED;
  if (auto* union_ = dynamic_cast<list_union_dir*>(other)) {
    if (union_->m_list == nullptr) return DIR_COMPARE_UNRELATED;
    const for_union_dir_item* mine = m_list->First();
    const for_union_dir_item* theirs = union_->m_list->First();
    for (; mine != nullptr && theirs != nullptr; mine = mine->next, theirs = theirs->next) {
      if (mine->dir == nullptr && theirs->dir == nullptr) continue;
      if (mine->dir == nullptr || theirs->dir == nullptr) return DIR_COMPARE_UNRELATED;
      const dir_compare answer = mine->dir->CompareDir(theirs->dir);
      TakeError(*mine->dir);
      if (answer != DIR_COMPARE_SAME) return DIR_COMPARE_UNRELATED;
    }
    return mine == nullptr && theirs == nullptr ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
  }
  for (const for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir == nullptr) continue;
    const dir_compare answer = item->dir->CompareDir(other);
    TakeError(*item->dir);
    if (answer == DIR_COMPARE_INSIDE) return DIR_COMPARE_INSIDE;
  }
  return DIR_COMPARE_UNRELATED;
}

int list_union_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  SetNotFound();
  const auto* first = dynamic_cast<const list_union_dir_id*>(a);
  const auto* second = dynamic_cast<const list_union_dir_id*>(b);
  // One side present, the other missing: 1 when the first has it, -1 when
  // only the second does; both missing: 0.
  auto oneSided = [](bool left, bool right) { return left == right ? 0 : (left ? 1 : -1); };
  if (first == nullptr || second == nullptr) return oneSided(first != nullptr, second != nullptr);
  if (first->Item() == nullptr || second->Item() == nullptr)
    return oneSided(first->Item() != nullptr, second->Item() != nullptr);
  rio_dir* left = first->Item()->dir;
  rio_dir* right = second->Item()->dir;
  if (left == nullptr || right == nullptr) return oneSided(left != nullptr, right != nullptr);
  const dir_compare sameMember = left->CompareDir(right);
  TakeError(*left);
  if (sameMember != DIR_COMPARE_SAME) return 1;
  const int answer = left->CompareIDs(first->Member(), second->Member());
  TakeError(*left);
  return answer;
}

file_type list_union_dir::DriveType() {
  SetNotFound();
  rio_dir* first = GetFirstDir();
  if (first == nullptr) return FILE_TYPE_UNKNOWN_DRIVE;
  const file_type kind = first->DriveType();
  TakeError(*first);
  return kind;
}

void list_union_dir::GetDriveSize(long long& total, long long& free, long long& available) {
  rio_dir* first = GetFirstDir();
  if (first == nullptr) return rio_dir::GetDriveSize(total, free, available);
  first->GetDriveSize(total, free, available);
  TakeError(*first);
}

void list_union_dir::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  rio_dir* first = GetFirstDir();
  if (first == nullptr) return rio_dir::GetVolumeLabel(buffer, size);
  first->GetVolumeLabel(buffer, size);
  TakeError(*first);
}

bool list_union_dir::IsPathSeparator(unsigned short c) const {
  const rio_dir* first = GetFirstDir();
  return first != nullptr ? first->IsPathSeparator(c) : (c == union_dir_cpp::kSlash || c == union_dir_cpp::kBackslash);
}

unsigned short list_union_dir::PathSeparator() const {
  const rio_dir* first = GetFirstDir();
  return first != nullptr ? first->PathSeparator() : union_dir_cpp::kBackslash;
}

void list_union_dir::IOCTL(ioctl_argument& request) {
  SetNotFound();
  rio_dir* first = GetFirstDir();
  if (first == nullptr) return;
  first->IOCTL(request);
  TakeError(*first);
}

void list_union_dir::EnableNotification(notification* sink) {
  DisableNotification();
  if (sink == nullptr || m_list == nullptr) return;
  {
    // The client is in place before any member can report.
    Common::ScopedLock<Mutex> lock(m_notificationMutex);
    sink->AddRef();
    m_client = sink;
  }
  for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir != nullptr) item->dir->EnableNotification(m_relay);
  }
}

void list_union_dir::DisableNotification() {
  if (m_client == nullptr) return;
  if (m_list != nullptr) {
    for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
      if (item->dir != nullptr) item->dir->EnableNotification(nullptr);
    }
  }
  Common::ScopedLock<Mutex> lock(m_notificationMutex);
  m_client->Release();
  m_client = nullptr;
}

void list_union_dir::RouteNotification() {
  Common::ScopedLock<Mutex> lock(m_notificationMutex);
  if (m_client != nullptr) m_client->Handler(this);
}

void list_union_dir::ResumeNotification() {
  if (m_list == nullptr) return;
  for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
    if (item->dir != nullptr) item->dir->ResumeNotification();
  }
}

ro_file* list_union_dir::OpenO(const unsigned short* name, bool shared) {
  return Search<ro_file>([&](rio_dir& member) { return member.OpenO(name, shared); });
}

ro_file* list_union_dir::OpenO(iterator* entry, bool shared) {
  return Directed<ro_file>(entry, [&](rio_dir& member, iterator* key) { return member.OpenO(key, shared); });
}

ro_file* list_union_dir::OpenO(const file_identifier* id, bool shared) {
  return Directed<ro_file>(id, [&](rio_dir& member, const file_identifier* key) { return member.OpenO(key, shared); });
}

rio_file* list_union_dir::OpenIO(const unsigned short* name, bool shared) {
  return Search<rio_file>([&](rio_dir& member) { return member.OpenIO(name, shared); });
}

rio_file* list_union_dir::OpenIO(iterator* entry, bool shared) {
  return Directed<rio_file>(entry, [&](rio_dir& member, iterator* key) { return member.OpenIO(key, shared); });
}

rio_file* list_union_dir::OpenIO(const file_identifier* id, bool shared) {
  return Directed<rio_file>(id,
                            [&](rio_dir& member, const file_identifier* key) { return member.OpenIO(key, shared); });
}

void list_union_dir::RemoveFromMembers(const unsigned short* name, for_union_dir_item* start, rio_dir* keep) {
  SetNotFound();
  if (m_list == nullptr || name == nullptr || *name == 0) return;
  const unsigned short* leaf = name;
  const unsigned short* separator = nullptr;
  for (const unsigned short* c = name; *c != 0; ++c) {
    if (IsPathSeparator(*c)) separator = c;
  }
  if (separator != nullptr) {
    rio_dir* parent = nullptr;
    try {
      const std::basic_string<unsigned short> path(name, separator);
      parent = OpenDir(path.c_str());
    } catch (const std::bad_alloc&) {
      SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return;
    }
    if (parent == nullptr) return;
    // A parent that leads back to a member ("./f"): its leaf is the name in
    // every member.
    for (for_union_dir_item* item = m_list->First(); item != nullptr; item = item->next) {
      if (item->dir == nullptr) continue;
      const bool same = item->dir->CompareDir(parent) == DIR_COMPARE_SAME;
      (void)item->dir->GetError();
      if (same) {
        leaf = separator + 1;
        break;
      }
    }
    delete parent;
  }
  SetNotFound();
  bool removed = false;
  for (for_union_dir_item* item = start; item != nullptr; item = item->next) {
    if (item->dir == nullptr) continue;
    if (keep != nullptr && item->dir != keep) {
      // A second path to the directory that holds the copy to keep.
      const bool same = keep->CompareDir(item->dir) == DIR_COMPARE_SAME;
      (void)keep->GetError();
      if (same) continue;
    }
    item->dir->Remove(leaf);
    if (!item->dir->GetError().Failed()) removed = true;
  }
  if (removed) ClearError();
}

void list_union_dir::Remove(const unsigned short* name) {
  RemoveFromMembers(name, m_list != nullptr ? m_list->First() : nullptr, nullptr);
}

rio_file* list_union_dir::Create(const unsigned short* name, bool shared, const file_access_internals* access) {
  // The first member makes the file before the later copies go, so that a
  // first member that refuses leaves every copy where it was.
  SetNotFound();
  rio_dir* first = GetFirstDir();
  if (first == nullptr) return nullptr;
  rio_file* created = first->Create(name, shared, access != nullptr ? access : m_fileAccess);
  TakeError(*first);
  if (created == nullptr) return nullptr;
  RemoveFromMembers(name, m_list->First()->next, first);
  ClearError();
  return created;
}

void list_union_dir::Rename(const unsigned short* from, const unsigned short* to) {
  FirstSuccess([&](rio_dir& member) { member.Rename(from, to); });
}

void list_union_dir::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  FirstSuccess([&](rio_dir& member) { member.CreateHardLink(name, existing); });
}

void list_union_dir::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                                   const file_access_internals* access) {
  FirstSuccess([&](rio_dir& member) { member.CreateSymLink(name, target, kind, access); });
}

void list_union_dir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  SetNotFound();
  rio_dir* first = GetFirstDir();
  if (first == nullptr) return;
  first->CreateDir(name, access != nullptr ? access : m_dirAccess);
  TakeError(*first);
}

void list_union_dir::RemoveDir(const unsigned short* name) {
  FirstSuccess([&](rio_dir& member) { member.RemoveDir(name); });
}

void list_union_dir::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  FirstSuccess([&](rio_dir& member) { member.SetAccessRights(name, access); });
}

void list_union_dir::SetDOSAttributes(const unsigned short* name, unsigned int attributes) {
  FirstSuccess([&](rio_dir& member) { member.SetDOSAttributes(name, attributes); });
}
