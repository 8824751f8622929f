#include "file/filesys/driver_windows.h"

#include <memory>

#include "common/sync.h"
#include "file/dir_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_tree.h"

using DriverTree::FileError;
using DriverTree::Framed;
using DriverTree::FramedVoid;
using ustring = FileSystemDriver::ustring;

namespace driver_windows_cpp { namespace {

constexpr unsigned short kRootPath[] = {'C', ':', '\\', 0};
constexpr unsigned short kRootName[] = {'C', ':', 0};

using Lock = Common::ScopedLock<Mutex>;

const the_identifier* AsIdentifier(const file_identifier* id) {
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  if (ident == nullptr) throw FileError(COMMON_LOCATION, File::kOpenError);
  return ident;
}

// Cuts a normalised path ("C:\a\b\") into its parent with the final "\"
// ("C:\a\") and its last component ("b"). The root leaves no parent.
void CutLast(ustring path, ustring& parent, ustring& leaf) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  const std::size_t cut = path.rfind('\\');
  if (cut == ustring::npos) {
    parent.clear();
    leaf = path;
    return;
  }
  parent = path.substr(0, cut + 1);
  leaf = path.substr(cut + 1);
}

} }  // namespace driver_windows_cpp

// --- the driver ---

FileSystemDriverWindows::FileSystemDriverWindows(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                 unsigned long long sectorCount, unsigned int cacheId)
    : FileSystemDriver(disk, firstSector, sectorCount, cacheId) {}

FileSystemDriverWindows::~FileSystemDriverWindows() = default;

rio_dir* FileSystemDriverWindows::GetRootDir() { return new DirReference(this, driver_windows_cpp::kRootPath); }

rio_dir* FileSystemDriverWindows::OpenDir(const unsigned short* path) {
  ustring normalised;
  if (!DirReference::NormalizePath(normalised, path)) return nullptr;
  // ".." above the drive leaves nothing; it stays on the drive's root.
  if (normalised.empty()) normalised = driver_windows_cpp::kRootPath;
  return new DirReference(this, normalised);
}

void FileSystemDriverWindows::ConvertPath(ustring& path) {
  if (path.size() <= 3) {
    path.assign(1, '/');
    return;
  }
  path = path.substr(2, path.size() - 3);
  for (unsigned short& c : path)
    if (c == '\\') c = '/';
}

FileSystemDriver::DirectoryObject* FileSystemDriverWindows::GetDirectoryByPath(const ustring& path) {
  if (path.empty() || path[0] != 'C') throw FileError(COMMON_LOCATION, File::kOpenError);
  ustring driverPath = path;
  ConvertPath(driverPath);
  return GetDirectoryObject(driverPath);
}

// --- handles ---

FileSystemDriverWindows::DirReference::DirReference(FileSystemDriverWindows* driver, ustring path)
    : windows_dir(std::move(path)), m_driver(driver) {
  m_driver->AddRef();
}

FileSystemDriverWindows::DirReference::~DirReference() { m_driver->Release(); }

bool FileSystemDriverWindows::DirReference::NormalizePath(ustring& out, const unsigned short* path) {
  return windows_dir::GetPath(ustring(driver_windows_cpp::kRootPath), out, path != nullptr ? path : driver_windows_cpp::kRootName + 2, false);
}

bool FileSystemDriverWindows::DirReference::IsRoot() const {
  return ustring(const_cast<DirReference*>(this)->FullPath()).size() == 3;
}

FileSystemDriverWindows::DirReference::Target FileSystemDriverWindows::DirReference::Resolve(
    const unsigned short* name, unsigned int code) const {
  ustring joined;
  if (DriverTree::IsEmpty(name) || !GetPath(joined, name, false) || joined.empty())
    throw FileError(COMMON_LOCATION, code);
  Target target;
  driver_windows_cpp::CutLast(joined, target.parent, target.leaf);
  return target;
}

ustring FileSystemDriverWindows::DirReference::PlainLeaf(const unsigned short* name, unsigned int code) const {
  ustring joined;
  if (DriverTree::IsEmpty(name) || !IsPlainFileName(name, false) || !GetPath(joined, name, false) ||
      joined.empty())
    throw FileError(COMMON_LOCATION, code);
  ustring parent, leaf;
  driver_windows_cpp::CutLast(joined, parent, leaf);
  return leaf;
}

