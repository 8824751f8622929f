#include "file/filesys/driver_posix.h"

#include <memory>

#include "common/sync.h"
#include "file/dir_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_tree.h"
#include "file/unix/posix_path.h"

using DriverTree::FileError;
using DriverTree::Framed;
using DriverTree::FramedVoid;
using ustring = FileSystemDriver::ustring;

namespace driver_posix_cpp { namespace {

constexpr unsigned short kRoot[] = {'/', 0};

using Lock = Common::ScopedLock<Mutex>;

const the_identifier* AsIdentifier(const file_identifier* id) {
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  if (ident == nullptr) throw FileError(COMMON_LOCATION, File::kOpenError);
  return ident;
}

// Keeps a directory object referenced for the length of one request.
class Held {
 public:
  explicit Held(FileSystemDriver::DirectoryObject* object) : m_object(object) { m_object->AddRef(); }
  ~Held() { m_object->DecRef(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  FileSystemDriver::DirectoryObject* operator->() const { return m_object; }

 private:
  FileSystemDriver::DirectoryObject* m_object;
};

} }  // namespace driver_posix_cpp

// --- the driver ---

FileSystemDriverPosix::FileSystemDriverPosix(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                             unsigned long long sectorCount, unsigned int cacheId)
    : FileSystemDriver(disk, firstSector, sectorCount, cacheId) {}

FileSystemDriverPosix::~FileSystemDriverPosix() = default;

rio_dir* FileSystemDriverPosix::GetRootDir() { return new DirReference(this, driver_posix_cpp::kRoot); }

rio_dir* FileSystemDriverPosix::OpenDir(const unsigned short* path) {
  return new DirReference(this, DriverTree::Text(path));
}

// --- handles ---

FileSystemDriverPosix::DirReference::DirReference(FileSystemDriver* driver, ustring path)
    : m_driver(driver), m_path(std::move(path)) {
  m_driver->AddRef();
}

FileSystemDriverPosix::DirReference::~DirReference() { m_driver->Release(); }

ustring FileSystemDriverPosix::DirReference::Join(const unsigned short* name) const {
  ustring joined = m_path;
  GetPosixPath(joined, name);
  return joined;
}

FileSystemDriverPosix::DirReference::Target FileSystemDriverPosix::DirReference::Split(const ustring& path) {
  Target target;
  const std::size_t cut = path.rfind('/');
  if (cut == ustring::npos) {
    target.parent = driver_posix_cpp::kRoot;
    target.leaf = path;
    return target;
  }
  target.parent = cut == 0 ? ustring(driver_posix_cpp::kRoot) : path.substr(0, cut);
  target.leaf = path.substr(cut + 1);
  return target;
}

FileSystemDriverPosix::DirReference::Target FileSystemDriverPosix::DirReference::Resolve(const unsigned short* name,
                                                                                      unsigned int code) const {
  if (DriverTree::IsEmpty(name)) throw FileError(COMMON_LOCATION, code);
  return Split(Join(name));
}

// --- opening files ---

FileSystemDriver::FileReference* FileSystemDriverPosix::DirReference::Open(const unsigned short* name, bool write,
                                                                          bool shareWrite) {
  return Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    const Target target = Resolve(name, File::kOpenError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    FileObject* file = m_driver->GetDirectoryObject(target.parent)->Open(target.leaf);
    return m_driver->ConvertFile(file, write, shareWrite);
  });
}

FileSystemDriver::FileReference* FileSystemDriverPosix::DirReference::Open(iterator* entry, bool write,
                                                                          bool shareWrite) {
  return Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    if (entry == nullptr) throw FileError(COMMON_LOCATION, File::kOpenError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    IteratorObject* cursor = DriverTree::CursorOf(m_driver, entry);
    return m_driver->ConvertFile(m_driver->GetDirectoryObject(m_path)->Open(cursor), write, shareWrite);
  });
}

FileSystemDriver::FileReference* FileSystemDriverPosix::DirReference::Open(const file_identifier* id, bool write,
                                                                          bool shareWrite) {
  return Framed(*this, static_cast<FileReference*>(nullptr), [&] {
    const the_identifier* ident = driver_posix_cpp::AsIdentifier(id);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertFile(m_driver->GetDirectoryObject(m_path)->Open(ident), write, shareWrite);
  });
}

