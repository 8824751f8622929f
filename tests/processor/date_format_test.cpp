// Dates: the universal form against `date -u`, the ICU styles, reading
// back, and the calendar field operations.

#include "processor/date_format_icu.h"

#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <string>

#include "processor/date.h"
#include "processor/string.h"
#include "tests/processor/value_oracles.h"

namespace date_format_test {

using Processor::Date;
using ValueOracles::Oracle;
using ValueOracles::Utf8;

// Makes ICU's default time zone `zone` for the test; the universal form must
// not care, the ICU styles and the calendar fields show it.
class DefaultZone {
 public:
  explicit DefaultZone(const char16_t* zone) : m_saved(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  ~DefaultZone() { icu::TimeZone::adoptDefault(m_saved); }

 private:
  icu::TimeZone* m_saved;
};

std::unique_ptr<Processor::DateFormat> Make(Processor::DateFormatICU::DateType type,
                                            Processor::DatePattern pattern) {
  return std::make_unique<Processor::DateFormatICU>(type, pattern);
}

std::string Write(Processor::DateFormat& f, double ms) {
  Processor::String out;
  const int n = f.Format(out, Date(ms));
  EXPECT_EQ(n, out.length());
  return Utf8(out);
}

std::string DateU(long long seconds, const char* format) {
  return Oracle("date -u -d @" + std::to_string(seconds) + " '+" + format + "'", "coreutils");
}

// Epoch, a leap day at both ends, the first second past 32-bit time, a date
// before 1970, one before the Gregorian reform and a daylight-saving change
// in Berlin.
constexpr long long kInstants[] = {0,           1709164800,  1709251199, 2147483648,
                                   -1234567890, -15000000000, 951782400, 1711848600};

TEST(DateUniversal, EachKindEqualsDateMinusUWhateverTheLocalZone) {
  for (const char16_t* zone : {u"UTC", u"Europe/Berlin", u"America/New_York", u"Asia/Kolkata"}) {
    DefaultZone local(zone);
    auto dateTime = Make(Processor::DateFormatICU::date_time, Processor::dp_universal);
    auto dateOnly = Make(Processor::DateFormatICU::date_only, Processor::dp_universal);
    auto timeOnly = Make(Processor::DateFormatICU::time_only, Processor::dp_universal);
    for (long long s : kInstants) {
      const double ms = static_cast<double>(s) * 1000.0;
      EXPECT_EQ(Write(*dateTime, ms), DateU(s, "%Y-%m-%d %H:%M:%S UNC")) << s;
      EXPECT_EQ(Write(*dateOnly, ms), DateU(s, "%Y-%m-%d")) << s;
      EXPECT_EQ(Write(*timeOnly, ms), DateU(s, "%H:%M:%S UNC")) << s;
    }
  }
}

TEST(DateUniversal, ReadingTheWrittenTextGivesTheSameInstant) {
  DefaultZone local(u"Europe/Berlin");
  auto f = Make(Processor::DateFormatICU::date_time, Processor::dp_universal);
  for (long long s : kInstants) {
    const double ms = static_cast<double>(s) * 1000.0;
    Processor::String text;
    ASSERT_GT(f->Format(text, Date(ms)), 0);
    Date back(-1.0);
    EXPECT_EQ(f->UnFormat(text, back), 0) << Utf8(text);
    EXPECT_EQ(back.GetValue(), ms) << Utf8(text);
    long seconds = 0;
    EXPECT_EQ(f->UnFormat(text, seconds), 0);
    EXPECT_EQ(seconds, s);
  }
  // Whole seconds, truncated.
  Processor::String text;
  f->Format(text, Date(1500.0));
  long seconds = -1;
  EXPECT_EQ(f->UnFormat(text, seconds), 0);
  EXPECT_EQ(seconds, 1);
  // A text that is no date: a failing status, the date unchanged.
  Date kept(77.0);
  EXPECT_GT(f->UnFormat(Processor::String(u"tomorrow"), kept), 0);
  EXPECT_EQ(kept.GetValue(), 77.0);
}

TEST(DateUniversal, DateOnlyReadsTheDayAtTheCurrentTimeAndTimeOnlyTheTimeToday) {
  auto dateOnly = Make(Processor::DateFormatICU::date_only, Processor::dp_universal);
  auto timeOnly = Make(Processor::DateFormatICU::time_only, Processor::dp_universal);
  auto dateTime = Make(Processor::DateFormatICU::date_time, Processor::dp_universal);
  const double before = icu::Calendar::getNow();
  Date day;
  ASSERT_EQ(dateOnly->UnFormat(Processor::String(u"2024-02-29"), day), 0);
  Date time;
  ASSERT_EQ(timeOnly->UnFormat(Processor::String(u"03:14:08 UNC"), time), 0);
  const double after = icu::Calendar::getNow();
  // The day read, at a time of day between the two readings of the clock.
  const double dayStart = 1709164800000.0;
  const double msOfDay = day.GetValue() - dayStart;
  const double lo = std::fmod(before, 86400000.0), hi = std::fmod(after, 86400000.0);
  EXPECT_GE(msOfDay, std::floor(lo / 1000) * 1000 - 1000);
  EXPECT_LE(msOfDay, hi + 1000);
  // The time read, on today's (UTC) date.
  Processor::String today;
  dateOnly->Format(today, Date(after));
  Processor::String written;
  dateTime->Format(written, time);
  EXPECT_EQ(Utf8(written), Utf8(today) + " 03:14:08 UNC");
}

TEST(DateStyles, LongAndFullDatesInTheLibraryLocale) {
  DefaultZone utc(u"UTC");
  std::unique_ptr<Processor::DateFormat> longDate(Processor::CreateDateFormat(Processor::dp_long));
  std::unique_ptr<Processor::DateFormat> fullDate(Processor::CreateDateFormat(Processor::dp_full));
  for (long long s : kInstants) {
    if (s < -12219292800LL) continue;  // before the reform ICU's styles follow the Julian calendar
    const double ms = static_cast<double>(s) * 1000.0;
    EXPECT_EQ(Write(*longDate, ms), DateU(s, "%B %-d, %Y")) << s;
    EXPECT_EQ(Write(*fullDate, ms), DateU(s, "%A, %B %-d, %Y")) << s;
  }
  // The buffer form cuts the copy and returns the full length.
  unsigned short buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(longDate->Format(buffer, 3, Date(0.0)), 15);  // "January 1, 1970"
  EXPECT_EQ(buffer[0], 'J');
  EXPECT_EQ(buffer[2], 'n');
  EXPECT_EQ(buffer[3], '#');
  // Formatting appends to what the string holds.
  Processor::String out(u"at ");
  EXPECT_EQ(longDate->Format(out, Date(0.0)), 18);
  // A date that is no number writes nothing.
  EXPECT_EQ(longDate->Format(out, Date(NAN)), 0);
  EXPECT_EQ(out.length(), 18);
}

Date At(long long seconds) { return Date(static_cast<double>(seconds) * 1000.0); }

TEST(DateFields, SettersKeepTheDateValidOrLeaveItUnchanged) {
  DefaultZone utc(u"UTC");
  Date d = At(1296432000);  // 2011-01-31
  ASSERT_EQ(d.GetDay(), 31);
  EXPECT_TRUE(d.SetMonth(2));
  EXPECT_EQ(d.GetMonth(), 2);
  EXPECT_EQ(d.GetDay(), 28);
  Date leap = At(1328054400 - 86400);  // 2012-01-31
  EXPECT_TRUE(leap.SetMonth(2));
  EXPECT_EQ(leap.GetDay(), 29);
  EXPECT_EQ(leap.GetYear(), 2012);

  Date april = At(1302048000);  // 2011-04-06
  const double before = april.GetValue();
  EXPECT_FALSE(april.SetDay(31));
  EXPECT_FALSE(april.SetDay(0));
  EXPECT_FALSE(april.SetDay(32));
  EXPECT_FALSE(april.SetMonth(13));
  EXPECT_FALSE(april.SetMonth(0));
  EXPECT_FALSE(april.SetHour(24));
  EXPECT_FALSE(april.SetMinutes(60));
  EXPECT_FALSE(april.SetSeconds(60));
  EXPECT_FALSE(april.SetMilliseconds(1000));
  EXPECT_FALSE(april.SetMonth(Processor::String()));
  EXPECT_FALSE(april.SetMonth(Processor::String(u"Marchember")));
  EXPECT_EQ(april.GetValue(), before);

  EXPECT_TRUE(april.SetMonth(Processor::String(u"mar")));
  EXPECT_EQ(april.GetMonth(), 3);
  EXPECT_TRUE(april.SetMonth(Processor::String(u"DECEMBER")));
  EXPECT_EQ(april.GetMonth(), 12);
  EXPECT_TRUE(april.SetYear(2030));
  EXPECT_TRUE(april.SetHour(23));
  EXPECT_TRUE(april.SetMinutes(59));
  EXPECT_TRUE(april.SetSeconds(58));
  EXPECT_TRUE(april.SetMilliseconds(999));
  const std::string expected = Oracle("date -u -d '2030-12-06 23:59:58' +%s", "coreutils");
  EXPECT_EQ(april.GetValue(), std::stod(expected) * 1000.0 + 999.0);
  EXPECT_EQ(april.GetHour(), 23);
  EXPECT_EQ(april.GetMinutes(), 59);
  EXPECT_EQ(april.GetSeconds(), 58);
  EXPECT_EQ(april.GetMilliseconds(), 999);
}

TEST(DateFields, NamesAndWeekColumnsOfTheLibraryLocale) {
  DefaultZone utc(u"UTC");
  const Date leapDay = At(1709164800);  // Thursday 2024-02-29
  Processor::String month;
  EXPECT_EQ(leapDay.GetMonth(month), 2);
  EXPECT_EQ(Utf8(month), "February");
  int column = -2;
  Processor::String full, brief;
  EXPECT_EQ(leapDay.GetDay(column, full, brief), 29);
  EXPECT_EQ(column, 4);  // weeks start on Sunday in en_US
  EXPECT_EQ(Utf8(full), DateU(1709164800, "%A"));
  EXPECT_EQ(Utf8(brief), DateU(1709164800, "%a"));
  EXPECT_EQ(Date::DayOfWeekForSunday(), 0);
}

}  // namespace
