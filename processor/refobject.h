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

#include <atomic>
#include <cstddef>

namespace Processor {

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
};

// Reference-counted base of plain shared objects that are not interfaces.
class RefObjectPublic : public virtual RefObject {
 public:
  RefObjectPublic() noexcept = default;
  ~RefObjectPublic() override = default;
};

}  // namespace Processor
