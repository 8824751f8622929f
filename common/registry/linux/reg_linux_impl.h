#pragma once

// Inside the emulated registry: the key interface over the node tree, the
// stored form of values and the root mapping. Only reg_linux.h is for
// callers; this header is for the registry's own code and its tests.
//
// A value is stored as a "type" property (one of the five type names) and
// data: the value's text form between double quotes.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/registry/linux/node.h"
#include "common/registry/linux/storage_items.h"
#include "common/registry/reg_key.h"

namespace Common::RegLinux {

class RegKeyImpl : public RegKey {
 public:
  explicit RegKeyImpl(std::shared_ptr<Node> node) : m_node(std::move(node)) {}

  Error GetName(WString& out) override;
  std::unique_ptr<ValueIterator> GetValues() const override;
  std::unique_ptr<KeyIterator> GetSubkeys() const override;
  Error CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) override;
  Error OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) override;
  Error DeleteValue(const unsigned short* name) override;
  Error CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                     const reg_access_internals* access) override;
  Error OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) override;
  Error DeleteSubkey(const unsigned short* path) override;
  Error DeleteSubkeyForced(const unsigned short* path, std::uint32_t number) override;

  // An iterator standing on the entry `path` names, or none. A value is
  // looked up only in this key (a name with '\' is never found).
  std::unique_ptr<Node::Iterator> FindItr(Sort sort, const WString& path) const;

 private:
  // The node holding the path's last component (named in `last`), or none.
  std::shared_ptr<Node> WalkToLast(Sort sort, const WString& path, WString& last) const;

  std::shared_ptr<Node> m_node;
};

class RegValueImpl : public RegValue {
 public:
  explicit RegValueImpl(std::shared_ptr<Node> node) : m_node(std::move(node)) {}

  Error GetValue(RegistryVariable& out, bool flag) override;
  Error SetValue(const RegistryVariable& value, bool flag) override;
  Error GetName(WString& out) const override;

 private:
  std::shared_ptr<Node> m_node;
};

class KeyIteratorImpl : public RegKey::KeyIterator {
 public:
  explicit KeyIteratorImpl(std::unique_ptr<Node::Iterator> iterator);
  void Next() override;
  bool Valid() override;
  std::unique_ptr<RegKey> GetKey() override;
  std::unique_ptr<RegKey> GetKey() const override;

 private:
  void OmitValues();
  std::unique_ptr<Node::Iterator> m_iterator;
};

class ValueIteratorImpl : public RegKey::ValueIterator {
 public:
  explicit ValueIteratorImpl(std::unique_ptr<Node::Iterator> iterator);
  void Next() override;
  bool Valid() override;
  std::unique_ptr<RegValue> GetValue() override;
  std::unique_ptr<RegValue> GetValue() const override;

 private:
  void OmitKeys();
  std::unique_ptr<Node::Iterator> m_iterator;
};

// --- value text -------------------------------------------------------------

// (type name, text) of the alternative the variable holds.
std::pair<WString, WString> Serialize(const RegistryVariable& variable);
// Parses `text` as the type named (exactly, case included). An unknown type
// name gives kLxBadValueType, a text that does not read as its type
// kLxBadValueData; `variable` is changed only on success.
[[nodiscard]] Error Deserialize(const WString& type, const WString& text, RegistryVariable& variable);
// FromString of T into a temporary; on success the variable takes it.
template <class T>
bool ReadVarValue(const WString& text, RegistryVariable& variable);
WString AddQuotes(const WString& text);
// `text` widened byte for byte, each byte as the unit of its own value
// (0x80 and above too, never sign-extended).
WString Ascii(const char* text);
// What lies between the first and the last double quote; the whole data
// when it holds fewer than two.
WString StripQuotes(const WString& data);

// --- roots ------------------------------------------------------------------

// Holds the root mapping tree.
class MemItemTreeHolder {
 public:
  explicit MemItemTreeHolder(const WString& name);
  const Composite& Get() const { return m_tree; }
  // Adds a leaf at the '\'-separated path (branches made as needed).
  void Add(const WString& path, const ItemFab::ArgType& arg);

 private:
  static void AddRecursive(Composite& node, const WString& path, const ItemFab::ArgType& arg);
  Composite m_tree;
};

// The fixed mapping. With `home` (the home part of HKEY_CURRENT_USER's
// directory) empty and `useHome` set, HKEY_CURRENT_USER is left out: the
// user has no home to keep it in.
class StandardTree : public MemItemTreeHolder {
 public:
  StandardTree(bool useHome, const WString& home);
  const Composite& GetTree() const { return Get(); }
};

// The home part of HKEY_CURRENT_USER: HOME, or the password database's home
// directory of the user when HOME is unset or empty, as the file layer names
// that path. kLxNoHomeDirectory when there is neither.
[[nodiscard]] Error HomeDirectory(WString& out);

[[nodiscard]] Error DoCreateRegistry(std::unique_ptr<RegKey>& out, std::uintptr_t root, rio_dir* directory,
                                     bool useHome);

}  // namespace Common::RegLinux
