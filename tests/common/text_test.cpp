#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/convert_fast.h"
#include "common/icu_converters.h"
#include "common/oem_field.h"
#include "common/text.h"
#include "common/token_replacer.h"
#include "common/utf16_form.h"
#include "common/utf8_form.h"

namespace text_test {

using Common::WString;

WString U(const char16_t* text) { return Common::ToWString(text); }

WString Units(std::initializer_list<unsigned short> units) { return WString(units); }

// Random valid UTF-16: BMP characters outside the surrogate block and
// characters above U+FFFF as pairs.
WString RandomText(std::mt19937& rng, std::size_t maxLength) {
  std::uniform_int_distribution<std::size_t> length(0, maxLength);
  std::uniform_int_distribution<unsigned int> kind(0, 3);
  std::uniform_int_distribution<unsigned int> ascii(1, 0x7F);
  std::uniform_int_distribution<unsigned int> bmp(0x80, 0xFFFF - 0x800);
  std::uniform_int_distribution<unsigned int> supplementary(0x10000, 0x10FFFF);
  WString out;
  const std::size_t n = length(rng);
  while (out.size() < n) {
    switch (kind(rng)) {
      case 0:
        out.push_back(static_cast<unsigned short>(ascii(rng)));
        break;
      case 1:
      case 2: {
        unsigned int u = bmp(rng);
        if (u >= 0xD800) u += 0x800;  // skip the surrogates
        out.push_back(static_cast<unsigned short>(u));
        break;
      }
      default: {
        const unsigned int cp = supplementary(rng) - 0x10000;
        out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
        break;
      }
    }
  }
  return out;
}

std::string IcuUtf8(const WString& text) {
  std::string out;
  icu::UnicodeString(reinterpret_cast<const char16_t*>(text.data()),
                     static_cast<int32_t>(text.size()))
      .toUTF8String(out);
  return out;
}

struct FromUtf8Case {
  const char* name;
  std::string bytes;
  unsigned long n;
  WString expected;
  bool ok;
};

TEST(Utf8, DecodesTable) {
  const unsigned long all = Common::kToTerminator;
  const std::vector<FromUtf8Case> cases = {
      {"ascii", "abc", all, U(u"abc"), true},
      {"two bytes", "\xC3\xA9", all, Units({0xE9}), true},
      {"three bytes", "\xE2\x82\xAC", all, Units({0x20AC}), true},
      {"largest BMP", "\xEF\xBF\xBF", all, Units({0xFFFF}), true},
      {"four bytes to a pair", "\xF0\x9F\x98\x80", all, Units({0xD83D, 0xDE00}), true},
      {"largest code point", "\xF4\x8F\xBF\xBF", all, Units({0xDBFF, 0xDFFF}), true},
      {"three-byte surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", all, Units({0xD83D, 0xDE00}),
       true},
      {"lone three-byte high surrogate", "\xED\xA0\xBDx", all, U(u"?x"), false},
      {"lone three-byte low surrogate", "\xED\xB8\x80", all, U(u"?"), false},
      {"high surrogate before four bytes", "\xED\xA0\xBD\xF0\x9F\x98\x80", all,
       Units({'?', 0xD83D, 0xDE00}), false},
      {"overlong two bytes", "\xC0\xAF", all, U(u"??"), false},
      {"overlong three bytes", "\xE0\x80\xAF", all, U(u"???"), false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", all, U(u"????"), false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", all, U(u"????"), false},
      {"byte FF", "a\xFF" "b", all, U(u"a?b"), false},
      {"stray continuation", "\x80" "a", all, U(u"?a"), false},
      {"missing continuation", "a\xC3(", all, U(u"a?("), false},
      {"truncated at the end", "\xE2\x82", all, U(u"?"), false},
      {"truncated by n", "\xE2\x82\xAC", 2, U(u"?"), false},
      {"n limits", "abcdef", 3, U(u"abc"), true},
      {"n zero", "abc", 0, WString(), true},
      {"stops at zero", std::string("ab\0cd", 5), 5, U(u"ab"), true},
      {"zero inside a sequence", std::string("\xE2\0\xAC", 3), 3, U(u"?"), false},
  };
  for (const auto& c : cases) {
    WString out = U(u"junk");
    EXPECT_EQ(Common::ConvertFromUtf8(out, c.bytes.c_str(), c.n), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

struct ToUtf8Case {
  const char* name;
  WString units;
  unsigned long n;
  std::string expected;
  bool ok;
};

TEST(Utf8, EncodesTable) {
  const unsigned long all = Common::kToTerminator;
  const std::vector<ToUtf8Case> cases = {
      {"ascii", U(u"Ab"), all, "Ab", true},
      {"two bytes", Units({0xE9, 0x7FF}), all, "\xC3\xA9\xDF\xBF", true},
      {"three bytes", Units({0x800, 0x20AC, 0xFFFF}), all, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF",
       true},
      {"pair to four bytes", Units({0xD83D, 0xDE00}), all, "\xF0\x9F\x98\x80", true},
      {"largest pair", Units({0xDBFF, 0xDFFF}), all, "\xF4\x8F\xBF\xBF", true},
      {"lone high", Units({'a', 0xD83D, 'b'}), all, "a?b", false},
      {"lone low", Units({0xDE00}), all, "?", false},
      {"swapped pair", Units({0xDE00, 0xD83D}), all, "??", false},
      {"pair cut by n", Units({0xD83D, 0xDE00}), 1, "?", false},
      {"n limits", U(u"abcdef"), 2, "ab", true},
      {"stops at zero", Units({'a', 0, 'b'}), 3, "a", true},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(Common::ConvertToUtf8(out, c.units.c_str(), c.n), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// One point's form at each length's edges; a surrogate's value and a point
// past U+10FFFF get the form their bits give, checked by no one here.
TEST(Utf8, EncodesOnePointUnchecked) {
  const std::vector<std::pair<unsigned int, std::string>> cases = {
      {0, std::string(1, '\0')}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xD800, "\xED\xA0\x80"}, {0xDFFF, "\xED\xBF\xBF"},
      {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xF4\x90\x80\x80"}, {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
  };
  for (const auto& [point, form] : cases) {
    unsigned char bytes[4] = {};
    const unsigned int n = Common::EncodeUtf8(point, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), n), form) << std::hex << point;
    std::string out = "x";
    Common::AppendUtf8(out, point);
    EXPECT_EQ(out, "x" + form) << std::hex << point;
  }
}

// Every point at the edges of the planes and the surrogate blocks, against
// ICU's own macros: the units a point is written as, and the point a pair
// reads back as.
TEST(Utf16, EncodesAndPairsAsIcuDoes) {
  const unsigned int points[] = {0, 0x7F, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF,
                                 0x10000, 0x103FF, 0x10400, 0xFFFFF, 0x100000, 0x10FFFF};
  for (const unsigned int point : points) {
    UChar expected[2] = {};
    int32_t length = 0;
    U16_APPEND_UNSAFE(expected, length, static_cast<UChar32>(point));
    unsigned short units[2] = {};
    ASSERT_EQ(Common::EncodeUtf16(point, units), static_cast<unsigned int>(length)) << std::hex << point;
    for (int32_t i = 0; i < length; ++i) EXPECT_EQ(units[i], expected[i]) << std::hex << point;
    WString appended(1, u'x');
    Common::AppendUtf16(appended, point);
    EXPECT_EQ(appended.substr(1), WString(units, units + length)) << std::hex << point;
    if (length == 2) {
      EXPECT_TRUE(Common::IsHighSurrogate(units[0]) && Common::IsLowSurrogate(units[1]));
      EXPECT_EQ(Common::SurrogatePairPoint(units[0], units[1]), point);
      EXPECT_EQ(static_cast<UChar32>(point), U16_GET_SUPPLEMENTARY(units[0], units[1]));
    }
  }
  for (long unit : {-1L, 0L, 0xD7FFL, 0xD800L, 0xDBFFL, 0xDC00L, 0xDFFFL, 0xE000L, 0xFFFFL, 0x1D800L}) {
    const UChar asUnit = static_cast<UChar>(unit);
    const bool real = unit >= 0 && unit <= 0xFFFF;
    EXPECT_EQ(Common::IsHighSurrogate(unit), real && U16_IS_LEAD(asUnit)) << std::hex << unit;
    EXPECT_EQ(Common::IsLowSurrogate(unit), real && U16_IS_TRAIL(asUnit)) << std::hex << unit;
    EXPECT_EQ(Common::IsSurrogate(unit), real && U16_IS_SURROGATE(asUnit)) << std::hex << unit;
  }
}

TEST(Utf8, AgreesWithIcuOnRandomTextBothWays) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    const WString text = RandomText(rng, 40);
    std::string bytes;
    ASSERT_TRUE(Common::ConvertToUtf8(bytes, text.c_str(), text.size()));
    ASSERT_EQ(bytes, IcuUtf8(text));
    WString back;
    ASSERT_TRUE(Common::ConvertFromUtf8(back, bytes.c_str(), Common::kToTerminator));
    ASSERT_EQ(back, text);
  }
}

// Random byte soup against ICU's decoder, which also replaces each maximal
// ill-formed subsequence by one substitute. 0xED is left out: three-byte
// surrogate forms are accepted here on purpose and refused by ICU.
TEST(Utf8, InvalidInputIsReplacedLikeIcu) {
  const unsigned char alphabet[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                    0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEF, 0xF0, 0xF1, 0xF4,
                                    0xF5, 0xFF, 0x84, 0xB0};
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) bytes.push_back(static_cast<char>(alphabet[pick(rng)]));
    char16_t expected[64];
    int32_t expectedLength = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(expected, 64, &expectedLength, bytes.data(),
                         static_cast<int32_t>(bytes.size()), '?', &substitutions, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    WString out;
    const bool ok = Common::ConvertFromUtf8(out, bytes.data(), bytes.size());
    ASSERT_EQ(ok, substitutions == 0) << i;
    ASSERT_EQ(out, WString(reinterpret_cast<const unsigned short*>(expected),
                           static_cast<std::size_t>(expectedLength)))
        << i;
  }
}

TEST(Utf8, NullSourceGivesEmptyText) {
  WString w = U(u"x");
  std::string s = "x";
  EXPECT_TRUE(Common::ConvertFromUtf8(w, nullptr, Common::kToTerminator));
  EXPECT_TRUE(Common::ConvertToUtf8(s, nullptr, Common::kToTerminator));
  EXPECT_TRUE(w.empty());
  EXPECT_TRUE(s.empty());
}

// Decodes one byte with ICU's own "ibm-437" tables.
WString IcuIbm437(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open("ibm-437", &status);
  EXPECT_TRUE(U_SUCCESS(status));
  char16_t buffer[1024];
  const int32_t n = ucnv_toUChars(cnv, buffer, 1024, bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(cnv);
  EXPECT_TRUE(U_SUCCESS(status));
  return WString(reinterpret_cast<const unsigned short*>(buffer), static_cast<std::size_t>(n));
}

TEST(OemCodePage, EmptyTableEntryFallsBackToIbm437) {
  EXPECT_EQ(Common::GetDefaultDosCodePageName(), "ibm-437");
}

TEST(OemCodePage, EveryByteRoundTripsAsIbm437) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    WString text;
    ASSERT_TRUE(Common::ConvertFromOemCP(text, one.c_str(), 1)) << b;
    ASSERT_EQ(text, IcuIbm437(one)) << b;
    std::string back;
    ASSERT_TRUE(Common::ConvertToOemCP(back, text.c_str(), Common::kToTerminator)) << b;
    ASSERT_EQ(back, one) << b;
    all += one;
  }
  WString text;
  ASSERT_TRUE(Common::ConvertFromOemCP(text, all.c_str(), Common::kToTerminator));
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text, IcuIbm437(all));
  EXPECT_EQ(text[0x81 - 1], 0xFC);  // "ü"
}

