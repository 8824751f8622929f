#include "linex/process.h"

#include "common/env.h"
#include "common/sync.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace LinuxEx {

namespace process_cpp { namespace {

constexpr const char kLibraryPathPrefix[] = "LD_LIBRARY_PATH=";

bool IsLibraryPathEntry(const char* entry) {
  return std::strncmp(entry, kLibraryPathPrefix, sizeof(kLibraryPathPrefix) - 1) == 0;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    m_actionsOk = posix_spawn_file_actions_init(&m_actions) == 0;
    m_attrOk = posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_actionsOk) posix_spawn_file_actions_destroy(&m_actions);
    if (m_attrOk) posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Ok() const { return m_actionsOk && m_attrOk; }
  posix_spawn_file_actions_t* Actions() { return &m_actions; }
  posix_spawnattr_t* Attr() { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attr;
  bool m_actionsOk = false;
  bool m_attrOk = false;
};

// Status of Create when the spawn itself failed: the child could not be
// created at all (-1), or it was created but the program could not run (127,
// what a shell answers for a missing program).
int StatusForSpawnError(int error) {
  return (error == EAGAIN || error == ENOMEM) ? -1 : 127;
}

} }  // namespace process_cpp

Process::Process() = default;

Process::~Process() {
  // A child that was started and never waited for is reaped here so that it
  // does not stay a zombie of the host.
  if (m_pid > 0) Wait();
}

void Process::SetArgs(const std::vector<std::string>& args) { m_args = args; }

void Process::RedirectToFile(int childFd, const std::string& path, int flags, mode_t mode) {
  m_redirects.push_back(Redirect{childFd, -1, path, flags, mode});
}

void Process::RedirectToDescriptor(int childFd, int fd) {
  m_redirects.push_back(Redirect{childFd, fd, std::string(), 0, 0});
}

void Process::SetEnvironment(const std::vector<std::string>& environment) {
  m_environment = environment;
  m_ownEnvironment = true;
}

void Process::SetWithoutLibraryPath(bool without) { m_withoutLibraryPath = without; }

