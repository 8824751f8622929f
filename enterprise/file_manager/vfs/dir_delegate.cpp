#include "enterprise/file_manager/vfs/dir_delegate.h"

namespace FileManagement {

namespace dir_delegate_cpp { namespace {

// The wrapped directory of a delegating directory, else the directory itself.
i_dir* DirDelegateUnwrapDir(i_dir* dir) {
  if (auto* delegate = dynamic_cast<IDirImpl<i_dir>*>(dir)) return delegate->GetImpl();
  return dir;
}

const unsigned short kDirDelegateDot[] = {'.', 0};
const unsigned short kDirDelegateDotDot[] = {'.', '.', 0};

bool DirDelegateNameIs(const unsigned short* name, const unsigned short* expected) {
  if (!name) return false;
  while (*name && *name == *expected) ++name, ++expected;
  return *name == 0 && *expected == 0;
}

} }  // namespace dir_delegate_cpp

Common::Error DelegateUnsupported(unsigned long long location) noexcept {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

i_dir::iterator* UnwrapIterator(i_dir::iterator* it) {
  if (auto* delegate = dynamic_cast<IteratorDelegate*>(it)) return delegate->GetImpl();
  return it;
}

// --- IDirImpl<i_dir> -------------------------------------------------------------

IDirImpl<i_dir>::~IDirImpl() = default;

// The common body of every operation that returns a new object: refused
// without a wrapped directory, else forwarded under the guard, with the
// result handed to its Wrap operation before the guard moves the error (so
// the wrapper has already taken the result's own error by then).
template <class R, class Wrap, class Call>
R* IDirImpl<i_dir>::ForwardOpen(unsigned long long location, Wrap wrap, Call call) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(location));
    return nullptr;
  }
  GetErrorHelper guard(this);
  auto* raw = call(impl);
  if (!raw) return nullptr;
  using Owned = std::remove_pointer_t<decltype(raw)>;
  return wrap(std::unique_ptr<Owned>(raw)).release();
}

#define KESTROM_DIR_DELEGATE_WRAP(kind) [this](auto owned) { return Wrap##kind(std::move(owned)); }

i_file* IDirImpl<i_dir>::OpenI(const unsigned short* name, bool shared) {
  return ForwardOpen<i_file>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IFile),
                             [&](i_dir* impl) -> i_file* { return impl->OpenI(name, shared); });
}

i_file* IDirImpl<i_dir>::OpenI(iterator* entry, bool shared) {
  return ForwardOpen<i_file>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IFile), [&](i_dir* impl) -> i_file* {
    return impl->OpenI(UnwrapIterator(entry), shared);
  });
}

i_file* IDirImpl<i_dir>::OpenI(const file_identifier* id, bool shared) {
  return ForwardOpen<i_file>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IFile),
                             [&](i_dir* impl) -> i_file* { return impl->OpenI(id, shared); });
}

i_dir* IDirImpl<i_dir>::OpenDir(const unsigned short* name) {
  return ForwardOpen<i_dir>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IDir),
                            [&](i_dir* impl) -> i_dir* { return impl->OpenDir(name); });
}

i_dir* IDirImpl<i_dir>::OpenDir(iterator* entry) {
  return ForwardOpen<i_dir>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IDir),
                            [&](i_dir* impl) -> i_dir* { return impl->OpenDir(UnwrapIterator(entry)); });
}

i_dir* IDirImpl<i_dir>::OpenDir(const file_identifier* id) {
  return ForwardOpen<i_dir>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IDir),
                            [&](i_dir* impl) -> i_dir* { return impl->OpenDir(id); });
}

i_dir* IDirImpl<i_dir>::OpenDirOfFile(const unsigned short*& name) {
  return ForwardOpen<i_dir>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IDir),
                            [&](i_dir* impl) -> i_dir* { return impl->OpenDirOfFile(name); });
}

rio_dir* IDirImpl<i_dir>::OpenRIODir() {
  return ForwardOpen<rio_dir>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(RioDir),
                              [&](i_dir* impl) -> rio_dir* { return impl->OpenRIODir(); });
}

i_dir* IDirImpl<i_dir>::OpenSpecialDir(file_type kind) {
  return ForwardOpen<i_dir>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(IDir),
                            [&](i_dir* impl) -> i_dir* { return impl->OpenSpecialDir(kind); });
}

i_dir::iterator* IDirImpl<i_dir>::GetIterator() {
  return ForwardOpen<iterator>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(Iter),
                               [&](i_dir* impl) -> iterator* { return impl->GetIterator(); });
}

