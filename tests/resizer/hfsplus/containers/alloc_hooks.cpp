#include "tests/resizer/hfsplus/containers/alloc_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<unsigned long long> g_containerAllocations{0};
std::atomic<long long> g_failCountdown{-1};
std::atomic<bool> g_failureUsed{false};

void* ContainerTestAllocation(std::size_t size) {
  g_containerAllocations.fetch_add(1, std::memory_order_relaxed);
  if (g_failCountdown.load() >= 0 && g_failCountdown.fetch_sub(1) == 0) {
    g_failureUsed = true;
    if (std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace ContainersTest {
void FailAllocationAfter(unsigned long long n) {
  g_failureUsed = false;
  g_failCountdown = static_cast<long long>(n);
}
void StopFailing() { g_failCountdown = -1; }
bool FailureUsed() { return g_failureUsed; }
unsigned long long Allocations() { return g_containerAllocations.load(); }
}  // namespace ContainersTest

// Every unaligned form is replaced, so that each allocation and its release
// meet the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ContainerTestAllocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t size) { return ContainerTestAllocation(size); }
void* operator new[](std::size_t size) { return ContainerTestAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
