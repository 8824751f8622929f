#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/registry/raw/file_reg.h"
#include "fdisk/ver2c/registry_raw.h"
#include "testing/mount_standin.h"
#include "tests/common/registry/raw/hive_fixture.h"

namespace hive_damage_test {

using namespace HiveTest;
using Common::LoadLE32;
using Common::StoreLE32;
using Common::WString;

class HiveDamageTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.Join(name); }
  std::string Md5(const std::string& name) const { return Testing::Capture("md5sum < " + Path(name)); }
  // The first cell whose data starts with `signature` (two letters) after `from`.
  static size_t FindCell(const Bytes& hive, const char* signature, size_t from = 0x1020) {
    for (size_t at = from; at + 6 <= hive.size(); at += 8)
      if (std::memcmp(&hive[at + 4], signature, 2) == 0 && static_cast<int32_t>(LoadLE32(&hive[at])) < 0)
        return at + 4;
    ADD_FAILURE() << "no " << signature << " cell";
    return 0;
  }
  Testing::TempDir m_dir;
};

TEST_F(HiveDamageTest, DamagedBaseBlocksAreRefusedThroughTheEngineAndLeftAlone) {
  NeedTools();
  MakeHive(Path("good.hiv"), 3, "add A\n");
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    bool reseal;
  };
  const Case cases[] = {
      {"checksum", [](Bytes& b) { b[508] ^= 1; }, false},
      {"signature", [](Bytes& b) { b[0] = 'R'; }, true},
      {"major 2", [](Bytes& b) { StoreLE32(&b[20], 2); }, true},
      {"minor 0", [](Bytes& b) { StoreLE32(&b[24], 0); }, true},
      {"minor 6", [](Bytes& b) { StoreLE32(&b[24], 6); }, true},
      {"format 2", [](Bytes& b) { StoreLE32(&b[32], 2); }, true},
      {"sequence numbers", [](Bytes& b) { StoreLE32(&b[8], LoadLE32(&b[4]) + 1); }, true},
      {"length", [](Bytes& b) { StoreLE32(&b[40], LoadLE32(&b[40]) + 512); }, true},
      {"bin size 0", [](Bytes& b) { StoreLE32(&b[0x1008], 0); }, true},
      {"bin size 2 GiB", [](Bytes& b) { StoreLE32(&b[0x1008], 0x80000000u); }, true},
      {"root past the hive", [](Bytes& b) { StoreLE32(&b[36], 0x7FFFF000); }, true},
  };
  posix_dir dir(m_dir.Path());
  for (const Case& c : cases) {
    Bytes hive = Slurp(Path("good.hiv"));
    c.damage(hive);
    if (c.reseal) Reseal(hive);
    Spill(Path("bad.hiv"), hive);
    const std::string md5 = Md5("bad.hiv");
    for (bool readOnly : {false, true}) {
      Common::Error error;
      EXPECT_FALSE(Fdisk::CreateRegistryRaw(&dir, W("bad.hiv").c_str(), readOnly, error)) << c.what;
      EXPECT_EQ(error.GetCode(), 0xBE004Du) << c.what;
      EXPECT_EQ(error.GetSuberror().GetCode(), 0xBE004Fu) << c.what;
    }
    EXPECT_EQ(Md5("bad.hiv"), md5) << c.what;
  }
  Common::Error error;
  auto key = Fdisk::CreateRegistryRaw(&dir, W("good.hiv").c_str(), true, error);
  ASSERT_TRUE(key) << "the engine opens real hives";
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_TRUE(key->OpenSubkey(W("a").c_str()));
  EXPECT_FALSE(Fdisk::CreateRegistryRaw(&dir, W("missing.hiv").c_str(), true, error));
  EXPECT_EQ(error.GetCode(), 0xBE004Du);
  EXPECT_NE(error.GetSuberror().GetCode(), 0u);
}

