#pragma once

// Text joined part by part into one string, for the tests' names, paths
// and command lines. GCC 12 at -O2 and -O3 follows `"text" + str` and
// chains of operator+ through the standard library's inlined insert and
// replace, finds lengths that cannot occur (beyond the largest object, or
// past a short string's own buffer) and reports them as overflows;
// appending each part to one string says the same thing without that path.

#include <string>
#include <string_view>

namespace Testing {

template <class Char, class... Parts>
std::basic_string<Char> CatOf(const Parts&... parts) {
  std::basic_string<Char> out;
  (out.append(std::basic_string_view<Char>(parts)), ...);
  return out;
}

// Parts are anything a string_view is made from (literals, strings, views).
template <class... Parts>
std::string Cat(const Parts&... parts) {
  return CatOf<char>(parts...);
}

template <class... Parts>
std::u16string Cat16(const Parts&... parts) {
  return CatOf<char16_t>(parts...);
}

}  // namespace Testing
