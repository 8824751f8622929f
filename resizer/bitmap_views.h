#pragma once

// Read-only views over bitmaps: a bitmap moved along the axis, and unions,
// intersections and differences of bitmaps or views, with counting and
// searching queries over any of them. A view has a range [Start(), End())
// and a bit test; positions outside an operand's range read as clear.
// Views keep references: their operands must outlive them.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "resizer/bitmap.h"

namespace resizer {

// How the views see an operand: a Bitmap covers [0, Count()); any other
// type supplies Start(), End() and Test(position).
template <class T>
struct BitmapViewTraits {
  static unsigned long long Start(const T& v) { return v.Start(); }
  static unsigned long long End(const T& v) { return v.End(); }
  static bool Test(const T& v, unsigned long long p) { return v.Test(p); }
};

template <>
struct BitmapViewTraits<Bitmap> {
  static unsigned long long Start(const Bitmap&) { return 0; }
  static unsigned long long End(const Bitmap& b) { return b.Count(); }
  static bool Test(const Bitmap& b, unsigned long long p) {
    return p < b.Count() && ((b.Bits()[p >> 3] >> (p & 7)) & 1) != 0;
  }
};

template <class T>
unsigned long long ViewStart(const T& v) {
  return BitmapViewTraits<T>::Start(v);
}
template <class T>
unsigned long long ViewEnd(const T& v) {
  return BitmapViewTraits<T>::End(v);
}
// Set at `p`; clear outside the view's range.
template <class T>
bool ViewTest(const T& v, unsigned long long p) {
  return p >= ViewStart(v) && p < ViewEnd(v) && BitmapViewTraits<T>::Test(v, p);
}

// B[p − offset] over [offset + B's start, offset + B's end).
template <class B>
class ShiftedBitmap {
 public:
  ShiftedBitmap(const B& bitmap, unsigned long long offset) : m_bitmap(bitmap), m_offset(offset) {}
  unsigned long long Start() const { return m_offset + ViewStart(m_bitmap); }
  unsigned long long End() const { return m_offset + ViewEnd(m_bitmap); }
  bool Test(unsigned long long p) const { return p >= m_offset && ViewTest(m_bitmap, p - m_offset); }

 private:
  const B& m_bitmap;
  unsigned long long m_offset;
};

// Set where either operand is set, over the range given.
template <class A, class B>
class OrBitmap {
 public:
  OrBitmap(const A& a, const B& b, unsigned long long start, unsigned long long end)
      : m_a(&a), m_b(&b), m_start(start), m_end(end) {}
  void Reset(unsigned long long start, unsigned long long end) {
    m_start = start;
    m_end = end;
  }
  unsigned long long Start() const { return m_start; }
  unsigned long long End() const { return m_end; }
  bool Test(unsigned long long p) const { return ViewTest(*m_a, p) || ViewTest(*m_b, p); }

 private:
  const A* m_a;
  const B* m_b;
  unsigned long long m_start, m_end;
};

// Set where both are set, over the intersection of their ranges.
template <class A, class B>
class AndBitmap {
 public:
  AndBitmap(const A& a, const B& b) : m_a(a), m_b(b) {}
  unsigned long long Start() const { return std::max(ViewStart(m_a), ViewStart(m_b)); }
  unsigned long long End() const { return std::max(Start(), std::min(ViewEnd(m_a), ViewEnd(m_b))); }
  bool Test(unsigned long long p) const { return ViewTest(m_a, p) && ViewTest(m_b, p); }

 private:
  const A& m_a;
  const B& m_b;
};

// Set where the first is set and the second clear, over the first's range.
template <class A, class B>
class MinusBitmap {
 public:
  MinusBitmap(const A& a, const B& b) : m_a(a), m_b(b) {}
  unsigned long long Start() const { return ViewStart(m_a); }
  unsigned long long End() const { return ViewEnd(m_a); }
  bool Test(unsigned long long p) const { return ViewTest(m_a, p) && !ViewTest(m_b, p); }

 private:
  const A& m_a;
  const B& m_b;
};

// The first minus two others.
template <class A, class B, class C>
class MinusBitmap2 {
 public:
  MinusBitmap2(const A& a, const B& b, const C& c) : m_a(a), m_b(b), m_c(c) {}
  unsigned long long Start() const { return ViewStart(m_a); }
  unsigned long long End() const { return ViewEnd(m_a); }
  bool Test(unsigned long long p) const { return ViewTest(m_a, p) && !ViewTest(m_b, p) && !ViewTest(m_c, p); }

