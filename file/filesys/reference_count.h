#pragma once

// ReferenceCount: the shared base of mount handlers, directory objects and
// block caches. It only counts; what happens at zero is each class's own
// business (a directory object becomes evictable, a handler is released
// through the partition-id map, a cache leaves the cache map).

#include <atomic>

class ReferenceCount {
 public:
  ReferenceCount() = default;
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;
  virtual ~ReferenceCount();

  // Both answer the count after the change.
  unsigned long long AddRef() noexcept { return m_count.fetch_add(1, std::memory_order_acq_rel) + 1; }
  unsigned long long DecRef() noexcept { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  unsigned long long RefCount() const noexcept { return m_count.load(std::memory_order_acquire); }

 private:
  std::atomic<unsigned long long> m_count{0};
};

// The links that put an object of type T on an intrusive doubly linked list.
// The owner keeps a sentinel (an LRUList<T> of its own whose links point at
// itself when the list is empty); nothing here locks.
template <class T>
class LRUList {
 public:
  LRUList() noexcept : m_next(this), m_prev(this) {}
  LRUList(const LRUList&) = delete;
  LRUList& operator=(const LRUList&) = delete;

  bool Linked() const noexcept { return m_next != this; }
  // Puts this node just before `sentinel` (the most recent end).
  void LinkBefore(LRUList* sentinel) noexcept {
    m_prev = sentinel->m_prev;
    m_next = sentinel;
    sentinel->m_prev->m_next = this;
    sentinel->m_prev = this;
  }
  void Unlink() noexcept {
    m_prev->m_next = m_next;
    m_next->m_prev = m_prev;
    m_next = m_prev = this;
  }
  LRUList* NextLink() const noexcept { return m_next; }
  LRUList* PrevLink() const noexcept { return m_prev; }
  // The object of a node that is not the sentinel.
  T* Object() noexcept { return static_cast<T*>(this); }

 private:
  LRUList* m_next;
  LRUList* m_prev;
};
