#pragma once

// Counts the heap blocks of at least a given size made while a counter is
// alive, so that a test can tell a pipeline that makes its buffers once from
// one that makes them for each chunk. The address-sanitized build counts
// through the sanitizer's allocation hooks; a build without an allocating
// sanitizer puts its own allocation entry points in front of the C
// library's (large_allocations.cpp). The thread sanitizer's interceptors
// allow neither (its hooks miss the C allocation calls), so there nothing
// counts.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KESTROM_ALLOCATION_HOOKS 1
#elif defined(__SANITIZE_THREAD__)
#define KESTROM_NO_ALLOCATION_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROM_ALLOCATION_HOOKS 1
#elif __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTROM_NO_ALLOCATION_COUNT 1
#endif
#endif

namespace LargeAllocations {

inline std::atomic<bool> g_counting{false};
inline std::atomic<std::size_t> g_atLeast{0};
inline std::atomic<unsigned long long> g_count{0};

inline void Note(std::size_t bytes) noexcept {
  if (g_counting.load(std::memory_order_relaxed) && bytes >= g_atLeast.load(std::memory_order_relaxed))
    g_count.fetch_add(1, std::memory_order_relaxed);
}

// Puts the counting in once per process (the hooks cannot be taken out
// again); false in the build that has no way to count.
bool Install();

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