TEST(OemCodePage, LengthsEmptyInputAndUnencodableText) {
  WString text = U(u"junk");
  EXPECT_TRUE(Common::ConvertFromOemCP(text, "", Common::kToTerminator));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(Common::ConvertFromOemCP(text, "ABCD", 2));
  EXPECT_EQ(text, U(u"AB"));
  EXPECT_TRUE(Common::ConvertFromOemCP(text, std::string("A\0B", 3).c_str(), 3));
  EXPECT_EQ(text, U(u"A"));

  std::string bytes = "junk";
  EXPECT_FALSE(Common::ConvertToOemCP(bytes, U(u"A\u4E00").c_str(), Common::kToTerminator));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(Common::ConvertToOemCP(bytes, Units({'A', 0xD800}).c_str(), 2));
  EXPECT_TRUE(Common::ConvertToOemCP(bytes, U(u"FILE\u00FC.TXT").c_str(), 5));
  EXPECT_EQ(bytes, "FILE\x81");
  // A failure leaves no state behind for the next caller.
  EXPECT_TRUE(Common::ConvertToOemCP(bytes, U(u"OK").c_str(), Common::kToTerminator));
  EXPECT_EQ(bytes, "OK");
}

// The labels of FAT, HPFS and the image list's old records: padding of
// spaces or NULs, a NUL inside read as a space.
TEST(OemCodePage, PaddedFieldsLoseTheirPaddingOnly) {
  const struct {
    std::string field;
    std::u16string text;
  } cases[] = {
      {"NO NAME    ", u"NO NAME"},
      {std::string("DATA\0\0\0\0\0\0\0", 11), u"DATA"},
      {std::string("A\0B  \0    ", 11), u"A B"},
      {std::string(" LEAD", 5), u" LEAD"},
      {std::string("\0\0\0", 3), u""},
      {"           ", u""},
      {"CAF\x82", u"CAF\u00E9"},
      {"", u""},
  };
  for (const auto& c : cases) {
    WString text = U(u"junk");
    EXPECT_TRUE(Common::ConvertFromOemField(text, c.field.data(), static_cast<unsigned long>(c.field.size())))
        << c.field;
    EXPECT_EQ(text, U(c.text.c_str())) << c.field;
  }
  WString text = U(u"junk");
  EXPECT_TRUE(Common::ConvertFromOemField(text, nullptr, 11));
  EXPECT_TRUE(text.empty());
}

