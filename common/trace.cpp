#include "common/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/sync.h"
#include "common/text.h"

namespace Common {

namespace trace_cpp { namespace {

std::atomic<int> g_traceLevel{kEventInformation};
std::atomic<bool> g_defaultSinkOn{true};

enum class SinkKind { Plain, Fields, Error };

struct Sink {
  SinkKind kind;
  std::uintptr_t address;
  EventFunc plain;
  EventFieldsFunc fields;
  EventErrorFunc error;
};

// A fixed table, constant-initialised: events raised during static
// construction or destruction of other files still find it intact.
constexpr int kMaxSinks = 32;
StaticMutex g_sinkMutex;
Sink g_sinks[kMaxSinks];
int g_sinkCount = 0;
std::atomic<int> g_liveSinks{0};

// Sorted by function address, the order of delivery.
bool AddSink(const Sink& sink) noexcept {
  ScopedLock<StaticMutex> lock(g_sinkMutex);
  for (int i = 0; i < g_sinkCount; ++i) {
    if (g_sinks[i].address == sink.address && g_sinks[i].kind == sink.kind) return false;
  }
  if (g_sinkCount == kMaxSinks) return false;
  int at = g_sinkCount;
  while (at > 0 && g_sinks[at - 1].address > sink.address) {
    g_sinks[at] = g_sinks[at - 1];
    --at;
  }
  g_sinks[at] = sink;
  ++g_sinkCount;
  g_liveSinks.store(g_sinkCount, std::memory_order_release);
  return true;
}

bool RemoveSink(SinkKind kind, std::uintptr_t address) noexcept {
  ScopedLock<StaticMutex> lock(g_sinkMutex);
  for (int i = 0; i < g_sinkCount; ++i) {
    if (g_sinks[i].address == address && g_sinks[i].kind == kind) {
      std::copy(g_sinks + i + 1, g_sinks + g_sinkCount, g_sinks + i);
      --g_sinkCount;
      g_liveSinks.store(g_sinkCount, std::memory_order_release);
      return true;
    }
  }
  return false;
}

template <class F>
std::uintptr_t AddressOf(F func) noexcept {
  return reinterpret_cast<std::uintptr_t>(func);
}

bool Passes(EventLevel level) noexcept {
  return level >= g_traceLevel.load(std::memory_order_relaxed);
}

// The sinks are called outside the lock, from a copy of the table, so a sink
// may itself raise events or add and remove sinks.
int SnapshotSinks(Sink (&out)[kMaxSinks]) noexcept {
  ScopedLock<StaticMutex> lock(g_sinkMutex);
  std::copy(g_sinks, g_sinks + g_sinkCount, out);
  return g_sinkCount;
}

void DefaultSink(EventLevel, unsigned int, unsigned int, const unsigned short*) noexcept {}

void Deliver(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
             const EventField* fields, int count, const Error* error) noexcept {
  if (g_defaultSinkOn.load(std::memory_order_relaxed)) DefaultSink(level, module, code, text);
  if (g_liveSinks.load(std::memory_order_acquire) == 0) return;
  if (!fields || count < 0) count = 0;
  if (count == 0) fields = nullptr;
  Sink sinks[kMaxSinks];
  const int n = SnapshotSinks(sinks);
  for (int i = 0; i < n; ++i) {
    const Sink& s = sinks[i];
    try {
      switch (s.kind) {
        case SinkKind::Plain: s.plain(level, module, code, text); break;
        case SinkKind::Fields: s.fields(level, module, code, text, fields, count); break;
        case SinkKind::Error:
          if (error) s.error(level, *error);
          break;
      }
    } catch (...) {
      // A failing sink must not stop the others, nor reach the caller.
    }
  }
}

void DeliverNarrow(EventLevel level, unsigned int module, unsigned int code, const char* text,
                   const EventField* fields, int count) noexcept {
  if (!Passes(level)) return;
  try {
    if (!text) {
      Deliver(level, module, code, nullptr, fields, count, nullptr);
      return;
    }
    WString wide;
    if (g_liveSinks.load(std::memory_order_acquire) != 0) {
      ConvertFromUtf8(wide, text, kToTerminator);
    }
    Deliver(level, module, code, wide.c_str(), fields, count, nullptr);
  } catch (...) {
    // Out of memory while converting: the event is lost, the caller goes on.
  }
}

template <class Char>
Char* CopyText(const Char* text) noexcept {
  if (!text) return nullptr;
  std::size_t n = 0;
  while (text[n]) ++n;
  Char* copy = new (std::nothrow) Char[n + 1];
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(Char));
  return copy;
}

EventVariant Make(int kind) noexcept {
  EventVariant v;
  v.kind = kind;
  v.value.ulongLongValue = 0;
  v.size = 0;
  return v;
}

} }  // namespace trace_cpp

const char* EventLevelLabel(EventLevel level) noexcept {
  switch (level) {
    case kEventDebug: return "D";
    case kEventInformation: return "I";
    case kEventWarning: return "W";
    case kEventError:
    case 5: return "E";
    default: return "?";
  }
}

EventLevel GetTraceLevel() noexcept { return trace_cpp::g_traceLevel.load(std::memory_order_relaxed); }

void SetTraceLevel(EventLevel level) noexcept {
  trace_cpp::g_traceLevel.store(level, std::memory_order_relaxed);
}

