#include "fdisk/ver2c/registry_raw.h"

#include <set>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/registry/hive_access.h"
#include "common/text_table.h"

namespace Fdisk {
namespace registry_raw_cpp { namespace {

using Common::WString;
using Handle = std::shared_ptr<HiveKeyHandle>;
using Bytes = std::vector<unsigned char>;

constexpr unsigned int kRegSz = 1;
constexpr unsigned int kRegExpandSz = 2;
constexpr unsigned int kRegBinary = 3;
constexpr unsigned int kRegDword = 4;
constexpr unsigned int kRegMultiSz = 7;
constexpr unsigned int kRegQword = 11;

WString Name(const unsigned short* name) { return name ? WString(name) : WString(); }

template <class T>
NamedVars::Var MakeVar(const char* tag, T value) {
  return NamedVars::Var(std::make_unique<NamedVars::FdiskNamedVarsVarT<T>>(tag, 0, std::move(value)));
}

bool IsBinaryKind(unsigned int type) {
  return type != kRegSz && type != kRegExpandSz && type != kRegMultiSz && type != kRegDword && type != kRegQword;
}

WString DecodeUtf16(const unsigned char* data, unsigned int size) {
  WString text;
  text.reserve(size / 2);
  for (unsigned int i = 0; i + 1 < size; i += 2)
    text.push_back(Common::LoadLE16(data + i));
  return text;
}

Bytes EncodeUtf16(const WString& text) {
  Bytes bytes;
  bytes.resize(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) Common::StoreLE16(bytes.data() + 2 * i, text[i]);
  return bytes;
}

unsigned long long ReadLittle(const unsigned char* data, unsigned int width) {
  return Common::LoadLE(data, width);
}

class RawRegValue : public RegValue {
 public:
  RawRegValue(Handle handle, WString name) : m_handle(std::move(handle)), m_name(std::move(name)) {}

  // The value is found by its name on every read: a position kept from an
  // earlier read names another value once one before it is deleted.
  NamedVars::Var GetValue(bool) override {
    if (!m_handle) return NamedVars::Var();
    const int index = m_handle->GetValueIndex(m_name);
    if (index < 0) return NamedVars::Var();
    unsigned int size = 0;
    unsigned int type = 0;
    std::unique_ptr<unsigned char[]> data = m_handle->ReadBinaryEntryByIndex(index, size, type);
    if (!data) return NamedVars::Var();
    m_readType = type;
    m_haveReadType = true;
    switch (type) {
      case kRegSz:
      case kRegExpandSz: {
        WString text = DecodeUtf16(data.get(), size);
        if (!text.empty() && text.back() == 0) text.pop_back();
        return MakeVar(type == kRegSz ? "SZ" : "ESZ", std::move(text));
      }
      case kRegMultiSz:
        return MakeVar("MSZ", DecodeUtf16(data.get(), size));
      case kRegDword:
        if (size >= 4) return MakeVar("DW", static_cast<unsigned int>(ReadLittle(data.get(), 4)));
        break;
      case kRegQword:
        if (size >= 8) return MakeVar("QW", ReadLittle(data.get(), 8));
        break;
      default:
        break;
    }
    // Every other kind, and numbers too short to be numbers, as raw bytes.
    return MakeVar("BNR", Bytes(data.get(), data.get() + size));
  }

