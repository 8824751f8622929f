#pragma once

// Records every trace event sent while it lives: level, module, code, text,
// the fields and, for error events, the error with its cause chain. Lowers
// the trace level to debug for its lifetime so that level 1 events are seen
// too. One at a time per process; events from other threads are recorded as
// well.
//
//   Testing::RecordingTraceSink trace;
//   ... code under test ...
//   EXPECT_EQ(trace.Count(3, 29), 1u);

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/trace.h"

namespace Testing {

// A copy of one field of an event.
struct RecordedField {
  std::string name;
  int kind = Common::kEventVariantEmpty;
  unsigned long long number = 0;  // the raw 8-byte value of the number kinds
  std::string text;               // kinds 4 and 7, UTF-8
};

struct RecordedEvent {
  Common::EventLevel level = 0;
  unsigned int module = 0;
  unsigned int code = 0;
  std::string text;     // UTF-8
  bool hasText = false;  // false for an event sent without a text
  Common::Error error;  // empty for a text event
  std::vector<RecordedField> fields;
  // The field of that name; null when the event has none.
  const RecordedField* Field(const std::string& name) const {
    for (const RecordedField& f : fields)
      if (f.name == name) return &f;
    return nullptr;
  }
  // The codes of the error and its causes, outermost first.
  std::vector<unsigned int> Chain() const {
    std::vector<unsigned int> codes;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
    return codes;
  }
};

class RecordingTraceSink {
 public:
  RecordingTraceSink() : m_level(Common::GetTraceLevel()) {
    Current() = this;
    ErrorFirst() = reinterpret_cast<std::uintptr_t>(&OnError) < reinterpret_cast<std::uintptr_t>(&OnEvent);
    Thread() = ThreadState();
    Common::SetTraceLevel(Common::kEventDebug);
    Common::AddEventFunc(&OnEvent);
    Common::AddEventFunc(&OnError);
  }
  ~RecordingTraceSink() {
    Common::RemoveEventFunc(&OnError);
    Common::RemoveEventFunc(&OnEvent);
    Common::SetTraceLevel(m_level);
    Current() = nullptr;
  }
  RecordingTraceSink(const RecordingTraceSink&) = delete;
  RecordingTraceSink& operator=(const RecordingTraceSink&) = delete;

  std::vector<RecordedEvent> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // The events of one level and module (module 0: any).
  std::vector<RecordedEvent> Events(Common::EventLevel level, unsigned int module = 0) const {
    std::vector<RecordedEvent> found;
    for (const RecordedEvent& e : Events()) {
      if (e.level == level && (module == 0 || e.module == module)) found.push_back(e);
    }
    return found;
  }
  std::size_t Count(Common::EventLevel level, unsigned int module = 0) const { return Events(level, module).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }

 private:
  static RecordingTraceSink*& Current() {
    static RecordingTraceSink* current = nullptr;
    return current;
  }
  // The library calls the sinks in the order of their addresses, which the
  // compiler chooses (an optimised build may put OnError first). Each error
  // event reaches both sinks on the calling thread, one after the other, so
  // the error sink either attaches its record to the event the plain sink
  // has just recorded on this thread, or leaves it for the plain sink to
  // take with the event that follows.
  static bool& ErrorFirst() {
    static bool first = false;
    return first;
  }
  struct ThreadState {
    std::size_t last = static_cast<std::size_t>(-1);  // this thread's last event
    bool early = false;                               // an error waits for its event
    Common::Error error;
  };
  static ThreadState& Thread() {
    thread_local ThreadState state;
    return state;
  }
  static void OnEvent(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
                      const Common::EventField* fields, int count) {
    RecordingTraceSink* self = Current();
    if (!self) return;
    RecordedEvent event;
    event.level = level;
    event.module = module;
    event.code = code;
    event.hasText = text != nullptr;
    if (text) event.text = Common::WStringToUtf8(Common::WString(text));
    for (int i = 0; fields && i < count; ++i) {
      RecordedField field;
      if (fields[i].name) field.name = fields[i].name;
      field.kind = fields[i].value.kind;
      field.number = fields[i].value.value.ulongLongValue;
      if (field.kind == Common::kEventVariantString && fields[i].value.value.string)
        field.text = Common::WStringToUtf8(Common::WString(fields[i].value.value.string));
      if (field.kind == Common::kEventVariantIdentifier && fields[i].value.value.identifier)
        field.text = fields[i].value.value.identifier;
      event.fields.push_back(std::move(field));
    }
    ThreadState& thread = Thread();
    if (thread.early) {
      event.error = thread.error;
      thread.early = false;
      thread.error = Common::Error();
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    thread.last = self->m_events.size();
    self->m_events.push_back(std::move(event));
  }
  static void OnError(Common::EventLevel, const Common::Error& error) {
    RecordingTraceSink* self = Current();
    if (!self) return;
    ThreadState& thread = Thread();
    if (ErrorFirst()) {
      thread.error = error;
      thread.early = true;
      return;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (thread.last < self->m_events.size()) self->m_events[thread.last].error = error;
  }

  Common::EventLevel m_level;
  mutable std::mutex m_mutex;
  std::vector<RecordedEvent> m_events;
};

}  // namespace Testing