// --- variants --------------------------------------------------------------------

EventVariant LongVariant(long value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantLong);
  v.value.longValue = value;
  return v;
}

EventVariant ULongVariant(unsigned long value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantULong);
  v.value.ulongValue = value;
  return v;
}

EventVariant DateVariant(double value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantDate);
  v.value.doubleValue = value;
  return v;
}

EventVariant DoubleVariant(double value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantDouble);
  v.value.doubleValue = value;
  return v;
}

EventVariant LongLongVariant(long long value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantLongLong);
  v.value.longLongValue = value;
  return v;
}

EventVariant LongULongVariant(unsigned long long value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantULongLong);
  v.value.ulongLongValue = value;
  return v;
}

EventVariant BooleanVariant(bool value) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantBoolean);
  v.value.boolValue = value;
  return v;
}

EventVariant EmptyVariant() noexcept { return trace_cpp::Make(kEventVariantEmpty); }

EventVariant StringVariant(const unsigned short* text) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantString);
  v.value.string = trace_cpp::CopyText(text);
  return v;
}

EventVariant IdentifierVariant(const char* text) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantIdentifier);
  v.value.identifier = trace_cpp::CopyText(text);
  return v;
}

EventVariant BinaryVariant(const void* data, unsigned long size) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantBinary);
  if (size == 0 || !data) return v;
  v.value.binary = new (std::nothrow) unsigned char[size];
  if (v.value.binary) {
    std::memcpy(v.value.binary, data, size);
    v.size = size;
  }
  return v;
}

EventVariant ErrorVariant(const Error& error) noexcept {
  EventVariant v = trace_cpp::Make(kEventVariantError);
  try {
    unsigned length = 0;
    v.value.error = error.Serialize(length);
    v.size = v.value.error ? length : 0;
  } catch (...) {
    v.value.error = nullptr;
  }
  return v;
}

void CleanEventVariant(EventVariant& variant) noexcept {
  switch (variant.kind) {
    case kEventVariantString: delete[] variant.value.string; break;
    case kEventVariantIdentifier: delete[] variant.value.identifier; break;
    case kEventVariantBinary: delete[] variant.value.binary; break;
    case kEventVariantError: delete[] variant.value.error; break;
    default: break;
  }
  variant = trace_cpp::Make(kEventVariantEmpty);
}

// --- events ----------------------------------------------------------------------

void Event(EventLevel level, unsigned int module, unsigned int code, const char* text) noexcept {
  trace_cpp::DeliverNarrow(level, module, code, text, nullptr, 0);
}

void Event(EventLevel level, unsigned int module, unsigned int code, const char* text,
           const EventField* fields, int count) noexcept {
  trace_cpp::DeliverNarrow(level, module, code, text, fields, count);
}

void Event(EventLevel level, unsigned int module, unsigned int code,
           const unsigned short* text) noexcept {
  if (!trace_cpp::Passes(level)) return;
  trace_cpp::Deliver(level, module, code, text, nullptr, 0, nullptr);
}

void Event(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
           const EventField* fields, int count) noexcept {
  if (!trace_cpp::Passes(level)) return;
  trace_cpp::Deliver(level, module, code, text, fields, count, nullptr);
}

void Event(EventLevel level, const Error& error) noexcept {
  if (!trace_cpp::Passes(level)) return;
  try {
    WString text;
    if (trace_cpp::g_liveSinks.load(std::memory_order_acquire) != 0) text = error.GetText();
    const unsigned int code = error.GetCode();
    trace_cpp::Deliver(level, GetModuleCode(code), GetErrorCode(code), text.c_str(), nullptr, 0, &error);
  } catch (...) {
    // Out of memory while reading the text: the event is lost.
  }
}

// --- sinks -----------------------------------------------------------------------

bool AddEventFunc(EventFunc func) noexcept {
  if (!func) return false;
  return trace_cpp::AddSink(trace_cpp::Sink{trace_cpp::SinkKind::Plain, trace_cpp::AddressOf(func), func, nullptr, nullptr});
}

bool AddEventFunc(EventFieldsFunc func) noexcept {
  if (!func) return false;
  return trace_cpp::AddSink(trace_cpp::Sink{trace_cpp::SinkKind::Fields, trace_cpp::AddressOf(func), nullptr, func, nullptr});
}

bool AddEventFunc(EventErrorFunc func) noexcept {
  if (!func) return false;
  return trace_cpp::AddSink(trace_cpp::Sink{trace_cpp::SinkKind::Error, trace_cpp::AddressOf(func), nullptr, nullptr, func});
}

bool RemoveEventFunc(EventFunc func) noexcept { return trace_cpp::RemoveSink(trace_cpp::SinkKind::Plain, trace_cpp::AddressOf(func)); }

bool RemoveEventFunc(EventFieldsFunc func) noexcept {
  return trace_cpp::RemoveSink(trace_cpp::SinkKind::Fields, trace_cpp::AddressOf(func));
}

bool RemoveEventFunc(EventErrorFunc func) noexcept {
  return trace_cpp::RemoveSink(trace_cpp::SinkKind::Error, trace_cpp::AddressOf(func));
}

void EnableDefaultEventFunc(bool enable) noexcept {
  trace_cpp::g_defaultSinkOn.store(enable, std::memory_order_relaxed);
}

}  // namespace Common
