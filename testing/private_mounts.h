#pragma once

// Runs a test's body in a child process with a mount namespace of its own
// (every mount below "/" private), so that what the body mounts over /dev,
// /var/lock or a scratch folder, and whatever library state it starts, ends
// with the child: the tests after it in the same program see the machine's
// own tree. Needs root. Header only.

#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <string>

#include "testing/child_process.h"

namespace Testing {

// True when the child ran `body` without a failure; the child's failures
// are printed by the child.
inline bool InPrivateMounts(const std::function<void()>& body) {
  return InChildProcess(
      [] { return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; },
      "no mount namespace of its own", body);
}

// As InPrivateMounts, with a tmpfs of `mntSize` over /mnt, where the share
// clients mount, and an alarm of `seconds` for a child that hangs on a
// share.
inline bool InPrivateMountsOverScratchMnt(const std::function<void()>& body, const std::string& mntSize = "4m",
                                          unsigned int seconds = 400) {
  return InChildProcess(
      [&mntSize] {
        const std::string options = "size=" + mntSize + ",mode=0755";
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", "/mnt", "tmpfs", 0, options.c_str()) == 0;
      },
      "no private mount namespace", body, seconds);
}

}  // namespace Testing
