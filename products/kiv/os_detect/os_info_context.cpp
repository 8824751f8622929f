#include "products/kiv/os_detect/os_info_context.h"

#include "common/text.h"
#include "common/text_table.h"
#include "file/file.h"
#include "products/kiv/cfg_os/native_app.h"
#include "products/kiv/cfg_os/platform.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/reg_utils.h"

namespace kiv {

namespace os_info_context_cpp { namespace {

wstring Wide(const char* text) { return Common::Utf8ToWString(text); }

// The driver service key whose value lists the files that must stay where
// they are, below the current control set.
const char kUnmovablePath[] = "Services\\halvren";
const char kUnmovableValue[] = "UnmovableFiles";

std::unique_ptr<rio_dir> MountPartition(const partition_info* partition, const char* failure) {
  std::unique_ptr<rio_dir> root = partition ? partition->MountRootFolder() : nullptr;
  if (!root) DebugTrace("%s", failure);
  return root;
}

// The list of the control set, or an error: only a missing value is an
// empty list; a value of another kind (or one that does not read) is left
// alone by the caller.
Common::Error ReadUnmovableFiles(Fdisk::RegKey* controlSet, MultiSzValueHelper& list) {
  wstring packed;
  Common::Error error = ReadStringValue(controlSet, Wide(kUnmovablePath), Wide(kUnmovableValue), packed);
  if (error.Failed() && error.GetCode() != kKivRegValueNotOpened) return error;
  list.Init(error.Failed() ? wstring() : packed);
  return Common::Error();
}

} }  // namespace os_info_context_cpp

OsInfoContext::OsInfoContext(InitFlags flags) : m_readOnly((flags & kReadOnly) != 0) {}

OsInfoContext::OsInfoContext(bool current) : m_currentInit(true), m_current(current) {}

OsInfoContext::~OsInfoContext() {
  m_devices = MountedDevicesEx();
  m_systemKey.reset();
  if (m_systemRoot) ReleaseRootFolder(m_systemRoot);
  if (m_bootRoot) ReleaseRootFolder(m_bootRoot);
}

bool OsInfoContext::IsCurrentBootWindows(const os_info&) const {
  if (!m_currentInit) {
    m_currentInit = true;
    m_current = false;
  }
  return m_current;
}

std::unique_ptr<computer_info> OsInfoContext::GetComputer(const os_info& os) const {
  const partition_info* boot = os.GetBootPartition();
  if (!boot) return nullptr;
  std::unique_ptr<disk_info> disk = boot->GetOwner();
  return disk ? disk->GetOwner() : nullptr;
}

rio_dir* OsInfoContext::GetBootPartitionRootDir(const os_info& os) const {
  if (!m_bootRootInit) {
    m_bootRootInit = true;
    m_bootRoot = os_info_context_cpp::MountPartition(os.GetBootPartition(), "Windows boot partition mount error");
  }
  return m_bootRoot.get();
}

rio_dir* OsInfoContext::GetSystemPartitionRootDir(const os_info& os) const {
  if (!m_systemRootInit) {
    m_systemRootInit = true;
    m_systemRoot = os_info_context_cpp::MountPartition(os.GetSystemPartition(), "Windows system partition mount error");
  }
  return m_systemRoot.get();
}

int OsInfoContext::GetSystemPlatform(const os_info& os) const {
  if (!m_platformInit) {
    m_platformInit = true;
    m_platform = kPlatformUnknown;
    if (rio_dir* root = GetSystemPartitionRootDir(os)) {
      const int platform = ::GetSystemPlatform(root, os.GetSystemRoot().c_str());
      if (platform == kPlatformX86 || platform == kPlatformIa64 || platform == kPlatformX64) m_platform = platform;
    }
  }
  return m_platform;
}

std::unique_ptr<rio_dir> OsInfoContext::GetWindowsDir(const os_info& os) const {
  rio_dir* root = GetSystemPartitionRootDir(os);
  if (!root) return nullptr;
  std::unique_ptr<rio_dir> windows = OpenDirPath(root, os.GetSystemRoot());
  if (!windows) DebugTrace("Unable to open windows directory");
  return windows;
}

std::unique_ptr<rio_dir> OsInfoContext::GetSystem32Dir(const os_info& os) const {
  std::unique_ptr<rio_dir> windows = GetWindowsDir(os);
  if (!windows) return nullptr;
  std::unique_ptr<rio_dir> dir = OpenDirPath(windows.get(), os_info_context_cpp::Wide("system32"));
  if (!dir) DebugTrace("Unable to open system32 directory");
  return dir;
}

std::unique_ptr<rio_dir> OsInfoContext::GetRegistryDir(const os_info& os) const {
  std::unique_ptr<rio_dir> windows = GetWindowsDir(os);
  if (!windows) return nullptr;
  std::unique_ptr<rio_dir> dir = OpenDirPath(windows.get(), os_info_context_cpp::Wide("system32\\config"));
  if (!dir) DebugTrace("Unable to open windows registry directory");
  return dir;
}

Fdisk::RegKey* OsInfoContext::GetSystemKey(const os_info& os) const {
  if (m_systemKeyInit) return m_systemKey.get();
  m_systemKeyInit = true;
  if (IsCurrentBootWindows(os)) return nullptr;
  std::unique_ptr<rio_dir> folder = GetRegistryDir(os);
  if (!folder) return nullptr;
  m_systemKey = OpenRegistryKey(folder.get(), os_info_context_cpp::Wide("System").c_str(), m_readOnly);
  if (!m_systemKey) DebugTrace("Windows %s raw registry key open error", "System");
  return m_systemKey.get();
}

const MountedDevicesEx& OsInfoContext::GetMountedDevices(const os_info& os) const {
  if (!m_devicesInit) {
    m_devicesInit = true;
    // An unreadable MountedDevices leaves the list empty: the installation then
    // names no partition, which is what its callers are told.
    if (Fdisk::RegKey* system = GetSystemKey(os)) (void)m_devices.Read(system);
  }
  return m_devices;
}

wstring OsInfoContext::GetFullFileName(const os_info& os, rio_dir* folder, const wstring& fileName) const {
  const std::unique_ptr<computer_info> computer = GetComputer(os);
  if (!computer) return wstring();
  return GetMountedDevices(os).GetFullFileName(computer.get(), folder, fileName, IsCurrentBootWindows(os), 0);
}

wstring OsInfoContext::GetVolumeDirName(const os_info& os, const partition_info* partition) const {
  if (!partition) return wstring();
  return GetMountedDevices(os).GetVolumeDirName(partition, 0);
}

Common::Error OsInfoContext::ActivateNativeApp(const os_info& os, i_dir* sourceDir, const wstring& file,
                                               const wstring& name, const wstring& parameters) {
  if (m_readOnly) return Common::Error(COMMON_LOCATION, kKivContextReadOnly, TEXT_KIV_CONTEXT_READ_ONLY);
  rio_dir* root = GetSystemPartitionRootDir(os);
  if (!root) return Common::Error(COMMON_LOCATION, kKivContextNoSystemPartition, TEXT_KIV_CONTEXT_NO_SYSTEM_PARTITION);
  Fdisk::RegKey* system = GetSystemKey(os);
  if (!system) return Common::Error(COMMON_LOCATION, kKivContextNoSystemKey, TEXT_KIV_CONTEXT_NO_SYSTEM_KEY);
  return kiv::ActivateNativeApp(sourceDir, file, root, os.GetSystemRoot(), system, name, parameters);
}

Common::Error OsInfoContext::DeactivateNativeApp(const os_info& os, const wstring& name, const wstring& parameters) {
  if (m_readOnly) return Common::Error(COMMON_LOCATION, kKivContextReadOnly, TEXT_KIV_CONTEXT_READ_ONLY);
  Fdisk::RegKey* system = GetSystemKey(os);
  if (!system) return Common::Error(COMMON_LOCATION, kKivContextNoSystemKey, TEXT_KIV_CONTEXT_NO_SYSTEM_KEY);
  return kiv::DeactivateNativeApp(system, name, parameters);
}

Common::Error OsInfoContext::GetNativeAppParams(const os_info& os, const wstring& name,
                                                std::list<wstring>& parameters) const {
  Fdisk::RegKey* system = GetSystemKey(os);
  if (!system) return Common::Error(COMMON_LOCATION, kKivContextNoSystemKey, TEXT_KIV_CONTEXT_NO_SYSTEM_KEY);
  return kiv::GetNativeAppParams(system, name, parameters);
}

void OsInfoContext::GetUnmovableFiles(const os_info& os, std::list<wstring>& files) const {
  files.clear();
  Fdisk::RegKey* system = GetSystemKey(os);
  if (!system) return;
  RegKeyPtr controlSet;
  if (OpenCurrentControlSetKey(system, controlSet).Failed()) return;
  MultiSzValueHelper list;
  if (os_info_context_cpp::ReadUnmovableFiles(controlSet.get(), list).Failed()) return;
  files.assign(list.Strings().begin(), list.Strings().end());
}

Common::Error OsInfoContext::EditUnmovableFiles(const os_info& os, const wstring& file, bool add) {
  if (m_readOnly) return Common::Error(COMMON_LOCATION, kKivContextReadOnly, TEXT_KIV_CONTEXT_READ_ONLY);
  Fdisk::RegKey* system = GetSystemKey(os);
  if (!system) return Common::Error(COMMON_LOCATION, kKivContextNoSystemKey, TEXT_KIV_CONTEXT_NO_SYSTEM_KEY);
  RegKeyPtr controlSet;
  if (Common::Error error = OpenCurrentControlSetKey(system, controlSet); error.Failed()) return error;
  MultiSzValueHelper list;
  if (Common::Error error = os_info_context_cpp::ReadUnmovableFiles(controlSet.get(), list); error.Failed()) return error;

  bool changed = false;
  if (add) {
    if (list.Find(file, 0) == MultiSzValueHelper::npos) {
      list.Insert(file, list.Strings().size());
      changed = true;
    }
  } else {
    for (std::size_t at = list.Find(file, 0); at != MultiSzValueHelper::npos; at = list.Find(file, 0)) {
      list.Erase(at, 1);
      changed = true;
    }
  }
  if (!changed) return Common::Error();

  if (Common::Error error =
          WriteStringValue(controlSet.get(), os_info_context_cpp::Wide(os_info_context_cpp::kUnmovablePath), os_info_context_cpp::Wide(os_info_context_cpp::kUnmovableValue), list.GetValue(), kRegKindMsz);
      error.Failed())
    return error;
  controlSet.reset();
  // The hive goes back to the disk now, so that a failed write is seen here
  // and not lost when the context is dropped.
  Common::Error flushed = system->Flush();
  if (flushed.Failed()) {
    DebugTrace("The System hive could not be written back");
    Common::Error error = MakeFormattedError(COMMON_LOCATION, kKivRegValueNotWritten, TEXT_KIV_REG_HIVE_NOT_WRITTEN,
                                             std::string("SYSTEM"));
    error.AddSuberror(flushed);
    return error;
  }
  return Common::Error();
}

Common::Error OsInfoContext::RegisterUnmovableFile(const os_info& os, const wstring& file) {
  return EditUnmovableFiles(os, file, true);
}

Common::Error OsInfoContext::UnregisterUnmovableFile(const os_info& os, const wstring& file) {
  return EditUnmovableFiles(os, file, false);
}

}  // namespace kiv
