#pragma once

// Whether a process the tests started has ended. Header only.

#include <cstdio>
#include <string>

namespace Testing {

// True once process `pid` has ended: gone, or a zombie its parent has not
// reaped yet. A daemon's parent is the machine's first process, which may
// reap it seconds later, and `kill -0` answers for a zombie as for a
// running process, so a wait for a stopped server by it took those seconds.
inline bool ProcessEnded(long pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return true;
  char text[512];
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const std::string stat(text, length);
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace Testing
