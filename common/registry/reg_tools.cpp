#include "common/registry/reg_tools.h"

#include "common/text_table.h"

namespace Common {

template <class T>
bool RegistryGetVariable(const RegistryVariable& variable, T& out) {
  const T* held = std::get_if<T>(&variable);
  if (!held) return false;
  out = *held;
  return true;
}

template bool RegistryGetVariable<std::uint32_t>(const RegistryVariable&, std::uint32_t&);
template bool RegistryGetVariable<WString>(const RegistryVariable&, WString&);

Error PackMultiString(const std::vector<WString>& strings, WString& out) {
  out.clear();
  for (const WString& text : strings) {
    out += text;
    out.push_back(0);
  }
  return Error();
}

Error UnpackMultiString(const WString& text, std::vector<WString>& out) {
  out.clear();
  std::size_t at = 0;
  while (at < text.size() && text[at] != 0) {
    std::size_t end = text.find(static_cast<unsigned short>(0), at);
    if (end == WString::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return Error();
}

unsigned int RegistryGetVariableType(const RegistryVariable& variable) {
  return static_cast<unsigned int>(variable.index());
}

namespace reg_tools_cpp { namespace {

bool IsSeparator(unsigned short unit) { return unit == u'\\' || unit == u'/'; }

WString RemoveTrailingSeparators(WString path) {
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  return path;
}

// Opens the whole path when it exists; otherwise creates the part before its
// last separator the same way, then the last name below it. The depth is
// that of the caller's path, bounded all the same.
Error CreateKeyRecursive(std::unique_ptr<RegKey>& out, RegKey& parent, const WString& path, unsigned int depth) {
  if (path.empty()) return Error(COMMON_LOCATION, kRegErrorInvalidPath, TEXT_REG_ERROR_INVALID_REGISTRY_PATH);
  if (depth > kRegistryMaxDepth) return Error(COMMON_LOCATION, kRegErrorTooDeep, TEXT_REG_ERROR_TOO_DEEP);
  const WString trimmed = RemoveTrailingSeparators(path);
  if (trimmed.empty()) return Error(COMMON_LOCATION, kRegErrorInvalidPath, TEXT_REG_ERROR_INVALID_REGISTRY_PATH);
  if (parent.OpenSubkey(trimmed.c_str(), out).IsSuccess()) return Error();
  std::size_t last = trimmed.size();
  while (last > 0 && !IsSeparator(trimmed[last - 1])) --last;
  if (last == 0) return parent.CreateSubkey(trimmed.c_str(), out, nullptr);
  std::unique_ptr<RegKey> before;
  Error error = CreateKeyRecursive(before, parent, trimmed.substr(0, last - 1), depth + 1);
  if (error.Failed()) return error;
  return before->CreateSubkey(trimmed.substr(last).c_str(), out, nullptr);
}

Error CopyValues(const RegKey& source, RegKey& destination, bool recursive, unsigned int depth) {
  if (depth > kRegistryMaxDepth) return Error(COMMON_LOCATION, kRegErrorTooDeep, TEXT_REG_ERROR_TOO_DEEP);
  if (std::unique_ptr<RegKey::ValueIterator> values = source.GetValues()) {
    for (; values->Valid(); values->Next()) {
      std::unique_ptr<RegValue> value = values->GetValue();
      if (!value) continue;
      WString name;
      Error error = value->GetName(name);
      if (error.Failed()) return error;
      RegistryVariable data;
      error = value->GetValue(data, false);
      if (error.Failed()) return error;
      std::unique_ptr<RegValue> target;
      error = destination.CreateValue(name.c_str(), target);
      if (error.Failed()) return error;
      error = target->SetValue(data, false);
      if (error.Failed()) return error;
    }
  }
  if (!recursive) return Error();
  std::unique_ptr<RegKey::KeyIterator> keys = source.GetSubkeys();
  if (!keys) return Error();
  for (; keys->Valid(); keys->Next()) {
    std::unique_ptr<RegKey> subkey = keys->GetKey();
    if (!subkey) continue;
    WString name;
    Error error = subkey->GetName(name);
    if (error.Failed()) return error;
    std::unique_ptr<RegKey> target;
    error = CreateRegistryKeyRecursive(target, destination, name);
    if (error.Failed()) return error;
    error = CopyValues(*subkey, *target, true, depth + 1);
    if (error.Failed()) return error;
  }
  return Error();
}

} }  // namespace reg_tools_cpp

Error CreateRegistryKeyRecursive(std::unique_ptr<RegKey>& out, RegKey& parent, const WString& path) {
  std::unique_ptr<RegKey> key;
  const Error cause = reg_tools_cpp::CreateKeyRecursive(key, parent, path, 0);
  if (cause.IsSuccess()) {
    out = std::move(key);
    return Error();
  }
  return RegistryErrorWithPath(COMMON_LOCATION, path, cause);
}

Error RegistryErrorWithPath(unsigned long long location, const WString& path, const Error& cause) {
  const ErrorFieldValue field{"path", ErrorFieldType::Wide, 0, {}, {path.data(), path.size()}};
  Error error = MakeFieldError(location, kRegErrorCreateSubkey,
                               std::basic_string_view<unsigned short>(TEXT_REG_ERROR_WIN_CREATE_SUBKEY),
                               "path,$module", &field, 1);
  if (error.GetCode() == kRegErrorCreateSubkey) error.AddSuberror(cause);
  return error;
}

Error CopyRegistryValues(const RegKey& source, RegKey& destination, bool recursive) {
  return reg_tools_cpp::CopyValues(source, destination, recursive, 0);
}

}  // namespace Common
