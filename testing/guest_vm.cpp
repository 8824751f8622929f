#include "testing/guest_vm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "testing/data_dir.h"
#include "testing/temp_dir.h"

namespace Testing {

namespace {

std::string QuoteGuestArg(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string GuestVm::CacheDir() {
  if (const char* set = std::getenv("KESTROM_GUEST_CACHE"); set != nullptr && *set != '\0') return set;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "/tmp/kestrom-guest-cache";
  std::string dir = buffer;
  for (;;) {
    if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir + "/guest-cache";
    const auto slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
  return "/tmp/kestrom-guest-cache";
}

bool GuestVm::Run(const std::string& fsType, const std::string& image, const std::string& mode,
                  const std::string& tar, std::string* answer) {
  const std::string script = SourcePath("testing/guest-vm.sh");
  std::string line = QuoteGuestArg(script) + " run " + QuoteGuestArg(CacheDir()) + " " + QuoteGuestArg(fsType) +
                     " " + QuoteGuestArg(image) + " " + QuoteGuestArg(mode);
  if (!tar.empty()) line += " " + QuoteGuestArg(tar);
  int status = 0;
  const std::string out = Capture(line + " 2>&1", &status);
  if (status != 0) {
    ADD_FAILURE() << "guest " << mode << " of " << image << " failed:\n" << out;
    return false;
  }
  if (answer != nullptr) *answer = out;
  return true;
}

std::vector<GuestFile> GuestVm::List(const std::string& fsType, const std::string& image) {
  std::string answer;
  if (!Run(fsType, image, "list", "", &answer)) return {};
  return ParseListing(answer);
}

std::vector<GuestFile> GuestVm::CrashAndList(const std::string& fsType, const std::string& image,
                                             const std::string& tar) {
  std::string answer;
  if (!Run(fsType, image, "crash-list", tar, &answer)) return {};
  return ParseListing(answer);
}

std::vector<GuestFile> GuestVm::ParseListing(const std::string& answer) {
  std::map<std::string, GuestFile> files;
  std::map<std::string, std::string> sums;
  std::istringstream in(answer);
  std::string row;
  while (std::getline(in, row)) {
    // "kind|links|size|inode|./path" from stat, "sum  ./path" from
    // sha256sum.
    const auto bar = row.find('|');
    if (bar != std::string::npos) {
      const auto second = row.find('|', bar + 1);
      const auto third = second == std::string::npos ? second : row.find('|', second + 1);
      const auto fourth = third == std::string::npos ? third : row.find('|', third + 1);
      if (fourth == std::string::npos) continue;
      GuestFile f;
      f.kind = row.substr(0, bar);
      f.links = std::stoull(row.substr(bar + 1, second - bar - 1));
      f.size = std::stoull(row.substr(second + 1, third - second - 1));
      f.inode = std::stoull(row.substr(third + 1, fourth - third - 1));
      f.path = row.substr(fourth + 1);
      if (f.path.rfind("./", 0) == 0) f.path = f.path.substr(2);
      files[f.path] = f;
    } else if (row.size() > 66 && row[64] == ' ' && row[65] == ' ') {
      std::string path = row.substr(66);
      if (path.rfind("./", 0) == 0) path = path.substr(2);
      sums[path] = row.substr(0, 64);
    }
  }
  std::vector<GuestFile> list;
  for (auto& [path, f] : files) {
    if (auto it = sums.find(path); it != sums.end()) f.sha256 = it->second;
    list.push_back(f);
  }
  EXPECT_FALSE(list.empty()) << "the guest listed nothing:\n" << answer;
  return list;
}

}  // namespace Testing
