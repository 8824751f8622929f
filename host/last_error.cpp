#include "host/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/log.h"

namespace {

// A call that fails over and over (a host reading on after a failure)
// keeps its first failures, which say why; the rest only repeat them.
constexpr std::size_t kKeptLines = 16;

std::mutex g_mutex;
std::vector<std::string> g_lines;

std::string Narrow(const Common::WString& text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned short unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

// The record's fields by place, as its template numbers them ({0} the first
// field of its list that is not the module's).
std::vector<std::string> FieldNames(const Common::Error& e) {
  std::vector<std::string> names;
  const char* list = e.GetFieldList();
  std::string name;
  for (const char* c = list ? list : ""; ; ++c) {
    if (*c == ',' || *c == 0) {
      if (!name.empty() && name[0] != '$') names.push_back(name);
      name.clear();
      if (*c == 0) break;
    } else if (*c != ' ') {
      name.push_back(*c);
    }
  }
  return names;
}

// The record's text with each "{n}" replaced by its field n.
std::string Render(const Common::Error& e) {
  const std::string text = Narrow(e.GetText());
  const std::vector<std::string> names = FieldNames(e);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
    if (close == std::string::npos || close == i + 1 || close - i > 4) {
      out.push_back(text[i]);
      continue;
    }
    bool digits = true;
    for (std::size_t k = i + 1; k < close; ++k) digits = digits && text[k] >= '0' && text[k] <= '9';
    const std::size_t index = digits ? std::stoul(text.substr(i + 1, close - i - 1)) : names.size();
    if (index >= names.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (const unsigned short* wide = e.GetWString(names[index].c_str())) {
      Common::WString value;
      for (const unsigned short* w = wide; *w; ++w) value.push_back(*w);
      out += Narrow(value);
    } else if (const char* narrow = e.GetAString(names[index].c_str())) {
      out += narrow;
    } else {
      out += std::to_string(e.GetNumber(names[index].c_str()));
    }
    i = close;
  }
  return out;
}

void Keep(std::string line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_lines.size() < kKeptLines) g_lines.push_back(std::move(line));
}

}  // namespace

namespace Vantorell::Backup {

std::string LastErrorText() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string text;
  for (const std::string& line : g_lines) text += line + "\n";
  return text;
}

}  // namespace Vantorell::Backup

namespace Host {

void ClearLastError() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

void NoteError(const char* what, const Common::Error& e) {
  if (e.IsSuccess()) return;
  std::string line = what ? what : "";
  while (!line.empty() && (line.back() == ':' || line.back() == ' ')) line.pop_back();
  Common::Error current = e;
  // The chain is walked in a loop, however long whoever built it made it.
  for (bool first = true; current.Failed(); first = false) {
    std::string text = Render(current);
    if (text.empty()) {
      char code[32];
      std::snprintf(code, sizeof code, "error 0x%08x", current.GetCode());
      text = code;
    }
    line += line.empty() ? text : (first ? ": " : "; cause: ") + text;
    current = current.GetSuberror();
  }
  Keep(std::move(line));
}

void LogFailure(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  VNT_LOG(0, "%s", text);
  Keep(text);
}

}  // namespace Host
