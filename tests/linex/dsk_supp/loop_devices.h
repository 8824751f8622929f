#pragma once

// Loop devices over image files for the device tests, and the canned
// answers of the device requests a loop device cannot give.

#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace DskSuppTest {

using Bytes = std::vector<unsigned char>;

inline Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

// An image file of random bytes attached to a loop device: the first free
// one, or /dev/loop<minor> (taken under a lock file, since test programs
// run side by side).
class LoopDevice {
 public:
  LoopDevice(std::size_t bytes, unsigned int sectorSize, int fixedMinor = -1) {
    m_failure = Testing::MissingPrograms({"losetup", "blockdev", "dd", "cmp"});
    if (!m_failure.empty()) return;
    image = m_dir.Join("image");
    {
      Bytes content = RandomBytes(bytes, static_cast<unsigned>(bytes + sectorSize));
      Testing::RunShell("truncate -s " + std::to_string(bytes) + " " + Testing::Quote(image));
      Testing::WriteFile(image, 0, content);
    }
    const std::string sector =
        sectorSize == 512 ? std::string() : " --sector-size " + std::to_string(sectorSize);
    if (fixedMinor < 0) {
      node = Testing::Capture("losetup -f --show" + sector + " " + Testing::Quote(image));
      while (!node.empty() && node.back() == '\n') node.pop_back();
    } else {
      m_lock = open(("/tmp/kestrom-loop" + std::to_string(fixedMinor) + ".lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (m_lock >= 0) flock(m_lock, LOCK_EX);
      node = "/dev/loop" + std::to_string(fixedMinor);
      struct stat st;
      if (stat(node.c_str(), &st) != 0) mknod(node.c_str(), S_IFBLK | 0660, makedev(7, fixedMinor));
      // A device left attached by an interrupted run is released first. A
      // program of another test that holds the device open (a scan of the
      // machine's disks) defers that release to its close, so the attach
      // is tried again for a while before it counts as failed.
      int status = -1;
      std::string why;
      for (int tries = 0; tries < 50 && status != 0; ++tries) {
        if (tries > 0) ::usleep(100 * 1000);
        Testing::RunShell("losetup -d " + node + " 2>/dev/null");
        why = Testing::Capture("losetup" + sector + " " + node + " " + Testing::Quote(image) + " 2>&1", &status);
      }
      if (status != 0) {
        m_failure = "losetup cannot attach the image: " + why;
        node.clear();
        return;
      }
    }
    struct stat st;
    if (node.empty() || stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      m_failure = "losetup cannot attach the image";
      node.clear();
      return;
    }
    major = ::major(st.st_rdev);
    minor = ::minor(st.st_rdev);
  }

  ~LoopDevice() {
    dsk_supp::EraseUnixVolIDResources(major, minor);
    if (!node.empty()) Testing::RunShell("losetup -d " + node);
    if (m_lock >= 0) close(m_lock);
  }

  const std::string& Failure() const { return m_failure; }

  // `count` sectors of `sectorSize` at `sector` of the device node, as dd
  // reads them past the page cache.
  Bytes Dd(unsigned int sectorSize, unsigned long long sector, unsigned long long count) const {
    const std::string out = Testing::Capture(
        "dd if=" + node + " iflag=direct bs=" + std::to_string(sectorSize) + " skip=" +
        std::to_string(sector) + " count=" + std::to_string(count) + " status=none");
    return Bytes(out.begin(), out.end());
  }

  Testing::TempDir& Dir() { return m_dir; }

  std::string image;
  std::string node;
  unsigned int major = 0;
  unsigned int minor = 0;

 private:
  Testing::TempDir m_dir;
  std::string m_failure;
  int m_lock = -1;
};

// Answers chosen requests from canned handlers and passes the rest to the
// kernel. Installed for its lifetime.
class CannedRequests : public dsk_supp::DeviceRequests {
 public:
  using Handler = std::function<int(void*)>;

  CannedRequests() { dsk_supp::SetDeviceRequests(this); }
  ~CannedRequests() override { dsk_supp::SetDeviceRequests(nullptr); }

  int Ioctl(int fd, unsigned long request, void* argument) override {
    seen.push_back(request);
    auto it = handlers.find(request);
    if (it != handlers.end()) return it->second(argument);
    return dsk_supp::DeviceRequests::Ioctl(fd, request, argument);
  }
  int Ioctl(int fd, unsigned long request, unsigned long number) override {
    seen.push_back(request);
    auto it = handlers.find(request);
    if (it != handlers.end()) return it->second(nullptr);
    return dsk_supp::DeviceRequests::Ioctl(fd, request, number);
  }
  // Every node of a test answers the same inquiry.
  bool Inquiry(const char*, LinuxEx::scsi_request& record) override {
    if (!inquiry) return false;
    record = *inquiry;
    return true;
  }
  bool ReadCapacity16(const char*, LinuxEx::ReadCapacity16Response&) override { return false; }

  // A request the kernel is not asked: it fails as an unknown one does.
  void Refuse(unsigned long request) {
    handlers[request] = [](void*) {
      errno = ENOTTY;
      return -1;
    };
  }

  std::map<unsigned long, Handler> handlers;
  std::optional<LinuxEx::scsi_request> inquiry;
  std::vector<unsigned long> seen;
};

}  // namespace DskSuppTest
