#include "resizer/fast_bitmap.h"

#include <algorithm>
#include <new>

#include "resizer/errors.h"

namespace resizer {

void FastBitmap<Bitmap>::Build(const Bitmap& bits) {
  const unsigned long long groups = (bits.Count() + kGroupBits - 1) / kGroupBits;
  try {
    m_before.assign(groups, 0);
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LOCATION);
  }
  unsigned long long total = 0;
  for (unsigned long long g = 0; g < groups; ++g) {
    m_before[g] = total;
    const unsigned long long end = std::min(bits.Count(), (g + 1) * kGroupBits);
    total += CountSetBits(bits.Bits(), g * kGroupBits, end);
  }
  m_bits = &bits;
  m_total = total;
}

void FastBitmap<Bitmap>::Release() {
  m_bits = nullptr;
  m_total = 0;
  std::vector<unsigned long long>().swap(m_before);
}

unsigned long long FastBitmap<Bitmap>::Count(unsigned long long first, unsigned long long end) const {
  if (m_bits == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: bitmap index not built");
  end = std::min(end, m_bits->Count());
  if (first >= end) return 0;
  const unsigned long long firstGroup = first / kGroupBits;
  const unsigned long long endGroup = end / kGroupBits;
  if (firstGroup == endGroup) return CountSetBits(m_bits->Bits(), first, end);
  // The tail of the first group, the whole groups from the prefix counts,
  // and the head of the last one.
  const unsigned long long head = CountSetBits(m_bits->Bits(), first, (firstGroup + 1) * kGroupBits);
  auto before = [this](unsigned long long g) { return g < m_before.size() ? m_before[g] : m_total; };
  const unsigned long long middle = before(endGroup) - before(firstGroup + 1);
  const unsigned long long tail = CountSetBits(m_bits->Bits(), endGroup * kGroupBits, end);
  return head + middle + tail;
}

unsigned long long FastBitmap<Bitmap>::Select(unsigned long long rank) const {
  if (m_bits == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: bitmap index not built");
  if (rank >= m_total) return kNone;
  // The last group with no more than `rank` set bits in front of it.
  const auto it = std::upper_bound(m_before.begin(), m_before.end(), rank);
  const unsigned long long group = static_cast<unsigned long long>(it - m_before.begin()) - 1;
  unsigned long long left = rank - m_before[group];
  const unsigned char* bytes = m_bits->Bits();
  const unsigned long long end = std::min(m_bits->Count(), (group + 1) * kGroupBits);
  for (unsigned long long pos = group * kGroupBits; pos < end;) {
    if ((pos & 7) == 0 && end - pos >= 8) {
      const unsigned char n = kByteBitCount[bytes[pos >> 3]];
      if (n <= left) {
        left -= n;
        pos += 8;
        continue;
      }
    }
    if ((bytes[pos >> 3] >> (pos & 7)) & 1) {
      if (left == 0) return pos;
      --left;
    }
    ++pos;
  }
  return kNone;
}

}  // namespace resizer
