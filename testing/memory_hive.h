#pragma once

// An in-memory registry hive standing in for the hive file reader: a tree of
// keys and typed values behind Fdisk::HiveKeyHandle, loaded from a hive file
// (a small read-only parser of the base block, nk, lf/lh/li/ri, vk and data
// cells), and written back into a hive file through `hivexsh -w`. Tests make
// their hives with the minimal hive below and hivexsh.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/registry/hive_access.h"

namespace Testing {

class MemoryHiveKey : public Fdisk::HiveKeyHandle, public std::enable_shared_from_this<MemoryHiveKey> {
 public:
  struct Value {
    Common::WString name;
    unsigned int type = 0;
    std::vector<unsigned char> data;
  };

  explicit MemoryHiveKey(Common::WString name) : m_name(std::move(name)) {}

  // Deletions that the "hive" refuses, by key name (for fault tests).
  std::set<Common::WString> undeletable;

  Common::WString GetKeyName() const override { return m_name; }
  int GetSubkeyCount() const override { return static_cast<int>(m_subkeys.size()); }
  int GetValueCount() const override { return static_cast<int>(m_values.size()); }
  Common::WString GetSubkeyByIndex(int index) const override {
    return index >= 0 && index < GetSubkeyCount() ? m_subkeys[index]->m_name : Common::WString();
  }
  Common::WString GetValueByIndex(int index) const override {
    return index >= 0 && index < GetValueCount() ? m_values[index].name : Common::WString();
  }
  int GetValueIndex(const Common::WString& name) const override {
    for (size_t i = 0; i < m_values.size(); ++i)
      if (Same(m_values[i].name, name)) return static_cast<int>(i);
    return -1;
  }
  std::unique_ptr<unsigned char[]> ReadBinaryEntryByIndex(int index, unsigned int& size,
                                                          unsigned int& type) const override {
    if (index < 0 || index >= GetValueCount()) return nullptr;
    const Value& value = m_values[index];
    size = static_cast<unsigned int>(value.data.size());
    type = value.type;
    auto out = std::make_unique<unsigned char[]>(size + 1);
    std::copy(value.data.begin(), value.data.end(), out.get());
    return out;
  }
  std::shared_ptr<Fdisk::HiveKeyHandle> OpenKeyI(const Common::WString& name) override { return Find(name); }
  std::shared_ptr<Fdisk::HiveKeyHandle> OpenKeyIO(const Common::WString& name) override {
    if (name.empty()) return nullptr;
    if (auto found = Find(name)) return found;
    return AddSubkey(name);
  }
  bool DeleteKey(const Common::WString& name) override {
    if (undeletable.count(name)) return false;
    auto it = std::find_if(m_subkeys.begin(), m_subkeys.end(), [&](auto& key) { return Same(key->m_name, name); });
    if (it == m_subkeys.end()) return false;
    m_deletedLog->push_back(name);
    m_subkeys.erase(it);
    return true;
  }
  bool DeleteEntry(const Common::WString& name) override {
    const int index = GetValueIndex(name);
    if (index < 0) return false;
    m_values.erase(m_values.begin() + index);
    return true;
  }
  bool WriteIntEntry(const Common::WString& name, unsigned int value) override {
    std::vector<unsigned char> data(4);
    Common::StoreLE32(data.data(), value);
    return Put(name, 4, std::move(data));
  }
  bool WriteStringEntry(const Common::WString& name, const Common::WString& text, bool) override {
    std::vector<unsigned char> data;
    data.resize(2 * (text.size() + 1));
    for (std::size_t i = 0; i < text.size(); ++i) Common::StoreLE16(data.data() + 2 * i, text[i]);
    return Put(name, 1, std::move(data));
  }
  bool WriteBinaryEntry(const Common::WString& name, const unsigned char* data, unsigned int size,
                        unsigned int type) override {
    return Put(name, type, std::vector<unsigned char>(data, data + size));
  }

  std::shared_ptr<MemoryHiveKey> AddSubkey(const Common::WString& name) {
    auto key = std::make_shared<MemoryHiveKey>(name);
    key->m_deletedLog = m_deletedLog;
    m_subkeys.push_back(key);
    return key;
  }
  bool Put(const Common::WString& name, unsigned int type, std::vector<unsigned char> data) {
    const int index = GetValueIndex(name);
    if (index >= 0) {
      m_values[index].type = type;
      m_values[index].data = std::move(data);
    } else {
      m_values.push_back(Value{name, type, std::move(data)});
    }
    return true;
  }
  std::shared_ptr<MemoryHiveKey> Find(const Common::WString& name) const {
    for (auto& key : m_subkeys)
      if (Same(key->m_name, name)) return key;
    return nullptr;
  }
  const Value* FindValue(const Common::WString& name) const {
    const int index = GetValueIndex(name);
    return index < 0 ? nullptr : &m_values[index];
  }
  const std::vector<std::shared_ptr<MemoryHiveKey>>& Subkeys() const { return m_subkeys; }
  const std::vector<Value>& Values() const { return m_values; }

