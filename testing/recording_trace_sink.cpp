#include "testing/recording_trace_sink.h"

#include <cstdint>

namespace Testing {

RecordedEvent::RecordedEvent() = default;
RecordedEvent::RecordedEvent(const RecordedEvent&) = default;
RecordedEvent::RecordedEvent(RecordedEvent&&) noexcept = default;
RecordedEvent& RecordedEvent::operator=(const RecordedEvent&) = default;
RecordedEvent& RecordedEvent::operator=(RecordedEvent&&) noexcept = default;
RecordedEvent::~RecordedEvent() = default;

const RecordedField* RecordedEvent::Field(const std::string& name) const {
  for (const RecordedField& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<unsigned int> RecordedEvent::Chain() const {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

namespace recording_trace_sink {

RecordingTraceSink*& Current() {
  static RecordingTraceSink* current = nullptr;
  return current;
}

// The library calls the sinks in the order of their addresses, which the
// compiler chooses (an optimised build may put OnError first). Each error
// event reaches both sinks on the calling thread, one after the other, so
// the error sink either attaches its record to the event the plain sink
// has just recorded on this thread, or leaves it for the plain sink to
// take with the event that follows.
bool& ErrorFirst() {
  static bool first = false;
  return first;
}

struct ThreadState {
  std::size_t last = static_cast<std::size_t>(-1);  // this thread's last event
  bool early = false;                               // an error waits for its event
  Common::Error error;
};

ThreadState& Thread() {
  thread_local ThreadState state;
  return state;
}

}  // namespace recording_trace_sink

using recording_trace_sink::Current;
using recording_trace_sink::ErrorFirst;
using recording_trace_sink::Thread;
using recording_trace_sink::ThreadState;

RecordingTraceSink::RecordingTraceSink() : m_level(Common::GetTraceLevel()) {
  Current() = this;
  ErrorFirst() = reinterpret_cast<std::uintptr_t>(&OnError) < reinterpret_cast<std::uintptr_t>(&OnEvent);
  Thread() = ThreadState();
  Common::SetTraceLevel(Common::kEventDebug);
  Common::AddEventFunc(&OnEvent);
  Common::AddEventFunc(&OnError);
}

RecordingTraceSink::~RecordingTraceSink() {
  Common::RemoveEventFunc(&OnError);
  Common::RemoveEventFunc(&OnEvent);
  Common::SetTraceLevel(m_level);
  Current() = nullptr;
}

std::vector<RecordedEvent> RecordingTraceSink::Events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<RecordedEvent> RecordingTraceSink::Events(Common::EventLevel level, unsigned int module) const {
  std::vector<RecordedEvent> found;
  for (const RecordedEvent& e : Events()) {
    if (e.level == level && (module == 0 || e.module == module)) found.push_back(e);
  }
  return found;
}

std::size_t RecordingTraceSink::Count(Common::EventLevel level, unsigned int module) const {
  return Events(level, module).size();
}

void RecordingTraceSink::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.clear();
}

void RecordingTraceSink::OnEvent(Common::EventLevel level, unsigned int module, unsigned int code,
                                 const unsigned short* text, const Common::EventField* fields, int count) {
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

void RecordingTraceSink::OnError(Common::EventLevel, const Common::Error& error) {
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

}  // namespace Testing
