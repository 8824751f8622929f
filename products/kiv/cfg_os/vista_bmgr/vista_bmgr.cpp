#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/guid.h"
#include "common/registry/raw/file_reg.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/nt_boot_entry_info.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {

const char kBcdBootmgrId[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

namespace vista_bmgr_cpp { namespace {

using Bytes = std::vector<unsigned char>;
using Fdisk::NamedVars::Var;

wstring W(const char* text) { return wstring(text, text + std::strlen(text)); }

const wstring& ElementValue() {
  static const wstring name = W("Element");
  return name;
}
const wstring& SavedValue() {
  static const wstring name = W("KestromElement");
  return name;
}
const unsigned short* Objects() {
  static const wstring name = W("Objects");
  return name.c_str();
}
const unsigned short* ElementsKey() {
  static const wstring name = W("Elements");
  return name.c_str();
}

template <class T>
Var MakeVar(const char* kind, T value) {
  return Var(std::make_unique<Fdisk::NamedVars::FdiskNamedVarsVarT<T>>(kind, 0, std::move(value)));
}

// The content of a value of one of the kinds; false for another kind, and
// for content of another type than the kind promises (a crafted store).
template <class T>
bool Content(const Var& var, std::initializer_list<const char*> kinds, T& out) {
  bool known = kinds.size() == 0;
  for (const char* kind : kinds) known = known || var.Get().Name() == kind;
  if (!known) return false;
  try {
    out = Fdisk::NamedVars::CheckedValue<T>(var.Get());
    return true;
  } catch (const Common::Error& error) {
    DebugTrace("a BCD value of kind %s holds other content (0x%X)", var.Get().Name().c_str(), error.GetCode());
    return false;
  }
}

wstring WithoutLeadingSeparator(wstring text) {
  if (!text.empty() && text.front() == u'\\') text.erase(0, 1);
  return text;
}

// The strings of a multi-string one after the other, each with its zero,
// and one zero more.
void MultiSzAppend(wstring& value, const wstring& text) {
  while (!value.empty() && value.back() == 0) value.pop_back();
  if (!value.empty()) value.push_back(0);
  value += text;
  value.push_back(0);
  value.push_back(0);
}

std::string Narrow(const wstring& text) { return GetAnsiByFileString(text); }

class vista_bmgr_iterator_impl : public nt_boot_iterator {
 public:
  vista_bmgr_iterator_impl(std::unique_ptr<Fdisk::RegKey> objects, std::unique_ptr<Fdisk::RegKey::KeyIterator> it)
      : m_objects(std::move(objects)), m_it(std::move(it)) {}
  void Prev() override {}
  void Next() override {
    if (m_it) m_it->Next();
  }
  bool Valid() const override { return m_it && m_it->Valid(); }
  std::unique_ptr<nt_boot_entry> GetEntry() override {
    if (!Valid()) return nullptr;
    std::unique_ptr<Fdisk::RegKey> object = m_it->GetKey();
    if (!object) return nullptr;
    std::unique_ptr<Fdisk::RegKey> elements = object->OpenSubkey(ElementsKey());
    return std::make_unique<vista_bmgr_entry_impl>(object->GetName(), std::move(elements));
  }

 private:
  std::unique_ptr<Fdisk::RegKey> m_objects;
  std::unique_ptr<Fdisk::RegKey::KeyIterator> m_it;
};

} }  // namespace vista_bmgr_cpp

wstring BcdElementName(unsigned int type) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", type);
  return vista_bmgr_cpp::W(text);
}

bool BcdElementType(const wstring& name, unsigned int& type) {
  if (name.size() != 8) return false;
  type = 0;
  for (const unsigned short c : name) {
    unsigned int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    type = type << 4 | digit;
  }
  return true;
}

wstring BcdObjectId(const GUID& guid) {
  std::string text = Common::Guid2Text(guid);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return vista_bmgr_cpp::W(("{" + text + "}").c_str());
}

// ---------------------------------------------------------------------------
// The entry: element access.

vista_bmgr_entry_impl::vista_bmgr_entry_impl(wstring id, std::unique_ptr<Fdisk::RegKey> elements)
    : m_id(std::move(id)), m_elements(std::move(elements)) {}

vista_bmgr_entry_impl::~vista_bmgr_entry_impl() = default;

std::unique_ptr<Fdisk::RegKey> vista_bmgr_entry_impl::CreateElement(unsigned int type) {
  if (!m_elements) return nullptr;
  return m_elements->CreateSubkey(BcdElementName(type).c_str(), 0);
}

