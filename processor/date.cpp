#include "processor/date.h"

#include <unicode/calendar.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <limits>
#include <memory>

#include "processor/date_format_icu.h"
#include "processor/format_buffer.h"
#include "processor/locale.h"
#include "processor/string.h"

namespace Processor {

namespace date_cpp { namespace {

// A calendar of the default time zone and the library's locale, set to
// `date`; null when ICU fails.
std::unique_ptr<icu::Calendar> CalendarAt(double date) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(GetSystemLocale(), status));
  if (U_FAILURE(status) || !calendar) return nullptr;
  calendar->setTime(date, status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

int GetField(double date, UCalendarDateFields field) {
  std::unique_ptr<icu::Calendar> calendar = CalendarAt(date);
  if (!calendar) return -1;
  UErrorCode status = U_ZERO_ERROR;
  const int value = calendar->get(field, status);
  return U_FAILURE(status) ? -1 : value;
}

// Sets one field; a value above the field's actual maximum at that date
// fails. A month change keeps the day inside the new month (31 January to
// February gives its last day).
bool UpdateUDate(int value, UCalendarDateFields field, double& date) {
  std::unique_ptr<icu::Calendar> calendar = CalendarAt(date);
  if (!calendar) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int maximum = calendar->getActualMaximum(field, status);
  if (U_FAILURE(status) || value > maximum) return false;
  if (field == UCAL_MONTH) {
    const int day = calendar->get(UCAL_DATE, status);
    std::unique_ptr<icu::Calendar> probe = CalendarAt(date);
    if (U_FAILURE(status) || !probe) return false;
    probe->set(UCAL_DATE, 1);
    probe->set(UCAL_MONTH, value);
    const int lastDay = probe->getActualMaximum(UCAL_DATE, status);
    if (U_FAILURE(status)) return false;
    if (day > lastDay) calendar->set(UCAL_DATE, lastDay);
  }
  calendar->set(field, value);
  const double updated = calendar->getTime(status);
  if (U_FAILURE(status)) return false;
  date = updated;
  return true;
}

std::unique_ptr<icu::DateFormatSymbols> Symbols() {
  UErrorCode status = U_ZERO_ERROR;
  auto symbols = std::make_unique<icu::DateFormatSymbols>(GetSystemLocale(), status);
  if (U_FAILURE(status)) return nullptr;
  return symbols;
}

} }  // namespace date_cpp

int Date::GetYear() const { return date_cpp::GetField(m_value, UCAL_YEAR); }
int Date::GetMonth() const {
  const int month = date_cpp::GetField(m_value, UCAL_MONTH);
  return month < 0 ? -1 : month + 1;
}
int Date::GetDay() const { return date_cpp::GetField(m_value, UCAL_DATE); }
int Date::GetHour() const { return date_cpp::GetField(m_value, UCAL_HOUR_OF_DAY); }
int Date::GetMinutes() const { return date_cpp::GetField(m_value, UCAL_MINUTE); }
int Date::GetSeconds() const { return date_cpp::GetField(m_value, UCAL_SECOND); }
int Date::GetMilliseconds() const { return date_cpp::GetField(m_value, UCAL_MILLISECOND); }

bool Date::SetYear(int year) { return date_cpp::UpdateUDate(year, UCAL_YEAR, m_value); }
bool Date::SetMonth(int month) {
  if (month < 1 || month > 13) return false;
  return date_cpp::UpdateUDate(month - 1, UCAL_MONTH, m_value);
}
bool Date::SetDay(int day) {
  if (day < 1 || day > 31) return false;
  return date_cpp::UpdateUDate(day, UCAL_DATE, m_value);
}
bool Date::SetHour(int hour) {
  if (hour < 0 || hour > 23) return false;
  return date_cpp::UpdateUDate(hour, UCAL_HOUR_OF_DAY, m_value);
}
bool Date::SetMinutes(int minutes) {
  if (minutes < 0 || minutes > 59) return false;
  return date_cpp::UpdateUDate(minutes, UCAL_MINUTE, m_value);
}
bool Date::SetSeconds(int seconds) {
  if (seconds < 0 || seconds > 59) return false;
  return date_cpp::UpdateUDate(seconds, UCAL_SECOND, m_value);
}
bool Date::SetMilliseconds(int milliseconds) {
  if (milliseconds < 0 || milliseconds > 999) return false;
  return date_cpp::UpdateUDate(milliseconds, UCAL_MILLISECOND, m_value);
}

bool Date::SetMonth(const String& name) {
  if (name.isBogus() || name.isEmpty()) return false;
  std::unique_ptr<icu::DateFormatSymbols> symbols = date_cpp::Symbols();
  if (!symbols) return false;
  int32_t count = 0;
  const icu::UnicodeString* months = symbols->getMonths(count);
  for (int32_t i = 0; months && i < count; ++i)
    if (name.caseCompare(months[i], U_FOLD_CASE_DEFAULT) == 0) return SetMonth(i + 1);
  months = symbols->getShortMonths(count);
  for (int32_t i = 0; months && i < count; ++i)
    if (name.caseCompare(months[i], U_FOLD_CASE_DEFAULT) == 0) return SetMonth(i + 1);
  return false;
}

int Date::GetMonth(String& name) const {
  const int month = GetMonth();
  if (month < 1) return -1;
  std::unique_ptr<icu::DateFormatSymbols> symbols = date_cpp::Symbols();
  if (symbols) {
    int32_t count = 0;
    const icu::UnicodeString* months = symbols->getMonths(count);
    if (months && month <= count) name = months[month - 1];
  }
  return month;
}

int Date::GetDay(int& column, String& fullName, String& shortName) const {
  column = -1;
  std::unique_ptr<icu::Calendar> calendar = date_cpp::CalendarAt(m_value);
  if (!calendar) return -1;
  UErrorCode status = U_ZERO_ERROR;
  const int day = calendar->get(UCAL_DATE, status);
  if (U_FAILURE(status)) return -1;
  const int weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
  const int first = calendar->getFirstDayOfWeek(status);
  if (U_FAILURE(status)) return day;
  column = (weekday - first + 7) % 7;
  std::unique_ptr<icu::DateFormatSymbols> symbols = date_cpp::Symbols();
  if (symbols) {
    // Weekday names are indexed by ICU's numbering, Sunday 1.
    int32_t count = 0;
    const icu::UnicodeString* names = symbols->getWeekdays(count);
    if (names && weekday < count) fullName = names[weekday];
    names = symbols->getShortWeekdays(count);
    if (names && weekday < count) shortName = names[weekday];
  }
  return day;
}

int Date::DayOfWeekForSunday() {
  std::unique_ptr<icu::Calendar> calendar = date_cpp::CalendarAt(0);
  if (!calendar) return -1;
  UErrorCode status = U_ZERO_ERROR;
  const int first = calendar->getFirstDayOfWeek(status);
  if (U_FAILURE(status)) return -1;
  return (8 - first) % 7;
}

// -------------------------------------------------------- DateFormatICU

namespace date_cpp { namespace {

icu::DateFormat::EStyle StyleOf(DatePattern pattern) {
  switch (pattern) {
    case dp_medium: return icu::DateFormat::kMedium;
    case dp_long: return icu::DateFormat::kLong;
    case dp_full: return icu::DateFormat::kFull;
    case dp_universal: return icu::DateFormat::kMedium;
    default: return icu::DateFormat::kShort;
  }
}

} }  // namespace date_cpp

DateFormatICU::DateFormatICU(DateType type, DatePattern pattern) : m_type(type), m_pattern(pattern) {
  const icu::Locale& locale = GetSystemLocale();
  const icu::DateFormat::EStyle style = date_cpp::StyleOf(pattern);
  switch (type) {
    case date_only: m_format.reset(icu::DateFormat::createDateInstance(style, locale)); break;
    case time_only: m_format.reset(icu::DateFormat::createTimeInstance(style, locale)); break;
    default:
      m_type = date_time;
      m_format.reset(icu::DateFormat::createDateTimeInstance(style, icu::DateFormat::kMedium, locale));
      break;
  }
  if (pattern == dp_universal) EnableUniversalMode();
}

DateFormatICU::~DateFormatICU() = default;

void DateFormatICU::EnableUniversalMode() {
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(m_format.get());
  if (!simple) return;
  switch (m_type) {
    case date_time: simple->applyPattern(u"yyyy-MM-dd HH:mm:ss 'UNC'"); break;
    case time_only: simple->applyPattern(u"HH:mm:ss 'UNC'"); break;
    default: simple->applyPattern(u"yyyy-MM-dd"); break;
  }
  // The universal form is UTC whatever the local zone, and its dates follow
  // the Gregorian rules before 1582 too (as `date -u` shows them). Giving the
  // formatter a UTC calendar keeps daylight-saving changes out of it, where
  // shifting the value by the local offset would be an hour off around them.
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(),
                                                           GetSystemLocale(), status);
  if (U_FAILURE(status)) return;
  calendar->setGregorianChange(-std::numeric_limits<double>::max(), status);
  if (U_FAILURE(status)) return;
  simple->adoptCalendar(calendar.release());
  m_pattern = dp_universal;
}

