#include "linex/smb_supp/smb_supp.h"

#include "common/sync.h"
#include "common/text.h"
#include "linex/safe_close.h"
#include "linex/smb_supp/ksamba_bin.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SmbSuppDetails {

namespace smb_supp_detail {

constexpr const char kDefaultNetDev[] = "/proc/net/dev";
constexpr const char kDefaultResolvConf[] = "/etc/resolv.conf";

std::atomic<bool> g_interfaceSeen{false};
// Guards every resolver call: the C library's host lookups are not all
// reentrant, and the program run for an unknown name is part of a lookup.
Common::StaticMutex g_resolverLock;

std::mutex g_pathsLock;
std::string g_netDevPath = kDefaultNetDev;
std::string g_resolvConfPath = kDefaultResolvConf;

std::string NetDevPath() {
  std::lock_guard<std::mutex> lock(g_pathsLock);
  return g_netDevPath;
}

std::string ResolvConfPath() {
  std::lock_guard<std::mutex> lock(g_pathsLock);
  return g_resolvConfPath;
}

void InterfaceLineFilter(const std::string& line, void* context) {
  auto* seen = static_cast<std::atomic<bool>*>(context);
  std::size_t colon = line.rfind(':');
  // The two header lines have no colon.
  if (colon == std::string::npos) return;
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || start >= colon) return;
  std::string name = line.substr(start, colon - start);
  if (name.compare(0, 3, "eth") == 0) seen->store(true);
}

bool IsAddressLiteral(const std::string& text) {
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace smb_supp_detail

void SetNetDevPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(smb_supp_detail::g_pathsLock);
  smb_supp_detail::g_netDevPath = path.empty() ? smb_supp_detail::kDefaultNetDev : path;
}

void SetResolvConfPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(smb_supp_detail::g_pathsLock);
  smb_supp_detail::g_resolvConfPath = path.empty() ? smb_supp_detail::kDefaultResolvConf : path;
}

void ResetInterfaceFlag() { smb_supp_detail::g_interfaceSeen.store(false); }

void QueryDnsInfo(std::vector<std::string>& servers, std::vector<std::string>& domains) {
  servers.clear();
  domains.clear();
  std::string domain;
  if (FILE* file = std::fopen(smb_supp_detail::ResolvConfPath().c_str(), "re")) {
    char piece[1024];
    char word[1024];
    // A longer line is examined in pieces, as they come.
    while (std::fgets(piece, sizeof piece, file)) {
      if (std::sscanf(piece, "nameserver %1023s", word) == 1)
        servers.push_back(word);
      else if (std::sscanf(piece, "domain %1023s", word) == 1)
        domain = word;
    }
    LinuxEx::FClose(file);
  }
  if (domain.empty()) {
    std::string host;
    LinuxEx::GetSelfHostName(host);
    std::size_t dot = host.find('.');
    if (dot != std::string::npos) domain = host.substr(dot + 1);
  }
  if (!domain.empty()) domains.push_back(domain);
}

void QueryDnsServers(std::vector<std::string>& servers) {
  std::vector<std::string> scratch;
  QueryDnsInfo(servers, scratch);
}

void QueryDnsDomains(std::vector<std::string>& domains) {
  std::vector<std::string> scratch;
  QueryDnsInfo(scratch, domains);
}

void QueryWinsServers(std::vector<std::string>& servers) {
  servers.clear();
  std::vector<std::string> domains;
  QueryDnsDomains(domains);
  for (const std::string& domain : domains) {
    std::string address;
    if (!domain.empty() && LinuxEx::GetIpByName(domain, address)) servers.push_back(address);
  }
}

}  // namespace SmbSuppDetails

namespace LinuxEx {

bool HasNetworkInterfaces() {
  auto& seen = SmbSuppDetails::smb_supp_detail::g_interfaceSeen;
  if (seen.load()) return true;
  int fd = open(SmbSuppDetails::smb_supp_detail::NetDevPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return seen.load();
  ReadFileWithLineFilter(fd, SmbSuppDetails::smb_supp_detail::InterfaceLineFilter, &seen);
  return seen.load();
}

bool GetIpByName(const std::string& name, std::string& address) {
  Common::ScopedLock<Common::StaticMutex> lock(SmbSuppDetails::smb_supp_detail::g_resolverLock);
  if (SmbSuppDetails::smb_supp_detail::IsAddressLiteral(name)) {
    address = name;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (!name.empty() && getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
    char text[128] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const char* ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    if (ok) {
      address = text;
      return true;
    }
  } else if (found) {
    freeaddrinfo(found);
  }
  // NetBIOS names the resolver does not know: the program asks the network.
  std::string output;
  if (!KSambaBin::getOutput(output, "resolve", name.c_str(), static_cast<const char*>(nullptr)))
    return false;
  std::size_t space = output.find(' ');
  if (space != std::string::npos) output.resize(space);
  if (output.empty()) return false;
  address = output;
  return true;
}

void GetNameByIp(const std::string& address, std::string& name) {
  Common::ScopedLock<Common::StaticMutex> lock(SmbSuppDetails::smb_supp_detail::g_resolverLock);
  name = address;
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return;
  }
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) == 0)
    name = host;
}

void GetSelfHostName(std::string& name) {
  char buffer[256];
  if (gethostname(buffer, 255) != 0) return;
  buffer[255] = 0;
  name = buffer;
}

bool SendWinPopup(const std::basic_string<unsigned short>& target,
                  const std::basic_string<unsigned short>& message) {
  std::string targetName;
  Common::ConvertToUtf8(targetName, target.c_str(), target.size());
  std::string address;
  if (!GetIpByName(targetName, address)) return false;
  std::string text;
  Common::ConvertToUtf8(text, message.c_str(), message.size());
  std::string self;
  GetSelfHostName(self);
  if (self.empty()) self = "NoName";
  // Each name is one argument of its own: nothing on the way reads it.
  const char* argv[] = {nullptr, "send", address.c_str(), targetName.c_str(), self.c_str(), "",
                        nullptr};
  int pid = KSambaBin::ExecuteNoWait(argv, nullptr, nullptr, nullptr, &text);
  return KSambaBin::WaitExit(pid) == 0;
}

}  // namespace LinuxEx