std::unique_ptr<Fdisk::RegKey> vista_bmgr_entry_impl::FindElement(unsigned int type) const {
  if (!m_elements) return nullptr;
  return m_elements->OpenSubkey(BcdElementName(type).c_str());
}

void vista_bmgr_entry_impl::DeleteElement(unsigned int type, const wstring& valueName) {
  std::unique_ptr<Fdisk::RegKey> element = FindElement(type);
  if (element) element->DeleteValue((valueName.empty() ? vista_bmgr_cpp::ElementValue() : valueName).c_str());
}

bool vista_bmgr_entry_impl::AccessToElement(unsigned int type, vista_bmgr_cpp::Var& var, AccessType access,
                                            const wstring& valueName) const {
  if (!m_elements) return false;
  // The registry layer throws when a var's content does not fit its kind;
  // a crafted store must not take the caller down with it.
  try {
    std::unique_ptr<Fdisk::RegKey> element = FindElement(type);
    if (!element) {
      if (access != element_create) return false;
      element = m_elements->CreateSubkey(BcdElementName(type).c_str(), 0);
      if (!element) return false;
    }
    const wstring& name = valueName.empty() ? vista_bmgr_cpp::ElementValue() : valueName;
    std::unique_ptr<Fdisk::RegValue> value = element->OpenValue(name.c_str());
    // An unreadable or missing value reads as the nameless default var.
    vista_bmgr_cpp::Var stored = value ? value->GetValue(false) : vista_bmgr_cpp::Var();
    if (stored.Get().Name().empty()) {
      if (access != element_create) return false;
      value = element->CreateValue(name.c_str());
      if (!value) return false;
    }
    if (access == element_read) {
      var = std::move(stored);
      return true;
    }
    return value->SetValue(var);
  } catch (const Common::Error& error) {
    DebugTrace("BCD element %08X of %s: 0x%X", type, vista_bmgr_cpp::Narrow(m_id).c_str(), error.GetCode());
    return false;
  }
}

bool vista_bmgr_entry_impl::CloneElement(unsigned int type, const wstring& from, const wstring& to) {
  vista_bmgr_cpp::Var var;
  if (!AccessToElement(type, var, element_read, from)) return false;
  return AccessToElement(type, var, element_create, to);
}

wstring vista_bmgr_entry_impl::GetStringElement(unsigned int type) const {
  vista_bmgr_cpp::Var var;
  wstring text;
  if (!AccessToElement(type, var, element_read) || !vista_bmgr_cpp::Content(var, {"SZ", "ESZ"}, text)) return wstring();
  return text;
}

bool vista_bmgr_entry_impl::SetStringElement(unsigned int type, const wstring& text) {
  vista_bmgr_cpp::Var var = vista_bmgr_cpp::MakeVar("SZ", text);
  return AccessToElement(type, var, element_create);
}

std::vector<unsigned char> vista_bmgr_entry_impl::GetBinaryElement(unsigned int type) const {
  vista_bmgr_cpp::Var var;
  vista_bmgr_cpp::Bytes bytes;
  if (!AccessToElement(type, var, element_read) || !vista_bmgr_cpp::Content(var, {"BNR"}, bytes)) return vista_bmgr_cpp::Bytes();
  return bytes;
}

bool vista_bmgr_entry_impl::SetBinaryElement(unsigned int type, const std::vector<unsigned char>& bytes,
                                             AccessType access) {
  vista_bmgr_cpp::Var var = vista_bmgr_cpp::MakeVar("BNR", bytes);
  return AccessToElement(type, var, access);
}

bool vista_bmgr_entry_impl::AppendToMultiSizeString(unsigned int type, const wstring& text) {
  vista_bmgr_cpp::Var var;
  if (!AccessToElement(type, var, element_read)) return false;
  // Any kind whose content is text; a binary display order is refused.
  wstring value;
  if (!vista_bmgr_cpp::Content(var, {}, value)) return false;
  vista_bmgr_cpp::MultiSzAppend(value, text);
  vista_bmgr_cpp::Var updated = vista_bmgr_cpp::MakeVar(var.Get().Name().c_str(), std::move(value));
  return AccessToElement(type, updated, element_write);
}

Common::Error vista_bmgr_entry_impl::Flush() { return m_elements ? m_elements->Flush() : Common::Error(); }

