#include "linex/hotplug_supp/hotplug.h"

#include "common/at_unload.h"
#include "common/sync.h"
#include "common/thread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace LinuxEx {

namespace hotplug_cpp { namespace {

constexpr std::size_t kBufferSize = 32768;
// A batch stops when less than this is left for the next datagram.
constexpr std::size_t kMinimumRoom = 4096;
constexpr int kMaxEvents = 64;
constexpr int kBatchWaitMs = 250;

constexpr int kStateRunning = 0;
constexpr int kStateNotCreated = 1;
constexpr int kStateFailed = 2;
constexpr int kStateDestroyed = 3;

struct HotplugCallbackEntry {
  HotplugCallback callback;
  void* data;
};

class HotplugNotifier {
 public:
  HotplugNotifier(HotplugSource& source, std::string raidPath) : m_source(source), m_raidPath(std::move(raidPath)) {}
  ~HotplugNotifier();
  HotplugNotifier(const HotplugNotifier&) = delete;
  HotplugNotifier& operator=(const HotplugNotifier&) = delete;

  bool Initialize();
  void Add(HotplugCallback callback, void* data) {
    Common::ScopedLock<Mutex> lock(m_mutex);
    m_callbacks.push_back({callback, data});
  }
  void Remove(HotplugCallback callback) {
    Common::ScopedLock<Mutex> lock(m_mutex);
    std::erase_if(m_callbacks, [&](const HotplugCallbackEntry& e) { return e.callback == callback; });
  }

 private:
  static unsigned int NotificationThreadStub(void* self) {
    static_cast<HotplugNotifier*>(self)->NotificationThreadFunction();
    return 0;
  }
  void NotificationThreadFunction();
  void AcceptHotplugNotification();
  void AcceptMDRaidNotification();
  void Deliver(const LinuxKernelHotplugMessage* events);

  HotplugSource& m_source;
  std::string m_raidPath;
  Mutex m_mutex;  // held while callbacks run
  std::vector<HotplugCallbackEntry> m_callbacks;
  std::unique_ptr<Common::Thread> m_thread;
  int m_socket = -1;
  int m_raid = -1;
  int m_wake[2] = {-1, -1};
  // Used by the listener thread alone; one byte past the datagrams stays
  // free for the NUL that ends the last one.
  char m_buffer[kBufferSize + 1];
  LinuxKernelHotplugMessage m_events[kMaxEvents + 1];
};

HotplugNotifier::~HotplugNotifier() {
  if (m_thread) {
    const unsigned int zero = 0;
    ssize_t written;
    do {
      written = write(m_wake[1], &zero, sizeof zero);
    } while (written < 0 && errno == EINTR);
    m_thread->Wait();
    m_thread.reset();
  }
  if (m_wake[0] >= 0) close(m_wake[0]);
  if (m_wake[1] >= 0) close(m_wake[1]);
  if (m_socket >= 0) m_source.Close(m_socket);
  if (m_raid >= 0) m_source.Close(m_raid);
}

bool HotplugNotifier::Initialize() {
  if (pipe2(m_wake, O_CLOEXEC) != 0) {
    m_wake[0] = m_wake[1] = -1;
    return false;
  }
  m_socket = m_source.OpenEventSocket();
  if (m_socket < 0) return false;
  m_raid = m_source.OpenRaidStatus(m_raidPath);
  m_thread = std::make_unique<Common::Thread>(&NotificationThreadStub, this);
  if (m_thread->GetId() == 0) {
    m_thread.reset();
    return false;
  }
  return true;
}

void HotplugNotifier::NotificationThreadFunction() {
  pollfd fds[3] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {m_raid, m_source.RaidStatusEvents(), 0}};
  const nfds_t count = m_raid >= 0 ? 3 : 2;
  for (;;) {
    for (auto& fd : fds) fd.revents = 0;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // An error (a receive queue that overflowed) is cleared by the next
    // receive; a socket that hung up is not watched any more.
    if (fds[0].revents & (POLLIN | POLLERR)) AcceptHotplugNotification();
    if (fds[0].revents & (POLLHUP | POLLNVAL)) fds[0].fd = -1;
    if (count == 3) {
      if (fds[2].revents & (fds[2].events | POLLERR)) AcceptMDRaidNotification();
      if (fds[2].revents & (POLLHUP | POLLNVAL)) fds[2].fd = -1;
    }
  }
}

void HotplugNotifier::AcceptHotplugNotification() {
  std::size_t position = 0;
  int n = 0;
  while (kBufferSize - position >= kMinimumRoom) {
    const std::size_t room = kBufferSize - position;
    char* datagram = m_buffer + position;
    unsigned int sender = ~0u;
    const ssize_t got = m_source.Receive(m_socket, datagram, room, sender);
    // Only the kernel's own whole datagrams count: a local process may
    // send to the group too, and the udev daemon re-broadcasts the
    // kernel's events with its own prefix. Every field the kernel sends
    // ends in NUL, so a datagram that does not was cut or forged.
    if (got > 4 && static_cast<std::size_t>(got) < room && sender == 0 &&
        std::memcmp(datagram, "udev-", 5) != 0 && datagram[got - 1] == '\0') {
      datagram[got] = '\0';
      InitHotplugMessageViaNetlinkRawBuffer(m_events[n], datagram, static_cast<std::size_t>(got));
      position += static_cast<std::size_t>(got) + 1;
      ++n;
    }
    if (n >= kMaxEvents) break;
    pollfd again = {m_socket, POLLIN, 0};
    int ready;
    do {
      ready = poll(&again, 1, kBatchWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(again.revents & (POLLIN | POLLERR))) break;
  }
  if (n == 0) return;
  m_events[n] = LinuxKernelHotplugMessage{};
  Deliver(m_events);
}

void HotplugNotifier::AcceptMDRaidNotification() {
  m_source.RearmRaidStatus(m_raid);
  LinuxKernelHotplugMessage events[2];
  events[0].action = "add";
  events[0].devpath = "/proc/mdstat";
  events[0].devtype = "disk";
  events[0].major = "0";
  events[0].minor = "0";
  events[0].subsystem = "block";
  Deliver(events);
}

void HotplugNotifier::Deliver(const LinuxKernelHotplugMessage* events) {
  Common::ScopedLock<Mutex> lock(m_mutex);
  // A callback may register or remove on this thread (the mutex is
  // recursive): the delivery walks the list as it was.
  const std::vector<HotplugCallbackEntry> callbacks = m_callbacks;
  for (const auto& entry : callbacks) entry.callback(events, entry.data);
}

// --- the singleton -----------------------------------------------------------

Common::StaticMutex g_mutex;
int g_state = kStateNotCreated;
HotplugNotifier* g_notifier = nullptr;
HotplugSource* g_installed = nullptr;
bool g_exitRegistered = false;

std::string& RaidStatusPath() {
  static std::string* path = new std::string("/proc/mdstat");  // read at exit too
  return *path;
}

HotplugSource& Source() {
  static HotplugSource* kernel = new HotplugSource;
  return g_installed ? *g_installed : *kernel;
}

void AtExit() { DestroyHotplugNotifier(); }

} }  // namespace hotplug_cpp

