// Stored identifiers: items, hexadecimal words with the sscanf counting
// rules, emulated names and the kind of computer.

#include <gtest/gtest.h>

#include <string>

#include "da_api/strid.h"

namespace strid_test {

std::u16string U(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

const unsigned short* P(const std::u16string& s) { return reinterpret_cast<const unsigned short*>(s.c_str()); }

TEST(Strid, Items) {
  struct Case {
    const char* strid;
    unsigned int n;
    const char* item;  // null: none
    bool more;
  } cases[] = {
      {"\\local\\hd_sign(1A2B3C4D)", 1, "local", true},
      {"\\local\\hd_sign(1A2B3C4D)", 2, "hd_sign(1A2B3C4D)", false},
      {"\\local\\hd_sign(1A2B3C4D)", 3, nullptr, false},
      {"\\local\\hd_sign(1A2B3C4D)", 0, nullptr, false},
      {"\\LOCAL\\HD_Sign(ABcd)", 2, "hd_sign(ABcd)", false},
      {"\\Comp_Emu(My(Deep)Name)X", 1, "comp_emu(My(Deep)Name)x", false},
      {"\\A)B(C", 1, "a)b(c", false},  // a closing parenthesis first opens nothing
      {"\\\\x", 1, "", true},
      {"\\", 1, "", false},
      {"local", 1, nullptr, false},
      {"", 1, nullptr, false},
  };
  for (const Case& c : cases) {
    const std::u16string s = U(c.strid);
    bool more = !c.more;
    auto item = GetStridItem(P(s), c.n, more);
    if (!c.item) {
      EXPECT_EQ(item, nullptr) << c.strid << " " << c.n;
    } else {
      ASSERT_NE(item, nullptr) << c.strid << " " << c.n;
      EXPECT_STREQ(item.get(), c.item) << c.strid << " " << c.n;
    }
    EXPECT_EQ(more, c.more) << c.strid << " " << c.n;
  }
  bool more = true;
  EXPECT_EQ(GetStridItem(nullptr, 1, more), nullptr);
  EXPECT_FALSE(more);
  // Each unit gives its low byte.
  const std::u16string wide = {u'\\', static_cast<char16_t>(0x0141), u'x'};
  auto item = GetStridItem(P(wide), 1, more);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(item[0]), 0x41 + 0x20);  // 'A' lower-cased
}

TEST(Strid, Sernums) {
  struct Case {
    const char* text;
    const char* suffix;
    bool ok;
    unsigned int length;
    unsigned int words[4];
    unsigned int extra;
  } cases[] = {
      {"archpit(0123456789ABCDEF)", nullptr, true, 8, {0x01234567, 0x89ABCDEF}, 0},
      {"archpit(0123456789abcdef0123456789ABCDEF)", nullptr, true, 16,
       {0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF}, 0},
      // 24 digits: the 12-byte form is never tried, the 8-byte form reads its
      // two words and stops there.
      {"archpit(0123456789ABCDEF01234567)", nullptr, true, 8, {0x01234567, 0x89ABCDEF}, 0},
      {"archpit(1A2B3C4D)", nullptr, true, 4, {0x1A2B3C4D}, 0},
      {"archpit(12)", nullptr, true, 4, {0x12}, 0},
      // Blanks before a number are skipped, as sscanf does; elsewhere not.
      {"archpit(  1A2B3C4D 55667788)", nullptr, true, 8, {0x1A2B3C4D, 0x55667788}, 0},
      {"archpit (1A2B3C4D)", nullptr, false, 0, {}, 0},
      {" archpit(1A2B3C4D)", nullptr, false, 0, {}, 0},
      {"archpit()", nullptr, false, 0, {}, 0},
      {"archpit(xyz)", nullptr, false, 0, {}, 0},
      {"archpi(1234)", nullptr, false, 0, {}, 0},
      {"", nullptr, false, 0, {}, 0},
      // The number after a suffix.
      {"hd_sign(1A2B3C4D)part(3)", "part", true, 4, {0x1A2B3C4D}, 3},
      {"hd_sign(1A2B3C4D)part( 42)", "part", true, 4, {0x1A2B3C4D}, 42},
      {"hd_sign(0123456789ABCDEF)part(7)", "part", true, 8, {0x01234567, 0x89ABCDEF}, 7},
      {"hd_sign(1A2B3C4D)", "part", true, 4, {0x1A2B3C4D}, 0},
      {"hd_sign(1A2B3C4D)part()", "part", true, 4, {0x1A2B3C4D}, 0},
      {"hd_sign(1A2B3C4D)part(99999999999)", "part", true, 4, {0x1A2B3C4D}, 0},
  };
  for (const Case& c : cases) {
    unsigned int length = 77;
    unsigned int words[4] = {};
    unsigned int extra = 55;
    const char* prefix = c.suffix ? "hd_sign" : "archpit";
    EXPECT_EQ(ScanSernum(c.text, prefix, length, words, c.suffix, &extra), c.ok) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
    if (!c.ok) continue;
    for (unsigned int i = 0; i < c.length / 4; ++i) EXPECT_EQ(words[i], c.words[i]) << c.text << " " << i;
    EXPECT_EQ(extra, c.extra) << c.text;
  }
  unsigned int length = 5;
  unsigned int words[4];
  EXPECT_FALSE(ScanSernum(nullptr, "archpit", length, words));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(ScanSernum("archpit(12)", nullptr, length, words));
  EXPECT_FALSE(ScanSernum("archpit(12)", "archpit", length, nullptr));
  // Without a place for the number, the suffix form still matches.
  EXPECT_TRUE(ScanSernum("hd_sign(12)part(3)", "hd_sign", length, words, "part", nullptr));
}

TEST(Strid, EmulatedNamesAndComputerKinds) {
  std::string out = "kept";
  EXPECT_TRUE(ScanEmulatedID("comp_emu(vm-01)", "comp_emu", out));
  EXPECT_EQ(out, "vm-01");
  EXPECT_TRUE(ScanEmulatedID("comp_emu()", "comp_emu", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ScanEmulatedID("comp_emu(a)b)", "comp_emu", out));
  EXPECT_EQ(out, "a");
  out = "kept";
  EXPECT_FALSE(ScanEmulatedID("comp_emu", "comp_emu", out));
  EXPECT_FALSE(ScanEmulatedID("comp_emu(open", "comp_emu", out));
  EXPECT_FALSE(ScanEmulatedID("comp_emux(a)", "comp_emu", out));
  EXPECT_FALSE(ScanEmulatedID(nullptr, "comp_emu", out));
  EXPECT_EQ(out, "kept");

  struct Case {
    const char* strid;
    StridComputerType type;
  } cases[] = {
      {"\\local", kStridComputerLocal},
      {"\\Local\\hd_sign(1A2B3C4D)", kStridComputerLocal},
      {"\\localx", kStridComputerNone},
      {"\\archpit(0123456789ABCDEF)\\hd_sign(1)", kStridComputerArchive},
      {"\\ARCHPIT(0123456789ABCDEF)", kStridComputerArchive},
      {"\\archpit()", kStridComputerNone},
      {"\\comp_emu()", kStridComputerEmulated},
      {"\\comp_emu(Host Disk)\\x", kStridComputerEmulated},
      {"\\comp_emu", kStridComputerNone},
      {"local", kStridComputerNone},
      {"", kStridComputerNone},
  };
  for (const Case& c : cases) EXPECT_EQ(GetStridComputerType(P(U(c.strid))), c.type) << c.strid;
  EXPECT_EQ(GetStridComputerType(nullptr), kStridComputerNone);
}

}  // namespace
