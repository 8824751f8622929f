#include "products/kiv/kiv_api/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/trace.h"
#include "fdisk/ver2c/format_message.h"

namespace kiv {

namespace trace_cpp { namespace {

int g_traceDepth = 0;

constexpr int kMaxIndent = 512;

// Formats one line at the depth after `delta` into `line`; false when there
// is no text (a frame that only moves the depth). The suffix is kept within
// the room too, so a cut line still ends with it.
bool TraceFormatLine(int delta, const char* format, va_list args, const char* suffix, std::string& line) {
  g_traceDepth += delta;
  if (format == nullptr || *format == '\0') return false;
  char buffer[kTraceLineRoom];
  const std::size_t suffixLength = std::strlen(suffix);
  const long long indent = 2LL * g_traceDepth;
  std::size_t at = 0;
  if (indent >= 1 && indent <= kMaxIndent) {
    at = static_cast<std::size_t>(indent);
    std::memset(buffer, ' ', at);
  }
  const std::size_t room = sizeof(buffer) - at - suffixLength;  // includes the terminator
  const int wrote = std::vsnprintf(buffer + at, room, format, args);
  std::size_t length = at;
  if (wrote > 0) length += static_cast<std::size_t>(wrote) < room ? static_cast<std::size_t>(wrote) : room - 1;
  line.assign(buffer, length);
  line += suffix;
  return true;
}

void TraceSend(const std::string& line) {
  Common::Event(Common::kEventDebug, kTraceModule, 0, line.c_str());
}

} }  // namespace trace_cpp

int TraceDepth() { return trace_cpp::g_traceDepth; }

void DebugTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line;
  const bool has = trace_cpp::TraceFormatLine(0, format, args, "", line);
  va_end(args);
  if (has) trace_cpp::TraceSend(line);
}

void DoMessage(const Common::WString& text) {
  Common::Event(Common::kEventInformation, kTraceModule, 0, text.c_str());
}

template <>
void DoMessage<const unsigned short*>(const Common::WString& templateText, const Common::WString& argument) {
  Fdisk::FormatMessage message(templateText.c_str());
  message << argument;
  DoMessage(message.Text());
}

trace_frame::trace_frame() { ++trace_cpp::g_traceDepth; }

trace_frame::trace_frame(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line;
  // The frame's own lines stand at the depth it opened at; its text is kept
  // without the suffix so the end line can reuse it.
  const bool has = trace_cpp::TraceFormatLine(0, format, args, " begin", line);
  va_end(args);
  if (has) {
    m_text = line.substr(0, line.size() - std::strlen(" begin"));
    trace_cpp::TraceSend(line);
  }
  ++trace_cpp::g_traceDepth;
}

trace_frame::~trace_frame() {
  --trace_cpp::g_traceDepth;
  if (!m_text.empty()) trace_cpp::TraceSend(m_text + " end");
}

}  // namespace kiv
