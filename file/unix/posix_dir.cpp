#include "file/unix/posix_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file/dir_helpers.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/identifier.h"
#include "file/unix/drive_space.h"
#include "file/unix/posix_file.h"
#include "file/unix/posix_path.h"
#include "linex/at_calls.h"
#include "linex/fd_table.h"

namespace posix_dir_cpp { namespace {

const unsigned short kPosixDirDot[] = {'.', 0};

std::atomic<bool> g_posixDirSigxfszIgnored{false};

// Runs `call(descriptor, rest)` on the descriptor-relative form of `path`.
// -1 with the errno of the split or of the call.
template <class Call>
int PosixDirLongPathCall(const std::string& path, Call call) {
  LongPath split = RepresentLongPath(path.c_str());
  if (split.descriptor == -1) return -1;
  const int result = call(split.descriptor, split.rest.c_str());
  CloseLongPath(split);
  return result;
}

Common::Error PosixDirError(unsigned long long location, unsigned int code,
                            const unsigned short* text) {
  return Common::Error(location, code, text);
}

const char* PosixDirIdentifierKey(const file_identifier* id) {
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  if (!ident) return nullptr;
  return reinterpret_cast<const char*>(ident->Key());
}

std::atomic<int> g_posixDirSharedFolders{0};
// A test hook, for tests only: KESTROM_TEST_LINK_ON_OPEN=PATH>TARGET puts a
// link to TARGET at the full path PATH the moment before that entry is opened
// to be read, after its status was, as another program might. Only a build
// with the tests reads it: a shipped library must not let the environment of
// the host's process remove or make files.
#ifdef KESTROM_FAULT_HOOKS
void PosixDirLinkOnOpenForTests(const std::string& dirPath, const char* name) {
  static const std::string named = [] {
    const char* text = std::getenv("KESTROM_TEST_LINK_ON_OPEN");
    return text != nullptr ? std::string(text) : std::string();
  }();
  const std::size_t cut = named.find('>');
  if (cut == std::string::npos || named.compare(0, cut, (dirPath == "/" ? dirPath : dirPath + "/") + name) != 0) return;
  const std::string path = named.substr(0, cut);
  if (::unlink(path.c_str()) == 0) (void)::symlink(named.c_str() + cut + 1, path.c_str());
}

posix_dir::BeforeEntryOpen PosixDirHookFromEnvironment() {
  const char* text = std::getenv("KESTROM_TEST_LINK_ON_OPEN");
  return text != nullptr && *text != 0 ? &PosixDirLinkOnOpenForTests : nullptr;
}
#else
posix_dir::BeforeEntryOpen PosixDirHookFromEnvironment() { return nullptr; }
#endif

std::atomic<posix_dir::BeforeEntryOpen> g_posixDirBeforeEntryOpen{PosixDirHookFromEnvironment()};

bool PosixDirIsDot(const unsigned short* name) { return name != nullptr && name[0] == '.' && name[1] == 0; }

} }  // namespace posix_dir_cpp

