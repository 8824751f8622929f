#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/registry/linux/key_file.h"
#include "common/registry/linux/reg_linux_errors.h"
#include "common/registry/reg_tools.h"
#include "testing/data_dir.h"
#include "testing/temp_dir.h"
#include "tests/common/registry/linux/storage_fixture.h"

namespace key_file_test {

using namespace RegLinuxTest;
using Common::RegLinux::RegValueText;

WString Quoted(const WString& text) { return W("\"") + text + W("\""); }

std::string Golden() { return Testing::SourcePath(KESTROM_TEST_DATA_DIR "/five_types.config"); }

TEST(KeyFileTest, AKeyOfFiveTypesIsWrittenAsTheGoldenFileAndReadBack) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint", "base64", "od"}), "");
  Testing::TempDir temp;
  auto dir = DirItem(temp.Path());
  {
    auto key = CreateKey(*dir, "Settings");
    ASSERT_TRUE(key);
    // Created out of order: the file lists values by name, then keys.
    std::unique_ptr<Item> sub;
    ASSERT_TRUE(key->CreateSubitem(Sort::kKey, W("Empty"), sub).IsSuccess());
    SetValue(*key, "String", "TString", Quoted(RegValueText<WString>::ToString(W("Hello & <world>"))));
    SetValue(*key, "Qword", "Tqword", Quoted(RegValueText<std::uint64_t>::ToString(18446744073709551615ull)));
    SetValue(*key, "Multi", "TMultiString",
             Quoted(RegValueText<std::vector<WString>>::ToString({W("one"), W("two")})));
    SetValue(*key, "Dword", "Tdword", Quoted(RegValueText<std::uint32_t>::ToString(4294967295u)));
    SetValue(*key, "Binary", "TBinaryValue",
             Quoted(RegValueText<std::vector<unsigned char>>::ToString({0x00, 0x01, 0x02, 0xFF})));
    ASSERT_TRUE(key->Save().IsSuccess());
  }
  const std::string written = temp.Join("Settings.config");
  EXPECT_EQ(Slurp(written), Slurp(Golden()));
  EXPECT_EQ(Testing::RunShell("xmllint --noout '" + written + "'"), 0);
  EXPECT_EQ(Testing::Capture("grep -A1 TBinaryValue '" + written + "' | tail -n 1 | tr -d '\\t\\r\"' | base64 -d | od -An -tx1"),
            " 00 01 02 ff\n");

  // The golden file read back gives the same values.
  Testing::TempDir other;
  Spill(other.Join("Settings.config"), Slurp(Golden()));
  auto otherDir = DirItem(other.Path());
  auto key = Find(*otherDir, "Settings", Sort::kKey);
  ASSERT_TRUE(key);
  auto data = [&](const std::string& name) {
    auto value = Find(*key, name, Sort::kValue);
    EXPECT_TRUE(value) << name;
    if (!value) return WString();
    WString text = value->GetProps()->GetData();
    EXPECT_GE(text.size(), 2u);
    return text.size() >= 2 ? text.substr(1, text.size() - 2) : WString();
  };
  EXPECT_EQ(data("String"), W("Hello & <world>"));
  std::uint64_t qword = 0;
  EXPECT_TRUE(RegValueText<std::uint64_t>::FromString(data("Qword"), qword));
  EXPECT_EQ(qword, 18446744073709551615ull);
  std::uint32_t dword = 0;
  EXPECT_TRUE(RegValueText<std::uint32_t>::FromString(data("Dword"), dword));
  EXPECT_EQ(dword, 4294967295u);
  std::vector<WString> multi;
  EXPECT_TRUE(RegValueText<std::vector<WString>>::FromString(data("Multi"), multi));
  EXPECT_EQ(multi, (std::vector<WString>{W("one"), W("two")}));
  std::vector<unsigned char> binary;
  EXPECT_TRUE(RegValueText<std::vector<unsigned char>>::FromString(data("Binary"), binary));
  EXPECT_EQ(binary, (std::vector<unsigned char>{0x00, 0x01, 0x02, 0xFF}));
  EXPECT_EQ(ValueOf(*key, "Dword"), "Tdword:\"4294967295\"");
  EXPECT_TRUE(Find(*key, "Empty", Sort::kKey));
  EXPECT_EQ(RegValueText<WString>::Type2Str(), W("TString"));
  EXPECT_EQ(RegValueText<std::vector<WString>>::Type2Str(), W("TMultiString"));
  EXPECT_EQ(RegValueText<std::uint32_t>::Type2Str(), W("Tdword"));
  EXPECT_EQ(RegValueText<std::uint64_t>::Type2Str(), W("Tqword"));
  EXPECT_EQ(RegValueText<std::vector<unsigned char>>::Type2Str(), W("TBinaryValue"));
}

