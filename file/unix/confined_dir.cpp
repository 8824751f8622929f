#include "file/unix/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/drive_space.h"
#include "file/unix/posix_backup.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "linex/fd_table.h"

struct confined_dir::Root {
  int fd = -1;       // O_PATH | O_DIRECTORY
  std::string path;  // absolute, no trailing "/" except for "/"
  ~Root() {
    if (fd >= 0) (void)::close(fd);  // O_PATH: nothing to flush
  }
};

namespace {

// The key of an entry: its name in the folder that issued it.
class ConfinedIdentifier : public file_identifier {
 public:
  explicit ConfinedIdentifier(std::string name) : m_name(std::move(name)) {}
  file_identifier* Clone() const override { return new ConfinedIdentifier(m_name); }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
};

const unsigned short kNoName[1] = {0};

Common::WString Shown(const unsigned short* name) { return Common::WString(name != nullptr ? name : kNoName); }

// A name as the user sees it: a full path (which every change also takes)
// stands as it is, a relative one below the folder's own path.
Common::WString ShownBelow(const unsigned short* base, const unsigned short* name) {
  if (name != nullptr && name[0] == u'/') return Shown(name);
  return Common::WString(base != nullptr ? base : kNoName) + Shown(name);
}

// "The path {0} is refused": a name or a resolution that would leave the
// folder, pass through a link, or is no single name.
Common::Error NotConfined(unsigned long long location, const Common::WString& path) {
  Common::WString text(TEXT_FILE_PATH_NOT_CONFINED);
  const Common::WString mark = Common::ToWString(u"{0}");
  const std::size_t at = text.find(mark);
  if (at != Common::WString::npos) text.replace(at, mark.size(), path);
  return Common::Error(location, File::kAccessDenied, text.c_str());
}

bool IsDots(const std::string& part) { return part.empty() || part == "." || part == ".."; }

// The name "." of the folder itself, which a change of its own mode, owner
// or times is made on.
bool IsSelf(const unsigned short* name) { return name != nullptr && name[0] == u'.' && name[1] == 0; }

// Whether a relative path names something below its folder: no empty
// component, "." or "..". Checked in place: a restore asks this for every
// entry, of paths thousands of components long.
bool IsBelow(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

int OpenBeneathOnce(int base, const char* path, int flags) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// The longest relative path handed to one openat2; the kernel refuses
// PATH_MAX and more.
constexpr std::size_t kPathPiece = 3072;

// openat2 beneath `base` with no link followed anywhere on the way. A path
// longer than one call takes is resolved folder by folder in pieces, each
// beneath the folder the one before opened, so it stays beneath `base`.
int OpenBeneath(int base, const std::string& relative, int flags) {
  if (relative.size() < kPathPiece) return OpenBeneathOnce(base, relative.empty() ? "." : relative.c_str(), flags);
  int at = base;
  std::size_t start = 0;
  while (relative.size() - start >= kPathPiece) {
    std::size_t cut = relative.rfind('/', start + kPathPiece - 1);
    if (cut == std::string::npos || cut <= start) {
      if (at != base) (void)::close(at);  // O_PATH: nothing to flush
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string piece = relative.substr(start, cut - start);
    const int next = OpenBeneathOnce(at, piece.c_str(), O_PATH | O_DIRECTORY);
    const int saved = errno;
    if (at != base) (void)::close(at);  // O_PATH: nothing to flush
    errno = saved;
    if (next < 0) return -1;
    at = next;
    start = cut + 1;
  }
  const int fd = OpenBeneathOnce(at, relative.c_str() + start, flags);
  const int saved = errno;
  if (at != base) (void)::close(at);  // O_PATH: nothing to flush
  errno = saved;
  return fd;
}

// Where a call that makes an entry answers ENOSPC: the folder it made it
// in, and the target's root folder (its descriptor and path), which names
// the file system where the folder lies on the root's.
struct MadeIn {
  int parent = -1;
  int rootFd = -1;
  const std::string* rootPath = nullptr;
};

// The error of a failed resolution or call; ELOOP and EXDEV (a link on the
// way, or a way out) name the path. A file system out of inodes answers
// ENOSPC as one out of space does, while it shows its data room free: the
// words of an entry made in `made.parent` say which.
Common::Error ResolutionError(unsigned long long location, const Common::WString& shown, unsigned int code,
                              const unsigned short* text, const MadeIn& made = MadeIn()) {
  const int error = errno;
  if (error == ELOOP || error == EXDEV) return NotConfined(location, shown).AddPosixError(error);
  struct statvfs system {};
  // No inode count (btrfs, many network and FUSE file systems say 0) tells
  // nothing.
  if (error == ENOSPC && made.parent >= 0 && ::fstatvfs(made.parent, &system) == 0 && system.f_files != 0 &&
      system.f_favail == 0) {
    // Named by the target where the folder lies on its file system (the
    // folder may have a temporary name), else by the folder.
    struct stat folderStatus {}, rootStatus {};
    const bool onRoot = made.rootPath != nullptr && made.rootFd >= 0 && ::fstat(made.parent, &folderStatus) == 0 &&
                        ::fstat(made.rootFd, &rootStatus) == 0 && folderStatus.st_dev == rootStatus.st_dev;
    const std::size_t slash = shown.find_last_of(u'/');
    const Common::WString folder = onRoot ? Common::Utf8ToWString(*made.rootPath)
                                   : slash == Common::WString::npos ? shown
                                                                    : shown.substr(0, slash == 0 ? 1 : slash);
    Common::WString words(TEXT_FILE_NO_FREE_INODES);
    const Common::WString mark = Common::ToWString(u"{0}");
    if (const std::size_t at = words.find(mark); at != Common::WString::npos) words.replace(at, mark.size(), folder);
    // Under the full disk's own words, which callers may look for.
    Common::Error full(location, File::kDiskFull, TEXT_FILE_DISK_FULL);
    full.AddSuberror(Common::Error(location, File::kDiskFull, words.c_str()).AddPosixError(error));
    return full;
  }
  errno = error;
  return posix_file::ConvertErrorCode(location, code, text);
}

file_type TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return FILE_TYPE_DIRECTORY;
  if (S_ISLNK(mode)) return FILE_TYPE_SYMLINK;
  if (S_ISCHR(mode)) return FILE_TYPE_CHAR_DEVICE;
  if (S_ISBLK(mode)) return FILE_TYPE_BLOCK_DEVICE;
  if (S_ISFIFO(mode)) return FILE_TYPE_FIFO;
  if (S_ISSOCK(mode)) return FILE_TYPE_SOCKET;
  return FILE_TYPE_REGULAR;
}

class DescriptorCloser {
 public:
  // A borrowed descriptor (a folder's own) stays open.
  DescriptorCloser(int fd, bool owned) : m_fd(owned ? fd : -1) {}
  ~DescriptorCloser() {
    if (m_fd >= 0) (void)::close(m_fd);  // folders and O_PATH handles: nothing to flush
  }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

 private:
  int m_fd;
};

}  // namespace

// Lists a folder through its descriptor; every attribute comes from
// fstatat on the entry itself.
class confined_dir::iterator : public i_dir::iterator {
 public:
  // Over a whole listing (takes `stream`), or standing on one entry.
  explicit iterator(DIR* stream) : m_stream(stream) { Next(); }
  iterator(std::string name, const struct stat& status, std::string linkTarget)
      : m_name(std::move(name)), m_status(status), m_linkTarget(std::move(linkTarget)) {}
  ~iterator() override {
    if (m_stream != nullptr) (void)::closedir(m_stream);
  }