bool vista_bmgr_entry_impl::Committed(bool written) {
  if (!written) return false;
  const Common::Error flushed = Flush();
  if (flushed.Failed()) {
    DebugTrace("the BCD store could not be written (0x%X)", flushed.GetCode());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The entry: device keys.

unsigned int vista_bmgr_entry_impl::GetIdByPartitionData(partition_data_type type) {
  switch (type) {
    case os_device:
      return kBcdOsDevice;
    case application_device:
      return kBcdApplicationDevice;
    case ramdisk_sdi_device:
      return kBcdRamdiskSdiDevice;
  }
  return 0;
}

bool vista_bmgr_entry_impl::GetPartitionBinaryKey(unsigned int type, partition_binary_key& key) const {
  if (type == 0) return false;
  return bcd_device::Extract(GetBinaryElement(type), key);
}

bool vista_bmgr_entry_impl::SetPartitionBinaryKey(unsigned int type, const partition_binary_key& key) {
  if (type == 0) return false;
  vista_bmgr_cpp::Bytes value;
  if (!bcd_device::Store(GetBinaryElement(type), key, value)) return false;
  return SetBinaryElement(type, value, element_create);
}

bool vista_bmgr_entry_impl::ConvertToMbr(partition_binary_key& key) {
  bcd_device::ConvertToMbr(key);
  return true;
}

bool vista_bmgr_entry_impl::ConvertToGpt(partition_binary_key& key) {
  bcd_device::ConvertToGpt(key);
  return true;
}

template <class Change>
bool vista_bmgr_entry_impl::ChangeKey(partition_data_type type, Change change) {
  const unsigned int id = GetIdByPartitionData(type);
  partition_binary_key key;
  if (!GetPartitionBinaryKey(id, key) || !change(key)) return false;
  return Committed(SetPartitionBinaryKey(id, key));
}

bool vista_bmgr_entry_impl::IsPartitionOnBoot(partition_data_type type) const {
  partition_binary_key key;
  return GetPartitionBinaryKey(GetIdByPartitionData(type), key) && bcd_device::TypeWord(key) == bcd_device::kTypeBoot;
}

bool vista_bmgr_entry_impl::GetDiskNtSerial(partition_data_type type, unsigned int& serial) const {
  partition_binary_key key;
  if (!GetPartitionBinaryKey(GetIdByPartitionData(type), key) || !bcd_device::IsMbr(key)) return false;
  serial = Common::LoadLE32(key.disk);
  return true;
}

bool vista_bmgr_entry_impl::GetPartitionBegin(partition_data_type type, unsigned long long& begin) const {
  partition_binary_key key;
  if (!GetPartitionBinaryKey(GetIdByPartitionData(type), key) || !bcd_device::IsMbr(key) ||
      bcd_device::TypeWord(key) != bcd_device::kTypeOffset)
    return false;
  begin = Common::LoadLE64(key.partition) >> 9;
  return true;
}

bool vista_bmgr_entry_impl::GetPartitionNumber(partition_data_type type, unsigned int& number) const {
  partition_binary_key key;
  if (!GetPartitionBinaryKey(GetIdByPartitionData(type), key) || !bcd_device::IsMbr(key) ||
      bcd_device::TypeWord(key) != bcd_device::kTypeNumber)
    return false;
  number = Common::LoadLE32(key.partition);
  return true;
}

bool vista_bmgr_entry_impl::GetPartitionGuid(partition_data_type type, GUID& guid) const {
  partition_binary_key key;
  if (!GetPartitionBinaryKey(GetIdByPartitionData(type), key) || !bcd_device::IsGpt(key)) return false;
  guid = GUID::FromBytes(key.partition);
  return true;
}

bool vista_bmgr_entry_impl::GetDiskGuid(partition_data_type type, GUID& guid) const {
  partition_binary_key key;
  if (!GetPartitionBinaryKey(GetIdByPartitionData(type), key) || !bcd_device::IsGpt(key)) return false;
  guid = GUID::FromBytes(key.disk);
  return true;
}

namespace vista_bmgr_cpp { namespace {

// An MBR key naming its partition by the given type word: a GPT key is
// converted, an MBR key must already use that type word.
bool MakeMbrOfType(partition_binary_key& key, std::uint64_t typeWord) {
  if (bcd_device::IsGpt(key)) {
    bcd_device::ConvertToMbr(key);
    bcd_device::SetTypeWord(key, typeWord);
    return true;
  }
  return bcd_device::IsMbr(key) && bcd_device::TypeWord(key) == typeWord;
}

bool MakeMbr(partition_binary_key& key) {
  if (bcd_device::IsGpt(key)) bcd_device::ConvertToMbr(key);
  return bcd_device::IsMbr(key);
}

bool MakeGpt(partition_binary_key& key) {
  if (bcd_device::IsMbr(key)) bcd_device::ConvertToGpt(key);
  return bcd_device::IsGpt(key);
}

} }  // namespace vista_bmgr_cpp

bool vista_bmgr_entry_impl::SetDiskNtSerial(partition_data_type type, unsigned int serial) {
  return ChangeKey(type, [&](partition_binary_key& key) {
    if (!vista_bmgr_cpp::MakeMbr(key)) return false;
    Common::StoreLE32(key.disk, serial);
    return true;
  });
}

bool vista_bmgr_entry_impl::SetPartitionBegin(partition_data_type type, unsigned long long begin) {
  // The key holds bytes: a begin whose byte offset does not fit is refused.
  if (begin > (~0ull >> 9)) return false;
  return ChangeKey(type, [&](partition_binary_key& key) {
    if (!vista_bmgr_cpp::MakeMbrOfType(key, bcd_device::kTypeOffset)) return false;
    Common::StoreLE64(key.partition, begin << 9);
    return true;
  });
}

bool vista_bmgr_entry_impl::SetPartitionNumber(partition_data_type type, unsigned int number) {
  return ChangeKey(type, [&](partition_binary_key& key) {
    if (!vista_bmgr_cpp::MakeMbrOfType(key, bcd_device::kTypeNumber)) return false;
    Common::StoreLE32(key.partition, number);
    return true;
  });
}

bool vista_bmgr_entry_impl::SetPartitionGuid(partition_data_type type, const GUID& guid) {
  return ChangeKey(type, [&](partition_binary_key& key) {
    if (!vista_bmgr_cpp::MakeGpt(key)) return false;
    std::memcpy(key.partition, guid.Bytes(), sizeof key.partition);
    return true;
  });
}

bool vista_bmgr_entry_impl::SetDiskGuid(partition_data_type type, const GUID& guid) {
  return ChangeKey(type, [&](partition_binary_key& key) {
    if (!vista_bmgr_cpp::MakeGpt(key)) return false;
    std::memcpy(key.disk, guid.Bytes(), sizeof key.disk);
    return true;
  });
}

bool vista_bmgr_entry_impl::IsRecoveryEntry() const {
  std::uint64_t word = 0;
  return bcd_device::ValueTypeWord(GetBinaryElement(kBcdApplicationDevice), word) &&
         word == bcd_device::kTypeNested;
}

bool vista_bmgr_entry_impl::IsAnyPossibleBootEntry() const {
  for (unsigned int type : {kBcdApplicationDevice, kBcdOsDevice, kBcdRamdiskSdiDevice})
    if (GetBinaryElement(type).size() >= bcd_device::kHeaderSize) return true;
  return false;
}

std::string vista_bmgr_entry_impl::GetSystemRootIdentifier() const {
  const vista_bmgr_cpp::Bytes device = GetBinaryElement(kBcdOsDevice);
  const wstring root = GetStringElement(kBcdSystemRoot);
  if (device.size() < bcd_device::kKeySize || root.empty()) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bcd_device::kKeySize + root.size());
  for (std::size_t i = 0; i < bcd_device::kKeySize; ++i) {
    text.push_back(kDigits[device[i] >> 4]);
    text.push_back(kDigits[device[i] & 0xF]);
  }
  return text + vista_bmgr_cpp::Narrow(root);
}

// ---------------------------------------------------------------------------
// The entry: strings.

wstring vista_bmgr_entry_impl::GetName() const { return GetStringElement(kBcdDescription); }
wstring vista_bmgr_entry_impl::GetAppPath() const {
  return vista_bmgr_cpp::WithoutLeadingSeparator(GetStringElement(kBcdApplicationPath));
}
wstring vista_bmgr_entry_impl::GetRelAppPath() const {
  return vista_bmgr_cpp::WithoutLeadingSeparator(GetStringElement(kBcdRelativeApplicationPath));
}
wstring vista_bmgr_entry_impl::GetSystemRoot() const {
  return vista_bmgr_cpp::WithoutLeadingSeparator(GetStringElement(kBcdSystemRoot));
}

bool vista_bmgr_entry_impl::IsAppPath(const wstring& tail) const {
  wstring text = GetRelAppPath();
  if (text.empty()) {
    const wstring app = GetAppPath();
    if (app.size() < tail.size()) return false;
    text = app.substr(app.size() - tail.size());
  }
  return CompareIgnoreCase(text, tail);
}

bool vista_bmgr_entry_impl::IsNtldrEntry() const { return CompareIgnoreCase(GetAppPath(), vista_bmgr_cpp::W("ntldr")); }

bool vista_bmgr_entry_impl::IsNtKernelEntry() const {
  if (IsRecoveryEntry()) return false;
  return IsAppPath(vista_bmgr_cpp::W("system32\\winload.exe")) || IsAppPath(vista_bmgr_cpp::W("system32\\winload.efi"));
}

bool vista_bmgr_entry_impl::GetLoaderExtension(wstring& extension) const {
  const wstring relative = GetStringElement(kBcdRelativeApplicationPath);
  bool fromRelative = false;
  if (!relative.empty()) {
    if (!GetExtension(relative, extension)) return false;
    fromRelative = true;
  }
  const wstring app = GetStringElement(kBcdApplicationPath);
  if (!app.empty()) return GetExtension(app, extension);
  return fromRelative;
}

bool vista_bmgr_entry_impl::SetLoaderExtension(const wstring& extension) {
  bool written = false;
  wstring relative = GetStringElement(kBcdRelativeApplicationPath);
  if (!relative.empty()) {
    if (!SetExtension(relative, extension) || !SetStringElement(kBcdRelativeApplicationPath, relative)) return false;
    written = true;
  }
  wstring app = GetStringElement(kBcdApplicationPath);
  if (!app.empty()) {
    const bool ok = SetExtension(app, extension) && SetStringElement(kBcdApplicationPath, app);
    // What the relative path got is written either way.
    if (written || ok) return Committed(true) && ok;
    return false;
  }
  return !written || Committed(true);
}

bool vista_bmgr_entry_impl::GetLoaderType(BootType& type) const {
  wstring extension;
  if (!GetLoaderExtension(extension)) return false;
  if (extension == vista_bmgr_cpp::W("exe")) {
    type = BootTypeBios;
    return true;
  }
  if (extension == vista_bmgr_cpp::W("efi")) {
    type = BootTypeUefi;
    return true;
  }
  return false;
}

bool vista_bmgr_entry_impl::SetLoaderType(BootType type) {
  if (type == BootTypeBios) return SetLoaderExtension(vista_bmgr_cpp::W("exe"));
  if (type == BootTypeUefi) return SetLoaderExtension(vista_bmgr_cpp::W("efi"));
  return false;
}

// ---------------------------------------------------------------------------
// The boot manager's settings.

bool vista_bmgr_entry_impl::SetDefault(const nt_boot_entry* entry) {
  const auto* target = dynamic_cast<const vista_bmgr_entry_impl*>(entry);
  if (!target) return false;
  vista_bmgr_cpp::Var var = vista_bmgr_cpp::MakeVar("SZ", target->GetId());
  return Committed(AccessToElement(kBcdDefaultObject, var, element_write));
}

bool vista_bmgr_entry_impl::SetDefaultOnce(const nt_boot_entry* entry) {
  const auto* target = dynamic_cast<const vista_bmgr_entry_impl*>(entry);
  if (!target) return false;
  wstring sequence;
  vista_bmgr_cpp::MultiSzAppend(sequence, target->GetId());
  vista_bmgr_cpp::Var var = vista_bmgr_cpp::MakeVar("MSZ", std::move(sequence));
  return Committed(AccessToElement(kBcdBootSequence, var, element_create));
}

bool vista_bmgr_entry_impl::SetTimeout(unsigned int seconds) {
  vista_bmgr_cpp::Bytes bytes = GetBinaryElement(kBcdTimeout);
  if (bytes.empty()) return false;
  // The stored length stays; a number it cannot hold is refused rather
  // than cut.
  if (bytes.size() < sizeof seconds && (seconds >> (8 * bytes.size())) != 0) return false;
  unsigned long long rest = seconds;
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(rest & 0xFF);
    rest >>= 8;
  }
  return Committed(SetBinaryElement(kBcdTimeout, bytes, element_write));
}

