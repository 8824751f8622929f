#include <gtest/gtest.h>

#include "common/registry/raw/raw_reg_key.h"
#include "common/registry/reg_tools.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace reg_tools_test {

using Common::RegistryVariable;
using Common::RegKey;
using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
WString Units(std::initializer_list<unsigned short> units) { return WString(units); }

TEST(RegToolsTest, MultiStringsPackAndUnpack) {
  const struct {
    const char* what;
    std::vector<WString> strings;
    WString text;
  } packs[] = {
      {"two one-letter strings", {W("a"), W("b")}, Units({u'a', 0, u'b', 0})},
      {"empty list", {}, WString()},
      {"an empty string", {WString()}, Units({0})},
  };
  for (const auto& row : packs) {
    WString text = W("old");
    EXPECT_TRUE(Common::PackMultiString(row.strings, text).IsSuccess());
    EXPECT_EQ(text, row.text) << row.what;
  }
  const struct {
    const char* what;
    WString text;
    std::vector<WString> strings;
  } unpacks[] = {
      {"a double zero ends the list", Units({u'a', 0, u'b', 0, 0, u'c', 0}), {W("a"), W("b")}},
      {"no final zero", Units({u'a', 0, u'b', u'c'}), {W("a"), W("bc")}},
      {"empty text", WString(), {}},
      {"a leading zero", Units({0, u'a', 0}), {}},
  };
  for (const auto& row : unpacks) {
    std::vector<WString> strings = {W("old")};
    EXPECT_TRUE(Common::UnpackMultiString(row.text, strings).IsSuccess());
    EXPECT_EQ(strings, row.strings) << row.what;
  }
}

TEST(RegToolsTest, VariablesGiveOnlyTheAlternativeTheyHold) {
  const RegistryVariable variables[] = {RegistryVariable(), RegistryVariable(std::vector<WString>{}),
                                        RegistryVariable(std::uint32_t{4}), RegistryVariable(std::uint64_t{5}),
                                        RegistryVariable(std::vector<unsigned char>{6})};
  for (unsigned int i = 0; i < 5; ++i) EXPECT_EQ(Common::RegistryGetVariableType(variables[i]), i);
  EXPECT_EQ(std::get<WString>(RegistryVariable()), WString()) << "a default variable is the empty string";
  std::uint32_t number = 99;
  EXPECT_FALSE(Common::RegistryGetVariable(RegistryVariable(std::uint64_t{5}), number)) << "no width conversion";
  EXPECT_FALSE(Common::RegistryGetVariable(RegistryVariable(W("5")), number));
  EXPECT_EQ(number, 99u);
  EXPECT_TRUE(Common::RegistryGetVariable(RegistryVariable(std::uint32_t{4}), number));
  EXPECT_EQ(number, 4u);
  WString text = W("kept");
  EXPECT_FALSE(Common::RegistryGetVariable(RegistryVariable(std::uint32_t{4}), text));
  EXPECT_EQ(text, W("kept"));
  EXPECT_TRUE(Common::RegistryGetVariable(RegistryVariable(W("new")), text));
  EXPECT_EQ(text, W("new"));
}

TEST(RegToolsTest, KeyPathsAreCreatedWholeOrReportedWithThePath) {
  Testing::TempDir dir;
  ASSERT_TRUE(Testing::WriteMinimalHive(dir.Join("k.hiv")));
  posix_dir posix(dir.Path());
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(Common::CreateRegistryRaw(root, &posix, W("k.hiv").c_str(), false).IsSuccess());
  const struct {
    const char* path;
    const char* opens;  // a path that opens afterwards, with backslashes
    const char* last;   // the out key's name
  } rows[] = {
      {"a\\b\\c", "a\\b\\c", "c"},
      {"t\\u\\", "t\\u", "u"},
      {"x\\y\\\\/", "x\\y", "y"},
      {"s/l", "s\\l", "l"},
      {"a\\b\\d", "a\\b\\d", "d"},
  };
  for (const auto& row : rows) {
    std::unique_ptr<RegKey> out;
    const Common::Error error = Common::CreateRegistryKeyRecursive(out, *root, W(row.path));
    ASSERT_TRUE(error.IsSuccess()) << row.path << ": " << std::hex << error.GetCode();
    WString name;
    ASSERT_TRUE(out->GetName(name).IsSuccess());
    EXPECT_EQ(name, W(row.last)) << row.path;
    std::unique_ptr<RegKey> opened;
    EXPECT_TRUE(root->OpenSubkey(W(row.opens).c_str(), opened).IsSuccess()) << row.path;
  }
  std::unique_ptr<RegKey> b;
  ASSERT_TRUE(root->OpenSubkey(W("a\\b").c_str(), b).IsSuccess());
  unsigned int below = 0;
  for (auto it = b->GetSubkeys(); it->Valid(); it->Next()) ++below;
  EXPECT_EQ(below, 2u) << "c and d, each once";

  for (const char* path : {"", "\\\\", "/"}) {
    std::unique_ptr<RegKey> out;
    const Common::Error error = Common::CreateRegistryKeyRecursive(out, *root, W(path));
    EXPECT_EQ(error.GetCode(), 0xBE0010u) << path;
    EXPECT_EQ(error.GetSuberror().GetCode(), 0xBE0080u) << path;
    ASSERT_NE(error.GetWString("path"), nullptr);
    EXPECT_EQ(WString(error.GetWString("path")), W(path));
    EXPECT_STREQ(error.GetFieldList(), "path,$module");
    EXPECT_EQ(error.GetWString("Key"), nullptr);
    EXPECT_FALSE(out);
  }
  // A failure below the path: the hive refuses names longer than 255.
  const std::string tooLong = "a\\" + std::string(300, 'n');
  std::unique_ptr<RegKey> out;
  const Common::Error error = Common::CreateRegistryKeyRecursive(out, *root, W(tooLong));
  EXPECT_EQ(error.GetCode(), 0xBE0010u);
  EXPECT_EQ(error.GetSuberror().GetCode(), 0xBE0049u);
  EXPECT_EQ(WString(error.GetWString("path")), W(tooLong));
}

