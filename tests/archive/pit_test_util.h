#pragma once

// Helpers of the title, header and depository tests: the files that
// make_file_archive.py builds from the format's description (made once per
// test program) and its manifest of what a reader must find in them.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "read_test_util.h"
#include "testing/temp_dir.h"

namespace ArchiveTest {

// The folder with the builder's files; empty when python3 failed.
inline const std::string& BuiltArchives() {
  static Testing::TempDir* dir = new Testing::TempDir();  // kept to the program's end
  static const std::string path = [] {
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_file_archive.py";
    if (Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir->Path())) != 0) return std::string();
    return dir->Path();
  }();
  return path;
}

// The archive whose title chunk inflates to 100 MiB, made only when asked for.
inline std::string BigTitleArchive() {
  static Testing::TempDir* dir = new Testing::TempDir();  // kept to the program's end
  static const std::string bytes = [] {
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_file_archive.py";
    if (Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir->Path()) + " --big-title") != 0)
      return std::string();
    return Slurp(dir->Path() + "/crafted-big-title");
  }();
  return bytes;
}

inline std::string BuiltPath(const std::string& name) { return BuiltArchives() + "/" + name; }
inline std::string Built(const std::string& name) { return Slurp(BuiltPath(name)); }

struct Fact {
  std::string kind;
  std::string name;
  std::map<std::string, std::string> values;
  const std::string& at(const std::string& key) const { return values.at(key); }
  unsigned long long number(const std::string& key) const { return std::stoull(values.at(key)); }
};

inline std::vector<Fact> Facts(const std::string& kind) {
  std::vector<Fact> out;
  std::istringstream in(Built("manifest.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Fact fact;
    words >> fact.kind >> fact.name;
    if (fact.kind != kind) continue;
    std::string word;
    while (words >> word) {
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos) fact.values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out.push_back(fact);
  }
  return out;
}

inline Fact TheFact(const std::string& kind, const std::string& name) {
  for (const Fact& f : Facts(kind))
    if (f.name == name) return f;
  ADD_FAILURE() << "no fact " << kind << " " << name;
  return Fact();
}

inline std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

inline std::string Hex(const Common::WString& text) {
  // The builder's texts are ASCII; their UTF-8 hex is their units' hex.
  std::string bytes;
  for (unsigned short unit : text) bytes.push_back(static_cast<char>(unit));
  return Hex(bytes.data(), bytes.size());
}

}  // namespace ArchiveTest
