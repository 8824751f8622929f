#include <gtest/gtest.h>

#include <set>

#include "common/text_table.h"
#include "file/file_error.h"

namespace file_error_test {

TEST(FileErrors, EveryCodeHasItsTextAndLiesInModuleFour) {
  std::size_t count = 0;
  const File::ErrorEntry* table = File::ErrorTable(count);
  ASSERT_EQ(count, 29u);  // 0x40001..0x4001C and 0x4001F
  std::set<unsigned int> codes;
  for (std::size_t i = 0; i < count; ++i) {
    const File::ErrorEntry& e = table[i];
    SCOPED_TRACE(e.code);
    EXPECT_EQ(Common::GetModuleCode(e.code), File::kModule);
    EXPECT_TRUE(File::IsFileErrorCode(e.code));
    EXPECT_TRUE(codes.insert(e.code).second);
    if (i > 0) {
      EXPECT_GT(e.code, table[i - 1].code);
    }
    EXPECT_EQ(File::ErrorText(e.code), e.text);
    if (e.code == File::kReserved18) {
      EXPECT_EQ(e.text, nullptr);
      continue;
    }
    ASSERT_NE(e.text, nullptr);
    EXPECT_NE(e.text[0], 0);
    EXPECT_TRUE(Common::IsMessageTableText(e.text));
  }
  EXPECT_FALSE(File::IsFileErrorCode(0x4001D));
  EXPECT_FALSE(File::IsFileErrorCode(0x40000));
  EXPECT_EQ(File::ErrorText(0x4001D), nullptr);
}

}  // namespace
