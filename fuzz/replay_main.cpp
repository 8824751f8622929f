// The main of the replay tests: runs a fuzz target over every file of the
// directories (or the files) it is given, in name order. A directory that
// does not exist is skipped (crash folders exist only once a fault was
// found), but at least one input must have run.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz.h"

// Targets without an initializer of their own get this one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Allocations past 2 GiB fail the replay as they fail a fuzzing run.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }

namespace {

bool Replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reading past it is caught.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  unsigned long replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
      if (!Replay(path)) return 1;
      ++replayed;
      continue;
    }
    if (!std::filesystem::is_directory(path, error)) {
      std::printf("%s: none\n", path.c_str());
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (!Replay(file)) return 1;
    }
    std::printf("%s: %zu inputs\n", path.c_str(), files.size());
    replayed += files.size();
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input replayed\n");
    return 1;
  }
  std::printf("%lu inputs replayed, no fault\n", replayed);
  return 0;
}
