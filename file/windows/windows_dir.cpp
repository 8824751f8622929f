#include "file/windows/windows_dir.h"

#include "file/file_error.h"
#include "file/identifier.h"

namespace windows_dir_cpp { namespace {

constexpr std::size_t kWindowsNameLimit = 255;

bool IsWindowsSeparator(unsigned short c) { return c == '\\' || c == '/'; }

bool IsWindowsLetter(unsigned short c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

unsigned short WindowsUpper(unsigned short c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned short>(c - 'a' + 'A') : c;
}

// Characters no Windows name may hold, apart from the separators and ':'.
bool IsWindowsBadCharacter(unsigned short c) {
  return (c >= 1 && c <= 31) || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

// 3 for a drive root, the length of "\\server\share\" for a UNC name, 0 when
// the path has no root.
std::size_t GetRootPathLength(const Common::WString& path) {
  if (path.size() <= 2) return 0;
  if (path[0] != '\\') return 3;
  int seen = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == '\\' && ++seen == 4) return i + 1;
  return 0;
}

} }  // namespace windows_dir_cpp

windows_dir::~windows_dir() = default;

const unsigned short* windows_dir::FullPath() { return m_fullPath.c_str(); }

rio_dir* windows_dir::OpenDir(const file_identifier* id) {
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  if (!ident) {
    SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  return OpenDir(ident->Name());
}

rio_dir* windows_dir::OpenDirOfFile(const unsigned short*& name) {
  static const unsigned short kDot[] = {'.', 0};
  const unsigned short* last = nullptr;
  for (const unsigned short* p = name; p && *p; ++p)
    if (windows_dir_cpp::IsWindowsSeparator(*p) || *p == ':') last = p;
  if (!last) return OpenDir(kDot);
  const Common::WString prefix(name, last + 1);
  rio_dir* dir = OpenDir(prefix.c_str());
  if (dir) name = last + 1;
  return dir;
}

bool windows_dir::IsPlainFileName(const unsigned short* name, bool drive_only) {
  if (!name) return false;
  if (drive_only) return windows_dir_cpp::IsWindowsLetter(name[0]) && name[1] == ':' && name[2] == 0;
  bool substance = false;
  for (const unsigned short* p = name; *p; ++p) {
    const unsigned short c = *p;
    if (windows_dir_cpp::IsWindowsBadCharacter(c) || c == '/' || c == ':' || c == '\\') return false;
    if (c != ' ' && c != '.') substance = true;
  }
  return substance;
}

bool windows_dir::GetPath(Common::WString& out, const unsigned short* name, bool allow_stream) const {
  return GetPath(m_fullPath, out, name, allow_stream);
}

bool windows_dir::GetPath(const Common::WString& root, Common::WString& out, const unsigned short* name,
                          bool allow_stream) {
  if (!name || !*name) return false;
  Common::WString t;
  const unsigned short* p = name;
  const auto sep = [](unsigned short c) { return windows_dir_cpp::IsWindowsSeparator(c); };
  const bool longPrefix = sep(p[0]) && sep(p[1]) && p[2] == '?' && sep(p[3]);

  // 1. The prefix decides where the walk starts from.
  if (sep(p[0]) && !sep(p[1])) {
    const std::size_t length = windows_dir_cpp::GetRootPathLength(root);
    if (length == 0) return false;
    t.assign(root, 0, length);
    p += 1;
  } else if (longPrefix && windows_dir_cpp::WindowsUpper(p[4]) == 'U' && windows_dir_cpp::WindowsUpper(p[5]) == 'N' &&
             windows_dir_cpp::WindowsUpper(p[6]) == 'C' && sep(p[7])) {
    t.assign(2, '\\');
    p += 8;
  } else if (longPrefix && windows_dir_cpp::IsWindowsLetter(p[4]) && p[5] == ':' && (sep(p[6]) || p[6] == 0)) {
    t = {windows_dir_cpp::WindowsUpper(p[4]), ':', '\\'};
    p += 6;
  } else if (longPrefix) {
    t = {'\\', '\\', '?', '\\'};
    p += 4;
  } else if (sep(p[0]) && sep(p[1])) {
    t.assign(2, '\\');
    p += 2;
  } else if (windows_dir_cpp::IsWindowsLetter(p[0]) && p[1] == ':') {
    const unsigned short drive = windows_dir_cpp::WindowsUpper(p[0]);
    if (sep(p[2]) || root.empty() || root[0] != drive)
      t = {drive, ':', '\\'};
    else
      t = root;
    p += 2;
  } else {
    t = root;
  }

  // 2.-4. The components.
  bool stream = false;  // a ':' was accepted: the rest names a stream
  const auto acceptColon = [&]() { return allow_stream && !stream && windows_dir_cpp::GetRootPathLength(t) != 0; };
  while (*p) {
    if (sep(*p)) {
      if (stream) return false;
      ++p;
      continue;
    }
    if (*p == ':') {  // right after a separator, or at the start of the walk
      if (!acceptColon() || p[1] == 0) return false;
      if (t.size() > windows_dir_cpp::GetRootPathLength(t) && !t.empty() && t.back() == '\\') t.pop_back();
      t.push_back(':');
      stream = true;
      ++p;
      continue;
    }
    const unsigned short* start = p;
    while (*p && !sep(*p) && *p != ':') {
      if (windows_dir_cpp::IsWindowsBadCharacter(*p)) return false;
      ++p;
    }
    Common::WString component(start, p);
    bool colonFollows = false;
    if (*p == ':') {
      if (!acceptColon()) return false;
      stream = true;
      ++p;
      colonFollows = *p != 0;
    }
    if (!stream && component.size() == 1 && component[0] == '.') continue;
    if (!stream && component.size() == 2 && component[0] == '.' && component[1] == '.') {
      // Cut behind the '\' that precedes the trailing one.
      const std::size_t previous = t.size() >= 2 ? t.rfind('\\', t.size() - 2) : Common::WString::npos;
      if (previous == Common::WString::npos || previous + 1 < 3)
        t.clear();
      else
        t.resize(previous + 1);
      continue;
    }
    if (t.empty()) return false;
    while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.pop_back();
    if (component.empty() || component.size() > windows_dir_cpp::kWindowsNameLimit) return false;
    t += component;
    t.push_back(colonFollows ? ':' : '\\');
  }

  // 5. A bare "\\" or long-path prefix names nothing.
  if (t.size() == 2 && t[0] == '\\' && t[1] == '\\') return false;
  if (t.size() == 4 && t[0] == '\\' && t[2] == '?') return false;
  out = std::move(t);
  return true;
}

// --- root iterator -------------------------------------------------------------------

windows_dir::root_iterator::~root_iterator() = default;
void windows_dir::root_iterator::Next() {}
file_identifier* windows_dir::root_iterator::GetIdentifier() { return nullptr; }
const unsigned short* windows_dir::root_iterator::FileName() {
  static const unsigned short kEmpty[] = {0};
  return kEmpty;
}
long long windows_dir::root_iterator::Size() { return 0; }
file_type windows_dir::root_iterator::FileType() { return FILE_TYPE_DRIVES_ROOT; }

void FindFileLockers(const i_dir::dir_and_ident&, std::list<Common::WString>&) {}
