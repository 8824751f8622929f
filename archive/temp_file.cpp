#include "archive/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "archive/temp_path.h"
#include "common/random.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/posix_file.h"
#include "linex/fd_table.h"

namespace Archive::Utility {

namespace temp_file_cpp { namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::size_t kNameRandomUnits = 8;
constexpr std::size_t kMaxNamePart = 245;
// A private directory is "kestrom-tmp-" and 12 random units, locked
// (flock) by the process that made it for as long as it lives: one that
// nobody locks is a dead process's, whatever its age. The earlier form,
// "kestrom-" and 12 units, was never locked: one of those is taken for a
// dead process's only once it and what it holds have not changed for an
// hour.
// A private directory is "kestrom-tmp-" and 12 random units, locked
// (flock) by the process that made it for as long as it lives: one that
// nobody locks is a dead process's, whatever its age. It is made and locked
// under "kestrom-mk-" and 12 units, a name no sweep looks at, and only then
// renamed into place, so that no sweep ever finds one unlocked while its
// owner lives. The earlier form, "kestrom-" and 12 units, was never locked:
// a living process of an older build cannot be told from a dead one by it,
// so those are never removed here.
constexpr char kPrivatePrefix[] = "kestrom-tmp-";
constexpr char kMakingPrefix[] = "kestrom-mk-";
constexpr std::size_t kDirectoryRandomUnits = 12;
// A directory holds one process's spill files: a few of them.
constexpr std::size_t kMaxLeftoverFiles = 64;
// Tries at a fresh random name when one is taken; more collisions than this
// mean someone plants names faster than chance.
constexpr int kNameTries = 16;

Common::Error CreateFailure(unsigned long long location, int error) {
  Common::Error failure(location, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  failure.AddPosixError(error);
  return failure;
}

std::string RandomUnits(std::size_t count) {
  // A restore names one file a file this way: one read of the kernel's
  // generator serves many names. Only names: after a fork both processes
  // may draw the same units, which exclusive creation turns into one more
  // try, as it does a name taken without kernel randomness at all.
  thread_local unsigned char pool[256];
  thread_local std::size_t used = sizeof pool;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (used == sizeof pool) {
      if (!Randomize(pool, sizeof pool, false)) std::fill(std::begin(pool), std::end(pool), 0);
      used = 0;
    }
    out.push_back(kAlphabet[pool[used++] & 0x1F]);
  }
  return out;
}

// A directory we may keep files in: a real directory (no symlink), ours, and
// closed to everybody else.
bool IsPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// mkdir -p with mode 0700 for what it creates, one component after the
// other; what exists must be a directory (symlinks to one included: the
// callback's directory is the caller's choice).
int MakeParents(const std::string& path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > 0) {
      const std::string prefix = path.substr(0, end);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      } else if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno;
      }
    }
    at = end + 1;
  }
  return 0;
}

// Makes a fresh private directory in `parent`, locked through `lock` (a
// descriptor to keep open while the process lives) before it can be seen
// under its final name; 0 or the errno. Where the file system cannot rename
// without replacing, the directory keeps the name it was made under, which
// no sweep touches.
int MakePrivate(const std::string& parent, std::string& out, int& lock) {
  lock = -1;
  std::string making;
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameTries && error == EEXIST; ++attempt) {
    making = parent + "/" + kMakingPrefix + RandomUnits(kDirectoryRandomUnits);
    error = ::mkdir(making.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (error != 0) return error;
  // The umask may have taken bits away; set exactly 0700 on what was made,
  // through a descriptor that cannot follow a link swapped in meanwhile.
  const int fd = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    (void)::rmdir(making.c_str());
    return error;
  }
  struct stat made {};
  if (::fchmod(fd, 0700) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &made) != 0) {
    error = errno;
    ::close(fd);
    (void)::rmdir(making.c_str());
    return error;
  }
  const auto isMade = [&](const std::string& path) {
    struct stat named {};
    return IsPrivateDirectory(path) && ::lstat(path.c_str(), &named) == 0 && named.st_dev == made.st_dev &&
           named.st_ino == made.st_ino;
  };
  std::string path;
  error = EEXIST;
  for (int attempt = 0; attempt < kNameTries && error == EEXIST; ++attempt) {
    path = parent + "/" + kPrivatePrefix + RandomUnits(kDirectoryRandomUnits);
    error = ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  }
  if (error == EINVAL || error == ENOSYS) {
    path = making;
    error = 0;
  }
  if (error == 0 && !isMade(path)) error = EPERM;
  if (error != 0) {
    ::close(fd);
    if (path != making) (void)::rmdir(making.c_str());
    return error;
  }
  out = path;
  lock = fd;
  return 0;
}

