#pragma once

// The network name services of the SMB side: whether the machine has a
// network interface, addresses of host and NetBIOS names, names of
// addresses, the machine's own name, its DNS servers and domain (and the
// servers asked in the place of WINS servers), and pop-up messages to
// Windows hosts. Names the C library's resolver does not know are asked of
// the SMB client program. No function reports an error record: a failure is
// a false result, an unchanged output or an empty list.

#include <string>
#include <vector>

namespace LinuxEx {

// True when the kernel lists an interface whose name begins with "eth".
// Once true it stays true without reading the list again.
bool HasNetworkInterfaces();
// The address of a host name, NetBIOS name or address text (an address is
// its own answer, with no lookup). False when nothing resolves it.
bool GetIpByName(const std::string& name, std::string& address);
// The name of an address; the address itself when it has no reverse entry.
void GetNameByIp(const std::string& address, std::string& name);
// The machine's host name; `name` is left as it was when none can be had.
void GetSelfHostName(std::string& name);
// Hands `message` to the SMB client program for the host `target`; false
// when the target cannot be resolved (nothing is started then) or the
// program fails.
bool SendWinPopup(const std::basic_string<unsigned short>& target,
                  const std::basic_string<unsigned short>& message);

}  // namespace LinuxEx

namespace SmbSuppDetails {

// The DNS servers and domain of the machine, from the resolver's
// configuration; without a "domain" line the domain is what follows the
// first dot of the host name.
void QueryDnsInfo(std::vector<std::string>& servers, std::vector<std::string>& domains);
void QueryDnsServers(std::vector<std::string>& servers);
void QueryDnsDomains(std::vector<std::string>& domains);
// The servers asked in the place of WINS servers: the addresses the DNS
// domain resolves to.
void QueryWinsServers(std::vector<std::string>& servers);

// The kernel's interface list and the resolver's configuration
// ("/proc/net/dev", "/etc/resolv.conf"); tests point them at fixtures. An
// empty path restores the default. ResetInterfaceFlag forgets a seen
// interface.
void SetNetDevPath(const std::string& path);
void SetResolvConfPath(const std::string& path);
void ResetInterfaceFlag();

}  // namespace SmbSuppDetails
