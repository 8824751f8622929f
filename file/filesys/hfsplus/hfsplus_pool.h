#pragma once

// The engine's growable sequences are the imaging side's containers
// (resizer/hfsplus/containers/): a Pool keeps its elements in a chain of
// arrays of one fixed size, every array but the last full, and never moves an
// array; a DriverBufferedArray keeps its elements at fixed addresses in fixed-size
// buffers and holds their order apart, as pointers, so an element keeps its
// address while others come and go, which the extent lists rely on when they
// insert a copy of one of their own elements. The names below are those
// containers under the engine's names.
//
// Failures: the containers themselves report a misuse as an internal error.
// DriverBufferedArray keeps the engine's shape and codes: 0x4000E
// for a capacity of 0, 0x4000D for an insertion at a position that holds no
// element, 0x40006 for any other position past the end and where the
// containers run out of room.

#include <limits>
#include <utility>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_names.h"
#include "resizer/hfsplus/containers/buffered_array.h"
#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"

namespace hfsplus {

[[noreturn]] inline void ThrowOutOfMemory(unsigned long long location) {
  throw Common::Error(location, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}

// Calls `f` on a body of the imaging side whose input the driver checked
// first: what the body still refuses is room it could not find.
template <class F>
auto WithRoom(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Common::Error&) {
    ThrowOutOfMemory(COMMON_LOCATION);
  }
}

// Array number and position within it; also a (buffer, slot) pair.
template <class A, class I>
using ArrayAndItemIndexPair = resizer::hfsplus::ArrayAndItemIndexPair<A, I>;

template <class T, class Index>
using Pool = resizer::hfsplus::Pool<T, Index>;

// Elements held by value (their destructors run as they leave).
template <class T, class Index>
using DataPool = resizer::hfsplus::DataPool<T, Index>;

// Pointers to objects owned elsewhere.
template <class T, class Index>
using PointersHolder = resizer::hfsplus::PointersPool<T, Index, resizer::hfsplus::DontFreePointers>;

// Pointers to objects it owns and deletes.
template <class T, class Index>
using ObjectsByPointersHolder = resizer::hfsplus::PointersPool<T, Index, resizer::hfsplus::FreePointers>;

namespace detail {
template <class Holder>
struct HolderConduct;
template <class T, class Index, resizer::hfsplus::PointersBehavior B>
struct HolderConduct<resizer::hfsplus::PointersPool<T, Index, B>> {
  static constexpr resizer::hfsplus::PointersBehavior kBehavior = B;
};
}  // namespace detail

// A pointer holder with an element count, accessed by checked index; the
// holder says whether the objects pointed to are owned.
template <class T, class Index, class Holder>
using ArrayOfPointers = resizer::hfsplus::ArrayOfPointers<T, Index, detail::HolderConduct<Holder>::kBehavior>;

// A fixed-capacity buffer of element slots; a set bit marks a slot in use.
template <class Index, class T>
using TemplateBuffer = resizer::hfsplus::TemplateBuffer<Index, T>;

template <class I1, class I2, class I3, class T>
using TemplateBufferArray = resizer::hfsplus::TemplateBufferArray<I1, I2, I3, T>;

// The imaging side's buffered array with the engine's access by pointer, its
// copy assignment and its error codes.
template <class T, class I1, class I2>
class DriverBufferedArray {
  using Body = resizer::hfsplus::BufferedArray<T, I1, I1>;

 public:
  explicit DriverBufferedArray(unsigned int capacity) : m_body(CheckedCapacity(capacity)) {}
  virtual ~DriverBufferedArray() = default;
  DriverBufferedArray(const DriverBufferedArray&) = delete;

  // The copy is built aside and exchanged whole, so a failure leaves this
  // array as it was.
  DriverBufferedArray& operator=(const DriverBufferedArray& other) {
    if (this == &other) return *this;
    Body copy(m_body.StorageOf().bufferCapacity);
    Guarded([&] {
      for (I1 i = 0; i < other.Count(); ++i) copy.Add(other.m_body[i]);
    });
    m_body.Swap(copy);
    return *this;
  }

  void Add(const T& v) {
    Guarded([&] { m_body.Add(v); });
  }
  void Split(I1 i, const T& v) {
    if (i >= Count())
      ThrowCorrupted(COMMON_LOCATION, "pool", File::kSingle, "index %llu of %llu", static_cast<unsigned long long>(i),
                     static_cast<unsigned long long>(Count()));
    Guarded([&] { m_body.Split(i, v); });
  }
  void Delete(I1 i) {
    if (i >= Count()) ThrowOutOfMemory(COMMON_LOCATION);
    Guarded([&] { m_body.Delete(i); });
  }
  void Clear() { m_body.Clear(); }
  T* operator[](I1 i) const {
    if (i >= Count()) ThrowOutOfMemory(COMMON_LOCATION);
    return m_body.PointerAt(i);
  }
  I1 Count() const { return m_body.Count(); }
  I1 BufferCount() const { return m_body.StorageOf().BufferCount(); }
  const typename Body::Storage& Storage() const { return m_body.StorageOf(); }

 private:
  static I1 CheckedCapacity(unsigned int capacity) {
    if (capacity == 0 || capacity > std::numeric_limits<I1>::max()) ThrowUnsupported(COMMON_LOCATION);
    return static_cast<I1>(capacity);
  }
  // Positions are checked before the body is called, so what it still
  // refuses is room it could not find.
  template <class F>
  static void Guarded(F&& f) {
    try {
      std::forward<F>(f)();
    } catch (const Common::Error&) {
      ThrowOutOfMemory(COMMON_LOCATION);
    }
  }

  Body m_body;
};

}  // namespace hfsplus
