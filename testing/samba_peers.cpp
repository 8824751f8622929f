#include "testing/samba_peers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Testing {

namespace samba_peers_detail {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path);
  out << text;
  out.close();
  chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace samba_peers_detail

SambaPeers::SambaPeers() {
  m_namespace = "kestrom-smb-" + std::to_string(getpid());
  m_clientConf = m_dir.Join("client.conf");
  m_serverConf = m_dir.Join("server/smb.conf");
}

std::string SambaPeers::ShareDir(const std::string& share) const {
  return m_dir.Join("server/shares/" + share);
}

std::string SambaPeers::ServerShell(const std::string& command) const {
  // The servers' own mount namespace holds the private passwd and group
  // files that know tuser.
  const std::string server = m_dir.Join("server");
  return "ip netns exec " + m_namespace + " unshare -m --propagation private bash -c " +
         samba_peers_detail::Quote("mount --bind " + server + "/passwd /etc/passwd && mount --bind " +
                                   server + "/group /etc/group && " + command);
}

std::string SambaPeers::Start() {
  using samba_peers_detail::Quote;
  using samba_peers_detail::WriteText;
  std::string missing =
      MissingPrograms({"smbd", "nmbd", "smbpasswd", "smbclient", "nmblookup", "ip", "unshare",
                       "python3"});
  if (!missing.empty()) return missing;
  if (geteuid() != 0) return "the SMB peers need root (network namespaces, mounts)";

  // Everything below is read by the servers as nobody (the guest share) too.
  chmod(m_dir.Path().c_str(), 0755);
  const std::string server = m_dir.Join("server");
  const std::string client = m_dir.Join("client");
  for (const char* sub : {"", "/state", "/cache", "/lock", "/pid", "/private", "/ncalrpc", "/log",
                          "/shares", "/shares/pub", "/shares/priv", "/shares/rw"})
    mkdir((server + sub).c_str(), 0755);
  mkdir(client.c_str(), 0700);
  chmod(ShareDir("rw").c_str(), 0777);

  WriteText(server + "/passwd", samba_peers_detail::ReadText("/etc/passwd") +
                                    "tuser:x:23400:23400:test user:/nonexistent:/usr/sbin/nologin\n");
  WriteText(server + "/group", samba_peers_detail::ReadText("/etc/group") + "tuser:x:23400:\n");

  std::string conf =
      "[global]\n"
      "workgroup = TESTWG\n"
      "netbios name = TESTSRV\n"
      "server string = kestrom test server\n"
      "interfaces = " + std::string(kServerAddress) + "/24\n"
      "bind interfaces only = yes\n"
      "state directory = " + server + "/state\n"
      "cache directory = " + server + "/cache\n"
      "lock directory = " + server + "/lock\n"
      "pid directory = " + server + "/pid\n"
      "private dir = " + server + "/private\n"
      "ncalrpc dir = " + server + "/ncalrpc\n"
      "log file = " + server + "/log/log.%m\n"
      "passdb backend = tdbsam:" + server + "/private/passdb.tdb\n"
      "server role = standalone server\n"
      "server min protocol = NT1\n"
      "map to guest = bad user\n"
      "guest account = nobody\n"
      "local master = yes\n"
      "preferred master = yes\n"
      "os level = 65\n"
      "domain master = no\n"
      "dns proxy = no\n"
      "load printers = no\n"
      "printcap name = /dev/null\n"
      "disable spoolss = yes\n"
      "ntlm auth = yes\n"
      "[pub]\npath = " + ShareDir("pub") + "\nguest ok = yes\nread only = yes\ncomment = public files\n"
      "[priv]\npath = " + ShareDir("priv") + "\nvalid users = tuser\nread only = yes\ncomment = private files\n"
      "[rw]\npath = " + ShareDir("rw") + "\nvalid users = tuser\nread only = no\ncomment = writable files\n";
  WriteText(m_serverConf, conf);
  WriteText(m_clientConf,
            "[global]\n"
            "workgroup = TESTWG\n"
            "interfaces = " + std::string(kClientAddress) + "/24\n"
            "bind interfaces only = yes\n"
            "client min protocol = NT1\n"
            "state directory = " + client + "\n"
            "cache directory = " + client + "\n"
            "lock directory = " + client + "\n"
            "private dir = " + client + "\n");
  WriteText(m_dir.Join("client/auth"),
            std::string("username = ") + kUser + "\npassword = " + kPassword + "\n", 0600);

  // Our side: a namespace of this thread's own, so the test's lookups and
  // children never see the machine's network.
  m_ownNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m_ownNamespace < 0) return "cannot open this thread's network namespace";
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
  m_movedThread = true;

  RunShell("ip netns del " + m_namespace + " 2>/dev/null");
  const std::string ns = m_namespace;
  const std::string in = "ip netns exec " + ns + " ";
  const std::string steps[] = {
      "ip link set lo up",
      "ip netns add " + ns,
      "MADE",
      "ip link add ks0 type veth peer name ks1 netns " + ns,
      "ip addr add " + std::string(kClientAddress) + "/24 dev ks0",
      "ip link set ks0 up",
      in + "ip link set lo up",
      in + "ip addr add " + std::string(kServerAddress) + "/24 dev ks1",
      in + "ip link set ks1 up",
      ServerShell("printf '%s\\n%s\\n' " + Quote(kPassword) + " " + Quote(kPassword) +
                  " | smbpasswd -c " + m_serverConf + " -s -a tuser >/dev/null"),
      ServerShell("nmbd -s " + m_serverConf + " -D"),
      ServerShell("smbd -s " + m_serverConf + " -D"),
  };
  for (const std::string& step : steps) {
    if (step == "MADE") {
      m_madeNamespace = true;
      continue;
    }
    if (RunShell(step + " >/dev/null 2>&1") != 0) return "failed: " + step;
  }
  // smbd answers once its port is open.
  for (int i = 0; i < 100; ++i) {
    std::string out;
    if (Smbclient("//" + std::string(kServerAddress) + "/pub", "ls", &out, false) == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "smbd does not answer";
}

void SambaPeers::StopSmbd() {
  std::string pid = samba_peers_detail::ReadText(m_dir.Join("server/pid/smbd.pid"));
  if (pid.empty()) return;
  RunShell("kill " + std::to_string(std::stol(pid)) + " 2>/dev/null");
  for (int i = 0; i < 100; ++i) {
    if (RunShell("kill -0 " + std::to_string(std::stol(pid)) + " 2>/dev/null") != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int SambaPeers::Smbclient(const std::string& service, const std::string& commands,
                          std::string* output, bool asUser, const std::string& cwd) const {
  using samba_peers_detail::Quote;
  std::string line = (cwd.empty() ? "" : "cd " + Quote(cwd) + " && ") + "smbclient -s " +
                     Quote(m_clientConf) + " " +
                     (asUser ? "-A " + Quote(m_dir.Join("client/auth")) : std::string("-N")) +
                     " " + Quote(service) + " -c " + Quote(commands) + " 2>&1";
  int status = -1;
  std::string out = Capture(line, &status);
  if (output) *output = out;
  return status;
}

SambaPeers::~SambaPeers() {
  if (m_madeNamespace) {
    // Every process of the servers' namespace, daemons and their children.
    RunShell("for p in $(ip netns pids " + m_namespace + "); do kill -9 $p; done 2>/dev/null");
    RunShell("ip netns del " + m_namespace + " 2>/dev/null");
  }
  if (m_movedThread && m_ownNamespace >= 0) setns(m_ownNamespace, CLONE_NEWNET);
  if (m_ownNamespace >= 0) close(m_ownNamespace);
}

}  // namespace Testing
