// The directories and files of a native mount: each holds the mount's
// handler, absolute names are taken from the top of the mount, and nothing
// opens above it.

#include <new>

#include "common/convert_fast.h"
#include "common/text_table.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/mountable.h"
#include "file/unix/posix_file.h"
#include "file/unix/unix_native_mnt/native_mount.h"

namespace native_dirs_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

const char* FsTypeName(fs_type type) {
  static const char* const names[] = {"NONE",  "REISER4", "REISERFS", "JFS",   "EXT4FS",    "EXT3FS",
                                      "EXT2FS", "HFSPLUS", "HFSX",     "XFS",   "NTFS",      "HPFS",
                                      "FAT16", "FAT32",   "EXFAT",    "LINUXSWAP", "GFS2"};
  const int value = static_cast<int>(type);
  return value >= 0 && value < static_cast<int>(sizeof names / sizeof names[0]) ? names[value] : "UNKNOWN";
}

} }  // namespace native_dirs_cpp

UnixNativeMount::MountHandler::~MountHandler() = default;
UnixNativeMount::file_object_ref::~file_object_ref() = default;
UnixNativeMount::MountedFile::~MountedFile() = default;
UnixNativeMount::MountedDir::MountedDirRootIter::~MountedDirRootIter() = default;

UnixNativeMount::MountedDir::MountedDir(const std::string& path, CountedLink<UnixNativeMount::MountHandler> link)
    : UnixNativeMount::file_object_ref(std::move(link)), posix_dir(path) {}

UnixNativeMount::MountedDir::~MountedDir() = default;

std::string UnixNativeMount::MountedDir::FixPath(const std::string& path) const {
  const std::string top = handler->GetMountPoint();
  if (path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/'))
    return path;
  return top;
}

Common::WString UnixNativeMount::MountedDir::GetMountedPath(const unsigned short* name) const {
  if (name == nullptr) return Common::WString();
  if (!IsPathSeparator(name[0])) return Common::WString(name);
  Common::WString top;
  for (const char* c = handler->GetMountPoint(); *c != '\0'; ++c) top.push_back(static_cast<unsigned char>(*c));
  return top + name;
}

bool UnixNativeMount::MountedDir::InsideName(const unsigned short* name, Common::WString& out) {
  const Common::WString translated = GetMountedPath(name);
  std::string path;
  posix_dir::GetPath(path, translated.c_str());
  if (IsErrorPending()) return false;
  const std::string inside = FixPath(path);
  out.clear();
  for (unsigned char c : inside) out.push_back(c);
  return true;
}

rio_dir* UnixNativeMount::MountedDir::MakeDir(const std::string& path) {
  auto* dir = new (std::nothrow) MountedDir(FixPath(path), handler);
  if (dir == nullptr) SetError(native_dirs_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  return dir;
}

rio_dir* UnixNativeMount::MountedDir::OpenDir(const unsigned short* name) {
  const Common::WString translated = GetMountedPath(name);
  std::string path;
  posix_dir::GetPath(path, translated.c_str());
  if (IsErrorPending()) return nullptr;
  return MakeDir(path);
}

rio_dir* UnixNativeMount::MountedDir::OpenDir(i_dir::iterator* entry) {
  std::string path;
  posix_dir::GetPath(path, entry);
  if (IsErrorPending()) return nullptr;
  return MakeDir(path);
}

rio_dir* UnixNativeMount::MountedDir::OpenDir(const file_identifier* id) {
  std::string path;
  posix_dir::GetPath(path, id);
  if (IsErrorPending()) return nullptr;
  return MakeDir(path);
}

rio_dir* UnixNativeMount::MountedDir::OpenSpecialDir(file_type) {
  SetError(native_dirs_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  return nullptr;
}

void UnixNativeMount::MountedDir::Remove(const unsigned short* name) {
  Common::WString inside;
  if (InsideName(name, inside)) posix_dir::Remove(inside.c_str());
}

void UnixNativeMount::MountedDir::Rename(const unsigned short* from, const unsigned short* to) {
  Common::WString a, b;
  if (InsideName(from, a) && InsideName(to, b)) posix_dir::Rename(a.c_str(), b.c_str());
}

void UnixNativeMount::MountedDir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  Common::WString inside;
  if (InsideName(name, inside)) posix_dir::CreateDir(inside.c_str(), access);
}

void UnixNativeMount::MountedDir::RemoveDir(const unsigned short* name) {
  Common::WString inside;
  if (InsideName(name, inside)) posix_dir::RemoveDir(inside.c_str());
}

i_dir::iterator* UnixNativeMount::MountedDir::GetIterator(const unsigned short* name) {
  Common::WString inside;
  if (!InsideName(name, inside)) return nullptr;
  return posix_dir::GetIterator(inside.c_str());
}

i_dir::iterator* UnixNativeMount::MountedDir::GetSelfIterator() {
  if (IsErrorPending() || Path() != handler->GetMountPoint()) return posix_dir::GetSelfIterator();
  return new MountedDirRootIter(handler->GetMountPoint());
}

void UnixNativeMount::MountedDir::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = 0;
  if (IsErrorPending()) return;
  const unsigned short* label = handler->GetVolumeLabel();
  unsigned int i = 0;
  for (; label != nullptr && label[i] != 0 && i + 1 < size; ++i) buffer[i] = label[i];
  buffer[i] = 0;
}

void UnixNativeMount::MountedDir::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  if (request.code == kIoctlGetSystemPartition && handler->PartitionId() != 0) {
    static_cast<ioctl_get_system_partition&>(request).partition_id = handler->PartitionId();
    return;
  }
  if (request.code == kIoctlMountFsType) {
    auto& answer = static_cast<ioctl_fs_type_name&>(request);
    const char* name = native_dirs_cpp::FsTypeName(handler->GetFSType());
    unsigned i = 0;
    for (; name[i] != '\0'; ++i) answer.name[i] = static_cast<unsigned char>(name[i]);
    answer.name[i] = 0;
    return;
  }
  posix_dir::IOCTL(request);
}

