#pragma once

// Runs a test's body in a forked child that first enters what the test
// needs (a namespace of its own), so that what the body changes ends with
// the child. The child's failures are printed by the child. Header only.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/text.h"

namespace Testing {

// True when `enter` succeeded in the child and `body` ran there without a
// failure (an exception out of it is one, with its error chain); a failed
// `enter` is reported as `refusal`. With `seconds`, an alarm ends a child
// that hangs (on a share whose server went away, say).
inline bool InChildProcess(const std::function<bool()>& enter, const char* refusal,
                           const std::function<void()>& body, unsigned int seconds = 0) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (seconds != 0) ::alarm(seconds);
    if (!enter()) {
      ADD_FAILURE() << refusal;
      std::fflush(nullptr);
      ::_exit(1);
    }
    try {
      body();
    } catch (const Common::Error& error) {
      std::string chain;
      for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
        chain += (chain.empty() ? "" : " <- ") + std::to_string(e.GetCode()) + " " + Common::WStringToUtf8(e.GetText());
      ADD_FAILURE() << "error " << chain;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// InChildProcess with nothing to enter first.
inline bool PassesInChild(const std::function<void()>& body, unsigned int seconds = 0) {
  return InChildProcess([] { return true; }, "", body, seconds);
}

}  // namespace Testing
