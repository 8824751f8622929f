#pragma once

// The SMB network as a read-only tree below the "Network" container: the
// root ("smb://") lists workgroups, a workgroup its hosts, a host its shares.
// Opening a share leaves the browsing levels: the result is an ordinary
// directory below the share's local mount point, and the share is mounted
// through the SMB browser only when something inside it is first used, then
// unmounted by the delayed-unmount thread after the last use.
//
// The path inside a share is normalised on its own, from the share's top,
// before it is put below the mount point: ".." stops at the top, so no name
// reaches a local directory outside the share.
//
// One process-wide SMBHandler, made on first use, holds what all levels
// share: the roots armed for a workgroup change and one mount per share.

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/unix/container_dir.h"
#include "file/unix/device_maps.h"
#include "file/unix/mountable.h"
#include "file/unix/mounted_dir.h"
#include "file/unix/unixnet/ronly_dir.h"
#include "linex/smb_supp/browser.h"

class SMBHandler {
 public:
  using Text16 = std::basic_string<unsigned short>;
  class SMBWorkgroups;
  class SMBHosts;
  class SMBShares;
  class SMBMount;
  class SMBDir;
  struct RootState;

  SMBHandler();
  virtual ~SMBHandler();
  SMBHandler(const SMBHandler&) = delete;
  SMBHandler& operator=(const SMBHandler&) = delete;

  // Made on first use; registers the workgroup-change handler with the
  // browser in force then.
  static SMBHandler& Instance();

  // Called by the browser when it added a workgroup: each armed root's sink
  // hears once (a fresh root to read) and the root is disarmed until it
  // resumes. A root being destroyed is never touched; once its destructor
  // returns its sink is not called any more.
  static void WorkgroupNotificationHandler(void* context);

  // The host level of a host name or address; null, with no error, when
  // the browser knows no such host.
  static SMBShares* GetHost(const unsigned short* name);

  // Host credentials for `hostName` when the browser resolves it; nothing
  // is stored for a host it does not know.
  static bool SetPassword(const Text16& hostName, const Text16& user, const Text16& password);
  // "SPWD" sent to the tree root or the SMB root. Without a path: global
  // credentials. With an "smb://" path: credentials for its host only (an
  // unknown host stores nothing, 0x40011), then a trial open of the share
  // and directory the path names, whose error is the answer. Any other path
  // or a missing user or password: 0x4000E, nothing stored.
  static Common::Error IOCTL(ioctl_argument& request);
  // The browser asks for a password for `host`: the thread's password
  // callback gets a temporary host level, whose "SPWD" stores credentials
  // for that host. No callback, or the handler going: 0x40014; declined:
  // 0x4000F.
  static Common::Error AskPasswordHandler(LinuxEx::BaseHolder* host, const Text16& share,
                                          void* context);

  // For tests: runs on the delivering thread after the armed set was taken
  // and before the first sink is called.
  static void SetDeliveryPauseForTesting(void (*pause)());
  // For tests: the number of mounts in the table.
  std::size_t MountCount();

  // The mounts made through `browser` leave the table, unmounted through it
  // now: the browser is about to be replaced and may then be destroyed.
  // Directories still open inside such a share keep their mount object,
  // which mounts nothing any more; a later opening of the share makes a new
  // mount through the browser then in force.
  static void EndMountsOf(LinuxEx::SambaBrowser* browser);

 private:
  friend class SMBShares;
  friend class SMBWorkgroups;

  std::set<std::shared_ptr<RootState>> m_notified;
  std::map<LinuxEx::BaseHolder*, SMBMount*> m_mounts;
  // Ended mounts that directories still used when they ended.
  std::vector<SMBMount*> m_ended;
  bool m_notificationHandlerOn = false;
  std::atomic<bool> m_passwordHandlerOn{false};
};

// "smb://": the workgroups.
class SMBHandler::SMBWorkgroups : public ronly_dir {
 public:
  explicit SMBWorkgroups(ContainerDirManager* manager);
  ~SMBWorkgroups() override;

  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  // A path of the Network container: its directory, `name` moved onto the
  // last component.
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  // Arms the root: `sink` hears of the next workgroup change.
  void EnableNotification(notification* sink) override;
  // Arms the root again after a delivery.
  void ResumeNotification() override;
  void IOCTL(ioctl_argument& request) override;

  rio_dir* OpenWorkgroupByName(const unsigned short* name);
  rio_dir* OpenWorkgroupByImpl(LinuxEx::BaseHolder* workgroup);

 private:
  ContainerDirManager* m_manager;
  std::shared_ptr<RootState> m_state;
};

