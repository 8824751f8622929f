#pragma once

// Whole transfers on a descriptor: a pipe, a socket or a file may take
// fewer bytes than asked, and a signal may break a call off before it moved
// anything, so one write() is never "written".

#include <cstddef>

namespace LinuxEx {

// Writes all `length` bytes of `data` to `fd`, going on after short writes
// and EINTR. False on an error (errno tells it; EPIPE when the reader left)
// or a write that took nothing (errno EIO then), with an unknown part of the
// bytes written.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t length);

}  // namespace LinuxEx
