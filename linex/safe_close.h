#pragma once

// The library's own closing calls. They have their own names so that they
// can never stand in for the host's close()/fclose(), and they call the C
// library directly.
//
// With the environment variable KESTROM_SAFE_CLOSE set to a non-empty value
// other than "0" (read once), a close that fails with EBADF (a descriptor
// that was never opened or is already closed) is handed to the bad-close
// handler, which does nothing unless one is installed.

#include <cstdio>

namespace LinuxEx {

// Names of the environment variables of this layer. KESTROM_ERROR_REPORT_FILE
// is reserved for the file through which a child process reports its error;
// nothing reads it yet.
inline constexpr const char kSafeCloseVariable[] = "KESTROM_SAFE_CLOSE";
inline constexpr const char kErrorReportFileVariable[] = "KESTROM_ERROR_REPORT_FILE";

// Same arguments and results as the C library's calls.
int Close(int fd);
int FClose(FILE* stream);
int OpenAt(int dirfd, const char* path, int flags, int mode = 0);

// Switches the descriptor check off for the rest of the process (a child
// that closes inherited descriptors blindly calls this first).
void DisableErrorsOnCloseCheck();
// True while bad closes go to the handler.
bool IsCloseCheckEnabled();

// Called with the descriptor (-1 for a null stream) and errno of a bad close.
using BadCloseHandler = void (*)(int fd, int error);
// Installs the handler (null: none) and returns the previous one. Switches
// the check on when `enable` is true, whatever the environment says.
BadCloseHandler SetBadCloseHandler(BadCloseHandler handler, bool enable = false);

}  // namespace LinuxEx
