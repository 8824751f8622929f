#pragma once

// Runs a test's body in a child process inside a network namespace of its
// own with only the loopback device up, so that name look-ups that miss
// the hosts file send nothing beyond the machine: tests talk to loopback
// or to namespaces they make, never to the machine's own network. Needs
// root. Header only.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "testing/child_process.h"

namespace Testing {

// True when the child ran `body` without a failure.
inline bool InIsolatedNetwork(const std::function<void()>& body) {
  return InChildProcess(
      [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
        ::close(s);
        return up;
      },
      "no network namespace of its own with its loopback up", body);
}

}  // namespace Testing
