#include "file/unix/mounted_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <cstring>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/container_dir.h"
#include "file/unix/posix_file.h"
#include "file/unix/unix_tree.h"

namespace mounted_dir_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

const unsigned short kDot[] = {'.', 0};

bool IsName(const unsigned short* name, const char* text) {
  if (!name) return false;
  std::size_t i = 0;
  for (; text[i]; ++i)
    if (name[i] != static_cast<unsigned char>(text[i])) return false;
  return name[i] == 0;
}

Common::WString Widen(const std::string& text) { return Common::WString(text.begin(), text.end()); }

} }  // namespace mounted_dir_cpp

// A use of the mount for one operation; when none can be had the Mountable's
// error becomes the directory's.
class MountedDir::Use {
 public:
  explicit Use(MountedDir& dir) : m_dir(dir), m_held(dir.m_mountable->IncUseCount()) {
    if (!m_held) m_dir.SetError(m_dir.m_mountable->GetError());
  }
  ~Use() {
    if (m_held) m_dir.m_mountable->DecUseCount();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const noexcept { return m_held; }

 private:
  MountedDir& m_dir;
  bool m_held;
};

MountedFile::~MountedFile() = default;
MountedDir::iterator::~iterator() = default;
bool MountedDir::iterator::HasSubdirectories() { return true; }
MountedDir::self_iterator::~self_iterator() = default;

MountedDir::MountedDir(const std::string& path, Mountable* mountable, file_type driveType,
                       std::string treePrefix)
    : MountedObject(mountable, false), posix_dir(path), m_driveType(driveType),
      m_treePrefix(std::move(treePrefix)) {}

MountedDir::~MountedDir() = default;

bool MountedDir::AtMountTop() { return Path() == m_mountable->GetMountPoint(); }

MountedDir* MountedDir::Sibling(const std::string& path) {
  return new MountedDir(path, m_mountable, m_driveType, m_treePrefix);
}

rio_file* MountedDir::Wrap(file_object* file) {
  if (!file) return nullptr;
  auto* rio = dynamic_cast<rio_file*>(file);
  return new MountedFile(std::unique_ptr<rio_file>(rio), m_mountable);
}

// --- files ---------------------------------------------------------------------

// A name that is a full path of the tree is opened in the directory that the
// path names; anything else in this one, under a use.
#define KESTROM_MOUNTED_OPEN(Result, Op, Name, ...)                        \
  if (UnixMountManager::IsFullPath(Name)) {                                      \
    const unsigned short* rest = Name;                                   \
    std::unique_ptr<rio_dir> dir(OpenDirOfFile(rest));                   \
    if (!dir) {                                                          \
      SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED)); \
      return nullptr;                                                    \
    }                                                                    \
    Result* file = dir->Op(rest, __VA_ARGS__);                           \
    SetError(dir->GetError());                                           \
    return file;                                                         \
  }                                                                      \
  Use use(*this);                                                        \
  if (!use) return nullptr;                                              \
  return Wrap(posix_dir::Op(Name, __VA_ARGS__))

ri_file* MountedDir::OpenI(const unsigned short* name, bool shared) {
  KESTROM_MOUNTED_OPEN(ri_file, OpenI, name, shared);
}
ro_file* MountedDir::OpenO(const unsigned short* name, bool shared) {
  KESTROM_MOUNTED_OPEN(ro_file, OpenO, name, shared);
}
rio_file* MountedDir::OpenIO(const unsigned short* name, bool shared) {
  KESTROM_MOUNTED_OPEN(rio_file, OpenIO, name, shared);
}
rio_file* MountedDir::Create(const unsigned short* name, bool shared, const file_access_internals* access) {
  KESTROM_MOUNTED_OPEN(rio_file, Create, name, shared, access);
}
#undef KESTROM_MOUNTED_OPEN

#define KESTROM_MOUNTED_KEY_OPEN(Op, Key)      \
  Use use(*this);                              \
  if (!use) return nullptr;                    \
  return Wrap(posix_dir::Op(Key, shared))

ri_file* MountedDir::OpenI(i_dir::iterator* entry, bool shared) { KESTROM_MOUNTED_KEY_OPEN(OpenI, entry); }
ri_file* MountedDir::OpenI(const file_identifier* id, bool shared) { KESTROM_MOUNTED_KEY_OPEN(OpenI, id); }
ro_file* MountedDir::OpenO(i_dir::iterator* entry, bool shared) { KESTROM_MOUNTED_KEY_OPEN(OpenO, entry); }
ro_file* MountedDir::OpenO(const file_identifier* id, bool shared) { KESTROM_MOUNTED_KEY_OPEN(OpenO, id); }
rio_file* MountedDir::OpenIO(i_dir::iterator* entry, bool shared) { KESTROM_MOUNTED_KEY_OPEN(OpenIO, entry); }
rio_file* MountedDir::OpenIO(const file_identifier* id, bool shared) { KESTROM_MOUNTED_KEY_OPEN(OpenIO, id); }
#undef KESTROM_MOUNTED_KEY_OPEN