bool IsRandomUnits(const char* text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (text[i] == 0 || std::strchr(kAlphabet, text[i]) == nullptr) return false;
  return true;
}

// A name of a published private directory.
bool IsPrivateName(const char* name) {
  const std::size_t length = std::strlen(name), prefix = sizeof kPrivatePrefix - 1;
  return length == prefix + kDirectoryRandomUnits && std::strncmp(name, kPrivatePrefix, prefix) == 0 &&
         IsRandomUnits(name + prefix, kDirectoryRandomUnits);
}

// A name GenerateTempName makes: 8 random units, "~", a name, "~".
bool IsTemporaryFileName(const char* name) {
  const std::size_t length = std::strlen(name);
  return length >= kNameRandomUnits + 2 && IsRandomUnits(name, kNameRandomUnits) && name[kNameRandomUnits] == '~' &&
         name[length - 1] == '~';
}

// Removes the private directory `name` of `parent` (open as `parentFd`)
// that a process which is gone left behind, with the temporary files in
// it: only a real directory (no link is followed) of this user with mode
// 0700 that no living process locks, holding nothing but regular files of
// this layer's names. Anything else stays as it is.
void RemoveLeftover(int parentFd, const char* name) {
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::vector<std::string> files;
  // The lock stays held until the directory is gone: no process takes a
  // directory of this name for its own, and none that lives left it open.
  bool removable = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                   (st.st_mode & 07777) == 0700 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (removable) {
    const int listFd = ::dup(fd);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
      if (listFd >= 0) ::close(listFd);
      removable = false;
    }
    while (removable && listing != nullptr) {
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) break;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      struct stat file {};
      removable = files.size() < kMaxLeftoverFiles && IsTemporaryFileName(entry->d_name) &&
                  ::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
                  file.st_uid == ::geteuid();
      if (removable) files.emplace_back(entry->d_name);
    }
    if (listing != nullptr) ::closedir(listing);
  }
  if (removable) {
    for (const std::string& file : files) (void)::unlinkat(fd, file.c_str(), 0);
    // Refused unless it is empty now.
    (void)::unlinkat(parentFd, name, AT_REMOVEDIR);
  }
  ::close(fd);
}

// Clears `parent` of the private directories that processes which are gone
// left there (killed ones, and ones that ended without running the
// static destructors), but `own`.
void RemoveLeftovers(const std::string& parent, const std::string& own) {
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return;
  const int listFd = ::dup(parentFd);
  DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) ::close(listFd);
    ::close(parentFd);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing))
    if (IsPrivateName(entry->d_name) && own != entry->d_name) found.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : found) RemoveLeftover(parentFd, name.c_str());
  ::close(parentFd);
}

// The private directories of this process by parent, each locked while
// the process lives; the empty ones are removed again when the process
// ends, and the next process to make one in the same parent removes those
// a process that is gone left there.
class PrivateDirectories {
 public:
  // A child of fork() that ends through exit() runs this too: the
  // directories are its parent's, which may still use them.
  ~PrivateDirectories() {
    if (::getpid() != m_owner) return;
    for (const auto& entry : m_byParent) (void)::rmdir(entry.second.c_str());
    for (const int lock : m_locks) ::close(lock);
  }

  int Get(const std::string& parent, std::string& out) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_byParent.find(parent);
    // Checked again on every use: a private directory that was removed or
    // replaced (by a link, or with other rights) is never used again.
    if (it != m_byParent.end() && IsPrivateDirectory(it->second)) {
      out = it->second;
      return 0;
    }
    if (const int error = MakeParents(parent)) return error;
    const bool first = it == m_byParent.end();
    std::string made;
    int lock = -1;
    if (const int error = MakePrivate(parent, made, lock)) return error;
    // Every lock is kept while the process lives, that of a directory it
    // stopped using too: files made in there may still be open.
    try {
      m_locks.push_back(lock);
      m_byParent[parent] = made;
    } catch (...) {
      if (m_locks.empty() || m_locks.back() != lock) ::close(lock);
      return ENOMEM;
    }
    out = made;
    if (first) RemoveLeftovers(parent, NameOf(made));
    return 0;
  }

 private:
  static std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

  const pid_t m_owner = ::getpid();
  std::mutex m_mutex;
  std::map<std::string, std::string> m_byParent;
  std::vector<int> m_locks;
};

