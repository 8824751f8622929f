#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/registry/raw/file_reg.h"
#include "tests/common/registry/raw/hive_fixture.h"

namespace hive_read_test {

using namespace HiveTest;
using Common::WString;

// Nested keys, a name in each stored form, values of types 1, 2, 3, 4, 7, 11.
const char* const kScript =
    "add Alpha\ncd Alpha\n"
    "setval 6\n"
    "Text\nstring:hello\n"
    "Path\nexpandstring:%SystemRoot%\n"
    "Blob\nhex:3:01,02,03,04,05,06,07\n"
    "Number\ndword:0x12345678\n"
    "Multi\nhex:7:61,00,00,00,62,00,00,00,00,00\n"
    "Quad\nqword:0x1122334455667788\n"
    "add Бета\ncd Бета\nadd deep\ncd deep\nsetval 1\nЖ\nhex:3:aa\ncd ..\ncd ..\n"
    "add beta2\ncd ..\n"
    "add Zeta\n";

class HiveReadTest : public ::testing::TestWithParam<unsigned int> {
 protected:
  Testing::TempDir m_dir;
};

TEST_P(HiveReadTest, ListsWhatHivexregeditExports) {
  NeedTools();
  const std::string hive = m_dir.Join("read.hiv");
  MakeHive(hive, GetParam(), kScript);
  Bytes big(20000);
  {
    // hivexsh takes lines of a few thousand bytes only: the big value comes
    // through a .reg file.
    std::mt19937 random(7);
    for (auto& byte : big) byte = static_cast<unsigned char>(random());
    std::string reg = "Windows Registry Editor Version 5.00\n\n[\\Alpha]\n\"Big\"=hex(3):";
    for (size_t i = 0; i < big.size(); ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x%s", big[i], i + 1 == big.size() ? "" : (i % 24 == 23 ? ",\\\n  " : ","));
      reg += hex;
    }
    std::ofstream(m_dir.Join("big.reg")) << reg << "\n\n";
    RunTool("hivexregedit --merge " + hive + " " + m_dir.Join("big.reg"));
  }
  auto root = Open(m_dir.Path(), "read.hiv", true);
  ASSERT_TRUE(root);
  const std::string theirs = HivexExport(hive);
  EXPECT_NE(theirs.find("[\\Alpha\\Бета\\deep]\n\"Ж\"=hex(3):aa\n"), std::string::npos) << theirs;
  EXPECT_EQ(Export(*root), theirs);

  auto alpha = root->OpenKeyI(W("alpha"));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->ReadStringEntry(W("TEXT"), W("none")), W("hello"));
  EXPECT_EQ(alpha->ReadStringEntry(W("Path"), W("none")), W("none"));  // expandable: the default
  EXPECT_EQ(static_cast<unsigned int>(alpha->ReadIntEntry(W("Number"), 0)), 0x12345678u);
  EXPECT_EQ(alpha->ReadIntEntry(W("Quad"), -1), -1);  // 8 bytes: the default
  EXPECT_EQ(Testing::Capture("hivexget " + hive + " '\\Alpha' Text"), "hello\n");
  unsigned char blob[7];
  unsigned int length = 6, type = 0;
  EXPECT_FALSE(alpha->ReadBinaryEntry(W("Blob"), blob, length, type));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(type, 3u);
  EXPECT_TRUE(alpha->ReadBinaryEntry(W("Blob"), blob, length, type));
  EXPECT_EQ(blob[6], 7);
  {
    Bytes back(big.size());
    length = static_cast<unsigned int>(back.size());
    ASSERT_TRUE(alpha->ReadBinaryEntry(W("Big"), back.data(), length));
    EXPECT_EQ(back, big);
  }

  // Paths: one trailing backslash is dropped; empty components never match;
  // names in either stored form match without regard to case.
  EXPECT_FALSE(root->OpenKeyI(W("")));
  EXPECT_FALSE(root->OpenKeyI(W("\\")));
  EXPECT_FALSE(root->OpenKeyI(W("\\Alpha")));
  EXPECT_FALSE(root->OpenKeyI(W("Alpha\\\\Бета")));
  EXPECT_TRUE(root->OpenKeyI(W("Alpha\\")));
  auto deep = root->OpenKeyI(W("ALPHA\\бЕТА\\DEEP"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->GetKeyName(), W("deep"));
  EXPECT_EQ(deep->GetValueByIndex(0), W("Ж"));
  EXPECT_EQ(deep->GetValueByIndex(1), WString());

  auto reg = std::dynamic_pointer_cast<Common::file_reg>(alpha);
  EXPECT_EQ(reg->GetValueIndex(W("multi")), 4u);
  EXPECT_EQ(reg->GetValueIndex(W("missing")), 0xFFFFFFFFu);
  EXPECT_FALSE(reg->ReadBinaryEntryByIndex(99, length, type));
}

INSTANTIATE_TEST_SUITE_P(MinorVersions, HiveReadTest, ::testing::Values(3u, 5u));

TEST(HiveNames, HashesAndOrder) {
  using Common::Hive::Calc2kHash;
  using Common::Hive::CalcXpHash;
  using Common::Hive::IsKeyNameGreater;
  EXPECT_EQ(Calc2kHash(W("ab")), 0x00006261u);
  EXPECT_EQ(Calc2kHash(W("Abcde")), 0x64636241u);
  EXPECT_EQ(Calc2kHash(W("aАcd")), 0x64630000u);
  EXPECT_EQ(CalcXpHash(W("a")), 65u);
  EXPECT_EQ(CalcXpHash(W("ab")), 65u * 37 + 66);
  EXPECT_FALSE(IsKeyNameGreater(W("abc"), W("ABCD")));
  EXPECT_TRUE(IsKeyNameGreater(W("ABD"), W("abc")));
  EXPECT_TRUE(IsKeyNameGreater(W("B"), W("a")));
  EXPECT_FALSE(IsKeyNameGreater(W("a"), W("A")));
}

}  // namespace
