#pragma once

// A growable store addressed by one running index of type Index: a chain of
// TemplateArrays of one fixed capacity, every array but the last full.
// Element i lies in array i / itemsPerArray at position i % itemsPerArray.
// Growing adds one array and at most rebuilds the small table of arrays, so
// no element ever moves to a new block and memory stays bounded by the
// number of elements held, rounded up to whole arrays.
//
// Both bounds of the index type are checked here: the element count and the
// number of arrays never pass the largest Index value, because the counts
// come from volumes, and a crafted volume need not stay within them.
// Every operation either completes or leaves the pool exactly as it was.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "resizer/hfsplus/containers/template_holders.h"

namespace resizer::hfsplus {

// A position inside a pool: array number and item number. Kept trivially
// copyable so the pools may shift it as bytes.
template <typename A, typename I>
struct ArrayAndItemIndexPair {
  A array = 0;
  I item = 0;

  friend bool operator==(const ArrayAndItemIndexPair&, const ArrayAndItemIndexPair&) = default;
};
static_assert(std::is_trivially_copyable_v<ArrayAndItemIndexPair<unsigned int, unsigned int>>);

template <typename T, typename Index>
class Pool {
 public:
  using Array = TemplateArray<T, Index>;
  using Position = ArrayAndItemIndexPair<Index, Index>;
  static constexpr Index kMaxIndex = std::numeric_limits<Index>::max();