rio_file* UnixNativeMount::MountedDir::Wrap(file_object* file) {
  if (file == nullptr) return nullptr;
  auto* rio = dynamic_cast<rio_file*>(file);
  auto* wrapped = new (std::nothrow) MountedFile(rio, handler);
  if (wrapped == nullptr) {
    delete file;
    SetError(native_dirs_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  }
  return wrapped;
}

// File openings by name go through the same translation as the directory
// operations, so that an absolute name never reaches the host's files.
#define KESTROM_NATIVE_OPEN(Op, ...)         \
  Common::WString inside;                    \
  if (!InsideName(name, inside)) return nullptr; \
  return Wrap(posix_dir::Op(inside.c_str(), __VA_ARGS__))

ri_file* UnixNativeMount::MountedDir::OpenI(const unsigned short* name, bool shared) {
  KESTROM_NATIVE_OPEN(OpenI, shared);
}
ro_file* UnixNativeMount::MountedDir::OpenO(const unsigned short* name, bool shared) {
  KESTROM_NATIVE_OPEN(OpenO, shared);
}
rio_file* UnixNativeMount::MountedDir::OpenIO(const unsigned short* name, bool shared) {
  KESTROM_NATIVE_OPEN(OpenIO, shared);
}
rio_file* UnixNativeMount::MountedDir::Create(const unsigned short* name, bool shared,
                                              const file_access_internals* access) {
  KESTROM_NATIVE_OPEN(Create, shared, access);
}
#undef KESTROM_NATIVE_OPEN

ri_file* UnixNativeMount::MountedDir::OpenI(i_dir::iterator* entry, bool shared) {
  return Wrap(posix_dir::OpenI(entry, shared));
}
ri_file* UnixNativeMount::MountedDir::OpenI(const file_identifier* id, bool shared) {
  return Wrap(posix_dir::OpenI(id, shared));
}
ro_file* UnixNativeMount::MountedDir::OpenO(i_dir::iterator* entry, bool shared) {
  return Wrap(posix_dir::OpenO(entry, shared));
}
ro_file* UnixNativeMount::MountedDir::OpenO(const file_identifier* id, bool shared) {
  return Wrap(posix_dir::OpenO(id, shared));
}
rio_file* UnixNativeMount::MountedDir::OpenIO(i_dir::iterator* entry, bool shared) {
  return Wrap(posix_dir::OpenIO(entry, shared));
}
rio_file* UnixNativeMount::MountedDir::OpenIO(const file_identifier* id, bool shared) {
  return Wrap(posix_dir::OpenIO(id, shared));
}

void UnixNativeMount::MountedDir::MountedDirRootIter::Next() {
  if (!IsErrorPending()) SetError(native_dirs_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

file_type UnixNativeMount::MountedDir::MountedDirRootIter::FileType() {
  return IsErrorPending() ? FILE_TYPE_UNKNOWN_DRIVE : FILE_TYPE_LOCAL_DRIVE;
}
