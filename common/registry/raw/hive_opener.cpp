// The hive reader behind the partition engine's hive seam, installed when the
// library loads.

#include <memory>

#include "common/registry/hive_access.h"
#include "common/registry/raw/file_reg.h"

namespace Common {
namespace hive_opener_cpp { namespace {

class HiveKey : public Fdisk::HiveKeyHandle {
 public:
  explicit HiveKey(std::shared_ptr<file_reg> key) : m_key(std::move(key)) {}

  WString GetKeyName() const override { return m_key->GetKeyName(); }
  int GetSubkeyCount() const override { return Count(m_key->GetSubkeyCount()); }
  int GetValueCount() const override { return Count(m_key->GetValueCount()); }
  WString GetSubkeyByIndex(int index) const override {
    return index < 0 ? WString() : m_key->GetSubkeyByIndex(static_cast<unsigned int>(index));
  }
  WString GetValueByIndex(int index) const override {
    return index < 0 ? WString() : m_key->GetValueByIndex(static_cast<unsigned int>(index));
  }
  int GetValueIndex(const WString& name) const override {
    const std::uint32_t index = m_key->GetValueIndex(name);
    return index >= 0x7FFFFFFF ? -1 : static_cast<int>(index);
  }
  std::unique_ptr<unsigned char[]> ReadBinaryEntryByIndex(int index, unsigned int& size,
                                                          unsigned int& type) const override {
    size = 0;
    type = 0;
    if (index < 0) return nullptr;
    return m_key->ReadBinaryEntryByIndex(static_cast<std::uint32_t>(index), size, type);
  }
  std::shared_ptr<Fdisk::HiveKeyHandle> OpenKeyI(const WString& name) override {
    return Wrap(std::dynamic_pointer_cast<file_reg>(m_key->OpenKeyI(name)));
  }
  std::shared_ptr<Fdisk::HiveKeyHandle> OpenKeyIO(const WString& name) override {
    return Wrap(std::dynamic_pointer_cast<file_reg>(m_key->OpenKeyIO(name)));
  }
  bool DeleteKey(const WString& name) override { return m_key->DeleteKey(name); }
  bool DeleteEntry(const WString& name) override { return m_key->DeleteEntry(name); }
  bool WriteIntEntry(const WString& name, unsigned int value) override {
    return m_key->WriteIntEntry(name, static_cast<int>(value));
  }
  bool WriteStringEntry(const WString& name, const WString& text, bool flag) override {
    return m_key->WriteStringEntry(name, text, flag);
  }
  bool WriteBinaryEntry(const WString& name, const unsigned char* data, unsigned int size,
                        unsigned int type) override {
    return m_key->WriteBinaryEntry(name, data, size, type);
  }
  Error Flush() override { return m_key->Flush(); }

 private:
  static int Count(unsigned int count) { return count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count); }
  static std::shared_ptr<Fdisk::HiveKeyHandle> Wrap(std::shared_ptr<file_reg> key) {
    return key ? std::make_shared<HiveKey>(std::move(key)) : nullptr;
  }

  std::shared_ptr<file_reg> m_key;
};

std::shared_ptr<Fdisk::HiveKeyHandle> OpenHiveKey(ri_dir* dir, const WString& name, bool readOnly, Error& error) {
  std::shared_ptr<file_reg> root = file_reg::Create(dir, name, readOnly, error);
  return root ? std::make_shared<HiveKey>(std::move(root)) : nullptr;
}

} }  // namespace hive_opener_cpp

bool InstallHiveReader() {
  static const bool installed = [] {
    Fdisk::SetHiveOpener(hive_opener_cpp::OpenHiveKey);
    return true;
  }();
  return installed;
}
}  // namespace Common
