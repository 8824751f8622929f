#pragma once

// A small ext4 image made by mkfs.ext4 from a tree, attached to a loop
// device for the whole test program, and a way to run a test body in a child
// with a private mount namespace, so that nothing it mounts outlives it.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "file/unix/mountable.h"
#include "testing/temp_dir.h"

namespace FileUnixTest {

class LoopImage {
 public:
  // Image with "photos/a.jpg", "photos/b.jpg", "notes.txt", "link" (to
  // notes.txt) and the empty directory "empty".
  LoopImage();
  ~LoopImage();
  const std::string& Image() const { return m_image; }
  const std::string& Device() const { return m_device; }
  const std::string& Tree() const { return m_tree; }
  std::string Failure() const { return m_failure; }

 private:
  Testing::TempDir m_temp;
  std::string m_image, m_device, m_tree, m_failure;
};

// Runs `body` in a forked child inside a new private mount namespace; the
// child's gtest failures are printed there and make this return false.
bool InMountNamespace(void (*body)(const LoopImage&), const LoopImage& image);
// The same for any body.
bool InMountNamespace(const std::function<void()>& body);

// A Mountable over an ext4 loop device, counting its mounts and unmounts.
class LoopMountable : public Mountable {
 public:
  explicit LoopMountable(std::string device) : Mountable(true), m_device(std::move(device)) {}
  // UnMount is overridden: stop the thread before this part goes.
  ~LoopMountable() override { Cleanup(); }
  bool Mount() override;
  bool UnMount() override {
    ++unmounts;
    return Mountable::UnMount();
  }
  bool MediaChanged() override { return mediaChanged; }
  rio_dir* GetParentDir() override;
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
  bool UseDirectOpen() override { return directOpen; }

  std::atomic<int> mounts{0};
  std::atomic<int> unmounts{0};
  bool mediaChanged = false;
  bool directOpen = false;
  std::string parentPath = "/";

 private:
  std::string m_device;
};

// findmnt's answer for a mount point: true when something is mounted there.
bool MountedAt(const std::string& mountPoint);
// Polls until the mount at `mountPoint` is up (`up`) or gone, with a
// generous deadline; true when it got there.
bool WaitForMount(const std::string& mountPoint, bool up);
// The mount leaves the table while the thread that unmounts it is still
// writing the file system out; this polls until the block device can be
// opened exclusively, which it cannot while the file system holds it.
bool WaitForDeviceReleased(const std::string& device);

}  // namespace FileUnixTest