TEST(OemCodePage, OpensTheFirstNameThatWorks) {
  struct Case {
    const char* configured;
    const char16_t* table;
    const char* expected;
  } cases[] = {
      {nullptr, u"", "ibm-437"},
      {"", nullptr, "ibm-437"},
      {"no-such-code-page", u"neither-this", "ibm-437"},
      {"ibm-850", u"ibm-852", "ibm-850"},
      {nullptr, u"ibm-852", "ibm-852"},
      {"no-such-code-page", u"ibm-852", "ibm-852"},
      {nullptr, u"ibm-85\u00F6", "ibm-437"},
  };
  for (const auto& c : cases) {
    std::string chosen;
    const WString table = U(c.table);
    Common::ConverterPtr cnv =
        Common::OpenDosConverter(c.configured, c.table ? table.c_str() : nullptr, &chosen);
    ASSERT_TRUE(cnv) << c.expected;
    EXPECT_EQ(chosen, c.expected);
  }
}

TEST(SharedConverters, EveryCallerGetsItsOwnClone) {
  Common::ConverterPtr a = GetDefaultDosConverter();
  Common::ConverterPtr b = GetDefaultDosConverter();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
  UErrorCode status = U_ZERO_ERROR;
  EXPECT_STREQ(ucnv_getName(a.get(), &status), ucnv_getName(b.get(), &status));
  Common::ConverterPtr linux1 = GetDefaultLinuxConverter();
  Common::ConverterPtr linux2 = GetDefaultLinuxConverter();
  ASSERT_TRUE(linux1);
  EXPECT_NE(linux1.get(), linux2.get());
  // The host's code page: ICU's default converter.
  UErrorCode openStatus = U_ZERO_ERROR;
  UConverter* icuDefault = ucnv_open(nullptr, &openStatus);
  ASSERT_TRUE(U_SUCCESS(openStatus));
  EXPECT_STREQ(ucnv_getName(linux1.get(), &status), ucnv_getName(icuDefault, &status));
  ucnv_close(icuDefault);
}

