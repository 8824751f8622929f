#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

bool Randomize(void* buffer, unsigned int size, bool strong) {
  (void)strong;
  if (size == 0) return true;
  if (buffer == nullptr) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
