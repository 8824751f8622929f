#pragma once

// The engine's growable sequences. A Pool keeps its elements in a chain of
// arrays of one fixed size ("chunks"), every array but the last full, so an
// element's index gives its place with one division; appending never moves
// an element and an insertion or deletion moves one element over each array
// boundary. Every array reserves room for one element more than its chunk,
// which the one-element overflow of an insertion uses, so no array is ever
// reallocated. A BufferedArray keeps its elements at fixed addresses in
// fixed-size buffers and holds their order apart, as pointers: an element
// keeps its address while others come and go, which the extent lists rely on
// when they insert a copy of one of their own elements.
//
// Failures: 0x4000E for a chunk of 0 and for an inner inconsistency, 0x4000D
// for an index that addresses no element, 0x40006 where the pools run out of
// room (and, by design of the callers, for the checked accesses of the
// pointer arrays and the buffered array).

#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_bitmap.h"
#include "file/filesys/hfsplus/hfsplus_names.h"

namespace hfsplus {

[[noreturn]] inline void ThrowOutOfMemory(unsigned long long location) {
  throw Common::Error(location, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}

// Array number and position within it; also a (buffer, slot) pair.
template <class A, class I>
class ArrayAndItemIndexPair {
 public:
  ArrayAndItemIndexPair() = default;
  ArrayAndItemIndexPair(A a, I i) : array(a), item(i) {}
  virtual ~ArrayAndItemIndexPair() = default;
  ArrayAndItemIndexPair(const ArrayAndItemIndexPair&) = default;
  ArrayAndItemIndexPair& operator=(const ArrayAndItemIndexPair&) = default;
  bool operator==(const ArrayAndItemIndexPair& o) const { return array == o.array && item == o.item; }

  A array = 0;
  I item = 0;
};

template <class T, class Index>
class Pool {
  static_assert(std::is_unsigned_v<Index> && sizeof(Index) <= 4);

 public:
  using Position = ArrayAndItemIndexPair<Index, Index>;

  explicit Pool(Index chunk) : m_chunk(chunk) {
    if (chunk == 0) ThrowUnsupported(COMMON_LOCATION);
    m_table.push_back(NewArray());
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  virtual ~Pool() {
    m_table.clear();
    m_inUse = 0;
    m_count = 0;
  }

  virtual void DestructArray() = 0;

  Position CalculatePosition(Index i) const {
    const Index a = static_cast<Index>(i / m_chunk);
    if (a >= m_inUse) ThrowCorrupted(COMMON_LOCATION, "pool", File::kSingle, "chunk %llu of %llu", static_cast<unsigned long long>(a), static_cast<unsigned long long>(m_inUse));
    if (a >= m_table.size() || !m_table[a]) ThrowUnsupported(COMMON_LOCATION);
    const Index p = static_cast<Index>(i - a * m_chunk);
    if (p >= m_table[a]->size()) ThrowCorrupted(COMMON_LOCATION, "pool", File::kSingle, "slot %llu of its chunk", static_cast<unsigned long long>(p));
    return Position(a, p);
  }

  void Add(const T& v) {
    if (m_count == std::numeric_limits<Index>::max()) ThrowOutOfMemory(COMMON_LOCATION);
    if (m_inUse == 0 || !m_table[m_inUse - 1]) ThrowUnsupported(COMMON_LOCATION);
    if (m_table[m_inUse - 1]->size() >= m_chunk) GrowArray();
    m_table[m_inUse - 1]->push_back(v);
    ++m_count;
  }

  void GrowArray() {
    if (m_inUse == std::numeric_limits<Index>::max()) ThrowOutOfMemory(COMMON_LOCATION);
    if (m_table.size() > m_inUse) {
      if (!m_table[m_inUse]) ThrowOutOfMemory(COMMON_LOCATION);
    } else {
      m_table.push_back(NewArray());
    }
    ++m_inUse;
  }

  void Split(Index i, const T& v) {
    if (m_count == std::numeric_limits<Index>::max()) ThrowOutOfMemory(COMMON_LOCATION);
    const Position at = CalculatePosition(i);
    std::vector<T>& target = *m_table[at.array];
    target.insert(target.begin() + at.item, v);
    for (Index k = static_cast<Index>(at.array + 1); k < m_inUse && m_table[k - 1]->size() > m_chunk; ++k)
      CarryForward(k);
    if (m_table[m_inUse - 1]->size() > m_chunk) {
      GrowArray();
      CarryForward(static_cast<Index>(m_inUse - 1));
    }
    ++m_count;
  }

  virtual void Delete(Index i) {
    const Position at = CalculatePosition(i);
    std::vector<T>& target = *m_table[at.array];
    target.erase(target.begin() + at.item);
    for (Index k = static_cast<Index>(at.array + 1); k < m_inUse; ++k) {
      std::vector<T>& from = *m_table[k];
      std::vector<T>& to = *m_table[k - 1];
      to.push_back(std::move(from.front()));
      from.erase(from.begin());
    }
    if (m_inUse > 1 && m_table[m_inUse - 1]->empty()) --m_inUse;
    --m_count;
  }

  virtual void Clear() {
    for (Index k = m_inUse; k > 0; --k)
      if (m_table[k - 1]) m_table[k - 1]->clear();
    m_inUse = 1;
    m_count = 0;
  }

  Index Count() const { return m_count; }
  Index ArraysInUse() const { return m_inUse; }
  Index ArraysAllocated() const { return static_cast<Index>(m_table.size()); }
  Index Chunk() const { return m_chunk; }

  T& At(Index i) {
    const Position p = CalculatePosition(i);
    return (*m_table[p.array])[p.item];
  }
  const T& At(Index i) const {
    const Position p = CalculatePosition(i);
    return (*m_table[p.array])[p.item];
  }
  // Element count of array a (for tests of the layout).
  std::size_t ArraySize(Index a) const { return a < m_table.size() && m_table[a] ? m_table[a]->size() : 0; }

 protected:
  void ReleaseStorage() {
    m_table.clear();
    m_inUse = 0;
    m_count = 0;
  }

  std::vector<std::unique_ptr<std::vector<T>>> m_table;

 private:
  std::unique_ptr<std::vector<T>> NewArray() const {
    auto array = std::make_unique<std::vector<T>>();
    array->reserve(static_cast<std::size_t>(m_chunk) + 1);
    return array;
  }
  // Moves the last element of array k - 1 to the front of array k.
  void CarryForward(Index k) {
    std::vector<T>& from = *m_table[k - 1];
    std::vector<T>& to = *m_table[k];
    to.insert(to.begin(), std::move(from.back()));
    from.pop_back();
  }

  Index m_inUse = 1;
  Index m_chunk;
  Index m_count = 0;
};

// Elements held by value (their destructors run as they leave).
template <class T, class Index>
class DataPool : public Pool<T, Index> {
 public:
  explicit DataPool(Index chunk) : Pool<T, Index>(chunk) {}
  ~DataPool() override { DestructArray(); }
  void DestructArray() override { this->ReleaseStorage(); }
  void Delete(Index i) override { Pool<T, Index>::Delete(i); }
  void Clear() override { Pool<T, Index>::Clear(); }
};

// Pointers to objects owned elsewhere.
template <class T, class Index>
class PointersHolder : public Pool<T*, Index> {
 public:
  explicit PointersHolder(Index chunk) : Pool<T*, Index>(chunk) {}
  ~PointersHolder() override { DestructArray(); }
  void DestructArray() override { this->ReleaseStorage(); }
  void Delete(Index i) override { Pool<T*, Index>::Delete(i); }
  void Clear() override { Pool<T*, Index>::Clear(); }
};

// Pointers to objects it owns and deletes.
template <class T, class Index>
class ObjectsByPointersHolder : public Pool<T*, Index> {
 public:
  explicit ObjectsByPointersHolder(Index chunk) : Pool<T*, Index>(chunk) {}
  ~ObjectsByPointersHolder() override { DestructArray(); }
  void DestructArray() override {
    DeleteObjects();
    this->ReleaseStorage();
  }
  void Delete(Index i) override {
    T*& entry = this->At(i);
    delete entry;
    entry = nullptr;
    Pool<T*, Index>::Delete(i);
  }
  void Clear() override {
    DeleteObjects();
    Pool<T*, Index>::Clear();
  }

 private:
  void DeleteObjects() {
    for (auto& array : this->m_table) {
      if (!array) continue;
      for (T*& entry : *array) {
        delete entry;
        entry = nullptr;
      }
    }
  }
};

// A pointer holder with an element count, accessed by checked index.
template <class T, class Index, class Holder>
class ArrayOfPointers {
 public:
  explicit ArrayOfPointers(Index chunk) : m_holder(chunk) {}
  virtual ~ArrayOfPointers() = default;
  ArrayOfPointers(const ArrayOfPointers&) = delete;
  ArrayOfPointers& operator=(const ArrayOfPointers&) = delete;

  T* operator[](Index i) const {
    if (i >= m_count) ThrowOutOfMemory(COMMON_LOCATION);
    return m_holder.At(i);
  }
  void Add(T* p) {
    m_holder.Add(p);
    ++m_count;
  }
  void Split(Index i, T* p) {
    m_holder.Split(i, p);
    ++m_count;
  }
  void Delete(Index i) {
    m_holder.Delete(i);
    --m_count;
  }
  void Clear() {
    m_holder.Clear();
    m_count = 0;
  }
  Index Count() const { return m_count; }
  Holder& HolderRef() { return m_holder; }

 private:
  Holder m_holder;
  Index m_count = 0;
};

// A fixed-capacity buffer of element slots; a set bit marks a slot in use.
template <class Index, class T>
class TemplateBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit TemplateBuffer(unsigned int capacity)
      : m_storage(new T[capacity]()), m_capacity(capacity), m_inUse(capacity) {}
  virtual ~TemplateBuffer() = default;
  TemplateBuffer(const TemplateBuffer&) = delete;
  TemplateBuffer& operator=(const TemplateBuffer&) = delete;

  bool IsFull() const { return m_used == m_capacity; }
  unsigned int Used() const { return m_used; }
  unsigned int Capacity() const { return m_capacity; }
  bool InUse(unsigned int slot) const { return slot < m_capacity && m_inUse[slot]; }
  // The lowest free slot (the bit set's hint need not be the lowest).
  unsigned int LowestFree() const {
    if (m_used == m_capacity) return Bitset::kNoBit;
    for (unsigned int s = 0; s < m_capacity; ++s)
      if (!m_inUse[s]) return s;
    return Bitset::kNoBit;
  }
  T* Slot(unsigned int slot) { return &m_storage[slot]; }

  // Takes slot s (which must be free), zeroed.
  T* Take(unsigned int slot) {
    if (slot >= m_capacity || m_inUse[slot]) ThrowOutOfMemory(COMMON_LOCATION);
    m_storage[slot] = T();
    m_inUse.Set(slot, true);
    ++m_used;
    return &m_storage[slot];
  }
  void Free(unsigned int slot) {
    if (!InUse(slot)) ThrowOutOfMemory(COMMON_LOCATION);
    m_inUse.Set(slot, false);
    m_storage[slot] = T();
    --m_used;
  }

 private:
  std::unique_ptr<T[]> m_storage;
  unsigned int m_used = 0;
  unsigned int m_capacity;
  Bitset m_inUse;
};

template <class I1, class I2, class I3, class T>
class TemplateBufferArray {
 public:
  using Buffer = TemplateBuffer<I1, T>;
  using Pair = ArrayAndItemIndexPair<I2, I3>;

  explicit TemplateBufferArray(unsigned int capacity)
      : m_capacity(capacity), m_buffers(1), m_slots(static_cast<I2>(CheckedCapacity(capacity))) {}
  virtual ~TemplateBufferArray() = default;
  TemplateBufferArray(const TemplateBufferArray&) = delete;
  TemplateBufferArray& operator=(const TemplateBufferArray&) = delete;

  // The first buffer with a free slot, made when all are full.
  I1 ChooseBuffer() {
    for (I1 b = 0; b < m_buffers.Count(); ++b)
      if (!m_buffers[b]->IsFull()) return b;
    auto made = std::make_unique<Buffer>(m_capacity);
    m_buffers.Add(made.get());
    made.release();
    return static_cast<I1>(m_buffers.Count() - 1);
  }
  void AddBuffer() { ChooseBufferNew(); }

  // Takes a free slot, records it at the end of the slot map.
  T* Add() {
    const I1 b = ChooseBuffer();
    Buffer* buffer = m_buffers[b];
    const unsigned int s = buffer->LowestFree();
    if (s == Bitset::kNoBit) ThrowOutOfMemory(COMMON_LOCATION);
    m_slots.Add(Pair(static_cast<I2>(b), static_cast<I3>(s)));
    return buffer->Take(s);
  }
  // Takes a free slot and records it before slot-map entry i.
  T* Split(I1 i, unsigned int& bufferOut) {
    const I1 b = ChooseBuffer();
    Buffer* buffer = m_buffers[b];
    const unsigned int s = buffer->LowestFree();
    if (s == Bitset::kNoBit) ThrowOutOfMemory(COMMON_LOCATION);
    m_slots.Split(i, Pair(static_cast<I2>(b), static_cast<I3>(s)));
    bufferOut = b;
    return buffer->Take(s);
  }
  void Delete(I1 i) {
    const Pair pair = m_slots.At(i);
    if (pair.array >= m_buffers.Count()) ThrowOutOfMemory(COMMON_LOCATION);
    Buffer* buffer = m_buffers[static_cast<I1>(pair.array)];
    if (!buffer->InUse(pair.item)) ThrowOutOfMemory(COMMON_LOCATION);
    buffer->Free(pair.item);
    m_slots.Delete(i);
  }
  void Clear() {
    m_buffers.Clear();
    m_slots.Clear();
  }
  I1 BufferCount() const { return m_buffers.Count(); }
  Buffer* BufferAt(I1 b) const { return m_buffers[b]; }
  const DataPool<Pair, I1>& Slots() const { return m_slots; }

 private:
  static unsigned int CheckedCapacity(unsigned int capacity) {
    if (capacity == 0) ThrowUnsupported(COMMON_LOCATION);
    return capacity;
  }
  void ChooseBufferNew() {
    auto made = std::make_unique<Buffer>(m_capacity);
    m_buffers.Add(made.get());
    made.release();
  }

  unsigned int m_capacity;
  ArrayOfPointers<Buffer, I1, ObjectsByPointersHolder<Buffer, I1>> m_buffers;
  DataPool<Pair, I1> m_slots;
};

template <class T, class I1, class I2>
class BufferedArray {
 public:
  explicit BufferedArray(unsigned int capacity)
      : m_storage(capacity), m_order(static_cast<I1>(capacity)) {
    m_storage.AddBuffer();
  }
  virtual ~BufferedArray() = default;
  BufferedArray(const BufferedArray&) = delete;

  BufferedArray& operator=(const BufferedArray& other) {
    if (this == &other) return *this;
    Clear();
    for (I1 i = 0; i < other.Count(); ++i) {
      T* slot = m_storage.Add();
      *slot = *other[i];
      m_order.Add(slot);
    }
    return *this;
  }

  void Add(const T& v) {
    const T copy = v;  // v may be one of this array's own elements
    T* slot = m_storage.Add();
    *slot = copy;
    m_order.Add(slot);
  }
  void Split(I1 i, const T& v) {
    // Checked before a slot is taken, so a refused index changes nothing.
    if (i >= m_order.Count()) ThrowCorrupted(COMMON_LOCATION, "pool", File::kSingle, "index %llu of %llu", static_cast<unsigned long long>(i), static_cast<unsigned long long>(m_order.Count()));
    const T copy = v;
    unsigned int buffer = 0;
    T* slot = m_storage.Split(i, buffer);
    *slot = copy;
    m_order.Split(i, slot);
  }
  void Delete(I1 i) {
    if (i >= m_order.Count()) ThrowOutOfMemory(COMMON_LOCATION);
    m_order.Delete(i);
    m_storage.Delete(i);
  }
  void Clear() {
    m_order.Clear();
    m_storage.Clear();
  }
  T* operator[](I1 i) const { return m_order[i]; }
  I1 Count() const { return m_order.Count(); }
  I1 BufferCount() const { return m_storage.BufferCount(); }
  const TemplateBufferArray<I1, I1, I1, T>& Storage() const { return m_storage; }

 private:
  TemplateBufferArray<I1, I1, I1, T> m_storage;
  ArrayOfPointers<T, I1, PointersHolder<T, I1>> m_order;
};

}  // namespace hfsplus
