#include "linex/smb_supp/ksamba_bin.h"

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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

extern char** environ;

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

// What the child does between fork and exec, prepared by the parent: only
// async-signal-safe calls run in the child, since the host may have other
// threads holding locks that the child would inherit locked.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdinFd = -1;   // -1: "/dev/null"
  int stdoutFd = -1;  // -1: "/dev/null"
  long openMax = 1024;
};

constexpr int kFirstHighFd = 10;

[[noreturn]] void RunChild(const ChildPlan& plan) {
  sigset_t empty;
  sigemptyset(&empty);
  if (sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) _exit(127);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) _exit(127);
  // Lift every source above the standard descriptors first, so that no
  // dup2 below overwrites a source that happens to sit on 0, 1 or 2.
  int sources[3] = {plan.stdinFd >= 0 ? plan.stdinFd : devnull,
                    plan.stdoutFd >= 0 ? plan.stdoutFd : devnull, devnull};
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = fcntl(sources[i], F_DUPFD, kFirstHighFd);
    if (lifted[i] < 0) _exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(lifted[i], i) != i) _exit(127);
  }
  // Nothing of ours above 2 may reach the program.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (long fd = 3; fd < plan.openMax; ++fd) close(static_cast<int>(fd));
  }
  execve(plan.path, plan.argv, plan.envp);
  _exit(127);
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) LinuxEx::Close(fd);
  fd = -1;
}

void IgnoreSigpipe() {
  // Lasts for the whole process: a child that dies before reading what we
  // write, or a reader we closed early, must not kill the host.
  signal(SIGPIPE, SIG_IGN);
}

// Writes all of `text`; false on an error (EPIPE included: the child did
// not want it).
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Forks a child that runs the program with `args` (args[0] is the path).
// `outRead` set: a pipe for the child's output, whose read end is returned
// there. `stdinText` set: it is written to the child's input. -1 when no
// child could be started; nothing is left open then.
pid_t StartChild(std::vector<char*>& args, char* const* envp, int* outRead,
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
  ChildPlan plan;
  plan.path = args[0];
  plan.argv = args.data();
  plan.envp = envp ? envp : environ;
  plan.stdinFd = inPipe[0];
  plan.stdoutFd = outPipe[1];
  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax > 0) plan.openMax = openMax;

  pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  CloseIfOpen(outPipe[1]);
  CloseIfOpen(inPipe[0]);
  if (pid < 0) {
    CloseIfOpen(outPipe[0]);
    CloseIfOpen(inPipe[1]);
    return -1;
  }
  if (stdinText) {
    // A password is a few bytes, far below the pipe's buffer, so this does
    // not wait for the child to read; a child that exits first gives EPIPE,
    // which its exit status reports better.
    (void)WriteAll(inPipe[1], *stdinText);
    CloseIfOpen(inPipe[1]);
  }
  if (outRead) *outRead = outPipe[0];
  return pid;
}

int WaitForChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void LogCommand(char* const* argv) {
  if (!SmbSuppDetails::verbose.load()) return;
  std::string line = "run:";
  for (char* const* a = argv; *a; ++a) {
    line += ' ';
    line += *a;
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
  std::vector<char*> args;
  for (const char** a = argv; *a; ++a) args.push_back(const_cast<char*>(*a));
  args.push_back(nullptr);
  ksamba_bin_detail::LogCommand(args.data());
  int outRead = -1;
  pid_t pid = ksamba_bin_detail::StartChild(args, const_cast<char* const*>(environment),
                                            callback ? &outRead : nullptr, stdinText);
  if (pid < 0) return -1;
  if (callback) ReadFileWithLineFilter(outRead, callback, context);
  return static_cast<int>(pid);
}

int KSambaBin::WaitExit(int pid) { return ksamba_bin_detail::WaitForChild(pid); }

bool KSambaBin::getOutput(std::string& output, const char* first, ...) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(getKsambaName()));
  // The list starts after `first`: va_start after a reference parameter
  // (the output) is undefined.
  va_list list;
  va_start(list, first);
  int count = 0;
  for (const char* a = first; a; a = va_arg(list, const char*)) {
    if (count++ < kMaxOutputArguments) args.push_back(const_cast<char*>(a));
  }
  va_end(list);
  args.push_back(nullptr);
  ksamba_bin_detail::LogCommand(args.data());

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
  (void)LinuxEx::ksamba_bin_detail::WriteAll(fd, text);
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
