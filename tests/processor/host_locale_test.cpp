// The library runs inside the host's process: neither the host's locale
// environment nor a default locale the host gives ICU may change how the
// library writes and reads values, and the library never changes ICU's
// default. CTest also runs these tests under LC_ALL=de_DE.UTF-8 and
// TZ=Europe/Berlin (processor.values_under_host_locale), where
// KESTROM_HOST_LOCALE_EXPECTED names the language ICU must then have taken
// from the environment, so the run shows the environment did reach ICU.

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "processor/break_iterator.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/number_format.h"
#include "processor/size_format.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace host_locale_test {

std::string Utf8(const Processor::String& s) { return s.ToUtf8(); }

// What the library writes must be the same under any host locale.
void ExpectLibraryLocaleResults() {
  std::unique_ptr<Processor::NumberFormat> number(Processor::CreateNumberFormat(Processor::fmt_icu));
  number->SetMaximumFractionDigits(3);
  Processor::String out;
  number->Format(out, Processor::Variant(1234567.891), 0);
  EXPECT_EQ(Utf8(out), "1,234,567.891");
  int consumed = 0;
  EXPECT_EQ(number->UnFormat(Processor::String(u"1,234.5"), &consumed), 1234.5);
  EXPECT_EQ(consumed, 7);

  std::unique_ptr<Processor::SizeFormat> size(Processor::CreateSizeFormat());
  size->Format(out, 1536, Processor::su_auto, -1);
  EXPECT_EQ(Utf8(out), "1.5 KB");
  size->Format(out, 2000 * 1099511627776.0, Processor::su_auto, -1);
  EXPECT_EQ(Utf8(out), "2,000 TB");
  EXPECT_EQ(size->UnFormat(Processor::String(u"1.5 GB"), &consumed, Processor::su_bytes), 1610612736.0);

  // 2024-02-29 12:00 UTC, in the universal form and as a long date in UTC.
  const Processor::Date leapDay(1709208000000.0);
  std::unique_ptr<Processor::DateFormat> universal(Processor::CreateDateTimeFormat(Processor::dp_universal));
  out.remove();
  universal->Format(out, leapDay);
  EXPECT_EQ(Utf8(out), "2024-02-29 12:00:00 UNC");
  Processor::Date back;
  EXPECT_EQ(universal->UnFormat(out, back), 0);
  EXPECT_EQ(back.GetValue(), leapDay.GetValue());

  icu::TimeZone* saved = icu::TimeZone::createDefault();
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(u"UTC"));
  std::unique_ptr<Processor::DateFormat> longDate(Processor::CreateDateFormat(Processor::dp_long));
  out.remove();
  longDate->Format(out, leapDay);
  EXPECT_EQ(Utf8(out), "February 29, 2024");
  Processor::String month;
  EXPECT_EQ(leapDay.GetMonth(month), 2);
  EXPECT_EQ(Utf8(month), "February");
  Processor::Date d(leapDay);
  EXPECT_TRUE(d.SetMonth(Processor::String(u"mar")));
  EXPECT_EQ(d.GetMonth(), 3);
  EXPECT_FALSE(d.SetMonth(Processor::String(u"März")));
  icu::TimeZone::adoptDefault(saved);
  // Weeks start on Sunday in en_US (on Monday in de_DE).
  EXPECT_EQ(Processor::Date::DayOfWeekForSunday(), 0);
}

TEST(HostLocale, TheEnvironmentDoesNotChangeTheLibrarysValues) {
  if (const char* expected = std::getenv("KESTROM_HOST_LOCALE_EXPECTED")) {
    ASSERT_STREQ(icu::Locale::getDefault().getLanguage(), expected)
        << "the host environment did not reach ICU, so this run shows nothing";
  }
  const std::string before = icu::Locale::getDefault().getName();
  ExpectLibraryLocaleResults();
  EXPECT_EQ(icu::Locale::getDefault().getName(), before);
}

TEST(HostLocale, AGermanDefaultSetByTheHostDoesNotChangeThem) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("de_DE"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  ExpectLibraryLocaleResults();
  // Our formatters left the host's choice alone.
  EXPECT_STREQ(icu::Locale::getDefault().getName(), "de_DE");
  icu::Locale::setDefault(saved, status);
}

}  // namespace
