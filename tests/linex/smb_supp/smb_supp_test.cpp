#include "linex/smb_supp/smb_supp.h"

#include "common/text.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/isolated_network.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace smb_supp_test {

using LinuxEx::KSambaBin;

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

// The probe in the place of ksamba, recording every run; the environment
// and the overridden paths are put back afterwards.
class NameServices : public ::testing::Test {
 protected:
  void SetUp() override {
    m_probe = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/ksamba_probe");
    m_list[0] = m_probe.c_str();
    KSambaBin::SetProgramCandidates(m_list);
    m_record = m_dir.Join("record");
    setenv("KSAMBA_PROBE_RECORD", m_record.c_str(), 1);
    unsetenv("KSAMBA_PROBE_RESOLVE");
  }
  void TearDown() override {
    KSambaBin::SetProgramCandidates(nullptr);
    unsetenv("KSAMBA_PROBE_RECORD");
    unsetenv("KSAMBA_PROBE_RESOLVE");
    SmbSuppDetails::SetNetDevPath("");
    SmbSuppDetails::SetResolvConfPath("");
    SmbSuppDetails::ResetInterfaceFlag();
    if (m_uts >= 0) {
      setns(m_uts, CLONE_NEWUTS);
      close(m_uts);
    }
  }
  // The runs the probe recorded, one JSON line each.
  std::string Record() const { return ReadText(m_record); }
  // This thread gets a host name of its own (a UTS namespace, as root).
  bool SetHostName(const std::string& name) {
    if (m_uts < 0) {
      m_uts = open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
      if (m_uts < 0 || unshare(CLONE_NEWUTS) != 0) return false;
    }
    return sethostname(name.data(), name.size()) == 0;
  }

  Testing::TempDir m_dir;
  std::string m_probe;
  std::string m_record;
  const char* m_list[2] = {nullptr, nullptr};
  int m_uts = -1;
};

TEST_F(NameServices, InterfacesNamedEthCount) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n";
  struct Case {
    const char* what;
    std::string body;
    bool found;
  };
  const Case cases[] = {
      {"loopback only", "    lo: 1234 10 0 0 0 0 0 0 1234 10\n", false},
      {"wireless and virtual", "    lo: 1 1\nwlan0: 5 5\n veth0: 1 1\n  br-eth0: 1\n", false},
      {"no lines at all", "", false},
      {"a VLAN of eth1", "    lo: 1 1\neth1.100: 5 5\n", true},
      {"eth0", "    lo: 1 1\n  eth0: 99 9 0 0 0 0 0 0 99 9\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbSuppDetails::ResetInterfaceFlag();
    const std::string path = m_dir.Join("dev");
    WriteText(path, header + c.body);
    SmbSuppDetails::SetNetDevPath(path);
    EXPECT_EQ(LinuxEx::HasNetworkInterfaces(), c.found);
  }
  // Once seen, the answer stays without reading the list again.
  SmbSuppDetails::SetNetDevPath(m_dir.Join("missing"));
  EXPECT_TRUE(LinuxEx::HasNetworkInterfaces());
  SmbSuppDetails::ResetInterfaceFlag();
  EXPECT_FALSE(LinuxEx::HasNetworkInterfaces());
}

TEST_F(NameServices, AddressLiteralsRunNoProgram) {
  for (const char* literal : {"10.1.2.3", "fe80::1", "::ffff:192.0.2.7"}) {
    std::string address = "before";
    EXPECT_TRUE(LinuxEx::GetIpByName(literal, address));
    EXPECT_EQ(address, literal);
  }
  EXPECT_EQ(Record(), "");

  // Look-ups that miss the hosts file must not leave the machine.
  EXPECT_TRUE(Testing::InIsolatedNetwork([&] {
    // A name the resolver does not know goes to the program, whose first
    // field is the address.
    setenv("KSAMBA_PROBE_RESOLVE", "10.9.8.7 KSPROBE TESTWG M", 1);
    std::string address;
    EXPECT_TRUE(LinuxEx::GetIpByName("ksprobe-unknown.invalid", address));
    EXPECT_EQ(address, "10.9.8.7");
    EXPECT_EQ(Record(), "{\"argv\": [\"resolve\", \"ksprobe-unknown.invalid\"], \"stdin\": \"\"}\n");
    unsetenv("KSAMBA_PROBE_RESOLVE");
    address = "kept";
    EXPECT_FALSE(LinuxEx::GetIpByName("ksprobe-unknown.invalid", address));
    EXPECT_EQ(address, "kept");

    std::string name;
    LinuxEx::GetNameByIp("192.0.2.123", name);
    EXPECT_EQ(name, "192.0.2.123");
    LinuxEx::GetNameByIp("not an address", name);
    EXPECT_EQ(name, "not an address");
    LinuxEx::GetNameByIp("127.0.0.1", name);
    EXPECT_FALSE(name.empty());
  }));
}

