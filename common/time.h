#pragma once

// Wall-clock time, the local time zone's offset, a steady clock for
// measuring durations, and sleeping.

#include <cstdint>

// Milliseconds since 1970-01-01 00:00 UTC (system clock).
long long CurrentTime();

// UTC minus local time, in milliseconds, at the moment of the call (daylight
// saving time included): east of Greenwich it is negative.
long long TimeZoneBias();

// Whether TimeZoneBias can be trusted. The C library always knows the local
// zone here, so the answer is always true and the setter changes nothing.
bool TimeZoneIsKnown() noexcept;
void SetTimeZoneIsKnown(bool known) noexcept;

namespace Common {

// Windows file times (FILETIME, and NTFS's own times): 100 ns units since
// 1601-01-01 00:00 UTC.
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ull;

// A local date and time, broken down.
class DateTime {
 public:
  DateTime() = default;
  DateTime(int year, int month, int day, int hour, int minute, int second, int millisecond)
      : m_year(year), m_month(month), m_day(day), m_hour(hour), m_minute(minute),
        m_second(second), m_millisecond(millisecond) {}

  // The current local time (the system clock through the C library's local
  // time conversion, milliseconds from the same reading).
  static DateTime Now();

  int GetYear() const { return m_year; }
  int GetMonth() const { return m_month; }  // 1..12
  int GetDay() const { return m_day; }      // 1..31
  int GetHour() const { return m_hour; }    // 0..23
  int GetMinute() const { return m_minute; }
  int GetSecond() const { return m_second; }
  int GetMillisecond() const { return m_millisecond; }  // 0..999

 private:
  int m_year = 1970;
  int m_month = 1;
  int m_day = 1;
  int m_hour = 0;
  int m_minute = 0;
  int m_second = 0;
  int m_millisecond = 0;
};

// A clock that never steps back or jumps with the wall clock: for measuring
// how long something took (speeds, limits, timeouts), never for dates.
// Counts from an arbitrary start.
std::int64_t SteadyNanoseconds();
inline std::uint64_t SteadyMilliseconds() { return static_cast<std::uint64_t>(SteadyNanoseconds() / 1000000); }

// Blocks the calling thread for `milliseconds`, resuming after signals.
void Sleep(std::uint64_t milliseconds);

}  // namespace Common
