#pragma once

// Processor::Date: a point in time as ICU keeps it, milliseconds since
// 1970-01-01 00:00 UTC in a double, copied by value.
//
// Its fields are read and changed through an ICU Gregorian calendar of the
// process's default time zone and of the library's own locale (the one named
// by TEXT_SYSTEM_LOCALE), never ICU's process-wide default locale, which
// belongs to the host. Getters give -1 and setters false when the calendar
// fails or the value is out of range; the date then stays unchanged.
//
// This header does not bring ICU in.

namespace Processor {

class String;

class Date {
 public:
  Date() noexcept = default;
  explicit Date(double milliseconds) noexcept : m_value(milliseconds) {}

  double GetValue() const noexcept { return m_value; }
  void SetValue(double milliseconds) noexcept { m_value = milliseconds; }

  int GetYear() const;
  bool SetYear(int year);
  // 1-based month (1 January .. 12 December).
  int GetMonth() const;
  bool SetMonth(int month);
  // By full or short month name of the library's locale, case ignored.
  bool SetMonth(const String& name);
  // The month, and its full name in `name` when the names are available.
  int GetMonth(String& name) const;
  // Day of the month.
  int GetDay() const;
  bool SetDay(int day);
  // The day of the month; `column` its place in a week that starts on the
  // locale's first weekday (-1 when unknown), and the weekday's full and
  // short names.
  int GetDay(int& column, String& fullName, String& shortName) const;
  int GetHour() const;
  bool SetHour(int hour);
  int GetMinutes() const;
  bool SetMinutes(int minutes);
  int GetSeconds() const;
  bool SetSeconds(int seconds);
  int GetMilliseconds() const;
  bool SetMilliseconds(int milliseconds);

  // The column of Sunday in a week that starts on the locale's first weekday:
  // 0 where weeks start on Sunday, 6 where they start on Monday; -1 on failure.
  static int DayOfWeekForSunday();

  friend bool operator==(const Date& a, const Date& b) noexcept { return a.m_value == b.m_value; }

 private:
  double m_value = 0.0;
};

}  // namespace Processor
