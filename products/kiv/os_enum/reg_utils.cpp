#include "products/kiv/os_enum/reg_utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/endian.h"
#include "common/guid.h"
#include "common/registry/reg_tools.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {
namespace reg_utils_cpp { namespace {

using Fdisk::NamedVars::FdiskNamedVarsVarT;
using Fdisk::NamedVars::Var;

constexpr const char* kKindTags[] = {"SZ", "MSZ", "ESZ", "DW", "QW", "BNR"};
constexpr char kDosDevices[] = "\\DosDevices\\";
constexpr char kVolumePrefix[] = "\\??\\Volume";
constexpr char kDmIo[] = "DMIO:ID:";
constexpr std::size_t kDosNameLength = 14;
constexpr std::size_t kVolumeNameLength = 48;
constexpr std::size_t kMbrValueSize = 12;
constexpr std::size_t kGuidValueSize = 24;

std::string Narrow(const wstring& text) { return Common::WStringToUtf8(text); }
wstring Wide(const char* text) { return Common::Utf8ToWString(text); }

unsigned short ToLower(unsigned short unit) {
  return unit < 256 ? static_cast<unsigned short>(std::tolower(unit)) : unit;
}
wstring ToLower(const wstring& text) {
  wstring out(text);
  for (unsigned short& unit : out) unit = ToLower(unit);
  return out;
}

// The first `length` units of `text` equal the ASCII `prefix`, ignoring case.
bool StartsWithIgnoreCase(const wstring& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (ToLower(text[i]) != ToLower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

Common::Error KeyNotOpened(const wstring& path) {
  DebugTrace("Unable to open %s registry key", Narrow(path).c_str());
  return MakeFormattedError(COMMON_LOCATION, kKivRegKeyNotOpened, TEXT_KIV_REG_KEY_NOT_OPENED, path);
}
Common::Error ValueNotOpened(const wstring& name) {
  DebugTrace("Unable to open %s registry value", Narrow(name).c_str());
  return MakeFormattedError(COMMON_LOCATION, kKivRegValueNotOpened, TEXT_KIV_REG_VALUE_NOT_OPENED, name);
}
Common::Error ValueNotWritten(const wstring& name) {
  DebugTrace("Unable to write %s registry value", Narrow(name).c_str());
  return MakeFormattedError(COMMON_LOCATION, kKivRegValueNotWritten, TEXT_KIV_REG_VALUE_NOT_WRITTEN, name);
}

template <class T>
Var MakeVar(const char* tag, T value) {
  return Var(std::make_unique<FdiskNamedVarsVarT<T>>(tag, 0, std::move(value)));
}

// The parts of a backslash-separated path; empty parts are dropped.
std::vector<wstring> PathParts(const wstring& path) {
  std::vector<wstring> parts;
  wstring part;
  for (unsigned short unit : path) {
    if (unit == u'\\' || unit == u'/') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(unit);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

} }  // namespace reg_utils_cpp

const char* RegKindTag(int kind) {
  return kind >= 0 && kind < static_cast<int>(std::size(reg_utils_cpp::kKindTags)) ? reg_utils_cpp::kKindTags[kind] : "";
}

wstring FindEntryIgnoringCase(rio_dir* dir, const wstring& name) {
  if (!dir) return wstring();
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  if (!it) {
    (void)dir->GetError();
    return wstring();
  }
  const wstring wanted = reg_utils_cpp::ToLower(name);
  for (; !it->IsErrorPending(); it->Next()) {
    const unsigned short* entry = it->FileName();
    if (entry && reg_utils_cpp::ToLower(wstring(entry)) == wanted) return wstring(entry);
  }
  return wstring();
}

std::unique_ptr<rio_dir> OpenDirPath(rio_dir* root, const wstring& path) {
  if (!root) return nullptr;
  std::unique_ptr<rio_dir> current;
  for (const wstring& part : reg_utils_cpp::PathParts(path)) {
    rio_dir* parent = current ? current.get() : root;
    std::unique_ptr<rio_dir> next = OpenExistentDir(parent, part);
    if (!next) {
      const wstring spelled = FindEntryIgnoringCase(parent, part);
      if (!spelled.empty() && spelled != part) next = OpenExistentDir(parent, spelled);
      if (!next) return nullptr;
    }
    current = std::move(next);
  }
  if (!current) current.reset(root->OpenDir(reg_utils_cpp::Wide(".").c_str()));
  return current;
}

std::unique_ptr<rio_dir> OpenRegistryDir(rio_dir* root, const wstring& systemRoot) {
  if (!root) return nullptr;
  std::vector<wstring> parts = reg_utils_cpp::PathParts(systemRoot);
  parts.push_back(reg_utils_cpp::Wide("SYSTEM32"));
  parts.push_back(reg_utils_cpp::Wide("CONFIG"));
  wstring path;
  for (const wstring& part : parts) path += part + reg_utils_cpp::Wide("\\");
  return OpenDirPath(root, path);
}

RegKeyPtr OpenRegistryKey(rio_dir* folder, const unsigned short* hiveName, bool readOnly) {
  Common::Error error;
  return OpenRegistryKey(folder, hiveName, readOnly, error);
}

RegKeyPtr OpenRegistryKey(rio_dir* folder, const unsigned short* hiveName, bool readOnly, Common::Error& error) {
  if (!folder || !hiveName) {
    error = Common::Error(COMMON_LOCATION, kKivRegKeyNotOpened, TEXT_KIV_REG_KEY_NOT_OPENED);
    return nullptr;
  }
  RegKeyPtr key = Fdisk::CreateRegistryRaw(folder, hiveName, readOnly, error);
  if (key) return key;
  // A directory layer that tells letter cases apart holds the hive under
  // the name Windows gave it.
  const wstring spelled = FindEntryIgnoringCase(folder, wstring(hiveName));
  if (spelled.empty() || spelled == hiveName) return nullptr;
  return Fdisk::CreateRegistryRaw(folder, spelled.c_str(), readOnly, error);
}

Common::Error OpenSubkey(Fdisk::RegKey* key, const wstring& path, RegKeyPtr& out) {
  out.reset();
  RegKeyPtr current;
  const std::vector<wstring> parts = reg_utils_cpp::PathParts(path);
  if (!key || parts.empty()) return reg_utils_cpp::KeyNotOpened(path);
  for (const wstring& part : parts) {
    Fdisk::RegKey* parent = current ? current.get() : key;
    RegKeyPtr next = parent->OpenSubkey(part.c_str());
    if (!next) return reg_utils_cpp::KeyNotOpened(path);
    current = std::move(next);
  }
  out = std::move(current);
  return Common::Error();
}

Common::Error OpenValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, RegKeyPtr& keyOut,
                        RegValuePtr& valueOut) {
  Fdisk::RegKey* owner = key;
  if (!path.empty()) {
    if (Common::Error error = OpenSubkey(key, path, keyOut); error.Failed()) return error;
    owner = keyOut.get();
  } else {
    keyOut.reset();
  }
  valueOut = owner ? owner->OpenValue(name.c_str()) : nullptr;
  if (!valueOut) return reg_utils_cpp::ValueNotOpened(name);
  return Common::Error();
}

Common::Error CheckRegType(Fdisk::RegValue* value, const reg_utils_cpp::Var& var, int wanted) {
  const wstring name = value ? value->GetName() : wstring();
  const std::string& tag = var.Get().Name();
  if (tag.empty()) return reg_utils_cpp::ValueNotOpened(name);
  if (tag != RegKindTag(wanted)) {
    if (wanted == kRegKindSz && (tag == "MSZ" || tag == "ESZ")) return Common::Error();
    DebugTrace("%s registry value type is not desired", reg_utils_cpp::Narrow(name).c_str());
    return MakeFormattedError(COMMON_LOCATION, kKivRegValueNotDesired, TEXT_KIV_REG_VALUE_NOT_DESIRED, name);
  }
  return Common::Error();
}

Common::Error ReadStringValue(Fdisk::RegValue* value, wstring& out) {
  if (!value) return reg_utils_cpp::ValueNotOpened(wstring());
  const reg_utils_cpp::Var var = value->GetValue(false);
  if (Common::Error error = CheckRegType(value, var, kRegKindSz); error.Failed()) return error;
  out = Fdisk::NamedVars::CheckedValue<wstring>(var.Get());
  return Common::Error();
}

Common::Error ReadStringValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, wstring& out) {
  RegKeyPtr sub;
  RegValuePtr value;
  if (Common::Error error = OpenValue(key, path, name, sub, value); error.Failed()) return error;
  return ReadStringValue(value.get(), out);
}

Common::Error ReadDwordValue(Fdisk::RegValue* value, unsigned int& out) {
  if (!value) return reg_utils_cpp::ValueNotOpened(wstring());
  const reg_utils_cpp::Var var = value->GetValue(false);
  if (Common::Error error = CheckRegType(value, var, kRegKindDw); error.Failed()) return error;
  out = Fdisk::NamedVars::CheckedValue<unsigned int>(var.Get());
  return Common::Error();
}

Common::Error ReadDwordValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, unsigned int& out) {
  RegKeyPtr sub;
  RegValuePtr value;
  if (Common::Error error = OpenValue(key, path, name, sub, value); error.Failed()) return error;
  return ReadDwordValue(value.get(), out);
}

Common::Error WriteStringValue(Fdisk::RegValue* value, const wstring& text, int kind) {
  if (!value) return reg_utils_cpp::ValueNotWritten(wstring());
  const char* tag = RegKindTag(kind);
  if (!value->SetValue(reg_utils_cpp::MakeVar(tag, text))) return reg_utils_cpp::ValueNotWritten(value->GetName());
  return Common::Error();
}

Common::Error WriteStringValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, const wstring& text,
                               int kind) {
  RegKeyPtr sub;
  RegValuePtr value;
  if (Common::Error error = OpenValue(key, path, name, sub, value); error.Failed()) return error;
  return WriteStringValue(value.get(), text, kind);
}

