#include "archive/made_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Archive {

std::vector<std::string> MissingFolders(std::string path) {
  std::vector<std::string> missing;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(path);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.resize(slash == 0 ? 1 : slash);
  }
  return missing;
}

void MadeFolders::Make(const std::string& target) {
  const std::vector<std::string> missing = MissingFolders(target);
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // The times of the folder the first one goes in, before it does.
    const std::size_t slash = folder->rfind('/');
    const std::string parent = slash == std::string::npos ? "." : folder->substr(0, slash == 0 ? 1 : slash);
    struct stat parentBefore {};
    const bool parentKnown = m_folders.empty() && ::stat(parent.c_str(), &parentBefore) == 0;
    if (::mkdir(folder->c_str(), 0755) == 0) {
      if (parentKnown) {
        m_above = parent;
        m_aboveBefore = parentBefore;
      }
      m_folders.insert(m_folders.begin(), *folder);
      m_madeTarget = folder + 1 == missing.rend();
    } else if (errno != EEXIST) {
      break;
    }
  }
}

MadeFolders::~MadeFolders() {
  if (m_keep) return;
  for (const std::string& folder : m_folders)
    if (::rmdir(folder.c_str()) != 0) return;
  if (m_above.empty()) return;
  const struct timespec times[2] = {m_aboveBefore.st_atim, m_aboveBefore.st_mtim};
  (void)::utimensat(AT_FDCWD, m_above.c_str(), times, 0);  // only its times; it stands either way
}

}  // namespace Archive
