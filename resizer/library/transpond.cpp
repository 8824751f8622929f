#include "resizer/library/transpond.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "resizer/errors.h"

namespace resizer {

namespace transpond_cpp { namespace {

// Division by the item count, the one operation per byte moved: by a
// precomputed reciprocal when every index fits 32 bits (exact for 32-bit
// numerators and divisors), by the hardware otherwise.
class TranspondDivider {
 public:
  explicit TranspondDivider(std::size_t d, bool fast)
      : m_d(d), m_fast(fast), m_magic(fast ? ~std::uint64_t{0} / d + 1 : 0) {}
  std::size_t Quotient(std::size_t n) const {
    if (m_fast) return static_cast<std::size_t>((static_cast<unsigned __int128>(m_magic) * n) >> 64);
    return n / m_d;
  }

 private:
  std::size_t m_d;
  bool m_fast;
  std::uint64_t m_magic;
};

} }  // namespace transpond_cpp

void Transpond(void* data, std::size_t itemSize, std::size_t count) {
  if (itemSize <= 1 || count <= 1) return;
  if (count > static_cast<std::size_t>(-1) / itemSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: transposition failed");
  auto* bytes = static_cast<unsigned char*>(data);
  const std::size_t l = itemSize;
  const std::size_t c = count;
  if (l == c) {
    for (std::size_t i = 0; i < c; ++i)
      for (std::size_t j = i + 1; j < c; ++j) std::swap(bytes[i * c + j], bytes[j * c + i]);
    return;
  }
  // Output index i = q * C + r takes input index r * L + q (= i * L mod
  // (N - 1)); the first and last bytes stay. Each cycle is followed once from
  // its first unplaced index; the bit set remembers what is placed, so no
  // cycle start can be missed whatever the cycle structure.
  const std::size_t n = l * c;
  const std::size_t last = n - 1;
  const transpond_cpp::TranspondDivider divide(c, n <= 0xFFFFFFFFull);
  std::vector<std::uint64_t> placed((n + 63) / 64, 0);
  auto mark = [&](std::size_t i) { placed[i / 64] |= std::uint64_t{1} << (i % 64); };
  auto isPlaced = [&](std::size_t i) { return (placed[i / 64] >> (i % 64) & 1) != 0; };
  for (std::size_t start = 1; start < last; ++start) {
    if (isPlaced(start)) continue;
    const unsigned char first = bytes[start];
    std::size_t to = start;
    for (;;) {
      mark(to);
      const std::size_t q = divide.Quotient(to);
      const std::size_t from = (to - q * c) * l + q;
      if (from == start) {
        bytes[to] = first;
        break;
      }
      bytes[to] = bytes[from];
      to = from;
    }
  }
}

}  // namespace resizer