bool vista_bmgr_entry_impl::SaveElement(unsigned int type) {
  DeleteElement(type, vista_bmgr_cpp::SavedValue());
  return CloneElement(type, vista_bmgr_cpp::ElementValue(), vista_bmgr_cpp::SavedValue());
}

bool vista_bmgr_entry_impl::RestoreElement(unsigned int type) {
  vista_bmgr_cpp::Var saved;
  if (!AccessToElement(type, saved, element_read, vista_bmgr_cpp::SavedValue())) return false;
  // The value is put back before its copy goes, so a refused write leaves
  // both as they were.
  if (!AccessToElement(type, saved, element_create, vista_bmgr_cpp::ElementValue())) return false;
  DeleteElement(type, vista_bmgr_cpp::SavedValue());
  return Committed(true);
}

// ---------------------------------------------------------------------------
// The parser.

vista_bmgr_parser_base::vista_bmgr_parser_base(std::unique_ptr<Fdisk::RegKey> root) : m_root(std::move(root)) {}
vista_bmgr_parser_base::~vista_bmgr_parser_base() = default;

void vista_bmgr_parser_base::SetRoot(std::unique_ptr<Fdisk::RegKey> root) { m_root = std::move(root); }

std::shared_ptr<vista_bmgr_entry_impl> vista_bmgr_parser_base::FindEntryById(const wstring& id) {
  if (!m_root || id.empty()) return nullptr;
  std::unique_ptr<Fdisk::RegKey> objects = m_root->OpenSubkey(vista_bmgr_cpp::Objects());
  std::unique_ptr<Fdisk::RegKey::KeyIterator> it = objects ? objects->GetSubkeys() : nullptr;
  for (; it && it->Valid(); it->Next()) {
    std::unique_ptr<Fdisk::RegKey> object = it->GetKey();
    // Unit for unit: the registry's own lookup would ignore letter case.
    if (!object || object->GetName() != id) continue;
    return std::make_shared<vista_bmgr_entry_impl>(id, object->OpenSubkey(vista_bmgr_cpp::ElementsKey()));
  }
  return nullptr;
}