int DateFormatICU::Format(String& out, Date date) {
  if (!m_format || !std::isfinite(date.GetValue())) return 0;
  icu::UnicodeString text;
  UErrorCode status = U_ZERO_ERROR;
  m_format->format(icu::Formattable(date.GetValue(), icu::Formattable::kIsDate), text, status);
  if (U_FAILURE(status)) return 0;
  out.append(text);
  return out.length();
}

int DateFormatICU::Format(unsigned short* buffer, unsigned long capacity, Date date) {
  String text;
  if (Format(text, date) == 0) return 0;
  return CopyToFormatBuffer(text, buffer, capacity, false);
}

int DateFormatICU::UnFormat(const String& text, Date& date) {
  if (!m_format) return U_MEMORY_ALLOCATION_ERROR;
  if (text.isBogus()) return U_ILLEGAL_ARGUMENT_ERROR;
  UErrorCode status = U_ZERO_ERROR;
  const double parsed = m_format->parse(text, status);
  if (U_FAILURE(status)) return status;
  double fixed = parsed;
  const int result = FixDate(parsed, fixed);
  if (result == U_ZERO_ERROR) date.SetValue(fixed);
  return result;
}

int DateFormatICU::UnFormat(const String& text, long& seconds) {
  Date date;
  const int status = UnFormat(text, date);
  if (status == U_ZERO_ERROR) seconds = static_cast<long>(std::trunc(date.GetValue() / 1000.0));
  return status;
}