// Concurrent users of the shared converters must not see each other's state
// (run under ThreadSanitizer too).
TEST(SharedConverters, ConcurrentConversionsStayCorrect) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const WString expected = IcuIbm437(all);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Common::ConverterPtr own = GetDefaultDosConverter();
      for (int i = 0; i < 200; ++i) {
        WString text;
        if (!Common::ConvertFromOemCP(text, all.c_str(), all.size()) || text != expected) {
          ++failures[t];
        }
        char16_t buffer[512];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(own.get(), buffer, 512, all.data(),
                                        static_cast<int32_t>(all.size()), &status);
        if (U_FAILURE(status) ||
            WString(reinterpret_cast<const unsigned short*>(buffer), static_cast<std::size_t>(n)) !=
                expected) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

TEST(Bocu1, RandomTextRoundTrips) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    const WString text = RandomText(rng, 60);
    std::string bytes;
    ASSERT_TRUE(Common::ConvertToBocu1(bytes, text.c_str(), text.size()));
    WString back;
    ASSERT_TRUE(Common::ConvertFromBocu1(back, bytes.data(), bytes.size()));
    ASSERT_EQ(back, text);
  }
  // Length -1 runs to the terminator.
  std::string bytes;
  ASSERT_TRUE(Common::ConvertToBocu1(bytes, U(u"Stra\u00DFe \U0001F600").c_str(),
                                     Common::kToTerminator));
  WString back;
  ASSERT_TRUE(Common::ConvertFromBocu1(back, bytes.c_str(), Common::kToTerminator));
  EXPECT_EQ(back, U(u"Stra\u00DFe \U0001F600"));
  // Controls and the space are coded as themselves.
  ASSERT_TRUE(Common::ConvertToBocu1(bytes, U(u"\n \t").c_str(), Common::kToTerminator));
  EXPECT_EQ(bytes, "\n \t");
}

