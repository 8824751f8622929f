#pragma once

// Descriptor-relative file calls. The C library provides them all; these add
// the two argument checks callers rely on and a directory stream opened
// relative to a descriptor.

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// A directory stream on `path` relative to `dirfd` (AT_FDCWD allowed), or
// null with errno. The process's working directory is never touched.
DIR* opendirat(int dirfd, const char* path);

namespace LinuxEx {

// True when the running kernel's release is at least a.b.c.
bool IsVersionOrGreater(unsigned a, unsigned b, unsigned c);
// The same against a given release text such as "6.1.0-18-amd64".
bool IsReleaseAtLeast(const char* release, unsigned a, unsigned b, unsigned c);

// mknodat with a device number that must fit in 32 bits (EINVAL otherwise).
inline int mknodat(int dirfd, const char* path, mode_t mode, unsigned long long device) {
  if (device > 0xFFFFFFFFull) {
    errno = EINVAL;
    return -1;
  }
  return ::mknodat(dirfd, path, mode, static_cast<dev_t>(device));
}

// fchownat accepting only AT_SYMLINK_NOFOLLOW as a flag (EINVAL otherwise).
inline int fchownat(int dirfd, const char* path, uid_t user, gid_t group, int flags) {
  if ((flags & ~AT_SYMLINK_NOFOLLOW) != 0) {
    errno = EINVAL;
    return -1;
  }
  return ::fchownat(dirfd, path, user, group, flags);
}

// utimensat on a path (a null path is EINVAL, never the descriptor itself).
inline int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return ::utimensat(dirfd, path, times, flags);
}

}  // namespace LinuxEx
