#pragma once

#include <string>

#include "common/text.h"
#include "testing/shell_quote.h"

namespace FileUnixTest {

// UTF-16 of an ASCII text.
inline Common::WString W(const std::string& text) { return Common::WString(text.begin(), text.end()); }
// The low bytes of a UTF-16 text ("" for null): ASCII back.
inline std::string A(const unsigned short* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// Output of a fixed shell recipe, trailing newline removed.
std::string Capture(const std::string& command);

// Quotes a path for a shell recipe.
using Testing::Quote;

// Runs `body` in a forked child and returns its exit status (or -1).
int InChild(int (*body)(const std::string&), const std::string& arg);

}  // namespace FileUnixTest
