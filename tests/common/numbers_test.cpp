#include "common/numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace numbers_test {

using WString = std::basic_string<unsigned short>;

WString Widen(const std::string& text) {
  WString out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::string Narrow(const WString& text) {
  std::string out;
  for (unsigned short u : text) out.push_back(static_cast<char>(u));
  return out;
}

constexpr unsigned long long kUntouched = 0xDEADBEEFull;

struct ParseCase {
  const char* text;
  unsigned char radix;
  bool ok;
  // The value after the call: the number on success, what was read so far
  // on failure, kUntouched when the call must not write it.
  unsigned long long value;
};

TEST(TextToNumber, TableForBothOverloads) {
  const std::vector<ParseCase> cases = {
      {"0", 10, true, 0},
      {"12345", 10, true, 12345},
      {"  42", 10, true, 42},
      {"42  ", 10, true, 42},
      {"  42  ", 10, true, 42},
      {"4 2", 10, false, 4},  // blank inside the number
      {"42 x", 10, false, 42},
      {"42x", 10, false, 42},
      {"", 10, false, kUntouched},
      {"   ", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {"0x1F", 10, true, 31},
      {"0X1f", 10, true, 31},
      {"  0xff  ", 10, true, 255},
      {"0x", 10, false, 0},
      {"0xg", 10, false, 0},
      {"1Fh", 10, true, 31},
      {"10H", 10, true, 16},
      {"ffh  ", 10, true, 255},
      {"10h x", 10, false, 16},
      {"h", 10, false, 0},
      {"1F", 10, false, 1},  // letters need the switch in radix 10
      {"1Fh", 16, false, 31},  // "h" is no suffix outside radix 10
      {"0x1F", 16, false, 0},  // nor "0x" a prefix
      {"1F", 16, true, 31},
      {"abcdef", 16, true, 0xABCDEF},
      {"ABCDEF", 16, true, 0xABCDEF},
      {"DeadBeef", 16, true, 0xDEADBEEF},
      {"1010", 2, true, 10},
      {"102", 2, false, 2},
      {"777", 8, true, 511},
      {"8", 8, false, 0},
      {"zz", 36, true, 35 * 36 + 35},
      {"Hh", 18, true, 17 * 18 + 17},
      {"18446744073709551615", 10, true, 18446744073709551615ull},
      {"18446744073709551616", 10, false, 1844674407370955161ull},
      {"FFFFFFFFFFFFFFFF", 16, true, 18446744073709551615ull},
      {"10000000000000000", 16, false, 0x1000000000000000ull},
      {"0xFFFFFFFFFFFFFFFF", 10, true, 18446744073709551615ull},
      {"00000000000000000000000001", 10, true, 1},  // leading zeros do not overflow
      {"\t1", 10, false, 0},  // only 0x20 counts as a blank
      {"5", 1, false, kUntouched},
      {"5", 37, false, kUntouched},
  };
  for (const auto& c : cases) {
    unsigned long long narrowValue = kUntouched;
    EXPECT_EQ(TextToNumber(narrowValue, c.text, c.radix), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(narrowValue, c.value) << '"' << c.text << '"';
    unsigned long long wideValue = kUntouched;
    const WString wide = Widen(c.text);
    EXPECT_EQ(TextToNumber(wideValue, wide.c_str(), c.radix), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(wideValue, c.value) << '"' << c.text << '"';
  }
}

TEST(TextToNumber, NullAndNonAsciiUnits) {
  unsigned long long value = kUntouched;
  EXPECT_FALSE(TextToNumber(value, static_cast<const char*>(nullptr), 10));
  EXPECT_FALSE(TextToNumber(value, static_cast<const unsigned short*>(nullptr), 10));
  EXPECT_EQ(value, kUntouched);
  // A full-width digit or a unit whose low byte is a digit is no digit.
  const unsigned short fullWidth[] = {0xFF11, 0};
  const unsigned short lowByteDigit[] = {0x131, 0};
  EXPECT_FALSE(TextToNumber(value, fullWidth, 10));
  EXPECT_FALSE(TextToNumber(value, lowByteDigit, 10));
}

struct DecimalCase {
  unsigned long long value;
  unsigned char flags;
  // Expected text per width (16-, 32-, 64-bit); the terminator is checked
  // separately.
  const char* text16;
  const char* text32;
  const char* text64;
};

TEST(NumberToText, FlagTablePerOverload) {
  const std::vector<DecimalCase> cases = {
      {0, 4, "0", "0", "0"},
      {12, 4, "12", "12", "12"},
      {65535, 4, "65535", "65535", "65535"},
      {12, 5, "   12", "        12", "                  12"},
      {12, 6, "12   ", "12        ", "12                  "},
      {0, 1, "    0", "         0", "                   0"},
      {12, 0, "12", "12", "12"},
  };
  for (const auto& c : cases) {
    const bool terminated = (c.flags & kNumberTerminate) != 0;
    {
      unsigned short buffer[32];
      for (auto& u : buffer) u = '#';
      unsigned short* end =
          NumberToText(buffer, static_cast<unsigned short>(c.value), c.flags);
      EXPECT_EQ(Narrow(WString(buffer, end)), c.text16) << c.value << '/' << int(c.flags);
      EXPECT_EQ(*end, terminated ? 0 : '#');
    }
    {
      unsigned short buffer[32];
      for (auto& u : buffer) u = '#';
      unsigned short* end = NumberToText(buffer, static_cast<unsigned int>(c.value), c.flags);
      EXPECT_EQ(Narrow(WString(buffer, end)), c.text32) << c.value << '/' << int(c.flags);
      EXPECT_EQ(*end, terminated ? 0 : '#');
    }
    {
      unsigned short buffer[32];
      for (auto& u : buffer) u = '#';
      unsigned short* end = NumberToText(buffer, c.value, c.flags);
      EXPECT_EQ(Narrow(WString(buffer, end)), c.text64) << c.value << '/' << int(c.flags);
      EXPECT_EQ(*end, terminated ? 0 : '#');
      unsigned short viaLong[32];
      unsigned short* endLong =
          NumberToText(viaLong, static_cast<unsigned long>(c.value), c.flags);
      EXPECT_EQ(WString(viaLong, endLong), WString(buffer, end));
    }
    {
      char buffer[32];
      for (auto& b : buffer) b = '#';
      char* end = NumberToText(buffer, static_cast<unsigned int>(c.value), c.flags);
      EXPECT_EQ(std::string(buffer, end), c.text32) << c.value << '/' << int(c.flags);
      EXPECT_EQ(*end, terminated ? 0 : '#');
      char* end64 = NumberToText(buffer, c.value, c.flags);
      EXPECT_EQ(std::string(buffer, end64), c.text64) << c.value << '/' << int(c.flags);
    }
  }
  // The largest values fill the widths exactly.
  unsigned short buffer[24];
  NumberToText(buffer, 18446744073709551615ull, 5);
  EXPECT_EQ(Narrow(WString(buffer)), "18446744073709551615");
  NumberToText(buffer, 4294967295u, 5);
  EXPECT_EQ(Narrow(WString(buffer)), "4294967295");

  EXPECT_EQ(Common::NumberToText(0, 4), Widen("0"));
  EXPECT_EQ(Common::NumberToText(12, 4), Widen("12"));
  EXPECT_EQ(Common::NumberToText(12, 1), Widen("                  12"));
}

struct HexCase {
  unsigned char flags;
  const char* text8;   // value 0xA5
  const char* text16;  // value 0x1F2E
  const char* text32;  // value 0x00AB12CD
};

TEST(HexNumberToText, FlagTablePerOverload) {
  const std::vector<HexCase> cases = {
      {0, "A5", "1F2E", "00AB12CD"},
      {4, "A5", "1F2E", "00AB12CD"},
      {0x20 | 4, "0xA5", "0x1F2E", "0x00AB12CD"},
      {0x40 | 4, "0A5h", "01F2Eh", "000AB12CDh"},
      {0x30 | 4, "0XA5", "0X1F2E", "0X00AB12CD"},
      {0x50 | 4, "0A5H", "01F2EH", "000AB12CDH"},
      {0x60 | 4, "0xA5h", "0x1F2Eh", "0x00AB12CDh"},
      {0x10 | 4, "A5", "1F2E", "00AB12CD"},
  };
  for (const auto& c : cases) {
    const bool terminated = (c.flags & kNumberTerminate) != 0;
    char b8[16];
    for (auto& b : b8) b = '#';
    char* e8 = HexNumberToText(b8, static_cast<unsigned char>(0xA5), c.flags);
    EXPECT_EQ(std::string(b8, e8), c.text8) << int(c.flags);
    EXPECT_EQ(*e8, terminated ? 0 : '#');

    unsigned short b16[16];
    for (auto& u : b16) u = '#';
    unsigned short* e16 = HexNumberToText(b16, static_cast<unsigned short>(0x1F2E), c.flags);
    EXPECT_EQ(Narrow(WString(b16, e16)), c.text16) << int(c.flags);
    EXPECT_EQ(*e16, terminated ? 0 : '#');

    unsigned short w32[16];
    for (auto& u : w32) u = '#';
    unsigned short* ew32 = HexNumberToText(w32, 0x00AB12CDu, c.flags);
    EXPECT_EQ(Narrow(WString(w32, ew32)), c.text32) << int(c.flags);
    EXPECT_EQ(*ew32, terminated ? 0 : '#');

    char n32[16];
    for (auto& b : n32) b = '#';
    char* en32 = HexNumberToText(n32, 0x00AB12CDu, c.flags);
    EXPECT_EQ(std::string(n32, en32), c.text32) << int(c.flags);
    EXPECT_EQ(*en32, terminated ? 0 : '#');
  }
  // Flags 2 on the 8-bit value: the two digits and nothing else.
  char b8[8] = "#######";
  char* end = HexNumberToText(b8, static_cast<unsigned char>(0x0B), 2);
  EXPECT_EQ(end, b8 + 2);
  EXPECT_EQ(std::string(b8, 3), "0B#");
  end = HexNumberToText(b8, static_cast<unsigned char>(0x0B), 2 | 0x20 | 4);
  EXPECT_EQ(std::string(b8, 3), "0B#");
}

}  // namespace
