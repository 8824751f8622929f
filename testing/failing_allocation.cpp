#include "testing/failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace failing_allocation_cpp { namespace {

thread_local bool t_failHere = false;
thread_local bool t_arming = false;
thread_local unsigned long long t_round = 0;
thread_local long long t_made = 0;
std::atomic<unsigned long long> g_round{0};
std::atomic<int> g_spared{-1};
std::atomic<unsigned long long> g_failed{0};

bool Fails() {
  if (t_failHere) return true;
  const int spared = g_spared.load(std::memory_order_acquire);
  if (spared < 0 || t_arming) return false;
  const unsigned long long round = g_round.load(std::memory_order_acquire);
  if (t_round != round) {
    t_round = round;
    t_made = 0;
  }
  return t_made++ >= spared;
}

void* Allocate(std::size_t size) {
  if (Fails()) {
    g_failed.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

} }  // namespace failing_allocation_cpp

namespace Testing {

void FailAllocationsHere(bool on) {
  failing_allocation_cpp::g_failed = 0;
  failing_allocation_cpp::t_failHere = on;
}

void FailAllocationsElsewhere(int spared) {
  failing_allocation_cpp::g_failed = 0;
  failing_allocation_cpp::t_arming = spared >= 0;
  failing_allocation_cpp::g_round.fetch_add(1);
  failing_allocation_cpp::g_spared.store(spared, std::memory_order_release);
}

unsigned long long FailedAllocations() { return failing_allocation_cpp::g_failed.load(); }

}  // namespace Testing

// Every unaligned form is replaced, so that each allocation and its release
// meet the same allocator.
void* operator new(std::size_t size) { return failing_allocation_cpp::Allocate(size); }
void* operator new[](std::size_t size) { return failing_allocation_cpp::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return failing_allocation_cpp::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
