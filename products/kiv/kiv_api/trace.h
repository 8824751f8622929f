#pragma once

// The boot code's debug trace. Lines go out as debug events of module 0x39,
// indented two spaces per open frame; messages for the user go out as
// information events. The depth is process-wide and unguarded: the boot
// code runs on one thread, and frames close in the order they opened.

#include <string>

#include "common/export.h"
#include "common/text.h"

namespace kiv {

constexpr unsigned int kTraceModule = 0x39;
// Room of one formatted line, indentation and " begin"/" end" included;
// longer lines are cut to fit.
constexpr unsigned int kTraceLineRoom = 1024;

// One indented debug line.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An information message.
void DoMessage(const Common::WString& text);

// The template with its placeholder 0 replaced by the argument, as an
// information message.
template <class Argument>
void DoMessage(const Common::WString& templateText, const Common::WString& argument);
template <>
KESTROM_HIDDEN void DoMessage<const unsigned short*>(const Common::WString& templateText,
                                                    const Common::WString& argument);

// The current depth (lines are indented twice that).
int TraceDepth();

// A traced scope: "<text> begin" when opened, "<text> end" when closed, and
// the lines in between one level deeper. Without text it only deepens.
class trace_frame {
 public:
  trace_frame();
  explicit trace_frame(const char* format, ...) __attribute__((format(printf, 2, 3)));
  ~trace_frame();
  trace_frame(const trace_frame&) = delete;
  trace_frame& operator=(const trace_frame&) = delete;

  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

}  // namespace kiv
