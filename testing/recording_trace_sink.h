#pragma once

// Records every trace event sent while it lives: level, module, code, text
// and, for error events, the error with its cause chain. Lowers the trace
// level to debug for its lifetime so that level 1 events are seen too. One
// at a time per process; events from other threads are recorded as well.
//
//   Testing::RecordingTraceSink trace;
//   ... code under test ...
//   EXPECT_EQ(trace.Count(3, 29), 1u);

#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/trace.h"

namespace Testing {

struct RecordedEvent {
  Common::EventLevel level = 0;
  unsigned int module = 0;
  unsigned int code = 0;
  std::string text;     // UTF-8
  Common::Error error;  // empty for a text event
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
  // The plain sink is added first, so it sees each event before the error
  // sink, which then attaches the record to that same event.
  static void OnEvent(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) {
    RecordingTraceSink* self = Current();
    if (!self) return;
    RecordedEvent event;
    event.level = level;
    event.module = module;
    event.code = code;
    if (text) event.text = Common::WStringToUtf8(Common::WString(text));
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.push_back(std::move(event));
  }
  static void OnError(Common::EventLevel, const Common::Error& error) {
    RecordingTraceSink* self = Current();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!self->m_events.empty()) self->m_events.back().error = error;
  }

  Common::EventLevel m_level;
  mutable std::mutex m_mutex;
  std::vector<RecordedEvent> m_events;
};

}  // namespace Testing
