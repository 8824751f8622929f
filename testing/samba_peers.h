#pragma once

// Real SMB peers for the tests: real nmbd and smbd in the servers' side of
// a private network (net_namespace.h), all state in a private folder. The
// calling thread (and every child it starts, ksamba and smbclient
// included) sits at the other end of the veth pair, so no packet leaves
// the test; the destructor stops the servers and moves the thread back.
//
// The server is NetBIOS name "TESTSRV", workgroup "TESTWG", local master
// browser, NT1 allowed, with the shares pub (guest, read-only, holding
// hello.txt with "hello\n"), priv
// (`valid users = tuser`, read-only), rw (tuser, writable) and hidden
// (guest, read-only, `browseable = no`: no listing shows it). The user
// tuser exists only inside the servers' own mount namespace (a private
// /etc/passwd bound over the real one).

#include "testing/net_namespace.h"
#include "testing/temp_dir.h"

#include <string>
#include <utility>
#include <vector>

namespace Testing {

class SambaPeers {
 public:
  static constexpr const char* kServerAddress = NetNamespacePair::kServerAddress;
  static constexpr const char* kClientAddress = NetNamespacePair::kClientAddress;
  static constexpr const char* kServerName = "TESTSRV";
  static constexpr const char* kWorkgroup = "TESTWG";
  static constexpr const char* kUser = "tuser";
  static constexpr const char* kPassword = "Kx7-pass:word";

  SambaPeers();
  ~SambaPeers();
  SambaPeers(const SambaPeers&) = delete;
  SambaPeers& operator=(const SambaPeers&) = delete;

  // Makes the namespaces and starts the servers, and returns once smbd
  // takes a connection and nmbd answers a node status query (its names
  // for a name query come seconds later, once registered by broadcast):
  // empty on success, else what failed (a missing program is named with
  // its package, a silent nmbd with its log).
  // `extraGlobal`: lines added to the server's [global] section;
  // `extraShares`: sections added after the fixed shares (their folders,
  // ShareDir(name) for a share set up as the others, the caller makes).
  std::string Start(const std::string& extraGlobal = std::string(), const std::string& extraShares = std::string());
  // A user of the server besides tuser (a Unix and a Samba account of the
  // same name), made by Start: call it before.
  void AddUser(const std::string& name, const std::string& password) { m_users.emplace_back(name, password); }
  // Stops smbd only (nmbd keeps answering names).
  void StopSmbd();
  // Kills every smbd of these servers at once (SIGKILL), the ones serving
  // a connection too: a server that dies under its clients. Returns once
  // none is left.
  void KillSmbd();
  // Starts smbd again after StopSmbd or KillSmbd; empty once it takes a
  // connection, else what failed. `servesThisMachine` false: once it
  // listens, for a configuration that refuses this machine.
  std::string StartSmbd(bool servesThisMachine = true);
  // Runs `command` where the servers run (their private passwd and group
  // files, which pdbedit and smbpasswd with `-c ServerConf()` need): its
  // exit status.
  int OnServer(const std::string& command) const;
  const std::string& ServerConf() const { return m_serverConf; }

  // The smb.conf the client tools use (interfaces of our side, private
  // cache folders, NT1 allowed): ksamba reads it from KSAMBA_SMB_CONF.
  const std::string& ClientConf() const { return m_clientConf; }
  // The folder on the server behind a share.
  std::string ShareDir(const std::string& share) const;
  // A scratch folder of the test.
  std::string Scratch(const std::string& name) const { return m_dir.Join(name); }

  // Runs smbclient on our side with the client configuration, as tuser (or
  // as guest with `user` empty), and returns its status; `output` gets its
  // standard output and error.
  int Smbclient(const std::string& service, const std::string& commands, std::string* output,
                bool asUser = true, const std::string& cwd = std::string()) const;

 private:
  std::string ServerShell(const std::string& command) const;
  // Whether smbd takes a connection: the guest's share, or tuser's.
  bool SmbdAnswers() const;
  bool SmbdListens() const;
  // Empty once nmbd answers a node status query; else what it did, with
  // its log.
  std::string AwaitNmbd() const;

  // Declared first, so removed last: the servers stop before their state
  // goes.
  TempDir m_dir;
  NetNamespacePair m_network;
  std::string m_clientConf;
  std::string m_serverConf;
  std::vector<std::pair<std::string, std::string>> m_users;
};

// The processes, zombies aside, whose command line holds `text`: the
// smbnetfs that serves a folder below a ksamba run folder, the helper of a
// mount point. A mount's helper starts a session of its own and outlives
// the ksamba that started it, so it is found by what it serves, not by
// its place in the test's process tree.
std::vector<int> ProcessesNaming(const std::string& text);

}  // namespace Testing