// One open descriptor of a folder (O_PATH: it only anchors look-ups),
// counted against posix_dir::kMostSharedFolders while it lives.
class PosixSharedFolder {
 public:
  // Null when the bound is reached or the folder cannot be opened.
  static std::shared_ptr<PosixSharedFolder> Open(const std::string& path) {
    if (posix_dir_cpp::g_posixDirSharedFolders.fetch_add(1, std::memory_order_relaxed) >= posix_dir::kMostSharedFolders) {
      posix_dir_cpp::g_posixDirSharedFolders.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      posix_dir_cpp::g_posixDirSharedFolders.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    auto folder = std::shared_ptr<PosixSharedFolder>(new (std::nothrow) PosixSharedFolder(fd));
    if (!folder) {
      ::close(fd);
      posix_dir_cpp::g_posixDirSharedFolders.fetch_sub(1, std::memory_order_relaxed);
    }
    return folder;
  }
  ~PosixSharedFolder() {
    ::close(m_fd);
    posix_dir_cpp::g_posixDirSharedFolders.fetch_sub(1, std::memory_order_relaxed);
  }
  PosixSharedFolder(const PosixSharedFolder&) = delete;
  PosixSharedFolder& operator=(const PosixSharedFolder&) = delete;
  int Descriptor() const noexcept { return m_fd; }

 private:
  explicit PosixSharedFolder(int fd) : m_fd(fd) {}
  int m_fd;
};

// --- construction, root ------------------------------------------------------

posix_dir::posix_dir(std::string path) : m_path(std::move(path)) {}

posix_dir::~posix_dir() {
  if (m_notification) DisableNotification();
}

int posix_dir::SharedFolderCount() noexcept {
  return posix_dir_cpp::g_posixDirSharedFolders.load(std::memory_order_relaxed);
}

void posix_dir::SetBeforeEntryOpenForTests(BeforeEntryOpen hook) noexcept {
  posix_dir_cpp::g_posixDirBeforeEntryOpen.store(hook, std::memory_order_relaxed);
}

std::shared_ptr<PosixSharedFolder> posix_dir::ShareFolder() {
  // A copy's own copies share what it shares; a directory on its own opens
  // its folder once, when the first copy is made of it (by then its
  // entries are being read elsewhere).
  if (!m_folderOpened.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> hold(m_folderLock);
    if (!m_folderOpened.load(std::memory_order_relaxed)) {
      if (!m_folder) m_folder = PosixSharedFolder::Open(m_path);
      m_folderOpened.store(true, std::memory_order_release);
    }
  }
  return m_folder;
}

int posix_dir::FolderDescriptor() const noexcept { return m_folder ? m_folder->Descriptor() : -1; }

std::string posix_dir::FolderPrefix() const { return m_path == "/" ? m_path : m_path + "/"; }

posix_dir* OSFiles() {
  static const std::unique_ptr<posix_dir> root = [] {
    char buffer[4096] = {};
    const char* cwd = getcwd(buffer, sizeof(buffer));
    return std::make_unique<posix_dir>(cwd != nullptr && cwd[0] == '/' ? std::string(cwd) : std::string(1, '/'));
  }();
  return root.get();
}

// --- paths --------------------------------------------------------------------

void posix_dir::GetPath(std::string& out, const char* name) {
  // Room for the joined path at once: every entry's every call comes here.
  out.reserve(m_path.size() + 1 + (name ? std::strlen(name) : 0));
  out = m_path;
  GetPosixPath<char>(out, name);
  ClearError();
}

void posix_dir::GetPath(std::string& out, const unsigned short* name) {
  std::unique_ptr<char[]> narrow(ConvertFileNameToASCII(name));
  if (!narrow) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return;
  }
  GetPath(out, narrow.get());
}

void posix_dir::GetPath(std::string& out, const file_identifier* id) {
  const char* key = posix_dir_cpp::PosixDirIdentifierKey(id);
  if (!key) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return;
  }
  GetPath(out, key);
}

void posix_dir::GetPath(std::string& out, i_dir::iterator* it) {
  auto* entry = dynamic_cast<stat_iterator*>(it);
  const char* name = (entry && !entry->IsErrorPending()) ? entry->GetFileName() : nullptr;
  if (!name) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return;
  }
  GetPath(out, name);
}

// --- directories --------------------------------------------------------------

rio_dir* posix_dir::OpenDir(const unsigned short* name) {
  const bool dot = posix_dir_cpp::PosixDirIsDot(name);
  if (dot && m_dotIsSame.load(std::memory_order_acquire)) {
    // A walk copies its folder for every entry it hands on: once "." was
    // found to name this very path, the path is not composed again.
    auto* dir = new posix_dir(m_path);
    ShareFolderWith(*dir);
    dir->m_dotIsSame.store(true, std::memory_order_relaxed);
    ClearError();
    return dir;
  }
  std::string path;
  GetPath(path, name);
  if (IsErrorPending()) return nullptr;
  auto* dir = new posix_dir(std::move(path));
  // The same folder: its entries are looked up through one descriptor, which
  // stays the folder listed even when a path to it changes meanwhile.
  if (dot && dir->m_path == m_path) {
    ShareFolderWith(*dir);
    dir->m_dotIsSame.store(true, std::memory_order_relaxed);
    m_dotIsSame.store(true, std::memory_order_release);
  }
  return dir;
}

