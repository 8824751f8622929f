#include "resizer/library/transpond.h"

#include <utility>
#include <vector>

#include "resizer/errors.h"

namespace resizer {

void Transpond(void* data, std::size_t itemSize, std::size_t count) {
  if (itemSize <= 1 || count <= 1) return;
  if (count > static_cast<std::size_t>(-1) / itemSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: transposition failed");
  auto* bytes = static_cast<unsigned char*>(data);
  if (itemSize == count) {
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t j = i + 1; j < count; ++j) std::swap(bytes[i * count + j], bytes[j * count + i]);
    return;
  }
  // The byte landing at index i comes from i * L mod (N - 1); the first and
  // last bytes stay. Each cycle is followed once from its first unplaced
  // index; the bit set remembers what is placed, so no cycle start can be
  // missed whatever the cycle structure of N - 1.
  const std::size_t n = itemSize * count;
  const std::size_t m = n - 1;
  std::vector<bool> placed(n, false);
  for (std::size_t start = 1; start < m; ++start) {
    if (placed[start]) continue;
    const unsigned char first = bytes[start];
    std::size_t to = start;
    for (;;) {
      placed[to] = true;
      const std::size_t from = static_cast<std::size_t>(
          static_cast<unsigned __int128>(to) * itemSize % m);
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
