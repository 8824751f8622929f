#pragma once

// A directory of named entries kept in memory, for the delegate, filter and
// VFS tests: it records what reaches it (iterator and directory arguments,
// names opened, credential requests) and fails the next call on request.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_error.h"

namespace VfsTest {

using Common::WString;

inline WString W(const char* text) { return Common::Utf8ToWString(text); }

inline std::string N(const unsigned short* text) {
  if (!text) return "(null)";
  return Common::WStringToUtf8(WString(text));
}
inline std::string N(const WString& text) { return Common::WStringToUtf8(text); }

struct FakeEntry {
  std::string name;
  file_type kind;
};

class FakeIterator : public i_dir::iterator {
 public:
  explicit FakeIterator(std::vector<FakeEntry> entries, std::size_t start = 0)
      : m_entries(std::move(entries)), m_pos(start) {
    if (m_pos >= m_entries.size()) SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  void Next() override {
    if (IsErrorPending()) return;
    if (++m_pos >= m_entries.size()) SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override {
    if (IsErrorPending() || m_pos >= m_entries.size()) return nullptr;
    m_name = W(m_entries[m_pos].name.c_str());
    return m_name.c_str();
  }
  long long Size() override { return static_cast<long long>(m_pos) + 100; }
  file_type FileType() override {
    if (IsErrorPending() || m_pos >= m_entries.size()) return FILE_TYPE_REGULAR;
    return m_entries[m_pos].kind;
  }

 private:
  std::vector<FakeEntry> m_entries;
  std::size_t m_pos;
  WString m_name;
};

class FakeFile : public i_file {
 public:
  void Read(void*, unsigned long, unsigned long& done) override { done = 0; }
};

struct FakeTrace {
  std::vector<std::string> opened;       // names given to OpenDir / OpenI
  std::vector<std::string> credentials;  // "user:password@path" of "SPWD" requests
  const i_dir::iterator* lastIteratorArg = nullptr;
  const i_dir* lastCompareArg = reinterpret_cast<const i_dir*>(1);
};

class FakeDir : public i_dir {
 public:
  // `path` null: the directory has none.
  FakeDir(std::shared_ptr<FakeTrace> trace, const char* path, std::vector<FakeEntry> entries = {},
          file_type selfKind = FILE_TYPE_DIRECTORY)
      : m_trace(std::move(trace)),
        m_hasPath(path != nullptr),
        m_path(path ? W(path) : WString()),
        m_entries(std::move(entries)),
        m_selfKind(selfKind) {}

  // Knobs.
  unsigned int failNext = 0;         // the next call stores this code and gives an empty result
  bool throwNext = false;            // the next OpenDir stores failNext and throws it
  unsigned int childError = 0;       // directories opened carry this error
  unsigned int childFailNext = 0;    // directories opened fail their next call with this code
  unsigned int childChildError = 0;  // what directories opened from those carry
  bool noSelf = false;               // GetSelfIterator gives null
  unsigned int ioctlAnswer = 0;      // "SPWD" answers this code

  FakeTrace& Trace() { return *m_trace; }

  i_file* OpenI(const unsigned short* name, bool) override {
    m_trace->opened.push_back(N(name));
    if (Fail()) return nullptr;
    return new FakeFile;
  }
  i_file* OpenI(iterator* entry, bool) override {
    m_trace->lastIteratorArg = entry;
    if (Fail()) return nullptr;
    return new FakeFile;
  }
  i_file* OpenI(const file_identifier*, bool) override { return Fail() ? nullptr : new FakeFile; }

  // An absolute name gives a directory on that path, a relative one a child;
  // "empty" gives one whose path is the empty text.
  i_dir* OpenDir(const unsigned short* name) override {
    m_trace->opened.push_back(N(name));
    if (throwNext) {
      throwNext = false;
      Common::Error error(COMMON_LOCATION, failNext ? failNext : File::kReadError);
      failNext = 0;
      SetError(error);
      throw error;
    }
    if (Fail()) return nullptr;
    const std::string n = N(name);
    std::string path;
    if (n == ".")
      path = N(m_path);
    else if (n == "empty")
      path = "";
    else if (!n.empty() && n[0] == '/')
      path = n;
    else
      path = N(m_path) + n + "/";
    return Child(path, m_selfKind);
  }
  i_dir* OpenDir(iterator* entry) override {
    m_trace->lastIteratorArg = entry;
    if (Fail()) return nullptr;
    return Child(N(m_path) + N(entry ? entry->FileName() : nullptr) + "/", m_selfKind);
  }
  i_dir* OpenDir(const file_identifier*) override { return Fail() ? nullptr : Child(N(m_path), m_selfKind); }
  i_dir* OpenDirOfFile(const unsigned short*& name) override {
    if (Fail()) return nullptr;
    const unsigned short* last = name;
    for (const unsigned short* p = name; *p; ++p)
      if (*p == '/') last = p + 1;
    name = last;
    return Child(N(m_path), m_selfKind);
  }
  iterator* GetIterator() override { return Fail() ? nullptr : new FakeIterator(m_entries); }
  iterator* GetIterator(const unsigned short* name) override {
    if (Fail()) return nullptr;
    for (std::size_t i = 0; i < m_entries.size(); ++i)
      if (m_entries[i].name == N(name)) return new FakeIterator(m_entries, i);
    SetError(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
    return nullptr;
  }
  iterator* GetIterator(const file_identifier*) override {
    return Fail() ? nullptr : new FakeIterator(m_entries);
  }
  iterator* GetSelfIterator() override {
    if (Fail()) return nullptr;
    if (noSelf) {
      SetError(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
      return nullptr;
    }
    return new FakeIterator({{"self", m_selfKind}});
  }
  const unsigned short* FullPath() override { return m_hasPath ? m_path.c_str() : nullptr; }
  dir_compare CompareDir(i_dir* other) override {
    m_trace->lastCompareArg = other;
    Fail();
    return DIR_COMPARE_INSIDE;
  }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return Fail() ? 0 : 7; }
  file_type DriveType() override { return Fail() ? FILE_TYPE_REGULAR : static_cast<file_type>(131); }
  bool IsPathSeparator(unsigned short c) const override { return c == '/'; }
  unsigned short PathSeparator() const override { return '/'; }
  bool IsNativePath() const override { return true; }
  void IOCTL(ioctl_argument& request) override {
    if (Fail()) return;
    if (request.code != backupmedia::kIoctlSetPassword) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    auto& spwd = static_cast<backupmedia::set_password_ioctl&>(request);
    m_trace->credentials.push_back(N(spwd.userName) + ":" + N(spwd.password) + "@" + N(spwd.path));
    if (ioctlAnswer) SetError(Common::Error(COMMON_LOCATION, ioctlAnswer));
  }

 private:
  // Stores the requested failure (true) or clears the slot (false).
  bool Fail() {
    if (failNext) {
      SetError(Common::Error(COMMON_LOCATION, failNext));
      failNext = 0;
      return true;
    }
    ClearError();
    return false;
  }
  i_dir* Child(const std::string& path, file_type kind) {
    auto* child = new FakeDir(m_trace, path.c_str(), m_entries, kind);
    child->ioctlAnswer = ioctlAnswer;
    child->failNext = childFailNext;
    child->childError = childChildError;
    if (childError) child->SetError(Common::Error(COMMON_LOCATION, childError));
    return child;
  }

  std::shared_ptr<FakeTrace> m_trace;
  bool m_hasPath;
  WString m_path;
  std::vector<FakeEntry> m_entries;
  file_type m_selfKind;
};

}  // namespace VfsTest
