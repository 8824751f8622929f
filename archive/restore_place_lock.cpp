#include "archive/restore_place_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace restore_place_lock_cpp { namespace {

// Far more than any real tree is deep: only a loop of ".." that never
// reaches the root (none on Linux) could go on.
constexpr int kMostLevels = 4096;
constexpr auto kRetryEvery = std::chrono::milliseconds(50);

int OpenFolder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The nearest folder at or above `path` that can be opened (a target the
// host has not made yet, or one a failed restore took away again).
int NearestFolder(std::string path) {
  while (!path.empty()) {
    const int fd = OpenFolder(path);
    if (fd >= 0) return fd;
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return OpenFolder(".");
    path.resize(slash == 0 ? 1 : slash);
  }
  return -1;
}

} }  // namespace restore_place_lock_cpp

bool RestorePlaceLock::TryAll(const std::vector<std::string>& places, std::string& busy) {
  using namespace restore_place_lock_cpp;
  // One open folder and lock each, by inode: two locks of one process on
  // two openings of a folder would exclude each other. Exclusive wins.
  struct Wanted {
    int fd;
    bool exclusive;
    std::string place;
  };
  std::map<std::pair<dev_t, ino_t>, Wanted> wanted;
  // Takes `fd` into `wanted` (or closes it, as a second opening of a
  // folder already there); the folder's inode in `key`.
  const auto want = [&](int fd, bool exclusive, const std::string& place, std::pair<dev_t, ino_t>& key) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    key = {st.st_dev, st.st_ino};
    auto [at, fresh] = wanted.emplace(key, Wanted{fd, exclusive, place});
    if (!fresh) {
      ::close(fd);
      if (exclusive && !at->second.exclusive) at->second = Wanted{at->second.fd, true, place};
    }
    return true;
  };
  for (const std::string& place : places) {
    const int fd = NearestFolder(place);
    std::pair<dev_t, ino_t> below;
    if (fd < 0 || !want(fd, true, place, below)) continue;
    for (int level = 0; level < kMostLevels; ++level) {
      const int up = ::openat(wanted[below].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) break;
      struct stat st {};
      if (::fstat(up, &st) != 0 || std::pair<dev_t, ino_t>{st.st_dev, st.st_ino} == below) {
        ::close(up);  // the root is its own parent
        break;
      }
      if (!want(up, false, place, below)) break;
    }
  }
  bool all = true;
  for (auto& [key, lock] : wanted) {
    if (all && ::flock(lock.fd, (lock.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      // A lock the file system does not keep (some network ones) keeps
      // nobody out: the restore goes on as it would without.
      if (errno == EWOULDBLOCK) {
        all = false;
        busy = lock.place;
      }
    }
    m_fds.push_back(lock.fd);
  }
  if (!all) Release();
  return all;
}

Common::Error RestorePlaceLock::Acquire(const std::vector<std::string>& places,
                                        const std::function<void(const std::string&)>& waiting,
                                        const std::function<bool()>& canceled) {
  Release();
  bool told = false;
  for (;;) {
    std::string busy;
    if (TryAll(places, busy)) return Common::Error();
    if (!told && waiting) waiting(busy);
    told = true;
    if (canceled && canceled()) return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
    std::this_thread::sleep_for(restore_place_lock_cpp::kRetryEvery);
  }
}

void RestorePlaceLock::Release() {
  for (const int fd : m_fds) ::close(fd);
  m_fds.clear();
}

}  // namespace Archive
