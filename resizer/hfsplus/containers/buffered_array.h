#pragma once

// An indexed sequence of values whose elements never move in memory: the
// values sit in slot buffers of one fixed capacity (TemplateBuffer), and only
// the map from position to (buffer, slot) and the pointers to the elements
// shift when an element is inserted or removed. A freed slot is reused
// (lowest free slot of the lowest buffer with room) before a new buffer is
// taken, so the buffers held are the largest count reached since the last
// Clear, divided by the capacity and rounded up.
//
// Every growing operation either completes or leaves the array exactly as it
// was: the buffer it may need is built aside, the index pools grow first,
// and each step taken before a later one fails is undone by operations that
// allocate nothing.

#include <memory>
#include <new>
#include <type_traits>

#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "resizer/hfsplus/containers/template_holders.h"

namespace resizer::hfsplus {

// The storage half: the slot buffers (owned, in creation order) and the
// place of every element.
template <typename I, typename I2, typename I3, typename T>
class TemplateBufferArray {
  static_assert(std::is_same_v<I, I2> && std::is_same_v<I, I3>, "one counting type throughout");
  static_assert(std::is_trivially_copyable_v<T>, "elements are plain values kept in raw slots");

 public:
  using Buffer = TemplateBuffer<I, T>;
  using Place = ArrayAndItemIndexPair<I, I>;

  // Buffer 0 is made at once.
  explicit TemplateBufferArray(I capacity) : bufferCapacity(capacity), buffers(1), places(capacity) {
    std::unique_ptr<Buffer> first(CheckAllocated(new (std::nothrow) Buffer(bufferCapacity)));
    buffers.Add(first.get());
    first.release();
  }
  TemplateBufferArray(const TemplateBufferArray&) = delete;
  TemplateBufferArray& operator=(const TemplateBufferArray&) = delete;
  virtual ~TemplateBufferArray();