TEST_F(HiveDamageTest, CraftedCountsAndLengthsFailWithoutReadingPastTheirCells) {
  NeedTools();
  MakeHive(Path("base.hiv"), 5, "add A\ncd A\nsetval 2\nv\nhex:3:01,02,03,04,05,06,07,08\nw\ndword:9\n");
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"value count beyond its list", [](Bytes& b) { StoreLE32(&b[FindCell(b, "nk", 0x1080) + 36], 0x40000000); }},
      {"data length 0x7FFFFFF0", [](Bytes& b) { StoreLE32(&b[FindCell(b, "vk") + 4], 0x7FFFFFF0); }},
      {"inline data longer than 4", [](Bytes& b) {
         const size_t vk = FindCell(b, "vk");
         const size_t second = FindCell(b, "vk", vk + 4);
         StoreLE32(&b[second + 4], 0x80000010u);
       }},
      {"name length beyond its cell", [](Bytes& b) { Common::StoreLE16(&b[FindCell(b, "vk") + 2], 0xFFFF); }},
      {"leaf count beyond its cell", [](Bytes& b) { Common::StoreLE16(&b[FindCell(b, "lh") + 2], 0xFFFF); }},
      {"oversized security descriptor", [](Bytes& b) { StoreLE32(&b[FindCell(b, "sk") + 16], 0x7FFFFFFF); }},
      {"cell size beyond its bin", [](Bytes& b) { StoreLE32(&b[FindCell(b, "vk") - 4], 0x80000008u); }},
  };
  for (const Case& c : cases) {
    Bytes hive = Slurp(Path("base.hiv"));
    c.damage(hive);
    Spill(Path("crafted.hiv"), hive);
    auto root = Open(m_dir.Path(), "crafted.hiv", false);
    ASSERT_TRUE(root) << c.what;
    // Every answer is either the stored one or a failure.
    (void)Export(*root, false);
    auto a = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyI(W("A")));
    if (a) {
      unsigned int length = 0, type = 0;
      for (unsigned int i = 0; i < 4; ++i) (void)a->ReadBinaryEntryByIndex(i, length, type);
      (void)a->GetValueIndex(W("zz"));
      unsigned char buffer[16];
      length = sizeof buffer;
      (void)a->ReadBinaryEntry(W("v"), buffer, length);
      (void)a->WriteIntEntry(W("w"), 3);
      (void)a->OpenKeyIO(W("New"));
    }
    (void)root->OpenKeyIO(W("B"));
  }
  ::testing::Test::RecordProperty("note", "the gtest body passing under ASan is the check");
}

