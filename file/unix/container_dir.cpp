#include "file/unix/container_dir.h"

#include <unistd.h>

#include <climits>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unix_tree.h"

namespace container_dir_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

const unsigned short kEmpty[] = {0};
const unsigned short kDot[] = {'.', 0};
const unsigned short kDotDot[] = {'.', '.', 0};
const unsigned short kRoot[] = {'/', 0};

// Moves the error of `from` into `to`, leaving `from` without one.
void TakeOverError(file_object& to, file_object& from) { to.SetError(from.GetError()); }

} }  // namespace container_dir_cpp

// ---------------------------------------------------------------------------
// ContainerDirManager

ContainerDirManager::ContainerDirManager(file_type type, const unsigned short* name,
                                         ContainerDirManager* parent)
    : m_containerType(type), m_containerName(name ? name : container_dir_cpp::kEmpty), m_parentManager(parent) {}

ContainerDirManager::~ContainerDirManager() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    m_entries.clear();
  }
  Common::ScopedLock<Mutex> guard(m_notifyLock);
  m_notifyPending = false;
  if (m_notification) m_notification->Release();
  m_notification = nullptr;
}

void ContainerDirManager::AddEntry(EntryPoint* entry) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  m_entries.emplace_back(entry);
}

std::vector<std::unique_ptr<EntryPoint>> ContainerDirManager::TakeEntries() {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  return std::move(m_entries);
}

std::size_t ContainerDirManager::EntryCount() {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  return m_entries.size();
}

rio_dir* ContainerDirManager::GetDir(const unsigned short* path) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  rio_dir* dir = nullptr;
  for (auto& entry : m_entries) {
    if (!entry->IsYour(path)) continue;
    // Only the first claimant is asked, whatever it answers.
    dir = entry->GetDir(path);
    container_dir_cpp::TakeOverError(*this, *entry);
    break;
  }
  if (dir) return dir;
  if (!IsErrorPending()) SetError(container_dir_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
  return nullptr;
}

rio_dir* ContainerDirManager::GetDir(const unsigned short* path, Common::Error& error) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  rio_dir* dir = GetDir(path);
  error = GetError();
  return dir;
}

bool ContainerDirManager::IsYour(const unsigned short* path) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  for (auto& entry : m_entries)
    if (entry->IsYour(path)) return true;
  return false;
}

i_dir::iterator* ContainerDirManager::GetSelfIterator(EntryPoint* entry) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  for (std::size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].get() == entry) return new ContainerDir::iterator(this, i);
  return nullptr;
}

void ContainerDirManager::Load() {}

rio_dir* ContainerDirManager::GetParentDir() {
  return m_parentManager ? new ContainerDir(m_parentManager) : nullptr;
}

void ContainerDirManager::SetNotification(i_dir::notification* sink) {
  Common::ScopedLock<Mutex> guard(m_notifyLock);
  if (m_notification) m_notification->Release();
  m_notification = sink;
  if (sink) sink->AddRef();
  m_notifyPending = sink != nullptr;
}

void ContainerDirManager::ArmNotification() {
  Common::ScopedLock<Mutex> guard(m_notifyLock);
  m_notifyPending = true;
}

bool ContainerDirManager::DeliverNotification() {
  Common::ScopedLock<Mutex> guard(m_notifyLock);
  if (!m_notifyPending || !m_notification) return false;
  m_notifyPending = false;
  ContainerDir dir(this);
  m_notification->Handler(&dir);
  return true;
}

// ---------------------------------------------------------------------------
// Entries

EntryPoint::EntryPoint(ContainerDirManager* owner, const char* prefix)
    : m_entryPrefix(Common::Utf8ToWString(prefix ? prefix : "")), m_ownerManager(owner) {
  owner->AddEntry(this);
}

EntryPoint::~EntryPoint() = default;

long long EntryPoint::GetSize() { return 0; }

