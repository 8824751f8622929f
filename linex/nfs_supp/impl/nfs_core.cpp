#include "linex/nfs_supp/impl/nfs_core.h"

#include "common/sync.h"
#include "common/text.h"
#include "common/text_table.h"
#include "linex/nfs_supp/impl/mount_xdr.h"
#include "linex/fd_io.h"
#include "linex/process.h"
#include "linex/smb_supp/ksamba_bin.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace NfsDetails {

namespace nfs_core_cpp { namespace {

constexpr unsigned int kNotFound = 0x40011;
constexpr unsigned int kOutOfMemory = 0x40006;
constexpr unsigned int kAccessDenied = 0x40014;
constexpr unsigned int kNotReady = 0x4000B;
constexpr unsigned int kAlreadyExists = 0x40013;
constexpr unsigned int kDiskFull = 0x40004;
constexpr unsigned int kReadOnly = 0x4000C;
constexpr unsigned int kOpenError = 0x40007;
constexpr unsigned int kReadError = 0x40001;

constexpr std::time_t kProbeFailureSeconds = 120;
constexpr long kProbeSeconds = 5;
constexpr long kExportQuerySeconds = 20;
constexpr long kUdpRetrySeconds = 3;
// NFS itself, which a server of NFSv4 alone registers with rpcbind beside
// no MOUNT.
constexpr unsigned long kNfsProgram = 100003;

// Address -> time of its last failed portmapper probe.
Common::StaticMutex g_cacheLock;
std::map<std::string, std::time_t> g_failures;
Clock g_clock = nullptr;

Common::StaticMutex g_programLock;
std::string* g_mountProgram = nullptr;
std::string* g_umountProgram = nullptr;
std::string* g_filesystemsPath = nullptr;

std::map<std::string, std::time_t>& Failures() { return g_failures; }

std::time_t Now() { return g_clock ? g_clock() : std::time(nullptr); }

std::string MountProgram() {
  Common::ScopedLock<Common::StaticMutex> hold(g_programLock);
  return g_mountProgram ? *g_mountProgram : std::string("/bin/mount");
}

// Whether the running kernel has an NFS client ("nfs" in
// /proc/filesystems; "/proc/filesystems" itself a setting for tests).
bool KernelHasNfs() {
  std::string path;
  {
    Common::ScopedLock<Common::StaticMutex> hold(g_programLock);
    path = g_filesystemsPath ? *g_filesystemsPath : std::string("/proc/filesystems");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing known: the mount's own failure stands
  std::string text;
  (void)LinuxEx::ReadToEnd(fd, text, std::string::npos);  // what was read stands: a search, no proof
  close(fd);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == "nfs") return true;
    at = end + 1;
  }
  return false;
}

#ifndef KESTROM_KNFS_PATH
#define KESTROM_KNFS_PATH "/usr/local/libexec/kestrom/knfs"
#endif

// The seam first, then the environment's KESTROM_NFS_CLIENT (an absolute
// path), then the program beside the library (its build tree), then where
// the build installs it.
std::string* g_userSpaceClient = nullptr;

std::string UserSpaceClient() {
  {
    Common::ScopedLock<Common::StaticMutex> hold(g_programLock);
    if (g_userSpaceClient) return *g_userSpaceClient;
  }
  const char* configured = std::getenv("KESTROM_NFS_CLIENT");
  if (configured && configured[0] == '/') return configured;
  const std::string beside = LinuxEx::KSambaBin::BesideLibrary("knfs");
  if (!beside.empty() && access(beside.c_str(), X_OK) == 0) return beside;
  return KESTROM_KNFS_PATH;
}

std::basic_string<unsigned short> Widened(const unsigned short* text, const std::string& tail) {
  std::basic_string<unsigned short> wide;
  Common::ConvertFromUtf8(wide, tail.c_str(), static_cast<unsigned long>(tail.size()));
  return std::basic_string<unsigned short>(text) + wide;
}

// What the client program said on stderr, one line of it at most, without
// control characters: it comes from the server's answers.
std::string FirstLine(int fd) {
  std::string text;
  (void)LinuxEx::ReadToEnd(fd, text, 4096);  // a reason to show: what came is all there is
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (text.size() > 400) text.resize(400);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// Mounts `source` on `mountPoint` with the user-space client program, which
// answers only once the mount is in place (or has failed and mounted
// nothing).
// `kernelFailure`: the kernel's attempts, the cause when there is no program.
Common::Error MountInUserSpace(const std::string& host, const std::string& path, const std::string& source,
                               const std::string& mountPoint, const Common::Error& kernelFailure) {
  const std::string client = UserSpaceClient();
  if (access(client.c_str(), X_OK) != 0) {
    Common::Error missing(COMMON_LOCATION, kOpenError, (Widened(TEXT_LINEX_ERROR_NFS_CLIENT_MISSING, client) + TEXT_LINEX_CLIENT_INSTALL_HINT).c_str());
    missing.AddSuberror(kernelFailure);
    return missing;
  }
  int said[2];
  if (pipe2(said, O_CLOEXEC) != 0) return ConvertErrorCode(COMMON_LOCATION, kOpenError);
  LinuxEx::Process process;
  process.SetArgs({client, "mount", host, path, mountPoint});
  process.RedirectToDescriptor(2, said[1]);
  const int status = process.Create();
  close(said[1]);
  // The program's background half keeps no descriptor of ours, but the
  // read must never wait on one that did.
  (void)fcntl(said[0], F_SETFL, O_NONBLOCK);
  const std::string line = FirstLine(said[0]);
  close(said[0]);
  if (status == 0 && access(mountPoint.c_str(), R_OK) == 0) return Common::Error();
  if (status == 0) (void)UmountShare(mountPoint);
  std::string detail = source;
  if (!line.empty()) detail += " (" + line + ")";
  Common::Error error(COMMON_LOCATION, kOpenError, Widened(TEXT_LINEX_ERROR_NFS_CLIENT_FAILED, detail).c_str());
  const Common::ErrorFieldValue fields[] = {
      {"exitStatus", Common::ErrorFieldType::Number, static_cast<unsigned long long>(status), {}, {}}};
  error.AddSuberror(Common::MakeFieldError(COMMON_LOCATION, kOpenError, {}, "exitStatus,$module", fields, 1));
  return error;
}

std::string UmountProgram() {
  Common::ScopedLock<Common::StaticMutex> hold(g_programLock);
  return g_umountProgram ? *g_umountProgram : std::string("/bin/umount");
}

bool ParseAddress(const std::string& address, sockaddr_in& out, unsigned short port) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

// The RPC library takes every routine through one variadic pointer type.
template <class To, class From>
To Routine(From* routine) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(routine));
}

} }  // namespace nfs_core_cpp

