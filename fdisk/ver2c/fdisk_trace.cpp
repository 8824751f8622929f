#include "fdisk/ver2c/fdisk_trace.h"

#include <cstdarg>
#include <cstdio>

#include "common/trace.h"

namespace Fdisk {
namespace fdisk_trace_cpp { namespace {

void RaiseTrace(unsigned int module, unsigned int code, const char* text) {
  Common::Event(Common::kEventDebug, module, code, text, nullptr, 0);
}

void FormatTrace(unsigned int module, const char* format, va_list args) {
  char buffer[kMaxTraceLine + 1] = {};
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  buffer[kMaxTraceLine] = 0;
  RaiseTrace(module, 0, buffer);
}

} }  // namespace fdisk_trace_cpp

namespace Old {
void LogEvent(unsigned int code, const char* text, void*, unsigned int) {
  fdisk_trace_cpp::RaiseTrace(TraceModule::kOld, code, text);
}
void Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fdisk_trace_cpp::FormatTrace(TraceModule::kOld, format, args);
  va_end(args);
}
void Debug(const Common::Error& error) { Common::Event(Common::kEventDebug, error); }
}  // namespace Old

namespace Mbr {
void LogEvent(unsigned int code, const char* text, void*, unsigned int) {
  fdisk_trace_cpp::RaiseTrace(TraceModule::kMbr, code, text);
}
void Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fdisk_trace_cpp::FormatTrace(TraceModule::kMbr, format, args);
  va_end(args);
}
}  // namespace Mbr

namespace Gpt {
void LogEvent(unsigned int code, const char* text, void*, unsigned int) {
  fdisk_trace_cpp::RaiseTrace(TraceModule::kGpt, code, text);
}
void Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fdisk_trace_cpp::FormatTrace(TraceModule::kGpt, format, args);
  va_end(args);
}
}  // namespace Gpt

}  // namespace Fdisk
