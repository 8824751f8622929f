#pragma once

// A real NFS server for the tests: rpcbind and nfs-ganesha (VFS exports) in
// the servers' side of a private network (net_namespace.h), in a mount
// namespace of their own with a private /run, all state in a private
// folder. The calling thread sits at the other end of the veth pair, so the
// MOUNT broadcast and every query stay inside the test.
//
// Exports (MOUNT lists the real paths, in this order): ExportDir("ro"),
// read-only, holding hello.txt ("hello\n") and sub/deep.txt ("deep\n");
// ExportDir("rw"), read-write, no root squash.

#include "testing/net_namespace.h"
#include "testing/temp_dir.h"

#include <string>

namespace Testing {

class NfsPeers {
 public:
  static constexpr const char* kServerAddress = NetNamespacePair::kServerAddress;
  static constexpr const char* kClientAddress = NetNamespacePair::kClientAddress;

  NfsPeers();
  ~NfsPeers();
  NfsPeers(const NfsPeers&) = delete;
  NfsPeers& operator=(const NfsPeers&) = delete;

  // Makes the network and starts rpcbind, then ganesha: empty on success,
  // else what failed (a missing program is named with its package).
  // `extraExports`: EXPORT blocks added after the fixed ones (Export_Id 10
  // and up; their folders, ExportDir(name) for one set up as the others,
  // the caller makes).
  // `protocols`: the NFS versions the server serves at all (its
  // NFS_CORE_PARAM), "4" for a server without NFSv3 and its MOUNT service.
  std::string Start(const std::string& extraExports = std::string(), const std::string& protocols = "3, 4");
  // Starts ganesha again after StopGanesha (rpcbind still running), and
  // waits until it lists its exports: empty on success, else what failed.
  std::string StartGanesha();
  void StopGanesha();
  void StopRpcbind();
  // Runs a fixed command line in the servers' network and mount namespace
  // (rpcbind's private /run included) and waits: its exit status.
  int ServerShell(const std::string& command) const;

  // The directory behind an export ("ro" or "rw"), as the server lists it.
  std::string ExportDir(const std::string& name) const;
  // "nfs://<server>/<export dir>" for libnfs's tools.
  std::string Url(const std::string& name) const;
  std::string Scratch(const std::string& name) const { return m_dir.Join(name); }
  const NetNamespacePair& Network() const { return m_network; }
  // The servers' mount namespace ("/proc/<pid>/ns/mnt"), for setns.
  const std::string& MountNamespace() const { return m_mountNamespace; }

 private:
  // Ends the process (SIGTERM, SIGKILL after 5 s; SIGKILL at once unless
  // `gently`) and waits for it.
  void StopPid(const std::string& pidFile, bool gently = true);

  // Declared first, so removed last: the servers stop before their state
  // goes.
  TempDir m_dir;
  NetNamespacePair m_network;
  std::string m_mountNamespace;
  bool m_servesMount = true;
};

// True when the calling thread's network namespace is not the machine's
// (pid 1's, or the parent process's where pid 1's cannot be read).
bool InPrivateNetwork();

}  // namespace Testing
