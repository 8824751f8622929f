#include "common/env.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>

#include "common/sync.h"
#include "common/text.h"
#include "common/text_table.h"

extern char** environ;

namespace Common {

namespace env_cpp { namespace {

// name -> value (nullopt: unset), both UTF-8. Never destroyed, so threads
// that outlive static destruction still find it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

StaticMutex g_envLock;

EnvOverrides& OverridesLocked() {
  // In the library's own static storage, not on the heap: a library that
  // is unloaded takes it along (the host's dlclose leaks nothing), and a
  // process that exits still never destroys it.
  alignas(EnvOverrides) static unsigned char storage[sizeof(EnvOverrides)];
  static EnvOverrides* const overrides = new (storage) EnvOverrides;
  return *overrides;
}

bool NameToUtf8(const unsigned short* name, std::string& out) {
  out.clear();
  if (name == nullptr || *name == 0) return false;
  if (!ConvertToUtf8(out, name, kToTerminator)) return false;
  return out.find('=') == std::string::npos;
}

bool ValidName(const char* name) {
  return name != nullptr && *name != 0 && std::strchr(name, '=') == nullptr;
}

// The 8-bit value of `name`: the override if any, else the process's.
std::optional<std::string> Lookup(const std::string& name) {
  {
    ScopedLock<StaticMutex> lock(g_envLock);
    const EnvOverrides& overrides = OverridesLocked();
    const auto it = overrides.find(name);
    if (it != overrides.end()) return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

} }  // namespace env_cpp

std::basic_string<unsigned short> GetEnvVariable(const unsigned short* name) {
  std::string narrow;
  if (!env_cpp::NameToUtf8(name, narrow)) return {};
  const std::optional<std::string> value = env_cpp::Lookup(narrow);
  if (!value) return {};
  return Utf8ToWString(*value);
}

std::string GetEnvVariable(const char* name) {
  if (!env_cpp::ValidName(name)) return {};
  return env_cpp::Lookup(name).value_or(std::string());
}

bool IsEnvVariableSet(const char* name) {
  if (!env_cpp::ValidName(name)) return false;
  return env_cpp::Lookup(name).has_value();
}

bool SetEnvVariable(const unsigned short* name, const unsigned short* value) {
  std::string narrow;
  if (!env_cpp::NameToUtf8(name, narrow)) return false;
  std::optional<std::string> narrowValue;
  if (value != nullptr) {
    narrowValue.emplace();
    (void)ConvertToUtf8(*narrowValue, value, kToTerminator);
  }
  ScopedLock<StaticMutex> lock(env_cpp::g_envLock);
  env_cpp::OverridesLocked()[narrow] = std::move(narrowValue);
  return true;
}

void ClearEnvVariable(const unsigned short* name) {
  std::string narrow;
  if (!env_cpp::NameToUtf8(name, narrow)) return;
  ScopedLock<StaticMutex> lock(env_cpp::g_envLock);
  env_cpp::OverridesLocked().erase(narrow);
}

std::vector<std::string> BuildChildEnvironment() {
  std::vector<std::string> out;
  ScopedLock<StaticMutex> lock(env_cpp::g_envLock);
  const env_cpp::EnvOverrides& overrides = env_cpp::OverridesLocked();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    const std::string name =
        eq ? std::string(*entry, static_cast<std::size_t>(eq - *entry)) : std::string(*entry);
    if (overrides.count(name) == 0) out.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace Common

const unsigned short* LoadStringResource(const char* name) {
  if (name == nullptr) return nullptr;
  // The compiled-in string resources. "storage_dir_name" is deliberately
  // absent: its users have their own default.
  static const struct {
    const char* name;
    const unsigned short* const* text;
  } kResources[] = {
      {"product_name", &TEXT_PRODUCT_NAME},
  };
  for (const auto& resource : kResources) {
    if (std::strcmp(resource.name, name) == 0) return *resource.text;
  }
  return nullptr;
}

int GetVersionLanguage() {
  return static_cast<int>(std::strtol(TEXT_LANGUAGE_NUMBER, nullptr, 10));
}
