#pragma once

// Runs the command-line oracles of the value-format tests (coreutils' date
// and printf, python3) and returns what they print, without the final
// newline. A missing tool fails the test, naming its Debian package.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "common/text.h"
#include "processor/string.h"

namespace ValueOracles {

// `command` is a fixed shell command line built by the test itself.
inline std::string Oracle(const std::string& command, const char* package) {
  std::string out;
  FILE* pipe = ::popen(("LC_ALL=C.UTF-8 " + command + " 2>/dev/null").c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run `" << command << "` (Debian package " << package << ")";
    return out;
  }
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0)
    ADD_FAILURE() << "`" << command << "` failed with status " << status << " (Debian package "
                  << package << ")";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string Utf8(const Processor::String& text) { return text.ToUtf8(); }

}  // namespace ValueOracles