i_dir::iterator* IDirImpl<i_dir>::GetIterator(const unsigned short* name) {
  return ForwardOpen<iterator>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(Iter),
                               [&](i_dir* impl) -> iterator* { return impl->GetIterator(name); });
}

i_dir::iterator* IDirImpl<i_dir>::GetIterator(const file_identifier* id) {
  return ForwardOpen<iterator>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(Iter),
                               [&](i_dir* impl) -> iterator* { return impl->GetIterator(id); });
}

i_dir::iterator* IDirImpl<i_dir>::GetSelfIterator() {
  return ForwardOpen<iterator>(COMMON_LOCATION, KESTROM_DIR_DELEGATE_WRAP(Iter),
                               [&](i_dir* impl) -> iterator* { return impl->GetSelfIterator(); });
}

#undef KESTROM_DIR_DELEGATE_WRAP

const unsigned short* IDirImpl<i_dir>::FullPath() {
  i_dir* impl = GetImpl();
  if (!impl) return nullptr;
  GetErrorHelper guard(this);
  return impl->FullPath();
}

dir_compare IDirImpl<i_dir>::CompareDir(i_dir* other) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return DIR_COMPARE_SAME;
  }
  GetErrorHelper guard(this);
  return impl->CompareDir(dir_delegate_cpp::DirDelegateUnwrapDir(other));
}

int IDirImpl<i_dir>::CompareIDs(const file_identifier* a, const file_identifier* b) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return 0;
  }
  GetErrorHelper guard(this);
  return impl->CompareIDs(a, b);
}

file_type IDirImpl<i_dir>::DriveType() {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return FILE_TYPE_REGULAR;
  }
  GetErrorHelper guard(this);
  return impl->DriveType();
}

void IDirImpl<i_dir>::GetDriveSize(long long& total, long long& free, long long& available) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return;
  }
  GetErrorHelper guard(this);
  impl->GetDriveSize(total, free, available);
}

void IDirImpl<i_dir>::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return;
  }
  GetErrorHelper guard(this);
  impl->GetVolumeLabel(buffer, size);
}

bool IDirImpl<i_dir>::IsPathSeparator(unsigned short c) const {
  if (i_dir* impl = GetImpl()) return impl->IsPathSeparator(c);
  return c == 0x2F || c == 0x5C;
}

unsigned short IDirImpl<i_dir>::PathSeparator() const {
  if (i_dir* impl = GetImpl()) return impl->PathSeparator();
  return 0x5C;
}

bool IDirImpl<i_dir>::IsNativePath() const {
  if (i_dir* impl = GetImpl()) return impl->IsNativePath();
  return false;
}

void IDirImpl<i_dir>::EnableNotification(notification* sink) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return;
  }
  GetErrorHelper guard(this);
  impl->EnableNotification(sink);
}

void IDirImpl<i_dir>::ResumeNotification() {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return;
  }
  GetErrorHelper guard(this);
  impl->ResumeNotification();
}

std::pair<i_dir*, file_identifier*> IDirImpl<i_dir>::ResolveSymLinks(const file_identifier* id,
                                                                     unsigned int flags) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return {nullptr, nullptr};
  }
  GetErrorHelper guard(this);
  return impl->ResolveSymLinks(id, flags);
}

void* IDirImpl<i_dir>::GetShellIDLIST(const file_identifier* id, bool flag) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return nullptr;
  }
  GetErrorHelper guard(this);
  return impl->GetShellIDLIST(id, flag);
}

std::pair<void*, void*> IDirImpl<i_dir>::ResolveShellIDLIST(const void* list) {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return {nullptr, nullptr};
  }
  GetErrorHelper guard(this);
  return impl->ResolveShellIDLIST(list);
}

void* IDirImpl<i_dir>::GetShellObject() {
  i_dir* impl = GetImpl();
  if (!impl) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return nullptr;
  }
  GetErrorHelper guard(this);
  return impl->GetShellObject();
}

std::unique_ptr<i_file> IDirImpl<i_dir>::WrapIFile(std::unique_ptr<i_file> file) { return file; }

std::unique_ptr<i_dir::iterator> IDirImpl<i_dir>::WrapIter(std::unique_ptr<i_dir::iterator> it) { return it; }

// --- XDirDelegate ----------------------------------------------------------------

XDirDelegate<IDirImpl<i_dir>, 0>::XDirDelegate(std::unique_ptr<i_dir> dir) : m_impl(std::move(dir)) {
  if (m_impl) SetError(m_impl->GetError());
}

