#include "testing/samba_peers.h"

#include "testing/cat.h"
#include "testing/process_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Testing {

namespace samba_peers_detail {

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
  m_clientConf = m_dir.Join("client.conf");
  m_serverConf = m_dir.Join("server/smb.conf");
}

std::string SambaPeers::ShareDir(const std::string& share) const {
  return m_dir.Join("server/shares/" + share);
}

std::string SambaPeers::ServerShell(const std::string& command) const {
  // The servers' own mount namespace holds the private passwd and group
  // files that know tuser, and a folder of the test's own over nmbd's
  // socket folder, which Samba fixes at build time (no smb.conf setting
  // moves it): nmbd binds its packet socket there, removing whatever is
  // there first, so of two test servers starting at once one failed to
  // bind and ended ("NMBD failed to setup packet server"), and a later one
  // took over an earlier one's socket, which the name queries of every
  // client on the machine (nmblookup's among them) connect to.
  const std::string server = m_dir.Join("server");
  const std::string sockets = ShellQuote(server + "/nmbd-sockets");
  return m_network.ServerCommand("mkdir -p " + sockets + " /run/samba/nmbd && mount --bind " + sockets +
                                     " /run/samba/nmbd && " + command,
                                 server + "/passwd", server + "/group");
}

std::string SambaPeers::Start(const std::string& extraGlobal, const std::string& extraShares) {
  using samba_peers_detail::WriteText;
  std::string missing =
      MissingPrograms({"smbd", "nmbd", "smbpasswd", "smbclient", "nmblookup", "python3"});
  if (!missing.empty()) return missing;
  if (geteuid() != 0) return "the SMB peers need root (network namespaces, mounts)";

  // Everything below is read by the servers as nobody (the guest share) too.
  chmod(m_dir.Path().c_str(), 0755);
  const std::string server = m_dir.Join("server");
  const std::string client = m_dir.Join("client");
  for (const char* sub : {"", "/state", "/cache", "/lock", "/pid", "/private", "/ncalrpc", "/log",
                          "/shares", "/shares/pub", "/shares/priv", "/shares/rw", "/shares/hidden"})
    mkdir((server + sub).c_str(), 0755);
  mkdir(client.c_str(), 0700);
  chmod(ShareDir("rw").c_str(), 0777);
  WriteText(ShareDir("pub") + "/hello.txt", "hello\n");

  std::string users = "tuser:x:23400:23400:test user:/nonexistent:/usr/sbin/nologin\n";
  std::string groups = "tuser:x:23400:\n";
  for (std::size_t i = 0; i < m_users.size(); ++i) {
    const std::string id = std::to_string(23401 + i);
    users += m_users[i].first + ":x:" + id + ":" + id + ":test user:/nonexistent:/usr/sbin/nologin\n";
    groups += m_users[i].first + ":x:" + id + ":\n";
  }
  WriteText(server + "/passwd", samba_peers_detail::ReadText("/etc/passwd") + users);
  WriteText(server + "/group", samba_peers_detail::ReadText("/etc/group") + groups);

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
      "ntlm auth = yes\n" + extraGlobal +
      "[pub]\npath = " + ShareDir("pub") + "\nguest ok = yes\nread only = yes\ncomment = public files\n"
      "[priv]\npath = " + ShareDir("priv") + "\nvalid users = tuser\nread only = yes\ncomment = private files\n"
      "[rw]\npath = " + ShareDir("rw") + "\nvalid users = tuser\nread only = no\ncomment = writable files\n"
      "[hidden]\npath = " + ShareDir("hidden") + "\nguest ok = yes\nread only = yes\nbrowseable = no\ncomment = hidden files\n" +
      extraShares;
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
            Cat("username = ", kUser, "\npassword = ", kPassword, "\n"), 0600);

  std::string network = m_network.Start();
  if (!network.empty()) return network;
  std::string accounts = "printf '%s\\n%s\\n' " + ShellQuote(kPassword) + " " + ShellQuote(kPassword) +
                         " | smbpasswd -c " + ShellQuote(m_serverConf) + " -s -a tuser";
  for (const auto& [name, password] : m_users)
    accounts += " && printf '%s\\n%s\\n' " + ShellQuote(password) + " " + ShellQuote(password) + " | smbpasswd -c " +
                ShellQuote(m_serverConf) + " -s -a " + ShellQuote(name);
  const std::string steps[] = {
      ServerShell(accounts),
      // At debug level 3 nmbd's log tells when each name was registered and
      // each query answered, which a test that waited in vain shows.
      ServerShell("nmbd -s " + ShellQuote(m_serverConf) + " -D -d 3"),
      ServerShell("smbd -s " + ShellQuote(m_serverConf) + " -D"),
  };
  for (const std::string& step : steps) {
    if (RunShell(step + " >/dev/null 2>&1") != 0) return "failed: " + step;
  }
  // smbd answers once its port is open.
  bool smbd = false;
  for (int i = 0; i < 100 && !smbd; ++i) {
    smbd = SmbdAnswers();
    if (!smbd) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!smbd) return "smbd does not answer";
  return AwaitNmbd();
}