int SetSocketNonBlock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool HostHasPortmap(const std::string& address, timeval* timeout) {
  {
    Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_cacheLock);
    auto found = nfs_core_cpp::Failures().find(address);
    if (found != nfs_core_cpp::Failures().end()) {
      if (nfs_core_cpp::Now() - found->second <= nfs_core_cpp::kProbeFailureSeconds) return false;
      nfs_core_cpp::Failures().erase(found);
    }
  }
  sockaddr_in peer;
  if (!nfs_core_cpp::ParseAddress(address, peer, 111)) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;

  bool reached = false;
  if (SetSocketNonBlock(fd) != -1) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      // poll, not select: a descriptor past FD_SETSIZE would overrun an
      // fd_set in a process that holds many files open.
      pollfd writable{fd, POLLOUT, 0};
      const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
      if (poll(&writable, 1, static_cast<int>(ms)) > 0 && (writable.revents & (POLLOUT | POLLERR | POLLHUP))) {
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0)
          reached = true;
      }
    }
  }
  close(fd);
  if (reached) return true;
  Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_cacheLock);
  nfs_core_cpp::Failures().emplace(address, nfs_core_cpp::Now());
  return false;
}

bool ExecWait(char const** argv) {
  std::vector<std::string> args;
  for (char const** p = argv; *p; ++p) args.emplace_back(*p);
  if (args.empty()) return false;
  LinuxEx::Process process;
  process.SetArgs(args);
  return process.Create() == 0;
}

Common::Error ConvertErrorCode(unsigned long long location, unsigned int defaultCode) {
  const int cause = errno;
  unsigned int code = defaultCode;
  switch (cause) {
    case ENOENT: code = nfs_core_cpp::kNotFound; break;
    case ENOMEM: code = nfs_core_cpp::kOutOfMemory; break;
    case EACCES: code = nfs_core_cpp::kAccessDenied; break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM: code = nfs_core_cpp::kNotReady; break;
    case EEXIST: code = nfs_core_cpp::kAlreadyExists; break;
    case ENOSPC: code = nfs_core_cpp::kDiskFull; break;
    case EROFS: code = nfs_core_cpp::kReadOnly; break;
    default: break;
  }
  Common::Error error(location, code);
  error.AddPosixError(cause);
  return error;
}