  // Names of deleted keys, in deletion order, shared by the whole tree.
  const std::vector<Common::WString>& Deleted() const { return *m_deletedLog; }

 private:
  static bool Same(const Common::WString& a, const Common::WString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lower = [](unsigned short c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned short>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  Common::WString m_name;
  std::vector<std::shared_ptr<MemoryHiveKey>> m_subkeys;
  std::vector<Value> m_values;
  std::shared_ptr<std::vector<Common::WString>> m_deletedLog = std::make_shared<std::vector<Common::WString>>();
};

inline Common::WString Wide(const std::string& text) { return Common::WString(text.begin(), text.end()); }

namespace HiveDetail {
inline uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
  return Common::LoadLE32(&b.at(at + 3) - 3);
}
inline uint16_t Le16(const std::vector<unsigned char>& b, size_t at) { return Common::LoadLE16(&b.at(at + 1) - 1); }
inline void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  Common::StoreLE32(&b.at(at + 3) - 3, v);
}
inline void Put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  Common::StoreLE16(&b.at(at + 1) - 1, v);
}

class Parser {
 public:
  explicit Parser(std::vector<unsigned char> bytes) : m_b(std::move(bytes)) {}

  std::shared_ptr<MemoryHiveKey> Root() {
    if (m_b.size() < 0x1000 + 32 || std::memcmp(m_b.data(), "regf", 4) != 0) return nullptr;
    auto root = std::make_shared<MemoryHiveKey>(Common::WString());
    if (!Key(Le32(m_b, 36), *root, 0, true)) return nullptr;
    return root;
  }

 private:
  // The cell at `offset` (relative to the first bin): its data start and length.
  bool Cell(uint32_t offset, size_t& at, size_t& length) const {
    const size_t pos = 0x1000ull + offset;
    if (offset == 0xFFFFFFFF || pos + 4 > m_b.size()) return false;
    const int32_t size = static_cast<int32_t>(Le32(m_b, pos));
    if (size >= 0 || static_cast<size_t>(-static_cast<int64_t>(size)) < 4) return false;
    length = static_cast<size_t>(-static_cast<int64_t>(size)) - 4;
    at = pos + 4;
    return at + length <= m_b.size();
  }
  Common::WString Text(size_t at, size_t length, bool ascii) const {
    Common::WString out;
    if (ascii) {
      for (size_t i = 0; i < length; ++i) out.push_back(m_b[at + i]);
    } else {
      for (size_t i = 0; i + 1 < length; i += 2) out.push_back(Le16(m_b, at + i));
    }
    return out;
  }
  bool Key(uint32_t offset, MemoryHiveKey& into, int depth, bool root) {
    size_t at = 0, length = 0;
    if (depth > 64 || !Cell(offset, at, length) || length < 76 || std::memcmp(&m_b[at], "nk", 2) != 0) return false;
    const uint16_t flags = Le16(m_b, at + 2);
    const uint16_t nameLength = Le16(m_b, at + 72);
    if (76ull + nameLength > length) return false;
    std::shared_ptr<MemoryHiveKey> self;
    MemoryHiveKey* key = &into;
    if (!root) {
      self = into.AddSubkey(Text(at + 76, nameLength, flags & 0x20));
      key = self.get();
    }
    const uint32_t valueCount = Le32(m_b, at + 36);
    size_t vat = 0, vlength = 0;
    if (valueCount > 0) {
      if (!Cell(Le32(m_b, at + 40), vat, vlength) || valueCount > vlength / 4) return false;
      for (uint32_t i = 0; i < valueCount; ++i)
        if (!ValueCell(Le32(m_b, vat + 4 * i), *key)) return false;
    }
    if (Le32(m_b, at + 20) > 0) return List(Le32(m_b, at + 28), *key, depth);
    return true;
  }
  bool List(uint32_t offset, MemoryHiveKey& key, int depth) {
    size_t at = 0, length = 0;
    if (!Cell(offset, at, length) || length < 4) return false;
    const std::string kind(reinterpret_cast<const char*>(&m_b[at]), 2);
    const uint16_t count = Le16(m_b, at + 2);
    const size_t step = (kind == "lf" || kind == "lh") ? 8 : 4;
    if (4ull + step * count > length) return false;
    for (uint16_t i = 0; i < count; ++i) {
      const uint32_t item = Le32(m_b, at + 4 + step * i);
      const bool ok = kind == "ri" ? List(item, key, depth + 1) : Key(item, key, depth + 1, false);
      if (!ok) return false;
    }
    return kind == "lf" || kind == "lh" || kind == "li" || kind == "ri";
  }
  bool ValueCell(uint32_t offset, MemoryHiveKey& key) {
    size_t at = 0, length = 0;
    if (!Cell(offset, at, length) || length < 20 || std::memcmp(&m_b[at], "vk", 2) != 0) return false;
    const uint16_t nameLength = Le16(m_b, at + 2);
    uint32_t dataLength = Le32(m_b, at + 4);
    const uint32_t dataOffset = Le32(m_b, at + 8);
    const uint32_t type = Le32(m_b, at + 12);
    const uint16_t flags = Le16(m_b, at + 16);
    if (20ull + nameLength > length) return false;
    MemoryHiveKey::Value value;
    value.name = Text(at + 20, nameLength, flags & 1);
    value.type = type;
    if (dataLength & 0x80000000u) {
      dataLength &= 0x7FFFFFFFu;
      if (dataLength > 4) return false;
      for (uint32_t i = 0; i < dataLength; ++i) value.data.push_back(m_b[at + 8 + i]);
    } else if (dataLength > 0) {
      size_t dat = 0, dlength = 0;
      if (!Cell(dataOffset, dat, dlength) || dataLength > dlength) return false;  // big data is not needed here
      value.data.assign(m_b.begin() + dat, m_b.begin() + dat + dataLength);
    }
    key.Put(value.name, value.type, std::move(value.data));
    return true;
  }

