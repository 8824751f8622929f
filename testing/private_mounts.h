#pragma once

// Runs a test's body in a child process with a mount namespace of its own
// (every mount below "/" private), so that what the body mounts over /dev,
// /var/lock or a scratch folder, and whatever library state it starts, ends
// with the child: the tests after it in the same program see the machine's
// own tree, and the tests beside it never see its mounts nor it theirs
// (PrivateMountTable, for a child that makes its namespace itself). Needs
// root. Header only.

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "linex/system.h"
#include "testing/child_process.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace Testing {

// How many mounts stand at `path`, one over another, as findmnt lists them.
inline int MountsAt(const std::string& path) {
  const std::string out = Capture("findmnt -n -o TARGET --mountpoint " + Quote(path));
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Moves the calling thread, and every thread and process it starts from now
// on, into a mount namespace of its own, private from the machine's. The
// share mounts (smbnetfs, knfs, NFS) that tests running beside this one had
// at that moment come along as copies: they are let go at once, since
// counted here they would look like this test's own, and held here they
// would keep those tests' clients from ending when they unmount. "" or what
// failed.
inline std::string PrivateMountTable() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  std::vector<std::string> copied;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 2 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    const std::string& source = f[dash + 2];
    const bool share = type == "nfs" || type == "nfs4" || type.find("smbnetfs") != std::string::npos ||
                       source.find("smbnetfs") != std::string::npos || type.find("knfs") != std::string::npos ||
                       source.find("knfs") != std::string::npos;
    if (share) copied.push_back(LinuxEx::UnescapeMountField(f[4]));
  }
  // The deepest first: a share mounted inside another goes before it.
  for (auto it = copied.rbegin(); it != copied.rend(); ++it)
    if (::umount2(it->c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
      return "umount -l " + *it + ": " + std::strerror(errno);
  return "";
}

// True when the child ran `body` without a failure; the child's failures
// are printed by the child.
inline bool InPrivateMounts(const std::function<void()>& body) {
  return InChildProcess(
      [] { return PrivateMountTable().empty(); },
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
        return PrivateMountTable().empty() && ::mount("tmpfs", "/mnt", "tmpfs", 0, options.c_str()) == 0;
      },
      "no private mount namespace", body, seconds);
}

}  // namespace Testing
