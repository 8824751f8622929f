// The disc image model: the ISO 9660 names of files and directories, path
// look-up with and without creation, the name comparison, the time stamps
// and their conversions, and the wiped-sector test.

#include "backup/cdimage/cd_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/text.h"

namespace cd_image_test {

Common::WString W(const std::string& utf8) { return Common::Utf8ToWString(utf8); }

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* before = std::getenv("TZ");
    m_had = before != nullptr;
    if (m_had) m_before = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) ::setenv("TZ", m_before.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool m_had = false;
  std::string m_before;
};

TEST(CdImageNames, IsoNamesFollowTheRulesOfFilesAndDirectories) {
  struct {
    const char* name;
    const char* iso;
  } files[] = {
      {"readme.txt", "README.TXT"}, {"a.b.c", ""},           {"my file", ""},
      {"data-1", ""},               {"Under_Score9", "UNDER_SCORE9"}, {"", ""},
      {"gr\xc3\xbc\xc3\x9f" "e", ""},
  };
  for (const auto& c : files) EXPECT_EQ(GetAsciiName(W(c.name)), c.iso) << c.name;
  EXPECT_EQ(GetAsciiName(W(std::string(31, 'q'))), std::string(31, 'Q'));
  EXPECT_EQ(GetAsciiName(W(std::string(32, 'q'))), "");

  CDImageFile* big = new CDImageNormalFile(W("big.bin"), nullptr);
  std::unique_ptr<CDImageFile> owner(big);
  big->SetSize(kCDImageMaxIsoFileSize);
  EXPECT_EQ(big->iso_name, "BIG.BIN");
  big->SetSize(kCDImageMaxIsoFileSize + 1);
  EXPECT_EQ(big->iso_name, "");

  // Directories: none below a name with a dot, none deeper than six.
  CDImageBuilderISO builder(true);
  Common::WString leaf;
  CDImageDir* below = FindDir(builder.root.get(), W("a.b.c/inner/x").c_str(), true, leaf);
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(below->iso_name, "");
  EXPECT_EQ(below->parent->iso_name, "");
  EXPECT_EQ(below->parent->name, W("a.b.c"));
  CDImageDir* deep = FindDir(builder.root.get(), W("d1/d2/d3/d4/d5/d6/d7/d8/x").c_str(), true, leaf);
  ASSERT_NE(deep, nullptr);
  std::vector<std::string> isoNames;
  for (CDImageDir* d = deep; d != builder.root.get(); d = d->parent) isoNames.insert(isoNames.begin(), d->iso_name);
  EXPECT_EQ(isoNames, (std::vector<std::string>{"D1", "D2", "D3", "D4", "D5", "D6", "", ""}));
  EXPECT_EQ(deep->Depth(), 8);
  EXPECT_EQ(builder.root->Depth(), 0);
  EXPECT_EQ(builder.root->iso_name, std::string(1, '\0'));
  EXPECT_EQ(builder.root->parent, builder.root.get());
  EXPECT_EQ(builder.volume_label, W("Kestrom Media"));
}

TEST(CdImagePaths, FindDirResolvesCreatesAndRefuses) {
  CDImageBuilderISO builder(true);
  CDImageDir* root = builder.root.get();
  Common::WString name;
  const std::u16string mixed = u"/a//b\\c";
  CDImageDir* b = FindDir(root, reinterpret_cast<const unsigned short*>(mixed.c_str()), true, name);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, W("b"));
  EXPECT_EQ(b->parent->name, W("a"));
  EXPECT_EQ(name, W("c"));
  EXPECT_EQ(b->time.type_and_zone, root->time.type_and_zone);
  EXPECT_EQ(b->time.year, root->time.year);
  ASSERT_EQ(root->children.size(), 1u);

  struct {
    const char* path;
    bool found;
    const char* last;
  } cases[] = {
      {"a/b/", false, ""},
      {"", false, ""},
      {"a/. . .", false, ""},
      {"a/name.. ", true, "name"},
      {"a/b/c", true, "c"},
      {"a/ok:no", false, ""},
      {"A/B/x", true, "x"},  // found folded, not made again
  };
  for (const auto& c : cases) {
    Common::WString last;
    CDImageDir* dir = FindDir(root, W(c.path).c_str(), false, last);
    EXPECT_EQ(dir != nullptr, c.found) << c.path;
    if (dir) {
      EXPECT_EQ(last, W(c.last)) << c.path;
    }
  }
  EXPECT_EQ(FindDir(root, nullptr, true, name), nullptr);
  EXPECT_EQ(FindDir(root, W("missing/x").c_str(), false, name), nullptr);

  // 110 units pass, 111 do not; a file on the way stops the look-up.
  EXPECT_NE(FindDir(root, W(std::string(110, 'n')).c_str(), false, name), nullptr);
  EXPECT_EQ(FindDir(root, W(std::string(111, 'n')).c_str(), false, name), nullptr);
  EXPECT_NE(FindDir(root, W(std::string(110, 'n').append("/x")).c_str(), true, name), nullptr);
  EXPECT_EQ(FindDir(root, W(std::string(111, 'n').append("/x")).c_str(), true, name), nullptr);
  root->Append(new CDImageOldFile(W("plain")));
  EXPECT_EQ(FindDir(root, W("plain/x").c_str(), true, name), nullptr);
  EXPECT_EQ(root->FileCount(), 1u);
}

