#pragma once

// A private network for tests that need real servers: a named network
// namespace for the servers and, at the other end of a veth pair, a
// namespace of the calling thread's own. Every child the thread starts
// afterwards (the program under test, the oracle tools) inherits the
// thread's namespace, so no packet of the test reaches the machine's
// network, broadcasts included. The destructor kills whatever runs in the
// servers' namespace, deletes it and moves the thread back.
//
// Needs root (ip netns, unshare). Used by the SMB peers (samba_peers.h);
// any other server (NFS, a place's server) starts the same way through
// ServerCommand.

#include <string>

namespace Testing {

class NetNamespacePair {
 public:
  static constexpr const char* kServerAddress = "10.234.0.2";
  static constexpr const char* kClientAddress = "10.234.0.1";
  // On the pair's own subnet and held by no one: a server that does not
  // answer, without a packet leaving the private network.
  static constexpr const char* kSilentAddress = "10.234.0.77";
  static constexpr int kPrefixLength = 24;

  NetNamespacePair();
  ~NetNamespacePair();
  NetNamespacePair(const NetNamespacePair&) = delete;
  NetNamespacePair& operator=(const NetNamespacePair&) = delete;

  // Makes both namespaces and the veth pair, loopback up on both sides:
  // empty on success, else the step that failed.
  std::string Start();

  // The servers' namespace, as `ip netns` names it.
  const std::string& Name() const { return m_name; }

  // A shell command line that runs `command` (a fixed test recipe) inside
  // the servers' namespace. With `passwd` and `group` given, it runs in a
  // private mount namespace where those files are laid over /etc/passwd
  // and /etc/group by an overlay, so servers can know users the machine
  // does not.
  std::string ServerCommand(const std::string& command, const std::string& passwd = std::string(),
                            const std::string& group = std::string()) const;

 private:
  std::string m_name;
  int m_ownNamespace = -1;
  bool m_movedThread = false;
  bool m_madeNamespace = false;
};

// `text` in single quotes for a shell command line, as Quote
// (testing/shell_quote.h) writes it.
std::string ShellQuote(const std::string& text);

}  // namespace Testing
