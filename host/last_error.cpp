#include "host/last_error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_slots.h"
#include "host/log.h"
#include "host/proxy_client.h"
#include "processor/error_format.h"

namespace last_error_cpp { namespace {

// A call that fails over and over (a host reading on after a failure)
// keeps its first failures, which say why; the rest only repeat them.
constexpr std::size_t kKeptLines = 16;

// A line told to the host holds no control character: a name from outside
// (a file's, a folder's) with a line feed in it made two lines of one
// warning, the second one worded as the names pleased, and one with an
// escape sequence spoke to the user's terminal. Each is written out as
// "\n", "\r" or "\xNN" ("\u00NN" for the C1 controls), as GNU tools
// quote such names; a tab stays.
std::string Printable(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* at = text; *at != 0; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    const unsigned char next = static_cast<unsigned char>(at[1]);
    char escaped[8] = {};
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", next);
      out += escaped;
      ++at;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What one of the host's threads was told by its last call.
struct Texts {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

void ForgetThread(Texts& texts);

// Every thread's texts, and where a note made on a thread that is in no
// call of its own (an engine worker, a pooled reader) goes: to the call
// that holds the engine's turn, which started that worker; else to the
// file call that began last and still runs; else to the thread whose call
// began last. The object is the library's: its unloading frees what the
// host's live threads still hold, and no thread's exit calls back into it
// once it is gone.
class Registry {
 public:
  Registry() : m_texts(&ForgetThread) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::mutex mutex;

  // The calling thread's texts, made on first use; null when the system
  // has no slot for them (a note then goes where a worker's goes).
  // Under `mutex`.
  Texts* Own() { return m_texts.Own(); }
  // The calling thread's texts if it has any. Under `mutex`.
  Texts* Existing() const { return m_texts.Existing(); }

  // Where a note of the calling thread goes. Under `mutex`.
  Texts* Target() {
    if (t_caller) {
      if (Texts* own = Own()) return own;
    }
    if (m_turnHolder != nullptr) return m_turnHolder;
    if (!m_running.empty()) return m_running.back();
    return m_lastCaller;
  }

  // The calling thread begins a call.
  void BeginCall() {
    t_caller = true;
    m_lastCaller = Own();
  }
  void TakeTurn() {
    t_caller = true;
    m_turnHolder = Own();
  }
  void LeaveTurn() { m_turnHolder = nullptr; }
  void Run(bool running) {
    t_caller = true;
    Texts* own = Own();
    if (own == nullptr) return;
    if (running) {
      m_running.push_back(own);
    } else {
      const auto at = std::find(m_running.rbegin(), m_running.rend(), own);
      if (at != m_running.rend()) m_running.erase(std::next(at).base());
    }
  }

  // Whether the calling thread is in a call of its own, and its setting
  // back at a call's end (CallScope).
  static bool IsCaller() { return t_caller; }
  static void SetCaller(bool caller) { t_caller = caller; }

  // A thread's texts are going: nothing points at them any more.
  void Forget(Texts* texts) {
    if (m_turnHolder == texts) m_turnHolder = nullptr;
    if (m_lastCaller == texts) m_lastCaller = nullptr;
    m_running.erase(std::remove(m_running.begin(), m_running.end(), texts), m_running.end());
  }

 private:
  // Whether this thread is in a call into the library: the host's threads
  // are while they call, the engine's workers only while one calls in from
  // a callback (CallScope sets it back when that call ends).
  static thread_local bool t_caller;

  Common::ThreadSlots<Texts> m_texts;
  Texts* m_turnHolder = nullptr;
  Texts* m_lastCaller = nullptr;
  std::vector<Texts*> m_running;
};

thread_local bool Registry::t_caller = false;

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void ForgetThread(Texts& texts) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.Forget(&texts);
}

void Keep(std::string line) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  Texts* texts = registry.Target();
  if (texts != nullptr && texts->lines.size() < kKeptLines) texts->lines.push_back(std::move(line));
}

void KeepWarning(std::string line) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (Texts* texts = registry.Target()) texts->warnings.push_back(std::move(line));
}

std::string Joined(const std::vector<std::string> Texts::*which) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::string text;
  if (const Texts* texts = registry.Existing())
    for (const std::string& line : texts->*which) text += line + "\n";
  return text;
}

} }  // namespace last_error_cpp

