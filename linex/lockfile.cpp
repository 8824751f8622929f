#include "linex/lockfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LinuxEx {

namespace lockfile_cpp { namespace {

// Creates every missing directory above the file `path`.
int MakeParentDirectories(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = path.substr(0, slash);
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

} }  // namespace lockfile_cpp

lnlockhelper::~lnlockhelper() { Unlock(); }

int lnlockhelper::Lock(const std::string& path) {
  Unlock();
  std::string lockPath = path + ".lock";
  if (int e = lockfile_cpp::MakeParentDirectories(lockPath)) return e;
  for (;;) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return errno ? errno : EIO;
    int rc;
    do {
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      return e ? e : EIO;
    }
    // The previous holder removes the file before it releases the lock, so
    // the file we locked may no longer be the one the path names: then try
    // again on the current one.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      char pid[32];
      int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
      if (ftruncate(fd, 0) == 0 && n > 0) {
        ssize_t w = pwrite(fd, pid, static_cast<std::size_t>(n), 0);
        (void)w;  // information only
      }
      m_fd = fd;
      m_lockPath = lockPath;
      return 0;
    }
    ::close(fd);
  }
}

void lnlockhelper::Unlock() {
  if (m_fd < 0) return;
  ::unlink(m_lockPath.c_str());
  ::close(m_fd);
  m_fd = -1;
  m_lockPath.clear();
}

bool MakeTempFolder(const char* pattern, std::string& path) {
  path.clear();
  std::string name(pattern);
  if (!mkdtemp(name.data())) return false;
  path = std::move(name);
  return true;
}

bool MakeTempFile(const char* pattern, std::string& path) {
  path.clear();
  std::string name(pattern);
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  path = std::move(name);
  return true;
}

bool MakeTempNetMountPoint(std::string& path) { return MakeTempFolder("/tmp/.mnt_net_XXXXXX", path); }

}  // namespace LinuxEx