  // Claims a zero-filled slot for a new last element and records its place.
  // Nothing is constructed in it; the caller does that.
  T* Add() { return Claim(false, 0); }
  // The same, with the place inserted before `position`, which must exist.
  T* Split(I position) {
    if (position >= PlaceCount()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return Claim(true, position);
  }

  // Frees the slot of the element at `position` and removes its place. The
  // place is checked before anything changes.
  void Release(I position) {
    const Place place = PlaceAt(position);
    Buffer* buffer = BufferOf(place);
    buffer->Delete(place.item);
    places.Delete(position);
  }

  // Deletes every buffer and every place.
  void Clear() {
    buffers.Clear();
    places.Clear();
  }

  I PlaceCount() const { return static_cast<I>(places.Size()); }
  Place PlaceAt(I position) const {
    if (position >= PlaceCount()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return const_cast<DataPool<Place, I>&>(places).At(position);
  }
  I BufferCount() const noexcept { return buffers.Count(); }
  Buffer& BufferAt(I b) const { return *const_cast<ArrayOfPointers<Buffer, I, FreePointers>&>(buffers)[b]; }
  // The element a place names; the slot must be in use.
  T* SlotOf(const Place& place) const { return BufferOf(place)->At(place.item); }

  // Takes back the last Claim (its place is at `position`), deleting the
  // buffer it created. Allocates nothing.
  void Unclaim(I position, I buffersBefore) noexcept {
    try {
      Release(position);
      while (buffers.Count() > buffersBefore) buffers.Delete(static_cast<I>(buffers.Count() - 1));
    } catch (...) {
      // The claim was made just before and names a valid slot.
    }
  }

  void Swap(TemplateBufferArray& other) {
    if (bufferCapacity != other.bufferCapacity) ThrowInternal(COMMON_LOCATION, kCannotCopyObject);
    buffers.Swap(other.buffers);
    places.Swap(other.places);
  }

  const I bufferCapacity;

 private:
  Buffer* BufferOf(const Place& place) const {
    if (place.array >= buffers.Count()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return &BufferAt(place.array);
  }

  T* Claim(bool insert, I position) {
    // A count that reached the largest I is refused before a buffer is made.
    if (places.Size() >= std::numeric_limits<I>::max()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    I b = 0;
    while (b < buffers.Count() && buffers[b]->IsFull()) ++b;
    std::unique_ptr<Buffer> fresh;
    if (b == buffers.Count()) fresh.reset(CheckAllocated(new (std::nothrow) Buffer(bufferCapacity)));
    Buffer* buffer = fresh ? fresh.get() : buffers[b];
    const Place place{b, buffer->FirstFree()};
    if (insert)
      places.Split(position, place);
    else
      places.Add(place);
    if (fresh) {
      try {
        buffers.Add(fresh.get());
      } catch (...) {
        places.Delete(insert ? position : static_cast<I>(places.Size() - 1));
        throw;
      }
      fresh.release();
    }
    return buffer->New();
  }

  ArrayOfPointers<Buffer, I, FreePointers> buffers;
  DataPool<Place, I> places;
};

// Destructors are defined out of the class, so an array compiled once in
// one object (KESTROM_HFSPLUS_BUFFERED_ARRAY) is not inlined again into
// every object that destroys one.
template <typename I, typename I2, typename I3, typename T>
TemplateBufferArray<I, I2, I3, T>::~TemplateBufferArray() = default;

template <typename T, typename I, typename J>
class BufferedArray {
  static_assert(std::is_same_v<I, J>, "positions and counts share one type");

 public:
  using Storage = TemplateBufferArray<I, I, I, T>;

  explicit BufferedArray(J capacity) : storage(CheckCapacity(capacity)), elements(capacity) {}
  BufferedArray(const BufferedArray&) = delete;
  BufferedArray& operator=(const BufferedArray&) = delete;
  virtual ~BufferedArray();

  void Add(const T& value) {
    const T copy(value);  // `value` may live in this array
    const I before = storage.BufferCount();
    T* slot = storage.Add();
    try {
      elements.Add(slot);
    } catch (...) {
      storage.Unclaim(static_cast<I>(storage.PlaceCount() - 1), before);
      throw;
    }
    *slot = copy;
  }

  // Inserts before the element at `position`, which must exist.
  void Split(I position, const T& value) {
    if (position >= Count()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    const T copy(value);
    const I before = storage.BufferCount();
    T* slot = storage.Split(position);
    try {
      elements.Split(position, slot);
    } catch (...) {
      storage.Unclaim(position, before);
      throw;
    }
    *slot = copy;
  }

  void Delete(I position) {
    if (position >= Count()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    storage.SlotOf(storage.PlaceAt(position));  // the place is sound before anything changes
    elements.Delete(position);
    storage.Release(position);
  }

  T& operator[](J position) const { return *elements[position]; }
  J Count() const noexcept { return elements.Count(); }

  // Removes every element and releases every buffer; the next Add builds
  // buffer 0 again.
  void Clear() {
    elements.Clear();
    storage.Clear();
  }

  // Exchanges the contents of two arrays of the same capacity.
  void Swap(BufferedArray& other) {
    storage.Swap(other.storage);
    elements.Swap(other.elements);
  }

  const Storage& StorageOf() const noexcept { return storage; }
  // The element pointers, for checks of the invariants.
  T* PointerAt(J position) const { return elements[position]; }

 private:
  static I CheckCapacity(J capacity) {
    if (capacity == 0) ThrowInternal(COMMON_LOCATION, kCannotConstructObject);
    return capacity;
  }

  Storage storage;
  mutable ArrayOfPointers<T, J, DontFreePointers> elements;
};

template <typename T, typename I, typename J>
BufferedArray<T, I, J>::~BufferedArray() = default;

}  // namespace resizer::hfsplus

// Every object that holds a BufferedArray would otherwise compile the whole
// chain below it (both pointer pools, the place pool, their arrays and
// vtables) again. The header that defines an element type declares its
// chain with KESTROM_HFSPLUS_BUFFERED_ARRAY(extern, T, I) and one .cpp of
// its library compiles it with KESTROM_HFSPLUS_BUFFERED_ARRAY(, T, I); both
// at namespace scope, T and I spelt without a comma. The place pools are
// shared by every element type of one index type and are compiled once, in
// containers.cpp, for each index type.
#define KESTROM_HFSPLUS_BUFFERED_ARRAY(EXTERN, T, I)                                                    \
  KESTROM_HFSPLUS_POINTER_ARRAY(EXTERN, I, ::resizer::hfsplus::FreePointers,                            \
                                ::resizer::hfsplus::TemplateBuffer<I, T>);                              \
  KESTROM_HFSPLUS_POINTER_ARRAY(EXTERN, I, ::resizer::hfsplus::DontFreePointers, T);                    \
  EXTERN template class ::resizer::hfsplus::TemplateBuffer<I, T>;                                      \
  EXTERN template class ::resizer::hfsplus::TemplateBufferArray<I, I, I, T>;                           \
  EXTERN template class ::resizer::hfsplus::BufferedArray<T, I, I>

KESTROM_HFSPLUS_DATA_POOL(extern, unsigned char, ::resizer::hfsplus::ArrayAndItemIndexPair<unsigned char, unsigned char>);
KESTROM_HFSPLUS_DATA_POOL(extern, unsigned short, ::resizer::hfsplus::ArrayAndItemIndexPair<unsigned short, unsigned short>);
KESTROM_HFSPLUS_DATA_POOL(extern, unsigned int, ::resizer::hfsplus::ArrayAndItemIndexPair<unsigned int, unsigned int>);
