#pragma once

// sgdisk as the oracle of GPT tests.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/guid.h"
#include "testing/temp_dir.h"

namespace GptTest {

using Testing::Capture;

// A sparse image of `mib` MiB with the given sgdisk arguments applied (none:
// blank).
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned long long mib,
                             const std::string& sgdiskArgs) {
  const std::string path = dir.Join(name);
  std::string cmd = "truncate -s " + std::to_string(mib) + "M '" + path + "'";
  if (!sgdiskArgs.empty()) cmd += " && sgdisk " + sgdiskArgs + " '" + path + "' >/dev/null 2>&1";
  return Testing::RunShell(cmd) == 0 ? path : std::string();
}

// What sgdisk -i N says of one partition.
struct Info {
  std::string typeGuid;
  std::string uniqueGuid;
  unsigned long long first = 0;
  unsigned long long last = 0;
  unsigned long long attributes = 0;
  std::string name;
};

inline std::string After(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

inline Info SgdiskInfo(const std::string& image, unsigned int n) {
  const std::string text = Capture("sgdisk -i " + std::to_string(n) + " '" + image + "' 2>/dev/null");
  Info i;
  i.typeGuid = After(text, "Partition GUID code: ").substr(0, 36);
  i.uniqueGuid = After(text, "Partition unique GUID: ").substr(0, 36);
  i.first = std::strtoull(After(text, "First sector: ").c_str(), nullptr, 10);
  i.last = std::strtoull(After(text, "Last sector: ").c_str(), nullptr, 10);
  i.attributes = std::strtoull(After(text, "Attribute flags: ").c_str(), nullptr, 16);
  std::string name = After(text, "Partition name: ");
  if (name.size() >= 2) name = name.substr(1, name.size() - 2);
  i.name = name;
  return i;
}

// sgdisk -v: true when it finds no problems.
inline bool SgdiskVerifies(const std::string& image, std::string* report = nullptr) {
  const std::string out = Capture("sgdisk -v '" + image + "' 2>&1");
  if (report) *report = out;
  return out.find("No problems found") != std::string::npos;
}

inline std::string Narrow(const Common::WString& w) { return std::string(w.begin(), w.end()); }
inline Common::WString Wide(const std::string& s) { return Common::WString(s.begin(), s.end()); }

}  // namespace GptTest
