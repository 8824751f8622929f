#include <gtest/gtest.h>

#include <cstring>

#include "common/registry/raw/raw_reg_key.h"
#include "common/registry/reg_tools.h"
#include "fdisk/ver2c/registry_raw.h"
#include "testing/reg_key_promises.h"
#include "tests/common/registry/raw/hive_fixture.h"

namespace raw_reg_key_test {

using namespace HiveTest;
using Common::RegistryVariable;
using Common::RegKey;
using Common::RegValue;
using Common::WString;

constexpr Testing::RegKeyTraits kHiveTraits{0xBE004A, true, false};

class RawRegKeyTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.Join(name); }
  std::string Md5(const std::string& name) const { return Testing::Capture("md5sum < " + Path(name)); }
  std::unique_ptr<RegKey> OpenRoot(const std::string& name, bool readOnly) {
    std::unique_ptr<RegKey> root;
    const Common::Error error = Common::CreateRegistryRaw(root, &m_posix, W(name).c_str(), readOnly);
    EXPECT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
    return root;
  }
  static Common::Error Flush(RegKey& root) { return dynamic_cast<Common::RawRegKey&>(root).Flush(); }
  std::string Ls(const std::string& name, const std::string& key) {
    const std::string cd = key.empty() ? "" : "cd " + key + "\\n";
    return Testing::Capture("printf '" + cd + "ls\\n' | hivexsh " + Path(name) + " 2>&1");
  }
  std::string Get(const std::string& name, const std::string& key, const std::string& value) {
    return Testing::Capture("hivexget " + Path(name) + " '" + key + "' '" + value + "' 2>&1");
  }
  Testing::TempDir m_dir;
  posix_dir m_posix{m_dir.Path()};
};

// The interface's promises over a hive file.
class RawRegKeyPromises : public RawRegKeyTest, public ::testing::WithParamInterface<Testing::RegKeyPromise> {};

