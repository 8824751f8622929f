#pragma once

// The host road's small helpers around the engine's properties: an access
// followed by the engine's error (logged with the host's text when set), a
// pointer as a property value, and a result code that must not read as
// success.

#include <cstdint>

#include "host/da_engine.h"
#include "host/log.h"
#include "host/result_codes.h"

namespace Host {

// The engine's error after the last access; logged at level 0 with `text`
// (one %d) when set and a text is given.
inline unsigned long long EngineErrorAfter(const char* text) {
  const unsigned long long error = EngineGetProperty(prop_error);
  if (error != 0 && text != nullptr) VNT_LOG(0, text, static_cast<int>(error));
  return error;
}

// Writes and answers the engine's error after the write.
inline unsigned long long EngineSet(da_property property, unsigned long long value, const char* text = nullptr) {
  EngineSetProperty(property, value);
  return EngineErrorAfter(text);
}

// Reads, and logs the engine's error after the read with `text`.
inline unsigned long long EngineGetChecked(da_property property, const char* text) {
  const unsigned long long value = EngineGetProperty(property);
  EngineErrorAfter(text);
  return value;
}

template <class T>
unsigned long long AsPropertyValue(T* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// A failure whose mapping gave 0 is still a failure.
inline unsigned int FailureIfOk(unsigned int code) { return code == kResultOk ? kResultFailure : code; }

}  // namespace Host
