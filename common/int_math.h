#pragma once

// Whole-number rounding for sizes, counts and block geometry. Every form
// stays exact up to the largest 64-bit value: a sum such as `a + b - 1`
// wraps for counts read from a disk or an archive, which then pass the
// checks made on the result.

#include <bit>

namespace Common {

// The number of `unit`-sized pieces that hold `value` (`unit` not 0).
constexpr unsigned long long CeilDiv(unsigned long long value, unsigned long long unit) {
  return value / unit + (value % unit != 0 ? 1 : 0);
}

// The smallest multiple of `unit` (not 0) that is not less than `value`;
// the caller makes sure that multiple is a 64-bit value.
constexpr unsigned long long RoundUp(unsigned long long value, unsigned long long unit) {
  return CeilDiv(value, unit) * unit;
}

// The largest multiple of `unit` (not 0) that is not more than `value`.
constexpr unsigned long long RoundDown(unsigned long long value, unsigned long long unit) {
  return value / unit * unit;
}

// Whether [start, start + length) lies inside [0, limit): checked without
// forming the sum, which may wrap for a start and a length from outside.
constexpr bool RangeInside(unsigned long long start, unsigned long long length, unsigned long long limit) {
  return start <= limit && length <= limit - start;
}

// Whether `value` is 1, 2, 4, 8 and so on (0 is not).
constexpr bool IsPowerOfTwo(unsigned long long value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The exponent of the highest power of two not above `value`; 0 for 0 and 1.
constexpr unsigned int FloorLog2(unsigned long long value) {
  return value == 0 ? 0 : static_cast<unsigned int>(std::bit_width(value) - 1);
}

}  // namespace Common
