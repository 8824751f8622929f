#pragma once

// What the file archive tests share: archive files opened by path through
// posix_dir, an error's codes as one line, and a folder in memory.

#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace ArchiveFiles {

// An error's codes, outermost first: "0x4000d <- 0x40002", or "success".
inline std::string Text(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(out.empty() ? "" : " <- ") + code;
  }
  return out.empty() ? "success" : out;
}

inline bool HasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

// A folder in memory (make_tree.sh's large xattrs need tmpfs), named after
// `prefix` and removed at the end.
class ShmDir {
 public:
  explicit ShmDir(const std::string& prefix) {
    std::string name = "/dev/shm/" + prefix + ".XXXXXX";
    if (mkdtemp(name.data())) m_path = name;
  }
  ~ShmDir() {
    if (!m_path.empty()) Testing::RunShell("rm -rf " + Testing::Quote(m_path));
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

inline std::unique_ptr<o_file> CreateFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  posix_dir dir(path.substr(0, slash));
  return std::unique_ptr<o_file>(dir.CreateO(Common::Utf8ToWString(path.substr(slash + 1)).c_str(), false, nullptr));
}

inline std::unique_ptr<rio_file> OpenReadWrite(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  posix_dir dir(path.substr(0, slash));
  return std::unique_ptr<rio_file>(dir.OpenIO(Common::Utf8ToWString(path.substr(slash + 1)).c_str(), false));
}

inline std::unique_ptr<ri_file> OpenRead(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  posix_dir dir(path.substr(0, slash));
  return std::unique_ptr<ri_file>(dir.OpenI(Common::Utf8ToWString(path.substr(slash + 1)).c_str(), false));
}

}  // namespace ArchiveFiles