TEST(KeyFileTest, MultiStringsSplitAtEveryLineFeedButTheLast) {
  using Multi = RegValueText<std::vector<WString>>;
  const struct {
    const char* text;
    std::vector<WString> strings;
  } reads[] = {
      {"", {W("")}},
      {"a\n", {W("a")}},
      {"a\n\nb", {W("a"), W(""), W("b")}},
      {"a\nb", {W("a"), W("b")}},
      {"\n", {W("")}},
      {"\na", {W(""), W("a")}},
  };
  for (const auto& row : reads) {
    std::vector<WString> out{W("old")};
    EXPECT_TRUE(Multi::FromString(W(row.text), out)) << row.text;
    EXPECT_EQ(out, row.strings) << "[" << row.text << "]";
  }
  const struct {
    std::vector<WString> strings;
    const char* text;
  } writes[] = {
      {{}, ""},
      {{W("a"), W("")}, "a\n"},  // the last empty string is lost on reading
      {{W("a"), W(""), W("b")}, "a\n\nb"},
  };
  for (const auto& row : writes) EXPECT_EQ(Multi::ToString(row.strings), W(row.text)) << row.text;
}

TEST(KeyFileTest, NumbersAreWholeUnsignedDecimals) {
  const struct {
    WString text;
    bool dword;
    std::uint32_t dwordValue;
    bool qword;
    std::uint64_t qwordValue;
  } rows[] = {
      {W("12"), true, 12, true, 12},
      {W(" 12"), true, 12, true, 12},
      {W("\t\r\n12"), true, 12, true, 12},
      {W("12 "), false, 0, false, 0},
      {W("0x12"), false, 0, false, 0},
      {W("12a"), false, 0, false, 0},
      {W(""), false, 0, false, 0},
      {W("  "), false, 0, false, 0},
      {W("+7"), true, 7, true, 7},
      {W("007"), true, 7, true, 7},
      {W("-1"), false, 0, false, 0},  // a stream reads this as the largest number
      {W("4294967295"), true, 4294967295u, true, 4294967295u},
      {W("4294967296"), false, 0, true, 4294967296ull},
      {W("18446744073709551615"), false, 0, true, 18446744073709551615ull},
      {W("18446744073709551616"), false, 0, false, 0},
      {WString{0xFF11, 0xFF12}, false, 0, false, 0},  // full-width digits
      {WString{0x0131}, false, 0, false, 0},          // narrows to '1'
  };
  for (const auto& row : rows) {
    std::uint32_t dword = 99;
    std::uint64_t qword = 99;
    EXPECT_EQ(RegValueText<std::uint32_t>::FromString(row.text, dword), row.dword) << N(row.text);
    EXPECT_EQ(dword, row.dword ? row.dwordValue : 99u) << N(row.text);
    EXPECT_EQ(RegValueText<std::uint64_t>::FromString(row.text, qword), row.qword) << N(row.text);
    EXPECT_EQ(qword, row.qword ? row.qwordValue : 99u) << N(row.text);
  }
  EXPECT_EQ(RegValueText<std::uint32_t>::ToString(0), W("0"));
  EXPECT_EQ(RegValueText<std::uint64_t>::ToString(1234567), W("1234567"));
}

TEST(KeyFileTest, BinaryIsBase64WithoutLineBreaks) {
  using Binary = RegValueText<std::vector<unsigned char>>;
  EXPECT_EQ(Binary::ToString({0x41}), W("QQ=="));
  EXPECT_EQ(Binary::ToString({}), W(""));
  std::vector<unsigned char> big(100, 0x5A);
  EXPECT_EQ(Binary::ToString(big).find('\n'), WString::npos);
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } rows[] = {
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD\r\nREVG", true, "ABCDEF"},
      {" Q U J D ", true, "ABC"},
      {"QQ= =", true, "A"},
      {"QQ== \r\n", true, "A"},
      {"", true, ""},
      {"QQ", false, ""},
      {"QUI", false, ""},
      {"Q===", false, ""},
      {"=QQQ", false, ""},
      {"QQ==QQ==", false, ""},
      {"QU*D", false, ""},
  };
  for (const auto& row : rows) {
    std::vector<unsigned char> out{0x99};
    EXPECT_EQ(Binary::FromString(W(row.text), out), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), row.bytes) << row.text;
    }
  }
  std::vector<unsigned char> out;
  EXPECT_FALSE(Binary::FromString(WString{'Q', 'Q', 0xE9, '='}, out));
}

