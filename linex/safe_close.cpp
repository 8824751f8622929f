#include "linex/safe_close.h"

#include "common/env.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace LinuxEx {

namespace safe_close_cpp { namespace {

std::atomic<int> g_checkState{-1};  // -1 not read yet, 0 off, 1 on
std::atomic<BadCloseHandler> g_handler{nullptr};

bool CheckEnabled() {
  int state = g_checkState.load(std::memory_order_acquire);
  if (state < 0) {
    const std::string value = Common::GetEnvVariable(kSafeCloseVariable);
    int fromEnv = (!value.empty() && value != "0") ? 1 : 0;
    int expected = -1;
    g_checkState.compare_exchange_strong(expected, fromEnv, std::memory_order_acq_rel);
    state = g_checkState.load(std::memory_order_acquire);
  }
  return state == 1;
}

void ReportBadClose(int fd, int error) {
  if (!CheckEnabled()) return;
  BadCloseHandler handler = g_handler.load(std::memory_order_acquire);
  if (handler) handler(fd, error);
}

} }  // namespace safe_close_cpp

int Close(int fd) {
  int rc = ::close(fd);
  if (rc != 0 && errno == EBADF) {
    int saved = errno;
    safe_close_cpp::ReportBadClose(fd, saved);
    errno = saved;
  }
  return rc;
}

int FClose(FILE* stream) {
  if (!stream) {
    safe_close_cpp::ReportBadClose(-1, EBADF);
    errno = EBADF;
    return EOF;
  }
  int rc = std::fclose(stream);
  if (rc != 0 && errno == EBADF) {
    int saved = errno;
    safe_close_cpp::ReportBadClose(-1, saved);
    errno = saved;
  }
  return rc;
}

int OpenAt(int dirfd, const char* path, int flags, int mode) {
  return ::openat(dirfd, path, flags, mode);
}

void DisableErrorsOnCloseCheck() { safe_close_cpp::g_checkState.store(0, std::memory_order_release); }

bool IsCloseCheckEnabled() { return safe_close_cpp::CheckEnabled(); }

BadCloseHandler SetBadCloseHandler(BadCloseHandler handler, bool enable) {
  if (enable) safe_close_cpp::g_checkState.store(1, std::memory_order_release);
  return safe_close_cpp::g_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace LinuxEx
