// The message template formatter and the error subformat: one table of
// templates, arguments and the text each gives, then the forms a table
// cannot show (the buffer form, the registry, the record's display text).

#include "processor/message_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "processor/error_format.h"
#include "processor/variant.h"

namespace message_format_test {

using Processor::String;
using Processor::Variant;

std::string Utf8(const String& text) { return text.ToUtf8(); }

String S(const char16_t* text) { return String(text); }

Common::Error EnumError() {
  const Common::WString text = Common::ToWString(u"Bad value {0} of {1}");
  Common::ErrorFieldValue fields[2];
  fields[0].name = "ErrorValue";
  fields[0].type = Common::ErrorFieldType::Narrow;
  fields[0].narrow = "abc";
  fields[1].name = "EnumTypeName";
  fields[1].type = Common::ErrorFieldType::Narrow;
  fields[1].narrow = "Type";
  return Common::MakeFieldError(0x1234, 0x40007, std::basic_string_view<unsigned short>(text),
                                "ErrorValue,EnumTypeName,$module", fields, 2);
}

struct Case {
  const char* name;
  const char16_t* pattern;
  std::vector<Variant> args;
  std::string expected;
};

std::string Nested(int levels) {
  std::string t;
  for (int i = 0; i < levels; ++i) t += "{0, choice, 0#";
  t += "x";
  for (int i = 0; i < levels; ++i) t += "}";
  return t;
}

TEST(MessageFormat, TheTemplateRulesAndTheSubformats) {
  const Common::Error error = EnumError();
  const std::vector<Case> cases = {
      {"two texts", u"Copy {0} of {1}", {Variant(S(u"a")), Variant(S(u"b"))}, "Copy a of b"},
      {"missing argument", u"Copy {0} of {1}", {Variant(S(u"a"))}, "Copy a of {1}"},
      {"index without digits", u"{x}", {Variant(S(u"zero"))}, "zero"},
      {"index with blanks", u"{ 1 }", {Variant(S(u"a")), Variant(S(u"b"))}, "b"},
      {"negative index", u"{-1}", {Variant(S(u"a"))}, "{-1}"},
      {"lone closing brace", u"a}b", {}, "a}b"},
      {"comma outside", u"a,b", {}, "a,b"},
      {"unknown keyword", u"x{0, nosuch}y", {Variant(1)}, "xy"},
      {"hex", u"{0,number,hex}", {Variant(255u)}, "FF"},
      {"hex style with a blank", u"{0, number, hex}", {Variant(255u)}, "255"},
      {"simple digits", u"{0,number,simple}", {Variant(1234567)}, "1234567"},
      {"locale number", u"{0}", {Variant(1234567)}, "1,234,567"},
      {"64-bit plain digits", u"{0}", {Variant(12345678901ll)}, "12345678901"},
      {"integer pattern", u"{0,number,integer,#,##0}", {Variant(1234567)}, "1234567"},
      {"quotes outside", u"a\uF800{0}\uF800b", {Variant(1)}, "a{0}b"},
      {"quotes in a choice", u"{0, choice, 0#\uF800<|#,\uF800}", {Variant(0)}, "<|#,"},
      {"choice none", u"{0, choice, 0#none|1#one|1<many}", {Variant(0)}, "none"},
      {"choice one", u"{0, choice, 0#none|1#one|1<many}", {Variant(1)}, "one"},
      {"choice many", u"{0, choice, 0#none|1#one|1<many}", {Variant(5)}, "many"},
      {"choice no match", u"{0, choice, 0#none|1#one|1<many}", {Variant(-1)}, ""},
      {"choice with a nested argument", u"{0, choice, 0#|0< for <b>{0}</b>}", {Variant(S(u"abc"))},
       " for <b>abc</b>"},
      {"choice on an empty text", u"{0, choice, 0#|0< for <b>{0}</b>}", {Variant(S(u""))}, ""},
      {"concord fallback", u"{0, concord, 0#file|1#files}", {Variant(5)}, "files"},
      {"concord singular", u"{0, concord, 0#file|1#files}", {Variant(1)}, "file"},
      {"ellipsis at a word", u"{0,ellipsis,10}", {Variant(S(u"hello wonderful world"))}, "hello ..."},
      {"ellipsis that fits", u"{0,ellipsis,30}", {Variant(S(u"hello wonderful world"))}, "hello wonderful world"},
      {"path ellipsis head moves", u"{0,path_ellipsis,20}", {Variant(S(u"C:\\dir1\\dir2\\dir3\\file.txt"))},
       "C:\\...\\dir3\\file.txt"},
      {"path ellipsis, two separators", u"{0,path_ellipsis,1}", {Variant(S(u"a/b"))}, "a/b"},
      // A path that fits is written whole, however many separators it has.
      {"path ellipsis that fits", u"{0,path_ellipsis,100}", {Variant(S(u"a/b/c/d"))}, "a/b/c/d"},
      {"path ellipsis nothing fits", u"{0,path_ellipsis,5}", {Variant(S(u"a/bbbb/cccc/dddd/e"))}, "a/.../e"},
      {"time span", u"{0,time_span}", {Variant(59999u)}, "00:00:59"},
      {"time span of a text", u"{0,time_span}", {Variant(S(u"x"))}, "<invalid time span>"},
      {"date of a text", u"{0,date}", {Variant(S(u"as is"))}, "as is"},
      {"date of a boolean", u"{0,date}", {Variant(true)}, "<invalid date>"},
      {"size", u"{0,size}", {Variant(2048u)}, "2 KB"},
      {"simple markers", u"{0}|{1}|{2}", {Variant(), Variant(true), Variant(std::string("id"))}, "<void>|true|id"},
      {"error code", u"{0,error,code}", {Variant(error)}, "0x40007"},
      {"error code with a blank", u"{0, error, code}", {Variant(error)}, ""},
      {"error tag", u"{0,error,tag}", {Variant(error)}, "0x1234"},
      {"error field", u"{0,error,field,ErrorValue}", {Variant(error)}, "abc"},
      {"error message filled", u"{0,error,message}", {Variant(error)}, "Bad value abc of Type"},
      {"error of a number", u"[{0,error,code}]", {Variant(7)}, "[<invalid error>]"},
      // An open placeholder at the end: the text before it, then as written.
      {"unclosed", u"Copy {0} of {1, choice, 0#x", {Variant(S(u"a")), Variant(0)}, "Copy a of {1, choice, 0#x"},
      {"unclosed nested", u"a {0, choice, 0#{0", {Variant(0)}, "a {0, choice, 0#{0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Processor::MessageFormat> format(Processor::CreateMessageFormat());
    String out(u">");
    const int length = format->Format(out, S(c.pattern), c.args.data(), static_cast<int>(c.args.size()));
    EXPECT_EQ(Utf8(out), ">" + c.expected);
    EXPECT_EQ(length, out.length());
  }
}

TEST(MessageFormat, NestingIsFormattedToItsBoundAndWrittenAsTextBeyondIt) {
  const Variant zero(0);
  const std::string deep = Nested(Processor::kMaxNesting);
  const String shallow = String::FromUtf8(deep);
  EXPECT_EQ(Utf8(Processor::FormatMessageText(shallow, &zero, 1)), "x");
  // One level more: the innermost placeholder stays as text, the rest is
  // formatted around it.
  const std::string deeper = Nested(Processor::kMaxNesting + 1);
  const std::string out = Utf8(Processor::FormatMessageText(String::FromUtf8(deeper), &zero, 1));
  EXPECT_EQ(out, "{0, choice, 0#x}");
  // A template from outside with far deeper nesting neither recurses nor fails.
  const std::string huge = Nested(100000);
  EXPECT_FALSE(Processor::FormatMessageText(String::FromUtf8(huge), &zero, 1).isEmpty());
}

TEST(MessageFormat, ConcordForms) {
  // TEXT_LANGUAGE_NUMBER is "1": one form for 1, the other for the rest.
  for (double x : {0.0, 2.0, 5.0, 21.0, 1.5}) EXPECT_EQ(Processor::SubformatConcord::GetAmount(x), 1) << x;
  EXPECT_EQ(Processor::SubformatConcord::GetAmount(1.0), 0);
}

TEST(MessageFormat, TheBufferFormCutsWithoutTerminator) {
  std::unique_ptr<Processor::MessageFormat> format(Processor::CreateMessageFormat());
  const Common::WString pattern = Common::ToWString(u"Hello");
  unsigned short buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(format->Format(buffer, 4, pattern.c_str(), static_cast<unsigned long>(-1) & 0xFFFFFFFFu, nullptr, 0),
            5);
  EXPECT_EQ(buffer[3], 'l');
  EXPECT_EQ(buffer[4], 1);
  EXPECT_EQ(format->Format(buffer, 8, pattern.c_str(), 3, nullptr, 0), 3);
  EXPECT_EQ(buffer[3], 0);
}

class Shout : public Processor::SubformatBase {
 public:
  int DoIt(const Variant* arg, String& out, String*) override {
    out.append(arg->ToString().toUpper());
    return out.length();
  }
};

TEST(MessageFormat, RegisterReplacesAKeyword) {
  Processor::MessageFormatImpl format;
  format.Register(S(u"number"), new Shout());
  String out;
  const Variant arg(S(u"abc"));
  format.Format(out, S(u"{0,number}"), &arg, 1);
  EXPECT_EQ(Utf8(out), "ABC");
}

TEST(MessageFormat, TheDisplayTextOfARecordIsItsTemplateFilledWithItsFields) {
  const Common::Error error = EnumError();
  EXPECT_EQ(Utf8(Processor::GetErrorText(error)), "Bad value {0} of {1}");
  EXPECT_EQ(Utf8(Processor::GetErrorDisplayText(error)), "Bad value abc of Type");
  EXPECT_EQ(Utf8(Processor::DoErrorFormat(error)).rfind("Bad value abc of Type\n\n    Error code: 0x40007", 0), 0u);
  // A template asking more of a field than it holds is shown as written.
  const Common::WString text = Common::ToWString(u"size {0,size}");
  Common::ErrorFieldValue field;
  field.name = "name";
  field.type = Common::ErrorFieldType::Narrow;
  field.narrow = "not a number";
  const Common::Error odd =
      Common::MakeFieldError(1, 0x70001, std::basic_string_view<unsigned short>(text), "name", &field, 1);
  EXPECT_EQ(Utf8(Processor::GetErrorDisplayText(odd)), "size {0,size}");
}

}  // namespace
