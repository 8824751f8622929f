#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "testing/thrown_code.h"

namespace hfsplus_keys_test {

using namespace hfsplus;

using Testing::CodeOf;

tHFSUniStr255 Name(const std::u16string& s) {
  tHFSUniStr255 name{};
  name.length.Set(static_cast<std::uint16_t>(s.size()));
  for (std::size_t i = 0; i < s.size(); ++i) name.unicode[i].Set(s[i]);
  return name;
}

int Insensitive(const std::u16string& a, const std::u16string& b) {
  const CatalogFileCaseInsensitiveKey ka(CatalogFileKey(16, Name(a)));
  const CatalogFileCaseInsensitiveKey kb(CatalogFileKey(16, Name(b)));
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int Sensitive(const std::u16string& a, const std::u16string& b) {
  const CatalogFileCaseSensitiveKey ka(CatalogFileKey(16, Name(a)));
  const CatalogFileCaseSensitiveKey kb(CatalogFileKey(16, Name(b)));
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

TEST(HfsEngineKeys, NameOrders) {
  struct Case {
    std::u16string a, b;
    int insensitive, sensitive;
  };
  for (const Case& c : std::vector<Case>{
           {u"ABC", u"abc", 0, -1},
           {u"a", u"ab", -1, -1},
           {u"ab\u200Dc", u"abc", 0, 1},
           {std::u16string(u"a\0", 2), u"az", 1, -1},
           {u"B", u"a", 1, -1},
           {u"ab", u"a", 1, 1},
           {u"\u044F" u"a", u"\u042F" u"b", -1, 1},
           {u"\u00C4rger", u"\u00E4rger", 0, -1},
           {u"\u03A9mega", u"\u03C9mega", 0, -1},
           {u"\uFF21", u"\uFF41", 0, -1},
           {u"\uFEFFx", u"x", 0, 1},
           {u"", u"a", -1, -1},
       }) {
    EXPECT_EQ(Insensitive(c.a, c.b), c.insensitive) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(Insensitive(c.b, c.a), -c.insensitive);
    EXPECT_EQ(Sensitive(c.a, c.b), c.sensitive) << std::string(c.a.begin(), c.a.end());
  }
  EXPECT_EQ(SpecialFileWithBTreeKey::UniCharToLowCase(0x0000), 0xFFFF);
  EXPECT_EQ(SpecialFileWithBTreeKey::UniCharToLowCase(0x200C), 0);
  EXPECT_EQ(SpecialFileWithBTreeKey::UniCharToLowCase(0x0041), 0x0061);
  EXPECT_EQ(SpecialFileWithBTreeKey::UniCharToLowCase(0x4E00), 0x4E00);
  for (unsigned int upper : {0x00u, 0x01u, 0x03u, 0x04u, 0x05u, 0x10u, 0x20u, 0x21u, 0xFEu, 0xFFu})
    EXPECT_NE(SpecialFileWithBTreeKey::UpperByteToIndex(static_cast<unsigned char>(upper)), 0) << upper;
  EXPECT_EQ(SpecialFileWithBTreeKey::UpperByteToIndex(0x02), 0);
  EXPECT_EQ(SpecialFileWithBTreeKey::UpperByteToIndex(0x4E), 0);
}

TEST(HfsEngineKeys, ShapesAndFieldOrders) {
  const CatalogFileKey thread(16);
  EXPECT_EQ(thread.KeyLength(), 6u);
  EXPECT_EQ(thread.Size(), 8u);
  EXPECT_EQ(thread.NameLength(), 0u);
  EXPECT_LT(CatalogFileCaseInsensitiveKey(thread), CatalogFileCaseInsensitiveKey(CatalogFileKey(16, Name(u"a"))));
  // The thread key stays first even before a name whose every unit the
  // folded order ignores, so such a name never finds its folder's thread.
  for (const std::u16string ignored : {u"\u200C", u"\u200D\uFEFF"}) {
    const CatalogFileCaseInsensitiveKey named(CatalogFileKey(16, Name(ignored)));
    EXPECT_LT(CatalogFileCaseInsensitiveKey(thread), named);
    EXPECT_FALSE(CatalogFileCaseInsensitiveKey(thread) == named);
    EXPECT_LT(CatalogFileCaseSensitiveKey(thread), CatalogFileCaseSensitiveKey(CatalogFileKey(16, Name(ignored))));
  }
  EXPECT_LT(CatalogFileCaseInsensitiveKey(CatalogFileKey(15, Name(u"z"))),
            CatalogFileCaseInsensitiveKey(CatalogFileKey(16, Name(u"a"))));
  EXPECT_EQ(CatalogFileKey(16, Name(u"abc")).KeyLength(), 12u);
  EXPECT_EQ(CatalogFileKey(16, Name(u"abc")).NameString().Length(), 3u);

  const std::u16string long127(127, u'n');
  const AttributeFileKey attr(20, 0, Name(long127));
  EXPECT_EQ(attr.KeyLength(), 266u);
  EXPECT_EQ(attr.Size(), 268u);
  EXPECT_EQ(CodeOf([] { AttributeFileKey k(20, 0, Name(std::u16string(128, u'n'))); }), 0x4000Eu);
  // Same file and name: by start block.
  EXPECT_LT(AttributeFileCaseSensitiveKey(20, 0, Name(u"com.x")), AttributeFileCaseSensitiveKey(20, 8, Name(u"com.x")));
  EXPECT_LT(AttributeFileCaseSensitiveKey(20, 9, Name(u"B")), AttributeFileCaseSensitiveKey(20, 0, Name(u"a")));
  EXPECT_GT(AttributeFileCaseInsensitiveKey(20, 9, Name(u"B")), AttributeFileCaseInsensitiveKey(20, 0, Name(u"a")));
  EXPECT_LT(AttributeFileCaseSensitiveKey(19, 9, Name(u"z")), AttributeFileCaseSensitiveKey(20, 0, Name(u"a")));
  EXPECT_EQ(AttributeFileCaseInsensitiveKey(20, 0, Name(u"X")), AttributeFileCaseInsensitiveKey(20, 0, Name(u"x")));

  const ExtentsOverflowFileKey data(kDataFork, 30, 8);
  const ExtentsOverflowFileKey resource(kResourceFork, 30, 0);
  EXPECT_LT(data, resource);
  EXPECT_LT(ExtentsOverflowFileKey(kResourceFork, 29, 100), data);
  EXPECT_LT(ExtentsOverflowFileKey(kDataFork, 30, 0), data);
  EXPECT_EQ(data.KeyLength(), 10u);

  // Assigning an extent key changes only its first 12 bytes.
  ExtentsOverflowFileKey target(kDataFork, 1, 1);
  std::memset(target.Bytes() + 12, 0xAB, SpecialFileWithBTreeKey::kKeyAreaBytes - 12);
  target = resource;
  EXPECT_EQ(target, resource);
  for (unsigned int i = 12; i < SpecialFileWithBTreeKey::kKeyAreaBytes; ++i) ASSERT_EQ(target.Bytes()[i], 0xAB) << i;
  AttributeFileKey attrTarget;
  std::memset(attrTarget.Bytes(), 0xCD, SpecialFileWithBTreeKey::kKeyAreaBytes);
  attrTarget = attr;
  EXPECT_EQ(std::memcmp(attrTarget.Bytes(), attr.Bytes(), 268), 0);
  EXPECT_EQ(attrTarget.Bytes()[268], 0xCD);
  attrTarget = attrTarget;
  EXPECT_EQ(attrTarget.KeyLength(), 266u);
}

// Keys from disk: read from buffers of exactly their bytes, so a read past
// the source shows under the address sanitizer.
TEST(HfsEngineKeys, DamagedKeysFromDiskAreRefused) {
  auto bytes = [](const std::vector<unsigned int>& words, std::size_t size) {
    auto out = std::make_unique<unsigned char[]>(size);
    std::memset(out.get(), 0, size);
    std::size_t at = 0;
    for (unsigned int w : words) {
      Common::StoreBE16(out.get() + at, static_cast<std::uint16_t>(w));
      at += 2;
    }
    return out;
  };
  struct Case {
    const char* what;
    char shape;  // c catalog, a attribute, e extent
    std::vector<unsigned int> words;
    std::size_t size;
    unsigned int code;
  };
  // Words: key length, then the 16-bit fields that follow.
  for (const Case& c : std::vector<Case>{
           {"catalog key of 518 bytes", 'c', {516, 0, 16, 255}, 518, 0},
           {"catalog key length past 518", 'c', {517, 0, 16, 255}, 520, 0x4000D},
           {"catalog key length past its source", 'c', {40, 0, 16, 17}, 30, 0x4000D},
           {"catalog name of 256 units", 'c', {516, 0, 16, 256}, 518, 0x4000D},
           {"catalog name past its key", 'c', {10, 0, 16, 3}, 12, 0x4000D},
           {"catalog key shorter than its fields", 'c', {4, 0, 16}, 6, 0x4000D},
           {"catalog source of one byte", 'c', {}, 1, 0x4000D},
           {"attribute key of 268 bytes", 'a', {266, 0, 0, 20, 0, 0, 127}, 268, 0},
           {"attribute key length past 268", 'a', {268, 0, 0, 20, 0, 0, 127}, 270, 0x4000D},
           {"attribute name of 128 units", 'a', {266, 0, 0, 20, 0, 0, 128}, 268, 0x4000D},
           {"attribute key past its source", 'a', {30, 0, 0, 20, 0, 0, 8}, 20, 0x4000D},
           {"extent key of 12 bytes", 'e', {10, 0, 0, 30, 0, 0}, 12, 0},
           {"extent key length past 12", 'e', {11, 0, 0, 30, 0, 0}, 13, 0x4000D},
           {"extent key past its source", 'e', {10, 0, 0, 30}, 8, 0x4000D},
       }) {
    SCOPED_TRACE(c.what);
    const auto source = bytes(c.words, c.size);
    const std::span<const unsigned char> span(source.get(), c.size);
    const auto build = [&] {
      if (c.shape == 'c') CatalogFileCaseInsensitiveKey k(span);
      if (c.shape == 'a') AttributeFileCaseSensitiveKey k(span);
      if (c.shape == 'e') ExtentsOverflowFileKey k(span);
    };
    EXPECT_EQ(CodeOf(build), c.code);
    // The damage names the tree the key belongs to.
    if (c.code != 0) {
      try {
        build();
      } catch (const Common::Error& e) {
        const Common::WString text = e.GetText();
        const std::string object = c.shape == 'c' ? "catalog key" : c.shape == 'a' ? "attribute key" : "extents key";
        EXPECT_NE(std::string(text.begin(), text.end()).find(object), std::string::npos)
            << std::string(text.begin(), text.end());
      }
    }
  }
  // The typed on-disk keys take the same checks.
  tHFSPlusCatalogKey catalog{};
  catalog.keyLength.Set(600);
  EXPECT_EQ(CodeOf([&] { CatalogFileKey k(catalog); }), 0x4000Du);
  tHFSPlusAttributeKey attribute{};
  attribute.keyLength.Set(12 + 2 * 200);
  EXPECT_EQ(CodeOf([&] { AttributeFileKey k(attribute); }), 0x4000Du);
  tHFSPlusExtentKey extent{};
  extent.keyLength.Set(20);
  EXPECT_EQ(CodeOf([&] { ExtentsOverflowFileKey k(extent); }), 0x4000Du);
  EXPECT_EQ(CodeOf([] {
              tHFSUniStr255 name{};
              name.length.Set(300);
              CatalogFileKey k(16, name);
            }),
            0x4000Du);
}

TEST(HfsEngineKeys, ValueTypes) {
  const KeyAndNodeIndexRecord none;
  EXPECT_EQ(none.Node(), 0xFFFFFFFFu);
  EXPECT_EQ(none.Key().KeyLength(), 0u);
  KeyAndNodeIndexRecord record(CatalogFileKey(16, Name(u"abc")), 42);
  record = record;
  EXPECT_EQ(record.Node(), 42u);
  EXPECT_EQ(record.Key().KeyLength(), 12u);
  const KeyAndNodeIndexRecord copy(record);
  EXPECT_EQ(std::memcmp(copy.Key().Bytes(), record.Key().Bytes(), SpecialFileWithBTreeKey::kKeyAreaBytes), 0);

  EXPECT_TRUE(RecordPosition().IsNone());
  EXPECT_FALSE(RecordPosition(3, 0).IsNone());

  tBTNodeDescriptor descriptor{};
  descriptor.fLink.Set(9);
  descriptor.bLink.Set(7);
  descriptor.kind = kNodeLeaf;
  descriptor.height = 1;
  SpecialFileWithBTreeNodeDescription node(8, descriptor);
  EXPECT_EQ(node.Node(), 8u);
  EXPECT_EQ(node.ForwardLink(), 9u);
  EXPECT_EQ(node.BackwardLink(), 7u);
  EXPECT_EQ(node.Kind(), -1);
  EXPECT_EQ(node.Height(), 1u);
  EXPECT_EQ(node.KeyLimits().Lowest().Node(), 0xFFFFFFFFu);
  node.KeyLimits().SetLowest(record);
  EXPECT_EQ(node.KeyLimits().Lowest().Node(), 42u);

  unsigned char buffer[4];
  const PointerAndLength view(buffer, 4);
  EXPECT_EQ(view.Pointer(), buffer);
  EXPECT_EQ(view.Length(), 4u);
}

}  // namespace
