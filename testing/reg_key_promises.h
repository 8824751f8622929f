#pragma once

// The promises of the registry key interface (common/registry/reg_key.h) as
// a table of checks over a fresh, empty root key. Written once for every
// implementation: a test makes the root its own way and runs each row, e.g.
//
//   class MyPromises : public ::testing::TestWithParam<Testing::RegKeyPromise> {};
//   TEST_P(MyPromises, Hold) { GetParam().check(MakeEmptyRoot(), kMyTraits); }
//   INSTANTIATE_TEST_SUITE_P(Mine, MyPromises, ::testing::ValuesIn(Testing::RegKeyPromises()),
//                            Testing::RegKeyPromiseName);
//
// Where the interface lets the implementations differ, the traits say what
// this one does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/registry/reg_key.h"

namespace Testing {

struct RegKeyTraits {
  // The code OpenSubkey answers when a key of the path is missing.
  unsigned int subkeyNotFound = 0;
  // OpenValue of a missing name succeeds (and GetValue then fails).
  bool openValueOfMissingSucceeds = false;
  // DeleteSubkey takes a path (else one direct name only).
  bool deleteSubkeyTakesPath = false;
  // An empty multi-string reads back as one empty string (the key-file text
  // form has no way to tell the two apart).
  bool emptyMultiStringReadsAsOneEmptyString = false;
  // CreateValue of a new name stores an empty string at once (else nothing
  // is stored before SetValue).
  bool createValueStoresEmptyString = false;
};

struct RegKeyPromise {
  const char* name;
  void (*check)(std::unique_ptr<Common::RegKey> root, const RegKeyTraits& traits);
};

namespace RegKeyPromiseDetail {

using Common::RegistryVariable;
using Common::RegKey;
using Common::RegValue;
using Common::WString;

inline WString W(const char* text) { return WString(text, text + std::char_traits<char>::length(text)); }

inline std::unique_ptr<RegKey> Create(RegKey& parent, const char* path) {
  std::unique_ptr<RegKey> key;
  const Common::Error error = parent.CreateSubkey(W(path).c_str(), key, nullptr);
  EXPECT_TRUE(error.IsSuccess()) << path << ": " << std::hex << error.GetCode();
  return key;
}

inline Common::Error Open(RegKey& parent, const char* path, std::unique_ptr<RegKey>& out) {
  return parent.OpenSubkey(W(path).c_str(), out);
}

inline void Set(RegKey& key, const char* name, const RegistryVariable& value, bool expandable = false) {
  std::unique_ptr<RegValue> handle;
  ASSERT_TRUE(key.CreateValue(W(name).c_str(), handle).IsSuccess()) << name;
  ASSERT_TRUE(handle);
  const Common::Error error = handle->SetValue(value, expandable);
  ASSERT_TRUE(error.IsSuccess()) << name << ": " << std::hex << error.GetCode();
}

inline RegistryVariable Get(RegKey& key, const char* name) {
  std::unique_ptr<RegValue> handle;
  RegistryVariable value;
  const Common::Error opened = key.OpenValue(W(name).c_str(), handle);
  EXPECT_TRUE(opened.IsSuccess()) << name;
  if (opened.IsSuccess()) {
    EXPECT_TRUE(handle->GetValue(value, false).IsSuccess()) << name;
  }
  return value;
}

inline std::vector<WString> SubkeyNames(const RegKey& key) {
  std::vector<WString> names;
  std::unique_ptr<RegKey::KeyIterator> it = key.GetSubkeys();
  for (; it && it->Valid() && names.size() < 1000; it->Next()) {
    std::unique_ptr<RegKey> sub = it->GetKey();
    EXPECT_TRUE(sub);
    WString name;
    if (sub) {
      EXPECT_TRUE(sub->GetName(name).IsSuccess());
    }
    names.push_back(name);
  }
  return names;
}

inline std::vector<WString> ValueNames(const RegKey& key) {
  std::vector<WString> names;
  std::unique_ptr<RegKey::ValueIterator> it = key.GetValues();
  for (; it && it->Valid() && names.size() < 1000; it->Next()) {
    std::unique_ptr<RegValue> value = it->GetValue();
    EXPECT_TRUE(value);
    WString name;
    if (value) {
      EXPECT_TRUE(value->GetName(name).IsSuccess());
    }
    names.push_back(name);
  }
  return names;
}

inline void NamesIgnoreCase(std::unique_ptr<RegKey> root, const RegKeyTraits&) {
  std::unique_ptr<RegKey> made = Create(*root, "Alpha\\Beta");
  ASSERT_TRUE(made);
  std::unique_ptr<RegKey> opened;
  ASSERT_TRUE(Open(*root, "ALPHA\\beta", opened).IsSuccess());
  Set(*opened, "Value", RegistryVariable(std::uint32_t{7}));
  EXPECT_EQ(Get(*made, "vALUE"), RegistryVariable(std::uint32_t{7}));
  std::unique_ptr<RegKey> again = Create(*root, "alpha");
  ASSERT_TRUE(again);
  EXPECT_EQ(SubkeyNames(*root), std::vector<WString>{W("Alpha")}) << "CreateSubkey opened the existing key";
}

inline void CreateSubkeyMakesThePath(std::unique_ptr<RegKey> root, const RegKeyTraits&) {
  std::unique_ptr<RegKey> c = Create(*root, "a\\b\\c");
  ASSERT_TRUE(c);
  WString name;
  ASSERT_TRUE(c->GetName(name).IsSuccess());
  EXPECT_EQ(name, W("c"));
  std::unique_ptr<RegKey> b;
  ASSERT_TRUE(Open(*root, "a\\b", b).IsSuccess());
  EXPECT_EQ(SubkeyNames(*b), std::vector<WString>{W("c")});
}

inline void OpenSubkeyNeverCreates(std::unique_ptr<RegKey> root, const RegKeyTraits& traits) {
  std::unique_ptr<RegKey> held = Create(*root, "present");
  ASSERT_TRUE(held);
  RegKey* before = held.get();
  for (const char* path : {"missing", "missing\\deeper", "present\\missing"}) {
    const Common::Error error = Open(*root, path, held);
    EXPECT_EQ(error.GetCode(), traits.subkeyNotFound) << path;
    EXPECT_EQ(held.get(), before) << path << ": a failed open left the out key as it was";
  }
  EXPECT_EQ(SubkeyNames(*root), std::vector<WString>{W("present")});
  EXPECT_TRUE(SubkeyNames(*held).empty());
}

inline void KeysOutliveTheKeyTheyCameFrom(std::unique_ptr<RegKey> root, const RegKeyTraits&) {
  std::unique_ptr<RegKey> a = Create(*root, "a");
  ASSERT_TRUE(a);
  std::unique_ptr<RegKey> b = Create(*a, "b");
  ASSERT_TRUE(b);
  std::unique_ptr<RegKey::ValueIterator> values = b->GetValues();
  a.reset();
  root.reset();
  Set(*b, "kept", RegistryVariable(W("still here")));
  EXPECT_EQ(Get(*b, "kept"), RegistryVariable(W("still here")));
  ASSERT_TRUE(values);
  (void)values->Valid();  // an iterator made before stays usable too
}

inline void IteratorsStartOnTheFirstEntry(std::unique_ptr<RegKey> root, const RegKeyTraits&) {
  std::unique_ptr<RegKey> empty = Create(*root, "empty");
  ASSERT_TRUE(empty);
  std::unique_ptr<RegKey::KeyIterator> keys = empty->GetSubkeys();
  std::unique_ptr<RegKey::ValueIterator> values = empty->GetValues();
  ASSERT_TRUE(keys && values);
  EXPECT_FALSE(keys->Valid());
  EXPECT_FALSE(values->Valid());
  std::unique_ptr<RegKey> full = Create(*root, "full");
  ASSERT_TRUE(full);
  for (const char* name : {"one", "two", "three"}) {
    Set(*full, name, RegistryVariable(std::uint32_t{1}));
    ASSERT_TRUE(Create(*full, name));
  }
  std::vector<WString> expected = {W("one"), W("three"), W("two")};
  std::vector<WString> listed = ValueNames(*full);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  listed = SubkeyNames(*full);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
}

inline void ValuesReadBackAsTheirAlternative(std::unique_ptr<RegKey> root, const RegKeyTraits& traits) {
  const struct {
    const char* name;
    RegistryVariable value;
    bool expandable;
  } rows[] = {
      {"string", RegistryVariable(W("text")), false},
      {"empty string", RegistryVariable(WString()), false},
      {"expandable", RegistryVariable(W("%SystemRoot%")), true},
      {"multi", RegistryVariable(std::vector<WString>{W("a"), W("bc")}), false},
      {"no strings", RegistryVariable(std::vector<WString>{}), false},
      {"dword", RegistryVariable(std::uint32_t{0xFFFFFFFEu}), false},
      {"qword", RegistryVariable(std::uint64_t{0x0123456789ABCDEFull}), false},
      {"binary", RegistryVariable(std::vector<unsigned char>{0, 1, 2, 0xFF, 4, 5}), false},
      {"no bytes", RegistryVariable(std::vector<unsigned char>{}), false},
  };
  std::unique_ptr<RegKey> key = Create(*root, "values");
  ASSERT_TRUE(key);
  for (const auto& row : rows) Set(*key, row.name, row.value, row.expandable);
  for (const auto& row : rows) {
    const bool noStrings = std::string(row.name) == "no strings";
    const RegistryVariable expected = noStrings && traits.emptyMultiStringReadsAsOneEmptyString
                                          ? RegistryVariable(std::vector<WString>{WString()})
                                          : row.value;
    EXPECT_EQ(Get(*key, row.name), expected) << row.name;
  }
  // Rewriting with another alternative replaces the type too.
  Set(*key, "dword", RegistryVariable(W("now text")));
  EXPECT_EQ(Get(*key, "dword"), RegistryVariable(W("now text")));
}

inline void MissingValuesFailAndLeaveTheVariable(std::unique_ptr<RegKey> root, const RegKeyTraits& traits) {
  std::unique_ptr<RegValue> value;
  const Common::Error opened = root->OpenValue(W("absent").c_str(), value);
  if (!traits.openValueOfMissingSucceeds) {
    EXPECT_TRUE(opened.Failed());
    return;
  }
  ASSERT_TRUE(opened.IsSuccess());
  RegistryVariable variable(std::uint64_t{42});
  EXPECT_TRUE(value->GetValue(variable, false).Failed());
  EXPECT_EQ(variable, RegistryVariable(std::uint64_t{42}));
  // The same object reads the value once it is written.
  ASSERT_TRUE(value->SetValue(RegistryVariable(std::uint32_t{5}), false).IsSuccess());
  EXPECT_TRUE(value->GetValue(variable, false).IsSuccess());
  EXPECT_EQ(variable, RegistryVariable(std::uint32_t{5}));
}

inline void CreateValueOfANewName(std::unique_ptr<RegKey> root, const RegKeyTraits& traits) {
  std::unique_ptr<RegKey> key = Create(*root, "fresh");
  ASSERT_TRUE(key);
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(key->CreateValue(W("new").c_str(), value).IsSuccess());
  ASSERT_TRUE(value);
  RegistryVariable variable(std::uint32_t{17});
  const Common::Error read = value->GetValue(variable, false);
  if (traits.createValueStoresEmptyString) {
    EXPECT_TRUE(read.IsSuccess());
    EXPECT_EQ(variable, RegistryVariable(WString()));
    EXPECT_EQ(ValueNames(*key), std::vector<WString>{W("new")});
  } else {
    EXPECT_TRUE(read.Failed());
    EXPECT_EQ(variable, RegistryVariable(std::uint32_t{17}));
    EXPECT_TRUE(ValueNames(*key).empty());
  }
  // Either way the value is there once set, and a second CreateValue of it
  // in another spelling reads what was set.
  ASSERT_TRUE(value->SetValue(RegistryVariable(std::uint64_t{3}), false).IsSuccess());
  std::unique_ptr<RegValue> again;
  ASSERT_TRUE(key->CreateValue(W("NEW").c_str(), again).IsSuccess());
  EXPECT_TRUE(again->GetValue(variable, false).IsSuccess());
  EXPECT_EQ(variable, RegistryVariable(std::uint64_t{3}));
}

inline void DeletionsRemoveWhatTheyName(std::unique_ptr<RegKey> root, const RegKeyTraits& traits) {
  std::unique_ptr<RegKey> key = Create(*root, "k");
  ASSERT_TRUE(key);
  Set(*key, "first", RegistryVariable(std::uint32_t{1}));
  Set(*key, "second", RegistryVariable(W("two")));
  Set(*key, "third", RegistryVariable(W("three")));
  std::unique_ptr<RegValue> second;
  ASSERT_TRUE(key->OpenValue(W("second").c_str(), second).IsSuccess());
  RegistryVariable read;
  ASSERT_TRUE(second->GetValue(read, false).IsSuccess());
  ASSERT_TRUE(key->DeleteValue(W("FIRST").c_str()).IsSuccess());
  read = RegistryVariable();
  EXPECT_TRUE(second->GetValue(read, false).IsSuccess());
  EXPECT_EQ(read, RegistryVariable(W("two"))) << "a value keeps reading its own data after another goes";
  std::vector<WString> names = ValueNames(*key);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<WString>{W("second"), W("third")}));
  EXPECT_TRUE(key->DeleteValue(W("first").c_str()).Failed());

