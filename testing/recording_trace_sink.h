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
//
// Defined in the testing library (recording_trace_sink.cpp), not inline:
// dozens of test objects record events, and each compiled its own copy.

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
  RecordedEvent();
  RecordedEvent(const RecordedEvent&);
  RecordedEvent(RecordedEvent&&) noexcept;
  RecordedEvent& operator=(const RecordedEvent&);
  RecordedEvent& operator=(RecordedEvent&&) noexcept;
  ~RecordedEvent();
  // The field of that name; null when the event has none.
  const RecordedField* Field(const std::string& name) const;
  // The codes of the error and its causes, outermost first.
  std::vector<unsigned int> Chain() const;
};

class RecordingTraceSink {
 public:
  RecordingTraceSink();
  ~RecordingTraceSink();
  RecordingTraceSink(const RecordingTraceSink&) = delete;
  RecordingTraceSink& operator=(const RecordingTraceSink&) = delete;

  std::vector<RecordedEvent> Events() const;
  // The events of one level and module (module 0: any).
  std::vector<RecordedEvent> Events(Common::EventLevel level, unsigned int module = 0) const;
  std::size_t Count(Common::EventLevel level, unsigned int module = 0) const;
  void Clear();

 private:
  static void OnEvent(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
                      const Common::EventField* fields, int count);
  static void OnError(Common::EventLevel, const Common::Error& error);

  Common::EventLevel m_level;
  mutable std::mutex m_mutex;
  std::vector<RecordedEvent> m_events;
};

}  // namespace Testing
