#pragma once

// Helpers for partition-table tests that use the real tools as oracles:
// image files made with sfdisk/sgdisk, and the tools' views of them.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace MbrTest {

// The standard output of a fixed test command line.
using Testing::Capture;

// A sparse image of `mib` MiB, partitioned by an sfdisk script (none: blank).
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned long long mib,
                             const std::string& script, unsigned int sectorSize = 512) {
  const std::string path = dir.Join(name);
  std::string cmd = "truncate -s " + std::to_string(mib) + "M '" + path + "'";
  if (!script.empty()) {
    // Other sector sizes: the script is fdisk's dialogue.
    if (sectorSize == 512)
      cmd += " && printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel '" + path + "' >/dev/null 2>&1";
    else
      cmd += " && printf '" + script + "' | fdisk -b " + std::to_string(sectorSize) + " '" + path + "' >/dev/null 2>&1";
  }
  if (Testing::RunShell(cmd) != 0) return std::string();
  return path;
}

struct ToolPartition {
  unsigned int number = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int type = 0;
};

inline unsigned long long NumberAfter(const std::string& line, const std::string& key, bool hex = false) {
  const std::size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  std::size_t p = at + key.size() + 3;
  while (p < line.size() && (line[p] == ' ' || line[p] == '"')) ++p;
  return std::strtoull(line.c_str() + p, nullptr, hex ? 16 : 10);
}

// sfdisk -J of a dos label: node number (the digits after the image path),
// start, size and type of every entry.
inline std::vector<ToolPartition> SfdiskJson(const std::string& image) {
  std::vector<ToolPartition> out;
  const std::string text = Capture("sfdisk -J '" + image + "' 2>/dev/null");
  std::size_t pos = 0;
  while ((pos = text.find("\"node\":", pos)) != std::string::npos) {
    const std::size_t end = text.find('}', pos);
    const std::string item = text.substr(pos, end - pos);
    ToolPartition t;
    const std::size_t q1 = item.find('"', 7);
    const std::size_t q2 = item.find('"', q1 + 1);
    const std::string node = item.substr(q1 + 1, q2 - q1 - 1);
    std::size_t d = node.size();
    while (d > 0 && node[d - 1] >= '0' && node[d - 1] <= '9') --d;
    t.number = static_cast<unsigned int>(std::strtoul(node.c_str() + d, nullptr, 10));
    t.start = NumberAfter(item, "start");
    t.size = NumberAfter(item, "size");
    t.type = static_cast<unsigned int>(NumberAfter(item, "type", true));
    out.push_back(t);
    pos = end;
  }
  return out;
}

// partx --show: number, start, sectors, type.
inline std::vector<ToolPartition> Partx(const std::string& image) {
  std::vector<ToolPartition> out;
  const std::string text = Capture("partx --show -g -o NR,START,SECTORS,TYPE '" + image + "' 2>/dev/null");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ToolPartition t;
    char type[32] = {};
    if (std::sscanf(line.c_str(), "%u %llu %llu %31s", &t.number, &t.start, &t.size, type) == 4) {
      t.type = static_cast<unsigned int>(std::strtoul(type, nullptr, 16));
      out.push_back(t);
    }
  }
  return out;
}

// fdisk -l with another sector size: number, start, sectors, type.
inline std::vector<ToolPartition> FdiskList(const std::string& image, unsigned int sectorSize) {
  std::vector<ToolPartition> out;
  const std::string text = Capture("fdisk -b " + std::to_string(sectorSize) + " -l -o Device,Start,Sectors,Id '" +
                                   image + "' 2>/dev/null");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.compare(0, image.size(), image) != 0) continue;
    ToolPartition t;
    char type[32] = {};
    if (std::sscanf(line.c_str() + image.size(), "%u %llu %llu %31s", &t.number, &t.start, &t.size, type) == 4) {
      t.type = static_cast<unsigned int>(std::strtoul(type, nullptr, 16));
      out.push_back(t);
    }
  }
  return out;
}

// sfdisk --verify: true when it reports no errors.
inline bool SfdiskVerifies(const std::string& image, std::string* report = nullptr) {
  int status = 0;
  const std::string out = Capture("sfdisk --verify '" + image + "' 2>&1", &status);
  if (report) *report = out;
  return status == 0 && out.find("No errors detected") != std::string::npos;
}


// Partition tables made by the tools for the reading tests: an sfdisk script
// (or, for other sector sizes, an fdisk dialogue).
struct ImageCase {
  const char* what;
  const char* script;
  unsigned int sectorSize;
};
inline std::vector<ImageCase> ReadingCases() {
  return {
      {"one primary", "label: dos\\nstart=2048, size=20480, type=83\\n", 512},
      {"four primaries", "label: dos\\nstart=2048,size=20480,type=83\\nstart=22528,size=20480,type=7\\n"
                         "start=43008,size=20480,type=c\\nstart=63488,size=20480,type=82\\n", 512},
      {"extended 05, three logicals", "label: dos\\nstart=2048,size=20480,type=83\\nstart=30000,size=100000,type=5\\n"
                                      "start=32048,size=10000,type=83\\nstart=44096,size=10000,type=7\\n"
                                      "start=56144,size=10000,type=b\\n", 512},
      {"extended 0f", "label: dos\\nstart=4096,size=100000,type=f\\nstart=6144,size=30000,type=83\\n"
                      "start=40000,size=30000,type=82\\n", 512},
      {"extended 85", "label: dos\\nstart=63,size=50000,type=83\\nstart=60000,size=100000,type=85\\n"
                      "start=62048,size=20000,type=83\\nstart=90000,size=20000,type=83\\n", 512},
      {"hidden types", "label: dos\\nstart=2048,size=20000,type=17\\nstart=22048,size=20000,type=1b\\n"
                       "start=42048,size=100000,type=5\\nstart=44096,size=20000,type=1c\\n"
                       "start=70000,size=20000,type=16\\n", 512},
      {"extended between primaries", "label: dos\\nstart=2048,size=10000,type=83\\nstart=20000,size=60000,type=5\\n"
                                     "start=100000,size=10000,type=7\\nstart=22048,size=10000,type=83\\n"
                                     "start=40000,size=10000,type=83\\n", 512},
      {"logical LDM and unusual types", "label: dos\\nstart=2048,size=190000,type=5\\nstart=4096,size=10000,type=42\\n"
                                        "start=20000,size=10000,type=a5\\nstart=40000,size=10000,type=fd\\n", 512},
      {"bootable and active", "label: dos\\nstart=2048,size=10000,type=83,bootable\\nstart=14000,size=10000,type=7\\n",
       512},
      {"4096-byte sectors", "o\\nn\\np\\n1\\n256\\n+5000\\nn\\ne\\n2\\n6000\\n+10000\\nn\\nl\\n6256\\n+3000\\n"
                            "n\\nl\\n9600\\n+3000\\nt\\n5\\n7\\nw\\n", 4096},
      {"long chain", "label: dos\\nstart=2048,size=190000,type=5\\n"
                     "start=4096,size=2048,type=83\\n"
                     "start=8192,size=2048,type=83\\n"
                     "start=12288,size=2048,type=83\\n"
                     "start=16384,size=2048,type=83\\n"
                     "start=20480,size=2048,type=83\\n"
                     "start=24576,size=2048,type=83\\n"
                     "start=28672,size=2048,type=83\\n"
                     "start=32768,size=2048,type=83\\n"
       , 512},
    };
}

}  // namespace MbrTest
