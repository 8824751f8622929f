#pragma once

// An in-process stand-in of the snapshot kernel module for the device-map
// tests: installed as the module channel for its lifetime. It answers the
// device-information request from a table the test gives, takes full and
// fast locks (each can be refused), opens lock sessions on descriptors of
// its own (real ones, over /dev/null, so a test can watch /proc/self/fd),
// keeps the notification records written to it with a pending count, and
// logs every request.
//
// Its snapshot side: with `sharedSize` set, every descriptor it opens is a
// memfd of that size, so a session's shared area is mapped through the
// session descriptor as with the module. The session snapshots `origin` (a
// file or loop device); WriteOrigin changes it the way the module sees a
// write to the origin, first keeping the old contents of selected blocks in
// the stand-in's cache (copy-on-write). SNAP_READ gives kept blocks or live
// ones, SNAP_READ_CACHE hands kept runs out (they leave the cache), and the
// ext bitmap requests answer from switches.

#include "linex/dsk_supp/module_channel.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <sys/mman.h>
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

struct SnapReadRecord {
  unsigned long long firstBlock;
  unsigned int blocks;
  unsigned int options;
};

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
    int fd = -1;
    if (sharedSize) {
      fd = memfd_create("snapctl", MFD_CLOEXEC);
      if (fd >= 0 && ftruncate(fd, sharedSize) != 0) {
        ::close(fd);
        fd = -1;
      }
    } else {
      fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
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
    if (argument && number != dsk_supp::SnapRequest::kMsgPending && !IsSessionRequest(number)) {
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
        return SessionRequest(fd, number, argument);
    }
  }

  // A run of old blocks the module keeps for the snapshot.
  struct Run {
    unsigned long long firstBlock;
    std::vector<unsigned char> data;  // whole blocks
  };

  // A write to the origin while the snapshot is in force: old contents of
  // selected blocks not kept yet are kept first, as one run.
  void WriteOrigin(unsigned long long offset, const void* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = ::open(origin.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || length == 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const unsigned long long first = offset / blockSize, last = (offset + length - 1) / blockSize;
    Run run{~0ull, {}};
    for (unsigned long long b = first; b <= last; ++b) {
      const bool selected = b < bitmapBits && (bitmap[b / 8] & (1u << (b % 8)));
      if (!selected || kept.count(b) || given.count(b)) continue;
      std::vector<unsigned char> old(blockSize);
      if (::pread(fd, old.data(), blockSize, static_cast<off_t>(b * blockSize)) < 0) continue;
      kept[b] = old;
      if (run.firstBlock == ~0ull || run.firstBlock + run.data.size() / blockSize != b) {
        if (run.firstBlock != ~0ull) runs.push_back(run);
        run = Run{b, {}};
      }
      run.data.insert(run.data.end(), old.begin(), old.end());
      changed.push_back(b);
    }
    if (run.firstBlock != ~0ull) runs.push_back(run);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (::pwrite(fd, bytes, length, static_cast<off_t>(offset)) < 0) writeFailures++;
    ::fsync(fd);
    ::close(fd);
  }
  // Queues a run of the test's own (for overlapping runs).
  void QueueRun(unsigned long long firstBlock, const std::vector<unsigned char>& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    runs.push_back(Run{firstBlock, data});
  }
  std::size_t RunsWaiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return runs.size();
  }
  std::vector<SnapReadRecord> Reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return reads;
  }

  // The snapshot side's switches and tables.
  unsigned int sharedSize = 0;   // 0: descriptors are /dev/null
  unsigned int blockSize = 4096; // bytes
  std::string origin;
  bool refuseSessionInfo = false;
  unsigned long long backlog = 0;
  int ext2Errno = 0;  // 0: the request is known and succeeds
  int ext4Errno = 0;
  bool refuseBlockDevice = false;

  // What the snapshot side saw.
  unsigned long long bitmapBits = 0;
  std::vector<unsigned char> bitmap;
  std::size_t bitmapsSet = 0;
  std::vector<std::pair<unsigned int, unsigned int>> veids;
  std::vector<dsk_supp::SnapExt4Group> ext4Groups;
  dsk_supp::SnapExt2Bitmap ext2Record{};
  std::size_t ext2Requests = 0, ext4Requests = 0;
  int blockDeviceFd = -1;
  std::size_t writeFailures = 0;
  std::vector<std::pair<unsigned long long, unsigned long long>> freed;  // first block, blocks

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
  static bool IsSessionRequest(unsigned long number) {
    namespace R = dsk_supp::SnapRequest;
    return number == R::kSetBitmap || number == R::kNextChanged || number == R::kRead || number == R::kFreeRange ||
           number == R::kReadCache || number == R::kMakeBlockDevice || number == R::kExt2Bitmap ||
           number == R::kExt4Bitmap || number == R::kSetVeid || number == R::kSessionInfo || number == R::kRegisterFd;
  }

  static bool AllZero(const void* record, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
  }

  // Called with m_mutex held.
  int SessionRequest(int fd, unsigned long number, void* argument) {
    namespace R = dsk_supp::SnapRequest;
    switch (number) {
      case R::kSessionInfo: {
        if (refuseSessionInfo) return Fail(EINVAL);
        auto* request = static_cast<dsk_supp::SnapBuffer*>(argument);
        if (!request->buffer || request->length < dsk_supp::kSessionInfoLength) return Fail(EINVAL);
        std::memcpy(request->buffer + dsk_supp::kSessionInfoBlockSizeAt, &blockSize, 4);
        std::memcpy(request->buffer + dsk_supp::kSessionInfoSharedSizeAt, &sharedSize, 4);
        return 0;
      }
      case R::kRegisterFd:
        return 0;
      case R::kSetVeid: {
        auto* request = static_cast<dsk_supp::SnapSetVeid*>(argument);
        veids.emplace_back(request->one, request->veid);
        return 0;
      }
      case R::kSetBitmap: {
        if (!sessions.count(fd)) return Fail(EINVAL);
        auto* request = static_cast<dsk_supp::SnapSetBitmap*>(argument);
        bitmapBits = request->bits;
        // No bitmap keeps the whole extent.
        if (request->bitmap)
          bitmap.assign(request->bitmap, request->bitmap + (request->bits + 7) / 8);
        else
          bitmap.assign((request->bits + 7) / 8, 0xFF);
        ++bitmapsSet;
        return 0;
      }
      case R::kRead: {
        auto* request = static_cast<dsk_supp::SnapRead*>(argument);
        reads.push_back(SnapReadRecord{request->firstBlock, request->blocks, request->options});
        if (static_cast<unsigned long long>(request->blocks) * blockSize > sharedSize) return Fail(EINVAL);
        const int origin_fd = ::open(origin.c_str(), O_RDONLY | O_CLOEXEC);
        if (origin_fd < 0) return Fail(EIO);
        auto* out = static_cast<unsigned char*>(request->shared);
        for (unsigned int i = 0; i < request->blocks; ++i) {
          const unsigned long long b = request->firstBlock + i;
          auto it = kept.find(b);
          if (it != kept.end()) {
            std::memcpy(out + static_cast<std::size_t>(i) * blockSize, it->second.data(), blockSize);
          } else {
            std::memset(out + static_cast<std::size_t>(i) * blockSize, 0, blockSize);
            if (::pread(origin_fd, out + static_cast<std::size_t>(i) * blockSize, blockSize,
                        static_cast<off_t>(b * blockSize)) < 0) {
              ::close(origin_fd);
              return Fail(EIO);
            }
          }
        }
        ::close(origin_fd);
        request->backlog = backlog;
        return 0;
      }
      case R::kFreeRange: {
        const auto* request = static_cast<const dsk_supp::SnapFreeRange*>(argument);
        freed.emplace_back(request->firstBlock, request->blocks);
        return 0;
      }
      case R::kReadCache: {
        auto* request = static_cast<dsk_supp::SnapBuffer*>(argument);
        auto* run = reinterpret_cast<dsk_supp::SnapCacheRun*>(request->buffer);
        run->firstBlock = ~0ull;
        run->blocks = 0;
        if (runs.empty()) return 0;
        Run& next = runs.front();
        const std::size_t fit = std::min<std::size_t>(next.data.size(), run->bufferLength / blockSize * blockSize);
        if (fit == 0) return Fail(EINVAL);
        std::memcpy(run->buffer, next.data.data(), fit);
        run->firstBlock = next.firstBlock;
        run->blocks = static_cast<unsigned int>(fit / blockSize);
        for (unsigned int i = 0; i < run->blocks; ++i) {
          kept.erase(next.firstBlock + i);
          given.insert(next.firstBlock + i);
        }
        if (fit == next.data.size()) {
          runs.pop_front();
        } else {
          next.data.erase(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(fit));
          next.firstBlock += fit / blockSize;
        }
        return 0;
      }
      case R::kNextChanged: {
        auto* request = static_cast<dsk_supp::SnapNextChanged*>(argument);
        *request->next = changed.empty() ? ~0ull : changed.front();
        if (!changed.empty()) changed.pop_front();
        return 0;
      }
      case R::kMakeBlockDevice: {
        auto* request = static_cast<dsk_supp::SnapMakeBlockDevice*>(argument);
        if (refuseBlockDevice) return Fail(ENODEV);
        blockDeviceFd = request->cacheFd;
        request->major = 252;
        request->minor = 7;
        return 0;
      }
      case R::kExt2Bitmap: {
        ++ext2Requests;
        std::memcpy(&ext2Record, argument, sizeof(ext2Record));
        if (ext2Errno) return Fail(ext2Errno);
        if (AllZero(argument, sizeof(dsk_supp::SnapExt2Bitmap))) return Fail(EINVAL);
        return 0;
      }
      case R::kExt4Bitmap: {
        ++ext4Requests;
        auto* request = static_cast<dsk_supp::SnapExt4Bitmap*>(argument);
        std::memcpy(&ext2Record, &request->common, sizeof(ext2Record));
        if (ext4Errno) return Fail(ext4Errno);
        if (AllZero(argument, sizeof(dsk_supp::SnapExt4Bitmap))) return Fail(EINVAL);
        ext4Groups.assign(request->groups, request->groups + request->common.groupCount);
        return 0;
      }
      default:
        return Fail(ENOTTY);
    }
  }

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  mutable std::mutex m_mutex;
  std::set<int> m_open;
  std::map<unsigned long long, std::vector<unsigned char>> kept;
  std::set<unsigned long long> given;  // handed out through SNAP_READ_CACHE
  std::deque<Run> runs;
  std::deque<unsigned long long> changed;
  std::vector<SnapReadRecord> reads;
};

}  // namespace Testing
