#pragma once

// A fixture folder made once per build directory and shared read-only by
// every test process that asks for the same one. ctest starts each test in
// a process of its own, so a fixture a program keeps in a static is made
// again for every test; one under GuestVm::CacheDir() is made by the first
// test that needs it, under a lock, so tests started together make it once
// and none sees it half made. Its name carries a digest of the recipe (the
// description and the text of the scripts that make it): a changed recipe
// makes a folder of its own. Header only.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testing/guest_vm.h"

namespace Testing {

// The whole text of a file ("" when it cannot be read), for recipes.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// This program's own size and time, for the recipe of a fixture written by
// the library linked into it: a rebuilt program makes the fixture again.
inline std::string ProgramStamp() {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return "";
  return std::to_string(self.st_size) + "." + std::to_string(self.st_mtim.tv_sec) + "." +
         std::to_string(self.st_mtim.tv_nsec);
}

// The folder for `name` and `recipe`; `make` fills the empty folder it is
// given and answers whether that worked. Empty when it did not (the maker
// says why): the folder is then not kept, and the next test tries again.
// Callers only read the folder: what a test changes it copies first.
inline std::string MadeOnce(const std::string& name, const std::string& recipe,
                            const std::function<bool(const std::string& folder)>& make) {
  std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : recipe) digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(digest));
  const std::string base = GuestVm::CacheDir() + "/made";
  const std::string folder = base + "/" + name + "-" + key;
  std::error_code error;
  std::filesystem::create_directories(base, error);
  const int lock = ::open((folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return "";
  }
  bool ready = std::filesystem::is_directory(folder, error);
  if (!ready) {
    const std::string building = folder + ".new";
    std::filesystem::remove_all(building, error);
    std::filesystem::create_directories(building, error);
    if (make(building)) {
      std::filesystem::rename(building, folder, error);
      ready = !error;
    } else {
      std::filesystem::remove_all(building, error);
    }
  }
  ::close(lock);
  return ready ? folder : "";
}

}  // namespace Testing
