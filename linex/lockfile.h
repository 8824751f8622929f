#pragma once

// Exclusive lock files shared between processes, and private mount points.

#include <string>

namespace LinuxEx {

// Lock(path) holds the lock file path + ".lock" until Unlock() (or until the
// object or the whole process goes away: the kernel drops the lock of a dead
// holder, so a stale file never blocks anyone). The holder's pid is written
// into the file as information only.
class lnlockhelper {
 public:
  lnlockhelper() = default;
  ~lnlockhelper();
  lnlockhelper(const lnlockhelper&) = delete;
  lnlockhelper& operator=(const lnlockhelper&) = delete;

  // Creates missing directories (mode 0770), then waits until the lock is
  // held. 0 when held; non-zero (an errno value) when the directories or the
  // lock file cannot be made.
  int Lock(const std::string& path);
  // Removes the lock file and releases the lock.
  void Unlock();
  bool IsLocked() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  std::string m_lockPath;
};

// Clears `path`, creates a new private (0700) directory named by `pattern`
// (whose last six characters are "XXXXXX") and stores its path; false, with
// errno from mkdtemp, when none could be made.
bool MakeTempFolder(const char* pattern, std::string& path);
// Creates a new empty file (0600) named by `pattern` (whose last six
// characters are "XXXXXX"), for a tool to write, and stores its path; false,
// with errno from mkostemp, when none could be made. The caller removes it.
bool MakeTempFile(const char* pattern, std::string& path);
// MakeTempFolder of "/tmp/.mnt_net_XXXXXX".
bool MakeTempNetMountPoint(std::string& path);

}  // namespace LinuxEx
