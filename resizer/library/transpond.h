#pragma once

#include <cstddef>

namespace resizer {

// Rearranges, in place, `count` items of `itemSize` bytes into `itemSize`
// byte planes of `count` bytes: plane k holds byte k of every item, in item
// order, so that arrays of small integers compress well. With L = itemSize
// and C = count, output byte q * C + r is input byte r * L + q.
// Transpond(data, count, itemSize) undoes it. Needs one bit of scratch per
// byte; L * C overflowing is the internal error.
void Transpond(void* data, std::size_t itemSize, std::size_t count);

}  // namespace resizer
