#include "host/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/log.h"
#include "host/proxy_client.h"
#include "processor/error_format.h"

namespace last_error_cpp { namespace {

// A call that fails over and over (a host reading on after a failure)
// keeps its first failures, which say why; the rest only repeat them.
constexpr std::size_t kKeptLines = 16;

std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_warnings;

void Keep(std::string line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_lines.size() < kKeptLines) g_lines.push_back(std::move(line));
}

} }  // namespace last_error_cpp

namespace Vantorell::Backup {

std::size_t LastErrorText(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(last_error_cpp::g_mutex);
  std::string text;
  for (const std::string& line : last_error_cpp::g_lines) text += line + "\n";
  return Host::GiveText(text, buffer, size);
}

std::size_t LastWarningText(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(last_error_cpp::g_mutex);
  std::string text;
  for (const std::string& line : last_error_cpp::g_warnings) text += line + "\n";
  return Host::GiveText(text, buffer, size);
}

}  // namespace Vantorell::Backup

namespace Host {

void ClearLastError() {
  // The proxy's last failure too: a code an earlier call left would be
  // taken for this call's (it wins over the engine's in a result).
  proxy_error = 0;
  ClearLastErrorLines();
}
void ClearLastErrorLines() {
  std::lock_guard<std::mutex> lock(last_error_cpp::g_mutex);
  last_error_cpp::g_lines.clear();
}

void ClearWarnings() {
  std::lock_guard<std::mutex> lock(last_error_cpp::g_mutex);
  last_error_cpp::g_warnings.clear();
}

namespace last_error_cpp { namespace {

// `what`, then the record's text and each cause's, on one line.
std::string OneLine(const char* what, const Common::Error& e) {
  std::string line = what ? what : "";
  while (!line.empty() && (line.back() == ':' || line.back() == ' ')) line.pop_back();
  Common::Error current = e;
  // The chain is walked in a loop, however long whoever built it made it.
  for (bool first = true; current.Failed(); first = false) {
    // The record alone, its template filled with its fields: the chain is
    // walked here, one cause at a time.
    std::string text = Processor::GetErrorDisplayText(current).ToUtf8();
    if (text.empty()) {
      char code[32];
      std::snprintf(code, sizeof code, "error 0x%08x", current.GetCode());
      text = code;
    }
    line += line.empty() ? text : (first ? ": " : "; cause: ") + text;
    current = current.GetSuberror();
  }
  return line;
}

} }  // namespace last_error_cpp

std::string ErrorWords(const Common::Error& e) { return last_error_cpp::OneLine(nullptr, e); }

void NoteError(const char* what, const Common::Error& e) {
  if (e.IsSuccess()) return;
  ::last_error_cpp::Keep(last_error_cpp::OneLine(what, e));
}

void NoteWarning(const char* what, const Common::Error& e) {
  if (e.IsSuccess()) return;
  std::string line = last_error_cpp::OneLine(what, e);
  VNT_LOG(1, "%s", line.c_str());
  std::lock_guard<std::mutex> lock(::last_error_cpp::g_mutex);
  ::last_error_cpp::g_warnings.push_back(std::move(line));
}

void NoteWarningText(const char* line) {
  if (line == nullptr || *line == 0) return;
  VNT_LOG(1, "Warning: %s", line);
  std::lock_guard<std::mutex> lock(::last_error_cpp::g_mutex);
  ::last_error_cpp::g_warnings.emplace_back(line);
}

void KeepFailureText(const char* line) {
  if (line != nullptr && *line != 0) ::last_error_cpp::Keep(line);
}

void LogFailure(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  VNT_LOG(0, "%s", text);
  ::last_error_cpp::Keep(text);
}

}  // namespace Host
