#pragma once

// Runs of allocation blocks and of journal positions: the closed range
// [first, last] with its intersection and cutting, the pair of ranges of one
// copy step, an area of the volume scheme in both volume states, and a range
// with its offset inside a fork.
//
// Block ranges keep the relocation engine's convention that (0, 0) is the
// empty range: block 0 always holds the volume's boot blocks, so a run of
// block 0 alone is never asked for. Sector and byte ranges of the journal
// cannot take that shortcut (a transaction may rewrite sector 0), so the
// 64-bit form carries its emptiness explicitly and [0, 0] is position 0.
//
// All are plain, trivially copyable values, so the pools may hold and move
// them as bytes.

#include <algorithm>
#include <optional>
#include <type_traits>

#include "resizer/errors.h"

namespace resizer::hfsplus {

inline constexpr const char kAreaCannotConstruct[] = "Internal error: Cannot construct object";

// Whether two block runs longer than one block that meet at one end block
// share it. The relocation engine's scheme counts them apart (a run ends
// where the next begins when both come from one cut); a mounted volume's
// bitmap and forks count the shared block.
enum class AreaTouch : unsigned char { kApart, kShared };

template <typename X>
struct AreaLimits {
  static_assert(std::is_same_v<X, unsigned int>, "block areas are 32-bit; 64-bit areas have their own form");
  X first = 0;
  X last = 0;

  constexpr AreaLimits() = default;
  constexpr AreaLimits(X f, X l) : first(f), last(l) {}

  // `count` blocks from `start`; none gives the empty range.
  static constexpr AreaLimits FromLength(X start, X count) {
    return count == 0 ? AreaLimits() : AreaLimits(start, static_cast<X>(start + (count - 1)));
  }

  constexpr X First() const { return first; }
  constexpr X Last() const { return last; }
  constexpr bool IsEmpty() const { return first == 0 && last == 0; }
  // Holds no block: empty, or last below first.
  constexpr bool IsNull() const { return IsEmpty() || last < first; }
  constexpr bool IsWellFormed() const { return IsEmpty() || first <= last; }
  constexpr X Length() const { return IsNull() ? 0 : static_cast<X>(last - first + 1); }
  constexpr bool Contains(X block) const { return !IsEmpty() && first <= block && block <= last; }

  // The blocks common to both; `touch` says whether two areas longer than
  // one block that only meet at one end share that block.
  constexpr AreaLimits IntersectionWith(const AreaLimits& other, AreaTouch touch = AreaTouch::kApart) const {
    if (IsEmpty() || other.IsEmpty()) return {};
    const X a1 = first, a2 = last, b1 = other.first, b2 = other.last;
    if (touch == AreaTouch::kApart && ((a1 < b1 && b1 == a2 && a2 < b2) || (b1 < a1 && a1 == b2 && b2 < a2)))
      return {};
    const X lo = std::max(a1, b1), hi = std::min(a2, b2);
    if (lo > hi) return {};
    return {lo, hi};
  }

  // `b` joined onto the end of this area (either may be empty); nothing
  // unless both are well formed and `b` begins right after this one ends.
  constexpr std::optional<AreaLimits> JoinedWith(const AreaLimits& b) const {
    if (IsEmpty()) return b;
    if (b.IsEmpty()) return *this;
    if (!IsWellFormed() || !b.IsWellFormed() || last == static_cast<X>(~X(0)) || b.first != last + 1)
      return std::nullopt;
    return AreaLimits(first, b.last);
  }

  // Removes the first `length` blocks and returns them; an area that holds
  // no block gives the empty area and stays as it is. A cut of 0 gives the
  // zero-length area at `first` (not empty, of length 0).
  constexpr AreaLimits ChopInTwoPartsByLength(const X& length) {
    if (IsNull()) return {};
    if (length < Length()) {
      const AreaLimits front(first, static_cast<X>(first + length - 1));
      first = static_cast<X>(first + length);
      return front;
    }
    const AreaLimits whole = *this;
    *this = AreaLimits();
    return whole;
  }

  // Sets of areas order by first block, then by length.
  friend constexpr bool operator<(const AreaLimits& a, const AreaLimits& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.Length() < b.Length();
  }

