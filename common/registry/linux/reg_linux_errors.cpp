#include "common/registry/linux/reg_linux_errors.h"

#include <cstring>
#include <new>
#include <string>

namespace Common::RegLinux {

namespace reg_linux_errors_cpp { namespace {

inline constexpr char kKeyField[] = "Key";
inline constexpr char kKeyFieldList[] = "Key,$module";
inline constexpr char kValueField[] = "Value";
inline constexpr char kValueFieldList[] = "Value,$module";

// One record kind per field: the message text (a message-table entry, kept by
// reference) and a copy of the name.
template <const char* kField, const char* kFieldList>
class NamedRecord final : public Error::ErrorData {
 public:
  NamedRecord(unsigned long long location, unsigned int code, const unsigned short* text, const WString& name)
      : ErrorData(location, code), m_text(text), m_name(name) {}

  static Error Make(unsigned long long location, unsigned int code, const unsigned short* text,
                    const WString& name) noexcept {
    if (code == 0) return Error();
    ErrorData* record = Create(location, code, text, name);
    return record ? Error(record) : OutOfMemoryError();
  }

  void Destroy() noexcept override {
    this->~NamedRecord();
    FreeErrorRecord(this);
  }
  ErrorData* MakeCopy() const noexcept override { return Create(Location(), Code(), m_text, m_name); }
  WString GetText() const override { return m_text ? WString(m_text) : WString(); }
  unsigned long long GetNumber(const char*) const noexcept override { return 0; }
  const char* GetAString(const char* name) const noexcept override { return _ErrorDefaultGetAString(this, name); }
  const unsigned short* GetWString(const char* name) const noexcept override {
    return name && std::strcmp(name, kField) == 0 ? m_name.c_str() : nullptr;
  }
  const char* GetFieldList() const noexcept override { return kFieldList; }

 private:
  static ErrorData* Create(unsigned long long location, unsigned int code, const unsigned short* text,
                           const WString& name) noexcept {
    void* block = AllocateErrorRecord(sizeof(NamedRecord));
    if (!block) return nullptr;
    try {
      return new (block) NamedRecord(location, code, text, name);
    } catch (...) {
      FreeErrorRecord(block);
      return nullptr;
    }
  }

  const unsigned short* m_text;
  WString m_name;
};

using KeyRecord = NamedRecord<kKeyField, kKeyFieldList>;
using ValueRecord = NamedRecord<kValueField, kValueFieldList>;

} }  // namespace reg_linux_errors_cpp

Error ErrorRegistryTextAndKey(unsigned long long location, unsigned int code, const unsigned short* text,
                              const WString& key) noexcept {
  return reg_linux_errors_cpp::KeyRecord::Make(location, code, text, key);
}

Error ErrorRegistryTextAndValue(unsigned long long location, unsigned int code, const unsigned short* text,
                                const WString& value) noexcept {
  return reg_linux_errors_cpp::ValueRecord::Make(location, code, text, value);
}

}  // namespace Common::RegLinux
