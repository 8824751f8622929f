// The stored-identifier parsing of da_api/strid.h over the input as UTF-16
// text (two bytes a unit, little-endian, ended by the input or a zero unit):
// every item is found or refused, never read past the text's end; item n
// exists exactly when item n - 1 says another follows; the item scanners
// (serial numbers of every form, emulated names) read only inside the item
// (a copy of its own length) and give a serial number of 16, 8 or 4 bytes.

#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "da_api/strid.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned short> text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(Common::LoadLE16(data + i));
  text.push_back(0);
  (void)GetStridComputerType(text.data());
  bool more = true;
  for (unsigned int n = 1;; ++n) {
    bool next = false;
    const std::unique_ptr<char[]> item = GetStridItem(text.data(), n, next);
    if (item == nullptr) {
      // The item before said none follows (or there was none at all).
      FUZZ_CHECK(n == 1 || !more);
      break;
    }
    FUZZ_CHECK(more);
    more = next;
    // The item in a buffer of its own length, so that a scan past it is seen.
    const std::size_t length = std::strlen(item.get());
    FUZZ_CHECK(length < text.size());
    const std::string own(item.get(), length);
    for (const char* prefix : {"hd_sign", "part", "hd_ide", "gpt_sign", ""}) {
      unsigned int matched = 0;
      unsigned int words[4] = {};
      unsigned int extra = 0;
      // A serial number of 16, 8 or 4 bytes, or none (0).
      const bool withSuffix = ScanSernum(own.c_str(), prefix, matched, words, "", &extra);
      FUZZ_CHECK(withSuffix == (matched != 0) && (matched == 0 || matched == 4 || matched == 8 || matched == 16));
      const bool plain = ScanSernum(own.c_str(), prefix, matched, words);
      FUZZ_CHECK(plain == (matched != 0) && (matched == 0 || matched == 4 || matched == 8 || matched == 16));
      std::string name;
      (void)ScanEmulatedID(own.c_str(), prefix, name);
      FUZZ_CHECK(name.size() <= length);
    }
  }
  return 0;
}