ri_file* FileSystemDriverPosix::DirReference::OpenI(const unsigned short* name, bool shareWrite) {
  return Open(name, false, shareWrite);
}
ri_file* FileSystemDriverPosix::DirReference::OpenI(iterator* entry, bool shareWrite) {
  return Open(entry, false, shareWrite);
}
ri_file* FileSystemDriverPosix::DirReference::OpenI(const file_identifier* id, bool shareWrite) {
  return Open(id, false, shareWrite);
}
ro_file* FileSystemDriverPosix::DirReference::OpenO(const unsigned short* name, bool shareWrite) {
  return Open(name, true, shareWrite);
}
ro_file* FileSystemDriverPosix::DirReference::OpenO(iterator* entry, bool shareWrite) {
  return Open(entry, true, shareWrite);
}
ro_file* FileSystemDriverPosix::DirReference::OpenO(const file_identifier* id, bool shareWrite) {
  return Open(id, true, shareWrite);
}
rio_file* FileSystemDriverPosix::DirReference::OpenIO(const unsigned short* name, bool shareWrite) {
  return Open(name, true, shareWrite);
}
rio_file* FileSystemDriverPosix::DirReference::OpenIO(iterator* entry, bool shareWrite) {
  return Open(entry, true, shareWrite);
}
rio_file* FileSystemDriverPosix::DirReference::OpenIO(const file_identifier* id, bool shareWrite) {
  return Open(id, true, shareWrite);
}

rio_file* FileSystemDriverPosix::DirReference::Create(const unsigned short* name, bool shareWrite,
                                                     const file_access_internals*) {
  FileReference* file = Framed(
      *this, static_cast<FileReference*>(nullptr),
      [&] {
        const Target target = Resolve(name, File::kCreateError);
        driver_posix_cpp::Lock lock(m_driver->OperationMutex());
        FileObject* created = m_driver->GetDirectoryObject(target.parent)->Create(target.leaf);
        return m_driver->ConvertFile(created, true, shareWrite);
      },
      DriverTree::MapNotFound);
  return DriverTree::Truncated(*this, file);
}

rio_file* FileSystemDriverPosix::DirReference::OpenNoCache(const unsigned short* name, OpenMode mode,
                                                          bool shareWrite) {
  const bool existing = mode == OPEN_MODE_EXISTING;
  FileReference* file = Framed(
      *this, static_cast<FileReference*>(nullptr),
      [&] {
        if (mode == OPEN_MODE_CREATE_NEW) throw FileError(COMMON_LOCATION, File::kUnsupported);
        if (!IsPlainPosixFileName(name))
          throw FileError(COMMON_LOCATION, existing ? File::kOpenError : File::kCreateError);
        const ustring leaf(name);
        driver_posix_cpp::Lock lock(m_driver->OperationMutex());
        DirectoryObject* self = m_driver->GetDirectoryObject(m_path);
        FileObject* opened = existing ? self->Open(leaf) : self->Create(leaf);
        return m_driver->ConvertFile(opened, true, shareWrite);
      },
      [&](Common::Error& error) {
        if (!existing) DriverTree::MapNotFound(error);
      });
  return mode == OPEN_MODE_CREATE ? DriverTree::Truncated(*this, file) : file;
}

unsigned int FileSystemDriverPosix::DirReference::GetSectorSize() { return m_driver->SectorSize(); }

// --- directories ---

