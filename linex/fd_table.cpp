#include "linex/fd_table.h"

#include "common/sync.h"

#include <cerrno>
#include <climits>
#include <new>
#include <set>
#include <unistd.h>

namespace fd_table_cpp { namespace {

Common::StaticMutex g_fdTableLock;
std::set<int>* g_fdTable = nullptr;  // under g_fdTableLock; never freed

bool IsKnown(int fd) {
  Common::ScopedLock<Common::StaticMutex> guard(g_fdTableLock);
  return g_fdTable && g_fdTable->count(fd) != 0;
}

} }  // namespace fd_table_cpp

int LinuxExOpen(const char* path, int flags, int mode) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  Common::ScopedLock<Common::StaticMutex> guard(fd_table_cpp::g_fdTableLock);
  try {
    if (!fd_table_cpp::g_fdTable) fd_table_cpp::g_fdTable = new std::set<int>;
    fd_table_cpp::g_fdTable->insert(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int LinuxExAdopt(int fd) {
  if (fd < 0) return -1;
  Common::ScopedLock<Common::StaticMutex> guard(fd_table_cpp::g_fdTableLock);
  try {
    if (!fd_table_cpp::g_fdTable) fd_table_cpp::g_fdTable = new std::set<int>;
    fd_table_cpp::g_fdTable->insert(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int LinuxExClose(int fd) {
  {
    Common::ScopedLock<Common::StaticMutex> guard(fd_table_cpp::g_fdTableLock);
    if (!fd_table_cpp::g_fdTable || fd_table_cpp::g_fdTable->erase(fd) == 0) {
      errno = EBADF;
      return -1;
    }
  }
  // The open file description is ours alone, so closing it releases exactly
  // the locks taken through this descriptor.
  return ::close(fd);
}

int LinuxExRangeLock(int fd, int command, struct flock* lock) {
  if (!lock) {
    errno = EFAULT;
    return -1;
  }
  if (lock->l_whence != SEEK_SET || (command != F_SETLK && command != F_SETLKW)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (lock->l_start < 0 || lock->l_len < 0 ||
      (lock->l_len > 0 && lock->l_start > LLONG_MAX - lock->l_len)) {
    errno = EINVAL;
    return -1;
  }
  if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK && lock->l_type != F_UNLCK) {
    errno = EINVAL;
    return -1;
  }
  if (!fd_table_cpp::IsKnown(fd)) {
    errno = EBADF;
    return -1;
  }
  struct flock ofd = *lock;
  ofd.l_pid = 0;
  int ofdCommand = command == F_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK;
  for (;;) {
    if (fcntl(fd, ofdCommand, &ofd) == 0) return 0;
    if (errno != EINTR || command != F_SETLKW) return -1;
  }
}
