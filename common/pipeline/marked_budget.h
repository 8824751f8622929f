#pragma once

// A byte budget of blocks for callers that hold blocks of their own while
// they hash them (the clone's hashing writer: archive/buffer_usurer.h). A
// budget charges the capacity of every block it makes until the block is
// destroyed (its owner calls Uncharge then), keeps blocks given back for
// reuse while it is at or below its low mark, and makes a requester wait
// while a new block would take it above its mark: the high one for the
// requester named high priority (nobody at first, so a request of no
// owner gets the high mark), the low one for any other. A request that
// cannot fit under its mark even with nothing else charged is served as
// soon as nothing else is charged, over the mark: waiting longer could
// only wait for room that never appears.
//
// `Block` is any block type with `capacity`, `length` and `offset`
// members; the budget never makes or frees storage itself: Credit's maker
// does, and a block's own destructor gives its capacity back.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Common {

// Blocks of at most this many bytes share the small class, whose blocks all
// have this capacity.
constexpr std::uint32_t kSmallBlockCapacity = 128;
// Every request above the small class and below this gets a block of this
// capacity, so such blocks serve one another's requests.
constexpr std::uint32_t kMediumBlockCapacity = 65536;
// The distance of the marks from the limit, and the least low mark.
constexpr std::uint32_t kBudgetMarkStep = 525312;
// What a request of the default size (all ones) gets.
constexpr std::uint32_t kBudgetDefaultBlock = 65536;

// The capacity a block of `size` requested bytes is charged.
constexpr std::uint64_t BudgetCapacity(std::uint64_t size) {
  if (size <= kSmallBlockCapacity) return kSmallBlockCapacity;
  if (size < kMediumBlockCapacity) return kMediumBlockCapacity;
  return size;
}

constexpr std::uint32_t BudgetLowMarkOf(std::uint32_t limit) {
  if (limit < kBudgetMarkStep) return kBudgetMarkStep;
  const std::uint32_t below = limit - kBudgetMarkStep;
  return below > kBudgetMarkStep ? below : kBudgetMarkStep;
}

constexpr std::uint32_t BudgetHighMarkOf(std::uint32_t limit) {
  const std::uint64_t above = static_cast<std::uint64_t>(limit) + kBudgetMarkStep;
  const std::uint64_t high = above > 2ull * kBudgetMarkStep ? above : 2ull * kBudgetMarkStep;
  return high > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(high);
}

template <class Block>
class MarkedBudget {
 public:
  using Handle = std::unique_ptr<Block>;

  explicit MarkedBudget(std::uint32_t limit) : m_low(BudgetLowMarkOf(limit)), m_high(BudgetHighMarkOf(limit)) {}
  // Frees the cached blocks; every other block must be gone already.
  ~MarkedBudget() { Clear(); }
  MarkedBudget(const MarkedBudget&) = delete;
  MarkedBudget& operator=(const MarkedBudget&) = delete;

  // A block for `size` bytes (kBudgetDefaultBlock for the all-ones size),
  // its length `size` and offset 0: a cached one, or one `make(capacity)`
  // makes once the budget has room for its capacity, waiting until then.
  // Null only when `make` answers null.
  template <class Make>
  Handle Credit(void* owner, std::uint64_t size, Make&& make) {
    const std::uint64_t want = size == UINT64_MAX ? kBudgetDefaultBlock : size;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (Handle block = Reuse(want)) return block;

    const std::uint64_t capacity = BudgetCapacity(want);
    for (;;) {
      // Asked anew after each wait: the requester named may have changed.
      const std::uint64_t mark = owner == m_highPriority ? m_high : m_low;
      if (m_used + capacity <= mark) break;
      if (TryToFreeMemory(lock, capacity, mark)) break;
      // Room that cannot appear is not waited for: alone the request is
      // served over its mark.
      if (m_used == 0) break;
      ++m_waiters;
      const std::uint64_t seen = m_wakeGeneration;
      m_wake.wait(lock, [&] { return m_wakeGeneration != seen; });
      --m_waiters;
      if (Handle block = Reuse(want)) return block;
    }
    m_used += capacity;
    lock.unlock();
    Handle block = make(capacity);
    if (!block) {
      Uncharge(capacity);
      return nullptr;
    }
    block->length = want;
    block->offset = 0;
    return block;
  }

  // Caches a block of this budget while at or below the low mark (the
  // handle is emptied), or leaves it in the handle to be freed.
  void Keep(Handle& block) {
    if (!block) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Above the low mark the budget shrinks: the caller's freeing of the
    // block uncharges it.
    if (m_used > m_low) return;
    CacheOf(block->capacity).push_back(std::move(block));
    WakeAllLocked();
  }

