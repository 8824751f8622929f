#include "linex/at_calls.h"

#include "linex/system.h"

#include <sys/utsname.h>

DIR* opendirat(int dirfd, const char* path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = ::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return dir;
}

namespace LinuxEx {

bool IsReleaseAtLeast(const char* release, unsigned a, unsigned b, unsigned c) {
  KernelVersion v{};
  if (!ParseKernelRelease(release, v)) return false;
  if (v.major != a) return v.major > a;
  if (v.minor != b) return v.minor > b;
  return v.patch >= c;
}

bool IsVersionOrGreater(unsigned a, unsigned b, unsigned c) {
  struct utsname u;
  if (uname(&u) != 0) return false;
  return IsReleaseAtLeast(u.release, a, b, c);
}

}  // namespace LinuxEx
