#include "fdisk/ver2c/format_message.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"

namespace format_message_test {

using Fdisk::u16string;

u16string W(const std::u16string& text) { return u16string(text.begin(), text.end()); }
std::u16string N(const u16string& text) { return std::u16string(text.begin(), text.end()); }

using Arg = std::variant<unsigned int, std::string, std::u16string>;

std::u16string Format(const std::u16string& templ, const std::vector<Arg>& args) {
  Fdisk::FormatMessage message(W(templ).c_str());
  for (const Arg& arg : args) {
    if (auto* n = std::get_if<unsigned int>(&arg)) message << *n;
    else if (auto* s = std::get_if<std::string>(&arg)) message << *s;
    else message << W(std::get<std::u16string>(arg));
  }
  return N(message.Text());
}

struct Case {
  const char* what;
  std::u16string templ;
  std::vector<Arg> args;
  std::u16string expected;
};

std::u16string Unit(const unsigned short* text) { return N(u16string(text)); }

TEST(FormatMessageTest, Table) {
  const std::vector<Case> cases = {
      {"device name", u"(hd{0},{1})", {0u, 1u}, u"(hd0,1)"},
      {"spaces in the index", u"Linux device node disk { 0 }.", {std::string("sda")}, u"Linux device node disk sda."},
      {"repeated argument", u"{0}{1}{0}", {std::u16string(u"A"), std::u16string(u"B")}, u"ABA"},
      {"empty argument", u"{0}{0}", {std::u16string()}, u""},
      {"inserted text not scanned", u"{0}{0}", {std::u16string(u"{0}")}, u"{0}{0}"},
      {"unmatched index stays", u"{1}", {0u}, u"{1}"},
      {"unclosed index ends quietly", u"a{0", {5u}, u"a{0"},
      {"non-number index skipped", u"{x}{0}", {5u}, u"{x}5"},
      {"byte string widened", u"[{0}]", {std::string("\xE9")}, u"[\u00E9]"},
      {"choice equal", u"{0,choice,0#none|0<some}", {0u}, u"none"},
      {"choice above", u"{0,choice,0#none|0<some}", {7u}, u"some"},
      {"choice non-numeric compares as 0", u"{0,choice,0#none|0<some}", {std::string("abc")}, u"none"},
      {"choice with nested placeholder", u"{0,choice,0#|1#one action|1<{0} actions}", {1u}, u"one action"},
      {"choice nested left for later", u"{0,choice,0#|1#one action|1<{1} actions}", {5u}, u"{1} actions"},
      {"choice empty text is no match", u"[{0,choice,0#|1#one}]", {0u}, u"[]"},
      {"choice below", u"{0,choice,5>small|5#five}", {3u}, u"small"},
      {"choice less-or-equal sign", u"{0,choice,2\u2264two}", {2u}, u"two"},
      {"choice quoted operators", u"{0,choice,1#\uF800a|b<\uF800}", {1u}, u"a|b<"},
      {"unregistered name empty", u"<{0,nosuch}>", {3u}, u"<>"},
      {"blank name is simple", u"<{0,  }>", {3u}, u"<3>"},
      {"currency cut", u"{0,currency,2}", {std::string("3.14159")}, u"3.14"},
      {"currency no point", u"{0,currency,2}", {std::string("42")}, u"42"},
      {"currency zero digits", u"{0,currency,0}", {std::string("3.14159")}, u"3.14159"},
      {"bytesize kilobytes", u"{0,bytesize,2}", {1536u}, u"1.50 " + Unit(TEXT_FDISK_MARKUP_KBYTES)},
      {"bytesize bytes", u"{0,bytesize,2}", {1000u}, u"1000 " + Unit(TEXT_FDISK_MARKUP_BYTES)},
      {"bytesize megabytes", u"{0,bytesize,1}", {3u * 1024u * 1024u}, u"3.0 " + Unit(TEXT_FDISK_MARKUP_MBYTES)},
      {"bytesize cut not rounded", u"{0,bytesize,1}", {1023u * 1024u + 1000u}, u"1023.9 " + Unit(TEXT_FDISK_MARKUP_KBYTES)},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.templ, c.args), c.expected) << c.what;
}

TEST(FormatMessageTest, LargeByteSizes) {
  Fdisk::FormatMessage message(W(u"{0,bytesize,2}").c_str());
  message << 5ULL * 1024 * 1024 * 1024 * 1024;
  EXPECT_EQ(N(message.Text()), u"5.00 " + Unit(TEXT_FDISK_MARKUP_TBYTES));
  Fdisk::FormatMessage huge(W(u"{0,bytesize,1}").c_str());
  huge << 3ULL * 1024 * 1024 * 1024 * 1024 * 1024;
  EXPECT_EQ(N(huge.Text()), u"3.0 ");  // beyond terabytes: no unit
}

TEST(FormatMessageTest, MalformedTemplatesGiveAnError) {
  const std::vector<std::u16string> bad = {
      u"{0,simple",           // name section never closed
      u"{0,choice,1#one",     // parameter section never closed
      u"{0,bytesize,0}",      // precision 0
      u"{0,bytesize}",        // no precision
      u"{0,bytesize,x}",      // precision not a number
  };
  for (const auto& templ : bad) {
    Fdisk::FormatMessage message(W(templ).c_str());
    try {
      message << 1536u;
      ADD_FAILURE() << "no error for " << std::string(templ.begin(), templ.end());
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kInvalidParameter);
      EXPECT_FALSE(error.GetText().empty());
    }
  }
  Fdisk::FormatMessage size(W(u"{0,bytesize,2}").c_str());
  EXPECT_THROW(size << std::string("lots"), Fdisk::Error);
}

class Upper : public Fdisk::SubformatBase {
 public:
  void DoFormat(const u16string& value, u16string& result, u16string&) override {
    result = value;
    for (auto& ch : result)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<unsigned short>(ch - 32);
  }
};

TEST(FormatMessageTest, RegisterReplacesSubformat) {
  Fdisk::FormatMessage message(W(u"{0} {1,simple} {1,upper}").c_str());
  message << std::string("ab");
  message.Register(W(u"simple").c_str(), new Upper);
  message.Register(W(u"upper").c_str(), new Upper);
  message << std::string("cd");
  EXPECT_EQ(N(message.Text()), u"ab CD CD");
}

TEST(FormatMessageTest, Helpers) {
  u16string text = W(u"  a b  ");
  Fdisk::TrimString(text);
  EXPECT_EQ(N(text), u"a b");
  u16string blanks = W(u"   ");
  Fdisk::TrimString(blanks);
  EXPECT_TRUE(blanks.empty());

  EXPECT_EQ(Fdisk::Compare(W(u"5"), W(u"3")), 1);
  EXPECT_EQ(Fdisk::Compare(W(u"3"), W(u"5")), -1);
  EXPECT_EQ(Fdisk::Compare(W(u"12abc"), W(u"12")), 0);
  EXPECT_EQ(Fdisk::Compare(W(u""), W(u"18446744073709551615")), 0);  // empty is the largest
  EXPECT_EQ(Fdisk::Compare(W(u"18446744073709551615"), W(u"1")), 1);

  EXPECT_EQ(N(Fdisk::SetCurrency(W(u"1.23456"), 3)), u"1.234");
  EXPECT_EQ(N(Fdisk::SetCurrency(W(u"1.2"), 5)), u"1.2");

  Fdisk::FormatMessage message(W(u"{0,x}").c_str());
  unsigned long position = 100;
  EXPECT_THROW(message.GetSection(position), Fdisk::Error);
}

}  // namespace
