#pragma once

// What the processor tests over image files share: a file image as a disk,
// little-endian patches into a block, and the "Key: value" lines the file
// systems' own tools print.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "testing/fdisk_disks.h"

namespace ResizerTest {

inline std::unique_ptr<Testing::FileDisk> OpenDisk(const std::string& path, unsigned int sectorSize = 512) {
  return Testing::FileDisk::Open(path, sectorSize);
}

inline void Put16(std::vector<unsigned char>& b, std::size_t at, unsigned int v) {
  Common::StoreLE16(b.data() + at, static_cast<std::uint16_t>(v));
}
inline void Put32(std::vector<unsigned char>& b, std::size_t at, unsigned long long v) {
  Common::StoreLE32(b.data() + at, static_cast<std::uint32_t>(v));
}
inline void Put64(std::vector<unsigned char>& b, std::size_t at, unsigned long long v) {
  Common::StoreLE64(b.data() + at, v);
}

// The "Key: value" lines of a tool's output, values trimmed; the first of
// a key repeated stands. `indented`: the tool indents its lines, and the
// indent is not part of the key.
inline std::map<std::string, std::string> ColonFields(const std::string& output, bool indented = false) {
  std::map<std::string, std::string> fields;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (indented)
      while (!line.empty() && (line[0] == '\t' || line[0] == ' ')) line.erase(0, 1);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    fields.emplace(line.substr(0, colon), value);
  }
  return fields;
}

}  // namespace ResizerTest
