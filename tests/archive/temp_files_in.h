#pragma once

// Points the calling thread's archive temporary files into a directory, and
// lists what the process's private directory there holds.

#include <string>

#include "archive/temp_path.h"
#include "common/text.h"
#include "testing/temp_dir.h"

namespace ArchiveTest {

inline std::string& TempParentDirectory() {
  static thread_local std::string parent;
  return parent;
}

inline Common::WString TempParentPath(const Common::WString& name) {
  return Common::Utf8ToWString(TempParentDirectory() + "/") + name;
}

class TempFilesIn {
 public:
  explicit TempFilesIn(const std::string& directory) {
    m_previous = TempParentDirectory();
    TempParentDirectory() = directory;
    m_saved = Archive::SetArchiveGetTempFilePathCallback(&TempParentPath, false);
  }
  ~TempFilesIn() {
    Archive::SetArchiveGetTempFilePathCallback(m_saved, false);
    TempParentDirectory() = m_previous;
  }
  TempFilesIn(const TempFilesIn&) = delete;
  TempFilesIn& operator=(const TempFilesIn&) = delete;

  // `ls -A` of every directory under the parent (the private one), joined.
  std::string Listing() const {
    return Testing::Capture("find " + TempParentDirectory() + " -mindepth 2 -printf '%P\\n' | sort");
  }

 private:
  std::string m_previous;
  Archive::GetTempFilePathCallback m_saved = nullptr;
};

}  // namespace ArchiveTest