  void Next() override {
    m_wide.reset();
    m_linkWide.reset();
    if (m_stream == nullptr) {
      SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
      return;
    }
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(m_stream);
      if (entry == nullptr) {
        if (errno != 0)
          SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
        else
          SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
        return;
      }
      m_name = entry->d_name;
      if (m_name == "." || m_name == "..") continue;
      if (::fstatat(::dirfd(m_stream), entry->d_name, &m_status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      m_linkTarget.clear();
      if (S_ISLNK(m_status.st_mode)) {
        std::vector<char> buffer(4096);
        const ssize_t n = ::readlinkat(::dirfd(m_stream), entry->d_name, buffer.data(), buffer.size());
        if (n > 0) m_linkTarget.assign(buffer.data(), static_cast<std::size_t>(n));
      }
      ClearError();
      return;
    }
  }
  file_identifier* GetIdentifier() override {
    if (IsErrorPending()) return nullptr;
    return new ConfinedIdentifier(m_name);
  }
  const unsigned short* FileName() override {
    if (IsErrorPending()) return nullptr;
    if (!m_wide) m_wide.reset(ConvertFileNameFromASCII(m_name.c_str()));
    return m_wide.get();
  }
  long long Size() override { return IsErrorPending() ? 0 : static_cast<long long>(m_status.st_size); }
  long long SizeOnDisk() override { return IsErrorPending() ? 0 : static_cast<long long>(m_status.st_blocks) * 512; }
  file_type FileType() override { return IsErrorPending() ? FILE_TYPE_REGULAR : TypeOf(m_status.st_mode); }
  long long ModificationTime() override { return IsErrorPending() ? 0 : MillisecondsFromTimespec(m_status.st_mtim); }
  long long StatusChangeTime() override { return IsErrorPending() ? 0 : MillisecondsFromTimespec(m_status.st_ctim); }
  long long AccessTime() override { return IsErrorPending() ? 0 : MillisecondsFromTimespec(m_status.st_atim); }
  unsigned int UnixPermissions() override { return IsErrorPending() ? 0 : m_status.st_mode; }
  bool IsHidden() override { return !m_name.empty() && m_name[0] == '.'; }
  unsigned int OwnerID() override { return IsErrorPending() ? 0 : m_status.st_uid; }
  unsigned int GroupID() override { return IsErrorPending() ? 0 : m_status.st_gid; }
  unsigned int HardLinkCount() override { return IsErrorPending() ? 0 : static_cast<unsigned int>(m_status.st_nlink); }
  unsigned int DeviceMajor() override { return IsErrorPending() ? 0 : major(m_status.st_rdev); }
  unsigned int DeviceMinor() override { return IsErrorPending() ? 0 : minor(m_status.st_rdev); }
  unsigned long long InodeId() override { return IsErrorPending() ? 0 : m_status.st_ino; }
  const unsigned short* SymbolicLinkTarget() override {
    if (IsErrorPending() || !S_ISLNK(m_status.st_mode)) return nullptr;
    if (!m_linkWide) m_linkWide.reset(ConvertFileNameFromASCII(m_linkTarget.c_str()));
    return m_linkWide.get();
  }

 private:
  DIR* m_stream = nullptr;
  std::string m_name;
  struct stat m_status {};
  std::string m_linkTarget;
  std::unique_ptr<unsigned short[]> m_wide;
  std::unique_ptr<unsigned short[]> m_linkWide;
};

confined_dir* confined_dir::Open(const std::string& path, Common::Error& error) {
  if (path.empty() || path[0] != '/') {
    error = NotConfined(COMMON_LOCATION, Common::Utf8ToWString(path));
    return nullptr;
  }
  auto root = std::make_shared<Root>();
  root->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root->fd < 0) {
    error = posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return nullptr;
  }
  root->path = path;
  while (root->path.size() > 1 && root->path.back() == '/') root->path.pop_back();
  error = Common::Error();
  return new confined_dir(std::move(root), std::string());
}

bool confined_dir::ReopenRoot() {
  struct stat held {};
  struct stat there {};
  if (::fstat(m_root->fd, &held) == 0 && ::stat(m_root->path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
      held.st_ino == there.st_ino)
    return false;
  const int fd = ::open(m_root->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  (void)::close(m_root->fd);  // O_PATH: nothing to flush
  m_root->fd = fd;
  if (m_descriptor >= 0) (void)::close(m_descriptor);  // a folder: nothing to flush
  if (m_start >= 0) (void)::close(m_start);            // O_PATH: nothing to flush
  m_descriptor = -1;
  m_start = -1;
  m_deviceKnown = false;
  m_defaultAcl = -1;
  ClearError();
  return true;
}

confined_dir::confined_dir(std::shared_ptr<Root> root, std::string relative)
    : m_root(std::move(root)), m_relative(std::move(relative)) {}

confined_dir::~confined_dir() {
  if (m_descriptor >= 0) (void)::close(m_descriptor);  // a folder: nothing to flush
  if (m_start >= 0) (void)::close(m_start);            // O_PATH: nothing to flush
}

int confined_dir::StatOwn(struct stat& st) {
  const int own = Descriptor();
  if (own < 0) return -1;
  if (::fstat(own, &st) != 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    return -1;
  }
  return own;
}

int confined_dir::OwnDevice(dev_t& device) {
  if (m_deviceKnown && m_descriptor >= 0) {
    device = m_device;
    return m_descriptor;
  }
  struct stat st;
  const int own = StatOwn(st);
  if (own < 0) return -1;
  m_device = st.st_dev;
  m_deviceKnown = true;
  device = m_device;
  return own;
}

int confined_dir::Descriptor() {
  if (m_descriptor >= 0) return m_descriptor;
  if (m_start >= 0) {
    // Beneath the folder it was opened from, which the entries of that
    // folder are reached through as well: a deep tree is not resolved from
    // the root again at every level.
    m_descriptor = OpenBeneath(m_start, m_fromStart, O_RDONLY | O_DIRECTORY);
    (void)::close(m_start);  // O_PATH: nothing to flush
    m_start = -1;
  } else {
    m_descriptor = OpenBeneath(m_root->fd, m_relative, O_RDONLY | O_DIRECTORY);
  }
  if (m_descriptor < 0) {
    const unsigned short* full = FullPath();
    SetError(ResolutionError(COMMON_LOCATION, Shown(full), File::kOpenError, TEXT_FILE_OPEN_ERROR));
  }
  return m_descriptor;
}

int confined_dir::Parent(const unsigned short* name, std::string& leaf, bool& owned) {
  owned = false;
  // Every call on an entry passes here: the texts for a refusal are made
  // only when there is one.
  std::string narrow;
  if (name == nullptr || !ConvertFileNameToAscii(name, narrow)) {
    SetError(NotConfined(COMMON_LOCATION, Shown(name)));
    return -1;
  }
  if (!narrow.empty() && narrow[0] == '/') {
    // A full path: accepted only below the root, resolved beneath it.
    const Common::WString shown = Shown(name);
    const std::string rootPath = m_root->path == "/" ? std::string("/") : m_root->path + "/";
    if (narrow.compare(0, rootPath.size(), rootPath) != 0 ||
        !IsBelow(std::string_view(narrow).substr(rootPath.size()))) {
      SetError(NotConfined(COMMON_LOCATION, shown));
      return -1;
    }
    const std::size_t slash = narrow.rfind('/');
    leaf = narrow.substr(slash + 1);
    const int fd = OpenBeneath(m_root->fd, slash < rootPath.size() ? std::string() : narrow.substr(rootPath.size(), slash - rootPath.size()),
                               O_PATH | O_DIRECTORY);
    if (fd < 0) SetError(ResolutionError(COMMON_LOCATION, shown, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    owned = fd >= 0;
    return fd;
  }
  if (IsDots(narrow) || narrow.find('/') != std::string::npos) {
    SetError(NotConfined(COMMON_LOCATION, Common::WString(FullPath()) + Shown(name)));
    return -1;
  }
  // One name in this folder: the folder's own descriptor serves, lent to
  // the one call (a copy per operation cost two calls of its own).
  const int own = Descriptor();
  if (own < 0) return -1;
  leaf = narrow;
  return own;
}

int confined_dir::OpenEntry(const unsigned short* name, int flags, int mode) {
  std::string leaf;
  bool parentOwned = false;
  const int parent = Parent(name, leaf, parentOwned);
  if (parent < 0) return -1;
  DescriptorCloser closer(parent, parentOwned);
  // Never through a link, never waiting on a FIFO or a device.
  int fd = ::openat(parent, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    SetError(ResolutionError(COMMON_LOCATION, Common::WString(FullPath()) + Shown(name), File::kOpenError,
                             TEXT_FILE_OPEN_ERROR,
                             MadeIn{(flags & O_CREAT) != 0 ? parent : -1, m_root->fd, &m_root->path}));
    return -1;
  }
  // Reads and writes wait as usual. A file this call made itself is a new
  // regular file, never a FIFO or a device, and is left as it is.
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) {
    const int blocking = ::fcntl(fd, F_GETFL);
    if (blocking >= 0) (void)::fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK);
  }
  if (LinuxExAdopt(fd) < 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return -1;
  }
  ClearError();
  return fd;
}

namespace {

template <class Result>
Result* ConfinedFile(int fd) {
  if (fd < 0) return nullptr;
  return new posix_file(fd, true);
}

const unsigned short* NameOf(i_dir::iterator* entry) { return entry != nullptr ? entry->FileName() : nullptr; }

Common::WString NameOf(const file_identifier* id) {
  const auto* own = dynamic_cast<const ConfinedIdentifier*>(id);
  return own != nullptr ? Common::Utf8ToWString(own->Name()) : Common::WString();
}

}  // namespace

ri_file* confined_dir::OpenI(const unsigned short* name, bool) { return ConfinedFile<ri_file>(OpenEntry(name, O_RDONLY, 0)); }
ri_file* confined_dir::OpenI(i_dir::iterator* entry, bool shared) { return OpenI(NameOf(entry), shared); }
ri_file* confined_dir::OpenI(const file_identifier* id, bool shared) { return OpenI(NameOf(id).c_str(), shared); }
ro_file* confined_dir::OpenO(const unsigned short* name, bool) { return ConfinedFile<ro_file>(OpenEntry(name, O_WRONLY, 0)); }
ro_file* confined_dir::OpenO(i_dir::iterator* entry, bool shared) { return OpenO(NameOf(entry), shared); }
ro_file* confined_dir::OpenO(const file_identifier* id, bool shared) { return OpenO(NameOf(id).c_str(), shared); }
rio_file* confined_dir::OpenIO(const unsigned short* name, bool) { return ConfinedFile<rio_file>(OpenEntry(name, O_RDWR, 0)); }
rio_file* confined_dir::OpenIO(i_dir::iterator* entry, bool shared) { return OpenIO(NameOf(entry), shared); }
rio_file* confined_dir::OpenIO(const file_identifier* id, bool shared) { return OpenIO(NameOf(id).c_str(), shared); }

rio_file* confined_dir::Create(const unsigned short* name, bool, const file_access_internals* access) {
  int flags = O_RDWR | O_CREAT | O_TRUNC;
  if (access != nullptr && (access->reserved & kFileAccessCreateNew) != 0) flags |= O_EXCL;
  const int mode = access != nullptr ? static_cast<int>(access->unix_mode & 07777) : 0644;
  return ConfinedFile<rio_file>(OpenEntry(name, flags, mode));
}

rio_dir* confined_dir::OpenRelative(const std::string& relative) {
  try {
    auto* dir = new confined_dir(m_root, relative);
    ClearError();
    return dir;
  } catch (const std::bad_alloc&) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
}

rio_dir* confined_dir::OpenDir(const unsigned short* name) {
  const Common::WString shown = Shown(name);
  std::string narrow;
  if (name == nullptr || !ConvertFileNameToAscii(name, narrow)) {
    SetError(NotConfined(COMMON_LOCATION, shown));
    return nullptr;
  }
  if (narrow == ".") {
    // The same folder: its descriptor, when open, is the new object's too.
    rio_dir* same = OpenRelative(m_relative);
    if (same != nullptr && m_descriptor >= 0)
      static_cast<confined_dir*>(same)->m_descriptor = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    return same;
  }
  std::string base = m_relative;
  std::string rest = narrow;
  const std::string rootPath = m_root->path == "/" ? std::string("/") : m_root->path + "/";
  if (!narrow.empty() && narrow[0] == '/') {
    if (narrow + "/" == rootPath) return OpenRelative(std::string());
    if (narrow.compare(0, rootPath.size(), rootPath) != 0) {
      SetError(NotConfined(COMMON_LOCATION, shown));
      return nullptr;
    }
    base.clear();
    rest = narrow.substr(rootPath.size());
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!IsBelow(rest)) {
    SetError(NotConfined(COMMON_LOCATION, base == m_relative ? Common::WString(FullPath()) + shown : shown));
    return nullptr;
  }
  const std::string& joined = rest;
  rio_dir* opened = OpenRelative(base.empty() ? joined : base + "/" + joined);
  const bool fromHere = narrow.empty() || narrow[0] != '/';
  if (opened != nullptr && fromHere && m_descriptor >= 0) {
    auto* child = static_cast<confined_dir*>(opened);
    child->m_start = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    child->m_fromStart = joined;
  }
  return opened;
}

rio_dir* confined_dir::OpenDir(i_dir::iterator* entry) {
  // A link listed here is never opened as a folder.
  if (entry != nullptr && entry->FileType() == FILE_TYPE_SYMLINK) {
    SetError(NotConfined(COMMON_LOCATION, Common::WString(FullPath()) + Shown(entry->FileName())));
    return nullptr;
  }
  return OpenDir(NameOf(entry));
}

rio_dir* confined_dir::OpenDir(const file_identifier* id) { return OpenDir(NameOf(id).c_str()); }

rio_dir* confined_dir::OpenDirOfFile(const unsigned short*& name) {
  if (name == nullptr) {
    SetError(NotConfined(COMMON_LOCATION, Common::WString()));
    return nullptr;
  }
  const unsigned short* last = name;
  for (const unsigned short* at = name; *at != 0; ++at)
    if (*at == '/') last = at + 1;
  if (last == name) {
    rio_dir* same = OpenRelative(m_relative);
    return same;
  }
  Common::WString folder(name, static_cast<std::size_t>(last - name));
  if (folder.size() > 1) folder.pop_back();
  rio_dir* dir = OpenDir(folder.c_str());
  if (dir != nullptr) name = last;
  return dir;
}

i_dir::iterator* confined_dir::GetIterator() {
  const int own = Descriptor();
  if (own < 0) return nullptr;
  const int fd = ::openat(own, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (stream == nullptr) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    if (fd >= 0) (void)::close(fd);  // a folder: nothing to flush
    return nullptr;
  }
  ClearError();
  return new iterator(stream);
}

i_dir::iterator* confined_dir::GetIterator(const unsigned short* name) {
  std::string leaf;
  bool parentOwned = false;
  const int parent = Parent(name, leaf, parentOwned);
  if (parent < 0) return nullptr;
  DescriptorCloser closer(parent, parentOwned);
  struct stat st;
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
    return nullptr;
  }
  std::string target;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlinkat(parent, leaf.c_str(), buffer.data(), buffer.size());
    if (n > 0) target.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  ClearError();
  return new iterator(leaf, st, target);
}

i_dir::iterator* confined_dir::GetIterator(const file_identifier* id) { return GetIterator(NameOf(id).c_str()); }

i_dir::iterator* confined_dir::GetSelfIterator() {
  const int own = Descriptor();
  if (own < 0) return nullptr;
  struct stat st;
  if (::fstat(own, &st) != 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    return nullptr;
  }
  std::string name = m_relative.empty() ? m_root->path : m_relative;
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos && name.size() > 1) name = name.substr(slash + 1);
  ClearError();
  return new iterator(name, st, std::string());
}

const unsigned short* confined_dir::FullPath() {
  if (!m_fullPath) {
    std::string path = m_root->path;
    if (!m_relative.empty()) path += (path == "/" ? "" : "/") + m_relative;
    if (path != "/") path.push_back('/');
    m_fullPath.reset(ConvertFileNameFromASCII(path.c_str()));
  }
  return m_fullPath.get();
}

dir_compare confined_dir::CompareDir(i_dir* other) {
  if (other == nullptr || other->FullPath() == nullptr) return DIR_COMPARE_UNRELATED;
  const Common::WString mine(FullPath());
  const Common::WString theirs(other->FullPath());
  if (mine == theirs) return DIR_COMPARE_SAME;
  if (theirs.size() > mine.size() && theirs.compare(0, mine.size(), mine) == 0) return DIR_COMPARE_INSIDE;
  return DIR_COMPARE_UNRELATED;
}

int confined_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const Common::WString x = NameOf(a), y = NameOf(b);
  return x == y ? 0 : (x < y ? -1 : 1);
}

