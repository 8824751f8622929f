#include "resizer/text_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace text_helpers_test {

TEST(ResizerTextHelpers, UpperCaseTable) {
  std::vector<unsigned short> table(65536);
  resizer::InitUpperCaseTable(table.data());
  const struct {
    unsigned short from, to;
  } cases[] = {{0x0061, 0x0041}, {0x00FF, 0x0178}, {0x0101, 0x0100}, {0x0100, 0x0100}, {0x0102, 0x0102},
               {0x03C2, 0x03A3}, {0x1F70, 0x1FBA}, {0xFF41, 0xFF21}, {0x00F7, 0x00F7}, {0x0041, 0x0041},
               {0x0430, 0x0410}, {0x0451, 0x0401}, {0x24E9, 0x24CF}};
  for (const auto& c : cases) EXPECT_EQ(table[c.from], c.to) << std::hex << c.from;
  unsigned int changed = 0;
  for (unsigned int i = 0; i < 65536; ++i) changed += table[i] != i;
  EXPECT_EQ(changed, 636u);
}

TEST(ResizerTextHelpers, LabelsToFixedUtf8Fields) {
  // 15 ASCII bytes, then "é" (two bytes) straddling the 16-byte field end.
  std::u16string label = u"ABCDEFGHIJKLMNO\u00e9";
  char field[17];
  std::memset(field, 'x', sizeof field);
  resizer::ConvertToUtf8(field, reinterpret_cast<const unsigned short*>(label.c_str()), 16);
  EXPECT_EQ(std::string(field, 15), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(field[15], 0);
  EXPECT_EQ(field[16], 'x');  // nothing beyond the field

  std::u16string exact = u"ABCDEFGHIJKLMNOP";
  resizer::ConvertToUtf8(field, reinterpret_cast<const unsigned short*>(exact.c_str()), 16);
  EXPECT_EQ(std::string(field, 16), "ABCDEFGHIJKLMNOP");  // no terminator needed

  std::u16string longLabel(300, u'a');
  char big[400];
  resizer::ConvertToUtf8(big, reinterpret_cast<const unsigned short*>(longLabel.c_str()), 400);
  EXPECT_EQ(std::strlen(big), 255u);
}

TEST(ResizerTextHelpers, LabelsFromUtf8Fields) {
  const char field[16] = {'V', 'O', 'L', 'U', 'M', 'E', 'L', 'A', 'B', 'E', 'L', '1', '2', '3', '4', '5'};
  unsigned short out[256];
  std::memset(out, 0xFF, sizeof out);
  resizer::ConvertFromUtf8(out, field, 16);
  EXPECT_EQ(out[15], '5');
  EXPECT_EQ(out[16], 0);
  EXPECT_EQ(out[255], 0);

  std::string longText(300, 'b');
  resizer::ConvertFromUtf8(out, longText.c_str(), 300);
  EXPECT_EQ(out[254], 'b');
  EXPECT_EQ(out[255], 0);

  const char bad[] = "a\xff" "b";
  resizer::ConvertFromUtf8(out, bad, 3);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], '?');
  EXPECT_EQ(out[2], 'b');
}

TEST(ResizerTextHelpers, PageFileNames) {
  struct Case {
    const char* name;
    bool inRoot;
    bool expected;
  } cases[] = {
      {"PAGEFILE.SYS", true, true},  {"PAGEFILE.SYS", false, false}, {"386SPART.PAR", true, true},
      {"WIN386.SWP", true, true},    {"WIN386.SWP", false, true},     {"VMMHIBER.W9X", false, true},
      {"DOS DATA.SF", true, true},   {"HYBERN8", true, true},         {"PAGEFILE.SY", true, false},
      {"PAGEFILE", true, false},     {"pagefile.sys", true, false},   {"", true, false},
      {"ZZZ", true, false},          {"SWAPPER.DAT", false, false},   {"HIBERFIL.SYS", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(resizer::IsPageFile(c.name, c.inRoot), c.expected) << c.name;

  const unsigned short lower[] = {'p', 'a', 'g', 'e', 'f', 'i', 'l', 'e', '.', 's', 'y', 's', 0};
  EXPECT_TRUE(resizer::IsPageFile(lower, true));
  EXPECT_FALSE(resizer::IsPageFile(lower, false));
  const unsigned short wide[] = {'P', 0xC4, 'G', 'E', 0};
  EXPECT_FALSE(resizer::IsPageFile(wide, true));
  const unsigned short longer[] = {'P', 'A', 'G', 'E', 'F', 'I', 'L', 'E', '.', 'S', 'Y', 'S', 'X', 0};
  EXPECT_FALSE(resizer::IsPageFile(longer, true));
}

}  // namespace
