#include "testing/nfs_peers.h"

#include "testing/process_state.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Testing {

namespace nfs_peers_detail {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Link(const std::string& path) {
  char buffer[256];
  ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace nfs_peers_detail

bool InPrivateNetwork() {
  using nfs_peers_detail::Link;
  const std::string own = Link("/proc/thread-self/ns/net");
  std::string machine = Link("/proc/1/ns/net");
  if (machine.empty()) machine = Link("/proc/" + std::to_string(getppid()) + "/ns/net");
  return !own.empty() && !machine.empty() && own != machine;
}

NfsPeers::NfsPeers() = default;

std::string NfsPeers::ExportDir(const std::string& name) const { return m_dir.Join("export/" + name); }

std::string NfsPeers::Url(const std::string& name) const {
  return "nfs://" + std::string(kServerAddress) + ExportDir(name);
}

int NfsPeers::ServerShell(const std::string& command) const {
  // nsenter into the mount namespace the starter made (its pid is kept).
  return RunShell("nsenter --net=/run/netns/" + m_network.Name() + " --mount=" + m_mountNamespace +
                  " bash -c " + ShellQuote(command));
}

std::string NfsPeers::Start(const std::string& extraExports, const std::string& protocols) {
  using nfs_peers_detail::WriteText;
  std::string missing =
      MissingPrograms({"rpcbind", "ganesha.nfsd", "rpcinfo", "showmount", "nfs-ls", "nfs-cp", "nsenter"});
  if (!missing.empty()) return missing;
  if (geteuid() != 0) return "the NFS peers need root (network namespaces, mounts)";

  chmod(m_dir.Path().c_str(), 0755);
  for (const char* sub : {"/export", "/export/ro", "/export/ro/sub", "/export/rw", "/recovery", "/log"})
    mkdir(m_dir.Join(sub).c_str(), 0755);
  WriteText(ExportDir("ro") + "/hello.txt", "hello\n");
  WriteText(ExportDir("ro") + "/sub/deep.txt", "deep\n");
  const std::string conf = m_dir.Join("ganesha.conf");
  m_servesMount = protocols.find('3') != std::string::npos;
  std::string text =
      "NFS_CORE_PARAM { Protocols = " + protocols + "; Enable_NLM = false; Enable_RQUOTA = false; }\n"
      "NFSV4 { RecoveryBackend = fs; RecoveryRoot = " + m_dir.Join("recovery") + "; Graceless = true; }\n";
  int id = 1;
  for (const char* name : {"ro", "rw"}) {
    text += "EXPORT { Export_Id = " + std::to_string(id++) + "; Path = " + ExportDir(name) +
            "; Pseudo = /" + name + "; Access_Type = " + (std::string(name) == "ro" ? "RO" : "RW") +
            "; Squash = No_Root_Squash; Protocols = 3, 4; Transports = UDP, TCP; FSAL { Name = VFS; } }\n";
  }
  WriteText(conf, text + extraExports);

  std::string network = m_network.Start();
  if (!network.empty()) return network;
  // The MOUNT broadcast goes to the subnet's broadcast address, which the
  // pair's addresses must name.
  const std::string prefix = "/" + std::to_string(NetNamespacePair::kPrefixLength);
  const std::string client = std::string(kClientAddress) + prefix + " dev ks0";
  const std::string server = std::string(kServerAddress) + prefix + " dev ks1";
  const std::string in = "ip netns exec " + m_network.Name() + " ";
  if (RunShell("ip addr del " + client + " && ip addr add " + client + " brd +") != 0 ||
      RunShell(in + "ip addr del " + server + " && " + in + "ip addr add " + server + " brd +") != 0)
    return "cannot set the broadcast addresses";
  // A keeper process holds the private mount namespace (private /run for
  // rpcbind's socket and lock) for later commands to enter.
  const std::string keeperPid = m_dir.Join("keeper.pid");
  const std::string starter =
      "mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && "
      "(setsid sleep infinity </dev/null >/dev/null 2>&1 & echo $! > " + ShellQuote(keeperPid) + ") && "
      "(setsid rpcbind -w -f -r </dev/null >" + ShellQuote(m_dir.Join("log/rpcbind.log")) +
      " 2>&1 & echo $! > " + ShellQuote(m_dir.Join("rpcbind.pid")) + ")";
  if (RunShell("ip netns exec " + m_network.Name() + " unshare -m --propagation private bash -c " +
               ShellQuote(starter)) != 0)
    return "cannot start rpcbind";
  const std::string keeper = nfs_peers_detail::ReadText(keeperPid);
  if (keeper.empty()) return "no mount namespace keeper";
  m_mountNamespace = "/proc/" + std::to_string(std::stol(keeper)) + "/ns/mnt";
  for (int i = 0; i < 50; ++i) {
    if (RunShell("rpcinfo -p " + std::string(kServerAddress) + " >/dev/null 2>&1") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return StartGanesha();
}

std::string NfsPeers::StartGanesha() {
  if (ServerShell("ganesha.nfsd -f " + ShellQuote(m_dir.Join("ganesha.conf")) + " -L " +
                  ShellQuote(m_dir.Join("log/ganesha.log")) + " -p " + ShellQuote(m_dir.Join("ganesha.pid")) +
                  " </dev/null >/dev/null 2>&1") != 0)
    return "cannot start ganesha.nfsd";
  // Without NFSv3 there is no MOUNT service to list the exports: the NFS
  // service's registration with rpcbind is the sign.
  const std::string answers = m_servesMount ? "showmount -e " + std::string(kServerAddress) + " 2>/dev/null | grep -q " +
                                                  ShellQuote(ExportDir("rw"))
                                            : "rpcinfo -p " + std::string(kServerAddress) + " 2>/dev/null | grep -q nfs";
  for (int i = 0; i < 150; ++i) {
    if (RunShell(answers) == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "ganesha.nfsd does not answer";
}

void NfsPeers::StopPid(const std::string& pidFile, bool gently) {
  std::string pid = nfs_peers_detail::ReadText(pidFile);
  if (pid.empty()) return;
  const long id = std::stol(pid);
  const std::string number = std::to_string(id);
  RunShell((gently ? "kill " : "kill -9 ") + number + " 2>/dev/null");
  for (int i = 0; i < 100 && !ProcessEnded(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunShell("kill -9 " + number + " 2>/dev/null");
  unlink(pidFile.c_str());
}

void NfsPeers::StopGanesha() { StopPid(m_dir.Join("ganesha.pid")); }

void NfsPeers::StopRpcbind() { StopPid(m_dir.Join("rpcbind.pid")); }

NfsPeers::~NfsPeers() {
  // Killed, not stopped: nothing of the servers' state outlives them, and
  // ganesha takes its time to end on SIGTERM.
  StopPid(m_dir.Join("ganesha.pid"), false);
  StopPid(m_dir.Join("rpcbind.pid"), false);
  StopPid(m_dir.Join("keeper.pid"), false);
}

}  // namespace Testing
