#pragma once

// GRUB for the BIOS put on a GPT disk by grub-install itself, through loop
// devices of the disk's image: the fixture of the tests that read GRUB's
// core as a BIOS would, in the library and through the host tool. Header
// only, with no library of its own: the host tool's tests link none but
// libkestrom.so, so each caller runs the shell its own way.

#include <functional>
#include <string>

#include "testing/shell_quote.h"

namespace GrubTest {

// Runs `command` in a shell, its output (standard and error) into `out`;
// returns its exit status, 0 on success.
using RunShell = std::function<int(const std::string& command, std::string& out)>;

struct GrubInstallLayout {
  // sgdisk arguments for partitions between the BIOS boot partition (1) and
  // the ext4 (the next free number), given the disk's sector size.
  std::function<std::string(unsigned int sectorSize)> between;
  // The command run once the table is written, given the disk's loop device.
  std::function<std::string(const std::string& disk)> onDisk;
};

// The image file `image` (its size set, at least 50 MiB) seen as a disk of
// `sectorSize`-byte sectors: a BIOS boot partition of 1 MiB at 1 MiB, what
// `layout` adds, and the ext4 of 40 MiB at 10 MiB that holds /boot, mounted
// on the new folder `root` while grub-install runs; the core it made is
// copied to `core`. Every loop device and mount is gone on return. "" on
// success, else what failed and its output.
inline std::string InstallGrubOnLoop(const RunShell& run, const std::string& image, unsigned int sectorSize,
                                     const std::string& root, const std::string& core,
                                     const GrubInstallLayout& layout = {}) {
  const auto q = [](const std::string& text) { return Testing::Quote(text); };
  struct Attached {
    const RunShell& run;
    std::string disk, part, mounted;
    ~Attached() {
      std::string ignored;  // undoing what a failed step left: the step's own output says why
      if (!mounted.empty()) (void)run("umount " + Testing::Quote(mounted), ignored);
      for (const std::string* loop : {&part, &disk})
        if (!loop->empty()) (void)run("losetup -d " + Testing::Quote(*loop), ignored);
    }
  } attached{run, {}, {}, {}};
  std::string out;
  const std::string b = " -b " + std::to_string(sectorSize) + " ";
  const auto attach = [&](const std::string& options, std::string& loop) {
    if (run("losetup -f --show" + b + options + q(image), out) != 0) return false;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    loop = out;
    return true;
  };
  // A partition's first sector from its place in MiB.
  const auto at = [sectorSize](unsigned int mib) { return std::to_string(mib * 1048576ull / sectorSize); };
  if (run("mkdir -p " + q(root), out) != 0) return "mkdir: " + out;
  if (!attach("", attached.disk)) return "losetup of the disk: " + out;
  const std::string between = layout.between ? layout.between(sectorSize) : "";
  if (run("sgdisk -n 1:" + at(1) + ":+1M -t 1:ef02 " + between + " -n 0:" + at(10) + ":+40M -t 0:8300 " +
              q(attached.disk),
          out) != 0)
    return "sgdisk: " + out;
  if (layout.onDisk && run(layout.onDisk(attached.disk), out) != 0) return "the command on the disk: " + out;
  if (!attach("-o 10M --sizelimit 40M ", attached.part)) return "losetup of the ext4: " + out;
  if (run("mkfs.ext4 -q " + q(attached.part) + " && mount " + q(attached.part) + " " + q(root), out) != 0)
    return "mkfs.ext4 or mount: " + out;
  attached.mounted = root;
  if (run("grub-install --target=i386-pc --boot-directory=" + q(root + "/boot") + " --modules='part_gpt ext2' " +
              q(attached.disk) + " && cp " + q(root + "/boot/grub/i386-pc/core.img") + " " + q(core),
          out) != 0)
    return "grub-install: " + out;
  if (run("umount " + q(root), out) != 0) return "umount: " + out;
  attached.mounted.clear();
  if (run("losetup -d " + q(attached.part) + " " + q(attached.disk), out) != 0) return "losetup -d: " + out;
  attached.part.clear();
  attached.disk.clear();
  return "";
}

}  // namespace GrubTest
