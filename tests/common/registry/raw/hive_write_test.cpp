#include <gtest/gtest.h>

#include "common/registry/raw/file_reg.h"
#include "tests/common/registry/raw/hive_fixture.h"

namespace hive_write_test {

using namespace HiveTest;
using Common::WString;

class HiveWriteTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.Join(name); }
  std::string Md5(const std::string& name) const { return Testing::Capture("md5sum < " + Path(name)); }
  // hivexml and reged read the whole hive without complaint.
  void ExpectToolsAccept(const std::string& name) {
    int status = -1;
    Testing::Capture("hivexml " + Path(name) + " > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "hivexml refuses " << name;
    ASSERT_TRUE(Testing::HaveProgram("reged")) << "reged missing: install chntpw";
    const std::string log = Testing::Capture("reged -x " + Path(name) + " HKLM '\\' " + Path(name + ".reged") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  }
  Testing::TempDir m_dir;
};

TEST_F(HiveWriteTest, WritesThatHivexToolsReadBack) {
  NeedTools();
  MakeHive(Path("w.hiv"), 3, "add Keep\n");
  {
    auto root = Open(m_dir.Path(), "w.hiv", false);
    ASSERT_TRUE(root);
    auto three = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyIO(W("One\\Two\\Three")));
    ASSERT_TRUE(three);
    EXPECT_EQ(root->OpenKeyI(W("One"))->GetSubkeyCount(), 1u);
    EXPECT_EQ(root->OpenKeyI(W("One\\Two"))->GetSubkeyCount(), 1u);
    EXPECT_TRUE(three->WriteStringEntry(W("Str"), W("text"), false));
    EXPECT_TRUE(three->WriteStringEntry(W("Exp"), W("%x%"), true));
    const unsigned char bin[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_TRUE(three->WriteBinaryEntry(W("Bin"), bin, sizeof bin));
    EXPECT_TRUE(three->WriteIntEntry(W("Num"), 0x0A0B0C0D));
    const unsigned char multi[] = {'a', 0, 0, 0, 0, 0};
    EXPECT_TRUE(three->WriteBinaryEntry(W("Multi"), multi, sizeof multi, 7));
    const unsigned char quad[] = {1, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_TRUE(three->WriteBinaryEntry(W("Quad"), quad, sizeof quad, 11));
    EXPECT_TRUE(three->WriteBinaryEntry(W("Grow"), bin, 4));
    EXPECT_TRUE(three->WriteBinaryEntry(W("Grow"), bin, 8));
    EXPECT_TRUE(three->WriteBinaryEntry(W("Shrink"), bin, 8));
    EXPECT_TRUE(three->WriteBinaryEntry(W("Shrink"), bin, 2));
    EXPECT_TRUE(three->WriteIntEntry(W("Gone"), 1));
    EXPECT_TRUE(three->DeleteEntry(W("gone")));
    EXPECT_FALSE(three->DeleteEntry(W("gone")));
    // Another type: rewritten in place, never a second value of the name.
    EXPECT_TRUE(three->WriteStringEntry(W("Retyped"), W("x"), false));
    EXPECT_TRUE(three->WriteIntEntry(W("Retyped"), 7));
    EXPECT_EQ(three->GetValueCount(), 9u);
    EXPECT_TRUE(root->OpenKeyIO(W("Temp\\Child")));
    EXPECT_FALSE(root->DeleteKey(W("Temp")));  // it has a subkey
    EXPECT_TRUE(root->OpenKeyIO(W("Temp"))->DeleteKey(W("child")));
    EXPECT_TRUE(root->DeleteKey(W("TEMP")));
    EXPECT_FALSE(root->OpenKeyI(W("Temp")));
    EXPECT_TRUE(root->Flush().IsSuccess());
  }
  const std::string expected =
      "Windows Registry Editor Version 5.00\n\n[\\]\n\n[\\Keep]\n\n[\\One]\n\n[\\One\\Two]\n\n[\\One\\Two\\Three]\n"
      "\"Bin\"=hex(3):01,02,03,04,05,06,07,08,09,0a\n"
      "\"Exp\"=hex(2):25,00,78,00,25,00,00,00\n"
      "\"Grow\"=hex(3):01,02,03,04,05,06,07,08\n"
      "\"Multi\"=hex(7):61,00,00,00,00,00\n"
      "\"Num\"=dword:0a0b0c0d\n"
      "\"Quad\"=hex(b):01,00,00,00,00,00,00,80\n"
      "\"Retyped\"=dword:00000007\n"
      "\"Shrink\"=hex(3):01,02\n"
      "\"Str\"=hex(1):74,00,65,00,78,00,74,00,00,00\n\n";
  EXPECT_EQ(HivexExport(Path("w.hiv")), expected);
  ExpectToolsAccept("w.hiv");
  auto again = Open(m_dir.Path(), "w.hiv", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(Export(*again), expected);
}

TEST_F(HiveWriteTest, LeavesKeepNameOrderAndTheFastLeafLimit) {
  NeedTools();
  for (unsigned int minor : {3u, 5u}) {
    const std::string name = "order" + std::to_string(minor) + ".hiv";
    MakeHive(Path(name), minor, "");
    {
      auto root = Open(m_dir.Path(), name, false);
      ASSERT_TRUE(root);
      ASSERT_TRUE(root->OpenKeyIO(W("a")));
      ASSERT_TRUE(root->OpenKeyIO(W("c")));
      ASSERT_TRUE(root->OpenKeyIO(W("B")));
      EXPECT_EQ(root->GetSubkeyByIndex(1), W("B"));
      Bytes node, leaf;
      ASSERT_TRUE(root->GetKeyNode(root->Cell(), node));
      ASSERT_TRUE(root->GetLeafNode(Common::LoadLE32(node.data() + 28), leaf));
      EXPECT_EQ(std::string(leaf.begin(), leaf.begin() + 2), minor == 3 ? "lf" : "lh");
      EXPECT_TRUE(root->Flush().IsSuccess());
    }
    EXPECT_EQ(Testing::Capture("printf 'ls\\n' | hivexsh " + Path(name)), "a\nB\nc\n");
    ExpectToolsAccept(name);
  }

  MakeHive(Path("many.hiv"), 3, "");
  {
    auto root = Open(m_dir.Path(), "many.hiv", false);
    auto many = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyIO(W("Many")));
    ASSERT_TRUE(many);
    for (int i = 0; i < 505; ++i) ASSERT_TRUE(many->OpenKeyIO(W("k" + std::to_string(1000 + i)))) << i;
    Bytes before;
    ASSERT_TRUE(many->GetKeyNode(many->Cell(), before));
    EXPECT_FALSE(many->OpenKeyIO(W("k9999")));
    Bytes after;
    ASSERT_TRUE(many->GetKeyNode(many->Cell(), after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(many->GetSubkeyCount(), 505u);
    EXPECT_TRUE(root->Flush().IsSuccess());
  }
  EXPECT_EQ(Testing::Capture("printf 'cd Many\\nls\\n' | hivexsh " + Path("many.hiv") + " | wc -l"), "505\n");
}

TEST_F(HiveWriteTest, RefusedWritesChangeNothing) {
  NeedTools();
  MakeHive(Path("ro.hiv"), 5, "add A\ncd A\nsetval 1\nv\ndword:5\n");
  const std::string md5 = Md5("ro.hiv");
  {
    auto root = Open(m_dir.Path(), "ro.hiv", true);
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->OpenKeyIO(W("New")));
    auto a = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyIO(W("A")));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->WriteIntEntry(W("v"), 6));
    EXPECT_FALSE(a->WriteIntEntry(W("w"), 6));
    EXPECT_FALSE(a->DeleteEntry(W("v")));
    EXPECT_FALSE(root->DeleteKey(W("A")));
    EXPECT_TRUE(root->Flush().IsSuccess());
  }
  EXPECT_EQ(Md5("ro.hiv"), md5);
  {
    // Writable, but values past one big-data segment are refused in a hive
    // that would need big-data cells for them.
    auto root = Open(m_dir.Path(), "ro.hiv", false);
    ASSERT_TRUE(root);
    Bytes big(20000, 0x5A);
    EXPECT_FALSE(root->WriteBinaryEntry(W("Big"), big.data(), static_cast<unsigned int>(big.size())));
    EXPECT_FALSE(root->Provider()->HasPending());
    // A hive opened for writing and closed unchanged keeps every byte.
  }
  EXPECT_EQ(Md5("ro.hiv"), md5);
}

TEST_F(HiveWriteTest, AllocationsFillTheLastBinThenAppendBins) {
  NeedTools();
  MakeHive(Path("alloc.hiv"), 3, "");
  const size_t before = Slurp(Path("alloc.hiv")).size();
  {
    auto root = Open(m_dir.Path(), "alloc.hiv", false);
    ASSERT_TRUE(root);
    auto& provider = *root->Provider();
    uint32_t small = 0, large = 0;
    ASSERT_TRUE(provider.AllocateCell(100, small));
    EXPECT_LT(small, 0x1000u) << "the one-block last bin is used first";
    ASSERT_TRUE(provider.AllocateCell(4061, large));
    EXPECT_EQ(large, 0x1000u + 32) << "a new bin at the end of the hive";
    EXPECT_EQ(provider.GetHiveSize(), before + 8192);
    EXPECT_TRUE(provider.MarkCellEmpty(small));
    EXPECT_FALSE(provider.MarkCellEmpty(small));
    Bytes node, security;
    ASSERT_TRUE(root->GetKeyNode(root->Cell(), node));
    const uint32_t original = Common::LoadLE32(node.data() + 44);
    const uint32_t copy = root->CopySecurityNode(original);
    ASSERT_NE(copy, 0u);
    ASSERT_NE(copy, Common::Hive::kNoCell);
    ASSERT_TRUE(root->GetSecurityNode(copy, security));
    EXPECT_EQ(Common::LoadLE32(security.data() + 8), original);
    EXPECT_EQ(Common::LoadLE32(security.data() + 12), 1u);
    ASSERT_TRUE(root->GetSecurityNode(original, security));
    EXPECT_EQ(Common::LoadLE32(security.data() + 4), copy);
    EXPECT_TRUE(root->Flush().IsSuccess());
    EXPECT_FALSE(provider.HasPending());
  }
  EXPECT_EQ(Slurp(Path("alloc.hiv")).size(), before + 8192);
  EXPECT_TRUE(Open(m_dir.Path(), "alloc.hiv", true));
  int status = -1;
  Testing::Capture("hivexml " + Path("alloc.hiv") + " > /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
