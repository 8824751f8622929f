#pragma once

// Idle objects kept for the next user, so that steady reading makes none
// per chunk: decompressors, chunk output buffers, archive readers, hash
// item caches. Last in, first out (the one given back last is the warmest),
// at most `most` kept (0: no bound); one given back beyond that is let go
// of. Safe to share between threads.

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

}  // namespace Common
