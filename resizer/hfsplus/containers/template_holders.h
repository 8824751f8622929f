#pragma once

// The four building blocks of the HFS+ bounded-memory containers: an owning
// holder of one object, a fixed array with one element in transit (the
// carry), a buffer of slots whose elements never move, and a block of raw
// equal-sized byte slots. Each takes its storage once, at construction, and
// never grows; growth happens one level up, in the pools (pool.h).
//
// Elements live in raw, zero-filled storage and are constructed in place, so
// a free slot always reads as zero bytes. These classes never run an
// element's destructor; the pools that own value elements do (DataPool).
// Elements are shifted as bytes only when their type is trivially copyable;
// any other type is relocated by its move constructor.
//
// Every failure is the internal error 0x70001 with one of the texts below; a
// failed allocation is resizer::NotEnoughMemory (0x70002).

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"

namespace resizer::hfsplus {

inline constexpr const char kBufferHasNoFreeSpace[] = "Internal error: Buffer has no free space";
inline constexpr const char kPointerHasNullValue[] = "Internal error: Pointer has NULL value";
inline constexpr const char kIndexOutOfOrder[] = "Internal error: Index of the array item is out of order";
inline constexpr const char kCannotConstructObject[] = "Internal error: Cannot construct object";
inline constexpr const char kCannotCopyObject[] = "Internal error: Cannot copy object";

// `bytes` zero-filled bytes (none for 0), or NotEnoughMemory. The caller
// frees them with FreeStorage.
void* AllocateZeroed(std::size_t bytes);
void FreeStorage(void* storage) noexcept;

// Raises NotEnoughMemory when `p` is null; for objects made with
// new (std::nothrow), so the error is the same with or without a NewHandler
// scope.
template <typename P>
P* CheckAllocated(P* p) {
  if (p == nullptr) NewHandler::Handler();
  return p;
}

namespace detail {

// Storage bytes for `count` elements of T; 64-bit, so no Index overflows.
template <typename T>
std::size_t StorageBytes(unsigned long long count) {
  return static_cast<std::size_t>(count) * sizeof(T);
}

// Moves the element at `from` into the free slot `to` and leaves `from` a
// zero-filled free slot.
template <typename T>
void Relocate(T* to, T* from) noexcept {
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T));
  } else {
    ::new (static_cast<void*>(to)) T(std::move(*from));
    std::destroy_at(from);
  }
  std::memset(static_cast<void*>(from), 0, sizeof(T));
}

// Moves the `n` elements at `first` one slot down (to first - 1, which is
// free) or up (to first + 1, which is free).
template <typename T>
void ShiftDown(T* first, std::size_t n) noexcept {
  if (n == 0) return;
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::memmove(static_cast<void*>(first - 1), static_cast<const void*>(first), n * sizeof(T));
    std::memset(static_cast<void*>(first + n - 1), 0, sizeof(T));
  } else {
    for (std::size_t k = 0; k < n; ++k) Relocate(first + k - 1, first + k);
  }
}
template <typename T>
void ShiftUp(T* first, std::size_t n) noexcept {
  if (n == 0) return;
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::memmove(static_cast<void*>(first + 1), static_cast<const void*>(first), n * sizeof(T));
    std::memset(static_cast<void*>(first), 0, sizeof(T));
  } else {
    for (std::size_t k = n; k > 0; --k) Relocate(first + k, first + k - 1);
  }
}

template <typename Index>
inline constexpr bool kIsIndex = std::is_same_v<Index, unsigned char> || std::is_same_v<Index, unsigned short> ||
                                 std::is_same_v<Index, unsigned int>;

}  // namespace detail

// The owning holder of one heap object.
template <typename T>
class TemplatePtr {
 public:
  TemplatePtr() = default;
  explicit TemplatePtr(T* p) : ptr(p) {}
  TemplatePtr(const TemplatePtr&) = delete;
  TemplatePtr& operator=(const TemplatePtr&) = delete;
  virtual ~TemplatePtr();

  T* Get() const {
    if (ptr == nullptr) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
    return ptr;
  }
  // Destroys the held object (unless it is `p` itself) and holds `p`.
  void Set(T* p) {
    if (p == ptr) return;
    T* old = ptr;
    ptr = p;
    delete old;
  }
  T* Release() noexcept {
    T* p = ptr;
    ptr = nullptr;
    return p;
  }
  bool IsNull() const noexcept { return ptr == nullptr; }

 private:
  T* ptr = nullptr;
};

// Destructors are defined out of the class, so a holder compiled once in
// one object is not inlined again into every object that destroys one.
template <typename T>
TemplatePtr<T>::~TemplatePtr() {
  Set(nullptr);
}

