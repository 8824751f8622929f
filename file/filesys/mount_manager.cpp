// The drive-letter mount manager and what both managers share.

#include "file/filesys/mount_manager.h"

#include "common/text_table.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/filesys/driver_ioctl.h"
#include "file/identifier.h"

namespace mount_manager_cpp { namespace {

bool IsUpperLetter(unsigned short c) { return c >= 'A' && c <= 'Z'; }

// "X:\" and nothing more.
bool IsDriveRootPath(const Common::WString& path) {
  return path.size() == 3 && IsUpperLetter(path[0]) && path[1] == ':' && path[2] == '\\';
}

} }  // namespace mount_manager_cpp

// --- MountManagerBase ---

MountManagerBase::~MountManagerBase() = default;
MountManagerBase::DriveHandler::~DriveHandler() = default;
unsigned int MountManagerBase::DriveHandler::GetPartitionID() const { return 0; }
Common::Error MountManagerBase::DriveHandler::Flush() { return Common::Error(); }
void MountManagerBase::DriveHandler::Eject() {}

Common::Error MountManagerBase::Refusal(unsigned long long location, unsigned int code) {
  switch (code) {
    case File::kEof:
      return Common::Error(location, code, TEXT_FILE_EOF);
    case File::kOutOfMemory:
      return Common::Error(location, code, TEXT_FILE_OUT_OF_MEMORY);
    case File::kRemoveError:
      return Common::Error(location, code, TEXT_FILE_REMOVE_ERROR);
    case File::kRenameError:
      return Common::Error(location, code, TEXT_FILE_RENAME_ERROR);
    case File::kCreateError:
      return Common::Error(location, code, TEXT_FILE_CREATE_ERROR);
    case File::kUnsupported:
      return Common::Error(location, code, TEXT_FILE_UNSUPPORTED);
    default:
      return Common::Error(location, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  }
}

// --- MountManager ---

MountManager::MountManager() = default;

MountManager::~MountManager() {
  delete m_root.exchange(nullptr);
}

bool MountManager::SetHandler(unsigned short letter, DriveHandler* handler) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<unsigned short>(letter - 'a' + 'A');
  if (!mount_manager_cpp::IsUpperLetter(letter) || m_handlers[letter - 'A'] != nullptr) {
    delete handler;
    return false;
  }
  m_handlers[letter - 'A'] = handler;
  return true;
}

void MountManager::Release() { ReleaseLastReferences(DecRef()); }

// The root holds a reference while it exists, so one reference left with a
// root means nobody but the root uses the manager. A manager whose root was
// never made has no such reference and ends when its count reaches zero.
// Shutdown clears the root before deleting it, so the root's own last
// release finds no root and a Destroy already run, and does nothing.
void MountManager::ReleaseLastReferences(unsigned long long left) {
  const bool lastUser = (left == 1 && m_root.load() != nullptr) || (left == 0 && m_root.load() == nullptr);
  if (!lastUser) return;
  if (m_destroyRun.exchange(true)) return;
  Destroy();
}

i_dir* MountManager::GetRoot() {
  if (i_dir* root = m_root.load()) return root;
  Common::ScopedLock<::Mutex> lock(m_mutex);
  if (m_root.load() == nullptr) m_root.store(OpenSpecialDir(FILE_TYPE_DRIVES_ROOT));
  return m_root.load();
}

void MountManager::Shutdown() {
  for (DriveHandler*& handler : m_handlers) {
    delete handler;
    handler = nullptr;
  }
  i_dir* root = nullptr;
  {
    Common::ScopedLock<::Mutex> lock(m_mutex);
    root = m_root.exchange(nullptr);
  }
  delete root;
}

unsigned int MountManager::GetFreeLetters() const {
  unsigned int mask = 0;
  for (unsigned int i = 0; i < kLetters; ++i)
    if (m_handlers[i] == nullptr) mask |= 1u << i;
  return mask;
}

void MountManager::Destroy() {}

