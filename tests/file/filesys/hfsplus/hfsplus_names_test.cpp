#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_name.h"
#include "file/filesys/hfsplus/hfsplus_names.h"
#include "testing/thrown_code.h"

namespace hfsplus_names_test {

using hfsplus::BlockArea;
using hfsplus::HFSPlusDates;
using hfsplus::HFSPlusString;
using hfsplus::HostString;
using hfsplus::SectorArea;

HostString Host(const std::u16string& s) { return HostString(s.begin(), s.end()); }

std::vector<unsigned short> UnitsOf(const HFSPlusString& name) {
  std::vector<unsigned short> out;
  for (unsigned int i = 0; i < name.Length(); ++i) out.push_back(name.Record().unicode[i].Get());
  return out;
}

using Testing::CodeOf;

TEST(HfsEngineAreas, EmptinessLengthsJoinsAndChops) {
  // Block areas: (0, 0) is the empty area.
  EXPECT_TRUE(BlockArea(0, 0).IsEmpty());
  EXPECT_EQ(BlockArea(0, 0).Length(), 0u);
  EXPECT_EQ(BlockArea(5, 9).Length(), 5u);
  // Sector areas: [0, 0] is sector 0, one sector long; only the default is empty.
  EXPECT_FALSE(SectorArea(0, 0).IsEmpty());
  EXPECT_EQ(SectorArea(0, 0).Length(), 1u);
  EXPECT_TRUE(SectorArea().IsEmpty());
  EXPECT_NE(SectorArea(0, 0), SectorArea());
  EXPECT_EQ(SectorArea(0, 0).JoinedWith(SectorArea(1, 7)), SectorArea(0, 7));
  EXPECT_EQ(SectorArea().JoinedWith(SectorArea(0, 0)), SectorArea(0, 0));
  SectorArea first(0, 0);
  EXPECT_EQ(first.ChopInTwoPartsByLength(1), SectorArea(0, 0));
  EXPECT_TRUE(first.IsEmpty());

  // Only two well-formed areas where the second begins right after the
  // first ends join; either may be empty.
  struct Join {
    BlockArea a, b;
    std::optional<BlockArea> sum;
  };
  for (const Join& j : std::vector<Join>{{{10, 19}, {20, 29}, BlockArea(10, 29)},
                                         {{}, {20, 29}, BlockArea(20, 29)},
                                         {{10, 19}, {}, BlockArea(10, 19)},
                                         {{10, 19}, {21, 29}, std::nullopt},
                                         {{10, 19}, {15, 29}, std::nullopt},
                                         {{19, 10}, {20, 29}, std::nullopt},
                                         {{10, 19}, {20, 18}, std::nullopt}}) {
    EXPECT_EQ(j.a.JoinedWith(j.b), j.sum) << j.a.First() << " " << j.b.First();
  }

  struct Chop {
    BlockArea area;
    unsigned int n;
    BlockArea front, rest;
  };
  for (const Chop& c : std::vector<Chop>{{{10, 19}, 3, {10, 12}, {13, 19}},
                                         {{10, 19}, 10, {10, 19}, {}},
                                         {{10, 19}, 50, {10, 19}, {}},
                                         {{}, 4, {}, {}},
                                         // A cut of 0 is the zero-length area at the first block.
                                         {{10, 19}, 0, {10, 9}, {10, 19}}}) {
    BlockArea area = c.area;
    EXPECT_EQ(area.ChopInTwoPartsByLength(c.n), c.front);
    EXPECT_EQ(area, c.rest);
  }
  // Sets order by first, then by length.
  EXPECT_LT(BlockArea(5, 6), BlockArea(5, 9));
  EXPECT_LT(BlockArea(5, 9), BlockArea(6, 6));
  // A block two areas end and begin on is shared by both.
  EXPECT_EQ(BlockArea(10, 20).IntersectionWith(BlockArea(20, 30), hfsplus::AreaTouch::kShared), BlockArea(20, 20));
  EXPECT_TRUE(BlockArea(10, 19).IntersectionWith(BlockArea(20, 30), hfsplus::AreaTouch::kShared).IsEmpty());
}

TEST(HfsEngineNames, ReservedNames) {
  const HostString privateName = Host(u"HFS+ Private Data");
  HFSPlusString name(privateName);
  ASSERT_EQ(name.Length(), 21u);
  for (unsigned int i = 0; i < 4; ++i) EXPECT_EQ(name.Record().unicode[i].Get(), 0u);
  EXPECT_TRUE(HFSPlusString::IsPrivateDataDirName(name.Record()));
  EXPECT_EQ(name.ToHost(), privateName);
  HFSPlusString made;
  made.PrivateDataDirName();
  EXPECT_EQ(made, name);

  // 21 units whose first four are not all 0: an ordinary name.
  hfsplus::tHFSUniStr255 record = name.Record();
  record.unicode[2].Set('x');
  EXPECT_FALSE(HFSPlusString::IsPrivateDataDirName(record));
  EXPECT_EQ(HFSPlusString(record).ToHost().size(), 21u);

  for (const std::u16string& s : {std::u16string(u"H"), std::u16string(u"HFS+"), std::u16string()}) {
    const HFSPlusString ordinary{Host(s)};
    EXPECT_EQ(ordinary.Length(), s.size());
    EXPECT_FALSE(HFSPlusString::IsHiddenSystemName(Host(s), 2));
  }
  EXPECT_TRUE(HFSPlusString::IsHiddenSystemName(Host(u".journal"), 2));
  EXPECT_TRUE(HFSPlusString::IsHiddenSystemName(Host(u".journal_info_block"), 2));
  EXPECT_FALSE(HFSPlusString::IsHiddenSystemName(Host(u".journal"), 17));
  EXPECT_TRUE(HFSPlusString::IsHiddenSystemName(privateName, 17));
  EXPECT_TRUE(HFSPlusString::IsNameReservedForSystem(Host(u".")));
  EXPECT_TRUE(HFSPlusString::IsNameReservedForSystem(Host(u"..")));
  EXPECT_FALSE(HFSPlusString::IsNameReservedForSystem(Host(u"...")));

  struct Node {
    unsigned int number;
    std::u16string text;
  };
  for (const Node& n : std::vector<Node>{{0, u"iNode0"}, {7, u"iNode7"}, {4294967295u, u"iNode4294967295"}}) {
    HFSPlusString inode;
    inode.IndirectNodeFileName(n.number);
    EXPECT_EQ(inode.Length(), n.text.size());
    EXPECT_EQ(inode.ToHost(), Host(n.text));
  }
  hfsplus::tHFSUniStr255 digits{};
  EXPECT_EQ(CodeOf([&] { HFSPlusString::ConvertNumberToUnicodeString(1, digits, 255); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { HFSPlusString::ConvertNumberToUnicodeString(123, digits, 253); }), 0x4000Du);
  EXPECT_EQ(HFSPlusString::ConvertNumberToUnicodeString(12, digits, 253), 2u);
}

TEST(HfsEngineNames, AppendsEqualityAndDamage) {
  HFSPlusString a{HostString(56, 'a')};
  EXPECT_EQ(CodeOf([&] { a += HostString(200, 'b'); }), 0x4000Eu);
  EXPECT_EQ(a.Length(), 56u);
  HFSPlusString b{HostString(55, 'a')};
  b += HostString(200, 'b');
  EXPECT_EQ(b.Length(), 255u);
  EXPECT_EQ(CodeOf([&] { b += hfsplus::tHFSUniStr255{}; }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { b.ConvertFrom(Host(u"x"), 3); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { (void)b[255]; }), 0x4000Du);
  EXPECT_EQ(b[254]->Get(), 'b');

  HFSPlusString x{Host(u"abcd")};
  HFSPlusString y{Host(u"abce")};
  EXPECT_NE(x, y);
  x += y.Record();
  EXPECT_EQ(x.ToHost(), Host(u"abcdabce"));

  // Lengths from disk above what the record or key holds are damage.
  hfsplus::tHFSUniStr255 record{};
  record.length.Set(256);
  EXPECT_EQ(CodeOf([&] { HFSPlusString n(record); }), 0x4000Du);
  HFSPlusString kept{Host(u"kept")};
  EXPECT_EQ(CodeOf([&] { kept = record; }), 0x4000Du);
  EXPECT_EQ(kept.ToHost(), Host(u"kept"));
  record.length.Set(0xFFFF);
  EXPECT_EQ(CodeOf([&] { HFSPlusString n(record); }), 0x4000Du);
  hfsplus::tHFSPlusAttributeKey key{};
  key.attrNameLen.Set(128);
  EXPECT_EQ(CodeOf([&] { HFSPlusString n(key); }), 0x4000Du);
  key.attrNameLen.Set(127);
  for (unsigned int i = 0; i < 127; ++i) key.attrName[i].Set('q');
  EXPECT_EQ(HFSPlusString(key).Length(), 127u);
}

// Catalog names from the host are decomposed as HFS+ stores them; names
// taken as given, and the names read back, are not changed.
TEST(HfsEngineNames, HostNamesAreDecomposed) {
  struct Case {
    std::u16string host;
    std::vector<unsigned short> stored;
  };
  for (const Case& c : std::vector<Case>{
           {u"\u00E9", {0x0065, 0x0301}},
           {u"\u00C5", {0x0041, 0x030A}},
           {u"\uD55C", {0x1112, 0x1161, 0x11AB}},
           {u"Caf\u00E9.txt", {'C', 'a', 'f', 'e', 0x0301, '.', 't', 'x', 't'}},
           {u"\u1E69", {0x0073, 0x0323, 0x0307}},
           {u"plain", {'p', 'l', 'a', 'i', 'n'}},
           // Kept: the symbol and punctuation blocks, CJK compatibility ideographs...
           {u"\u2126\u212B", {0x2126, 0x212B}},
           {u"\uF900", {0xF900}},
           {u"\U0002F800", {0xD87E, 0xDC00}},
           // ...and characters Unicode assigned after 3.2.
           {u"\u1B06", {0x1B06}},
       }) {
    const HFSPlusString name{Host(c.host)};
    EXPECT_EQ(UnitsOf(name), c.stored);
    // The stored units come back unchanged.
    EXPECT_EQ(name.ToHost(), HostString(c.stored.begin(), c.stored.end()));
  }
  const HFSPlusString attribute(Host(u"caf\u00E9"), HFSPlusString::Form::kAsGiven);
  EXPECT_EQ(UnitsOf(attribute), (std::vector<unsigned short>{'c', 'a', 'f', 0x00E9}));
  // 200 composed letters are 400 units decomposed: too long.
  EXPECT_EQ(CodeOf([] { HFSPlusString n{HostString(200, 0x00E9)}; }), 0x4000Eu);
}

TEST(HfsEngineDates, EpochAndConversions) {
  EXPECT_EQ(HFSPlusDates::kEpochDifference, 2082844800u);
  struct ToSystem {
    std::uint32_t date;
    long long ms;
  };
  for (const ToSystem& t : std::vector<ToSystem>{{0, -2082844800LL * 1000},
                                                 {2082844800u, 0},
                                                 {2082844801u, 1000},
                                                 {0xFFFFFFFFu, (0xFFFFFFFFLL - 2082844800LL) * 1000}})
    EXPECT_EQ(HFSPlusDates::GMT(t.date), t.ms) << t.date;
  struct ToHfs {
    long long ms;
    std::uint32_t date;
  };
  for (const ToHfs& t : std::vector<ToHfs>{{-1000, 2082844799u}, {0, 2082844800u}, {1999, 2082844801u},
                                           {-2082844800LL * 1000, 0}})
    EXPECT_EQ(HFSPlusDates::ConvertToGMT(t.ms), t.date) << t.ms;
  // Local forms: the bias is UTC minus local time (east of Greenwich negative).
  const long long bias = -3600 * 1000;
  EXPECT_EQ(HFSPlusDates::ConvertToLocalTime(0, bias), 2082844800u + 3600);
  EXPECT_EQ(HFSPlusDates::LocalTime(2082844800u + 3600, bias), 0);
  const std::uint32_t now = HFSPlusDates::CurrentGMT();
  EXPECT_GT(now, 2082844800u + 1700000000u);
}

// An attribute name's bytes: UTF-8 for a whole name (a pair as one 4-byte
// character), an escaped byte as that byte, and half a pair (high or low,
// at either end or inside) as its own three bytes, so that names that
// differ only in such a unit never meet in one.
TEST(HfsAttributeNameBytes, EveryStoredNameKeepsBytesOfItsOwn) {
  const struct {
    std::vector<unsigned short> units;
    std::string bytes;
  } cases[] = {
      {{'u', 's', 'e', 'r', '.', 'a'}, "user.a"},
      {{'n', 0xE9}, "n\xC3\xA9"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{'x', 0xF8E9}, "x\xE9"},
      {{'a', 0xD800}, "a\xED\xA0\x80"},
      {{'a', 0xDBFF}, "a\xED\xAF\xBF"},
      {{0xDC00, 'b'}, "\xED\xB0\x80" "b"},
      {{'a', 0xD800, 'b', 0xDFFF}, "a\xED\xA0\x80" "b\xED\xBF\xBF"},
      {{0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},
      {{0xD83D, 0xD83D, 0xDE00}, "\xED\xA0\xBD\xF0\x9F\x98\x80"},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    const HostString name(c.units.begin(), c.units.end());
    const std::string bytes = hfsplus::AttributeNameBytes(name);
    EXPECT_EQ(bytes, c.bytes) << c.bytes;
    // Read back by the local scheme and written again, the bytes are the same.
    const HostString local = FileNameFromUtf8(bytes.data(), bytes.size());
    std::string again;
    EXPECT_TRUE(FileNameToUtf8(local.data(), local.size(), again)) << c.bytes;
    EXPECT_EQ(again, bytes);
    for (const std::string& other : seen) EXPECT_NE(bytes, other);
    seen.push_back(bytes);
  }
}

}  // namespace
