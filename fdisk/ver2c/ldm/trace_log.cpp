#include "fdisk/ver2c/ldm/trace_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/guid.h"
#include "common/trace.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/sys_info.h"

namespace Fdisk {
namespace trace_log_cpp { namespace {

std::atomic<bool> g_ldmTraceOn{true};
std::atomic<bool> g_ldmDumpOn{false};

LdmGuidSource& GuidSourceSlot() {
  static LdmGuidSource source;
  return source;
}

LdmClock& ClockSlot() {
  static LdmClock clock;
  return clock;
}

void LdmLogLine(const char* format, va_list args) {
  // One buffer per thread: the engine's operating threads may trace at once.
  thread_local char line[kMaxTraceLine + 1];
  std::memset(line, 0, sizeof(line));
  std::vsnprintf(line, sizeof(line), format, args);
  line[kMaxTraceLine] = 0;
  LdmLog(Common::Error().GetCode(), line);
}

void LdmLogFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LdmLogFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LdmLogLine(format, args);
  va_end(args);
}

} }  // namespace trace_log_cpp

void LdmLog(unsigned int code, const char* text, const void*, unsigned int) {
  if (!trace_log_cpp::g_ldmTraceOn.load(std::memory_order_relaxed)) return;
  Common::Event(Common::kEventDebug, TraceModule::kLdm, code, text);
}

void LdmLogFast(const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_log_cpp::LdmLogLine(format, args);
  va_end(args);
}

void LdmLogOn() { trace_log_cpp::g_ldmTraceOn.store(true, std::memory_order_relaxed); }
void LdmLogOff() { trace_log_cpp::g_ldmTraceOn.store(false, std::memory_order_relaxed); }
bool LdmLogIsOn() { return trace_log_cpp::g_ldmTraceOn.load(std::memory_order_relaxed); }

void LdmDumpOn() { trace_log_cpp::g_ldmDumpOn.store(true, std::memory_order_relaxed); }
void LdmDumpOff() { trace_log_cpp::g_ldmDumpOn.store(false, std::memory_order_relaxed); }

void LdmDump(const char* title, const void* bytes, unsigned int length) {
  if (!trace_log_cpp::g_ldmDumpOn.load(std::memory_order_relaxed)) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string dump;
  // Each byte takes three characters and each full row one more; stop
  // before the text would pass the dump's bound.
  for (unsigned int i = 0; i < length && p != nullptr; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02X ", p[i]);
    if (dump.size() + 3 > kLdmMaxDump) break;
    dump += hex;
    if (i % 16 == 15) {
      if (dump.size() + 1 > kLdmMaxDump) break;
      dump += '\n';
    }
  }
  trace_log_cpp::LdmLogFormatted("%s\n%s", title != nullptr ? title : "", dump.c_str());
}

void LdmLogGuid(const char* prefix, const void* guid16) {
  const auto* g = static_cast<const unsigned char*>(guid16);
  trace_log_cpp::LdmLogFormatted(
      "%s%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X",
      prefix != nullptr ? prefix : "", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8],
      g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void LdmGenerateBinGuid(void* guid16) {
  unsigned char bytes[Common::GuidTemplate<Common::LittleEndian>::kSize] = {};
  if (const LdmGuidSource& source = trace_log_cpp::GuidSourceSlot()) {
    source(bytes);
  } else {
    Common::GuidTemplate<Common::LittleEndian> guid;
    // A zero GUID would name every new disk and volume alike, so a machine
    // without random bytes gets no GUID at all.
    if (!Common::CreateGuid(guid, nullptr)) {
      trace_log_cpp::LdmLogFormatted("No random bytes for a new GUID");
      throw Ldm::Error::Make(COMMON_LOCATION, ErrorCode::kOutOfMemory);
    }
    std::memcpy(bytes, guid.Bytes(), sizeof(bytes));
  }
  std::memcpy(guid16, bytes, sizeof(bytes));
}

unsigned long long LdmGetCurrentTimeStamp() {
  if (const LdmClock& clock = trace_log_cpp::ClockSlot()) return clock();
  return GetWindowsSystemTimeAsFileTime();
}

void LdmSetGuidSource(LdmGuidSource source) { trace_log_cpp::GuidSourceSlot() = std::move(source); }
void LdmSetClock(LdmClock clock) { trace_log_cpp::ClockSlot() = std::move(clock); }

bool IsOEMPortion(unsigned int mbrType) {
  switch (mbrType) {
    case 0x12:
    case 0x84:
    case 0xA0:
    case 0xDE:
    case 0xFE:
      return true;
    default:
      return false;
  }
}

bool DetectOemElement(MbrPortionInfo info) { return IsOEMPortion(info.type); }

void SwapElements(MbrPortionInfo& a, MbrPortionInfo& b) {
  MbrPortionInfo t = a;
  a = b;
  b = t;
}

bool DetectNotOemPrimaryElement(MbrPortionInfo info) {
  return info.notPrimary == 0 && !IsOEMPortion(info.type);
}

}  // namespace Fdisk
