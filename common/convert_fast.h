#pragma once

// Unit-by-unit copies between 8-bit and UTF-16 text, with no encoding: each
// byte widens to the unit of the same value (ISO 8859-1), each unit keeps its
// low byte. Only for ASCII text such as fixed names and trace texts; paths,
// mount points and passwords must go through a real encoding (UTF-8 or the
// file-name converter), or non-ASCII characters are mangled.

#include <cstddef>
#include <type_traits>

// Allocates with new[] a zero-terminated copy of the zero-terminated `text`
// into `out` (null for a null `text`) and returns it; the caller frees it
// with delete[].
template <class To, class From>
To* convert_fast(To*& out, const From* text) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  out = nullptr;
  if (text == nullptr) return out;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  out = new To[n + 1];
  using UFrom = std::make_unsigned_t<From>;
  using UTo = std::make_unsigned_t<To>;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<To>(static_cast<UTo>(static_cast<UFrom>(text[i])));
  }
  out[n] = 0;
  return out;
}