i_dir* MountManager::OpenSpecialDir(file_type type) {
  if (type != FILE_TYPE_DRIVES_ROOT) return nullptr;
  return new Directory(this, Common::WString());
}

// --- MountManager::Directory ---

MountManager::Directory::Directory(MountManager* manager, Common::WString path)
    : VolumeDirectory(path), m_path(std::move(path)), m_manager(manager) {
  m_manager->AddRef();
}

MountManager::Directory::~Directory() { m_manager->Release(); }

MountManagerBase::DriveHandler* MountManager::Directory::GetDriveHandler(Common::WString& path) const {
  if (path.size() <= 2 || !mount_manager_cpp::IsUpperLetter(path[0]) || path[1] != ':' || path[2] != '\\') return nullptr;
  DriveHandler* handler = m_manager->Handler(path[0] - 'A');
  path.erase(0, 2);
  if (path.size() > 1) path.pop_back();
  for (unsigned short& c : path)
    if (c == '\\') c = '/';
  return handler;
}

// The path rules already drop "." and ".."; a volume path that still holds
// one (or an empty component) must not reach a handler, whose volume
// directory would resolve it against its own parent. A backslash counts as
// a separator here too: a Windows-named volume reads it as one, whichever
// manager the path came through.
bool MountManagerBase::IsContainedVolumePath(const Common::WString& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) return false;
    // The pieces of the component between backslashes.
    std::size_t piece = start;
    while (piece <= end) {
      std::size_t pieceEnd = piece;
      while (pieceEnd < end && path[pieceEnd] != '\\') ++pieceEnd;
      const std::size_t length = pieceEnd - piece;
      if ((length == 1 && path[piece] == '.') || (length == 2 && path[piece] == '.' && path[piece + 1] == '.'))
        return false;
      piece = pieceEnd + 1;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

rio_dir* MountManager::Directory::Mount() {
  SetError(Refusal(COMMON_LOCATION, File::kOpenError));
  Common::WString volumePath = m_path;
  DriveHandler* handler = GetDriveHandler(volumePath);
  if (handler == nullptr || !IsContainedVolumePath(volumePath)) return nullptr;
  rio_dir* volume = handler->OpenDir(volumePath);
  if (volume != nullptr) ClearError();
  return volume;
}

rio_dir* MountManager::Directory::Mount(Common::WString& leaf, const unsigned short* name) {
  SetError(Refusal(COMMON_LOCATION, File::kOpenError));
  Common::WString joined;
  if (!GetPath(m_path, joined, name, false)) return nullptr;
  // Only entries below a drive root have a volume directory that holds them.
  if (joined.size() <= 4) return nullptr;
  const std::size_t last = joined.rfind('\\', joined.size() - 2);
  if (last == Common::WString::npos) return nullptr;
  Common::WString directory = joined.substr(0, last + 1);
  DriveHandler* handler = GetDriveHandler(directory);
  if (handler == nullptr || !IsContainedVolumePath(directory)) return nullptr;
  rio_dir* volume = handler->OpenDir(directory);
  leaf = joined.substr(last + 1, joined.size() - last - 2);
  if (volume != nullptr) ClearError();
  return volume;
}

void MountManager::Directory::LinkOperation(const unsigned short* first, const unsigned short* second,
                                            unsigned int code, bool rename) {
  Common::WString a;
  Common::WString b;
  if (!GetPath(m_path, a, first, false) || !GetPath(m_path, b, second, false) || a.size() <= 4 || b.size() <= 4) {
    SetError(Refusal(COMMON_LOCATION, code));
    return;
  }
  DriveHandler* handler = GetDriveHandler(a);
  // Both names must lie on one drive: a link or a move never crosses volumes.
  if (handler == nullptr || GetDriveHandler(b) != handler || !IsContainedVolumePath(a) ||
      !IsContainedVolumePath(b)) {
    SetError(Refusal(COMMON_LOCATION, code));
    return;
  }
  LinkOnDrive(handler, a, b, code, rename);
}

rio_dir* MountManager::Directory::OpenDir(const unsigned short* name) {
  Common::WString joined;
  // Only the root of drives and paths on a drive are places of this tree;
  // whatever else the Windows rules accept (UNC names, a path that lost its
  // drive by climbing) is refused here.
  if (!GetPath(m_path, joined, name, false) || (!joined.empty() && (joined.size() < 3 || !mount_manager_cpp::IsUpperLetter(joined[0]) ||
                                                                    joined[1] != ':' || joined[2] != '\\'))) {
    SetError(Refusal(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  ClearError();
  return new Directory(m_manager, std::move(joined));
}

i_dir::iterator* MountManager::Directory::GetIterator() {
  if (IsRoot()) {
    ClearError();
    return new LetterIterator(m_manager);
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [](rio_dir* v) { return v->GetIterator(); });
}

i_dir::iterator* MountManager::Directory::GetIterator(const unsigned short* name) {
  if (IsRoot() && name != nullptr && name[0] != 0 && name[1] == ':' && name[2] == 0) {
    unsigned short letter = name[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<unsigned short>(letter - 'a' + 'A');
    if (mount_manager_cpp::IsUpperLetter(letter) && m_manager->Handler(letter - 'A') != nullptr) {
      ClearError();
      return new LetterIterator(m_manager, letter);
    }
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [&](rio_dir* v) { return v->GetIterator(name); });
}

i_dir::iterator* MountManager::Directory::GetIterator(const file_identifier* id) {
  const auto* named = dynamic_cast<const the_identifier*>(id);
  if (IsRoot() && named != nullptr) {
    const unsigned short* name = named->Name();
    if (mount_manager_cpp::IsUpperLetter(name[0]) && name[1] == ':' && name[2] == 0 && m_manager->Handler(name[0] - 'A') != nullptr) {
      ClearError();
      return new LetterIterator(m_manager, name[0]);
    }
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [&](rio_dir* v) { return v->GetIterator(id); });
}

i_dir::iterator* MountManager::Directory::GetSelfIterator() {
  if (IsRoot()) {
    ClearError();
    return new windows_dir::root_iterator();
  }
  if (mount_manager_cpp::IsDriveRootPath(m_path) && m_manager->Handler(m_path[0] - 'A') != nullptr) {
    ClearError();
    return new LetterIterator(m_manager, m_path[0]);
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [](rio_dir* v) { return v->GetSelfIterator(); });
}

dir_compare MountManager::Directory::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (other == this) return DIR_COMPARE_SAME;
  const unsigned short* otherText = other->FullPath();
  if (otherText == nullptr) return DIR_COMPARE_UNRELATED;
  Common::WString mine = m_path;
  Common::WString theirs(otherText);
  Common::ConvertToUpperCase(mine);
  Common::ConvertToUpperCase(theirs);
  if (theirs.size() < mine.size() || theirs.compare(0, mine.size(), mine) != 0) return DIR_COMPARE_UNRELATED;
  return theirs.size() == mine.size() ? DIR_COMPARE_SAME : DIR_COMPARE_INSIDE;
}

int MountManager::Directory::CompareIDs(const file_identifier* a, const file_identifier* b) {
  if (IsRoot()) {
    ClearError();
    const auto* x = dynamic_cast<const the_identifier*>(a);
    const auto* y = dynamic_cast<const the_identifier*>(b);
    const unsigned short ca = x != nullptr ? x->Name()[0] : 0;
    const unsigned short cb = y != nullptr ? y->Name()[0] : 0;
    return ca < cb ? -1 : (ca > cb ? 1 : 0);
  }
  return ForwardSelf<int>(0, [&](rio_dir* v) { return v->CompareIDs(a, b); });
}

MountManagerBase::DriveHandler* MountManager::Directory::PathHandler() const {
  Common::WString path = m_path;
  return GetDriveHandler(path);
}

void MountManager::Directory::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (!mount_manager_cpp::IsDriveRootPath(m_path)) {
    if (buffer != nullptr && size != 0) buffer[0] = 0;
    SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
    return;
  }
  VolumeDirectory::GetVolumeLabel(buffer, size);
}

// --- MountManager::LetterIterator ---

MountManager::LetterIterator::LetterIterator(MountManager* manager) : m_manager(manager), m_name{'A' - 1, ':', 0} {
  m_manager->AddRef();
  Next();
}

MountManager::LetterIterator::LetterIterator(MountManager* manager, unsigned short letter)
    : m_manager(manager), m_name{letter, ':', 0} {
  m_manager->AddRef();
}

MountManager::LetterIterator::~LetterIterator() { m_manager->Release(); }

void MountManager::LetterIterator::Next() {
  if (IsErrorPending()) return;
  while (m_name[0] < 'Z') {
    ++m_name[0];
    if (m_manager->Handler(m_name[0] - 'A') != nullptr) return;
  }
  SetError(Refusal(COMMON_LOCATION, File::kEof));
}

file_identifier* MountManager::LetterIterator::GetIdentifier() {
  if (IsErrorPending()) return nullptr;
  return new the_identifier(m_name, nullptr, 0);
}

const unsigned short* MountManager::LetterIterator::FileName() { return IsErrorPending() ? nullptr : m_name; }

long long MountManager::LetterIterator::Size() { return 0; }

file_type MountManager::LetterIterator::FileType() {
  if (IsErrorPending() || !mount_manager_cpp::IsUpperLetter(m_name[0])) return FILE_TYPE_UNKNOWN_DRIVE;
  DriveHandler* handler = m_manager->Handler(m_name[0] - 'A');
  return handler != nullptr ? handler->DriveType() : FILE_TYPE_UNKNOWN_DRIVE;
}

bool MountManager::LetterIterator::HasSubdirectories() { return true; }

// --- MountManagerBase::VolumeDirectory ---

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::Finish(file_object* volume, rio_dir* owner) {
  this->SetError(volume->GetError());
  delete owner;
}

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::LinkOnDrive(DriveHandler* handler, const Common::WString& a,
                                                                const Common::WString& b, unsigned int code,
                                                                bool rename) {
  rio_dir* root = handler->OpenDir(Common::WString(1, '/'));
  if (root == nullptr) {
    this->SetError(Refusal(COMMON_LOCATION, code));
    return;
  }
  const Common::WString relativeA = a.substr(1);
  const Common::WString relativeB = b.substr(1);
  ro_dir* writable = root;
  if (rename)
    writable->Rename(relativeA.c_str(), relativeB.c_str());
  else
    writable->CreateHardLink(relativeA.c_str(), relativeB.c_str());
  Finish(root, root);
}

template <class Self, class Base>
ri_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenI(const unsigned short* name, bool shared) {
  return ForwardName<ri_file*>(name, File::kOpenError,
                               [&](rio_dir* v, const unsigned short* leaf) { return v->OpenI(leaf, shared); });
}
template <class Self, class Base>
ro_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenO(const unsigned short* name, bool shared) {
  return ForwardName<ro_file*>(name, File::kOpenError,
                               [&](rio_dir* v, const unsigned short* leaf) { return v->OpenO(leaf, shared); });
}
template <class Self, class Base>
rio_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenIO(const unsigned short* name, bool shared) {
  return ForwardName<rio_file*>(name, File::kOpenError,
                                [&](rio_dir* v, const unsigned short* leaf) { return v->OpenIO(leaf, shared); });
}
template <class Self, class Base>
ri_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenI(i_dir::iterator* entry, bool shared) {
  return ForwardSelf<ri_file*>(nullptr, [&](rio_dir* v) { return v->OpenI(entry, shared); });
}
template <class Self, class Base>
ri_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenI(const file_identifier* id, bool shared) {
  return ForwardSelf<ri_file*>(nullptr, [&](rio_dir* v) { return v->OpenI(id, shared); });
}
template <class Self, class Base>
ro_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenO(i_dir::iterator* entry, bool shared) {
  return ForwardSelf<ro_file*>(nullptr, [&](rio_dir* v) { return v->OpenO(entry, shared); });
}
template <class Self, class Base>
ro_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenO(const file_identifier* id, bool shared) {
  return ForwardSelf<ro_file*>(nullptr, [&](rio_dir* v) { return v->OpenO(id, shared); });
}
template <class Self, class Base>
rio_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenIO(i_dir::iterator* entry, bool shared) {
  return ForwardSelf<rio_file*>(nullptr, [&](rio_dir* v) { return v->OpenIO(entry, shared); });
}
template <class Self, class Base>
rio_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenIO(const file_identifier* id, bool shared) {
  return ForwardSelf<rio_file*>(nullptr, [&](rio_dir* v) { return v->OpenIO(id, shared); });
}

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::Rename(const unsigned short* from, const unsigned short* to) {
  Me().LinkOperation(from, to, File::kRenameError, true);
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::CreateHardLink(const unsigned short* name,
                                                                   const unsigned short* existing) {
  Me().LinkOperation(name, existing, File::kCreateError, false);
}

template <class Self, class Base>
rio_file* MountManagerBase::VolumeDirectory<Self, Base>::Create(const unsigned short* name, bool shared,
                                                               const file_access_internals* access) {
  return ForwardName<rio_file*>(name, File::kCreateError, [&](rio_dir* v, const unsigned short* leaf) {
    return v->Create(leaf, shared, access);
  });
}

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::Remove(const unsigned short* name) {
  ForwardName<void>(name, File::kRemoveError, [&](rio_dir* v, const unsigned short* leaf) { v->Remove(leaf); });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::RemoveDir(const unsigned short* name) {
  ForwardName<void>(name, File::kRemoveError, [&](rio_dir* v, const unsigned short* leaf) { v->RemoveDir(leaf); });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::CreateDir(const unsigned short* name,
                                                              const file_access_internals* access) {
  ForwardName<void>(name, File::kCreateError,
                    [&](rio_dir* v, const unsigned short* leaf) { v->CreateDir(leaf, access); });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::CreateSymLink(const unsigned short* name,
                                                                  const unsigned short* target, file_type kind,
                                                                  const file_access_internals* access) {
  ForwardName<void>(name, File::kCreateError,
                    [&](rio_dir* v, const unsigned short* leaf) { v->CreateSymLink(leaf, target, kind, access); });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::CreateDeviceNode(const unsigned short* name, file_type kind,
                                                                     unsigned int mode, unsigned int major,
                                                                     unsigned int minor) {
  ForwardName<void>(name, File::kCreateError, [&](rio_dir* v, const unsigned short* leaf) {
    v->CreateDeviceNode(leaf, kind, mode, major, minor);
  });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::SetDOSAttributes(const unsigned short* name,
                                                                     unsigned int attributes) {
  ForwardName<void>(name, File::kOpenError,
                    [&](rio_dir* v, const unsigned short* leaf) { v->SetDOSAttributes(leaf, attributes); });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  ForwardName<void>(name, File::kOpenError,
                    [&](rio_dir* v, const unsigned short* leaf) { v->SetUnixPermissions(leaf, mode); });
}
template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::SetUnixOwner(const unsigned short* name, unsigned int uid,
                                                                 unsigned int gid) {
  ForwardName<void>(name, File::kOpenError,
                    [&](rio_dir* v, const unsigned short* leaf) { v->SetUnixOwner(leaf, uid, gid); });
}

template <class Self, class Base>
rio_dir* MountManagerBase::VolumeDirectory<Self, Base>::OpenDir(i_dir::iterator* entry) {
  if (entry == nullptr || entry->PeekError().Failed() || entry->FileName() == nullptr) {
    this->SetError(Refusal(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return this->OpenDir(entry->FileName());
}

template <class Self, class Base>
rio_dir* MountManagerBase::VolumeDirectory<Self, Base>::OpenSpecialDir(file_type kind) {
  i_dir* dir = Me().Manager()->OpenSpecialDir(kind);
  if (dir == nullptr) {
    this->SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
    return nullptr;
  }
  this->ClearError();
  return dynamic_cast<Self*>(dir);
}

template <class Self, class Base>
file_type MountManagerBase::VolumeDirectory<Self, Base>::DriveType() {
  DriveHandler* handler = Me().PathHandler();
  return handler != nullptr ? handler->DriveType() : FILE_TYPE_UNKNOWN_DRIVE;
}

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::GetDriveSize(long long& total, long long& free,
                                                                 long long& available) {
  rio_dir* volume = Me().Mount();
  if (volume == nullptr) {
    total = free = available = 0;
    return;
  }
  volume->GetDriveSize(total, free, available);
  Finish(volume, volume);
}

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  rio_dir* volume = Me().Mount();
  if (volume == nullptr) {
    if (buffer != nullptr && size != 0) buffer[0] = 0;
    return;
  }
  volume->GetVolumeLabel(buffer, size);
  Finish(volume, volume);
}

template <class Self, class Base>
void MountManagerBase::VolumeDirectory<Self, Base>::IOCTL(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlNoCacheDir: {
      rio_dir* volume = Me().Mount();
      if (volume == nullptr) {
        this->SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
        return;
      }
      auto& answer = static_cast<ioctl_nocache_dir&>(request);
      volume->IOCTL(request);
      this->SetError(volume->GetError());
      if (!this->IsErrorPending() && answer.dir != nullptr) {
        m_sectorSize = answer.dir->GetSectorSize();
        answer.dir = this;
      }
      delete volume;
      return;
    }
    case kIoctlDriverDismount: {
      // Every drive it is meant for is flushed, whatever the others answer;
      // the first failure is what the caller learns, because data a volume
      // could not write must not be reported as flushed.
      Common::Error first;
      const auto flush = [&first](DriveHandler* handler) {
        if (handler == nullptr) return;
        Common::Error error = handler->Flush();
        if (error.Failed() && !first.Failed()) first = error;
      };
      if (Me().IsRoot()) {
        for (DriveHandler* handler : Me().Manager()->Handlers()) flush(handler);
      } else {
        flush(Me().PathHandler());
      }
      this->SetError(first);
      return;
    }
    case kIoctlGetSystemPartition: {
      DriveHandler* handler = Me().PathHandler();
      if (handler == nullptr) {
        this->SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
        return;
      }
      static_cast<ioctl_get_system_partition&>(request).partition_id = handler->GetPartitionID();
      this->ClearError();
      return;
    }
    default: {
      rio_dir* volume = Me().Mount();
      if (volume == nullptr) {
        this->SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
        return;
      }
      volume->IOCTL(request);
      Finish(volume, volume);
      return;
    }
  }
}

template <class Self, class Base>
rio_file* MountManagerBase::VolumeDirectory<Self, Base>::OpenNoCache(const unsigned short* name, OpenMode mode,
                                                                     bool shared) {
  rio_dir* volume = Me().Mount();
  if (volume == nullptr) return nullptr;
  ioctl_nocache_dir request;
  request.code = kIoctlNoCacheDir;
  volume->IOCTL(request);
  this->SetError(volume->GetError());
  if (this->IsErrorPending() || request.dir == nullptr) {
    if (!this->IsErrorPending()) this->SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
    delete volume;
    return nullptr;
  }
  rio_file* file = request.dir->OpenNoCache(name, mode, shared);
  this->SetError(request.dir->GetError());
  delete volume;
  return file;
}

template <class Self, class Base>
unsigned int MountManagerBase::VolumeDirectory<Self, Base>::GetSectorSize() {
  return m_sectorSize;
}

template class MountManagerBase::VolumeDirectory<MountManager::Directory, windows_dir>;
template class MountManagerBase::VolumeDirectory<MountManagerUnix::Directory, rio_dir>;