TEST_P(RawRegKeyPromises, Hold) {
  NeedTools();
  MakeHive(Path("p.hiv"), 5, "");
  std::unique_ptr<RegKey> root = OpenRoot("p.hiv", false);
  ASSERT_TRUE(root);
  GetParam().check(std::move(root), kHiveTraits);
  // Whatever the promises did, the hive is sound for hivex afterwards.
  int status = -1;
  Testing::Capture("hivexml " + Path("p.hiv") + " > /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hive, RawRegKeyPromises, ::testing::ValuesIn(Testing::RegKeyPromises()),
                         Testing::RegKeyPromiseName);

TEST_F(RawRegKeyTest, EveryStoredTypeReadsIntoItsAlternative) {
  NeedTools();
  MakeHive(Path("t.hiv"), 3,
           "add K\ncd K\nsetval 10\n"
           "sz\nstring:ab\n"
           "twozeros\nhex:1:61,00,62,00,00,00,00,00\n"
           "esz\nexpandstring:%x%\n"
           "msz\nhex:7:61,00,00,00,00,00,62,00,00,00\n"
           "dw\ndword:0x12345678\n"
           "short dw\nhex:4:01,02\n"
           "qw\nhex:11:ef,cd,ab,89,67,45,23,01\n"
           "bin\nhex:3:01,02,03\n"
           "none\nhex:0:09,08\n"
           "link\nhex:6:05\n");
  std::unique_ptr<RegKey> root = OpenRoot("t.hiv", true);
  ASSERT_TRUE(root);
  std::unique_ptr<RegKey> key;
  ASSERT_TRUE(root->OpenSubkey(W("K").c_str(), key).IsSuccess());
  using Bytes = std::vector<unsigned char>;
  const struct {
    const char* name;
    RegistryVariable expected;
  } rows[] = {
      {"sz", RegistryVariable(W("ab"))},
      {"twozeros", RegistryVariable(WString{u'a', u'b', 0})},  // only one zero is dropped
      {"esz", RegistryVariable(W("%x%"))},
      {"msz", RegistryVariable(std::vector<WString>{W("a")})},  // an empty string ends the list
      {"dw", RegistryVariable(std::uint32_t{0x12345678})},
      {"short dw", RegistryVariable(std::uint32_t{0x0201})},
      {"qw", RegistryVariable(std::uint64_t{0x0123456789ABCDEFull})},
      {"bin", RegistryVariable(Bytes{1, 2, 3})},
      {"none", RegistryVariable(Bytes{9, 8})},
      {"link", RegistryVariable(Bytes{5})},
  };
  for (const auto& row : rows) {
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(key->OpenValue(W(row.name).c_str(), value).IsSuccess());
    RegistryVariable read;
    EXPECT_TRUE(value->GetValue(read, false).IsSuccess()) << row.name;
    EXPECT_EQ(read, row.expected) << row.name;
  }
  // A value iterator visits the ten, each named as stored.
  std::unique_ptr<RegKey::ValueIterator> it = key->GetValues();
  int visited = 0;
  for (; it->Valid(); it->Next()) {
    std::unique_ptr<RegValue> value = it->GetValue();
    ASSERT_TRUE(value);
    WString name;
    ASSERT_TRUE(value->GetName(name).IsSuccess());
    EXPECT_FALSE(name.empty());
    ++visited;
  }
  EXPECT_EQ(visited, 10);
  auto& raw = dynamic_cast<Common::RawRegKey::ValueIterator&>(*it);
  raw.Prev();
  EXPECT_TRUE(raw.Valid()) << "Prev steps back onto the last value";
}

TEST_F(RawRegKeyTest, WritesReadBackThroughHivexTools) {
  NeedTools();
  MakeHive(Path("w.hiv"), 5, "add Keep\n");
  {
    std::unique_ptr<RegKey> root = OpenRoot("w.hiv", false);
    ASSERT_TRUE(root);
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(root->CreateSubkey(W("Soft\\Ware").c_str(), key, nullptr).IsSuccess());
    const struct {
      const char* name;
      RegistryVariable value;
      bool expandable;
    } rows[] = {
        {"Str", RegistryVariable(W("hello")), false},
        {"Exp", RegistryVariable(W("%SystemRoot%\\x")), true},
        {"Multi", RegistryVariable(std::vector<WString>{W("one"), W("two")}), false},
        {"Dw", RegistryVariable(std::uint32_t{305419896}), false},
        {"Qw", RegistryVariable(std::uint64_t{0x0102030405060708ull}), false},
        {"Bin", RegistryVariable(std::vector<unsigned char>{0xDE, 0xAD, 0xBE, 0xEF, 0x01}), false},
    };
    for (const auto& row : rows) {
      std::unique_ptr<RegValue> value;
      ASSERT_TRUE(key->CreateValue(W(row.name).c_str(), value).IsSuccess());
      ASSERT_TRUE(value->SetValue(row.value, row.expandable).IsSuccess()) << row.name;
    }
    ASSERT_TRUE(Flush(*root).IsSuccess());
  }
  EXPECT_EQ(Get("w.hiv", "\\Soft\\Ware", "Str"), "hello\n");
  EXPECT_EQ(Get("w.hiv", "\\Soft\\Ware", "Exp"), "%SystemRoot%\\x\n");
  EXPECT_EQ(Get("w.hiv", "\\Soft\\Ware", "Multi"), "one\ntwo\n");
  EXPECT_EQ(Get("w.hiv", "\\Soft\\Ware", "Dw"), "305419896\n");
  EXPECT_EQ(Get("w.hiv", "\\Soft\\Ware", "Qw"), "72623859790382856\n");
  EXPECT_EQ(Get("w.hiv", "\\Soft\\Ware", "Bin"), std::string("\xDE\xAD\xBE\xEF\x01", 5)) << "the raw bytes";
  const std::string exported = HivexExport(Path("w.hiv"));
  EXPECT_NE(exported.find("\"Exp\"=hex(2):"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"Str\"=hex(1):"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00\n"), std::string::npos)
      << exported;
  EXPECT_NE(exported.find("\"Bin\"=hex(3):de,ad,be,ef,01"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"Qw\"=hex(b):08,07,06,05,04,03,02,01"), std::string::npos) << exported;
}

TEST_F(RawRegKeyTest, CopiedValuesKeepTheirTypesButExpandableStringsArrivePlain) {
  NeedTools();
  MakeHive(Path("c.hiv"), 3,
           "add Src\nadd Dst\ncd Src\nsetval 6\n"
           "s\nstring:plain\ne\nexpandstring:%p%\nm\nhex:7:61,00,00,00,62,00,00,00\n"
           "d\ndword:7\nq\nqword:9\nb\nhex:3:0a,0b\n"
           "add Sub\ncd Sub\nsetval 1\ninner\ndword:3\n");
  {
    std::unique_ptr<RegKey> root = OpenRoot("c.hiv", false);
    ASSERT_TRUE(root);
    std::unique_ptr<RegKey> src, dst;
    ASSERT_TRUE(root->OpenSubkey(W("Src").c_str(), src).IsSuccess());
    ASSERT_TRUE(root->OpenSubkey(W("Dst").c_str(), dst).IsSuccess());
    ASSERT_TRUE(Common::CopyRegistryValues(*src, *dst, true).IsSuccess());
    ASSERT_TRUE(Flush(*root).IsSuccess());
  }
  const std::string exported = HivexExport(Path("c.hiv"));
  auto section = [&](const std::string& key) {
    const size_t at = exported.find("[\\" + key + "]\n");
    EXPECT_NE(at, std::string::npos) << key << "\n" << exported;
    const size_t end = exported.find("\n\n", at);
    return exported.substr(at + key.size() + 4, end - at - key.size() - 4);
  };
  std::string expected = section("Src");
  const std::string expandable = "\"e\"=hex(2):";
  const size_t at = expected.find(expandable);
  ASSERT_NE(at, std::string::npos) << expected;
  expected.replace(at, expandable.size(), "\"e\"=hex(1):");
  EXPECT_EQ(section("Dst"), expected);
  EXPECT_EQ(section("Dst\\Sub"), section("Src\\Sub"));
}

TEST_F(RawRegKeyTest, LookupsWriteNothingAndOnlyCreateSubkeyCreates) {
  NeedTools();
  MakeHive(Path("l.hiv"), 3, "add A\ncd A\nadd B\n");
  const std::string md5 = Md5("l.hiv");
  {
    std::unique_ptr<RegKey> root = OpenRoot("l.hiv", false);
    ASSERT_TRUE(root);
    std::unique_ptr<RegKey> key;
    for (const char* path : {"Missing", "A\\Missing", "A\\B\\C\\D"}) {
      const Common::Error error = root->OpenSubkey(W(path).c_str(), key);
      EXPECT_EQ(error.GetCode(), 0xBE004Au) << path;
    }
    EXPECT_FALSE(key);
    // Listing every key and value writes nothing either.
    std::vector<std::unique_ptr<RegKey>> walk;
    walk.push_back(std::move(root));
    for (size_t i = 0; i < walk.size() && walk.size() < 100; ++i) {
      for (auto it = walk[i]->GetSubkeys(); it->Valid(); it->Next()) walk.push_back(it->GetKey());
    }
    EXPECT_EQ(walk.size(), 3u);
    ASSERT_TRUE(Flush(*walk.front()).IsSuccess());
  }
  EXPECT_EQ(Md5("l.hiv"), md5);
  {
    std::unique_ptr<RegKey> root = OpenRoot("l.hiv", false);
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(root->CreateSubkey(W("A\\B\\C\\D").c_str(), key, nullptr).IsSuccess());
    ASSERT_TRUE(Flush(*root).IsSuccess());
  }
  EXPECT_EQ(Ls("l.hiv", "\\A\\B"), "C\n");
  EXPECT_EQ(Ls("l.hiv", "\\A\\B\\C"), "D\n");
}

// A key whose stored name holds a backslash: a lookup by that name walks a
// path instead, so an iterator that created what it opens would add keys.
TEST_F(RawRegKeyTest, IteratorsOpenListedKeysWithoutCreatingAny) {
  NeedTools();
  MakeHive(Path("i.hiv"), 3, "add aQb\n");
  Bytes hive = Slurp(Path("i.hiv"));
  const std::string name = "aQb";
  auto at = std::search(hive.begin() + 0x1000, hive.end(), name.begin(), name.end());
  ASSERT_NE(at, hive.end());
  at[1] = '\\';
  Spill(Path("i.hiv"), hive);
  const std::string md5 = Md5("i.hiv");
  {
    std::unique_ptr<RegKey> root = OpenRoot("i.hiv", false);
    ASSERT_TRUE(root);
    auto it = root->GetSubkeys();
    ASSERT_TRUE(it->Valid());
    EXPECT_FALSE(it->GetKey()) << "the listed key is not found by its name, and nothing is made";
    ASSERT_TRUE(Flush(*root).IsSuccess());
  }
  EXPECT_EQ(Md5("i.hiv"), md5);
  {
    // The partition engine's own key interface lists the same way.
    std::unique_ptr<Fdisk::RegKey> root = Fdisk::CreateRegistryRaw(&m_posix, W("i.hiv").c_str(), false);
    ASSERT_TRUE(root);
    auto it = root->GetSubkeys();
    ASSERT_TRUE(it->Valid());
    EXPECT_FALSE(it->GetKey());
    ASSERT_TRUE(root->Flush().IsSuccess());
  }
  EXPECT_EQ(Md5("i.hiv"), md5);
}

TEST_F(RawRegKeyTest, ForcedDeletionsEndOnWhatTheyCannotRemove) {
  NeedTools();
  MakeHive(Path("d.hiv"), 3,
           "add Gone\ncd Gone\nadd L1a\nadd L1b\ncd L1a\nadd L2\ncd ..\ncd ..\nadd Stay\n");
  {
    std::unique_ptr<RegKey> root = OpenRoot("d.hiv", false);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->DeleteSubkeyForced(W("Gone").c_str(), 5).IsSuccess());
    const Common::Error missing = root->DeleteSubkeyForced(W("Gone").c_str(), 5);
    EXPECT_EQ(missing.GetCode(), 0xBE004Cu);
    EXPECT_EQ(missing.GetSuberror().GetCode(), 0xBE004Au);
    ASSERT_TRUE(Flush(*root).IsSuccess());
  }
  EXPECT_EQ(Ls("d.hiv", ""), "Stay\n");

  // An index root: its entries are removed one by one, the root with the
  // last of them.
  MakeHive(Path("ri.hiv"), 3, "add R\ncd R\nadd k1\nadd k2\nadd k3\nadd k4\n");
  std::vector<uint32_t> subkeys;
  uint32_t keyCell = 0;
  {
    auto root = Open(m_dir.Path(), "ri.hiv", true);
    ASSERT_TRUE(root);
    auto r = std::dynamic_pointer_cast<Common::file_reg>(root->OpenKeyI(W("R")));
    ASSERT_TRUE(r);
    keyCell = r->Cell();
    for (const char* k : {"k1", "k2", "k3", "k4"})
      subkeys.push_back(std::dynamic_pointer_cast<Common::file_reg>(r->OpenKeyI(W(k)))->Cell());
  }
  WriteIndexRoot(Path("ri.hiv"), keyCell, subkeys);
  {
    std::unique_ptr<RegKey> root = OpenRoot("ri.hiv", false);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->DeleteSubkeyForced(W("R").c_str(), 0).IsSuccess());
    std::unique_ptr<RegKey> r;
    EXPECT_FALSE(root->OpenSubkey(W("R").c_str(), r).IsSuccess());
    ASSERT_TRUE(Flush(*root).IsSuccess());
  }
  EXPECT_EQ(Ls("ri.hiv", ""), "");

  // A chain deeper than the registry's bound, made by our writer.
  MakeHive(Path("deep.hiv"), 3, "");
  std::string chain = "c0";
  for (int i = 1; i < 1000; ++i) chain += "\\c" + std::to_string(i);
  {
    auto root = Open(m_dir.Path(), "deep.hiv", false);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->OpenKeyIO(W(chain)));
    ASSERT_TRUE(root->Flush().IsSuccess());
  }
  {
    std::unique_ptr<RegKey> root = OpenRoot("deep.hiv", false);
    ASSERT_TRUE(root);
    const Common::Error error = root->DeleteSubkeyForced(W("c0").c_str(), 0);
    EXPECT_EQ(error.GetCode(), 0xBE004Cu);
    EXPECT_EQ(error.GetSuberror().GetCode(), Common::kRegErrorTooDeep);
    std::unique_ptr<RegKey> tail;
    EXPECT_TRUE(root->OpenSubkey(W(chain).c_str(), tail).IsSuccess()) << "nothing above the bound was touched";
    // Copying the chain stops at the same bound.
    std::unique_ptr<RegKey> target;
    ASSERT_TRUE(root->CreateSubkey(W("copy").c_str(), target, nullptr).IsSuccess());
    std::unique_ptr<RegKey> c0;
    ASSERT_TRUE(root->OpenSubkey(W("c0").c_str(), c0).IsSuccess());
    EXPECT_EQ(Common::CopyRegistryValues(*c0, *target, true).GetCode(), Common::kRegErrorTooDeep);
  }
}

TEST_F(RawRegKeyTest, DamagedBaseBlockLeavesTheOutKeyAlone) {
  NeedTools();
  MakeHive(Path("good.hiv"), 3, "add A\n");
  Bytes hive = Slurp(Path("good.hiv"));
  hive[508] ^= 1;
  Spill(Path("bad.hiv"), hive);
  std::unique_ptr<RegKey> held = OpenRoot("good.hiv", true);
  RegKey* before = held.get();
  ASSERT_TRUE(before);
  for (bool readOnly : {true, false}) {
    const Common::Error error = Common::CreateRegistryRaw(held, &m_posix, W("bad.hiv").c_str(), readOnly);
    EXPECT_EQ(error.GetCode(), 0xBE004Du);
    EXPECT_EQ(error.GetSuberror().GetCode(), 0xBE004Fu);
    EXPECT_EQ(held.get(), before);
  }
  const Common::Error missing = Common::CreateRegistryRaw(held, &m_posix, W("absent.hiv").c_str(), true);
  EXPECT_EQ(missing.GetCode(), 0xBE004Du);
  EXPECT_TRUE(missing.GetSuberror().Failed()) << "the file error is the cause";
  EXPECT_EQ(held.get(), before);
}

}  // namespace
