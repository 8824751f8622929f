#pragma once

// An in-process stand-in of the snapshot kernel module for the device-map
// tests: installed as the module channel for its lifetime. It answers the
// device-information request from a table the test gives, takes full and
// fast locks (each can be refused), opens lock sessions on descriptors of
// its own (real ones, over /dev/null, so a test can watch /proc/self/fd),
// keeps the notification records written to it with a pending count, and
// logs every request.

#include "linex/dsk_supp/module_channel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Testing {

class SnapshotModuleStandin : public dsk_supp::ModuleChannel {
 public:
  struct Extent {
    unsigned long long size = 0;   // sectors
    unsigned long long start = 0;  // sector inside the disk
  };
  struct Request {
    int fd;
    unsigned long number;
    unsigned int major;
    unsigned int minor;
    unsigned int mode;
  };

  SnapshotModuleStandin() { dsk_supp::SetModuleChannel(this); }
  ~SnapshotModuleStandin() override {
    dsk_supp::SetModuleChannel(nullptr);
    for (int fd : m_open) ::close(fd);
  }

  int LoadModule(const std::string& name) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    loadRequests.push_back(name);
    return loaded ? 0 : 1;
  }
  bool ModuleLoaded() override { return loaded; }

  int Open(const std::string& node) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    opened.push_back(node);
    if (refuseOpen) {
      errno = ENXIO;
      return -1;
    }
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) m_open.insert(fd);
    return fd;
  }

  int Close(int fd) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open.erase(fd)) {
      errno = EBADF;
      return -1;
    }
    closed.push_back(fd);
    return ::close(fd);
  }

  ssize_t Write(int fd, const void* record, std::size_t length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open.count(fd)) {
      errno = EBADF;
      return -1;
    }
    if (full) {
      errno = EAGAIN;
      return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(record);
    records.emplace_back(bytes, bytes + length);
    ++pending;
    return static_cast<ssize_t>(length);
  }

  int Ioctl(int fd, unsigned long number, void* argument) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open.count(fd)) {
      errno = EBADF;
      return -1;
    }
    Request logged{fd, number, 0, 0, 0};
    if (argument && number != dsk_supp::SnapRequest::kMsgPending) {
      std::memcpy(&logged.major, argument, 4);
      std::memcpy(&logged.minor, static_cast<unsigned char*>(argument) + 4, 4);
    }
    if (number == dsk_supp::SnapRequest::kSessionOpen) std::memcpy(&logged.mode, static_cast<unsigned char*>(argument) + 8, 4);
    log.push_back(logged);
    const std::pair<unsigned int, unsigned int> device{logged.major, logged.minor};
    switch (number) {
      case dsk_supp::SnapRequest::kDeviceInfo: {
        auto it = devices.find(device);
        if (it == devices.end()) return Fail(ENODEV);
        auto* request = static_cast<dsk_supp::SnapDeviceInfo*>(argument);
        std::memcpy(request->reply + dsk_supp::kDeviceInfoSizeAt, &it->second.size, 8);
        std::memcpy(request->reply + dsk_supp::kDeviceInfoStartAt, &it->second.start, 8);
        return 0;
      }
      case dsk_supp::SnapRequest::kLockFast:
        if (refuseLockFast) return Fail(EBUSY);
        fastLocked.insert(device);
        return 0;
      case dsk_supp::SnapRequest::kUnlockFast:
        return fastLocked.erase(device) ? 0 : Fail(EINVAL);
      case dsk_supp::SnapRequest::kLockFull:
        if (refuseLockFull || fullLocked.count(device)) return Fail(EBUSY);
        fullLocked.insert(device);
        return 0;
      case dsk_supp::SnapRequest::kUnlockFull:
        return fullLocked.erase(device) ? 0 : Fail(EINVAL);
      case dsk_supp::SnapRequest::kSessionOpen:
        if (refuseSessionOpen) return Fail(EBUSY);
        sessions[fd] = device;
        return 0;
      case dsk_supp::SnapRequest::kStart:
        return sessions.count(fd) ? 0 : Fail(EINVAL);
      case dsk_supp::SnapRequest::kRelease:
        return sessions.erase(fd) ? 0 : Fail(EINVAL);
      case dsk_supp::SnapRequest::kMsgPending: {
        // The module drains one record between two questions.
        if (pending > 0) --pending;
        **static_cast<unsigned int**>(argument) = pending;
        return 0;
      }
      default:
        return Fail(ENOTTY);
    }
  }

  // How many requests of `number` reached the module.
  std::size_t Count(unsigned long number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const Request& r : log) n += r.number == number;
    return n;
  }
  bool IsOpen(int fd) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.count(fd) != 0;
  }

  // Switches and tables the test sets before use.
  bool loaded = true;
  bool refuseOpen = false;
  bool refuseLockFast = false;
  bool refuseLockFull = false;
  bool refuseSessionOpen = false;
  bool full = false;
  std::map<std::pair<unsigned int, unsigned int>, Extent> devices;

  // What the module saw.
  std::vector<std::string> loadRequests;
  std::vector<std::string> opened;
  std::vector<int> closed;
  std::vector<Request> log;
  std::vector<std::vector<unsigned char>> records;
  unsigned int pending = 0;
  std::set<std::pair<unsigned int, unsigned int>> fastLocked;
  std::set<std::pair<unsigned int, unsigned int>> fullLocked;
  std::map<int, std::pair<unsigned int, unsigned int>> sessions;

 private:
  static int Fail(int error) {
    errno = error;
    return -1;
  }

  mutable std::mutex m_mutex;
  std::set<int> m_open;
};

}  // namespace Testing
