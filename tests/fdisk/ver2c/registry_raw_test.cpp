#include "fdisk/ver2c/registry_raw.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/registry/hive_access.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace registry_raw_test {

using Common::WString;
using Bytes = std::vector<unsigned char>;
using Testing::MemoryHiveKey;
using Testing::Wide;

// Installs an opener that answers the trees of this fixture by hive name.
class RegistryRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = Fdisk::SetHiveOpener([this](ri_dir*, const WString& name, bool, Common::Error& error) {
      auto it = m_hives.find(name);
      if (it == m_hives.end()) {
        error = Common::Error(COMMON_LOCATION, 0x4000D);
        return std::shared_ptr<Fdisk::HiveKeyHandle>();
      }
      return std::shared_ptr<Fdisk::HiveKeyHandle>(it->second);
    });
  }
  void TearDown() override { Fdisk::SetHiveOpener(m_previous); }

  std::unique_ptr<Fdisk::RegKey> Open(const std::string& name) {
    return Fdisk::CreateRegistryRaw(nullptr, Wide(name).c_str(), false);
  }

  // A hive file made by hivexsh from `script`, read into a tree.
  std::shared_ptr<MemoryHiveKey> MakeHive(const std::string& script) {
    const std::string hive = m_dir.Join("made.hiv");
    EXPECT_TRUE(Testing::WriteMinimalHive(hive));
    const std::string scriptFile = m_dir.Join("made.txt");
    std::ofstream(scriptFile) << script << "commit\n";
    EXPECT_EQ(Testing::RunShell("hivexsh -w " + hive + " < " + scriptFile + " > /dev/null"), 0);
    return Testing::LoadHiveFile(hive);
  }

  std::map<WString, std::shared_ptr<MemoryHiveKey>> m_hives;
  Fdisk::HiveOpener m_previous;
  Testing::TempDir m_dir;
};

using Expected = std::variant<WString, unsigned int, unsigned long long, Bytes>;

struct ReadCase {
  const char* name;
  const char* hivexValue;
  const char* tag;
  Expected value;
};

void ExpectVar(const Fdisk::NamedVars::Var& var, const ReadCase& c) {
  const auto& base = var.Get();
  EXPECT_EQ(base.Name(), c.tag) << c.name;
  std::visit(
      [&](const auto& want) {
        using T = std::decay_t<decltype(want)>;
        ASSERT_EQ(base.Type(), typeid(T)) << c.name;
        EXPECT_EQ(Fdisk::NamedVars::CheckedValue<T>(base), want) << c.name;
      },
      c.value);
}

