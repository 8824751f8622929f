#include <gtest/gtest.h>

#include <map>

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
  // What our own check finds in the hive, opened read-only.
  int CheckProblems(const std::string& name) {
    posix_dir directory(m_dir.Path());
    Common::Error error;
    auto hive = Common::file_reg::OpenForCheck(&directory, W(name), true, error);
    return hive ? hive->CheckRegistry(nullptr) : -1;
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

}

// Past one leaf's worth of subkeys the leaf is cut in two under an index
// root, and a full leaf under the root is cut again; hivex lists every key
// in name order, and deleting keys empties leaves out of the root.
TEST_F(HiveWriteTest, ManySubkeysSplitLeavesUnderAnIndexRoot) {
  NeedTools();
  constexpr int kKeys = 1100;
  std::vector<std::string> names;
  for (int i = 0; i < kKeys; ++i) names.push_back(std::to_string(10000 + (i * 7919) % kKeys).insert(0, 1, 'k'));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& n : list) out += n + "\n";
    return out;
  };
  for (unsigned int minor : {3u, 5u}) {
    SCOPED_TRACE(minor);
    const std::string name = "many" + std::to_string(minor) + ".hiv";
    MakeHive(Path(name), minor, "add Many\nadd Other\n");
    {
      auto root = Open(m_dir.Path(), name, false);
      ASSERT_TRUE(root);
      auto many = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyIO(W("Many")));
      ASSERT_TRUE(many);
      for (const std::string& n : names) ASSERT_TRUE(many->OpenKeyIO(W(n))) << n;
      EXPECT_EQ(many->GetSubkeyCount(), static_cast<unsigned int>(kKeys));
      for (int i : {0, 1, 504, 505, 506, 777, kKeys - 1}) EXPECT_EQ(U8(many->GetSubkeyByIndex(i)), sorted[i]) << i;
      // The index is a root over leaves of the hive's kind, none over one
      // block's worth.
      Bytes node, index, leaf;
      ASSERT_TRUE(many->GetKeyNode(many->Cell(), node));
      ASSERT_TRUE(many->GetLeafNode(Common::LoadLE32(node.data() + 28), index));
      ASSERT_EQ(std::string(index.begin(), index.begin() + 2), "ri");
      const unsigned int leaves = Common::LoadLE16(index.data() + 2);
      EXPECT_GE(leaves, 3u);
      unsigned int total = 0;
      for (unsigned int l = 0; l < leaves; ++l) {
        ASSERT_TRUE(many->GetLeafNode(Common::LoadLE32(index.data() + 4 + 4 * l), leaf));
        EXPECT_EQ(std::string(leaf.begin(), leaf.begin() + 2), minor == 3 ? "lf" : "lh");
        EXPECT_LE(Common::LoadLE16(leaf.data() + 2), Common::Hive::kFastLeafLimit);
        total += Common::LoadLE16(leaf.data() + 2);
      }
      EXPECT_EQ(total, static_cast<unsigned int>(kKeys));
      EXPECT_TRUE(root->Flush().IsSuccess());
    }
    EXPECT_EQ(Testing::Capture("printf 'cd Many\\nls\\n' | hivexsh " + Path(name)), join(sorted));
    ExpectToolsAccept(name);
    EXPECT_EQ(CheckProblems(name), 0);
    {
      auto root = Open(m_dir.Path(), name, false);
      ASSERT_TRUE(root);
      auto many = root->OpenKeyIO(W("Many"));
      ASSERT_TRUE(many);
      EXPECT_TRUE(many->OpenKeyI(W(sorted[900])));
      // The first 600 go: the first leaf empties and leaves the root.
      for (int i = 0; i < 600; ++i) ASSERT_TRUE(many->DeleteKey(W(sorted[i]))) << sorted[i];
      EXPECT_FALSE(many->DeleteKey(W(sorted[0])));
      EXPECT_FALSE(many->OpenKeyI(W(sorted[10])));
      EXPECT_EQ(many->GetSubkeyCount(), static_cast<unsigned int>(kKeys - 600));
      EXPECT_TRUE(root->Flush().IsSuccess());
    }
    EXPECT_EQ(Testing::Capture("printf 'cd Many\\nls\\n' | hivexsh " + Path(name)),
              join(std::vector<std::string>(sorted.begin() + 600, sorted.end())));
    ExpectToolsAccept(name);
  }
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
    // A hive opened for writing and closed unchanged keeps every byte.
    auto root = Open(m_dir.Path(), "ro.hiv", false);
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->Provider()->HasPending());
  }
  EXPECT_EQ(Md5("ro.hiv"), md5);
}

