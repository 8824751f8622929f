#pragma once

// The engine's growable sequences are the imaging side's containers
// (resizer/hfsplus/containers/): a Pool keeps its elements in a chain of
// arrays of one fixed size, every array but the last full, and never moves an
// array. The names below are those containers under the engine's names; the
// extent lists keep theirs in the imaging side's descriptor array
// (hfsplus_extents.h). The containers report a misuse as an internal error.

#include <utility>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_names.h"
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

}  // namespace hfsplus