// BOCU-1 codes code points, so even an unpaired surrogate survives: names
// kept this way come back unit for unit.
TEST(Bocu1, LoneSurrogateRoundTrips) {
  const WString text = Units({'a', 0xD800, 'b', 0xDC00});
  std::string bytes;
  ASSERT_TRUE(Common::ConvertToBocu1(bytes, text.c_str(), text.size()));
  WString back;
  ASSERT_TRUE(Common::ConvertFromBocu1(back, bytes.data(), bytes.size()));
  EXPECT_EQ(back, text);
}

// ICU's process default locale forced to Turkish for the scope.
class TurkishDefaultLocale {
 public:
  TurkishDefaultLocale() : m_saved(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    EXPECT_TRUE(U_SUCCESS(status));
  }
  ~TurkishDefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(m_saved, status);
  }

 private:
  icu::Locale m_saved;
};

TEST(CaseMapping, UsesTheRootLocaleEvenUnderTurkish) {
  TurkishDefaultLocale turkish;
  struct Case {
    const char16_t* text;
    const char16_t* upper;
    const char16_t* lower;
  } cases[] = {
      {u"i", u"I", u"i"},
      {u"file.kaf", u"FILE.KAF", u"file.kaf"},
      {u"I", u"I", u"i"},
      {u"stra\u00DFe", u"STRASSE", u"strasse"},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", u"\u00E9t\u00E9"},
      {u"\U00010428", u"\U00010400", u"\U00010428"},  // Deseret, a pair
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    WString upper = U(c.text);
    ASSERT_TRUE(Common::ConvertToUpperCase(upper));
    EXPECT_EQ(upper, U(c.upper));
    WString lower = U(c.upper);
    ASSERT_TRUE(Common::ConvertToLowerCase(lower));
    EXPECT_EQ(lower, U(c.lower));

    icu::UnicodeString root(c.text);
    root.toUpper(icu::Locale::getRoot());
    EXPECT_EQ(upper, WString(reinterpret_cast<const unsigned short*>(root.getBuffer()),
                             static_cast<std::size_t>(root.length())));
  }
}

