#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "common/fs_formats/hfsplus_format.h"

namespace hfsplus_names_test {

// A name as big-endian units.
std::vector<unsigned short> Be(const std::u16string& text) {
  std::vector<unsigned short> out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    Common::StoreBE16(reinterpret_cast<unsigned char*>(&out[i]), static_cast<std::uint16_t>(text[i]));
  return out;
}

int Folded(const std::u16string& a, const std::u16string& b) {
  const auto ua = Be(a);
  const auto ub = Be(b);
  return resizer::hfsplus::CompareCaseInsensitive(ua.data(), static_cast<unsigned short>(ua.size()), ub.data(),
                                                  static_cast<unsigned short>(ub.size()));
}

int Binary(const std::u16string& a, const std::u16string& b) {
  const auto ua = Be(a);
  const auto ub = Be(b);
  return resizer::hfsplus::CompareCaseSensitive(ua.data(), static_cast<unsigned short>(ua.size()), ub.data(),
                                                static_cast<unsigned short>(ub.size()));
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(HfsNames, FoldedOrder) {
  struct Case {
    std::u16string a, b;
    int order;
  } cases[] = {
      {u"abc", u"ABC", 0},
      {u"abc", u"abd", -1},
      {u"ab", u"abc", -1},
      {u"Ärger", u"ärger", 0},          // Latin-1 folds
      {u"Яблоко", u"яблоко", 0},        // Cyrillic folds
      {u"Ёж", u"ёж", 0},
      {u"я", u"Я", 0},
      {u"Я", u"а", 1},                  // after folding: я (U+044F) > а (U+0430)
      {u"ΩMEGA", u"ωmega", 0},          // Greek
      {u"\uFF21", u"\uFF41", 0},        // full-width A and a
      {u"a\uFEFFb", u"ab", 0},          // the byte-order mark is ignored
      {u"a\u200Db", u"ab", 0},          // so are joiners and marks
      {u"a\u202Ab", u"ab", 0},
      {u"a\u206Fb", u"ab", 0},
      {u"a\uFE00b", u"ab", 1},          // the rest of page FE is not
      {std::u16string(u"a\u0000", 2), u"az", 1},  // U+0000 sorts last
      {std::u16string(u"a\u0000", 2), u"a\uFFFE", 1},
      {u"Bob", u"alice", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(Folded(c.a, c.b)), c.order) << std::string(c.a.begin(), c.a.end());
}

TEST(HfsNames, BinaryOrder) {
  EXPECT_LT(Binary(u"B", u"a"), 0);
  EXPECT_LT(Binary(u"Bob", u"alice"), 0);
  EXPECT_LT(Binary(u"Carol", u"alice"), 0);
  EXPECT_LT(Binary(u"Zeta", u"zeta"), 0);
  EXPECT_LT(Binary(u"ab", u"abc"), 0);
  EXPECT_EQ(Binary(u"abc", u"abc"), 0);
  EXPECT_GT(Binary(u"\uFEFF", u"a"), 0);
}

TEST(HfsNames, KeyOrders) {
  using P = resizer::HFSPlusProcessor;
  auto extent = [](unsigned int file, unsigned char fork, unsigned int start) {
    hfsplus::tHFSPlusExtentKey k{};
    k.keyLength.Set(10);
    k.fileID.Set(file);
    k.forkType = fork;
    k.startBlock.Set(start);
    return k;
  };
  EXPECT_LT(P::ExtentKeyCompare(extent(6, 0xFF, 0), extent(7, 0, 0)), 0);
  EXPECT_LT(P::ExtentKeyCompare(extent(6, 0, 9), extent(6, 0xFF, 0)), 0);
  EXPECT_LT(P::ExtentKeyCompare(extent(6, 0, 8), extent(6, 0, 0x80000000)), 0);
  EXPECT_EQ(P::ExtentKeyCompare(extent(6, 0, 8), extent(6, 0, 8)), 0);

  auto catalog = [](unsigned int parent, const std::u16string& name) {
    hfsplus::tHFSPlusCatalogKey k{};
    k.keyLength.Set(static_cast<std::uint16_t>(6 + 2 * name.size()));
    k.parentID.Set(parent);
    k.nodeName.length.Set(static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) k.nodeName.unicode[i].Set(static_cast<std::uint16_t>(name[i]));
    return k;
  };
  EXPECT_LT(P::CatalogKeyCompareCaseInsensitive(catalog(1, u"z"), catalog(2, u"a")), 0);
  EXPECT_LT(P::CatalogKeyCompareCaseInsensitive(catalog(2, u""), catalog(2, u"a")), 0);  // the thread first
  EXPECT_EQ(P::CatalogKeyCompareCaseInsensitive(catalog(2, u"ZETA"), catalog(2, u"zeta")), 0);
  EXPECT_LT(P::CatalogKeyCompareCaseSensitive(catalog(2, u"Zeta"), catalog(2, u"zeta")), 0);
  // A name length beyond what the key holds is cut to the key.
  auto longer = catalog(2, u"ab");
  longer.nodeName.length.Set(200);
  EXPECT_EQ(P::CatalogKeyCompareCaseSensitive(longer, catalog(2, u"ab")), 0);

  auto attribute = [](unsigned int file, const std::u16string& name, unsigned int start) {
    hfsplus::tHFSPlusAttributeKey k{};
    k.keyLength.Set(static_cast<std::uint16_t>(12 + 2 * name.size()));
    k.fileID.Set(file);
    k.startBlock.Set(start);
    k.attrNameLen.Set(static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) k.attrName[i].Set(static_cast<std::uint16_t>(name[i]));
    return k;
  };
  EXPECT_LT(P::AttributeKeyCompare(attribute(16, u"z", 0), attribute(17, u"a", 0)), 0);
  EXPECT_LT(P::AttributeKeyCompare(attribute(16, u"B", 5), attribute(16, u"a", 0)), 0);
  EXPECT_LT(P::AttributeKeyCompare(attribute(16, u"a", 0), attribute(16, u"a", 1)), 0);

  auto hot = [](unsigned int temperature, unsigned int file, unsigned char fork) {
    hfsplus::tHFSXHotFileKey k{};
    k.keyLength.Set(10);
    k.temperature.Set(temperature);
    k.fileID.Set(file);
    k.forkType = fork;
    return k;
  };
  EXPECT_LT(resizer::HFSXProcessor::HotKeyCompare(hot(5, 99, 0), hot(6, 1, 0)), 0);
  EXPECT_LT(resizer::HFSXProcessor::HotKeyCompare(hot(5, 1, 0xFF), hot(5, 2, 0)), 0);
  EXPECT_LT(resizer::HFSXProcessor::HotKeyCompare(hot(5, 1, 0), hot(5, 1, 0xFF)), 0);
  EXPECT_LT(resizer::HFSXProcessor::HotKeyCompare(hot(5, 1, 0), hot(0xFFFFFFFF, 1, 0)), 0);
}

std::u16string Decode(const std::vector<unsigned short>& be, unsigned int length) {
  std::u16string out;
  for (unsigned int i = 0; i < length; ++i)
    out += static_cast<char16_t>(Common::LoadBE16(reinterpret_cast<const unsigned char*>(&be[i])));
  return out;
}

TEST(HfsNames, Utf8AndNumbers) {
  std::vector<unsigned short> units(16);
  unsigned short length = 0;
  UTF8ToUnicode("a:b", units.data(), 16, &length);
  EXPECT_EQ(Decode(units, length), u"a/b");
  UTF8ToUnicode("\xD1\x8F\xE2\x82\xAC", units.data(), 16, &length);  // я and the euro sign
  EXPECT_EQ(Decode(units, length), u"я€");
  UTF8ToUnicode("abcdef", units.data(), 3, &length);  // the capacity ends it
  EXPECT_EQ(Decode(units, length), u"abc");
  UTF8ToUnicode("", units.data(), 16, &length);
  EXPECT_EQ(length, 0);
  for (const char* bad : {"\xC3\x28", "\xF0\x9F\x98\x80", "\x80", "\xE2\x82"}) {
    try {
      UTF8ToUnicode(bad, units.data(), 16, &length);
      ADD_FAILURE() << "accepted a corrupted text";
    } catch (const Common::Error& e) {
      const Common::WString text = e.GetText();
      EXPECT_EQ(std::string(text.begin(), text.end()), "Internal error: UTF-8 string is corrupted");
    }
  }

  unsigned int count = 0;
  NumToUniStr(7, units.data(), count);
  EXPECT_EQ(Decode(units, count), u"7");
  NumToUniStr(1234, units.data(), count);
  EXPECT_EQ(Decode(units, count), u"71234");
  count = 0;
  NumToUniStr(0, units.data(), count);
  EXPECT_EQ(Decode(units, count), u"0");

  std::vector<unsigned short> area(256, 0);
  UTF8ToUnicode("untitled", area.data(), 256, &length);
  EXPECT_EQ(CountUnicodeSymbols(area.data(), 256), 8);
  EXPECT_EQ(CountUnicodeSymbols(area.data(), 0), 0);
}

}  // namespace