std::shared_ptr<vista_bmgr_entry_impl> vista_bmgr_parser_base::Bootmanager() {
  return FindEntryById(vista_bmgr_cpp::W(kBcdBootmgrId));
}

std::shared_ptr<nt_boot_entry> vista_bmgr_parser_base::FindEntryByGuid(const GUID& guid) {
  return FindEntryById(BcdObjectId(guid));
}

std::shared_ptr<nt_boot_entry> vista_bmgr_parser_base::GetBootmanagerEntry() { return Bootmanager(); }

std::shared_ptr<nt_boot_entry> vista_bmgr_parser_base::GetDefault() {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  if (!manager) return nullptr;
  return FindEntryById(manager->GetStringElement(kBcdDefaultObject));
}

bool vista_bmgr_parser_base::SetDefault(const nt_boot_entry* entry) {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  return manager && manager->SetDefault(entry);
}

bool vista_bmgr_parser_base::SetDefaultRestorable(const nt_boot_entry* entry) {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  if (!manager || !dynamic_cast<const vista_bmgr_entry_impl*>(entry)) return false;
  return manager->SaveElement(kBcdDefaultObject) && manager->SetDefault(entry);
}

bool vista_bmgr_parser_base::SetDefaultOnce(const nt_boot_entry* entry) {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  return manager && manager->SetDefaultOnce(entry);
}

