#pragma once

// Rank and select over a Bitmap, and a search over the union of two bitmaps.
// A FastBitmap keeps, for every group of 128 bits, the number of set bits in
// front of it, so counting a range costs two partial groups and select is a
// binary search over the groups. The index refers to its bitmap, which must
// outlive it and must not change while it is in use.

#include <vector>

#include "resizer/bitmap.h"

namespace resizer {

template <class BitmapType>
class FastBitmap;

template <>
class FastBitmap<Bitmap> {
 public:
  static constexpr unsigned long long kNone = ~0ull;

  FastBitmap() = default;
  explicit FastBitmap(const Bitmap& bits) { Build(bits); }
  FastBitmap(const FastBitmap&) = delete;
  FastBitmap& operator=(const FastBitmap&) = delete;

  // Indexes `bits` as it is now.
  void Build(const Bitmap& bits);
  void Release();
  bool Built() const { return m_bits != nullptr; }

  // Set bits in [first, min(end, bit count)); 0 for an empty range.
  unsigned long long Count(unsigned long long first, unsigned long long end) const;
  // Set bits below `index`.
  unsigned long long Rank(unsigned long long index) const { return Count(0, index); }
  // The index of the set bit with `rank` set bits before it, or kNone.
  unsigned long long Select(unsigned long long rank) const;
  unsigned long long Total() const { return m_total; }
  const Bitmap& Bits() const { return *m_bits; }

 private:
  static constexpr unsigned long long kGroupBits = 128;

  const Bitmap* m_bits = nullptr;
  std::vector<unsigned long long> m_before;  // per group: set bits in front of it
  unsigned long long m_total = 0;
};

// The union of two bitmaps as one read-only bit string over
// [0, max(count of a, count of b)); a bit beyond one bitmap's count is clear
// in that bitmap.
template <class A, class B>
class OrBitmap {
 public:
  OrBitmap(const A& a, const B& b) : m_a(a), m_b(b) {}

  unsigned long long Lower() const { return 0; }
  unsigned long long Upper() const { return m_a.Count() > m_b.Count() ? m_a.Count() : m_b.Count(); }
  bool Get(unsigned long long i) const {
    return (i < m_a.Count() && m_a.Get(i)) || (i < m_b.Count() && m_b.Get(i));
  }

 private:
  const A& m_a;
  const B& m_b;
};

// The position of the n-th (from 0) set bit of `bits` in
// [max(start, lower bound), min(end, upper bound)), looked for bit by bit;
// all ones when there is none.
template <class T>
unsigned long long SimpleFind(const T& bits, unsigned long long start, unsigned long long n,
                              unsigned long long end) {
  unsigned long long pos = start > bits.Lower() ? start : bits.Lower();
  const unsigned long long limit = end < bits.Upper() ? end : bits.Upper();
  for (; pos < limit; ++pos) {
    if (!bits.Get(pos)) continue;
    if (n == 0) return pos;
    --n;
  }
  return ~0ull;
}

}  // namespace resizer