rio_dir* FileSystemDriverPosix::DirReference::OpenDir(const unsigned short* name) {
  if (DriverTree::IsEmpty(name)) {
    SetError(FileError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  ClearError();
  return new DirReference(m_driver, Join(name));
}

rio_dir* FileSystemDriverPosix::DirReference::OpenDir(iterator* entry) {
  if (entry == nullptr || entry->PeekError().GetCode() != 0) {
    SetError(FileError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return OpenDir(entry->FileName());
}

rio_dir* FileSystemDriverPosix::DirReference::OpenDir(const file_identifier* id) {
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  if (ident == nullptr) {
    SetError(FileError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return OpenDir(ident->Name());
}

rio_dir* FileSystemDriverPosix::DirReference::OpenDirOfFile(const unsigned short*& name) {
  ClearError();
  if (name == nullptr) {
    SetError(FileError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  const unsigned short* last = GetLastPosixPathComponent(name);
  if (last == name) return new DirReference(m_driver, m_path);
  const ustring part(name, last);
  rio_dir* dir = OpenDir(part.c_str());
  if (dir != nullptr) name = last;
  return dir;
}

i_dir::iterator* FileSystemDriverPosix::DirReference::GetIterator() {
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(m_driver->GetDirectoryObject(m_path)->GetIterator());
  });
}

i_dir::iterator* FileSystemDriverPosix::DirReference::GetIterator(const unsigned short* name) {
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    if (!IsPlainPosixFileName(name)) throw FileError(COMMON_LOCATION, File::kOpenError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(m_driver->GetDirectoryObject(m_path)->GetIterator(ustring(name)));
  });
}

i_dir::iterator* FileSystemDriverPosix::DirReference::GetIterator(const file_identifier* id) {
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    const the_identifier* ident = driver_posix_cpp::AsIdentifier(id);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(m_driver->GetDirectoryObject(m_path)->GetIterator(ident));
  });
}

i_dir::iterator* FileSystemDriverPosix::DirReference::GetSelfIterator() {
  if (m_path.size() < 2) {
    ClearError();
    return new DriverTree::RootSelfIterator(driver_posix_cpp::kRoot);
  }
  return Framed(*this, static_cast<iterator*>(nullptr), [&]() -> iterator* {
    const Target target = Split(m_path);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    return m_driver->ConvertIterator(m_driver->GetDirectoryObject(target.parent)->GetIterator(target.leaf));
  });
}

const unsigned short* FileSystemDriverPosix::DirReference::FullPath() {
  if (m_path.size() < 2) return driver_posix_cpp::kRoot;
  if (m_fullPath.empty()) m_fullPath = m_path + static_cast<unsigned short>('/');
  return m_fullPath.c_str();
}

dir_compare FileSystemDriverPosix::DirReference::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (other == this) return DIR_COMPARE_SAME;
  const auto* handle = dynamic_cast<const DirReference*>(other);
  if (handle == nullptr || handle->m_driver != m_driver) return DIR_COMPARE_UNRELATED;
  return ComparePosixPaths(m_path, handle->m_path);
}

int FileSystemDriverPosix::DirReference::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return m_driver->CompareIDs(dynamic_cast<const the_identifier*>(a), dynamic_cast<const the_identifier*>(b));
}

void FileSystemDriverPosix::DirReference::GetDriveSize(long long& total, long long& free, long long& available) {
  total = free = available = 0;
  FramedVoid(*this, [&] {
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    long long t = 0, f = 0, a = 0;
    m_driver->GetDriveSize(t, f, a);
    total = t;
    free = f;
    available = a;
  });
}

void FileSystemDriverPosix::DirReference::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  FramedVoid(*this, [&] {
    if (m_path.size() != 1) {
      if (size > 0 && buffer != nullptr) buffer[0] = 0;
      throw FileError(COMMON_LOCATION, File::kUnsupported);
    }
    if (size == 0 || buffer == nullptr) return;
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    try {
      m_driver->GetVolumeLabel(buffer, size);
    } catch (...) {
      buffer[0] = 0;
      throw;
    }
  });
}

bool FileSystemDriverPosix::DirReference::IsPathSeparator(unsigned short c) const { return c == '/'; }

unsigned short FileSystemDriverPosix::DirReference::PathSeparator() const { return '/'; }

void FileSystemDriverPosix::DirReference::Remove(const unsigned short* name) {
  FramedVoid(*this, [&] {
    const Target target = Resolve(name, File::kRemoveError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    m_driver->GetDirectoryObject(target.parent)->Remove(target.leaf);
  });
}

void FileSystemDriverPosix::DirReference::CreateDir(const unsigned short* name, const file_access_internals*) {
  Framed(
      *this, 0,
      [&] {
        const Target target = Resolve(name, File::kCreateError);
        driver_posix_cpp::Lock lock(m_driver->OperationMutex());
        m_driver->GetDirectoryObject(target.parent)->CreateDir(target.leaf);
        return 0;
      },
      DriverTree::MapNotFound);
}

void FileSystemDriverPosix::DirReference::RemoveDir(const unsigned short* name) {
  FramedVoid(*this, [&] {
    if (DriverTree::IsEmpty(name)) throw FileError(COMMON_LOCATION, File::kRemoveError);
    m_driver->RemoveDir(Join(name));
  });
}

void FileSystemDriverPosix::DirReference::CreateSymLink(const unsigned short* name, const unsigned short* target,
                                                       file_type, const file_access_internals*) {
  FramedVoid(*this, [&] {
    if (DriverTree::IsEmpty(name) || DriverTree::IsEmpty(target)) throw FileError(COMMON_LOCATION, File::kCreateError);
    m_driver->CreateSymLink(Join(name), target);
  });
}

void FileSystemDriverPosix::DirReference::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  FramedVoid(*this, [&] {
    if (DriverTree::IsEmpty(name) || DriverTree::IsEmpty(existing))
      throw FileError(COMMON_LOCATION, File::kCreateError);
    m_driver->CreateHardLink(Join(name), Join(existing));
  });
}