Common::Error WriteDwordValue(Fdisk::RegValue* value, unsigned int number) {
  if (!value) return reg_utils_cpp::ValueNotWritten(wstring());
  if (!value->SetValue(reg_utils_cpp::MakeVar("DW", number))) return reg_utils_cpp::ValueNotWritten(value->GetName());
  return Common::Error();
}

Common::Error WriteDwordValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, unsigned int number) {
  RegKeyPtr sub;
  RegValuePtr value;
  if (Common::Error error = OpenValue(key, path, name, sub, value); error.Failed()) return error;
  return WriteDwordValue(value.get(), number);
}

Common::Error OpenCurrentControlSetKey(Fdisk::RegKey* systemRoot, RegKeyPtr& out) {
  unsigned int current = 0;
  if (Common::Error error = ReadDwordValue(systemRoot, reg_utils_cpp::Wide("Select"), reg_utils_cpp::Wide("Current"), current); error.Failed())
    return error;
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  RegKeyPtr key = systemRoot->OpenSubkey(reg_utils_cpp::Wide(name).c_str());
  if (!key) return reg_utils_cpp::KeyNotOpened(reg_utils_cpp::Wide(name));
  out = std::move(key);
  return Common::Error();
}

bool IsGuid(const wstring& text, std::size_t position, bool braces) {
  if (braces) {
    if (text.size() < position + 38) return false;
    return text[position] == u'{' && text[position + 9] == u'-' && text[position + 14] == u'-' &&
           text[position + 19] == u'-' && text[position + 24] == u'-' && text[position + 37] == u'}';
  }
  if (text.size() < position + 36) return false;
  return text[position + 8] == u'-' && text[position + 13] == u'-' && text[position + 18] == u'-' &&
         text[position + 23] == u'-';
}