ustring FileSystemDriverWindows::DirReference::DriverPath(const unsigned short* name, unsigned int code,
                                                          bool notRoot) const {
  ustring joined;
  if (DriverTree::IsEmpty(name) || !GetPath(joined, name, false) || joined.empty() || joined[0] != 'C' ||
      (notRoot && joined.size() <= 4))
    throw FileError(COMMON_LOCATION, code);
  ConvertPath(joined);
  return joined;
}

FileSystemDriver::DirectoryObject* FileSystemDriverWindows::DirReference::Self() {
  return m_driver->GetDirectoryByPath(ustring(FullPath()));
}

// --- opening files ---

FileSystemDriver::FileReference* FileSystemDriverWindows::DirReference::Open(const unsigned short* name, bool write,
                                                                            bool shareWrite) {
  return Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    const Target target = Resolve(name, File::kOpenError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    FileObject* file = m_driver->GetDirectoryByPath(target.parent)->Open(target.leaf);
    return m_driver->ConvertFile(file, write, shareWrite);
  });
}

FileSystemDriver::FileReference* FileSystemDriverWindows::DirReference::Open(iterator* entry, bool write,
                                                                            bool shareWrite) {
  return Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    if (entry == nullptr) throw FileError(COMMON_LOCATION, File::kOpenError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    IteratorObject* cursor = DriverTree::CursorOf(m_driver, entry);
    return m_driver->ConvertFile(Self()->Open(cursor), write, shareWrite);
  });
}

FileSystemDriver::FileReference* FileSystemDriverWindows::DirReference::Open(const file_identifier* id, bool write,
                                                                            bool shareWrite) {
  return Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    const the_identifier* ident = driver_windows_cpp::AsIdentifier(id);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertFile(Self()->Open(ident), write, shareWrite);
  });
}

ri_file* FileSystemDriverWindows::DirReference::OpenI(const unsigned short* name, bool shareWrite) {
  return Open(name, false, shareWrite);
}
ri_file* FileSystemDriverWindows::DirReference::OpenI(iterator* entry, bool shareWrite) {
  return Open(entry, false, shareWrite);
}
ri_file* FileSystemDriverWindows::DirReference::OpenI(const file_identifier* id, bool shareWrite) {
  return Open(id, false, shareWrite);
}
ro_file* FileSystemDriverWindows::DirReference::OpenO(const unsigned short* name, bool shareWrite) {
  return Open(name, true, shareWrite);
}
ro_file* FileSystemDriverWindows::DirReference::OpenO(iterator* entry, bool shareWrite) {
  return Open(entry, true, shareWrite);
}
ro_file* FileSystemDriverWindows::DirReference::OpenO(const file_identifier* id, bool shareWrite) {
  return Open(id, true, shareWrite);
}
rio_file* FileSystemDriverWindows::DirReference::OpenIO(const unsigned short* name, bool shareWrite) {
  return Open(name, true, shareWrite);
}
rio_file* FileSystemDriverWindows::DirReference::OpenIO(iterator* entry, bool shareWrite) {
  return Open(entry, true, shareWrite);
}
rio_file* FileSystemDriverWindows::DirReference::OpenIO(const file_identifier* id, bool shareWrite) {
  return Open(id, true, shareWrite);
}

rio_file* FileSystemDriverWindows::DirReference::Create(const unsigned short* name, bool shareWrite,
                                                       const file_access_internals*) {
  FileReference* file = Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    const Target target = Resolve(name, File::kCreateError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    FileObject* created = m_driver->GetDirectoryByPath(target.parent)->Create(target.leaf);
    return m_driver->ConvertFile(created, true, shareWrite);
  });
  return DriverTree::Truncated(*this, file);
}

rio_file* FileSystemDriverWindows::DirReference::OpenNoCache(const unsigned short* name, OpenMode mode,
                                                            bool shareWrite) {
  FileReference* file = Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    if (mode == OPEN_MODE_CREATE_NEW) throw FileError(COMMON_LOCATION, File::kUnsupported);
    const ustring leaf = PlainLeaf(name, mode == OPEN_MODE_EXISTING ? File::kOpenError : File::kCreateError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    DirectoryObject* self = Self();
    FileObject* opened = mode == OPEN_MODE_EXISTING ? self->Open(leaf) : self->Create(leaf);
    return m_driver->ConvertFile(opened, true, shareWrite);
  });
  return mode == OPEN_MODE_CREATE ? DriverTree::Truncated(*this, file) : file;
}