TEST(RegToolsTest, CopiesAddToTheDestinationAndStopAtTheFirstFailure) {
  Testing::TempDir dir;
  ASSERT_TRUE(Testing::WriteMinimalHive(dir.Join("c.hiv")));
  posix_dir posix(dir.Path());
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(Common::CreateRegistryRaw(root, &posix, W("c.hiv").c_str(), false).IsSuccess());
  std::unique_ptr<RegKey> src, dst, sub;
  ASSERT_TRUE(root->CreateSubkey(W("src").c_str(), src, nullptr).IsSuccess());
  ASSERT_TRUE(root->CreateSubkey(W("dst").c_str(), dst, nullptr).IsSuccess());
  ASSERT_TRUE(src->CreateSubkey(W("sub").c_str(), sub, nullptr).IsSuccess());
  auto set = [](RegKey& key, const char* name, const RegistryVariable& value) {
    std::unique_ptr<Common::RegValue> v;
    ASSERT_TRUE(key.CreateValue(W(name).c_str(), v).IsSuccess());
    ASSERT_TRUE(v->SetValue(value, false).IsSuccess());
  };
  auto get = [](RegKey& key, const char* name) {
    std::unique_ptr<Common::RegValue> v;
    RegistryVariable value(std::uint32_t{0xDEAD});
    EXPECT_TRUE(key.OpenValue(W(name).c_str(), v).IsSuccess());
    (void)v->GetValue(value, false);  // a missing value leaves the marker
    return value;
  };
  set(*src, "d", RegistryVariable(std::uint32_t{1}));
  set(*src, "m", RegistryVariable(std::vector<WString>{W("x"), W("y")}));
  set(*src, "b", RegistryVariable(std::vector<unsigned char>{1, 2}));
  set(*sub, "inner", RegistryVariable(W("i")));
  set(*dst, "own", RegistryVariable(W("mine")));
  set(*dst, "d", RegistryVariable(W("replaced")));

  ASSERT_TRUE(Common::CopyRegistryValues(*src, *dst, false).IsSuccess());
  EXPECT_EQ(get(*dst, "d"), RegistryVariable(std::uint32_t{1}));
  EXPECT_EQ(get(*dst, "m"), RegistryVariable(std::vector<WString>{W("x"), W("y")}));
  EXPECT_EQ(get(*dst, "b"), RegistryVariable(std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(get(*dst, "own"), RegistryVariable(W("mine"))) << "nothing is deleted";
  std::unique_ptr<RegKey> copied;
  EXPECT_TRUE(dst->OpenSubkey(W("sub").c_str(), copied).Failed()) << "no subkeys without the flag";
  ASSERT_TRUE(Common::CopyRegistryValues(*src, *dst, true).IsSuccess());
  ASSERT_TRUE(dst->OpenSubkey(W("sub").c_str(), copied).IsSuccess());
  EXPECT_EQ(get(*copied, "inner"), RegistryVariable(W("i")));

  // A read-only destination refuses the first write: the copy ends there.
  ASSERT_TRUE(dynamic_cast<Common::RawRegKey&>(*root).Flush().IsSuccess());
  std::unique_ptr<RegKey> readOnly;
  ASSERT_EQ(Testing::RunShell("cp " + dir.Join("c.hiv") + " " + dir.Join("r.hiv")), 0);
  ASSERT_TRUE(Common::CreateRegistryRaw(readOnly, &posix, W("r.hiv").c_str(), true).IsSuccess());
  std::unique_ptr<RegKey> target;
  ASSERT_TRUE(readOnly->OpenSubkey(W("dst").c_str(), target).IsSuccess());
  const Common::Error error = Common::CopyRegistryValues(*src, *target, true);
  EXPECT_EQ(error.GetCode(), 0xBE0044u) << "the first value, a dword";
}

}  // namespace