PrivateDirectories& Directories() {
  static PrivateDirectories directories;
  return directories;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0 with the new file, or the errno of the refused creation.
int OpenExclusive(const std::string& path, std::unique_ptr<rio_file>& file) {
  file.reset();
  const int fd = LinuxExOpen(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  try {
    file = std::make_unique<posix_file>(fd, true);
  } catch (...) {
    (void)LinuxExClose(fd);
    (void)::unlink(path.c_str());
    return ENOMEM;
  }
  return 0;
}

} }  // namespace temp_file_cpp

Common::WString GenerateTempName(const Common::WString& path) {
  const std::size_t slash = path.find_last_of(u'/');
  const std::size_t backslash = path.find_last_of(u'\\');
  std::size_t start = 0;
  if (slash != Common::WString::npos) start = slash + 1;
  if (backslash != Common::WString::npos && backslash + 1 > start) start = backslash + 1;
  return path.substr(0, start) + GenerateTempEntryName(path.substr(start));
}

Common::WString GenerateTempEntryName(Common::WString name) {
  // Cut in the bytes of its UTF-8 form, which is what Linux counts a name
  // in (a UTF-16 unit is never more than one of them elsewhere), and never
  // inside a character.
  std::size_t bytes = 0, keep = 0;
  while (keep < name.size()) {
    const unsigned int unit = name[keep];
    const bool pair = unit >= 0xD800 && unit < 0xDC00 && keep + 1 < name.size() && name[keep + 1] >= 0xDC00 &&
                      name[keep + 1] < 0xE000;
    const std::size_t width = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (bytes + width > temp_file_cpp::kMaxNamePart) break;
    bytes += width;
    keep += pair ? 2 : 1;
  }
  name.resize(keep);
  Common::WString out;
  for (char c : temp_file_cpp::RandomUnits(temp_file_cpp::kNameRandomUnits)) out.push_back(static_cast<unsigned char>(c));
  out.push_back(u'~');
  out += name;
  out.push_back(u'~');
  return out;
}

Common::Error PrivateTemporaryDirectory(const std::string& parent, std::string& directory) {
  if (parent.empty()) return temp_file_cpp::CreateFailure(COMMON_LOCATION, ENOENT);
  if (const int error = temp_file_cpp::Directories().Get(parent, directory)) return temp_file_cpp::CreateFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error TemporaryDirectoryFor(const Common::WString& name, std::string& directory) {
  const Common::WString path = CallArchiveGetTempFilePathCallback(name);
  if (path.empty()) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  return PrivateTemporaryDirectory(temp_file_cpp::ParentOf(Common::WStringToUtf8(path)), directory);
}

Common::Error CreateExclusiveFile(const std::string& path, std::unique_ptr<rio_file>& file) {
  const int error = temp_file_cpp::OpenExclusive(path, file);
  return error == 0 ? Common::Error() : temp_file_cpp::CreateFailure(COMMON_LOCATION, error);
}

Common::Error CreateTemporaryFile(const Common::WString& name, std::string& path,
                                  std::unique_ptr<rio_file>& file) {
  path.clear();
  file.reset();
  const Common::WString where = CallArchiveGetTempFilePathCallback(name);
  if (where.empty()) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  const std::string narrow = Common::WStringToUtf8(where);
  std::string directory;
  if (Common::Error error = PrivateTemporaryDirectory(temp_file_cpp::ParentOf(narrow), directory); error.Failed()) return error;
  const std::string fileName = temp_file_cpp::NameOf(narrow);
  int error = EEXIST;
  for (int attempt = 0; attempt < temp_file_cpp::kNameTries && error == EEXIST; ++attempt) {
    const std::string candidate =
        directory + "/" + Common::WStringToUtf8(GenerateTempName(Common::Utf8ToWString(fileName)));
    error = temp_file_cpp::OpenExclusive(candidate, file);
    if (error == 0) path = candidate;
  }
  return error == 0 ? Common::Error() : temp_file_cpp::CreateFailure(COMMON_LOCATION, error);
}

Common::WString MakeUpTemporaryFileName() {
  std::string path;
  std::unique_ptr<rio_file> file;
  Common::Error error = CreateTemporaryFile(Common::ToWString(u"RadavUzid.swapFile.dat"), path, file);
  if (error.Failed()) throw error;
  file.reset();
  return Common::Utf8ToWString(path);
}

}  // namespace Archive::Utility
