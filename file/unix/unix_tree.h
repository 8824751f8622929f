#pragma once

// The Unix tree: the one browsable namespace of the machine. Its root is a
// container whose entries are the local file system under "/", one entry per
// removable device (mounted on demand under a private mount point), and the
// "Network" container of the share browsers. GUIFiles() is the process-wide
// tree; UnixMountManager, made once on first use, keeps its entries and the
// device list current from the local machine's device notifications
// (file/unix/device_maps.h).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/unix/container_dir.h"
#include "file/unix/device_maps.h"
#include "file/unix/mountable.h"
#include "file/unix/posix_dir.h"

class RemovableDevice;

// The process-wide tree, shared (never deleted by callers); open "." on it
// for a directory of one's own.
rio_dir* GUIFiles();

class UnixMountManager : public ContainerDirManager {
 public:
  UnixMountManager();
  ~UnixMountManager() override;

  // The process-wide manager, made on first use.
  static UnixMountManager& Instance();
  // Whether this process made it already.
  static bool Exists();

  void Load() override;
  // Brings the device entries up to date with the device maps.
  void Refresh();
  void GetDisks(std::vector<UnixDevices::VolumeRecord>& list);
  void GetVolumes(std::vector<UnixDevices::VolumeRecord>& list);
  // Dismounts the device entries on the disk's partitions; 0: every one.
  void ReleaseResources(unsigned int diskIndex);

  static void RefreshCallback(const void* message, void* data);
  static void ReleaseResourcesCallback(unsigned int diskIndex);

  // True when an entry of the root claims `path` ("/...", "sdb1:/...",
  // "smb://...", "nfs://...").
  static bool IsFullPath(const unsigned short* path);
  // The directory a full path names, or null with `error` set.
  static rio_dir* FullPathDir(const unsigned short* path, Common::Error& error);
  // The special directories (138, 139, 143, 144, 145, 149); null with
  // `error` set for any other kind.
  rio_dir* OpenSpecialDir(file_type kind, Common::Error& error);
  // The same, the error stored in the manager.
  rio_dir* OpenSpecialDir(file_type kind);

  ContainerDirManager* NetworkManager() const noexcept { return m_networkManager; }
  // Brings the Network container's entries in line with the installed
  // network hook: a hook with other entries replaces the ones listed.
  void FollowNetworkHook();
  ContainerDirManager* LocalManager() const noexcept { return m_localManager; }

  // A dropped device entry whose last object went; destroys it.
  void ReleaseRetired(RemovableDevice* device);
  std::size_t RetiredCount();

 private:
  static void NetworkHookInstalled();

  ContainerDirManager* m_networkManager = nullptr;
  ContainerDirManager* m_localManager = nullptr;
  // The network hook's maker of the entries listed now, and the entries of
  // makers before it: kept until the manager goes, since a caller may still
  // stand on one.
  std::mutex m_networkLock;
  void (*m_networkMaker)(ContainerDirManager*) = nullptr;
  std::vector<std::unique_ptr<EntryPoint>> m_networkRetired;
  std::mutex m_refreshLock;
  // Device entries a refresh dropped while something opened in them lived.
  std::mutex m_retiredLock;
  std::vector<std::unique_ptr<RemovableDevice>> m_retired;
};

class UnixTree : public ContainerDir {
 public:
  UnixTree();
  ~UnixTree() override;
  // "." gives a new UnixTree.
  rio_dir* OpenDir(const unsigned short* name) override;
  using ContainerDir::OpenDir;
  rio_dir* OpenSpecialDir(file_type kind) override;
  // "SPWD" goes to the network shares' handler; anything else 0x4000E.
  void IOCTL(ioctl_argument& request) override;
};

// A local directory reached through the tree.
class RootDir : public posix_dir {
 public:
  explicit RootDir(std::string path) : posix_dir(std::move(path)) {}
  ~RootDir() override;
  // ".." on "/" leads to the tree's root; a full path of the tree opens
  // there; anything else is a RootDir on the joined path (not checked).
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  dir_compare CompareDir(i_dir* other) override;

 private:
  rio_dir* Joined(const std::string& path);
};

class LocalRoot : public EntryPoint {
 public:
  explicit LocalRoot(ContainerDirManager* owner) : EntryPoint(owner, "/") {}
  ~LocalRoot() override;
  rio_dir* GetDir(const unsigned short* path) override;
  rio_dir* GetDir() override;
  const unsigned short* GetName() const override;
  file_type GetType() const override;
};

class RemovableDevice : public EntryPoint, public Mountable {
 public:
  RemovableDevice(ContainerDirManager* owner, const UnixDevices::VolumeRecord& volume);
  ~RemovableDevice() override;

  rio_dir* GetDir(const unsigned short* path) override;
  rio_dir* GetDir() override;
  long long GetSize() override;
  const unsigned short* GetName() const override;
  file_type GetType() const override;
  bool IsVisible() override;

  const UnixDevices::VolumeRecord& GetVolID() const noexcept { return m_volume; }
  bool MediaChanged() override;
  // Mounts only on a mount point that is still our own private directory;
  // a missing one is made anew.
  bool Mount() override;
  // Unmounts what the system itself mounted of the device.
  bool UnMountOS() override;
  rio_dir* GetParentDir() override;
  i_dir::iterator* GetSelfIterator() override;
  void OnZeroObj() override;

 private:
  UnixDevices::VolumeRecord m_volume;
  Common::WString m_deviceName;
};

// True for the protected backup partition.
bool IsSafenook(const UnixDevices::VolumeRecord& volume);
// True for a removable or USB volume, or one on such a disk.
bool IsDeviceRemovable(const UnixDevices::VolumeRecord& volume);
// A tree name under `treePrefix` ("sdb1:") turned into a path under the
// mount point; any other name unchanged.
Common::WString GetMountedPath(const unsigned short* path, const Common::WString& mountPoint,
                               const Common::WString& treePrefix);
