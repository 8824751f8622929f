#pragma once

// The NFS network as a read-only tree below the "Network" container: the
// hosts directory ("nfs://") lists the NFS servers, a server's directory
// ("nfs://srv/") its exports, and an export opens as an ordinary directory
// below its local mount point, mounted through the NFS browser only when
// something inside it is first used.
//
// A place inside an export is written "nfs://srv/export/path:inner/path".
// The export path and the path inside the export are normalised each on its
// own from "/", so ".." in the inner path stops at the export's root and
// never reaches the export path or a local directory.
//
// One process-wide registry keeps one ExportInfo (the mount) per export
// from its first opening until exit; two threads opening one export get the
// same one.

#include <string>

#include "common/error.h"
#include "file/unix/container_dir.h"
#include "file/unix/mountable.h"
#include "file/unix/mounted_dir.h"
#include "file/unix/unixnet/ronly_dir.h"
#include "linex/smb_supp/browser.h"

class NFSHandler {
 public:
  using Text16 = std::basic_string<unsigned short>;
  class NFSHosts;
  class NFSExports;
  class ExportInfo;

  // The mount of `share`, made on its first call; null (with `error`) when
  // the browser gives no mount point.
  static ExportInfo* GetExportInfo(LinuxEx::BaseHolder* share, Common::Error& error);
  // For tests: the number of exports opened so far, and the ExportInfos
  // dropped (after a fake browser's exports are no longer in use).
  static std::size_t ExportCount();
  static void ForgetExportsForTesting();
};

// "nfs://": the NFS servers.
class NFSHandler::NFSHosts : public ronly_dir {
 public:
  explicit NFSHosts(ContainerDirManager* manager) : m_manager(manager) {}
  ~NFSHosts() override;

  // "", ".", "..", a full path of the tree, or "srv[/export[:inner]]".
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
  void EnableNotification(notification* sink) override;

  rio_dir* OpenHostByName(const unsigned short* name);
  rio_dir* OpenHostByImpl(LinuxEx::BaseHolder* host);

 private:
  ContainerDirManager* Network() const;
  ContainerDirManager* m_manager;
};

// "nfs://srv/": the exports of one server.
class NFSHandler::NFSExports : public ronly_dir {
 public:
  explicit NFSExports(LinuxEx::BaseHolder* host);
  ~NFSExports() override;

  // ".", "..", a full path of the tree, or "export/path[:inner/path]"
  // (the export's path without its leading "/").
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

  // The directory `inner` (normalised, without a leading "/") inside the
  // export `share`.
  rio_dir* OpenShare(LinuxEx::BaseHolder* share, const Text16& inner);
  LinuxEx::BaseHolder* Host() const noexcept { return m_host; }

 private:
  LinuxEx::BaseHolder* m_host;
  Text16 m_fullPath;
};

// One export's mount. The mount point belongs to the browser, which counts
// the mounts of the export.
class NFSHandler::ExportInfo : public Mountable {
 public:
  ExportInfo(LinuxEx::BaseHolder* share, std::string mountPoint);
  ~ExportInfo() override;

  bool Mount() override;
  bool UnMount() override;
  rio_dir* GetParentDir() override;
  i_dir::iterator* GetSelfIterator() override;
  // A directory over the export answers "NCDR" with its no-cache interface.
  bool UseDirectOpen() override { return true; }
  LinuxEx::BaseHolder* Share() const noexcept { return m_share; }

 private:
  LinuxEx::BaseHolder* m_share;
};

// The "NFS" entry of the Network container: claims every "nfs://" path.
class NFSNetwork : public EntryPoint {
 public:
  explicit NFSNetwork(ContainerDirManager* manager) : EntryPoint(manager, "nfs://") {}

  rio_dir* GetDir(const unsigned short* path) override;
  rio_dir* GetDir() override;
  const unsigned short* GetName() const override;
  file_type GetType() const override;
};
