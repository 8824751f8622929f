// New-layout restores that still boot: a BIOS disk with GRUB 2 in the MBR
// and its gap, restored with its ext4 moved, a BIOS GPT disk whose BIOS
// boot partition (GRUB's core) is moved, and a UEFI disk with GRUB as
// the ESP's removable-media loader, restored with --fit onto a larger disk
// (tests/examples/grub-disk). One boot per image, under SeaBIOS and under
// OVMF: each GRUB must reach the ext4 through the restored table.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/host/library/host_test_util.h"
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
