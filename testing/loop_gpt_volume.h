#pragma once

// A 64 MiB GPT disk image on a loop device with one partition from sector
// 2048, made by a test's mkfs command line and mounted, and beside it a
// system root whose partition list and sysfs name the loop device as the
// disk "sdq" and its partition "sdq1" (a loop device's own name ends in a
// digit, the mark of a partition), their nodes under the root's /dev.
// Needs root. Header only, and on no library of `testing/`: the host
// tests, which link only the exported library, use it too.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>

#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace Testing {

class LoopGptVolume {
 public:
  // Everything goes under `folder`: disk.img, the partition's node part,
  // the mount point mnt and the system root root. `mkfs` gets the
  // partition's node as its last word; `fill` (may be empty) runs in the
  // mounted volume before the root is made; with `listMount` the root's
  // /proc/mounts holds the mounted partition as /dev/sdq1.
  LoopGptVolume(const std::string& folder, const std::string& mkfs, const std::string& fill = "",
                bool listMount = false)
      : m_root(folder + "/root"), m_mount(folder + "/mnt"), m_part(folder + "/part") {
    const std::string image = folder + "/disk.img";
    m_node = Sh("truncate -s 64M " + Quote(image) + " && printf 'label: gpt\\n2048,,L\\n' | sfdisk -q " + Quote(image) +
                " && losetup -P -f --show " + Quote(image));
    while (!m_node.empty() && m_node.back() == '\n') m_node.pop_back();
    if (m_node.rfind("/dev/loop", 0) != 0) {
      m_why = "losetup: " + m_node;
      m_node.clear();
      return;
    }
    // Without udev the partition's node may come late, or never: one of
    // our own, made from what sysfs says of the partition.
    const std::string name = m_node.substr(5);
    const std::string made = Sh("(partx -a " + m_node + " || true) >/dev/null 2>&1; dev=$(cat /sys/block/" + name +
                                "/" + name + "p1/dev) && mknod " + Quote(m_part) + " b ${dev%:*} ${dev#*:} && echo ok");
    if (made != "ok\n") {
      m_why = "no partition: " + made;
      return;
    }
    struct stat disk {}, partition {};
    if (::stat(m_node.c_str(), &disk) != 0 || ::stat(m_part.c_str(), &partition) != 0) {
      m_why = "no partition node";
      return;
    }
    diskDevice = {major(disk.st_rdev), minor(disk.st_rdev)};
    partDevice = {major(partition.st_rdev), minor(partition.st_rdev)};
    const std::string dMajor = std::to_string(diskDevice.first), dMinor = std::to_string(diskDevice.second);
    const std::string pMajor = std::to_string(partDevice.first), pMinor = std::to_string(partDevice.second);
    const std::string d = dMajor + ":" + dMinor;
    const std::string p = pMajor + ":" + pMinor;
    const std::string out = Sh(
        mkfs + " " + Quote(m_part) + " && mkdir -p " + Quote(m_mount) + " && mount " + Quote(m_part) + " " +
        Quote(m_mount) + (fill.empty() ? std::string() : " && (cd " + Quote(m_mount) + " && " + fill + ")") +
        " && mkdir -p " + Quote(m_root) + " && cd " + Quote(m_root) +
        " && mkdir -p proc dev sys/dev/block sys/block/sdq/sdq1 && mknod dev/sdq b " + dMajor + " " + dMinor +
        " && mknod dev/sdq1 b " + pMajor + " " + pMinor + " && ln -s ../../block/sdq sys/dev/block/" + d +
        " && ln -s ../../block/sdq/sdq1 sys/dev/block/" + p + " && echo " + d + " > sys/block/sdq/dev && echo " + p +
        " > sys/block/sdq/sdq1/dev && echo 1 > sys/block/sdq/sdq1/partition && echo 2048 > sys/block/sdq/sdq1/start" +
        " && printf 'major minor  #blocks  name\\n\\n %5s %8s %9s sdq\\n %5s %8s %9s sdq1\\n' " + dMajor + " " + dMinor +
        " 65536 " + pMajor + " " + pMinor + " 64495 > proc/partitions && cp /proc/swaps proc/swaps" +
        (listMount ? " && echo \"/dev/sdq1 " + m_mount + " ext4 rw 0 0\" > proc/mounts" : std::string()) +
        " && echo ok");
    if (out != "ok\n") m_why = out;
  }
  ~LoopGptVolume() {
    Unmount();
    if (!m_node.empty()) (void)Sh("losetup -d " + m_node);
  }
  LoopGptVolume(const LoopGptVolume&) = delete;
  LoopGptVolume& operator=(const LoopGptVolume&) = delete;

  void Unmount() {
    (void)Sh("! mountpoint -q " + Quote(m_mount) + " || umount " + Quote(m_mount));
  }
  // Empty once everything above is in place; otherwise what failed.
  const std::string& Why() const { return m_why; }
  const std::string& Root() const { return m_root; }
  const std::string& Mount() const { return m_mount; }
  const std::string& Partition() const { return m_part; }

  std::pair<unsigned int, unsigned int> diskDevice, partDevice;

 private:
  // What a fixed recipe printed, its errors too.
  static std::string Sh(const std::string& command) {
    int status = -1;
    const std::string out = Capture("{ " + command + "; } 2>&1", &status);
    if (status == -1 && out.empty()) return "cannot run: " + command;
    return out;
  }

  std::string m_root, m_mount, m_part, m_node, m_why;
};

}  // namespace Testing