rio_dir* posix_dir::OpenDir(i_dir::iterator* entry) {
  std::string path;
  GetPath(path, entry);
  if (IsErrorPending()) return nullptr;
  return new posix_dir(std::move(path));
}

rio_dir* posix_dir::OpenDir(const file_identifier* id) {
  std::string path;
  GetPath(path, id);
  if (IsErrorPending()) return nullptr;
  return new posix_dir(std::move(path));
}

rio_dir* posix_dir::OpenDirOfFile(const unsigned short*& name) {
  if (!name) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  const unsigned short* last = GetLastPosixPathComponent(name);
  if (last == name) return OpenDir(posix_dir_cpp::kPosixDirDot);
  Common::WString prefix(name, last);
  rio_dir* dir = OpenDir(prefix.c_str());
  if (dir) name = last;
  return dir;
}

rio_dir* posix_dir::OpenSpecialDir(file_type kind) {
  switch (kind) {
    case FILE_TYPE_COMMON_APPDATA:
      ClearError();
      return new posix_dir("/var/lib");
    case FILE_TYPE_USER_APPDATA:
    case FILE_TYPE_USER_LOCAL_APPDATA: {
      const char* home = std::getenv("HOME");
      if (!home || home[0] != '/') {
        SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
        return nullptr;
      }
      // Normalised like any composed path: no trailing "/" but for the root.
      std::string path("/");
      GetPosixPath<char>(path, home);
      ClearError();
      return new posix_dir(std::move(path));
    }
    case FILE_TYPE_TEMP:
      ClearError();
      return new posix_dir("/tmp");
    default:
      SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return nullptr;
  }
}

const unsigned short* posix_dir::FullPath() {
  if (!m_fullPath) {
    std::string text = m_path;
    if (text != "/") text.push_back('/');
    m_fullPath.reset(ConvertFileNameFromASCII(text.c_str()));
  }
  return m_fullPath.get();
}

dir_compare posix_dir::CompareDir(i_dir* other) {
  if (!other) return DIR_COMPARE_UNRELATED;
  if (other == static_cast<i_dir*>(this)) return DIR_COMPARE_SAME;
  auto* local = dynamic_cast<posix_dir*>(other);
  if (!local) return DIR_COMPARE_UNRELATED;
  return ComparePosixPaths<char>(m_path, local->m_path);
}

int posix_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const char* ka = posix_dir_cpp::PosixDirIdentifierKey(a);
  const char* kb = posix_dir_cpp::PosixDirIdentifierKey(b);
  if (!ka || !kb) return (ka ? 1 : 0) - (kb ? 1 : 0);
  return std::strcmp(ka, kb);
}

file_type posix_dir::DriveType() { return FILE_TYPE_LOCAL_DRIVE; }

void posix_dir::GetDriveSize(long long& total, long long& free, long long& available) {
  struct statfs64 info;
  if (statfs64(m_path.c_str(), &info) != 0) {
    total = free = available = 0;
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    return;
  }
  const posix_space::DriveSpace space = posix_space::SpaceOf(info);
  total = space.total;
  free = space.free;
  available = space.available;
  ClearError();
}

bool posix_dir::IsPathSeparator(unsigned short c) const { return c == '/'; }
unsigned short posix_dir::PathSeparator() const { return '/'; }
bool posix_dir::IsNativePath() const { return true; }

// --- opening files --------------------------------------------------------------