std::string SambaPeers::AwaitNmbd() const {
  // A node status query is answered from the names nmbd holds for unicast
  // queries, which it has as soon as its sockets are open: before that it
  // answers nothing, and one that ended never will. nmblookup waits for a
  // status answer for seconds, so each round is one query.
  const std::string pidFile = m_dir.Join("server/pid/nmbd.pid");
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const auto why = [&](const std::string& what) {
    const std::string pid = samba_peers_detail::ReadText(pidFile);
    return what + " after " + waited() + " ms (" + (pid.empty() ? "no pid file" : "pid " + pid.substr(0, pid.find('\n'))) +
           "); its sockets:\n" +
           Capture(m_network.ServerCommand("ss -uanp") + " 2>&1 | grep -e nmbd -e State") + "nmbd's log:\n" +
           Capture("tail -60 " + ShellQuote(m_dir.Join("server/log/log.nmbd")) + " 2>&1");
  };
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    const std::string answer = Capture("nmblookup -s " + ShellQuote(m_clientConf) + " -A " + kServerAddress + " 2>&1");
    if (answer.find("<00>") != std::string::npos) return "";
    const std::string pid = samba_peers_detail::ReadText(pidFile);
    const bool running = !pid.empty() && !ProcessEnded(std::atol(pid.c_str()));
    if (!pid.empty() && !running) return why("nmbd ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return why("nmbd answers no node status");
}

void SambaPeers::StopSmbd() {
  std::string pid = samba_peers_detail::ReadText(m_dir.Join("server/pid/smbd.pid"));
  if (pid.empty()) return;
  RunShell("kill " + std::to_string(std::stol(pid)) + " 2>/dev/null");
  for (int i = 0; i < 100 && !ProcessEnded(std::stol(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void SambaPeers::KillSmbd() {
  // This lab's smbd processes name its configuration on their command line;
  // nmbd does too, and keeps running.
  const auto ours = [&] {
    std::vector<int> pids;
    for (int pid : ProcessesNaming(m_serverConf)) {
      const std::string comm = samba_peers_detail::ReadText("/proc/" + std::to_string(pid) + "/comm");
      if (comm.rfind("smbd", 0) == 0) pids.push_back(pid);
    }
    return pids;
  };
  for (int i = 0; i < 100; ++i) {
    const std::vector<int> pids = ours();
    if (pids.empty()) return;
    for (int pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int SambaPeers::OnServer(const std::string& command) const { return RunShell(ServerShell(command) + " >/dev/null 2>&1"); }

std::string SambaPeers::StartSmbd(bool servesThisMachine) {
  const std::string step = ServerShell("smbd -s " + ShellQuote(m_serverConf) + " -D");
  if (RunShell(step + " >/dev/null 2>&1") != 0) return "failed: " + step;
  for (int i = 0; i < 100; ++i) {
    if (servesThisMachine ? SmbdAnswers() : SmbdListens()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return servesThisMachine ? "smbd does not answer" : "smbd does not listen";
}

bool SambaPeers::SmbdListens() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(445);
  const bool listens = ::inet_pton(AF_INET, kServerAddress, &address.sin_addr) == 1 &&
                       ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return listens;
}

bool SambaPeers::SmbdAnswers() const {
  // A server that requires encryption lets no guest in (a guest's session
  // has no key to seal with): there tuser's share answers.
  std::string out;
  return Smbclient("//" + std::string(kServerAddress) + "/pub", "ls", &out, false) == 0 ||
         Smbclient("//" + std::string(kServerAddress) + "/rw", "ls", &out, true) == 0;
}

int SambaPeers::Smbclient(const std::string& service, const std::string& commands,
                          std::string* output, bool asUser, const std::string& cwd) const {
  std::string line = (cwd.empty() ? "" : "cd " + ShellQuote(cwd) + " && ") + "smbclient -s " +
                     ShellQuote(m_clientConf) + " " +
                     (asUser ? "-A " + ShellQuote(m_dir.Join("client/auth")) : std::string("-N")) +
                     " " + ShellQuote(service) + " -c " + ShellQuote(commands) + " 2>&1";
  int status = -1;
  std::string out = Capture(line, &status);
  if (output) *output = out;
  return status;
}

SambaPeers::~SambaPeers() = default;

std::vector<int> ProcessesNaming(const std::string& text) {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || e->d_name == self) continue;
    const std::string at = std::string("/proc/") + e->d_name;
    std::string cmdline = samba_peers_detail::ReadText(at + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) == std::string::npos) continue;
    const std::string stat = samba_peers_detail::ReadText(at + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    pids.push_back(std::stoi(e->d_name));
  }
  closedir(proc);
  return pids;
}

}  // namespace Testing