  friend constexpr bool operator==(const AreaLimits&, const AreaLimits&) = default;
};

// Sector and byte ranges: [first, last] unless empty.
template <>
struct AreaLimits<unsigned long long> {
  using X = unsigned long long;
  X first = 0;
  X last = 0;
  bool empty = true;

  constexpr AreaLimits() = default;
  constexpr AreaLimits(X f, X l) : first(f), last(l), empty(false) {}
  // `count` positions from `start`; none gives the empty range.
  static constexpr AreaLimits FromLength(X start, X count) {
    return count == 0 ? AreaLimits() : AreaLimits(start, start + count - 1);
  }

  constexpr X First() const { return first; }
  constexpr X Last() const { return last; }
  constexpr bool IsEmpty() const { return empty; }
  // Holds no position: empty, or cut to length 0 (last below first).
  constexpr bool IsNull() const { return empty || last < first; }
  constexpr bool IsWellFormed() const { return empty || first <= last; }
  // A range whose last is one below its first is not empty but of length 0.
  constexpr X Length() const { return IsNull() ? 0 : last - first + 1; }
  constexpr bool Contains(X position) const { return !empty && first <= position && position <= last; }

  // The positions common to both (ranges that share one end position
  // share it).
  constexpr AreaLimits IntersectionWith(const AreaLimits& other) const {
    if (IsNull() || other.IsNull()) return {};
    const X lo = std::max(first, other.first), hi = std::min(last, other.last);
    if (lo > hi) return {};
    return {lo, hi};
  }
  constexpr bool Overlaps(const AreaLimits& other) const { return !IntersectionWith(other).IsEmpty(); }

  // `b` joined onto the end of this range (either may be empty); nothing
  // unless both are well formed and `b` begins right after this one ends.
  constexpr std::optional<AreaLimits> JoinedWith(const AreaLimits& b) const {
    if (empty) return b;
    if (b.empty) return *this;
    if (!IsWellFormed() || !b.IsWellFormed() || last == ~X(0) || b.first != last + 1) return std::nullopt;
    return AreaLimits(first, b.last);
  }

  constexpr AreaLimits ChopInTwoPartsByLength(const X& length) {
    if (IsNull()) return {};
    if (length < Length()) {
      // A cut of length 0 gives no positions (the empty range).
      const AreaLimits front = FromLength(first, length);
      first += length;
      return front;
    }
    const AreaLimits whole = *this;
    *this = AreaLimits();
    return whole;
  }

  friend constexpr bool operator<(const AreaLimits& a, const AreaLimits& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.Length() < b.Length();
  }

  friend constexpr bool operator==(const AreaLimits& a, const AreaLimits& b) {
    return a.empty == b.empty && (a.empty || (a.first == b.first && a.last == b.last));
  }
};

template <typename X>
struct AreaLimitsPair {
  AreaLimits<X> from;
  AreaLimits<X> to;

  AreaLimitsPair() = default;
  AreaLimitsPair(const AreaLimits<X>& f, const AreaLimits<X>& t) : from(f), to(t) {
    if (f.Length() != t.Length()) ThrowInternal(COMMON_LOCATION, kAreaCannotConstruct);
  }
};

// Which side of a resize a block number belongs to.
enum class AreaState : unsigned int { kPast = 0, kFuture = 1 };

template <typename X>
struct VolumeArea {
  AreaLimits<X> limits[2];
  unsigned int type = 0;
  bool flag = false;

  AreaLimits<X>& operator[](AreaState s) { return limits[static_cast<unsigned int>(s)]; }
  const AreaLimits<X>& operator[](AreaState s) const { return limits[static_cast<unsigned int>(s)]; }
};

struct AreaWithOffset {
  AreaLimits<unsigned int> limits;
  // The fork-relative block index of the first block of `limits`.
  unsigned int offset = 0;

  friend constexpr bool operator==(const AreaWithOffset&, const AreaWithOffset&) = default;
};

static_assert(std::is_trivially_copyable_v<AreaLimits<unsigned int>>);
static_assert(std::is_trivially_copyable_v<AreaLimits<unsigned long long>>);
static_assert(std::is_trivially_copyable_v<AreaLimitsPair<unsigned int>>);
static_assert(std::is_trivially_copyable_v<VolumeArea<unsigned int>>);
static_assert(std::is_trivially_copyable_v<AreaWithOffset>);

}  // namespace resizer::hfsplus