TEST(CdImagePaths, FindFoldsOnlyAToZ) {
  CDImageDir root;
  root.Append(new CDImageOldFile(W("abc")));
  root.Append(new CDImageOldFile(W("\xc3\xa9t\xc3\xa9")));  // été
  EXPECT_NE(root.Find(W("ABC")), nullptr);
  EXPECT_NE(root.Find(W("\xc3\xa9T\xc3\xa9")), nullptr);
  EXPECT_EQ(root.Find(W("\xc3\x89T\xc3\x89")), nullptr);  // ÉTÉ
  CDImageFile* abc = root.Find(W("aBc"));
  root.Remove(abc);
  EXPECT_EQ(root.Find(W("abc")), nullptr);
  EXPECT_EQ(root.children.size(), 1u);

  Common::WString text = W("az\xc3\xa9_Z");
  ToUpper(text);
  EXPECT_EQ(text, W("AZ\xc3\xa9_Z"));
  struct {
    unsigned short unit;
    bool good;
  } units[] = {{0x1F, false}, {0x20, true}, {'"', false}, {'*', false}, {'/', false}, {':', false},
               {';', false},  {'<', false}, {'>', false}, {'?', false}, {'\\', false}, {'|', false},
               {0x7F, true},  {'a', true},  {0xE9, true}, {0xFFFF, true}};
  for (const auto& c : units) EXPECT_EQ(GoodJolietChar(c.unit), c.good) << c.unit;
}

TEST(CdImageTimes, TheRootTakesTheLocalOffsetAndConversionsKeepIt) {
  {
    ScopedTimeZone zone("UTC-2");
    // The year on both sides of the root's making: the two differ only
    // when it is made across New Year.
    const std::time_t before = std::time(nullptr);
    CDImageDir root;
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(root.time.type_and_zone, 0x1078);
    std::tm first{}, last{};
    localtime_r(&before, &first);
    localtime_r(&after, &last);
    EXPECT_GE(root.time.year, first.tm_year + 1900);
    EXPECT_LE(root.time.year, last.tm_year + 1900);
    EXPECT_EQ(root.time.centiseconds, 0);

    // No offset recorded: the current local one.
    Udf::TimeStamp unknown{};
    unknown.type_and_zone = 0x1801;
    unknown.year = 2026;
    unknown.month = 12;
    IsoTime iso{};
    ConvertTime(iso, unknown);
    EXPECT_EQ(iso.offset, 8);
    EXPECT_EQ(iso.years_since_1900, 126);
    EXPECT_EQ(iso.month, 12);
  }
  {
    ScopedTimeZone zone("NST3:30");  // -210 minutes
    CDImageDir root;
    EXPECT_EQ(root.time.type_and_zone, 0x1000 | (-210 & 0xFFF));
    IsoTime iso{};
    ConvertTime(iso, root.time);
    EXPECT_EQ(iso.offset, -14);
  }
  IsoTime west{100, 1, 2, 3, 4, 5, -8};
  Udf::TimeStamp converted{};
  ConvertTime(converted, west);
  EXPECT_EQ(converted.type_and_zone, 0x1F88);
  EXPECT_EQ(converted.year, 2000);
  EXPECT_EQ(converted.second, 5);
  IsoTime back{};
  ConvertTime(back, converted);
  EXPECT_EQ(back.offset, -8);
  EXPECT_EQ(back.years_since_1900, 100);
}

TEST(CdImageSectors, WipedSectorsAreZeroOrTheBlankPatternThenZero) {
  static const unsigned char pattern[55] = {
      0x00, 0x20, 0x62, 0x20, 0x01, 0x20, 0x6C, 0x20, 0x02, 0x20, 0x61, 0x20, 0x03, 0x20,
      0x6E, 0x20, 0x04, 0x20, 0x6B, 0x20, 0x05, 0x20, 0x20, 0x06, 0x20, 0x73, 0x20, 0x07,
      0x20, 0x65, 0x20, 0x08, 0x20, 0x63, 0x20, 0x09, 0x20, 0x74, 0x20, 0x0A, 0x20, 0x6F,
      0x20, 0x0B, 0x20, 0x72, 0x20, 0x0C, 0x20, 0x0D, 0x20, 0x0E, 0x20, 0x0F, 0x00};
  std::vector<unsigned char> sectors(3 * 2048, 0);
  std::copy(pattern, pattern + 55, sectors.begin() + 2048);
  EXPECT_TRUE(AreWipedSectors(sectors.data(), 0));
  EXPECT_TRUE(AreWipedSectors(sectors.data(), 3));
  sectors[2048 + 55] = 1;
  EXPECT_FALSE(AreWipedSectors(sectors.data(), 3));
  EXPECT_TRUE(AreWipedSectors(sectors.data(), 1));
  sectors[2048 + 55] = 0;
  sectors[2048 + 3] ^= 1;  // the pattern itself changed
  EXPECT_FALSE(AreWipedSectors(sectors.data(), 2));
  EXPECT_TRUE(AllZero(sectors.data(), sectors.data()));
}

}  // namespace