  bool SetValue(const NamedVars::Var& var) override {
    if (!m_handle) return false;
    const NamedVars::VarBase& base = var.Get();
    const std::string& tag = base.Name();
    if (tag == "DW") return m_handle->WriteIntEntry(m_name, NamedVars::CheckedValue<unsigned int>(base));
    if (tag == "SZ") return m_handle->WriteStringEntry(m_name, NamedVars::CheckedValue<WString>(base), false);
    if (tag == "MSZ") {
      const Bytes bytes = EncodeUtf16(NamedVars::CheckedValue<WString>(base));
      return m_handle->WriteBinaryEntry(m_name, bytes.data(), static_cast<unsigned int>(bytes.size()), kRegMultiSz);
    }
    if (tag == "ESZ") {
      WString text = NamedVars::CheckedValue<WString>(base);
      text.push_back(0);
      const Bytes bytes = EncodeUtf16(text);
      return m_handle->WriteBinaryEntry(m_name, bytes.data(), static_cast<unsigned int>(bytes.size()), kRegExpandSz);
    }
    if (tag == "QW") {
      unsigned long long value = NamedVars::CheckedValue<unsigned long long>(base);
      unsigned char bytes[8];
      for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
      }
      return m_handle->WriteBinaryEntry(m_name, bytes, 8, kRegQword);
    }
    if (tag == "BNR") {
      const Bytes& bytes = NamedVars::CheckedValue<Bytes>(base);
      return m_handle->WriteBinaryEntry(m_name, bytes.data(), static_cast<unsigned int>(bytes.size()), BinaryType());
    }
    return tag.empty();
  }

  WString GetName() const override { return m_name; }

 private:
  // The registry type a "BNR" value is written with: the one it was read
  // with, else the one of the value already stored when that is a binary
  // kind, else plain binary.
  unsigned int BinaryType() const {
    if (m_haveReadType) return m_readType;
    const int index = m_handle->GetValueIndex(m_name);
    if (index >= 0) {
      unsigned int size = 0;
      unsigned int type = 0;
      if (m_handle->ReadBinaryEntryByIndex(index, size, type) && IsBinaryKind(type)) return type;
    }
    return kRegBinary;
  }

  Handle m_handle;
  WString m_name;
  unsigned int m_readType = 0;
  bool m_haveReadType = false;
};

class RawRegKey : public RegKey {
 public:
  explicit RawRegKey(Handle handle) : m_handle(std::move(handle)) {}

  WString GetName() const override { return m_handle ? m_handle->GetKeyName() : WString(); }
  std::unique_ptr<ValueIterator> GetValues() override;
  std::unique_ptr<KeyIterator> GetSubkeys() override;

  std::unique_ptr<RegValue> CreateValue(const unsigned short* name) override {
    if (!m_handle) return nullptr;
    return std::make_unique<RawRegValue>(m_handle, Name(name));
  }
  std::unique_ptr<RegValue> OpenValue(const unsigned short* name) override { return CreateValue(name); }
  void DeleteValue(const unsigned short* name) override {
    if (m_handle) m_handle->DeleteEntry(Name(name));
  }
  std::unique_ptr<RegKey> CreateSubkey(const unsigned short* name, unsigned int) override {
    if (!m_handle) return nullptr;
    Handle sub = m_handle->OpenKeyIO(Name(name));
    return sub ? std::make_unique<RawRegKey>(std::move(sub)) : nullptr;
  }
  std::unique_ptr<RegKey> OpenSubkey(const unsigned short* name) override {
    if (!m_handle) return nullptr;
    Handle sub = m_handle->OpenKeyI(Name(name));
    return sub ? std::make_unique<RawRegKey>(std::move(sub)) : nullptr;
  }
  void DeleteSubkey(const unsigned short* name) override {
    if (m_handle) m_handle->DeleteKey(Name(name));
  }
  Common::Error Flush() override { return m_handle ? m_handle->Flush() : Common::Error(); }
  void DeleteSubkeyForced(const unsigned short* name, unsigned int flags) override {
    std::unique_ptr<RegKey> sub = OpenSubkey(name);
    if (!sub) return;
    // Deleting shifts the positions, so the enumeration restarts after each
    // child. A child that cannot be opened or deleted is passed over once
    // (its parent then stays), so a hive that refuses a deletion cannot make
    // this loop forever.
    std::set<WString> tried;
    std::unique_ptr<KeyIterator> it = sub->GetSubkeys();
    while (it && it->Valid()) {
      std::unique_ptr<RegKey> child = it->GetKey();
      WString childName = child ? child->GetName() : WString();
      child.reset();
      if (childName.empty() || !tried.insert(childName).second) {
        it->Next();
        continue;
      }
      sub->DeleteSubkeyForced(childName.c_str(), flags);
      it = sub->GetSubkeys();
    }
    it.reset();
    sub.reset();
    DeleteSubkey(name);
  }

