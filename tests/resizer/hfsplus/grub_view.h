#pragma once

// GRUB's own HFS+ reader over many files of a volume at once. grub-mount
// exports the image through FUSE for as long as the view lives, so the
// files of a check are read by one GRUB start instead of one grub-fstest
// each (a start costs more than reading a small file). Its process is
// the test's child, so its CPU is counted as the test's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace HfsTest {

class GrubView {
 public:
  explicit GrubView(const std::string& image) : m_point(m_dir.Join("grub")) {
    std::filesystem::create_directory(m_point);
    // grub-mount puts itself in the background once mounted; as the
    // subreaper for that moment the test takes it as its own child.
    const int wasReaper = IsSubreaper();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string program = "grub-mount";
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(image.c_str()),
                          const_cast<char*>(m_point.c_str()), nullptr};
    pid_t starter = -1;
    const int spawned = ::posix_spawnp(&starter, program.c_str(), nullptr, nullptr, argv, environ);
    int status = 0;
    if (spawned == 0) {
      while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, wasReaper);
    if (spawned != 0) {
      m_error = "grub-mount (package grub-common) is missing";
      return;
    }
    m_pid = Daemon();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      m_error = "grub-mount of " + image + " failed (status " + std::to_string(status) + ")";
      Stop();
      return;
    }
    if (m_pid <= 0) m_error = "grub-mount of " + image + " left no process behind";
    else if (!Mounted()) m_error = "grub-mount of " + image + " left no mount";
  }

  ~GrubView() { Stop(); }
  GrubView(const GrubView&) = delete;
  GrubView& operator=(const GrubView&) = delete;

  // Empty once the volume is mounted; else why not.
  const std::string& Error() const { return m_error; }

  // The bytes of `path` (from the volume's root, no leading slash needed)
  // as GRUB reads them; false with the reason in `why` when it cannot.
  bool Read(const std::string& path, std::string& bytes, std::string& why) const {
    bytes.clear();
    if (!m_error.empty()) {
      why = m_error;
      return false;
    }
    const std::string full = m_point + (path.empty() || path[0] != '/' ? "/" : "") + path;
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      why = "GRUB cannot open it: " + std::string(std::strerror(errno));
      return false;
    }
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        why = "GRUB cannot read it: " + std::string(std::strerror(errno));
        ::close(fd);
        return false;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
  }

 private:
  static int IsSubreaper() {
    int flag = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &flag);
    return flag;
  }

  // True while the mount point's device is not its parent's.
  bool Mounted() const {
    struct stat parent {}, at {};
    return ::stat(m_dir.Path().c_str(), &parent) == 0 && (::stat(m_point.c_str(), &at) != 0 || at.st_dev != parent.st_dev);
  }

  // A file of /proc, or nothing once its process has gone: reading the
  // files of a process that exits in between fails with ESRCH, which a
  // file stream would throw.
  static std::string ProcFile(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
  }

  // The background grub-mount of this mount point among the test's
  // children.
  pid_t Daemon() const {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = ProcFile(entry.path() / "stat");
      // pid (comm) state ppid ...
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state, ppid;
      fields >> state >> ppid;
      if (ppid != self) continue;
      const std::string cmd = ProcFile(entry.path() / "cmdline");
      if (cmd.size() > m_point.size() && cmd.compare(cmd.size() - m_point.size() - 1, m_point.size(), m_point) == 0)
        return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
  }

  void Stop() {
    if (m_pid > 0) {
      // Without its mount grub-mount ends by itself.
      if (Testing::RunShell("fusermount -u -q " + Testing::Quote(m_point) + " 2>/dev/null") != 0) ::kill(m_pid, SIGTERM);
      int status = 0;
      for (int tries = 0; ::waitpid(m_pid, &status, WNOHANG) == 0; ++tries) {
        if (tries == 5000) ::kill(m_pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      m_pid = -1;
    }
    // A grub-mount killed before it unmounted leaves the mount behind.
    if (Mounted()) Testing::RunShell("umount -l " + Testing::Quote(m_point) + " 2>/dev/null");
  }

  Testing::TempDir m_dir;
  std::string m_point;
  pid_t m_pid = -1;
  std::string m_error;
};

// Every file of `paths` read through one view of `image`, by path; a file
// GRUB cannot read fails the test with its name and is left out.
inline std::map<std::string, std::string> GrubReadAll(const std::string& image, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  GrubView view(image);
  if (!view.Error().empty()) {
    ADD_FAILURE() << view.Error();
    return out;
  }
  for (const std::string& path : paths) {
    std::string bytes, why;
    if (view.Read(path, bytes, why))
      out[path] = std::move(bytes);
    else
      ADD_FAILURE() << "grub-mount " << image << ": " << path << ": " << why;
  }
  return out;
}

}  // namespace HfsTest
