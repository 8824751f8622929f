#pragma once

// Trace events from engine code: a level, a message identity (module and
// code), a template of the message formatter and up to three typed
// arguments. The template is filled only when the event will be delivered
// (its level is not below the trace level), and the text goes to the trace
// channel of common/trace.h.
//
//   Processor::Message(Common::kEventWarning, 0x47, 3, nullptr,
//                      String(TEXT_SOMETHING), path, count, error);
//
// Reporting never throws and never aborts the operation that reports: when
// the template cannot be filled (a value the subformat cannot take, no
// memory), the event carries the template as written, its own module and
// code, and one field kFormatErrorField holding the failure's code.

#include <type_traits>

#include "common/error.h"
#include "common/trace.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

// One named field of an event on the engine side; the name is passed
// through untouched.
struct EventField {
  const char* name = nullptr;
  Variant value;
};

// The field an event carries when its template could not be filled: the
// failure's code (a Common::Error code; 0x40006 for no memory), unsigned.
inline constexpr const char* kFormatErrorField = "FormatError";

// Fills `text` with `args` (count 0: the text as it stands, braces and
// quotes not read) and sends it.
void MessageEx(Common::EventLevel level, unsigned int module, unsigned int code, const String& text,
               const Variant* args, int count) noexcept;
// Sends `text` unfilled with `count` named fields beside it. A negative
// count sends no fields.
void MessageEx(Common::EventLevel level, unsigned int module, unsigned int code, const String& text,
               const EventField* fields, int count) noexcept;
// Reports an error record as an event.
void Message(Common::EventLevel level, const Common::Error& error) noexcept;

// Engine value to channel value; the caller frees it with
// Common::CleanEventVariant. Types the channel cannot carry (interfaces,
// errors, TVariant, TEmpty) become the empty kind 9.
Common::EventVariant ConvertToEventVariant(const Variant& value) noexcept;
// Channel value to engine value. Kinds the engine cannot carry (11 error,
// unknown kinds) become TEmpty; kind 7 (identifier) becomes a TString.
Variant ConvertToProcessorVariant(const Common::EventVariant& value);

namespace Detail {

// Sends `text` as written with the field kFormatErrorField = `failure`.
void SendUnfilled(Common::EventLevel level, unsigned int module, unsigned int code, const String& text,
                  unsigned int failure) noexcept;
// The code of the exception being handled (call inside a catch block).
unsigned int CurrentFailureCode() noexcept;

// How an argument of Processor::Message becomes a Variant.
inline Variant PackArgument(const String& value) { return Variant(value); }
inline Variant PackArgument(const unsigned short* value) { return Variant(value); }
inline Variant PackArgument(const char16_t* value) { return Variant(value); }
// Each byte is one UTF-16 unit of the same value (ISO 8859-1); null gives
// the empty text.
Variant PackArgument(const char* value);
inline Variant PackArgument(unsigned int value) { return Variant(value); }
inline Variant PackArgument(int value) { return Variant(value); }
inline Variant PackArgument(const Common::Error& value) { return Variant(value); }

}  // namespace Detail

// The call engine code uses. `unused` is never read (callers pass null).
// Arguments: Processor::String, UTF-16 or 8-bit texts (pointers or arrays),
// unsigned int (TULong), int (TLong) and Common::Error (TError).
template <class... Args>
  requires(sizeof...(Args) >= 1 && sizeof...(Args) <= 3)
void Message(Common::EventLevel level, unsigned int module, unsigned int code, [[maybe_unused]] const void* unused,
             const String& text, const Args&... args) noexcept {
  // The gate first: a suppressed message costs one comparison.
  if (level < Common::GetTraceLevel()) return;
  try {
    const Variant values[] = {Detail::PackArgument(args)...};
    MessageEx(level, module, code, text, values, static_cast<int>(sizeof...(Args)));
  } catch (...) {
    Detail::SendUnfilled(level, module, code, text, Detail::CurrentFailureCode());
  }
}

}  // namespace Processor