bool IsGuid(const wstring& text, std::size_t position, bool braces, GUID& out) {
  if (!IsGuid(text, position, braces)) return false;
  const std::size_t from = braces ? position + 1 : position;
  std::string narrow;
  for (std::size_t i = from; i < from + 36; ++i) {
    if (text[i] > 0x7F) return false;
    narrow.push_back(static_cast<char>(text[i]));
  }
  return Common::Text2Guid(out, narrow.c_str());
}

wstring GetDosDeviceName(char letter) {
  wstring name = reg_utils_cpp::Wide(reg_utils_cpp::kDosDevices);
  name.push_back(static_cast<unsigned short>(std::toupper(static_cast<unsigned char>(letter))));
  name.push_back(u':');
  return name;
}

bool IsDosDeviceName(const wstring& name, char& letter) {
  if (name.size() != reg_utils_cpp::kDosNameLength || name[13] != u':' || !reg_utils_cpp::StartsWithIgnoreCase(name, reg_utils_cpp::kDosDevices)) return false;
  if (name[12] > 0x7F) return false;
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[12])));
  return true;
}

wstring GetVolumeGuidDeviceName(const GUID& guid) {
  return reg_utils_cpp::Wide(reg_utils_cpp::kVolumePrefix) + reg_utils_cpp::Wide("{") + reg_utils_cpp::Wide(Common::Guid2Text(guid).c_str()) + reg_utils_cpp::Wide("}");
}

