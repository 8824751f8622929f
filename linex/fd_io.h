#pragma once

// Whole transfers on a descriptor: a pipe, a socket or a file may take
// fewer bytes than asked, and a signal may break a call off before it moved
// anything, so one write() is never "written".

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace LinuxEx {

// Writes all `length` bytes of `data` to `fd`, going on after short writes
// and EINTR. False on an error (errno tells it; EPIPE when the reader left)
// or a write that took nothing (errno EIO then), with an unknown part of the
// bytes written.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t length);

// Reads or writes `length` bytes at the descriptor's position, going on
// after short transfers and EINTR, and answers the bytes moved: fewer than
// `length` on an error (errno tells it) or where a call moved nothing (the
// end of the file for a read, a file that took no more for a write; errno
// is 0 then).
[[nodiscard]] std::size_t ReadAll(int fd, void* data, std::size_t length);
[[nodiscard]] std::size_t WriteAllCount(int fd, const void* data, std::size_t length);

// Appends what `fd` gives up to its end, `limit` bytes at the most, to
// `text`, going on after EINTR. False on an error (errno tells it), with
// what came before it kept.
[[nodiscard]] bool ReadToEnd(int fd, std::string& text, std::size_t limit);

// Reads or writes `length` bytes at `offset` of `fd`, going on after short
// transfers and EINTR, and answers the bytes moved. Fewer than `length` on
// an error (errno tells it) or where a call moved nothing: the end of the
// file for a read, a file that took no more for a write; errno is 0 then.
[[nodiscard]] std::size_t PreadAll(int fd, void* data, std::size_t length, off_t offset);
[[nodiscard]] std::size_t PwriteAll(int fd, const void* data, std::size_t length, off_t offset);

}  // namespace LinuxEx
