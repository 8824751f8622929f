#pragma once

// Disks with Linux for the GRUB detection tests, made at run time: ext4
// volumes from trees (mkfs.ext4 -U -L -d), FAT volumes filled with mtools,
// GRUB 2 put in with grub-pc-bin's images and grub-mkimage, and the model
// rows read back from the images.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "testing/boot_model.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace LinuxTest {

using DetectTest::Spit;
using DetectTest::Tool;

// The drivers register themselves when their objects are linked; DiskRow
// refers to them so that the test program keeps them.
inline void KeepDrivers() {
  using Probe = decltype(&MountExt2FileSystemImplementation);
  static Probe volatile drivers[] = {&MountExt2FileSystemImplementation, &MountFATFileSystemImplementation};
  (void)drivers;
}

inline std::string Q(const std::string& text) { return "'" + text + "'"; }

// An ext4 volume image of `sectors` 512-byte sectors holding `tree`.
inline void MakeExt4(const std::string& image, unsigned long long sectors, const std::string& uuid,
                     const std::string& label, const std::string& tree) {
  Tool("rm -f " + image + " && truncate -s " + std::to_string(sectors * 512) + " " + image);
  Tool("mkfs.ext4 -q -F" + (uuid.empty() ? std::string() : " -U " + uuid) +
       (label.empty() ? std::string() : " -L " + label) + (tree.empty() ? std::string() : " -d " + tree) + " " +
       image);
}

// A tree with etc/issue (a Linux root) and the given files.
inline void MakeTree(const std::string& tree, bool root,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  Tool("rm -rf " + tree + " && mkdir -p " + tree + "/etc");
  if (root) Spit(tree + "/etc/issue", "Debian GNU/Linux 12 \\n \\l\n");
  for (const auto& [path, text] : files) {
    Tool("mkdir -p \"$(dirname " + Q(tree + "/" + path) + ")\"");
    Spit(tree + "/" + path, text);
  }
}

inline void Place(const std::string& volume, const std::string& disk, unsigned long long begin) {
  Tool("dd if=" + volume + " of=" + disk + " bs=512 seek=" + std::to_string(begin) + " conv=notrunc status=none");
}

// grub-script-check's verdict on a GRUB 2 configuration.
inline bool ScriptCheck(const std::string& path) {
  int status = -1;
  (void)Testing::Capture("grub-script-check " + path + " 2>&1", &status);
  return status == 0;
}

// A GRUB 2 menu whose entries boot `kernels` lines (e.g. "linux /vmlinuz
// root=UUID=..."), one entry each.
inline std::string Grub2Menu(const std::vector<std::string>& kernels) {
  std::string text = "set timeout=5\nset default=0\n";
  for (std::size_t i = 0; i < kernels.size(); ++i)
    text += "menuentry 'Entry " + std::to_string(i) + "' --class debian {\n\tinsmod ext2\n\t" + kernels[i] +
            "\n\tinitrd /boot/initrd.img\n}\n";
  return text;
}

// GRUB 2 for BIOS: boot.img's code (the partition table stays) in sector
// 0 and a core image made with grub-mkimage at `coreSector`.
// `prefix` is where the core looks for its files, as grub-install writes it.
inline void InstallGrubPc(const std::string& disk, unsigned long long coreSector, const std::string& dir,
                          const std::string& prefix = "(hd0,msdos1)/boot/grub") {
  ASSERT_EQ(Testing::MissingPrograms({"grub-mkimage"}), "");
  ASSERT_EQ(Tool("test -f /usr/lib/grub/i386-pc/boot.img && echo yes"), "yes\n") << "install grub-pc-bin";
  const std::string core = dir + "/core.img";
  Tool("grub-mkimage -O i386-pc -o " + core +
       " -p '" + prefix + "' biosdisk part_msdos part_gpt ext2 search normal");
  Place(core, disk, coreSector);
  Tool("dd if=/usr/lib/grub/i386-pc/boot.img of=" + disk + " bs=440 count=1 conv=notrunc status=none");
  // The boot image's kernel sector (8 bytes at 0x5C, little-endian) names
  // the core's first sector, as grub-install sets it.
  // So does the block list at the end of the core's first sector (0x1F4)
  // for the rest of the core.
  const auto storeLE64 = [&](unsigned long long value, unsigned long long offset) {
    std::string bytes;
    for (unsigned int i = 0; i < 8; ++i) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "\\%03o", static_cast<unsigned int>((value >> (8 * i)) & 0xFF));
      bytes += byte;
    }
    Tool("printf '" + bytes + "' | dd of=" + disk + " bs=1 seek=" + std::to_string(offset) +
         " conv=notrunc status=none");
  };
  storeLE64(coreSector, 0x5C);
  storeLE64(coreSector + 1, coreSector * 512 + 0x1F4);
}

// The model row of a disk image: its partitions with identifiers and the
// file-system facts the engine would report, mounted by the program's own
// drivers.
inline Testing::BootModelDisk DiskRow(const std::string& image, unsigned int id, unsigned int target) {
  KeepDrivers();
  Testing::BootModelDisk row = Testing::DiskRowFromImage(image);
  row.id = id;
  row.target = target;
  row.biosNumber = 0x80 + target;
  for (unsigned int i = 0; i < row.partitions.size(); ++i) {
    Testing::BootModelPartition& p = row.partitions[i];
    p.id = id * 10 + i + 1;
    p.ownDriver = true;
    // Where the engine says the partition lies (GRUB's BIOS boot area).
    p.extents = {Testing::BootModelExtent{target, p.begin, p.size}};
    (void)Testing::ReadFileSystemIdentity(image, p);
  }
  return row;
}

}  // namespace LinuxTest