// Values past one segment of 16,344 bytes are big data in hives of minor
// version 4 on, and one data cell before; hivex reads back every byte, and
// replaced data (big or not) leaves no cell behind that the check objects to.
TEST_F(HiveWriteTest, LongValuesAreBigDataWhereTheHiveVersionWantsIt) {
  NeedTools();
  auto pattern = [](std::size_t length, unsigned seed) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return data;
  };
  auto hex = [](const Bytes& data) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::snprintf(two, sizeof two, "%02x", data[i]);
      if (i) out += ',';
      out += two;
    }
    return out;
  };
  struct Write {
    const char* name;
    std::size_t length;
    unsigned seed;
  };
  // In order: new values, then rewrites big to big, big to plain, plain to
  // big, big to inline.
  const Write writes[] = {{"Edge", 16344, 1}, {"Over", 16345, 2}, {"Big", 40000, 3},  {"Huge", 100000, 4},
                          {"Grow", 10, 5},    {"Big", 20000, 6},  {"Huge", 10, 7},    {"Grow", 50000, 8},
                          {"Over", 3, 9}};
  for (unsigned int minor : {3u, 5u}) {
    SCOPED_TRACE(minor);
    const std::string name = "big" + std::to_string(minor) + ".hiv";
    MakeHive(Path(name), minor, "add K\n");
    std::map<std::string, Bytes> expected;
    {
      auto root = Open(m_dir.Path(), name, false);
      ASSERT_TRUE(root);
      auto k = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyIO(W("K")));
      ASSERT_TRUE(k);
      for (const Write& w : writes) {
        const Bytes data = pattern(w.length, w.seed);
        ASSERT_TRUE(k->WriteBinaryEntry(W(w.name), data.data(), static_cast<unsigned int>(data.size()))) << w.name;
        expected[w.name] = data;
      }
      for (const auto& [value, data] : expected) {
        unsigned int length = 0, type = 0;
        auto read = k->ReadBinaryEntryByIndex(k->GetValueIndex(W(value)), length, type);
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(Bytes(read.get(), read.get() + length), data) << value;
      }
      // The stored form: a big-data cell for 40,000 bytes from minor 4 on.
      Bytes key, vk, cell;
      ASSERT_TRUE(k->GetKeyNode(k->Cell(), key));
      ASSERT_TRUE(k->GetKeyValue(k->FetchValueFromKeyNodeByIndex(key, k->GetValueIndex(W("Grow"))), vk));
      ASSERT_TRUE(root->Provider()->ReadCell(Common::LoadLE32(vk.data() + 8), cell));
      EXPECT_EQ(std::string(cell.begin(), cell.begin() + 2) == "db", minor >= 4);
      EXPECT_TRUE(k->DeleteEntry(W("Big")));
      expected.erase("Big");
      EXPECT_TRUE(root->Flush().IsSuccess());
    }
    std::string lines;
    for (const auto& [value, data] : expected) lines += "\"" + value + "\"=hex(3):" + hex(data) + "\n";
    EXPECT_EQ(HivexExport(Path(name)),
              "Windows Registry Editor Version 5.00\n\n[\\]\n\n[\\K]\n" + lines + "\n");
    ExpectToolsAccept(name);
    EXPECT_EQ(CheckProblems(name), 0);
  }
}

// A freed cell joins the free cells beside it, so their space serves one
// larger cell later; a cell already merged away cannot be freed again.
TEST_F(HiveWriteTest, FreedCellsMergeWithTheirFreeNeighbours) {
  NeedTools();
  MakeHive(Path("merge.hiv"), 3, "");
  {
    auto root = Open(m_dir.Path(), "merge.hiv", false);
    ASSERT_TRUE(root);
    auto& provider = *root->Provider();
    uint32_t first = 0, a = 0, b = 0, c = 0, d = 0;
    // A bin of its own: 4061 bytes fill most of it, the rest follows.
    ASSERT_TRUE(provider.AllocateCell(4061, first));
    ASSERT_TRUE(provider.AllocateCell(100, a));
    ASSERT_TRUE(provider.AllocateCell(100, b));
    ASSERT_TRUE(provider.AllocateCell(100, c));
    ASSERT_TRUE(provider.AllocateCell(100, d));
    ASSERT_EQ(b, a + 104);
    ASSERT_EQ(c, b + 104);
    ASSERT_EQ(d, c + 104);
    EXPECT_TRUE(provider.MarkCellEmpty(b));
    EXPECT_TRUE(provider.MarkCellEmpty(a));  // joins b behind it
    EXPECT_FALSE(provider.MarkCellEmpty(b)) << "b lies inside a's free cell now";
    EXPECT_TRUE(provider.MarkCellEmpty(c));  // joins a before it
    unsigned char field[4];
    ASSERT_TRUE(provider.HiveRead(static_cast<long long>(a) - 4, field, 4, false));
    EXPECT_EQ(Common::LoadLE32(field), 312u);
    uint32_t joined = 0;
    ASSERT_TRUE(provider.AllocateCell(300, joined));
    EXPECT_EQ(joined, a) << "the merged space serves a cell of three";
    EXPECT_TRUE(provider.MarkCellEmpty(d));  // joins the free tail of the bin
    EXPECT_TRUE(provider.MarkCellEmpty(first));
    EXPECT_FALSE(provider.MarkCellEmpty(a + 8)) << "not the start of a cell";
    EXPECT_TRUE(root->Flush().IsSuccess());
  }
  EXPECT_EQ(CheckProblems("merge.hiv"), 0);
  int status = -1;
  Testing::Capture("hivexml " + Path("merge.hiv") + " > /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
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
