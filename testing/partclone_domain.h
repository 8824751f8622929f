#pragma once

// The ranges of a partclone domain log (`partclone.<fs> -D -o LOG`, in
// ddrescue's map format): after the "#      pos" header, one line a range,
// "pos size status" in hex bytes, whose status "+" marks a range in use.
// The tests take the used blocks partclone finds as the oracle of a
// volume's allocation.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Testing {

struct DomainRange {
  unsigned long long at;
  unsigned long long bytes;
  bool used;
};

// Every range of the log at `path`, in its order; none for a log that does
// not open.
inline std::vector<DomainRange> ReadDomainLog(const std::string& path) {
  std::vector<DomainRange> ranges;
  std::ifstream in(path);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("#      pos", 0) == 0) {
      table = true;
      continue;
    }
    if (!table || line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pos, size, state;
    fields >> pos >> size >> state;
    ranges.push_back({std::stoull(pos, nullptr, 16), std::stoull(size, nullptr, 16), state == "+"});
  }
  return ranges;
}

}  // namespace Testing
