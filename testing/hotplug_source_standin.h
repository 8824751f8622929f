#pragma once

// The hot-plug listener's source for tests, installed for its lifetime:
// the event socket is one end of a datagram socket pair, and every
// datagram the test sends to the other end starts with the 4-byte port id
// of the sender it stands for; the RAID status file is a pipe, whose
// readable end signals a change.

#include "linex/hotplug_supp/hotplug.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace Testing {

class HotplugSourceStandin : public LinuxEx::HotplugSource {
 public:
  explicit HotplugSourceStandin(bool watchRaid = true) : m_watchRaid(watchRaid) {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_pair) != 0) m_pair[0] = m_pair[1] = -1;
    if (pipe2(m_raid, O_CLOEXEC) != 0) m_raid[0] = m_raid[1] = -1;
    LinuxEx::ResetHotplugForTesting(this);
  }
  ~HotplugSourceStandin() override {
    LinuxEx::ResetHotplugForTesting(nullptr);
    for (int fd : {m_pair[0], m_pair[1], m_raid[0], m_raid[1]})
      if (fd >= 0) ::close(fd);
  }

  int OpenEventSocket() override { return m_pair[0] >= 0 ? fcntl(m_pair[0], F_DUPFD_CLOEXEC, 0) : -1; }
  ssize_t Receive(int fd, void* buffer, std::size_t length, unsigned int& sender) override {
    unsigned int port = 0;
    iovec parts[2] = {{&port, sizeof port}, {buffer, length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (got < static_cast<ssize_t>(sizeof port)) return -1;
    sender = port;
    return got - static_cast<ssize_t>(sizeof port);
  }
  int OpenRaidStatus(const std::string& path) override {
    raidPath = path;
    return m_watchRaid && m_raid[0] >= 0 ? fcntl(m_raid[0], F_DUPFD_CLOEXEC, 0) : -1;
  }
  short RaidStatusEvents() override { return POLLIN; }
  void RearmRaidStatus(int fd) override {
    char byte;
    (void)!::read(fd, &byte, 1);
  }

  // One datagram of `payload` from the sender `port` (0 is the kernel).
  bool Send(const std::string& payload, unsigned int port = 0) {
    std::string datagram(reinterpret_cast<const char*>(&port), sizeof port);
    datagram += payload;
    return ::send(m_pair[1], datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
  }
  // A uevent as the kernel words it: "action@devpath" and the fields,
  // each ended by NUL.
  static std::string Uevent(const std::string& action, const std::vector<std::string>& fields) {
    std::string text = action + "@/devices/virtual/block/x";
    text.push_back('\0');
    for (const std::string& field : fields) {
      text += field;
      text.push_back('\0');
    }
    return text;
  }
  void SignalRaidChange() { (void)!::write(m_raid[1], "x", 1); }

  std::string raidPath;

 private:
  bool m_watchRaid;
  int m_pair[2] = {-1, -1};
  int m_raid[2] = {-1, -1};
};

}  // namespace Testing