file_type confined_dir::DriveType() { return FILE_TYPE_LOCAL_DRIVE; }

void confined_dir::GetDriveSize(long long& total, long long& free, long long& available) {
  total = free = available = 0;
  const int own = Descriptor();
  if (own < 0) return;
  struct statfs64 st;
  if (::fstatfs64(own, &st) != 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    return;
  }
  const posix_space::DriveSpace space = posix_space::SpaceOf(st);
  total = space.total;
  free = space.free;
  available = space.available;
  ClearError();
}

bool confined_dir::IsPathSeparator(unsigned short c) const { return c == '/'; }
unsigned short confined_dir::PathSeparator() const { return '/'; }
bool confined_dir::IsNativePath() const { return true; }

// The common form of the changes: resolve the parent, run `call` on it with
// the entry's name, report errno.
#define CONFINED_CHANGE(name, code, text, call)                                                        \
  do {                                                                                                \
    std::string leaf;                                                                                 \
    bool parentOwned = false;                                                                         \
    const int parent = Parent(name, leaf, parentOwned);                                               \
    if (parent < 0) return;                                                                           \
    DescriptorCloser closer(parent, parentOwned);                                                     \
    if ((call) != 0) {                                                                                \
      SetError(ResolutionError(COMMON_LOCATION, ShownBelow(FullPath(), name), code, text,                 \
                               MadeIn{parent, m_root->fd, &m_root->path}));                            \
      return;                                                                                         \
    }                                                                                                 \
    ClearError();                                                                                     \
  } while (false)

