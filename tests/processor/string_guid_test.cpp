#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/stringoptions.h>

#include <cctype>
#include <string>

#include "common/text.h"
#include "processor/guid.h"
#include "processor/ifacefactory.h"
#include "processor/string.h"

namespace string_guid_test {

using Processor::String;

TEST(String, BogusDiffersFromEmpty) {
  String bogus(static_cast<const unsigned short*>(nullptr));
  String empty;
  EXPECT_TRUE(bogus.isBogus());
  EXPECT_FALSE(empty.isBogus());
  EXPECT_EQ(bogus.GetTerminatedBuffer(), nullptr);
  ASSERT_NE(empty.GetTerminatedBuffer(), nullptr);
  EXPECT_EQ(empty.GetTerminatedBuffer()[0], 0);
  EXPECT_TRUE(String::Bogus().isBogus());
  EXPECT_TRUE(bogus.ToWString().empty());
}

TEST(String, BuildsFromUtf16AndConcatenates) {
  const unsigned short abc[] = {'a', 'b', 'c', 0};
  String s(abc);
  EXPECT_EQ(s.length(), 3);
  String joined = s + String(u"-") + String(Common::WString{'x', 'y'});
  EXPECT_EQ(joined.ToUtf8(), "abc-xy");
  const unsigned short* p = joined.GetTerminatedBuffer();
  EXPECT_EQ(Common::WString(p), (Common::WString{'a', 'b', 'c', '-', 'x', 'y'}));
  EXPECT_EQ(String::FromUtf8("\xF0\x9F\x98\x80").length(), 2);  // one pair
  EXPECT_EQ(String::FromUtf8("h\xC3\xA9").ToWString(), (Common::WString{'h', 0xE9}));
}

TEST(String, CaseMappingIgnoresTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  String upper(u"FILE.KAF");
  upper.toLower();
  String lower(u"file.kaf");
  lower.toUpper();
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(upper.ToUtf8(), "file.kaf");
  EXPECT_EQ(lower.ToUtf8(), "FILE.KAF");
  EXPECT_EQ(String(u"Abc").caseCompare(String(u"aBC"), U_FOLD_CASE_DEFAULT), 0);
  String padded(u"  x ");
  padded.trim();
  EXPECT_EQ(padded.ToUtf8(), "x");
}

TEST(String, ExtractWritesTheTerminatorOnlyWhenThereIsRoom) {
  const String s(u"abcd");
  unsigned short buffer[6];
  std::fill(std::begin(buffer), std::end(buffer), 0xEEEE);
  EXPECT_EQ(s.ExtractTo(buffer, 4), 4);
  EXPECT_EQ(buffer[3], 'd');
  EXPECT_EQ(buffer[4], 0xEEEE);  // no room: not terminated
  EXPECT_EQ(s.ExtractTo(buffer, 6), 4);
  EXPECT_EQ(buffer[4], 0);
  EXPECT_EQ(buffer[5], 0xEEEE);
  char narrow[8] = {};
  EXPECT_EQ(s.extract(0, s.length(), narrow, sizeof narrow), 4);
  EXPECT_STREQ(narrow, "abcd");
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" with upper-case hex digits.
bool IsGuidText(const std::string& t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !(std::isdigit(static_cast<unsigned char>(t[i])) ||
                               (t[i] >= 'A' && t[i] <= 'F')))
      return false;
  }
  return true;
}

TEST(Guid, CreatedTextsAreFreshAndTheProcessGuidIsStable) {
  String a, b;
  ASSERT_TRUE(Processor::CreateGUID(a));
  ASSERT_TRUE(Processor::CreateGUID(b));
  EXPECT_TRUE(IsGuidText(a.ToUtf8())) << a.ToUtf8();
  EXPECT_NE(a.ToUtf8(), b.ToUtf8());
  String p1, p2;
  Processor::GetCurrentProcessGuid(p1);
  Processor::GetCurrentProcessGuid(p2);
  EXPECT_TRUE(IsGuidText(p1.ToUtf8()));
  EXPECT_EQ(p1.ToUtf8(), p2.ToUtf8());
}

class NullFactory : public Processor::IfaceFactory {
 public:
  Processor::InterfaceResult _QueryInterface(unsigned long, const Processor::Variant&) override {
    return {};
  }
};

TEST(IfaceFactory, NoneUntilInstalled) {
  EXPECT_EQ(Processor::IfaceFactory::GetInstance(), nullptr);
  NullFactory factory;
  EXPECT_EQ(Processor::IfaceFactory::Install(&factory), nullptr);
  EXPECT_EQ(Processor::IfaceFactory::GetInstance(), &factory);
  EXPECT_EQ(Processor::IfaceFactory::Install(nullptr), &factory);
  EXPECT_EQ(Processor::IfaceFactory::GetInstance(), nullptr);
}

}  // namespace
