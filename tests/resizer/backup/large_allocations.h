#pragma once

// Counts the heap blocks of at least a given size made while a counter is
// alive, through the address sanitizer's allocation hooks, so that a test
// can tell a pipeline that makes its buffers once from one that makes them
// for each chunk. Only the sanitized build has the hooks.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KESTROM_COUNTS_ALLOCATIONS 1

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace LargeAllocations {

inline std::atomic<bool> g_counting{false};
inline std::atomic<std::size_t> g_atLeast{0};
inline std::atomic<unsigned long long> g_count{0};

inline void OnMalloc(const volatile void*, std::size_t bytes) {
  if (g_counting.load(std::memory_order_relaxed) && bytes >= g_atLeast.load(std::memory_order_relaxed))
    g_count.fetch_add(1, std::memory_order_relaxed);
}
inline void OnFree(const volatile void*) {}

// The hooks cannot be taken out again: they are put in once per process.
inline bool Install() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

class Counter {
 public:
  explicit Counter(std::size_t atLeast) {
    g_atLeast = atLeast;
    g_count = 0;
    g_counting = true;
  }
  ~Counter() { g_counting = false; }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  unsigned long long Count() const { return g_count.load(); }
};

}  // namespace LargeAllocations
#endif