int EachHostResult(char* result, sockaddr_in* from) {
  auto* hosts = reinterpret_cast<NfsHostEnumData*>(result);
  char text[16];
  if (!from || from->sin_family != AF_INET || !inet_ntop(AF_INET, &from->sin_addr, text, sizeof(text)))
    return FALSE;
  if (hosts->count(text)) return FALSE;
  std::string& name = (*hosts)[text];
  ResovleHostNameByAddress(text, name);
  // Never ends the broadcast early: every server gets its chance to answer.
  return FALSE;
}

namespace nfs_core_cpp { namespace {

bool_t EachBroadcastReply(caddr_t result, netbuf* from, netconfig*) {
  if (!from || !from->buf || from->len < sizeof(sockaddr_in)) return FALSE;
  sockaddr_in address;
  std::memcpy(&address, from->buf, sizeof(address));
  return EachHostResult(result, &address);
}

} }  // namespace nfs_core_cpp

void FillHostsList(NfsHostEnumData const& found, std::list<HostEnumInfo>& hosts) {
  hosts.clear();
  for (const auto& [address, name] : found) {
    HostEnumInfo info;
    if (!EnumShares(address, info.shares) || info.shares.empty()) continue;
    info.address = address;
    info.name = name;
    hosts.push_back(std::move(info));
  }
}

void EnumHosts(std::list<HostEnumInfo>& hosts) {
  hosts.clear();
  NfsHostEnumData found;
  // The broadcast of the old socket interface keeps its callback in a
  // thread-specific slot that the RPC library frees when the thread ends,
  // which crashes any thread but the main one (the browser enumerates on its
  // own); this is the same UDP broadcast without that slot.
  rpc_broadcast(kMountProgram, kMountVersion1, kMountProcNull, nfs_core_cpp::Routine<xdrproc_t>(xdr_void), nullptr,
                nfs_core_cpp::Routine<xdrproc_t>(xdr_void), reinterpret_cast<caddr_t>(&found),
                nfs_core_cpp::Routine<resultproc_t>(nfs_core_cpp::EachBroadcastReply), "udp");
  FillHostsList(found, hosts);
}

bool EnumShares(const std::string& address, std::list<std::string>& shares) {
  shares.clear();
  timeval probe{nfs_core_cpp::kProbeSeconds, 0};
  if (!HostHasPortmap(address, &probe)) return false;
  sockaddr_in server;
  // Port 0: the library asks the server's portmapper for MOUNT's port.
  if (!nfs_core_cpp::ParseAddress(address, server, 0)) return false;

  int sock = RPC_ANYSOCK;
  CLIENT* client = clnttcp_create(&server, kMountProgram, kMountVersion1, &sock, 0, 0);
  if (!client) {
    if (sock != RPC_ANYSOCK) close(sock);
    sock = RPC_ANYSOCK;
    nfs_core_cpp::ParseAddress(address, server, 0);
    const timeval retry{nfs_core_cpp::kUdpRetrySeconds, 0};
    client = clntudp_create(&server, kMountProgram, kMountVersion1, retry, &sock);
    if (!client) {
      if (sock != RPC_ANYSOCK) close(sock);
      return false;
    }
  }
  client->cl_auth = authunix_create_default();

  ExportList list;
  const timeval limit{nfs_core_cpp::kExportQuerySeconds, 0};
  const clnt_stat status = clnt_call(client, kMountProcExport, nfs_core_cpp::Routine<xdrproc_t>(xdr_void), nullptr,
                                     nfs_core_cpp::Routine<xdrproc_t>(xdr_exports), reinterpret_cast<caddr_t>(&list), limit);
  const bool answered = status == RPC_SUCCESS;
  if (answered) shares.assign(list.paths.begin(), list.paths.end());
  clnt_freeres(client, nfs_core_cpp::Routine<xdrproc_t>(xdr_exports), reinterpret_cast<caddr_t>(&list));
  if (client->cl_auth) auth_destroy(client->cl_auth);
  clnt_destroy(client);
  return answered;
}

bool ServesNfsWithoutMount(const std::string& address) {
  timeval probe{nfs_core_cpp::kProbeSeconds, 0};
  if (!HostHasPortmap(address, &probe)) return false;
  sockaddr_in server;
  if (!nfs_core_cpp::ParseAddress(address, server, 111)) return false;
  pmaplist* maps = pmap_getmaps(&server);
  bool nfs = false, mount = false;
  for (const pmaplist* at = maps; at != nullptr; at = at->pml_next) {
    nfs = nfs || at->pml_map.pm_prog == nfs_core_cpp::kNfsProgram;
    mount = mount || at->pml_map.pm_prog == kMountProgram;
  }
  if (maps != nullptr) xdr_free(nfs_core_cpp::Routine<xdrproc_t>(xdr_pmaplist), reinterpret_cast<char*>(&maps));
  return nfs && !mount;
}

