#pragma once

// A zero-ended UTF-16 text the system gives back (a name, a path) as the
// tests compare it with their own ASCII: each unit cut to its low byte, up
// to the zero; empty for null. A unit past 0x7F is never decoded, so only
// ASCII compares true.

#include <string>

namespace Testing {

inline std::string Narrow(const unsigned short* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

}  // namespace Testing
