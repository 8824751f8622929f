#include "processor/file/folder_impl.h"

#include "processor/file/file_creation.h"
#include "processor/file/file_impl.h"
#include "processor/file/folder_device.h"
#include "processor/file/folder_write.h"

namespace Processor {

namespace folder_impl_cpp { namespace {

const unsigned short kFolderDot[] = {'.', 0};

template <class Dir>
Dir* FolderOwnCopy(Dir* dir) {
  return dir != nullptr ? dir->OpenDir(kFolderDot) : nullptr;
}

} }  // namespace folder_impl_cpp

template <class Dir>
FolderImplI<Dir>::FolderImplI(Dir* dir) : FileHolderImplI<Dir>(nullptr), m_self(folder_impl_cpp::FolderOwnCopy(dir)) {}

template <class Dir>
FolderImplI<Dir>::FolderImplI(Dir* owner, Dir* dir) : FileHolderImplI<Dir>(owner), m_self(folder_impl_cpp::FolderOwnCopy(dir)) {}

template <class Dir>
FolderImplI<Dir>::~FolderImplI() = default;

template <class Dir>
i_dir::iterator* FolderImplI<Dir>::GetDirIterator() const {
  return m_self ? m_self->GetSelfIterator() : nullptr;
}

template <class Dir>
String FolderImplI<Dir>::GetFullPath() const {
  const unsigned short* path = m_self ? m_self->FullPath() : nullptr;
  if (path == nullptr) RaiseFileHolderNotExist(COMMON_LOCATION);
  return String(path);
}

template <class Dir>
const MetaClass* FolderReadImpl<Dir>::GetInterfaceClass() const {
  return InterfaceMetaClass<FolderRead>::GetInstance();
}

template <class Dir>
InterfaceResult FolderReadImpl<Dir>::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderRead, FileHolder, IfaceContainer, FileHolderImplIBase, FileHolderImplBase,
                               CompareTree, Processor::Compare>(this, id);
}

template <class Dir>
AutoRef<FileHolder> FolderReadImpl<Dir>::GetFileByPath(const String& path) const {
  Dir* self = this->OwnDir();
  if (self == nullptr) return AutoRef<FileHolder>();
  String text(path);
  const unsigned short* name = text.GetTerminatedBuffer();
  if (name == nullptr) return AutoRef<FileHolder>();
  std::unique_ptr<i_dir> dir(self->OpenDirOfFile(name));
  if (!dir) {
    (void)self->GetError();
    return AutoRef<FileHolder>();
  }
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name));
  if (!entry) return AutoRef<FileHolder>();
  return CreateFileHolder(dir.get(), entry.get());
}

template <class Dir>
AutoRef<FileHolder> FolderReadImpl<Dir>::GetFolderForFile(const unsigned short*& path) const {
  Dir* self = this->OwnDir();
  if (self == nullptr || path == nullptr) return AutoRef<FileHolder>();
  std::unique_ptr<Dir> dir(self->OpenDirOfFile(path));
  if (!dir) {
    (void)self->GetError();
    return AutoRef<FileHolder>();
  }
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(path));
  if (!entry) return AutoRef<FileHolder>();
  return CreateFileRoot(static_cast<const Dir*>(dir.get()));
}

