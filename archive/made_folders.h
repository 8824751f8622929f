#pragma once

// The folders a restore makes for its target. A restore that fails writes
// nothing into its target, so the folders it made for it go again: the
// user finds the place as before. Only those this run's own mkdir made go:
// one another run (a second restore into the same new folder) made
// meanwhile is that run's, and stays. rmdir takes only an empty folder,
// and one that is not stays, with those above it. The folder they were
// made in gets its times back once they are gone: making and removing
// them changed its modification time.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace Archive {

// The folders of `path` (a native path) that are not there yet, deepest
// first: the ones a restore into `path` makes for its target.
std::vector<std::string> MissingFolders(std::string path);

class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  // Removes what Make made unless Keep was called.
  ~MadeFolders();

  // Makes the folders of `target` that are missing, the topmost first;
  // the first that cannot be made ends it (the caller's making or opening
  // of the target then says why).
  void Make(const std::string& target);
  // Whether Make made `target` itself (not only folders above it).
  bool MadeTarget() const noexcept { return m_madeTarget; }
  // The restore succeeded: what was made stays.
  void Keep() noexcept { m_keep = true; }

 private:
  std::vector<std::string> m_folders;  // deepest first, as made
  std::string m_above;
  struct stat m_aboveBefore {};
  bool m_keep = false;
  bool m_madeTarget = false;
};

}  // namespace Archive