bool IsVolumeGuidDeviceName(const wstring& name, GUID& out) {
  if (name.size() != reg_utils_cpp::kVolumeNameLength || !reg_utils_cpp::StartsWithIgnoreCase(name, reg_utils_cpp::kVolumePrefix)) return false;
  return IsGuid(name, 10, true, out);
}

std::string GetMbrDeviceValue(unsigned int signature, unsigned long long offset) {
  unsigned char bytes[reg_utils_cpp::kMbrValueSize];
  Common::StoreLE32(bytes, signature);
  Common::StoreLE64(bytes + 4, offset);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool IsMbrDeviceValue(const std::string& data, unsigned int& signature, unsigned long long& offset) {
  if (data.size() != reg_utils_cpp::kMbrValueSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  signature = Common::LoadLE32(bytes);
  offset = Common::LoadLE64(bytes + 4);
  return true;
}

std::string GetDmIoGuidDeviceValue(const GUID& guid) {
  std::string data(reg_utils_cpp::kDmIo, 8);
  data.append(reinterpret_cast<const char*>(guid.Bytes()), GUID::kSize);
  return data;
}

bool IsDmIoGuidDeviceValue(const std::string& data, GUID& out) {
  if (data.size() != reg_utils_cpp::kGuidValueSize || data.compare(0, 8, reg_utils_cpp::kDmIo) != 0) return false;
  out = GUID::FromBytes(data.data() + 8);
  return true;
}

void MultiSzValueHelper::Init(const wstring& packed) {
  m_strings.clear();
  m_lower.clear();
  (void)Common::UnpackMultiString(packed, m_strings);
  (void)Common::UnpackMultiString(reg_utils_cpp::ToLower(packed), m_lower);
  m_lower.resize(m_strings.size());
}

void MultiSzValueHelper::Insert(const wstring& text, std::size_t index) {
  const std::size_t at = std::min(index, m_strings.size());
  m_strings.insert(m_strings.begin() + static_cast<std::ptrdiff_t>(at), text);
  m_lower.insert(m_lower.begin() + static_cast<std::ptrdiff_t>(at), reg_utils_cpp::ToLower(text));
}

void MultiSzValueHelper::Erase(std::size_t index, std::size_t count) {
  if (count == 0 || index >= m_strings.size()) return;
  const std::size_t n = std::min(count, m_strings.size() - index);
  const auto from = static_cast<std::ptrdiff_t>(index);
  const auto to = static_cast<std::ptrdiff_t>(index + n);
  m_strings.erase(m_strings.begin() + from, m_strings.begin() + to);
  m_lower.erase(m_lower.begin() + from, m_lower.begin() + to);
}

std::size_t MultiSzValueHelper::Find(const wstring& text, std::size_t start) const {
  const wstring lower = reg_utils_cpp::ToLower(text);
  for (std::size_t i = start; i < m_lower.size(); ++i)
    if (m_lower[i] == lower) return i;
  return npos;
}

std::size_t MultiSzValueHelper::FindSubstr(const wstring& text, std::size_t& position, std::size_t start) const {
  const wstring lower = reg_utils_cpp::ToLower(text);
  for (std::size_t i = start; i < m_lower.size(); ++i) {
    const std::size_t found = m_lower[i].find(lower, position);
    if (found != wstring::npos) {
      position = found;
      return i;
    }
  }
  return npos;
}

wstring MultiSzValueHelper::GetValue() const {
  wstring packed;
  (void)Common::PackMultiString(m_strings, packed);
  packed.push_back(0);
  return packed;
}

}  // namespace kiv
