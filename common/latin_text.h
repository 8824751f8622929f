#pragma once

// UTF-16 text from a literal of this system's own (a scheme, a boot
// variable's or a key's name, a file name it writes): each byte one unit,
// as ISO 8859-1 reads. Text from outside goes through Utf8ToWString
// (common/text.h) instead.

#include "common/text.h"

namespace Common {

inline WString LatinToWString(const char* text) {
  WString out;
  while (*text) out.push_back(static_cast<unsigned char>(*text++));
  return out;
}

}  // namespace Common
