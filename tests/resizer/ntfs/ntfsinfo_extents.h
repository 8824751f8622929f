#pragma once

// The extents of a file as `ntfsinfo -v -i` dumps them: the oracle the NTFS
// tests hold the record model and the record rewrite against.

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace NtfsTest {

constexpr unsigned long long kHole = ~0ull;

using Runs = std::vector<std::pair<unsigned long long, unsigned long long>>;  // (lcn, length)
// An extent: the record holding it, its type and attribute id.
using ExtentKey = std::tuple<unsigned long long, unsigned int, unsigned int>;
struct Extent {
  bool nonResident = false;
  unsigned long long lowestVcn = 0;
  Runs runs;
};

inline unsigned long long Number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// The attributes of a file as `ntfsinfo -v -i` dumps them.
inline std::map<ExtentKey, Extent> NtfsinfoExtents(const std::string& image, unsigned long long record) {
  const std::string out = Testing::Capture("ntfsinfo -v -i " + std::to_string(record) + " " + image + " 2>/dev/null");
  std::map<ExtentKey, Extent> result;
  std::istringstream lines(out);
  std::string line;
  unsigned long long holder = 0;
  unsigned int type = 0;
  Extent current;
  bool open = false;
  bool inRunlist = false;
  auto flush = [&](unsigned int id) { result[{holder, type, id}] = current; };
  unsigned int id = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      if (open) flush(id);
      const auto paren = line.find("(0x");
      type = static_cast<unsigned int>(Number(line.substr(paren + 1, line.find(')', paren) - paren - 1)));
      const auto from = line.find("from mft record ");
      holder = Number(line.substr(from + 16, line.find(' ', from + 16) - from - 16));
      current = Extent();
      open = true;
      inRunlist = false;
      continue;
    }
    if (!open) continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Attribute" && line.find("instance:") != std::string::npos) {
      std::string w;
      words >> w >> id;
    } else if (first == "Resident:") {
      std::string w;
      words >> w;
      current.nonResident = w == "No";
    } else if (first == "Lowest") {
      std::string w;
      words >> w >> current.lowestVcn;
    } else if (first == "Runlist:") {
      inRunlist = true;
    } else if (inRunlist && first.rfind("0x", 0) == 0) {
      std::string lcn, length;
      words >> lcn >> length;
      if (lcn == "<HOLE>")
        current.runs.push_back({kHole, Number(length)});
      else if (lcn.rfind("0x", 0) == 0)
        current.runs.push_back({Number(lcn), Number(length)});
    } else {
      inRunlist = false;
    }
  }
  if (open) flush(id);
  return result;
}

}  // namespace NtfsTest