void confined_dir::Remove(const unsigned short* name) {
  CONFINED_CHANGE(name, File::kRemoveError, TEXT_FILE_REMOVE_ERROR, ::unlinkat(parent, leaf.c_str(), 0));
}

void confined_dir::RemoveDir(const unsigned short* name) {
  CONFINED_CHANGE(name, File::kRemoveError, TEXT_FILE_REMOVE_ERROR, ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR));
}

void confined_dir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  const mode_t mode = access != nullptr ? static_cast<mode_t>(access->unix_mode & 07777) : 0755;
  CONFINED_CHANGE(name, File::kCreateError, TEXT_FILE_CREATE_ERROR, ::mkdirat(parent, leaf.c_str(), mode));
}

void confined_dir::Rename(const unsigned short* from, const unsigned short* to) {
  std::string fromLeaf, toLeaf;
  bool fromParentOwned = false;
  const int fromParent = Parent(from, fromLeaf, fromParentOwned);
  if (fromParent < 0) return;
  DescriptorCloser fromCloser(fromParent, fromParentOwned);
  bool toParentOwned = false;
  const int toParent = Parent(to, toLeaf, toParentOwned);
  if (toParent < 0) return;
  DescriptorCloser toCloser(toParent, toParentOwned);
  if (::renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str()) != 0) {
    const int error = errno;
    SetError(Common::Error(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR).AddPosixError(error));
    return;
  }
  ClearError();
}

