#pragma once

// The volumes the ntfs-3g tools make for many tests alike (the fragmented
// volume of make_ntfs_split.sh is three hundred ntfsfallocate runs, over a
// second of CPU), made once per build folder beside the guests' volumes and
// copied into each test's folder, which may then change its copy as it
// likes. A cached volume is found by its script's text and arguments, so an
// edited script makes a new one.

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testing/guest_cache.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace NtfsTest {

// Copies to `image` the volume that `script IMAGE ARGUMENTS` makes; false
// when the script fails (the tools are missing) or the copy does.
inline bool CachedVolume(const std::string& script, const std::string& arguments, const std::string& image) {
  std::ifstream in(script, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return false;
  std::ostringstream name;
  name << "ntfs-volumes/" << std::filesystem::path(script).stem().string() << "-" << std::hex
       << std::hash<std::string>{}(text.str() + '\n' + arguments) << "-";
  for (char c : arguments) name << (c == ' ' ? '-' : c);
  Testing::GuestCacheLock lock(name.str());
  const std::string made = lock.Dir() + "/volume.img", ready = lock.Dir() + "/ready";
  if (!std::filesystem::exists(ready) &&
      Testing::RunShell(Testing::Quote(script) + " " + Testing::Quote(made) + " " + arguments + " >/dev/null 2>&1") ==
          0) {
    std::ofstream(ready).close();
  }
  lock.Release();
  return std::filesystem::exists(ready) &&
         Testing::RunShell("cp --sparse=always " + Testing::Quote(made) + " " + Testing::Quote(image)) == 0;
}

}  // namespace NtfsTest
