#pragma once

// What code changing an offline Windows installation needs again and again,
// gathered for one installation and opened at most once: the mounted root
// folders of its boot and system partitions, its folders, its processor
// platform, the root key of its SYSTEM hive and its mounted devices; and,
// on top of them, the installation's list of unmovable files, its native
// boot-time applications and the names it gives partitions and files.
//
// One context serves one installation: the cached items come from the
// first record passed. A context is used by one thread at a time.

#include <list>
#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/registry_raw.h"
#include "products/kiv/cfg_os/mounted_devices.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/os_info.h"

class i_dir;
class rio_dir;

namespace kiv {

constexpr unsigned int kKivContextNoSystemKey = 0x390000;
constexpr unsigned int kKivContextNoSystemPartition = 0x390004;
constexpr unsigned int kKivContextReadOnly = 0x390006;

class OsInfoContext {
 public:
  enum InitFlags : unsigned int {
    kNone = 0,
    // The SYSTEM hive is opened read-only and nothing is changed.
    kReadOnly = 1,
  };

  explicit OsInfoContext(InitFlags flags = kNone);
  // For the running system (true): its hive is never opened offline.
  explicit OsInfoContext(bool current);
  ~OsInfoContext();
  OsInfoContext(const OsInfoContext&) = delete;
  OsInfoContext& operator=(const OsInfoContext&) = delete;

  bool IsCurrentBootWindows(const os_info& os) const;
  bool IsReadOnly() const { return m_readOnly; }
  // A new computer owning the disk of the boot partition; null without one.
  std::unique_ptr<computer_info> GetComputer(const os_info& os) const;
  // Owned by the context; null (traced once) when the mount fails.
  rio_dir* GetBootPartitionRootDir(const os_info& os) const;
  rio_dir* GetSystemPartitionRootDir(const os_info& os) const;
  // 0 none recognised, 1 x86, 2 IA-64, 3 x64.
  int GetSystemPlatform(const os_info& os) const;
  // New folders owned by the caller; null when they do not open.
  std::unique_ptr<rio_dir> GetWindowsDir(const os_info& os) const;
  std::unique_ptr<rio_dir> GetSystem32Dir(const os_info& os) const;
  std::unique_ptr<rio_dir> GetRegistryDir(const os_info& os) const;
  // Owned by the context; null for the running system or a hive that does
  // not open.
  Fdisk::RegKey* GetSystemKey(const os_info& os) const;

  // The installation's MountedDevices, read from the SYSTEM key on first
  // use; empty without a key.
  const MountedDevicesEx& GetMountedDevices(const os_info& os) const;
  // `fileName` (relative to `folder`, a folder of one of the computer's
  // partitions) as the installation names it; empty when the computer,
  // the partition or its name cannot be told.
  wstring GetFullFileName(const os_info& os, rio_dir* folder, const wstring& fileName) const;
  // The drive path or volume path the installation gives the partition;
  // empty when it names it nowhere.
  wstring GetVolumeDirName(const os_info& os, const partition_info* partition) const;

  // Copies `file` of `sourceDir` into the installation's System32 as
  // `name` and adds "name parameters" to its BootExecute list. 0x390006 on
  // a read-only context (nothing mounted), 0x390004 without the system
  // partition, 0x390000 without a SYSTEM key.
  Common::Error ActivateNativeApp(const os_info& os, i_dir* sourceDir, const wstring& file, const wstring& name,
                                  const wstring& parameters);
  // Removes the application's lines with those parameters; 0x390006 on a
  // read-only context, 0x390000 without a SYSTEM key.
  Common::Error DeactivateNativeApp(const os_info& os, const wstring& name, const wstring& parameters);
  // The parameters of the application's lines; 0x390000 without a SYSTEM
  // key.
  Common::Error GetNativeAppParams(const os_info& os, const wstring& name, std::list<wstring>& parameters) const;

  // The registered unmovable files in stored order (cleared first); empty
  // without a SYSTEM key or a value.
  void GetUnmovableFiles(const os_info& os, std::list<wstring>& files) const;
  // Adds the file unless it is there already (without regard to case), and
  // writes the hive back. 0x390006 on a read-only context, 0x390000
  // without a SYSTEM key; a value that cannot be read as a list is an error
  // and nothing is written.
  Common::Error RegisterUnmovableFile(const os_info& os, const wstring& file);
  // Removes every copy of the file, the same way.
  Common::Error UnregisterUnmovableFile(const os_info& os, const wstring& file);

 private:
  Common::Error EditUnmovableFiles(const os_info& os, const wstring& file, bool add);

  mutable bool m_bootRootInit = false;
  mutable std::unique_ptr<rio_dir> m_bootRoot;
  mutable bool m_systemRootInit = false;
  mutable std::unique_ptr<rio_dir> m_systemRoot;
  mutable bool m_platformInit = false;
  mutable int m_platform = 0;
  mutable bool m_currentInit = false;
  mutable bool m_current = false;
  mutable bool m_systemKeyInit = false;
  mutable std::unique_ptr<Fdisk::RegKey> m_systemKey;
  mutable bool m_devicesInit = false;
  mutable MountedDevicesEx m_devices;
  bool m_readOnly = false;
};

}  // namespace kiv
