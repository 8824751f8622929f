#pragma once

// The registry key interface: one open key, one open value and iterators over
// a key's subkeys and values. The registry over a hive file (raw/) and the
// emulated registry stand behind it; callers never see which one they use.
//
// Every operation returning Common::Error returns the empty error on
// success. An out pointer receives the new object on success (dropping what
// it held) and is left as it was on failure. An open key or value keeps what
// it needs of its registry alive: the key it was opened from may go first.
//
// What both implementations promise (tests: testing/reg_key_promises.h):
// - names match without regard to case;
// - CreateSubkey and OpenSubkey take a path of names separated by '\',
//   relative to the key; CreateSubkey creates what is missing, OpenSubkey
//   never creates and fails when a key of the path is missing;
// - GetValues and GetSubkeys give an iterator already on the first entry (or
//   already invalid);
// - a successful GetValue replaces the variable with the alternative of the
//   stored type; SetValue stores the alternative the variable holds.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/error.h"

namespace Common {

// The data of one value: string, multi-string, dword, qword, binary, in that
// order. A default-constructed variable holds the empty string.
using RegistryVariable =
    std::variant<WString, std::vector<WString>, std::uint32_t, std::uint64_t, std::vector<unsigned char>>;

// Copies the alternative T into `out` and answers true when the variable
// holds it; otherwise false with `out` untouched. No conversion between
// numeric widths or between text and numbers. Instances: std::uint32_t and
// WString.
template <class T>
bool RegistryGetVariable(const RegistryVariable& variable, T& out);

// Access settings for a key being created; neither implementation reads it.
struct reg_access_internals;

// Module of the registry's error codes.
constexpr unsigned int kRegistryModule = 0xBE;

class RegValue {
 public:
  virtual ~RegValue() = default;
  // `flag` is read by neither implementation.
  [[nodiscard]] virtual Error GetValue(RegistryVariable& out, bool flag) = 0;
  // For a string, `expandable` asks for an expandable string where the
  // registry keeps that distinction.
  [[nodiscard]] virtual Error SetValue(const RegistryVariable& value, bool expandable) = 0;
  [[nodiscard]] virtual Error GetName(WString& out) const = 0;
};

class RegKey {
 public:
  class Iterator {
   public:
    virtual ~Iterator() = default;
    virtual void Next() = 0;
    virtual bool Valid() = 0;
  };
  class KeyIterator : public Iterator {
   public:
    // The current subkey; none when it cannot be opened.
    virtual std::unique_ptr<RegKey> GetKey() = 0;
    virtual std::unique_ptr<RegKey> GetKey() const = 0;
  };
  class ValueIterator : public Iterator {
   public:
    virtual std::unique_ptr<RegValue> GetValue() = 0;
    virtual std::unique_ptr<RegValue> GetValue() const = 0;
  };

  virtual ~RegKey() = default;
  [[nodiscard]] virtual Error GetName(WString& out) = 0;
  virtual std::unique_ptr<ValueIterator> GetValues() const = 0;
  virtual std::unique_ptr<KeyIterator> GetSubkeys() const = 0;
  [[nodiscard]] virtual Error CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) = 0;
  [[nodiscard]] virtual Error OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) = 0;
  [[nodiscard]] virtual Error DeleteValue(const unsigned short* name) = 0;
  [[nodiscard]] virtual Error CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                                           const reg_access_internals* access) = 0;
  [[nodiscard]] virtual Error OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) = 0;
  [[nodiscard]] virtual Error DeleteSubkey(const unsigned short* name) = 0;
  // Removes the key with everything below it; `number` is passed down and
  // has no other use.
  [[nodiscard]] virtual Error DeleteSubkeyForced(const unsigned short* name, std::uint32_t number) = 0;
};

// The deepest a key may lie below the key a walk starts from: a walk over a
// tree read from a disk stops here, whatever the tree says.
constexpr unsigned int kRegistryMaxDepth = 512;

}  // namespace Common
