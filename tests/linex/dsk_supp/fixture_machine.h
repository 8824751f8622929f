#pragma once

// A machine of its own for the device-map tests: a system root whose name
// holds a blank and a command substitution, two disk images on loop devices
// (a whole-image device and one per partition, since loop devices here scan
// no partitions), fixture nodes sdz, sdz1, sdz2, sdza, sdza1 that carry the
// loop devices' numbers, the partition list naming them and the sysfs
// "start" of each partition.

#include "fdisk/local_fs_probe.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace DskSuppTest {

inline std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One loop device over (a stretch of) an image, detached at the end: the
// first free one above minor `above` (-1: any), taken under the lock file
// of its minor that the fixed-minor devices of loop_devices.h take too, and
// held until the detach, so that no other test releases it as a leftover.
// A disk numbers its partitions after itself, as the kernel does; the
// first free device (losetup -f) would not, since other tests free lower
// ones between a disk and its partitions.
class Loop {
 public:
  Loop(const std::string& image, unsigned long long offset = 0, unsigned long long length = 0, int above = -1) {
    std::string place;
    if (length) place = " -o " + std::to_string(offset) + " --sizelimit " + std::to_string(length);
    // Far more than the tests attach at once; the kernel makes a device
    // on the first open of its node.
    constexpr int kTries = 256;
    for (int m = above + 1; m <= above + kTries && node.empty(); ++m) {
      const std::string candidate = "/dev/loop" + std::to_string(m);
      // A device with a backing file is taken: no losetup is run for it.
      if (access(("/sys/block/loop" + std::to_string(m) + "/loop/backing_file").c_str(), F_OK) == 0) continue;
      const int lock =
          open(("/tmp/kestrom-loop" + std::to_string(m) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock < 0) continue;
      if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        continue;
      }
      struct stat st;
      if (stat(candidate.c_str(), &st) != 0) mknod(candidate.c_str(), S_IFBLK | 0660, makedev(7, m));
      // losetup refuses a device another attach took since the look above.
      if (Testing::RunShell("losetup" + place + " " + candidate + " " + Testing::Quote(image) + " 2>/dev/null") == 0 &&
          stat(candidate.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        node = candidate;
        major = ::major(st.st_rdev);
        minor = ::minor(st.st_rdev);
        m_lock = lock;
      } else {
        close(lock);
      }
    }
  }
  ~Loop() { Detach(); }
  void Detach() {
    if (!node.empty()) {
      dsk_supp::EraseUnixVolIDResources(major, minor);
      Testing::RunShell("losetup -d " + node);
      node.clear();
    }
    if (m_lock >= 0) close(m_lock);
    m_lock = -1;
  }
  unsigned long long Sectors() const {
    return std::strtoull(Testing::Capture("blockdev --getsz " + node).c_str(), nullptr, 10);
  }

  std::string node;
  unsigned int major = 0;
  unsigned int minor = 0;

 private:
  int m_lock = -1;
};

struct FixturePartition {
  std::string name;  // "sdz1"
  unsigned long long start = 0;
  unsigned long long sectors = 0;
  std::unique_ptr<Loop> loop;
};

struct FixtureDisk {
  std::string name;  // "sdz"
  std::string image;
  std::unique_ptr<Loop> loop;
  std::vector<FixturePartition> partitions;
};

class FixtureMachine {
 public:
  // Tools list device paths as blank-separated words, so tests of their
  // output take a root name without blanks.
  explicit FixtureMachine(const std::string& rootName = "sys root $(touch X)") : root(dir.Join(rootName)) {
    Testing::RunShell("mkdir -p " + Testing::Quote(root + "/dev") + " " + Testing::Quote(root + "/proc"));
  }
  ~FixtureMachine() {
    disks.clear();
    dsk_supp::SetSystemRoot("/");
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  }

