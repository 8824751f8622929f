// The boot code's text, checksum and ARC-path helpers, as tables.

#include "products/kiv/kiv_da/supp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace supp_test {

Common::WString W(const char16_t* text) { return Common::ToWString(text); }

TEST(Crc16, KnownValues) {
  struct Case {
    std::string data;
    unsigned short crc;
  };
  // CRC-16/XMODEM without its augmentation bits; "123456789" is the usual
  // check string of this register.
  const std::vector<Case> cases = {{"abc", 0x1EE4}, {"123456789", 0xBEEF}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(Crc16(c.data.data(), static_cast<unsigned int>(c.data.size())), c.crc) << c.data;
  EXPECT_EQ(Crc16(nullptr, 5), 0);
}

TEST(ArcPaths, ParseMultiTable) {
  struct Case {
    std::string path;
    const char* word;
    int expected;
  };
  const std::string arc = "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS";
  const std::vector<Case> cases = {
      {arc, "partition", 3},
      {arc, "rdisk", 0},
      {arc, "disk", 0},  // the word disk itself comes before rdisk
      {"multi(0)disk(2)rdisk(1)partition(3)\\W", "disk", 2},
      {"multi(0)disk(0)rdisk(7)partition(1)\\W", "RDISK", 7},
      {"C:\\WINDOWS", "partition", -1},
      {"multi(0)disk(0)rdisk(0)partition()\\W", "partition", 0},  // an empty number reads as 0
      {"multi(0)disk(0)rdisk(0)partition 1", "partition", -1},    // no '('
      {"multi(0)disk(0)rdisk(0)partition(1", "partition", -1},    // no ')'
      {"multi(0)disk(0)rdisk(0)partition", "partition", -1},      // nothing after the word
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMulti(c.path, c.word), c.expected) << c.path << " " << c.word;
  EXPECT_EQ(GetRdiskByMulti("multi(0)disk(0)rdisk(4)partition(2)\\X"), 4);
  EXPECT_EQ(GetPartitionByMulti("multi(0)disk(0)rdisk(4)partition(2)\\X"), 2);
}

TEST(ArcPaths, CheckMultiAndSystemDirectory) {
  EXPECT_TRUE(CheckMulti("multi(0)disk(0)rdisk(1)partition(1)\\WINNT"));
  EXPECT_FALSE(CheckMulti("multi(1)disk(0)rdisk(1)partition(1)\\WINNT"));
  EXPECT_FALSE(CheckMulti("scsi(0)disk(0)rdisk(0)partition(1)\\WINNT"));
  EXPECT_EQ(GetSysDirByMulti("multi(0)disk(0)rdisk(0)partition(1)\\WINNT"), W(u"WINNT"));
  EXPECT_EQ(GetSysDirByMulti("multi(0)disk(0)rdisk(0)partition(1)"), W(u""));
}

TEST(ArcPaths, SetMultiNumAndGenerate) {
  EXPECT_EQ(GenerateMulti(1, 2, W(u"WINDOWS")), "multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS");
  EXPECT_EQ(GenerateMulti(12, 345, W(u"")), "multi(0)disk(0)rdisk(12)partition(345)\\");
  // A plain substring search: "disk" also sets the number of "rdisk".
  std::string path = "multi(0)disk(0)rdisk(3)partition(1)\\W";
  SetMultiNum(path, "disk", 5);
  EXPECT_EQ(path, "multi(0)disk(5)rdisk(5)partition(1)\\W");
  // Longer and shorter numbers replace the old text between the parentheses.
  path = "multi(0)disk(0)rdisk(123)partition(1)\\W";
  SetMultiNum(path, "RDISK", 2);
  EXPECT_EQ(path, "multi(0)disk(0)rdisk(2)partition(1)\\W");
  path = "no words here";
  SetMultiNum(path, "rdisk", 2);
  EXPECT_EQ(path, "no words here");
  path = "rdisk(4";  // no ')': unchanged
  SetMultiNum(path, "rdisk", 2);
  EXPECT_EQ(path, "rdisk(4");
}

// The component of an entry's key, read and written in a radix: only the
// first occurrence, and only when it is a whole number.
TEST(ArcPaths, GetAndSetMultiNumInARadix) {
  struct GetCase {
    const char* path;
    const char* word;
    unsigned int radix;
    bool found;
    unsigned int number;
  };
  const std::vector<GetCase> gets = {
      {"multi(0)disk(0)rdisk(1)partition(2)\\windows", "rdisk", 10, true, 1},
      {"multi(0)disk(0)rdisk(1)partition(2)\\windows", "partition", 10, true, 2},
      {"signature(8b467c12)disk(0)rdisk(0)partition(1)\\windows", "signature", 16, true, 0x8b467c12},
      {"signature(8b467c12)disk(0)", "signature", 10, false, 77},  // no decimal number
      {"multi(0)disk(0)rdisk(0)partition()\\w", "partition", 10, false, 77},
      {"multi(0)disk(0)rdisk(0)partition(99999999999)\\w", "partition", 10, false, 77},  // above 32 bits
      {"c:\\", "rdisk", 10, false, 77},
      {"rdisk (1)", "rdisk", 10, false, 77},
  };
  for (const GetCase& c : gets) {
    unsigned int n = 77;
    EXPECT_EQ(GetMultiNum(c.path, c.word, c.radix, n), c.found) << c.path;
    EXPECT_EQ(n, c.number) << c.path;
  }
  struct SetCase {
    const char* path;
    const char* word;
    unsigned int radix;
    unsigned int number;
    bool set;
    const char* after;
  };
  const std::vector<SetCase> sets = {
      {"multi(0)disk(0)rdisk(0)partition(1)\\w", "partition", 10, 12, true, "multi(0)disk(0)rdisk(0)partition(12)\\w"},
      {"signature(8b467c12)disk(0)rdisk(0)partition(1)", "signature", 16, 0x1C, true,
       "signature(0000001C)disk(0)rdisk(0)partition(1)"},
      // The first occurrence only: "disk" does not reach into "rdisk".
      {"multi(0)disk(0)rdisk(3)partition(1)", "disk", 10, 5, true, "multi(0)disk(5)rdisk(3)partition(1)"},
      {"c:\\", "partition", 10, 2, false, "c:\\"},
  };
  for (const SetCase& c : sets) {
    std::string path = c.path;
    EXPECT_EQ(SetMultiNum(path, c.word, c.radix, c.number), c.set) << c.path;
    EXPECT_EQ(path, c.after);
  }
}

TEST(TextHelpers, Searches) {
  struct Case {
    const char* haystack;
    const char* needle;
    int expected;
  };
  const std::vector<Case> cases = {
      {"multi(0)disk(0)rdisk(0)", "RDISK", 15}, {"abc", "", 0}, {"", "", -1}, {"", "a", -1},
      {"abc", "abcd", -1},                      {"xyzABC", "abc", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(Stristr(c.haystack, c.needle), c.expected) << c.haystack << "/" << c.needle;

  const std::string block = "xxNTLDR";
  EXPECT_TRUE(Memstr(block.data(), "NTLDR", 7));  // the needle ends the block
  EXPECT_FALSE(Memstr(block.data(), "NTLDR", 6));
  EXPECT_FALSE(Memstr(block.data(), "ntldr", 7));  // exact bytes
  EXPECT_TRUE(Memstr(block.data(), "", 0));
  EXPECT_FALSE(Memstr("NT", "NTLDR", 2));
}

TEST(TextHelpers, Comparisons) {
  EXPECT_TRUE(CompareIgnoreCase(std::string("WinDir"), std::string("windir")));
  EXPECT_TRUE(CompareIgnoreCase(std::string("WinDir"), "WINDIR"));
  EXPECT_FALSE(CompareIgnoreCase(std::string("WinDir"), "WinDirs"));
  EXPECT_TRUE(CompareIgnoreCase(W(u"System32"), W(u"SYSTEM32")));

  const unsigned short nbsp[] = {'a', 0xA0, 'b', 0};
  const unsigned short space[] = {'a', ' ', 'b', 0};
  const unsigned short tab[] = {'a', '\t', 'b', 0};
  const unsigned short longer[] = {'a', ' ', 'b', 'c', 0};
  const unsigned short empty[] = {0};
  EXPECT_TRUE(CompareIgnoreSpace(nbsp, space));
  EXPECT_FALSE(CompareIgnoreSpace(space, tab));
  EXPECT_FALSE(CompareIgnoreSpace(space, longer));
  EXPECT_TRUE(CompareIgnoreSpace(empty, empty));

  EXPECT_EQ(Wcscmpi(L"Boot", L"bOOT"), 0);
  EXPECT_EQ(Wcscmpi(L"Boot", L"Boots"), 1);
  EXPECT_EQ(Wcscmpi(L"b", L"a"), 1);  // no ordering

  EXPECT_TRUE(IsAnsiString(""));
  EXPECT_TRUE(IsAnsiString("boot.ini"));
  EXPECT_FALSE(IsAnsiString("b\xC3\xA4"));
  const std::vector<unsigned char> zeros(512, 0);
  const unsigned char two[] = {1, 2};
  EXPECT_TRUE(IsAllBytesEqu(zeros.data(), 512));
  EXPECT_FALSE(IsAllBytesEqu(two, 2));
  EXPECT_TRUE(IsAllBytesEqu(two, 1));
  EXPECT_TRUE(IsAllBytesEqu(nullptr, 0));
  EXPECT_FALSE(CheckHardDiskBiosNum(0x7F));
  EXPECT_TRUE(CheckHardDiskBiosNum(0x80));
  EXPECT_TRUE(CheckHardDiskBiosNum(0xFF));
  EXPECT_FALSE(CheckHardDiskBiosNum(0x100));
}

TEST(TextHelpers, ConversionsAndEdits) {
  const unsigned short units[] = {'a', 0xE9, 'b', 0x0100, 'c'};
  EXPECT_EQ(GetAnsiByFileString(Common::WString(units, 5)), std::string("a\xE9" "b"));  // 0x0100 ends it
  EXPECT_EQ(GetAnsiByFileString(Common::WString(units, 5), true), std::string("a\xE9" "b"));
  EXPECT_EQ(GetFileStringByAnsi(std::string("a\xE9\0z", 4)), Common::WString(units, 2));

  EXPECT_TRUE(GetStrBool(W(u" 12abc")));
  EXPECT_FALSE(GetStrBool(W(u"0")));
  EXPECT_FALSE(GetStrBool(W(u"yes")));

  std::string name = "Microsoft Windows XP Professional";
  RemoveMicrosoftFromName(name);
  EXPECT_EQ(name, "Windows XP Professional");
  name = "Windows 10";
  RemoveMicrosoftFromName(name);
  EXPECT_EQ(name, "Windows 10");

  EXPECT_EQ(GetDummyFileName(W(u"boot.ini")), W(u"boot~.ini"));
  EXPECT_EQ(GetDummyFileName(W(u"a.b.c")), W(u"a.b~.c"));
  EXPECT_EQ(GetDummyFileName(W(u"ntldr")), W(u"ntldr~"));

  std::string quoted = "title=\"Windows XP\" /fastdetect";
  GetStringBetweenChars(quoted, '"');
  EXPECT_EQ(quoted, "Windows XP");
  std::string single = "a \" b";
  GetStringBetweenChars(single, '"');
  EXPECT_EQ(single, "a \" b");
  Common::WString wide = W(u"x'inner'y");
  GetStringBetweenChars(wide, u'\'');
  EXPECT_EQ(wide, W(u"inner"));
}

TEST(FormattedError, NarrowArgumentWidenedByteForByte) {
  const Common::Error error = kiv::MakeFormattedError(7, 0x390001, W(u"Cannot read {0} ({0})."), "boot\xE9.ini");
  EXPECT_EQ(error.GetCode(), 0x390001u);
  const unsigned short expected[] = {'C', 'a', 'n', 'n', 'o', 't', ' ', 'r', 'e', 'a', 'd', ' ', 'b', 'o', 'o', 't',
                                     0xE9, '.', 'i', 'n', 'i', ' ', '(', 'b', 'o', 'o', 't', 0xE9, '.', 'i', 'n', 'i',
                                     ')', '.'};
  EXPECT_EQ(error.GetText(), Common::WString(expected, sizeof(expected) / sizeof(expected[0])));
  EXPECT_EQ(kiv::MakeFormattedError(7, 0x390001, W(u"at {0}"), W(u"sda1")).GetText(), W(u"at sda1"));
}

}  // namespace