namespace Vantorell::Backup {

std::size_t LastErrorText(char* buffer, std::size_t size) {
  return Host::GiveText(last_error_cpp::Joined(&last_error_cpp::Texts::lines), buffer, size);
}

std::size_t LastWarningText(char* buffer, std::size_t size) {
  return Host::GiveText(last_error_cpp::Joined(&last_error_cpp::Texts::warnings), buffer, size);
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
  last_error_cpp::Registry& registry = last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.BeginCall();
  if (last_error_cpp::Texts* own = registry.Own()) own->lines.clear();
}

void ClearWarnings() {
  last_error_cpp::Registry& registry = last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (last_error_cpp::Texts* own = registry.Own()) own->warnings.clear();
}

void TakeTextsTurn() {
  last_error_cpp::Registry& registry = last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.TakeTurn();
}
void LeaveTextsTurn() {
  last_error_cpp::Registry& registry = last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.LeaveTurn();
}

CallScope::CallScope() : m_wasCaller(last_error_cpp::Registry::IsCaller()) {}
CallScope::~CallScope() { last_error_cpp::Registry::SetCaller(m_wasCaller); }

RunningCall::RunningCall() {
  last_error_cpp::Registry& registry = last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.Run(true);
}
RunningCall::~RunningCall() {
  last_error_cpp::Registry& registry = last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.Run(false);
}

}  // namespace Host

namespace Host {

namespace last_error_cpp { namespace {

// `what`, then the record's text and each cause's, on one line.
std::string OneLine(const char* what, const Common::Error& e) {
  std::string line = what ? what : "";
  while (!line.empty() && (line.back() == ':' || line.back() == ' ')) line.pop_back();
  Common::Error current = e;
  // A layer that wraps a failure in the words its cause already says (a
  // restore's own failure around a restore's failure, a create around a
  // create) adds nothing: each is said once.
  std::string previous;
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
    if (first || text != previous) line += line.empty() ? text : (first ? ": " : "; cause: ") + text;
    previous = std::move(text);
    current = current.GetSuberror();
  }
  return line;
}

} }  // namespace last_error_cpp

std::string ErrorWords(const Common::Error& e) { return last_error_cpp::OneLine(nullptr, e); }

void NoteError(const char* what, const Common::Error& e) {
  if (e.IsSuccess()) return;
  ::last_error_cpp::Keep(::last_error_cpp::Printable(last_error_cpp::OneLine(what, e).c_str()));
}

void NoteWarning(const char* what, const Common::Error& e) {
  if (e.IsSuccess()) return;
  std::string line = ::last_error_cpp::Printable(last_error_cpp::OneLine(what, e).c_str());
  VNT_LOG(1, "%s", line.c_str());
  ::last_error_cpp::KeepWarning(std::move(line));
}

void NoteWarningText(const char* text) {
  if (text == nullptr || *text == 0) return;
  std::string line = ::last_error_cpp::Printable(text);
  VNT_LOG(1, "Warning: %s", line.c_str());
  ::last_error_cpp::KeepWarning(std::move(line));
}

void KeepFailureText(const char* line) {
  if (line != nullptr && *line != 0) ::last_error_cpp::Keep(::last_error_cpp::Printable(line));
}

void LogOwnFailure(const char* text) {
  const std::string line = ::last_error_cpp::Printable(text);
  VNT_LOG(0, "%s", line.c_str());
  ::last_error_cpp::Registry& registry = ::last_error_cpp::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  ::last_error_cpp::Texts* own = registry.Own();
  if (own != nullptr && own->lines.size() < ::last_error_cpp::kKeptLines) own->lines.push_back(line);
}

void LogFailure(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  const std::string line = ::last_error_cpp::Printable(text);
  VNT_LOG(0, "%s", line.c_str());
  ::last_error_cpp::Keep(line);
}

}  // namespace Host
