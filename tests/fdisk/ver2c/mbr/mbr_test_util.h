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
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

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

}  // namespace MbrTest
