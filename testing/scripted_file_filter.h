#pragma once

// A backup file filter for tests: answers by path (UTF-8, as the processor
// hands it over), a default for every other path, and records what it was
// asked. Header-only.

#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/backup_file_filter.h"

namespace Testing {

class ScriptedFileFilter : public BackupFileFilter {
 public:
  explicit ScriptedFileFilter(unsigned int fallback = kIncludeAndAsk) : m_fallback(fallback) {}

  void Answer(const std::string& path, unsigned int result) { m_answers[path] = result; }

  Result Filter(BackupFileInfo* file) override {
    if (file == nullptr) return kAbort;
    const std::string path = Common::WStringToUtf8(Common::WString(file->Path()));
    asked.push_back(path);
    names.push_back(Common::WStringToUtf8(Common::WString(file->FileName())));
    partitions.push_back(file->PartitionID());
    const auto it = m_answers.find(path);
    return static_cast<Result>(it != m_answers.end() ? it->second : m_fallback);
  }

  std::vector<std::string> asked;  // in the order asked
  std::vector<std::string> names;
  std::vector<unsigned int> partitions;

 private:
  std::map<std::string, unsigned int> m_answers;
  unsigned int m_fallback;
};

}  // namespace Testing
