#include "linex/fd_io.h"

#include <cerrno>

#include <unistd.h>

#include <algorithm>

namespace LinuxEx {

namespace fd_io_cpp { namespace {

// The loop every whole transfer shares: `call(at, left, done)` moves bytes
// once, at the descriptor's position or at `done` past a chosen offset.
template <class Byte, class Call>
std::size_t Transfer(Byte* bytes, std::size_t length, Call call) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = call(bytes + done, length - done, done);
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

std::size_t ReadAll(int fd, void* data, std::size_t length) {
  return fd_io_cpp::Transfer(static_cast<char*>(data), length,
                             [fd](char* at, std::size_t left, std::size_t) { return ::read(fd, at, left); });
}

std::size_t WriteAllCount(int fd, const void* data, std::size_t length) {
  return fd_io_cpp::Transfer(static_cast<const char*>(data), length,
                             [fd](const char* at, std::size_t left, std::size_t) { return ::write(fd, at, left); });
}

bool WriteAll(int fd, const void* data, std::size_t length) {
  if (WriteAllCount(fd, data, length) == length) return true;
  if (errno == 0) errno = EIO;  // a write that took nothing
  return false;
}

std::size_t PreadAll(int fd, void* data, std::size_t length, off_t offset) {
  return fd_io_cpp::Transfer(static_cast<char*>(data), length, [fd, offset](char* at, std::size_t left, std::size_t done) {
    return ::pread(fd, at, left, offset + static_cast<off_t>(done));
  });
}

std::size_t PwriteAll(int fd, const void* data, std::size_t length, off_t offset) {
  return fd_io_cpp::Transfer(static_cast<const char*>(data), length,
                             [fd, offset](const char* at, std::size_t left, std::size_t done) {
                               return ::pwrite(fd, at, left, offset + static_cast<off_t>(done));
                             });
}

bool ReadToEnd(int fd, std::string& text, std::size_t limit) {
  char piece[4096];
  while (limit > 0) {
    const std::size_t asked = std::min(sizeof piece, limit);
    const std::size_t got = ReadAll(fd, piece, asked);
    text.append(piece, got);
    limit -= got;
    if (got < asked) return errno == 0;
  }
  return true;
}

}  // namespace LinuxEx