bool EntryPoint::IsYour(const unsigned short* path) {
  if (!path) return m_entryPrefix.empty();
  for (std::size_t i = 0; i < m_entryPrefix.size(); ++i)
    if (path[i] != m_entryPrefix[i]) return false;  // also stops at the end of `path`
  return true;
}

bool EntryPoint::IsVisible() { return true; }

ContainerDirEntryPoint::ContainerDirEntryPoint(ContainerDirManager* owner, ContainerDirManager* nested,
                                               const unsigned short* name)
    : EntryPoint(owner, ""), m_nestedManager(nested), m_entryName(name ? name : container_dir_cpp::kEmpty) {}

ContainerDirEntryPoint::~ContainerDirEntryPoint() = default;

rio_dir* ContainerDirEntryPoint::GetDir(const unsigned short* path) {
  Common::Error error;
  rio_dir* dir = m_nestedManager->GetDir(path, error);
  if (error.Failed()) SetError(error);
  return dir;
}

rio_dir* ContainerDirEntryPoint::GetDir() { return new ContainerDir(m_nestedManager.get()); }
long long ContainerDirEntryPoint::GetSize() { return 0; }
const unsigned short* ContainerDirEntryPoint::GetName() const { return m_entryName.c_str(); }
file_type ContainerDirEntryPoint::GetType() const { return m_nestedManager->ContainerType(); }
bool ContainerDirEntryPoint::IsYour(const unsigned short* path) { return m_nestedManager->IsYour(path); }

const unsigned short* GetLastComponent(const unsigned short* path) {
  if (!path) return nullptr;
  const unsigned short* last = nullptr;
  for (const unsigned short* p = path; *p; ++p)
    if (*p == u'/') last = p + 1;
  return last;
}

// ---------------------------------------------------------------------------
// ContainerDir

ContainerDir::~ContainerDir() = default;

