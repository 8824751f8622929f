#pragma once

// A command line run under /bin/sh with its standard output on a pipe,
// read to its end; the first time the output read so far holds a marker
// (a tool's first progress line), the caller gets the child's process id
// to look at it or signal it while it runs. Header only.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace Testing {

struct WatchedRun {
  bool reached = false;  // the marker came and `atMarker` ran
  int status = -1;       // waitpid's status; -1 when nothing could be started
  std::string output;
};

inline WatchedRun RunWatchingOutput(const std::string& command, const std::string& marker,
                                    const std::function<void(pid_t)>& atMarker) {
  WatchedRun run;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return run;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return run;
  }
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
    if (!run.reached && run.output.find(marker) != std::string::npos) {
      atMarker(child);
      run.reached = true;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = status;
  return run;
}

}  // namespace Testing
