#include "common/registry/raw/raw_reg_key.h"

#include <algorithm>
#include <vector>

#include "common/endian.h"
#include "common/registry/reg_tools.h"
#include "common/text_table.h"

namespace Common {

namespace raw_reg_key_cpp { namespace {

constexpr unsigned int kTypeString = 1;
constexpr unsigned int kTypeExpandString = 2;
constexpr unsigned int kTypeBinary = 3;
constexpr unsigned int kTypeDword = 4;
constexpr unsigned int kTypeMultiString = 7;
constexpr unsigned int kTypeQword = 11;

WString Name(const unsigned short* name) { return name ? WString(name) : WString(); }

std::shared_ptr<file_reg> OpenExisting(file_reg& key, const WString& path) {
  return std::dynamic_pointer_cast<file_reg>(key.OpenKeyI(path));
}

WString Utf16(const unsigned char* data, unsigned int units) {
  WString text(units, 0);
  for (unsigned int i = 0; i < units; ++i) text[i] = LoadLE16(data + 2 * i);
  return text;
}

std::vector<unsigned char> Utf16Bytes(const WString& text) {
  std::vector<unsigned char> bytes(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) StoreLE16(bytes.data() + 2 * i, text[i]);
  return bytes;
}

} }  // namespace raw_reg_key_cpp

// ---------------------------------------------------------------------------
// Keys.

RawRegKey::RawRegKey(std::shared_ptr<file_reg> key) : m_key(std::move(key)) {}

Error RawRegKey::GetName(WString& out) {
  out = m_key->GetKeyName();
  return Error();
}

std::unique_ptr<RegKey::ValueIterator> RawRegKey::GetValues() const {
  return std::make_unique<RawRegKey::ValueIterator>(m_key);
}

std::unique_ptr<RegKey::KeyIterator> RawRegKey::GetSubkeys() const {
  return std::make_unique<RawRegKey::KeyIterator>(m_key);
}

Error RawRegKey::CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) {
  out = std::make_unique<RawRegValue>(m_key, raw_reg_key_cpp::Name(name));
  return Error();
}

Error RawRegKey::OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) {
  return CreateValue(name, out);
}

Error RawRegKey::DeleteValue(const unsigned short* name) {
  if (m_key->DeleteEntry(raw_reg_key_cpp::Name(name))) return Error();
  return Error(COMMON_LOCATION, kRawDeleteValue, TEXT_REG_ERROR_RAW_DELETE_VALUE);
}

Error RawRegKey::CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                              const reg_access_internals*) {
  std::shared_ptr<file_reg> key = std::dynamic_pointer_cast<file_reg>(m_key->OpenKeyIO(raw_reg_key_cpp::Name(path)));
  if (!key) return Error(COMMON_LOCATION, kRawCreateSubkey, TEXT_REG_ERROR_RAW_CREATE_SUBKEY);
  out = std::make_unique<RawRegKey>(std::move(key));
  return Error();
}

Error RawRegKey::OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) {
  std::shared_ptr<file_reg> key = raw_reg_key_cpp::OpenExisting(*m_key, raw_reg_key_cpp::Name(path));
  if (!key) return Error(COMMON_LOCATION, kRawOpenSubkey, TEXT_REG_ERROR_RAW_OPEN_SUBKEY);
  out = std::make_unique<RawRegKey>(std::move(key));
  return Error();
}

Error RawRegKey::DeleteSubkey(const unsigned short* name) {
  if (m_key->DeleteKey(raw_reg_key_cpp::Name(name))) return Error();
  return Error(COMMON_LOCATION, kRawDeleteSubkey, TEXT_REG_ERROR_RAW_DELETE_SUBKEY);
}