void confined_dir::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  std::string linkLeaf, existingLeaf;
  bool linkParentOwned = false;
  const int linkParent = Parent(name, linkLeaf, linkParentOwned);
  if (linkParent < 0) return;
  DescriptorCloser linkCloser(linkParent, linkParentOwned);
  bool existingParentOwned = false;
  const int existingParent = Parent(existing, existingLeaf, existingParentOwned);
  if (existingParent < 0) return;
  DescriptorCloser existingCloser(existingParent, existingParentOwned);
  // No AT_SYMLINK_FOLLOW: a link at `existing` is linked itself.
  if (::linkat(existingParent, existingLeaf.c_str(), linkParent, linkLeaf.c_str(), 0) != 0) {
    // Both parents were reached beneath the root already: EXDEV here is a
    // link between two file systems, not a way out.
    if (errno == EXDEV) {
      SetError(Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR).AddPosixError(EXDEV));
      return;
    }
    SetError(ResolutionError(COMMON_LOCATION, ShownBelow(FullPath(), name), File::kCreateError,
                             TEXT_FILE_CREATE_ERROR, MadeIn{linkParent, m_root->fd, &m_root->path}));
    return;
  }
  ClearError();
}

void confined_dir::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type,
                                 const file_access_internals*) {
  std::string narrowTarget;
  if (target == nullptr || !ConvertFileNameToAscii(target, narrowTarget)) {
    SetError(Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    return;
  }
  // The link's text is stored as it is; nothing here ever follows it.
  CONFINED_CHANGE(name, File::kCreateError, TEXT_FILE_CREATE_ERROR,
                  ::symlinkat(narrowTarget.c_str(), parent, leaf.c_str()));
}

void confined_dir::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  SetUnixPermissions(name, access != nullptr ? access->unix_mode : 0644);
}