posix_file* posix_dir::Open(const std::string& path, int flags, bool shared, int mode) {
  bool truncateLater = false;
  if (!shared && (flags & O_TRUNC)) {
    // A file that another holder has locked must be left as it is: truncate
    // only once the lock is ours.
    flags &= ~O_TRUNC;
    truncateLater = true;
  }
  const int access = flags & O_ACCMODE;
  const bool writing = access == O_WRONLY || access == O_RDWR;
  if (writing && !posix_dir_cpp::g_posixDirSigxfszIgnored.load(std::memory_order_relaxed)) {
    // A write past the file-size limit then fails with EFBIG (a short write)
    // instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    posix_dir_cpp::g_posixDirSigxfszIgnored.store(true, std::memory_order_relaxed);
  }
  // LinuxExOpen opens with O_CLOEXEC, so no child ever inherits the descriptor.
  int fd = LinuxExOpen(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENAMETOOLONG)
    fd = posix_dir_cpp::PosixDirLongPathCall(
        path, [flags, mode](int at, const char* rest) { return LinuxExAdopt(::openat(at, rest, flags | O_CLOEXEC, mode)); });
  return FinishOpen(fd, writing, shared, truncateLater);
}

posix_file* posix_dir::OpenReadOnlyAt(int folder, const char* name, int flags, bool shared) {
  return FinishOpen(LinuxExAdopt(::openat(folder, name, (flags & ~(O_ACCMODE | O_TRUNC | O_CREAT)) | O_RDONLY | O_CLOEXEC)),
                    false, shared, false);
}

