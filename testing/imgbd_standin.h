#pragma once

// An in-process stand-in of the block-device module for the tests of the
// engine's block-device server: installed as the module channel for its
// lifetime. A socketpair of sequenced packets carries the 20-byte request
// records and a memfd is the control device's shared data area (one
// stretch per unit). A thread of its own plays the kernel side: it sends
// each request the test submits, waits for the answer, checks that the
// answer echoes the request (bit 31 aside) and hands it back. It keeps the
// device size and the description the server asked for, and the test gives
// it the "/proc/devices" text, the device directory and the module loader's
// behaviour, and can make each step of the exchange fail.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "file/unix/unix_native_mnt/imgbd_channel.h"

namespace Testing {

class ImgbdStandin : public UnixNativeMountDetail::ImgbdChannel {
 public:
  using Record = UnixNativeMountDetail::ImgbdRecord;

  struct Answer {
    bool answered = false;  // false: no answer within the time limit
    bool echoed = false;    // every field as sent, bit 31 aside
    bool failed = false;    // bit 31
    Record record{};
  };

  // Settings the test may change before the server is built.
  // The numbers are of the ranges kept for local use, so that no device of
  // the machine answers on the nodes the server makes.
  std::string devices = "Character devices:\n  1 mem\n 10 misc\n 61 imgbdctl\n\nBlock devices:\n  7 loop\n 60 imgbd\n";
  // When not empty, the devices text after the first module load.
  std::string devicesAfterLoad;
  bool failOpenDevices = false;
  bool failOpenControl = false;
  bool failSetSize = false;
  bool failDescribe = false;
  bool failMap = false;
  unsigned int blockMajor = 60;
  unsigned int unit = 1;
  int areaLength = 128 * 1024;

  // Filled in by the server's calls.
  std::vector<std::string> loads;
  std::vector<std::string> openedNodes;
  unsigned int devicesOpened = 0;
  unsigned long long deviceUnits = 0;
  bool sizeSet = false;
  bool described = false;
  unsigned long long mapOffset = 0;
  int liveMaps = 0;

  ImgbdStandin(const std::string& deviceDir, unsigned int unitNumber = 1, int area = 128 * 1024)
      : unit(unitNumber), areaLength(area), m_deviceDir(deviceDir) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    m_kernelEnd = pair[0];
    m_userEnd = pair[1];
    m_memfd = ::memfd_create("imgbd-standin", MFD_CLOEXEC);
    const unsigned long long total = static_cast<unsigned long long>(area) * unit;
    if (m_memfd < 0 || ::ftruncate(m_memfd, static_cast<off_t>(total)) != 0) throw std::runtime_error("memfd");
    m_area = static_cast<unsigned char*>(::mmap(nullptr, static_cast<std::size_t>(area), PROT_READ | PROT_WRITE,
                                                MAP_SHARED, m_memfd, static_cast<off_t>(AreaOffset())));
    if (m_area == MAP_FAILED) throw std::runtime_error("mmap");
    UnixNativeMountDetail::SetImgbdChannel(this);
    m_kernel = std::thread([this] { KernelSide(); });
  }

