#pragma once

// The buffer form of the formatters: at most `capacity` units of `text` are
// copied (cut when the buffer is short), a terminating zero only when there
// is room; the result is the full length of the text.

#include <cstdint>

#include "processor/string.h"

namespace Processor {

inline int CopyToFormatBuffer(const icu::UnicodeString& text, unsigned short* buffer,
                              unsigned long capacity, bool terminate) {
  const int32_t length = text.length();
  if (buffer && capacity > 0) {
    const int32_t n = static_cast<unsigned long>(length) < capacity ? length
                                                                    : static_cast<int32_t>(capacity);
    text.extract(0, n, reinterpret_cast<char16_t*>(buffer));
    if (terminate && static_cast<unsigned long>(n) < capacity) buffer[n] = 0;
  }
  return length;
}

}  // namespace Processor