bool Process::Start() {
  m_startFailure = -1;
  if (m_pid > 0) {
    errno = EBUSY;
    return false;
  }
  if (m_args.empty() || m_args[0].empty()) {
    errno = EINVAL;
    m_startFailure = 127;
    return false;
  }
  process_cpp::SpawnSetup setup;
  if (!setup.Ok()) {
    errno = ENOMEM;
    return false;
  }

  // Standard descriptors first (/dev/null unless redirected), then close
  // everything above them in the child.
  bool redirected[3] = {false, false, false};
  int rc = 0;
  for (const Redirect& r : m_redirects) {
    if (r.childFd < 0 || r.childFd > 2) {
      errno = EINVAL;
      return false;
    }
  }
  // A source may itself sit on 0, 1 or 2 (a host that closed its standard
  // streams gets its pipes there), where an earlier redirect would overwrite
  // it before its own turn: each such source is first copied to a number
  // above 2 that no other source holds, and redirected from there.
  std::vector<int> sources;
  for (const Redirect& r : m_redirects) sources.push_back(r.fd);
  int nextLift = 3;
  for (int& source : sources) {
    if (source < 0 || source > 2) continue;
    while (std::find(sources.begin(), sources.end(), nextLift) != sources.end()) ++nextLift;
    rc = posix_spawn_file_actions_adddup2(setup.Actions(), source, nextLift);
    if (rc != 0) {
      errno = rc;
      return false;
    }
    source = nextLift++;
  }
  for (std::size_t i = 0; i < m_redirects.size(); ++i) {
    const Redirect& r = m_redirects[i];
    if (r.fd >= 0)
      rc = posix_spawn_file_actions_adddup2(setup.Actions(), sources[i], r.childFd);
    else
      rc = posix_spawn_file_actions_addopen(setup.Actions(), r.childFd, r.path.c_str(), r.flags,
                                            r.mode);
    if (rc != 0) {
      errno = rc;
      return false;
    }
    redirected[r.childFd] = true;
  }
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    if (!redirected[fd])
      rc = posix_spawn_file_actions_addopen(setup.Actions(), fd, "/dev/null",
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.Actions(), 3);

  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(setup.Attr(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.Attr(), &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(setup.Attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    errno = rc;
    return false;
  }

  std::vector<char*> argv;
  argv.reserve(m_args.size() + 1);
  for (std::string& a : m_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Without an environment of its own the child gets ours with the
  // library's overrides applied (the library never changes the host's).
  std::vector<std::string> inherited;
  if (!m_ownEnvironment) inherited = Common::BuildChildEnvironment();
  std::vector<std::string>& source = m_ownEnvironment ? m_environment : inherited;
  std::vector<char*> envp;
  envp.reserve(source.size() + 1);
  for (std::string& e : source)
    if (!m_withoutLibraryPath || !process_cpp::IsLibraryPathEntry(e.c_str())) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], setup.Actions(), setup.Attr(), argv.data(), envp.data());
  if (rc != 0) {
    m_startFailure = process_cpp::StatusForSpawnError(rc);
    errno = rc;
    return false;
  }
  m_pid = pid;
  return true;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int Process::Wait() {
  if (m_pid <= 0) return -1;
  int status = WaitForChild(m_pid);
  m_pid = -1;
  return status;
}

int Process::Create() {
  if (!Start()) return m_startFailure;
  return Wait();
}

int CreateProcessWait(const std::string& commandLine, bool withoutLibraryPath, int* in, int* out,
                      const char* const* environment) {
  if (in || out || environment) {
    errno = EINVAL;
    return -1;
  }
  Process p;
  p.SetArgs({"/bin/bash", "-c", commandLine});
  p.SetWithoutLibraryPath(withoutLibraryPath);
  // Standard streams are "/dev/null" (nothing of ours reaches the host's
  // console); the command lines carry their own redirections.
  if (!p.Start()) return -1;
  return p.Wait();
}

namespace process_cpp { namespace {

Common::StaticMutex g_popenLock;
std::map<FILE*, pid_t>* g_popenChildren = nullptr;  // under g_popenLock; never freed

FILE* POpenArgs(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  Process p;
  p.SetArgs(args);
  p.RedirectToDescriptor(1, fds[1]);
  if (!p.Start()) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = e;
    return nullptr;
  }
  ::close(fds[1]);
  pid_t pid = p.Pid();
  FILE* stream = fdopen(fds[0], "r");
  if (!stream) {
    ::close(fds[0]);
    p.Wait();
    return nullptr;
  }
  {
    Common::ScopedLock<Common::StaticMutex> guard(g_popenLock);
    try {
      if (!g_popenChildren) g_popenChildren = new std::map<FILE*, pid_t>;
      (*g_popenChildren)[stream] = pid;
    } catch (...) {
      std::fclose(stream);
      p.Wait();
      errno = ENOMEM;
      return nullptr;
    }
  }
  // The child now belongs to the stream; PClose waits for it.
  p.Detach();
  return stream;
}

} }  // namespace process_cpp

FILE* POpen(const std::string& commandLine, const char* mode) {
  if (!mode || std::strcmp(mode, "r") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return process_cpp::POpenArgs({"/bin/bash", "-c", commandLine});
}

FILE* POpen(const std::vector<std::string>& args) { return process_cpp::POpenArgs(args); }

int PClose(FILE* stream) {
  pid_t pid = -1;
  {
    Common::ScopedLock<Common::StaticMutex> guard(process_cpp::g_popenLock);
    if (process_cpp::g_popenChildren) {
      auto it = process_cpp::g_popenChildren->find(stream);
      if (it != process_cpp::g_popenChildren->end()) {
        pid = it->second;
        process_cpp::g_popenChildren->erase(it);
      }
    }
  }
  if (pid <= 0) {
    errno = EBADF;
    return -1;
  }
  std::fclose(stream);
  return WaitForChild(pid);
}

namespace process_cpp { namespace {

Common::StaticMutex g_utilLock;
std::map<std::string, std::string>* g_utilCache = nullptr;  // under g_utilLock

std::string SearchPath(const std::string& name) {
  if (name.empty()) return std::string();
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(name.c_str(), X_OK) == 0)
      return name;
    return std::string();
  }
  std::string dirs = Common::GetEnvVariable("PATH");
  if (dirs.empty()) return std::string();
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the current directory.
    std::string candidate(end > begin ? dirs.substr(begin, end - begin) : std::string(1, '.'));
    candidate += '/';
    candidate += name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    begin = end + 1;
  }
  return std::string();
}

// The cache goes when the library does (at its unloading, or the
// process's exit): its answers are handed out as copies, and a later
// search makes it anew.
struct UtilCacheRelease {
  ~UtilCacheRelease() {
    Common::ScopedLock<Common::StaticMutex> guard(g_utilLock);
    delete g_utilCache;
    g_utilCache = nullptr;
  }
} g_utilCacheRelease;

} }  // namespace process_cpp

std::string FindUtil(const std::string& name) {
  {
    Common::ScopedLock<Common::StaticMutex> guard(process_cpp::g_utilLock);
    if (process_cpp::g_utilCache) {
      auto it = process_cpp::g_utilCache->find(name);
      if (it != process_cpp::g_utilCache->end()) return it->second;
    }
  }
  std::string found = process_cpp::SearchPath(name);
  Common::ScopedLock<Common::StaticMutex> guard(process_cpp::g_utilLock);
  if (!process_cpp::g_utilCache) process_cpp::g_utilCache = new std::map<std::string, std::string>;
  (*process_cpp::g_utilCache)[name] = found;
  return found;
}

void ResetFindUtilForTesting() {
  Common::ScopedLock<Common::StaticMutex> guard(process_cpp::g_utilLock);
  if (process_cpp::g_utilCache) process_cpp::g_utilCache->clear();
}

int LoadModule(const std::string& name) {
  const bool unsupported = access("/etc/modprobe.d/unsupported-modules", F_OK) == 0;
  std::vector<std::string> args = unsupported
                                      ? std::vector<std::string>{"/sbin/modprobe", "--allow-unsupported-modules", name}
                                      : std::vector<std::string>{"/sbin/modprobe", name};
  Process p;
  p.SetArgs(args);
  if (!p.Start()) return -1;
  return p.Wait();
}

}  // namespace LinuxEx