void ContainerDir::Unsupported() {
  SetError(container_dir_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

rio_dir* ContainerDir::OpenDir(const unsigned short* name) {
  const Common::WString dot = container_dir_cpp::kDot, dotDot = container_dir_cpp::kDotDot;
  if (name && dot == name) {
    ClearError();
    return new ContainerDir(m_dirManager);
  }
  if (name && dotDot == name) {
    ClearError();
    return m_dirManager->GetParentDir();
  }
  Common::Error error;
  rio_dir* dir = m_dirManager->GetDir(name, error);
  SetError(error);
  return dir;
}

rio_dir* ContainerDir::OpenDir(i_dir::iterator* entry) {
  if (auto* it = dynamic_cast<ContainerDir::iterator*>(entry)) {
    rio_dir* dir = it->Manager()->WithEntry(it->Position(), [](EntryPoint* e) -> rio_dir* {
      return e ? e->GetDir() : nullptr;
    });
    if (dir) {
      ClearError();
      return dir;
    }
  } else if (entry) {
    rio_dir* tree = GUIFiles();
    if (tree) {
      rio_dir* dir = tree->OpenDir(entry->FileName());
      container_dir_cpp::TakeOverError(*this, *tree);
      return dir;
    }
  }
  SetError(container_dir_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
  return nullptr;
}

rio_dir* ContainerDir::OpenDir(const file_identifier*) {
  Unsupported();
  return nullptr;
}

rio_dir* ContainerDir::OpenDirOfFile(const unsigned short*& name) {
  const unsigned short* last = GetLastComponent(name);
  if (last) {
    const Common::WString part(name, static_cast<std::size_t>(last - name));
    rio_dir* dir = OpenDir(part.c_str());
    if (dir) name = last;
    return dir;
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    SetError(container_dir_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  ClearError();
  return new posix_dir(cwd);
}

rio_dir* ContainerDir::OpenSpecialDir(file_type kind) {
  Common::Error error;
  rio_dir* dir = UnixMountManager::Instance().OpenSpecialDir(kind, error);
  SetError(error);
  return dir;
}

ri_file* ContainerDir::OpenI(const unsigned short* name, bool shared) {
  const unsigned short* rest = name;
  std::unique_ptr<rio_dir> dir(OpenDirOfFile(rest));
  if (!dir) return nullptr;
  ri_file* file = dir->OpenI(rest, shared);
  container_dir_cpp::TakeOverError(*this, *dir);
  return file;
}

rio_file* ContainerDir::OpenIO(const unsigned short* name, bool shared) {
  const unsigned short* rest = name;
  std::unique_ptr<rio_dir> dir(OpenDirOfFile(rest));
  if (!dir) return nullptr;
  rio_file* file = dir->OpenIO(rest, shared);
  container_dir_cpp::TakeOverError(*this, *dir);
  return file;
}

rio_file* ContainerDir::Create(const unsigned short* name, bool shared, const file_access_internals* access) {
  if (!UnixMountManager::IsFullPath(name)) {
    Unsupported();
    return nullptr;
  }
  const unsigned short* rest = name;
  std::unique_ptr<rio_dir> dir(OpenDirOfFile(rest));
  if (!dir) return nullptr;
  rio_file* file = dir->Create(rest, shared, access);
  container_dir_cpp::TakeOverError(*this, *dir);
  return file;
}

void ContainerDir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  if (!UnixMountManager::IsFullPath(name)) return Unsupported();
  const unsigned short* rest = name;
  std::unique_ptr<rio_dir> dir(OpenDirOfFile(rest));
  if (!dir) return;
  dir->CreateDir(rest, access);
  container_dir_cpp::TakeOverError(*this, *dir);
}

ri_file* ContainerDir::OpenI(i_dir::iterator*, bool) {
  Unsupported();
  return nullptr;
}
ri_file* ContainerDir::OpenI(const file_identifier*, bool) {
  Unsupported();
  return nullptr;
}
ro_file* ContainerDir::OpenO(const unsigned short*, bool) {
  Unsupported();
  return nullptr;
}
ro_file* ContainerDir::OpenO(i_dir::iterator*, bool) {
  Unsupported();
  return nullptr;
}
ro_file* ContainerDir::OpenO(const file_identifier*, bool) {
  Unsupported();
  return nullptr;
}
rio_file* ContainerDir::OpenIO(i_dir::iterator*, bool) {
  Unsupported();
  return nullptr;
}
rio_file* ContainerDir::OpenIO(const file_identifier*, bool) {
  Unsupported();
  return nullptr;
}
void ContainerDir::Remove(const unsigned short*) {
  SetError(container_dir_cpp::FileError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
}
void ContainerDir::Rename(const unsigned short*, const unsigned short*) { Unsupported(); }
void ContainerDir::CreateHardLink(const unsigned short*, const unsigned short*) { Unsupported(); }
void ContainerDir::RemoveDir(const unsigned short*) { Unsupported(); }

i_dir::iterator* ContainerDir::GetIterator() {
  ClearError();
  return new iterator(m_dirManager, 0);
}

i_dir::iterator* ContainerDir::GetIterator(const unsigned short* name) {
  Common::Error error;
  std::unique_ptr<rio_dir> dir(m_dirManager->GetDir(name, error));
  SetError(error);
  if (IsErrorPending() || !dir) return nullptr;
  i_dir::iterator* it = dir->GetSelfIterator();
  container_dir_cpp::TakeOverError(*this, *dir);
  return it;
}

i_dir::iterator* ContainerDir::GetIterator(const file_identifier* id) {
  if (auto* own = dynamic_cast<const identifier*>(id)) {
    ClearError();
    return new iterator(m_dirManager, own->Position());
  }
  posix_dir* os = OSFiles();
  i_dir::iterator* it = os->GetIterator(container_dir_cpp::kRoot);
  container_dir_cpp::TakeOverError(*this, *os);
  return it;
}

i_dir::iterator* ContainerDir::GetSelfIterator() {
  ClearError();
  return new root_iterator(m_dirManager);
}

dir_compare ContainerDir::CompareDir(i_dir* other) {
  if (!other) return DIR_COMPARE_INSIDE;
  // A local directory never lies inside the network container.
  if (dynamic_cast<RootDir*>(other) && m_dirManager->ContainerType() == kFileTypeNetworkContainer)
    return DIR_COMPARE_UNRELATED;
  if (auto* container = dynamic_cast<ContainerDir*>(other))
    return container->m_dirManager == m_dirManager ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
  return DIR_COMPARE_INSIDE;
}

int ContainerDir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const identifier*>(a);
  auto* y = dynamic_cast<const identifier*>(b);
  if (!x || !y) return 1;
  if (x->Position() == y->Position()) return 0;
  return x->Position() > y->Position() ? -1 : 1;
}

unsigned short ContainerDir::PathSeparator() const { return u'/'; }

void ContainerDir::EnableNotification(i_dir::notification* sink) {
  if (m_dirManager->ContainerType() != FILE_TYPE_DRIVES_ROOT) return Unsupported();
  ClearError();
  m_dirManager->SetNotification(sink);
}

void ContainerDir::ResumeNotification() {
  if (m_dirManager->ContainerType() != FILE_TYPE_DRIVES_ROOT) return Unsupported();
  ClearError();
  m_dirManager->ArmNotification();
}

// ---------------------------------------------------------------------------
// Iterators and identifiers

ContainerDir::iterator::iterator(ContainerDirManager* manager, std::size_t position)
    : m_manager(manager), m_position(position) {
  if (AtEnd()) SetEof();
}

ContainerDir::iterator::~iterator() = default;

bool ContainerDir::iterator::AtEnd() { return m_position >= m_manager->EntryCount(); }

void ContainerDir::iterator::SetEof() { SetError(container_dir_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF)); }

EntryPoint* ContainerDir::iterator::Current() {
  return m_manager->WithEntry(m_position, [](EntryPoint* e) { return e; });
}

void ContainerDir::iterator::Next() {
  if (IsErrorPending()) return;
  const bool found = m_manager->WithEntry(m_position, [this](EntryPoint* e) {
    if (!e) return false;
    for (;;) {
      ++m_position;
      EntryPoint* next = m_manager->WithEntry(m_position, [](EntryPoint* n) { return n; });
      if (!next) return false;
      if (next->IsVisible()) return true;
    }
  });
  if (!found) SetEof();
}

file_identifier* ContainerDir::iterator::GetIdentifier() { return new identifier(m_position); }

const unsigned short* ContainerDir::iterator::FileName() {
  const bool ok = m_manager->WithEntry(m_position, [this](EntryPoint* e) {
    if (!e) return false;
    m_name = e->GetName();
    return true;
  });
  if (!ok) {
    SetEof();
    return nullptr;
  }
  return m_name.c_str();
}

long long ContainerDir::iterator::Size() {
  long long size = -1;
  m_manager->WithEntry(m_position, [&size](EntryPoint* e) {
    if (e) size = e->GetSize();
    return 0;
  });
  if (size < 0) {
    SetEof();
    return 0;
  }
  return size;
}

file_type ContainerDir::iterator::FileType() {
  bool ok = false;
  file_type type = FILE_TYPE_REGULAR;
  m_manager->WithEntry(m_position, [&](EntryPoint* e) {
    if (e) {
      ok = true;
      type = e->GetType();
    }
    return 0;
  });
  if (!ok) SetEof();
  return type;
}

bool ContainerDir::iterator::HasSubdirectories() { return true; }

ContainerDir::root_iterator::~root_iterator() = default;
void ContainerDir::root_iterator::Next() {}
file_identifier* ContainerDir::root_iterator::GetIdentifier() { return nullptr; }
const unsigned short* ContainerDir::root_iterator::FileName() { return container_dir_cpp::kEmpty; }
const unsigned short* ContainerDir::root_iterator::DisplayName() { return m_manager->ContainerName().c_str(); }
long long ContainerDir::root_iterator::Size() { return 0; }
file_type ContainerDir::root_iterator::FileType() { return m_manager->ContainerType(); }

ContainerDir::identifier::~identifier() = default;
file_identifier* ContainerDir::identifier::Clone() const { return new identifier(m_position); }
