// New-layout restores that still boot: a BIOS disk with GRUB 2 in the MBR
// and its gap, restored with its ext4 moved, a BIOS GPT disk whose BIOS
// boot partition (GRUB's core) is moved, and a UEFI disk with GRUB as
// the ESP's removable-media loader, restored with --fit onto a larger disk
// (tests/examples/grub-disk). One boot per image, under SeaBIOS and under
// OVMF: each GRUB must reach the ext4 through the restored table.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/host/library/host_test_util.h"
#include "tests/products/kiv/cfg_os/grub_supp/grub_install_loop.h"
#include "testing/cat.h"

namespace layout_boot_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return Testing::Cat("'", text, "'"); }

const std::string kGrubDisk = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/grub-disk";

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

struct BootCase {
  const char* kind;
  const char* options;
  const char* targetSize;
};

class LayoutBootGuest : public testing::TestWithParam<BootCase> {};

TEST_P(LayoutBootGuest, TheRestoredDiskBootsToItsRoot) {
  const BootCase& c = GetParam();
  std::string out;
  ASSERT_EQ(Shell("command -v grub-mkimage qemu-system-x86_64 sfdisk sgdisk mkfs.ext4 mkfs.fat mmd mcopy python3 && "
                  "test -f /usr/lib/grub/i386-pc/boot.img -a -d /usr/lib/grub/x86_64-efi -a -f "
                  "/usr/share/OVMF/OVMF_CODE_4M.fd",
                  &out),
            0)
      << out << "\nscripts/install-deps lacks grub-pc-bin, grub-efi-amd64-bin, qemu-system-x86, ovmf, gdisk, "
                "dosfstools, mtools or python3";
  TempDir dir;
  ASSERT_EQ(Shell(Q(kGrubDisk) + " " + Q(dir.Join("d")) + " " + c.kind, &out), 0) << out;
  const std::string archive = dir.Join("a.kst"), target = dir.Join("t.img");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(dir.Join("d/disk.img")), &out), 0) << out;
  ASSERT_EQ(Shell(std::string("truncate -s ") + c.targetSize + " " + Q(target), &out), 0) << out;
  // The data is restored either way; a repair that does not finish is 66.
  const int result =
      Shell(Q(KESTROM_HOST_TOOL) + " restore " + c.options + " " + Q(archive) + " " + Q(target), &out);
  EXPECT_TRUE(result == 0 || result == 66) << result << "\n" << out;
  const std::string serial = HostTest::Capture(Q(kGrubDisk) + " boot " + Q(target) + " " + c.kind);
  EXPECT_NE(serial.find("kestrom grub started"), std::string::npos) << serial.substr(0, 3000) << out;
  EXPECT_NE(serial.find("kestrom root reached"), std::string::npos) << serial.substr(0, 3000) << out;
}

const BootCase kBoots[] = {
    {"bios", "--partition 1=100M@8M", "160M"},
    // GRUB's core in a GPT's BIOS boot partition, moved from 1 MiB to
    // 3 MiB: the boot sector and the core's block list follow it.
    {"bios-gpt", "--partition 1=1M@3M", "160M"},
    {"uefi", "--fit", "240M"},
};

std::string BootName(const testing::TestParamInfo<BootCase>& boot) {
  std::string name = boot.param.kind;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Grub, LayoutBootGuest, testing::ValuesIn(kBoots), BootName);

}  // namespace

namespace layout_boot_test {

// GRUB put on a disk by grub-install through a loop device of its sectors.
// On one of 4096-byte sectors the boot sector and the core's block list
// count 512-byte sectors all the same, eight to the disk's: a new layout
// that moved the BIOS boot partition left both naming the old place (the
// sectors now hold nothing) and ended 0, since only a disk of 512-byte
// sectors had its pointers followed. Moved into the place of the sector
// copy after it, which moves on as well, the pointers moved again with
// that copy, on either disk. The core that the pointers of the restored
// disk lead to is the one grub-install wrote, whether the partition moves
// or stays. (No BIOS here boots from a disk of 4096-byte sectors, so the
// check follows the pointers rather than booting.)
TEST(LayoutBootGrub, TheCorePointersOfAMovedBiosBootPartitionMoveOnceWithIt) {
  ASSERT_EQ(geteuid(), 0u) << "the test attaches loop devices";
  std::string out;
  ASSERT_EQ(Shell("command -v grub-install sgdisk mkfs.ext4 python3 losetup mount", &out), 0)
      << out << "\nscripts/install-deps lacks grub2-common, gdisk, e2fsprogs, python3 or util-linux";
  for (const unsigned int sectorSize : {4096u, 512u}) {
    SCOPED_TRACE(sectorSize);
    TempDir dir;
    const std::string image = dir.Join("d.img");
    ASSERT_EQ(Shell("truncate -s 64M " + Q(image), &out), 0) << out;
    GrubTest::GrubInstallLayout layout;
    // 8 MiB of other data (no file system) from 2 MiB, before the ext4.
    layout.between = [](unsigned int size) {
      return "-n 2:" + std::to_string(2 * 1048576ull / size) + ":+8M -t 2:8300";
    };
    layout.onDisk = [](const std::string& disk) {
      return "head -c 8M /dev/urandom | dd of=" + Q(disk) + " bs=1M seek=2 conv=notrunc status=none";
    };
    const GrubTest::RunShell run = [](const std::string& command, std::string& output) {
      return Shell(command, &output);
    };
    const std::string failed =
        GrubTest::InstallGrubOnLoop(run, image, sectorSize, dir.Join("root"), dir.Join("core.img"), layout);
    ASSERT_EQ(failed, "");
    // boot.img's kernel sector at 0x5C, then the block list that ends the
    // core's first sector: what a BIOS would load, written to stdout.
    const std::string walk = "python3 -c \"import struct, sys\n"
                             "f = open(sys.argv[1], 'rb')\n"
                             "def rd(at, n):\n"
                             "    f.seek(at)\n"
                             "    return f.read(n)\n"
                             "first = rd(struct.unpack('<Q', rd(0x5C, 8))[0] * 512, 512)\n"
                             "assert b'loading' in first, 'no core where the boot sector points'\n"
                             "at = 0x1F4\n"
                             "while at >= 8:\n"
                             "    start, length = struct.unpack('<QH', first[at:at + 10])\n"
                             "    if length == 0: break\n"
                             "    sys.stdout.buffer.write(rd(start * 512, length * 512))\n"
                             "    at -= 12\n\"";
    const std::string archive = dir.Join("a.kst");
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    // The core's sectors past its first, as grub-install made them, from the
    // third one on (setup writes into the second).
    ASSERT_EQ(Shell("cd " + Q(dir.Path()) + " && " + walk +
                        " d.img > source.core && cmp -i 512:1024 -n $(($(stat -c %s core.img) - 1024)) source.core core.img",
                    &out),
              0)
        << out;
    for (const char* options : {"--partition 1=1M@4M", "--fit"}) {
      SCOPED_TRACE(options);
      ASSERT_EQ(Shell("rm -f " + Q(dir.Join("t.img")) + " && truncate -s 128M " + Q(dir.Join("t.img")), &out), 0) << out;
      ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore " + options + " " + Q(archive) + " " + Q(dir.Join("t.img")), &out),
                0)
          << out;
      EXPECT_EQ(Shell("cd " + Q(dir.Path()) + " && " + walk + " t.img > t.core && cmp source.core t.core", &out), 0)
          << out;
    }
  }
}

}  // namespace