  // A block of `capacity` made by this budget is gone.
  void Uncharge(std::uint64_t capacity) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_used -= capacity <= m_used ? capacity : m_used;
    WakeAllLocked();
  }

  void SetHighPriority(void* owner) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_highPriority = owner;
    WakeAllLocked();
  }

  // Frees every cached block.
  void Clear() {
    // Each cached block uncharges itself, which takes the lock: take them
    // out first.
    std::deque<Handle> big, large, small;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      big.swap(m_big);
      large.swap(m_large);
      small.swap(m_small);
    }
  }

  std::uint32_t LowMark() const noexcept { return m_low; }
  std::uint32_t HighMark() const noexcept { return m_high; }
  // The capacities of the live blocks of this budget, cached ones included.
  std::uint64_t Used() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_used;
  }
  // Blocks kept for reuse in the small and the larger classes.
  std::size_t CachedSmall() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_small.size();
  }
  std::size_t CachedLarge() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_large.size() + m_big.size();
  }
  // Requesters waiting for room at this moment.
  unsigned int Waiters() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiters;
  }

 private:
  void WakeAllLocked() {
    ++m_wakeGeneration;
    m_wake.notify_all();
  }

  // Where a given-back block of this capacity is cached.
  std::deque<Handle>& CacheOf(std::uint64_t capacity) {
    if (capacity <= kSmallBlockCapacity) return m_small;
    return capacity <= kMediumBlockCapacity ? m_large : m_big;
  }

  // A cached block for `want` bytes, ready to hand out, or null; the caller
  // holds the lock.
  Handle Reuse(std::uint64_t want) {
    const auto ready = [want](Handle block) {
      block->length = want;
      block->offset = 0;
      return block;
    };
    // Every block of the small and of the medium class serves any request
    // of its class; only the larger ones are searched.
    if (want <= kSmallBlockCapacity || (want <= kMediumBlockCapacity && !m_large.empty())) {
      std::deque<Handle>& cache = want <= kSmallBlockCapacity ? m_small : m_large;
      if (cache.empty()) return nullptr;
      Handle block = std::move(cache.front());
      cache.pop_front();
      return ready(std::move(block));
    }
    for (auto it = m_big.begin(); it != m_big.end(); ++it) {
      if ((*it)->capacity < want) continue;
      Handle block = std::move(*it);
      m_big.erase(it);
      return ready(std::move(block));
    }
    return nullptr;
  }

  // Frees cached blocks until `need` bytes were freed from one cache, or
  // answers whether `need` fits with both caches empty; the caller holds the
  // lock, which this releases while blocks are destroyed.
  bool TryToFreeMemory(std::unique_lock<std::mutex>& lock, std::uint64_t need, std::uint64_t mark) {
    // The small class, and the larger ones together, each count what they
    // freed on their own.
    using Cache = std::deque<Handle>;
    using Group = std::array<Cache*, 2>;
    const std::array<Group, 2> order = need <= kSmallBlockCapacity
                                           ? std::array<Group, 2>{{{&m_big, &m_large}, {&m_small, nullptr}}}
                                           : std::array<Group, 2>{{{&m_small, nullptr}, {&m_big, &m_large}}};
    for (const Group& group : order) {
      std::uint64_t freed = 0;
      for (Cache* cache : group) {
        while (cache && !cache->empty()) {
          Handle block = std::move(cache->front());
          cache->pop_front();
          freed += block->capacity;
          // Its destructor uncharges it under the lock.
          lock.unlock();
          block.reset();
          lock.lock();
          if (freed >= need) return true;
        }
      }
    }
    return m_used + need <= mark;
  }

  // Cached blocks by class: above the medium capacity (each its own size,
  // searched), the medium capacity (any serves any request up to it) and
  // the small one, so that the usual request takes the first it finds.
  std::deque<Handle> m_big;
  std::deque<Handle> m_large;
  std::deque<Handle> m_small;
  mutable std::mutex m_mutex;
  const std::uint32_t m_low;
  const std::uint32_t m_high;
  // A waiter sleeps until the generation it saw has moved, so that no
  // wake-up is lost to a waiter that came later.
  std::condition_variable m_wake;
  std::uint64_t m_wakeGeneration = 0;
  std::uint64_t m_used = 0;
  void* m_highPriority = nullptr;
  unsigned int m_waiters = 0;
};

}  // namespace Common
