#pragma once

#include <type_traits>

// Fills `size` bytes with random bytes from the kernel's generator
// (getrandom(2)). Both modes read the same source: once the kernel pool is
// initialised it never blocks and never runs short, so `strong` only documents
// what the caller needs. False when the kernel cannot deliver; there is no
// weaker fallback, so ids and padding are never predictable.
bool Randomize(void* buffer, unsigned int size, bool strong);

// A random id that is never 0, which the formats that store one read as none
// or as damage: a zero or failed draw is drawn again, and a generator that
// never delivers gives 1 after 64 tries rather than hang the caller.
template <class Number>
Number RandomNonZero() {
  static_assert(std::is_unsigned_v<Number>);
  Number value = 0;
  for (int attempt = 0; value == 0 && attempt < 64; ++attempt)
    if (!Randomize(&value, sizeof value, false)) value = 0;
  return value != 0 ? value : 1;
}
