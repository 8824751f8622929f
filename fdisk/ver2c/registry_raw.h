#pragma once

// Keys and values of an offline Windows registry hive. A value travels as a
// named variable whose name is a tag of its registry type and whose value is
// the data:
//   "SZ" (type 1) and "ESZ" (type 2): UTF-16 text without its terminating zero;
//   "MSZ" (type 7): UTF-16 text of every unit of the data, zeros included;
//   "DW" (type 4, at least 4 bytes): unsigned 32-bit;
//   "QW" (type 11, at least 8 bytes): unsigned 64-bit;
//   "BNR" (every other type, and types 4 and 11 with shorter data): the bytes.
// A "BNR" value written through the value object it was read from keeps the
// type it had; a new one is written with the type of the value already in the
// hive when that is a binary kind, else as type 3.

#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/named_vars.h"

class ri_dir;

namespace Fdisk {

class RegValue {
 public:
  virtual ~RegValue() = default;
  // The value, or the default variable (int 0, no name) when it cannot be read.
  virtual NamedVars::Var GetValue(bool flag) = 0;
  // Writes `var` under the value's name; true on success. A value type that
  // does not fit the tag throws NamedVars::Error 0x100802.
  virtual bool SetValue(const NamedVars::Var& var) = 0;
  virtual Common::WString GetName() const = 0;
};

class RegKey {
 public:
  class Iterator {
   public:
    virtual ~Iterator() = default;
    virtual void Prev() = 0;
    virtual void Next() = 0;
    // The count is fetched once, at the first call.
    virtual bool Valid() = 0;
  };
  class KeyIterator : public Iterator {
   public:
    virtual std::unique_ptr<RegKey> GetKey() = 0;
    virtual std::unique_ptr<RegKey> GetKey() const = 0;
  };
  class ValueIterator : public Iterator {
   public:
    virtual std::unique_ptr<RegValue> GetValue() = 0;
    virtual std::unique_ptr<RegValue> GetValue() const = 0;
  };

  virtual ~RegKey() = default;
  virtual Common::WString GetName() const = 0;
  virtual std::unique_ptr<ValueIterator> GetValues() = 0;
  virtual std::unique_ptr<KeyIterator> GetSubkeys() = 0;
  virtual std::unique_ptr<RegValue> CreateValue(const unsigned short* name) = 0;
  virtual std::unique_ptr<RegValue> OpenValue(const unsigned short* name) = 0;
  virtual void DeleteValue(const unsigned short* name) = 0;
  virtual std::unique_ptr<RegKey> CreateSubkey(const unsigned short* name, unsigned int access) = 0;
  virtual std::unique_ptr<RegKey> OpenSubkey(const unsigned short* name) = 0;
  virtual void DeleteSubkey(const unsigned short* name) = 0;
  // Deletes the subkey with its whole subtree, deepest keys first.
  virtual void DeleteSubkeyForced(const unsigned short* name, unsigned int flags) = 0;
  // Writes what is pending to the hive file; the first error.
  virtual Common::Error Flush() { return Common::Error(); }
};

// The root key of the hive file `hiveName` in `dir`; empty when the hive
// cannot be opened.
std::unique_ptr<RegKey> CreateRegistryRaw(ri_dir* dir, const unsigned short* hiveName, bool flag);
// The same; on failure `error` is 0xBE004D with the reader's error as its
// cause.
std::unique_ptr<RegKey> CreateRegistryRaw(ri_dir* dir, const unsigned short* hiveName, bool flag,
                                          Common::Error& error);

}  // namespace Fdisk