bool vista_bmgr_parser_base::RestoreDefault() {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  return manager && manager->RestoreElement(kBcdDefaultObject);
}

bool vista_bmgr_parser_base::SetTimeout(unsigned int seconds) {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  return manager && manager->SetTimeout(seconds);
}

bool vista_bmgr_parser_base::SetTimeoutRestorable(unsigned int seconds) {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  return manager && manager->SaveElement(kBcdTimeout) && manager->SetTimeout(seconds);
}

bool vista_bmgr_parser_base::RestoreTimeout() {
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  return manager && manager->RestoreElement(kBcdTimeout);
}

std::unique_ptr<nt_boot_iterator> vista_bmgr_parser_base::GetIterator() {
  if (!m_root) return nullptr;
  std::unique_ptr<Fdisk::RegKey> objects = m_root->OpenSubkey(vista_bmgr_cpp::Objects());
  std::unique_ptr<Fdisk::RegKey::KeyIterator> it = objects ? objects->GetSubkeys() : nullptr;
  return std::make_unique<vista_bmgr_cpp::vista_bmgr_iterator_impl>(std::move(objects), std::move(it));
}

namespace vista_bmgr_cpp { namespace {

// Whether the entry's OS device names this partition of this disk.
bool NamesPartition(const nt_boot_entry& entry, const partition_info& partition, const disk_info& disk) {
  GUID guid;
  if (entry.GetPartitionGuid(os_device, guid)) {
    GUID diskGuid;
    const GUID none{};
    return guid != none && guid == partition.GetGuid() &&
           (!entry.GetDiskGuid(os_device, diskGuid) || diskGuid == none || diskGuid == disk.GetGuid());
  }
  unsigned int serial = 0;
  unsigned long long begin = 0;
  return entry.GetDiskNtSerial(os_device, serial) && serial == disk.GetNtSerial() &&
         entry.GetPartitionBegin(os_device, begin) && begin == DatabaseBegin(partition, disk);
}

// Elements whose data format is a device name a partition.
constexpr unsigned int kBcdFormatMask = 0x0F000000;
constexpr unsigned int kBcdFormatDevice = 0x01000000;

} }  // namespace vista_bmgr_cpp