posix_file* posix_dir::FinishOpen(int fd, bool writing, bool shared, bool truncateLater) {
  if (fd < 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  if (!shared) {
    Common::Error lock = DoLockFileHandle(true, fd, writing, false, 0, 0);
    if (lock.Failed()) {
      Common::Error error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
      error.AddSuberror(lock);
      SetError(error);
      (void)LinuxExClose(fd);
      return nullptr;
    }
  }
  posix_file* file = new (std::nothrow) posix_file(fd, shared);
  if (!file) {
    (void)LinuxExClose(fd);
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  if (truncateLater) {
    file->Truncate(0);
    if (file->IsErrorPending()) {
      Common::Error error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
      error.AddSuberror(file->GetError());
      SetError(error);
      delete file;
      return nullptr;
    }
  }
  ClearError();
  return file;
}

ri_file* posix_dir::OpenI(const unsigned short* name, bool shared) {
  return OpenByKey(name, O_RDONLY, shared);
}

ri_file* posix_dir::OpenI(i_dir::iterator* entry, bool shared) {
  auto* statted = dynamic_cast<stat_iterator*>(entry);
  const char* name = statted != nullptr && !statted->IsErrorPending() && statted->StatusSaysNotLink()
                         ? statted->GetFileName()
                         : nullptr;
  // An entry read as a link (or not read at all) is opened as it always was.
  if (name == nullptr) return OpenByKey(entry, O_RDONLY, shared);
  if (const BeforeEntryOpen hook = posix_dir_cpp::g_posixDirBeforeEntryOpen.load(std::memory_order_relaxed))
    hook(m_path, name);
  // What the folder's listing found may have been replaced since: a FIFO
  // at the name would hold a blocking open until a writer came (no cancel
  // ends that wait), and a device would read without end. Opened without
  // waiting, the entry is read only while it is still a file; otherwise
  // it is gone from its name.
  const int folder = FolderDescriptor();
  posix_file* file = folder >= 0 && std::strchr(name, '/') == nullptr
                         ? OpenReadOnlyAt(folder, name, O_NOFOLLOW | O_NONBLOCK, shared)
                         : OpenByKey(entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, shared);
  if (file == nullptr) return nullptr;
  struct stat listed {}, opened {};
  const int fd = file->Descriptor();
  if (statted->RegularStatus(listed) && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
    delete file;
    errno = ESTALE;
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

ri_file* posix_dir::OpenI(const file_identifier* id, bool shared) {
  return OpenByKey(id, O_RDONLY, shared);
}

ro_file* posix_dir::OpenO(const unsigned short* name, bool shared) {
  return OpenByKey(name, O_WRONLY, shared);
}

ro_file* posix_dir::OpenO(i_dir::iterator* entry, bool shared) {
  return OpenByKey(entry, O_WRONLY, shared);
}

ro_file* posix_dir::OpenO(const file_identifier* id, bool shared) {
  return OpenByKey(id, O_WRONLY, shared);
}

rio_file* posix_dir::OpenIO(const unsigned short* name, bool shared) {
  return OpenByKey(name, O_RDWR, shared);
}

rio_file* posix_dir::OpenIO(i_dir::iterator* entry, bool shared) {
  return OpenByKey(entry, O_RDWR, shared);
}

rio_file* posix_dir::OpenIO(const file_identifier* id, bool shared) {
  return OpenByKey(id, O_RDWR, shared);
}

rio_file* posix_dir::Create(const unsigned short* name, bool shared,
                            const file_access_internals* access) {
  std::string path;
  GetPath(path, name);
  if (IsErrorPending()) return nullptr;
  const int mode = access ? static_cast<int>(access->unix_mode) : 0644;
  const bool fresh = access != nullptr && (access->reserved & kFileAccessCreateNew) != 0;
  posix_file* file = Open(path, O_RDWR | O_CREAT | (fresh ? O_EXCL : O_TRUNC), shared, mode);
  // A name that is taken stays kAlreadyExist: the caller must not take it
  // for a failure to create.
  if (!file && PeekError().GetCode() == File::kAlreadyExist) return nullptr;
  if (!file && PeekError().GetCode() == File::kOpenError) {
    Common::Error error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    error.AddSuberror(GetError());
    SetError(error);
  }
  return file;
}

// --- changes ------------------------------------------------------------------

void posix_dir::Remove(const unsigned short* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
    return;
  }
  if (unlink(path.c_str()) == 0 ||
      (errno == ENAMETOOLONG &&
       posix_dir_cpp::PosixDirLongPathCall(path, [](int fd, const char* rest) { return unlinkat(fd, rest, 0); }) == 0)) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
}

void posix_dir::RemoveDir(const unsigned short* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
    return;
  }
  // A folder made below PATH_MAX's reach (CreateDir falls back the same
  // way) must be removable again, or a rollback leaves it behind.
  if (rmdir(path.c_str()) == 0 ||
      (errno == ENAMETOOLONG &&
       posix_dir_cpp::PosixDirLongPathCall(path, [](int fd, const char* rest) { return unlinkat(fd, rest, AT_REMOVEDIR); }) == 0)) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
}

void posix_dir::Rename(const unsigned short* from, const unsigned short* to) {
  std::string source;
  std::string target;
  GetPath(source, from);
  if (!source.empty()) GetPath(target, to);
  if (source.empty() || target.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
    return;
  }
  if (rename(source.c_str(), target.c_str()) == 0) {
    ClearError();
    return;
  }
  if (errno == ENAMETOOLONG) {
    LongPath a = RepresentLongPath(source.c_str());
    if (a.descriptor != -1) {
      LongPath b = RepresentLongPath(target.c_str());
      if (b.descriptor != -1) {
        const int result = renameat(a.descriptor, a.rest.c_str(), b.descriptor, b.rest.c_str());
        CloseLongPath(b);
        CloseLongPath(a);
        if (result == 0) {
          ClearError();
          return;
        }
      } else {
        CloseLongPath(a);
      }
    }
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
}

void posix_dir::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  std::string link;
  std::string target;
  GetPath(link, name);
  if (!link.empty()) GetPath(target, existing);
  if (link.empty() || target.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    return;
  }
  if (::link(target.c_str(), link.c_str()) == 0) {
    ClearError();
    return;
  }
  if (errno == ENAMETOOLONG) {
    LongPath a = RepresentLongPath(target.c_str());
    if (a.descriptor != -1) {
      LongPath b = RepresentLongPath(link.c_str());
      if (b.descriptor != -1) {
        const int result = linkat(a.descriptor, a.rest.c_str(), b.descriptor, b.rest.c_str(), 0);
        CloseLongPath(b);
        CloseLongPath(a);
        if (result == 0) {
          ClearError();
          return;
        }
      } else {
        CloseLongPath(a);
      }
    }
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
}

void posix_dir::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type,
                              const file_access_internals*) {
  std::string path;
  GetPath(path, name);
  std::string text;
  if (path.empty() || !target || !ConvertFileNameToAscii(target, text)) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    return;
  }
  if (symlink(text.c_str(), path.c_str()) == 0 ||
      (errno == ENAMETOOLONG &&
       posix_dir_cpp::PosixDirLongPathCall(path, [&text](int fd, const char* rest) {
         return symlinkat(text.c_str(), fd, rest);
       }) == 0)) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
}

void posix_dir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    return;
  }
  const mode_t mode = access ? static_cast<mode_t>(access->unix_mode) : 0755;
  if (mkdir(path.c_str(), mode) == 0 ||
      (errno == ENAMETOOLONG &&
       posix_dir_cpp::PosixDirLongPathCall(path, [mode](int fd, const char* rest) {
         return mkdirat(fd, rest, mode);
       }) == 0)) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
}

