#include "linex/fd_table.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <unistd.h>

namespace fd_table_cpp { namespace {

// One bit a descriptor, in pages made as descriptors reach them and kept
// while the library is loaded. No lock: every file a backup reads and a restore writes is opened
// and closed here, by several threads at once, and a lock shared by all of
// them cost more than the open. Zero-initialised, so it works before and
// during static initialisation and at exit.
constexpr unsigned int kPageShift = 14;
constexpr std::size_t kPageBits = std::size_t{1} << kPageShift;
constexpr std::size_t kWordBits = 64;
constexpr std::size_t kPages = (static_cast<std::size_t>(INT_MAX) >> kPageShift) + 1;

struct Page {
  std::atomic<std::uint64_t> words[kPageBits / kWordBits];
};
std::atomic<Page*> g_pages[kPages];

// The page of `fd`, made when `make` (null for a negative descriptor, when
// there is none, or no memory).
Page* PageOf(int fd, bool make) {
  if (fd < 0) return nullptr;
  std::atomic<Page*>& slot = g_pages[static_cast<std::size_t>(fd) >> kPageShift];
  Page* page = slot.load(std::memory_order_acquire);
  if (page || !make) return page;
  Page* fresh = new (std::nothrow) Page();
  if (!fresh) return nullptr;
  if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
  // Another thread made it first.
  delete fresh;
  return page;
}

// At the library's unloading (or the process's exit) the pages that hold no
// open descriptor go; a page with one stays, so that a close made by a later
// destructor still finds it. Nothing runs beside it then.
struct EmptyPagesRelease {
  ~EmptyPagesRelease() {
    for (std::atomic<Page*>& slot : g_pages) {
      Page* page = slot.load(std::memory_order_acquire);
      if (page == nullptr) continue;
      bool empty = true;
      for (const std::atomic<std::uint64_t>& word : page->words) {
        if (word.load(std::memory_order_acquire) != 0) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      slot.store(nullptr, std::memory_order_release);
      delete page;
    }
  }
} g_emptyPagesRelease;

std::atomic<std::uint64_t>& WordOf(Page& page, int fd) {
  return page.words[(static_cast<std::size_t>(fd) & (kPageBits - 1)) / kWordBits];
}

std::uint64_t BitOf(int fd) { return std::uint64_t{1} << (static_cast<unsigned int>(fd) % kWordBits); }

bool Register(int fd) {
  Page* page = PageOf(fd, true);
  if (!page) return false;
  WordOf(*page, fd).fetch_or(BitOf(fd), std::memory_order_acq_rel);
  return true;
}

bool Unregister(int fd) {
  Page* page = PageOf(fd, false);
  return page && (WordOf(*page, fd).fetch_and(~BitOf(fd), std::memory_order_acq_rel) & BitOf(fd)) != 0;
}

bool IsKnown(int fd) {
  Page* page = PageOf(fd, false);
  return page && (WordOf(*page, fd).load(std::memory_order_acquire) & BitOf(fd)) != 0;
}

} }  // namespace fd_table_cpp

int LinuxExOpen(const char* path, int flags, int mode) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  return LinuxExAdopt(fd);
}

int LinuxExAdopt(int fd) {
  if (fd < 0) return -1;
  if (!fd_table_cpp::Register(fd)) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int LinuxExClose(int fd) {
  if (!fd_table_cpp::Unregister(fd)) {
    errno = EBADF;
    return -1;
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