template <class Dir>
unsigned int FolderReadImpl<Dir>::OwnKind() const {
  std::unique_ptr<i_dir::iterator> entry(this->GetDirIterator());
  return entry ? static_cast<unsigned int>(entry->FileType()) : 0u;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsDevice() const {
  return FileTypeIsDrive(static_cast<file_type>(OwnKind()));
}

template <class Dir>
bool FolderReadImpl<Dir>::IsDrivesRoot() const {
  return OwnKind() == FILE_TYPE_DRIVES_ROOT;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsNetRoot() const {
  return OwnKind() == FILE_TYPE_NETWORK_ROOT;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsNetHost() const {
  return OwnKind() == FILE_TYPE_NET_HOST;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsNetShare() const {
  return OwnKind() == FILE_TYPE_NET_SHARE;
}

template <class Dir>
long long FolderReadImpl<Dir>::GetTotalSize() const {
  long long total = 0, free = 0, available = 0;
  if (Dir* self = this->OwnDir()) self->GetDriveSize(total, free, available);
  return total;
}

template <class Dir>
long long FolderReadImpl<Dir>::GetFreeSpace() const {
  long long total = 0, free = 0, available = 0;
  if (Dir* self = this->OwnDir()) self->GetDriveSize(total, free, available);
  return free;
}

template <class Dir>
InterfaceIterator* FolderReadImpl<Dir>::GetIterator(const Interface*) {
  return new FileIteratorImpl<Dir>(this->OwnDir());
}

template class FolderImplI<i_dir>;
template class FolderImplI<rio_dir>;
template class FolderReadImpl<i_dir>;
template class FolderReadImpl<rio_dir>;

// ---------------------------------------------------------------------------
// Creation by kind.

namespace folder_impl_cpp { namespace {

// The kind of the directory's self entry; 0 without one.
long long SelfEntryKind(i_dir* dir) {
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self) {
    (void)dir->GetError();
    return 0;
  }
  return static_cast<long long>(self->FileType());
}

} }  // namespace folder_impl_cpp

AutoRef<FileHolder> CreateFileRoot(const i_dir* dir) {
  return CreateFileFolder(static_cast<const i_dir*>(nullptr), dir);
}

AutoRef<FileHolder> CreateFileRoot(const rio_dir* dir) {
  return CreateFileFolder(static_cast<const rio_dir*>(nullptr), dir);
}

AutoRef<FileHolder> CreateFileRoot(const o_dir* dir) {
  return CreateFileFolder(static_cast<const o_dir*>(nullptr), dir);
}

AutoRef<FileHolder> CreateFileFolder(const i_dir* owner, const i_dir* dir) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  i_dir* self = const_cast<i_dir*>(dir);
  i_dir* up = const_cast<i_dir*>(owner);
  if (IsDriveKind(folder_impl_cpp::SelfEntryKind(self))) {
    if (up == nullptr) return AutoRef<FileHolder>(new FolderReadDeviceImpl<i_dir>(self));
    return AutoRef<FileHolder>(new FolderReadDeviceImpl<i_dir>(up, self));
  }
  if (up == nullptr) return AutoRef<FileHolder>(new FolderReadImpl<i_dir>(self));
  return AutoRef<FileHolder>(new FolderReadImpl<i_dir>(up, self));
}

AutoRef<FileHolder> CreateFileFolder(const rio_dir* owner, const rio_dir* dir) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  rio_dir* self = const_cast<rio_dir*>(dir);
  rio_dir* up = const_cast<rio_dir*>(owner);
  if (IsDriveKind(folder_impl_cpp::SelfEntryKind(self))) {
    if (up == nullptr) return AutoRef<FileHolder>(new FolderReadWriteDeviceImpl(self));
    return AutoRef<FileHolder>(new FolderReadWriteDeviceImpl(up, self));
  }
  if (up == nullptr) return AutoRef<FileHolder>(new FolderReadWriteImpl(self));
  return AutoRef<FileHolder>(new FolderReadWriteImpl(up, self));
}

AutoRef<FileHolder> CreateFileFolder(const o_dir* owner, const o_dir* dir) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  o_dir* self = const_cast<o_dir*>(dir);
  if (owner == nullptr) return AutoRef<FileHolder>(new FolderWriteImpl<o_dir>(self));
  return AutoRef<FileHolder>(new FolderWriteImpl<o_dir>(const_cast<o_dir*>(owner), self));
}

