#include "products/kiv/cfg_os/native_app.h"

#include <memory>

#include "common/text.h"
#include "file/file.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/os_enum/common.h"
#include "products/kiv/os_enum/reg_utils.h"

namespace kiv {

namespace native_app_cpp { namespace {

wstring Wide(const char* text) { return Common::Utf8ToWString(text); }

const wstring& SessionManager() {
  static const wstring path = Wide("Control\\Session Manager");
  return path;
}
const wstring& BootExecute() {
  static const wstring name = Wide("BootExecute");
  return name;
}

Common::Error GetBootExecuteValue(Fdisk::RegKey* systemRoot, wstring& value) {
  RegKeyPtr controlSet;
  Common::Error error = OpenCurrentControlSetKey(systemRoot, controlSet);
  if (error.Failed()) return error;
  return ReadStringValue(controlSet.get(), SessionManager(), BootExecute(), value);
}

// The write and then the hive's flush: the list is not changed until the
// hive says it has it.
Common::Error SetBootExecuteValue(Fdisk::RegKey* systemRoot, const wstring& value) {
  RegKeyPtr controlSet;
  Common::Error error = OpenCurrentControlSetKey(systemRoot, controlSet);
  if (error.Failed()) return error;
  error = WriteStringValue(controlSet.get(), SessionManager(), BootExecute(), value, kRegKindMsz);
  controlSet.reset();
  if (error.Failed()) return error;
  return systemRoot->Flush();
}

wstring LineOf(const wstring& appName, const wstring& parameters) {
  return GetCleanNativaAppName(appName) + Wide(" ") + parameters;
}

Common::Error AddNativeAppToRegistry(Fdisk::RegKey* systemRoot, const wstring& appName, const wstring& parameters) {
  wstring packed;
  Common::Error error = GetBootExecuteValue(systemRoot, packed);
  if (error.Failed()) return error;
  MultiSzValueHelper lines(packed);
  const wstring line = LineOf(appName, parameters);
  if (lines.Find(line, 0) != MultiSzValueHelper::npos) return Common::Error();
  lines.Insert(line, lines.Strings().size());
  return SetBootExecuteValue(systemRoot, lines.GetValue());
}

Common::Error KeptOr(file_object& holder) {
  Common::Error error = holder.GetError();
  if (error.Failed()) return error;
  return Common::Error(COMMON_LOCATION, kKivSystemDirectoryNotOpened);
}

} }  // namespace native_app_cpp

wstring GetCleanNativaAppName(const wstring& name) {
  const std::size_t dot = name.find(u'.');
  return dot == wstring::npos ? name : name.substr(0, dot);
}

Common::Error ActivateNativeApp(i_dir* sourceDir, const wstring& sourceName, rio_dir* systemVolume,
                                const wstring& windowsDir, Fdisk::RegKey* systemRoot, const wstring& targetName,
                                const wstring& parameters) {
  if (!systemVolume || !systemRoot) return Common::Error(COMMON_LOCATION, kKivSystemDirectoryNotOpened);
  Common::Error error;
  {
    std::unique_ptr<rio_dir> windows = OpenDirPath(systemVolume, windowsDir);
    if (!windows) {
      DebugTrace("Unable to open %s dir in system partition", Common::WStringToUtf8(windowsDir).c_str());
      return native_app_cpp::KeptOr(*systemVolume);
    }
    std::unique_ptr<rio_dir> system32 = OpenDirPath(windows.get(), native_app_cpp::Wide("System32"));
    if (!system32) {
      DebugTrace("Unable to open system32 dir in windows directory");
      return native_app_cpp::KeptOr(*windows);
    }
    // Whole under a temporary name first; only then does it take the place
    // of an older file of that name (a rename never replaces).
    const wstring temporary = targetName + native_app_cpp::Wide(".knew");
    system32->Remove(temporary.c_str());
    (void)system32->GetError();  // usually there is none to remove
    error = CopyFileToFile(sourceDir, sourceName, system32.get(), temporary);
    if (error.Failed()) {
      system32->Remove(temporary.c_str());
      (void)system32->GetError();
      return error;
    }
    if (IsFileExist(*system32, targetName)) {
      system32->Remove(targetName.c_str());
      error = system32->GetError();
      if (error.Failed()) {
        system32->Remove(temporary.c_str());
        (void)system32->GetError();
        return error;
      }
    }
    system32->Rename(temporary.c_str(), targetName.c_str());
    error = system32->GetError();
    if (error.Failed()) return error;
  }
  return native_app_cpp::AddNativeAppToRegistry(systemRoot, targetName, parameters);
}

Common::Error DeactivateNativeApp(Fdisk::RegKey* systemRoot, const wstring& appName, const wstring& parameters) {
  wstring packed;
  Common::Error error = native_app_cpp::GetBootExecuteValue(systemRoot, packed);
  if (error.Failed()) return error;
  MultiSzValueHelper lines(packed);
  const wstring line = native_app_cpp::LineOf(appName, parameters);
  for (std::size_t at = lines.Find(line, 0); at != MultiSzValueHelper::npos; at = lines.Find(line, at))
    lines.Erase(at, 1);
  return native_app_cpp::SetBootExecuteValue(systemRoot, lines.GetValue());
}

Common::Error GetNativeAppParams(Fdisk::RegKey* systemRoot, const wstring& appName, std::list<wstring>& parameters) {
  parameters.clear();
  wstring packed;
  Common::Error error = native_app_cpp::GetBootExecuteValue(systemRoot, packed);
  if (error.Failed()) return error;
  const MultiSzValueHelper lines(packed);
  const wstring prefix = GetCleanNativaAppName(appName) + native_app_cpp::Wide(" ");
  for (std::size_t i = 0; i < lines.Strings().size(); ++i) {
    // Compared lower-cased; only a prefix at the start of the line counts
    // (the first place it occurs there is then 0).
    std::size_t position = 0;
    if (lines.FindSubstr(prefix, position, i) == i && position == 0)
      parameters.push_back(lines.Strings()[i].substr(prefix.size()));
  }
  return Common::Error();
}

}  // namespace kiv
