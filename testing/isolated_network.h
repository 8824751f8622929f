#pragma once

// Runs a test's body in a child process inside a network namespace of its
// own with only the loopback device up, so that name look-ups that miss
// the hosts file send nothing beyond the machine: tests talk to loopback
// or to namespaces they make, never to the machine's own network. Needs
// root. Header only.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace Testing {

// True when the child ran `body` without a failure.
inline bool InIsolatedNetwork(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "no network namespace of its own";
      ::_exit(1);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) ::_exit(1);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) ::_exit(1);
    ::close(s);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Testing
