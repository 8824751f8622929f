#pragma once

// BCD stores for the tests, made at run time: a minimal hive, then a .reg
// text merged with `hivexregedit --merge`. The values are written as hex
// so the bytes are exactly the ones the rows name.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "testing/hex_text.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace BcdTest {

using Bytes = std::vector<unsigned char>;

inline constexpr char kBootmgr[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr char kWindows[] = "{6a2b1c3d-0000-4000-8000-00000000000a}";
inline constexpr char kRecovery[] = "{6a2b1c3d-0000-4000-8000-00000000000b}";
inline constexpr char kGptLoader[] = "{6a2b1c3d-0000-4000-8000-00000000000c}";

inline Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

inline std::string Tool(const std::string& command) {
  int status = -1;
  const std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

inline Bytes Utf16(const std::string& text, bool terminated = true) {
  Bytes out;
  for (unsigned char c : text) {
    out.push_back(c);
    out.push_back(0);
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

inline Bytes MultiSz(const std::vector<std::string>& strings) {
  Bytes out;
  for (const std::string& s : strings) {
    const Bytes one = Utf16(s);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.insert(out.end(), {0, 0});
  return out;
}

inline Bytes Le(unsigned long long value, unsigned int width) {
  Bytes out(width);
  for (unsigned int i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  return out;
}

// A device key of type 6 in the MBR form.
inline Bytes MbrKey(unsigned int signature, unsigned long long offset) {
  Bytes key(88, 0);
  Common::StoreLE64(&key[16], 6);
  Common::StoreLE64(&key[24], 0x48);
  Common::StoreLE64(&key[32], offset);
  Common::StoreLE32(&key[52], 1);
  Common::StoreLE32(&key[56], signature);
  for (int i = 72; i < 88; ++i) key[i] = static_cast<unsigned char>(0xA0 + i - 72);  // carried bytes
  return key;
}

// A device key of type 6 in the GPT form.
inline Bytes GptKey(const unsigned char (&disk)[16], const unsigned char (&partition)[16]) {
  Bytes key(88, 0);
  Common::StoreLE64(&key[16], 6);
  Common::StoreLE64(&key[24], 0x48);
  std::memcpy(&key[32], partition, 16);
  std::memcpy(&key[56], disk, 16);
  return key;
}

// The nested form of a recovery entry: the inner key at 52, marked bytes
// around it.
inline Bytes Nested(const Bytes& inner, std::size_t size = 160) {
  Bytes value(size, 0);
  Common::StoreLE64(&value[16], 0x100000000ull);
  Common::StoreLE32(&value[24], static_cast<unsigned int>(size - 16));
  for (int i = 32; i < 52; ++i) value[i] = static_cast<unsigned char>(0x50 + i);
  std::memcpy(&value[52], inner.data(), std::min<std::size_t>(inner.size(), size - 52));
  for (std::size_t i = 140; i < size; ++i) value[i] = static_cast<unsigned char>(0xC0 + i - 140);
  return value;
}

inline std::string HexList(const Bytes& bytes) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%s%02x", i ? "," : "", bytes[i]);
    out += hex;
  }
  return out;
}

// A .reg text of BCD objects and elements.
struct Reg {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  std::set<std::string> made;

  // The key's parents go first: the merge creates a key only below one
  // that exists.
  void Parents(const std::string& path) {
    for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
      const std::string parent = path.substr(0, at);
      if (made.insert(parent).second) text += "[\\" + parent + "]\n\n";
    }
    made.insert(path);
  }
  Reg& Key(const std::string& path) {
    Parents(path);
    text += "[\\" + path + "]\n\n";
    return *this;
  }
  Reg& Object(const std::string& id, unsigned int type) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", type);
    Parents("Objects\\" + id + "\\Description");
    text += "[\\Objects\\" + id + "\\Description]\n\"Type\"=dword:" + value + "\n\n";
    return Key("Objects\\" + id + "\\Elements");
  }
  Reg& Value(const std::string& id, const std::string& element, unsigned int kind, const Bytes& bytes,
             const std::string& name = "Element") {
    char type[16];
    std::snprintf(type, sizeof type, "hex(%x):", kind);
    Parents("Objects\\" + id + "\\Elements\\" + element);
    text += "[\\Objects\\" + id + "\\Elements\\" + element + "]\n\"" + name + "\"=" + type + HexList(bytes) + "\n\n";
    return *this;
  }
  Reg& String(const std::string& id, const std::string& element, const std::string& value) {
    return Value(id, element, 1, Utf16(value));
  }
  Reg& Binary(const std::string& id, const std::string& element, const Bytes& value) {
    return Value(id, element, 3, value);
  }
};

// The boot manager with default, display order and an 8-byte timeout.
inline Reg& AddBootmgr(Reg& reg, const std::vector<std::string>& order, const Bytes& timeout = Le(30, 8)) {
  reg.Object(kBootmgr, 0x10100002);
  reg.String(kBootmgr, "12000004", "Windows Boot Manager");
  reg.String(kBootmgr, "23000003", order.empty() ? kWindows : order.front());
  reg.Value(kBootmgr, "24000001", 7, MultiSz(order));
  reg.Binary(kBootmgr, "25000004", timeout);
  return reg;
}

// A Windows loader naming its partitions by MBR keys.
inline Reg& AddWindows(Reg& reg, unsigned int signature, unsigned long long offset, const std::string& id = kWindows) {
  reg.Object(id, 0x10200003);
  reg.String(id, "12000004", "Windows 7");
  reg.String(id, "12000002", "\\Windows\\system32\\winload.exe");
  reg.String(id, "22000002", "\\Windows");
  reg.Binary(id, "11000001", MbrKey(signature, offset));
  reg.Binary(id, "21000001", MbrKey(signature, offset));
  return reg;
}

// A recovery entry whose application device is a 160-byte nested value.
inline Reg& AddRecovery(Reg& reg, unsigned int signature, unsigned long long offset) {
  reg.Object(kRecovery, 0x10200003);
  reg.String(kRecovery, "12000004", "Windows Recovery Environment");
  reg.String(kRecovery, "12000002", "\\windows\\system32\\winload.exe");
  reg.Binary(kRecovery, "11000001", Nested(MbrKey(signature, offset)));
  return reg;
}

// A UEFI loader naming its partitions by GPT keys.
inline Reg& AddGptLoader(Reg& reg, const unsigned char (&disk)[16], const unsigned char (&partition)[16]) {
  reg.Object(kGptLoader, 0x10200003);
  reg.String(kGptLoader, "12000004", "Windows 10");
  reg.String(kGptLoader, "12000002", "\\Windows\\system32\\winload.efi");
  reg.String(kGptLoader, "22000002", "\\Windows");
  reg.Binary(kGptLoader, "11000001", GptKey(disk, partition));
  reg.Binary(kGptLoader, "21000001", GptKey(disk, partition));
  return reg;
}

inline void NeedHiveTools() {
  ASSERT_EQ(Testing::MissingPrograms({"hivexsh", "hivexget", "hivexml"}), "") << "install libhivex-bin";
  ASSERT_EQ(Testing::MissingPrograms({"hivexregedit"}), "") << "install libwin-hivex-perl";
}

// A store at `path` holding the .reg text.
inline void MakeStore(const std::string& path, const Reg& reg) {
  ASSERT_TRUE(Testing::WriteMinimalHive(path));
  std::ofstream(path + ".reg") << reg.text;
  Tool("hivexregedit --merge " + path + " " + path + ".reg 2>&1");
  std::remove((path + ".reg").c_str());
}

// The bytes of an element value as hivexget prints them (hex, no commas).
inline std::string Get(const std::string& hive, const std::string& id, const std::string& element,
                       const std::string& value = "Element") {
  int status = -1;
  const std::string out = Testing::Capture("hivexget " + hive + " '\\Objects\\" + id + "\\Elements\\" + element +
                                               "' " + value + " 2>/dev/null | od -An -tx1 -v | tr -d ' \\n'",
                                           &status);
  return out;
}

// A text value as hivexget prints it: a string with its line end, a
// multi-string one line per string and an empty line.
inline std::string Text(const std::string& hive, const std::string& id, const std::string& element,
                        const std::string& value = "Element") {
  return Testing::Capture("hivexget " + hive + " '\\Objects\\" + id + "\\Elements\\" + element + "' " + value +
                          " 2>/dev/null");
}

inline std::string Hex(const Bytes& bytes) { return Testing::HexText(bytes.data(), bytes.size()); }

}  // namespace BcdTest
