#include "tests/file/unix/mount_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "file/unix/posix_dir.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "testing/child_process.h"
#include "testing/private_mounts.h"

namespace FileUnixTest {

LoopImage::LoopImage() {
  m_failure = Testing::MissingPrograms({"mkfs.ext4", "losetup", "findmnt", "debugfs", "e2fsck"});
  if (!m_failure.empty()) return;
  m_tree = m_temp.Join("tree");
  m_image = m_temp.Join("image");
  const std::string t = Quote(m_tree);
  if (Testing::RunShell("mkdir -p " + t + "/photos " + t + "/empty && printf jpeg-a > " + t +
                        "/photos/a.jpg && printf jpeg-bb > " + t + "/photos/b.jpg && printf notes > " +
                        t + "/notes.txt && ln -s notes.txt " + t + "/link") != 0 ||
      Testing::RunShell("mkfs.ext4 -q -F -b 1024 -d " + t + " " + Quote(m_image) + " 4M > /dev/null") != 0) {
    m_failure = "cannot make the ext4 image";
    return;
  }
  m_device = Capture("losetup -f --show " + Quote(m_image));
  if (m_device.empty()) m_failure = "losetup cannot attach the image";
}

LoopImage::~LoopImage() {
  if (!m_device.empty()) Testing::RunShell("losetup -d " + Quote(m_device));
}

bool InMountNamespace(void (*body)(const LoopImage&), const LoopImage& image) {
  return InMountNamespace([&] { body(image); });
}

bool InMountNamespace(const std::function<void()>& body) { return Testing::InPrivateMounts(body); }

bool LoopMountable::Mount() {
  ++mounts;
  return mount(m_device.c_str(), m_mountPoint.c_str(), "ext4", 0, nullptr) == 0;
}

rio_dir* LoopMountable::GetParentDir() { return new posix_dir(parentPath); }

bool MountedAt(const std::string& mountPoint) {
  return !Capture("findmnt -n -o TARGET --mountpoint " + Quote(mountPoint)).empty();
}

bool WaitForMount(const std::string& mountPoint, bool up) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (MountedAt(mountPoint) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool WaitForDeviceReleased(const std::string& device) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace FileUnixTest
