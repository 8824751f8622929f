#include "linex/fd_io.h"

#include <cerrno>

#include <unistd.h>

namespace LinuxEx {

bool WriteAll(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

namespace fd_io_cpp { namespace {

template <class Byte, class Call>
std::size_t Positioned(Byte* bytes, std::size_t length, off_t offset, Call call) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = call(bytes + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      errno = 0;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

} }  // namespace fd_io_cpp

std::size_t PreadAll(int fd, void* data, std::size_t length, off_t offset) {
  return fd_io_cpp::Positioned(static_cast<char*>(data), length, offset,
                               [fd](char* at, std::size_t left, off_t where) { return ::pread(fd, at, left, where); });
}

std::size_t PwriteAll(int fd, const void* data, std::size_t length, off_t offset) {
  return fd_io_cpp::Positioned(static_cast<const char*>(data), length, offset,
                               [fd](const char* at, std::size_t left, off_t where) { return ::pwrite(fd, at, left, where); });
}

}  // namespace LinuxEx
