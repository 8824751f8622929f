#pragma once

// Helpers of the detection tests: shell tools, files, mingw kernels with a
// chosen file version, and the records an iterator collected.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "testing/temp_dir.h"

namespace DetectTest {

inline Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
inline std::string U8(const Common::WString& text) { return Common::WStringToUtf8(text); }

inline std::string Tool(const std::string& command) {
  int status = -1;
  const std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An NT kernel: a mingw console program whose version resource names
// FILEVERSION major.minor. Built once per version for the process.
inline std::string Kernel(unsigned int major, unsigned int minor) {
  static Testing::TempDir dir;
  static std::map<std::pair<unsigned int, unsigned int>, std::string> built;
  auto found = built.find({major, minor});
  if (found != built.end()) return found->second;
  const std::string name = "krnl" + std::to_string(major) + "_" + std::to_string(minor);
  const std::string rc = dir.Join(name + ".rc");
  std::ofstream(rc) << "1 VERSIONINFO\nFILEVERSION " << major << "," << minor << ",7601,17514\n"
                    << "PRODUCTVERSION " << major << "," << minor << ",0,0\n"
                    << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
                    << "      VALUE \"FileVersion\", \"" << major << "." << minor << "\"\n    END\n  END\n"
                    << "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
  std::ofstream(dir.Join(name + ".c")) << "int main(void) { return 0; }\n";
  const std::string exe = dir.Join(name + ".exe");
  Tool("x86_64-w64-mingw32-windres " + rc + " -O coff -o " + dir.Join(name + ".o") + " && x86_64-w64-mingw32-gcc -o " +
       exe + " " + dir.Join(name + ".c") + " " + dir.Join(name + ".o"));
  built[{major, minor}] = exe;
  return exe;
}

struct Found {
  std::string name;
  unsigned int type;
  unsigned long long boot;    // begin of the boot partition
  unsigned long long system;  // begin of the system partition
  std::string root;
  friend bool operator==(const Found& a, const Found& b) {
    return a.name == b.name && a.type == b.type && a.boot == b.boot && a.system == b.system && a.root == b.root;
  }
  friend std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << "{" << f.name << ", " << f.type << ", " << f.boot << ", " << f.system << ", " << f.root << "}";
  }
};

// The iterator's records, walked with its own slots.
inline std::vector<Found> Records(kiv::os_iterator& it) {
  std::vector<Found> out;
  for (; it.IsValid(); it.Next()) {
    const kiv::os_info* os = it.GetOs();
    out.push_back({U8(os->GetName()), static_cast<unsigned int>(os->GetType()),
                   os->GetBootPartition() ? os->GetBootPartition()->GetBegin() : ~0ull,
                   os->GetSystemPartition() ? os->GetSystemPartition()->GetBegin() : ~0ull,
                   U8(os->GetSystemRoot())});
  }
  return out;
}

}  // namespace DetectTest