unsigned int FileSystemDriverWindows::DirReference::GetSectorSize() { return m_driver->SectorSize(); }

// --- directories ---

rio_dir* FileSystemDriverWindows::DirReference::OpenDir(const unsigned short* name) {
  ustring joined;
  if (DriverTree::IsEmpty(name) || !GetPath(joined, name, false) || (!joined.empty() && joined[0] != 'C')) {
    SetError(FileError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  if (joined.empty()) joined = driver_windows_cpp::kRootPath;
  ClearError();
  return new DirReference(m_driver, joined);
}

rio_dir* FileSystemDriverWindows::DirReference::OpenDir(iterator* entry) {
  if (entry == nullptr || entry->PeekError().GetCode() != 0) {
    SetError(FileError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return OpenDir(entry->FileName());
}

i_dir::iterator* FileSystemDriverWindows::DirReference::GetIterator() {
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(Self()->GetIterator());
  });
}

i_dir::iterator* FileSystemDriverWindows::DirReference::GetIterator(const unsigned short* name) {
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    const ustring leaf = PlainLeaf(name, File::kOpenError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(Self()->GetIterator(leaf));
  });
}

i_dir::iterator* FileSystemDriverWindows::DirReference::GetIterator(const file_identifier* id) {
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    const the_identifier* ident = driver_windows_cpp::AsIdentifier(id);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(Self()->GetIterator(ident));
  });
}

i_dir::iterator* FileSystemDriverWindows::DirReference::GetSelfIterator() {
  const ustring own(FullPath());
  if (own.size() <= 4) {
    ClearError();
    return new DriverTree::RootSelfIterator(driver_windows_cpp::kRootName);
  }
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    ustring parent, leaf;
    driver_windows_cpp::CutLast(own, parent, leaf);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(m_driver->GetDirectoryByPath(parent)->GetIterator(leaf));
  });
}

dir_compare FileSystemDriverWindows::DirReference::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (other == this) return DIR_COMPARE_SAME;
  // Every drive's root has the same path: only folders of one file system
  // compare by it.
  const auto* handle = dynamic_cast<const DirReference*>(other);
  if (handle == nullptr || handle->Driver() != m_driver) return DIR_COMPARE_UNRELATED;
  const unsigned short* otherPath = other->FullPath();
  if (otherPath == nullptr) return DIR_COMPARE_UNRELATED;
  ustring mine(FullPath());
  ustring theirs(otherPath);
  m_driver->FoldCase(mine);
  m_driver->FoldCase(theirs);
  if (theirs.size() >= mine.size() && theirs.compare(0, mine.size(), mine) == 0)
    return theirs.size() == mine.size() ? DIR_COMPARE_SAME : DIR_COMPARE_INSIDE;
  return DIR_COMPARE_UNRELATED;
}

int FileSystemDriverWindows::DirReference::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return m_driver->CompareIDs(dynamic_cast<const the_identifier*>(a), dynamic_cast<const the_identifier*>(b));
}

void FileSystemDriverWindows::DirReference::GetDriveSize(long long& total, long long& free, long long& available) {
  total = free = available = 0;
  FramedVoid(*this, [&] {
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    long long t = 0, f = 0, a = 0;
    m_driver->GetDriveSize(t, f, a);
    total = t;
    free = f;
    available = a;
  });
}

void FileSystemDriverWindows::DirReference::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  FramedVoid(*this, [&] {
    if (!IsRoot()) {
      if (size > 0 && buffer != nullptr) buffer[0] = 0;
      throw FileError(COMMON_LOCATION, File::kUnsupported);
    }
    if (size == 0 || buffer == nullptr) return;
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    try {
      m_driver->GetVolumeLabel(buffer, size);
    } catch (...) {
      buffer[0] = 0;
      throw;
    }
  });
}