TEST_F(RegistryRawTest, HivexValuesOfEveryTypeReadBackWithTheirTags) {
  ASSERT_EQ(Testing::MissingPrograms({"hivexsh"}), "");
  const std::vector<ReadCase> cases = {
      {"SzZero", "hex:1:61,00,62,00,00,00", "SZ", Wide("ab")},
      {"SzNoZero", "hex:1:61,00,62,00", "SZ", Wide("ab")},
      {"SzEmpty", "hex:1:", "SZ", WString()},
      {"SzOdd", "hex:1:61,00,62", "SZ", Wide("a")},
      {"Esz", "expandstring:%P%", "ESZ", Wide("%P%")},
      {"Dw", "dword:0x12345678", "DW", 0x12345678u},
      {"DwLong", "hex:4:01,02,03,04,05", "DW", 0x04030201u},
      {"DwShort", "hex:4:01,02", "BNR", Bytes{1, 2}},
      {"Qw", "hex:11:88,77,66,55,44,33,22,11", "QW", 0x1122334455667788ULL},
      {"QwShort", "hex:11:01,02,03,04", "BNR", Bytes{1, 2, 3, 4}},
      {"Msz", "hex:7:61,00,00,00,62,00,00,00,00,00", "MSZ", WString{'a', 0, 'b', 0, 0}},
      {"Bin", "hex:3:01,02,03", "BNR", Bytes{1, 2, 3}},
      {"BigEndian", "hex:5:00,00,00,07", "BNR", Bytes{0, 0, 0, 7}},
      {"None", "hex:0:09", "BNR", Bytes{9}},
      {"Link", "hex:6:", "BNR", Bytes{}},
  };
  std::string script = "add Values\ncd Values\nsetval " + std::to_string(cases.size()) + "\n";
  for (const auto& c : cases) script += std::string(c.name) + "\n" + c.hivexValue + "\n";
  auto tree = MakeHive(script);
  ASSERT_TRUE(tree);
  m_hives[Wide("SYSTEM")] = tree;

  auto root = Open("SYSTEM");
  ASSERT_TRUE(root);
  auto key = root->OpenSubkey(Wide("values").c_str());  // names are not case-sensitive
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetName(), Wide("Values"));

  // Through the iterator, in hive order, and by name.
  auto it = key->GetValues();
  size_t i = 0;
  for (; it->Valid(); it->Next(), ++i) {
    ASSERT_LT(i, cases.size());
    auto value = it->GetValue();
    EXPECT_EQ(value->GetName(), Wide(cases[i].name));
    ExpectVar(value->GetValue(false), cases[i]);
  }
  EXPECT_EQ(i, cases.size());
  for (const auto& c : cases) ExpectVar(key->OpenValue(Wide(c.name).c_str())->GetValue(true), c);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class T>
Fdisk::NamedVars::Var MakeVar(const char* tag, T value) {
  return Fdisk::NamedVars::Var(std::make_unique<Fdisk::NamedVars::FdiskNamedVarsVarT<T>>(tag, 0, std::move(value)));
}