rio_file* MountedDir::OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) {
  std::string native;
  if (!name || !ConvertFileNameToAscii(name, native) || native.empty()) {
    SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  int flags = 0;
  switch (mode) {
    case OPEN_MODE_CREATE: flags = O_CREAT | O_TRUNC | O_RDWR | O_DIRECT; break;
    case OPEN_MODE_EXISTING: flags = O_RDWR | O_DIRECT; break;
    case OPEN_MODE_OPEN_OR_CREATE: flags = O_CREAT | O_RDWR | O_DIRECT; break;
    case OPEN_MODE_CREATE_NEW: flags = O_CREAT | O_EXCL | O_RDWR | O_DIRECT; break;
  }
  rio_file* file = nullptr;
  {
    Use use(*this);
    if (!use) return nullptr;
    file = Wrap(posix_dir::Open(Path() + "/" + native, flags, shared, 0644));
  }
  if (!file && PeekError().GetCode() == File::kOpenError)
    SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  return file;
}

unsigned int MountedDir::GetSectorSize() { return 512; }

// --- listing -------------------------------------------------------------------

i_dir::iterator* MountedDir::FinishIterator(i_dir::iterator* it) {
  SetError(it->GetError());
  if (IsErrorPending()) {
    delete it;
    return nullptr;
  }
  return it;
}

i_dir::iterator* MountedDir::GetIterator() {
  Use use(*this);
  if (!use) return nullptr;
  DIR* stream = opendir(Path().c_str());
  if (!stream) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  ClearError();
  return new iterator(Path(), stream, m_mountable);
}

i_dir::iterator* MountedDir::GetIterator(const unsigned short* name) {
  i_dir::iterator* it = nullptr;
  {
    Use use(*this);
    if (!use) return nullptr;
    std::string path;
    GetPath(path, name);
    if (path.empty()) {
      SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
      return nullptr;
    }
    it = new self_iterator(path, m_mountable);
  }
  return FinishIterator(it);
}

i_dir::iterator* MountedDir::GetIterator(const file_identifier* id) {
  if (!id) {
    SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  i_dir::iterator* it = nullptr;
  {
    Use use(*this);
    if (!use) return nullptr;
    std::string path;
    GetPath(path, id);
    if (IsErrorPending()) return nullptr;
    it = new self_iterator(path, m_mountable);
  }
  return FinishIterator(it);
}

i_dir::iterator* MountedDir::GetSelfIterator() {
  if (AtMountTop()) {
    i_dir::iterator* it = m_mountable->GetSelfIterator();
    SetError(m_mountable->GetError());
    return it;
  }
  i_dir::iterator* it = nullptr;
  {
    Use use(*this);
    if (!use) return nullptr;
    it = new self_iterator(Path(), m_mountable);
  }
  return FinishIterator(it);
}

// --- directories ---------------------------------------------------------------

rio_dir* MountedDir::OpenDir(const unsigned short* name) {
  if (UnixMountManager::IsFullPath(name)) {
    Common::Error error;
    rio_dir* dir = UnixMountManager::FullPathDir(name, error);
    SetError(error);
    return dir;
  }
  if (!name || *name == 0 || mounted_dir_cpp::IsName(name, ".")) {
    ClearError();
    return Sibling(Path());
  }
  if (mounted_dir_cpp::IsName(name, "..") && AtMountTop()) {
    ClearError();
    return m_mountable->GetParentDir();
  }
  std::string path;
  GetPath(path, name);
  if (IsErrorPending()) return nullptr;
  return Sibling(path);
}

rio_dir* MountedDir::OpenDir(i_dir::iterator* entry) {
  std::string path;
  GetSelfPath(path, entry);
  if (IsErrorPending()) return nullptr;
  return Sibling(path);
}

rio_dir* MountedDir::OpenDir(const file_identifier* id) {
  std::string path;
  GetPath(path, id);
  if (IsErrorPending()) return nullptr;
  return Sibling(path);
}

rio_dir* MountedDir::OpenDirOfFile(const unsigned short*& name) {
  const unsigned short* last = GetLastComponent(name);
  if (!last) return OpenDir(mounted_dir_cpp::kDot);
  const Common::WString part(name, static_cast<std::size_t>(last - name));
  rio_dir* dir = OpenDir(part.c_str());
  if (dir) name = last;
  return dir;
}

void MountedDir::GetSelfPath(std::string& out, i_dir::iterator* entry) {
  std::string name;
  if (entry && !entry->IsErrorPending()) {
    if (dynamic_cast<ContainerDir::iterator*>(entry)) {
      const unsigned short* wide = entry->FileName();
      if (wide) ConvertFileNameToAscii(wide, name);
    } else if (auto* local = dynamic_cast<posix_dir::stat_iterator*>(entry)) {
      const char* native = local->GetFileName();
      if (native) name = native;
    }
  }
  if (name.empty()) {
    SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return;
  }
  GetPath(out, name.c_str());
}

rio_dir* MountedDir::OpenSpecialDir(file_type kind) {
  Common::Error error;
  rio_dir* dir = UnixMountManager::Instance().OpenSpecialDir(kind, error);
  SetError(error);
  return dir;
}

const unsigned short* MountedDir::FullPath() {
  if (m_treePath) return m_treePath.get();
  std::string path = Path();
  const std::size_t point = m_mountable->GetMountPoint().size();
  path.replace(0, std::min(point, path.size()), m_treePrefix);
  if (path.empty() || path.back() != '/') path += '/';
  unsigned short* wide = ConvertFileNameFromASCII(path.c_str());
  if (!wide) return nullptr;  // tried again on the next call
  m_treePath.reset(wide);
  return wide;
}

file_type MountedDir::DriveType() { return m_driveType; }

dir_compare MountedDir::CompareDir(i_dir* other) {
  if (!dynamic_cast<MountedDir*>(other)) return DIR_COMPARE_UNRELATED;
  return posix_dir::CompareDir(other);
}

void MountedDir::GetDriveSize(long long& total, long long& free, long long& available) {
  m_mountable->GetDriveSize(total, free, available);
  if (total == 0 && free == 0 && available == 0)
    SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

void MountedDir::EnableNotification(i_dir::notification*) {}

void MountedDir::IOCTL(ioctl_argument& request) {
  if (request.code == IoctlCode("BKUP") || request.code == IoctlCode("RSTR") ||
      request.code == IoctlCode("STME") || request.code == IoctlCode("GSYP")) {
    Use use(*this);
    if (use) posix_dir::IOCTL(request);
    return;
  }
  if (request.code == kIoctlNoCacheFace) {
    if (!m_mountable->UseDirectOpen()) {
      SetError(mounted_dir_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    static_cast<ioctl_nocache_face&>(request).dir = this;
    ClearError();
    return;
  }
  m_mountable->IOCTL(request);
  SetError(m_mountable->GetError());
}

// --- changes -------------------------------------------------------------------

// A name that begins with the tree prefix and a "/" names a path under the
// mount point.
Common::WString MountedDir::MountedPath(const unsigned short* name) {
  return GetMountedPath(name, mounted_dir_cpp::Widen(m_mountable->GetMountPoint()), mounted_dir_cpp::Widen(m_treePrefix));
}

#define KESTROM_UNDER_USE(Call) \
  Use use(*this);               \
  if (use) Call

void MountedDir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  KESTROM_UNDER_USE(posix_dir::CreateDir(name, access));
}
void MountedDir::RemoveDir(const unsigned short* name) { KESTROM_UNDER_USE(posix_dir::RemoveDir(name)); }
void MountedDir::Remove(const unsigned short* name) { KESTROM_UNDER_USE(posix_dir::Remove(name)); }
void MountedDir::Rename(const unsigned short* from, const unsigned short* to) {
  if (!from || !to) return posix_dir::Rename(from, to);
  const Common::WString a = MountedPath(from), b = MountedPath(to);
  KESTROM_UNDER_USE(posix_dir::Rename(a.c_str(), b.c_str()));
}
void MountedDir::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  if (!name || !existing) return posix_dir::CreateHardLink(name, existing);
  const Common::WString a = MountedPath(name), b = MountedPath(existing);
  KESTROM_UNDER_USE(posix_dir::CreateHardLink(a.c_str(), b.c_str()));
}
void MountedDir::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                               const file_access_internals* access) {
  KESTROM_UNDER_USE(posix_dir::CreateSymLink(name, target, kind, access));
}
void MountedDir::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  KESTROM_UNDER_USE(posix_dir::SetAccessRights(name, access));
}
void MountedDir::SetDOSAttributes(const unsigned short* name, unsigned int attributes) {
  KESTROM_UNDER_USE(posix_dir::SetDOSAttributes(name, attributes));
}
void MountedDir::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  KESTROM_UNDER_USE(posix_dir::SetUnixPermissions(name, mode));
}
void MountedDir::SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) {
  KESTROM_UNDER_USE(posix_dir::SetUnixOwner(name, uid, gid));
}
void MountedDir::CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode,
                                  unsigned int major, unsigned int minor) {
  KESTROM_UNDER_USE(posix_dir::CreateDeviceNode(name, kind, mode, major, minor));
}
#undef KESTROM_UNDER_USE

std::pair<i_dir*, file_identifier*> MountedDir::ResolveSymLinks(const file_identifier* id, unsigned int flags) {
  Use use(*this);
  if (!use) return {nullptr, nullptr};
  return posix_dir::ResolveSymLinks(id, flags);
}