void FileSystemDriverWindows::DirReference::Remove(const unsigned short* name) {
  FramedVoid(*this, [&] {
    const Target target = Resolve(name, File::kRemoveError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    m_driver->GetDirectoryByPath(target.parent)->Remove(target.leaf);
  });
}

void FileSystemDriverWindows::DirReference::CreateDir(const unsigned short* name, const file_access_internals*) {
  Framed(
      *this, 0,
      [&] {
        const Target target = Resolve(name, File::kCreateError);
        driver_windows_cpp::Lock lock(m_driver->OperationMutex());
        m_driver->GetDirectoryByPath(target.parent)->CreateDir(target.leaf);
        return 0;
      },
      DriverTree::MapNotFound);
}

void FileSystemDriverWindows::DirReference::RemoveDir(const unsigned short* name) {
  FramedVoid(*this, [&] { m_driver->RemoveDir(DriverPath(name, File::kRemoveError, true)); });
}

void FileSystemDriverWindows::DirReference::CreateSymLink(const unsigned short* name, const unsigned short* target,
                                                         file_type, const file_access_internals*) {
  FramedVoid(*this, [&] {
    const ustring path = DriverPath(name, File::kCreateError, false);
    if (DriverTree::IsEmpty(target)) throw FileError(COMMON_LOCATION, File::kCreateError);
    m_driver->CreateSymLink(path, target);
  });
}

void FileSystemDriverWindows::DirReference::CreateHardLink(const unsigned short* name,
                                                          const unsigned short* existing) {
  FramedVoid(*this, [&] {
    const ustring path = DriverPath(name, File::kCreateError, false);
    const ustring existingPath = DriverPath(existing, File::kCreateError, false);
    m_driver->CreateHardLink(path, existingPath);
  });
}

void FileSystemDriverWindows::DirReference::Rename(const unsigned short* from, const unsigned short* to) {
  FramedVoid(*this, [&] {
    const ustring source = DriverPath(from, File::kRenameError, false);
    const ustring destination = DriverPath(to, File::kRenameError, false);
    m_driver->Rename(source, destination);
  });
}

void FileSystemDriverWindows::DirReference::SetDOSAttributes(const unsigned short* name, unsigned int attributes) {
  FramedVoid(*this, [&] {
    const Target target = Resolve(name, File::kOpenError);
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    m_driver->GetDirectoryByPath(target.parent)->SetDOSAttributes(target.leaf, attributes);
  });
}

// --- requests ---

void FileSystemDriverWindows::DirReference::IOCTL(ioctl_argument& request) {
  if (DriverTree::AnsweredOverStandingFile(*this, request)) return;
  FramedVoid(*this, [&] {
    driver_windows_cpp::Lock lock(m_driver->OperationMutex());
    Control(request);
  });
}

void FileSystemDriverWindows::DirReference::Control(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlNoCacheDir:
      static_cast<ioctl_nocache_dir&>(request).dir = this;
      return;
    case kIoctlSetShortName: {
      auto& names = static_cast<ioctl_set_short_name&>(request);
      if (DriverTree::IsEmpty(names.shortName) || !IsPlainFileName(names.shortName, false))
        throw FileError(COMMON_LOCATION, File::kRenameError);
      const ustring leaf = PlainLeaf(names.longName, File::kRenameError);
      Self()->SetShortName(leaf, names.shortName);
      m_driver->ClearPathMap();
      return;
    }
    case kIoctlSetSecurity: {
      auto& security = static_cast<ioctl_set_security&>(request);
      const Target target = Resolve(security.name, File::kOpenError);
      m_driver->GetDirectoryByPath(target.parent)->SetRawSecurity(target.leaf, security.data, security.length);
      return;
    }
    case kIoctlBackupFile: {
      auto& backup = static_cast<ioctl_backup_file&>(request);
      const ustring own(FullPath());
      DirectoryObject* directory = nullptr;
      std::unique_ptr<IteratorObject> entry;
      if (backup.file != nullptr) {
        directory = Self();
        entry.reset(directory->GetIterator(driver_windows_cpp::AsIdentifier(backup.file)));
      } else if (own.size() <= 4) {
        directory = Self();
      } else {
        ustring parent, leaf;
        driver_windows_cpp::CutLast(own, parent, leaf);
        directory = m_driver->GetDirectoryByPath(parent);
        entry.reset(directory->GetIterator(leaf));
      }
      m_driver->Backup(directory, entry.get(), backup.params);
      return;
    }
    case kIoctlRestoreFile: {
      auto& restore = static_cast<ioctl_restore_file&>(request);
      const ustring leaf = PlainLeaf(restore.name, File::kNotFound);
      m_driver->Restore(Self(), leaf, restore.params);
      return;
    }
    default:
      break;
  }
  if (request.code == IoctlCode("MKFF") && !IsRoot()) throw FileError(COMMON_LOCATION, File::kUnsupported);
  m_driver->IOCTL(request);
}
