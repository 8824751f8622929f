#pragma once

// Idle objects kept for the next user, so that steady reading makes none
// per chunk: decompressors, chunk output buffers, archive readers, hash
// item caches. Last in, first out (the one given back last is the warmest),
// at most `most` kept (0: no bound); one given back beyond that is let go
// of. Safe to share between threads.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Common {

template <class T>
class IdlePool {
 public:
  explicit IdlePool(std::size_t most = 0) : m_most(most) {}
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // Moves the object given back last into `out`; false (and `out`
  // untouched) when none is kept.
  bool Take(T& out) {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_idle.empty()) return false;
    out = std::move(m_idle.back());
    m_idle.pop_back();
    return true;
  }
  // Keeps `object` for the next Take. Throws std::bad_alloc when the pool
  // cannot grow; the object is then the caller's still.
  void Give(T&& object) {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_most != 0 && m_idle.size() >= m_most) return;
    m_idle.push_back(std::move(object));
  }
  std::size_t IdleCount() const {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_idle.size();
  }
  // Lets every idle object go (outside the lock, so that one whose
  // destructor gives something back to this pool does not deadlock).
  void Clear() {
    std::vector<T> idle;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      idle.swap(m_idle);
    }
  }

 private:
  const std::size_t m_most;
  mutable std::mutex m_lock;
  std::vector<T> m_idle;
};

// Idle objects as an IdlePool keeps them, split in shards, each behind its
// own lock, for objects taken and given back several times a chunk on
// many threads at once (the readers of a tree of small files take and
// return several compressors a file each, and met on one lock). A thread
// gives back to its own shard and takes from it first, then from the
// others in turn before the caller makes a new one: threads come and go,
// and the pool holds no more objects than were ever out at once.
template <class T, std::size_t kShards = 16>
class ShardedIdlePool {
 public:
  ShardedIdlePool() = default;
  ShardedIdlePool(const ShardedIdlePool&) = delete;
  ShardedIdlePool& operator=(const ShardedIdlePool&) = delete;

  bool Take(T& out) {
    const std::size_t own = OwnShard();
    for (std::size_t i = 0; i < kShards; ++i)
      if (m_shards[(own + i) % kShards].idle.Take(out)) return true;
    return false;
  }
  // Throws std::bad_alloc when the shard cannot grow; the object is then
  // the caller's still.
  void Give(T&& object) { m_shards[OwnShard()].idle.Give(std::move(object)); }
  std::size_t IdleCount() const {
    std::size_t count = 0;
    for (const Shard& shard : m_shards) count += shard.idle.IdleCount();
    return count;
  }

 private:
  struct alignas(64) Shard {
    IdlePool<T> idle;
  };
  static std::size_t OwnShard() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t own = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return own;
  }

  std::array<Shard, kShards> m_shards;
};

}  // namespace Common
