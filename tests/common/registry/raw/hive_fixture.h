#pragma once

// Hive fixtures for the hive layer tests: hives made by hivexsh and
// hivexregedit at run time, our own export in hivexregedit's form, and small
// byte-level edits of hive files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Writes a two-leaf index root over the subkeys of \R into a copy: the new
// cells go into a bin appended at the end (hivex never writes "ri").
inline void WriteIndexRoot(const std::string& path, uint32_t keyCell, const std::vector<uint32_t>& subkeys) {
  Bytes hive = Slurp(path);
  const uint32_t area = Common::LoadLE32(&hive[40]);
  Bytes bin(4096, 0);
  std::memcpy(&bin[0], "hbin", 4);
  Common::StoreLE32(&bin[4], area);
  Common::StoreLE32(&bin[8], 4096);
  const size_t half = subkeys.size() / 2;
  size_t at = 32;
  auto leaf = [&](size_t from, size_t to) {
    const uint32_t size = static_cast<uint32_t>((4 + 4 + 4 * (to - from) + 7) & ~size_t(7));
    Common::StoreLE32(&bin[at], static_cast<uint32_t>(-static_cast<int32_t>(size)));
    std::memcpy(&bin[at + 4], "li", 2);
    Common::StoreLE16(&bin[at + 6], static_cast<uint16_t>(to - from));
    for (size_t i = from; i < to; ++i) Common::StoreLE32(&bin[at + 8 + 4 * (i - from)], subkeys[i]);
    const uint32_t cell = area + static_cast<uint32_t>(at);
    at += size;
    return cell;
  };
  const uint32_t first = leaf(0, half);
  const uint32_t second = leaf(half, subkeys.size());
  const uint32_t root = area + static_cast<uint32_t>(at);
  Common::StoreLE32(&bin[at], static_cast<uint32_t>(-16));
  std::memcpy(&bin[at + 4], "ri", 2);
  Common::StoreLE16(&bin[at + 6], 2);
  Common::StoreLE32(&bin[at + 8], first);
  Common::StoreLE32(&bin[at + 12], second);
  at += 16;
  Common::StoreLE32(&bin[at], static_cast<uint32_t>(4096 - at));
  Common::StoreLE32(&hive[0x1000 + keyCell + 4 + 28], root);
  hive.resize(0x1000 + area);
  hive.insert(hive.end(), bin.begin(), bin.end());
  Common::StoreLE32(&hive[40], area + 4096);
  Reseal(hive);
  Spill(path, hive);
}

}  // namespace HiveTest