void posix_dir::CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode,
                                 unsigned int major, unsigned int minor) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    return;
  }
  mode_t type = 0;
  switch (kind) {
    case FILE_TYPE_REGULAR: type = S_IFREG; break;
    case FILE_TYPE_CHAR_DEVICE: type = S_IFCHR; break;
    case FILE_TYPE_BLOCK_DEVICE: type = S_IFBLK; break;
    case FILE_TYPE_FIFO: type = S_IFIFO; break;
    case FILE_TYPE_SOCKET: type = S_IFSOCK; break;
    default:
      SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
      return;
  }
  const mode_t word = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | type;
  const dev_t device = makedev(major, minor);
  if (mknod(path.c_str(), word, device) == 0 ||
      (errno == ENAMETOOLONG &&
       posix_dir_cpp::PosixDirLongPathCall(path, [word, device](int fd, const char* rest) {
         return LinuxEx::mknodat(fd, rest, word, static_cast<unsigned long long>(device));
       }) == 0)) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
}

void posix_dir::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return;
  }
  struct stat st;
  bool longPath = false;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENAMETOOLONG ||
        posix_dir_cpp::PosixDirLongPathCall(path, [&st](int fd, const char* rest) {
          return fstatat(fd, rest, &st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    longPath = true;
  }
  if (S_ISLNK(st.st_mode)) {
    if (_lchmod(path.c_str(), mode) != 0) {
      SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    ClearError();
    return;
  }
  // The change must land on the entry that was just examined: a symbolic link
  // swapped in meanwhile is not followed (the call then refuses, as for a
  // link), so restoring into a hostile tree cannot open up a file elsewhere.
  const mode_t bits = static_cast<mode_t>(mode);
  const auto change = [bits](int fd, const char* rest) {
    return fchmodat(fd, rest, bits, AT_SYMLINK_NOFOLLOW);
  };
  const bool done = (!longPath && change(AT_FDCWD, path.c_str()) == 0) ||
                    ((longPath || errno == ENAMETOOLONG) && posix_dir_cpp::PosixDirLongPathCall(path, change) == 0);
  if (done) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
}

void posix_dir::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  if (!access) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return;
  }
  SetUnixPermissions(name, access->unix_mode);
}

void posix_dir::SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(posix_dir_cpp::PosixDirError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return;
  }
  if (lchown(path.c_str(), uid, gid) == 0 ||
      (errno == ENAMETOOLONG &&
       posix_dir_cpp::PosixDirLongPathCall(path, [uid, gid](int fd, const char* rest) {
         return LinuxEx::fchownat(fd, rest, uid, gid, AT_SYMLINK_NOFOLLOW);
       }) == 0)) {
    ClearError();
    return;
  }
  SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
}
