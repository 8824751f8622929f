#pragma once

// Small helpers of the host tests, which link only libkestrom.so and the
// stand-ins (so not the testing library either).

#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/host_log.h"
#include "testing/cat.h"
#include "testing/hostlog/host_log_standin.h"

namespace HostTest {

// UTF-8 to UTF-16 (no checks: test literals only).
inline Common::WString W(const std::string& text) {
  Common::WString out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned int cp = c;
    int extra = 0;
    if (c >= 0xF0) cp = c & 0x07, extra = 3;
    else if (c >= 0xE0) cp = c & 0x0F, extra = 2;
    else if (c >= 0xC0) cp = c & 0x1F, extra = 1;
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k, ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<unsigned short>(cp));
    }
  }
  return out;
}

inline std::string Narrow(const Common::WString& text) {
  std::string out;
  for (unsigned short c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Every line the host's log library recorded.
inline std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  char buffer[4096];
  for (std::size_t i = 0; HostLogStandIn_Line(i, buffer, sizeof(buffer)); ++i) lines.emplace_back(buffer);
  return lines;
}

inline bool Logged(const std::string& line) {
  for (const std::string& l : LogLines())
    if (l == line) return true;
  return false;
}

// Standard output of a shell command, and its exit status.
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
  } else if (status) {
    *status = -1;
  }
  return out;
}

inline int Run(const std::string& command) {
  int status = 0;
  Capture(Testing::Cat(command, " >/dev/null 2>&1"), &status);
  return status;
}

// The shell that inverts the bits of the byte in the middle of `archive`:
// a byte written over it could be the byte that stood there (one in 256 of
// random data).
inline std::string InvertMiddleByte(const std::string& archive) {
  const std::string q = Testing::Cat("'", archive, "'");
  return Testing::Cat("size=$(stat -c %s ", q, ") && b=$(od -An -tu1 -j $((size / 2)) -N1 ", q,
                      ") && printf \"\\\\$(printf %o $((255 - b)))\" | dd of=", q,
                      " bs=1 seek=$((size / 2)) conv=notrunc status=none");
}

// Starts `program` with `arguments`, its output into the file `output`
// ("/dev/null" to throw it away); the tool then skips its flushes to disk.
inline pid_t StartProgram(const char* program, const std::vector<std::string>& arguments, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(output.c_str(), "w");
    if (out != nullptr) {
      ::dup2(fileno(out), STDOUT_FILENO);
      ::dup2(fileno(out), STDERR_FILENO);
    }
    ::setenv("KESTROM_NO_FILE_FLUSH", "1", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a program StartProgram started; 1000 + the signal
// that ended it.
inline int WaitProgram(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

inline std::string ProgramDir() {
  char buffer[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// Where the guest keeps its kernel and the volumes it fills, as
// testing/guest_vm.cpp finds it: $KESTROM_GUEST_CACHE, or guest-cache in the
// build directory (the first folder above the working directory that holds
// CMakeCache.txt).
inline std::string GuestCacheDir() {
  if (const char* set = std::getenv("KESTROM_GUEST_CACHE"); set != nullptr && *set != '\0') return set;
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "/tmp/kestrom-guest-cache";
  std::string dir = buffer;
  while (dir.size() > 1) {
    if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir + "/guest-cache";
    dir.resize(dir.find_last_of('/'));
  }
  return "/tmp/kestrom-guest-cache";
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrom_host_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) m_path = buffer.data();
  }
  // Removed without a shell: a fork of a sanitised test process costs more
  // than many a case.
  ~TempDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace HostTest
