#include "common/text_table.h"

#include <gtest/gtest.h>

#include <string>

namespace text_table_test {

std::u16string Wide(const unsigned short* text) {
  std::u16string out;
  while (*text) out.push_back(static_cast<char16_t>(*text++));
  return out;
}

TEST(TextTable, EntriesHoldTheirTextsAndLiveInTheTable) {
  EXPECT_STREQ(TEXT_LANGUAGE_NUMBER, "1");
  EXPECT_STREQ(TEXT_SYSTEM_LOCALE, "en_US");
  EXPECT_STREQ(_ErrorModuleName, "");
  EXPECT_EQ(Wide(TEXT_DEFAULT_DOS_CODE_PAGE), u"ibm-437");
  EXPECT_EQ(Wide(TEXT_RESERR_NotEnoughMemory), u"Not enough memory");
  EXPECT_TRUE(Common::IsMessageTableText(TEXT_FILE_DISK_FULL));
  EXPECT_TRUE(Common::IsMessageTableText(TEXT_SYSTEM_LOCALE));
  const unsigned short local[] = {'x', 0};
  EXPECT_FALSE(Common::IsMessageTableText(local));
}

}  // namespace