  ~ImgbdStandin() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_kernel.join();
    UnixNativeMountDetail::SetImgbdChannel(nullptr);
    ::munmap(m_area, static_cast<std::size_t>(areaLength));
    ::close(m_memfd);
    ::close(m_userEnd);
    if (m_kernelEnd >= 0) ::close(m_kernelEnd);
  }

  ImgbdStandin(const ImgbdStandin&) = delete;
  ImgbdStandin& operator=(const ImgbdStandin&) = delete;

  // The unit's stretch of the data area, in 64 bits.
  unsigned long long AreaOffset() const { return static_cast<unsigned long long>(areaLength) * (unit - 1ull); }
  // The kernel side's view of the data area.
  unsigned char* Area() { return m_area; }

  // Sends one request as the kernel would and waits for its answer (10 s at
  // most; after one request without answer, later ones are not sent). A write
  // request's data is placed in the area first; a read's answer is in
  // Area() afterwards.
  Answer Request(unsigned int command, unsigned long long sector, unsigned int length,
                 const std::vector<unsigned char>& data = {}, unsigned int tag = 0x5A5A0000u) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!data.empty()) std::memcpy(m_area, data.data(), std::min<std::size_t>(data.size(), areaLength));
    Job job;
    job.request = Record{command, tag, sector, length};
    m_jobs.push_back(&job);
    m_wake.notify_all();
    m_done.wait(lock, [&] { return job.finished; });
    return job.answer;
  }

  // The kernel side hangs up: the server's next read finds the channel
  // closed.
  void Hangup() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ::shutdown(m_kernelEnd, SHUT_RDWR);
  }

  // Records the server sent without a request (its stop record), read
  // without waiting.
  unsigned int DrainUnsolicited() {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned int count = 0;
    unsigned char wire[UnixNativeMountDetail::kImgbdRecordLength];
    while (::recv(m_kernelEnd, wire, sizeof wire, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof wire)) ++count;
    return count;
  }

  // The channel.
  FILE* OpenDevices() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++devicesOpened;
    if (failOpenDevices) {
      errno = EACCES;
      return nullptr;
    }
    m_devicesText = devices;
    return ::fmemopen(m_devicesText.data(), m_devicesText.size(), "r");
  }
  int LoadModule(const std::string& name) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    loads.push_back(name);
    if (!devicesAfterLoad.empty()) devices = devicesAfterLoad;
    return 0;
  }
  std::string DeviceDir() override { return m_deviceDir; }
  int OpenControl(const std::string& node) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    openedNodes.push_back(node);
    if (failOpenControl) {
      errno = ENXIO;
      return -1;
    }
    return ::fcntl(m_userEnd, F_DUPFD_CLOEXEC, 0);
  }
  int Ioctl(int /*fd*/, unsigned long request, void* argument) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request == UnixNativeMountDetail::ImgbdRequest::kSetSize) {
      if (failSetSize) return Fail(EIO);
      deviceUnits = static_cast<UnixNativeMountDetail::ImgbdSize*>(argument)->units;
      sizeSet = true;
      return 0;
    }
    if (request == UnixNativeMountDetail::ImgbdRequest::kDescribe) {
      if (failDescribe) return Fail(EIO);
      auto* describe = static_cast<UnixNativeMountDetail::ImgbdDescribe*>(argument);
      if (describe->length != UnixNativeMountDetail::kImgbdDescriptionLength) return Fail(EINVAL);
      auto* out = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(describe->buffer));
      std::memset(out, 0xEE, UnixNativeMountDetail::kImgbdDescriptionLength);
      Common::StoreLE32(out + UnixNativeMountDetail::kImgbdDescriptionMajorAt, blockMajor);
      Common::StoreLE32(out + UnixNativeMountDetail::kImgbdDescriptionUnitAt, unit);
      Common::StoreLE32(out + UnixNativeMountDetail::kImgbdDescriptionAreaAt, static_cast<unsigned int>(areaLength));
      described = true;
      return 0;
    }
    return Fail(ENOTTY);
  }
  ssize_t ReadRecord(int fd, void* record, std::size_t length) override { return ::read(fd, record, length); }
  ssize_t WriteRecord(int fd, const void* record, std::size_t length) override {
    return ::send(fd, record, length, MSG_NOSIGNAL);
  }
  void* Map(int /*fd*/, std::size_t length, unsigned long long offset) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    mapOffset = offset;
    if (failMap) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    void* area = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_memfd, static_cast<off_t>(offset));
    if (area != MAP_FAILED) ++liveMaps;
    return area;
  }
  int Unmap(void* area, std::size_t length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    --liveMaps;
    return ::munmap(area, length);
  }

 private:
  struct Job {
    Record request{};
    Answer answer;
    bool finished = false;
  };

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  void KernelSide() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
      if (m_stop) return;
      Job* job = m_jobs.front();
      m_jobs.pop_front();
      const int fd = m_kernelEnd;
      const bool silent = m_silent;
      lock.unlock();
      if (!silent) job->answer = Exchange(fd, job->request);
      lock.lock();
      // A server that left one request unanswered answers none later:
      // the test need not wait for each.
      if (!job->answer.answered) m_silent = true;
      job->finished = true;
      m_done.notify_all();
    }
  }

  static Answer Exchange(int fd, const Record& request) {
    Answer answer;
    unsigned char wire[UnixNativeMountDetail::kImgbdRecordLength];
    UnixNativeMountDetail::ImgbdEncode(request, wire);
    if (::send(fd, wire, sizeof wire, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof wire)) return answer;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return answer;
    if (::recv(fd, wire, sizeof wire, 0) != static_cast<ssize_t>(sizeof wire)) return answer;
    answer.answered = true;
    UnixNativeMountDetail::ImgbdDecode(wire, answer.record);
    answer.failed = (answer.record.command & UnixNativeMountDetail::kImgbdFailed) != 0;
    answer.echoed = (answer.record.command & ~UnixNativeMountDetail::kImgbdFailed) == request.command &&
                    answer.record.tag == request.tag && answer.record.sector == request.sector &&
                    answer.record.length == request.length;
    return answer;
  }

  std::string m_deviceDir;
  std::string m_devicesText;
  int m_kernelEnd = -1;
  int m_userEnd = -1;
  int m_memfd = -1;
  unsigned char* m_area = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<Job*> m_jobs;
  bool m_stop = false;
  bool m_silent = false;
  std::thread m_kernel;
};

}  // namespace Testing
