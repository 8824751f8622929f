#pragma once

// Descriptors with record locks that behave per descriptor, not per process:
// two descriptors of one file in this process see each other's locks, and
// closing one never drops the locks held through the other. Built on Linux
// open-file-description locks.

#include <fcntl.h>

// Opens `path` (close-on-exec is always added) and registers the descriptor.
// -1 with errno on failure (ENOMEM when the table cannot grow).
int LinuxExOpen(const char* path, int flags, int mode);
// Registers a descriptor the caller opened otherwise (openat, openat2), so
// that it is closed and locked like one of LinuxExOpen. -1 with ENOMEM (the
// descriptor is closed then).
int LinuxExAdopt(int fd);
// Unregisters and closes a descriptor of LinuxExOpen, releasing the locks
// taken through it. -1 with EBADF for a descriptor the table does not know.
int LinuxExClose(int fd);
// F_SETLK or F_SETLKW with origin SEEK_SET (length 0: to the end of the
// file) on a descriptor of LinuxExOpen. -1 with errno: EFAULT (null record),
// EOPNOTSUPP (other origin or command), EINVAL (negative or overflowing
// range), EBADF (unknown descriptor), or the errno of the refused lock.
int LinuxExRangeLock(int fd, int command, struct flock* lock);
