#pragma once

// UEFI boot entries kept with a partition's image, and their stored form:
// per entry the first and second texts in UTF-8, each with a zero byte, the
// length of the entry's bytes (u16) and the bytes; then the Adler-32 of all
// of it (u32). Integers little-endian.

#include <vector>

#include "common/text.h"

namespace resizer {

struct BootEntryInformation {
  Common::WString first;
  Common::WString second;
  std::vector<unsigned char> data;
};

// Appends the buffer of `entries` to `buffer`; nothing for none. An entry
// whose bytes do not fit the 16-bit length is the internal error (a wrapped
// length would make the whole area unreadable).
void FillBufferUsingBootEntries(const std::vector<BootEntryInformation>& entries,
                                std::vector<unsigned char>& buffer);

}  // namespace resizer
