#include "processor/file/folder_impl.h"

#include "processor/file/file_creation.h"
#include "processor/file/file_impl.h"
#include "processor/file/folder_device.h"
#include "processor/file/folder_write.h"

namespace Processor {

namespace {

const unsigned short kFolderDot[] = {'.', 0};

template <class Dir>
Dir* FolderOwnCopy(Dir* dir) {
  return dir != nullptr ? dir->OpenDir(kFolderDot) : nullptr;
}

}  // namespace

template <class Dir>
FolderImplI<Dir>::FolderImplI(Dir* dir) : FileHolderImplI<Dir>(nullptr), m_self(FolderOwnCopy(dir)) {}

template <class Dir>
FolderImplI<Dir>::FolderImplI(Dir* owner, Dir* dir) : FileHolderImplI<Dir>(owner), m_self(FolderOwnCopy(dir)) {}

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
  const unsigned int kind = OwnKind();
  return kind >= 129 && kind <= 137;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsDrivesRoot() const {
  return OwnKind() == 138;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsNetRoot() const {
  return OwnKind() == 139;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsNetHost() const {
  return OwnKind() == 141;
}

template <class Dir>
bool FolderReadImpl<Dir>::IsNetShare() const {
  return OwnKind() == 142;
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

namespace {

// The kind of the directory's self entry; 0 without one.
long long SelfEntryKind(i_dir* dir) {
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self) {
    (void)dir->GetError();
    return 0;
  }
  return static_cast<long long>(self->FileType());
}

}  // namespace

AutoRef<FileHolder> CreateFileRoot(const i_dir* dir) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  i_dir* root = const_cast<i_dir*>(dir);
  if (IsDriveKind(SelfEntryKind(root))) return AutoRef<FileHolder>(new FolderReadDeviceImpl<i_dir>(root));
  return AutoRef<FileHolder>(new FolderReadImpl<i_dir>(root));
}

AutoRef<FileHolder> CreateFileRoot(const rio_dir* dir) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  rio_dir* root = const_cast<rio_dir*>(dir);
  if (IsDriveKind(SelfEntryKind(root))) return AutoRef<FileHolder>(new FolderReadWriteDeviceImpl(root));
  return AutoRef<FileHolder>(new FolderReadWriteImpl(root));
}

AutoRef<FileHolder> CreateFileRoot(const o_dir* dir) {
  if (dir == nullptr) return AutoRef<FileHolder>();
  return AutoRef<FileHolder>(new FolderWriteImpl<o_dir>(const_cast<o_dir*>(dir)));
}

AutoRef<FileHolder> CreateFileHolder(const i_dir* dir, i_dir::iterator* entry) {
  if (dir == nullptr || entry == nullptr) return AutoRef<FileHolder>();
  i_dir* owner = const_cast<i_dir*>(dir);
  if (static_cast<unsigned int>(entry->FileType()) >= FILE_TYPE_DIRECTORY) {
    std::unique_ptr<i_dir> folder(owner->OpenDir(entry));
    if (!folder) {
      (void)owner->GetError();
      return AutoRef<FileHolder>();
    }
    if (IsDriveKind(static_cast<long long>(entry->FileType())))
      return AutoRef<FileHolder>(new FolderReadDeviceImpl<i_dir>(owner, folder.get()));
    return AutoRef<FileHolder>(new FolderReadImpl<i_dir>(owner, folder.get()));
  }
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  if (!id) return AutoRef<FileHolder>();
  return AutoRef<FileHolder>(new FileReadImpl<i_dir, i_file>(owner, id.get()));
}

// ---------------------------------------------------------------------------
// Children.

template <class Dir>
FileIteratorImpl<Dir>::FileIteratorImpl(Dir* dir) : m_dir(FolderOwnCopy(dir)) {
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
  AutoRef<FileHolder> holder = CreateFileHolder(m_dir.get(), m_entry.get());
  return AutoRef<Interface>(holder.get());
}

template class FileIteratorImpl<i_dir>;
template class FileIteratorImpl<rio_dir>;

}  // namespace Processor
