#pragma once

// One word of a shell command line for the tests' recipes: `text` in
// single quotes, each single quote inside it closed, escaped and reopened,
// so that a path with spaces, dollars or quotes reaches the tool as it
// stands.

#include <string>

namespace Testing {

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace Testing
