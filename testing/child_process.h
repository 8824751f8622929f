#pragma once

// Runs a test's body in a forked child that first enters what the test
// needs (a namespace of its own), so that what the body changes ends with
// the child. The child's failures are printed by the child. Header only.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace Testing {

// True when `enter` succeeded in the child and `body` ran there without a
// failure; a failed `enter` is reported as `refusal`.
inline bool InChildProcess(const std::function<bool()>& enter, const char* refusal,
                           const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!enter()) {
      ADD_FAILURE() << refusal;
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