Common::Error vista_bmgr_parser_base::FindEntry(const partition_info& partition,
                                                std::shared_ptr<nt_boot_entry>& entry) {
  entry.reset();
  const std::unique_ptr<disk_info> disk = partition.GetOwner();
  if (!disk) return Common::Error();
  for (std::unique_ptr<nt_boot_iterator> it = GetIterator(); it && it->Valid(); it->Next()) {
    std::unique_ptr<nt_boot_entry> candidate = it->GetEntry();
    if (!candidate || !candidate->IsNtKernelEntry() || !vista_bmgr_cpp::NamesPartition(*candidate, partition, *disk)) continue;
    entry = std::move(candidate);
    return Common::Error();
  }
  return Common::Error();
}

Common::Error vista_bmgr_entry_impl::MergeEntry(std::shared_ptr<nt_boot_entry>& other) {
  // No entry has no settings to give.
  if (!other) return Common::Error();
  const auto* from = dynamic_cast<const vista_bmgr_entry_impl*>(other.get());
  if (!from) return MakeNtBootError(COMMON_LOCATION, kKivNtBootUnsupported);
  if (from == this || !from->m_elements) return Common::Error();
  if (!m_elements) return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
  std::vector<unsigned int> types;
  try {
    for (std::unique_ptr<Fdisk::RegKey::KeyIterator> it = from->m_elements->GetSubkeys(); it && it->Valid();
         it->Next()) {
      std::unique_ptr<Fdisk::RegKey> element = it->GetKey();
      unsigned int type = 0;
      if (!element || !BcdElementType(element->GetName(), type)) continue;
      if ((type & vista_bmgr_cpp::kBcdFormatMask) == vista_bmgr_cpp::kBcdFormatDevice || type == kBcdApplicationPath) continue;
      types.push_back(type);
    }
  } catch (const Common::Error& error) {
    return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed, error);
  }
  for (const unsigned int type : types) {
    vista_bmgr_cpp::Var var;
    // An element without a readable value has nothing to take over.
    if (!from->AccessToElement(type, var, element_read)) continue;
    if (!AccessToElement(type, var, element_create)) {
      DebugTrace("BCD element %08X could not be taken over into %s", type, vista_bmgr_cpp::Narrow(m_id).c_str());
      return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
    }
  }
  if (const Common::Error flushed = Flush(); flushed.Failed())
    return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed, flushed);
  return Common::Error();
}

Common::Error vista_bmgr_parser_base::CreateNewBootEntry(const wstring& name, std::shared_ptr<nt_boot_entry>& entry) {
  std::unique_ptr<Fdisk::RegKey> objects = m_root ? m_root->OpenSubkey(vista_bmgr_cpp::Objects()) : nullptr;
  if (!objects) return MakeNtBootError(COMMON_LOCATION, kKivNtBootEntryNotAdded);
  GUID guid;
  if (!Common::CreateGuid(guid, nullptr)) return MakeNtBootError(COMMON_LOCATION, kKivNtBootEntryNotAdded);
  const wstring id = BcdObjectId(guid);

  std::shared_ptr<vista_bmgr_entry_impl> created;
  // From here on a failure takes the object out again, so no half-built
  // entry is left for the fix-up and OS detection to list.
  auto fail = [&](unsigned long long location, const Common::Error& cause = Common::Error()) {
    created.reset();
    objects->DeleteSubkeyForced(id.c_str(), 0);
    const Common::Error flushed = objects->Flush();
    if (flushed.Failed()) DebugTrace("the BCD store could not be written (0x%X)", flushed.GetCode());
    return MakeNtBootError(location, kKivNtBootEntryNotAdded, cause);
  };
  {
    std::unique_ptr<Fdisk::RegKey> object = objects->CreateSubkey(id.c_str(), 0);
    if (!object) return fail(COMMON_LOCATION);
    std::unique_ptr<Fdisk::RegKey> description = object->CreateSubkey(vista_bmgr_cpp::W("Description").c_str(), 0);
    std::unique_ptr<Fdisk::RegValue> type = description ? description->CreateValue(vista_bmgr_cpp::W("Type").c_str()) : nullptr;
    bool typed = false;
    try {
      typed = type && type->SetValue(vista_bmgr_cpp::MakeVar("DW", kBcdOsLoaderType));
    } catch (const Common::Error&) {
      typed = false;
    }
    type.reset();
    description.reset();
    if (!typed) return fail(COMMON_LOCATION);
    std::unique_ptr<Fdisk::RegKey> elements = object->CreateSubkey(vista_bmgr_cpp::ElementsKey(), 0);
    if (!elements) return fail(COMMON_LOCATION);
    created = std::make_shared<vista_bmgr_entry_impl>(id, std::move(elements));
  }
  if (!created->SetStringElement(kBcdDescription, name)) return fail(COMMON_LOCATION);
  if (!created->SetStringElement(kBcdSystemRoot, vista_bmgr_cpp::W("\\Windows"))) return fail(COMMON_LOCATION);
  const char* loader =
      m_firmware == BootTypeBios ? "\\Windows\\system32\\winload.exe" : "\\Windows\\system32\\winload.efi";
  if (!created->SetStringElement(kBcdApplicationPath, vista_bmgr_cpp::W(loader))) return fail(COMMON_LOCATION);
  const partition_binary_key key = bcd_device::NewKey();
  if (!created->SetData(kBcdApplicationDevice, key)) return fail(COMMON_LOCATION);
  if (!created->SetData(kBcdOsDevice, key)) return fail(COMMON_LOCATION);
  const std::shared_ptr<vista_bmgr_entry_impl> manager = Bootmanager();
  if (!manager || !manager->AppendToMultiSizeString(kBcdDisplayOrder, id)) return fail(COMMON_LOCATION);
  const Common::Error flushed = objects->Flush();
  if (flushed.Failed()) return fail(COMMON_LOCATION, flushed);
  entry = std::move(created);
  return Common::Error();
}