// One workgroup: its hosts. It has no path of its own.
class SMBHandler::SMBHosts : public ronly_dir {
 public:
  explicit SMBHosts(LinuxEx::BaseHolder* workgroup) : m_workgroup(workgroup) {}
  ~SMBHosts() override;

  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  void EnableNotification(notification* sink) override;

  rio_dir* OpenHostByName(const unsigned short* name);
  rio_dir* OpenHostByImpl(LinuxEx::BaseHolder* host);
  LinuxEx::BaseHolder* Workgroup() const noexcept { return m_workgroup; }

 private:
  LinuxEx::BaseHolder* m_workgroup;
};

// One host, "smb://host/": its shares.
class SMBHandler::SMBShares : public ronly_dir {
 public:
  explicit SMBShares(LinuxEx::BaseHolder* host);
  ~SMBShares() override;

  // A share name, optionally followed by "/" and a path inside the share.
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  // The host's description, cut to `size` units with its terminator.
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  // "SPWD": credentials for this host, then a fresh listing of its shares.
  void IOCTL(ioctl_argument& request) override;

  // The directory `rest` (empty or beginning with "/") inside `share`.
  rio_dir* OpenShare(LinuxEx::BaseHolder* share, const std::basic_string<unsigned short>& rest);
  LinuxEx::BaseHolder* Host() const noexcept { return m_host; }

 private:
  LinuxEx::BaseHolder* m_host;
  std::basic_string<unsigned short> m_fullPath;
};

// One share's mount, made by the first opening of the share and kept until
// the handler goes, or until the browser in force is replaced. The mount
// point belongs to the browser. It mounts and unmounts through the browser
// it was made through, whose holder it keeps.
class SMBHandler::SMBMount : public Mountable {
 public:
  SMBMount(LinuxEx::BaseHolder* host, std::basic_string<unsigned short> shareName,
           std::string mountPoint);
  ~SMBMount() override;

  // Stops the delayed unmount and unmounts now, then lets go of the browser
  // and the host: from then on Mount fails (0x4000B), UnMount has nothing
  // to do and the credential requests reach no browser.
  void End();
  LinuxEx::SambaBrowser* Browser() const noexcept { return m_browser.load(); }

  bool Mount() override;
  bool UnMount() override;
  // True when the mount point is no longer the mount this object made (the
  // browser let the share go on its own, as for a host that went down):
  // the next use mounts again instead of taking the bare directory for the
  // share.
  bool MediaChanged() override;
  void IOCTL(ioctl_argument& request) override;
  rio_dir* GetParentDir() override;
  i_dir::iterator* GetSelfIterator() override;

  // Takes the mount point the browser reports now (kept when it knows the
  // share no more).
  void RefreshMountPoint();
  LinuxEx::BaseHolder* Host() const noexcept { return m_host.load(); }
  const std::basic_string<unsigned short>& ShareName() const noexcept { return m_shareName; }

 private:
  std::atomic<LinuxEx::BaseHolder*> m_host;
  std::basic_string<unsigned short> m_shareName;
  std::atomic<LinuxEx::SambaBrowser*> m_browser;
  std::atomic<bool> m_ending{false};
  // The mount point as Mount left it, and its device then; under the
  // Mountable's lock like Mount.
  std::string m_mountedPath;
  unsigned long long m_mountedDevice = 0;
};

// A directory inside a mounted share (kind 132).
class SMBHandler::SMBDir : public MountedDir {
 public:
  SMBDir(const std::string& path, SMBMount* mount, const std::string& displayPrefix);
  ~SMBDir() override;
};

// The "SAMBA" entry of the Network container: claims every "smb://" path.
// "smb://[user[:password]@]host[/share[/path]]"; the credentials of a path
// are stored for its host before it is opened (never globally), and no
// error this entry keeps carries them.
class SMBNetwork : public EntryPoint {
 public:
  explicit SMBNetwork(ContainerDirManager* manager) : EntryPoint(manager, "smb://"), m_manager(manager) {}

  rio_dir* GetDir(const unsigned short* path) override;
  rio_dir* GetDir() override;
  const unsigned short* GetName() const override;
  file_type GetType() const override;

 private:
  ContainerDirManager* m_manager;
};

namespace UnixNet {

// The network trees' part of the Unix tree: the entries of the Network
// container ("SAMBA", then "NFS") and the tree root's answer to "SPWD".
// Installed before the tree is built (network_roots.h does so before main);
// a tree built earlier keeps its entries.
UnixDevices::NetworkHook NetworkEntries();
void InstallNetworkEntries();

}  // namespace UnixNet
