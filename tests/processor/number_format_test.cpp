// Number formats: the fixed-radix writer and reader against printf, and
// locale formatting against python3.

#include "processor/number_format_icu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "processor/string.h"
#include "processor/variant.h"
#include "tests/processor/value_oracles.h"

namespace number_format_test {

using Processor::Variant;
using ValueOracles::Oracle;
using ValueOracles::Utf8;

std::unique_ptr<Processor::NumberFormat> Make(Processor::fmt_type type) {
  return std::unique_ptr<Processor::NumberFormat>(Processor::CreateNumberFormat(type));
}

std::string Write(Processor::NumberFormat& f, const Variant& v, int minDigits) {
  Processor::String out(u"stale");
  const int n = f.Format(out, v, minDigits);
  EXPECT_EQ(n, out.length());
  return Utf8(out);
}

TEST(NumberFormatHex, DigitsEqualPrintfForThirtyTwoAndSixtyFourBitValues) {
  struct Case {
    Variant value;
    unsigned long long asUnsigned;  // what printf is given
  };
  const Case cases[] = {
      {Variant(-1), 0xFFFFFFFFull},
      {Variant(0), 0},
      {Variant(255u), 255},
      {Variant(static_cast<unsigned int>(1u << 31)), 1ull << 31},
      {Variant(static_cast<int>(INT32_MIN)), 0x80000000ull},
      {Variant(-1LL), ~0ull},
      {Variant(1ULL << 63), 1ull << 63},
      {Variant(static_cast<long long>(INT64_MIN)), 1ull << 63},
      {Variant(0x0123456789ABCDEFULL), 0x0123456789ABCDEFull},
      {Variant(1234567ULL), 1234567},
  };
  auto hex = Make(Processor::fmt_hex);
  auto dec = Make(Processor::fmt_simple);
  for (const Case& c : cases) {
    const std::string n = std::to_string(c.asUnsigned);
    for (int minDigits : {0, 4, 20}) {
      const std::string w = std::to_string(minDigits);
      EXPECT_EQ(Write(*hex, c.value, minDigits), Oracle("printf '%0" + w + "X' " + n, "coreutils")) << n;
      EXPECT_EQ(Write(*dec, c.value, minDigits), Oracle("printf '%0" + w + "u' " + n, "coreutils")) << n;
    }
  }
}

TEST(NumberFormatHex, BufferFormKeepsTheLeastSignificantDigitsAndWritesNoTerminator) {
  auto dec = Make(Processor::fmt_simple);
  unsigned short buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(dec->Format(buffer, 2, Variant(12345u), 0), 2);
  EXPECT_EQ(buffer[0], '4');
  EXPECT_EQ(buffer[1], '5');
  EXPECT_EQ(buffer[2], '#');
  EXPECT_EQ(dec->Format(buffer, 0, Variant(1u), 0), 0);
  // Types the writer does not know write nothing.
  EXPECT_EQ(dec->Format(buffer, 4, Variant(1.5), 0), 0);
  EXPECT_EQ(Write(*dec, Variant(u"12"), 0), "");
  std::unique_ptr<Processor::NumberFormat> other(Processor::CreateNumberFormat(static_cast<Processor::fmt_type>(7)));
  EXPECT_EQ(Write(*other, Variant(0xFFu), 0), "255");
}

TEST(NumberFormatHex, UnFormatStopsWhereTheNumberEnds) {
  struct Case {
    const char16_t* text;
    Processor::fmt_type type;
    double value;
    int consumed;
  };
  const Case cases[] = {
      {u"0x1F", Processor::fmt_simple, 31, 4},
      {u"0X1f", Processor::fmt_simple, 31, 4},
      {u"-12", Processor::fmt_simple, -12, 3},
      {u"+0x", Processor::fmt_simple, 0, 3},
      {u"12-", Processor::fmt_simple, 12, 2},
      {u"1.5", Processor::fmt_simple, 1, 1},
      {u".5", Processor::fmt_simple, 0, 0},
      {u"0xx", Processor::fmt_simple, 0, 2},
      {u"x1", Processor::fmt_simple, 0, 0},
      {u"--1", Processor::fmt_simple, 0, 1},
      {u"0-1", Processor::fmt_simple, 0, 1},
      {u"ff", Processor::fmt_hex, 255, 2},
      {u"1G", Processor::fmt_hex, 1, 1},
      {u"12A", Processor::fmt_simple, 12, 2},
      {u"", Processor::fmt_simple, 0, 0},
      // A punctuation mark is no digit, not even in the letters' range.
      {u"1:2", Processor::fmt_simple, 1, 1},
      {u"7@", Processor::fmt_hex, 7, 1},
      // 2^64 - 1 is the largest value; the digit that would wrap stops
      // reading and is where `consumed` points.
      {u"18446744073709551615", Processor::fmt_simple, 18446744073709551615.0, 20},
      {u"18446744073709551616", Processor::fmt_simple, 1844674407370955161.0, 19},
      {u"99999999999999999999", Processor::fmt_simple, 9999999999999999999.0, 19},
      {u"0xFFFFFFFFFFFFFFFFF", Processor::fmt_simple, 18446744073709551615.0, 18},
      {u"-99999999999999999999x", Processor::fmt_simple, -9999999999999999999.0, 20},
  };
  for (const Case& c : cases) {
    auto f = Make(c.type);
    int consumed = -1;
    EXPECT_EQ(f->UnFormat(Processor::String(c.text), &consumed), c.value)
        << Utf8(Processor::String(c.text));
    EXPECT_EQ(consumed, c.consumed) << Utf8(Processor::String(c.text));
  }
  EXPECT_EQ(Make(Processor::fmt_simple)->UnFormat(Processor::String(u"77"), nullptr), 77);
}

TEST(NumberFormatIcu, LocaleFormattingEqualsPythonsGroupedFormat) {
  auto icu = Make(Processor::fmt_icu);
  icu->SetMaximumFractionDigits(3);
  EXPECT_EQ(Write(*icu, Variant(1234567.891), 0),
            Oracle("python3 -c \"print(format(1234567.891, ',.3f'))\"", "python3"));
  EXPECT_EQ(Write(*icu, Variant(1234567u), 0),
            Oracle("python3 -c \"print(format(1234567, ','))\"", "python3"));
  EXPECT_EQ(Write(*icu, Variant(-1234567), 0),
            Oracle("python3 -c \"print(format(-1234567, ','))\"", "python3"));
  // 64-bit values are plain digits, with the minimum.
  EXPECT_EQ(Write(*icu, Variant(1234567ULL), 0), "1234567");
  EXPECT_EQ(Write(*icu, Variant(-5LL), 0), "18446744073709551611");
  EXPECT_EQ(Write(*icu, Variant(42ULL), 5), "00042");
  // Values without a number write nothing.
  for (const Variant& v : {Variant(), Variant(true), Variant(std::string("id")),
                           Variant(Processor::Date(0.0)), Variant(u"words")})
    EXPECT_EQ(Write(*icu, v, 0), "") << v.GetType();
}

TEST(NumberFormatIcu, BufferFormReturnsTheFullLengthAndCutsTheCopy) {
  auto icu = Make(Processor::fmt_icu);
  unsigned short buffer[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(icu->Format(buffer, 3, Variant(1234567u), 0), 9);
  EXPECT_EQ(buffer[0], '1');
  EXPECT_EQ(buffer[1], ',');
  EXPECT_EQ(buffer[2], '2');
  EXPECT_EQ(buffer[3], '#');
}

TEST(NumberFormatIcu, UnFormatReadsGroupedNumbers) {
  auto icu = Make(Processor::fmt_icu);
  int consumed = 0;
  EXPECT_EQ(icu->UnFormat(Processor::String(u"1,234,567 KB"), &consumed), 1234567);
  EXPECT_EQ(consumed, 9);
  EXPECT_DOUBLE_EQ(icu->UnFormat(Processor::String(u"1.5"), &consumed), 1.5);
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(icu->UnFormat(Processor::String(u"abc"), &consumed), 0);
  EXPECT_EQ(consumed, 0);
}

TEST(NumberFormatIcu, PatternFormatterUsesTheLibraryLocaleSymbols) {
  std::unique_ptr<Processor::NumberFormat> f(Processor::CreateNumberFormat(Processor::String(u"#,##0.00")));
  EXPECT_EQ(Write(*f, Variant(1234.5), 0), "1,234.50");
  // A pattern ICU refuses leaves a formatter that writes nothing.
  std::unique_ptr<Processor::NumberFormat> bad(Processor::CreateNumberFormat(Processor::String(u"#,##0.00;;;'")));
  EXPECT_EQ(Write(*bad, Variant(1.0), 0), "");
  int consumed = 5;
  EXPECT_EQ(bad->UnFormat(Processor::String(u"1"), &consumed), 0);
}

TEST(NumberFormatIcu, FormattablesByVariantType) {
  std::unique_ptr<icu::Formattable> f(Processor::CreateFormattable(Variant(-3)));
  EXPECT_EQ(f->getType(), icu::Formattable::kLong);
  f.reset(Processor::CreateFormattable(Variant(0xFFFFFFFFu)));
  EXPECT_EQ(f->getType(), icu::Formattable::kInt64);
  EXPECT_EQ(f->getInt64(), 0xFFFFFFFFll);
  f.reset(Processor::CreateFormattable(Variant(~0ULL)));
  EXPECT_EQ(f->getType(), icu::Formattable::kString);
  icu::UnicodeString s;
  EXPECT_EQ(f->getString(s), icu::UnicodeString(u"18446744073709551615"));
  f.reset(Processor::CreateFormattable(Variant(Processor::Date(5.0))));
  EXPECT_EQ(f->getType(), icu::Formattable::kDate);
  EXPECT_EQ(Processor::CreateFormattable(Variant(true)), nullptr);
}

}  // namespace
