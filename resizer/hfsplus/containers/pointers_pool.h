#pragma once

// Pools of pointers whose conduct towards the objects pointed to is part of
// the type: an owning pool (FreePointers) destroys and frees an object when
// its pointer is deleted, when the pool is cleared and when it is destroyed;
// a borrowing pool (DontFreePointers) only drops pointers. ArrayOfPointers
// adds the pointer count and refuses null pointers; it is the form the rest
// of the HFS+ code uses.

#include "resizer/hfsplus/containers/pool.h"

namespace resizer::hfsplus {

enum PointersBehavior { FreePointers = 0, DontFreePointers = 1 };

template <typename T, typename Index, PointersBehavior B>
class PointersPool : public Pool<T*, Index> {
  using Base = Pool<T*, Index>;

 public:
  explicit PointersPool(Index perArray) : Base(perArray) {}
  ~PointersPool() override;

  void Delete(Index index) override {
    if constexpr (B == FreePointers)
      DeleteAndFreePointers(index);
    else
      DeleteAndDontFreePointers(index);
  }
  void Clear() override {
    if constexpr (B == FreePointers)
      ClearAndFreePointers();
    else
      ClearAndDontFreePointers();
  }
  void DestructArray() override {
    if constexpr (B == FreePointers)
      DestructArrayAndFreePointers();
    else
      DestructArrayAndDontFreePointers();
  }

  void DeleteAndFreePointers(Index index) {
    const typename Base::Position pos = Base::CalculatePosition(index);  // checks before anything is freed
    T*& slot = Base::ArrayAt(pos.array).items[pos.item];
    delete slot;
    slot = nullptr;
    Base::Delete(index);
  }
  void DeleteAndDontFreePointers(Index index) { Base::Delete(index); }

  void ClearAndFreePointers() {
    FreeObjects();
    Base::Clear();
  }
  void ClearAndDontFreePointers() { Base::Clear(); }

  void DestructArrayAndFreePointers() {
    if (!Base::HasTable()) return;
    FreeObjects();
    Base::ReleaseTable();
  }
  void DestructArrayAndDontFreePointers() { Base::ReleaseTable(); }

 private:
  void FreeObjects() {
    Base::ForEachElement([](T*& p) {
      delete p;
      p = nullptr;
    });
  }
};

// Destructors are defined out of the class, so an array compiled once in
// one object (KESTROM_HFSPLUS_BUFFERED_ARRAY) is not inlined again into
// every object that destroys one.
template <typename T, typename Index, PointersBehavior B>
PointersPool<T, Index, B>::~PointersPool() {
  PointersPool::DestructArray();
}

template <typename T, typename Index, PointersBehavior B>
class ArrayOfPointers {
 public:
  explicit ArrayOfPointers(Index perArray) : pool(perArray) {}
  ArrayOfPointers(const ArrayOfPointers&) = delete;
  ArrayOfPointers& operator=(const ArrayOfPointers&) = delete;
  virtual ~ArrayOfPointers();

  void Add(T* p) {
    if (p == nullptr) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
    pool.Add(p);
    ++count;
  }
  void Split(Index i, T* p) {
    if (p == nullptr) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
    pool.Split(i, p);
    ++count;
  }
  void Delete(Index i) {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    pool.Delete(i);
    --count;
  }
  void Clear() {
    pool.Clear();
    count = 0;
  }
  T* operator[](Index i) {
    if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
    return pool.At(i);
  }
  Index Count() const noexcept { return count; }
  void Swap(ArrayOfPointers& other) {
    pool.Swap(other.pool);
    std::swap(count, other.count);
  }
  const PointersPool<T, Index, B>& Pointers() const noexcept { return pool; }

 private:
  PointersPool<T, Index, B> pool;
  Index count = 0;
};

template <typename T, typename Index, PointersBehavior B>
ArrayOfPointers<T, Index, B>::~ArrayOfPointers() = default;

}  // namespace resizer::hfsplus

// An ArrayOfPointers<T, I, B> and everything under it, declared (EXTERN =
// extern) in the header of T and compiled (EXTERN empty) in one .cpp. T
// comes last, so it may hold commas.
#define KESTROM_HFSPLUS_POINTER_ARRAY(EXTERN, I, B, ...)                                                  \
  EXTERN template class ::resizer::hfsplus::TemplateArray<__VA_ARGS__*, I>;                                      \
  EXTERN template class ::resizer::hfsplus::TemplatePtr<::resizer::hfsplus::TemplateArray<__VA_ARGS__*, I>>;     \
  EXTERN template class ::resizer::hfsplus::Pool<__VA_ARGS__*, I>;                                               \
  EXTERN template class ::resizer::hfsplus::PointersPool<__VA_ARGS__, I, B>;                                     \
  EXTERN template class ::resizer::hfsplus::ArrayOfPointers<__VA_ARGS__, I, B>