  explicit Pool(Index perArray) : itemsPerArray(perArray) {
    if (itemsPerArray == 0) ThrowInternal(COMMON_LOCATION, kCannotConstructObject);
    std::unique_ptr<Array> first(NewArray());
    arrays = CheckAllocated(new (std::nothrow) TemplatePtr<Array>[1]);
    arrays[0].Set(first.release());
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  virtual ~Pool();

  // Releases the elements as their kind requires, then the arrays and the
  // table; afterwards only destruction may follow.
  virtual void DestructArray() = 0;

  // The number of elements (64-bit: (arrayCount - 1) * itemsPerArray need
  // not fit Index).
  unsigned long long Size() const {
    if (arrays == nullptr || arrayCount == 0) return 0;
    return static_cast<unsigned long long>(arrayCount - 1) * itemsPerArray + Last().count;
  }
  Index ArrayCount() const noexcept { return arrayCount; }
  Index ArraySlots() const noexcept { return arraySlots; }
  Index ItemsPerArray() const noexcept { return itemsPerArray; }
  Array& ArrayAt(Index a) const {
    if (arrays == nullptr || a >= arrayCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return *arrays[a].Get();
  }

  void Add(const T& value) {
    CheckRoomForOneMore();
    if (Last().count >= Last().capacity) GrowArray();
    Last().Add(value);
  }

  Position CalculatePosition(Index index) const {
    Position pos;
    pos.array = static_cast<Index>(index / itemsPerArray);
    if (arrays == nullptr || pos.array >= arrayCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    pos.item = static_cast<Index>(index - pos.array * itemsPerArray);
    if (pos.item >= arrays[pos.array].Get()->count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return pos;
  }
  T& At(Index index) {
    const Position pos = CalculatePosition(index);
    return arrays[pos.array].Get()->items[pos.item];
  }

  // Appends one empty array. The new array and any larger table are built
  // aside and put in place only when both exist.
  void GrowArray() {
    if (arrays == nullptr || arrayCount == kMaxIndex) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    std::unique_ptr<Array> fresh(NewArray());
    if (arraySlots > arrayCount) {
      arrays[arrayCount].Set(fresh.release());
      ++arrayCount;
      return;
    }
    TemplatePtr<Array>* table = CheckAllocated(new (std::nothrow) TemplatePtr<Array>[arraySlots + 1u]);
    for (Index k = 0; k < arrayCount; ++k) table[k].Set(arrays[k].Release());
    table[arrayCount].Set(fresh.release());
    delete[] arrays;
    arrays = table;
    ++arraySlots;
    ++arrayCount;
  }

  // Inserts `value` before element `index`; it and all after it move up.
  void Split(Index index, const T& value) {
    CheckRoomForOneMore();
    const Position pos = CalculatePosition(index);
    T copy(value);
    // Every array is full when the last is, so the carry will reach a new
    // array: make it first, while nothing has moved yet.
    if (Last().count >= Last().capacity) GrowArray();
    Array* current = arrays[pos.array].Get();
    current->Insert(pos.item, std::move(copy));
    for (Index j = static_cast<Index>(pos.array + 1); current->hasCarry && j < arrayCount; ++j) {
      Array* next = arrays[j].Get();
      if (next->count == 0)
        next->Add(std::move(current->carry));
      else
        next->Insert(0, std::move(current->carry));
      current->hasCarry = false;
      current = next;
    }
    if (current->hasCarry) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);  // broken invariant
  }

  // Exchanges the elements of two pools of the same array capacity, so a
  // copy built aside can replace a pool's contents without a failing step.
  void Swap(Pool& other) {
    if (itemsPerArray != other.itemsPerArray) ThrowInternal(COMMON_LOCATION, kCannotCopyObject);
    std::swap(arrayCount, other.arrayCount);
    std::swap(arraySlots, other.arraySlots);
    std::swap(arrays, other.arrays);
  }

  // Removes element `index`; all after it move down.
  virtual void Delete(Index index) { RemoveAt(CalculatePosition(index)); }

  // Removes all elements; one empty array and the whole table remain.
  virtual void Clear() {
    if (arrays == nullptr) return;
    for (Index k = static_cast<Index>(arrayCount - 1); k > 0; --k) arrays[k].Set(nullptr);
    arrays[0].Get()->Clear();
    arrayCount = 1;
  }

 protected:
  // Closes the gap at `pos`, passing the first element of every later array
  // to the end of the one before it, from the last array backwards.
  void RemoveAt(const Position& pos) {
    for (Index j = static_cast<Index>(arrayCount - 1); j > pos.array; --j) {
      arrays[j].Get()->TakeFirst();
      PassCarryDown(j);
    }
    arrays[pos.array].Get()->Delete(pos.item);
    PassCarryDown(static_cast<Index>(pos.array));
    if (pos.array == arrayCount - 1 && pos.array != 0 && arrays[pos.array].Get()->count == 0) DropLast();
  }

  // Runs `f` on every element, arrays in order, positions in order.
  template <typename F>
  void ForEachElement(F&& f) {
    if (arrays == nullptr) return;
    for (Index a = 0; a < arrayCount; ++a) {
      Array* array = arrays[a].Get();
      for (Index p = 0; p < array->count; ++p) f(array->items[p]);
    }
  }

  void ReleaseTable() noexcept {
    if (arrays == nullptr) return;
    for (Index k = arraySlots; k > 0; --k) arrays[k - 1].Set(nullptr);
    delete[] arrays;
    arrays = nullptr;
    arrayCount = 0;
  }

  bool HasTable() const noexcept { return arrays != nullptr; }

 private:
  Array* NewArray() const { return CheckAllocated(new (std::nothrow) Array(itemsPerArray)); }
  Array& Last() const { return *arrays[arrayCount - 1].Get(); }

  void CheckRoomForOneMore() const {
    if (arrays == nullptr || Size() >= kMaxIndex) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  }

  // Appends the carry of array j + 1 (if it exists) to array j, and drops
  // array j + 1 when that left the last array empty.
  void PassCarryDown(Index j) {
    if (j + 1u >= arrayCount) return;
    Array* next = arrays[j + 1].Get();
    arrays[j].Get()->Add(std::move(next->carry));
    next->hasCarry = false;
    if (j + 1u == arrayCount - 1u && next->count == 0) DropLast();
  }
  void DropLast() noexcept {
    arrays[arrayCount - 1].Set(nullptr);
    --arrayCount;
  }

  Index arrayCount = 1;
  Index arraySlots = 1;
  const Index itemsPerArray;
  TemplatePtr<Array>* arrays = nullptr;
};

// Destructors are defined out of the class, so an array compiled once in
// one object (KESTROM_HFSPLUS_BUFFERED_ARRAY) is not inlined again into
// every object that destroys one.
template <typename T, typename Index>
Pool<T, Index>::~Pool() {
  ReleaseTable();
}

// A pool of value elements that it destroys itself.
template <typename T, typename Index>
class DataPool : public Pool<T, Index> {
  using Base = Pool<T, Index>;

 public:
  explicit DataPool(Index perArray) : Base(perArray) {}
  ~DataPool() override;

  void DestructArray() override {
    if (!Base::HasTable()) return;
    DestroyElements();
    Base::ReleaseTable();
  }
  void Delete(Index index) override {
    const typename Base::Position pos = Base::CalculatePosition(index);
    std::destroy_at(Base::ArrayAt(pos.array).items + pos.item);
    Base::RemoveAt(pos);
  }
  void Clear() override {
    DestroyElements();
    Base::Clear();
  }

 private:
  void DestroyElements() {
    if constexpr (!std::is_trivially_destructible_v<T>) Base::ForEachElement([](T& e) { std::destroy_at(&e); });
  }
};

template <typename T, typename Index>
DataPool<T, Index>::~DataPool() {
  DataPool::DestructArray();
}

}  // namespace resizer::hfsplus

// A DataPool<T, I> and its arrays, declared (EXTERN = extern) in the header
// of T and compiled (EXTERN empty) in one .cpp. T comes last, so it may hold
// commas.
#define KESTROM_HFSPLUS_DATA_POOL(EXTERN, I, ...)                                                       \
  EXTERN template class ::resizer::hfsplus::TemplateArray<__VA_ARGS__, I>;                                       \
  EXTERN template class ::resizer::hfsplus::TemplatePtr<::resizer::hfsplus::TemplateArray<__VA_ARGS__, I>>;      \
  EXTERN template class ::resizer::hfsplus::Pool<__VA_ARGS__, I>;                                                \
  EXTERN template class ::resizer::hfsplus::DataPool<__VA_ARGS__, I>