 private:
  Handle m_handle;
};

class IteratorBase {
 protected:
  explicit IteratorBase(Handle handle) : m_handle(std::move(handle)) {}
  bool IsValid(bool keys) {
    if (!m_handle) return false;
    if (m_count == -1) m_count = keys ? m_handle->GetSubkeyCount() : m_handle->GetValueCount();
    return m_position != -1 && m_position < m_count;
  }
  Handle m_handle;
  int m_position = 0;
  int m_count = -1;
};

class RawKeyIterator : public RegKey::KeyIterator, private IteratorBase {
 public:
  explicit RawKeyIterator(Handle handle) : IteratorBase(std::move(handle)) {}
  void Prev() override { --m_position; }
  void Next() override { ++m_position; }
  bool Valid() override { return IsValid(true); }
  std::unique_ptr<RegKey> GetKey() override { return Open(); }
  std::unique_ptr<RegKey> GetKey() const override { return Open(); }

 private:
  std::unique_ptr<RegKey> Open() const {
    if (!m_handle) return nullptr;
    // Listing never writes: the subkey is opened, not created.
    Handle sub = m_handle->OpenKeyI(m_handle->GetSubkeyByIndex(m_position));
    return sub ? std::make_unique<RawRegKey>(std::move(sub)) : nullptr;
  }
};

class RawValueIterator : public RegKey::ValueIterator, private IteratorBase {
 public:
  explicit RawValueIterator(Handle handle) : IteratorBase(std::move(handle)) {}
  void Prev() override { --m_position; }
  void Next() override { ++m_position; }
  bool Valid() override { return IsValid(false); }
  std::unique_ptr<RegValue> GetValue() override { return Make(); }
  std::unique_ptr<RegValue> GetValue() const override { return Make(); }

 private:
  std::unique_ptr<RegValue> Make() const {
    if (!m_handle) return nullptr;
    return std::make_unique<RawRegValue>(m_handle, m_handle->GetValueByIndex(m_position));
  }
};

std::unique_ptr<RegKey::ValueIterator> RawRegKey::GetValues() {
  if (!m_handle) return nullptr;
  return std::make_unique<RawValueIterator>(m_handle);
}

std::unique_ptr<RegKey::KeyIterator> RawRegKey::GetSubkeys() {
  if (!m_handle) return nullptr;
  return std::make_unique<RawKeyIterator>(m_handle);
}

} }  // namespace registry_raw_cpp

std::unique_ptr<RegKey> CreateRegistryRaw(ri_dir* dir, const unsigned short* hiveName, bool flag) {
  Common::Error error;
  return CreateRegistryRaw(dir, hiveName, flag, error);
}

std::unique_ptr<RegKey> CreateRegistryRaw(ri_dir* dir, const unsigned short* hiveName, bool flag,
                                          Common::Error& error) {
  const HiveOpener& opener = InstalledHiveOpener();
  Common::Error cause;
  registry_raw_cpp::Handle root = opener ? opener(dir, registry_raw_cpp::Name(hiveName), flag, cause) : nullptr;
  if (!root) {
    error = Common::Error(COMMON_LOCATION, 0xBE004D, TEXT_REG_ERROR_RAW_CREATE_REGISTRY);
    if (cause.Failed()) error.AddSuberror(cause);
    return nullptr;
  }
  error = Common::Error();
  return std::make_unique<registry_raw_cpp::RawRegKey>(std::move(root));
}

}  // namespace Fdisk