TEST_F(RegistryRawTest, WrittenValuesAreWhatHivexmlSees) {
  ASSERT_EQ(Testing::MissingPrograms({"hivexsh", "hivexml"}), "");
  auto tree = MakeHive("add Keep\ncd Keep\nsetval 1\nOdd\nhex:5:00,00,00,07\n");
  ASSERT_TRUE(tree);
  m_hives[Wide("SOFTWARE")] = tree;
  auto root = Open("SOFTWARE");
  ASSERT_TRUE(root);

  auto sub = root->CreateSubkey(Wide("Written").c_str(), 0);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->CreateValue(Wide("S").c_str())->SetValue(MakeVar("SZ", Wide("hello"))));
  EXPECT_TRUE(sub->CreateValue(Wide("E").c_str())->SetValue(MakeVar("ESZ", Wide("%SystemRoot%"))));
  EXPECT_TRUE(sub->CreateValue(Wide("D").c_str())->SetValue(MakeVar("DW", 305419896u)));
  EXPECT_TRUE(sub->CreateValue(Wide("Q").c_str())->SetValue(MakeVar("QW", 0x0102030405060708ULL)));
  EXPECT_TRUE(sub->CreateValue(Wide("M").c_str())->SetValue(MakeVar("MSZ", WString{'a', 0, 'b', 0, 0})));
  EXPECT_TRUE(sub->CreateValue(Wide("B").c_str())->SetValue(MakeVar("BNR", Bytes{1, 2, 3})));

  // A value read and written back keeps its registry type.
  auto keep = root->OpenSubkey(Wide("Keep").c_str());
  ASSERT_TRUE(keep);
  auto odd = keep->OpenValue(Wide("Odd").c_str());
  Fdisk::NamedVars::Var var = odd->GetValue(false);
  ASSERT_EQ(var.Get().Name(), "BNR");
  EXPECT_TRUE(odd->SetValue(MakeVar("BNR", Bytes{0, 0, 0, 9})));
  // So does a fresh value object over an existing value of a binary kind.
  EXPECT_TRUE(keep->CreateValue(Wide("Odd").c_str())->SetValue(MakeVar("BNR", Bytes{0, 0, 1, 0})));

  const std::string hive = m_dir.Join("written.hiv");
  ASSERT_TRUE(Testing::WriteMinimalHive(hive));
  std::string script;
  Testing::AppendHivexshScript(*tree, script);
  std::ofstream(m_dir.Join("written.txt")) << script << "commit\n";
  ASSERT_EQ(Testing::RunShell("hivexsh -w " + hive + " < " + m_dir.Join("written.txt") + " > /dev/null"), 0);
  ASSERT_EQ(Testing::RunShell("hivexml " + hive + " > " + m_dir.Join("written.xml")), 0);
  const std::string xml = ReadFile(m_dir.Join("written.xml"));
  for (const char* want : {
           "<node name=\"Written\">",
           "<value type=\"string\" key=\"S\" value=\"hello\">",
           "<value type=\"expand\" key=\"E\" value=\"%SystemRoot%\">",
           "<value type=\"int32\" key=\"D\" value=\"305419896\">",
           "<value type=\"int64\" key=\"Q\" value=\"72623859790382856\">",
           "<value type=\"string-list\" key=\"M\"><string>a</string><string>b</string>",
           "<value type=\"binary\" encoding=\"base64\" key=\"B\" value=\"AQID\">",
           "key=\"Odd\" value=\"256\">",  // big-endian 32-bit, decoded
       })
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;

  // Byte for byte: the expandable string carries one terminating zero.
  auto back = Testing::LoadHiveFile(hive);
  ASSERT_TRUE(back);
  auto written = back->Find(Wide("Written"));
  ASSERT_TRUE(written);
  const auto* e = written->FindValue(Wide("E"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, 2u);
  EXPECT_EQ(e->data.size(), 2 * (std::string("%SystemRoot%").size() + 1));
  EXPECT_EQ(e->data[e->data.size() - 1], 0);
  EXPECT_EQ(e->data[e->data.size() - 2], 0);
  const auto* kept = back->Find(Wide("Keep"))->FindValue(Wide("Odd"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->type, 5u);
  EXPECT_EQ(kept->data, (Bytes{0, 0, 1, 0}));
  const auto* m = written->FindValue(Wide("M"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, (Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
}

TEST_F(RegistryRawTest, TagsAndFailures) {
  auto tree = std::make_shared<MemoryHiveKey>(Wide("ROOT"));
  m_hives[Wide("H")] = tree;
  auto root = Open("H");
  ASSERT_TRUE(root);
  EXPECT_FALSE(Open("absent"));

  auto value = root->CreateValue(Wide("V").c_str());
  // A missing value reads as the default variable.
  Fdisk::NamedVars::Var missing = value->GetValue(false);
  EXPECT_EQ(missing.Get().Name(), "");
  EXPECT_EQ(missing.Get().Type(), typeid(int));

  try {
    value->SetValue(MakeVar("DW", Wide("text")));
    ADD_FAILURE() << "no bad cast";
  } catch (const Fdisk::NamedVars::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x100802u);
  }
  EXPECT_THROW(value->SetValue(MakeVar("BNR", 5u)), Fdisk::NamedVars::Error);
  EXPECT_TRUE(value->SetValue(MakeVar("", 1u)));
  EXPECT_FALSE(value->SetValue(MakeVar("XYZ", 1u)));
  EXPECT_EQ(tree->GetValueCount(), 0);

  EXPECT_TRUE(value->SetValue(MakeVar("BNR", Bytes{1})));
  EXPECT_EQ(tree->FindValue(Wide("V"))->type, 3u);  // a new binary value
  root->DeleteValue(Wide("V").c_str());
  EXPECT_EQ(tree->GetValueCount(), 0);

  EXPECT_FALSE(root->OpenSubkey(Wide("nothing").c_str()));
  EXPECT_FALSE(root->CreateSubkey(Wide("").c_str(), 0));

  // Without an installed reader no hive opens.
  auto saved = Fdisk::SetHiveOpener({});
  EXPECT_FALSE(Open("H"));
  Fdisk::SetHiveOpener(saved);
}

TEST_F(RegistryRawTest, ForcedDeletionDeepestFirstAndNoLoopOnRefusal) {
  auto tree = std::make_shared<MemoryHiveKey>(Wide("ROOT"));
  auto top = tree->AddSubkey(Wide("Top"));
  auto a = top->AddSubkey(Wide("A"));
  a->AddSubkey(Wide("A1"))->AddSubkey(Wide("A11"));
  top->AddSubkey(Wide("B"));
  tree->AddSubkey(Wide("Other"));
  m_hives[Wide("H")] = tree;
  auto root = Open("H");

  // The iterator's count is read once.
  auto it = root->GetSubkeys();
  EXPECT_TRUE(it->Valid());
  root->CreateSubkey(Wide("Late").c_str(), 0);
  it->Next();
  EXPECT_TRUE(it->Valid());
  it->Next();
  EXPECT_FALSE(it->Valid());
  it->Prev();
  it->Prev();
  it->Prev();
  EXPECT_FALSE(it->Valid());  // position -1
  root->DeleteSubkey(Wide("Late").c_str());

  root->DeleteSubkeyForced(Wide("Top").c_str(), 0);
  EXPECT_EQ(tree->Deleted(), (std::vector<WString>{Wide("Late"), Wide("A11"), Wide("A1"), Wide("A"), Wide("B"), Wide("Top")}));
  ASSERT_EQ(tree->GetSubkeyCount(), 1);
  EXPECT_EQ(tree->GetSubkeyByIndex(0), Wide("Other"));

  // A child the hive refuses to delete is passed over; its parent stays.
  auto stuck = tree->AddSubkey(Wide("Stuck"));
  auto child = stuck->AddSubkey(Wide("Pinned"));
  stuck->undeletable.insert(Wide("Pinned"));
  stuck->AddSubkey(Wide("Free"));
  root->DeleteSubkeyForced(Wide("Stuck").c_str(), 0);
  ASSERT_TRUE(stuck->Find(Wide("Pinned")));
  EXPECT_FALSE(stuck->Find(Wide("Free")));
  root->DeleteSubkeyForced(Wide("NoSuchKey").c_str(), 0);
}

// A value object names its value, not a place in the key: after a value
// listed before it is deleted, it still reads its own data, and once it is
// deleted itself it reads as missing instead of as its neighbour.
TEST_F(RegistryRawTest, ValueObjectsFollowTheirNameAcrossDeletions) {
  auto tree = std::make_shared<MemoryHiveKey>(Wide("ROOT"));
  m_hives[Wide("H")] = tree;
  auto root = Open("H");
  ASSERT_TRUE(root);
  for (unsigned int i = 1; i <= 3; ++i)
    ASSERT_TRUE(root->CreateValue(Wide("V" + std::to_string(i)).c_str())->SetValue(MakeVar("DW", i)));

  auto it = root->GetValues();
  ASSERT_TRUE(it->Valid());
  it->Next();
  std::unique_ptr<Fdisk::RegValue> second = it->GetValue();  // V2, listed at position 1
  std::unique_ptr<Fdisk::RegValue> byName = root->OpenValue(Wide("V2").c_str());
  for (Fdisk::RegValue* value : {second.get(), byName.get()}) {
    ASSERT_EQ(value->GetValue(false).Get().Name(), "DW");
    EXPECT_EQ(Fdisk::NamedVars::CheckedValue<unsigned int>(value->GetValue(false).Get()), 2u);
  }

  root->DeleteValue(Wide("V1").c_str());
  for (Fdisk::RegValue* value : {second.get(), byName.get()})
    EXPECT_EQ(Fdisk::NamedVars::CheckedValue<unsigned int>(value->GetValue(false).Get()), 2u);

  root->DeleteValue(Wide("V2").c_str());
  for (Fdisk::RegValue* value : {second.get(), byName.get()}) EXPECT_EQ(value->GetValue(false).Get().Name(), "");
}

}  // namespace