int HotplugSource::OpenEventSocket() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Port id 0 lets the kernel pick one: the process id may already be
  // taken by another socket of this process.
  address.nl_pid = 0;
  address.nl_groups = 0xFFFFFFFFu;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ssize_t HotplugSource::Receive(int fd, void* buffer, std::size_t length, unsigned int& sender) {
  sockaddr_nl address{};
  socklen_t size = sizeof address;
  const ssize_t got =
      recvfrom(fd, buffer, length, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&address), &size);
  if (got < 0) return -1;
  sender = size >= sizeof address && address.nl_family == AF_NETLINK ? address.nl_pid : ~0u;
  return got;
}

int HotplugSource::OpenRaidStatus(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

short HotplugSource::RaidStatusEvents() { return POLLPRI; }

void HotplugSource::RearmRaidStatus(int fd) {
  char byte;
  (void)!read(fd, &byte, 1);
  lseek(fd, 0, SEEK_SET);
}

void HotplugSource::Close(int fd) { close(fd); }

bool RegisterHotplugCallback(HotplugCallback callback, void* data) {
  Common::ScopedLock<Common::StaticMutex> lock(hotplug_cpp::g_mutex);
  if (hotplug_cpp::g_state == hotplug_cpp::kStateNotCreated) {
    hotplug_cpp::g_notifier = new hotplug_cpp::HotplugNotifier(hotplug_cpp::Source(), hotplug_cpp::RaidStatusPath());
    hotplug_cpp::g_state = hotplug_cpp::g_notifier->Initialize() ? hotplug_cpp::kStateRunning : hotplug_cpp::kStateFailed;
    if (!hotplug_cpp::g_exitRegistered) {
      hotplug_cpp::g_exitRegistered = true;
      Common::AtUnload(&hotplug_cpp::AtExit);
    }
  }
  if (hotplug_cpp::g_state != hotplug_cpp::kStateRunning) return false;
  hotplug_cpp::g_notifier->Add(callback, data);
  return true;
}

void UnregisterHotplugCallback(HotplugCallback callback) {
  Common::ScopedLock<Common::StaticMutex> lock(hotplug_cpp::g_mutex);
  if (hotplug_cpp::g_state == hotplug_cpp::kStateRunning) hotplug_cpp::g_notifier->Remove(callback);
}

void SetHotplugRaidStatusPath(const std::string& path) {
  Common::ScopedLock<Common::StaticMutex> lock(hotplug_cpp::g_mutex);
  hotplug_cpp::RaidStatusPath() = path;
}

void DestroyHotplugNotifier() {
  Common::ScopedLock<Common::StaticMutex> lock(hotplug_cpp::g_mutex);
  if (hotplug_cpp::g_state != hotplug_cpp::kStateNotCreated) {
    delete hotplug_cpp::g_notifier;
    hotplug_cpp::g_notifier = nullptr;
  }
  hotplug_cpp::g_state = hotplug_cpp::kStateDestroyed;
}

void ResetHotplugForTesting(HotplugSource* source) {
  Common::ScopedLock<Common::StaticMutex> lock(hotplug_cpp::g_mutex);
  delete hotplug_cpp::g_notifier;
  hotplug_cpp::g_notifier = nullptr;
  hotplug_cpp::g_state = hotplug_cpp::kStateNotCreated;
  hotplug_cpp::g_installed = source;
}

}  // namespace LinuxEx