namespace {

// The kernel's own mode change that follows no link (Linux 6.6 on): one
// call where the C library's stand-in opens the entry, looks at it and
// changes it through /proc in four. Any failure is asked again of the C
// library, whose answer is the one given: a kernel without the call, or a
// filter that refuses calls it does not know, changes nothing.
int ChangeModeNoFollow(int parent, const char* leaf, mode_t mode) {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr long kFchmodat2 = 452;
  static std::atomic<bool> missing{false};
  if (!missing.load(std::memory_order_relaxed)) {
    if (::syscall(kFchmodat2, parent, leaf, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  }
#endif
  return ::fchmodat(parent, leaf, mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void confined_dir::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  // The folder itself: its own descriptor names it, no name is resolved.
  if (IsSelf(name)) {
    const int own = Descriptor();
    if (own < 0) return;
    if (::fchmodat(own, ".", static_cast<mode_t>(mode & 07777), 0) != 0)
      SetError(ResolutionError(COMMON_LOCATION, Common::WString(FullPath()), File::kWriteError, TEXT_FILE_WRITE_ERROR));
    else
      ClearError();
    return;
  }
  // fchmodat with AT_SYMLINK_NOFOLLOW refuses a link (EOPNOTSUPP: links
  // keep no mode) instead of changing what it points to; that refusal is
  // "not supported", as on the plain directory, not a failed write.
  std::string leaf;
  bool parentOwned = false;
  const int parent = Parent(name, leaf, parentOwned);
  if (parent < 0) return;
  DescriptorCloser closer(parent, parentOwned);
  if (ChangeModeNoFollow(parent, leaf.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    const bool link = errno == EOPNOTSUPP;
    SetError(ResolutionError(COMMON_LOCATION, Common::WString(FullPath()) + Shown(name),
                             link ? File::kUnsupported : File::kWriteError,
                             link ? TEXT_FILE_UNSUPPORTED : TEXT_FILE_WRITE_ERROR));
    return;
  }
  ClearError();
}

void confined_dir::SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) {
  if (IsSelf(name)) {
    const int own = Descriptor();
    if (own < 0) return;
    if (::fchownat(own, ".", uid, gid, 0) != 0)
      SetError(ResolutionError(COMMON_LOCATION, Common::WString(FullPath()), File::kWriteError, TEXT_FILE_WRITE_ERROR));
    else
      ClearError();
    return;
  }
  CONFINED_CHANGE(name, File::kWriteError, TEXT_FILE_WRITE_ERROR,
                  ::fchownat(parent, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

void confined_dir::CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode,
                                    unsigned int major_, unsigned int minor_) {
  mode_t type = 0;
  if (kind == FILE_TYPE_CHAR_DEVICE) type = S_IFCHR;
  else if (kind == FILE_TYPE_BLOCK_DEVICE) type = S_IFBLK;
  else if (kind == FILE_TYPE_FIFO) type = S_IFIFO;
  else if (kind == FILE_TYPE_SOCKET) type = S_IFSOCK;
  else {
    SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
    return;
  }
  CONFINED_CHANGE(name, File::kCreateError, TEXT_FILE_CREATE_ERROR,
                  ::mknodat(parent, leaf.c_str(), type | static_cast<mode_t>(mode & 07777), makedev(major_, minor_)));
}

void confined_dir::IOCTL(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlSetEntryTimes: {
      auto& times = static_cast<ioctl_set_entry_times&>(request);
      // The folder itself: its own descriptor names it, no name is resolved.
      if (times.name != nullptr && times.name[0] == u'.' && times.name[1] == 0) {
        const int own = Descriptor();
        if (own < 0) return;
        if (SetEntryTimesAt(own, ".", times.access, times.modification) != 0)
          SetError(ResolutionError(COMMON_LOCATION, Common::WString(FullPath()), File::kWriteError, TEXT_FILE_WRITE_ERROR));
        else
          ClearError();
        return;
      }
      CONFINED_CHANGE(times.name, File::kWriteError, TEXT_FILE_WRITE_ERROR,
                      SetEntryTimesAt(parent, leaf.c_str(), times.access, times.modification));
      return;
    }
    case kIoctlSetEntryFlags: {
      auto& flags = static_cast<ioctl_set_entry_flags&>(request);
      flags.refused = 0;
      const int fd = OpenEntry(flags.name, O_RDONLY, 0);
      if (fd < 0) {
        flags.refused = flags.flags & kRestorableInodeFlags;
        return;
      }
      const Common::Error result = SetEntryFlagsOnDescriptor(fd, flags);
      (void)LinuxExClose(fd);  // opened read-only: closing loses nothing
      SetError(result);
      return;
    }
    case kIoctlRenameNoReplace: {
      auto& rename = static_cast<ioctl_rename_no_replace&>(request);
      std::string fromLeaf, toLeaf;
      bool fromParentOwned = false;
      const int fromParent = Parent(rename.from, fromLeaf, fromParentOwned);
      if (fromParent < 0) return;
      DescriptorCloser fromCloser(fromParent, fromParentOwned);
      bool toParentOwned = false;
      const int toParent = Parent(rename.to, toLeaf, toParentOwned);
      if (toParent < 0) return;
      DescriptorCloser toCloser(toParent, toParentOwned);
      if (::renameat2(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        // A file system without the flag says so with EINVAL.
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
          SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED).AddPosixError(error));
        else if (error == EEXIST)
          SetError(Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST).AddPosixError(error));
        else
          SetError(Common::Error(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR).AddPosixError(error));
        return;
      }
      ClearError();
      return;
    }
    case kIoctlGetSystemPartition: {
      auto& answer = static_cast<ioctl_get_system_partition&>(request);
      dev_t device = 0;
      const int own = OwnDevice(device);
      if (own < 0) return;
      // The checked path: the folder's own descriptor, not a name that could
      // be swapped for a link meanwhile.
      const std::string checked = "/proc/self/fd/" + std::to_string(own);
      m_checkedPath.reset(ConvertFileNameFromASCII(checked.c_str()));
      answer.path = m_checkedPath.get();
      answer.device_major = major(device);
      answer.device_minor = minor(device);
      ClearError();
      return;
    }
    case kIoctlFileSystemId: {
      auto& answer = static_cast<ioctl_file_system_id&>(request);
      dev_t device = 0;
      if (OwnDevice(device) < 0) return;
      answer.id = static_cast<unsigned long long>(device);
      ClearError();
      return;
    }
    case kIoctlSyncFileSystem: {
      const int own = Descriptor();
      if (own < 0) return;
      if (::syncfs(own) != 0) {
        SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
        return;
      }
      ClearError();
      return;
    }
    case kIoctlRestoreFile: {
      auto& restore = static_cast<ioctl_restore_file&>(request);
      std::string leaf;
      bool owned = false;
      const int parent = Parent(restore.name, leaf, owned);
      if (parent < 0) return;
      if (owned) (void)::close(parent);  // only the name's check was wanted
      // Everything the restore does goes through this folder's own calls;
      // a name of this folder is reached through its own descriptor.
      Common::Error result = PosixRestoreFile(this, restore.name, restore.params, restore.shown, restore.freshOnly,
                                              restore.freshOnly ? &restore.deferredFlags : nullptr,
                                              owned ? -1 : parent, owned ? nullptr : &m_defaultAcl);
      if (result.Failed() && result.GetCode() != File::kRestoreError)
        result = Common::Error(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR).AddSuberror(result);
      SetError(result);
      return;
    }
    default:
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
  }
}

#undef CONFINED_CHANGE
