#pragma once

// Processor::RefObject: the reference-counted base of every interface object.
//
// A new object starts with count 0; the first owning reference made from it
// (AutoRef, ResultRef, SafeRef, MemberRef) takes the count to 1, so
// `Processor::AutoRef<T> r(new T(...))` hands out a reference owning the one
// count. When the count drops to 0, DeleteRefObject() runs; it deletes the
// object unless a subclass decides otherwise (singletons do).
//
// Objects are allocated with RefObject::operator new: the global allocator,
// memory not cleared, null when out of memory (the new-expression then skips
// the constructor and yields null). Allocating attaches the collector when it
// is not attached.
//
// An object may carry a weak-reference proxy (made by the first WeakRef to
// it); weak references stop yielding the object once its count reached 0.

#include <atomic>
#include <cstddef>

namespace Processor {

class WeakProxy;

class RefObject {
 public:
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  // Placement forms stay usable (tests, in-place construction).
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  // Adds one reference.
  void AddRef() const noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // Adds one reference unless the count already reached 0 (the object is
  // dying or was never referenced); false then.
  bool TryAddRef() const noexcept;
  // Drops one reference; at 0 runs DeleteRefObject().
  void Release() const noexcept;
  unsigned long GetRefCount() const noexcept { return m_refs.load(std::memory_order_acquire); }

  // RefObjects alive in the process (debug aid: leaks and cycles show up as a
  // count that stays above what the caller expects).
  static long GetLiveObjectCount() noexcept;

  // The object's weak-reference proxy, made on first use (null only when it
  // cannot be allocated). The caller gets one reference to it.
  WeakProxy* _GetWeakProxy() const noexcept;

  // Fault injection for tests: the next `count` allocations fail.
  static void _FailNextAllocations(unsigned int count) noexcept;

 protected:
  RefObject() noexcept;
  RefObject(const RefObject&) noexcept;  // the copy starts without references
  RefObject& operator=(const RefObject&) noexcept { return *this; }
  virtual ~RefObject();

  // Runs when the count drops to 0. Default: delete the object.
  virtual void DeleteRefObject() const noexcept;

 private:
  mutable std::atomic<unsigned long> m_refs{0};
  mutable std::atomic<WeakProxy*> m_weak{nullptr};
};

// Shared between an object and its weak references: names the object while
// it lives. Counted on its own; the object holds one reference.
class WeakProxy {
 public:
  WeakProxy(const WeakProxy&) = delete;
  WeakProxy& operator=(const WeakProxy&) = delete;

  void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;
  // The object with one reference added, or null once it is dying or gone.
  const RefObject* LockTarget() noexcept;

 private:
  friend class RefObject;
  explicit WeakProxy(const RefObject* target) noexcept : m_target(target) {}
  ~WeakProxy() = default;
  void ClearTarget() noexcept;
  void Spin() noexcept;
  void Unspin() noexcept { m_spin.clear(std::memory_order_release); }

  std::atomic<unsigned long> m_refs{1};
  std::atomic_flag m_spin = ATOMIC_FLAG_INIT;
  const RefObject* m_target;
};

// Reference-counted base of plain shared objects that are not interfaces.
class RefObjectPublic : public virtual RefObject {
 public:
  RefObjectPublic() noexcept = default;
  ~RefObjectPublic() override = default;
};

}  // namespace Processor
