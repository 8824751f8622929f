#pragma once

// The network side of NFS browsing: finding servers (a MOUNT broadcast),
// listing one server's exports, names and addresses both ways, and mounting
// an export with the system's mount programs. Text is narrow UTF-8;
// addresses are dotted IPv4. The only state is a process-wide cache of
// failed portmapper probes: an address that failed is not probed again for
// 120 seconds.

#include "common/error.h"

#include <cstddef>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace NfsDetails {

struct HostEnumInfo {
  std::string address;
  // Forward-confirmed host name; empty when there is none.
  std::string name;
  // Export paths in the order of the server's reply.
  std::list<std::string> shares;
};

// Every server on the local networks that answers a MOUNT broadcast and
// exports something. Takes the broadcast's full time.
void EnumHosts(std::list<HostEnumInfo>& hosts);
// The export paths of the server at `address` (dotted IPv4 only); false
// when it cannot be reached or queried.
bool EnumShares(const std::string& address, std::list<std::string>& shares);

// Whether the server at `address` (dotted IPv4) answers at its rpcbind and
// lists NFS there but no MOUNT service: a server of NFSv4 alone, which
// this client's NFSv3 cannot mount. False too when it cannot be asked.
bool ServesNfsWithoutMount(const std::string& address);

// The IPv4 addresses of `name`, in the resolver's order, each once (none
// when no name service knows it).
std::vector<std::string> AddressesByHostName(const std::string& name);
bool GetAddressByHostName(const std::string& name, std::string& address);
bool GetHostNameByAddress(const std::string& address, std::string& name);
// The reverse name of `address`, kept only when it resolves back to
// `address` itself.
bool ResovleHostNameByAddress(const std::string& address, std::string& name);

// Mounts `host`:`path` on `mountPoint`, trying the option strings in turn;
// never with set-user-id programs, device nodes or executables of the
// server honoured. A kernel without an NFS client has the export mounted by
// the user-space client program (a FUSE file system over libnfs) instead;
// UmountShare unmounts either.
Common::Error MountShare(const std::string& host, const std::string& path,
                         const std::string& mountPoint);
Common::Error UmountShare(const std::string& mountPoint);

// The helpers of the operations above, declared for their tests.
using NfsHostEnumData = std::map<std::string, std::string>;
// The broadcast's per-reply callback; `result` is the NfsHostEnumData.
int EachHostResult(char* result, struct sockaddr_in* from);
void FillHostsList(NfsHostEnumData const& found, std::list<HostEnumInfo>& hosts);
// A TCP connect to port 111 within `timeout`; a failure is remembered.
bool HostHasPortmap(const std::string& address, struct timeval* timeout);
int SetSocketNonBlock(int fd);
// Runs argv (null-terminated, the program first) without a shell.
bool ExecWait(char const** argv);
// A file error for the current errno (default code when it maps to none),
// errno as its cause.
Common::Error ConvertErrorCode(unsigned long long location, unsigned int defaultCode);

// Seams for tests. The clock answers seconds since 1970 (null: time()).
using Clock = std::time_t (*)();
void SetClock(Clock clock);
// Addresses in the failure cache (expired entries included).
std::size_t ProbeFailureCount();
// The mount and unmount programs (empty: "/bin/mount", "/bin/umount").
void SetMountPrograms(const std::string& mount, const std::string& umount);
// The user-space client program; empty: the environment's
// KESTROM_NFS_CLIENT when it is an absolute path, else the one beside the
// library (KSambaBin::BesideLibrary) when it is there, else where the
// build installs it.
void SetUserSpaceClient(const std::string& program);
// Where the kernel's file systems are listed (tests); empty: "/proc/filesystems".
void SetFilesystemsPath(const std::string& path);

}  // namespace NfsDetails