  ASSERT_TRUE(Create(*root, "leaf"));
  ASSERT_TRUE(root->DeleteSubkey(W("leaf").c_str()).IsSuccess());
  std::unique_ptr<RegKey> gone;
  EXPECT_TRUE(Open(*root, "leaf", gone).Failed());
  EXPECT_TRUE(root->DeleteSubkey(W("leaf").c_str()).Failed());

  ASSERT_TRUE(Create(*root, "tree\\x\\y"));
  ASSERT_TRUE(Create(*root, "tree\\z"));
  ASSERT_TRUE(root->DeleteSubkeyForced(W("tree").c_str(), 0).IsSuccess());
  EXPECT_TRUE(Open(*root, "tree", gone).Failed());
  if (traits.deleteSubkeyTakesPath) {
    ASSERT_TRUE(Create(*root, "p\\q"));
    EXPECT_TRUE(root->DeleteSubkey(W("p\\q").c_str()).IsSuccess());
  }
  std::vector<WString> left = SubkeyNames(*root);
  std::sort(left.begin(), left.end());
  const std::vector<WString> expected =
      traits.deleteSubkeyTakesPath ? std::vector<WString>{W("k"), W("p")} : std::vector<WString>{W("k")};
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(root->DeleteSubkeyForced(W("never there").c_str(), 0).Failed());
}

}  // namespace RegKeyPromiseDetail

inline const std::vector<RegKeyPromise>& RegKeyPromises() {
  namespace D = RegKeyPromiseDetail;
  static const std::vector<RegKeyPromise> promises = {
      {"NamesIgnoreCase", D::NamesIgnoreCase},
      {"CreateSubkeyMakesThePath", D::CreateSubkeyMakesThePath},
      {"OpenSubkeyNeverCreates", D::OpenSubkeyNeverCreates},
      {"KeysOutliveTheKeyTheyCameFrom", D::KeysOutliveTheKeyTheyCameFrom},
      {"IteratorsStartOnTheFirstEntry", D::IteratorsStartOnTheFirstEntry},
      {"ValuesReadBackAsTheirAlternative", D::ValuesReadBackAsTheirAlternative},
      {"MissingValuesFailAndLeaveTheVariable", D::MissingValuesFailAndLeaveTheVariable},
      {"CreateValueOfANewName", D::CreateValueOfANewName},
      {"DeletionsRemoveWhatTheyName", D::DeletionsRemoveWhatTheyName},
  };
  return promises;
}

inline std::string RegKeyPromiseName(const ::testing::TestParamInfo<RegKeyPromise>& info) {
  return info.param.name;
}

}  // namespace Testing
