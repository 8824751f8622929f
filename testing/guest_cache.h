#pragma once

// Volumes the guest fills once per build directory and several tests
// share: their folder under GuestVm::CacheDir(), locked for the making so
// that tests run side by side make each once; and the static helpers the
// guest runs while it fills them (setxattr(2) and a bound Unix socket,
// which its busybox lacks).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/guest_vm.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace Testing {

// The folder GuestVm::CacheDir()/`name`, made if missing, with its ".lock"
// held (flock) for the object's scope.
class GuestCacheLock {
 public:
  explicit GuestCacheLock(const std::string& name) : m_dir(GuestVm::CacheDir() + "/" + name) {
    std::filesystem::create_directories(m_dir);
    m_fd = ::open((m_dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(m_fd, 0);
    if (m_fd >= 0) {
      EXPECT_EQ(::flock(m_fd, LOCK_EX), 0);
    }
  }
  ~GuestCacheLock() { Release(); }
  GuestCacheLock(const GuestCacheLock&) = delete;
  GuestCacheLock& operator=(const GuestCacheLock&) = delete;

  const std::string& Dir() const { return m_dir; }
  // Lets the next maker in before the scope ends.
  void Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Releases the lock and gives `image`; a failure when no maker finished
  // it (`ready` is missing).
  std::string Made(const std::string& image, const std::string& ready) {
    Release();
    EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume";
    return image;
  }

 private:
  std::string m_dir;
  int m_fd = -1;
};

// The image `name`.img in the folder GuestVm::CacheDir()/`folder`, made by
// `make(image, ready)` (which touches `ready` when it finished) unless a
// maker finished it before; a failure when none did.
inline std::string GuestMadeImage(const std::string& folder, const std::string& name,
                                  const std::function<void(const std::string& image, const std::string& ready)>& make) {
  GuestCacheLock lock(folder);
  const std::string image = lock.Dir() + "/" + name + ".img";
  const std::string ready = lock.Dir() + "/" + name + ".ready";
  if (!std::filesystem::exists(ready)) make(image, ready);
  return lock.Made(image, ready);
}

// The guest fills `made` from `tar` ("fill" of `fsType`); when it finished,
// `made` is kept as `image` and `ready` is touched beside it.
inline void FillAndKeep(const std::string& fsType, const std::string& made, const std::string& tar,
                        const std::string& image, const std::string& ready) {
  if (GuestVm::Run(fsType, made, "fill", tar)) {
    EXPECT_EQ(RunShell("cp " + Quote(made) + " " + Quote(image) + " && touch " + Quote(ready)), 0);
  }
}

// A folder of boot fixtures (disks a script makes, then perhaps a guest
// finishes) made once per build directory and copied into `into` for each
// test program that starts from it: CacheDir()/`name`/made, made by
// `make(folder)` under the folder's lock, and made again when `key` (what
// the fixtures are made from: the scripts' text, the marker's stamp) is not
// the key it was made with. Each caller gets its own sparse copy, so a test
// that writes into a fixture never changes another test's. False, with a
// failure, when the fixtures could not be made.
inline bool CopyOfSharedFixtures(const std::string& name, const std::string& key,
                                 const std::function<bool(const std::string& folder)>& make,
                                 const std::string& into) {
  GuestCacheLock lock(name);
  const std::string made = lock.Dir() + "/made";
  const std::string stamp = lock.Dir() + "/stamp";
  std::string had;
  if (std::ifstream in(stamp); in) std::getline(in, had);
  if (had != key || !std::filesystem::is_directory(made)) {
    std::filesystem::remove(stamp);
    const std::string fresh = lock.Dir() + "/made.new";
    std::filesystem::remove_all(fresh);
    std::filesystem::remove_all(made);
    std::filesystem::create_directories(fresh);
    if (!make(fresh)) {
      ADD_FAILURE() << "the shared fixtures " << name << " could not be made";
      std::filesystem::remove_all(fresh);
      return false;
    }
    std::filesystem::rename(fresh, made);
    std::ofstream(stamp) << key << "\n";
  }
  // Copied under the lock: a maker that finds another key cannot remove
  // them halfway through the copy.
  const int status = RunShell("cp -a --sparse=always " + Quote(made) + "/. " + Quote(into));
  EXPECT_EQ(status, 0) << "copying the shared fixtures " << name;
  return status == 0;
}

// The key of fixtures made from `files` (scripts, a marker's stamp): the
// sha256 of their text, one after the other.
inline std::string FixtureKey(std::initializer_list<std::string> files) {
  std::string list;
  for (const std::string& f : files) list.append(" ").append(Quote(f));
  int status = 0;
  const std::string sum = Capture("cat" + list + " >/dev/null && cat" + list + " | sha256sum", &status);
  EXPECT_EQ(status, 0) << "the fixtures' key:" << list;
  return sum.substr(0, 64);
}

// `setxattr PATH NAME VALUE`.
inline constexpr const char* kGuestSetXattrSource = R"(#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (setxattr(argv[1], argv[2], argv[3], strlen(argv[3]), 0) != 0) { perror("setxattr"); return 1; }
  return 0;
}
)";
// `sock PATH`: a Unix socket bound at PATH.
inline constexpr const char* kGuestSocketSource = R"(#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0) { perror("bind"); return 1; }
  return 0;
}
)";

// `source` built statically into `out` (its C file kept in `workDir`).
inline void CompileGuestHelper(const std::string& workDir, const char* source, const std::string& out) {
  const std::string c = workDir + "/helper.c";
  std::ofstream(c) << source;
  int status = 0;
  const std::string text = Capture("gcc -static -O1 -o " + Quote(out) + " " + Quote(c) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "gcc -static (packages gcc, libc6-dev): " << text;
}

}  // namespace Testing