// A fixed array whose elements fill slots 0 to count - 1, with one element
// held outside the slots (`carry`) while a pool passes it to the next array.
// The owning pool reads and clears `carry` and `hasCarry` directly.
template <typename T, typename Index>
class TemplateArray {
  static_assert(detail::kIsIndex<Index>, "the counting type is unsigned char, short or int");
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "elements are relocated without failing");
  static_assert(std::is_default_constructible_v<T>, "the carry is a default element");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "raw storage has the default alignment");

 public:
  explicit TemplateArray(Index cap)
      : items(static_cast<T*>(AllocateZeroed(detail::StorageBytes<T>(cap)))), capacity(cap) {}
  TemplateArray(const TemplateArray&) = delete;
  TemplateArray& operator=(const TemplateArray&) = delete;
  virtual ~TemplateArray();

  T& operator[](Index i) {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return items[i];
  }
  const T& operator[](Index i) const {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return items[i];
  }

  void Add(const T& v) {
    if (count >= capacity) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
    ::new (static_cast<void*>(items + count)) T(v);
    ++count;
  }
  void Add(T&& v) {
    if (count >= capacity) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
    ::new (static_cast<void*>(items + count)) T(std::move(v));
    ++count;
  }

  // Inserts before element i; a full array pushes its last element into
  // `carry` and stays full.
  void Insert(Index i, const T& v) {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    T copy(v);  // a copy that fails does so before anything moves
    InsertMoved(i, std::move(copy));
  }
  void Insert(Index i, T&& v) {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    InsertMoved(i, std::move(v));
  }

  void Delete(Index i) {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    // The removed element is not destroyed here (its owner did so, or it is
    // a plain value); its slot is reused as free storage.
    std::memset(static_cast<void*>(items + i), 0, sizeof(T));
    detail::ShiftDown(items + i + 1, static_cast<std::size_t>(count - i - 1));
    --count;
  }

  // Moves element 0 into `carry`; used on a non-empty array.
  void TakeFirst() {
    if (count == 0) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    carry = std::move(items[0]);
    if constexpr (!std::is_trivially_copyable_v<T>) std::destroy_at(items);
    std::memset(static_cast<void*>(items), 0, sizeof(T));
    hasCarry = true;
    detail::ShiftDown(items + 1, static_cast<std::size_t>(count - 1));
    --count;
  }

  // Zero-fills every slot; no element destructor runs.
  void Clear() noexcept {
    std::memset(static_cast<void*>(items), 0, detail::StorageBytes<T>(capacity));
    count = 0;
  }

  T* items;
  const Index capacity;
  Index count = 0;
  T carry{};
  bool hasCarry = false;

 private:
  void InsertMoved(Index i, T&& v) noexcept {
    std::size_t moving = static_cast<std::size_t>(count - i);
    if (count >= capacity) {
      carry = std::move(items[capacity - 1]);
      if constexpr (!std::is_trivially_copyable_v<T>) std::destroy_at(items + capacity - 1);
      std::memset(static_cast<void*>(items + capacity - 1), 0, sizeof(T));
      hasCarry = true;
      --moving;
    }
    detail::ShiftUp(items + i, moving);
    ::new (static_cast<void*>(items + i)) T(std::move(v));
    if (count < capacity) ++count;
  }
};

template <typename T, typename Index>
TemplateArray<T, Index>::~TemplateArray() {
  FreeStorage(items);
}

// A buffer of `capacity` slots handed out lowest free first; an element stays
// at its address from New to Delete. Elements are plain values: they are
// zero-filled and value-initialised in place and never destroyed.
template <typename Index, typename T>
class TemplateBuffer {
  static_assert(detail::kIsIndex<Index>, "the counting type is unsigned char, short or int");
  static_assert(std::is_trivially_destructible_v<T>, "buffer elements are never destroyed");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "raw storage has the default alignment");

 public:
  explicit TemplateBuffer(Index cap)
      : items(static_cast<T*>(AllocateZeroed(detail::StorageBytes<T>(cap)))), capacity(cap) {
    try {
      slots.Init(cap, 0);
    } catch (...) {
      FreeStorage(items);
      throw;
    }
  }
  TemplateBuffer(const TemplateBuffer&) = delete;
  TemplateBuffer& operator=(const TemplateBuffer&) = delete;
  virtual ~TemplateBuffer();

  bool IsFull() const noexcept { return count == capacity; }
  // The slot the next New takes (capacity when full).
  Index FirstFree() const {
    const unsigned long long slot = slots.FindZero(0, 0, ~0ull);
    return slot < capacity ? static_cast<Index>(slot) : capacity;
  }
  T* New() {
    if (count == capacity) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
    const unsigned long long slot = slots.FindZero(0, 0, ~0ull);
    if (slot >= capacity) Bitmap::InvalidBitmapIndex();
    T* element = items + slot;
    std::memset(static_cast<void*>(element), 0, sizeof(T));
    ::new (static_cast<void*>(element)) T();
    slots.Set(slot, true);
    ++count;
    return element;
  }
  void Delete(Index slot) {
    if (slot >= capacity || !slots.Get(slot)) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    slots.Set(slot, false);
    std::memset(static_cast<void*>(items + slot), 0, sizeof(T));
    --count;
  }
  // The element in `slot`, which must be in use.
  T* At(Index slot) const {
    if (slot >= capacity || !slots.Get(slot)) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return items + slot;
  }

  T* const items;
  Index count = 0;
  const Index capacity;
  Bitmap slots;
};

template <typename Index, typename T>
TemplateBuffer<Index, T>::~TemplateBuffer() {
  FreeStorage(items);
}

// One zero-filled block of `count` slots of `itemSize` bytes.
class MemoryBuffer {
 public:
  MemoryBuffer(unsigned short count, unsigned short itemSize);
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  virtual ~MemoryBuffer();

  unsigned char* operator[](unsigned short i) const;

  unsigned char* data = nullptr;
  const unsigned int size;
  const unsigned short itemSize;
  const unsigned short count;
};

}  // namespace resizer::hfsplus