AutoRef<FileHolder> CreateFileHolder(const i_dir* dir, i_dir::iterator* entry) {
  if (dir == nullptr || entry == nullptr) return AutoRef<FileHolder>();
  i_dir* owner = const_cast<i_dir*>(dir);
  const long long kind = static_cast<long long>(entry->FileType());
  if (kind >= FILE_TYPE_DIRECTORY) {
    std::unique_ptr<i_dir> folder(owner->OpenDir(entry));
    if (!folder) {
      (void)owner->GetError();  // the empty answer says it; the owner stays usable
      return AutoRef<FileHolder>();
    }
    // The entry's kind decides: a drive listed in a drives root is a device
    // even when its own directory does not say so.
    if (IsDriveKind(kind)) return AutoRef<FileHolder>(new FolderReadDeviceImpl<i_dir>(owner, folder.get()));
    return AutoRef<FileHolder>(new FolderReadImpl<i_dir>(owner, folder.get()));
  }
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  if (!id) return AutoRef<FileHolder>();
  return AutoRef<FileHolder>(new FileReadImpl<i_dir, i_file>(owner, id.get()));
}

AutoRef<FileHolder> CreateFileHolder(const i_dir* dir, const file_identifier& id) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  i_dir* owner = const_cast<i_dir*>(dir);
  std::unique_ptr<i_dir::iterator> entry(owner->GetIterator(&id));
  if (entry) return CreateFileHolder(dir, entry.get());
  // A missing entry still gives a file, one that does not exist; its error
  // is taken so that the holder's own copy of the owner can be made.
  (void)owner->GetError();
  return AutoRef<FileHolder>(new FileReadImpl<i_dir, i_file>(owner, &id));
}

AutoRef<FileHolder> CreateFileHolder(const rio_dir* dir, const file_identifier& id) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  rio_dir* owner = const_cast<rio_dir*>(dir);
  std::unique_ptr<i_dir::iterator> entry(owner->GetIterator(&id));
  if (!entry) (void)owner->GetError();  // see the i_dir form
  const long long kind = entry ? static_cast<long long>(entry->FileType()) : 0;
  if (!entry || kind < FILE_TYPE_DIRECTORY) return AutoRef<FileHolder>(new FileReadWriteImpl(owner, &id));
  std::unique_ptr<rio_dir> folder(owner->OpenDir(entry.get()));
  if (!folder) {
    (void)owner->GetError();
    return AutoRef<FileHolder>();
  }
  // Only roots and folders made from a directory become read-write devices.
  if (IsDriveKind(kind)) return AutoRef<FileHolder>(new FolderReadDeviceImpl<rio_dir>(owner, folder.get()));
  return AutoRef<FileHolder>(new FolderReadWriteImpl(owner, folder.get()));
}

// ---------------------------------------------------------------------------
// Children.

template <class Dir>
FileIteratorImpl<Dir>::FileIteratorImpl(Dir* dir) : m_dir(folder_impl_cpp::FolderOwnCopy(dir)) {
  if (m_dir) m_entry.reset(m_dir->GetIterator());
}

template <class Dir>
FileIteratorImpl<Dir>::~FileIteratorImpl() {
  m_entry.reset();
  m_dir.reset();
}

template <class Dir>
void FileIteratorImpl<Dir>::next() {
  if (m_entry) m_entry->Next();
}

template <class Dir>
bool FileIteratorImpl<Dir>::valid() const {
  return m_entry && !m_entry->IsErrorPending();
}

template <class Dir>
FileIteratorImpl<Dir>::operator AutoRef<Interface>() const {
  if (!valid()) return AutoRef<Interface>();
  std::unique_ptr<file_identifier> id(m_entry->GetIdentifier());
  if (!id) return AutoRef<Interface>();
  const Dir* dir = m_dir.get();
  AutoRef<FileHolder> holder;
  if (static_cast<long long>(m_entry->FileType()) < FILE_TYPE_DIRECTORY) {
    holder = CreateFileHolder(dir, *id);
  } else {
    // The folder's class comes from its own directory's self entry.
    std::unique_ptr<Dir> folder(m_dir->OpenDir(id.get()));
    if (!folder) {
      (void)m_dir->GetError();
      return AutoRef<Interface>();
    }
    holder = CreateFileFolder(dir, static_cast<const Dir*>(folder.get()));
  }
  return AutoRef<Interface>(holder.get());
}

template class FileIteratorImpl<i_dir>;
template class FileIteratorImpl<rio_dir>;

}  // namespace Processor
