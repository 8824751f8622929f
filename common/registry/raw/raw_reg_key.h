#pragma once

// The registry key interface over a hive file: each key, value and iterator
// shares the hive key object it stands on, so the hive stays open until the
// last of them goes. Lookups and listings never write: only CreateSubkey
// creates keys and only SetValue writes values.

#include <cstdint>
#include <memory>

#include "common/registry/raw/file_reg.h"
#include "common/registry/reg_key.h"

class ri_dir;

namespace Common {

constexpr unsigned int kRawGetValue = 0xBE0041;
constexpr unsigned int kRawWriteString = 0xBE0042;
constexpr unsigned int kRawWriteMultiString = 0xBE0043;
constexpr unsigned int kRawWriteDword = 0xBE0044;
constexpr unsigned int kRawWriteQword = 0xBE0045;
constexpr unsigned int kRawWriteBinary = 0xBE0046;
constexpr unsigned int kRawCreateValue = 0xBE0047;
constexpr unsigned int kRawDeleteValue = 0xBE0048;
constexpr unsigned int kRawCreateSubkey = 0xBE0049;
constexpr unsigned int kRawOpenSubkey = 0xBE004A;
constexpr unsigned int kRawDeleteSubkey = 0xBE004B;
constexpr unsigned int kRawDeleteSubkeyForced = 0xBE004C;
constexpr unsigned int kRawCreateRegistry = 0xBE004D;

class RawRegKey : public RegKey {
 public:
  class KeyIterator;
  class ValueIterator;

  explicit RawRegKey(std::shared_ptr<file_reg> key);

  Error GetName(WString& out) override;
  std::unique_ptr<RegKey::ValueIterator> GetValues() const override;
  std::unique_ptr<RegKey::KeyIterator> GetSubkeys() const override;
  // Hand out a value object for any name: nothing is read or written before
  // its GetValue or SetValue.
  Error CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) override;
  Error OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) override;
  Error DeleteValue(const unsigned short* name) override;
  Error CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                     const reg_access_internals* access) override;
  // 0xBE004A when a key of the path is missing; nothing is created.
  Error OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) override;
  // One direct subkey by name, which must have no subkeys; 0xBE004B.
  Error DeleteSubkey(const unsigned short* name) override;
  // The subtree of `name` deepest first, then the key itself with
  // DeleteSubkey. The missing key, a subkey that cannot be read or removed,
  // and a tree deeper than kRegistryMaxDepth end the call with 0xBE004C and
  // the reason as its cause; what was removed before stays removed.
  Error DeleteSubkeyForced(const unsigned short* name, std::uint32_t number) override;

  // Writes what is pending to the hive file; the first error.
  [[nodiscard]] Error Flush();
  const std::shared_ptr<file_reg>& Key() const { return m_key; }

 private:
  std::shared_ptr<file_reg> m_key;
};

class RawRegValue : public RegValue {
 public:
  // A value by name; it need not exist.
  RawRegValue(std::shared_ptr<file_reg> key, WString name);
  // The value at `position` of the key's list, named as it is there.
  RawRegValue(std::shared_ptr<file_reg> key, std::uint32_t position);

  // The value is found by name on every read, so a value written after this
  // object was made, or one whose place moved, reads as it is now.
  Error GetValue(RegistryVariable& out, bool flag) override;
  Error SetValue(const RegistryVariable& value, bool expandable) override;
  Error GetName(WString& out) const override;

 private:
  std::shared_ptr<file_reg> m_key;
  WString m_name;
};

class RawRegKey::KeyIterator : public RegKey::KeyIterator {
 public:
  explicit KeyIterator(std::shared_ptr<file_reg> key) : m_key(std::move(key)) {}
  void Next() override { ++m_position; }
  void Prev() { --m_position; }
  // The count is fetched at the first call and kept.
  bool Valid() override;
  // Opens the listed subkey; never creates one.
  std::unique_ptr<RegKey> GetKey() override;
  std::unique_ptr<RegKey> GetKey() const override;

 private:
  std::shared_ptr<file_reg> m_key;
  std::int32_t m_position = 0;
  std::int32_t m_count = -1;
};

class RawRegKey::ValueIterator : public RegKey::ValueIterator {
 public:
  explicit ValueIterator(std::shared_ptr<file_reg> key) : m_key(std::move(key)) {}
  void Next() override { ++m_position; }
  void Prev() { --m_position; }
  bool Valid() override;
  std::unique_ptr<RegValue> GetValue() override;
  std::unique_ptr<RegValue> GetValue() const override;

 private:
  std::shared_ptr<file_reg> m_key;
  std::int32_t m_position = 0;
  std::int32_t m_count = -1;
};

// The root key of the hive file `name` in `dir`. Failure: 0xBE004D with the
// reason as its cause (the directory's file error, or 0xBE004F when the hive
// fails its checks); `out` is left as it was.
[[nodiscard]] Error CreateRegistryRaw(std::unique_ptr<RegKey>& out, ri_dir* dir, const unsigned short* name,
                                      bool readOnly);

}  // namespace Common
