#include "linex/smb_supp/ksamba_bin.h"

#include "linex/fd_io.h"
#include "linex/process.h"
#include "linex/safe_close.h"

#include <dlfcn.h>
#include <link.h>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace LinuxEx {

namespace ksamba_bin_detail {

#ifndef KESTROM_KSAMBA_PATH
#define KESTROM_KSAMBA_PATH "/usr/local/libexec/kestrom/ksamba"
#endif

// The program cmake --install puts beside the library first, then the
// places of older installations.
constexpr const char* kBuiltInCandidates[] = {KESTROM_KSAMBA_PATH, "/bin/ksamba", "/usr/sbin/ksamba", nullptr};

std::atomic<const char* const*> g_candidates{kBuiltInCandidates};
std::atomic<const char*> g_programPath{nullptr};

void CloseIfOpen(int& fd) {
  if (fd >= 0) LinuxEx::Close(fd);
  fd = -1;
}

void IgnoreSigpipe() {
  // Lasts for the whole process: a child that dies before reading what we
  // write, or a reader we closed early, must not kill the host.
  signal(SIGPIPE, SIG_IGN);
}

// Starts the program with `args` (args[0] is the path) through the
// project's process runner: standard descriptors on "/dev/null" unless
// piped, nothing else of ours open, an empty signal mask and default
// actions. `outRead` set: a pipe for the child's output, whose read end is
// returned there. `stdinText` set: it is written to the child's input. The
// child's id; KSambaBin::kProgramNotRun when the program could not be run,
// -1 when no child could be made; nothing is left open then.
pid_t StartChild(const std::vector<std::string>& args, const char* const* envp, int* outRead,
                 const std::string* stdinText) {
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (outRead || stdinText) IgnoreSigpipe();
  if (outRead && pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (stdinText && pipe2(inPipe, O_CLOEXEC) != 0) {
    CloseIfOpen(outPipe[0]);
    CloseIfOpen(outPipe[1]);
    return -1;
  }
  Process child;
  child.SetArgs(args);
  if (envp) {
    std::vector<std::string> environment;
    for (const char* const* e = envp; *e; ++e) environment.emplace_back(*e);
    child.SetEnvironment(environment);
  }
  if (inPipe[0] >= 0) child.RedirectToDescriptor(0, inPipe[0]);
  if (outPipe[1] >= 0) child.RedirectToDescriptor(1, outPipe[1]);
  const bool started = child.Start();
  CloseIfOpen(outPipe[1]);
  CloseIfOpen(inPipe[0]);
  if (!started) {
    CloseIfOpen(outPipe[0]);
    CloseIfOpen(inPipe[1]);
    return child.StartFailureStatus() == KSambaBin::kExitProgramNotRun ? KSambaBin::kProgramNotRun : -1;
  }
  if (stdinText) {
    // A password is a few bytes, far below the pipe's buffer, so this does
    // not wait for the child to read; a child that exits first gives EPIPE,
    // which its exit status reports better.
    (void)WriteAll(inPipe[1], stdinText->data(), stdinText->size());
    CloseIfOpen(inPipe[1]);
  }
  if (outRead) *outRead = outPipe[0];
  // The caller waits for the child (WaitExit).
  return child.Detach();
}

int WaitForChild(pid_t pid) {
  if (pid == KSambaBin::kProgramNotRun) return KSambaBin::kExitProgramNotRun;
  if (pid < 0) return -1;
  return LinuxEx::WaitForChild(pid);
}

void LogCommand(const std::vector<std::string>& args) {
  if (!SmbSuppDetails::verbose.load()) return;
  std::string line = "run:";
  for (const std::string& a : args) {
    line += ' ';
    line += a;
  }
  SmbSuppDetails::LogPrintf("%s\n", line.c_str());
}

}  // namespace ksamba_bin_detail

const char* const* KSambaBin::ProgramCandidates() { return ksamba_bin_detail::g_candidates.load(); }

void KSambaBin::SetProgramCandidates(const char* const* candidates) {
  ksamba_bin_detail::g_candidates.store(candidates ? candidates
                                                   : ksamba_bin_detail::kBuiltInCandidates);
  ksamba_bin_detail::g_programPath.store(nullptr);
}

std::string KSambaBin::BesideLibrary(const char* name) {
  // The module that holds this code: libkestrom.so, or the program it is
  // linked into statically (whose link map has no name).
  Dl_info info{};
  link_map* module = nullptr;
  std::string path;
  if (dladdr1(reinterpret_cast<void*>(&KSambaBin::BesideLibrary), &info, reinterpret_cast<void**>(&module),
              RTLD_DL_LINKMAP) != 0 &&
      module != nullptr && module->l_name != nullptr && module->l_name[0] == '/') {
    path = module->l_name;
  } else {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    path.assign(self, static_cast<std::size_t>(n));
  }
  // Its folder's parent: "lib/" and "libexec/" side by side, as under an
  // installation's prefix.
  for (int up = 0; up < 2; ++up) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    path.resize(slash);
  }
  return path + "/libexec/kestrom/" + name;
}

