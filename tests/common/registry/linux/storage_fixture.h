#pragma once

// Helpers of the emulated registry's storage tests: key items over local
// directories, values set and read through the items, whole files.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/registry/linux/storage_items.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"

namespace RegLinuxTest {

using Common::WString;
using Common::RegLinux::Item;
using Common::RegLinux::Sort;

inline WString W(const std::string& text) { return Common::Utf8ToWString(text); }
inline std::string N(const WString& text) { return Common::WStringToUtf8(text); }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::unique_ptr<Item> DirItem(const std::string& path, const std::string& suffix = ".config",
                                     const std::string& prefix = "") {
  return std::make_unique<Common::RegLinux::CommonDirItem>(std::make_unique<posix_dir>(path),
                                                           Common::RegLinux::Mask(W(prefix), W(suffix)));
}

// A value element with its type and text, as the value layer stores them.
inline void SetValue(Item& key, const std::string& name, const std::string& type, const WString& text) {
  std::unique_ptr<Item> value;
  ASSERT_TRUE(key.CreateSubitem(Sort::kValue, W(name), value).IsSuccess()) << name;
  auto props = value->GetProps();
  props->Set(W("type"), W(type));
  props->SetData(text);
}

// The sub-item named `name` of that sort, or none.
inline std::unique_ptr<Item> Find(Item& parent, const std::string& name, Sort sort) {
  for (auto it = parent.GetIterator(); it && it->Valid(); it->Next()) {
    if (it->GetName() != W(name) || it->GetSort() != sort) continue;
    std::unique_ptr<Item> found;
    if (it->Open(found).IsSuccess()) return found;
  }
  return nullptr;
}

// The type and text of a value, "(none)" when the key has no such value.
inline std::string ValueOf(Item& key, const std::string& name) {
  auto value = Find(key, name, Sort::kValue);
  if (!value) return "(none)";
  auto props = value->GetProps();
  return N(props->Get(W("type"))) + ":" + N(props->GetData());
}

inline std::unique_ptr<Item> CreateKey(Item& dir, const std::string& name) {
  std::unique_ptr<Item> key;
  const Common::Error error = dir.CreateSubitem(Sort::kKey, W(name), key);
  EXPECT_TRUE(error.IsSuccess()) << name << ": " << std::hex << error.GetCode();
  return key;
}

}  // namespace RegLinuxTest
