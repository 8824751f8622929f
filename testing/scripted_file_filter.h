#pragma once

// A backup file filter for tests: answers by path (UTF-8, as the processor
// hands it over, or with "/" and the file's name behind it), a default for
// every other path, and records what it was asked. Header-only.

#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/backup_file_filter.h"

namespace Testing {

class ScriptedFileFilter : public BackupFileFilter {
 public:
  // The path alone (the ext processors hand over the file's own path), or
  // the directory's path, "/" and the name (the NTFS processor hands over
  // the path of the file's directory).
  enum class Key { kPath, kPathAndName };

  explicit ScriptedFileFilter(unsigned int fallback = kIncludeAndAsk, Key key = Key::kPath)
      : m_fallback(fallback), m_key(key) {}

  void Answer(const std::string& path, unsigned int result) { m_answers[path] = result; }

  Result Filter(BackupFileInfo* file) override {
    if (file == nullptr) return kAbort;
    std::string path = Common::WStringToUtf8(Common::WString(file->Path()));
    const std::string name = Common::WStringToUtf8(Common::WString(file->FileName()));
    if (m_key == Key::kPathAndName) path += "/" + name;
    asked.push_back(path);
    names.push_back(name);
    partitions.push_back(file->PartitionID());
    if (askShortNames) {
      const unsigned short* shortName = file->ShortName();
      shortNames.push_back(shortName != nullptr ? Common::WStringToUtf8(Common::WString(shortName)) : std::string());
    }
    const auto it = m_answers.find(path);
    return static_cast<Result>(it != m_answers.end() ? it->second : m_fallback);
  }

  std::vector<std::string> asked;  // in the order asked
  std::vector<std::string> names;
  std::vector<unsigned int> partitions;
  // With askShortNames, each file's ShortName ("" for none), in order.
  bool askShortNames = false;
  std::vector<std::string> shortNames;

 private:
  std::map<std::string, unsigned int> m_answers;
  unsigned int m_fallback;
  Key m_key;
};

}  // namespace Testing