Error RawRegKey::DeleteSubkeyForced(const unsigned short* name, std::uint32_t) {
  auto fail = [](unsigned long long location, const Error& cause) {
    Error error(location, kRawDeleteSubkeyForced, TEXT_REG_ERROR_RAW_DELETE_SUBKEY_FORCED);
    error.AddSuberror(cause);
    return error;
  };
  std::shared_ptr<file_reg> top = raw_reg_key_cpp::OpenExisting(*m_key, raw_reg_key_cpp::Name(name));
  if (!top) return fail(COMMON_LOCATION, Error(COMMON_LOCATION, kRawOpenSubkey, TEXT_REG_ERROR_RAW_OPEN_SUBKEY));
  // Depth first with a stack of its own: the hive decides how deep the tree
  // is, so neither the recursion nor the walk may follow it past the bound.
  // Each round either descends one level or removes one key, so a subkey that
  // cannot be removed ends the walk instead of restarting it.
  struct Level {
    std::shared_ptr<file_reg> key;
    WString name;
  };
  std::vector<Level> stack;
  stack.push_back({top, raw_reg_key_cpp::Name(name)});
  while (stack.size() > 1 || stack.back().key->GetSubkeyCount() != 0) {
    Level& level = stack.back();
    if (level.key->GetSubkeyCount() != 0) {
      const WString child = level.key->GetSubkeyByIndex(0);
      std::shared_ptr<file_reg> key = child.empty() ? nullptr : raw_reg_key_cpp::OpenExisting(*level.key, child);
      if (!key) return fail(COMMON_LOCATION, Error(COMMON_LOCATION, kRawOpenSubkey, TEXT_REG_ERROR_RAW_OPEN_SUBKEY));
      if (stack.size() >= kRegistryMaxDepth)
        return fail(COMMON_LOCATION, Error(COMMON_LOCATION, kRegErrorTooDeep, TEXT_REG_ERROR_TOO_DEEP));
      stack.push_back({std::move(key), child});
      continue;
    }
    const WString leaf = level.name;
    stack.pop_back();
    if (!stack.back().key->DeleteKey(leaf))
      return fail(COMMON_LOCATION, Error(COMMON_LOCATION, kRawDeleteSubkey, TEXT_REG_ERROR_RAW_DELETE_SUBKEY));
  }
  stack.clear();
  top.reset();
  return DeleteSubkey(name);
}

Error RawRegKey::Flush() { return m_key->Flush(); }

// ---------------------------------------------------------------------------
// Iterators.

bool RawRegKey::KeyIterator::Valid() {
  if (m_count == -1) m_count = static_cast<std::int32_t>(std::min<unsigned int>(m_key->GetSubkeyCount(), INT32_MAX));
  return m_position >= 0 && m_position < m_count;
}

std::unique_ptr<RegKey> RawRegKey::KeyIterator::GetKey() {
  return static_cast<const KeyIterator&>(*this).GetKey();
}

std::unique_ptr<RegKey> RawRegKey::KeyIterator::GetKey() const {
  if (m_position < 0) return nullptr;
  const WString name = m_key->GetSubkeyByIndex(static_cast<unsigned int>(m_position));
  std::shared_ptr<file_reg> key = name.empty() ? nullptr : raw_reg_key_cpp::OpenExisting(*m_key, name);
  if (!key) return nullptr;
  return std::make_unique<RawRegKey>(std::move(key));
}

bool RawRegKey::ValueIterator::Valid() {
  if (m_count == -1) m_count = static_cast<std::int32_t>(std::min<unsigned int>(m_key->GetValueCount(), INT32_MAX));
  return m_position >= 0 && m_position < m_count;
}

std::unique_ptr<RegValue> RawRegKey::ValueIterator::GetValue() {
  return static_cast<const ValueIterator&>(*this).GetValue();
}

std::unique_ptr<RegValue> RawRegKey::ValueIterator::GetValue() const {
  if (m_position < 0) return nullptr;
  return std::make_unique<RawRegValue>(m_key, static_cast<std::uint32_t>(m_position));
}

// ---------------------------------------------------------------------------
// Values.

RawRegValue::RawRegValue(std::shared_ptr<file_reg> key, WString name) : m_key(std::move(key)), m_name(std::move(name)) {}

RawRegValue::RawRegValue(std::shared_ptr<file_reg> key, std::uint32_t position)
    : m_key(std::move(key)), m_name(m_key->GetValueByIndex(position)) {}