  std::vector<unsigned char> m_b;
};
}  // namespace HiveDetail

// The tree of the hive file at `path`; null when it cannot be read.
inline std::shared_ptr<MemoryHiveKey> LoadHiveFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return HiveDetail::Parser(std::move(bytes)).Root();
}

// An empty hive (base block, one bin with the root key "ROOT" and its
// security cell) that hivexsh can open and change.
inline bool WriteMinimalHive(const std::string& path) {
  using HiveDetail::Put16;
  using HiveDetail::Put32;
  std::vector<unsigned char> b(0x2000, 0);
  std::memcpy(&b[0], "regf", 4);
  const uint32_t header[] = {1, 1, 0, 0, 1, 3, 0, 1, 0x20, 0x1000, 1};
  for (size_t i = 0; i < std::size(header); ++i) Put32(b, 4 + 4 * i, header[i]);
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= HiveDetail::Le32(b, i);
  Put32(b, 508, sum);
  std::memcpy(&b[0x1000], "hbin", 4);
  Put32(b, 0x1008, 0x1000);
  const size_t nk = 0x1020;
  Put32(b, nk, static_cast<uint32_t>(-88));
  std::memcpy(&b[nk + 4], "nk", 2);
  Put16(b, nk + 6, 0x2C);
  Put32(b, nk + 32, 0xFFFFFFFF);
  Put32(b, nk + 36, 0xFFFFFFFF);
  Put32(b, nk + 44, 0xFFFFFFFF);
  Put32(b, nk + 48, 0x78);
  Put32(b, nk + 52, 0xFFFFFFFF);
  Put16(b, nk + 76, 4);
  std::memcpy(&b[nk + 80], "ROOT", 4);
  const size_t sk = 0x1078;
  Put32(b, sk, static_cast<uint32_t>(-48));
  std::memcpy(&b[sk + 4], "sk", 2);
  Put32(b, sk + 8, 0x78);
  Put32(b, sk + 12, 0x78);
  Put32(b, sk + 16, 1);
  Put32(b, sk + 20, 20);
  b[sk + 24] = 1;
  Put16(b, sk + 26, 0x8004);
  Put32(b, 0x10A8, 0x1000 - 0xA8);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// hivexsh commands that add `key`'s values and subkeys under the current
// node (ASCII names only).
inline void AppendHivexshScript(const MemoryHiveKey& key, std::string& script) {
  auto narrow = [](const Common::WString& text) { return std::string(text.begin(), text.end()); };
  script += "setval " + std::to_string(key.Values().size()) + "\n";
  for (const auto& value : key.Values()) {
    script += (value.name.empty() ? std::string("@") : narrow(value.name)) + "\n";
    script += "hex:" + std::to_string(value.type) + ":";
    for (size_t i = 0; i < value.data.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%s%02x", i ? "," : "", value.data[i]);
      script += hex;
    }
    script += "\n";
  }
  for (const auto& sub : key.Subkeys()) {
    script += "add " + narrow(sub->GetKeyName()) + "\ncd " + narrow(sub->GetKeyName()) + "\n";
    AppendHivexshScript(*sub, script);
    script += "cd ..\n";
  }
}

}  // namespace Testing