// ---------------------------------------------------------------------------
// The two variants and the open.

vista_bmgr_parser_raw::vista_bmgr_parser_raw(rio_dir* directory, const wstring& path, bool readOnly)
    : vista_bmgr_parser_base(nullptr) {
  Common::InstallHiveReader();
  if (!directory) return;
  const unsigned short* name = path.c_str();
  m_directory.reset(directory->OpenDirOfFile(name));
  if (!m_directory) {
    (void)directory->GetError();  // no folder of the store: an empty store
    return;
  }
  Common::Error error;
  std::unique_ptr<Fdisk::RegKey> root = Fdisk::CreateRegistryRaw(m_directory.get(), name, readOnly, error);
  if (!root) DebugTrace("the BCD store cannot be opened (0x%X)", error.GetCode());
  SetRoot(std::move(root));
}

vista_bmgr_parser_raw::~vista_bmgr_parser_raw() { m_directory.reset(); }

vista_bmgr_parser_win32::vista_bmgr_parser_win32(bool) : vista_bmgr_parser_base(nullptr) {}
vista_bmgr_parser_win32::~vista_bmgr_parser_win32() = default;

std::unique_ptr<nt_boot_parser> OpenVistaBootmgr(rio_dir* directory, BootType type, bool readOnly) {
  if (!directory) return nullptr;
  // The boot manager must be there: a store without one starts nothing.
  if (type == BootTypeBios) {
    std::unique_ptr<i_file> proof(directory->OpenI(vista_bmgr_cpp::W("bootmgr").c_str(), false));
    if (!proof) {
      (void)directory->GetError();
      return nullptr;
    }
  } else if (type == BootTypeUefi) {
    std::unique_ptr<rio_dir> boot = OpenExistentDir(directory, vista_bmgr_cpp::W("Boot"));
    if (!boot) return nullptr;
    std::unique_ptr<i_file> proof(boot->OpenI(vista_bmgr_cpp::W("bootmgfw.efi").c_str(), false));
    if (!proof) {
      (void)boot->GetError();
      return nullptr;
    }
  } else {
    return nullptr;
  }

  const wstring path = vista_bmgr_cpp::W("Boot/BCD");
  const unsigned short* name = path.c_str();
  std::unique_ptr<rio_dir> folder(directory->OpenDirOfFile(name));
  if (!folder) {
    (void)directory->GetError();
    return nullptr;
  }
  std::unique_ptr<i_dir::iterator> it(folder->GetIterator(name));
  if (!it || it->IsErrorPending()) {
    (void)folder->GetError();
    return nullptr;
  }
  std::unique_ptr<i_file> store(folder->OpenI(it.get(), false));
  if (store) {
    store.reset();
    DebugTrace("Open BCD parser using raw registry parser");
    auto parser = std::make_unique<vista_bmgr_parser_raw>(directory, path, readOnly);
    parser->SetFirmware(type);
    return parser;
  }
  const Common::Error refused = folder->GetError();
  if (refused.GetCode() == File::kAccessDenied) {
    DebugTrace("Open BCD parser using windows registry");
    return std::make_unique<vista_bmgr_parser_win32>(readOnly);
  }
  return nullptr;
}

}  // namespace kiv
