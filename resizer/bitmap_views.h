#pragma once

// Read-only views over bitmaps: a bitmap moved along the axis, and unions,
// intersections and differences of bitmaps or views, with counting and
// searching queries over any of them. A view has a range [Start(), End())
// and a bit test; positions outside an operand's range read as clear.
// Views keep references: their operands must outlive them.

#include <algorithm>
#include <cstddef>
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
  const A& First() const { return *m_a; }
  const B& Second() const { return *m_b; }

 private:
  const A* m_a;
  const B* m_b;
  unsigned long long m_start, m_end;
};

// Set where exactly one operand is set, from bit 0 to the larger end.
template <class A, class B>
class XorBitmap {
 public:
  XorBitmap(const A& a, const B& b) : m_a(a), m_b(b) {}
  unsigned long long Start() const { return 0; }
  unsigned long long End() const { return std::max(ViewEnd(m_a), ViewEnd(m_b)); }
  bool Test(unsigned long long p) const { return ViewTest(m_a, p) != ViewTest(m_b, p); }

 private:
  const A& m_a;
  const B& m_b;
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
  if (from >= to) return 0;
  if constexpr (std::is_same_v<V, Bitmap>) {
    return CountSetBits(view.Bits(), from, to);
  } else if constexpr (std::is_same_v<V, OrBitmap<Bitmap, Bitmap>>) {
    // Where both operands have bits, their words together; past the
    // shorter one, the longer alone (the view's range may reach past both).
    const Bitmap& a = view.First();
    const Bitmap& b = view.Second();
    const unsigned long long both = std::min(a.Count(), b.Count());
    unsigned long long n = 0;
    if (from < both) n += CountSetBitsOfEither(a.Bits(), b.Bits(), from, std::min(to, both));
    const Bitmap& longer = a.Count() >= b.Count() ? a : b;
    if (to > both) n += SimpleCount(longer, std::max(from, both), to);
    return n;
  } else {
    unsigned long long n = 0;
    for (unsigned long long p = from; p < to; ++p)
      if (BitmapViewTraits<V>::Test(view, p)) ++n;
    return n;
  }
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
//
// Counts()[0] is 0 and Counts()[k + 1] adds group k (positions 128k to
// 128k + 127 from the view's start, clipped to its end). A group whose
// positions are all set adds 128 even when it is the short last group, so
// that a step of 128 marks every full group; the array has one entry more
// than the groups, so that a range ending on a group boundary can still look
// one group ahead. Queries cost a lookup plus at most a partial group at each
// end and allocate nothing.
template <class V>
class FastBitmap {
 public:
  static constexpr unsigned long long kStep = 128;
  static constexpr unsigned long long kNone = ~0ull;

  explicit FastBitmap(const V& view) : m_view(view) { Rebuild(); }

  // Recounts after the view's operands changed.
  void Rebuild() {
    const unsigned long long start = ViewStart(m_view), end = ViewEnd(m_view);
    const unsigned long long length = end > start ? end - start : 0;
    m_counts.assign(length / kStep + 2, 0);
    unsigned long long total = 0, marked = 0;
    for (unsigned long long k = 0; k <= length / kStep; ++k) {
      const unsigned long long from = start + k * kStep;
      const unsigned long long to = std::min(end, from + kStep);
      const unsigned long long n = from < to ? SimpleCount(m_view, from, to) : 0;
      total += n;
      marked += n != 0 && n == to - from ? kStep : n;
      m_counts[k + 1] = marked;
    }
    m_total = total;
  }

  // Set positions below `p`.
  unsigned long long CountBefore(unsigned long long p) const {
    const unsigned long long start = ViewStart(m_view);
    if (p <= start) return 0;
    const unsigned long long rel = std::min(p, ViewEnd(m_view)) - start;
    const unsigned long long slot = rel / kStep;
    return m_counts[slot] + SimpleCount(m_view, start + slot * kStep, start + rel);
  }
  // Set positions in [from, min(to, end)); 0 for an empty range.
  unsigned long long Count(unsigned long long from, unsigned long long to) const {
    return from >= to ? 0 : CountBefore(to) - CountBefore(from);
  }
  unsigned long long Total() const { return m_total; }
  // The (n + 1)-th set position, or all ones.
  unsigned long long FindNth(unsigned long long n) const { return Find(ViewStart(m_view), n, ViewEnd(m_view)); }

  // The (n + 1)-th set position in [start, min(end, the view's end)), or
  // all ones.
  unsigned long long Find(unsigned long long start, unsigned long long n, unsigned long long end) const {
    const unsigned long long base = ViewStart(m_view);
    end = std::min(end, ViewEnd(m_view));
    start = std::max(start, base);
    if (start >= end) return kNone;
    if ((start - base) % kStep != 0) {
      const unsigned long long k = (start - base) / kStep;
      const unsigned long long g = std::min(base + (k + 1) * kStep, end);
      const unsigned long long inGroup = m_counts[k + 1] - m_counts[k];
      if (inGroup == kStep) {
        if (n < g - start) return start + n;
        n -= g - start;
      } else if (inGroup != 0) {
        const unsigned long long p = Scan(start, g, n, true);
        if (p != kNone) return p;
      }
      start = g;
      if (g >= end) return kNone;
    }
    const unsigned long long a = (start - base) / kStep, e = (end - base) / kStep;
    if (n >= m_counts[e + 1] - m_counts[a]) return kNone;
    const unsigned long long t = n + m_counts[a];
    // The last group k of [a, e] with count[k] <= t.
    const auto first = m_counts.begin() + static_cast<std::ptrdiff_t>(a);
    const auto last = m_counts.begin() + static_cast<std::ptrdiff_t>(e + 1);
    const unsigned long long k = static_cast<unsigned long long>(std::upper_bound(first, last, t) - m_counts.begin()) - 1;
    unsigned long long rest = t - m_counts[k];
    const unsigned long long from = base + k * kStep;
    unsigned long long p;
    if (m_counts[k + 1] - m_counts[k] == kStep)
      p = from + rest;
    else
      p = Scan(from, std::min(from + kStep, ViewEnd(m_view)), rest, true);
    return p < end ? p : kNone;
  }

