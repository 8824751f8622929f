#include "testing/net_namespace.h"

#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace Testing {

std::string ShellQuote(const std::string& text) { return Quote(text); }

NetNamespacePair::NetNamespacePair() : m_name("kestrom-net-" + std::to_string(getpid())) {}

std::string NetNamespacePair::Start() {
  std::string missing = MissingPrograms({"ip", "unshare"});
  if (!missing.empty()) return missing;
  if (geteuid() != 0) return "a private network needs root (ip netns, unshare)";

  m_ownNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m_ownNamespace < 0) return "cannot open this thread's network namespace";
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
  m_movedThread = true;

  // A namespace of the same name can only be a leftover of a killed run
  // of this process id.
  RunShell("ip netns del " + m_name + " >/dev/null 2>&1");
  if (RunShell("ip netns add " + m_name + " >/dev/null 2>&1") != 0) return "ip netns add failed";
  m_madeNamespace = true;
  const std::string in = "ip netns exec " + m_name + " ";
  const std::string prefix = "/" + std::to_string(kPrefixLength);
  const std::string steps[] = {
      "ip link set lo up",
      "ip link add ks0 type veth peer name ks1 netns " + m_name,
      std::string("ip addr add ").append(kClientAddress).append(prefix).append(" dev ks0"),
      "ip link set ks0 up",
      in + "ip link set lo up",
      in + "ip addr add " + std::string(kServerAddress) + prefix + " dev ks1",
      in + "ip link set ks1 up",
  };
  for (const std::string& step : steps) {
    if (RunShell(step + " >/dev/null 2>&1") != 0) return "failed: " + step;
  }
  return "";
}

std::string NetNamespacePair::ServerCommand(const std::string& command, const std::string& passwd,
                                            const std::string& group) const {
  std::string inner = command;
  if (!passwd.empty() || !group.empty()) {
    // The files go over /etc by an overlay, not by bind mounts on the
    // files: a program of the machine that replaces /etc/passwd (useradd,
    // userdel: a rename over it) detaches every mount on the old file in
    // every namespace, and the servers' users were gone under them. Each
    // command gets an upper folder of its own beside `passwd` (an upper
    // folder serves one overlay at a time).
    const std::string base = passwd.empty() ? group : passwd;
    const std::string folder = base.substr(0, base.rfind('/') + 1);
    std::string over = "d=$(mktemp -d " + ShellQuote(folder + "etc.XXXXXX") + ") && mkdir \"$d/u\" \"$d/w\" && ";
    if (!passwd.empty()) over += "cp " + ShellQuote(passwd) + " \"$d/u/passwd\" && ";
    if (!group.empty()) over += "cp " + ShellQuote(group) + " \"$d/u/group\" && ";
    over += "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$d/u,workdir=$d/w\" /etc && ";
    return "ip netns exec " + m_name + " unshare -m --propagation private bash -c " +
           ShellQuote(over + inner);
  }
  return "ip netns exec " + m_name + " bash -c " + ShellQuote(inner);
}

NetNamespacePair::~NetNamespacePair() {
  if (m_madeNamespace) {
    // Every process of the servers' namespace, daemons and their children.
    RunShell("for p in $(ip netns pids " + m_name + "); do kill -9 $p; done 2>/dev/null");
    RunShell("ip netns del " + m_name + " >/dev/null 2>&1");
  }
  if (m_movedThread && m_ownNamespace >= 0) setns(m_ownNamespace, CLONE_NEWNET);
  if (m_ownNamespace >= 0) close(m_ownNamespace);
}

}  // namespace Testing
