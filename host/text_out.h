#pragma once

// Texts the library hands across its boundary: an exported call copies its
// text into the caller's buffer of `size` bytes (cut to fit, NUL-terminated
// whenever `size` is not 0) and answers the length of the whole text, so
// that a caller whose buffer was too small asks again with room for it.
// TakeText is that caller, compiled into the caller's own code.

#include <cstddef>
#include <cstring>
#include <string>

namespace Host {

// The library's side: `text` into (`buffer`, `size`).
inline std::size_t GiveText(const std::string& text, char* buffer, std::size_t size) {
  if (buffer != nullptr && size != 0) {
    const std::size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// The caller's side: the whole text `call(buffer, size)` gives.
template <class Call>
std::string TakeText(Call call) {
  std::string text(1023, '\0');
  for (;;) {
    const std::size_t length = call(text.data(), text.size() + 1);
    if (length <= text.size()) {
      text.resize(length);
      return text;
    }
    // The text grew meanwhile, or did not fit: again, with its length.
    text.resize(length);
  }
}

}  // namespace Host