TEST(ConvertFast, CopiesUnitByUnit) {
  char* narrow = nullptr;
  const WString wide = Units({'A', 'b', 0x141, 0xE9});
  ASSERT_EQ(convert_fast(narrow, wide.c_str()), narrow);
  std::unique_ptr<char[]> ownedNarrow(narrow);
  EXPECT_EQ(std::string(narrow), std::string("Ab\x41\xE9"));

  unsigned short* widened = nullptr;
  convert_fast(widened, "A\xE9\xFF");
  std::unique_ptr<unsigned short[]> ownedWide(widened);
  ASSERT_NE(widened, nullptr);
  EXPECT_EQ(WString(widened), Units({'A', 0xE9, 0xFF}));  // bytes are not sign-extended

  char* nullNarrow = narrow;
  EXPECT_EQ(convert_fast(nullNarrow, static_cast<const unsigned short*>(nullptr)), nullptr);
  EXPECT_EQ(nullNarrow, nullptr);
  unsigned short* nullWide = widened;
  convert_fast(nullWide, static_cast<const char*>(nullptr));
  EXPECT_EQ(nullWide, nullptr);

  char* empty = nullptr;
  convert_fast(empty, U(u"").c_str());
  std::unique_ptr<char[]> ownedEmpty(empty);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
}

TEST(TokenReplacer, ReplacesEveryTokenOnceLeftToRight) {
  struct Case {
    const char16_t* text;
    std::vector<std::pair<const char16_t*, const char16_t*>> mappings;
    const char16_t* expected;
  } cases[] = {
      {u"Path '{0}' is bad: {0}", {{u"{0}", u"/tmp/a"}}, u"Path '/tmp/a' is bad: /tmp/a"},
      {u"{0}{0}", {{u"{0}", u"<{0}>"}}, u"<{0}><{0}>"},  // replacements are not re-read
      {u"{1}{10}", {{u"{1}", u"one"}, {u"{10}", u"ten"}}, u"oneten"},  // longer token wins
      {u"{0} {1}", {{u"{1}", u"b"}, {u"{0}", u"a"}}, u"a b"},
      {u"no tokens", {{u"{0}", u"x"}}, u"no tokens"},
      {u"{0}", {{u"{0}", u""}}, u""},
      {u"abc", {{u"", u"x"}}, u"abc"},  // empty token ignored
      {u"{0", {{u"{0}", u"x"}}, u"{0"},
      {u"", {{u"{0}", u"x"}}, u""},
  };
  for (const auto& c : cases) {
    Core::TokenReplacer replacer(U(c.text));
    for (const auto& [token, replacement] : c.mappings) {
      replacer.AddMapping(U(token), U(replacement));
    }
    EXPECT_EQ(replacer.GetResult(), U(c.expected));
  }
  Core::TokenReplacer unmapped(U(u"{0}").c_str());
  EXPECT_EQ(unmapped.GetResult(), U(u"{0}"));
}

}  // namespace
