#pragma once

// Hive fixtures for the hive layer tests: hives made by hivexsh and
// hivexregedit at run time, our own export in hivexregedit's form, and small
// byte-level edits of hive files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/registry/raw/file_reg.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace HiveTest {

using Bytes = std::vector<unsigned char>;

inline Common::WString W(const std::string& utf8) { return Common::Utf8ToWString(utf8); }
inline std::string U8(const Common::WString& text) { return Common::WStringToUtf8(text); }

inline Bytes Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void Spill(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void Reseal(Bytes& hive) {
  Common::StoreLE32(hive.data() + 508, Common::Hive::HiveHeaderCheckSum(hive.data()));
}

// Runs a fixed test recipe; the tool must be installed.
inline void RunTool(const std::string& command) {
  ASSERT_EQ(Testing::RunShell(command), 0) << command;
}
inline void NeedTools() {
  for (const char* tool : {"hivexsh", "hivexget", "hivexml"})
    ASSERT_TRUE(Testing::HaveProgram(tool)) << tool << " missing: install libhivex-bin";
  ASSERT_TRUE(Testing::HaveProgram("hivexregedit")) << "hivexregedit missing: install libwin-hivex-perl";
}

// A minimal hive of the given minor version, then the hivexsh script.
inline void MakeHive(const std::string& path, unsigned int minor, const std::string& script) {
  ASSERT_TRUE(Testing::WriteMinimalHive(path));
  if (minor != 3) {
    Bytes hive = Slurp(path);
    Common::StoreLE32(hive.data() + 24, minor);
    Reseal(hive);
    Spill(path, hive);
  }
  if (!script.empty()) {
    std::ofstream(path + ".script") << script << "commit\n";
    RunTool("hivexsh -w " + path + " < " + path + ".script > /dev/null");
  }
}

// Every key, depth first with subkeys and values in name order, in the form
// `hivexregedit --export` prints.
inline std::string Export(Common::ri_reg& root, bool strict = true) {
  struct Item {
    std::shared_ptr<Common::ri_reg> key;
    std::string path;
  };
  std::string out = "Windows Registry Editor Version 5.00\n\n";
  std::vector<Item> stack;
  auto self = std::shared_ptr<Common::ri_reg>(&root, [](Common::ri_reg*) {});
  stack.push_back({self, "\\"});
  while (!stack.empty() && stack.size() < 10000) {
    Item item = stack.back();
    stack.pop_back();
    out += "[" + item.path + "]\n";
    auto& reg = dynamic_cast<Common::file_reg&>(*item.key);
    std::vector<std::pair<std::string, std::string>> values;
    for (unsigned int i = 0; i < reg.GetValueCount(); ++i) {
      unsigned int length = 0, type = 0;
      auto data = reg.ReadBinaryEntryByIndex(i, length, type);
      if (!data) {
        EXPECT_FALSE(strict) << item.path << " value " << i;
        out += "(unreadable value)\n";
        break;
      }
      const std::string name = U8(reg.GetValueByIndex(i));
      std::string line = name.empty() ? "@=" : "\"" + name + "\"=";
      char hex[16];
      if (type == 4 && length == 4) {
        std::snprintf(hex, sizeof hex, "dword:%08x", Common::LoadLE32(data.get()));
        line += hex;
      } else {
        std::snprintf(hex, sizeof hex, "hex(%x):", type);
        line += hex;
        for (unsigned int b = 0; b < length; ++b) {
          std::snprintf(hex, sizeof hex, "%s%02x", b ? "," : "", data[b]);
          line += hex;
        }
      }
      values.emplace_back(name, line + "\n");
    }
    std::sort(values.begin(), values.end());
    for (auto& v : values) out += v.second;
    out += "\n";
    std::vector<std::string> names;
    for (unsigned int i = 0; i < reg.GetSubkeyCount(); ++i) {
      const Common::WString name = reg.GetSubkeyByIndex(i);
      if (name.empty()) {
        EXPECT_FALSE(strict) << item.path << " subkey " << i;
        out += "(unreadable subkey)\n";
        break;
      }
      names.push_back(U8(name));
    }
    std::sort(names.begin(), names.end());
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      auto sub = reg.OpenKeyI(W(*it));
      EXPECT_TRUE(sub || !strict) << *it;
      if (sub) stack.push_back({sub, (item.path == "\\" ? "\\" : item.path + "\\") + *it});
    }
  }
  return out;
}

inline std::string HivexExport(const std::string& hive) {
  return Testing::Capture("hivexregedit --export " + hive + " '\\' 2>/dev/null");
}

// Opens `name` in `dir` through the hive registry object.
inline std::shared_ptr<Common::file_reg> Open(const std::string& dir, const std::string& name, bool readOnly,
                                              Common::Error* error = nullptr) {
  posix_dir directory(dir);
  Common::Error local;
  auto root = Common::file_reg::Create(&directory, W(name), readOnly, error ? *error : local);
  return root;
}

}  // namespace HiveTest