const char* KSambaBin::getKsambaName() {
  const char* path = ksamba_bin_detail::g_programPath.load();
  if (path) return path;
  const char* const* candidates = ksamba_bin_detail::g_candidates.load();
  if (candidates == ksamba_bin_detail::kBuiltInCandidates) {
    // The setting: a program elsewhere than where the build installs it.
    static const std::string configured = [] {
      const char* value = std::getenv("KESTROM_SMB_CLIENT");
      return std::string(value && value[0] == '/' ? value : "");
    }();
    if (!configured.empty()) {
      ksamba_bin_detail::g_programPath.store(configured.c_str());
      return configured.c_str();
    }
    // A library in its build tree (or installed with the program beside
    // it) runs its own copy, no install step needed.
    static const std::string beside = BesideLibrary("ksamba");
    if (!beside.empty() && access(beside.c_str(), X_OK) == 0) {
      ksamba_bin_detail::g_programPath.store(beside.c_str());
      return beside.c_str();
    }
  }
  path = candidates[0];
  for (const char* const* c = candidates; *c; ++c) {
    if (access(*c, X_OK) == 0) {
      path = *c;
      break;
    }
  }
  // Concurrent first calls find the same path, so whichever store wins is
  // right.
  ksamba_bin_detail::g_programPath.store(path);
  return path;
}

int KSambaBin::ExecuteNoWait(const char** argv, LineCallback callback, void* context,
                             const char* const* environment, const std::string* stdinText) {
  if (!argv) return -1;
  argv[0] = getKsambaName();
  std::vector<std::string> args;
  for (const char** a = argv; *a; ++a) args.emplace_back(*a);
  ksamba_bin_detail::LogCommand(args);
  int outRead = -1;
  pid_t pid = ksamba_bin_detail::StartChild(args, environment, callback ? &outRead : nullptr, stdinText);
  if (pid < 0) return static_cast<int>(pid);
  if (callback) ReadFileWithLineFilter(outRead, callback, context);
  return static_cast<int>(pid);
}

int KSambaBin::WaitExit(int pid) { return ksamba_bin_detail::WaitForChild(pid); }

bool KSambaBin::getOutput(std::string& output, const char* first, ...) {
  std::vector<std::string> args;
  args.emplace_back(getKsambaName());
  // The list starts after `first`: va_start after a reference parameter
  // (the output) is undefined.
  va_list list;
  va_start(list, first);
  int count = 0;
  for (const char* a = first; a; a = va_arg(list, const char*)) {
    if (count++ < kMaxOutputArguments) args.emplace_back(a);
  }
  va_end(list);
  ksamba_bin_detail::LogCommand(args);

  int outRead = -1;
  pid_t pid = ksamba_bin_detail::StartChild(args, nullptr, &outRead, nullptr);
  if (pid < 0) return false;
  // The first line, read until its newline (a line written in two pieces
  // still arrives whole), then the rest is drained so that the child never
  // fails on a closed pipe.
  char buffer[kMaxOutputBytes + 1] = {};
  std::size_t have = 0;
  while (have < static_cast<std::size_t>(kMaxOutputBytes) &&
         !std::memchr(buffer, '\n', have)) {
    ssize_t n = read(outRead, buffer + have, kMaxOutputBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  char sink[4096];
  for (;;) {
    ssize_t n = read(outRead, sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  LinuxEx::Close(outRead);
  const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', have));
  output.assign(buffer, newline ? static_cast<std::size_t>(newline - buffer) : have);
  return ksamba_bin_detail::WaitForChild(pid) == 0;
}

std::string KSambaBin::GetLogStatus() {
  const char* value = std::getenv("KSAMBA_LOG");
  if (!value) return std::string();
  return std::string("KSAMBA_LOG=") + value;
}

void ReadFileWithLineFilter(int fd, LineCallback callback, void* context) {
  if (fd < 0) return;
  std::string line;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = chunk;
    const char* end = chunk + n;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!newline) {
        line.append(p, end);
        break;
      }
      line.append(p, newline);
      if (callback) callback(line, context);
      line.clear();
      p = newline + 1;
    }
  }
  LinuxEx::Close(fd);
}

}  // namespace LinuxEx

namespace SmbSuppDetails {

bool LogSwitchFromEnvironment() { return std::getenv("KESTROM_SMB_LOGLEVEL") != nullptr; }

std::atomic<bool> verbose{LogSwitchFromEnvironment()};

std::string LogPath() {
  char path[1024];
  std::snprintf(path, sizeof path, "/tmp/netconf_%d.log", static_cast<int>(getpid()));
  return path;
}

namespace smb_log_detail {

// The log has a predictable name in a folder every user writes to, and the
// engine runs as root: whatever is found there is used only when it is a
// plain file of ours with one name, never through a link, never a fifo
// (the open does not wait for a reader either).
int OpenLog(int extraFlags) {
  std::string path = LogPath();
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1) {
    LinuxEx::Close(fd);
    return -1;
  }
  return fd;
}

}  // namespace smb_log_detail

void LogPrintf(const char* format, ...) {
  if (!verbose.load()) return;
  va_list list;
  va_start(list, format);
  va_list copy;
  va_copy(copy, list);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, list);
    text.resize(static_cast<std::size_t>(size));
  }
  va_end(list);
  if (text.empty()) return;
  int fd = smb_log_detail::OpenLog(O_APPEND);
  if (fd < 0) return;
  // One write per call, so lines of several threads interleave whole.
  (void)LinuxEx::WriteAll(fd, text.data(), text.size());
  LinuxEx::Close(fd);
}

void ClearLog() {
  int fd = smb_log_detail::OpenLog(0);
  if (fd < 0) return;
  // A failed truncation leaves the old lines: nothing to report it to.
  (void)ftruncate(fd, 0);
  LinuxEx::Close(fd);
}

}  // namespace SmbSuppDetails
