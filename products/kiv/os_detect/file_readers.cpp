#include "products/kiv/os_detect/file_readers.h"

#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/relative_path.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {
namespace os_detect_detail {

namespace file_readers_cpp { namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The folder that holds the path's last component, and that component.
std::unique_ptr<i_dir> FolderOf(rio_dir* dir, const Common::WString& path, Common::WString& name) {
  Common::WString folder;
  cfg_os_detail::SplitLastComponent(path, folder, name);
  if (name.empty()) return nullptr;
  return cfg_os_detail::OpenRelativeDir(dir, folder);
}

} }  // namespace file_readers_cpp

unsigned long long GetFileSize(rio_dir* dir, const Common::WString& path) {
  if (!dir) return 0;
  Common::WString name;
  std::unique_ptr<i_dir> folder = file_readers_cpp::FolderOf(dir, path, name);
  if (!folder) return 0;
  std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(name.c_str()));
  unsigned long long size = 0;
  if (entry && !entry->IsErrorPending()) {
    const long long s = entry->Size();
    size = s > 0 ? static_cast<unsigned long long>(s) : 0;
  }
  (void)folder->GetError();
  return size;
}

unsigned int ReadFile(rio_dir* dir, const Common::WString& path, std::unique_ptr<char[]>& holder) {
  if (!dir) return 0;
  Common::WString name;
  std::unique_ptr<i_dir> folder = file_readers_cpp::FolderOf(dir, path, name);
  if (!folder) return 0;
  std::unique_ptr<i_file> file(folder->OpenI(name.c_str(), false));
  (void)folder->GetError();
  if (!file) return 0;
  auto* sized = dynamic_cast<sized_file*>(file.get());
  const long long size = sized ? sized->Size() : -1;
  if (file->IsErrorPending() || size <= 0) return 0;
  if (static_cast<unsigned long long>(size) > kReadFileBound) {
    DebugTrace("%s is larger than %llu bytes; taken as unreadable", GetAnsiByFileString(path).c_str(),
               kReadFileBound);
    return 0;
  }
  if (auto* seekable = dynamic_cast<raccess_file*>(file.get())) seekable->Seek(0);
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size)]);
  unsigned long done = 0;
  if (!file->IsErrorPending()) file->Read(buffer.get(), static_cast<unsigned long>(size), done);
  // A read that brings less than the file's size is a failed read, never a
  // shorter file.
  if (!file->IsErrorPending() && done != static_cast<unsigned long>(size))
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  if (file->IsErrorPending()) {
    DebugTrace("%s could not be read whole (%lu of %lld bytes)", GetAnsiByFileString(path).c_str(), done, size);
    holder.reset();
    return 0;
  }
  holder = std::move(buffer);
  return static_cast<unsigned int>(size);
}

bool GetLine(std::string& line, const char* buffer, unsigned int& position, unsigned int length) {
  line.clear();
  if (position >= length) return false;
  unsigned int end = position;
  while (end < length && buffer[end] != '\n') ++end;
  unsigned int stop = end;
  if (stop > position && buffer[stop - 1] == '\r') --stop;
  line.assign(buffer + position, stop - position);
  position = end < length ? end + 1 : length;
  return true;
}

bool GetSectionName(std::string& name, const std::string& line) {
  name.clear();
  std::size_t at = 0;
  while (at < line.size() && file_readers_cpp::IsBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != '[') return false;
  ++at;
  while (at < line.size() && file_readers_cpp::IsBlank(line[at])) ++at;
  std::size_t end = line.find(']', at);
  if (end == std::string::npos) end = line.size();
  while (end > at && file_readers_cpp::IsBlank(line[end - 1])) --end;
  if (end > at) name = line.substr(at, end - at);
  return true;
}

void GetCommandAndValue(std::string& command, std::string& value, const std::string& line) {
  command.clear();
  value.clear();
  const char* text = line.c_str();
  unsigned int at = 0;
  SkipSpacesFor(text, at);
  const unsigned int start = at;
  SkipCommandFor(text, at);
  if (at > start) command.assign(text + start, at - start);
  SkipSpacesFor(text, at);
  if (text[at] == '=') ++at;
  SkipSpacesFor(text, at);
  unsigned int end = static_cast<unsigned int>(line.size());
  if (end < at) end = at;
  SkipSpacesBack(text, end);
  if (end > at) value.assign(text + at, end - at);
}

std::string GetCommandValue(rio_dir* dir, const Common::WString& file, const std::string& section,
                            const std::string& command) {
  std::unique_ptr<char[]> buffer;
  const unsigned int length = ReadFile(dir, file, buffer);
  if (!length) return std::string();
  unsigned int position = 0;
  std::string line, name, key, value;
  bool inside = false;
  while (GetLine(line, buffer.get(), position, length)) {
    if (GetSectionName(name, line)) {
      if (inside) break;
      inside = CompareIgnoreCase(name, section);
      continue;
    }
    if (!inside) continue;
    GetCommandAndValue(key, value, line);
    if (CompareIgnoreCase(key, command)) return value;
  }
  return std::string();
}

void SkipSpacesFor(const char* text, unsigned int& position) {
  while (text[position] && file_readers_cpp::IsBlank(text[position])) ++position;
}

void SkipSpacesBack(const char* text, unsigned int& end) {
  while (end > 0 && file_readers_cpp::IsBlank(text[end - 1])) --end;
}

void SkipCommandFor(const char* text, unsigned int& position) {
  while (text[position] && !file_readers_cpp::IsBlank(text[position]) && text[position] != '=') ++position;
}

}  // namespace os_detect_detail
}  // namespace kiv