void FileSystemDriverPosix::DirReference::Rename(const unsigned short* from, const unsigned short* to) {
  FramedVoid(*this, [&] {
    if (DriverTree::IsEmpty(from) || DriverTree::IsEmpty(to)) throw FileError(COMMON_LOCATION, File::kRenameError);
    m_driver->Rename(Join(from), Join(to));
  });
}

void FileSystemDriverPosix::DirReference::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  FramedVoid(*this, [&] {
    const Target target = Resolve(name, File::kOpenError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    m_driver->GetDirectoryObject(target.parent)->SetUnixPermissions(target.leaf, mode);
  });
}

void FileSystemDriverPosix::DirReference::SetUnixOwner(const unsigned short* name, unsigned int uid,
                                                      unsigned int gid) {
  FramedVoid(*this, [&] {
    const Target target = Resolve(name, File::kOpenError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    m_driver->GetDirectoryObject(target.parent)->SetUnixOwner(target.leaf, uid, gid);
  });
}

void FileSystemDriverPosix::DirReference::CreateDeviceNode(const unsigned short* name, file_type kind,
                                                          unsigned int mode, unsigned int major, unsigned int minor) {
  FramedVoid(*this, [&] {
    const Target target = Resolve(name, File::kOpenError);
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    m_driver->GetDirectoryObject(target.parent)->CreateDeviceNode(target.leaf, kind, mode, major, minor);
  });
}

// --- requests ---

void FileSystemDriverPosix::DirReference::IOCTL(ioctl_argument& request) {
  if (DriverTree::AnsweredOverStandingFile(*this, request)) return;
  FramedVoid(*this, [&] {
    driver_posix_cpp::Lock lock(m_driver->OperationMutex());
    Control(request);
  });
}

void FileSystemDriverPosix::DirReference::Control(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlSetEntryTimes: {
      auto& times = static_cast<ioctl_set_entry_times&>(request);
      const Target target = Resolve(times.name, File::kOpenError);
      driver_posix_cpp::Held parent(m_driver->GetDirectoryObject(target.parent));
      parent->SetTime(target.leaf, times.modification, times.creation, times.access);
      return;
    }
    case kIoctlSetSecurity: {
      auto& security = static_cast<ioctl_set_security&>(request);
      const Target target = Resolve(security.name, File::kOpenError);
      driver_posix_cpp::Held parent(m_driver->GetDirectoryObject(target.parent));
      parent->SetRawSecurity(target.leaf, security.data, security.length);
      return;
    }
    case kIoctlNoCacheDir:
      static_cast<ioctl_nocache_dir&>(request).dir = this;
      return;
    case kIoctlBackupFile: {
      auto& backup = static_cast<ioctl_backup_file&>(request);
      DirectoryObject* directory = nullptr;
      std::unique_ptr<IteratorObject> entry;
      if (backup.file != nullptr) {
        directory = m_driver->GetDirectoryObject(m_path);
        entry.reset(directory->GetIterator(driver_posix_cpp::AsIdentifier(backup.file)));
      } else if (m_path.size() < 2) {
        directory = m_driver->GetDirectoryObject(m_path);
      } else {
        const Target target = Split(m_path);
        directory = m_driver->GetDirectoryObject(target.parent);
        entry.reset(directory->GetIterator(target.leaf));
      }
      m_driver->Backup(directory, entry.get(), backup.params);
      return;
    }
    case kIoctlRestoreFile: {
      auto& restore = static_cast<ioctl_restore_file&>(request);
      if (!IsPlainPosixFileName(restore.name)) throw FileError(COMMON_LOCATION, File::kNotFound);
      m_driver->Restore(m_driver->GetDirectoryObject(m_path), ustring(restore.name), restore.params);
      return;
    }
    default:
      m_driver->IOCTL(request);
  }
}
