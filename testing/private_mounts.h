#pragma once

// Runs a test's body in a child process with a mount namespace of its own
// (every mount below "/" private), so that what the body mounts over /dev,
// /var/lock or a scratch folder, and whatever library state it starts, ends
// with the child: the tests after it in the same program see the machine's
// own tree. Needs root. Header only.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace Testing {

// True when the child ran `body` without a failure; the child's failures
// are printed by the child.
inline bool InPrivateMounts(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "no mount namespace of its own";
      std::fflush(nullptr);
      ::_exit(1);
    }
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Testing