const char* GetTokenValue(const char* buffer, std::size_t length, const char* token) {
  if (!buffer || !token || length == 0 || buffer[length - 1] != '\0') return nullptr;
  const std::size_t size = std::strlen(token);
  for (std::size_t field = 0; field < length;) {
    const std::size_t rest = length - field;
    if (rest > size && std::memcmp(buffer + field, token, size) == 0) return buffer + field + size;
    const void* end = std::memchr(buffer + field, '\0', rest);
    field = static_cast<std::size_t>(static_cast<const char*>(end) - buffer) + 1;
  }
  return nullptr;
}

void InitHotplugMessageViaNetlinkRawBuffer(LinuxKernelHotplugMessage& message, const char* buffer,
                                           std::size_t length) {
  message = LinuxKernelHotplugMessage{};
  message.action = GetTokenValue(buffer, length, "ACTION=");
  message.devpath = GetTokenValue(buffer, length, "DEVPATH=");
  message.devtype = GetTokenValue(buffer, length, "DEVTYPE=");
  message.major = GetTokenValue(buffer, length, "MAJOR=");
  message.minor = GetTokenValue(buffer, length, "MINOR=");
  message.subsystem = GetTokenValue(buffer, length, "SUBSYSTEM=");
}

void InitHotplugMessageViaEnvironment(LinuxKernelHotplugMessage& message) {
  message = LinuxKernelHotplugMessage{};
  message.action = std::getenv("ACTION");
  message.devpath = std::getenv("DEVPATH");
  message.devtype = std::getenv("DEVTYPE");
  message.major = std::getenv("MAJOR");
  message.minor = std::getenv("MINOR");
  message.subsystem = std::getenv("SUBSYSTEM");
}

namespace hotplug_cpp { namespace {

// A whole decimal number of 32 bits: digits only, at least one.
bool ParseNumber(const char* text, std::uint32_t& value) {
  if (!text || !*text) return false;
  std::uint64_t number = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<unsigned>(*p - '0');
    if (number > 0xFFFFFFFFull) return false;
  }
  value = static_cast<std::uint32_t>(number);
  return true;
}

} }  // namespace hotplug_cpp

bool ConvertHotplugMessageToQuilletAPIMessage(const LinuxKernelHotplugMessage* message, snap_message* record) {
  if (!record || !message || !message->action || !message->devpath || !message->major || !message->minor ||
      !message->subsystem)
    return false;
  if (std::strcmp(message->subsystem, "block") != 0 && std::strcmp(message->subsystem, "cdrom") != 0 &&
      std::strcmp(message->subsystem, "floppy") != 0)
    return false;
  const bool partition = message->devtype && std::strcmp(message->devtype, "partition") == 0;
  std::uint32_t type = 0;
  if (std::strcmp(message->action, "add") == 0)
    type = partition ? SnapMessage::kVolumeArrived : SnapMessage::kDiskArrived;
  else if (std::strcmp(message->action, "remove") == 0)
    type = partition ? SnapMessage::kVolumeRemoved : SnapMessage::kDiskRemoved;
  else if (std::strcmp(message->action, "change") == 0)
    type = partition ? SnapMessage::kVolumeChangedRaw : SnapMessage::kDiskChangedRaw;
  else
    return false;
  std::uint32_t major = 0, minor = 0;
  if (!hotplug_cpp::ParseNumber(message->major, major) || !hotplug_cpp::ParseNumber(message->minor, minor)) return false;
  *record = snap_message{};
  record->type = type;
  record->major = major;
  record->minor = minor;
  return true;
}