XDirDelegate<IDirImpl<i_dir>, 0>::~XDirDelegate() = default;

// --- DirDelegateBase ---------------------------------------------------------------

DirDelegateBase::DirDelegateBase(std::unique_ptr<i_dir> dir) : XDirDelegate(std::move(dir)) {}

DirDelegateBase::~DirDelegateBase() = default;

bool DirDelegateBase::IsPathRoot() const {
  i_dir* impl = GetImpl();
  if (!impl) return true;
  const unsigned short* path = impl->FullPath();
  if (!path) return true;
  return path[0] != 0 && path[1] == 0 && impl->IsPathSeparator(path[0]);
}

bool DirDelegateBase::IsRoot() const { return GetImpl() == nullptr; }

i_dir* DirDelegateBase::OpenDir(const unsigned short* name) {
  const bool toRoot = (IsPathRoot() && dir_delegate_cpp::DirDelegateNameIs(name, dir_delegate_cpp::kDirDelegateDotDot)) ||
                      (IsRoot() && dir_delegate_cpp::DirDelegateNameIs(name, dir_delegate_cpp::kDirDelegateDot));
  if (!toRoot) return IDirImpl<i_dir>::OpenDir(name);
  ClearError();
  return CreateRoot().release();
}

i_dir* DirDelegateBase::OpenDir(iterator* entry) { return IDirImpl<i_dir>::OpenDir(entry); }

std::unique_ptr<rio_dir> DirDelegateBase::WrapRioDir(std::unique_ptr<rio_dir> dir) { return dir; }

// --- IteratorDelegate --------------------------------------------------------------

IteratorDelegate::IteratorDelegate(std::unique_ptr<i_dir::iterator> it) : m_impl(std::move(it)) {
  if (m_impl) SetError(m_impl->GetError());
}

IteratorDelegate::~IteratorDelegate() = default;

// Every query: forwarded under the guard; without a wrapped iterator the
// empty value of its type (the guard stores 0x4000E).
#define KESTROM_ITERATOR_FORWARD(type, name)                    \
  type IteratorDelegate::name() {                               \
    GetErrorHelper guard(this);                                 \
    if (i_dir::iterator* impl = GetImpl()) return impl->name(); \
    return static_cast<type>(0);                                \
  }

void IteratorDelegate::Next() {
  GetErrorHelper guard(this);
  if (i_dir::iterator* impl = GetImpl()) impl->Next();
}

KESTROM_ITERATOR_FORWARD(file_identifier*, GetIdentifier)
KESTROM_ITERATOR_FORWARD(const unsigned short*, FileName)
KESTROM_ITERATOR_FORWARD(const unsigned short*, ShortName)
KESTROM_ITERATOR_FORWARD(const unsigned short*, DisplayName)
KESTROM_ITERATOR_FORWARD(const unsigned short*, PrincipalName)
KESTROM_ITERATOR_FORWARD(long long, Size)
KESTROM_ITERATOR_FORWARD(long long, SizeOnDisk)
KESTROM_ITERATOR_FORWARD(file_type, FileType)
KESTROM_ITERATOR_FORWARD(long long, ModificationTime)
KESTROM_ITERATOR_FORWARD(long long, StatusChangeTime)
KESTROM_ITERATOR_FORWARD(long long, CreationTime)
KESTROM_ITERATOR_FORWARD(long long, AccessTime)
KESTROM_ITERATOR_FORWARD(unsigned int, DOSAttributes)
KESTROM_ITERATOR_FORWARD(unsigned int, UnixPermissions)
KESTROM_ITERATOR_FORWARD(bool, IsHidden)
KESTROM_ITERATOR_FORWARD(unsigned int, OwnerID)
KESTROM_ITERATOR_FORWARD(unsigned int, GroupID)
KESTROM_ITERATOR_FORWARD(const void*, OwnerSID)
KESTROM_ITERATOR_FORWARD(unsigned int, HardLinkCount)
KESTROM_ITERATOR_FORWARD(unsigned int, DeviceMajor)
KESTROM_ITERATOR_FORWARD(unsigned int, DeviceMinor)
KESTROM_ITERATOR_FORWARD(bool, HasSubdirectories)
KESTROM_ITERATOR_FORWARD(unsigned long long, InodeId)
KESTROM_ITERATOR_FORWARD(const unsigned short*, SymbolicLinkTarget)

#undef KESTROM_ITERATOR_FORWARD

}  // namespace FileManagement