Error RawRegValue::GetValue(RegistryVariable& out, bool) {
  const std::uint32_t position = m_key->GetValueIndex(m_name);
  unsigned int length = 0;
  unsigned int type = 0;
  // The data comes with 8 zero bytes behind it: numbers shorter than their
  // type read with zeros for the missing bytes.
  std::unique_ptr<unsigned char[]> data =
      position == Hive::kNoCell ? nullptr : m_key->ReadBinaryEntryByIndex(position, length, type);
  if (!data) return Error(COMMON_LOCATION, kRawGetValue, TEXT_REG_ERROR_RAW_GET_VALUE);
  switch (type) {
    case raw_reg_key_cpp::kTypeString:
    case raw_reg_key_cpp::kTypeExpandString: {
      WString text = raw_reg_key_cpp::Utf16(data.get(), length / 2);
      if (!text.empty() && text.back() == 0) text.pop_back();
      out = std::move(text);
      return Error();
    }
    case raw_reg_key_cpp::kTypeDword:
      out = static_cast<std::uint32_t>(LoadLE32(data.get()));
      return Error();
    case raw_reg_key_cpp::kTypeQword:
      out = static_cast<std::uint64_t>(LoadLE64(data.get()));
      return Error();
    case raw_reg_key_cpp::kTypeMultiString: {
      std::vector<WString> strings;
      const Error error = UnpackMultiString(raw_reg_key_cpp::Utf16(data.get(), length / 2), strings);
      out = std::move(strings);
      return error;
    }
    default:
      out = std::vector<unsigned char>(data.get(), data.get() + length);
      return Error();
  }
}

Error RawRegValue::SetValue(const RegistryVariable& value, bool expandable) {
  switch (value.index()) {
    case 0:
      if (m_key->WriteStringEntry(m_name, std::get<0>(value), expandable)) return Error();
      return Error(COMMON_LOCATION, kRawWriteString, TEXT_REG_ERROR_RAW_WRITE_STRING_VALUE);
    case 1: {
      WString text;
      (void)PackMultiString(std::get<1>(value), text);  // always success
      const std::vector<unsigned char> bytes = raw_reg_key_cpp::Utf16Bytes(text);
      if (m_key->WriteBinaryEntry(m_name, bytes.data(), static_cast<unsigned int>(bytes.size()), raw_reg_key_cpp::kTypeMultiString))
        return Error();
      return Error(COMMON_LOCATION, kRawWriteMultiString, TEXT_REG_ERROR_RAW_WRITE_MULTI_STRING_VALUE);
    }
    case 2:
      if (m_key->WriteIntEntry(m_name, static_cast<int>(std::get<2>(value)))) return Error();
      return Error(COMMON_LOCATION, kRawWriteDword, TEXT_REG_ERROR_RAW_WRITE_DWORD_VALUE);
    case 3: {
      unsigned char bytes[8];
      StoreLE64(bytes, std::get<3>(value));
      if (m_key->WriteBinaryEntry(m_name, bytes, 8, raw_reg_key_cpp::kTypeQword)) return Error();
      return Error(COMMON_LOCATION, kRawWriteQword, TEXT_REG_ERROR_RAW_WRITE_QWORD_VALUE);
    }
    default: {
      const std::vector<unsigned char>& bytes = std::get<4>(value);
      if (m_key->WriteBinaryEntry(m_name, bytes.data(), static_cast<unsigned int>(bytes.size()), raw_reg_key_cpp::kTypeBinary))
        return Error();
      return Error(COMMON_LOCATION, kRawWriteBinary, TEXT_REG_ERROR_RAW_WRITE_BINARY_VALUE);
    }
  }
}

Error RawRegValue::GetName(WString& out) const {
  out = m_name;
  return Error();
}

// ---------------------------------------------------------------------------

Error CreateRegistryRaw(std::unique_ptr<RegKey>& out, ri_dir* dir, const unsigned short* name, bool readOnly) {
  Error cause;
  std::shared_ptr<file_reg> root = file_reg::Create(dir, raw_reg_key_cpp::Name(name), readOnly, cause);
  if (!root) {
    Error error(COMMON_LOCATION, kRawCreateRegistry, TEXT_REG_ERROR_RAW_CREATE_REGISTRY);
    error.AddSuberror(cause);
    return error;
  }
  out = std::make_unique<RawRegKey>(std::move(root));
  return Error();
}

}  // namespace Common