int DateFormatICU::FixDate(double parsed, double& date) const {
  if (m_type == date_time) {
    date = parsed;
    return U_ZERO_ERROR;
  }
  // Completed in the formatter's own zone (UTC in the universal mode), so
  // the fields read are the fields that were written.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(
      m_format->getTimeZone().clone(), GetSystemLocale(), status));
  if (U_FAILURE(status) || !calendar) return U_FAILURE(status) ? status : U_MEMORY_ALLOCATION_ERROR;
  static constexpr UCalendarDateFields kTimeFields[] = {UCAL_HOUR_OF_DAY, UCAL_MINUTE, UCAL_SECOND,
                                                        UCAL_MILLISECOND};
  int time[4] = {};
  // Time only: the parsed time of day on today's date. Date only: the
  // parsed day at the current time of day.
  calendar->setTime(m_type == time_only ? parsed : icu::Calendar::getNow(), status);
  for (int i = 0; i < 4; ++i) time[i] = calendar->get(kTimeFields[i], status);
  if (m_type == date_only) time[3] = 0;
  calendar->setTime(m_type == time_only ? icu::Calendar::getNow() : parsed, status);
  for (int i = 0; i < 4; ++i) calendar->set(kTimeFields[i], time[i]);
  const double result = calendar->getTime(status);
  if (U_FAILURE(status)) return status;
  date = result;
  return U_ZERO_ERROR;
}

DateFormat* CreateDateFormat(DatePattern pattern) {
  return new DateFormatICU(DateFormatICU::date_only, pattern);
}
DateFormat* CreateTimeFormat(DatePattern pattern) {
  return new DateFormatICU(DateFormatICU::time_only, pattern);
}
DateFormat* CreateDateTimeFormat(DatePattern pattern) {
  return new DateFormatICU(DateFormatICU::date_time, pattern);
}

}  // namespace Processor