TEST_F(NameServices, DomainsFromResolvConfAndTheHostName) {
  ASSERT_TRUE(SetHostName("box.example.test"));
  std::string self;
  LinuxEx::GetSelfHostName(self);
  EXPECT_EQ(self, "box.example.test");

  struct Case {
    const char* what;
    const char* host;
    std::string conf;
    std::vector<std::string> servers;
    std::vector<std::string> domains;
  };
  const Case cases[] = {
      {"two domain lines", "box.example.test",
       "# comment\nnameserver 192.0.2.1\ndomain first.test\nsearch a.test b.test\n"
       "nameserver 192.0.2.2\ndomain second.test\n",
       {"192.0.2.1", "192.0.2.2"},
       {"second.test"}},
      {"no domain, dotted host name", "box.example.test", "nameserver 192.0.2.1\n",
       {"192.0.2.1"}, {"example.test"}},
      {"no domain, no dot", "box", "nameserver 192.0.2.1\n", {"192.0.2.1"}, {}},
      {"a line longer than a piece", "box",
       "domain " + std::string(1100, 'd') + "\nnameserver 192.0.2.9\n", {"192.0.2.9"},
       {std::string(1016, 'd')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetHostName(c.host));
    const std::string path = m_dir.Join("resolv.conf");
    WriteText(path, c.conf);
    SmbSuppDetails::SetResolvConfPath(path);
    std::vector<std::string> servers{"stale"}, domains{"stale"};
    SmbSuppDetails::QueryDnsInfo(servers, domains);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(domains, c.domains);
    SmbSuppDetails::QueryDnsServers(servers);
    EXPECT_EQ(servers, c.servers);
    SmbSuppDetails::QueryDnsDomains(domains);
    EXPECT_EQ(domains, c.domains);
  }

  // Without a domain there is nothing to ask in the place of WINS servers.
  std::vector<std::string> wins{"stale"};
  SmbSuppDetails::QueryWinsServers(wins);
  EXPECT_TRUE(wins.empty());
  WriteText(m_dir.Join("resolv.conf"), "domain 192.0.2.44\n");
  SmbSuppDetails::QueryWinsServers(wins);
  EXPECT_EQ(wins, std::vector<std::string>{"192.0.2.44"});

  // A missing file: no servers, the domain from the host name.
  ASSERT_TRUE(SetHostName("box.example.test"));
  SmbSuppDetails::SetResolvConfPath(m_dir.Join("missing"));
  std::vector<std::string> servers{"stale"}, domains;
  SmbSuppDetails::QueryDnsInfo(servers, domains);
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(domains, std::vector<std::string>{"example.test"});
}

TEST_F(NameServices, PopupsGoToResolvedHostsOnly) {
  ASSERT_TRUE(SetHostName("my \"box\" x"));
  const std::u16string target16 = u"a \"b\" c'd";
  const std::basic_string<unsigned short> target(target16.begin(), target16.end());
  const std::basic_string<unsigned short> message = Common::Utf8ToWString("hello; $(rm -rf /) ünï");

  // Nothing resolves the name: only the lookup runs, no message is sent.
  EXPECT_FALSE(LinuxEx::SendWinPopup(target, message));
  EXPECT_EQ(Record(), "{\"argv\": [\"resolve\", \"a \\\"b\\\" c'd\"], \"stdin\": \"\"}\n");

  // Each name reaches the program as one argument, unchanged.
  unlink(m_record.c_str());
  setenv("KSAMBA_PROBE_RESOLVE", "10.9.8.7 AB TESTWG -", 1);
  EXPECT_TRUE(LinuxEx::SendWinPopup(target, message));
  EXPECT_EQ(Record(),
            "{\"argv\": [\"resolve\", \"a \\\"b\\\" c'd\"], \"stdin\": \"\"}\n"
            "{\"argv\": [\"send\", \"10.9.8.7\", \"a \\\"b\\\" c'd\", \"my \\\"box\\\" x\", \"\"], "
            "\"stdin\": \"hello; $(rm -rf /) \\u00fcn\\u00ef\"}\n");
}

}  // namespace smb_supp_test