TEST_F(HiveDamageTest, IndexRootsReadAndGrowAsHivexListsThem) {
  NeedTools();
  MakeHive(Path("ri.hiv"), 3, "add R\ncd R\nadd k1\nadd k2\nadd k3\nadd k4\nadd k5\nadd k6\n");
  uint32_t keyCell = 0;
  std::vector<uint32_t> subkeys;
  {
    auto root = Open(m_dir.Path(), "ri.hiv", true);
    auto r = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyI(W("R")));
    ASSERT_TRUE(r);
    keyCell = r->Cell();
    Bytes node;
    ASSERT_TRUE(r->GetKeyNode(keyCell, node));
    for (unsigned int i = 0; i < 6; ++i) subkeys.push_back(r->FetchSubkeyFromLeafByIndex(LoadLE32(&node[28]), i));
  }
  WriteIndexRoot(Path("ri.hiv"), keyCell, subkeys);
  int status = -1;
  Testing::Capture("hivexml " + Path("ri.hiv") + " > /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "hivexml refuses the index root";
  auto listing = [&] {
    auto root = Open(m_dir.Path(), "ri.hiv", true);
    auto r = root->OpenKeyI(W("R"));
    std::string names;
    for (unsigned int i = 0; r && i < r->GetSubkeyCount(); ++i) names += U8(r->GetSubkeyByIndex(i)) + "\n";
    EXPECT_TRUE(root->OpenKeyI(W("R\\K5")));
    return names;
  };
  EXPECT_EQ(listing(), Testing::Capture("printf 'cd R\\nls\\n' | hivexsh " + Path("ri.hiv")));
  {
    auto root = Open(m_dir.Path(), "ri.hiv", false);
    ASSERT_TRUE(root->OpenKeyIO(W("R\\k9")));   // after every entry: the second leaf
    ASSERT_TRUE(root->OpenKeyIO(W("R\\k35")));  // the first place not before it
    ASSERT_TRUE(root->OpenKeyIO(W("R\\k0")));
    EXPECT_TRUE(root->Flush().IsSuccess());
  }
  const std::string theirs = Testing::Capture("printf 'cd R\\nls\\n' | hivexsh " + Path("ri.hiv"));
  EXPECT_EQ(theirs, "k0\nk1\nk2\nk3\nk35\nk4\nk5\nk6\nk9\n");
  EXPECT_EQ(listing(), theirs);
  Testing::Capture("hivexml " + Path("ri.hiv") + " > /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(HiveDamageTest, AnUnreadableEntryFailsTheInsertionAndChangesNothing) {
  NeedTools();
  MakeHive(Path("p.hiv"), 5, "add P\ncd P\nadd a\nadd c\n");
  Bytes hive = Slurp(Path("p.hiv"));
  // The key cell of c (the leaf's last entry) loses its signature.
  for (size_t at = 0x1020; at + 80 < hive.size(); at += 8)
    if (std::memcmp(&hive[at + 4], "nk", 2) == 0 && Common::LoadLE16(&hive[at + 76]) == 1 && hive[at + 80] == 'c')
      hive[at + 4] = 'X';
  Spill(Path("p.hiv"), hive);
  auto root = Open(m_dir.Path(), "p.hiv", false);
  ASSERT_TRUE(root);
  auto p = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyI(W("P")));
  ASSERT_TRUE(p);
  Bytes before, after;
  ASSERT_TRUE(p->GetKeyNode(p->Cell(), before));
  EXPECT_NO_THROW(EXPECT_FALSE(root->OpenKeyIO(W("P\\b"))));
  ASSERT_TRUE(p->GetKeyNode(p->Cell(), after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(p->GetSubkeyByIndex(0), W("a"));
}

// A 20,000-byte value as a big-data cell (hivex writes one cell): a "db"
// cell naming two segments in a bin appended to a copy.
TEST_F(HiveDamageTest, BigDataValuesReadThroughTheirSegments) {
  NeedTools();
  MakeHive(Path("db.hiv"), 5, "setval 1\nbig\nhex:3:01,02,03,04,05,06,07,08\n");
  Bytes hive = Slurp(Path("db.hiv"));
  const size_t vk = FindCell(hive, "vk");
  const uint32_t area = LoadLE32(&hive[40]);
  const uint32_t length = 20000, first = 16344;
  Bytes bin(3 * 4096 + 4096 * 2, 0);
  std::memcpy(&bin[0], "hbin", 4);
  StoreLE32(&bin[4], area);
  StoreLE32(&bin[8], static_cast<uint32_t>(bin.size()));
  Bytes data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 256);
  size_t at = 32;
  auto cell = [&](const Bytes& content) {
    const uint32_t size = static_cast<uint32_t>((content.size() + 4 + 7) & ~size_t(7));
    StoreLE32(&bin[at], static_cast<uint32_t>(-static_cast<int32_t>(size)));
    std::copy(content.begin(), content.end(), bin.begin() + static_cast<long>(at + 4));
    const uint32_t index = area + static_cast<uint32_t>(at);
    at += size;
    return index;
  };
  const uint32_t s1 = cell(Bytes(data.begin(), data.begin() + first));
  const uint32_t s2 = cell(Bytes(data.begin() + first, data.end()));
  Bytes list(8);
  StoreLE32(&list[0], s1);
  StoreLE32(&list[4], s2);
  const uint32_t listCell = cell(list);
  Bytes db(8);
  std::memcpy(&db[0], "db", 2);
  Common::StoreLE16(&db[2], 2);
  StoreLE32(&db[4], listCell);
  const uint32_t dbCell = cell(db);
  StoreLE32(&bin[at], static_cast<uint32_t>(bin.size() - at));
  StoreLE32(&hive[vk + 4], length);
  StoreLE32(&hive[vk + 8], dbCell);
  hive.resize(0x1000 + area);
  hive.insert(hive.end(), bin.begin(), bin.end());
  StoreLE32(&hive[40], area + static_cast<uint32_t>(bin.size()));
  Reseal(hive);
  Spill(Path("db.hiv"), hive);
  auto root = Open(m_dir.Path(), "db.hiv", false);
  ASSERT_TRUE(root);
  Bytes back(length);
  unsigned int got = length;
  ASSERT_TRUE(root->ReadBinaryEntry(W("big"), back.data(), got));
  EXPECT_EQ(back, data);
  // Rewritten reversed, it is big data again, which hivex reads.
  Bytes reversed(data.rbegin(), data.rend());
  EXPECT_TRUE(root->WriteBinaryEntry(W("big"), reversed.data(), length));
  EXPECT_TRUE(root->Flush().IsSuccess());
  got = length;
  ASSERT_TRUE(root->ReadBinaryEntry(W("big"), back.data(), got));
  EXPECT_EQ(back, reversed);
  EXPECT_EQ(Testing::Capture("hivexget " + Path("db.hiv") + " '\\' big | wc -c"), std::to_string(length) + "\n");
  // A short value replaces it.
  EXPECT_TRUE(root->WriteBinaryEntry(W("big"), data.data(), 100));
  EXPECT_TRUE(root->Flush().IsSuccess());
  EXPECT_NE(HivexExport(Path("db.hiv")).find("\"big\"=hex(3):00,07,0e"), std::string::npos);
}

TEST_F(HiveDamageTest, TornFlushesNeverPassTheChecksHalfWritten) {
  NeedTools();
  MakeHive(Path("orig.hiv"), 3, "add A\ncd A\nsetval 1\nv\ndword:1\n");
  const Bytes original = Slurp(Path("orig.hiv"));
  auto edit = [](Common::file_reg& root) {
    auto a = root.OpenKeyIO(W("A"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->WriteIntEntry(W("v"), 2));  // an edit in the old bin
    ASSERT_TRUE(root.OpenKeyIO(W("New\\Deeper")));
    Bytes big(6000, 0x42);
    ASSERT_TRUE(a->WriteBinaryEntry(W("big"), big.data(), static_cast<unsigned int>(big.size())));
  };
  int total = 0;
  Bytes complete;
  {
    Testing::MountStandin standin;
    auto volume = standin.Add(1, Testing::MountStandinVolume::Kind::kSystem, m_dir.Path());
    Spill(Path("t.hiv"), original);
    std::unique_ptr<rio_dir> mounted(standin.Mount(1, 0));
    Common::Error error;
    auto root = Common::file_reg::Create(mounted.get(), W("t.hiv"), false, error);
    ASSERT_TRUE(root);
    edit(*root);
    ASSERT_TRUE(root->Flush().IsSuccess());
    total = volume->writes["t.hiv"];
    complete = Slurp(Path("t.hiv"));
  }
  ASSERT_GE(total, 4);
  for (int n = 1; n <= total; ++n) {
    Testing::MountStandin standin;
    auto volume = standin.Add(1, Testing::MountStandinVolume::Kind::kSystem, m_dir.Path());
    Spill(Path("t.hiv"), original);
    volume->shortWrites["t.hiv"] = {n};
    std::unique_ptr<rio_dir> mounted(standin.Mount(1, 0));
    Common::Error error;
    auto root = Common::file_reg::Create(mounted.get(), W("t.hiv"), false, error);
    ASSERT_TRUE(root);
    edit(*root);
    const Common::Error flushed = root->Flush();
    EXPECT_EQ(flushed.GetSuberror().GetCode(), 0x40004u) << "write " << n;
    // What the file holds now, before the last handle goes and retries.
    Spill(Path("torn.hiv"), Slurp(Path("t.hiv")));
    // A short last write can still carry the whole header (it lies in the
    // first 512 bytes): then the new content is complete.
    const Bytes torn = Slurp(Path("torn.hiv"));
    if (torn == original || torn == complete) continue;
    EXPECT_FALSE(Open(m_dir.Path(), "torn.hiv", true)) << "write " << n << " left a hive that passes the checks";
  }
}

}  // namespace
