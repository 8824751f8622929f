// The archive's error kinds of the compression library and the ordered
// store as the operations show them: each kind's text filled with its
// fields by the display formatter, the full number of "code", and a text
// field that was never given kept apart from an empty one.

#include <gtest/gtest.h>

#include <string>

#include "archive/errors.h"
#include "common/text.h"
#include "processor/error_format.h"

namespace archive_error_text_test {

std::string Utf8(const Processor::String& text) {
  Processor::String copy(text);
  const unsigned short* p = copy.GetTerminatedBuffer();
  return p ? Common::WStringToUtf8(Common::WString(p)) : std::string();
}

TEST(ArchiveErrorText, EachKindIsShownWithItsFields) {
  const Common::WString item = Common::Utf8ToWString("/home/ana/Übersicht.txt");
  const struct {
    const char* what;
    Common::Error error;
    long long code;
    std::vector<std::string> shown;  // parts of the display text
  } cases[] = {
      {"ZlibError", Archive::ZlibError(1, "invalid stored block lengths", -3), -3, {"invalid stored block lengths"}},
      {"ItzamError", Archive::ItzamError(2, 0x1234567890LL, "key not found"), 0x1234567890LL, {}},
      {"ItzamErrorWithFunctionName", Archive::ItzamErrorWithFunctionName(3, "itzam_btree_insert", 7, "duplicate"), 7,
       {}},
      {"ItzamErrorWithItemName", Archive::ItzamErrorWithItemName(4, item, -2, "missing"), -2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole number, not its low 16 bits.
    EXPECT_EQ(static_cast<long long>(c.error.GetNumber("code")), c.code);
    const std::string shown = Utf8(Processor::GetErrorDisplayText(c.error));
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown, Utf8(Processor::GetErrorDisplayText(c.error)));
    for (const std::string& part : c.shown) EXPECT_NE(shown.find(part), std::string::npos) << shown;
    // The text with nothing left unfilled.
    EXPECT_EQ(shown.find("{0}"), std::string::npos) << shown;
  }
  // A text field never given is no text; an empty one is a text.
  const Common::Error none = Archive::ItzamErrorWithFunctionName(5, nullptr, 1, nullptr);
  EXPECT_EQ(none.GetAString("functionName"), nullptr);
  EXPECT_EQ(none.GetAString("description"), nullptr);
  const Common::Error empty = Archive::ItzamErrorWithFunctionName(5, "", 1, "");
  ASSERT_NE(empty.GetAString("functionName"), nullptr);
  EXPECT_STREQ(empty.GetAString("functionName"), "");
  EXPECT_STREQ(empty.GetAString("description"), "");
  // Names are exact: another case or a field of another kind is the common
  // answer.
  EXPECT_EQ(Archive::ItzamErrorWithFunctionName(6, "f", 1, "d").GetWString("itemName"), nullptr);
  EXPECT_EQ(Archive::ZlibError(6, "m", -2).GetAString("description"), nullptr);
  EXPECT_EQ(Archive::ItzamError(6, 1, "d").GetAString("Description"), nullptr);
}

}  // namespace archive_error_text_test
