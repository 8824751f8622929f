#pragma once

// Child processes. Everything that carries text from outside (names read off
// disks, device paths, tool output) goes through the argument-vector form
// (LinuxEx::Process); the shell forms (CreateProcessWait, POpen with a
// command line) are for fixed command lines written in our own code only.

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace LinuxEx {

// One child process started with posix_spawnp: nothing of ours runs between
// fork and exec, so this is safe inside a multi-threaded host. By default the
// child's standard input, output and error are "/dev/null", every other
// descriptor is closed, the signal mask is empty and every signal has its
// default action.
class Process {
 public:
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The argument vector; the first element is the program (looked up in
  // PATH when it holds no "/").
  void SetArgs(const std::vector<std::string>& args);
  // Opens `path` with `flags` (and `mode` when creating) as descriptor
  // `childFd` (0, 1 or 2) of the child instead of "/dev/null".
  void RedirectToFile(int childFd, const std::string& path, int flags, mode_t mode = 0644);
  // Makes our descriptor `fd` descriptor `childFd` of the child.
  void RedirectToDescriptor(int childFd, int fd);
  // Replaces the child's environment ("NAME=value" entries). Without this
  // call the child inherits ours.
  void SetEnvironment(const std::vector<std::string>& environment);
  // Leaves LD_LIBRARY_PATH out of the child's environment.
  void SetWithoutLibraryPath(bool without);

  // Starts the child and waits for it: its exit status 0-255, 127 when the
  // program could not be run, -1 when the child could not be created or
  // waited for or ended by a signal.
  int Create();

  // The two halves of Create, for callers that talk to the child meanwhile.
  // Start: true when the child runs (Pid() is valid); on failure errno tells
  // why and StartFailureStatus() is what Create would have answered.
  bool Start();
  int Wait();
  pid_t Pid() const { return m_pid; }
  // Forgets a started child without waiting (someone else reaps it).
  pid_t Detach() {
    pid_t pid = m_pid;
    m_pid = -1;
    return pid;
  }
  int StartFailureStatus() const { return m_startFailure; }

 private:
  struct Redirect {
    int childFd;
    int fd;  // -1: open path
    std::string path;
    int flags;
    mode_t mode;
  };

  std::vector<std::string> m_args;
  std::vector<Redirect> m_redirects;
  std::vector<std::string> m_environment;
  bool m_ownEnvironment = false;
  bool m_withoutLibraryPath = false;
  pid_t m_pid = -1;
  int m_startFailure = -1;
};

// Waits for the child `pid` (again when a signal cuts the wait short): its
// exit status 0-255, -1 when it cannot be waited for or ended by a signal.
int WaitForChild(pid_t pid);

// Runs the fixed command line with "/bin/bash" "-c" and waits (standard
// streams on "/dev/null" unless the line redirects them): exit status
// 0-255, -1 when it could not be started, was killed by a signal or could not
// be waited for. With `withoutLibraryPath` the child's environment has no
// LD_LIBRARY_PATH. `in`, `out` and `environment` must be null (no caller asks
// for pipes or extra variables): anything else answers -1 with EINVAL.
int CreateProcessWait(const std::string& commandLine, bool withoutLibraryPath,
                      int* in = nullptr, int* out = nullptr,
                      const char* const* environment = nullptr);

// Starts a fixed shell command line with its standard output on a pipe and
// returns a read stream on it ("r" is the only mode); null when the child
// cannot be started. Standard input and error are "/dev/null".
FILE* POpen(const std::string& commandLine, const char* mode);
// The same for an argument vector (outside text allowed).
FILE* POpen(const std::vector<std::string>& args);
// Closes a stream of POpen and waits for its child: exit status 0-255, -1 for
// a stream POpen did not make or a child that ended by a signal.
int PClose(FILE* stream);

// The full path of `name` found in the directories of PATH (the first
// executable regular file), or empty. Results are remembered per name.
std::string FindUtil(const std::string& name);
// Tests only: forgets every remembered lookup, so that a tool a test puts
// first on PATH is found even after an earlier lookup of the same name.
void ResetFindUtilForTesting();

// Runs "/sbin/modprobe [--allow-unsupported-modules] name" (the option when
// "/etc/modprobe.d/unsupported-modules" exists) and returns its exit status,
// -1 when it could not run.
int LoadModule(const std::string& name);

}  // namespace LinuxEx
