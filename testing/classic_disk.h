#pragma once

// A classic plain disk over a raw image file, for tests of the classic disk
// model: sector transfers go to the file, chosen sectors can be made to
// fail for chosen operations (a number of times or for good), the device can
// be pulled, and every transfer that reaches the device is logged.
// Header-only, so that the testing library needs nothing of the disk model.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/plain_disk.h"

namespace Testing {

class ClassicImageDisk : public plain_disk {
 public:
  // Code of the scripted failures (the file layer's "read failed").
  static constexpr unsigned int kFailureCode = 0x40005;

  struct Call {
    Fdisk::DiskOp op;
    unsigned long long sector;
    unsigned long long count;
    friend bool operator==(const Call& a, const Call& b) {
      return a.op == b.op && a.sector == b.sector && a.count == b.count;
    }
  };

  // Opens an existing image (read-write); the disk takes its size from it.
  // Geometry: 63 sectors per track, 255 heads, as the partitioning tools use.
  explicit ClassicImageDisk(const std::string& path, unsigned int sectorsPerTrack = 63,
                            unsigned int lastHead = 254)
      : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat st {};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_size >= 512) {
      SetMaxAbsSector(static_cast<unsigned long long>(st.st_size) / 512 - 1);
    }
    SetGeometry(sectorsPerTrack, lastHead);
    SetPresent(true);
  }
  ~ClassicImageDisk() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool IsOpen() const { return m_fd >= 0; }

  // Makes `op` on `sector` fail `times` times (0: for good), with `code`.
  void FailSector(unsigned long long sector, Fdisk::DiskOp op, unsigned int times = 0,
                  unsigned int code = kFailureCode) {
    m_failures[{sector, op}] = Failure{times, code};
  }
  void ClearFailures() { m_failures.clear(); }
  // Every later transfer finds the device gone.
  void Pull() { m_pulled = true; }
  bool IsRemoved() const override { return m_pulled; }

  const std::vector<Call>& Calls() const { return m_calls; }
  void ClearCalls() { m_calls.clear(); }
  unsigned int CountCalls(Fdisk::DiskOp op) const {
    unsigned int n = 0;
    for (const Call& c : m_calls) n += c.op == op ? 1 : 0;
    return n;
  }

  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override {
    m_calls.push_back({op, sector, count});
    if (m_fd < 0 || m_pulled) return Common::Error(COMMON_LOCATION, kFailureCode, "device unavailable");
    if (op == kDiskOpSync) return ::fsync(m_fd) == 0 ? Common::Error() : Fail(kFailureCode);
    if (count == 0) return Common::Error();
    if (sector > GetMaxAbsSector() || count > GetMaxAbsSector() - sector + 1) return Fail(kFailureCode);
    for (unsigned long long s = sector; s < sector + count; ++s) {
      auto it = m_failures.find({s, op});
      if (it == m_failures.end()) continue;
      const unsigned int code = it->second.code;
      if (it->second.times != 0 && --it->second.times == 0) m_failures.erase(it);
      return Fail(code);
    }
    if (op == kDiskOpVerify) return Common::Error();
    const unsigned long long bytes = count * GetSectorSize();
    const off_t offset = static_cast<off_t>(sector * GetSectorSize());
    ssize_t done = 0;
    if (op == Fdisk::DiskOpRead) {
      done = ::pread(m_fd, buffer, bytes, offset);
      if (done >= 0) AddReadCounter(count);
    } else if (op == Fdisk::DiskOpWrite) {
      done = ::pwrite(m_fd, buffer, bytes, offset);
      if (done >= 0) AddWriteCounter(count);
    } else {
      return Fail(kFailureCode);
    }
    return done == static_cast<ssize_t>(bytes) ? Common::Error() : Fail(kFailureCode);
  }

 private:
  struct Failure {
    unsigned int times;
    unsigned int code;
  };

  static Common::Error Fail(unsigned int code) { return Common::Error(COMMON_LOCATION, code, "scripted failure"); }

  int m_fd;
  bool m_pulled = false;
  std::map<std::pair<unsigned long long, Fdisk::DiskOp>, Failure> m_failures;
  std::vector<Call> m_calls;
};

}  // namespace Testing
