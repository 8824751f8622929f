#include "tests/resizer/backup/large_allocations.h"

#include <cerrno>
#include <cstdlib>

#if defined(KESTROM_ALLOCATION_HOOKS)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void OnMalloc(const volatile void*, std::size_t bytes) { LargeAllocations::Note(bytes); }
void OnFree(const volatile void*) {}
}  // namespace

bool LargeAllocations::Install() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

#elif defined(KESTROM_NO_ALLOCATION_COUNT)

bool LargeAllocations::Install() { return false; }

#else

// The blocks still come from the C library's own heap, so free,
// malloc_usable_size and the rest of its entry points keep working on them
// unchanged.
extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);
void* __libc_memalign(std::size_t alignment, std::size_t bytes);

void* malloc(std::size_t bytes) noexcept {
  LargeAllocations::Note(bytes);
  return __libc_malloc(bytes);
}

void* calloc(std::size_t count, std::size_t bytes) noexcept {
  if (bytes != 0 && count > static_cast<std::size_t>(-1) / bytes) {
    errno = ENOMEM;
    return nullptr;
  }
  LargeAllocations::Note(count * bytes);
  return __libc_calloc(count, bytes);
}

void* realloc(void* block, std::size_t bytes) noexcept {
  LargeAllocations::Note(bytes);
  return __libc_realloc(block, bytes);
}

void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
  LargeAllocations::Note(bytes);
  return __libc_memalign(alignment, bytes);
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  LargeAllocations::Note(bytes);
  return __libc_memalign(alignment, bytes);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  LargeAllocations::Note(bytes);
  void* made = __libc_memalign(alignment, bytes);
  if (made == nullptr) return ENOMEM;
  *block = made;
  return 0;
}
}

bool LargeAllocations::Install() { return true; }

#endif