  // The (n + 1)-th clear position at or after `start`; positions outside the
  // view's range count as clear.
  unsigned long long FindZero(unsigned long long start, unsigned long long n) const {
    const unsigned long long base = ViewStart(m_view), end = ViewEnd(m_view);
    if (start < base) {
      if (n < base - start) return start + n;
      n -= base - start;
      start = base;
    }
    if (start >= end) return start + n;
    const unsigned long long inside = (end - start) - Count(start, end);
    if (n >= inside) return end + (n - inside);
    // The answer lies inside the range from here on.
    if ((start - base) % kStep != 0) {
      const unsigned long long g = std::min(base + ((start - base) / kStep + 1) * kStep, end);
      const unsigned long long p = Scan(start, g, n, false);
      if (p != kNone) return p;
      start = g;
    }
    // Clear positions before group k: 128k - count[k] (no inflated entry is
    // read, as k never passes the last group).
    auto freeBefore = [this](unsigned long long k) { return k * kStep - m_counts[k]; };
    unsigned long long lo = (start - base) / kStep, hi = (end - base - 1) / kStep;
    const unsigned long long t = n + freeBefore(lo);
    while (lo < hi) {
      const unsigned long long mid = lo + (hi - lo + 1) / 2;
      if (freeBefore(mid) <= t)
        lo = mid;
      else
        hi = mid - 1;
    }
    unsigned long long rest = t - freeBefore(lo);
    const unsigned long long from = base + lo * kStep;
    return Scan(from, std::min(from + kStep, end), rest, false);
  }

  const V& View() const { return m_view; }
  const std::vector<unsigned long long>& Counts() const { return m_counts; }

 private:
  // The (n + 1)-th position of [from, to) whose bit equals `wanted`, or all
  // ones with n lowered by the matching positions met.
  unsigned long long Scan(unsigned long long from, unsigned long long to, unsigned long long& n, bool wanted) const {
    unsigned long long p = from;
    if constexpr (std::is_same_v<V, Bitmap>) {
      // Whole bytes through the bit-count table, single bits at the ends.
      const unsigned char* bits = m_view.Bits();
      for (; p < to && (p & 7) != 0; ++p)
        if ((((bits[p >> 3] >> (p & 7)) & 1) != 0) == wanted && n-- == 0) return p;
      for (; p < to && to - p >= 8; p += 8) {
        const unsigned char byte = wanted ? bits[p >> 3] : static_cast<unsigned char>(~bits[p >> 3]);
        if (n >= kByteBitCount[byte]) {
          n -= kByteBitCount[byte];
          continue;
        }
        for (unsigned int i = 0;; ++i)
          if (((byte >> i) & 1) != 0 && n-- == 0) return p + i;
      }
    }
    for (; p < to; ++p)
      if (BitmapViewTraits<V>::Test(m_view, p) == wanted && n-- == 0) return p;
    return kNone;
  }

  const V& m_view;
  std::vector<unsigned long long> m_counts;
  unsigned long long m_total = 0;
};

// A bitmap of blocks seen at a grain `factor` times finer: piece u is set
// when block u / factor is set. Counts come from the FastBitmap's groups.
template <class R>
class FactoredBitmap {
 public:
  static constexpr unsigned long long kNone = ~0ull;

  FactoredBitmap(const R& rank, unsigned long long factor) : m_rank(rank), m_factor(factor == 0 ? 1 : factor) {}

  unsigned long long Factor() const { return m_factor; }
  unsigned long long Size() const { return m_factor * ViewEnd(m_rank.View()); }
  bool Test(unsigned long long piece) const { return ViewTest(m_rank.View(), piece / m_factor); }

  // Set pieces in [a, min(b, Size())).
  unsigned long long Count(unsigned long long a, unsigned long long b) const {
    b = std::min(b, Size());
    if (a >= b) return 0;
    const unsigned long long f = m_factor;
    if (f == 1) return m_rank.Count(a, b);
    const unsigned long long g = (a + f - 1) / f, h = b / f;
    if (h < g) return Test(a) ? b - a : 0;
    unsigned long long n = f * m_rank.Count(g, h);
    if (a < g * f && ViewTest(m_rank.View(), g - 1)) n += g * f - a;
    if (b > h * f && ViewTest(m_rank.View(), h)) n += b - h * f;
    return n;
  }

  // The (n + 1)-th clear piece at or after `p`; pieces beyond the map are
  // clear.
  unsigned long long FindFree(unsigned long long p, unsigned long long n) const {
    const unsigned long long f = m_factor;
    if (f == 1) return m_rank.FindZero(p, n);
    const unsigned long long block = p / f;
    if (block >= ViewEnd(m_rank.View())) return p + n;
    if (!ViewTest(m_rank.View(), block)) {
      const unsigned long long left = f - p % f;
      if (n < left) return p + n;
      n -= left;
    }
    return m_rank.FindZero(block + 1, n / f) * f + n % f;
  }

 private:
  const R& m_rank;
  unsigned long long m_factor;
};

}  // namespace resizer