std::string Nested(std::size_t depth) {
  std::string text = "<registry name=\"Deep\">";
  for (std::size_t i = 0; i < depth; ++i) text += "<key name=\"k\">";
  text += "<value name=\"v\" type=\"Tdword\">\"1\"</value>";
  for (std::size_t i = 0; i < depth; ++i) text += "</key>";
  return text + "</registry>";
}

TEST(KeyFileTest, DamagedAndTooDeepFilesAreRefusedAndKeepTheirBytes) {
  Testing::TempDir temp;
  const struct {
    const char* what;
    std::string bytes;
    bool tooDeep;
  } rows[] = {
      {"not XML", "<registry name=\"Deep\"><value", false},
      {"binary junk", std::string("\x00\x01\x02garbage", 10), false},
      {"900 nested keys", Nested(900), true},
      {"513 nested keys", Nested(513), true},
      {"100,000 nested keys", Nested(100000), false},
  };
  for (const auto& row : rows) {
    const std::string path = temp.Join("Deep.config");
    Spill(path, row.bytes);
    {
      auto dir = DirItem(temp.Path());
      std::unique_ptr<Item> key;
      const Common::Error created = dir->CreateSubitem(Sort::kKey, W("Deep"), key);
      EXPECT_TRUE(created.Contains(Common::RegLinux::kLxDamagedKeyFile)) << row.what;
      EXPECT_EQ(created.Contains(Common::kRegErrorTooDeep), row.tooDeep) << row.what;
      EXPECT_FALSE(key) << row.what;
      auto it = dir->GetIterator();
      ASSERT_TRUE(it->Valid());
      EXPECT_TRUE(it->Open(key).Contains(Common::RegLinux::kLxDamagedKeyFile)) << row.what;
    }
    EXPECT_EQ(Slurp(path), row.bytes) << row.what;
  }
  // 512 levels of keys, with a value in the deepest, is what the registry allows.
  Spill(temp.Join("Deep.config"), Nested(512));
  auto dir = DirItem(temp.Path());
  // Tag items point into their file's tree: every level is kept open.
  std::vector<std::unique_ptr<Item>> path;
  path.push_back(Find(*dir, "Deep", Sort::kKey));
  ASSERT_TRUE(path.back());
  for (int i = 0; i < 512 && path.back(); ++i) path.push_back(Find(*path.back(), "k", Sort::kKey));
  ASSERT_TRUE(path.back());
  EXPECT_EQ(ValueOf(*path.back(), "v"), "Tdword:\"1\"");
}

TEST(KeyFileTest, ElementHelpersNameAndTypeTheirElements) {
  auto root = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  EXPECT_EQ(root->getName(), "registry");
  EXPECT_EQ(Common::RegLinux::GetXmlTagName(*root), W("Top"));
  xml_parser::tag* value = Common::RegLinux::CreateRegValueXmlTag(*root, W("v"));
  xml_parser::tag* key = Common::RegLinux::CreateRegKeyXmlTag(*root, W("k"));
  ASSERT_EQ(root->getChildCount(), 2u);
  EXPECT_EQ(root->getChild(0), value);
  EXPECT_EQ(root->getChild(1), key);
  EXPECT_EQ(key->getName(), "key");
  WString type = W("stale");
  EXPECT_FALSE(Common::RegLinux::GetRegValueTypeNameFromXmlTag(*value, type));
  EXPECT_EQ(type, W(""));
  Common::RegLinux::SetRegValueTypeNameForXmlTag(*value, W(""));
  EXPECT_TRUE(Common::RegLinux::GetRegValueTypeNameFromXmlTag(*value, type));
  EXPECT_EQ(type, W(""));
  Common::RegLinux::SetRegValueTypeNameForXmlTag(*value, W("Tqword"));
  EXPECT_TRUE(Common::RegLinux::GetRegValueTypeNameFromXmlTag(*value, type));
  EXPECT_EQ(type, W("Tqword"));
}

}  // namespace