std::vector<std::string> AddressesByHostName(const std::string& name) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || !results) return addresses;
  for (const addrinfo* at = results; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET || at->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  freeaddrinfo(results);
  return addresses;
}

bool GetAddressByHostName(const std::string& name, std::string& address) {
  const std::vector<std::string> addresses = AddressesByHostName(name);
  address = addresses.empty() ? std::string() : addresses.front();
  return !addresses.empty();
}

bool GetHostNameByAddress(const std::string& address, std::string& name) {
  name.clear();
  sockaddr_in in;
  if (!nfs_core_cpp::ParseAddress(address, in, 0)) return false;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof(in), host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0)
    return false;
  name = host;
  return true;
}

bool ResovleHostNameByAddress(const std::string& address, std::string& name) {
  std::string resolved;
  if (GetHostNameByAddress(address, name) && GetAddressByHostName(name, resolved) && resolved == address)
    return true;
  name.clear();
  return false;
}

Common::Error MountShare(const std::string& host, const std::string& path, const std::string& mountPoint) {
  // Built after the attempts: the mount program sets nothing in us, so an
  // errno read before them would be whatever an earlier call left.
  Common::Error failure(COMMON_LOCATION, nfs_core_cpp::kOpenError, TEXT_FILE_OPEN_ERROR);
  const std::string source = host + ":" + path;
  const std::string program = nfs_core_cpp::MountProgram();
  // A server of the LAN must not bring set-user-id programs, device nodes or
  // executables that run as ours.
  static const char* const kOptions[] = {"nolock,tcp,soft", "nolock,soft", "nolock,tcp,soft,vers=3",
                                         "nolock,soft,vers=3"};
  for (const char* options : kOptions) {
    const std::string hardened = std::string(options) + ",nosuid,nodev,noexec";
    std::vector<std::string> args{program, "-t", "nfs", source, mountPoint, "-o", hardened};
    LinuxEx::Process process;
    process.SetArgs(args);
    const int status = process.Create();
    if (status != 0) {
      const Common::ErrorFieldValue fields[] = {
          {"exitStatus", Common::ErrorFieldType::Number, static_cast<unsigned long long>(status), {}, {}}};
      failure.AddSuberror(Common::MakeFieldError(COMMON_LOCATION, nfs_core_cpp::kOpenError, {}, "exitStatus,$module",
                                                 fields, 1));
      continue;
    }
    if (access(mountPoint.c_str(), R_OK) == 0) return Common::Error();
    failure.AddSuberror(ConvertErrorCode(COMMON_LOCATION, nfs_core_cpp::kReadError));
    (void)UmountShare(mountPoint);
  }
  // Read after the attempts, which load the kernel's module where it has
  // one: without it no option string could have worked, and the mount
  // program's "No such device" says nothing a user can act on.
  // Without it the user-space client mounts the export instead, on the
  // same mount point, and unmounts the same way.
  if (!nfs_core_cpp::KernelHasNfs()) return nfs_core_cpp::MountInUserSpace(host, path, source, mountPoint, failure);
  return failure;
}

Common::Error UmountShare(const std::string& mountPoint) {
  const std::string program = nfs_core_cpp::UmountProgram();
  const char* argv[] = {program.c_str(), mountPoint.c_str(), nullptr};
  if (ExecWait(argv)) return Common::Error();
  return Common::Error(COMMON_LOCATION, nfs_core_cpp::kNotReady, TEXT_FILE_NOT_READY);
}

void SetClock(Clock clock) {
  Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_cacheLock);
  nfs_core_cpp::g_clock = clock;
}

std::size_t ProbeFailureCount() {
  Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_cacheLock);
  return nfs_core_cpp::Failures().size();
}

void SetFilesystemsPath(const std::string& path) {
  Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_programLock);
  delete nfs_core_cpp::g_filesystemsPath;
  nfs_core_cpp::g_filesystemsPath = path.empty() ? nullptr : new std::string(path);
}

void SetUserSpaceClient(const std::string& program) {
  Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_programLock);
  delete nfs_core_cpp::g_userSpaceClient;
  nfs_core_cpp::g_userSpaceClient = program.empty() ? nullptr : new std::string(program);
}

void SetMountPrograms(const std::string& mount, const std::string& umount) {
  Common::ScopedLock<Common::StaticMutex> hold(nfs_core_cpp::g_programLock);
  delete nfs_core_cpp::g_mountProgram;
  delete nfs_core_cpp::g_umountProgram;
  nfs_core_cpp::g_mountProgram = mount.empty() ? nullptr : new std::string(mount);
  nfs_core_cpp::g_umountProgram = umount.empty() ? nullptr : new std::string(umount);
}

}  // namespace NfsDetails
