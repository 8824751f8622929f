#pragma once

// Trace events: the engine's own diagnostic channel. An event below the trace
// level is dropped at once; the rest go to the default sink (which does
// nothing) unless it is switched off, then to every added sink in the order
// of their function addresses. The library adds no sink itself; sinks serve
// tests and debugging. No entry point returns a result or throws.
//
// Inside namespace Common, `Event` names these functions; the
// synchronisation class is `::Event`.

#include "common/error.h"

namespace Common {

// A plain number: 1 debug, 2 information, 3 warning, 4 and 5 error.
using EventLevel = int;
constexpr EventLevel kEventDebug = 1;
constexpr EventLevel kEventInformation = 2;
constexpr EventLevel kEventWarning = 3;
constexpr EventLevel kEventError = 4;

// "D", "I", "W", "E" (4 and 5); "?" for any other number.
const char* EventLevelLabel(EventLevel level) noexcept;

// The lowest level delivered; 2 at process start. Lock-free, relaxed.
EventLevel GetTraceLevel() noexcept;
void SetTraceLevel(EventLevel level) noexcept;

// Kinds of an EventVariant. Kinds 4, 7, 10 and 11 own their data until
// CleanEventVariant frees it.
enum EventVariantKind : int {
  kEventVariantLong = 0,
  kEventVariantULong = 1,
  kEventVariantDate = 2,
  kEventVariantDouble = 3,
  kEventVariantString = 4,      // owned zero-terminated UTF-16 copy (may be null)
  kEventVariantLongLong = 5,
  kEventVariantULongLong = 6,
  kEventVariantIdentifier = 7,  // owned zero-terminated 8-bit copy (may be null)
  kEventVariantBoolean = 8,
  kEventVariantEmpty = 9,
  kEventVariantBinary = 10,     // owned bytes, count in `size` (null for 0)
  kEventVariantError = 11,      // owned Error::Serialize bytes, length in `size`
};

// A typed value of an event field: a kind, an 8-byte value, an 8-byte size.
struct EventVariant {
  int kind;
  union {
    long longValue;
    unsigned long ulongValue;
    double doubleValue;  // kinds 2 (date) and 3
    long long longLongValue;
    unsigned long long ulongLongValue;
    bool boolValue;
    unsigned short* string;
    char* identifier;
    unsigned char* binary;
    char* error;
  } value;
  unsigned long long size;
};
static_assert(sizeof(EventVariant) == 24);

// One named field of an event; the name is passed through untouched.
struct EventField {
  const char* name;
  EventVariant value;
};

EventVariant LongVariant(long value) noexcept;
EventVariant ULongVariant(unsigned long value) noexcept;
EventVariant DateVariant(double value) noexcept;
EventVariant DoubleVariant(double value) noexcept;
EventVariant LongLongVariant(long long value) noexcept;
EventVariant LongULongVariant(unsigned long long value) noexcept;
EventVariant BooleanVariant(bool value) noexcept;
EventVariant EmptyVariant() noexcept;
// Copies including the terminator; null (or no memory) gives a null value.
EventVariant StringVariant(const unsigned short* text) noexcept;
EventVariant IdentifierVariant(const char* text) noexcept;
// Copies `size` bytes; no buffer for size 0 (or when out of memory: size 0).
EventVariant BinaryVariant(const void* data, unsigned long size) noexcept;
// The error's serialised form (null and size 0 for the empty error).
EventVariant ErrorVariant(const Error& error) noexcept;
// Frees what kinds 4, 7, 10 and 11 own and leaves the empty kind 9.
void CleanEventVariant(EventVariant& variant) noexcept;

// Narrow texts are UTF-8 and reach the sinks as UTF-16.
void Event(EventLevel level, unsigned int module, unsigned int code, const char* text) noexcept;
void Event(EventLevel level, unsigned int module, unsigned int code, const char* text,
           const EventField* fields, int count) noexcept;
void Event(EventLevel level, unsigned int module, unsigned int code,
           const unsigned short* text) noexcept;
void Event(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
           const EventField* fields, int count) noexcept;
// Module and code of the sinks' plain view are the high and low 16 bits of
// the error's code, the text its GetText().
void Event(EventLevel level, const Error& error) noexcept;

// The three kinds of sink, each with its view of an event:
// - EventFunc: (level, module, code, text) of every event;
// - EventFieldsFunc: the same plus the fields (null and 0 for events
//   without fields, and for error events);
// - EventErrorFunc: the record of error events only.
// Text may be null for text events; for error events it is never null.
using EventFunc = void (*)(EventLevel level, unsigned int module, unsigned int code,
                           const unsigned short* text);
using EventFieldsFunc = void (*)(EventLevel level, unsigned int module, unsigned int code,
                                 const unsigned short* text, const EventField* fields, int count);
using EventErrorFunc = void (*)(EventLevel level, const Error& error);

// False when the function is already added, or when no more sinks fit.
bool AddEventFunc(EventFunc func) noexcept;
bool AddEventFunc(EventFieldsFunc func) noexcept;
bool AddEventFunc(EventErrorFunc func) noexcept;
// False when the function was not added. An event that is being delivered
// on another thread at that moment may still reach it.
bool RemoveEventFunc(EventFunc func) noexcept;
bool RemoveEventFunc(EventFieldsFunc func) noexcept;
bool RemoveEventFunc(EventErrorFunc func) noexcept;
// Switches the default sink on (true, the start state) or off.
void EnableDefaultEventFunc(bool enable) noexcept;

}  // namespace Common