 private:
  const A& m_a;
  const B& m_b;
  const C& m_c;
};

// Set positions in [from, to), clipped to the view's range.
template <class V>
unsigned long long SimpleCount(const V& view, unsigned long long from, unsigned long long to) {
  from = std::max(from, ViewStart(view));
  to = std::min(to, ViewEnd(view));
  unsigned long long n = 0;
  if constexpr (std::is_same_v<V, Bitmap>) {
    // A plain bitmap is counted a byte at a time between its partial ends.
    while (from < to && (from & 7) != 0) n += view.Get(from++) ? 1 : 0;
    for (; from < to && to - from >= 8; from += 8) n += kByteBitCount[view.Bits()[from >> 3]];
  }
  for (unsigned long long p = from; p < to; ++p)
    if (BitmapViewTraits<V>::Test(view, p)) ++n;
  return n;
}

// The (n + 1)-th set position in [from, to) clipped to the range, or all
// ones.
template <class V>
unsigned long long SimpleFind(const V& view, unsigned long long from, unsigned long long n, unsigned long long to) {
  from = std::max(from, ViewStart(view));
  to = std::min(to, ViewEnd(view));
  for (unsigned long long p = from; p < to; ++p)
    if (BitmapViewTraits<V>::Test(view, p) && n-- == 0) return p;
  return ~0ull;
}

// The (n + 1)-th clear position at or after `from`; positions beyond the
// range are clear.
template <class V>
unsigned long long SimpleFindZero(const V& view, unsigned long long from, unsigned long long n) {
  for (unsigned long long p = from;; ++p) {
    if (p >= ViewEnd(view)) return p + n;
    if (!ViewTest(view, p) && n-- == 0) return p;
  }
}

// Used blocks plus the used blocks at or beyond that count: the smallest
// block count the volume can be cloned into.
template <class V>
unsigned long long CalculateMinimalCloneSize(const V& view) {
  const unsigned long long end = ViewEnd(view);
  const unsigned long long used = SimpleCount(view, 0, end);
  return used + SimpleCount(view, used, end);
}

// Cumulative set counts of a view per 128 positions from its start, for
// counts and n-th-set searches that need not scan from the start.
template <class V>
class FastBitmap {
 public:
  static constexpr unsigned long long kStep = 128;

  explicit FastBitmap(const V& view) : m_view(view) { Rebuild(); }

  // Recounts after the view's operands changed.
  void Rebuild() {
    m_counts.clear();
    const unsigned long long start = ViewStart(m_view), end = ViewEnd(m_view);
    unsigned long long total = 0;
    m_counts.push_back(0);
    for (unsigned long long p = start; p < end; p += kStep) {
      total += SimpleCount(m_view, p, std::min(end, p + kStep));
      m_counts.push_back(total);
    }
  }

  // Set positions below `p`.
  unsigned long long CountBefore(unsigned long long p) const {
    const unsigned long long start = ViewStart(m_view);
    if (p <= start) return 0;
    const unsigned long long rel = std::min(p, ViewEnd(m_view)) - start;
    const unsigned long long slot = rel / kStep;
    return m_counts[slot] + SimpleCount(m_view, start + slot * kStep, start + rel);
  }
  // Set positions in [from, to); 0 for an empty range.
  unsigned long long Count(unsigned long long from, unsigned long long to) const {
    return from >= to ? 0 : CountBefore(to) - CountBefore(from);
  }
  unsigned long long Total() const { return m_counts.back(); }
  // The (n + 1)-th set position, or all ones.
  unsigned long long FindNth(unsigned long long n) const {
    if (n >= Total()) return ~0ull;
    const auto it = std::upper_bound(m_counts.begin(), m_counts.end(), n);
    const unsigned long long slot = static_cast<unsigned long long>(it - m_counts.begin()) - 1;
    const unsigned long long from = ViewStart(m_view) + slot * kStep;
    return SimpleFind(m_view, from, n - m_counts[slot], ViewEnd(m_view));
  }

 private:
  const V& m_view;
  std::vector<unsigned long long> m_counts;
};

}  // namespace resizer