  // An image of `mib` MiB with the sfdisk `layout`; each partition gets its
  // own loop device.
  FixtureDisk& AddDisk(const std::string& name, unsigned int mib, const std::string& layout) {
    return AddDiskMadeBy(name, mib, [&](const std::string& image) {
      Testing::RunShell("printf " + Testing::Quote(layout) + " | sfdisk -q " + Testing::Quote(image) +
                        " >/dev/null 2>&1");
    });
  }
  // The same with the table written by `partition` (given the image's path).
  template <class Partitioner>
  FixtureDisk& AddDiskMadeBy(const std::string& name, unsigned int mib, Partitioner partition) {
    auto disk = std::make_unique<FixtureDisk>();
    disk->name = name;
    disk->image = dir.Join(name + ".img");
    Testing::RunShell("truncate -s " + std::to_string(mib) + "M " + Testing::Quote(disk->image));
    partition(disk->image);
    disk->loop = std::make_unique<Loop>(disk->image, 0, 0, m_lastMinor);
    if (!disk->loop->node.empty()) m_lastMinor = static_cast<int>(disk->loop->minor);
    // The places as sfdisk itself reports them.
    const std::string dump = Testing::Capture("sfdisk -d " + Testing::Quote(disk->image));
    std::size_t at = 0;
    int number = 0;
    while ((at = dump.find("start=", at)) != std::string::npos) {
      FixturePartition part;
      part.name = name + std::to_string(++number);
      part.start = std::strtoull(dump.c_str() + at + 6, nullptr, 10);
      const std::size_t size = dump.find("size=", at);
      part.sectors = std::strtoull(dump.c_str() + size + 5, nullptr, 10);
      part.loop = std::make_unique<Loop>(disk->image, part.start * 512, part.sectors * 512, m_lastMinor);
      if (!part.loop->node.empty()) m_lastMinor = static_cast<int>(part.loop->minor);
      disk->partitions.push_back(std::move(part));
      at = size;
    }
    disks.push_back(std::move(disk));
    return *disks.back();
  }

  // Nodes, the partition list and sysfs for the disks still attached.
  void Publish(bool withPartitions = true) {
    std::string list = "major minor  #blocks  name\n\n";
    for (const auto& disk : disks) {
      if (!disk->loop || disk->loop->node.empty()) continue;
      Node(disk->name, *disk->loop);
      list += Line(*disk->loop, disk->name);
      for (const auto& part : disk->partitions) {
        if (!withPartitions || !part.loop || part.loop->node.empty()) continue;
        Node(part.name, *part.loop);
        list += Line(*part.loop, part.name);
        const std::string sys = root + "/sys/dev/block/" + std::to_string(part.loop->major) + ":" +
                                std::to_string(part.loop->minor);
        Testing::RunShell("mkdir -p " + Testing::Quote(sys) + " && echo " + std::to_string(part.start) + " > " +
                          Testing::Quote(sys + "/start"));
      }
    }
    {
      std::ofstream out(root + "/proc/partitions.new", std::ios::trunc);
      out << list;
    }
    std::rename((root + "/proc/partitions.new").c_str(), (root + "/proc/partitions").c_str());
  }

  // Points the device code at this machine.
  void Use() {
    Fdisk::InstallLocalFileSystemProbe();
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::SetSystemRoot(root);
    setenv("KESTROM_PROC_PARTITIONS_LOCATION", (root + "/proc/partitions").c_str(), 1);
  }

  std::string Dev(const std::string& name) const { return root + "/dev/" + name; }

  Testing::TempDir dir;
  std::string root;
  std::vector<std::unique_ptr<FixtureDisk>> disks;

 private:
  // Each device of the machine is numbered above the one before.
  int m_lastMinor = -1;

  void Node(const std::string& name, const Loop& loop) {
    const std::string path = Dev(name);
    unlink(path.c_str());
    mknod(path.c_str(), S_IFBLK | 0660, makedev(loop.major, loop.minor));
  }
  static std::string Line(const Loop& loop, const std::string& name) {
    return "   " + std::to_string(loop.major) + "  " + std::to_string(loop.minor) + "  " +
           std::to_string(loop.Sectors() / 2) + " " + name + "\n";
  }
};

// The index of the entry whose path ends in "/dev/<name>", 0 when none.
inline unsigned int IndexOf(const dsk_supp::UnixVolIDMap& map, const std::string& name) {
  for (const auto& [key, v] : map) {
    if (v.dev_path.size() >= name.size() + 5 &&
        v.dev_path.compare(v.dev_path.size() - name.size() - 5, std::string::npos, "/dev/" + name) == 0)
      return key;
  }
  return 0;
}

}  // namespace DskSuppTest
